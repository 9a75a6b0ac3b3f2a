// dunmere/lib/dun_server.cpp: the server object, its connection list and the operations that
// end other connections. The transaction table is dun_server_table.cpp, the connection loop
// dun_server_loop.cpp, the start routine dun_server_start.cpp.
#include "dunmere/lib/dun_server.h"

#include <string.h>

#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_report.h"
#include "dunmere/lib/dun_server_access.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"

// Creates and frees the server object and ends connections found through its circular, doubly
// linked list. A new server starts with an empty list; connections are appended at the tail and
// removed again under the server mutex, which the caller of those two functions must already hold.
// The two terminate functions take the mutex themselves and keep it while they walk, so no record
// leaves the list under them.
dun_server_t *dun_server_create(dun_config_t *config, log_t *log) {
    auto *server = static_cast<dun_server_t *>(trm_mem_alloc(sizeof(dun_server_t)));
    memset(static_cast<void *>(server), 0, sizeof *server);
    server->start_time = dt_now();
    // The Dump transaction's "BLOBSReport" reaches the report face through a hook.
    dun_handle_report_register_hooks();
    server->config = config;
    trm_mutex_initialise(&server->mutex, "dun_server mutex", 0);
    server->access = dun_server_access_create(log);
    server->difference_protocols = rope_create("None,DNP4");
    server->connections = nullptr;
    server->log = log;
    // Codes serve as row indexes, so a row out of place would pair a code with another
    // transaction's rules. The check stops the program at start instead.
    for (uint32_t i = 1; i < DUN_SERVER_TRANSACTION_COUNT; i++) {
        TRM_ASSERT(dun_server_transaction_table[i].code == (int32_t)i,
                   "Server allowed state table is out of order at entry %u", i);
    }
    return server;
}

void dun_server_destroy(dun_server_t *server) {
    if (server == nullptr) return;
    // The access object asserts that no store is open any more, so the stores have to be closed
    // before the server is destroyed.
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
    // The list has no null end: the walk stops on coming back to the head. Testing at the bottom
    // lets the head itself be visited, which is why an empty list is ruled out first.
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
    if (!found) return es_create(DUN_ERROR_BAD_VALUE, "Connection identifier [%lu] not found.", (unsigned long)id);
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
    // The tail is the head's previous record. Appending C to A, B links C between B and A; the old
    // tail must be linked to C before the head's previous pointer is overwritten.
    dun_connection_t *head = server->connections;
    record->next = head;
    record->previous = head->previous;
    head->previous->next = record;
    head->previous = record;
}

void dun_server_list_remove(dun_server_t *server, dun_connection_t *record) {
    // A null next pointer marks a record that is in no list, so removing it twice does nothing.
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
