// The blocklet matcher: candidate clusters from the cluster at hand, the cluster cache index and
// the blocklet index, each checked by full hash and by length or data.
#include "dunmere/lib/dun_blocklet_matcher.h"

#include <string.h>

#include <memory>
#include <vector>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"

// The state of one matching.
struct dun_blocklet_match {
    // The head and tail guards bracket the struct. dun_blocklet_match_init writes the live values,
    // matcher_check tests them at the entry of the callbacks, and dun_blocklet_match_finish
    // overwrites them, so a match used before init or after finish stops at an assertion.
    uint32_t head_guard;
    dun_dunmere_t *pool;
    dun_cluster_view_t *view;
    dun_blob_budget_t *budget;
    dun_cycle_lock_t *lock;   // once set it stays
    // Wider than a cluster number so that -1 can mean no cluster: a uint32_t widened to int64_t is
    // 0 to 4294967295 and can't equal it.
    int64_t given_cluster;    // the cluster an entry must name, or must not name
    // Set only when matching a parsed blocklet. It selects dun_blocklet_match_compare, which may
    // read data and repair; when null the candidate is judged by dun_blocklet_match_compare_hash
    // alone.
    const dun_parsed_blocklet_t *blocklet;
    const dun_blocklet_hash_t *hash;
    // 0 turns off the length check in the hash-only comparison, as the finders do, since they know
    // only the hash.
    uint64_t length;
    bool check_data;
    uint32_t copy_type;
    bool accept_corrupt;
    // Allows one read ahead of a candidate the budget refuses. It is cleared at the first refusal,
    // so one match reads ahead at most once.
    bool prefetch;
    bool matched;
    // The cluster held through the view, or null. It starts as the caller's, may be released and
    // replaced during the search, and is handed back to the caller at the end, who then holds
    // whatever is here.
    dun_cluster_t *current;
    // Entry of the match within current. It has meaning only while matched is set, which is why
    // the public calls return -1 otherwise.
    int32_t number;
    // Stays set once a candidate has reported a collision, even if a later candidate matches.
    bool collision;
    // Set when a candidate was passed over unread, or the disk lookup was denied. A miss with this
    // set doesn't prove that the blocklet is absent.
    bool not_examined;
    bool budget_refused;
    uint32_t tail_guard;
};
typedef struct dun_blocklet_match dun_blocklet_match_t;

namespace {

// The null test has to come first, as the guard tests read through the pointer.
void matcher_check(const dun_blocklet_match_t *match) {
    TRM_ASSERT(match != nullptr, "Blocklet match is NULL.");
    TRM_ASSERT(match->head_guard == DUN_BLOCKLET_MATCH_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(match->tail_guard == DUN_BLOCKLET_MATCH_GUARD_TAIL, "Mag2.");
}

// Starts from a zeroed struct, so whatever isn't set here begins as false, null or 0. For
// copy_type that is DUN_BLOCKLET_MATCH_COPY_NONE: unless the caller changes it, the hash-only
// comparison turns down blocklets with the copy flag.
void dun_blocklet_match_init(dun_blocklet_match_t *match, dun_dunmere_t *pool, dun_cluster_view_t *view,
                             dun_blob_budget_t *budget, dun_cycle_lock_t *lock, dun_cluster_t *current,
                             const dun_blocklet_hash_t *hash, uint64_t length) {
    // A lock given here counts as taken, and stale entries are recorded through it from the first
    // candidate on. Callers whose lock may still be unlocked pass null and leave it to
    // dun_blocklet_match_lock.
    TRM_ASSERT(lock == nullptr || dun_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
    *match = dun_blocklet_match_t{};
    match->head_guard = DUN_BLOCKLET_MATCH_GUARD_HEAD;
    match->pool = pool;
    match->view = view;
    match->budget = budget;
    match->lock = lock;
    match->given_cluster = -1;
    match->hash = hash;
    match->length = length;
    match->current = current;
    match->number = -1;
    match->tail_guard = DUN_BLOCKLET_MATCH_GUARD_TAIL;
}

dun_statistics_t *matcher_statistics(const dun_blocklet_match_t *match) {
    return dun_dunmere_get_statistics(match->pool);
}

// Ends the match without releasing current or unlocking the cycle, so the caller must copy its
// results out and deal with both.
void dun_blocklet_match_finish(dun_blocklet_match_t *match, log_t *log) {
    matcher_check(match);
    // Counts one denial for the whole match, however many candidates the budget refused, and none
    // when another candidate matched after all.
    if (match->budget_refused && match->not_examined && !match->matched) {
        dun_statistics_add(matcher_statistics(match), log, DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
    }
    match->head_guard = DUN_BLOCKLET_MATCH_DEAD_HEAD;
    match->tail_guard = DUN_BLOCKLET_MATCH_DEAD_TAIL;
}

const void *matcher_digest(const dun_blocklet_match_t *match) { return dun_blocklet_hash_get_data(match->hash); }

// Clusters are searched by prefix, so two different full hashes with one prefix can meet. The
// comparisons use this to count that case apart from an entry whose prefix differs too.
bool matcher_same_prefix(const dun_blocklet_hash_t *a, const dun_blocklet_hash_t *b) {
    return dun_blocklet_hash_get_prefix(a) == dun_blocklet_hash_get_prefix(b);
}

void matcher_warn_collision(log_t *log, dun_statistics_t *statistics, const char *text) {
    DUN_LOG(log, LOG_LEVEL_WARNING, "%s", text);
    dun_statistics_add(statistics, log, DUN_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
}

// A collision the stored blocklet remembers, so that later matches of it compare data.
void matcher_flag_collision(dun_cluster_t *cluster, int32_t n, log_t *log, dun_statistics_t *statistics,
                            const char *text) {
    matcher_warn_collision(log, statistics, text);
    dun_cluster_update_blocklet_flags(cluster, static_cast<uint32_t>(n), DUN_BLOCKLET_HASH_COLLISION_SEEN, true);
}

// Re-finds the blocklet by its full hash after the cluster changed under us; -1 when it is gone.
int32_t matcher_find_again(const dun_cluster_t *cluster, const dun_blocklet_hash_t *hash) {
    return static_cast<int32_t>(dun_cluster_find_blocklet(cluster, hash));
}

// Repairs stored blocklet *n from the parsed blocklet when the cluster has room for it.
bool dun_blocklet_match_repair(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster, int32_t *n,
                               const dun_parsed_blocklet_t *blocklet) {
    TRM_ASSERT(blocklet->data != nullptr, "Parsed blocklet has no data.");
    const bool compressed = (blocklet->flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
    // The room asked for is the size of the data in the form they would be stored, plus 4 bytes: a
    // blocklet of 1000 bytes compressed to 400 asks for 404, an uncompressed one for 1004.
    const uint64_t size = (compressed ? blocklet->compressed_length : blocklet->length) + 4;
    // Read up front because the messages below need it, including those after a compaction.
    const uint32_t number = dun_cluster_get_number(cluster);
    const int space = dun_cluster_repair_space(cluster, static_cast<uint32_t>(*n), size);
    if (space == 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. "
                "Internal reference #%s.",
                number, "E4944460");
        return false;
    }
    // With 2 the room is there only after a compaction. That can move entries, so *n is looked up
    // again afterwards, and a blocklet that is gone by then ends the repair.
    if (space == 2) {
        // A failed compaction only means no repair. The error is logged and destroyed here, so the
        // search can go on to other candidates.
        if (errstack_t *error = dun_cluster_view_compact_cluster(view, log, cluster, nullptr, nullptr)) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "Failed to compact cluster %u.", number);
            log_errstack(log, LOG_LEVEL_INFORMATION, __FILE__, __func__, __LINE__, error);
            es_destroy(error);
            return false;
        }
        *n = static_cast<int32_t>(dun_cluster_find_hash_prefix(cluster, dun_blocklet_hash_get_prefix(&blocklet->hash)));
        if (*n < 0) {
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after compaction. "
                    "Internal reference #%s.",
                    number, "3CD1084F");
            return false;
        }
    }
    // The repair calls may change the entry number. It is passed by pointer and written back to *n
    // whether or not the repair worked, so callers must go on with the new *n.
    uint32_t entry = static_cast<uint32_t>(*n);
    bool repaired = false;
    if (compressed) {
        repaired = dun_cluster_repair_blocklet_compressed(cluster, log, &entry, blocklet->data,
                                                          static_cast<uint32_t>(blocklet->compressed_length),
                                                          static_cast<uint32_t>(blocklet->length));
    } else {
        repaired = dun_cluster_repair_blocklet(cluster, log, &entry, blocklet->data,
                                               static_cast<uint32_t>(blocklet->length));
    }
    *n = static_cast<int32_t>(entry);
    return repaired;
}

// Whether the stored bytes of blocklet *n (of a complete cluster) equal the parsed blocklet's.
// Stored data found damaged are repaired from the parsed blocklet, and the repair is the answer.
errstack_t *dun_blocklet_match_compare_data(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster, int32_t *n,
                                            const dun_parsed_blocklet_t *blocklet, bool *equal) {
    *equal = false;
    // The entry is a local copy; it doesn't follow later changes to the cluster.
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(*n), &entry);
    // Different lengths can't hold equal data, so nothing is read. The caller sees unequal and
    // decides whether that is a collision.
    if (entry.length != blocklet->length) return nullptr;
    // At least one byte is allocated, so an empty blocklet still gives the copy call a real
    // buffer.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[entry.length == 0 ? 1 : entry.length]);
    uint32_t copied = 0;
    errstack_t *error = dun_cluster_copy_blocklet_data(cluster, log, nullptr, static_cast<uint32_t>(*n), bytes.get(),
                                                       entry.length, &copied);
    if (error != nullptr) {
        // Only damaged data lead to a repair; other errors go up to the caller. The incoming
        // blocklet has the same full hash and length, so its bytes can stand in for the stored
        // ones, and a successful repair counts as equal.
        if (es_get_code(error) != DUN_ERROR_CORRUPT) return error;
        es_destroy(error);
        *equal = dun_blocklet_match_repair(view, log, cluster, n, blocklet);
        return nullptr;
    }
    // A short copy leaves the rest of the buffer unset, so it must not reach the comparison.
    if (copied != blocklet->length) return nullptr;
    return dun_parsed_blocklet_compare(blocklet, bytes.get(), log, equal);
}

// Records the stale index pairs of a cluster that no longer holds the blocklet the index names.
void matcher_record_stale(dun_blocklet_match_t *match, log_t *log, dun_cluster_t *cluster) {
    // Needs match->lock set and locked, since the pairs are collected on it;
    // dun_blocklet_match_check_cluster tests both before it calls this.
    dun_statistics_t *statistics = matcher_statistics(match);
    const uint32_t number = dun_cluster_get_number(cluster);
    dun_statistics_add(statistics, log, DUN_STAT_STALE_ENTRIES_FOLLOWED, 1);
    const uint32_t compacted = dun_cluster_get_compacted_count(cluster);
    bool compacted_here = false;
    // Looks for the wanted hash among the entries that compaction took out of this cluster. Those
    // that skipped deduplication don't count as a hit.
    for (uint32_t k = 0; k < compacted && !compacted_here; ++k) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_compacted_entry(cluster, k, &entry);
        compacted_here = (entry.flags & DUN_BLOCKLET_SKIPPED_DEDUPE) == 0 &&
                         dun_blocklet_hash_equal(&entry.hash, match->hash);
    }
    if (compacted_here) {
        // The compaction that took the blocklet out left the entries of all it removed.
        for (uint32_t k = 0; k < compacted; ++k) {
            // Example: compaction removed A, B and C, and C is in the cluster again. A search for
            // A records the pairs of A and B and skips C, so the followed count rises by 1 and the
            // removed count by 2.
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_compacted_entry(cluster, k, &entry);
            if ((entry.flags & (DUN_BLOCKLET_SKIPPED_DEDUPE | DUN_BLOCKLET_NOT_LISTED)) != 0) continue;
            // The hash is still held by a live entry of this cluster, so the index pair is right
            // and must stay.
            if (dun_cluster_find_blocklet(cluster, &entry.hash) >= 0) continue;
            dun_cycle_lock_add_stale(match->lock, dun_blocklet_hash_get_prefix(&entry.hash), number);
            dun_statistics_add(statistics, log, DUN_STAT_STALE_ENTRIES_REMOVED, 1);
        }
    } else {
        // The cluster doesn't list the hash as compacted out, so nothing is known about its other
        // entries and only the pair just followed is recorded.
        dun_cycle_lock_add_stale(match->lock, dun_blocklet_hash_get_prefix(match->hash), number);
        dun_statistics_add(statistics, log, DUN_STAT_STALE_ENTRIES_REMOVED, 1);
    }
}

// Clears current and number before the release, so the match no longer refers to the cluster even
// if the release fails. Does nothing when no cluster is held.
errstack_t *matcher_release_current(dun_blocklet_match_t *match) {
    if (match->current == nullptr) return nullptr;
    dun_cluster_t *cluster = match->current;
    match->current = nullptr;
    match->number = -1;
    return dun_cluster_view_release_cluster(match->view, cluster, 0);
}

// Checks candidate cluster c.
errstack_t *dun_blocklet_match_check_cluster(dun_blocklet_match_t *match, log_t *log, const void *hash, uint32_t c,
                                             bool *matched) {
    matcher_check(match);
    // The index and the cache path both pass the digest back to this callback; it must be the one
    // this match was set up with, as the comparison below uses match->hash.
    TRM_ASSERT(memcmp(hash, matcher_digest(match), dun_blocklet_hash_get_width(match->hash)) == 0, "Different hash!");
    *matched = false;
    dun_cluster_t *cluster = nullptr;
    // The cluster at hand is already held, so it is examined without asking the budget and without
    // another reference to release.
    if (match->current != nullptr && dun_cluster_get_number(match->current) == c) {
        cluster = match->current;
    } else if (dun_blob_budget_cluster_header_write_allowed(match->budget, c)) {
        // The old cluster goes before the next is fetched, so a match holds at most one. The
        // caller's own cluster can be released this way too; *current is then null on return
        // unless another candidate matches.
        if (errstack_t *error = matcher_release_current(match)) return error;
        // Valid cluster numbers run from 1 to the view's limit. With a limit of 50, candidates 0
        // and 51 are logged and count as not examined rather than failing the search.
        if (c > 0 && c <= dun_cluster_view_get_cluster_limit(match->view)) {
            if (errstack_t *error =
                    dun_cluster_view_get_cluster_budget(match->view, log, match->budget, c, 0, &cluster)) {
                return error;
            }
        } else {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Request for non-existent cluster %u. Ignored.", c);
        }
    } else {
        if (match->prefetch && c > 0 && c <= dun_cluster_view_get_cluster_limit(match->view)) {
            // Read it into the cache now, so that a later store can afford to look at it.
            dun_cluster_t *prefetched = nullptr;
            errstack_t *error = dun_cluster_view_get_cluster(match->view, log, c, DUN_CLUSTER_CACHE_TRY, &prefetched);
            if (prefetched != nullptr) {
                error = es_keep_first(error, dun_cluster_view_release_cluster(match->view, prefetched, 0));
            }
            // Only a read ahead: whatever kept it from the cache fails nothing.
            if (error != nullptr) es_destroy(error);
        }
        // Cleared even if nothing was read, so later refused candidates of this lookup are skipped
        // without a read. The refusal leaves the current cluster held.
        match->prefetch = false;
        match->budget_refused = true;
    }
    // Reached for a number out of range, for a budget refusal, and when the view returned no
    // cluster without an error. No stale entry is recorded, as nothing was learned about the
    // cluster.
    if (cluster == nullptr) {
        match->not_examined = true;
        return nullptr;
    }
    errstack_t *error = nullptr;
    // The prefix only finds a possible entry. The comparison that follows checks the full hash, so
    // a hit here is not yet a match.
    int32_t n = static_cast<int32_t>(dun_cluster_find_hash_prefix(cluster, dun_blocklet_hash_get_prefix(match->hash)));
    if (n >= 0) {
        bool collision = false;
        bool hit = false;
        if (match->blocklet != nullptr) {
            // n goes in by pointer because completing, compacting or repairing the cluster can
            // move the entry or drop it. An n of -1 afterwards is treated below like a prefix that
            // was never found.
            error = dun_blocklet_match_compare(match->view, log, matcher_statistics(match), cluster, &n,
                                               match->blocklet, match->check_data, &hit, &collision);
        } else {
            hit = dun_blocklet_match_compare_hash(log, matcher_statistics(match), cluster, static_cast<uint32_t>(n),
                                                  match->hash, match->length, match->copy_type,
                                                  match->accept_corrupt, &collision);
        }
        if (collision) match->collision = true;
        // A hit that came with an error is not reported, so the cluster is released below and the
        // error returned.
        if (hit && error == nullptr) {
            *matched = true;
            match->matched = true;
            match->number = n;
        }
    }
    // Only an absent blocklet makes the entry stale. One with the same prefix but another full
    // hash, or one turned down for its flags, leaves n at 0 or above and its index entry alone.
    // Without the locked cycle there is nowhere to collect the pair.
    if (n < 0 && error == nullptr && match->lock != nullptr && dun_cycle_lock_is_locked(match->lock)) {
        matcher_record_stale(match, log, cluster);
    }
    // On a match the reference passes to match->current and from there to the caller. A cluster
    // fetched for a failed candidate is released here, while the one that was already current
    // stays held.
    if (*matched) {
        match->current = cluster;
    } else if (cluster != match->current) {
        error = es_keep_first(error, dun_cluster_view_release_cluster(match->view, cluster, 0));
    }
    return error;
}

// Gives dun_blocklet_match_check_cluster the callback signature that the index lookups expect,
// with the match passed as data.
errstack_t *matcher_check_cluster_fn(void *data, log_t *log, const void *hash, uint32_t cluster, bool *matched) {
    return dun_blocklet_match_check_cluster(static_cast<dun_blocklet_match_t *>(data), log, hash, cluster, matched);
}

// find_entry: an entry naming exactly the given cluster.
errstack_t *dun_blocklet_match_is_cluster(void *data, log_t *log, const void *hash, uint32_t cluster, bool *matched) {
    auto *match = static_cast<dun_blocklet_match_t *>(data);
    matcher_check(match);
    *matched = static_cast<int64_t>(cluster) == match->given_cluster;
    // Judges by number alone and never touches current, so the cluster is neither read nor
    // released.
    return nullptr;
}

// The finders: entries naming the given cluster are passed over.
errstack_t *dun_blocklet_match_other_cluster(void *data, log_t *log, const void *hash, uint32_t cluster,
                                             bool *matched) {
    auto *match = static_cast<dun_blocklet_match_t *>(data);
    matcher_check(match);
    *matched = false;
    // Reported as no match, so the search moves on to the next candidate without examining this
    // cluster or marking it as not examined.
    if (static_cast<int64_t>(cluster) == match->given_cluster) return nullptr;
    return dun_blocklet_match_check_cluster(match, log, hash, cluster, matched);
}

errstack_t *dun_blocklet_match_check_clusters(dun_blocklet_match_t *match, log_t *log, const array_t *clusters,
                                              dun_cycle_match_fn check) {
    // Stops at the first match or error. A collision or an unexamined candidate doesn't end this
    // loop; the public calls test for those between stages, so the remaining candidates still get
    // their chance.
    for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
        uint32_t c = 0;
        // The array elements are untyped; each must be a uint32_t, the element size the scratch
        // array has to be created with.
        memcpy(&c, array_get_element(clusters, i), sizeof(c));
        bool matched = false;
        if (errstack_t *error = check(match, log, matcher_digest(match), c, &matched)) return error;
        if (matched) return nullptr;
    }
    return nullptr;
}

errstack_t *matcher_cache_candidates(dun_blocklet_match_t *match, log_t *log, array_t *scratch,
                                     dun_cycle_match_fn check) {
    // Whatever the caller left in the scratch array is dropped, so candidates of an earlier hash
    // can't leak into this search.
    array_set_length(scratch, 0);
    dun_cluster_view_lookup_prefix(match->view, match->hash, scratch);
    return dun_blocklet_match_check_clusters(match, log, scratch, check);
}

// Takes the hash's cycle lock, never waiting for it while a cluster is held.
errstack_t *dun_blocklet_match_lock(dun_blocklet_match_t *match, log_t *log, dun_cycle_lock_t *lock) {
    // A later stage of the same match finds the lock already taken and goes on. A match works
    // under one lock only, hence the assertion.
    if (match->lock != nullptr) {
        TRM_ASSERT(match->lock == lock, "Conflicting cycle locks.");
        return nullptr;
    }
    // The caller may hand over a lock that is locked already; it is then just adopted, with no new
    // locking.
    if (!dun_cycle_lock_is_locked(lock)) {
        dun_index_t *index = dun_dunmere_get_index(match->pool);
        if (match->current == nullptr) {
            dun_index_lock_hash_stable(index, log, matcher_digest(match), lock);
        } else if (!dun_index_try_lock_hash(index, matcher_digest(match), lock)) {
            if (errstack_t *error = matcher_release_current(match)) return error;
            dun_index_lock_hash_stable(index, log, matcher_digest(match), lock);
        }
    }
    // Set only once the cycle is locked; from here on, candidates that lack the blocklet are
    // recorded as stale.
    match->lock = lock;
    return nullptr;
}

// Looks through what the index has in memory. The state it reports decides on the disk stage: the
// public calls go to disk only while it is DUN_INDEX_LOOKUP_UNKNOWN.
errstack_t *matcher_lookup_cached(dun_blocklet_match_t *match, log_t *log, dun_cycle_lock_t *lock, int *state) {
    if (errstack_t *error = dun_blocklet_match_lock(match, log, lock)) return error;
    uint32_t cluster = 0;
    return dun_index_lookup_cached(dun_dunmere_get_index(match->pool), log, lock, matcher_digest(match),
                                   matcher_check_cluster_fn, match, state, &cluster);
}

errstack_t *matcher_lookup_disk(dun_blocklet_match_t *match, log_t *log, dun_cycle_lock_t *lock) {
    if (errstack_t *error = dun_blocklet_match_lock(match, log, lock)) return error;
    // Neither found nor cluster is used: the callback has already put the outcome into the match,
    // including the held cluster and the entry number.
    bool found = false;
    uint32_t cluster = 0;
    return dun_index_lookup_disk(dun_dunmere_get_index(match->pool), log, match->budget, lock, matcher_digest(match),
                                 matcher_check_cluster_fn, match, &found, &cluster);
}

errstack_t *matcher_check_current(dun_blocklet_match_t *match, log_t *log) {
    // Asks for the full hash first, so a current cluster without the blocklet is simply passed
    // over, with no collision, no stale entry and no budget question.
    if (match->current == nullptr || dun_cluster_find_blocklet(match->current, match->hash) < 0) return nullptr;
    bool matched = false;
    return dun_blocklet_match_check_cluster(match, log, matcher_digest(match), dun_cluster_get_number(match->current),
                                            &matched);
}

// Shared body of the two finders. They differ in whether the cache's candidates come first, in
// which copy flags may match and in whether corrupt blocklets count.
errstack_t *matcher_finder(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log, dun_blob_budget_t *budget,
                           uint32_t excluded, const dun_blocklet_hash_t *hash, dun_cycle_lock_t *lock,
                           dun_cluster_t **current, int32_t *number, bool *collision, bool cache_first,
                           uint32_t copy_type, bool accept_corrupt) {
    dun_blocklet_match_t match;
    // The length is 0, so only the hash decides. The match itself carries no budget; the caller's
    // goes to the index lookup alone. The lock must be null or locked here, and the same one is
    // then passed to that lookup.
    dun_blocklet_match_init(&match, pool, view, nullptr, lock, *current, hash, 0);
    match.given_cluster = excluded;
    match.copy_type = copy_type;
    match.accept_corrupt = accept_corrupt;
    errstack_t *error = nullptr;
    if (cache_first) {
        array_t *scratch = array_create(sizeof(uint32_t));
        error = matcher_cache_candidates(&match, log, scratch, dun_blocklet_match_other_cluster);
        array_destroy(scratch);
    }
    // The index is asked only when the cache's candidates gave no match. Its result variables are
    // ignored, as the callback records the match.
    if (error == nullptr && !match.matched) {
        bool found = false;
        uint32_t cluster = 0;
        error = dun_index_lookup(dun_dunmere_get_index(pool), log, budget, lock, dun_blocklet_hash_get_data(hash),
                                 dun_blocklet_match_other_cluster, &match, &found, &cluster);
    }
    *current = match.current;
    *number = match.matched ? match.number : -1;
    // Reported even if there was a match, so a caller can see both a number of 0 or above and a
    // collision.
    if (collision != nullptr) *collision = match.collision;
    dun_blocklet_match_finish(&match, log);
    return error;
}

}  // namespace

errstack_t *dun_blocklet_matcher_match(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                       dun_blob_budget_t *budget, array_t *scratch, const dun_blocklet_hash_t *hash,
                                       uint64_t length, uint32_t flags, bool accept_corrupt, dun_cluster_t **current,
                                       int32_t *blocklet, bool *matched, bool *collision, bool *not_examined) {
    TRM_ASSERT((flags & DUN_BLOCKLET_MATCHER_CACHE) == 0 || scratch != nullptr,
               "p_array can not be NULL if cluster cache is enabled.");
    dun_blocklet_match_t match;
    dun_blocklet_match_init(&match, pool, view, budget, nullptr, *current, hash, length);
    match.accept_corrupt = accept_corrupt;
    // A lock local to this call. It is taken only if an index stage runs, and is unlocked below on
    // success and on error alike.
    dun_cycle_lock_t own{};
    // Left at UNKNOWN when the in-memory index stage isn't asked for, so DUN_BLOCKLET_MATCHER_DISK
    // works without DUN_BLOCKLET_MATCHER_INDEX.
    int state = DUN_INDEX_LOOKUP_UNKNOWN;
    // Tested between stages. A collision or an unexamined candidate ends the search only if the
    // caller passed a pointer to learn of it; with null for both, only a match or an error does.
    auto stop = [&]() {
        return match.matched || (collision != nullptr && match.collision) ||
               (not_examined != nullptr && match.not_examined);
    };
    errstack_t *error = nullptr;
    // The cluster at hand comes before the cache and the index, because looking there needs no
    // lock and no new cluster.
    if ((flags & DUN_BLOCKLET_MATCHER_CURRENT) != 0) error = matcher_check_current(&match, log);
    if (error == nullptr && !stop() && (flags & DUN_BLOCKLET_MATCHER_CACHE) != 0) {
        error = matcher_cache_candidates(&match, log, scratch, matcher_check_cluster_fn);
    }
    if (error == nullptr && !stop() && (flags & DUN_BLOCKLET_MATCHER_INDEX) != 0) {
        error = matcher_lookup_cached(&match, log, &own, &state);
    }
    if (error == nullptr && !stop() && (flags & DUN_BLOCKLET_MATCHER_DISK) != 0 &&
        state == DUN_INDEX_LOOKUP_UNKNOWN) {
        if (dun_blob_budget_operation_allowed(budget, DUN_BLOB_BUDGET_INDEX_BUCKET_READS)) {
            // Set only for the disk stage, so a candidate refused in an earlier stage isn't read
            // ahead.
            match.prefetch = true;
            error = matcher_lookup_disk(&match, log, &own);
        } else {
            match.not_examined = true;
        }
    }
    *current = match.current;
    *blocklet = match.matched ? match.number : -1;
    *matched = match.matched;
    if (collision != nullptr) *collision = match.collision;
    if (not_examined != nullptr) *not_examined = match.not_examined;
    // Skipped if no index stage took the lock. The cluster in *current remains held after the
    // unlock.
    if (dun_cycle_lock_is_locked(&own)) dun_index_unlock(dun_dunmere_get_index(pool), log, &own);
    TRM_ASSERT(!match.matched || match.current != nullptr, "Must return a cluster if a matching blocklet is found.");
    dun_blocklet_match_finish(&match, log);
    return error;
}

errstack_t *dun_blocklet_matcher_match_blocklet(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                                dun_blob_budget_t *budget, array_t *scratch,
                                                const dun_parsed_blocklet_t *blocklet, bool check_data,
                                                uint32_t flags, dun_cycle_lock_t *lock, bool *matched,
                                                dun_cluster_t **current, int32_t *number, bool *collision,
                                                bool *not_examined) {
    TRM_ASSERT((flags & DUN_BLOCKLET_MATCHER_CACHE) == 0 || scratch != nullptr,
               "p_array can not be NULL if cluster cache is enabled.");
    dun_blocklet_match_t match;
    // The match starts without the caller's lock even if that is already locked.
    // dun_blocklet_match_lock adopts it in the first index stage, so the check of the current
    // cluster records no stale entries.
    dun_blocklet_match_init(&match, pool, view, budget, nullptr, *current, &blocklet->hash, blocklet->length);
    match.blocklet = blocklet;
    match.check_data = check_data;
    int state = DUN_INDEX_LOOKUP_UNKNOWN;
    // Unlike dun_blocklet_matcher_match, a collision doesn't stop the search: this comparison has
    // checked length or data for itself, so another cluster may still hold the true match. An
    // unexamined candidate stops it whether or not the caller asked.
    auto stop = [&]() { return match.matched || match.not_examined; };
    errstack_t *error = nullptr;
    if ((flags & DUN_BLOCKLET_MATCHER_CURRENT) != 0) error = matcher_check_current(&match, log);
    if (error == nullptr && !stop() && (flags & DUN_BLOCKLET_MATCHER_INDEX) != 0) {
        // The index comes before the cache here, so the cycle is locked by the time cache
        // candidates are checked, and those lacking the blocklet are recorded as stale too.
        error = matcher_lookup_cached(&match, log, lock, &state);
    }
    if (error == nullptr && !stop() && (flags & DUN_BLOCKLET_MATCHER_CACHE) != 0) {
        error = matcher_cache_candidates(&match, log, scratch, matcher_check_cluster_fn);
    }
    if (error == nullptr && !stop() && (flags & DUN_BLOCKLET_MATCHER_DISK) != 0 &&
        state == DUN_INDEX_LOOKUP_UNKNOWN) {
        if (dun_blob_budget_operation_allowed(budget, DUN_BLOB_BUDGET_CLUSTER_HEADER_READS)) {
            error = matcher_lookup_disk(&match, log, lock);
        } else {
            // The denial of a whole lookup is counted here, apart from the count for refused
            // clusters in dun_blocklet_match_finish. Marking it not examined tells the caller that
            // the miss proves nothing.
            dun_statistics_add(matcher_statistics(&match), log, DUN_STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
            match.not_examined = true;
        }
    }
    *current = match.current;
    *number = match.matched ? match.number : -1;
    *matched = match.matched;
    if (collision != nullptr) *collision = match.collision;
    if (not_examined != nullptr) *not_examined = match.not_examined;
    TRM_ASSERT(!match.matched || match.current != nullptr, "Must return a cluster if a matching blocklet is found.");
    dun_blocklet_match_finish(&match, log);
    return error;
}

errstack_t *dun_blocklet_matcher_find_entry(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                            uint32_t cluster, const dun_blocklet_hash_t *hash,
                                            dun_cluster_t **current, dun_cycle_lock_t *lock, bool *found) {
    dun_blocklet_match_t match;
    dun_blocklet_match_init(&match, pool, view, nullptr, lock, *current, hash, 0);
    // The entry must name this cluster, the reverse of the finders, where the same field holds the
    // cluster to pass over.
    match.given_cluster = cluster;
    uint32_t named = 0;
    // Runs without a budget. The callback compares numbers only, so *current comes back as it went
    // in.
    errstack_t *error = dun_index_lookup(dun_dunmere_get_index(pool), log, nullptr, lock,
                                         dun_blocklet_hash_get_data(hash), dun_blocklet_match_is_cluster, &match, found,
                                         &named);
    *current = match.current;
    dun_blocklet_match_finish(&match, log);
    return error;
}

errstack_t *dun_blocklet_matcher_find_other_copy(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                                 dun_blob_budget_t *budget, uint32_t excluded,
                                                 const dun_blocklet_hash_t *hash, dun_cycle_lock_t *lock,
                                                 dun_cluster_t **current, int32_t *number, bool *collision) {
    // Takes copies with or without the flag, but turns down corrupt ones.
    return matcher_finder(pool, view, log, budget, excluded, hash, lock, current, number, collision, true,
                          DUN_BLOCKLET_MATCH_COPY_ANY, false);
}

errstack_t *dun_blocklet_matcher_find_in_index(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                               dun_blob_budget_t *budget, uint32_t excluded,
                                               const dun_blocklet_hash_t *hash, dun_cycle_lock_t *lock,
                                               dun_cluster_t **current, int32_t *number, bool *collision) {
    // Skips the cache, so each candidate comes from an index entry.
    return matcher_finder(pool, view, log, budget, excluded, hash, lock, current, number, collision, false,
                          DUN_BLOCKLET_MATCH_COPY_ONLY, true);
}

errstack_t *dun_blocklet_match_compare(dun_cluster_view_t *view, log_t *log, dun_statistics_t *statistics,
                                       dun_cluster_t *cluster, int32_t *number, const dun_parsed_blocklet_t *blocklet,
                                       bool check_data, bool *matched, bool *collision) {
    TRM_ASSERT(!check_data || (blocklet->flags & DUN_PARSED_BLOCKLET_COMPRESSED) == 0,
               "Checking compressed blocklet data is not currently supported.");
    TRM_ASSERT(blocklet->data != nullptr, "Parsed blocklet contains no blocklet data.");
    *matched = false;
    *collision = false;
    const dun_blocklet_hash_t *hash = &blocklet->hash;
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(*number), &entry);
    // The entry was found by prefix, so another full hash is an ordinary miss, not a collision. It
    // is counted, and *number stays valid so that the caller doesn't take the index entry for
    // stale.
    if (!dun_blocklet_hash_equal(&entry.hash, hash)) {
        if (matcher_same_prefix(&entry.hash, hash)) {
            dun_statistics_add(statistics, log, DUN_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
        }
        return nullptr;
    }
    // A corrupt entry gets a chance to be repaired before it is turned down. The cluster is
    // completed first, which can renumber its entries, so the blocklet is looked up again by full
    // hash.
    if ((entry.flags & DUN_BLOCKLET_CORRUPT) != 0) {
        if (errstack_t *error = dun_cluster_view_complete_cluster(view, log, cluster)) return error;
        *number = matcher_find_again(cluster, hash);
        if (*number < 0) return nullptr;
        dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(*number), &entry);
        // Only an incoming blocklet of the stored length may replace the data. With stored 4096
        // and incoming 4000, nothing is repaired and the corrupt flag turns the entry down below.
        if (entry.length == blocklet->length) {
            if (dun_blocklet_match_repair(view, log, cluster, number, blocklet) && *number >= 0) {
                // The copy in entry still has the flags from before the repair. Without reading it
                // again, the test below would turn down a blocklet that was just repaired.
                dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(*number), &entry);
            }
        }
    }
    // Stored blocklets with the duplicate flag never match a parsed one, whatever their data.
    if ((entry.flags & (DUN_BLOCKLET_CORRUPT | DUN_BLOCKLET_DUPLICATE)) != 0) return nullptr;
    // After an earlier collision the hash and length no longer prove anything, so the data are
    // compared even when the caller didn't ask for it. *collision is then set along with *matched
    // if they are equal.
    if ((entry.flags & DUN_BLOCKLET_HASH_COLLISION_SEEN) != 0) {
        errstack_t *error = dun_cluster_view_complete_cluster(view, log, cluster);
        *number = matcher_find_again(cluster, hash);
        // If the blocklet is gone, the error from completing the cluster is dropped and this is a
        // plain miss; *number of -1 tells the caller so.
        if (*number < 0) {
            es_destroy(error);
            return nullptr;
        }
        *collision = true;
        if (error != nullptr) return error;
        return dun_blocklet_match_compare_data(view, log, cluster, number, blocklet, matched);
    }
    // Full hash and length are enough here. Stored 4096 against incoming 4096 matches; against
    // 4000 it flags the stored blocklet, and the next comparison with it goes through the data
    // branch above.
    if (!check_data) {
        if (entry.length == blocklet->length) {
            *matched = true;
        } else {
            matcher_flag_collision(cluster, *number, log, statistics,
                                   "Blocklet hash collision detected by blocklet length check.");
            *collision = true;
        }
        return nullptr;
    }
    // The data can be compared only in a complete cluster, and completing it can move or drop the
    // entry, so the number is renewed before use.
    if (errstack_t *error = dun_cluster_view_complete_cluster(view, log, cluster)) return error;
    *number = matcher_find_again(cluster, hash);
    if (*number < 0) return nullptr;
    bool equal = false;
    if (errstack_t *error = dun_blocklet_match_compare_data(view, log, cluster, number, blocklet, &equal)) return error;
    // Equal can also mean that damaged stored data were just repaired from the incoming blocklet.
    // The number is tested before flagging because a repair attempt can lose the entry, and then
    // there is nothing to flag.
    if (equal) {
        *matched = true;
    } else if (*number >= 0) {
        matcher_flag_collision(cluster, *number, log, statistics,
                               "Blocklet hash collision detected by blocklet length check or data comparison.");
        *collision = true;
    }
    return nullptr;
}

bool dun_blocklet_match_compare_hash(log_t *log, dun_statistics_t *statistics, dun_cluster_t *cluster,
                                     uint32_t number, const dun_blocklet_hash_t *hash, uint64_t length,
                                     uint32_t copy_type, bool accept_corrupt, bool *collision) {
    *collision = false;
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, number, &entry);
    if (!dun_blocklet_hash_equal(&entry.hash, hash)) {
        if (matcher_same_prefix(&entry.hash, hash)) {
            dun_statistics_add(statistics, log, DUN_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
        }
        return false;
    }
    // Logs and counts the collision but leaves the stored flags alone. A length of 0 skips this
    // check, so the finders can't detect a collision by length.
    if (length != 0 && entry.length != length) {
        matcher_warn_collision(log, statistics, "Blocklet hash collision detected by blocklet length check.");
        *collision = true;
        return false;
    }
    *collision = (entry.flags & DUN_BLOCKLET_HASH_COLLISION_SEEN) != 0;
    // *collision is already set from the stored flag by now, so it is reported even when the
    // blocklet is turned down as corrupt or for its copy flag.
    if ((entry.flags & DUN_BLOCKLET_CORRUPT) != 0 && !accept_corrupt) return false;
    const bool copy = (entry.flags & DUN_BLOCKLET_DUPLICATE) != 0;
    // For a blocklet with the copy flag, NONE gives false, ANY true and ONLY true; without the
    // flag it is true, true and false.
    switch (copy_type) {
    case DUN_BLOCKLET_MATCH_COPY_NONE:
        return !copy;
    case DUN_BLOCKLET_MATCH_COPY_ANY:
        return true;
    case DUN_BLOCKLET_MATCH_COPY_ONLY:
        return copy;
    default:
        TRM_ASSERT(false, "Unknown match blocklet copy flag.");
        return false;
    }
}
