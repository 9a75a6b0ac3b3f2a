// The pool of reusable cluster objects and the per-thread cluster context.
#include "dunmere/lib/dun_cluster_pool.h"

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_slab.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Needs no mutex, as the guards change only when the pool is created or freed. It runs before the
// mutex is taken because the mutex itself is reached through the pool.
void cluster_pool_check_guards(const dun_cluster_pool_t *pool) {
    TRM_ASSERT(pool != nullptr, "Cluster pool is NULL.");
    TRM_ASSERT(pool->head_guard == DUN_CLUSTER_POOL_GUARD_HEAD, "Cluster pool MAG1.");
    TRM_ASSERT(pool->tail_guard == DUN_CLUSTER_POOL_GUARD_TAIL, "Cluster pool MAG2.");
}

// Under the mutex.
void cluster_pool_check_counts(const dun_cluster_pool_t *pool) {
    // Each cluster is either idle in the object pool or outstanding with a caller. With 10 in
    // total and 3 handed out, 7 must be idle.
    TRM_ASSERT(object_pool_count(pool->idle) == pool->total - pool->outstanding,
               "Object pool count is %lu, we expected %lu.", static_cast<unsigned long>(object_pool_count(pool->idle)),
               static_cast<unsigned long>(pool->total - pool->outstanding));
    TRM_ASSERT(pool->outstanding <= pool->total, "Outstanding clusters outnumber total clusters.");
}

// Each new cluster raises total together with the idle count, which keeps the balance checked
// above. The caller holds the mutex, or is still creating the pool and shares it with nobody.
void cluster_pool_add_idle(dun_cluster_pool_t *pool, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        object_pool_put_object(pool->idle, dun_cluster_create(0, false, pool->settings, pool->states));
        pool->total++;
    }
}

// Shared by a cancelled creation and by the normal destroy. It destroys idle clusters only, so
// nothing may be outstanding, and the mutex must not be held because it is destroyed here.
void cluster_pool_free(dun_cluster_pool_t *pool) {
    pool->head_guard = DUN_CLUSTER_POOL_DEAD_HEAD;
    pool->tail_guard = DUN_CLUSTER_POOL_DEAD_TAIL;
    while (object_pool_count(pool->idle) != 0) {
        void *cluster = nullptr;
        object_pool_get_object(pool->idle, &cluster);
        dun_cluster_destroy(static_cast<dun_cluster_t *>(cluster));
    }
    object_pool_destroy(pool->idle);
    trm_mutex_destroy(pool->mutex);
    trm_mem_free(pool);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The pool

void dun_cluster_pool_check(dun_cluster_pool_t *pool) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    cluster_pool_check_counts(pool);
    trm_mutex_unlock(pool->mutex);
}

errstack_t *dun_cluster_pool_create(const dun_settings_t *settings, dun_states_t *states, uint64_t count, log_t *log,
                                    dun_cluster_pool_t **out) {
    *out = nullptr;
    trm_mutex_t *mutex = nullptr;
    // The mutex is made first, so if that fails there is no pool to undo.
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "Cluster pool mutex.")) {
        es_push(error, "Error creating cluster pool.");
        return error;
    }
    // Zeroed memory gives total and outstanding their starting value of 0.
    auto *pool = static_cast<dun_cluster_pool_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_pool_t)));
    pool->head_guard = DUN_CLUSTER_POOL_GUARD_HEAD;
    pool->tail_guard = DUN_CLUSTER_POOL_GUARD_TAIL;
    pool->mutex = mutex;
    pool->settings = settings;
    pool->states = states;
    pool->idle = object_pool_create(count);
    pool->cluster_memory = dun_cluster_get_header_memory_size(settings, states);
    trm_progress_t *progress = dun_progress_create(log, "Creating cluster pool", count, nullptr);
    dun_progress_start(progress);
    errstack_t *error = nullptr;
    // Clusters are added one at a time so that a cancel request is noticed after each. The loop
    // ends with either the full count or an error.
    for (uint64_t done = 0; done < count && error == nullptr;) {
        cluster_pool_add_idle(pool, 1);
        error = dun_progress_check_cancel(progress, ++done);
    }
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    if (error != nullptr) {
        es_push(error, "Error creating cluster pool.");
        // The clusters made before the cancel are all idle, so freeing the pool releases every one
        // of them. The caller gets the error and a null pool.
        cluster_pool_free(pool);
        return error;
    }
    *out = pool;
    return nullptr;
}

// Hands out an idle cluster, or makes a new one if all are in use, so the pool grows on demand
// instead of blocking. That growth is permanent until dun_cluster_pool_resize shrinks the pool.
// The cluster goes back through dun_cluster_pool_put.
dun_cluster_t *dun_cluster_pool_get(dun_cluster_pool_t *pool, uint32_t number, bool complete) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    dun_cluster_t *cluster = nullptr;
    // Fewer outstanding than total means at least one cluster is idle, so the object pool has
    // something to give.
    if (pool->outstanding < pool->total) {
        void *idle = nullptr;
        object_pool_get_object(pool->idle, &idle);
        cluster = static_cast<dun_cluster_t *>(idle);
    } else {
        cluster = dun_cluster_create(0, false, pool->settings, pool->states);
        pool->total++;
    }
    pool->outstanding++;
    // A reused cluster still carries the state of its last use. New ones are created with number 0
    // and not complete, so both kinds need the number and form asked for here.
    dun_cluster_reset(cluster, number, complete);
    trm_mutex_unlock(pool->mutex);
    return cluster;
}

void dun_cluster_pool_put(dun_cluster_pool_t *pool, dun_cluster_t *cluster) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    TRM_ASSERT(pool->outstanding != 0, "No clusters are outstanding.");
    // A complete cluster has a body, which is taken off and destroyed before the cluster goes
    // idle. Idle clusters therefore keep no body memory, whatever they were last used for.
    if (dun_cluster_is_complete(cluster)) dun_cluster_body_destroy(dun_cluster_take_body(cluster));
    object_pool_put_object(pool->idle, cluster);
    pool->outstanding--;
    trm_mutex_unlock(pool->mutex);
}

// Brings the total to count, which includes the clusters in use. Growing adds idle clusters;
// shrinking removes idle ones and cannot touch those handed out. An equal count changes nothing.
errstack_t *dun_cluster_pool_resize(dun_cluster_pool_t *pool, uint64_t count) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    errstack_t *error = nullptr;
    if (count > pool->total) {
        cluster_pool_add_idle(pool, count - pool->total);
    } else if (count < pool->total) {
        const uint64_t surplus = pool->total - count;
        const uint64_t idle = object_pool_count(pool->idle);
        // Shrinking is all or nothing: going from 10 to 4 needs 6 idle clusters, and with only 5
        // idle the call fails before any of them is destroyed.
        if (idle < surplus) {
            error = es_create(DUN_ERROR_INTERNAL,
                              "Need to shrink the cluster pool by %lu clusters, but only %lu clusters are in its "
                              "object pool.",
                              static_cast<unsigned long>(surplus), static_cast<unsigned long>(idle));
            es_push(error, "Error shrinking cluster pool.");
        } else {
            for (uint64_t i = 0; i < surplus; i++) {
                void *cluster = nullptr;
                object_pool_get_object(pool->idle, &cluster);
                dun_cluster_destroy(static_cast<dun_cluster_t *>(cluster));
                pool->total--;
            }
        }
    }
    trm_mutex_unlock(pool->mutex);
    return error;
}

uint64_t dun_cluster_pool_get_memory(dun_cluster_pool_t *pool) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    // Outstanding clusters are counted as well, since total covers them. The figure per cluster
    // was worked out once at creation and covers the header, so bodies of complete clusters in use
    // are not part of the sum.
    const uint64_t memory = object_pool_footprint(pool->idle) + pool->total * pool->cluster_memory + 72;
    trm_mutex_unlock(pool->mutex);
    return memory;
}

uint64_t dun_cluster_pool_get_total(dun_cluster_pool_t *pool) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    const uint64_t total = pool->total;
    trm_mutex_unlock(pool->mutex);
    return total;
}

// Every cluster must have been returned first. The clusters are destroyed here, where progress can
// be shown, and cluster_pool_free then finds the idle pool empty and releases the rest.
void dun_cluster_pool_destroy(dun_cluster_pool_t *pool, log_t *log) {
    cluster_pool_check_guards(pool);
    trm_mutex_lock(pool->mutex);
    TRM_ASSERT(pool->outstanding == 0, "There are outstanding clusters.");
    trm_progress_t *progress = dun_progress_create(log, "Destroying cluster pool", pool->total, nullptr);
    dun_progress_start(progress);
    uint64_t done = 0;
    while (object_pool_count(pool->idle) != 0) {
        void *cluster = nullptr;
        object_pool_get_object(pool->idle, &cluster);
        dun_cluster_destroy(static_cast<dun_cluster_t *>(cluster));
        dun_progress_update(progress, ++done);
    }
    dun_progress_finish(progress, nullptr);
    dun_progress_destroy(progress);
    // The mutex has to be unlocked before the next call destroys it. No other thread may use the
    // pool from this point on.
    trm_mutex_unlock(pool->mutex);
    cluster_pool_free(pool);
}

// ---------------------------------------------------------------------------------------
// The context

void dun_cluster_context_check(const dun_cluster_context_t *context) {
    TRM_ASSERT(context != nullptr, "Cluster context is NULL.");
    TRM_ASSERT(context->head_guard == DUN_CLUSTER_CONTEXT_GUARD_HEAD, "Cluster context MAG1.");
    TRM_ASSERT(context->tail_guard == DUN_CLUSTER_CONTEXT_GUARD_TAIL, "Cluster context MAG2.");
}

// Gathers the signature state and a scratch buffer that cluster work needs, so they are allocated
// once and reused. The context has no lock, so one must not be shared by threads working at the
// same time.
dun_cluster_context_t *dun_cluster_context_create(const dun_settings_t *settings) {
    auto *context = static_cast<dun_cluster_context_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_context_t)));
    context->head_guard = DUN_CLUSTER_CONTEXT_GUARD_HEAD;
    context->tail_guard = DUN_CLUSTER_CONTEXT_GUARD_TAIL;
    context->signature = sg_create(dun_settings_get_hash_function(settings));
    // The buffer is sized from the settings at creation, four bytes more than the longest
    // blocklet: a maximum of 65536 gives 65540. Later changes to the setting do not resize it.
    context->buffer_size =
        static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength)) + 4;
    context->buffer = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(context->buffer_size));
    // The setting is read once, and the answer stays the same for the life of the context.
    context->analysis = dun_settings_get_integer(settings, DUN_SETTING_PoolType_) == 1;
    return context;
}

void dun_cluster_context_destroy(dun_cluster_context_t *context) {
    dun_cluster_context_check(context);
    // The guards are spoiled first, then the two owned members are released before the memory that
    // holds their pointers.
    context->head_guard = DUN_CLUSTER_CONTEXT_DEAD_HEAD;
    context->tail_guard = DUN_CLUSTER_CONTEXT_DEAD_TAIL;
    sg_destroy(context->signature);
    trm_mem_free(context->buffer);
    trm_mem_free(context);
}

// The context keeps ownership of the signature state and the buffer. The pointers returned here
// and below are valid until dun_cluster_context_destroy, and callers must not free them.
sgf_t *dun_cluster_context_get_signature_context(const dun_cluster_context_t *context) { return context->signature; }
uint8_t *dun_cluster_context_get_buffer(const dun_cluster_context_t *context) { return context->buffer; }
uint32_t dun_cluster_context_get_buffer_size(const dun_cluster_context_t *context) { return context->buffer_size; }

bool dun_cluster_context_is_analysis(const dun_cluster_context_t *context) {
    dun_cluster_context_check(context);
    return context->analysis != 0;
}
