// A damaged byte in the appliance's pool fails the restore of the image that holds it, and only
// that restore: db2vtool backs up two images through the shipped plug-in to an appliance in a
// child process, the appliance stops, one byte of the first image's first cluster body changes
// on disk, and the appliance starts again on the same pool. The damaged image's restore fails
// with an error that reaches db2vtool; the appliance goes on serving: the other image and a new
// backup restore byte for byte, and the appliance ends cleanly when told to. Damage that the
// appliance's scrub finds first is no trap for later backups: a new backup of the damaged data
// sends it again and restores.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

namespace fs = std::filesystem;
using kestran::test::read_file;
using kestran::test::RunningAppliance;
using kestran::test::sample_random_string;

// Small clusters, so that each image fills clusters of its own.
const std::vector<std::string> kDamageSettings{"store_pool_setting=ClusterHeaderCacheSize 4194304",
                                               "store_pool_setting=ClusterBodySize 262144",
                                               "store_pool_setting=RetrieveMaxGapSize 262144", "mi_protocol=8"};

class Db2vtoolDamagedPool : public ::testing::Test {
protected:
    Db2vtoolDamagedPool() : appliance_(RunningAppliance::in_child, kDamageSettings) {
        kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG"));
    }

    ProcessResult vtool(const std::vector<std::string> &words) const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path();
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir_ / "plugin.conf", words), options);
    }
    void backup(const std::string &timestamp, const std::string &bytes) {
        const std::string path = dir_ / ("image" + timestamp);
        kestran::test::write_file(path, bytes);
        const ProcessResult r = vtool({"backup", "images", timestamp, "-x", path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    ProcessResult restore(const std::string &timestamp) const {
        return vtool({"restore", "images", timestamp, "-d", dir_ / ("restored-" + timestamp)});
    }
    std::string restored(const std::string &timestamp) const {
        return read_file(dir_ / ("restored-" + timestamp) + "/1");
    }
    // The cluster body files of the appliance's pool, sorted.
    std::set<std::string> body_files() const {
        std::set<std::string> files;
        std::error_code ignored;
        for (const auto &entry :
             fs::recursive_directory_iterator(appliance_.directory() + "/pool/clusters/cluster_bodies", ignored)) {
            if (entry.is_regular_file()) files.insert(entry.path().string());
        }
        return files;
    }

    // The scrubs of clusters the store has finished.
    size_t scrubs_finished() const {
        const std::string log = read_file(appliance_.directory() + "/store.log");
        size_t n = 0;
        for (size_t at = log.find(") is finished."); at != std::string::npos; at = log.find(") is finished.", at + 1)) ++n;
        return n;
    }

    RunningAppliance appliance_;
    kestran::test::TempDir dir_{"db2vtool-damaged-pool"};
};

TEST_F(Db2vtoolDamagedPool, TheDamagedImageFailsItsRestoreAndTheApplianceServesTheRest) {
    const std::string damaged = sample_random_string(1 << 20, 41), kept = sample_random_string(1 << 20, 42);
    backup("20240105060708", damaged);
    const std::set<std::string> first = body_files();
    ASSERT_GE(first.size(), 2u) << "the first image fills more than one cluster";
    backup("20240106060708", kept);
    ASSERT_EQ(appliance_.process().stop(), 0);

    // The first cluster the first image filled: none of the second image's data is there.
    const std::string body = *first.begin();
    const uint64_t size = fs::file_size(body);
    ASSERT_GT(size, 4096u);
    ASSERT_NO_FATAL_FAILURE(cluster_body_test::damage_byte(body, static_cast<off_t>(size / 2)));
    appliance_.restart();

    const size_t logged = plugin_log_text(dir_.path()).size();
    const ProcessResult failed = restore("20240105060708");
    EXPECT_NE(failed.status, 0) << failed.out << failed.err;
    EXPECT_NE(restored("20240105060708"), damaged);
    EXPECT_NE(plugin_log_text(dir_.path()).substr(logged).find("ERROR"), std::string::npos);

    const ProcessResult other = restore("20240106060708");
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_TRUE(restored("20240106060708") == kept);
    const std::string later = sample_random_string(600000, 43);
    backup("20240107060708", later);
    const ProcessResult after = restore("20240107060708");
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(restored("20240107060708") == later);
    const int ended = appliance_.process().stop();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "the appliance ended with status " << ended;
}

// The appliance scrubs its pool at the first open after a start (and daily after): a byte of a
// stored image's cluster body changed while it was stopped is found and the blocklet marked
// damaged before a new backup of the same data deduplicates onto it, so that backup sends the
// blocklet again and restores byte for byte.
TEST_F(Db2vtoolDamagedPool, AScrubFindsTheDamageBeforeANewBackupOfTheSameDataLeansOnIt) {
    const std::string data = sample_random_string(1 << 20, 51);
    backup("20240108060708", data);
    const std::set<std::string> bodies = body_files();
    ASSERT_FALSE(bodies.empty());
    ASSERT_EQ(appliance_.process().stop(), 0);
    const std::string body = *bodies.begin();
    ASSERT_NO_FATAL_FAILURE(cluster_body_test::damage_byte(body, static_cast<off_t>(fs::file_size(body) / 2)));
    appliance_.restart();

    // Another image opens the pool, and the scrub starts with the open.
    const size_t finished = scrubs_finished();
    backup("20240109060708", sample_random_string(300000, 52));
    EXPECT_TRUE(wait_until([&] { return scrubs_finished() > finished; })) << "no scrub of clusters finished";
    backup("20240110060708", data);
    const ProcessResult again = restore("20240110060708");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(restored("20240110060708") == data);
}

}  // namespace
}  // namespace db2vtool::test
