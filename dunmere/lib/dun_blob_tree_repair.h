// dunmere/lib/dun_blob_tree_repair.h: the repair of a BLOB sub-tree that met corruption. The
// BLOB tree's corruption handler queues a job "BTR" on the pool's work queue (priority High,
// blocking the queue's termination); its steps drive a repair object that rebuilds the
// sub-tree's index from the header records in its data heap through the strand system's repair,
// reopen the sub-tree and put it back into service.
//
// Job states: 0 queued, 1 scanning the heap in batches, 2 scan complete (finish next), 3 finish
// failed (start again), 4 done. A start that fails is tried again by the queue; cancellation
// (10017), a terminating process and a corruption code no repair can mend end the job in state
// 4 with the sub-tree still out of service until the pool is opened again.
//
// Without trusted BLOB reference counts (pool state 24 not 1) every rebuilt BLOB gets the tenure
// threshold as its reference count and pool state 25 records that the counts are invalid.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct dun_blob_bplus_tree dun_blob_bplus_tree_t;
typedef struct dun_blob_bplus_repair dun_blob_bplus_repair_t;
typedef struct dun_blob_tree_repair dun_blob_tree_repair_t;

enum : uint32_t {
    DUN_BLOB_BPLUS_REPAIR_GUARD_HEAD = 0x5ECE90E8,
    DUN_BLOB_BPLUS_REPAIR_GUARD_TAIL = 0x368EEE1E,
    DUN_BLOB_BPLUS_REPAIR_DEAD_HEAD = 0xC97111E1,
    DUN_BLOB_BPLUS_REPAIR_DEAD_TAIL = 0xA1316F17,
    DUN_BLOB_TREE_REPAIR_GUARD_HEAD = 0x75F04ABC,
    DUN_BLOB_TREE_REPAIR_GUARD_TAIL = 0x56D8DE61,
    DUN_BLOB_TREE_REPAIR_DEAD_HEAD = 0x8A0FB543,
    DUN_BLOB_TREE_REPAIR_DEAD_TAIL = 0xA927219E,
};

enum : uint32_t {
    DUN_BLOB_TREE_REPAIR_NOT_STARTED = 0,
    DUN_BLOB_TREE_REPAIR_SCANNING = 1,
    DUN_BLOB_TREE_REPAIR_SCAN_COMPLETE = 2,
    DUN_BLOB_TREE_REPAIR_FINISH_FAILED = 3,
    DUN_BLOB_TREE_REPAIR_DONE = 4,
};

// ---------------------------------------------------------------------------------------
// The repair object of one sub-tree (whose files must be open).

dun_blob_bplus_repair_t *dun_blob_bplus_repair_create(dun_blob_bplus_tree_t *sub_tree);
// By the sub-tree's corruption code: files brought back (a directory that came back whole is
// reattached without a rebuild), then the heap scan started. Code 10000 for a code no repair
// mends.
errstack_t *dun_blob_bplus_repair_start(dun_blob_bplus_repair_t *repair, log_t *log);
// One batch of the scan; true when the scan is complete. *busy: other callers hold the work.
bool dun_blob_bplus_repair_batch(dun_blob_bplus_repair_t *repair, log_t *log, bool *busy);
void dun_blob_bplus_repair_get_progress(dun_blob_bplus_repair_t *repair, uint64_t *done, uint64_t *remaining);
// Puts the rebuilt index in place and reopens the sub-tree; on success it is in service again.
errstack_t *dun_blob_bplus_repair_finish(dun_blob_bplus_repair_t *repair, log_t *log);
void dun_blob_bplus_repair_destroy(dun_blob_bplus_repair_t *repair);
// The strand repair's callback: one chain found in the heap, whose first extent is the BLOB's
// header record; the key and user data it keeps are the tag and the header's fixed part.
errstack_t *dun_blob_bplus_repair_record(void *repair, bool *keep, block_t *key, block_t *user_data,
                                         const block_t *first_data, uint64_t address, bool more, log_t *log);

// Sets the sub-tree's corruption code from a repair error (311 and 301 become 311; 331, 332 and
// 333 are taken; others leave it).
void dun_blob_bplus_tree_update_corruption(dun_blob_bplus_tree_t *sub_tree, errstack_t *error, log_t *log);

// ---------------------------------------------------------------------------------------
// The work-queue job of one sub-tree, and its callbacks.

uint32_t dun_blob_tree_repair_step(void *job, log_t *log);
int dun_blob_tree_repair_compare(void *existing, void *incoming);
void dun_blob_tree_repair_progress(void *job, uint64_t *done, uint64_t *remaining);
// A job the queue drops as a duplicate before it ran (state 0) is disposed of like a done one.
void dun_blob_tree_repair_destroy(void *job, log_t *log);
uint32_t dun_blob_tree_repair_get_state(dun_blob_tree_repair_t *job);
