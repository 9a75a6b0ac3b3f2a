// dunmere/lib/dun_cluster_creator.h: turns a cluster number into a new, empty cluster object
// and takes a destroyed cluster's number back. It keeps how many clusters exist and the
// highest number ever created (the cluster limit), and which numbers at or below that limit
// are still "new" (free), so that no number is created twice.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_pool dun_cluster_pool_t;
typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;
typedef struct dun_cluster_header_log dun_cluster_header_log_t;

enum : uint32_t {
    DUN_CLUSTER_CREATOR_GUARD_HEAD = 0x10EB39B1,
    DUN_CLUSTER_CREATOR_GUARD_TAIL = 0x8C58C091,
    DUN_CLUSTER_CREATOR_DEAD_HEAD = 0xEF14C64E,
    DUN_CLUSTER_CREATOR_DEAD_TAIL = 0x73A73F6E,
};

typedef struct dun_cluster_creator dun_cluster_creator_t;

// The count and the highest number come from the header log; DUN_STAT_HIGHEST_CLUSTER_NUMBER
// is set to the highest. Settings, states, statistics, body tree and pool are borrowed.
errstack_t *dun_cluster_creator_create(dun_settings_t *settings, dun_states_t *states, dun_statistics_t *statistics,
                                       log_t *log, dun_cluster_header_log_t *header_log,
                                       dun_cluster_body_tree_t *body_tree, dun_cluster_pool_t *cluster_pool,
                                       dun_cluster_creator_t **out);
void dun_cluster_creator_destroy(dun_cluster_creator_t *creator);

// A new, empty cluster n whose header is to be logged and body written. Above MaxClusterCount
// it is 10016 "Dunmere is full."; a number that is not new asserts. A failure changes nothing.
errstack_t *dun_cluster_creator_create_cluster(dun_cluster_creator_t *creator, log_t *log, uint32_t number,
                                               dun_cluster_t **out);
int dun_cluster_creator_is_new(dun_cluster_creator_t *creator, uint32_t number);
// The cluster's number becomes new again and the object goes back to the pool.
void dun_cluster_creator_destroy_cluster(dun_cluster_creator_t *creator, dun_cluster_t *cluster);
uint32_t dun_cluster_creator_get_count(const dun_cluster_creator_t *creator);
uint32_t dun_cluster_creator_get_highest(const dun_cluster_creator_t *creator);
