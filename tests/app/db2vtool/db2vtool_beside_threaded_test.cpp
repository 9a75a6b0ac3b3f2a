// A restore beside a change of what it restores, through db2vtool and the shipped plug-in against
// an appliance in this process, whose threads meet here (the management service's, the store
// server's, the giving back of references): an image restored beside its delete and beside a
// backup again under its timestamp, a log retrieved beside its archive again. The restore writes
// into a FIFO that the test reads, so the test holds it at chosen moments: as soon as it has
// begun to write (the piece is open, its retrieve at work), and a mebibyte later. At each moment
// the other call runs to its end while the restore waits, and a query beside it is answered;
// then the restore gets the copy it began with, whole, and once it has ended the pool counts
// exactly the holds of the share's files.
//
// And a restore or retrieve that has found its name, then opens it while a backup or archive
// again of that name is at any one of its steps: the appliance holds each of the two db2vtool
// processes at a chosen management request (its serving thread waits while the test stops the
// process), so that the reader's open comes after exactly that step of the writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inc/common/mi_xdr.h"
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

// Holds a client process at one of its management requests. The appliance calls it on its
// serving thread before it handles each request; on the one that the armed rule picks, the
// serving thread waits until the test has stopped the process that sent it (hold). The request
// is served once the process has stopped, so it sends nothing further until it goes on.
class Holdpoint {
public:
    // Picks a request by its code; it sees every request from its arming on.
    using Rule = std::function<bool(uint32_t code)>;

    void operator()(uint32_t code) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ != State::armed || !rule_(code)) return;
        state_ = State::reached;
        changed_.notify_all();
        changed_.wait(lock, [this] { return state_ != State::reached; });
    }
    void arm(Rule rule) {
        std::lock_guard<std::mutex> guard(mutex_);
        rule_ = std::move(rule);
        state_ = State::armed;
    }
    // Waits for the request the rule picks, stops `client` there, then lets the request be
    // served: whether the client stopped at it.
    bool hold(BackgroundProcess &client) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool reached = changed_.wait_for(lock, kDeadline, [this] { return state_ == State::reached; });
        const bool stopped = reached && client.stop();
        state_ = State::idle;
        changed_.notify_all();
        return stopped;
    }
    // Lets a request waiting go on, and arms nothing: for a test that ends early.
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        state_ = State::idle;
        changed_.notify_all();
    }

    // The `nth` request of one of `codes`.
    static Rule nth_of(std::set<uint32_t> codes, int nth) {
        return [codes = std::move(codes), nth, seen = 0](uint32_t code) mutable {
            return codes.count(code) != 0 && ++seen == nth;
        };
    }
    // The close that ends the `nth` walk of directories (none is open after it): a restore's lookup
    // walks the tree to its image and then the image's directory, a retrieve's to its log.
    static Rule walk_end(int nth) {
        return [nth, open = 0, ended = 0](uint32_t code) mutable {
            if (code == MI_OPENDIR) ++open;
            if (code == MI_CLOSEDIR && --open == 0) return ++ended == nth;
            return false;
        };
    }

private:
    enum class State { idle, armed, reached };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::idle;
    Rule rule_;
};

// Made before the fixture's appliance, which calls it.
struct WithHoldpoint {
    std::shared_ptr<Holdpoint> holdpoint = std::make_shared<Holdpoint>();
};

class Db2vtoolBeside : protected WithHoldpoint, public ApplianceFixture {
protected:
    Db2vtoolBeside() : ApplianceFixture("db2vtool-beside", Store::Appliance, held(holdpoint)) {}

    static appliance::Config held(const std::shared_ptr<Holdpoint> &holdpoint) {
        appliance::Config config = config_for(Store::Appliance);
        config.before_handling = [holdpoint](uint32_t code) { (*holdpoint)(code); };
        return config;
    }

    // A read-ahead of one mebibyte: a restore the test holds has a retrieve open for the rest.
    void SetUp() override { write_file(dir_ / "plugin.conf", appliance_.plugin_config("ERROR", "READ_CACHE_SIZE=1\n")); }
    // A test that ended early leaves no serving thread waiting, and no process stopped: the
    // processes are killed as they go.
    void TearDown() override { holdpoint->release(); }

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

// A restore or a retrieve finds its name, then a backup or an archive again of that name comes,
// and the reader opens the name at one step of the writer: its marker made, the old object cut
// to no bytes, the new stream's first BLOB held, recorded, the object closed, the commit done.
// The reader gets the copy committed before until the commit is done, whole, and the new copy
// after; never the stream written so far (which, after the cut, had no bytes, and was restored
// as the object with success), nor a stream not yet committed, which an abort could still undo.
TEST_F(Db2vtoolBeside, AReaderOpensTheLastCommittedCopyAtEveryStepOfAWriteAgain) {
    const struct Moment {
        const char *name;
        std::set<uint32_t> codes;   // the writer's request that makes the step, and which of them
        int nth;
        bool committed;
    } moments[] = {
        {"its marker made", {MI_OPEN_FILE_V2}, 1, false},
        {"its cut to no bytes", {MI_TRUNCATE}, 1, false},
        {"its first BLOB held", {MI_ZEDA_HOLD_TAG}, 1, false},
        {"its first BLOB recorded", {MI_ZEDA_BLOB_REPORT, MI_ZEDA_BLOB_REPORT_V1, MI_ZEDA_BLOB_REPORT_V2}, 1, false},
        {"its close", {MI_CLOSE_FILE}, 2, false},
        {"its commit", {MI_UNLINK}, 1, true},
    };
    for (const bool log : {false, true}) {
        const std::vector<std::string> name =
            log ? std::vector<std::string>{"logs", "chain=1", "sequence=1"} : std::vector<std::string>{"images", kImage};
        const auto with = [&name](std::vector<std::string> words, const std::vector<std::string> &after) {
            words.insert(words.end(), name.begin(), name.end());
            words.insert(words.end(), after.begin(), after.end());
            return words;
        };
        std::string copy = sample_random_string(300000, log ? 60 : 50);
        ASSERT_NO_FATAL_FAILURE(run_ok(with({"backup"}, {"-x", local("copy", copy)})));
        int round = 0;
        for (const Moment &moment : moments) {
            SCOPED_TRACE(std::string(log ? "a retrieve" : "a restore") + " opening at " + moment.name);
            // Of another length each time: a copy restored in place of another shows.
            const std::string again = sample_random_string(copy.size() == 300000 ? 200000 : 300000, ++round + (log ? 70 : 80));
            const std::string out = dir_ / ("moment-" + std::to_string(++restores_));
            std::filesystem::create_directories(out + "/writer");
            holdpoint->arm(Holdpoint::walk_end(log ? 1 : 2));
            BackgroundProcess reader(vtool_argv(with({"restore"}, {"-d", out})), vtool_options(), out);
            ASSERT_TRUE(holdpoint->hold(reader)) << "the reader never ended its lookup";
            holdpoint->arm(Holdpoint::nth_of(moment.codes, moment.nth));
            BackgroundProcess writer(vtool_argv(with({"backup"}, {"-x", local("again", again)})), vtool_options(),
                                     out + "/writer");
            ASSERT_TRUE(holdpoint->hold(writer)) << "the writer never came to the step";
            reader.go_on();
            const ProcessResult read = reader.wait();
            writer.go_on();
            const ProcessResult written = writer.wait();
            ASSERT_EQ(written.status, 0) << written.out << written.err;
            ASSERT_EQ(read.status, 0) << read.out << read.err;
            const std::string got = kestran::test::read_file(out + (log ? "/C0000001_S0000001.LOG" : "/1"));
            const std::string &want = moment.committed ? again : copy;
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "the reader got another copy than the last one committed";
            copy = again;
            expect_references_settle();
        }
    }
}

}  // namespace
}  // namespace db2vtool::test
