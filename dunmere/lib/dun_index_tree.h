// dunmere/lib/dun_index_tree.h: the index tree, a binary trie over the top bits of the 64-bit
// index key that maps a key to the index cycle owning it. Every leaf is one cycle and owns
// the keys that begin with the bit string on its path (a left step is a 1 bit, a right step a
// 0 bit); a leaf's depth is its cycle's hash mask bit count and its path the hash mask. Beside
// the shape the tree keeps each cycle's entry count and split threshold, decides the order in
// which cycles are numbered (breadth first, see dun_index_tree_get_cycle_map), and is saved in
// "index_tree.dat" so that an open need not read every cycle.
//
// "index_tree.dat" (little-endian): u32 cycle count, u32 node count N, the N nodes in
// pre-order, 9 bytes each (a branch is 9 zero bytes; a leaf is 0xFF, u32 cycle number, u32
// entry count), then the MD5 of everything before it: 9N + 24 bytes. The file is input: one
// that is short, fails its digest or does not describe a well-formed tree is reported and
// treated as missing, so that the index rebuilds the tree from the cycle headers.
//
// The tree has no lock: the index guards it with its index object mutex. Inconsistencies of
// the tree in memory are programming errors and assert.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_queue trm_queue_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cycle dun_cycle_t;

typedef struct dun_index_tree dun_index_tree_t;

enum : uint32_t {
    DUN_INDEX_TREE_GUARD_HEAD = 0xFC494333,
    DUN_INDEX_TREE_GUARD_TAIL = 0xDE558313,
    DUN_INDEX_TREE_DEAD_HEAD = 0x03B6BCCC,
    DUN_INDEX_TREE_DEAD_TAIL = 0x21AA7CEC,
    DUN_INDEX_TREE_NODE_GUARD = 0xD0C3A7E9,   // "index tree node"
    DUN_INDEX_TREE_NODE_DEAD = 0x2F3C5816,
    DUN_INDEX_TREE_NODE_BYTES = 9,             // one node in the file
    DUN_INDEX_TREE_MEMORY_PER_CYCLE = 64,      // what memory figures count per cycle
};

// Check levels of dun_index_tree_check.
enum : uint32_t {
    DUN_INDEX_TREE_CHECK_GUARDS = 0,
    DUN_INDEX_TREE_CHECK_COUNTS = 1,
    DUN_INDEX_TREE_CHECK_FULL = 2,
};

// One row of the cycle map: where a leaf's cycle sits now and where the breadth-first order
// puts it.
typedef struct dun_index_tree_map_record {
    uint64_t mask;
    uint32_t old_number;
    uint32_t new_number;
    uint64_t threshold;   // the split threshold of the new number
} dun_index_tree_map_record_t;

// The split threshold of cycle n: drawn uniformly from IndexCycleMinSplitThreshold_ to
// IndexCycleMaxSplitThreshold_ percent of a cycle's capacity by a generator seeded with n + 1,
// so that it depends only on the number.
uint64_t dun_index_tree_split_threshold(const dun_settings_t *settings, uint32_t n);

// An empty tree (no root, no cycles) over "<index directory>index_tree.dat".
dun_index_tree_t *dun_index_tree_create(dun_statistics_t *statistics, const dun_settings_t *settings,
                                        const char *index_directory);
void dun_index_tree_destroy(dun_index_tree_t *tree);
void dun_index_tree_check(const dun_index_tree_t *tree, uint32_t level);

// Replaces the tree by a balanced tree of n >= 1 cycles numbered in cycle map order.
void dun_index_tree_build(dun_index_tree_t *tree, uint32_t n);
// Reads the tree file. A missing file, a bad length, a wrong digest or nodes that do not form
// a tree leave *loaded false with a Warning (success); another read error is returned.
errstack_t *dun_index_tree_read(dun_index_tree_t *tree, log_t *log, bool *loaded);
// Writes the whole file in place, synced; `count` adds the change of its length to DUN_STAT_DISK.
errstack_t *dun_index_tree_write(dun_index_tree_t *tree, log_t *log, bool count);
// Removes the tree file and syncs its directory (given), so that the next open rebuilds the
// tree from the cycle headers: for changes to the cycles that a stale tree file could
// describe wrongly yet pass the open's spot checks. Its bytes leave DUN_STAT_DISK.
errstack_t *dun_index_tree_delete_file(dun_index_tree_t *tree, log_t *log, const char *directory);
uint64_t dun_index_tree_get_file_size(const dun_index_tree_t *tree);

uint32_t dun_index_tree_get_count(const dun_index_tree_t *tree);
// The cycle owning the key.
uint32_t dun_index_tree_get_cycle(const dun_index_tree_t *tree, uint64_t prefix);
bool dun_index_tree_owns(const dun_index_tree_t *tree, uint32_t n, uint64_t prefix);
uint64_t dun_index_tree_get_mask(const dun_index_tree_t *tree, uint32_t n);
uint32_t dun_index_tree_get_mask_bits(const dun_index_tree_t *tree, uint32_t n);
uint64_t dun_index_tree_get_threshold(const dun_index_tree_t *tree, uint32_t n);
uint64_t dun_index_tree_get_entries(const dun_index_tree_t *tree, uint32_t n);
// A count above a cycle's capacity is stored as the capacity, with a Warning.
void dun_index_tree_set_entries(dun_index_tree_t *tree, log_t *log, uint32_t n, uint64_t count);
uint64_t dun_index_tree_get_total_entries(const dun_index_tree_t *tree);
// The threshold is below the entry count.
bool dun_index_tree_over_threshold(const dun_index_tree_t *tree, uint32_t n);
// (depth of leaf n + 1) < 32 - (set bits of the frequency mask).
bool dun_index_tree_may_split(const dun_index_tree_t *tree, uint32_t n, uint8_t frequency_mask);
// Leaf n lies at the tree's greatest depth.
bool dun_index_tree_is_deepest(dun_index_tree_t *tree, uint32_t n);
// The cycle of the other child of leaf n's parent when that child is a leaf, else -1.
int64_t dun_index_tree_get_sibling(const dun_index_tree_t *tree, uint32_t n);
// Resets the cycle to an empty cycle numbered n with leaf n's bit count and mask.
void dun_index_tree_init_cycle(const dun_index_tree_t *tree, dun_cycle_t *cycle, uint32_t n);

// Splits the leaf of the cycle: the cycle keeps the left half (next bit 1), a new cycle
// numbered with the old cycle count takes the right half. The cycle's header gets the left
// leaf's bit count and mask. Returns the new number.
uint32_t dun_index_tree_split(dun_index_tree_t *tree, dun_cycle_t *cycle);
// After a split: every entry of the old cycle goes to whichever of the two owns it (entries
// owned by neither are dropped with a Warning). *old_count and *new_count: entries placed.
void dun_index_tree_distribute(dun_index_tree_t *tree, log_t *log, dun_cycle_t *old_cycle, dun_cycle_t *new_cycle,
                               uint64_t *old_count, uint64_t *new_count);
// Joins the leaf of the last cycle into its sibling's, whose parent becomes the sibling's
// leaf; the sibling's header gets the parent's bit count and mask. Returns the sibling's number.
uint32_t dun_index_tree_merge(dun_index_tree_t *tree, dun_cycle_t *sibling, dun_cycle_t *last);

// The same for leaves given by number: s's parent becomes leaf s with `entries` entries.
uint32_t dun_index_tree_merge_leaves(dun_index_tree_t *tree, uint32_t s, uint32_t j, uint64_t entries);
// A copy of the whole tree, to try changes on.
dun_index_tree_t *dun_index_tree_copy(const dun_index_tree_t *tree);

// A new array of map records in numbering order; *ordered: the numbers already follow it.
array_t *dun_index_tree_get_cycle_map(const dun_index_tree_t *tree, bool *ordered);
void dun_index_tree_renumber(dun_index_tree_t *tree, const array_t *map);
// Pushes the cycle numbers (u32) of all leaves, breadth first, left before right.
void dun_index_tree_queue_leaves(const dun_index_tree_t *tree, trm_queue_t *queue);

// Rebuilding from the cycle headers: dun_index_tree_build(tree, 1), then one add per cycle in
// ascending order, then the repair, which gives every cycle a leaf and returns a new array of
// the numbers (u32, ascending) of the cycles whose headers no longer match their leaves.
void dun_index_tree_add_leaf(dun_index_tree_t *tree, uint32_t n, uint32_t mask_bits, uint64_t mask,
                             uint64_t entries);
array_t *dun_index_tree_repair(dun_index_tree_t *tree, log_t *log);

// Checks and repairs a cycle against leaf n: its header, then its entries (kept when the
// cluster is at most `highest_cluster`, the cycle owns the key and the pair is not repeated),
// then its count (a changed count is logged when `report`). True when anything was fixed.
bool dun_index_tree_verify_cycle(dun_index_tree_t *tree, log_t *log, dun_cycle_t *cycle, bool report,
                                 uint32_t highest_cluster);

// Adds 64 bytes per cycle to word 1 of a pool memory table.
void dun_index_tree_get_memory_statistics(const dun_index_tree_t *tree, uint64_t *table);
