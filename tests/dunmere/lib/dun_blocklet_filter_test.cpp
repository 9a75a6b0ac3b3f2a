/*
 * Tests the blocklet filter first on its own and then inside a pool. The stand-alone tests build a
 * filter over a list of cluster numbers, add hashes cluster by cluster and query them: 1 means the
 * blocklet may be referenced, 0 means it was not added since the build. A build has to come first,
 * because it sets which clusters are covered and clears earlier additions. The pool tests turn
 * reference counting off, store parsed streams, and check that a build picks up blobs still being
 * stored and that applying the filter to clusters turns its answers into reference counts of 1 or
 * 0.
 */
#include "dunmere/lib/dun_blocklet_filter.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"
#include "tests/dunmere/lib/u32_array_util.h"
#include "tests/support/sample_data.h"

namespace store_parsed_test {
namespace {

// Owns its bytes, so bytes.data() stays valid for as long as the named local in a test does.
struct FilterHash {
    std::vector<uint8_t> bytes;
};

// Sixteen bytes match the width that most calls pass on; distinct blocklets get distinct seeds.
FilterHash filter_hash(uint64_t seed) { return FilterHash{kestran::test::sample_random(16, seed)}; }

using FilterNumbers = dunmere_test::U32Array;

// Releases the C object through its own destroy function, also when a failed ASSERT leaves the
// test early.
struct FilterDeleter {
    void operator()(dun_blocklet_filter_t *filter) const { dun_blocklet_filter_destroy(filter); }
};
using FilterPtr = std::unique_ptr<dun_blocklet_filter_t, FilterDeleter>;

TEST(BlockletFilter, TestsWhatWasAddedAndOnlyClustersOfTheBuild) {
    FilterPtr filter(dun_blocklet_filter_create(4, 64));
    // The gaps matter: 8 lies between covered clusters and 0 below them, so the later queries meet
    // uncovered numbers both inside and outside the range.
    const FilterNumbers numbers({7, 9, 11});
    ASSERT_EQ(dun_blocklet_filter_build(filter.get(), numbers.get(), nullptr), nullptr);
    const FilterHash kept = filter_hash(1);
    const FilterHash dropped = filter_hash(2);
    dun_blocklet_filter_add_blocklet(filter.get(), kept.bytes.data(), 16, 9);
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), kept.bytes.data(), 16, 9), 1);
    // The same hash in another cluster of the build is not there: its cluster bit is clear.
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), kept.bytes.data(), 16, 7), 0);
    // This cluster does hold an addition, so the answer must come from the hash and not merely
    // from the cluster being empty.
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), dropped.bytes.data(), 16, 9), 0);
    // A cluster outside the build may always be referenced; an addition there is ignored.
    dun_blocklet_filter_add_blocklet(filter.get(), dropped.bytes.data(), 16, 8);
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), dropped.bytes.data(), 16, 8), 1);
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), dropped.bytes.data(), 16, 0), 1);
    // A new build forgets what was added.
    ASSERT_EQ(dun_blocklet_filter_build(filter.get(), numbers.get(), nullptr), nullptr);
    // The same query gave 1 before, and cluster 9 is covered again, so 0 can only mean that the
    // addition was cleared.
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), kept.bytes.data(), 16, 9), 0);
}

// The builds use five numbers, then two, then no list, so the last one shows that its size comes
// from the largest earlier build and not from the latest.
TEST(BlockletFilter, ABuildWithoutAListReusesTheLargerTable) {
    FilterPtr filter(dun_blocklet_filter_create(2, 16));
    const FilterNumbers five({100, 101, 102, 103, 104});
    ASSERT_EQ(dun_blocklet_filter_build(filter.get(), five.get(), nullptr), nullptr);
    const FilterNumbers two({100, 101});
    ASSERT_EQ(dun_blocklet_filter_build(filter.get(), two.get(), nullptr), nullptr);
    // Without a list the entries are 0 .. largest count - 1 (five here).
    ASSERT_EQ(dun_blocklet_filter_build(filter.get(), nullptr, nullptr), nullptr);
    const FilterHash hash = filter_hash(3);
    // Number 4 is the last one covered and holds nothing yet, so it answers 0. Number 5 is the
    // first beyond the table, and 100, covered by the earlier builds, no longer is, so both answer
    // 1.
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), hash.bytes.data(), 16, 4), 0);
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), hash.bytes.data(), 16, 5), 1);
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), hash.bytes.data(), 16, 100), 1);
    dun_blocklet_filter_add_blocklet(filter.get(), hash.bytes.data(), 16, 4);
    EXPECT_EQ(dun_blocklet_filter_test(filter.get(), hash.bytes.data(), 16, 4), 1);
}

void filter_build_twice() {
    FilterPtr filter(dun_blocklet_filter_create(2, 16));
    // The two fives are not neighbours, so comparing adjacent entries in the given order would
    // miss the duplicate.
    const FilterNumbers twice({5, 6, 5});
    (void)dun_blocklet_filter_build(filter.get(), twice.get(), nullptr);
}

void filter_narrow_hash() {
    FilterPtr filter(dun_blocklet_filter_create(2, 16));
    // Cluster 5 is part of the build; an addition to an uncovered cluster would be ignored and
    // might not reach the width check.
    const FilterNumbers one({5});
    (void)dun_blocklet_filter_build(filter.get(), one.get(), nullptr);
    const FilterHash hash = filter_hash(4);
    // The buffer really holds 16 bytes; it is the stated width of 12 that is too small.
    dun_blocklet_filter_add_blocklet(filter.get(), hash.bytes.data(), 12, 5);
}

void filter_build_without_table() {
    // A build without a list takes its size from the largest earlier build, and this filter has
    // had none.
    FilterPtr filter(dun_blocklet_filter_create(4, 16));
    (void)dun_blocklet_filter_build(filter.get(), nullptr, nullptr);
}

TEST(BlockletFilter, MisuseIsFatal) {
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
    // second argument is a pattern matched against the child's error output, which is why the full
    // stops below are escaped.
    EXPECT_DEATH(filter_build_twice(), "Duplicate cluster number");
    EXPECT_DEATH(filter_narrow_hash(), "Hash width is too small\\.");
    EXPECT_DEATH(filter_build_without_table(), "Filter too small\\.");
}

// Memory per expected blocklet and the share of dead blocklets a filter keeps at the pool's
// sizing (a cluster's capacity as the bits factor): about seven bits, and a few per cent.
TEST(BlockletFilter, SizedAtSevenBitsABlockletKeepsFewDeadBlocklets) {
    constexpr uint32_t clusters = 64;
    constexpr uint64_t capacity = 1024;
    FilterPtr filter(dun_blocklet_filter_create(clusters, capacity));
    array_t *numbers = array_create(sizeof(uint32_t));
    for (uint32_t n = 1; n <= clusters; ++n) array_append(numbers, &n);
    ASSERT_EQ(dun_blocklet_filter_build(filter.get(), numbers, nullptr), nullptr);
    // The list goes away before the additions and queries, so the filter must not refer to it once
    // the build has returned.
    array_destroy(numbers);
    // Half of every cluster's blocklets live, half dead.
    uint64_t seed = 10;
    for (uint32_t n = 1; n <= clusters; ++n) {
        for (uint64_t i = 0; i < capacity / 2; ++i) {
            // With 64 clusters of 512 live blocklets this loop uses up the seeds 10 to 32777.
            const FilterHash live = filter_hash(seed++);
            dun_blocklet_filter_add_blocklet(filter.get(), live.bytes.data(), 16, n);
        }
    }
    uint64_t kept = 0;
    uint64_t dead = 0;
    for (uint32_t n = 1; n <= clusters; ++n) {
        for (uint64_t i = 0; i < capacity / 2; ++i, ++dead) {
            // The seed carries on from the live loop, so the dead hashes start at 32778 and share
            // no seed with a live one.
            const FilterHash gone = filter_hash(seed++);
            // An answer of 1 for a hash that was not added is a false positive, and the sum counts
            // them.
            kept += static_cast<uint64_t>(dun_blocklet_filter_test(filter.get(), gone.bytes.data(), 16, n));
        }
    }
    const double bits = 8.0 * static_cast<double>(dun_blocklet_filter_get_memory_size(filter.get())) /
                        static_cast<double>(clusters * capacity);
    const double share = static_cast<double>(kept) / static_cast<double>(dead);
    // Recorded properties go into the test report, so the measured figures can be read even when
    // the limits hold.
    RecordProperty("bits_per_blocklet", std::to_string(bits));
    RecordProperty("dead_share_kept", std::to_string(share));
    // The filter is sized for 64 x 1024 = 65536 blocklets, so this asks for a memory size below
    // 65536 bytes.
    EXPECT_LT(bits, 8.0);
    // Of 32768 dead blocklets at most 1638 may be kept.
    EXPECT_LT(share, 0.05);
}

// The filter on a pool without reference counts, fed by the parsed store.
class BlockletFilterOnPool : public StoreParsedFixture {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_ReferenceCounting_, 0);
    }
    // Borrowed from the pool, so it is not wrapped in a FilterPtr and the tests do not destroy it.
    dun_blocklet_filter_t *filter() const { return dun_dunmere_get_blocklet_filter(pool); }
    // The caller destroys the array. Taking a set rules out repeated numbers, which a build treats
    // as fatal.
    static array_t *numbers_of(const std::set<uint32_t> &clusters) {
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t n : clusters) array_append(numbers, &n);
        return numbers;
    }
    // The array is freed before the check, so a failed build does not leak it. A failing ASSERT
    // here leaves this helper only; the calling test runs on.
    void build(const std::set<uint32_t> &clusters) {
        array_t *numbers = numbers_of(clusters);
        Error error(dun_blocklet_filter_build(filter(), numbers, log.get()));
        array_destroy(numbers);
        ASSERT_FALSE(error) << error.text();
    }
    // Entry i of clusters must name the cluster of blocklet i, so count may not exceed the size of
    // either vector.
    bool all_present(const ParsedStream &stream, const std::vector<uint32_t> &clusters, size_t count) const {
        for (size_t i = 0; i < count; ++i) {
            if (dun_blocklet_filter_test(filter(), dun_blocklet_hash_get_data(&stream.blocklets[i].hash),
                                         dun_blocklet_hash_get_width(&stream.blocklets[i].hash), clusters[i]) == 0) {
                return false;
            }
        }
        return true;
    }
};

// Takes one blob through three builds: half stored, fully stored but unfinished, and finished. The
// first two must hold its blocklets, the third must not.
TEST_F(BlockletFilterOnPool, ABuildAddsBackTheBlobsBeingStored) {
    ASSERT_NE(filter(), nullptr);
    ParsedStream stream;
    parse_random(&stream, 96 * 1024, 5);
    ASSERT_GT(stream.blocklets.size(), 8u);
    // At least nine blocklets give at least four on either side of the first build.
    const size_t half = stream.blocklets.size() / 2;
    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = nullptr;
    const dun_store_parsed_options_t o = options();
    ASSERT_FALSE(Error(dun_store_parsed_create(transaction, &o, log.get(), &store)));
    for (size_t i = 0; i < half; ++i) ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &stream.blocklets[i])));
    std::vector<uint32_t> clusters;
    read_clusters(store, &clusters);
    const std::set<uint32_t> used(clusters.begin(), clusters.end());
    // Stored before the build: the build reads them from the partial BLOB.
    build(used);
    EXPECT_TRUE(all_present(stream, clusters, half));
    // Stored after it: each arrives through the store path.
    for (size_t i = half; i < stream.blocklets.size(); ++i) {
        ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &stream.blocklets[i])));
    }
    // Emptied before it is filled again, so that entry i still names the cluster of blocklet i.
    clusters.clear();
    read_clusters(store, &clusters);
    std::set<uint32_t> every(clusters.begin(), clusters.end());
    // The second half may have gone into clusters outside the first build, which would answer 1
    // whatever was added. Covering them makes the next check depend on real additions.
    build(every);
    EXPECT_TRUE(all_present(stream, clusters, clusters.size()));
    const dun_blob_tag_t tag = tag_for(5);
    ASSERT_FALSE(Error(dun_store_parsed_finish(store, log.get(), &tag)));
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    // The finished BLOB left the partial list: a new build holds nothing of it.
    build(every);
    // The cluster is covered by this build, so 0 means the hash is absent.
    EXPECT_EQ(dun_blocklet_filter_test(filter(), dun_blocklet_hash_get_data(&stream.blocklets[0].hash),
                                       dun_blocklet_hash_get_width(&stream.blocklets[0].hash), clusters[0]),
              0);
}

// Both blobs are finished before the build, so it adds nothing of them by itself; the live hashes
// are added by hand and the dead ones left out.
TEST_F(BlockletFilterOnPool, ApplyKeepsWhatTheFilterHoldsAndFreesTheRest) {
    ParsedStream live;
    ParsedStream dead;
    parse_random(&live, 16 * 1024, 6);
    parse_random(&dead, 16 * 1024, 7);
    const StoreResult kept = store_stream(live, options(), 6);
    const StoreResult gone = store_stream(dead, options(), 7);
    std::set<uint32_t> used(kept.clusters.begin(), kept.clusters.end());
    // Blobs may share a cluster; the set makes sure such a cluster is listed, and later updated,
    // once.
    used.insert(gone.clusters.begin(), gone.clusters.end());
    build(used);
    for (size_t i = 0; i < live.blocklets.size(); ++i) {
        dun_blocklet_filter_add_blocklet(filter(), dun_blocklet_hash_get_data(&live.blocklets[i].hash),
                                         dun_blocklet_hash_get_width(&live.blocklets[i].hash), kept.clusters[i]);
    }
    dun_transaction_t *transaction = begin();
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    for (uint32_t n : used) {
        // Given the filter, the update sets an entry's count by asking whether the filter holds
        // its hash in that cluster.
        ASSERT_FALSE(Error(dun_cluster_view_update_cluster(view, filter(), log.get(), n,
                                                           dun_dunmere_get_statistics(pool), false, nullptr)));
    }
    finish(transaction);
    dun_cluster_blocklet_entry_t entry;
    for (size_t i = 0; i < live.blocklets.size(); ++i) {
        // A failed read has to stop the test, as entry would otherwise be unset or still hold the
        // previous record.
        ASSERT_TRUE(read_record(kept.clusters[i], &live.blocklets[i].hash, &entry));
        EXPECT_EQ(entry.reference_count, 1u) << i;
    }
    for (size_t i = 0; i < dead.blocklets.size(); ++i) {
        // The record of a dead blocklet can still be read; the count of 0 is what sets it apart.
        ASSERT_TRUE(read_record(gone.clusters[i], &dead.blocklets[i].hash, &entry));
        EXPECT_EQ(entry.reference_count, 0u) << i;
    }
}

}  // namespace
}  // namespace store_parsed_test
