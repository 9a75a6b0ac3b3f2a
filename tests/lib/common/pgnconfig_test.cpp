// The transport reader of the configuration file: syntax, bounds, messages, the other
// reader's keys, and that no piece of an over-long line reaches the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inc/common/log.h"
#include "inc/common/pgn_path_optimization.h"
#include "inc/common/pgnconfig.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;

class PgnConfigTest : public ::testing::Test {
protected:
    TempDir dir{"kestran-pgnconfig"};
    LogHandle *logger = nullptr;

    void SetUp() override {
        logger = LogCreate((dir / "logs").c_str(), "Db2", nullptr);
        ASSERT_NE(logger, nullptr);
        LogSetCurrent(logger);
        LogSetDebugLevel(logger, LOG_LEVEL_TRACE1);
    }
    void TearDown() override { LogDestroy(&logger); }

    int read(const std::string &text) {
        write_file(dir / "p.conf", text);
        return read_config_file(logger, (dir / "p.conf").c_str());
    }
    std::string log_text() { return read_file(dir / "logs/Db20.log"); }
    bool logged(const std::string &text) { return log_text().find(text) != std::string::npos; }
};

TEST_F(PgnConfigTest, DefaultsAndMissingFile) {
    EXPECT_EQ(read_config_file(logger, (dir / "absent.conf").c_str()), 1);
    pgnconfig_settings s = pgnconfig_get();
    EXPECT_EQ(s.debug_level, -1);
    EXPECT_EQ(s.log_limit, 104857600);
    EXPECT_EQ(s.log_file_limit, 10);
    EXPECT_EQ(s.write_cache_size, 16777216);
    EXPECT_EQ(s.read_cache_size, 16777216);
    EXPECT_EQ(s.io_path, 4);
    EXPECT_EQ(s.data_connection_busy_timeout, 300);
    EXPECT_EQ(s.admin_alert_time, 300);
    EXPECT_EQ(s.admin_alert_limit, 1);
    EXPECT_EQ(s.tcp_nodelay, -1);
    EXPECT_EQ(s.dmc_read_ahead_size_mb, -1);
    EXPECT_EQ(s.tls_verify_name, 1);
    EXPECT_EQ(pgnconfig_store_password_sha256_aes256(), "");
}

TEST_F(PgnConfigTest, BlanksAroundKeysAndValues) {
    EXPECT_EQ(read("  LOG_FILE_LIMIT =  5\n"), 0);
    EXPECT_EQ(pgnconfig_get().log_file_limit, 5);
    read("\tLOG_FILE_LIMIT=7\n");
    EXPECT_EQ(pgnconfig_get().log_file_limit, 5);
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: \tLOG_FILE_LIMIT\n"));
}

TEST_F(PgnConfigTest, BoundsAndConversions) {
    read("LOG_LIMIT=1000\n"
         "WRITE_CACHE_SIZE=64\n"
         "READ_CACHE_SIZE=0\n"
         "TCP_NODELAY=\n"
         "COMP_DATA_CHECKSUMS=1\n"
         "COMP_DATA_CHECKSUMS=0\n"
         "DMC_READ_AHEAD_SIZE_MB=33\n"
         "SERVER_READ_BUFFERED=7\n"
         "DATA_CONNECTION_BUSY_TIMEOUT=-1\n"
         "OPDUP_TIMEOUT=12 trailing words\n"
         "SERVER_ENCRYPTION=2\n"
         "TCP_NODELAY2=1\n");   // keys match as prefixes: this is TCP_NODELAY
    pgnconfig_settings s = pgnconfig_get();
    EXPECT_EQ(s.log_limit, 104857600);
    EXPECT_EQ(s.write_cache_size, 31457280);
    EXPECT_EQ(s.read_cache_size, 0);
    EXPECT_EQ(s.tcp_nodelay, 1);
    EXPECT_EQ(s.comp_data_checksums, 1);
    EXPECT_EQ(s.dmc_read_ahead_size_mb, -1);
    EXPECT_EQ(s.server_read_buffered, 1);
    EXPECT_EQ(s.data_connection_busy_timeout, 300);
    EXPECT_EQ(s.opdup_timeout, 12);
    EXPECT_EQ(s.server_encryption, 1);
    read("TCP_NODELAY=\nLOG_LIMIT=32768\n");
    EXPECT_EQ(pgnconfig_get().tcp_nodelay, 0);
    EXPECT_EQ(pgnconfig_get().log_limit, 32768);
}

TEST_F(PgnConfigTest, DebugLevelNames) {
    read("DEBUG_LEVEL=debug\n");
    EXPECT_EQ(pgnconfig_get().debug_level, 7);
    read("DEBUG_LEVEL=Trace\n");
    EXPECT_EQ(pgnconfig_get().debug_level, 8);
    read("DEBUG_LEVEL=7\n");
    EXPECT_EQ(pgnconfig_get().debug_level, -1);
}

// A file written on Windows: the carriage return before each line feed is no part of a value,
// also where it falls at the end of a 126-character piece or ends the file; one inside a value
// stays.
TEST_F(PgnConfigTest, WindowsLineEndsAreNoPartOfValues) {
    const std::string digits = "00112233445566778899aabbccddeeff";
    const std::string padded = std::string(125 - std::string("STORE_PASSWORD_SHA_AES=").size(), 'p');
    struct Case {
        const char *what;
        std::string text;
        int32_t debug_level;
        std::string sha_aes;
    };
    const Case cases[] = {
        {"every line", "DEBUG_LEVEL=trace\r\nSTORE_PASSWORD_SHA_AES=k8bytes!\r\n", 8, "k8bytes!"},
        {"the last line without its line feed", "DEBUG_LEVEL=debug\r\nSTORE_PASSWORD_SHA_AES=k8bytes!\r", 7,
         "k8bytes!"},
        {"at the end of a piece", "STORE_PASSWORD_SHA_AES=" + padded + "\r\nDEBUG_LEVEL=info\r\n", 6, padded},
        {"inside a value", "STORE_PASSWORD_SHA_AES=k8\rbytes\r\nDEBUG_LEVEL=error\r\n", 3, "k8\rbytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read("STORE_PASSWORD_SHA256_AES256=" + digits + "\r\n" + c.text), 0);
        EXPECT_EQ(pgnconfig_get().debug_level, c.debug_level);
        EXPECT_EQ(pgnconfig_store_password_sha_aes(), c.sha_aes);
        EXPECT_EQ(pgnconfig_store_password_sha256_aes256(), digits);
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(PgnConfigTest, IoPathMessages) {
    read("IO_PATH=1\n");
    EXPECT_EQ(pgnconfig_get().io_path, 1);
    read("IO_PATH=4x\n");
    EXPECT_EQ(pgnconfig_get().io_path, 4);
    read("IO_PATH=x4\nIO_PATH=2\nIO_PATH=-1\n");
    EXPECT_EQ(pgnconfig_get().io_path, 4);
    EXPECT_TRUE(logged("Unable to parse \"x4\" as a numeric value for IO_PATH, ignoring.\n"));
    EXPECT_TRUE(logged("\"2\" is not a supported value for IO_PATH, ignoring.\n"));
    EXPECT_TRUE(logged("\"4294967295\" is not a supported value for IO_PATH, ignoring.\n"));
}

TEST_F(PgnConfigTest, KeepAliveRanges) {
    read("TCP_KEEPIDLE=276446\nTCP_KEEPCNT=0\nTCP_KEEPINTVL=276447\n");
    pgnconfig_settings s = pgnconfig_get();
    EXPECT_EQ(s.tcp_keepidle, 276446);
    EXPECT_EQ(s.tcp_keepcnt, -1);
    EXPECT_EQ(s.tcp_keepintvl, -1);
    EXPECT_TRUE(logged("ost_parse_line: TCP_KEEPCNT has invalid value, ignoring.\n"));
    EXPECT_TRUE(logged("ost_parse_line: TCP_KEEPINTVL has invalid value, ignoring.\n"));
}

TEST_F(PgnConfigTest, CommentsObsoleteAndUnknownKeys) {
    read("# DEBUG_LEVEL=trace\n"
         "; LOG_FILE_LIMIT=3\n"
         " #x=1\n"
         "no equals sign here\n"
         "\n"
         "RECONNECT_ALLOWED=1\n"
         "USE_POLL=1\n"
         "SSL_COMPRESSIONX=1\n"
         "SSL_COMPRESSION =1\n"
         "FOO =1\n");
    EXPECT_EQ(pgnconfig_get().debug_level, -1);
    EXPECT_EQ(pgnconfig_get().log_file_limit, 10);
    EXPECT_EQ(pgnconfig_get().ssl_compression, 1);
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: #x\n"));
    EXPECT_TRUE(logged("Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n"));
    EXPECT_TRUE(logged("Ignoring obsolete parameter \"USE_POLL\".\n"));
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: SSL_COMPRESSIONX\n"));
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: FOO \n"));
    EXPECT_FALSE(logged("no equals"));
}

// Every key of the adapter's reader, and the key files it owns, pass silently here.
TEST_F(PgnConfigTest, OtherReadersKeysAreSkippedSilently) {
    read("REMOTE=appl:share\nUSERNAME=u\nPASSWORD=p\nTLS_CREDENTIALS=/tls\n"
         "LOG_DIRECTORY=/logs\nLOG_SOURCE_DB_OVERRIDE=x\nDB_INSTANCE_OVERRIDE=i\n"
         "SERVER_ID_GLOBAL_OVERRIDE=g\nSERVER_ID_RESTORE_OVERRIDE=r\n"
         "BACKUP_TYPE_OVERRIDE=DEFAULT\nENC_PRIVATE_KEY_FILE=/k/private.pem\n"
         "ENC_PUBLIC_KEY_FILE=/k/public.pem\nLOG_LEVEL=1\nLOG_PATH=x\nLOG_NAME=x\n"
         "LOG_TIMEOUT=1\nWSA_MAJOR_VERSION=2\nWSA_MINOR_VERSION=2\nMNT_TIMEOUT=1\n");
    EXPECT_EQ(log_text(), "");
}

TEST_F(PgnConfigTest, KeysOfOurOwn) {
    read("STORE_PASSWORD_SHA256_AES256=0123456789ABCDEF0123456789ABCDEF\n"
         "STORE_PASSWORD_SHA_AES=k8bytes!\n"
         "TLS_VERIFY_NAME=0\n");
    EXPECT_EQ(pgnconfig_store_password_sha256_aes256(), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(pgnconfig_store_password_sha_aes(), "k8bytes!");
    EXPECT_EQ(pgnconfig_get().tls_verify_name, 0);
    read("TLS_VERIFY_NAME=5\n");
    EXPECT_EQ(pgnconfig_get().tls_verify_name, 0);
    EXPECT_EQ(log_text(), "");
    dump_config(logger, "Quillon");
    EXPECT_FALSE(logged("0123456789ABCDEF")) << "secrets are never dumped";
    EXPECT_FALSE(logged("k8bytes!"));
}

// The SHA256-AES256 store key: 32 hexadecimal digits, one key whatever their case, handed on
// in upper case; any other form is named, never shown.
TEST(Sha256StoreKeyForm, OneKeyInEitherCaseOrWhatIsWrong) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        std::string key;
        const char *problem;
    };
    const Case cases[] = {
        {upper, nullptr},
        {"0123456789abcdef0123456789abcdef", nullptr},
        {"0123456789aBcDeF0123456789AbCdEf", nullptr},
        {"", "is not set"},
        {upper.substr(1), "does not have 32 characters"},
        {upper + "0", "does not have 32 characters"},
        {upper.substr(1) + "g", "holds a character that is not a hexadecimal digit"},
        {upper.substr(1) + " ", "holds a character that is not a hexadecimal digit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::string key = c.key;
        const char *problem = pgnconfig_sha256_store_key_form(key);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr);
            EXPECT_EQ(key, upper);
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_STREQ(problem, c.problem);
            EXPECT_EQ(key, c.key) << "a refused key is left as it was";
        }
    }
}

// A secret's line with a blank where its "=" belongs matches no key; the message names the
// key without the secret that follows it.
TEST_F(PgnConfigTest, AnInvalidOptionNeverShowsTheSecretInItsKey) {
    read("STORE_PASSWORD_SHA_AES Secret1=x\n"
         "STORE_PASSWORD_SHA256_AES256:Secret1=x\n"
         "\tPASSWORD Secret1=x\n");
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: STORE_PASSWORD_SHA_AES\n"));
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: STORE_PASSWORD_SHA256_AES256\n"));
    EXPECT_TRUE(logged("ost_parse_line: Invalid option: \tPASSWORD\n"));
    EXPECT_FALSE(logged("Secret1"));
}

// A protected password longer than one 126-character piece: its continuation pieces hold
// "=" (Base64 padding) and would be parsed as keys of their own; they are dropped instead,
// so no part of the secret is ever logged.
TEST_F(PgnConfigTest, OverLongLineLeavesNoFragmentInTheLog) {
    std::string secret = "Enc:";
    for (int i = 0; i < 12; ++i) secret += "QmFzZTY0IHRleHQgb2Ygd3JhcHBlZCBrZXkgYmxvY2s=" + std::to_string(i);
    secret += "|Y2lwaGVydGV4dA==";
    ASSERT_GT(secret.size(), 400u);
    EXPECT_EQ(read("PASSWORD=" + secret + "\nLOG_FILE_LIMIT=6\n"), 0);
    EXPECT_EQ(pgnconfig_get().log_file_limit, 6) << "the next line is read normally";
    EXPECT_EQ(log_text(), "");
    // A long line of one of our own keys is cut to its first piece.
    std::string list = "PATH_OPTIMIZATION_BLACKLIST=";
    for (int i = 0; i < 20; ++i) list += "10.0.0." + std::to_string(i) + ", ";
    read(list + "X=1\n");
    std::string kept = apo_blacklist_text();
    EXPECT_EQ(kept.rfind("10.0.0.0, 10.0.0.1", 0), 0u);
    EXPECT_EQ(kept.find("10.0.0.19"), std::string::npos);
    EXPECT_EQ(log_text(), "");
}

TEST_F(PgnConfigTest, DumpShowsEverySetting) {
    read("TCP_KEEPIDLE=60\nTCP_NODELAY=0\nPATH_OPTIMIZATION_BLACKLIST= 10.0.0.1 , 10.0.0.2\n");
    LogSetDebugLevel(logger, LOG_LEVEL_INFO);
    dump_config(logger, "Quillon");
    for (const char *line :
         {"IO_PATH=Quillon\n", "OPDUP_TIMEOUT=43200 secs\n", "LOG_LIMIT=104857600\n",
          "WRITE_CACHE_SIZE=16777216\n", "PATH_OPTIMIZATION_BLACKLIST=10.0.0.1, 10.0.0.2\n",
          "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=1000\n", "TCP_RCVBUF=4294967295\n",
          "TCP_NODELAY=DISABLED\n", "TCP_KEEPIDLE=60\n", "TCP_KEEPCNT=current OS setting\n",
          "DMC_READ_AHEAD_SIZE_MB=-1\n", "LEGACY_BACKUP_OPT=10\n"}) {
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_STREQ(io_path_name(1, "Q"), "DM");
    EXPECT_STREQ(io_path_name(4, "Q"), "Q");
    EXPECT_STREQ(io_path_name(2, "Q"), "Unknown");
}

TEST_F(PgnConfigTest, PathOptimizationSettings) {
    apo_set_blacklist(" 10.0.0.1 ,10.0.0.2 ");
    EXPECT_EQ(apo_blacklist_text(), "10.0.0.1, 10.0.0.2");
    apo_set_blacklist("10.0.0.1, *, 10.0.0.2");
    EXPECT_EQ(apo_blacklist_text(), "*");
    apo_set_blacklist("");
    EXPECT_EQ(apo_blacklist_text(), "");

    EXPECT_EQ(apo_probe_timeout_ms(), 1000u);
    apo_set_probe_timeout("250ms");
    EXPECT_EQ(apo_probe_timeout_ms(), 250u);
    apo_set_probe_timeout("abc");
    apo_set_probe_timeout("0");
    apo_set_probe_timeout("99999999999999999999");
    EXPECT_EQ(apo_probe_timeout_ms(), 250u);
    EXPECT_TRUE(logged("APO: Unable to parse \"abc\" as an acceptable value for "
                       "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (stoll.)\n"));
    EXPECT_TRUE(logged("ignoring. (Value must be greater than zero.)\n"));
    EXPECT_TRUE(logged("\"99999999999999999999\" as an acceptable value for "
                       "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (stoll.)\n"));
    apo_set_probe_timeout("4294967297");
    EXPECT_EQ(apo_probe_timeout_ms(), 1u) << "the dump shows the low 32 bits";
    read("PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=300\n");
    EXPECT_EQ(apo_probe_timeout_ms(), 300u);
}

}  // namespace
