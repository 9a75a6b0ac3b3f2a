// dunmere/lib/dun_server_features.h: which of the 24 optional protocol features a store
// server has. A client builds the set at Hello from the feature names the server sends, or,
// for older servers that send none, from the server's version through two fixed tables. The
// server side of Hello writes its own features from the same feature table.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/trm_types.h"

typedef struct log log_t;
typedef struct rope rope_t;

enum : uint32_t {
    DUN_SERVER_FEATURES_GUARD_HEAD = 0xC732301A,
    DUN_SERVER_FEATURES_GUARD_TAIL = 0xD99A358B,
    DUN_SERVER_FEATURES_DEAD_HEAD = 0x38CDCFE5,
    DUN_SERVER_FEATURES_DEAD_TAIL = 0x2665CA74,
    DUN_SERVER_FEATURES_COUNT = 24,
};

// Feature bits.
enum : uint32_t {
    DUN_SERVER_FEATURES_REPLICATE_SESSION = 0,
    DUN_SERVER_FEATURES_REPORT_SET = 1,
    DUN_SERVER_FEATURES_DNP3_V2 = 2,
    DUN_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
    DUN_SERVER_FEATURES_SML = 4,
    DUN_SERVER_FEATURES_DNP4 = 5,
    DUN_SERVER_FEATURES_VERIFY2 = 6,
    DUN_SERVER_FEATURES_PATTERN_BLOCKLETS = 7,
    DUN_SERVER_FEATURES_STORE_READ_WRITE = 8,
    DUN_SERVER_FEATURES_TAG_AND_FINISH = 9,
    DUN_SERVER_FEATURES_STORE_FROM_TAG = 10,
    DUN_SERVER_FEATURES_COMPACT_STATISTICS = 11,
    DUN_SERVER_FEATURES_MUNGE = 12,
    DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
    DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
    DUN_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
    DUN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
    DUN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
    DUN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH = 18,
    DUN_SERVER_FEATURES_TERMINATE = 19,
    DUN_SERVER_FEATURES_SNAPSHOT = 20,
    DUN_SERVER_FEATURES_REPLICATE_PULL = 21,
    DUN_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL = 22,
    DUN_SERVER_FEATURES_DUMP_BLOBS_REPORT = 23,
};

typedef struct dun_server_features {
    uint32_t head_guard;
    uint32_t bits;       // bit n: feature n
    rope_t *names;       // the names as received; NULL when the set came from a version
    uint32_t tail_guard;
} dun_server_features_t;

// From a names text (comma-separated, any case, blanks ignored), or without one (NULL) from
// the version: the version table, else, with a warning on the log, the fallback table. A
// version neither table knows gives an empty set.
dun_server_features_t *dun_server_features_create(log_t *log, version_t version, const char *names);
bool dun_server_features_has(const dun_server_features_t *set, uint32_t bit);
// The names text as received, or the names of the set bits joined by ",".
rope_t *dun_server_features_to_string(const dun_server_features_t *set);
bool dun_server_features_from_names(const dun_server_features_t *set);
dun_server_features_t *dun_server_features_clone(const dun_server_features_t *set, log_t *log);
void dun_server_features_destroy(dun_server_features_t *set);
void dun_server_features_check(const dun_server_features_t *set);
// The name of a bit (0 .. 23).
const char *dun_server_features_name(uint32_t bit);
// What this server offers: 3 bytes, feature 0 in the top bit of the first; and the names
// joined by ",".
rope_t *dun_server_features_offered_bits(void);
rope_t *dun_server_features_offered_names(void);
