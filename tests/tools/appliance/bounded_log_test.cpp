// The appliance's logs: a bound on each file's size, a pace for the lines any peer can
// cause, and a bound on the request records kept in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "tools/appliance/bounded_log.h"
#include "tools/appliance/recent_records.h"

namespace appliance {
namespace {

// A full file is moved aside to ".1", replacing an older one, and lines go on in a new file:
// the two never hold much more than twice the bound, and the newest lines are in the file of
// the name. A log opened again counts what its file already holds.
TEST(BoundedLog, MovesAFullFileAside) {
    kestran::test::TempDir dir("bounded-log");
    const std::string path = dir / "appliance.log";
    constexpr uint64_t kBound = 1000;
    {
        BoundedLog log(path, kBound);
        for (int i = 0; i < 100; ++i) log.append("line " + std::to_string(i) + " of the appliance's log\n");
    }
    const std::string newest = kestran::test::read_file(path);
    const std::string older = kestran::test::read_file(path + ".1");
    EXPECT_LT(newest.size(), kBound);
    EXPECT_GE(older.size(), kBound);
    EXPECT_LT(older.size(), kBound + 40) << "moved aside as soon as it held the bound";
    EXPECT_NE(newest.find("line 99 of"), std::string::npos);
    EXPECT_EQ(older.find("line 0 of"), std::string::npos) << "the oldest file was replaced";

    BoundedLog again(path, kBound);
    for (size_t written = newest.size(); written < kBound; written += 10) again.append("0123456789");
    EXPECT_LT(kestran::test::read_file(path).size(), kBound);
    EXPECT_EQ(kestran::test::read_file(path + ".1").substr(0, newest.size()), newest);
}

// At most so many lines a minute; the count of the others is written after them.
TEST(PacedLog, WritesItsShareAndCountsTheRest) {
    kestran::test::TempDir dir("paced-log");
    const std::string path = dir / "transport.log";
    {
        PacedLog log(path, 3);
        for (int i = 0; i < 10; ++i) log.write("message " + std::to_string(i) + "\n");
    }
    const std::string text = kestran::test::read_file(path);
    EXPECT_EQ(text.substr(0, text.find("7 lines")), "message 0\nmessage 1\nmessage 2\n");
    EXPECT_NE(text.find("7 lines left out in the last "), std::string::npos) << text;
}

// Records past the bound push the older half out; numbering goes on as if none had gone.
TEST(RecentRecords, KeepsTheNewerHalfPastItsBound) {
    RecentRecords<int> records(4);
    for (int i = 1; i <= 4; ++i) records.add(i);
    EXPECT_EQ(records.all(), (std::vector<int>{1, 2, 3, 4}));
    records.add(5);
    EXPECT_EQ(records.all(), (std::vector<int>{3, 4, 5}));
    for (int i = 6; i <= 9; ++i) records.add(i);
    EXPECT_EQ(records.all(), (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(records.next(), 10u);
}

}  // namespace
}  // namespace appliance
