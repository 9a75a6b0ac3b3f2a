// The cluster reuse table: reusable runs of the cluster table first, never-used numbers next.
#include "dunmere/lib/dun_cluster_reuse_table.h"

#include <algorithm>
#include <memory>

#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_range_list.h"

// Picks the next cluster number by walking a cursor through one pinned run of the cluster table,
// and chooses a run again when the walk yields nothing. A request takes the mutex, chooses a run
// if none is current, walks it, and on 0 chooses once more and searches from the new cursor.
// Marking a number works on the same state: it can pull the cursor back and can move next_unused
// up. The pin in the cluster table follows current_run, so the two have to change together, and
// destroying the reuse table releases it.
struct dun_cluster_reuse_table {
    // The two guards frame the struct: reuse_check compares them, and destroy overwrites them
    // before the memory is freed.
    uint32_t head_guard;
    dun_cluster_table_t *table;   // none when reuse is off
    trm_mutex_t *mutex;           // "cluster reuse table mutex"
    // The highest number that may be handed out; 0 means that there is none at all.
    uint32_t maximum;
    uint32_t next_unused;   // the lowest never-used number; 0 when none is left
    uint32_t current_run;   // first cluster of the run being reused; 0 when none
    // It can be 0 while a run is still current: the walk then ends at once and a run is chosen
    // again.
    uint32_t cursor;        // the next candidate in the current run
    // The smallest count of reusable clusters at which the best run is preferred to never-used
    // numbers.
    uint32_t threshold;
    dun_statistics_t *statistics;
    log_t *log;
    uint32_t tail_guard;
};

namespace {

// The flag is stored inverted: clear means reusable, set means full, so searches for a reusable
// cluster look for the value 0.
constexpr uint8_t kReuseFlag = 1;

struct ReuseRangeListDeleter {
    void operator()(trm_range_list_t *list) const { trm_range_list_destroy(list); }
};
using ReuseRangeList = std::unique_ptr<trm_range_list_t, ReuseRangeListDeleter>;

void reuse_check(const dun_cluster_reuse_table_t *reuse) {
    TRM_ASSERT(reuse != nullptr, "Cluster reuse table is NULL.");
    TRM_ASSERT(reuse->head_guard == DUN_CLUSTER_REUSE_TABLE_GUARD_HEAD, "MAG1.");
    TRM_ASSERT(reuse->tail_guard == DUN_CLUSTER_REUSE_TABLE_GUARD_TAIL, "MAG2.");
}

// The reference tells the two places apart that give up: the choice of a run, and a request that
// still has no number after its second choice.
errstack_t *reuse_full(const char *reference) {
    errstack_t *error = es_create(DUN_ERROR_POOL_FULL, "Internal reference: #%s.", reference);
    es_push(error, "Cluster reuse table reached cluster limit.");
    es_push(error, "Dunmere is full.");
    return error;
}

// A number handed out or marked at or above next unused moves it past the number.
void reuse_note_used(dun_cluster_reuse_table_t *reuse, uint32_t cluster) {
    // Once next_unused is 0 it stays 0, and a number below it was already counted as used.
    if (reuse->next_unused == 0 || cluster < reuse->next_unused) return;
    // With a maximum of 100, cluster 41 gives 42 and cluster 100 gives 0. Testing before adding
    // also keeps UINT32_MAX + 1 from wrapping. If next_unused was 10 and 15 is noted, it becomes
    // 16, and from then on the table's flags answer for 10 to 15.
    reuse->next_unused = cluster >= reuse->maximum ? 0 : cluster + 1;
}

// When c is in the skip list, the last number of its range; else 0.
uint32_t reuse_skipped_until(const trm_range_list_t *skip, uint32_t c) {
    if (skip == nullptr) return 0;
    trm_range_list_iterator_t at;
    trm_range_list_iterator_find(skip, c, &at);
    uint32_t first = 0;
    uint32_t last = 0;
    // The range found may begin above c, so its start is compared too: with a range of 5 to 9, c =
    // 3 gives 0 and c = 6 gives 9. The callers pass no c of 0, so 0 is free to mean "not skipped".
    if (trm_range_list_iterator_next(skip, &at, &first, &last) == 1 && first <= c) return last;
    return 0;
}

uint32_t reuse_cheap(dun_cluster_reuse_table_t *reuse, uint32_t cluster) {
    uint32_t answer = DUN_CLUSTER_REUSE_NO;
    errstack_t *error = dun_cluster_reuse_table_get_is_reusable(reuse, cluster, true, &answer);
    TRM_ASSERT(error == nullptr, "Unexpected error from get_is_reusable(cheap).");
    return answer;
}

// From c upwards, the first number not skipped whose cheap answer is not 0; 0 past the maximum.
uint32_t reuse_next_candidate(dun_cluster_reuse_table_t *reuse, uint32_t c, const trm_range_list_t *skip) {
    if (c == 0) return 0;
    // Counted in 64 bits so that a skipped range ending at UINT32_MAX moves past the maximum and
    // ends the loop instead of wrapping to 0.
    uint64_t at = c;
    while (at <= reuse->maximum) {
        const uint32_t until = reuse_skipped_until(skip, static_cast<uint32_t>(at));
        if (until != 0) {
            at = static_cast<uint64_t>(until) + 1;
            continue;
        }
        // A "maybe" stops the search as well; only a definite "no" is passed over.
        if (reuse_cheap(reuse, static_cast<uint32_t>(at)) != DUN_CLUSTER_REUSE_NO) return static_cast<uint32_t>(at);
        ++at;
    }
    return 0;
}

errstack_t *reuse_choose_run(dun_cluster_reuse_table_t *reuse, const trm_range_list_t *skip) {
    // Works on its own list because ranges are added to it below, while the caller's skip list
    // must stay as it is. The smart pointer frees it on each return path.
    ReuseRangeList counted(skip != nullptr ? trm_range_list_copy(skip) : trm_range_list_create(0));
    // Never-used numbers, and those above the maximum, are not counted as reusable.
    if (reuse->next_unused != 0) trm_range_list_add(counted.get(), reuse->next_unused, UINT32_MAX);
    // Without the test, a maximum of UINT32_MAX would wrap to 0 and exclude the whole range.
    if (reuse->maximum != UINT32_MAX) trm_range_list_add(counted.get(), reuse->maximum + 1, UINT32_MAX);
    uint32_t best = 0;
    uint32_t count = 0;
    if (errstack_t *error =
            dun_cluster_table_find_best_run(reuse->table, counted.get(), kReuseFlag, 0, &best, &count)) {
        return error;
    }
    uint32_t chosen = 0;
    // With a threshold of 100, a best run of 150 reusable clusters is taken. One of 40 loses to
    // the run that holds next_unused, and is taken after all when no never-used number is left.
    // With neither, the pool is full.
    if (count >= reuse->threshold) {
        chosen = best;
    } else if (reuse->next_unused != 0) {
        uint32_t offset = 0;
        dun_cluster_table_get_run(reuse->table, reuse->next_unused, &chosen, &offset);
    } else if (count != 0) {
        chosen = best;
    } else {
        return reuse_full("EE0315DF");
    }
    TRM_ASSERT(chosen != 0, "No place found, but no error returned.");
    // The pin moves only when the run changes. The old run is unpinned before the new one is
    // pinned, so at most one run is held; if the unpinning fails, current_run still names the old
    // run.
    if (chosen != reuse->current_run) {
        if (reuse->current_run != 0) {
            if (errstack_t *error = dun_cluster_table_pin_range(reuse->table, reuse->current_run, reuse->current_run,
                                                                kReuseFlag, 0)) {
                return error;
            }
        }
        if (errstack_t *error = dun_cluster_table_pin_range(reuse->table, chosen, chosen, kReuseFlag, 1)) {
            // The old pin is already gone and the new one was not taken, so no run may be
            // recorded, or destroy would unpin one that is not held.
            reuse->current_run = 0;
            return error;
        }
        reuse->current_run = chosen;
        reuse->cursor = reuse_next_candidate(reuse, chosen, skip);
    } else {
        reuse->cursor = reuse_next_candidate(reuse, reuse->cursor, skip);
        // Numbers given back without being marked lie behind the cursor; before the pool is
        // reported full, the run is searched again from its start.
        if (reuse->cursor == 0) reuse->cursor = reuse_next_candidate(reuse, chosen, skip);
    }
    return nullptr;
}

bool reuse_skips(const trm_range_list_t *skip, uint32_t c) {
    return skip != nullptr && trm_range_list_contains(skip, c, c);
}

// The walk of the current run from its cursor; 0 sends the caller to choose a run again.
errstack_t *reuse_walk(dun_cluster_reuse_table_t *reuse, const trm_range_list_t *skip, uint32_t *out) {
    uint32_t c = reuse->cursor;
    // True when c came from the table's own search for a clear flag, so it is taken without asking
    // again. The skip list is still consulted first.
    bool searched = false;
    while (c != 0) {
        // A skipped stretch is passed whole: each of its numbers would only be skipped in turn.
        const uint32_t skipped_until = reuse_skipped_until(skip, c);
        if (skipped_until != 0) {
            // Stays on the last skipped number, because the shared step below adds the 1.
            c = skipped_until;
        } else {
            if (searched) {
                *out = c;
                return nullptr;
            }
            // Handing out a number does not move the cursor, so the same number can come up again
            // until it is marked full or skipped.
            const uint32_t answer = reuse_cheap(reuse, c);
            if (answer == DUN_CLUSTER_REUSE_YES) {
                *out = c;
                return nullptr;
            }
            // The run is not cached, so the walk ends with *out still 0, as the public call set
            // it, and a run is chosen again.
            if (answer == DUN_CLUSTER_REUSE_MAYBE) return nullptr;
            // The cursor moves only when the number it stands on is refused: at 20 and full, it
            // becomes 21. A skipped 20 leaves it in place, because the skip list holds for this
            // call alone.
            if (c == reuse->cursor) reuse->cursor = c >= reuse->maximum ? 0 : c + 1;
        }
        if (c >= reuse->maximum) return nullptr;
        ++c;
        searched = false;
        // With no never-used numbers left, the walk goes on one by one up to the maximum;
        // otherwise the table searches for the next clear flag below next_unused.
        if (reuse->next_unused == 0) continue;
        if (c > reuse->next_unused) return nullptr;
        uint32_t found = 0;
        if (errstack_t *error = dun_cluster_table_find(reuse->table, c, reuse->next_unused, kReuseFlag, 0, &found)) {
            return error;
        }
        // A hit at or above next_unused is a never-used number, and whether to use one is for
        // reuse_choose_run to weigh against the threshold.
        if (found == 0 || found >= reuse->next_unused) return nullptr;
        c = found;
        searched = true;
    }
    return nullptr;
}

errstack_t *reuse_next_locked(dun_cluster_reuse_table_t *reuse, const trm_range_list_t *skip, uint32_t *out) {
    if (reuse->table == nullptr) {
        const uint32_t c = reuse->next_unused;
        if (c != 0) {
            // Without a table this is a plain counter. The skip list is not used to pass over
            // numbers, so it must not contain the one handed out.
            reuse->next_unused = c >= reuse->maximum ? 0 : c + 1;
            TRM_ASSERT(!reuse_skips(skip, c), "Next unused cluster is excluded.");
        }
        *out = c;
        return nullptr;
    }
    if (reuse->current_run == 0) {
        if (errstack_t *error = reuse_choose_run(reuse, skip)) return error;
    }
    if (errstack_t *error = reuse_walk(reuse, skip, out)) return error;
    if (*out == 0) {
        // The second choice can move to another run or set the cursor anew. If the search from
        // there also ends in 0, the caller reports the pool as full.
        if (errstack_t *error = reuse_choose_run(reuse, skip)) return error;
        *out = reuse_next_candidate(reuse, reuse->cursor, skip);
    }
    // This is where a never-used number is used up: handing out 42 while next_unused is 42 makes
    // it 43, and a lower number changes nothing.
    if (*out != 0) reuse_note_used(reuse, *out);
    return nullptr;
}

errstack_t *reuse_mark(dun_cluster_reuse_table_t *reuse, uint32_t cluster, int reusable, uint32_t mode) {
    if (reuse->table != nullptr) {
        // If the table refuses the change, the cursor and next_unused keep their values.
        if (errstack_t *error = dun_cluster_table_set_state(reuse->table, cluster, kReuseFlag, 1 - reusable, mode)) {
            return error;
        }
        // A number given back behind the cursor would be missed by the walk, so the cursor returns
        // to it: with a run starting at 1000 and the cursor at 1050, freeing 1020 sets it to 1020.
        // A cursor of 0 stays 0, and the next choice searches the run from its start.
        if (reusable == 1 && reuse->current_run != 0 && reuse->current_run <= cluster && cluster < reuse->cursor) {
            reuse->cursor = cluster;
        }
    }
    reuse_note_used(reuse, cluster);
    return nullptr;
}

}  // namespace

errstack_t *dun_cluster_reuse_table_create(dun_cluster_reuse_table_t **out, dun_cluster_table_t *table,
                                           dun_statistics_t *statistics, log_t *log, dun_settings_t *settings) {
    TRM_ASSERT(out != nullptr, "pp_table should not be NULL!");
    *out = nullptr;
    trm_mutex_t *mutex = nullptr;
    // Created before the table is allocated, so a failure here has nothing to free and leaves *out
    // null.
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "cluster reuse table mutex")) {
        return error;
    }
    auto *reuse = new dun_cluster_reuse_table_t();
    reuse->head_guard = DUN_CLUSTER_REUSE_TABLE_GUARD_HEAD;
    reuse->mutex = mutex;
    reuse->maximum = static_cast<uint32_t>(
        std::clamp<int64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaxClusterCount), 0, UINT32_MAX));
    const uint32_t limit = table != nullptr ? dun_cluster_table_get_cluster_limit(table) : 0;
    // Numbers up to the table's limit count as known: a limit of 500 with a maximum of 1000 starts
    // at 501, and a limit of 1000 gives 0. The limit is read even when reuse is switched off, so
    // that numbering still goes on above it.
    reuse->next_unused = limit < reuse->maximum ? limit + 1 : 0;
    if (dun_settings_get_integer(settings, DUN_SETTING_ClusterTableReuseClusters_) != 0) reuse->table = table;
    const int64_t threshold = dun_settings_get_integer(settings, DUN_SETTING_ClusterTableReuseThreshold_);
    reuse->threshold = static_cast<uint32_t>(std::clamp<int64_t>(threshold, 0, UINT32_MAX));
    reuse->statistics = statistics;
    reuse->log = log;
    reuse->tail_guard = DUN_CLUSTER_REUSE_TABLE_GUARD_TAIL;
    *out = reuse;
    return nullptr;
}

errstack_t *dun_cluster_reuse_table_destroy(dun_cluster_reuse_table_t *reuse) {
    reuse_check(reuse);
    errstack_t *error = nullptr;
    if (reuse->table != nullptr && reuse->current_run != 0) {
        // A failed unpin is remembered but does not stop the teardown. The mutex is not taken, so
        // nobody else may still be using the table.
        error = dun_cluster_table_pin_range(reuse->table, reuse->current_run, reuse->current_run, kReuseFlag, 0);
    }
    trm_mutex_destroy(reuse->mutex);
    reuse->head_guard = DUN_CLUSTER_REUSE_TABLE_DEAD_HEAD;
    reuse->tail_guard = DUN_CLUSTER_REUSE_TABLE_DEAD_TAIL;
    delete reuse;
    return error;
}

errstack_t *dun_cluster_reuse_table_next(dun_cluster_reuse_table_t *reuse, const trm_range_list_t *skip,
                                         uint32_t *cluster) {
    reuse_check(reuse);
    *cluster = 0;
    errstack_t *error = nullptr;
    {
        // The inner block releases the mutex before the full error is built.
        dun::MutexLock lock(reuse->mutex);
        error = reuse_next_locked(reuse, skip, cluster);
    }
    TRM_ASSERT(error == nullptr || *cluster == 0, "Invalid return.");
    if (error == nullptr && *cluster == 0) return reuse_full("E857EFF4");
    return error;
}

errstack_t *dun_cluster_reuse_table_set_reusable(dun_cluster_reuse_table_t *reuse, uint32_t cluster, int reusable,
                                                 uint32_t mode) {
    reuse_check(reuse);
    dun::MutexLock lock(reuse->mutex);
    return reuse_mark(reuse, cluster, reusable, mode);
}

errstack_t *dun_cluster_reuse_table_correct(dun_cluster_reuse_table_t *reuse, uint32_t cluster, int reusable) {
    reuse_check(reuse);
    dun::MutexLock lock(reuse->mutex);
    uint32_t answer = DUN_CLUSTER_REUSE_MAYBE;
    // The full form is needed, since a "maybe" could not be compared. Reusable has to be 0 or 1 to
    // match the answer's values.
    if (errstack_t *error = dun_cluster_reuse_table_get_is_reusable(reuse, cluster, false, &answer)) return error;
    TRM_ASSERT(answer != DUN_CLUSTER_REUSE_MAYBE, "Invalid result.");
    if (answer != static_cast<uint32_t>(reusable)) {
        DUN_LOG(reuse->log, LOG_LEVEL_DEBUG,
                answer == DUN_CLUSTER_REUSE_YES
                    ? "Cluster reuse table cluster %lu, incorrectly recorded as reusable, correcting..."
                    : "Cluster reuse table cluster %lu, incorrectly recorded as not reusable, correcting...",
                static_cast<unsigned long>(cluster));
        if (errstack_t *error = reuse_mark(reuse, cluster, reusable, DUN_CLUSTER_TABLE_UPDATE_SILENT)) return error;
    }
    // Needed even when the record already agrees: a never-used cluster answers "yes" without the
    // table being asked, and must still stop counting as never used.
    reuse_note_used(reuse, cluster);
    return nullptr;
}

errstack_t *dun_cluster_reuse_table_get_is_reusable(dun_cluster_reuse_table_t *reuse, uint32_t cluster, bool cheap,
                                                    uint32_t *answer) {
    if (cluster > reuse->maximum || cluster == 0) {
        *answer = DUN_CLUSTER_REUSE_NO;
        return nullptr;
    }
    // Tested before the table is looked at, so its flags do not matter for never-used numbers.
    if (reuse->next_unused != 0 && cluster >= reuse->next_unused) {
        *answer = DUN_CLUSTER_REUSE_YES;
        return nullptr;
    }
    // With reuse off, a number below next_unused is not offered again.
    if (reuse->table == nullptr) {
        *answer = DUN_CLUSTER_REUSE_NO;
        return nullptr;
    }
    // The state is 0 for a clear flag (reusable), 1 for a set one, and 2 when the cheap form finds
    // the run not cached.
    int state = 0;
    if (cheap) {
        state = dun_cluster_table_get_state_cheap(reuse->table, cluster, kReuseFlag, 0);
    } else if (errstack_t *error = dun_cluster_table_get_state(reuse->table, cluster, kReuseFlag, 0, &state)) {
        return error;
    }
    *answer = state == 2 ? DUN_CLUSTER_REUSE_MAYBE : state == 0 ? DUN_CLUSTER_REUSE_YES : DUN_CLUSTER_REUSE_NO;
    return nullptr;
}

uint32_t dun_cluster_reuse_table_get_next_unused(const dun_cluster_reuse_table_t *reuse) {
    reuse_check(reuse);
    return reuse->next_unused;
}
