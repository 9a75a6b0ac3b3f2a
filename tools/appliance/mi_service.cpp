// tools/appliance/mi_service.cpp: serving management requests.
#include "tools/appliance/mi_service.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include "dm/inc/ost_mi_wire.h"
#include "dm/inc/util.h"
#include "dm/inc/xcomm_ssl.h"
#include "dunmere/lib/dun_server.h"
#include "inc/common/mi_error.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/mi_names.h"
#include "tools/appliance/open_files.h"
#include "tools/appliance/reply_window.h"
#include "tools/appliance/store_references.h"

namespace appliance {

namespace {

constexpr int kPort = 10002;
// Clients that have authenticated (kManagementClients), and connections still authenticating,
// share the endpoint's slots, as many as the open-file limit leaves (open_files.h). While every
// slot is taken and newcomers wait in the listen queue, the connection still authenticating that
// has waited longest past its fair time gives way to one (lib_trelmoor_c/server_admission.h), so
// that connections which never authenticate cannot keep a client out; while none may, newcomers
// wait there, never refused for want of a slot.
//
// The plug-in's client has one request in flight and acknowledges each reply before it sends
// the next request; a connection that leaves more replies than this unacknowledged is closed.
constexpr int kReplyWindow = 4;
// Connections closed for room in one round, and newcomers accepted in one round, at most.
constexpr uint64_t kMakeRoomAtOnce = 64;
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
    case FaultAction::DropAfter: return "drop_after";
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

}  // namespace

// A zeroed record of a body, released with its routine after use. Outside the anonymous
// namespace: an Exchange holds two, and a unity build would otherwise give it a member of a type
// without linkage.
class MiService::Body {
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

ShareTree &MiService::Call::tree() { return service.appliance().tree(); }

FileStore &MiService::Call::files() { return service.appliance().files(); }

char *MiService::Call::keep(const std::string &text) {
    texts.push_back(text);
    return texts.back().data();
}

MiService::MiService(ApplianceServices &appliance, const Config &config)
    : appliance_(appliance),
      config_(config),
      journal_(config.faults),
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

void MiService::start(const std::string &address, int slots) {
    if (!listeners_.empty()) return;
    slots_ = std::max(slots, kManagementClients + static_cast<int>(DUN_SERVER_UNAUTHENTICATED_LIMIT) + 1);
    replies_ = ReplyWindow(slots_, kReplyWindow);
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
    int rc = xcomm_endp_init(&ctx, &endp, name.data(), slots_, replies_.pending_slots(),
                             static_cast<short>(htons(kPort)), 0);
    if (rc != 0) {
        xcomm_ctx_shutdown(&ctx);
        throw std::runtime_error("cannot listen on " + name + ": " + std::to_string(rc));
    }
    endp.user = listener.get();
    endp.max_payload = OST_MI_MSG_SIZE;   // every management message is one of these
    // Newcomers wait in the listen queue while every slot is taken (close_unauthenticated): it
    // holds a crowd of them at no descriptor's cost, and a short one would drop a client's
    // connection attempts instead.
    endp.backlog = SOMAXCONN;
    endp.xcomm_accept_cb = &MiService::on_accept;
    endp.conn_error_cb = &MiService::on_conn_error;
    // A connection that finds every slot taken is closed at once, counted, not logged.
    endp.no_slot_cb = [](xcomm_endp_t *endp, int, const sockaddr_in *, const sockaddr_in *remote) {
        static_cast<Listener *>(endp->user)->service->tally_.count(trm::UnauthenticatedTally::kRefusedFull,
                                                                     server_peer_key_ipv4(*remote));
        return -1;
    };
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
    const std::string summary = tally_.take(service_clock_ms(), now);
    if (!summary.empty()) appliance_.log("%s\n", summary.c_str());
}

void MiService::add_fault(const Fault &fault) { journal_.add_fault(fault); }

void MiService::clear_faults() { journal_.clear_faults(); }

std::vector<RequestRecord> MiService::requests() const { return journal_.records(); }

Connection &MiService::connection_of(Listener &listener, xcomm_fd_t *fd) {
    Connection &conn = listener.connections[fd];
    if (conn.number == 0) conn.number = next_connection_++;
    return conn;
}

int MiService::on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    auto *listener = static_cast<Listener *>(endp->user);
    MiService *self = listener->service;
    listener->connections[fd] = Connection{};
    Connection &conn = self->connection_of(*listener, fd);
    conn.open = true;
    conn.accepted = fd->state_time;   // still the time of the accept: negotiation ends after this call
    conn.progress_ms = service_clock_ms();
    conn.steps = 1;
    ++self->accepted_;
    ++self->open_;
    return 0;
}

bool MiService::all_sessions_in_use(const Listener &listener) {
    size_t clients = 0;
    for (const auto &[fd, conn] : listener.connections) clients += conn.authenticated ? 1 : 0;
    return clients >= static_cast<size_t>(kManagementClients);
}

void MiService::on_conn_error(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    auto *listener = static_cast<Listener *>(endp->user);
    auto it = listener->connections.find(fd);
    const bool known = it != listener->connections.end();
    if (!known || (!it->second.authenticated && !it->second.refused))
        count_end(listener->service->tally_, listener->given_up, fd);
    if (!known) return;
    if (it->second.authenticated) {
        ApplianceServices &appliance = listener->service->appliance_;
        appliance.log("management connection %lu ended\n", static_cast<unsigned long>(it->second.number));
        // Its readers read no more: the copies they kept let go of their references. Its writers'
        // handles close; a writer keeps its writes for the grace, to come back on another
        // connection (finish_writes_of_the_gone).
        appliance.files().disconnected(it->second.number, reference_giver(appliance));
    }
    if (it->second.open) --listener->service->open_;
    listener->connections.erase(it);
}

void MiService::drop(Listener &listener, xcomm_fd_t *fd) { close_connection(listener.endp, fd); }

void MiService::close_unauthenticated(Listener &listener) {
    xcomm_endp_t &endp = listener.endp;
    const uint64_t now = service_clock_ms();
    std::vector<xcomm_fd_t *> late;
    std::vector<xcomm_fd_t *> holders;
    std::vector<server_opening_t> held;
    pthread_mutex_lock(&endp.mutex);
    for (xcomm_fd_t *fd = TAILQ_FIRST(&endp.active_list); fd != nullptr; fd = TAILQ_NEXT(fd, link)) {
        if (fd == &endp.fds[0]) continue;   // the listening socket
        auto it = listener.connections.find(fd);
        const bool known = it != listener.connections.end();
        if (known && it->second.authenticated) continue;
        // A connection still negotiating has kept the state time of its accept.
        const uint64_t accepted = service_clock_ms(known ? it->second.accepted : fd->state_time);
        if (now - std::min(now, accepted) > unauthenticated_limit_ * 1000) {
            late.push_back(fd);
            continue;
        }
        holders.push_back(fd);
        held.push_back({server_peer_key_ipv4(fd->remote.addr), std::max(accepted, known ? it->second.progress_ms : 0),
                        false});
    }
    const bool full = endp.free_fds == 0;
    const int listening = endp.fds[0].sock;
    pthread_mutex_unlock(&endp.mutex);
    for (xcomm_fd_t *fd : late) close_connection(endp, fd);
    if (full && late.empty()) {
        // Newcomers wait in the listen queue: those past their fair time make room for them.
        const uint64_t waiting = server_listen_waiting(listening);
        if (waiting != 0) {
            const uint64_t fair = server_fair_ms(waiting, std::max<size_t>(held.size(), 1));
            for (size_t at : server_giving_way(held.data(), held.size(), std::min<uint64_t>(waiting, kMakeRoomAtOnce),
                                               fair, now)) {
                give_up(endp, holders[at], listener.given_up);
            }
        }
    }
}

void MiService::accept_waiting(Listener &listener) {
    xcomm_endp_t &endp = listener.endp;
    for (uint64_t accepted = 0; accepted < kMakeRoomAtOnce; ++accepted) {
        pthread_mutex_lock(&endp.mutex);
        const bool room = endp.free_fds > 0;
        pollfd listening{endp.fds[0].sock, POLLIN, 0};
        pthread_mutex_unlock(&endp.mutex);
        if (!room || ::poll(&listening, 1, 0) != 1 || (listening.revents & POLLIN) == 0) break;
        xcomm_accept(&endp, &endp.fds[0]);
    }
    // With every slot taken now, the transport's round accepts none: a newcomer waits in the
    // listen queue rather than being accepted only to be closed for want of a slot.
    pthread_mutex_lock(&endp.mutex);
    endp.accept_paused = endp.free_fds == 0;
    pthread_mutex_unlock(&endp.mutex);
}

void MiService::finish_writes_of_the_gone() {
    ApplianceServices &appliance = appliance_;
    const FileStore::Unfinished done =
        appliance.files().finish_gone(config_.writer_grace_ms, reference_giver(appliance));
    for (const std::string &path : done.removed)
        appliance.log("removed %s: its writer's connection ended and it did not come back\n",
                      appliance.share_path(path).c_str());
    for (const std::string &path : done.restored)
        appliance.log("restored %s to its last committed copy: its writer's connection ended and it did not come back\n",
                      appliance.share_path(path).c_str());
    for (const std::string &path : done.left)
        appliance.log("left %s as it is: the copy it kept while it was written again is unreadable\n",
                      appliance.share_path(path).c_str());
}

void MiService::serve(Listener &listener) {
    while (!stopping_) {
        close_unauthenticated(listener);
        accept_waiting(listener);
        log_tally(false);
        finish_writes_of_the_gone();
        // One round of the transport at a time, so that the connections accepted are weighed
        // before the next round accepts others. A failing round has shut
        // down the connection that failed; its end is accounted for there.
        struct timeval limit {0, 50000};
        if (FailedPolls::of_the_poll(xcomm_select(&listener.ctx, &listener.endp, &limit))) {
            // The poll itself failed: asked again at once it would fail again, a core's worth.
            listener.failed_polls.failed(appliance_, "management service", stopping_);
            continue;
        }
        listener.failed_polls.passed(appliance_, "management service");
        for (;;) {
            xcomm_msg_t *msg = nullptr;
            if (xcomm_endp_wait(&listener.ctx, &listener.endp, &msg, XCOMM_QUEUE_POLL, 0) != 0 || msg == nullptr)
                break;
            if (msg->hdr.type == XCOMM_MSG_REQUEST && msg->status == XCOMM_MSG_DONE) {
                handle(listener, msg);
                // A request that ended the last part a writer at work had in an image (the commit
                // of its last piece, say) lets what a gone writer left there be finished now,
                // before the next request: that writer's next look at the image (db2vtool's count
                // of the pieces it wrote) finds it settled, not hidden by a marker that the next
                // round would have removed.
                finish_writes_of_the_gone();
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

// One request on its way through handle(): what the steps have found of it so far.
struct MiService::Exchange {
    Exchange(MiService &service, Listener &listener, const xcomm_msg_t &request, Connection &conn)
        : listener(listener), request(request), fd(request.fd), call{service, conn, 0, {}, {}} {}

    Listener &listener;
    const xcomm_msg_t &request;
    xcomm_fd_t *fd;
    Call call;                                  // its code is the request's once decoded
    ost_mi_hdr_t frame{};                       // the transport's: command 1 (XDR) or 2 (ping)
    std::unique_ptr<xcomm_msg_t, int (*)(xcomm_msg_t *)> reply{nullptr, xcomm_release_msg};
    const mi_message_entry *row = nullptr;      // null: a code no row is for
    std::optional<Body> request_body;
    std::optional<Body> reply_body;
    bool decoded = false;                       // the request's body (a row without one: true)
    bool handled = false;                       // the handler filled the reply's body
    bool faulted = false;
    Fault fault;
    int32_t status = 0;
    std::string outcome = "ok";

    Connection &conn() { return call.connection; }
    bool is(FaultAction action) const { return faulted && fault.action == action; }
    char *reply_bytes() { return static_cast<char *>(reply->sgl[0].iov_base); }
};

// Admitted, framed, decoded, perhaps faulted, answered, encoded, recorded, sent. Every request
// is recorded once: when it is answered, or when its connection is closed instead.
void MiService::handle(Listener &listener, xcomm_msg_t *msg) {
    std::unique_ptr<xcomm_msg_t, int (*)(xcomm_msg_t *)> request(msg, xcomm_release_msg);
    if (msg->fd == nullptr) return;
    Exchange x(*this, listener, *msg, connection_of(listener, msg->fd));
    if (!admit(x) || !read_frame(x)) return;
    x.reply.reset(xcomm_msg_create(OST_MI_MSG_SIZE));
    if (x.reply == nullptr) {
        drop(listener, x.fd);
        return;
    }
    std::memset(x.reply_bytes(), 0, OST_MI_MSG_SIZE);
    if (x.frame.command == OST_MI_CMD_PING) {
        x.outcome = "ping";
    } else {
        if (!decode(x) || !take_fault(x)) return;
        answer(x);
        encode(x);
        // Carried out, and its answer lost with the connection.
        if (x.is(FaultAction::DropAfter)) {
            close(x, "fault:drop_after");
            return;
        }
    }
    record(x);
    send_reply(x);
}

bool MiService::admit(Exchange &x) {
    if (replies_.may_answer(x.listener.endp, x.fd)) return true;
    // It does not read its replies, or does not acknowledge them: serving it on would take the
    // slots other connections need.
    if (x.conn().authenticated)
        appliance_.log("management connection %lu leaves %d replies unacknowledged; closing\n",
                       static_cast<unsigned long>(x.conn().number), replies_.window());
    close(x, "unacknowledged");
    return false;
}

// The transport frame: 4108 bytes, management command 1 (XDR) or 2 (ping).
bool MiService::read_frame(Exchange &x) {
    const xcomm_msg_t &msg = x.request;
    size_t length = 0;
    for (int i = 0; i < msg.sgl_ents; ++i) length += msg.sgl[i].iov_len;
    if (msg.sgl_ents == 1 && length == static_cast<size_t>(OST_MI_MSG_SIZE))
        ost_mi_hdr_decode(&x.listener.endp, static_cast<uint8_t *>(msg.sgl[0].iov_base), &x.frame);
    if (x.frame.command == OST_MI_CMD_XDR || x.frame.command == OST_MI_CMD_PING) return true;
    // A peer that has not authenticated is counted as it ends, not logged.
    if (x.conn().authenticated)
        appliance_.log("bad management request (%zu bytes, command %d); closing\n", length, x.frame.command);
    close(x, "bad");
    return false;
}

// The MI header, which must be a request's, and the body its row names. Whether the body
// decoded is for the later steps to weigh: a fault may pick its requests by the path they name.
bool MiService::decode(Exchange &x) {
    XDR dec;
    xdrmem_create(&dec, static_cast<char *>(x.request.sgl[0].iov_base) + OST_MI_HDR_SIZE, OST_MI_BODY_SIZE,
                  XDR_DECODE);
    mi_header hdr{};
    const bool request = xdr_mi_header(&dec, &hdr) && hdr.kind == MI_KIND_REQUEST;
    if (request) {
        x.call.code = static_cast<uint32_t>(hdr.code);
        x.row = mi_find_message(x.call.code);
        x.request_body.emplace(x.row ? x.row->request : nullptr, x.row ? x.row->request_size : 0);
        x.decoded = x.row != nullptr && (!x.row->request || x.request_body->decode(&dec));
    }
    xdr_destroy(&dec);
    if (request) return true;
    if (x.conn().authenticated) appliance_.log("bad MI header; closing\n");
    close(x, "bad");
    return false;
}

// The next fault for the request. One that drops it ends the connection, and so does a body that
// does not decode (a length past its end, say) from a peer that has not authenticated: no client
// sends one, so the connection goes as for a bad header.
bool MiService::take_fault(Exchange &x) {
    const uint32_t code = x.call.code;
    const char *path = x.decoded ? path_of(*x.row, x.request_body->get()) : nullptr;
    x.faulted = journal_.take_fault(
        [code, path](const Fault &fault) {
            return (fault.code == 0 || fault.code == code) && (fault.name.empty() || names_match(fault.name, path));
        },
        x.fault);
    if (x.is(FaultAction::Drop)) {
        close(x, "fault:drop");
        return false;
    }
    if (x.row != nullptr && !x.decoded && !x.conn().authenticated) {
        close(x, "bad body");
        return false;
    }
    return true;
}

// The request's status and outcome: turned away before its handler, or its handler's answer.
// A fault of the reply's form names the outcome, whatever the answer.
void MiService::answer(Exchange &x) {
    const uint32_t code = x.call.code;
    if (config_.before_handling) config_.before_handling(code);
    x.reply_body.emplace(x.row ? x.row->reply : nullptr, x.row ? x.row->reply_size : 0);
    const auto handler = handlers_.find(code);
    if (x.row == nullptr) {
        x.outcome = "unknown";
    } else if (!x.decoded) {
        x.status = MI_STS_EINVAL;
        x.outcome = "bad body";
    } else if (x.is(FaultAction::Status)) {
        x.status = x.fault.value;
        x.outcome = "fault:status";
    } else if (!x.conn().authenticated && all_sessions_in_use(x.listener)) {
        // A negotiation carries no status: a session beyond the limit is told so in the answer to
        // each request until it may log in (one of the others ended).
        x.status = MI_STS_EBUSY;
        x.outcome = "sessions full";
        if (!x.conn().refused) {
            // Counted, not logged one line each; its end is not counted again.
            x.conn().refused = true;
            tally_.count(trm::UnauthenticatedTally::kRefusedFull, server_peer_key_ipv4(x.fd->remote.addr));
        }
    } else if (!x.conn().authenticated && opening_step(code) < 0) {
        x.status = MI_STS_EAUTH;
        x.outcome = "refused";
    } else if (handler == handlers_.end()) {
        x.status = MI_STS_ENOTSUP;
        x.outcome = "unsupported";
    } else {
        run_handler(x, handler->second);
    }
    if (x.faulted && !x.is(FaultAction::Status)) x.outcome = std::string("fault:") + action_name(x.fault.action);
}

// The handler fills the reply, its status first. Each request of the opening served counts once
// as a step, so that a peer asking the same again and again makes no progress.
void MiService::run_handler(Exchange &x, const Handler &handler) {
    Connection &conn = x.conn();
    const bool opening = !conn.authenticated;
    handler(x.call, x.request_body->get(), x.reply_body->get());
    x.handled = x.row->reply != nullptr;
    if (x.handled) x.status = *static_cast<int32_t *>(x.reply_body->get());
    if (!opening || x.status != 0) return;
    const uint32_t step = 1u << opening_step(x.call.code);
    if ((conn.steps & step) == 0) {
        conn.steps |= step;
        conn.progress_ms = service_clock_ms();
    }
}

// The reply's MI header and body. A reply its handler did not fill, or one that does not encode,
// carries its status alone; faults give the header the wrong kind or code, or the body garbage.
void MiService::encode(Exchange &x) {
    const uint32_t code = x.call.code;
    char *body = x.reply_bytes() + OST_MI_HDR_SIZE;
    mi_header hdr{};
    struct timeval now {};
    gettimeofday(&now, nullptr);
    hdr.seconds = static_cast<uint64_t>(now.tv_sec);
    hdr.kind = MI_KIND_REPLY;
    hdr.code = static_cast<enum_t>(code);
    if (x.is(FaultAction::MalformedKind)) hdr.kind = MI_KIND_REQUEST;
    if (x.is(FaultAction::MalformedCode))
        hdr.code = static_cast<enum_t>(code == MI_GET_VERSION ? MI_STAT : MI_GET_VERSION);
    XDR enc;
    xdrmem_create(&enc, body, OST_MI_BODY_SIZE, XDR_ENCODE);
    xdr_mi_header(&enc, &hdr);
    const u_int after_header = xdr_getpos(&enc);
    if (x.row != nullptr && x.row->reply != nullptr && !(x.handled && x.row->reply(&enc, x.reply_body->get()))) {
        if (x.handled) {
            appliance_.log("reply of %s does not encode\n", mi_message_name(code).c_str());
            x.status = MI_STS_EINTERNAL;
        }
        // Every reply body starts with its status; zeros read as empty fields.
        std::memset(body + after_header, 0, OST_MI_BODY_SIZE - after_header);
        xdr_setpos(&enc, after_header);
        xdr_int(&enc, &x.status);
    }
    xdr_destroy(&enc);
    if (x.is(FaultAction::GarbageBody)) std::memset(body + after_header, 0xFF, OST_MI_BODY_SIZE - after_header);
}

// The transport frame around the reply, and the reply on its way; faults give the frame a
// status or a bad command, or cut the reply short.
void MiService::send_reply(Exchange &x) {
    ost_mi_hdr_t frame{};
    frame.command = x.frame.command;
    if (x.is(FaultAction::TransportStatus)) frame.status = static_cast<uint16_t>(x.fault.value);
    if (x.is(FaultAction::BadCommand)) frame.command = 0;
    ost_mi_hdr_encode(&x.listener.endp, reinterpret_cast<uint8_t *>(x.reply_bytes()), &frame);
    if (x.is(FaultAction::ShortPayload)) {
        xcomm_msg_t *shorter = xcomm_msg_create(kShortPayload);
        if (shorter == nullptr) return;
        std::memcpy(shorter->sgl[0].iov_base, x.reply_bytes(), kShortPayload);
        x.reply.reset(shorter);
    }
    xcomm_msg_t *rsp = x.reply.release();
    rsp->hdr.type = XCOMM_MSG_REPLY;
    rsp->hdr.rpc_id = x.request.hdr.rpc_id;
    rsp->hdr.tag = x.request.hdr.tag;
    rsp->fd = x.fd;
    const bool authenticated = x.conn().authenticated;   // the record goes with its connection
    const uint64_t number = x.conn().number;
    const int rc = replies_.send(x.listener.ctx, x.listener.endp, rsp);
    if (rc != 0 && authenticated)
        appliance_.log("reply on management connection %lu not sent (%d); closed\n",
                       static_cast<unsigned long>(number), rc);
}

void MiService::record(const Exchange &x) {
    const uint32_t code = x.call.code;
    appliance_.log_request(journal_.add(RequestRecord{0, x.call.connection.number, code, mi_message_name(code),
                                                      x.status, x.outcome, x.fd->ssl != nullptr}));
}

// Ends the connection instead of answering the request.
void MiService::close(Exchange &x, const char *outcome) {
    x.outcome = outcome;
    record(x);
    drop(x.listener, x.fd);
}

}  // namespace appliance
