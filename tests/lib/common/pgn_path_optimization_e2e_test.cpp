// Path optimisation against test appliances that answer on several loopback addresses:
// the session moves to the best candidate that connects and proves to be the same
// appliance, and in every case exactly one management connection stays open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dm/inc/ost_mi.h"
#include "inc/common/log.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_path_optimization.h"
#include "tests/lib/common/captured_log.h"
#include "tests/support/loopback.h"
#include "tests/support/running_appliance.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::LoopbackAddress;
using kestran::test::RunningAppliance;

const std::vector<unsigned char> kIdA = {0xA1, 0xA1};
const std::vector<unsigned char> kIdB = {0xB2, 0xB2};

struct Row {
    std::string address;
    uint64_t preference, cost;
};

// An appliance on `count` addresses whose address list is made from them (and any others).
std::unique_ptr<RunningAppliance> appliance_with(
    size_t count, const std::vector<unsigned char> &id,
    const std::function<std::vector<Row>(const std::vector<std::string> &)> &rows,
    const std::function<void(appliance::Config &)> &more = nullptr) {
    return std::make_unique<RunningAppliance>(count, [&](const std::vector<std::string> &addresses) {
        appliance::Config config = RunningAppliance::default_config();
        config.server_id = id;
        for (const Row &r : rows(addresses)) config.server_addresses.push_back({r.address, r.preference, r.cost});
        if (more) more(config);
        return config;
    });
}

// Waits, with a generous deadline, until the appliances hold `expected` open connections in all.
bool open_connections_settle(std::initializer_list<const RunningAppliance *> appliances, size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        size_t open = 0;
        for (const RunningAppliance *a : appliances) open += a->open_connections();
        if (open == expected) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class PathOptimization : public ::testing::Test {
protected:
    void SetUp() override {
        LogSetDebugLevel(log.handle(), LOG_LEVEL_DEBUG);
        apo_set_blacklist("");
        apo_set_probe_timeout("1000");
    }
    void TearDown() override {
        if (client != nullptr) ost_mi_shutdown(client);
        apo_set_blacklist("");
        apo_set_probe_timeout("1000");
    }

    ost_mi_client_t *open(const std::string &host) {
        int error = 0;
        client = apo_mi_session(host.c_str(), OST_MI_DEFAULT_PORT, LogGetCurrent(), lib_log_callback, "", false, &error);
        EXPECT_NE(client, nullptr) << error;
        return client;
    }
    std::string remote() const { return client ? ost_mi_client_remote_addr(client) : ""; }
    // The text of the first line that contains `part`, or "".
    std::string line_with(const std::string &part) const {
        for (const auto &line : log.lines())
            if (line.text.find(part) != std::string::npos) return line.text;
        return "";
    }
    int level_of(const std::string &part) const {
        for (const auto &line : log.lines())
            if (line.text.find(part) != std::string::npos) return line.level;
        return -1;
    }

    CapturedLog log;
    ost_mi_client_t *client = nullptr;
};

// The better of two rows of the same appliance wins; a candidate that refuses the
// connection, and one whose address is no IPv4 text, are dropped although rated best; the
// primary connection closes.
TEST_F(PathOptimization, TheSessionMovesToTheBestReachableCandidate) {
    LoopbackAddress refused;
    auto a = appliance_with(3, kIdA, [&](const std::vector<std::string> &at) {
        return std::vector<Row>{
            {at[0], 1, 1}, {at[2], 5, 2}, {refused.address(), 9, 0}, {"appliance.example", 9, 1}, {at[1], 5, 1}};
    });
    const auto at = a->addresses();
    open(at[0]);
    EXPECT_EQ(remote(), at[1]);
    EXPECT_TRUE(log.contains("APO: Connection to " + at[0] + " has been redirected to " + at[1] + ".\n"));
    const std::string prioritized = line_with("APO: Prioritized IPs:");
    EXPECT_EQ(prioritized.rfind("APO: Prioritized IPs: " + at[1] + ": 1: 5,", 0), 0u) << prioritized;
    EXPECT_EQ(prioritized.find(refused.address()), std::string::npos) << prioritized;
    EXPECT_TRUE(log.contains("APO: Connection to address appliance.example failed with error 22.\n"));
    EXPECT_EQ(a->count("MI_GET_SERVER_ADDRESSES"), 1u);
    EXPECT_EQ(a->count("MI_IDENTITY"), 1u);
    EXPECT_TRUE(open_connections_settle({a.get()}, 1));
    EXPECT_EQ(a->connections(), 2u) << "the primary's and the moved one";
}

TEST_F(PathOptimization, ACandidateOfAnotherApplianceIsPassedOver) {
    auto b = appliance_with(1, kIdB, [](const std::vector<std::string> &at) {
        return std::vector<Row>{{at[0], 1, 1}};
    });
    const std::string other = b->address();
    auto a = appliance_with(2, kIdA, [&](const std::vector<std::string> &at) {
        return std::vector<Row>{{at[0], 1, 1}, {other, 9, 0}, {at[1], 5, 0}};
    });
    const auto at = a->addresses();
    open(at[0]);
    EXPECT_EQ(remote(), at[1]);
    const std::string warning = "APO: Expected server ID A1A1 at address " + other + ", got B2B2.\n";
    EXPECT_EQ(level_of(warning), LOG_LEVEL_WARNING);
    EXPECT_EQ(b->count("MI_IDENTITY"), 1u);
    EXPECT_EQ(a->count("MI_IDENTITY"), 1u);
    EXPECT_TRUE(open_connections_settle({a.get(), b.get()}, 1));
}

// An appliance without an identifier, whose MI_IDENTITY fails at the better address:
// nothing proves who answers there, so the session stays where it is.
TEST_F(PathOptimization, AFailedIdentityNeverVerifiesAnAddress) {
    auto a = appliance_with(
        2, {}, [](const std::vector<std::string> &at) { return std::vector<Row>{{at[0], 1, 1}, {at[1], 5, 1}}; },
        [](appliance::Config &config) { config.faults.push_back(appliance::parse_fault("MI_IDENTITY status MI_STS_EINTERNAL")); });
    const auto at = a->addresses();
    open(at[0]);
    EXPECT_EQ(remote(), at[0]);
    EXPECT_EQ(level_of("APO: Server at " + at[1] + " responded to MI_IDENTITY message with error"), LOG_LEVEL_ERROR);
    EXPECT_TRUE(log.contains("APO: Expected server ID <empty ID> at address " + at[1] + ", got <empty ID>.\n"));
    EXPECT_TRUE(log.contains("APO: Primary address " + at[0] + " is the \"best\" interface.\n"));
    EXPECT_TRUE(open_connections_settle({a.get()}, 1));
}

struct OffCase {
    const char *name;
    const char *blacklist;   // "@" stands for the primary address
    int protocol;
    const char *message;
};
class PathOptimizationOff : public PathOptimization, public ::testing::WithParamInterface<OffCase> {};

TEST_P(PathOptimizationOff, NoAddressesAreAskedFor) {
    const OffCase &c = GetParam();
    auto a = appliance_with(
        2, kIdA, [](const std::vector<std::string> &at) { return std::vector<Row>{{at[0], 1, 1}, {at[1], 5, 1}}; },
        [&](appliance::Config &config) { config.mi_protocol = c.protocol; });
    const auto at = a->addresses();
    apo_set_blacklist(std::string(c.blacklist) == "@" ? at[0].c_str() : c.blacklist);
    open(at[0]);
    EXPECT_EQ(remote(), at[0]);
    std::string message = c.message;
    if (size_t p = message.find('@'); p != std::string::npos) message.replace(p, 1, at[0]);
    EXPECT_TRUE(log.contains(message)) << message;
    EXPECT_EQ(a->count("MI_GET_SERVER_ADDRESSES"), 0u);
    EXPECT_TRUE(open_connections_settle({a.get()}, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathOptimizationOff,
    ::testing::Values(OffCase{"Star", "10.0.0.1, *", 12, "APO: Path optimization is disabled by our configuration.\n"},
                      OffCase{"Host", "@", 12, "APO: Path optimization for @ is disabled by our configuration.\n"},
                      OffCase{"Protocol9", "", 9,
                              "APO: Not attempting path optimization for @, MI proto 9 does not support it.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PathOptimization, AnObviouslyBestPrimaryProbesNothing) {
    auto a = appliance_with(3, kIdA, [](const std::vector<std::string> &at) {
        return std::vector<Row>{{at[1], 5, 2}, {at[0], 5, 1}, {at[2], 4, 0}};
    });
    const auto at = a->addresses();
    open(at[0]);
    EXPECT_EQ(remote(), at[0]);
    EXPECT_EQ(level_of("APO: Primary IP " + at[0] + " is obviously best. Ignoring others.\n"), LOG_LEVEL_INFO);
    EXPECT_TRUE(log.contains("APO: Primary address " + at[0] + " is the \"best\" interface.\n"));
    for (const char *probe : {"APO: Adding connection", "APO: Connection to address", "APO: poll", "Prioritized"})
        EXPECT_FALSE(log.contains(probe)) << probe;
    EXPECT_EQ(a->count("MI_IDENTITY"), 0u);
    EXPECT_TRUE(open_connections_settle({a.get()}, 1));
}

// A listener that never accepts and whose queue is full drops the probe's connection
// request: the probe gives up at its time-out and the primary stays.
TEST_F(PathOptimization, ACandidateThatNeverAnswersEndsInThePollTimeOut) {
    LoopbackAddress silent;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(OST_MI_DEFAULT_PORT);
    ASSERT_EQ(::inet_pton(AF_INET, silent.address().c_str(), &where.sin_addr), 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&where), sizeof where), 0) << "fills the queue";

    apo_set_probe_timeout("200");
    auto a = appliance_with(1, kIdA, [&](const std::vector<std::string> &at) {
        return std::vector<Row>{{at[0], 1, 1}, {silent.address(), 9, 0}};
    });
    open(a->address());
    EXPECT_EQ(remote(), a->address());
    EXPECT_TRUE(log.contains("APO: poll timed out with 1 connections left in the poll set.\n"));
    EXPECT_TRUE(log.contains("APO: Primary address " + a->address() + " is the \"best\" interface.\n"));
    EXPECT_TRUE(open_connections_settle({a.get()}, 1));
    ::close(filler);
    ::close(listener);
}

// Lowers the soft limit on descriptors so that exactly `free_slots` numbers stay free,
// until destroyed.
class ScarceDescriptors {
public:
    explicit ScarceDescriptors(int free_slots) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int top = 0;
        if (DIR *dir = ::opendir("/proc/self/fd")) {
            while (struct dirent *entry = ::readdir(dir)) top = std::max(top, std::atoi(entry->d_name));
            ::closedir(dir);
        }
        struct rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(top + 2 + free_slots);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
        for (int i = 0; i < free_slots && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~ScarceDescriptors() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    struct rlimit saved_ {};
    std::vector<int> fillers_;
};

// Once the appliance is asked for its addresses, no descriptor number stays free: the
// primary session is open and the probes cannot make a socket. The primary must not stay
// open behind the exception. The descriptors run out on the appliance's thread just before
// it answers, so nothing the session's set-up needs is starved, on any host.
TEST_F(PathOptimization, AProbeWithoutSocketsLeavesNoSessionOpen) {
    std::optional<ScarceDescriptors> scarce;
    auto a = appliance_with(
        2, kIdA,
        [](const std::vector<std::string> &at) { return std::vector<Row>{{at[0], 1, 1}, {at[1], 5, 1}}; },
        [&](appliance::Config &config) {
            config.before_handling = [&](uint32_t code) {
                if (code == MI_GET_SERVER_ADDRESSES) scarce.emplace(0);
            };
        });
    const std::string host = a->address();
    int error = 0;
    EXPECT_THROW(apo_mi_session(host.c_str(), OST_MI_DEFAULT_PORT, LogGetCurrent(), lib_log_callback, "", false,
                                &error),
                 std::system_error);
    scarce.reset();
    EXPECT_EQ(a->count("MI_GET_SERVER_ADDRESSES"), 1u) << "the probe was reached";
    EXPECT_TRUE(open_connections_settle({a.get()}, 0));
}

}  // namespace
