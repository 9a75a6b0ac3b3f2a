// The transport's log hook writes to the current logger from any thread, while the thread
// that owns the logger may destroy it at any moment (a vendor session ending while a
// transport thread of the same process still logs).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "inc/common/log.h"
#include "inc/common/pgn_log.h"
#include "tests/support/tempdir.h"

namespace {

TEST(LogThreads, TransportHookNeverUsesADestroyedLogger) {
    kestran::test::TempDir dir{"kestran-log-threads"};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> written{0};
    std::thread transport([&] {
        while (!stop.load()) {
            lib_log_callback(nullptr, 3, "dm/lib/xcomm", 1, "%s: message %u\n", "xcomm_select", written.load());
            written.fetch_add(1);
        }
    });
    // Loggers come and go under the writer's feet; the writer must have written at least
    // once into each generation before the next one, so the two really overlap.
    for (int generation = 0; generation < 200; ++generation) {
        LogHandle *log = LogCreate(dir.path().c_str(), "Db2", nullptr);
        ASSERT_NE(log, nullptr);
        LogSetCurrent(log);
        unsigned seen = written.load();
        while (written.load() < seen + 2) std::this_thread::yield();
        LogDestroy(&log);
        EXPECT_EQ(LogGetCurrent(), nullptr);
    }
    stop.store(true);
    transport.join();
}

}  // namespace
