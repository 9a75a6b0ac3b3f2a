// lib_trelmoor_c/server.h: the generic TCP server master. server_start checks that it may run,
// claims the PID file, listens on one port (retrying while it is busy), optionally becomes a
// daemon, changes group, user and directory, then accepts connections until the process is
// asked to terminate or the owner asks this master to stop. Each connection passes the server
// and client IP patterns and is handed to the connection function, on a client thread of its
// own (server_thread.h) up to MaxClients at once, or inline on the master's thread when
// MaxClients is 0. server_stop_command is the STOP command that signals a running master
// found through its PID file.
//
// With a greet function the master writes the owner's opening itself to every connection it
// keeps, as it accepts it (after the IP checks and the client limit, which turns a connection
// away before it is greeted), and the connection function starts after the opening.
//
// With an unauthenticated limit set, a connection counts against MaxClients only once its
// connection function says it has authenticated (server_connection_authenticated). Until then it
// holds one of that many places of their own; the others wait in the master's queue (queued_max
// at most), a descriptor each and no thread. With an answered function the master reads a queued
// peer's whole answer to the opening itself and writes the owner's reply to it (reply), and gives
// places only to connections that have gone on past the opening: a client goes on at once,
// however many peers wait, and a peer that answers and stalls never takes a place. With a
// requested function it then serves the peer's whole first request on its own thread too
// (serve_request), so that what any peer can copy of a client's opening takes no place either.
// Its first bytes after the last step the master answers, or a command line that is no such
// answer (which the connection function answers), are its going on; until then it gives way past
// its fair time as any other does. The rules of server_admission.h decide which queued connection comes in next, which
// one gives way for a newcomer and which place for a queued one that has gone on (the connection
// function reports each step of the opening with server_connection_progressed); while the queue
// is full and none may give way, newcomers wait in the listen queue, which is made as long as
// the system allows, rather than being refused. A queued connection is closed once it has waited
// opening_ms without going on (counted again from its first request, where the master served
// it). A greeted connection waits in the queue while the master is at its
// client limit. Connections that never authenticate then cannot keep a client out. Such a master
// logs no line for each connection that never authenticated, nor for each one it refuses: it
// counts them and logs a summary about once a minute, so that peers which connect again and
// again cannot fill the disk.
//
// The owner fills the configuration fields after server_create. Ropes of the record belong to
// it (server_destroy frees them; a rope the owner puts in their place is taken over); texts
// are kept by reference. Messages name the program identity's server noun ("server") and
// title ("Server").
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/server_thread.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct dg_tuple dg_tuple_t;
typedef struct file_object file_object_t;
typedef struct is is_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct trm_socket trm_socket_t;
namespace trm {
class UnauthenticatedTally;
}

enum : uint32_t {
    SERVER_GUARD_HEAD = 0xC5F0033A,
    SERVER_GUARD_TAIL = 0x08FE3779,
};

enum : uint64_t { SERVER_NO_MEMORY_LIMIT = ~uint64_t{0} };

// Severities of server_stop_command.
enum : char {
    SERVER_STOP_SOFT = '8',   // SIGINT: cancel current operations, then stop
    SERVER_STOP_HARD = 'Y',   // SIGTERM: stop at once
};

typedef void (*server_periodic_fn)(trm_server_t *server, uint64_t count);
typedef void (*server_set_memory_fn)(uint64_t max_memory);
typedef void (*server_reject_fn)(clientsv_t *connection);
// Writes the owner's opening (a text protocol's greeting) to a connection the master keeps:
// false when it could not be written.
typedef bool (*server_greet_fn)(clientsv_t *connection);
// What the bytes a greeted peer has sent so far, not yet read, hold: no whole answer to the
// opening yet (SERVER_ANSWER_NONE); its whole answer, which the master reads and replies to
// (the answer's length in bytes); or something else, which the connection function answers
// (SERVER_ANSWER_OTHER).
enum : size_t { SERVER_ANSWER_NONE = 0, SERVER_ANSWER_OTHER = SIZE_MAX };
typedef size_t (*server_answered_fn)(const char *bytes, size_t length);
// Writes the owner's reply to a whole answer, which the master has read: false when it could not
// be written.
typedef bool (*server_reply_fn)(clientsv_t *connection);
// What a queued peer has sent after the reply to its answer holds: not yet a whole first request
// (SERVER_ANSWER_NONE), a whole one the master serves (its length in bytes), or a whole one the
// connection function must serve (SERVER_ANSWER_OTHER).
typedef size_t (*server_requested_fn)(const char *bytes, size_t length);
// Reads and answers a queued connection's whole first request on the master's thread, without
// waiting for the peer: false when the connection is to end. What the connection function needs
// of it goes in *opening (NULL: nothing), which the connection function takes over
// (server_connection_opening) or the master frees with opening_free.
typedef bool (*server_serve_request_fn)(trm_server_t *server, clientsv_t *connection, void **opening);
typedef void (*server_opening_free_fn)(void *opening);

typedef struct trm_server {
    uint32_t head_guard;
    uint8_t background;                 // "Background?"
    const char *name;                   // "Generic Server"
    log_t *log;                         // the master's messages
    os_t *initerr;                      // start messages for the operator
    dg_tuple_t *diagnostics;            // the owner's; must be set
    rope_t *listen_ip;                  // NULL: any address ("*")
    rope_t *server_ip;                  // address filter lists; "*" by default
    rope_t *client_ip;
    uint64_t port;
    std::atomic<uint32_t> max_clients;  // 0: connections are served inline, one at a time
    uint32_t unauthenticated_limit;     // 0: every connection counts against max_clients
    uint32_t queued_max;                // connections queued for a place, at most (SERVER_QUEUED_MAX)
    uint32_t high_watermark;
    uint64_t max_memory;                // 0 unset, SERVER_NO_MEMORY_LIMIT "No limit"
    rope_t *server_dir;                 // "." by default
    const char *log_file;               // for the banners only; NULL: none
    const char *pid_file;               // NULL: none
    file_object_t *pid_lock;            // the held PID file, from the master run to server_destroy
    rope_t *user;                       // "*": no change
    rope_t *group;                      // "*": no change; a group name, "#<gid>" or "group(<user>)"
    uint8_t needs_super;                // "NeedsSuper"
    uint64_t port_timeout;              // one-second retries for a busy port
    trm_socket_t *listener;
    uint64_t timeout_ms;                // write time-out of accepted connections
    uint64_t hard_timeout;              // seconds given to connected clients when stopping
    server_connection_fn connection;
    server_periodic_fn periodic;        // NULL: none
    server_set_memory_fn set_memory;    // NULL: none
    server_reject_fn reject;            // NULL: none; told of connections refused at MaxClients
    server_greet_fn greet;              // NULL: the connection function writes any opening
    server_answered_fn answered;        // NULL: the connection function reads every answer
    server_reply_fn reply;              // with answered: the reply to a whole answer
    server_requested_fn requested;      // with answered; NULL: the connection function serves
                                        //   every request
    server_serve_request_fn serve_request;   // with requested: serves a whole first request
    server_opening_free_fn opening_free;     // frees what serve_request kept; NULL: nothing to free
    uint64_t opening_ms;                // a queued connection that has not gone on is closed after
                                        //   this long; 0: no limit
    server_threads_t *threads;
    void *user_data;                    // the owner's
    // The owner's stop request (server_request_stop): ends the accept loop as a soft
    // termination does, for this master only.
    std::atomic<bool> stop_requested;
    std::atomic<bool> stop_immediate;
    int wake_fd;                        // readable once a stop is requested; -1 when none
    trm_mutex_t inline_mutex;           // guards inline_connection
    clientsv_t *inline_connection;      // the connection served inline, if any
    std::unique_ptr<trm::UnauthenticatedTally> tally;   // used with an unauthenticated limit
    uint32_t tail_guard;
} trm_server_t;

trm_server_t *server_create(void);
// Releases a held PID file (unlocked, closed and deleted) and frees the master.
void server_destroy(trm_server_t *server);
void server_check(const trm_server_t *server);

// Runs the master; returns when it stops (a failure ends in "Error starting the server.").
errstack_t *server_start(trm_server_t *server);
// Asks the master to stop as a soft termination would: the accept loop ends and connected
// clients get the hard timeout as their deadline, or with `immediate` a deadline of now and
// their sockets shut down. Any thread may ask, before or during server_start.
void server_request_stop(trm_server_t *server, bool immediate);
void server_set_max_clients(trm_server_t *server, uint32_t n);
// Called by the connection function once its client has authenticated: from now on it counts
// against MaxClients. Nothing happens without an unauthenticated limit.
void server_connection_authenticated(trm_server_t *server, const clientsv_t *connection);
// Called by the connection function when its client, not yet authenticated, has completed a
// step of its opening (see server_admission.h). Nothing happens without an unauthenticated limit.
void server_connection_progressed(trm_server_t *server, const clientsv_t *connection);
// Whether the master has read the connection's whole answer to its opening and replied to it
// (see `answered`): the connection function then goes on from there.
bool server_connection_answered(trm_server_t *server, const clientsv_t *connection);
// What the master's serving of the connection's first request kept for the connection function
// (see `serve_request`), which takes it over; NULL when the master did not serve it.
void *server_connection_opening(trm_server_t *server, const clientsv_t *connection);

// "[0] " and the message, at most 512 bytes, at the level.
void server_log(log_t *log, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void server_print_start(trm_server_t *server);
void server_print_stop(trm_server_t *server);
void server_print_parameters(os_t *stream, const trm_server_t *server);

// The longest command line server_read_command takes, in bytes before its newline (dropped
// bytes included). Commands are a few characters long; a peer that sends more is not one.
enum : uint64_t { SERVER_COMMAND_LINE_MAX = 4096 };

// One command line of a text protocol: bytes up to a newline, without bytes outside 32..126
// and without telnet negotiation (IAC with its command, and the option of WILL, WONT, DO,
// DONT), blanks trimmed. False (the rope empty) at the end of input, and once the line has
// run past SERVER_COMMAND_LINE_MAX bytes without a newline: the caller then ends the
// connection, so that a peer sending a line without end takes no more memory than that.
bool server_read_command(is_t *input, rope_t *line);

// Finds the PID file of a running master (the environment variable, else the second one, else
// each candidate name absolute, in the home directory and, for the superuser, in /var/run/)
// and signals the process that holds it with `severity` (SERVER_STOP_SOFT or _HARD), then waits
// until it has gone. `candidates` ends with NULL. Guidance goes to the stream; every fault line
// ("S: ") adds one to *errors.
void server_stop_command(os_t *stream, uint32_t *errors, const char *const *candidates, const char *variable,
                         const char *second_variable, const char *name, char severity);
