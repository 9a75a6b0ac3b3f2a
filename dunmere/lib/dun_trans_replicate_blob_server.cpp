// ReplicateBLOB, the server's side: the request read and the replication handed to the
// connection's session handle.
#include "dunmere/lib/dun_trans_replicate_blob.h"

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_replicate.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_replicate_reply.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

// Reads the six option channels, runs a push or a pull on the session handle and leaves the answer
// to the shared reply step. A request that cannot be read returns 2 with no reply.
int dun_trans_replicate_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                                    dun_client_t *client) {
    transaction_t *t = transaction;
    std::string tag, observation, dont_update, dont_compress, differencing, pull;
    if (dun_trans_failed(tr_wait_eot_e(t)) || !dun_trans_read_text(t, 1, DUN_TRANS_SHORT_FIELD, tag) ||
        !dun_trans_read_text(t, 2, DUN_TRANS_SHORT_FIELD, observation) ||
        !dun_trans_read_text(t, 3, DUN_TRANS_SHORT_FIELD, dont_update) ||
        !dun_trans_read_text(t, 4, DUN_TRANS_SHORT_FIELD, dont_compress) ||
        !dun_trans_read_text(t, 5, DUN_TRANS_SHORT_FIELD, differencing) ||
        !dun_trans_read_text(t, 6, DUN_TRANS_SHORT_FIELD, pull)) {
        return 2;
    }
    // Only the exact word turns an option on. An empty or unknown text therefore means that
    // references are updated and compression is left on.
    const bool update = dont_update != "DontUpdateRefcounts";
    const bool skip_compression = dont_compress == "DontCompress";
    trm_observe_t *observer = tr_get_observer(t);
    if (observer != nullptr) {
        trm_observe_set(observer, "DNP version", dun_dnp_version_to_string(dun_client_get_difference_protocol(client)), 0);
        dun_trans_replicate_observe_options(observer, update, skip_compression);
    }
    dun_blob_tag_t target;
    // Starts as an empty tag so that target_bytes below can be built on every path, including
    // those where no replication ran.
    dun_blob_tag_initialise(&target, nullptr, 0);
    errstack_t *error = nullptr;
    if (client == nullptr) {
        error = es_create(DUN_ERROR_SESSION, "No remote connection.");
    } else if (pull == "Yes") {
        // Push and pull take the same arguments; only the direction differs. Any text other than
        // "Yes" on channel 6 means push.
        error = dun_handle_replicate_pull(session, client, log, tag.data(), tag.size(), &target, observer, update,
                                          skip_compression, differencing == "Yes");
    } else {
        error = dun_handle_replicate(session, client, log, tag.data(), tag.size(), &target, observer, update,
                                     skip_compression, differencing == "Yes");
    }
    // The reply step uses this copy of the requested tag to name the BLOB in an error. It is only
    // lent, and so is destroyed here after the reply.
    rope_t *tag_bytes = rope_create(nullptr);
    rope_set_bytes(tag_bytes, tag.data(), tag.size());
    const std::string target_bytes(reinterpret_cast<const char *>(dun_blob_tag_get_data(&target)),
                                   dun_blob_tag_get_length(&target));
    // The channels must match what the client half reads: the new tag on 2 and the observations on
    // 3. The tag is requested unconditionally, but the reply step leaves it out after an error.
    int result = dun_trans_replicate_reply(t, log, error, tag_bytes, 3, observation == "RequestObservation", 2,
                                           target_bytes, true);
    rope_destroy(tag_bytes);
    return result;
}
