// dunmere/lib/dun_trans_remote_connect.cpp: RemoteConnect, RemoteDisconnect,
// OpenRemoteSession and CloseRemoteSession, the client's side, and the release of a remote
// connection.
#include "dunmere/lib/dun_trans_remote_connect.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Sends the client's side of the remote connection requests and releases a remote client.
// Connecting sends the target, credential and protocol on fixed channels, then reads the protocol
// name and the feature text before it takes the reply's error, so both outputs may be set even
// when an error is returned. The other three requests carry nothing but a keyword and share one
// helper. Releasing closes the connection if it is still open and then destroys the client.
std::string remote_u32_bytes(uint32_t value) {
    std::string bytes(4, '\0');
    // Most significant byte first: 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * (3 - i)));
    return bytes;
}

// A client half that sends only its keyword and gets only the error back.
errstack_t *remote_keyword_only(transaction_t *transaction, const char *keyword) {
    if (!dun_trans_write_text(transaction, 0, keyword)) return dun_trans_lost(transaction);
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    // After a lost connection the error is returned as it is, without the closing step that a
    // finished exchange goes through.
    if (lost) return error;
    return dun_trans_client_done(transaction, error);
}

}  // namespace

errstack_t *dun_trans_remote_connect(transaction_t *transaction, const char *virtual_server, const char *host,
                                     uint32_t port, const dun_credential_t *credential, const char *protocol,
                                     log_t *log, dun_server_features_t **features, int32_t *negotiated) {
    // The caller must pass a container that holds null, because the pointer in it is overwritten
    // below without a release.
    TRM_ASSERT(features == nullptr || *features == nullptr, "Server feature output container must be empty.");
    std::string credential_text;
    if (credential != nullptr) {
        rope_t *text = dun_credential_to_string(credential);
        // Copied by length into a local string, so the rope can be destroyed at once and the text
        // outlives it until the send.
        credential_text.assign(rope_get_data(text), rope_get_length(text));
        rope_destroy(text);
    }
    // Each field is sent even when its argument is null, then as empty text, so the channel
    // numbers keep their meaning. The first failed write stops the chain.
    if (!dun_trans_write_text(transaction, 0, "RemoteConnect") ||
        !dun_trans_write_text(transaction, 1, virtual_server != nullptr ? virtual_server : "") ||
        !dun_trans_write_text(transaction, 2, host != nullptr ? host : "") ||
        !dun_trans_write_text(transaction, 3, remote_u32_bytes(port)) ||
        !dun_trans_write_text(transaction, 4,
                              credential != nullptr ? dun_credential_get_method_name(credential) : "") ||
        !dun_trans_write_text(transaction, 5, credential_text) ||
        !dun_trans_write_text(transaction, 6, protocol != nullptr ? protocol : "") ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    std::string name;
    if (!dun_trans_read_text(transaction, 3, DUN_REMOTE_PROTOCOL_LIMIT, name)) return dun_trans_lost(transaction);
    // When the server names no protocol, *negotiated keeps the value the caller gave it.
    if (!name.empty() && negotiated != nullptr) dun_dnp_version_from_string(name.c_str(), negotiated);
    // The feature text is optional. It starts with a length of four bytes, so with fewer on the
    // channel it is skipped and *features stays null.
    if (tr_available(transaction, 2) >= 4) {
        uint32_t length = 0;
        std::string text;
        bool complete = false;
        if (dun_trans_failed(tr_read_u32(transaction, 2, &length))) return dun_trans_lost(transaction);
        errstack_t *read = dun_trans_read_announced(transaction, 2, length, text, &complete);
        // The detailed read error is released and replaced by the general one for a lost
        // connection.
        if (read != nullptr) {
            es_destroy(read);
            return dun_trans_lost(transaction);
        }
        // The new object goes to the caller, who has to release it also when the error taken next
        // is not null.
        if (features != nullptr) *features = dun_server_features_create(log, 0, text.c_str());
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    return dun_trans_client_done(transaction, error);
}

errstack_t *dun_trans_remote_disconnect(transaction_t *transaction) {
    return remote_keyword_only(transaction, "RemoteDisconnect");
}

errstack_t *dun_trans_open_remote_session(transaction_t *transaction) {
    return remote_keyword_only(transaction, "OpenRemoteSession");
}

errstack_t *dun_trans_close_remote_session(transaction_t *transaction) {
    return remote_keyword_only(transaction, "CloseRemoteSession");
}

void dun_trans_remote_release(dun_client_t **remote, log_t *log) {
    if (*remote == nullptr) return;
    // The caller's pointer is cleared before the teardown starts, so a second call finds null and
    // returns at once.
    dun_client_t *client = *remote;
    *remote = nullptr;
    if (dun_client_is_connected(client)) {
        // The state of the transaction picks the way out: a connection with an error is dropped, a
        // working one is ended.
        const bool lost = tr_has_error(dun_client_get_connection(client));
        errstack_t *error = lost ? dun_client_drop(client) : dun_client_end(client);
        // The function returns nothing, so a failed close is logged and released here and does not
        // stop the client from being destroyed.
        if (error != nullptr) {
            DUN_LOG(log, 5, "%s", es_text(error, ES_LAYOUT_ONE_LINE));
            es_destroy(error);
        }
    }
    // Runs for a client that was not connected too.
    dun_client_destroy(client);
}

