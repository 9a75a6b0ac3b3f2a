// dunmere/lib/dun_handle_liberate.h: liberation through a session handle. On a local session the
// handle drives a liberation context in the session's transaction; on a remote one it drives
// the Liberate conversation, whose last status it keeps once stopped.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_liberate.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_handle_liberate dun_handle_liberate_t;

enum : uint32_t {
    DUN_HANDLE_LIBERATE_GUARD_HEAD = 0xFF930A7A,
    DUN_HANDLE_LIBERATE_GUARD_TAIL = 0x6C4D7D84,
    DUN_HANDLE_LIBERATE_DEAD = 0x006CF585,
};

dun_handle_liberate_t *dun_handle_liberate_create(dun_session_handle_t *session);
// `clusters` (u32) or NULL for all; option bit 0 defers compaction. A local pool with reference
// counts is code 7.
errstack_t *dun_handle_liberate_start(dun_handle_liberate_t *handle, log_t *log, const array_t *clusters,
                                      uint32_t option);
errstack_t *dun_handle_liberate_get_status(dun_handle_liberate_t *handle, dun_liberate_status_t *status);
errstack_t *dun_handle_liberate_cancel(dun_handle_liberate_t *handle);
// Waits for the end of the run and returns its result.
errstack_t *dun_handle_liberate_stop(dun_handle_liberate_t *handle);
void dun_handle_liberate_destroy(dun_handle_liberate_t *handle);
