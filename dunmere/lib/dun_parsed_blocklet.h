// dunmere/lib/dun_parsed_blocklet.h: the record in which a blocklet travels between the BLOB
// parser, the differencing protocol, the retrieve side and the store engine: where its bytes
// are, its three lengths, how it is compressed, whether it carries meta data or a repeated
// byte, and its hash.
//
// The compressed form of a parsed blocklet is one compressed block whose uncompressed data is
// the blocklet's length as a little-endian u32 followed by its bytes (length + 4 bytes).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct block block_t;
typedef struct sgf sgf_t;
typedef struct dun_blob_blocklet dun_blob_blocklet_t;

enum : uint32_t {
    DUN_PARSED_BLOCKLET_META_DATA = 0x02,        // serialised meta-data records
    DUN_PARSED_BLOCKLET_COMPRESSED = 0x04,       // data is its compressed block
    DUN_PARSED_BLOCKLET_INCOMPRESSIBLE = 0x08,   // compression was tried and did not pay
    DUN_PARSED_BLOCKLET_SKIPPED_FILTER = 0x10,   // no filter looked at the data
    DUN_PARSED_BLOCKLET_PATTERN = 0x20,          // one byte value repeated; no data needed
};

enum : uint64_t { DUN_PARSED_BLOCKLET_PREFIX_BYTES = 4 };

typedef struct dun_parsed_blocklet {
    const void *data;            // the bytes, or the compressed block when COMPRESSED
    uint64_t length;             // the bytes that are hashed
    uint64_t compressed_length;  // of the compressed block; 0 unless COMPRESSED
    // Data blocklets: the length. Meta-data blocklets: the bytes of meta data in them that no
    // earlier meta-data blocklet carried.
    uint64_t input_length;
    // Bytes of the BLOB the blocklet covers, meta-data regions inside it included; 0 for
    // meta-data blocklets.
    uint64_t unfiltered_length;
    uint32_t flags;
    dun_blocklet_hash_t hash;
    uint32_t cluster;            // filled on the retrieve side; 0 when parsing
    uint32_t pattern;            // PATTERN: the repeated byte in each of its four bytes
} dun_parsed_blocklet_t;

// Stores the fields and validates them; an invalid record gets "Parsed blocklet structure is
// invalid." on top of the validation error.
errstack_t *dun_parsed_blocklet_initialise(dun_parsed_blocklet_t *record, const void *data, uint64_t length,
                                           uint64_t compressed_length, uint64_t input_length,
                                           uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                                           uint32_t pattern, const void *digest, uint64_t hash_width);
// The same; an invalid record is a programming error.
void dun_parsed_blocklet_set(dun_parsed_blocklet_t *record, const void *data, uint64_t length,
                             uint64_t compressed_length, uint64_t input_length, uint64_t unfiltered_length,
                             uint32_t flags, uint32_t cluster, uint32_t pattern, const void *digest,
                             uint64_t hash_width);
// Codes 8 and -1 for the combinations of fields that cannot be.
errstack_t *dun_parsed_blocklet_validate(const dun_parsed_blocklet_t *record);
void dun_parsed_blocklet_check(const dun_parsed_blocklet_t *record);

uint32_t dun_parsed_blocklet_get_cluster(const dun_parsed_blocklet_t *record);
uint32_t dun_parsed_blocklet_get_pattern(const dun_parsed_blocklet_t *record);
uint64_t dun_parsed_blocklet_get_hash_width(const dun_parsed_blocklet_t *record);
uint64_t dun_parsed_blocklet_get_hash_prefix(const dun_parsed_blocklet_t *record);
// Whether the record and a BLOB's blocklet record carry the same 64-bit hash prefix.
bool dun_parsed_blocklet_prefix_matches(const dun_parsed_blocklet_t *record, const dun_blob_blocklet_t *blocklet);

// Compresses the blocklet with `algorithm` into `compressed` (header version 2 or 3; another
// version is code 8), using `working` (length + 4 bytes) for the prefixed form (LZJB reads
// the blocklet where it lies and leaves `working` alone). When that pays, the record points at the compressed block and is COMPRESSED; otherwise it is marked
// INCOMPRESSIBLE.
errstack_t *dun_parsed_blocklet_compress(dun_parsed_blocklet_t *record, uint32_t algorithm, uint32_t version,
                                         block_t *working, block_t *compressed, log_t *log);
// Whether the data matches the hash. A compressed blocklet is checked as a block; with
// `full` it is also decoded and hashed.
bool dun_parsed_blocklet_verify(log_t *log, const dun_parsed_blocklet_t *record, sgf_t *signature, bool full);
// Expands a compressed record's block into `destination` (`size` bytes: its length and the
// prefix), checking it as compress_check_block does while it reads it once: the header, the
// block ending where its header says, the body against its checksum, exactly the length the
// header claims (*decoded). The decoder's error when any fails.
errstack_t *dun_parsed_blocklet_expand_checked(const dun_parsed_blocklet_t *record, void *destination,
                                               uint64_t size, uint64_t *decoded);
// Whether the blocklet's bytes equal `bytes` (length bytes), decoding a compressed blocklet.
errstack_t *dun_parsed_blocklet_compare(const dun_parsed_blocklet_t *record, const void *bytes, log_t *log,
                                        bool *equal);
// Copies whose data no longer matches the hash, for tools that test the checks. The new
// record and its data are one allocation: free it with trm_mem_free.
errstack_t *dun_parsed_blocklet_damage_compressed(const dun_parsed_blocklet_t *record, bool through_decompression,
                                                  uint64_t unused, dun_parsed_blocklet_t **out);
void dun_parsed_blocklet_damage(const dun_parsed_blocklet_t *record, dun_parsed_blocklet_t **out);
