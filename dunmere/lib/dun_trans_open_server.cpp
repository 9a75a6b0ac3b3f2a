// Open and Ping, the server's side: the session opened on the virtual server and its settings
// sent back.
#include "dunmere/lib/dun_trans_open.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_open_private.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_compress_set.h"

// Answers Ping and Open on the server. Both wait for the end of the client's request, send the
// error slot on channels 0 and 1, close the reply with an end of transmission and reset the
// transaction for the next request. Open reads the mode text, has the server access open the
// store, then writes the settings in the order of the kOpenValues table. A return of 2 means the
// transport failed, 1 that an error was reported to the client, and 0 success.
int dun_trans_ping_server(transaction_t *transaction, log_t *log) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Ping.");
    errstack_t *error = dun_error_set_code_10017();
    const bool sent = dun_trans_send_error_e(transaction, error, 0, 1) && !dun_trans_failed(tr_send_eot_e(transaction)) &&
                      dun_trans_reset(transaction);
    // The error is logged and released whether or not it went out. A failed send wins over the
    // result, so 2 is returned rather than 1.
    int result = 0;
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        result = 1;
    }
    return sent ? result : 2;
}

int dun_trans_open_server(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server,
                          dun_handle_t **store) {
    std::string text;
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, text)) {
        return 2;
    }
    const uint32_t mode = dun_trans_open_mode_from_text(text.c_str());
    dun_handle_t *handle = nullptr;
    errstack_t *error = dun_server_access_open_store(server->access, transaction, vserver, mode, &handle);
    bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        // The reply ends here without settings. The reset leaves the connection usable, which is
        // why the caller gets 1 and not 2.
        sent = sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
        return sent ? 1 : 2;
    }
    const dun_settings_t *settings = dun_handle_get_settings(handle);
    auto number = [&](uint32_t channel, int64_t value) {
        return dun_trans_write_text(transaction, channel, std::to_string(value));
    };
    for (const OpenValue &value : kOpenValues) {
        // Values travel as decimal text, so 65536 goes out as five characters. After the first
        // failed write the remaining rows are skipped.
        if (sent) sent = number(value.channel, dun_settings_get_integer(settings, value.setting));
    }
    const uint64_t all = trm_compress_set_all();
    uint8_t set[8];
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) set[i] = static_cast<uint8_t>(all >> (56 - 8 * i));
    const rope_t *root = dun_handle_get_root_dir(handle);
    sent = sent && number(11, dun_settings_get_integer(settings, DUN_SETTING_CompressionFunction)) &&
           number(12, static_cast<int64_t>(dun_settings_get_repository_id(settings))) &&
           dun_trans_write_text(transaction, 14, std::to_string(dun_settings_get_entry_count(settings))) &&
           dun_trans_write_text(transaction, 10, std::string(rope_get_data(root), rope_get_length(root))) &&
           dun_trans_write_text(transaction, 13, std::string(reinterpret_cast<const char *>(set), sizeof set)) &&
           !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
    // The caller's store is set only after the whole reply has gone out.
    if (!sent) return 2;
    *store = handle;
    return 0;
}
