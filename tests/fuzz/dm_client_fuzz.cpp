// Fuzzes the remote file client against a hostile data-mover server: the client is created
// (connection, negotiation, configuration exchange), opens a file, reads it, writes it,
// flushes, reads and sets an attribute, syncs, closes, and deletes a file, while every answer
// it gets is taken from the input: the data-mover message (header, fixed body, names,
// values, read data) inside an xcomm reply that is well formed for the request it answers.
// Every call must come back with its result; nothing may end the process, write outside a
// page or keep the client waiting once the server has gone.
//
// Input: a control byte (bit 0 opens the file for writing only; bit 1 asks for 16 KiB more
// than the file holds), then one reply a request, each a big-endian u16 length and that
// many bytes. The server answers requests in the order they come and closes the connection
// when the input has no reply left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dm/inc/dm.h"
#include "dm/inc/dm_client.h"

namespace {

// The listening socket on 127.0.0.1, made once.
int dm_fuzz_listener(uint16_t *port) {
    static uint16_t bound = 0;
    static int fd = [] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;   // accepted sockets take it: replies are not held back
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0) abort();
        socklen_t length = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length);
        bound = ntohs(a.sin_port);
        return s;
    }();
    *port = bound;
    return fd;
}

bool dm_fuzz_read_exact(int fd, uint8_t *out, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void dm_fuzz_put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void dm_fuzz_put32(uint8_t *p, uint32_t v) {
    dm_fuzz_put16(p, v >> 16);
    dm_fuzz_put16(p + 2, v & 0xFFFF);
}

std::atomic<bool> dm_fuzz_accepted{false};

// The hostile server: answers the negotiation as a plain server, then each request with the
// next reply of the input, until it has none left.
void dm_fuzz_serve(int listener, const uint8_t *replies, size_t size) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    dm_fuzz_accepted = true;
    if (fd < 0) return;
    uint8_t header[24];
    uint32_t sequence = 0;
    size_t at = 0;
    while (dm_fuzz_read_exact(fd, header, sizeof header)) {
        const uint8_t type = header[0];
        const uint32_t length = uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
        if (type != 4 && type != 6 && length > 0) {
            std::vector<uint8_t> payload(length);
            if (!dm_fuzz_read_exact(fd, payload.data(), length)) break;
        }
        uint8_t out[24] = {};
        if (type == 6) {   // the negotiation: a plain server's answer
            out[0] = 6;
            out[1] = 1;
            dm_fuzz_put16(out + 4, 0x55AA);
            dm_fuzz_put16(out + 6, 0xFFFF);
            dm_fuzz_put32(out + 8, sequence++);
            dm_fuzz_put32(out + 12, 1);
            if (send(fd, out, sizeof out, MSG_NOSIGNAL) != sizeof out) break;
            continue;
        }
        if (type != 1) continue;   // acknowledgements of our replies
        if (size - at < 2) break;
        size_t n = size_t{replies[at]} << 8 | replies[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        out[0] = 2;
        out[1] = static_cast<uint8_t>(n >> 16);
        dm_fuzz_put16(out + 2, static_cast<uint32_t>(n & 0xFFFF));
        memcpy(out + 4, header + 4, 4);   // the request's slot and message number
        dm_fuzz_put32(out + 8, sequence++);
        memcpy(out + 16, header + 16, 8);   // its tag
        std::string message(reinterpret_cast<char *>(out), sizeof out);
        message.append(reinterpret_cast<const char *>(replies + at), n);
        at += n;
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) break;
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    uint16_t port = 0;
    dm_fuzz_listener(&port);
    dm_set_log_level(0, nullptr);
    const int on = 1;   // the client's requests are not held back either
    dm_set_sockopt(DM_SOCKOPT_NODELAY, &on, sizeof on);
    setenv("DMC_PAGE_CNT", "4", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    uint16_t port = 0;
    const int listener = dm_fuzz_listener(&port);
    dm_fuzz_accepted = false;
    std::thread server(dm_fuzz_serve, listener, data + 1, size - 1);
    int err = 0;
    dm_client_t *dmc = dm_client_create("127.0.0.1", port, nullptr, 1, nullptr, 0, false, &err);
    if (dmc != nullptr) {
        dmc_file_t *df = dm_client_file_open(dmc, "fuzz", (control & 1) ? O_WRONLY : O_RDWR | O_CREAT, &err);
        std::vector<char> buffer(1 << 16, 'w');
        if (df != nullptr) {
            struct stat st {};
            dm_client_file_stat(df, &st);
            const int want = (control & 2) ? static_cast<int>(std::min<int64_t>(st.st_size, 1 << 15)) + 16384 : 4096;
            dm_client_file_read(df, buffer.data(), 0, std::min<int>(want, static_cast<int>(buffer.size())), nullptr);
            dm_client_file_write(df, buffer.data(), 0, 4096);
            dm_client_file_flush(df);
            char value[64];
            size_t length = sizeof value;
            dm_client_get_xattr(dmc, df, nullptr, "user.kestran", value, &length);
            dm_client_set_xattr(dmc, df, nullptr, "user.kestran", "value", 5);
            dm_client_file_sync(df);
            dm_client_file_close(df);
        }
        char value[8];
        size_t length = sizeof value;
        dm_client_get_xattr(dmc, nullptr, "fuzz", "user.kestran", value, &length);
        dm_client_delete(dmc, "fuzz");
        dm_client_shutdown(dmc);
    }
    if (!dm_fuzz_accepted) {
        // The client never connected: the server still waits for someone.
        const int waker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(waker, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
        close(waker);
    }
    server.join();
    return 0;
}
