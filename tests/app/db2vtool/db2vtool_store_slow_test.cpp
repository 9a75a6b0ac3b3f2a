// A store server at its client limit: the shipped plug-in's connect is refused as "Network
// busy", and the plug-in waits its real ten seconds and connects again, once the limit lets
// it, and the backup goes through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"

namespace db2vtool::test {
namespace {

[[maybe_unused]] ::testing::Environment *const libraries =
    ::testing::AddGlobalTestEnvironment(new StoreLibraries("db2vtool_tests_slow"));

class BusyStore : public ApplianceFixture {
protected:
    BusyStore() : ApplianceFixture("db2vtool-busy-store", Store::Appliance, one_client()) {}
    static appliance::Config one_client() {
        appliance::Config config = config_for(Store::Appliance);
        config.store_max_clients = 1;
        return config;
    }
};

TEST_F(BusyStore, NetworkBusyIsRetriedAfterTenSeconds) {
    // A client that takes the one place and says nothing.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1062);
    ASSERT_EQ(::inet_pton(AF_INET, appliance_.address().c_str(), &to.sin_addr), 1);
    ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(wait_until([&] { return connection_inodes(appliance_.address(), 1062).size() == 1; }));

    const std::vector<uint8_t> data = kestran::test::sample_random(300000, 5);
    const std::string path = dir_ / "image";
    kestran::test::write_file(path, std::string(data.begin(), data.end()));
    BackgroundProcess backup(vtool_argv({"backup", "images", "20240105060708", "-x", path}), vtool_options(),
                             dir_.path());
    const std::string refused = "exceeded the server's maximum client connections - retrying.";
    EXPECT_TRUE(wait_until([&] { return plugin_log_text(dir_.path()).find(refused) != std::string::npos; }))
        << plugin_log_text(dir_.path());
    ::close(holder);
    ProcessResult r = backup.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = plugin_log_text(dir_.path());
    EXPECT_NE(log.find("ZEDA connect success after 1 retries."), std::string::npos) << log;

    const std::string out = dir_ / "restored";
    r = vtool({"restore", "images", "20240105060708", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kestran::test::read_file(out + "/1") == std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace db2vtool::test
