// dunmere/lib/dun_report.h: reports that describe a pool to an administrator. The report record
// is a snapshot of a pool's figures, statistics, states and settings, filled by kind on the
// machine that holds the pool and copied field by field to a remote client; this module
// formats none of its values. The BLOBs report (one line per BLOB) and the connections report
// (XML) are texts built into a rope.
#pragma once
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_blob_iterator dun_blob_iterator_t;
typedef struct dun_settings_array dun_settings_array_t;
typedef struct dun_config_count_entry dun_config_count_entry_t;

enum : uint32_t {
    DUN_REPORT_TYPE_FULL = 0,
    DUN_REPORT_TYPE_SUMMARY = 1,
    DUN_REPORT_TYPE_QUICK = 2,
    DUN_REPORT_TYPE_BLOBS = 5,
    DUN_REPORT_TYPE_INDEX = 6,
    DUN_REPORT_TYPE_SETTINGS = 7,
    DUN_REPORT_TYPE_STATS = 8,
};

enum : uint32_t {
    DUN_REPORT_GUARD_HEAD = 0xD8C72F2D,
    DUN_REPORT_GUARD_TAIL = 0xB39013B2,
    DUN_REPORT_DEAD_HEAD = 0x2738D0D2,
    DUN_REPORT_DEAD_TAIL = 0x4C6FEC4D,
    DUN_REPORT_FIELD_COUNT = 122,
    DUN_REPORT_STATISTIC_COUNT = 594,
    DUN_REPORT_STATE_COUNT = 42,
    DUN_REPORT_SETTING_LIMIT = 196,   // setting ids 0-195
    // The two distributions of reference counts: eleven fields each from these bases.
    DUN_REPORT_BLOCKLET_DISTRIBUTION = 27,
    DUN_REPORT_BLOB_DISTRIBUTION = 38,
};

// Report fields that have names of their own in the code.
enum : uint32_t {
    DUN_REPORT_FIELD_SETTINGS_VERSION = 0,
    DUN_REPORT_FIELD_TAG_WIDTH = 17,
    DUN_REPORT_FIELD_CLUSTER_COUNT = 21,
    DUN_REPORT_FIELD_INDEX_CYCLES = 23,
    DUN_REPORT_FIELD_INDEX_BUCKETS = 24,
    DUN_REPORT_FIELD_FULL_BUCKETS = 25,
    DUN_REPORT_FIELD_USED_ENTRIES = 26,
    DUN_REPORT_FIELD_POOL_ID = 82,
    DUN_REPORT_FIELD_CLUSTER_LIMIT = 97,
    DUN_REPORT_FIELD_BLOB_TREE_OPEN = 113,
};

typedef struct dun_report {
    uint32_t head_guard;
    uint64_t fields[DUN_REPORT_FIELD_COUNT];
    dun_settings_array_t *settings;   // owned: a copy of every setting of the pool
    uint64_t statistics[DUN_REPORT_STATISTIC_COUNT];
    uint64_t states[DUN_REPORT_STATE_COUNT];
    rope_t *pool_name;                // the pool's root directory
    dt_t generated;
    dt_t pool_created;
    dt_t last_upgrade;                // 0: never upgraded
    dt_t pool_opened;
    dt_t server_start;                // 0: no server runs
    uint32_t tail_guard;
} dun_report_t;

// One BLOB of a BLOBs report.
typedef struct dun_report_blob_record {
    uint64_t position;          // the iterator's running count
    uint64_t sequence;
    uint32_t blob_references;
    uint32_t blocklet_references;
    uint64_t length;
    uint64_t blocklet_count;
    uint32_t unique_clusters;   // the three cluster figures are 0 here
    uint32_t first_cluster;
    uint32_t last_cluster;
    uint32_t flags;             // the low byte of the BLOB's flag word
    uint64_t tag_length;
    uint8_t tag[64];
} dun_report_blob_record_t;

// The message name of a kind ("Full", "Summary", ...), NULL for any other value.
const char *dun_report_type_name(uint32_t kind);

dun_report_t *dun_report_create(void);
void dun_report_destroy(dun_report_t *report);
void dun_report_check(const dun_report_t *report);

// Fills the record for the kind. A failure gets "Error generating <kind> report." pushed; what
// was filled before it stays.
errstack_t *dun_report_generate(dun_report_t *report, log_t *log, dun_dunmere_t *pool, dun_cluster_view_t *view,
                                uint32_t kind);
// Inside an operation on the transaction, with its pool and cluster view.
errstack_t *dun_report_generate_local(dun_report_t *report, log_t *log, dun_transaction_t *transaction, uint32_t kind);

uint64_t dun_report_get_field(const dun_report_t *report, uint32_t index);
uint64_t dun_report_get_statistic(const dun_report_t *report, uint32_t id);
uint64_t dun_report_get_state(const dun_report_t *report, uint32_t id);
int64_t dun_report_get_setting(const dun_report_t *report, uint32_t id);
const char *dun_report_get_setting_text(const dun_report_t *report, uint32_t id);

// Adds a reference count to the distribution at `base` (27 or 38).
void dun_report_distribution_add(dun_report_t *report, uint32_t base, uint64_t value);

// The record of the BLOB the iterator handed out last (its header), at the iterator's count.
struct dun_blob_header;
void dun_report_blob_record_fill(dun_report_blob_record_t *record, const struct dun_blob_header *header,
                                 uint64_t position);

// The BLOBs report of the iterator's BLOBs, with no server start; the iterator's failure ends the
// lines and is returned after the closing rule.
errstack_t *dun_report_blobs_local(dun_transaction_t *transaction, dun_blob_iterator_t *iterator, rope_t *output,
                                   log_t *log);
void dun_report_blobs_header(const char *pool_name, uint64_t tag_width, dt_t created, dt_t last_upgrade, dt_t opened,
                             dt_t server_start, rope_t *output);
void dun_report_blobs_line(const dun_report_blob_record_t *record, uint64_t *position, rope_t *output,
                           uint64_t tag_width);
void dun_report_blobs_footer(uint64_t tag_width, rope_t *output);
// One line into a string, for callers that gather many lines before they touch the rope.
void dun_report_blobs_line_append(const dun_report_blob_record_t *record, uint64_t *position, std::string &out,
                                  uint64_t tag_width);

void dun_report_connections_begin(dt_t server_time, rope_t *output);
void dun_report_connection_entry(const dun_config_count_entry_t *entry, rope_t *output);
void dun_report_connections_end(rope_t *output);
