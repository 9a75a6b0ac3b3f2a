// tools/appliance/mi_service.cpp: serving management requests.
#include "tools/appliance/mi_service.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include <arpa/inet.h>
#include <sys/time.h>
#include <time.h>

#include "dm/inc/ost_mi_wire.h"
#include "dm/inc/util.h"
#include "dm/inc/xcomm_ssl.h"
#include "dunmere/lib/dun_server.h"
#include "inc/common/mi_error.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/mi_names.h"
#include "tools/appliance/reply_window.h"

namespace appliance {

namespace {

constexpr int kPort = 10002;
// Clients that have authenticated. Connections still authenticating are held to a budget of
// their own (the store server's): past it, those that have made the least progress give up
// their places, so that connections which never authenticate cannot keep a client out. The
// transport accepts whatever it has slots for, so the endpoint has slots for both and spare
// ones, where newcomers wait over the budget until one of those may be made to go (once every
// slot is taken the transport closes a newcomer at once).
constexpr int kConnections = 16;
constexpr int kSpareSlots = 1024;
constexpr int kSlots = kConnections + DUN_SERVER_UNAUTHENTICATED_LIMIT + kSpareSlots;
// The plug-in's client has one request in flight and acknowledges each reply before it sends
// the next request; a connection that leaves more replies than this unacknowledged is closed.
constexpr ReplyWindow kReplies(kSlots, 4);
constexpr int kShortPayload = 100;

// The requests served before the session authenticates, each a step of the opening with a
// bit of its own (Connection::steps); -1 for the others. Path optimisation asks for the
// addresses and the identity on a fresh connection, before the session authenticates.
int opening_step(uint32_t code) {
    static constexpr uint32_t kOpening[] = {MI_GET_VERSION, MI_CONFIG_GET_AUTH_ATTR, MI_AUTHENTICATE_CLIENT,
                                            MI_GET_SERVER_ADDRESSES, MI_IDENTITY};
    for (int i = 0; i < static_cast<int>(std::size(kOpening)); ++i)
        if (kOpening[i] == code) return i + 1;   // bit 0: the negotiation
    return -1;
}

const char *action_name(FaultAction action) {
    switch (action) {
    case FaultAction::Status: return "status";
    case FaultAction::TransportStatus: return "transport_status";
    case FaultAction::Drop: return "drop";
    case FaultAction::MalformedKind: return "malformed_kind";
    case FaultAction::MalformedCode: return "malformed_code";
    case FaultAction::GarbageBody: return "garbage_body";
    case FaultAction::ShortPayload: return "short_payload";
    case FaultAction::BadCommand: return "bad_command";
    }
    return "?";
}

// The path a decoded request names, or null: the path-only requests and file opens.
const char *path_of(const mi_message_entry &row, void *request) {
    if (row.request == reinterpret_cast<xdrproc_t>(xdr_mi_path_req)) return static_cast<mi_path_req *>(request)->path;
    if (row.code == MI_OPEN_FILE_V2) return static_cast<mi_open_file_v2_req *>(request)->path;
    return nullptr;
}

// Whether the last component of `path` matches `pattern`; a missing path never does.
bool names_match(const std::string &pattern, const char *path) {
    if (path == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    return ::fnmatch(pattern.c_str(), slash ? slash + 1 : path, 0) == 0;
}

// The transport's state times are of the same clock.
uint64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t ms_of(const struct timeval &when) {
    return static_cast<uint64_t>(when.tv_sec) * 1000 + static_cast<uint64_t>(when.tv_usec) / 1000;
}

// A zeroed record of a body, released with its routine after use.
class Body {
public:
    Body(xdrproc_t routine, size_t size) : routine_(routine), bytes_(routine ? size : 0, 0) {}
    ~Body() {
        if (routine_ && decoded_) xdr_free(routine_, bytes_.data());
    }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
    void *get() { return routine_ ? bytes_.data() : nullptr; }
    bool decode(XDR *xdrs) {
        decoded_ = true;   // a partial decode leaves allocations to free
        return routine_(xdrs, bytes_.data());
    }

private:
    xdrproc_t routine_;
    std::vector<char> bytes_;
    bool decoded_ = false;
};

}  // namespace

ShareTree &MiService::Call::tree() { return service.appliance().tree(); }

FileStore &MiService::Call::files() { return service.appliance().files(); }

char *MiService::Call::keep(const std::string &text) {
    texts.push_back(text);
    return texts.back().data();
}

MiService::MiService(ApplianceServices &appliance, const Config &config)
    : appliance_(appliance),
      config_(config),
      faults_(config.faults),
      unauthenticated_limit_(config.unauthenticated_limit != 0 ? config.unauthenticated_limit
                                                               : DUN_SERVER_AUTHENTICATION_SECONDS) {}

MiService::~MiService() { stop(); }

void MiService::check_row(uint32_t code, const mi_message_entry *row, size_t request_size,
                          size_t reply_size) {
    std::string name = mi_message_name(code);
    if (row == nullptr) throw std::logic_error("no message table row for " + name);
    if (request_size != (row->request ? row->request_size : 0) ||
        reply_size != (row->reply ? row->reply_size : 0))
        throw std::logic_error("handler body types do not match the table for " + name);
}

void MiService::start(const std::string &address) {
    if (!listeners_.empty()) return;
    stopping_ = false;
    try {
        listen(address);
        for (const std::string &extra : config_.extra_addresses) listen(extra);
    } catch (...) {
        stop();
        throw;
    }
}

void MiService::listen(const std::string &address) {
    auto listener = std::make_unique<Listener>();
    listener->service = this;
    xcomm_ctx_t &ctx = listener->ctx;
    xcomm_endp_t &endp = listener->endp;
    if (xcomm_ctx_init(&ctx) != 0) throw std::runtime_error("xcomm_ctx_init failed");
    std::string name = std::to_string(kPort) + "@" + address;
    int rc = xcomm_endp_init(&ctx, &endp, name.data(), kSlots, kReplies.pending_slots(),
                             static_cast<short>(htons(kPort)), 0);
    if (rc != 0) {
        xcomm_ctx_shutdown(&ctx);
        throw std::runtime_error("cannot listen on " + name + ": " + std::to_string(rc));
    }
    endp.user = listener.get();
    endp.max_payload = OST_MI_MSG_SIZE;   // every management message is one of these
    endp.xcomm_accept_cb = &MiService::on_accept;
    endp.conn_error_cb = &MiService::on_conn_error;
    if (!config_.tls_dir.empty()) {
        rc = xcomm_ssl_initialize_config(config_.tls_dir.c_str(), &endp, false);
        if (rc == 0 && config_.tls_required) endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    }
    if (rc == 0) rc = xcomm_endp_listen(&ctx, &endp);
    if (rc != 0) {
        xcomm_ctx_shutdown(&ctx);
        throw std::runtime_error("cannot serve " + name + ": " + std::to_string(rc));
    }
    Listener &serving = *listener;
    listeners_.push_back(std::move(listener));
    serving.thread = std::thread([this, &serving] { serve(serving); });
}

void MiService::stop() {
    stopping_ = true;
    for (auto &listener : listeners_)
        if (listener->thread.joinable()) listener->thread.join();
    for (auto &listener : listeners_) {
        xcomm_ctx_shutdown(&listener->ctx);
        listener->connections.clear();
    }
    if (!listeners_.empty()) log_tally(true);
    listeners_.clear();
}

void MiService::log_tally(bool now) {
    const std::string summary = tally_.take(monotonic_ms(), now);
    if (!summary.empty()) appliance_.log("%s\n", summary.c_str());
}

void MiService::add_fault(const Fault &fault) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.push_back(fault);
}

void MiService::clear_faults() {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.clear();
}

std::vector<RequestRecord> MiService::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_.all();
}

bool MiService::take_fault(uint32_t code, const char *path, Fault &out) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Fault &fault : faults_) {
        if ((fault.code != 0 && fault.code != code) || fault.times == 0) continue;
        if (!fault.name.empty() && !names_match(fault.name, path)) continue;
        if (fault.after > 0) {
            --fault.after;
            continue;
        }
        out = fault;
        if (fault.times > 0) --fault.times;
        return true;
    }
    return false;
}

void MiService::record(const Connection &conn, xcomm_fd_t *fd, uint32_t code, int32_t status,
                       const std::string &outcome) {
    RequestRecord r;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        r = RequestRecord{requests_.next(), conn.number, code, mi_message_name(code), status,
                          outcome, fd->ssl != nullptr};
        requests_.add(r);
    }
    appliance_.log_request(r);
}

Connection &MiService::connection_of(Listener &listener, xcomm_fd_t *fd) {
    Connection &conn = listener.connections[fd];
    if (conn.number == 0) conn.number = next_connection_++;
    return conn;
}

int MiService::on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    auto *listener = static_cast<Listener *>(endp->user);
    MiService *self = listener->service;
    size_t clients = 0;
    for (const auto &[other, conn] : listener->connections) clients += conn.authenticated ? 1 : 0;
    if (clients >= static_cast<size_t>(kConnections)) {
        // Counted, not logged one line each; its end is not counted again.
        self->tally_.count(trm::UnauthenticatedTally::kRefusedFull, server_peer_key_ipv4(fd->remote.addr));
        listener->connections[fd].refused = true;
        return -1;
    }
    listener->connections[fd] = Connection{};
    Connection &conn = self->connection_of(*listener, fd);
    conn.open = true;
    conn.accepted = fd->state_time;   // still the time of the accept: negotiation ends after this call
    conn.progress_ms = monotonic_ms();
    conn.steps = 1;
    ++self->accepted_;
    ++self->open_;
    return 0;
}

void MiService::on_conn_error(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    auto *listener = static_cast<Listener *>(endp->user);
    auto it = listener->connections.find(fd);
    const bool known = it != listener->connections.end();
    if (!known || (!it->second.authenticated && !it->second.refused))
        listener->service->tally_.count(trm::UnauthenticatedTally::kEnded, server_peer_key_ipv4(fd->remote.addr));
    if (!known) return;
    if (it->second.authenticated) listener->service->appliance_.log("management connection %lu ended\n",
                                                                    static_cast<unsigned long>(it->second.number));
    if (it->second.open) --listener->service->open_;
    listener->connections.erase(it);
}

void MiService::drop(Listener &listener, xcomm_fd_t *fd) { close_connection(listener.endp, fd); }

void MiService::close_unauthenticated(Listener &listener) {
    xcomm_endp_t &endp = listener.endp;
    const uint64_t now = monotonic_ms();
    std::vector<xcomm_fd_t *> late;
    std::vector<xcomm_fd_t *> holders;
    std::vector<server_waiting_t> waiting;
    pthread_mutex_lock(&endp.mutex);
    for (xcomm_fd_t *fd = TAILQ_FIRST(&endp.active_list); fd != nullptr; fd = TAILQ_NEXT(fd, link)) {
        if (fd == &endp.fds[0]) continue;   // the listening socket
        auto it = listener.connections.find(fd);
        const bool known = it != listener.connections.end();
        if (known && it->second.authenticated) continue;
        // A connection still negotiating has kept the state time of its accept.
        const uint64_t accepted = ms_of(known ? it->second.accepted : fd->state_time);
        if (now - std::min(now, accepted) > unauthenticated_limit_ * 1000) {
            late.push_back(fd);
        } else {
            holders.push_back(fd);
            waiting.push_back({server_peer_key_ipv4(fd->remote.addr), accepted, known ? it->second.progress_ms : 0});
        }
    }
    // Past the budget, those that have made the least progress go, once they may; the others
    // wait over the budget in the spare slots.
    std::vector<xcomm_fd_t *> given_up;
    while (waiting.size() > DUN_SERVER_UNAUTHENTICATED_LIMIT) {
        const size_t victim = server_waiting_victim(waiting.data(), waiting.size(), now);
        if (victim == waiting.size()) break;
        tally_.count(trm::UnauthenticatedTally::kGivenUp, waiting[victim].peer);
        given_up.push_back(holders[victim]);
        holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(victim));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    pthread_mutex_unlock(&endp.mutex);
    // Each is counted as it ends (on_conn_error).
    for (xcomm_fd_t *fd : late) drop(listener, fd);
    for (xcomm_fd_t *fd : given_up) drop(listener, fd);
}

void MiService::serve(Listener &listener) {
    while (!stopping_) {
        close_unauthenticated(listener);
        log_tally(false);
        // One round of the transport at a time, so that a connection it accepts is weighed
        // against the budget before the next round accepts another. A failing round has shut
        // down the connection that failed; its end is accounted for there.
        struct timeval limit {0, 50000};
        xcomm_select(&listener.ctx, &listener.endp, &limit);
        for (;;) {
            xcomm_msg_t *msg = nullptr;
            if (xcomm_endp_wait(&listener.ctx, &listener.endp, &msg, XCOMM_QUEUE_POLL, 0) != 0 || msg == nullptr)
                break;
            if (msg->hdr.type == XCOMM_MSG_REQUEST && msg->status == XCOMM_MSG_DONE) {
                handle(listener, msg);
            } else if ((msg->hdr.type == XCOMM_MSG_ACKED || msg->hdr.type == XCOMM_MSG_UNACKED) &&
                       msg->status == XCOMM_MSG_DONE && msg->fd != nullptr) {
                // A message of the peer's own that is no request: management clients send none,
                // and each would have the transport acknowledge it, whether the peer reads or not.
                xcomm_fd_t *fd = msg->fd;
                xcomm_release_msg(msg);
                drop(listener, fd);
            } else {
                // One of our replies, acknowledged or cancelled.
                xcomm_release_msg(msg);
            }
        }
    }
}

void MiService::handle(Listener &listener, xcomm_msg_t *msg) {
    xcomm_fd_t *fd = msg->fd;
    std::unique_ptr<xcomm_msg_t, int (*)(xcomm_msg_t *)> request(msg, xcomm_release_msg);
    if (fd == nullptr) return;
    Connection &conn = connection_of(listener, fd);
    xcomm_endp_t *const endp = &listener.endp;
    if (!kReplies.may_answer(*endp, fd)) {
        // It does not read its replies, or does not acknowledge them: serving it on would take
        // the slots other connections need.
        if (conn.authenticated)
            appliance_.log("management connection %lu leaves %d replies unacknowledged; closing\n",
                           static_cast<unsigned long>(conn.number), kReplies.window());
        record(conn, fd, 0, 0, "unacknowledged");
        drop(listener, fd);
        return;
    }

    // The transport frame: 4108 bytes, management command 1 (XDR) or 2 (ping).
    size_t length = 0;
    for (int i = 0; i < msg->sgl_ents; ++i) length += msg->sgl[i].iov_len;
    ost_mi_hdr_t mhdr{};
    if (msg->sgl_ents == 1 && length == static_cast<size_t>(OST_MI_MSG_SIZE))
        ost_mi_hdr_decode(endp, static_cast<uint8_t *>(msg->sgl[0].iov_base), &mhdr);
    if (mhdr.command != OST_MI_CMD_XDR && mhdr.command != OST_MI_CMD_PING) {
        // A peer that has not authenticated is counted as it ends, not logged.
        if (conn.authenticated)
            appliance_.log("bad management request (%zu bytes, command %d); closing\n", length,
                           mhdr.command);
        record(conn, fd, 0, 0, "bad");
        drop(listener, fd);
        return;
    }
    char *body = static_cast<char *>(msg->sgl[0].iov_base) + OST_MI_HDR_SIZE;

    xcomm_msg_t *rsp = xcomm_msg_create(OST_MI_MSG_SIZE);
    if (rsp == nullptr) {
        drop(listener, fd);
        return;
    }
    auto *out = static_cast<uint8_t *>(rsp->sgl[0].iov_base);
    std::memset(out, 0, OST_MI_MSG_SIZE);
    char *out_body = reinterpret_cast<char *>(out) + OST_MI_HDR_SIZE;
    ost_mi_hdr_t out_hdr{};
    out_hdr.command = mhdr.command;
    Fault fault;
    bool faulted = false;

    if (mhdr.command == OST_MI_CMD_XDR) {
        XDR dec;
        xdrmem_create(&dec, body, OST_MI_BODY_SIZE, XDR_DECODE);
        // Ends the connection instead of answering.
        auto close_with = [&](uint32_t code, const char *outcome) {
            xdr_destroy(&dec);
            xcomm_release_msg(rsp);
            record(conn, fd, code, 0, outcome);
            drop(listener, fd);
        };
        mi_header hdr{};
        bool header_ok = xdr_mi_header(&dec, &hdr) && hdr.kind == MI_KIND_REQUEST;
        if (!header_ok) {
            if (conn.authenticated) appliance_.log("bad MI header; closing\n");
            close_with(0, "bad");
            return;
        }
        uint32_t code = static_cast<uint32_t>(hdr.code);
        const mi_message_entry *row = mi_find_message(code);
        Body req(row ? row->request : nullptr, row ? row->request_size : 0);
        Body reply(row ? row->reply : nullptr, row ? row->reply_size : 0);
        // Decoded first: a fault may pick its requests by the path they name.
        const bool decoded = row != nullptr && (!row->request || req.decode(&dec));
        faulted = take_fault(code, decoded ? path_of(*row, req.get()) : nullptr, fault);
        if (faulted && fault.action == FaultAction::Drop) {
            close_with(code, "fault:drop");
            return;
        }
        if (row != nullptr && !decoded && !conn.authenticated) {
            // A body that does not decode (a length past its end, say) from a peer that has not
            // authenticated: no client sends one, so the connection goes as for a bad header.
            close_with(code, "bad body");
            return;
        }

        int32_t status = 0;
        std::string outcome = "ok";
        bool full_reply = false;
        Call call{*this, conn, code, {}, {}};
        if (config_.before_handling) config_.before_handling(code);
        if (row == nullptr) {
            outcome = "unknown";
        } else if (!decoded) {
            status = MI_STS_EINVAL;
            outcome = "bad body";
        } else if (faulted && fault.action == FaultAction::Status) {
            status = fault.value;
            outcome = "fault:status";
        } else if (!conn.authenticated && opening_step(code) < 0) {
            status = MI_STS_EAUTH;
            outcome = "refused";
        } else if (auto it = handlers_.find(code); it == handlers_.end()) {
            status = MI_STS_ENOTSUP;
            outcome = "unsupported";
        } else {
            const bool opening = !conn.authenticated;
            it->second(call, req.get(), reply.get());
            if (row->reply) status = *static_cast<int32_t *>(reply.get());
            full_reply = row->reply != nullptr;
            // Each request of the opening served counts once as a step, so that a peer asking
            // the same again and again makes no progress.
            if (opening && status == 0 && (conn.steps & (1u << opening_step(code))) == 0) {
                conn.steps |= 1u << opening_step(code);
                conn.progress_ms = monotonic_ms();
            }
        }
        xdr_destroy(&dec);
        if (faulted && fault.action != FaultAction::Status) outcome = std::string("fault:") + action_name(fault.action);

        mi_header rhdr{};
        struct timeval now {};
        gettimeofday(&now, nullptr);
        rhdr.seconds = static_cast<uint64_t>(now.tv_sec);
        rhdr.kind = MI_KIND_REPLY;
        rhdr.code = static_cast<enum_t>(code);
        if (faulted && fault.action == FaultAction::MalformedKind) rhdr.kind = MI_KIND_REQUEST;
        if (faulted && fault.action == FaultAction::MalformedCode)
            rhdr.code = static_cast<enum_t>(code == MI_GET_VERSION ? MI_STAT : MI_GET_VERSION);
        XDR enc;
        xdrmem_create(&enc, out_body, OST_MI_BODY_SIZE, XDR_ENCODE);
        xdr_mi_header(&enc, &rhdr);
        u_int after_header = xdr_getpos(&enc);
        if (row && row->reply) {
            if (!full_reply || !row->reply(&enc, reply.get())) {
                if (full_reply) {
                    appliance_.log("reply of %s does not encode\n", mi_message_name(code).c_str());
                    status = MI_STS_EINTERNAL;
                }
                // Every reply body starts with its status; zeros read as empty fields.
                std::memset(out_body + after_header, 0, OST_MI_BODY_SIZE - after_header);
                xdr_setpos(&enc, after_header);
                xdr_int(&enc, &status);
            }
        }
        xdr_destroy(&enc);
        if (faulted && fault.action == FaultAction::GarbageBody)
            std::memset(out_body + after_header, 0xFF, OST_MI_BODY_SIZE - after_header);
        record(conn, fd, code, status, outcome);
    } else {
        record(conn, fd, 0, 0, "ping");
    }

    if (faulted && fault.action == FaultAction::TransportStatus)
        out_hdr.status = static_cast<uint16_t>(fault.value);
    if (faulted && fault.action == FaultAction::BadCommand) out_hdr.command = 0;
    ost_mi_hdr_encode(endp, out, &out_hdr);
    if (faulted && fault.action == FaultAction::ShortPayload) {
        xcomm_msg_t *shorter = xcomm_msg_create(kShortPayload);
        if (shorter != nullptr) std::memcpy(shorter->sgl[0].iov_base, out, kShortPayload);
        xcomm_release_msg(rsp);
        rsp = shorter;
        if (rsp == nullptr) return;
    }
    rsp->hdr.type = XCOMM_MSG_REPLY;
    rsp->hdr.rpc_id = msg->hdr.rpc_id;
    rsp->hdr.tag = msg->hdr.tag;
    rsp->fd = fd;
    const bool authenticated = conn.authenticated;   // the record goes with its connection
    const uint64_t number = conn.number;
    const int rc = kReplies.send(listener.ctx, *endp, rsp);
    if (rc != 0 && authenticated)
        appliance_.log("reply on management connection %lu not sent (%d); closed\n",
                       static_cast<unsigned long>(number), rc);
}

}  // namespace appliance
