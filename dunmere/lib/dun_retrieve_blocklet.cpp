// Retrieve-blocklet records and their order.
#include "dunmere/lib/dun_retrieve_blocklet.h"

#include <algorithm>

#include "lib_trelmoor_c/low/low_log.h"

// Fills blocklet read requests and orders them by cluster; setting a record ends with the check,
// which rejects a non-zero cluster together with a non-zero pattern but lets both be zero.
void dun_retrieve_blocklet_check(const dun_retrieve_blocklet_t *record) {
    TRM_ASSERT(record != nullptr, "Retrieve blocklet is NULL.");
    TRM_ASSERT(record->cluster == 0 || record->pattern == 0,
               "Blocklet must either be real data or a pattern, but not both.");
}

void dun_retrieve_blocklet_set(dun_retrieve_blocklet_t *record, uint32_t cluster, uint32_t pattern,
                               uint64_t location_key, void *target, uint64_t length, dun_parsed_blocklet_t *parsed,
                               dun_blocklet_quarantine_t *quarantine) {
    TRM_ASSERT(record != nullptr, "Retrieve blocklet is NULL.");
    record->cluster = cluster;
    record->pattern = pattern;
    record->location_key = location_key;
    // Until an index is filled in, -1 makes the sort fall back to the location key.
    record->index = -1;
    record->target = target;
    record->length = length;
    record->parsed = parsed;
    record->quarantine = quarantine;
    record->wire = 0;
    record->delivered = DUN_RETRIEVE_DELIVERED_DATA;
    record->block_length = 0;
    record->block_whole = 0;
    dun_retrieve_blocklet_check(record);
}

void dun_retrieve_blocklet_sort(dun_retrieve_blocklet_t *records, uint64_t count) {
    // Also keeps the read of records[0] below off an empty array.
    if (count < 2) return;
    // The first record picks the key for the whole array, so indexes should be all known or all
    // unknown; after a known first one, a -1 compares as 4294967295 and lands last in its cluster.
    const bool by_index = records[0].index >= 0;
    std::sort(records, records + count, [by_index](const dun_retrieve_blocklet_t &a, const dun_retrieve_blocklet_t &b) {
        // Pattern records, with cluster 0, come first.
        if (a.cluster != b.cluster) return a.cluster < b.cluster;
        if (by_index) return static_cast<uint32_t>(a.index) < static_cast<uint32_t>(b.index);
        return a.location_key < b.location_key;
    });
}
