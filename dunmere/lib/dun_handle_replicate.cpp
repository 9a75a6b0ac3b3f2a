// Replication of one BLOB through a session handle, local or remote.
#include "dunmere/lib/dun_handle_replicate.h"

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_replicate_blob.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Replicates one BLOB between two stores, as a push or a pull. With a local session this process
// drives the exchange itself between the session's pool and the store behind the given client.
// With a remote session the choices are packed into a flag word and sent as one transaction to the
// session's own server. The two public entry points pick the way, and the pull first checks that
// the server involved offers the feature.
bool replicate_is_local(const dun_session_handle_t *session) {
    return dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL;
}

}  // namespace

// Checks everything it can before a request exists: tag width, distinct stores, protocol. From
// then on there is a single exit, so the request is destroyed on success and failure alike.
// `target` is set on success only. The client must already hold the remote store's settings, or
// the assertion fires.
errstack_t *dun_handle_replicate_local(dun_session_handle_t *session, log_t *log, const void *tag,
                                       uint64_t tag_length, dun_blob_tag_t *target, dun_client_t *client,
                                       trm_observe_t *observer, bool dont_compress, bool differencing, bool pull) {
    const dun_settings_t *remote_settings = dun_client_get_settings(client);
    TRM_ASSERT(remote_settings != nullptr, "NULL remote settings.");
    const uint64_t width = dun_session_handle_get_tag_length(session);
    if (tag_length != width) {
        // The message counts two characters per byte: with 20-byte tags in the store, a 16-byte
        // argument reads "Expecting 40 characters, got 32".
        errstack_t *error = es_create(DUN_ERROR_TAG_ARGUMENT,
                                      "The tag argument is not the correct length.\nExpecting %lu characters, got %lu.",
                                      (unsigned long)(2 * width), (unsigned long)(2 * tag_length));
        es_push(error, "The tag argument contained an error.");
        return error;
    }
    const dun_settings_t *local_settings = dun_session_handle_get_settings(session);
    // Stores are told apart by repository id, so two different connections to one store are still
    // refused.
    if (dun_settings_get_repository_id(remote_settings) == dun_settings_get_repository_id(local_settings)) {
        errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #36F0D0AE.");
        es_push(error, "The source and destination dunmeres must not be the same.\n");
        return error;
    }
    // A remote connection made without the differencing protocol cannot replicate.
    if (dun_client_get_difference_protocol(client) != 4) {
        return es_create(DUN_ERROR_NOT_SUPPORTED,
                         "Replication needs the DNP4 differencing protocol on the remote connection.");
    }
    const bool patterns = dun_server_features_has(dun_client_get_server_features(client),
                                                  DUN_SERVER_FEATURES_PATTERN_BLOCKLETS);
    // The compression argument is the complement of the client's set: a bit set there arrives
    // clear in the request, and the reverse.
    dun_replicate_request_t *request = dun_replicate_request_create(
        tag, tag_length, ~dun_client_get_compression_set(client), dont_compress ? 1 : 0, 1, patterns ? 1 : 0);
    // Neither call returns a result; the outcome is read from the request afterwards.
    if (pull) {
        dun_dnp4_replicate_pull(session, client, request, differencing, log, observer);
    } else {
        dun_dnp4_replicate_push(session, client, request, differencing, log, observer);
    }
    errstack_t *error = dun_replicate_request_get_error(request);
    // A failure of the connection itself is the lost connection, whatever step met it.
    if (error != nullptr && tr_has_error(dun_client_get_connection(client))) dun_trans_network_error(&error);
    // A push that reports no error but was never started would otherwise pass for a success. This
    // comes after the connection test, so an error already found is kept.
    if (error == nullptr && !pull && !dun_replicate_request_is_started(request)) {
        error = es_create(DUN_ERROR_SESSION, "Unable to start replication");
    }
    if (error == nullptr) {
        // Both the result tag and the source tag logged below are obtained from the request, so
        // they are used before it is destroyed.
        const dun_blob_tag_t *result = dun_replicate_request_get_tag(request);
        dun_blob_tag_set(target, dun_blob_tag_get_data(result), dun_blob_tag_get_length(result));
        dun_trans_replicate_log_blob(dun_session_handle_get_dunmere(session), log, dun_client_get_connection(client),
                                     !pull, false, false, dun_replicate_request_get_source_tag(request), result,
                                     remote_settings, nullptr);
    }
    dun_replicate_request_destroy(request);
    return error;
}

errstack_t *dun_handle_replicate_remote(dun_session_handle_t *session, log_t *log, const void *tag,
                                        uint64_t tag_length, dun_blob_tag_t *target, trm_observe_t *observer,
                                        bool update_reference_counts, bool dont_compress, bool differencing,
                                        bool pull) {
    uint32_t flags = 0;
    // This flag is inverted: updating reference counts is the case with the bit clear. A pull with
    // `update_reference_counts` false and the other choices off sends
    // DUN_REPLICATE_DONT_UPDATE_REFERENCES and DUN_REPLICATE_PULL together.
    if (!update_reference_counts) flags |= DUN_REPLICATE_DONT_UPDATE_REFERENCES;
    if (dont_compress) flags |= DUN_REPLICATE_DONT_COMPRESS;
    if (differencing) flags |= DUN_REPLICATE_DIFFERENCING;
    if (pull) flags |= DUN_REPLICATE_PULL;
    return dun_trans_replicate_blob(dun_client_get_connection(dun_session_handle_get_client(session)), flags, tag,
                                    tag_length, target, observer);
}

errstack_t *dun_handle_replicate(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                 const void *tag, uint64_t tag_length, dun_blob_tag_t *target,
                                 trm_observe_t *observer, bool update_reference_counts, bool dont_compress,
                                 bool differencing) {
    // `client` and `log` matter for a local session; `update_reference_counts` is passed on for a
    // remote one only.
    if (replicate_is_local(session)) {
        return dun_handle_replicate_local(session, log, tag, tag_length, target, client, observer, dont_compress,
                                          differencing, false);
    }
    return dun_handle_replicate_remote(session, log, tag, tag_length, target, observer, update_reference_counts,
                                       dont_compress, differencing, false);
}

errstack_t *dun_handle_replicate_pull(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                      const void *tag, uint64_t tag_length, dun_blob_tag_t *target,
                                      trm_observe_t *observer, bool update_reference_counts, bool dont_compress,
                                      bool differencing) {
    const bool local = replicate_is_local(session);
    // The server asked depends on the session: for a local one it is the peer behind `client`, for
    // a remote one the session's own server, which receives the transaction. Testing here refuses
    // the pull before any replication request is made.
    const dun_server_features_t *features =
        dun_client_get_server_features(local ? client : dun_session_handle_get_client(session));
    if (!dun_server_features_has(features, DUN_SERVER_FEATURES_REPLICATE_PULL)) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Replicate pull feature is not supported by remote server.");
    }
    if (local) {
        return dun_handle_replicate_local(session, log, tag, tag_length, target, client, observer, dont_compress,
                                          differencing, true);
    }
    return dun_handle_replicate_remote(session, log, tag, tag_length, target, observer, update_reference_counts,
                                       dont_compress, differencing, true);
}
