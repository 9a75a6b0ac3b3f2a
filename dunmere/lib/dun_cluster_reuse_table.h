// dunmere/lib/dun_cluster_reuse_table.h: which cluster number the allocator hands out next.
// Numbers are full, reusable (flag 1 clear in the cluster table) or never used (from "next
// unused" up to MaxClusterCount). The table works one run of the flag 1 bitmap at a time: the
// run with the most reusable clusters, pinned in the cluster table's cache, handed out in
// ascending order from a cursor; when no run reaches the reuse threshold, never-used numbers
// come instead. With ClusterTableReuseClusters_ 0 it keeps no cluster table and numbers only
// grow.
//
// Its mutex, "cluster reuse table mutex", comes after the allocator's and before the table's.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster_table dun_cluster_table_t;
typedef struct trm_range_list trm_range_list_t;

enum : uint32_t {
    DUN_CLUSTER_REUSE_TABLE_GUARD_HEAD = 0xB96C34F8,
    DUN_CLUSTER_REUSE_TABLE_GUARD_TAIL = 0xC982AACB,
    DUN_CLUSTER_REUSE_TABLE_DEAD_HEAD = 0x4693CB07,
    DUN_CLUSTER_REUSE_TABLE_DEAD_TAIL = 0x367D5534,
};

// Reusability answers.
enum : uint32_t {
    DUN_CLUSTER_REUSE_NO = 0,
    DUN_CLUSTER_REUSE_YES = 1,
    DUN_CLUSTER_REUSE_MAYBE = 2,   // the cheap form cannot tell without a read
};

typedef struct dun_cluster_reuse_table dun_cluster_reuse_table_t;

errstack_t *dun_cluster_reuse_table_create(dun_cluster_reuse_table_t **out, dun_cluster_table_t *table,
                                           dun_statistics_t *statistics, log_t *log, dun_settings_t *settings);
// Unpins the current run (its failure is returned) and frees the table.
errstack_t *dun_cluster_reuse_table_destroy(dun_cluster_reuse_table_t *reuse);

// The next number to hand out, never one of `skip` (may be NULL). No number left is 10016
// "Dunmere is full.".
errstack_t *dun_cluster_reuse_table_next(dun_cluster_reuse_table_t *reuse, const trm_range_list_t *skip,
                                         uint32_t *cluster);
// Records whether the cluster is reusable, in the cluster table's flag 1 with the update mode.
errstack_t *dun_cluster_reuse_table_set_reusable(dun_cluster_reuse_table_t *reuse, uint32_t cluster, int reusable,
                                                 uint32_t mode);
// Corrects the recorded reusability to what the cluster's header says.
errstack_t *dun_cluster_reuse_table_correct(dun_cluster_reuse_table_t *reuse, uint32_t cluster, int reusable);

// Whether a cluster may take new blocklets: 0, 1, or (cheap form, which never reads and never
// fails) 2 for a run that is not cached. The full form fails only when the run cannot be read,
// leaving *answer as it was. The caller holds the reuse table's mutex, or is its only user.
errstack_t *dun_cluster_reuse_table_get_is_reusable(dun_cluster_reuse_table_t *reuse, uint32_t cluster, bool cheap,
                                                    uint32_t *answer);

uint32_t dun_cluster_reuse_table_get_next_unused(const dun_cluster_reuse_table_t *reuse);
