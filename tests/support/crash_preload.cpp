// The preloaded form of the crash harness: loaded into a whole program with LD_PRELOAD, it gives
// the harness the plan its environment names (crash_harness.h), armed at the process's first call
// on the watched directory. A wrapper that starts the program (taskset, nice, timeout) makes no
// such call and passes the plan on; programs that an armed process starts run unwatched.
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
    plan.signal = static_cast<int>(crash_preload_number(crash::kEnvSignal));
    plan.action = plan.signal != 0 ? crash::Action::signal : crash::Action::kill;
    const char *log = getenv(crash::kEnvUndoLog);
    crash::arm_when_touched(plan, log != nullptr ? log : "");
}

}  // namespace
