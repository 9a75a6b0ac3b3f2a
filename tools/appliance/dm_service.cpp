// tools/appliance/dm_service.cpp: serving data-mover requests.
#include "tools/appliance/dm_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "dm/inc/util.h"
#include "dm/inc/xcomm_ssl.h"
#include "dunmere/lib/dun_server.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/open_files.h"
#include "tools/appliance/state_names.h"

namespace appliance {

namespace {

// The remote file client keeps up to 256 requests in flight, each answered and acknowledged; a
// connection that leaves more replies than that unacknowledged is closed.
constexpr int kDmReplyWindow = 256;
// The floor of largest_io, and the boundary the ReadPastPage fault makes a reply run over.
constexpr uint64_t kPageSize = 262144;
// Goes into a write's acknowledgement under the AckBadId fault, in place of the id the client
// sent.
constexpr uint16_t kBadSlot = 40;
constexpr int32_t kNoAttribute = ENODATA;

// The name goes into the request's outcome, so a Drop fault is logged as "fault:drop". The "?" is
// left for a value outside the enumeration.
const char *dm_action_name(DmFaultAction action) {
    switch (action) {
    case DmFaultAction::Status: return "status";
    case DmFaultAction::Drop: return "drop";
    case DmFaultAction::ShortReply: return "short_reply";
    case DmFaultAction::ReadPastPage: return "read_past_page";
    case DmFaultAction::AckWrongCmd: return "ack_wrong_cmd";
    case DmFaultAction::AckBadId: return "ack_bad_id";
    case DmFaultAction::IgnoreCapacity: return "ignore_capacity";
    case DmFaultAction::RequestCmd3: return "request_cmd3";
    case DmFaultAction::RequestCmd4: return "request_cmd4";
    }
    return "?";
}

// A reply of size bytes whose header answers the request's with status; the fixed part
// after the header is zeros, the rest (read data) is the caller's to fill.
xcomm_msg_t *new_reply(size_t size, const dm_msg_hdr_t &request, int32_t status) {
    xcomm_msg_t *rsp = xcomm_msg_create(static_cast<int>(size));
    // Null goes back through the handlers to handle(), which drops the connection, since there is
    // nothing to answer with.
    if (!rsp) return nullptr;
    // The bound by size keeps a reply shorter than an open reply from being written past its end.
    std::memset(rsp->sgl[0].iov_base, 0, std::min<size_t>(size, DM_OPEN_REQ_SIZE));
    // Starting from the request's header sends its cmd, id, fh and off back as they came; len_hi
    // and status are what changes.
    dm_msg_hdr_t hdr = request;
    hdr.len_hi = 0;
    hdr.status = static_cast<uint16_t>(status);
    encode_dm_msg_hdr(nullptr, static_cast<uint8_t *>(rsp->sgl[0].iov_base), &hdr);
    return rsp;
}

// Looks at the first segment alone. handle() counts a request in several segments as empty and
// refuses it before its bytes are used.
uint8_t *bytes_of(xcomm_msg_t *msg) { return static_cast<uint8_t *>(msg->sgl[0].iov_base); }

// A zero-terminated name at p within avail bytes.
bool name_at(const uint8_t *p, size_t avail, std::string &out) {
    // The search stops at avail, so a name without its zero is refused and not read on past the
    // message. An empty name passes here; resolve() turns it down.
    const void *zero = std::memchr(p, 0, avail);
    if (!zero) return false;
    out.assign(reinterpret_cast<const char *>(p), static_cast<const uint8_t *>(zero) - p);
    return true;
}

// Returns 0 or an errno. On a failure the part written before it stays in the file.
int32_t write_all(int fd, const uint8_t *p, size_t n, off_t off) {
    while (n > 0) {
        // pwrite may take less than it was given: with n 100 and done 60, the next round writes
        // the remaining 40 bytes at off + 60.
        const ssize_t done = ::pwrite(fd, p, n, off);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += done;
        n -= static_cast<size_t>(done);
        off += done;
    }
    return 0;
}

}  // namespace

// Makes no directory and opens no socket; that is start's work. The idle limit is configured in
// seconds and kept in milliseconds, so 30 becomes 30000, and 0 selects the default.
DmService::DmService(ApplianceServices &appliance, const Config &config)
    : appliance_(appliance),
      config_(config),
      root_(appliance.directory() + "/" + kDmDirectoryName),
      journal_(config.dm_faults),
      idle_limit_ms_((config.unauthenticated_limit != 0 ? config.unauthenticated_limit
                                                        : DUN_SERVER_AUTHENTICATION_SECONDS) *
                     1000) {}

// The serving thread uses the members, so it has to be joined before they are destroyed.
DmService::~DmService() { stop(); }

void DmService::start(const std::string &address, int slots, uint32_t waiting) {
    // Port 0 means the data mover is not served, and a second start while serving changes nothing.
    // Every failure below is thrown before the thread exists.
    if (config_.dm_port == 0 || serving()) return;
    // The listening socket takes one of the endpoint's slots (place_holders skips it), hence one
    // more than the connections to be kept.
    slots_ = std::max(slots, kDataMoverConnections + 1);
    // With a maximum of 0, on_no_slot would end a waiting peer as soon as it had queued one.
    waiting_max_ = std::max<uint32_t>(waiting, 1);
    // Has to come before xcomm_endp_init, which takes its number of pending slots from the window.
    replies_ = ReplyWindow(slots_, kDmReplyWindow);
    if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + root_ + ": " + std::strerror(errno));
    // EEXIST above is also what a file or a link of that name gives. lstat does not follow a link,
    // so the root must be a directory itself.
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error(root_ + " is not a directory");
    if (xcomm_ctx_init(&ctx_) != 0) throw std::runtime_error("xcomm_ctx_init failed");
    std::string name = std::to_string(config_.dm_port) + "@" + address;
    int rc = xcomm_endp_init(&ctx_, &endp_, name.data(), slots_, replies_.pending_slots(),
                             static_cast<short>(htons(static_cast<uint16_t>(config_.dm_port))), 0);
    if (rc == 0) {
        // The callbacks are static functions and find their service through this pointer, so it
        // and they are set before the endpoint listens.
        endp_.user = this;
        // A read or write moves at most a page; names and attribute values fit in one too.
        endp_.max_payload = DM_MSG_HDR_SIZE + largest_io();
        endp_.xcomm_accept_cb = &DmService::on_accept;
        endp_.conn_error_cb = &DmService::on_conn_error;
        endp_.no_slot_cb = &DmService::on_no_slot;
        // Without a TLS directory the endpoint stays plain, whatever tls_required says. The
        // required flag is added once the TLS set-up has succeeded.
        if (!config_.tls_dir.empty()) {
            rc = xcomm_ssl_initialize_config(config_.tls_dir.c_str(), &endp_, config_.dm_compress);
            if (rc == 0 && config_.tls_required) endp_.ssl_flags |= XCOMM_SSL_REQUIRED;
        }
        if (rc == 0) rc = xcomm_endp_listen(&ctx_, &endp_);
    }
    // Catches a failure of any step since xcomm_endp_init: the endpoint, TLS or listening. The
    // context was already initialised, so it is shut down before the throw.
    if (rc != 0) {
        xcomm_ctx_shutdown(&ctx_);
        throw std::runtime_error("cannot serve the data mover on " + name + ": " + std::to_string(rc));
    }
    // Cleared before the thread starts: left true by an earlier stop(), it would end serve() at
    // its first check.
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined first, so that what follows has the queue, the connections and the file
// table to itself. The attributes in attributes_ are not cleared and are still there after another
// start.
void DmService::stop() {
    if (!serving()) return;
    // serve() looks at this once a round, and the wait in a round is limited to 50 ms, so the join
    // waits for the round in progress.
    stopping_ = true;
    thread_.join();
    while (!waiting_.empty()) end_waiting(waiting_.size() - 1, false);
    xcomm_ctx_shutdown(&ctx_);
    // Closes the descriptors of files still in the table, which their clients left open.
    for (auto &[fh, file] : files_) ::close(file.fd);
    files_.clear();
    connections_.clear();
    open_files_ = 0;
    log_tally(true);
}

void DmService::log_tally(bool now) {
    // An empty summary means there is nothing to log this time; serve() asks every round, stop()
    // once more with now set.
    const std::string summary = tally_.take(service_clock_ms(), now);
    if (!summary.empty()) appliance_.log("%s\n", summary.c_str());
}

void DmService::add_fault(const DmFault &fault) { journal_.add_fault(fault); }

void DmService::clear_faults() { journal_.clear_faults(); }

std::vector<DmRequestRecord> DmService::requests() const { return journal_.records(); }

// Reads a count kept beside files_, so a caller on another thread does not touch the table the
// serving thread changes.
size_t DmService::open_files() const { return open_files_.load(); }

void DmService::record(DmRequestRecord r) {
    // Before the record: whoever sees the record sees the files as they were after its request.
    open_files_ = files_.size();
    appliance_.log_dm_request(journal_.add(std::move(r)));
}

// Creates the entry that serve() demands before it handles a request. The number identifies the
// connection in the records, where the fd pointer would not do, as it can be used again.
// request_ms stays 0 until the first request.
int DmService::on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    auto *self = static_cast<DmService *>(endp->user);
    Peer &peer = self->connections_[fd];
    peer.number = self->next_connection_++;
    peer.accepted_ms = service_clock_ms();
    ++self->open_;
    return 0;
}

// Called for a peer that finds no free slot. Its socket is kept in waiting_ until admit_waiting
// hands it to the endpoint or end_waiting closes it.
int DmService::on_no_slot(xcomm_endp_t *endp, int sock, const sockaddr_in *local, const sockaddr_in *remote) {
    auto *self = static_cast<DmService *>(endp->user);
    self->waiting_.add(Waiting{sock, *local, *remote}, sock, server_peer_key_ipv4(*remote));
    // The newcomer is counted already: with a maximum of 4, a fifth peer makes 5 and one is ended,
    // which brings the queue back to 4. server_queued_surplus picks which one.
    if (self->waiting_.size() > self->waiting_max_) {
        self->end_waiting(server_queued_surplus(self->waiting_.queued(), self->waiting_.size()), true);
    }
    self->waiting_count_ = self->waiting_.size();
    return 0;
}

// Takes a position in the queue, which is valid until the next removal. given_up separates, in the
// tally, the peers ended as surplus from those ended for other reasons.
void DmService::end_waiting(size_t at, bool given_up) {
    const Waiting waiting = waiting_.remove(at);
    ::close(waiting.sock);
    tally_.count(given_up ? trm::UnauthenticatedTally::kEndedGivenUp : trm::UnauthenticatedTally::kEnded,
                 server_peer_key_ipv4(waiting.remote));
    // waiting_count_ mirrors the queue's size and has to follow each change of it.
    waiting_count_ = waiting_.size();
}

void DmService::on_conn_error(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    auto *self = static_cast<DmService *>(endp->user);
    // Counted before the lookup, so the end of a connection that was never accepted is counted
    // too.
    count_end(self->tally_, self->given_up_, fd);
    auto it = self->connections_.find(fd);
    // A connection without an entry did not pass on_accept, so it has no files here and was not
    // added to open_; going on would take one too many from open_.
    if (it == self->connections_.end()) return;
    self->connections_.erase(it);
    self->close_files_of(fd);
    --self->open_;
}

// Lists who holds the endpoint's slots, with the times by which close_idle and admit_waiting judge
// them. It takes the endpoint's mutex itself, so a caller must not hold it.
std::vector<PlaceHolder> DmService::place_holders() {
    const uint64_t now = service_clock_ms();
    std::vector<PlaceHolder> holders;
    // Held for the whole walk, as the list must not change between one link and the next.
    pthread_mutex_lock(&endp_.mutex);
    for (xcomm_fd_t *fd = TAILQ_FIRST(&endp_.active_list); fd != nullptr; fd = TAILQ_NEXT(fd, link)) {
        if (fd == &endp_.fds[0]) continue;   // the listening socket
        // Uses find and not the index operator, which would create an entry and make a negotiating
        // peer look accepted.
        auto it = connections_.find(fd);
        // A connection still negotiating has kept the state time of its accept.
        const Peer peer = it != connections_.end() ? it->second : Peer{0, service_clock_ms(fd->state_time), 0};
        // Idle time runs from the later of accept and last request: at 100000, with accept at
        // 20000 and a request at 90000, it is 10000 ms. The min with now keeps the unsigned
        // subtraction from wrapping when a time read after now is the later one.
        holders.push_back({fd, now - std::min(now, std::max(peer.accepted_ms, peer.request_ms)) > idle_limit_ms_,
                           {server_peer_key_ipv4(fd->remote.addr), peer.accepted_ms, peer.request_ms}});
    }
    pthread_mutex_unlock(&endp_.mutex);
    return holders;
}

// given_up_ is shared with admit_waiting and with on_conn_error, which passes it to count_end when
// a connection ends.
void DmService::close_idle() {
    close_late_and_surplus(endp_, place_holders(), kDataMoverConnections, service_clock_ms(), given_up_);
}

namespace {

// Whether a waiting peer has sent its negotiation, the first message of every client.
bool negotiation_sent(const char *bytes, size_t length) {
    // Fewer bytes than a header cannot be decoded yet; the peer counts as not having sent its
    // negotiation.
    if (length < static_cast<size_t>(XCOMM_HDR_SIZE)) return false;
    xcomm_hdr_t hdr{};
    xcomm_hdr_decode(nullptr, reinterpret_cast<const uint8_t *>(bytes), &hdr);
    return hdr.type == XCOMM_MSG_NEGOTIATE;
}

}  // namespace

// Moves waiting peers into the endpoint until the queue is empty, no holder gives way or an
// adoption fails; those left wait for a later round. The holders are listed anew for each peer,
// because the one before has changed them.
void DmService::admit_waiting() {
    waiting_.look(negotiation_sent, [this](size_t at) { end_waiting(at, false); });
    while (!waiting_.empty()) {
        const std::vector<PlaceHolder> holders = place_holders();
        std::vector<server_waiting_t> standing;
        std::vector<server_peer_key_t> peers;
        // Both lists keep the order of holders, so the index server_waiting_victim returns also
        // finds the connection in holders.
        for (const PlaceHolder &holder : holders) {
            standing.push_back(holder.waiting);
            peers.push_back(holder.waiting.peer);
        }
        const size_t next = server_queued_next(waiting_.queued(), waiting_.size(), peers.data(), peers.size());
        pthread_mutex_lock(&endp_.mutex);
        const bool full = endp_.free_fds == 0;
        pthread_mutex_unlock(&endp_.mutex);
        if (full) {
            // Only an idle holder gives way: one that sends requests has its files open.
            const size_t victim = server_waiting_victim(standing.data(), standing.size(), service_clock_ms());
            // An index equal to the size means that no holder is to give way.
            if (victim == standing.size()) break;
            give_up(endp_, holders[victim].fd, given_up_);
        }
        // Copied but left in the queue until the adoption succeeds, so a failure loses no peer.
        // Afterwards the socket is the endpoint's, so the entry is removed without end_waiting,
        // which would close it.
        const Waiting waiting = waiting_.item(next);
        if (xcomm_endp_adopt(&endp_, waiting.sock, &waiting.local, &waiting.remote) != 0) break;
        waiting_.remove(next);
        waiting_count_ = waiting_.size();
    }
}

// Ends every open file of one connection. erase returns the next element, so the loop must not
// step on after it.
void DmService::close_files_of(xcomm_fd_t *conn) {
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->second.conn == conn) {
            ::close(it->second.fd);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    open_files_ = files_.size();
}

// Does not touch the peer's entry or its files; on_conn_error clears those.
void DmService::drop(xcomm_fd_t *fd) { close_connection(endp_, fd); }

// The larger of the preferred block size and a page: 4096 gives 262144, 1048576 stays as it is.
// start() sizes the endpoint's payload by it and on_read refuses longer reads, so the two limits
// agree.
uint32_t DmService::largest_io() const { return std::max<uint32_t>(config_.dm_pref_bsz, kPageSize); }

// The body of the serving thread. Late and surplus connections are closed before waiting peers are
// admitted, so that a slot freed in a round can be used in it.
void DmService::serve() {
    while (!stopping_) {
        close_idle();
        admit_waiting();
        log_tally(false);
        // One round of the transport at a time: a wait for a message would go on round the
        // transport for as long as peers keep connecting, and the rules above would never run.
        // A failing round has shut down the connection that failed; its end is counted there.
        struct timeval limit {0, 50000};
        if (FailedPolls::of_the_poll(xcomm_select(&ctx_, &endp_, &limit))) {
            failed_polls_.failed(appliance_, "data mover", stopping_);
            continue;
        }
        failed_polls_.passed(appliance_, "data mover");
        // Takes every message that is ready, without waiting, until none is left; then the next
        // round begins.
        for (;;) {
            xcomm_msg_t *msg = nullptr;
            if (xcomm_endp_wait(&ctx_, &endp_, &msg, XCOMM_QUEUE_POLL, 0) != 0 || msg == nullptr) break;
            // A request whose connection has already ended has no entry and is merely released.
            // handle() takes over the message and releases it.
            if (msg->hdr.type == XCOMM_MSG_REQUEST && msg->status == XCOMM_MSG_DONE && msg->fd != nullptr &&
                connections_.count(msg->fd)) {
                handle(msg);
            } else if ((msg->hdr.type == XCOMM_MSG_ACKED || msg->hdr.type == XCOMM_MSG_UNACKED) &&
                       msg->status == XCOMM_MSG_DONE && msg->fd != nullptr) {
                // The client sends requests only; each of these would have the transport
                // acknowledge it, whether the peer reads or not.
                xcomm_fd_t *fd = msg->fd;
                xcomm_release_msg(msg);
                drop(fd);
            } else {
                // One of our replies, acknowledged or cancelled, or a request of ours that no
                // client answers.
                xcomm_release_msg(msg);
            }
        }
    }
}

// The rpc_id and tag copied from the request tie the reply to it, so the request must still be
// held here; handle() releases it on return.
void DmService::send_reply(xcomm_msg_t *request, xcomm_msg_t *reply) {
    reply->hdr.type = XCOMM_MSG_REPLY;
    reply->hdr.rpc_id = request->hdr.rpc_id;
    reply->hdr.tag = request->hdr.tag;
    reply->fd = request->fd;
    const int rc = replies_.send(ctx_, endp_, reply);
    if (rc != 0) appliance_.log("data-mover reply not sent (%d); its connection is closed\n", rc);
}

// Sends a bare header with a command, for the faults that have the appliance ask the client for
// something. It goes through the same window as the replies, and whatever becomes of it is
// released in serve().
void DmService::send_request(xcomm_fd_t *fd, int cmd) {
    xcomm_msg_t *msg = xcomm_msg_create(DM_MSG_HDR_SIZE);
    if (!msg) return;
    dm_msg_hdr_t hdr{};
    hdr.cmd = static_cast<uint8_t>(cmd);
    encode_dm_msg_hdr(nullptr, bytes_of(msg), &hdr);
    msg->hdr.type = XCOMM_MSG_REQUEST;
    msg->fd = fd;
    replies_.send(ctx_, endp_, msg);
}

// Turns a client's name into a path under root_: "/a//./b" gives root_ + "/a/b". The last
// component is not examined and may be missing or a link, so callers use calls that do not follow
// it: lstat, unlink, or open with O_NOFOLLOW.
int32_t DmService::resolve(const std::string &name, std::string &host_path, bool make_parents) const {
    std::vector<std::string> parts;
    std::istringstream in(name);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".") continue;
        // Refused and not worked out, as it could climb above root_.
        if (part == "..") return EINVAL;
        parts.push_back(part);
    }
    // Names such as "/" and "." leave no parts; they would mean the root itself.
    if (parts.empty()) return EINVAL;
    host_path = root_;
    // Stops before the last component. Each directory is checked, or made, before the next is
    // added to the path.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        host_path += "/" + parts[i];
        struct stat st {};
        if (::lstat(host_path.c_str(), &st) == 0) {
            // A link above the last component could lead anywhere.
            if (!S_ISDIR(st.st_mode)) return EINVAL;
        } else if (errno != ENOENT) {
            return errno;
        } else if (!make_parents) {
            return ENOENT;
        } else if (::mkdir(host_path.c_str(), 0700) != 0 && errno != EEXIST) {
            // EEXIST means the directory appeared after the lstat, which is no failure.
            return errno;
        }
    }
    host_path += "/" + parts.back();
    return 0;
}

// A handle counts only on the connection that opened it. For another connection it is as unknown
// as one never given out, and the callers answer EBADF.
DmService::OpenFile *DmService::file_of(uint16_t fh, xcomm_fd_t *conn) {
    auto it = files_.find(fh);
    return it != files_.end() && it->second.conn == conn ? &it->second : nullptr;
}

int32_t DmService::do_open(xcomm_fd_t *conn, const std::string &name, uint32_t flags, uint16_t &fh, uint64_t &size) {
    std::string host;
    // Creating a file also makes the directories missing above it; without this flag a missing one
    // is ENOENT.
    const bool create = flags & 0x2;
    int32_t status = resolve(name, host, create);
    if (status != 0) return status;
    const int oflags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0) | ((flags & 0x4) ? O_TRUNC : 0);
    const int fd = ::open(host.c_str(), oflags, 0600);
    // O_NOFOLLOW reports a link as ELOOP; the client gets EINVAL, as resolve() gives for a link
    // higher up.
    if (fd < 0) return errno == ELOOP ? EINVAL : errno;
    // Checked on the open descriptor, so it is the file just opened that is judged, not whatever
    // the name means by then.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    // Handles run from 1 to 0xFFFE and then start again at 1, passing over those in use. As many
    // tries as there are handles look at each one once; if all are taken, the answer is EMFILE.
    for (int tries = 0; tries < 0xFFFE; ++tries) {
        const uint16_t candidate = next_fh_;
        next_fh_ = next_fh_ >= 0xFFFE ? 1 : static_cast<uint16_t>(next_fh_ + 1);
        if (!files_.count(candidate)) {
            fh = candidate;
            files_[fh] = OpenFile{fd, host, conn};
            size = static_cast<uint64_t>(st.st_size);
            return 0;
        }
    }
    ::close(fd);
    return EMFILE;
}

// The entry goes even when close reports an error, as the descriptor must not be closed a second
// time. The error still reaches the client.
int32_t DmService::do_close(xcomm_fd_t *conn, uint16_t fh) {
    OpenFile *file = file_of(fh, conn);
    if (!file) return EBADF;
    const int32_t status = ::close(file->fd) == 0 ? 0 : errno;
    files_.erase(fh);
    return status;
}

// The body is a four-byte capacity, the file's name if the handle says by path, the attribute's
// name and, for a set, the value. The caller must have checked that the four bytes are there, or
// left would wrap.
int32_t DmService::do_xattr(xcomm_fd_t *conn, const dm_msg_hdr_t &hdr, const uint8_t *body, size_t length, bool set,
                            uint32_t capacity, std::string &name, std::string &value) {
    const uint8_t *p = body + 4;
    size_t left = length - 4;
    std::string key;
    if (hdr.fh == DM_FH_BY_PATH) {
        std::string fname;
        if (!name_at(p, left, fname)) return EINVAL;
        p += fname.size() + 1;
        left -= fname.size() + 1;
        const int32_t status = resolve(fname, key, false);
        if (status != 0) return status;
        struct stat st {};
        // An attribute is not kept for a file that does not exist.
        if (::lstat(key.c_str(), &st) != 0) return errno;
    } else {
        OpenFile *file = file_of(hdr.fh, conn);
        if (!file) return EBADF;
        // The path do_open got from resolve(), in the same form as the key above, so handle and
        // name lead to the same attributes.
        key = file->path;
    }
    if (!name_at(p, left, name)) return EINVAL;
    p += name.size() + 1;
    left -= name.size() + 1;
    if (set) {
        // For a set, the capacity is the value's length and must account for all that is left:
        // with "a", "k" and "xyz", 7 bytes become 5, then 3, so it must be 3.
        if (left != capacity) return EINVAL;
        attributes_[key][name].assign(reinterpret_cast<const char *>(p), left);
        return 0;
    }
    auto file = attributes_.find(key);
    // Looked up without the index operator, so asking for an attribute does not create it.
    if (file == attributes_.end() || !file->second.count(name)) return kNoAttribute;
    value = file->second[name];
    return 0;
}

// One request being served: what its handler reads, and the status it leaves for the log.
struct DmService::Call {
    xcomm_fd_t *conn;
    const uint8_t *payload;   // the whole message, header first
    size_t length;
    dm_msg_hdr_t hdr;
    // Refers to the record in handle(), so what a handler fills in here is what gets logged.
    DmRequestRecord &record;
    bool faulted;
    // Has a meaning only when faulted is true, which is() checks first.
    DmFault fault;
    int32_t status = 0;
    bool is(DmFaultAction action) const { return faulted && fault.action == action; }
};

// Each command's row: the fixed part of its reply (a reply made up by a status fault has it)
// and its handler, which returns the reply (null: none could be made, the connection goes).
struct DmService::Command {
    int cmd;
    size_t reply_size;
    xcomm_msg_t *(DmService::*serve)(Call &);
};

// Returns a row for any command; one not in the table gets kUnknown, whose cmd is not looked at.
const DmService::Command &DmService::command_of(int cmd) {
    static const Command kCommands[] = {
        {DM_CMD_CONFIG, DM_CONFIG_REQ_SIZE, &DmService::on_config},
        {DM_CMD_OPEN, DM_OPEN_REQ_SIZE, &DmService::on_open},
        {DM_CMD_CLOSE, DM_MSG_HDR_SIZE, &DmService::on_close},
        {DM_CMD_READ, DM_MSG_HDR_SIZE, &DmService::on_read},
        {DM_CMD_WRITE, DM_MSG_HDR_SIZE, &DmService::on_write},
        {5, DM_MSG_HDR_SIZE, &DmService::on_unsupported},
        {6, DM_MSG_HDR_SIZE, &DmService::on_unsupported},
        {DM_CMD_DELETE, DM_MSG_HDR_SIZE, &DmService::on_delete},
        {DM_CMD_SYNC, DM_MSG_HDR_SIZE, &DmService::on_sync},
        {DM_CMD_SYNC2, DM_MSG_HDR_SIZE, &DmService::on_sync},
        {DM_CMD_SET_XATTR, DM_XATTR_REQ_SIZE, &DmService::on_xattr},
        {DM_CMD_GET_XATTR, DM_XATTR_REQ_SIZE, &DmService::on_xattr},
    };
    static const Command kUnknown{-1, DM_MSG_HDR_SIZE, &DmService::on_unknown};
    for (const Command &command : kCommands) {
        if (command.cmd == cmd) return command;
    }
    return kUnknown;
}

xcomm_msg_t *DmService::on_config(Call &c) {
    if (c.length < static_cast<size_t>(DM_CONFIG_REQ_SIZE)) {
        c.status = EINVAL;
    } else {
        dm_config_req_t asked{};
        decode_dm_config_req(nullptr, c.payload, &asked);
        // Kept for the record; the answer below comes from the configuration, whatever the client
        // asked for.
        c.record.attrs = asked.attrs;
    }
    xcomm_msg_t *rsp = new_reply(DM_CONFIG_REQ_SIZE, c.hdr, c.status);
    if (rsp && c.status == 0) {
        dm_config_req_t answer{};
        answer.hdr = c.hdr;
        answer.hdr.status = 0;
        answer.attrs.pref_bsz = config_.dm_pref_bsz;
        answer.attrs.pref_compress = 1;
        answer.attrs.pref_dedup = 1;
        answer.attrs.pref_reserve_mb = config_.dm_reserve_mb;
        // Writes the header again along with the attributes. After a refused request this is
        // skipped, and the attributes stay zeros.
        encode_dm_config_req(nullptr, bytes_of(rsp), &answer);
    }
    return rsp;
}

xcomm_msg_t *DmService::on_open(Call &c) {
    dm_open_req_t asked{};
    uint16_t fh = 0;
    uint64_t size = 0;
    // The name follows the fixed part, so a message that ends with that part is already too short.
    if (c.length <= static_cast<size_t>(DM_OPEN_REQ_SIZE) ||
        !name_at(c.payload + DM_OPEN_REQ_SIZE, c.length - DM_OPEN_REQ_SIZE, c.record.name)) {
        c.status = EINVAL;
    } else {
        decode_dm_open_req(nullptr, c.payload, &asked);
        c.status = do_open(c.conn, c.record.name, asked.flags, fh, size);
    }
    xcomm_msg_t *rsp = new_reply(DM_OPEN_REQ_SIZE, c.hdr, c.status);
    if (rsp) {
        // After a failure fh and size are still 0, and 0 is not a handle do_open gives out. The
        // client's stats go back as sent, except for the size.
        dm_open_req_t answer{};
        answer.hdr = c.hdr;
        answer.hdr.status = static_cast<uint16_t>(c.status);
        answer.hdr.fh = fh;
        answer.stats = asked.stats;
        answer.stats.sz = size;
        encode_dm_open_req(nullptr, bytes_of(rsp), &answer);
    }
    return rsp;
}

xcomm_msg_t *DmService::on_close(Call &c) {
    c.status = do_close(c.conn, c.hdr.fh);
    return new_reply(DM_MSG_HDR_SIZE, c.hdr, c.status);
}

xcomm_msg_t *DmService::on_read(Call &c) {
    c.record.length = dm_msg_hdr_len(&c.hdr);
    OpenFile *file = file_of(c.hdr.fh, c.conn);
    if (!file || c.record.length > largest_io()) {
        // More than a page is no read of a sound client, and its reply would hold that much.
        c.status = file ? EINVAL : EBADF;
        return new_reply(DM_MSG_HDR_SIZE, c.hdr, c.status);
    }
    const bool past_page = c.is(DmFaultAction::ReadPastPage);
    // Under the fault the reply is sized to run 4096 bytes past the end of the page: at offset
    // 1000 that is 261144 + 4096 = 265240 bytes of data.
    const size_t want = past_page ? static_cast<size_t>(kPageSize - c.hdr.off % kPageSize) + 4096 : c.record.length;
    xcomm_msg_t *rsp = new_reply(DM_MSG_HDR_SIZE + want, c.hdr, 0);
    if (!rsp) return nullptr;
    // Reads straight into the reply behind its header, which saves a copy.
    const ssize_t n =
        ::pread(file->fd, bytes_of(rsp) + DM_MSG_HDR_SIZE, c.record.length, static_cast<off_t>(c.hdr.off));
    if (n < 0) {
        c.status = errno;
        // new_reply wrote status 0 before the read was tried, so the header is written again and
        // the reply cut down to it.
        dm_msg_hdr_t failed = c.hdr;
        failed.len_hi = 0;
        failed.status = static_cast<uint16_t>(c.status);
        encode_dm_msg_hdr(nullptr, bytes_of(rsp), &failed);
        rsp->sgl[0].iov_len = DM_MSG_HDR_SIZE;
    } else if (!past_page) {
        // The reply's length tells the client how much was read: 4096 bytes asked of a 100-byte
        // file at offset 0 give the header and 100 bytes, and at the end of the file the header
        // alone.
        rsp->sgl[0].iov_len = DM_MSG_HDR_SIZE + static_cast<size_t>(n);
    }
    return rsp;
}

xcomm_msg_t *DmService::on_write(Call &c) {
    c.record.length = dm_msg_hdr_len(&c.hdr);
    OpenFile *file = file_of(c.hdr.fh, c.conn);
    if (!file)
        c.status = EBADF;
    else if (c.length - DM_MSG_HDR_SIZE != c.record.length)
        c.status = EINVAL;
    else
        c.status = write_all(file->fd, c.payload + DM_MSG_HDR_SIZE, c.record.length, static_cast<off_t>(c.hdr.off));
    // The faults change a copy of the header, after the data has been written, so the client sees
    // a wrong acknowledgement of a write that was carried out.
    dm_msg_hdr_t ack = c.hdr;
    if (c.is(DmFaultAction::AckWrongCmd)) ack.cmd = DM_CMD_CLOSE;
    if (c.is(DmFaultAction::AckBadId)) ack.id = kBadSlot;
    return new_reply(DM_MSG_HDR_SIZE, ack, c.status);
}

xcomm_msg_t *DmService::on_delete(Call &c) {
    std::string host;
    // handle() has made sure of a whole header, so the subtraction cannot wrap; with nothing
    // behind the header no zero is found and the name is refused.
    if (!name_at(c.payload + DM_MSG_HDR_SIZE, c.length - DM_MSG_HDR_SIZE, c.record.name))
        c.status = EINVAL;
    else if ((c.status = resolve(c.record.name, host, false)) == 0) {
        c.status = ::unlink(host.c_str()) == 0 ? 0 : errno;
        // Otherwise a new file of the same name would take over the attributes of the deleted one.
        if (c.status == 0) attributes_.erase(host);
    }
    return new_reply(DM_MSG_HDR_SIZE, c.hdr, c.status);
}

xcomm_msg_t *DmService::on_sync(Call &c) {
    OpenFile *file = file_of(c.hdr.fh, c.conn);
    c.status = !file ? EBADF : ::fsync(file->fd) == 0 ? 0 : errno;
    return new_reply(DM_MSG_HDR_SIZE, c.hdr, c.status);
}

xcomm_msg_t *DmService::on_xattr(Call &c) {
    const bool set = c.hdr.cmd == DM_CMD_SET_XATTR;
    uint32_t capacity = 0;
    std::string value;
    if (c.length < static_cast<size_t>(DM_XATTR_REQ_SIZE)) {
        c.status = EINVAL;
    } else {
        wire_get_u32(nullptr, c.payload + DM_MSG_HDR_SIZE, &capacity);
        c.status = do_xattr(c.conn, c.hdr, c.payload + DM_MSG_HDR_SIZE, c.length - DM_MSG_HDR_SIZE, set, capacity,
                            c.record.name, value);
    }
    // A set gets its own length back. A get is told the value's full size even when it does not
    // fit: capacity 16 and a value of 40 bytes give DM_STATUS_XATTR_RANGE, the length 40 and no
    // value.
    uint32_t value_len = set ? capacity : 0;
    bool with_value = false;
    if (!set && c.status == 0) {
        value_len = static_cast<uint32_t>(value.size());
        if (value.size() > capacity && !c.is(DmFaultAction::IgnoreCapacity))
            c.status = DM_STATUS_XATTR_RANGE;
        else
            with_value = true;
    }
    xcomm_msg_t *rsp = new_reply(DM_XATTR_REQ_SIZE + (with_value ? value.size() : 0), c.hdr, c.status);
    if (rsp) {
        wire_put_u32(nullptr, bytes_of(rsp) + DM_MSG_HDR_SIZE, value_len);
        if (with_value) std::memcpy(bytes_of(rsp) + DM_XATTR_REQ_SIZE, value.data(), value.size());
    }
    return rsp;
}

// Commands 5 and 6 belong to the protocol, but this appliance does not carry them out.
xcomm_msg_t *DmService::on_unsupported(Call &c) {
    c.status = ENOTSUP;
    return new_reply(DM_MSG_HDR_SIZE, c.hdr, c.status);
}

xcomm_msg_t *DmService::on_unknown(Call &c) {
    c.status = EINVAL;
    return new_reply(DM_MSG_HDR_SIZE, c.hdr, c.status);
}

// Takes over msg. The request is checked, then a fault is looked for, then the handler runs, the
// record is made and the reply goes out; the early returns also leave a record before they drop
// the connection.
void DmService::handle(xcomm_msg_t *msg) {
    // Releases the request on every way out, and not before the end, as the payload pointer and
    // send_reply use it.
    std::unique_ptr<xcomm_msg_t, int (*)(xcomm_msg_t *)> request(msg, xcomm_release_msg);
    xcomm_fd_t *const conn = msg->fd;
    DmRequestRecord r{};
    Peer &peer = connections_[conn];
    // At least 1, because 0 stands for a connection that has sent no request yet.
    peer.request_ms = std::max<uint64_t>(service_clock_ms(), 1);
    r.connection = peer.number;
    r.tls = conn->ssl != nullptr;
    r.outcome = "ok";
    // A request in more than one segment gets length 0 and takes the path for a bad one.
    const size_t length = msg->sgl_ents == 1 ? msg->sgl[0].iov_len : 0;
    if (length < static_cast<size_t>(DM_MSG_HDR_SIZE)) {
        r.cmd = -1;
        r.outcome = "bad";
        record(r);
        drop(conn);
        return;
    }
    Call c{conn, bytes_of(msg), length, {}, r, false, {}};
    decode_dm_msg_hdr(nullptr, c.payload, &c.hdr);
    r.cmd = c.hdr.cmd;
    r.fh = c.hdr.fh;
    r.id = c.hdr.id;
    r.off = c.hdr.off;
    if (!replies_.may_answer(endp_, conn)) {
        // It does not read its replies, or does not acknowledge them: serving it on would take
        // the slots other connections need, and the memory of the replies it leaves.
        r.outcome = "unacknowledged";
        record(r);
        drop(conn);
        return;
    }
    // Asked for after the checks above, so a request refused there takes no fault. A negative
    // command in a fault matches every request.
    c.faulted = journal_.take_fault([&c](const DmFault &f) { return f.command < 0 || f.command == c.hdr.cmd; }, c.fault);
    if (c.faulted) r.outcome = std::string("fault:") + dm_action_name(c.fault.action);
    if (c.is(DmFaultAction::Drop)) {
        record(r);
        drop(conn);
        return;
    }
    // These go out before the reply, so the client meets a request while it still waits for its
    // answer.
    if (c.is(DmFaultAction::RequestCmd3)) send_request(conn, DM_CMD_READ);
    if (c.is(DmFaultAction::RequestCmd4)) send_request(conn, DM_CMD_WRITE);

    const Command &command = command_of(c.hdr.cmd);
    xcomm_msg_t *rsp = nullptr;
    // The handler is not run: the files stay as they were, and the client gets the fault's value
    // as status in a reply of the usual size.
    if (c.is(DmFaultAction::Status)) {
        c.status = c.fault.value;
        rsp = new_reply(command.reply_size, c.hdr, c.status);
    } else {
        rsp = (this->*command.serve)(c);
    }
    r.status = c.status;
    // Recorded before the reply is sent, so a client that has its answer finds the request already
    // in the journal.
    record(r);
    if (!rsp) {
        drop(conn);
        return;
    }
    // The min lets the fault shorten a reply but not stretch it beyond its buffer.
    if (c.is(DmFaultAction::ShortReply))
        rsp->sgl[0].iov_len = std::min(rsp->sgl[0].iov_len, static_cast<size_t>(c.fault.value));
    send_reply(msg, rsp);
}

}  // namespace appliance
