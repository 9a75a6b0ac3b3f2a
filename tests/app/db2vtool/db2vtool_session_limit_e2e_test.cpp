// The appliance's limit of 16 management sessions, as db2vtool meets it: with 16 held, a backup
// fails saying the appliance has all its sessions in use (not a failed negotiation), and once one
// has ended the backup works.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/held_sessions.h"
#include "tests/support/sample_data.h"

namespace db2vtool::test {
namespace {

class Db2vtoolSessionLimit : public ApplianceFixture {
protected:
    Db2vtoolSessionLimit() : ApplianceFixture("db2vtool-session-limit") { blob_directory_ = store_.path(); }

    kestran::test::TempDir store_{"db2vtool-session-limit-store"};
};

TEST_F(Db2vtoolSessionLimit, TheSeventeenthSessionIsToldAllSixteenAreInUse) {
    kestran::test::write_file(dir_ / "log", kestran::test::sample_random_string(10000, 1));
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 16; ++i) held.push_back(hold_management_session(appliance_.address()));
    const std::vector<std::string> archive = {"backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "log"};
    ProcessResult r = vtool(archive);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("API rc: 2, Vendor rc: 1003\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The appliance " + appliance_.address() +
                         " has all its 16 management sessions in use; try again once one of them has ended.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("negotiate"), std::string::npos) << r.err;
    EXPECT_EQ(appliance_.files(), std::vector<std::string>{});

    held.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (appliance_.open_connections() > 15 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = vtool(archive);
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace db2vtool::test
