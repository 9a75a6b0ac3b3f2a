// Files of full size through the store glue: 300 MiB written in one call with the default
// BLOB size of 256 MiB become two BLOBs, the first finished, held and reported inside the
// write, the rest at the flush; the file reads back byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inc/common/pgn_context.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_net_addr.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace {

using kestran::test::RunningAppliance;
using kestran::test::TempDir;

// Drives a single file through write, flush, close and read-back, with a storage double keeping
// its data in a temporary directory and an in-process appliance counting the requests it gets. The
// counters are read once between write and flush and again after close, which pins down the moment
// each BLOB is completed. Two separate handles on one context do the writing and the reading.
constexpr uint64_t MiB = 1024 * 1024;

TEST(FileOfFullSize, ThreeHundredMebibytesMakeTwoBlobs) {
    pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
    TempDir store("kestran-zeda-store");
    zeda_double::reset();
    zeda_double::set_directory(store.path());
    RunningAppliance appliance;
    pgn::Context context(appliance.address(), RunningAppliance::kShare, RunningAppliance::kUser,
                         RunningAppliance::kPassword, false, "", "slow file test");
    const std::string name = "/big";
    const std::vector<uint8_t> bytes = kestran::test::sample_random(300 * MiB);
    {
        pgn::image_handle file(&context, name);
        ASSERT_EQ(file.pgn_file_open(O_WRONLY | O_CREAT, 0600), 0);
        // The write returns an int, and 300 MiB is 314572800, well below 2147483647, so the cast
        // loses nothing.
        ASSERT_EQ(file.pgn_file_write(bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
        // These counts must be taken before the flush; afterwards both BLOBs are counted, and a
        // first BLOB finished late would look the same.
        EXPECT_EQ(appliance.count("MI_ZEDA_HOLD_TAG"), 1u);
        EXPECT_EQ(appliance.count("MI_ZEDA_BLOB_REPORT"), 1u);
        ASSERT_EQ(file.pgn_file_flush(), 0);
        ASSERT_EQ(file.pgn_file_close(), 0);
    }
    EXPECT_EQ(appliance.count("MI_ZEDA_HOLD_TAG"), 2u);
    EXPECT_EQ(appliance.count("MI_ZEDA_BLOB_REPORT"), 2u);
    EXPECT_EQ(appliance.count("MI_ZEDA_DROP_TAG"), 0u);
    auto extents = appliance.app().files().extents_of(appliance.host_path(name));
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[0].length, 256 * MiB);
    // 300 MiB less the full first BLOB of 256 MiB leaves 44 MiB.
    EXPECT_EQ(extents[1].length, 44 * MiB);
    {
        pgn::image_handle file(&context, name);
        ASSERT_EQ(file.pgn_file_open(O_RDONLY, 0600), 0);
        std::vector<uint8_t> back(bytes.size());
        size_t done = 0;
        // A read may return less than was asked for, so the offset advances by the returned count.
        // With full reads this takes 38 rounds, the last one for 4 MiB.
        while (done < back.size()) {
            int n = file.pgn_file_read(back.data() + done, std::min<size_t>(8 * MiB, back.size() - done),
                                       static_cast<off_t>(done));
            // Zero or an error must stop the test here: zero would loop forever, and a negative
            // count cast to size_t would corrupt the offset.
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        EXPECT_TRUE(back == bytes);
        ASSERT_EQ(file.pgn_file_close(), 0);
    }
    zeda_double::reset();
    pgn::net::set_client_host_name_source(nullptr);
}

}  // namespace
