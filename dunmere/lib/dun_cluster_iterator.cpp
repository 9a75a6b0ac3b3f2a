// The cluster iterators: an array, the header log, the cluster table, or the master journal's
// left-over open clusters.
#include "dunmere/lib/dun_cluster_iterator.h"

#include <string.h>

#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_master_journal.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"

// One object serves all four sources: kind selects which of clusters, table_iterator and
// log_iterator is set, and the others stay null. The iterator owns the one it has. The guards at
// both ends let the check notice a pointer to something else or an overwritten object.
struct dun_cluster_iterator {
    uint32_t head_guard;
    uint32_t kind;
    bool done;
    uint64_t position;                              // next array element
    array_t *clusters;                              // kind 0
    dun_cluster_table_iterator_t *table_iterator;   // kind 2
    uint32_t cluster_limit;
    dun_cluster_header_log_iterator_t *log_iterator;   // kinds 1 and 3
    uint32_t tail_guard;
};

namespace {

void cluster_iterator_check(const dun_cluster_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "Cluster_Iterator is NULL.");
    TRM_ASSERT(iterator->head_guard == DUN_CLUSTER_ITERATOR_GUARD_HEAD, "Cluster_Iterator MAG1.");
    TRM_ASSERT(iterator->tail_guard == DUN_CLUSTER_ITERATOR_GUARD_TAIL, "Cluster_Iterator MAG2.");
    // The kind must agree with the pointer it relies on, since the functions below use that
    // pointer without testing it again.
    if (iterator->kind == DUN_CLUSTER_ITERATOR_TABLE) {
        TRM_ASSERT(iterator->table_iterator != nullptr, "Cluster table iterator is NULL.");
    } else if (iterator->kind == DUN_CLUSTER_ITERATOR_LOG || iterator->kind == DUN_CLUSTER_ITERATOR_LOG_FLAGGED) {
        TRM_ASSERT(iterator->log_iterator != nullptr, "Cluster header log iterator is NULL.");
    }
}

dun_cluster_iterator_t *cluster_iterator_new(dun_cluster_view_t *view, uint32_t kind) {
    // The parentheses zero the whole object, so position starts at 0 and the source pointers are
    // null until the caller sets the one for its kind.
    auto *iterator = new dun_cluster_iterator_t();
    iterator->head_guard = DUN_CLUSTER_ITERATOR_GUARD_HEAD;
    iterator->kind = kind;
    iterator->cluster_limit = dun_cluster_view_get_cluster_limit(view);
    iterator->tail_guard = DUN_CLUSTER_ITERATOR_GUARD_TAIL;
    return iterator;
}

// Both log-driven forms are built here and differ in their kind and in the flag handed to the log
// iterator. The header log is fetched first, so a failure there returns before anything has been
// allocated, with out left null.
errstack_t *cluster_iterator_create_log(dun_cluster_view_t *view, bool flagged, dun_cluster_iterator_t **out) {
    *out = nullptr;
    dun_cluster_header_log_t *chl = nullptr;
    dun_cluster_cache_t *cache = dun_cluster_view_get_cache(view);
    if (errstack_t *error = dun_cluster_cache_get_header_log(cache, dun_cluster_view_get_log(view), &chl)) {
        return error;
    }
    dun_cluster_iterator_t *iterator =
        cluster_iterator_new(view, flagged ? DUN_CLUSTER_ITERATOR_LOG_FLAGGED : DUN_CLUSTER_ITERATOR_LOG);
    iterator->log_iterator = dun_cluster_header_log_iterator_create(chl, iterator->cluster_limit, flagged);
    *out = iterator;
    return nullptr;
}

}  // namespace

errstack_t *dun_cluster_iterator_create(dun_cluster_view_t *view, dun_cluster_iterator_t **out) {
    return cluster_iterator_create_log(view, false, out);
}

errstack_t *dun_cluster_iterator_create_flagged(dun_cluster_view_t *view, dun_cluster_iterator_t **out) {
    return cluster_iterator_create_log(view, true, out);
}

dun_cluster_iterator_t *dun_cluster_iterator_create_array(dun_cluster_view_t *view, array_t *clusters) {
    // dun_cluster_iterator_next copies four bytes per element, so an array of another element size
    // would yield wrong numbers.
    TRM_ASSERT(clusters != nullptr && array_get_element_size(clusters) == sizeof(uint32_t),
               "Not an array of cluster numbers.");
    dun_cluster_iterator_t *iterator = cluster_iterator_new(view, DUN_CLUSTER_ITERATOR_ARRAY);
    // Ownership passes here: the array is destroyed together with the iterator, and the caller
    // must not destroy it as well.
    iterator->clusters = clusters;
    return iterator;
}

errstack_t *dun_cluster_iterator_create_journal(dun_cluster_view_t *view, dun_master_journal_t *master,
                                                dun_cluster_iterator_t **out) {
    // With the flag set the result is a log-driven iterator, otherwise an array one, so
    // dun_cluster_iterator_is_log_driven answers differently for the two.
    if (dun_master_journal_get_flag(master)) return dun_cluster_iterator_create(view, out);
    *out = dun_cluster_iterator_create_array(view, dun_master_journal_get_open_clusters(master));
    return nullptr;
}

errstack_t *dun_cluster_iterator_create_table(dun_cluster_view_t *view, uint8_t flags,
                                              dun_cluster_iterator_t **out) {
    *out = nullptr;
    dun_cluster_table_t *table =
        dun_cluster_cache_get_cluster_table(dun_cluster_view_get_cache(view), dun_cluster_view_get_log(view));
    if (table == nullptr) return es_create(DUN_ERROR_STORE_FILE, "The cluster table is not available.");
    dun_cluster_table_iterator_t *table_iterator = nullptr;
    // The table iterator is made before the wrapper, so an error here leaves nothing to clean up.
    if (errstack_t *error = dun_cluster_table_iterator_create(table, flags, &table_iterator)) return error;
    dun_cluster_iterator_t *iterator = cluster_iterator_new(view, DUN_CLUSTER_ITERATOR_TABLE);
    iterator->table_iterator = table_iterator;
    *out = iterator;
    return nullptr;
}

// Advances the source selected by kind. A result of 0 can mean the end or a failure, so the caller
// has to look at the returned error to tell them apart.
errstack_t *dun_cluster_iterator_next(dun_cluster_iterator_t *iterator, uint32_t *cluster) {
    cluster_iterator_check(iterator);
    *cluster = 0;
    errstack_t *error = nullptr;
    switch (iterator->kind) {
    case DUN_CLUSTER_ITERATOR_ARRAY:
        if (iterator->position < array_get_length(iterator->clusters)) {
            uint32_t next = 0;
            // Copying the bytes avoids assuming that the element pointer is aligned for a 32-bit
            // read.
            memcpy(&next, array_get_element(iterator->clusters, iterator->position), sizeof(next));
            // With a limit of 100, the array 5, 120, 7 yields 5 and then 0; the 7 is not reached.
            // Moving the position to the end makes later calls return 0 too.
            if (next <= iterator->cluster_limit) {
                ++iterator->position;
                *cluster = next;
            } else {
                // A number above the limit ends the walk as if the array had ended there.
                iterator->position = array_get_length(iterator->clusters);
            }
        }
        break;
    case DUN_CLUSTER_ITERATOR_LOG:
    case DUN_CLUSTER_ITERATOR_LOG_FLAGGED:
        *cluster = dun_cluster_header_log_iterator_next(iterator->log_iterator);
        break;
    case DUN_CLUSTER_ITERATOR_TABLE:
        error = dun_cluster_table_iterator_next(iterator->table_iterator, cluster);
        // Whatever the table iterator may have stored before failing is discarded, so a failed
        // call hands out no cluster number.
        if (error != nullptr) *cluster = 0;
        break;
    default:
        TRM_ASSERT(false, "Unknown iterator type.");
    }
    if (*cluster == 0) iterator->done = true;
    return error;
}

// The count is independent of how far the walk has come: for an array it is the full length, not
// what remains. It stays 0 if the table cannot supply one.
errstack_t *dun_cluster_iterator_get_count(dun_cluster_iterator_t *iterator, uint64_t *count) {
    cluster_iterator_check(iterator);
    TRM_ASSERT(count != nullptr, "Count pointer is NULL");
    *count = 0;
    switch (iterator->kind) {
    case DUN_CLUSTER_ITERATOR_ARRAY:
        *count = array_get_length(iterator->clusters);
        return nullptr;
    case DUN_CLUSTER_ITERATOR_LOG:
    case DUN_CLUSTER_ITERATOR_LOG_FLAGGED:
        *count = dun_cluster_header_log_iterator_count(iterator->log_iterator);
        return nullptr;
    case DUN_CLUSTER_ITERATOR_TABLE: {
        // The table counts in 32 bits, so the value goes through a local of that type before it is
        // widened, and only on success.
        uint32_t table_count = 0;
        errstack_t *error = dun_cluster_table_iterator_get_count(iterator->table_iterator, &table_count);
        if (error == nullptr) *count = table_count;
        return error;
    }
    default:
        return nullptr;
    }
}

bool dun_cluster_iterator_is_log_driven(const dun_cluster_iterator_t *iterator) {
    cluster_iterator_check(iterator);
    // The flagged form answers false although it uses a log iterator too, since it also hands out
    // numbers that have no header in the log.
    return iterator->kind == DUN_CLUSTER_ITERATOR_LOG;
}

void dun_cluster_iterator_destroy(dun_cluster_iterator_t *iterator) {
    cluster_iterator_check(iterator);
    // Whichever source is set gets destroyed, so the kind need not be consulted. For an array
    // iterator this frees the array given at creation.
    if (iterator->clusters != nullptr) array_destroy(iterator->clusters);
    if (iterator->table_iterator != nullptr) dun_cluster_table_iterator_destroy(iterator->table_iterator);
    if (iterator->log_iterator != nullptr) dun_cluster_header_log_iterator_destroy(iterator->log_iterator);
    // Both guards are overwritten before the memory is released, so they no longer hold the values
    // that cluster_iterator_check accepts.
    iterator->head_guard = DUN_CLUSTER_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = DUN_CLUSTER_ITERATOR_DEAD_TAIL;
    delete iterator;
}
