// dunmere/lib/dun_query.h: questions about one stored BLOB of a local pool, and two small
// helpers around them. The queries run as one shared-read operation of a transaction; the
// look-up through a local session handle and the durable setting of one BLOB flag serve the
// retrieve paths.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_space.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_session_handle dun_session_handle_t;

// Whether the pool holds the tag (`tag` has the pool's tag width), and its length (0 when not).
// Counts DUN_STAT_OP_QUERY_BLOB_COUNT. A missing BLOB is no error.
errstack_t *dun_query_blob_exists(dun_transaction_t *transaction, log_t *log, const void *tag, bool *found,
                                  uint64_t *length);
// The BLOB tree's summary of every instance of the tag: found, the summed reference count, the
// length and the flags.
errstack_t *dun_query_blob(dun_transaction_t *transaction, log_t *log, const void *tag, bool *found,
                           uint64_t *reference_sum, uint64_t *length, uint32_t *flags);

// The preferred instance of the tag in the local session's pool, locked with `lock_type` (an
// instance not flagged "Possibly Corrupt" wins). Code 5 when the pool holds none. *transient
// (may be NULL) is set when a better instance might hide in a part of the BLOB tree that is out
// of service. *pool (may be NULL) receives the session's pool.
errstack_t *dun_session_handle_find_blob(dun_session_handle_t *session, const void *tag,
                                         dun_blob_lock_type_t lock_type, log_t *log, bool *transient,
                                         dun_blob_t **blob, dun_dunmere_t **pool);
// The same without the transient flag.
errstack_t *dun_session_handle_get_blob(dun_session_handle_t *session, const void *tag,
                                        dun_blob_lock_type_t lock_type, log_t *log, dun_blob_t **blob,
                                        dun_dunmere_t **pool);

// Sets a BLOB flag to `on` and saves the BLOB under a Write lock; nothing when the flag has the
// value already. The BLOB must not be locked by the caller.
errstack_t *dun_blob_store_flag(dun_blob_t *blob, log_t *log, uint32_t flag, bool on);
