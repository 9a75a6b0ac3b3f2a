// The deferred stitches store: bounds on sources and records, order per source, clearing.
#include "dunmere/lib/dun_defer_blob_stitches.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using DeferTag = std::array<uint8_t, 16>;

DeferTag defer_tag(uint8_t n) {
    DeferTag tag{};
    tag.fill(n);
    return tag;
}

struct DeferStore {
    dun_defer_blob_stitches_t *store;
    DeferStore(uint64_t sources, uint64_t records) : store(dun_defer_blob_stitches_create(sources, records, 16)) {}
    ~DeferStore() {
        // Destroying a store that still has stitches ends the process, as the death test below
        // shows, so it is cleared first, even when a test stopped early on an ASSERT.
        dun_defer_blob_stitches_clear(store);
        dun_defer_blob_stitches_destroy(store);
    }
    // False means that the store refused the stitch for want of a source or a record. The default
    // length isn't 0, because a zero length ends the process.
    bool add(uint8_t source, uint64_t offset, uint64_t destination = 0, uint64_t length = 10, uint8_t option = 0) {
        DeferTag tag = defer_tag(source);
        return dun_defer_blob_stitches_add(store, tag.data(), tag.size(), offset, destination, length, option);
    }
    // The source's stitches, oldest first, as their source offsets.
    std::vector<uint64_t> drain(uint8_t source) {
        DeferTag tag = defer_tag(source);
        std::vector<uint64_t> offsets;
        uint64_t offset = 0, destination = 0, length = 0;
        uint8_t option = 0;
        // Each take removes the oldest stitch and gives false once the source has none, so
        // draining also frees the source's place and its records.
        while (dun_defer_blob_stitches_take(store, tag.data(), &offset, &destination, &length, &option)) {
            offsets.push_back(offset);
        }
        return offsets;
    }
};

TEST(DeferBlobStitches, KeepsEachSourcesStitchesInOrderWithTheirFields) {
    DeferStore s(4, 8);
    // Each field has a value of its own, so fields swapped on their way through the store would
    // show.
    ASSERT_TRUE(s.add(1, 100, 5000, 7, 1));
    ASSERT_TRUE(s.add(2, 50));
    ASSERT_TRUE(s.add(1, 0));
    ASSERT_TRUE(s.add(1, 300));
    EXPECT_EQ(dun_defer_blob_stitches_source_count(s.store), 2u);
    EXPECT_EQ(dun_defer_blob_stitches_record_count(s.store), 4u);

    DeferTag one = defer_tag(1);
    uint64_t offset = 0, destination = 0, length = 0;
    uint8_t option = 0;
    ASSERT_TRUE(dun_defer_blob_stitches_take(s.store, one.data(), &offset, &destination, &length, &option));
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(destination, 5000u);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(option, 1u);
    // Offset 100 came out first though 0 is smaller, so the order is that of adding, not of
    // offsets.
    EXPECT_EQ(s.drain(1), (std::vector<uint64_t>{0, 300}));
    EXPECT_FALSE(dun_defer_blob_stitches_has(s.store, one.data()));
    DeferTag two = defer_tag(2);
    EXPECT_TRUE(dun_defer_blob_stitches_has(s.store, two.data()));
    DeferTag first{};
    ASSERT_TRUE(dun_defer_blob_stitches_first_source(s.store, first.data()));
    EXPECT_EQ(first, two);
    // Source 2 still has its stitch to drain, so first_source only names a source and takes
    // nothing from it.
    EXPECT_EQ(s.drain(2), (std::vector<uint64_t>{50}));
    EXPECT_FALSE(dun_defer_blob_stitches_first_source(s.store, first.data()));
}

TEST(DeferBlobStitches, OneSourceAtMostRefusesASecondUntilTheFirstIsDrained) {
    DeferStore s(1, 8);
    ASSERT_TRUE(s.add(1, 0));
    EXPECT_FALSE(s.add(2, 0));
    EXPECT_TRUE(s.add(1, 10));   // the same source still fits
    EXPECT_EQ(s.drain(1).size(), 2u);
    EXPECT_TRUE(s.add(2, 0));
    EXPECT_EQ(s.drain(2).size(), 1u);
}

TEST(DeferBlobStitches, RecordsAreBoundedByThoseMadeAtCreation) {
    DeferStore s(4, 2);
    ASSERT_TRUE(s.add(1, 0));
    ASSERT_TRUE(s.add(2, 0));
    EXPECT_FALSE(s.add(1, 10));
    EXPECT_EQ(dun_defer_blob_stitches_source_count(s.store), 2u);   // a refused add leaves nothing behind
    // The two records are shared by all sources: the one freed by draining source 2 then serves
    // source 1.
    EXPECT_EQ(s.drain(2).size(), 1u);
    EXPECT_TRUE(s.add(1, 10));

    DeferStore none(16, 0);
    EXPECT_FALSE(none.add(1, 0));
}

TEST(DeferBlobStitches, ClearEmptiesEverySourceAndTheRecordsCanBeUsedAgain) {
    DeferStore s(3, 6);
    for (uint8_t source = 1; source <= 3; ++source) {
        ASSERT_TRUE(s.add(source, 0));
        ASSERT_TRUE(s.add(source, 1));
    }
    dun_defer_blob_stitches_clear(s.store);
    EXPECT_EQ(dun_defer_blob_stitches_source_count(s.store), 0u);
    EXPECT_EQ(dun_defer_blob_stitches_record_count(s.store), 0u);
    // Three new sources with two stitches each fill the store to its bounds of 3 and 6 again, so
    // this passes only if clear gave back every source and record.
    for (uint8_t source = 4; source <= 6; ++source) {
        EXPECT_TRUE(s.add(source, 0));
        EXPECT_TRUE(s.add(source, 1));
    }
    dun_defer_blob_stitches_clear(s.store);
}

TEST(DeferBlobStitchesDeathTest, RefusesMisuse) {
    DeferStore s(2, 2);
    DeferTag tag = defer_tag(1);
    EXPECT_DEATH(dun_defer_blob_stitches_add(s.store, tag.data(), 20, 0, 0, 1, 0), "Invalid BLOB tag width\\.");
    EXPECT_DEATH(dun_defer_blob_stitches_add(s.store, tag.data(), 16, 0, 0, 0, 0), "Invalid length\\.");
    // Uses a bare store, because the destructor of DeferStore would clear it first. The statement
    // runs in a child process, so its death leaves the test itself and `s` untouched.
    EXPECT_DEATH(
        {
            dun_defer_blob_stitches_t *left = dun_defer_blob_stitches_create(2, 2, 16);
            dun_defer_blob_stitches_add(left, tag.data(), 16, 0, 0, 1, 0);
            dun_defer_blob_stitches_destroy(left);
        },
        "Destroying dun_defer_blob_stitches_t with 1 BLOB\\(s\\) that have deferred stitches\\.");
}

}  // namespace
