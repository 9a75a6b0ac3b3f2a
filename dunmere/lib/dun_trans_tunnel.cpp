// Tunnel, the client's side: the tunnel opened and read, written and closed.
#include "dunmere/lib/dun_trans_tunnel.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Gives a client a byte stream carried by one transaction on its connection. Opening sends the
// path on channel 1 and returns without waiting for a reply; after that the socket's bytes come in
// on channel 1, the caller's go out on channel 2, and the server's final status comes in on
// channel 2. The calls share the tunnel record, whose closed flag marks that the status was taken.
// Each call after opening first asserts the record's guards, and closing must come last because it
// frees the record.
void tunnel_check(const dun_tunnel_t *tunnel) {
    TRM_ASSERT(tunnel != nullptr, "NULL tunnel client.");
    TRM_ASSERT(tunnel->head_guard == DUN_TUNNEL_CLIENT_GUARD_HEAD && tunnel->tail_guard == DUN_TUNNEL_CLIENT_GUARD_TAIL,
               "Tunnel client magic number mismatch.");
    TRM_ASSERT(tunnel->transaction != nullptr, "NULL tunnel client transaction.");
}

// A failure of the layer on the client side.
errstack_t *tunnel_lost(dun_tunnel_t *tunnel) { return dun_trans_lost(tunnel->transaction); }

}  // namespace

errstack_t *dun_trans_tunnel_open(dun_client_t *client, const char *path, log_t *log, dun_tunnel_t **out) {
    *out = nullptr;
    transaction_t *t = dun_client_get_connection(client);
    rope_t *text = rope_create(path);
    // Channel 1 is ended at once because the server waits for the whole of it before reading the
    // path. Channel 2 stays open for the caller's bytes.
    bool sent = dun_trans_write_text(t, 0, "Tunnel") && !dun_trans_failed(tr_write_rope_e(t, 1, text)) &&
                !dun_trans_failed(tr_end_channel_e(t, 1));
    rope_destroy(text);
    if (!sent) {
        // No record exists yet, so *out stays null and the caller has nothing to close.
        errstack_t *error = dun_trans_lost(t);
        dun_trans_log_error(log, error);
        return error;
    }
    auto *tunnel = static_cast<dun_tunnel_t *>(trm_mem_alloc(sizeof(dun_tunnel_t)));
    tunnel->head_guard = DUN_TUNNEL_CLIENT_GUARD_HEAD;
    tunnel->client = client;
    tunnel->transaction = t;
    // The n + 1 bytes take in the terminating zero, so the record's copy outlives the caller's
    // string.
    const size_t n = strlen(path);
    tunnel->path = static_cast<char *>(trm_mem_alloc(n + 1));
    memcpy(tunnel->path, path, n + 1);
    tunnel->closed = false;
    tunnel->tail_guard = DUN_TUNNEL_CLIENT_GUARD_TAIL;
    *out = tunnel;
    return nullptr;
}

errstack_t *dun_tunnel_wait(dun_tunnel_t *tunnel, int64_t timeout_us, bool *ready) {
    tunnel_check(tunnel);
    TRM_ASSERT(timeout_us >= -1, "Invalid timeout value.");
    transaction_t *t = tunnel->transaction;
    *ready = tr_eot_received(t) || tr_available(t, 1) > 0 || tr_available(t, 2) > 0;
    // Input already taken in would not show as new input, so a wait without limit could block
    // while bytes sit here unread.
    if (*ready) return nullptr;
    if (dun_trans_failed(tr_wait_input(t, timeout_us, ready))) return tunnel_lost(tunnel);
    return nullptr;
}

// Returns null both when no status has come and when the status holds no error; closed tells the
// two apart.
errstack_t *dun_tunnel_read_status(dun_tunnel_t *tunnel) {
    tunnel_check(tunnel);
    transaction_t *t = tunnel->transaction;
    if (tunnel->closed || tr_available(t, 2) == 0) return nullptr;
    // Set before the read, so a status that fails to read is not tried a second time.
    tunnel->closed = true;
    errstack_t *peer = nullptr;
    if (dun_trans_failed(dun_trans_read_error(t, 2, &peer))) return tunnel_lost(tunnel);
    return peer;
}

// Blocks until there is something to report. A count of 0 with a null error is an orderly end, and
// it also sets closed, so the next read gets the error above.
errstack_t *dun_tunnel_read(dun_tunnel_t *tunnel, void *buffer, uint64_t length, uint64_t *count) {
    tunnel_check(tunnel);
    *count = 0;
    if (tunnel->closed) return es_create(DUN_ERROR_STORE_FILE, "Tunnelled Unix socket was closed by remote end.");
    transaction_t *t = tunnel->transaction;
    // Until data, the final status or the server's end arrives.
    while (tr_available(t, 1) == 0 && tr_available(t, 2) == 0 && !tr_eot_received(t)) {
        if (dun_trans_failed(tr_receive_e(t))) return tunnel_lost(tunnel);
    }
    // Data goes before the status, so the socket's last bytes are not cut off by it. With 100
    // bytes waiting and a length of 40, reads give 40, 40 and 20, and only then the status.
    if (tr_available(t, 1) > 0) {
        *count = tr_read(t, 1, buffer, length);
        return nullptr;
    }
    // The loop can end here only by the server's end of transaction, with neither data nor status,
    // so the tunnel counts as lost.
    if (tr_available(t, 2) == 0) {
        tunnel->closed = true;
        return tunnel_lost(tunnel);
    }
    return dun_tunnel_read_status(tunnel);
}

// The status uses the same channel number in the other direction, so the caller's bytes and the
// server's record do not mix.
errstack_t *dun_tunnel_write(dun_tunnel_t *tunnel, const void *bytes, uint64_t length) {
    tunnel_check(tunnel);
    if (dun_trans_failed(tr_write_e(tunnel->transaction, 2, bytes, length))) return tunnel_lost(tunnel);
    return nullptr;
}

errstack_t *dun_tunnel_flush(dun_tunnel_t *tunnel) {
    tunnel_check(tunnel);
    if (dun_trans_failed(tr_flush_e(tunnel->transaction, 2))) return tunnel_lost(tunnel);
    return nullptr;
}

// Frees the record whether or not the ending succeeds, so the pointer must not be used again even
// when an error comes back.
errstack_t *dun_tunnel_close(dun_tunnel_t *tunnel) {
    tunnel_check(tunnel);
    transaction_t *t = tunnel->transaction;
    errstack_t *error = nullptr;
    if (dun_trans_failed(tr_send_eot_e(t)) || dun_trans_failed(tr_wait_eot_e(t))) {
        error = tunnel_lost(tunnel);
    } else {
        // Socket bytes the caller never read are dropped here, before the transaction is reset for
        // the connection's next use.
        tr_skip(t, 1, tr_available(t, 1));
        // Gives null if an earlier read already took the status, so one server error is not
        // reported twice.
        error = dun_tunnel_read_status(tunnel);
        // A failed reset adds its error behind the server's, which stays the one returned.
        if (!dun_trans_reset(t)) error = es_keep_first(error, tunnel_lost(tunnel));
    }
    trm_mem_free(tunnel->path);
    tunnel->head_guard = ~DUN_TUNNEL_CLIENT_GUARD_HEAD;
    tunnel->tail_guard = ~DUN_TUNNEL_CLIENT_GUARD_TAIL;
    trm_mem_free(tunnel);
    return error;
}
