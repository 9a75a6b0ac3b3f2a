// The room the appliance's pool takes of its disk: the cluster header log's settings it makes a
// pool with, against the settings' own rules and the log's size rule for a range of disks, and a
// pool made with them, whose header log and reserve are what the rule says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/pool_room.h"
#include "tools/appliance/store_service.h"

namespace appliance {
namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kGiB = 1u << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

std::string error_text(errstack_t *error) {
    if (error == nullptr) return {};
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text.empty() ? "(an error)" : text;
}

struct Made {
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    ~Made() {
        dun_states_destroy(states);
        dun_settings_destroy(settings);
    }
    uint64_t entry_size() { return dun_cluster_header_log_entry_size(settings, states); }
};

// The settings, the states and the pool need the foundation and store libraries started.
class HeaderLogForDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_store_libraries("appliance_tests"); }
    static void TearDownTestSuite() { stop_store_libraries(); }
};

// Cluster bodies of three sizes give entries of about 4 KiB, 32 KiB and 400 KiB.
struct Clusters {
    const char *name;
    int64_t body, minimum, mean, maximum;
};
const Clusters kClusters[] = {{"small clusters", 65536, 256, 1024, 4096},
                              {"the default clusters", 8 << 20, 8192, 16384, 32768},
                              {"large clusters", 100 << 20, 8192, 16384, 32768}};
const uint64_t kDisks[] = {24 * kMiB, 32 * kMiB, 64 * kMiB, kGiB, 9 * kGiB, 64 * kGiB, kTiB, 8 * kTiB, 100 * kTiB};

// Every value the appliance chooses is one the pool's settings take: inside its range, in the
// relations of the thresholds, the minimum capacity and the buffer, and by the log's own check
// of its thresholds and buffer against its entry size.
TEST_F(HeaderLogForDisk, EveryValueIsOneThePoolsSettingsTake) {
    for (const Clusters &c : kClusters) {
        for (uint64_t disk : kDisks) {
            SCOPED_TRACE(std::string(c.name) + ", disk of " + std::to_string(disk / kMiB) + " MiB");
            Made made;
            dun_settings_set_integer(made.settings, DUN_SETTING_ClusterBodySize, c.body);
            dun_settings_set_integer(made.settings, DUN_SETTING_MinimumBlockletLength, c.minimum);
            dun_settings_set_integer(made.settings, DUN_SETTING_MeanBlockletLength, c.mean);
            dun_settings_set_integer(made.settings, DUN_SETTING_MaximumBlockletLength, c.maximum);
            const HeaderLogSettings chosen = header_log_settings_for_disk(disk, made.entry_size());
            for (const auto &[name, value] : chosen.named()) {
                dun_settings_set_integer(made.settings, static_cast<uint64_t>(dun_settings_find_id(name)), value);
            }
            for (const auto &[name, value] : chosen.named()) {
                EXPECT_EQ(error_text(dun_settings_verify(made.settings, static_cast<uint64_t>(dun_settings_find_id(name)))),
                          "")
                    << name << " " << value;
            }
            EXPECT_EQ(error_text(dun_cluster_header_log_check_settings(made.settings, made.states)), "");
        }
    }
}

// The log's size is its minimum capacity and its low-space threshold in whole entries while the
// pool holds few clusters: for the default clusters that is 2.2 MiB up to a disk of 9 GiB and a
// 4096th of a larger one; from 8 TiB on the settings are the defaults, made for such disks.
TEST_F(HeaderLogForDisk, TheLogTakesAShareOfItsDisk) {
    Made made;
    const uint64_t s = made.entry_size();
    for (uint64_t disk : kDisks) {
        SCOPED_TRACE("disk of " + std::to_string(disk / kMiB) + " MiB");
        const HeaderLogSettings chosen = header_log_settings_for_disk(disk, s);
        const uint64_t bytes = header_log_bytes(chosen, s);
        EXPECT_LE(bytes, std::max<uint64_t>(2.2 * kMiB, disk / 4096 + s));
        EXPECT_GE(bytes + s, std::min<uint64_t>(disk / 4096, 2 * kGiB));
        if (disk >= 8 * kTiB) {
            for (const auto &[name, value] : chosen.named()) {
                EXPECT_EQ(value, dun_settings_get_integer(made.settings, static_cast<uint64_t>(dun_settings_find_id(name))))
                    << name;
            }
        }
    }
}

// A pool made with the settings for a 64 MiB disk: its header log has the size the rule gives,
// and its reserve holds the room the log's files have yet to take beside its own.
TEST_F(HeaderLogForDisk, APoolMadeForItsDiskHoldsItsLogsRoomFromTheStart) {
    const kestran::test::TempDir dir("pool-room");
    const std::string root = dir / "pool/";
    Made made;
    dun_settings_set_integer(made.settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
    const std::string said = choose_header_log_settings(made.settings, 64 * kMiB, {});
    EXPECT_NE(said.find("ClusterHeaderMinimumCapacity "), std::string::npos) << said;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    ASSERT_EQ(error_text(dun_pool_create(root.c_str(), made.settings, log)), "");
    dun_dunmere_t *pool = nullptr;
    ASSERT_EQ(error_text(dun_pool_open(root.c_str(), log, &pool, nullptr)), "");
    dun_cluster_header_log_t *chl = nullptr;
    ASSERT_EQ(error_text(dun_cluster_cache_get_header_log(dun_dunmere_get_cluster_cache(pool), log, &chl)), "");
    const uint64_t s = made.entry_size();
    HeaderLogSettings chosen = header_log_settings_for_disk(64 * kMiB, s);
    EXPECT_EQ(chl->log_size * s, header_log_bytes(chosen, s));
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()),
              DUN_DISK_RESERVE_BYTES + static_cast<uint64_t>(dun_settings_get_integer(made.settings, DUN_SETTING_ClusterBodySize)) +
                  header_log_bytes(chosen, s));
    EXPECT_EQ(error_text(dun_dunmere_close(pool, true, log)), "");
    dun_dunmere_destroy(pool);
    log_destroy(log);
}

// A pool made before takes the log's settings the configuration names, at its next start, when
// the pool's own rules take them; values they refuse leave its settings as they were.
TEST_F(HeaderLogForDisk, APoolMadeBeforeTakesTheLogsSettingsTheConfigurationNames) {
    const kestran::test::TempDir dir("pool-room-before");
    const std::string root = dir / "pool/";
    {
        Made made;
        ASSERT_EQ(error_text(dun_pool_create(root.c_str(), made.settings, nullptr)), "");
    }
    const auto read_back = [&](uint64_t id) {
        Made read;
        EXPECT_EQ(error_text(dun_settings_read_file(nullptr, nullptr, read.settings,
                                                    (root + "admin/settings.dat").c_str())),
                  "");
        return dun_settings_get_integer(read.settings, id);
    };
    // Refused: a critical threshold above the low one; a buffer below the least read left as it is.
    for (const auto &line : std::vector<std::pair<std::string, std::string>>{
             {"ClusterHeaderCriticalSpaceThreshold", "2147483648"}, {"ClusterHeaderBufferSize", "1048576"}}) {
        EXPECT_THROW(apply_configured_header_log_settings(root, {line}), std::runtime_error) << line.first;
    }
    EXPECT_EQ(read_back(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold), 0x6400000);
    EXPECT_EQ(read_back(DUN_SETTING_ClusterHeaderBufferSize), 0x2800000);

    const std::vector<std::pair<std::string, std::string>> lower{
        {"ClusterHeaderMinimumCapacity", "1081344"}, {"ClusterHeaderLowSpaceThreshold", "1212416"},
        {"ClusterHeaderCriticalSpaceThreshold", "1048576"}, {"ClusterHeaderBufferSize", "1048576"},
        {"ClusterHeaderMinReadSize_", "52428"}, {"ReferenceCounting_", "0"}};
    const std::string said = apply_configured_header_log_settings(root, lower);
    EXPECT_NE(said.find("ClusterHeaderMinimumCapacity 1073741824 to 1081344"), std::string::npos) << said;
    EXPECT_EQ(read_back(DUN_SETTING_ClusterHeaderMinimumCapacity), 1081344);
    EXPECT_EQ(read_back(DUN_SETTING_ClusterHeaderBufferSize), 1048576);
    EXPECT_EQ(read_back(DUN_SETTING_ReferenceCounting_), 1) << "a creation setting stays as it was made";
    EXPECT_EQ(apply_configured_header_log_settings(root, lower), "") << "nothing changes the second time";
}

// What the operator names in the configuration stays as named.
TEST_F(HeaderLogForDisk, AConfiguredSettingIsKept) {
    Made made;
    dun_settings_set_integer(made.settings, DUN_SETTING_ClusterHeaderMinimumCapacity, 3 * kMiB);
    const std::string said =
        choose_header_log_settings(made.settings, 64 * kMiB, {{"ClusterHeaderMinimumCapacity", "3145728"}});
    EXPECT_EQ(dun_settings_get_integer(made.settings, DUN_SETTING_ClusterHeaderMinimumCapacity), 3 * kMiB);
    EXPECT_NE(said.find("ClusterHeaderMinimumCapacity 3145728 (configured)"), std::string::npos) << said;
    EXPECT_EQ(dun_settings_get_integer(made.settings, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold), 1 * kMiB);
}

// Cluster bodies hold room a compaction would give back only by what their files take: the tree's
// directories and the files of emptied clusters, which keep no block, are no room.
TEST(ClusterBodies, HoldRoomOnlyByWhatTheirFilesTake) {
    const kestran::test::TempDir dir("pool-room-bodies");
    const std::filesystem::path bodies = std::filesystem::path(dir.path()) / "pool/clusters/cluster_bodies";
    EXPECT_FALSE(cluster_bodies_hold_room(dir.path())) << "no pool";
    for (int n = 0; n < 64; ++n) {
        const std::filesystem::path branch =
            bodies / ("03_000" + std::to_string(n % 8)) / ("02_00" + std::to_string(n));
        std::filesystem::create_directories(branch);
        std::ofstream(branch / "0000.dat");
    }
    EXPECT_FALSE(cluster_bodies_hold_room(dir.path())) << "directories and empty files";
    const auto write = [&](const char *name, size_t bytes) {
        std::ofstream(bodies / name, std::ios::binary) << std::string(bytes, 'b');
    };
    write("small.dat", 64 << 10);
    EXPECT_FALSE(cluster_bodies_hold_room(dir.path())) << "less than a backup needs";
    write("large.dat", 1 << 20);
    EXPECT_TRUE(cluster_bodies_hold_room(dir.path()));
}

}  // namespace
}  // namespace appliance
