// Damage to what the appliance keeps while it is stopped fails the restores that need it, and
// only those, with an error that says what is wrong; nothing restores as zeros. db2vtool backs
// up images through the shipped plug-in to an appliance in a child process, the appliance stops,
// something changes on disk, and the appliance starts again on the same directory:
//   - one byte of the first image's first cluster body: that image's restore fails, the other
//     image and a new backup restore byte for byte, and the appliance ends cleanly;
//   - an image's map deleted, or an extent of it shortened: the appliance lists the file at start
//     as one it cannot serve, still lists it to a query, and its restore fails naming it; an
//     untouched image restores byte for byte, and one truncated longer reads its hole as zeros;
//   - the maps of two images swapped: each names the other's piece, and both restores fail
//     naming their piece;
//   - one bit of the pool's settings file, or of both copies of its states file: the appliance
//     says the store is unavailable, and why, before it says it is ready, and a restore's error
//     in the plug-in's log gives the reason;
//   - one byte of the pool's states file: nothing is lost, the pool opens from the states'
//     backup, and old and new images restore;
//   - one byte of a cluster body that the appliance's scrub finds first: a new backup of the
//     damaged data sends it again and restores.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"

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
    // A failed restore leaves nothing at the name: none of what it read, no zeros.
    bool restored_nothing(const std::string &timestamp) const {
        return fs::is_empty(dir_ / ("restored-" + timestamp));
    }
    // The share's path of an image's one piece, and its map in the appliance's directory.
    static std::string piece(const std::string &timestamp) {
        return std::string(kNode) + "/FULL_BACKUP/" + timestamp + "/001";
    }
    std::string map_of(const std::string &timestamp) const {
        std::string name;
        for (char c : piece(timestamp)) name += c == '/' ? "%2F" : c == '%' ? "%25" : std::string(1, c);
        return appliance_.directory() + "/files/" + name + ".map";
    }
    std::string logged_since(size_t from) const { return plugin_log_text(dir_.path()).substr(from); }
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
        return kestran::test::count_in_file(appliance_.directory() + "/store.log", ") is finished.");
    }

    RunningAppliance appliance_;
    kestran::test::TempDir dir_{"db2vtool-damaged-pool"};
};

// Images of random bytes rest as they came; database-like pages rest LZJB-compressed, and over
// the appliance's LZJB link their restores send the stored blocks as they are.
std::string image_of(bool pages, size_t n, uint64_t seed) {
    if (!pages) return sample_random_string(n, static_cast<uint32_t>(seed));
    const std::vector<uint8_t> bytes = kestran::test::SampleImage(n, 1, seed).bytes(0, n);
    return std::string(bytes.begin(), bytes.end());
}

class Db2vtoolDamagedImage : public Db2vtoolDamagedPool, public ::testing::WithParamInterface<bool> {};

TEST_P(Db2vtoolDamagedImage, FailsItsRestoreAndTheApplianceServesTheRest) {
    const bool pages = GetParam();
    const std::string damaged = image_of(pages, pages ? 3 << 20 : 1 << 20, 41), kept = image_of(pages, 1 << 20, 42);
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
    EXPECT_TRUE(restored_nothing("20240105060708"));
    EXPECT_NE(plugin_log_text(dir_.path()).substr(logged).find("ERROR"), std::string::npos);

    const ProcessResult other = restore("20240106060708");
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_TRUE(restored("20240106060708") == kept);
    const std::string later = image_of(pages, 600000, 43);
    backup("20240107060708", later);
    const ProcessResult after = restore("20240107060708");
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(restored("20240107060708") == later);
    const int ended = appliance_.process().stop();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "the appliance ended with status " << ended;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Db2vtoolDamagedImage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Pages" : "Random"; });

TEST_F(Db2vtoolDamagedPool, AFileWhoseMapIsLostFailsItsRestoreNamingIt) {
    const char *deleted = "20240105060708", *shortened = "20240106060708", *kept = "20240107060708",
               *lengthened = "20240108060708";
    std::map<std::string, std::string> images;
    for (const char *timestamp : {deleted, shortened, kept, lengthened}) {
        images[timestamp] = sample_random_string(300000, images.size() + 51);
        backup(timestamp, images[timestamp]);
    }
    ASSERT_EQ(appliance_.process().stop(), 0);

    ASSERT_TRUE(fs::remove(map_of(deleted)));
    std::string map = read_file(map_of(shortened));
    const size_t extent = map.find("extent 0 ");
    ASSERT_NE(extent, std::string::npos) << map;
    map.replace(extent + 9, map.find(' ', extent + 9) - (extent + 9), "4096");
    kestran::test::write_file(map_of(shortened), map);
    {
        std::string share = appliance_.host_path("/");
        share.pop_back();   // the appliance names its share root without the last slash
        appliance::FileStore files(share, appliance_.directory());
        ASSERT_EQ(files.truncate(appliance_.host_path(piece(lengthened)), 300000 + 5000), 0);
    }
    appliance_.restart();

    const std::string started = read_file(appliance_.directory() + "/appliance.log");
    EXPECT_NE(started.find("cannot serve " + piece(deleted) + ": its map is missing\n"), std::string::npos);
    EXPECT_NE(started.find("cannot serve " + piece(shortened) + ": its map is unreadable"), std::string::npos);
    EXPECT_EQ(started.find("cannot serve " + piece(kept)), std::string::npos);
    EXPECT_EQ(started.find("cannot serve " + piece(lengthened)), std::string::npos);
    const ProcessResult listed = vtool({"query", "images"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const char *timestamp : {deleted, shortened, kept, lengthened})
        EXPECT_NE(listed.out.find(timestamp), std::string::npos) << "nothing is removed";

    for (const char *timestamp : {deleted, shortened}) {
        SCOPED_TRACE(timestamp);
        const size_t logged = plugin_log_text(dir_.path()).size();
        const ProcessResult failed = restore(timestamp);
        EXPECT_NE(failed.status, 0) << failed.out << failed.err;
        EXPECT_NE(failed.err.find("Failed to read data from the server."), std::string::npos) << failed.err;
        EXPECT_TRUE(restored_nothing(timestamp)) << "never zeros";
        EXPECT_NE(logged_since(logged).find("sqluvget: reading '" + piece(timestamp) + "' at offset 0 failed: "),
                  std::string::npos);
    }
    const ProcessResult whole = restore(kept);
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_TRUE(restored(kept) == images[kept]);
    const ProcessResult longer = restore(lengthened);
    EXPECT_EQ(longer.status, 0) << longer.out << longer.err;
    EXPECT_TRUE(restored(lengthened) == images[lengthened] + std::string(5000, '\0')) << "the hole reads as zeros";
}

// The appliance opens its pool at every start: a pool that refuses to open says why before the
// appliance says it is ready, in its output and in appliance.log, and a restore's error in the
// plug-in's log gives the same reason. Once the files are whole again, nothing was lost.
TEST_F(Db2vtoolDamagedPool, APoolThatRefusesToOpenSaysWhyBeforeReady) {
    const std::string image = sample_random_string(300000, 61);
    backup("20240105060708", image);
    ASSERT_EQ(appliance_.process().stop(), 0);
    struct Case {
        const char *name;
        std::vector<std::string> damaged;   // under the pool: one bit of each changed
        const char *reason;
    };
    const Case cases[] = {
        {"the settings file", {"admin/settings.dat"}, "Settings file checksum mismatch."},
        {"both copies of the states file", {"admin/states.dat", "backup/admin/states.dat"},
         "Unable to read the states files."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> whole;
        for (const std::string &name : c.damaged) {
            const std::string path = appliance_.directory() + "/pool/" + name;
            std::string bytes = whole[path] = read_file(path);
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
            kestran::test::write_file(path, bytes);
        }
        const size_t logged_before = read_file(appliance_.directory() + "/appliance.log").size();
        appliance_.restart();

        const std::string &output = appliance_.process().output();
        const size_t unavailable = output.find("store unavailable: ");
        ASSERT_NE(unavailable, std::string::npos) << output;
        EXPECT_LT(unavailable, output.find("kestran-appliance ready ")) << output;
        EXPECT_NE(output.find(c.reason, unavailable), std::string::npos) << output;
        const std::string started = read_file(appliance_.directory() + "/appliance.log").substr(logged_before);
        EXPECT_NE(started.find("store unavailable: "), std::string::npos) << started;
        EXPECT_NE(started.find(c.reason), std::string::npos) << started;
        const size_t logged = plugin_log_text(dir_.path()).size();
        const ProcessResult failed = restore("20240105060708");
        EXPECT_NE(failed.status, 0) << failed.out << failed.err;
        EXPECT_NE(logged_since(logged).find(c.reason), std::string::npos) << "the restore's error gives the reason";

        ASSERT_EQ(appliance_.process().stop(), 0);
        for (const auto &[path, bytes] : whole) kestran::test::write_file(path, bytes);
    }
    appliance_.restart();
    EXPECT_EQ(appliance_.process().output().find("store unavailable: "), std::string::npos);
    const ProcessResult restored_whole = restore("20240105060708");
    EXPECT_EQ(restored_whole.status, 0) << restored_whole.out << restored_whole.err;
    EXPECT_TRUE(restored("20240105060708") == image);
}

// The maps of two images of the same length swapped (a copy of the appliance's files from
// another moment, a misdirected write): each map is whole but names the other image's piece, so
// neither restore returns the other image's bytes; both fail naming their piece, the start lists
// both, and the other images restore.
TEST_F(Db2vtoolDamagedPool, TwoImagesWhoseMapsWereSwappedFailTheirRestoresNamingThem) {
    const char *first = "20240105060708", *second = "20240106060708", *other = "20240107060708";
    std::map<std::string, std::string> images;
    for (const char *timestamp : {first, second, other}) {
        images[timestamp] = sample_random_string(300000, images.size() + 71);
        backup(timestamp, images[timestamp]);
    }
    ASSERT_EQ(appliance_.process().stop(), 0);
    const std::string map = read_file(map_of(first));
    kestran::test::write_file(map_of(first), read_file(map_of(second)));
    kestran::test::write_file(map_of(second), map);
    appliance_.restart();

    const std::string started = read_file(appliance_.directory() + "/appliance.log");
    for (const auto &[timestamp, named] : {std::pair{first, second}, {second, first}}) {
        SCOPED_TRACE(timestamp);
        EXPECT_NE(started.find("cannot serve " + piece(timestamp) + ": its map is another file's, " + piece(named)),
                  std::string::npos)
            << started;
        const size_t logged = plugin_log_text(dir_.path()).size();
        const ProcessResult failed = restore(timestamp);
        EXPECT_NE(failed.status, 0) << failed.out << failed.err;
        EXPECT_NE(failed.err.find("Failed to read data from the server."), std::string::npos) << failed.err;
        EXPECT_TRUE(restored_nothing(timestamp)) << "never the other image's bytes";
        EXPECT_NE(logged_since(logged).find("sqluvget: reading '" + piece(timestamp) + "' at offset 0 failed: "),
                  std::string::npos);
    }
    const ProcessResult whole = restore(other);
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_TRUE(restored(other) == images[other]);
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
