// dunmere/lib/dun_blob_tree.h: a pool's BLOB tree, its index of BLOBs (tag -> header and
// blocklet lists) over numbered BLOB sub-trees in "blobs/%08X/", and the BLOB-level operations:
// new, open, find, query, store, delete. A tag does not choose a sub-tree: a new BLOB goes into
// the first available sub-tree, so one tag may have instances in several, and every lookup
// merges all of them in tag order (dun_blob_iterator.h). The sub-tree count lives in pool state
// 31; sub-trees are created in order from 0 and never removed.
//
// A sub-tree that meets corruption drops out of service (available - 1, corruption epoch + 1)
// until it is repaired; code 17 marks everything that passes with time. The tree mutex "BLOB
// tree sub-tree mutex" guards the arrays, counts, marks and the epoch, and is never held while a
// sub-tree operation runs. Lock order: a BLOB tag lock before a sub-tree's mutex.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_space.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct os os_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_work_queue dun_work_queue_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_header dun_blob_header_t;
typedef struct dun_blob_store dun_blob_store_t;
typedef struct dun_blob_bplus_tree dun_blob_bplus_tree_t;
typedef struct dun_blob_bplus_iterator dun_blob_bplus_iterator_t;
typedef struct dun_blob_tree dun_blob_tree_t;

enum : uint32_t {
    DUN_BLOB_TREE_GUARD_HEAD = 0x83E4CC31,
    DUN_BLOB_TREE_GUARD_TAIL = 0xEC0A176D,
    DUN_BLOB_TREE_DEAD_HEAD = 0x7C1B33CE,
    DUN_BLOB_TREE_DEAD_TAIL = 0x13F5E892,
};

// Completeness of look-ups and iterations: every sub-tree must take part (else code 17), or
// unavailable sub-trees are skipped and the end reports code 17.
enum : uint32_t {
    DUN_BLOB_TREE_COMPLETE = 0x1F053043,
    DUN_BLOB_TREE_PARTIAL = 0x2E628E06,
};

// Reads stored blocklets, to tell a tag collision from a twin whose blocklet records differ.
// The parsed store hands its cluster view in. `compare` reads the blocklet (cluster, hash key)
// of each BLOB and answers whether their data agree (by bytes, or by digest under the pool's
// hash function). Code 6 means a stored copy is damaged.
typedef struct dun_blob_blocklet_reader {
    errstack_t *(*compare)(void *context, uint32_t hash_function, uint32_t first_cluster, uint64_t first_key,
                           uint32_t second_cluster, uint64_t second_key, log_t *log, bool *equal);
    void *context;
} dun_blob_blocklet_reader_t;

// Results of examining the instances of a new BLOB's tag.
enum : uint32_t {
    DUN_BLOB_TREE_MATCH_UNDECIDED = 0,
    DUN_BLOB_TREE_MATCH_NONE = 1,        // no instance
    DUN_BLOB_TREE_MATCH_EQUAL = 2,       // an equal instance (returned)
    DUN_BLOB_TREE_MATCH_UNEQUAL = 3,     // instances, none equal
    DUN_BLOB_TREE_MATCH_COLLISION = 4,   // same tag, other content
};

typedef struct dun_blob_tree_info {
    uint32_t largest_levels;        // the largest first index-statistics field
    uint64_t sums[10];              // the other ten index-statistics fields, summed
    bool open;
    int64_t corruption_epoch;
    uint32_t slots;
    uint32_t reporting;
    uint32_t with_statistics;
    uint32_t healthy;
    bool all_healthy;
} dun_blob_tree_info_t;

// ---------------------------------------------------------------------------------------
// Life cycle: create -> open -> (use) -> wait for repairs -> destroy.

// Builds the tree and the sub-tree objects (no sub-tree opened); converts the old one-tree
// layout of a pool whose state 31 is 0. Directories named like sub-trees beyond state 31 are
// adopted (the next one, when its files open, and so on, with state 31 written at once) or set
// aside as "<name>_orphan"; each gets a log line. `blob_directory` ends in '/'.
errstack_t *dun_blob_tree_create(dun_blob_tree_t **out, dun_work_queue_t *work_queue, uint8_t verify_option,
                                 log_t *log, uint32_t hash_function, const char *blob_directory,
                                 dun_settings_t *settings, dun_statistics_t *statistics, dun_states_t *states,
                                 uint64_t space_records);
// The files of the first `count` sub-trees of a new pool.
errstack_t *dun_blob_tree_create_directories(const char *blob_directory, uint32_t count, dun_settings_t *settings,
                                             dun_states_t *states, log_t *log, dun_statistics_t *statistics);
errstack_t *dun_blob_tree_open(dun_blob_tree_t *tree);
void dun_blob_tree_destroy(dun_blob_tree_t *tree);
void dun_blob_tree_check(const dun_blob_tree_t *tree);

// Adds the next sub-tree; at the maximum it logs and adds nothing. State 31 counts the new
// sub-tree, written at once, before the sub-tree takes a BLOB; when the creation or that write
// fails it stays as it was (files the attempt left go aside then, or at the next add).
errstack_t *dun_blob_tree_create_sub_tree(dun_blob_tree_t *tree, log_t *log);
// Adds sub-trees until there are n. Code 8 when n is above BLOBTreeMaximumSubTrees, after
// adding those the maximum allows.
errstack_t *dun_blob_tree_ensure_sub_trees(dun_blob_tree_t *tree, log_t *log, uint32_t n);
uint32_t dun_blob_tree_get_sub_tree_count(dun_blob_tree_t *tree);

// ---------------------------------------------------------------------------------------
// BLOBs

errstack_t *dun_blob_tree_new_blob(dun_blob_tree_t *tree, log_t *log, uint64_t hash_width, bool support_non_linear,
                                   dun_blob_t **out);
errstack_t *dun_blob_tree_open_blob(dun_blob_tree_t *tree, const void *tag, uint64_t first_address,
                                    uint32_t sub_tree_id, dun_blob_lock_type_t lock_type, log_t *log, dun_blob_t **out);
// *out NULL without error when the tag has no instance.
errstack_t *dun_blob_tree_find_blob(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type,
                                    bool possibly_corrupt, uint32_t completeness, log_t *log, bool *maybe_better,
                                    dun_blob_t **out);
// The preferred instance of a tag: header and (when `store` is given) its store, or none.
errstack_t *dun_blob_tree_find_instance(dun_blob_tree_t *tree, const void *tag, bool possibly_corrupt,
                                        uint32_t completeness, log_t *log, bool *maybe_better, uint32_t *sub_tree_id,
                                        dun_blob_header_t **header, dun_blob_store_t **store);
errstack_t *dun_blob_tree_query_blob(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type,
                                     log_t *log, bool *found, uint64_t *reference_sum, uint64_t *length,
                                     uint32_t *flags, uint32_t *unique_clusters, uint32_t *lowest_cluster,
                                     uint32_t *highest_cluster, uint64_t *first_address);
// Commits a newly written BLOB: a twin gains a reference instead, a collision is code 12, and
// with sequence tags an existing tag is code 10000. The tag is Write-locked from the examination
// to the commit, so that twins stored at once end as one instance. `lock_type` must be Write.
errstack_t *dun_blob_tree_store_blob(dun_blob_tree_t *tree, const dun_blob_blocklet_reader_t *reader,
                                     bool compare_data, dun_blob_t *blob, dun_blob_lock_type_t lock_type, log_t *log);
// Examines the instances of the new BLOB's tag, newest first (DUN_BLOB_TREE_MATCH_*), locking
// each with `lock_type` (Unlocked when the caller holds the tag already).
errstack_t *dun_blob_tree_match_blob(dun_blob_tree_t *tree, const dun_blob_blocklet_reader_t *reader,
                                     bool compare_data, dun_blob_t *blob, dun_blob_lock_type_t lock_type, log_t *log,
                                     uint32_t *result, dun_blob_t **existing);
// Code 17 while any sub-tree is out of service: an instance might hide there.
errstack_t *dun_blob_tree_delete_blob(dun_blob_tree_t *tree, dun_blob_t *blob, log_t *log);

// ---------------------------------------------------------------------------------------
// Every sub-tree (unavailable ones do not fail the call)

errstack_t *dun_blob_tree_flush(dun_blob_tree_t *tree, log_t *log, bool full);
errstack_t *dun_blob_tree_empty_caches(dun_blob_tree_t *tree, log_t *log);
errstack_t *dun_blob_tree_get_blob_count(dun_blob_tree_t *tree, log_t *log, uint64_t *count);
errstack_t *dun_blob_tree_get_size(dun_blob_tree_t *tree, log_t *log, uint64_t *bytes);
void dun_blob_tree_get_info(dun_blob_tree_t *tree, log_t *log, dun_blob_tree_info_t *info);

// ---------------------------------------------------------------------------------------
// Tags, for callers without a BLOB object

dun_blob_record_t *dun_blob_tree_reference_tag(dun_blob_tree_t *tree, const void *tag);
void dun_blob_tree_release_tag(dun_blob_tree_t *tree, dun_blob_record_t *record, const void *tag);
// References the tag and locks it; unlock gives up both.
void dun_blob_tree_lock_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type);
bool dun_blob_tree_try_lock_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type);
void dun_blob_tree_unlock_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type);

// ---------------------------------------------------------------------------------------
// Sub-trees and small accessors

errstack_t *dun_blob_tree_attach_buffer(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log, uint64_t address,
                                        uint64_t length, void *buffer);
errstack_t *dun_blob_tree_detach_buffer(dun_blob_tree_t *tree, uint32_t sub_tree_id, void *buffer, uint64_t *reads,
                                        uint64_t *bytes);
uint64_t dun_blob_tree_get_tag_width(dun_blob_tree_t *tree);
uint64_t dun_blob_tree_get_blocklet_buffer_size(dun_blob_tree_t *tree);
dun_blob_space_t *dun_blob_tree_get_space(dun_blob_tree_t *tree);
dun_settings_t *dun_blob_tree_get_settings(dun_blob_tree_t *tree);
dun_statistics_t *dun_blob_tree_get_statistics(dun_blob_tree_t *tree);
int64_t dun_blob_tree_get_corruption_epoch(dun_blob_tree_t *tree);
// The sub-tree object with that id, or NULL.
dun_blob_bplus_tree_t *dun_blob_tree_get_sub_tree(dun_blob_tree_t *tree, uint32_t sub_tree_id);
bool dun_blob_tree_is_degraded(dun_blob_tree_t *tree);
// True when no repair job is outstanding within the time-out.
bool dun_blob_tree_wait_repairs(dun_blob_tree_t *tree, int32_t milliseconds);
void dun_blob_tree_dump_space(dun_blob_tree_t *tree, os_t *output);

// A scan iterator over one sub-tree. While the sub-tree is out of service it waits for its
// repair, at most the repair wait (default 60 s), then fails with code 17.
errstack_t *dun_blob_tree_scan_sub_tree(dun_blob_tree_t *tree, log_t *log, uint32_t sub_tree_id,
                                        dun_blob_bplus_iterator_t **out);
void dun_blob_tree_set_repair_wait(dun_blob_tree_t *tree, uint64_t milliseconds);

// Installed as every sub-tree's corruption handler: takes the sub-tree out of service.
void dun_blob_tree_corruption_handler(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log);
// A repair of the sub-tree ended; `repaired` puts it back into service.
void dun_blob_tree_repair_ended(dun_blob_tree_t *tree, uint32_t sub_tree_id, bool repaired);
