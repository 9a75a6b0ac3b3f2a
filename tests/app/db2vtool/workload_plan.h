// tests/app/db2vtool/workload_plan.h: the workload runner's generator. A seed makes a plan: a
// few image timestamps (each with its usual number of pieces) and log names, and a list of
// steps; each step is the operations several db2vtool clients start together, and perhaps an
// event for the appliance (a stop, a kill or a power cut) at a moment during the step or after
// it. The plan never looks at what an operation answered: a restore of a name nothing stored
// is as much part of it as any other, and a shorter list (a failing run's steps, less some) is
// still a plan, so that a failure can be replayed and cut down.
//
// A seed names its plan for good: a failing seed quoted anywhere replays what it played when it
// was found. New kinds of meetings therefore come with a new plan version, and the seed says
// its version: seeds below 1,000,000,000 make version 1 plans, seeds from there to
// 1,999,999,999 version 2 plans, and from 2,000,000,000 to 2,999,999,999 version 3 plans.
// Version 2 adds the events of a deployment: a db2vtool client killed during its operation, a
// power cut while the appliance starts again, two clients deleting one image, compaction running
// beside the operations, and operations started while the appliance is down. Version 3 adds the
// meetings of clients that die or lose their connection beside each other: two backups of one
// image at once, a backup and a delete of one image at once, a client killed during a query,
// images of up to five pieces, a backup whose first file is missing, and a client whose
// connection is cut by a forwarding peer while it is stopped, without being killed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace db2vtool::test::workload {

enum class OpKind {
    backup_image,    // backup images T -x ... (a rewrite when T is stored)
    archive_log,     // backup logs chain=1 sequence=S -x ...
    restore_image,   // restore images T -d ...
    retrieve_log,    // restore logs chain=1 sequence=S -d ...
    delete_image,    // --force delete images T
    delete_logs,     // --force delete logs chain=1 sequence=S: S and every later log of the chain
    query_images,
    query_logs,
};

// A local file a backup reads: its contents, or a file that is not there, or one that grows by
// a few bytes as soon as db2vtool opens it.
enum class PieceForm { plain, missing, changing };

struct Piece {
    uint64_t content = 0;   // the seed of its bytes (workload_content.h)
    PieceForm form = PieceForm::plain;
};

struct Op {
    OpKind kind = OpKind::query_images;
    int name = 0;                  // a timestamp's number (0 up) or a log's sequence number (1 up)
    std::vector<Piece> pieces;     // a backup's local files, in order
    int kill_ms = -1;              // when not -1: its client is killed (SIGKILL) this long after it starts
    // When not -1: its client is stopped this long after it starts, its connections are cut by the
    // forwarding peer it reaches the appliance through, and it goes on stopped_ms later.
    int drop_ms = -1;
    int stopped_ms = 0;
};

enum class EventKind { none, stop_int, stop_term, kill, cut };

struct Event {
    EventKind kind = EventKind::none;
    bool after = false;        // once every operation of the step has ended; else at delay_ms
    uint32_t delay_ms = 0;     // from the start of the step's operations
    uint64_t seed = 0;         // what a power cut keeps of what the appliance had not synced
    // A second stop, kill or power cut while the appliance starts again (opens and recovers
    // its pool), start_delay_ms after it was spawned; then it starts once more. A power cut
    // there keeps what start_seed chooses.
    EventKind on_start = EventKind::none;
    uint32_t start_delay_ms = 0;
    uint64_t start_seed = 0;
    // Before the step's operations start (neither `after` nor at delay_ms): they start while
    // the appliance is down, and it starts again up_delay_ms after them.
    bool before = false;
    uint32_t up_delay_ms = 0;
};

struct Step {
    int number = 0;            // its place in the seed's full plan, kept when steps are left out
    std::vector<Op> ops;       // started together, one client each
    std::vector<int> op_numbers;   // each op's place in the full step
    Event event;
};

struct Plan {
    uint64_t seed = 0;
    int version = 1;
    int compact_interval = 0;  // the appliance's store_compact_interval in seconds; 0: its default
    int clients = 2;
    int timestamps = 3;
    int logs = 3;
    std::vector<int> pieces;   // each image's usual number of pieces
    std::vector<Step> steps;
};

inline constexpr uint64_t kSeedsPerVersion = 1000000000;
inline constexpr int kPlanVersion = 3;   // the newest
// The version of the plan a seed makes (1 up).
int plan_version(uint64_t seed);
// The seed of a plan of `version` drawn from `draw`.
uint64_t seed_of_version(int version, uint64_t draw);

// The plan of a seed.
Plan make_plan(uint64_t seed);

// A plan without some kinds of meetings, named in a comma-separated list:
//   failing  backups whose file is missing or changes while it is read;
//   fewer    image backups with fewer pieces than the image's usual number;
//   beside   restores and retrieves in a step that writes anything;
//   stops    stop signals that land while a step backs up or archives (not those after it);
//   kills    killed clients (their operations run to their end);
//   drops    cut connections (the clients run on without a stop).
// Throws std::invalid_argument for another word.
Plan leave_out(const Plan &plan, const std::string &what);

// Which steps, operations and events of a plan are kept, as "3,5.0,5.2,5.e": a whole step by
// its number, or one operation ("5.0") or the event ("5.e") of it. Empty keeps everything.
struct Selection {
    std::set<int> steps;
    std::set<std::pair<int, int>> ops;   // (step, op); op -1 is the step's event
    bool empty() const { return steps.empty() && ops.empty(); }
};
Selection parse_selection(const std::string &text);   // throws std::invalid_argument
std::string selection_text(const Plan &plan);          // what a plan keeps of its seed's plan
Plan select(const Plan &full, const Selection &keep);

// An image timestamp's text, a log's file name.
std::string timestamp_text(int number);
std::string log_name(int sequence);
const char *op_kind_name(OpKind kind);
const char *event_kind_name(EventKind kind);
bool writes(OpKind kind);
std::string describe(const Op &op);
std::string describe(const Event &event);
std::string describe(const Plan &plan);

}  // namespace db2vtool::test::workload
