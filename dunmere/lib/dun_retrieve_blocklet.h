// dunmere/lib/dun_retrieve_blocklet.h: one blocklet to be read back out of the store, and where
// its bytes go. A record names either a cluster and the blocklet's location key (its partial
// hash) in it, or, with cluster 0, a 4-byte pattern that fills the target; never both. The
// parsed blocklet it belongs to receives the flags and lengths the read finds.
#pragma once
#include <stdint.h>

typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;
typedef struct dun_blocklet_quarantine dun_blocklet_quarantine_t;

typedef struct dun_retrieve_blocklet {
    uint32_t cluster;                        // 0 for a pattern blocklet
    uint32_t pattern;                        // used when the cluster is 0
    uint64_t location_key;                   // the blocklet's partial hash in its cluster
    int32_t index;                           // the entry in the cluster; -1 until known
    void *target;
    uint64_t length;                         // bytes the target holds
    dun_parsed_blocklet_t *parsed;           // receives flags and lengths
    dun_blocklet_quarantine_t *quarantine;   // the retrieve's, or none
    // In: the blocklet may come in its stored form, for the wire (lib_trelmoor_c/transact_wire.h;
    // dun_cluster_blocklet_request_t's `wire`). Out: what the target holds
    // (DUN_RETRIEVE_DELIVERED_...), and a block's bytes.
    uint8_t wire;
    uint8_t delivered;
    uint32_t block_length;
    uint8_t block_whole;   // the block ends with a whole group
} dun_retrieve_blocklet_t;

// What a read left in a record's target.
enum : uint8_t {
    DUN_RETRIEVE_DELIVERED_DATA = 0,            // the blocklet's bytes
    DUN_RETRIEVE_DELIVERED_LZJB = 1,            // an LZJB block of them, `block_length` bytes
    DUN_RETRIEVE_DELIVERED_INCOMPRESSIBLE = 2,  // the bytes of a blocklet stored as it came: it did not compress
};

// A record with both a cluster and a pattern is a programming error.
void dun_retrieve_blocklet_set(dun_retrieve_blocklet_t *record, uint32_t cluster, uint32_t pattern,
                               uint64_t location_key, void *target, uint64_t length, dun_parsed_blocklet_t *parsed,
                               dun_blocklet_quarantine_t *quarantine);
void dun_retrieve_blocklet_check(const dun_retrieve_blocklet_t *record);
// By cluster; then by index in the cluster when the first record's index is known, else by
// location key.
void dun_retrieve_blocklet_sort(dun_retrieve_blocklet_t *records, uint64_t count);
