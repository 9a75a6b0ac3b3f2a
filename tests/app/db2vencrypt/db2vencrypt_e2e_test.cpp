// The operator's road to a protected password, end to end: the set-up script makes the key
// pair, db2vencrypt makes the "Enc:" text (from a pipe and from a terminal), and the plug-in
// (the test plug-in, loaded as Db2 loads it) opens a management session on a test
// appliance with it. With a private key of another pair the text is used as written, the
// appliance refuses it, and the plug-in's log says so without any secret.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inc/db2/db2_vendor_api.h"
#include "tests/app/db2vtool/subprocess.h"
#include "tests/lib/db2/db2_info_record.h"
#include "tests/lib/db2/plugin_driver.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"

#if !defined(DB2VENCRYPT_PROGRAM) || !defined(MAKE_PASSWORD_KEYS_SCRIPT) || !defined(KESTRAN_ZDOUBLE_PLUGIN_PATH)
#error "the program, the script and the test plug-in are named by the build"
#endif

namespace {

using db2vtool::test::ProcessOptions;
using db2vtool::test::run_on_terminal;
using db2vtool::test::run_process;
using db2vtool::test::TerminalUnavailable;
using kestran::test::Db2InfoRecord;
using kestran::test::Plugin;
using kestran::test::RunningAppliance;
using kestran::test::TempDir;
using kestran::test::TempHome;
using kestran::test::write_file;

std::string user_name() {
    const auto result = run_process({"/usr/bin/id", "-un"}, {});
    return result.out.substr(0, result.out.find('\n'));
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

class ProtectedPasswordRoad : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plugin.complete()) << dlerror(); }

    // sqluvint of an image query with this password and private key, then sqluvend; the
    // result of sqluvint and its reason code.
    std::pair<int, int> query_session(const std::string &password, const std::string &private_key) {
        std::string config = appliance.plugin_config("TRACE", "ENC_PRIVATE_KEY_FILE=" + private_key + "\n");
        const std::string plain_line = std::string("PASSWORD=") + RunningAppliance::kPassword + "\n";
        config.replace(config.find(plain_line), plain_line.size(), "PASSWORD=" + password + "\n");
        write_file(conf, config);
        Db2InfoRecord query;
        query.action = "I";
        query.timestamp = "2024";
        Init_input in = kestran::test::session_input(query, options_text);
        Init_output out{};
        Return_code rc{};
        const int result = plugin.sqluvint(&in, &out, &rc);
        if (result == SQLUV_OK) { EXPECT_EQ(plugin.sqluvend(SQLUV_COMMIT, out.pVendorCB, &out, &rc), SQLUV_OK); }
        return {result, rc.return_code};
    }

    RunningAppliance appliance{RunningAppliance::without_client_identification()};
    TempHome home{"kestran-enc-road"};
    std::string conf = home / "KESTRANPlugin.conf";
    std::string options_text = "@" + conf;
    Plugin plugin{KESTRAN_ZDOUBLE_PLUGIN_PATH};
};

TEST_F(ProtectedPasswordRoad, ScriptProgramAndPluginAgree) {
    appliance.place_file("/db2-0-0-3/H/I/D/SAMPLE/NODE0000/FULL_BACKUP/20240101120000/001");
    TempDir keys_dir{"kestran-enc-keys"};
    const std::string dir = keys_dir / "keys";
    const std::string private_key = dir + "/KESTRANPasswordPrivate.pem";
    const std::string public_key = dir + "/KESTRANPasswordPublic.pem";

    // The pair: the only 4096-bit generation of this program.
    auto made = run_process({"/bin/bash", MAKE_PASSWORD_KEYS_SCRIPT, "-d", dir, "-o", user_name()}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(mode_of(private_key), 0600u);
    EXPECT_EQ(mode_of(public_key), 0644u);
    const std::string private_pem = kestran::test::read_file(private_key);
    EXPECT_EQ(first_line(private_pem), "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(first_line(kestran::test::read_file(public_key)), "-----BEGIN RSA PUBLIC KEY-----");
    // A second run does not replace the pair that existing texts need.
    auto again = run_process({"/bin/bash", MAKE_PASSWORD_KEYS_SCRIPT, "-d", dir, "-o", user_name()}, {});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(kestran::test::read_file(private_key), private_pem);

    // The protected text, from a pipe.
    ProcessOptions piped;
    piped.input = std::string(RunningAppliance::kPassword) + "\n";
    auto encrypted = run_process({DB2VENCRYPT_PROGRAM, "-k", public_key}, piped);
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    ASSERT_EQ(encrypted.out.rfind("Enc:", 0), 0u);
    ASSERT_EQ(encrypted.out.back(), '\n');
    const std::string protected_text = encrypted.out.substr(0, encrypted.out.size() - 1);
    EXPECT_EQ(protected_text.size(), 4u + 684 + 1 + 44) << "18 bytes of password in two blocks";

    EXPECT_EQ(query_session(protected_text, private_key), std::make_pair(int{SQLUV_OK}, 0));
    EXPECT_EQ(appliance.count("MI_AUTHENTICATE_CLIENT"), 1u);

    // From a terminal: asked twice, never echoed; a different second answer is refused.
    try {
        const std::string pw = RunningAppliance::kPassword;
        auto typed = run_on_terminal({DB2VENCRYPT_PROGRAM, "--key", public_key}, {},
                                     {{"Password: ", pw + "\n"}, {"Password again: ", pw + "\n"}});
        ASSERT_EQ(typed.status, 0) << typed.err;
        EXPECT_EQ(typed.out.find(pw), std::string::npos) << "echoed: " << typed.out;
        const size_t at = typed.out.find("Enc:");
        ASSERT_NE(at, std::string::npos) << typed.out;
        const std::string typed_text = first_line(typed.out.substr(at));
        EXPECT_EQ(typed_text.substr(0, typed_text.find('\r')).size(), protected_text.size());
        EXPECT_EQ(query_session(typed_text.substr(0, typed_text.find('\r')), private_key),
                  std::make_pair(int{SQLUV_OK}, 0));

        auto differ = run_on_terminal({DB2VENCRYPT_PROGRAM, "-k", public_key}, {},
                                      {{"Password: ", pw + "\n"}, {"Password again: ", "other\n"}});
        EXPECT_EQ(differ.status, 1);
        EXPECT_NE(differ.err.find("the two passwords differ."), std::string::npos) << differ.err;
        EXPECT_EQ(differ.out.find("Enc:"), std::string::npos);
    } catch (const TerminalUnavailable &e) {
        ADD_FAILURE() << e.what();
    }

    // Another pair's private key: the text goes to the appliance as written and is refused.
    TempDir other{"kestran-enc-other"};
    const std::string other_key = other / "private.pem";
    auto other_made = run_process({"/usr/bin/openssl", "genrsa", "-traditional", "-out", other_key, "2048"}, {});
    ASSERT_EQ(other_made.status, 0) << other_made.err;
    const size_t authenticated = appliance.count("MI_AUTHENTICATE_CLIENT");
    EXPECT_EQ(query_session(protected_text, other_key), std::make_pair(int{SQLUV_COMM_ERROR}, 1003));
    EXPECT_EQ(appliance.count("MI_AUTHENTICATE_CLIENT"), authenticated + 1) << "the text, sent as written";

    const std::string log = kestran::test::plugin_log_text(home.path());
    EXPECT_NE(log.find("INFO\t - "), std::string::npos);
    EXPECT_NE(log.find("Password could not be decrypted, using as-is. Unable to decrypt string. "), std::string::npos);
    EXPECT_NE(log.find("EXIT sqluvint: rc 2 Return_code 1003 "), std::string::npos);
    EXPECT_EQ(log.find(RunningAppliance::kPassword), std::string::npos) << "the password";
    for (size_t at = 0; at + 16 <= protected_text.size(); at += 8)
        EXPECT_EQ(log.find(protected_text.substr(at, 16)), std::string::npos) << "protected text at " << at;
    const std::string key_body = private_pem.substr(private_pem.find('\n') + 1, 1024);
    for (size_t at = 0; at + 16 <= key_body.size(); at += 64)
        EXPECT_EQ(log.find(key_body.substr(at, 16)), std::string::npos) << "private key at " << at;
}

}  // namespace
