// A Db2-like driver: loads the shipped libKESTRANdb2.so as Db2 does, binds the seven vendor
// functions by name, and checks its answers as a table: result, reason code, the description
// (empty but where no log may exist), and what the plug-in log shows. The appliance its configuration names does
// not resolve, so no vendor session can be set up: every call that needs one fails with the
// failure codes of a session that cannot be created. The live-session answers are in
// plugin_driver_e2e_test.cpp, against a test appliance.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/db2/db2_vendor_api.h"
#include "tests/lib/db2/db2_info_record.h"
#include "tests/lib/db2/plugin_driver.h"
#include "tests/support/tempdir.h"

#ifndef KESTRAN_PLUGIN_PATH
#error "KESTRAN_PLUGIN_PATH names the built plug-in"
#endif

namespace {

using kestran::test::Db2InfoRecord;
using kestran::test::expect_row;
using kestran::test::Plugin;
using kestran::test::Row;
using kestran::test::ScopedEnv;
using kestran::test::TempDir;
using kestran::test::TempHome;
using kestran::test::write_file;

class PluginDriver : public ::testing::Test {
protected:
    TempHome home{"kestran-driver"};
    std::string conf = home / "KESTRANPlugin.conf";
    std::string options_text = "@" + conf;
    Plugin plugin{KESTRAN_PLUGIN_PATH};

    // An "Enc:" password longer than the transport reader's pieces, with "=" inside.
    std::string protected_password() {
        std::string text = "Enc:";
        for (int i = 0; i < 10; ++i) text += "U2VjcmV0V3JhcHBlZEtleUJsb2NrUGFydA==" + std::to_string(i);
        return text + "|Q2lwaGVydGV4dE9mVGhlUGFzc3dvcmQ=";
    }

    void SetUp() override {
        ASSERT_TRUE(plugin.complete()) << dlerror();
        write_file(conf, "REMOTE=appliance.example:backups\nUSERNAME=db2inst1\n"
                         "PASSWORD=" + protected_password() + "\nDEBUG_LEVEL=TRACE\n");
    }

    std::string log_text() const { return kestran::test::plugin_log_text(home.path()); }

    Init_input input(Db2InfoRecord &record, const std::string *options = nullptr) const {
        return kestran::test::session_input(record, options ? *options : options_text);
    }
};

TEST_F(PluginDriver, ApiVersion) {
    plugin.query_api_version(nullptr);
    db2Uint32 version = 0;
    plugin.query_api_version(&version);
    EXPECT_EQ(version, 8020000u);
}

TEST_F(PluginDriver, EveryAnswerWithoutAnAppliance) {
    Db2InfoRecord w;
    Db2InfoRecord a;
    a.action = "A";
    a.filename = "S0000042.LOG";
    Db2InfoRecord a_unnamed;
    a_unnamed.action = "A";
    Db2InfoRecord w_bad_sequence;
    w_bad_sequence.sequence = "0";
    Db2InfoRecord r;
    r.action = "R";
    Db2InfoRecord t;
    t.action = "T";
    t.filename = "S0000042.LOG";
    Db2InfoRecord i;
    i.action = "I";
    Db2InfoRecord l;
    l.action = "L";
    Db2InfoRecord x;
    x.action = "X";
    Db2InfoRecord no_action;
    no_action.action.reset();
    Db2InfoRecord m;
    m.action = "M";
    m.sequence = "*";
    Db2InfoRecord o;
    o.action = "O";
    Db2InfoRecord b;
    b.action = "B";
    const std::string double_comma = "USERNAME=a,,PASSWORD=b";

    Init_output out{};
    Data data{};
    char buffer[16];
    data.dataptr = buffer;
    data.buff_size = sizeof buffer;
    db2VendorQueryInfo query{};
    int not_a_session = 0;
    auto &p = plugin;

    auto vint = [&](Db2InfoRecord &record) {
        return [&, rec = &record](Return_code *rc) {
            Init_input in = input(*rec);
            return p.sqluvint(&in, &out, rc);
        };
    };
    auto vdel = [&](Db2InfoRecord &record, Init_output *dev) {
        return [&, rec = &record, dev](Return_code *rc) {
            Init_input in = input(*rec);
            return p.sqluvdel(&in, dev, rc);
        };
    };

    const std::vector<Row> rows = {
        // Inside-session calls while no session (and so no log) exists.
        {"sqluvget, no log", [&](Return_code *rc) { return p.sqluvget(&not_a_session, &data, rc); }, 12, -5001},
        {"sqluvput, no log", [&](Return_code *rc) { return p.sqluvput(&not_a_session, &data, rc); }, 12, -5001},
        {"GetNextObj, no log", [&](Return_code *rc) { return p.get_next_obj(&not_a_session, &query, rc); }, 12, -5001},
        {"sqluvget NULL, no log", [&](Return_code *rc) { return p.sqluvget(nullptr, nullptr, rc); }, 12, -5001},
        // sqluvint: NULL records.
        {"sqluvint NULL in", [&](Return_code *rc) { return p.sqluvint(nullptr, &out, rc); }, 11, 5002},
        {"sqluvint NULL out", [&](Return_code *rc) { Init_input in = input(w); return p.sqluvint(&in, nullptr, rc); }, 11, 5002},
        {"sqluvint NULL DB2_session", [&](Return_code *rc) { Init_input in = input(w); in.DB2_session = nullptr; return p.sqluvint(&in, &out, rc); }, 11, 5002},
        {"sqluvint NULL return_code", [&](Return_code *) { Init_input in = input(w); return p.sqluvint(&in, &out, nullptr); }, 11, 0, false},
        {"sqluvint empty options element", [&](Return_code *rc) { Init_input in = input(w, &double_comma); return p.sqluvint(&in, &out, rc); }, 11, -1001, true, "Vendor options: empty element"},
        // sqluvint: no session can be set up (the appliance cannot be reached).
        {"sqluvint W sequence 0", vint(w_bad_sequence), 2, 1003},
        {"sqluvint A without a file name", vint(a_unnamed), 2, 1003},
        {"sqluvint W", vint(w), 2, 1003},
        {"sqluvint A", vint(a), 2, 1003},
        {"sqluvint R", vint(r), 2, 1003},
        {"sqluvint T", vint(t), 2, 1003},
        {"sqluvint I", vint(i), 2, 1003},
        {"sqluvint L", vint(l), 2, 1003},
        {"sqluvint unknown letter", vint(x), 2, 1003},
        {"sqluvint NULL action", vint(no_action), 2, 1003},
        // sqluvend without a session.
        {"sqluvend commit NULL handle", [&](Return_code *rc) { return p.sqluvend(SQLUV_COMMIT, nullptr, &out, rc); }, 17, 3001},
        {"sqluvend abort NULL handle", [&](Return_code *rc) { return p.sqluvend(SQLUV_ABORT, nullptr, &out, rc); }, 29, 3001},
        {"sqluvend other action NULL handle", [&](Return_code *rc) { return p.sqluvend(7, nullptr, nullptr, rc); }, 29, 3001},
        {"sqluvend unknown handle", [&](Return_code *rc) { return p.sqluvend(SQLUV_COMMIT, &not_a_session, &out, rc); }, 17, 3001},
        {"sqluvend NULL everything", [&](Return_code *) { return p.sqluvend(SQLUV_ABORT, nullptr, nullptr, nullptr); }, 29, 0, false},
        // sqluvdel.
        {"sqluvdel NULL in", [&](Return_code *rc) { return p.sqluvdel(nullptr, &out, rc); }, 26, 5002},
        {"sqluvdel NULL DB2_session", [&](Return_code *rc) { Init_input in = input(m); in.DB2_session = nullptr; return p.sqluvdel(&in, &out, rc); }, 26, 5002},
        {"sqluvdel NULL return_code", [&](Return_code *) { Init_input in = input(m); return p.sqluvdel(&in, &out, nullptr); }, 26, 0, false},
        {"sqluvdel empty options element", [&](Return_code *rc) { Init_input in = input(m, &double_comma); return p.sqluvdel(&in, &out, rc); }, 26, -1001, true, "Vendor options: empty element"},
        {"sqluvdel M", vdel(m, &out), 26, 1003},
        {"sqluvdel O", vdel(o, &out), 26, 1003},
        {"sqluvdel B", vdel(b, &out), 26, 1003},
        {"sqluvdel W", vdel(w, &out), 26, 1003},
        {"sqluvdel M, NULL vendorDevData", vdel(m, nullptr), 26, 1003},
        // After all that, still no session: the inside-session calls answer as before.
        {"sqluvget after failed calls", [&](Return_code *rc) { return p.sqluvget(&not_a_session, &data, rc); }, 12, -5001},
        {"GetNextObj after failed calls", [&](Return_code *rc) { return p.get_next_obj(&not_a_session, &query, rc); }, 12, -5001},
    };
    for (const Row &row : rows) expect_row(row);
    EXPECT_EQ(out.vendor_session, nullptr);
    EXPECT_EQ(out.pVendorCB, nullptr);
}

TEST_F(PluginDriver, TraceLinesAndNoPasswordInTheLog) {
    Db2InfoRecord w;
    Init_input in = input(w);
    Init_output out{};
    Return_code rc{};
    ASSERT_EQ(plugin.sqluvint(&in, &out, &rc), 2);
    Db2InfoRecord m;
    m.action = "M";
    in = input(m);
    ASSERT_EQ(plugin.sqluvdel(&in, nullptr, &rc), 26);
    ASSERT_EQ(plugin.sqluvend(SQLUV_COMMIT, nullptr, &out, &rc), 17);

    std::string text = log_text();
    ASSERT_FALSE(text.empty());
    for (const char *line : {
             "ENTER sqluvint: in = 0x",
             "host 'appliance.example', share 'backups', user 'db2inst1', password '********'\n",
             "Password could not be decrypted, using as-is. ",
             "sqluvint: Creating Db2 context\n",
             "ZEDA API Initialized: ",
             "Failed to create MI session: XCOMM_ERR_NAME\n",
             "ZEDA API Finalized.\n",
             "EXIT sqluvint: rc 2 Return_code 1003 An exception was thrown when creating context "
             "object: Failed to create MI session: XCOMM_ERR_NAME\n",
             "ENTER sqluvdel: in = 0x",
             "vendorDevData = (nil), vendorDevData->vendor_session = (nil)",
             "EXIT sqluvdel: rc 26 Return_code 1003 An exception was encountered while creating "
             "context: Failed to create MI session: XCOMM_ERR_NAME\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_NE(text.find("TRACE\t - "), std::string::npos);
    // No part of the protected password, in any line.
    std::string secret = protected_password();
    for (size_t at = 0; at + 16 <= secret.size(); at += 8) {
        EXPECT_EQ(text.find(secret.substr(at, 16)), std::string::npos) << "fragment at " << at;
    }
    EXPECT_EQ(text.find("ost_parse_line: Invalid option"), std::string::npos);
}

// Options text that cannot be used: the log says which element is wrong, and the description
// says so too, for where no log can be read.
TEST_F(PluginDriver, AnEmptyOptionsElementIsLoggedAndDescribed) {
    const std::string text = options_text + ",,USERNAME=db2inst2";
    Db2InfoRecord w;
    Init_input in = input(w, &text);
    Init_output out{};
    Return_code rc{};
    EXPECT_EQ(plugin.sqluvint(&in, &out, &rc), 11);
    EXPECT_EQ(rc.return_code, -1001);
    EXPECT_STREQ(rc.description, "Vendor options: empty element");
    const std::string log = log_text();
    EXPECT_NE(log.find("Got an error: Element 2 of the vendor options is empty. The call fails.\n"),
              std::string::npos)
        << log;
}

// The log lives exactly while a call or a session holds it: after the last failed call it
// is gone, and the next call makes a new one that re-reads the configuration.
TEST_F(PluginDriver, LogComesAndGoesWithTheCalls) {
    Data data{};
    Return_code rc{};
    int dummy = 0;
    EXPECT_EQ(plugin.sqluvput(&dummy, &data, &rc), 12);
    EXPECT_EQ(rc.return_code, -5001);
    Db2InfoRecord i;
    i.action = "I";
    Init_input in = input(i);
    Init_output out{};
    EXPECT_EQ(plugin.sqluvint(&in, &out, &rc), 2);
    EXPECT_EQ(plugin.sqluvput(&dummy, &data, &rc), 12);
    EXPECT_EQ(rc.return_code, -5001);
    std::string text = log_text();
    EXPECT_NE(text.find("EXIT sqluvint: rc 2 Return_code 1003 "), std::string::npos);
    EXPECT_EQ(text.find("ENTER sqluvput"), std::string::npos) << "no log, no line";
}

TEST(PluginExports, ExactlyTheSevenVendorFunctions) {
    std::string command = std::string("nm -D --defined-only '") + KESTRAN_PLUGIN_PATH + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[1024];
    while (fgets(line, sizeof line, pipe.get())) {
        char address[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", address, type, name) == 3) symbols.insert(name);
    }
    EXPECT_EQ(symbols, (std::set<std::string>{"db2VendorGetNextObj", "db2VendorQueryApiVersion",
                                              "sqluvdel", "sqluvend", "sqluvget", "sqluvint",
                                              "sqluvput"}));
}

// The store library names no filter library: the shipped plug-in links the data filters' table
// and hands it in as it loads. Without that, nothing in the plug-in would keep the table.
TEST(PluginExports, CarriesTheDataFiltersItHandsIn) {
    std::string command = std::string("nm -C '") + KESTRAN_PLUGIN_PATH + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    bool table = false;
    bool tar = false;
    char line[4096];
    while (fgets(line, sizeof line, pipe.get())) {
        if (strstr(line, " zeda_filter_register_all(") != nullptr) table = true;
        if (strstr(line, " zeda_filter_tar_descriptor(") != nullptr) tar = true;
    }
    EXPECT_TRUE(table);
    EXPECT_TRUE(tar);
}

}  // namespace
