// What a service keeps of its faults and requests: which fault a request takes, and the
// numbering of the records kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/appliance/request_journal.h"

namespace appliance {
namespace {

struct TestFault {
    int code;   // 0: every request
    int value;
    int after = 0;
    int times = -1;
};

struct TestRecord {
    uint64_t sequence = 0;
    int code = 0;
};

// The value of the fault each request of `codes` takes in turn, 0 for none.
std::vector<int> taken(RequestJournal<TestFault, TestRecord> &journal, const std::vector<int> &codes) {
    std::vector<int> values;
    for (int code : codes) {
        TestFault fault{};
        const bool faulted =
            journal.take_fault([code](const TestFault &f) { return f.code == 0 || f.code == code; }, fault);
        values.push_back(faulted ? fault.value : 0);
    }
    return values;
}

// The requests a fault lets pass are those it matches only; one used up leaves the next in
// order to match; one without a count never runs out; the first in order that is due wins.
TEST(RequestJournal, TakesTheFirstFaultThatIsDue) {
    struct Case {
        const char *what;
        std::vector<TestFault> faults;
        std::vector<int> codes;
        std::vector<int> values;
    };
    const Case cases[] = {
        {"after counts the matching requests only", {{7, 1, 2, 1}}, {7, 8, 8, 7, 7, 7}, {0, 0, 0, 0, 1, 0}},
        {"times runs out, then the next fault matches", {{7, 1, 0, 2}, {0, 2, 0, -1}}, {7, 7, 7, 8}, {1, 1, 2, 2}},
        {"a fault still letting requests pass leaves them to a later one", {{0, 1, 1, 1}, {0, 2, 0, 1}}, {5, 5, 5},
         {2, 1, 0}},
        {"a fault that never runs out", {{9, 3}}, {9, 9, 9, 1}, {3, 3, 3, 0}},
        {"a fault used up from the start", {{9, 3, 0, 0}}, {9}, {0}},
    };
    for (const Case &c : cases) {
        RequestJournal<TestFault, TestRecord> journal(c.faults);
        EXPECT_EQ(taken(journal, c.codes), c.values) << c.what;
    }
}

// Faults added while the service runs come after the configured ones; cleared, none is taken.
// Records are numbered in arrival order past the ones the bound drops.
TEST(RequestJournal, AddsClearsAndNumbers) {
    RequestJournal<TestFault, TestRecord> journal({{4, 1, 0, 1}});
    journal.add_fault({4, 2});
    EXPECT_EQ(taken(journal, {4, 4}), (std::vector<int>{1, 2}));
    journal.clear_faults();
    EXPECT_EQ(taken(journal, {4}), (std::vector<int>{0}));

    for (size_t i = 1; i <= kRequestsKept + 1; ++i) {
        const TestRecord kept = journal.add(TestRecord{0, static_cast<int>(i)});
        ASSERT_EQ(kept.sequence, i);
    }
    const std::vector<TestRecord> records = journal.records();
    ASSERT_FALSE(records.empty());
    EXPECT_LT(records.size(), kRequestsKept);
    EXPECT_EQ(records.back().sequence, kRequestsKept + 1);
    EXPECT_EQ(records.front().sequence, static_cast<uint64_t>(records.front().code));
}

}  // namespace
}  // namespace appliance
