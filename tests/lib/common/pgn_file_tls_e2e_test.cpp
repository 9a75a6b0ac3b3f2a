// Files over a management session with TLS: the store connection then uses the TLS
// directory's certificate files ("ost" virtual server), with the revocation list only when
// the directory has one; contents round-trip as without TLS.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dm/inc/dm_tls.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "tests/lib/common/captured_log.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pki.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace {

using kestran::test::RunningAppliance;

TEST(FileOverTls, CertificateFilesChooseTheStoreCredential) {
    pgn::net::set_client_host_name_source([] { return std::string("tls-client.test"); });
    kestran::test::CapturedLog log;
    kestran::test::TempDir store("kestran-zeda-store");
    zeda_double::reset();
    zeda_double::set_directory(store.path());
    kestran::test::TlsTestPki pki;
    auto config = RunningAppliance::default_config();
    // The server certificate names the appliance's own address, which it picks itself: the
    // client's name check is turned off for this test.
    config.tls_dir = pki.make_tls_dir("server", "appliance.test");
    config.tls_required = true;
    dm_set_tls_host_check(0);
    RunningAppliance appliance(config);
    const std::string client_dir = pki.make_tls_dir("client", "db2-client");
    pgn::Context context(appliance.address(), RunningAppliance::kShare, RunningAppliance::kUser,
                         RunningAppliance::kPassword, true, client_dir, "tls file test");

    const std::vector<char> bytes(200000, 'k');
    {
        pgn::image_handle file(&context, "/over-tls");
        ASSERT_EQ(file.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
        EXPECT_EQ(file.flags & 0x22u, 0x22u);
        ASSERT_EQ(file.pgn_file_write(bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
        ASSERT_EQ(file.pgn_file_flush(), 0);
        ASSERT_EQ(file.pgn_file_close(), 0);
    }
    pki.write_crl(client_dir);
    std::vector<char> back(bytes.size() + 10);
    {
        pgn::image_handle file(&context, "/over-tls");
        ASSERT_EQ(file.pgn_file_open(O_RDONLY, 0600), 0);
        EXPECT_EQ(file.pgn_file_read(back.data(), back.size(), 0), static_cast<int>(bytes.size()));
        ASSERT_EQ(file.pgn_file_close(), 0);
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
    auto connections = zeda_double::connections();
    ASSERT_EQ(connections.size(), 2u);
    for (const auto &c : connections) {
        EXPECT_EQ(c.security_method, ZEDA2_SECURITY_TLS_SHA256_AES256);
        EXPECT_EQ(c.virtual_server, "ost");
        EXPECT_EQ(c.ca_file, client_dir + "/cacert.pem");
        EXPECT_EQ(c.certificate_file, client_dir + "/cert.pem");
        EXPECT_EQ(c.key_file, client_dir + "/key.pem");
    }
    EXPECT_EQ(connections[0].crl_file, "") << "no revocation list yet";
    EXPECT_EQ(connections[1].crl_file, client_dir + "/crl.pem");
    dm_set_tls_host_check(1);
    zeda_double::reset();
    pgn::net::set_client_host_name_source(nullptr);
}

}  // namespace
