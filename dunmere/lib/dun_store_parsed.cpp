// The parsed store's object, its held clusters, the cluster it fills with new blocklets and the
// copies it makes at the duplicate threshold. The adds are in dun_store_parsed_add.cpp.
#include "dunmere/lib/dun_store_parsed.h"

#include <new>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_store_parsed_private.h"
#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

// Builds one BLOB out of blocklets, each either matched to a record that exists or stored in a
// cluster with room, and then appended at current_offset. Between steps the store keeps one
// cluster in hand, named by the duplicate, new or lookup slot, so that a run of blocklets in the
// same cluster needs no new checkout. Cycle locks of the index come before clusters: whoever has
// to wait for a cycle gives the clusters back first. Because a lock may be let go while a cluster
// is sought, the new-blocklet path looks in the index again before it stores.
void dun_store_parsed_check(const dun_store_parsed_t *store) {
    TRM_ASSERT(store != nullptr, "Parsed store is NULL.");
    TRM_ASSERT(store->head_guard == DUN_STORE_PARSED_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(store->tail_guard == DUN_STORE_PARSED_GUARD_TAIL, "Mag2.");
}

// On success the operation begun here stays open along with the store. If a later step fails, the
// operation is ended here, and *out stays NULL.
errstack_t *dun_store_parsed_create(dun_transaction_t *transaction, const dun_store_parsed_options_t *options,
                                    log_t *log, dun_store_parsed_t **out) {
    *out = nullptr;
    if (errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_WRITE,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK)) {
        return error;
    }
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    // Counted before the disk check, so a store refused for lack of space is counted as well.
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_STORE_BLOB_COUNT, 1);
    errstack_t *error = dun_dunmere_check_disk_usage(pool);
    dun_blob_t *blob = nullptr;
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    if (error == nullptr) {
        error = dun_blob_tree_new_blob(dun_dunmere_get_blob_tree(pool), log, dun_settings_get_blob_hash_width(settings),
                                       true, &blob);
    }
    if (error != nullptr) {
        dun_transaction_end_operation(transaction);
        return error;
    }
    dun_blob_replace_reference_counts(blob, log, options->reference_count, options->reference_count);

    // Value initialisation leaves the cluster slots empty and the counters at zero. The memory
    // comes from trm_mem_alloc, so plain delete must not be used on the object.
    auto *store = new (trm_mem_alloc(sizeof(dun_store_parsed_t))) dun_store_parsed_t{};
    store->head_guard = DUN_STORE_PARSED_GUARD_HEAD;
    store->transaction = transaction;
    store->pool = pool;
    store->view = dun_transaction_get_cluster_view(transaction);
    store->journal = dun_transaction_get_session_journal(transaction);
    store->budget = options->use_pool_budget ? dun_blob_budget_create_from_settings(settings)
                                             : dun_blob_budget_create_unlimited();
    store->cluster_list = array_create_min_length(sizeof(uint32_t), DUN_STORE_PARSED_CLUSTER_LIST_RESERVE);
    store->options = *options;
    store->reference_count = options->reference_count;
    // Set only where there is compression to skip; in a pool whose compression function is 0 the
    // flag stays false and blocklets are stored plain anyway.
    store->skip_compression = options->skip_compression && dun_dunmere_get_compression_function(pool) != 0;
    store->full_hash = dun_settings_get_integer(settings, DUN_SETTING_BLOBStoresFullHash) == 1;
    store->blob = blob;
    store->compact_reuse = dun_settings_get_integer(settings, DUN_SETTING_StoreCompactClusters) == 1;
    dun_statistics_operation_initialise(&store->statistics);
    dun_statistics_operation_set(&store->statistics, 0, 0, 0);
    store->filter = dun_dunmere_get_blocklet_filter(pool);
    store->tail_guard = DUN_STORE_PARSED_GUARD_TAIL;
    // The pool may have no filter. Where there is one, it learns of the unfinished BLOB here and
    // of each blocklet in dun_store_parsed_append.
    if (store->filter != nullptr) dun_blocklet_filter_add_partial(store->filter, blob);
    *out = store;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Held clusters

dun_cluster_t *store_parsed_held(const dun_store_parsed_t *store) {
    // The slots are meant to name one cluster between them, so the order matters little; NULL
    // means nothing is in hand.
    if (store->duplicate_cluster != nullptr) return store->duplicate_cluster;
    if (store->new_cluster != nullptr) return store->new_cluster;
    return store->lookup_cluster;
}

// Clears the slots without giving the cluster back, so the caller must still have its own pointer
// to it.
void store_parsed_forget(dun_store_parsed_t *store, const dun_cluster_t *cluster) {
    if (store->duplicate_cluster == cluster) store->duplicate_cluster = nullptr;
    if (store->new_cluster == cluster) store->new_cluster = nullptr;
    if (store->lookup_cluster == cluster) store->lookup_cluster = nullptr;
}

void store_parsed_forget_all(dun_store_parsed_t *store) {
    store->duplicate_cluster = nullptr;
    store->new_cluster = nullptr;
    store->lookup_cluster = nullptr;
}

// The cluster becomes the one held, in the given slot (duplicate or new), the others are
// forgotten, and the budget records it.
void store_parsed_hold_only(dun_store_parsed_t *store, dun_cluster_t **slot, uint32_t *number,
                            dun_cluster_t *cluster) {
    // Comes first because slot points to one of the three members cleared here; clearing later
    // would wipe out the new value.
    store_parsed_forget_all(store);
    *slot = cluster;
    *number = dun_cluster_get_number(cluster);
    dun_blob_budget_charge_cluster_header_write(store->budget, *number);
}

// Brings the slots in line after a matcher call that may have swapped clusters. If the same one
// came back, nothing changes. Otherwise the given one is no longer ours, and its successor, if
// there is one, goes into the lookup slot.
void store_parsed_adopt(dun_store_parsed_t *store, dun_cluster_t *given, dun_cluster_t *current) {
    if (current == given) return;
    store_parsed_forget_all(store);
    if (current != nullptr) {
        store->lookup_cluster = current;
        store->lookup_cluster_number = dun_cluster_get_number(current);
    }
}

// The one way a cluster in hand goes back: released when release is true, dropped otherwise. In
// both cases its totals go to the store first.
errstack_t *dun_store_parsed_put_cluster(dun_store_parsed_t *store, log_t *, dun_cluster_t *cluster, bool release) {
    TRM_ASSERT(cluster != nullptr, "Must not be NULL.");
    uint64_t before = 0;
    uint64_t after = 0;
    dun_cluster_get_totals(cluster, &before, &after);
    dun_statistics_operation_add(&store->statistics, 0, before, after);
    // Reset once added, so that the same totals are not counted again when this cluster is next
    // put back.
    dun_cluster_reset_totals(cluster);
    // Forgotten before the call below, whose outcome does not matter here: even after an error the
    // slots no longer name this cluster.
    store_parsed_forget(store, cluster);
    if (release) return dun_cluster_view_release_cluster(store->view, cluster, 0);
    return dun_cluster_view_drop_cluster(store->view, dun_cluster_view_get_log(store->view), cluster);
}

errstack_t *dun_store_parsed_release_clusters(dun_store_parsed_t *store, log_t *log) {
    dun_store_parsed_check(store);
    // The list copies the three pointers before the loop starts, so the clearing of slots inside
    // put_cluster does not disturb it. The cluster numbers are kept, which is how
    // dun_store_parsed_get_new_cluster finds its cluster again. An error leaves the clusters not
    // yet reached in their slots.
    for (dun_cluster_t *cluster : {store->duplicate_cluster, store->new_cluster, store->lookup_cluster}) {
        if (cluster == nullptr) continue;
        if (errstack_t *error = dun_store_parsed_put_cluster(store, log, cluster, true)) return error;
    }
    return nullptr;
}

errstack_t *dun_store_parsed_release(dun_store_parsed_t *store, log_t *log) {
    return dun_store_parsed_release_clusters(store, log);
}

// The later steps run even if an earlier one failed, and the first error is the one returned.
errstack_t *dun_store_parsed_flush(dun_store_parsed_t *store, log_t *log) {
    errstack_t *error = dun_store_parsed_release_clusters(store, log);
    error = es_keep_first(error, dun_cluster_view_return_clusters(store->view, log));
    return es_keep_first(error, dun_cluster_view_flush(store->view, log));
}

// Puts the numbered cluster into the slot. If it is already in hand it just changes slots;
// otherwise what is held goes back first, so a failed checkout leaves the store with nothing in
// hand.
errstack_t *store_parsed_checkout(dun_store_parsed_t *store, log_t *log, uint32_t number, bool write,
                                  dun_cluster_t **slot) {
    dun_cluster_t *held = store_parsed_held(store);
    if (held != nullptr && dun_cluster_get_number(held) == number) {
        // A cluster taken for reading may not be complete yet, and writing needs it complete. If
        // completing fails, it stays in its old slot.
        if (write && !dun_cluster_is_complete(held)) {
            if (errstack_t *error = dun_cluster_view_complete_cluster(store->view, log, held)) return error;
        }
        // Forget, then set: the slot asked for may be the very one the cluster is in.
        store_parsed_forget(store, held);
        *slot = held;
        return nullptr;
    }
    if (errstack_t *error = dun_store_parsed_release_clusters(store, log)) return error;
    dun_cluster_t *cluster = nullptr;
    errstack_t *error =
        dun_cluster_view_get_cluster(store->view, log, number, write ? uint32_t{DUN_CLUSTER_CACHE_COMPLETE} : 0U, &cluster);
    TRM_ASSERT(error == nullptr || cluster == nullptr, "Expecting no error.");
    if (error == nullptr) *slot = cluster;
    return error;
}

// ---------------------------------------------------------------------------------------
// Cycle locks

errstack_t *dun_store_parsed_lock_hash(dun_store_parsed_t *store, log_t *log, const dun_blocklet_hash_t *hash,
                                       dun_cycle_lock_t *lock) {
    TRM_ASSERT(!dun_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    dun_index_t *index = dun_dunmere_get_index(store->pool);
    const uint8_t *digest = dun_blocklet_hash_get_data(hash);
    // Without a cluster in hand it is fine to wait. With one, a single try is made, and only its
    // failure costs the held clusters. Callers therefore have to look at the slots again after
    // this call. If giving the clusters back fails, the lock is not taken.
    if (store_parsed_held(store) != nullptr) {
        if (dun_index_try_lock_hash(index, digest, lock)) return nullptr;
        // Never wait for a cycle with a cluster in hand: its holder may be waiting for ours.
        if (errstack_t *error = dun_store_parsed_release_clusters(store, log)) return error;
    }
    dun_index_lock_hash_stable(index, log, digest, lock);
    return nullptr;
}

namespace {

// Accepts NULL and a lock that is not locked, so exit paths can call it without knowing how far
// they got.
void store_parsed_unlock(dun_store_parsed_t *store, log_t *log, dun_cycle_lock_t *lock) {
    if (lock != nullptr && dun_cycle_lock_is_locked(lock)) dun_index_unlock(dun_dunmere_get_index(store->pool), log, lock);
}

// Keeps a cluster checked out again after a reuse step if it can still take new blocklets;
// otherwise commits it and answers none, so that the caller allocates another.
errstack_t *store_parsed_keep_if_reusable(dun_store_parsed_t *store, log_t *log, dun_cluster_t **cluster) {
    // A NULL cluster without an error means "try again", which is what the allocation loops test
    // for.
    if (dun_cluster_is_reusable(*cluster)) return nullptr;
    dun_cluster_t *full = *cluster;
    *cluster = nullptr;
    return dun_store_parsed_put_cluster(store, log, full, false);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Clusters for new blocklets

errstack_t *dun_store_parsed_reuse_cluster(dun_store_parsed_t *store, log_t *log, dun_cycle_lock_t *lock,
                                           const dun_blocklet_hash_t *hash, bool *matched, dun_cluster_t **cluster) {
    // Comes with the lock open. If one is passed, it is locked on every return, errors included,
    // so the caller can unlock in one way.
    TRM_ASSERT(lock == nullptr || !dun_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    dun_cluster_t *c = *cluster;
    // The cluster leaves our hands below and is fetched again, for which only its number is left.
    const uint32_t number = dun_cluster_get_number(c);
    dun_index_t *index = dun_dunmere_get_index(store->pool);
    const uint8_t *digest = dun_blocklet_hash_get_data(hash);
    // Compacts the cluster when it has unreferenced blocklets, provided that the setting is on,
    // the pool's state does not disable compaction and the cluster references nothing suspect. The
    // cluster is handed over either way, and the code below continues with a fresh checkout.
    if (store->compact_reuse && dun_cluster_get_unreferenced_count(c) != 0 &&
        dun_states_get(dun_dunmere_get_states(store->pool), DUN_STATES_COMPACT_DISABLED) == 0 &&
        !dun_cluster_references_suspect(c)) {
        dun_statistics_add(dun_dunmere_get_statistics(store->pool), log, DUN_STAT_CLUSTER_COMPACTED_REUSE_COUNT, 1);
        *cluster = nullptr;
        bool compacted = false;
        errstack_t *error = dun_compact_cluster(store->pool, store->view, c, &compacted, log, true);
        // Locked before the error is looked at, to keep the promise about the lock.
        if (lock != nullptr) dun_index_lock_hash_stable(index, log, digest, lock);
        if (error != nullptr) return error;
    } else if (lock != nullptr) {
        // Lock order: the cycle first. The fresh cluster goes back while we wait for the lock.
        *cluster = nullptr;
        if (errstack_t *error = dun_cluster_view_release_cluster(store->view, c, 0)) {
            dun_index_lock_hash_stable(index, log, digest, lock);
            return error;
        }
        dun_index_lock_hash_stable(index, log, digest, lock);
    } else {
        // With no compaction and no lock to wait for, the cluster never left our hands, so there
        // is nothing to check again.
        return nullptr;
    }
    if (errstack_t *error = dun_cluster_view_get_cluster(store->view, log, number, DUN_CLUSTER_CACHE_COMPLETE, &c)) {
        return error;
    }
    // While the cluster was away its contents may have changed, so a match reported by the
    // allocation has to be found again. The flag can only be withdrawn here, not set.
    if (*matched && dun_cluster_find_blocklet(c, hash) < 0) *matched = false;
    *cluster = c;
    // Others may have filled the cluster in the meantime, so this can still answer NULL.
    return store_parsed_keep_if_reusable(store, log, cluster);
}

// Tries the cluster filled last, then allocates one. A lock passed in is locked again on every
// return, but may have been open in between: *relocked reports that, and what was learnt from the
// index before is then out of date. *matched means that the cluster returned already holds the
// hash.
errstack_t *dun_store_parsed_get_new_cluster(dun_store_parsed_t *store, log_t *log, bool search,
                                             dun_cycle_lock_t *lock, bool *lookup_context,
                                             const dun_parsed_blocklet_t *blocklet, dun_cluster_t **out,
                                             bool *matched, bool *relocked) {
    TRM_ASSERT(lock == nullptr || dun_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
    *out = nullptr;
    *matched = false;
    *relocked = false;
    // When matches must be proved by their data, a cluster is not chosen for holding the same
    // hash.
    if (store->options.verify_by_data) search = false;
    const bool compressed = (blocklet->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
    // Room is asked for what will be stored: a blocklet of 4096 bytes that arrives compressed to
    // 1500 needs room for 1500.
    const uint32_t size = static_cast<uint32_t>(compressed ? blocklet->compressed_length : blocklet->length);
    // Zero means there is no cluster to go on with. This path keeps the lock throughout, so
    // *relocked stays false.
    if (store->new_cluster_number != 0) {
        if (errstack_t *error = store_parsed_checkout(store, log, store->new_cluster_number, true, &store->new_cluster)) {
            return error;
        }
        dun_cluster_t *c = store->new_cluster;
        if (dun_cluster_can_take_blocklet(c, &blocklet->hash, size)) {
            *out = c;
            return nullptr;
        }
        // The number is dropped so that the next blocklet does not try this cluster again. Failing
        // to fit this blocklet does not make it full: it is released if it can still take others
        // and dropped if not.
        store->new_cluster_number = 0;
        if (errstack_t *error = dun_store_parsed_put_cluster(store, log, c, dun_cluster_is_reusable(c))) return error;
    }
    if (errstack_t *error = dun_store_parsed_release_clusters(store, log)) return error;
    dun_index_t *index = dun_dunmere_get_index(store->pool);
    const uint8_t *digest = dun_blocklet_hash_get_data(&blocklet->hash);
    dun_cluster_t *c = nullptr;
    // Goes round again when the allocated cluster turned out to be used up once it was fetched
    // back.
    while (c == nullptr) {
        dun_cycle_lock_t *released = nullptr;
        if (lock != nullptr && dun_cycle_lock_is_locked(lock)) {
            // The cycle is let go before a cluster is taken, because the order is cycle first.
            // That makes the earlier lookup worthless for inserting, so lookup_context is cleared
            // and dun_store_parsed_store_new falls back to the plain insert.
            dun_index_unlock(index, log, lock);
            if (lookup_context != nullptr) *lookup_context = false;
            released = lock;
            *relocked = true;
        }
        errstack_t *error = dun_cluster_view_allocate_cluster(store->view, log, &blocklet->hash, search, &c, matched);
        if (error != nullptr) {
            TRM_ASSERT(c == nullptr, "Cluster must be NULL on failed checkout.");
            // The caller expects its lock to be locked after a failure too.
            if (released != nullptr) dun_index_lock_hash_stable(index, log, digest, released);
            return error;
        }
        // Takes the released lock again, or gets NULL when there was none to release.
        if (errstack_t *reuse = dun_store_parsed_reuse_cluster(store, log, released, &blocklet->hash, matched, &c)) {
            return reuse;
        }
    }
    if (dun_cluster_get_blocklet_count(c) != 0) {
        dun_statistics_add(dun_dunmere_get_statistics(store->pool), log, DUN_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    }
    TRM_ASSERT(lock == nullptr || dun_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
    *out = c;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The duplicate threshold: a record that many BLOBs reference gets a copy in a fresh cluster,
// and the index sends later matches of the hash there.

namespace {

// Reads the record's data out, gives its cluster back, adds the data to another cluster as a
// record of its own and enters that cluster in the index. The caller must not hold the cycle lock
// of this hash, since it is taken here.
errstack_t *store_parsed_copy_at_threshold(dun_store_parsed_t *store, log_t *log, dun_cluster_t *cluster,
                                           uint32_t n) {
    dun_statistics_t *statistics = dun_dunmere_get_statistics(store->pool);
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, n, &entry);
    // Marked before the copy is made, because dun_store_parsed_add_duplicate skips records with
    // this flag. The mark stays if a later step fails, so the copy is not attempted again on each
    // further duplicate.
    dun_cluster_update_blocklet_flags(cluster, n, DUN_STORE_RECORD_HAS_COPIES, true);
    // Completing reads the body and may renumber the records: find it again by its key.
    if (errstack_t *error = dun_cluster_view_complete_cluster(store->view, log, cluster)) return error;
    const int64_t found = dun_cluster_find_hash_prefix(cluster, dun_blocklet_hash_get_prefix(&entry.hash));
    // The record is gone after completing. That is no error: no copy is made and the cluster stays
    // in hand.
    if (found < 0) return nullptr;
    dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(found), &entry);
    std::vector<uint8_t> data(entry.length);
    uint32_t copied = 0;
    errstack_t *error = dun_cluster_copy_blocklet_data(cluster, log, nullptr, static_cast<uint32_t>(found), data.data(),
                                                       data.size(), &copied);
    // The data is in our own buffer now, so the cluster goes back before another is allocated.
    // This happens even if reading failed.
    error = es_keep_first(error, dun_store_parsed_put_cluster(store, log, cluster, true));
    if (error != nullptr) return error;
    const bool meta_data = (entry.flags & DUN_STORE_RECORD_META_DATA) != 0;

    dun_cluster_t *copy = nullptr;
    while (copy == nullptr) {
        bool matched = false;
        // The search by hash is off, since it could lead back to a record of the same hash when a
        // separate one is wanted.
        error = dun_cluster_view_allocate_cluster(store->view, log, &entry.hash, false, &copy, &matched);
        if (error != nullptr) return error;
        TRM_ASSERT(!matched, "Shouldn't match a full hash.");
        // No lock is passed, so this step matters only where the cluster is compacted; it may
        // answer NULL, and then the loop allocates another.
        if ((error = dun_store_parsed_reuse_cluster(store, log, nullptr, &entry.hash, &matched, &copy))) return error;
    }
    if (dun_cluster_get_blocklet_count(copy) != 0) {
        dun_statistics_add(statistics, log, DUN_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    }
    const uint32_t flags = DUN_STORE_RECORD_COPY | (meta_data ? uint32_t{DUN_STORE_RECORD_META_DATA} : 0U);
    // The copy starts with a single reference. References already made to the first record stay
    // there; only matches after the index insert reach this one.
    const bool added = dun_cluster_add_blocklet(copy, statistics,
                                                static_cast<uint32_t>(dun_dunmere_get_compression_function(store->pool)),
                                                data.data(), copied, entry.second_length, &entry.hash, flags, 1, log);
    TRM_ASSERT(added, "Couldn't add blocklet?");
    const uint32_t copy_number = dun_cluster_get_number(copy);
    // Put back before the lock is taken below, so that no wait for a cycle happens with this
    // cluster in hand.
    if ((error = dun_store_parsed_put_cluster(store, log, copy, true))) return error;

    dun_index_t *index = dun_dunmere_get_index(store->pool);
    dun_cycle_lock_t lock{};
    dun_index_lock_hash_stable(index, log, entry.hash.digest, &lock);
    error = dun_index_insert(index, log, &lock, copy_number, entry.hash.digest);
    // Unlocked before the error is tested, so that a failed insert does not leave the cycle
    // locked.
    dun_index_unlock(index, log, &lock);
    if (error != nullptr) return error;
    dun_statistics_add2(statistics, log, DUN_STAT_DUPLICATE_BLOCKLETS, 1, DUN_STAT_DUPLICATE_BYTES, entry.second_length);
    if (meta_data) {
        dun_statistics_add2(statistics, log, DUN_STAT_FILTERED_BLOCKLETS, 1, DUN_STAT_FILTERED_BYTES,
                            entry.second_length);
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Appending to the BLOB

errstack_t *dun_store_parsed_append(dun_store_parsed_t *store, log_t *log, uint32_t cluster, uint32_t pattern,
                                    const dun_blocklet_hash_t *hash, uint64_t length, uint64_t unfiltered_length,
                                    uint8_t flags) {
    // The whole range must be unused: 500 bytes at 1000 need 1000 to 1499 free. The position is
    // read here but not advanced, so that is left to the callers.
    if (!dun_blob_range_is_free(store->blob, store->current_offset, unfiltered_length)) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Store does not support overwriting data.");
    }
    // Everything below runs only after the BLOB has taken the blocklet, so a failure leaves the
    // counters and the filter as they were.
    if (errstack_t *error = dun_blob_append_blocklet(
            store->blob, store->current_offset, cluster, pattern, dun_blocklet_hash_get_data(hash),
            dun_blocklet_hash_get_width(hash), static_cast<uint32_t>(length),
            static_cast<uint32_t>(unfiltered_length), flags, log)) {
        return error;
    }
    if ((flags & DUN_STORE_BLOCKLET_HOLE_FILL) != 0) store->hole_fill_count++;
    if ((flags & DUN_STORE_BLOCKLET_PATTERN) != 0) store->pattern_count++;
    if ((flags & DUN_STORE_BLOCKLET_NEW) != 0) store->new_count++;
    // Cluster 0 stands for no cluster and stays out of the range. A lowest_cluster of 0 likewise
    // means none seen yet: after clusters 7, 3 and 9 the range is 3 to 9.
    if (cluster != 0) {
        if (store->lowest_cluster == 0 || cluster < store->lowest_cluster) store->lowest_cluster = cluster;
        if (cluster > store->highest_cluster) store->highest_cluster = cluster;
    }
    if (store->filter != nullptr) {
        dun_blocklet_filter_add_blocklet(store->filter, dun_blocklet_hash_get_data(hash), dun_blocklet_hash_get_width(hash),
                                         cluster);
    }
    return nullptr;
}

// Refers the BLOB to record n of a cluster that is checked out, then counts the references. The
// hash's cycle must be unlocked, because reaching the duplicate threshold locks it again. The
// cluster ends in the duplicate slot unless the copy step gives it back.
errstack_t *dun_store_parsed_add_duplicate(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                           dun_cluster_t *cluster, uint32_t n) {
    TRM_ASSERT(dun_dunmere_get_hash_width(store->pool) == dun_blocklet_hash_get_width(&blocklet->hash),
               "Hash width conflict.");
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, n, &entry);
    // The position in the cluster may have been found some steps ago, so it is checked against the
    // hash before anything points to it.
    TRM_ASSERT(dun_blocklet_hash_equal(&entry.hash, &blocklet->hash), "Passed incorrect cluster/record.");
    const uint32_t number = dun_cluster_get_number(cluster);
    errstack_t *error = dun_store_parsed_append(store, log, number, 0, &blocklet->hash, entry.length,
                                                blocklet->unfiltered_length, store_parsed_reference_flags(blocklet));
    // Done before the error is tested, so that the cluster is still known to the store, and can be
    // given back, when the append fails.
    store_parsed_hold_only(store, &store->duplicate_cluster, &store->duplicate_cluster_number, cluster);
    if (error != nullptr) return error;

    dun_statistics_t *statistics = dun_dunmere_get_statistics(store->pool);
    const uint32_t references = store->reference_count;
    // The BLOB's own references multiply the input: with 3 references a blocklet of 4096 bytes
    // counts as 12288.
    dun_statistics_operation_add(&store->statistics, uint64_t{references} * blocklet->input_length, 0, 0);
    const bool counting = dun_settings_get_integer(dun_dunmere_get_settings(store->pool),
                                                   DUN_SETTING_ReferenceCounting_) == 1;
    uint32_t count = 0;
    if (counting) {
        count = dun_cluster_increment_references(cluster, statistics, log, n, references);
    } else {
        // Without reference counting the record is simply set to 1. The local count stays 0, and
        // the threshold below is not applied.
        dun_cluster_set_reference_count(cluster, statistics, log, n, 1);
    }
    const int64_t bytes = int64_t{references} * entry.second_length;
    dun_statistics_add2(statistics, log, DUN_STAT_INPUT_BLOCKLETS, references, DUN_STAT_INPUT_BYTES, bytes);
    if ((entry.flags & DUN_STORE_RECORD_META_DATA) != 0) {
        dun_statistics_add2(statistics, log, DUN_STAT_FILTERED_BLOCKLETS, references, DUN_STAT_FILTERED_BYTES, bytes);
    }
    // Compared with "at least", because the count can jump past the limit: with a threshold of
    // 100, a record at 98 that gains 3 references stands at 101. The flag set by the copy step
    // keeps it from being copied again, a corrupt record is not copied, and a threshold of 0 turns
    // copying off.
    const int64_t threshold =
        dun_settings_get_integer(dun_dunmere_get_settings(store->pool), DUN_SETTING_DuplicateThreshold);
    if (counting && threshold != 0 && count >= threshold &&
        (entry.flags & (DUN_STORE_RECORD_HAS_COPIES | DUN_STORE_RECORD_CORRUPT)) == 0) {
        error = store_parsed_copy_at_threshold(store, log, cluster, n);
    }
    return error;
}

// ---------------------------------------------------------------------------------------
// Storing a new blocklet

errstack_t *dun_store_parsed_store_new(dun_store_parsed_t *store, log_t *log, dun_cycle_lock_t *lock,
                                       bool lookup_context, bool not_indexed, bool budget_limited, bool quiet,
                                       const dun_parsed_blocklet_t *blocklet) {
    // Takes over the lock: it comes locked and is unlocked on every return. It may be NULL only
    // for a blocklet that is not indexed, since the insert further down needs it.
    TRM_ASSERT(lock == nullptr || dun_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
    dun_cluster_t *cluster = nullptr;
    bool matched = false;
    bool relocked = false;
    errstack_t *error = nullptr;
    // Repeats until there is a cluster in hand and the index, if it could have changed, has been
    // asked again under the lock.
    while (true) {
        error = dun_store_parsed_get_new_cluster(store, log, !not_indexed, lock, &lookup_context, blocklet, &cluster,
                                                 &matched, &relocked);
        if (error != nullptr) {
            store_parsed_unlock(store, log, lock);
            return error;
        }
        // An allocated cluster is in no slot yet. It is entered here so that the store can give it
        // back should a later step fail.
        store_parsed_forget(store, cluster);
        store->new_cluster = cluster;
        // Leaves at once when the cluster itself holds the hash, when the lock was never open, or
        // when the index plays no part.
        if (matched || !relocked || not_indexed || lock == nullptr) break;
        // The cycle was let go while a cluster was found, so another store may have entered the
        // hash meanwhile: look in the index again before storing a second copy.
        dun_cluster_t *current = cluster;
        bool found = false;
        bool collision = false;
        int32_t n = -1;
        // An equal hash is not enough for a blocklet marked as collided, or when the store
        // verifies by data; the matcher is then asked to compare.
        const bool compare = (blocklet->flags & DUN_STORE_PARSED_COLLIDED) != 0 || store->options.verify_by_data;
        error = dun_blocklet_matcher_match_blocklet(store->pool, store->view, log, store->budget, nullptr, blocklet,
                                                    compare, DUN_BLOCKLET_MATCHER_INDEX, lock, &found, &current, &n,
                                                    &collision, nullptr);
        // The matcher may return a different cluster or none, so the slots are brought up to date
        // before any return below.
        store_parsed_adopt(store, cluster, current);
        if (error != nullptr || found) {
            // The duplicate add may copy the record and then lock this hash itself.
            store_parsed_unlock(store, log, lock);
            if (error != nullptr) return error;
            return dun_store_parsed_add_duplicate(store, log, blocklet, current, static_cast<uint32_t>(n));
        }
        // Still ours: store it there. Otherwise the matcher gave it back to look elsewhere.
        if (current == cluster) break;
    }
    // The allocation found a cluster that already holds this hash. The blocklet becomes a
    // duplicate if the match is confirmed, and is stored elsewhere if not.
    if (matched) {
        int32_t n = static_cast<int32_t>(dun_cluster_find_blocklet(cluster, &blocklet->hash));
        TRM_ASSERT(n >= 0, "We just found this blocklet, where is it?");
        bool confirmed = false;
        error = dun_store_parsed_confirm_match(store, log, blocklet, cluster, &n, &confirmed);
        if (error == nullptr && confirmed) {
            if (!quiet) {
                char text[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
                DUN_LOG(log, LOG_LEVEL_DEBUG,
                        "Cluster %u already contains the blocklet %s we are trying to add. Matching blocklet instead.",
                        dun_cluster_get_number(cluster), store_parsed_hash_text(&blocklet->hash, text));
            }
            // Unlocked first: at the duplicate threshold the add locks this hash itself.
            store_parsed_unlock(store, log, lock);
            return dun_store_parsed_add_duplicate(store, log, blocklet, cluster, static_cast<uint32_t>(n));
        }
        // The match was not confirmed, so this cluster is given back and a different one is sought
        // for the blocklet.
        if (error == nullptr) error = dun_store_parsed_put_cluster(store, log, cluster, true);
        if (error == nullptr) {
            // With the number cleared, the call below cannot return to the cluster just given back
            // and has to allocate. Its search by hash is off, hence the assertion that nothing
            // matches.
            store->new_cluster_number = 0;
            error = dun_store_parsed_get_new_cluster(store, log, false, lock, &lookup_context, blocklet, &cluster,
                                                     &matched, &relocked);
            TRM_ASSERT(error != nullptr || !matched, "Shouldn't match a full hash.");
        }
        if (error != nullptr) {
            store_parsed_unlock(store, log, lock);
            return error;
        }
        store_parsed_forget(store, cluster);
        store->new_cluster = cluster;
    }
    const uint32_t number = dun_cluster_get_number(cluster);
    // The index learns of the hash before the record exists, while the cluster is still checked
    // out to us. If the insert fails, the append and the add are skipped, but the code runs on to
    // unlock and to keep the cluster in its slot.
    if (!not_indexed) {
        TRM_ASSERT(dun_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
        dun_index_t *index = dun_dunmere_get_index(store->pool);
        const uint8_t *digest = dun_blocklet_hash_get_data(&blocklet->hash);
        // The cheaper insert relies on the earlier lookup, which holds only while the lock has not
        // been open since; get_new_cluster clears the flag when it lets go.
        error = lookup_context ? dun_index_insert_after_lookup(index, log, lock, number, digest)
                               : dun_index_insert(index, log, lock, number, digest);
    }
    // The index is finished with, so other stores need not wait for the append and the compression
    // below.
    store_parsed_unlock(store, log, lock);
    const bool meta_data = (blocklet->flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
    const uint32_t references = store->reference_count;
    if (error == nullptr) {
        const uint8_t flags = static_cast<uint8_t>(DUN_STORE_BLOCKLET_NEW | store_parsed_reference_flags(blocklet) |
                                                   (budget_limited ? DUN_STORE_BLOCKLET_BUDGET_LIMITED : 0));
        if (budget_limited) store->budget_limited = true;
        // The BLOB takes the blocklet before the cluster does, so a range that is already occupied
        // is refused without adding a record nobody refers to.
        error = dun_store_parsed_append(store, log, number, 0, &blocklet->hash, blocklet->length,
                                        blocklet->unfiltered_length, flags);
    }
    if (error == nullptr) {
        dun_statistics_operation_add(&store->statistics, uint64_t{references} * blocklet->input_length, 0, 0);
        const uint32_t record_flags = store_parsed_record_flags(store, blocklet, not_indexed, budget_limited);
        dun_statistics_t *statistics = dun_dunmere_get_statistics(store->pool);
        bool added = false;
        // Data that arrives compressed is stored as it is, with both its lengths. Other data is
        // compressed with the pool's function, unless the store skips compression or the blocklet
        // is marked incompressible.
        if ((blocklet->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
            added = dun_cluster_add_compressed_blocklet(
                cluster, statistics, blocklet->data, static_cast<uint32_t>(blocklet->length),
                static_cast<uint32_t>(blocklet->input_length), static_cast<uint32_t>(blocklet->compressed_length),
                &blocklet->hash, record_flags, references, log);
        } else {
            const bool plain = store->skip_compression || (blocklet->flags & DUN_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0;
            const uint32_t compression =
                plain ? 0 : static_cast<uint32_t>(dun_dunmere_get_compression_function(store->pool));
            added = dun_cluster_add_blocklet(cluster, statistics, compression, blocklet->data,
                                             static_cast<uint32_t>(blocklet->length),
                                             static_cast<uint32_t>(blocklet->input_length), &blocklet->hash,
                                             record_flags, references, log);
        }
        // Room was settled when the cluster was chosen, so a refusal here is a programming error
        // and not a full cluster to recover from.
        TRM_ASSERT(added, "Couldn't add blocklet?");
    }
    // Runs after an error as well. It records the number under which the next new blocklet finds
    // this cluster again.
    store_parsed_hold_only(store, &store->new_cluster, &store->new_cluster_number, cluster);

    dun_statistics_t *statistics = dun_dunmere_get_statistics(store->pool);
    // Input counts once for each reference, so 2 references to 4096 bytes give 8192, while the
    // budget-limited numbers below count the blocklet once, as it is stored once.
    const int64_t bytes = int64_t{references} * static_cast<int64_t>(blocklet->input_length);
    dun_statistics_add2(statistics, log, DUN_STAT_INPUT_BLOCKLETS, references, DUN_STAT_INPUT_BYTES, bytes);
    if (meta_data) {
        dun_statistics_add2(statistics, log, DUN_STAT_FILTERED_BLOCKLETS, references, DUN_STAT_FILTERED_BYTES, bytes);
    }
    if (budget_limited) {
        dun_statistics_add2(statistics, log, DUN_STAT_BUDGET_LIMITED_BLOCKLETS, 1, DUN_STAT_BUDGET_LIMITED_BYTES,
                            static_cast<int64_t>(blocklet->input_length));
    }
    return error;
}

// ---------------------------------------------------------------------------------------
// Accessors

void dun_store_parsed_set_length(dun_store_parsed_t *store, uint64_t offset) {
    // Moves only the position of the next append and may go backwards, which the stitch master
    // uses to write deferred stitches at their own targets. Data already in the BLOB is untouched,
    // and dun_store_parsed_append refuses to overwrite it.
    dun_store_parsed_check(store);
    store->current_offset = offset;
}

uint64_t dun_store_parsed_get_length(const dun_store_parsed_t *store) { return store->current_offset; }
uint64_t dun_store_parsed_get_maximum(const dun_store_parsed_t *store) { return store->maximum; }
uint32_t dun_store_parsed_get_flags(const dun_store_parsed_t *store) { return dun_blob_get_flags(store->blob); }
uint64_t dun_store_parsed_get_blocklet_count(const dun_store_parsed_t *store) {
    return dun_blob_get_blocklet_count(store->blob);
}
dun_blob_t *dun_store_parsed_get_blob(const dun_store_parsed_t *store) { return store->blob; }

void dun_store_parsed_set_blob_flag(dun_store_parsed_t *store, log_t *log, uint32_t flag, bool on) {
    dun_store_parsed_check(store);
    dun_blob_set_flag(store->blob, log, flag, on);
}

errstack_t *dun_store_parsed_find_blocklet_at(dun_store_parsed_t *store, log_t *log, uint64_t offset, uint64_t k,
                                              bool *found, bool *more, dun_blob_blocklet_t *blocklet) {
    dun_store_parsed_check(store);
    *found = false;
    *more = false;
    // Finding nothing is not an error: *found stays false both for an offset that is not mapped
    // and for an empty blocklet from the lookup.
    if (!dun_blob_offset_is_mapped(store->blob, offset)) return nullptr;
    if (errstack_t *error = dun_blob_get_blocklet_at_offset(store->blob, offset, k, log, more, blocklet)) return error;
    if (dun_blob_blocklet_is_empty(blocklet)) return nullptr;
    // The offset has to be the start of a blocklet. Asking for 5000 when the lookup yields one
    // that begins at 4096 trips this and does not report a match.
    TRM_ASSERT(dun_blob_blocklet_get_position(blocklet) == offset, "Blocklet does not start at given offset.");
    *found = true;
    return nullptr;
}

bool dun_store_parsed_find_hole(dun_store_parsed_t *store, uint64_t offset, uint64_t *start, uint64_t *length) {
    dun_store_parsed_check(store);
    return dun_blob_find_hole(store->blob, offset, start, length);
}

// The array parameter is just a pointer in C++, so the size is not checked and the caller must
// provide all 16 bytes.
errstack_t *dun_store_parsed_get_sequence_tag(dun_store_parsed_t *store, log_t *log, uint8_t tag[16]) {
    dun_store_parsed_check(store);
    return dun_blob_get_sequence_tag(store->blob, log, tag);
}
