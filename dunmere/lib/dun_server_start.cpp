// dunmere/lib/dun_server_start.cpp: running the store server on a foundation server master.
#include <string.h>
#include <strings.h>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_network_log.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/usebanks.h"

namespace {

// Gives the slot its own clone and frees what it held before, so the config and the master do not
// share a rope. A null value returns early and leaves the existing setting in place. value must
// not be the rope already in the slot, since that one is destroyed before the clone is taken.
void replace_rope(rope_t **slot, const rope_t *value) {
    if (value == nullptr) return;
    if (*slot != nullptr) rope_destroy(*slot);
    *slot = rope_clone(value);
}

// The null test comes first because the comparison reads rope->data. Case does not matter, so
// "none" and "NONE" also switch a file off.
bool is_none(const rope_t *rope) { return rope == nullptr || strcasecmp(rope->data, "None") == 0; }

}  // namespace

void dun_server_set_memory_limit(uint64_t limit) {
    if (limit != 0) usebanks_set_memory_limit(limit);
}

void dun_server_exhausted(clientsv_t *connection) {
    static const char line[] = "DNIP-EXHAUSTED\r\n";
    // sizeof counts the terminating NUL, so 17 - 1 = 16 bytes go out: 14 characters, then CR and
    // LF.
    cs_write(connection, line, sizeof line - 1);
    cs_flush(connection);
}

// Builds the log, the server and the master from config, runs server_start, and takes all three
// down before returning. An error from the log file or the huge-page pool skips the run but goes
// through the same cleanup.
errstack_t *dun_server_start(os_t *console, dg_tuple_t *diagnostics, os_t *log_stream, dun_config_t *config,
                             bool background, dun_server_started_fn started, void *context) {
    trm_server_t *master = server_create();
    log_t *log = log_create(diagnostics, trm_program_name(), log_stream);
    dun_server_t *server = dun_server_create(config, log);
    server->master = master;

    master->name = "Dunmere";
    master->background = background ? 1 : 0;
    master->log = log;
    master->initerr = console;
    master->diagnostics = diagnostics;
    // "*" and an unset address are treated alike: the master keeps the listen_ip it got from
    // server_create.
    if (config->listen_ip != nullptr && strcmp(config->listen_ip->data, "*") != 0) {
        replace_rope(&master->listen_ip, config->listen_ip);
    }
    replace_rope(&master->server_ip, config->server_ip);
    replace_rope(&master->client_ip, config->client_ip);
    master->port = config->port;
    master->port_timeout = config->port_retry;
    master->hard_timeout = config->hard_timeout;
    master->max_clients = config->max_clients;
    master->unauthenticated_limit = DUN_SERVER_UNAUTHENTICATED_LIMIT;
    master->max_memory = config->memory_limit;
    replace_rope(&master->server_dir, config->server_dir);
    replace_rope(&master->user, config->user);
    replace_rope(&master->group, config->group);
    master->timeout_ms = config->timeout_ms;
    master->needs_super = config->needs_super_flag;

    log_set_level(log, LOG_FACILITY_FILE, (int)config->log_file_level);
    log_set_level(log, LOG_FACILITY_STREAM, (int)config->log_stream_level);
    log_set_level(log, LOG_FACILITY_SYSLOG, (int)config->log_system_level);
    trm_network_log_set_level((int)config->network_log_level);

    errstack_t *error = nullptr;
    if (!is_none(config->log_file)) {
        log_set_file_limit(log, DUN_SERVER_LOG_FILE_LIMIT);
        error = log_attach_file(log, config->log_file->data);
        // This and pid_file below borrow the text inside config's ropes instead of cloning it, so
        // those ropes must stay unchanged for as long as the master may read the paths.
        master->log_file = config->log_file->data;
    }
    master->pid_file = is_none(config->pid_file) ? nullptr : config->pid_file->data;
    master->connection = dun_server_connection_handler;
    master->periodic = nullptr;
    master->set_memory = dun_server_set_memory_limit;
    master->reject = dun_server_exhausted;
    // The greeting goes out as the master accepts a connection, and the master answers the
    // switch to transactions and the "Hello" after it itself, so that a client queued behind
    // peers that never answer, or answer with a copy of a client's first bytes and stall, goes on
    // at once to the steps only a client can take and is let in first.
    master->greet = dun_trans_interactive_greet;
    master->answered = dun_trans_interactive_answered;
    master->reply = dun_trans_interactive_reply;
    master->requested = dun_server_first_request;
    master->serve_request = dun_server_serve_first_request;
    master->opening_free = dun_server_opening_free;
    // Scaled by 1000 because opening_ms takes milliseconds: a limit of 60 would become 60000.
    master->opening_ms = dun_server_get_authentication_limit() * 1000;
    master->user_data = server;

    // 0 leaves the huge-page pool as the process started it (a process may run without one).
    if (error == nullptr && config->huge_page_limit != 0) error = trm_huge_pool_set_limit(config->huge_page_limit);
    if (error != nullptr) {
        dun_server_access_close_all(server->access);
    } else {
        char version[DUN_VERSION_TEXT_SIZE];
        dun_version_text(version);
        DUN_LOG(log, 5, "%s %s", "Dunmere", version);
        server_print_start(master);
        log_flush(log);
        // The callback gets the master before server_start and null once it returns, so a holder
        // of the pointer can drop it before server_destroy.
        if (started != nullptr) started(context, master);
        error = server_start(master);
        if (started != nullptr) started(context, nullptr);
        dun_server_access_close_all(server->access);
        server_print_stop(master);
    }
    // The master points at the server through user_data and at the log, and the server was created
    // with the log, so each is destroyed before what it refers to.
    server_destroy(master);
    dun_server_destroy(server);
    log_destroy(log);
    return error;
}
