// dunmere/lib/dun_blob_budget.h: the BLOB budget, which limits how much random I/O one store
// may cause per amount of data it stores, and the text form of the mask of budgeted operations
// that the setting BLOBBudgetOperations holds.
//
// Three operations can be budgeted: cluster-header reads, cluster-header writes and index-bucket
// reads. Each window of stored bytes grants a read and a write credit; an operation in the mask
// is allowed while its cost fits the credit. A caller asks before a budgeted operation, skips
// it when it cannot be afforded, and charges it when it does it. A budget belongs to one store
// operation and has no lock.
#pragma once
#include <stdbool.h>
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

enum : uint32_t {
    DUN_BLOB_BUDGET_GUARD_HEAD = 0x868B1DC5,
    DUN_BLOB_BUDGET_GUARD_TAIL = 0xD8240786,
    DUN_BLOB_BUDGET_DEAD_HEAD = 0x7974E23A,
    DUN_BLOB_BUDGET_DEAD_TAIL = 0x27DBF879,
    // Header writes are charged once per cluster while fewer clusters than this are recorded;
    // beyond it they are neither recorded nor charged.
    DUN_BLOB_BUDGET_CLUSTER_LIMIT = 0x40000,
};

typedef struct dun_settings dun_settings_t;
typedef struct dun_blob_budget dun_blob_budget_t;

// A count of -1 is unlimited. The first window's credit is there from creation. A window of 0
// is a programming error.
dun_blob_budget_t *dun_blob_budget_create(uint64_t window, int64_t read_count, int64_t write_count, uint64_t mask);
// From BLOBBudgetWindow, BLOBBudgetReadCount, BLOBBudgetWriteCount and BLOBBudgetOperations.
dun_blob_budget_t *dun_blob_budget_create_from_settings(const dun_settings_t *settings);
// Never refuses anything.
dun_blob_budget_t *dun_blob_budget_create_unlimited(void);
void dun_blob_budget_destroy(dun_blob_budget_t *budget);
void dun_blob_budget_check(const dun_blob_budget_t *budget);

// Counts stored bytes; every window begun grants its credits (which stop at the largest signed
// 64-bit value). NULL does nothing.
void dun_blob_budget_add_bytes(dun_blob_budget_t *budget, uint64_t bytes);
// For header reads and bucket reads (operations 0 and 2); NULL allows everything. Header writes
// go through the two cluster calls below.
bool dun_blob_budget_operation_allowed(const dun_blob_budget_t *budget, uint32_t operation);
void dun_blob_budget_charge_operation(dun_blob_budget_t *budget, uint32_t operation);
// True for NULL, when a header write is affordable, or when this cluster's was charged already.
bool dun_blob_budget_cluster_header_write_allowed(const dun_blob_budget_t *budget, uint32_t cluster);
// Charges the cluster's header write the first time only.
void dun_blob_budget_charge_cluster_header_write(dun_blob_budget_t *budget, uint32_t cluster);
// Clusters whose header write was recorded.
uint64_t dun_blob_budget_get_cluster_header_count(const dun_blob_budget_t *budget);

// "Disabled" for 0, else the names of the set bits joined by ","; a mask above 7 asserts.
rope_t *dun_blob_budget_mask_to_text(uint64_t mask);
// "Disabled" or a list of operation names; code 9 for an unknown name (*mask then unset).
errstack_t *dun_blob_budget_parse_mask(const char *text, uint64_t *mask);
// Code 9 when the mask has bits beyond the operations.
errstack_t *dun_blob_budget_check_mask(uint64_t mask);
