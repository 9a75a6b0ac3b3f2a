// The workload runner's checker (workload_model.h) on short made-up histories: each ends with
// an answer the system may give, or one that shows a fault, so that a checker that lets
// faults through, or flags what is allowed, is caught here rather than in a long run.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_model.h"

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

Outcome restore(int timestamp, std::vector<std::string> got) {
    Outcome o;
    o.op.kind = OpKind::restore_image;
    o.op.name = timestamp;
    o.status = got.empty() ? 1 : 0;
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

Outcome query_images(std::set<int> listed) {
    Outcome o;
    o.op.kind = OpKind::query_images;
    o.status = listed.empty() ? 1 : 0;
    o.found_nothing = listed.empty();
    o.listed = std::move(listed);
    return o;
}

struct History {
    const char *what;
    std::vector<std::vector<Outcome>> steps;   // the last step's failures are the answer
    std::string failure;                       // the kind of the first one; empty for none
};

class WorkloadModel : public ::testing::TestWithParam<History> {};

TEST_P(WorkloadModel, FlagsWhatNoCopyAllowsAndNothingElse) {
    const History &h = GetParam();
    Plan plan;
    plan.timestamps = 2;
    plan.logs = 2;
    Model model(plan);
    std::vector<Failure> failures;
    for (size_t i = 0; i < h.steps.size(); ++i) {
        failures = model.step(static_cast<int>(i), h.steps[i]);
        if (i + 1 < h.steps.size()) {
            ASSERT_TRUE(failures.empty()) << h.what << ": step " << i << ": " << failures.front().detail;
        }
    }
    EXPECT_EQ(failures.empty() ? "" : failures.front().kind, h.failure) << h.what;
}

const char *const kOther = "a restore answered a copy the model does not allow";

INSTANTIATE_TEST_SUITE_P(
    Histories, WorkloadModel,
    ::testing::Values(
        History{"a committed image restores whole", {{backup(0, {"a", "b"}, 0, 2)}, {restore(0, {"a", "b"})}}, ""},
        History{"a committed image restores with other bytes", {{backup(0, {"a", "b"}, 0, 2)}, {restore(0, {"a", "x"})}},
                kOther},
        History{"a committed image does not restore",
                {{backup(0, {"a"}, 0, 1)}, {restore(0, {})}},
                "a stored copy did not restore"},
        History{"a rewrite with fewer pieces keeps the old pieces after it",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c"}, 0, 1)}, {restore(0, {"c", "b"})}}, kOther},
        History{"a deleted image restores", {{backup(0, {"a"}, 0, 1)}, {remove_image(0, 0)}, {restore(0, {"a"})}}, kOther},
        History{"a backup failing at a missing second file leaves its first piece",
                {{backup(0, {"a", ""}, 1, 1)}, {restore(0, {"a"})}}, kOther},
        History{"a rewrite failing after its first piece removes the image",
                {{backup(0, {"a", "b"}, 0, 2)}, {changing(backup(0, {"c", "d"}, 1, 1), 1)}, {restore(0, {}), query_images({})}}, ""},
        History{"a rewrite failing after its first piece: the old copy restores",
                {{backup(0, {"a", "b"}, 0, 2)}, {changing(backup(0, {"c", "d"}, 1, 1), 1)}, {restore(0, {"a", "b"})}}, kOther},
        History{"a rewrite failing at its first piece keeps the old copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {changing(backup(0, {"c", "d"}, 1, 0), 0)}, {restore(0, {})}},
                "a stored copy did not restore"},
        History{"an archive whose answer a kill lost: either copy",
                {{archive(1, "a", 0)}, {archive(1, "b", 1, true)}, {retrieve(1, "b")}}, ""},
        History{"an archive whose answer a kill lost: the first copy",
                {{archive(1, "a", 0)}, {archive(1, "b", 1, true)}, {retrieve(1, "a")}}, ""},
        History{"a failed archive takes the first copy",
                {{archive(1, "a", 0)}, {archive(1, "", 1)}, {retrieve(1, "")}}, "a stored copy did not restore"},
        History{"an image backup cut after its first piece: the new first piece beside the old second",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 1, 1, true)}, {restore(0, {"c", "b"})}}, ""},
        History{"an image backup cut after its first piece: the old copy is gone",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 1, 1, true)}, {restore(0, {"a", "b"})}}, kOther},
        History{"a new image cut in its second piece: nothing",
                {{backup(0, {"a", "b"}, 1, 1, true)}, {restore(0, {})}}, ""},
        History{"a rewrite cut after its first piece may have removed its image",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 1, 1, true)}, {restore(0, {})}}, ""},
        History{"a rewrite with fewer pieces cut after its last: the pieces above may be gone",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c"}, 1, 1, true)}, {restore(0, {"c"})}}, ""},
        History{"a rewrite cut in its first piece keeps the copy before",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 1, 0, true)}, {restore(0, {})}},
                "a stored copy did not restore"},
        History{"a restore beside a rewrite: pieces of either copy",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), restore(0, {"c", "b"})}}, ""},
        History{"a restore beside a rewrite: a short piece",
                {{backup(0, {"a", "b"}, 0, 2)}, {backup(0, {"c", "d"}, 0, 2), restore(0, {"c", "x"})}}, kOther},
        History{"a query misses a stored image",
                {{backup(0, {"a"}, 0, 1), backup(1, {"b"}, 0, 1)}, {query_images({1})}}, "a query misses a stored name"},
        History{"a query lists an image that holds nothing",
                {{backup(0, {"a"}, 0, 1)}, {query_images({0, 1})}}, "a query lists a name that holds nothing"},
        History{"a query beside a delete may miss the image", {{backup(0, {"a"}, 0, 1)}, {remove_image(0, 0), query_images({})}},
                ""}),
    [](const ::testing::TestParamInfo<History> &info) {
        std::string name;
        for (const char *c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
}  // namespace db2vtool::test::workload
