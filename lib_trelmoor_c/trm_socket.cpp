// TCP sockets: connect over every resolved address, listen, accept, wait, read and write.
#include "lib_trelmoor_c/trm_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_retry.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"

namespace {

// The setsockopt result is dropped, so a flag the system refuses leaves the socket usable without
// it. Options from a table go through set_table_option instead, which reports a failure.
void set_int_option(int descriptor, int level, int name, int value) {
    trm_retry_eintr([&] { return setsockopt(descriptor, level, name, &value, sizeof value); });
}

// Reads the descriptor's flags and changes just the O_NONBLOCK bit, so the other status flags
// survive. When F_GETFL fails the mode stays as it was and the caller isn't told.
void set_nonblocking(int descriptor, bool on) {
    const int current = trm_retry_eintr([&] { return fcntl(descriptor, F_GETFL); });
    if (current == -1) {
        return;
    }
    const int wanted = on ? (current | O_NONBLOCK) : (current & ~O_NONBLOCK);
    // Skips the second system call when the descriptor is already in the wanted mode.
    if (wanted != current) {
        trm_retry_eintr([&] { return fcntl(descriptor, F_SETFL, wanted); });
    }
}

// The flags other than NONBLOCK; REUSEADDR only where the caller asks for it (listening).
void apply_flags(int descriptor, int32_t flags, bool reuse) {
    // Flags can only switch an option on. An absent flag leaves the system's setting alone, so
    // calling this again with fewer flags turns nothing off.
    if (flags & TRM_SOCKET_NODELAY) {
        set_int_option(descriptor, IPPROTO_TCP, TCP_NODELAY, 1);
    }
    if (reuse && (flags & TRM_SOCKET_REUSEADDR)) {
        set_int_option(descriptor, SOL_SOCKET, SO_REUSEADDR, 1);
    }
    if (flags & TRM_SOCKET_KEEPALIVE) {
        set_int_option(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1);
    }
    if (flags & TRM_SOCKET_SNDBUF) {
        set_int_option(descriptor, SOL_SOCKET, SO_SNDBUF, TRM_SOCKET_SNDBUF_SIZE);
    }
    if (flags & TRM_SOCKET_RCVBUF) {
        set_int_option(descriptor, SOL_SOCKET, SO_RCVBUF, TRM_SOCKET_RCVBUF_SIZE);
    }
}

// How set_table_option compares the value read back with the value set: not at all, as true or
// false, as twice the value, or as exactly the same value.
enum class Verify { none, boolean, buffer, equal };

// The setsockopt level and option name behind one table key, with the rule for checking it
// afterwards.
struct SocketOption {
    int level;
    int name;
    Verify verify;
};

// Maps a table key to the system's option. A new key needs a case here and the Verify rule that
// matches how the kernel reports that option back.
SocketOption socket_option(uint32_t key) {
    switch (key) {
    case TRM_SOCKET_OPTION_NODELAY:
        return {IPPROTO_TCP, TCP_NODELAY, Verify::boolean};
    case TRM_SOCKET_OPTION_REUSEADDR:
        return {SOL_SOCKET, SO_REUSEADDR, Verify::boolean};
    case TRM_SOCKET_OPTION_KEEPALIVE:
        return {SOL_SOCKET, SO_KEEPALIVE, Verify::boolean};
    case TRM_SOCKET_OPTION_NONBLOCK:
        // A descriptor flag rather than a socket option: set_table_option handles this key through
        // fcntl and returns before level and name could reach setsockopt.
        return {0, O_NONBLOCK, Verify::none};
    case TRM_SOCKET_OPTION_SNDBUF:
        return {SOL_SOCKET, SO_SNDBUF, Verify::buffer};
    case TRM_SOCKET_OPTION_RCVBUF:
        return {SOL_SOCKET, SO_RCVBUF, Verify::buffer};
    case TRM_SOCKET_OPTION_KEEPCNT:
        return {IPPROTO_TCP, TCP_KEEPCNT, Verify::equal};
    case TRM_SOCKET_OPTION_KEEPIDLE:
        return {IPPROTO_TCP, TCP_KEEPIDLE, Verify::equal};
    case TRM_SOCKET_OPTION_KEEPINTVL:
        return {IPPROTO_TCP, TCP_KEEPINTVL, Verify::equal};
    default:
        TRM_FAIL("Invalid socket option");
        return {0, 0, Verify::none};
    }
}

// Sets and verifies one entry of an option table. Messages name the system's option number.
errstack_t *set_table_option(int descriptor, uint32_t key, uint32_t value) {
    // An entry with this key is skipped and counts as success.
    if (key == TRM_SOCKET_OPTION_NONE) {
        return nullptr;
    }
    const SocketOption option = socket_option(key);
    if (key == TRM_SOCKET_OPTION_NONBLOCK) {
        set_nonblocking(descriptor, value != 0);
        return nullptr;
    }
    const int set = static_cast<int>(value);
    if (trm_retry_eintr([&] { return setsockopt(descriptor, option.level, option.name, &set, sizeof set); }) != 0) {
        return es_create_errno_value(errno, "Failed to set socket option: %d", option.name);
    }
    // Reads the option back because the kernel may accept a call and still store another value,
    // for instance by limiting it.
    int got = 0;
    socklen_t length = sizeof got;
    if (trm_retry_eintr([&] { return getsockopt(descriptor, option.level, option.name, &got, &length); }) != 0) {
        return es_create_errno_value(errno, "Failed to get socket option: %d", option.name);
    }
    switch (option.verify) {
    case Verify::boolean:
        // Compares truth values, not numbers: a table value of 5 that reads back as 1 passes,
        // while 5 read back as 0 fails.
        if ((got != 0) != (set != 0)) {
            return es_create(TRM_ERROR_COMMUNICATION, "Failed to verify boolean socket option: %d, expected %d, got %d",
                             option.name, set, got);
        }
        break;
    case Verify::buffer:
        // Linux doubles a requested buffer size for its own bookkeeping and reports the doubled
        // figure: 65536 set reads back as 131072. A request the kernel caps therefore fails here:
        // 150000 under a limit of 100000 reads back as 200000, not 300000. The comparison is done
        // in 64 bits so that doubling a large value can't overflow it.
        if (static_cast<int64_t>(got) != 2 * static_cast<int64_t>(set)) {
            return es_create(TRM_ERROR_COMMUNICATION, "Failed to verify buffer socket option: %d, expected %d, got %d",
                             option.name, 2 * set, got);
        }
        break;
    case Verify::equal:
        if (got != set) {
            return es_create(TRM_ERROR_COMMUNICATION, "Failed to verify socket option: %d, expected %d, got %d",
                             option.name, set, got);
        }
        break;
    case Verify::none:
        break;
    }
    return nullptr;
}

// Applies the entries in the table's iteration order and stops at the first failure. Entries set
// before it stay in force, so the caller has to give up the descriptor, as trm_socket_connect
// does. A null table means no options.
errstack_t *set_table_options(int descriptor, const hash_table_t *options) {
    if (options == nullptr) {
        return nullptr;
    }
    uint64_t position = 0;
    hash_table_iterator_first(options, &position);
    void *data = nullptr;
    while (const void *key = hash_table_iterator_next(options, &position, &data)) {
        uint32_t k;
        uint32_t v;
        // Key and value are each four bytes in the table. Copying them out makes no assumption
        // about how the table aligns its storage.
        memcpy(&k, key, sizeof k);
        memcpy(&v, data, sizeof v);
        if (errstack_t *error = set_table_option(descriptor, k, v)) {
            return error;
        }
    }
    return nullptr;
}

// Connects the descriptor; 0 or the errno of the failure. A connect interrupted by a signal,
// or started on a non-blocking descriptor, is finished by waiting for writability.
int connect_descriptor(int descriptor, const sockaddr *address, socklen_t length) {
    errno = 0;
    if (connect(descriptor, address, length) == 0) {
        return 0;
    }
    int err = errno;
    // After EINTR the connection attempt goes on in the kernel, and a second connect would fail
    // with EALREADY. That is why this call isn't wrapped in trm_retry_eintr like the others; both
    // cases wait below for the outcome.
    if (err != EINTR && err != EINPROGRESS) {
        return err;
    }
    for (;;) {
        pollfd entry{descriptor, POLLOUT, 0};
        // Waits in slices of one second so that a terminating process leaves the loop soon, even
        // when the peer never answers. There is no overall limit here: the attempt lasts until the
        // kernel settles it. A poll interrupted by a signal also falls through to the termination
        // check.
        const int rc = poll(&entry, 1, 1000);
        if (rc < 0 && errno != EINTR) {
            return errno;
        }
        if (rc > 0) {
            break;
        }
        if (ms_is_terminating()) {
            return EINTR;
        }
    }
    // Poll wakes for a refused connection as well as for an established one. SO_ERROR tells them
    // apart: 0 means connected, otherwise it holds the errno, such as ECONNREFUSED.
    int result = 0;
    socklen_t size = sizeof result;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
        return errno;
    }
    return result;
}

// Close isn't retried after EINTR: Linux has released the number by then, and a second close could
// hit a descriptor another thread has just opened. A failure is logged, not returned, so cleanup
// paths keep the error they already have.
void close_descriptor(int descriptor) {
    if (close(descriptor) != 0) {
        low_syslogf(LOG_LEVEL_WARNING, trm_program_syslog_tag(trm_program_name()), "Failed to close socket. %s",
                    trm_strerror(errno));
    }
}

// The local address of a connected or bound descriptor.
errstack_t *local_address(int descriptor, trm_socket_addr_t **out) {
    // sockaddr_storage is large enough for an address of any family; getsockname replaces length
    // with the size actually used.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (trm_retry_eintr([&] { return getsockname(descriptor, reinterpret_cast<sockaddr *>(&storage), &length); }) != 0) {
        const int err = errno;
        return es_create(trm_errno_to_code(err), "getsockname failed: %s", trm_strerror(err));
    }
    errstack_t *error = trm_socket_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&storage), length, out);
    if (error != nullptr) {
        es_push(error, "trm_socket_addr_create failed on already  connected socket.");
    }
    return error;
}

// Takes over the descriptor and both addresses, which trm_socket_destroy later releases. A null
// remote marks a listening socket, and a null session means plain traffic. The memory is raw, so a
// field added to the struct has to be set here too.
trm_socket_t *make_socket(int descriptor, trm_socket_addr_t *remote, trm_socket_addr_t *local, uint64_t value,
                          int32_t flags) {
    auto *socket = static_cast<trm_socket_t *>(trm_mem_alloc(sizeof(trm_socket_t)));
    socket->head_guard = TRM_SOCKET_GUARD_HEAD;
    socket->descriptor = descriptor;
    socket->session = nullptr;
    socket->remote = remote;
    socket->local = local;
    socket->value = value;
    socket->flags = flags;
    socket->tail_guard = TRM_SOCKET_GUARD_TAIL;
    return socket;
}

// The format must hold exactly one %s, which receives the text of err. Callers pass errno as an
// argument, so it is captured before any call in here can change it.
errstack_t *system_error(int err, const char *format) {
    return es_create(trm_errno_to_code(err), format, trm_strerror(err));
}

// Common poll for the wait functions. A timeout is no error: it returns null with *ready false.
// Ready can also mean an error or hang-up, since poll reports those unasked; callers who need to
// tell them apart pass revents, which is filled in only when poll succeeds.
errstack_t *wait_for(trm_socket_t *socket, short events, int64_t timeout_us, bool *ready, short *revents = nullptr) {
    trm_socket_check(socket);
    *ready = false;
    pollfd entry{socket->descriptor, events, 0};
    // Negative means wait without limit. Other values are cut down to whole milliseconds: 2500
    // becomes 2, and anything below 1000 becomes 0, which checks once without waiting.
    const int timeout_ms = timeout_us < 0 ? -1 : static_cast<int>(timeout_us / 1000);
    int rc;
    do {
        entry.revents = 0;
        rc = poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        return es_create(trm_errno_to_code(err), "%s", trm_strerror(err));
    }
    *ready = rc > 0;
    if (revents != nullptr) *revents = entry.revents;
    return nullptr;
}

}  // namespace

// Run by the public functions before they use a socket. The null test has to come first because
// the guard tests read through the pointer. Both ends of the struct are checked, so an overwrite
// at either end is noticed.
void trm_socket_check(const trm_socket_t *socket) {
    TRM_ASSERT(socket != nullptr, "Socket object is NULL");
    TRM_ASSERT(socket->head_guard == TRM_SOCKET_GUARD_HEAD, "Invalid socket magic number 1");
    TRM_ASSERT(socket->tail_guard == TRM_SOCKET_GUARD_TAIL, "Invalid socket magic number 2");
}

errstack_t *trm_socket_connect(const char *host, uint32_t port, uint64_t value, int32_t flags,
                               const hash_table_t *options, trm_socket_t **out) {
    // The caller must pass a pointer already set to null; it is written only on success.
    TRM_ASSERT(out != nullptr && *out == nullptr, "Bad argument.");
    trm_socket_addr_t *remote = nullptr;
    if (errstack_t *error = trm_socket_addr_connect(host, port, &remote)) {
        return error;
    }
    errstack_t *first = nullptr;   // the first failure of an address, reported when none connects
    int descriptor = -1;
    for (;;) {
        // Each address gets a new descriptor, since the next one may be of another family and a
        // socket isn't reliably reusable after a failed connect. SOCK_CLOEXEC sets the flag at
        // creation, leaving no gap in which another thread's fork and exec could inherit the
        // descriptor.
        descriptor = trm_retry_eintr([&] {
            return ::socket(trm_socket_addr_get_family(remote), trm_socket_addr_get_type(remote) | SOCK_CLOEXEC,
                            trm_socket_addr_get_protocol(remote));
        });
        if (descriptor < 0) {
            first = es_keep_first(first, system_error(errno, "Error creating client socket: %s."));
        } else {
            // Options go on before connect because the receive buffer size influences the TCP
            // window scale agreed in the handshake. SO_REUSEADDR is left out for a connecting
            // socket.
            apply_flags(descriptor, flags, false);
            // A failing option table ends the whole call instead of moving on to the next address.
            // Its error is the one returned, so an earlier connection failure held in first is
            // freed.
            if (errstack_t *error = set_table_options(descriptor, options)) {
                close_descriptor(descriptor);
                trm_socket_addr_destroy(remote);
                if (first != nullptr) {
                    es_destroy(first);
                }
                return error;
            }
            const int err = connect_descriptor(descriptor, trm_socket_addr_get_sockaddr(remote),
                                               trm_socket_addr_get_length(remote));
            if (err == 0) {
                break;
            }
            first = es_keep_first(first, system_error(err, "Error connecting socket: %s."));
            close_descriptor(descriptor);
            descriptor = -1;
        }
        // Moves remote on to the next resolved address. With two addresses, the first refused and
        // the second timing out, the caller gets the refusal.
        if (!trm_socket_addr_next(remote)) {
            trm_socket_addr_destroy(remote);
            return first;
        }
    }
    // An address connected after earlier ones failed, so their error is no longer wanted and has
    // to be freed.
    if (first != nullptr) {
        es_destroy(first);
    }
    // Set only now so that connect itself could block. When the option table made the descriptor
    // non-blocking earlier, connect_descriptor waits for the result, so the socket is connected at
    // this point either way.
    if (flags & TRM_SOCKET_NONBLOCK) {
        set_nonblocking(descriptor, true);
    }
    trm_socket_addr_t *local = nullptr;
    if (errstack_t *error = local_address(descriptor, &local)) {
        close_descriptor(descriptor);
        trm_socket_addr_destroy(remote);
        return error;
    }
    *out = make_socket(descriptor, remote, local, value, flags);
    return nullptr;
}

errstack_t *trm_socket_listen(const char *host, uint64_t port, uint32_t backlog, uint64_t value, int32_t flags,
                              trm_socket_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "Bad argument.");
    // Tested in 64 bits before the cast below, which would otherwise turn 4294967376 into port 80.
    if (port > 65535) {
        return es_create(-1, "Port (%lu) not in [0,65535]", static_cast<unsigned long>(port));
    }
    if (backlog == 0) {
        return es_create(-1, "Queuelen == 0.");
    }
    trm_socket_addr_t *address = nullptr;
    if (errstack_t *error = trm_socket_addr_listen(host, static_cast<uint32_t>(port), &address)) {
        return error;
    }
    const int descriptor = trm_retry_eintr([&] {
        return ::socket(trm_socket_addr_get_family(address), trm_socket_addr_get_type(address) | SOCK_CLOEXEC,
                        trm_socket_addr_get_protocol(address));
    });
    errstack_t *error = nullptr;
    if (descriptor < 0) {
        error = system_error(errno, "Error creating server socket: %s.");
    } else {
        // SO_REUSEADDR has to be set before bind to have any effect; it lets a restarted server
        // bind while old connections on the port are in TIME_WAIT.
        apply_flags(descriptor, flags, true);
        if (bind(descriptor, trm_socket_addr_get_sockaddr(address), trm_socket_addr_get_length(address)) != 0) {
            error = system_error(errno, "Error binding socket: %s.");
        } else if (listen(descriptor, static_cast<int>(backlog)) != 0) {
            error = system_error(errno, "Error listening on socket: %s.");
        }
    }
    // Needed only for bind, so it is freed on success and failure alike. The socket keeps the
    // address read back from the descriptor instead.
    trm_socket_addr_destroy(address);
    // The bound address, so that a caller who asked for port 0 learns the port it got.
    trm_socket_addr_t *local = nullptr;
    if (error == nullptr) {
        error = local_address(descriptor, &local);
    }
    if (error != nullptr) {
        // The descriptor is negative when creating the socket was what failed; there is nothing to
        // close then.
        if (descriptor >= 0) {
            close_descriptor(descriptor);
        }
        return error;
    }
    if (flags & TRM_SOCKET_NONBLOCK) {
        set_nonblocking(descriptor, true);
    }
    *out = make_socket(descriptor, nullptr, local, value, flags);
    return nullptr;
}

errstack_t *trm_socket_accept(trm_socket_t *listener, uint64_t value, int32_t flags, trm_socket_t **out) {
    trm_socket_check(listener);
    TRM_ASSERT(out != nullptr && *out == nullptr, "Bad argument.");
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int descriptor = trm_retry_eintr([&] {
        // accept4 overwrites the length, so it is reset for each retry.
        peer_length = sizeof peer;
        return accept4(listener->descriptor, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
    });
    if (descriptor < 0) {
        return system_error(errno, "Error accepting socket connection: %s.");
    }
    trm_socket_addr_t *remote = nullptr;
    if (errstack_t *error = trm_socket_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&peer), peer_length, &remote)) {
        close_descriptor(descriptor);
        return error;
    }
    // Asked of the new descriptor, not copied from the listener: a listener bound to a wildcard
    // address doesn't show which local address the peer reached.
    sockaddr_storage mine{};
    socklen_t mine_length = sizeof mine;
    trm_socket_addr_t *local = nullptr;
    errstack_t *error = nullptr;
    if (trm_retry_eintr([&] { return getsockname(descriptor, reinterpret_cast<sockaddr *>(&mine), &mine_length); }) != 0) {
        error = system_error(errno, "Error getting local socket address: %s.");
    } else {
        error = trm_socket_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&mine), mine_length, &local);
    }
    if (error != nullptr) {
        close_descriptor(descriptor);
        trm_socket_addr_destroy(remote);
        return error;
    }
    trm_socket_t *socket = make_socket(descriptor, remote, local, value, flags);
    // On Linux an accepted socket doesn't inherit O_NONBLOCK from its listener, so the caller has
    // to ask for it in flags even if the listener is non-blocking.
    trm_socket_set_options(socket, flags);
    *out = socket;
    return nullptr;
}

void trm_socket_destroy(trm_socket_t *socket) {
    trm_socket_check(socket);
    // The session was set up on this descriptor, so it goes before the descriptor is closed. It is
    // discarded here, whereas trm_socket_unsecure ends it and can return an error.
    if (socket->session != nullptr) {
        trm_secure_socket_discard(socket->session);
        socket->session = nullptr;
    }
    if (socket->remote != nullptr) {
        trm_socket_addr_destroy(socket->remote);
    }
    if (socket->local != nullptr) {
        trm_socket_addr_destroy(socket->local);
    }
    if (socket->descriptor >= 0) {
        close_descriptor(socket->descriptor);
    }
    socket->descriptor = -1;
    // Both guards are overwritten before the memory is released, so the record no longer matches
    // what trm_socket_check expects.
    socket->head_guard = TRM_SOCKET_DEAD_HEAD;
    socket->tail_guard = TRM_SOCKET_DEAD_TAIL;
    trm_mem_free(socket);
}

// Adds options to a live socket. The flags accumulate in socket->flags and none can be cleared
// this way. TRM_SOCKET_REUSEADDR is recorded but not applied, since it matters before bind.
void trm_socket_set_options(trm_socket_t *socket, int32_t flags) {
    trm_socket_check(socket);
    apply_flags(socket->descriptor, flags, false);
    if (flags & TRM_SOCKET_NONBLOCK) {
        set_nonblocking(socket->descriptor, true);
    }
    socket->flags |= flags;
}

errstack_t *trm_socket_wait_readable(trm_socket_t *socket, int64_t timeout_us, bool *ready) {
    trm_socket_check(socket);
    // Bytes the session has already taken from the descriptor are invisible to poll. If a session
    // still holds 60 bytes and the kernel's buffer is empty, poll would wait although a read could
    // return at once.
    if (socket->session != nullptr && trm_secure_socket_pending(socket->session) > 0) {
        *ready = true;
        return nullptr;
    }
    return wait_for(socket, POLLIN, timeout_us, ready);
}

errstack_t *trm_socket_wait_writable(trm_socket_t *socket, int64_t timeout_us, bool *ready) {
    return wait_for(socket, POLLOUT, timeout_us, ready);
}

// At most one of *ready and *hung_up is true on return; both are false after a timeout or an
// error.
errstack_t *trm_socket_wait_writable_or_hung_up(trm_socket_t *socket, int64_t timeout_us, bool *ready, bool *hung_up) {
    short revents = 0;
    *hung_up = false;
    errstack_t *error = wait_for(socket, POLLOUT | POLLRDHUP, timeout_us, ready, &revents);
    // Writability wins over a hang-up: a peer that closed only its sending side may still accept
    // data, so POLLOUT with POLLRDHUP stays ready. POLLERR also stays ready, so that the following
    // write reports the actual error. POLLRDHUP or POLLHUP alone becomes hung_up.
    if (error == nullptr && *ready && (revents & (POLLOUT | POLLERR)) == 0) {
        *ready = false;
        *hung_up = true;
    }
    return error;
}

// Checks at once, without waiting or consuming input. True also covers a peer that closed just its
// sending side, so received bytes may still be unread. A failed poll counts as ended.
bool trm_socket_peer_ended(trm_socket_t *socket) {
    short revents = 0;
    bool ready = false;
    errstack_t *error = wait_for(socket, POLLRDHUP, 0, &ready, &revents);
    if (error != nullptr) {
        es_destroy(error);
        return true;
    }
    return ready && (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Returns the byte count, 0 at the end of the stream, -1 on failure with errno set, or -2 when a
// plain non-blocking socket has nothing to read. With a session, its count is passed through and
// any error becomes -1.
int64_t trm_socket_read(trm_socket_t *socket, void *buffer, int64_t n) {
    trm_socket_check(socket);
    TRM_ASSERT(n >= 0, "Length is negative.");
    if (socket->session != nullptr) {
        int64_t result = 0;
        // The session's error object is freed below, so errno is all the caller gets. Clearing it
        // first keeps a stale value from being taken for the cause; a failure that sets none is
        // reported as EPROTO.
        errno = 0;
        if (errstack_t *error = trm_secure_socket_read(socket->session, buffer, n, &result)) {
            es_destroy(error);
            if (errno == 0) {
                errno = EPROTO;
            }
            return -1;
        }
        return result;
    }
    const ssize_t count = trm_retry_eintr([&] { return ::read(socket->descriptor, buffer, static_cast<size_t>(n)); });
    if (count < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    }
    return count;
}

// Results follow trm_socket_read, with -2 meaning that a plain non-blocking socket has no room.
// The count may be smaller than n, so the caller must send the rest itself.
int64_t trm_socket_write(trm_socket_t *socket, const void *bytes, int64_t n) {
    trm_socket_check(socket);
    TRM_ASSERT(n >= 0, "Length is negative.");
    if (socket->session != nullptr) {
        int64_t result = 0;
        errno = 0;
        if (errstack_t *error = trm_secure_socket_write(socket->session, bytes, n, &result)) {
            es_destroy(error);
            if (errno == 0) {
                errno = EPROTO;
            }
            return -1;
        }
        return result;
    }
    // MSG_NOSIGNAL: a peer that has gone away is a failed write, not a signal for the process.
    const ssize_t count =
        trm_retry_eintr([&] { return ::send(socket->descriptor, bytes, static_cast<size_t>(n), MSG_NOSIGNAL); });
    if (count < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    }
    return count;
}

// The modes 0, 1 and 2 are SHUT_RD, SHUT_WR and SHUT_RDWR. This acts on the descriptor alone: a
// session isn't told, and the descriptor stays open until trm_socket_destroy.
bool trm_socket_shutdown(trm_socket_t *socket, int how) {
    trm_socket_check(socket);
    TRM_ASSERT(how >= 0 && how <= 2, "Unknown shutdown mode.");
    return trm_retry_eintr([&] { return ::shutdown(socket->descriptor, how); }) == 0;
}

// Starts the client side of a secure session on the connected descriptor. Once the session is
// stored, trm_socket_read and trm_socket_write go through it instead of the descriptor.
errstack_t *trm_socket_secure_client(trm_socket_t *socket, trm_secure_context_t *context) {
    trm_socket_check(socket);
    TRM_ASSERT(socket->session == nullptr, "Socket is already secure.");
    return trm_secure_socket_connect(socket->descriptor, context, &socket->session);
}

// Server-side counterpart, for a socket from trm_socket_accept; the listener itself carries no
// data.
errstack_t *trm_socket_secure_server(trm_socket_t *socket, trm_secure_context_t *context) {
    trm_socket_check(socket);
    TRM_ASSERT(socket->session == nullptr, "Socket is already secure.");
    return trm_secure_socket_accept(socket->descriptor, context, &socket->session);
}

errstack_t *trm_socket_unsecure(trm_socket_t *socket) {
    trm_socket_check(socket);
    if (socket->session == nullptr) {
        return nullptr;
    }
    trm_secure_session_t *session = socket->session;
    // Detached before the session is ended, so the socket is plain again even if ending it fails,
    // and trm_socket_destroy can't release the same session twice. The descriptor stays open.
    socket->session = nullptr;
    return trm_secure_socket_end(session);
}

bool trm_socket_is_secure(const trm_socket_t *socket) {
    trm_socket_check(socket);
    return socket->session != nullptr;
}

// The socket still owns the descriptor, so the caller must not close it. Reading or writing it
// directly bypasses a secure session.
int32_t trm_socket_get_descriptor(const trm_socket_t *socket) {
    trm_socket_check(socket);
    return socket->descriptor;
}

// The address belongs to the socket and is freed with it; the caller must not destroy it.
trm_socket_addr_t *trm_socket_get_local_address(const trm_socket_t *socket) {
    trm_socket_check(socket);
    return socket->local;
}

// Null for a listening socket. Otherwise owned by the socket, like the local address.
trm_socket_addr_t *trm_socket_get_remote_address(const trm_socket_t *socket) {
    trm_socket_check(socket);
    return socket->remote;
}
