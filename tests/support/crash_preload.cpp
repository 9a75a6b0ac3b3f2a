// The preloaded form of the crash harness: loaded into a whole program with LD_PRELOAD, it arms
// the harness from the program's start with the plan its environment names (crash_harness.h),
// and takes the plan out of the environment so that programs this one starts run unwatched.
#include <stdlib.h>

#include <string>

#include "tests/support/crash_harness.h"

namespace {

namespace crash = kestran::test::crash;

uint64_t crash_preload_number(const char *name) {
    const char *text = getenv(name);
    return text != nullptr ? strtoull(text, nullptr, 10) : 0;
}

__attribute__((constructor)) void crash_preload_start() {
    const char *directory = getenv(crash::kEnvDirectory);
    if (directory == nullptr || directory[0] != '/') {
        return;
    }
    crash::Plan plan;
    plan.directory = directory;
    plan.seed = crash_preload_number(crash::kEnvSeed);
    plan.at = crash_preload_number(crash::kEnvAt);
    plan.action = crash::Action::kill;
    const char *log = getenv(crash::kEnvUndoLog);
    const std::string undo_log = log != nullptr ? log : "";
    for (const char *name : {crash::kEnvDirectory, crash::kEnvSeed, crash::kEnvAt, crash::kEnvUndoLog}) {
        unsetenv(name);
    }
    crash::arm(plan, undo_log);
}

}  // namespace
