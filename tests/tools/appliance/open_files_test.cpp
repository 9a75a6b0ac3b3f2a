// The services' connection slots within the process's open-file limit: all each would take when
// the limit leaves room for it, a proportional share when it does not, and a refusal that names
// the numbers when the limit leaves less than the least they serve with.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "tools/appliance/open_files.h"

namespace appliance {
namespace {

Config services(bool store, int dm_port) {
    Config config;
    config.store = store;
    config.dm_port = dm_port;
    return config;
}

struct SlotsCase {
    const char *name;
    Config config;
    size_t addresses;
    uint64_t limit;
    int management;
    uint32_t store_queued;
    int data_mover;
    uint32_t data_mover_waiting;
};

void PrintTo(const SlotsCase &c, std::ostream *os) { *os << c.name; }

class ConnectionPlan : public ::testing::TestWithParam<SlotsCase> {};

TEST_P(ConnectionPlan, SharesWhatTheLimitLeaves) {
    const SlotsCase &c = GetParam();
    constexpr uint64_t kOpen = 20;
    const ConnectionSlots slots = plan_connection_slots(c.config, c.addresses, c.limit, kOpen);
    EXPECT_EQ(slots.management, c.management) << c.name;
    EXPECT_EQ(slots.store_queued, c.store_queued) << c.name;
    EXPECT_EQ(slots.data_mover, c.data_mover) << c.name;
    EXPECT_EQ(slots.data_mover_waiting, c.data_mover_waiting) << c.name;
    EXPECT_EQ(slots.store_clients, c.config.store ? c.config.store_max_clients : 0u) << c.name;
    // Every endpoint's poll set (its slots and its listening socket) and every store connection
    // fit in what the limit leaves beside the open descriptors and the pool's.
    const uint64_t used = (slots.management + 1) * c.addresses + slots.store_clients + slots.store_authenticating +
                          slots.store_queued + (c.config.store ? 1 : 0) +
                          (slots.data_mover != 0 ? slots.data_mover + 1 + slots.data_mover_waiting : 0);
    EXPECT_LE(used, c.limit - kOpen - kPoolDescriptors) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionPlan,
    ::testing::Values(
        SlotsCase{"a usual hard limit: everything each would take", services(true, 3095), 1, 524288, 1104, 1024, 32, 128},
        SlotsCase{"1024: each keeps its least and a share of the rest", services(true, 3095), 1, 1024, 343, 263, 23, 34},
        SlotsCase{"1024 and no store: the management service takes most", services(false, 0), 1, 1024, 747, 0, 0, 0},
        SlotsCase{"1024 on three addresses", services(true, 0), 3, 1024, 186, 106, 0, 0},
        SlotsCase{"just the least", services(true, 3095), 1, 20 + 256 + 97 + 97 + 25, 96, 16, 20, 4}));

TEST(ConnectionPlan, ALimitBelowTheLeastIsRefusedNamingTheLimitToSet) {
    try {
        plan_connection_slots(services(true, 3095), 1, 20 + 256 + 97 + 97 + 24, 20);
        FAIL() << "accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "the open-file limit of 494 is too small: raise the limit to at least 495 (ulimit -n 495). Of the "
                  "494, 20 descriptors are open and 256 are kept for the pool's files, which leaves 218 for "
                  "connections where the services need at least 219");
    }
    // The limit it names is enough: a plan at that limit is made.
    try {
        plan_connection_slots(services(true, 3095), 1, 495, 20);
    } catch (const std::runtime_error &e) {
        ADD_FAILURE() << "the limit named was refused: " << e.what();
    }
}

// The soft limit goes as far as the hard one.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur > 64) {
        rlimit lowered = before;
        lowered.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    const OpenFileLimit limit = raise_open_file_limit();
    EXPECT_EQ(limit.before, std::min<uint64_t>(before.rlim_cur, 64));
    EXPECT_EQ(limit.hard, before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, limit.now);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(limit.now, before.rlim_max);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace appliance
