// dunmere/lib/dun_statistics.h: the store engine's counters: 594 signed 64-bit statistics by
// number, each named DUN_STAT_..., with bucketed groups (BLOB sizes, fragmentation, stitches,
// cluster reuse and usage), the statistics file, and the three figures of one store operation
// that a server reports to its client.
//
// Counters change by atomic adds and stores, so every engine thread adds to one shared object
// without a lock. Saving and loading are the owner's, while no other thread changes the count.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_bitmap.h"

typedef struct log log_t;
typedef struct iostat iostat_t;
typedef struct trm_observe trm_observe_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

enum : uint32_t {
    DUN_STATISTICS_COUNT = 594,
    DUN_STATISTICS_NAME_SIZE = 128,
    DUN_STATISTICS_FILE_LIMIT = 102400,       // the most a statistics file is read for
    DUN_STATISTICS_TRACKED = 4,
    DUN_STATISTICS_NOT_FOUND = 594,           // dun_statistics_id_from_name for an unknown name
};

// How far a tracked statistic may move before dun_statistics_write_file_if_moved saves.
enum : int64_t { DUN_STATISTICS_SAVE_DISTANCE = 1073741823 };

enum : uint32_t {
    DUN_STATISTICS_GUARD_HEAD = 0xDE7F821A,
    DUN_STATISTICS_GUARD_TAIL = 0xB521DE33,
    DUN_STATISTICS_DEAD_HEAD = 0x21807DE5,
    DUN_STATISTICS_DEAD_TAIL = 0x4ADE21CC,
    DUN_STATISTICS_OPERATION_GUARD_HEAD = 0x45A967BB,
    DUN_STATISTICS_OPERATION_GUARD_TAIL = 0x92E1A442,
};

// Statistic numbers; an array's constant is its first element.
enum : uint32_t {
    DUN_STAT_INPUT_BYTES = 0,
    DUN_STAT_INPUT_BLOCKLETS = 1,
    DUN_STAT_INPUT_BLOBS = 2,
    DUN_STAT_DATA_BYTES = 3,
    DUN_STAT_DATA_BLOCKLETS = 4,
    DUN_STAT_DATA_BLOBS = 5,
    DUN_STAT_TENURE_BYTES = 6,
    DUN_STAT_TENURE_BLOCKLETS = 7,
    DUN_STAT_TENURE_BLOBS = 8,
    DUN_STAT_DUPLICATE_BYTES = 9,
    DUN_STAT_DUPLICATE_BLOCKLETS = 10,
    DUN_STAT_DUPLICATE_BLOBS = 11,
    DUN_STAT_OPEN_COUNT = 12,
    DUN_STAT_SEEK_COUNT = 13,
    DUN_STAT_READ_COUNT = 14,
    DUN_STAT_WRITE_COUNT = 15,
    DUN_STAT_RENAME_COUNT = 16,
    DUN_STAT_DELETE_COUNT = 17,
    DUN_STAT_READ_BYTES = 18,
    DUN_STAT_WRITE_BYTES = 19,
    DUN_STAT_OP_DELETE_BLOB_COUNT = 20,
    DUN_STAT_OP_QUERY_BLOB_COUNT = 21,
    DUN_STAT_OP_REPORT_COUNT = 22,
    DUN_STAT_OP_RETRIEVE_BLOB_COUNT = 23,
    DUN_STAT_OP_STORE_BLOB_COUNT = 24,
    DUN_STAT_OP_VERIFY_COUNT = 25,
    DUN_STAT_OP_VERIFY_BLOB_COUNT = 26,
    DUN_STAT_READ_CACHE_HITS = 27,
    DUN_STAT_WRITE_CACHE_HITS = 28,
    DUN_STAT_CYCLE_READ_COUNT = 29,
    DUN_STAT_CYCLE_WRITE_COUNT = 30,
    DUN_STAT_BUCKET_READ_COUNT = 31,
    DUN_STAT_BUCKET_FAULT_COUNT = 32,
    DUN_STAT_BUCKET_WRITE_COUNT = 33,
    DUN_STAT_BITMAP_TEST_COUNT = 34,
    DUN_STAT_BITMAP_HIT_COUNT = 35,
    DUN_STAT_CLUSTER_HEADER_GET_REQUESTS = 36,
    DUN_STAT_CLUSTER_HEADER_READ_IO_COUNT = 37,
    DUN_STAT_CLUSTER_HEADER_READ_IO_DELAY = 38,
    DUN_STAT_CLUSTER_BODY_GET_REQUESTS = 39,
    DUN_STAT_CLUSTER_BODY_READ_IO_COUNT = 40,
    DUN_STAT_CLUSTER_BODY_READ_IO_DELAY = 41,
    DUN_STAT_CLUSTER_BODY_RAND_READ_IO_COUNT = 42,
    DUN_STAT_CLUSTER_BODY_RAND_READ_IO_DELAY = 43,
    DUN_STAT_MAX_OS_CACHED_DELAY = 44,
    DUN_STAT_MIN_DISK_READ_DELAY = 45,
    DUN_STAT_CLUSTER_HEADER_READ_COUNT = 46,
    DUN_STAT_CLUSTER_HEADER_FAULT_COUNT = 47,
    DUN_STAT_CLUSTER_HEADER_WRITE_COUNT = 48,
    DUN_STAT_CLUSTER_HEADER_RUN_READ_COUNT = 49,
    DUN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT = 50,
    DUN_STAT_CLUSTER_BODY_READ_COUNT = 51,
    DUN_STAT_CLUSTER_BODY_WRITE_COUNT = 52,
    DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT = 53,
    DUN_STAT_CLUSTER_Q_WAIT = 54,
    DUN_STAT_CPU_TIME = 55,
    DUN_STAT_ELAPSED_TIME = 56,
    DUN_STAT_DISK = 57,
    DUN_STAT_SYS_INITIAL_TIME = 58,
    DUN_STAT_INITIAL_SIZE = 59,
    DUN_STAT_STORE_MATCHED_SPANS = 60,
    DUN_STAT_STORE_UNKNOWN_SPANS = 61,
    DUN_STAT_DISK_RESERVE = 62,
    DUN_STAT_INITIAL_SIZE_RESERVE = 63,
    DUN_STAT_TRUNCATE_COUNT = 64,
    DUN_STAT_CLUSTER_BODY_TRUNCATE_COUNT = 65,
    DUN_STAT_UNCLEAN_SHUTDOWN_COUNT = 66,
    DUN_STAT_FILTERED_BYTES = 67,
    DUN_STAT_FILTERED_BLOCKLETS = 68,
    DUN_STAT_FILTERED_BLOBS = 69,
    DUN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT = 70,
    DUN_STAT_OP_QUERY_ALL_BLOB_COUNT = 71,
    DUN_STAT_BLOB_HASH_COLLISION_COUNT = 72,
    DUN_STAT_BLOCKLET_HASH_COLLISION_COUNT = 73,
    DUN_STAT_CLUSTER_HEADER_RUN_READ_LENGTH = 74,
    DUN_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH = 75,
    DUN_STAT_SOURCE_REPLICATE_COUNT = 76,
    DUN_STAT_TARGET_REPLICATE_COUNT = 77,
    DUN_STAT_REPLICATION_RESENDS = 78,
    DUN_STAT_BUCKET_READ_FOUND_COUNT = 79,
    DUN_STAT_BUCKET_READ_NOT_FOUND_COUNT = 80,
    DUN_STAT_BUCKET_READ_OVERFLOW_COUNT = 81,
    DUN_STAT_BUCKET_READ_FULL_COUNT = 82,
    DUN_STAT_BUCKET_READ_ERROR_COUNT = 83,
    DUN_STAT_DELETED_BYTES = 84,
    DUN_STAT_DELETED_BLOCKLETS = 85,
    DUN_STAT_OP_COMPACT_COUNT = 86,
    DUN_STAT_COMPRESS_TOTAL_INPUT_BYTES = 87,
    DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES = 88,
    DUN_STAT_COMPRESS_TOTAL_BLOCKLETS = 89,
    DUN_STAT_REMOTE_OPEN_COUNT = 90,
    DUN_STAT_REMOTE_SEEK_COUNT = 91,
    DUN_STAT_REMOTE_READ_COUNT = 92,
    DUN_STAT_REMOTE_READ_BYTES = 93,
    DUN_STAT_REMOTE_BODY_RANDOM_READ_COUNT = 94,
    DUN_STAT_STALE_ENTRIES_FOLLOWED = 95,
    DUN_STAT_STALE_ENTRIES_REMOVED = 96,
    DUN_STAT_CLUSTER_TABLE_HIT_COUNT = 97,
    DUN_STAT_CLUSTER_TABLE_READ_COUNT = 98,
    DUN_STAT_OP_VERIFY_CLUSTER_COUNT = 99,
    DUN_STAT_REMOTE_REQUEST_MESSAGE_PROCESS_COUNT = 100,
    DUN_STAT_LOCAL_REQUEST_MESSAGE_PROCESS_COUNT = 101,
    DUN_STAT_REPLICATE_BLOB_DATA_SENT_SIZE = 102,
    DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE = 103,
    DUN_STAT_REPLICATE_BLOCKLETS_SENT = 104,
    DUN_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT = 105,
    DUN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT = 106,
    DUN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE = 107,
    DUN_STAT_REPLICATE_BLOCKLETS_RECEIVED = 108,
    DUN_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED = 109,
    DUN_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED = 110,
    DUN_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE = 111,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_1_64 = 112,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_65_128 = 113,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_129_256 = 114,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_257_512 = 115,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_513_1024 = 116,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_1025_2048 = 117,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_2049_4096 = 118,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_4097_8192 = 119,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_8193_16384 = 120,
    DUN_STAT_UNIQUE_CLUSTERS_BIN_16385_OR_MORE = 121,
    DUN_STAT_STORED_CLUSTER_NEW = 122,
    DUN_STAT_STORED_CLUSTER_EMPTY = 123,
    DUN_STAT_STORED_CLUSTER_NOT_EMPTY = 124,
    DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL = 125,
    DUN_STAT_CLUSTER_Q_READ_HEADERS_TOTAL = 126,
    DUN_STAT_CLUSTER_Q_READ_RANDOM_TOTAL = 127,
    DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL = 128,
    DUN_STAT_CLUSTER_Q_UNALLOCATE_BODY_TOTAL = 129,
    DUN_STAT_CLUSTER_Q_WRITE_BODY_TOTAL = 130,
    DUN_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK = 131,
    DUN_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK = 132,
    DUN_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK = 133,
    DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK = 134,
    DUN_STAT_CLUSTER_Q_UNALLOCATE_BODY_PIGGYBACK = 135,
    DUN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK = 136,
    DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES = 137,
    DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ = 138,
    DUN_STAT_BUDGET_DENIED_INDEX_BUCKET_READ = 139,
    DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE = 140,
    DUN_STAT_BUDGET_LIMITED_BYTES = 141,
    DUN_STAT_BUDGET_LIMITED_BLOCKLETS = 142,
    DUN_STAT_CLUSTER_CACHE2_READ_COUNT = 143,
    DUN_STAT_CLUSTER_CACHE2_WRITE_COUNT = 144,
    DUN_STAT_CLUSTER_CACHE2_BLOCK_COUNT = 145,
    DUN_STAT_CLUSTER_HEADER_REREAD_COUNT = 146,
    DUN_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT = 147,
    DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT = 148,
    DUN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT = 149,
    DUN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT = 150,
    DUN_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT = 151,
    DUN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT = 152,
    DUN_STAT_ALLOC_NEW_COUNT = 153,
    DUN_STAT_ALLOC_EXISTING_COUNT = 154,
    DUN_STAT_UNALLOC_COUNT = 155,
    DUN_STAT_BULK_ALLOC_COUNT = 156,
    DUN_STAT_BULK_ALLOC_FILES_COUNT = 157,
    DUN_STAT_UNALLOC_BYTES = 158,
    DUN_STAT_ALLOC_BYTES = 159,
    DUN_STAT_UNUSED_ALLOC_BYTES = 160,
    DUN_STAT_BUDGET_DENIED_INDEX_LOOKUP = 161,
    DUN_STAT_BUDGET_LIMITED_BLOBS = 162,
    DUN_STAT_CHECKOUT_THIN_SUCCESS = 163,
    DUN_STAT_CHECKOUT_THIN_MATCH = 164,
    DUN_STAT_CHECKOUT_THIN_NOT_THIN = 165,
    DUN_STAT_CHECKOUT_THIN_COLLISION = 166,
    DUN_STAT_CHECKOUT_THIN_ERROR = 167,
    DUN_STAT_REFERENCE_JOURNAL_SYNC_COUNT = 168,
    DUN_STAT_REFERENCE_JOURNAL_WRITE_COUNT = 169,
    DUN_STAT_REFERENCE_JOURNAL_WRITTEN_BLOCK_COUNT = 170,
    DUN_STAT_REFERENCE_JOURNAL_FULL_BLOCK_COUNT = 171,
    DUN_STAT_REFERENCE_JOURNAL_USE_COUNT = 172,
    DUN_STAT_REFERENCE_JOURNAL_FORCED_MERGE_COUNT = 173,
    DUN_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT = 174,
    DUN_STAT_REFERENCE_JOURNAL_ROLLOVER_COUNT = 175,
    DUN_STAT_REFERENCE_JOURNAL_PENDING_REMOVAL_COUNT = 176,
    DUN_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT = 177,
    DUN_STAT_FRAGMENTATION = 178,   // [22][10]
    DUN_STAT_FRAGMENTATION_SUMMARY = 398,   // [10]
    DUN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT = 408,
    DUN_STAT_BLOB_SIZE = 409,   // [22]
    DUN_STAT_COMPRESS_INPUT_BYTES = 431,
    DUN_STAT_COMPRESS_OUTPUT_BYTES = 432,
    DUN_STAT_COMPRESS_BLOCKLETS = 433,
    DUN_STAT_SERIALISED_PRE_DATA_BYTES = 434,
    DUN_STAT_SERIALISED_POST_DATA_BYTES = 435,
    DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES = 436,
    DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT = 437,
    DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT = 438,
    DUN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT = 439,
    DUN_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT = 440,
    DUN_STAT_RESURRECTED_BLOCKLETS = 441,
    DUN_STAT_CLUSTER_COMPACT_COUNT = 442,
    DUN_STAT_NEGATIVE_COUNT = 443,
    DUN_STAT_CLUSTER_QUEUE_FULL_COUNT = 444,
    DUN_STAT_CLUSTER_QUEUE_CONFLICT_COUNT = 445,
    DUN_STAT_DELETED_CLUSTERS = 446,
    DUN_STAT_QUARANTINE_DISK = 447,
    DUN_STAT_CLUSTER_COMPACTED_REUSE_COUNT = 448,
    DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT = 449,
    DUN_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT = 450,
    DUN_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT = 451,
    DUN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT = 452,
    DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS = 453,
    DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS = 454,
    DUN_STAT_BLOB_STITCH_COUNT_ARRAY = 455,   // [8]
    DUN_STAT_BLOB_STITCH_TIME = 463,   // [16]
    DUN_STAT_BLOB_STITCH_COUNT = 479,
    DUN_STAT_BLOB_STITCH_DEFERRED_COUNT = 480,
    DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT = 481,
    DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED = 482,
    DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED = 483,
    DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED = 484,
    DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED = 485,
    DUN_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL = 486,
    DUN_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK = 487,
    DUN_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL = 488,
    DUN_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL = 489,
    DUN_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL = 490,
    DUN_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT = 491,
    DUN_STAT_CLUSTER_BODY_S3_PUT = 492,
    DUN_STAT_CLUSTER_BODY_S3_GET = 493,
    DUN_STAT_CLUSTER_BODY_S3_DELETE = 494,
    DUN_STAT_CLUSTER_BODY_S3_STUB_REBUILD = 495,
    DUN_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT = 496,
    DUN_STAT_CLUSTER_REUSE_REFERENCED = 497,   // [16]
    DUN_STAT_CLUSTER_REUSE_TRUNCATE = 513,   // [16]
    DUN_STAT_CLUSTER_REUSE_ALLOC_COUNT = 529,
    DUN_STAT_CLUSTER_USAGE_REFERENCED = 530,   // [16]
    DUN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT = 546,
    DUN_STAT_CLUSTER_USAGE_TRUNCATED = 547,   // [16]
    DUN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT = 563,
    DUN_STAT_CLUSTER_USAGE_SERIALSED = 564,   // [16]
    DUN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT = 580,
    DUN_STAT_LIBERATE_BLOBS_PROCESSED = 581,
    DUN_STAT_LIBERATE_CLUSTERS_PROCESSED = 582,
    DUN_STAT_LIBERATE_CLUSTERS_MODIFIED = 583,
    DUN_STAT_LIBERATE_BYTES_LIBERATED = 584,
    DUN_STAT_BLOB_TREE_DISK_HEAP_READS = 585,
    DUN_STAT_BLOB_TREE_DISK_HEAP_WRITES = 586,
    DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS = 587,
    DUN_STAT_CLUSTER_QUEUE_WAITERS = 588,
    DUN_STAT_CLUSTER_QUEUE_BYTES = 589,
    DUN_STAT_HIGHEST_CLUSTER_NUMBER = 590,
    DUN_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT = 591,
    DUN_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED = 592,
    DUN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED = 593,
};

// Groups: element counts and the count statistics of the usage groups.
enum : uint32_t {
    DUN_STAT_FRAGMENTATION_ROWS = 22,
    DUN_STAT_FRAGMENTATION_COLUMNS = 10,
    DUN_STAT_BLOB_SIZE_COUNT = 22,
    DUN_STAT_BLOB_STITCH_COUNT_BUCKETS = 8,
    DUN_STAT_BLOB_STITCH_TIME_BUCKETS = 16,
    DUN_STAT_CLUSTER_USAGE_BUCKETS = 16,
};

typedef struct dun_statistics {
    uint32_t head_guard;
    array_t *counters;                               // trm_atomic64_t, signed values
    trm_bitmap_t *warned;                            // a bit per statistic whose negative value was logged
    trm_atomic32_t changed;                          // 1 after a change since the last save or load
    trm_atomic64_t snapshot[DUN_STATISTICS_TRACKED]; // the tracked statistics at the last save or load
    uint32_t count;                                  // 594, or more when a larger file was read
    trm_atomic32_t recount_pending;                  // 1 from an unclean open until the recount
    uint32_t tail_guard;
} dun_statistics_t;

// One (number, amount) pair of the list and array adders.
typedef struct dun_statistics_pair {
    uint32_t number;
    int64_t amount;
} dun_statistics_pair_t;

// The three figures of one store operation.
typedef struct dun_statistics_operation {
    uint32_t head_guard;
    trm_atomic32_t valid;
    uint64_t input_bytes;
    uint64_t unique_bytes;              // before compression
    uint64_t unique_compressed_bytes;   // after compression
    uint32_t tail_guard;
} dun_statistics_operation_t;

// Life
void dun_statistics_check(const dun_statistics_t *statistics);
dun_statistics_t *dun_statistics_create(void);
// A copy of the first 594 counters, negative ones as 0, marked changed.
dun_statistics_t *dun_statistics_clone(const dun_statistics_t *statistics);
void dun_statistics_clear(dun_statistics_t *statistics);
void dun_statistics_destroy(dun_statistics_t *statistics);
bool dun_statistics_is_changed(const dun_statistics_t *statistics);
// The statistics file and the pool's headers are saved each on its own, so after an unclean
// stop the figures read back and the pool they count disagree: a change the headers kept may be
// missing from the file or the other way round, and moving such a figure by what the pool does
// next (the recovery's own corrections first) could take it below zero. From an unclean open
// until the recount has set them from the pool, no change takes a statistic below zero.
void dun_statistics_set_recount_pending(dun_statistics_t *statistics, bool pending);
bool dun_statistics_is_recount_pending(const dun_statistics_t *statistics);

// Reading
int64_t dun_statistics_get(const dun_statistics_t *statistics, uint32_t number);
int64_t dun_statistics_get_maximum(const dun_statistics_t *statistics, uint32_t number, int64_t value);
// The shown name ("DUN_STAT_FRAGMENTATION[0][2]"), or false for a number past the table.
bool dun_statistics_format_name(uint32_t number, char buffer[DUN_STATISTICS_NAME_SIZE]);
uint32_t dun_statistics_name_width(void);
// The highest number whose shown name equals the text in any case; 594 when none does.
uint32_t dun_statistics_id_from_name(const char *text);

// Changing (each marks the object changed). A result that turns negative is logged once per
// statistic (with a log) and counted in DUN_STAT_NEGATIVE_COUNT; while a recount is pending it
// stops at 0 instead. A sum past either end of the 64-bit signed range stops at that end.
void dun_statistics_set(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t value);
void dun_statistics_add(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount);
void dun_statistics_subtract(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount);
void dun_statistics_add2(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2);
void dun_statistics_add3(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                         uint32_t n3, int64_t a3);
void dun_statistics_add4(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                         uint32_t n3, int64_t a3, uint32_t n4, int64_t a4);
void dun_statistics_add5(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                         uint32_t n3, int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5);
void dun_statistics_add_many(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2,
                             int64_t a2, uint32_t n3, int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5,
                             uint32_t n6, int64_t a6);
// Pairs ended by one with number 594 and amount 0.
void dun_statistics_add_list(dun_statistics_t *statistics, log_t *log, const dun_statistics_pair_t *pairs);
void dun_statistics_subtract_list(dun_statistics_t *statistics, log_t *log, const dun_statistics_pair_t *pairs);
// An array of dun_statistics_pair_t.
void dun_statistics_add_array(dun_statistics_t *statistics, log_t *log, const array_t *pairs);
void dun_statistics_merge_iostat(dun_statistics_t *statistics, log_t *log, const iostat_t *record);
void dun_statistics_add_and_merge(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount,
                                  const iostat_t *record);

// An unsigned count (a peer's number, or the product of two counts) as an amount to add: held
// to INT64_MAX rather than turned negative.
int64_t dun_statistics_amount(uint64_t value);
int64_t dun_statistics_amount_product(uint64_t a, uint64_t b);

// Buckets
uint32_t dun_statistics_count_bucket(uint64_t n);
uint32_t dun_statistics_size_to_id(uint64_t size);
uint32_t dun_statistics_fragmentation_id(uint64_t size, uint64_t count);
uint32_t dun_statistics_stitch_count_bucket(uint64_t sources);
void dun_statistics_stitch_count_range(uint32_t bucket, int64_t *low, int64_t *high);   // high -1: unbounded
uint32_t dun_statistics_stitch_time_bucket(uint64_t time);
void dun_statistics_stitch_time_range(uint32_t bucket, int64_t *low, int64_t *high);
// The element of a cluster reuse or usage group (497, 513, 530, 547, 564) for a value.
uint32_t dun_statistics_cluster_usage_id(uint32_t group, uint64_t value);
// Adds to the element of the group (398, 409, 455, 463 or a reuse/usage group) for the value.
void dun_statistics_add_bucketed(dun_statistics_t *statistics, log_t *log, uint32_t group, uint64_t value,
                                 int64_t amount);
void dun_statistics_move_cluster_usage(dun_statistics_t *statistics, log_t *log, uint32_t group, uint32_t count,
                                       uint64_t old_value, uint64_t new_value);
void dun_statistics_set_cluster_usage(dun_statistics_t *statistics, log_t *log, uint32_t group, int64_t value);
void dun_statistics_add_fragmentation(dun_statistics_t *statistics, log_t *log, uint64_t length, uint64_t clusters);
void dun_statistics_subtract_fragmentation(dun_statistics_t *statistics, log_t *log, uint64_t length,
                                           uint64_t clusters);

// The serialised form, little-endian: count, the counters, MD5 of what precedes it.
rope_t *dun_statistics_serialise(const dun_statistics_t *statistics);
uint64_t dun_statistics_serialised_size(const dun_statistics_t *statistics);
// Attaches the serialised form to a quarantine event as "serialized statistics".
errstack_t *dun_statistics_write_serialised(const dun_statistics_t *statistics, trm_quarantine_event_t *event,
                                            log_t *log);
errstack_t *dun_statistics_write_file(dun_statistics_t *statistics, log_t *log, const char *path);
// Saves only when a tracked statistic moved more than DUN_STATISTICS_SAVE_DISTANCE.
errstack_t *dun_statistics_write_file_if_moved(dun_statistics_t *statistics, log_t *log, const char *path);
// A missing or damaged file is warned about and leaves the counters unchanged or cleared.
errstack_t *dun_statistics_read_file(dun_statistics_t *statistics, log_t *log, const char *path);

// The operation record
void dun_statistics_operation_initialise(dun_statistics_operation_t *record);
void dun_statistics_operation_check(const dun_statistics_operation_t *record);
void dun_statistics_operation_set(dun_statistics_operation_t *record, uint64_t input, uint64_t unique,
                                  uint64_t unique_compressed);
// Sums stop at 2^64 - 1.
void dun_statistics_operation_add(dun_statistics_operation_t *record, uint64_t input, uint64_t unique,
                                  uint64_t unique_compressed);
void dun_statistics_operation_merge(dun_statistics_operation_t *record, const dun_statistics_operation_t *other);
void dun_statistics_operation_copy(dun_statistics_operation_t *record, const dun_statistics_operation_t *other);
errstack_t *dun_statistics_operation_read_observation(dun_statistics_operation_t *record,
                                                      trm_observe_t *observation);
