// tests/dunmere/api/zeda_test_util.h: what the store client API's tests share: the foundation's
// syslog messages kept out of the system log, an owner for API error texts,
// a fixture whose tests run with the API initialised, and the trace file's lines.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "tests/support/tempdir.h"

namespace zeda_test {

// The foundation's syslog messages go nowhere: the tests read none of them, and the system
// log is no place for a test's assertion reports.
inline void drop_syslog(const char *, int, const char *) {}

class Environment : public ::testing::Environment {
public:
    void SetUp() override { low_syslog_set_sink(&drop_syslog); }
};
inline ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// An error text handed out by the API, released at the end.
class Text {
public:
    Text() = default;
    ~Text() { reset(); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    char **out() {
        reset();
        return &text_;
    }
    bool empty() const { return text_ == nullptr; }
    std::string str() const { return text_ != nullptr ? text_ : "<null>"; }
    char *get() const { return text_; }

private:
    void reset() {
        if (text_ != nullptr) zeda2_error_text_free(text_);
        text_ = nullptr;
    }
    char *text_ = nullptr;
};

// Tests that run with the API initialised, and finalised again afterwards.
class InitialisedApi : public ::testing::Test {
protected:
    void SetUp() override {
        Text text;
        ASSERT_EQ(zeda2_initialize("zeda_tests", text.out()), 0u) << text.str();
    }
    void TearDown() override {
        Text text;
        EXPECT_EQ(zeda2_finalize(text.out()), 0u) << text.str();
    }
};

// The lines of a file, without their line feeds; none when it does not exist.
inline std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace zeda_test
