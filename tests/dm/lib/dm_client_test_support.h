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
#include "tests/support/sample_data.h"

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

// `size` bytes: text-like for the first half, pseudo-random after.
inline std::vector<char> sample_bytes(size_t size) {
    const std::vector<uint8_t> text = kestran::test::sample_text(size / 2);
    const std::vector<uint8_t> random = kestran::test::sample_random(size - size / 2);
    std::vector<char> out(size);
    memcpy(out.data(), text.data(), size / 2);
    memcpy(out.data() + size / 2, random.data(), random.size());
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
