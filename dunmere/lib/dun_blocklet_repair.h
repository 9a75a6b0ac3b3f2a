// dunmere/lib/dun_blocklet_repair.h: cluster repair. Blocklets of a cluster that are marked
// invalid but still referenced are rewritten with good copies found in other clusters; index
// entries that point at copies that stay bad are removed. The cluster verification calls it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;
typedef struct dun_cluster_view dun_cluster_view_t;

// Results of dun_repair_cluster.
enum : int {
    DUN_REPAIR_ALL = 0,    // every referenced invalid blocklet was repaired
    DUN_REPAIR_SOME = 1,
    DUN_REPAIR_NONE = 2,   // none was, or there was nothing to repair
};

errstack_t *dun_repair_cluster(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t cluster, int *result,
                               log_t *log);
// Repairs one blocklet of the cluster from a good copy in another cluster.
errstack_t *dun_repair_blocklet(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t cluster,
                                const dun_blocklet_hash_t *hash, bool *repaired, log_t *log);
// Writes good data over the blocklet in the cluster, compacting the cluster first when that
// makes room. A blocklet that is gone or does not fit is logged and left as it is.
errstack_t *dun_repair_write_blocklet(dun_cluster_view_t *view, uint32_t cluster, const dun_blocklet_hash_t *hash,
                                      const void *data, uint32_t length, bool *repaired, log_t *log);
