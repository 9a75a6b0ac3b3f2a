// dunmere/lib/dun_cluster_iterator.h: hands out cluster numbers one at a time to the
// maintenance operations that visit clusters, from one of four sources: an array chosen by the
// caller, the cluster header log (every cluster with a header, or with the flagged form every
// number up to the cluster limit), the cluster table (clusters carrying any of a set of flags),
// or the clusters that the previous run's journals left open.
//
// The cluster limit is taken once, from the view, when the iterator is made.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_master_journal dun_master_journal_t;

typedef struct dun_cluster_iterator dun_cluster_iterator_t;

enum : uint32_t {
    DUN_CLUSTER_ITERATOR_GUARD_HEAD = 0xF91A93D0,
    DUN_CLUSTER_ITERATOR_GUARD_TAIL = 0x9FE273E9,
    DUN_CLUSTER_ITERATOR_DEAD_HEAD = 0x06E56C2F,
    DUN_CLUSTER_ITERATOR_DEAD_TAIL = 0x601D8C16,
};

enum : uint32_t {
    DUN_CLUSTER_ITERATOR_ARRAY = 0,
    DUN_CLUSTER_ITERATOR_LOG = 1,
    DUN_CLUSTER_ITERATOR_TABLE = 2,
    DUN_CLUSTER_ITERATOR_LOG_FLAGGED = 3,
};

// Every cluster with a header.
errstack_t *dun_cluster_iterator_create(dun_cluster_view_t *view, dun_cluster_iterator_t **out);
// Every cluster with a header, then every other number up to the limit.
errstack_t *dun_cluster_iterator_create_flagged(dun_cluster_view_t *view, dun_cluster_iterator_t **out);
// Takes the array (u32 elements).
dun_cluster_iterator_t *dun_cluster_iterator_create_array(dun_cluster_view_t *view, array_t *clusters);
// The clusters the previous run left open, or every cluster with a header when the master
// journal's recovery flag says the journals cannot be trusted.
errstack_t *dun_cluster_iterator_create_journal(dun_cluster_view_t *view, dun_master_journal_t *master,
                                                dun_cluster_iterator_t **out);
// The clusters that carry any of the cluster table flags.
errstack_t *dun_cluster_iterator_create_table(dun_cluster_view_t *view, uint8_t flags, dun_cluster_iterator_t **out);

// The next cluster number, 0 at the end.
errstack_t *dun_cluster_iterator_next(dun_cluster_iterator_t *iterator, uint32_t *cluster);
// How many numbers the iterator yields in all.
errstack_t *dun_cluster_iterator_get_count(dun_cluster_iterator_t *iterator, uint64_t *count);
bool dun_cluster_iterator_is_log_driven(const dun_cluster_iterator_t *iterator);
void dun_cluster_iterator_destroy(dun_cluster_iterator_t *iterator);
