// dunmere/lib/dun_blob_order_iterator.h: a snapshot of the BLOBs of one sub-tree or of the
// whole BLOB tree, sorted into the order their records lie in the sub-trees' data files, so
// that jobs touching every BLOB read them fastest. Threads open the BLOBs by index or claim them
// one by one. A BLOB stored after the snapshot is not in it; one whose slot a newer BLOB took
// is reported as not in the pool (code 5) when opened.
//
// The claim counter and the count of BLOBs read are atomic: any number of threads may claim
// and open at once. The records do not change after creation.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct dun_blob_order_iterator dun_blob_order_iterator_t;

enum : uint32_t {
    DUN_BLOB_ORDER_ITERATOR_GUARD_HEAD = 0xDE5C74AB,
    DUN_BLOB_ORDER_ITERATOR_GUARD_TAIL = 0xF637A4EA,
    DUN_BLOB_ORDER_RECORD_SIZE = 44,   // tag (32), data position (8), sub-tree number (4)
};

// The BLOBs of one sub-tree, whose iterator stays open until the snapshot is destroyed.
errstack_t *dun_blob_order_iterator_create_subtree(dun_blob_tree_t *tree, log_t *log, uint32_t sub_tree,
                                                   dun_blob_order_iterator_t **out);
// Every BLOB instance of the tree.
errstack_t *dun_blob_order_iterator_create_all(dun_blob_tree_t *tree, log_t *log, dun_blob_order_iterator_t **out);

uint64_t dun_blob_order_iterator_get_count(dun_blob_order_iterator_t *iterator);
uint64_t dun_blob_order_iterator_get_read_count(dun_blob_order_iterator_t *iterator);
void dun_blob_order_iterator_get_position(dun_blob_order_iterator_t *iterator, uint64_t index, uint64_t *position,
                                          uint32_t *sub_tree);
// Opens the BLOB at the index for reading (*out must be NULL).
errstack_t *dun_blob_order_iterator_open(dun_blob_order_iterator_t *iterator, uint64_t index, log_t *log,
                                         dun_blob_t **out);
// Claims the next unclaimed index and opens its BLOB; *out NULL once all are claimed.
errstack_t *dun_blob_order_iterator_next(dun_blob_order_iterator_t *iterator, log_t *log, dun_blob_t **out);
uint64_t dun_blob_order_iterator_get_record_size(void);
void dun_blob_order_iterator_destroy(dun_blob_order_iterator_t *iterator);

// Tests: the claim counter.
uint64_t dun_blob_order_iterator_get_claimed(dun_blob_order_iterator_t *iterator);
