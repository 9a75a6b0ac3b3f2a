// dunmere/lib/dun_cluster_private.h: the cluster record and the operations its three source
// files share (the object, compaction and repair, verification and salvage). Nothing outside
// the cluster module includes this.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cluster.h"

struct dun_cluster {
    uint32_t head_guard;
    uint8_t complete;
    uint8_t verified;        // found sound since the last change
    uint8_t store_compact;   // StoreCompactClusters is 1
    dun_cluster_header_t *header;
    uint64_t stored_body_size;   // as last written; 0 when never written
    uint64_t uncompressed_total;
    uint64_t stored_total;
    dun_cluster_body_t *body;    // while complete
    uint64_t body_length;        // bytes of the body in use
    const dun_settings_t *settings;
    dun_states_t *states;
    uint64_t transfer_unit;
    uint64_t fat_bytes;
    uint64_t maximum_length;
    uint64_t body_capacity;
    uint8_t *staging;            // MaximumBlockletLength + 4 bytes, while complete
    uint32_t compression;
    int32_t fat_count;
    uint32_t tail_guard;
};

// Appends an entry at the data end when the cluster can take it (no data is written).
bool dun_cluster_add_entry(dun_cluster_t *cluster, uint32_t length, uint32_t second_length, uint32_t stored_length,
                           const dun_blocklet_hash_t *hash, uint32_t flags, uint32_t reference_count);
bool dun_cluster_has_space(const dun_cluster_t *cluster, uint32_t n, uint64_t bytes, bool reclaim);
bool dun_cluster_can_take(const dun_cluster_t *cluster, uint64_t prefix, uint64_t bytes);
// Reads the settings into the fields; the header is not touched.
void dun_cluster_reset_fields(dun_cluster_t *cluster, bool complete);
// Grows the body buffer to the body capacity when it is smaller.
void dun_cluster_grow_body(dun_cluster_t *cluster);
// Whether CompactBlockletsWithSuspectReferences is set: suspect blocklets are judged by count.
bool dun_cluster_judges_suspect_by_count(const dun_cluster_t *cluster);
