// lib_trelmoor_c/server_thread.h: the server master's client threads. Each accepted connection
// runs on a thread of its own ("server_thread"); clients are numbered from 1 and counted; a
// cleaner thread ("server_cleaner") closes the connections of finished clients and joins their
// threads, so the master's accept loop never waits for a client. Destroying the record waits
// until every client has ended; when the process or the master is stopping, it first gives
// every connected client a deadline.
//
// One mutex guards the record; the connection function runs outside it. A connection belongs
// to its client thread until the thread has moved itself to the terminated list, and to the
// cleaner from then on.
//
// A client may start unauthenticated: it is then also on the pending list, counted apart from
// the others, until its connection function says it has authenticated or it ends. While it is
// pending its log writes nothing (what it did is counted in the master's tally instead), and
// it may be given up to make room for a newer one (server_admission.h).
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/server_admission.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct array array_t;
typedef struct clientsv clientsv_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_server trm_server_t;
typedef struct trm_thread trm_thread_t;

enum : uint32_t {
    SERVER_THREADS_GUARD_HEAD = 0x8F485B72,
    SERVER_THREADS_GUARD_TAIL = 0x9AB6647D,
    SERVER_THREADS_DEAD_HEAD = 0x70B7A48D,
    SERVER_THREADS_DEAD_TAIL = 0x65499B82,
    SERVER_THREAD_ARG_GUARD_HEAD = 0x4D7FD19A,
    SERVER_THREAD_ARG_GUARD_TAIL = 0xBAA23845,
    SERVER_THREAD_ARG_DEAD_HEAD = 0xB2802E65,
    SERVER_THREAD_ARG_DEAD_TAIL = 0x455DC7BA,
};

// Serves one connection; the log is the connection's child of the master's log.
typedef void (*server_connection_fn)(trm_server_t *server, clientsv_t *connection, log_t *log);

typedef struct server_threads {
    uint32_t head_guard;
    array_t *active;            // server_thread_arg_t *: running client threads
    array_t *terminated;        // server_thread_arg_t *: finished, waiting to be joined
    array_t *pending;           // server_thread_arg_t *: started unauthenticated, not yet authenticated
    trm_mutex_t mutex;          // "server thread mutex"
    uint64_t last_client;       // the number given to the latest client
    condition_t condition;      // wakes the cleaner
    log_t *log;                 // the master's
    trm_thread_t *cleaner;      // "server_cleaner"
    uint64_t hard_timeout;      // seconds given to connected clients when stopping
    trm_server_t *master;
    uint8_t stop;
    uint32_t active_count;      // started and not yet reaped
    uint32_t tail_guard;
} server_threads_t;

// One client thread.
typedef struct server_thread_arg {
    uint32_t head_guard;
    server_threads_t *threads;
    trm_thread_t *thread;
    clientsv_t *connection;
    server_connection_fn function;
    log_t *log;                 // the client's; set by its thread
    rope_t *description;        // the peer, for the line that says it connected
    bool given_up;              // closed to make room for a newer connection
    bool answered;              // the master read its whole answer to the opening and replied
    void *opening;              // what the master's serving of its first request kept, until
                                //   the connection function takes it (server_threads_opening)
    uint64_t accepted_ms;       // monotonic
    uint64_t progress_ms;       // the last step of its opening; 0: none yet
    uint32_t tail_guard;
} server_thread_arg_t;

// NULL when the cleaner thread cannot be started.
server_threads_t *server_threads_create(log_t *log, uint64_t hard_timeout, trm_server_t *master);
// Runs the connection function for the connection on a new client thread, which takes the
// connection over; with `unauthenticated` the client is pending until it authenticates;
// `answered`: the master has read its whole answer to the opening and replied to it; `opening`:
// what the master's serving of its first request kept (the record takes it over). When the
// thread cannot be started the failure is logged and the connection closed.
void server_threads_start(server_threads_t *threads, clientsv_t *connection, server_connection_fn function,
                          bool unauthenticated, bool answered, void *opening = nullptr);
// Gives a connection that has none the next client number now, before its thread starts (the
// master answers its first request while it is queued, and that answer names it); its thread
// keeps the number.
void server_threads_number(server_threads_t *threads, clientsv_t *connection);
uint32_t server_threads_count(server_threads_t *threads);     // clients started and not yet reaped
// Clients that count against MaxClients: started, not ended and not pending. One that has
// ended waits for the cleaner and no longer counts, so that many connections ending at once
// cannot keep a client out.
uint32_t server_threads_count_clients(server_threads_t *threads);
// Which of the connections queued for a place (in the order they came) may start pending now
// while `limit` may be pending: its index, or `count` when none may yet. Under a master that
// reads the answer to its opening itself, only one that has gone on past the opening gets a
// place. With the places full, the holder that has waited longest
// past its fair time gives up its place for it (server_admission.h; it is closed, and its thread
// ends by itself); while none may, none starts.
size_t server_threads_make_room(server_threads_t *threads, uint32_t limit, const server_queued_t *queued,
                                size_t count);
// The connection's pending client has completed a step of its opening.
void server_threads_progressed(server_threads_t *threads, const clientsv_t *connection);
// Whether the connection's client was started with its answer to the opening read and replied to.
bool server_threads_answered(server_threads_t *threads, const clientsv_t *connection);
// What the master kept of the connection's first request, taken over by the caller; NULL when
// there is none (or it was taken already).
void *server_threads_opening(server_threads_t *threads, const clientsv_t *connection);
// The connection's client has authenticated: it is no longer pending (false when it was not),
// and its log writes again, starting with the line that says it connected.
bool server_threads_authenticated(server_threads_t *threads, const clientsv_t *connection);
uint64_t server_threads_running(server_threads_t *threads);   // clients whose function is running
void server_threads_destroy(server_threads_t *threads);
void server_threads_check(const server_threads_t *threads, uint32_t depth);
