// dunmere/lib/dun_blob_tree_defrag_sub_tree.h: defragmenting one BLOB sub-tree of a pool
// (dun_blob_tree_defrag.h) from a local transaction, which holds the pool to itself while the
// copy starts and while it is swapped in, and lets other requests run while it is made.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_transaction dun_transaction_t;

// Defragments sub-tree `sub_tree_id` of the transaction's pool. The only sub-tree of a tree
// first gets a sibling so that stores go on. Code 8 for an id beyond the count, 1 for a missing
// sub-tree object, 17 for a sub-tree out of service or already being defragmented, 10017 when
// cancelled through the transaction's observe object ("Cancel Transaction").
errstack_t *dun_blob_tree_defrag_sub_tree(dun_transaction_t *transaction, log_t *log, uint32_t sub_tree_id);
