// Every name db2vtool hands the plug-in for an image or a log: stored, listed, restored and
// deleted again with nothing left in the share, or refused before anything is stored, the reason
// naming the field. A query lists 8 bytes of an instance, a database name and an alias: an object
// stored under a longer instance or alias before such writes were refused is still found, restored
// and deleted, by the names db2vtool was given.
//
// Names that a lookup would take for a pattern ("*", "?", "[", "\") in each field db2vtool gives,
// beside a sentinel stored under the usual names with the same timestamp and log: a backup or an
// archive refuses them before anything is stored, naming the field and the character (and the
// option the server ID came from); "%" is a name like any other, stored, listed, restored and
// deleted by its own name, the sentinel whole. An object stored under such a name before writes
// refused them is reached by the escaped name ("\[h]" finds "[h]"), and only it.
#include <gtest/gtest.h>

#include <algorithm>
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

    // db2vtool with `names` (options that replace the fixture's) before `words`, through
    // `config` when one is given.
    ProcessResult run(const std::vector<std::string> &names, const std::vector<std::string> &words,
                      const std::string &config = "") {
        std::vector<std::string> all = names;
        all.insert(all.end(), words.begin(), words.end());
        config_ = config;
        ProcessResult r = vtool(all);
        config_.clear();
        return r;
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

class Db2vtoolPatternNames : public Db2vtoolNames {
protected:
    void SetUp() override {
        Db2vtoolNames::SetUp();
        sentinel_image_ = local("sentinel-image", kestran::test::sample_random_string(30000, 1));
        sentinel_log_ = local("sentinel-log", kestran::test::sample_random_string(20000, 2));
        odd_image_ = local("odd-image", kestran::test::sample_random_string(30000, 3));
        odd_log_ = local("odd-log", kestran::test::sample_random_string(20000, 4));
    }

    static std::vector<std::string> backup_image(const std::string &file) {
        return {"backup", "images", kTimestamp, "-x", file};
    }
    static std::vector<std::string> archive_log(const std::string &file) {
        return {"backup", "logs", "chain=1", "sequence=1", "-x", file};
    }
    void store_sentinel() {
        ProcessResult r = run({}, backup_image(sentinel_image_));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ((r = run({}, archive_log(sentinel_log_))).status, 0) << r.err;
    }
    // Whether the sentinel's image and log are both in the share.
    bool sentinel_whole() const {
        return appliance_.exists(std::string(kNode) + "/FULL_BACKUP/" + kTimestamp + "/001") &&
               appliance_.exists(std::string(kNode) + "/LOG/" + kLog);
    }
    // Which of the two images (or logs) `file` holds.
    std::string whose(const std::string &file, const std::string &odd, const std::string &sentinel) const {
        if (!fs::exists(file)) return "nothing";
        const std::string bytes = read_file(file);
        return bytes == read_file(odd) ? "own" : bytes == read_file(sentinel) ? "sentinel's" : "other";
    }
    // What a backup and an archive under `names` (through `config`) do, and then what a query,
    // a restore, a retrieve and a delete by the same names do, beside the sentinel.
    std::string observe(const std::vector<std::string> &names, const std::string &config) {
        const std::set<std::string> before = share_entries();
        const ProcessResult image = run(names, backup_image(odd_image_), config);
        const ProcessResult log = run(names, archive_log(odd_log_), config);
        if (image.status != 0 && log.status != 0) {
            refusal_ = image.err + log.err;
            return share_entries() == before ? "refused" : "refused, leaving entries";
        }
        std::string seen = "stored (image " + std::to_string(image.status) + ", log " + std::to_string(log.status) + ")";
        const ProcessResult query = run(names, {"query", "images", kTimestamp}, config);
        size_t listed = 0;
        for (size_t at = 0; (at = query.out.find(std::string(kTimestamp) + "    ", at)) != std::string::npos; ++at)
            ++listed;
        seen += ", query lists " + std::to_string(listed);
        const std::string out = dir_ / "out";
        fs::remove_all(out);
        run(names, {"restore", "images", kTimestamp, "-d", out}, config);
        run(names, {"restore", "logs", "chain=1", "sequence=1", "-d", out}, config);
        seen += ", restore gets " + whose(out + "/1", odd_image_, sentinel_image_) + " image and " +
                whose(out + "/" + kLog, odd_log_, sentinel_log_) + " log";
        const ProcessResult deleted = run(names, {"--force", "delete", "images", kTimestamp}, config);
        const ProcessResult logs_deleted = run(names, {"--force", "delete", "logs", "chain=1", "sequence=1"}, config);
        seen += ", deletes answer " + std::to_string(deleted.status) + " and " + std::to_string(logs_deleted.status);
        seen += sentinel_whole() ? ", sentinel whole" : ", sentinel gone";
        size_t left = 0;
        for (const std::string &file : appliance_.files())
            left += file.find(kNode) == 0 || before.count(appliance_.host_path(file)) != 0 ? 0 : 1;
        seen += ", " + std::to_string(left) + " files left";
        return seen;
    }

    std::string sentinel_image_, sentinel_log_, odd_image_, odd_log_;
    std::string refusal_;   // what db2vtool said of the last refused writes
};

struct PatternCase {
    const char *field;    // as the refusal names it
    const char *option;   // -s, -i, -n, -a, or "override": SERVER_ID_GLOBAL_OVERRIDE
    const char *value;
    char held;            // the character a refusal names; 0: the name is stored
};

constexpr const char *kStored =
    "stored (image 0, log 0), query lists 1, restore gets own image and own log, deletes answer 0 and 0, sentinel "
    "whole, 0 files left";

// Each field's names are patterns that would match the sentinel's name in that field: "*", "?" in
// place of one character, a bracket expression, an escaped character; then a "%", which no
// lookup reads as anything but itself.
TEST_F(Db2vtoolPatternNames, APatternIsRefusedOnAWriteAndAPercentIsAName) {
    const PatternCase cases[] = {
        {"server ID", "-s", "*", '*'},          {"server ID", "-s", "?bhost", '?'},
        {"server ID", "-s", "[d]bhost", '['},   {"server ID", "-s", "\\dbhost", '\\'},
        {"server ID", "-s", "db%host", 0},      {"server ID", "override", "*", '*'},
        {"server ID", "override", "[d]bhost", '['},
        {"instance", "-i", "*", '*'},           {"instance", "-i", "db2inst?", '?'},
        {"instance", "-i", "[d]b2ins", '['},    {"instance", "-i", "\\db2inst", '\\'},
        {"instance", "-i", "db2%nst1", 0},
        {"database name", "-n", "*", '*'},      {"database name", "-n", "SAMPL?", '?'},
        {"database name", "-n", "[S]AMPLE", '['}, {"database name", "-n", "\\SAMPLE", '\\'},
        {"database name", "-n", "SAM%LE", 0},
        {"alias", "-a", "*", '*'},              {"alias", "-a", "SAMPL?", '?'},
        {"alias", "-a", "[S]AMPLE", '['},       {"alias", "-a", "\\SAMPLE", '\\'},
        {"alias", "-a", "SAM%LE", 0},
    };
    store_sentinel();
    for (const PatternCase &c : cases) {
        const std::string value = c.value;
        SCOPED_TRACE(std::string(c.field) + " " + c.option + " '" + value + "'");
        std::vector<std::string> names;
        std::string config;
        if (std::string(c.option) == "override") {
            config = dir_ / "override.conf";
            write_file(config, appliance_.plugin_config("DEBUG", "SERVER_ID_GLOBAL_OVERRIDE=" + value + "\n"));
        } else {
            names = {c.option, value};
        }
        // Image lookups take any database name under the alias: beside a sentinel of the same
        // alias a database name alone tells nothing apart. (db2vtool takes the alias for a
        // database name not given.)
        if (std::string(c.option) == "-n") names.insert(names.end(), {"-a", "ODDDB"});
        if (std::string(c.option) == "-a") names.insert(names.end(), {"-n", "SAMPLE"});
        const std::string seen = observe(names, config);
        if (c.held == 0) {
            EXPECT_EQ(seen, kStored);
        } else {
            EXPECT_EQ(seen, "refused") << refusal_;
            const std::string named = std::string("the ") + c.field + " '" + value + "'";
            EXPECT_NE(refusal_.find(named), std::string::npos) << refusal_;
            EXPECT_NE(refusal_.find(std::string("holds '") + c.held + "'"), std::string::npos) << refusal_;
            if (std::string(c.option) == "override")
                EXPECT_NE(refusal_.find("SERVER_ID_GLOBAL_OVERRIDE"), std::string::npos) << refusal_;
        }
        if (!sentinel_whole()) store_sentinel();
    }
    const std::string out = dir_ / "sentinel-out";
    ProcessResult r = run({}, {"restore", "images", kTimestamp, "-d", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(whose(out + "/1", odd_image_, sentinel_image_), "sentinel's");
}

// An image and a log stored under a server ID "*", and another pair under an alias "[S]AMPLE", as
// the plug-in stored them before it refused such writes, beside the sentinel (server dbhost, alias
// SAMPLE): each escaped name lists, restores and deletes its own objects, and nothing of the
// sentinel's.
TEST_F(Db2vtoolPatternNames, WhatWasStoredUnderAPatternBeforeIsReachedByItsEscapedNameAlone) {
    store_sentinel();
    struct Stored {
        std::vector<std::string> written;   // the names it is written under, then moved
        std::string from, to;               // the share paths moved
        std::vector<std::string> escaped;   // the names that reach it
    };
    const Stored cases[] = {
        {{"-s", "oddhost"}, "/db2-0-0-3/oddhost", "/db2-0-0-3/*", {"-s", "\\*"}},
        {{"-a", "ODDALIAS", "-n", "SAMPLE"}, "/db2-0-0-3/dbhost/db2inst1/SAMPLE/ODDALIAS",
         "/db2-0-0-3/dbhost/db2inst1/SAMPLE/[S]AMPLE", {"-a", "\\[S]AMPLE", "-n", "SAMPLE"}},
    };
    for (const Stored &c : cases) {
        SCOPED_TRACE(c.to);
        ProcessResult r = run(c.written, backup_image(odd_image_));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ((r = run(c.written, archive_log(odd_log_))).status, 0) << r.err;
        appliance_.restart({}, {}, [&] { move_in_share(appliance_, c.from, c.to); });
        r = run(c.escaped, {"query", "images", kTimestamp});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << "a header and one image:\n" << r.out;
        const std::string out = dir_ / "out";
        fs::remove_all(out);
        EXPECT_EQ((r = run(c.escaped, {"restore", "images", kTimestamp, "-d", out})).status, 0) << r.err;
        EXPECT_EQ((r = run(c.escaped, {"restore", "logs", "chain=1", "sequence=1", "-d", out})).status, 0) << r.err;
        EXPECT_EQ(whose(out + "/1", odd_image_, sentinel_image_), "own");
        EXPECT_EQ(whose(out + "/" + kLog, odd_log_, sentinel_log_), "own");
        EXPECT_EQ((r = run(c.escaped, {"--force", "delete", "images", kTimestamp})).status, 0) << r.out << r.err;
        EXPECT_EQ((r = run(c.escaped, {"--force", "delete", "logs", "chain=1", "sequence=1"})).status, 0)
            << r.out << r.err;
        EXPECT_TRUE(sentinel_whole());
        std::vector<std::string> left = appliance_.files();
        std::erase_if(left, [](const std::string &file) { return file.starts_with(kNode); });
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace db2vtool::test
