// The appliance's data-mover keys and fault lines, and the errors bad ones give.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/tempdir.h"
#include "tools/appliance/config.h"

namespace appliance {
namespace {

using kestran::test::TempDir;
using kestran::test::write_file;

TEST(ApplianceDmConfig, ReadsKeysAndFaults) {
    Config defaults;
    EXPECT_EQ(defaults.dm_port, 0) << "not served unless asked for";
    EXPECT_EQ(defaults.dm_pref_bsz, 262144u);
    EXPECT_EQ(defaults.dm_reserve_mb, 0u);
    TempDir dir{"kestran-appliance-config"};
    // The port, block size and reserve set here differ from the defaults checked above, so a key
    // that was ignored would show. dm_fault repeats: each line adds an entry, kept in file order,
    // rather than replacing the one before.
    write_file(dir / "a.conf",
               "dm_port = 3095\n"
               "dm_compress = 1\n"
               "dm_pref_bsz = 131072\n"
               "dm_reserve_mb = 8\n"
               "dm_fault = 3 status 5 times 2\n"
               "dm_fault = * drop after 4\n"
               "dm_fault = 1 short_reply\n"
               "dm_fault = 11 short_reply 22 times 1\n"
               "dm_fault = 4 ack_bad_id\n");
    Config c = read_config(dir / "a.conf");
    EXPECT_EQ(c.dm_port, 3095);
    EXPECT_TRUE(c.dm_compress);
    EXPECT_EQ(c.dm_pref_bsz, 131072u);
    EXPECT_EQ(c.dm_reserve_mb, 8u);
    // Stops the test on a wrong count, since the checks below index up to entry 4.
    ASSERT_EQ(c.dm_faults.size(), 5u);
    EXPECT_EQ(c.dm_faults[0].command, 3);
    EXPECT_EQ(c.dm_faults[0].action, DmFaultAction::Status);
    EXPECT_EQ(c.dm_faults[0].value, 5);
    EXPECT_EQ(c.dm_faults[0].times, 2);
    // The "*" in place of a command number is stored as -1.
    EXPECT_EQ(c.dm_faults[1].command, -1);
    EXPECT_EQ(c.dm_faults[1].action, DmFaultAction::Drop);
    EXPECT_EQ(c.dm_faults[1].after, 4);
    EXPECT_EQ(c.dm_faults[2].action, DmFaultAction::ShortReply);
    // short_reply without a number takes 8; the next entry gives its own, 22.
    EXPECT_EQ(c.dm_faults[2].value, 8);
    EXPECT_EQ(c.dm_faults[3].value, 22);
    EXPECT_EQ(c.dm_faults[3].times, 1);
    EXPECT_EQ(c.dm_faults[4].action, DmFaultAction::AckBadId);
}

// `message` is only a fragment of the expected error, so the rest of the wording may change
// freely.
struct BadDmLine {
    const char *line;
    const char *message;
};

class ApplianceDmConfigBadLine : public ::testing::TestWithParam<BadDmLine> {};

TEST_P(ApplianceDmConfigBadLine, NamesTheProblem) {
    TempDir dir{"kestran-appliance-config"};
    // The bad line is the whole file, so no other setting can cause the error.
    write_file(dir / "a.conf", std::string(GetParam().line) + "\n");
    try {
        read_config(dir / "a.conf");
        // FAIL returns from the test without reaching the catch; an exception of another type is
        // not caught here and fails the test too.
        FAIL() << "accepted " << GetParam().line;
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Several values sit just outside their range: command 12 against a top of 11, reserve 65536
// against 65535, status 0 against a minimum of 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, ApplianceDmConfigBadLine,
    ::testing::Values(BadDmLine{"dm_port = 70000", "0 to 65535"}, BadDmLine{"dm_port = x", "bad number"},
                      BadDmLine{"dm_pref_bsz = 0", "1 to"}, BadDmLine{"dm_reserve_mb = 65536", "0 to 65535"},
                      BadDmLine{"dm_compress = perhaps", "bad switch"},
                      BadDmLine{"dm_fault = 12 drop", "0 to 11"}, BadDmLine{"dm_fault = 3 explode", "unknown"},
                      BadDmLine{"dm_fault = 3 status", "needs a number"},
                      BadDmLine{"dm_fault = 3 status 0", "1 to 65535"},
                      BadDmLine{"dm_fault = 3 drop times 0", "positive"},
                      BadDmLine{"dm_fault = 3", "command and an action"}));

}  // namespace
}  // namespace appliance
