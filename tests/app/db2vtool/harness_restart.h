// tests/app/db2vtool/harness_restart.h: the appliance child started again under the crash
// harness's preloaded form (tests/support/crash_harness.h), for the loops that kill it and cut
// its power.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {

// Starts the appliance again watching its whole directory: planned to die at its `at`-th file
// call there (0: never), or with a `signal` to get that signal at the call instead, and writing
// `undo_log` for a power cut after. False when it died before it served; with no plan, that is a
// failure of the test.
inline bool restart_under_harness(kestran::test::RunningAppliance &appliance, uint64_t at, uint64_t seed,
                                  const std::string &undo_log, int signal = 0) {
    namespace crash = kestran::test::crash;
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + KESTRAN_CRASH_PRELOAD};
    const crash::Plan plan{appliance.directory(), at, signal != 0 ? crash::Action::signal : crash::Action::kill, seed,
                           signal};
    for (const std::string &e : crash::preload_environment(plan, undo_log)) environment.push_back(e);
    try {
        appliance.restart(environment);
        return true;
    } catch (const std::runtime_error &e) {
        if (at == 0) ADD_FAILURE() << "the appliance did not start: " << e.what();
        return false;
    }
}

// A test whose appliance child runs under the harness, its files in memory where syncs cost
// nothing: at its end the appliance goes, and with it the links the harness keeps beside the
// appliance's directory.
class HarnessApplianceTest : public ::testing::Test {
protected:
    HarnessApplianceTest() : shm_("TMPDIR", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR")) {}
    ~HarnessApplianceTest() override {
        appliance_.reset();
        std::error_code ec;
        if (!harness_links_.empty()) std::filesystem::remove_all(harness_links_, ec);
    }
    // The seed the environment variable names, else one drawn from the crash loops' run seed,
    // which differs from run to run.
    static uint64_t seed_from(const char *variable) {
        const char *text = std::getenv(variable);
        return text != nullptr ? std::strtoull(text, nullptr, 10) : kestran::test::crash::loop_mode().run_seed % 1000000;
    }

    kestran::test::ScopedEnv shm_;
    std::unique_ptr<kestran::test::RunningAppliance> appliance_;
    std::string harness_links_;   // appliance_->directory() + ".undo" once it runs
};

}  // namespace db2vtool::test
