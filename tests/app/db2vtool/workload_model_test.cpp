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

// The same writer, its connections cut while its client was stopped past the appliance's grace
// for a writer and the bound of its finish: the appliance had finished its write when it went on.
Outcome late(Outcome o) {
    o.dropped = true;
    o.op.drop_ms = 10;
    o.op.stopped_ms = static_cast<int>((kWriterGrace + kFinishBound).count()) + 400;
    return o;
}

// The same operation, with `line` in its output.
Outcome said(Outcome o, const std::string &line) {
    o.output += line + "\n";
    return o;
}
const char *const kUndone = "The appliance undid the write of /db2-0-0-3/...: its writer was gone.";
const char *const kRemovalFailed = "Failure, Unable to delete image with timestamp 20240101000000.";
const char *const kTakenOver = "The appliance finished the delete of the matching images without this session: ...";

// A restore that failed for `cause` and left these pieces (labels) under their names, and
// `stray`, other names.
Outcome failed_leaving(Outcome o, Cause cause, std::vector<std::string> left, std::vector<std::string> stray = {}) {
    o = failed(o, cause);
    o.left = std::move(left);
    o.stray = std::move(stray);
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

// A case's name in the test's: what it shows, each character not a letter or digit made '_'.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// The plan of every made-up history: two images and two logs.
Plan small_plan() {
    Plan plan;
    plan.timestamps = 2;
    plan.logs = 2;
    return plan;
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
    Model model(small_plan(), h.pool_may_fill);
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
    case_name<History>);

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
        History{"a killed restore leaves the first piece of one copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {left_behind(restore(0, {}), {"a"})}}, "", false},
        History{"a failed backup again whose removal an event cut: its abort may have met the appliance gone",
                {{backup(0, {"a", "b"}, 0, 2)},
                 then_started({changing(backup(0, {"c", "d"}, 1, 1, true), 1)}),
                 {restore(0, {"c", "b"})}},
                "", false},
        History{"two backups of one image at once leave pieces of either, until a write replaces them",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {query_images({{0, 2}}), restore(0, {"c", "f"})},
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
    case_name<History>);

const char *const kListedNoCopy = "a query lists an image with pieces no copy has";
const char *const kMisses = "a query misses a stored name";

// The meetings of writers of one name, and the answers of clients whose connections were cut: each
// history ends in an answer the README does not allow (flagged), or in one it does (a control).
// `flagged_before`: by the checker before it held these meetings to the README's words.
INSTANTIATE_TEST_SUITE_P(
    Meetings, WorkloadModel,
    ::testing::Values(
        // Two writers of one image at once leave pieces of either, or a part of them, and the
        // answers after them stay put.
        History{"after two backups of one image at once, a restore answers a piece neither wrote",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {restore(0, {"c", "x"})}},
                kOther, false},
        History{"after two backups of one image at once, a query lists more pieces than either wrote",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {query_images({{0, 7}})}},
                kListedNoCopy, false},
        History{"after two backups of one image at once that both returned, the image is not found",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {restore(0, {})}},
                kLost, false},
        History{"after two backups of one image at once, a later restore answers other pieces, nothing written",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f"}, 0, 2)},
                 {restore(0, {"c", "f"})},
                 {restore(0, {"e", "d"})}},
                kOther, false},
        History{"after two backups of one image at once, a query and a restore of one step disagree",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", "f", "g"}, 0, 3)},
                 {query_images({{0, 3}}), restore(0, {"c", "f"})}},
                "answers of a name with nothing written disagree", false},
        History{"a backup that returned beside one that failed after a piece: the image listed short",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), changing(backup(0, {"e", "f"}, 1, 1), 1)},
                 {query_images({{0, 1}})}},
                kListedNoCopy, false},
        History{"two backups of two pieces at once over three, both returned: the third piece listed",
                {{backup(0, {"a", "b", "c"}, 0, 3)},
                 {backup(0, {"d", "e"}, 0, 2), backup(0, {"f", "g"}, 0, 2)},
                 {query_images({{0, 3}})}},
                kListedNoCopy, false},
        History{"two backups of one image at once, both killed: pieces of either over the copy before",
                {{backup(0, {"a", "b", "c"}, 0, 3)},
                 then_started({began(killed(backup(0, {"d", "e"}, 0, 0)), 2), began(killed(backup(0, {"f", "g"}, 0, 0)), 2)}),
                 {restore(0, {"f", "e", "c"}), query_images({{0, 3}})}},
                "", false},
        History{"a backup and a delete of one image at once that both returned: the image gone",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), remove_image(0, 0)}, {restore(0, {})}}, "",
                false},
        // A writer that sent nothing, or a delete that found nothing, is no writer.
        History{"a backup beside one whose second file is missing: the image is that backup's",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), backup(0, {"e", ""}, 1, 0)},
                 {restore(0, {"e", "b"})}},
                kOther, false},
        History{"a restore beside a backup whose second file is missing is told a write is under way",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b", ""}, 1, 0), failed(restore(0, {}), Cause::writing)}}, kLost,
                false},
        History{"a query beside a backup whose second file is missing leaves the image out",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b", ""}, 1, 0), query_images({})}}, kMisses, false},
        History{"a delete that found nothing beside a new image's backup: the image is not found",
                {{backup(0, {"a"}, 0, 1), failed(remove_image(0, 1), Cause::nothing_found)}, {restore(0, {})}}, kLost,
                false},
        History{"a backup refused as busy at its first piece beside another: the image mixes the two",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2), failed(backup(0, {"e", "f"}, 1, 0), Cause::busy)},
                 {restore(0, {"e", "d"})}},
                kOther, false},
        // A marker that stands once its writer has ended: a failed backup's removal that failed.
        History{"a failed backup whose removal failed leaves its image marked: a restore is told it is under way",
                {{said(changing(backup(0, {"a", "b"}, 1, 1), 1), kRemovalFailed)},
                 {failed(restore(0, {}), Cause::writing)}},
                "", true},
        History{"a failed backup whose removal failed: its image still marked once its grace has passed",
                {then_gone({said(changing(backup(0, {"a", "b"}, 1, 1), 1), kRemovalFailed)}),
                 {failed(restore(0, {}), Cause::writing)}},
                kCause, true},
        // A writer whose connections were cut, back after its grace: nothing of its write stays.
        History{"a writer back after its grace that failed: its log found with its copy",
                {{archive(1, "a", 0)}, {late(failed(archive(1, "b", 1)))}, {retrieve(1, "b")}}, kOther, false},
        History{"a writer back after its grace told its write was undone returns success",
                {{archive(1, "a", 0)}, {late(said(archive(1, "b", 0), kUndone))}},
                "a write the appliance undid returned success", false},
        History{"an image backup back after its grace that failed after a piece: that piece found",
                {{backup(0, {"a", "b"}, 0, 2)}, {late(backup(0, {"c", "d"}, 1, 1))}, {restore(0, {"c", "b"})}}, kOther,
                false},
        History{"a writer back after its grace whose write was undone leaves the copy before",
                {{archive(1, "a", 0)}, {late(said(archive(1, "b", 1), kUndone))}, {retrieve(1, "a")}}, "", false},
        History{"a writer back after its grace that returned: its copy",
                {{archive(1, "a", 0)}, {late(archive(1, "b", 0))}, {retrieve(1, "b")}}, "", false},
        // A cut-off client's answers are held as any other's.
        History{"a cut-off client's query misses a stored log",
                {{archive(1, "a", 0)}, {dropped(query_logs({}))}}, kMisses, false},
        History{"a cut-off client's restore finds nothing of a stored image",
                {{backup(0, {"a"}, 0, 1)}, {dropped(restore(0, {}))}}, kLost, false},
        History{"a cut-off client's log delete exits 0 and leaves a stored log of its range",
                {{archive(1, "a", 0), archive(2, "b", 0)}, {dropped(remove_logs(1, 0, {1}))}},
                "a log delete that returned left a stored log of its range", false},
        History{"a cut-off client's restore fails for its cut", {{backup(0, {"a"}, 0, 1)}, {dropped(failed(restore(0, {"a"})))}},
                "", false},
        // A failed restore's directory.
        History{"a failed restore leaves a piece no copy has",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), failed_leaving(restore(0, {}), Cause::writing, {"x"})}},
                "a failed restore left pieces no copy has", false},
        History{"a failed restore leaves its copy under way",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {backup(0, {"c", "d"}, 0, 2),
                  failed_leaving(restore(0, {}), Cause::writing, {"a"}, {".db2vtool-partial.2.AbCdEf"})}},
                "a failed restore left a file no restore writes", false},
        History{"a restore told a write is under way at its second piece leaves the first of one copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), failed_leaving(restore(0, {}), Cause::writing, {"a"})}},
                "", false},
        // Answers the README allows.
        History{"a backup cut after its first piece over an image two writers left: its piece beside theirs",
                {{backup(0, {"a", "b", "c"}, 0, 3)},
                 {backup(0, {"d", "e", "f"}, 0, 3), backup(0, {"g", "h", "i"}, 0, 3)},
                 then_started({backup(0, {"j", "k", "l"}, 1, 1, true)}),
                 {restore(0, {"j", "e", "i"})}},
                "", true},
        History{"on a pool that fills, a lone restore is told to make room",
                {{backup(0, {"a"}, 0, 1)}, {failed(restore(0, {"a"}), Cause::pool_full)}}, "", true, true},
        History{"on a pool that fills, a lone query is told to make room",
                {{backup(0, {"a"}, 0, 1)}, {failed(query_images({{0, 1}}), Cause::pool_full)}}, "", true, true},
        History{"on a pool that fills, a lone delete is told to make room",
                {{backup(0, {"a"}, 0, 1)}, {failed(remove_image(0, 1), Cause::pool_full)}}, "", true, true},
        History{"on a pool that cannot fill, a lone restore is told to make room",
                {{backup(0, {"a"}, 0, 1)}, {failed(restore(0, {"a"}), Cause::pool_full)}}, kLost, true},
        // Two archives of one log at once: one keeps the other out, or each the other.
        History{"two archives of one log at once, one failing for another cause than busy",
                {{archive(1, "a", 0), failed(archive(1, "b", 1))}}, "a backup failed with the appliance up", false},
        History{"two archives of one log at once, both refused as busy",
                {{failed(archive(1, "a", 1), Cause::busy), failed(archive(1, "b", 1), Cause::busy)}, {retrieve(1, "")}}, "",
                false}),
    case_name<History>);

// A blink of a client's connections, a delete beside a write and a write beside a gone writer,
// as the plug-in answers them once it asks a request again on a new connection, says when a write
// is under way, and waits a gone writer's grace out. `flagged_before`: by the checker before it
// held them to those answers.
INSTANTIATE_TEST_SUITE_P(
    Blinks, WorkloadModel,
    ::testing::Values(
        // A cut-off writer back within the grace: a failure commits nothing and leaves no mark.
        History{"a cut-off archive that failed: its log found with its copy",
                {{archive(1, "a", 0)}, {dropped(failed(archive(1, "b", 0)))}, {retrieve(1, "b")}}, kOther, false},
        History{"a cut-off archive that failed: its log found with the copy before",
                {{archive(1, "a", 0)}, {dropped(failed(archive(1, "b", 0)))}, {retrieve(1, "a")}}, "", false},
        History{"a cut-off archive that failed: a query misses its stored log",
                {{archive(1, "a", 0)}, {dropped(failed(archive(1, "b", 0)))}, {query_logs({})}}, kMisses, false},
        History{"a cut-off image backup that failed after a piece: the image is gone",
                {{backup(0, {"a", "b"}, 0, 2)}, {dropped(backup(0, {"c", "d"}, 1, 1))}, {restore(0, {})}}, "", false},
        History{"a cut-off image backup that failed after a piece: that piece found",
                {{backup(0, {"a", "b"}, 0, 2)}, {dropped(backup(0, {"c", "d"}, 1, 1))}, {restore(0, {"c", "b"})}}, kOther,
                false},
        History{"a cut-off delete fails", {{backup(0, {"a"}, 0, 1)}, {dropped(remove_image(0, 1))}},
                "a delete failed with the appliance up", false},
        // A cut-off delete back after the grace: the appliance finished it without its client.
        History{"a delete back after the grace, told the appliance finished it: the image gone",
                {{backup(0, {"a", "b"}, 0, 2)}, {said(late(remove_image(0, 1)), kTakenOver)}, {restore(0, {})}}, "", true},
        History{"a delete back after the grace, told the appliance finished it: the image whole",
                {{backup(0, {"a", "b"}, 0, 2)}, {said(late(remove_image(0, 1)), kTakenOver)}, {restore(0, {"a", "b"})}},
                "", true},
        History{"a delete back after the grace, told the appliance finished it: a part of the image",
                {{backup(0, {"a", "b"}, 0, 2)}, {said(late(remove_image(0, 1)), kTakenOver)}, {restore(0, {"a"})}},
                kOther, true},
        History{"a delete back after the grace fails without being told why",
                {{backup(0, {"a"}, 0, 1)}, {late(remove_image(0, 1))}}, "a delete failed with the appliance up", true},
        History{"a delete cut off while its session opened fails, and the image stays",
                {{backup(0, {"a"}, 0, 1)},
                 {dropped(said(remove_image(0, 1), "ERROR: Failed to initialise plugin session."))},
                 {restore(0, {"a"})}},
                "", false},
        History{"a log delete cut off while its own call logged in fails, and its logs stay",
                {{archive(1, "a", 0), archive(2, "b", 0)},
                 {dropped(said(remove_logs(1, 1, {}),
                               "ERROR\t - 20261218 13:30:53.250 24221 pgn_mi_session.cpp:33 Authentication to server "
                               "127.0.0.1, username db2inst1 failed: Input/output error"))},
                 {retrieve(1, "a"), retrieve(2, "b")}},
                "", true},
        // A delete beside a write of its image.
        History{"a delete beside a backup again says it found nothing",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b"}, 0, 1), failed(remove_image(0, 1), Cause::nothing_found)}},
                "a delete failed with the appliance up", false},
        History{"a delete beside a backup again says a write is under way, and the image is the backup's",
                {{backup(0, {"a"}, 0, 1)},
                 {backup(0, {"b"}, 0, 1), failed(remove_image(0, 1), Cause::writing)},
                 {restore(0, {"b"}), query_images({{0, 1}})}},
                "", false},
        History{"after a delete told a write was under way, a query misses the image",
                {{backup(0, {"a"}, 0, 1)}, {backup(0, {"b"}, 0, 1), failed(remove_image(0, 1), Cause::writing)}, {query_images({})}},
                kMisses, false},
        History{"a delete beside another that took the image says it found nothing",
                {{backup(0, {"a", "b"}, 0, 2)}, {remove_image(0, 0), failed(remove_image(0, 1), Cause::nothing_found)}, {restore(0, {})}},
                "", false},
        History{"a delete beside a failed backup's removal of the image says it found nothing",
                {{backup(0, {"a", "b"}, 0, 2)},
                 {failed(backup(0, {"c", "d"}, 1, 1), Cause::pool_full), failed(remove_image(0, 1), Cause::nothing_found)}},
                "", false, true},
        // A write beside a gone writer waits its grace out.
        History{"an archive beside a killed writer's mark is kept out as busy",
                {{archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, {failed(archive(1, "c", 1), Cause::busy)}},
                "a backup failed with the appliance up", false},
        History{"an archive beside a killed writer's mark waits: its copy",
                {{archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, {archive(1, "c", 0)}, {retrieve(1, "c")}}, "", false},
        History{"an image backup beside a failed removal's mark is kept out as busy",
                {{backup(0, {"a"}, 0, 1)},
                 {said(changing(backup(0, {"c", "d"}, 1, 1), 1), kRemovalFailed)},
                 {failed(backup(0, {"e"}, 1, 0), Cause::busy)}},
                "a backup failed with the appliance up", false}),
    case_name<History>);

// The runner times a marked name's finish from the end of the step's writers the model says may
// have left it marked, and from the last writer with a part in it: a writer kept out as busy, or
// one that sent nothing, keeps nothing hidden past its grace.
struct Marking {
    const char *what;
    std::vector<Outcome> before;   // a step before (on timestamp 0 and log 1)
    std::vector<Outcome> step;
    bool marked;                   // the step may leave its name marked
    bool part;                     // its first writer takes part in the name
};

class WorkloadModelMarks : public ::testing::TestWithParam<Marking> {};

TEST_P(WorkloadModelMarks, NamesWhatAStepMayLeaveMarkedAndWhoTookPart) {
    const Marking &m = GetParam();
    const Plan plan = small_plan();
    Model model(plan);
    ASSERT_TRUE(model.step(0, m.before).empty()) << m.what;
    const std::vector<Failure> failures = model.step(1, m.step);
    ASSERT_TRUE(failures.empty()) << m.what << ": " << failures.front().detail;
    const Name name = written_names(m.step.front().op, plan.logs).front();
    EXPECT_EQ(model.marked().count(name) != 0, m.marked) << m.what;
    EXPECT_EQ(takes_part(m.step.front()), m.part) << m.what;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WorkloadModelMarks,
    ::testing::Values(
        Marking{"a killed archive", {archive(1, "a", 0)}, {killed(archive(1, "b", 0))}, true, true},
        Marking{"a cut-off archive that failed, back within the grace", {archive(1, "a", 0)},
                {dropped(failed(archive(1, "b", 0)))}, false, true},
        Marking{"a cut-off archive that failed, back after the grace", {archive(1, "a", 0)},
                {late(failed(archive(1, "b", 1)))}, false, false},
        Marking{"a cut-off archive that returned", {archive(1, "a", 0)}, {dropped(archive(1, "b", 0))}, false, true},
        Marking{"two deletes of one image that both failed", {backup(0, {"a", "b"}, 0, 2)},
                {remove_image(0, 1), remove_image(0, 1)}, true, true},
        Marking{"a failed backup whose removal failed", {backup(0, {"a"}, 0, 1)},
                {said(changing(backup(0, {"c", "d"}, 1, 1), 1), kRemovalFailed)}, true, true},
        Marking{"an archive kept out as busy by another beside it", {archive(1, "a", 0)},
                {failed(archive(1, "c", 1), Cause::busy), archive(1, "d", 0)}, false, false},
        Marking{"a delete told a write of its image is under way", {backup(0, {"a"}, 0, 1)},
                {failed(remove_image(0, 1), Cause::writing), backup(0, {"b"}, 0, 1)}, false, false},
        Marking{"a killed backup whose second file is missing", {backup(0, {"a"}, 0, 1)},
                {killed(backup(0, {"c", ""}, 0, 0))}, false, false},
        Marking{"a delete that found nothing", {}, {failed(remove_image(0, 1), Cause::nothing_found)}, false, false}),
    case_name<Marking>);

}  // namespace
}  // namespace db2vtool::test::workload
