// db2vtool backs up and restores images and logs through the test plug-in (the shipped
// plug-in's objects with the store client double, its BLOBs in a directory of this test)
// against a test appliance in this process; what comes back is byte for byte what went in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::TempDir;

std::string contents(size_t length, unsigned seed) {
    const std::vector<uint8_t> bytes = kestran::test::sample_random(length, seed);
    return std::string(bytes.begin(), bytes.end());
}

class Db2vtoolBackupRestore : public ApplianceFixture {
protected:
    Db2vtoolBackupRestore() : ApplianceFixture("db2vtool-store-e2e") { blob_directory_ = store_.path(); }

    std::string local(const std::string &name, const std::string &bytes) {
        std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }

    TempDir store_{"db2vtool-store-blobs"};
};

TEST_F(Db2vtoolBackupRestore, ImagePiecesRoundTrip) {
    const std::string one = contents(3 * 1024 * 1024 + 17, 1), two = contents(100, 2), three;
    ProcessResult r = vtool({"backup", "images", "20240105060708", "-x", local("one", one), "-x", local("two", two),
                             "-x", local("three", three)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/20240105060708/003"));

    r = vtool({"query", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("20240105060708    3"), std::string::npos) << r.out;

    const std::string out = dir_ / "restored";
    r = vtool({"restore", "images", "20240105060708", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 files successfully restored."), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(out + "/1") == one);
    EXPECT_TRUE(read_file(out + "/2") == two);
    EXPECT_TRUE(read_file(out + "/3") == three);
}

TEST_F(Db2vtoolBackupRestore, LogRoundTrip) {
    const std::string bytes = contents(600001, 3);
    ProcessResult r = vtool({"backup", "logs", "chain=4", "sequence=12", "-x", local("log", bytes)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(appliance_.exists(std::string(kNode) + "/LOG/C0000004_S0000012.LOG"));

    const std::string out = dir_ / "logs";
    r = vtool({"restore", "logs", "chain=4", "sequence=12", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out + "/C0000004_S0000012.LOG") == bytes);
}

// A store that refuses the backup's last step: db2vtool reports the failed commit and
// nothing of the image stays on the appliance.
TEST_F(Db2vtoolBackupRestore, FailedCommitLeavesNothing) {
    kestran::test::write_file(store_ / "faults", "zeda2_store_tag=0x7b500fa*1");
    ProcessResult r = vtool({"backup", "images", "20240105060708", "-x", local("one", contents(5000, 4))});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/20240105060708/001"));
}

}  // namespace
}  // namespace db2vtool::test
