// lib_trelmoor_c/trm_disk_heap.h: the disk heap, variable-length records (data lists) in one
// file of fixed-size blocks. A caller stores bytes and gets an address back; with it the record
// is read, overwritten or deleted. Records chain through a linked address, so a long object is
// an initial data list followed by subsequent ones. Free space is kept in free lists inside the
// same file; the file grows by a fixed number of blocks when they run dry. A repair rebuilds the
// header and the free lists by scanning the file for data lists.
//
// File: a 124-byte header, then blocks; block n starts at 124 + n x block size. Integers are
// big-endian; the header, every free list and every data list are sealed with MD5 digests.
// There is no journal: a data list's first span is written last, and a crash leaves at worst
// space that no record reaches (which trm_disk_heap_reclaim gives back, told the live records by
// the heap's owner), or a record that fails its checksum (122).
//
// The heap object is not locked: its caller serialises the operations that change it. Reads
// (which change nothing) may run on several threads at once, and the registered read buffers
// are safe against a writer updating them.
//
// Codes: 121 heap structure corrupt, 122 user data corrupt, 132 read failed or file not open,
// 133 block size mismatch, 141 create over an existing file, 142 write/flush/sync/close
// failed, 151 file not created or opened, 161 invalid address or data list from the caller,
// 171 cancelled, 181 no space (from 50007), 182 out of memory (from 50010), 50003 no such buffer.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/trm_atomic.h"

typedef struct array array_t;
typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct file_parallel file_parallel_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct trm_disk_heap_free_list trm_disk_heap_free_list_t;
typedef struct trm_disk_heap_repair trm_disk_heap_repair_t;

enum : uint32_t {
    TRM_DISK_HEAP_GUARD_HEAD = 0xA6C7526F,   // the file magic too
    TRM_DISK_HEAP_GUARD_TAIL = 0x30EFF921,   // the trailing magic too
    TRM_DISK_HEAP_DEAD_HEAD = 0x5938AD90,
    TRM_DISK_HEAP_DEAD_TAIL = 0xCF1006DE,
    TRM_DISK_HEAP_STATS_GUARD_HEAD = 0x4F226DAC,
    TRM_DISK_HEAP_STATS_GUARD_TAIL = 0xF0430384,
    TRM_DISK_HEAP_REPAIR_GUARD_HEAD = 0x7FB4DEE3,
    TRM_DISK_HEAP_REPAIR_GUARD_TAIL = 0x13FDCA5E,
    TRM_DISK_HEAP_REPAIR_DEAD_HEAD = 0x804B211C,
    TRM_DISK_HEAP_REPAIR_DEAD_TAIL = 0xEC0235A1,
};

// States.
enum : uint32_t {
    TRM_DISK_HEAP_UNAVAILABLE = 0x58762341,   // created or closed
    TRM_DISK_HEAP_READABLE = 0x2837CACE,      // header read; free list not loaded, or a repair holds it
    TRM_DISK_HEAP_WRITABLE = 0x1010324E,      // header and free list loaded
};

enum : int32_t {
    TRM_DISK_HEAP_CORRUPT = 121,
    TRM_DISK_HEAP_DATA_CORRUPT = 122,
    TRM_DISK_HEAP_READ_FAILED = 132,
    TRM_DISK_HEAP_BLOCK_SIZE_MISMATCH = 133,
    TRM_DISK_HEAP_EXISTS = 141,
    TRM_DISK_HEAP_WRITE_FAILED = 142,
    TRM_DISK_HEAP_OPEN_FAILED = 151,
    TRM_DISK_HEAP_BAD_ADDRESS = 161,
    TRM_DISK_HEAP_CANCELLED = 171,
    TRM_DISK_HEAP_NO_SPACE = 181,
    TRM_DISK_HEAP_NO_MEMORY = 182,
};

enum : uint64_t {
    TRM_DISK_HEAP_HEADER_SIZE = 124,
    TRM_DISK_HEAP_MAX_DATA = 0xFFFFFFFF,   // bytes of one data list
};

enum : uint32_t {
    TRM_DISK_HEAP_VERSION = 2,
    TRM_DISK_HEAP_MIN_BLOCK_SIZE = 84,
    TRM_DISK_HEAP_DEFAULT_FREE_LIST_BLOCKS = 100,
    TRM_DISK_HEAP_SPAN_THRESHOLD = 10,
};

enum { TRM_DISK_HEAP_STATS_COUNT = 21, TRM_DISK_HEAP_STATS_BUCKETS = 8 };

// Statistics counters, by index (the dump prints their names).
enum {
    TRM_DISK_HEAP_STAT_HEADER_WRITES_REQUESTED = 0,
    TRM_DISK_HEAP_STAT_HEADER_WRITES_DONE = 1,
    TRM_DISK_HEAP_STAT_HEADER_READS = 2,
    TRM_DISK_HEAP_STAT_FLUSHES = 3,
    TRM_DISK_HEAP_STAT_ARRAY_DISTANCE = 4,
    TRM_DISK_HEAP_STAT_ARRAY_STORES = 5,
    TRM_DISK_HEAP_STAT_READS = 6,
    TRM_DISK_HEAP_STAT_READ_BYTES = 7,
    TRM_DISK_HEAP_STAT_WRITES = 8,
    TRM_DISK_HEAP_STAT_WRITE_BYTES = 9,
    TRM_DISK_HEAP_STAT_FREE_LIST_READS = 10,
    TRM_DISK_HEAP_STAT_FREE_LIST_WRITES = 11,
    TRM_DISK_HEAP_STAT_ALLOCATIONS = 12,
    TRM_DISK_HEAP_STAT_BLOCKS_REQUESTED = 13,
    TRM_DISK_HEAP_STAT_BLOCKS_GRANTED = 14,
    TRM_DISK_HEAP_STAT_ALLOCATIONS_IN_FULL = 15,
    TRM_DISK_HEAP_STAT_LISTS_CONSIDERED = 16,
    TRM_DISK_HEAP_STAT_LIST_BLOCKS = 17,
    TRM_DISK_HEAP_STAT_LIST_SPANS = 18,
    TRM_DISK_HEAP_STAT_MIN_SPANS = 19,
    TRM_DISK_HEAP_STAT_MAX_SPANS = 20,
};

typedef struct trm_disk_heap_stats {
    uint32_t head_guard;
    trm_atomic64_t counters[TRM_DISK_HEAP_STATS_COUNT];   // signed values
    uint32_t span_threshold;
    trm_atomic32_t buckets[TRM_DISK_HEAP_STATS_BUCKETS];
    uint32_t tail_guard;
} trm_disk_heap_stats_t;

// A registered read buffer: memory mirroring [address, address + held) of the file.
typedef struct trm_disk_heap_buffer {
    void *memory;
    uint64_t held;              // bytes read when it was added
    uint64_t length;            // bytes asked for
    uint64_t address;
    trm_atomic64_t reads_served;
    trm_atomic64_t bytes_served;
    mutex_shared_t *mutex;      // "Disk Heap Buffer"
} trm_disk_heap_buffer_t;

typedef struct trm_disk_heap {
    uint32_t head_guard;
    uint32_t version;
    rope_t *path;
    uint32_t state;
    trm_disk_heap_stats_t *stats;
    rope_t *description;
    file_parallel_t *file;              // NULL while unavailable
    uint32_t block_size;
    uint32_t configured_growth_blocks;  // 0: the default
    uint32_t growth_blocks;             // as in the header
    uint32_t growth_step;               // blocks added per growth
    uint64_t file_size;
    uint64_t first_data_list;
    uint32_t free_list_span_blocks;
    uint64_t free_list_address;         // head of the free-list chain
    trm_disk_heap_free_list_t *free_list;
    uint64_t allocated_blocks;
    uint64_t initial_data_lists;
    uint64_t subsequent_data_lists;
    uint64_t data_bytes;
    uint64_t reserved_counter;          // kept as read, never used
    uint64_t free_list_count;
    iostat_t *iostat;
    array_t *buffers;                   // trm_disk_heap_buffer_t *
    mutex_shared_t buffer_mutex;        // "Disk Heap Buffer Array"
    // Syncs of the file that succeeded: a user whose write came before the count moved knows
    // that write is durable.
    uint64_t syncs;
    // Spans were freed since the last sync, so the zero block that took a data list header
    // off the disk may not be durable yet.
    uint8_t freed_unsynced;
    uint32_t tail_guard;
} trm_disk_heap_t;

// ---------------------------------------------------------------------------------------
// Lifecycle (state unavailable -> readable -> writable; close ends unavailable)

// A new object, unavailable; no file I/O. growth 0: the default; free-list span blocks 0: 100.
trm_disk_heap_t *trm_disk_heap_create(const char *description, iostat_t *iostat, uint32_t block_size,
                                      uint32_t growth_blocks, uint32_t free_list_span_blocks, const rope_t *path);
// A new heap file: header and a first free list. *size is set on failure as well.
errstack_t *trm_disk_heap_create_file(const rope_t *path, iostat_t *iostat, uint32_t block_size,
                                      uint32_t growth_blocks, uint32_t free_list_span_blocks, log_t *log,
                                      uint64_t *size);
errstack_t *trm_disk_heap_open(trm_disk_heap_t *heap, log_t *log);
errstack_t *trm_disk_heap_close(trm_disk_heap_t *heap, log_t *log);
void trm_disk_heap_destroy(trm_disk_heap_t *heap, log_t *log);
errstack_t *trm_disk_heap_flush(trm_disk_heap_t *heap, log_t *log, bool write_free_list);
errstack_t *trm_disk_heap_close_and_delete(trm_disk_heap_t *heap, log_t *log);
void trm_disk_heap_check(const trm_disk_heap_t *heap);

bool trm_disk_heap_is_readable(const trm_disk_heap_t *heap);
bool trm_disk_heap_is_writable(const trm_disk_heap_t *heap);
bool trm_disk_heap_is_absent(const rope_t *path);
uint64_t trm_disk_heap_get_file_size(const trm_disk_heap_t *heap);
// A missing file has size 0.
errstack_t *trm_disk_heap_get_file_size_by_name(const rope_t *path, uint64_t *size, iostat_t *iostat, log_t *log);
uint64_t trm_disk_heap_get_initial_count(const trm_disk_heap_t *heap);

// Read buffers: the memory is filled from the file range and kept current by every write
// until it is removed; reads that start inside it are served from it. The caller keeps the
// memory alive meanwhile. Either out pointer of remove may be NULL.
errstack_t *trm_disk_heap_add_buffer(trm_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length,
                                     void *memory);
errstack_t *trm_disk_heap_remove_buffer(trm_disk_heap_t *heap, void *memory, uint64_t *reads, uint64_t *bytes);

// ---------------------------------------------------------------------------------------
// Data lists. Data handed out is the caller's (trm_mem_free); never NULL on success.

errstack_t *trm_disk_heap_store(trm_disk_heap_t *heap, log_t *log, const void *data, uint64_t length,
                                uint64_t linked, uint64_t *address);
// *address names the last data list of a chain; on success it names the new last one.
errstack_t *trm_disk_heap_store_incremental(trm_disk_heap_t *heap, log_t *log, uint64_t *address, const void *data,
                                            uint64_t length);
// blocks: block_t elements; addresses: uint64_t elements, as many (element k gets block k's).
errstack_t *trm_disk_heap_store_array(trm_disk_heap_t *heap, log_t *log, const array_t *blocks, array_t *addresses);
errstack_t *trm_disk_heap_read(trm_disk_heap_t *heap, log_t *log, uint64_t address, void **data, uint64_t *length);
errstack_t *trm_disk_heap_read_linked(trm_disk_heap_t *heap, log_t *log, uint64_t address, void **data,
                                      uint64_t *length, uint64_t *linked, trm_quarantine_event_t *event);
errstack_t *trm_disk_heap_read_first(trm_disk_heap_t *heap, log_t *log, void **data, uint64_t *length);
// Replaces the data in place. The new data must fill every block the record holds (161
// "Too little data during overwrite" otherwise); longer data gets new spans. A refused
// overwrite writes nothing.
errstack_t *trm_disk_heap_overwrite(trm_disk_heap_t *heap, log_t *log, uint64_t address, const void *data,
                                    uint64_t length, bool keep_link);
errstack_t *trm_disk_heap_overwrite_first(trm_disk_heap_t *heap, log_t *log, const void *data, uint64_t length);
errstack_t *trm_disk_heap_delete(trm_disk_heap_t *heap, log_t *log, uint64_t address);
// Deletes an initial data list and every data list linked after it.
errstack_t *trm_disk_heap_delete_incremental(trm_disk_heap_t *heap, log_t *log, uint64_t address, bool *deleted);

// ---------------------------------------------------------------------------------------
// Inspection

// The file size and every free list of the chain; with `io_as_corrupt` a read failure is 121.
errstack_t *trm_disk_heap_verify(trm_disk_heap_t *heap, bool io_as_corrupt, log_t *log);
// A first span with a valid data list header starts at the address.
errstack_t *trm_disk_heap_verify_address(trm_disk_heap_t *heap, log_t *log, uint64_t address);
// The addresses (uint64_t elements) of initial data lists whose first span starts in the
// region of `block_count` blocks from `start`.
errstack_t *trm_disk_heap_scan(file_parallel_t *file, log_t *log, uint64_t file_size, uint64_t start,
                               uint64_t block_count, uint32_t block_size, bool tolerate, iostat_t *iostat,
                               array_t **addresses);
errstack_t *trm_disk_heap_dump(trm_disk_heap_t *heap, log_t *log, os_t *stream);
errstack_t *trm_disk_heap_dump_free_lists(trm_disk_heap_t *heap, log_t *log, os_t *stream);
void trm_disk_heap_dump_statistics(trm_disk_heap_t *heap, os_t *stream);

trm_disk_heap_stats_t *trm_disk_heap_stats_create(void);
void trm_disk_heap_stats_destroy(trm_disk_heap_stats_t *stats);
void trm_disk_heap_stats_check(const trm_disk_heap_stats_t *stats);
void trm_disk_heap_stats_dump(const trm_disk_heap_stats_t *stats, os_t *stream);
int64_t trm_disk_heap_stats_get(const trm_disk_heap_stats_t *stats, int index);
uint32_t trm_disk_heap_stats_get_bucket(const trm_disk_heap_stats_t *stats, int bucket);
void trm_disk_heap_stats_add(trm_disk_heap_stats_t *stats, int index, int64_t amount);
void trm_disk_heap_stats_record_data_list(trm_disk_heap_stats_t *stats, uint64_t blocks, uint64_t spans);

// ---------------------------------------------------------------------------------------
// After a crash. The heap writes its free lists before its owner records what was stored, so
// a crash can leave blocks taken that no record reaches: the owner, which alone knows its live
// data lists, hands their runs over and the rest goes back.

// A run of blocks: the spans an array store allocates up front, or the spans of a data list.
typedef struct trm_disk_heap_run {
    uint64_t address;
    uint32_t blocks;
} trm_disk_heap_run_t;

// Appends to `runs` (trm_disk_heap_run_t) the spans of the data list at `address` and of every
// data list linked after it, reading only their headers.
errstack_t *trm_disk_heap_chain_runs(trm_disk_heap_t *heap, log_t *log, uint64_t address, array_t *runs);
// Gives back to the free lists every block that is neither free, nor a free list's own span,
// nor in one of the `live` runs, and makes that durable; *reclaimed gets the blocks given back.
// The header of every initial data list left in the free space (a delete whose zeros a crash
// lost) is zeroed and synced with it. A live run in free space is damage (121) and nothing is
// given back or zeroed. Nothing else may use the heap meanwhile.
errstack_t *trm_disk_heap_reclaim(trm_disk_heap_t *heap, log_t *log, const array_t *live, uint64_t *reclaimed);
// The free blocks of every free list of the chain (their own spans not counted).
errstack_t *trm_disk_heap_count_free(trm_disk_heap_t *heap, log_t *log, uint64_t *free_blocks);

// ---------------------------------------------------------------------------------------
// Repair: create -> start -> step (any number of times, from several threads) -> finalise
// -> destroy. Start zeroes the file's header and finalise writes it again: a repair that never
// finishes leaves a heap that opens only after the next repair.

// Offered each recovered chain: the initial data list's data, its address and linked address.
// Clearing *keep (preset true) drops the chain; an error ends the repair.
typedef errstack_t *(*trm_disk_heap_recovered_fn)(void *user, bool *keep, const block_t *data, uint64_t address,
                                                  uint64_t linked, trm_disk_heap_t *heap, log_t *log);

trm_disk_heap_repair_t *trm_disk_heap_repair_create(trm_disk_heap_t *heap, trm_disk_heap_recovered_fn recovered,
                                                    void *user, iostat_t *iostat, log_t *log);
errstack_t *trm_disk_heap_repair_start(trm_disk_heap_repair_t *repair, bool tolerate, log_t *log);
// Scans up to `blocks` blocks of one free segment. True when the scan is complete or an error
// was recorded; *no_segment when no segment was free for this caller.
bool trm_disk_heap_repair_step(trm_disk_heap_repair_t *repair, uint32_t blocks, log_t *log, bool *no_segment);
void trm_disk_heap_repair_get_progress(trm_disk_heap_repair_t *repair, uint64_t *position, uint64_t *remaining);
errstack_t *trm_disk_heap_repair_finalise(trm_disk_heap_repair_t *repair, log_t *log);
void trm_disk_heap_repair_destroy(trm_disk_heap_repair_t *repair);
void trm_disk_heap_repair_check(trm_disk_heap_repair_t *repair, uint32_t strength);
