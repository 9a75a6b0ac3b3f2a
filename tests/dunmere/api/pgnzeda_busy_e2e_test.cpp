// The plug-in's store connect (the core services over the store client) against a store
// server at its client limit (an authenticated client holds the one place), in a child
// appliance: each "Network busy" is logged and tried again ten seconds later, by a clock of
// the test's, until the busy timeout has passed; the open then fails with the attempts
// counted, and its entries say the appliance has no room for the connection. Once the place is
// free, the next open connects.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dunmere/api/zeda2.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "inc/common/pgnzeda.h"
#include "tests/lib/common/captured_log.h"
#include "tests/lib/common/plugin_setting.h"
#include "tests/support/running_appliance.h"

namespace {

using kestran::test::RunningAppliance;
using kestran::test::set_plugin_setting;

const std::string kBusyDirectory = "/db2-0-0-3/host/db2inst1/SAMPLE/SAMPLE/NODE0000/FULL_BACKUP/20240101120000";

// A clock that moves only when the busy loop sleeps; each sleep lets real time pass too, a
// little, so that a server freeing a place gets to run.
double g_now = 1000;
unsigned g_slept = 0;
const pgnzeda_clock_t kClock{[] { return g_now; },
                             [](unsigned seconds) {
                                 g_now += seconds;
                                 g_slept += seconds;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             }};

TEST(BusyStoreServer, ConnectRetriesEveryTenSecondsUntilTheBusyTimeout) {
    RunningAppliance appliance(RunningAppliance::in_child, {"store_max_clients=1"});
    kestran::test::CapturedLog log;
    pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
    set_plugin_setting("STORE_PASSWORD_SHA_AES=" + appliance.store_password_sha_aes());
    set_plugin_setting("STORE_PASSWORD_SHA256_AES256=" + appliance.store_password_sha256_aes256());
    set_plugin_setting("DATA_CONNECTION_BUSY_TIMEOUT=30");
    pgnzeda_set_clock(&kClock);
    auto context = std::make_unique<pgn::Context>(appliance.address(), RunningAppliance::kShare, RunningAppliance::kUser,
                                                  RunningAppliance::kPassword, false, "", "busy test");
    appliance.place_directory(kBusyDirectory);

    // A client that takes the one place: it authenticates (connections still authenticating
    // have places of their own) and says nothing more.
    _zeda2_handle_t *holder = nullptr;
    ASSERT_EQ(zeda2_handle_create_remote(appliance.address().c_str(), 1062, 0, ZEDA2_SECURITY_SHA_AES, "hybrid-dedupe",
                                         appliance.store_password_sha_aes().c_str(), 0, &holder, nullptr),
              0u);
    ASSERT_EQ(zeda2_connect(holder, 0, nullptr), 0u);
    {
        pgn::image_handle file(context.get(), kBusyDirectory + "/001");
        EXPECT_NE(file.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
    }
    // Tries at 0, 10, 20 and 30 s; the one at 40 s is past the timeout.
    EXPECT_EQ(g_slept, 40u);
    EXPECT_TRUE(log.contains("ZEDA connect exceeded the server's maximum client connections - retrying."));
    EXPECT_TRUE(log.contains("ZEDA connect timeout of 30 seconds reached after 4 attempts; giving up."));
    EXPECT_TRUE(log.contains("\n     The appliance is refusing connections for want of room.\n"));

    EXPECT_EQ(zeda2_disconnect(holder, 0, nullptr), 0u);
    EXPECT_EQ(zeda2_handle_destroy(holder, 0, nullptr), 0u);
    set_plugin_setting("DATA_CONNECTION_BUSY_TIMEOUT=36000");
    {
        pgn::image_handle file(context.get(), kBusyDirectory + "/001");
        EXPECT_EQ(file.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
        EXPECT_EQ(file.pgn_file_close(), 0);
    }
    context.reset();
    pgnzeda_set_clock(nullptr);
    set_plugin_setting("DATA_CONNECTION_BUSY_TIMEOUT=300");
    pgn::net::set_client_host_name_source(nullptr);
}

}  // namespace
