// dunmere/lib/dun_trans_liberate.h: Liberate, both halves. One network transaction spans the
// conversation: the start exchange (channel 0 "Liberate"; channel 3 a u64 cluster count, 0 for
// all, and that many u32 numbers; channel 2 the u16 option), then one command word a exchange on
// channel 1 (status, cancel, stop), stop ending it. Replies carry the error in byte-value form
// on channel 1 and, after status and stop, the status record on channel 2: a u32 length (56)
// and seven u64 slots, all big-endian.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_liberate.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;
typedef struct dun_session_handle dun_session_handle_t;

enum : uint32_t {
    DUN_LIBERATE_COMMAND_STATUS = 0x0CDFFA98,
    DUN_LIBERATE_COMMAND_CANCEL = 0x0FAA00A4,
    DUN_LIBERATE_COMMAND_STOP = 0x08CA20D5,
    DUN_LIBERATE_STATUS_LENGTH = 56,
};

// Client half. A read failure of the status leaves it zeroed.
errstack_t *dun_trans_liberate_start(dun_client_t *client, const array_t *clusters, uint32_t option);
errstack_t *dun_trans_liberate_status(dun_client_t *client, dun_liberate_status_t *status);
errstack_t *dun_trans_liberate_cancel(dun_client_t *client);
errstack_t *dun_trans_liberate_stop(dun_client_t *client, dun_liberate_status_t *status);

// Server half on the connection's session handle: 0 after a stopped conversation, 1 after a
// start that failed (answered, the connection kept), 2 when the connection must be dropped
// (the liberation is then cancelled and joined).
int dun_trans_liberate_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
