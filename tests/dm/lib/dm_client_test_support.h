// tests/dm/lib/dm_client_test_support.h: fixtures for the remote file client's tests: the
// transport's log captured in memory, a test appliance serving the data mover on a
// loopback address of its own, and clients and files closed at the end.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dm/inc/dm.h"
#include "dm/inc/dm_client.h"
#include "tests/dm/lib/file_io_test_support.h"
#include "tests/support/running_appliance.h"

namespace dm_client_test {

// Every line the transport library logs, with its level and user context, for the life of
// the object. Level 7: the client's own debug lines are logged, the per-message trace is not.
class ClientLog {
public:
    struct Line {
        int level;
        void *user;
        std::string text;
    };

    explicit ClientLog(int level = 7) {
        current() = this;
        dm_set_log_level(level, &ClientLog::callback);
    }
    ~ClientLog() {
        dm_set_log_level(0, nullptr);
        current() = nullptr;
    }
    ClientLog(const ClientLog &) = delete;
    ClientLog &operator=(const ClientLog &) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool contains(const std::string &text) const {
        for (const Line &line : lines())
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static ClientLog *&current() {
        static ClientLog *log = nullptr;
        return log;
    }
    static void callback(void *user, int level, const char *, int, const char *format, ...) {
        char text[1100];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (ClientLog *log = current()) {
            std::lock_guard<std::mutex> guard(log->mutex_);
            log->lines_.push_back(Line{level, user, text});
        }
    }

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

struct ClientCloser {
    void operator()(dm_client_t *dmc) const { dm_client_shutdown(dmc); }
};
using ClientPtr = std::unique_ptr<dm_client_t, ClientCloser>;

// A test appliance configuration that serves the data mover on the client's default port.
inline appliance::Config dm_config(const std::function<void(appliance::Config &)> &tweak = {}) {
    appliance::Config config = kestran::test::RunningAppliance::default_config();
    config.dm_port = DMC_DEFAULT_PORT;
    if (tweak) tweak(config);
    return config;
}

// `size` bytes: text-like lines for the first half, pseudo-random bytes after.
inline std::vector<char> sample_bytes(size_t size, uint64_t seed = 0x9E3779B97F4A7C15ull) {
    std::vector<char> out(size);
    const char *words[] = {"backup ", "image ", "log ", "chain ", "sequence ", "node ", "piece ", "\n"};
    size_t at = 0;
    for (uint64_t i = 0; at < size / 2; ++i) {
        const char *w = words[(i * 7 + i / 13) % 8];
        for (const char *c = w; *c && at < size / 2; ++c) out[at++] = *c;
    }
    uint64_t x = seed;
    for (; at < size; ++at) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[at] = static_cast<char>(x >> 24);
    }
    return out;
}

inline std::string read_host_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return std::string();
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace dm_client_test
