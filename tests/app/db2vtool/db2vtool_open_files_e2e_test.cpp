// The appliance under the open-file limit a login shell or a service manager gives by default
// (`ulimit -n 1024`, soft and hard): it sizes its services' connection slots to what the limit
// leaves, says so in appliance.log, and serves. A backup and a restore through db2vtool and the
// shipped plug-in succeed beside 100 idle connections to the management port (with slots for
// more connections than the limit, every poll of the management service failed: it answered no
// one, and a client waited until killed).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::RunningAppliance;

constexpr unsigned kOpenFiles = 1024;
constexpr int kIdleConnections = 100;

// A connection to the port that sends nothing; closed when the object goes.
class IdleConnection {
public:
    IdleConnection(const std::string &address, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~IdleConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    IdleConnection(const IdleConnection &) = delete;
    IdleConnection &operator=(const IdleConnection &) = delete;
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

// The soft and hard limits of open files of the process, as /proc/<pid>/limits gives them.
std::string open_files_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    const std::string name = "Max open files";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0) continue;
        std::istringstream fields(line.substr(name.size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

TEST(Db2vtoolOpenFiles, UnderALimitOf1024ABackupAndARestoreWorkBesideAHundredIdleManagementConnections) {
    RunningAppliance appliance(RunningAppliance::in_child, {"mi_protocol=8", kestran::test::kSmallPool}, kOpenFiles);
    EXPECT_EQ(open_files_limits(appliance.process().pid()), "1024 1024");
    const kestran::test::TempDir dir("db2vtool-open-files");
    kestran::test::write_file(dir / "plugin.conf", appliance.plugin_config("DEBUG"));
    ProcessOptions options;
    options.env["HOME"] = dir.path();
    auto vtool = [&](const std::vector<std::string> &words) {
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir / "plugin.conf", words), options);
    };

    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        idle.push_back(std::make_unique<IdleConnection>(appliance.address(), 10002));
        EXPECT_TRUE(idle.back()->connected());
    }
    const std::string image = kestran::test::sample_random_string(4 << 20, 1024);
    kestran::test::write_file(dir / "image", image);
    const ProcessResult backup = vtool({"backup", "images", "20240301000000", "-x", dir / "image"});
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    const ProcessResult restore = vtool({"restore", "images", "20240301000000", "-d", dir / "restored"});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(kestran::test::read_file(dir / "restored/1") == image) << "the restored image differs";
    idle.clear();

    // What the limit left each service, in the log.
    const std::string log = kestran::test::read_file(appliance.directory() + "/appliance.log");
    const size_t at = log.find("open files: limit 1024 (was 1024, hard limit 1024)");
    ASSERT_NE(at, std::string::npos) << log;
    std::cout << log.substr(at, log.find('\n', at) - at) << std::endl;
    EXPECT_EQ(log.find("the poll of its connections failed"), std::string::npos) << log;
}

// A limit too small for the least the services serve with: the start is refused before any
// ready line, naming the limit to set; started with that limit, the appliance serves.
TEST(Db2vtoolOpenFiles, ALimitTooSmallIsRefusedNamingTheLimitToSet) {
    const std::vector<std::string> settings = {"mi_protocol=8", kestran::test::kSmallPool};
    constexpr unsigned kTooFew = 300;
    const std::string said = "raise the limit to at least ";
    unsigned named = 0;
    try {
        RunningAppliance refused(RunningAppliance::in_child, settings, kTooFew);
        ADD_FAILURE() << "served under a limit of " << kTooFew;
    } catch (const appliance::ApplianceProcess::EndedBeforeReady &e) {
        const std::string what = e.what();
        EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 1) << e.status;
        EXPECT_EQ(e.output.find("kestran-appliance ready"), std::string::npos) << e.output;
        const size_t at = what.find(said);
        ASSERT_NE(at, std::string::npos) << what;
        named = static_cast<unsigned>(std::strtoul(what.c_str() + at + said.size(), nullptr, 10));
        std::cout << what << std::endl;
    }
    ASSERT_GT(named, kTooFew);
    RunningAppliance appliance(RunningAppliance::in_child, settings, named);
    EXPECT_EQ(open_files_limits(appliance.process().pid()), std::to_string(named) + " " + std::to_string(named));
}

}  // namespace
}  // namespace db2vtool::test
