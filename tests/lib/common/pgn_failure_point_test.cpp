// The failure-point loader against the recording fault-injection library of
// tests/support/failure_point_double: what it registers, its results when the library is
// missing or incomplete, and the levels its log function writes at.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "inc/common/log.h"
#include "inc/common/pgn_failure_point.h"
#include "tests/lib/common/captured_log.h"
#include "tests/support/failure_point_double/failure_point_double.h"

#if !defined(FAILURE_POINT_DOUBLE) || !defined(FAILURE_POINT_DOUBLE_NOENTRY)
#error "FAILURE_POINT_DOUBLE and FAILURE_POINT_DOUBLE_NOENTRY name the test libraries"
#endif

namespace {

using kestran::test::CapturedLog;

// The double's recorded state; the handle keeps it loaded for the test's life.
class FailurePoints : public ::testing::Test {
protected:
    void SetUp() override {
        // dlopen counts references and gives the same handle for a library that is already loaded,
        // so a later load of this path by the code under test works on the very state read here.
        // That is also why failure_point_library can be compared with this handle.
        handle = dlopen(FAILURE_POINT_DOUBLE, RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto get = reinterpret_cast<failure_point_double_state_fn>(dlsym(handle, "failure_point_double_state"));
        ASSERT_NE(get, nullptr);
        // The record belongs to the library, not to the fixture, so counts from an earlier test
        // would still be there if the library stayed loaded in between. It is cleared before each
        // test to make the exact counts below hold.
        state = get();
        *state = failure_point_double_state_t{};
    }
    void TearDown() override {
        // The installed object is process-wide and comes from the library, so it is cleared before
        // the handle is released. The next test also relies on starting without one.
        failure_point_object.store(nullptr);
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
        // null here.
        if (handle) dlclose(handle);
    }

    CapturedLog log;
    void *handle = nullptr;
    failure_point_double_state_t *state = nullptr;
};

TEST_F(FailurePoints, LoadingRegistersThePointsAndInstallsTheObject) {
    EXPECT_EQ(load_failure_points(FAILURE_POINT_DOUBLE), 0);
    EXPECT_EQ(state->initialize_calls, 1);
    EXPECT_EQ(state->log, &failure_point_log);
    EXPECT_EQ(state->log_context, nullptr);
    ASSERT_EQ(state->registrations.size(), 1u);
    EXPECT_EQ(state->registrations[0], std::vector<std::string>{"pgnzeda_hold_tag_post"}) << "one name, then NULL";
    ASSERT_NE(failure_point_object.load(), nullptr);
    EXPECT_EQ(failure_point_library.load(), handle) << "the library already loaded, kept";
    EXPECT_TRUE(log.contains("failure point double ready\n"));

    failure_point_check("pgnzeda_hold_tag_post", "hold_tag");
    ASSERT_EQ(state->checks.size(), 1u);
    EXPECT_EQ(state->checks[0], std::make_pair(std::string("pgnzeda_hold_tag_post"), std::string("hold_tag")));

    // A second load replaces the object and answers what the registration answers.
    state->register_result = 71;
    // The 71 comes from the registration, so a nonzero result does not mean that the load stopped
    // early: the counts below show that initialize and the registration both ran again.
    EXPECT_EQ(load_failure_points(FAILURE_POINT_DOUBLE), 71);
    EXPECT_EQ(state->initialize_calls, 2);
    EXPECT_EQ(state->registrations.size(), 2u);
}

TEST_F(FailurePoints, ResultsOfALoadThatCannotInstall) {
    const std::string missing = std::string(FAILURE_POINT_DOUBLE) + ".missing";
    EXPECT_EQ(load_failure_points(missing.c_str()), 22);
    bool logged = false;
    for (const auto &line : log.lines()) {
        // rfind with position 0 tests for a prefix. The text after the colon is the reason for the
        // failure and is not compared.
        if (line.text.rfind("Error loading " + missing + ": ", 0) == 0) {
            logged = true;
            EXPECT_EQ(line.level, LOG_LEVEL_ERROR);
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(failure_point_object.load(), nullptr);

    EXPECT_EQ(load_failure_points(FAILURE_POINT_DOUBLE_NOENTRY), 5);
    EXPECT_TRUE(log.contains("Error locating libfailurepoint_initialize: "));
    EXPECT_EQ(failure_point_object.load(), nullptr);

    state->initialize_returns_null = true;
    EXPECT_EQ(load_failure_points(FAILURE_POINT_DOUBLE), 38);
    // The count is 1 and not 3 because neither of the two failed loads above reached this
    // library's initialize.
    EXPECT_EQ(state->initialize_calls, 1);
    EXPECT_TRUE(state->registrations.empty());
    EXPECT_EQ(failure_point_object.load(), nullptr);
    failure_point_check("pgnzeda_hold_tag_post", "hold_tag");
    EXPECT_TRUE(state->checks.empty()) << "no object, no check";
}

TEST_F(FailurePoints, LibraryLevelsMapToPluginLevels) {
    // Levels 4 to 9 have a plugin level of their own, with 7 and 8 sharing one. Values outside
    // that range, tried just past both ends (3 and 10) and at 0 and -1, fall back to debug.
    const struct {
        int library;
        int plugin;
    } table[] = {{4, LOG_LEVEL_INFO},  {5, LOG_LEVEL_NOTICE}, {6, LOG_LEVEL_WARNING}, {7, LOG_LEVEL_ERROR},
                 {8, LOG_LEVEL_ERROR}, {9, LOG_LEVEL_CRITICAL}, {3, LOG_LEVEL_DEBUG},  {10, LOG_LEVEL_DEBUG},
                 {0, LOG_LEVEL_DEBUG}, {-1, LOG_LEVEL_DEBUG}};
    // The rows that end at debug level must reach the capture too, or the check for exactly one
    // line would fail on them.
    LogSetDebugLevel(log.handle(), LOG_LEVEL_TRACE1);
    for (const auto &row : table) {
        log.clear();
        failure_point_log(nullptr, row.library, "/somewhere/libfailurepoint.c", 12, "a message");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << row.library;
        EXPECT_EQ(lines[0].level, row.plugin) << row.library;
        EXPECT_EQ(lines[0].text, "a message\n");
    }
}

}  // namespace
