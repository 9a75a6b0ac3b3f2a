// dunmere/lib/dun_server_table.cpp: the transaction table, one row per transaction with the
// function that serves it, and the halves of the connection's opening that tests may replace.
// Adding a transaction is one row and, unless its half takes only what an existing serving
// function passes, one serving function here.
#include <string.h>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_session_handle.h"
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

namespace {

// Filled by position, so the order must follow the fields of dun_server_halves_t. Hello, ping and
// end are called with the same two arguments, so the compiler cannot be relied on to notice if two
// of them are swapped.
constexpr dun_server_halves_t default_halves = {
    dun_trans_interactive_server,        dun_trans_hello_server,
    dun_trans_ping_server,               dun_trans_select_server_server,
    dun_trans_authenticate_server,       dun_trans_select_compression_server,
    dun_trans_select_difference_server,  dun_trans_open_server,
    dun_trans_close_server,              dun_trans_end_server,
};
// Shared by all connections and never null, because dun_server_set_halves turns null into the
// defaults. The serving functions read it at each call, so a replacement applies from the next
// transaction served, even on a connection that is already open.
const dun_server_halves_t *halves = &default_halves;

// What the halves take from the selected virtual server; a connection has one from
// "SelectServer" until "End".
array_t *security_entries(const dun_connection_t *r) { return r->vserver != nullptr ? r->vserver->security_entries : nullptr; }
// Lends the virtual server's own rope, not a copy. The pointer is good only while the record still
// holds that virtual server, so a half must not keep it past "End".
const rope_t *vserver_compression(const dun_connection_t *r) { return r->vserver != nullptr ? r->vserver->compression : nullptr; }
// Null can mean that no virtual server is held or that the one held has no root set; the halves
// that receive it cannot tell the two apart.
const rope_t *file_write_root(const dun_connection_t *r) { return r->vserver != nullptr ? r->vserver->file_write_root : nullptr; }

// The halves that take nothing further, and those that take only the session handle.
template <int (*half)(transaction_t *, log_t *)>
int plain(const dun_server_call_t *c) {
    // The half is a template argument, so each one used in the table becomes a separate function
    // with the single-argument signature that the serve column needs. A half with other parameters
    // does not compile here and needs a serving function of its own.
    return half(c->transaction, c->log);
}
template <int (*half)(transaction_t *, log_t *, dun_session_handle_t *)>
int on_session(const dun_server_call_t *c) {
    // Passes the session handle without a null test. Each row that uses this wrapper allows
    // S_SESSION alone, the state that "TransactionStart" leads to; keep that so when adding a row.
    return half(c->transaction, c->log, c->record->session);
}

// The connection's opening, Open, Close and End, through the replaceable halves.
int serve_hello(const dun_server_call_t *c) { return halves->hello(c->transaction, c->log); }
int serve_ping(const dun_server_call_t *c) { return halves->ping(c->transaction, c->log); }
int serve_select_server(const dun_server_call_t *c) {
    // Takes the address of the record's vserver so that the half can fill it in. Later steps read
    // their security entries, compression and write root from there, and serve_end gives the slot
    // back.
    return halves->select_server(c->transaction, c->log, c->server->config, &c->record->vserver);
}
int serve_authenticate(const dun_server_call_t *c) {
    return halves->authenticate(c->transaction, c->log, security_entries(c->record));
}
int serve_select_compression(const dun_server_call_t *c) {
    // The virtual server's setting goes in and the outcome for this connection lands in the
    // record, where serve_stream_blob and serve_write_file pick it up.
    return halves->select_compression(c->transaction, c->log, vserver_compression(c->record), &c->record->compression);
}
int serve_select_difference(const dun_server_call_t *c) {
    return halves->select_difference(c->transaction, c->log, c->server, &c->record->difference_protocol);
}
int serve_open(const dun_server_call_t *c) {
    // The store reaches the record through this address; serve_set_settings later works on the
    // same field.
    return halves->open(c->transaction, c->log, c->record->vserver, c->server, &c->record->store);
}
int serve_close(const dun_server_call_t *c) {
    return halves->close(c->transaction, c->log, c->record->vserver, c->server);
}
// After "End" the connection no longer holds its virtual server's slot; a session still open
// keeps its store reference until the connection's cleanup releases it.
int serve_end(const dun_server_call_t *c) {
    dun_connection_t *r = c->record;
    int result = halves->end(c->transaction, c->log);
    // The slot is given back only when the half reports DUN_SERVER_DONE. With any other result the
    // record keeps its virtual server, and the slot stays counted as in use.
    if (result == DUN_SERVER_DONE && r->vserver != nullptr) {
        dun_config_release_connection(c->server->config, r->vserver);
        // Cleared at once so that the same slot cannot be released a second time through this
        // record.
        r->vserver = nullptr;
    }
    return result;
}

int serve_transaction_start(const dun_server_call_t *c) {
    dun_connection_t *r = c->record;
    // Session and store reference are passed by address as a pair: the start fills them in and
    // serve_transaction_finish hands the same two fields back to be ended.
    return dun_trans_transaction_start_server(c->transaction, c->log, c->server->access, r->vserver, &r->session,
                                              &r->session_store);
}
int serve_transaction_finish(const dun_server_call_t *c) {
    dun_connection_t *r = c->record;
    return dun_trans_transaction_finish_server(c->transaction, c->log, c->server->access, r->vserver, &r->session,
                                               &r->session_store);
}

int serve_retrieve_local(const dun_server_call_t *c) {
    // The write root comes from the virtual server, so the limits on local files follow what the
    // client selected, not the session.
    return dun_trans_retrieve_server(c->transaction, c->log, c->record->session, file_write_root(c->record));
}
int serve_store_local(const dun_server_call_t *c) {
    return dun_trans_store_server(c->transaction, c->log, c->record->session, file_write_root(c->record));
}
int serve_stream_blob(const dun_server_call_t *c) {
    dun_connection_t *r = c->record;
    return dun_trans_stream_open_server(c->transaction, c->log, r->session, c->server->access, r, r->compression);
}
// The DNP4 halves are operations of the session handle.
int serve_dnp4_server(const dun_server_call_t *c) { return dun_dnp4_server_run(c->record->session, c->transaction, c->log); }
int serve_dnp4_source(const dun_server_call_t *c) { return dun_dnp4_source_run(c->record->session, c->transaction, c->log); }
int serve_write_file(const dun_server_call_t *c) {
    // Takes no session handle, although its row allows the transaction only in a session; what it
    // needs from the connection is the write root and the compression chosen during the opening.
    return dun_trans_write_file_server(c->transaction, c->log, file_write_root(c->record), c->record->compression);
}

int serve_blob_report(const dun_server_call_t *c) {
    // This half works on the transaction inside the session, not on the handle, so the handle is
    // unwrapped here.
    return dun_trans_blob_report_server(c->transaction, c->log, dun_session_handle_get_transaction(c->record->session),
                                        c->server);
}
int serve_report(const dun_server_call_t *c) {
    // "Report" and "ReportSet" share one half; the last argument, 0 here and 1 in
    // serve_report_set, is all that differs between the two calls.
    return dun_trans_report_server(c->transaction, c->log, c->record->session, c->server, 0);
}
int serve_report_set(const dun_server_call_t *c) {
    return dun_trans_report_server(c->transaction, c->log, c->record->session, c->server, 1);
}
int serve_connections_report(const dun_server_call_t *c) {
    return dun_trans_connections_report_server(c->transaction, c->log, c->server);
}

int serve_status(const dun_server_call_t *c) {
    return dun_trans_status_server(c->server, c->transaction, c->log, c->record->vserver);
}
int serve_terminate(const dun_server_call_t *c) { return dun_trans_terminate_server(c->server, c->transaction, c->log); }
int serve_server_set(const dun_server_call_t *c) {
    // The settings belong to the foundation master, so this function, serve_server_get and
    // serve_reopen_logs pass c->master, which the store transactions do not need.
    return dun_trans_server_set_server(c->transaction, c->master, c->record->vserver, c->log);
}
int serve_server_get(const dun_server_call_t *c) {
    return dun_trans_server_get_server(c->transaction, c->master, c->server, c->log);
}
int serve_reopen_logs(const dun_server_call_t *c) {
    return dun_trans_server_reopen_logs_server(c->transaction, c->master, c->log);
}
int serve_set_settings(const dun_server_call_t *c) {
    return dun_trans_set_settings_server(c->transaction, c->log, c->record->store);
}
int serve_tunnel(const dun_server_call_t *c) {
    const dun_config_t *config = c->server->config;
    // A server without a config hands the half a null directory instead of reading through a null
    // pointer.
    return dun_trans_tunnel_server(c->transaction, c->log, config != nullptr ? config->server_dir : nullptr);
}

// The remote client is the connection's and outlives the transaction, so it logs on the
// connection's log.
int serve_remote_connect(const dun_server_call_t *c) {
    dun_connection_t *r = c->record;
    dun_config_t *config = c->server->config;
    // A configured timeout of 0 means the default, DUN_REMOTE_CONNECT_TIMEOUT_MS; any other value
    // is used as it is, so 5000 stays 5000 milliseconds.
    return dun_trans_remote_connect_server(c->transaction,
                                           config->timeout_ms != 0 ? config->timeout_ms : DUN_REMOTE_CONNECT_TIMEOUT_MS,
                                           c->log, c->connection_log, r->vserver, config,
                                           dun_session_handle_get_settings(r->session), &r->remote);
}
int serve_remote_disconnect(const dun_server_call_t *c) {
    // Takes the address of the client pointer, as the connect did, so that the half can clear the
    // record's field. The remote session halves below get only the pointer itself and cannot
    // replace the client.
    return dun_trans_remote_disconnect_server(c->transaction, c->log, &c->record->remote);
}
int serve_open_remote_session(const dun_server_call_t *c) {
    return dun_trans_open_remote_session_server(c->transaction, c->log, c->record->remote);
}
int serve_close_remote_session(const dun_server_call_t *c) {
    return dun_trans_close_remote_session_server(c->transaction, c->log, c->record->remote);
}
int serve_replicate_blob(const dun_server_call_t *c) {
    // Needs both ends at once: the local session and the remote client. The row's S_RSESSION
    // guarantees the order, since that state is reached from a session through "RemoteConnect" and
    // then "OpenRemoteSession".
    return dun_trans_replicate_blob_server(c->transaction, c->log, c->record->session, c->record->remote);
}
int serve_replicate_blob_v2(const dun_server_call_t *c) {
    dun_connection_t *r = c->record;
    return dun_trans_replicate_blob_v2_server(c->transaction, c->log, r->session, r->remote, file_write_root(r));
}

// Short names that keep the table rows readable. The states are combined with | in a row's allowed
// column, so each must keep a bit of its own.
constexpr uint32_t S_CONNECTED = DUN_SERVER_STATE_CONNECTED;
constexpr uint32_t S_GREETED = DUN_SERVER_STATE_GREETED;
constexpr uint32_t S_SELECTED = DUN_SERVER_STATE_SERVER_SELECTED;
constexpr uint32_t S_AUTH = DUN_SERVER_STATE_AUTHENTICATED;
constexpr uint32_t S_COMP = DUN_SERVER_STATE_COMPRESSION_SELECTED;
constexpr uint32_t S_READY = DUN_SERVER_STATE_READY;
constexpr uint32_t S_OPEN = DUN_SERVER_STATE_STORE_OPEN;
constexpr uint32_t S_SESSION = DUN_SERVER_STATE_IN_SESSION;
constexpr uint32_t S_ENDED = DUN_SERVER_STATE_ENDED;
constexpr uint32_t S_RCONN = DUN_SERVER_STATE_REMOTE_CONNECTED;
constexpr uint32_t S_RSESSION = DUN_SERVER_STATE_REMOTE_SESSION;
// For transactions that leave the state alone. "Ping" may run in any of the three S_WORK states,
// so no single next state could express "unchanged" for it.
constexpr uint32_t KEEP = DUN_SERVER_STATE_KEEP;
// Leaves out S_RCONN and S_RSESSION, so "End" is not accepted while a remote client is connected;
// the client first sends "RemoteDisconnect" or "TransactionFinish", which lead back to a state in
// this mask.
constexpr uint32_t S_WORK = S_READY | S_OPEN | S_SESSION;   // 0x1c0
// While the process terminates only what lets a client finish its session and end is served.
constexpr uint8_t TERM_SERVED = 1;
constexpr uint8_t TERM_REFUSED = 0;

}  // namespace

// The two state columns hold the states a row is allowed in and the state it leads to, and
// together they fix the order of calls. The opening runs "Hello" S_CONNECTED to S_GREETED,
// "SelectServer" to S_SELECTED, "Authenticate" to S_AUTH, "SelectCompression" to S_COMP and
// "SelectDifference" to S_READY. From there "TransactionStart" enters S_SESSION, with or without
// an "Open" before it. Rows 0, 1 and 46 have no states and no function: they only give their codes
// a name. The code is also the index, so a new row goes at the end and the count grows with it.
constexpr dun_server_transaction_t dun_server_transaction_table[DUN_SERVER_TRANSACTION_COUNT] = {
    {0, "", "Unknown", -1, -1, 0, 0, 0, nullptr, TERM_REFUSED},
    {1, "", "Idle", -1, -1, 0, 0, 0, nullptr, TERM_REFUSED},
    {2, "BLOBReport", "BLOB Report", 0, 1, S_SESSION, S_SESSION, 0, serve_blob_report, TERM_REFUSED},
    {3, "DeleteBLOB", "Delete BLOB", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_delete_blob_server>,
     TERM_REFUSED},
    {4, "FailureSet", "Failure Set", 0, 1, S_WORK, KEEP, 0, plain<dun_trans_failure_set_server>, TERM_REFUSED},
    {5, "FailureUnSet", "Failure Unset", 0, 1, S_WORK, KEEP, 0, plain<dun_trans_failure_unset_server>, TERM_REFUSED},
    {6, "Flush", "Flush", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_flush_server>, TERM_REFUSED},
    {7, "Hello", "Hello", 1, 2, S_CONNECTED, S_GREETED, 0, serve_hello, TERM_SERVED},
    {8, "Liberate", "Liberate", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_liberate_server>, TERM_REFUSED},
    {9, "Ping", "Ping", 0, 1, S_WORK, KEEP, 0, serve_ping, TERM_REFUSED},
    {10, "QueryAllBLOBs", "Query All BLOBs", 0, 1, S_SESSION, S_SESSION, 0,
     on_session<dun_trans_query_all_blobs_server>, TERM_REFUSED},
    {11, "QueryBLOB", "Query BLOB", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_query_blob_server>,
     TERM_REFUSED},
    {12, "Report", "Report", 0, 1, S_SESSION, S_SESSION, 0, serve_report, TERM_REFUSED},
    {13, "RetrieveLocalBLOB", "Retrieve Local", 0, 1, S_SESSION, S_SESSION, 1, serve_retrieve_local, TERM_REFUSED},
    {14, "SelectServer", "Select Server", 0, 1, S_GREETED, S_SELECTED, 0, serve_select_server, TERM_SERVED},
    {15, "SelectDifference", "Select Diff.", 0, 1, S_COMP | S_OPEN, S_READY, 0, serve_select_difference, TERM_SERVED},
    {16, "Status", "Status", 0, 1, S_WORK, KEEP, 0, serve_status, TERM_SERVED},
    {17, "StoreLocalBLOB", "Store Local", 0, 1, S_SESSION, S_SESSION, 1, serve_store_local, TERM_REFUSED},
    {18, "StreamBLOB", "Stream BLOB", 0, 1, S_SESSION, S_SESSION, 0, serve_stream_blob, TERM_REFUSED},
    {19, "TransactionStart", "Trans. Start", 0, 1, S_READY | S_OPEN, S_SESSION, 0, serve_transaction_start,
     TERM_SERVED},
    {20, "TransactionFinish", "Trans. Finish", 0, 1, S_SESSION | S_RCONN | S_RSESSION, S_OPEN, 0,
     serve_transaction_finish, TERM_SERVED},
    {21, "Verify", "Verify", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_verify_server>, TERM_REFUSED},
    {22, "VerifyBLOB", "Verify BLOB", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_verify_blob_server>,
     TERM_REFUSED},
    {23, "Open", "Open", 0, 1, S_READY | S_OPEN, S_OPEN, 0, serve_open, TERM_REFUSED},
    {24, "Authenticate", "Authenticate", -1, -1, S_SELECTED, S_AUTH, 0, serve_authenticate, TERM_SERVED},
    {25, "SelectCompression", "Select Comp.", 0, 1, S_AUTH, S_COMP, 0, serve_select_compression, TERM_SERVED},
    {26, "End", "End", 0, 1, S_WORK, S_ENDED, 0, serve_end, TERM_SERVED},
    {27, "SetSettings", "Set Settings", 0, 1, S_OPEN | S_SESSION, KEEP, 0, serve_set_settings, TERM_REFUSED},
    {28, "RemoteConnect", "Remote Connect", 0, 1, S_SESSION, S_RCONN, 0, serve_remote_connect, TERM_REFUSED},
    {29, "RemoteDisconnect", "Remote Disconnect", 0, 1, S_RCONN, S_SESSION, 0, serve_remote_disconnect, TERM_REFUSED},
    {30, "OpenRemoteSession", "Open Remote Session", 0, 1, S_RCONN, S_RSESSION, 0, serve_open_remote_session,
     TERM_REFUSED},
    {31, "CloseRemoteSession", "Close Remote Session", 0, 1, S_RSESSION, S_RCONN, 0, serve_close_remote_session,
     TERM_REFUSED},
    {32, "ReplicateBLOB", "Replicate BLOB", 0, 1, S_RSESSION, S_RSESSION, 0, serve_replicate_blob, TERM_REFUSED},
    {33, "Close", "Close", 0, 1, S_READY | S_OPEN, S_READY, 0, serve_close, TERM_REFUSED},
    {34, "Dump", "Dump", 1, 2, S_SESSION, S_SESSION, 0, on_session<dun_trans_dump_server>, TERM_REFUSED},
    {35, "Compact", "Compact", 1, 2, S_SESSION, S_SESSION, 0, on_session<dun_trans_compact_server>, TERM_REFUSED},
    {36, "ReportSet", "Report Set", 0, 1, S_SESSION, S_SESSION, 0, serve_report_set, TERM_REFUSED},
    {37, "VerifyCluster", "Verify Cluster", 0, 1, S_SESSION, S_SESSION, 0,
     on_session<dun_trans_verify_cluster_server>, TERM_REFUSED},
    {38, "ServerSet", "Server Set", 0, 1, S_READY, KEEP, 0, serve_server_set, TERM_REFUSED},
    {39, "ServerGet", "Server Get", 0, 1, S_READY, KEEP, 0, serve_server_get, TERM_REFUSED},
    {40, "StoreParsedTag", "Store Parsed Tag", 0, 1, S_SESSION, S_SESSION, 0,
     on_session<dun_trans_store_parsed_tag_server>, TERM_REFUSED},
    {41, "WriteFile", "Write File", 0, 1, S_SESSION, S_SESSION, 0, serve_write_file, TERM_REFUSED},
    {42, "ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, S_RSESSION, S_RSESSION, 0, serve_replicate_blob_v2,
     TERM_REFUSED},
    {43, "DNP4Server", "DNP4 Target", -1, -1, S_SESSION, S_SESSION, 0, serve_dnp4_server, TERM_REFUSED},
    {44, "Verify2", "Verify2", 0, 1, S_SESSION, S_SESSION, 0, on_session<dun_trans_verify2_server>, TERM_REFUSED},
    {45, "ServerReopenLogs", "Reopen Logs", 0, 1, S_READY, KEEP, 0, serve_reopen_logs, TERM_REFUSED},
    {46, "", "Munge", -1, -1, 0, 0, 0, nullptr, TERM_REFUSED},
    {47, "QueryBLOBLength", "Query BLOB Length", 0, 1, S_SESSION, S_SESSION, 0,
     on_session<dun_trans_query_blob_length_server>, TERM_REFUSED},
    {48, "ConnectionsReport", "Connections Report", 0, 1, S_SESSION, S_SESSION, 1, serve_connections_report,
     TERM_REFUSED},
    {49, "Terminate", "Terminate", 0, 1, S_WORK, KEEP, 1, serve_terminate, TERM_SERVED},
    {50, "DNP4Source", "DNP4 Source", -1, -1, S_SESSION, S_SESSION, 0, serve_dnp4_source, TERM_REFUSED},
    {51, "Tunnel", "Tunnel", 2, 2, S_WORK, KEEP, 0, serve_tunnel, TERM_REFUSED},
    {52, "defrag", "BLOB Tree Defrag", 0, 0, S_SESSION, S_SESSION, 0, on_session<dun_trans_defrag_server>,
     TERM_REFUSED},
};

namespace {

// Each row holds its own code, and a row can be called (has a keyword) exactly when it has
// allowed states and a serving function: the loop calls a row's function without looking.
constexpr bool rows_are_whole() {
    // Runs over the full declared count, so a row left out at the end is caught as well: it would
    // be zero-filled, and its code 0 would not match its index.
    for (uint32_t i = 0; i < DUN_SERVER_TRANSACTION_COUNT; i++) {
        const dun_server_transaction_t &row = dun_server_transaction_table[i];
        const bool callable = row.keyword[0] != '\0';
        // Swapping rows 4 and 5, for example, puts code 5 at index 4 and stops the build.
        if (row.code != static_cast<int32_t>(i)) return false;
        // Keyword, states and function must all be present or all be absent. A row with a keyword
        // and a function but allowed 0 fails the first comparison; one with states but a null
        // function fails the second.
        if (callable != (row.allowed != 0) || callable != (row.serve != nullptr)) return false;
    }
    return true;
}
// Evaluated while compiling, which is why the table and the check are constexpr; a bad row never
// reaches a running server.
static_assert(rows_are_whole(), "one row per code, in code order; a callable row has states and a function");

}  // namespace

const char *dun_server_transaction_name(uint32_t code) {
    // Code 52 gives "BLOB Tree Defrag"; 53 and above give the same text as row 0 instead of
    // reading past the table. The result points into static data and must not be freed.
    if (code >= DUN_SERVER_TRANSACTION_COUNT) return "Unknown";
    return dun_server_transaction_table[code].name;
}

uint32_t dun_server_transaction_lookup(const char *name) {
    for (uint32_t i = 0; i < DUN_SERVER_TRANSACTION_COUNT; i++) {
        // Compares the display name, not the keyword sent by clients, and the match is exact:
        // "Trans. Start" gives 19, while "TransactionStart" gives 0. name must not be null.
        if (strcmp(dun_server_transaction_table[i].name, name) == 0) return i;
    }
    // 0 is also the code of the "Unknown" row, so a caller cannot tell a miss from a lookup of
    // that name.
    return 0;
}

// Gives a test a full set to copy, so that it can change one half and leave the others working.
const dun_server_halves_t *dun_server_halves_default(void) { return &default_halves; }

// Lets a caller remember the current set before replacing it and put it back afterwards.
const dun_server_halves_t *dun_server_halves_in_force(void) { return halves; }

// Keeps the pointer, not a copy, so the replacement must outlive its use. The serving functions
// call its members without a null test, so each half that may be reached has to be filled in.
// Passing null restores the defaults.
void dun_server_set_halves(const dun_server_halves_t *replacement) {
    halves = replacement != nullptr ? replacement : &default_halves;
}
