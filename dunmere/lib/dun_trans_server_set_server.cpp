// ServerSet, ServerGet, ServerReopenLogs and SetSettings, the server's side.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_server_set_private.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/server.h"

// Unlike the other handlers here, this one returns 2 for refused settings even after the answer
// has reached the client.
int dun_trans_server_set_server(transaction_t *transaction, trm_server_t *master, dun_config_vserver_t *vserver,
                                log_t *log) {
    // Nothing is read or changed before the client's end mark, so a request that breaks off has no
    // effect.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string server_settings;
    std::string vserver_settings;
    if (!dun_trans_read_text(transaction, 1, UINT64_MAX, server_settings) ||
        !dun_trans_read_text(transaction, 2, UINT64_MAX, vserver_settings)) {
        return 2;
    }
    // The server's settings go first, and the virtual server's are tried only if all of them were
    // accepted. Server settings already applied stay in force when the second text is refused.
    errstack_t *error = dun_server_set_apply(server_settings.c_str(), master, master->log, true);
    if (error == nullptr) error = dun_server_set_apply_vserver(vserver_settings.c_str(), vserver, log, true);
    // Noted now because `error` is handed to dun_trans_server_answer and not looked at again
    // afterwards.
    const bool failed = error != nullptr;
    if (!dun_trans_server_answer(transaction, log, error)) return 2;
    return failed ? 2 : 0;
}

int dun_trans_server_get_server(transaction_t *transaction, trm_server_t *master, dun_server_t *server, log_t *log) {
    (void)master;
    (void)server;
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string flag;
    // The flag must arrive for the request to be complete, although its value does not change the
    // answer.
    if (!dun_trans_read_text(transaction, 3, DUN_TRANS_SHORT_FIELD, flag)) return 2;
    // The server scope of the settings text has no entries in this server: the text is empty
    // whatever the flag asks for.
    if (!dun_trans_write_text(transaction, 2, std::string())) return 2;
    return dun_trans_server_answer(transaction, log, nullptr) ? 0 : 2;
}

// Without a log or a log file name there is nothing to reopen, and the client gets a success. If
// the file cannot be attached, the client receives that error and the result is still 0, because
// the connection itself works.
int dun_trans_server_reopen_logs_server(transaction_t *transaction, trm_server_t *master, log_t *log) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    errstack_t *error = nullptr;
    // After a rotation moved the file away, the log goes on in a new file of the same name.
    if (master->log != nullptr && master->log_file != nullptr) error = log_attach_file(master->log, master->log_file);
    return dun_trans_server_answer(transaction, log, error) ? 0 : 2;
}

// Returns 0 whenever the answer was sent, also when it carries a refusal such as "No store is
// open."
int dun_trans_set_settings_server(transaction_t *transaction, log_t *log, dun_handle_t *store) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    dun_settings_array_t *settings = dun_settings_array_create();
    errstack_t *error = dun_settings_array_read(settings, transaction);
    // When the transaction itself has failed no answer can be sent, so the error and the array are
    // freed here. Settings that arrived but were rejected by the reader leave the transaction
    // usable, and the client is told below.
    if (tr_has_error(transaction)) {
        if (error != nullptr) es_destroy(error);
        dun_settings_array_destroy(settings);
        return 2;
    }
    if (error == nullptr) {
        // A null store leaves `local` null, so a connection without a store and a store without a
        // pool meet the same refusal.
        dun_local_store_t *local = store != nullptr ? dun_handle_get_dunmere(store) : nullptr;
        if (local == nullptr || local->pool == nullptr) {
            error = es_create(DUN_ERROR_SESSION, "No store is open.");
        } else {
            error = dun_dunmere_update_settings(local->pool, settings, log);
        }
    }
    // The array is released here for the successful and the refused update alike, since the answer
    // needs only the error.
    dun_settings_array_destroy(settings);
    return dun_trans_server_answer(transaction, log, error) ? 0 : 2;
}
