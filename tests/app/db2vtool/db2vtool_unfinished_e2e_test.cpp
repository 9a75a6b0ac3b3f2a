// Backups and log archives whose writer is still at work, or died at work (killed with
// SIGKILL, as a lost machine or a killed agent would leave them): db2vtool as the writer,
// fed through a pipe so that the test knows it is in the middle of its data, against a
// test appliance in this process. Nothing unfinished is ever listed, restored or
// retrieved; the last complete image is what a restore finds; and once a dead writer's grace
// has passed (short here) the appliance has finished what it left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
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
using kestran::test::TempDir;

constexpr const char *kUnfinishedT1 = "20240105060708";
constexpr const char *kUnfinishedT2 = "20240106060708";

bool is_marker(const std::string &name) {
    const std::string suffix = ".partial";
    return name.size() > suffix.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class UnfinishedWriter : public ApplianceFixture {
protected:
    // A grace far below a test's length: a dead writer's write is finished soon after its end.
    static appliance::Config short_grace() {
        appliance::Config config = config_for(Store::Double);
        config.writer_grace_ms = 100;
        return config;
    }
    UnfinishedWriter() : ApplianceFixture("db2vtool-unfinished-e2e", Store::Double, short_grace()) {
        blob_directory_ = store_.path();
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        if (feed_ >= 0) ::close(feed_);
    }

    std::string local(const std::string &name, const std::string &bytes) {
        std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }

    // Starts db2vtool with `words` and a pipe as its local file, and feeds it `first`. The
    // pipe opens once db2vtool has opened its session (and so its file on the appliance);
    // each write returns once db2vtool has taken all but a pipe's buffer of it.
    void start_fed(std::vector<std::string> words, const std::string &first) {
        const std::string fifo = dir_ / "feed";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        words.insert(words.end(), {"-x", fifo});
        writer_ = std::make_unique<BackgroundProcess>(vtool_argv(words), vtool_options(), output_.path());
        auto opened = std::async(std::launch::async, [fifo] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
        if (opened.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);   // frees the opener
            ::close(opened.get());
            ::close(release);
            FAIL() << "db2vtool never opened its local file: " << writer_->wait().err;
        }
        feed_ = opened.get();
        ASSERT_GE(feed_, 0) << std::strerror(errno);
        feed(first);
    }
    void feed(const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = ::write(feed_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "db2vtool stopped reading: " << std::strerror(errno);
            at += static_cast<size_t>(n);
        }
    }
    // Ends the fed data; the writer then commits.
    void close_feed() {
        ::close(feed_);
        feed_ = -1;
    }

    std::vector<std::string> names_in(const std::string &dir) const { return appliance_.names_in(dir); }
    // Waits until the appliance has finished what a dead writer left in `dir`: no marker there.
    void wait_finished(const std::string &dir) const {
        ASSERT_TRUE(wait_until([&] {
            const std::vector<std::string> names = names_in(dir);
            return std::none_of(names.begin(), names.end(), is_marker);
        })) << "a dead writer's marker in " << dir << " outlives its grace";
    }

    TempDir store_{"db2vtool-unfinished-blobs"};
    TempDir output_{"db2vtool-unfinished-output"};
    std::unique_ptr<BackgroundProcess> writer_;
    int feed_ = -1;
};

TEST_F(UnfinishedWriter, AKilledImageBackupIsNeverTakenForAnImage) {
    const std::string complete = sample_random_string(2 * 1024 * 1024 + 5, 1);
    ProcessResult r = vtool({"backup", "images", kUnfinishedT1, "-x", local("complete", complete)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    ASSERT_NO_FATAL_FAILURE(start_fed({"backup", "images", kUnfinishedT2}, sample_random_string(3 * 1024 * 1024, 2)));
    writer_->kill();
    EXPECT_EQ(writer_->wait().status, -1);
    // Until the grace has passed a restore says that a write is under way; then nothing is left.
    r = vtool({"restore", "images", kUnfinishedT2, "-d", dir_ / "at-once"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.err.find("API rc: 11, Vendor rc: 1012") != std::string::npos ||
                r.err.find("API rc: 6, Vendor rc: 1008") != std::string::npos)
        << r.err;
    const std::string killed_image = std::string(kNode) + "/FULL_BACKUP/" + kUnfinishedT2;
    ASSERT_NO_FATAL_FAILURE(wait_finished(killed_image));
    EXPECT_TRUE(names_in(killed_image).empty()) << "the new piece went with its image";

    r = vtool({"query", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(kUnfinishedT1) + "    1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kUnfinishedT2), std::string::npos) << r.out;

    const std::string out = dir_ / "latest";
    r = vtool({"restore", "images", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 files successfully restored."), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(out + "/1") == complete) << "the last complete image, byte for byte";

    r = vtool({"restore", "images", kUnfinishedT2, "-d", dir_ / "killed"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1008"), std::string::npos) << r.err;
}

TEST_F(UnfinishedWriter, AKilledLogArchiveIsNeverRetrieved) {
    const std::string complete = sample_random_string(300001, 3);
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=4", "-x", local("log4", complete)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    ASSERT_NO_FATAL_FAILURE(start_fed({"backup", "logs", "chain=1", "sequence=5"}, sample_random_string(1024 * 1024, 4)));
    writer_->kill();
    EXPECT_EQ(writer_->wait().status, -1);
    // A log never committed has no copy to retrieve, before the grace has passed and after.
    r = vtool({"restore", "logs", "chain=1", "sequence=5", "-d", dir_ / "at-once"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1008"), std::string::npos) << r.err;
    ASSERT_NO_FATAL_FAILURE(wait_finished(std::string(kNode) + "/LOG"));
    EXPECT_EQ(names_in(std::string(kNode) + "/LOG"), std::vector<std::string>{"C0000001_S0000004.LOG"});

    r = vtool({"query", "logs", "chain=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("C0000001_S0000004.LOG"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("S0000005"), std::string::npos) << r.out;

    r = vtool({"restore", "logs", "chain=1", "sequence=5", "-d", dir_ / "logs"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("API rc: 6, Vendor rc: 1008"), std::string::npos) << r.err;
    r = vtool({"restore", "logs", "chain=1", "sequence=4", "-d", dir_ / "logs"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir_ / "logs/C0000001_S0000004.LOG") == complete);
}

// Db2 archives a log again after its archive was killed, and backs an image up again under the
// same timestamp: once the appliance has finished the dead writer's write, the write again
// completes, and the object is listed and read back byte for byte.
TEST_F(UnfinishedWriter, ACompletedWriteAfterAKilledOneIsListedAndRead) {
    ASSERT_NO_FATAL_FAILURE(start_fed({"backup", "logs", "chain=1", "sequence=5"}, sample_random_string(1024 * 1024, 8)));
    writer_->kill();
    EXPECT_EQ(writer_->wait().status, -1);
    ::close(feed_);
    feed_ = -1;
    ::unlink((dir_ / "feed").c_str());
    ASSERT_NO_FATAL_FAILURE(start_fed({"backup", "images", kUnfinishedT2}, sample_random_string(3 * 1024 * 1024, 9)));
    writer_->kill();
    EXPECT_EQ(writer_->wait().status, -1);
    ASSERT_NO_FATAL_FAILURE(wait_finished(std::string(kNode) + "/LOG"));
    ASSERT_NO_FATAL_FAILURE(wait_finished(std::string(kNode) + "/FULL_BACKUP/" + kUnfinishedT2));

    const std::string log = sample_random_string(300001, 10), image = sample_random_string(2 * 1024 * 1024 + 7, 11);
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=5", "-x", local("log5", log)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = vtool({"backup", "images", kUnfinishedT2, "-x", local("image", image)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(std::string(kNode) + "/LOG"), std::vector<std::string>{"C0000001_S0000005.LOG"});
    EXPECT_EQ(names_in(std::string(kNode) + "/FULL_BACKUP/" + kUnfinishedT2), std::vector<std::string>{"001"});

    r = vtool({"query", "logs", "chain=1"});
    EXPECT_NE(r.out.find("C0000001_S0000005.LOG"), std::string::npos) << r.out;
    r = vtool({"query", "images"});
    EXPECT_NE(r.out.find(std::string(kUnfinishedT2) + "    1"), std::string::npos) << r.out;
    r = vtool({"restore", "logs", "chain=1", "sequence=5", "-d", dir_ / "logs"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir_ / "logs/C0000001_S0000005.LOG") == log);
    r = vtool({"restore", "images", kUnfinishedT2, "-d", dir_ / "restored"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir_ / "restored/1") == image);
}

// A backup again whose db2vtool was killed in its second piece leaves that piece marked, which
// hides the whole image until the appliance puts that piece's copy back; a backup of one piece
// after it commits its piece and then may find its image listed nowhere. It still takes the
// earlier pieces above its count, the dead writer's marker with them, or the piece put back: it
// succeeds, and the image is its one piece, now and after the appliance's next start.
TEST_F(UnfinishedWriter, AShorterBackupAfterAKilledOneTakesThePiecesAboveItsCount) {
    const std::string image = std::string(kNode) + "/FULL_BACKUP/" + kUnfinishedT2;
    ProcessResult r = vtool({"backup", "images", kUnfinishedT2, "-x", local("old1", sample_random_string(5000, 20)),
                             "-x", local("old2", sample_random_string(6000, 21))});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NO_FATAL_FAILURE(start_fed({"backup", "images", kUnfinishedT2, "-x", local("new1", sample_random_string(7000, 22))},
                                      sample_random_string(2 * 1024 * 1024, 23)));
    writer_->kill();
    EXPECT_EQ(writer_->wait().status, -1);

    const std::string shorter = sample_random_string(8000, 24);
    const std::string shorter_file = local("shorter", shorter);
    // Until the appliance has seen the killed writer's connection end and its grace pass, a
    // backup of the image is told that a write of it is under way (1012), and is tried again
    // as that answer asks.
    ASSERT_TRUE(wait_until([&] {
        r = vtool({"backup", "images", kUnfinishedT2, "-x", shorter_file});
        return r.err.find("Vendor rc: 1012") == std::string::npos;
    })) << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(names_in(image), std::vector<std::string>{"001"});
    for (const bool started_again : {false, true}) {
        SCOPED_TRACE(started_again ? "after a start" : "at once");
        if (started_again) appliance_.restart();
        const std::string out = dir_ / (started_again ? "again" : "now");
        r = vtool({"restore", "images", kUnfinishedT2, "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("1 files successfully restored."), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(out + "/1") == shorter);
    }
}

// Another process lists images while a backup is half way: the unfinished image is not
// listed, and the backup goes on to commit as if nothing had looked.
TEST_F(UnfinishedWriter, AQueryDuringABackupNeitherListsNorDisturbsIt) {
    ProcessResult r = vtool({"backup", "images", kUnfinishedT1, "-x", local("complete", sample_random_string(4000, 5))});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string first = sample_random_string(1024 * 1024, 6), rest = sample_random_string(700000, 7);

    ASSERT_NO_FATAL_FAILURE(start_fed({"backup", "images", kUnfinishedT2}, first));
    r = vtool({"query", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kUnfinishedT1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kUnfinishedT2), std::string::npos) << r.out;

    ASSERT_NO_FATAL_FAILURE(feed(rest));
    close_feed();
    ProcessResult backup = writer_->wait();
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_EQ(names_in(std::string(kNode) + "/FULL_BACKUP/" + kUnfinishedT2), std::vector<std::string>{"001"});
    r = vtool({"query", "images"});
    EXPECT_NE(r.out.find(std::string(kUnfinishedT2) + "    1"), std::string::npos) << r.out;
    r = vtool({"restore", "images", kUnfinishedT2, "-d", dir_ / "restored"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir_ / "restored/1") == first + rest);
}

// Without a host and a share to reach, db2vtool fails before anything is contacted.
TEST_F(UnfinishedWriter, NoHostAndShareFailsTheSession) {
    kestran::test::write_file(dir_ / "plugin.conf", std::string("USERNAME=") +
                                                        kestran::test::RunningAppliance::kUser +
                                                        "\nPASSWORD=x\nREMOTE=" + appliance_.address() + "\n");
    ProcessResult r = vtool({"query", "images"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("API rc: 2, Vendor rc: 1003"), std::string::npos) << r.err;
    EXPECT_EQ(appliance_.connections(), 0u);
}

}  // namespace
}  // namespace db2vtool::test
