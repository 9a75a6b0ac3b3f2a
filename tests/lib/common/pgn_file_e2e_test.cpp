// Files on the appliance through the store glue: the test appliance keeps names, held tags
// and extents; the store client double keeps the BLOBs. BLOBs are made small (the context's
// segment size) so that several of them fit in a test of modest size.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_failure_point.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "inc/common/pgnconfig.h"
#include "inc/common/pgnzeda.h"
#include "tests/lib/common/captured_log.h"
#include "tests/lib/common/plugin_setting.h"
#include "tests/support/failure_point_double/failure_point_double.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::RunningAppliance;
using kestran::test::TempDir;
using kestran::test::set_plugin_setting;

constexpr uint64_t KiB = 1024;
const std::string kName = "/db2-0-0-3/host/db2inst1/SAMPLE/SAMPLE/NODE0000/FULL_BACKUP/20240101120000/001";

std::vector<uint8_t> pattern(size_t length, unsigned seed) { return kestran::test::sample_random(length, seed); }

// A clock that only moves when the busy loop sleeps.
double g_fake_now = 1000;
unsigned g_slept = 0;
const pgnzeda_clock_t kFakeClock{[] { return g_fake_now; },
                                 [](unsigned seconds) {
                                     g_fake_now += seconds;
                                     g_slept += seconds;
                                 }};

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
        zeda_double::reset();
        zeda_double::set_directory(store_dir.path());
        for (const char *line : {"WRITE_CACHE_SIZE=1", "READ_CACHE_SIZE=1", "ADMIN_ALERT_TIME=300",
                                 "DATA_CONNECTION_BUSY_TIMEOUT=300", "IO_PATH=4"})
            set_plugin_setting(line);
        g_fake_now = 1000;
        g_slept = 0;
        pgnzeda_set_clock(&kFakeClock);
    }
    void TearDown() override {
        file.reset();
        context.reset();
        pgnzeda_set_clock(nullptr);
        pgn::net::set_client_host_name_source(nullptr);
        zeda_double::reset();
        for (const char *line : {"WRITE_CACHE_SIZE=16", "READ_CACHE_SIZE=16", "ADMIN_ALERT_TIME=300"})
            set_plugin_setting(line);
    }

    void start(const appliance::Config &config = RunningAppliance::default_config(), uint64_t segment = 256 * KiB) {
        appliance = std::make_unique<RunningAppliance>(config);
        set_plugin_setting("STORE_PASSWORD_SHA256_AES256=" + appliance->store_password_sha256_aes256());
        context = std::make_unique<pgn::Context>(appliance->address(), RunningAppliance::kShare,
                                                 RunningAppliance::kUser, RunningAppliance::kPassword, false, "",
                                                 "file test");
        context->segment_size = segment;
        appliance->place_directory("/db2-0-0-3/host/db2inst1/SAMPLE/SAMPLE/NODE0000/FULL_BACKUP/20240101120000");
    }
    pgn::image_handle &open(int flags) {
        file = std::make_unique<pgn::image_handle>(context.get(), kName);
        EXPECT_EQ(file->pgn_file_open(flags, 0600), 0);
        return *file;
    }
    // Writes the bytes in pieces of `piece` from `offset`.
    void write(const std::vector<uint8_t> &bytes, size_t piece, uint64_t offset = 0) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(file->pgn_file_write(bytes.data() + at, n, static_cast<off_t>(offset + at)), static_cast<int>(n));
        }
    }
    void backup(const std::vector<uint8_t> &bytes, size_t piece) {
        open(O_WRONLY | O_CREAT);
        write(bytes, piece);
        ASSERT_EQ(file->pgn_file_flush(), 0);
        ASSERT_EQ(file->pgn_file_close(), 0);
    }
    std::vector<uint8_t> restore(size_t piece = 100 * KiB) {
        open(O_RDONLY);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buffer(piece);
        for (;;) {
            int n = file->pgn_file_read(buffer.data(), buffer.size(), static_cast<off_t>(out.size()));
            EXPECT_GE(n, 0);
            if (n <= 0) break;
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        }
        EXPECT_EQ(file->pgn_file_close(), 0);
        return out;
    }
    std::vector<appliance::FileStore::Extent> extents() {
        return appliance->app().files().extents_of(appliance->host_path(kName));
    }

    CapturedLog log;
    TempDir store_dir{"kestran-zeda-store"};
    std::unique_ptr<RunningAppliance> appliance;
    std::unique_ptr<pgn::Context> context;
    std::unique_ptr<pgn::image_handle> file;
};

TEST_F(FileTest, BackupAndRestoreRoundTripThroughCachesAndBlobs) {
    start();
    auto bytes = pattern(700 * KiB + 123, 1);
    backup(bytes, 64 * KiB + 7);
    EXPECT_EQ(restore(), bytes);
    EXPECT_EQ(appliance->count("MI_OPEN_FILE_V2"), 2u);
    EXPECT_EQ(appliance->count("MI_CLOSE_FILE"), 2u);
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 3u) << "700 KiB in BLOBs of 256 KiB";
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 3u);
    EXPECT_EQ(appliance->count("MI_ZEDA_DROP_TAG"), 0u);
    // One per extent, one past the end inside the first refill, one for the refill at the end.
    EXPECT_EQ(appliance->count("MI_ZEDA_GET_EXTENT"), 5u);
    EXPECT_EQ(appliance->count("MI_CHECK_SPACE"), 3u) << "one per segment of credit";
    EXPECT_EQ(zeda_double::live_objects(), 0u);
    // Restore without caches reads the same.
    set_plugin_setting("READ_CACHE_SIZE=0");
    EXPECT_EQ(restore(33 * KiB), bytes);
}

// With a fault-injection library installed, every held tag passes its failure point once,
// and a BLOB whose tag step fails passes none.
TEST_F(FileTest, AnInstalledFailurePointIsCheckedOncePerHeldTag) {
    void *library = dlopen(FAILURE_POINT_DOUBLE, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto *state = reinterpret_cast<failure_point_double_state_fn>(dlsym(library, "failure_point_double_state"))();
    ASSERT_EQ(load_failure_points(FAILURE_POINT_DOUBLE), 0);
    start();
    backup(pattern(700 * KiB + 123, 11), 64 * KiB + 7);
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 3u);
    const std::pair<std::string, std::string> hold_tag_post{"pgnzeda_hold_tag_post", "hold_tag"};
    EXPECT_EQ(state->checks, decltype(state->checks)(3, hold_tag_post));

    open(O_WRONLY | O_CREAT);
    write(pattern(10 * KiB, 12), 10 * KiB);
    zeda_double::set_fault("zeda2_store_tag", ZEDA2_STATUS_PROTOCOL_ERROR, 1);
    EXPECT_NE(file->pgn_file_flush(), 0);
    file->pgn_file_close();
    EXPECT_EQ(state->checks.size(), 3u) << "nothing held, nothing checked";
    failure_point_object.store(nullptr);
    dlclose(library);
}

// Written straight to the store, 300 units in BLOBs of 256: the first BLOB is finished,
// held and reported inside the write, the rest at the flush; no tag is dropped.
TEST_F(FileTest, ThreeHundredUnitsMakeTwoBlobsHeldAndReported) {
    set_plugin_setting("WRITE_CACHE_SIZE=0");
    start();
    auto bytes = pattern(300 * KiB, 2);
    open(O_WRONLY | O_CREAT);
    ASSERT_EQ(file->pgn_file_write(bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 1u);
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 1u);
    ASSERT_EQ(file->pgn_file_flush(), 0);
    ASSERT_EQ(file->pgn_file_close(), 0);
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 2u);
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 2u);
    EXPECT_EQ(appliance->count("MI_ZEDA_DROP_TAG"), 0u);
    auto map = extents();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].offset, 0u);
    EXPECT_EQ(map[0].length, 256 * KiB);
    EXPECT_EQ(map[1].offset, 256 * KiB);
    EXPECT_EQ(map[1].length, 44 * KiB);
    EXPECT_NE(map[0].tag, map[1].tag);
    EXPECT_EQ(appliance->app().files().tags_of(appliance->host_path(kName)).size(), 2u);
    EXPECT_EQ(restore(), bytes);
}

// A finish that fails after the tag was held drops that same tag and sends no report.
TEST_F(FileTest, AFailureAfterTheHoldDropsThatTag) {
    start();
    open(O_WRONLY | O_CREAT);
    write(pattern(10 * KiB, 3), 4 * KiB);
    zeda_double::set_fault("zeda2_store_finish", ZEDA2_STATUS_PROTOCOL_ERROR, 1);
    EXPECT_EQ(file->pgn_file_flush(), map_mi_error(MI_STS_EPROTO));
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 1u);
    EXPECT_EQ(appliance->count("MI_ZEDA_DROP_TAG"), 1u);
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 0u);
    EXPECT_TRUE(appliance->app().files().tags_of(appliance->host_path(kName)).empty()) << "held, then dropped";
    EXPECT_TRUE(extents().empty());
    file->pgn_file_close();
}

// A tag the store never handed out is neither held nor dropped.
TEST_F(FileTest, AFailedTagStepSendsNoDrop) {
    start();
    open(O_WRONLY | O_CREAT);
    write(pattern(10 * KiB, 4), 10 * KiB);
    zeda_double::set_fault("zeda2_store_tag", ZEDA2_STATUS_PROTOCOL_ERROR, 1);
    zeda_double::set_fault("zeda2_session_finish", ZEDA2_STATUS_PROTOCOL_ERROR, 1);
    EXPECT_NE(file->pgn_file_flush(), 0);
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 0u);
    EXPECT_EQ(appliance->count("MI_ZEDA_DROP_TAG"), 0u);
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 0u);
    file->pgn_file_close();
    EXPECT_EQ(zeda_double::live_objects(), 0u) << "the refused session finish is tried again at close";
}

// A tag whose text cannot be made is not reported: the BLOB stays held, the flush fails.
TEST_F(FileTest, ATagIsCheckedBeforeItIsReported) {
    start();
    open(O_WRONLY | O_CREAT);
    write(pattern(10 * KiB, 10), 10 * KiB);
    zeda_double::set_fault("zeda2_tag_to_ascii", ZEDA2_STATUS_INVALID_ARGUMENT, 1, /*after*/ 1);
    EXPECT_EQ(file->pgn_file_flush(), map_mi_error(MI_STS_EINTERNAL));
    EXPECT_EQ(appliance->count("MI_ZEDA_HOLD_TAG"), 1u);
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 0u);
    EXPECT_TRUE(log.contains("ZEDA tag_to_ascii failed."));
    EXPECT_EQ(file->pgn_file_close(), 0);
}

TEST_F(FileTest, AHoleReadsAsZerosAndASeekBackStartsANewBlob) {
    set_plugin_setting("WRITE_CACHE_SIZE=0");
    start();
    auto first = pattern(100 * KiB, 5), second = pattern(50 * KiB, 6), over = pattern(20 * KiB, 7);
    open(O_WRONLY | O_CREAT);
    write(first, first.size());
    write(second, second.size(), 300 * KiB);   // a jump: the first BLOB is finished
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 1u);
    write(over, over.size(), 10 * KiB);        // back into the first range: a new BLOB
    ASSERT_EQ(file->pgn_file_flush(), 0);
    ASSERT_EQ(file->pgn_file_close(), 0);
    EXPECT_EQ(appliance->count("MI_ZEDA_BLOB_REPORT"), 3u);

    std::vector<uint8_t> expected(350 * KiB, 0);
    std::copy(first.begin(), first.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.begin() + 300 * KiB);
    std::copy(over.begin(), over.end(), expected.begin() + 10 * KiB);
    EXPECT_EQ(restore(64 * KiB), expected);
    EXPECT_TRUE(log.contains("sparse extent"));
}

struct CredentialCase {
    uint32_t server_flags;
    uint32_t method;
    const char *virtual_server;
    bool warning;
};
class FileCredential : public FileTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(FileCredential, FlagsChooseTheCredentialAndVirtualServer) {
    const CredentialCase &c = GetParam();
    auto config = RunningAppliance::default_config();
    config.file_flags = c.server_flags;
    start(config);
    open(O_WRONLY | O_CREAT);
    auto connections = zeda_double::connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].security_method, c.method);
    EXPECT_EQ(connections[0].virtual_server, c.virtual_server);
    EXPECT_EQ(connections[0].server, appliance->address());
    EXPECT_EQ(connections[0].port, 1062u);
    EXPECT_EQ(log.contains("Invalid encryption type, setting it to default SHA256-AES256"), c.warning);
    EXPECT_EQ(file->pgn_file_close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FileCredential, ::testing::Values(
    CredentialCase{0x0, ZEDA2_SECURITY_SHA_NONE, "ost-no-encrypt", false},
    CredentialCase{0x6, ZEDA2_SECURITY_SHA_AES, "ost", false},
    CredentialCase{0xA, ZEDA2_SECURITY_SHA256_AES256, "ost", false},
    CredentialCase{0x2, ZEDA2_SECURITY_SHA256_AES256, "ost", true}));

TEST(StoreGlue, VirtualServerByEncryptionTypeAndMode) {
    EXPECT_STREQ(pgnzeda_virtual_server(ZEDA2_SECURITY_SHA_NONE, 0), "hybrid-dedupe-no-encrypt");
    EXPECT_STREQ(pgnzeda_virtual_server(ZEDA2_SECURITY_SHA_NONE, 0x400), "ost-no-encrypt");
    EXPECT_STREQ(pgnzeda_virtual_server(ZEDA2_SECURITY_SHA_AES, 0), "hybrid-dedupe");
    EXPECT_STREQ(pgnzeda_virtual_server(ZEDA2_SECURITY_TLS_SHA256_AES256, 0x400), "ost");
    EXPECT_EQ(pgnzeda_encryption_type(0x22), ZEDA2_SECURITY_TLS_SHA256_AES256);
}

TEST_F(FileTest, ABusyServerIsRetriedEveryTenSeconds) {
    start();
    zeda_double::set_fault("zeda2_connect", ZEDA2_STATUS_NETWORK_BUSY, 2);
    open(O_WRONLY | O_CREAT);
    EXPECT_EQ(g_slept, 20u);
    EXPECT_EQ(zeda_double::calls("zeda2_connect"), 3u);
    EXPECT_TRUE(log.contains("ZEDA connect success after 2 retries."));
    // The wait is not a network error: the entry says why.
    EXPECT_TRUE(log.contains("retrying.: 0x2D21900 [Network busy]: zeda2_connect() failed: Injected failure "
                             "(Network busy).\n     The appliance is refusing connections for want of room.\n"));
    EXPECT_EQ(file->pgn_file_close(), 0);
}

TEST_F(FileTest, ABusyServerPastTheTimeoutFailsTheOpen) {
    start();
    set_plugin_setting("DATA_CONNECTION_BUSY_TIMEOUT=0");
    zeda_double::set_fault("zeda2_connect", ZEDA2_STATUS_BUSY);
    file = std::make_unique<pgn::image_handle>(context.get(), kName);
    EXPECT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), EIO);
    EXPECT_EQ(g_slept, 10u);
    EXPECT_EQ(zeda_double::calls("zeda2_connect"), 1u);
    EXPECT_TRUE(log.contains("ZEDA connect timeout of 0 seconds reached after 1 attempts; giving up.: 0xDAB673F "
                             "[Busy]: (null)\n     The appliance is refusing connections for want of room.\n"));
    EXPECT_NE(file->fh, 0u) << "half open until closed";
    EXPECT_EQ(file->pgn_file_close(), 0);
    EXPECT_EQ(zeda_double::live_objects(), 0u);

    set_plugin_setting("DATA_CONNECTION_BUSY_TIMEOUT=300");
    zeda_double::set_fault("zeda2_connect", ZEDA2_STATUS_BUSY);
    g_slept = 0;
    file = std::make_unique<pgn::image_handle>(context.get(), kName);
    EXPECT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), EIO);
    EXPECT_EQ(g_slept, 310u) << "gives up after the wait that passes 300 seconds";
    file->pgn_file_close();
}

TEST_F(FileTest, RefusedCredentialsFailTheOpenWithoutRetry) {
    start();
    zeda_double::set_fault("zeda2_connect", ZEDA2_STATUS_BAD_CREDENTIAL);
    file = std::make_unique<pgn::image_handle>(context.get(), kName);
    EXPECT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), EIO);
    EXPECT_EQ(g_slept, 0u);
    EXPECT_TRUE(log.contains("ZEDA connect failed.: 0x96C29AB [Invalid network password or certificate mismatch]"));
    file->pgn_file_close();
}

TEST_F(FileTest, TheSpaceCreditAsksOncePerSegmentAndNeverWraps) {
    set_plugin_setting("WRITE_CACHE_SIZE=0");
    start();
    open(O_WRONLY | O_CREAT);
    auto bytes = pattern(600 * KiB, 8);
    write(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 128 * KiB), 64 * KiB);
    EXPECT_EQ(appliance->count("MI_CHECK_SPACE"), 1u);
    EXPECT_EQ(file->space_credit, 128 * KiB);
    // Larger than credit and one segment together: granted, and the credit ends at 0.
    ASSERT_EQ(file->pgn_file_write(bytes.data() + 128 * KiB, 472 * KiB, 128 * KiB), static_cast<int>(472 * KiB));
    EXPECT_EQ(appliance->count("MI_CHECK_SPACE"), 2u);
    EXPECT_EQ(file->space_credit, 0u);
    ASSERT_EQ(file->pgn_file_write(bytes.data(), 1, 600 * KiB), 1);
    EXPECT_EQ(appliance->count("MI_CHECK_SPACE"), 3u) << "an empty credit asks again";
    // A full appliance fails the write before anything moves.
    file->space_credit = 0;
    appliance->add_fault("MI_CHECK_SPACE status MI_STS_ENOSPC");
    EXPECT_EQ(file->pgn_file_write(bytes.data(), 10, 600 * KiB + 1), -ENOSPC);
    EXPECT_TRUE(log.contains("MI_CHECK_SPACE failed: no space"));
    ASSERT_EQ(file->pgn_file_flush(), 0);
    EXPECT_EQ(file->pgn_file_close(), 0);
}

TEST_F(FileTest, SlowCallsRaiseAlertsUntilTheApplianceDisablesThem) {
    start();
    set_plugin_setting("ADMIN_ALERT_TIME=0");
    appliance->add_fault("MI_ADMIN_ALERT status MI_STS_EADMINALERTDISABLED after 1");
    open(O_WRONLY | O_CREAT);
    write(pattern(10 * KiB, 9), 10 * KiB);
    ASSERT_EQ(file->pgn_file_flush(), 0);
    EXPECT_EQ(appliance->count("MI_ADMIN_ALERT"), 2u) << "the first accepted, the second disables them";
    EXPECT_TRUE(log.contains("OST admin alerts for ZEDA transport disabled on server"));
    EXPECT_TRUE(log.contains("zeda2_store_buffer is slow, took 0 seconds"));
    EXPECT_EQ(file->pgn_file_close(), 0);
}

// A range of one file stitched into another moves no data; the target reads the range.
TEST_F(FileTest, StitchingAndReservingSpace) {
    start();
    auto bytes = pattern(100 * KiB, 11);
    backup(bytes, bytes.size());
    auto source = std::make_unique<pgn::image_handle>(context.get(), kName);
    ASSERT_EQ(source->pgn_file_open(O_RDONLY, 0600), 0);
    pgn::image_handle target(context.get(), "/stitched");
    ASSERT_EQ(target.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
    uint64_t included = 0;
    EXPECT_EQ(pgnzeda_include_in_image_gp(*source, 10 * KiB, 30 * KiB, target, 0, &included), 0);
    EXPECT_EQ(included, 30 * KiB);
    EXPECT_EQ(pgnzeda_include_in_image_gp(*source, 0, 1, target, 0, &included), MI_STS_EINVAL) << "seek back";
    EXPECT_EQ(pgnzeda_reserve_lsu_gp(target, 100, true), 0);
    EXPECT_EQ(target.space_credit, 256 * KiB - 100) << "a whole segment when preferred";
    EXPECT_EQ(appliance->count("MI_RESERVE_LSUSPACE"), 1u);
    ASSERT_EQ(target.pgn_file_flush(), 0);
    ASSERT_EQ(target.pgn_file_close(), 0);
    ASSERT_EQ(source->pgn_file_close(), 0);
    file = std::make_unique<pgn::image_handle>(context.get(), "/stitched");
    ASSERT_EQ(file->pgn_file_open(O_RDONLY, 0600), 0);
    std::vector<uint8_t> back(40 * KiB);
    ASSERT_EQ(file->pgn_file_read(back.data(), back.size(), 0), static_cast<int>(30 * KiB));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 30 * KiB, bytes.begin() + 10 * KiB));
    EXPECT_EQ(file->pgn_file_close(), 0);
}

TEST_F(FileTest, OpenAndCloseSendOnlyWhatTheyMust) {
    start();
    set_plugin_setting("IO_PATH=1");
    file = std::make_unique<pgn::image_handle>(context.get(), kName);
    EXPECT_EQ(file->pgn_file_close(), 0) << "never opened: nothing sent";
    EXPECT_EQ(file->pgn_file_open(O_WRONLY | O_RDWR, 0600), EINVAL) << "access mode 3";
    EXPECT_TRUE(log.contains("Open mode 0600 not supported"));
    EXPECT_EQ(appliance->count("MI_OPEN_FILE_V2"), 0u);
    ASSERT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
    EXPECT_TRUE(log.contains("Unsupported IO_PATH (1) specified. Using Quillon instead."));
    EXPECT_EQ(file->io_path, 16u);
    EXPECT_EQ(file->flags & 0xe40u, 0xe40u);
    EXPECT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), 0) << "already open";
    EXPECT_EQ(appliance->count("MI_OPEN_FILE_V2"), 1u);
    EXPECT_EQ(file->pgn_file_close(), 0);
    EXPECT_EQ(appliance->count("MI_CLOSE_FILE"), 1u);
    EXPECT_EQ(file->pgn_file_close(), 0);
    EXPECT_EQ(appliance->count("MI_CLOSE_FILE"), 1u);
    set_plugin_setting("IO_PATH=4");
}

// A space check the connection was lost under is no answer about room: the write fails as an
// input/output error, logged as the lost connection. From then on the file's session is down.
TEST_F(FileTest, ASessionThatIsDownAnswersEstale) {
    start();
    open(O_WRONLY | O_CREAT);
    appliance->add_fault("MI_CHECK_SPACE drop");
    uint8_t byte = 1;
    EXPECT_EQ(file->pgn_file_write(&byte, 1, 0), -EIO);
    EXPECT_TRUE(log.contains("The management connection to the appliance was lost while checking for room"));
    EXPECT_FALSE(log.contains("No space to add"));
    EXPECT_EQ(file->pgn_file_write(&byte, 1, 0), -ESTALE);
    EXPECT_EQ(file->pgn_file_flush(), ESTALE);
    EXPECT_EQ(file->pgn_file_close(), ESTALE);
    EXPECT_EQ(file->fh, 0u);
    EXPECT_EQ(zeda_double::live_objects(), 0u);
}

// A BLOB that holds less than the appliance's extent for it (a damaged store) fails the
// read: it is never taken for the end of the file, which would end a restore early with
// a truncated image. The BLOBs are cut to half, then to nothing.
TEST_F(FileTest, ABlobShorterThanItsExtentFailsTheRead) {
    start();
    backup(pattern(300 * KiB, 21), 64 * KiB);
    for (const unsigned divisor : {2u, 0u}) {
        for (const auto &entry : std::filesystem::directory_iterator(store_dir.path())) {
            if (entry.path().extension() != ".blob") continue;
            const auto size = std::filesystem::file_size(entry.path());
            std::filesystem::resize_file(entry.path(), divisor ? size / divisor : 0);
        }
        open(O_RDONLY);
        std::vector<uint8_t> buffer(100 * KiB);
        EXPECT_EQ(file->pgn_file_read(buffer.data(), buffer.size(), 0), -EPROTO) << "BLOBs cut to 1/" << divisor;
        EXPECT_EQ(file->pgn_file_close(), 0);
    }
    EXPECT_TRUE(log.contains("ZEDA retrieve returned 131072 bytes of an extent of 262144 at offset 0"));
    EXPECT_TRUE(log.contains("Unexpected zero length read, bailing out."));
    EXPECT_EQ(zeda_double::live_objects(), 0u);
}

// A destroy the store refuses once (after a refused session finish, or of its own) is
// followed by one more finish and destroy: nothing of the connection is left behind, so
// the API can be finalised and the next session of the process starts clean.
TEST_F(FileTest, ARefusedDestroyIsRetriedAndLeavesNothing) {
    start();
    const auto bytes = pattern(100 * KiB, 30);
    const std::vector<std::vector<const char *>> write_faults = {{"zeda2_store_tag", "zeda2_session_finish"},
                                                                 {"zeda2_store_destroy"}};
    for (const auto &faults : write_faults) {
        open(O_WRONLY | O_CREAT);
        write(bytes, 10 * KiB);
        for (const char *function : faults) zeda_double::set_fault(function, ZEDA2_STATUS_PROTOCOL_ERROR, 1);
        EXPECT_NE(file->pgn_file_flush(), 0) << faults.back();
        file->pgn_file_close();
        EXPECT_EQ(zeda_double::live_objects(), 0u) << faults.back();
    }
    backup(bytes, 10 * KiB);
    zeda_double::set_fault("zeda2_retrieve_destroy", ZEDA2_STATUS_PROTOCOL_ERROR, 1);
    EXPECT_EQ(restore(), bytes);
    EXPECT_EQ(zeda_double::live_objects(), 0u) << "zeda2_retrieve_destroy";
    for (const char *what : {"session", "store", "retrieve"})
        EXPECT_TRUE(log.contains(std::string("ZEDA ") + what + " finished again before another destroy.")) << what;
}

// A chunk the store took is counted even when its buffer's destroy then fails: a second
// try of the same bytes starts a new BLOB instead of landing behind them in the same one,
// and the file reads back as written.
TEST_F(FileTest, AChunkStoredBeforeAFailedBufferDestroyIsNotStoredTwice) {
    set_plugin_setting("WRITE_CACHE_SIZE=0");
    start();
    const auto first = pattern(50 * KiB, 40), second = pattern(50 * KiB, 41);
    open(O_WRONLY | O_CREAT);
    zeda_double::set_fault("zeda2_buffer_destroy", ZEDA2_STATUS_PROTOCOL_ERROR, 1);
    EXPECT_LT(file->pgn_file_write(first.data(), first.size(), 0), 0);
    write(first, first.size());   // the caller tries the same bytes again
    write(second, second.size(), first.size());
    ASSERT_EQ(file->pgn_file_flush(), 0);
    ASSERT_EQ(file->pgn_file_close(), 0);
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(restore(), expected);
    zeda_double::discard_objects();   // the buffer whose destroy was refused
}

// An open reply with status 0 but no file handle breaks the protocol: the open fails
// before any store work, and the next open of the same object works.
TEST_F(FileTest, AnOpenReplyWithoutAHandleFailsBeforeAnyStoreWork) {
    start();
    appliance->add_fault("MI_OPEN_FILE_V2 status 0 times 1");
    file = std::make_unique<pgn::image_handle>(context.get(), kName);
    ASSERT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), EPROTO);
    EXPECT_EQ(file->fh, 0u);
    EXPECT_EQ(zeda_double::calls("zeda2_connect"), 0u);
    EXPECT_EQ(zeda_double::live_objects(), 0u);
    EXPECT_TRUE(log.contains("Received no file handle from server for path"));
    ASSERT_EQ(file->pgn_file_open(O_WRONLY | O_CREAT, 0600), 0) << "the same object opens on the next try";
    EXPECT_NE(file->fh, 0u);
    EXPECT_EQ(file->pgn_file_close(), 0);
}

}  // namespace
