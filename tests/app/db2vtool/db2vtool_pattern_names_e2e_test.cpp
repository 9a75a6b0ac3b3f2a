// Names that a lookup would take for a pattern ("*", "?", "[", "\") in each field db2vtool gives,
// beside a sentinel stored under the usual names with the same timestamp and log: a backup or an
// archive refuses them before anything is stored, naming the field and the character (and the
// option the server ID came from); "%" is a name like any other, stored, listed, restored and
// deleted by its own name, the sentinel whole. An object stored under such a name before writes
// refused them is reached by the escaped name ("\[h]" finds "[h]"), and only it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

constexpr const char *kPatternTimestamp = "20240601020304";
constexpr const char *kPatternLog = "C0000001_S0000001.LOG";

class Db2vtoolPatternNames : public ApplianceFixture {
protected:
    Db2vtoolPatternNames() : ApplianceFixture("db2vtool-pattern-names") { blob_directory_ = store_.path(); }

    void SetUp() override {
        ApplianceFixture::SetUp();
        sentinel_image_ = local("sentinel-image", kestran::test::sample_random_string(30000, 1));
        sentinel_log_ = local("sentinel-log", kestran::test::sample_random_string(20000, 2));
        odd_image_ = local("odd-image", kestran::test::sample_random_string(30000, 3));
        odd_log_ = local("odd-log", kestran::test::sample_random_string(20000, 4));
    }

    std::string local(const std::string &name, const std::string &bytes) const {
        write_file(dir_ / name, bytes);
        return dir_ / name;
    }
    // db2vtool with `names` (options after the fixture's, which they replace) before `words`,
    // through `config` when one is given.
    ProcessResult run(const std::vector<std::string> &names, const std::vector<std::string> &words,
                      const std::string &config = "") {
        std::vector<std::string> all = names;
        all.insert(all.end(), words.begin(), words.end());
        config_ = config;
        ProcessResult r = vtool(all);
        config_.clear();
        return r;
    }
    std::set<std::string> share_entries() const {
        std::set<std::string> entries;
        for (const auto &entry : fs::recursive_directory_iterator(appliance_.host_path("/")))
            entries.insert(entry.path().string());
        return entries;
    }
    static std::vector<std::string> backup_image(const std::string &file) {
        return {"backup", "images", kPatternTimestamp, "-x", file};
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
        return appliance_.exists(std::string(kNode) + "/FULL_BACKUP/" + kPatternTimestamp + "/001") &&
               appliance_.exists(std::string(kNode) + "/LOG/" + kPatternLog);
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
        const ProcessResult query = run(names, {"query", "images", kPatternTimestamp}, config);
        size_t listed = 0;
        for (size_t at = 0; (at = query.out.find(std::string(kPatternTimestamp) + "    ", at)) != std::string::npos; ++at)
            ++listed;
        seen += ", query lists " + std::to_string(listed);
        const std::string out = dir_ / "out";
        fs::remove_all(out);
        run(names, {"restore", "images", kPatternTimestamp, "-d", out}, config);
        run(names, {"restore", "logs", "chain=1", "sequence=1", "-d", out}, config);
        seen += ", restore gets " + whose(out + "/1", odd_image_, sentinel_image_) + " image and " +
                whose(out + "/" + kPatternLog, odd_log_, sentinel_log_) + " log";
        const ProcessResult deleted = run(names, {"--force", "delete", "images", kPatternTimestamp}, config);
        const ProcessResult logs_deleted = run(names, {"--force", "delete", "logs", "chain=1", "sequence=1"}, config);
        seen += ", deletes answer " + std::to_string(deleted.status) + " and " + std::to_string(logs_deleted.status);
        seen += sentinel_whole() ? ", sentinel whole" : ", sentinel gone";
        size_t left = 0;
        for (const std::string &file : appliance_.files())
            left += file.find(kNode) == 0 || before.count(appliance_.host_path(file)) != 0 ? 0 : 1;
        seen += ", " + std::to_string(left) + " files left";
        return seen;
    }

    kestran::test::TempDir store_{"db2vtool-pattern-names-store"};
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
    ProcessResult r = run({}, {"restore", "images", kPatternTimestamp, "-d", out});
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
        r = run(c.escaped, {"query", "images", kPatternTimestamp});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << "a header and one image:\n" << r.out;
        const std::string out = dir_ / "out";
        fs::remove_all(out);
        EXPECT_EQ((r = run(c.escaped, {"restore", "images", kPatternTimestamp, "-d", out})).status, 0) << r.err;
        EXPECT_EQ((r = run(c.escaped, {"restore", "logs", "chain=1", "sequence=1", "-d", out})).status, 0) << r.err;
        EXPECT_EQ(whose(out + "/1", odd_image_, sentinel_image_), "own");
        EXPECT_EQ(whose(out + "/" + kPatternLog, odd_log_, sentinel_log_), "own");
        EXPECT_EQ((r = run(c.escaped, {"--force", "delete", "images", kPatternTimestamp})).status, 0) << r.out << r.err;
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
