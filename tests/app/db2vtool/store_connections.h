// tests/app/db2vtool/store_connections.h: what the store tests of db2vtool need beside the
// program: the plug-in's log, an input db2vtool reads from a pipe as the test writes it, and
// the store connections of this process's appliance, found by their sockets so that a test
// can drop them.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace db2vtool::test {

// Everything the plug-in has logged under the home directory `home` (its .log files in name
// order, less the links that name the current one); "" before it has logged.
inline std::string plugin_log_text(const std::string &home) {
    const std::string dir = home + "/.local/share/KESTRAN-db2-backup/logs";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (!e.is_symlink(ec) && e.is_regular_file(ec) && e.path().extension() == ".log")
            names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names) text += kestran::test::read_file(name);
    return text;
}

// The bytes each store stream of the plug-in sent, in the order it logged them over a piece of
// its log (their "Bytes actual_tx=" figures).
inline std::vector<uint64_t> plugin_stream_bytes_sent(const std::string &log_text) {
    const std::string key = "Bytes actual_tx=";
    std::vector<uint64_t> sent;
    for (size_t at = log_text.find(key); at != std::string::npos; at = log_text.find(key, at + 1))
        sent.push_back(std::strtoull(log_text.c_str() + at + key.size(), nullptr, 10));
    return sent;
}

// Their sum.
inline uint64_t plugin_bytes_sent(const std::string &log_text) {
    uint64_t total = 0;
    for (uint64_t sent : plugin_stream_bytes_sent(log_text)) total += sent;
    return total;
}

// Waits (up to a minute) until `ready` holds.
inline bool wait_until(const std::function<bool()> &ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The write end of the named pipe `path`, once a reader has opened it (a minute at most); -1
// when none did.
inline int open_writer_when_read(const std::string &path) {
    int fd = -1;
    wait_until([&] {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || errno != ENXIO;
    });
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// false when the reader went away first.
inline bool write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The inodes of this machine's established TCP connections whose local end is
// `address`:`port` (IPv4).
inline std::set<unsigned long> connection_inodes(const std::string &address, unsigned port) {
    std::set<unsigned long> inodes;
    in_addr want{};
    if (::inet_pton(AF_INET, address.c_str(), &want) != 1) return inodes;
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return inodes;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned local = 0, local_port = 0, remote = 0, remote_port = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %X:%X %X:%X %X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local, &local_port, &remote,
                        &remote_port, &state, &inode) != 6)
            continue;
        if (local == want.s_addr && local_port == port && state == 1 /* established */) inodes.insert(inode);
    }
    std::fclose(f);
    return inodes;
}

// Shuts down both directions of every store connection that the appliance of this process
// (at `address`) has accepted, as a network that loses them would; how many there were.
inline size_t drop_store_connections(const std::string &address) {
    const std::set<unsigned long> inodes = connection_inodes(address, 1062);
    size_t dropped = 0;
    DIR *fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    while (dirent *e = ::readdir(fds)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0 &&
            ::shutdown(std::atoi(e->d_name), SHUT_RDWR) == 0)
            ++dropped;
    }
    ::closedir(fds);
    return dropped;
}

}  // namespace db2vtool::test
