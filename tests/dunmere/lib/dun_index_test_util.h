// tests/dunmere/lib/dun_index_test_util.h: what the blocklet index tests share: settings for an
// index of small cycles, an index opened over a temporary pool directory, inserts and lookups
// through the index's own lock protocol against a model of (key, cluster) pairs, and keys
// aimed at chosen cycles. A blocklet hash here is the 8-byte key itself.
#pragma once
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_index_tree.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {

// Cycles of `buckets` buckets (42 entries each), synchronous I/O, sweeps without delay; the
// index starts with `cycles` cycles.
inline Settings index_settings(uint32_t buckets, uint32_t cycles = 1) {
    Settings settings = cycle_settings(buckets);
    dun_settings_t *s = settings.get();
    dun_settings_set_integer(s, DUN_SETTING_DirectIO, 0);
    dun_settings_set_integer(s, DUN_SETTING_IndexMutexCount_, 64);
    dun_settings_set_integer(s, DUN_SETTING_IndexSweepDelay_, 0);
    dun_settings_set_integer(s, DUN_SETTING_IndexMinSize,
                             static_cast<int64_t>(cycles) * static_cast<int64_t>(dun_index_cycle_byte_size(s)));
    return settings;
}

inline uint64_t index_cycle_bytes(const dun_settings_t *settings) { return dun_index_cycle_byte_size(settings); }

// The key/value parameters the index's load reads, for one test.
class KvParams {
public:
    KvParams() { trm::kvparam::initialise(); }
    ~KvParams() { trm::kvparam::finalise(); }
    KvParams(const KvParams &) = delete;
    KvParams &operator=(const KvParams &) = delete;
};

struct StatesDeleter {
    void operator()(dun_states_t *s) const { dun_states_destroy(s); }
};
using States = std::unique_ptr<dun_states_t, StatesDeleter>;

// A blocklet index in "<temporary directory>/index/" and the model of what it holds.
class IndexHarness {
public:
    explicit IndexHarness(const dun_settings_t *settings, const std::string &prefix = "dunmere-index")
        : settings_(settings), dir_(prefix) {
        file_initialise();
    }
    ~IndexHarness() {
        close();
        file_finalise();
    }
    IndexHarness(const IndexHarness &) = delete;
    IndexHarness &operator=(const IndexHarness &) = delete;

    std::string directory() const { return dir_.path() + "/index/"; }
    std::string file(const std::string &name) const { return directory() + name; }

    errstack_t *open(uint32_t mode) {
        EXPECT_EQ(index, nullptr);
        this->mode = mode;
        if (errstack_t *error = dun_index_create(&index, statistics.get(), states.get(), directory().c_str(),
                                                 settings_, mode)) {
            return error;
        }
        bool recreated = false;
        errstack_t *error = dun_index_open(index, log.get(), dun_index_cycle_byte_size(settings_) * initial_cycles(),
                                           &recreated, nullptr);
        this->recreated = recreated;
        if (error != nullptr) close();
        return error;
    }
    void open_ok(uint32_t mode) {
        Error error(open(mode));
        ASSERT_FALSE(error) << error.text();
    }
    errstack_t *close_with_error() {
        if (index == nullptr) return nullptr;
        errstack_t *error = dun_index_close(index, log.get());
        index = nullptr;
        return error;
    }
    void close() {
        Error error(close_with_error());
        EXPECT_FALSE(error) << error.text();
    }
    void reopen() {
        close();
        open_ok(mode);
    }

    // Inserts as the store does: lock the key's cycle, look it up, insert where the lookup
    // stopped.
    void insert(uint64_t key, uint32_t cluster) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_hash_stable(index, log.get(), &key, &lock);
        bool found = false;
        uint32_t got = 0;
        Error error(dun_index_lookup(index, log.get(), nullptr, &lock, &key, &CycleModel::match, &model, &found, &got));
        if (!error && !found) error = dun_index_insert_after_lookup(index, log.get(), &lock, cluster, &key);
        dun_index_unlock(index, log.get(), &lock);
        ASSERT_FALSE(error) << error.text();
        model.add(key, cluster);
    }
    // The cluster the index names for the key (as the model answers), or 0.
    uint32_t find(uint64_t key) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_hash_stable(index, log.get(), &key, &lock);
        bool found = false;
        uint32_t cluster = 0;
        Error error(dun_index_lookup(index, log.get(), nullptr, &lock, &key, &CycleModel::match, &model, &found,
                                     &cluster));
        dun_index_unlock(index, log.get(), &lock);
        EXPECT_FALSE(error) << error.text();
        return found ? cluster : 0;
    }
    // Keys of the model the index does not find.
    size_t missing() {
        size_t count = 0;
        for (const auto &[key, cluster] : model.pairs()) count += find(key) == cluster ? 0 : 1;
        return count;
    }
    // Inserts n keys drawn from the generator, clusters 1, 2, ...
    void insert_random(size_t n, std::mt19937_64 &random) {
        for (size_t i = 0; i < n; ++i) insert(random(), static_cast<uint32_t>(model.pairs().size() + 1));
    }
    uint32_t cycles() { return dun_index_get_tree_count(index); }
    bool ordered() {
        bool ordered = false;
        array_destroy(dun_index_tree_get_cycle_map(dun_index_get_tree(index), &ordered));
        return ordered;
    }
    uint32_t initial_cycles() const {
        return static_cast<uint32_t>(dun_settings_get_integer(settings_, DUN_SETTING_IndexMinSize) /
                                     static_cast<int64_t>(dun_index_cycle_byte_size(settings_)));
    }

    Statistics statistics = new_statistics();
    States states{dun_states_create()};
    CapturedLog log;
    CycleModel model;
    dun_index_t *index = nullptr;
    uint32_t mode = DUN_INDEX_CACHE_MEMORY;
    bool recreated = false;

private:
    const dun_settings_t *settings_;
    CrashDir dir_;
};

}  // namespace dunmere_test
