// The local pool a program installs, and the answers without one.
#include "dunmere/lib/dun_local_pool.h"

#include <atomic>

#include "dunmere/lib/dun_error.h"

namespace {

// Keeps one process-wide opener: setting copies the caller's record here and then publishes its
// address, clearing publishes NULL, and the getter returns whatever is published.
dun_local_pool_ops_t installed;
std::atomic<const dun_local_pool_ops_t *> current{nullptr};

errstack_t *not_supported() { return es_create(DUN_ERROR_NOT_SUPPORTED, "Dunmere feature is not supported."); }

}  // namespace

void dun_local_pool_set_ops(const dun_local_pool_ops_t *ops) {
    if (ops == nullptr) {
        current.store(nullptr, std::memory_order_release);
        return;
    }
    installed = *ops;
    // The release pairs with the getter's acquire, so a reader that sees this address also sees
    // the fields copied before it.
    current.store(&installed, std::memory_order_release);
}

const dun_local_pool_ops_t *dun_local_pool_get_ops(void) { return current.load(std::memory_order_acquire); }

errstack_t *dun_dunmere_create_stub(void) { return not_supported(); }
errstack_t *dun_dunmere_open_stub(void) { return not_supported(); }
errstack_t *dun_feature_stub(void) { return not_supported(); }
