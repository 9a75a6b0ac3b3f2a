// The parsed store's adds and lookups: the progress check every MiB, blocklets with data, after
// a lookup, by hash only and of known blocklets, pattern blocklets, and the matcher's answers.
#include <atomic>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_store_parsed_private.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/signature.h"

// Adds the blocklets of one BLOB to a store, as references to blocklets already in clusters where
// a match is found and as new records otherwise. The public functions assert that the store is
// still usable, run the progress check and hand over to the helpers in the anonymous namespace.
// These try the clusters the store holds before asking the pool's matcher. A successful add
// advances the offset and the budget; most failures roll back and set error_state, after which the
// store accepts no further add or lookup. The lookup adds nothing, and the pool match at the end
// works on a transaction without a store.
uint32_t store_parsed_record_flags(const dun_store_parsed_t *store, const dun_parsed_blocklet_t *blocklet,
                                   bool not_indexed, bool budget_limited) {
    const uint32_t parsed = blocklet->flags;
    const bool compressed = (parsed & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
    const bool incompressible = (parsed & DUN_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0;
    TRM_ASSERT(!(compressed && incompressible), "Compressed blocklet flagged as incompressible.");
    uint32_t flags = 0;
    if ((parsed & DUN_STORE_PARSED_COLLIDED) != 0) flags |= DUN_STORE_RECORD_COLLIDED;
    if ((parsed & DUN_PARSED_BLOCKLET_META_DATA) != 0) flags |= DUN_STORE_RECORD_META_DATA;
    if (compressed) flags |= DUN_STORE_RECORD_COMPRESSED;
    if (store->skip_compression && !compressed && !incompressible) flags |= DUN_STORE_RECORD_SKIP_COMPRESSION;
    if (store->options.skip_deduplication) flags |= DUN_STORE_RECORD_SKIP_DEDUPLICATION;
    if (not_indexed) flags |= DUN_STORE_RECORD_NOT_INDEXED;
    if (budget_limited) flags |= DUN_STORE_RECORD_BUDGET_LIMITED;
    if (store->options.filter_skipped) flags |= DUN_STORE_RECORD_FILTER_SKIPPED;
    if (incompressible) flags |= DUN_STORE_RECORD_INCOMPRESSIBLE;
    return flags;
}

// Decides whether entry n of the cluster really is this blocklet. With data at hand the comparison
// can use the bytes and receives n by pointer, so callers must use n as it stands afterwards;
// without data only hash and length are compared. A collision is not reported to the caller, it
// merely shows as unconfirmed.
errstack_t *dun_store_parsed_confirm_match(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                           dun_cluster_t *cluster, int32_t *n, bool *confirmed) {
    dun_statistics_t *statistics = dun_dunmere_get_statistics(store->pool);
    bool collision = false;
    if (blocklet->data != nullptr) {
        return dun_blocklet_match_compare(store->view, log, statistics, cluster, n, blocklet,
                                          store->options.verify_by_data, confirmed, &collision);
    }
    *confirmed = dun_blocklet_match_compare_hash(log, statistics, cluster, static_cast<uint32_t>(*n), &blocklet->hash,
                                                 blocklet->length, DUN_BLOCKLET_MATCH_COPY_ANY, false, &collision);
    return nullptr;
}

namespace {

// Asserts the state that the adds and the lookup rely on: no earlier failure and not yet finished.
// Breaking either is a programming error of the caller, so it is not reported through an errstack.
void store_parsed_enter(const dun_store_parsed_t *store, const char *finished_text) {
    dun_store_parsed_check(store);
    TRM_ASSERT(!store->error_state, "Attempt to continue on error.");
    TRM_ASSERT(!store->finished, "%s", finished_text);
}

void store_parsed_enter_add(const dun_store_parsed_t *store) {
    store_parsed_enter(store, "The file has already been stored/cancelled.");
}

// A failed add: the rollback decides first, then the store refuses everything but destroy.
errstack_t *store_parsed_fail(dun_store_parsed_t *store, log_t *log, errstack_t *error) {
    es_push(error, "Error storing BLOB.");
    dun_store_parsed_rollback(store, log, error);
    store->error_state = true;
    return error;
}

// Moves the write position by the unfiltered length, the size the blocklet has in the BLOB, not
// the size after filtering. The maximum only grows: at offset 100 with a maximum of 500, a
// blocklet of 50 gives offset 150 and leaves 500. Call it once per added blocklet, and only after
// the add succeeded.
void store_parsed_account(dun_store_parsed_t *store, const dun_parsed_blocklet_t *blocklet) {
    store->current_offset += blocklet->unfiltered_length;
    if (store->current_offset > store->maximum) store->maximum = store->current_offset;
    dun_blob_budget_add_bytes(store->budget, blocklet->unfiltered_length);
}

// The pattern flag alone is not enough. Without complete hashes, or when matches must be verified
// by data, a flagged blocklet goes the ordinary way through clusters, so callers test this before
// store_parsed_add_pattern, which asserts the same conditions.
bool store_parsed_is_pattern(const dun_store_parsed_t *store, const dun_parsed_blocklet_t *blocklet) {
    return (blocklet->flags & DUN_PARSED_BLOCKLET_PATTERN) != 0 && store->full_hash && !store->options.verify_by_data;
}

// The mark is sticky: one meta data blocklet sets it for the whole store and no add clears it. It
// is set before the add is tried, so it also stays after a failure.
void store_parsed_note_meta_data(dun_store_parsed_t *store, const dun_parsed_blocklet_t *blocklet) {
    if ((blocklet->flags & DUN_PARSED_BLOCKLET_META_DATA) != 0) store->has_meta_data = true;
}

// The termination, disk usage and statistics checks run once per MiB of blocklet data across
// all the stores of the pool; the counter only spaces them out.
errstack_t *store_parsed_check_progress(dun_store_parsed_t *store, log_t *log, uint64_t bytes) {
    // Tested on every call, before the counter, so a hard termination does not wait for the next
    // MiB to fill up.
    if (ms_is_hard_terminating()) {
        // Keep what was written, flagged so that maintenance cleans it up.
        errstack_t *flushed = dun_store_parsed_flush(store, log);
        // The flags are changed and the BLOB saved only if the flush succeeded. Errors of the
        // flush and the save are dropped, because the caller gets the termination error in any
        // case.
        if (flushed == nullptr) {
            dun_blob_set_flag(store->blob, log, DUN_BLOB_FLAG_CANCELLED, true);
            dun_blob_set_flag(store->blob, log, DUN_BLOB_FLAG_PARTIAL, false);
            if (errstack_t *saved = dun_blob_save(store->blob, log)) es_destroy(saved);
        }
        if (flushed != nullptr) es_destroy(flushed);
        // From here on the entry assertions refuse further adds and lookups, even before the
        // caller sets error_state.
        store->finished = true;
        errstack_t *error = es_create(DUN_ERROR_TERMINATING, "Internal reference #%s.", "B78A38F3");
        es_push(error, "Hard terminating, operation cancelled.");
        return error;
    }
    std::atomic<uint64_t> &counter = store->pool->store_progress_bytes;
    // Relaxed order is enough since the counter guards no other data. A failed exchange reloads
    // seen, so each round of the loop decides on the fresh value.
    uint64_t seen = counter.load(std::memory_order_relaxed);
    while (true) {
        // Example with a limit of 1048576: at 1000000 a blocklet of 100000 bytes moves the counter
        // to 1100000 and returns without checks. The next caller finds the limit passed, resets
        // the counter to its own byte count and runs the checks. Only one thread can win that
        // reset; the others see the small value and go on adding.
        if (seen < DUN_STORE_PARSED_CHECK_BYTES) {
            if (counter.compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed)) return nullptr;
        } else if (counter.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
            break;   // this store runs the checks for the MiB
        }
    }
    // Unlike the hard case, nothing is flushed or flagged here. The error goes back to the caller,
    // whose failure path does the rollback.
    if (ms_is_soft_terminating()) {
        errstack_t *error = es_create(DUN_ERROR_TERMINATING, "Internal reference #%s.", "1FD3315D");
        es_push(error, "Soft terminating, operation cancelled.");
        return error;
    }
    if (errstack_t *error = dun_dunmere_check_disk_usage(store->pool)) return error;
    return dun_dunmere_save_statistics_if_changed(store->pool, log);
}

// Records a pattern blocklet in the BLOB's list alone: no cluster is read, matched or written. The
// entry carries cluster number 0 and, where other entries have the position in the cluster, the
// pattern itself; DUN_STORE_BLOCKLET_PATTERN tells the two kinds apart.
errstack_t *store_parsed_add_pattern(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet) {
    TRM_ASSERT(store->full_hash && !store->options.verify_by_data,
               "Can't store pattern blocklets when not storing complete hash.");
    TRM_ASSERT((blocklet->flags & DUN_PARSED_BLOCKLET_PATTERN) != 0, "Not a pattern blocklet.");
    const uint8_t flags = static_cast<uint8_t>(DUN_STORE_BLOCKLET_PATTERN |
                                               (store_parsed_hole_fill(blocklet) ? DUN_STORE_BLOCKLET_HOLE_FILL : 0));
    if (errstack_t *error = dun_store_parsed_append(store, log, 0, blocklet->pattern, &blocklet->hash,
                                                    blocklet->length, blocklet->unfiltered_length, flags)) {
        return error;
    }
    // The statistics count a blocklet once per reference. With 3 references and a length of 4096,
    // the pool gains 3 input blocklets and 12288 input bytes.
    const uint32_t references = store->reference_count;
    dun_statistics_operation_add(&store->statistics, uint64_t{references} * blocklet->input_length, 0, 0);
    dun_statistics_add2(dun_dunmere_get_statistics(store->pool), log, DUN_STAT_INPUT_BLOCKLETS, references,
                        DUN_STAT_INPUT_BYTES, static_cast<int64_t>(uint64_t{references} * blocklet->length));
    return nullptr;
}

// The matcher may come back with or without the index lock, on success as well as on error, so
// each early exit of store_parsed_match_and_add goes through this test instead of unlocking
// blindly.
void store_parsed_unlock_if_held(dun_store_parsed_t *store, log_t *log, dun_cycle_lock_t *lock) {
    if (dun_cycle_lock_is_locked(lock)) dun_index_unlock(dun_dunmere_get_index(store->pool), log, lock);
}

// Runs the matcher with the given search flags and then takes one of three ways: a duplicate
// reference on a match, a new record without index work when deduplication is skipped, or a new
// record under the index lock of its hash. The lock variable lives here, but the matcher may be
// the one who takes it.
errstack_t *store_parsed_match_and_add(dun_store_parsed_t *store, log_t *log, uint32_t flags,
                                       const dun_parsed_blocklet_t *blocklet) {
    dun_index_t *index = dun_dunmere_get_index(store->pool);
    const bool unsampled = dun_index_hash_is_unsampled(index, dun_blocklet_hash_get_data(&blocklet->hash));
    // The cluster of an earlier lookup is given back first, so the matcher starts from the cluster
    // that store_parsed_held then returns.
    if (store->lookup_cluster != nullptr) {
        if (errstack_t *error = dun_store_parsed_put_cluster(store, log, store->lookup_cluster, true)) return error;
    }
    dun_cluster_t *hint = store_parsed_held(store);
    dun_cluster_t *current = hint;
    dun_cycle_lock_t lock{};
    bool matched = false;
    bool collision = false;
    bool not_examined = false;
    int32_t n = -1;
    // Bytes are compared when asked for by the options, or when the blocklet is already known to
    // collide, since an equal hash proves nothing then.
    const bool compare = (blocklet->flags & DUN_STORE_PARSED_COLLIDED) != 0 || store->options.verify_by_data;
    errstack_t *error = dun_blocklet_matcher_match_blocklet(store->pool, store->view, log, store->budget,
                                                            store->cluster_list, blocklet, compare, flags, &lock,
                                                            &matched, &current, &n, &collision, &not_examined);
    // The matcher may have exchanged the cluster it was given for another one. The store has to
    // take over the result before the error is looked at, or a cluster obtained before a failure
    // would have no owner.
    store_parsed_adopt(store, hint, current);
    if (error != nullptr) {
        store_parsed_unlock_if_held(store, log, &lock);
        return error;
    }
    if (matched) {
        // The lock protects the decision to store something new. A match needs no new index entry,
        // so it is released before the duplicate is added.
        store_parsed_unlock_if_held(store, log, &lock);
        return dun_store_parsed_add_duplicate(store, log, blocklet, current, static_cast<uint32_t>(n));
    }
    if (store->options.skip_deduplication) {
        error = dun_store_parsed_store_new(store, log, nullptr, false, true, false, true, blocklet);
        store_parsed_unlock_if_held(store, log, &lock);
        return error;
    }
    // The caller's blocklet is const, so a collision found by the matcher is noted on a copy.
    // store_parsed_record_flags later turns this flag into DUN_STORE_RECORD_COLLIDED.
    dun_parsed_blocklet_t local = *blocklet;
    if (collision) local.flags |= DUN_STORE_PARSED_COLLIDED;
    // Remembered before the next step may take the lock as well, because
    // dun_store_parsed_store_new is told whether the matcher already held it during a search that
    // included the disk.
    const bool from_matcher = dun_cycle_lock_is_locked(&lock);
    // An unsampled hash is stored without the index lock. Any other hash needs it, and a lock the
    // matcher already holds must not be taken a second time.
    if (!unsampled && !from_matcher) {
        if ((error = dun_store_parsed_lock_hash(store, log, &blocklet->hash, &lock))) return error;
    }
    const bool locked = dun_cycle_lock_is_locked(&lock);
    // The lock is passed on together with the new blocklet and not released here afterwards. A
    // null pointer tells the callee that none is held.
    return dun_store_parsed_store_new(store, log, locked ? &lock : nullptr,
                                      from_matcher && (flags & DUN_BLOCKLET_MATCHER_DISK) != 0, unsampled,
                                      not_examined, false, &local);
}

// Expands a received blocklet and hashes its bytes: data that contradict the hash are refused
// before the matcher sees them (a false collision) or a cluster keeps them.
errstack_t *store_parsed_check_hash(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet) {
    if (blocklet->data == nullptr) return es_create(DUN_ERROR_CORRUPT, "Received blocklet missing blocklet data.");
    // Created on first use and kept in the store, so later blocklets reuse the same signature
    // object and stores that never check a hash do not pay for it.
    if (store->signature == nullptr) {
        store->signature = sg_create(dun_settings_get_hash_function(dun_dunmere_get_settings(store->pool)));
    }
    // The width is compared first: a digest of another width can't be the result of the pool's
    // hash function, and the verification is then not even started.
    if (dun_blocklet_hash_get_width(&blocklet->hash) == sg_width(store->signature) &&
        dun_parsed_blocklet_verify(log, blocklet, store->signature, true)) {
        return nullptr;
    }
    // Two characters for each hash byte and one for the terminating zero: a hash of 32 bytes needs
    // 65.
    char text[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
    errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "Blocklet hash or CRC does not match contents.");
    es_push(error, "Blocklet '%s' of %lu bytes refused.", store_parsed_hash_text(&blocklet->hash, text),
            static_cast<unsigned long>(blocklet->length));
    return error;
}

// The frame of the adds of one blocklet with its data: the progress check, the hash check
// (unless the caller `hashed` the bytes), pattern blocklets, and the accounting or the
// failure; `search` adds any other blocklet.
template <typename Search>
errstack_t *store_parsed_add_with_data(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                       bool hashed, Search search) {
    store_parsed_enter_add(store);
    store_parsed_note_meta_data(store, blocklet);
    errstack_t *error = store_parsed_check_progress(store, log, blocklet->length);
    if (error == nullptr) {
        // Pattern blocklets skip the hash check and the search, as their entry is made from the
        // pattern and the hash without using data.
        if (store_parsed_is_pattern(store, blocklet)) {
            error = store_parsed_add_pattern(store, log, blocklet);
        } else {
            // Data that contradict their hash end the store: nothing of the BLOB is kept.
            if (!hashed && (error = store_parsed_check_hash(store, log, blocklet)) != nullptr) {
                error = es_keep_first(error, dun_store_parsed_cancel(store, log));
            }
            if (error == nullptr) error = search();
        }
    }
    // Errors of the progress check, the pattern add, the hash check and the search all meet here,
    // so the rollback runs once and the offset is left unchanged.
    if (error != nullptr) return store_parsed_fail(store, log, error);
    store_parsed_account(store, blocklet);
    return nullptr;
}

errstack_t *store_parsed_add_one(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                 bool hashed) {
    return store_parsed_add_with_data(store, log, blocklet, hashed, [&]() {
        // With deduplication skipped, only the cluster at hand is tried, which avoids the index,
        // the cache and the disk. Otherwise all four sources are open to the matcher.
        const uint32_t flags = store->options.skip_deduplication
                                   ? uint32_t{DUN_BLOCKLET_MATCHER_CURRENT}
                                   : uint32_t{DUN_BLOCKLET_MATCHER_CURRENT | DUN_BLOCKLET_MATCHER_INDEX |
                                              DUN_BLOCKLET_MATCHER_CACHE | DUN_BLOCKLET_MATCHER_DISK};
        return store_parsed_match_and_add(store, log, flags, blocklet);
    });
}

// Adds a blocklet whose data arrived after an earlier lookup. With store_as_new the matcher is
// bypassed altogether; otherwise a short search is repeated, as the blocklet may have been stored
// in the meantime, for example by an earlier element of the same array.
errstack_t *store_parsed_after_lookup(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                      bool store_as_new) {
    return store_parsed_add_with_data(store, log, blocklet, false, [&]() -> errstack_t * {
        if (store_as_new) {
            // No match is tried, yet the hash is still locked in the index before the new record
            // is made. The lock then goes along with the blocklet as in
            // store_parsed_match_and_add.
            dun_cycle_lock_t lock{};
            if (errstack_t *error = dun_store_parsed_lock_hash(store, log, &blocklet->hash, &lock)) return error;
            return dun_store_parsed_store_new(store, log, &lock, false, false, true, true, blocklet);
        }
        const bool unsampled = dun_index_hash_is_unsampled(dun_dunmere_get_index(store->pool),
                                                           dun_blocklet_hash_get_data(&blocklet->hash));
        // A sampled hash can be found through the index, while an unsampled one is looked for in
        // the cached clusters instead. The disk is left out in both cases.
        const uint32_t flags =
            DUN_BLOCKLET_MATCHER_CURRENT | (unsampled ? DUN_BLOCKLET_MATCHER_CACHE : DUN_BLOCKLET_MATCHER_INDEX);
        return store_parsed_match_and_add(store, log, flags, blocklet);
    });
}

// Both array adds need at least one element, and the element size must be that of
// dun_parsed_blocklet_t because store_parsed_element casts without any further check.
void store_parsed_check_array(const array_t *blocklets) {
    TRM_ASSERT(blocklets != nullptr && array_get_length(blocklets) != 0, "Empty blocklet array passed in.");
    TRM_ASSERT(blocklets->element_size == sizeof(dun_parsed_blocklet_t), "Invalid blocklet array size.");
}

const dun_parsed_blocklet_t *store_parsed_element(const array_t *blocklets, uint64_t i) {
    return static_cast<const dun_parsed_blocklet_t *>(array_get_element(blocklets, i));
}

// The error code matters more than the text: dun_store_parsed_add_known recognises
// DUN_ERROR_CORRUPT and then skips the rollback.
errstack_t *store_parsed_missing(uint32_t cluster, const dun_blocklet_hash_t *hash) {
    char text[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #0F24591C");
    es_push(error, "Cluster %u does not contain blocklet: '%s'.", cluster, store_parsed_hash_text(hash, text));
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

// The pool's matcher by hash and length (index, cluster cache and disk within the budget);
// a returned cluster is the store's lookup cluster from then on.
errstack_t *store_parsed_pool_match(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                    dun_cluster_t **cluster, int32_t *n, bool *matched) {
    // Clusters held so far are released first. Pointers to them, such as the held cluster in
    // store_parsed_match_hash, must not be used after this call.
    if (errstack_t *error = dun_store_parsed_release_clusters(store, log)) return error;
    dun_cluster_t *current = nullptr;
    errstack_t *error = dun_blocklet_matcher_match(
        store->pool, store->view, log, store->budget, store->cluster_list, &blocklet->hash, blocklet->length,
        DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_CACHE | DUN_BLOCKLET_MATCHER_DISK, false, &current, n,
        matched, nullptr, nullptr);
    // Done even when the matcher reports an error, so that the store owns the cluster and can
    // release it. The number lets the next lookup begin with this cluster.
    if (current != nullptr) {
        store->lookup_cluster = current;
        store->lookup_cluster_number = dun_cluster_get_number(current);
    }
    *cluster = current;
    return error;
}

// Searches from cheap to expensive: the cluster already held, the hinted cluster, then the pool's
// matcher. Success without a match leaves *matched untouched, which the caller has set to false,
// and adds nothing.
errstack_t *store_parsed_match_hash(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                    uint32_t hint, bool *matched) {
    if (store_parsed_is_pattern(store, blocklet)) {
        if (errstack_t *error = store_parsed_add_pattern(store, log, blocklet)) return error;
        *matched = true;
        return nullptr;
    }
    dun_statistics_t *statistics = dun_dunmere_get_statistics(store->pool);
    dun_cluster_t *cluster = nullptr;
    int32_t n = -1;
    bool found = false;
    bool budget_limited = false;
    if (dun_cluster_t *held = store_parsed_held(store)) {
        n = static_cast<int32_t>(dun_cluster_find_blocklet(held, &blocklet->hash));
        if (n >= 0) {
            if (errstack_t *error = dun_store_parsed_confirm_match(store, log, blocklet, held, &n, &found)) return error;
        }
        // A reference changes the header of the cluster, so a confirmed match counts only if the
        // budget allows that write. A denial ends the search: budget_limited also blocks the hint
        // and the pool search below.
        if (found && !dun_blob_budget_cluster_header_write_allowed(store->budget, dun_cluster_get_number(held))) {
            DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB budget denied a write to a checked out cluster.");
            dun_statistics_add(statistics, log, DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
            found = false;
            budget_limited = true;
        }
        if (found) cluster = held;
    }
    if (hint != 0 && !found && !budget_limited) {
        // The budget is asked before the hinted cluster is checked out, so a denied hint costs no
        // cluster access.
        if (dun_blob_budget_cluster_header_write_allowed(store->budget, hint)) {
            if (errstack_t *error = store_parsed_checkout(store, log, hint, false, &store->lookup_cluster)) return error;
            store->lookup_cluster_number = hint;
            dun_cluster_t *c = store->lookup_cluster;
            n = static_cast<int32_t>(dun_cluster_find_blocklet(c, &blocklet->hash));
            if (n >= 0) {
                if (errstack_t *error = dun_store_parsed_confirm_match(store, log, blocklet, c, &n, &found)) return error;
            }
            // On a match the cluster stays checked out as the lookup cluster for the duplicate
            // below. Without one it is put back before the pool is searched.
            if (found) {
                cluster = c;
            } else if (errstack_t *error = dun_store_parsed_put_cluster(store, log, c, true)) {
                return error;
            }
        } else {
            dun_statistics_add(statistics, log, DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
            budget_limited = true;
        }
    }
    TRM_ASSERT(!(found && budget_limited), "Can't match and be budget limited.");
    if (!found && !budget_limited) {
        if (errstack_t *error = store_parsed_pool_match(store, log, blocklet, &cluster, &n, &found)) return error;
        TRM_ASSERT(cluster == nullptr || found, "Got a cluster without match.");
    }
    // Not an error: the caller learns through *matched that the blocklet is still to be added, for
    // instance with its data through dun_store_parsed_data().
    if (!found) return nullptr;
    if (errstack_t *error = dun_store_parsed_add_duplicate(store, log, blocklet, cluster, static_cast<uint32_t>(n))) {
        return error;
    }
    *matched = true;
    return nullptr;
}

// Adds a reference to a blocklet that the caller says is in the given cluster, without consulting
// the index. If it is absent or marked corrupt, strict mode fails, while lenient mode records it
// anyway and flags the BLOB as possibly corrupt.
errstack_t *store_parsed_add_known(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                   uint32_t number, bool lenient, bool *corrupt) {
    if (store_parsed_is_pattern(store, blocklet)) return store_parsed_add_pattern(store, log, blocklet);
    // Checked out into the duplicate slot, not the lookup slot, so a cluster remembered by a
    // lookup keeps its place.
    if (errstack_t *error = store_parsed_checkout(store, log, number, false, &store->duplicate_cluster)) return error;
    store->duplicate_cluster_number = number;
    dun_cluster_t *cluster = store->duplicate_cluster;
    const int64_t n = dun_cluster_find_blocklet(cluster, &blocklet->hash);
    if (n < 0) {
        if (!lenient) return store_parsed_missing(number, &blocklet->hash);
        // The lenient entry names the cluster with position 0, since there is no real one. Only
        // the BLOB's list grows; the cluster gets no reference, which is why the operation
        // statistics are added here and not through dun_store_parsed_add_duplicate.
        errstack_t *error = dun_store_parsed_append(store, log, number, 0, &blocklet->hash, blocklet->length,
                                                    blocklet->unfiltered_length, store_parsed_reference_flags(blocklet));
        if (error != nullptr) return error;
        char text[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u does not contain blocklet: '%s'.", number,
                store_parsed_hash_text(&blocklet->hash, text));
        dun_blob_set_flag(store->blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        dun_statistics_operation_add(&store->statistics, uint64_t{store->reference_count} * blocklet->input_length, 0,
                                     0);
        return nullptr;
    }
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(n), &entry);
    *corrupt = (entry.flags & DUN_STORE_RECORD_CORRUPT) != 0;
    // In strict mode a corrupt entry is refused with the same error as an absent one, before any
    // reference is added. *corrupt stays true, so the caller can tell the two apart.
    if (*corrupt && !lenient) return store_parsed_missing(number, &blocklet->hash);
    if (errstack_t *error = dun_store_parsed_add_duplicate(store, log, blocklet, cluster, static_cast<uint32_t>(n))) {
        return error;
    }
    if (*corrupt) dun_blob_set_flag(store->blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    return nullptr;
}

}  // namespace

errstack_t *dun_store_parsed_data(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet) {
    return store_parsed_add_one(store, log, blocklet, false);
}

// For callers that have computed the hash from these very bytes: the check against the data is
// left out. Received data belong in dun_store_parsed_data(), which makes it.
errstack_t *dun_store_parsed_data_hashed(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet) {
    return store_parsed_add_one(store, log, blocklet, true);
}

// Adds the elements in order and stops at the first error. The failing add has already rolled back
// and set error_state, so the caller can't continue with the remaining elements.
errstack_t *dun_store_parsed_data_array(dun_store_parsed_t *store, log_t *log, const array_t *blocklets) {
    store_parsed_check_array(blocklets);
    for (uint64_t i = 0; i < array_get_length(blocklets); i++) {
        errstack_t *error = store_parsed_add_one(store, log, store_parsed_element(blocklets, i), false);
        if (error != nullptr) return error;
    }
    return nullptr;
}

errstack_t *dun_store_parsed_add_after_lookup(dun_store_parsed_t *store, log_t *log,
                                              const dun_parsed_blocklet_t *blocklet, bool store_as_new) {
    return store_parsed_after_lookup(store, log, blocklet, store_as_new);
}

errstack_t *dun_store_parsed_add_array_after_lookup(dun_store_parsed_t *store, log_t *log, const array_t *blocklets) {
    store_parsed_check_array(blocklets);
    for (uint64_t i = 0; i < array_get_length(blocklets); i++) {
        errstack_t *error = store_parsed_after_lookup(store, log, store_parsed_element(blocklets, i), false);
        if (error != nullptr) return error;
    }
    return nullptr;
}

// Tries to add a blocklet by its hash alone. The offset moves only if *matched comes back true; on
// false the same blocklet must still be added, or the following ones would land at the wrong
// offset.
errstack_t *dun_store_parsed_match_hash(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                        uint32_t hint, bool *matched) {
    store_parsed_enter_add(store);
    TRM_ASSERT(!store->options.verify_by_data, "I can't check data without the data!");
    TRM_ASSERT((blocklet->flags & DUN_STORE_PARSED_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
    TRM_ASSERT(blocklet->data == nullptr, "Call dun_store_parsed_data() instead.");
    *matched = false;
    store_parsed_note_meta_data(store, blocklet);
    // No data came with the blocklet, so 0 bytes are counted. The call still notices a hard
    // termination, and runs the other checks if the MiB is already full.
    errstack_t *error = store_parsed_check_progress(store, log, 0);
    if (error == nullptr) error = store_parsed_match_hash(store, log, blocklet, hint, matched);
    if (error != nullptr) {
        *matched = false;
        return store_parsed_fail(store, log, error);
    }
    if (*matched) store_parsed_account(store, blocklet);
    return nullptr;
}

// Checks the state, adds the reference and accounts for it. After DUN_ERROR_CORRUPT neither the
// offset nor error_state has changed, so the caller may add the blocklet in another way.
errstack_t *dun_store_parsed_add_known(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                       uint32_t cluster, bool lenient, bool *corrupt) {
    store_parsed_enter_add(store);
    *corrupt = false;
    store_parsed_note_meta_data(store, blocklet);
    errstack_t *error = store_parsed_check_progress(store, log, 0);
    if (error == nullptr) error = store_parsed_add_known(store, log, blocklet, cluster, lenient, corrupt);
    if (error != nullptr) {
        // A blocklet the cluster lacks leaves the store open: the caller decides.
        if (es_get_code(error) == DUN_ERROR_CORRUPT) return error;
        return store_parsed_fail(store, log, error);
    }
    store_parsed_account(store, blocklet);
    return nullptr;
}

// Asks whether a blocklet is present without adding it: neither offset nor budget bytes move, and
// no progress check runs. The cluster argument may be null. What it finds is remembered in the
// store, so a run of blocklets from one cluster is answered without asking the matcher each time.
errstack_t *dun_store_parsed_lookup(dun_store_parsed_t *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                    bool *matched, uint32_t *cluster) {
    store_parsed_enter(store, "The BLOB has already been stored/cancelled.");
    *matched = false;
    if (cluster != nullptr) *cluster = 0;
    if (store_parsed_is_pattern(store, blocklet)) {
        *matched = true;
        if (cluster != nullptr) *cluster = store->lookup_cluster_number;
        return nullptr;
    }
    bool collided = false;
    errstack_t *error = nullptr;
    // The number outlives the checkout: the cluster may have been put back since the last lookup,
    // so it is checked out again by number.
    if (store->lookup_cluster_number != 0) {
        const uint32_t number = store->lookup_cluster_number;
        error = store_parsed_checkout(store, log, number, false, &store->lookup_cluster);
        if (error == nullptr) {
            dun_cluster_t *c = store->lookup_cluster;
            const int64_t n = dun_cluster_find_blocklet(c, &blocklet->hash);
            if (n >= 0) {
                // Hash and length must both agree. If the comparison reports a collision instead,
                // collided keeps the pool's answer below from turning into a match.
                if (dun_blocklet_match_compare_hash(log, dun_dunmere_get_statistics(store->pool), c,
                                                    static_cast<uint32_t>(n), &blocklet->hash, blocklet->length,
                                                    DUN_BLOCKLET_MATCH_COPY_ANY, false, &collided)) {
                    *matched = true;
                    if (cluster != nullptr) *cluster = number;
                    return nullptr;
                }
            }
        }
    }
    if (error == nullptr) {
        dun_cluster_t *c = nullptr;
        int32_t n = -1;
        bool found = false;
        error = store_parsed_pool_match(store, log, blocklet, &c, &n, &found);
        // A collision in the lookup cluster stands, whatever the index says.
        if (error == nullptr && found && !collided) {
            *matched = true;
            if (cluster != nullptr) *cluster = dun_cluster_get_number(c);
        }
    }
    // A failed lookup also closes the store for further use, but there is no rollback at this
    // point, unlike in store_parsed_fail.
    if (error != nullptr) {
        es_push(error, "Error storing BLOB.");
        store->error_state = true;
    }
    return error;
}

// Answers for a transaction whether the pool has a blocklet, and in which cluster, without
// changing any BLOB. The result is cleared first, so found is false on every path without a match.
// A corrupt entry is still reported as found, with corrupt set, and the caller has to look at
// both.
errstack_t *dun_store_parsed_match_pool(dun_transaction_t *transaction, log_t *log, const void *hash,
                                        uint64_t hash_width, uint64_t length, uint32_t hint,
                                        dun_local_match_t *result) {
    *result = dun_local_match_t{};
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    dun_blocklet_hash_t digest;
    dun_blocklet_hash_initialise(&digest, hash, hash_width);
    dun_cluster_t *current = nullptr;
    if (hint != 0) {
        // A hint that cannot be read is only a hint: the index is asked instead.
        if (errstack_t *unread = dun_cluster_view_get_cluster(view, log, hint, 0, &current)) es_destroy(unread);
    }
    // The matcher wants a cluster list, which a store would keep between calls. Here it serves one
    // call and its contents are discarded. There is no budget either, hence the null pointer.
    array_t *scratch = array_create(sizeof(uint32_t));
    int32_t n = -1;
    bool matched = false;
    errstack_t *error = dun_blocklet_matcher_match(
        pool, view, log, nullptr, scratch, &digest, length,
        DUN_BLOCKLET_MATCHER_CURRENT | DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_CACHE |
            DUN_BLOCKLET_MATCHER_DISK,
        true, &current, &n, &matched, nullptr, nullptr);
    array_destroy(scratch);
    // The entry is read while the cluster is still held; the result takes copies, so nothing in it
    // points into the cluster after the release.
    if (error == nullptr && matched) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(current, static_cast<uint32_t>(n), &entry);
        result->found = true;
        result->corrupt = (entry.flags & DUN_STORE_RECORD_CORRUPT) != 0;
        result->cluster = dun_cluster_get_number(current);
    }
    // The cluster may come from the hint or from the matcher, and is released whether or not it
    // matched. An error of the matcher takes precedence over one of the release.
    if (current != nullptr) error = es_keep_first(error, dun_cluster_view_release_cluster(view, current, 0));
    dun_blocklet_hash_finalise(&digest);
    return error;
}
