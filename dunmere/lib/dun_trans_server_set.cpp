// ServerSet and its appliers, ServerGet, ServerReopenLogs and SetSettings, the client's side.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_server_set_private.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_network_log.h"
#include "lib_trelmoor_c/trm_string.h"

// Walks items such as "LogFileSeverity=...:MaxClients=50". With `apply` false it only checks them,
// which lets the client refuse a bad text by the server's own rules. With `apply` true each item
// takes effect as it is reached: in "MaxClients=50:Foo=1" the limit is already 50 when Foo is
// refused.
errstack_t *dun_server_set_apply(const char *text, trm_server_t *master, log_t *log, bool apply) {
    return server_set_walk(text, "Invalid single setting \"%s\".",
                           [&](const std::string &name, const std::string &value) -> errstack_t * {
        const struct {
            const char *name;
            int facility;   // 0: the process's network log
        } levels[] = {{"LogFileSeverity", LOG_FACILITY_FILE},
                      {"LogStreamSeverity", LOG_FACILITY_STREAM},
                      {"LogSystemSeverity", LOG_FACILITY_SYSLOG},
                      {"NetworkLogSeverity", 0}};
        for (const auto &level : levels) {
            // Names are compared without case, and the first match settles the item.
            if (strcasecmp(name.c_str(), level.name) != 0) continue;
            // LOG_LEVEL_NONE is the answer for a text that names no level, so it cannot be set as
            // a level here.
            const int number = log_level_from_name(value.c_str());
            if (number == LOG_LEVEL_NONE) return es_create(DUN_ERROR_SETTING, kSettingsInvalid);
            // The value is checked before this return, so a dry run refuses the same levels as a
            // real one.
            if (!apply) return nullptr;
            if (level.facility == 0) {
                trm_network_log_set_level(number);
            } else if (log != nullptr) {
                // Without a log the item is accepted and changes nothing; the network log above
                // belongs to the process and needs none.
                log_set_level(log, level.facility, number);
            }
            return nullptr;
        }
        if (strcasecmp(name.c_str(), "MaxClients") == 0) {
            uint32_t limit = 0;
            errstack_t *error = nullptr;
            // The parser returns a message on failure and null on success, so the range tests
            // below see a parsed number.
            if (const char *message = trm_string_parse_uint32(value.c_str(), &limit)) {
                error = es_create(DUN_ERROR_SETTING, "%s", message);
            } else if (limit == 0) {
                // Zero is refused, while DUN_CONFIG_MAX_CLIENTS_LIMIT itself is still allowed.
                error = es_create(DUN_ERROR_SETTING, "Value must be greater than 0.");
            } else if (limit > DUN_CONFIG_MAX_CLIENTS_LIMIT) {
                error = es_create(DUN_ERROR_SETTING, "Maximum number of clients must not be greater than %u.",
                                  (unsigned)DUN_CONFIG_MAX_CLIENTS_LIMIT);
            }
            // Adds the setting's name and the general refusal on top of the cause, and sets the
            // code to DUN_ERROR_SETTING.
            if (error != nullptr) return server_set_invalid(error, "MaxClients setting invalid.");
            if (apply) {
                // The client's dry run passes a null master, so the server is required only when a
                // limit is really set.
                TRM_ASSERT(master != nullptr, "NULL dunmere server.");
                server_set_max_clients(master, limit);
            }
            return nullptr;
        }
        // Reached by a name that is neither in the table nor MaxClients; a dry run refuses it too.
        return es_create(DUN_ERROR_SETTING, "%s is not a run time setting.", name.c_str());
    });
}

// The virtual server's counterpart of dun_server_set_apply, with MaxClients as its single setting.
// It checks the text and then, if asked to and given a virtual server, changes the limit.
errstack_t *dun_server_set_apply_vserver(const char *text, dun_config_vserver_t *vserver, log_t *log, bool apply) {
    return server_set_walk(text, "Invalid single vsetting \"%s\".",
                           [&](const std::string &name, const std::string &value) -> errstack_t * {
        if (strcasecmp(name.c_str(), "MaxClients") != 0) {
            return es_create(DUN_ERROR_SETTING, "%s is not a run time setting.", name.c_str());
        }
        // Preset so that "Unlimited", in any case, needs no parsing; a number overwrites it.
        uint32_t limit = DUN_CONFIG_UNLIMITED;
        if (strcasecmp(value.c_str(), "Unlimited") != 0) {
            if (const char *message = trm_string_parse_uint32(value.c_str(), &limit)) {
                return server_set_invalid(es_create(DUN_ERROR_SETTING, "%s", message),
                                          "VServer MaxClients setting invalid.");
            }
        }
        // A null virtual server turns the call into a check, even with `apply` true.
        if (!apply || vserver == nullptr) return nullptr;
        // Lower case keeps the stored text uniform: "UNLIMITED" is kept as "unlimited", the same
        // word that stands in for a missing text below.
        const std::string now = server_set_lower(value);
        // The limit and its text change together under the record's mutex, which every
        // reader of them holds.
        trm_mutex_lock(vserver->mutex);
        // Copied before the rope is overwritten, because the notice that names the old value is
        // logged after the mutex is released.
        const std::string before = server_set_lower(vserver->max_clients_text != nullptr
                                                        ? std::string(vserver->max_clients_text->data)
                                                        : std::string("unlimited"));
        // Read under the same lock as the change, so the logged count belongs to the moment the
        // limit changed.
        const uint32_t count = vserver->connection_count;
        // The rope does not exist until a limit has been given, so the first change may have to
        // create it.
        if (vserver->max_clients_text == nullptr) vserver->max_clients_text = rope_create(nullptr);
        rope_set_string(vserver->max_clients_text, now.c_str());
        vserver->max_clients = limit;
        trm_mutex_unlock(vserver->mutex);
        const char *id = vserver->id != nullptr ? vserver->id->data : "";
        DUN_LOG(log, LOG_LEVEL_NOTICE, "VServer \"%s\" setting MaxClients changed from %s to %s.", id, before.c_str(),
                now.c_str());
        // The new limit closes no connection here. Going from 20 to 5 with 12 connected logs a
        // count of 12, which shows that the server is still above it.
        DUN_LOG(log, LOG_LEVEL_NOTICE, "VServer \"%s\" current connection count is %u.", id, count);
        return nullptr;
    });
}

// Both texts are checked with `apply` false before the first byte is sent, so a mistake in the
// second one also leaves the server untouched. The server checks them again while applying.
errstack_t *dun_trans_server_set(transaction_t *transaction, const char *server_settings,
                                 const char *vserver_settings) {
    if (errstack_t *error = dun_server_set_apply(server_settings, nullptr, nullptr, false)) return error;
    if (errstack_t *error = dun_server_set_apply_vserver(vserver_settings, nullptr, nullptr, false)) return error;
    if (!dun_trans_write_text(transaction, 0, "ServerSet") || !dun_trans_write_text(transaction, 1, server_settings) ||
        !dun_trans_write_text(transaction, 2, vserver_settings)) {
        return dun_trans_lost(transaction);
    }
    // When the exchange reports the transaction lost, its error is returned as it is; otherwise
    // dun_trans_client_done finishes the transaction and gives the result. The other requests
    // below follow the same pattern.
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    return lost ? error : dun_trans_client_done(transaction, error);
}

// The flag travels as "Yes" or "No" on channel 3 and the settings come back on channel 2. The
// caller's rope changes only when the server reports no error and the whole text has been read.
errstack_t *dun_trans_server_get(transaction_t *transaction, rope_t *text, bool flag) {
    if (!dun_trans_write_text(transaction, 3, flag ? "Yes" : "No") ||
        !dun_trans_write_text(transaction, 0, "ServerGet")) {
        return dun_trans_lost(transaction);
    }
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    if (lost) return error;
    // After a refusal channel 2 is not read, and the error goes straight to dun_trans_client_done.
    if (error == nullptr) {
        std::string reply;
        // No error is at hand when this read fails, so dun_trans_client_done is given null and its
        // result is returned.
        if (!dun_trans_read_text(transaction, 2, UINT64_MAX, reply)) return dun_trans_client_done(transaction, nullptr);
        rope_set_bytes(text, reply.data(), reply.size());
    }
    return dun_trans_client_done(transaction, error);
}

// The request has no parameters, so the name on channel 0 is all that is sent.
errstack_t *dun_trans_server_reopen_logs(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "ServerReopenLogs")) return dun_trans_lost(transaction);
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    return lost ? error : dun_trans_client_done(transaction, error);
}

// The settings are not checked on this side, unlike those of dun_trans_server_set; the server
// judges them. If the array cannot be sent, the transaction counts as lost.
errstack_t *dun_trans_set_settings(transaction_t *transaction, const dun_settings_array_t *settings) {
    if (dun_trans_failed(tr_write_string_e(transaction, 0, "SetSettings")) ||
        dun_trans_failed(dun_settings_array_send(settings, transaction))) {
        return dun_trans_lost(transaction);
    }
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    return lost ? error : dun_trans_client_done(transaction, error);
}

