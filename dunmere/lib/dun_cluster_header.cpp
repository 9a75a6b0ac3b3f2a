// The cluster header: blocklet table, hash-prefix map, reference counts and the read path.
#include "dunmere/lib/dun_cluster_header.h"

#include <string.h>

#include <atomic>

#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/transact_wire.h"
#include "lib_trelmoor_c/trm_metrics.h"

namespace {

// Keeps one cluster's blocklet table together with a map from hash prefix to table index, and
// serves blocklet data out of a body segment the caller supplies. Entries are added and moved
// through the methods here so that table and map stay in step. A read runs in batches: plain
// blocklets are hashed ahead, the requests are served in order, and decoded ones are checked after
// their copy. A failed check sets the corrupt flag, at which later reads of that blocklet stop.
// Reads can therefore change the header, and no lock is taken here.
constexpr const char *kHeaderCorruptText = "BLOB or blocklet data is missing or corrupt.";

// Counts the digests computed by the read path, over all headers and threads. Those of
// dun_cluster_header_verify_hash are not included.
std::atomic<uint64_t> g_cluster_header_read_hashes{0};

// Counts at or above this value are tenured: dun_cluster_header_add_references and
// dun_cluster_header_lower_references leave them as they are.
// dun_cluster_header_set_reference_count can still cross the threshold in both directions.
uint32_t header_tenure_threshold(const dun_cluster_header_t *header) {
    return static_cast<uint32_t>(dun_settings_get_integer(header->settings, DUN_SETTING_BlockletTenureThreshold_));
}

// The setting is looked up at each call, so the header holds no copy of it that could go stale.
bool header_suspect_compacted(const dun_cluster_header_t *header) {
    return dun_settings_get_integer(header->settings, DUN_SETTING_CompactBlockletsWithSuspectReferences) != 0;
}

// Both strings hold exactly one %u, for the cluster number. Another conversion added here would
// need a change in each es_push that uses them.
const char *header_kind_text(bool compressed) {
    return compressed ? "Compressed blocklet in cluster %u is corrupt." : "Uncompressed blocklet in cluster %u is corrupt.";
}

// Builds the answer for a blocklet already flagged corrupt, without looking at its data. The texts
// go from the detail to the general message, which is pushed last.
errstack_t *header_corrupt_blocklet(uint32_t number, const char *reference, bool compressed) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference %s.", reference);
    es_push(error, header_kind_text(compressed), number);
    es_push(error, "%s", kHeaderCorruptText);
    return error;
}

// The entry must be in the table already, since its prefix is read back from there. Two blocklets
// of a cluster may not share a prefix, even when their full hashes differ, so a caller has to test
// with dun_cluster_header_find_prefix before adding; dun_cluster_header_find_hash would report
// such a blocklet as not found.
void header_map_put(dun_cluster_header_t *header, uint32_t index) {
    const uint64_t prefix = dun_cluster_blocklets_get_hash_prefix(header->table, index);
    if (!hash_table_insert_new(header->map, &prefix, &index)) TRM_FAIL("Blocklet already present in map.");
}

// The hash check against a digest already computed.
errstack_t *header_check_digest(dun_cluster_header_t *header, log_t *log, uint32_t index, const uint8_t *digest,
                                bool compressed, bool fatal) {
    const uint8_t *expected = dun_cluster_blocklets_get_hash(header->table, index);
    // The comparison covers hash_width bytes, the width chosen by the settings; the digest buffers
    // have room for SG_MAX_WIDTH.
    if (memcmp(expected, digest, header->hash_width) == 0) {
        // A match also takes back an earlier corrupt flag, so a successful verify brings a
        // blocklet back into service. The header becomes modified only if the flag was really set.
        dun_cluster_header_update_blocklet_flags(header, index, DUN_BLOCKLET_CORRUPT, false);
        return nullptr;
    }
    const char *tag = compressed ? "A6934712" : "9B044AE3";
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #%s.", tag);
    es_push(error, header_kind_text(compressed), header->number);
    es_push(error, "%s", kHeaderCorruptText);
    // The whole error is printed first, because TRM_FAIL carries just a fixed text without the
    // cluster number.
    if (fatal) {
        es_print(error);
        TRM_FAIL("Blocklet hash check has failed.");
    }
    dun_cluster_header_update_blocklet_flags(header, index, DUN_BLOCKLET_CORRUPT, true);
    // The reference count decides the wording of the warning and nothing else; the flag and the
    // returned error are the same for both.
    if (dun_cluster_blocklets_get_reference_count(header->table, index) != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
                header->number, tag);
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference #%s.", header->number,
                tag);
    }
    return error;
}

// The element of entry `index`, checked to lie inside the segment.
const uint8_t *header_element(const dun_cluster_header_t *header, uint32_t index, uint64_t segment_start,
                              uint64_t segment_length, const uint8_t *segment) {
    // Offsets count from the start of the body, while the segment is a slice of it beginning at
    // segment_start. With a segment of 8192 bytes from 4096, a blocklet at 5000 with 300 stored
    // bytes ends at 5300, inside the limit of 12288, and is found at segment + 904. The 64-bit
    // types keep the sums from wrapping at 32 bits.
    const uint64_t offset = dun_cluster_blocklets_get_offset(header->table, index);
    const uint64_t stored = dun_cluster_blocklets_get_stored_length(header->table, index);
    // An element starts with a 4-byte length word, and the callers compute stored - 4; a smaller
    // value would wrap to a huge length there.
    TRM_ASSERT(stored >= 4, "Serialised blocklet length is too small.");
    TRM_ASSERT(offset >= segment_start, "Blocklet not in segment [1].");
    TRM_ASSERT(offset + stored <= segment_start + segment_length, "Blocklet not in segment [2].");
    return segment + (offset - segment_start);
}

// The reader's record of a blocklet (a BLOB's) gives it less room than the cluster's entry needs:
// the two disagree, so the data cannot be trusted.
errstack_t *header_room_short(const dun_cluster_header_t *header, uint32_t index, uint64_t need,
                              uint64_t capacity) {
    // This error does not flag the blocklet as corrupt: the stored bytes may be good and the
    // reader's record wrong.
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #0x5D20B7E1.");
    es_push(error, "Blocklet %u of cluster %u needs %lu bytes, but its record gives it %lu.", index, header->number,
            static_cast<unsigned long>(need), static_cast<unsigned long>(capacity));
    es_push(error, "%s", kHeaderCorruptText);
    return error;
}

// Whether a stored compressed blocklet is delivered decompressed.
bool header_wants_decompression(const uint8_t *element, uint64_t stored, trm_compress_set_t decompress) {
    // The block follows the 4-byte length word. An algorithm number outside 1 to COMPRESS_HIGHEST
    // counts as wanting decompression whatever the set holds, so it goes to the decoder and not
    // out to the reader as a block. The range test also comes before the set is asked, which
    // therefore sees numbers in range only.
    const uint32_t algorithm = compress_block_algorithm(element + 4, stored - 4);
    return algorithm < 1 || algorithm > COMPRESS_HIGHEST || trm_compress_set_contains(decompress, algorithm);
}

// Decodes a stored compressed blocklet straight into the request's buffer, without the
// element's length word that leads the decoded bytes. True when exactly the blocklet's length
// came out; otherwise the buffer holds zeros and the caller takes the long way (decode aside,
// then copy), which gives the answer and the error as it always did.
bool header_decode_into(dun_cluster_blocklet_request_t *request, const uint8_t *element, uint64_t stored,
                        uint32_t length) {
    // A buffer that is too small is no error yet. The long way meets it again and reports it
    // through header_room_short.
    if (stored < 4 || length == 0 || request->buffer == nullptr || request->capacity < length) return false;
    uint64_t written = 0;
    // The decoded element is length + 4 bytes, and its first 4 are dropped on the way. For a
    // blocklet of 1000 bytes a full result is therefore written == 1000, not 1004.
    errstack_t *error = compress_decode_past(element + 4, stored - 4, 4, request->buffer, length, &written);
    if (error == nullptr && written == length) return true;
    // The long way decodes again and makes its own error, so this one is destroyed; returning
    // false without that would leak it.
    if (error != nullptr) es_destroy(error);
    memset(request->buffer, 0, length);
    return false;
}

// Delivers a stored LZJB-compressed blocklet as an LZJB block of its data alone, without the
// element's length word, when the request allows it: the stored block checked and written again
// with its head re-cut (compress_recut_past). False when it does not, or when the stored block
// fails its check or cannot be written so (counted): the usual read then gives the answer and
// the error it always did.
bool header_serve_wire(dun_cluster_blocklet_request_t *request, const uint8_t *element, uint64_t stored,
                       uint32_t length) {
    // Blocks of another algorithm are left to the usual read. The length test stands before the
    // algorithm test because a block head can be read only when there are bytes behind the length
    // word.
    if (request->wire == 0 || stored <= 4 || request->buffer == nullptr ||
        compress_block_algorithm(element + 4, stored - 4) != COMPRESS_LZ_JB) {
        return false;
    }
    // Room is the smaller of the buffer and the plain length, so a block longer than the data
    // itself is not delivered this way. With a capacity of 4096 and a length of 1000 the room is
    // 1000, and a block that needs 1010 is refused.
    const uint64_t room = request->capacity < length ? request->capacity : length;
    uint64_t written = 0;
    bool whole = false;
    errstack_t *error = compress_recut_past(element + 4, stored - 4, uint64_t{length} + 4, 4, request->buffer, room,
                                            &written, &whole);
    if (error != nullptr) {
        // Two causes are counted, each with the blocklet's plain length; other errors lead to the
        // usual read without a count. The error is used up here in each case.
        const int32_t code = es_get_code(error);
        if (code == COMPRESS_ERROR_ALGORITHM) transact_wire_count(TRANSACT_WIRE_HEADER_VERSION, 1, length);
        if (code == COMPRESS_ERROR_SPACE) transact_wire_count(TRANSACT_WIRE_NOT_RECUT, 1, length);
        es_destroy(error);
        return false;
    }
    // These fields are set on success alone. After a false return they hold what they held before,
    // and the next path of header_serve_request goes on from there.
    request->compressed = 1;
    request->whole = whole ? 1 : 0;
    request->length = static_cast<uint32_t>(written);
    return true;
}

// Serves one request; `digest` is the precomputed hash of a plain blocklet's data, or NULL when
// the request repeats the one before it. A decoded blocklet is copied out unchecked (and its
// request marked so) for a later check of many at once.
errstack_t *header_serve_request(dun_cluster_header_t *header, log_t *log, trm_compress_set_t decompress,
                                 dun_cluster_context_t *context, uint64_t segment_start, uint64_t segment_length,
                                 const uint8_t *segment, dun_cluster_blocklet_request_t *request, bool repeat,
                                 const uint8_t *digest, bool fatal) {
    const uint32_t index = request->index;
    // Cleared ahead of the first return, so that a request used in an earlier call cannot carry an
    // old mark into dun_cluster_header_check_delivered.
    request->unchecked = 0;
    const uint32_t flags = dun_cluster_blocklets_get_flags(header->table, index);
    const bool compressed = (flags & DUN_BLOCKLET_COMPRESSED) != 0;
    // Tested before header_element: a placeholder blocklet has this flag and a stored length of 0,
    // and would otherwise trip the length assert there instead of giving an error.
    if (flags & DUN_BLOCKLET_CORRUPT) return header_corrupt_blocklet(header->number, "#0x45AC5412", compressed);
    const uint8_t *element = header_element(header, index, segment_start, segment_length, segment);
    const uint32_t stored = dun_cluster_blocklets_get_stored_length(header->table, index);
    const uint32_t length = dun_cluster_blocklets_get_length(header->table, index);
    const bool decode = compressed && header_wants_decompression(element, stored, decompress);
    // Delivery as a block is tried first, even when the decompress set asks for decoding. A false
    // result falls through to the next branch, and a failed header_decode_into falls in the same
    // way to the decode through the context. No unchecked mark is set for a block, as its stored
    // form was checked while it was re-cut.
    if (compressed && header_serve_wire(request, element, stored, length)) {
        // Delivered as a block.
    } else if (decode && header_decode_into(request, element, stored, length)) {
        request->compressed = 0;
        request->unchecked = 1;
        request->length = length;
    } else if (decode) {
        uint64_t decompressed = 0;
        // The decode aside: afterwards context->buffer holds the length word followed by the data,
        // which is why the copy below starts at buffer + 4.
        errstack_t *error = dun_cluster_header_decompress_stored(header, log, context, element, stored, &decompressed);
        if (error != nullptr) {
            // Later reads of the blocklet fail at once.
            if (es_get_code(error) == DUN_ERROR_CORRUPT) {
                // An error with another code is returned without the flag, since it does not say
                // that the stored bytes are bad.
                dun_cluster_header_update_blocklet_flags(header, index, DUN_BLOCKLET_CORRUPT, true);
            }
            return error;
        }
        if ((error = dun_cluster_header_check_decompressed(header, log, index, length, decompressed)) != nullptr) {
            return error;
        }
        // The capacity is compared after the decode, so a blocklet that is corrupt as well is
        // reported as corrupt and not as short of room.
        if (request->capacity < length) return header_room_short(header, index, length, request->capacity);
        memcpy(request->buffer, context->buffer + 4, length);
        request->compressed = 0;
        request->unchecked = 1;
        request->length = length;
    } else if (compressed) {
        // The block goes out as stored, less the length word, so the stored size decides: 300
        // stored bytes need 296 bytes of room, whatever the plain length is.
        if (request->capacity < uint64_t{stored} - 4) {
            return header_room_short(header, index, uint64_t{stored} - 4, request->capacity);
        }
        // A repeat names the same blocklet as the request before it. That one passed its check, or
        // the call would have ended there.
        if (!repeat) {
            // The expected plain size is length + 4, because the length word was compressed along
            // with the data. The blocklet's hash is not compared here: it covers the plain data,
            // which this path does not produce.
            errstack_t *error = compress_check_block(element + 4, stored - 4, uint64_t{length} + 4);
            if (error != nullptr) {
                es_set_code(error, DUN_ERROR_CORRUPT);
                es_push(error, "Internal reference #0x88A854F4.");
                es_push(error, "%s", kHeaderCorruptText);
                if (fatal) {
                    es_print(error);
                    TRM_FAIL("Blocklet CRC check has failed.");
                }
                dun_cluster_header_update_blocklet_flags(header, index, DUN_BLOCKLET_CORRUPT, true);
                return error;
            }
        }
        memcpy(request->buffer, element + 4, stored - 4);
        request->compressed = 1;
        request->length = stored - 4;
    } else {
        // The digest is NULL for a repeat, so the comparison has to stay behind this test.
        if (!repeat) {
            if (errstack_t *error = header_check_digest(header, log, index, digest, false, fatal)) return error;
        }
        if (request->capacity < length) return header_room_short(header, index, length, request->capacity);
        memcpy(request->buffer, element + 4, length);
        request->compressed = 0;
        request->length = length;
    }
    // These are the flags as read at the start. DUN_BLOCKLET_CORRUPT cannot be among them, as it
    // ended the request further up.
    request->flags = flags;
    return nullptr;
}

}  // namespace

// A wrong guard at either end points to an overwritten header or a stale pointer: create sets both
// values and destroy replaces them. The short accessors below do not make this check.
void dun_cluster_header_check(const dun_cluster_header_t *header) {
    TRM_ASSERT(header != nullptr, "Cluster header is NULL.");
    TRM_ASSERT(header->head_guard == DUN_CLUSTER_HEADER_GUARD_HEAD, "Cluster header MAG1.");
    TRM_ASSERT(header->tail_guard == DUN_CLUSTER_HEADER_GUARD_TAIL, "Cluster header MAG2.");
}

// ---------------------------------------------------------------------------------------
// Creation and lifetime

uint32_t dun_cluster_header_capacity(const dun_settings_t *settings, dun_states_t *states) {
    return dun_cluster_blocklets_capacity(settings, states);
}

uint64_t dun_cluster_header_serialised_size(const dun_settings_t *settings, dun_states_t *states) {
    const uint64_t capacity = dun_cluster_blocklets_capacity(settings, states);
    const uint64_t record = dun_cluster_blocklets_record_size(settings);
    const uint64_t round = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderRoundUpSize_));
    // The sum is done in 64 bits. With a capacity of 1000, records of 36 bytes and a rounding size
    // of 4096, it is 1000 * 40 + 200 = 40200, rounded up to 40960.
    return misc_round_up(capacity * (4 + record) + 200, round);
}

dun_cluster_header_t *dun_cluster_header_create(uint32_t number, const dun_settings_t *settings,
                                                dun_states_t *states) {
    // Fields that are not set below, such as the generation, rely on this memory being zeroed.
    auto *h = static_cast<dun_cluster_header_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_header_t)));
    h->head_guard = DUN_CLUSTER_HEADER_GUARD_HEAD;
    h->tail_guard = DUN_CLUSTER_HEADER_GUARD_TAIL;
    h->settings = settings;
    h->states = states;
    h->table = dun_cluster_blocklets_create(settings, states);
    // The map is sized for as many entries as the table can take. Its key is the 64-bit hash
    // prefix and its value the 32-bit table index.
    h->map = hash_table_create(HASH_TABLE_LINEAR, dun_cluster_blocklets_get_capacity(h->table), sizeof(uint64_t),
                               sizeof(uint32_t));
    // Hash function, hash width and compression are copied here once; dun_cluster_header_reset
    // does not read them again.
    h->signature = dun_settings_get_hash_function(settings);
    h->hash_width = static_cast<uint32_t>(dun_settings_get_hash_width(settings));
    h->compression = static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_CompressionFunction));
    h->integrity_tag = static_cast<uint32_t>(dun_states_get(states, DUN_STATES_INTEGRITY_TAG));
    h->modified_type = DUN_CLUSTER_MODIFIED_CLEAN;
    h->number = number;
    return h;
}

// Prepares the header for another cluster without allocating: the table and the map are emptied
// but kept. The settings and the values copied from them stay, so reuse makes sense only under the
// same settings.
void dun_cluster_header_reset(dun_cluster_header_t *header, dun_states_t *states, uint32_t number) {
    dun_cluster_header_check(header);
    dun_cluster_header_clear(header);
    header->states = states;
    header->integrity_tag = static_cast<uint32_t>(dun_states_get(states, DUN_STATES_INTEGRITY_TAG));
    header->generation = 0;
    header->modified_type = DUN_CLUSTER_MODIFIED_CLEAN;
    header->number = number;
}

void dun_cluster_header_destroy(dun_cluster_header_t *header) {
    dun_cluster_header_check(header);
    // The dead values are written while the memory is still owned, so that a later call through a
    // stale pointer is likely to stop in dun_cluster_header_check.
    header->head_guard = DUN_CLUSTER_HEADER_DEAD_HEAD;
    header->tail_guard = DUN_CLUSTER_HEADER_DEAD_TAIL;
    hash_table_destroy(header->map);
    dun_cluster_blocklets_destroy(header->table);
    trm_mem_free(header);
}

void dun_cluster_header_copy(dun_cluster_header_t *destination, const dun_cluster_header_t *source) {
    dun_cluster_header_check(destination);
    dun_cluster_header_check(source);
    TRM_ASSERT(destination != source, "Source and destination are the same!");
    // The struct assignment below overwrites both pointers, so the destination's own objects are
    // set aside and put back. Otherwise the two headers would share the source's map and table,
    // the destination's would leak, and destroying both headers would free the same objects twice.
    // The contents are then copied into the destination's own objects.
    hash_table_t *map = destination->map;
    dun_cluster_blocklets_t *table = destination->table;
    *destination = *source;
    destination->map = map;
    destination->table = table;
    hash_table_assign(map, source->map);
    dun_cluster_blocklets_copy(table, source->table);
}

// Both are emptied together: an index left in the map would lie past the table's count and trip
// the assert in dun_cluster_header_find_prefix. The number, the generation and the modified type
// are not touched.
void dun_cluster_header_clear(dun_cluster_header_t *header) {
    dun_cluster_header_check(header);
    dun_cluster_blocklets_clear(header->table);
    hash_table_clear(header->map);
}

// ---------------------------------------------------------------------------------------
// Accessors

uint32_t dun_cluster_header_get_number(const dun_cluster_header_t *header) { return header->number; }
uint32_t dun_cluster_header_get_integrity_tag(const dun_cluster_header_t *header) { return header->integrity_tag; }

void dun_cluster_header_set_integrity_tag(dun_cluster_header_t *header, uint32_t tag) {
    // Setting the value it already has is no change. Without this return an untouched header would
    // be marked modified for nothing.
    if (header->integrity_tag == tag) return;
    header->integrity_tag = tag;
    dun_cluster_header_mark_modified(header, DUN_CLUSTER_MODIFIED_HEADER);
}

uint64_t dun_cluster_header_get_generation(const dun_cluster_header_t *header) { return header->generation; }

void dun_cluster_header_set_generation(dun_cluster_header_t *header, uint64_t generation) {
    if (header->generation == generation) return;
    header->generation = generation;
    dun_cluster_header_mark_modified(header, DUN_CLUSTER_MODIFIED_HEADER);
}

uint8_t dun_cluster_header_get_modified_type(const dun_cluster_header_t *header) { return header->modified_type; }
// Replaces the type outright, where dun_cluster_header_mark_modified adds to it. A caller can
// therefore also drop marks with it, so it has to know what was pending.
void dun_cluster_header_set_modified_type(dun_cluster_header_t *header, uint8_t type) { header->modified_type = type; }
bool dun_cluster_header_is_modified(const dun_cluster_header_t *header) {
    return header->modified_type != DUN_CLUSTER_MODIFIED_CLEAN;
}

// Marks add up: a header marked for its body and later for its header holds both bits. The clean
// value is masked out of the result so that it cannot remain beside them, and it is refused as an
// argument because dun_cluster_header_mark_clean is the way to set it.
void dun_cluster_header_mark_modified(dun_cluster_header_t *header, uint8_t bits) {
    TRM_ASSERT(bits != DUN_CLUSTER_MODIFIED_CLEAN, "Bad modified type.");
    header->modified_type = static_cast<uint8_t>((header->modified_type | bits) & ~DUN_CLUSTER_MODIFIED_CLEAN);
}

void dun_cluster_header_mark_clean(dun_cluster_header_t *header) { header->modified_type = DUN_CLUSTER_MODIFIED_CLEAN; }

dun_cluster_blocklets_t *dun_cluster_header_get_blocklets(const dun_cluster_header_t *header) { return header->table; }
uint32_t dun_cluster_header_get_blocklet_count(const dun_cluster_header_t *header) {
    return dun_cluster_blocklets_get_count(header->table);
}
uint32_t dun_cluster_header_get_tail_count(const dun_cluster_header_t *header) {
    return dun_cluster_blocklets_get_compacted_count(header->table);
}
uint32_t dun_cluster_header_get_invalid_count(const dun_cluster_header_t *header) {
    return dun_cluster_blocklets_get_corrupt_count(header->table);
}

// The compaction setting is handed on to the table, so the same blocklets can give another count
// after that setting changes.
uint32_t dun_cluster_header_get_unreferenced_count(const dun_cluster_header_t *header) {
    return dun_cluster_blocklets_get_unreferenced_count(header->table, !header_suspect_compacted(header));
}

uint64_t dun_cluster_header_get_unreferenced_length(const dun_cluster_header_t *header) {
    return dun_cluster_blocklets_get_unreferenced_length(header->table, !header_suspect_compacted(header));
}

void dun_cluster_header_get_blocklet_entry(const dun_cluster_header_t *header, uint32_t index,
                                           dun_cluster_blocklet_entry_t *entry) {
    dun_cluster_blocklets_get_entry(header->table, index, entry);
}

void dun_cluster_header_get_tail_entry(const dun_cluster_header_t *header, uint32_t index,
                                       dun_cluster_blocklet_entry_t *entry) {
    dun_cluster_blocklets_get_compacted_entry(header->table, index, entry);
}

// A tail entry goes into the compacted part of the table and gets no place in the map, so a lookup
// by hash does not lead to it. The header is not marked modified here.
void dun_cluster_header_add_tail_entry(dun_cluster_header_t *header, uint32_t length, uint32_t second_length,
                                       const dun_blocklet_hash_t *hash, uint32_t flags) {
    dun_cluster_blocklets_add_compacted(header->table, length, second_length, flags, hash);
}

// ---------------------------------------------------------------------------------------
// Lookup

uint32_t dun_cluster_header_find_prefix(const dun_cluster_header_t *header, uint64_t prefix) {
    // A hit means that the prefixes agree, no more; a caller that needs the whole hash to match
    // uses dun_cluster_header_find_hash.
    const void *found = hash_table_find(header->map, &prefix);
    if (found == nullptr) return DUN_CLUSTER_HEADER_NOT_FOUND;
    uint32_t index;
    // Copied bytewise, so the code does not depend on how the map aligns its values.
    memcpy(&index, found, sizeof index);
    // Stops a map that fell out of step with the table before the index is used to read an entry.
    TRM_ASSERT(index < dun_cluster_blocklets_get_count(header->table), "Out of bounds.");
    return index;
}

uint32_t dun_cluster_header_find_hash(const dun_cluster_header_t *header, const dun_blocklet_hash_t *hash) {
    const uint32_t index = dun_cluster_header_find_prefix(header, dun_blocklet_hash_get_prefix(hash));
    if (index == DUN_CLUSTER_HEADER_NOT_FOUND) return index;
    const uint8_t *stored = dun_cluster_blocklets_get_hash(header->table, index);
    // The map holds one index per prefix, so there is no second candidate to try: if the whole
    // hash differs here, the blocklet is not in this cluster.
    return memcmp(stored, dun_blocklet_hash_get_data(hash), header->hash_width) == 0 ? index
                                                                                    : DUN_CLUSTER_HEADER_NOT_FOUND;
}

bool dun_cluster_header_is_live(const dun_cluster_header_t *header, uint32_t index) {
    return dun_cluster_blocklets_is_referenced(header->table, index, header_suspect_compacted(header));
}

bool dun_cluster_header_has_room(const dun_cluster_header_t *header, uint32_t n, bool unreferenced_as_free) {
    return dun_cluster_blocklets_has_room(header->table, n, unreferenced_as_free);
}

uint64_t dun_cluster_header_get_live_end(const dun_cluster_header_t *header) {
    const bool judge_by_count = !header_suspect_compacted(header);
    // Walks back from the last entry and returns the end of the first referenced one it meets,
    // which relies on the entries lying in offset order. With ends at 300, 700 and 900 and the
    // last blocklet unreferenced, the result is 700. The decrement inside the test lets the
    // unsigned index stop after entry 0 and copes with an empty table; 0 then means that nothing
    // is referenced.
    for (uint32_t i = dun_cluster_blocklets_get_count(header->table); i-- > 0;) {
        if (dun_cluster_blocklets_is_referenced(header->table, i, judge_by_count)) {
            return uint64_t{dun_cluster_blocklets_get_offset(header->table, i)} +
                   dun_cluster_blocklets_get_stored_length(header->table, i);
        }
    }
    return 0;
}

array_t *dun_cluster_header_unreferenced_hashes(const dun_cluster_header_t *header) {
    // Sized for the blocklets counted as unreferenced; a cluster with none gives an empty list.
    const uint32_t expected = dun_cluster_header_get_unreferenced_count(header);
    array_t *hashes = expected != 0 ? array_create_min_length(sizeof(dun_blocklet_hash_t), expected)
                                    : array_create(sizeof(dun_blocklet_hash_t));
    const uint32_t count = dun_cluster_blocklets_get_count(header->table);
    for (uint32_t i = 0; i < count; i++) {
        if (dun_cluster_header_is_live(header, i) ||
            dun_cluster_blocklets_test_flags(header->table, i, DUN_BLOCKLET_NOT_LISTED)) {
            continue;
        }
        dun_blocklet_hash_t hash;
        dun_blocklet_hash_initialise(&hash, dun_cluster_blocklets_get_hash(header->table, i), header->hash_width);
        array_append(hashes, &hash);
    }
    return hashes;
}

// ---------------------------------------------------------------------------------------
// Changes

void dun_cluster_header_add_blocklet(dun_cluster_header_t *header, uint32_t length, uint32_t second_length,
                                     uint32_t offset, uint32_t stored_length, const dun_blocklet_hash_t *hash,
                                     uint32_t flags, uint32_t reference_count) {
    // The table takes the entry first, and the map then gets the index where it landed, count - 1.
    // A prefix already present ends in TRM_FAIL. Marking the header modified is left to the
    // caller.
    dun_cluster_header_check(header);
    dun_cluster_blocklets_add(header->table, reference_count, length, second_length, offset, stored_length, flags,
                              hash);
    header_map_put(header, dun_cluster_blocklets_get_count(header->table) - 1);
}

// Enters a blocklet that has no data in the body. Its stored length is 0 and the corrupt flag is
// forced on, so a read fails at the flag and does not look for an element. DUN_BLOCKLET_COMPACTED
// is taken out even if the caller passes it.
void dun_cluster_header_add_placeholder(dun_cluster_header_t *header, uint32_t length, uint32_t second_length,
                                        uint32_t offset, const dun_blocklet_hash_t *hash, uint32_t flags,
                                        uint32_t reference_count) {
    dun_cluster_header_add_blocklet(header, length, second_length, offset, 0, hash,
                                    (flags & ~DUN_BLOCKLET_COMPACTED) | DUN_BLOCKLET_CORRUPT, reference_count);
}

// Shifts the entries behind the placeholder down by one and puts it at the end. With 5 entries and
// *index 2, entries 3 and 4 become 2 and 3, and the placeholder becomes 4, which is also the new
// *index. Other indexes the caller holds from behind the old place are out of date afterwards.
void dun_cluster_header_move_placeholder_last(dun_cluster_header_t *header, uint32_t *index) {
    dun_cluster_header_check(header);
    dun_cluster_blocklets_t *table = header->table;
    const uint32_t count = dun_cluster_blocklets_get_count(table);
    const uint32_t n = *index;
    TRM_ASSERT(n < count, "Blocklet index out of range.");
    TRM_ASSERT(dun_cluster_blocklets_is_placeholder(table, n), "Not a placeholder blocklet.");
    // Already last, so nothing moves. Past this line the count is at least 2, on which the use of
    // count - 2 below depends.
    if (n == count - 1) return;
    dun_cluster_blocklet_entry_t placeholder;
    dun_cluster_blocklets_get_entry(table, n, &placeholder);
    // Kept aside and put back at the end, so that rewriting a corrupt entry in another place does
    // not pass for new corruption.
    const bool new_corruption = table->new_corruption != 0;
    dun_cluster_blocklet_entry_t moved;
    for (uint32_t i = n + 1; i < count; i++) {
        dun_cluster_blocklets_get_entry(table, i, &moved);
        dun_cluster_blocklets_set_entry(table, i - 1, &moved);
        const uint64_t prefix = dun_cluster_blocklets_get_hash_prefix(table, i - 1);
        const uint32_t slot = i - 1;
        // Uses hash_table_insert and not hash_table_insert_new, because the prefix is in the map
        // already and just its index changes.
        hash_table_insert(header->map, &prefix, &slot);
    }
    // The placeholder takes no space: at the end it starts where the last element ends.
    placeholder.offset = dun_cluster_blocklets_get_offset(table, count - 2) +
                         dun_cluster_blocklets_get_stored_length(table, count - 2);
    dun_cluster_blocklets_set_entry(table, count - 1, &placeholder);
    const uint64_t prefix = dun_cluster_blocklets_get_hash_prefix(table, count - 1);
    const uint32_t last = count - 1;
    hash_table_insert(header->map, &prefix, &last);
    dun_cluster_blocklets_set_new_corruption(table, new_corruption);
    *index = last;
}

errstack_t *dun_cluster_header_load_blocklets(dun_cluster_header_t *header, const uint8_t *image, uint32_t count,
                                              uint32_t tail_count) {
    dun_cluster_header_check(header);
    // The table is filled first, since the prefixes are read back from it, and the map is then
    // rebuilt from nothing. Tail entries are not put into the map.
    dun_cluster_blocklets_deserialise(header->table, image, count, tail_count);
    hash_table_clear(header->map);
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t prefix = dun_cluster_blocklets_get_hash_prefix(header->table, i);
        // An image can be damaged, so a double prefix is an error here and not the TRM_FAIL of
        // header_map_put. The header is emptied before the return, so that the caller is not left
        // with a map covering part of the table; its number survives the clearing and still serves
        // the message.
        if (!hash_table_insert_new(header->map, &prefix, &i)) {
            dun_cluster_header_clear(header);
            errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #5C0E81D3.");
            es_push(error, "Cluster %u header holds two blocklets whose hashes begin with %016lx.", header->number,
                    static_cast<unsigned long>(prefix));
            es_push(error, "%s", kHeaderCorruptText);
            return error;
        }
    }
    return nullptr;
}

// The header is marked modified only when the flags really change, so a read that confirms a good
// blocklet leaves it alone. For example, flags 5 with bits 4 become 1 when set is false, and stay
// 5 when it is true.
void dun_cluster_header_update_blocklet_flags(dun_cluster_header_t *header, uint32_t index, uint32_t bits,
                                              bool set) {
    const uint32_t old_flags = dun_cluster_blocklets_get_flags(header->table, index);
    const uint32_t new_flags = set ? old_flags | bits : old_flags & ~bits;
    if (new_flags == old_flags) return;
    dun_cluster_blocklets_set_flags(header->table, index, new_flags);
    dun_cluster_header_mark_modified(header, DUN_CLUSTER_MODIFIED_HEADER);
}

void dun_cluster_header_set_reference_count(dun_cluster_header_t *header, log_t *log,
                                            dun_statistics_t *statistics, uint32_t index, uint32_t count,
                                            dun_statistics_operation_t *operation) {
    dun_cluster_header_check(header);
    dun_cluster_blocklets_t *table = header->table;
    const uint32_t old_count = dun_cluster_blocklets_get_reference_count(table, index);
    if (operation != nullptr) dun_statistics_operation_add(operation, 0, 0, 0);
    // An unchanged count stops here: the statistics stay as they are and the header is not marked
    // modified.
    if (count == old_count) return;
    const uint32_t flags = dun_cluster_blocklets_get_flags(table, index);
    const int64_t second = dun_cluster_blocklets_get_second_length(table, index);
    const bool compressed = (flags & DUN_BLOCKLET_COMPRESSED) != 0;
    const int64_t stored = dun_cluster_blocklets_get_stored_length(table, index);
    // An element is the data plus its 4-byte length word. A compressed blocklet of 1000 bytes
    // stored in 300 gives an element of 1004 and a post of 300; uncompressed, both are 1004. The
    // signed 64-bit types allow the amounts to be negated below.
    const int64_t element = int64_t{dun_cluster_blocklets_get_length(table, index)} + 4;
    const int64_t post = compressed ? stored : element;
    if (statistics != nullptr) {
        // Tenure statistics move only when the count crosses the threshold. If that is 100, going
        // from 99 to 100 adds one blocklet and its second length, 100 to 99 takes them off, and
        // 100 to 120 changes nothing.
        const uint32_t threshold = header_tenure_threshold(header);
        if (old_count < threshold && count >= threshold) {
            dun_statistics_add2(statistics, log, DUN_STAT_TENURE_BLOCKLETS, 1, DUN_STAT_TENURE_BYTES, second);
        } else if (old_count >= threshold && count < threshold) {
            dun_statistics_add2(statistics, log, DUN_STAT_TENURE_BLOCKLETS, -1, DUN_STAT_TENURE_BYTES, -second);
        }
        // True when exactly one of the two counts is 0. A change from 3 to 2 does not touch these
        // statistics.
        if ((old_count == 0) != (count == 0)) {
            // The list below counts a live blocklet; going to 0 subtracts it (the deleted
            // statistics grow), coming back adds it.
            const int64_t sign = count == 0 ? -1 : 1;
            const bool limited = (flags & DUN_BLOCKLET_BUDGET_LIMITED) != 0;
            const bool duplicate = (flags & DUN_BLOCKLET_DUPLICATE) != 0;
            // Amounts are written as for a blocklet that comes back. For one stored in 300 bytes
            // that drops to 0, the sign of -1 changes the data blocklets by -1 and the deleted
            // bytes by -1 * -300 = 300; coming back reverses both.
            const dun_statistics_pair_t pairs[] = {
                {DUN_STAT_BUDGET_LIMITED_BLOCKLETS, limited ? 1 : 0},
                {DUN_STAT_BUDGET_LIMITED_BYTES, limited ? second : 0},
                {DUN_STAT_COMPRESS_BLOCKLETS, compressed ? 1 : 0},
                {DUN_STAT_COMPRESS_INPUT_BYTES, compressed ? element : 0},
                {DUN_STAT_COMPRESS_OUTPUT_BYTES, compressed ? stored : 0},
                {DUN_STAT_DATA_BLOCKLETS, 1},
                {DUN_STAT_DATA_BYTES, second},
                {DUN_STAT_DELETED_BLOCKLETS, -1},
                {DUN_STAT_DELETED_BYTES, -stored},
                {DUN_STAT_DUPLICATE_BLOCKLETS, duplicate ? 1 : 0},
                {DUN_STAT_DUPLICATE_BYTES, duplicate ? second : 0},
                {DUN_STAT_SERIALISED_PRE_DATA_BYTES, element},
                {DUN_STAT_SERIALISED_POST_DATA_BYTES, post},
            };
            for (const dun_statistics_pair_t &pair : pairs) {
                if (pair.amount != 0) dun_statistics_add(statistics, log, pair.number, sign * pair.amount);
            }
            if (count != 0) dun_statistics_add(statistics, log, DUN_STAT_RESURRECTED_BLOCKLETS, 1);
        }
    }
    // The operation is given the sizes on the drop to 0 only, and whether or not statistics were
    // passed.
    if (operation != nullptr && old_count != 0 && count == 0) {
        dun_statistics_operation_add(operation, 0, static_cast<uint64_t>(element), static_cast<uint64_t>(post));
    }
    // Stored after the statistics, which were worked out from the old count and the new one.
    dun_cluster_blocklets_set_reference_count(table, index, count);
    dun_cluster_header_mark_modified(header, DUN_CLUSTER_MODIFIED_HEADER);
}

uint32_t dun_cluster_header_add_references(dun_statistics_t *statistics, log_t *log, dun_cluster_header_t *header,
                                           uint32_t index, uint32_t amount) {
    const uint32_t threshold = header_tenure_threshold(header);
    const uint32_t old_count = dun_cluster_blocklets_get_reference_count(header->table, index);
    if (old_count >= threshold) return old_count;
    uint32_t count = old_count + amount;
    // The 32-bit sum can wrap: 5 + 4294967295 gives 4, which is below the old count and is caught
    // by that. A wrapped sum and one above the threshold both end at the threshold, so with a
    // threshold of 100, 98 + 5 gives 100 and the blocklet is tenured from then on.
    if (count < old_count || count > threshold) count = threshold;
    dun_cluster_header_set_reference_count(header, log, statistics, index, count, nullptr);
    return count;
}

uint32_t dun_cluster_header_lower_references(dun_statistics_t *statistics, log_t *log, dun_cluster_header_t *header,
                                             uint32_t index, uint32_t decrement,
                                             dun_statistics_operation_t *operation, bool *suspect) {
    *suspect = false;
    const uint32_t old_count = dun_cluster_blocklets_get_reference_count(header->table, index);
    if (operation != nullptr) dun_statistics_operation_add(operation, 0, 0, 0);
    // A tenured count is not exact, because additions stopped at the threshold. Lowering it could
    // bring a blocklet to 0 while references to it remain.
    if (old_count >= header_tenure_threshold(header)) return old_count;
    // This wraps when the decrement is the larger one, but the branch below then replaces the
    // value with 0 before it is used. A count of 2 lowered by 5 ends as 0 with *suspect set to
    // true.
    uint32_t count = old_count - decrement;
    if (old_count < decrement) {
        rope_t *text = dun_cluster_blocklets_to_text(header->table, index);
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Cluster %u contains a blocklet with hash %s, whose reference count was too low. Reference count "
                "was %u, decrement was %u. Flagged as suspect.",
                header->number, rope_get_data(text), old_count, decrement);
        rope_destroy(text);
        *suspect = true;
        // The pass over the cluster is skipped when this blocklet is suspect already.
        // dun_cluster_header_distrust_references flags every entry present, so a further shortfall
        // on one of them just logs its own warning.
        if (!dun_cluster_blocklets_test_flags(header->table, index, DUN_BLOCKLET_SUSPECT)) {
            dun_cluster_header_distrust_references(header, log);
        }
        count = 0;
    }
    dun_cluster_header_set_reference_count(header, log, statistics, index, count, operation);
    return count;
}

void dun_cluster_header_distrust_references(dun_cluster_header_t *header, log_t *log) {
    dun_cluster_header_check(header);
    const uint32_t count = dun_cluster_blocklets_get_count(header->table);
    // One wrong count puts the others in doubt, so the flag goes on each blocklet of the cluster
    // and not just on the one that was found.
    for (uint32_t i = 0; i < count; i++) {
        dun_cluster_header_update_blocklet_flags(header, i, DUN_BLOCKLET_SUSPECT, true);
    }
    // The state is shared beyond this header, so the long warning appears once while the state
    // stays at 1, however many clusters come through here.
    if (dun_states_get(header->states, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 1) {
        dun_states_set(header->states, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Cluster blocklet reference counts are now untrusted. It is possible data loss has already occurred "
                "and there is a risk of future data loss until a \"blocklet_references\" or "
                "\"blocklet_references_online\" verify is completed.");
    }
}

void dun_cluster_header_note_new_invalid(dun_cluster_header_t *header, const dun_cluster_header_t *previous) {
    dun_cluster_header_check(header);
    dun_cluster_header_check(previous);
    // A mark on the previous header is carried over and makes the search below unnecessary.
    bool fresh = previous->table->new_corruption != 0;
    const uint32_t count = dun_cluster_blocklets_get_count(header->table);
    for (uint32_t i = 0; i < count && !fresh; i++) {
        if (!dun_cluster_blocklets_test_flags(header->table, i, DUN_BLOCKLET_CORRUPT)) continue;
        dun_blocklet_hash_t hash;
        dun_blocklet_hash_initialise(&hash, dun_cluster_blocklets_get_hash(header->table, i), header->hash_width);
        // Matched by hash and not by index, since a blocklet may have another place in the
        // previous table. A corrupt blocklet that the previous header does not have at all counts
        // as new corruption too.
        const uint32_t before = dun_cluster_header_find_hash(previous, &hash);
        fresh = before == DUN_CLUSTER_HEADER_NOT_FOUND ||
                !dun_cluster_blocklets_test_flags(previous->table, before, DUN_BLOCKLET_CORRUPT);
    }
    // Written for both outcomes, so a mark left in this table from before is also taken back.
    dun_cluster_blocklets_set_new_corruption(header->table, fresh);
}

// ---------------------------------------------------------------------------------------
// Summaries

uint32_t dun_cluster_header_get_summary_flags(const dun_cluster_header_t *header, uint32_t *second) {
    // The bits are worked out from the table's counters at each call and are stored nowhere, so
    // they cannot fall behind a change of blocklet flags or reference counts.
    const dun_cluster_blocklets_t *table = header->table;
    uint32_t flags = 0;
    if (dun_cluster_blocklets_get_corrupt_count(table) != 0) flags |= DUN_CLUSTER_FLAG_CORRUPT;
    if (dun_cluster_blocklets_get_skipped_compression_count(table) != 0) flags |= DUN_CLUSTER_FLAG_SKIPPED_COMPRESSION;
    if (dun_cluster_blocklets_get_skipped_dedupe_count(table) != 0) flags |= DUN_CLUSTER_FLAG_SKIPPED_DEDUPE;
    if (dun_cluster_blocklets_get_rcvol_count(table) != 0) flags |= DUN_CLUSTER_FLAG_RCVOL;
    if (dun_cluster_header_get_unreferenced_count(header) != 0) flags |= DUN_CLUSTER_FLAG_SKIPPED_COMPACTION;
    if (second != nullptr) *second = flags | DUN_CLUSTER_FLAG_SKIPPED_COMPACTION;
    return flags;
}

uint64_t dun_cluster_header_get_memory_size(const dun_cluster_header_t *header) {
    // Adds up what the header owns. The settings and the states are borrowed and not counted, in
    // line with dun_cluster_header_destroy, which does not free them.
    return dun_cluster_blocklets_get_memory_size(header->table) + hash_table_get_memory_size(header->map) +
           sizeof *header;
}

// ---------------------------------------------------------------------------------------
// Blocklet data

errstack_t *dun_cluster_header_decompress_stored(dun_cluster_header_t *header, log_t *log,
                                                 dun_cluster_context_t *context, const uint8_t *stored,
                                                 uint64_t stored_length, uint64_t *length) {
    *length = 0;
    // The result goes into the context's buffer and replaces what an earlier decode left there, so
    // a caller copies the data out before it decodes the next blocklet. On success *length
    // includes the leading length word.
    errstack_t *error = nullptr;
    if (stored_length < 4) {
        error = es_create(DUN_ERROR_CORRUPT, "Compressed blocklet in cluster %u is corrupt.", header->number);
    } else {
        error = dun_wrapper_compress_decode(log, stored + 4, stored_length - 4, context->buffer, context->buffer_size,
                                            length);
        if (error == nullptr) return nullptr;
        switch (es_get_code(error)) {
        case COMPRESS_ERROR_CORRUPT:
        case COMPRESS_ERROR_DECODER:
        case COMPRESS_ERROR_HEADER:
        // A block that claims more than the largest blocklet element is as corrupt as one that
        // fails its checksum.
        case COMPRESS_ERROR_SPACE:
            es_set_code(error, DUN_ERROR_CORRUPT);
            es_push(error, "Compressed blocklet in cluster %u is corrupt.", header->number);
            break;
        // Another code is handed on unchanged, without the corrupt texts, and the buffer is not
        // cleared in that case.
        default:
            return error;
        }
    }
    // Both corrupt cases come here, the element that is too short and the block that cannot be
    // decoded. Clearing the buffer and the length keeps partly decoded bytes from being taken for
    // data.
    es_push(error, "%s", kHeaderCorruptText);
    memset(context->buffer, 0, context->buffer_size);
    *length = 0;
    return error;
}

errstack_t *dun_cluster_header_check_decompressed(dun_cluster_header_t *header, log_t *log, uint32_t index,
                                                  uint64_t length, uint64_t decompressed_length) {
    if (decompressed_length >= length + 4) return nullptr;
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #%s.", "F42968B5");
    es_push(error, "Cluster %u contains a corrupt blocklet.", header->number);
    es_push(error, "%s", kHeaderCorruptText);
    // With the flag set, the next read of this blocklet ends in header_corrupt_blocklet and does
    // not decode it again.
    dun_cluster_header_update_blocklet_flags(header, index, DUN_BLOCKLET_CORRUPT, true);
    DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.", header->number,
            "F42968B5");
    return error;
}

// For a caller that holds the plain data itself, without the length word. The signature object
// must use the header's hash function: with another one the digest would differ and a good
// blocklet would be flagged as corrupt. The result changes the flag in both directions, as
// header_check_digest does.
errstack_t *dun_cluster_header_verify_hash(dun_cluster_header_t *header, log_t *log, sgf_t *signature,
                                           uint32_t index, const void *data, uint64_t length, bool compressed,
                                           bool fatal) {
    uint8_t digest[SG_MAX_WIDTH];
    sg_digest(signature, data, length, digest);
    return header_check_digest(header, log, index, digest, compressed, fatal);
}

namespace {

// Serves the requests in order until the first failure. Decoded blocklets are delivered
// unchecked; plain ones are hashed a batch at a time on the processor's vector lanes before
// they are served (the batch only computes digests, so serving in order afterwards behaves as
// hashing each one just before its copy). Without `unchecked_out` the decoded ones of each
// batch are checked before the next batch is served; otherwise *unchecked_out says whether
// any was delivered unchecked.
errstack_t *header_get_blocklets_data(dun_cluster_header_t *header, log_t *log, trm_compress_set_t decompress,
                                      dun_cluster_context_t *context, uint64_t segment_start,
                                      uint64_t segment_length, const uint8_t *segment,
                                      dun_cluster_blocklet_request_t *requests, uint64_t request_count,
                                      bool *unchecked_out) {
    dun_cluster_header_check(header);
    if (unchecked_out != nullptr) *unchecked_out = false;
    // Returns before a context is made, so an empty call allocates nothing and adds no metric.
    if (request_count == 0) return nullptr;
    const uint64_t started = trm_metrics_now();
    // A caller without a context gets one for the length of this call. No return stands between
    // here and the destroy after the loop, so a new early return would have to free it.
    dun_cluster_context_t *own = context == nullptr ? dun_cluster_context_create(header->settings) : nullptr;
    if (own != nullptr) context = own;
    // The value 1 alone makes a failed check fatal; with another value the error is returned.
    const bool fatal = dun_settings_get_integer(header->settings, DUN_SETTING_VerifyBlockletsOnRead_) == 1;

    // The batch size bounds the arrays on the stack, however many requests there are. digest_of
    // leads from a place in the batch to its digest, with -1 for a request that has none.
    constexpr uint64_t kBatch = 64;
    sg_many_record_t records[kBatch];
    uint8_t digests[kBatch][SG_MAX_WIDTH];
    int32_t digest_of[kBatch];
    errstack_t *error = nullptr;
    // Stands for "no request yet", so that the first request is not taken for a repeat.
    uint32_t previous = DUN_CLUSTER_HEADER_NOT_FOUND;
    for (uint64_t first = 0; first < request_count && error == nullptr; first += kBatch) {
        const uint64_t end = first + kBatch < request_count ? first + kBatch : request_count;
        uint64_t batched = 0;
        // The hashing loop runs ahead of the serving loop with its own cursor. Both start the
        // batch from the same index, so when requests 63 and 64 name the same blocklet, both loops
        // see a repeat across the batch border. If they disagreed, a plain blocklet could be
        // served without its digest.
        uint32_t before = previous;
        for (int32_t &slot : digest_of) slot = -1;
        for (uint64_t i = first; i < end; i++) {
            const uint32_t index = requests[i].index;
            TRM_ASSERT(index < dun_cluster_blocklets_get_count(header->table), "Blocklet is out of bounds.");
            const uint32_t flags = dun_cluster_blocklets_get_flags(header->table, index);
            const bool repeat = index == before;
            before = index;
            if (flags & DUN_BLOCKLET_CORRUPT) break;   // the call ends there
            // A compressed blocklet has no plain data to hash at this point, and a repeat is
            // covered by the request before it.
            if ((flags & DUN_BLOCKLET_COMPRESSED) || repeat) continue;
            const uint8_t *element = header_element(header, index, segment_start, segment_length, segment);
            records[batched] = {element + 4, dun_cluster_blocklets_get_length(header->table, index), digests[batched]};
            // For the blocklets 7, 7, 9 and 12, with 9 compressed and the others plain, the slots
            // become 0, -1, -1 and 1, and two digests are computed.
            digest_of[i - first] = static_cast<int32_t>(batched++);
        }
        // A single blocklet goes through the thread's signature object: the lanes' set-up does
        // not pay for one buffer.
        if (batched == 1) {
            sg_digest(context->signature, records[0].data, records[0].length, records[0].digest);
        } else {
            sg_many(header->signature, records, batched);
        }
        g_cluster_header_read_hashes.fetch_add(batched, std::memory_order_relaxed);
        uint64_t served = first;
        for (uint64_t i = first; i < end && error == nullptr; i++) {
            const bool repeat = requests[i].index == previous;
            previous = requests[i].index;
            const int32_t slot = digest_of[i - first];
            error = header_serve_request(header, log, decompress, context, segment_start, segment_length, segment,
                                         &requests[i], repeat, slot >= 0 ? digests[slot] : nullptr, fatal);
            // Ends one past the last request that succeeded. The failed one is left out, as its
            // buffer may not have been filled.
            if (error == nullptr) served = i + 1;
        }
        if (unchecked_out != nullptr) {
            // The scan ends at the first marked request. Later batches see the true value and do
            // not reset it.
            for (uint64_t i = first; i < served && !*unchecked_out; i++) *unchecked_out = requests[i].unchecked != 0;
        } else {
            // A failed check comes before the failure that ended the batch.
            if (errstack_t *check = dun_cluster_header_check_delivered(header, log, requests + first, served - first)) {
                // One error can be returned, so the one from serving is destroyed here and does
                // not leak.
                if (error != nullptr) es_destroy(error);
                error = check;
            }
        }
    }
    if (own != nullptr) dun_cluster_context_destroy(own);
    trm_metrics_add("cluster header get blocklets data", started);
    return error;
}

}  // namespace

errstack_t *dun_cluster_header_get_blocklets_data(dun_cluster_header_t *header, log_t *log,
                                                  trm_compress_set_t decompress, dun_cluster_context_t *context,
                                                  uint64_t segment_start, uint64_t segment_length,
                                                  const uint8_t *segment, dun_cluster_blocklet_request_t *requests,
                                                  uint64_t request_count) {
    // With NULL as the last argument, a successful return means that the decoded blocklets have
    // passed their hash check as well.
    return header_get_blocklets_data(header, log, decompress, context, segment_start, segment_length, segment,
                                     requests, request_count, nullptr);
}

errstack_t *dun_cluster_header_get_blocklets_data_unchecked(dun_cluster_header_t *header, log_t *log,
                                                            trm_compress_set_t decompress,
                                                            dun_cluster_context_t *context, uint64_t segment_start,
                                                            uint64_t segment_length, const uint8_t *segment,
                                                            dun_cluster_blocklet_request_t *requests,
                                                            uint64_t request_count, bool *unchecked) {
    // When *unchecked comes back true, the caller has to pass the same requests to
    // dun_cluster_header_check_delivered before it uses their data. That can be so after an error
    // too, for the requests served before it.
    return header_get_blocklets_data(header, log, decompress, context, segment_start, segment_length, segment,
                                     requests, request_count, unchecked);
}

errstack_t *dun_cluster_header_check_delivered(dun_cluster_header_t *header, log_t *log,
                                               dun_cluster_blocklet_request_t *requests, uint64_t request_count) {
    // Finishes a read that delivered decoded blocklets unchecked. The marks are cleared on the
    // way, so a second call over the same requests finds nothing left to do.
    dun_cluster_header_check(header);
    const bool fatal = dun_settings_get_integer(header->settings, DUN_SETTING_VerifyBlockletsOnRead_) == 1;
    constexpr uint64_t kBatch = 64;
    sg_many_record_t records[kBatch];
    uint8_t digests[kBatch][SG_MAX_WIDTH];
    uint64_t request_of[kBatch];
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < request_count;) {
        uint64_t batched = 0;
        // Gathers up to 64 marked requests and passes over the others, leaving i where the next
        // batch goes on. If 100 of 200 requests are marked, the batches hold 64 and 36.
        for (; i < request_count && batched < kBatch; i++) {
            const dun_cluster_blocklet_request_t &request = requests[i];
            if (request.unchecked == 0) continue;
            // The length is that of the plain data: both decode paths set it to the blocklet's
            // length and leave the length word out of the buffer, which is what the stored hash
            // covers.
            records[batched] = {request.buffer, request.length, digests[batched]};
            // Keeps the way back from a digest to its request, since passed-over requests make the
            // two positions differ.
            request_of[batched++] = i;
        }
        sg_many(header->signature, records, batched);
        g_cluster_header_read_hashes.fetch_add(batched, std::memory_order_relaxed);
        for (uint64_t k = 0; k < batched; k++) {
            dun_cluster_blocklet_request_t &request = requests[request_of[k]];
            request.unchecked = 0;
            // Once one check has failed, later digests are not compared. A second corrupt blocklet
            // is therefore neither flagged nor logged by this call.
            if (error == nullptr) {
                error = header_check_digest(header, log, request.index, digests[k], true, fatal);
            }
            // Data that failed its check, or was not checked once one failed, is not handed on.
            if (error != nullptr) memset(request.buffer, 0, request.length);
        }
    }
    return error;
}

uint64_t dun_cluster_header_read_hash_count(void) {
    // A running total for the whole process, so a caller measures one piece of work by the
    // difference between two readings; reads on other threads are in it too.
    return g_cluster_header_read_hashes.load(std::memory_order_relaxed);
}
