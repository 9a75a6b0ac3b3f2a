// The cluster header index: where each cluster's current log entry is, in memory and in the
// index file of 64-byte records.
#include "dunmere/lib/dun_cluster_header_index.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array2.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Keeps two maps that mirror each other, cluster to offset and offset to cluster, and queues a
// record for each appended entry until whole blocks can go to the index file. Opening scans the
// file for the newest known record, compares it with the log's saved states, then either replays
// the records into the maps or empties the index so that the log can refill it. Appends follow the
// log's own order and start again at offset 0 when the log rolls over. The queued records begin at
// the flushed position, and the tail is saved in the states once a write has succeeded. Public
// calls take the mutex, while the helpers expect it held or the index not yet shared.
struct dun_cluster_header_index {
    // Set to a live value at open and a dead one at destroy, as is tail_guard, so that
    // dun_cluster_header_index_check can tell a live index from a destroyed or half-opened one.
    uint32_t head_guard;
    dun_statistics_t *statistics;
    dun_states_t *states;
    dun_settings_t *settings;
    uint64_t file_records;   // K: the records the file holds as far as the index knows
    trm_mutex_t *mutex;      // "cluster header index mutex"
    trm_disk_array_t *array;
    trm_buffered_disk_array_t *buffered;
    array2_t *offsets;    // element c - 1: the log offset of cluster c, or none
    array2_t *clusters;   // element o: the cluster current at offset o, or 0
    // Clusters that have a current offset. A cluster that moves to a new offset leaves the count
    // alone, only a first mapping raises it.
    uint64_t mapped;
    // Highest cluster number given to a mapping since the maps were last cleared, unless set from
    // outside. Dummies carry cluster 0 and don't raise it.
    uint32_t highest;
    uint64_t tail;      // the position after the last record written
    uint64_t flushed;   // the start of the pending records
    // Stamp for the next real entry. Dummies use none, and 1 means that no usable record has been
    // found or written yet.
    uint64_t next_time_stamp;
    // The front record belongs at offset `flushed` and the others follow without gaps. After a
    // sync the partial block is both here and in the file.
    std::vector<dun_cluster_header_log_header_t> pending;
    std::vector<uint8_t> write_buffer;
    std::string path;     // the file, which draws on the pool's disk reserve when the disk is full
    uint32_t per_block;   // R
    // A whole multiple of per_block, and at least one block.
    uint64_t per_read;    // records per read at open
    uint32_t tail_guard;
};

namespace {

constexpr uint32_t kHeaderIndexRecord = DUN_CLUSTER_HEADER_LOG_HEADER_SIZE;
// The digest runs from its offset to the end of the record, so this is how many of its bytes a
// check compares.
constexpr uint32_t kHeaderIndexDigestBytes =
    DUN_CLUSTER_HEADER_LOG_HEADER_SIZE - DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET;
constexpr uint64_t kHeaderIndexDigestBatch = 4096;   // records hashed together on the vector lanes
constexpr const char *kHeaderIndexLoadFailed = "Error loading cluster header log index.";
constexpr const char *kHeaderIndexCorrupt = "Cluster header log index is corrupt.";

// What becomes of the records after the last whole block: left unwritten, written and removed from
// the queue, or written and kept in it so the block can be written again when fuller.
enum class HeaderIndexPendingMode { full_blocks, all_dropped, all_kept };

static_assert((DUN_CLUSTER_HEADER_INDEX_CHUNK & (DUN_CLUSTER_HEADER_INDEX_CHUNK - 1)) == 0,
              "map chunks are a power of two");
// The shift and the mask below rely on the power of two. Were a chunk 1024 elements, the shift
// would be 10 and element 2500 would be place 452 of chunk 2.
constexpr uint32_t kHeaderIndexChunkShift = __builtin_ctz(DUN_CLUSTER_HEADER_INDEX_CHUNK);

// Element i of a map, which the caller knows to be below its count. The load sets millions
// of these, so the chunk is found by a shift rather than through the general accessor.
uint32_t *header_index_element(const array2_t *map, uint64_t i) {
    uint32_t *const *chunks = static_cast<uint32_t *const *>(array_get_data(map->chunks));
    return chunks[i >> kHeaderIndexChunkShift] + (i & (DUN_CLUSTER_HEADER_INDEX_CHUNK - 1));
}

// Grows a map to `count` elements, the new ones all `fill` bytes (0xFF gives 0xFFFFFFFF).
void header_index_grow(array2_t *map, uint64_t count, int fill) {
    uint64_t at = array2_get_count(map);
    if (count <= at) return;
    array2_set_count(map, count);
    while (at < count) {
        // The end of the chunk that holds `at`, or the new count if that comes first. With chunks
        // of 1024, growing from 1000 to 3000 fills 1000 to 1023, 1024 to 2047 and 2048 to 2999.
        const uint64_t chunk_end = std::min(count, (at / map->per_chunk + 1) * map->per_chunk);
        memset(header_index_element(map, at), fill, (chunk_end - at) * sizeof(uint32_t));
        at = chunk_end;
    }
}

void header_index_add_disk(dun_cluster_header_index_t *index, log_t *log, uint64_t bytes) {
    if (index->statistics != nullptr && bytes != 0) {
        dun_statistics_add(index->statistics, log, DUN_STAT_DISK, static_cast<int64_t>(bytes));
    }
}

void header_index_set_tail_state(dun_cluster_header_index_t *index) {
    dun_states_set(index->states, DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, static_cast<int64_t>(index->tail));
}

errstack_t *header_index_corrupt(const char *text) { return es_create(DUN_ERROR_CORRUPT, "%s", text); }

// Maps cluster c to offset o, clearing c's old offset. The maps come from the index file and
// from the log's entries: when they disagree, the index is corrupt (code 6), and the log opens
// without it.
errstack_t *header_index_set_mapping(dun_cluster_header_index_t *index, uint32_t cluster, uint64_t offset) {
    // Both maps grow before any element pointer is taken, so no pointer below is held across a
    // growth. The 0xFF fill has to read as DUN_CLUSTER_HEADER_INDEX_NO_OFFSET, which the test for
    // a first mapping depends on.
    if (array2_get_count(index->offsets) < cluster) header_index_grow(index->offsets, cluster, 0xFF);
    if (array2_get_count(index->clusters) <= offset) header_index_grow(index->clusters, offset + 1, 0);
    if (cluster > index->highest) index->highest = cluster;
    // Cluster 0 marks an entry that holds no cluster, such as a dummy. The offset map has grown to
    // cover its offset, where the element stays 0 if nothing was there.
    if (cluster == 0) return nullptr;
    uint32_t *old = header_index_element(index->offsets, cluster - 1);
    if (*old == offset) return nullptr;
    uint32_t *slot = header_index_element(index->clusters, offset);
    // A slot is emptied when its cluster moves elsewhere, so an offset can be used again only
    // after the cluster that was current there has been mapped to another one.
    if (*slot != 0) {
        return es_create(DUN_ERROR_CORRUPT, "New offset is not empty. Has cluster number %u.", *slot);
    }
    if (*old == DUN_CLUSTER_HEADER_INDEX_NO_OFFSET) {
        ++index->mapped;
    } else {
        // The two maps must agree before the old slot is cleared. If cluster 7 moves from offset 3
        // to 12, element 3 must hold 7; it becomes 0, element 12 becomes 7, and element 6 of the
        // other map becomes 12.
        uint32_t *previous = header_index_element(index->clusters, *old);
        if (*previous != cluster) {
            return es_create(DUN_ERROR_CORRUPT, "Mapping pointed to incorrect cluster number. Expect %u, while get %u.",
                             cluster, *previous);
        }
        *previous = 0;
    }
    *old = static_cast<uint32_t>(offset);
    *slot = cluster;
    return nullptr;
}

// Writes `count` pending records from the front at the flushed position.
errstack_t *header_index_write_records(dun_cluster_header_index_t *index, log_t *log, uint64_t count) {
    // The records are laid out back to back so that one write covers them all. The pending list
    // itself is not changed here: the caller removes records once the write has succeeded.
    index->write_buffer.resize(count * kHeaderIndexRecord);
    for (uint64_t i = 0; i < count; ++i) {
        dun_cluster_header_log_header_write(&index->pending[i], index->write_buffer.data() + i * kHeaderIndexRecord);
    }
    uint64_t grown = 0;
    // The index is bookkeeping of clusters already stored, rewritten in place: it may draw on
    // the pool's reserve.
    errstack_t *error = dun_disk_reserve_write(log, index->path.c_str(), [&] {
        return dun_wrapper_buffered_disk_array_write_blocks(index->statistics, log, index->buffered,
                                                            TRM_BUFFERED_DISK_ARRAY_WRITE, index->flushed, count,
                                                            index->write_buffer.data(), &grown);
    });
    // Growth is counted whether or not the write succeeded, since the file may have grown before
    // the failure.
    header_index_add_disk(index, log, grown);
    return error;
}

// The whole blocks of pending records, then (unless only whole blocks are asked for) the
// partial block, which stays pending or is dropped. A failed write leaves its records pending.
errstack_t *header_index_write_pending(dun_cluster_header_index_t *index, log_t *log, HeaderIndexPendingMode mode) {
    // Division and multiplication round down to whole blocks. With 64 records per block and 150
    // pending, 128 are written here and 22 are left as the partial block.
    const uint64_t whole = index->pending.size() / index->per_block * index->per_block;
    if (whole != 0) {
        if (errstack_t *error = header_index_write_records(index, log, whole)) return error;
        index->pending.erase(index->pending.begin(), index->pending.begin() + static_cast<int64_t>(whole));
        // The flushed position moves on together with the erase, so the front of the pending list
        // still belongs at `flushed`. If the partial write below fails, the whole blocks are
        // already accounted for.
        index->flushed += whole;
        index->tail = index->flushed;
        header_index_set_tail_state(index);
        index->file_records = std::max(index->file_records, index->tail);
    }
    const uint64_t partial = index->pending.size();
    if (mode == HeaderIndexPendingMode::full_blocks || partial == 0) return nullptr;
    if (errstack_t *error = header_index_write_records(index, log, partial)) return error;
    if (mode == HeaderIndexPendingMode::all_kept) {
        // Written now and written again, fuller, once the block fills.
        index->tail = index->flushed + partial;
    } else {
        // Flushed may now be in the middle of a block. That suits the one caller using this mode,
        // which sets it back to 0 straight afterwards.
        index->pending.clear();
        index->flushed += partial;
        index->tail = index->flushed;
    }
    header_index_set_tail_state(index);
    index->file_records = std::max(index->file_records, index->tail);
    return nullptr;
}

// Queues one record per entry and maps it. `offset` must be 0, for a new lap, or exactly the
// position after the last queued record. With `dummies` set, `records` is not read and may be
// null. On an error the entries before the failing one stay mapped and queued.
errstack_t *header_index_append_headers(dun_cluster_header_index_t *index, log_t *log,
                                        const dun_cluster_header_log_record_t *records, uint64_t count, uint64_t offset,
                                        bool dummies) {
    if (offset == 0) {
        // The log rolled over: what is pending ends the previous lap.
        if (errstack_t *error = header_index_write_pending(index, log, HeaderIndexPendingMode::all_dropped)) {
            return error;
        }
        // Only the position starts again. The maps keep their contents, because clusters written
        // in the previous lap are still current until their offsets are reused.
        index->tail = 0;
        index->flushed = 0;
        header_index_set_tail_state(index);
    } else {
        if (offset != index->flushed + index->pending.size()) {
            return es_create(DUN_ERROR_CORRUPT, "Unexpected offset. The index is at %lu, the log at %lu.",
                             static_cast<unsigned long>(index->flushed + index->pending.size()),
                             static_cast<unsigned long>(offset));
        }
        // Whole blocks go out before the new entries are queued, not after, so the newest entries
        // of a call wait in memory until a later append, a sync or a rollover.
        if (index->pending.size() >= index->per_block) {
            if (errstack_t *error = header_index_write_pending(index, log, HeaderIndexPendingMode::full_blocks)) {
                return error;
            }
        }
    }
    for (uint64_t i = 0; i < count; ++i, ++offset) {
        dun_cluster_header_log_header_t header{};
        header.offset = offset;
        // The test of `dummies` comes first because `records` is null in that case.
        const bool dummy = dummies || records[i].marker == DUN_CLUSTER_HEADER_LOG_MARKER_DUMMY;
        // Real entries get consecutive stamps. The load depends on this when it checks that each
        // real record's stamp is one above the previous.
        header.time_stamp = dummy ? DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP : index->next_time_stamp++;
        header.cluster = dummies ? 0 : records[i].cluster;
        header.rewrite_count = dummies ? 0 : records[i].rewrite_count;
        header.flags = 0;
        // Mapping comes before queueing, so an entry the maps refuse is not written to the file.
        if (errstack_t *error = header_index_set_mapping(index, header.cluster, offset)) return error;
        index->pending.push_back(header);
    }
    return nullptr;
}

// Empties the maps (offset -> cluster keeps `log_count` elements, all 0) and the counts.
void header_index_clear_maps(dun_cluster_header_index_t *index, uint64_t log_count) {
    // The count drops to 0 first because header_index_grow fills only elements past the current
    // count; without this the old clusters would stay in the map.
    array2_set_count(index->offsets, 0);
    array2_set_count(index->clusters, 0);
    header_index_grow(index->clusters, log_count, 0);
    index->mapped = 0;
    index->highest = 0;
}

errstack_t *header_index_read(dun_cluster_header_index_t *index, log_t *log, uint8_t *buffer, uint64_t first,
                              uint64_t count) {
    // A file shorter than it should be reads as zeros, which fail their digests.
    bool short_read = true;
    return dun_wrapper_buffered_disk_array_read_blocks(
        index->statistics, log, index->buffered, TRM_BUFFERED_DISK_ARRAY_DIRECT, buffer, &short_read, first, count);
}

// Step one of an open: the newest record whose time stamp the log's states know, searching
// forward from the saved tail. Sets the index tail and the next time stamp.
errstack_t *header_index_find_tail(dun_cluster_header_index_t *index, log_t *log, uint64_t log_time_stamp,
                                   std::vector<uint8_t> *buffer) {
    const uint64_t records = index->file_records;
    if (records == 0) return nullptr;
    const int64_t saved = dun_states_get(index->states, DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    // The saved tail is the position after the last record, so the search starts one before it: a
    // saved tail of 40 starts at 39. A tail that is missing, or past the end of the file, starts
    // the search at the last record.
    uint64_t position =
        saved >= 1 && static_cast<uint64_t>(saved) <= records ? static_cast<uint64_t>(saved) - 1 : records - 1;
    bool found = false;
    // The newest record is usually among the first read: pieces start at one block and grow.
    uint64_t piece = index->per_block;
    // At most one full circle. `left` counts the records not yet seen, and each read ends at the
    // end of the file, so a wrap to 0 falls between two reads and not inside one.
    for (uint64_t left = records; left != 0; piece = std::min(piece * 2, index->per_read)) {
        const uint64_t n = std::min({piece, left, records - position});
        if (errstack_t *error = header_index_read(index, log, buffer->data(), position, n)) return error;
        for (uint64_t i = 0; i < n; ++i) {
            dun_cluster_header_log_header_t header;
            if (!dun_cluster_header_log_header_read(buffer->data() + i * kHeaderIndexRecord, &header)) {
                return header_index_corrupt(kHeaderIndexCorrupt);
            }
            if (header.time_stamp == DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP) continue;
            // The entry is newer than the states know, for instance because the states were not
            // saved after it. Once a known record has been found, this one ends the search; before
            // that it is passed over.
            if (header.time_stamp > log_time_stamp) {
                if (found) return nullptr;
                continue;
            }
            // A lower stamp belongs to the previous lap, so the record before it was the newest.
            // With stamps 5, 6, 3, 4 in the file, a start at position 0 and a log stamp of 6, the
            // search stops at the 3 with tail 2 and next stamp 7.
            if (header.time_stamp < index->next_time_stamp) return nullptr;
            index->tail = position + i + 1;
            index->next_time_stamp = header.time_stamp + 1;
            found = true;
        }
        left -= n;
        position = (position + n) % records;
    }
    return nullptr;
}

// Checks every record, oldest first, and maps those the log's states know.
errstack_t *header_index_load(dun_cluster_header_index_t *index, log_t *log, uint64_t log_time_stamp,
                              std::vector<uint8_t> *buffer) {
    const uint64_t records = index->file_records;
    trm_progress_t *progress = dun_progress_create(log, "Loading cluster header log index", records, nullptr);
    dun_progress_start(progress);
    errstack_t *error = nullptr;
    // The record just after the newest one is where the circle begins. Going round from there
    // meets a cluster's older entries first, so its last mapping is the newest.
    uint64_t position = index->tail == records ? 0 : index->tail;
    // UINT64_MAX stands for no previous record, so the first one read is not tested for
    // continuity.
    uint64_t previous_offset = UINT64_MAX;
    uint64_t previous_stamp = 0;
    bool have_stamp = false;
    bool dropped = false;
    uint64_t done = 0;
    std::vector<sg_many_record_t> batch(kHeaderIndexDigestBatch);
    std::vector<uint8_t> digests(kHeaderIndexDigestBatch * SF_MD5_WIDTH);
    while (error == nullptr && done < records) {
        const uint64_t n = std::min({index->per_read, records - done, records - position});
        if ((error = header_index_read(index, log, buffer->data(), position, n)) != nullptr) break;
        // Hashing runs in batches of up to 4096 records, the last one shorter: 10000 records are
        // taken as 4096, 4096 and 1808. The digests are all computed first, then the records are
        // checked one by one in file order.
        for (uint64_t first = 0; first < n && error == nullptr; first += kHeaderIndexDigestBatch) {
            const uint64_t m = std::min(kHeaderIndexDigestBatch, n - first);
            for (uint64_t i = 0; i < m; ++i) {
                batch[i] = {buffer->data() + (first + i) * kHeaderIndexRecord,
                            DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET, &digests[i * SF_MD5_WIDTH]};
            }
            md5_isal_many(batch.data(), m);
            for (uint64_t i = 0; i < m; ++i) {
                const uint8_t *bytes = buffer->data() + (first + i) * kHeaderIndexRecord;
                const uint64_t at = position + first + i;
                dun_cluster_header_log_header_t header;
                if (memcmp(&digests[i * SF_MD5_WIDTH], bytes + DUN_CLUSTER_HEADER_LOG_HEADER_DIGEST_OFFSET,
                           kHeaderIndexDigestBytes) != 0) {
                    error = header_index_corrupt(kHeaderIndexCorrupt);
                    break;
                }
                dun_cluster_header_log_header_decode(bytes, &header);
                if (header.flags > DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE) {
                    error = header_index_corrupt(kHeaderIndexCorrupt);
                    break;
                }
                // Each record stores its own offset, so one that has a good digest but sits in the
                // wrong place is still caught.
                if (header.offset != at) {
                    error = header_index_corrupt("Cluster header log index is invalid. Offsets not matched.");
                    break;
                }
                if (previous_offset != UINT64_MAX && header.offset != previous_offset + 1 && header.offset != 0) {
                    error = header_index_corrupt("Cluster header log index is invalid. Offsets are not continuous.");
                    break;
                }
                previous_offset = header.offset;
                // Dummies pass the digest, flag and offset checks but take no part in the stamp
                // sequence and are not mapped.
                if (header.time_stamp == DUN_CLUSTER_HEADER_LOG_DUMMY_TIME_STAMP) continue;
                if (have_stamp && header.time_stamp != previous_stamp + 1) {
                    if (header.time_stamp > previous_stamp) {
                        error = header_index_corrupt(
                            "Cluster header log index is invalid. Time stamps are not continuous.");
                        break;
                    }
                    // One drop is where the oldest records begin.
                    if (dropped) {
                        error =
                            header_index_corrupt("Cluster header log index is invalid. Time stamps are decreasing.");
                        break;
                    }
                    dropped = true;
                }
                previous_stamp = header.time_stamp;
                have_stamp = true;
                // Records past the log's stamp are checked but not mapped, since the states don't
                // know the entries they describe.
                if (header.time_stamp <= log_time_stamp) {
                    if ((error = header_index_set_mapping(index, header.cluster, at)) != nullptr) break;
                }
            }
        }
        // A break inside the record loop leaves only that loop, so the error is tested again here
        // before the progress and position move on.
        if (error != nullptr) break;
        done += n;
        position = (position + n) % records;
        error = dun_progress_check_cancel(progress, done);
    }
    if (error == nullptr) {
        // The partial last block goes back to the pending records, to be written fuller.
        const uint64_t partial = index->tail % index->per_block;
        const uint64_t start = index->tail - partial;
        if (partial != 0) error = header_index_read(index, log, buffer->data(), start, partial);
        for (uint64_t i = 0; error == nullptr && i < partial; ++i) {
            dun_cluster_header_log_header_t header;
            const bool read = dun_cluster_header_log_header_read(buffer->data() + i * kHeaderIndexRecord, &header);
            // These records passed their digest check in the loop above, so a failure here is
            // treated as a broken assumption and not as a corrupt index.
            TRM_ASSERT(read, "Failed to deserialise.");
            index->pending.push_back(header);
        }
        if (error == nullptr) index->flushed = start;
    }
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    return error;
}

void header_index_warn_cut(log_t *log, uint64_t had, uint64_t now, const char *reference) {
    DUN_LOG(log, LOG_LEVEL_WARNING,
            "The cluster header index is too big. Index had %lu log entries, changed it to match the cluster header "
            "log of %lu log entries. Internal reference #%s.",
            static_cast<unsigned long>(had), static_cast<unsigned long>(now), reference);
}

// Zeros every record the file holds and forgets them.
errstack_t *header_index_zero_file(dun_cluster_header_index_t *index, log_t *log) {
    if (index->file_records == 0) return nullptr;
    errstack_t *error =
        dun_wrapper_disk_array_zero_blocks(index->statistics, log, index->array, 0, index->file_records);
    // The zeroes went to the array directly, past the buffered layer, which could otherwise still
    // return the old records. The cache is dropped even if the zeroing failed part of the way.
    dun_wrapper_buffered_disk_array_drop_cache(index->buffered);
    if (error == nullptr) index->file_records = 0;
    return error;
}

// Empties the index and its file: the log rebuilds it whole.
errstack_t *header_index_discard(dun_cluster_header_index_t *index, log_t *log, uint64_t log_count) {
    header_index_clear_maps(index, log_count);
    index->pending.clear();
    index->tail = 0;
    index->flushed = 0;
    index->next_time_stamp = 1;
    header_index_set_tail_state(index);
    return header_index_zero_file(index, log);
}

// Whether the index found in the file is as new as the log's states say, or lags behind the
// log's tail by exactly the entries it lacks.
bool header_index_usable(const dun_cluster_header_index_t *index, uint64_t log_count, int64_t log_tail,
                         uint64_t log_time_stamp) {
    const int64_t tail = static_cast<int64_t>(index->tail);
    const int64_t next = static_cast<int64_t>(index->next_time_stamp);
    // A tail of t needs at least t stamps already given out, so the next one must be t + 1 or
    // more. A tail of 10 with a next stamp of 9 is refused.
    if (next < tail + 1) return false;
    const int64_t lacking = static_cast<int64_t>(log_time_stamp) + 1 - next;
    const int64_t count = static_cast<int64_t>(log_count);
    // An index that lacks a full lap or more is refused, because the tail alone can't show how
    // many laps were missed. Zero lacking is exempt, so an empty log with a count of 0 is not
    // refused here.
    if (lacking < 0 || (lacking != 0 && lacking >= count)) return false;
    // The missing entries may cross the end of the log. With 100 entries, an index tail of 95 and
    // 10 lacking, the log's tail must be 105, or 5 after the wrap.
    return log_tail == tail + lacking || (lacking != 0 && log_tail == tail + lacking - count);
}

// Frees the memory and the mutex but closes no files, so header_index_close_files must run first
// if they are open. The statistics, states and settings are borrowed and left alone.
void header_index_destroy(dun_cluster_header_index_t *index) {
    index->head_guard = DUN_CLUSTER_HEADER_INDEX_DEAD_HEAD;
    index->tail_guard = DUN_CLUSTER_HEADER_INDEX_DEAD_TAIL;
    if (index->offsets != nullptr) array2_destroy(index->offsets);
    if (index->clusters != nullptr) array2_destroy(index->clusters);
    if (index->mutex != nullptr) trm_mutex_destroy(index->mutex);
    delete index;
}

// Closes the files; the first error.
errstack_t *header_index_close_files(dun_cluster_header_index_t *index, log_t *log) {
    // The buffered layer was created on top of the array, so it goes first. Both pointers are
    // cleared, which makes a second call do nothing.
    if (index->buffered != nullptr) dun_wrapper_buffered_disk_array_destroy(index->statistics, log, index->buffered);
    index->buffered = nullptr;
    errstack_t *error = nullptr;
    if (index->array != nullptr) error = dun_wrapper_disk_array_close(index->statistics, log, index->array);
    index->array = nullptr;
    return error;
}

std::string header_index_file_name(const char *pool_directory) {
    return std::string(pool_directory) + DUN_CLUSTER_HEADER_INDEX_NAME;
}

int64_t header_index_state(dun_states_t *states, uint32_t id) {
    // A negative value is taken as 0, so the callers can convert the result to an unsigned type.
    const int64_t value = dun_states_get(states, id);
    return value < 0 ? 0 : value;
}

// Finds the tail, decides whether the index is usable, and loads it (steps after the file is
// open). A code 6 failure is left to the caller, which discards the index.
errstack_t *header_index_open_contents(dun_cluster_header_index_t *index, log_t *log, uint64_t log_count) {
    const uint64_t log_time_stamp =
        static_cast<uint64_t>(header_index_state(index->states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP));
    const int64_t log_tail = dun_states_get(index->states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    // One buffer serves both the tail search and the load. It holds at most one full read, and
    // less for a small file, but not less than a block.
    std::vector<uint8_t> buffer(std::min(index->per_read, std::max<uint64_t>(index->file_records, index->per_block)) *
                                kHeaderIndexRecord);
    if (errstack_t *error = header_index_find_tail(index, log, log_time_stamp, &buffer)) return error;

    const bool usable = header_index_usable(index, log_count, log_tail, log_time_stamp);
    if (!usable) {
        if (index->next_time_stamp > 1) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "The entire cluster header index is out of date. Skip loading index.");
        }
        index->next_time_stamp = 1;
    }
    // A next stamp of 1 means the search found no known record, so whatever the file holds is
    // zeroed even if the tails happen to agree.
    if (!usable || index->next_time_stamp == 1) {
        index->tail = 0;
        const uint64_t had = index->file_records;
        if (had != 0) {
            if (errstack_t *error = header_index_zero_file(index, log)) return error;
            header_index_warn_cut(log, had, 0, "092E679D");
        }
    }
    // The tail may have been moved by the search or reset above, so the state is compared and
    // brought into line before the load starts.
    const int64_t saved = dun_states_get(index->states, DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    if (saved != static_cast<int64_t>(index->tail)) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "The cluster header log index tail offset state %lu is invalid. Found %lu. Fixed.",
                static_cast<unsigned long>(saved), static_cast<unsigned long>(index->tail));
        header_index_set_tail_state(index);
    }
    index->flushed = index->tail;
    // The load may move flushed back to the start of the partial block, so the assignment above
    // has to come first.
    if (index->next_time_stamp > 1) {
        if (errstack_t *error = header_index_load(index, log, log_time_stamp, &buffer)) return error;
    }
    // The next stamp may be lower than this limit: an index that lags behind is accepted, and the
    // log's entries it lacks are still to be appended.
    TRM_ASSERT(index->next_time_stamp <= log_time_stamp + 1, "Invalid index time stamp.");
    TRM_ASSERT(index->file_records <= log_count, "Invalid index entry count.");
    return nullptr;
}

}  // namespace

void dun_cluster_header_index_check(const dun_cluster_header_index_t *index) {
    TRM_ASSERT(index != nullptr, "Cluster header index is NULL.");
    TRM_ASSERT(index->head_guard == DUN_CLUSTER_HEADER_INDEX_GUARD_HEAD, "Cluster header index MAG1.");
    TRM_ASSERT(index->tail_guard == DUN_CLUSTER_HEADER_INDEX_GUARD_TAIL, "Cluster header index MAG2.");
    TRM_ASSERT(index->array != nullptr, "Cluster header index disk array is NULL.");
}

errstack_t *dun_cluster_header_index_create(dun_statistics_t *statistics, log_t *log, const char *pool_directory) {
    uint64_t size = 0;
    errstack_t *error =
        dun_wrapper_disk_array_create(statistics, log, nullptr, header_index_file_name(pool_directory).c_str(),
                                      DUN_CLUSTER_HEADER_INDEX_SUFFIX, 1, 1, kHeaderIndexRecord, 0, &size);
    if (error == nullptr && statistics != nullptr && size != 0) {
        dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(size));
    }
    return error;
}

// On success the caller owns the index and ends it with dun_cluster_header_index_close. On failure
// `out` stays null and all that was opened has been released.
errstack_t *dun_cluster_header_index_open(dun_settings_t *settings, log_t *log, dun_statistics_t *statistics,
                                          dun_states_t *states, const char *pool_directory, uint64_t log_count,
                                          dun_cluster_header_index_t **out) {
    *out = nullptr;
    trm_mutex_t *mutex = nullptr;
    // Created before the index, so a failure here has nothing else to undo.
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "cluster header index mutex")) {
        return error;
    }
    auto *index = new dun_cluster_header_index();
    index->path = header_index_file_name(pool_directory);
    index->head_guard = DUN_CLUSTER_HEADER_INDEX_GUARD_HEAD;
    index->statistics = statistics;
    index->states = states;
    index->settings = settings;
    index->mutex = mutex;
    index->offsets = array2_create(sizeof(uint32_t), DUN_CLUSTER_HEADER_INDEX_CHUNK);
    index->clusters = array2_create(sizeof(uint32_t), DUN_CLUSTER_HEADER_INDEX_CHUNK);
    header_index_grow(index->clusters, log_count, 0);
    const uint64_t transfer =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize));
    // Rounded up to whole records, with one as the minimum: a transfer size of 4096 bytes gives 64
    // records, 100 bytes give 2, and 0 gives 1.
    index->per_block =
        static_cast<uint32_t>(std::max<uint64_t>(1, (transfer + kHeaderIndexRecord - 1) / kHeaderIndexRecord));
    const uint64_t buffer_records =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderIndexBufferSize)) /
        kHeaderIndexRecord;
    // Rounded down to whole blocks, but not below one: with 64 records per block, a buffer of 1000
    // records becomes 960 and one of 20 becomes 64.
    index->per_read = std::max<uint64_t>(index->per_block, buffer_records / index->per_block * index->per_block);
    index->tail = static_cast<uint64_t>(header_index_state(states, DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET));
    index->flushed = index->tail;
    index->next_time_stamp = 1;

    const int64_t growth = dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderIndexFileGrowth);
    bool created = false;
    errstack_t *error = dun_wrapper_disk_array_open(
        statistics, log, &index->array, nullptr, header_index_file_name(pool_directory).c_str(),
        DUN_CLUSTER_HEADER_INDEX_SUFFIX, 1, 1, kHeaderIndexRecord,
        static_cast<uint32_t>(std::clamp<int64_t>(growth, 0, UINT32_MAX)), false, &created);
    if (error != nullptr) {
        header_index_destroy(index);
        return error;
    }
    index->buffered =
        dun_wrapper_buffered_disk_array_create(statistics, log, index->array, 0, static_cast<uint32_t>(transfer));
    if (created) DUN_LOG(log, LOG_LEVEL_WARNING, "The cluster header index is missing or damaged. Recreating...");
    index->file_records = dun_wrapper_disk_array_get_block_count(index->array);
    // The index can't describe more entries than the log has. With 1000 records and a log of 900,
    // records 900 to 999 are zeroed and the index goes on with 900.
    if (index->file_records > log_count) {
        const uint64_t had = index->file_records;
        error = dun_wrapper_disk_array_zero_blocks(statistics, log, index->array, log_count, had - log_count);
        if (error == nullptr) {
            index->file_records = log_count;
            header_index_warn_cut(log, had, log_count, "FA174ACC");
        }
    }
    if (error == nullptr) error = header_index_open_contents(index, log, log_count);
    if (error != nullptr) es_push(error, "%s", kHeaderIndexLoadFailed);
    // Only corruption is recovered from. Other errors, such as a failed read, go back to the
    // caller with the file left in place.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
        // A damaged index is set aside, never fatal: the log rebuilds it from its entries.
        if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
        es_destroy(error);
        error = header_index_discard(index, log, log_count);
    }
    if (error != nullptr) {
        // The first error is the one returned, so an error from closing is destroyed here.
        if (errstack_t *closed = header_index_close_files(index, log)) es_destroy(closed);
        header_index_destroy(index);
        return error;
    }
    // Set last, so an index that has not finished opening does not pass
    // dun_cluster_header_index_check.
    index->tail_guard = DUN_CLUSTER_HEADER_INDEX_GUARD_TAIL;
    *out = index;
    return nullptr;
}

errstack_t *dun_cluster_header_index_sync(dun_cluster_header_index_t *index, log_t *log) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    // The partial block is written too but stays queued, so a later append continues the same
    // block.
    if (errstack_t *error = header_index_write_pending(index, log, HeaderIndexPendingMode::all_kept)) return error;
    return dun_disk_reserve_write(log, index->path.c_str(), [&] {
        return dun_wrapper_buffered_disk_array_sync(index->statistics, log, index->buffered);
    });
}

errstack_t *dun_cluster_header_index_close(dun_cluster_header_index_t *index, log_t *log) {
    // The sync releases the mutex before the index is destroyed. Files are closed and memory freed
    // even when the sync fails, so the pointer must not be used again whatever is returned.
    errstack_t *error = dun_cluster_header_index_sync(index, log);
    error = es_keep_first(error, header_index_close_files(index, log));
    header_index_destroy(index);
    return error;
}

uint32_t dun_cluster_header_index_get_offset(dun_cluster_header_index_t *index, uint32_t cluster) {
    dun_cluster_header_index_check(index);
    // Cluster c is at element c - 1, so 0 would wrap round to a huge index.
    TRM_ASSERT(cluster != 0, "Can't find non-existent cluster. Bad cluster number.");
    dun::MutexLock lock(index->mutex);
    // A cluster beyond the map has never been mapped since the last clear, which gives the same
    // answer as an unmapped one inside it.
    if (cluster > array2_get_count(index->offsets)) return DUN_CLUSTER_HEADER_INDEX_NO_OFFSET;
    return *header_index_element(index->offsets, cluster - 1);
}

uint32_t dun_cluster_header_index_get_cluster(dun_cluster_header_index_t *index, uint64_t offset) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    // The offset map starts with one element per log entry, so offsets within the log pass even
    // before anything was appended there.
    TRM_ASSERT(offset < array2_get_count(index->clusters), "Offset is not in index.");
    return *header_index_element(index->clusters, offset);
}

bool dun_cluster_header_index_is_current(dun_cluster_header_index_t *index, uint64_t offset, uint32_t *cluster) {
    *cluster = dun_cluster_header_index_get_cluster(index, offset);
    // No lock is taken here, because the call above takes it and releases it. The answer can be
    // out of date once another thread appends.
    return *cluster != 0;
}

// Finds the first current offset at or after `start`, going round to the beginning if needed.
// `start` itself counts, so a caller that steps through the log passes the last result plus one.
uint32_t dun_cluster_header_index_next_current(dun_cluster_header_index_t *index, uint64_t start) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    const uint64_t count = array2_get_count(index->clusters);
    // With at least one cluster mapped, a full circle must meet a nonzero element, which is why
    // falling out of the loop below is treated as a failure.
    if (index->mapped == 0 || count == 0) return DUN_CLUSTER_HEADER_INDEX_NO_OFFSET;
    if (start >= count) start = 0;
    const uint64_t per_chunk = index->clusters->per_chunk;
    // Two passes at most: from the start to the end, then from 0 back to the start.
    for (uint64_t pass = 0, at = start, end = count; pass < 2; ++pass, at = 0, end = start) {
        while (at < end) {
            // A pointer from header_index_element is good only to the end of its chunk, so each
            // run stops there and the next chunk is looked up afresh.
            const uint64_t stop = std::min(end, (at / per_chunk + 1) * per_chunk);
            const uint32_t *run = header_index_element(index->clusters, at);
            for (uint64_t i = 0; i < stop - at; ++i) {
                if (run[i] != 0) return static_cast<uint32_t>(at + i);
            }
            at = stop;
        }
    }
    TRM_FAIL("Where is the valid cluster?");
    return DUN_CLUSTER_HEADER_INDEX_NO_OFFSET;
}

errstack_t *dun_cluster_header_index_append(dun_cluster_header_index_t *index, log_t *log,
                                            const dun_cluster_header_log_record_t *records, uint64_t count,
                                            uint64_t first_offset) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    return header_index_append_headers(index, log, records, count, first_offset, false);
}

errstack_t *dun_cluster_header_index_append_dummies(dun_cluster_header_index_t *index, log_t *log, uint64_t count,
                                                    uint64_t first_offset) {
    dun_cluster_header_index_check(index);
    TRM_ASSERT(count != 0, "Zero dummy count.");
    dun::MutexLock lock(index->mutex);
    while (count != 0) {
        // Each piece begins by writing out the whole blocks queued before it, so a long stretch of
        // dummies does not pile up in memory. With 1024 records per read, 2500 dummies go as 1024,
        // 1024 and 452.
        const uint64_t n = std::min(count, index->per_read);
        if (errstack_t *error = header_index_append_headers(index, log, nullptr, n, first_offset, true)) return error;
        first_offset += n;
        count -= n;
    }
    return nullptr;
}

uint64_t dun_cluster_header_index_get_mapped_count(dun_cluster_header_index_t *index) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    return index->mapped;
}

uint32_t dun_cluster_header_index_get_highest_cluster(dun_cluster_header_index_t *index) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    return index->highest;
}

void dun_cluster_header_index_set_highest_cluster(dun_cluster_header_index_t *index, uint32_t cluster) {
    dun_cluster_header_index_check(index);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    dun::MutexLock lock(index->mutex);
    // Replaces the value even with a lower one. A later mapping of a higher cluster raises it
    // again.
    index->highest = cluster;
}

uint64_t dun_cluster_header_index_get_next_time_stamp(dun_cluster_header_index_t *index) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    return index->next_time_stamp;
}

uint64_t dun_cluster_header_index_get_position(dun_cluster_header_index_t *index) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    // The offset the next append must start at, unless the log rolls over to 0. It counts queued
    // records, so it can be ahead of the saved tail.
    return index->flushed + index->pending.size();
}

errstack_t *dun_cluster_header_index_discard(dun_cluster_header_index_t *index, log_t *log, uint64_t log_count) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    return header_index_discard(index, log, log_count);
}

void dun_cluster_header_index_set_next_time_stamp(dun_cluster_header_index_t *index, uint64_t time_stamp) {
    dun_cluster_header_index_check(index);
    TRM_ASSERT(time_stamp != 0, "Unknown time stamp.");
    dun::MutexLock lock(index->mutex);
    // Used as it is for the next real entry, with no check against stamps already written.
    index->next_time_stamp = time_stamp;
}

uint64_t dun_cluster_header_index_get_disk_size(dun_cluster_header_index_t *index) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    // Asks the array for its size. Zeroing records resets the index's own record count without
    // going through the file's size, so the two can differ.
    return dun_wrapper_disk_array_get_byte_size(index->array);
}

uint64_t dun_cluster_header_index_get_memory(dun_cluster_header_index_t *index) {
    dun_cluster_header_index_check(index);
    dun::MutexLock lock(index->mutex);
    // Covers the two maps only, not the pending records or the write buffer.
    return array2_get_memory_size(index->offsets) + array2_get_memory_size(index->clusters);
}
