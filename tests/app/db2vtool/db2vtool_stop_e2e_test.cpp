// A stop of the appliance (SIGINT or SIGTERM) while four backups through db2vtool and the shipped
// plug-in are being stored, at a table of moments: as their first bytes arrive, while their data
// streams in, and while they pause in the middle. The appliance exits 0, within a generous
// deadline that a wait for a client's cancel (90 s) would pass, each backup ends with an error
// (none is committed), and the store's log shows no wait for a cancel: a session that failed
// because the process terminates ends its transfer instead of draining it. Each image comes
// through a pipe, written on for as long as db2vtool reads it. How long each stop took is
// printed, not asserted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using Clock = std::chrono::steady_clock;
using kestran::test::RunningAppliance;

constexpr int kBackups = 4;
constexpr size_t kChunk = 1 << 20;
constexpr int kStopDeadlineMs = 60000;

enum class Moment { first_bytes, streaming, paused };

struct StopCase {
    Moment moment;
    int signal;
};

const char *moment_name(Moment moment) {
    switch (moment) {
    case Moment::first_bytes: return "as the backups' first bytes arrive";
    case Moment::streaming: return "while the backups' data streams in";
    case Moment::paused: return "while the backups pause half-way";
    }
    return "?";
}

// How much each backup has taken in before the stop, and whether it goes on sending.
uint64_t bytes_before_stop(Moment moment) { return moment == Moment::first_bytes ? kChunk : 8 * kChunk; }

// One backup whose image is written into a pipe until it is told to end or db2vtool stops
// reading; a paused one writes no more once it has written `pause_at` bytes.
class PipedBackup {
public:
    PipedBackup(const std::vector<std::string> &command, const ProcessOptions &options, const std::string &fifo,
                const std::string &output_dir, uint64_t pause_at, uint32_t seed)
        : backup_(command, options, output_dir) {
        writer_ = std::thread([this, fifo, pause_at, seed] {
            const int fd = open_writer_when_read(fifo);
            if (fd < 0) return;
            while (!ended_.load()) {
                if (written_.load() >= pause_at) {
                    std::unique_lock<std::mutex> hold(mutex_);
                    told_.wait(hold, [this] { return ended_.load(); });
                    break;
                }
                const std::vector<uint8_t> chunk =
                    kestran::test::sample_random(kChunk, seed + static_cast<uint32_t>(written_.load() / kChunk));
                if (!write_all(fd, reinterpret_cast<const char *>(chunk.data()), chunk.size())) break;
                written_ += chunk.size();
            }
            ::close(fd);
        });
    }
    ~PipedBackup() { end(); }
    PipedBackup(const PipedBackup &) = delete;
    PipedBackup &operator=(const PipedBackup &) = delete;

    uint64_t written() const { return written_.load(); }
    // Closes the pipe (db2vtool then sees the end of its input) and waits for db2vtool.
    ProcessResult end() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ended_ = true;
        }
        told_.notify_all();
        if (writer_.joinable()) writer_.join();
        if (!result_) result_ = std::make_unique<ProcessResult>(backup_.wait());
        return *result_;
    }

private:
    BackgroundProcess backup_;
    std::mutex mutex_;
    std::condition_variable told_;
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> written_{0};
    std::thread writer_;
    std::unique_ptr<ProcessResult> result_;
};

TEST(Db2vtoolStop, AStopDuringFourBackupsEndsTheApplianceWithoutADrainAndFailsTheBackups) {
    // A reader that went away must not end the test: its write fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    RunningAppliance appliance(RunningAppliance::in_child,
                               {"mi_protocol=8", kestran::test::kSmallPool, "store_pool_setting=ScrubTypes 0"});
    const kestran::test::TempDir dir("db2vtool-stop");
    // Without the write-behind cache each buffer goes to the store as db2vtool reads it.
    kestran::test::write_file(dir / "plugin.conf", appliance.plugin_config("DEBUG", "WRITE_CACHE_SIZE=0\n"));
    ProcessOptions options;
    options.env["HOME"] = dir.path();
    const std::string store_log = appliance.directory() + "/store.log";

    const StopCase cases[] = {{Moment::first_bytes, SIGTERM}, {Moment::streaming, SIGINT}, {Moment::streaming, SIGTERM},
                              {Moment::paused, SIGINT},       {Moment::paused, SIGTERM}};
    double longest = 0;
    int index = 0;
    for (const StopCase &c : cases) {
        ++index;
        SCOPED_TRACE(std::string(moment_name(c.moment)) + (c.signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
        if (index > 1) appliance.restart();
        const size_t store_from = kestran::test::read_file(store_log).size();
        const uint64_t threshold = bytes_before_stop(c.moment);
        std::vector<std::unique_ptr<PipedBackup>> backups;
        for (int i = 0; i < kBackups; ++i) {
            const std::string fifo = dir / ("fifo-" + std::to_string(index) + "-" + std::to_string(i));
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            const std::string timestamp = "202403" + std::to_string(10 + index) + "00000" + std::to_string(i);
            backups.push_back(std::make_unique<PipedBackup>(
                vtool_command(KESTRAN_PLUGIN_PATH, dir / "plugin.conf", {"backup", "images", timestamp, "-x", fifo}),
                options, fifo, dir.path(), c.moment == Moment::paused ? threshold : UINT64_MAX,
                static_cast<uint32_t>(1000 * index + 100 * i)));
        }
        EXPECT_TRUE(wait_until([&] {
            return std::all_of(backups.begin(), backups.end(), [&](const auto &b) { return b->written() >= threshold; });
        })) << "the backups did not take their first bytes";

        const auto signalled = Clock::now();
        appliance.process().signal(c.signal);
        // A minute is many times what a stop takes, even sanitized on a busy machine, and less
        // than the wait for a client's cancel that a drain would add.
        const bool ended = appliance.process().ends_within(kStopDeadlineMs);
        EXPECT_TRUE(ended) << "the appliance was still running a minute after the signal";
        if (!ended) appliance.process().kill();
        const int status = appliance.process().wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
        longest = std::max(longest, seconds);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the appliance ended with status " << status;
        for (const auto &backup : backups) {
            const ProcessResult result = backup->end();
            EXPECT_NE(result.status, 0) << "a backup committed although the appliance stopped: " << result.out;
        }
        const std::string logged = kestran::test::read_file(store_log).substr(store_from);
        EXPECT_EQ(logged.find("Timeout waiting for cancel request."), std::string::npos) << logged;
        printf("stop %s by %s: the appliance ended %.2f s after the signal\n", moment_name(c.moment),
               c.signal == SIGINT ? "SIGINT" : "SIGTERM", seconds);
    }
    printf("the longest stop: %.2f s\n", longest);
    RecordProperty("longest_stop_ms", std::to_string(static_cast<int64_t>(longest * 1000)));
}

// Reads what a restore writes into the pipe at `path`, until db2vtool closes it: how many bytes
// came, and once `mark` have, `reached` is set.
class PipeReader {
public:
    PipeReader(const std::string &path, uint64_t mark) : mark_(mark) {
        thread_ = std::thread([this, path] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                if ((read_ += static_cast<uint64_t>(n)) >= mark_) reached_ = true;
            }
            ::close(fd);
        });
    }
    ~PipeReader() { finish(); }
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;

    bool reached() const { return reached_.load(); }
    // Once the writer has closed the pipe: every byte that came.
    uint64_t finish() {
        if (thread_.joinable()) thread_.join();
        return read_.load();
    }

private:
    uint64_t mark_;
    std::atomic<uint64_t> read_{0};
    std::atomic<bool> reached_{false};
    std::thread thread_;
};

// A stop of the appliance (SIGINT or SIGTERM) while an image restore or a log retrieve of 256 MiB
// streams to db2vtool, which writes it into a pipe that the test reads: once 32 MiB have come,
// the appliance is signalled. It exits 0, and the stream ends with the stop, not at the end of
// what was stored: the bytes that came through the pipe by the time db2vtool ended fall well
// short of the whole (at most what the server had read ahead, what was on its way and what the
// plug-in holds). How long each stop took is printed, not asserted.
TEST(Db2vtoolStop, AStopWhileARestoreStreamsEndsItsStream) {
    ::signal(SIGPIPE, SIG_IGN);
    RunningAppliance appliance(RunningAppliance::in_child,
                               {"mi_protocol=8", kestran::test::kSmallPool, "store_pool_setting=ScrubTypes 0"});
    const kestran::test::TempDir dir("db2vtool-stop-restore");
    kestran::test::write_file(dir / "plugin.conf", appliance.plugin_config("DEBUG"));
    ProcessOptions options;
    options.env["HOME"] = dir.path();
    auto vtool = [&](const std::vector<std::string> &words) {
        return vtool_command(KESTRAN_PLUGIN_PATH, dir / "plugin.conf", words);
    };
    // 256 MiB that store as 4: the restore streams it all, the backup stores little.
    constexpr uint64_t kImage = uint64_t{256} << 20;
    constexpr uint64_t kMark = uint64_t{32} << 20;
    {
        const std::vector<uint8_t> block = kestran::test::sample_random(4 << 20, 256);
        std::ofstream out(dir / "image", std::ios::binary);
        for (uint64_t at = 0; at < kImage; at += block.size())
            out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    for (const auto &words : {std::vector<std::string>{"backup", "images", "20240320000000", "-x", dir / "image"},
                              std::vector<std::string>{"backup", "logs", "chain=3", "sequence=9", "-x", dir / "image"}}) {
        const ProcessResult stored = run_process(vtool(words), options);
        ASSERT_EQ(stored.status, 0) << stored.out << stored.err;
    }
    struct Case {
        const char *what;
        std::vector<std::string> words;
        std::string target;
        int signal;
    };
    const Case cases[] = {
        {"an image restore", {"restore", "images", "20240320000000", "-d", dir / "out-1"}, dir / "out-1/1", SIGTERM},
        {"an image restore", {"restore", "images", "20240320000000", "-d", dir / "out-2"}, dir / "out-2/1", SIGINT},
        {"a log retrieve", {"restore", "logs", "chain=3", "sequence=9", "-d", dir / "out-3"},
         dir / "out-3/C0000003_S0000009.LOG", SIGTERM},
        {"a log retrieve", {"restore", "logs", "chain=3", "sequence=9", "-d", dir / "out-4"},
         dir / "out-4/C0000003_S0000009.LOG", SIGINT},
    };
    double longest = 0;
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
        if (!first) appliance.restart();
        first = false;
        std::filesystem::create_directories(std::filesystem::path(c.target).parent_path());
        ASSERT_EQ(::mkfifo(c.target.c_str(), 0600), 0);
        PipeReader reader(c.target, kMark);
        BackgroundProcess restore(vtool(c.words), options, dir.path());
        ASSERT_TRUE(wait_until([&] { return reader.reached(); })) << "the restore did not stream";
        const auto signalled = Clock::now();
        appliance.process().signal(c.signal);
        const bool ended = appliance.process().ends_within(kStopDeadlineMs);
        EXPECT_TRUE(ended) << "the appliance was still running a minute after the signal";
        if (!ended) appliance.process().kill();
        const int status = appliance.process().wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
        longest = std::max(longest, seconds);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the appliance ended with status " << status;
        const ProcessResult result = restore.wait();
        const uint64_t came = reader.finish();
        EXPECT_NE(result.status, 0) << "the restore reported success although it was cut: " << result.out;
        EXPECT_LT(came, kImage / 2) << "the stream went on after the stop";
        printf("stop by %s while %s streamed: the appliance ended %.2f s after the signal; %lu MiB came, %lu MiB "
               "before the signal\n",
               c.signal == SIGINT ? "SIGINT" : "SIGTERM", c.what, seconds, static_cast<unsigned long>(came >> 20),
               static_cast<unsigned long>(kMark >> 20));
    }
    printf("the longest stop during a streaming restore: %.2f s\n", longest);
    RecordProperty("longest_restore_stop_ms", std::to_string(static_cast<int64_t>(longest * 1000)));
}

}  // namespace
}  // namespace db2vtool::test
