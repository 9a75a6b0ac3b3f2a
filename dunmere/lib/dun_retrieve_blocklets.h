// dunmere/lib/dun_retrieve_blocklets.h: reading a set of blocklets out of one cluster for the
// retrieve side. Cluster 0 stands for pattern blocklets, whose targets are filled with their
// pattern; any other cluster is checked out through the transaction's view, each blocklet is
// found by its location key, and all of them are read in one request (merged reads of an
// incomplete cluster's body). Missing or damaged data is code 6; after a first code 6 the
// cluster is repaired once and read again.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_cluster_context dun_cluster_context_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_retrieve_blocklet dun_retrieve_blocklet_t;

// The read mode is the set of compression algorithms to undo (trm_compress_set_t).
// DUN_RETRIEVE_READ_PLAIN undoes every one and leaves the parsed blocklets' flags alone; with
// any other mode a blocklet may arrive as its stored compressed block, and its parsed blocklet
// is told so.
enum : uint64_t { DUN_RETRIEVE_READ_PLAIN = UINT64_MAX };

// `records` all name `cluster`; they are sorted in place.
errstack_t *dun_retrieve_blocklets_from_cluster(dun_transaction_t *transaction, uint32_t cluster, uint64_t read_mode,
                                                dun_cluster_context_t *context, dun_cluster_view_t *view,
                                                dun_retrieve_blocklet_t *records, uint64_t count, log_t *log);
