// A stop signal at any moment of what the appliance does on its pool ends kestran-appliance with
// exit status 0 and its pool closed: during the start's open and settling, during the index
// relink that follows an unclean stop, during a scrub and during a client's Verify2, by SIGINT
// and by SIGTERM. The appliance runs as a child (built with ThreadSanitizer in that tree); its
// pool holds BLOBs stored through the store client API before the appliance was killed. After
// each stop the next start finds no unclean shutdown, relinks exactly when the relink had not
// finished, and every BLOB reads back whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/pool/dun_pool.h"
#include "tests/dunmere/api/appliance_api_session.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"

namespace {

namespace fs = std::filesystem;
using kestran::test::RunningAppliance;

constexpr const char *kRelinking = "relinking the blocklet index after an unclean stop";
constexpr const char *kRelinked = "the blocklet index is relinked";
constexpr const char *kUnclean = "The Dunmere was uncleanly shut down.";

// The client API (and with it the store libraries) for the whole program.
class StoreApi : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(zeda2_initialize("appliance_tests_threaded", nullptr), 0u); }
    void TearDown() override { zeda2_finalize(nullptr); }
};
::testing::Environment *const api = ::testing::AddGlobalTestEnvironment(new StoreApi);

std::string read_or_empty(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec) ? kestran::test::read_file(path) : std::string();
}

// Waits (at most two minutes) until the file holds `text` past `from`.
bool wait_for_text(const std::string &path, const std::string &text, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (read_or_empty(path).find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

enum class Moment { start, relink, scrub, verify };

const char *moment_name(Moment moment) {
    switch (moment) {
    case Moment::start: return "the start's open and settling";
    case Moment::relink: return "the index relink";
    case Moment::scrub: return "a scrub";
    case Moment::verify: return "a client's Verify2";
    }
    return "?";
}

TEST(ApplianceStop, AStopSignalAtAnyMomentEndsTheApplianceWithAPoolClosedCleanly) {
    // A scrub of the clusters at each open and every two seconds after; a small header cache
    // keeps each open short.
    RunningAppliance appliance(RunningAppliance::in_child, {"store_pool_setting=ClusterHeaderCacheSize 4194304",
                                                            "store_pool_setting=ScrubInterval 2"});
    const std::string dir = appliance.directory();
    std::vector<std::pair<std::string, std::string>> blobs;   // tag, bytes
    {
        zeda_test::ApplianceApiSession writer(appliance);
        for (uint32_t i = 0; i < 6; ++i) {
            std::string bytes = kestran::test::sample_random_string(2 << 20, 100 + i);
            std::string tag = writer.store(bytes);
            blobs.emplace_back(std::move(tag), std::move(bytes));
        }
    }
    // Killed: the pool's index lacks what was stored, and each start from here relinks it.
    appliance.process().kill();
    const std::string snapshot = dir + ".snapshot";
    fs::remove_all(snapshot);
    fs::copy(dir, snapshot, fs::copy_options::recursive);

    const std::string appliance_log = dir + "/appliance.log", store_log = dir + "/store.log";
    int relinks_cut = 0;
    for (const Moment moment : {Moment::start, Moment::relink, Moment::scrub, Moment::verify}) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(moment_name(moment)) + (signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
            for (const fs::directory_entry &entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
            fs::copy(snapshot, dir, fs::copy_options::recursive);
            const size_t appliance_from = read_or_empty(appliance_log).size();
            const size_t store_from = read_or_empty(store_log).size();

            std::thread signaller, client;
            if (moment == Moment::start) {
                // Once the store serves, before the start opens its pool and settles.
                appliance.restart({}, [&](pid_t pid) {
                    signaller = std::thread([&, pid] {
                        EXPECT_TRUE(wait_for_text(appliance_log, "store on 1062@", appliance_from));
                        ::kill(pid, signal);
                    });
                });
            } else {
                appliance.restart();
                if (moment == Moment::scrub) {
                    EXPECT_TRUE(wait_for_text(store_log, ") is started.", store_from)) << "no scrub started";
                } else if (moment == Moment::verify) {
                    client = std::thread([&] {
                        zeda_test::ApplianceApiSession verifier(appliance);
                        uint32_t status = 0;
                        if (errstack_t *error =
                                dun_handle_verify(verifier.session(), nullptr, 0x4F, false, nullptr, &status)) {
                            es_destroy(error);
                        }
                    });
                    EXPECT_TRUE(wait_for_text(store_log, "Verifying depth", store_from)) << "no Verify2 ran";
                }
                ::kill(appliance.process().pid(), signal);
            }
            const int status = appliance.process().wait();
            if (signaller.joinable()) signaller.join();
            if (client.joinable()) client.join();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the appliance ended with status " << status;

            // What the stop left: the pool closed, and the relink due unless it had finished.
            const bool relinked = read_or_empty(appliance_log).find(kRelinked, appliance_from) != std::string::npos;
            relinks_cut += relinked ? 0 : 1;
            EXPECT_FALSE(dun_pool_left_open((dir + "/pool/").c_str())) << "the stop left the pool's lock file";
            EXPECT_EQ(fs::exists(dir + "/index_relink.pending"), !relinked);

            const size_t appliance_again = read_or_empty(appliance_log).size();
            const size_t store_again = read_or_empty(store_log).size();
            appliance.restart();
            EXPECT_EQ(read_or_empty(store_log).find(kUnclean, store_again), std::string::npos)
                << "the start after the stop found an unclean shutdown";
            EXPECT_EQ(read_or_empty(appliance_log).find(kRelinking, appliance_again) != std::string::npos, !relinked);
            {
                zeda_test::ApplianceApiSession reader(appliance);
                for (const auto &[tag, bytes] : blobs) EXPECT_TRUE(reader.retrieve(tag) == bytes);
            }
            const int stopped = appliance.process().stop();
            EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << "the second stop ended with " << stopped;
        }
    }
    fs::remove_all(snapshot);
    std::cout << "stops that cut the relink short: " << relinks_cut << " of 8" << std::endl;
}

}  // namespace
