// The registry of the pools open in the process.
#include "dunmere/lib/dun_dunmere_registry.h"

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/usebanks.h"

namespace {

// The registry the low-memory hook consults. Start sets it; stop leaves it, and the hook
// tests the started flag.
std::atomic<dun_dunmere_registry_t *> g_current{nullptr};

}  // namespace

// Puts the object in the stopped state and frees nothing, so on a started registry it would lose
// the mutex and the array; the finalise call stops first for that reason.
void dun_dunmere_registry_init(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    registry->started.store(false, std::memory_order_release);
    registry->pools = nullptr;
    registry->mutex = nullptr;
}

// The mutex is the only step whose failure is reported, and it comes first, so an error return
// leaves the array unmade, the hook not installed and the flag unset.
errstack_t *dun_dunmere_registry_start(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(!dun_dunmere_registry_is_started(registry), "Dunmere registry is already started.");
    if (errstack_t *error = dun_wrapper_mutex_create(nullptr, &registry->mutex, TRM_MUTEX_LEVEL_ANY, "dunmere mutex")) {
        return error;
    }
    registry->pools = array_create(sizeof(void *));
    // From here the hook may be called before start has ended. Until both the pointer and the flag
    // are stored it answers false and touches neither the mutex nor the array.
    usebanks_set_memory_handler(dun_dunmere_registry_low_memory_hook);
    g_current.store(registry, std::memory_order_release);
    // Last: a hook that sees the flag set finds the mutex and the array made.
    registry->started.store(true, std::memory_order_release);
    return nullptr;
}

// Takes the registry down in the reverse sense of start: the flag falls first, so a hook call that
// comes later returns false before it reaches the mutex or the array, even while it is still
// installed.
void dun_dunmere_registry_stop(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(dun_dunmere_registry_is_started(registry), "Dunmere registry is not started.");
    dun_dunmere_registry_check(registry);
    registry->started.store(false, std::memory_order_release);
    trm_mutex_destroy(registry->mutex);
    registry->mutex = nullptr;
    array_destroy(registry->pools);
    registry->pools = nullptr;
    usebanks_set_memory_handler(nullptr);
}

// Accepts a started or a stopped registry and leaves it as init does, so it may be called twice or
// followed by a new start.
void dun_dunmere_registry_finalise(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    if (dun_dunmere_registry_is_started(registry)) dun_dunmere_registry_stop(registry);
    dun_dunmere_registry_init(registry);
}

bool dun_dunmere_registry_is_started(const dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    // The acquire load pairs with the release store at the end of start: a thread that reads true
    // also sees the mutex and array pointers stored before it.
    return registry->started.load(std::memory_order_acquire);
}

void dun_dunmere_registry_check(const dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(dun_dunmere_registry_is_started(registry), "Dunmere registry is not started.");
    TRM_ASSERT(registry->pools != nullptr, "Dunmere registry array is NULL.");
    TRM_ASSERT(registry->mutex != nullptr, "Dunmere registry mutex is NULL.");
}

namespace {

// The tests that add, remove and contains share. They run before the lock is taken, since the
// mutex itself is one of the things tested.
void dun_registry_check_pool_call(const dun_dunmere_registry_t *registry, const dun_dunmere_t *pool) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(dun_dunmere_registry_is_started(registry), "Dunmere registry is not started.");
    TRM_ASSERT(pool != nullptr, "Dunmere pointer is NULL.");
    dun_dunmere_registry_check(registry);
}

dun_dunmere_t *dun_registry_pool_at(const dun_dunmere_registry_t *registry, uint64_t index) {
    // The array's elements are pool pointers, so array_get_element yields the address of a slot
    // and one more dereference gives the pool. The index must be below the length, and the caller
    // holds the lock.
    return *static_cast<dun_dunmere_t **>(array_get_element(registry->pools, index));
}

// Where `pool` stands in the registry, or the registry's length when it is not there. Called
// with the registry's lock held.
uint64_t dun_registry_index_of(const dun_dunmere_registry_t *registry, const dun_dunmere_t *pool) {
    const uint64_t length = array_get_length(registry->pools);
    // A linear search that gives the first match. In an array of A, B, A, looking for A gives 0
    // and looking for C gives 3, the length.
    for (uint64_t i = 0; i < length; ++i) {
        if (dun_registry_pool_at(registry, i) == pool) return i;
    }
    return length;
}

}  // namespace

void dun_dunmere_registry_add(dun_dunmere_registry_t *registry, dun_dunmere_t *pool) {
    dun_registry_check_pool_call(registry, pool);
    // The lock is held over the append, the requests for memory and the retries, so no other
    // thread changes the array between two attempts.
    trm_mutex_lock(registry->mutex);
    // The array grows without the memory handler (this lock is held); when it cannot, the
    // pool being added is asked to make room.
    bool added = array_try_append(registry->pools, &pool);
    while (!added && dun_dunmere_release_memory(pool)) added = array_try_append(registry->pools, &pool);
    trm_mutex_unlock(registry->mutex);
    // Tested after the unlock, so the failure is not raised with the registry's mutex held.
    TRM_ASSERT(added, "Out of memory.");
}

void dun_dunmere_registry_remove(dun_dunmere_registry_t *registry, dun_dunmere_t *pool) {
    dun_registry_check_pool_call(registry, pool);
    trm_mutex_lock(registry->mutex);
    const uint64_t at = dun_registry_index_of(registry, pool);
    // The length is read under the same lock as the search, so an index equal to it can only mean
    // that the pool was not found.
    const bool found = at < array_get_length(registry->pools);
    if (found) array_delete(registry->pools, at);
    trm_mutex_unlock(registry->mutex);
    TRM_ASSERT(found, "Dunmere not found.");
}

bool dun_dunmere_registry_contains(dun_dunmere_registry_t *registry, dun_dunmere_t *pool) {
    dun_registry_check_pool_call(registry, pool);
    trm_mutex_lock(registry->mutex);
    // The answer holds for the moment of the lock; once it is released another thread may add or
    // remove the pool.
    const bool found = dun_registry_index_of(registry, pool) < array_get_length(registry->pools);
    trm_mutex_unlock(registry->mutex);
    return found;
}

// The sort hands over the addresses of two array slots, not the pools themselves, hence the
// pointers to pointers.
int dun_dunmere_registry_compare(const void *a, const void *b) {
    dun_dunmere_t *first = *static_cast<dun_dunmere_t *const *>(a);
    dun_dunmere_t *second = *static_cast<dun_dunmere_t *const *>(b);
    // Pools that keep more of their index in memory give it up first.
    for (uint32_t mode : {uint32_t{DUN_INDEX_CACHE_MEMORY}, uint32_t{DUN_INDEX_CACHE_HYBRID}}) {
        const uint64_t x = dun_dunmere_get_mode_cycle_count(first, mode);
        const uint64_t y = dun_dunmere_get_mode_cycle_count(second, mode);
        // With 5 memory cycles against 3 the result is 1, so the first pool sorts later and is
        // asked for memory earlier. The hybrid counts matter only when the memory counts are
        // equal. Comparing, not subtracting, keeps 64-bit counts from being cut down to an int.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool dun_dunmere_registry_release_memory(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(dun_dunmere_registry_is_started(registry), "Dunmere registry is not started.");
    dun_dunmere_registry_check(registry);
    trm_mutex_lock(registry->mutex);
    // Sorted on each call, because the cycle counts are read afresh from the pools. This reorders
    // the registry's own array, so an index found earlier means nothing once the lock has been
    // released.
    array_sort(registry->pools, dun_dunmere_registry_compare);
    bool released = false;
    // From the last down: the pool with the most index cycles in memory is asked first.
    for (uint64_t i = array_get_length(registry->pools); i > 0 && !released; --i) {
        // The loop counter runs from the length down to 1 and the index is one less: three pools
        // are asked as 2, 1, 0. Counting this way keeps the unsigned counter from wrapping, and an
        // empty registry skips the loop and answers false.
        released = dun_dunmere_release_memory(dun_registry_pool_at(registry, i - 1));
    }
    trm_mutex_unlock(registry->mutex);
    return released;
}

// The handler takes no argument, so the registry has to come from the process-wide pointer. The
// flag is tested as well because stop leaves that pointer set.
bool dun_dunmere_registry_low_memory_hook(void) {
    dun_dunmere_registry_t *registry = g_current.load(std::memory_order_acquire);
    if (registry == nullptr || !registry->started.load(std::memory_order_acquire)) return false;
    return dun_dunmere_registry_release_memory(registry);
}

// Makes the same two tests as the hook. The caller gets a borrowed pointer and must not free it.
dun_dunmere_registry_t *dun_dunmere_registry_current(void) {
    dun_dunmere_registry_t *registry = g_current.load(std::memory_order_acquire);
    if (registry == nullptr || !registry->started.load(std::memory_order_acquire)) return nullptr;
    return registry;
}
