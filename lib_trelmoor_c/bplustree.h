// lib_trelmoor_c/bplustree.h: the persistent ordered index of the foundation library, a B+ tree
// kept in a disk stash: one node per stash block, the tree header in the stash's user header.
// Elements are ordered by (key, serial): fixed-width binary keys compared bytewise, and a
// 32-bit serial (1 ... 0xFFFFFFFF) that tells apart the elements of one key; each carries a
// 64-bit value and, in leaves, fixed-length user data.
//
// Durability rests on the stash: a flush writes the header and every modified node in one
// commit, so the files always move from one flushed tree to the next. After each modifying
// call the tree flushes (BPLUSTREE_FLUSH_EACH), or leaves the modified nodes locked in its
// caches while enough clean ones remain (BPLUSTREE_FLUSH_DEFERRED). A call that fails, or
// whose flush fails, puts the tree and the stash's allocator back to the last commit: every
// change since the last flush is gone (in deferred mode that includes earlier calls).
//
// Every public operation takes the tree's mutex ("BplusTree") for its whole duration; an
// iterator takes it for each step. Without a stash (after a detach, or a failed repair) every
// operation that needs one fails with 203 "B+ tree not repaired.".
//
// Error codes: 203 detached, 211 corruption, 212 newer format, 213 older format, 214 key width
// mismatch, 221 read error, 222 write error (and every failed insert), 223 no space, 224 out
// of memory, 231 element not found, 232 parameters that do not fit the node size, 251 stopped
// by a progress request. Misuse (wrong key or user data lengths, NULL arguments) is fatal.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct trm_cache_lib trm_cache_lib_t;
typedef struct trm_cache_lib_reference trm_cache_lib_reference_t;
typedef struct trm_disk_stash trm_disk_stash_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct bplustree_node bplustree_node_t;

enum : uint32_t {
    BPLUSTREE_GUARD_HEAD = 0xAB1AB2A1,
    BPLUSTREE_GUARD_TAIL = 0xBC123455,
    BPLUSTREE_DEAD_HEAD = 0x54E54D5E,
    BPLUSTREE_DEAD_TAIL = 0x43EDCBAA,
    BPLUSTREE_NODE_GUARD_HEAD = 0xA5321FF1,
    BPLUSTREE_NODE_GUARD_TAIL = 0x5321456A,
    BPLUSTREE_ITERATOR_GUARD_HEAD = 0xBB084953,
    BPLUSTREE_ITERATOR_GUARD_TAIL = 0x12D72B3E,
};

// Header state words.
enum : uint32_t {
    BPLUSTREE_STATE_CLEAN = 0xB7E0B3D8,      // written by create and by the final flush of a close
    BPLUSTREE_STATE_OPEN = 0x893FF23C,       // written by every other flush
    BPLUSTREE_STATE_REFUSED = 0x5EC2A828,    // never accepted
};

enum : uint32_t {
    BPLUSTREE_FLUSH_EACH = 0x2BFE8AA0,
    BPLUSTREE_FLUSH_DEFERRED = 0x753FC9AB,
};

enum : uint32_t {
    BPLUSTREE_STYLE_ALL = 1,          // every element
    BPLUSTREE_STYLE_ONE_KEY = 2,      // the elements of one key
    BPLUSTREE_STYLE_KEYS = 3,         // one element per key
    BPLUSTREE_FORWARD = 0,
    BPLUSTREE_BACKWARD = 1,           // style 2 only
};

enum : int32_t {
    BPLUSTREE_NOT_REPAIRED = 203,
    BPLUSTREE_CORRUPT = 211,
    BPLUSTREE_TOO_NEW = 212,
    BPLUSTREE_TOO_OLD = 213,
    BPLUSTREE_KEY_WIDTH_MISMATCH = 214,
    BPLUSTREE_READ_FAILED = 221,
    BPLUSTREE_WRITE_FAILED = 222,
    BPLUSTREE_NO_SPACE = 223,
    BPLUSTREE_NO_MEMORY = 224,
    BPLUSTREE_NOT_FOUND = 231,
    BPLUSTREE_BAD_PARAMETERS = 232,
    BPLUSTREE_SERIALS_EXHAUSTED = 241,
    BPLUSTREE_STOPPED = 251,
};

enum : uint32_t {
    BPLUSTREE_HEADER_SIZE = 84,
    BPLUSTREE_NODE_HEAD = 24,         // neighbours, level and count in front of the elements
    BPLUSTREE_NODE_OVERHEAD = 40,     // head and digest
    BPLUSTREE_ELEMENT_OVERHEAD = 12,  // serial and value beside the key
    BPLUSTREE_SERIAL_ANY = 0,         // a search for the first element of a key
    BPLUSTREE_SERIAL_LAST = 0xFFFFFFFF,
};

typedef struct bplustree {
    uint32_t head_guard;
    rope_t *name;                     // used in messages
    rope_t *file_name;                // the stash name
    uint32_t version;
    uint64_t modification_count;
    uint64_t root_index;              // 0 when empty
    uint64_t first_root_index;        // the root when the tree last became non-empty; 0 when empty
    uint64_t max_levels;              // M
    uint32_t levels;
    uint32_t internal_order;          // I
    uint32_t leaf_order;              // Lf
    uint16_t key_width;
    uint16_t user_data_length;
    uint16_t reserved;                // header bytes 40-41, kept as read
    uint32_t flush_mode;
    uint8_t rebuild;                  // bulk copy in progress
    trm_disk_stash_t *stash;          // NULL when detached
    trm_cache_lib_t *leaf_cache;
    trm_cache_lib_t *internal_cache;
    uint64_t leaf_hits, leaf_misses, leaf_churn;
    uint64_t internal_hits, internal_misses, internal_churn;
    iostat_t *stats;
    uint8_t clean;                    // a clean header was read and nothing changed since
    uint8_t emptied;                  // the last element was deleted since the last flush
    bplustree_node_t *current_leaf;   // bulk copy: the rightmost leaf, and its reference
    trm_cache_lib_reference_t *current_leaf_reference;
    uint8_t reserved_header[33];      // header bytes 51-83, kept as read
    trm_mutex_t mutex;
    // What the last commit (or the open) put in the data file's header: a failed call goes
    // back to it, and a close's final flush checks it.
    uint64_t committed_root_index;
    uint64_t committed_first_root_index;
    uint32_t committed_levels;
    uint64_t committed_modification_count;
    uint8_t committed_clean;          // the data file's header carries the clean state word
    uint32_t building_level;          // bulk copy: the level being built
    uint32_t node_size;               // the stash's block size; 0 before the first open
    void *node_buffer;                // one block, for node reads
    uint32_t tail_guard;
} bplustree_t;

typedef struct bplustree_iterator {
    uint32_t head_guard;
    uint32_t style;
    uint32_t direction;
    bplustree_t *tree;
    uint64_t seen_count;              // the tree's modification count when the position was taken
    block_t key;                      // style 2: the fixed key; otherwise the current element's
    uint32_t serial;
    uint8_t at_end;
    block_t user_data;
    uint64_t leaf_index;
    uint64_t value;
    uint32_t tail_guard;
} bplustree_iterator_t;

typedef struct bplustree_statistics {
    uint32_t levels;
    uint64_t maximum_node_cache_memory;
    uint64_t current_node_cache_memory;
    uint64_t maximum_journal_cache_memory;
    uint64_t current_journal_cache_memory;
    uint64_t leaf_hits;
    uint64_t leaf_misses;
    uint64_t leaf_churn;
    uint64_t internal_hits;
    uint64_t internal_misses;
    uint64_t internal_churn;
} bplustree_statistics_t;
static_assert(sizeof(bplustree_statistics_t) == 88, "the statistics record is 88 bytes");

// Turns the source's user data into the destination's (a buffer of the destination tree's
// user data length) during a bulk copy.
typedef errstack_t *(*bplustree_convert_fn)(const block_t *source, block_t *destination, log_t *log);

// Sizes. The orders are the elements a node holds: I = (bs - 40) / (kw + 12) in internal
// nodes, Lf = (bs - 40) / (kw + ld + 12) in leaves; the remainder is the unused bytes.
uint32_t bplustree_internal_order(uint32_t node_size, uint32_t key_width, uint32_t *remainder);
uint32_t bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_length, uint32_t *remainder);
uint32_t bplustree_min_node_size(uint32_t key_width, uint32_t user_data_length);
// The node size, a power of two, that keeps the tree's elements per node for a copy with other
// key width and user data length.
uint32_t bplustree_node_size_for(bplustree_t *tree, uint32_t key_width, uint32_t user_data_length);
// 211 with the message, then "B+ tree corruption detected.".
errstack_t *bplustree_corruption(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Files and lifecycle
errstack_t *bplustree_create(const char *data_tag, const char *journal_tag, const char *file_name, uint32_t node_size,
                             uint32_t key_width, uint32_t user_data_length, iostat_t *stats, log_t *log,
                             uint64_t *header_size);
errstack_t *bplustree_open(bplustree_t **out, iostat_t *stats, const char *journal_tag, const char *file_name,
                           uint32_t expected_key_width, uint64_t leaf_cache_size, uint64_t internal_cache_size,
                           const char *display_name, log_t *log);
errstack_t *bplustree_flush(bplustree_t *tree, log_t *log, uint64_t *stash_size);
// The final flush (clean state), then the tree is gone; the first error is returned.
errstack_t *bplustree_close(bplustree_t *tree, log_t *log, uint64_t *stash_size);
errstack_t *bplustree_reopen(bplustree_t *tree, const char *journal_tag, log_t *log);
void bplustree_detach(bplustree_t *tree, log_t *log);
// Closes the stash, deletes its files and frees the tree.
void bplustree_close_and_delete(bplustree_t *tree, log_t *log);
bool bplustree_is_attached(bplustree_t *tree);
errstack_t *bplustree_rename(bplustree_t *tree, const char *new_file_name, log_t *log);
bool bplustree_files_absent(const char *file_name);
errstack_t *bplustree_files_size(const char *file_name, uint64_t *bytes);
errstack_t *bplustree_data_file_exists(const char *file_name, iostat_t *stats, log_t *log, bool *exists);
void bplustree_delete_files(const char *file_name);
errstack_t *bplustree_rename_files(const char *old_file_name, const char *new_file_name);
uint64_t bplustree_get_size(bplustree_t *tree);
void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode);
uint32_t bplustree_get_flush_mode(bplustree_t *tree);
uint32_t bplustree_get_key_width(bplustree_t *tree);
uint32_t bplustree_get_user_data_length(bplustree_t *tree);
iostat_t *bplustree_get_context(bplustree_t *tree);
void bplustree_empty_caches(bplustree_t *tree, log_t *log);
void bplustree_check(bplustree_t *tree, uint32_t check_strength);

// Search, insert and update. Keys are blocks of the tree's key width, user data blocks of its
// user data length (NULL allowed when that is 0). An insert returns the new element's serial:
// one more than the largest serial of its key, 1 for a new key.
errstack_t *bplustree_insert(bplustree_t *tree, const block_t *key, const block_t *user_data, uint64_t value,
                             log_t *log, uint32_t *serial);
// Serial 0: the key's first element. A deferrable update may stay unflushed in either mode.
errstack_t *bplustree_update(bplustree_t *tree, const block_t *key, uint32_t serial, const block_t *user_data,
                             bool deferrable, log_t *log);
// The first element of the key; `user_data` (may be NULL) receives a copy of its user data.
errstack_t *bplustree_lookup(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial, uint64_t *value,
                             block_t *user_data, bool *found);
errstack_t *bplustree_lookup_value(bplustree_t *tree, const block_t *key, log_t *log, uint64_t *value, bool *found);
// A copy of the largest key (block_destroy), NULL for an empty tree.
errstack_t *bplustree_get_last_key(bplustree_t *tree, log_t *log, block_t **key);

// Delete. Serial 0: the key's first element. Nothing to delete is success with value 0.
errstack_t *bplustree_delete(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log, uint64_t *value);

// Iterators. They hold no node between calls: the position is a copy of the current element,
// found again by (key, serial) when the tree changed, so inserts and deletes between steps
// (also through the iterator) are fine. The tree must outlive its iterators. The getters' blocks
// belong to the iterator and change with each step.
errstack_t *bplustree_iterator_create(bplustree_t *tree, uint32_t style, uint32_t direction, const block_t *key,
                                      log_t *log, bplustree_iterator_t **out);
errstack_t *bplustree_iterator_next(bplustree_iterator_t *iterator, log_t *log);   // in its direction
errstack_t *bplustree_iterator_prev(bplustree_iterator_t *iterator, log_t *log);   // against it
errstack_t *bplustree_iterator_refresh(bplustree_iterator_t *iterator, log_t *log, bool *moved);
// Deletes the current element and moves on in the iterator's direction (with the style's step
// when `style_step` is set); *value is the deleted element's, 0 when it was already gone.
errstack_t *bplustree_iterator_delete(bplustree_iterator_t *iterator, bool style_step, log_t *log, uint64_t *value);
bool bplustree_iterator_at_end(const bplustree_iterator_t *iterator);
bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t *iterator);
const block_t *bplustree_iterator_get_key(const bplustree_iterator_t *iterator);
uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *iterator);
const block_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *iterator);
uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *iterator);
void bplustree_iterator_destroy(bplustree_iterator_t *iterator);

// Maintenance
errstack_t *bplustree_count(bplustree_t *tree, log_t *log, uint64_t *count);
errstack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count);
void bplustree_get_statistics(bplustree_t *tree, bplustree_statistics_t *out);
errstack_t *bplustree_dump(bplustree_t *tree, log_t *log, os_t *stream, bool node_list);
// Attaches the leaf that holds (key, serial) to the event (or, when there is none, a block
// saying so); *user_data (NULL on entry) receives a copy of the element's user data, NULL when
// it is not found or the tree has none.
errstack_t *bplustree_quarantine_node(trm_quarantine_event_t *event, bplustree_t *tree, const block_t *key,
                                      uint32_t serial, block_t **user_data, log_t *log);
// Copies every element of `source` into the empty `destination` (same key width, room for the
// user data), leaves and internal nodes filled to their minimum. A failed copy leaves the
// destination half built and in rebuild mode: discard it.
errstack_t *bplustree_copy_into(bplustree_t *source, bplustree_t *destination, log_t *log, const char *description,
                                bplustree_convert_fn convert);
