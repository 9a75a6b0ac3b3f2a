// The cluster header log under threads: readers of one cluster take it in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/dunmere/lib/engine_wait_util.h"
#include "tests/dunmere/lib/header_log_fixture.h"

namespace cluster_header_log_test {
namespace {

// The log's lock seam, noting in order who held the cluster ("holds") and who found it held
// ("waits"). The first holder keeps the cluster until a second reader has found it held and
// goes to wait for it (or, when nothing stops the second, until that one holds it too).
struct ReadersInTurn {
    static inline ReadersInTurn *current = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;

    static void hook(dun_cluster_header_log_t *, uint32_t, bool waiting) {
        ReadersInTurn *self = current;
        if (self == nullptr) return;
        std::unique_lock<std::mutex> hold(self->mutex);
        self->events.push_back(waiting ? "waits" : "holds");
        self->changed.notify_all();
        if (waiting || self->events.size() != 1) return;
        self->changed.wait_for(hold, std::chrono::seconds(60), [self] { return self->events.size() > 1; });
    }
};

class HeaderLogThreads : public HeaderLog {};

TEST_F(HeaderLogThreads, TwoReadersOfOneClusterAreServedInTurn) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append({3}));
    ReadersInTurn turn;
    ReadersInTurn::current = &turn;
    dun_cluster_header_log_set_lock_hook(&ReadersInTurn::hook);
    auto read = [this] {
        dun_cluster_t *cluster = nullptr;
        errstack_t *error = dun_cluster_header_log_read(chl_, nullptr, 3, &cluster);
        uint64_t generation = 0;
        if (cluster != nullptr) {
            generation = dun_cluster_get_sequence_number(cluster);
            dun_cluster_pool_put(clusters_, cluster);
        }
        const Error failed(error);
        return std::make_pair(failed ? failed.text() : std::string(), generation);
    };
    // A second reader that never wakes hangs here: the watchdog fails the test.
    dunmere_test::finishes_within(std::chrono::seconds(120), "The second reader of a held cluster", [&] {
        auto first = std::async(std::launch::async, read);
        {
            std::unique_lock<std::mutex> hold(turn.mutex);
            turn.changed.wait(hold, [&] { return !turn.events.empty(); });
        }
        auto second = std::async(std::launch::async, read);
        for (auto *reader : {&first, &second}) {
            auto [error, generation] = reader->get();
            EXPECT_EQ(error, "");
            EXPECT_EQ(generation, 1u);
        }
    });
    dun_cluster_header_log_set_lock_hook(nullptr);
    ReadersInTurn::current = nullptr;
    EXPECT_EQ(turn.events, (std::vector<std::string>{"holds", "waits", "holds"}))
        << "the second reader waits while the first holds the cluster, and holds it after";
    dun::MutexLock lock(chl_->mutex);
    EXPECT_TRUE(chl_->locked.empty());
}

}  // namespace
}  // namespace cluster_header_log_test
