// The cluster header log: reads, repair from the body, forensics and the iterator.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_quarantine.h"

// Turns cluster numbers into clusters by way of the log: the index gives an entry's offset, the
// entry is read under the cluster's lock, and its header is loaded or, when corrupt or absent,
// rebuilt from a stored body. dun_cluster_header_log_read wraps read_entry, which picks chl_decide
// or chl_missing; both turn to chl_rebuild for repair, which gathers quarantine evidence first.
// The iterator works apart from this: it yields numbers, not clusters, and takes the log's mutex
// for one step at a time, so the log may change between steps while a bitmap prevents repeats.
struct dun_cluster_header_log_iterator {
    uint32_t head_guard;
    dun_cluster_header_log_t *chl;
    uint32_t bitmap_position;   // 0 before the second phase, NO_OFFSET once it is over
    // A lower bound for the range, not a cap: numbers above it are visited too when the index
    // reaches higher.
    uint32_t cluster_limit;
    uint32_t next_offset;       // NO_OFFSET before the first step
    bool in_log;
    std::vector<bool> seen;     // grows; only the first `covered` bits count
    uint64_t covered;
    // Makes the second phase also return numbers that have no entry in the index.
    bool include_unindexed;
    uint32_t tail_guard;
};

namespace {

constexpr const char *kChlReadMetric = "cluster header read";
// The one dun_cluster_load_header error that chl_decide answers with a rebuild; other codes go
// back to the caller.
constexpr int kChlCorruptLoadCode = 6;

void chl_read_count(dun_cluster_header_log_t *chl, log_t *log, uint32_t id, int64_t amount) {
    if (chl->statistics != nullptr) dun_statistics_add(chl->statistics, log, id, amount);
}

void chl_lock_one(dun_cluster_header_log_t *chl, uint32_t cluster) {
    {
        dun::MutexLock lock(chl->mutex);
        dun_chl_lock_cluster(chl, cluster);
    }
    // Called after the mutex is released but with the cluster still locked, so a hook may take the
    // mutex itself.
    if (dun_cluster_header_log_lock_hook_fn hook = dun_chl_lock_hook()) hook(chl, cluster, false);
}

void chl_unlock_one(dun_cluster_header_log_t *chl, uint32_t cluster) {
    dun::MutexLock lock(chl->mutex);
    dun_chl_unlock_cluster(chl, cluster);
}

// ClusterHeaderExtraChecking: the entry header is checked as well, and what it finds is only
// logged.
void chl_extra_check(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster, uint64_t offset,
                     const uint8_t *entry, uint32_t found, const char *failed) {
    dun_cluster_header_log_header_t header{};
    // Without a readable entry header there are no fields to compare, so the remaining checks are
    // skipped.
    if (!dun_cluster_header_log_header_read(entry, &header)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                static_cast<unsigned long>(offset));
        return;
    }
    if (header.offset != offset) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                static_cast<unsigned long>(header.offset), static_cast<unsigned long>(offset));
    }
    // Covers only the case where the serialised header is the requested one and the entry header
    // disagrees; a wrong serialised header is chl_decide's to handle.
    if (found == cluster && header.cluster != cluster) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Log entry for cluster header %u contains cluster header %u. Requested cluster header was %u. Ignoring.",
                header.cluster, found, cluster);
    }
    if (found == 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s checksum. Ignoring.",
                static_cast<unsigned long>(offset), failed);
    }
}

// Rebuilds the cluster's header from its whole body; on failure the cluster goes back to the
// pool.
errstack_t *chl_rebuild(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster, uint64_t offset,
                        const uint8_t *entry, dun_cluster_t *object) {
    // Evidence is collected before the body is read, so it exists even when the rebuild then
    // fails.
    dun_cluster_header_log_collect_forensics(chl, dun_chl_format("reconstructing cluster header %u", cluster).c_str(),
                                             cluster, offset, entry, log);
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    errstack_t *error = dun_cluster_body_tree_read(chl->body_tree, log, cluster, body);
    if (error == nullptr) {
        error = dun_cluster_reconstruct_header(log, cluster, body, object, chl->statistics);
        if (error == nullptr) {
            // The length comes from the body the object still holds, so this must precede taking
            // that body away.
            dun_cluster_set_stored_body_size(object, dun_cluster_get_body_length(object));
            // The caller asked for a header only, so the body that served the rebuild is detached
            // and destroyed.
            dun_cluster_body_t *held = dun_cluster_take_body(object);
            if (held != nullptr) dun_cluster_body_destroy(held);
            return nullptr;
        }
    } else {
        dun_cluster_body_destroy(body);
    }
    // Both failure paths end here. The object is back in the pool, so callers must neither use it
    // nor put it back again.
    dun_cluster_pool_put(chl->cluster_pool, object);
    return error;
}

// The cluster for an entry that was read: loaded, handed out without its header, or rebuilt.
errstack_t *chl_decide(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster, uint64_t offset,
                       const uint8_t *entry, dun_cluster_t **out) {
    // Taken up front; each path below either passes the object out through `out` or gets it back
    // to the pool, directly or through chl_rebuild.
    dun_cluster_t *object = dun_cluster_pool_get(chl->cluster_pool, cluster, false);
    const char *failed = "";
    // Yields the cluster number in the serialised header, or 0 when a checksum fails. For
    // requested cluster 7, a result of 7 goes on to loading, 9 means another cluster's header, and
    // 0 leaves the checksum's name in `failed`.
    const uint32_t found = dun_cluster_verify_serialised_header(
        chl->settings, chl->states, log, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE, &failed);
    if (dun_settings_get_integer(chl->settings, DUN_SETTING_ClusterHeaderExtraChecking) == 1) {
        chl_extra_check(chl, log, cluster, offset, entry, found, failed);
    }
    if (found == cluster) {
        errstack_t *error = dun_cluster_load_header(object, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
        if (error == nullptr) {
            *out = object;
            return nullptr;
        }
        // A corrupt-load error falls through to the rebuild below; any other error says nothing
        // about the entry being repairable, so it is returned and the object goes back.
        if (es_get_code(error) != kChlCorruptLoadCode) {
            dun_cluster_pool_put(chl->cluster_pool, object);
            return error;
        }
        DUN_LOG(log, LOG_LEVEL_WARNING, "%s\nCluster header %u is corrupt.", es_text(error, ES_LAYOUT_ONE_LINE),
                cluster);
        // Destroyed only after logging, because the message text is taken from the error.
        es_destroy(error);
    } else if (chl->analysis) {
        // Bodies are not stored in this mode, so there is nothing to rebuild from. The caller gets
        // success and an object without a loaded header.
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster header %u is corrupt. Unable to repair in BAT.", cluster);
        *out = object;
        return nullptr;
    } else if (found != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster header %u is corrupt. Expected %u but found %u.", cluster, cluster,
                found);
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster header %u is corrupt, failed %s checksum.", cluster, failed);
    }
    errstack_t *error = chl_rebuild(chl, log, cluster, offset, entry, object);
    if (error == nullptr) *out = object;
    return error;
}

// The cluster for a number without an entry: empty, or rebuilt when a body exists.
errstack_t *chl_missing(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster, dun_cluster_t **out) {
    dun_cluster_t *object = dun_cluster_pool_get(chl->cluster_pool, cluster, false);
    bool exists = false;
    // In analysis mode `exists` stays false, so a missing entry simply gives an empty cluster.
    if (!chl->analysis) {
        if (errstack_t *error = dun_cluster_body_tree_body_exists(chl->body_tree, log, cluster, false, &exists)) {
            dun_cluster_pool_put(chl->cluster_pool, object);
            return error;
        }
    }
    if (!exists) {
        *out = object;
        return nullptr;
    }
    DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster header %u is missing.", cluster);
    // With no entry and no offset, the forensics attach a note instead of data and leave out the
    // disk slice.
    errstack_t *error = chl_rebuild(chl, log, cluster, DUN_CLUSTER_HEADER_LOG_NO_OFFSET, nullptr, object);
    if (error == nullptr) *out = object;
    return error;
}

void chl_iterator_check(const dun_cluster_header_log_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "NULL iterator.");
    TRM_ASSERT(iterator->chl != nullptr, "Cluster header log object is NULL.");
    TRM_ASSERT(iterator->head_guard == DUN_CLUSTER_HEADER_LOG_ITERATOR_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(iterator->tail_guard == DUN_CLUSTER_HEADER_LOG_ITERATOR_GUARD_TAIL, "Mag2.");
}

// Mutex held: the bitmap covers max(limit, highest) + 1 numbers.
void chl_iterator_size(dun_cluster_header_log_iterator_t *iterator) {
    // Computed in 64 bits so that adding one to the largest 32-bit number cannot wrap. With a
    // limit of 100 and a highest cluster of 40, `covered` becomes 101, for numbers 0 to 100.
    const uint64_t highest = std::max<uint64_t>(iterator->cluster_limit,
                                                dun_cluster_header_index_get_highest_cluster(iterator->chl->index));
    // Never shrinks, so a position already reached by the second phase stays inside the range.
    iterator->covered = std::max(iterator->covered, highest + 1);
    if (iterator->seen.size() < iterator->covered) iterator->seen.resize(iterator->covered, false);
}

// Mutex held: `offset` lies in the circular range from the guard to the tail.
bool chl_in_guard_range(const dun_cluster_header_log_t *chl, uint64_t offset) {
    // Starting at the guard, when there is one, keeps a saved position valid even if the head has
    // since moved past it.
    const uint64_t from = chl->guard == DUN_CLUSTER_HEADER_LOG_NO_OFFSET ? chl->head : chl->guard;
    if (from == DUN_CLUSTER_HEADER_LOG_NO_OFFSET) return false;
    // The tail itself is excluded, and a start equal to the tail gives an empty range.
    if (from <= chl->tail) return offset >= from && offset < chl->tail;
    // The range wraps past the log's end. From 90 to a tail of 10, offsets 95 and 3 are inside,
    // while 10 and 50 are outside.
    return offset >= from || offset < chl->tail;
}

}  // namespace

std::string dun_chl_format(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer results are cut to 511 characters plus the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

errstack_t *dun_cluster_header_log_read_entries(dun_cluster_header_log_t *chl, log_t *log, uint64_t first,
                                                uint64_t count, uint8_t *buffer) {
    dun_cluster_header_log_check(chl);
    // Counted before the read, so failed reads count too. A call for 8 entries adds 8 here, then 1
    // run and a run length of 8 below; a single entry adds only 1 here.
    chl_read_count(chl, log, DUN_STAT_CLUSTER_HEADER_READ_COUNT, static_cast<int64_t>(count));
    if (count > 1) {
        chl_read_count(chl, log, DUN_STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
        chl_read_count(chl, log, DUN_STAT_CLUSTER_HEADER_RUN_READ_LENGTH, static_cast<int64_t>(count));
    }
    return dun_chl_read_raw(chl, log, first, count, buffer);
}

// `entry`, `offset` and `out` may each be NULL. A non-NULL `entry` receives a buffer the caller
// must free with trm_mem_free, even when an error is returned, or NULL if the index has no entry.
// `out` is written only on success; without it the bytes are neither verified nor repaired.
errstack_t *dun_cluster_header_log_read_entry(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster,
                                              uint8_t **entry, uint64_t *offset, dun_cluster_t **out) {
    dun_cluster_header_log_check(chl);
    TRM_ASSERT(cluster != 0, "Cluster is zero.");
    auto *image = static_cast<uint8_t *>(trm_mem_alloc(chl->entry_size));
    // Held across the index lookup, the read and any rebuild, so a write that locks its clusters
    // cannot move this one's entry between lookup and read.
    chl_lock_one(chl, cluster);
    const uint32_t found = dun_cluster_header_index_get_offset(chl->index, cluster);
    errstack_t *error = nullptr;
    if (found == DUN_CLUSTER_HEADER_INDEX_NO_OFFSET) {
        // Without `out`, a missing entry is not an error and no rebuild is tried; the caller sees
        // it from the NULL entry.
        if (out != nullptr) error = chl_missing(chl, log, cluster, out);
        trm_mem_free(image);
        image = nullptr;
    } else {
        error = dun_cluster_header_log_read_entries(chl, log, found, 1, image);
        if (error == nullptr && out != nullptr) error = chl_decide(chl, log, cluster, found, image, out);
    }
    chl_unlock_one(chl, cluster);
    if (entry != nullptr) {
        *entry = image;
    } else if (image != nullptr) {
        trm_mem_free(image);
    }
    if (offset != nullptr) *offset = found;
    return error;
}

errstack_t *dun_cluster_header_log_read(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster,
                                        dun_cluster_t **out) {
    // The measured time includes waiting for the cluster's lock and any rebuild, and is recorded
    // for failures as well.
    const uint64_t started = trm_metrics_now();
    *out = nullptr;
    errstack_t *error = dun_cluster_header_log_read_entry(chl, log, cluster, nullptr, nullptr, out);
    trm_metrics_add(kChlReadMetric, started);
    return error;
}

// Best effort: a failure here is logged and destroyed, never returned, so it cannot stop the
// repair that asked for the evidence. Each step runs only if those before it succeeded.
void dun_cluster_header_log_collect_forensics(dun_cluster_header_log_t *chl, const char *event_name,
                                              uint32_t cluster, uint64_t offset, const uint8_t *entry, log_t *log) {
    if (chl->quarantine == nullptr) return;
    trm_quarantine_event_t *event = nullptr;
    errstack_t *error = trm_quarantine_event_create(chl->quarantine, log, event_name, &event);
    if (error == nullptr) error = dun_settings_write_serialised(chl->settings, event, log);
    if (error == nullptr) error = dun_states_write_serialised(chl->states, event, log);
    if (error == nullptr && chl->statistics != nullptr) {
        error = dun_statistics_write_serialised(chl->statistics, event, log);
    }
    if (error == nullptr) {
        std::string name = dun_chl_format("original cluster header log entry for cluster %u at offset %lu", cluster,
                                      static_cast<unsigned long>(offset));
        if (entry == nullptr) {
            name += dun_chl_format("\nUnable to find cluster %u in the cluster header log index.", cluster);
            error = trm_quarantine_event_attach_data(event, log, name.c_str(), nullptr, 0);
        } else {
            error = trm_quarantine_event_attach_data(event, log, name.c_str(), entry, chl->entry_size);
        }
    }
    // A missing index entry has no place on disk to describe.
    if (error == nullptr && offset != DUN_CLUSTER_HEADER_LOG_NO_OFFSET) {
        error = trm_disk_array_describe_block(chl->array, event, offset, "Slice from CHL.", log);
    }
    // Closed whenever it was created, even after a failed step. The captured size counts towards
    // both the quarantine's and the overall disk figure.
    if (event != nullptr) {
        uint64_t captured = 0;
        trm_quarantine_event_close(event, log, &captured);
        chl_read_count(chl, log, DUN_STAT_QUARANTINE_DISK, static_cast<int64_t>(captured));
        chl_read_count(chl, log, DUN_STAT_DISK, static_cast<int64_t>(captured));
    }
    if (error != nullptr) {
        es_push(error, "Error collecting corruption forensics for cluster %u.", cluster);
        DUN_LOG(log, LOG_LEVEL_WARNING, "%s", es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
    }
}

// Adds the entry as stored, unverified, to an event the caller owns and must close. Unlike
// dun_cluster_header_log_collect_forensics, it returns errors.
errstack_t *dun_cluster_header_log_attach_to_event(dun_cluster_header_log_t *chl, trm_quarantine_event_t *event,
                                                   uint32_t cluster, bool with_slice, log_t *log) {
    uint8_t *entry = nullptr;
    uint64_t offset = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    errstack_t *error = dun_cluster_header_log_read_entry(chl, log, cluster, &entry, &offset, nullptr);
    if (error == nullptr) {
        std::string name = dun_chl_format("original cluster header log entry for cluster %u", cluster);
        if (entry == nullptr) {
            name += dun_chl_format("\nUnable to find cluster %u in the cluster header log index.", cluster);
            error = trm_quarantine_event_attach_data(event, log, name.c_str(), nullptr, 0);
        } else {
            error = trm_quarantine_event_attach_data(event, log, name.c_str(), entry, chl->entry_size);
            if (error == nullptr && with_slice) {
                error = trm_disk_array_describe_block(chl->array, event, offset, "Slice from CHL.", log);
            }
        }
    }
    // Needed on the error path too, since read_entry hands over its buffer even when the read
    // failed.
    if (entry != nullptr) trm_mem_free(entry);
    if (error != nullptr) {
        es_push(error, "Error attaching cluster header log entry for cluster %u to quarantine event.", cluster);
    }
    return error;
}

// For entries already known to be valid: a header that does not load or names another cluster
// fails an assertion instead of being repaired. It takes no cluster lock and reads nothing from
// disk; the pool object passes to the caller.
dun_cluster_t *dun_cluster_header_log_cluster_from_entry(dun_cluster_header_log_t *chl, uint32_t cluster,
                                                         const uint8_t *entry) {
    dun_cluster_header_log_check(chl);
    dun_cluster_t *object = dun_cluster_pool_get(chl->cluster_pool, cluster, false);
    errstack_t *error = dun_cluster_load_header(object, entry + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
    TRM_ASSERT(error == nullptr, "Invalid cluster header data block. Error: %s",
               error != nullptr ? es_text(error, ES_LAYOUT_ONE_LINE) : "");
    TRM_ASSERT(dun_cluster_get_number(object) == cluster, "Bad cluster number.");
    return object;
}

// ---------------------------------------------------------------------------------------
// The iterator

dun_cluster_header_log_iterator_t *dun_cluster_header_log_iterator_create(dun_cluster_header_log_t *chl,
                                                                          uint32_t cluster_limit,
                                                                          bool include_unindexed) {
    dun_cluster_header_log_check(chl);
    auto *iterator = new dun_cluster_header_log_iterator_t{};
    iterator->head_guard = DUN_CLUSTER_HEADER_LOG_ITERATOR_GUARD_HEAD;
    iterator->chl = chl;
    iterator->cluster_limit = cluster_limit;
    // Makes the first step start at the log's head.
    iterator->next_offset = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    iterator->in_log = true;
    iterator->include_unindexed = include_unindexed;
    iterator->tail_guard = DUN_CLUSTER_HEADER_LOG_ITERATOR_GUARD_TAIL;
    iterator->seen.assign(1024, false);
    // Sizing asks the index for its highest cluster, which needs the mutex.
    dun::MutexLock lock(chl->mutex);
    chl_iterator_size(iterator);
    // 0 is no cluster number but the end signal of dun_cluster_header_log_iterator_next, so the
    // second phase must skip it.
    iterator->seen[0] = true;
    return iterator;
}

uint32_t dun_cluster_header_log_iterator_count(dun_cluster_header_log_iterator_t *iterator) {
    chl_iterator_check(iterator);
    dun::MutexLock lock(iterator->chl->mutex);
    chl_iterator_size(iterator);
    // Leaves out number 0. This is an upper bound on what the iterator returns, since numbers
    // without an entry are included, and it can grow between calls.
    return static_cast<uint32_t>(iterator->covered - 1);
}

// Returns each number at most once, then 0. The first phase follows the log's order from the head;
// the second goes through the bitmap in ascending order for whatever the first did not reach.
uint32_t dun_cluster_header_log_iterator_next(dun_cluster_header_log_iterator_t *iterator) {
    chl_iterator_check(iterator);
    dun_cluster_header_log_t *chl = iterator->chl;
    dun::MutexLock lock(chl->mutex);
    // Repeated at each step because the index may have grown since the last; it also ensures that
    // `seen` has a bit for the cluster looked up below.
    chl_iterator_size(iterator);
    if (iterator->in_log) {
        // Also the fallback when the saved position has left the live range, for instance when it
        // has reached the tail.
        uint64_t start = chl->head;
        if (iterator->next_offset != DUN_CLUSTER_HEADER_LOG_NO_OFFSET &&
            chl_in_guard_range(chl, iterator->next_offset)) {
            start = iterator->next_offset;
        }
        // A log without a head has no current entries, so the first phase ends at once.
        const uint32_t offset = start == DUN_CLUSTER_HEADER_LOG_NO_OFFSET
                                    ? DUN_CLUSTER_HEADER_INDEX_NO_OFFSET
                                    : dun_cluster_header_index_next_current(chl->index, start);
        if (offset != DUN_CLUSTER_HEADER_INDEX_NO_OFFSET) {
            const uint32_t cluster = dun_cluster_header_index_get_cluster(chl->index, offset);
            TRM_ASSERT(cluster != 0, "Invalid cluster number.");
            iterator->next_offset = offset + 1;
            if (!iterator->seen[cluster]) {
                iterator->seen[cluster] = true;
                return cluster;
            }
        }
        // Reached when no entry is found or at the first cluster already returned, such as after
        // falling back to the head. The phase never resumes; anything it missed still has a clear
        // bit and is found below.
        iterator->in_log = false;
    }
    // Once the scan has finished, later calls keep returning 0 even if new clusters have appeared.
    if (iterator->bitmap_position == DUN_CLUSTER_HEADER_LOG_NO_OFFSET) return 0;
    // Resumes after the last number examined: a position of 5 continues at 6, while 0 means the
    // scan has not begun.
    uint64_t position = iterator->bitmap_position == 0 ? 0 : uint64_t{iterator->bitmap_position} + 1;
    for (; position < iterator->covered; ++position) {
        if (iterator->seen[position]) continue;
        // That value marks the finished scan in `bitmap_position`, so it cannot also stand for a
        // cluster.
        TRM_ASSERT(position < DUN_CLUSTER_HEADER_LOG_NO_OFFSET, "Cluster number is out of range.");
        // Marked before the index is asked, so a number skipped for lack of an entry is not
        // visited again, even if it gains one later.
        iterator->seen[position] = true;
        iterator->bitmap_position = static_cast<uint32_t>(position);
        const auto cluster = static_cast<uint32_t>(position);
        if (iterator->include_unindexed ||
            dun_cluster_header_index_get_offset(chl->index, cluster) != DUN_CLUSTER_HEADER_INDEX_NO_OFFSET) {
            return cluster;
        }
    }
    iterator->bitmap_position = DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    return 0;
}

void dun_cluster_header_log_iterator_destroy(dun_cluster_header_log_iterator_t *iterator) {
    chl_iterator_check(iterator);
    // The guards stop matching the live values that chl_iterator_check demands before the memory
    // is released.
    iterator->head_guard = DUN_CLUSTER_HEADER_LOG_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = DUN_CLUSTER_HEADER_LOG_ITERATOR_DEAD_TAIL;
    delete iterator;
}
