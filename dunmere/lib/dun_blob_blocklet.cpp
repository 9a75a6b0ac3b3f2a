// BLOB blocklet records and lists: the record object, the list of a BLOB, and their serialised
// forms.
#include "dunmere/lib/dun_blob_blocklet.h"

#include <string.h>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sf_md5.h"

namespace {

// The in-memory record: these fields, then the hash.
struct BlbRecord {
    // The order of the fields leaves no padding: 8 + 4 + 4 + 4 + 1 + 3 = 24 bytes.
    uint64_t offset;
    // One slot with two meanings: the pattern flag in `flags` decides which, so it must not be
    // read without looking at that flag.
    uint32_t cluster_or_pattern;
    uint32_t length;
    // Present in each record in memory, but serialised only when the list asks for it.
    uint32_t unfiltered_length;
    uint8_t flags;
    // Zeroed by append and read, so records with equal fields also have equal bytes.
    uint8_t reserved[3];
};
// The hash position and the array element size are computed from the constant, so a field added to
// the struct without changing it would overlap the hash.
static_assert(sizeof(BlbRecord) == DUN_BLOB_BLOCKLET_FIELDS, "the record fields are 24 bytes");

// The hash key reads 8 bytes of the hash, so nothing narrower can be held.
constexpr uint64_t kBlbMinimumWidth = 8;
// Bytes of the MD5 digest that ends a serialised list.
constexpr uint64_t kBlbDigest = 16;

// The hash starts right behind the fields, at byte 24; the record must have 24 + hash width bytes.
uint8_t *blb_hash_of(void *record) { return static_cast<uint8_t *>(record) + DUN_BLOB_BLOCKLET_FIELDS; }
const uint8_t *blb_hash_of(const void *record) {
    return static_cast<const uint8_t *>(record) + DUN_BLOB_BLOCKLET_FIELDS;
}

// Copies the fields out, so the raw record bytes need no particular alignment. A change to the
// result does not reach the record.
BlbRecord blb_fields(const void *record) {
    BlbRecord fields;
    memcpy(&fields, record, sizeof fields);
    return fields;
}

bool blb_is_pattern(const BlbRecord &fields) { return (fields.flags & DUN_BLOB_BLOCKLET_FLAG_PATTERN) != 0; }

}  // namespace

// Holds a private copy of one record in the same layout as a list element, so a record moves
// between the two in a single copy.
struct dun_blob_blocklet {
    uint32_t guard;
    // While set, the record bytes mean nothing and the getters of record fields refuse the object.
    bool empty;
    uint64_t hash_width;
    uint8_t *record;   // fields and hash
};

// Owns its array, whose elements are 24 + hash_width bytes each.
struct dun_blob_blocklet_list {
    uint32_t head_guard;
    array_t *records;
    uint64_t hash_width;
    // Affects only the serialised form; the records in memory are the same either way.
    bool unfiltered_length;
    uint32_t tail_guard;
};

namespace {

void blb_check(const dun_blob_blocklet_t *blocklet) {
    TRM_ASSERT(blocklet != nullptr, "BLOB blocklet is NULL.");
    TRM_ASSERT(blocklet->guard == DUN_BLOB_BLOCKLET_GUARD, "Leading magic.");
}

// The gate for reading a blocklet's record: getters take the record from here, so a blocklet that
// was never filled or was set empty stops at the assertion.
const uint8_t *blb_filled(const dun_blob_blocklet_t *blocklet) {
    blb_check(blocklet);
    TRM_ASSERT(!blocklet->empty, "Blocklet empty.");
    return blocklet->record;
}

const void *blb_list_record(const dun_blob_blocklet_list_t *list, uint64_t i) {
    return array_get_element(list->records, i);
}

// Checks a range of the source and settles its length. A count of 0 means everything from `first`
// on: with 10 records and first = 4 it becomes 6. In that case `first` must name an existing
// record, so asking for the rest of an empty list is a programming error.
void blb_check_source(const dun_blob_blocklet_list_t *target, const dun_blob_blocklet_list_t *source,
                      uint64_t first, uint64_t *count) {
    dun_blob_blocklet_list_check(target);
    dun_blob_blocklet_list_check(source);
    TRM_ASSERT(target->hash_width == source->hash_width, "Hash width mismatch.");
    const uint64_t available = array_get_length(source->records);
    if (*count == 0) {
        TRM_ASSERT(first < available, "Too few elements in array to copy.");
        *count = available - first;
    }
    // Compared by subtraction, because first + count could overflow. The test of `first` comes
    // first and keeps the subtraction from wrapping. With 10 records and first = 4, a count of 6
    // passes and 7 fails.
    TRM_ASSERT(first <= available && *count <= available - first, "Too few elements in array to copy.");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Blocklet objects

dun_blob_blocklet_t *dun_blob_blocklet_create(uint64_t hash_width) {
    TRM_ASSERT(hash_width >= kBlbMinimumWidth, "Hash width too small.");
    auto *blocklet = static_cast<dun_blob_blocklet_t *>(trm_mem_alloc(sizeof(dun_blob_blocklet_t)));
    blocklet->guard = DUN_BLOB_BLOCKLET_GUARD;
    blocklet->empty = true;
    blocklet->hash_width = hash_width;
    blocklet->record = static_cast<uint8_t *>(trm_mem_alloc(DUN_BLOB_BLOCKLET_FIELDS + hash_width));
    // Zeroed although the object starts empty, so the buffer never holds undefined bytes.
    memset(blocklet->record, 0, DUN_BLOB_BLOCKLET_FIELDS + hash_width);
    return blocklet;
}

// Unlike the destroy function of an attributes object, this one does not accept NULL.
void dun_blob_blocklet_destroy(dun_blob_blocklet_t *blocklet) {
    blb_check(blocklet);
    blocklet->guard = DUN_BLOB_BLOCKLET_DEAD;
    // The record goes first, since its address is kept in the object freed next.
    trm_mem_free(blocklet->record);
    trm_mem_free(blocklet);
}

// Only the mark changes; the old bytes stay until dun_blob_blocklet_list_get overwrites them and
// marks the object filled.
void dun_blob_blocklet_set_empty(dun_blob_blocklet_t *blocklet) {
    blb_check(blocklet);
    blocklet->empty = true;
}

bool dun_blob_blocklet_is_empty(const dun_blob_blocklet_t *blocklet) {
    blb_check(blocklet);
    return blocklet->empty;
}

uint64_t dun_blob_blocklet_get_hash_width(const dun_blob_blocklet_t *blocklet) {
    blb_check(blocklet);
    return blocklet->hash_width;
}

uint64_t dun_blob_blocklet_get_position(const dun_blob_blocklet_t *blocklet) {
    return blb_fields(blb_filled(blocklet)).offset;
}

// The first 8 bytes of the hash as a little-endian number. Wider hashes that differ only from byte
// 8 on give the same key.
uint64_t dun_blob_blocklet_get_hash_key(const dun_blob_blocklet_t *blocklet) {
    return dun_get_le64(blb_hash_of(blb_filled(blocklet)));
}

// Gives 0 for a pattern blocklet. Append refuses cluster 0 for other blocklets, but a list read
// from its serialised form is not checked for that, so the flag is the reliable test.
uint32_t dun_blob_blocklet_get_cluster(const dun_blob_blocklet_t *blocklet) {
    const BlbRecord fields = blb_fields(blb_filled(blocklet));
    return blb_is_pattern(fields) ? 0 : fields.cluster_or_pattern;
}

// A result of 0 does not tell the cases apart: append accepts pattern 0 on a pattern blocklet, and
// a blocklet with a cluster gives 0 too. Test the flag when it matters.
uint32_t dun_blob_blocklet_get_pattern(const dun_blob_blocklet_t *blocklet) {
    const BlbRecord fields = blb_fields(blb_filled(blocklet));
    return blb_is_pattern(fields) ? fields.cluster_or_pattern : 0;
}

uint32_t dun_blob_blocklet_get_length(const dun_blob_blocklet_t *blocklet) {
    return blb_fields(blb_filled(blocklet)).length;
}

// Is 0 for a record read from a serialised form that leaves this field out.
uint32_t dun_blob_blocklet_get_unfiltered_length(const dun_blob_blocklet_t *blocklet) {
    return blb_fields(blb_filled(blocklet)).unfiltered_length;
}

uint8_t dun_blob_blocklet_get_flags(const dun_blob_blocklet_t *blocklet) {
    return blb_fields(blb_filled(blocklet)).flags;
}

// True when at least one bit of the mask is set, not only when all of them are.
bool dun_blob_blocklet_test_flag(const dun_blob_blocklet_t *blocklet, uint8_t mask) {
    return (dun_blob_blocklet_get_flags(blocklet) & mask) != 0;
}

void dun_blob_blocklet_get_hash(const dun_blob_blocklet_t *blocklet, void *buffer, uint64_t length) {
    const uint8_t *record = blb_filled(blocklet);
    TRM_ASSERT(buffer != nullptr, "Hash pointer is NULL.");
    // The length must be the exact width, not just large enough, so a caller that assumes another
    // width is stopped here.
    TRM_ASSERT(length == blocklet->hash_width, "Hash length mismatch.");
    memcpy(buffer, blb_hash_of(record), length);
}

// Compares the kind, the cluster or pattern and the 8-byte hash key. Offset, lengths and the other
// flags play no part, and the two hash widths may differ. The kind is needed because cluster 5 and
// pattern 5 sit in the same slot and would look equal.
bool dun_blob_blocklet_same_content(const dun_blob_blocklet_t *a, const dun_blob_blocklet_t *b) {
    const BlbRecord fa = blb_fields(blb_filled(a));
    const BlbRecord fb = blb_fields(blb_filled(b));
    return blb_is_pattern(fa) == blb_is_pattern(fb) && fa.cluster_or_pattern == fb.cluster_or_pattern &&
           dun_blob_blocklet_get_hash_key(a) == dun_blob_blocklet_get_hash_key(b);
}

uint64_t dun_blob_blocklet_get_serialised_size(uint64_t hash_width, bool unfiltered_length) {
    // 17 is offset 8 + cluster or pattern 4 + length 4 + flags 1; the unfiltered length adds 4.
    // The reserved bytes are not stored. A hash width of 8 gives 25 or 29 bytes.
    return hash_width + (unfiltered_length ? 21 : 17);
}

uint64_t dun_blob_blocklet_records_per_buffer(uint64_t hash_width, uint64_t limit, uint64_t buffer_bytes) {
    // Counts records at their size in memory, not their serialised size. With a hash width of 8 a
    // record takes 32 bytes, so 4096 bytes hold 128 records, and a limit of 100 cuts that to 100.
    uint64_t records = buffer_bytes / (hash_width + DUN_BLOB_BLOCKLET_FIELDS);
    if (records > limit) records = limit;
    // Gives at least 1, even when the buffer is smaller than one record or the limit is 0, so the
    // result can exceed both.
    return records == 0 ? 1 : records;
}

// ---------------------------------------------------------------------------------------
// Lists

void dun_blob_blocklet_list_check(const dun_blob_blocklet_list_t *list) {
    TRM_ASSERT(list != nullptr, "BLOB blocklet list is NULL.");
    TRM_ASSERT(list->head_guard == DUN_BLOB_BLOCKLET_LIST_GUARD_HEAD, "Leading magic.");
    TRM_ASSERT(list->tail_guard == DUN_BLOB_BLOCKLET_LIST_GUARD_TAIL, "Trailing magic.");
}

dun_blob_blocklet_list_t *dun_blob_blocklet_list_create(uint64_t hash_width, bool unfiltered_length) {
    TRM_ASSERT(hash_width >= kBlbMinimumWidth, "Hash length too short.");
    return dun_blob_blocklet_list_create_from_array(hash_width, unfiltered_length,
                                                   array_create(DUN_BLOB_BLOCKLET_FIELDS + hash_width));
}

// The list takes over the array and destroys it in its own destroy; the caller must not destroy it
// as well.
dun_blob_blocklet_list_t *dun_blob_blocklet_list_create_from_array(uint64_t hash_width, bool unfiltered_length,
                                                                   array_t *array) {
    TRM_ASSERT(hash_width >= kBlbMinimumWidth, "Hash length too short.");
    // Record access relies on this element size: with a smaller one, copies of 24 + hash width
    // bytes would run into the next record.
    TRM_ASSERT(array != nullptr && array_get_element_size(array) == DUN_BLOB_BLOCKLET_FIELDS + hash_width,
               "Array inconsistent with hash width.");
    auto *list = static_cast<dun_blob_blocklet_list_t *>(trm_mem_alloc(sizeof(dun_blob_blocklet_list_t)));
    list->head_guard = DUN_BLOB_BLOCKLET_LIST_GUARD_HEAD;
    list->records = array;
    list->hash_width = hash_width;
    list->unfiltered_length = unfiltered_length;
    list->tail_guard = DUN_BLOB_BLOCKLET_LIST_GUARD_TAIL;
    return list;
}

void dun_blob_blocklet_list_destroy(dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    list->head_guard = DUN_BLOB_BLOCKLET_LIST_DEAD_HEAD;
    list->tail_guard = DUN_BLOB_BLOCKLET_LIST_DEAD_TAIL;
    array_destroy(list->records);
    trm_mem_free(list);
}

// The copy has an array of its own, so the two lists can be changed and destroyed independently.
dun_blob_blocklet_list_t *dun_blob_blocklet_list_copy(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return dun_blob_blocklet_list_create_from_array(list->hash_width, list->unfiltered_length,
                                                   array_copy(list->records));
}

bool dun_blob_blocklet_list_equal(const dun_blob_blocklet_list_t *a, const dun_blob_blocklet_list_t *b) {
    dun_blob_blocklet_list_check(a);
    dun_blob_blocklet_list_check(b);
    // The widths are compared first, so only arrays with the same element size meet. The
    // serialised form is left out: lists that differ only in unfiltered_length are equal.
    return a->hash_width == b->hash_width && array_equal(a->records, b->records);
}

uint64_t dun_blob_blocklet_list_get_count(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return array_get_length(list->records);
}

// Records gained by growing are not filled in here; the caller must give them content before they
// are read.
void dun_blob_blocklet_list_set_count(dun_blob_blocklet_list_t *list, uint64_t count) {
    dun_blob_blocklet_list_check(list);
    array_set_length(list->records, count);
}

void dun_blob_blocklet_list_reserve(dun_blob_blocklet_list_t *list, uint64_t records) {
    dun_blob_blocklet_list_check(list);
    array_set_min_length(list->records, records);
}

uint64_t dun_blob_blocklet_list_get_reserved(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return array_get_min_length(list->records);
}

uint64_t dun_blob_blocklet_list_get_hash_width(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return list->hash_width;
}

bool dun_blob_blocklet_list_has_unfiltered_length(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return list->unfiltered_length;
}

// The blocklet gets the list's width, which dun_blob_blocklet_list_get requires. It starts empty
// and the caller must destroy it.
dun_blob_blocklet_t *dun_blob_blocklet_list_new_blocklet(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return dun_blob_blocklet_create(list->hash_width);
}

// Replaces whatever the blocklet held. It receives a copy, so later changes to the list do not
// show in it. One object can serve a whole loop over the list.
void dun_blob_blocklet_list_get(const dun_blob_blocklet_list_t *list, uint64_t i, dun_blob_blocklet_t *blocklet) {
    dun_blob_blocklet_list_check(list);
    blb_check(blocklet);
    TRM_ASSERT(blocklet->hash_width == list->hash_width, "Hash width mismatch.");
    memcpy(blocklet->record, blb_list_record(list, i), DUN_BLOB_BLOCKLET_FIELDS + list->hash_width);
    blocklet->empty = false;
}

uint64_t dun_blob_blocklet_list_get_position(const dun_blob_blocklet_list_t *list, uint64_t i) {
    dun_blob_blocklet_list_check(list);
    return blb_fields(blb_list_record(list, i)).offset;
}

uint32_t dun_blob_blocklet_list_get_length(const dun_blob_blocklet_list_t *list, uint64_t i) {
    dun_blob_blocklet_list_check(list);
    return blb_fields(blb_list_record(list, i)).length;
}

uint32_t dun_blob_blocklet_list_get_unfiltered_length(const dun_blob_blocklet_list_t *list, uint64_t i) {
    dun_blob_blocklet_list_check(list);
    return blb_fields(blb_list_record(list, i)).unfiltered_length;
}

void dun_blob_blocklet_list_get_hash(const dun_blob_blocklet_list_t *list, uint64_t i, void *buffer,
                                     uint64_t length) {
    dun_blob_blocklet_list_check(list);
    TRM_ASSERT(buffer != nullptr, "Hash pointer is NULL.");
    TRM_ASSERT(length == list->hash_width, "Hash length mismatch.");
    memcpy(buffer, blb_hash_of(blb_list_record(list, i)), length);
}

// The pattern flag decides which of `cluster` and `pattern` is stored; the other must be 0, so a
// mix-up by the caller stops here instead of being lost in the shared slot.
void dun_blob_blocklet_list_append(dun_blob_blocklet_list_t *list, uint64_t offset, const void *hash,
                                   uint64_t hash_width, uint32_t cluster, uint32_t pattern, uint32_t length,
                                   uint32_t unfiltered_length, uint32_t flags) {
    dun_blob_blocklet_list_check(list);
    TRM_ASSERT(hash_width == list->hash_width, "Hash width mismatch.");
    TRM_ASSERT(hash_width >= kBlbMinimumWidth, "Hash too narrow.");
    // Value-initialised so that the reserved bytes are zero as well.
    BlbRecord fields{};
    fields.offset = offset;
    if ((flags & DUN_BLOB_BLOCKLET_FLAG_PATTERN) != 0) {
        TRM_ASSERT(cluster == 0, "Expecting no cluster number.");
        fields.cluster_or_pattern = pattern;
    } else {
        TRM_ASSERT(cluster != 0, "Expecting cluster number.");
        TRM_ASSERT(pattern == 0, "Expecting no pattern.");
        fields.cluster_or_pattern = cluster;
    }
    fields.length = length;
    fields.unfiltered_length = unfiltered_length;
    // Only the low 8 bits are kept: flags 0x102 are stored as 0x02.
    fields.flags = static_cast<uint8_t>(flags & 0xFF);
    // With no source given, the append only makes room and returns the new record's address. Its
    // content comes from the two copies below, which together cover all 24 + hash width bytes.
    void *record = array_append(list->records, nullptr);
    memcpy(record, &fields, sizeof fields);
    memcpy(blb_hash_of(record), hash, hash_width);
}

// Takes the record over byte for byte, so offset and flags are carried along unchanged and the
// checks of dun_blob_blocklet_list_append are not repeated.
void dun_blob_blocklet_list_append_blocklet(dun_blob_blocklet_list_t *list, const dun_blob_blocklet_t *blocklet) {
    dun_blob_blocklet_list_check(list);
    const uint8_t *record = blb_filled(blocklet);
    TRM_ASSERT(blocklet->hash_width == list->hash_width, "Hash width mismatch.");
    array_append(list->records, record);
}

void dun_blob_blocklet_list_append_range(dun_blob_blocklet_list_t *target, const dun_blob_blocklet_list_t *source,
                                         uint64_t first, uint64_t count) {
    // May rewrite the count: 0 comes back as the number of records from `first` to the end.
    blb_check_source(target, source, first, &count);
    if (count != 0) {
        array_append_many(target->records, blb_list_record(source, first), count);
    }
}

void dun_blob_blocklet_list_insert_range(dun_blob_blocklet_list_t *target, uint64_t position,
                                         const dun_blob_blocklet_list_t *source, uint64_t first, uint64_t count) {
    blb_check_source(target, source, first, &count);
    // Opening the gap would move the source's own records, and `first` would then name the wrong
    // ones.
    TRM_ASSERT(target != source, "Cannot insert a list into itself.");
    // Opens the gap before filling it. With 5 records, position 2 and count 3, old records 2 to 4
    // move to 5 to 7 and the new ones land in 2 to 4.
    array_insert_gap(target->records, position, count);
    const uint64_t size = DUN_BLOB_BLOCKLET_FIELDS + target->hash_width;
    for (uint64_t k = 0; k < count; ++k) {
        memcpy(array_get_element(target->records, position + k), blb_list_record(source, first + k), size);
    }
}

void dun_blob_blocklet_list_delete_range(dun_blob_blocklet_list_t *list, uint64_t first, uint64_t count) {
    dun_blob_blocklet_list_check(list);
    array_delete_range(list->records, first, count);
}

// Covers the records only; the leading count and the trailing digest of a whole serialised list
// come on top.
uint64_t dun_blob_blocklet_list_get_serialised_size(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    return array_get_length(list->records) *
           dun_blob_blocklet_get_serialised_size(list->hash_width, list->unfiltered_length);
}

uint64_t dun_blob_blocklet_list_records_per_buffer(const dun_blob_blocklet_list_t *list, uint64_t limit,
                                                   uint64_t buffer_bytes) {
    dun_blob_blocklet_list_check(list);
    return dun_blob_blocklet_records_per_buffer(list->hash_width, limit, buffer_bytes);
}

// Writes the records back to back and moves the cursor behind the last one. There is no bounds
// check: the buffer must have room for dun_blob_blocklet_list_get_serialised_size bytes.
void dun_blob_blocklet_list_write(const dun_blob_blocklet_list_t *list, uint8_t **cursor) {
    dun_blob_blocklet_list_check(list);
    uint8_t *p = *cursor;
    const uint64_t width = list->hash_width;
    for (uint64_t i = 0; i < array_get_length(list->records); ++i) {
        const void *record = blb_list_record(list, i);
        const BlbRecord fields = blb_fields(record);
        // The record on disk differs in order from the one in memory: the hash follows the offset.
        // With a hash width of 8, the offset is at 0, the hash at 8, cluster or pattern at 16,
        // length at 20 and flags at 24. The next record starts at 25, or at 29 with the unfiltered
        // length. The read function must mirror any change here.
        dun_put_le64(p, fields.offset);
        memcpy(p + 8, blb_hash_of(record), width);
        dun_put_le32(p + 8 + width, fields.cluster_or_pattern);
        dun_put_le32(p + 12 + width, fields.length);
        p[16 + width] = fields.flags;
        p += 17 + width;
        if (list->unfiltered_length) {
            dun_put_le32(p, fields.unfiltered_length);
            p += 4;
        }
    }
    *cursor = p;
}

// Replaces the content of the list with n records and moves the cursor behind them. It cannot tell
// where the input ends, so the caller must make sure beforehand that n full records are there.
void dun_blob_blocklet_list_read(dun_blob_blocklet_list_t *list, uint64_t n, const uint8_t **cursor) {
    dun_blob_blocklet_list_check(list);
    // Sized up front, so the loop fills existing elements in place.
    array_set_length(list->records, n);
    const uint8_t *p = *cursor;
    const uint64_t width = list->hash_width;
    for (uint64_t i = 0; i < n; ++i) {
        void *record = array_get_element(list->records, i);
        // Cleared for each record, because the input has no reserved bytes and may lack the
        // unfiltered length; both must not keep what the array held before.
        BlbRecord fields{};
        fields.offset = dun_get_le64(p);
        memcpy(blb_hash_of(record), p + 8, width);
        fields.cluster_or_pattern = dun_get_le32(p + 8 + width);
        fields.length = dun_get_le32(p + 12 + width);
        fields.flags = p[16 + width];
        p += 17 + width;
        if (list->unfiltered_length) {
            fields.unfiltered_length = dun_get_le32(p);
            p += 4;
        }
        memcpy(record, &fields, sizeof fields);
    }
    *cursor = p;
}

// ---------------------------------------------------------------------------------------
// Whole serialised lists

block_t *dun_blob_blocklet_list_serialise(const dun_blob_blocklet_list_t *list) {
    dun_blob_blocklet_list_check(list);
    const uint64_t count = array_get_length(list->records);
    // Must hold before the count is narrowed to 32 bits below, where a larger one would wrap.
    TRM_ASSERT(count <= UINT32_MAX, "Too many records for one blocklet list.");
    const uint64_t records = dun_blob_blocklet_list_get_serialised_size(list);
    // The overhead is 20 bytes: 4 for the count in front and 16 for the digest behind. Three
    // records of 25 bytes make 75 + 20 = 95 bytes, with the count at 0, the records at 4 and the
    // digest at 79.
    block_t *block = block_create_alloc(records + DUN_BLOB_BLOCKLET_LIST_OVERHEAD);
    auto *start = static_cast<uint8_t *>(block_get_address(block));
    dun_put_le32(start, static_cast<uint32_t>(count));
    uint8_t *cursor = start + 4;
    dun_blob_blocklet_list_write(list, &cursor);
    // Ties the size computation to the writer: if the two disagreed, the digest would land in the
    // wrong place.
    TRM_ASSERT(cursor == start + 4 + records, "Bad serialisation.");
    // The digest covers the records but not the count. A wrong count is caught on reading because
    // it no longer fits the total length.
    sf_md5_buffer(start + 4, records, cursor);
    return block;
}

errstack_t *dun_blob_blocklet_list_deserialise(dun_blob_blocklet_list_t *list, const void *bytes, uint64_t length) {
    dun_blob_blocklet_list_check(list);
    // The errors below return before the list is touched, so after a failure it is still empty.
    TRM_ASSERT(array_get_length(list->records) == 0, "Blocklet list not empty.");
    // The minimum length is needed before the count can be read at all. An empty list is exactly
    // this long and is valid.
    if (bytes == nullptr || length < DUN_BLOB_BLOCKLET_LIST_OVERHEAD) {
        return es_create(DUN_ERROR_CORRUPT, "BLOB blocklet list too small.");
    }
    const auto *start = static_cast<const uint8_t *>(bytes);
    const uint64_t count = dun_get_le32(start);
    const uint64_t size = dun_blob_blocklet_get_serialised_size(list->hash_width, list->unfiltered_length);
    // The count comes from disk: it must agree with the length before it sizes anything. A u32
    // count times a record of at most a few hundred bytes cannot overflow 64 bits.
    const uint64_t records = count * size;
    // The length is compared first, and the digest is computed only when it fits, so the records
    // and digest lie inside the input. With 25-byte records and a length of 95, a count of 3
    // passes, while 4 would need 120 bytes and is refused. Extra bytes at the end are refused too.
    if (records + DUN_BLOB_BLOCKLET_LIST_OVERHEAD != length ||
        !dun_wrapper_digest_matches(nullptr, start + 4, records, start + 4 + records)) {
        return es_create(DUN_ERROR_CORRUPT, "BLOB blocklet list checksum failed.");
    }
    const uint8_t *cursor = start + 4;
    dun_blob_blocklet_list_read(list, count, &cursor);
    // Can fail only when the reader and the size computation disagree, not through bad input,
    // which is why it is an assertion and not an error.
    TRM_ASSERT(cursor + kBlbDigest == start + length, "Bad deserialisation.");
    return nullptr;
}
