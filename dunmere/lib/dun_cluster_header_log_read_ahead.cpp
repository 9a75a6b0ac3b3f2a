// The cluster header log: the read-ahead thread "CHL_read" and the rewrites it feeds.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Free contiguous slots from the write slot (mutex held, thread not reading).
uint64_t chl_ra_room(dun_cluster_header_log_t *chl) {
    // With nothing held, no run occupies a slot, so writing restarts at slot 0 and the whole
    // buffer counts as one contiguous stretch.
    if (chl->held == 0) {
        chl->write_slot = 0;
        return chl->capacity;
    }
    const uint64_t first = chl->runs.front().first_slot;
    // Runs are dropped from the front, which does not widen the stretch from the write slot to the
    // buffer's end, so it is used however short it is. With capacity 100, write slot 60 and the
    // first run at slot 20, the room is 40; slots 0 to 19 come into use after the wrap.
    if (first < chl->write_slot) return chl->capacity - chl->write_slot;
    // Here the write slot has wrapped behind the oldest run. Equal positions mean a full buffer
    // and give 0. A gap below min_read also counts as none, so the thread stops instead of issuing
    // a tiny read: 20 free slots with min_read 32 yield 0.
    const uint64_t room = first - chl->write_slot;
    return room < chl->min_read ? 0 : room;
}

// Serialises what the cache holds of the run into its slots; the number of entries done.
uint64_t chl_ra_from_cache(dun_cluster_header_log_t *chl, log_t *log, dun_cluster_cache_t *cache, uint64_t slot,
                           uint64_t offset, const uint32_t *clusters, uint64_t n) {
    const dun_cluster_header_log_cache_calls_t *calls = dun_chl_cache_calls();
    // A result of 0 makes the caller read the whole run from the log, so a detached or closed
    // cache needs no separate path.
    if (cache == nullptr || calls == nullptr || !calls->is_open(cache)) return 0;
    uint64_t done = 0;
    for (; done < n; ++done) {
        uint8_t *entry = dun_chl_slot(chl, slot + done);
        // A stale entry still takes up its slot, because slot and log offset must advance together
        // within a run. Zeroing it removes what an earlier run left there.
        if (clusters[done] == 0) {
            memset(entry, 0, chl->entry_size);
            continue;
        }
        dun_cluster_t *cluster = calls->check_out(cache, log, clusters[done]);
        // The first cluster the cache cannot supply ends the loop. The caller reads everything
        // from that entry onwards from the log, even if later clusters are cached.
        if (cluster == nullptr) break;
        // Apart from the offset and the cluster number the header fields are zero, so an entry
        // built from the cache starts with no flags set.
        const dun_cluster_header_log_header_t header{offset + done, 0, clusters[done], 0, 0};
        dun_cluster_header_log_header_write(&header, entry);
        dun_cluster_serialise_header(cluster, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
        calls->check_in(cache, cluster);
    }
    return done;
}

// One read of up to `room` entries (mutex held; released for the I/O). False when reading
// must stop.
bool chl_ra_read_once(dun_cluster_header_log_t *chl, log_t *log, uint64_t room) {
    // An empty buffer restarts at the head of the log. Otherwise reading resumes after the last
    // run, skipping to the next offset the index still regards as current.
    const uint64_t start = chl->held != 0 ? dun_cluster_header_index_next_current(chl->index, chl->next_read)
                                          : chl->head;
    TRM_ASSERT(start != DUN_CLUSTER_HEADER_LOG_NO_OFFSET, "No valid clusters headers in log.");
    TRM_ASSERT(start < chl->log_count, "Log offset is out of range.");
    std::vector<uint32_t> clusters(room);
    // The run is cut at the first cluster number that is already in the locked set. Stale entries
    // have no number to lock and pass through. The numbers inserted here stay in the set while the
    // mutex is released below.
    uint64_t n = dun_chl_count_run(chl, start, room, clusters.data());
    uint64_t locked = 0;
    while (locked < n && (clusters[locked] == 0 || chl->locked.insert(clusters[locked]).second)) ++locked;
    if (locked == 0) {
        // The very first cluster is locked elsewhere, so nothing can be read yet. Returning true
        // after the wait sends the caller round its loop, which tests stop, the fill level and the
        // room again before another attempt.
        condition_wait(chl->lock_condition);
        return true;
    }
    // A run never ends with a stale entry.
    while (clusters[locked - 1] == 0) --locked;
    // Trimming needs no unlocking, since the entries cut off are stale and were never inserted. It
    // ends at index 0 at the latest, because a run starts with a current entry.
    n = locked;
    // Slot and cache are copied while the mutex is held, as the work below runs without it. The
    // slots being filled belong to no run until the push further down, so no reader is handed them
    // half written.
    const uint64_t slot = chl->write_slot;
    dun_cluster_cache_t *cache = chl->cache;
    trm_mutex_unlock(chl->mutex);
    const uint64_t cached = chl_ra_from_cache(chl, log, cache, slot, start, clusters.data(), n);
    errstack_t *error = nullptr;
    // The log supplies the part the cache did not. With n = 8 and cached = 3, five entries are
    // read from offset start + 3 into slot + 3.
    if (cached < n) {
        dun_chl_count_rereads(chl, log, n - cached);
        error = dun_chl_read_raw(chl, log, start + cached, n - cached, dun_chl_slot(chl, slot + cached));
    }
    trm_mutex_lock(chl->mutex);
    // The locks are given up before the error is looked at, so a failed read does not leave
    // clusters locked. The broadcast then lets waiters test the set again.
    for (uint64_t i = 0; i < n; ++i) {
        if (clusters[i] != 0) chl->locked.erase(clusters[i]);
    }
    condition_broadcast(chl->lock_condition);
    // The error is parked for another thread to collect. As runs, held and next_read have not been
    // touched, the slots still count as free, and no further read starts while the error is
    // pending.
    if (error != nullptr) {
        chl->pending_error = error;
        return false;
    }
    std::copy(clusters.begin(), clusters.begin() + static_cast<std::ptrdiff_t>(n),
              chl->slot_clusters.begin() + static_cast<std::ptrdiff_t>(slot));
    chl->runs.push_back({slot, start, n, 0});
    chl->next_read = start + n;
    chl->held += n;
    // A run never wraps, because the room given to it ends at the buffer's end at the latest.
    // Filling the last slot moves the write slot to 0: slot 90 plus 10 entries at capacity 100
    // gives 0.
    chl->write_slot = slot + n == chl->capacity ? 0 : slot + n;
    // The end of the written log has two forms: next_read equal to the tail, or, with the tail
    // wrapped to 0, next_read equal to log_count.
    return chl->next_read != chl->tail && !(chl->tail == 0 && chl->next_read == chl->log_count);
}

// Called with the mutex held. Reads go on until at least low entries are available, and stop
// sooner on an error, a stop request, an empty log, a lack of room or the end of the log. The
// conditions are tested anew for each read because the mutex is released during one.
void chl_ra_read_ahead(dun_cluster_header_log_t *chl, log_t *log) {
    while (chl->pending_error == nullptr && !chl->stop && dun_chl_available(chl) < chl->low &&
           chl->head != DUN_CLUSTER_HEADER_LOG_NO_OFFSET) {
        const uint64_t room = chl_ra_room(chl);
        if (room == 0 || !chl_ra_read_once(chl, log, room)) return;
    }
}

// The thread holds the mutex except while it waits or does I/O. Each round it announces that it is
// idle, sleeps until dun_chl_wake_thread clears idle or stop is set, then fills the buffer. On
// leaving it sets idle again, so that threads waiting for an idle reader are not left hanging.
void chl_ra_thread(void *argument) {
    auto *chl = static_cast<dun_cluster_header_log_t *>(argument);
    dun::MutexLock lock(chl->mutex);
    chl->running = true;
    condition_broadcast(chl->lock_condition);
    while (!chl->stop) {
        chl->idle = true;
        condition_broadcast(chl->lock_condition);
        while (chl->idle && !chl->stop) condition_wait(chl->wake);
        chl->idle = false;
        if (chl->stop) break;
        chl_ra_read_ahead(chl, chl->thread_log);
        condition_broadcast(chl->lock_condition);
    }
    chl->running = false;
    chl->idle = true;
    condition_broadcast(chl->lock_condition);
}

// Forensics for a damaged entry met while rewriting, once: flags bit 0 tells it was done.
void chl_ra_forensics(dun_cluster_header_log_t *chl, log_t *log, const std::string &name, uint32_t cluster,
                      uint64_t offset, const uint8_t *entry, uint32_t *flags) {
    if ((*flags & DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE) == 0) {
        dun_cluster_header_log_collect_forensics(chl, name.c_str(), cluster, offset, entry, log);
    }
    *flags |= DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE;
}

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format. Text beyond 255 characters is cut off.
std::string chl_ra_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string chl_ra_format(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The record for a current held entry of `cluster` at `offset`, its damage repaired.
dun_cluster_header_log_record_t chl_ra_prepare_one(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster,
                                                   uint64_t offset, uint8_t *entry) {
    // The record points into the buffer instead of copying the entry, so the slot must not be
    // dropped before the record has been used.
    dun_cluster_header_log_record_t record{cluster, DUN_CLUSTER_HEADER_LOG_MARKER_EXISTING, entry, 0, 0};
    const unsigned long at = static_cast<unsigned long>(offset);
    const char *failed = "";
    dun_cluster_header_log_header_t header{};
    if (!dun_cluster_header_log_header_read(entry, &header)) {
        // The entry's own header is unreadable, so the serialised cluster header behind it is
        // checked to learn whose data this is. The index decides which cluster was expected here.
        // A match or an unidentifiable content sets the rewrite count to 1; another cluster's data
        // leaves it at 0.
        const uint32_t found = dun_cluster_verify_serialised_header(
            chl->settings, chl->states, log, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE, &failed);
        if (found == cluster) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", cluster,
                    at);
            record.rewrite_count = 1;
        } else if (found != 0) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", found, at);
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "Cluster log entry at offset %lu contains invalid cluster number %u(valid at offset %lu), "
                    "expected %u. Fixed.",
                    at, found, static_cast<unsigned long>(dun_cluster_header_index_get_offset(chl->index, found)),
                    cluster);
            chl_ra_forensics(chl, log,
                             chl_ra_format("cluster log entry at offset %lu contains invalid cluster number %u", at,
                                           found),
                             cluster, offset, entry, &record.flags);
        } else {
            TRM_ASSERT(cluster != 0, "Cluster should be valid!");
            DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u log entry and header are corrupt at offset %lu. Ignored.",
                    cluster, at);
            chl_ra_forensics(chl, log,
                             chl_ra_format("cluster %u and log entry at %u are corrupt", cluster,
                                           static_cast<unsigned>(offset)),
                             cluster, offset, entry, &record.flags);
            record.rewrite_count = 1;
        }
        return record;
    }
    // Flags carry over from the entry read, so an entry whose forensics were already collected is
    // not examined a second time.
    record.flags = header.flags;
    if (header.cluster != cluster) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Cluster log entry at offset %lu contains invalid cluster number %u(valid at offset %lu), expected %u. "
                "Fixed.",
                at, header.cluster,
                static_cast<unsigned long>(dun_cluster_header_index_get_offset(chl->index, header.cluster)), cluster);
        chl_ra_forensics(chl, log,
                         chl_ra_format("cluster log entry at offset %lu contains invalid cluster number %u", at,
                                       header.cluster),
                         cluster, offset, entry, &record.flags);
    } else {
        record.rewrite_count = dun_chl_next_rewrite_count(header.rewrite_count);
    }
    // This optional check looks at the cluster header behind a readable entry header. Its findings
    // are logged, and corruption also triggers forensics, but the entry and its rewrite count stay
    // as they are.
    if (dun_settings_get_integer(chl->settings, DUN_SETTING_ClusterHeaderExtraChecking) == 1) {
        const uint32_t found = dun_cluster_verify_serialised_header(
            chl->settings, chl->states, log, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE, &failed);
        if (found != 0 && found != cluster) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Log entry for cluster header %u contains cluster header %u. Ignoring.",
                    cluster, found);
        } else if (found == 0) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster header in log entry %u is corrupt, failed %s checksum. Ignoring.",
                    cluster, failed);
            chl_ra_forensics(chl, log,
                             chl_ra_format("cluster header in log entry %u is corrupt, failed %s checksum", cluster,
                                           failed),
                             cluster, offset, entry, &record.flags);
        }
    }
    return record;
}

}  // namespace

uint8_t *dun_chl_slot(const dun_cluster_header_log_t *chl, uint64_t slot) {
    return chl->buffer.get() + slot * chl->entry_size;
}

// Counts the entries worth reading in one go, stale ones in between included, and fills clusters
// with their numbers. Short stale gaps are read through; a gap longer than max_gap ends the run.
// With max_gap 2, the numbers 7 0 0 9 0 0 0 give 4: the third trailing zero stops the scan, and
// the result reaches just past the 9.
uint64_t dun_chl_count_run(dun_cluster_header_log_t *chl, uint64_t start, uint64_t room, uint32_t *clusters) {
    // A tail at or before start means the log wraps, so the run ends at the physical end of the
    // log and the rest takes another run.
    const uint64_t limit = chl->tail > start ? chl->tail : chl->log_count;
    uint64_t n = 0;
    uint64_t last_current = 0;
    for (uint64_t offset = start; offset < limit && n < room; ++offset) {
        const uint32_t cluster = dun_cluster_header_index_get_cluster(chl->index, offset);
        clusters[n++] = cluster;
        if (cluster != 0) {
            last_current = n;
        } else if (n - last_current > chl->max_gap) {
            break;
        }
    }
    TRM_ASSERT(n != 0 && clusters[0] != 0, "The first log index must have a valid entry.");
    return last_current;
}

// Turns up to w held entries into records, marking them used without freeing their slots. The
// caller settles them afterwards with dun_chl_drop_used, or takes the marks back with
// dun_chl_forget_used. Entries that went stale since they were read are counted in passed and do
// not count towards w.
void dun_chl_prepare_rewrites(dun_cluster_header_log_t *chl, log_t *log, uint64_t w,
                              std::vector<dun_cluster_header_log_record_t> *records, uint64_t *passed) {
    records->clear();
    *passed = 0;
    for (dun_chl_run &run : chl->runs) {
        while (run.used < run.count && records->size() < w) {
            const uint64_t offset = run.offset + run.used;
            uint8_t *entry = dun_chl_slot(chl, run.first_slot + run.used);
            ++run.used;
            const uint32_t cluster = dun_cluster_header_index_get_cluster(chl->index, offset);
            if (cluster == 0) {
                ++*passed;
                continue;
            }
            records->push_back(chl_ra_prepare_one(chl, log, cluster, offset, entry));
        }
        if (records->size() >= w) break;
    }
}

// Frees what dun_chl_prepare_rewrites marked. A partly used run keeps its remainder: slot 10,
// offset 100, count 5 with 2 used becomes slot 12, offset 102, count 3. The slots may be
// overwritten by the next read, so records pointing into them are finished by then.
void dun_chl_drop_used(dun_cluster_header_log_t *chl) {
    uint64_t dropped = 0;
    while (!chl->runs.empty() && chl->runs.front().used != 0) {
        dun_chl_run &run = chl->runs.front();
        dropped += run.used;
        if (run.used < run.count) {
            run.first_slot += run.used;
            run.offset += run.used;
            run.count -= run.used;
            run.used = 0;
            break;
        }
        chl->runs.pop_front();
    }
    TRM_ASSERT(dropped <= chl->held, "Not enough data to remove.");
    chl->held -= dropped;
}

void dun_chl_forget_used(dun_cluster_header_log_t *chl) {
    // The entries stay held, so the next preparation hands out the same ones again.
    for (dun_chl_run &run : chl->runs) run.used = 0;
}

void dun_chl_drop_all(dun_cluster_header_log_t *chl) {
    chl->runs.clear();
    chl->held = 0;
    chl->write_slot = 0;
}

void dun_chl_wake_thread(dun_cluster_header_log_t *chl) {
    if (!chl->idle) return;
    // Idle is cleared here and not left to the thread, so a caller that waits right afterwards
    // sees the reader as busy even before it has been scheduled.
    chl->idle = false;
    condition_signal(chl->wake);
}

// Called with the mutex held. It wakes the reader even if entries are already held, then blocks
// until there is an entry or a pending error. The reader going idle with neither trips the
// assertion.
void dun_chl_wait_read_ahead(dun_cluster_header_log_t *chl) {
    dun_chl_wake_thread(chl);
    if (chl->held != 0) return;
    bool waited = false;
    while (chl->held == 0 && chl->pending_error == nullptr && !chl->idle) {
        condition_wait(chl->lock_condition);
        waited = true;
    }
    TRM_ASSERT(chl->held != 0 || chl->pending_error != nullptr, "Waiting for read thread, but it isn't awake.");
    if (waited && chl->statistics != nullptr) {
        dun_statistics_add(chl->statistics, chl->thread_log, DUN_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
    }
}

errstack_t *dun_chl_start_thread(dun_cluster_header_log_t *chl, log_t *log) {
    chl->thread_log = log;
    // Sizes are set in bytes but used in entries. The lower bound of 1 byte keeps min_read at one
    // entry or more.
    chl->min_read = misc_div_round_up(
        static_cast<uint64_t>(std::max<int64_t>(1, dun_settings_get_integer(chl->settings,
                                                                            DUN_SETTING_ClusterHeaderMinReadSize_))),
        chl->entry_size);
    chl->capacity = misc_div_round_up(
        static_cast<uint64_t>(dun_settings_get_integer(chl->settings, DUN_SETTING_ClusterHeaderBufferSize)),
        chl->entry_size);
    chl->buffer.reset(new uint8_t[chl->capacity * chl->entry_size]);
    chl->slot_clusters.assign(chl->capacity, 0);
    dun_chl_drop_all(chl);
    chl->wake = condition_create(chl->mutex);
    chl->idle = true;
    chl->stop = false;
    // The new thread needs this mutex before it can set running, so its broadcast cannot slip past
    // before the wait below begins.
    dun::MutexLock lock(chl->mutex);
    chl->thread = trm_thread_create(chl_ra_thread, chl, "CHL_read");
    while (!chl->running) condition_wait(chl->lock_condition);
    return nullptr;
}

void dun_chl_stop_thread(dun_cluster_header_log_t *chl) {
    if (chl->thread == nullptr) return;
    {
        dun::MutexLock lock(chl->mutex);
        chl->stop = true;
        condition_signal(chl->wake);
    }
    // The join comes before anything is released, because the thread fills buffer slots without
    // holding the mutex.
    trm_thread_join(chl->thread);
    chl->thread = nullptr;
    dun_chl_drop_all(chl);
    condition_destroy(chl->wake);
    chl->wake = nullptr;
    chl->buffer.reset();
    chl->slot_clusters.clear();
    if (chl->pending_error != nullptr) es_destroy(chl->pending_error);
    chl->pending_error = nullptr;
}

// Registers count entries as a run at slot 0, the slot number returned. It needs an empty buffer
// and an idle reader; reading ahead then resumes behind the run.
uint64_t dun_chl_hold_run(dun_cluster_header_log_t *chl, uint64_t offset, uint64_t count) {
    TRM_ASSERT(chl->held == 0 && chl->idle, "Read-ahead busy while entries are moved.");
    chl->runs.push_back({0, offset, count, 0});
    chl->held = count;
    chl->write_slot = count == chl->capacity ? 0 : count;
    chl->next_read = offset + count;
    return 0;
}

void dun_cluster_header_log_attach_cache(dun_cluster_header_log_t *chl, dun_cluster_cache_t *cache) {
    dun_cluster_header_log_check(chl);
    // A read in progress uses its copy of the cache pointer without the mutex. Waiting for idle
    // ensures that no read still uses the old cache once this returns.
    dun::MutexLock lock(chl->mutex);
    while (!chl->idle) condition_wait(chl->lock_condition);
    chl->cache = cache;
}

void dun_cluster_header_log_detach_cache(dun_cluster_header_log_t *chl) {
    dun_cluster_header_log_attach_cache(chl, nullptr);
}
