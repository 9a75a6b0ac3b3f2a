// dunmere/lib/dun_server.cpp: the transaction table, the server object and the operations that
// end other connections. The connection loop is dun_server_loop.cpp, the start routine
// dun_server_start.cpp.
#include "dunmere/lib/dun_server.h"

#include <string.h>

#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_server_access.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"

namespace {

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
constexpr uint32_t KEEP = DUN_SERVER_STATE_KEEP;
constexpr uint32_t S_WORK = S_READY | S_OPEN | S_SESSION;   // 0x1c0

}  // namespace

const dun_server_transaction_t dun_server_transaction_table[DUN_SERVER_TRANSACTION_COUNT] = {
    {0, "", "Unknown", -1, -1, 0, 0, 0},
    {1, "", "Idle", -1, -1, 0, 0, 0},
    {2, "BLOBReport", "BLOB Report", 0, 1, S_SESSION, S_SESSION, 0},
    {3, "DeleteBLOB", "Delete BLOB", 0, 1, S_SESSION, S_SESSION, 0},
    {4, "FailureSet", "Failure Set", 0, 1, S_WORK, KEEP, 0},
    {5, "FailureUnSet", "Failure Unset", 0, 1, S_WORK, KEEP, 0},
    {6, "Flush", "Flush", 0, 1, S_SESSION, S_SESSION, 0},
    {7, "Hello", "Hello", 1, 2, S_CONNECTED, S_GREETED, 0},
    {8, "Liberate", "Liberate", 0, 1, S_SESSION, S_SESSION, 0},
    {9, "Ping", "Ping", 0, 1, S_WORK, KEEP, 0},
    {10, "QueryAllBLOBs", "Query All BLOBs", 0, 1, S_SESSION, S_SESSION, 0},
    {11, "QueryBLOB", "Query BLOB", 0, 1, S_SESSION, S_SESSION, 0},
    {12, "Report", "Report", 0, 1, S_SESSION, S_SESSION, 0},
    {13, "RetrieveLocalBLOB", "Retrieve Local", 0, 1, S_SESSION, S_SESSION, 1},
    {14, "SelectServer", "Select Server", 0, 1, S_GREETED, S_SELECTED, 0},
    {15, "SelectDifference", "Select Diff.", 0, 1, S_COMP | S_OPEN, S_READY, 0},
    {16, "Status", "Status", 0, 1, S_WORK, KEEP, 0},
    {17, "StoreLocalBLOB", "Store Local", 0, 1, S_SESSION, S_SESSION, 1},
    {18, "StreamBLOB", "Stream BLOB", 0, 1, S_SESSION, S_SESSION, 0},
    {19, "TransactionStart", "Trans. Start", 0, 1, S_READY | S_OPEN, S_SESSION, 0},
    {20, "TransactionFinish", "Trans. Finish", 0, 1, S_SESSION | S_RCONN | S_RSESSION, S_OPEN, 0},
    {21, "Verify", "Verify", 0, 1, S_SESSION, S_SESSION, 0},
    {22, "VerifyBLOB", "Verify BLOB", 0, 1, S_SESSION, S_SESSION, 0},
    {23, "Open", "Open", 0, 1, S_READY | S_OPEN, S_OPEN, 0},
    {24, "Authenticate", "Authenticate", -1, -1, S_SELECTED, S_AUTH, 0},
    {25, "SelectCompression", "Select Comp.", 0, 1, S_AUTH, S_COMP, 0},
    {26, "End", "End", 0, 1, S_WORK, S_ENDED, 0},
    {27, "SetSettings", "Set Settings", 0, 1, S_OPEN | S_SESSION, KEEP, 0},
    {28, "RemoteConnect", "Remote Connect", 0, 1, S_SESSION, S_RCONN, 0},
    {29, "RemoteDisconnect", "Remote Disconnect", 0, 1, S_RCONN, S_SESSION, 0},
    {30, "OpenRemoteSession", "Open Remote Session", 0, 1, S_RCONN, S_RSESSION, 0},
    {31, "CloseRemoteSession", "Close Remote Session", 0, 1, S_RSESSION, S_RCONN, 0},
    {32, "ReplicateBLOB", "Replicate BLOB", 0, 1, S_RSESSION, S_RSESSION, 0},
    {33, "Close", "Close", 0, 1, S_READY | S_OPEN, S_READY, 0},
    {34, "Dump", "Dump", 1, 2, S_SESSION, S_SESSION, 0},
    {35, "Compact", "Compact", 1, 2, S_SESSION, S_SESSION, 0},
    {36, "ReportSet", "Report Set", 0, 1, S_SESSION, S_SESSION, 0},
    {37, "VerifyCluster", "Verify Cluster", 0, 1, S_SESSION, S_SESSION, 0},
    {38, "ServerSet", "Server Set", 0, 1, S_READY, KEEP, 0},
    {39, "ServerGet", "Server Get", 0, 1, S_READY, KEEP, 0},
    {40, "StoreParsedTag", "Store Parsed Tag", 0, 1, S_SESSION, S_SESSION, 0},
    {41, "WriteFile", "Write File", 0, 1, S_SESSION, S_SESSION, 0},
    {42, "ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, S_RSESSION, S_RSESSION, 0},
    {43, "DNP4Server", "DNP4 Target", -1, -1, S_SESSION, S_SESSION, 0},
    {44, "Verify2", "Verify2", 0, 1, S_SESSION, S_SESSION, 0},
    {45, "ServerReopenLogs", "Reopen Logs", 0, 1, S_READY, KEEP, 0},
    {46, "", "Munge", -1, -1, 0, 0, 0},
    {47, "QueryBLOBLength", "Query BLOB Length", 0, 1, S_SESSION, S_SESSION, 0},
    {48, "ConnectionsReport", "Connections Report", 0, 1, S_SESSION, S_SESSION, 1},
    {49, "Terminate", "Terminate", 0, 1, S_WORK, KEEP, 1},
    {50, "DNP4Source", "DNP4 Source", -1, -1, S_SESSION, S_SESSION, 0},
    {51, "Tunnel", "Tunnel", 2, 2, S_WORK, KEEP, 0},
    {52, "defrag", "BLOB Tree Defrag", 0, 0, S_SESSION, S_SESSION, 0},
};

const char *dun_server_transaction_name(uint32_t code) {
    if (code >= DUN_SERVER_TRANSACTION_COUNT) return "Unknown";
    return dun_server_transaction_table[code].name;
}

uint32_t dun_server_transaction_lookup(const char *name) {
    for (uint32_t i = 0; i < DUN_SERVER_TRANSACTION_COUNT; i++) {
        if (strcmp(dun_server_transaction_table[i].name, name) == 0) return i;
    }
    return 0;
}


dun_server_t *dun_server_create(dun_config_t *config, log_t *log) {
    auto *server = static_cast<dun_server_t *>(trm_mem_alloc(sizeof(dun_server_t)));
    memset(static_cast<void *>(server), 0, sizeof *server);
    server->start_time = dt_now();
    server->config = config;
    trm_mutex_initialise(&server->mutex, "dun_server mutex", 0);
    server->access = dun_server_access_create(log);
    server->difference_protocols = rope_create("None,DNP4");
    server->connections = nullptr;
    server->log = log;
    for (uint32_t i = 1; i < DUN_SERVER_TRANSACTION_COUNT; i++) {
        TRM_ASSERT(dun_server_transaction_table[i].code == (int32_t)i,
                   "Server allowed state table is out of order at entry %u", i);
    }
    return server;
}

void dun_server_destroy(dun_server_t *server) {
    if (server == nullptr) return;
    dun_server_access_destroy(server->access);
    trm_mutex_finalise(&server->mutex);
    rope_destroy(server->difference_protocols);
    trm_mem_free(server);
}

dt_t dun_server_get_start_time(const dun_server_t *server) { return server->start_time; }

errstack_t *dun_server_terminate_connection(dun_server_t *server, uint64_t id) {
    TRM_ASSERT(id != 0, "No connection identifier supplied.");
    trm_mutex_lock(&server->mutex);
    dun_connection_t *record = server->connections;
    bool found = false;
    if (record != nullptr) {
        do {
            if (dun_connection_get_id(record) == id) {
                dun_connection_terminate(record, DUN_CONNECTION_TERMINATE_SECONDS);
                found = true;
                break;
            }
            record = record->next;
        } while (record != server->connections);
    }
    trm_mutex_unlock(&server->mutex);
    if (!found) return es_create(8, "Connection identifier [%lu] not found.", (unsigned long)id);
    return nullptr;
}

void dun_server_terminate_other_connections(dun_server_t *server, uint64_t id) {
    trm_mutex_lock(&server->mutex);
    dun_connection_t *record = server->connections;
    if (record != nullptr) {
        do {
            if (dun_connection_get_id(record) != id) {
                dun_connection_terminate(record, DUN_CONNECTION_TERMINATE_SECONDS);
            }
            record = record->next;
        } while (record != server->connections);
    }
    trm_mutex_unlock(&server->mutex);
}

// Under the server mutex.
void dun_server_list_append(dun_server_t *server, dun_connection_t *record) {
    if (server->connections == nullptr) {
        record->next = record->previous = record;
        server->connections = record;
        return;
    }
    dun_connection_t *head = server->connections;
    record->next = head;
    record->previous = head->previous;
    head->previous->next = record;
    head->previous = record;
}

void dun_server_list_remove(dun_server_t *server, dun_connection_t *record) {
    if (record->next == nullptr) return;
    if (record->next == record) {
        server->connections = nullptr;
    } else {
        record->previous->next = record->next;
        record->next->previous = record->previous;
        if (server->connections == record) server->connections = record->next;
    }
    record->next = record->previous = nullptr;
}
