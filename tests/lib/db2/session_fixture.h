// tests/lib/db2/session_fixture.h: vendor sessions of the statically linked adapter
// against an in-process test appliance: a temporary home with the plug-in's
// configuration for that appliance, options built from it, and helpers that place images
// and logs in the appliance's share under the plug-in's naming.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inc/common/pgn_net_addr.h"
#include "inc/db2/db2_context.h"
#include "inc/db2/db2_options.h"
#include "tests/lib/db2/db2_info_record.h"
#include "tests/lib/db2/plugin_home.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace kestran::test {

class SessionFixture : public ::testing::Test {
protected:
    // Where the default Db2InfoRecord's objects live.
    static constexpr const char *kNode = "/db2-0-0-3/H/I/D/SAMPLE/NODE0000";

    SessionFixture() { write_file(conf, appliance.plugin_config()); }
    void SetUp() override {
        pgn::net::set_client_host_name_source([] { return std::string("db2host.test"); });
    }
    void TearDown() override {
        pgn::net::set_client_host_name_source(nullptr);
        zeda_double::reset();
    }

    std::unique_ptr<db2::Options> options() const {
        return std::make_unique<db2::Options>(options_text.data(), static_cast<uint16_t>(options_text.size()));
    }
    std::unique_ptr<db2::Context> session(Db2InfoRecord &record) {
        auto o = options();
        return std::make_unique<db2::Context>(record.get(), *o);
    }
    std::string log_text() const { return plugin_log_text(home.path()); }

    // An image of `pieces` pieces (001...) under `node`, type FULL_BACKUP unless given.
    void place_image(const std::string &timestamp, int pieces, const std::string &node = kNode,
                     const std::string &type = "FULL_BACKUP") {
        std::string dir = node + "/" + type + "/" + timestamp;
        appliance.place_directory(dir);
        for (int i = 1; i <= pieces; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%03d", i);
            appliance.place_file(dir + "/" + name, "piece");
        }
    }
    void place_log(const std::string &name, const std::string &node = kNode) {
        appliance.place_file(node + "/LOG/" + name, "log");
    }

    TempHome home{"kestran-session"};
    RunningAppliance appliance;
    std::string conf = home / "p.conf";
    std::string options_text = "@" + conf;
};

}  // namespace kestran::test
