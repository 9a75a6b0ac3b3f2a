// Status, the server's side: the observations of every connection of the caller's virtual server.
#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_trans_observe.h"

namespace {

// Answers a Status request by gathering the observation rows of the connections on the caller's
// virtual server and sending them as records, followed by the answer that carries any error. The
// caller's own observer first gets the store's open state and the server state, so that its rows
// include them. Collection copies serialised rows into strings under the server mutex, and sending
// works from those copies alone. The result is 0 when everything went out, and 2 otherwise, even
// if the client was told of the error.
const char *status_server_state(void) {
    // The hard state is tested first, so that it wins when both tests hold.
    if (ms_is_hard_terminating()) return "Hard Terminating";
    if (ms_is_terminating()) return "Soft Terminating";
    return "Running";
}

// The observation rows of every connection whose virtual server is the caller's, the caller's
// included. Taken under the server mutex; they are sent after it is released, so that a slow
// client never holds up the connections that come and go.
errstack_t *status_collect(dun_server_t *server, const char *own_id, std::vector<std::string> *records) {
    errstack_t *error = nullptr;
    trm_mutex_lock(&server->mutex);
    dun_connection_t *record = server->connections;
    if (record != nullptr) {
        // The connections form a ring, so the walk starts on the record it must also stop at,
        // which needs the test at the bottom. The first error ends it as well.
        do {
            char *id = dun_connection_get_vserver_id(record);
            if (id != nullptr && strcmp(id, own_id) == 0) {
                trm_observe_t *observer = tr_get_observer(record->transaction);
                error = trm_observe_update(observer);
                rope_t *rows = nullptr;
                uint64_t length = 0;
                if (error == nullptr) error = trm_trans_observe_serialise(observer, &length, &rows);
                // Copied with an explicit length, because the rope is destroyed just below and the
                // rows may hold zero bytes.
                if (error == nullptr) records->emplace_back(static_cast<const char *>(rope_get_data(rows)), length);
                if (rows != nullptr) rope_destroy(rows);
            }
            if (id != nullptr) trm_mem_free(id);
            record = record->next;
        } while (error == nullptr && record != server->connections);
    }
    trm_mutex_unlock(&server->mutex);
    return error;
}

}  // namespace

int dun_trans_status_server(dun_server_t *server, transaction_t *transaction, log_t *log,
                            dun_config_vserver_t *vserver) {
    trm_trans_observe_buffering(transaction);
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    trm_observe_t *own = tr_get_observer(transaction);
    const bool open = vserver != nullptr && dun_server_access_is_open(server->access, vserver);
    trm_observe_set(own, "Dunmere Open?", open ? "Yes" : "No", 0);
    trm_observe_set(own, "Server State", status_server_state(), 0);

    std::vector<std::string> records;
    errstack_t *error = nullptr;
    if (vserver != nullptr && vserver->id != nullptr) error = status_collect(server, vserver->id->data, &records);
    for (const std::string &rows : records) {
        if (error != nullptr) break;
        error = tr_write_u32(transaction, TRM_TRANS_OBSERVE_LENGTH_CHANNEL, static_cast<uint32_t>(rows.size()));
        if (error == nullptr) {
            // Each record is its length, its bytes and then a 1 on the third channel.
            error = tr_write_direct(transaction, TRM_TRANS_OBSERVE_DATA_CHANNEL, rows.data(), rows.size(), true);
        }
        if (error == nullptr) error = tr_write_u8(transaction, TRM_TRANS_OBSERVE_MORE_CHANNEL, 1);
        if (error != nullptr) dun_trans_network_error(&error);
    }
    if (tr_has_error(transaction)) {
        if (error != nullptr) es_destroy(error);
        return 2;
    }
    const bool failed = error != nullptr;
    if (!dun_trans_server_answer(transaction, log, error)) return 2;
    return failed ? 2 : 0;
}
