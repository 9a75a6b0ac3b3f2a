// dunmere/lib/dun_states.h: a pool's persistent states, 42 numbered signed 64-bit values that
// must survive restarts (upgrade progress, tails of on-disk logs, counters that never run
// backwards, verifications owed), kept in "admin/states.dat" under the pool's root with a copy
// at "backup/admin/states.dat". Every engine module reads and changes states by number here;
// nothing else touches the states file.
//
// File (little-endian): u32 count n, n signed 64-bit values, then the MD5 of all the bytes
// before it; 8n + 20 bytes, 356 for the full table. Every write replaces the copy and then the
// file, each whole through a synced temporary file, so a crash leaves the old states or the new
// ones in each, and the copy never older than the file: an open that falls back to the copy
// (the file damaged) never goes back to a counter or tail the file had passed. The counters
// that must never go back after a crash (the next sub-tree id, the sequence tag ceiling) are
// written at once when they move.
//
// One mutex, "dun_states_mutex", guards the object; every operation holds it throughout,
// the file write included. An open fills the object before other threads use it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

typedef struct dun_states dun_states_t;

enum : uint32_t {
    DUN_STATES_GUARD_HEAD = 0xE86EDB42,
    DUN_STATES_GUARD_TAIL = 0xDE3946EC,
    DUN_STATES_DEAD_HEAD = 0x179124BD,
    DUN_STATES_DEAD_TAIL = 0x21C6B913,
};

// State ids.
enum : uint32_t {
    DUN_STATES_HAS_SIFTED_INDEX = 0,
    DUN_STATES_UNCLEAN_SHUTDOWN = 1,
    DUN_STATES_REPOPULATE_INDEX_CLUSTER = 2,
    DUN_STATES_INTEGRITY_TAG = 3,
    DUN_STATES_UPGRADE_CLUSTER_HEADER_STATE = 4,
    DUN_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT = 5,
    DUN_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT = 6,
    DUN_STATES_CLUSTER_TABLE_UPGRADING_VERSION = 7,
    DUN_STATES_MAX_CLUSTER_RUN_SIZE = 8,
    DUN_STATES_MIN_INDEX_FREQUENCY = 9,
    DUN_STATES_MAX_INDEX_FREQUENCY = 10,
    DUN_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC = 11,
    DUN_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
    DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER = 13,
    DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET = 14,
    DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET = 15,
    DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP = 16,
    DUN_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE = 17,
    DUN_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS = 18,
    DUN_STATES_REFERENCE_JOURNAL_TAIL_OFFSET = 19,
    DUN_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET = 20,
    DUN_STATES_REFERENCE_COUNTS_SUSPECT = 21,
    DUN_STATES_CLUSTER_CACHE2_INDEX_AGE = 22,
    DUN_STATES_MASTER_JOURNAL_COUNT = 23,
    DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED = 24,
    DUN_STATES_BLOB_REFERENCE_COUNTS_INVALID = 25,
    DUN_STATES_STORE_COMPACT_CLUSTERS = 26,
    DUN_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG = 27,
    DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES = 28,
    DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS = 29,
    DUN_STATES_CLUSTER_TABLE_VERIFY = 30,
    DUN_STATES_BLOB_TREE_SUB_TREE_COUNT = 31,
    DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME = 32,
    DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME = 33,
    DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME = 34,
    DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME = 35,
    DUN_STATES_COMPACT_DISABLED = 36,
    DUN_STATES_RCVOL_PHASE = 37,
    DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
    DUN_STATES_CLUSTER_BODY_EPOCH = 39,
    DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS = 40,
    DUN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY = 41,
    DUN_STATES_COUNT = 42,
};

enum : uint64_t {
    DUN_STATES_FILE_LIMIT = 102400,   // the most a reader takes of a states file
};

// What a state holds until it is decided ("not yet set").
#define DUN_STATES_UNDECIDED INT64_MAX

// The cluster table verify owed after a change of ClusterFatBlockletPercent_ (state 30).
enum : int64_t { DUN_STATES_CLUSTER_TABLE_VERIFY_REQUESTED = 0x287456AA };

// Holding the 42 defaults, not modified.
dun_states_t *dun_states_create(void);
void dun_states_destroy(dun_states_t *states);
void dun_states_check(const dun_states_t *states);

// Fills the object from the states file at `path`; a missing, short or damaged file falls back
// to the backup (the path with its first "admin/states.dat" turned into
// "backup/admin/states.dat"), and a good backup also replaces the primary. A good file makes a
// backup that differs from it (or is missing or damaged) the same. A file whose digest is good
// but whose length does not fit its count is code 6, with no fallback; both copies unusable is
// 10007. On every failure the object holds the defaults. With `primary_only` the backup is
// never read and nothing is written or marked modified.
errstack_t *dun_states_open(dun_states_t *states, log_t *log, dun_statistics_t *statistics, const char *path,
                            bool primary_only);
// Writes the backup and then the states file when `force` is set or a state changed since the
// last write (a path without "admin/states.dat" has no backup); the backup's directories are
// made when missing. A failure leaves the changes pending for the next write.
errstack_t *dun_states_write_file(dun_states_t *states, log_t *log, dun_statistics_t *statistics, const char *path,
                                  bool force);
// Writes the states at once (synced, as above) to the file they were opened from, when a state
// changed: for a change that must be durable before the caller goes on. Nothing for states
// that were not opened from a file, or were read primary-only.
errstack_t *dun_states_write_now(dun_states_t *states, log_t *log);
// Copies the states file to its backup path (nothing when `path` has no "admin/states.dat"),
// adding the change in the backup's size to DUN_STAT_DISK. Writes keep the backup current;
// an open uses this when the backup is not.
errstack_t *dun_states_backup(log_t *log, dun_statistics_t *statistics, const char *path);
// Attaches the file form to a quarantine event as "serialized states".
errstack_t *dun_states_write_serialised(dun_states_t *states, trm_quarantine_event_t *event, log_t *log);
// 8n + 20 for the current count.
uint64_t dun_states_get_serialised_size(dun_states_t *states);

// Ids above 41 are programming errors.
int64_t dun_states_get(dun_states_t *states, uint32_t id);
// Marks the object modified only when the value changes.
void dun_states_set(dun_states_t *states, uint32_t id, int64_t value);
// NULL, or code 8 for an unknown id or a boolean state holding more than 1.
errstack_t *dun_states_check_value(uint64_t id, int64_t value);

// State 12; an undecided one takes the settings' CompressionFunction first.
int64_t dun_states_get_initial_compression_function(dun_states_t *states, const dun_settings_t *settings);
// Whether state 26 is 1; an undecided one takes whether StoreCompactClusters is set first.
bool dun_states_get_store_compact_clusters(dun_states_t *states, const dun_settings_t *settings);
// State 39 plus one, kept; 0 (a wrap) is a programming error.
uint64_t dun_states_next_cluster_body_epoch(dun_states_t *states);
// State 13 plus one, kept; 0 or less is a programming error.
uint64_t dun_states_next_blob_sequence_number(dun_states_t *states);
// A pool that names BLOBs with sequence tags (BLOBTag 2, which never changes) has no other use
// for state 13: it holds the reserved ceiling, the highest sequence number any sub-tree may
// have handed out. Raises it to `wanted` when it is lower and makes that durable at once
// (dun_states_write_now); *ceiling gets the ceiling in force. When the write fails the
// ceiling stays as it was, so that no number beyond what is durable is handed out.
errstack_t *dun_states_reserve_sequence_tags(dun_states_t *states, log_t *log, uint64_t wanted, uint64_t *ceiling);
// State 31 as it was, which then goes up by one; above 0xFFFFFFFF is a programming error.
uint32_t dun_states_next_subtree_id(dun_states_t *states);

// The id of the state of that name, compared without regard to case, or -1.
int64_t dun_states_find(const char *name);
const char *dun_states_get_name(uint64_t id);
