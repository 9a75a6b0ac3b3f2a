// lib/common/pgn_path_optimization.cpp: path optimisation ("APO" in every log line) and
// its configuration handlers.
#include "inc/common/pgn_path_optimization.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "dm/inc/ost_mi.h"
#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_mi_session.h"

namespace {

// Guards both settings below. It is not recursive, so a function here that holds it must not call
// another that locks it; the helpers each take it briefly, copy or compare, and let go before
// logging or doing network work.
std::mutex apo_mutex;
// Holds literal texts to compare, or just "*" to switch path optimisation off; empty excludes
// nothing.
std::vector<std::string> apo_blacklist;
// Milliseconds, above zero at all times: the setter refuses anything else and leaves the previous
// value in place.
int64_t apo_probe_timeout = 1000;

}  // namespace

void apo_set_blacklist(const char *text) {
    std::vector<std::string> entries = string_split_commas(text);
    if (entries.size() >= 2) {
        for (const std::string &entry : entries) {
            if (entry == "*") {
                entries = {"*"};
                break;
            }
        }
    }
    // Locked only after parsing. The guard is declared after the vector and so is destroyed first,
    // which means the old entries swapped into it are freed with the mutex already released.
    std::lock_guard<std::mutex> guard(apo_mutex);
    apo_blacklist.swap(entries);
}

bool apo_is_blacklisted(const std::string &address) {
    std::lock_guard<std::mutex> guard(apo_mutex);
    return std::find(apo_blacklist.begin(), apo_blacklist.end(), address) != apo_blacklist.end();
}

std::string apo_blacklist_text() {
    std::lock_guard<std::mutex> guard(apo_mutex);
    std::string out;
    for (const std::string &entry : apo_blacklist) {
        if (!out.empty()) out += ", ";
        out += entry;
    }
    return out;
}

void apo_set_probe_timeout(const char *text) {
    // Null is treated as an empty text, which std::stoll rejects, so it ends in the error branch
    // and the current timeout stays.
    const char *shown = text ? text : "";
    long long value = 0;
    try {
        // Parsing stops at the first character that is no digit, so "500ms" gives 500. Text
        // without a leading number throws invalid_argument and a number too large for long long
        // throws out_of_range; both derive from logic_error, so one handler covers them.
        value = std::stoll(shown);
    } catch (const std::logic_error &e) {
        PGN_LOG(LOG_LEVEL_ERROR,
                "APO: Unable to parse \"%s\" as an acceptable value for "
                "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
                shown, e.what());
        return;
    }
    if (value <= 0) {
        PGN_LOG(LOG_LEVEL_ERROR,
                "APO: Unable to parse \"%s\" as an acceptable value for "
                "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
                shown, "Value must be greater than zero");
        return;
    }
    std::lock_guard<std::mutex> guard(apo_mutex);
    apo_probe_timeout = value;
}

uint32_t apo_probe_timeout_ms() {
    std::lock_guard<std::mutex> guard(apo_mutex);
    return static_cast<uint32_t>(apo_probe_timeout);
}

// ---- Probing and moving the session -------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Candidates are probed on the management port whatever port the session itself uses.
constexpr uint16_t kProbePort = OST_MI_DEFAULT_PORT;

bool debug_enabled() { return LogGetDebugLevel(LogGetCurrent()) >= LOG_LEVEL_DEBUG; }

long microseconds_since(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

int64_t probe_timeout() {
    std::lock_guard<std::mutex> guard(apo_mutex);
    return apo_probe_timeout;
}

// Testing the front entry is enough because apo_set_blacklist() reduces a longer list holding "*"
// to that entry alone.
bool optimisation_off() {
    std::lock_guard<std::mutex> guard(apo_mutex);
    return !apo_blacklist.empty() && apo_blacklist.front() == "*";
}

bool blacklist_empty() {
    std::lock_guard<std::mutex> guard(apo_mutex);
    return apo_blacklist.empty();
}

// One socket still connecting. The table owns the sockets: discarding it closes them.
struct Probe {
    Clock::time_point started;
    int error = 0;
    // Points into the array passed to apo_probe_addresses(), which must stay unchanged while the
    // probes run.
    const mi_server_address *candidate = nullptr;
};

class ProbeTable {
public:
    ProbeTable() = default;
    // A copy would hold the same descriptors and close them a second time, possibly hitting an
    // unrelated file that had since been given the same number.
    ProbeTable(const ProbeTable &) = delete;
    ProbeTable &operator=(const ProbeTable &) = delete;
    // Also runs when an exception leaves the probing half done, and closes finished connections as
    // well as pending ones.
    ~ProbeTable() {
        for (const auto &[sock, probe] : probes_) ::close(sock);
    }
    // Takes over the socket, so the caller must not close it. Since sockets stay open while they
    // are in the table, the system cannot hand out the same number twice and the key stays unique.
    void add(int sock, const Probe &probe) { probes_[sock] = probe; }
    Probe &at(int sock) { return probes_.at(sock); }

private:
    std::map<int, Probe> probes_;
};

// The management client as the caller made it, shut down unless released.
struct SessionCloser {
    void operator()(ost_mi_client_t *client) const {
        if (client != nullptr) ost_mi_shutdown(client);
    }
};
using Session = std::unique_ptr<ost_mi_client_t, SessionCloser>;

// Pairs a reply body with the message code needed to free it, so each early return releases it.
// The code must belong to the Reply type, and the body starts zeroed because it is freed even when
// the request failed.
template <class Reply>
struct ScopedReply {
    explicit ScopedReply(uint32_t code_) : code(code_) {}
    ~ScopedReply() { mi_free_reply(code, &body); }
    ScopedReply(const ScopedReply &) = delete;
    ScopedReply &operator=(const ScopedReply &) = delete;
    uint32_t code;
    Reply body{};
};

// Copies the bytes, so the result stays valid after the reply they came from is freed.
std::vector<unsigned char> identifier_of(const mi_byte_array &bytes) {
    return std::vector<unsigned char>(bytes.val, bytes.val + bytes.len);
}

// Strictly better: a higher preference, or the same preference at a lower cost.
bool strictly_better(const mi_server_address &x, const mi_server_address &y) {
    // Preference outweighs cost: preference 10 at cost 100 beats 9 at cost 1, and 10 at cost 5
    // beats 10 at cost 8. Equal rows do not beat each other.
    return x.preference > y.preference || (x.preference == y.preference && x.cost < y.cost);
}

// True with the identifier the appliance at `client` gives; false when it gives none (a
// send failure or a non-zero status proves nothing about who answers there).
bool identify(ost_mi_client_t *client, std::vector<unsigned char> &identifier) {
    ScopedReply<mi_identity_rsp> reply(MI_IDENTITY);
    const int sent = miSendRequest(client, MI_IDENTITY, nullptr, &reply.body);
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "APO: Error %d executing MI_IDENTITY message against %s.\n", sent,
                ost_mi_client_remote_addr(client).c_str());
        return false;
    }
    if (reply.body.status != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "APO: Server at %s responded to MI_IDENTITY message with error %d.\n",
                ost_mi_client_remote_addr(client).c_str(), reply.body.status);
        return false;
    }
    // Written only on success, so on failure the caller's vector stays as it was; apo_mi_session()
    // passes an empty one, which its warning then shows as "<empty ID>".
    identifier = identifier_of(reply.body.server_id);
    return true;
}

}  // namespace

std::string apo_identity_text(const std::vector<unsigned char> &identifier) {
    if (identifier.empty()) return "<empty ID>";
    std::string text;
    text.reserve(identifier.size() * 2);
    // Room for two hexadecimal digits and the closing NUL; the bytes 0x0A 0xFF become "0AFF".
    char digits[3];
    for (unsigned char byte : identifier) {
        std::snprintf(digits, sizeof digits, "%02hhX", byte);
        text += digits;
    }
    return text;
}

bool apo_candidate_before::operator()(const mi_server_address &x, const mi_server_address &y) const {
    if (x.preference != y.preference) return x.preference > y.preference;
    if (x.cost != y.cost) return x.cost < y.cost;
    if (tie_.empty()) return false;
    const bool x_is_tie = x.address != nullptr && tie_ == x.address;
    const bool y_is_tie = y.address != nullptr && tie_ == y.address;
    // Two rows that both carry the tie address must compare as equivalent, or the order would
    // contradict itself and std::sort would have undefined behaviour.
    return x_is_tie && !y_is_tie;
}

// Starts non-blocking connects to all candidates, then waits for them under one shared deadline,
// so several dead addresses cost one timeout rather than one each. Returns the addresses that
// accepted, best first, or an empty list when none did. Throws std::system_error when a socket
// cannot be created.
std::vector<std::string> apo_probe_addresses(const mi_server_address *candidates, size_t count) {
    std::vector<mi_server_address> reachable;
    std::vector<struct pollfd> poll_set;
    ProbeTable table;
    Clock::time_point last_connect = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        const mi_server_address &candidate = candidates[i];
        // A row without an address becomes an empty text, which inet_pton() refuses, so it is
        // dropped like any other unreachable candidate.
        const char *address = candidate.address ? candidate.address : "";
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) throw std::system_error(errno, std::generic_category(), "Error creating socket");
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(kProbePort);
        const Clock::time_point started = Clock::now();
        // Must come before connect(), which would otherwise block on each silent address in turn.
        int rc = ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
        // Text that is no IPv4 address is a candidate that cannot be reached: it must not
        // be read as 0.0.0.0, which would probe this machine.
        if (rc == 0 && ::inet_pton(AF_INET, address, &to.sin_addr) != 1) {
            rc = -1;
            errno = EINVAL;
        }
        if (rc == 0) rc = ::connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        // Saved at once, since the clock and logging calls that follow may overwrite errno.
        const int error = rc == 0 ? 0 : errno;
        last_connect = Clock::now();
        if (rc == 0) {
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: Connection to address %s was immediately successful. No need to poll this one.\n",
                    address);
            // The connection served only to show that the address answers; the session itself is
            // opened later by apo_mi_session().
            reachable.push_back(candidate);
            ::close(sock);
        } else if (error == EINPROGRESS || error == EAGAIN) {
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: Adding connection to address %s to poll set. connect() took ~%ldus.\n",
                    address, microseconds_since(started));
            table.add(sock, Probe{started, 0, &candidate});
            poll_set.push_back(pollfd{sock, POLLOUT, 0});
        } else {
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: Connection to address %s failed with error %d.\n", address, error);
            ::close(sock);
        }
    }

    // Counted from the last connect() call, so the time spent starting the earlier probes does not
    // shorten the wait for the later ones.
    const Clock::time_point deadline = last_connect + std::chrono::milliseconds(probe_timeout());
    for (;;) {
        // Rounded towards zero: with under a millisecond left this is 0, and poll() then checks
        // once without waiting.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining < 0 || poll_set.empty()) break;
        const int ready = ::poll(poll_set.data(), poll_set.size(),
                                 static_cast<int>(std::min<long long>(remaining, INT32_MAX)));
        if (ready == 0) {
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: poll timed out with %zu connections left in the poll set.\n",
                    poll_set.size());
            break;
        }
        if (ready < 0) {
            // The remaining time is worked out afresh on each pass, so repeated signals cannot
            // stretch the deadline.
            if (errno == EINTR) continue;
            PGN_LOG(LOG_LEVEL_ERROR, "APO: poll failed with error %d.\n", errno);
            break;
        }
        std::vector<struct pollfd> waiting;
        for (const struct pollfd &entry : poll_set) {
            // A refused connection may show up as an error or hang-up instead of writable, so any
            // of the three counts as finished.
            if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
                waiting.push_back(pollfd{entry.fd, POLLOUT, 0});
                continue;
            }
            Probe &probe = table.at(entry.fd);
            socklen_t length = sizeof probe.error;
            // Being writable does not prove success. SO_ERROR holds the outcome of the connect: 0
            // when it was established, otherwise its error, such as ECONNREFUSED.
            if (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &probe.error, &length) != 0) probe.error = errno;
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: poll reports connection to %s writeable after %ldus, error is %d.\n",
                    probe.candidate->address ? probe.candidate->address : "", microseconds_since(probe.started),
                    probe.error);
            if (probe.error == 0) reachable.push_back(*probe.candidate);
        }
        // Only unfinished sockets are polled again; a finished one left in the set would make
        // poll() return immediately each time.
        poll_set.swap(waiting);
    }

    // Rows were collected in the order they answered, so they need ranking before the caller tries
    // them in turn.
    std::sort(reachable.begin(), reachable.end(), apo_candidate_before());
    if (debug_enabled()) {
        std::string text = "Prioritized IPs:";
        for (size_t i = 0; i < reachable.size(); ++i) {
            if (i > 0) text += ", ";
            text += " " + std::string(reachable[i].address ? reachable[i].address : "") + ": " +
                    std::to_string(reachable[i].cost) + ": " + std::to_string(reachable[i].preference);
        }
        PGN_LOG(LOG_LEVEL_DEBUG, "APO: %s.\n", text.c_str());
    }
    std::vector<std::string> addresses;
    addresses.reserve(reachable.size());
    for (const mi_server_address &row : reachable) addresses.emplace_back(row.address ? row.address : "");
    return addresses;
}

ost_mi_client_t *apo_mi_session(const char *host, int port, void *user, dm_log_callback_t log,
                                const char *tls_dir, bool require_tls, int *errp) {
    // The caller owns whatever client is returned. Null comes back only when this first session
    // cannot be opened; later setbacks short of an exception fall back to it.
    Session primary(ost_mi_session(host, port, user, log, tls_dir, require_tls, errp));
    if (!primary) return nullptr;
    const std::string host_text = host ? host : "";

    if (optimisation_off()) {
        PGN_LOG(LOG_LEVEL_INFO, "APO: Path optimization is disabled by our configuration.\n");
        return primary.release();
    }
    if (apo_is_blacklisted(host_text)) {
        PGN_LOG(LOG_LEVEL_INFO, "APO: Path optimization for %s is disabled by our configuration.\n", host_text.c_str());
        return primary.release();
    }
    std::string primary_address = ost_mi_client_remote_addr(primary.get());
    if (apo_is_blacklisted(primary_address)) {
        PGN_LOG(LOG_LEVEL_INFO, "APO: Path optimization for %s (%s) is disabled by our configuration.\n",
                host_text.c_str(), primary_address.c_str());
        return primary.release();
    }
    const auto [protocol, version_error] = pgn_server_protocol(primary.get());
    if (version_error != 0) return primary.release();
    // Protocol 9 stays on the primary address, 10 goes on.
    if (protocol <= 9) {
        PGN_LOG(LOG_LEVEL_DEBUG, "APO: Not attempting path optimization for %s, MI proto %d does not support it.\n",
                host_text.c_str(), protocol);
        return primary.release();
    }

    ScopedReply<mi_get_server_addresses_rsp> addresses(MI_GET_SERVER_ADDRESSES);
    const int sent = miSendRequest(primary.get(), MI_GET_SERVER_ADDRESSES, nullptr, &addresses.body);
    // The status in the body means something only if the request got through, so a send error
    // takes precedence.
    const int code = sent != 0 ? sent : addresses.body.status;
    if (code != 0) {
        if (code == EIO || code == MI_STS_ENOTENABLED)
            PGN_LOG(LOG_LEVEL_DEBUG,
                    "APO: Error %d attempting to get server IP addresses. No server support? Will stick with primary "
                    "address %s.\n",
                    code, primary_address.c_str());
        else
            PGN_LOG(LOG_LEVEL_WARNING,
                    "APO: Error %d attempting to get server IP addresses. Will stick with primary address %s.\n", code,
                    primary_address.c_str());
        PGN_LOG(LOG_LEVEL_DEBUG, "APO: Staying with original connection to primary address %s.\n", host_text.c_str());
        return primary.release();
    }
    // The reference for the check below: a session moves only to an address whose MI_IDENTITY
    // reply gives these same bytes.
    const std::vector<unsigned char> expected = identifier_of(addresses.body.server_id);
    std::vector<mi_server_address> candidates(addresses.body.addresses.val,
                                              addresses.body.addresses.val + addresses.body.addresses.len);

    if (!blacklist_empty()) {
        // Partitioning keeps the excluded rows intact behind kept_end for the log text, which
        // std::remove_if would not promise. It may shuffle the kept rows, which does no harm
        // because they are sorted afterwards.
        auto kept_end = std::partition(candidates.begin(), candidates.end(), [](const mi_server_address &row) {
            return !apo_is_blacklisted(row.address ? row.address : "");
        });
        if (kept_end != candidates.end() && debug_enabled()) {
            std::string excluded;
            for (auto it = kept_end; it != candidates.end(); ++it) {
                if (!excluded.empty()) excluded += ", ";
                excluded += it->address ? it->address : "";
            }
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: blacklist excluded %s.\n", excluded.c_str());
        }
        candidates.erase(kept_end, candidates.end());
    }

    primary_address = ost_mi_client_remote_addr(primary.get());
    // The primary address wins ties, so an equally ranked row does not come before it.
    std::sort(candidates.begin(), candidates.end(), apo_candidate_before(primary_address));

    std::vector<std::string> try_list;
    auto primary_row = std::find_if(candidates.begin(), candidates.end(), [&](const mi_server_address &row) {
        return row.address != nullptr && primary_address == row.address;
    });
    // An equal row is no reason to move. If the primary address is not among the rows, as can
    // happen behind address translation, there is nothing to compare and the candidates are
    // probed.
    if (primary_row != candidates.end() &&
        std::none_of(candidates.begin(), candidates.end(),
                     [&](const mi_server_address &row) { return strictly_better(row, *primary_row); })) {
        PGN_LOG(LOG_LEVEL_INFO, "APO: Primary IP %s is obviously best. Ignoring others.\n", primary_address.c_str());
        try_list.push_back(primary_address);
    } else {
        // A probe that cannot even make a socket ends path optimisation with its exception;
        // the primary session closes with it (Session), so nothing the caller cannot see
        // stays open.
        try_list = apo_probe_addresses(candidates.data(), candidates.size());
    }

    // Best first, stopping at the primary address: with B, primary, C, only B is tried, and if it
    // fails the original session is kept without trying C.
    for (const std::string &address : try_list) {
        if (address == primary_address) {
            PGN_LOG(LOG_LEVEL_DEBUG, "APO: Primary address %s is the \"best\" interface.\n", host_text.c_str());
            return primary.release();
        }
        PGN_LOG(LOG_LEVEL_DEBUG, "APO: Attempting to redirect session for %s (%s) to %s.\n", host_text.c_str(),
                primary_address.c_str(), address.c_str());
        // Uses the caller's port, not the probe port, so an address that answered the probe can
        // still fail here and the next one gets its turn.
        Session moved(ost_mi_session(address.c_str(), port, user, log, tls_dir, require_tls, errp));
        if (!moved) continue;
        // Only an identifier the appliance actually gave counts: a failed MI_IDENTITY never
        // verifies an address, even when the expected identifier is empty too.
        std::vector<unsigned char> found;
        const bool identified = identify(moved.get(), found);
        if (identified && found == expected) {
            PGN_LOG(LOG_LEVEL_INFO, "APO: Connection to %s has been redirected to %s.\n", host_text.c_str(),
                    address.c_str());
            // The original session is given up only now that its replacement has proved its
            // identity; until then it remains the fallback.
            primary.reset();
            return moved.release();
        }
        // The rejected session is shut down when it goes out of scope at the end of this pass.
        PGN_LOG(LOG_LEVEL_WARNING, "APO: Expected server ID %s at address %s, got %s.\n",
                apo_identity_text(expected).c_str(), address.c_str(), apo_identity_text(found).c_str());
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "APO: Staying with original connection to primary address %s.\n", host_text.c_str());
    return primary.release();
}
