// db2vtool backs up and restores images and logs through the shipped plug-in against a test
// appliance in this process that serves the store: what comes back is byte for byte what
// went in; a second generation of an image (a database's, or a tar stream's) sends little
// beyond what changed; a store connection that drops in the middle of a backup fails that
// backup cleanly and the next one works; an image or log written again under its name holds
// the second stream only. A store that refuses the last step comes from the test plug-in's
// store client double.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::sample_random_string;
using kestran::test::read_file;
using kestran::test::SampleImage;
using kestran::test::TempDir;

[[maybe_unused]] ::testing::Environment *const libraries =
    ::testing::AddGlobalTestEnvironment(new StoreLibraries("db2vtool_tests_e2e"));

std::string image_bytes(uint64_t size, int generation) { return SampleImage(size, generation).text(); }

class Db2vtoolBackupRestore : public ApplianceFixture {
protected:
    Db2vtoolBackupRestore() : ApplianceFixture("db2vtool-store-e2e", Store::Appliance) {}

    std::string local(const std::string &name, const std::string &bytes) {
        std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }
    // Backs up `path` as the one piece of the image `timestamp`; the bytes the plug-in's store
    // streams sent for it, as it logged them.
    uint64_t backup(const std::string &timestamp, const std::string &path) {
        const size_t logged = plugin_log().size();
        ProcessResult r = vtool({"backup", "images", timestamp, "-x", path});
        EXPECT_EQ(r.status, 0) << r.out << r.err << errors_in(plugin_log().substr(logged));
        return sent_since(logged);
    }
    // Restores the image `timestamp` and says whether it is `expected`.
    bool restores_as(const std::string &timestamp, const std::string &expected) {
        const std::string out = dir_ / ("restored-" + timestamp);
        ProcessResult r = vtool({"restore", "images", timestamp, "-d", out});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_file(out + "/1") == expected;
    }
    std::string plugin_log() const { return plugin_log_text(dir_.path()); }
    // The ERROR lines of a piece of the plug-in's log, with the lines that continue them.
    static std::string errors_in(const std::string &text) {
        std::string out;
        bool inside = false;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.rfind("ERROR", 0) == 0) inside = true;
            else if (!line.empty() && line[0] != ' ') inside = false;
            if (inside) out += line + "\n";
            at = end + 1;
        }
        return out;
    }
    // The sum of "actual_tx" over the store streams the plug-in logged after the first
    // `from` bytes of its log.
    uint64_t sent_since(size_t from) const { return plugin_bytes_sent(plugin_log().substr(from)); }
};

TEST_F(Db2vtoolBackupRestore, ImagePiecesRoundTrip) {
    const std::string one = sample_random_string(3 * 1024 * 1024 + 17, 1), two = sample_random_string(100, 2), three;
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
    const std::string bytes = sample_random_string(600001, 3);
    ProcessResult r = vtool({"backup", "logs", "chain=4", "sequence=12", "-x", local("log", bytes)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(appliance_.exists(std::string(kNode) + "/LOG/C0000004_S0000012.LOG"));

    const std::string out = dir_ / "logs";
    r = vtool({"restore", "logs", "chain=4", "sequence=12", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out + "/C0000004_S0000012.LOG") == bytes);
}

// A suite of its own, so that it runs beside the one above rather than after it.
class Db2vtoolWrittenAgain : public Db2vtoolBackupRestore {};

// A name written again holds only the second stream: an image backed up twice under one
// timestamp and a log archived twice under one name, the second shorter each time, restore
// as the second, not as the second followed by the first one's tail.
TEST_F(Db2vtoolWrittenAgain, ANameWrittenAgainHoldsOnlyTheSecondStream) {
    const std::string long_image = sample_random_string(400 * 1024, 11), short_image = sample_random_string(100 * 1024, 12);
    backup("20240107060708", local("long-image", long_image));
    backup("20240107060708", local("short-image", short_image));
    EXPECT_TRUE(restores_as("20240107060708", short_image));

    const std::string long_log = sample_random_string(300 * 1024, 13), short_log = sample_random_string(70 * 1024, 14);
    for (const std::string *log : {&long_log, &short_log}) {
        ProcessResult r = vtool({"backup", "logs", "chain=5", "sequence=3", "-x", local("log", *log)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::string out = dir_ / "logs-again";
    ProcessResult r = vtool({"restore", "logs", "chain=5", "sequence=3", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out + "/C0000005_S0000003.LOG") == short_log);
}

// The next backup of a database whose pages changed here and there, and into which a few
// runs were inserted, sends the changed blocklets only; both backups restore.
TEST_F(Db2vtoolBackupRestore, SecondGenerationSendsLittleAndBothRestore) {
    const uint64_t size = 24 << 20;
    const std::string first = image_bytes(size, 1), second = image_bytes(size, 2);
    const uint64_t sent_first = backup("20240105060708", local("first", first));
    const uint64_t sent_second = backup("20240106060708", local("second", second));
    EXPECT_GT(sent_first, size / 10) << "the first generation is new";
    EXPECT_LT(sent_second, size / 10) << "the second sends the rewritten pages and the runs around each insertion";
    EXPECT_LT(sent_second * 3, sent_first);
    EXPECT_TRUE(restores_as("20240105060708", first));
    EXPECT_TRUE(restores_as("20240106060708", second));
}

// What was backed up is kept in the appliance's pool: after a stop and a start on the same
// directory, the image and the log restore byte for byte, and the next generation still
// sends only what changed.
TEST_F(Db2vtoolBackupRestore, BackupsSurviveAnApplianceRestart) {
    const uint64_t size = 12 << 20;
    const std::string first = image_bytes(size, 1), second = image_bytes(size, 2);
    const std::string log = sample_random_string(300007, 4);
    const uint64_t sent_first = backup("20240105060708", local("first", first));
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("log", log)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    appliance_.restart();

    EXPECT_TRUE(restores_as("20240105060708", first));
    const std::string out = dir_ / "logs";
    r = vtool({"restore", "logs", "chain=1", "sequence=5", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out + "/C0000001_S0000005.LOG") == log);
    const uint64_t sent_second = backup("20240106060708", local("second", second));
    EXPECT_LT(sent_second * 3, sent_first) << "the restarted pool still holds the first generation's blocklets";
    EXPECT_TRUE(restores_as("20240106060708", second));
}

// An image that is a tar stream of files: its second generation (one file changed in place,
// one file added) dedupes against the first, and both restore.
TEST_F(Db2vtoolBackupRestore, TarStreamSecondGenerationDedupes) {
    const std::string files = dir_ / "files";
    std::filesystem::create_directories(files);
    for (int k = 0; k < 6; ++k) {
        kestran::test::write_file(files + "/table" + std::to_string(k),
                                  SampleImage((2 << 20) + 4096 * k + 123, 1, 20 + k).text());
    }
    auto tar = [&](const std::string &out) {
        const std::string command = "tar --format=pax -cf '" + out + "' -C '" + files + "' .";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    const std::string first_tar = dir_ / "first.tar", second_tar = dir_ / "second.tar";
    ASSERT_NO_FATAL_FAILURE(tar(first_tar));
    // Table 2 rewrites a few pages; a new table joins between the others.
    std::string changed = read_file(files + "/table2");
    for (size_t page : {7u, 8u, 200u}) changed.replace(page * 4096, 4096, sample_random_string(4096, static_cast<unsigned>(page)));
    kestran::test::write_file(files + "/table2", changed);
    kestran::test::write_file(files + "/table25", sample_random_string(100000, 9));
    ASSERT_NO_FATAL_FAILURE(tar(second_tar));

    const uint64_t sent_first = backup("20240105060708", first_tar);
    const uint64_t sent_second = backup("20240106060708", second_tar);
    const uint64_t size = std::filesystem::file_size(second_tar);
    EXPECT_GT(sent_first, size / 10);
    EXPECT_LT(sent_second, size / 10);
    EXPECT_TRUE(restores_as("20240105060708", read_file(first_tar)));
    EXPECT_TRUE(restores_as("20240106060708", read_file(second_tar)));
}

// The store connection drops while db2vtool is still handing the image over: the backup fails
// with an error and leaves no piece, and the next backup works.
TEST_F(Db2vtoolBackupRestore, DroppedStoreConnectionFailsTheBackupAndTheNextWorks) {
    const std::string bytes = image_bytes(48 << 20, 1);
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess backup(vtool_argv({"backup", "images", "20240105060708", "-x", fifo}), vtool_options(),
                             dir_.path());
    // db2vtool opens its input once its session stands, with the store connected.
    const int fd = open_writer_when_read(fifo);
    ASSERT_GE(fd, 0) << "db2vtool never opened its input";
    const size_t half = bytes.size() / 2;
    EXPECT_TRUE(write_all(fd, bytes.data(), half));
    EXPECT_GE(drop_store_connections(appliance_.address()), 1u);
    write_all(fd, bytes.data() + half, bytes.size() - half);   // may find db2vtool gone
    ::close(fd);
    ProcessResult r = backup.wait();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/20240105060708/001"));

    const std::string path = local("image", bytes);
    r = vtool({"backup", "images", "20240106060708", "-x", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(restores_as("20240106060708", bytes));
}

// Faults of the store client itself, from the test plug-in.
class Db2vtoolStoreFaults : public ApplianceFixture {
protected:
    Db2vtoolStoreFaults() : ApplianceFixture("db2vtool-store-faults", Store::Double) {
        blob_directory_ = store_.path();
    }
    TempDir store_{"db2vtool-store-blobs"};
};

// A store that refuses the backup's last step: db2vtool reports the failed commit and
// nothing of the image stays on the appliance.
TEST_F(Db2vtoolStoreFaults, FailedCommitLeavesNothing) {
    kestran::test::write_file(store_ / "faults", "zeda2_store_tag=0x7b500fa*1");
    const std::string path = dir_ / "one";
    kestran::test::write_file(path, sample_random_string(5000, 4));
    ProcessResult r = vtool({"backup", "images", "20240105060708", "-x", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/20240105060708/001"));
}

}  // namespace
}  // namespace db2vtool::test
