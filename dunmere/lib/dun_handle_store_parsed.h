// dunmere/lib/dun_handle_store_parsed.h: the session-handle face of a local store's parsed
// store, which builds a BLOB from blocklets parsed and hashed beforehand. It reaches the store
// engine's parsed store; a remote session has none, except the store by reference, which a
// remote session carries out with StoreParsedTag.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;
typedef struct dun_blob_tag dun_blob_tag_t;

enum : uint32_t {
    DUN_STORE_PARSED_HANDLE_GUARD_HEAD = 0xD57478D0,
    DUN_STORE_PARSED_HANDLE_GUARD_TAIL = 0xC3019CC1,
    DUN_STORE_PARSED_HANDLE_DEAD_HEAD = 0x2A8B872F,
    DUN_STORE_PARSED_HANDLE_DEAD_TAIL = 0x3CFE633E,
};

typedef struct dun_store_parsed_handle {
    uint32_t head_guard;
    dun_session_handle_t *session;
    dun_store_parsed_t *local_parsed_store;   // the store engine's; owned
    uint32_t tail_guard;
} dun_store_parsed_handle_t;

errstack_t *dun_handle_store_parsed_create(dun_session_handle_t *session, const dun_store_stream_options_t *options,
                                           log_t *log, dun_store_parsed_handle_t **out);
// The parsed store's operations (dun_store_parsed.h, dun_store_parsed_finish.h). An add goes
// to the engine's deduplicating add whatever `lookup` says; the reference add finds nothing
// (no error) when the blocklet is no longer in `cluster` (0: matched by its hash).
// blocklet_at: the k-th blocklet (k = 1, 2, ...) that begins at `position`, the BLOB's
// trailing meta-data blocklets at its end. Flush hands the store's clusters back. Destroying
// an unfinished store cancels it first.
errstack_t *dun_handle_store_parsed_add(dun_store_parsed_handle_t *handle, log_t *log,
                                        const dun_parsed_blocklet_t *blocklet, bool lookup);
errstack_t *dun_handle_store_parsed_add_hashed(dun_store_parsed_handle_t *handle, log_t *log,
                                               const dun_parsed_blocklet_t *blocklet, bool lookup);
errstack_t *dun_handle_store_parsed_add_reference(dun_store_parsed_handle_t *handle, log_t *log,
                                                  const dun_parsed_blocklet_t *blocklet, uint32_t cluster,
                                                  bool *found);
uint64_t dun_handle_store_parsed_get_length(const dun_store_parsed_handle_t *handle);
uint64_t dun_handle_store_parsed_get_maximum(const dun_store_parsed_handle_t *handle);
errstack_t *dun_handle_store_parsed_blocklet_at(dun_store_parsed_handle_t *handle, uint64_t position, uint32_t k,
                                                bool *found, bool *more, dun_parsed_blocklet_t *blocklet);
errstack_t *dun_handle_store_parsed_flush(dun_store_parsed_handle_t *handle, log_t *log);
errstack_t *dun_handle_store_parsed_sequence_tag(dun_store_parsed_handle_t *handle, log_t *log, dun_blob_tag_t *tag);
errstack_t *dun_handle_store_parsed_finish_tag(dun_store_parsed_handle_t *handle, log_t *log,
                                               const dun_blob_tag_t *tag);
errstack_t *dun_handle_store_parsed_cancel(dun_store_parsed_handle_t *handle, log_t *log);
bool dun_handle_store_parsed_is_ended(const dun_store_parsed_handle_t *handle);
void dun_handle_store_parsed_get_counts(const dun_store_parsed_handle_t *handle, uint64_t counts[8]);
void dun_handle_store_parsed_get_statistics(const dun_store_parsed_handle_t *handle,
                                            dun_statistics_operation_t *record);
dun_session_handle_t *dun_handle_store_parsed_get_session(const dun_store_parsed_handle_t *handle);
errstack_t *dun_handle_store_parsed_destroy(dun_store_parsed_handle_t *handle);
void dun_handle_store_parsed_check(const dun_store_parsed_handle_t *handle);
// Flag of dun_handle_store_parsed_tag: a BLOB flagged "Possibly Corrupt" may be used (other
// bits are ignored).
enum : uint32_t { DUN_STORE_PARSED_TAG_IMMUNITY = 0x20000 };
// Stores the BLOB named by `tag` again by adding `count` references to it (0: only checks that
// it is there). Local: the store engine's store by reference; remote: StoreParsedTag.
errstack_t *dun_handle_store_parsed_tag(dun_session_handle_t *session, log_t *log, const void *tag,
                                        uint64_t tag_width, uint32_t flags, const dun_store_stream_options_t *options,
                                        uint32_t count, dun_statistics_operation_t *statistics);
