// The server master and the STOP command.
#include "lib_trelmoor_c/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/pid_file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server_admission.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_retry.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/user.h"

namespace {

constexpr uint32_t kMinimumBacklog = 20;
constexpr int kPollRoundMs = 1000;
constexpr int kHoldRoundMs = 20;
constexpr int kAcceptBatch = 64;   // connections accepted in one round, at most
constexpr uint64_t kPortRetryMs = 1000;
constexpr uint64_t kStopPollMs = 250;
constexpr int kListenFlags = TRM_SOCKET_NODELAY | TRM_SOCKET_REUSEADDR | TRM_SOCKET_KEEPALIVE;
constexpr size_t kMaxCandidates = 50;
constexpr uint64_t kPidLineMax = 80;
constexpr int kTelnetIac = 255;
constexpr int kTelnetWill = 251;
constexpr int kTelnetDont = 254;

const char *noun() { return trm_program_server_noun(false); }
const char *title() { return trm_program_server_noun(true); }
const char *yes_no(bool flag) { return flag ? "Yes" : "No"; }
const char *text_or_none(const char *text) { return text != nullptr ? text : "None"; }
const char *rope_text(const rope_t *rope, const char *fallback) {
    return rope != nullptr ? rope_get_data(rope) : fallback;
}

#define SERVER_LOG(log, level, ...) server_log(log, level, __VA_ARGS__)

bool stop_asked(const trm_server_t *server) { return server->stop_requested.load() || ms_is_terminating(); }

// Waits up to `milliseconds` for the listening socket (when given), another descriptor (`also`,
// when given), a stop request of the master or a termination request of the process. -1 on a
// poll failure (errno says why), else whether the listening socket is readable.
int wait_round(trm_server_t *server, int listener, int milliseconds, int also = -1) {
    pollfd watch[4];
    nfds_t count = 0;
    if (listener >= 0) {
        watch[count++] = {listener, POLLIN, 0};
    }
    if (also >= 0) {
        watch[count++] = {also, POLLIN, 0};
    }
    if (server->wake_fd >= 0) {
        watch[count++] = {server->wake_fd, POLLIN, 0};
    }
    const int termination = ms_termination_fd();
    if (termination >= 0) {
        watch[count++] = {termination, POLLIN, 0};
    }
    const int result = poll(watch, count, milliseconds);
    if (result < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return listener >= 0 && (watch[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

errstack_t *listen_once(trm_server_t *server) {
    // With an unauthenticated limit, connections are taken from the listen queue as they come
    // and wait in the master's own queue for a place (AdmissionQueue); a short listen queue that
    // peers which connect again at once keep full would still drop a client's connection while
    // the master is busy.
    const uint32_t backlog = server->unauthenticated_limit != 0
                                 ? static_cast<uint32_t>(SOMAXCONN)
                                 : std::max(server->max_clients.load(), kMinimumBacklog);
    return trm_socket_listen(rope_text(server->listen_ip, "*"), server->port, backlog, 0, kListenFlags,
                             &server->listener);
}

errstack_t *open_listener(trm_server_t *server) {
    errstack_t *error = listen_once(server);
    if (error != nullptr && server->port_timeout > 0) {
        os_printf(server->initerr, "Trying to acquire port %lu...", static_cast<unsigned long>(server->port));
        os_flush(server->initerr);
        for (uint64_t attempt = 0; error != nullptr && attempt < server->port_timeout; ++attempt) {
            const uint64_t start = dt_monotonic_ms();
            // A stop request cuts the wait short and ends the retries.
            while (!stop_asked(server) && dt_monotonic_ms() - start < kPortRetryMs) {
                wait_round(server, -1, static_cast<int>(kPortRetryMs - (dt_monotonic_ms() - start)));
            }
            if (stop_asked(server)) {
                break;
            }
            es_destroy(error);
            error = listen_once(server);
        }
    }
    if (error != nullptr) {
        es_push(error, "Error creating server socket.");
    }
    return error;
}

void close_listener(trm_server_t *server) {
    if (server->listener != nullptr) {
        trm_socket_destroy(server->listener);
        server->listener = nullptr;
    }
}

const char *article(bool capital) {
    const bool vowel = trm_string_starts_with_vowel(noun());
    return capital ? (vowel ? "An" : "A") : (vowel ? "an" : "a");
}

// Whether the process already runs a master for this PID file; a lock obtained here is
// released again, the master takes it for good once it runs (after becoming a daemon).
errstack_t *check_not_running(trm_server_t *server) {
    uint32_t state = PID_FILE_FAILED;
    uint32_t pid = 0;
    file_object_t *file = nullptr;
    errstack_t *error = pid_file_lock(server->pid_file, server->log, &state, &pid, &file);
    if (error != nullptr) {
        es_push(error, "Error determining if server is already running.");
        return error;
    }
    if (state == PID_FILE_RUNNING) {
        error = es_create(TRM_ERROR_EXISTS,
                          "The %s's PID file \"%s\" contains a PID value of %lu and a process with that PID "
                          "exists.\nIn addition, the PID file is locked.",
                          noun(), server->pid_file, static_cast<unsigned long>(pid));
        es_push(error, "Cannot start %s as %s %s is already running!\n", noun(), article(false), noun());
        return error;
    }
    if (state == PID_FILE_LOCKED) {
        return pid_file_close(file, server->log);
    }
    return nullptr;
}

errstack_t *take_pid_file(trm_server_t *server) {
    uint32_t state = PID_FILE_FAILED;
    uint32_t pid = 0;
    errstack_t *error = pid_file_lock(server->pid_file, server->log, &state, &pid, &server->pid_lock);
    if (error != nullptr) {
        es_push(error, "Error locking pidfile at %s.", server->pid_file);
        return error;
    }
    if (state != PID_FILE_LOCKED) {
        return es_create(TRM_ERROR_EXISTS, "%s %s is already running!", article(true), noun());
    }
    return nullptr;
}

// Group and user changes leave none of root's supplementary groups behind (ms_setgid and
// ms_setuid clear them), so a master started as root keeps no access through them.
errstack_t *change_group(const trm_server_t *server) {
    const char *group = rope_get_data(server->group);
    if (strcmp(group, "*") == 0) {
        return nullptr;
    }
    errstack_t *error = nullptr;
    if (rope_t *user_name = us_parse_group(group)) {
        const char *name = rope_get_data(user_name);
        us_user_t *user = us_lookup(name);
        if (user == nullptr) {
            error = es_create(TRM_ERROR_INVALID, "The username \"%s\" specified in \"group(%s)\" does not exist.",
                              name, name);
        } else {
            if (!ms_setgid(static_cast<gid_t>(us_gid(user)))) {
                error = es_create(TRM_ERROR_SYSTEM,
                                  "The username \"%s\" specified in \"group(%s)\" exists.\nIts group is \"%s\" and "
                                  "its GID is %lu.\nHowever, the process was unable to change to this GID.",
                                  name, name, us_group(user), static_cast<unsigned long>(us_gid(user)));
            }
            us_destroy(user);
        }
        rope_destroy(user_name);
    } else {
        const int64_t gid = ms_group_id(group);
        if (gid < 0) {
            error = es_create(TRM_ERROR_NOT_FOUND, "The group \"%s\" does not exist.", group);
        } else if (!ms_setgid(static_cast<gid_t>(gid))) {
            error = es_create(TRM_ERROR_SYSTEM,
                              "The specified group \"%s\" exists and has a GID of %lu.\nHowever, the process was "
                              "unable to change to this GID.",
                              group, static_cast<unsigned long>(gid));
        }
    }
    if (error != nullptr) {
        es_push(error, "Error changing %s %s process's GID.", "master", noun());
    }
    return error;
}

errstack_t *change_user(const trm_server_t *server) {
    const char *name = rope_get_data(server->user);
    if (strcmp(name, "*") == 0) {
        return nullptr;
    }
    errstack_t *error = nullptr;
    us_user_t *user = us_lookup(name);
    if (user == nullptr) {
        error = es_create(TRM_ERROR_NOT_FOUND, "The user \"%s\" does not exist.", name);
    } else {
        if (!ms_setuid(static_cast<uid_t>(us_uid(user)))) {
            error = es_create(TRM_ERROR_SYSTEM,
                              "The user \"%s\" exists and has a UID of %lu.\nHowever, the process was unable to "
                              "change to this UID.",
                              name, static_cast<unsigned long>(us_uid(user)));
        }
        us_destroy(user);
    }
    if (error != nullptr) {
        es_push(error, "Error changing %s %s process's UID.", "master", noun());
    }
    return error;
}

void close_inbound(trm_server_t *server, clientsv_t *connection) {
    if (errstack_t *error = cs_destroy(connection)) {
        SERVER_LOG(server->log, LOG_LEVEL_SEVERE, "Error closing TCP inbound connection (master %s).", noun());
        es_destroy(error);
    }
}

std::string address_text(const trm_net_addr_t *address, const char *failure) {
    rope_t text;
    rope_init_string(&text, nullptr);
    if (errstack_t *error = trm_net_addr_to_text(address, TRM_NET_ADDR_NUMERIC, &text)) {
        es_destroy(error);
        TRM_FAIL("%s", failure);
    }
    std::string result = rope_get_data(&text);
    rope_fini(&text);
    return result;
}

// A pattern that does not parse counts as a mismatch.
bool matches(const trm_net_addr_t *address, const rope_t *pattern) {
    bool match = false;
    if (errstack_t *error = trm_net_addr_filter_parse(address, rope_get_data(pattern), &match)) {
        es_destroy(error);
        return false;
    }
    return match;
}

// Counts a connection refused at once, when the master keeps a tally; false when it logs its
// own line instead.
bool tallied(trm_server_t *server, trm::UnauthenticatedTally::Kind kind, const clientsv_t *connection) {
    if (server->unauthenticated_limit == 0) {
        return false;
    }
    server->tally->count(kind, server_peer_key(cs_get_remote_address(connection)));
    return true;
}

// The server and client IP checks; a refused connection is logged (or counted) and closed.
bool admit(trm_server_t *server, clientsv_t *connection) {
    const trm_net_addr_t *local = cs_get_local_address(connection);
    const trm_net_addr_t *remote = cs_get_remote_address(connection);
    const bool server_ok = matches(local, server->server_ip);
    const bool client_ok = server_ok && matches(remote, server->client_ip);
    if (server_ok && client_ok) {
        return true;
    }
    if (tallied(server, trm::UnauthenticatedTally::kRefusedPattern, connection)) {
        close_inbound(server, connection);
        return false;
    }
    const std::string server_address = address_text(local, "Bad server network address object.");
    const std::string client_address = address_text(remote, "Bad client network address object.");
    if (!server_ok) {
        SERVER_LOG(server->log, LOG_LEVEL_SEVERE,
                   "The %s rejected a connection from %s to %s because the %s's IP address did not match the master "
                   "%s's IP pattern of\"%s\".",
                   noun(), client_address.c_str(), server_address.c_str(), noun(), noun(),
                   rope_get_data(server->server_ip));
    } else {
        SERVER_LOG(server->log, LOG_LEVEL_SEVERE,
                   "The %s rejected a connection from %s to %s because the client's IP address did not match the "
                   "master %s's Client IP pattern of \"%s\".",
                   noun(), client_address.c_str(), server_address.c_str(), noun(), rope_get_data(server->client_ip));
    }
    if (errstack_t *error = cs_destroy(connection)) {
        SERVER_LOG(server->log, LOG_LEVEL_SEVERE,
                   server_ok ? "Error closing TCP inbound connection after master Client IP pattern failure. %s"
                             : "Error closing TCP inbound connection after master %s IP pattern failure. %s",
                   server_ok ? es_text(error, ES_LAYOUT_ONE_LINE) : noun(),
                   server_ok ? "" : es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
    }
    return false;
}

void serve_inline(trm_server_t *server, clientsv_t *connection) {
    trm_mutex_lock(&server->inline_mutex);
    server->inline_connection = connection;
    const bool stopping = server->stop_requested.load();
    trm_mutex_unlock(&server->inline_mutex);
    if (!stopping) {
        server->connection(server, connection, server->log);
    }
    trm_mutex_lock(&server->inline_mutex);
    server->inline_connection = nullptr;
    trm_mutex_unlock(&server->inline_mutex);
    close_inbound(server, connection);
}

void reject(trm_server_t *server, clientsv_t *connection) {
    if (server->reject != nullptr) {
        server->reject(connection);
    }
    close_inbound(server, connection);
}

// Whether the master is at its client limit: the connection is then turned away (logged, or
// counted with an unauthenticated limit) and closed. Clients count against MaxClients from the
// accept or (with an unauthenticated limit) from their authentication on; the master's only
// thread hands connections over, so the counts only fall until it does.
bool refused_at_limit(trm_server_t *server, clientsv_t *connection) {
    const uint32_t limit = server->max_clients.load();
    if (limit == 0 || server_threads_count_clients(server->threads) < limit) {
        return false;
    }
    if (!tallied(server, trm::UnauthenticatedTally::kRefusedFull, connection)) {
        SERVER_LOG(server->log, LOG_LEVEL_ERROR,
                   "The master %s hit its client limit of %u. As a result, the master %s terminated a connection. To "
                   "increase the client limit, increase the MaxClients setting in the master record of your %s %s "
                   "configuration file.",
                   noun(), limit, noun(), server->name, noun());
    }
    reject(server, connection);
    return true;
}

// Writes the owner's opening to a connection the master keeps; one it cannot be written to is
// closed (and counted as ended with an unauthenticated limit).
bool greeted(trm_server_t *server, clientsv_t *connection) {
    if (server->greet == nullptr || server->greet(connection)) {
        return true;
    }
    tallied(server, trm::UnauthenticatedTally::kEnded, connection);
    close_inbound(server, connection);
    return false;
}

// Serves the connection inline (MaxClients 0) or starts its client thread, which takes over what
// the master kept of its first request.
void hand_over(trm_server_t *server, clientsv_t *connection, bool answered, void *opening = nullptr) {
    const uint32_t limit = server->max_clients.load();
    if (limit == 0) {
        if (opening != nullptr && server->opening_free != nullptr) server->opening_free(opening);
        serve_inline(server, connection);
        return;
    }
    const uint32_t clients = server_threads_count_clients(server->threads);
    if (clients + 1 > server->high_watermark) {
        server->high_watermark = clients + 1;
        SERVER_LOG(server->log, LOG_LEVEL_INFORMATION, "New %s client high watermark reached at %u (of %u).", noun(),
                   clients + 1, limit);
    }
    server_threads_start(server->threads, connection, server->connection, server->unauthenticated_limit != 0,
                         answered, opening);
}

// The tally's summary, once its interval has passed or (`now`) at once.
void log_tally(trm_server_t *server, bool now) {
    if (server->unauthenticated_limit == 0) {
        return;
    }
    const std::string summary = server->tally->take(dt_monotonic_ms(), now);
    if (!summary.empty()) {
        SERVER_LOG(server->log, LOG_LEVEL_WARNING, "%s", summary.c_str());
    }
}

void periodic(trm_server_t *server, uint64_t count) {
    ms_check_pending_signals(false);
    if (server->periodic != nullptr) {
        server->periodic(server, count);
    }
    log_tally(server, false);
    log_flush(server->log);
}

// Accepts the next connection: false when the accept failed (it is logged), else the
// connection in *out when it passes the IP checks, or null.
bool accept_one(trm_server_t *server, clientsv_t **out) {
    *out = nullptr;
    clientsv_t *connection = nullptr;
    if (errstack_t *failure = cs_accept(server->listener, server->timeout_ms, server->log, &connection)) {
        SERVER_LOG(server->log, LOG_LEVEL_SEVERE, "Error accepting a TCP inbound connection (master %s). %s", noun(),
                   es_text(failure, ES_LAYOUT_ONE_LINE));
        es_destroy(failure);
        return false;
    }
    if (admit(server, connection)) *out = connection;
    return true;
}

// Connections accepted and waiting for a place among those that have not authenticated (with an
// unauthenticated limit): taken from the listen queue while there is room and greeted, so that
// the next place can go to the one the admission rules choose rather than to the one that
// connected first. The master reads a peer's whole answer to the greeting and replies to it
// itself (with an answered function), and then serves its whole first request too (with a
// requested function): a client goes on at once to the steps only it can take, and a peer that
// answers, or sends a copy of a client's first request, and stalls never takes a place; until
// it sends its next step it gives way past its fair time as any other does. While the queue is
// full and no queued connection may give way, the listen queue keeps the newcomers.
class AdmissionQueue {
public:
    explicit AdmissionQueue(trm_server_t *server) : server_(server) {}
    ~AdmissionQueue() {
        while (!line_.empty()) end(line_.size() - 1, false);
    }
    AdmissionQueue(const AdmissionQueue &) = delete;
    AdmissionQueue &operator=(const AdmissionQueue &) = delete;

    bool empty() const { return line_.empty(); }
    bool full() const { return line_.size() >= std::max<uint32_t>(server_->queued_max, 1); }
    // Readable when a queued peer has sent something new.
    int watch() const { return line_.watch(); }

    // Takes in what the listen queue holds while there is room, a batch at most: each is refused
    // at the client limit or greeted and queued. False when an accept failed.
    bool take(int listener) {
        for (int i = 0; i < kAcceptBatch && !full() && (i == 0 || wait_round(server_, listener, 0) == 1); ++i) {
            clientsv_t *connection = nullptr;
            if (!accept_one(server_, &connection)) return false;
            if (connection == nullptr || refused_at_limit(server_, connection) || !greeted(server_, connection)) {
                continue;
            }
            const uint64_t now = dt_monotonic_ms();
            line_.add(Queued{connection, now, now, false, false, nullptr},
                      trm_socket_get_descriptor(cs_get_socket(connection)),
                      server_peer_key(cs_get_remote_address(connection)));
        }
        return true;
    }
    // Looks at what queued peers have sent since the last look: a whole answer to the greeting is
    // read and replied to, and what a peer sends after that reply, or a command line that is no
    // such answer, is its going on.
    void look() {
        std::vector<size_t> gone;
        line_.look_each([&](size_t at, const char *bytes, size_t length) {
            if (line_.at(at).answered) return;
            if (length == 0) {
                gone.push_back(at);
            } else if (!step(at, bytes, length)) {
                gone.push_back(at);
            }
        });
        // From the last, so that the indexes of the others hold; a socket may have been told of
        // twice.
        std::sort(gone.rbegin(), gone.rend());
        gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
        for (size_t at : gone) end(at, false);
    }
    // With the queue full, makes room for the newcomers waiting in the listen queue: queued
    // connections past their fair time give way, one for each newcomer; and those that have not
    // gone on within opening_ms (of their accept, or of their first request served) are closed
    // whether or not room is short.
    void make_room(int listener) {
        // What came while the master accepted and handed over is weighed first: a client whose
        // next step is in its socket by now has not stalled, however late the master is to it.
        look();
        const uint64_t now = dt_monotonic_ms();
        std::vector<size_t> going;
        std::vector<size_t> late;
        std::vector<server_opening_t> held;
        for (size_t at = 0; at < line_.size(); ++at) {
            const Queued &q = line_.item(at);
            const bool gone_on = line_.at(at).answered;
            // Once the master has served its first request, its next step has the whole limit
            // again, as each step a connection function reads of an opening has: a client slow
            // to send it (a loaded host) is not closed for the time its earlier steps took.
            const uint64_t since = q.served ? q.step_ms : q.accepted_ms;
            if (!gone_on && server_->opening_ms != 0 && now - std::min(now, since) > server_->opening_ms) {
                late.push_back(at);
            }
            held.push_back({line_.at(at).peer, q.step_ms, gone_on});
        }
        if (full()) {
            const uint64_t waiting = server_listen_waiting(listener);
            if (waiting != 0) {
                const uint64_t fair = server_fair_ms(waiting, std::max<uint32_t>(server_->queued_max, 1));
                going = server_giving_way(held.data(), held.size(), std::min<uint64_t>(waiting, kAcceptBatch), fair,
                                          now);
            }
        }
        std::vector<std::pair<size_t, bool>> closing;
        for (size_t at : late) closing.push_back({at, false});
        for (size_t at : going) {
            if (std::find(late.begin(), late.end(), at) == late.end()) closing.push_back({at, true});
        }
        std::sort(closing.rbegin(), closing.rend());
        for (const auto &[at, given_up] : closing) end(at, given_up);
    }
    // Hands queued connections that have gone on over while places may be had and the master is
    // below its client limit (a greeted connection waits for a client to end rather than being
    // told the server is full after its greeting); how many.
    uint64_t hand_over_some() {
        uint64_t handed = 0;
        const uint32_t limit = server_->max_clients.load();
        while (!line_.empty() && server_threads_count_clients(server_->threads) < limit) {
            const size_t next = server_threads_make_room(server_->threads, server_->unauthenticated_limit,
                                                         line_.queued(), line_.size());
            if (next >= line_.size()) break;
            const Queued q = line_.remove(next);
            hand_over(server_, q.connection, q.answered, q.opening);
            ++handed;
        }
        return handed;
    }

private:
    struct Queued {
        clientsv_t *connection;
        uint64_t accepted_ms;
        uint64_t step_ms;   // its last step: its accept, its answer to the greeting, its first request
        bool answered;      // its whole answer read and replied to
        bool served;        // its first request read and answered too
        void *opening;      // what serving that request kept for the connection function
    };

    // A queued peer's new bytes: false when its connection is to end. What a peer sent after a
    // step the master answered is in the socket already and brings no news of its own, so it is
    // looked at again at once.
    bool step(size_t at, const char *bytes, size_t length) {
        Queued &q = line_.item(at);
        const int socket = trm_socket_get_descriptor(cs_get_socket(q.connection));
        if (!q.answered && server_->answered != nullptr) {
            const size_t answer = server_->answered(bytes, length);
            if (answer == SERVER_ANSWER_NONE) return true;
            if (answer == SERVER_ANSWER_OTHER) {
                line_.answer(at);
                return true;
            }
            // Its whole answer is in the socket: read it (nothing of this connection is buffered
            // yet) and reply.
            char taken[SERVER_LOOK_BYTES];
            if (answer > sizeof taken || recv(socket, taken, answer, MSG_DONTWAIT) != static_cast<ssize_t>(answer) ||
                server_->reply == nullptr || !server_->reply(q.connection)) {
                return false;
            }
            q.answered = true;
            q.step_ms = dt_monotonic_ms();
            char more[SERVER_LOOK_BYTES];
            const ssize_t seen = recv(socket, more, sizeof more, MSG_PEEK | MSG_DONTWAIT);
            return seen <= 0 || first_request(at, more, static_cast<size_t>(seen));
        }
        return first_request(at, bytes, length);
    }
    // What a queued peer sent after the reply to its answer: its first request, which the master
    // serves once it is whole (with a requested function); anything after that, or a request the
    // connection function must serve, is its going on. False when its connection is to end.
    bool first_request(size_t at, const char *bytes, size_t length) {
        Queued &q = line_.item(at);
        if (q.served || server_->answered == nullptr || server_->requested == nullptr ||
            server_->serve_request == nullptr) {
            line_.answer(at);
            return true;
        }
        const size_t request = server_->requested(bytes, length);
        if (request == SERVER_ANSWER_NONE) return true;
        if (request == SERVER_ANSWER_OTHER) {
            line_.answer(at);
            return true;
        }
        server_threads_number(server_->threads, q.connection);
        if (!server_->serve_request(server_, q.connection, &q.opening)) return false;
        q.served = true;
        q.step_ms = dt_monotonic_ms();
        // Its next step, sent already (in the socket, or read in with the request).
        if (cs_poll(q.connection) == 1) line_.answer(at);
        return true;
    }
    // A queued connection that ends before it had a place, given up for a newer one or not. One
    // given up before it answered the greeting is told, as a connection the server has no room for
    // is, so that a client among them tries again rather than failing.
    void end(size_t at, bool given_up) {
        const Queued q = line_.remove(at);
        server_->tally->count(given_up ? trm::UnauthenticatedTally::kEndedGivenUp : trm::UnauthenticatedTally::kEnded,
                              server_peer_key(cs_get_remote_address(q.connection)));
        if (given_up && !q.answered && server_->reject != nullptr) server_->reject(q.connection);
        if (q.opening != nullptr && server_->opening_free != nullptr) server_->opening_free(q.opening);
        close_inbound(server_, q.connection);
    }

    trm_server_t *server_;
    AdmissionLine<Queued> line_;
};

errstack_t *accept_loop(trm_server_t *server) {
    errstack_t *error = nullptr;
    uint64_t count = 0;
    const int listener = trm_socket_get_descriptor(server->listener);
    const bool queued = server->unauthenticated_limit != 0 && server->max_clients.load() != 0;
    AdmissionQueue queue(server);
    // A failed accept (no descriptor left, say) leaves the connection in the listen queue, where
    // the listening socket stays readable: the next accept waits a round rather than failing
    // again at once, a line in the log each time.
    bool accept_failed = false;
    for (;;) {
        // While the queue is full, newcomers stay in the listen queue: it is looked at again
        // each little while, as the places and the queue are weighed again.
        if (queued) queue.make_room(listener);
        const bool listen = !accept_failed && !(queued && queue.full());
        const int ready = wait_round(server, listen ? listener : -1,
                                     queue.empty() || accept_failed ? kPollRoundMs : kHoldRoundMs, queue.watch());
        accept_failed = false;
        if (ready < 0) {
            error = es_create_errno("Socket read poll error.");
            SERVER_LOG(server->log, LOG_LEVEL_SEVERE, "%s", es_text(error, ES_LAYOUT_ONE_LINE));
            break;
        }
        if (stop_asked(server)) {
            break;
        }
        periodic(server, count);
        if (stop_asked(server)) {
            continue;
        }
        if (queued) {
            queue.look();
            if (ready == 1) accept_failed = !queue.take(listener);
            count += queue.hand_over_some();
            continue;
        }
        if (ready == 0) {
            continue;
        }
        clientsv_t *connection = nullptr;
        accept_failed = !accept_one(server, &connection);
        if (connection == nullptr) {
            continue;
        }
        ++count;
        if (!refused_at_limit(server, connection) && greeted(server, connection)) {
            hand_over(server, connection, false);
        }
    }
    return error;
}

errstack_t *run_master(trm_server_t *server) {
    errstack_t *error = nullptr;
    if (server->pid_file != nullptr) {
        error = take_pid_file(server);
    }
    if (error == nullptr) {
        error = change_group(server);
    }
    if (error == nullptr) {
        error = change_user(server);
    }
    if (error == nullptr && server->max_memory != 0 && server->set_memory != nullptr) {
        server->set_memory(server->max_memory);
    }
    if (error == nullptr) {
        const char *directory = rope_get_data(server->server_dir);
        error = ms_chdir(directory, rope_get_length(server->server_dir));
        if (error != nullptr) {
            es_push(error,
                    "Error attempting to set the current directory to  \"%s\" as specified in the %s's "
                    "configuration.",
                    directory, noun());
        }
    }
    if (error != nullptr) {
        return error;
    }
    if (server->background) {
        os_printf(server->initerr, "The %s %s process was successfully started.\n", server->name, noun());
        os_printf(server->initerr, "The process ID of the master %s process is %lu.\n", noun(),
                  static_cast<unsigned long>(ms_getpid()));
        os_flush(server->initerr);
    }
    server->threads = server_threads_create(server->log, server->hard_timeout, server);
    if (server->threads == nullptr) {
        error = es_create(TRM_ERROR_NO_MEMORY, "Out of memory or other system resources.");
        es_push(error, "Error launching thread.");
        return error;
    }
    periodic(server, 0);
    error = accept_loop(server);
    close_listener(server);
    if (ms_is_terminating()) {
        SERVER_LOG(server->log, LOG_LEVEL_NOTICE,
                   ms_is_hard_terminating() ? "Received HARD termination signal. Immediately shutting down ..."
                                            : "Received SOFT termination signal. Cancelling operations before "
                                              "shutting down ...");
        rope_t *signal_text = ms_signal_text(ms_termination_signal());
        SERVER_LOG(server->log, LOG_LEVEL_NOTICE, "Termination signal: %s.", rope_get_data(signal_text));
        rope_destroy(signal_text);
    } else if (server->stop_requested.load()) {
        SERVER_LOG(server->log, LOG_LEVEL_NOTICE, "Stop requested. %s",
                   server->stop_immediate.load() ? "Immediately shutting down ..."
                                                 : "Cancelling operations before shutting down ...");
    }
    server_threads_destroy(server->threads);
    server->threads = nullptr;
    log_tally(server, true);
    return error;
}

}  // namespace

void server_check(const trm_server_t *server) {
    if (server == nullptr) {
        TRM_FAIL("Server is NULL.");
        return;
    }
    if (server->head_guard != SERVER_GUARD_HEAD) TRM_FAIL("Server Mag1.");
    if (server->name == nullptr) TRM_FAIL("Server name is NULL.");
    if (server->log == nullptr) TRM_FAIL("Server log is NULL.");
    if (server->initerr == nullptr) TRM_FAIL("Server initerr is NULL.");
    if (server->diagnostics == nullptr) TRM_FAIL("Server diag is NULL.");
    if (server->server_ip == nullptr) TRM_FAIL("Server IP is NULL.");
    if (server->client_ip == nullptr) TRM_FAIL("Client IP is NULL.");
    if (server->port > 65535) TRM_FAIL("Server port not in [0,65535].");
    if (server->server_dir == nullptr) TRM_FAIL("Server Dir is NULL.");
    if (server->user == nullptr) TRM_FAIL("Server user is NULL.");
    if (server->group == nullptr) TRM_FAIL("Server group is NULL.");
    if (server->connection == nullptr) TRM_FAIL("Server connection is NULL.");
    if (server->tail_guard != SERVER_GUARD_TAIL) TRM_FAIL("Server Mag2.");
}

trm_server_t *server_create(void) {
    auto *server = new (trm_mem_alloc(sizeof(trm_server_t))) trm_server_t();
    server->head_guard = SERVER_GUARD_HEAD;
    server->tail_guard = SERVER_GUARD_TAIL;
    server->name = "Generic Server";
    server->queued_max = SERVER_QUEUED_MAX;
    server->server_ip = rope_create("*");
    server->client_ip = rope_create("*");
    server->server_dir = rope_create(".");
    server->user = rope_create("*");
    server->group = rope_create("*");
    server->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    trm_mutex_initialise(&server->inline_mutex, "server inline connection mutex", TRM_MUTEX_LEVEL_ANY);
    server->tally = std::make_unique<trm::UnauthenticatedTally>("Connections");
    return server;
}

void server_destroy(trm_server_t *server) {
    if (server == nullptr || server->head_guard != SERVER_GUARD_HEAD || server->tail_guard != SERVER_GUARD_TAIL) {
        TRM_FAIL("Server Mag1.");
        return;
    }
    if (server->pid_lock != nullptr) {
        if (errstack_t *error = pid_file_unlock(server->pid_lock, server->log)) {
            if (server->log != nullptr) {
                SERVER_LOG(server->log, LOG_LEVEL_WARNING, "%s\n", es_text(error, ES_LAYOUT_ONE_LINE));
            }
            es_destroy(error);
        }
        server->pid_lock = nullptr;
    }
    close_listener(server);
    for (rope_t *rope : {server->listen_ip, server->server_ip, server->client_ip, server->server_dir, server->user,
                         server->group}) {
        if (rope != nullptr) {
            rope_destroy(rope);
        }
    }
    if (server->wake_fd >= 0) {
        close(server->wake_fd);
    }
    trm_mutex_finalise(&server->inline_mutex);
    server->head_guard = 0;
    server->tail_guard = 0;
    server->~trm_server_t();
    trm_mem_free(server);
}

errstack_t *server_start(trm_server_t *server) {
    server_check(server);
    errstack_t *error = nullptr;
    if (server->needs_super && !ms_is_root()) {
        error = es_create(TRM_ERROR_SUPERUSER,
                          "The %s configuration you specified requires superuser powers to operate effectively (see "
                          "the NeedsSuper field).\nThe current process does not have such powers and so the %s will "
                          "not be started.",
                          noun(), noun());
    }
    if (error == nullptr && server->pid_file != nullptr) {
        error = check_not_running(server);
    }
    if (error == nullptr) {
        error = open_listener(server);
    }
    if (error == nullptr) {
        if (server->background) {
            os_printf(server->initerr, "%s %s will be started in the background.\n", server->name, noun());
            os_flush(server->initerr);
            if (ms_daemon() < 0) {
                error = es_create_errno("Could not daemonise %s %s (the daemon() call failed).", server->name, noun());
            } else {
                ms_start_signal_handling();
            }
        }
        if (error == nullptr) {
            error = run_master(server);
        }
    }
    close_listener(server);
    if (error != nullptr) {
        es_push(error, "Error starting the server.");
    }
    return error;
}

void server_request_stop(trm_server_t *server, bool immediate) {
    server_check(server);
    if (immediate) {
        server->stop_immediate.store(true);
    }
    server->stop_requested.store(true);
    if (server->wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(server->wake_fd, &one, sizeof one);
    }
    trm_mutex_lock(&server->inline_mutex);
    if (server->inline_connection != nullptr) {
        cs_set_timeout(server->inline_connection, immediate ? 0 : server->hard_timeout);
        if (immediate) {
            trm_socket_shutdown(cs_get_socket(server->inline_connection), SHUT_RDWR);
        }
    }
    trm_mutex_unlock(&server->inline_mutex);
}

void server_set_max_clients(trm_server_t *server, uint32_t n) {
    server_check(server);
    if (n == 0) {
        TRM_FAIL("Attempted to set MaxClients to 0.");
        return;
    }
    const uint32_t before = server->max_clients.exchange(n);
    SERVER_LOG(server->log, LOG_LEVEL_NOTICE, "Server setting MaxClients changed from %u to %u.", before, n);
    server_threads_t *threads = server->threads;
    SERVER_LOG(server->log, LOG_LEVEL_NOTICE, "Current server connection count is %u.",
               threads != nullptr ? server_threads_count(threads) : 0);
}

void server_connection_authenticated(trm_server_t *server, const clientsv_t *connection) {
    // A master a test drives by hand, without server_start, has neither limit nor threads.
    if (server->unauthenticated_limit != 0 && server->threads != nullptr) {
        server_threads_authenticated(server->threads, connection);
    }
}

void server_connection_progressed(trm_server_t *server, const clientsv_t *connection) {
    if (server->unauthenticated_limit != 0 && server->threads != nullptr) {
        server_threads_progressed(server->threads, connection);
    }
}

bool server_connection_answered(trm_server_t *server, const clientsv_t *connection) {
    return server->answered != nullptr && server->threads != nullptr &&
           server_threads_answered(server->threads, connection);
}

void *server_connection_opening(trm_server_t *server, const clientsv_t *connection) {
    return server->serve_request != nullptr && server->threads != nullptr
               ? server_threads_opening(server->threads, connection)
               : nullptr;
}

void server_log(log_t *log, int level, const char *format, ...) {
    char line[LOG_MESSAGE_SIZE];
    const int prefix = snprintf(line, sizeof line, "[%d] ", 0);
    va_list args;
    va_start(args, format);
    vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
    log_printf(log, level, __FILE__, __func__, __LINE__, "%s", line);
}

void server_print_start(trm_server_t *server) {
    server_check(server);
    log_t *log = server->log;
    char size[MISC_TEXT_SIZE];
    SERVER_LOG(log, LOG_LEVEL_NOTICE, "==========(%s Master %s Started)==========", server->name, title());
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Server name        = %s", server->name);
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Background?        = %s", yes_no(server->background));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Listen IP          = %s", rope_text(server->listen_ip, "*"));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Server IP          = %s", rope_get_data(server->server_ip));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Client IP          = %s", rope_get_data(server->client_ip));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Port               = %lu", static_cast<unsigned long>(server->port));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Max clients        = %u", server->max_clients.load());
    if (server->max_memory == SERVER_NO_MEMORY_LIMIT) {
        SERVER_LOG(log, LOG_LEVEL_DEBUG, "Max memory         = No limit");
    } else {
        SERVER_LOG(log, LOG_LEVEL_DEBUG, "Max memory         = %s", misc_size_text(server->max_memory, size));
    }
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Server dir         = %s", rope_get_data(server->server_dir));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Logfile            = %s", text_or_none(server->log_file));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "PID file           = %s", text_or_none(server->pid_file));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "User               = %s", rope_get_data(server->user));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Group              = %s", rope_get_data(server->group));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Superuser?         = %s", yes_no(server->needs_super));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Port timeout       = %lu", static_cast<unsigned long>(server->port_timeout));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Timeout ms         = %lu", static_cast<unsigned long>(server->timeout_ms));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Periodic fn?       = %s", yes_no(server->periodic != nullptr));
    SERVER_LOG(log, LOG_LEVEL_DEBUG, "Setmem   fn?       = %s", yes_no(server->set_memory != nullptr));
}

void server_print_stop(trm_server_t *server) {
    server_check(server);
    SERVER_LOG(server->log, LOG_LEVEL_NOTICE, "==========(%s Master %s Stopped)==========", server->name, title());
}

void server_print_parameters(os_t *stream, const trm_server_t *server) {
    server_check(server);
    char size[MISC_TEXT_SIZE];
    os_write_string(stream, "Server Parameters\n");
    os_write_string(stream, "-----------------\n");
    os_printf(stream, "Server name   = %s\n", server->name);
    os_printf(stream, "Background?   = %s\n", yes_no(server->background));
    os_printf(stream, "Listen IP     = %s\n", rope_text(server->listen_ip, "*"));
    os_printf(stream, "Server IP     = %s\n", rope_get_data(server->server_ip));
    os_printf(stream, "Client IP     = %s\n", rope_get_data(server->client_ip));
    os_printf(stream, "Port          = %lu\n", static_cast<unsigned long>(server->port));
    os_printf(stream, "Max clients   = %u\n", server->max_clients.load());
    os_write_string(stream, "Max memory    = ");
    if (server->max_memory == SERVER_NO_MEMORY_LIMIT) {
        os_write_string(stream, "No limit\n");
    } else {
        os_printf(stream, "%s\n", misc_size_text(server->max_memory, size));
    }
    os_printf(stream, "Server dir    = %s\n", rope_get_data(server->server_dir));
    os_printf(stream, "Logfile       = %s\n", text_or_none(server->log_file));
    os_printf(stream, "PID file      = %s\n", text_or_none(server->pid_file));
    os_printf(stream, "User          = %s\n", rope_get_data(server->user));
    os_printf(stream, "Group         = %s\n", rope_get_data(server->group));
    os_printf(stream, "Superuser?    = %s\n", yes_no(server->needs_super));
    os_printf(stream, "Port timeout  = %lu\n", static_cast<unsigned long>(server->port_timeout));
    os_printf(stream, "Timeout ms    = %lu\n", static_cast<unsigned long>(server->timeout_ms));
    os_printf(stream, "HardTimeout s = %lu\n", static_cast<unsigned long>(server->hard_timeout));
    os_printf(stream, "Periodic fn?  = %s\n", yes_no(server->periodic != nullptr));
    os_printf(stream, "Setmem   fn?  = %s\n", yes_no(server->set_memory != nullptr));
}

bool server_read_command(is_t *input, rope_t *line) {
    rope_clear(line);
    // The kept bytes are gathered here and given to the rope at once, not a byte at a time.
    char kept[SERVER_COMMAND_LINE_MAX];
    uint64_t used = 0;
    uint64_t taken = 0;   // bytes of the line so far, dropped ones included
    for (;;) {
        if (is_eof(input)) {
            return false;
        }
        const int c = is_next(input);
        if (c == '\n') {
            rope_append_bytes(line, kept, used);
            rope_trim_left(line);
            rope_trim_right(line);
            return true;
        }
        if (++taken > SERVER_COMMAND_LINE_MAX) {
            return false;
        }
        if (c == kTelnetIac) {
            // A negotiation: the command byte, and for WILL, WONT, DO and DONT the option too.
            if (is_eof(input)) {
                continue;
            }
            const int command = is_next(input);
            ++taken;
            if (command >= kTelnetWill && command <= kTelnetDont && !is_eof(input)) {
                is_advance(input);
                ++taken;
            }
            continue;
        }
        if (c >= 32 && c <= 126) {
            kept[used++] = static_cast<char>(c);   // used < taken: within the line's bytes
        }
    }
}

// ---------------------------------------------------------------------------------------
// The STOP command

namespace {

// Writes a line of guidance; a fault line ("S:") also counts one error.
__attribute__((format(printf, 3, 4))) void say(os_t *stream, uint32_t *errors, const char *format, ...) {
    va_list args;
    va_start(args, format);
    os_vprintf(stream, format, args);
    va_end(args);
    if (format[0] == 'S' && format[1] == ':') {
        ++*errors;
    }
}

std::vector<std::string> candidate_paths(const char *const *names) {
    std::vector<std::string> paths;
    auto add = [&paths](std::string path) {
        if (paths.size() >= kMaxCandidates) {
            TRM_FAIL("Pathname array overflow.");
            return;
        }
        paths.push_back(std::move(path));
    };
    for (const char *const *name = names; *name != nullptr; ++name) {
        rope_t *absolute = pathname_make_absolute(*name);
        add(rope_get_data(absolute));
        rope_destroy(absolute);
    }
    char current[US_NAME_BUFFER];
    if (us_user_t *user = us_lookup(us_cur(current))) {
        for (const char *const *name = names; *name != nullptr; ++name) {
            add(std::string(us_home(user)) + *name);
        }
        us_destroy(user);
    }
    if (ms_is_root()) {
        for (const char *const *name = names; *name != nullptr; ++name) {
            add(std::string("/var/run/") + *name);
        }
    }
    return paths;
}

// Whether another process holds a lock on the open file, found without taking one: taking it
// would succeed on a stale file and write nothing useful, and a lock taken and dropped here
// could race with a master starting up. *holder is the holder's process when the system says.
bool lock_is_held(file_object_t *file, pid_t *holder, int *err) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    *holder = 0;
    *err = 0;
    if (trm_retry_eintr([&] { return fcntl(file_get_descriptor(file), F_GETLK, &probe); }) != 0) {
        *err = errno;
        return false;
    }
    if (probe.l_type == F_UNLCK) {
        return false;
    }
    *holder = probe.l_pid;
    return true;
}

}  // namespace

void server_stop_command(os_t *stream, uint32_t *errors, const char *const *candidates, const char *variable,
                         const char *second_variable, const char *name, char severity) {
    if (severity != SERVER_STOP_SOFT && severity != SERVER_STOP_HARD) {
        TRM_FAIL("Severity flag is invalid");
        return;
    }
    std::string pid_path;
    const char *from_variable = nullptr;
    const char *value = getenv(variable);
    if (value != nullptr) {
        from_variable = variable;
    } else if (second_variable != nullptr && (value = getenv(second_variable)) != nullptr) {
        from_variable = second_variable;
    }
    if (from_variable != nullptr) {
        if (!file_is_openable(value)) {
            say(stream, errors, "S: The environment variable %s was found\n", from_variable);
            os_printf(stream, "   and translated to \"%s\".\n", value);
            os_write_string(stream,
                            "   However, that file does not exist.\n   This suggests that the environment variable\n"
                            "   does not point to the PID file.\n");
            return;
        }
        pid_path = value;
    } else {
        const std::vector<std::string> paths = candidate_paths(candidates);
        for (const std::string &path : paths) {
            if (file_is_openable(path.c_str())) {
                pid_path = path;
                break;
            }
        }
        if (pid_path.empty()) {
            say(stream, errors,
                "S: Could not find a PID file to identify the %s process to stop.\n"
                "   This suggests that either the %s did not write a PID file, or\n"
                "   that the PID file was written in a non-obvious (to %s) place.\n"
                "   searched the following places for the PID file:\n"
                "      The environment variable %s (not defined).\n",
                noun(), noun(), name, variable);
            for (const std::string &path : paths) {
                os_printf(stream, "      \"%s\"\n", path.c_str());
            }
            os_printf(stream,
                      "   The name of the %s PID file is determined by the PIDFile field\n"
                      "   of the master record in your %s configuration file. To use this\n"
                      "   STOP command, you should set the field to be one of the filenames\n"
                      "   above or set the environment variable above to the PID filename\n"
                      "   you have chosen.\n",
                      name, noun());
            return;
        }
    }
    os_printf(stream, "Using PID file \"%s\".\n", pid_path.c_str());

    file_object_t *file = nullptr;
    if (errstack_t *error = file_open(&file, pid_path.c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED)) {
        say(stream, errors, "S: %s", es_text(error, ES_LAYOUT_PEOPLE));
        es_destroy(error);
        return;
    }
    char text[kPidLineMax + 1] = {};
    uint64_t count = 0;
    errstack_t *error = file_read(file, text, kPidLineMax, &count);
    pid_t holder = 0;
    int lock_error = 0;
    const bool locked = error == nullptr && lock_is_held(file, &holder, &lock_error);
    if (errstack_t *closing = file_close(file)) {
        error = es_keep_first(error, closing);
    }
    if (error != nullptr) {
        say(stream, errors, "S: %s", es_text(error, ES_LAYOUT_PEOPLE));
        es_destroy(error);
        return;
    }
    // The master writes its number zero-padded; a hand-written file may end in a line feed.
    text[std::min<uint64_t>(count, kPidLineMax)] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
    if (text[0] == '\0') {
        say(stream, errors, "S: The %s was not running (PID file is empty).\n", noun());
        return;
    }
    uint32_t pid = 0;
    if (trm_string_parse_uint32(text, &pid) != nullptr || pid == 0) {
        say(stream, errors,
            "S: An attempt was made to read the PID file \"%s\".\n"
            "   However, the PID file's first line did not consist of a decimal\n"
            "   PID number. This suggests that the PID file is corrupted.\n",
            pid_path.c_str());
        return;
    }
    // Only the process that holds the file's lock is the master: the number in a file whose
    // lock is free may by now belong to any process.
    if (lock_error != 0) {
        say(stream, errors, "S: Error checking the lock of PID file \"%s\": %s.\n", pid_path.c_str(),
            trm_strerror(lock_error));
        return;
    }
    if (!locked) {
        say(stream, errors, "S: The %s was not running (PID file is not locked).\n", noun());
        return;
    }
    if (holder > 0 && static_cast<uint32_t>(holder) != pid) {
        say(stream, errors,
            "S: The PID file contained a PID value of %lu.\n"
            "   However, the PID file is locked by the process with PID %lu.\n"
            "   You should verify which process is the %s\n"
            "   %s and then attempt to terminate it yourself.\n",
            static_cast<unsigned long>(pid), static_cast<unsigned long>(holder), name, noun());
        return;
    }
    if (!ms_process_exists(static_cast<pid_t>(pid))) {
        say(stream, errors,
            "S: The PID file contained a PID value of %lu.\n"
            "   However, no process could be found with that PID.\n"
            "   Either the %s has already terminated, or the\n"
            "   %s wrote its PID to a different PID file.\n",
            static_cast<unsigned long>(pid), noun(), noun());
        return;
    }
    if (!ms_signal_process(static_cast<pid_t>(pid), static_cast<uint8_t>(severity))) {
        say(stream, errors,
            "S: The PID file contained a PID value of %lu.\n"
            "   A process was found with that PID. However, the\n"
            "   attempt to terminate the process failed.\n"
            "   You should verify that the process is the %s\n"
            "   %s and then attempt to terminate it yourself.\n",
            static_cast<unsigned long>(pid), name, noun());
        return;
    }
    os_printf(stream,
              severity == SERVER_STOP_SOFT ? "The %s will stop after cancelling any current operations...\n"
                                           : "The %s will stop immediately...\n",
              noun());
    os_flush(stream);
    while (ms_process_exists(static_cast<pid_t>(pid))) {
        ms_sleep_ms(kStopPollMs);
    }
    os_printf(stream, "The %s %s (PID=%lu) was successfully stopped.\n", name, noun(), static_cast<unsigned long>(pid));
}

#undef SERVER_LOG
