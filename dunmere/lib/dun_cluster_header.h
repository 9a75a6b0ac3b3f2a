// dunmere/lib/dun_cluster_header.h: the header of one cluster: everything about a cluster but
// the bytes of its body. It owns the cluster's blocklet table and a map from the first 64 bits of
// each main-area hash to the entry number, keeps reference counts, blocklet flags and the
// modification state, and cuts blocklets out of a body buffer, checking them by hash or by the
// compressed block's checksums.
//
// The cluster object creates and owns exactly one header; everyone else reaches it through the
// cluster. A header has no lock: only the holder of its cluster uses it.
//
// Serialised form (at byte 64 of a cluster header block, little-endian): cluster number,
// blocklet count, integrity tag, compacted ("tail") count, u64 generation, u32 body size, 60
// zero bytes, the MD5 of bytes 0..87 ("header summary"), then the blocklet table image from
// byte 104 ("blocklet reference" and "blocklet main" digests).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cluster_blocklets.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_compress_set.h"

typedef struct log log_t;
typedef struct hash_table hash_table_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_cluster_context dun_cluster_context_t;
typedef struct sgf sgf_t;

enum : uint32_t {
    DUN_CLUSTER_HEADER_GUARD_HEAD = 0x978B5573,
    DUN_CLUSTER_HEADER_GUARD_TAIL = 0xA58E2743,
    DUN_CLUSTER_HEADER_DEAD_HEAD = 0x6874AA8C,
    DUN_CLUSTER_HEADER_DEAD_TAIL = 0x5A71D8BC,
    DUN_CLUSTER_HEADER_NOT_FOUND = 0xFFFFFFFF,   // find_prefix and find_hash: no such blocklet
};

// Modification type bits.
enum : uint8_t {
    DUN_CLUSTER_MODIFIED_CLEAN = 0x01,     // equals what was last loaded from or written to the log
    DUN_CLUSTER_MODIFIED_HEADER = 0x02,    // to be appended to the cluster header log
    DUN_CLUSTER_MODIFIED_BODY = 0x04,      // the body is to be written
    DUN_CLUSTER_MODIFIED_SHRINK = 0x08,    // the body is to be released or shrunk
    DUN_CLUSTER_MODIFIED_REWRITE = 0x10,   // the body is written as a whole
};

// Summary flags: the cluster flags a header derives from its table's counts.
enum : uint32_t {
    DUN_CLUSTER_FLAG_SKIP_REUSE = 0x01,
    DUN_CLUSTER_FLAG_SKIPPED_COMPACTION = 0x02,
    DUN_CLUSTER_FLAG_SKIPPED_COMPRESSION = 0x04,
    DUN_CLUSTER_FLAG_SKIPPED_DEDUPE = 0x08,
    DUN_CLUSTER_FLAG_CORRUPT = 0x10,
    DUN_CLUSTER_FLAG_VERIFIED = 0x20,
    DUN_CLUSTER_FLAG_RCVOL = 0x40,
};

typedef struct dun_cluster_header {
    uint32_t head_guard;
    uint8_t modified_type;
    uint32_t number;
    uint32_t integrity_tag;
    uint64_t generation;
    hash_table_t *map;                 // u64 hash prefix -> u32 entry number
    dun_cluster_blocklets_t *table;
    const dun_settings_t *settings;
    dun_states_t *states;
    uint32_t signature;                // the pool's hash function
    uint32_t hash_width;
    uint32_t compression;              // CompressionFunction at creation
    uint32_t tail_guard;
} dun_cluster_header_t;

// One request of dun_cluster_header_get_blocklets_data.
typedef struct dun_cluster_blocklet_request {
    void *buffer;
    uint64_t capacity;
    uint32_t index;
    uint8_t compressed;   // out: delivered as the stored compressed block
    uint32_t flags;       // out: the blocklet's flags
    uint32_t length;      // out: bytes delivered
    uint8_t unchecked = 0;   // out: decoded, its hash not yet checked (the unchecked reads below)
    // In: a blocklet stored LZJB-compressed may be delivered as an LZJB block of its data alone,
    // made without expanding it (compress_recut_past), for a link that carries such blocks
    // (lib_trelmoor_c/transact_wire.h); it comes back marked compressed. Its stored block is
    // checked (header, lengths, body checksum), not its hash: a block that fails that is read
    // the usual way.
    uint8_t wire = 0;
    // Out: the block ends with a whole group, so that another's body may follow it.
    uint8_t whole = 0;
} dun_cluster_blocklet_request_t;

void dun_cluster_header_check(const dun_cluster_header_t *header);

// Creation and lifetime
dun_cluster_header_t *dun_cluster_header_create(uint32_t number, const dun_settings_t *settings,
                                                dun_states_t *states);
// Empty map and table, a fresh integrity tag, generation 0, clean, the new number.
void dun_cluster_header_reset(dun_cluster_header_t *header, dun_states_t *states, uint32_t number);
void dun_cluster_header_destroy(dun_cluster_header_t *header);
// Every field and the table; the destination keeps its own map and table objects.
void dun_cluster_header_copy(dun_cluster_header_t *destination, const dun_cluster_header_t *source);
void dun_cluster_header_clear(dun_cluster_header_t *header);

// Sizes from the settings and the pool states: the cluster header block (capacity x (4 + record
// size) + 200, rounded up to ClusterHeaderRoundUpSize_) and the blocklet capacity.
uint64_t dun_cluster_header_serialised_size(const dun_settings_t *settings, dun_states_t *states);
uint32_t dun_cluster_header_capacity(const dun_settings_t *settings, dun_states_t *states);

// Accessors
uint32_t dun_cluster_header_get_number(const dun_cluster_header_t *header);
uint32_t dun_cluster_header_get_integrity_tag(const dun_cluster_header_t *header);
void dun_cluster_header_set_integrity_tag(dun_cluster_header_t *header, uint32_t tag);
uint64_t dun_cluster_header_get_generation(const dun_cluster_header_t *header);
void dun_cluster_header_set_generation(dun_cluster_header_t *header, uint64_t generation);
uint8_t dun_cluster_header_get_modified_type(const dun_cluster_header_t *header);
void dun_cluster_header_set_modified_type(dun_cluster_header_t *header, uint8_t type);
bool dun_cluster_header_is_modified(const dun_cluster_header_t *header);
// ORs the bits in and drops the clean value; 0x01 itself is a programming error.
void dun_cluster_header_mark_modified(dun_cluster_header_t *header, uint8_t bits);
void dun_cluster_header_mark_clean(dun_cluster_header_t *header);
dun_cluster_blocklets_t *dun_cluster_header_get_blocklets(const dun_cluster_header_t *header);
uint32_t dun_cluster_header_get_blocklet_count(const dun_cluster_header_t *header);
uint32_t dun_cluster_header_get_tail_count(const dun_cluster_header_t *header);
uint32_t dun_cluster_header_get_invalid_count(const dun_cluster_header_t *header);
// Suspect blocklets count only when CompactBlockletsWithSuspectReferences is not 0.
uint32_t dun_cluster_header_get_unreferenced_count(const dun_cluster_header_t *header);
uint64_t dun_cluster_header_get_unreferenced_length(const dun_cluster_header_t *header);
void dun_cluster_header_get_blocklet_entry(const dun_cluster_header_t *header, uint32_t index,
                                           dun_cluster_blocklet_entry_t *entry);
void dun_cluster_header_get_tail_entry(const dun_cluster_header_t *header, uint32_t index,
                                       dun_cluster_blocklet_entry_t *entry);
void dun_cluster_header_add_tail_entry(dun_cluster_header_t *header, uint32_t length, uint32_t second_length,
                                       const dun_blocklet_hash_t *hash, uint32_t flags);

// Lookup
uint32_t dun_cluster_header_find_prefix(const dun_cluster_header_t *header, uint64_t prefix);
uint32_t dun_cluster_header_find_hash(const dun_cluster_header_t *header, const dun_blocklet_hash_t *hash);
// Count not 0, or suspect while CompactBlockletsWithSuspectReferences is 0.
bool dun_cluster_header_is_live(const dun_cluster_header_t *header, uint32_t index);
bool dun_cluster_header_has_room(const dun_cluster_header_t *header, uint32_t n, bool unreferenced_as_free);
// The end of the last live blocklet, where a suspect blocklet with count 0 counts as live only
// when CompactBlockletsWithSuspectReferences is not 0; 0 when none is.
uint64_t dun_cluster_header_get_live_end(const dun_cluster_header_t *header);
// A new array of dun_blocklet_hash_t: every blocklet not live and without flag 0x1000.
array_t *dun_cluster_header_unreferenced_hashes(const dun_cluster_header_t *header);

// Changes
void dun_cluster_header_add_blocklet(dun_cluster_header_t *header, uint32_t length, uint32_t second_length,
                                     uint32_t offset, uint32_t stored_length, const dun_blocklet_hash_t *hash,
                                     uint32_t flags, uint32_t reference_count);
void dun_cluster_header_add_placeholder(dun_cluster_header_t *header, uint32_t length, uint32_t second_length,
                                        uint32_t offset, const dun_blocklet_hash_t *hash, uint32_t flags,
                                        uint32_t reference_count);
void dun_cluster_header_move_placeholder_last(dun_cluster_header_t *header, uint32_t *index);
// Loads the table from an image (at byte 104 of the summary) and rebuilds the map. Two main-area
// blocklets with one hash prefix are damaged data: code 6, with the table and map left empty.
errstack_t *dun_cluster_header_load_blocklets(dun_cluster_header_t *header, const uint8_t *image, uint32_t count,
                                              uint32_t tail_count);
void dun_cluster_header_update_blocklet_flags(dun_cluster_header_t *header, uint32_t index, uint32_t bits,
                                              bool set);
void dun_cluster_header_set_reference_count(dun_cluster_header_t *header, log_t *log,
                                            dun_statistics_t *statistics, uint32_t index, uint32_t count,
                                            dun_statistics_operation_t *operation);
uint32_t dun_cluster_header_add_references(dun_statistics_t *statistics, log_t *log, dun_cluster_header_t *header,
                                           uint32_t index, uint32_t amount);
uint32_t dun_cluster_header_lower_references(dun_statistics_t *statistics, log_t *log, dun_cluster_header_t *header,
                                             uint32_t index, uint32_t decrement,
                                             dun_statistics_operation_t *operation, bool *suspect);
void dun_cluster_header_distrust_references(dun_cluster_header_t *header, log_t *log);
void dun_cluster_header_note_new_invalid(dun_cluster_header_t *header, const dun_cluster_header_t *previous);

// Summaries: the first word from the table's counts; *second the same with 0x02 always set.
uint32_t dun_cluster_header_get_summary_flags(const dun_cluster_header_t *header, uint32_t *second);
uint64_t dun_cluster_header_get_memory_size(const dun_cluster_header_t *header);

// Blocklet data. The segment is bytes [segment_start, segment_start + segment_length) of the
// body. Requests are served in order; the first failure ends the call. A blocklet whose
// compression function is in `decompress` (or unknown) is delivered decompressed and hash-checked;
// another compressed blocklet is delivered as stored after a check of its block. Without a
// context one is made for the call.
errstack_t *dun_cluster_header_get_blocklets_data(dun_cluster_header_t *header, log_t *log,
                                                  trm_compress_set_t decompress, dun_cluster_context_t *context,
                                                  uint64_t segment_start, uint64_t segment_length,
                                                  const uint8_t *segment, dun_cluster_blocklet_request_t *requests,
                                                  uint64_t request_count);
// The same, except that decoded blocklets are delivered before their hash check: their requests
// are marked unchecked (*unchecked says whether any is) and dun_cluster_header_check_delivered
// must check them before the data is used. Checking many at once costs a fraction of one by one.
errstack_t *dun_cluster_header_get_blocklets_data_unchecked(dun_cluster_header_t *header, log_t *log,
                                                            trm_compress_set_t decompress,
                                                            dun_cluster_context_t *context, uint64_t segment_start,
                                                            uint64_t segment_length, const uint8_t *segment,
                                                            dun_cluster_blocklet_request_t *requests,
                                                            uint64_t request_count, bool *unchecked);
// Checks the hash of every unchecked request's delivered bytes against its blocklet's, many at
// a time on the processor's vector lanes, and clears the marks. The first mismatch is code 6
// (flag 0x2 set; with VerifyBlockletsOnRead_ 1 the process stops); its delivery and every
// unchecked one after it are zeroed.
errstack_t *dun_cluster_header_check_delivered(dun_cluster_header_t *header, log_t *log,
                                               dun_cluster_blocklet_request_t *requests, uint64_t request_count);
// Hashes the data and compares it with blocklet `index`'s hash: a match clears flag 0x2, a
// mismatch sets it and is code 6 (with `fatal`, the process stops).
errstack_t *dun_cluster_header_verify_hash(dun_cluster_header_t *header, log_t *log, sgf_t *signature,
                                           uint32_t index, const void *data, uint64_t length, bool compressed,
                                           bool fatal);
// A decompressed element shorter than its length field + 4: code 6 and flag 0x2.
errstack_t *dun_cluster_header_check_decompressed(dun_cluster_header_t *header, log_t *log, uint32_t index,
                                                  uint64_t length, uint64_t decompressed_length);
// Decodes a stored compressed element (its block behind the 4-byte word) into the work buffer;
// a block that does not decode, or claims more than the buffer holds, is code 6 with the buffer
// zeroed.
errstack_t *dun_cluster_header_decompress_stored(dun_cluster_header_t *header, log_t *log,
                                                 dun_cluster_context_t *context, const uint8_t *stored,
                                                 uint64_t stored_length, uint64_t *length);

// How many blocklets reads have hash-checked in this process (repeats of the request just
// before are served without a check and not counted).
uint64_t dun_cluster_header_read_hash_count(void);
