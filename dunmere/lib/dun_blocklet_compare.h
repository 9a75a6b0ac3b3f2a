// dunmere/lib/dun_blocklet_compare.h: whether two stored blocklets, each named by its cluster
// and hash prefix, hold the same content, compared by data or by full hash. The BLOB tree's
// blocklet reader (dun_blob_tree.h) tells tag collisions from twins with it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_tree.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_cluster_view dun_cluster_view_t;

// Reads the blocklet's data into the empty rope. Code 6 when the cluster has no blocklet with
// the prefix.
errstack_t *dun_compare_read_blocklet(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint64_t prefix,
                                      rope_t *rope);
// Copies the blocklet's full hash (the width of signature function `signature`) into the buffer.
errstack_t *dun_compare_read_hash(uint32_t signature, dun_cluster_view_t *view, log_t *log, uint32_t cluster,
                                  uint64_t prefix, uint8_t *buffer);
// The same cluster and prefix are equal without reading anything.
errstack_t *dun_compare_blocklets(uint32_t signature, dun_cluster_view_t *view, log_t *log, bool by_data,
                                  uint32_t cluster_a, uint64_t prefix_a, uint32_t cluster_b, uint64_t prefix_b,
                                  bool *equal);
// A blocklet reader over the view for the BLOB tree's store and match calls, comparing by data
// or by full hash. It borrows the view and must not move while the tree uses `reader`.
typedef struct dun_compare_reader {
    dun_blob_blocklet_reader_t reader;
    dun_cluster_view_t *view;
    bool by_data;
} dun_compare_reader_t;
void dun_compare_reader_init(dun_compare_reader_t *reader, dun_cluster_view_t *view, bool by_data);
