// A stop signal at any moment of what the appliance does on its pool ends kestran-appliance with
// exit status 0 and its pool closed: during the start's open and settling, during the index
// relink that follows an unclean stop, during a scrub and during a client's Verify2, by SIGINT
// and by SIGTERM. The appliance runs as a child (built with ThreadSanitizer in that tree); its
// pool holds BLOBs stored through the store client API before the appliance was killed. After
// each stop the pool is closed and the next start finds no unclean shutdown (unless the stop
// came before the start opened the pool, which then stays as the kill left it), it relinks
// exactly when the relink had not finished, and every BLOB reads back whole. A stop before the
// appliance serves (during the start's recovery) prints no ready line: the program says it
// stopped while starting, and has started no service of the clients; a stop once the start's
// last step has begun finds the appliance ready. Each holds whichever of the stop and the
// start's steps comes first.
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
#include "tests/support/tempdir.h"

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

// Waits (at most five minutes: a sanitized appliance on a busy machine) until the file holds `text` past `from`.
bool wait_for_text(const std::string &path, const std::string &text, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (read_or_empty(path).find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Copies the directories and regular files under `from` (a killed appliance leaves its replica
// adoption socket, which no copy takes).
void copy_tree(const std::string &from, const std::string &to) {
    fs::create_directories(to);
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(from)) {
        const std::string target = to + entry.path().string().substr(from.size());
        if (entry.is_directory()) fs::create_directories(target);
        else if (entry.is_regular_file()) fs::copy_file(entry.path(), target);
    }
}

enum class Moment { start, served, relink, scrub, verify };

const char *moment_name(Moment moment) {
    switch (moment) {
    case Moment::start: return "the start's open and settling";
    case Moment::served: return "the start's last step, once the management service is on";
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
        for (uint32_t i = 0; i < 4; ++i) {
            std::string bytes = kestran::test::sample_random_string(2 << 20, 100 + i);
            std::string tag = writer.store(bytes);
            blobs.emplace_back(std::move(tag), std::move(bytes));
        }
    }
    // Killed: the pool's index lacks what was stored, and each start from here relinks it.
    appliance.process().kill();
    const kestran::test::TempDir kept("appliance-stop");
    const std::string snapshot = kept / "appliance";
    copy_tree(dir, snapshot);

    const std::string appliance_log = dir + "/appliance.log", store_log = dir + "/store.log";
    int relinks_cut = 0;
    int stopped_while_starting = 0;
    // Both signals where the appliance itself is at work on the pool; one each where the store
    // ends the work as it ends any (the scrub's work queue, a client's verify).
    const std::pair<Moment, int> cases[] = {{Moment::start, SIGINT},  {Moment::start, SIGTERM},
                                            {Moment::served, SIGTERM}, {Moment::relink, SIGINT},
                                            {Moment::relink, SIGTERM}, {Moment::scrub, SIGTERM},
                                            {Moment::verify, SIGINT}};
    for (const std::pair<Moment, int> &c : cases) {
        {
            const Moment moment = c.first;
            const int signal = c.second;
            SCOPED_TRACE(std::string(moment_name(moment)) + (signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
            for (const fs::directory_entry &entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
            copy_tree(snapshot, dir);
            const size_t appliance_from = read_or_empty(appliance_log).size();
            const size_t store_from = read_or_empty(store_log).size();

            std::thread signaller, client;
            // Joined however the case ends.
            struct Joined {
                std::thread &first, &second;
                ~Joined() {
                    for (std::thread *thread : {&first, &second})
                        if (thread->joinable()) thread->join();
                }
            } joined{signaller, client};
            int status = -1;
            bool ended_before_ready = false;
            try {
                if (moment == Moment::start || moment == Moment::served || moment == Moment::relink) {
                    // Once the store serves, before the start opens its pool and settles; once
                    // the management service is on, within the start's last step; or as soon as
                    // the relink, which that open starts, begins.
                    const char *text = moment == Moment::start    ? "store on 1062@"
                                       : moment == Moment::served ? "management service on"
                                                                  : kRelinking;
                    try {
                        appliance.restart({}, [&, text](pid_t pid) {
                            signaller = std::thread([&, text, pid] {
                                EXPECT_TRUE(wait_for_text(appliance_log, text, appliance_from));
                                ::kill(pid, signal);
                            });
                        });
                    } catch (const appliance::ApplianceProcess::EndedBeforeReady &e) {
                        ended_before_ready = true;
                        status = e.status;
                        EXPECT_NE(e.output.find("kestran-appliance stopped while starting\n"), std::string::npos)
                            << e.output;
                    }
                } else {
                    appliance.restart();
                    if (moment == Moment::scrub) {
                        EXPECT_TRUE(wait_for_text(store_log, ") is started.", store_from)) << "no scrub started";
                    } else if (moment == Moment::verify) {
                        // After the relink, which holds the verify's lock while it runs.
                        EXPECT_TRUE(wait_for_text(appliance_log, kRelinked, appliance_from));
                        client = std::thread([&] {
                            zeda_test::ApplianceApiSession verifier(appliance);
                            uint32_t verified = 0;
                            if (errstack_t *error =
                                    dun_handle_verify(verifier.session(), nullptr, 0x4F, false, nullptr, &verified)) {
                                es_destroy(error);
                            }
                        });
                        EXPECT_TRUE(wait_for_text(store_log, "Verifying depth", store_from)) << "no Verify2 ran";
                    }
                    appliance.process().signal(signal);
                }
                if (!ended_before_ready) status = appliance.process().wait();
            } catch (const std::exception &e) {
                ADD_FAILURE() << "the appliance ended before it served: " << e.what();
                continue;
            }
            if (signaller.joinable()) signaller.join();
            if (client.joinable()) client.join();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the appliance ended with status " << status;
            // A stop that cut the start's open short came before the appliance served anyone.
            const bool open_cut =
                read_or_empty(appliance_log).find("the pool's open at start ended with the stop", appliance_from) !=
                std::string::npos;
            if (open_cut) {
                EXPECT_TRUE(ended_before_ready) << "a ready line after the stop cut the start short";
            }
            // Whichever came first, the stop or the start's last step: a start the stop ended
            // started no service of the clients (and so served none), and one that had started
            // them said it was ready before it stopped.
            if (ended_before_ready) {
                ++stopped_while_starting;
                EXPECT_EQ(read_or_empty(appliance_log).find("management service on", appliance_from), std::string::npos);
            }
            if (moment == Moment::served) {
                EXPECT_FALSE(ended_before_ready) << "the start had started its services, yet said it stopped while "
                                                    "starting";
            }

            // What the stop left: the pool closed, and the relink due unless it had finished. A
            // stop that came before the start's open had opened the pool left it as the kill did
            // (a failed open keeps the lock file it found), and the next start finds the unclean
            // shutdown of the kill.
            const bool opened = read_or_empty(store_log).find("Opened Dunmere", store_from) != std::string::npos;
            const bool relinked = read_or_empty(appliance_log).find(kRelinked, appliance_from) != std::string::npos;
            const bool left_open = dun_pool_left_open((dir + "/pool/").c_str());
            relinks_cut += opened && !relinked ? 1 : 0;
            EXPECT_TRUE(opened || moment == Moment::start) << "the pool did not open";
            EXPECT_FALSE(left_open && opened) << "the stop left the pool's lock file";
            if (!left_open) {
                EXPECT_EQ(fs::exists(dir + "/index_relink.pending"), !relinked);
            }

            const size_t appliance_again = read_or_empty(appliance_log).size();
            const size_t store_again = read_or_empty(store_log).size();
            appliance.restart();
            EXPECT_EQ(read_or_empty(store_log).find(kUnclean, store_again) != std::string::npos, left_open)
                << "the start after the stop";
            if (!relinked) {
                EXPECT_TRUE(wait_for_text(appliance_log, kRelinking, appliance_again)) << "the relink is not due";
            } else {
                EXPECT_FALSE(fs::exists(dir + "/index_relink.pending"));
            }
            {
                zeda_test::ApplianceApiSession reader(appliance);
                for (const auto &[tag, bytes] : blobs) EXPECT_TRUE(reader.retrieve(tag) == bytes);
            }
            const int stopped = appliance.process().stop();
            EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << "the second stop ended with " << stopped;
        }
    }
    std::cout << "stops that cut the relink short: " << relinks_cut << " of " << std::size(cases)
              << "; stops before the appliance served: " << stopped_while_starting << std::endl;
}

}  // namespace
