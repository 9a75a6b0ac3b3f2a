// The blocklet table of a cluster and its part of the cluster header block.
#include "dunmere/lib/dun_cluster_blocklets.h"

#include <math.h>
#include <string.h>

#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/sf_md5.h"

namespace {

// Keeps the metadata of a cluster's blocklets in three parallel arrays: reference counts, packed
// records and body offsets. Ordinary entries fill the slots from 0 upwards and compacted ones from
// the last slot downwards, so both share one capacity. The changing functions keep running flag
// counts and tallies of unreferenced entries in step with the arrays, so the queries need no scan.
// Serialising writes the counts and the records as two parts, each with its own MD5, and the
// digest of the records is cached until a record changes. Deserialising rebuilds the offsets,
// counts and tallies from the bytes, while the digests are checked by a separate function that
// needs no table.
enum : uint32_t {
    kWidthReferenceCount = 0,
    kWidthStoredLength = 1,
    kWidthLength = 2,
    kWidthSecondLength = 3,
    kWidthFlags = 4,
    kWidthHash = 5,
};
// Indexes into offsets, one lower than the matching kWidth value because the reference count has a
// width but lies outside the record.
enum : uint32_t {
    kFieldStoredLength = 0,
    kFieldLength = 1,
    kFieldSecondLength = 2,
    kFieldFlags = 3,
    kFieldHash = 4,
};

// The bits whose entries the table counts.
constexpr uint32_t kCountedBits = DUN_BLOCKLET_CORRUPT | DUN_BLOCKLET_SKIPPED_COMPRESSION |
                                  DUN_BLOCKLET_SKIPPED_DEDUPE | DUN_BLOCKLET_REBUILT;

// Smallest number of bytes that holds the value: 255 gives 1, 256 gives 2 and 70000 gives 3.
// Anything above 0xFFFFFF gives 4.
uint32_t blocklets_width_for(uint64_t largest) {
    if (largest < 256) return 1;
    if (largest <= 0xFFFF) return 2;
    if (largest <= 0xFFFFFF) return 3;
    return 4;
}

// Fields are little-endian and read byte by byte, so they may lie at any alignment and the
// serialised bytes do not depend on the machine.
uint32_t blocklets_read_field(const uint8_t *p, uint32_t width) {
    switch (width) {
    case 1: return p[0];
    case 2: return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    case 3: return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    case 4: return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    default: TRM_FAIL("Unsupported field size."); return 0;
    }
}

void blocklets_write_field(uint8_t *p, uint32_t width, uint32_t value) {
    static const uint32_t kLimits[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
    TRM_ASSERT(width >= 1 && width <= 4, "Unsupported field size.");
    // A value too wide for its field stops here instead of losing its high bytes; 256 in a 1-byte
    // field would otherwise read back as 0.
    TRM_ASSERT(value <= kLimits[width], "Field is out of bounds.");
    for (uint32_t i = 0; i < width; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t blocklets_load_u32(const uint8_t *p) { return blocklets_read_field(p, 4); }
// Writes the same bytes as a width 4 field, without the checks, since any uint32_t fits.
void blocklets_store_u32(uint8_t *p, uint32_t value) {
    for (uint32_t i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The slot is widened first so that the product is computed in 64 bits. Slots count from the start
// of the array for ordinary and compacted entries alike.
uint8_t *blocklets_record(const dun_cluster_blocklets_t *t, uint32_t slot) {
    return t->records + uint64_t{slot} * t->record_size;
}

// The count held in the array, whatever override is set.
uint32_t blocklets_stored_count(const dun_cluster_blocklets_t *t, uint32_t n) {
    return blocklets_load_u32(t->reference_counts + 4 * uint64_t{n});
}

// While an override is set it stands in for the count of every entry.
uint32_t blocklets_effective_count(const dun_cluster_blocklets_t *t, uint32_t n) {
    return t->override_set ? t->override_value : blocklets_stored_count(t, n);
}

// Takes two indexes that must name the same field, such as kFieldLength (1) with kWidthLength (2);
// a mismatched pair would read the wrong number of bytes.
uint32_t blocklets_field(const dun_cluster_blocklets_t *t, uint32_t slot, uint32_t field, uint32_t width) {
    return blocklets_read_field(blocklets_record(t, slot) + t->offsets[field], t->widths[width]);
}

// Writes the record and nothing else. Flag counts, tallies and digest_valid are left to the
// callers, which know the old contents.
void blocklets_fill_record(dun_cluster_blocklets_t *t, uint32_t slot, uint32_t stored_length, uint32_t length,
                           uint32_t second_length, uint32_t flags, const dun_blocklet_hash_t *hash) {
    uint8_t *r = blocklets_record(t, slot);
    blocklets_write_field(r + t->offsets[kFieldStoredLength], t->widths[kWidthStoredLength], stored_length);
    blocklets_write_field(r + t->offsets[kFieldLength], t->widths[kWidthLength], length);
    blocklets_write_field(r + t->offsets[kFieldSecondLength], t->widths[kWidthSecondLength], second_length);
    blocklets_write_field(r + t->offsets[kFieldFlags], 4, flags);
    memcpy(r + t->offsets[kFieldHash], dun_blocklet_hash_get_data(hash), t->widths[kWidthHash]);
}

// Flag counts: +1 for each counted bit that `gained` holds, -1 for each that `lost` holds.
void blocklets_count_bits(dun_cluster_blocklets_t *t, uint32_t gained, uint32_t lost) {
    auto move = [](uint32_t *counter, uint32_t bit, uint32_t gained_bits, uint32_t lost_bits) {
        if (gained_bits & bit) ++*counter;
        if (lost_bits & bit) --*counter;
    };
    move(&t->corrupt_count, DUN_BLOCKLET_CORRUPT, gained, lost);
    move(&t->skipped_compression_count, DUN_BLOCKLET_SKIPPED_COMPRESSION, gained, lost);
    move(&t->skipped_dedupe_count, DUN_BLOCKLET_SKIPPED_DEDUPE, gained, lost);
    if (gained & DUN_BLOCKLET_REBUILT) t->rebuild_count++;
    if (lost & DUN_BLOCKLET_REBUILT) t->rebuild_count--;
    // Set when an entry gains the corrupt bit, and left alone when one loses it, so the flag stays
    // up until it is taken or reset.
    if (gained & DUN_BLOCKLET_CORRUPT) t->new_corruption = 1;
}

// A bit present in both old and new falls out of both masks, so rewriting the same flags leaves
// the counts as they were.
void blocklets_change_bits(dun_cluster_blocklets_t *t, uint32_t old_flags, uint32_t new_flags) {
    blocklets_count_bits(t, new_flags & ~old_flags & kCountedBits, old_flags & ~new_flags & kCountedBits);
}

// Suspect entries have their own tally, so the getters can leave them out. The entry must already
// be included in count, which is what the checks compare against.
void blocklets_join_tally(dun_cluster_blocklets_t *t, bool suspect, uint32_t stored_length) {
    if (suspect) {
        TRM_ASSERT(uint64_t{t->unreferenced_count} + t->suspect_unreferenced_count <= t->count,
                   "Unreferenced blocklet count is too high.");
        t->suspect_unreferenced_count++;
        t->suspect_unreferenced_length += stored_length;
    } else {
        TRM_ASSERT(t->unreferenced_count < t->count, "Unreferenced blocklet count is too high.");
        t->unreferenced_count++;
        t->unreferenced_length += stored_length;
    }
}

// `replacing` selects the texts of the replace operation.
void blocklets_leave_tally(dun_cluster_blocklets_t *t, bool suspect, uint32_t stored_length, bool replacing) {
    // The suspect bit must be the one the entry had when it joined, or the wrong pair of totals is
    // reduced.
    uint32_t *count = suspect ? &t->suspect_unreferenced_count : &t->unreferenced_count;
    uint64_t *length = suspect ? &t->suspect_unreferenced_length : &t->unreferenced_length;
    if (replacing) {
        // The totals are unsigned, so both are checked before the subtraction could wrap them.
        TRM_ASSERT(*length >= stored_length, "Unreferenced serialised length is not large enough.");
        TRM_ASSERT(*count != 0, suspect ? "Unreferenced suspect blocklet count is not large enough."
                                        : "Unreferenced blocklet count is not large enough.");
    } else {
        TRM_ASSERT(*count != 0, "Unreferenced blocklet count is too low.");
        TRM_ASSERT(*length >= stored_length, suspect ? "Unreferenced suspect blocklet length is too low."
                                                     : "Unreferenced blocklet length is too low.");
    }
    --*count;
    *length -= stored_length;
}

// Flag counts, tallies and the new-corruption flag back to nothing.
void blocklets_zero_counts(dun_cluster_blocklets_t *t) {
    // Count, compacted_count and the digest are not reset here; clear and deserialise set those
    // themselves.
    t->corrupt_count = 0;
    t->skipped_compression_count = 0;
    t->skipped_dedupe_count = 0;
    t->rebuild_count = 0;
    t->unreferenced_count = 0;
    t->suspect_unreferenced_count = 0;
    t->unreferenced_length = 0;
    t->suspect_unreferenced_length = 0;
    t->new_corruption = 0;
}

void blocklets_check_counts(const dun_cluster_blocklets_t *t) {
    dun_cluster_blocklets_check(t);
    // Keeps the two groups, which grow towards each other, from overlapping. The sum is made in 64
    // bits so that it cannot wrap.
    TRM_ASSERT(uint64_t{t->count} + t->compacted_count <= t->capacity, "Invalid blocklet count.");
}

// Each offset is the one before plus that field's width. With a maximum length of 100000 and a
// 16-byte hash the widths are 3, 3, 3, 4 and 16, the offsets 0, 3, 6, 9 and 13, and the record
// size 29.
void blocklets_set_layout(dun_cluster_blocklets_t *t, const dun_settings_t *settings) {
    dun_cluster_blocklets_get_field_widths(t->widths, settings);
    t->offsets[kFieldStoredLength] = 0;
    t->offsets[kFieldLength] = t->widths[kWidthStoredLength];
    t->offsets[kFieldSecondLength] = t->offsets[kFieldLength] + t->widths[kWidthLength];
    t->offsets[kFieldFlags] = t->offsets[kFieldSecondLength] + t->widths[kWidthSecondLength];
    t->offsets[kFieldHash] = t->offsets[kFieldFlags] + t->widths[kWidthFlags];
    t->record_size = t->offsets[kFieldHash] + t->widths[kWidthHash];
}

}  // namespace

void dun_cluster_blocklets_check(const dun_cluster_blocklets_t *table) {
    // Create sets the guards and destroy replaces them, so a mismatch means that the pointer is
    // not a live table or that its memory was written over.
    TRM_ASSERT(table != nullptr, "Cluster blocklets is NULL.");
    TRM_ASSERT(table->head_guard == DUN_CLUSTER_BLOCKLETS_GUARD_HEAD, "Cluster blocklets MAG1.");
    TRM_ASSERT(table->tail_guard == DUN_CLUSTER_BLOCKLETS_GUARD_TAIL, "Cluster blocklets MAG2.");
}

// ---------------------------------------------------------------------------------------
// Sizes

void dun_cluster_blocklets_get_field_widths(uint32_t widths[6], const dun_settings_t *settings) {
    const uint64_t maximum = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
    widths[kWidthReferenceCount] = 4;
    // The stored length can exceed the blocklet length by 4, which may need one more byte: a
    // maximum of 65535 gives 2 bytes for the lengths but 3 for the stored length, as 65539 does
    // not fit in 2.
    widths[kWidthStoredLength] = blocklets_width_for(maximum + 4);
    widths[kWidthLength] = blocklets_width_for(maximum);
    widths[kWidthSecondLength] = blocklets_width_for(maximum);
    widths[kWidthFlags] = 4;
    widths[kWidthHash] = static_cast<uint32_t>(dun_settings_get_hash_width(settings));
}

uint32_t dun_cluster_blocklets_stored_length_width(const dun_settings_t *settings) {
    uint32_t widths[6];
    dun_cluster_blocklets_get_field_widths(widths, settings);
    return widths[kWidthStoredLength];
}

// Has to agree with the record size that blocklets_set_layout adds up. The 4 is the flags; the
// reference count is left out because it has its own array.
uint32_t dun_cluster_blocklets_record_size(const dun_settings_t *settings) {
    uint32_t widths[6];
    dun_cluster_blocklets_get_field_widths(widths, settings);
    return widths[kWidthStoredLength] + widths[kWidthLength] + widths[kWidthSecondLength] + 4 + widths[kWidthHash];
}

uint32_t dun_cluster_blocklets_capacity(const dun_settings_t *settings, dun_states_t *states) {
    const uint64_t body = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize));
    const uint64_t mean = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MeanBlockletLength));
    TRM_ASSERT(mean != 0, "MeanBlockletLength is 0.");
    // Whole number of mean-sized blocklets that fit in a body; the division drops the remainder.
    const uint64_t x = body / mean;
    // Adds a margin that grows roughly with the square root of x. For x = 1000 the power is about
    // 13.58 and the margin about 31.65, so y is about 1031.65 and n becomes 1032. For x = 0 the
    // logarithm is minus infinity, the margin is 0 and n is 1.
    const double y = static_cast<double>(x) + 2.33 * pow(10.0, 0.501 * log10(static_cast<double>(x)) - 0.37);
    double n = trunc(y) + 1.0;
    // An initial compression function doubles the room, so the 1032 above becomes 2064. The result
    // depends on settings and states, so a block must be read back under values that give the same
    // capacity.
    if (dun_states_get_initial_compression_function(states, settings) != 0) n = trunc(2.0 * n);
    TRM_ASSERT(n <= 4294967294.0, "Blocklets type overflow.");
    return static_cast<uint32_t>(n);
}

uint64_t dun_cluster_blocklets_get_memory_size(const dun_cluster_blocklets_t *table) {
    dun_cluster_blocklets_check(table);
    // The 8 is the 4-byte reference count plus the 4-byte body offset each slot has outside its
    // record; with 29-byte records a slot takes 37 bytes.
    return uint64_t{table->capacity} * (table->record_size + 8) + sizeof *table;
}

// ---------------------------------------------------------------------------------------
// Creation and copying

dun_cluster_blocklets_t *dun_cluster_blocklets_create(const dun_settings_t *settings, dun_states_t *states) {
    auto *t = static_cast<dun_cluster_blocklets_t *>(dun_cluster_alloc_zeroed(sizeof(dun_cluster_blocklets_t)));
    t->head_guard = DUN_CLUSTER_BLOCKLETS_GUARD_HEAD;
    t->tail_guard = DUN_CLUSTER_BLOCKLETS_GUARD_TAIL;
    // Settings and states are borrowed: destroy does not free them, and duplicate uses them again,
    // so they must outlive the table.
    t->settings = settings;
    t->states = states;
    t->capacity = dun_cluster_blocklets_capacity(settings, states);
    // Must come before the records are allocated, because it sets the record size used there.
    blocklets_set_layout(t, settings);
    // Size of the whole cluster header block, of which this table fills the part from
    // DUN_CLUSTER_BLOCKLETS_OFFSET on.
    t->block_size = dun_cluster_header_serialised_size(settings, states);
    t->reference_counts = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(uint64_t{t->capacity} * 4));
    t->records = static_cast<uint8_t *>(dun_cluster_alloc_zeroed(uint64_t{t->capacity} * t->record_size));
    t->body_offsets = static_cast<uint32_t *>(dun_cluster_alloc_zeroed(uint64_t{t->capacity} * sizeof(uint32_t)));
    t->override_value = 0xFFFFFFFF;
    return t;
}

// Empties the table for reuse. The arrays keep their memory and old bytes, which no longer count
// as entries once both counts are 0; layout and capacity stay.
void dun_cluster_blocklets_clear(dun_cluster_blocklets_t *table) {
    dun_cluster_blocklets_check(table);
    table->count = 0;
    table->compacted_count = 0;
    blocklets_zero_counts(table);
    table->digest_valid = 0;
    table->override_set = 0;
    table->override_value = 0xFFFFFFFF;
}

void dun_cluster_blocklets_copy(dun_cluster_blocklets_t *destination, const dun_cluster_blocklets_t *source) {
    blocklets_check_counts(destination);
    blocklets_check_counts(source);
    TRM_ASSERT(destination->capacity == source->capacity && destination->record_size == source->record_size,
               "Blocklet tables differ in layout.");
    // The structure assignment below overwrites the destination's array pointers. They are saved
    // here and put back, or both tables would share the source's arrays and destroying both would
    // free them twice.
    uint8_t *counts = destination->reference_counts;
    uint8_t *records = destination->records;
    uint32_t *offsets = destination->body_offsets;
    *destination = *source;
    destination->reference_counts = counts;
    destination->records = records;
    destination->body_offsets = offsets;
    // The arrays are copied over the full capacity, because compacted entries sit at the far end
    // and not next to the ordinary ones.
    memcpy(counts, source->reference_counts, uint64_t{source->capacity} * 4);
    memcpy(records, source->records, uint64_t{source->capacity} * source->record_size);
    memcpy(offsets, source->body_offsets, uint64_t{source->capacity} * sizeof(uint32_t));
    blocklets_check_counts(destination);
    blocklets_check_counts(source);
}

dun_cluster_blocklets_t *dun_cluster_blocklets_duplicate(const dun_cluster_blocklets_t *source) {
    dun_cluster_blocklets_check(source);
    // Create works out capacity and layout afresh, and copy insists that they match the source, so
    // the settings must still give the sizes they gave when the source was made.
    dun_cluster_blocklets_t *t = dun_cluster_blocklets_create(source->settings, source->states);
    dun_cluster_blocklets_copy(t, source);
    return t;
}

void dun_cluster_blocklets_destroy(dun_cluster_blocklets_t *table) {
    dun_cluster_blocklets_check(table);
    // The guards are replaced before the memory goes, so that a later check of a stale pointer
    // does not find the live values.
    table->head_guard = DUN_CLUSTER_BLOCKLETS_DEAD_HEAD;
    table->tail_guard = DUN_CLUSTER_BLOCKLETS_DEAD_TAIL;
    trm_mem_free(table->reference_counts);
    trm_mem_free(table->records);
    trm_mem_free(table->body_offsets);
    trm_mem_free(table);
}

// ---------------------------------------------------------------------------------------
// Adding

void dun_cluster_blocklets_add(dun_cluster_blocklets_t *table, uint32_t reference_count, uint32_t length,
                               uint32_t second_length, uint32_t offset, uint32_t stored_length, uint32_t flags,
                               const dun_blocklet_hash_t *hash) {
    blocklets_check_counts(table);
    // Only ordinary entries can make the table full, since compacted ones give way one at a time.
    // With capacity 10, 7 ordinary and 3 compacted entries, the newest compacted one sits in slot
    // 7; it is dropped and slot 7 goes to the new entry.
    TRM_ASSERT(table->count < table->capacity, "Blocklet array is full.");
    TRM_ASSERT((flags & DUN_BLOCKLET_COMPACTED) == 0, "Must not set compacted flag.");
    // The newest compacted entry occupies the slot about to be used.
    if (table->count + table->compacted_count >= table->capacity) table->compacted_count--;
    // Count goes up before the tally is joined, because the tally asserts that fewer than count
    // entries are unreferenced; for a first entry 0 < 1 holds where 0 < 0 would fail.
    const uint32_t slot = table->count++;
    blocklets_store_u32(table->reference_counts + 4 * uint64_t{slot}, reference_count);
    table->body_offsets[slot] = offset;
    blocklets_fill_record(table, slot, stored_length, length, second_length, flags, hash);
    // A new entry has no earlier flags, so its counted bits are all gains and none are losses.
    blocklets_count_bits(table, flags & kCountedBits, 0);
    if (reference_count == 0) blocklets_join_tally(table, (flags & DUN_BLOCKLET_SUSPECT) != 0, stored_length);
    table->digest_valid = 0;
}

void dun_cluster_blocklets_add_compacted(dun_cluster_blocklets_t *table, uint32_t length, uint32_t second_length,
                                         uint32_t flags, const dun_blocklet_hash_t *hash) {
    blocklets_check_counts(table);
    // Compacted entries are optional: without a free slot the new one is dropped silently, and an
    // ordinary entry is not displaced.
    if (table->count + table->compacted_count >= table->capacity) return;
    // Slots are handed out from the top: with capacity 10 the first compacted entry takes slot 9
    // and the next slot 8.
    const uint32_t slot = table->capacity - 1 - table->compacted_count;
    // The compression bits are cleared and the entry is marked both compacted and corrupt. This
    // does not go through the flag counts, so corrupt_count covers ordinary entries alone.
    const uint32_t kept = (flags & ~(DUN_BLOCKLET_COMPRESSED | DUN_BLOCKLET_SKIPPED_COMPRESSION)) |
                          DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT;
    uint8_t *r = blocklets_record(table, slot);
    blocklets_write_field(r + table->offsets[kFieldLength], table->widths[kWidthLength], length);
    blocklets_write_field(r + table->offsets[kFieldSecondLength], table->widths[kWidthSecondLength], second_length);
    blocklets_write_field(r + table->offsets[kFieldFlags], 4, kept);
    memcpy(r + table->offsets[kFieldHash], dun_blocklet_hash_get_data(hash), table->widths[kWidthHash]);
    table->compacted_count++;
    table->digest_valid = 0;
}

// ---------------------------------------------------------------------------------------
// Reading

void dun_cluster_blocklets_get_entry(const dun_cluster_blocklets_t *table, uint32_t n,
                                     dun_cluster_blocklet_entry_t *entry) {
    blocklets_check_counts(table);
    TRM_ASSERT(n < table->count, "Blocklet is out of bounds.");
    // Reports the override while one is set, so an entry read here and written back with set_entry
    // would store the override as its count.
    entry->reference_count = blocklets_effective_count(table, n);
    entry->offset = table->body_offsets[n];
    entry->stored_length = dun_cluster_blocklets_get_stored_length(table, n);
    entry->length = dun_cluster_blocklets_get_length(table, n);
    entry->second_length = dun_cluster_blocklets_get_second_length(table, n);
    entry->flags = dun_cluster_blocklets_get_flags(table, n);
    dun_blocklet_hash_initialise(&entry->hash, dun_cluster_blocklets_get_hash(table, n), table->widths[kWidthHash]);
}

void dun_cluster_blocklets_get_compacted_entry(const dun_cluster_blocklets_t *table, uint32_t n,
                                               dun_cluster_blocklet_entry_t *entry) {
    blocklets_check_counts(table);
    TRM_ASSERT(n < table->compacted_count, "Blocklet is out of bounds.");
    // Entry 0 is the oldest compacted one, in the last slot; higher numbers are newer and lie
    // lower.
    const uint32_t slot = table->capacity - 1 - n;
    entry->reference_count = 0;
    entry->offset = 0;
    // Given as 0 and not read from the record, because adding a compacted entry does not write
    // that field.
    entry->stored_length = 0;
    entry->length = blocklets_field(table, slot, kFieldLength, kWidthLength);
    entry->second_length = blocklets_field(table, slot, kFieldSecondLength, kWidthSecondLength);
    entry->flags = blocklets_field(table, slot, kFieldFlags, kWidthFlags);
    dun_blocklet_hash_initialise(&entry->hash, blocklets_record(table, slot) + table->offsets[kFieldHash],
                                 table->widths[kWidthHash]);
}

// This and the single-field getters after it do not test n, so the caller must keep it below
// count.
uint32_t dun_cluster_blocklets_get_stored_length(const dun_cluster_blocklets_t *table, uint32_t n) {
    return blocklets_field(table, n, kFieldStoredLength, kWidthStoredLength);
}

uint32_t dun_cluster_blocklets_get_length(const dun_cluster_blocklets_t *table, uint32_t n) {
    return blocklets_field(table, n, kFieldLength, kWidthLength);
}

uint32_t dun_cluster_blocklets_get_second_length(const dun_cluster_blocklets_t *table, uint32_t n) {
    return blocklets_field(table, n, kFieldSecondLength, kWidthSecondLength);
}

uint32_t dun_cluster_blocklets_get_flags(const dun_cluster_blocklets_t *table, uint32_t n) {
    return blocklets_load_u32(blocklets_record(table, n) + table->offsets[kFieldFlags]);
}

// Points into the table's own records, so the bytes change with the entry and the pointer ends
// with the table.
const uint8_t *dun_cluster_blocklets_get_hash(const dun_cluster_blocklets_t *table, uint32_t n) {
    return blocklets_record(table, n) + table->offsets[kFieldHash];
}

uint64_t dun_cluster_blocklets_get_hash_prefix(const dun_cluster_blocklets_t *table, uint32_t n) {
    const uint8_t *hash = dun_cluster_blocklets_get_hash(table, n);
    // A hash shorter than 8 bytes leaves the high bytes of the prefix 0; a 2-byte hash of 01 02
    // gives 0x0201.
    const uint32_t width = table->widths[kWidthHash] < 8 ? table->widths[kWidthHash] : 8;
    uint64_t prefix = 0;
    for (uint32_t i = 0; i < width; i++) prefix |= uint64_t{hash[i]} << (8 * i);
    return prefix;
}

uint32_t dun_cluster_blocklets_get_offset(const dun_cluster_blocklets_t *table, uint32_t n) {
    return table->body_offsets[n];
}

uint32_t dun_cluster_blocklets_get_reference_count(const dun_cluster_blocklets_t *table, uint32_t n) {
    return blocklets_effective_count(table, n);
}

uint32_t dun_cluster_blocklets_get_data_length(const dun_cluster_blocklets_t *table, uint32_t n) {
    // Takes off the 4 bytes by which the stored form exceeds its data. The stored length must be
    // at least 4; the 0 of a placeholder would wrap around.
    return dun_cluster_blocklets_get_stored_length(table, n) - 4;
}

uint32_t dun_cluster_blocklets_get_element_length(const dun_cluster_blocklets_t *table, uint32_t n) {
    // Built from the blocklet's length and not its stored length, so compression makes no
    // difference to it.
    return dun_cluster_blocklets_get_length(table, n) + 4;
}

uint32_t dun_cluster_blocklets_get_compressed_length(const dun_cluster_blocklets_t *table, uint32_t n) {
    TRM_ASSERT(dun_cluster_blocklets_get_flags(table, n) & DUN_BLOCKLET_COMPRESSED, "Blocklet is not compressed.");
    // The whole stored length, with no 4 bytes taken off as the data length does.
    return dun_cluster_blocklets_get_stored_length(table, n);
}

bool dun_cluster_blocklets_test_flags(const dun_cluster_blocklets_t *table, uint32_t n, uint32_t bits) {
    // True when every requested bit is set, not just one of them; asking for no bits gives true.
    return (dun_cluster_blocklets_get_flags(table, n) & bits) == bits;
}

bool dun_cluster_blocklets_is_placeholder(const dun_cluster_blocklets_t *table, uint32_t n) {
    // Both conditions are needed: a corrupt entry that still has stored bytes is not a
    // placeholder.
    return dun_cluster_blocklets_get_stored_length(table, n) == 0 &&
           (dun_cluster_blocklets_get_flags(table, n) & DUN_BLOCKLET_CORRUPT) != 0;
}

rope_t *dun_cluster_blocklets_to_text(const dun_cluster_blocklets_t *table, uint32_t n) {
    // The rope is created here and passes to the caller.
    rope_t *text = rope_create(nullptr);
    misc_bintohex(dun_cluster_blocklets_get_hash(table, n), table->widths[kWidthHash], text);
    return text;
}

// ---------------------------------------------------------------------------------------
// Changing

void dun_cluster_blocklets_set_entry(dun_cluster_blocklets_t *table, uint32_t n,
                                     const dun_cluster_blocklet_entry_t *entry) {
    // A plain overwrite that leaves flag counts and tallies as they were. A caller whose change
    // affects them must adjust them itself, as replace_entry does.
    blocklets_check_counts(table);
    TRM_ASSERT(n < table->count, "Blocklet is out of bounds.");
    blocklets_store_u32(table->reference_counts + 4 * uint64_t{n}, entry->reference_count);
    table->body_offsets[n] = entry->offset;
    blocklets_fill_record(table, n, entry->stored_length, entry->length, entry->second_length, entry->flags,
                          &entry->hash);
    // The records changed: the cached digest no longer covers them.
    table->digest_valid = 0;
}

void dun_cluster_blocklets_replace_entry(dun_cluster_blocklets_t *table, uint32_t n,
                                         const dun_cluster_blocklet_entry_t *entry) {
    blocklets_check_counts(table);
    TRM_ASSERT(n < table->count, "Blocklet is out of bounds.");
    // The old values are read now because set_entry overwrites them, and the tally must be left
    // with exactly the length and suspect bit it was joined with.
    const uint32_t old_flags = dun_cluster_blocklets_get_flags(table, n);
    const uint32_t old_count = blocklets_effective_count(table, n);
    const uint32_t old_stored = dun_cluster_blocklets_get_stored_length(table, n);
    dun_cluster_blocklets_set_entry(table, n, entry);
    blocklets_change_bits(table, old_flags, entry->flags);
    // Leaving comes before joining: in a table whose single entry is unreferenced, joining first
    // would find 1 < 1 and fail. Replacing an unreferenced entry of stored length 100 by one of 60
    // lowers the total by 40 and keeps the count.
    if (old_count == 0) blocklets_leave_tally(table, (old_flags & DUN_BLOCKLET_SUSPECT) != 0, old_stored, true);
    if (entry->reference_count == 0) {
        blocklets_join_tally(table, (entry->flags & DUN_BLOCKLET_SUSPECT) != 0, entry->stored_length);
    }
}

// Replaces the whole flag word, so a caller that wants to add one bit must pass the old flags with
// it. The old word is returned.
uint32_t dun_cluster_blocklets_set_flags(dun_cluster_blocklets_t *table, uint32_t n, uint32_t flags) {
    blocklets_check_counts(table);
    const uint32_t old_flags = dun_cluster_blocklets_get_flags(table, n);
    blocklets_change_bits(table, old_flags, flags);
    blocklets_write_field(blocklets_record(table, n) + table->offsets[kFieldFlags], 4, flags);
    // The suspect bit decides which tally an unreferenced entry belongs to, so a change of that
    // bit moves the entry across. Referenced entries are in neither tally and need no move.
    if (blocklets_effective_count(table, n) == 0 && ((old_flags ^ flags) & DUN_BLOCKLET_SUSPECT) != 0) {
        const uint32_t stored = dun_cluster_blocklets_get_stored_length(table, n);
        blocklets_leave_tally(table, (old_flags & DUN_BLOCKLET_SUSPECT) != 0, stored, false);
        blocklets_join_tally(table, (flags & DUN_BLOCKLET_SUSPECT) != 0, stored);
    }
    table->digest_valid = 0;
    return old_flags;
}

void dun_cluster_blocklets_set_reference_count(dun_cluster_blocklets_t *table, uint32_t n, uint32_t count) {
    blocklets_check_counts(table);
    // Read before the store, since without an override this is the value about to be overwritten.
    const uint32_t old_count = blocklets_effective_count(table, n);
    blocklets_store_u32(table->reference_counts + 4 * uint64_t{n}, count);
    const bool suspect = (dun_cluster_blocklets_get_flags(table, n) & DUN_BLOCKLET_SUSPECT) != 0;
    const uint32_t stored = dun_cluster_blocklets_get_stored_length(table, n);
    // Only a step to or from 0 matters to the tallies: 3 to 2 changes nothing, 1 to 0 joins and 0
    // to 1 leaves. The cached digest stays valid, as it covers the records and not the reference
    // counts.
    if (old_count != 0 && count == 0) blocklets_join_tally(table, suspect, stored);
    if (old_count == 0 && count != 0) blocklets_leave_tally(table, suspect, stored, false);
}

void dun_cluster_blocklets_set_offset(dun_cluster_blocklets_t *table, uint32_t n, uint32_t offset) {
    // Offsets are not part of the serialised form, so the digest is unaffected; deserialise works
    // them out again from the stored lengths.
    table->body_offsets[n] = offset;
}

void dun_cluster_blocklets_set_reference_override(dun_cluster_blocklets_t *table, uint64_t value) {
    dun_cluster_blocklets_check(table);
    // Tested before the range check, so the clear value may lie outside the 32-bit range. The
    // stored counts are untouched by an override and apply again once it is cleared.
    if (value == DUN_CLUSTER_BLOCKLETS_CLEAR_OVERRIDE) {
        table->override_set = 0;
        table->override_value = 0xFFFFFFFF;
        return;
    }
    TRM_ASSERT(value <= 0xFFFFFFFF, "Reference count override must be within the UINT32 range.");
    // Affects what the readers report. Serialise still writes the stored counts, and the tallies
    // are not recomputed here.
    table->override_set = 1;
    table->override_value = static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------------------
// Counts and tests

uint32_t dun_cluster_blocklets_get_count(const dun_cluster_blocklets_t *table) { return table->count; }
uint32_t dun_cluster_blocklets_get_capacity(const dun_cluster_blocklets_t *table) { return table->capacity; }
uint32_t dun_cluster_blocklets_get_compacted_count(const dun_cluster_blocklets_t *table) {
    return table->compacted_count;
}
uint32_t dun_cluster_blocklets_get_corrupt_count(const dun_cluster_blocklets_t *table) { return table->corrupt_count; }
uint32_t dun_cluster_blocklets_get_skipped_compression_count(const dun_cluster_blocklets_t *table) {
    return table->skipped_compression_count;
}
uint32_t dun_cluster_blocklets_get_skipped_dedupe_count(const dun_cluster_blocklets_t *table) {
    return table->skipped_dedupe_count;
}
int32_t dun_cluster_blocklets_get_rcvol_count(const dun_cluster_blocklets_t *table) { return table->rebuild_count; }

uint32_t dun_cluster_blocklets_get_unreferenced_count(const dun_cluster_blocklets_t *table, bool leave_out_suspect) {
    // The two tallies do not overlap, so adding them counts no entry twice.
    return table->unreferenced_count + (leave_out_suspect ? 0 : table->suspect_unreferenced_count);
}

uint64_t dun_cluster_blocklets_get_unreferenced_length(const dun_cluster_blocklets_t *table, bool leave_out_suspect) {
    return table->unreferenced_length + (leave_out_suspect ? 0 : table->suspect_unreferenced_length);
}

bool dun_cluster_blocklets_is_referenced(const dun_cluster_blocklets_t *table, uint32_t n,
                                         bool judge_suspect_by_count) {
    // Unless the caller asks for the count to decide, a suspect entry is treated as referenced
    // even when its count is 0.
    if (!judge_suspect_by_count && (dun_cluster_blocklets_get_flags(table, n) & DUN_BLOCKLET_SUSPECT) != 0) {
        return true;
    }
    return blocklets_effective_count(table, n) != 0;
}

// Compacted entries are not counted as used, because add displaces them. With capacity 100 and 95
// entries, 10 more do not fit (105); with reclaim and 8 unreferenced entries they do (97).
bool dun_cluster_blocklets_has_room(const dun_cluster_blocklets_t *table, uint32_t n, bool reclaim) {
    blocklets_check_counts(table);
    uint64_t used = uint64_t{table->count} + n;
    if (reclaim) {
        TRM_ASSERT(table->unreferenced_count <= table->count, "Too many unreferenced blocklets.");
        // Suspect entries are not deducted, so reclaiming does not rely on their slots.
        used -= table->unreferenced_count;
    }
    return used <= table->capacity;
}

bool dun_cluster_blocklets_take_new_corruption(dun_cluster_blocklets_t *table) {
    dun_cluster_blocklets_check(table);
    // Reading clears the flag, so one corruption is reported to one caller.
    const bool value = table->new_corruption != 0;
    table->new_corruption = 0;
    return value;
}

void dun_cluster_blocklets_set_new_corruption(dun_cluster_blocklets_t *table, bool value) {
    dun_cluster_blocklets_check(table);
    // Sets the flag alone; corrupt_count keeps its value.
    table->new_corruption = value ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Serialised form

void dun_cluster_blocklets_serialise(dun_cluster_blocklets_t *table, uint8_t *destination) {
    blocklets_check_counts(table);
    const uint64_t n = table->count;
    const uint64_t m = table->compacted_count;
    const uint64_t r = table->record_size;
    // The layout is the counts, their digest, the ordinary records and the compacted records. With
    // n = 2, m = 1 and 29-byte records, the counts take bytes 0 to 7, the digest 8 to 23 and the
    // records 24 to 110, so written is 111.
    const uint64_t written = 4 * n + 16 + r * (n + m);
    // The extra 16 leaves room for the second digest, which sits at the very end of the block.
    TRM_ASSERT(DUN_CLUSTER_BLOCKLETS_OFFSET + written + 16 <= table->block_size, "Wrote too much data.");
    memcpy(destination, table->reference_counts, 4 * n);
    // Computed on each call, which is why changing a reference count need not invalidate anything.
    sf_md5_buffer(destination, 4 * n, destination + 4 * n);
    uint8_t *records = destination + 4 * n + 16;
    memcpy(records, table->records, r * n);
    // The compacted entries form one run at the top of the array, newest first, and are copied in
    // that order. With m = 0 the address is just past the last record and nothing is copied.
    memcpy(records + r * n, blocklets_record(table, table->capacity - static_cast<uint32_t>(m)), r * m);
    // Destination starts DUN_CLUSTER_BLOCKLETS_OFFSET bytes into the block, so that offset comes
    // off as well as the digest's own 16 bytes.
    uint8_t *end = destination + (table->block_size - DUN_CLUSTER_BLOCKLETS_OFFSET - 16);
    uint8_t *fill = records + r * (n + m);
    // The gap is covered by the digest too, so it must hold fixed bytes; leftovers in the buffer
    // would make the cached digest disagree with the block.
    memset(fill, 0, static_cast<size_t>(end - fill));
    // The cached digest can be reused because each function that changes a record or either entry
    // count clears digest_valid, apart from deserialise, which loads the matching digest.
    if (!table->digest_valid) {
        sf_md5_buffer(records, static_cast<uint64_t>(end - records), table->digest);
        table->digest_valid = 1;
    }
    memcpy(end, table->digest, 16);
}

void dun_cluster_blocklets_deserialise(dun_cluster_blocklets_t *table, const uint8_t *source, uint32_t count,
                                       uint32_t compacted_count) {
    // Compares no digests; verify_serialised does that on the raw bytes and has to be called
    // before this if the block may be damaged.
    dun_cluster_blocklets_check(table);
    TRM_ASSERT(uint64_t{count} + compacted_count <= table->capacity, "Invalid blocklet count.");
    const uint64_t n = count;
    const uint64_t m = compacted_count;
    const uint64_t r = table->record_size;
    TRM_ASSERT(DUN_CLUSTER_BLOCKLETS_OFFSET + 4 * n + 16 + r * (n + m) + 16 <= table->block_size, "Overrun!");
    memcpy(table->reference_counts, source, 4 * n);
    // Set before the loop, because joining a tally checks against count.
    table->count = count;
    table->compacted_count = compacted_count;
    // The loop adds to these totals entry by entry, so what the table held before must go first.
    blocklets_zero_counts(table);
    const uint8_t *records = source + 4 * n + 16;
    memcpy(table->records, records, r * n);
    // Puts the compacted run back against the end of the array, where get_compacted_entry counts
    // down from the last slot.
    memcpy(blocklets_record(table, table->capacity - compacted_count), records + r * n, r * m);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t stored = dun_cluster_blocklets_get_stored_length(table, i);
        const uint32_t flags = dun_cluster_blocklets_get_flags(table, i);
        // Bodies are taken to lie back to back in entry order: stored lengths 100, 60 and 40 give
        // offsets 0, 100 and 160.
        table->body_offsets[i] = offset;
        offset += stored;
        // Runs over ordinary entries alone, matching add and add_compacted, so the corrupt bit of
        // compacted entries stays out of corrupt_count.
        blocklets_count_bits(table, flags & kCountedBits, 0);
        if (blocklets_effective_count(table, i) == 0) {
            blocklets_join_tally(table, (flags & DUN_BLOCKLET_SUSPECT) != 0, stored);
        }
    }
    // Counting the flags above raises this for every corrupt entry loaded, but that corruption was
    // already recorded in the block and is not new.
    table->new_corruption = 0;
    // Taken from the block and not recomputed, so serialising an unchanged table writes the same
    // digest back.
    memcpy(table->digest, source + (table->block_size - DUN_CLUSTER_BLOCKLETS_OFFSET - 16), 16);
    table->digest_valid = 1;
}

bool dun_cluster_blocklets_verify_serialised(const uint8_t *source, uint32_t count, log_t *log,
                                             const dun_settings_t *settings, dun_states_t *states,
                                             const char **failed_part) {
    // Works from settings and states without a table, so a block can be checked before anything is
    // loaded from it.
    const uint64_t block_size = dun_cluster_header_serialised_size(settings, states);
    // Widened so that 4 * n cannot wrap for a count read from a damaged header.
    const uint64_t n = count;
    // A count whose reference counts and digests do not fit the block cannot be checked.
    if (n > dun_cluster_blocklets_capacity(settings, states) ||
        DUN_CLUSTER_BLOCKLETS_OFFSET + 4 * n + 16 + 16 > block_size) {
        *failed_part = "blocklet reference";
        return false;
    }
    // The count decides where the first digest is looked for, so a wrong count normally shows up
    // as a mismatch here.
    if (!dun_wrapper_digest_matches(log, source, 4 * n, source + 4 * n)) {
        *failed_part = "blocklet reference";
        return false;
    }
    const uint8_t *main = source + 4 * n + 16;
    // The same end position that serialise uses. The size test above ensures that it does not lie
    // before main, so the length below cannot go negative.
    const uint8_t *end = source + (block_size - DUN_CLUSTER_BLOCKLETS_OFFSET - 16);
    // Covers the ordinary and compacted records and the zero fill in one digest. The caller's
    // failed_part is written on failure and left alone on success.
    if (!dun_wrapper_digest_matches(log, main, static_cast<uint64_t>(end - main), end)) {
        *failed_part = "blocklet main";
        return false;
    }
    return true;
}
