// Every name db2vtool hands the plug-in for an image or a log: stored, listed, restored and
// deleted again with nothing left in the share, or refused before anything is stored, the reason
// naming the field. A query lists 8 bytes of an instance, a database name and an alias: an object
// stored under a longer instance or alias before such writes were refused is still found, restored
// and deleted, by the names db2vtool was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/support/sample_data.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::write_file;
namespace fs = std::filesystem;

constexpr const char *kTimestamp = "20240601020304";
constexpr const char *kLog = "C0000001_S0000001.LOG";

class Db2vtoolNames : public ApplianceFixture {
protected:
    Db2vtoolNames() : ApplianceFixture("db2vtool-names") { blob_directory_ = store_.path(); }

    // db2vtool with `names` (options that replace the fixture's) before `words`.
    ProcessResult run(const std::vector<std::string> &names, const std::vector<std::string> &words) const {
        std::vector<std::string> all = names;
        all.insert(all.end(), words.begin(), words.end());
        return vtool(all);
    }
    std::string local(const std::string &name, const std::string &bytes) const {
        write_file(dir_ / name, bytes);
        return dir_ / name;
    }
    // Every entry of the share, directories included.
    std::set<std::string> share_entries() const {
        std::set<std::string> entries;
        for (const auto &entry : fs::recursive_directory_iterator(appliance_.host_path("/")))
            entries.insert(entry.path().string());
        return entries;
    }

    kestran::test::TempDir store_{"db2vtool-names-store"};
};

struct NameCase {
    const char *what;
    const char *option;   // -i, -n or -a
    std::string name;
    const char *refused;   // what the refusal of a write says; nullptr: stored
};

std::vector<NameCase> name_cases() {
    const std::string long_name(300, 'x');
    const char *too_long = "is 300 bytes long, longer than the 255 bytes a component of a path may have";
    const char *one_too_many = "is 256 bytes long, longer than the 255 bytes a component of a path may have";
    return {
        {"a server ID of 1 byte", "-s", "h", nullptr},
        {"a server ID of 255 bytes", "-s", std::string(255, 'h'), nullptr},
        {"a server ID of 256 bytes", "-s", std::string(256, 'h'), one_too_many},
        {"a database name of 255 bytes", "-n", std::string(255, 'D'), nullptr},
        {"a database name of 256 bytes", "-n", std::string(256, 'D'), one_too_many},
        {"an instance of 8 bytes", "-i", "abcdefgh", nullptr},
        {"an instance of 9 bytes", "-i", "abcdefghi",
         "Invalid database parameters: the instance 'abcdefghi' is 9 bytes long, longer than the 8 bytes a query lists "
         "of it."},
        {"an instance holding a tab", "-i", "inst\t1", nullptr},
        {"an empty instance", "-i", "", "Invalid database parameters for backup. The instance is empty."},
        {"an instance of 300 characters", "-i", long_name, too_long},
        {"a database name of 9 bytes", "-n", "ABCDEFGHI", nullptr},
        {"a database name of 7 characters in 11 bytes", "-n", "ÜNïCøDé", nullptr},
        {"a database name holding a blank", "-n", "A B", nullptr},
        {"a database name holding a tab", "-n", "A\tB", nullptr},
        {"a database name holding a newline", "-n", "A\nB", nullptr},
        {"an empty database name (the alias stands for it)", "-n", "", nullptr},
        {"a database name of 300 characters", "-n", long_name, too_long},
        {"an alias of 5 characters in 8 bytes", "-a", "ÜNïCø", nullptr},
        {"an alias holding a newline", "-a", "A\nB", nullptr},
        {"an alias of 10 bytes", "-a", "ABCDEFGHIJ",
         "Invalid database parameters: the alias 'ABCDEFGHIJ' is 10 bytes long, longer than the 8 bytes a query lists "
         "of it."},
        {"an alias of 7 characters in 11 bytes", "-a", "ÜNïCøDé", "the alias 'ÜNïCøDé' is 11 bytes long"},
        {"an empty alias (no database name either)", "-a", "", "Need at least one of database name and alias for backup."},
        {"an alias of 300 characters", "-a", long_name, too_long},
    };
}

// Each name in each field, through every action: a write refused leaves the share as it was; a
// name stored is listed, restored, retrieved and deleted, and the share holds no file after.
// (The log directories a delete leaves stay, so the databases of the earlier cases stay beside
// each alias: a log query tells them apart by the database name.)
TEST_F(Db2vtoolNames, EveryNameIsRefusedOrStoredAndDeletedAgain) {
    const std::string image = kestran::test::sample_random_string(40000, 1);
    const std::string log = kestran::test::sample_random_string(30000, 2);
    const std::string image_file = local("image", image), log_file = local("log", log);
    const std::vector<std::string> backup_image = {"backup", "images", kTimestamp, "-x", image_file};
    const std::vector<std::string> archive_log = {"backup", "logs", "chain=1", "sequence=1", "-x", log_file};
    for (const NameCase &c : name_cases()) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> names = {c.option, c.name};
        if (c.refused != nullptr) {
            const std::set<std::string> before = share_entries();
            for (const auto &words : {backup_image, archive_log}) {
                const ProcessResult r = run(names, words);
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
            }
            EXPECT_EQ(share_entries(), before) << "nothing is made";
            continue;
        }
        ProcessResult r = run(names, backup_image);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ((r = run(names, archive_log)).status, 0) << r.err;
        r = run(names, {"query", "images", kTimestamp});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(kTimestamp) + "    1\n"), std::string::npos) << r.out;
        r = run(names, {"query", "logs", "chain=1", "sequence=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(kLog) + "\n"), std::string::npos) << r.out;
        const std::string out = dir_ / "out";
        fs::remove_all(out);
        EXPECT_EQ((r = run(names, {"restore", "images", kTimestamp, "-d", out})).status, 0) << r.err;
        EXPECT_EQ((r = run(names, {"restore", "logs", "chain=1", "sequence=1", "-d", out})).status, 0) << r.err;
        EXPECT_TRUE(read_file(out + "/1") == image);
        EXPECT_TRUE(read_file(out + "/" + kLog) == log);
        EXPECT_EQ((r = run(names, {"--force", "delete", "images", kTimestamp})).status, 0) << r.out << r.err;
        EXPECT_EQ((r = run(names, {"--force", "delete", "logs", "chain=1", "sequence=1"})).status, 0) << r.out << r.err;
        EXPECT_EQ(appliance_.files(), std::vector<std::string>{});
    }
}

// An image and a log stored under an instance of 9 bytes and an alias of 10 (their database name
// the alias), as the plug-in stored them before it refused such writes: a query lists them cut,
// and they restore and delete by the names given, or with the alias and database name left to
// any; nothing is left.
TEST_F(Db2vtoolNames, WhatWasStoredUnderLongerNamesBeforeIsFoundRestoredAndDeleted) {
    const std::string image = kestran::test::sample_random_string(50000, 3);
    const std::string log = kestran::test::sample_random_string(20000, 4);
    const std::vector<std::string> short_names = {"-i", "abcdefgh", "-a", "ABCDEFGH"};
    ProcessResult r = run(short_names, {"backup", "images", kTimestamp, "-x", local("image", image)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ((r = run(short_names, {"backup", "logs", "chain=1", "sequence=1", "-x", local("log", log)})).status, 0)
        << r.err;
    appliance_.restart({}, {}, [&] {
        move_in_share(appliance_, "/db2-0-0-3/dbhost/abcdefgh/ABCDEFGH/ABCDEFGH",
                      "/db2-0-0-3/dbhost/abcdefghi/ABCDEFGHIJ/ABCDEFGHIJ");
    });
    const std::vector<std::string> names = {"-i", "abcdefghi", "-a", "ABCDEFGHIJ"};
    r = run(names, {"query", "images"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ABCDEFGH    ABCDEFGH    " + std::string(kTimestamp) + "    1\n"), std::string::npos) << r.out;
    const std::string out = dir_ / "out";
    EXPECT_EQ((r = run(names, {"restore", "images", kTimestamp, "-d", out})).status, 0) << r.err;
    EXPECT_EQ((r = run(names, {"restore", "logs", "chain=1", "sequence=1", "-d", out})).status, 0) << r.err;
    EXPECT_TRUE(read_file(out + "/1") == image);
    EXPECT_TRUE(read_file(out + "/" + kLog) == log);
    EXPECT_EQ((r = run(names, {"--force", "delete", "images", kTimestamp})).status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Success, deleted image with timestamp"), std::string::npos) << r.out;
    EXPECT_EQ((r = run({"-i", "abcdefghi", "-a", "*"}, {"--force", "delete", "logs", "chain=1", "sequence=1"})).status, 0)
        << r.out << r.err;
    EXPECT_NE(r.out.find("Success, deleted log " + std::string(kLog)), std::string::npos) << r.out;
    EXPECT_EQ(appliance_.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace db2vtool::test
