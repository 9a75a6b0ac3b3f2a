// tests/app/db2vtool/workload_runner.h: the workload runner's executor and shrinker. A plan
// (workload_plan.h) runs against a kestran-appliance child of its own: each step's operations
// are db2vtool runs through the shipped plug-in, started together, while another client keeps
// querying the appliance; the step's event stops the appliance (SIGINT, SIGTERM), kills it, or
// kills it and cuts the power (the crash harness's preloaded form, armed for the stretch that
// ends in the cut), and then starts it again. Every answer is checked against the model
// (workload_model.h). After the last step every name is restored and queried, everything is
// deleted, the appliance stopped, and its pool compacted: it then holds what a fresh pool
// holds. A run ends at the first step that fails.
//
// No operation, stop or query may outlive the bound; it is far above what any takes, so it
// finds hangs and asserts no speed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_model.h"
#include "tests/app/db2vtool/workload_plan.h"

namespace db2vtool::test::workload {

inline constexpr std::chrono::seconds kBound{60};
// The bound of the replays that cut a failing plan down: still far above what any operation
// takes, and a hang costs a replay less.
inline constexpr std::chrono::seconds kShrinkBound{20};

struct RunFigures {
    int steps = 0, ops = 0, stops = 0, kills = 0, cuts = 0;
    int client_kills = 0;   // db2vtool clients the plan killed during their operation
    int drops = 0;          // clients whose connections the plan cut while they were stopped
    int queries = 0;        // the other client's
    double seconds = 0;
    double longest_stop = 0;   // seconds from a stop signal to the appliance's end
    double longest_op = 0;
    std::map<std::string, int> ops_by_kind;
    void add(const RunFigures &other);
};

struct RunResult {
    std::vector<Failure> failures;
    RunFigures figures;
    std::string log;   // what each step did and answered
    bool failed() const { return !failures.empty(); }
};

struct RunOptions {
    std::chrono::seconds bound = kBound;
    // When not 0: the appliance keeps its pool on a filesystem of this many bytes, which the
    // plan's backups may fill (small_filesystem.h).
    uint64_t pool_filesystem_bytes = 0;
};

RunResult run_plan(const Plan &plan, const RunOptions &options = {});

// Cuts a failing plan down until it is the shortest found that still fails with the same kind
// of failure, or the deadline passes: first the steps after the failing one, then halves,
// quarters, ... of the steps, then single operations and events.
struct Shrunk {
    Plan plan;
    RunResult result;   // of the shortest plan's last failing run
    int runs = 0;
    bool finished = false;   // every cut was tried before the deadline
};
Shrunk shrink(const Plan &failing, const RunResult &first, std::chrono::steady_clock::time_point deadline,
              const RunOptions &options = {});

}  // namespace db2vtool::test::workload
