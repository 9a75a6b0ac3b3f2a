// Hello and SelectServer, the server's side: the client's version checked, and the virtual
// server chosen for the connection.
#include "dunmere/lib/dun_trans_hello.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans_hello_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_net_addr.h"

namespace {

// Answers Hello and SelectServer. Each half waits for the whole request, works out at most one
// error, sends it in the reply, and only then logs and destroys it. Hello goes on writing its
// reply after finding an error, so the client still gets the channels it reads before the verdict.
// SelectServer passes the identifier and domain to choose(), which finds the virtual server,
// checks it against the connection and takes a slot on it. A result of 2 covers both a refusal and
// a broken transaction.
std::string parameters(transaction_t *transaction) {
    char text[DUN_TRANS_PARAMETERS_SIZE];
    dun_trans_format_parameters(text, tr_get_channel_count(transaction), cs_get_id(tr_get_connection(transaction)));
    return text;
}

}  // namespace

int dun_trans_hello_server(transaction_t *transaction, log_t *log) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string text;
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) return 2;
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Client software is \"%s\".", text.c_str());
    version_t client_version = 0;
    errstack_t *error = hello_parse_software_version(text, &client_version);
    // This read comes before any reply, so if it fails the version error cannot be sent and is
    // just destroyed.
    if (!dun_trans_read_text(transaction, 3, DUN_TRANS_SHORT_FIELD, text)) {
        if (error != nullptr) es_destroy(error);
        return 2;
    }
    // After a failed version parse there is no client version to judge the parameters by, and the
    // first error has to be kept.
    if (error == nullptr) {
        error = dun_trans_parse_parameters(log, text.c_str(), client_version, transaction, DUN_TRANS_SIDE_SERVER);
    }
    // The parameters are built after the client's were parsed, because the parse is given the same
    // transaction whose channel count is sent back here.
    bool sent = dun_trans_write_text(transaction, 7, parameters(transaction)) &&
                dun_trans_write_text(transaction, 3, DUN_SESSION_PROTOCOL) &&
                dun_trans_write_text(transaction, 4, dun_trans_software_text());
    if (sent && dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, text)) {
        // The match is exact, so "DNSP-V26" is refused. An earlier error is kept, as creating a
        // second one here would lose the first.
        if (error == nullptr && text != DUN_SESSION_PROTOCOL) {
            error = es_create(DUN_ERROR_PROTOCOL,
                              "The client requested unknown protocol \"%s\". The server only knows the \"%s\" protocol.",
                              text.c_str(), DUN_SESSION_PROTOCOL);
        }
        rope_t *bits = dun_server_features_offered_bits();
        rope_t *names = dun_server_features_offered_names();
        // The bits are copied by length because they are binary and may contain zero bytes; the
        // names are plain text.
        sent = dun_trans_write_text(transaction, 5, std::string(rope_get_data(bits), rope_get_length(bits))) &&
               dun_trans_write_text(transaction, 6, rope_get_data(names));
        rope_destroy(bits);
        rope_destroy(names);
        std::string address;
        // The address is looked up only while there is no error. Channel 8 is written regardless,
        // empty if need be, because the client reads it before the verdict on channels 1 and 2.
        if (error == nullptr) {
            rope_t *rope = rope_create(nullptr);
            error = trm_net_addr_to_text(cs_get_remote_address(tr_get_connection(transaction)), TRM_NET_ADDR_NUMERIC,
                                         rope);
            address.assign(rope_get_data(rope), rope_get_length(rope));
            rope_destroy(rope);
            if (error != nullptr) address.clear();
        }
        sent = sent && dun_trans_write_text(transaction, 8, address) && dun_trans_send_error_e(transaction, error, 1, 2);
    } else {
        sent = false;
    }
    int result = 0;
    // Logging and destroying wait until here because the reply above still had to read the error.
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        result = 2;
    }
    // Testing `sent` first keeps a half-written reply from being ended as if it were whole.
    if (!sent || dun_trans_failed(tr_send_eot_e(transaction)) || !dun_trans_reset(transaction)) return 2;
    return result;
}

namespace {


// An empty text passes. "main_1" passes as an identifier but fails as a domain, whose set has no
// underscore.
bool only(const std::string &text, const char *allowed) { return text.find_first_not_of(allowed) == std::string::npos; }

std::string hello_text_of(const rope_t *rope) {
    return rope != nullptr ? std::string(rope_get_data(rope), rope_get_length(rope)) : std::string();
}

// The address against a filter list; `reference` names a filter that does not parse.
errstack_t *check_address(const trm_net_addr_t *address, const rope_t *filter, const char *reference,
                          const char *refusal) {
    const std::string list = hello_text_of(filter);
    // A filter that is unset or empty admits every address.
    if (list.empty()) return nullptr;
    bool match = false;
    if (errstack_t *error = trm_net_addr_filter_parse(address, list.c_str(), &match)) {
        es_set_code(error, DUN_ERROR_NETWORK_ARGUMENT);
        es_push(error, "Internal reference #%s.", reference);
        return error;
    }
    if (match) return nullptr;
    rope_t *text = rope_create(nullptr);
    // If the address cannot be put into text, that error is dropped and the refusal still goes
    // out. `refusal` is used as a format and must hold exactly one %s.
    errstack_t *failed = trm_net_addr_to_text(address, TRM_NET_ADDR_NUMERIC, text);
    if (failed != nullptr) es_destroy(failed);
    errstack_t *error = es_create(DUN_ERROR_REJECTED, refusal, rope_get_data(text));
    rope_destroy(text);
    return error;
}

// The checks run from syntax through lookup, enabled flag and address filters to the connection
// slot. The slot comes last so that no refusal has one to give back, and `*out` is set only once
// it is held.
errstack_t *choose(transaction_t *transaction, log_t *log, dun_config_t *config, const std::string &id,
                   const std::string &domain, dun_config_vserver_t **out) {
    if (!only(id, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ")) {
        return es_create(DUN_ERROR_NETWORK_ARGUMENT, "Server rejected ID argument because it contains a syntax error.");
    }
    if (!only(domain, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:")) {
        return es_create(DUN_ERROR_NETWORK_ARGUMENT,
                         "Server rejected domain argument because it contains a syntax error.");
    }
    dun_config_vserver_t *vserver = nullptr;
    // A given identifier must exist: an unknown one is refused, even if the domain or "default"
    // would have matched.
    if (!id.empty()) {
        vserver = dun_config_find_vserver(config, id.c_str());
        if (vserver == nullptr) {
            return es_create(DUN_ERROR_NETWORK_ARGUMENT,
                             "Server does not have a virtual server with an ID of \"%s\".", id.c_str());
        }
    } else {
        // A domain that matches nothing falls back to "default", as does an empty one, which skips
        // the domain lookup.
        if (!domain.empty()) vserver = dun_config_find_vserver_by_domain(config, domain.c_str());
        if (vserver == nullptr) vserver = dun_config_find_vserver(config, "default");
        if (vserver == nullptr) {
            return es_create(DUN_ERROR_NETWORK_ARGUMENT,
                             "No virtual server ID was explicitly provided and no virtual server called \"default\" "
                             "was found.");
        }
    }
    if (!vserver->enabled_flag) return es_create(DUN_ERROR_DISABLED, "The virtual server is currently disabled.");
    DUN_LOG(log, LOG_LEVEL_DEBUG, "VServer \"%s\" activated (%s).", hello_text_of(vserver->id).c_str(),
            hello_text_of(vserver->desc).c_str());
    clientsv_t *connection = tr_get_connection(transaction);
    // This is set before the address checks, so even a refusal by them is sent under the virtual
    // server's own time-out.
    cs_set_write_timeout(connection, vserver->timeout_ms);
    // The server filter is held against the local address, the one the client connected to; the
    // client filter below takes the remote address.
    if (errstack_t *error = check_address(cs_get_local_address(connection), vserver->server_ip, "18D19995",
                                          "Connection rejected because the client's target IP address of %s is not "
                                          "a permissible server IP address.")) {
        return error;
    }
    if (errstack_t *error = check_address(cs_get_remote_address(connection), vserver->client_ip, "4C1E412B",
                                          "Connection rejected because the client's IP address of %s is not a "
                                          "permissible client IP address.")) {
        return error;
    }
    if (errstack_t *error = dun_config_acquire_connection(config, vserver, log)) return error;
    *out = vserver;
    return nullptr;
}

}  // namespace

int dun_trans_select_server_server(transaction_t *transaction, log_t *log, dun_config_t *config,
                                   dun_config_vserver_t **vserver) {
    std::string id;
    std::string domain;
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_read_text(transaction, 1, UINT64_MAX, id) ||
        !dun_trans_read_text(transaction, 2, UINT64_MAX, domain)) {
        return 2;
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "VServer \"%s\" requested on \"%s\".", id.c_str(), domain.c_str());
    dun_config_vserver_t *chosen = nullptr;
    // On an error `chosen` stays null and the function returns before `*vserver` is written, so
    // the caller's value is left untouched.
    errstack_t *error = choose(transaction, log, config, id, domain, &chosen);
    const bool sent = dun_trans_send_error_e(transaction, error, 0, 1) &&
                      !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        return 2;
    }
    // The slot is the loop's to release once the virtual server is handed over, even when the
    // reply could not be delivered.
    *vserver = chosen;
    return sent ? 0 : 2;
}
