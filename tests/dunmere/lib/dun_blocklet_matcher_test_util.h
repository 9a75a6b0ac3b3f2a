// tests/dunmere/lib/dun_blocklet_matcher_test_util.h: the view fixture with a blocklet index
// and a pool record naming the index, the cache and the statistics, as the matcher reaches
// them; entries are put into the index as the store puts them.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "tests/dunmere/lib/dun_cluster_view_test_util.h"
#include "tests/dunmere/lib/dun_index_test_util.h"

namespace matcher_test {

using cluster_test::Bytes;
using dunmere_test::Error;

// Builds a pool for matcher tests that borrows its index from a harness and its cluster cache and
// statistics from the view fixture, so the matcher works on the same clusters the test stores.
// Index entries are written and read back under the cycle lock of their hash. The two match
// helpers run the matcher with a scratch array of their own and gather its out-parameters into one
// Result, releasing the cluster it leaves held. Teardown undoes the borrowing before the pool is
// destroyed, and the index closes after the pool.
class MatcherFixture : public view_test::ViewFixture {
protected:
    void SetUp() override {
        ViewFixture::SetUp();
        // A fatal assertion returns only from the function it stands in, so a failure in the base
        // SetUp has to be asked for here; otherwise the index would be opened on a half-built
        // fixture.
        if (HasFatalFailure()) return;
        index_harness = std::make_unique<dunmere_test::IndexHarness>(index_settings.get(), "dunmere-matcher-index");
        index_harness->open_ok(index_mode());
        if (HasFatalFailure()) return;
        pool = dun_dunmere_create((dir.path() + "/").c_str());
        pool->hash_width = 16;
        pool->index = index_harness->index;
        pool->cluster_cache = cache;
        pool->statistics = statistics.get();
    }
    void TearDown() override {
        end_transaction();
        // The pool is null when SetUp returned early, and TearDown still runs then.
        if (pool != nullptr) {
            // These three belong to the harness and the base fixture. With the pointers cleared,
            // destroying the pool cannot reach objects that are still in use and are released
            // later.
            pool->index = nullptr;
            pool->cluster_cache = nullptr;
            pool->statistics = nullptr;
            dun_dunmere_destroy(pool);
        }
        index_harness.reset();
        ViewFixture::TearDown();
    }
    // A derived fixture can override this to open the index in another mode; SetUp runs after
    // construction, so its call reaches the override.
    virtual uint32_t index_mode() const { return DUN_INDEX_CACHE_MEMORY; }

    // An index entry for the hash naming the cluster, whatever the cluster holds.
    void index_put(const dun_blocklet_hash_t &hash, uint32_t cluster) {
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(pool->index, log.get(), hash.digest, &lock);
        Error error(dun_index_insert(pool->index, log.get(), &lock, cluster, hash.digest));
        // The unlock comes before the assertion, because a fatal failure returns at once and would
        // leave the cycle locked.
        dun_index_unlock(pool->index, log.get(), &lock);
        ASSERT_FALSE(error) << error.text();
    }
    // The clusters the index names for the hash.
    std::vector<uint32_t> index_names(const dun_blocklet_hash_t &hash) {
        struct Collect {
            static errstack_t *fn(void *data, log_t *, const void *, uint32_t cluster, bool *match) {
                // Each candidate is noted and then declined through match, so the lookup has no
                // reason to stop at the first one and names can hold several clusters.
                static_cast<std::vector<uint32_t> *>(data)->push_back(cluster);
                *match = false;
                return nullptr;
            }
        };
        std::vector<uint32_t> names;
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(pool->index, log.get(), hash.digest, &lock);
        bool found = false;
        uint32_t cluster = 0;
        Error error(dun_index_lookup(pool->index, log.get(), nullptr, &lock, hash.digest, &Collect::fn, &names, &found,
                                     &cluster));
        dun_index_unlock(pool->index, log.get(), &lock);
        EXPECT_FALSE(error) << error.text();
        return names;
    }
    // Nothing here checks that the hash belongs to the data, so a test may pair bytes with the
    // hash of other bytes.
    static dun_parsed_blocklet_t parsed(const Bytes &data, const dun_blocklet_hash_t &hash) {
        dun_parsed_blocklet_t record;
        dun_parsed_blocklet_set(&record, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, hash.digest,
                                hash.width);
        return record;
    }

    struct Result {
        bool matched = false;
        bool collision = false;
        bool not_examined = false;
        // The values -1 and 0 remain when the matcher writes no number and leaves no cluster held.
        int32_t number = -1;
        uint32_t cluster = 0;
    };
    // dun_blocklet_matcher_match; a cluster it holds is released afterwards.
    Result match(const dun_blocklet_hash_t &hash, uint64_t length, uint32_t flags, dun_blob_budget_t *budget = nullptr,
                 dun_cluster_t *current = nullptr) {
        Result r;
        array_t *scratch = array_create(sizeof(uint32_t));
        // current goes in as the cluster the caller holds and may come back changed or null, so
        // only its value after the call tells what must be released.
        Error error(dun_blocklet_matcher_match(pool, view, log.get(), budget, scratch, &hash, length, flags, false,
                                               &current, &r.number, &r.matched, &r.collision, &r.not_examined));
        array_destroy(scratch);
        EXPECT_FALSE(error) << error.text();
        if (current != nullptr) {
            // The number is read first, since the cluster must not be touched once put has given
            // it back.
            r.cluster = dun_cluster_get_number(current);
            put(current);
        }
        return r;
    }
    // dun_blocklet_matcher_match_blocklet under a lock of its own, unlocked afterwards.
    Result match_blocklet(const dun_parsed_blocklet_t &blocklet, bool check_data, uint32_t flags) {
        Result r;
        array_t *scratch = array_create(sizeof(uint32_t));
        dun_cycle_lock_t lock{};
        dun_cluster_t *current = nullptr;
        Error error(dun_blocklet_matcher_match_blocklet(pool, view, log.get(), nullptr, scratch, &blocklet, check_data,
                                                        flags, &lock, &r.matched, &current, &r.number, &r.collision,
                                                        &r.not_examined));
        array_destroy(scratch);
        // The matcher may return with the cycle locked or not, and only a lock that is held may be
        // released.
        if (dun_cycle_lock_is_locked(&lock)) dun_index_unlock(pool->index, log.get(), &lock);
        EXPECT_FALSE(error) << error.text();
        if (current != nullptr) {
            r.cluster = dun_cluster_get_number(current);
            put(current);
        }
        return r;
    }
    uint32_t blocklet_flags(uint32_t cluster_number, const dun_blocklet_hash_t &hash) {
        dun_cluster_t *cluster = get(cluster_number);
        const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
        // This check does not stop the helper: a blocklet that is not found gives a negative n,
        // the entry is not read, and the zeroed entry makes the result 0.
        EXPECT_GE(n, 0);
        dun_cluster_blocklet_entry_t entry{};
        if (n >= 0) dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(n), &entry);
        put(cluster);
        return entry.flags;
    }

    dunmere_test::KvParams parameters;
    // Declared before index_harness, so the settings outlive the harness that was given their
    // pointer. The call needs its namespace because the member hides the function of the same
    // name.
    dunmere_test::Settings index_settings = dunmere_test::index_settings(63);
    std::unique_ptr<dunmere_test::IndexHarness> index_harness;
    dun_dunmere_t *pool = nullptr;
};

}  // namespace matcher_test
