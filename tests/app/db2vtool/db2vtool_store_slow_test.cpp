// A store server at its client limit, the one place held by another backup: the shipped
// plug-in's connect is refused as "Network busy", and the plug-in waits its real ten seconds
// and connects again, once the limit lets it, and the backup goes through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    // A backup that takes the one place: its store connection has authenticated (a connection
    // that has not does not count against the limit), and it waits on its input.
    const std::vector<uint8_t> held = kestran::test::sample_random(300000, 6);
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess holder(vtool_argv({"backup", "images", "20240104060708", "-x", fifo}), vtool_options(),
                             dir_.path());
    // db2vtool opens its input once its session stands, with the store connected.
    const int fd = open_writer_when_read(fifo);
    ASSERT_GE(fd, 0) << "db2vtool never opened its input";
    ASSERT_TRUE(wait_until([&] { return connection_inodes(appliance_.address(), 1062).size() == 1; }));

    const std::vector<uint8_t> data = kestran::test::sample_random(300000, 5);
    const std::string path = dir_ / "image";
    kestran::test::write_file(path, std::string(data.begin(), data.end()));
    BackgroundProcess backup(vtool_argv({"backup", "images", "20240105060708", "-x", path}), vtool_options(),
                             dir_.path());
    const std::string refused = "exceeded the server's maximum client connections - retrying.";
    EXPECT_TRUE(wait_until([&] { return plugin_log_text(dir_.path()).find(refused) != std::string::npos; }))
        << plugin_log_text(dir_.path());
    EXPECT_TRUE(write_all(fd, reinterpret_cast<const char *>(held.data()), held.size()));
    ::close(fd);
    ProcessResult r = holder.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = backup.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = plugin_log_text(dir_.path());
    EXPECT_NE(log.find("ZEDA connect success after 1 retries."), std::string::npos) << log;

    for (const auto &[timestamp, bytes] : {std::pair{"20240104060708", &held}, std::pair{"20240105060708", &data}}) {
        const std::string out = dir_ / (std::string("restored-") + timestamp);
        r = vtool({"restore", "images", timestamp, "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(kestran::test::read_file(out + "/1") == std::string(bytes->begin(), bytes->end())) << timestamp;
    }
}

}  // namespace
}  // namespace db2vtool::test
