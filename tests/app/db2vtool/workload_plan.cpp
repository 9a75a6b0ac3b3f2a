// The workload runner's generator (workload_plan.h).
#include "tests/app/db2vtool/workload_plan.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/app/db2vtool/workload_content.h"
#include "tests/support/sample_data.h"

namespace db2vtool::test::workload {

namespace {

using kestran::test::SampleRandom;

// How often each kind of operation is drawn, out of the sum. Plain writes and reads make most
// of a plan; the backups that fail on purpose and the rewrites with fewer pieces are drawn
// rarely, so that a plan holds some of them and most steps none.
enum class Draw {
    backup_image, rewrite_fewer, image_missing, image_changing, archive_log, log_missing, log_changing,
    restore_image, retrieve_log, delete_image, delete_logs, query_images, query_logs,
};
struct Weight {
    Draw draw;
    uint64_t weight;
};
constexpr Weight kWeights[] = {
    {Draw::backup_image, 18}, {Draw::rewrite_fewer, 2}, {Draw::image_missing, 2}, {Draw::image_changing, 2},
    {Draw::archive_log, 14},  {Draw::log_missing, 1},   {Draw::log_changing, 2},  {Draw::restore_image, 16},
    {Draw::retrieve_log, 12}, {Draw::delete_image, 5},  {Draw::delete_logs, 4},   {Draw::query_images, 5},
    {Draw::query_logs, 4},
};

Draw draw_kind(SampleRandom &random) {
    uint64_t total = 0;
    for (const Weight &w : kWeights) total += w.weight;
    uint64_t pick = random.below(total);
    for (const Weight &w : kWeights) {
        if (pick < w.weight) return w.draw;
        pick -= w.weight;
    }
    return Draw::query_images;
}

// The contents of a piece: most often one of the run's few recurring contents (the same file
// backed up again, under another name or as another piece), otherwise one of its own.
uint64_t draw_content(SampleRandom &random, uint64_t seed) {
    if (random.below(100) < 40) return seed * 16 + random.below(8);
    return random.next();
}

// A file that changes while db2vtool reads it: large enough that the reading is still going on
// when the change lands, most of the time.
constexpr size_t kChangingAtLeast = 256 * 1024;

void make_changing(SampleRandom &random, Piece &piece) {
    piece.form = PieceForm::changing;
    while (content_size(piece.content) < kChangingAtLeast) piece.content = random.next();
}

// The draws of version 2's additions come from a stream of their own, so that a version 2 plan
// has the shape of the version 1 plan of the same number beside them.
struct Deployment {
    explicit Deployment(uint64_t seed) : random(seed ^ 0x4445504C4F59ull) {}
    SampleRandom random;
    std::set<int> images_deleted;   // in the step being drawn
};

// The draws of version 3's additions, from a stream of their own again.
struct Wider {
    explicit Wider(uint64_t seed) : random(seed ^ 0x57494445524D4545ull) {}
    SampleRandom random;
    // A third of the time, a meeting the versions before kept apart.
    bool meets() { return random.below(3) == 0; }
};

Op draw_op(SampleRandom &random, uint64_t seed, const Plan &plan, const std::set<int> &images_written,
           Deployment *deployment, Wider *wider) {
    const Draw draw = draw_kind(random);
    Op op;
    const auto pieces = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) op.pieces.push_back({draw_content(random, seed), PieceForm::plain});
    };
    switch (draw) {
    case Draw::backup_image:
    case Draw::rewrite_fewer:
    case Draw::image_missing:
    case Draw::image_changing: {
        op.kind = OpKind::backup_image;
        op.name = static_cast<int>(random.below(static_cast<uint64_t>(plan.timestamps)));
        const int usual = plan.pieces[static_cast<size_t>(op.name)];
        if (draw == Draw::rewrite_fewer && usual > 1) {
            pieces(static_cast<size_t>(1 + random.below(static_cast<uint64_t>(usual - 1))));
        } else if (draw == Draw::image_missing) {
            // A file after the first is not there.
            pieces(static_cast<size_t>(std::max(usual, 2)));
            op.pieces[1 + random.below(op.pieces.size() - 1)].form = PieceForm::missing;
            // Version 3: now and then the first file is the one not there.
            if (wider != nullptr && wider->meets()) {
                for (Piece &piece : op.pieces) piece.form = PieceForm::plain;
                op.pieces.front().form = PieceForm::missing;
            }
        } else if (draw == Draw::image_changing) {
            pieces(static_cast<size_t>(usual));
            make_changing(random, op.pieces[random.below(op.pieces.size())]);
        } else {
            pieces(static_cast<size_t>(usual));
        }
        // One writer of an image a step: its pieces are written one session after another,
        // so two writers of one image could leave a mix of both, which no single writer
        // answered for. Version 3 lets them meet now and then.
        if (images_written.count(op.name) != 0 && !(wider != nullptr && wider->meets())) {
            op.kind = OpKind::restore_image;
            op.pieces.clear();
        }
        return op;
    }
    case Draw::archive_log:
    case Draw::log_missing:
    case Draw::log_changing:
        op.kind = OpKind::archive_log;
        op.name = 1 + static_cast<int>(random.below(static_cast<uint64_t>(plan.logs)));
        pieces(1);
        if (draw == Draw::log_missing) op.pieces[0].form = PieceForm::missing;
        if (draw == Draw::log_changing) make_changing(random, op.pieces[0]);
        return op;
    case Draw::restore_image:
        op.kind = OpKind::restore_image;
        op.name = static_cast<int>(random.below(static_cast<uint64_t>(plan.timestamps)));
        return op;
    case Draw::retrieve_log:
        op.kind = OpKind::retrieve_log;
        op.name = 1 + static_cast<int>(random.below(static_cast<uint64_t>(plan.logs)));
        return op;
    case Draw::delete_image:
        op.kind = OpKind::delete_image;
        op.name = static_cast<int>(random.below(static_cast<uint64_t>(plan.timestamps)));
        // Two clients may delete one image (but not delete it beside its backup).
        if (deployment != nullptr && !deployment->images_deleted.empty() && deployment->random.below(2) == 0)
            op.name = *deployment->images_deleted.begin();
        if (images_written.count(op.name) != 0 &&
            (deployment == nullptr || deployment->images_deleted.count(op.name) == 0) &&
            !(wider != nullptr && wider->meets()))
            op.kind = OpKind::restore_image;
        return op;
    case Draw::delete_logs:
        // Later sequence numbers more often: a delete from the first takes every log.
        op.kind = OpKind::delete_logs;
        op.name = plan.logs - static_cast<int>(random.skewed(static_cast<uint64_t>(plan.logs)));
        return op;
    case Draw::query_images:
        op.kind = OpKind::query_images;
        return op;
    case Draw::query_logs:
        op.kind = OpKind::query_logs;
        return op;
    }
    return op;
}

Event draw_event(SampleRandom &random, Deployment *deployment) {
    Event event;
    if (random.below(100) >= 35) return event;
    const uint64_t kind = random.below(10);
    event.kind = kind < 2 ? EventKind::stop_int : kind < 4 ? EventKind::stop_term : kind < 7 ? EventKind::kill
                                                                                            : EventKind::cut;
    event.after = random.below(4) == 0;
    // A step's operations take from a few tens of milliseconds to about a second; early
    // moments are drawn more often, when every client is connected and working.
    event.delay_ms = static_cast<uint32_t>(random.skewed(600));
    event.seed = random.next();
    // The second hit has draws of its own, so that it changes nothing else of the plan.
    SampleRandom hit(event.seed ^ 0x5354415254ull);
    if (hit.below(5) == 0) {
        const uint64_t again = hit.below(deployment != nullptr ? 4 : 3);
        event.on_start = again == 0   ? EventKind::stop_int
                         : again == 1 ? EventKind::stop_term
                         : again == 2 ? EventKind::kill
                                      : EventKind::cut;
        // A start takes from a few tens of milliseconds to about half a second.
        event.start_delay_ms = static_cast<uint32_t>(hit.skewed(400));
        if (event.on_start == EventKind::cut) event.start_seed = hit.next();
    }
    // The appliance down when the step's operations start, up again while they run (or fail).
    if (deployment != nullptr && deployment->random.below(100) < 15) {
        event.before = true;
        event.after = false;
        event.delay_ms = 0;
        event.on_start = EventKind::none;
        event.start_delay_ms = 0;
        event.up_delay_ms = static_cast<uint32_t>(deployment->random.skewed(800));
    }
    return event;
}

// A client killed during its operation, as a database host that crashes: most often early,
// while it sends or reads.
void draw_kill(Op &op, Deployment &deployment) {
    if (op.kind == OpKind::query_images || op.kind == OpKind::query_logs) return;
    if (deployment.random.below(100) < 8) op.kill_ms = 10 + static_cast<int>(deployment.random.skewed(500));
}

// Version 3: a query killed too; and a client whose connections are cut while it is stopped, for
// up to two and a half seconds (within the appliance's grace for a writer, or past it).
void draw_wider(Op &op, Wider &wider) {
    const bool query = op.kind == OpKind::query_images || op.kind == OpKind::query_logs;
    if (query && wider.random.below(100) < 8) op.kill_ms = 10 + static_cast<int>(wider.random.skewed(300));
    if (op.kill_ms < 0 && wider.random.below(100) < 6) {
        op.drop_ms = 10 + static_cast<int>(wider.random.skewed(500));
        op.stopped_ms = static_cast<int>(wider.random.below(2500));
    }
}

}  // namespace

int plan_version(uint64_t seed) {
    const uint64_t version = 1 + seed / kSeedsPerVersion;
    if (version > static_cast<uint64_t>(kPlanVersion))
        throw std::invalid_argument("no plan version " + std::to_string(version) + " (seed " + std::to_string(seed) +
                                    ")");
    return static_cast<int>(version);
}

uint64_t seed_of_version(int version, uint64_t draw) {
    return static_cast<uint64_t>(version - 1) * kSeedsPerVersion + draw % kSeedsPerVersion;
}

Plan make_plan(uint64_t seed) {
    SampleRandom random(seed ^ 0x6B657374726C6F61ull);
    Plan plan;
    plan.seed = seed;
    plan.version = plan_version(seed);
    std::unique_ptr<Deployment> deployment;
    std::unique_ptr<Wider> wider;
    if (plan.version >= 3) wider = std::make_unique<Wider>(seed);
    if (plan.version >= 2) {
        deployment = std::make_unique<Deployment>(seed);
        // Compaction every second beside the operations, in half of the plans.
        if (deployment->random.below(2) == 0) plan.compact_interval = 1;
    }
    plan.clients = 2 + static_cast<int>(random.below(5));
    plan.timestamps = 3 + static_cast<int>(random.below(2));
    plan.logs = 3 + static_cast<int>(random.below(2));
    for (int t = 0; t < plan.timestamps; ++t) {
        plan.pieces.push_back(1 + static_cast<int>(random.below(3)));
        if (wider) plan.pieces.back() = 1 + static_cast<int>(wider->random.below(5));
    }
    const int steps = 10 + static_cast<int>(random.below(11));
    for (int s = 0; s < steps; ++s) {
        Step step;
        step.number = s;
        const int ops = std::max(1, plan.clients - static_cast<int>(random.below(2)));
        std::set<int> images_written;
        if (deployment) deployment->images_deleted.clear();
        for (int o = 0; o < ops; ++o) {
            Op op = draw_op(random, seed, plan, images_written, deployment.get(), wider.get());
            if (op.kind == OpKind::backup_image || op.kind == OpKind::delete_image) images_written.insert(op.name);
            if (deployment && op.kind == OpKind::delete_image) deployment->images_deleted.insert(op.name);
            if (deployment) draw_kill(op, *deployment);
            if (wider) draw_wider(op, *wider);
            step.ops.push_back(std::move(op));
            step.op_numbers.push_back(o);
        }
        step.event = draw_event(random, deployment.get());
        plan.steps.push_back(std::move(step));
    }
    return plan;
}

Plan leave_out(const Plan &plan, const std::string &what) {
    std::set<std::string> words;
    std::istringstream items(what);
    for (std::string word; std::getline(items, word, ',');) {
        if (word.empty()) continue;
        if (word != "failing" && word != "fewer" && word != "beside" && word != "stops" && word != "kills" &&
            word != "drops")
            throw std::invalid_argument("nothing to leave out is called " + word);
        words.insert(word);
    }
    const auto leaves = [&](const char *word) { return words.count(word) != 0; };
    Plan out = plan;
    out.steps.clear();
    for (Step step : plan.steps) {
        Step kept;
        kept.number = step.number;
        kept.event = step.event;
        const bool writing = std::any_of(step.ops.begin(), step.ops.end(), [](const Op &op) { return writes(op.kind); });
        for (size_t i = 0; i < step.ops.size(); ++i) {
            const Op &op = step.ops[i];
            const bool failing = std::any_of(op.pieces.begin(), op.pieces.end(),
                                             [](const Piece &p) { return p.form != PieceForm::plain; });
            const bool fewer = op.kind == OpKind::backup_image &&
                               static_cast<int>(op.pieces.size()) < plan.pieces[static_cast<size_t>(op.name)];
            const bool reads = op.kind == OpKind::restore_image || op.kind == OpKind::retrieve_log;
            if ((leaves("failing") && failing) || (leaves("fewer") && fewer) || (leaves("beside") && reads && writing))
                continue;
            kept.ops.push_back(op);
            if (leaves("kills")) kept.ops.back().kill_ms = -1;
            if (leaves("drops")) kept.ops.back().drop_ms = -1;
            kept.op_numbers.push_back(step.op_numbers[i]);
        }
        const bool backing_up = std::any_of(kept.ops.begin(), kept.ops.end(), [](const Op &op) {
            return op.kind == OpKind::backup_image || op.kind == OpKind::archive_log;
        });
        const bool stop = kept.event.kind == EventKind::stop_int || kept.event.kind == EventKind::stop_term;
        if (leaves("stops") && stop && backing_up && !kept.event.after && !kept.event.before) kept.event = Event{};
        if (!kept.ops.empty() || kept.event.kind != EventKind::none) out.steps.push_back(std::move(kept));
    }
    return out;
}

Selection parse_selection(const std::string &text) {
    Selection keep;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        if (item.empty()) continue;
        size_t used = 0;
        const int step = std::stoi(item, &used);
        if (used == item.size()) {
            keep.steps.insert(step);
        } else if (item[used] == '.' && item.substr(used + 1) == "e") {
            keep.ops.insert({step, -1});
        } else if (item[used] == '.') {
            size_t more = 0;
            const std::string rest = item.substr(used + 1);
            const int op = std::stoi(rest, &more);
            if (more != rest.size()) throw std::invalid_argument("not a step, an operation or an event: " + item);
            keep.ops.insert({step, op});
        } else {
            throw std::invalid_argument("not a step, an operation or an event: " + item);
        }
    }
    return keep;
}

Plan select(const Plan &full, const Selection &keep) {
    if (keep.empty()) return full;
    Plan plan = full;
    plan.steps.clear();
    for (const Step &step : full.steps) {
        if (keep.steps.count(step.number) != 0) {
            plan.steps.push_back(step);
            continue;
        }
        Step part;
        part.number = step.number;
        for (size_t i = 0; i < step.ops.size(); ++i) {
            if (keep.ops.count({step.number, step.op_numbers[i]}) == 0) continue;
            part.ops.push_back(step.ops[i]);
            part.op_numbers.push_back(step.op_numbers[i]);
        }
        if (keep.ops.count({step.number, -1}) != 0) part.event = step.event;
        if (!part.ops.empty() || part.event.kind != EventKind::none) plan.steps.push_back(std::move(part));
    }
    return plan;
}

std::string selection_text(const Plan &plan) {
    std::string text;
    const auto add = [&](const std::string &item) { text += (text.empty() ? "" : ",") + item; };
    for (const Step &step : plan.steps) {
        const std::string n = std::to_string(step.number);
        for (int op : step.op_numbers) add(n + "." + std::to_string(op));
        if (step.event.kind != EventKind::none) add(n + ".e");
    }
    return text;
}

std::string timestamp_text(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "202401010000%02d", number + 1);
    return text;
}

std::string log_name(int sequence) {
    char text[32];
    std::snprintf(text, sizeof text, "C0000001_S%07d.LOG", sequence);
    return text;
}

const char *op_kind_name(OpKind kind) {
    switch (kind) {
    case OpKind::backup_image: return "backup image";
    case OpKind::archive_log: return "archive log";
    case OpKind::restore_image: return "restore image";
    case OpKind::retrieve_log: return "retrieve log";
    case OpKind::delete_image: return "delete image";
    case OpKind::delete_logs: return "delete logs from";
    case OpKind::query_images: return "query images";
    case OpKind::query_logs: return "query logs";
    }
    return "?";
}

const char *event_kind_name(EventKind kind) {
    switch (kind) {
    case EventKind::none: return "none";
    case EventKind::stop_int: return "stop (SIGINT)";
    case EventKind::stop_term: return "stop (SIGTERM)";
    case EventKind::kill: return "kill (SIGKILL)";
    case EventKind::cut: return "power cut";
    }
    return "?";
}

bool writes(OpKind kind) {
    return kind == OpKind::backup_image || kind == OpKind::archive_log || kind == OpKind::delete_image ||
           kind == OpKind::delete_logs;
}

std::string describe(const Op &op) {
    std::ostringstream out;
    out << op_kind_name(op.kind);
    switch (op.kind) {
    case OpKind::backup_image:
    case OpKind::restore_image:
    case OpKind::delete_image: out << " " << timestamp_text(op.name); break;
    case OpKind::archive_log:
    case OpKind::retrieve_log:
    case OpKind::delete_logs: out << " " << log_name(op.name); break;
    default: break;
    }
    if (!op.pieces.empty()) {
        out << " from";
        for (const Piece &piece : op.pieces) {
            out << " " << std::hex << (piece.content & 0xFFFFFF) << std::dec;
            if (piece.form == PieceForm::missing) out << "(missing)";
            if (piece.form == PieceForm::changing) out << "(changing)";
        }
    }
    if (op.kill_ms >= 0) out << ", its client killed at " << op.kill_ms << " ms";
    if (op.drop_ms >= 0)
        out << ", its connections cut at " << op.drop_ms << " ms, its client stopped for " << op.stopped_ms << " ms";
    return out.str();
}

std::string describe(const Event &event) {
    if (event.kind == EventKind::none) return "";
    std::ostringstream out;
    out << event_kind_name(event.kind);
    if (event.before) out << " before the step, started again " << event.up_delay_ms << " ms into it";
    else if (event.after) out << " after the step";
    else out << " at " << event.delay_ms << " ms";
    if (event.on_start != EventKind::none)
        out << ", then " << event_kind_name(event.on_start) << " " << event.start_delay_ms << " ms into the start";
    return out.str();
}

std::string describe(const Plan &plan) {
    std::ostringstream out;
    out << "seed " << plan.seed << " (plan version " << plan.version << "): " << plan.clients << " clients, "
        << plan.timestamps << " images (pieces";
    for (int n : plan.pieces) out << " " << n;
    out << "), " << plan.logs << " logs";
    if (plan.compact_interval > 0) out << ", compaction every " << plan.compact_interval << " s";
    out << "\n";
    for (const Step &step : plan.steps) {
        out << "  step " << step.number << ":";
        for (size_t i = 0; i < step.ops.size(); ++i)
            out << (i == 0 ? " " : "; ") << "[" << step.op_numbers[i] << "] " << describe(step.ops[i]);
        if (step.event.kind != EventKind::none) out << (step.ops.empty() ? " " : "; ") << "[e] " << describe(step.event);
        out << "\n";
    }
    return out.str();
}

}  // namespace db2vtool::test::workload
