// tests/dunmere/lib/dun_cycle_test_util.h: what the index cycle tests share: settings for
// small cycles, an index disk array in a temporary directory, keys aimed at chosen home
// buckets, and a match function that answers from a model of (key, cluster) pairs.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {

// The timing metrics that cycle I/O adds to, as the foundation's start makes them (once for the
// test program).
class CycleMetricsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { trm_metrics_initialise(); }
    void TearDown() override { trm_metrics_finalise(); }
};
inline ::testing::Environment *const cycle_metrics_environment =
    ::testing::AddGlobalTestEnvironment(new CycleMetricsEnvironment);

// Settings whose cycles have `buckets` buckets.
inline Settings cycle_settings(uint32_t buckets) {
    Settings settings = new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleSize_,
                             static_cast<int64_t>(buckets + 1) * DUN_CYCLE_BUCKET_SIZE);
    return settings;
}

// A key with home bucket `home` among `buckets`; `id` makes keys of one home differ.
inline uint64_t cycle_key(uint32_t home, uint32_t buckets, uint32_t id) {
    return uint64_t{id} << 32 | (uint64_t{id} * buckets + home);
}

struct CycleDeleter {
    void operator()(dun_cycle_t *cycle) const { dun_cycle_destroy(cycle); }
};
using Cycle = std::unique_ptr<dun_cycle_t, CycleDeleter>;

// The pairs a cycle should hold; also the match function's answer (a cluster holds a hash
// when the pair (key, cluster) is in the model, the hash being the key).
class CycleModel {
public:
    void add(uint64_t key, uint32_t cluster) { pairs_.insert({key, cluster}); }
    void remove(uint64_t key, uint32_t cluster) { pairs_.erase({key, cluster}); }
    bool has(uint64_t key, uint32_t cluster) const { return pairs_.count({key, cluster}) != 0; }
    bool has_key(uint64_t key) const {
        auto it = pairs_.lower_bound({key, 0});
        return it != pairs_.end() && it->first == key;
    }
    size_t clusters_of(uint64_t key) const {
        size_t n = 0;
        for (auto it = pairs_.lower_bound({key, 0}); it != pairs_.end() && it->first == key; ++it) ++n;
        return n;
    }
    const std::set<std::pair<uint64_t, uint32_t>> &pairs() const { return pairs_; }
    void assign(const CycleModel &other) { pairs_ = other.pairs_; }

    static errstack_t *match(void *data, log_t *, const void *hash, uint32_t cluster, bool *matched) {
        const auto *model = static_cast<const CycleModel *>(data);
        *matched = model->has(*static_cast<const uint64_t *>(hash), cluster);
        return nullptr;
    }

private:
    std::set<std::pair<uint64_t, uint32_t>> pairs_;
};

// An index disk array of one file whose blocks are cycles, and the statistics and log of its
// operations; the index directory also holds the disk cache file.
class IndexFiles {
public:
    explicit IndexFiles(const dun_settings_t *settings, const std::string &prefix = "dunmere-cycle")
        : settings_(settings), dir_(prefix) {
        file_initialise();
        open();
    }
    ~IndexFiles() {
        close_disk_cache();
        close();
        file_finalise();
    }
    IndexFiles(const IndexFiles &) = delete;
    IndexFiles &operator=(const IndexFiles &) = delete;

    void open() {
        bool created = false;
        Error error(dun_wrapper_disk_array_open(statistics.get(), nullptr, &array_, nullptr, (dir_ / "index_data").c_str(),
                                                ".dat", 1, 1,
                                                static_cast<uint32_t>(dun_index_cycle_byte_size(settings_)), 0, false,
                                                &created));
        ASSERT_FALSE(error) << error.text();
    }
    void close() {
        if (array_ == nullptr) return;
        Error error(dun_wrapper_disk_array_close(nullptr, nullptr, array_));
        EXPECT_FALSE(error) << error.text();
        array_ = nullptr;
    }
    void open_disk_cache() {
        Error error(dun_index_disk_cache_open(settings_, statistics.get(), log.get(), cache_path().c_str(), &disk_cache_));
        ASSERT_FALSE(error) << error.text();
    }
    void close_disk_cache() {
        if (disk_cache_ == nullptr) return;
        Error error(dun_index_disk_cache_destroy(disk_cache_, nullptr));
        EXPECT_FALSE(error) << error.text();
        disk_cache_ = nullptr;
    }

    trm_disk_array_t *array() const { return array_; }
    dun_index_disk_cache_t *disk_cache() const { return disk_cache_; }
    std::string path() const { return dir_.path(); }
    std::string data_path() const { return dir_ / "index_data.dat"; }
    std::string cache_path() const { return dir_ / "index_cache.dat"; }
    int64_t stat(uint32_t number) const { return dun_statistics_get(statistics.get(), number); }

    Statistics statistics = new_statistics();
    CapturedLog log;

private:
    const dun_settings_t *settings_;
    CrashDir dir_;
    trm_disk_array_t *array_ = nullptr;
    dun_index_disk_cache_t *disk_cache_ = nullptr;
};

}  // namespace dunmere_test
