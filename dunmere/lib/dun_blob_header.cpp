// The BLOB header object and its record: probe, reads, writes, the upgrade of stored fixed
// parts, the append accounting, flags and the text dump.
#include "dunmere/lib/dun_blob_header.h"

#include <string.h>

#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_quarantine.h"

// One BLOB header in memory, with its tag held in a separate buffer that it owns. The record
// fields are filled by creation, by a read or by the accounting calls, and go back to bytes in the
// layout that version names. The guard words at both ends let dun_blob_header_check catch a stale
// or overwritten object. There is no lock, so callers that share a header must serialise their
// calls.
struct dun_blob_header {
    uint32_t head_guard;
    // Layout used when the header is written: a header read from a record keeps that record's
    // version until dun_blob_header_serialise is told not to keep it.
    uint64_t version;
    // May be above zero only while blocklet_references is also above zero; bhdr_keep_invariant
    // asserts this and the version 3 read refuses a record that breaks it.
    uint32_t blob_references;
    uint32_t blocklet_references;
    uint64_t blocklet_count;
    uint64_t metadata_blocklet_count;
    uint64_t length;
    uint64_t metadata_length;
    uint32_t flags;
    // Allocated by bhdr_allocate and freed by dun_blob_header_destroy. A plain struct copy would
    // give two headers the same buffer, so copies go through bhdr_copy_fields.
    uint8_t *tag;
    uint64_t tag_width;
    // Not part of the record: the reader's caller supplies it, and the write leaves it out.
    uint32_t serial;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t sequence;
    // Where the next blocklet must start to count as linear. It is 0 in a created or freshly read
    // header, because no record carries it.
    uint64_t next_expected_offset;   // memory only
    uint64_t non_linear_segments;
    // Kept apart from modified so that a caller can tell a change of the BLOB reference count
    // alone from a change of other fields.
    bool blob_references_modified;
    bool modified;
    uint32_t tail_guard;
};

namespace {

// Bytes of the MD5 that ends a full record, after the fixed part and the tag.
constexpr uint64_t kBhdrDigest = 16;

struct BhdrFlagName {
    uint32_t flag;
    const char *name;
};
// Serves two purposes: its order is the order of names in the flags text, and
// dun_blob_header_check_flag accepts only flags listed here. A new flag must be added here before
// it can be set or tested.
constexpr BhdrFlagName kBhdrFlagNames[] = {
    {DUN_BLOB_FLAG_POSSIBLY_CORRUPT, "Possibly Corrupt"},
    {DUN_BLOB_FLAG_CANCELLED, "Cancelled"},
    {DUN_BLOB_FLAG_PARTIAL, "Partial"},
    {DUN_BLOB_FLAG_FILTERED, "Filtered"},
    {DUN_BLOB_FLAG_FULL_HASH, "Full hash"},
    {DUN_BLOB_FLAG_SKIPPED_FILTER, "Skipped filter"},
    {DUN_BLOB_FLAG_BUDGET_LIMITED, "Budget limited"},
    {DUN_BLOB_FLAG_SUPPORT_NON_LINEAR, "Support non-linear"},
    {DUN_BLOB_FLAG_NON_LINEAR, "Non-linear"},
    {DUN_BLOB_FLAG_NEW_STATS, "New stats"},
    {DUN_BLOB_FLAG_REFERENCES_REQUIRED, "References required"},
};

void bhdr_keep_invariant(const dun_blob_header_t *header) {
    TRM_ASSERT(header->blob_references == 0 || header->blocklet_references != 0,
               "Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
}

// Returns a zeroed header with guards set and a zeroed tag buffer. The zeroes matter to callers:
// fields that an older record lacks, and the tail of a tag shorter than the width, are left as
// they are here.
dun_blob_header_t *bhdr_allocate(uint64_t tag_width) {
    auto *header = static_cast<dun_blob_header_t *>(trm_mem_alloc(sizeof(dun_blob_header_t)));
    memset(header, 0, sizeof *header);
    header->head_guard = DUN_BLOB_HEADER_GUARD_HEAD;
    header->tag_width = tag_width;
    // A width of 0 still gets one byte, so the tag pointer refers to a real allocation that
    // destroy can free like any other.
    header->tag = static_cast<uint8_t *>(trm_mem_alloc(tag_width == 0 ? 1 : tag_width));
    memset(header->tag, 0, tag_width == 0 ? 1 : tag_width);
    header->tail_guard = DUN_BLOB_HEADER_GUARD_TAIL;
    return header;
}

// Whether the record of version `version` at `bytes` carries its MD5 after fixed part and tag.
bool bhdr_digest_matches(const uint8_t *bytes, uint64_t available, uint32_t version, uint64_t tag_width) {
    // The version must already be known to be 1, 2 or 3, since the size lookup fails on others.
    // With a 16-byte tag, version 1 covers 41 + 16 = 57 bytes and the record needs 57 + 16 = 73.
    const uint64_t covered = dun_blob_header_get_version_size(version) + tag_width;
    // Checked before the digest is touched, so a truncated record counts as a mismatch and nothing
    // is read past its end.
    if (available < covered + kBhdrDigest) {
        return false;
    }
    return dun_wrapper_digest_matches(nullptr, bytes, covered, bytes + covered);
}

errstack_t *bhdr_not_a_record(const char *text) { return es_create(DUN_ERROR_CORRUPT, "%s", text); }

// Copies the whole struct, including the modified marks and the expected offset, but keeps the
// target's own tag buffer. Both headers must have the same tag width, because the source's width
// decides how many bytes go into the target's buffer.
void bhdr_copy_fields(dun_blob_header_t *target, const dun_blob_header_t *source) {
    // Saved because the memcpy below overwrites the pointer; without it the target's buffer would
    // leak and the source's would be freed twice.
    uint8_t *tag = target->tag;
    memcpy(target, source, sizeof *target);
    target->tag = tag;
    memcpy(target->tag, source->tag, source->tag_width);
}

}  // namespace

void dun_blob_header_check(const dun_blob_header_t *header) {
    TRM_ASSERT(header != nullptr, "BLOB header is NULL.");
    TRM_ASSERT(header->head_guard == DUN_BLOB_HEADER_GUARD_HEAD, "BLOB header mag1.");
    TRM_ASSERT(header->tail_guard == DUN_BLOB_HEADER_GUARD_TAIL, "BLOB header mag2.");
}

// ---------------------------------------------------------------------------------------
// Creation, copies and destruction

dun_blob_header_t *dun_blob_header_create(const dun_settings_t *settings) {
    dun_blob_header_t *header = bhdr_allocate(dun_settings_get_tag_width(settings));
    header->version = DUN_BLOB_HEADER_CURRENT_VERSION;
    // A new header starts with one reference of each kind, which satisfies the rule on the two
    // counts. It is not marked as modified.
    header->blob_references = 1;
    header->blocklet_references = 1;
    return header;
}

dun_blob_header_t *dun_blob_header_duplicate(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    dun_blob_header_t *copy = bhdr_allocate(header->tag_width);
    bhdr_copy_fields(copy, header);
    return copy;
}

void dun_blob_header_assign(dun_blob_header_t *target, const dun_blob_header_t *source) {
    dun_blob_header_check(target);
    dun_blob_header_check(source);
    // The target's buffer is not resized, so a wider source tag would run past its end.
    TRM_ASSERT(target->tag_width == source->tag_width, "Incompatible tag widths. ");
    bhdr_copy_fields(target, source);
}

void dun_blob_header_destroy(dun_blob_header_t *header) {
    dun_blob_header_check(header);
    // The dead values are written before the memory is freed, so a later use of the stale pointer
    // fails the guard check for as long as the memory keeps them.
    header->head_guard = DUN_BLOB_HEADER_DEAD_HEAD;
    header->tail_guard = DUN_BLOB_HEADER_DEAD_TAIL;
    trm_mem_free(header->tag);
    trm_mem_free(header);
}

// ---------------------------------------------------------------------------------------
// Records

uint64_t dun_blob_header_get_version_size(uint64_t version) {
    switch (version) {
    case 1: return DUN_BLOB_HEADER_V1_SIZE;
    case 2: return DUN_BLOB_HEADER_V2_SIZE;
    case 3: return DUN_BLOB_HEADER_V3_SIZE;
    default: break;
    }
    TRM_FAIL("Invalid BLOB header version.");
    return 0;
}

uint64_t dun_blob_header_current_version(void) { return DUN_BLOB_HEADER_CURRENT_VERSION; }
// Names the version 3 size directly, so it has to be changed together with
// DUN_BLOB_HEADER_CURRENT_VERSION.
uint64_t dun_blob_header_current_size(void) { return DUN_BLOB_HEADER_V3_SIZE; }

// Depends on the header's present version, so the result changes when serialisation raises it.
// With a 16-byte tag a version 2 record takes 81 + 16 + 16 = 113 bytes and a version 3 record 104
// + 16 + 16 = 136.
uint64_t dun_blob_header_get_serialised_size(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->tag_width + dun_blob_header_get_version_size(header->version) + kBhdrDigest;
}

// Returns the record version found at the bytes, or 0 when there is none. Records come in two
// forms: one starts with the magic number and its version, the other with eight zero bytes, where
// the version has to be worked out from the length or the digest. The tag width matters only when
// the checksum is verified.
uint32_t dun_blob_header_probe(const void *bytes, uint64_t available, uint32_t mode, uint64_t tag_width) {
    if (bytes == nullptr || available < 8) {
        return 0;
    }
    const auto *p = static_cast<const uint8_t *>(bytes);
    const uint32_t magic = dun_get_be32(p);
    const uint32_t version = dun_get_be32(p + 4);
    if (magic == DUN_BLOB_HEADER_MAGIC) {
        // Without checksum verification the stored number is returned unchecked and may be above
        // 3, so callers must test the range themselves.
        if (mode != DUN_BLOB_HEADER_VERIFY_CHECKSUM) {
            return version;
        }
        // The range test comes first because the digest check looks up the size of the version,
        // which fails on an unknown one.
        return version >= 1 && version <= 3 && bhdr_digest_matches(p, available, version, tag_width) ? version : 0;
    }
    if (magic != 0 || version != 0) {
        return 0;
    }
    // Nothing in the zero form names the version, so the place of a matching digest decides. With
    // a 16-byte tag it is sought at offset 81 + 16 = 97 for version 2, then at 41 + 16 = 57 for
    // version 1.
    if (mode == DUN_BLOB_HEADER_VERIFY_CHECKSUM) {
        if (bhdr_digest_matches(p, available, 2, tag_width)) return 2;
        return bhdr_digest_matches(p, available, 1, tag_width) ? 1 : 0;
    }
    if (mode == DUN_BLOB_HEADER_DETECT_VERSION) {
        // Here the length is the only clue, so the caller must pass the fixed part alone: exactly
        // 41 bytes means version 1, and any other length is taken as version 2.
        return available == DUN_BLOB_HEADER_V1_SIZE ? 1 : 2;
    }
    return 0;
}

// Builds a header from a fixed part and a tag held in separate blocks, without checking a digest.
// Missing or empty blocks are program errors, while bad contents return a corrupt error and leave
// *out NULL. On success the caller owns the header, which keeps no pointer into either block.
errstack_t *dun_blob_header_read(const dun_settings_t *settings, const block_t *fixed, const block_t *tag,
                                 uint32_t serial, log_t *, dun_blob_header_t **out) {
    TRM_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    TRM_ASSERT(fixed != nullptr && block_get_length(fixed) != 0, "Null data passed.");
    TRM_ASSERT(tag != nullptr && block_get_length(tag) != 0, "No tag passed.");
    const auto *p = static_cast<const uint8_t *>(block_get_address(fixed));
    const uint64_t available = block_get_length(fixed);
    const uint32_t version = dun_blob_header_probe(p, available, DUN_BLOB_HEADER_DETECT_VERSION, 0);
    // The probe gives 0 for such a block too, but this test must come before the magic number is
    // read, and it gives the more exact message.
    if (available < 8) {
        return bhdr_not_a_record("BLOB header too short.");
    }
    const uint32_t magic = dun_get_be32(p);
    const bool magic_form = magic == DUN_BLOB_HEADER_MAGIC;
    if (version < 1 || version > 3) {
        return bhdr_not_a_record(magic_form ? "BLOB header version not supported." : "BLOB header magic number mismatch.");
    }
    // Protects the fixed-offset reads below. A zero-form block of 60 bytes, for example, is taken
    // as version 2 and refused here because that needs 81.
    if (available < dun_blob_header_get_version_size(version)) {
        return bhdr_not_a_record("BLOB header too short.");
    }

    // Created only after the length checks, so the earlier error returns have nothing to free.
    dun_blob_header_t *header = dun_blob_header_create(settings);
    header->length = dun_get_be64(p + 8);
    header->blocklet_count = dun_get_be64(p + 16);
    if (version == 3) {
        header->blob_references = dun_get_be32(p + 24);
        header->unique_clusters = dun_get_be32(p + 28);
        header->lowest_cluster = dun_get_be32(p + 32);
        header->highest_cluster = dun_get_be32(p + 36);
        header->sequence = dun_get_be64(p + 40);
        header->blocklet_references = dun_get_be32(p + 48);
        header->metadata_blocklet_count = dun_get_be64(p + 52);
        header->metadata_length = dun_get_be64(p + 60);
        header->flags = dun_get_be32(p + 68);
        header->non_linear_segments = dun_get_be64(p + 72);
        // Stored counts are damaged data rather than a program error, so this returns an error
        // where bhdr_keep_invariant would assert. The header already exists and must be destroyed
        // first.
        if (header->blob_references != 0 && header->blocklet_references == 0) {
            dun_blob_header_destroy(header);
            return bhdr_not_a_record("BLOB header has BLOB references but no blocklet references.");
        }
    } else {
        header->blob_references = dun_get_be32(p + 24);
        // Versions 1 and 2 store a single count. Using it for both keeps the rule that BLOB
        // references need blocklet references.
        header->blocklet_references = header->blob_references;
        // The flags take one byte in these layouts, so the fields after them sit at the odd
        // offsets 29, 33, 37 and 41.
        header->flags = p[28];
        header->unique_clusters = dun_get_be32(p + 29);
        header->lowest_cluster = dun_get_be32(p + 33);
        header->highest_cluster = dun_get_be32(p + 37);
        if (version == 2) {
            header->sequence = dun_get_be64(p + 41);
        }
    }
    // Replaces the current version set at creation, so that a later write with the version kept
    // uses the same layout as the record.
    header->version = version;
    const uint64_t tag_length = block_get_length(tag);
    // A stored tag longer than the configured width is cut, and a shorter one keeps the zeroes
    // from allocation after it.
    memcpy(header->tag, block_get_address(tag), tag_length < header->tag_width ? tag_length : header->tag_width);
    header->serial = serial;
    header->modified = false;
    header->blob_references_modified = false;
    *out = header;
    return nullptr;
}

// Reads one full record (fixed part, tag, MD5) at *cursor and moves the cursor past it. On failure
// the cursor stays where it was and *out is NULL, so the caller can still tell where the bad
// record begins.
errstack_t *dun_blob_header_read_verified(const dun_settings_t *settings, log_t *log, const uint8_t **cursor,
                                          uint64_t available, uint32_t serial, dun_blob_header_t **out) {
    TRM_ASSERT(out != nullptr && cursor != nullptr, "Passed NULL handle.");
    *out = nullptr;
    const uint64_t tag_width = dun_settings_get_tag_width(settings);
    const uint32_t version = dun_blob_header_probe(*cursor, available, DUN_BLOB_HEADER_VERIFY_CHECKSUM, tag_width);
    if (version == 0) {
        return es_create(DUN_ERROR_UNCODED, "BLOB header checksum failed.");
    }
    const uint64_t size = dun_blob_header_get_version_size(version);
    block_t fixed;
    block_t tag;
    // The block is cut to exactly the size of the version found. The read probes again by length,
    // and for the zero form only a block of exactly 41 bytes comes out as version 1; passing all
    // available bytes would turn it into version 2.
    block_set(&fixed, const_cast<uint8_t *>(*cursor), size);
    block_set(&tag, const_cast<uint8_t *>(*cursor + size), tag_width);
    errstack_t *error = dun_blob_header_read(settings, &fixed, &tag, serial, log, out);
    if (error != nullptr) {
        return error;
    }
    TRM_ASSERT(dun_blob_header_get_version(*out) == version, "Header size mismatch.");
    *cursor += size + tag_width + kBhdrDigest;
    return nullptr;
}

// Writes the fixed part only, in the layout of the header's version, and always in the form with
// the magic number. The block may be larger than needed; bytes past the fixed part are left alone.
// The modified marks are not cleared.
void dun_blob_header_write(const dun_blob_header_t *header, block_t *block) {
    dun_blob_header_check(header);
    const uint64_t size = dun_blob_header_get_version_size(header->version);
    TRM_ASSERT(block != nullptr && block_get_length(block) >= size, "Insufficient buffer space to store short BLOB header.");
    auto *p = static_cast<uint8_t *>(block_get_address(block));
    // Clears the reserved bytes at the end of the version 2 and 3 layouts, which no put below
    // reaches, so that stale buffer contents do not enter the record or its digest.
    memset(p, 0, size);
    dun_put_be32(p, DUN_BLOB_HEADER_MAGIC);
    dun_put_be32(p + 4, static_cast<uint32_t>(header->version));
    dun_put_be64(p + 8, header->length);
    dun_put_be64(p + 16, header->blocklet_count);
    dun_put_be32(p + 24, header->blob_references);
    uint64_t written = 28;
    if (header->version == 3) {
        dun_put_be32(p + 28, header->unique_clusters);
        dun_put_be32(p + 32, header->lowest_cluster);
        dun_put_be32(p + 36, header->highest_cluster);
        dun_put_be64(p + 40, header->sequence);
        dun_put_be32(p + 48, header->blocklet_references);
        dun_put_be64(p + 52, header->metadata_blocklet_count);
        dun_put_be64(p + 60, header->metadata_length);
        dun_put_be32(p + 68, header->flags);
        dun_put_be64(p + 72, header->non_linear_segments);
        // The last field ends at 72 + 8 = 80 and 24 reserved bytes follow, giving 104.
        written = 80 + 24;
    } else {
        // Versions 1 and 2 have room for only the low eight flag bits. They also have no place for
        // the blocklet reference count, the metadata totals or the non-linear segment count;
        // version 1 lacks the sequence number as well.
        p[28] = static_cast<uint8_t>(header->flags & 0xFF);
        dun_put_be32(p + 29, header->unique_clusters);
        dun_put_be32(p + 33, header->lowest_cluster);
        dun_put_be32(p + 37, header->highest_cluster);
        written = 41;
        if (header->version == 2) {
            dun_put_be64(p + 41, header->sequence);
            // The sequence number ends at 41 + 8 = 49 and 32 reserved bytes follow, giving 81.
            written = 49 + 32;
        }
    }
    // Ties the offsets above to the size constants: a field added to a layout without adjusting
    // its size stops here.
    TRM_ASSERT(written == size, "Header length mismatch.");
}

// Produces two new blocks, both handed to the caller: the full record with tag and MD5, and the
// fixed part alone. Unless keep_version is set, the header itself is moved to the current version
// and stays there afterwards.
void dun_blob_header_serialise(dun_blob_header_t *header, bool keep_version, block_t **record, block_t **fixed) {
    dun_blob_header_check(header);
    TRM_ASSERT(record != nullptr && fixed != nullptr, "Passed NULL handle.");
    if (!keep_version) {
        header->version = DUN_BLOB_HEADER_CURRENT_VERSION;
    }
    const uint64_t size = dun_blob_header_get_version_size(header->version);
    *fixed = block_create_alloc(size);
    dun_blob_header_write(header, *fixed);
    const uint64_t covered = size + header->tag_width;
    *record = block_create_alloc(covered + kBhdrDigest);
    auto *p = static_cast<uint8_t *>(block_get_address(*record));
    memcpy(p, block_get_address(*fixed), size);
    memcpy(p + size, header->tag, header->tag_width);
    // Must come last, because the MD5 covers the fixed part and the tag just copied in. It is
    // stored directly after them, where bhdr_digest_matches looks for it.
    sf_md5_buffer(p, covered, p + covered);
    TRM_ASSERT(block_get_length(*record) == dun_blob_header_get_serialised_size(header),
               "Serialised BLOB header size wrong.");
}

// Copies a stored fixed part into a block of at least the same size and stamps it with the magic
// number. This turns the zero form into the magic form but keeps the version and the field layout;
// a 41-byte zero-form part becomes a version 1 part with magic. The tag and digest are not handled
// here.
errstack_t *dun_blob_header_reserialise(const block_t *old_block, block_t *new_block, log_t *) {
    TRM_ASSERT(old_block != nullptr && new_block != nullptr, "Null data passed.");
    const uint64_t old_length = block_get_length(old_block);
    TRM_ASSERT(block_get_length(new_block) >= old_length, "Cannot reserialise into smaller block.");
    const void *old_bytes = block_get_address(old_block);
    const uint32_t version = dun_blob_header_probe(old_bytes, old_length, DUN_BLOB_HEADER_DETECT_VERSION, 0);
    // Stored records come from disk: one that names no known version is damaged data, not a
    // program error.
    if (version < 1 || version > 3) {
        errstack_t *error = bhdr_not_a_record(version == 0 ? "Block version invalid." : "Block version too high.");
        es_push(error, "Unable to upgrade a stored BLOB header of version %u.", version);
        return error;
    }
    auto *p = static_cast<uint8_t *>(block_get_address(new_block));
    if (old_length != 0) {
        memcpy(p, old_bytes, old_length);
    }
    // The new block may be longer than the old part, and the rest must not carry leftover bytes.
    memset(p + old_length, 0, block_get_length(new_block) - old_length);
    if (block_get_length(new_block) >= 8) {
        dun_put_be32(p, DUN_BLOB_HEADER_MAGIC);
        dun_put_be32(p + 4, version);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Accounting

void dun_blob_header_add_blocklet(dun_blob_header_t *header, uint64_t offset, uint32_t blocklet_flags,
                                  uint32_t length, uint32_t unfiltered_length) {
    dun_blob_header_check(header);
    header->blocklet_count += 1;
    header->modified = true;
    // Compared before the expected offset is updated below. Metadata blocklets are tested as well,
    // so one at an unexpected offset also counts as a segment.
    if (offset != header->next_expected_offset) {
        header->flags |= DUN_BLOB_FLAG_NON_LINEAR;
        header->non_linear_segments += 1;
    }
    if ((blocklet_flags & DUN_BLOB_BLOCKLET_FLAG_METADATA) != 0) {
        // Metadata takes up no room in the BLOB, so the next blocklet is expected at this same
        // offset, and the length stays as it is.
        header->next_expected_offset = offset;
        header->metadata_blocklet_count += 1;
        return;
    }
    header->metadata_length += uint64_t{unfiltered_length} - length;
    header->next_expected_offset = offset + unfiltered_length;
    // The length only grows here: a blocklet written below the present end leaves it unchanged.
    if (header->next_expected_offset > header->length) {
        header->length = header->next_expected_offset;
    }
}

// The two counts set different marks, so changing only the BLOB count, say from 1 to 2, makes
// dun_blob_header_only_blob_references_modified true. Equal values set no mark.
void dun_blob_header_set_reference_counts(dun_blob_header_t *header, uint32_t blob_references,
                                          uint32_t blocklet_references) {
    dun_blob_header_check(header);
    if (blob_references != header->blob_references) {
        header->blob_references_modified = true;
    }
    if (blocklet_references != header->blocklet_references) {
        header->modified = true;
    }
    header->blob_references = blob_references;
    header->blocklet_references = blocklet_references;
    // Checked once both counts are stored, so the pair is judged as a whole; going from 1 and 1 to
    // 0 and 0 is allowed, while 1 and 0 asserts.
    bhdr_keep_invariant(header);
}

// Accepts exactly one known flag. Zero or a combination of several flags equals no table entry and
// fails.
void dun_blob_header_check_flag(uint32_t flag) {
    for (const BhdrFlagName &known : kBhdrFlagNames) {
        if (known.flag == flag) {
            return;
        }
    }
    TRM_FAIL("Unknown BLOB flag.");
}

// Sets or clears one flag and marks the header as modified, even if the flag already had that
// state.
void dun_blob_header_set_flag(dun_blob_header_t *header, log_t *log, uint32_t flag, bool on) {
    dun_blob_header_check(header);
    dun_blob_header_check_flag(flag);
    if (on) {
        header->flags |= flag;
        // A cancelled or partial BLOB loses its tag, and clearing the flag later does not bring it
        // back. A caller that still needs the tag must copy it first.
        if (flag == DUN_BLOB_FLAG_CANCELLED || flag == DUN_BLOB_FLAG_PARTIAL) {
            memset(header->tag, 0, header->tag_width);
        }
    } else {
        // Logged only if the flag was really set, so clearing it on an undamaged BLOB does not
        // report a repair. The test must run before the flag is removed below.
        if (flag == DUN_BLOB_FLAG_POSSIBLY_CORRUPT && (header->flags & flag) != 0) {
            // Two characters for each tag byte and one for the terminator.
            std::vector<char> text(2 * header->tag_width + 1);
            dun_bytes_to_ascii(header->tag, header->tag_width, text.data());
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB %s has been repaired.", text.data());
        }
        header->flags &= ~flag;
    }
    header->modified = true;
}

bool dun_blob_header_test_flag(const dun_blob_header_t *header, uint32_t flag) {
    dun_blob_header_check(header);
    dun_blob_header_check_flag(flag);
    return (header->flags & flag) != 0;
}

uint32_t dun_blob_header_get_flags(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->flags;
}

void dun_blob_header_set_cluster_statistics(dun_blob_header_t *header, uint32_t unique, uint32_t lowest,
                                            uint32_t highest) {
    dun_blob_header_check(header);
    TRM_ASSERT(unique <= DUN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS, "Unique cluster count is too large.");
    header->unique_clusters = unique;
    header->lowest_cluster = lowest;
    header->highest_cluster = highest;
    header->modified = true;
}

// Without the full-hash flag the width is 8, whatever the settings say.
uint64_t dun_blob_header_get_hash_width(const dun_blob_header_t *header, const dun_settings_t *settings) {
    dun_blob_header_check(header);
    return (header->flags & DUN_BLOB_FLAG_FULL_HASH) != 0 ? dun_settings_get_hash_width(settings) : 8;
}

// The tag and blocklet count must be equal, while a cluster statistic of 0 on either side counts
// as unknown and matches. The relation is therefore not transitive: lowest clusters 5 and 0 match,
// 0 and 7 match, but 5 and 7 do not. Both headers need the same tag width, since the first one's
// is used for both tags.
bool dun_blob_header_matches(const dun_blob_header_t *a, const dun_blob_header_t *b) {
    dun_blob_header_check(a);
    dun_blob_header_check(b);
    auto either_zero_or_equal = [](uint32_t x, uint32_t y) { return x == 0 || y == 0 || x == y; };
    return dun_blob_tag_bytes_equal(a->tag, b->tag, a->tag_width) && a->blocklet_count == b->blocklet_count &&
           either_zero_or_equal(a->lowest_cluster, b->lowest_cluster) &&
           either_zero_or_equal(a->highest_cluster, b->highest_cluster) &&
           either_zero_or_equal(a->unique_clusters, b->unique_clusters);
}

bool dun_blob_header_is_modified(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->modified || header->blob_references_modified;
}

bool dun_blob_header_only_blob_references_modified(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->blob_references_modified && !header->modified;
}

// Writing and serialising leave the marks set, so the caller clears them once the header no longer
// needs storing.
void dun_blob_header_clear_modified(dun_blob_header_t *header) {
    dun_blob_header_check(header);
    header->modified = false;
    header->blob_references_modified = false;
}

// ---------------------------------------------------------------------------------------
// Getters and setters

uint64_t dun_blob_header_get_version(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->version;
}

uint32_t dun_blob_header_get_blob_reference_count(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->blob_references;
}

uint32_t dun_blob_header_get_blocklet_reference_count(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->blocklet_references;
}

uint64_t dun_blob_header_get_blocklet_count(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->blocklet_count;
}

uint64_t dun_blob_header_get_metadata_blocklet_count(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->metadata_blocklet_count;
}

uint64_t dun_blob_header_get_length(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->length;
}

// Sets the length outright and may lower it, unlike dun_blob_header_add_blocklet; the expected
// offset is not touched.
void dun_blob_header_set_length(dun_blob_header_t *header, uint64_t length) {
    dun_blob_header_check(header);
    header->length = length;
    header->modified = true;
}

uint64_t dun_blob_header_get_metadata_length(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->metadata_length;
}

// The pointer is borrowed and refers to tag_width raw bytes with no terminator. It stays valid
// until the header is destroyed, but its contents change with a later set, assign or cancel.
const uint8_t *dun_blob_header_get_tag(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->tag;
}

uint64_t dun_blob_header_get_tag_width(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->tag_width;
}

// Reads exactly tag_width bytes from the caller's buffer, which must be at least that long.
void dun_blob_header_set_tag(dun_blob_header_t *header, const void *tag) {
    dun_blob_header_check(header);
    TRM_ASSERT(tag != nullptr, "No tag passed.");
    memcpy(header->tag, tag, header->tag_width);
    header->modified = true;
}

uint32_t dun_blob_header_get_serial_number(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->serial;
}

void dun_blob_header_set_serial_number(dun_blob_header_t *header, uint32_t serial) {
    dun_blob_header_check(header);
    header->serial = serial;
    header->modified = true;
}

uint32_t dun_blob_header_get_unique_cluster_count(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->unique_clusters;
}

uint32_t dun_blob_header_get_lowest_cluster(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->lowest_cluster;
}

uint32_t dun_blob_header_get_highest_cluster(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->highest_cluster;
}

uint64_t dun_blob_header_get_sequence_number(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->sequence;
}

void dun_blob_header_set_sequence_number(dun_blob_header_t *header, uint64_t sequence) {
    dun_blob_header_check(header);
    header->sequence = sequence;
    header->modified = true;
}

uint64_t dun_blob_header_get_non_linear_segment_count(const dun_blob_header_t *header) {
    dun_blob_header_check(header);
    return header->non_linear_segments;
}

// ---------------------------------------------------------------------------------------
// Text

void dun_blob_flags_to_text(uint32_t flags, rope_t *text) {
    if (flags == 0) {
        rope_append_string(text, "Normal");
        return;
    }
    bool first = true;
    for (const BhdrFlagName &known : kBhdrFlagNames) {
        if ((flags & known.flag) != 0) {
            if (!first) rope_append_char(text, '|');
            rope_append_string(text, known.name);
            first = false;
        }
    }
}

void dun_blob_flags_text(uint32_t flags, rope_t *text) { dun_blob_flags_to_text(flags, text); }

// Prints the header as text. The cluster values passed in are a fallback for headers that hold no
// complete statistics of their own.
void dun_blob_header_dump(const dun_blob_header_t *header, os_t *stream, uint64_t newly_added, uint32_t lowest,
                          uint32_t highest, uint32_t unique, uint32_t sub_tree_id, bool extended) {
    dun_blob_header_check(header);
    // The three values are taken from the header together or not at all, so the output does not
    // mix stored figures with the caller's.
    if (header->unique_clusters != 0 && header->lowest_cluster != 0 && header->highest_cluster != 0) {
        unique = header->unique_clusters;
        lowest = header->lowest_cluster;
        highest = header->highest_cluster;
    }
    std::vector<char> tag(2 * header->tag_width + 1);
    dun_bytes_to_ascii(header->tag, header->tag_width, tag.data());
    rope_t *flags = rope_create(nullptr);
    dun_blob_flags_to_text(header->flags, flags);
    os_printf(stream, "BLOB Tag                 = %s\n", tag.data());
    os_printf(stream, "Serial Number            = %u\n", header->serial);
    os_printf(stream, "Sequence Number          = %lu\n", header->sequence);
    os_printf(stream, "BLOB Reference Count     = %u\n", header->blob_references);
    os_printf(stream, "Blocklet Reference Count = %u\n", header->blocklet_references);
    os_printf(stream, "BLOB Flags               = %s\n", rope_get_data(flags));
    os_printf(stream, "Length                   = %lu\n", header->length);
    os_printf(stream, "Unique Clusters          = %u\n", unique);
    os_printf(stream, "Lowest Cluster           = %u\n", lowest);
    os_printf(stream, "Highest Cluster          = %u\n", highest);
    os_printf(stream, "Blocklets                = %lu\n", header->blocklet_count);
    os_printf(stream, "Newly Added Blocklets    = %lu\n", newly_added);
    os_printf(stream, "On-disk Header Version   = %li\n", static_cast<long>(header->version));
    os_printf(stream, "Sub-tree ID              = %u\n", sub_tree_id);
    // The segment count is printed only for a BLOB that carries the new-stats flag.
    if ((header->flags & DUN_BLOB_FLAG_NEW_STATS) != 0) {
        os_printf(stream, "Non-Linear Segment Count = %lu\n", header->non_linear_segments);
    }
    os_write_string(stream,
                    "\nNote: The newly added blocklet count and the BLOB blocklet flags may not be\n"
                    "valid for dunmeres upgraded from an older ZEDA version.\n\n");
    if (extended) {
        os_printf(stream,
                  "Metadata blocklets:                      %lu\nMetadata length:                         %lu\n"
                  "In-memory modified:                      %s\nIn-memory BLOB reference count modified: %s\n",
                  header->metadata_blocklet_count, header->metadata_length, header->modified ? "Yes" : "No",
                  header->blob_references_modified ? "Yes" : "No");
    }
    rope_destroy(flags);
}

// Dumps the header into a rope and attaches that text to the event. The temporary objects are
// released whether or not the attach succeeds, and its error goes to the caller.
errstack_t *dun_blob_header_attach_to_event(trm_quarantine_event_t *event, const dun_blob_header_t *header,
                                            log_t *log, const char *source) {
    dun_blob_header_check(header);
    rope_t *text = rope_create(nullptr);
    os_t *stream = os_create();
    os_attach_rope(stream, text);
    // The header cannot supply the newly added count, the sub-tree ID or missing cluster
    // statistics, so zeroes are passed; the note written below explains the first of them.
    dun_blob_header_dump(header, stream, 0, 0, 0, 0, 0, true);
    os_write_string(stream,
                    "\nThe newly-added blocklet count is not available directly in the\n"
                    "BLOB header on-disk; it must be calculated from the Blocklet\n"
                    "data. The field has been set to zero to reflect this.\n");
    // The stream is flushed and closed before the rope is read, so that its data and length
    // include all the text written.
    os_flush(stream);
    os_destroy(stream);
    rope_t *name = rope_create_printf("BLOB header from %s.", source);
    errstack_t *error = trm_quarantine_event_attach_data(event, log, rope_get_data(name), rope_get_data(text),
                                                         rope_get_length(text));
    rope_destroy(name);
    rope_destroy(text);
    return error;
}
