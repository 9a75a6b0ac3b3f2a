// dunmere/lib/dun_blob_tree_defrag.h: defragmentation of one BLOB sub-tree. Every strand of the
// sub-tree is copied, in ascending heap address and each strand's data written contiguously,
// into a fresh strand system in the sub-tree's "_defrag/" directory by "defrag" threads while
// the pool stays in use; the copy then takes the sub-tree directory's place by way of "_temp/".
// A crash at any point is settled by the directory recovery of the sub-tree's next open.
//
// While the copy is made, changes to strands already copied are carried into the copy by the
// BLOB store (header updates and replacements, list writes, deletes). A change the copy cannot
// follow (a new BLOB in the sub-tree, a strand changed while its copy was being read) fails
// the defragmentation with code 17 and the source stays as it is.
//
// The swap runs inside an exclusive operation of the pool, after every reader's operation has
// ended. A BLOB of the source still open then (a reader outside any operation) refuses the
// swap with code 17: the copy is discarded and the source keeps serving.
//
// Locks: the sub-tree's defrag mutex guards its defragmentation state. It is never taken with
// the sub-tree's tree mutex held, nor the other way round.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct trm_observe trm_observe_t;
typedef struct trm_strand trm_strand_t;
typedef struct dun_blob_bplus_tree dun_blob_bplus_tree_t;

// The defragmentation of a pool's sub-tree from a local transaction, which takes the pool to
// itself around these steps, is dun_blob_tree_defrag_sub_tree.h.

// The three steps. Start removes leftovers of an earlier run, takes the list of strands and
// makes the empty copy; cancellation is checked against `observe` (or NULL). Run copies on
// BlobTreeDefragThreadCount threads and flushes the copy. Finish takes over `error`: with one
// the copy is discarded, without one the copy is swapped in (unless a BLOB of the source is
// still open: code 17, and the copy is discarded).
errstack_t *dun_blob_bplus_tree_defrag_start(dun_blob_bplus_tree_t *tree, trm_observe_t *observe, log_t *log);
errstack_t *dun_blob_bplus_tree_defrag_run(dun_blob_bplus_tree_t *tree, log_t *log);
errstack_t *dun_blob_bplus_tree_defrag_finish(dun_blob_bplus_tree_t *tree, errstack_t *error, log_t *log);
// True between start and finish.
bool dun_blob_bplus_tree_defrag_running(dun_blob_bplus_tree_t *tree);

// With the defrag mutex held: the copy of the source strand (key, first address) when one has
// been made (*copy, to be closed by the caller, and its entry's position), else *copy NULL.
errstack_t *dun_blob_bplus_tree_find_copy(dun_blob_bplus_tree_t *tree, const block_t *key, uint64_t first_address,
                                          log_t *log, trm_strand_t **copy, uint64_t *position);

// What the BLOB store tells a running defragmentation, each after its change to the source
// succeeded and with the tree mutex released; each is a no-op when none runs. A change the copy
// could not follow fails the defragmentation (and is returned).
// The header's user data and/or first data list were rewritten.
errstack_t *dun_blob_bplus_tree_defrag_updated(dun_blob_bplus_tree_t *tree, const trm_strand_t *strand,
                                               const block_t *user_data, const block_t *first_data,
                                               log_t *log);
// The strand first at (old key, old address) now has its key, user data and first data list
// replaced and starts at the strand's first address.
errstack_t *dun_blob_bplus_tree_defrag_replaced(dun_blob_bplus_tree_t *tree, const block_t *old_key,
                                                uint64_t old_address, const trm_strand_t *strand,
                                                const block_t *user_data, const block_t *first_data, log_t *log);
// A data list was written at `offset` of the strand.
errstack_t *dun_blob_bplus_tree_defrag_written(dun_blob_bplus_tree_t *tree, const trm_strand_t *strand,
                                               uint64_t offset, const block_t *data, log_t *log);
// The strand first at (key, address) was deleted.
errstack_t *dun_blob_bplus_tree_defrag_deleted(dun_blob_bplus_tree_t *tree, const block_t *key, uint64_t address,
                                               log_t *log);
// A new strand was stored in the sub-tree.
void dun_blob_bplus_tree_defrag_created(dun_blob_bplus_tree_t *tree);
