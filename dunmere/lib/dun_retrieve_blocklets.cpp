// Reading blocklets out of one cluster for the retrieve side.
#include "dunmere/lib/dun_retrieve_blocklets.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blocklet_quarantine.h"
#include "dunmere/lib/dun_blocklet_repair.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/compress.h"

namespace {

// Copies a set of blocklets out of one cluster into the target buffer that each record names. The
// entry point splits on the cluster number: one above the view's limit is refused, 0 writes
// patterns without opening a cluster, and the rest are read in two phases, where all records are
// first resolved to an index and then fetched with a single request array. A corrupt code from
// that read leads to one repair and one more complete read, whose outcome is final. Index, parsed
// flags and delivery notes are written back into the caller's records.
errstack_t *retrieve_missing_cluster(uint32_t cluster) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #0x9F3AD471.");
    es_push(error, "Request for non-existent cluster %u. Ignored.", cluster);
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

// The corrupt code is what makes dun_retrieve_blocklets_from_cluster repair the cluster and read
// again; with another code the error would go straight to the caller.
errstack_t *retrieve_missing_blocklet(uint32_t cluster, uint64_t key) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #0xA8F23415.");
    es_push(error, "Cluster %u does not contain blocklet with partial hash %lx.", cluster, key);
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

// The pattern's four bytes repeated over the target (zeros for pattern 0).
void retrieve_fill_pattern(const dun_retrieve_blocklet_t &record) {
    auto *target = static_cast<uint8_t *>(record.target);
    if (record.pattern == 0) {
        memset(target, 0, record.length);
        return;
    }
    uint8_t word[4];
    // The low byte comes first whatever the host's byte order, so pattern 0x11223344 is written as
    // 44 33 22 11.
    dun_put_le32(word, record.pattern);
    uint64_t i = 0;
    for (; i + 4 <= record.length; i += 4) memcpy(target + i, word, 4);
    // i is a multiple of 4 here, so the tail starts again at word[0]: a length of 10 gets two
    // whole words and then word[0] and word[1].
    for (uint64_t j = 0; i < record.length; ++i, ++j) target[i] = word[j];
}

// A live blocklet read with a count of 0 was released too often: it is flagged suspect so
// that the count is not trusted to drop it.
void retrieve_flag_low_count(dun_cluster_view_t *view, dun_cluster_t *cluster, uint32_t n,
                             const dun_cluster_blocklet_entry_t &entry, dun_blocklet_quarantine_t *quarantine,
                             log_t *log) {
    const uint32_t number = dun_cluster_get_number(cluster);
    // Two characters for each digest byte plus the terminator, sized for the widest hash.
    char hash[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
    dun_bytes_to_ascii(entry.hash.digest, entry.hash.width, hash);
    DUN_LOG(log, LOG_LEVEL_WARNING,
            "Cluster %u contains a blocklet with hash %s, whose reference count was too low. Reference count was 0. "
            "Flagged as suspect.",
            number, hash);
    // A record without a quarantine still gets the warning and the suspect flag; only the report
    // is left out.
    if (quarantine != nullptr) {
        dun_blocklet_quarantine_report(quarantine, view, number, n, &entry.hash,
                                       "Blocklet reference counts were found to be low",
                                       "attempt to retrieve a blocklet with zero reference count.");
    }
    // The caller skips entries that already carry this flag, so once it is set the same blocklet
    // is not warned about and reported on each later read.
    dun_cluster_update_blocklet_flags(cluster, n, DUN_BLOCKLET_SUSPECT, true);
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
}

// What the read says of a blocklet delivered with a read mode that may leave it compressed.
void retrieve_fix_parsed(const dun_settings_t *settings, const dun_cluster_blocklet_request_t &result,
                         dun_parsed_blocklet_t *parsed) {
    if (parsed == nullptr) return;
    const int64_t compression = dun_settings_get_integer(settings, DUN_SETTING_CompressionFunction);
    // True when data that arrived plain says nothing about whether it can be compressed. With
    // settings older than 115.2, a real compression function and an entry that has none of the
    // three flags, it is false, and the parsed blocklet is marked incompressible below.
    const bool kept_plain = (result.flags & DUN_BLOCKLET_INCOMPRESSIBLE) == 0 &&
                            (dun_settings_version_at_least(settings, 115, 2) || compression == 0 ||
                             compression == COMPRESS_NULL || compression == COMPRESS_UNKNOWN ||
                             (result.flags & (DUN_BLOCKLET_COMPRESSED | DUN_BLOCKLET_SKIPPED_COMPRESSION)) != 0);
    if (result.compressed != 0) {
        // The two flags exclude each other, so setting one clears the other. The length must be
        // stored with the flag, because a compressed parsed blocklet is measured by
        // compressed_length.
        parsed->flags = (parsed->flags | DUN_PARSED_BLOCKLET_COMPRESSED) & ~DUN_PARSED_BLOCKLET_INCOMPRESSIBLE;
        parsed->compressed_length = result.length;
        return;
    }
    TRM_ASSERT((parsed->flags & DUN_PARSED_BLOCKLET_COMPRESSED) == 0,
               "Parsed blocklet is erroneously flagged as compressed.");
    if (!kept_plain) parsed->flags |= DUN_PARSED_BLOCKLET_INCOMPRESSIBLE;
}

// What a read that may deliver blocks for the wire left in the record's target.
void retrieve_note_delivery(const dun_cluster_blocklet_request_t &result, dun_retrieve_blocklet_t *record) {
    record->block_length = 0;
    record->block_whole = 0;
    // The compressed test comes first: an entry's incompressible flag counts only for data that
    // did not arrive as a block.
    if (result.compressed != 0) {
        record->delivered = DUN_RETRIEVE_DELIVERED_LZJB;
        record->block_length = result.length;
        record->block_whole = result.whole;
    } else if ((result.flags & DUN_BLOCKLET_INCOMPRESSIBLE) != 0) {
        record->delivered = DUN_RETRIEVE_DELIVERED_INCOMPRESSIBLE;
    } else {
        record->delivered = DUN_RETRIEVE_DELIVERED_DATA;
    }
}

// Looks up every record before reading any data, so one missing key fails the whole set with no
// target written. The cluster stays checked out from the first line to the release at the end,
// which every later path reaches.
errstack_t *retrieve_read_cluster(uint32_t number, uint64_t read_mode, dun_cluster_context_t *context,
                                  dun_cluster_view_t *view, const dun_settings_t *settings,
                                  dun_retrieve_blocklet_t *records, uint64_t count, log_t *log) {
    dun_cluster_t *cluster = nullptr;
    if (errstack_t *error = dun_cluster_view_get_cluster(view, log, number, 0, &cluster)) return error;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        dun_retrieve_blocklet_t &record = records[i];
        const int64_t n = dun_cluster_find_hash_prefix(cluster, record.location_key);
        if (n < 0) {
            error = retrieve_missing_blocklet(number, record.location_key);
            break;
        }
        // The index is kept in the record, not in a local list, so that it moves along when the
        // records are sorted.
        record.index = static_cast<int32_t>(n);
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(n), &entry);
        if (record.parsed != nullptr && (entry.flags & DUN_BLOCKLET_META_DATA) != 0) {
            record.parsed->flags |= DUN_PARSED_BLOCKLET_META_DATA;
        }
        if (entry.reference_count == 0 && (entry.flags & DUN_BLOCKLET_SUSPECT) == 0) {
            retrieve_flag_low_count(view, cluster, static_cast<uint32_t>(n), entry, record.quarantine, log);
        }
    }
    array_t *requests = nullptr;
    if (error == nullptr) {
        // Sorting must come before the requests are built: from here on request[i] and records[i]
        // belong together, and the loops after the read pair them by position.
        dun_retrieve_blocklet_sort(records, count);
        requests = array_create_count(sizeof(dun_cluster_blocklet_request_t), count);
        auto *request = static_cast<dun_cluster_blocklet_request_t *>(array_get_data(requests));
        for (uint64_t i = 0; i < count; ++i) {
            request[i].buffer = records[i].target;
            request[i].capacity = records[i].length;
            request[i].index = static_cast<uint32_t>(records[i].index);
            request[i].wire = records[i].wire;
        }
        error = dun_cluster_view_get_blocklets(view, log, cluster, read_mode, context, requests);
        if (error == nullptr && read_mode != DUN_RETRIEVE_READ_PLAIN) {
            for (uint64_t i = 0; i < count; ++i) retrieve_fix_parsed(settings, request[i], records[i].parsed);
        }
        // Runs only after a read without error, so the delivery fields of a failed read keep their
        // earlier values.
        for (uint64_t i = 0; error == nullptr && i < count; ++i) {
            if (records[i].wire != 0) retrieve_note_delivery(request[i], &records[i]);
        }
        array_destroy(requests);
    }
    // The release is done after a failure too; its own error matters only when the read had none.
    return es_keep_first(error, dun_cluster_view_release_cluster(view, cluster, 0));
}

}  // namespace

errstack_t *dun_retrieve_blocklets_from_cluster(dun_transaction_t *transaction, uint32_t cluster, uint64_t read_mode,
                                                dun_cluster_context_t *context, dun_cluster_view_t *view,
                                                dun_retrieve_blocklet_t *records, uint64_t count, log_t *log) {
    dun_transaction_check(transaction);
    // Cluster numbers need not be dense: the highest one bounds them, not the count.
    if (cluster > dun_cluster_view_get_cluster_limit(view)) return retrieve_missing_cluster(cluster);
    // Pattern records need neither the view nor the read mode, and their parsed blocklets are left
    // as they are.
    if (cluster == 0) {
        for (uint64_t i = 0; i < count; ++i) {
            dun_retrieve_blocklet_check(&records[i]);
            TRM_ASSERT(records[i].cluster == 0, "Blocklet is not a pattern blocklet.");
            retrieve_fill_pattern(records[i]);
        }
        return nullptr;
    }
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    errstack_t *error = retrieve_read_cluster(cluster, read_mode, context, view, settings, records, count, log);
    // Only corruption is worth a repair; any other error is returned at once.
    if (error == nullptr || es_get_code(error) != DUN_ERROR_CORRUPT) return error;
    // The first error is dropped here, so the caller sees either the repair's failure or the
    // outcome of the second read.
    es_destroy(error);
    int result = DUN_REPAIR_NONE;
    if (errstack_t *repair = dun_repair_cluster(pool, view, cluster, &result, log)) return repair;
    // The keys are looked up again from the start, so no index found before the repair is relied
    // on. A second corrupt error is returned without another repair.
    return retrieve_read_cluster(cluster, read_mode, context, view, settings, records, count, log);
}
