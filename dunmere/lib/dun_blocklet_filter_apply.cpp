/*
 * Forwards calls from liberation and the store path to routines installed at run time through two
 * process-wide atomic pointers. The setters store with release order and the forwarding calls load
 * with acquire order, so a thread that sees a pointer also sees what was written before its
 * installation. With a NULL filter or nothing installed, a call does nothing, and apply then
 * returns the same nullptr as a success.
 */
#include "dunmere/lib/dun_blocklet_filter_apply.h"

#include <atomic>

namespace {
std::atomic<dun_blocklet_filter_apply_t> blocklet_filter_apply_routine{nullptr};
std::atomic<const dun_blocklet_filter_store_calls_t *> blocklet_filter_store_calls{nullptr};

// Gives NULL both for a missing filter and for no installed table, so callers need a single test.
const dun_blocklet_filter_store_calls_t *blocklet_filter_calls(const dun_blocklet_filter_t *filter) {
    if (filter == nullptr) return nullptr;
    return blocklet_filter_store_calls.load(std::memory_order_acquire);
}
}  // namespace

void dun_blocklet_filter_set_apply(dun_blocklet_filter_apply_t apply) {
    blocklet_filter_apply_routine.store(apply, std::memory_order_release);
}

errstack_t *dun_blocklet_filter_apply(dun_blocklet_filter_t *filter, dun_cluster_t *cluster, log_t *log,
                                      dun_statistics_t *statistics) {
    // Loaded once into a local: the pointer tested is the one called, even if another thread
    // replaces it in between.
    const dun_blocklet_filter_apply_t apply = blocklet_filter_apply_routine.load(std::memory_order_acquire);
    if (filter == nullptr || apply == nullptr) return nullptr;
    return apply(filter, cluster, log, statistics);
}

void dun_blocklet_filter_set_store_calls(const dun_blocklet_filter_store_calls_t *calls) {
    blocklet_filter_store_calls.store(calls, std::memory_order_release);
}

void dun_blocklet_filter_attach_blob(dun_blocklet_filter_t *filter, dun_blob_t *blob) {
    const dun_blocklet_filter_store_calls_t *calls = blocklet_filter_calls(filter);
    // A table may leave single entries NULL; that notification is then dropped.
    if (calls != nullptr && calls->attach_blob != nullptr) calls->attach_blob(filter, blob);
}

void dun_blocklet_filter_add(dun_blocklet_filter_t *filter, const dun_blocklet_hash_t *hash, uint32_t cluster) {
    const dun_blocklet_filter_store_calls_t *calls = blocklet_filter_calls(filter);
    if (calls != nullptr && calls->add != nullptr) calls->add(filter, hash, cluster);
}

void dun_blocklet_filter_detach_blob(dun_blocklet_filter_t *filter, dun_blob_t *blob) {
    const dun_blocklet_filter_store_calls_t *calls = blocklet_filter_calls(filter);
    if (calls != nullptr && calls->detach_blob != nullptr) calls->detach_blob(filter, blob);
}
