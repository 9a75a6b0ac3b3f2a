// lib_trelmoor_c/trm_strand.h: strand systems, named on-disk stores of strands. A strand is a
// record with a fixed-width key, fixed-length user data and a body of any length. The body is
// a chain of data lists in a disk heap ("<name>_data.dat"); the index is a B+ tree in a disk
// stash ("<name>_index") whose elements map (key, serial) to the heap address of the strand's
// first data list and its user data. One key may hold several strands, told apart by serial.
//
// Every operation takes the system's reader/writer mutex: reads and getters shared, changes,
// opens and closes exclusive. Strands and iterators remember the system's change counter from
// when they were made; closing, reopening or replacing a file raises it, and from then on they
// fail with 371 ("stale") and may only be closed or asked for their key, serial and user data.
// One strand object belongs to one caller at a time.
//
// A repair rebuilds the index from the heap beside the old one ("<name>_index_rec"); while it
// runs the system's index is the one being rebuilt and the old one is kept as the previous
// index, which strand iterators fall back to. A leftover repair index makes open fail with 211.
//
// Codes (heap failures are recoded by trm_strand_recode_heap): 203 index not open, 211
// unfinished repair or bad first data list, 223/224 no space or memory, 231 no such key, 251
// stopped, 301-303 heap file, 311 read or other heap failure, 312 corrupt data, 321 dump or
// read failure, 322 store failure, 331/332 existence checks, 341 empty or short strand, 351
// data not open, 361 first data of another size, 371 stale, 391 inconsistent or misaligned.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_atomic.h"

typedef struct array array_t;
typedef struct bplustree bplustree_t;
typedef struct bplustree_iterator bplustree_iterator_t;
typedef struct bplustree_statistics bplustree_statistics_t;
typedef struct hash_table hash_table_t;
typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct mutex_shared mutex_shared_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct trm_disk_heap trm_disk_heap_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct trm_strand_repair trm_strand_repair_t;

enum : uint32_t {
    TRM_STRAND_SYSTEM_GUARD_HEAD = 0xD52EE7E8,
    TRM_STRAND_SYSTEM_GUARD_TAIL = 0xC5F2C0CF,
    TRM_STRAND_SYSTEM_DEAD_HEAD = 0x2AD11817,
    TRM_STRAND_SYSTEM_DEAD_TAIL = 0x3A0D3F30,
    TRM_STRAND_GUARD_HEAD = 0x9AA852CA,
    TRM_STRAND_GUARD_TAIL = 0xF5F681CD,
    TRM_STRAND_DEAD_HEAD = 0x6557AD35,
    TRM_STRAND_DEAD_TAIL = 0x0A097E32,
    TRM_STRAND_ITERATOR_GUARD_HEAD = 0xCB010253,
    TRM_STRAND_ITERATOR_GUARD_TAIL = 0xC9FACC14,
    TRM_STRAND_ITERATOR_DEAD_HEAD = 0x34FEFDAC,
    TRM_STRAND_ITERATOR_DEAD_TAIL = 0x360533EB,
    TRM_STRAND_REPAIR_GUARD_HEAD = 0x78C4F896,
    TRM_STRAND_REPAIR_GUARD_TAIL = 0xB8C1BA5F,
    TRM_STRAND_REPAIR_DEAD_HEAD = 0x873B0769,
    TRM_STRAND_REPAIR_DEAD_TAIL = 0x473E45A0,
};

enum : int32_t {
    TRM_STRAND_INDEX_NOT_OPEN = 203,
    TRM_STRAND_UNFINISHED_REPAIR = 211,   // also a bad first data list or index reference
    TRM_STRAND_NO_SPACE = 223,
    TRM_STRAND_NO_MEMORY = 224,
    TRM_STRAND_NO_KEY = 231,
    TRM_STRAND_STOPPED = 251,
    TRM_STRAND_HEAP_FILE = 301,
    TRM_STRAND_HEAP_CLOSE = 302,
    TRM_STRAND_BLOCK_SIZE = 303,
    TRM_STRAND_READ_FAILED = 311,
    TRM_STRAND_DATA_CORRUPT = 312,
    TRM_STRAND_DUMP_FAILED = 321,
    TRM_STRAND_STORE_FAILED = 322,
    TRM_STRAND_INDEX_CHECK = 331,
    TRM_STRAND_DATA_CHECK = 332,
    TRM_STRAND_EMPTY = 341,
    TRM_STRAND_DATA_NOT_OPEN = 351,
    TRM_STRAND_FIRST_SIZE = 361,
    TRM_STRAND_STALE = 371,
    TRM_STRAND_INCONSISTENT = 391,
};

typedef struct trm_strand_system {
    uint32_t head_guard;
    bplustree_t *index;                 // NULL when not open
    bplustree_t *previous_index;        // set only while a repair runs
    mutex_shared_t *mutex;              // "<description> mutex"
    trm_disk_heap_t *heap;              // "<description> heap"
    uint32_t heap_block_size;
    uint32_t heap_growth_blocks;
    uint32_t heap_free_list_span_blocks;
    uint32_t key_width;                 // the index's open parameters
    uint32_t leaf_cache_size;
    uint32_t internal_cache_size;
    trm_atomic32_t open_strands;
    trm_atomic32_t change_counter;      // raised whenever a file is closed, reopened or replaced
    uint8_t repairing;
    rope_t *base_path;
    rope_t *name;
    rope_t *description;
    rope_t *mutex_name;
    iostat_t *index_stats;
    iostat_t *heap_stats;
    // Strands with a list changed in place that may not be durable yet: first list address ->
    // the list changed, as of the heap's sync count `in_place_syncs`.
    hash_table_t *in_place;
    uint64_t in_place_syncs;
    uint32_t tail_guard;
} trm_strand_system_t;

// One entry of a strand's offset map: the data list at `address` starts at `offset` of the
// body. The last entry (total length, 0) marks the end once it is known.
typedef struct trm_strand_map_entry {
    uint64_t offset;
    uint64_t address;
} trm_strand_map_entry_t;

typedef struct trm_strand {
    uint32_t head_guard;
    trm_strand_system_t *system;
    bplustree_t *index;                 // the index holding the strand's element
    uint32_t change_counter;
    array_t *map;                       // trm_strand_map_entry_t
    block_t key;
    uint32_t serial;                    // 0: no element of its own
    block_t user_data;
    uint32_t tail_guard;
} trm_strand_t;

typedef struct trm_strand_iterator {
    uint32_t head_guard;
    trm_strand_system_t *system;
    errstack_t *deferred;
    bplustree_iterator_t *over_index;
    bplustree_iterator_t *over_previous;   // while a repair keeps a previous index
    bplustree_iterator_t *current;
    uint32_t change_counter;
    uint32_t tail_guard;
} trm_strand_iterator_t;

// ---------------------------------------------------------------------------------------
// Strand systems. Files are named from `name` with the base path (a directory path) merged
// over them. Affinities are the optional 8-byte affinity values of the index's stash files.

errstack_t *trm_strand_system_create(const char *base_path, const char *data_affinity, const char *journal_affinity,
                                     const char *name, uint32_t key_width, uint32_t user_data_length,
                                     uint32_t index_node_size, uint32_t heap_block_size, uint32_t heap_growth_blocks,
                                     uint32_t heap_free_list_span_blocks, iostat_t *index_stats,
                                     iostat_t *heap_stats, log_t *log, uint64_t *size);
// Hands out the system even when opening failed (missing heap, leftover repair index); the
// caller closes it. trm_strand_system_is_open says whether both parts are usable.
errstack_t *trm_strand_system_open(trm_strand_system_t **out, const char *base_path, const char *index_affinity,
                                   const char *name, uint32_t key_width, const char *description,
                                   uint32_t leaf_cache_size, uint32_t internal_cache_size, uint32_t heap_block_size,
                                   uint32_t heap_growth_blocks, uint32_t heap_free_list_span_blocks,
                                   iostat_t *index_stats, iostat_t *heap_stats, log_t *log);
errstack_t *trm_strand_system_close(trm_strand_system_t *system, log_t *log, uint64_t *final_size);
errstack_t *trm_strand_system_flush(trm_strand_system_t *system, bool write_free_list, log_t *log,
                                    uint64_t *new_size);
errstack_t *trm_strand_system_close_files(trm_strand_system_t *system, log_t *log);
errstack_t *trm_strand_system_open_files(trm_strand_system_t *system, const char *index_affinity, log_t *log);
void trm_strand_system_check(const trm_strand_system_t *system);

bool trm_strand_system_is_open(trm_strand_system_t *system);
bool trm_strand_system_is_available(trm_strand_system_t *system);
errstack_t *trm_strand_system_get_size(trm_strand_system_t *system, uint64_t *size);
errstack_t *trm_strand_system_get_file_size(const char *base_path, const char *name, uint64_t *size,
                                            iostat_t *stats, log_t *log);
bool trm_strand_system_files_absent(const char *base_path, const char *name);
errstack_t *trm_strand_system_data_exists(const char *base_path, const char *name, iostat_t *stats, log_t *log,
                                          bool *exists);
errstack_t *trm_strand_system_index_exists(const char *base_path, const char *name, iostat_t *stats, log_t *log,
                                           bool *exists);
errstack_t *trm_strand_system_ensure_data(const char *base_path, const char *name, uint32_t heap_block_size,
                                          uint32_t heap_growth_blocks, uint32_t heap_free_list_span_blocks,
                                          iostat_t *stats, log_t *log, bool *created);
errstack_t *trm_strand_system_count_strands(trm_strand_system_t *system, log_t *log, uint64_t *count);
uint64_t trm_strand_system_get_heap_strand_count(trm_strand_system_t *system);
// Strands of the system opened and not yet closed; closing the system with any is a
// programming error.
uint32_t trm_strand_system_get_open_strands(const trm_strand_system_t *system);
uint32_t trm_strand_system_get_key_width(trm_strand_system_t *system);
uint32_t trm_strand_system_get_user_data_length(trm_strand_system_t *system);
// A copy of the largest key (block_destroy), NULL when the index is empty.
errstack_t *trm_strand_system_get_last_key(trm_strand_system_t *system, log_t *log, block_t **key);
void trm_strand_system_get_index_statistics(trm_strand_system_t *system, bplustree_statistics_t *out);
// The heap, then (unless references are skipped) the index and every element's heap address.
// After a crash: gives back to the heap's free lists the blocks that no element of the index
// reaches, and zeroes the first lists of deleted strands left in free space, which a later
// repair would otherwise take up again (trm_disk_heap_reclaim); *reclaimed gets the blocks
// given back. For a system that nothing else uses meanwhile (a strand half written in another
// thread would lose its blocks).
errstack_t *trm_strand_system_reclaim(trm_strand_system_t *system, log_t *log, uint64_t *reclaimed);
errstack_t *trm_strand_system_verify(trm_strand_system_t *system, bool heap_verify, bool skip_references,
                                     log_t *log);
errstack_t *trm_strand_system_drop_index_cache(trm_strand_system_t *system, log_t *log);
errstack_t *trm_strand_system_add_buffer(trm_strand_system_t *system, log_t *log, uint64_t address, void *buffer,
                                         uint64_t length);
errstack_t *trm_strand_system_remove_buffer(trm_strand_system_t *system, void *buffer, uint64_t *reads,
                                            uint64_t *bytes);
errstack_t *trm_strand_system_dump(trm_strand_system_t *system, log_t *log, os_t *stream, bool node_list);
errstack_t *trm_strand_system_dump_free_list(trm_strand_system_t *system, log_t *log, os_t *stream);
// `flag` is taken for callers that pass one; the statistics are the same either way.
errstack_t *trm_strand_system_dump_heap_statistics(trm_strand_system_t *system, bool flag, os_t *stream);

// Turns old user data into new (a buffer of the new length) during an upgrade.
typedef errstack_t *(*trm_strand_convert_fn)(const block_t *old_user_data, block_t *new_user_data, log_t *log);
// Rebuilds the index with longer user data; *node_size gets the new index's node size.
errstack_t *trm_strand_system_upgrade_user_data(trm_strand_system_t *system, const char *data_affinity,
                                                const char *journal_affinity, uint32_t *node_size,
                                                uint32_t new_user_data_length, uint32_t leaf_cache_size,
                                                uint32_t internal_cache_size, log_t *log, const char *description,
                                                trm_strand_convert_fn convert);

// Gives a heap failure its strand code; `default_code` stands for the heap's 161.
errstack_t *trm_strand_recode_heap(errstack_t *error, int32_t default_code);

// ---------------------------------------------------------------------------------------
// Strands. `data_blocks` are block_t elements; each becomes one data list of the body.

errstack_t *trm_strand_create(trm_strand_system_t *system, const block_t *key, const block_t *user_data,
                              const array_t *data_blocks, log_t *log, trm_strand_t **out);
errstack_t *trm_strand_create_and_flush(trm_strand_system_t *system, const block_t *key, const block_t *user_data,
                                        const array_t *data_blocks, log_t *log, trm_strand_t **out);
// The key's first element; 231 when there is none.
errstack_t *trm_strand_open(trm_strand_system_t *system, const block_t *key, log_t *log, trm_strand_t **out);
// The whole data list holding *offset; *offset moves to its start. *data's memory (if any) is
// freed first and replaced by the list's (trm_mem_free).
errstack_t *trm_strand_read(trm_strand_t *strand, log_t *log, uint64_t *offset, block_t *data,
                            trm_quarantine_event_t *event);
// Appends every data list, in order, to the empty array (block_t elements the caller frees).
errstack_t *trm_strand_read_all(trm_strand_t *strand, log_t *log, array_t *data, trm_quarantine_event_t *event);
// Overwrites the data list starting at `offset` with data of its length, or appends a data
// list when `offset` is the end of the body.
errstack_t *trm_strand_write(trm_strand_t *strand, log_t *log, uint64_t offset, const block_t *data);
errstack_t *trm_strand_update_user_data(trm_strand_t *strand, const block_t *user_data, const block_t *first_data,
                                        bool deferrable, log_t *log);
// Replaces key, user data and the first data list. The new list is stored (linked to the
// second) and indexed before the old element and list are deleted, so a failure leaves the
// old strand whole; a crash in between leaves both elements, sharing the later lists.
errstack_t *trm_strand_update_first_data(trm_strand_t *strand, const block_t *key, const block_t *user_data,
                                         const block_t *first_data, log_t *log, bool allow_size_change);
// Settles what a replacement cut short between indexing the new element and removing the old
// one leaves: two elements of one key whose first data lists link to the same later list. When
// (key, serial) still names the first data list at `address` and a later element of the key has
// a first list linked where that one is, the older element and its first data list go and the
// later lists stay with the newer element. *dropped says whether it did; anything else (the old
// element gone, or no later element sharing its lists) is left as it is.
errstack_t *trm_strand_system_drop_replaced(trm_strand_system_t *system, const block_t *key, uint32_t serial,
                                            uint64_t address, log_t *log, bool *dropped);
// When *deleted comes back set the strand has been closed: its element has left the index,
// even when an error comes back too (heap blocks a failed delete kept stay allocated until a
// reclaim).
errstack_t *trm_strand_delete(trm_strand_t *strand, log_t *log, bool *deleted);
void trm_strand_close(trm_strand_t *strand);
void trm_strand_check(const trm_strand_t *strand);
errstack_t *trm_strand_attach_to_event(trm_quarantine_event_t *event, trm_strand_t *strand, block_t **user_data,
                                       log_t *log);
const block_t *trm_strand_get_key(const trm_strand_t *strand);
uint32_t trm_strand_get_serial(const trm_strand_t *strand);
const block_t *trm_strand_get_user_data(const trm_strand_t *strand);
// The body length mapped so far, and whether that is the end.
void trm_strand_get_size(const trm_strand_t *strand, uint64_t *bytes, bool *is_all);
// The heap address of the first data list, (uint64_t)-1 when there is none.
uint64_t trm_strand_get_first_address(const trm_strand_t *strand);
bool trm_strand_is_stale(const trm_strand_t *strand);

// ---------------------------------------------------------------------------------------
// Strand iterators over the index's elements (B+ tree styles and directions).

errstack_t *trm_strand_iterator_create(trm_strand_iterator_t **out, trm_strand_system_t *system, uint32_t style,
                                       uint32_t direction, const block_t *start_key, log_t *log);
errstack_t *trm_strand_iterator_next(trm_strand_iterator_t *iterator, log_t *log);
errstack_t *trm_strand_iterator_refresh(trm_strand_iterator_t *iterator, log_t *log, bool *moved);
bool trm_strand_iterator_at_end(trm_strand_iterator_t *iterator);
errstack_t *trm_strand_iterator_open_strand(trm_strand_iterator_t *iterator, trm_strand_t **out);
const block_t *trm_strand_iterator_get_key(const trm_strand_iterator_t *iterator);
uint64_t trm_strand_iterator_get_address(const trm_strand_iterator_t *iterator);
uint32_t trm_strand_iterator_get_serial(const trm_strand_iterator_t *iterator);
const block_t *trm_strand_iterator_get_user_data(const trm_strand_iterator_t *iterator);
bool trm_strand_iterator_is_stale(const trm_strand_iterator_t *iterator);
void trm_strand_iterator_destroy(trm_strand_iterator_t *iterator);
void trm_strand_iterator_check(const trm_strand_iterator_t *iterator);

// ---------------------------------------------------------------------------------------
// Repair: create -> start -> step (from any number of threads, until it says finished) ->
// finish -> destroy. The callback turns the first data list of each chain the heap scan finds
// back into a key and user data (blocks it allocates; the repair frees them) and says whether
// the chain is kept; `more` tells that further data lists follow. It runs on the stepping
// threads, several at once.

typedef errstack_t *(*trm_strand_recover_fn)(void *user, bool *keep, block_t *key, block_t *user_data,
                                             const block_t *first_data, uint64_t address, bool more, log_t *log);

trm_strand_repair_t *trm_strand_repair_create(trm_strand_system_t *system, const char *data_affinity,
                                              const char *journal_affinity, uint32_t node_size, uint32_t key_width,
                                              uint32_t user_data_length, uint32_t leaf_cache_size,
                                              uint32_t internal_cache_size, trm_strand_recover_fn recover,
                                              void *user, uint64_t max_key_messages, iostat_t *index_stats,
                                              iostat_t *heap_stats, log_t *log);
errstack_t *trm_strand_repair_start(trm_strand_repair_t *repair, bool tolerate_read_errors, log_t *log);
// True when the repair is finished; *wait when this call found nothing to do because other
// callers hold the remaining work.
bool trm_strand_repair_step(trm_strand_repair_t *repair, uint32_t batch, log_t *log, bool *wait);
void trm_strand_repair_get_progress(trm_strand_repair_t *repair, uint64_t *scanned, uint64_t *remaining);
// Puts the rebuilt index in place, or the previous one back after a failure (returned).
errstack_t *trm_strand_repair_finish(trm_strand_repair_t *repair, log_t *log);
void trm_strand_repair_destroy(trm_strand_repair_t *repair);
void trm_strand_repair_check(trm_strand_repair_t *repair);
