// The cluster header log: open (tail scan, index rebuild, the open-time move, reconciliation
// with the body tree) and close.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

constexpr const char *kChlOpenAffinity = "DUCH";
constexpr int64_t kChlPlaybackParser = 7;
constexpr uint8_t kChlModifiedHeader = 0x02;
constexpr uint8_t kChlModifiedBody = 0x04;

// A buffer for the reads of up to `entries` entries (at least one) of a piece: only as large as
// what is read, and not cleared, since every read fills what it uses. A zeroed buffer of the
// whole piece (ClusterHeaderBufferSize) cost most of a small pool's open.
std::unique_ptr<uint8_t[]> chl_open_buffer(const dun_cluster_header_log_t *chl, uint64_t piece, uint64_t entries) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[std::max<uint64_t>(1, std::min(piece, entries)) * chl->entry_size]);
}

uint64_t chl_open_setting(const dun_settings_t *settings, uint32_t id) {
    const int64_t value = dun_settings_get_integer(settings, id);
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

// Keeps the first error; later ones are dropped.
void chl_open_keep(errstack_t **first, errstack_t *error) {
    if (error == nullptr) return;
    if (*first == nullptr) {
        *first = error;
    } else {
        es_destroy(error);
    }
}

// The files: the disk array and its buffered reader.
errstack_t *chl_open_files(dun_cluster_header_log_t *chl, log_t *log, const char *pool_directory) {
    const std::string name = std::string(pool_directory) + DUN_CLUSTER_HEADER_LOG_NAME;
    bool created = false;
    errstack_t *error = dun_wrapper_disk_array_open(
        chl->statistics, log, &chl->array,
        dun_settings_get_boolean(chl->settings, DUN_SETTING_FileAffinities) ? kChlOpenAffinity : nullptr, name.c_str(),
        DUN_CLUSTER_HEADER_LOG_SUFFIX,
        static_cast<uint32_t>(chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderFileCount)),
        chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderFileBlocksPerRun),
        static_cast<uint32_t>(chl->entry_size),
        static_cast<uint32_t>(std::min<uint64_t>(chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderFileGrowth),
                                                 UINT32_MAX)),
        false, &created);
    if (error != nullptr) return error;
    if (created) DUN_LOG(log, LOG_LEVEL_WARNING, "The cluster header log is missing or damaged. Recreating...");
    chl->buffered = dun_wrapper_buffered_disk_array_create(
        chl->statistics, log, chl->array, 0,
        static_cast<uint32_t>(chl_open_setting(chl->settings, DUN_SETTING_OptimumBlockTransferSize)));
    chl->log_count = dun_wrapper_disk_array_get_block_count(chl->array);
    chl->log_size = 0;
    return nullptr;
}

// The persistent states take the tail and time stamp found.
void chl_open_fix_states(dun_cluster_header_log_t *chl) {
    dun_states_set(chl->states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, static_cast<int64_t>(chl->tail));
    dun_states_set(chl->states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, static_cast<int64_t>(chl->next_time_stamp - 1));
}

// Whether a whole entry sits at `offset`: a readable entry header of that place whose data
// verifies as the cluster it names.
bool chl_open_whole(dun_cluster_header_log_t *chl, log_t *log, uint64_t offset, const uint8_t *entry,
                    dun_cluster_header_log_header_t *header, const char **failed) {
    return dun_cluster_header_log_header_read(entry, header) && header->offset == offset &&
           dun_cluster_verify_serialised_header(chl->settings, chl->states, log,
                                                entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE, failed) == header->cluster;
}

// The true tail and next time stamp from the entries (mutex held); the states are fixed after
// the index is open. *past_states tells that the scan found entries written after the states
// were last saved, or a tear among them: the files may hold more such entries beyond the tail.
//
// Entries past the saved time stamp were written after the states last reached the disk, and a
// power cut can have kept any of them and lost others. An entry of that newest run that is
// torn (unreadable, misplaced, or a new entry header over old data) ends the run: the tail
// stays before it, so the clusters whose new entries were lost keep their older ones and the
// space those would have taken is free again.
errstack_t *chl_open_scan(dun_cluster_header_log_t *chl, log_t *log, uint64_t piece, bool *past_states) {
    const uint64_t n = chl->log_count;
    const int64_t saved_tail = dun_states_get(chl->states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    const int64_t saved_stamp = dun_states_get(chl->states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    chl->tail = 0;
    chl->next_time_stamp = 1;
    bool torn = false;
    if (n > 0) {
        const std::unique_ptr<uint8_t[]> buffer = chl_open_buffer(chl, piece, n);
        uint64_t at = saved_tail >= 1 && static_cast<uint64_t>(saved_tail) <= n ? static_cast<uint64_t>(saved_tail) - 1
                                                                                 : n - 1;
        bool found_newest = false;
        bool done = false;
        for (uint64_t scanned = 0; scanned < n && !done;) {
            const uint64_t count = std::min({piece, n - scanned, n - at});
            TRM_ASSERT(at + count <= n, "Log offset is larger than log count.");
            if (errstack_t *error = dun_chl_read_raw(chl, log, at, count, buffer.get())) return error;
            for (uint64_t i = 0; i < count && !done; ++i) {
                const uint64_t offset = at + i;
                const uint8_t *entry = buffer.get() + i * chl->entry_size;
                dun_cluster_header_log_header_t header{};
                const char *failed = "";
                if (!dun_cluster_header_log_header_read(entry, &header)) {
                    DUN_LOG(log, LOG_LEVEL_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                            static_cast<unsigned long>(offset));
                } else if (header.offset != offset) {
                    DUN_LOG(log, LOG_LEVEL_WARNING,
                            "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                            static_cast<unsigned long>(header.offset), static_cast<unsigned long>(offset));
                } else if (header.time_stamp < chl->next_time_stamp) {
                    done = found_newest;
                    continue;
                } else if (chl_open_whole(chl, log, offset, entry, &header, &failed)) {
                    chl->tail = offset + 1;
                    chl->next_time_stamp = header.time_stamp + 1;
                    found_newest = true;
                    continue;
                } else {
                    // A power cut can leave a new entry header over old data: such an entry was
                    // never completed, and counts as not written.
                    DUN_LOG(log, LOG_LEVEL_WARNING,
                            "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s checksum. "
                            "Ignoring.",
                            static_cast<unsigned long>(offset), *failed != '\0' ? failed : "cluster number");
                }
                if (found_newest && saved_stamp >= 1 && chl->next_time_stamp > static_cast<uint64_t>(saved_stamp)) {
                    DUN_LOG(log, LOG_LEVEL_WARNING,
                            "The cluster header log entries written after the states were saved end at the torn "
                            "entry at offset %lu.",
                            static_cast<unsigned long>(offset));
                    torn = true;
                    done = true;
                }
            }
            scanned += count;
            at = at + count == n ? 0 : at + count;
        }
    }
    *past_states = torn || static_cast<int64_t>(chl->next_time_stamp) > saved_stamp + 1;
    if (static_cast<int64_t>(chl->tail) != saved_tail) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "The cluster header log tail offset state %lu is invalid. Found %lu. Fixed.",
                static_cast<unsigned long>(saved_tail), static_cast<unsigned long>(chl->tail));
    }
    if (static_cast<int64_t>(chl->next_time_stamp) != saved_stamp + 1) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "The cluster header log time stamp state %lu is invalid. Found %lu. Fixed.",
                static_cast<unsigned long>(saved_stamp + 1), static_cast<unsigned long>(chl->next_time_stamp));
    }
    // Entries past the saved states were written after the last complete sync, so index records
    // for them may have reached the disk while the entries were cut short: the index opens
    // against the saved states, and the log rebuilds the rest from its checked entries. Saved
    // states ahead of the entries found are replaced first.
    if (saved_stamp < 0 || static_cast<uint64_t>(saved_stamp) + 1 > chl->next_time_stamp) chl_open_fix_states(chl);
    return nullptr;
}

// After an unclean shutdown, or when the scan found entries written after the states were
// saved: whole entries that a power cut kept beyond the tail, in the free part of the files
// (they were written after the last sync, and the log never writes past the head without
// one), are zeroed and the zeros synced before anything else is written. They carry the time
// stamps the log hands out next at their offsets, so a later open would take one of them for
// an entry written after the ones before it and map its cluster to an older header (mutex
// held; the head is known).
errstack_t *chl_open_clear_beyond(dun_cluster_header_log_t *chl, log_t *log, uint64_t piece) {
    const uint64_t n = chl->log_count;
    // The free entries from the tail round to the head, as far as the files hold them: [from, to).
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (chl->head == DUN_CLUSTER_HEADER_LOG_NO_OFFSET) {
        ranges.push_back({0, n});
    } else if (chl->head > chl->tail) {
        ranges.push_back({chl->tail, std::min(chl->head, n)});
    } else if (chl->head < chl->tail) {
        ranges.push_back({chl->tail, n});
        ranges.push_back({0, std::min(chl->head, n)});
    }
    uint64_t longest = 0;
    for (const auto &[from, to] : ranges) longest = std::max(longest, to - from);
    const std::unique_ptr<uint8_t[]> buffer = chl_open_buffer(chl, piece, longest);
    std::vector<uint64_t> cleared;
    for (const auto &[from, to] : ranges) {
        for (uint64_t at = from; at < to;) {
            const uint64_t count = std::min(piece, to - at);
            if (errstack_t *error = dun_chl_read_raw(chl, log, at, count, buffer.get())) return error;
            for (uint64_t i = 0; i < count; ++i) {
                dun_cluster_header_log_header_t header{};
                const char *failed = "";
                const uint8_t *entry = buffer.get() + i * chl->entry_size;
                if (dun_cluster_header_log_header_read(entry, &header) && header.time_stamp >= chl->next_time_stamp &&
                    chl_open_whole(chl, log, at + i, entry, &header, &failed)) {
                    cleared.push_back(at + i);
                }
            }
            at += count;
        }
    }
    if (cleared.empty()) return nullptr;
    DUN_LOG(log, LOG_LEVEL_WARNING,
            "%lu cluster header log entries written after the tail offset %lu before an unclean shutdown are "
            "cleared.",
            static_cast<unsigned long>(cleared.size()), static_cast<unsigned long>(chl->tail));
    memset(buffer.get(), 0, chl->entry_size);
    errstack_t *error = nullptr;
    for (uint64_t offset : cleared) {
        const trm_buffered_disk_array_piece_t zeros{buffer.get(), 1};
        uint64_t grown = 0;
        error = dun_wrapper_buffered_disk_array_write_vector(chl->statistics, log, chl->buffered,
                                                             TRM_BUFFERED_DISK_ARRAY_WRITE, offset, &zeros, 1, &grown);
        if (error != nullptr) break;
    }
    if (error == nullptr) error = dun_chl_sync_files(chl, log, false);
    if (error != nullptr) es_push(error, "Error writing cluster header log.");
    return error;
}

// The index record for an entry read during a rebuild; *normal tells a trusted one. An entry
// is trusted only as the one the log wrote at that place in its sequence (`expected_stamp`)
// with a data part that verifies as its cluster: after a power cut an unsynced entry can hold
// a new entry header over old data, or an old entry that the cut put back, and mapping either
// would hide the cluster's last durable header.
dun_cluster_header_log_record_t chl_open_rebuild_record(dun_cluster_header_log_t *chl, log_t *log, uint64_t offset,
                                                        uint64_t expected_stamp, uint8_t *entry, bool *normal) {
    dun_cluster_header_log_record_t record{0, DUN_CLUSTER_HEADER_LOG_MARKER_EXISTING, entry, 0, 0};
    dun_cluster_header_log_header_t header{};
    *normal = false;
    const char *failed = "";
    const uint32_t found = dun_cluster_verify_serialised_header(chl->settings, chl->states, log,
                                                                entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE, &failed);
    if (dun_cluster_header_log_header_read(entry, &header)) {
        if (header.offset == offset && header.time_stamp == expected_stamp && found == header.cluster) {
            record.cluster = header.cluster;
            record.rewrite_count = header.rewrite_count;
            record.flags = header.flags;
            *normal = true;
            return record;
        }
        if (header.offset == offset && header.time_stamp == expected_stamp) {
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s checksum. Ignoring.",
                    static_cast<unsigned long>(offset), found == 0 ? failed : "cluster number");
        }
        return record;
    }
    if (found != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", found,
                static_cast<unsigned long>(offset));
        record.cluster = found;
        record.rewrite_count = DUN_CLUSTER_HEADER_LOG_REBUILT_REWRITE_COUNT;
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                static_cast<unsigned long>(offset));
    }
    return record;
}

// Rebuilds what the index lacks from the log's entries (mutex held).
errstack_t *chl_open_rebuild_index(dun_cluster_header_log_t *chl, log_t *log, uint64_t piece) {
    const uint64_t n_log = chl->log_count;
    const uint64_t tail = chl->tail;
    const uint64_t p = chl->next_time_stamp;
    const uint64_t q = dun_cluster_header_index_get_next_time_stamp(chl->index);
    TRM_ASSERT(n_log != 0, "Can't rebuild index from an empty log.");
    uint64_t n = 0;
    uint64_t dummies = 0;
    const char *label = nullptr;
    errstack_t *error = nullptr;
    if (q == 1) {
        TRM_ASSERT(q < p, "No dummy clusters to add.");
        n = n_log;
        if (n_log < p - 1) {
            dun_cluster_header_index_set_next_time_stamp(chl->index, p - n_log);
        } else {
            dummies = n_log - (p - 1);
        }
        if (tail != 0 && tail != n_log) {
            error = dun_cluster_header_index_append_dummies(chl->index, log, tail, 0);
            dun_chl_recompute_head(chl);
        }
        label = "Complete";
    } else {
        n = p - q;
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "The entries are missing from the tail of the cluster header log index. Log count %lu, tail offset "
                "%lu, missing log count %lu. Disk sizes: Index %lu, Log %lu.",
                static_cast<unsigned long>(n_log), static_cast<unsigned long>(tail), static_cast<unsigned long>(n),
                static_cast<unsigned long>(dun_cluster_header_index_get_disk_size(chl->index)),
                static_cast<unsigned long>(dun_wrapper_disk_array_get_byte_size(chl->array)));
        label = "Partial";
    }
    uint64_t at = (tail + n_log - n % n_log) % n_log;
    TRM_ASSERT(at < n_log, "Log offset is out of boundary.");
    trm_progress_t *progress = dun_progress_create(log, "Rebuilding cluster header log index", n, nullptr);
    dun_progress_start(progress);
    const std::unique_ptr<uint8_t[]> buffer = chl_open_buffer(chl, piece, n);
    std::vector<dun_cluster_header_log_record_t> records;
    uint64_t done = 0;
    while (error == nullptr && done < n) {
        if ((error = dun_progress_check_cancel(progress, done)) != nullptr) break;
        const uint64_t count = std::min({piece, n - done, n_log - at});
        if ((error = dun_chl_read_raw(chl, log, at, count, buffer.get())) != nullptr) break;
        records.clear();
        uint64_t stamp = dun_cluster_header_index_get_next_time_stamp(chl->index);
        for (uint64_t i = 0; i < count; ++i) {
            bool normal = false;
            records.push_back(
                chl_open_rebuild_record(chl, log, at + i, stamp, buffer.get() + i * chl->entry_size, &normal));
            if (!normal && dummies != 0) {
                records.back().marker = DUN_CLUSTER_HEADER_LOG_MARKER_DUMMY;
                records.back().cluster = 0;
                --dummies;
            } else {
                ++stamp;
            }
        }
        if ((error = dun_cluster_header_index_append(chl->index, log, records.data(), count, at)) != nullptr) break;
        dun_chl_recompute_head(chl);
        done += count;
        at = at + count == n_log ? 0 : at + count;
        dun_progress_update(progress, done);
    }
    if (error == nullptr && at != tail && at != 0) {
        error = es_create(DUN_ERROR_CORRUPT, "Unexpected log offset.");
    }
    if (error == nullptr && dummies != 0) error = es_create(DUN_ERROR_CORRUPT, "Invalid entries isn't 0 after rebuild.");
    if (error == nullptr) error = dun_cluster_header_index_sync(chl->index, log);
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    if (error != nullptr) {
        es_push(error, "Error rebuilding cluster header log index.");
        return error;
    }
    DUN_LOG(log, LOG_LEVEL_WARNING, "%s cluster header log index rebuild finished. %lu index entries rebuilt.", label,
            static_cast<unsigned long>(n));
    return nullptr;
}

// A log with no free entry at all cannot move one: it grows when its tail stands at its end,
// where new entries go into the files' next blocks; otherwise the open fails (mutex held).
errstack_t *chl_open_make_room(dun_cluster_header_log_t *chl, log_t *log) {
    if (dun_chl_available(chl) != 0) return nullptr;
    if (chl->tail != chl->log_size || chl->log_size + chl->critical + 1 > UINT32_MAX) {
        return es_create(DUN_ERROR_CORRUPT,
                         "The cluster header log is full and no entry can be moved. Tail offset %lu, head offset %lu, "
                         "log size %lu.",
                         static_cast<unsigned long>(chl->tail), static_cast<unsigned long>(chl->head),
                         static_cast<unsigned long>(chl->log_size));
    }
    DUN_LOG(log, LOG_LEVEL_WARNING, "The cluster header log is full at open. Its size grows from %lu to %lu entries.",
            static_cast<unsigned long>(chl->log_size), static_cast<unsigned long>(chl->log_size + chl->critical + 1));
    chl->log_size += chl->critical + 1;
    return nullptr;
}

// Whether the index agrees with the log: the same next time stamp, and its next record at the
// log's tail (a tail of 0 starts a lap, where the index starts again too).
bool chl_open_index_agrees(dun_cluster_header_log_t *chl) {
    if (dun_cluster_header_index_get_next_time_stamp(chl->index) != chl->next_time_stamp) return false;
    return chl->tail == 0 || dun_cluster_header_index_get_position(chl->index) == chl->tail;
}

// Rebuilds what the index lacks from the entries (mutex held). An index that disagrees with
// the log, or that a rebuild finds damaged (code 6), is discarded and rebuilt whole.
errstack_t *chl_open_index(dun_cluster_header_log_t *chl, log_t *log, uint64_t piece) {
    errstack_t *error = nullptr;
    if (dun_cluster_header_index_get_next_time_stamp(chl->index) < chl->next_time_stamp) {
        error = chl_open_rebuild_index(chl, log, piece);
    }
    if (error == nullptr && !chl_open_index_agrees(chl)) {
        error = es_create(DUN_ERROR_CORRUPT,
                          "The cluster header log index does not match the log. Index next time stamp %lu, offset "
                          "%lu; log next time stamp %lu, tail offset %lu.",
                          static_cast<unsigned long>(dun_cluster_header_index_get_next_time_stamp(chl->index)),
                          static_cast<unsigned long>(dun_cluster_header_index_get_position(chl->index)),
                          static_cast<unsigned long>(chl->next_time_stamp), static_cast<unsigned long>(chl->tail));
    }
    if (error == nullptr || es_get_code(error) != DUN_ERROR_CORRUPT) return error;
    if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
    es_destroy(error);
    DUN_LOG(log, LOG_LEVEL_WARNING, "The cluster header log index is discarded and rebuilt from the log.");
    if ((error = dun_cluster_header_index_discard(chl->index, log, chl->log_count)) != nullptr) return error;
    chl->head = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    if (chl->next_time_stamp > 1 && (error = chl_open_rebuild_index(chl, log, piece)) != nullptr) return error;
    if (!chl_open_index_agrees(chl)) {
        return es_create(DUN_ERROR_CORRUPT, "The cluster header log index rebuilt from the log does not match it.");
    }
    return nullptr;
}

// Moves current entries from the head to the tail until the space is above C (mutex held).
errstack_t *chl_open_move(dun_cluster_header_log_t *chl, log_t *log) {
    DUN_LOG(log, LOG_LEVEL_NOTICE, "The cluster header log is in critical low space during open.");
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Moving cluster header log entries to create more space after tail offset.");
    const uint64_t start_available = dun_chl_available(chl);
    trm_progress_t *progress =
        dun_progress_create(log, "Moving cluster header log entries", chl->critical + 1 - start_available, nullptr);
    dun_progress_start(progress);
    std::vector<uint32_t> clusters(chl->capacity);
    std::vector<dun_cluster_header_log_record_t> records;
    errstack_t *error = nullptr;
    uint64_t available = start_available;
    while (error == nullptr && dun_chl_available(chl) <= chl->critical) {
        if ((error = chl_open_make_room(chl, log)) != nullptr) break;
        const uint64_t count = dun_chl_count_run(chl, chl->head, chl->capacity, clusters.data());
        dun_chl_count_rereads(chl, log, count);
        if ((error = dun_chl_read_raw(chl, log, chl->head, count, dun_chl_slot(chl, 0))) != nullptr) break;
        std::copy(clusters.begin(), clusters.begin() + static_cast<std::ptrdiff_t>(count), chl->slot_clusters.begin());
        dun_chl_hold_run(chl, chl->head, count);
        uint64_t passed = 0;
        dun_chl_prepare_rewrites(chl, log, count, &records, &passed);
        uint64_t written = 0;
        while (error == nullptr && written < records.size()) {
            dun_chl_roll_over(chl, log);
            // Never past the head: a piece overlapping entries not yet moved would pass the guard.
            const uint64_t piece = std::min<uint64_t>(records.size() - written, dun_chl_writable(chl));
            error = dun_chl_write_entries(chl, log, records.data() + written, piece, 0, false);
            written += piece;
        }
        if (error != nullptr) {
            dun_chl_drop_all(chl);
            break;
        }
        dun_chl_drop_used(chl);
        dun_chl_drop_all(chl);
        const uint64_t now = dun_chl_available(chl);
        TRM_ASSERT(now >= available, "Less available space.");
        available = now;
        dun_progress_update(progress, std::min(now - start_available, chl->critical + 1 - start_available));
    }
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    if (error != nullptr) es_push(error, "Error moving cluster header entries.");
    return error;
}

// Brings one cluster above the body tree's prepared limit into line with its body.
errstack_t *chl_open_reconcile_one(dun_cluster_header_log_t *chl, log_t *log, uint32_t number) {
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_header_log_read(chl, log, number, &cluster);
    if (error != nullptr) return error;
    bool read_body = dun_cluster_get_blocklet_count(cluster) != 0;
    if (!read_body) error = dun_cluster_body_tree_body_exists(chl->body_tree, log, number, false, &read_body);
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    if (error == nullptr && read_body) error = dun_cluster_body_tree_read(chl->body_tree, log, number, body);
    if (error == nullptr) {
        error = dun_cluster_attach_body(cluster, log, chl->statistics, body, true, nullptr);
        if (error == nullptr) body = nullptr;
    }
    if (body != nullptr) dun_cluster_body_destroy(body);
    const uint8_t modified = dun_cluster_get_modified(cluster);
    const bool rewritten = error == nullptr && (modified & kChlModifiedBody) != 0;
    if (rewritten) {
        int64_t delta = 0;
        error = dun_cluster_body_tree_write(chl->body_tree, log, number, dun_cluster_get_body(cluster), true, &delta);
    }
    if (error == nullptr && (modified & kChlModifiedHeader) != 0) {
        dun_cluster_header_log_record_t record{number, 0, dun_cluster_header_log_serialise(chl, cluster), 0, 0};
        error = dun_cluster_header_log_append(chl, log, &record, 1);
        trm_mem_free(record.entry);
    }
    // The rewritten body replaces the old one only under a durable header that describes it.
    if (error == nullptr && rewritten) error = dun_cluster_header_log_sync(chl, log, false);
    if (error == nullptr && rewritten) error = dun_cluster_body_tree_replace(chl->body_tree, log, number);
    dun_cluster_set_clean(cluster);
    dun_cluster_pool_put(chl->cluster_pool, cluster);
    return error;
}

// How many of the blocklets the cluster's durable header places in the body read back from it,
// of *total; a header of its own for each body, as the count marks what it finds damaged.
uint32_t chl_open_described(dun_cluster_header_log_t *chl, log_t *log, uint32_t number,
                            const dun_cluster_body_t *body, dun_cluster_context_t *context, uint32_t *total) {
    *total = 0;
    dun_cluster_t *cluster = nullptr;
    if (errstack_t *error = dun_cluster_header_log_read(chl, log, number, &cluster)) {
        es_destroy(error);
        return 0;
    }
    const uint32_t described = dun_cluster_count_described_blocklets(cluster, log, context, body, total);
    dun_cluster_pool_put(chl->cluster_pool, cluster);
    return described;
}

// Which body a cut left the cluster's durable header describing: the ".dat" while it holds every
// blocklet the header places (a header older than a rewrite's, or a body grown in place), else
// the ".tmp" when that does (the rewrite's header became durable before its body was put in
// place), else whichever holds more of them.
bool chl_open_judge(void *context, log_t *log, uint32_t number, const dun_cluster_body_t *body,
                    const dun_cluster_body_t *temporary) {
    auto *chl = static_cast<dun_cluster_header_log_t *>(context);
    dun_cluster_context_t *hashing = dun_cluster_context_create(chl->settings);
    uint32_t total = 0;
    const uint32_t in_body = chl_open_described(chl, log, number, body, hashing, &total);
    bool keep = false;
    if (in_body < total) {
        const uint32_t in_temporary = chl_open_described(chl, log, number, temporary, hashing, &total);
        keep = in_temporary == total || in_temporary > in_body;
    }
    dun_cluster_context_destroy(hashing);
    return keep;
}

errstack_t *chl_open_reconcile(dun_cluster_header_log_t *chl, log_t *log) {
    const uint32_t prepared = dun_cluster_body_tree_get_prepared_limit(chl->body_tree);
    const uint32_t highest = dun_cluster_header_index_get_highest_cluster(chl->index);
    if (highest < prepared) {
        dun_cluster_header_index_set_highest_cluster(chl->index, prepared);
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "The cluster header log is too small. Index had %u log entries, changed it to match the number of "
                "cluster bodies of %u.",
                highest, prepared);
        return nullptr;
    }
    if (prepared == highest || chl->analysis ||
        dun_settings_get_integer(chl->settings, DUN_SETTING_BlockletParser) == kChlPlaybackParser) {
        return nullptr;
    }
    errstack_t *error = nullptr;
    for (uint64_t number = uint64_t{prepared} + 1; number <= highest && error == nullptr; ++number) {
        error = chl_open_reconcile_one(chl, log, static_cast<uint32_t>(number));
    }
    dun_cluster_body_tree_set_prepared_limit(chl->body_tree, highest);
    DUN_LOG(log, LOG_LEVEL_WARNING, "Changed the cluster body count from %u to match the cluster header log count of %u.",
            prepared, highest);
    return error;
}

// Undoes an open or closes: the first error met.
errstack_t *chl_open_teardown(dun_cluster_header_log_t *chl, log_t *log) {
    errstack_t *first = nullptr;
    dun_chl_stop_thread(chl);
    chl->head_guard = DUN_CLUSTER_HEADER_LOG_DEAD_HEAD;
    chl->tail_guard = DUN_CLUSTER_HEADER_LOG_DEAD_TAIL;
    if (chl->index != nullptr) chl_open_keep(&first, dun_cluster_header_index_close(chl->index, log));
    if (chl->buffered != nullptr) dun_wrapper_buffered_disk_array_destroy(chl->statistics, log, chl->buffered);
    if (chl->array != nullptr) chl_open_keep(&first, dun_wrapper_disk_array_close(chl->statistics, log, chl->array));
    if (chl->lock_condition != nullptr) condition_destroy(chl->lock_condition);
    if (chl->mutex != nullptr) trm_mutex_destroy(chl->mutex);
    delete chl;
    return first;
}

// Steps after the object is set up; the caller tears down on failure.
errstack_t *chl_open_steps(dun_cluster_header_log_t *chl, log_t *log, const char *pool_directory) {
    if (errstack_t *error = chl_open_files(chl, log, pool_directory)) return error;
    const uint64_t piece = std::max<uint64_t>(
        1, misc_div_round_up(chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderBufferSize), chl->entry_size));
    bool past_states = false;
    {
        dun::MutexLock lock(chl->mutex);
        if (errstack_t *error = chl_open_scan(chl, log, piece, &past_states)) return error;
    }
    if (errstack_t *error = dun_cluster_header_index_open(chl->settings, log, chl->statistics, chl->states,
                                                          pool_directory, chl->log_count, &chl->index)) {
        return error;
    }
    {
        dun::MutexLock lock(chl->mutex);
        chl_open_fix_states(chl);
        if (errstack_t *error = chl_open_index(chl, log, piece)) return error;
    }
    if (errstack_t *error = dun_chl_start_thread(chl, log)) return error;
    dun::MutexLock lock(chl->mutex);
    chl->low = misc_div_round_up(chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderLowSpaceThreshold),
                                 chl->entry_size);
    chl->critical = misc_div_round_up(
        chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold), chl->entry_size);
    chl->max_gap = misc_div_round_up(chl_open_setting(chl->settings, DUN_SETTING_RetrieveMaxGapSize), chl->entry_size);
    chl->base_ratio = static_cast<uint32_t>(chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderBaseRewriteRatio));
    chl->grades = static_cast<uint32_t>(chl_open_setting(chl->settings, DUN_SETTING_ClusterHeaderLowSpaceGrades));
    chl->head = chl->tail;
    dun_chl_recompute_head(chl);
    dun_chl_recompute_log_size(chl, 0);
    // The guard is the head before anything moves, and only a sync moves it on: a write onto the
    // slot of an entry the move rewrote, by the move or by a later append, syncs first, so that
    // entry's only durable copy is never lost.
    chl->guard = chl->head;
    if (past_states || dun_states_get(chl->states, DUN_STATES_UNCLEAN_SHUTDOWN) == 1) {
        if (errstack_t *error = chl_open_clear_beyond(chl, log, piece)) return error;
    }
    if (dun_chl_available(chl) <= chl->critical) {
        if (errstack_t *error = chl_open_move(chl, log)) return error;
    }
    const bool unclean = past_states || dun_states_get(chl->states, DUN_STATES_UNCLEAN_SHUTDOWN) == 1;
    trm_mutex_unlock(chl->mutex);
    // A rewrite cut before its body was put in place leaves a ".tmp" beside the ".dat": only the
    // durable header tells which of the two is the cluster's body. Settled before anything
    // reads a body.
    errstack_t *error = nullptr;
    if (unclean && !chl->analysis) {
        uint32_t settled = 0;
        error = dun_cluster_body_tree_settle_temporaries(chl->body_tree, log, chl_open_judge, chl, &settled);
    }
    if (error == nullptr) error = chl_open_reconcile(chl, log);
    trm_mutex_lock(chl->mutex);
    chl->settings_changed = false;
    return error;
}

}  // namespace

errstack_t *dun_cluster_header_log_open(dun_cluster_body_tree_t *body_tree, dun_cluster_pool_t *cluster_pool,
                                        trm_quarantine_t *quarantine, log_t *log, dun_settings_t *settings,
                                        dun_states_t *states, dun_statistics_t *statistics,
                                        const char *pool_directory, dun_cluster_header_log_t **out) {
    *out = nullptr;
    if (dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderVersion_) != DUN_CLUSTER_HEADER_LOG_VERSION) {
        TRM_FAIL("Unsupported cluster header format.");
    }
    auto *chl = new dun_cluster_header_log_t{};
    chl->head_guard = DUN_CLUSTER_HEADER_LOG_GUARD_HEAD;
    chl->tail_guard = DUN_CLUSTER_HEADER_LOG_GUARD_TAIL;
    chl->body_tree = body_tree;
    chl->cluster_pool = cluster_pool;
    chl->quarantine = quarantine;
    chl->settings = settings;
    chl->states = states;
    chl->statistics = statistics;
    chl->analysis = dun_settings_get_integer(settings, DUN_SETTING_PoolType_) == 1;
    chl->roll_over_dump = dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderLogRollOverDump_) == 1;
    chl->dump_directory = std::string(pool_directory) + DUN_CLUSTER_HEADER_LOG_DUMP_DIRECTORY;
    chl->files_directory = std::string(pool_directory) + DUN_CLUSTER_HEADER_LOG_NAME + "/";
    chl->entry_size = dun_cluster_header_log_entry_size(settings, states);
    chl->head = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    chl->guard = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    chl->mutex = trm_mutex_create("cluster header log mutex", false, 0);
    chl->lock_condition = condition_create(chl->mutex);
    chl->locked.reserve(1024);
    errstack_t *error = chl_open_steps(chl, log, pool_directory);
    if (error != nullptr) {
        if (errstack_t *closed = chl_open_teardown(chl, log)) es_destroy(closed);
        return error;
    }
    dun_chl_hold_room(chl);
    *out = chl;
    return nullptr;
}

errstack_t *dun_cluster_header_log_close(dun_cluster_header_log_t *chl, log_t *log) {
    dun_cluster_header_log_check(chl);
    return chl_open_teardown(chl, log);
}
