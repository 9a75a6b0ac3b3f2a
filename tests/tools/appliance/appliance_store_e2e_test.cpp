// The appliance's store: the store client connects, authenticates with each security method
// the plug-in uses, opens the store and ends, against an appliance in this process or in a
// child; the server configuration the appliance writes; and how the store stops.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pki.h"
#include "tests/support/transaction_pair.h"
#include "tools/appliance/store_service.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::read_file;
using kestran::test::RunningAppliance;

// The store client and server of this test program share the process's libraries.
class StoreLibraries : public ::testing::Environment {
public:
    void SetUp() override { appliance::start_store_libraries("appliance_tests_e2e"); }
    void TearDown() override { appliance::stop_store_libraries(); }
};
::testing::Environment *const libraries = ::testing::AddGlobalTestEnvironment(new StoreLibraries);

// A password the store's configuration syntax would mangle if it were written as it stands:
// a leading blank, a macro, a colon and a comma.
const char kAwkwardPassword[] = " $1:a, b";

class StoreClient {
public:
    StoreClient(const std::string &method, const std::string &credential) {
        created_ = dun_credential_create_from_strings(method.c_str(), credential.c_str(), &credential_);
    }
    ~StoreClient() {
        if (dun_client_is_connected(client_)) ErrorStack dropped(dun_client_drop(client_));
        dun_client_destroy(client_);
        if (credential_ != nullptr) dun_credential_destroy(credential_);
    }
    StoreClient(const StoreClient &) = delete;
    StoreClient &operator=(const StoreClient &) = delete;

    ErrorStack connect(const std::string &address, const std::string &vserver) {
        if (created_) return ErrorStack(es_create(es_get_code(created_.get()), "%s", created_.text().c_str()));
        return ErrorStack(dun_client_connect(client_, address.c_str(), 1062, vserver.c_str(), credential_, 4, 60000,
                                             false, false, nullptr, nullptr));
    }
    dun_client_t *get() const { return client_; }
    std::string store_path() const {
        const rope_t *path = dun_client_get_store_path(client_);
        return std::string(rope_get_data(path), rope_get_length(path));
    }

private:
    ErrorStack created_;
    dun_credential_t *credential_ = nullptr;
    dun_client_t *client_ = dun_client_create();
};

class ApplianceStore : public ::testing::Test {
protected:
    void SetUp() override {
        server_tls_ = pki_.make_tls_dir("server", "127.0.0.1");
        client_tls_ = pki_.make_tls_dir("client", "store client");
        appliance::Config config = RunningAppliance::default_config();
        config.store = true;
        config.store_password_sha_aes = kAwkwardPassword;
        config.tls_dir = server_tls_;
        appliance_ = std::make_unique<RunningAppliance>(config);
    }

    std::string client_certificates() const {
        return client_tls_ + "/cacert.pem:" + client_tls_ + "/cert.pem:" + client_tls_ + "/key.pem";
    }
    std::string credential_for(const std::string &method) const {
        if (method == "TLS-SHA256-AES256") return client_certificates();
        if (method == "SHA256-AES256") return appliance_->store_password_sha256_aes256();
        return appliance_->store_password_sha_aes();
    }

    kestran::test::TlsTestPki pki_;
    std::string server_tls_;
    std::string client_tls_;
    std::unique_ptr<RunningAppliance> appliance_;
};

TEST_F(ApplianceStore, EachMethodOfThePlugInConnectsOpensAndEnds) {
    struct Case {
        const char *vserver;
        const char *method;
    };
    const Case cases[] = {
        {"hybrid-dedupe-no-encrypt", "SHA-None"}, {"ost-no-encrypt", "SHA-None"},
        {"hybrid-dedupe", "SHA-AES"},             {"ost", "SHA-AES"},
        {"hybrid-dedupe", "SHA256-AES256"},       {"ost", "SHA256-AES256"},
        {"hybrid-dedupe", "TLS-SHA256-AES256"},   {"ost", "TLS-SHA256-AES256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.vserver) + " " + c.method);
        StoreClient client(c.method, credential_for(c.method));
        ErrorStack connected = client.connect(appliance_->address(), c.vserver);
        ASSERT_FALSE(connected) << connected.text();
        ErrorStack opened = dun_client_open(client.get(), DUN_OPEN_RECOVER_BACKGROUND);
        ASSERT_FALSE(opened) << opened.text();
        EXPECT_EQ(client.store_path(), appliance_->directory() + "/pool/");
        ErrorStack ended = dun_client_end(client.get());
        EXPECT_FALSE(ended) << ended.text();
        EXPECT_FALSE(dun_client_is_connected(client.get()));
    }
    // Four virtual servers, one root: one store.
    EXPECT_EQ(appliance_->app().store().pool_opens(), 1);
}

TEST_F(ApplianceStore, WrongPasswordsAndMethodsAreRefused) {
    struct Case {
        const char *vserver;
        const char *method;
        std::string credential;
        int32_t code;
    };
    const Case cases[] = {
        {"ost", "SHA-AES", "wrong", 10027},
        {"hybrid-dedupe", "SHA256-AES256", "0123456789ABCDEF0123456789ABCDEF", 10027},
        {"ost-no-encrypt", "SHA-None", std::string(kAwkwardPassword).substr(1), 10027},
        // The clear twins offer no encrypting method, the others no clear one.
        {"ost-no-encrypt", "SHA-AES", kAwkwardPassword, 10028},
        {"hybrid-dedupe", "SHA-None", kAwkwardPassword, 10028},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.vserver) + " " + c.method + " '" + c.credential + "'");
        StoreClient client(c.method, c.credential);
        ErrorStack refused = client.connect(appliance_->address(), c.vserver);
        EXPECT_EQ(refused.code(), c.code) << refused.text();
        EXPECT_FALSE(dun_client_is_connected(client.get()));
    }
    // The store still serves.
    StoreClient client("SHA-AES", kAwkwardPassword);
    ErrorStack connected = client.connect(appliance_->address(), "ost");
    ASSERT_FALSE(connected) << connected.text();
    EXPECT_FALSE(ErrorStack(dun_client_end(client.get())));
}

TEST_F(ApplianceStore, ConfigurationIsPrivateAndNoPasswordIsWrittenAnywhere) {
    {
        StoreClient client("SHA256-AES256", appliance_->store_password_sha256_aes256());
        ASSERT_FALSE(client.connect(appliance_->address(), "hybrid-dedupe"));
        EXPECT_FALSE(ErrorStack(dun_client_end(client.get())));
    }
    appliance_->app().stop();

    const std::string conf = appliance_->directory() + "/store.conf";
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(conf);
    EXPECT_NE(text.find("Security SHA-None:SHA-"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS-SHA256-AES256:" + server_tls_ + "/cacert.pem:"), std::string::npos) << text;
    EXPECT_NE(text.find("Arguments None\n"), std::string::npos);
    for (const char *file : {"store.conf", "store.log", "appliance.log"}) {
        const std::string logged = read_file(appliance_->directory() + "/" + file);
        EXPECT_EQ(logged.find(kAwkwardPassword), std::string::npos) << file;
        EXPECT_EQ(logged.find(appliance_->store_password_sha256_aes256()), std::string::npos) << file;
    }
}

TEST_F(ApplianceStore, StopWithAClientConnectedCutsItAtOnce) {
    StoreClient client("SHA-AES", kAwkwardPassword);
    ASSERT_FALSE(client.connect(appliance_->address(), "ost"));
    ASSERT_FALSE(ErrorStack(dun_client_open(client.get(), DUN_OPEN_RECOVER_BACKGROUND)));
    // Returns only once the server has stopped, so the idle client has already been cut off
    // rather than given the hard-termination timeout.
    appliance_->app().stop();
    const std::string log = read_file(appliance_->directory() + "/store.log");
    EXPECT_NE(log.find("Stop requested. Immediately shutting down ..."), std::string::npos) << log;
    ErrorStack ping = dun_trans_ping(dun_client_get_connection(client.get()));
    EXPECT_EQ(ping.code(), 10021) << ping.text();
    // The stop closed the pool: its lock file is gone.
    struct stat st {};
    EXPECT_NE(::stat((appliance_->directory() + "/pool/admin/file_lock.txt").c_str(), &st), 0);
}

TEST(ApplianceStoreConfiguration, RefusesWhatItCannotWrite) {
    appliance::Config config;
    config.store = true;
    EXPECT_THROW(appliance::store_server_configuration(config, "/tmp/a", "127.0.0.2"), std::runtime_error);
    config.store_password_sha_aes = "x";
    config.store_password_sha256_aes256 = "00112233445566778899aabbccddeeff";
    EXPECT_NO_THROW(appliance::store_server_configuration(config, "/tmp/a$b", "127.0.0.2"));
    // The server works in a directory of the appliance's own, whatever the program's is.
    const std::string text = appliance::store_server_configuration(config, "/tmp/a", "127.0.0.2");
    EXPECT_NE(text.find("\nServerDir /tmp/a/server/\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nFileWriteRoot /tmp/a/store_files/\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCompression *\n"), std::string::npos) << text;
    config.store_link_compression = "None";
    EXPECT_NE(appliance::store_server_configuration(config, "/tmp/a", "127.0.0.2").find("\nCompression None\n"),
              std::string::npos);
    EXPECT_THROW(appliance::store_server_configuration(config, "/tmp/a\nb", "127.0.0.2"), std::runtime_error);
    config.tls_dir = "/tmp/with space";
    EXPECT_THROW(appliance::store_server_configuration(config, "/tmp/a", "127.0.0.2"), std::runtime_error);
}

TEST(ApplianceStoreInChild, SoftTerminationRefusesPingButEndStillRuns) {
    RunningAppliance appliance(RunningAppliance::in_child);
    StoreClient pinging("SHA256-AES256", appliance.store_password_sha256_aes256());
    StoreClient ending("SHA-None", appliance.store_password_sha_aes());
    ASSERT_FALSE(pinging.connect(appliance.address(), "hybrid-dedupe"));
    ASSERT_FALSE(ending.connect(appliance.address(), "ost-no-encrypt"));
    ASSERT_FALSE(ErrorStack(dun_client_open(pinging.get(), DUN_OPEN_RECOVER_BACKGROUND)));
    transaction_t *connection = dun_client_get_connection(pinging.get());
    ASSERT_FALSE(ErrorStack(dun_trans_ping(connection)));

    ASSERT_TRUE(appliance.process().signal(SIGINT));
    // The child takes the signal on a thread of its own: ask until the answer changes. The
    // loop refuses the Ping ("Cannot process request, Soft Terminating") and ends the
    // connection; a signal taken while the Ping runs is refused by the Ping itself.
    ErrorStack ping;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        ping = dun_trans_ping(connection);
    } while (!ping && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(ping.code(), 10017) << ping.text();
    EXPECT_NE(ping.text().find("Soft "), std::string::npos) << ping.text();
    ErrorStack dropped(dun_client_drop(pinging.get()));

    ErrorStack ended = dun_client_end(ending.get());
    EXPECT_FALSE(ended) << ended.text();
    // With its last client gone the program stops by itself.
    int status = appliance.process().wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_file(appliance.directory() + "/store.log");
    EXPECT_NE(log.find("Received SOFT termination signal."), std::string::npos) << log;
}

// The child keeps a real pool in "<dir>/pool/", made at its start: the client's open opens
// it (the lock file is taken), a session's transaction starts, flushes the pool and finishes
// on it, and the program's stop closes it cleanly (the lock file is gone); a restart opens it
// again.
TEST(ApplianceStoreInChild, PoolOpensAndASessionStartsAndFinishesOnIt) {
    RunningAppliance appliance(RunningAppliance::in_child);
    const std::string pool = appliance.directory() + "/pool/";
    struct stat st;
    EXPECT_EQ(::stat((pool + "admin/settings.dat").c_str(), &st), 0);
    StoreClient client("SHA-None", appliance.store_password_sha_aes());
    ASSERT_FALSE(client.connect(appliance.address(), "hybrid-dedupe-no-encrypt"));
    ErrorStack opened(dun_client_open(client.get(), DUN_OPEN_RECOVER_BACKGROUND));
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_EQ(client.store_path(), pool);
    EXPECT_EQ(::stat((pool + "admin/file_lock.txt").c_str(), &st), 0);
    transaction_t *connection = dun_client_get_connection(client.get());
    for (int i = 0; i < 2; ++i) {
        ErrorStack started(dun_trans_transaction_start(connection));
        ASSERT_FALSE(started) << started.text();
        ErrorStack flushed(dun_trans_flush(connection, DUN_FLUSH_ALL, false));
        EXPECT_FALSE(flushed) << flushed.text();
        ErrorStack finished(dun_trans_transaction_finish(connection));
        ASSERT_FALSE(finished) << finished.text();
    }
    ErrorStack ended(dun_client_end(client.get()));
    EXPECT_FALSE(ended) << ended.text();
    ASSERT_TRUE(appliance.process().signal(SIGINT));
    int status = appliance.process().wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(::stat((pool + "admin/file_lock.txt").c_str(), &st), 0);
    const std::string log = read_file(appliance.directory() + "/store.log");
    EXPECT_EQ(log.find("Error closing the Dunmere."), std::string::npos) << log;

    // Started again on its directory, it opens the same pool.
    appliance.restart();
    StoreClient again("SHA-None", appliance.store_password_sha_aes());
    ASSERT_FALSE(again.connect(appliance.address(), "hybrid-dedupe-no-encrypt"));
    ErrorStack reopened(dun_client_open(again.get(), DUN_OPEN_RECOVER_BACKGROUND));
    ASSERT_FALSE(reopened) << reopened.text();
    EXPECT_EQ(again.store_path(), pool);
    EXPECT_EQ(::stat((pool + "admin/file_lock.txt").c_str(), &st), 0);
    EXPECT_FALSE(ErrorStack(dun_client_end(again.get())));
}

// The store server offers the link compression the configuration names, and the client takes
// it: "None" for a fast link (every method, of which the client takes LZJB, when none is named;
// the configuration's text is checked above).
TEST(ApplianceStoreInChild, TheClientTakesTheLinkCompressionTheConfigurationNames) {
    RunningAppliance appliance(RunningAppliance::in_child, {"store_link_compression=None"});
    StoreClient client("SHA-None", appliance.store_password_sha_aes());
    ASSERT_FALSE(client.connect(appliance.address(), "hybrid-dedupe-no-encrypt"));
    const rope_t *offered = client.get()->link_compression_methods;
    EXPECT_EQ(std::string(rope_get_data(offered), rope_get_length(offered)), "None");
    EXPECT_EQ(client.get()->compression, 0);
    EXPECT_FALSE(ErrorStack(dun_client_end(client.get())));
}

// A replica manifest left in the file area is adopted at the next start: a file whose tags the
// store holds (here one with none) is made, one naming a tag the store lacks is logged and
// left for a later run, and an adopted file is not taken over twice.
TEST(ApplianceReplicaAdoption, FilesWhoseTagsTheStoreLacksWaitForALaterRun) {
    appliance::Config config = RunningAppliance::default_config();
    config.store = true;
    config.store_pool_settings = {{"ClusterHeaderCacheSize", "4194304"}};
    RunningAppliance running(config);
    const std::string tag = "0123456789ABCDEF0123456789ABCDEF";
    kestran::test::write_file(running.directory() + "/store_files/replica.manifest",
                              "kestran-replica-manifest 1\n"
                              "file 0 db/empty\n"
                              "file 10 db/lacking\nhold " + tag + "\nextent 0 10 " + tag + " 0\n"
                              "end\n");
    running.restart();
    EXPECT_TRUE(running.exists("db/empty"));
    EXPECT_FALSE(running.exists("db/lacking"));
    const std::string log = read_file(running.directory() + "/appliance.log");
    EXPECT_NE(log.find("replica of db/lacking left for a later run: the store lacks " + tag), std::string::npos)
        << log;
    EXPECT_NE(log.find("replica manifest: 1 of 2 files adopted"), std::string::npos) << log;
    running.restart();
    EXPECT_NE(read_file(running.directory() + "/appliance.log").find("replica manifest: 0 of 2 files adopted"),
              std::string::npos);
}

}  // namespace
