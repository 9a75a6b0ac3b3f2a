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
#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/metrics_environment.h"

namespace dunmere_test {

// Settings whose cycles have `buckets` buckets.
inline Settings cycle_settings(uint32_t buckets) {
    Settings settings = new_settings();
    // The sum is taken in 32 bits and the product in 64. One bucket's worth of bytes is added to
    // those asked for: 31 buckets give a cycle size of 32 * DUN_CYCLE_BUCKET_SIZE.
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleSize_,
                             static_cast<int64_t>(buckets + 1) * DUN_CYCLE_BUCKET_SIZE);
    return settings;
}

// A key with home bucket `home` among `buckets`; `id` makes keys of one home differ.
inline uint64_t cycle_key(uint32_t home, uint32_t buckets, uint32_t id) {
    // The low half, taken modulo `buckets`, gives `home`: home 3 of 31 with id 2 gives 2 * 31 + 3
    // = 65, and 65 % 31 = 3. This needs home < buckets and a low half below 2^32; a larger one
    // would run into the id in the high half.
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
    // The model is a set: adding a pair twice keeps one, and removing an absent pair does nothing.
    void add(uint64_t key, uint32_t cluster) { pairs_.insert({key, cluster}); }
    void remove(uint64_t key, uint32_t cluster) { pairs_.erase({key, cluster}); }
    bool has(uint64_t key, uint32_t cluster) const { return pairs_.count({key, cluster}) != 0; }
    bool has_key(uint64_t key) const {
        // Pairs sort by key and then by cluster, and 0 is the least cluster, so this lands on the
        // key's first pair if it has one. With pairs (5, 9) and (7, 2), key 6 lands on (7, 2),
        // which is why the key is compared again.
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

    // `data` must point to a CycleModel and `hash` to a uint64_t key, which is what the lookups of
    // CycleEntry pass. It sets `matched` on every call and never returns an error, so an error
    // from a lookup has another source.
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
        // Comes before the array is opened; the destructor closes the disk cache and the array
        // before the matching file_finalise. `settings` is kept as a pointer, so it must outlive
        // this object.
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
        // One block is one whole cycle, so the block size follows from the settings. The name and
        // extension given here must agree with data_path().
        Error error(dun_wrapper_disk_array_open(statistics.get(), nullptr, &array_, nullptr, (dir_ / "index_data").c_str(),
                                                ".dat", 1, 1,
                                                static_cast<uint32_t>(dun_index_cycle_byte_size(settings_)), 0, false,
                                                &created));
        ASSERT_FALSE(error) << error.text();
    }
    // The index file holds cycles 0 to n - 1 as empty cycles (the index sizes its file so).
    void make_cycles(uint32_t n) {
        for (uint32_t number = 0; number < n; ++number) {
            dun_cycle_t *raw = nullptr;
            dun_cycle_initialise(settings_, number, 0, 0, &raw);
            // Owned before the write, so that the early return of ASSERT_FALSE below still
            // destroys the cycle.
            Cycle cycle(raw);
            Error error(dun_cycle_write(array_, nullptr, setup_statistics_.get(), cycle.get()));
            ASSERT_FALSE(error) << error.text();
        }
    }
    void close() {
        // Does nothing on a closed array, so a test may close early and the destructor may call
        // this again. EXPECT rather than ASSERT lets a failed close still reach the reset to null,
        // which prevents a second close of the same array.
        if (array_ == nullptr) return;
        Error error(dun_wrapper_disk_array_close(nullptr, nullptr, array_));
        EXPECT_FALSE(error) << error.text();
        array_ = nullptr;
    }
    void open_disk_cache() {
        // The constructor doesn't do this: until a test does, disk_cache() is null and the entry's
        // operations are passed a null disk cache.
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
    Statistics setup_statistics_ = new_statistics();   // the set-up's own I/O, not counted
    CrashDir dir_;
    trm_disk_array_t *array_ = nullptr;
    dun_index_disk_cache_t *disk_cache_ = nullptr;
};

// One cycle cache entry over an index file, and its operations with the fixture's arguments
// (the lock's lookup record and bucket buffer included).
class CycleEntry {
public:
    CycleEntry(const dun_settings_t *settings, IndexFiles &files, uint32_t mode, uint32_t cycle = 0,
               uint64_t threshold = 0)
        : settings_(settings), files_(files),
          entry_(dun_cycle_cache_create(mode, cycle, 0,
                                        threshold != 0 ? threshold : dun_index_cycle_capacity(settings) / 2)) {}
    ~CycleEntry() {
        if (entry_ != nullptr) dun_cycle_cache_destroy(entry_);
    }
    CycleEntry(const CycleEntry &) = delete;
    CycleEntry &operator=(const CycleEntry &) = delete;

    dun_cycle_cache_t *get() const { return entry_; }
    log_t *log() const { return files_.log.get(); }

    errstack_t *insert(uint32_t cluster, uint64_t key) {
        // The array and the disk cache are fetched from `files_` at each call, so a call made
        // after a test has closed and reopened them gets the new ones.
        return dun_cycle_cache_insert(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                      files_.array(), cluster, key, bucket);
    }
    errstack_t *insert_at(uint32_t cluster, uint64_t key) {
        // Unlike insert, this passes `record`, the same one the lookups are given, so it belongs
        // after a lookup of the same key with no other lookup in between.
        return dun_cycle_cache_insert_at(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                         files_.array(), &record, cluster, key, bucket);
    }
    errstack_t *remove(uint32_t cluster, uint64_t key, bool report = false) {
        return dun_cycle_cache_remove(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                      files_.array(), cluster, key, bucket, report);
    }
    // A full lookup asking the model; the key is the "hash".
    errstack_t *lookup(const CycleModel &model, uint64_t key, bool *found, uint32_t *cluster) {
        // The match function reads the hash through a pointer to a uint64_t, so the key is kept in
        // a member that has an address. The const_cast only fits the `void *` parameter: the model
        // is read as const.
        hash_ = key;
        return dun_cycle_cache_lookup(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                      files_.array(), nullptr, &hash_, key, &CycleModel::match,
                                      const_cast<CycleModel *>(&model), found, cluster, &record, bucket);
    }
    errstack_t *lookup_in_memory(const CycleModel &model, uint64_t key, int *code, uint32_t *cluster) {
        hash_ = key;
        return dun_cycle_cache_lookup_in_memory(entry_, log(), settings_, files_.statistics.get(),
                                                files_.disk_cache(), files_.array(), &hash_, key, &CycleModel::match,
                                                const_cast<CycleModel *>(&model), code, cluster, &record, bucket);
    }
    errstack_t *lookup_on_disk(const CycleModel &model, uint64_t key, bool *found, uint32_t *cluster) {
        // Passes the same `record` and `bucket` as lookup_in_memory, so a test that calls the two
        // in turn carries both over from one to the other.
        hash_ = key;
        return dun_cycle_cache_lookup_on_disk(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                              files_.array(), nullptr, &hash_, key, &CycleModel::match,
                                              const_cast<CycleModel *>(&model), found, cluster, &record, bucket);
    }
    errstack_t *load(dun_cycle_t *cycle = nullptr) {
        return dun_cycle_cache_load(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                    files_.array(), cycle);
    }
    errstack_t *flush() {
        return dun_cycle_cache_flush(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                     files_.array());
    }
    errstack_t *flush_into(dun_cycle_t *buffer) {
        return dun_cycle_cache_flush_into(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                          files_.array(), buffer);
    }
    errstack_t *check_out(dun_cycle_t **out) {
        return dun_cycle_cache_check_out(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                         files_.array(), out);
    }
    errstack_t *check_in(dun_cycle_t *cycle) {
        return dun_cycle_cache_check_in(entry_, log(), settings_, files_.statistics.get(), files_.disk_cache(),
                                        files_.array(), cycle);
    }
    // The cycle as the file holds it.
    Cycle on_disk() const {
        // Reads from the array into a new cycle, past the entry and the disk cache, so changes not
        // yet written to the index file don't show. The read is given the counted statistics, so a
        // test that counts I/O takes stat() before calling this. After a failed read the cycle is
        // still returned, with the test marked failed.
        Cycle cycle(dun_cycle_create(settings_));
        Error error(dun_cycle_read(files_.array(), nullptr, files_.statistics.get(), settings_, cycle.get(),
                                   dun_cycle_cache_get_cycle_number(entry_)));
        EXPECT_FALSE(error) << error.text();
        return cycle;
    }

    dun_cycle_lookup_record_t record{0, 0};
    // One buffer serves every operation here that takes a bucket, so its contents can be relied on
    // only until the next such call.
    alignas(512) uint8_t bucket[DUN_CYCLE_BUCKET_SIZE] = {};

private:
    const dun_settings_t *settings_;
    IndexFiles &files_;
    dun_cycle_cache_t *entry_;
    uint64_t hash_ = 0;
};

}  // namespace dunmere_test
