// dunmere/lib/dun_retrieve_parsed.h: one BLOB of a local pool read back as parsed blocklets.
// The object lists the BLOB's blocklets as parsed blocklets without data, and fills buffers with
// their data through the pool's retrieve queue, one job per fill. It keeps two positions: the
// next blocklet to fill and the next to list.
//
// Missing or damaged data is code 6: the BLOB gets its "Possibly Corrupt" flag, and the error
// says which BLOB. After its first failure the object can only be destroyed (unless it was put
// in continue-on-error mode). It works only on
// local session handles, and is used by one thread.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct bitmap bitmap_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_retrieve_parsed dun_retrieve_parsed_t;
typedef struct dun_retrieve_blocklet dun_retrieve_blocklet_t;
typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;

enum : uint32_t {
    DUN_RETRIEVE_PARSED_GUARD_HEAD = 0xD5C8FCCB,
    DUN_RETRIEVE_PARSED_GUARD_TAIL = 0xB4EBA61E,
    DUN_RETRIEVE_PARSED_DEAD_HEAD = 0x2A370334,
    DUN_RETRIEVE_PARSED_DEAD_TAIL = 0x4B1459E1,
};

// Parsed-blocklet flags only the retrieve side sets.
enum : uint32_t {
    DUN_RETRIEVE_PARSED_FLAG_CLUSTER_BIT = 0x01,   // the cluster's entry has its bit 0 set
    DUN_RETRIEVE_PARSED_FLAG_RECORD = 0x40,        // the BLOB's record carries its flag 0x10
};

// One job of a fill, between its start and its wait.
typedef struct dun_retrieve_parsed_job {
    uint64_t number;   // the queue's; 0 when the job had no blocklet
    uint64_t count;    // parsed blocklets taken
} dun_retrieve_parsed_job_t;

// Opens the BLOB by its tag (code 5 when the pool holds none). Unless `started`, an operation
// is started on the session and ended by destroy. The job value is the read mode of every
// fill (DUN_RETRIEVE_READ_PLAIN for plain data, dun_retrieve_blocklets.h). With `read_ahead`,
// listed pattern blocklets say PATTERN with their pattern word. Code 7 on an analysis pool.
errstack_t *dun_retrieve_parsed_create(dun_session_handle_t *session, bool started, const dun_blob_tag_t *tag,
                                       uint64_t job_value, bool read_ahead, dun_retrieve_parsed_t **out, log_t *log);
void dun_retrieve_parsed_destroy(dun_retrieve_parsed_t *object, log_t *log);
void dun_retrieve_parsed_check(const dun_retrieve_parsed_t *object);

// Reads the data of the parsed blocklets (an array of dun_parsed_blocklet_t describing the BLOB's
// blocklets from the next to fill on) into the buffer, one after another, stopping before the
// first that does not fit; each parsed blocklet's data then points into the buffer. *count: how
// many were filled; the next to fill moves on by as many.
errstack_t *dun_retrieve_parsed_fill(dun_retrieve_parsed_t *object, void *buffer, uint64_t size, array_t *parsed,
                                     uint64_t *count, log_t *log);
// The same in two halves: the job is queued, then waited for.
errstack_t *dun_retrieve_parsed_start_job(dun_retrieve_parsed_t *object, void *buffer, uint64_t size,
                                          array_t *parsed, dun_retrieve_parsed_job_t *job, log_t *log);
// The start with the parsed blocklets as a plain run of `count` records.
errstack_t *dun_retrieve_parsed_start_job_blocklets(dun_retrieve_parsed_t *object, void *buffer, uint64_t size,
                                                   dun_parsed_blocklet_t *parsed, uint64_t count,
                                                   dun_retrieve_parsed_job_t *job, log_t *log);
errstack_t *dun_retrieve_parsed_wait_job(dun_retrieve_parsed_t *object, dun_retrieve_parsed_job_t *job,
                                         uint64_t *count, log_t *log);
// Fills the first `count` parsed blocklets whose bit in the mask (one bit per blocklet, or no
// mask: all) is set, each checked against the BLOB's own records and, for BLOBs with full
// hashes, found in its cluster first. They must all fit; the next to fill moves on by `count`.
errstack_t *dun_retrieve_parsed_fill_masked(dun_retrieve_parsed_t *object, void *buffer, uint64_t size,
                                            array_t *parsed, uint64_t count, const bitmap_t *mask, log_t *log);
// Appends the next `count` blocklets to list (cut at the end of the BLOB) to an array of
// dun_parsed_blocklet_t, without data; the next to list moves on.
errstack_t *dun_retrieve_parsed_get_blocklets(dun_retrieve_parsed_t *object, uint64_t count, array_t *out,
                                              log_t *log);

uint64_t dun_retrieve_parsed_get_blocklet_count(const dun_retrieve_parsed_t *object);
uint32_t dun_retrieve_parsed_get_blob_flags(const dun_retrieve_parsed_t *object);
bool dun_retrieve_parsed_get_blob_flag(const dun_retrieve_parsed_t *object, uint32_t flag);
uint64_t dun_retrieve_parsed_get_blob_length(const dun_retrieve_parsed_t *object);
const dun_blob_tag_t *dun_retrieve_parsed_get_tag(const dun_retrieve_parsed_t *object);
dun_blob_t *dun_retrieve_parsed_get_blob(const dun_retrieve_parsed_t *object);
void dun_retrieve_parsed_set_next_fill(dun_retrieve_parsed_t *object, uint64_t blocklet);
uint64_t dun_retrieve_parsed_get_next_fill(const dun_retrieve_parsed_t *object);
void dun_retrieve_parsed_set_next_list(dun_retrieve_parsed_t *object, uint64_t blocklet);
uint64_t dun_retrieve_parsed_get_next_list(const dun_retrieve_parsed_t *object);
bool dun_retrieve_parsed_has_more(const dun_retrieve_parsed_t *object);
// The run of meta-data blocklets nearest at or before the blocklet that holds the BLOB offset:
// its first blocklet number and its count (0 and 0 when there is none, or the offset lies at or
// beyond the end).
errstack_t *dun_retrieve_parsed_get_meta_data_range(dun_retrieve_parsed_t *object, uint64_t offset, uint64_t *first,
                                                    uint64_t *count, log_t *log);
// In continue-on-error mode a failed call still flags the BLOB and names it in the error, but
// the object stays usable (a stitch reads on past a damaged blocklet).
void dun_retrieve_parsed_set_continue_on_error(dun_retrieve_parsed_t *object, bool on);
// Sets (or clears) a flag of the BLOB and writes its header.
errstack_t *dun_retrieve_parsed_store_blob_flag(dun_retrieve_parsed_t *object, uint32_t flag, bool on, log_t *log);
bool dun_retrieve_parsed_is_started(const dun_retrieve_parsed_t *object);
