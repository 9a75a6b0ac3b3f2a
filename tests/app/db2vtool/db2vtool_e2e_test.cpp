// db2vtool run as a program through the test plug-in (the shipped plug-in's objects with
// the store client double) against a test appliance in this process: images and logs
// placed in the appliance's share are listed and deleted as an operator would, the
// deletes with their prompt.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/db2vtool/appliance_fixture.h"

namespace db2vtool::test {
namespace {

constexpr const char *T1 = "20240101120000";
constexpr const char *T2 = "20240102120000";
constexpr const char *T3 = "20240103120000";

class Db2vtoolOnAppliance : public ApplianceFixture {
protected:
    Db2vtoolOnAppliance() : ApplianceFixture("db2vtool-e2e", Store::Double, keeping_marks()) {}

    // A mark a db2vtool run leaves (the marker of a refused delete) stays while the test looks
    // at it: the appliance's grace for a gone writer outlasts any test, at any load.
    static appliance::Config keeping_marks() {
        appliance::Config config = config_for(Store::Double);
        config.writer_grace_ms = 3600000;
        return config;
    }

    std::string piece(const char *timestamp, int n, const char *type = "FULL_BACKUP") const {
        return std::string(kNode) + "/" + type + "/" + timestamp + "/00" + std::to_string(n);
    }
    std::string log(const char *name) const { return std::string(kNode) + "/LOG/" + name; }

    void place_image(const char *timestamp, int pieces, const char *type = "FULL_BACKUP") {
        for (int n = 1; n <= pieces; ++n) appliance_.place_file(piece(timestamp, n, type), "piece");
    }
};

TEST_F(Db2vtoolOnAppliance, QueryImagesNewestFirst) {
    place_image(T1, 3);
    place_image(T2, 1);
    place_image(T3, 2, "DB_INCR_BACKUP");
    ProcessResult r = vtool({"query", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     timestamp         #files\n"
              "SAMPLE      SAMPLE      20240103120000    2\n"
              "SAMPLE      SAMPLE      20240102120000    1\n"
              "SAMPLE      SAMPLE      20240101120000    3\n"
              "\n");

    r = vtool({"query", "images", "20240102"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     timestamp         #files\n"
              "SAMPLE      SAMPLE      20240102120000    1\n"
              "\n");
    EXPECT_EQ(appliance_.files().size(), 6u) << "a query changes nothing";
}

TEST_F(Db2vtoolOnAppliance, QueryLogsOfAChainInOrder) {
    for (const char *name : {"C0000001_S0000003.LOG", "C0000001_S0000001.LOG", "C0000000_S0000007.LOG",
                             "C0000001_S0000002.LOG"})
        appliance_.place_file(log(name), "log");
    ProcessResult r = vtool({"query", "logs", "chain=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     filename\n"
              "SAMPLE      SAMPLE      C0000001_S0000001.LOG\n"
              "SAMPLE      SAMPLE      C0000001_S0000002.LOG\n"
              "SAMPLE      SAMPLE      C0000001_S0000003.LOG\n"
              "\n");

    r = vtool({"query", "logs", "chain=1", "sequence=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     filename\n"
              "SAMPLE      SAMPLE      C0000001_S0000002.LOG\n"
              "SAMPLE      SAMPLE      C0000001_S0000003.LOG\n"
              "\n");
}

TEST_F(Db2vtoolOnAppliance, QueriesOfAnEmptyShareReportThePluginsCodes) {
    ProcessResult r = vtool({"query", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("API rc: 11, Vendor rc: 6001\n"), std::string::npos) << r.err;

    appliance_.place_directory(std::string(kNode) + "/LOG");
    r = vtool({"query", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1007\n"), std::string::npos) << r.err;
    r = vtool({"query", "logs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1007\n"), std::string::npos) << r.err;
}

// At the most detailed level, no configured secret reaches the log: not the password, not a
// configuration line that lacks its "=". (A password in the vendor options text, which
// db2vtool cannot carry, is the plug-in driver's test.)
TEST_F(Db2vtoolOnAppliance, NoSecretReachesTheLog) {
    place_image(T1, 1);
    kestran::test::write_file(dir_ / "f.conf", "REMOTE=" + appliance_.address() + ":" +
                                                   kestran::test::RunningAppliance::kShare +
                                                   "\nUSERNAME=" + kestran::test::RunningAppliance::kUser +
                                                   "\nPASSWORD=" + kestran::test::RunningAppliance::kPassword +
                                                   "\nDEBUG_LEVEL=TRACE1\nPASSWORD Secret1\n");
    config_ = dir_ / "f.conf";
    ProcessResult r = vtool({"query", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(T1), std::string::npos);

    std::string logs;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ / ".local")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(logs.find("Got an error: Error parsing config file"), std::string::npos) << logs;
    for (const char *secret : {"Secret1", kestran::test::RunningAppliance::kPassword})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(Db2vtoolOnAppliance, DeleteImagesAsksForEach) {
    place_image(T1, 2);
    place_image(T2, 1);
    place_image(T3, 3);
    ProcessResult r = vtool({"delete", "images"}, "yes\nno\nyes\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240103120000\n"
              "Really delete? (yes/NO/cancel): Deleting...\n"
              "Success, deleted image with timestamp 20240103120000.\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240102120000\n"
              "Really delete? (yes/NO/cancel): File  not deleted.\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240101120000\n"
              "Really delete? (yes/NO/cancel): Deleting...\n"
              "Success, deleted image with timestamp 20240101120000.\n"
              "\n");
    EXPECT_EQ(appliance_.files(), std::vector<std::string>{piece(T2, 1)});
    // The timestamp directories of the deleted images are gone; their type directory stays.
    EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/" + T1));
    EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/" + T3));
    EXPECT_TRUE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP"));

    r = vtool({"--force", "delete", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(appliance_.files().empty());
}

TEST_F(Db2vtoolOnAppliance, DeleteLogsAsksForEachAndStopsOnCancel) {
    for (const char *name : {"C0000001_S0000001.LOG", "C0000001_S0000002.LOG", "C0000001_S0000003.LOG"})
        appliance_.place_file(log(name), "log");
    ProcessResult r = vtool({"delete", "logs", "chain=1"}, "yes\ncancel\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "DB: SAMPLE Alias: SAMPLE Log: C0000001_S0000001.LOG\n"
              "Really delete? (yes/NO/cancel): Deleting...\n"
              "Success, deleted log C0000001_S0000001.LOG.\n"
              "DB: SAMPLE Alias: SAMPLE Log: C0000001_S0000002.LOG\n"
              "Really delete? (yes/NO/cancel): File C0000001_S0000002.LOG not deleted.\n"
              "Stopping...\n");
    EXPECT_EQ(appliance_.files(),
              (std::vector<std::string>{log("C0000001_S0000002.LOG"), log("C0000001_S0000003.LOG")}));

    // Forced: each remaining log once, though the plug-in hands the last one out twice.
    r = vtool({"--force", "delete", "logs", "chain=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(appliance_.files().empty());
    EXPECT_TRUE(appliance_.exists(std::string(kNode) + "/LOG")) << "log directories stay";
}

TEST_F(Db2vtoolOnAppliance, RefusedDeleteIsReported) {
    place_image(T1, 2);
    place_image(T2, 1);
    appliance_.add_fault("MI_UNLINK status MI_STS_EPERM after 2 times 1");
    ProcessResult r = vtool({"--force", "delete", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Success, deleted image with timestamp 20240102120000.\n"), std::string::npos) << r.out;
    // The plug-in's reason follows, from its log: what it logged during the refused delete.
    EXPECT_EQ(r.err.rfind("Failure, Unable to delete image with timestamp 20240101120000.\n"
                          "The plug-in's log " + dir_.path() + "/.local/share/KESTRAN-db2-backup/logs/Db2.log says:\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("MI_STS_EPERM"), std::string::npos) << r.err;
    // The newer image and the first piece of the older went; the marker the delete put beside
    // the older's pieces stays with the second, so that no query lists an image lacking a piece.
    const std::vector<std::string> files = appliance_.files();
    ASSERT_EQ(files.size(), 2u);
    const std::string directory = piece(T1, 2).substr(0, piece(T1, 2).rfind('/') + 1);
    EXPECT_TRUE(files[0].starts_with(directory + ".001.") && files[0].ends_with(".partial")) << files[0];
    EXPECT_EQ(files[1], piece(T1, 2));
    r = vtool({"query", "images"});
    EXPECT_EQ(r.out.find("20240101120000"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace db2vtool::test
