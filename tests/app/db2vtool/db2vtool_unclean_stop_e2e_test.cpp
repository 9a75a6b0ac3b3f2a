// After an unclean stop of the appliance (killed, here), its pool's blocklet index lacks the
// entries of what was stored since the index was last saved. The appliance relinks the index
// in the background once the pool opens again and says so in appliance.log; the next
// generation of an image stored before the kill then sends only what changed, as it would
// after a clean stop. Through db2vtool and the shipped plug-in, the appliance in a child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::RunningAppliance;
using kestran::test::SampleImage;

constexpr const char *kRelinked = "the blocklet index is relinked";

class Db2vtoolUncleanStop : public ::testing::Test {
protected:
    // No scrub: it would read every cluster into the cache, where matching finds them without
    // the index.
    Db2vtoolUncleanStop() : appliance_(RunningAppliance::in_child, {"store_pool_setting=ScrubTypes 0", "mi_protocol=8"}) {
        kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG"));
    }

    // Backs up `bytes` as the image `timestamp`; the bytes its store stream sent.
    uint64_t backup(const std::string &timestamp, const std::string &bytes) {
        const std::string path = dir_ / ("image" + timestamp);
        kestran::test::write_file(path, bytes);
        const size_t logged = plugin_log_text(dir_.path()).size();
        ProcessOptions options;
        options.env["HOME"] = dir_.path();
        const ProcessResult r =
            run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir_ / "plugin.conf", {"backup", "images", timestamp, "-x", path}),
                        options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return plugin_bytes_sent(plugin_log_text(dir_.path()).substr(logged));
    }
    size_t relinks_logged() const {
        return kestran::test::count_in_file(appliance_.directory() + "/appliance.log", kRelinked);
    }

    RunningAppliance appliance_;
    kestran::test::TempDir dir_{"db2vtool-unclean-stop"};
};

TEST_F(Db2vtoolUncleanStop, TheNextGenerationSendsOnlyWhatChangedOnceTheIndexIsRelinked) {
    const uint64_t size = 6 << 20;
    const std::string first = SampleImage(size, 1).text(), second = SampleImage(size, 2).text();
    const uint64_t sent_first = backup("20240105060708", first);
    appliance_.process().kill();
    appliance_.restart();
    // Another image opens the pool; its open starts the relink.
    backup("20240105070708", kestran::test::sample_random_string(100000, 5));
    EXPECT_TRUE(wait_until([&] { return relinks_logged() == 1; })) << "the appliance did not relink the index";
    const uint64_t sent_second = backup("20240106060708", second);
    EXPECT_LT(sent_second, size / 10) << "the second sends the rewritten pages and the runs around each insertion";
    EXPECT_LT(sent_second * 3, sent_first);
}

}  // namespace
}  // namespace db2vtool::test
