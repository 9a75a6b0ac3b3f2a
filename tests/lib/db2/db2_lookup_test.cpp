// The pieces of the lookups that need no appliance: timestamps and their comparators, log
// names and their order, the log query's filter, and the walk's matcher.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "inc/db2/db2_context.h"

namespace {

std::string error_of(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Timestamp, OfAPath) {
    EXPECT_EQ(db2::get_timestamp("/x/FULL_BACKUP/20240102030405"), 20240102030405);
    EXPECT_EQ(db2::get_timestamp("/x/20240102030405999"), 20240102030405) << "cut to 14 characters";
    EXPECT_EQ(db2::get_timestamp("/x/2024abc"), 2024) << "leading digits";
    EXPECT_EQ(error_of([] { db2::get_timestamp("no-slash"); }),
              "Error attempting to get timestamp from no-slash");
    EXPECT_EQ(error_of([] { db2::get_timestamp("/x/latest"); }),
              "Error attempting to get timestamp from /x/latest: stol");
}

TEST(Timestamp, Comparators) {
    EXPECT_TRUE(db2::backup_comp("/a/20240102000000", "/b/20240101000000"));
    EXPECT_FALSE(db2::backup_comp("/a/20240101000000", "/b/20240102000000"));
    EXPECT_TRUE(db2::image_comp("/a/20240101000000", "/b/20240102000000"));
    EXPECT_EQ(error_of([] { db2::backup_comp("/a/20240101000000", "/b/latest"); }),
              "backup_comp: Got an error attempting to sort backups /a/20240101000000 and /b/latest: "
              "Error attempting to get timestamp from /b/latest: stol");
    EXPECT_EQ(error_of([] { db2::image_comp("/b/latest", "/a/1"); }).rfind(
                  "image_comp: Got an error attempting to sort backups /b/latest and /a/1: ", 0),
              0u);
}

struct NameCase {
    const char *name;
    int64_t chain;
    int64_t sequence;
    const char *error;   // beginning of the error text, or null
};

TEST(LogName, ChainAndSequence) {
    const NameCase cases[] = {
        {"C0000003_S0000042.LOG", 3, 42, nullptr},
        {"/db2-0-0-3/H/I/D/A_SAMPLE/NODE0000/LOG/C0000003_S0000042.LOG", 3, 42, nullptr},
        {"C1234567_S7654321", 1234567, 7654321, nullptr},
        {"xC0000001_S12", 1, 12, nullptr},
        {"notes.txt", 0, 0, "basic_string_view::substr"},
        {"S", 0, 0, "basic_string_view::substr"},
        {"", 0, 0, "basic_string_view::substr"},
        {"C01_S0000001.LOG", 0, 0, "basic_string_view::substr"},
        {"Cabcdefg_S0000001.LOG", 0, 0,
         "logname_to_pair: Error converting log file name Cabcdefg_S0000001.LOG to value pair "
         "('abcdefg', '0000001'): stol"},
        {"C0000001_S", 0, 0, "logname_to_pair: Error converting log file name C0000001_S to value pair "
                             "('0000001', ''): stol"},
    };
    for (const NameCase &c : cases) {
        if (c.error == nullptr) {
            auto pair = db2::logname_to_pair(c.name);
            EXPECT_EQ(pair.first, c.chain) << c.name;
            EXPECT_EQ(pair.second, c.sequence) << c.name;
        } else {
            EXPECT_EQ(error_of([&] { db2::logname_to_pair(c.name); }).rfind(c.error, 0), 0u) << c.name;
        }
    }
    EXPECT_THROW(db2::logname_to_pair("notes.txt"), std::out_of_range);
}

TEST(LogName, HighestFirst) {
    EXPECT_TRUE(db2::log_name_comp("C0000002_S0000001.LOG", "C0000001_S0000009.LOG"));
    EXPECT_TRUE(db2::log_name_comp("C0000001_S0000009.LOG", "C0000001_S0000008.LOG"));
    EXPECT_FALSE(db2::log_name_comp("C0000001_S0000008.LOG", "C0000001_S0000008.LOG"));
}

TEST(LogQueryFilter, AcceptsAndRecordsTheHighestChain) {
    db2::Log_Query_Filter any;   // no chain, sequence 6
    any.pattern_seq = 6;
    EXPECT_FALSE(any("ignored", "C0000000_S0000005.LOG"));
    EXPECT_TRUE(any("", "C0000001_S0000006.LOG"));
    EXPECT_EQ(any.highest_chain, 1);
    EXPECT_TRUE(any("", "C0000002_S0000008.LOG"));
    EXPECT_EQ(any.highest_chain, 1) << "chain 2 has no log with sequence 6";
    EXPECT_TRUE(any("", "C0000003_S0000006.LOG"));
    EXPECT_EQ(any.highest_chain, 3);

    db2::Log_Query_Filter chain_one;
    chain_one.pattern_chain = 1;
    chain_one.any_chain = false;
    EXPECT_TRUE(chain_one("", "C0000001_S0000000.LOG"));
    EXPECT_FALSE(chain_one("", "C0000002_S0000004.LOG"));
    EXPECT_THROW(chain_one("", "README"), std::out_of_range);
}

TEST(Matcher, ShellWildcardsWithoutFlags) {
    EXPECT_TRUE(db2::fnmatch_matcher("*", ".hidden"));
    EXPECT_TRUE(db2::fnmatch_matcher("2024*", "20240102030405"));
    EXPECT_TRUE(db2::fnmatch_matcher("*_*", "FULL_BACKUP"));
    EXPECT_FALSE(db2::fnmatch_matcher("*_*", "LOG"));
    EXPECT_TRUE(db2::fnmatch_matcher("NODE000[0-3]", "NODE0002"));
    EXPECT_FALSE(db2::fnmatch_matcher("00?", "0010"));
}

}  // namespace
