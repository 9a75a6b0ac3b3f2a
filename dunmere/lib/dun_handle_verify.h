// dunmere/lib/dun_handle_verify.h: verification through a session handle: on a local session
// the pool's own verification inside the session's transaction, on a remote one the verify
// transactions (Verify2 where the server knows it, else Verify with the actions alone).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct dun_session_handle dun_session_handle_t;

// `clusters` (u32) or NULL. Status 0 first, then 0 OK, 1 Corrupt or 2 Error. A resume of the
// online reference verify with a cluster list, or together with its start, is refused with
// code 8 before anything runs.
errstack_t *dun_handle_verify(dun_session_handle_t *session, log_t *log, uint32_t actions, bool skip_compact,
                              const array_t *clusters, uint32_t *status);
// Checks every stored instance of the tag: valid when one checked clean.
errstack_t *dun_handle_verify_blob(dun_session_handle_t *session, log_t *log, const void *tag, uint64_t length,
                                   bool *valid);
// One cluster, action 0x1000 or 0x2000; without `wait` the check is queued (status 3).
errstack_t *dun_handle_verify_cluster(dun_session_handle_t *session, log_t *log, uint32_t action, uint32_t cluster,
                                      bool wait, uint32_t *status);
