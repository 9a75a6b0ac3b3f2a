// A restore beside a change of what it restores, through db2vtool and the shipped plug-in against
// an appliance in this process, whose threads meet here (the management service's, the store
// server's, the giving back of references): an image restored beside its delete and beside a
// backup again under its timestamp, a log retrieved beside its archive again. The restore writes
// into a FIFO that the test reads, so the test holds it at chosen moments: as soon as it has
// begun to write (the piece is open, its retrieve at work), and a mebibyte later. At each moment
// the other call runs to its end while the restore waits, and a query beside it is answered;
// then the restore gets the copy it began with, whole, and once it has ended the pool counts
// exactly the holds of the share's files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/pool_references.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/file_store.h"

namespace db2vtool::test {
namespace {

using kestran::test::sample_random_string;
using kestran::test::write_file;

[[maybe_unused]] ::testing::Environment *const libraries =
    ::testing::AddGlobalTestEnvironment(new StoreLibraries("db2vtool_tests_threaded"));

// Generous: the appliance and db2vtool may run under ThreadSanitizer on a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(180);
constexpr size_t kMebibyte = 1 << 20;

// The reading end of a FIFO a restore writes its file into, read at the test's pace.
class HeldReader {
public:
    explicit HeldReader(const std::string &path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        // Without O_NONBLOCK the open would wait for the writer, which opens after its lookup.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
    }
    ~HeldReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldReader(const HeldReader &) = delete;
    HeldReader &operator=(const HeldReader &) = delete;

    // Reads until `total` bytes have come, or the writer has closed; whether either happened
    // within the deadline.
    bool read_until(size_t total) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        std::vector<char> buffer(64 * 1024);
        while (bytes.size() < total && !ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const size_t want = std::min(buffer.size(), total - bytes.size());
            const ssize_t got = ::read(fd_, buffer.data(), want);
            if (got > 0) bytes.append(buffer.data(), static_cast<size_t>(got));
            // A FIFO reads 0 only once a writer has come and gone: the poll said it is ready.
            if (got == 0) ended = true;
            if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
        }
        return true;
    }
    // Waits until the writer has written its first bytes, without reading them.
    bool written() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1;
    }

    std::string bytes;
    bool ended = false;

private:
    int fd_ = -1;
};

class Db2vtoolBeside : public ApplianceFixture {
protected:
    Db2vtoolBeside() : ApplianceFixture("db2vtool-beside", Store::Appliance) {}

    // A read-ahead of one mebibyte: a restore the test holds has a retrieve open for the rest.
    void SetUp() override { write_file(dir_ / "plugin.conf", appliance_.plugin_config("ERROR", "READ_CACHE_SIZE=1\n")); }

    std::string local(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ / name;
        write_file(path, bytes);
        return path;
    }
    void run_ok(const std::vector<std::string> &words) {
        const ProcessResult r = vtool(words);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Restores `target` ("images" at kImage, or the log) into a FIFO, holds it once it has begun
    // to write and again after `held_at` bytes, runs `other` and a query, then reads the rest:
    // the restore gets `copy`, whole. Then, once the references the other call gave back have
    // gone, the pool counts exactly the holds.
    void restore_beside(bool log, size_t held_at, const std::string &copy, const std::function<void()> &other) {
        const std::string out = dir_ / ("out-" + std::to_string(++restores_));
        std::filesystem::create_directories(out);
        HeldReader reader(out + (log ? "/C0000001_S0000001.LOG" : "/1"));
        const std::vector<std::string> words =
            log ? std::vector<std::string>{"restore", "logs", "chain=1", "sequence=1", "-d", out}
                : std::vector<std::string>{"restore", "images", kImage, "-d", out};
        BackgroundProcess restore(vtool_argv(words), vtool_options(), out);
        ASSERT_TRUE(reader.written()) << "the restore never began to write";
        ASSERT_TRUE(reader.read_until(held_at));
        ASSERT_FALSE(reader.ended);
        // The restore waits on the FIFO with its piece open: the other call ends beside it, and
        // the appliance answers a query meanwhile.
        ASSERT_NO_FATAL_FAILURE(other());
        const ProcessResult query =
            vtool(log ? std::vector<std::string>{"query", "logs", "chain=1"} : std::vector<std::string>{"query", "images"});
        EXPECT_EQ(query.status, 0) << query.out << query.err;
        EXPECT_TRUE(reader.read_until(SIZE_MAX)) << "the restore did not end";
        if (!reader.ended) restore.kill();
        const ProcessResult ended = restore.wait();
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        EXPECT_EQ(reader.bytes.size(), copy.size());
        EXPECT_TRUE(reader.bytes == copy) << "the restore gets another copy than the one it began with";
        expect_references_settle();
    }

    // What the other call gave back goes once the restore has closed; then the pool counts
    // exactly the holds of the share's files.
    void expect_references_settle() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (appliance_.app().files().releases_waiting() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(appliance_.app().files().releases_waiting(), 0u) << "references wait after the restore ended";
        const std::map<std::string, uint64_t> held = share_holds(appliance_);
        EXPECT_EQ(pool_counts(appliance_, held), held);
    }

    static constexpr const char *kImage = "20240404040404";
    int restores_ = 0;
};

// Two moments of each: the restore has begun to write, and a mebibyte later.
constexpr size_t kMoments[] = {0, kMebibyte};

TEST_F(Db2vtoolBeside, ARestoreBesideADeleteGetsTheCopyItBeganWith) {
    // Another image, so that a query beside the delete has something to list.
    ASSERT_NO_FATAL_FAILURE(run_ok({"backup", "images", "20240101010101", "-x", local("other", "another image")}));
    for (const size_t moment : kMoments) {
        SCOPED_TRACE(moment);
        const std::string copy = sample_random_string(4 * kMebibyte, 20 + moment);
        ASSERT_NO_FATAL_FAILURE(run_ok({"backup", "images", kImage, "-x", local("copy", copy)}));
        restore_beside(false, moment, copy, [&] { run_ok({"--force", "delete", "images", kImage}); });
        EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/" + kImage + "/001"));
    }
}

TEST_F(Db2vtoolBeside, ARestoreBesideABackupAgainGetsTheCopyItBeganWith) {
    std::string copy = sample_random_string(4 * kMebibyte, 30);
    ASSERT_NO_FATAL_FAILURE(run_ok({"backup", "images", kImage, "-x", local("copy", copy)}));
    for (const size_t moment : kMoments) {
        SCOPED_TRACE(moment);
        // Of another length each time: a restore served the new copy's records would show it.
        const std::string again = sample_random_string(copy.size() == 4 * kMebibyte ? 5 * kMebibyte : 4 * kMebibyte,
                                                       31 + moment);
        restore_beside(false, moment, copy,
                       [&] { run_ok({"backup", "images", kImage, "-x", local("again", again)}); });
        copy = again;
    }
    const std::string out = dir_ / "last";
    run_ok({"restore", "images", kImage, "-d", out});
    EXPECT_TRUE(kestran::test::read_file(out + "/1") == copy) << "the backup beside the restore is what is stored";
}

TEST_F(Db2vtoolBeside, ALogRetrievedBesideItsArchiveAgainGetsTheCopyItBeganWith) {
    std::string copy = sample_random_string(4 * kMebibyte, 40);
    ASSERT_NO_FATAL_FAILURE(run_ok({"backup", "logs", "chain=1", "sequence=1", "-x", local("log", copy)}));
    for (const size_t moment : kMoments) {
        SCOPED_TRACE(moment);
        const std::string again = sample_random_string(copy.size() == 4 * kMebibyte ? 5 * kMebibyte : 4 * kMebibyte,
                                                       41 + moment);
        restore_beside(true, moment, copy,
                       [&] { run_ok({"backup", "logs", "chain=1", "sequence=1", "-x", local("again", again)}); });
        copy = again;
    }
}

}  // namespace
}  // namespace db2vtool::test
