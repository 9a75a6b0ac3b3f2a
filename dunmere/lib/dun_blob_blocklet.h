// dunmere/lib/dun_blob_blocklet.h: a BLOB's blocklet records, one at a time (the blocklet
// object) and as the ordered list of a BLOB, with the record's and the list's on-disk forms.
//
// A record says where a blocklet lies in its BLOB (offset), where its bytes are (a cluster
// number, or for a pattern blocklet, flag 0x08, the pattern value with cluster 0), its stored
// and unfiltered lengths, its flag byte and its hash of W bytes (W >= 8; the first 8 bytes read
// little-endian are the hash key). In memory a record is 24 bytes of fields followed by the hash.
//
// On disk (little-endian): offset (8), hash (W), cluster or pattern (4), length (4), flags (1),
// and the unfiltered length (4) only in lists that carry it; R = W + 17 or W + 21 bytes. A
// serialised list is the record count (4), the records, and the MD5 of the records: n x R + 20
// bytes. A list is read back only when its size is exactly that for its W and form and its MD5
// matches; the count is checked against the length before anything is sized from it.
//
// No locks inside: a BLOB's list is used under its owner's mutex.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct dun_blob_blocklet dun_blob_blocklet_t;
typedef struct dun_blob_blocklet_list dun_blob_blocklet_list_t;

enum : uint32_t {
    DUN_BLOB_BLOCKLET_GUARD = 0x0B8D170A,
    DUN_BLOB_BLOCKLET_DEAD = 0xF472E8F5,
    DUN_BLOB_BLOCKLET_LIST_GUARD_HEAD = 0x85DD0F5E,
    DUN_BLOB_BLOCKLET_LIST_GUARD_TAIL = 0xD1F03F05,
    DUN_BLOB_BLOCKLET_LIST_DEAD_HEAD = 0x7A22F0A1,
    DUN_BLOB_BLOCKLET_LIST_DEAD_TAIL = 0x2E0FC0FA,
};

enum : uint32_t {
    DUN_BLOB_BLOCKLET_FIELDS = 24,        // in-memory fields in front of the hash
    DUN_BLOB_BLOCKLET_LIST_OVERHEAD = 20, // count and MD5 of a serialised list
    DUN_BLOB_BLOCKLET_FLAG_PATTERN = 0x08,
};

// Blocklet objects
dun_blob_blocklet_t *dun_blob_blocklet_create(uint64_t hash_width);
void dun_blob_blocklet_destroy(dun_blob_blocklet_t *blocklet);
void dun_blob_blocklet_set_empty(dun_blob_blocklet_t *blocklet);
bool dun_blob_blocklet_is_empty(const dun_blob_blocklet_t *blocklet);
uint64_t dun_blob_blocklet_get_hash_width(const dun_blob_blocklet_t *blocklet);
uint64_t dun_blob_blocklet_get_position(const dun_blob_blocklet_t *blocklet);
uint64_t dun_blob_blocklet_get_hash_key(const dun_blob_blocklet_t *blocklet);
uint32_t dun_blob_blocklet_get_cluster(const dun_blob_blocklet_t *blocklet);   // 0 for a pattern blocklet
uint32_t dun_blob_blocklet_get_pattern(const dun_blob_blocklet_t *blocklet);   // 0 for any other
uint32_t dun_blob_blocklet_get_length(const dun_blob_blocklet_t *blocklet);
uint32_t dun_blob_blocklet_get_unfiltered_length(const dun_blob_blocklet_t *blocklet);
uint8_t dun_blob_blocklet_get_flags(const dun_blob_blocklet_t *blocklet);
bool dun_blob_blocklet_test_flag(const dun_blob_blocklet_t *blocklet, uint8_t mask);
void dun_blob_blocklet_get_hash(const dun_blob_blocklet_t *blocklet, void *buffer, uint64_t length);
bool dun_blob_blocklet_same_content(const dun_blob_blocklet_t *a, const dun_blob_blocklet_t *b);
// R: the serialised record size.
uint64_t dun_blob_blocklet_get_serialised_size(uint64_t hash_width, bool unfiltered_length);
// In-memory records of that width that fit the buffer: at least 1, at most `limit`.
uint64_t dun_blob_blocklet_records_per_buffer(uint64_t hash_width, uint64_t limit, uint64_t buffer_bytes);

// Lists
dun_blob_blocklet_list_t *dun_blob_blocklet_list_create(uint64_t hash_width, bool unfiltered_length);
// The list takes the array (elements of W + 24 bytes) and frees it with itself.
dun_blob_blocklet_list_t *dun_blob_blocklet_list_create_from_array(uint64_t hash_width, bool unfiltered_length,
                                                                   array_t *array);
void dun_blob_blocklet_list_destroy(dun_blob_blocklet_list_t *list);
void dun_blob_blocklet_list_check(const dun_blob_blocklet_list_t *list);
dun_blob_blocklet_list_t *dun_blob_blocklet_list_copy(const dun_blob_blocklet_list_t *list);
bool dun_blob_blocklet_list_equal(const dun_blob_blocklet_list_t *a, const dun_blob_blocklet_list_t *b);
uint64_t dun_blob_blocklet_list_get_count(const dun_blob_blocklet_list_t *list);
void dun_blob_blocklet_list_set_count(dun_blob_blocklet_list_t *list, uint64_t count);
void dun_blob_blocklet_list_reserve(dun_blob_blocklet_list_t *list, uint64_t records);
uint64_t dun_blob_blocklet_list_get_reserved(const dun_blob_blocklet_list_t *list);
uint64_t dun_blob_blocklet_list_get_hash_width(const dun_blob_blocklet_list_t *list);
bool dun_blob_blocklet_list_has_unfiltered_length(const dun_blob_blocklet_list_t *list);
dun_blob_blocklet_t *dun_blob_blocklet_list_new_blocklet(const dun_blob_blocklet_list_t *list);
void dun_blob_blocklet_list_get(const dun_blob_blocklet_list_t *list, uint64_t i, dun_blob_blocklet_t *blocklet);
uint64_t dun_blob_blocklet_list_get_position(const dun_blob_blocklet_list_t *list, uint64_t i);
uint32_t dun_blob_blocklet_list_get_length(const dun_blob_blocklet_list_t *list, uint64_t i);
uint32_t dun_blob_blocklet_list_get_unfiltered_length(const dun_blob_blocklet_list_t *list, uint64_t i);
void dun_blob_blocklet_list_get_hash(const dun_blob_blocklet_list_t *list, uint64_t i, void *buffer,
                                     uint64_t length);
// Only the low 8 bits of the flags are kept.
void dun_blob_blocklet_list_append(dun_blob_blocklet_list_t *list, uint64_t offset, const void *hash,
                                   uint64_t hash_width, uint32_t cluster, uint32_t pattern, uint32_t length,
                                   uint32_t unfiltered_length, uint32_t flags);
void dun_blob_blocklet_list_append_blocklet(dun_blob_blocklet_list_t *list, const dun_blob_blocklet_t *blocklet);
// count 0: every record from `first` to the end of the source (at least one).
void dun_blob_blocklet_list_append_range(dun_blob_blocklet_list_t *target, const dun_blob_blocklet_list_t *source,
                                         uint64_t first, uint64_t count);
void dun_blob_blocklet_list_insert_range(dun_blob_blocklet_list_t *target, uint64_t position,
                                         const dun_blob_blocklet_list_t *source, uint64_t first, uint64_t count);
void dun_blob_blocklet_list_delete_range(dun_blob_blocklet_list_t *list, uint64_t first, uint64_t count);
// count x R.
uint64_t dun_blob_blocklet_list_get_serialised_size(const dun_blob_blocklet_list_t *list);
uint64_t dun_blob_blocklet_list_records_per_buffer(const dun_blob_blocklet_list_t *list, uint64_t limit,
                                                   uint64_t buffer_bytes);
// The records in their serialised form at *cursor, which moves past them.
void dun_blob_blocklet_list_write(const dun_blob_blocklet_list_t *list, uint8_t **cursor);
// Sets the count to n and fills the records from *cursor, which moves past them. The caller has
// checked that n records are there.
void dun_blob_blocklet_list_read(dun_blob_blocklet_list_t *list, uint64_t n, const uint8_t **cursor);

// Whole serialised lists
// A new block (block_destroy): count, records, MD5.
block_t *dun_blob_blocklet_list_serialise(const dun_blob_blocklet_list_t *list);
// Fills the empty list from a serialised list of this list's W and form: code 6 "BLOB blocklet
// list too small." or "BLOB blocklet list checksum failed." (wrong size or MD5).
errstack_t *dun_blob_blocklet_list_deserialise(dun_blob_blocklet_list_t *list, const void *bytes, uint64_t length);
