// Restores through the plug-in's read path with the real store client: the test appliance
// runs as a child process serving the store; BLOBs are written to it with StreamBLOB (no
// differencing) and registered for a file (a hold and a report in the appliance's maps on
// disk, which the child reads); the file is then read back through the core services.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "inc/common/pgnconfig.h"
#include "tests/dunmere/api/appliance_api_session.h"
#include "tests/lib/common/plugin_setting.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/file_store.h"

namespace {

using kestran::test::sample_random_string;
using kestran::test::RunningAppliance;
using kestran::test::set_plugin_setting;

constexpr uint64_t KiB = 1024;
const std::string kDirectory = "/db2-0-0-3/host/db2inst1/SAMPLE/SAMPLE/NODE0000/FULL_BACKUP/20240101120000";
const std::string kName = kDirectory + "/001";

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Stores BLOBs in the child's store through an API session of its own.
using BlobWriter = zeda_test::ApplianceApiSession;

TEST(RestoreThroughTheStoreClient, AFileOfTwoBlobsAndAHoleReadsBack) {
    RunningAppliance appliance(RunningAppliance::in_child, {kestran::test::kSmallPool});
    pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
    set_plugin_setting("STORE_PASSWORD_SHA_AES=" + appliance.store_password_sha_aes());
    set_plugin_setting("STORE_PASSWORD_SHA256_AES256=" + appliance.store_password_sha256_aes256());
    set_plugin_setting("READ_CACHE_SIZE=1");
    auto context = std::make_unique<pgn::Context>(appliance.address(), RunningAppliance::kShare, RunningAppliance::kUser,
                                                  RunningAppliance::kPassword, false, "", "restore test");
    appliance.place_directory(kDirectory);

    // Two BLOBs; the file is the second BLOB from its byte 5, a hole, then the first BLOB.
    const std::string first = sample_random_string(1100 * KiB + 3, 1);
    const std::string second = sample_random_string(300 * KiB, 2);
    std::string first_tag, second_tag;
    {
        BlobWriter writer(appliance);
        first_tag = writer.store(first);
        second_tag = writer.store(second);
    }
    const uint64_t hole = 70 * KiB;
    const uint64_t part = second.size() - 5;
    {
        appliance::FileStore files(appliance.directory() + "/shares/" + RunningAppliance::kShare, appliance.directory());
        uint64_t handle = 0;
        ASSERT_EQ(files.open(appliance.host_path(kName), 0x02 | 0x08, 0600, handle), 0);
        ASSERT_EQ(files.hold(handle, hex(first_tag)), 0);
        ASSERT_EQ(files.hold(handle, hex(second_tag)), 0);
        ASSERT_EQ(files.report(handle, 0, hex(second_tag), 5, part), 0);
        ASSERT_EQ(files.report(handle, part + hole, hex(first_tag), 0, first.size()), 0);
        ASSERT_EQ(files.close(handle), 0);
    }
    const std::string expected = second.substr(5) + std::string(hole, '\0') + first;

    for (size_t piece : {size_t{33 * KiB}, size_t{1024 * KiB}}) {
        SCOPED_TRACE(piece);
        pgn::image_handle file(context.get(), kName);
        ASSERT_EQ(file.pgn_file_open(O_RDONLY, 0600), 0);
        std::string back;
        std::vector<char> buffer(piece);
        for (;;) {
            const int n = file.pgn_file_read(buffer.data(), buffer.size(), static_cast<off_t>(back.size()));
            ASSERT_GE(n, 0);
            if (n == 0) break;
            back.append(buffer.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(back.size(), expected.size());
        EXPECT_TRUE(back == expected);
        EXPECT_EQ(file.pgn_file_close(), 0);
    }
    context.reset();
    pgn::net::set_client_host_name_source(nullptr);
}

}  // namespace
