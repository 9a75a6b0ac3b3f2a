// dunmere/lib/dun_blob_header.h: the header of one BLOB of a local pool (counts, length, flags,
// cluster statistics, sequence number and tag) and its on-disk record. A BLOB sub-tree keeps the
// record's fixed part as its index user data and the whole record (fixed part, tag, MD5) as the
// first data extent of the BLOB's strand.
//
// Record versions 1 (41-byte fixed part), 2 (81) and 3 (104) are read; only the current version
// 3 is written unless the caller keeps an older header's version. Fixed parts are big-endian and
// start with the magic EA EB E8 4E and the version; the oldest form has 8 zero bytes there and is
// read but never written.
//
// Invariant: a header never has BLOB references with no blocklet references. Records come from
// disk, so a read that finds bytes breaking the invariant, or a version it does not know, fails
// with code 6 and never ends the process.
//
// A header has no lock of its own: its owner serialises access.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct dun_blob_header dun_blob_header_t;

enum : uint32_t {
    DUN_BLOB_HEADER_GUARD_HEAD = 0xD462DB23,
    DUN_BLOB_HEADER_GUARD_TAIL = 0x8C3FE926,
    DUN_BLOB_HEADER_DEAD_HEAD = 0x2B9D24DC,
    DUN_BLOB_HEADER_DEAD_TAIL = 0x73C016D9,
    DUN_BLOB_HEADER_MAGIC = 0xEAEBE84E,
};

// Probe modes.
enum : uint32_t {
    DUN_BLOB_HEADER_DETECT_VERSION = 0x628F9690,    // the version, without the MD5
    DUN_BLOB_HEADER_VERIFY_CHECKSUM = 0x21951434,   // the version only when the MD5 matches
};

enum : uint32_t {
    DUN_BLOB_HEADER_V1_SIZE = 41,
    DUN_BLOB_HEADER_V2_SIZE = 81,
    DUN_BLOB_HEADER_V3_SIZE = 104,
    DUN_BLOB_HEADER_CURRENT_VERSION = 3,
    DUN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS = 0x40000,
};

// BLOB flags; the names are those of the text dump.
enum : uint32_t {
    DUN_BLOB_FLAG_POSSIBLY_CORRUPT = 0x001,
    DUN_BLOB_FLAG_CANCELLED = 0x002,
    DUN_BLOB_FLAG_PARTIAL = 0x004,
    DUN_BLOB_FLAG_FILTERED = 0x008,
    DUN_BLOB_FLAG_FULL_HASH = 0x010,          // blocklet records keep the full hash
    DUN_BLOB_FLAG_SKIPPED_FILTER = 0x020,
    DUN_BLOB_FLAG_BUDGET_LIMITED = 0x040,
    DUN_BLOB_FLAG_SUPPORT_NON_LINEAR = 0x080, // blocklet records carry the unfiltered length
    DUN_BLOB_FLAG_NON_LINEAR = 0x100,
    DUN_BLOB_FLAG_NEW_STATS = 0x200,          // the dump shows the non-linear segment count
    DUN_BLOB_FLAG_REFERENCES_REQUIRED = 0x400,
};

// Blocklet flags the append accounting reads.
enum : uint32_t { DUN_BLOB_BLOCKLET_FLAG_METADATA = 0x01 };

// Creation, copies and destruction
// Version 3, both reference counts 1, everything else 0 and a zero tag of the pool's tag width.
dun_blob_header_t *dun_blob_header_create(const dun_settings_t *settings);
// Every field, the modified marks and the next expected offset included.
dun_blob_header_t *dun_blob_header_duplicate(const dun_blob_header_t *header);
void dun_blob_header_assign(dun_blob_header_t *target, const dun_blob_header_t *source);
void dun_blob_header_destroy(dun_blob_header_t *header);
void dun_blob_header_check(const dun_blob_header_t *header);

// Records
// The fixed part of any version and the tag (at most the tag width is taken). Code 6 for bytes
// that are no header record; *out is set exactly when NULL is returned.
errstack_t *dun_blob_header_read(const dun_settings_t *settings, const block_t *fixed, const block_t *tag,
                                 uint32_t serial, log_t *log, dun_blob_header_t **out);
// A whole record (fixed part, tag, MD5) at *cursor; the cursor moves past it on success. A record
// whose MD5 does not match is code -1 "BLOB header checksum failed." and moves nothing.
errstack_t *dun_blob_header_read_verified(const dun_settings_t *settings, log_t *log, const uint8_t **cursor,
                                          uint64_t available, uint32_t serial, dun_blob_header_t **out);
// Writes the fixed part of the header's version into the start of the block.
void dun_blob_header_write(const dun_blob_header_t *header, block_t *block);
// Two new blocks (block_destroy): the whole record and the fixed part. Without keep_version the
// header becomes version 3 first.
void dun_blob_header_serialise(dun_blob_header_t *header, bool keep_version, block_t **record, block_t **fixed);
// Upgrades a stored fixed part into a longer block: the old bytes, zeros after them, and the
// magic with the old version in front. Bytes that hold no record of a known version are code 6.
errstack_t *dun_blob_header_reserialise(const block_t *old_block, block_t *new_block, log_t *log);
// 1, 2 or 3, or 0 when the bytes hold no valid record.
uint32_t dun_blob_header_probe(const void *bytes, uint64_t available, uint32_t mode, uint64_t tag_width);
uint64_t dun_blob_header_get_version_size(uint64_t version);
uint64_t dun_blob_header_get_serialised_size(const dun_blob_header_t *header);
uint64_t dun_blob_header_current_version(void);
uint64_t dun_blob_header_current_size(void);

// Accounting
// One appended blocklet record.
void dun_blob_header_add_blocklet(dun_blob_header_t *header, uint64_t offset, uint32_t blocklet_flags,
                                  uint32_t length, uint32_t unfiltered_length);
void dun_blob_header_set_reference_counts(dun_blob_header_t *header, uint32_t blob_references,
                                          uint32_t blocklet_references);
void dun_blob_header_check_flag(uint32_t flag);
void dun_blob_header_set_flag(dun_blob_header_t *header, log_t *log, uint32_t flag, bool on);
bool dun_blob_header_test_flag(const dun_blob_header_t *header, uint32_t flag);
uint32_t dun_blob_header_get_flags(const dun_blob_header_t *header);
void dun_blob_header_set_cluster_statistics(dun_blob_header_t *header, uint32_t unique, uint32_t lowest,
                                            uint32_t highest);
// The width of the BLOB's blocklet hashes: the pool's hash width with "Full hash", else 8.
uint64_t dun_blob_header_get_hash_width(const dun_blob_header_t *header, const dun_settings_t *settings);
bool dun_blob_header_matches(const dun_blob_header_t *a, const dun_blob_header_t *b);
bool dun_blob_header_is_modified(const dun_blob_header_t *header);
bool dun_blob_header_only_blob_references_modified(const dun_blob_header_t *header);
void dun_blob_header_clear_modified(dun_blob_header_t *header);

// Getters and setters (each setter sets the modified mark)
uint64_t dun_blob_header_get_version(const dun_blob_header_t *header);
uint32_t dun_blob_header_get_blob_reference_count(const dun_blob_header_t *header);
uint32_t dun_blob_header_get_blocklet_reference_count(const dun_blob_header_t *header);
uint64_t dun_blob_header_get_blocklet_count(const dun_blob_header_t *header);
uint64_t dun_blob_header_get_metadata_blocklet_count(const dun_blob_header_t *header);
uint64_t dun_blob_header_get_length(const dun_blob_header_t *header);
void dun_blob_header_set_length(dun_blob_header_t *header, uint64_t length);
uint64_t dun_blob_header_get_metadata_length(const dun_blob_header_t *header);
const uint8_t *dun_blob_header_get_tag(const dun_blob_header_t *header);
uint64_t dun_blob_header_get_tag_width(const dun_blob_header_t *header);
// Copies tag-width bytes.
void dun_blob_header_set_tag(dun_blob_header_t *header, const void *tag);
uint32_t dun_blob_header_get_serial_number(const dun_blob_header_t *header);
void dun_blob_header_set_serial_number(dun_blob_header_t *header, uint32_t serial);
uint32_t dun_blob_header_get_unique_cluster_count(const dun_blob_header_t *header);
uint32_t dun_blob_header_get_lowest_cluster(const dun_blob_header_t *header);
uint32_t dun_blob_header_get_highest_cluster(const dun_blob_header_t *header);
uint64_t dun_blob_header_get_sequence_number(const dun_blob_header_t *header);
void dun_blob_header_set_sequence_number(dun_blob_header_t *header, uint64_t sequence);
uint64_t dun_blob_header_get_non_linear_segment_count(const dun_blob_header_t *header);

// Text
// The passed-in cluster values stand unless the header has all three of its own.
void dun_blob_header_dump(const dun_blob_header_t *header, os_t *stream, uint64_t newly_added, uint32_t lowest,
                          uint32_t highest, uint32_t unique, uint32_t sub_tree_id, bool extended);
// "Normal", or the names of the set flags joined by "|".
void dun_blob_flags_to_text(uint32_t flags, rope_t *text);
void dun_blob_flags_text(uint32_t flags, rope_t *text);
errstack_t *dun_blob_header_attach_to_event(trm_quarantine_event_t *event, const dun_blob_header_t *header,
                                            log_t *log, const char *source);
