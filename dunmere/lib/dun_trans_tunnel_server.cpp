// Tunnel, the server's side: the relay between the connection and a local socket.
#include "dunmere/lib/dun_trans_tunnel.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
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

// Relays bytes between one client connection and a local socket until the socket ends, the client
// ends its transaction, the server is told to stop or something fails. The entry function reads
// the path, has TunnelRelay open the socket and build the poll set, and then runs the relay loop
// on one thread with a single buffer for both directions. The relay object is gone before the
// final status is written on channel 2. A failure of the socket is therefore reported to the
// client, while a failure of the connection only ends the call with 2.
constexpr uint32_t kTunnelSocketFlags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED | FILE_SOCKET_ALLOWED;
constexpr uint64_t kTunnelPathLimit = 4096;
// The code a client reads when the path names no Unix socket. Its number is that of
// DUN_ERROR_EXISTS, whose name would misdescribe it; the number is what clients have always
// seen, so it stays, under a name of its own.
constexpr int32_t kNotASocket = 2;

// The poll entries' contexts.
char tunnel_socket_mark;
// Only the addresses of these marks count: relay compares them with the context the poll hands
// back, and their values are not read.
char tunnel_client_mark;
// No branch of relay looks for this one. Its entry only wakes the wait, after which
// ms_check_terminate decides.
char tunnel_signal_mark;

// The server's relay record: one transaction's socket, poll set and buffer.
struct TunnelRelay {
    uint32_t head_guard = DUN_TUNNEL_SERVER_GUARD_HEAD;
    transaction_t *transaction;
    // Null until open succeeds, and null again if the opened file turns out not to be a socket.
    // The destructor relies on this to know what it must close.
    file_object_t *socket = nullptr;
    // Set by socket_to_client when the socket ends. It makes relay return without an error, so the
    // client sees an orderly end.
    bool end_of_file = false;
    trm_socket_poll_t *poll = nullptr;
    char *buffer = nullptr;
    uint32_t tail_guard = DUN_TUNNEL_SERVER_GUARD_TAIL;

    explicit TunnelRelay(transaction_t *t) : transaction(t) {}
    // Copes with a relay that got only part of the way: after a failed open all three pointers are
    // null and nothing is released.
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
    // Holds only after open and build_poll have both run, in that order.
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
        // lstat looks at the last name itself, so a symbolic link that points to a socket is
        // refused too.
        if (error == nullptr && (lstat(resolved.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))) {
            error = es_create(kNotASocket, "\"%s\" is not a Unix socket.", path.c_str());
        }
        if (error == nullptr) error = dun_file_area_open(server_dir, path, false, kTunnelSocketFlags, &socket, nullptr);
        // The name may have come to mean another file between lstat and the open, so the type is
        // checked again on the descriptor actually held.
        if (error == nullptr && (fstat(file_get_descriptor(socket), &st) != 0 || !S_ISSOCK(st.st_mode))) {
            error = es_create(kNotASocket, "\"%s\" is not a Unix socket.", path.c_str());
            if (errstack_t *closed = file_close(socket)) es_destroy(closed);
            // Without this the destructor would close the same file object a second time.
            socket = nullptr;
        }
        if (error != nullptr) es_push(error, "Error opening file \"%s\".", path.c_str());
        return error;
    }

    // Needs an open socket, since its descriptor goes into the set. The client's side is added
    // through the connection instead of by a descriptor taken here.
    void build_poll(clientsv_t *connection) {
        poll = trm_socket_poll_create();
        const int32_t descriptor = file_get_descriptor(socket);
        trm_socket_poll_add(poll, descriptor, &tunnel_socket_mark);
        trm_socket_poll_enable(poll, descriptor, TRM_SOCKET_POLL_READ);
        cs_poll_add(connection, poll, TRM_SOCKET_POLL_READ, &tunnel_client_mark);
        const int32_t signal_pipe = ms_termination_fd();
        // A negative value means there is no termination pipe to watch, and the set then has just
        // the socket and the client.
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
            // Tested before each poll, so nothing is received past the client's end of
            // transaction.
            if (tr_eot_received(transaction)) return nullptr;
            const int state = tr_poll(transaction);
            if (state < 0) return dun_trans_lost(transaction);
            if (state == 0) return nullptr;
            if (errstack_t *error = tr_receive_e(transaction)) return error;
            *arrived = true;
        }
    }

    // Moves at most one buffer, 65536 bytes, per call. With 150000 bytes waiting and the
    // transaction still going on, passes can take 65536, 65536 and 18928.
    errstack_t *client_to_socket() {
        bool arrived = false;
        if (errstack_t *error = receive_now(&arrived)) return error;
        uint64_t n = tr_read(transaction, 2, buffer, DUN_TUNNEL_BUFFER_SIZE);
        // Input may have arrived without any bytes for channel 2, for instance a bare end of
        // transaction.
        if (n == 0) return nullptr;
        int64_t written = 0;
        return file_write(socket, buffer, n, &written);
    }

    errstack_t *socket_to_client() {
        uint64_t count = 0;
        errstack_t *error = file_read(socket, buffer, DUN_TUNNEL_BUFFER_SIZE, &count);
        if (error != nullptr) {
            // A broken socket is the far program hanging up, so it is turned into a normal end;
            // other read errors go to the caller.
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
        // Flushed after each read, because the client may be waiting for a short reply before it
        // sends more.
        return tr_flush_e(transaction, 1);
    }

    // Each round takes in what the client sent, waits if there is nothing to do, checks for a
    // stop, then serves the client before the socket. A null return means either side ended
    // normally.
    errstack_t *relay() {
        check();
        for (;;) {
            if (end_of_file || tr_eot_received(transaction)) return nullptr;
            bool arrived = false;
            if (errstack_t *error = receive_now(&arrived)) return error;
            // Input already taken out of the connection no longer wakes the poll. Whether bytes
            // remain on channel 2 or just an end of transaction arrived, the wait must be 0, not
            // endless.
            const bool pending = arrived || tr_available(transaction, 2) > 0;
            bool any = false;
            if (errstack_t *error = trm_socket_poll_wait(poll, pending ? 0 : -1, &any)) return error;
            // Checked after the wait and before any bytes move, so a wake-up by the termination
            // pipe is acted on in the same round.
            if (errstack_t *error = ms_check_terminate()) return error;
            if (dun_connection_thread_cancelled()) {
                // Returned as an ordinary error, so the client can still be sent it as the final
                // status.
                return es_create(TRM_ERROR_TERMINATED, "The connection has been terminated.");
            }
            // Starts from what channel 2 already holds, since the poll reports only new input.
            bool client_ready = tr_available(transaction, 2) > 0;
            bool socket_ready = false;
            trm_socket_t *member = nullptr;
            int32_t descriptor = -1;
            uint32_t flags = 0;
            void *context = nullptr;
            while (any && trm_socket_poll_next(poll, &member, &descriptor, &flags, &context)) {
                // An entry is reported either as a socket object or as a plain descriptor, never
                // as both or neither.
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

}  // namespace

// The path request has to be complete before anything is opened. A refused path or a failing
// socket still gives 0 if the status and the end of the transaction go through, so the connection
// stays usable.
int dun_trans_tunnel_server(transaction_t *transaction, log_t *log, const rope_t *server_dir) {
    transaction_t *t = transaction;
    errstack_t *error = nullptr;
    {
        // This block ends the relay's life before the status is sent, so the socket is closed
        // while the server waits for the client's end.
        TunnelRelay relay(t);
        rope_t *path = rope_create(nullptr);
        if (dun_trans_failed(tr_wait_channel_e(t, 1))) {
            // Checked on the bytes waiting, before they are read into the rope: up to 4096 + 4 =
            // 4100 pass, 4101 are refused.
            error = dun_trans_lost(t);
        } else if (tr_available(t, 1) > kTunnelPathLimit + 4) {
            error = es_create(DUN_ERROR_BAD_VALUE, "The socket path is too long.");
        } else if (errstack_t *failure = tr_read_rope_e(t, 1, path)) {
            error = failure;
        }
        // Copied out because the rope is destroyed next, while the text is still needed for
        // opening and logging.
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
    // With the connection itself broken no status could reach the client, so the error is logged
    // and dropped here.
    if (error != nullptr && (es_get_code(error) == TRM_ERROR_COMMUNICATION || tr_has_error(t))) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        return 2;
    }
    // Written even when error is null, because the client takes a status record as the sign of an
    // orderly end.
    bool sent = !dun_trans_failed(dun_trans_write_error(t, 2, error));
    if (error != nullptr) es_destroy(error);
    // The order matters: the status must precede the end of transaction, and the reset must wait
    // for the client's end. The chain stops at the first failure.
    if (sent && !dun_trans_failed(tr_send_eot_e(t)) && !dun_trans_failed(tr_wait_eot_e(t)) && dun_trans_reset(t)) {
        return 0;
    }
    errstack_t *failure = dun_trans_lost(t);
    dun_trans_log_error(log, failure);
    es_destroy(failure);
    return 2;
}

