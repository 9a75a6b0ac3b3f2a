// dunmere/lib/dun_server_loop.cpp: the connection handler: greeting, transaction loop,
// refusals and cleanup.
#include <string.h>

#include <atomic>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_authenticate.h"
#include "dunmere/lib/dun_trans_compact.h"
#include "dunmere/lib/dun_trans_delete.h"
#include "dunmere/lib/dun_trans_dump.h"
#include "dunmere/lib/dun_trans_hello.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "dunmere/lib/dun_trans_liberate.h"
#include "dunmere/lib/dun_trans_local.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_query_all.h"
#include "dunmere/lib/dun_trans_remote_connect.h"
#include "dunmere/lib/dun_trans_replicate_blob.h"
#include "dunmere/lib/dun_trans_report.h"
#include "dunmere/lib/dun_trans_select.h"
#include "dunmere/lib/dun_trans_session.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "dunmere/lib/dun_trans_tunnel.h"
#include "dunmere/lib/dun_trans_verify.h"
#include "dunmere/lib/dun_trans_write_file.h"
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

// Halves of transactions that are not served yet: the client gets "Cancelled" (code 7) on
// the row's error channels.
int cancelled_half(transaction_t *transaction, log_t *log, uint32_t code) {
    errstack_t *error = es_create(7, "Cancelled");
    int result = dun_server_refuse(transaction, log, code, error);
    es_destroy(error);
    return result == 0 ? DUN_SERVER_FAILED : DUN_SERVER_ABORT;
}

constexpr dun_server_halves_t default_halves = {
    dun_trans_interactive_server,        dun_trans_hello_server,
    dun_trans_ping_server,               dun_trans_select_server_server,
    dun_trans_authenticate_server,       dun_trans_select_compression_server,
    dun_trans_select_difference_server,  dun_trans_open_server,
    dun_trans_close_server,              dun_trans_end_server,
};
const dun_server_halves_t *halves = &default_halves;

std::atomic<uint64_t> authentication_limit{DUN_SERVER_AUTHENTICATION_SECONDS};

// Codes still dispatched while the process terminates.
bool runs_while_terminating(uint32_t code) {
    switch (code) {
        case DUN_SERVER_TRANSACTION_HELLO:
        case DUN_SERVER_TRANSACTION_SELECT_SERVER:
        case DUN_SERVER_TRANSACTION_SELECT_DIFFERENCE:
        case DUN_SERVER_TRANSACTION_STATUS:
        case DUN_SERVER_TRANSACTION_START:
        case DUN_SERVER_TRANSACTION_FINISH:
        case DUN_SERVER_TRANSACTION_AUTHENTICATE:
        case DUN_SERVER_TRANSACTION_SELECT_COMPRESSION:
        case DUN_SERVER_TRANSACTION_END:
        case DUN_SERVER_TRANSACTION_TERMINATE:
            return true;
        default:
            return false;
    }
}

struct loop_context {
    dun_server_t *server;
    trm_server_t *master;
    clientsv_t *connection;
    log_t *log;
    dun_connection_t *record;
    bool aborted;
    bool layer_failed;
};

// The server half of a row, with the arguments of its dispatch.
int dispatch(loop_context *c, uint32_t code) {
    dun_connection_t *r = c->record;
    transaction_t *t = r->transaction;
    log_t *log = r->transaction_log;
    switch (code) {
        case DUN_SERVER_TRANSACTION_HELLO:
            return halves->hello(t, log);
        case DUN_SERVER_TRANSACTION_PING:
            return halves->ping(t, log);
        case DUN_SERVER_TRANSACTION_SELECT_SERVER:
            return halves->select_server(t, log, c->server->config, &r->vserver);
        case DUN_SERVER_TRANSACTION_AUTHENTICATE:
            return halves->authenticate(t, log, r->vserver != nullptr ? r->vserver->security_entries : nullptr);
        case DUN_SERVER_TRANSACTION_SELECT_COMPRESSION:
            return halves->select_compression(t, log, r->vserver != nullptr ? r->vserver->compression : nullptr,
                                              &r->compression);
        case DUN_SERVER_TRANSACTION_SELECT_DIFFERENCE:
            return halves->select_difference(t, log, c->server, &r->difference_protocol);
        case DUN_SERVER_TRANSACTION_OPEN:
            return halves->open(t, log, r->vserver, c->server, &r->store);
        case DUN_SERVER_TRANSACTION_CLOSE:
            return halves->close(t, log, r->vserver, c->server);
        case DUN_SERVER_TRANSACTION_START:
            return dun_trans_transaction_start_server(t, log, c->server->access, r->vserver, &r->session,
                                                      &r->session_store);
        case DUN_SERVER_TRANSACTION_FINISH:
            return dun_trans_transaction_finish_server(t, log, c->server->access, r->vserver, &r->session,
                                                       &r->session_store);
        case DUN_SERVER_TRANSACTION_FLUSH:
            return dun_trans_flush_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_QUERY_BLOB:
            return dun_trans_query_blob_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_FAILURE_SET:
            return dun_trans_failure_set_server(t, log);
        case DUN_SERVER_TRANSACTION_FAILURE_UNSET:
            return dun_trans_failure_unset_server(t, log);
        case DUN_SERVER_TRANSACTION_STATUS:
            return dun_trans_status_server(c->server, t, log, r->vserver);
        case DUN_SERVER_TRANSACTION_TERMINATE:
            return dun_trans_terminate_server(c->server, t, log);
        case DUN_SERVER_TRANSACTION_SERVER_SET:
            return dun_trans_server_set_server(t, c->master, r->vserver, log);
        case DUN_SERVER_TRANSACTION_SERVER_GET:
            return dun_trans_server_get_server(t, c->master, c->server, log);
        case DUN_SERVER_TRANSACTION_REOPEN_LOGS:
            return dun_trans_server_reopen_logs_server(t, c->master, log);
        case DUN_SERVER_TRANSACTION_SET_SETTINGS:
            return dun_trans_set_settings_server(t, log, r->store);
        case DUN_SERVER_TRANSACTION_DUMP:
            return dun_trans_dump_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_QUERY_ALL_BLOBS:
            return dun_trans_query_all_blobs_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_DELETE_BLOB:
            return dun_trans_delete_blob_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_COMPACT:
            return dun_trans_compact_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_DEFRAG:
            return dun_trans_defrag_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_LIBERATE:
            return dun_trans_liberate_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_QUERY_BLOB_LENGTH:
            return dun_trans_query_blob_length_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_RETRIEVE_LOCAL:
            return dun_trans_retrieve_server(t, log, r->session,
                                             r->vserver != nullptr ? r->vserver->file_write_root : nullptr);
        case DUN_SERVER_TRANSACTION_STORE_LOCAL:
            return dun_trans_store_server(t, log, r->session,
                                          r->vserver != nullptr ? r->vserver->file_write_root : nullptr);
        case DUN_SERVER_TRANSACTION_STORE_PARSED_TAG:
            return dun_trans_store_parsed_tag_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_STREAM_BLOB:
            return dun_trans_stream_open_server(t, log, r->session, c->server->access, r, r->compression);
        case DUN_SERVER_TRANSACTION_DNP4_SERVER:
            return dun_dnp4_server_run(r->session, t, log);
        case DUN_SERVER_TRANSACTION_DNP4_SOURCE:
            return dun_dnp4_source_run(r->session, t, log);
        case DUN_SERVER_TRANSACTION_REMOTE_CONNECT:
            return dun_trans_remote_connect_server(
                t, c->server->config->timeout_ms != 0 ? c->server->config->timeout_ms : DUN_REMOTE_CONNECT_TIMEOUT_MS,
                log, c->log, r->vserver, c->server->config, dun_session_handle_get_settings(r->session), &r->remote);
        case DUN_SERVER_TRANSACTION_REMOTE_DISCONNECT:
            return dun_trans_remote_disconnect_server(t, log, &r->remote);
        case DUN_SERVER_TRANSACTION_OPEN_REMOTE_SESSION:
            return dun_trans_open_remote_session_server(t, log, r->remote);
        case DUN_SERVER_TRANSACTION_CLOSE_REMOTE_SESSION:
            return dun_trans_close_remote_session_server(t, log, r->remote);
        case DUN_SERVER_TRANSACTION_BLOB_REPORT:
            return dun_trans_blob_report_server(t, log, dun_session_handle_get_transaction(r->session), c->server);
        case DUN_SERVER_TRANSACTION_REPORT:
            return dun_trans_report_server(t, log, r->session, c->server, 0);
        case DUN_SERVER_TRANSACTION_REPORT_SET:
            return dun_trans_report_server(t, log, r->session, c->server, 1);
        case DUN_SERVER_TRANSACTION_CONNECTIONS_REPORT:
            return dun_trans_connections_report_server(t, log, c->server);
        case DUN_SERVER_TRANSACTION_VERIFY:
            return dun_trans_verify_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_VERIFY2:
            return dun_trans_verify2_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_VERIFY_BLOB:
            return dun_trans_verify_blob_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_VERIFY_CLUSTER:
            return dun_trans_verify_cluster_server(t, log, r->session);
        case DUN_SERVER_TRANSACTION_WRITE_FILE:
            return dun_trans_write_file_server(t, log, r->vserver != nullptr ? r->vserver->file_write_root : nullptr,
                                               r->compression);
        case DUN_SERVER_TRANSACTION_REPLICATE_BLOB:
            return dun_trans_replicate_blob_server(t, log, r->session, r->remote);
        case DUN_SERVER_TRANSACTION_REPLICATE_BLOB_V2:
            return dun_trans_replicate_blob_v2_server(t, log, r->session, r->remote,
                                                      r->vserver != nullptr ? r->vserver->file_write_root : nullptr);
        case DUN_SERVER_TRANSACTION_TUNNEL:
            return dun_trans_tunnel_server(t, log, c->server->config != nullptr ? c->server->config->server_dir : nullptr);
        case DUN_SERVER_TRANSACTION_END: {
            int result = halves->end(t, log);
            if (result == DUN_SERVER_DONE && r->vserver != nullptr) {
                dun_config_release_connection(c->server->config, r->vserver);
                r->vserver = nullptr;
            }
            return result;
        }
        default:
            // Served by later parts of the server.
            return cancelled_half(t, log, code);
    }
}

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
                es_create(10010, "Invalid transaction order, \"%s\" cannot be called in this sequence.", keyword);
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
            result = refuse_and_end(r, code, es_create(10024, "Transaction %s from %s is not allowed.", row.name,
                                                       host->data));
            rope_destroy(host);
        } else if (ms_is_terminating() && !runs_while_terminating(code)) {
            result = refuse_and_end(r, code, es_create(10017, "Cannot process request, %s Terminating",
                                                       ms_is_hard_terminating() ? "Hard" : "Soft"));
        } else {
            result = dispatch(c, code);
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

}  // namespace

const dun_server_halves_t *dun_server_halves_default(void) { return &default_halves; }

void dun_server_set_authentication_limit(uint64_t seconds) {
    authentication_limit = seconds != 0 ? seconds : DUN_SERVER_AUTHENTICATION_SECONDS;
}

uint64_t dun_server_get_authentication_limit(void) { return authentication_limit.load(); }

void dun_server_set_halves(const dun_server_halves_t *replacement) {
    halves = replacement != nullptr ? replacement : &default_halves;
}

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
    if (halves->interactive(connection, log) != 0) {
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
