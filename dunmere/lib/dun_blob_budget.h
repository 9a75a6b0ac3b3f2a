// dunmere/lib/dun_blob_budget.h: the operations a BLOB budget can limit, and the text form of
// the mask of budgeted operations that the setting BLOBBudgetOperations holds.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

enum {
    DUN_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
    DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
    DUN_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
    DUN_BLOB_BUDGET_OPERATION_COUNT = 3,
};

enum : uint64_t { DUN_BLOB_BUDGET_MASK_MAX = 7 };

// "Disabled" for 0, else the names of the set bits joined by ","; a mask above 7 asserts.
rope_t *dun_blob_budget_mask_to_text(uint64_t mask);
// "Disabled" or a list of operation names; code 9 for an unknown name (*mask then unset).
errstack_t *dun_blob_budget_parse_mask(const char *text, uint64_t *mask);
// Code 9 when the mask has bits beyond the operations.
errstack_t *dun_blob_budget_check_mask(uint64_t mask);
