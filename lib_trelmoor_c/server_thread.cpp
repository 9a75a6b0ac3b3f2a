// Server client threads and their cleaner.
#include "lib_trelmoor_c/server_thread.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/server_admission.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Runs one thread for each accepted connection and one cleaner thread that closes, joins and frees
// those that finish. A connection handed over is counted at once; its argument block enters the
// active list when its thread runs, sits in the pending list as well while it has not
// authenticated, and moves to the terminated list when its connection function returns. The
// cleaner takes it from there, and only then does the count fall. One mutex guards the lists, the
// count and the client numbers, and the condition wakes the cleaner. Destroying the record sets
// the stop flag and waits until the count is back to 0.
#define THREADS_LOG(log, level, ...) log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

void check_arg(const server_thread_arg_t *arg) {
    if (arg == nullptr) {
        TRM_FAIL("NULL server thread arg!");
        return;
    }
    if (arg->head_guard != SERVER_THREAD_ARG_GUARD_HEAD) {
        TRM_FAIL("Server thread arg MAG1");
    }
    if (arg->tail_guard != SERVER_THREAD_ARG_GUARD_TAIL) {
        TRM_FAIL("Server thread arg MAG2");
    }
}

// The last step in the life of an argument block, once no thread uses it: after the cleaner's
// join, or after a launch that failed. The dead guard values are written before the memory goes
// back, so that check_arg can catch a stale pointer while that memory still holds them.
void free_arg(server_thread_arg_t *arg) {
    // What the master kept of its first request and its connection function did not take.
    const trm_server_t *master = arg->threads->master;
    if (arg->opening != nullptr && master != nullptr && master->opening_free != nullptr) {
        master->opening_free(arg->opening);
    }
    arg->opening = nullptr;
    arg->head_guard = SERVER_THREAD_ARG_DEAD_HEAD;
    arg->tail_guard = SERVER_THREAD_ARG_DEAD_TAIL;
    trm_mem_free(arg);
}

// The arrays hold pointers, not the blocks themselves, so an element is a pointer to a pointer.
// This lets one block be in the active and pending lists at the same time, and stay valid while it
// moves between lists.
server_thread_arg_t *arg_at(const array_t *array, uint64_t index) {
    return *static_cast<server_thread_arg_t **>(array_get_element(array, index));
}

// Takes the block out of the list without freeing it. The result matters to client_thread: being
// found in the pending list at the end is how it knows that the connection never authenticated.
bool remove_arg(array_t *array, const server_thread_arg_t *arg) {
    for (uint64_t i = 0; i < array_get_length(array); ++i) {
        if (arg_at(array, i) == arg) {
            array_delete(array, i);
            return true;
        }
    }
    return false;
}

void close_connection(log_t *log, clientsv_t *connection) {
    if (errstack_t *error = cs_destroy(connection)) {
        THREADS_LOG(log, LOG_LEVEL_SEVERE, "Error closing TCP inbound connection (master %s).",
                    trm_program_server_noun(false));
        es_destroy(error);
    }
}

// A deadline of now and the socket shut down, which also wakes a read or write blocked on it.
void close_now(clientsv_t *connection) {
    cs_set_timeout(connection, 0);
    trm_socket_shutdown(cs_get_socket(connection), SHUT_RDWR);
}

// With the record stopping because the process terminates or the master was asked to stop,
// gives a client its deadline: the hard timeout, or (an immediate stop) now with its socket
// shut down, which also wakes a read or write blocked on it. Called under the mutex.
void terminate_client(const server_threads_t *threads, clientsv_t *connection) {
    const trm_server_t *master = threads->master;
    // A record made without a master cannot be asked to stop, so for it only the termination of
    // the process gives clients a deadline.
    const bool asked = master != nullptr && master->stop_requested.load();
    if (!threads->stop || !(asked || ms_is_terminating())) {
        return;
    }
    const bool immediate = asked && master->stop_immediate.load();
    THREADS_LOG(threads->log, LOG_LEVEL_WARNING, "Terminating client.");
    if (immediate) {
        close_now(connection);
    } else {
        cs_set_timeout(connection, threads->hard_timeout);
    }
}

// The connection's client number: the one it was given already, else the next (after the
// largest the count starts again at 1: 0 means "no number"). Called under the mutex.
uint64_t next_number(server_threads_t *threads, clientsv_t *connection) {
    // A connection may have been numbered by server_threads_number before its thread ran. Keeping
    // that number means log lines written under it still match the client.
    if (const uint64_t given = cs_get_id(connection); given != 0) return given;
    // From 7 the next number is 8; from 18446744073709551615, the largest, it is 1, since adding 1
    // would wrap to 0.
    threads->last_client = threads->last_client == ~uint64_t{0} ? 1 : threads->last_client + 1;
    cs_set_id(connection, threads->last_client);
    return threads->last_client;
}

// Finds a connection's block while it has not authenticated; null once it has, or once it has
// ended. The mutex must be held, and for as long as the result is used, since the block may be
// freed after its thread ends.
server_thread_arg_t *pending_arg(const server_threads_t *threads, const clientsv_t *connection) {
    for (uint64_t i = 0; i < array_get_length(threads->pending); ++i) {
        server_thread_arg_t *arg = arg_at(threads->pending, i);
        if (arg->connection == connection) return arg;
    }
    return nullptr;
}

// The same three facilities that let_log_write turns back on one by one. One added here but not
// there would stay silent after the client authenticates.
constexpr int kAllFacilities = LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG | LOG_FACILITY_FILE;

// A pending client's log writes again, with the master's thresholds. Called under the mutex.
void let_log_write(const server_threads_t *threads, server_thread_arg_t *arg) {
    for (int facility : {LOG_FACILITY_STREAM, LOG_FACILITY_SYSLOG, LOG_FACILITY_FILE}) {
        log_set_level(arg->log, facility, log_get_level(threads->log, facility));
    }
    THREADS_LOG(arg->log, LOG_LEVEL_INFORMATION, "(%s) connected.", rope_get_data(arg->description));
}

// The body of a client's thread: it registers the block as active, runs the connection function
// without the mutex, then hands the block to the cleaner. It never closes the connection or frees
// the block itself, because the cleaner still needs both.
void client_thread(void *argument) {
    auto *arg = static_cast<server_thread_arg_t *>(argument);
    check_arg(arg);
    server_threads_t *threads = arg->threads;
    if (threads->master == nullptr) {
        TRM_FAIL("NULL server!");
    }
    if (arg->function == nullptr) {
        TRM_FAIL("NULL connection function!");
    }
    if (arg->connection == nullptr) {
        TRM_FAIL("NULL client/server!");
    }
    // This thread owns the description and destroys it at its end; the block only borrows it, so
    // that let_log_write can name the client later.
    rope_t *description = cs_describe(arg->connection);

    trm_mutex_lock(&threads->mutex);
    const uint64_t number = next_number(threads, arg->connection);
    log_t *log = log_create_child(threads->log, "[%lu]", static_cast<unsigned long>(number));
    arg->log = log;
    arg->description = description;
    // A peer that has not authenticated gets a silent log, so that a crowd of them writes no lines
    // of its own. Its "connected" line is written by let_log_write if it authenticates.
    if (pending_arg(threads, arg->connection) != nullptr) {
        log_set_levels(log, kAllFacilities, LOG_LEVEL_SILENCE);
    } else {
        THREADS_LOG(log, LOG_LEVEL_INFORMATION, "(%s) connected.", rope_get_data(description));
    }
    // From here the connection can be found by server_threads_opening and server_threads_answered,
    // which search the active list, so this has to come before the connection function is called.
    array_append(threads->active, &arg);
    // A client that starts after the stop began gets its deadline now.
    terminate_client(threads, arg->connection);
    trm_mutex_unlock(&threads->mutex);

    // The mutex is free while this runs: it may last as long as the client stays, and calls such
    // as server_threads_progressed and server_threads_authenticated take the mutex themselves.
    arg->function(threads->master, arg->connection, log);

    trm_mutex_lock(&threads->mutex);
    if (!remove_arg(threads->active, arg)) {
        TRM_FAIL("Terminating thread not found!");
    }
    // Still pending means that it never authenticated. It is counted here, before the block
    // reaches the terminated list, because the address is read from the connection, which the
    // cleaner destroys.
    if (remove_arg(threads->pending, arg)) {
        threads->master->tally->count(
            arg->given_up ? trm::UnauthenticatedTally::kEndedGivenUp : trm::UnauthenticatedTally::kEnded,
            server_peer_key(cs_get_remote_address(arg->connection)));
    }
    arg->log = nullptr;
    arg->description = nullptr;
    // Once the mutex is released after this, the cleaner may destroy the connection, so the lines
    // below use only the local description and log. This thread must not take the mutex again
    // either: the cleaner holds it while joining, and both would wait forever.
    array_append(threads->terminated, &arg);
    condition_signal(&threads->condition);
    trm_mutex_unlock(&threads->mutex);
    rope_destroy(description);
    log_destroy_child(log);
    trm_thread_exit();
}

// The count covers threads launched but not yet active, active ones and finished ones not yet
// joined, so 0 after a stop means that no client thread is left. An empty active list alone would
// not show that.
bool cleaner_done(const server_threads_t *threads) { return threads->stop && threads->active_count == 0; }

// Closes the connections of finished clients and joins their threads, oldest first.
void cleaner_thread(void *argument) {
    auto *threads = static_cast<server_threads_t *>(argument);
    trm_mutex_lock(&threads->mutex);
    for (;;) {
        // The state is tested before each wait, so a signal sent while the cleaner was busy is not
        // lost, and a wake with nothing to do goes back to waiting.
        while (array_get_length(threads->terminated) == 0 && !cleaner_done(threads)) {
            condition_wait(&threads->condition);
        }
        while (array_get_length(threads->terminated) > 0) {
            server_thread_arg_t *arg = arg_at(threads->terminated, 0);
            check_arg(arg);
            // Read before cs_destroy, since the error message needs the number after the
            // connection is gone.
            const uint64_t number = cs_get_id(arg->connection);
            if (errstack_t *error = cs_destroy(arg->connection)) {
                THREADS_LOG(threads->log, LOG_LEVEL_SEVERE, "[%lu] Error closing connection to client (cs_destroy). %s",
                            static_cast<unsigned long>(number), es_text(error, ES_LAYOUT_ONE_LINE));
                es_destroy(error);
            }
            // The thread may still be destroying its log when its block arrives here. Joining
            // before the count falls keeps server_threads_destroy from freeing the record while a
            // client thread still runs.
            trm_thread_join(arg->thread);
            array_delete(threads->terminated, 0);
            if (threads->active_count == 0) {
                TRM_FAIL("Active thread count is 0.");
            } else {
                --threads->active_count;
            }
            free_arg(arg);
        }
        if (cleaner_done(threads)) {
            break;
        }
    }
    if (array_get_length(threads->terminated) != 0) {
        TRM_FAIL("Terminated thread array not empty!");
    }
    if (array_get_length(threads->active) != 0) {
        TRM_FAIL("Active threads.");
    }
    trm_mutex_unlock(&threads->mutex);
    trm_thread_exit();
}

}  // namespace

// The guard check is cheap enough for every call here; the deep one, used before destruction, also
// wants a valid mutex and a cleaner.
void server_threads_check(const server_threads_t *threads, uint32_t depth) {
    if (threads == nullptr) {
        TRM_FAIL("NULL server thread!");
        return;
    }
    if (threads->head_guard != SERVER_THREADS_GUARD_HEAD) {
        TRM_FAIL("Server thread MAG1");
    }
    if (threads->tail_guard != SERVER_THREADS_GUARD_TAIL) {
        TRM_FAIL("Server thread MAG2");
    }
    if (depth == TRM_CHECK_DEEP) {
        if (!trm_mutex_is_valid(&threads->mutex)) {
            TRM_FAIL("NULL server thread mutex!");
        }
        if (threads->cleaner == nullptr) {
            TRM_FAIL("Null cleaner thread.");
        }
    }
}

// Makes the record and starts its cleaner, or returns null with everything undone when the
// condition or the cleaner thread cannot be made. The log and the master are only borrowed:
// destroying the record leaves them alone.
server_threads_t *server_threads_create(log_t *log, uint64_t hard_timeout, trm_server_t *master) {
    auto *threads = static_cast<server_threads_t *>(trm_mem_alloc(sizeof(server_threads_t)));
    threads->head_guard = SERVER_THREADS_GUARD_HEAD;
    threads->tail_guard = SERVER_THREADS_GUARD_TAIL;
    threads->active = array_create(sizeof(server_thread_arg_t *));
    threads->terminated = array_create(sizeof(server_thread_arg_t *));
    threads->pending = array_create(sizeof(server_thread_arg_t *));
    trm_mutex_initialise(&threads->mutex, "server thread mutex", TRM_MUTEX_LEVEL_ANY);
    threads->last_client = 0;
    threads->log = log;
    threads->hard_timeout = hard_timeout;
    threads->master = master;
    threads->stop = 0;
    threads->active_count = 0;
    threads->cleaner = nullptr;
    bool made = condition_try_initialise(&threads->condition, &threads->mutex);
    if (made) {
        // The cleaner may run before this call returns, so every field it reads is set above.
        threads->cleaner = trm_thread_create(cleaner_thread, threads, "server_cleaner");
    }
    // Reached with a null cleaner in both failures; `made` tells whether there is a condition to
    // finalise.
    if (threads->cleaner == nullptr) {
        if (made) {
            condition_finalise(&threads->condition);
        }
        trm_mutex_finalise(&threads->mutex);
        array_destroy(threads->pending);
        array_destroy(threads->terminated);
        array_destroy(threads->active);
        threads->head_guard = SERVER_THREADS_DEAD_HEAD;
        threads->tail_guard = SERVER_THREADS_DEAD_TAIL;
        trm_mem_free(threads);
        return nullptr;
    }
    return threads;
}

// Takes over the connection and `opening`. If the thread cannot be launched, the connection is
// closed and the block freed here, with the opening passed to the master's opening_free, and the
// caller is told nothing but through the log.
void server_threads_start(server_threads_t *threads, clientsv_t *connection, server_connection_fn function,
                          bool unauthenticated, bool answered, void *opening) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    if (connection == nullptr) {
        TRM_FAIL("NULL client/server!");
        return;
    }
    auto *arg = static_cast<server_thread_arg_t *>(trm_mem_alloc(sizeof(server_thread_arg_t)));
    arg->head_guard = SERVER_THREAD_ARG_GUARD_HEAD;
    arg->tail_guard = SERVER_THREAD_ARG_GUARD_TAIL;
    arg->threads = threads;
    arg->thread = nullptr;
    arg->connection = connection;
    arg->function = function;
    arg->log = nullptr;
    arg->description = nullptr;
    arg->given_up = false;
    arg->answered = answered;
    arg->opening = opening;
    arg->accepted_ms = dt_monotonic_ms();
    // 0 stands for no step yet; server_threads_make_room then counts the fair time from
    // accepted_ms.
    arg->progress_ms = 0;
    // The client counts from the moment it is handed over, so that a burst of connections
    // cannot pass the master's client limit before the first threads have run.
    trm_mutex_lock(&threads->mutex);
    ++threads->active_count;
    if (unauthenticated) {
        // Listed before the launch, because client_thread looks here to decide whether its log
        // starts silent. The mutex is held across the launch, so the new thread cannot get past
        // its first lock until the block, with its thread handle, is complete.
        array_append(threads->pending, &arg);
    }
    errstack_t *error = sysop_thread_launch(nullptr, threads->log, client_thread, arg, "server_thread", &arg->thread);
    if (error != nullptr) {
        --threads->active_count;
        // Does nothing for a connection that was never put in the pending list.
        remove_arg(threads->pending, arg);
    }
    trm_mutex_unlock(&threads->mutex);
    if (error != nullptr) {
        log_errstack(threads->log, LOG_LEVEL_SEVERE, __FILE__, __func__, __LINE__, error);
        es_destroy(error);
        close_connection(threads->log, connection);
        free_arg(arg);
    }
}

uint32_t server_threads_count(server_threads_t *threads) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    trm_mutex_lock(&threads->mutex);
    const uint32_t count = threads->active_count;
    trm_mutex_unlock(&threads->mutex);
    return count;
}

// Clients being served: with 10 counted, 2 finished but not joined and 3 pending, it gives 5. A
// block leaves the pending list in the same locked stretch in which it joins the terminated one,
// so none is subtracted twice.
uint32_t server_threads_count_clients(server_threads_t *threads) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    trm_mutex_lock(&threads->mutex);
    const uint64_t others = array_get_length(threads->terminated) + array_get_length(threads->pending);
    const uint32_t count = threads->active_count > others ? threads->active_count - static_cast<uint32_t>(others) : 0;
    trm_mutex_unlock(&threads->mutex);
    return count;
}

// Picks the queued connection to be given a place and returns its index, or `count` when none may
// have one yet. When the room is full it makes a place by giving up one stalled connection, so a
// call admits one newcomer at most.
size_t server_threads_make_room(server_threads_t *threads, uint32_t limit, const server_queued_t *queued,
                                size_t count) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    // The three lists run in parallel: the index server_giving_way returns for `holding` finds the
    // block in `holders`.
    std::vector<server_peer_key_t> peers;
    std::vector<server_opening_t> holding;
    std::vector<server_thread_arg_t *> holders;
    trm_mutex_lock(&threads->mutex);
    for (uint64_t i = 0; i < array_get_length(threads->pending); ++i) {
        server_thread_arg_t *arg = arg_at(threads->pending, i);
        // One given up earlier is already shut down and only has to end. Counting it would keep
        // the room full and could have it chosen again.
        if (arg->given_up) continue;
        const server_peer_key_t peer = server_peer_key(cs_get_remote_address(arg->connection));
        peers.push_back(peer);
        // The last step is the later of the two times: accepted at 5000 with no step gives 5000,
        // and a step at 7200 gives 7200.
        holding.push_back({peer, std::max(arg->accepted_ms, arg->progress_ms), false});
        holders.push_back(arg);
    }
    // A master that reads the answer to its opening itself gives a place only to a connection
    // that has gone on past it; any other cannot tell, and gives one to any.
    const bool gone_on_only = threads->master != nullptr && threads->master->answered != nullptr;
    size_t next = server_queued_next(queued, count, peers.data(), peers.size());
    // server_queued_next prefers those that have gone on, so if its choice has not, none in the
    // queue has.
    if (next < count && gone_on_only && !queued[next].answered) next = count;
    if (next < count && holding.size() >= limit) {
        size_t waiting = 0;
        // Only those that could take a place shorten the fair time: of 5 queued with 2 answered, 2
        // count for a master that reads the answer itself, and 5 for any other.
        for (size_t i = 0; i < count; ++i) waiting += queued[i].answered || !gone_on_only ? 1 : 0;
        const std::vector<size_t> victim = server_giving_way(holding.data(), holding.size(), 1,
                                                             server_fair_ms(waiting, limit), dt_monotonic_ms());
        // Everyone holding room is still within the fair time, so the newcomer stays queued and
        // the caller has to ask again later.
        if (victim.empty()) {
            next = count;
        } else {
            // Counted as it ends, on its own thread.
            holders[victim[0]]->given_up = true;
            close_now(holders[victim[0]]->connection);
        }
    }
    trm_mutex_unlock(&threads->mutex);
    return next;
}

void server_threads_progressed(server_threads_t *threads, const clientsv_t *connection) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    trm_mutex_lock(&threads->mutex);
    if (server_thread_arg_t *arg = pending_arg(threads, connection)) {
        // At least 1, since 0 would read as no step taken.
        arg->progress_ms = std::max<uint64_t>(dt_monotonic_ms(), 1);
    }
    trm_mutex_unlock(&threads->mutex);
}

// Tells what server_threads_start was given for this connection. It searches the active list, so
// it also works after authentication; a connection not found there gives false.
bool server_threads_answered(server_threads_t *threads, const clientsv_t *connection) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    bool answered = false;
    trm_mutex_lock(&threads->mutex);
    for (uint64_t i = 0; i < array_get_length(threads->active); ++i) {
        const server_thread_arg_t *arg = arg_at(threads->active, i);
        if (arg->connection == connection) {
            answered = arg->answered;
            break;
        }
    }
    trm_mutex_unlock(&threads->mutex);
    return answered;
}

void server_threads_number(server_threads_t *threads, clientsv_t *connection) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    trm_mutex_lock(&threads->mutex);
    next_number(threads, connection);
    trm_mutex_unlock(&threads->mutex);
}

// Hands the opening over to the caller, once: the pointer is cleared under the mutex, so a second
// call gets null and free_arg does not free what the caller now owns.
void *server_threads_opening(server_threads_t *threads, const clientsv_t *connection) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    void *opening = nullptr;
    trm_mutex_lock(&threads->mutex);
    for (uint64_t i = 0; i < array_get_length(threads->active); ++i) {
        server_thread_arg_t *arg = arg_at(threads->active, i);
        if (arg->connection == connection) {
            opening = arg->opening;
            arg->opening = nullptr;
            break;
        }
    }
    trm_mutex_unlock(&threads->mutex);
    return opening;
}

// Moves a connection from the pending ones to the clients: it can no longer be given up for room,
// and its end is not tallied. True only for the call that moved it.
bool server_threads_authenticated(server_threads_t *threads, const clientsv_t *connection) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    trm_mutex_lock(&threads->mutex);
    server_thread_arg_t *arg = pending_arg(threads, connection);
    if (arg != nullptr) {
        remove_arg(threads->pending, arg);
        // No log yet means that its thread has not registered. It will then find itself not
        // pending and write its "connected" line itself.
        if (arg->log != nullptr) let_log_write(threads, arg);
    }
    trm_mutex_unlock(&threads->mutex);
    return arg != nullptr;
}

// Counts the connections whose thread has registered and not yet finished, unlike
// server_threads_count, which also includes those about to start and those waiting to be joined.
uint64_t server_threads_running(server_threads_t *threads) {
    server_threads_check(threads, TRM_CHECK_GUARDS);
    trm_mutex_lock(&threads->mutex);
    const uint64_t count = array_get_length(threads->active);
    trm_mutex_unlock(&threads->mutex);
    return count;
}

// Stops the record and blocks until every client has ended and been joined. Without a stop request
// to the master or a terminating process, clients get no deadline and the wait lasts until they
// leave by themselves.
void server_threads_destroy(server_threads_t *threads) {
    server_threads_check(threads, TRM_CHECK_DEEP);
    if (threads->cleaner == nullptr) {
        TRM_FAIL("No thread cleaner!");
        return;
    }
    trm_mutex_lock(&threads->mutex);
    // Set before the loop, because terminate_client does nothing without it. A client registering
    // later sees it and gives itself its deadline, so none slips between the two.
    threads->stop = 1;
    for (uint64_t i = 0; i < array_get_length(threads->active); ++i) {
        terminate_client(threads, arg_at(threads->active, i)->connection);
    }
    // With no client left nothing else would wake the cleaner to see the stop.
    condition_signal(&threads->condition);
    trm_mutex_unlock(&threads->mutex);
    trm_thread_join(threads->cleaner);
    threads->cleaner = nullptr;
    array_destroy(threads->pending);
    array_destroy(threads->terminated);
    array_destroy(threads->active);
    condition_finalise(&threads->condition);
    trm_mutex_finalise(&threads->mutex);
    threads->head_guard = SERVER_THREADS_DEAD_HEAD;
    threads->tail_guard = SERVER_THREADS_DEAD_TAIL;
    trm_mem_free(threads);
}

#undef THREADS_LOG
