// A damaged byte in the appliance's pool fails the restore of the image that holds it, and only
// that restore: db2vtool backs up two images through the shipped plug-in to an appliance in a
// child process, the appliance stops, one byte of the first image's first cluster body changes
// on disk, and the appliance starts again on the same pool. The damaged image's restore fails
// with an error that reaches db2vtool; the appliance goes on serving: the other image and a new
// backup restore byte for byte, and the appliance ends cleanly when told to. A damaged byte of
// the pool's states file costs nothing: the pool opens from the states' backup.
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

TEST_F(Db2vtoolDamagedPool, ADamagedStatesFileCostsNoImage) {
    const std::string first = sample_random_string(600000, 44);
    backup("20240108060708", first);
    ASSERT_EQ(appliance_.process().stop(), 0);
    const std::string states = appliance_.directory() + "/pool/admin/states.dat";
    std::string bytes = read_file(states);
    ASSERT_EQ(bytes.size(), 356u);
    bytes[4 + 8 * 13] = static_cast<char>(bytes[4 + 8 * 13] ^ 0x01);
    kestran::test::write_file(states, bytes);
    appliance_.restart();

    const ProcessResult old = restore("20240108060708");
    EXPECT_EQ(old.status, 0) << old.out << old.err;
    EXPECT_TRUE(restored("20240108060708") == first);
    const std::string later = sample_random_string(600000, 45);
    backup("20240109060708", later);
    const ProcessResult after = restore("20240109060708");
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(restored("20240109060708") == later);
    EXPECT_EQ(read_file(states), read_file(appliance_.directory() + "/pool/backup/admin/states.dat"));
    const int ended = appliance_.process().stop();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "the appliance ended with status " << ended;
}

}  // namespace
}  // namespace db2vtool::test
