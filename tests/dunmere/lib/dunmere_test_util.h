// tests/dunmere/lib/dunmere_test_util.h: what the store library's tests share: the
// foundation's test environment, owners for settings and statistics objects, and a log object
// whose messages a test can read back.
#pragma once
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

// Big-endian wire bytes of a 32- and a 64-bit value.
inline std::string be32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
    return out;
}
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// The store's identity, as the store client API installs it before the library starts, and
// the memory banks' accounting, which the store's out-of-memory reports read, and threads.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!usebanks_is_initialised()) {
            ASSERT_TRUE(usebanks_initialise(0, USEBANKS_UNLIMITED));
            own_banks_ = true;
        }
        trm_thread_package_initialise();
        trm_program_info_t identity;
        dun_param_fill(&identity);
        trm_program_set(&identity);
        dun_register_object_types();
    }
    void TearDown() override {
        if (own_banks_) usebanks_finalise();
    }

private:
    bool own_banks_ = false;
};
inline ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using net_test::Error;
using trelmoor_test::RecordingHandler;

struct SettingsDeleter {
    void operator()(dun_settings_t *s) const { dun_settings_destroy(s); }
};
using Settings = std::unique_ptr<dun_settings_t, SettingsDeleter>;
inline Settings new_settings() { return Settings(dun_settings_create()); }

struct StatisticsDeleter {
    void operator()(dun_statistics_t *s) const { dun_statistics_destroy(s); }
};
using Statistics = std::unique_ptr<dun_statistics_t, StatisticsDeleter>;
inline Statistics new_statistics() { return Statistics(dun_statistics_create()); }

struct RopeDeleter {
    void operator()(rope_t *r) const { rope_destroy(r); }
};
using Rope = std::unique_ptr<rope_t, RopeDeleter>;
inline std::string text_of(rope_t *rope) {
    Rope owner(rope);
    return rope == nullptr ? std::string("<null>") : std::string(rope_get_data(rope), rope_get_length(rope));
}

// An output stream whose text a test reads back.
class CapturedStream {
public:
    CapturedStream() : stream_(os_create()), rope_(rope_create(nullptr)) { os_attach_rope(stream_, rope_); }
    ~CapturedStream() {
        os_destroy(stream_);
        rope_destroy(rope_);
    }
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;
    os_t *get() const { return stream_; }
    std::string text() const { return std::string(rope_get_data(rope_), rope_get_length(rope_)); }

private:
    os_t *stream_;
    rope_t *rope_;
};

// A log whose messages (at every level) are kept for the test.
class CapturedLog {
public:
    struct Line {
        int level;
        std::string text;
    };
    CapturedLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, &record, this); }
    ~CapturedLog() { log_destroy(log_); }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    log_t *get() const { return log_; }
    const std::vector<Line> &lines() const { return lines_; }
    // How many messages equal the text.
    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const Line &line : lines_) n += line.text == text ? 1 : 0;
        return n;
    }
    bool has(const std::string &text) const { return count(text) != 0; }
    int level_of(const std::string &text) const {
        for (const Line &line : lines_)
            if (line.text == text) return line.level;
        return -1;
    }

private:
    static void record(void *user, int level, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        static_cast<CapturedLog *>(user)->lines_.push_back({level, message});
    }
    log_t *log_;
    std::vector<Line> lines_;
};

// A temporary directory for the crash harness's tests: on /dev/shm where that can be written
// (the harness keeps the sectors it may undo in memory, and syncs there cost nothing), else
// where TempDir puts it.
class CrashDir {
public:
    explicit CrashDir(const std::string &prefix)
        : env_("TMPDIR", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR")), dir_(prefix) {}
    const std::string &path() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_ / name; }

private:
    kestran::test::ScopedEnv env_;
    kestran::test::TempDir dir_;
};

}  // namespace dunmere_test
