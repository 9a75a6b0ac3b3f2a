// The cluster header log: files, settings, space accounting, the guard and appending.
#include "dunmere/lib/dun_cluster_header_log.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dump_context.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Pushed on the error stack both when the guard's sync fails and when the write itself fails, so a
// caller sees the same top message for either.
constexpr const char *kChlWriteFailed = "Error writing cluster header log.";
constexpr const char *kChlAffinity = "DUCH";

// Both pointers are process-wide: one table of cache calls and one lock hook serve every open log,
// whichever pool it belongs to. They start as null, so users have to test what they load.
std::atomic<const dun_cluster_header_log_cache_calls_t *> g_chl_cache_calls{nullptr};
std::atomic<dun_cluster_header_log_lock_hook_fn> g_chl_lock_hook{nullptr};

// A negative setting counts as 0, which keeps the cast from turning it into a huge unsigned size
// or threshold.
uint64_t chl_setting(const dun_settings_t *settings, uint32_t id) {
    const int64_t value = dun_settings_get_integer(settings, id);
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

// A log without statistics is allowed, so callers pass their amounts here without testing for it.
// Amounts may be computed ones; a 0 makes no call.
void chl_count(dun_cluster_header_log_t *chl, log_t *log, uint32_t id, int64_t amount) {
    if (chl->statistics != nullptr && amount != 0) dun_statistics_add(chl->statistics, log, id, amount);
}


// Before `n` entries are written at the tail: a write that would pass the guard syncs first,
// so that no entry a rewrite replaced is overwritten before its new copy is on disk.
errstack_t *chl_apply_guard(dun_cluster_header_log_t *chl, log_t *log, uint64_t n) {
    // No sync is needed when there is no guard, when the guard lies behind the tail (writes stop
    // at the log's end, so this pass cannot reach it), or when the write ends at or before it.
    // With guard 100 and tail 90, 10 entries fill 90 to 99 and go ahead; 11 would overwrite 100
    // and sync first.
    const uint64_t guard = chl->guard;
    if (guard == DUN_CLUSTER_HEADER_LOG_NO_OFFSET || guard < chl->tail || chl->tail + n <= guard) return nullptr;
    chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
    // The mutex is released during this sync, so the caller must read the tail and time stamp it
    // writes with afterwards, as dun_chl_write_entries does.
    if (errstack_t *error = dun_chl_sync_files(chl, log, true)) {
        es_push(error, "%s", kChlWriteFailed);
        return error;
    }
    // The sync has moved the guard up to the head. A write that fits the available space ends at
    // or before the head, or has the head behind the tail, so a guard still in the way means the
    // caller asked for more than dun_chl_writable allows.
    TRM_ASSERT(chl->guard == DUN_CLUSTER_HEADER_LOG_NO_OFFSET || chl->guard < chl->tail ||
                   chl->tail + n <= chl->guard,
               "Cluster header guard still active after flush.");
    return nullptr;
}

// The piece's cluster numbers, each once, in order.
std::vector<uint32_t> chl_piece_clusters(const dun_cluster_header_log_record_t *records, uint64_t n) {
    // Duplicates must go because chl_lock_all takes a failed insert for somebody else's lock: a
    // cluster listed twice, say as a rewrite and as a new header, would make it wait for itself
    // forever.
    std::vector<uint32_t> clusters;
    std::unordered_set<uint32_t> seen;
    for (uint64_t i = 0; i < n; ++i) {
        if (seen.insert(records[i].cluster).second) clusters.push_back(records[i].cluster);
    }
    return clusters;
}

// All of them or none: waits on the lock condition while any is locked by someone else.
void chl_lock_all(dun_cluster_header_log_t *chl, const std::vector<uint32_t> &clusters) {
    // Inserts until one cluster is found locked, then takes back the ones inserted in this try
    // before waiting. Nothing is held during the wait, so two writers with overlapping sets cannot
    // block each other. An empty list returns at once.
    for (;;) {
        size_t locked = 0;
        while (locked < clusters.size() && chl->locked.insert(clusters[locked]).second) ++locked;
        if (locked == clusters.size()) return;
        for (size_t i = 0; i < locked; ++i) chl->locked.erase(clusters[i]);
        // After waking the whole list is tried again from the start, since other clusters of it
        // may have been locked in the meantime.
        condition_wait(chl->lock_condition);
    }
}

void chl_unlock_all(dun_cluster_header_log_t *chl, const std::vector<uint32_t> &clusters) {
    for (uint32_t cluster : clusters) chl->locked.erase(cluster);
    // A broadcast rather than a signal, because the waiters may want different clusters and a
    // single wake-up could go to one that still cannot proceed.
    condition_broadcast(chl->lock_condition);
}

// Moves the state past `m` entries just written and mirrored in the index.
void chl_advance(dun_cluster_header_log_t *chl, uint64_t m, uint64_t available) {
    // Call this only after the index has the entries: the head is found again through the index,
    // which must already map the moved clusters to their new offsets.
    chl->next_time_stamp += m;
    chl->tail += m;
    // The highest position ever written, not the number of current entries; it stays as it is when
    // the tail starts again at 0.
    chl->log_count = std::max(chl->log_count, chl->tail);
    // A write larger than the free space has run over the old head, so the search for the first
    // current entry starts behind what was just written.
    if (m > available) chl->head = chl->tail;
    dun_chl_recompute_head(chl);
    dun_states_set(chl->states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, static_cast<int64_t>(chl->tail));
    // The state keeps the last time stamp used, not the next one: with next 100 and 3 entries
    // written, next becomes 103 and 102 is stored.
    dun_states_set(chl->states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                   static_cast<int64_t>(chl->next_time_stamp - 1));
}

// An empty file "cluster_header_log_dump<local time>.txt" in the dump directory, opened with a
// local dump context and closed again.
void chl_dump_roll_over(dun_cluster_header_log_t *chl, log_t *log) {
    // The directory is put straight in front of the file name below, so it has to end in '/'.
    // Nothing in this function is returned to the caller: each failure is logged as a warning and
    // destroyed, so a dump that fails cannot fail the append that rolled the log over.
    const char *directory = chl->dump_directory.c_str();
    bool exists = false;
    errstack_t *error = dun_wrapper_directory_exists(chl->statistics, log, directory, &exists);
    if (error == nullptr && !exists) {
        error = dun_wrapper_file_open(chl->statistics, log, 1, directory, strlen(directory), FT_DIRECTORY);
        if (error == nullptr) {
            DUN_LOG(log, LOG_LEVEL_NOTICE,
                    "The directory \"%s.\" is created for dumping the cluster header log every time it rolls over.",
                    directory);
        }
    }
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to check cluster header log roll over dump directory. Ignored.");
        es_destroy(error);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    // 17 digits, from the year down to milliseconds, so that roll-overs within the same second
    // still get separate names. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%03u", static_cast<unsigned>(local.tm_year + 1900),
             static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
             static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
             static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(now.tv_nsec / 1000000));
    const std::string path = chl->dump_directory + "cluster_header_log_dump" + stamp + ".txt";
    file_object_t *file = nullptr;
    error = dun_wrapper_file_create(chl->statistics, log, 1, path.c_str(),
                                    FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_TEXT, &file);
    if (error == nullptr) {
        os_t *output = os_create();
        os_attach_file(output, file);
        // The dump context needs a log to report to; without one the file stays empty all the same.
        if (log != nullptr) dun_dump_context_destroy(dun_dump_context_create_local(output, nullptr, log));
        // The stream is flushed and destroyed while the file is still open; closing the file first
        // would leave the stream writing to a closed file.
        os_flush(output);
        os_destroy(output);
        error = dun_wrapper_file_close(log, 1, file);
    }
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to dump cluster header log when it rolls over. Ignored.");
        es_destroy(error);
    }
}

// The settings a changed-settings flag asks the next append to read again.
void chl_reread_settings(dun_cluster_header_log_t *chl, log_t *log) {
    // Read under the mutex at the start of an append, so the pace of rewrites does not change
    // halfway through a batch. Only these two values are taken over here; the low and critical
    // thresholds of an open log stay as they are.
    const uint32_t ratio =
        static_cast<uint32_t>(chl_setting(chl->settings, DUN_SETTING_ClusterHeaderBaseRewriteRatio));
    const uint32_t grades = static_cast<uint32_t>(chl_setting(chl->settings, DUN_SETTING_ClusterHeaderLowSpaceGrades));
    if (ratio != chl->base_ratio) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "The cluster header logs rewrite ratio has changed from %u to %u.",
                chl->base_ratio, ratio);
        chl->base_ratio = ratio;
    }
    if (grades != chl->grades) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "The cluster header logs low space grades ratio has changed from %u to %u.",
                chl->grades, grades);
        chl->grades = grades;
    }
}

// The bytes the files may still take before they hold the whole log (mutex held). The room of
// a log larger than one cluster body, a log made for a large disk (the default settings make
// one of about 2 GiB), is not held back: it is a small share of such a disk, and holding it
// would take it from data long before the log needs it.
uint64_t chl_room_to_grow(const dun_cluster_header_log_t *chl) {
    // 0 once the files reach the log's size, since later entries overwrite old places. With 1000
    // entries of 4096 bytes, 400 of them already in the files, the room is 600 * 4096 = 2457600
    // bytes, provided the whole 4096000 bytes do not exceed a cluster body.
    if (chl->log_size <= chl->log_count ||
        chl->log_size * chl->entry_size > chl_setting(chl->settings, DUN_SETTING_ClusterBodySize)) {
        return 0;
    }
    return (chl->log_size - chl->log_count) * chl->entry_size;
}

// Takes the read-ahead's kept error, if any.
errstack_t *chl_take_pending(dun_cluster_header_log_t *chl) {
    // Ownership passes to the caller and the field is cleared, so an error of the read-ahead is
    // reported by one append and not again by the next.
    errstack_t *error = chl->pending_error;
    chl->pending_error = nullptr;
    return error;
}

// Below the critical threshold: rewrites alone until the space reaches L.
errstack_t *chl_critical_handler(dun_cluster_header_log_t *chl, log_t *log,
                                 std::vector<dun_cluster_header_log_record_t> *rewrites) {
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Invoking cluster header log critical low space handler.");
    // Runs on until `low` entries are free, not merely until the critical mark is passed, so an
    // append does not fall back into this handler after a header or two.
    while (dun_chl_available(chl) < chl->low) {
        // The roll-over has to come before dun_chl_writable, which asserts that the tail is not at
        // the end.
        dun_chl_roll_over(chl, log);
        dun_chl_wait_read_ahead(chl);
        if (errstack_t *error = chl_take_pending(chl)) return error;
        uint64_t passed = 0;
        dun_chl_prepare_rewrites(chl, log, dun_chl_writable(chl), rewrites, &passed);
        chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
        if (!rewrites->empty()) {
            // Rewrites only, no new headers (the 0): new headers would use up the space this loop
            // is trying to win back.
            if (errstack_t *error = dun_chl_write_entries(chl, log, rewrites->data(), rewrites->size(), 0, true)) {
                dun_chl_forget_used(chl);
                return error;
            }
        }
        dun_chl_drop_used(chl);
    }
    return nullptr;
}

// The rounds of an append: rewrites paced by the low-space grade, then new headers.
errstack_t *chl_append_rounds(dun_cluster_header_log_t *chl, log_t *log, dun_cluster_header_log_record_t *records,
                              uint64_t count) {
    // Scratch for one round, also lent to the critical handler. Each round writes one contiguous
    // piece at the tail, and rounds that succeeded stay written when a later one fails, so a
    // failed append may have stored the first part of its batch.
    std::vector<dun_cluster_header_log_record_t> piece;
    uint64_t done = 0;
    uint64_t rewritten = 0;
    uint64_t budget = 0;
    bool budget_set = false;
    while (done < count) {
        const uint64_t remaining = count - done;
        // At or below the critical mark no new header may be written. The handler returns with at
        // least `low` free, and because the settings check demands critical < low,
        // dun_chl_above_critical can then assert that something is left.
        if (dun_chl_available(chl) <= chl->critical) {
            if (errstack_t *error = chl_critical_handler(chl, log, &piece)) return error;
            budget_set = false;
        } else if (dun_chl_available(chl) < chl->low && !budget_set) {
            // The ratio is rewrites per 100 new headers, rounded up: 10 headers left at a ratio of
            // 150 give (1500 + 99) / 100 = 15 rewrites. A quarter of the written log is the upper
            // limit, so a large batch does not have to move everything. Fixed once and kept until
            // the critical handler has run.
            const uint64_t ratio = dun_chl_rewrite_ratio(chl);
            budget = std::min((remaining * ratio + 99) / 100, chl->log_count / 4);
            budget_set = true;
        }
        const bool rewrite_mode = dun_chl_available(chl) < chl->low && budget_set && rewritten < budget;
        // Only an append that owes rewrites waits for the read-ahead; others take along what is
        // already held and do not slow down for it.
        if (rewrite_mode) dun_chl_wait_read_ahead(chl);

        // Before dun_chl_writable, which needs a tail inside the log. The error is taken before
        // the read-ahead's entries are used for this round.
        dun_chl_roll_over(chl, log);
        const uint64_t writable = dun_chl_writable(chl);
        if (errstack_t *error = chl_take_pending(chl)) return error;
        piece.clear();
        uint64_t passed = 0;
        // Entries that were read ahead go along even outside rewrite mode. `writable` limits them
        // to the space between the tail and the head or the log's end, whichever comes first.
        if (chl->held != 0) dun_chl_prepare_rewrites(chl, log, writable, &piece, &passed);
        const uint64_t k = piece.size();

        const uint64_t above = dun_chl_above_critical(chl);
        // New headers have three limits: they must leave the critical reserve untouched, stop at
        // the log's end, and fit beside the k rewrites in the piece.
        uint64_t e = std::min({above, chl->log_size - chl->tail, writable - k});
        // In rewrite mode new headers keep step with the rewrites actually found: 6 rewrites at a
        // ratio of 150 allow 600 / 150 = 4 headers. A single rewrite allows 100 / 150 = 0, so that
        // round writes the rewrite alone and the next goes on.
        e = std::min(e, rewrite_mode ? std::min<uint64_t>(remaining, k * 100 / dun_chl_rewrite_ratio(chl)) : remaining);
        if (above < remaining) chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT, 1);
        if (k + e > 0) {
            // The new headers follow the rewrites because dun_chl_write_entries takes the first k
            // records as rewrites. A cluster present in both thus gets its new header at the later
            // offset and with the later time stamp.
            piece.insert(piece.end(), records + done, records + done + e);
            if (errstack_t *error = dun_chl_write_entries(chl, log, piece.data(), k, e, true)) {
                dun_chl_forget_used(chl);
                return error;
            }
        }
        // After a successful write the used read-ahead entries are dropped; a failed write calls
        // dun_chl_forget_used instead and leaves the loop.
        dun_chl_drop_used(chl);
        done += e;
        rewritten += k;
        // The background thread is woken only while idle and still in low space, either when the
        // batch is done or when this append has not yet met its budget of rewrites.
        if (dun_chl_available(chl) < chl->low && chl->idle && (done == count || (budget_set && rewritten < budget))) {
            DUN_LOG(log, LOG_LEVEL_DEBUG, "Signalling cluster header log background thread due to low space.");
            dun_chl_wake_thread(chl);
        }
    }
    return nullptr;
}

// Adjacent buffers become one piece of the gathered write.
std::vector<trm_buffered_disk_array_piece_t> chl_pieces(const dun_cluster_header_log_record_t *records, uint64_t n,
                                                        uint64_t entry_size) {
    // Records keep their order, since the i-th one belongs at tail + i; only neighbours in memory
    // are joined. With 4096-byte entries, buffers at A, A + 4096 and B give two pieces, one of 2
    // blocks and one of 1.
    std::vector<trm_buffered_disk_array_piece_t> pieces;
    for (uint64_t i = 0; i < n; ++i) {
        if (!pieces.empty()) {
            trm_buffered_disk_array_piece_t &last = pieces.back();
            if (static_cast<const uint8_t *>(last.source) + last.block_count * entry_size == records[i].entry) {
                ++last.block_count;
                continue;
            }
        }
        pieces.push_back({records[i].entry, 1});
    }
    return pieces;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared with the other parts of the log

// The body files the entries name go first: an entry made durable must not name a body whose
// new name (a rename over the old body, a new file) a power cut could still undo.
errstack_t *dun_chl_sync_files(dun_cluster_header_log_t *chl, log_t *log, bool release) {
    // Taken before the mutex is released: the head may move while the files sync, and the new
    // copies that let it move may have come too late for this sync. The guard must not go further
    // than the head known at the start.
    const uint64_t head = chl->head;
    if (release) trm_mutex_unlock(chl->mutex);
    errstack_t *error = chl->body_tree != nullptr ? dun_cluster_body_tree_sync(chl->body_tree, log) : nullptr;
    if (error == nullptr) error = dun_wrapper_buffered_disk_array_sync(chl->statistics, log, chl->buffered);
    if (release) trm_mutex_lock(chl->mutex);
    // After a failure the guard keeps its old place, so the next write that would pass it tries to
    // sync again.
    if (error == nullptr) chl->guard = head;
    return error;
}

uint64_t dun_chl_available(const dun_cluster_header_log_t *chl) {
    // No head means that nothing is mapped, so every place may be overwritten.
    if (chl->head == DUN_CLUSTER_HEADER_LOG_NO_OFFSET) return chl->log_size;
    // The used part runs from the head to the tail, going round the end if need be. In a log of
    // 1000, head 200 and tail 700 leave 1000 - 500 = 500 free; head 700 and tail 200 leave 700 -
    // 200 = 500. Head equal to tail means full, not empty, and gives 0.
    if (chl->head < chl->tail) return chl->log_size - (chl->tail - chl->head);
    return chl->head - chl->tail;
}

uint64_t dun_chl_writable(const dun_cluster_header_log_t *chl) {
    const uint64_t available = dun_chl_available(chl);
    TRM_ASSERT(available != 0, "No space to append log entries.");
    TRM_ASSERT(chl->tail < chl->log_size, "Tail past the end.");
    // One write never goes round the end. With 500 free but 300 places up to the end it gets 300,
    // and the rest follows after dun_chl_roll_over.
    return std::min(available, chl->log_size - chl->tail);
}

uint64_t dun_chl_above_critical(const dun_cluster_header_log_t *chl) {
    // Call this only with more than the critical space free; chl_append_rounds sees to that by
    // running the critical handler first.
    const uint64_t available = dun_chl_available(chl);
    TRM_ASSERT(available > chl->critical, "No space left in cluster header log.");
    return available - chl->critical;
}

uint32_t dun_chl_rewrite_ratio(const dun_cluster_header_log_t *chl) {
    const uint64_t available = dun_chl_available(chl);
    TRM_ASSERT(available < chl->low, "The cluster header log shall be in low space.");
    // The span between the two thresholds is cut into `grades` steps and each step doubles the
    // ratio. With low 1000, critical 200, 4 grades and a base of 25, 600 free entries give grade
    // 400 * 4 / 800 = 2 and a ratio of 25 << 2 = 100. The 1 avoids a division by zero, and the
    // limit of 31 keeps the shift within 32 bits.
    const uint64_t span = chl->low > chl->critical ? chl->low - chl->critical : 1;
    const uint64_t grade = std::min<uint64_t>((chl->low - available) * chl->grades / span, 31);
    return chl->base_ratio << grade;
}

void dun_chl_recompute_head(dun_cluster_header_log_t *chl) {
    // Skips the stale entries between the old head and the first one still current, which is how
    // rewriting old entries frees space. With nothing mapped the result is the no-offset value
    // that dun_chl_available reads as an empty log.
    chl->head = dun_cluster_header_index_next_current(chl->index, chl->head);
}

void dun_chl_recompute_log_size(dun_cluster_header_log_t *chl, uint64_t new_clusters) {
    const uint64_t ratio = chl_setting(chl->settings, DUN_SETTING_ClusterHeaderRatio);
    // The ratio is a percentage of the cluster count; below 100 the log could not hold even one
    // entry for each cluster.
    TRM_ASSERT(ratio >= 100, "Cluster header log ratio is too small to fit all cluster headers.");
    const uint64_t mapped = dun_cluster_header_index_get_mapped_count(chl->index);
    const uint64_t minimum = chl_setting(chl->settings, DUN_SETTING_ClusterHeaderMinimumCapacity) / chl->entry_size;
    // `low` is added on top, so the low-space band does not come out of the clusters' share. With
    // a ratio of 150, 900 mapped and 100 new clusters, a smaller minimum and low 200, the log gets
    // 1500 + 200 = 1700 entries.
    const uint64_t wanted = std::max(ratio * (new_clusters + mapped) / 100, minimum) + chl->low;
    // The size only grows. While the head is ahead of the tail the added places do not count as
    // available yet; they come into use when the tail has passed the old end.
    chl->log_size = std::max({wanted, chl->log_size, chl->log_count});
    TRM_ASSERT(chl->log_size <= UINT32_MAX, "Cluster header log is too large for 4 byte offsets.");
}

void dun_chl_hold_room(dun_cluster_header_log_t *chl) {
    uint64_t room = 0;
    {
        // Takes the mutex itself, so it must be called without it. The inner block ends before the
        // reserve is told, which keeps that call outside the mutex, and an unchanged room makes no
        // call at all.
        dun::MutexLock lock(chl->mutex);
        room = chl_room_to_grow(chl);
        if (room == chl->room_held) return;
        chl->room_held = room;
    }
    dun_disk_reserve_set_growth(chl->files_directory.c_str(), room);
}

void dun_chl_roll_over(dun_cluster_header_log_t *chl, log_t *log) {
    TRM_ASSERT(chl->tail <= chl->log_size, "Tail offset has gone too far.");
    if (chl->tail != chl->log_size) return;
    // Done just before the next write, not right after the one that reached the end, so a log
    // enlarged in between goes on past its old end. The free space is the same before and after,
    // since head - 0 equals log_size - (log_size - head).
    chl->tail = 0;
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Cluster header log has rolled over.");
    chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
    if (chl->roll_over_dump) chl_dump_roll_over(chl, log);
}

errstack_t *dun_chl_write_entries(dun_cluster_header_log_t *chl, log_t *log, dun_cluster_header_log_record_t *records,
                                  uint64_t k, uint64_t j, bool lock) {
    const uint64_t n = k + j;
    TRM_ASSERT(n != 0, "Attempting to write zero cluster headers.");
    // Measured before the write, because chl_advance needs it to tell whether the entries ran over
    // the old head.
    const uint64_t available = dun_chl_available(chl);
    TRM_ASSERT(chl->tail + n <= chl->log_size, "CHL shall not write past the end of the log.");
    chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_WRITE_COUNT, static_cast<int64_t>(n));
    chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT, static_cast<int64_t>(k));
    if (n > 1) {
        chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
        chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, static_cast<int64_t>(n));
    }
    if (errstack_t *error = chl_apply_guard(chl, log, n)) return error;
    const std::vector<uint32_t> clusters = lock ? chl_piece_clusters(records, n) : std::vector<uint32_t>();
    chl_lock_all(chl, clusters);

    // Copied while the mutex is still held; the headers and the write below run without it. The
    // cluster locks taken above stay in place meanwhile, and the tail itself moves only in
    // chl_advance, once the entries are written.
    const uint64_t tail = chl->tail;
    const uint64_t stamp = chl->next_time_stamp;
    trm_mutex_unlock(chl->mutex);
    for (uint64_t i = 0; i < n; ++i) {
        TRM_ASSERT(records[i].cluster != 0, "Invalid cluster number.");
        // Offset and time stamp are known only now, so the header area that
        // dun_cluster_header_log_serialise left zeroed is filled in here, for rewrites and new
        // entries alike.
        const dun_cluster_header_log_header_t header{tail + i, stamp + i, records[i].cluster, records[i].rewrite_count,
                                                     records[i].flags};
        dun_cluster_header_log_header_write(&header, records[i].entry);
    }
    const std::vector<trm_buffered_disk_array_piece_t> pieces = chl_pieces(records, n, chl->entry_size);
    uint64_t grown = 0;
    // The log's files grow only up to the log's size and are written in place, so a write that
    // failed runs again as it was: on a full disk the headers that describe what the pool holds
    // (and what a delete gave back) draw on the pool's reserve.
    errstack_t *error = dun_disk_reserve_write(log, chl->files_directory.c_str(), [&] {
        uint64_t more = 0;
        errstack_t *failed = dun_wrapper_buffered_disk_array_write_vector(chl->statistics, log, chl->buffered,
                                                                          TRM_BUFFERED_DISK_ARRAY_WRITE, tail,
                                                                          pieces.data(), pieces.size(), &more);
        grown += more;
        return failed;
    });
    trm_mutex_lock(chl->mutex);
    chl_unlock_all(chl, clusters);
    // Counted on failure too, since a write that failed may already have enlarged the files, and
    // the retries add up in `grown`.
    chl_count(chl, log, DUN_STAT_DISK, static_cast<int64_t>(grown));
    if (error != nullptr) {
        es_push(error, "%s", kChlWriteFailed);
        // Tail, time stamp and index are unchanged at this point, so the next write uses the same
        // places again.
        return error;
    }
    if (k != 0) {
        // The index hears of the entries only after they are written, so its maps do not lead a
        // reader to a place that still holds older data.
        if ((error = dun_cluster_header_index_append(chl->index, log, records, k, tail)) != nullptr) return error;
    }
    if (j != 0) {
        if ((error = dun_cluster_header_index_append(chl->index, log, records + k, j, tail + k)) != nullptr) {
            // The index already maps the rewrites to their new places, so the tail must pass them
            // even though the new headers failed. With tail 50, k 3 and j 5, the rewrites stay at
            // 50 to 52 and the next write starts at 53.
            if (k != 0) chl_advance(chl, k, available);
            return error;
        }
    }
    chl_advance(chl, n, available);
    return nullptr;
}

errstack_t *dun_chl_read_raw(dun_cluster_header_log_t *chl, log_t *log, uint64_t first, uint64_t count,
                             uint8_t *buffer) {
    // Entries beyond the files' data read as zeros, which no digest accepts.
    bool short_read = true;
    // The buffer must have room for count * entry_size bytes. `short_read` goes in as true to
    // permit a range that ends beyond the data.
    errstack_t *error = dun_wrapper_buffered_disk_array_read_blocks(
        chl->statistics, log, chl->buffered, TRM_BUFFERED_DISK_ARRAY_DIRECT, buffer, &short_read, first, count);
    if (error != nullptr) es_push(error, "Error reading cluster header log.");
    return error;
}

void dun_chl_count_rereads(dun_cluster_header_log_t *chl, log_t *log, uint64_t count) {
    chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(count));
    if (count > 1) chl_count(chl, log, DUN_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
}

void dun_chl_lock_cluster(dun_cluster_header_log_t *chl, uint32_t cluster) {
    // Call with the log's mutex held. The insert is tried again after each wake-up, since a
    // broadcast wakes all waiters and another may have been quicker. The lock does not nest: a
    // thread that locks a cluster twice waits for itself.
    while (!chl->locked.insert(cluster).second) {
        if (dun_cluster_header_log_lock_hook_fn hook = dun_chl_lock_hook()) hook(chl, cluster, true);
        condition_wait(chl->lock_condition);
    }
}

void dun_chl_unlock_cluster(dun_cluster_header_log_t *chl, uint32_t cluster) {
    TRM_ASSERT(chl->locked.erase(cluster) == 1, "Cluster was not locked.");
    condition_broadcast(chl->lock_condition);
}

// Adds one up to 0xFFFFFFFE: 0xFFFFFFFD becomes 0xFFFFFFFE, which stays. The rebuilt mark
// 0xFFFFFFFF also comes back as 0xFFFFFFFE, so an entry that is rewritten loses the mark.
uint32_t dun_chl_next_rewrite_count(uint32_t count) {
    // 0xFFFFFFFF marks an index record rebuilt from an unreadable entry header; a count that
    // reaches the value below it stays there.
    return count >= DUN_CLUSTER_HEADER_LOG_REBUILT_REWRITE_COUNT - 1 ? DUN_CLUSTER_HEADER_LOG_REBUILT_REWRITE_COUNT - 1
                                                                    : count + 1;
}

// ---------------------------------------------------------------------------------------
// Public

void dun_cluster_header_log_check(const dun_cluster_header_log_t *chl) {
    TRM_ASSERT(chl != nullptr, "Cluster header log is NULL.");
    TRM_ASSERT(chl->head_guard == DUN_CLUSTER_HEADER_LOG_GUARD_HEAD, "Cluster header log MAG1.");
    TRM_ASSERT(chl->tail_guard == DUN_CLUSTER_HEADER_LOG_GUARD_TAIL, "Cluster header log MAG2.");
}

uint64_t dun_cluster_header_log_entry_size(const dun_settings_t *settings, dun_states_t *states) {
    return dun_cluster_header_serialised_size(settings, states);
}

// An unsupported version is an assertion, not an error stack, so there is no failure for the
// caller to handle.
int64_t dun_cluster_header_log_check_version(const dun_settings_t *settings) {
    const int64_t version = dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderVersion_);
    TRM_ASSERT(version == DUN_CLUSTER_HEADER_LOG_VERSION, "The detected cluster header version (%ld) is not supported.",
               static_cast<long>(version));
    return version;
}

errstack_t *dun_cluster_header_log_check_settings(const dun_settings_t *settings, dun_states_t *states) {
    const uint64_t size = dun_cluster_header_log_entry_size(settings, states);
    const uint64_t low_bytes = chl_setting(settings, DUN_SETTING_ClusterHeaderLowSpaceThreshold);
    // The thresholds are compared in whole entries, as the log counts its space. With entries of
    // 4096 bytes, 8000 and 5000 bytes both round up to 2, so the pair is refused although the byte
    // values differ.
    const uint64_t low = misc_div_round_up(low_bytes, size);
    const uint64_t critical = misc_div_round_up(chl_setting(settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold), size);
    char text[MISC_TEXT_SIZE];
    if (critical >= low) {
        return es_create(DUN_ERROR_SETTING,
                         "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent "
                         "with your other settings is %s.",
                         misc_usize_exact_text(low_bytes + size, text));
    }
    // The buffer has to take at least one whole entry.
    if (chl_setting(settings, DUN_SETTING_ClusterHeaderBufferSize) < size) {
        return es_create(DUN_ERROR_SETTING,
                         "The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent with "
                         "your other settings is %s.",
                         misc_usize_exact_text(size, text));
    }
    return nullptr;
}

errstack_t *dun_cluster_header_log_create(dun_statistics_t *statistics, dun_settings_t *settings,
                                          dun_states_t *states, log_t *log, const char *pool_directory) {
    // Checked before anything is created, so unsuitable settings leave no files behind.
    errstack_t *error = dun_cluster_header_log_check_settings(settings, states);
    if (error == nullptr) {
        const std::string name = std::string(pool_directory) + DUN_CLUSTER_HEADER_LOG_NAME;
        uint64_t size = 0;
        error = dun_wrapper_disk_array_create(
            statistics, log, dun_settings_get_boolean(settings, DUN_SETTING_FileAffinities) ? kChlAffinity : nullptr,
            name.c_str(), DUN_CLUSTER_HEADER_LOG_SUFFIX,
            static_cast<uint32_t>(chl_setting(settings, DUN_SETTING_ClusterHeaderFileCount)),
            chl_setting(settings, DUN_SETTING_ClusterHeaderFileBlocksPerRun),
            static_cast<uint32_t>(dun_cluster_header_log_entry_size(settings, states)), 0, &size);
        if (error == nullptr && statistics != nullptr && size != 0) {
            dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(size));
        }
    }
    // The index comes second and only if the log's own files were created; it adds its own bytes
    // to the statistics.
    if (error == nullptr) error = dun_cluster_header_index_create(statistics, log, pool_directory);
    if (error != nullptr) es_push(error, "Error creating cluster header log on disk.");
    return error;
}

uint8_t *dun_cluster_header_log_serialise(dun_cluster_header_log_t *chl, dun_cluster_t *cluster) {
    dun_cluster_header_log_check(chl);
    auto *entry = static_cast<uint8_t *>(trm_mem_alloc(chl->entry_size));
    // Only the log header's area is cleared; the cluster's own data follows it directly. The entry
    // is newly allocated and cannot be written as it is: dun_chl_write_entries completes the
    // header.
    memset(entry, 0, DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
    dun_cluster_serialise_header(cluster, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
    return entry;
}

errstack_t *dun_cluster_header_log_append(dun_cluster_header_log_t *chl, log_t *log,
                                          dun_cluster_header_log_record_t *records, uint64_t count) {
    if (count == 0) return nullptr;
    dun_cluster_header_log_check(chl);
    // Once the mutex is released: the reserve's room follows the files' growth.
    const std::unique_ptr<dun_cluster_header_log_t, void (*)(dun_cluster_header_log_t *)> hold_room(
        chl, dun_chl_hold_room);
    // Declared after hold_room on purpose: locals are destroyed in reverse order, so the mutex is
    // free when dun_chl_hold_room takes it, on the error paths as well.
    dun::MutexLock lock(chl->mutex);
    // The mutex is released in the middle of an append, during writes and syncs, so it does not
    // keep a second append out by itself. Callers must run appends one after another; the flag
    // catches those that do not.
    TRM_ASSERT(!chl->appending, "dun_cluster_header_log_append() is not re-entrant safe.");
    chl->appending = true;
    if (chl->settings_changed) {
        chl->settings_changed = false;
        chl_reread_settings(chl, log);
    }
    std::unordered_set<uint32_t> batch;
    uint64_t fresh = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // A cluster is new only at its first appearance in the batch and only if the index has no
        // entry for it. For clusters 7, 7 and 9, with 9 already indexed, the markers are new,
        // existing, existing and one place is added.
        const bool known = dun_cluster_header_index_get_offset(chl->index, records[i].cluster) !=
                           DUN_CLUSTER_HEADER_INDEX_NO_OFFSET;
        const bool first = batch.insert(records[i].cluster).second;
        records[i].marker = !known && first ? DUN_CLUSTER_HEADER_LOG_MARKER_NEW : DUN_CLUSTER_HEADER_LOG_MARKER_EXISTING;
        // Adds up the markers themselves, so the count depends on the new marker being 1 and the
        // existing one 0.
        fresh += records[i].marker;
    }
    // The log is enlarged before the first round, so the rounds already reckon with the places the
    // new clusters need.
    if (fresh != 0) dun_chl_recompute_log_size(chl, fresh);
    errstack_t *error = chl_append_rounds(chl, log, records, count);
    chl->appending = false;
    return error;
}

errstack_t *dun_cluster_header_log_sync(dun_cluster_header_log_t *chl, log_t *log, bool also_index) {
    dun_cluster_header_log_check(chl);
    dun::MutexLock lock(chl->mutex);
    // The mutex stays held throughout (release is false), so no entry is added between the two
    // syncs. The index follows only after the log succeeded; its records should not reach the disk
    // ahead of the entries they describe.
    errstack_t *error = dun_chl_sync_files(chl, log, false);
    if (error == nullptr && also_index) error = dun_cluster_header_index_sync(chl->index, log);
    return error;
}

void dun_cluster_header_log_settings_changed(dun_cluster_header_log_t *chl) {
    dun_cluster_header_log_check(chl);
    dun::MutexLock lock(chl->mutex);
    // Only sets a flag; the next append reads the settings, so the rewrite pace does not change
    // under an append that is running.
    chl->settings_changed = true;
}

void dun_cluster_header_log_set_cache_calls(const dun_cluster_header_log_cache_calls_t *calls) {
    // The release store pairs with the acquire load in dun_chl_cache_calls: a thread that sees the
    // pointer also sees the table filled in before it was set. The table is not copied and must
    // outlive its use.
    g_chl_cache_calls.store(calls, std::memory_order_release);
}

const dun_cluster_header_log_cache_calls_t *dun_chl_cache_calls() {
    return g_chl_cache_calls.load(std::memory_order_acquire);
}

void dun_cluster_header_log_set_lock_hook(dun_cluster_header_log_lock_hook_fn hook) {
    g_chl_lock_hook.store(hook, std::memory_order_release);
}

dun_cluster_header_log_lock_hook_fn dun_chl_lock_hook() { return g_chl_lock_hook.load(std::memory_order_acquire); }

uint64_t dun_cluster_header_log_get_cluster_count(dun_cluster_header_log_t *chl) {
    dun_cluster_header_log_check(chl);
    // This and the two getters below do not take the log's mutex; the index guards its maps with
    // its own. The result is a snapshot that an append may change at once.
    return dun_cluster_header_index_get_mapped_count(chl->index);
}

uint32_t dun_cluster_header_log_get_highest_cluster(dun_cluster_header_log_t *chl) {
    dun_cluster_header_log_check(chl);
    return dun_cluster_header_index_get_highest_cluster(chl->index);
}

uint32_t dun_cluster_header_log_get_offset(dun_cluster_header_log_t *chl, uint32_t cluster) {
    dun_cluster_header_log_check(chl);
    return dun_cluster_header_index_get_offset(chl->index, cluster);
}

uint64_t dun_cluster_header_log_get_disk_size(dun_cluster_header_log_t *chl) {
    dun_cluster_header_log_check(chl);
    // The log's files and the index file together.
    return dun_wrapper_disk_array_get_byte_size(chl->array) + dun_cluster_header_index_get_disk_size(chl->index);
}

rope_t *dun_cluster_header_log_locate(dun_cluster_header_log_t *chl, uint32_t cluster, uint64_t *byte_offset) {
    dun_cluster_header_log_check(chl);
    // Cluster 0 marks a stale place in the index and never names a real cluster.
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    const uint32_t offset = dun_cluster_header_index_get_offset(chl->index, cluster);
    // A cluster without an entry is no error; the caller gets null and byte_offset is left unset
    // here.
    if (offset == DUN_CLUSTER_HEADER_INDEX_NO_OFFSET) return nullptr;
    return dun_wrapper_disk_array_locate_block(chl->array, offset, byte_offset);
}

void dun_cluster_header_log_get_memory(dun_cluster_header_log_t *chl, dun_cluster_header_log_memory_t *report) {
    dun_cluster_header_log_check(chl);
    {
        // The mutex covers only the read-ahead's count; the index is asked after it is released
        // and takes its own.
        dun::MutexLock lock(chl->mutex);
        report->read_ahead = chl->held * chl->entry_size;
    }
    report->index = dun_cluster_header_index_get_memory(chl->index);
}
