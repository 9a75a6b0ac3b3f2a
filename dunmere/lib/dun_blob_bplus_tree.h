// dunmere/lib/dun_blob_bplus_tree.h: one numbered sub-tree of a pool's BLOB index, its iterator,
// and the BLOB store (one BLOB of a sub-tree opened for reading and writing).
//
// A sub-tree is a directory ("%08X/" below the BLOB tree's directory) holding the strand system
// "blob": a B+ tree keyed by BLOB tag whose user data is the fixed part of the BLOB header, and
// a disk heap with each BLOB's data: the whole header record first, then its serialised blocklet
// lists, one data extent each, so that list i starting at record s lies at H + 20 i + R s (H the
// header record's length, R the list's record size). Beside the directory lie "_defrag/" and
// "_temp/" for a defragmentation's copy and swap; opening recovers a swap cut short.
//
// A strand-system error of the corruption classes makes the sub-tree unusable: it records a
// corruption code, refuses every operation with code 17 (temporarily unavailable) and calls
// the corruption handler once, outside its mutex. Only the first error is logged.
//
// Durability: an operation that ends with a flush is on the disk when it returns. Lists written
// without a flush are synced before any later index change can name them, and a header
// replacement leaves a marker in the directory until it is whole, so that after a power cut the
// next open finishes or undoes it and no two BLOBs ever share a blocklet list.
//
// Locks: the tree mutex "BLOB B+ tree mutex" (reader/writer). Reads and iterator steps hold it
// shared, everything that changes or measures the sub-tree holds it exclusively. Callers take
// BLOB tag locks before, never while holding it. An iterator or store belongs to one thread at a
// time and must not outlive its sub-tree.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_blob_space dun_blob_space_t;
typedef struct dun_blob_header dun_blob_header_t;
typedef struct dun_blob_blocklet_list dun_blob_blocklet_list_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct dun_blob_bplus_tree dun_blob_bplus_tree_t;
typedef struct dun_blob_bplus_iterator dun_blob_bplus_iterator_t;
typedef struct dun_blob_store dun_blob_store_t;

enum : uint32_t {
    DUN_BLOB_BPLUS_TREE_GUARD_HEAD = 0xB3FF8710,
    DUN_BLOB_BPLUS_TREE_GUARD_TAIL = 0xA08FC523,
    DUN_BLOB_BPLUS_TREE_DEAD_HEAD = 0x4C0078EF,
    DUN_BLOB_BPLUS_TREE_DEAD_TAIL = 0x5F703ADC,
    DUN_BLOB_BPLUS_ITERATOR_GUARD_HEAD = 0xAF50C5B9,
    DUN_BLOB_BPLUS_ITERATOR_GUARD_TAIL = 0x593FC86C,
    DUN_BLOB_BPLUS_ITERATOR_DEAD_HEAD = 0x50AF3A46,
    DUN_BLOB_BPLUS_ITERATOR_DEAD_TAIL = 0xA6C03793,
    DUN_BLOB_STORE_GUARD_HEAD = 0xF9F06F7E,
    DUN_BLOB_STORE_GUARD_TAIL = 0xE819115B,
    DUN_BLOB_STORE_DEAD_HEAD = 0x060F9081,
    DUN_BLOB_STORE_DEAD_TAIL = 0x17E6EEA4,
};

// Corruption codes: why a sub-tree is out of service.
enum : uint32_t {
    DUN_BLOB_SUB_TREE_INDEX_NOT_OPEN = 203,
    DUN_BLOB_SUB_TREE_INDEX_CORRUPT = 211,
    DUN_BLOB_SUB_TREE_DATA_CORRUPT = 311,
    DUN_BLOB_SUB_TREE_INDEX_MISSING = 331,
    DUN_BLOB_SUB_TREE_DATA_MISSING = 332,
    DUN_BLOB_SUB_TREE_DIRECTORY_MISSING = 333,
    DUN_BLOB_SUB_TREE_DATA_NOT_OPEN = 351,
};

// Iterator styles (those of the strand iterators, and the scan style) and directions.
enum : uint32_t {
    DUN_BLOB_BPLUS_ITERATE_ALL = 1,    // every element from the start key (or the first)
    DUN_BLOB_BPLUS_ITERATE_KEY = 2,    // the elements of one key
    DUN_BLOB_BPLUS_ITERATE_SCAN = 4,   // style 1, counted as a scan of the sub-tree while it lives
    DUN_BLOB_BPLUS_FORWARD = 0,
    DUN_BLOB_BPLUS_REVERSE = 1,
};

enum : uint32_t { DUN_BLOB_SEQUENCE_TAG_WIDTH = 16 };

// Told once per corruption, outside the sub-tree's mutex.
typedef void (*dun_blob_bplus_corruption_fn)(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log);

// The report of one sub-tree.
typedef struct dun_blob_bplus_report {
    bplustree_statistics_t index_statistics;
    uint32_t statistics_taken;   // 1 when the index statistics were taken
    uint32_t healthy;            // 1 when the sub-tree was open and had no corruption code
} dun_blob_bplus_report_t;

// ---------------------------------------------------------------------------------------
// Sub-trees

// Builds the object; touches no file. `directory` ends in '/'.
errstack_t *dun_blob_bplus_tree_create(dun_blob_bplus_tree_t **out, log_t *log, uint32_t sub_tree_id,
                                       const char *directory, dun_settings_t *settings, dun_states_t *states,
                                       dun_statistics_t *statistics, dun_blob_space_t *space, uint8_t verify_option,
                                       dun_blob_bplus_corruption_fn handler, dun_blob_tree_t *handler_object);
// Makes the directory (code 2 when it exists) and an empty strand system in it.
errstack_t *dun_blob_bplus_tree_create_files(const char *directory, uint32_t sub_tree_id,
                                             const dun_settings_t *settings, log_t *log,
                                             dun_statistics_t *statistics);
// Whether `directory` holds both files of sub-tree `sub_tree_id`'s strand system and they open
// (as a finished dun_blob_bplus_tree_create_files leaves them); they are closed again. An error
// only when a test of the files' existence failed.
errstack_t *dun_blob_bplus_tree_files_whole(const char *directory, uint32_t sub_tree_id, const dun_settings_t *settings,
                                            log_t *log, bool *whole);
// Recovers the directories and opens the files (a no-op, or code 17, when they are open).
errstack_t *dun_blob_bplus_tree_open(dun_blob_bplus_tree_t *tree, log_t *log);
void dun_blob_bplus_tree_destroy(dun_blob_bplus_tree_t *tree, log_t *log);
void dun_blob_bplus_tree_check(const dun_blob_bplus_tree_t *tree);

errstack_t *dun_blob_bplus_tree_flush(dun_blob_bplus_tree_t *tree, log_t *log, bool full);
errstack_t *dun_blob_bplus_tree_empty_caches(dun_blob_bplus_tree_t *tree, log_t *log);
errstack_t *dun_blob_bplus_tree_get_size(dun_blob_bplus_tree_t *tree, uint64_t *bytes);
// 0 (logged) when the sub-tree is not available.
uint64_t dun_blob_bplus_tree_get_blob_count(dun_blob_bplus_tree_t *tree, log_t *log);
void dun_blob_bplus_tree_get_report(dun_blob_bplus_tree_t *tree, log_t *log, dun_blob_bplus_report_t *out);

uint32_t dun_blob_bplus_tree_get_id(const dun_blob_bplus_tree_t *tree);
bool dun_blob_bplus_tree_is_corrupt(dun_blob_bplus_tree_t *tree);
bool dun_blob_bplus_tree_files_open(dun_blob_bplus_tree_t *tree);
bool dun_blob_bplus_tree_is_available(dun_blob_bplus_tree_t *tree);
bool dun_blob_bplus_tree_has_scan_iterators(dun_blob_bplus_tree_t *tree);
// Verifies the heap (heap_only) or the heap, the index and every element's heap address. A
// sub-tree unchanged since its last successful verify or repair is not read again.
errstack_t *dun_blob_bplus_tree_verify(dun_blob_bplus_tree_t *tree, bool heap_only, log_t *log);
// Sequence-tag pools only: the next tag, 4 zero bytes, the sub-tree id and the counter
// (big-endian). A tag is never handed out twice, deletes and restarts included: the counters
// of every sub-tree start above the pool's reserved ceiling (state 13) when opened, and the
// ceiling is raised, durably, a block at a time before a number beyond it is handed out. The
// only failure is that write.
errstack_t *dun_blob_bplus_tree_next_sequence_tag(dun_blob_bplus_tree_t *tree, log_t *log,
                                                  uint8_t tag[DUN_BLOB_SEQUENCE_TAG_WIDTH]);

// A caller's read buffer over a range of the data heap, for the BLOB range iterator.
errstack_t *dun_blob_bplus_tree_attach_buffer(dun_blob_bplus_tree_t *tree, log_t *log, uint64_t address,
                                              uint64_t length, void *buffer);
errstack_t *dun_blob_bplus_tree_detach_buffer(dun_blob_bplus_tree_t *tree, void *buffer, uint64_t *reads,
                                              uint64_t *bytes);

// ---------------------------------------------------------------------------------------
// Sub-tree iterators

errstack_t *dun_blob_bplus_iterator_create(dun_blob_bplus_tree_t *tree, uint32_t style, uint32_t direction,
                                           const void *start_key, log_t *log, dun_blob_bplus_iterator_t **out);
// *moved: the iterator had to move because its element went away.
errstack_t *dun_blob_bplus_iterator_refresh(dun_blob_bplus_iterator_t *iterator, log_t *log, bool *moved);
errstack_t *dun_blob_bplus_iterator_advance(dun_blob_bplus_iterator_t *iterator, log_t *log);
bool dun_blob_bplus_iterator_is_end(dun_blob_bplus_iterator_t *iterator);
// The current element's key (tag-width bytes), valid until the next step.
const uint8_t *dun_blob_bplus_iterator_get_key(dun_blob_bplus_iterator_t *iterator);
uint32_t dun_blob_bplus_iterator_get_serial_number(dun_blob_bplus_iterator_t *iterator);
// The header from the index alone; no data is read.
errstack_t *dun_blob_bplus_iterator_read_header(dun_blob_bplus_iterator_t *iterator, log_t *log,
                                                dun_blob_header_t **out);
errstack_t *dun_blob_bplus_iterator_open_store(dun_blob_bplus_iterator_t *iterator, log_t *log,
                                               dun_blob_store_t **out);
// An operation of this iterator ended with code 17.
bool dun_blob_bplus_iterator_is_unavailable(const dun_blob_bplus_iterator_t *iterator);
bool dun_blob_bplus_iterator_tree_is_corrupt(dun_blob_bplus_iterator_t *iterator);
void dun_blob_bplus_iterator_destroy(dun_blob_bplus_iterator_t *iterator);

// ---------------------------------------------------------------------------------------
// BLOB stores

// Stores a new BLOB instance (flushed) under the header's tag, with its first list when given.
// The header becomes version 3 and its modified marks are cleared.
errstack_t *dun_blob_store_create(dun_blob_bplus_tree_t *tree, dun_blob_header_t *header,
                                  const dun_blob_blocklet_list_t *first_list, log_t *log, dun_blob_store_t **out);
// Fills the empty list with the stored list that holds record `record`; *first gets that list's
// first record index. An empty list without error: no records at or after `record`.
errstack_t *dun_blob_store_read_blocklets(dun_blob_store_t *store, uint64_t record, uint64_t *first, log_t *log,
                                          dun_blob_blocklet_list_t *list);
// Writes the list as the stored list that starts at `record` (a rewrite or, at the end, an
// append). Code 10007 for a record inside a stored list.
errstack_t *dun_blob_store_write_blocklets(dun_blob_store_t *store, uint64_t record,
                                           const dun_blob_blocklet_list_t *list, log_t *log);
errstack_t *dun_blob_store_update_header(dun_blob_store_t *store, dun_blob_header_t *header, bool deferred_flush,
                                         log_t *log);
// For a header record of another size: in practice the upgrade of an older version.
errstack_t *dun_blob_store_replace_header(dun_blob_store_t *store, dun_blob_header_t *header, log_t *log);
// Always consumes the store.
errstack_t *dun_blob_store_delete(dun_blob_store_t *store, log_t *log, bool *deleted);
void dun_blob_store_close(dun_blob_store_t *store);
// The heap address of the first data extent, or (uint64_t)-1.
uint64_t dun_blob_store_get_first_address(const dun_blob_store_t *store);
// A duplicate (dun_blob_header_destroy).
dun_blob_header_t *dun_blob_store_get_header(const dun_blob_store_t *store);
uint64_t dun_blob_store_get_hash_width(const dun_blob_store_t *store);
errstack_t *dun_blob_store_attach_to_event(trm_quarantine_event_t *event, dun_blob_store_t *store, log_t *log);
void dun_blob_store_check(const dun_blob_store_t *store);
