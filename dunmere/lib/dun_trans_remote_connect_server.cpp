// RemoteConnect, RemoteDisconnect, OpenRemoteSession and CloseRemoteSession, the server's side:
// the connection's remote store opened, its sessions opened and closed.
#include "dunmere/lib/dun_trans_remote_connect.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_select.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// "host:port", or "[host]:port" for an IPv6 peer, of the remote client's connection.
std::string remote_describe(dun_client_t *client) {
    // The description is copied into a std::string before the rope is destroyed, so the caller has
    // nothing to free. It needs a client whose connection still exists, which is why the
    // disconnect half calls it before ending the client.
    rope_t *text = cs_describe(tr_get_connection(dun_client_get_connection(client)));
    std::string out = rope_get_data(text);
    rope_destroy(text);
    return out;
}

// Runs a session transaction on the remote client: the result of the server half.
int remote_session_server(transaction_t *transaction, log_t *log, dun_client_t *remote, bool start) {
    // Returns 2 without an answer when the wait for the end of the request fails. After that, an
    // error is answered to the peer first and then also turned into 2, unlike a failed
    // RemoteConnect, which returns 1.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    errstack_t *error = nullptr;
    if (remote == nullptr) {
        error = es_create(DUN_ERROR_SESSION, "No remote connection.");
    } else if (start) {
        error = dun_trans_transaction_start(dun_client_get_connection(remote));
    } else if (dun_client_is_connected(remote)) {
        // Closing a session on a client that is no longer connected does nothing and leaves error
        // null, so the peer is told the close succeeded. Opening has no such test and takes its
        // error from the transaction start.
        error = dun_trans_transaction_finish(dun_client_get_connection(remote));
    }
    // Taken before the answer, because error is handed over there and not looked at again.
    const bool failed = error != nullptr;
    if (!dun_trans_server_answer(transaction, log, error)) return 2;
    return failed ? 2 : 0;
}

}  // namespace

// Reads the request, releases the old client, then runs a chain in which each step is skipped once
// error is set: protocol name, port, source check, credential, connect. The new client is stored
// in *remote before the answer goes out, so the connection record owns it even if the answer
// cannot be sent and 2 is returned.
int dun_trans_remote_connect_server(transaction_t *transaction, uint64_t timeout_ms, log_t *log, log_t *root_log,
                                    dun_config_vserver_t *vserver, dun_config_t *config,
                                    const dun_settings_t *settings, dun_client_t **remote) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string id, host, method, credential_text, protocol_name, port_bytes;
    // A failed read returns here, before the old remote client is released, so *remote is still
    // what it was.
    if (!dun_trans_read_text(transaction, 1, DUN_REMOTE_TEXT_LIMIT, id) ||
        !dun_trans_read_text(transaction, 2, DUN_REMOTE_TEXT_LIMIT, host) ||
        !dun_trans_read_text(transaction, 4, DUN_REMOTE_TEXT_LIMIT, method) ||
        !dun_trans_read_text(transaction, 5, DUN_REMOTE_TEXT_LIMIT, credential_text) ||
        !dun_trans_read_text(transaction, 6, DUN_REMOTE_PROTOCOL_LIMIT, protocol_name) ||
        !dun_trans_read_text(transaction, 3, 5, port_bytes)) {
        return 2;
    }
    // A client connected by an earlier RemoteConnect on this connection is ended first, so
    // that no connection to another server is left behind.
    dun_trans_remote_release(remote, log);

    errstack_t *error = nullptr;
    // An empty protocol name keeps 4; a name that is given must be known to the version parser, or
    // the request fails before anything is opened.
    int32_t protocol = 4;
    if (!protocol_name.empty() && !dun_dnp_version_from_string(protocol_name.c_str(), &protocol)) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "The requested differencing protocol \"%s\" is unsupported by the source server.",
                          protocol_name.c_str());
    }
    uint32_t port = DUN_REMOTE_DEFAULT_PORT;
    // The port travels as four bytes, most significant first: 00 00 04 26 gives 4 * 256 + 38 =
    // 1062. With another length an error is set, unless the protocol name has already failed, and
    // that first error is the one reported. Either way the connect below is skipped.
    if (port_bytes.size() == 4) {
        port = 0;
        for (unsigned char byte : port_bytes) port = port << 8 | byte;
    } else if (error == nullptr) {
        error = es_create(DUN_ERROR_CONNECTION_LOST, "Error receiving target server port.");
    }
    if (error == nullptr) {
        // Runs once the port is decoded, since it needs the target's host and port, and before the
        // connect, so a refused target is not contacted by dun_client_connect.
        error = dun_trans_replicate_check_source(transaction, config, vserver, id.c_str(), host.c_str(), port);
    }
    dun_credential_t *credential = nullptr;
    if (error == nullptr) error = dun_credential_create_from_strings(method.c_str(), credential_text.c_str(), &credential);
    dun_client_t *client = nullptr;
    if (error == nullptr) {
        client = dun_client_create();
        error = dun_client_connect(client, host.c_str(), port, id.c_str(), credential, protocol, timeout_ms, true, true,
                                   root_log, settings);
    }
    // The credential belongs to this function and is destroyed whether or not the connect
    // succeeded.
    if (credential != nullptr) dun_credential_destroy(credential);
    bool sent = true;
    if (error == nullptr) {
        transaction_t *far = dun_client_get_connection(client);
        const char *identifier = tr_get_connection_id(far);
        if (identifier != nullptr && identifier[0] != '\0') DUN_LOG(log, 3, "Remote identifier: \"%s\".", identifier);
        rope_t *features = dun_server_features_to_string(dun_client_get_server_features(client));
        // The features go out on channel 2 as a 32-bit length followed by that many bytes, and the
        // agreed protocol as text on channel 3. Both are written only on success and before the
        // error answer on channels 0 and 1. A failed write clears sent and stops the remaining
        // writes.
        sent = !dun_trans_failed(tr_write_u32(transaction, 2, static_cast<uint32_t>(rope_get_length(features)))) &&
               !dun_trans_failed(tr_write_e(transaction, 2, rope_get_data(features), rope_get_length(features))) &&
               !dun_trans_failed(tr_end_channel_e(transaction, 2)) &&
               dun_trans_write_text(transaction, 3, dun_dnp_version_to_string(dun_client_get_difference_protocol(client)));
        rope_destroy(features);
    }
    const bool failed = error != nullptr;
    if (failed) {
        // The client exists here only if the connect itself failed. It is disconnected only if it
        // got as far as being connected, and an error from that is dropped so that the connect
        // error is the one answered.
        if (client != nullptr) {
            if (dun_client_is_connected(client)) {
                if (errstack_t *dropped = dun_client_disconnect(client)) es_destroy(dropped);
            }
            dun_client_destroy(client);
            client = nullptr;
        }
    }
    std::string peer = client != nullptr ? remote_describe(client) : std::string();
    *remote = client;
    // sent can be false only when error is null, so skipping the answer here leaves no error stack
    // behind.
    if (!sent || !dun_trans_server_answer(transaction, log, error)) return 2;
    // The failure has been answered and *remote is null; 1 lets the connection go on in its
    // present state.
    if (failed) return 1;
    DUN_LOG(log, 3, "Opened remote connection to %s.", peer.c_str());
    return 0;
}

// Whatever the outcome, *remote is null afterwards. With no remote client, or one already
// disconnected, error stays null and the request is answered as done.
int dun_trans_remote_disconnect_server(transaction_t *transaction, log_t *log, dun_client_t **remote) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) {
        dun_trans_remote_release(remote, log);
        return 2;
    }
    errstack_t *error = nullptr;
    if (*remote != nullptr && dun_client_is_connected(*remote)) {
        // The peer's address is taken before the client is ended, because the log line after it
        // still needs it.
        const std::string peer = remote_describe(*remote);
        error = dun_client_end(*remote);
        DUN_LOG(log, 3, "Closed remote connection to %s.", peer.c_str());
    }
    // The client is destroyed even when ending it failed; that error is still answered and makes
    // the result 2.
    if (*remote != nullptr) {
        dun_client_destroy(*remote);
        *remote = nullptr;
    }
    const bool failed = error != nullptr;
    if (!dun_trans_server_answer(transaction, log, error)) return 2;
    return failed ? 2 : 0;
}

// The client is passed by value here and in the close half, so a session step cannot clear the
// record's pointer; the remote connection stays until a disconnect or release.
int dun_trans_open_remote_session_server(transaction_t *transaction, log_t *log, dun_client_t *remote) {
    return remote_session_server(transaction, log, remote, true);
}

int dun_trans_close_remote_session_server(transaction_t *transaction, log_t *log, dun_client_t *remote) {
    return remote_session_server(transaction, log, remote, false);
}
