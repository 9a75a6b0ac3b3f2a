#include "dunmere/lib/dun_blocklet_filter_apply.h"

#include <atomic>

namespace {
std::atomic<dun_blocklet_filter_apply_t> blocklet_filter_apply_routine{nullptr};
}  // namespace

void dun_blocklet_filter_set_apply(dun_blocklet_filter_apply_t apply) {
    blocklet_filter_apply_routine.store(apply, std::memory_order_release);
}

errstack_t *dun_blocklet_filter_apply(dun_blocklet_filter_t *filter, dun_cluster_t *cluster, log_t *log,
                                      dun_statistics_t *statistics) {
    const dun_blocklet_filter_apply_t apply = blocklet_filter_apply_routine.load(std::memory_order_acquire);
    if (filter == nullptr || apply == nullptr) return nullptr;
    return apply(filter, cluster, log, statistics);
}
