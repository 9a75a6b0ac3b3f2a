// dunmere/lib/dun_cluster_header_index.h: where each cluster's current entry in the cluster
// header log is. Two maps in memory, cluster -> log offset and log offset -> cluster (0 for a
// stale or unused entry), kept recoverable by the index file "<pool>cluster_header_index.dat":
// beside each entry the log writes, the file gets a 64-byte copy of the entry's header at the
// same position (dun_cluster_header_log_header.h), so an open rebuilds the maps from small
// records instead of the whole log.
//
// Records are written in whole blocks of R (OptimumBlockTransferSize / 64) records; the
// partial last block stays pending in memory and is written, and written again fuller, by
// each sync. The index tail (the position after the last record written) is mirrored in the
// persistent state DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET.
//
// A damaged index file, or one out of step with the log's persistent states, is never fatal:
// the open discards it (every record zeroed) and the log rebuilds it from its entries.
//
// The log creates, opens, uses and closes its index; nothing else calls it. Every operation
// takes the index's mutex, which comes after the log's.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cluster_header_log.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;

enum : uint32_t {
    DUN_CLUSTER_HEADER_INDEX_GUARD_HEAD = 0xD0749EF0,
    DUN_CLUSTER_HEADER_INDEX_GUARD_TAIL = 0x42426687,
    DUN_CLUSTER_HEADER_INDEX_DEAD_HEAD = 0x2F8B610F,
    DUN_CLUSTER_HEADER_INDEX_DEAD_TAIL = 0xBDBD9978,
    DUN_CLUSTER_HEADER_INDEX_NO_OFFSET = 0xFFFFFFFF,   // a cluster without an entry
    DUN_CLUSTER_HEADER_INDEX_CHUNK = 1048576,          // map elements per chunk
};

#define DUN_CLUSTER_HEADER_INDEX_NAME "cluster_header_index"
#define DUN_CLUSTER_HEADER_INDEX_SUFFIX ".dat"

typedef struct dun_cluster_header_index dun_cluster_header_index_t;

// Creates the index file with no records ("%scluster_header_index.dat" with the pool
// directory, which ends in '/'); its bytes go to DUN_STAT_DISK.
errstack_t *dun_cluster_header_index_create(dun_statistics_t *statistics, log_t *log, const char *pool_directory);
// Opens the index for a log whose files hold `log_count` entries, finds its tail, decides
// from states 14 to 16 whether it can be used and loads it (with a progress report). An
// unusable or damaged index comes back empty (the log then rebuilds it); only other failures,
// such as a file that cannot be opened, fail the open.
errstack_t *dun_cluster_header_index_open(dun_settings_t *settings, log_t *log, dun_statistics_t *statistics,
                                          dun_states_t *states, const char *pool_directory, uint64_t log_count,
                                          dun_cluster_header_index_t **out);
// Syncs, then destroys; the first error.
errstack_t *dun_cluster_header_index_close(dun_cluster_header_index_t *index, log_t *log);
void dun_cluster_header_index_check(const dun_cluster_header_index_t *index);

// The cluster's log offset, or DUN_CLUSTER_HEADER_INDEX_NO_OFFSET.
uint32_t dun_cluster_header_index_get_offset(dun_cluster_header_index_t *index, uint32_t cluster);
// The cluster whose current entry is at the offset, 0 when it is stale.
uint32_t dun_cluster_header_index_get_cluster(dun_cluster_header_index_t *index, uint64_t offset);
bool dun_cluster_header_index_is_current(dun_cluster_header_index_t *index, uint64_t offset, uint32_t *cluster);
// The first offset at or after `start` that maps a cluster, going round from the end to 0;
// DUN_CLUSTER_HEADER_INDEX_NO_OFFSET when nothing is mapped.
uint32_t dun_cluster_header_index_next_current(dun_cluster_header_index_t *index, uint64_t start);

// Mirrors `count` log entries written from `first_offset` (a log write at offset 0 follows a
// roll-over: the pending records are written first and the file starts again at record 0).
// A failed write of pending records is returned with nothing appended.
errstack_t *dun_cluster_header_index_append(dun_cluster_header_index_t *index, log_t *log,
                                            const dun_cluster_header_log_record_t *records, uint64_t count,
                                            uint64_t first_offset);
// `count` dummy records (cluster 0, all-ones time stamp) from `first_offset`.
errstack_t *dun_cluster_header_index_append_dummies(dun_cluster_header_index_t *index, log_t *log, uint64_t count,
                                                    uint64_t first_offset);
// Writes the pending records, the partial block included, and syncs the file.
errstack_t *dun_cluster_header_index_sync(dun_cluster_header_index_t *index, log_t *log);

uint64_t dun_cluster_header_index_get_mapped_count(dun_cluster_header_index_t *index);
uint32_t dun_cluster_header_index_get_highest_cluster(dun_cluster_header_index_t *index);
void dun_cluster_header_index_set_highest_cluster(dun_cluster_header_index_t *index, uint32_t cluster);
uint64_t dun_cluster_header_index_get_next_time_stamp(dun_cluster_header_index_t *index);
// The log offset the next record goes to.
uint64_t dun_cluster_header_index_get_position(dun_cluster_header_index_t *index);
// Empties the maps (offset -> cluster keeps `log_count` elements) and zeroes the file, for the
// log to rebuild the index whole from its entries.
errstack_t *dun_cluster_header_index_discard(dun_cluster_header_index_t *index, log_t *log, uint64_t log_count);
void dun_cluster_header_index_set_next_time_stamp(dun_cluster_header_index_t *index, uint64_t time_stamp);
// The index file's bytes.
uint64_t dun_cluster_header_index_get_disk_size(dun_cluster_header_index_t *index);
// The bytes both maps take.
uint64_t dun_cluster_header_index_get_memory(dun_cluster_header_index_t *index);
