// dunmere/lib/dun_verify.h: what the checks of a local pool share: the verify action bits and
// the rule by which a check keeps one error of two.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

// Verify actions, a mask of checks.
enum : uint32_t {
    DUN_VERIFY_CLUSTERS = 0x1,
    DUN_VERIFY_BLOB_INDEX = 0x2,
    DUN_VERIFY_BLOB_DATA = 0x4,
    DUN_VERIFY_INDEX_BLOCKLET_REFERENCES = 0x8,
    DUN_VERIFY_INDEX_CLUSTER_REFERENCES = 0x10,
    DUN_VERIFY_BLOCKLET_REFERENCES = 0x20,
    DUN_VERIFY_CLUSTER_TABLE = 0x40,
    DUN_VERIFY_CLUSTERS_FAST = 0x80,
    DUN_VERIFY_INDEX_FAST = 0x100,
    DUN_VERIFY_REPOPULATE_INDEX = 0x200,
    DUN_VERIFY_BLOB_DATA_FAST = 0x400,
    DUN_VERIFY_STATISTICS = 0x800,
    DUN_VERIFY_CLUSTER = 0x1000,         // one cluster, full check
    DUN_VERIFY_CLUSTER_FAST = 0x2000,    // one cluster, without decompression
    DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE = 0x4000,
    DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME = 0x10000,
};

// Keeps one of two errors (either may be NULL) and destroys the other: a hard error outranks a
// finding (code 5 not found, 6 corrupt); between equals the first stays.
errstack_t *dun_verify_combine_errors(errstack_t *first, errstack_t *second);
