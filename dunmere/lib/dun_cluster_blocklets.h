// dunmere/lib/dun_cluster_blocklets.h: the blocklet table of one cluster. It lists the blocklets
// whose data lies in the cluster body, in body order, with reference counts, lengths, flags and
// hashes, keeps the tallies that decide when a cluster is worth compacting, and writes and reads
// its part of the cluster header block.
//
// Slots: the main area is slots 0 .. count-1; compacted entries (blocklets whose data compaction
// removed) grow down from the last slot, compacted entry k (0 the oldest) in slot capacity-1-k.
// count + compacted count never exceeds the capacity. The table takes no lock and does no I/O;
// misuse is an assertion.
//
// Records are packed to the byte widths the settings allow (stored length, length, second
// length, 4 bytes of flags, hash); all numbers little-endian. In a cluster header block of B
// bytes the table starts at byte 168: the main-area reference counts (u32 each) and their MD5,
// the main-area records, the compacted records newest first, zero fill up to B - 16, and the MD5
// of records and fill in the last 16 bytes.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "lib_trelmoor_c/rope.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;

enum : uint32_t {
    DUN_CLUSTER_BLOCKLETS_GUARD_HEAD = 0xC398691A,
    DUN_CLUSTER_BLOCKLETS_GUARD_TAIL = 0x89B8BAA8,
    DUN_CLUSTER_BLOCKLETS_DEAD_HEAD = 0x3C6796E5,
    DUN_CLUSTER_BLOCKLETS_DEAD_TAIL = 0x76474557,
};

// Blocklet flags. The table counts or tests only some of them and carries the rest unchanged.
enum : uint32_t {
    DUN_BLOCKLET_CORRUPT = 0x00000002,              // data missing or failed its check
    DUN_BLOCKLET_DUPLICATE = 0x00000010,            // stored as a duplicate
    DUN_BLOCKLET_COMPRESSED = 0x00000020,           // the body element holds a compressed block
    DUN_BLOCKLET_META_DATA = 0x00000080,
    DUN_BLOCKLET_SKIPPED_COMPRESSION = 0x00000100,
    DUN_BLOCKLET_SKIPPED_DEDUPE = 0x00000200,
    DUN_BLOCKLET_COMPACTED = 0x00000400,            // compacted entries only
    DUN_BLOCKLET_NOT_LISTED = 0x00001000,           // left out of the unreferenced hashes
    DUN_BLOCKLET_BUDGET_LIMITED = 0x00002000,
    DUN_BLOCKLET_RECONSTRUCTED = 0x00008000,        // rebuilt from the body by a salvage
    DUN_BLOCKLET_INCOMPRESSIBLE = 0x00010000,
    DUN_BLOCKLET_SUSPECT = 0x00020000,              // the reference count is not trusted
    DUN_BLOCKLET_REBUILT = 0x00040000,              // marked by the reference-count rebuild
};

// The argument of dun_cluster_blocklets_set_reference_override that clears the override.
#define DUN_CLUSTER_BLOCKLETS_CLEAR_OVERRIDE UINT64_C(0x8000000000000000)

enum : uint32_t {
    DUN_CLUSTER_HEADER_LOG_BYTES = 64,        // block bytes owned by the cluster header log
    DUN_CLUSTER_HEADER_SUMMARY_BYTES = 104,   // the summary the cluster writes at byte 64
    DUN_CLUSTER_BLOCKLETS_OFFSET = 168,       // where the table's part of a block begins
};

// One entry unpacked.
typedef struct dun_cluster_blocklet_entry {
    uint32_t reference_count;
    uint32_t offset;          // in the body
    uint32_t stored_length;   // of the body element, its 4-byte header included; 0: no element
    uint32_t length;          // of the data before compression
    uint32_t second_length;   // the adder's, returned unchanged
    uint32_t flags;
    dun_blocklet_hash_t hash;
} dun_cluster_blocklet_entry_t;

typedef struct dun_cluster_blocklets {
    uint32_t head_guard;
    const dun_settings_t *settings;
    dun_states_t *states;
    uint32_t count;
    uint32_t compacted_count;
    uint32_t corrupt_count;
    uint32_t skipped_compression_count;
    uint32_t skipped_dedupe_count;
    int32_t rebuild_count;
    uint32_t capacity;
    uint8_t new_corruption;
    uint32_t unreferenced_count;
    uint32_t suspect_unreferenced_count;
    uint64_t unreferenced_length;
    uint64_t suspect_unreferenced_length;
    uint32_t widths[6];    // reference count, stored length, length, second length, flags, hash
    uint32_t offsets[5];   // stored length, length, second length, flags, hash within a record
    uint32_t record_size;
    uint8_t *reference_counts;   // capacity u32 values, little-endian
    uint8_t *records;            // capacity records of record_size bytes
    uint32_t *body_offsets;      // capacity values
    uint8_t digest_valid;
    uint8_t digest[16];          // MD5 of records and fill as last written or read
    uint8_t override_set;
    uint32_t override_value;
    uint64_t block_size;         // of the cluster header block, fixed by the settings
    uint32_t tail_guard;
} dun_cluster_blocklets_t;

void dun_cluster_blocklets_check(const dun_cluster_blocklets_t *table);

// Creation and copying
dun_cluster_blocklets_t *dun_cluster_blocklets_create(const dun_settings_t *settings, dun_states_t *states);
void dun_cluster_blocklets_clear(dun_cluster_blocklets_t *table);
// Both tables made from the same settings and states; the destination keeps its arrays.
void dun_cluster_blocklets_copy(dun_cluster_blocklets_t *destination, const dun_cluster_blocklets_t *source);
dun_cluster_blocklets_t *dun_cluster_blocklets_duplicate(const dun_cluster_blocklets_t *source);
void dun_cluster_blocklets_destroy(dun_cluster_blocklets_t *table);

// Adding
void dun_cluster_blocklets_add(dun_cluster_blocklets_t *table, uint32_t reference_count, uint32_t length,
                               uint32_t second_length, uint32_t offset, uint32_t stored_length, uint32_t flags,
                               const dun_blocklet_hash_t *hash);
// Dropped without an error when no slot is free.
void dun_cluster_blocklets_add_compacted(dun_cluster_blocklets_t *table, uint32_t length, uint32_t second_length,
                                         uint32_t flags, const dun_blocklet_hash_t *hash);

// Reading one entry
void dun_cluster_blocklets_get_entry(const dun_cluster_blocklets_t *table, uint32_t n,
                                     dun_cluster_blocklet_entry_t *entry);
// Reference count, offset and stored length read as 0.
void dun_cluster_blocklets_get_compacted_entry(const dun_cluster_blocklets_t *table, uint32_t n,
                                               dun_cluster_blocklet_entry_t *entry);

// Fast accessors of main-area entry n, without checks
uint32_t dun_cluster_blocklets_get_stored_length(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_length(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_second_length(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_flags(const dun_cluster_blocklets_t *table, uint32_t n);
const uint8_t *dun_cluster_blocklets_get_hash(const dun_cluster_blocklets_t *table, uint32_t n);
uint64_t dun_cluster_blocklets_get_hash_prefix(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_offset(const dun_cluster_blocklets_t *table, uint32_t n);
// The override while it is set, else the stored count.
uint32_t dun_cluster_blocklets_get_reference_count(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_data_length(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_element_length(const dun_cluster_blocklets_t *table, uint32_t n);
uint32_t dun_cluster_blocklets_get_compressed_length(const dun_cluster_blocklets_t *table, uint32_t n);
bool dun_cluster_blocklets_test_flags(const dun_cluster_blocklets_t *table, uint32_t n, uint32_t bits);
bool dun_cluster_blocklets_is_placeholder(const dun_cluster_blocklets_t *table, uint32_t n);
// The hash in hexadecimal, as a new rope.
rope_t *dun_cluster_blocklets_to_text(const dun_cluster_blocklets_t *table, uint32_t n);

// Changing one entry
// Writes every field; counts and tallies stay as they are.
void dun_cluster_blocklets_set_entry(dun_cluster_blocklets_t *table, uint32_t n,
                                     const dun_cluster_blocklet_entry_t *entry);
// Writes every field and moves the entry between counts and tallies.
void dun_cluster_blocklets_replace_entry(dun_cluster_blocklets_t *table, uint32_t n,
                                         const dun_cluster_blocklet_entry_t *entry);
uint32_t dun_cluster_blocklets_set_flags(dun_cluster_blocklets_t *table, uint32_t n, uint32_t flags);
void dun_cluster_blocklets_set_reference_count(dun_cluster_blocklets_t *table, uint32_t n, uint32_t count);
void dun_cluster_blocklets_set_offset(dun_cluster_blocklets_t *table, uint32_t n, uint32_t offset);
// DUN_CLUSTER_BLOCKLETS_CLEAR_OVERRIDE clears it; any value up to 0xFFFFFFFF sets it.
void dun_cluster_blocklets_set_reference_override(dun_cluster_blocklets_t *table, uint64_t value);

// Counts and tests
uint32_t dun_cluster_blocklets_get_count(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_get_capacity(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_get_compacted_count(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_get_corrupt_count(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_get_skipped_compression_count(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_get_skipped_dedupe_count(const dun_cluster_blocklets_t *table);
int32_t dun_cluster_blocklets_get_rcvol_count(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_get_unreferenced_count(const dun_cluster_blocklets_t *table, bool leave_out_suspect);
uint64_t dun_cluster_blocklets_get_unreferenced_length(const dun_cluster_blocklets_t *table, bool leave_out_suspect);
// A suspect entry counts as referenced whatever its count unless judge_suspect_by_count.
bool dun_cluster_blocklets_is_referenced(const dun_cluster_blocklets_t *table, uint32_t n,
                                         bool judge_suspect_by_count);
bool dun_cluster_blocklets_has_room(const dun_cluster_blocklets_t *table, uint32_t n, bool reclaim);
// Returns the new-corruption flag and clears it.
bool dun_cluster_blocklets_take_new_corruption(dun_cluster_blocklets_t *table);
void dun_cluster_blocklets_set_new_corruption(dun_cluster_blocklets_t *table, bool value);

// Sizes
uint32_t dun_cluster_blocklets_capacity(const dun_settings_t *settings, dun_states_t *states);
uint64_t dun_cluster_blocklets_get_memory_size(const dun_cluster_blocklets_t *table);
uint32_t dun_cluster_blocklets_record_size(const dun_settings_t *settings);
void dun_cluster_blocklets_get_field_widths(uint32_t widths[6], const dun_settings_t *settings);
uint32_t dun_cluster_blocklets_stored_length_width(const dun_settings_t *settings);

// Serialised form: `destination` and `source` are byte 168 of a block of the table's block size.
void dun_cluster_blocklets_serialise(dun_cluster_blocklets_t *table, uint8_t *destination);
// Trusts the bytes: check them with dun_cluster_blocklets_verify_serialised first.
void dun_cluster_blocklets_deserialise(dun_cluster_blocklets_t *table, const uint8_t *source, uint32_t count,
                                       uint32_t compacted_count);
// True when both digests match; otherwise *failed_part names the first that failed ("blocklet
// reference" or "blocklet main"). A count the block cannot hold fails as "blocklet reference".
bool dun_cluster_blocklets_verify_serialised(const uint8_t *source, uint32_t count, log_t *log,
                                             const dun_settings_t *settings, dun_states_t *states,
                                             const char **failed_part);
