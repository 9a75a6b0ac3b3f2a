// dunmere/lib/dun_blocklet_repair.cpp: repairing referenced invalid blocklets from copies.
#include "dunmere/lib/dun_blocklet_repair.h"

#include <memory>
#include <vector>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// The hashes of the cluster's referenced blocklets marked invalid; with `unlist` their
// "not listed" mark is cleared as well.
errstack_t *repair_collect(dun_cluster_view_t *view, log_t *log, uint32_t number, bool unlist,
                           std::vector<dun_blocklet_hash_t> *hashes) {
    dun_cluster_t *cluster = nullptr;
    // Flags 0 here, unlike the write path, which asks for a complete cluster: this pass uses just
    // the header and the blocklet entries.
    if (errstack_t *error = dun_cluster_view_get_cluster(view, log, number, 0, &cluster)) return error;
    // A cluster that is not there gives an empty list and no error, so the callers' loops simply
    // do nothing.
    if (cluster == nullptr) return nullptr;
    const dun_cluster_header_t *header = dun_cluster_get_header(cluster);
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < count; i++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(cluster, i, &entry);
        // Both conditions must hold. An invalid blocklet that nothing references is skipped, so it
        // neither gets repaired nor counts against a full repair.
        if (!dun_cluster_header_is_live(header, i) || (entry.flags & DUN_BLOCKLET_CORRUPT) == 0) continue;
        // The hash is copied into the list, which therefore stays usable after the cluster is
        // released below.
        hashes->push_back(entry.hash);
        if (unlist) dun_cluster_update_blocklet_flags(cluster, i, DUN_BLOCKLET_NOT_LISTED, false);
    }
    return dun_cluster_view_release_cluster(view, cluster, 0);
}

// Reads the good copy's data; *length 0 when no usable copy exists.
errstack_t *repair_read_copy(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t damaged,
                             const dun_blocklet_hash_t *hash, std::unique_ptr<uint8_t[]> *data, uint32_t *length,
                             log_t *log) {
    *length = 0;
    dun_cycle_lock_t lock{};
    // The hash stays locked in the index for the whole search and is unlocked before any blocklet
    // data is read.
    dun_index_lock_hash_stable(pool->index, log, hash->digest, &lock);
    dun_cluster_t *copy = nullptr;
    int32_t n = -1;
    bool collision = false;
    errstack_t *error = dun_blocklet_matcher_find_other_copy(pool, view, log, nullptr, damaged, hash, &lock, &copy,
                                                             &n, &collision);
    dun_index_unlock(pool->index, log, &lock);
    // No cluster came back, so there is nothing to release. The error is null when the search
    // merely found no other copy, and `data` then stays null.
    if (copy == nullptr) return error;
    if (error == nullptr && n >= 0) {
        TRM_ASSERT(dun_cluster_get_number(copy) != damaged, "It can't be in same cluster!");
        // The copy's data is needed from here on, so the cluster is completed before its position
        // is looked up and its bytes are read.
        error = dun_cluster_view_complete_cluster(view, log, copy);
        const int64_t found =
            error == nullptr ? dun_cluster_find_hash_prefix(copy, dun_blocklet_hash_get_prefix(hash)) : -1;
        if (found >= 0) {
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_blocklet_entry(copy, static_cast<uint32_t>(found), &entry);
            // At least one byte is allocated, so even an empty blocklet yields a non-null buffer.
            // dun_repair_blocklet tells "copy found" by the pointer, not by the length.
            data->reset(new uint8_t[entry.length == 0 ? 1 : entry.length]);
            uint32_t copied = 0;
            error = dun_cluster_copy_blocklet_data(copy, log, nullptr, static_cast<uint32_t>(found), data->get(),
                                                   entry.length, &copied);
            if (error == nullptr) *length = copied;
        }
    }
    // The cluster is released even after an error, and an error from the release does not hide an
    // earlier one.
    return es_keep_first(error, dun_cluster_view_release_cluster(view, copy, 0));
}

}  // namespace

// A null return does not mean the blocklet was rewritten; callers must look at `*repaired`. It
// stays false when the cluster is gone, the blocklet is not found or the room is lacking.
errstack_t *dun_repair_write_blocklet(dun_cluster_view_t *view, uint32_t number, const dun_blocklet_hash_t *hash,
                                      const void *data, uint32_t length, bool *repaired, log_t *log) {
    *repaired = false;
    dun_cluster_t *cluster = nullptr;
    if (errstack_t *error = dun_cluster_view_get_cluster(view, log, number, DUN_CLUSTER_CACHE_COMPLETE, &cluster)) {
        return error;
    }
    if (cluster == nullptr) return nullptr;
    errstack_t *error = nullptr;
    // Kept signed because a negative value means the hash is not in this cluster.
    int64_t n = dun_cluster_find_blocklet(cluster, hash);
    // The body element is the data and its 4-byte header.
    const int space = n < 0 ? 0 : dun_cluster_repair_space(cluster, static_cast<uint32_t>(n), uint64_t{length} + 4);
    // 2 is the answer that calls for compacting first, 0 means no room; any other value goes
    // straight to the write.
    if (space == 2) {
        error = dun_cluster_view_compact_cluster(view, log, cluster, nullptr, nullptr);
        // Compacting can move entries, so the old position is not reused. After a failed
        // compaction the position is set to -1 and the write is skipped.
        n = error == nullptr ? dun_cluster_find_blocklet(cluster, hash) : -1;
    }
    if (error == nullptr) {
        if (n < 0 || space == 0) {
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. Internal "
                    "reference #%s.",
                    number, "16CFAF7A");
        } else {
            dun_cluster_repair_blocklet_by_hash(cluster, log, &n, hash, data, length, repaired);
        }
    }
    return es_keep_first(error, dun_cluster_view_release_cluster(view, cluster, 0));
}

// Read and write are separate steps: the source cluster is released before the damaged one is
// fetched, with the data held in a private buffer in between. Finding no good copy is not an
// error; `*repaired` just stays false.
errstack_t *dun_repair_blocklet(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t cluster,
                                const dun_blocklet_hash_t *hash, bool *repaired, log_t *log) {
    *repaired = false;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    if (errstack_t *error = repair_read_copy(pool, view, cluster, hash, &data, &length, log)) return error;
    if (data == nullptr) return nullptr;
    return dun_repair_write_blocklet(view, cluster, hash, data.get(), length, repaired, log);
}

// Works in two passes. The first tries to repair each referenced invalid blocklet; the second
// collects again what is still marked invalid and takes its index entries out. The second is
// skipped if the first ended with an error.
errstack_t *dun_repair_cluster(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t cluster, int *result,
                               log_t *log) {
    *result = DUN_REPAIR_NONE;
    std::vector<dun_blocklet_hash_t> hashes;
    // The list is complete before any repair starts, so rewriting or compacting the cluster cannot
    // disturb the iteration.
    if (errstack_t *error = repair_collect(view, log, cluster, false, &hashes)) return error;
    size_t repaired = 0;
    errstack_t *error = nullptr;
    for (const dun_blocklet_hash_t &hash : hashes) {
        bool done = false;
        error = dun_repair_blocklet(pool, view, cluster, &hash, &done, log);
        // A corrupt copy spoils only this one repair: the error is logged and freed, and the next
        // hash is tried. Other errors end the loop.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "A copy of a blocklet of cluster %u could not be read.", cluster);
            log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
            es_destroy(error);
            error = nullptr;
            continue;
        }
        if (error != nullptr) break;
        repaired += done ? 1 : 0;
    }
    // With 5 hashes, 5 repairs give DUN_REPAIR_ALL and 3 give DUN_REPAIR_SOME; with none the
    // result stays DUN_REPAIR_NONE. This runs before the error is returned, so repairs made ahead
    // of a failure are still reported.
    if (repaired != 0) {
        *result = repaired == hashes.size() ? DUN_REPAIR_ALL : DUN_REPAIR_SOME;
        if (*result == DUN_REPAIR_ALL) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Repaired all referenced blocklets in cluster %u.", cluster);
        } else {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Repaired some blocklets in cluster %u.", cluster);
        }
    }
    if (error != nullptr) return error;
    // What stays bad must not be matched again through the index.
    std::vector<dun_blocklet_hash_t> bad;
    // Read afresh from the cluster instead of being derived from the first list, so it reflects
    // the flags as the repairs left them.
    if ((error = repair_collect(view, log, cluster, true, &bad)) != nullptr) return error;
    for (const dun_blocklet_hash_t &hash : bad) {
        dun_cycle_lock_t lock{};
        // One lock covers both the lookup and the removal, so the entry that was found is the one
        // removed.
        dun_index_lock_hash_stable(pool->index, log, hash.digest, &lock);
        dun_cluster_t *current = nullptr;
        bool found = false;
        error = dun_blocklet_matcher_find_entry(pool, view, log, cluster, &hash, &current, &lock, &found);
        // Only the entry naming this cluster is looked for and removed. If there is none, the hash
        // needs no further work.
        if (error == nullptr && found) error = dun_index_remove_entry(pool->index, log, &lock, hash.digest, cluster);
        dun_index_unlock(pool->index, log, &lock);
        // Unlocking and releasing come before the error check, so an early return leaves neither
        // the lock nor the cluster held.
        if (current != nullptr) error = es_keep_first(error, dun_cluster_view_release_cluster(view, current, 0));
        if (error != nullptr) return error;
    }
    return nullptr;
}
