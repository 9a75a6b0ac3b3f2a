// The workload runner's checker (workload_model.h) on short made-up histories: each ends with
// an answer the system may give, or one that shows a fault a user would name, so that a
// checker that lets faults through, or flags what is allowed, is caught here rather than in a
// long run. `flagged_before` says whether the checker before the rules that flag a history now
// flagged it: for the first rows the first version (before reads narrowed it and failures were
// read for their cause), for the rows of dead writers and cut connections the version before a
// dead writer's write was finished within its grace: the faults each let through are the reason
// for the rules that flag them now.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_model.h"

#include <csignal>

namespace db2vtool::test::workload {
namespace {

Outcome backup(int timestamp, std::vector<std::string> pieces, int status, int written, bool cut = false) {
    Outcome o;
    o.op.kind = OpKind::backup_image;
    o.op.name = timestamp;
    for (const std::string &label : pieces) {
        o.op.pieces.push_back({});
        o.piece_labels.push_back(label.empty() ? std::vector<std::string>{} : std::vector<std::string>{label});
        if (label.empty()) o.op.pieces.back().form = PieceForm::missing;
    }
    o.status = status;
    o.pieces_written = written;
    o.overlapped = cut;
    return o;
}

// A backup whose piece `index` is a file that changes while it is read: stored as either.
Outcome changing(Outcome o, size_t index) {
    o.op.pieces[index].form = PieceForm::changing;
    o.piece_labels[index].push_back(o.piece_labels[index].front() + "+");
    return o;
}

Outcome archive(int sequence, const std::string &label, int status, bool cut = false) {
    Outcome o = backup(0, {label}, status, status == 0 ? 1 : 0, cut);
    o.op.kind = OpKind::archive_log;
    o.op.name = sequence;
    return o;
}

// A restore that found what it names, or (no pieces) that found nothing.
Outcome restore(int timestamp, std::vector<std::string> got) {
    Outcome o;
    o.op.kind = OpKind::restore_image;
    o.op.name = timestamp;
    o.status = got.empty() ? 1 : 0;
    if (got.empty()) o.cause = Cause::nothing_found;
    o.got = std::move(got);
    return o;
}

Outcome retrieve(int sequence, const std::string &label) {
    Outcome o = restore(0, label.empty() ? std::vector<std::string>{} : std::vector<std::string>{label});
    o.op.kind = OpKind::retrieve_log;
    o.op.name = sequence;
    return o;
}

Outcome remove_image(int timestamp, int status) {
    Outcome o;
    o.op.kind = OpKind::delete_image;
    o.op.name = timestamp;
    o.status = status;
    return o;
}

// `delete logs` from `sequence` on, which reported these deleted.
Outcome remove_logs(int sequence, int status, std::set<int> deleted) {
    Outcome o;
    o.op.kind = OpKind::delete_logs;
    o.op.name = sequence;
    o.status = status;
    o.deleted = std::move(deleted);
    return o;
}

// A query that listed these images, each with its number of pieces ("#files").
Outcome query_images(std::map<int, int> listed) {
    Outcome o;
    o.op.kind = OpKind::query_images;
    o.status = listed.empty() ? 1 : 0;
    if (listed.empty()) o.cause = Cause::nothing_found;
    o.listed = std::move(listed);
    return o;
}

// The same answer, failed for another cause (a checksum or protocol error, say).
Outcome failed(Outcome o, Cause cause = Cause::other) {
    o.status = 1;
    o.cause = cause;
    o.got.clear();
    o.listed.clear();
    return o;
}

// The same operation, its client ended by a signal nobody sent (it crashed).
Outcome crashed(Outcome o, int signal = SIGSEGV) {
    o.status = -1;
    o.signal = signal;
    return o;
}

// The same operation, its client killed by the plan.
Outcome killed(Outcome o) {
    o.status = -1;
    o.killed = true;
    o.pieces_written = 0;
    return o;
}

// A backup that said it began `pieces` pieces (its lines come out as they happen).
Outcome began(Outcome o, int pieces) {
    o.pieces_started = pieces;
    return o;
}

// The same operation, its connections cut while its client was stopped; it ran on.
Outcome dropped(Outcome o) {
    o.dropped = true;
    return o;
}

// A killed restore that left these pieces (labels) under their names.
Outcome left_behind(Outcome o, std::vector<std::string> left) {
    o = killed(o);
    o.got.clear();
    o.left = std::move(left);
    return o;
}

// A query of logs that listed these sequence numbers.
Outcome query_logs(std::set<int> listed) {
    Outcome o;
    o.op.kind = OpKind::query_logs;
    o.status = listed.empty() ? 1 : 0;
    if (listed.empty()) o.cause = Cause::nothing_found;
    for (int n : listed) o.listed[n] = 1;
    return o;
}

enum class Then { nothing, start, cut_and_start, writers_gone };

struct Round {
    std::vector<Outcome> outcomes;
    Then then = Then::nothing;   // after it: the appliance starts again (after a kill), or its power is cut first
    Round(std::initializer_list<Outcome> o) : outcomes(o) {}
};

// The appliance killed after the step (its answers' events already marked), and started again.
Round then_started(Round step) {
    step.then = Then::start;
    return step;
}
Round then_cut(Round step) {
    step.then = Then::cut_and_start;
    return step;
}
// The grace of the step's dead writers passed after it, and nothing wrote their names since.
Round then_gone(Round step) {
    step.then = Then::writers_gone;
    return step;
}

struct History {
    const char *what;
    std::vector<Round> steps;   // the last step's failures are the answer
    std::string failure;       // the kind of the first one; empty for none
    bool flagged_before;       // by the checker before the rule that decides it
    bool pool_may_fill = false;   // the pool's filesystem may fill
};

class WorkloadModel : public ::testing::TestWithParam<History> {};

TEST_P(WorkloadModel, FlagsWhatNoCopyAllowsAndNothingElse) {
    const History &h = GetParam();
    Plan plan;
    plan.timestamps = 2;
    plan.logs = 2;
    Model model(plan, h.pool_may_fill);
    std::vector<Failure> failures;
    for (size_t i = 0; i < h.steps.size(); ++i) {
        failures = model.step(static_cast<int>(i), h.steps[i].outcomes);
        if (i + 1 < h.steps.size()) {
            ASSERT_TRUE(failures.empty()) << h.what << ": step " << i << ": " << failures.front().detail;
        }
        if (h.steps[i].then == Then::writers_gone) {
            std::set<Name> all;
            for (const Name &name : model.names()) all.insert(name);
            model.writers_gone(all);
            continue;
        }
        if (h.steps[i].then == Then::cut_and_start) model.power_cut();
        if (h.steps[i].then != Then::nothing) model.started();
    }
    EXPECT_EQ(failures.empty() ? "" : failures.front().kind, h.failure) << h.what;
}

const char *const kOther = "a restore answered a copy the model does not allow";
const char *const kLost = "a stored copy did not restore";
const char *const kCause = "a read failed for another cause than its name allows";

// Histories the first checker held already (each answer allowed or flagged as it is now).
INSTANTIATE_TEST_SUITE_P(
    Histories, WorkloadModel,
    ::testing::Values(
        History{"a committed image restores whole", {{backup(0, {"a", "b"}, 0, 2)}, {restore(0, {"a", "b"})}}, "", false},
        History{"a committed image restores with other bytes",
                {{backup(0, {"a", "b"}, 0, 2)}, {restore(0, {"a", "x"})}}, kOther, true},
        History{"a committed image does not restore", {{backup(0, {"a"}, 0, 1)}, {restore(0, {})}}, kLost, true},
        History{"a rewrite with fewer pieces keeps the old pieces after it",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c"}, 0, 1)}, {restore(0, {"c", "b"})}}, kOther, true},
        History{"a deleted image restores", {{backup(0, {"a"}, 0, 1)}, {remove_image(0, 0)}, {restore(0, {"a"})}}, kOther,
                true},
        History{"a backup failing at a missing second file leaves its first piece",
                {{backup(0, {"a", ""}, 1, 1)}, {restore(0, {"a"})}}, kOther, true},
        History{"a rewrite failing after its first piece removes the image",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {changing(backup(0, {"c", "d"}, 1, 1), 1)},
                 {restore(0, {}), query_images({})}},
                "", false},
        History{"a rewrite failing after its first piece: the old copy restores",
                {{backup(0, {"a", "b"}, 0, 2)}, {changing(backup(0, {"c", "d"}, 1, 1), 1)}, {restore(0, {"a", "b"})}},
                kOther, true},
        History{"a rewrite failing at its first piece keeps the old copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {changing(backup(0, {"c", "d"}, 1, 0), 0)}, {restore(0, {})}}, kLost,
                true},
        History{"an archive whose answer a kill lost: either copy",
                {{archive(1, "a", 0)}, then_started({archive(1, "b", 1, true)}), {retrieve(1, "b")}}, "", false},
        History{"an archive whose answer a kill lost: the first copy",
                {{archive(1, "a", 0)}, then_started({archive(1, "b", 1, true)}), {retrieve(1, "a")}}, "", false},
        History{"a failed archive takes the first copy", {{archive(1, "a", 0)}, {archive(1, "", 1)}, {retrieve(1, "")}},
                kLost, true},
        History{"an image backup cut after its first piece: the new first piece beside the old second",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({backup(0, {"c", "d"}, 1, 1, true)}), {restore(0, {"c", "b"})}},
                "", false},
        History{"an image backup cut after its first piece: the old copy is gone",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({backup(0, {"c", "d"}, 1, 1, true)}), {restore(0, {"a", "b"})}},
                kOther, true},
        History{"a new image cut in its second piece: nothing",
                {then_started({backup(0, {"a", "b"}, 1, 1, true)}), {restore(0, {})}}, "", false},
        History{"a rewrite cut after its first piece may have removed its image",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({backup(0, {"c", "d"}, 1, 1, true)}), {restore(0, {})}}, "",
                false},
        History{"a rewrite with fewer pieces cut after its last: the pieces above may be gone",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({backup(0, {"c"}, 1, 1, true)}), {restore(0, {"c"})}}, "",
                false},
        History{"a rewrite cut in its first piece keeps the copy before",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({backup(0, {"c", "d"}, 1, 0, true)}), {restore(0, {})}},
                kLost, true},
        History{"a restore beside a rewrite: pieces of either copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), restore(0, {"c", "b"})}}, "", false},
        History{"a restore beside a rewrite: a short piece",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), restore(0, {"c", "x"})}}, kOther, true},
        History{"a query misses a stored image",
                {{backup(0, {"a"}, 0, 1), backup(1, {"b"}, 0, 1)}, {query_images({{1, 1}})}},
                "a query misses a stored name", true},
        History{"a query lists an image that holds nothing",
                {{backup(0, {"a"}, 0, 1)}, {query_images({{0, 1}, {1, 1}})}}, "a query lists a name that holds nothing",
                true},
        History{"a query beside a delete may miss the image",
                {{backup(0, {"a"}, 0, 1)}, {remove_image(0, 0), query_images({})}}, "", false}),
    [](const ::testing::TestParamInfo<History> &info) {
        std::string name;
        for (const char *c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// Histories that end in a fault a user would name, which the first checker let through, and
// the answers the new events of a deployment allow.
INSTANTIATE_TEST_SUITE_P(
    Faults, WorkloadModel,
    ::testing::Values(
        History{"a committed image restored whole after a start no longer restores, nothing written since",
                {{backup(0, {"a", "b"}, 0, 2)},
                 then_started({backup(0, {"c", "d"}, 1, 1, true)}),
                 {restore(0, {"c", "b"})},
                 {restore(0, {})}},
                kLost, false},
        History{"a log retrieved after a start flips back to its older copy",
                {{archive(1, "a", 0)}, then_started({archive(1, "b", 1, true)}), {retrieve(1, "b")}, {retrieve(1, "a")}},
                kOther, false},
        History{"two retrieves at once with nothing written answer two copies",
                {{archive(1, "a", 0)}, then_started({archive(1, "b", 1, true)}), {retrieve(1, "a"), retrieve(1, "b")}},
                "answers of a name with nothing written disagree", false},
        History{"a log read after a start is gone after a kill and a start, nothing written since",
                {then_started({archive(1, "a", 1, true)}), then_started({retrieve(1, "a")}), {retrieve(1, "")}}, kLost,
                false},
        History{"an image a query listed does not restore, nothing written since",
                {then_started({backup(0, {"a"}, 1, 1, true)}), {query_images({{0, 1}})}, {restore(0, {})}}, kLost, false},
        History{"a restore beside a rewrite fails with a checksum error",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b"}, 0, 1), failed(restore(0, {"a"}))}}, kCause, false},
        History{"a retrieve of a log that may be gone fails with a checksum error",
                {then_started({archive(1, "a", 1, true)}), {failed(retrieve(1, "a"))}}, kCause, false},
        History{"a query beside a backup of another image fails with a protocol error",
                {{backup(0, {"a"}, 0, 1)}, {backup(1, {"b"}, 0, 1), failed(query_images({{0, 1}}))}}, "a query failed",
                false},
        History{"a restore beside a rewrite returns one piece of a two-piece image as success",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), restore(0, {"c"})}}, kOther, false},
        History{"a query lists an image without its second piece",
                {{backup(0, {"a", "b"}, 0, 2)}, {query_images({{0, 1}})}}, "a query lists an image with pieces no copy has",
                false},
        History{"a log delete exits 0 and leaves a stored log of its range",
                {{archive(1, "a", 0), archive(2, "b", 0)}, {remove_logs(1, 0, {1})}},
                "a log delete that returned left a stored log of its range", false},
        History{"a restore beside a rewrite crashes", {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b"}, 0, 1), crashed(restore(0, {}))}},
                "db2vtool ended by a signal", false},
        History{"a restore is hung up on by a terminal or a shell the run does not own",
                {{backup(0, {"a"}, 0, 1)}, {crashed(restore(0, {}), SIGHUP)}},
                "the harness's: db2vtool ended by a signal from outside the run", true},
        History{"a log read whole after a start is gone after a power cut, nothing written since",
                {then_started({archive(1, "a", 1, true)}), then_cut({retrieve(1, "a")}), {retrieve(1, "")}}, kLost, false},
        History{"a restore beside a rewrite returns its old first piece beside the new second",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), restore(0, {"a", "d"})}}, kOther, false},
        History{"a retrieve beside an archive again finds its log gone",
                {{archive(1, "a", 0)}, {archive(1, "b", 0), failed(retrieve(1, "a"), Cause::gone)}}, kCause, false},
        History{"a query beside a backup whose first file is missing misses the stored image",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"", "b"}, 1, 0), query_images({})}}, "a query misses a stored name",
                false},
        History{"a stored image is gone after a backup again killed before it began its changing file",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({began(killed(changing(backup(0, {"c", "d"}, 0, 0), 1)), 1)}),
                 {restore(0, {})}},
                kLost, false},
        History{"a killed restore leaves a piece of another copy beside the first",
                {{backup(0, {"a", "b"}, 0, 2)}, {left_behind(restore(0, {}), {"a", "x"})}},
                "a killed restore left pieces no copy has", false},
        History{"a log a killed writer's marker hides is not found",
                {{archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, {retrieve(1, "")}}, kCause, false},
        History{"a restore beside a backup again of its image finds nothing",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b"}, 0, 1), restore(0, {})}}, kCause, false},
        History{"a log a killed writer hid is still hidden once its grace has passed",
                {{archive(1, "a", 0)}, then_gone({killed(archive(1, "b", 0))}), {query_logs({})}},
                "a query misses a stored name", false},
        History{"a backup with nothing else on its name is kept out as busy",
                {{archive(1, "a", 0)}, {failed(archive(1, "c", 1), Cause::busy)}}, "a backup failed with the appliance up",
                true},
        History{"once a write replaced what two writers at once left, the image is that write's",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {backup(0, {"g", "h"}, 0, 2)},
                 {restore(0, {"c", "f"})}},
                kOther, false},
        History{"a client whose connection was cut and that succeeded: its copy is not the name's",
                {{archive(1, "a", 0)}, {dropped(archive(1, "b", 0))}, {retrieve(1, "a")}}, kOther, true},
        // Controls: what the system may answer.
        History{"a power cut takes a name written since the start back to a copy that write's loss allows",
                {{archive(1, "a", 0)}, {archive(1, "b", 1, true)}, then_cut({retrieve(1, "b")}), {retrieve(1, "a")}}, "",
                false},
        History{"a killed client's rewrite leaves its log marked: a retrieve gets the committed copy, a query no log",
                {{archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, {retrieve(1, "a"), query_logs({})}}, "", true},
        History{"once the grace has passed the dead writer's log is listed",
                {{archive(1, "a", 0)}, then_gone({killed(archive(1, "b", 0))}), {query_logs({1})}}, "", false},
        History{"a dead writer's log finished between two queries of a step: hidden, then listed",
                {{archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, {query_logs({}), query_logs({1})}}, "", true},
        History{"a backup of a name a killed writer still marks is kept out as busy",
                {{archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, {failed(archive(1, "c", 1), Cause::busy)}}, "",
                true},
        History{"a killed restore leaves the first piece of one copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {left_behind(restore(0, {}), {"a"})}}, "", false},
        History{"a failed backup again whose removal an event cut: its abort may have met the appliance gone",
                {{backup(0, {"a", "b"}, 0, 2)},
                 then_started({changing(backup(0, {"c", "d"}, 1, 1, true), 1)}),
                 {restore(0, {"c", "b"})}},
                "", false},
        History{"a client whose connection was cut and that failed may have left its copy",
                {{archive(1, "a", 0)}, {dropped(failed(archive(1, "b", 0)))}, {retrieve(1, "b")}}, "", true},
        History{"two backups of one image at once leave pieces of either, or a part, until a write replaces them",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {query_images({{0, 1}}), restore(0, {"c", "f"})},
                 {backup(0, {"g", "h"}, 0, 2)}},
                "", false},
        History{"a restore beside a backup again says a write of the image is under way",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b"}, 0, 1), failed(restore(0, {}), Cause::writing)}}, "", true},
        History{"a restore beside a delete finds a piece gone",
                {{backup(0, {"a", "b"}, 0, 2)}, {remove_image(0, 0), failed(restore(0, {}), Cause::gone)}}, "", false},
        History{"two deletes of one image both fail, and what they removed stays removed",
                {{backup(0, {"a", "b"}, 0, 2)}, {remove_image(0, 1), remove_image(0, 1)}, {restore(0, {}), query_images({})}},
                "", true},
        History{"a lone delete that found the image fails with the appliance up",
                {{backup(0, {"a"}, 0, 1)}, {remove_image(0, 1)}}, "a delete failed with the appliance up", true},
        History{"a restore beside a backup of a new image finds the pieces committed so far",
                {{backup(0, {"a", "b", "c"}, 0, 3), restore(0, {"a"})}}, "", false},
        History{"a query beside a backup that fails after two pieces lists the first alone",
                {{changing(backup(0, {"a", "b", "c"}, 1, 2), 2), query_images({{0, 1}})}}, "", false},
        History{"a killed client's backup again with fewer pieces, killed in its removal of those above: gone",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({began(killed(backup(0, {"c"}, 0, 0)), 1)}),
                 {query_images({}), restore(0, {})}},
                "", true},
        History{"a killed client's backup again of an image with a piece more: the start removes the image",
                {{backup(0, {"a"}, 0, 1)}, then_started({killed(backup(0, {"c", "d"}, 0, 0))}), {restore(0, {})}}, "",
                true},
        History{"a killed client's backup again whose second file changed: its abort marked the image; gone at a start",
                {{backup(0, {"a", "b"}, 0, 2)},
                 then_started({killed(changing(backup(0, {"c", "d"}, 0, 0), 1))}),
                 {restore(0, {}), query_images({})}},
                "", true},
        History{"a killed client's backup again that began its changing file: its abort marked the image; gone",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({began(killed(changing(backup(0, {"c", "d"}, 0, 0), 1)), 2)}),
                 {restore(0, {})}},
                "", true},
        // A second file that does not change fails only for want of room, on a pool that fills.
        History{"a killed client's backup again that began its second file, nothing changing: the image stays",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({began(killed(backup(0, {"c", "d"}, 0, 0)), 2)}),
                 {restore(0, {})}},
                kLost, true},
        History{"the same on a pool that fills: that piece refused room, its abort marked the image; gone",
                {{backup(0, {"a", "b"}, 0, 2)}, then_started({began(killed(backup(0, {"c", "d"}, 0, 0)), 2)}),
                 {restore(0, {}), query_images({})}},
                "", true, true}),
    [](const ::testing::TestParamInfo<History> &info) {
        std::string name;
        for (const char *c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
}  // namespace db2vtool::test::workload
