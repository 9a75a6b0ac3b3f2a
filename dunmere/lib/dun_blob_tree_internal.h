// dunmere/lib/dun_blob_tree_internal.h: the BLOB tree's layout, which the tree and its
// iterators share and nothing else includes, and the merged step the tree's own look-ups run.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"

typedef struct rope rope_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct condition condition_t;
typedef struct mutex_variable mutex_variable_t;

struct dun_blob_tree {
    uint32_t head_guard;
    log_t *log;
    bool open;
    trm_mutex_t *mutex;                       // "BLOB tree sub-tree mutex"
    condition_t *changed;                     // broadcast when a sub-tree leaves or rejoins service
    dun_blob_bplus_tree_t **sub_trees;        // maximum entries; slot i is sub-tree i or NULL
    uint8_t *defrag_marks;                    // maximum entries
    uint32_t count;
    uint32_t available;
    uint32_t maximum;
    int64_t corruption_epoch;                 // only grows; read without the mutex by iterators
    rope_t *directory;                        // ends in '/'
    dun_settings_t *settings;
    bool unique_tags;
    dun_statistics_t *statistics;
    dun_states_t *states;
    uint32_t hash_function;
    uint64_t tag_width;
    uint8_t *zero_tag;
    dun_blob_space_t *space;
    dun_work_queue_t *work_queue;
    uint8_t verify_option;
    mutex_variable_t *outstanding_repairs;    // "Number of outstanding BLOB tree repair jobs"
    mutex_variable_t *total_repairs;          // "Total number of BLOB tree repair jobs"
    bool repairs_enabled;
    bool may_add;
    uint64_t repair_wait_ms;
    uint32_t tail_guard;
};

// Queues the repair job "BTR" of a sub-tree that just went out of service (the corruption
// handler, with a work queue and repairs enabled).
void dun_blob_tree_queue_repair(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log);

// The tree's epoch, read without the mutex (it only grows).
int64_t dun_blob_tree_read_epoch(const dun_blob_tree_t *tree);

// References the tag and, unless `lock_type` is Unlocked, locks it (waiting); and the reverse.
dun_blob_record_t *dun_blob_tree_hold_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type);
void dun_blob_tree_let_go_tag(dun_blob_tree_t *tree, dun_blob_record_t *record, const void *tag,
                              dun_blob_lock_type_t lock_type);
// Drops an instance read from a sub-tree: its header and (when there is one) its store.
void dun_blob_tree_drop_instance(dun_blob_header_t **header, dun_blob_store_t **store);

// The next instance of the merged sub-tree iterators (see dun_blob_iterator.cpp). With
// `protect` the instance's tag is referenced and locked and the record held by the iterator.
errstack_t *dun_blob_iterator_step(dun_blob_iterator_t *iterator, bool protect, log_t *log, uint32_t *sub_tree_id,
                                   dun_blob_header_t **header, dun_blob_store_t **store);
