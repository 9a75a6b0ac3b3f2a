// The integrity check after an unclean shutdown.
#include "dunmere/lib/dun_integrity.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/mutex_shared.h"

// The state has three forms: not checking, checking all clusters, or checking just the listed
// ones. Create picks the form, needs_check and mark_checked work through the clusters by comparing
// tags, and complete returns it to not checking. The states and the master journal are borrowed:
// destroy leaves both alone.
struct dun_integrity {
    uint32_t head_guard;
    mutex_shared_t *lock;   // "integrity mutex": over the cluster list
    dun_states_t *states;
    dun_master_journal_t *master;
    // Completion clears the scope before the checking flag, and readers load the checking flag
    // first, so no reader ever sees all clusters in scope without checking.
    std::atomic<bool> checking;
    std::atomic<bool> all_clusters;
    // A cluster carrying this tag has been checked in the current round.
    std::atomic<uint32_t> tag;
    std::vector<uint32_t> clusters;   // sorted, without duplicates
    uint32_t tail_guard;
};

namespace {

// Holds the mutex for a scope and keeps the mode, since the unlock must name the same mode as the
// lock. Copying is barred because a copy would unlock a second time.
class IntegrityLock {
public:
    IntegrityLock(dun_integrity_t *integrity, uint32_t mode) : lock_(integrity->lock), mode_(mode) {
        mutex_shared_lock(lock_, mode_);
    }
    ~IntegrityLock() { mutex_shared_unlock(lock_, mode_); }
    IntegrityLock(const IntegrityLock &) = delete;
    IntegrityLock &operator=(const IntegrityLock &) = delete;

private:
    mutex_shared_t *lock_;
    uint32_t mode_;
};

// With the lock held: the cluster list and the all-clusters scope never meet.
void integrity_check_scope(const dun_integrity_t *integrity) {
    TRM_ASSERT(!integrity->all_clusters.load() || integrity->clusters.empty(),
               "Cluster array must be NULL if checking all clusters.");
}

}  // namespace

void dun_integrity_check(const dun_integrity_t *integrity) {
    TRM_ASSERT(integrity != nullptr, "Integrity is NULL.");
    TRM_ASSERT(integrity->head_guard == DUN_INTEGRITY_GUARD_HEAD, "Integrity MAG1.");
    TRM_ASSERT(integrity->tail_guard == DUN_INTEGRITY_GUARD_TAIL, "Integrity MAG2.");
    // Loading the flags the other way round could trip the assertion: a completion running between
    // the two loads would show all clusters in scope and then no checking.
    const bool checking = integrity->checking.load();
    TRM_ASSERT(checking || !integrity->all_clusters.load(), "Can not check all clusters without enabling checking.");
}

errstack_t *dun_integrity_create(dun_master_journal_t *master, log_t *log, dun_statistics_t *statistics,
                                 dun_states_t *states, bool unclean, dun_integrity_t **out) {
    *out = nullptr;
    auto *integrity = new dun_integrity_t{};
    // The mutex comes first, so a failure here leaves the states and statistics untouched.
    if (errstack_t *error = dun_wrapper_shared_mutex_create(log, &integrity->lock, TRM_MUTEX_LEVEL_ANY, "integrity mutex")) {
        delete integrity;
        return error;
    }
    integrity->head_guard = DUN_INTEGRITY_GUARD_HEAD;
    integrity->tail_guard = DUN_INTEGRITY_GUARD_TAIL;
    integrity->states = states;
    integrity->master = master;

    // True for an unclean shutdown now or for an earlier one whose check never completed; the
    // stored state stays 1 until dun_integrity_complete resets it.
    bool counts_unclean = unclean;
    if (unclean) {
        if (statistics != nullptr) dun_statistics_add(statistics, log, DUN_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
        dun_states_set(states, DUN_STATES_UNCLEAN_SHUTDOWN, 1);
        DUN_LOG(log, LOG_LEVEL_WARNING, "The Dunmere was uncleanly shut down.");
    } else if (dun_states_get(states, DUN_STATES_UNCLEAN_SHUTDOWN) == 1) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "The Dunmere has been shut down uncleanly in the past and verify has not yet\ncompleted.");
        counts_unclean = true;
    }
    // The statistics read back disagree with the pool until the recount that completes the
    // check sets them.
    if (counts_unclean && statistics != nullptr) dun_statistics_set_recount_pending(statistics, true);
    const uint32_t tag = static_cast<uint32_t>(dun_states_get(states, DUN_STATES_INTEGRITY_TAG));
    bool checking = false;
    // With the journal's flag set every cluster is in scope, so the list stays empty, as
    // integrity_check_scope demands.
    if (dun_master_journal_get_flag(master)) {
        checking = true;
        integrity->all_clusters = true;
    } else if (!dun_master_journal_all_empty(master) || counts_unclean) {
        checking = true;
        // The list may be empty, for example after an unclean shutdown with no open clusters.
        // Checking is then on although no cluster needs it, until the completion. Nothing here
        // sorts the numbers, so the binary search in needs_check relies on the order they arrive
        // in.
        array_t *open = dun_master_journal_get_open_clusters(master);
        const auto *numbers = static_cast<const uint32_t *>(array_get_data(open));
        integrity->clusters.assign(numbers, numbers + array_get_length(open));
        array_destroy(open);
    }
    // A fresh tag, which no cluster carries yet.
    integrity->tag = checking ? tag + 1 : tag;
    if (checking) dun_states_set(states, DUN_STATES_INTEGRITY_TAG, integrity->tag.load());
    integrity->checking = checking;
    *out = integrity;
    return nullptr;
}

void dun_integrity_destroy(dun_integrity_t *integrity) {
    dun_integrity_check(integrity);
    mutex_shared_destroy(integrity->lock);
    // Marked dead before the delete; the caller must make sure that no other thread still uses the
    // object.
    integrity->head_guard = DUN_INTEGRITY_DEAD_HEAD;
    integrity->tail_guard = DUN_INTEGRITY_DEAD_TAIL;
    delete integrity;
}

bool dun_integrity_is_checking(const dun_integrity_t *integrity) {
    dun_integrity_check(integrity);
    return integrity->checking.load();
}

uint32_t dun_integrity_get_tag(const dun_integrity_t *integrity) {
    dun_integrity_check(integrity);
    return integrity->tag.load();
}

// Says whether this cluster still has to be checked. With tag 8 and the list 3, 9, cluster 9
// tagged 7 needs a check, cluster 5 tagged 7 does not, and cluster 9 no longer does once marked 8.
bool dun_integrity_needs_check(dun_integrity_t *integrity, const dun_cluster_t *cluster) {
    dun_integrity_check(integrity);
    if (!integrity->checking.load()) return false;
    const bool stale = dun_cluster_get_integrity_tag(cluster) != integrity->tag.load();
    // The all-clusters case is answered without the lock. If a completion clears the scope just
    // before this load, the code falls through to an empty list and answers false.
    if (integrity->all_clusters.load()) return stale;
    IntegrityLock hold(integrity, MUTEX_MODE_SHARED);
    integrity_check_scope(integrity);
    return stale && std::binary_search(integrity->clusters.begin(), integrity->clusters.end(),
                                       dun_cluster_get_number(cluster));
}

void dun_integrity_mark_checked(dun_integrity_t *integrity, dun_cluster_t *cluster) {
    dun_integrity_check(integrity);
    // Only the cluster's tag changes; its number stays in the list, and the matching tag is what
    // makes needs_check answer false from now on.
    dun_cluster_set_integrity_tag(cluster, integrity->tag.load());
}

// Empties both kinds of scope but leaves the checking flag on, so is_checking stays true while
// needs_check answers false for every cluster.
void dun_integrity_clear_clusters(dun_integrity_t *integrity) {
    dun_integrity_check(integrity);
    IntegrityLock hold(integrity, MUTEX_MODE_EXCLUSIVE);
    integrity->clusters.clear();
    integrity->clusters.shrink_to_fit();
    integrity->all_clusters = false;
}

// Ends the check. It doesn't look for clusters that are still unchecked, so the caller must have
// dealt with them before. The tag stays, and the next check raises it.
errstack_t *dun_integrity_complete(dun_integrity_t *integrity, log_t *log) {
    dun_integrity_check(integrity);
    // A failed recovery leaves everything as it was, so the next completion or open tries again.
    if (errstack_t *error = dun_master_journal_recover(integrity->master, log)) return error;
    dun_states_set(integrity->states, DUN_STATES_UNCLEAN_SHUTDOWN, 0);
    dun_integrity_clear_clusters(integrity);
    // Cleared last: with the scope already empty, a reader that sees checking off can't find all
    // clusters still in scope.
    integrity->checking = false;
    return nullptr;
}
