// tests/dm/lib/xcomm_test_support.h: fixtures for the xcomm tests: a capture of the
// library's log, an xcomm server endpoint served on its own thread, a client endpoint,
// and raw sockets that speak the wire format by hand (well or badly).
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dm/inc/util.h"
#include "dm/inc/xcomm.h"
#include "dm/inc/xcomm_wire.h"
#include "tests/support/loopback.h"

namespace xcomm_test {

constexpr uint16_t kPort = 10002;
constexpr int kDeadlineMs = 120000;   // generous: only a broken build ever reaches it, not a busy machine

// The reply the test servers give: the request's payload reversed.
inline std::string reversed(const std::string &s) { return std::string(s.rbegin(), s.rend()); }

// ---- Log capture ------------------------------------------------------------------------

struct LogLine {
    int level;
    std::string text;
};

// Installs a hook that keeps every library message; the switches are left as the test
// sets them. Only one capture lives at a time.
class LogCapture {
public:
    LogCapture() {
        instance() = this;
        stdmsg_init(nullptr, nullptr, &LogCapture::hook);
    }
    ~LogCapture() {
        lib_log_hook = nullptr;
        lib_verbose = lib_extra_debug = lib_trace_level = 0;
        instance() = nullptr;
    }
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    size_t count(const std::string &needle) {
        size_t n = 0;
        for (const LogLine &l : lines())
            if (l.text.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    static LogCapture *&instance() {
        static LogCapture *current = nullptr;
        return current;
    }
    static void hook(int level, const char *, int, const char *format, va_list args) {
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        LogCapture *self = instance();
        if (!self) return;
        std::lock_guard<std::mutex> g(self->mutex_);
        self->lines_.push_back({level, text});
    }
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// ---- Wire helpers -----------------------------------------------------------------------

inline std::vector<uint8_t> hdr_bytes(const xcomm_hdr_t &hdr) {
    std::vector<uint8_t> out(XCOMM_HDR_SIZE);
    xcomm_hdr_encode(nullptr, out.data(), &hdr);
    return out;
}

inline xcomm_hdr_t make_hdr(uint8_t type, uint32_t length, uint16_t rpc_id, uint16_t msg_id,
                            uint32_t seq_no, uint64_t tag = 0) {
    xcomm_hdr_t h{};
    h.type = type;
    xcomm_hdr_set_payload_len(&h, length);
    h.rpc_id = rpc_id;
    h.msg_id = msg_id;
    h.seq_no = seq_no;
    h.tag = tag;
    return h;
}

// A whole message: header and payload.
inline std::vector<uint8_t> message_bytes(const xcomm_hdr_t &hdr, const std::string &payload) {
    std::vector<uint8_t> out = hdr_bytes(hdr);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline std::string payload_of(const xcomm_msg_t *msg) {
    std::string s;
    for (int i = 0; i < msg->sgl_ents; ++i)
        s.append(static_cast<const char *>(msg->sgl[i].iov_base), msg->sgl[i].iov_len);
    return s;
}

inline xcomm_msg_t *make_msg(uint8_t type, const std::string &payload, uint64_t tag = 0) {
    xcomm_msg_t *msg = xcomm_msg_create(static_cast<int>(payload.size()));
    if (!msg) throw std::runtime_error("xcomm_msg_create");
    if (!payload.empty()) memcpy(msg->sgl[0].iov_base, payload.data(), payload.size());
    msg->hdr.type = type;
    msg->hdr.tag = tag;
    return msg;
}

inline std::string name_of(const std::string &address, uint16_t port = kPort) {
    return std::to_string(port) + "@" + address;
}

// ---- Raw sockets --------------------------------------------------------------------------

inline sockaddr_in inet_address(const std::string &address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("bad address " + address);
    return sa;
}

// One end of a TCP connection written and read by hand.
class RawConn {
public:
    explicit RawConn(int fd = -1) : fd_(fd) {}
    ~RawConn() { close(); }
    RawConn(RawConn &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawConn &operator=(RawConn &&o) noexcept {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
        return *this;
    }

    static RawConn connect_to(const std::string &address, uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = inet_address(address, port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            int err = errno;
            ::close(fd);
            throw std::runtime_error(std::string("connect: ") + strerror(err));
        }
        return RawConn(fd);
    }

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void write(const std::vector<uint8_t> &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("raw write failed");
            at += static_cast<size_t>(n);
        }
    }

    // Exactly n bytes, within the deadline; fewer when the peer closes first.
    std::vector<uint8_t> read(size_t n) {
        std::vector<uint8_t> out(n);
        size_t at = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (at < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) throw std::runtime_error("raw read timed out");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            ssize_t got = ::recv(fd_, out.data() + at, n - at, 0);
            if (got <= 0) break;
            at += static_cast<size_t>(got);
        }
        out.resize(at);
        return out;
    }

    xcomm_hdr_t read_hdr() {
        std::vector<uint8_t> b = read(XCOMM_HDR_SIZE);
        if (b.size() != XCOMM_HDR_SIZE) throw std::runtime_error("short header");
        xcomm_hdr_t h{};
        xcomm_hdr_decode(nullptr, b.data(), &h);
        return h;
    }

    // True once the peer has closed (read gives end of file), within the deadline.
    bool sees_close() {
        for (;;) {
            std::vector<uint8_t> b = read(1);
            if (b.empty()) return true;
        }
    }

private:
    int fd_;
};

// A listening socket that accepts raw connections.
class RawListener {
public:
    RawListener(const std::string &address, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = inet_address(address, port);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error(std::string("raw listen: ") + strerror(errno));
    }
    ~RawListener() { ::close(fd_); }
    RawConn accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kDeadlineMs) != 1) throw std::runtime_error("raw accept timed out");
        return RawConn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
};

// A raw server's side of the negotiation: reads the client's message, answers plain.
inline xcomm_hdr_t raw_negotiate_as_server(RawConn &conn, uint16_t rpc_id = XCOMM_NEG_RPC_PLAIN) {
    xcomm_hdr_t theirs = conn.read_hdr();
    xcomm_hdr_t ours{};
    ours.type = XCOMM_MSG_NEGOTIATE;
    ours.sz_u = 1;
    ours.rpc_id = rpc_id;
    ours.msg_id = 0;
    ours.seq_no = 0;
    ours.gen_no = 1;
    conn.write(hdr_bytes(ours));
    return theirs;
}

// Requests a raw client writes after its negotiation: each in the next slot (rpc_id and
// msg_id) with the next sequence number.
struct RawRequests {
    uint16_t next_slot = 0;
    uint32_t next_seq = 1;
    std::vector<uint8_t> next(const std::string &payload) {
        const uint16_t id = next_slot++;
        return message_bytes(
            make_hdr(XCOMM_MSG_REQUEST, static_cast<uint32_t>(payload.size()), id, id, next_seq++),
            payload);
    }
};

// The negotiation a client opens a connection with.
inline xcomm_hdr_t client_negotiation(uint16_t rpc_id = XCOMM_NEG_RPC_PLAIN, uint16_t caps = 0) {
    xcomm_hdr_t ours{};
    ours.type = XCOMM_MSG_NEGOTIATE;
    ours.sz_u = 1;
    ours.sz_l = caps;
    ours.rpc_id = rpc_id;
    ours.msg_id = 0xFFFF;
    ours.gen_no = 1;
    return ours;
}

// A raw client's side: sends the negotiation and reads the server's answer.
inline xcomm_hdr_t raw_negotiate_as_client(RawConn &conn, uint16_t rpc_id = XCOMM_NEG_RPC_PLAIN,
                                           uint16_t caps = 0) {
    conn.write(hdr_bytes(client_negotiation(rpc_id, caps)));
    return conn.read_hdr();
}

// A call that blocks without a time limit of its own (a management request), run on a
// thread of its own so that a stall fails the test instead of hanging it. unblock must
// make the call return (shutting the peer's socket down does); it runs when the deadline
// passes, and when the object goes while the call still runs.
class Background {
public:
    Background(std::function<int()> call, std::function<void()> unblock)
        : unblock_(std::move(unblock)), result_(std::async(std::launch::async, std::move(call))) {}
    ~Background() {
        if (!result_.valid()) return;
        if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) unblock_();
        result_.wait();
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    int result() {
        if (result_.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return within " << kDeadlineMs << " ms";
            unblock_();
        }
        return result_.get();
    }

private:
    std::function<void()> unblock_;
    std::future<int> result_;
};

// ---- xcomm endpoints ---------------------------------------------------------------------

// A client endpoint with one connection.
struct Client {
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    bool up = false;

    explicit Client(int oreqs = 256, int peek_sz = XCOMM_HDR_SIZE) {
        EXPECT_EQ(xcomm_ctx_init(&ctx), 0);
        int rc = xcomm_endp_init(&ctx, &endp, nullptr, 1, oreqs, htons(kPort), 0);
        EXPECT_EQ(rc, 0);
        endp.peek_sz = peek_sz;
        up = rc == 0;
    }
    ~Client() { xcomm_ctx_shutdown(&ctx); }

    int open(const std::string &name) {
        std::string copy = name;
        return xcomm_endp_open(&ctx, &endp, copy.data());
    }
    int send(xcomm_msg_t *msg) { return xcomm_send_msg(&ctx, &endp, msg, 0); }
    // Waits for msg (mode 1), within the deadline.
    int wait(xcomm_msg_t *msg) {
        timeval limit{kDeadlineMs / 1000, 0};
        xcomm_msg_t *m = msg;
        return xcomm_endp_wait(&ctx, &endp, &m, &limit, 1);
    }
    // wait() on a thread of its own: a read that blocks past the deadline (a client's
    // reads may block) is ended by shutting the connection's socket down.
    int wait_guarded(xcomm_msg_t *msg) {
        const int sock = fd() ? fd()->sock : -1;
        Background call([this, msg] { return wait(msg); }, [sock] { ::shutdown(sock, SHUT_RDWR); });
        return call.result();
    }
    // Takes a completed message off the queue without polling (after a failed wait).
    bool take(xcomm_msg_t *msg) {
        xcomm_msg_t *m = msg;
        int rc = xcomm_endp_wait(&ctx, &endp, &m, XCOMM_QUEUE_POLL, 0);
        return rc == 0 && m == msg && msg->link.tqe_prev == nullptr;
    }
    xcomm_fd_t *fd() { return TAILQ_FIRST(&endp.active_list); }
    // Releases a request taken back from the transport, and its reply.
    static void release(xcomm_msg_t *req) {
        if (req->reply) xcomm_release_msg(req->reply);
        req->reply = nullptr;
        xcomm_release_msg(req);
    }
};

// A server endpoint served on its own thread until the object goes. The handler answers
// each request with a reply payload; by default it echoes the request's payload reversed.
class Server {
public:
    using Handler = std::function<std::string(const std::string &request)>;

    Server(const std::string &address, int conns = 4, int oreqs = 64, Handler handler = {},
           int peek_sz = XCOMM_HDR_SIZE, uint32_t max_payload = 0)
        : handler_(handler ? std::move(handler) : [](const std::string &s) {
              return std::string(s.rbegin(), s.rend());
          }) {
        EXPECT_EQ(xcomm_ctx_init(&ctx_), 0);
        std::string name = name_of(address);
        int rc = xcomm_endp_init(&ctx_, &endp_, name.data(), conns, oreqs, htons(kPort), 0);
        EXPECT_EQ(rc, 0);
        endp_.peek_sz = peek_sz;
        endp_.max_payload = max_payload;
        EXPECT_EQ(xcomm_endp_listen(&ctx_, &endp_), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        xcomm_ctx_shutdown(&ctx_);
    }

    // Results of failed waits (negative codes other than the timeout), in order.
    std::vector<int> errors() {
        std::lock_guard<std::mutex> g(mutex_);
        return errors_;
    }
    int requests() const { return requests_; }
    int replies_acked() const { return replies_acked_; }
    int replies_cancelled() const { return replies_cancelled_; }

    // Waits (up to the deadline) until pred() holds.
    template <class Pred>
    static bool eventually(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    xcomm_ctx_t ctx_{};
    xcomm_endp_t endp_{};

private:
    void serve() {
        while (!stop_) {
            xcomm_msg_t *msg = nullptr;
            timeval limit{0, 20000};
            int rc = xcomm_endp_wait(&ctx_, &endp_, &msg, &limit, 0);
            if (rc < 0) {
                if (rc != XCOMM_ERR_TIMEOUT) {
                    std::lock_guard<std::mutex> g(mutex_);
                    errors_.push_back(rc);
                }
                continue;
            }
            if (!msg) continue;
            if (msg->hdr.type == XCOMM_MSG_REQUEST && msg->status == XCOMM_MSG_DONE) {
                ++requests_;
                std::string answer = handler_(payload_of(msg));
                xcomm_msg_t *rsp = make_msg(XCOMM_MSG_REPLY, answer, msg->hdr.tag);
                rsp->hdr.rpc_id = msg->hdr.rpc_id;
                rsp->fd = msg->fd;
                if (xcomm_send_msg(&ctx_, &endp_, rsp, 0) != 0) xcomm_release_msg(rsp);
            } else if (msg->hdr.type == XCOMM_MSG_REPLY) {
                if (msg->status == XCOMM_MSG_DONE)
                    ++replies_acked_;
                else
                    ++replies_cancelled_;
            }
            xcomm_release_msg(msg);
        }
    }

    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> replies_acked_{0};
    std::atomic<int> replies_cancelled_{0};
    std::mutex mutex_;
    std::vector<int> errors_;
};

}  // namespace xcomm_test
