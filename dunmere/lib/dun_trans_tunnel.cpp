// Tunnel, both halves.
#include "dunmere/lib/dun_trans_tunnel.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_write_file.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_socket_poll.h"

namespace {

constexpr uint32_t kTunnelSocketFlags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED | FILE_SOCKET_ALLOWED;
constexpr uint64_t kTunnelPathLimit = 4096;

// The poll entries' contexts.
char tunnel_socket_mark;
char tunnel_client_mark;
char tunnel_signal_mark;

// The server's relay record: one transaction's socket, poll set and buffer.
struct TunnelRelay {
    uint32_t head_guard = DUN_TUNNEL_SERVER_GUARD_HEAD;
    transaction_t *transaction;
    file_object_t *socket = nullptr;
    bool end_of_file = false;
    trm_socket_poll_t *poll = nullptr;
    char *buffer = nullptr;
    uint32_t tail_guard = DUN_TUNNEL_SERVER_GUARD_TAIL;

    explicit TunnelRelay(transaction_t *t) : transaction(t) {}
    ~TunnelRelay() {
        if (socket != nullptr) {
            errstack_t *failure = file_close(socket);
            TRM_ASSERT(failure == nullptr, "Should not fail to close socket.");
        }
        if (poll != nullptr) trm_socket_poll_destroy(poll);
        if (buffer != nullptr) {
            memset(buffer, 0, DUN_TUNNEL_BUFFER_SIZE);
            trm_mem_free(buffer);
        }
        head_guard = ~DUN_TUNNEL_SERVER_GUARD_HEAD;
        tail_guard = ~DUN_TUNNEL_SERVER_GUARD_TAIL;
    }
    void check() const {
        TRM_ASSERT(head_guard == DUN_TUNNEL_SERVER_GUARD_HEAD && tail_guard == DUN_TUNNEL_SERVER_GUARD_TAIL,
                   "Tunnel server magic number mismatch.");
        TRM_ASSERT(transaction != nullptr, "NULL tunnel server transaction.");
        TRM_ASSERT(socket != nullptr, "NULL socket object.");
        TRM_ASSERT(poll != nullptr, "NULL socket poll object.");
        TRM_ASSERT(buffer != nullptr, "NULL socket buffer.");
    }

    // The socket of a path inside ServerDir; anything else fails as an open would. The socket
    // is reached through ServerDir's directories without following a link.
    errstack_t *open(const rope_t *server_dir, const std::string &path) {
        std::string resolved;
        errstack_t *error = dun_file_area_path(server_dir, path, false, resolved);
        struct stat st;
        if (error == nullptr && (lstat(resolved.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))) {
            error = es_create(2, "\"%s\" is not a Unix socket.", path.c_str());
        }
        if (error == nullptr) error = dun_file_area_open(server_dir, path, false, kTunnelSocketFlags, &socket, nullptr);
        if (error == nullptr && (fstat(file_get_descriptor(socket), &st) != 0 || !S_ISSOCK(st.st_mode))) {
            error = es_create(2, "\"%s\" is not a Unix socket.", path.c_str());
            if (errstack_t *closed = file_close(socket)) es_destroy(closed);
            socket = nullptr;
        }
        if (error != nullptr) es_push(error, "Error opening file \"%s\".", path.c_str());
        return error;
    }

    void build_poll(clientsv_t *connection) {
        poll = trm_socket_poll_create();
        const int32_t descriptor = file_get_descriptor(socket);
        trm_socket_poll_add(poll, descriptor, &tunnel_socket_mark);
        trm_socket_poll_enable(poll, descriptor, TRM_SOCKET_POLL_READ);
        cs_poll_add(connection, poll, TRM_SOCKET_POLL_READ, &tunnel_client_mark);
        const int32_t signal_pipe = ms_termination_fd();
        if (signal_pipe >= 0) {
            trm_socket_poll_add(poll, signal_pipe, &tunnel_signal_mark);
            trm_socket_poll_enable(poll, signal_pipe, TRM_SOCKET_POLL_READ);
        }
        buffer = static_cast<char *>(trm_mem_alloc(DUN_TUNNEL_BUFFER_SIZE));
    }

    // Takes in whatever the connection holds, without waiting; *arrived when it held any.
    errstack_t *receive_now(bool *arrived) {
        *arrived = false;
        for (;;) {
            if (tr_eot_received(transaction)) return nullptr;
            const int state = tr_poll(transaction);
            if (state < 0) return dun_trans_lost(transaction);
            if (state == 0) return nullptr;
            if (errstack_t *error = tr_receive_e(transaction)) return error;
            *arrived = true;
        }
    }

    errstack_t *client_to_socket() {
        bool arrived = false;
        if (errstack_t *error = receive_now(&arrived)) return error;
        uint64_t n = tr_read(transaction, 2, buffer, DUN_TUNNEL_BUFFER_SIZE);
        if (n == 0) return nullptr;
        int64_t written = 0;
        return file_write(socket, buffer, n, &written);
    }

    errstack_t *socket_to_client() {
        uint64_t count = 0;
        errstack_t *error = file_read(socket, buffer, DUN_TUNNEL_BUFFER_SIZE, &count);
        if (error != nullptr) {
            if (es_get_code(error) != TRM_ERROR_BROKEN) return error;
            TRM_ASSERT(count == 0, "Socket closed, but bytes read.");
            es_destroy(error);
            end_of_file = true;
            return nullptr;
        }
        if (count == 0) {
            end_of_file = true;
            return nullptr;
        }
        if (errstack_t *failure = tr_write_e(transaction, 1, buffer, count)) return failure;
        return tr_flush_e(transaction, 1);
    }

    errstack_t *relay() {
        check();
        for (;;) {
            if (end_of_file || tr_eot_received(transaction)) return nullptr;
            bool arrived = false;
            if (errstack_t *error = receive_now(&arrived)) return error;
            const bool pending = arrived || tr_available(transaction, 2) > 0;
            bool any = false;
            if (errstack_t *error = trm_socket_poll_wait(poll, pending ? 0 : -1, &any)) return error;
            if (errstack_t *error = ms_check_terminate()) return error;
            if (dun_connection_thread_cancelled()) {
                return es_create(TRM_ERROR_TERMINATED, "The connection has been terminated.");
            }
            bool client_ready = tr_available(transaction, 2) > 0;
            bool socket_ready = false;
            trm_socket_t *member = nullptr;
            int32_t descriptor = -1;
            uint32_t flags = 0;
            void *context = nullptr;
            while (any && trm_socket_poll_next(poll, &member, &descriptor, &flags, &context)) {
                TRM_ASSERT((member == nullptr) != (descriptor < 0), "Inconsistent return from trm_socket_poll_next().");
                if (context == &tunnel_client_mark) client_ready = true;
                if (context == &tunnel_socket_mark) socket_ready = true;
            }
            if (client_ready) {
                if (errstack_t *error = client_to_socket()) return error;
            }
            if (socket_ready) {
                if (errstack_t *error = socket_to_client()) return error;
            }
        }
    }
};

void tunnel_check(const dun_tunnel_t *tunnel) {
    TRM_ASSERT(tunnel != nullptr, "NULL tunnel client.");
    TRM_ASSERT(tunnel->head_guard == DUN_TUNNEL_CLIENT_GUARD_HEAD && tunnel->tail_guard == DUN_TUNNEL_CLIENT_GUARD_TAIL,
               "Tunnel client magic number mismatch.");
    TRM_ASSERT(tunnel->transaction != nullptr, "NULL tunnel client transaction.");
}

// A failure of the layer on the client side.
errstack_t *tunnel_lost(dun_tunnel_t *tunnel) { return dun_trans_lost(tunnel->transaction); }

}  // namespace

int dun_trans_tunnel_server(transaction_t *transaction, log_t *log, const rope_t *server_dir) {
    transaction_t *t = transaction;
    errstack_t *error = nullptr;
    {
        TunnelRelay relay(t);
        rope_t *path = rope_create(nullptr);
        if (dun_trans_failed(tr_wait_channel_e(t, 1))) {
            error = dun_trans_lost(t);
        } else if (tr_available(t, 1) > kTunnelPathLimit + 4) {
            error = es_create(8, "The socket path is too long.");
        } else if (errstack_t *failure = tr_read_rope_e(t, 1, path)) {
            error = failure;
        }
        const std::string text(rope_get_data(path), rope_get_length(path));
        rope_destroy(path);
        if (error == nullptr && (error = relay.open(server_dir, text)) != nullptr) {
            DUN_LOG(log, LOG_LEVEL_ERROR, "Failed to open Unix socket \"%s\".", text.c_str());
            dun_trans_log_error(log, error);
        }
        if (error == nullptr) {
            relay.build_poll(tr_get_connection(t));
            error = relay.relay();
        }
    }
    if (error != nullptr && (es_get_code(error) == TRM_ERROR_COMMUNICATION || tr_has_error(t))) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        return 2;
    }
    bool sent = !dun_trans_failed(dun_trans_write_error(t, 2, error));
    if (error != nullptr) es_destroy(error);
    if (sent && !dun_trans_failed(tr_send_eot_e(t)) && !dun_trans_failed(tr_wait_eot_e(t)) && dun_trans_reset(t)) {
        return 0;
    }
    errstack_t *failure = dun_trans_lost(t);
    dun_trans_log_error(log, failure);
    es_destroy(failure);
    return 2;
}

errstack_t *dun_trans_tunnel_open(dun_client_t *client, const char *path, log_t *log, dun_tunnel_t **out) {
    *out = nullptr;
    transaction_t *t = dun_client_get_connection(client);
    rope_t *text = rope_create(path);
    bool sent = dun_trans_write_text(t, 0, "Tunnel") && !dun_trans_failed(tr_write_rope_e(t, 1, text)) &&
                !dun_trans_failed(tr_end_channel_e(t, 1));
    rope_destroy(text);
    if (!sent) {
        errstack_t *error = dun_trans_lost(t);
        dun_trans_log_error(log, error);
        return error;
    }
    auto *tunnel = static_cast<dun_tunnel_t *>(trm_mem_alloc(sizeof(dun_tunnel_t)));
    tunnel->head_guard = DUN_TUNNEL_CLIENT_GUARD_HEAD;
    tunnel->client = client;
    tunnel->transaction = t;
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
    if (*ready) return nullptr;
    if (dun_trans_failed(tr_wait_input(t, timeout_us, ready))) return tunnel_lost(tunnel);
    return nullptr;
}

errstack_t *dun_tunnel_read_status(dun_tunnel_t *tunnel) {
    tunnel_check(tunnel);
    transaction_t *t = tunnel->transaction;
    if (tunnel->closed || tr_available(t, 2) == 0) return nullptr;
    tunnel->closed = true;
    errstack_t *peer = nullptr;
    if (dun_trans_failed(dun_trans_read_error(t, 2, &peer))) return tunnel_lost(tunnel);
    return peer;
}

errstack_t *dun_tunnel_read(dun_tunnel_t *tunnel, void *buffer, uint64_t length, uint64_t *count) {
    tunnel_check(tunnel);
    *count = 0;
    if (tunnel->closed) return es_create(10007, "Tunnelled Unix socket was closed by remote end.");
    transaction_t *t = tunnel->transaction;
    // Until data, the final status or the server's end arrives.
    while (tr_available(t, 1) == 0 && tr_available(t, 2) == 0 && !tr_eot_received(t)) {
        if (dun_trans_failed(tr_receive_e(t))) return tunnel_lost(tunnel);
    }
    if (tr_available(t, 1) > 0) {
        *count = tr_read(t, 1, buffer, length);
        return nullptr;
    }
    if (tr_available(t, 2) == 0) {
        tunnel->closed = true;
        return tunnel_lost(tunnel);
    }
    return dun_tunnel_read_status(tunnel);
}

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

errstack_t *dun_tunnel_close(dun_tunnel_t *tunnel) {
    tunnel_check(tunnel);
    transaction_t *t = tunnel->transaction;
    errstack_t *error = nullptr;
    if (dun_trans_failed(tr_send_eot_e(t)) || dun_trans_failed(tr_wait_eot_e(t))) {
        error = tunnel_lost(tunnel);
    } else {
        tr_skip(t, 1, tr_available(t, 1));
        error = dun_tunnel_read_status(tunnel);
        if (!dun_trans_reset(t)) error = es_keep_first(error, tunnel_lost(tunnel));
    }
    trm_mem_free(tunnel->path);
    tunnel->head_guard = ~DUN_TUNNEL_CLIENT_GUARD_HEAD;
    tunnel->tail_guard = ~DUN_TUNNEL_CLIENT_GUARD_TAIL;
    trm_mem_free(tunnel);
    return error;
}
