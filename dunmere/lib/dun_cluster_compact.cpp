// Cluster compaction, truncation and repair. Both rebuilds keep every referenced blocklet, and
// only those, in the main area in the old order; unreferenced ones become compacted entries that
// remember hash and lengths after the data is gone.
#include <string.h>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_private.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// What a rebuild took out of the main area.
struct CompactTally {
    // These totals cover main-area entries that the rebuild turned into compacted ones. They are
    // later subtracted from the running statistics and, for freed, handed to the caller.
    uint64_t removed = 0;
    uint64_t freed = 0;
    uint64_t compressed_in = 0;
    uint64_t compressed_out = 0;
    uint64_t compressed = 0;
};

// Moves one unreferenced entry to the tail, which has no field for its offset, stored length or
// reference count. The tally must therefore be taken from the entry here.
void compact_remove_entry(dun_cluster_t *cluster, const dun_cluster_blocklet_entry_t *entry, CompactTally *tally) {
    dun_cluster_header_add_tail_entry(cluster->header, entry->length, entry->second_length, &entry->hash, entry->flags);
    tally->removed++;
    tally->freed += entry->stored_length;
    if (entry->flags & DUN_BLOCKLET_COMPRESSED) {
        // The input size includes the 4-byte length that precedes the data in an element. A
        // blocklet of 4096 bytes stored in 1500 adds 4100 to the input and 1500 to the output.
        tally->compressed_in += uint64_t{entry->length} + 4;
        tally->compressed_out += entry->stored_length;
        tally->compressed++;
    }
}

// The old compacted entries, oldest first, behind the new ones (the table drops what does not
// fit).
void compact_restore_tail(dun_cluster_t *cluster, const dun_cluster_blocklets_t *old_table) {
    for (uint32_t k = 0; k < dun_cluster_blocklets_get_compacted_count(old_table); k++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_compacted_entry(old_table, k, &entry);
        dun_cluster_header_add_tail_entry(cluster->header, entry.length, entry.second_length, &entry.hash, entry.flags);
    }
}

// Both outputs are optional. The removed blocklets were counted as deleted when they lost their
// references, so those counters go down once their data is gone; the compression totals shrink by
// what the compressed ones had contributed.
void compact_count(dun_statistics_t *statistics, log_t *log, const CompactTally &tally, uint64_t *freed) {
    if (statistics != nullptr) {
        dun_statistics_subtract(statistics, log, DUN_STAT_DELETED_BLOCKLETS, static_cast<int64_t>(tally.removed));
        dun_statistics_subtract(statistics, log, DUN_STAT_DELETED_BYTES, static_cast<int64_t>(tally.freed));
        dun_statistics_subtract(statistics, log, DUN_STAT_COMPRESS_TOTAL_INPUT_BYTES,
                                static_cast<int64_t>(tally.compressed_in));
        dun_statistics_subtract(statistics, log, DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
                                static_cast<int64_t>(tally.compressed_out));
        dun_statistics_subtract(statistics, log, DUN_STAT_COMPRESS_TOTAL_BLOCKLETS,
                                static_cast<int64_t>(tally.compressed));
    }
    if (freed != nullptr) *freed = tally.freed;
}

// A rebuild of the main area: the old table set aside and the header emptied.
struct CompactRebuild {
    dun_cluster_blocklets_t *old_table;
    // Saved apart from the table because compact_begin takes the flag out of the duplicate and the
    // cluster's own header is cleared.
    bool new_corruption;
    uint64_t stored_body_size;
    bool by_count;
    CompactTally tally;
};

// From this call until compact_end the cluster has an empty main area and the old table exists
// just in the returned value. Each caller must finish with compact_end, which frees that table.
CompactRebuild compact_begin(dun_cluster_t *cluster) {
    CompactRebuild r;
    r.old_table = dun_cluster_blocklets_duplicate(dun_cluster_get_blocklets(cluster));
    r.new_corruption = dun_cluster_blocklets_take_new_corruption(r.old_table);
    r.stored_body_size = cluster->stored_body_size;
    // Has to be decided before the header is cleared, since the cluster is judged as it was. One
    // answer then applies to the whole rebuild.
    r.by_count = dun_cluster_judges_suspect_by_count(cluster);
    dun_cluster_header_clear(cluster->header);
    cluster->body_length = 0;
    return r;
}

// The old compacted entries go back behind the new ones; the table keeps the new-corruption
// flag it had, and the body the size it had on disk.
void compact_end(dun_cluster_t *cluster, CompactRebuild *r, dun_statistics_t *statistics, log_t *log,
                 uint64_t *freed) {
    // Comes after the main loop has added its own tail entries, so the newly removed blocklets
    // take precedence when the table has no room for all.
    compact_restore_tail(cluster, r->old_table);
    dun_cluster_blocklets_set_new_corruption(dun_cluster_get_blocklets(cluster), r->new_corruption);
    dun_cluster_blocklets_destroy(r->old_table);
    cluster->stored_body_size = r->stored_body_size;
    compact_count(statistics, log, r->tally, freed);
}

// Writes an uncompressed element: the length in 4 bytes, lowest byte first, followed by the data.
// A length of 300 gives 44, 1, 0, 0. The body must already reach offset + length + 4.
void compact_write_plain(dun_cluster_t *cluster, uint64_t offset, const void *data, uint32_t length) {
    uint8_t *element = dun_cluster_body_get_data(cluster->body) + offset;
    for (int i = 0; i < 4; i++) element[i] = static_cast<uint8_t>(length >> (8 * i));
    memcpy(element + 4, data, length);
}

// Gives a placeholder real bytes by appending them to the body. The entry moves to the end of the
// table as well, so n is changed and the caller has to use the new value.
errstack_t *compact_repair_at_end(dun_cluster_t *cluster, uint32_t *n, const void *data, uint32_t length) {
    const uint64_t end = dun_cluster_get_data_end(cluster);
    // The 4 extra bytes are the length prefix. With 1000 bytes left, a blocklet of 997 needs 1001
    // and is refused. The test comes before the header is touched, so a refusal leaves the cluster
    // unchanged.
    if (cluster->body_capacity - end < uint64_t{length} + 4) {
        return es_create(DUN_ERROR_RESOURCES, "Cluster body %u does not have space to repair placeholder blocklet.",
                         dun_cluster_get_number(cluster));
    }
    dun_cluster_header_move_placeholder_last(cluster->header, n);
    dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_blocklets_get_entry(table, *n, &entry);
    entry.offset = static_cast<uint32_t>(end);
    entry.stored_length = length + 4;
    dun_cluster_blocklets_replace_entry(table, *n, &entry);
    // The length is raised before the body grows, because dun_cluster_grow_body learns the needed
    // size from the cluster. The data pointer is fetched after that, in compact_write_plain.
    cluster->body_length = end + length + 4;
    dun_cluster_grow_body(cluster);
    compact_write_plain(cluster, end, data, length);
    return nullptr;
}

// Rebuilds the cluster with blocklet n made from the repair data, every other element copied.
errstack_t *compact_repair_by_rebuild(dun_cluster_t *cluster, log_t *log, uint32_t *n, const void *data,
                                      uint32_t length) {
    dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    // A placeholder has no place in the old body, so it goes to the end of the table first. The
    // loop then meets it last, and n already has its new number.
    if (dun_cluster_blocklets_is_placeholder(table, *n)) dun_cluster_header_move_placeholder_last(cluster->header, n);
    // Read now because dun_cluster_assign replaces the table; it is put back after the assignment.
    const bool new_corruption = table->new_corruption != 0;
    dun_cluster_t *fresh = dun_cluster_create(dun_cluster_get_number(cluster), true, cluster->settings, cluster->states);
    dun_cluster_set_stored_body_size(fresh, cluster->stored_body_size);
    // The rebuilt header is the same header: it keeps the tag and the generation it had.
    dun_cluster_header_set_integrity_tag(fresh->header, dun_cluster_header_get_integrity_tag(cluster->header));
    dun_cluster_header_set_generation(fresh->header, dun_cluster_header_get_generation(cluster->header));
    const uint8_t *old_body = dun_cluster_body_get_data(cluster->body);
    errstack_t *error = nullptr;
    const uint32_t count = dun_cluster_blocklets_get_count(table);
    for (uint32_t i = 0; i < count && error == nullptr; i++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_entry(table, i, &entry);
        if (i == *n) {
            // The repair data arrives uncompressed, so the old compressed flag must not be carried
            // over. Hash, second length and reference count stay those of the damaged entry.
            if (!dun_cluster_add_blocklet(fresh, nullptr, DUN_CLUSTER_OWN_COMPRESSION, data, length,
                                          entry.second_length, &entry.hash, entry.flags & ~DUN_BLOCKLET_COMPRESSED,
                                          entry.reference_count, log)) {
                error = es_create(DUN_ERROR_INTERNAL, "Internal reference #44869596.");
            }
        } else if (!dun_cluster_add_entry(fresh, entry.length, entry.second_length, entry.stored_length, &entry.hash,
                                          entry.flags, entry.reference_count)) {
            error = es_create(DUN_ERROR_INTERNAL, "Internal reference #9435737A.");
        } else if (entry.stored_length != 0) {
            // Elements are copied in their stored form, without decoding them. Entries with no
            // stored bytes are other placeholders and have nothing to copy.
            dun_cluster_grow_body(fresh);
            memcpy(dun_cluster_body_get_data(fresh->body) + (fresh->body_length - entry.stored_length),
                   old_body + entry.offset, entry.stored_length);
        }
    }
    if (error == nullptr) {
        // The assignment takes over the state of the fresh cluster, so the modified bits and both
        // totals are read beforehand and restored afterwards. A cluster that already had changes
        // waiting would otherwise lose that mark.
        const uint8_t modified = dun_cluster_get_modified(cluster);
        const uint64_t uncompressed = cluster->uncompressed_total;
        const uint64_t stored = cluster->stored_total;
        error = dun_cluster_assign(cluster, log, fresh);
        if (error == nullptr) {
            if (modified != DUN_CLUSTER_MODIFIED_CLEAN) dun_cluster_set_modified(cluster, modified);
            cluster->uncompressed_total = uncompressed;
            cluster->stored_total = stored;
            dun_cluster_blocklets_set_new_corruption(dun_cluster_get_blocklets(cluster), new_corruption);
        }
    }
    // The fresh cluster is freed after success and failure alike. Until the assignment the
    // original has kept its body and elements, so an error in the loop costs just the copy.
    dun_cluster_destroy(fresh);
    return error;
}

}  // namespace

// Rebuilds the body in place from a copy of its used bytes, so referenced elements close up
// towards the start. With elements of 100, 50 and 200 bytes and the middle one unreferenced, the
// last moves from offset 150 to 100 and 50 bytes are freed.
errstack_t *dun_cluster_compact(dun_cluster_t *cluster, dun_statistics_t *statistics, uint64_t *freed, log_t *log) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster->complete, "Cannot compact an incomplete cluster.");
    // The working copy needs only the bytes that hold elements.
    dun_cluster_body_t *old_body = nullptr;
    const uint64_t used = dun_cluster_get_data_end(cluster);
    // The one step that can return an error, placed before anything changes. After compact_begin a
    // failure to add an entry back is fatal, since the cluster would be half rebuilt.
    if (errstack_t *error = dun_cluster_body_create(log, "8FFB2F01", used, &old_body)) return error;
    if (used != 0) memcpy(dun_cluster_body_get_data(old_body), dun_cluster_body_get_data(cluster->body), used);
    CompactRebuild r = compact_begin(cluster);
    if (dun_cluster_body_get_data(cluster->body) != nullptr) {
        // Overwrites the whole buffer, so the space behind the compacted elements does not keep
        // data of removed blocklets.
        memset(dun_cluster_body_get_data(cluster->body), 0xFD, dun_cluster_body_get_size(cluster->body));
    }
    const uint8_t *old_bytes = dun_cluster_body_get_data(old_body);
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(r.old_table); i++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_entry(r.old_table, i, &entry);
        if (!dun_cluster_blocklets_is_referenced(r.old_table, i, r.by_count)) {
            compact_remove_entry(cluster, &entry, &r.tally);
        } else if (dun_cluster_blocklets_is_placeholder(r.old_table, i)) {
            // A placeholder stays in the table in its old order but has no stored bytes, so it
            // takes no part in the copying.
            if (!dun_cluster_add_placeholder(cluster, log, &entry)) TRM_FAIL("Failed to add placeholder blocklet.");
        } else {
            if (!dun_cluster_add_entry(cluster, entry.length, entry.second_length, entry.stored_length, &entry.hash,
                                       entry.flags, entry.reference_count)) {
                TRM_FAIL("Can't re-add blocklet.");
            }
            dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
            // dun_cluster_add_entry has already raised body_length by the stored length. The body
            // therefore grows first, and the element starts at body_length minus its own length.
            dun_cluster_grow_body(cluster);
            memcpy(dun_cluster_body_get_data(cluster->body) + (cluster->body_length - entry.stored_length),
                   old_bytes + entry.offset, entry.stored_length);
        }
    }
    dun_cluster_body_destroy(old_body);
    compact_end(cluster, &r, statistics, log, freed);
    // The body size on disk decides whether a rewrite is asked for: with a size of 0 there is no
    // stored body to replace, and header and body are simply marked as modified.
    dun_cluster_set_modified(cluster, r.stored_body_size != 0
                                          ? DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY |
                                                DUN_CLUSTER_MODIFIED_REWRITE
                                          : DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    return nullptr;
}

// True when the unreferenced blocklets form one run at the end of the table. Referenced,
// referenced, unreferenced qualifies; referenced, unreferenced, referenced does not. A table that
// is empty or fully referenced gives false as well, because there is nothing to cut.
bool dun_cluster_can_truncate(const dun_cluster_t *cluster) {
    // A modified body is not yet on disk in its present form, so cutting the stored one would not
    // give the right result.
    if (dun_cluster_get_modified(cluster) & DUN_CLUSTER_MODIFIED_BODY) return false;
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    const bool by_count = dun_cluster_judges_suspect_by_count(cluster);
    bool unreferenced = false;
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(table); i++) {
        const bool referenced = dun_cluster_blocklets_is_referenced(table, i, by_count);
        if (referenced && unreferenced) return false;
        unreferenced = unreferenced || !referenced;
    }
    return unreferenced;
}

// For an incomplete cluster this changes the table alone, and the caller must shorten the stored
// body, as dun_cluster_cache_compact does through the queue. A complete cluster goes through the
// full compaction instead, which also handles the bytes in memory.
errstack_t *dun_cluster_truncate(dun_cluster_t *cluster, dun_statistics_t *statistics, uint64_t *freed, log_t *log) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(dun_cluster_can_truncate(cluster), "Cannot truncate.");
    if (cluster->complete) return dun_cluster_compact(cluster, statistics, freed, log);
    CompactRebuild r = compact_begin(cluster);
    bool cut = false;
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(r.old_table); i++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_entry(r.old_table, i, &entry);
        if (!dun_cluster_blocklets_is_referenced(r.old_table, i, r.by_count)) {
            compact_remove_entry(cluster, &entry, &r.tally);
            // From here on no referenced entry may follow. Adding one would place it at the
            // current end of the data, while its bytes on disk still lie behind the removed
            // element.
            cut = true;
            continue;
        }
        TRM_ASSERT(!cut, "Cluster cannot be truncated!");
        if (dun_cluster_blocklets_is_placeholder(r.old_table, i)) {
            // The placeholder receives the current end of the data as its offset, since it adds no
            // bytes of its own.
            dun_cluster_header_add_placeholder(cluster->header, entry.length, entry.second_length,
                                               static_cast<uint32_t>(dun_cluster_get_data_end(cluster)), &entry.hash,
                                               entry.flags, entry.reference_count);
        } else if (!dun_cluster_add_entry(cluster, entry.length, entry.second_length, entry.stored_length, &entry.hash,
                                          entry.flags, entry.reference_count)) {
            TRM_FAIL("Can't re-add blocklet!");
        }
    }
    compact_end(cluster, &r, statistics, log, freed);
    // The kept elements have the same bytes at the same offsets, so the header is the one part
    // that needs writing.
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    return nullptr;
}

// The bytes a body would have after compaction: a data end of 1000 with 300 unreferenced gives
// 700. The assertion guards the unsigned subtraction, which would otherwise wrap to a huge length.
uint64_t dun_cluster_get_live_length(const dun_cluster_t *cluster) {
    const uint64_t end = dun_cluster_get_data_end(cluster);
    const uint64_t unreferenced = dun_cluster_header_get_unreferenced_length(cluster->header);
    TRM_ASSERT(unreferenced <= end, "Cluster %u: Unreferenced serialised length %lu is too large. Body size %lu.",
               dun_cluster_get_number(cluster), static_cast<unsigned long>(unreferenced),
               static_cast<unsigned long>(end));
    return end - unreferenced;
}

// Finds where the last referenced element ends, which is the length left after cutting the tail.
// Unlike the live length it includes unreferenced elements in the middle: 100 referenced, 50
// unreferenced and 200 referenced give 350, not 300. With nothing referenced the result is 0.
uint64_t dun_cluster_get_truncated_length(const dun_cluster_t *cluster) {
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    const bool by_count = dun_cluster_judges_suspect_by_count(cluster);
    // The index is lowered inside the test, so the unsigned counter ends after entry 0 and an
    // empty table is never read.
    for (uint32_t i = dun_cluster_blocklets_get_count(table); i-- > 0;) {
        if (dun_cluster_blocklets_is_referenced(table, i, by_count)) {
            return uint64_t{dun_cluster_blocklets_get_offset(table, i)} + dun_cluster_blocklets_get_stored_length(table, i);
        }
    }
    return 0;
}

// Returns 1 when the repair can be tried as things are, 2 when it would fit after a compaction,
// and 0 when even that is not enough. With a capacity of 1000, a data end of 900 and 300
// unreferenced, a size of 200 gives 2: 1100 is too much, but 800 fits.
int dun_cluster_repair_space(const dun_cluster_t *cluster, uint32_t n, uint64_t size) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster->complete, "Cluster is not complete.");
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    if (!dun_cluster_blocklets_is_placeholder(table, n) || dun_cluster_blocklets_test_flags(table, n, DUN_BLOCKLET_COMPRESSED)) {
        return 1;
    }
    if (dun_cluster_get_data_end(cluster) + size <= cluster->body_capacity) return 1;
    if (dun_cluster_get_live_length(cluster) + size <= cluster->body_capacity) return 2;
    return 0;
}

// Picks one of three ways: an uncompressed placeholder is appended, a compressed blocklet forces a
// rebuild because its size may change, and a plain one is overwritten in place. The data must be
// the uncompressed content, and n may come back changed. A failure is logged and returned as
// false, not as an error object.
bool dun_cluster_repair_blocklet(dun_cluster_t *cluster, log_t *log, uint32_t *n, const void *data, uint32_t length) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    TRM_ASSERT(length == dun_cluster_blocklets_get_length(table, *n), "Length is different!");
    TRM_ASSERT(cluster->complete, "Cluster is not complete.");
    const bool placeholder = dun_cluster_blocklets_is_placeholder(table, *n);
    const bool compressed = dun_cluster_blocklets_test_flags(table, *n, DUN_BLOCKLET_COMPRESSED);
    errstack_t *error = nullptr;
    if (placeholder && !compressed) {
        error = compact_repair_at_end(cluster, n, data, length);
    } else if (compressed) {
        // The rebuild keeps the order: the blocklet's number stays unless it was a placeholder,
        // which moves to the end first.
        error = compact_repair_by_rebuild(cluster, log, n, data, length);
    } else {
        // Writing in place works just when the new element fills exactly the old one. One byte
        // more would run into the next element.
        TRM_ASSERT(dun_cluster_blocklets_get_stored_length(table, *n) == length + 4, "Unexpected serialised length.");
        compact_write_plain(cluster, dun_cluster_blocklets_get_offset(table, *n), data, length);
    }
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to repair blocklet in cluster %u. %s", dun_cluster_get_number(cluster),
                es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
        return false;
    }
    // Uses n after the repair, because a placeholder has moved to the end by now. The corrupt flag
    // is cleared last, so a failed repair leaves it set.
    dun_cluster_header_update_blocklet_flags(cluster->header, *n, DUN_BLOCKLET_CORRUPT, false);
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
    DUN_LOG(log, LOG_LEVEL_WARNING, "Repaired blocklet in cluster %u.", dun_cluster_get_number(cluster));
    if (dun_cluster_get_corrupt_count(cluster) == 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Repaired all referenced blocklets in cluster %u.",
                dun_cluster_get_number(cluster));
    }
    return true;
}

// Takes a compressed element, decodes it and repairs with the plain bytes. A block that can't be
// decoded, or that gives another size, returns false and leaves the cluster as it was.
bool dun_cluster_repair_blocklet_compressed(dun_cluster_t *cluster, log_t *log, uint32_t *n, const void *block,
                                            uint32_t size, uint32_t length) {
    dun_cluster_context_t *context = dun_cluster_context_create(cluster->settings);
    uint64_t decoded = 0;
    errstack_t *error = dun_wrapper_compress_decode(log, block, size, dun_cluster_context_get_buffer(context),
                                                    dun_cluster_context_get_buffer_size(context), &decoded);
    bool repaired = false;
    if (error != nullptr) {
        es_destroy(error);
    } else if (decoded == uint64_t{length} + 4) {
        repaired = dun_cluster_repair_blocklet(cluster, log, n, dun_cluster_context_get_buffer(context) + 4, length);
    }
    // The repair reads from the context's buffer, so the context has to outlive that call.
    dun_cluster_context_destroy(context);
    return repaired;
}

// Looks the blocklet up by hash, because a compaction may have changed its number since the
// corruption was found. On return n is the current number when repaired is true, and -1 when the
// blocklet is gone or the repair failed.
void dun_cluster_repair_blocklet_by_hash(dun_cluster_t *cluster, log_t *log, int64_t *n,
                                         const dun_blocklet_hash_t *hash, const void *data, uint32_t length,
                                         bool *repaired) {
    const int64_t found = dun_cluster_find_blocklet(cluster, hash);
    *repaired = false;
    *n = -1;
    if (found < 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after compaction. Internal "
                "reference #%s.",
                dun_cluster_get_number(cluster), "1CACE048");
        return;
    }
    uint32_t index = static_cast<uint32_t>(found);
    // The blocklet is already intact, so it counts as repaired without being written again.
    if (!dun_cluster_blocklets_test_flags(dun_cluster_get_blocklets(cluster), index, DUN_BLOCKLET_CORRUPT)) {
        *repaired = true;
        *n = found;
        return;
    }
    // The repair works on a 32-bit copy of the number. It is handed back just on success, since a
    // placeholder may have moved to the end of the table.
    if (dun_cluster_repair_blocklet(cluster, log, &index, data, length)) {
        *repaired = true;
        *n = index;
    }
}
