// dunmere/lib/dun_server_loop.cpp: the connection handler: greeting, transaction loop,
// refusals and cleanup.
#include <string.h>

#include <atomic>
#include <string>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "dunmere/lib/dun_trans_remote_connect.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/except.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/transact_receive.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_network_log.h"

namespace {

std::atomic<uint64_t> authentication_limit{DUN_SERVER_AUTHENTICATION_SECONDS};

struct loop_context {
    dun_server_t *server;
    trm_server_t *master;
    clientsv_t *connection;
    log_t *log;
    dun_connection_t *record;
    bool aborted;
    bool layer_failed;
};

// The client's address as a host name, "Unknown" when it cannot be written.
void client_host(clientsv_t *connection, rope_t *text) {
    rope_set_string(text, "Unknown");
    const trm_net_addr_t *address = cs_get_remote_address(connection);
    if (address == nullptr) return;
    rope_t *name = rope_create(nullptr);
    errstack_t *error = trm_net_addr_to_text(address, TRM_NET_ADDR_NAMES, name);
    if (error == nullptr && !rope_is_empty(name)) rope_set_rope(text, name);
    if (error != nullptr) es_destroy(error);
    rope_destroy(name);
}

// One refusal that ends the connection whatever the delivery gave.
int refuse_and_end(dun_connection_t *r, uint32_t code, errstack_t *error) {
    dun_server_refuse(r->transaction, r->transaction_log, code, error);
    es_destroy(error);
    return DUN_SERVER_ABORT;
}

// Runs inside the exception frame; returns when the loop ends.
void run_loop(loop_context *c) {
    dun_connection_t *r = c->record;
    transaction_t *t = r->transaction;
    if (tr_has_error(t)) _exrai(tr_error);
    char keyword[256];
    for (;;) {
        r->code = DUN_SERVER_TRANSACTION_IDLE;
        tr_touch(t);
        while (tr_channel_state(t, 0) == 1) tr_receive(t);
        uint64_t n = tr_read(t, 0, keyword, 255);
        keyword[n] = '\0';

        uint32_t code = 0;
        for (uint32_t i = 0; i < DUN_SERVER_TRANSACTION_COUNT; i++) {
            if (strcmp(dun_server_transaction_table[i].keyword, keyword) == 0) {
                code = i;
                break;
            }
        }
        if (code == 0) {
            r->code = DUN_SERVER_TRANSACTION_UNKNOWN;
            DUN_LOG(c->log, 8, "Unknown transaction.");
            DUN_LOG(c->log, 3, "Unable to resolve transaction \"%s\".", keyword);
            c->aborted = true;
            return;
        }
        const dun_server_transaction_t &row = dun_server_transaction_table[code];
        r->code = code;
        if ((row.allowed & r->state) == 0) {
            errstack_t *error =
                es_create(DUN_ERROR_SESSION,
                          "Invalid transaction order, \"%s\" cannot be called in this sequence.", keyword);
            int refused = dun_server_refuse(t, c->log, code, error);
            es_destroy(error);
            if (refused == DUN_SERVER_ABORT) {
                c->aborted = true;
                return;
            }
            continue;
        }
        uint32_t next = row.next == DUN_SERVER_STATE_KEEP ? r->state : row.next;
        r->transaction_log = log_create_child(c->log, "(%s)", row.name);
        trm_network_log_print(c->log, 3, "Start transaction '%s'.", row.name);

        int result;
        if (row.local_only &&
            !trm_net_addr_compare(cs_get_remote_address(c->connection), cs_get_local_address(c->connection))) {
            rope_t *host = rope_create(nullptr);
            client_host(c->connection, host);
            result = refuse_and_end(r, code, es_create(DUN_ERROR_REJECTED,
                                                       "Transaction %s from %s is not allowed.", row.name,
                                                       host->data));
            rope_destroy(host);
        } else if (ms_is_terminating() && !row.while_terminating) {
            result = refuse_and_end(r, code, es_create(DUN_ERROR_TERMINATING, "Cannot process request, %s Terminating",
                                                       ms_is_hard_terminating() ? "Hard" : "Soft"));
        } else {
            const dun_server_call_t call{t, r->transaction_log, c->log, r, c->server, c->master};
            result = row.serve(&call);
        }

        trm_network_log_print(c->log, 3, "End transaction '%s'.", row.name);
        log_destroy_child(r->transaction_log);
        r->transaction_log = nullptr;
        c->aborted = result == DUN_SERVER_ABORT;
        if (result == DUN_SERVER_DONE) {
            // Each step of the opening ("Hello", "SelectServer") keeps a connection's place among
            // those that have not authenticated.
            if (c->master != nullptr && r->state != next && next < DUN_SERVER_STATE_AUTHENTICATED) {
                server_connection_progressed(c->master, c->connection);
            }
            r->state = next;
            // Authenticated: the deadline of the opening no longer applies. A terminating
            // process has given the connection a deadline of its own, which stays.
            if (code == DUN_SERVER_TRANSACTION_AUTHENTICATE) {
                if (!ms_is_terminating()) cs_clear_timeout(c->connection);
                tr_set_receive_memory(t, PARCEL_MEMORY_DEFAULT);   // the layer's own limit again
                // From now on the connection counts against the master's client limit.
                if (c->master != nullptr) server_connection_authenticated(c->master, c->connection);
            }
            if (next == DUN_SERVER_STATE_ENDED) return;
        } else if (result == DUN_SERVER_ABORT) {
            return;
        }
    }
}

// Releases what the connection holds: session, store reference, virtual server slot, remote
// client. `lost`: the connection failed, so nothing more is sent on it.
void release_connection(loop_context *c, bool lost) {
    dun_connection_t *r = c->record;
    if (r->session != nullptr) {
        // A session the client never finished: its transaction ends with the connection.
        if (errstack_t *error = dun_session_handle_destroy(r->session, c->log)) {
            dun_trans_log_error(c->log, error);
            es_destroy(error);
        }
        r->session = nullptr;
    }
    if (r->session_store != nullptr) {
        dun_server_access_release_entry(c->server->access, r->session_store);
        r->session_store = nullptr;
    }
    if (r->vserver != nullptr) {
        dun_config_release_connection(c->server->config, r->vserver);
        r->vserver = nullptr;
    }
    (void)lost;
    dun_trans_remote_release(&r->remote, c->log);
    errstack_t *error = dun_connection_unobserve(r);
    if (error != nullptr) es_destroy(error);
}

// What serving a queued connection's "Hello" on the master's thread left for its connection
// handler: where the numbering of the transactions stands, and what "Hello" settled.
struct served_hello {
    uint64_t number;
    uint32_t received;
    uint32_t sent;
    uint32_t channels;
    std::string identifier;
};

// The record's transaction goes on from the "Hello" the master served: the connection is greeted.
void resume_after_hello(dun_connection_t *record, const served_hello &hello) {
    transaction_t *t = record->transaction;
    tr_set_numbering(t, hello.number, hello.received, hello.sent);
    tr_set_channel_count(t, hello.channels);
    if (!hello.identifier.empty()) tr_set_connection_id(t, hello.identifier.c_str());
    record->state = DUN_SERVER_STATE_GREETED;
}

}  // namespace

size_t dun_server_first_request(const char *bytes, size_t length) {
    char keyword[256];
    const size_t whole = tr_first_transaction(bytes, length, keyword);
    if (whole == 0) return SERVER_ANSWER_NONE;
    return strcmp(keyword, dun_server_transaction_table[DUN_SERVER_TRANSACTION_HELLO].keyword) == 0
               ? whole
               : SERVER_ANSWER_OTHER;
}

bool dun_server_serve_first_request(trm_server_t *master, clientsv_t *connection, void **opening) {
    *opening = nullptr;
    // Its log writes nothing, as a connection's does until it authenticates: what peers that
    // never authenticate did is counted instead.
    log_t *log = log_create_child(master->log, "[%lu]", static_cast<unsigned long>(cs_get_id(connection)));
    log_set_levels(log, LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG | LOG_FACILITY_FILE, LOG_LEVEL_SILENCE);
    // The request is in whole already; a deadline keeps the master from ever waiting long on a
    // peer all the same.
    cs_set_timeout(connection, 1);
    transaction_t *t = tr_create(connection);
    tr_set_receive_memory(t, PARCEL_MEMORY_MINIMUM);
    served_hello *hello = nullptr;
    ex_frame_t frame;
    EX_PUSH(frame);
    if (setjmp(frame.jump) == 0) {
        while (tr_channel_state(t, 0) == 1) tr_receive(t);
        char keyword[256];
        const uint64_t n = tr_read(t, 0, keyword, 255);
        keyword[n] = '\0';
        if (strcmp(keyword, dun_server_transaction_table[DUN_SERVER_TRANSACTION_HELLO].keyword) == 0 &&
            dun_server_halves_in_force()->hello(t, log) == DUN_SERVER_DONE) {
            hello = new served_hello{};
            tr_get_numbering(t, &hello->number, &hello->received, &hello->sent);
            hello->channels = tr_get_channel_count(t);
            hello->identifier = tr_get_connection_id(t);
        }
        EX_POP(frame);
    } else {
        EX_POP(frame);
        if (_exctx()->identifier != tr_error) _exrai(_exctx()->identifier);
    }
    tr_destroy(t);
    cs_clear_timeout(connection);
    log_destroy_child(log);
    *opening = hello;
    return hello != nullptr;
}

void dun_server_opening_free(void *opening) { delete static_cast<served_hello *>(opening); }

void dun_server_set_authentication_limit(uint64_t seconds) {
    authentication_limit = seconds != 0 ? seconds : DUN_SERVER_AUTHENTICATION_SECONDS;
}

uint64_t dun_server_get_authentication_limit(void) { return authentication_limit.load(); }

int dun_server_refuse(transaction_t *transaction, log_t *log, uint32_t code, errstack_t *error) {
    if (code == DUN_SERVER_TRANSACTION_DNP4_SERVER || code == DUN_SERVER_TRANSACTION_DNP4_SOURCE) {
        errstack_t *failure = tr_write_string_end_e(transaction, 0, "Cancelled");
        if (failure != nullptr) {
            DUN_LOG(log, 7, "%s", es_text(failure, 4));
            es_destroy(failure);
        }
        return DUN_SERVER_DONE;
    }
    dun_trans_log_error(log, error);
    const dun_server_transaction_t &row = dun_server_transaction_table[code < DUN_SERVER_TRANSACTION_COUNT ? code : 0];
    if (row.error_channel_a < 0 || row.error_channel_b < 0) {
        // No channel carries this transaction's errors ("Authenticate"): the connection ends.
        return DUN_SERVER_ABORT;
    }
    if (row.error_channel_a == row.error_channel_b) {
        errstack_t *failure = dun_trans_write_error(transaction, (uint32_t)row.error_channel_a, error);
        if (failure == nullptr) failure = tr_send_eot_e(transaction);
        if (failure == nullptr) failure = tr_wait_eot_e(transaction);
        if (failure == nullptr) failure = tr_reset_e(transaction);
        if (failure != nullptr) {
            DUN_LOG(log, 7, "%s", es_text(failure, 4));
            es_destroy(failure);
            return DUN_SERVER_ABORT;
        }
        return DUN_SERVER_DONE;
    }
    ex_frame_t frame;
    EX_PUSH(frame);
    if (setjmp(frame.jump) == 0) {
        dun_trans_send_error(transaction, error, (uint32_t)row.error_channel_a, (uint32_t)row.error_channel_b);
        tr_send_eot(transaction);
        tr_wait_eot(transaction);
        tr_reset(transaction);
        EX_POP(frame);
        return DUN_SERVER_DONE;
    }
    EX_POP(frame);
    if (_exctx()->identifier != tr_error) _exrai(_exctx()->identifier);
    return DUN_SERVER_ABORT;
}

void dun_server_connection_handler(trm_server_t *master, clientsv_t *connection, log_t *log) {
    auto *server = static_cast<dun_server_t *>(master->user_data);
    cs_set_timeout(connection, authentication_limit.load());
    // A master that greets each connection as it accepts it has written the greeting already,
    // and may have answered the switch to transactions too.
    const int interactive = master->greet == nullptr ? dun_server_halves_in_force()->interactive(connection, log)
                            : server_connection_answered(master, connection) ? 0
                                                                              : dun_trans_interactive_prompt(connection, log);
    if (interactive != 0) {
        trm_network_log_print(log, 4, "Disconnected.");
        return;
    }
    server_connection_progressed(master, connection);
    loop_context context{server, master, connection, log, nullptr, true, false};
    loop_context *c = &context;
    c->record = dun_connection_create(connection);
    // Until it has authenticated, its parcels hold at most the least the transaction layer
    // takes: the opening carries a few short texts, and a peer that announces or sends more is
    // refused before that memory is taken, however many such peers there are.
    tr_set_receive_memory(c->record->transaction, PARCEL_MEMORY_MINIMUM);
    // The master may have served its "Hello" while it waited for a place.
    if (auto *hello = static_cast<served_hello *>(server_connection_opening(master, connection))) {
        resume_after_hello(c->record, *hello);
        c->aborted = false;
        delete hello;
    }
    trm_mutex_lock(&server->mutex);
    dun_server_list_append(server, c->record);
    trm_mutex_unlock(&server->mutex);
    errstack_t *error = dun_connection_observe(c->record);
    if (error != nullptr) {
        DUN_LOG(log, 7, "%s", es_text(error, 4));
        es_destroy(error);
    }

    ex_frame_t frame;
    EX_PUSH(frame);
    if (setjmp(frame.jump) == 0) {
        run_loop(c);
        EX_POP(frame);
        c->record->code = DUN_SERVER_TRANSACTION_IDLE;
        tr_touch(c->record->transaction);
        release_connection(c, false);
    } else {
        EX_POP(frame);
        if (_exctx()->identifier != tr_error) _exrai(_exctx()->identifier);
        c->layer_failed = true;
        errstack_t *lost = dun_trans_exception_error(c->record->transaction);
        dun_trans_log_error(log, lost);
        es_destroy(lost);
        release_connection(c, true);
        if (c->record->transaction_log != nullptr) {
            log_destroy_child(c->record->transaction_log);
            c->record->transaction_log = nullptr;
        }
    }

    if (c->aborted) DUN_LOG(log, 8, "The connection was aborted.");
    trm_mutex_lock(&server->mutex);
    dun_server_list_remove(server, c->record);
    trm_mutex_unlock(&server->mutex);
    dun_connection_destroy(c->record);
    if (!c->layer_failed) {
        errstack_t *read_error = cs_get_read_error(connection);
        if (read_error != nullptr) {
            DUN_LOG(log, 8, "Error reading connection to client (cs_read_error). %s", es_text(read_error, 4));
            es_destroy(read_error);
        }
        errstack_t *write_error = cs_get_write_error(connection);
        if (write_error != nullptr) {
            DUN_LOG(log, 8, "Error writing connection to client (cs_write_error). %s", es_text(write_error, 4));
            es_destroy(write_error);
        }
    }
    log_flush(log);
    trm_network_log_print(log, 4, "Disconnected.");
}
