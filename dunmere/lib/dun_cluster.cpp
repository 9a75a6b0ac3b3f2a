// The cluster object: life cycle, adding blocklets, reading, reference counts, reuse, header
// blocks and the body's padding.
#include "dunmere/lib/dun_cluster.h"

#include <stdio.h>
#include <string.h>

#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_private.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_rcvol_phase.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_quarantine.h"

namespace {

// Holds one cluster in memory: a header with a table of blocklets and, while the cluster is
// complete, a body buffer in which their elements lie back to back. An element is a 4-byte word
// followed by data; the word is the plain length, or 0xFFFFFFFF when the data is compressed. An
// add first reserves a table entry at the current data end, then writes the bytes there, so the
// table decides where data lies. Changes clear the verified state alongside the header's modified
// bits. Stored headers are to be checked by dun_cluster_verify_serialised_header before
// dun_cluster_load_header fills an incomplete cluster from them.
constexpr const char *kClusterCorruptText = "BLOB or blocklet data is missing or corrupt.";

// Assembles the value byte by byte, lowest first, so the stored format is the same on hosts of
// either byte order and the pointer needs no alignment. Bytes 01 02 00 00 give 0x0201, which is
// 513.
uint32_t cluster_load_u32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The counterpart of cluster_load_u32: byte i receives bits 8i to 8i+7, so 513 is written as 01 02
// 00 00.
void cluster_store_u32(uint8_t *p, uint32_t value) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t cluster_load_u64(const uint8_t *p) { return uint64_t{cluster_load_u32(p)} | uint64_t{cluster_load_u32(p + 4)} << 32; }

// The low half goes first, matching the order in which cluster_load_u64 joins the two halves.
void cluster_store_u64(uint8_t *p, uint64_t value) {
    cluster_store_u32(p, static_cast<uint32_t>(value));
    cluster_store_u32(p + 4, static_cast<uint32_t>(value >> 32));
}

// Writes length + 4 bytes at offset, so a 5-byte blocklet fills 9. There is no bounds check here:
// the caller must already have reserved the space with dun_cluster_add_entry and sized the body
// with dun_cluster_grow_body.
void cluster_write_plain(dun_cluster_t *cluster, uint64_t offset, const void *data, uint32_t length) {
    uint8_t *element = cluster->body->data + offset;
    cluster_store_u32(element, length);
    memcpy(element + 4, data, length);
}

// The rules a written header keeps, checked on one read from disk before anything trusts it.
errstack_t *cluster_check_loaded(const dun_cluster_t *cluster) {
    const dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    const char *problem = nullptr;
    uint32_t bad = 0;
    const uint32_t count = dun_cluster_blocklets_get_count(table);
    for (uint32_t i = 0; i < count && problem == nullptr; i++) {
        const uint32_t flags = dun_cluster_blocklets_get_flags(table, i);
        const uint64_t stored = dun_cluster_blocklets_get_stored_length(table, i);
        const uint64_t length = dun_cluster_blocklets_get_length(table, i);
        // Recorded before the tests so that, when one of them ends the loop, the message below
        // names the blocklet that failed.
        bad = i;
        if (length > cluster->maximum_length) {
            problem = "is longer than the largest blocklet";
        } else if (flags & DUN_BLOCKLET_COMPACTED) {
            problem = "is flagged compacted";
        } else if ((flags & DUN_BLOCKLET_COMPRESSED) && (flags & DUN_BLOCKLET_SKIPPED_COMPRESSION)) {
            problem = "is compressed and flagged as having skipped compression";
        } else if (dun_cluster_blocklets_is_placeholder(table, i)) {
            // A placeholder has no element in the body, so the rule tying stored length to length
            // does not apply to it.
            continue;
        } else if ((flags & DUN_BLOCKLET_COMPRESSED) ? stored < 4 || stored > length + 4 : stored != length + 4) {
            // For a length of 100, a plain element must take exactly 104 bytes, the length word
            // plus the data. A compressed one may take from 4 to 104, because compression output
            // is accepted only when it is no longer than the plain data.
            problem = "has a stored length that does not fit its length";
        }
    }
    const uint32_t compacted = dun_cluster_blocklets_get_compacted_count(table);
    for (uint32_t i = 0; i < compacted && problem == nullptr; i++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_compacted_entry(table, i, &entry);
        bad = i;
        // Entries in the compacted part must carry both flags, so the masked value is compared
        // with the pair; testing for a nonzero result would let an entry with just one of them
        // through.
        if ((entry.flags & (DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT)) !=
                (DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT) ||
            entry.length > cluster->maximum_length) {
            problem = "is not a compacted blocklet";
        }
    }
    if (problem == nullptr) {
        // With elements packed in table order, the end of the last one is the size the whole table
        // needs. The sum is formed in 64 bits so that a large offset cannot wrap around and slip
        // under the capacity limit. An empty table needs nothing, and must not index count - 1.
        const uint64_t end = count == 0 ? 0
                                        : uint64_t{dun_cluster_blocklets_get_offset(table, count - 1)} +
                                              dun_cluster_blocklets_get_stored_length(table, count - 1);
        if (end <= cluster->body_capacity) return nullptr;
        errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #B1E5C6A9.");
        es_push(error, "Blocklets of cluster %u need %lu bytes, more than a body holds (%lu).", cluster->header->number,
                static_cast<unsigned long>(end), static_cast<unsigned long>(cluster->body_capacity));
        es_push(error, "%s", kClusterCorruptText);
        return error;
    }
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #6F3A0D52.");
    es_push(error, "Blocklet %u of cluster %u %s.", bad, cluster->header->number, problem);
    es_push(error, "%s", kClusterCorruptText);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared with compaction and salvage

bool dun_cluster_judges_suspect_by_count(const dun_cluster_t *cluster) {
    return dun_settings_get_integer(cluster->settings, DUN_SETTING_CompactBlockletsWithSuspectReferences) == 1;
}

// Derives the limits from the settings and zeroes the running totals, for both creation and reset.
// It reads cluster->settings and cluster->states, so they must be set beforehand. The header,
// body, staging buffer and guard words are left alone; the caller brings those in line with the
// new complete value.
void dun_cluster_reset_fields(dun_cluster_t *cluster, bool complete) {
    const dun_settings_t *s = cluster->settings;
    cluster->complete = complete ? 1 : 0;
    cluster->verified = 0;
    cluster->store_compact = dun_settings_get_integer(s, DUN_SETTING_StoreCompactClusters) == 1;
    cluster->stored_body_size = 0;
    cluster->uncompressed_total = 0;
    cluster->stored_total = 0;
    cluster->body_length = 0;
    cluster->transfer_unit = static_cast<uint64_t>(dun_settings_get_integer(s, DUN_SETTING_OptimumBlockTransferSize));
    const uint64_t percent = static_cast<uint64_t>(dun_settings_get_integer(s, DUN_SETTING_ClusterFatBlockletPercent_));
    // Multiplying before dividing keeps the precision of the integer percentage: a body size of
    // 1050 at 90 percent gives 94500 / 100 = 945, whereas dividing first would give 900.
    cluster->fat_bytes = static_cast<uint64_t>(dun_settings_get_integer(s, DUN_SETTING_ClusterBodySize)) * percent / 100;
    cluster->maximum_length = static_cast<uint64_t>(dun_settings_get_integer(s, DUN_SETTING_MaximumBlockletLength));
    cluster->body_capacity = dun_cluster_body_size(s);
    cluster->compression = static_cast<uint32_t>(dun_settings_get_integer(s, DUN_SETTING_CompressionFunction));
    // The capacity is widened to 64 bits before the multiplication. A table of 3000 entries at 90
    // percent is fat from 2700 entries.
    cluster->fat_count = static_cast<int32_t>(uint64_t{dun_cluster_blocklets_capacity(s, cluster->states)} * percent / 100);
    // dun_cluster_has_reuse_room subtracts fat_bytes from body_capacity in unsigned arithmetic; if
    // fat_bytes were larger, the difference would wrap to a huge space requirement.
    TRM_ASSERT(cluster->body_capacity >= cluster->fat_bytes, "Cluster is over-fat.");
}

// Takes the end from the last table entry and not from body_length, which can also include
// padding. Entries at offset 0 with 104 stored bytes and at 104 with 54 give 158. This is where
// the next element goes, so adding to a padded cluster overwrites the padding.
uint64_t dun_cluster_get_data_end(const dun_cluster_t *cluster) {
    const dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    const uint32_t count = dun_cluster_blocklets_get_count(table);
    if (count == 0) return 0;
    const uint64_t end = uint64_t{dun_cluster_blocklets_get_offset(table, count - 1)} +
                         dun_cluster_blocklets_get_stored_length(table, count - 1);
    TRM_ASSERT(end <= cluster->body_capacity, "Cluster is too big.");
    return end;
}

// Both limits have to hold: enough body bytes and room for n more table entries. With reclaim, the
// bytes of unreferenced blocklets count as free, although they become usable only once compaction
// removes them. For a capacity of 1000, data ending at 900 and 300 unreferenced bytes, the answer
// is yes up to 100 bytes without reclaim and up to 400 with it.
bool dun_cluster_has_space(const dun_cluster_t *cluster, uint32_t n, uint64_t bytes, bool reclaim) {
    uint64_t free_bytes = cluster->body_capacity - dun_cluster_get_data_end(cluster);
    if (reclaim) {
        const uint64_t unreferenced = dun_cluster_header_get_unreferenced_length(cluster->header);
        TRM_ASSERT(unreferenced <= cluster->body_length, "Unreferenced serialised length larger than the cluster.");
        free_bytes += unreferenced;
    }
    return free_bytes >= bytes && dun_cluster_header_has_room(cluster->header, n, reclaim);
}

// Hash prefixes are unique within a cluster, so a blocklet is refused when its prefix is present
// even if the rest of the hash differs; a lookup by prefix could not tell the two apart. The bytes
// argument is the stored size including the 4-byte word, or 0 for a placeholder.
bool dun_cluster_can_take(const dun_cluster_t *cluster, uint64_t prefix, uint64_t bytes) {
    if (dun_cluster_header_find_prefix(cluster->header, prefix) != DUN_CLUSTER_HEADER_NOT_FOUND) return false;
    return dun_cluster_has_space(cluster, 1, bytes, false);
}

// Reserves the table entry and body range but writes no data; the caller must fill the range
// afterwards. A false return leaves the cluster as it was, so the caller can try another cluster.
// An overlong blocklet is a caller error and asserts instead.
bool dun_cluster_add_entry(dun_cluster_t *cluster, uint32_t length, uint32_t second_length, uint32_t stored_length,
                           const dun_blocklet_hash_t *hash, uint32_t flags, uint32_t reference_count) {
    TRM_ASSERT(length <= cluster->maximum_length, "Blocklet is bigger than maximum blocklet length.");
    if (!dun_cluster_can_take(cluster, dun_blocklet_hash_get_prefix(hash), stored_length)) return false;
    // Must be read before the entry is added, since the data end then moves past the new blocklet.
    const uint64_t offset = dun_cluster_get_data_end(cluster);
    dun_cluster_header_add_blocklet(cluster->header, length, second_length, static_cast<uint32_t>(offset),
                                    stored_length, hash, flags, reference_count);
    // Sets the length to the new data end, which also drops padding that an earlier
    // dun_cluster_pad_body counted in.
    cluster->body_length = offset + stored_length;
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
    return true;
}

// Brings the body to full capacity in one step, so further adds need no resizing. A body that is
// still empty, or that padding has sized below capacity, is enlarged here before bytes are
// written. Callers form their pointers into the body after this call, not before it.
void dun_cluster_grow_body(dun_cluster_t *cluster) {
    if (dun_cluster_body_get_size(cluster->body) < cluster->body_capacity ||
        dun_cluster_body_get_data(cluster->body) == nullptr) {
        dun_cluster_body_set_size(cluster->body, cluster->body_capacity);
    }
}

// ---------------------------------------------------------------------------------------
// Life cycle

void dun_cluster_check(const dun_cluster_t *cluster, uint32_t strength) {
    // Checks in three strengths. NONE stops after the guard words, BASIC adds the agreement
    // between the complete flag and the body, and FULL also walks the blocklet table. A failure at
    // any strength is an assertion, so data read from disk must pass cluster_check_loaded before a
    // FULL check sees it.
    TRM_ASSERT(cluster != nullptr, "Cluster is NULL.");
    TRM_ASSERT(cluster->head_guard == DUN_CLUSTER_GUARD_HEAD, "Cluster MAG1.");
    TRM_ASSERT(cluster->tail_guard == DUN_CLUSTER_GUARD_TAIL, "Cluster MAG2.");
    if (strength == DUN_CLUSTER_CHECK_NONE) return;
    TRM_ASSERT(strength == DUN_CLUSTER_CHECK_BASIC || strength == DUN_CLUSTER_CHECK_FULL, "Unknown checking strength.");
    TRM_ASSERT(cluster->header != nullptr, "Cluster Header is NULL.");
    if (cluster->complete) {
        TRM_ASSERT(cluster->body != nullptr, "Cluster blocklet buffer missing in complete cluster.");
        TRM_ASSERT(cluster->body->size >= cluster->body_length, "Cluster has not enough room for blocklets.");
    } else {
        TRM_ASSERT(cluster->body == nullptr, "Cluster blocklets in an incomplete cluster.");
        // Without a body there is nothing to write back, so the body bit must be off.
        // dun_cluster_take_body clears it for this reason when it detaches the body.
        TRM_ASSERT((dun_cluster_header_get_modified_type(cluster->header) & DUN_CLUSTER_MODIFIED_BODY) == 0,
                   "Cluster body in an incomplete cluster is modified.");
    }
    if (strength != DUN_CLUSTER_CHECK_FULL) return;
    const dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    const uint32_t count = dun_cluster_blocklets_get_count(table);
    // The end of the previous element, at which the next one must start. Stored lengths of 104 and
    // 54 require offsets 0 and 104 and leave 158 here. A gap or an overlap breaks the rule that
    // the last entry marks the data end.
    uint64_t expected = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t flags = dun_cluster_blocklets_get_flags(table, i);
        TRM_ASSERT(dun_cluster_blocklets_get_length(table, i) <= cluster->maximum_length,
                   "Blocklet is bigger than maximum blocklet length.");
        TRM_ASSERT((flags & DUN_BLOCKLET_COMPACTED) == 0, "Blocklet is improperly flagged as compacted.");
        TRM_ASSERT((flags & (DUN_BLOCKLET_COMPRESSED | DUN_BLOCKLET_SKIPPED_COMPRESSION)) !=
                       (DUN_BLOCKLET_COMPRESSED | DUN_BLOCKLET_SKIPPED_COMPRESSION),
                   "Blocklet is compressed and flagged as having skipped compression.");
        const uint64_t offset = dun_cluster_blocklets_get_offset(table, i);
        if (i == 0) TRM_ASSERT(offset == 0, "First blocklet is not at start of cluster.");
        TRM_ASSERT(offset == expected, "Hole in cluster.");
        expected = offset + dun_cluster_blocklets_get_stored_length(table, i);
        total += dun_cluster_blocklets_get_stored_length(table, i);
    }
    // Not an equality, because a padded or loaded body may be longer than its blocklets.
    TRM_ASSERT(total <= cluster->body_length, "Cluster body size is incorrect.");
    const uint32_t compacted = dun_cluster_blocklets_get_compacted_count(table);
    for (uint32_t i = 0; i < compacted; i++) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_compacted_entry(table, i, &entry);
        TRM_ASSERT((entry.flags & (DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT)) ==
                       (DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT),
                   "Unexpected compacted blocklet flags.");
        // A compacted blocklet has given up its bytes but keeps its entry, so its length is still
        // meaningful while its place in the body is not.
        TRM_ASSERT(entry.offset == 0 && entry.stored_length == 0, "Compacted blocklet offset/length not zero.");
        TRM_ASSERT(entry.length <= cluster->maximum_length, "Compacted blocklet is bigger than maximum blocklet length.");
    }
}

// The cluster keeps the settings and states pointers, so both must outlive it. The zeroed
// allocation leaves body and staging NULL in an incomplete cluster, which dun_cluster_destroy
// relies on. The staging buffer fits the largest blocklet plus its length word, so adding one
// needs no allocation for it.
dun_cluster_t *dun_cluster_create(uint32_t number, bool complete, const dun_settings_t *settings,
                                  dun_states_t *states) {
    auto *cluster = static_cast<dun_cluster_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_t)));
    cluster->head_guard = DUN_CLUSTER_GUARD_HEAD;
    cluster->tail_guard = DUN_CLUSTER_GUARD_TAIL;
    cluster->settings = settings;
    cluster->states = states;
    dun_cluster_reset_fields(cluster, complete);
    cluster->header = dun_cluster_header_create(number, settings, states);
    if (complete) {
        cluster->body = dun_cluster_body_create_empty();
        cluster->staging = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(cluster->maximum_length + 4));
    }
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    return cluster;
}

// Reuses the structure and header of an incomplete cluster for another number. A complete cluster
// is refused because its body and staging pointers would be overwritten and their memory lost;
// take the body out first with dun_cluster_take_body.
void dun_cluster_reset(dun_cluster_t *cluster, uint32_t number, bool complete) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(!cluster->complete, "Cannot reset a complete cluster.");
    dun_cluster_reset_fields(cluster, complete);
    dun_cluster_header_reset(cluster->header, cluster->states, number);
    if (complete) {
        cluster->body = dun_cluster_body_create_empty();
        cluster->staging = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(cluster->maximum_length + 4));
    }
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
}

// Makes cluster an independent copy of source. Both must share the same settings object, since
// limits and table capacity are derived from it, and must agree on being complete, since no body
// is created or freed here.
errstack_t *dun_cluster_assign(dun_cluster_t *cluster, log_t *log, const dun_cluster_t *source) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    dun_cluster_check(source, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster != source, "Source and destination are the same!");
    TRM_ASSERT(cluster->settings == source->settings, "Must have same settings.");
    TRM_ASSERT(cluster->complete == source->complete, "Complete status different.");
    if (cluster->complete) {
        // Copied first because it is the step that can fail: on an error the destination's header
        // and fields have not yet been replaced.
        errstack_t *error = dun_cluster_body_copy_from(cluster->body, log, "8AD7D744",
                                                       dun_cluster_body_get_data(source->body),
                                                       dun_cluster_body_get_size(source->body));
        if (error != nullptr) return error;
    }
    // The structure assignment below overwrites these three pointers with the source's. They are
    // saved and put back so that each cluster keeps its own buffers; otherwise both would free the
    // same memory and the destination's would be lost.
    dun_cluster_header_t *header = cluster->header;
    dun_cluster_body_t *body = cluster->body;
    uint8_t *staging = cluster->staging;
    *cluster = *source;
    cluster->header = header;
    cluster->body = body;
    cluster->staging = staging;
    // Copies the header contents into the destination's own header. The staging contents are not
    // copied, as they matter only within a single add.
    dun_cluster_header_copy(header, source->header);
    return nullptr;
}

void dun_cluster_destroy(dun_cluster_t *cluster) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    dun_cluster_header_destroy(cluster->header);
    if (cluster->body != nullptr) dun_cluster_body_destroy(cluster->body);
    if (cluster->staging != nullptr) trm_mem_free(cluster->staging);
    // The guard words are changed before the memory is released, so a stale pointer is likely to
    // fail dun_cluster_check while the memory has not been reused.
    cluster->head_guard = DUN_CLUSTER_DEAD_HEAD;
    cluster->tail_guard = DUN_CLUSTER_DEAD_TAIL;
    trm_mem_free(cluster);
}

// Hands the body to the caller, who owns it from then on, and turns the cluster into a header-only
// one that dun_cluster_reset accepts. The header contents and body_length stay as they were.
dun_cluster_body_t *dun_cluster_take_body(dun_cluster_t *cluster) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster->complete, "Cluster is not complete.");
    TRM_ASSERT(cluster->staging != nullptr, "Blocklet buffer has not been allocated.");
    dun_cluster_body_t *body = cluster->body;
    cluster->body = nullptr;
    cluster->complete = 0;
    // An incomplete cluster holds no staging buffer; dun_cluster_reset allocates a new one without
    // looking for an old one.
    trm_mem_free(cluster->staging);
    cluster->staging = nullptr;
    const uint8_t type = dun_cluster_header_get_modified_type(cluster->header);
    if (type & DUN_CLUSTER_MODIFIED_BODY) {
        // Pending body changes leave with the body, so the body and rewrite bits are dropped, as
        // BASIC checking demands of an incomplete cluster. The header bit is set in their place,
        // so the cluster still counts as modified.
        dun_cluster_header_set_modified_type(
            cluster->header, static_cast<uint8_t>((type & ~(DUN_CLUSTER_MODIFIED_BODY | DUN_CLUSTER_MODIFIED_REWRITE)) |
                                                  DUN_CLUSTER_MODIFIED_HEADER));
    }
    return body;
}

// The body is lent, not handed over: the cluster still frees it. Use dun_cluster_take_body to gain
// ownership.
dun_cluster_body_t *dun_cluster_get_body(const dun_cluster_t *cluster) {
    TRM_ASSERT(cluster->complete, "Cluster is not complete.");
    return cluster->body;
}

bool dun_cluster_is_complete(const dun_cluster_t *cluster) { return cluster->complete != 0; }
uint64_t dun_cluster_get_body_length(const dun_cluster_t *cluster) { return cluster->body_length; }
void dun_cluster_set_stored_body_size(dun_cluster_t *cluster, uint64_t size) { cluster->stored_body_size = size; }
uint64_t dun_cluster_get_stored_body_size(const dun_cluster_t *cluster) { return cluster->stored_body_size; }

// ---------------------------------------------------------------------------------------
// Adding

bool dun_cluster_add_blocklet(dun_cluster_t *cluster, dun_statistics_t *statistics, uint32_t compression,
                              const void *data, uint32_t length, uint32_t second_length,
                              const dun_blocklet_hash_t *hash, uint32_t flags, uint32_t reference_count, log_t *log) {
    // Reserves room for the plain element, then tries to compress into it and shrinks the entry if
    // that succeeds. False means the cluster cannot take the blocklet, and nothing has been
    // changed. The compressed flag is refused because this call decides it; data that is already
    // compressed goes through dun_cluster_add_compressed_blocklet.
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster->complete, "Cluster is incomplete.");
    TRM_ASSERT((flags & DUN_BLOCKLET_COMPRESSED) == 0, "Must not set compressed flag.");
    TRM_ASSERT((flags & DUN_BLOCKLET_COMPACTED) == 0, "Must not set compacted flag.");
    TRM_ASSERT((flags & (DUN_BLOCKLET_SKIPPED_COMPRESSION | DUN_BLOCKLET_INCOMPRESSIBLE)) !=
                   (DUN_BLOCKLET_SKIPPED_COMPRESSION | DUN_BLOCKLET_INCOMPRESSIBLE),
               "Should not specify skip compression on incompressible blocklet.");
    if (compression == DUN_CLUSTER_OWN_COMPRESSION) compression = cluster->compression;
    const uint32_t element = length + 4;
    // Read before the entry is added, because the entry itself moves the data end. The element is
    // written at this offset.
    const uint64_t offset = dun_cluster_get_data_end(cluster);
    // The reservation is for the uncompressed size, so the fallback to plain storage is sure to
    // fit. A 100-byte blocklet therefore needs 104 free bytes, even if it would compress to 40.
    if (!dun_cluster_add_entry(cluster, length, second_length, element, hash, flags, reference_count)) return false;
    dun_cluster_grow_body(cluster);
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
    dun_cluster_blocklets_t *table = dun_cluster_header_get_blocklets(cluster->header);
    const uint32_t n = dun_cluster_blocklets_get_count(table) - 1;
    uint32_t stored = element;
    if (cluster->compression == 0 || (flags & (DUN_BLOCKLET_SKIPPED_COMPRESSION | DUN_BLOCKLET_INCOMPRESSIBLE))) {
        cluster_write_plain(cluster, offset, data, length);
    } else {
        // The compressor's input is the whole plain element, length word included, so
        // decompressing the block yields the length as well as the data.
        cluster_store_u32(cluster->staging, length);
        memcpy(cluster->staging + 4, data, length);
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_blocklets_get_entry(table, n, &entry);
        TRM_ASSERT((entry.flags & DUN_BLOCKLET_COMPRESSED) == 0, "Blocklet is already marked as compressed.");
        uint64_t block = 0;
        uint8_t *destination = cluster->body->data + offset + 4;
        // The input is element bytes but the output may use only length bytes, since the marker
        // word needs the other 4 of the reservation. For a length of 1000, 1004 bytes go in and at
        // most 1000 may come out; a block of 600 is stored as 604, and one that would need more
        // than 1000 ends in the error branch.
        errstack_t *error = compress_encode(compression, 2, cluster->staging, element, destination, length, &block);
        if (error != nullptr) {
            // Compression did not pay: the element is stored plain.
            es_destroy(error);
            // The element is written afresh from the caller's data, since the failed attempt may
            // have left partial output in its place. The stored size stays at the plain size
            // reserved earlier, and the flag records that compression was tried without gain.
            cluster_write_plain(cluster, offset, data, length);
            entry.flags |= DUN_BLOCKLET_INCOMPRESSIBLE;
            dun_cluster_blocklets_replace_entry(table, n, &entry);
        } else {
            stored = static_cast<uint32_t>(block) + 4;
            // This word takes the place of the plain length and marks the element as compressed;
            // the real length is held in the table entry and inside the block.
            cluster_store_u32(cluster->body->data + offset, 0xFFFFFFFF);
            entry.flags |= DUN_BLOCKLET_COMPRESSED;
            entry.stored_length = stored;
            dun_cluster_blocklets_replace_entry(table, n, &entry);
            // The entry's stored length and body_length must shrink together. With an offset of
            // 200, a reservation of 1004 and 604 bytes stored, the body now ends at 804, and the
            // next blocklet goes there.
            cluster->body_length = offset + stored;
            if (statistics != nullptr) {
                dun_statistics_add3(statistics, log, DUN_STAT_COMPRESS_INPUT_BYTES, element,
                                    DUN_STAT_COMPRESS_OUTPUT_BYTES, stored, DUN_STAT_COMPRESS_BLOCKLETS, 1);
                dun_statistics_add3(statistics, log, DUN_STAT_COMPRESS_TOTAL_INPUT_BYTES, element,
                                    DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, stored, DUN_STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
            }
        }
    }
    if (statistics != nullptr) {
        const uint32_t threshold =
            static_cast<uint32_t>(dun_settings_get_integer(cluster->settings, DUN_SETTING_BlockletTenureThreshold_));
        if (reference_count >= threshold) {
            dun_statistics_add2(statistics, log, DUN_STAT_TENURE_BLOCKLETS, 1, DUN_STAT_TENURE_BYTES, second_length);
        }
        dun_statistics_add4(statistics, log, DUN_STAT_SERIALISED_PRE_DATA_BYTES, element,
                            DUN_STAT_SERIALISED_POST_DATA_BYTES, stored, DUN_STAT_DATA_BLOCKLETS, 1,
                            DUN_STAT_DATA_BYTES, second_length);
        // A blocklet added without references counts as deleted from the start, measured by the
        // bytes it occupies in the body, not by its original length.
        if (reference_count == 0) {
            dun_statistics_add2(statistics, log, DUN_STAT_DELETED_BLOCKLETS, 1, DUN_STAT_DELETED_BYTES, stored);
        }
        cluster->uncompressed_total += element;
        cluster->stored_total += stored;
    }
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    return true;
}

// Adds a block compressed elsewhere without decompressing it. The block comes without the marker
// word, which is put in front here, so the stored size is compressed_length + 4. The block must
// encode the plain element, length word and data together, to match what dun_cluster_add_blocklet
// writes.
bool dun_cluster_add_compressed_blocklet(dun_cluster_t *cluster, dun_statistics_t *statistics, const void *block,
                                         uint32_t length, uint32_t second_length, uint32_t compressed_length,
                                         const dun_blocklet_hash_t *hash, uint32_t flags, uint32_t reference_count,
                                         log_t *log) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster->complete, "Cluster is incomplete.");
    TRM_ASSERT(flags & DUN_BLOCKLET_COMPRESSED, "Compressed flag must be set.");
    TRM_ASSERT((flags & DUN_BLOCKLET_SKIPPED_COMPRESSION) == 0, "Skipped compression flag must not be set.");
    // Keeps the stored size within length + 4, the upper limit that cluster_check_loaded enforces
    // when the header is read back.
    TRM_ASSERT(compressed_length <= length, "Compressed length is bigger than uncompressed length!");
    const uint32_t stored = compressed_length + 4;
    if (!dun_cluster_add_entry(cluster, length, second_length, stored, hash, flags, reference_count)) return false;
    dun_cluster_grow_body(cluster);
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
    // dun_cluster_add_entry has just moved body_length to the end of the new element, so stepping
    // back by its size gives its start: 304 - 104 = 200.
    uint8_t *element = cluster->body->data + (cluster->body_length - stored);
    cluster_store_u32(element, 0xFFFFFFFF);
    memcpy(element + 4, block, compressed_length);
    const uint32_t plain = length + 4;
    cluster->uncompressed_total += plain;
    cluster->stored_total += stored;
    if (statistics != nullptr) {
        dun_statistics_add3(statistics, log, DUN_STAT_COMPRESS_INPUT_BYTES, plain, DUN_STAT_COMPRESS_OUTPUT_BYTES,
                            stored, DUN_STAT_COMPRESS_BLOCKLETS, 1);
        dun_statistics_add3(statistics, log, DUN_STAT_COMPRESS_TOTAL_INPUT_BYTES, plain,
                            DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, stored, DUN_STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
        dun_statistics_add4(statistics, log, DUN_STAT_SERIALISED_PRE_DATA_BYTES, plain,
                            DUN_STAT_SERIALISED_POST_DATA_BYTES, stored, DUN_STAT_DATA_BLOCKLETS, 1,
                            DUN_STAT_DATA_BYTES, second_length);
    }
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    return true;
}

// Adds a table entry with no data behind it, so it works on an incomplete cluster too and marks
// just the header as modified. It still needs a free table slot and an unused prefix; a refusal
// can come from either, and is logged with the hash before false is returned.
bool dun_cluster_add_placeholder(dun_cluster_t *cluster, log_t *log, const dun_cluster_blocklet_entry_t *entry) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    if (!dun_cluster_can_take(cluster, dun_blocklet_hash_get_prefix(&entry->hash), 0)) {
        rope_t *text = rope_create(nullptr);
        misc_bintohex(dun_blocklet_hash_get_data(&entry->hash), dun_blocklet_hash_get_width(&entry->hash), text);
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u is too full to add placeholder blocklet with hash %s.",
                dun_cluster_get_number(cluster), rope_get_data(text));
        rope_destroy(text);
        return false;
    }
    dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
    // The placeholder is given the current data end as its offset. As it takes no bytes there, the
    // next real blocklet starts at the same offset and the table stays free of holes.
    dun_cluster_header_add_placeholder(cluster->header, entry->length, entry->second_length,
                                       static_cast<uint32_t>(dun_cluster_get_data_end(cluster)), &entry->hash,
                                       entry->flags, entry->reference_count);
    return true;
}

// Builds the entry from a raw hash, whose width comes from the settings, so the buffer must hold
// that many bytes. Fields not set here, second_length among them, stay zero.
bool dun_cluster_add_placeholder_blocklet(dun_cluster_t *cluster, log_t *log, uint32_t length, const void *hash,
                                          bool meta_data, uint32_t reference_count) {
    dun_cluster_blocklet_entry_t entry = {};
    entry.length = length;
    entry.reference_count = reference_count;
    entry.flags = meta_data ? uint32_t{DUN_BLOCKLET_META_DATA} : 0u;
    dun_blocklet_hash_initialise(&entry.hash, hash, dun_settings_get_hash_width(cluster->settings));
    return dun_cluster_add_placeholder(cluster, log, &entry);
}

// Asks the same question as dun_cluster_add_blocklet will, at the uncompressed size, so a true
// answer holds for the next add if the cluster is not changed in between. Widening the length
// first keeps the + 4 from wrapping.
bool dun_cluster_can_take_blocklet(const dun_cluster_t *cluster, const dun_blocklet_hash_t *hash, uint32_t length) {
    return dun_cluster_can_take(cluster, dun_blocklet_hash_get_prefix(hash), uint64_t{length} + 4);
}

// Full means that a blocklet of the largest size would no longer fit, or that no table slot is
// left. With a maximum of 1000, a cluster with 1003 free bytes is full, although a 500-byte
// blocklet could still be added.
bool dun_cluster_is_full(const dun_cluster_t *cluster) {
    return !dun_cluster_has_space(cluster, 1, cluster->maximum_length + 4, false);
}

// ---------------------------------------------------------------------------------------
// Finding and reading

int64_t dun_cluster_find_blocklet(const dun_cluster_t *cluster, const dun_blocklet_hash_t *hash) {
    // The header's not-found value is turned into -1. The signed 64-bit result can hold every
    // 32-bit index beside it, so callers must test for a negative value before narrowing it.
    const uint32_t index = dun_cluster_header_find_hash(cluster->header, hash);
    return index == DUN_CLUSTER_HEADER_NOT_FOUND ? -1 : int64_t{index};
}

int64_t dun_cluster_find_hash_prefix(const dun_cluster_t *cluster, uint64_t prefix) {
    const uint32_t index = dun_cluster_header_find_prefix(cluster->header, prefix);
    return index == DUN_CLUSTER_HEADER_NOT_FOUND ? -1 : int64_t{index};
}

errstack_t *dun_cluster_read_blocklets(dun_cluster_t *cluster, log_t *log, trm_compress_set_t decompress,
                                       dun_cluster_context_t *context, dun_cluster_blocklet_request_t *requests,
                                       uint64_t count) {
    // Serves a batch of requests from the body in memory, so the cluster must be complete. The
    // results are placed in the request records, from which dun_cluster_copy_blocklet_data reads
    // the length.
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    TRM_ASSERT(cluster->complete, "Cluster is not complete.");
    return dun_cluster_header_get_blocklets_data(cluster->header, log, decompress, context, 0,
                                                 dun_cluster_body_get_size(cluster->body),
                                                 dun_cluster_body_get_data(cluster->body), requests, count);
}

errstack_t *dun_cluster_copy_blocklet_data(dun_cluster_t *cluster, log_t *log, dun_cluster_context_t *context,
                                           uint32_t n, void *destination, uint64_t capacity, uint32_t *length) {
    // Wraps a single read as a batch of one, with capacity as the size of the destination. The
    // caller may pass NULL for length; otherwise it becomes 0 on an error, so a stale value is not
    // taken for data.
    dun_cluster_blocklet_request_t request = {destination, capacity, n, 0, 0, 0};
    errstack_t *error = dun_cluster_read_blocklets(cluster, log, trm_compress_set_all(), context, &request, 1);
    if (length != nullptr) *length = error == nullptr ? request.length : 0;
    return error;
}

uint32_t dun_cluster_get_number(const dun_cluster_t *cluster) { return dun_cluster_header_get_number(cluster->header); }
dun_cluster_header_t *dun_cluster_get_header(const dun_cluster_t *cluster) { return cluster->header; }
dun_cluster_blocklets_t *dun_cluster_get_blocklets(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_blocklets(cluster->header);
}
uint32_t dun_cluster_get_blocklet_count(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_blocklet_count(cluster->header);
}
void dun_cluster_get_blocklet_entry(const dun_cluster_t *cluster, uint32_t n, dun_cluster_blocklet_entry_t *entry) {
    dun_cluster_header_get_blocklet_entry(cluster->header, n, entry);
}
uint32_t dun_cluster_get_compacted_count(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_tail_count(cluster->header);
}
void dun_cluster_get_compacted_entry(const dun_cluster_t *cluster, uint32_t n, dun_cluster_blocklet_entry_t *entry) {
    dun_cluster_header_get_tail_entry(cluster->header, n, entry);
}
uint32_t dun_cluster_get_unreferenced_count(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_unreferenced_count(cluster->header);
}
uint32_t dun_cluster_get_corrupt_count(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_invalid_count(cluster->header);
}

// Counts by testing the flag on each table entry, whereas dun_cluster_get_corrupt_count asks the
// header for its own figure. The cost grows with the number of blocklets.
uint32_t dun_cluster_count_corrupt_blocklets(const dun_cluster_t *cluster) {
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    uint32_t corrupt = 0;
    for (uint32_t i = 0; i < dun_cluster_blocklets_get_count(table); i++) {
        corrupt += dun_cluster_blocklets_test_flags(table, i, DUN_BLOCKLET_CORRUPT) ? 1 : 0;
    }
    return corrupt;
}

bool dun_cluster_has_corrupt_blocklets(const dun_cluster_t *cluster) { return dun_cluster_get_corrupt_count(cluster) != 0; }

bool dun_cluster_take_new_corruption(dun_cluster_t *cluster) {
    return dun_cluster_blocklets_take_new_corruption(dun_cluster_get_blocklets(cluster));
}

array_t *dun_cluster_list_unreferenced_hashes(const dun_cluster_t *cluster) {
    return dun_cluster_header_unreferenced_hashes(cluster->header);
}

uint32_t dun_cluster_capacity(const dun_settings_t *settings, dun_states_t *states) {
    return dun_cluster_blocklets_capacity(settings, states);
}

// ---------------------------------------------------------------------------------------
// Flags and reference counts

void dun_cluster_update_blocklet_flags(dun_cluster_t *cluster, uint32_t n, uint32_t bits, bool set) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    const uint8_t before = dun_cluster_header_get_modified_type(cluster->header);
    dun_cluster_header_update_blocklet_flags(cluster->header, n, bits, set);
    // The verified state is dropped when the update moves the header to a different modified type,
    // so an update that leaves the header unmarked does not force a new verification.
    if (dun_cluster_header_get_modified_type(cluster->header) != before) cluster->verified = 0;
}

uint32_t dun_cluster_get_reference_count(const dun_cluster_t *cluster, uint32_t n) {
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    TRM_ASSERT(n < count, "Blocklet number (%u) must be less than the number of blocklets (%u).", n, count);
    return dun_cluster_blocklets_get_reference_count(dun_cluster_get_blocklets(cluster), n);
}

void dun_cluster_set_reference_count(dun_cluster_t *cluster, dun_statistics_t *statistics, log_t *log, uint32_t n,
                                     uint32_t count) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    dun_cluster_header_set_reference_count(cluster->header, log, statistics, n, count, nullptr);
    // The count is changed directly through the header and not by way of dun_cluster_set_modified,
    // so the verified state has to be cleared here. The increment and decrement calls below do the
    // same.
    cluster->verified = 0;
}

uint32_t dun_cluster_increment_references(dun_cluster_t *cluster, dun_statistics_t *statistics, log_t *log,
                                          uint32_t n, uint32_t amount) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    cluster->verified = 0;
    return dun_cluster_header_add_references(statistics, log, cluster->header, n, amount);
}

uint32_t dun_cluster_decrement_references(log_t *log, dun_cluster_t *cluster, dun_statistics_t *statistics,
                                          uint32_t n, uint32_t amount, dun_statistics_operation_t *operation,
                                          bool *suspect) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    cluster->verified = 0;
    return dun_cluster_header_lower_references(statistics, log, cluster->header, n, amount, operation, suspect);
}

// Reference counts are in doubt only while both conditions hold: the table has a nonzero rcvol
// count and that phase is in progress. dun_cluster_has_reuse_room then refuses to treat
// unreferenced blocklets as reclaimable space, since a zero count may not be final.
bool dun_cluster_references_suspect(const dun_cluster_t *cluster) {
    return dun_cluster_blocklets_get_rcvol_count(dun_cluster_get_blocklets(cluster)) != 0 &&
           dun_rcvol_in_progress(cluster->states);
}

// ---------------------------------------------------------------------------------------
// Modified state, sequence number and integrity tag

void dun_cluster_set_modified(dun_cluster_t *cluster, uint8_t bits) {
    // An earlier verification spoke for the old contents, so it lapses with the change. Code that
    // alters the table or body should go through here, or clear verified itself.
    dun_cluster_header_mark_modified(cluster->header, bits);
    cluster->verified = 0;
}

// Clears the modified state alone; verified is left as it is, because being unmodified says
// nothing about having been checked.
void dun_cluster_set_clean(dun_cluster_t *cluster) { dun_cluster_header_mark_clean(cluster->header); }
bool dun_cluster_is_modified(const dun_cluster_t *cluster) { return dun_cluster_header_is_modified(cluster->header); }
uint8_t dun_cluster_get_modified(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_modified_type(cluster->header);
}
bool dun_cluster_is_verified(const dun_cluster_t *cluster) { return cluster->verified != 0; }
uint64_t dun_cluster_get_sequence_number(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_generation(cluster->header);
}

// Advances the stored number and returns the new value, so two calls in a row give different
// numbers: from 7 they return 8 and then 9.
uint64_t dun_cluster_next_sequence_number(dun_cluster_t *cluster) {
    const uint64_t next = dun_cluster_header_get_generation(cluster->header) + 1;
    dun_cluster_header_set_generation(cluster->header, next);
    return next;
}

uint32_t dun_cluster_get_integrity_tag(const dun_cluster_t *cluster) {
    return dun_cluster_header_get_integrity_tag(cluster->header);
}

void dun_cluster_set_integrity_tag(dun_cluster_t *cluster, uint32_t tag) {
    // Setting the tag it already has is not a change, so the cluster keeps its verified state.
    if (tag == dun_cluster_header_get_integrity_tag(cluster->header)) return;
    dun_cluster_header_set_integrity_tag(cluster->header, tag);
    cluster->verified = 0;
}

// ---------------------------------------------------------------------------------------
// Reuse and flags

bool dun_cluster_has_reuse_room(const dun_cluster_t *cluster) {
    // Unreferenced bytes count as room only if compaction is able to free them: the setting allows
    // it, it is not disabled in the states, and the reference counts are not in doubt.
    const bool reclaim = cluster->store_compact &&
                         dun_states_get(cluster->states, DUN_STATES_COMPACT_DISABLED) == 0 &&
                         !dun_cluster_references_suspect(cluster);
    const uint32_t capacity = dun_cluster_blocklets_get_capacity(dun_cluster_get_blocklets(cluster));
    // Asks for the margin that lies beyond the fat thresholds, in slots and in bytes. With 3000
    // slots and a fat count of 2700, at least 300 must be free, which means no more than 2700 in
    // use. The second test covers a byte margin smaller than one blocklet of the largest size.
    return dun_cluster_has_space(cluster, capacity - static_cast<uint32_t>(cluster->fat_count),
                                 cluster->body_capacity - cluster->fat_bytes, reclaim) &&
           dun_cluster_has_space(cluster, 1, cluster->maximum_length + 4, reclaim);
}

bool dun_cluster_is_reusable(const dun_cluster_t *cluster) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    // A cluster with corrupt blocklets is not reused, however much room it has.
    return dun_cluster_has_reuse_room(cluster) && dun_cluster_get_corrupt_count(cluster) == 0;
}

uint8_t dun_cluster_get_flags(const dun_cluster_t *cluster) {
    uint32_t flags = dun_cluster_header_get_summary_flags(cluster->header, nullptr);
    // The skip-reuse bit is worked out on each call and not stored, so it follows the current fill
    // level, compaction state and corruption count.
    flags = dun_cluster_flags_update(flags, DUN_CLUSTER_FLAG_SKIP_REUSE, !dun_cluster_is_reusable(cluster));
    return static_cast<uint8_t>(flags);
}

// With set true, all the requested bits must be present; with set false, none may be. Flags 0x02
// tested for bits 0x06 therefore fail both ways. Only the low 8 bits take part, the width that
// dun_cluster_get_flags returns, and an empty request is true either way.
bool dun_cluster_flags_test(uint32_t flags, uint32_t bits, bool set) {
    const uint32_t held = flags & bits & 0xFF;
    return set ? held == (bits & 0xFF) : held == 0;
}

uint32_t dun_cluster_flags_update(uint32_t flags, uint32_t bits, bool set) { return set ? flags | bits : flags & ~bits; }

// ---------------------------------------------------------------------------------------
// Header blocks

void dun_cluster_serialise_header(dun_cluster_t *cluster, uint8_t *block) {
    // The setting trades time for safety: FULL walks the whole blocklet table before the header is
    // written, BASIC does not.
    const bool extra = dun_settings_get_integer(cluster->settings, DUN_SETTING_ClusterHeaderExtraChecking) == 1;
    dun_cluster_check(cluster, extra ? DUN_CLUSTER_CHECK_FULL : DUN_CLUSTER_CHECK_BASIC);
    const dun_cluster_header_t *header = cluster->header;
    // The summary occupies bytes 0 to 87, of which the fields below fill the first 28. The rest
    // must be zeroed because the digest covers it; leftover memory would make equal headers
    // produce different blocks.
    memset(block, 0, 88);
    cluster_store_u32(block, dun_cluster_header_get_number(header));
    cluster_store_u32(block + 4, dun_cluster_header_get_blocklet_count(header));
    cluster_store_u32(block + 8, dun_cluster_header_get_integrity_tag(header));
    cluster_store_u32(block + 12, dun_cluster_header_get_tail_count(header));
    cluster_store_u64(block + 16, dun_cluster_header_get_generation(header));
    cluster_store_u32(block + 24, static_cast<uint32_t>(cluster->body_length));
    // Must follow the last field store, as it covers the whole summary. The 16-byte MD5 digest
    // goes directly behind it, where dun_cluster_verify_serialised_header looks for it. The
    // blocklet table is serialised separately and checked by its own function.
    sf_md5_buffer(block, 88, block + 88);
    dun_cluster_blocklets_serialise(dun_cluster_header_get_blocklets(header), block + DUN_CLUSTER_HEADER_SUMMARY_BYTES);
}

uint32_t dun_cluster_verify_serialised_header(const dun_settings_t *settings, dun_states_t *states, log_t *log,
                                              const uint8_t *block, const char **failed_part) {
    // Returns the cluster number from the block, or 0 on failure with failed_part naming the part,
    // so 0 cannot serve as a valid number here. The digest comes first because the counts read
    // next decide how much of the table is examined.
    if (!dun_wrapper_digest_matches(log, block, 88, block + 88)) {
        *failed_part = "header summary";
        return 0;
    }
    // A summary whose counts the table cannot hold is not a header this program wrote.
    const uint64_t count = cluster_load_u32(block + 4);
    const uint64_t compacted = cluster_load_u32(block + 12);
    // Adding in 64 bits matters: two counts of 0x80000000 would sum to 0 in 32 bits and pass as an
    // empty table.
    if (count + compacted > dun_cluster_blocklets_capacity(settings, states)) {
        *failed_part = "header summary";
        return 0;
    }
    if (!dun_cluster_blocklets_verify_serialised(block + DUN_CLUSTER_HEADER_SUMMARY_BYTES,
                                                 static_cast<uint32_t>(count), log, settings, states, failed_part)) {
        return 0;
    }
    return cluster_load_u32(block);
}

// Fills an incomplete cluster from a serialised header. It does not check the digests, so the
// block should have passed dun_cluster_verify_serialised_header first. On an error the cluster is
// left empty and unmodified, and can be reused.
errstack_t *dun_cluster_load_header(dun_cluster_t *cluster, const uint8_t *block) {
    const uint32_t number = cluster_load_u32(block);
    dun_cluster_reset(cluster, number, false);
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    dun_cluster_header_set_integrity_tag(cluster->header, cluster_load_u32(block + 8));
    errstack_t *error = dun_cluster_header_load_blocklets(cluster->header, block + DUN_CLUSTER_HEADER_SUMMARY_BYTES,
                                                          cluster_load_u32(block + 4), cluster_load_u32(block + 12));
    // Has to run before dun_cluster_get_data_end, which asserts that the data fits the body. Bad
    // contents on disk must come back as a corruption error, not stop the program.
    if (error == nullptr) error = cluster_check_loaded(cluster);
    uint64_t size = cluster_load_u32(block + 24);
    if (error == nullptr) {
        const uint64_t end = dun_cluster_get_data_end(cluster);
        // A recorded size of 0 beside existing blocklets means the size was not given, so it is
        // derived from the data end, rounded up to whole transfer units: an end of 5000 with a
        // unit of 4096 gives 8192.
        if (size == 0 && dun_cluster_get_blocklet_count(cluster) != 0) size = misc_round_up(end, cluster->transfer_unit);
        if (size < end) {
            error = es_create(DUN_ERROR_CORRUPT,
                              "Body for cluster %u is not large enough for the blocklets in the header. Expected %u "
                              "bytes, but it has %u bytes.",
                              number, static_cast<uint32_t>(end), static_cast<uint32_t>(size));
        } else if (size > cluster->body_capacity) {
            error = es_create(DUN_ERROR_CORRUPT, "Internal reference #2D7B91E4.");
            es_push(error, "Cluster %u header gives a body of %lu bytes, more than a body holds (%lu).", number,
                    static_cast<unsigned long>(size), static_cast<unsigned long>(cluster->body_capacity));
            es_push(error, "%s", kClusterCorruptText);
        }
    }
    if (error != nullptr) {
        // Throws away the partly loaded table, then marks the header clean, so a cluster that
        // failed to load is not taken for one with changes to write back.
        dun_cluster_header_clear(cluster->header);
        dun_cluster_header_mark_clean(cluster->header);
        return error;
    }
    // The size may include padding, so it can exceed the data end. It is kept both as the current
    // length and as the size the body has in the store.
    cluster->body_length = size;
    cluster->stored_body_size = size;
    dun_cluster_header_set_generation(cluster->header, cluster_load_u64(block + 16));
    // Comes after the setters so that filling in the header does not leave a freshly loaded
    // cluster looking modified.
    dun_cluster_header_mark_clean(cluster->header);
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_FULL);
    return nullptr;
}

// Builds a temporary header-only cluster and measures it, so the result follows the given
// settings. It covers the structure and its header but no body; the number 1 has no bearing on it.
uint64_t dun_cluster_get_header_memory_size(const dun_settings_t *settings, dun_states_t *states) {
    dun_cluster_t *cluster = dun_cluster_create(1, false, settings, states);
    const uint64_t size = dun_cluster_header_get_memory_size(cluster->header) + sizeof(dun_cluster_t);
    dun_cluster_destroy(cluster);
    return size;
}

// ---------------------------------------------------------------------------------------
// Body operations

void dun_cluster_pad_body(dun_cluster_t *cluster) {
    // Extends the body to a whole number of transfer units. A length of 5000 with a unit of 4096
    // becomes 8192, with 3192 bytes of fill; a length that is already a multiple gains nothing.
    // The cluster must be complete, since the body is used without a test for NULL.
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    const uint64_t size = misc_round_up(cluster->body_length, cluster->transfer_unit);
    dun_cluster_body_set_size(cluster->body, size);
    // Overwrites whatever the buffer held behind the data, so the padding has a fixed content. It
    // follows the resize because the data pointer must be the one the resized body has.
    memset(cluster->body->data + cluster->body_length, 0xFE, size - cluster->body_length);
    cluster->body_length = size;
    TRM_ASSERT(dun_cluster_body_get_size(cluster->body) % cluster->transfer_unit == 0,
               "Cluster body is improperly sized.");
}

void dun_cluster_get_totals(const dun_cluster_t *cluster, uint64_t *uncompressed, uint64_t *stored) {
    *uncompressed = cluster->uncompressed_total;
    *stored = cluster->stored_total;
}

// Starts a new counting period for dun_cluster_get_totals; the blocklets and body_length are not
// affected.
void dun_cluster_reset_totals(dun_cluster_t *cluster) {
    cluster->uncompressed_total = 0;
    cluster->stored_total = 0;
}

errstack_t *dun_cluster_quarantine(dun_cluster_t *cluster, trm_quarantine_event_t *event, log_t *log,
                                   const char *label) {
    dun_cluster_check(cluster, DUN_CLUSTER_CHECK_BASIC);
    const uint32_t number = dun_cluster_get_number(cluster);
    const uint64_t size = dun_cluster_header_serialised_size(cluster->settings, cluster->states);
    uint8_t *block = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(size));
    // Runs before the body is padded, so the saved header records the body length as it stood on
    // entry. The zeroed bytes in front of it are left as space for the log part.
    dun_cluster_serialise_header(cluster, block + DUN_CLUSTER_HEADER_LOG_BYTES);
    char description[256];
    snprintf(description, sizeof description, "%s cluster header %u", label, number);
    errstack_t *error = trm_quarantine_event_attach_data(event, log, description, block, size);
    trm_mem_free(block);
    // An incomplete cluster contributes its header alone, and a failed header attachment skips the
    // body. Padding changes the cluster itself: its body_length stays at the rounded size after
    // this call.
    if (error == nullptr && cluster->complete) {
        dun_cluster_pad_body(cluster);
        snprintf(description, sizeof description, "%s cluster body %u", label, number);
        error = trm_quarantine_event_attach_data(event, log, description, dun_cluster_body_get_data(cluster->body),
                                                 cluster->body_length);
    }
    // The description buffer holds the text of the latest attachment tried, so the message names
    // the header or the body, whichever failed.
    if (error != nullptr) es_push(error, "Error attaching %s to quarantine event.", description);
    return error;
}
