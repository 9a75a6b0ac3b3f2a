// The ordered work ring: slots leave in the order they came however the workers finish them,
// the earliest failure wins, stop ends every wait, and no slot waits for a worker that sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/trm_work_ring.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(120);

struct Item {
    uint64_t value = 0;
    uint64_t result = 0;
    bool worked = false;
    bool wanted = true;
};

// Work of uneven length, so that workers finish out of order.
uint64_t churn(uint64_t value) {
    uint64_t x = value | 1;
    for (uint64_t i = 0; i < (value * 7919) % 4000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

// A gate that work waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    unsigned arrived = 0;
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool wait_arrived(unsigned n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

using Ring = trm::WorkRing<Item>;

// Stops `ring` if the test has not ended by the deadline, so that a wait the ring never ends
// fails the test instead of hanging it.
class StopAtDeadline {
public:
    explicit StopAtDeadline(Ring &ring)
        : thread_([this, &ring] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, kDeadline, [this] { return done_; })) ring.stop();
          }) {}
    ~StopAtDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StopAtDeadline(const StopAtDeadline &) = delete;
    StopAtDeadline &operator=(const StopAtDeadline &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;   // last: it starts once the members above are made
};

// A ring of single slots (run 0) or of runs of up to `run` slots, each slot worked by `work`.
// A run holds the next slots waiting, oldest first: only slots submitted finished (every fifth
// value) lie between two of its slots.
std::unique_ptr<Ring> make_ring(size_t capacity, size_t run, const Ring::Work &work, const Ring::Finish &finish = {}) {
    if (run == 0) return std::make_unique<Ring>(capacity, work, finish);
    const auto run_work = [run, work](Item *const *items, size_t n, bool wanted, unsigned thread) {
        EXPECT_TRUE(n >= 1 && n <= run) << n;
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) {
                EXPECT_LT(items[i - 1]->value, items[i]->value);
                for (uint64_t v = items[i - 1]->value + 1; v < items[i]->value; ++v) EXPECT_EQ(v % 5, 0u) << v;
            }
            work(*items[i], wanted, thread);
        }
        return n;
    };
    return std::make_unique<Ring>(capacity, run, run_work, finish);
}

// Submits slots of the values 0 .. count - 1 for a worker; the first one's slot.
Item *submit_values(Ring &ring, uint64_t count) {
    Item *first = nullptr;
    for (uint64_t v = 0; v < count; ++v) {
        Item *item = ring.reserve();
        if (v == 0) first = item;
        *item = Item{v};
        ring.submit();
    }
    return first;
}

struct OrderCase {
    unsigned workers;
    bool hands_on;         // the ring hands slots on itself, else a consumer releases them
    bool consumer_helps;   // the consumer works waiting slots while the oldest is not finished
    const char *name;
    size_t run = 0;              // a ring of runs this long
    bool makes_oldest = false;   // the consumer works the oldest slot's run when no worker has it
};

class WorkRingOrder : public ::testing::TestWithParam<OrderCase> {};

// Every fifth slot is submitted finished: it still leaves behind the ones before it.
TEST_P(WorkRingOrder, SlotsLeaveInTheOrderTheyCame) {
    const OrderCase c = GetParam();
    constexpr uint64_t kSlots = 3000;
    std::vector<uint64_t> left;
    const auto work = [&c](Item &item, bool wanted, unsigned thread) {
        EXPECT_TRUE(thread < c.workers || thread == trm::WorkRing<Item>::kHelper) << thread;
        item.result = churn(item.value);
        item.worked = true;
        item.wanted = wanted;
        return false;
    };
    const auto check = [&left](const Item &item) {
        EXPECT_EQ(item.worked, item.value % 5 != 0) << item.value;
        if (item.worked) {
            EXPECT_TRUE(item.wanted);
            EXPECT_EQ(item.result, churn(item.value)) << item.value;
        }
        left.push_back(item.value);
    };
    trm::WorkRing<Item>::Finish finish;
    if (c.hands_on) {
        finish = [&check](Item &item, bool behind_failure) {
            EXPECT_FALSE(behind_failure);
            check(item);
            return false;
        };
    }
    const std::unique_ptr<Ring> owned = make_ring(8, c.run, work, finish);
    Ring &ring = *owned;
    ASSERT_EQ(ring.start(c.workers, "ring_test"), c.workers);
    const auto consume_one = [&] {
        Item *item = c.makes_oldest     ? ring.wait_oldest_making()
                     : c.consumer_helps ? ring.wait_oldest_helping()
                                        : ring.wait_oldest();
        ASSERT_NE(item, nullptr);
        check(*item);
        ring.release();
    };
    for (uint64_t v = 0; v < kSlots; ++v) {
        if (!c.hands_on && ring.full()) consume_one();
        Item *item = ring.reserve();
        ASSERT_NE(item, nullptr);
        *item = Item{v};
        if (v % 5 == 0) {
            ring.submit_finished();
        } else if (c.workers == 0) {
            ring.submit_helped();
        } else {
            ring.submit();
        }
        if (c.workers == 0) EXPECT_EQ(ring.help(), v % 5 != 0);
    }
    if (c.hands_on) {
        ring.wait_finished();
    } else {
        while (ring.look().in_ring > 0) consume_one();
    }
    ASSERT_EQ(left.size(), kSlots);
    for (uint64_t v = 0; v < kSlots; ++v) ASSERT_EQ(left[v], v);
    EXPECT_EQ(ring.failed_at(), trm::WorkRing<Item>::kNone);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkRingOrder,
                         ::testing::Values(OrderCase{0, true, false, "SubmitterWorksHandedOn"},
                                           OrderCase{0, false, false, "SubmitterWorksConsumed"},
                                           OrderCase{1, true, false, "OneWorkerHandedOn"},
                                           OrderCase{4, true, false, "FourWorkersHandedOn"},
                                           OrderCase{4, false, false, "FourWorkersConsumed"},
                                           OrderCase{2, false, true, "TwoWorkersConsumerHelps"},
                                           OrderCase{0, true, false, "RunsSubmitterWorksHandedOn", 4},
                                           OrderCase{3, true, false, "RunsThreeWorkersHandedOn", 4},
                                           OrderCase{3, false, false, "RunsThreeWorkersConsumed", 5},
                                           OrderCase{2, false, true, "RunsTwoWorkersConsumerHelps", 3},
                                           OrderCase{2, false, false, "RunsTwoWorkersConsumerMakes", 4, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Slot 9 fails first in time, slot 5 later: 5 is the ring's failure, settled only once every
// slot before it has finished. Behind it the ring refuses, and slots taken after a failure was
// seen get no work.
TEST(WorkRing, TheEarliestFailureWinsOnceSettled) {
    Gate gate;
    std::vector<std::pair<uint64_t, bool>> handed;   // value, behind the failure
    trm::WorkRing<Item> ring(
        16,
        [&](Item &item, bool wanted, unsigned) {
            item.wanted = wanted;
            if (item.value == 5) gate.pass();
            return item.value == 5 || item.value == 9;
        },
        [&](Item &item, bool behind_failure) {
            handed.emplace_back(item.value, behind_failure);
            return false;
        });
    ASSERT_EQ(ring.start(3, "ring_test"), 3u);
    for (uint64_t v = 0; v < 10; ++v) {
        *ring.reserve() = Item{v};
        ring.submit();
    }
    ASSERT_TRUE(gate.wait_arrived(1));
    // Slot 9 fails, or has: slot 5 still works, so nothing is settled.
    EXPECT_EQ(ring.failed_at(), trm::WorkRing<Item>::kNone);
    EXPECT_NE(ring.reserve(), nullptr);
    gate.release();
    ring.wait_finished();
    EXPECT_EQ(ring.failed_at(), 5u);
    EXPECT_EQ(ring.reserve(), nullptr);
    ASSERT_EQ(handed.size(), 10u);
    for (uint64_t v = 0; v < 10; ++v) {
        EXPECT_EQ(handed[v].first, v);
        EXPECT_EQ(handed[v].second, v > 5) << v;
    }
}

struct FailCase {
    bool in_hand_on;   // the hand-on fails, else the work
    const char *name;
};

class WorkRingFailure : public ::testing::TestWithParam<FailCase> {};

// One worker takes slots in order: every slot after the failed one runs unwanted.
TEST_P(WorkRingFailure, SlotsBehindAFailureAreNotWorked) {
    const FailCase c = GetParam();
    std::vector<Item> handed;
    trm::WorkRing<Item> ring(
        8,
        [&](Item &item, bool wanted, unsigned) {
            item.wanted = wanted;
            item.worked = wanted;
            return !c.in_hand_on && item.value == 2;
        },
        [&](Item &item, bool) {
            handed.push_back(item);
            return c.in_hand_on && item.value == 2;
        });
    ASSERT_EQ(ring.start(1, "ring_test"), 1u);
    uint64_t v = 0;
    for (; v < 6; ++v) {
        Item *item = ring.reserve();
        if (item == nullptr) break;
        *item = Item{v};
        ring.submit();
        // The next submission waits until this one is settled.
        ring.wait_finished();
    }
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(ring.failed_at(), 2u);
    ASSERT_EQ(handed.size(), 3u);
    for (const Item &item : handed) EXPECT_TRUE(item.worked) << item.value;
}

INSTANTIATE_TEST_SUITE_P(Table, WorkRingFailure,
                         ::testing::Values(FailCase{false, "InTheWork"}, FailCase{true, "InTheHandOn"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WorkRing, WorkBehindAFailureSeenIsUnwantedUntilRewound) {
    std::vector<Item> handed;
    trm::WorkRing<Item> ring(
        8,
        [](Item &item, bool wanted, unsigned) {
            item.wanted = wanted;
            return item.value == 1;
        },
        [&](Item &item, bool) {
            handed.push_back(item);
            return false;
        });
    // No worker: the submitter works them, after all are in.
    Item *const first = submit_values(ring, 4);
    while (ring.help()) {
    }
    ASSERT_EQ(handed.size(), 4u);
    for (const Item &item : handed) EXPECT_EQ(item.wanted, item.value <= 1) << item.value;
    EXPECT_EQ(ring.failed_at(), 1u);
    EXPECT_EQ(ring.reserve(), nullptr);
    // Rewound, the ring starts over at its first slot with the failure forgotten.
    ring.rewind();
    EXPECT_EQ(ring.failed_at(), trm::WorkRing<Item>::kNone);
    EXPECT_EQ(ring.reserve(), first);
}

// Stopped with workers in their work, a submitter waiting for room and a thread waiting for the
// ring to finish: the waits end, the work in flight ends, and what was never handed on stays
// for the owner.
TEST(WorkRing, StopEndsEveryWaitAndLeavesTheRest) {
    Gate gate;
    std::vector<uint64_t> handed;
    std::vector<uint64_t> left;
    {
        trm::WorkRing<Item> ring(
            4,
            [&](Item &item, bool, unsigned) {
                if (item.value < 2) gate.pass();
                return false;
            },
            [&](Item &item, bool) {
                handed.push_back(item.value);
                return false;
            });
        ASSERT_EQ(ring.start(2, "ring_test"), 2u);
        for (uint64_t v = 0; v < 4; ++v) {
            *ring.reserve() = Item{v};
            ring.submit();
        }
        ASSERT_TRUE(gate.wait_arrived(2));
        std::atomic<bool> room_refused{false};
        std::thread submitter([&] { room_refused = ring.reserve() == nullptr; });
        std::thread waiter([&] { ring.wait_finished(); });
        ring.stop();
        submitter.join();
        waiter.join();
        EXPECT_TRUE(room_refused);
        EXPECT_FALSE(ring.help());
        gate.release();
        ring.stop_and_join();
        ring.each_left([&](Item &item) { left.push_back(item.value); });
    }
    // The two in flight finished and were handed on; the two never taken stayed.
    EXPECT_EQ(handed, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(left, (std::vector<uint64_t>{2, 3}));
}

// A submit wakes a worker only while the waiting slots outnumber the workers awake (by the
// batch); a thread that waits on the ring wakes what the waiting slots need. Rounds of every
// size each finish on the workers alone (a stranded slot would leave the wait to the
// deadline's stop), with single wake-ups and with a batch larger than most rounds, for single
// slots and for runs.
TEST(WorkRing, NoSlotWaitsForASleepingWorker) {
    for (const auto &[batch, run] : {std::pair<uint64_t, size_t>{1, 0}, {6, 0}, {1, 3}, {6, 3}}) {
        SCOPED_TRACE(testing::Message() << "batch " << batch << " run " << run);
        std::atomic<uint64_t> worked{0};
        const std::unique_ptr<Ring> owned = make_ring(
            8, run,
            [&](Item &item, bool, unsigned) {
                item.result = churn(item.value);
                ++worked;
                return false;
            },
            [](Item &, bool) { return false; });
        Ring &ring = *owned;
        ring.set_wake_batch(batch);
        ASSERT_EQ(ring.start(3, "ring_test"), 3u);
        const StopAtDeadline deadline(ring);
        uint64_t submitted = 0;
        const auto rounds = [&] {
            for (uint64_t round = 0; round < 400; ++round) {
                const uint64_t n = 1 + (round * 5) % 8;
                for (uint64_t i = 0; i < n; ++i) {
                    Item *item = ring.reserve();
                    ASSERT_NE(item, nullptr) << "round " << round;
                    *item = Item{submitted++};
                    ring.submit();
                }
                if (round % 2 == 0) {
                    ring.wait_finished();
                } else {
                    // The other wait: until the ring empties.
                    for (uint64_t seen = ring.look().left; ring.look().in_ring > 0;) seen = ring.wait_past(seen);
                }
                ASSERT_EQ(worked.load(), submitted) << "round " << round;
            }
        };
        rounds();
    }
}

// A consumer that makes the oldest run itself unless a worker has it or is woken for it: in
// rounds of every size, with the wake batch one run (a worker woken for each run waiting), the
// consumer never waits for a wake-up that is not on its way (the deadline's stop would end the
// wait with nothing), and every slot is worked once, in order.
TEST(WorkRingRuns, AMakingConsumerNeverWaitsForAWakeUpNotComing) {
    constexpr size_t kRun = 3;
    std::atomic<uint64_t> worked{0};
    const std::unique_ptr<Ring> owned = make_ring(8, kRun, [&](Item &item, bool, unsigned) {
        item.result = churn(item.value);
        item.worked = true;
        ++worked;
        return false;
    });
    Ring &ring = *owned;
    ring.set_wake_batch(kRun);
    ASSERT_EQ(ring.start(3, "ring_test"), 3u);
    const StopAtDeadline deadline(ring);
    uint64_t submitted = 0;
    uint64_t next = 0;
    const auto consume = [&](uint64_t leave) {
        while (ring.look().in_ring > leave) {
            Item *item = ring.wait_oldest_making();
            ASSERT_NE(item, nullptr) << "slot " << next;
            EXPECT_TRUE(item->worked);
            EXPECT_EQ(item->value, next++);
            EXPECT_EQ(item->result, churn(item->value));
            ring.release();
        }
    };
    for (uint64_t round = 0; round < 600 && !testing::Test::HasFatalFailure(); ++round) {
        const uint64_t n = 1 + (round * 5) % 8;
        for (uint64_t i = 0; i < n; ++i) {
            if (ring.full()) consume(ring.capacity() - 1);
            Item *item = ring.reserve();
            ASSERT_NE(item, nullptr) << "round " << round;
            *item = Item{submitted++};
            ring.submit();
        }
        // Now and then the consumer leaves some behind, as the store server does while a
        // worker checks the oldest run and more replies come in.
        consume(round % 3 == 0 ? 0 : n / 2);
    }
    consume(0);
    EXPECT_EQ(worked.load(), submitted);
}

// The oldest slot is with a worker while a worker holds it, not once it has finished.
TEST(WorkRingRuns, TheOldestIsWithAWorkerWhileItWorks) {
    Gate gate;
    Ring ring(8, 2, [&](Item *const *, size_t n, bool, unsigned) {
        gate.pass();
        return n;
    });
    EXPECT_FALSE(ring.oldest_with_worker());   // empty
    submit_values(ring, 2);
    EXPECT_FALSE(ring.oldest_with_worker());   // waiting, no worker
    ASSERT_EQ(ring.start(1, "ring_test"), 1u);
    ASSERT_TRUE(gate.wait_arrived(1));
    EXPECT_TRUE(ring.oldest_with_worker());
    gate.release();
    ASSERT_NE(ring.wait_oldest(), nullptr);
    EXPECT_FALSE(ring.oldest_with_worker());
}

// A consumer that takes slots in order frees room for a submitter on another thread.
TEST(WorkRing, ReleaseMakesRoomForAWaitingSubmitter) {
    trm::WorkRing<Item> ring(2, [](Item &item, bool, unsigned) {
        item.result = item.value * 3;
        return false;
    });
    ASSERT_EQ(ring.start(2, "ring_test"), 2u);
    constexpr uint64_t kSlots = 500;
    std::thread submitter([&] {
        for (uint64_t v = 0; v < kSlots; ++v) {
            Item *item = ring.reserve();
            ASSERT_NE(item, nullptr);
            *item = Item{v};
            ring.submit();
        }
    });
    for (uint64_t v = 0; v < kSlots; ++v) {
        Item *item = nullptr;
        // The submitter may not have submitted yet: an empty ring gives NULL.
        while ((item = ring.wait_oldest()) == nullptr) std::this_thread::yield();
        ASSERT_EQ(item->value, v);
        EXPECT_EQ(item->result, v * 3);
        ring.release();
    }
    submitter.join();
}

// A run's work names its first failed slot: that position is the ring's failure, the rest of
// the run and every slot behind it count as behind it, and a run taken after the failure was
// seen is not wanted.
TEST(WorkRingRuns, TheFirstFailedSlotOfARunIsTheFailure) {
    std::vector<std::pair<uint64_t, bool>> runs;      // first value, wanted
    std::vector<std::pair<uint64_t, bool>> handed;    // value, behind the failure
    Ring ring(
        16, 4,
        [&](Item *const *items, size_t n, bool wanted, unsigned) {
            runs.emplace_back(items[0]->value, wanted);
            for (size_t i = 0; i < n; ++i) {
                if (items[i]->value == 2 || items[i]->value == 3) return i;
            }
            return n;
        },
        [&](Item &item, bool behind_failure) {
            handed.emplace_back(item.value, behind_failure);
            return false;
        });
    // No worker: the submitter works them, after all are in.
    submit_values(ring, 8);
    while (ring.help()) {
    }
    EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, bool>>{{0, true}, {4, false}}));
    ASSERT_EQ(handed.size(), 8u);
    for (uint64_t v = 0; v < 8; ++v) EXPECT_EQ(handed[v].second, v > 2) << v;
    EXPECT_EQ(ring.failed_at(), 2u);
    EXPECT_EQ(ring.reserve(), nullptr);
}

// A consumer making the oldest slot works the run from it when no worker has taken it, and
// otherwise only waits: the slots behind a run in a worker's hands stay the workers'.
TEST(WorkRingRuns, AConsumerMakesTheOldestRunOnlyWhenNoWorkerHasIt) {
    for (const unsigned workers : {0u, 1u}) {
        SCOPED_TRACE(workers);
        Gate gate;
        std::vector<unsigned> thread_of(5, 0);
        std::vector<size_t> run_sizes;
        std::mutex mutex;
        Ring ring(8, 3, [&](Item *const *items, size_t n, bool, unsigned thread) {
            if (items[0]->value == 0 && workers > 0) gate.pass();
            std::lock_guard<std::mutex> lock(mutex);
            run_sizes.push_back(n);
            for (size_t i = 0; i < n; ++i) thread_of[items[i]->value] = thread;
            return n;
        });
        submit_values(ring, 5);
        // A worker starts with every slot waiting: it takes the first run, then the rest at once
        // when it has finished, before a waiting consumer can.
        ASSERT_EQ(ring.start(workers, "ring_test"), workers);
        std::thread consumer;
        if (workers > 0) {
            // The worker holds the first run: the consumer waits for it, working nothing.
            ASSERT_TRUE(gate.wait_arrived(1));
            consumer = std::thread([&] { EXPECT_EQ(ring.wait_oldest_making()->value, 0u); });
            gate.release();
            consumer.join();
        } else {
            EXPECT_EQ(ring.wait_oldest_making()->value, 0u);
        }
        for (uint64_t v = 0; v < 5; ++v) {
            Item *item = ring.wait_oldest_making();
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->value, v);
            ring.release();
        }
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(run_sizes, (std::vector<size_t>{3, 2}));
        const unsigned maker = workers > 0 ? 0u : Ring::kHelper;
        for (uint64_t v = 0; v < 5; ++v) EXPECT_EQ(thread_of[v], maker) << v;
    }
}

// Emptied, the ring leaves the slots no thread took unworked, gives every slot back in order
// once the run in work has finished, and starts over when rewound.
TEST(WorkRingRuns, GiveBackAllWaitsForTheRunInWork) {
    Gate gate;
    Ring ring(8, 2, [&](Item *const *items, size_t n, bool, unsigned) {
        if (items[0]->value == 0) gate.pass();
        for (size_t i = 0; i < n; ++i) items[i]->worked = true;
        return n;
    });
    Item *const first = submit_values(ring, 6);
    // No worker: a thread helping once takes the first run and holds it at the gate.
    std::thread helper([&] { EXPECT_TRUE(ring.help()); });
    ASSERT_TRUE(gate.wait_arrived(1));
    std::thread opener([&] { gate.release(); });
    std::vector<std::pair<uint64_t, bool>> given;   // value, worked
    ring.give_back_all([&](Item &item) { given.emplace_back(item.value, item.worked); });
    opener.join();
    helper.join();
    EXPECT_EQ(given, (std::vector<std::pair<uint64_t, bool>>{{0, true}, {1, true}, {2, false}, {3, false}, {4, false},
                                                             {5, false}}));
    EXPECT_EQ(ring.look().in_ring, 0u);
    EXPECT_FALSE(ring.help());
    ring.rewind();
    Item *item = ring.reserve();
    EXPECT_EQ(item, first);
    *item = Item{7};
    ring.submit();
    EXPECT_EQ(ring.wait_oldest_making(), first);
    EXPECT_TRUE(first->worked);
}

}  // namespace
