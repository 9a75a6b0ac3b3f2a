// The plug-in's store connect with a SHA256-AES256 store password not of its form (32
// hexadecimal digits): refused with a line that names the setting and what is wrong with it,
// never the value, before the server is asked; the right digits then connect in either case.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cctype>
#include <memory>
#include <string>

#include "inc/common/pgn_context.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "tests/lib/common/captured_log.h"
#include "tests/lib/common/plugin_setting.h"
#include "tests/support/running_appliance.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::RunningAppliance;
using kestran::test::set_plugin_setting;

const std::string kDirectory = "/db2-0-0-3/host/db2inst1/SAMPLE/SAMPLE/NODE0000/FULL_BACKUP/20240101120000";

TEST(StorePasswordSha256, AValueNotOfItsFormIsRefusedWithItsReason) {
    // Capability flags 0x2 and 0x8: the store connection is SHA256-AES256.
    RunningAppliance appliance(RunningAppliance::in_child, {"file_flags=10"});
    CapturedLog log;
    pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
    set_plugin_setting("STORE_PASSWORD_SHA_AES=" + appliance.store_password_sha_aes());
    auto context = std::make_unique<pgn::Context>(appliance.address(), RunningAppliance::kShare, RunningAppliance::kUser,
                                                  RunningAppliance::kPassword, false, "", "password test");
    appliance.place_directory(kDirectory);
    const std::string right = appliance.store_password_sha256_aes256();
    struct Case {
        std::string value;
        const char *problem;
    };
    const Case cases[] = {
        {"", "is not set"},
        {right.substr(0, 31), "does not have 32 characters"},
        {right + "0", "does not have 32 characters"},
        {right.substr(0, 31) + "g", "holds a character that is not a hexadecimal digit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.problem);
        log.clear();
        set_plugin_setting("STORE_PASSWORD_SHA256_AES256=" + c.value);
        pgn::image_handle file(context.get(), kDirectory + "/001");
        EXPECT_NE(file.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
        bool said = false;
        for (const CapturedLog::Line &line : log.lines()) {
            if (line.text == std::string("The store password STORE_PASSWORD_SHA256_AES256 ") + c.problem +
                                 ": the SHA256-AES256 security method needs 32 hexadecimal digits, the same as "
                                 "the appliance's.\n") {
                EXPECT_EQ(line.level, LOG_LEVEL_ERROR);
                said = true;
            }
            if (!c.value.empty()) {
                EXPECT_EQ(line.text.find(c.value), std::string::npos) << "the value is never shown";
            }
            EXPECT_EQ(line.text.find("password you provided as incorrect"), std::string::npos)
                << "refused before the server is asked";
        }
        EXPECT_TRUE(said);
    }
    // One key whatever the case of its digits: as the appliance was given it (upper case), in
    // lower case, and mixed.
    std::string lower = right, mixed = right;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
    for (const std::string &value : {right, lower, mixed}) {
        SCOPED_TRACE(value);
        log.clear();
        set_plugin_setting("STORE_PASSWORD_SHA256_AES256=" + value);
        pgn::image_handle file(context.get(), kDirectory + "/001");
        EXPECT_EQ(file.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
        EXPECT_EQ(file.pgn_file_close(), 0);
    }
    context.reset();
    pgn::net::set_client_host_name_source(nullptr);
}

}  // namespace
