// Both readers of the plug-in's configuration file over the same files: the adapter's
// (db2::Options) and the transport's (read_config_file). Each file is read as written or
// refused by line: a NUL byte is an error naming the file and the line and takes no other line
// with it, a key given twice keeps the value its reader keeps and says which, a byte-order mark
// is no part of the first key, and a directory is named as such.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "inc/common/pgnconfig.h"
#include "inc/db2/db2_options.h"
#include "tests/lib/common/captured_log.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::TempHome;
using kestran::test::write_file;

std::string joined(std::queue<std::string> q) {
    std::string out;
    for (; !q.empty(); q.pop()) out += q.front();
    return out;
}

const std::string kKeyA = "00112233445566778899aabbccddeeff";
const std::string kKeyB = "ffeeddccbbaa99887766554433221100";

struct ReaderCase {
    const char *what;
    std::string text;            // the file; empty: the path names a directory
    // The adapter's reader.
    std::string password;
    std::string host;
    std::vector<std::string> errors;     // each found in its errors, in this order
    std::vector<std::string> warnings;   // each found in its warnings
    // The transport reader: its result, the store key it leaves, what it logs.
    int transport_result;
    std::string store_key;
    std::vector<std::string> logged;
};

class ConfigReaders : public ::testing::TestWithParam<ReaderCase> {
protected:
    TempHome home{"kestran-config-readers"};
    std::string conf = home / "p.conf";
    CapturedLog log;   // every message, whatever its level

    // The transport reader's settings live as long as the process: each case starts without
    // a store key.
    void forget_store_key() {
        write_file(home / "reset.conf", "STORE_PASSWORD_SHA256_AES256=\n");
        ASSERT_EQ(read_config_file(log.handle(), (home / "reset.conf").c_str()), 0);
        log.clear();
    }
    std::string logged() const {
        std::string text;
        for (const CapturedLog::Line &line : log.lines()) text += line.text;
        return text;
    }
};

// Replaces "$F" by the file's path in an expected text.
std::string at(std::string text, const std::string &path) {
    for (size_t p; (p = text.find("$F")) != std::string::npos;) text.replace(p, 2, path);
    return text;
}

TEST_P(ConfigReaders, ReadAsWrittenOrRefusedByLine) {
    const ReaderCase &c = GetParam();
    if (c.text.empty()) {
        ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
    } else {
        write_file(conf, c.text);
    }
    const std::string vendor_options = "@" + conf + ",USERNAME=u";
    db2::Options options(vendor_options.data(), static_cast<uint16_t>(vendor_options.size()));
    EXPECT_EQ(options.password, c.password);
    EXPECT_EQ(options.host, c.host);
    const std::string errors = joined(options.errors);
    size_t from = 0;
    for (const std::string &expected : c.errors) {
        const size_t found = errors.find(at(expected, conf), from);
        EXPECT_NE(found, std::string::npos) << at(expected, conf) << "\nin:\n" << errors;
        if (found != std::string::npos) from = found;
    }
    if (c.errors.empty()) EXPECT_EQ(errors, "");
    const std::string warnings = joined(options.warnings);
    for (const std::string &expected : c.warnings)
        EXPECT_NE(warnings.find(at(expected, conf)), std::string::npos) << at(expected, conf) << "\nin:\n" << warnings;
    if (c.warnings.empty()) EXPECT_EQ(warnings, "");

    ASSERT_NO_FATAL_FAILURE(forget_store_key());
    EXPECT_EQ(read_config_file(log.handle(), conf.c_str()), c.transport_result);
    EXPECT_EQ(pgnconfig_store_password_sha256_aes256(), c.store_key);
    const std::string text = logged();
    for (const std::string &expected : c.logged)
        EXPECT_NE(text.find(at(expected, conf)), std::string::npos) << at(expected, conf) << "\nin:\n" << text;
    if (c.logged.empty()) EXPECT_EQ(text, "");
    // No value of a key given twice is ever shown.
    for (const char *secret : {"first", "second"}) {
        EXPECT_EQ(warnings.find(secret), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigReaders,
    ::testing::Values(
        ReaderCase{"plain", "PASSWORD=p\nREMOTE=h:s\nSTORE_PASSWORD_SHA256_AES256=" + kKeyA + "\n", "p", "h", {}, {},
                   0, kKeyA, {}},
        // A NUL byte cut the line short for the transport reader, which then took the next line
        // for the rest of it and dropped it without a word.
        ReaderCase{"a NUL byte before the store key's line",
                   "PASSWORD=p\nREMOTE=h:s\nTCP_NODELAY=1" + std::string(1, '\0') + "\nSTORE_PASSWORD_SHA256_AES256=" +
                       kKeyA + "\n",
                   "p",
                   "h",
                   {"Error parsing config file at $F: line 3 holds a NUL byte and is not read.\n"},
                   {},
                   0,
                   kKeyA,
                   {"Error parsing config file at $F: line 3 holds a NUL byte and is not read.\n"}},
        ReaderCase{"a NUL byte inside a value",
                   "REMOTE=h:s\nPASSWORD=p" + std::string(1, '\0') + "q\nSTORE_PASSWORD_SHA256_AES256=" + kKeyA + "\n",
                   "",
                   "h",
                   {"Error parsing config file at $F: line 2 holds a NUL byte and is not read.\n",
                    "No password found in config file $F.\n"},
                   {},
                   0,
                   kKeyA,
                   {"line 2 holds a NUL byte"}},
        // The adapter fills what is still empty, so its first PASSWORD and REMOTE stand; the
        // transport reader's last line wins. An empty first value is no value.
        ReaderCase{"keys given twice",
                   "PASSWORD=first\nREMOTE=h:s\nSTORE_PASSWORD_SHA256_AES256=" + kKeyA +
                       "\nPASSWORD=second\nREMOTE=other:s\nSTORE_PASSWORD_SHA256_AES256=" + kKeyB +
                       "\nLOG_DIRECTORY=\nLOG_DIRECTORY=/var/log/db2\n",
                   "first",
                   "h",
                   {},
                   {"PASSWORD is given more than once in config file $F, on lines 1 and 4; the value on line 1 is "
                    "used.\n",
                    "REMOTE is given more than once in config file $F, on lines 2 and 5; the value on line 2 is used.\n",
                    "LOG_DIRECTORY is given more than once in config file $F, on lines 7 and 8; the value on line 8 "
                    "is used.\n"},
                   0,
                   kKeyB,
                   {"STORE_PASSWORD_SHA256_AES256 is given more than once in config file $F, on lines 3 and 6; the "
                    "value on line 6 is used.\n"}},
        ReaderCase{"a transport key whose later value is out of range",
                   "PASSWORD=p\nLOG_LIMIT=40000\nLOG_LIMIT=1000\nLOG_LIMIT=x\n",
                   "p",
                   "",
                   {},
                   {},
                   0,
                   "",
                   {"LOG_LIMIT is given more than once in config file $F, on lines 2, 3 and 4; the value on line 2 "
                    "is used.\n"}},
        // As some editors write UTF-8 files.
        ReaderCase{"a byte-order mark", "\xEF\xBB\xBFSTORE_PASSWORD_SHA256_AES256=" + kKeyA + "\nPASSWORD=p\n", "p", "",
                   {}, {}, 0, kKeyA, {}},
        ReaderCase{"a byte-order mark before an adapter key", "\xEF\xBB\xBFREMOTE=h:s\r\nPASSWORD=p\r\n", "p", "h", {},
                   {}, 0, "", {}},
        ReaderCase{"a byte-order mark's first bytes only", "\xEF\xBBX=1\nPASSWORD=p\n", "p", "", {}, {}, 0, "",
                   {"ost_parse_line: Invalid option: \xEF\xBBX\n"}},
        // It opened and read as an empty file: "No username found" and nothing else.
        ReaderCase{"a directory", "", "", "", {"Error opening config file at $F: Is a directory\n"}, {}, 1, "", {}}),
    [](const ::testing::TestParamInfo<ReaderCase> &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
