// The appliance's configuration: keys, fault lines, and the errors bad lines give.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/config.h"
#include "tools/appliance/mi_names.h"

namespace appliance {
namespace {

using kestran::test::TempDir;
using kestran::test::write_file;

// Writes small configuration files into a temporary directory, has read_config turn them into a
// Config, and checks the fields, the warnings and the exact error texts that come back. Accepted
// files come first, then a table of single bad lines run through one parameterised test, then
// files that cannot be read as text. check_settings is tested apart from the parser, on Config
// objects filled in by hand, because it judges settings together and not line by line. The last
// test covers the name tables that fault lines are parsed with. Tests share no state: those that
// write a file make their own directory.
TEST(ApplianceConfig, ReadsKeysOverTheDefaults) {
    TempDir dir{"kestran-appliance-config"};
    write_file(dir / "a.conf",
               "# test appliance\n"
               "share = db2\n"
               "  user=db2inst1  \n"
               "password = two words\r\n"
               "\n"
               "tls_dir = /x/tls\n"
               "tls_required = 1\n"
               "mi_protocol = 8\n"
               "transport_version = 0x10\n"
               "fault = MI_OPENDIR status MI_STS_ENOENT times 2\n"
               "fault = * drop\n"
               "fault = MI_UNLINK status MI_STS_EPERM after 3 times 1\n"
               "fault = MI_UNLINK status MI_STS_EACCESS name *.partial times 2\n"
               "unauthenticated_limit = 2\n"
               "store_compact_interval = 0\n"
               "store_link_compression = None\n");
    Config c = read_config(dir / "a.conf");
    // The file sets 0 where the default is 86400, so this shows that a written zero replaces the
    // default and is not taken for "not given". The Config{} lines pin the defaults themselves.
    EXPECT_EQ(c.store_compact_interval, 0u);
    EXPECT_EQ(Config{}.store_compact_interval, 86400u);
    EXPECT_EQ(c.store_link_compression, "None");
    EXPECT_EQ(Config{}.store_link_compression, "*");
    EXPECT_EQ(c.unauthenticated_limit, 2u);
    EXPECT_EQ(c.share, "db2");
    EXPECT_EQ(c.user, "db2inst1");
    EXPECT_EQ(c.password, "two words");
    EXPECT_EQ(c.tls_dir, "/x/tls");
    EXPECT_TRUE(c.tls_required);
    EXPECT_EQ(c.mi_protocol, 8);
    // Written as 0x10, so this key reads hexadecimal as well as decimal.
    EXPECT_EQ(c.transport_version, 16);
    // Lines of the same fault key add up in file order, so the indexes below follow the four fault
    // lines from top to bottom.
    ASSERT_EQ(c.faults.size(), 4u);
    EXPECT_EQ(c.faults[0].code, MI_OPENDIR);
    EXPECT_EQ(c.faults[0].action, FaultAction::Status);
    EXPECT_EQ(c.faults[0].value, MI_STS_ENOENT);
    EXPECT_EQ(c.faults[0].times, 2);
    // A "*" in place of the message name becomes code 0. With no times clause the count is -1, a
    // value no line can write because times must be positive, and with no after clause nothing is
    // skipped.
    EXPECT_EQ(c.faults[1].code, 0u);
    EXPECT_EQ(c.faults[1].action, FaultAction::Drop);
    EXPECT_EQ(c.faults[1].times, -1);
    EXPECT_EQ(c.faults[1].after, 0);
    EXPECT_EQ(c.faults[2].after, 3);
    EXPECT_EQ(c.faults[2].times, 1);
    // Without a name clause the pattern stays empty, which keeps this fault apart from the next
    // one for the same message.
    EXPECT_EQ(c.faults[2].name, "");
    EXPECT_EQ(c.faults[3].name, "*.partial");
    EXPECT_EQ(c.faults[3].times, 2);
}

TEST(ApplianceConfig, AddressesAndIdentity) {
    TempDir dir{"kestran-appliance-config"};
    write_file(dir / "a.conf",
               "extra_addresses = 127.0.3.1, 127.0.3.2\n"
               "extra_addresses = 127.0.3.3\n"
               "server_id = 00a1FF\n"
               "server_addresses = 127.0.3.1 10 2, 127.0.3.2 18446744073709551615 0\n"
               "server_addresses = 10.1.1.1 0 7\n");
    Config c = read_config(dir / "a.conf");
    // Commas within a line and repeated lines both append: two addresses from the first line, one
    // from the second, with the blank after the comma dropped.
    EXPECT_EQ(c.extra_addresses, (std::vector<std::string>{"127.0.3.1", "127.0.3.2", "127.0.3.3"}));
    // Two digits make one byte, in either case, and a leading zero byte is kept: 00a1FF gives
    // three bytes, not two.
    EXPECT_EQ(c.server_id, (std::vector<unsigned char>{0x00, 0xA1, 0xFF}));
    ASSERT_EQ(c.server_addresses.size(), 3u);
    EXPECT_EQ(c.server_addresses[0].address, "127.0.3.1");
    EXPECT_EQ(c.server_addresses[0].preference, 10u);
    EXPECT_EQ(c.server_addresses[0].cost, 2u);
    // 18446744073709551615 is the largest 64-bit value and must arrive whole; one more is refused
    // as out of range among the bad lines below.
    EXPECT_EQ(c.server_addresses[1].preference, UINT64_MAX);
    EXPECT_EQ(c.server_addresses[2].address, "10.1.1.1");
    EXPECT_EQ(c.server_addresses[2].cost, 7u);
    EXPECT_TRUE(Config{}.server_id.empty());
}

// Each number at the ends of its bounds, in the notation its key reads (an integer as C writes
// it, or decimal digits), into its field whatever the field's type.
TEST(ApplianceConfig, NumbersAtTheirBounds) {
    TempDir dir{"kestran-appliance-config"};
    write_file(dir / "a.conf",
               "mi_protocol = 0xFFFF\n"
               "transport_version = 0\n"
               "file_flags = -1\n"
               "dm_port = 65535\n"
               "dm_compress = yes\n"
               "dm_pref_bsz = 4294967295\n"
               "dm_reserve_mb = 65535\n"
               "store = true\n"
               "store_max_clients = 1500\n"
               "store_compact_interval = 31536000\n"
               "unauthenticated_limit = 86400\n"
               "store_password_sha_aes = k\n"
               "dm_fault = 3 drop\n"
               "dm_fault = * status 5\n");
    const Config c = read_config(dir / "a.conf");
    EXPECT_EQ(c.mi_protocol, 65535);
    EXPECT_EQ(c.transport_version, 0);
    // -1 is read as a C integer and wraps to the largest 32-bit value, while 4294967296, one past
    // that value, is refused among the bad lines.
    EXPECT_EQ(c.file_flags, UINT32_MAX);
    EXPECT_EQ(c.dm_port, 65535);
    // Switches take words as well as digits: yes here, true for store, 1 in the first test. "on"
    // is not among them and is refused.
    EXPECT_TRUE(c.dm_compress);
    EXPECT_EQ(c.dm_pref_bsz, UINT32_MAX);
    EXPECT_EQ(c.dm_reserve_mb, 65535);
    EXPECT_TRUE(c.store);
    EXPECT_EQ(c.store_max_clients, 1500u);
    EXPECT_EQ(c.store_compact_interval, 31536000u);
    EXPECT_EQ(c.unauthenticated_limit, 86400u);
    EXPECT_EQ(c.store_password_sha_aes, "k");
    ASSERT_EQ(c.dm_faults.size(), 2u);
    // These faults name their command by number, and "*" becomes -1 here, unlike the MI faults
    // above, where it becomes code 0.
    EXPECT_EQ(c.dm_faults[0].command, 3);
    EXPECT_EQ(c.dm_faults[1].command, -1);
    EXPECT_EQ(c.dm_faults[1].value, 5);
}

TEST(ApplianceConfig, StorePoolSettingsRepeatInOrder) {
    TempDir dir{"kestran-appliance-config"};
    write_file(dir / "a.conf",
               "store_pool_setting = ReferenceCounting_ 0\n"
               "store_pool_setting = ClusterHeaderCacheSize   4194304\n");
    const Config c = read_config(dir / "a.conf");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Name and value are parted by a run of blanks of any length, so the three before 4194304 are
    // no part of the value. The pairs sit in a vector, which keeps the order of the lines.
    EXPECT_EQ(c.store_pool_settings, (Pairs{{"ReferenceCounting_", "0"}, {"ClusterHeaderCacheSize", "4194304"}}));
}

// A file written on Windows: no value keeps the carriage return of its line end.
TEST(ApplianceConfig, WindowsLineEndsAreNoPartOfValues) {
    TempDir dir{"kestran-appliance-config"};
    // Two edge cases hide in this text: a line holding nothing but "\r\n", which must count as
    // blank, and a last line that ends in "\r" with no newline after it.
    write_file(dir / "a.conf",
               "# written elsewhere\r\n\r\nshare = db2\r\nuser = db2inst1\r\n"
               "store_password_sha256_aes256 = 00112233445566778899aabbccddeeff\r\n"
               "store_pool_setting = ReferenceCounting_ 0\r\nstore = 1\r\ntls_dir = /x/tls\r");
    const Config c = read_config(dir / "a.conf");
    EXPECT_EQ(c.share, "db2");
    EXPECT_EQ(c.user, "db2inst1");
    EXPECT_EQ(c.store_password_sha256_aes256, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(c.store_pool_settings, (std::vector<std::pair<std::string, std::string>>{{"ReferenceCounting_", "0"}}));
    EXPECT_TRUE(c.store);
    EXPECT_EQ(c.tls_dir, "/x/tls");
}

// A key that holds one value, given on several lines, keeps the last line's value and is warned
// about, naming the key and its lines, never a value; keys whose lines add up are not.
TEST(ApplianceConfig, AKeyGivenTwiceIsWarnedAboutWithoutItsValue) {
    TempDir dir{"kestran-appliance-config"};
    write_file(dir / "a.conf",
               "password = first-secret\n"
               "share = db2\n"
               "fault = MI_STAT drop\n"
               "password = second-secret\r\n"
               "fault = MI_OPENDIR drop\n"
               "share=other\n"
               "password = third-secret\n");
    std::vector<std::string> warnings;
    const Config c = read_config(dir / "a.conf", &warnings);
    EXPECT_EQ(c.password, "third-secret");
    EXPECT_EQ(c.share, "other");
    EXPECT_EQ(c.faults.size(), 2u);
    const std::string file = dir / "a.conf";
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "password is given more than once in config file " + file +
                                ", on lines 1, 4 and 7; the value on line 7 is used.",
                            "share is given more than once in config file " + file +
                                ", on lines 2 and 6; the value on line 6 is used."}));
    // The three passwords in the file all contain "secret", so one search covers the discarded
    // values as well as the one in use.
    for (const std::string &w : warnings) EXPECT_EQ(w.find("secret"), std::string::npos) << w;
    EXPECT_NO_THROW(read_config(dir / "a.conf")) << "warnings are for those who ask";
}

// A --set argument is read as a line of the file is: a carriage return (a value pasted from a
// file written elsewhere) and blanks around key and value are no part of them.
TEST(ApplianceConfig, SetArgumentsAreTrimmedAsFileLinesAre) {
    Config c;
    // The return value is the trimmed key that was set, which lets a caller say which setting an
    // argument touched without repeating its value.
    EXPECT_EQ(apply_setting_text(c, "password=p-password\r"), "password");
    EXPECT_EQ(c.password, "p-password");
    EXPECT_EQ(apply_setting_text(c, " share = db2 \r"), "share");
    EXPECT_EQ(c.share, "db2");
    EXPECT_THROW(apply_setting_text(c, "no equals sign"), std::runtime_error);
}

// One configuration line and a fragment that the resulting error text must contain.
struct BadLine {
    const char *line;
    const char *message;
};

class ApplianceConfigBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(ApplianceConfigBadLine, NamesTheFileLineAndProblem) {
    TempDir dir{"kestran-appliance-config"};
    write_file(dir / "a.conf", std::string("share = s\n") + GetParam().line + "\n");
    try {
        read_config(dir / "a.conf");
        // Without this a line that is wrongly accepted would end the test without any failed
        // check.
        FAIL() << "accepted " << GetParam().line;
    } catch (const std::runtime_error &e) {
        std::string text = e.what();
        // rfind with position 0 can match only at the start, so this is a prefix test: the file
        // and line must open the message.
        EXPECT_EQ(text.rfind(dir / "a.conf:2: ", 0), 0u) << text;
        EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    }
}

// Several rows lie one step past a value that NumbersAtTheirBounds accepts, such as 1501 against
// 1500 and 86401 against 86400, so a change of a limit needs both tests changed. Other rows fix
// the order of fault clauses: after may not follow times, and name may not follow after. Keys and
// compression names are matched by case, so "Share" and "lzjb" are refused. dm_reserve_mb takes
// decimal digits alone and refuses 0x10, a form transport_version accepts.
INSTANTIATE_TEST_SUITE_P(
    Lines, ApplianceConfigBadLine,
    ::testing::Values(BadLine{"no equals sign", "no '='"}, BadLine{"colour = red", "unknown key"},
                      BadLine{"mi_protocol = twelve", "bad number"},
                      BadLine{"mi_protocol = 70000", "0 to 65535"},
                      BadLine{"tls_required = maybe", "bad switch"},
                      BadLine{"share = ../up", "bad share"},
                      BadLine{"fault = MI_NOTHING drop", "unknown message"},
                      BadLine{"fault = MI_STAT explode", "unknown fault action"},
                      BadLine{"fault = MI_STAT status", "needs a status"},
                      BadLine{"fault = MI_STAT status MI_STS_NOPE", "bad status"},
                      BadLine{"fault = MI_STAT transport_status 0", "1 to 65535"},
                      BadLine{"fault = MI_STAT drop twice", "unexpected"},
                      BadLine{"fault = MI_STAT drop times 0", "positive"},
                      BadLine{"fault = MI_STAT drop after -1", "not be negative"},
                      BadLine{"fault = MI_STAT drop times 1 after 2", "unexpected"},
                      BadLine{"fault = MI_STAT drop after 1 after 2", "unexpected"},
                      BadLine{"fault = MI_STAT drop after 1 name x", "unexpected"},
                      BadLine{"fault = MI_STAT drop name", "unexpected"},
                      BadLine{"server_id = ABC", "two digits a byte"},
                      BadLine{"server_id = GG", "bad hexadecimal"},
                      BadLine{"server_addresses = 127.0.0.5 1", "rows are"},
                      BadLine{"server_addresses = 127.0.0.5 1 2 3", "rows are"},
                      BadLine{"server_addresses = 127.0.0.5 -1 2", "bad number"},
                      BadLine{"server_addresses = 127.0.0.5 1 18446744073709551616", "out of range"},
                      BadLine{"extra_addresses = 127.0.0.5, , 127.0.0.6", "bad address"},
                      BadLine{"store = sometimes", "bad switch"},
                      BadLine{"store_max_clients = 1501", "0 to 1500"},
                      BadLine{"unauthenticated_limit = 86401", "0 to 86400"},
                      BadLine{"store_compact_interval = 31536001", "0 to 31536000"},
                      BadLine{"store_pool_setting = ReferenceCounting_", "a setting name and a value"},
                      BadLine{"store_pool_setting = NoSuchSetting 1", "unknown setting"},
                      BadLine{"store_link_compression = lzjb", "None, RLC, BZip2, GZip, FastGZip, LZJB or *"},
                      BadLine{"store_link_compression = Null", "None, RLC, BZip2, GZip, FastGZip, LZJB or *"},
                      BadLine{"mi_protocol = -1", "mi_protocol must be 0 to 65535"},
                      BadLine{"transport_version = 65536", "transport_version must be 0 to 65535"},
                      BadLine{"dm_port = -1", "dm_port must be 0 to 65535"},
                      BadLine{"dm_pref_bsz = 0", "dm_pref_bsz must be 1 to 4294967295"},
                      BadLine{"dm_pref_bsz = 4294967296", "dm_pref_bsz must be 1 to 4294967295"},
                      BadLine{"dm_reserve_mb = 65536", "dm_reserve_mb must be 0 to 65535"},
                      BadLine{"dm_reserve_mb = 0x10", "bad number for dm_reserve_mb"},
                      BadLine{"file_flags = 4294967296", "bad number for file_flags"},
                      BadLine{"dm_compress = on", "bad switch for dm_compress"},
                      BadLine{"Share = db2", "unknown key 'Share'"}));

TEST(ApplianceConfig, MissingFileIsAnError) {
    // read_config throws here and does not fall back to a default Config, so a caller that can do
    // without a file has to decide that itself.
    EXPECT_THROW(read_config("/nonexistent/appliance.conf"), std::runtime_error);
}

// A byte-order mark (as some editors write) is no part of the first key; a NUL byte, and a
// directory in the file's place, are named rather than read as a cut line or an empty file.
TEST(ApplianceConfig, TheFileIsReadAsWrittenOrRefused) {
    TempDir dir{"kestran-appliance-config"};
    // The three leading bytes are the UTF-8 byte-order mark. Left in place they would become part
    // of the first key, which would then no longer equal "share".
    write_file(dir / "a.conf", "\xEF\xBB\xBFshare = db2\r\nuser = u\r\n");
    const Config c = read_config(dir / "a.conf");
    EXPECT_EQ(c.share, "db2");
    EXPECT_EQ(c.user, "u");
    struct Refused {
        std::string text;   // empty: the path names a directory
        std::string message;
    };
    // The NUL is added as a one-character std::string because a plain literal converted to
    // std::string would stop at it, and the file would end after "a".
    const Refused cases[] = {
        {"share = db2\npassword = a" + std::string(1, '\0') + "b\nuser = u\n", dir / "b.conf:2: the line holds a NUL byte"},
        {"", "cannot read configuration " + (dir / "b.conf") + ": Is a directory"},
    };
    for (const Refused &r : cases) {
        SCOPED_TRACE(r.message);
        ::rmdir((dir / "b.conf").c_str());
        // Each turn clears what the one before may have left at this path. The results of rmdir
        // and unlink are ignored since there may be nothing to remove, but mkdir is asserted: it
        // would fail if the file of the first case were still there.
        if (r.text.empty()) {
            ::unlink((dir / "b.conf").c_str());
            ASSERT_EQ(::mkdir((dir / "b.conf").c_str(), 0700), 0);
        } else {
            write_file(dir / "b.conf", r.text);
        }
        try {
            read_config(dir / "b.conf");
            FAIL() << "read";
        } catch (const std::runtime_error &e) {
            // Compared in full, not by fragment, so the file name, the line number and the
            // system's reason are all pinned.
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

// The settings as a whole, before the program serves them: what no client could use is
// refused, naming the setting; what works otherwise than it reads is warned about.
TEST(ApplianceConfig, SettingsNoClientCanUseAreRefusedAtStart) {
    // 32 hexadecimal digits. The bad keys are cut from it: substr(1) leaves 31 digits for the
    // length check, and adding "x" brings the length back to 32, so that the check for hexadecimal
    // digits is the one that refuses.
    const std::string key = "00112233445566778899aabbccddeeff";
    struct Case {
        const char *what;
        std::string password;
        bool store;
        std::string store_key;
        std::string refused;   // the error's start; empty: accepted
        std::string warning;   // the one warning; empty: none
    };
    const Case cases[] = {
        {"usable", "pw", true, key, "", ""},
        {"the store key in upper case", "pw", true, "00112233445566778899AABBCCDDEEFF", "", ""},
        {"an empty password", "", false, "", "password is empty", ""},
        {"a store key of 31 digits", "pw", true, key.substr(1),
         "store_password_sha256_aes256 does not have 32 characters", ""},
        {"a store key that is not hexadecimal", "pw", true, key.substr(1) + "x",
         "store_password_sha256_aes256 holds a character that is not a hexadecimal digit", ""},
        {"no store key", "pw", true, "", "store_password_sha256_aes256 is not set", ""},
        {"no store key while the store is not served", "pw", false, "", "", ""},
        {"a password of 32 characters", std::string(32, 'p'), false, "", "", ""},
        {"a password of 33 characters", std::string(33, 'p'), false, "", "",
         "password has 33 characters: a login compares only the first 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        config.password = c.password;
        config.store = c.store;
        // Held the same in every case, so that a different outcome can come only from the fields
        // the cases vary.
        config.store_password_sha_aes = "x";
        config.store_password_sha256_aes256 = c.store_key;
        try {
            // check_settings reports in two ways: it throws for settings to be refused and returns
            // texts for those that work but deserve a warning.
            const std::vector<std::string> warnings = check_settings(config);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here.
            EXPECT_EQ(c.refused, "");
            EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        } catch (const std::runtime_error &e) {
            // Needed before the prefix test, because an empty expected text is a prefix of every
            // message and would let an unexpected error pass.
            EXPECT_NE(c.refused, "") << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.refused, 0), 0u) << e.what();
            // Searching for an empty string always succeeds at position 0, so cases without a key
            // are left out. For the others the error may describe the key but must not quote it.
            if (!c.store_key.empty()) {
                EXPECT_EQ(std::string(e.what()).find(c.store_key), std::string::npos);
            }
        }
    }
    // The form for use has upper-case digits, so a key written in either case, both accepted
    // above, comes to the same text.
    EXPECT_EQ(sha256_store_key_form("00112233445566778899aabbccddeeff"), "00112233445566778899AABBCCDDEEFF");
}

TEST(ApplianceNames, MessagesAndStatusesBothWays) {
    EXPECT_EQ(mi_message_name(MI_GET_VERSION), "MI_GET_VERSION");
    EXPECT_EQ(mi_message_name(MI_ZEDA_BLOB_REPORT), "MI_ZEDA_BLOB_REPORT");
    // A code without a name is written as 0x and eight hexadecimal digits, a form that
    // mi_message_code reads back, as the check on 0x2000003E shows.
    EXPECT_EQ(mi_message_name(0x2000004C), "0x2000004C");
    EXPECT_EQ(mi_message_code("MI_CLIENT_IDENTIFY"), MI_CLIENT_IDENTIFY);
    EXPECT_EQ(mi_message_code("0x2000003E"), MI_STAT);
    EXPECT_FALSE(mi_message_code("MI_NOTHING").has_value());
    EXPECT_EQ(mi_status_code("MI_STS_EAUTH"), MI_STS_EAUTH);
    EXPECT_EQ(mi_status_code("MI_STS_EOK"), 0);
    EXPECT_EQ(mi_status_code("MI_STS_ECMNMAX"), MI_STS_ECMNMAX);
    EXPECT_EQ(mi_status_code("6"), 6);
    // Both 0 and -1 are valid results, so no number could mean "not known"; that is why a failed
    // lookup gives an empty optional.
    EXPECT_EQ(mi_status_code("-1"), -1);
    EXPECT_EQ(mi_status_code("0x21E0001F"), MI_STS_ENOSPC);
    EXPECT_FALSE(mi_status_code("MI_STS_NOPE").has_value());
    // A number must take up the whole text: the 7 is not accepted on its own when something
    // follows it.
    EXPECT_FALSE(mi_status_code("7x").has_value());
}

}  // namespace
}  // namespace appliance
