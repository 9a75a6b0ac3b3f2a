// The store library's start and stop and the registry of open pools.
#include "dunmere/lib/dun_library.h"

#include "dunmere/lib/dun_master_filter.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/usebanks.h"

namespace {

dun_dunmere_registry_t g_registry;
// The registry the low-memory hook consults. Start sets it; stop leaves it, and the hook
// tests the started flag.
std::atomic<dun_dunmere_registry_t *> g_current{nullptr};

}  // namespace

errstack_t *dun_library_initialise(void) {
    TRM_ASSERT(!dun_library_is_initialised(), "dun_library_initialise: Dunmere library is already initialised.");
    errstack_t *filters = dun_master_filter_initialise();
    dun_dunmere_registry_init(&g_registry);
    errstack_t *registry = dun_dunmere_registry_start(&g_registry);
    if (registry != nullptr) dun_master_filter_finalise();
    return es_keep_first(registry, filters);
}

void dun_library_finalise(void) {
    TRM_ASSERT(dun_library_is_initialised(), "dun_library_finalise: Dunmere library is not initialised.");
    dun_dunmere_registry_stop(&g_registry);
    dun_dunmere_registry_finalise(&g_registry);
    dun_master_filter_finalise();
}

bool dun_library_is_initialised(void) { return g_registry.started.load(std::memory_order_acquire); }

void dun_dunmere_registry_init(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    registry->started.store(false, std::memory_order_release);
    registry->pools = nullptr;
    registry->mutex = nullptr;
}

errstack_t *dun_dunmere_registry_start(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(!dun_dunmere_registry_is_started(registry), "Dunmere registry is already started.");
    if (errstack_t *error = dun_wrapper_mutex_create(nullptr, &registry->mutex, TRM_MUTEX_LEVEL_ANY, "dunmere mutex")) {
        return error;
    }
    registry->pools = array_create(sizeof(void *));
    usebanks_set_memory_handler(dun_dunmere_registry_low_memory_hook);
    g_current.store(registry, std::memory_order_release);
    // Last: a hook that sees the flag set finds the mutex and the array made.
    registry->started.store(true, std::memory_order_release);
    return nullptr;
}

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

void dun_dunmere_registry_finalise(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    if (dun_dunmere_registry_is_started(registry)) dun_dunmere_registry_stop(registry);
    dun_dunmere_registry_init(registry);
}

bool dun_dunmere_registry_is_started(const dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    return registry->started.load(std::memory_order_acquire);
}

void dun_dunmere_registry_check(const dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(dun_dunmere_registry_is_started(registry), "Dunmere registry is not started.");
    TRM_ASSERT(registry->pools != nullptr, "Dunmere registry array is NULL.");
    TRM_ASSERT(registry->mutex != nullptr, "Dunmere registry mutex is NULL.");
}

bool dun_dunmere_registry_release_memory(dun_dunmere_registry_t *registry) {
    TRM_ASSERT(registry != nullptr, "Dunmere registry pointer is NULL.");
    TRM_ASSERT(dun_dunmere_registry_is_started(registry), "Dunmere registry is not started.");
    dun_dunmere_registry_check(registry);
    trm_mutex_lock(registry->mutex);
    // Pools join the registry only through their open sequence; until a pool can be opened
    // the registry holds none, and there is nothing to ask.
    const bool released = false;
    trm_mutex_unlock(registry->mutex);
    return released;
}

bool dun_dunmere_registry_low_memory_hook(void) {
    dun_dunmere_registry_t *registry = g_current.load(std::memory_order_acquire);
    if (registry == nullptr || !registry->started.load(std::memory_order_acquire)) return false;
    return dun_dunmere_registry_release_memory(registry);
}
