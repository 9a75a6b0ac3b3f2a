// dunmere/lib/dun_source_blob.h: the source of a stitch, an existing BLOB read as parsed
// blocklets through a retrieve-parsed object (in continue-on-error mode, so that a stitch can
// read on past a damaged blocklet). The object keeps a signature object of the pool's hash
// function for rehashing cut blocklets, a modify buffer made on first use, a position cache of
// where the last run of meta-data blocklets before a segment began, and two totals it adds to
// the stitch master's counters: reads made for cut blocklets and blocklets processed.
//
// The reading of single blocklets and of meta-data runs lives with the parsed blocklets
// (dun_parsed_blocklet.h).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct sgf sgf_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_retrieve_parsed dun_retrieve_parsed_t;
typedef struct dun_store_parsed dun_store_parsed_t;
typedef struct dun_tag_calculator dun_tag_calculator_t;
typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;
typedef struct dun_meta_data_array dun_meta_data_array_t;
typedef struct dun_source_blob dun_source_blob_t;

enum : uint32_t {
    DUN_SOURCE_BLOB_GUARD_HEAD = 0x05F62496,
    DUN_SOURCE_BLOB_GUARD_TAIL = 0x03317392,
    DUN_SOURCE_BLOB_DEAD_HEAD = 0xFA09DB69,
    DUN_SOURCE_BLOB_DEAD_TAIL = 0xFCCE8C6D,
};

// Opens the source by its tag inside the caller's operation on a local session (code 5 when
// the pool holds no such BLOB) and counts the open. *out must be NULL on entry.
errstack_t *dun_source_blob_create(dun_session_handle_t *session, log_t *log, const dun_blob_tag_t *tag,
                                   dun_source_blob_t **out);
void dun_source_blob_destroy(dun_source_blob_t *source);

// Copies [offset, offset + length) of the source into `store` at its current position; length
// 0 means the rest of the source from the offset. Blocklets wholly inside the segment go by
// reference; those the segment's ends cut are read, trimmed, rehashed and stored as new data.
// Every blocklet stored goes to `calculator` (may be NULL). *written: the segment's length.
// *corrupt: corrupt source data was written because `corrupt_ok` accepts it. Code 8: the
// segment is not inside the source; 6: corrupt source without `corrupt_ok`; 7: the segment
// cuts a pattern blocklet of more than one byte value.
errstack_t *dun_source_blob_write(dun_source_blob_t *source, log_t *log, dun_store_parsed_t *store,
                                  dun_tag_calculator_t *calculator, uint64_t offset, uint64_t length,
                                  bool corrupt_ok, uint64_t *written, bool *corrupt);
void dun_source_blob_check(const dun_source_blob_t *source);

const dun_blob_tag_t *dun_source_blob_get_tag(const dun_source_blob_t *source);
bool dun_source_blob_is(const dun_source_blob_t *source, const dun_blob_tag_t *tag);
// Adds the reads made for cut blocklets to counters[0] and the blocklets processed to
// counters[1].
void dun_source_blob_add_totals(const dun_source_blob_t *source, uint64_t counters[2]);

dun_retrieve_parsed_t *dun_source_blob_get_retrieve_parsed(const dun_source_blob_t *source);
// The modify buffer for cut blocklets (MaximumBlockletLength bytes), made on first use.
uint8_t *dun_source_blob_get_modify_buffer(dun_source_blob_t *source);
sgf_t *dun_source_blob_get_signature(const dun_source_blob_t *source);
// Adds to the reads made for cut blocklets.
void dun_source_blob_count_reads(dun_source_blob_t *source, uint64_t reads);

// A stitch's source reads. The single parsed blocklet (the source's next blocklet to fill) is
// read into the buffer as one job, counted in the source's reads.
errstack_t *dun_source_blob_read_blocklet(dun_source_blob_t *source, log_t *log, void *buffer,
                                          dun_parsed_blocklet_t *parsed);
// Adds the records of the source's meta-data run nearest at or before the BLOB offset to the
// array (one job, counted as one read); the source's positions are kept.
errstack_t *dun_source_blob_load_meta_data(dun_source_blob_t *source, log_t *log, dun_meta_data_array_t *array,
                                           uint64_t offset);
