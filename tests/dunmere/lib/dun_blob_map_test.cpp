// The BLOB map: ranges grow and merge as blocklets arrive, overlaps end the process, and for
// BLOBs written out of order every lookup agrees with a plain model of the blocklets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "dunmere/lib/dun_blob_map.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_blob_map_test {

// Checks the BLOB map, which turns blocklets added one at a time into ranges and answers lookups
// by offset and by blocklet index. Each test owns its map through a unique_ptr that destroys it on
// return, and ranges_of reads the layout back so that one comparison covers the ranges and their
// order. Lookups by index need dun_blob_map_complete first, and a later add undoes that state. The
// first tests use small hand-made layouts; the last replays random writes and compares the answers
// with a plain model.
struct MapDeleter {
    void operator()(dun_blob_map_t *map) const { dun_blob_map_destroy(map); }
};
using Map = std::unique_ptr<dun_blob_map_t, MapDeleter>;

// last is inclusive, while the bytes run from offset up to, but not including, offset + length:
// {0, 2, 0, 160} is blocklets 0, 1 and 2 in bytes 0 to 159.
struct Range {
    uint64_t first, last, offset, length;
    bool operator==(const Range &other) const {
        return first == other.first && last == other.last && offset == other.offset && length == other.length;
    }
};

std::ostream &operator<<(std::ostream &out, const Range &r) {
    return out << "{" << r.first << ".." << r.last << " @" << r.offset << "+" << r.length << "}";
}

std::vector<Range> ranges_of(const dun_blob_map_t *map) {
    std::vector<Range> out(dun_blob_map_get_count(map));
    for (uint64_t i = 0; i < out.size(); ++i)
        dun_blob_map_get_range(map, i, &out[i].first, &out[i].last, &out[i].offset, &out[i].length);
    return out;
}

TEST(BlobMap, LinearBlockletsMakeOneRangeAndAGapAHole) {
    Map map(dun_blob_map_create());
    dun_blob_map_add(map.get(), 0, 0, 100);
    dun_blob_map_add(map.get(), 1, 100, 50);
    dun_blob_map_add(map.get(), 2, 150, 10);
    EXPECT_EQ(ranges_of(map.get()), (std::vector<Range>{{0, 2, 0, 160}}));
    // Both start at 1 so that a call which left them untouched would give a sum of 2; with no hole
    // the map must set them to 0.
    uint64_t start = 1, length = 1;
    EXPECT_FALSE(dun_blob_map_find_hole(map.get(), 0, &start, &length)) << "the end is never a hole";
    EXPECT_EQ(start + length, 0u);
    dun_blob_map_add(map.get(), 5, 400, 10);
    EXPECT_EQ(ranges_of(map.get()), (std::vector<Range>{{0, 2, 0, 160}, {5, 5, 400, 10}}));
    ASSERT_TRUE(dun_blob_map_find_hole(map.get(), 0, &start, &length));
    EXPECT_EQ(start, 160u);
    EXPECT_EQ(length, 240u);
    // A search that starts inside the hole gets only the rest of it: 400 - 200 = 200 bytes.
    ASSERT_TRUE(dun_blob_map_find_hole(map.get(), 200, &start, &length));
    EXPECT_EQ(start, 200u);
    EXPECT_EQ(length, 200u);
    EXPECT_FALSE(dun_blob_map_find_hole(map.get(), 400, &start, &length));
    EXPECT_TRUE(dun_blob_map_overlaps(map.get(), 150, 20));
    EXPECT_FALSE(dun_blob_map_overlaps(map.get(), 160, 240));
    // Offset 100 is mapped, yet a length of 0 covers no byte and so overlaps nothing.
    EXPECT_FALSE(dun_blob_map_overlaps(map.get(), 100, 0));
}

TEST(BlobMap, GrowsAtTheFrontAndMergesAcrossAFilledGap) {
    Map map(dun_blob_map_create());
    dun_blob_map_add(map.get(), 5, 500, 100);
    dun_blob_map_add(map.get(), 4, 400, 100);
    EXPECT_EQ(ranges_of(map.get()), (std::vector<Range>{{4, 5, 400, 200}}));
    dun_blob_map_add(map.get(), 2, 200, 100);
    dun_blob_map_add(map.get(), 0, 0, 100);
    EXPECT_EQ(ranges_of(map.get()), (std::vector<Range>{{0, 0, 0, 100}, {2, 2, 200, 100}, {4, 5, 400, 200}}));
    // Blocklet 1 turns 0 and 2 into the range 0..2 with 300 bytes; blocklet 3 then ends at 400 and
    // joins that range to 4..5, giving 600 bytes in all.
    dun_blob_map_add(map.get(), 1, 100, 100);   // joins both neighbours
    dun_blob_map_add(map.get(), 3, 300, 100);
    EXPECT_EQ(ranges_of(map.get()), (std::vector<Range>{{0, 5, 0, 600}}));
    // Touching in offset but not in number stays apart.
    dun_blob_map_add(map.get(), 9, 600, 10);
    EXPECT_EQ(dun_blob_map_get_count(map.get()), 2u);
    uint64_t start = 0, length = 0;
    EXPECT_FALSE(dun_blob_map_find_hole(map.get(), 0, &start, &length)) << "touching ranges leave no hole";
}

TEST(BlobMap, CompleteNumbersRangesInOffsetOrder) {
    Map map(dun_blob_map_create());
    // Added out of offset order, and with numbers that do not rise with the offset, so sorting by
    // number or by arrival would give another list.
    dun_blob_map_add_range(map.get(), 10, 12, 300, 30);
    dun_blob_map_add_range(map.get(), 0, 1, 0, 20);
    dun_blob_map_add_range(map.get(), 20, 20, 100, 5);
    EXPECT_FALSE(dun_blob_map_is_complete(map.get()));
    dun_blob_map_complete(map.get());
    EXPECT_TRUE(dun_blob_map_is_complete(map.get()));
    EXPECT_EQ(ranges_of(map.get()), (std::vector<Range>{{0, 1, 0, 20}, {20, 20, 100, 5}, {10, 12, 300, 30}}));
    // The ranges hold 2, 1 and 3 blocklets, so in offset order they begin at index 0, 2 and 3;
    // index 4 is one step into the last range, 10 + 1 = 11.
    const uint64_t expected[] = {0, 1, 20, 10, 11, 12};
    for (uint64_t n : {5u, 0u, 3u, 2u, 4u, 1u}) EXPECT_EQ(dun_blob_map_number_to_index(map.get(), n), expected[n]);
    EXPECT_DEATH(dun_blob_map_complete(map.get()), "Complete start numbers already called\\.");
    EXPECT_DEATH(dun_blob_map_number_to_index(map.get(), 6), "The blocklet number is not found\\.");
    // Blocklet 21 merely extends the range of blocklet 20, which ends at 105, but even that takes
    // the map out of its completed state, and a lookup by index then dies.
    dun_blob_map_add(map.get(), 21, 105, 5);
    EXPECT_FALSE(dun_blob_map_is_complete(map.get()));
    EXPECT_DEATH(dun_blob_map_number_to_index(map.get(), 0), "Complete start numbers has not been called\\.");
    dun_blob_map_clear(map.get());
    EXPECT_EQ(dun_blob_map_get_count(map.get()), 0u);
}

// A byte in a hole is not mapped whatever range the search starts from.
TEST(BlobMap, FindSegmentAnswersOnlyForMappedBytes) {
    Map map(dun_blob_map_create());
    dun_blob_map_add(map.get(), 0, 0, 100);
    dun_blob_map_add(map.get(), 1, 200, 100);
    dun_blob_map_add(map.get(), 2, 400, 100);
    dun_blob_map_complete(map.get());
    uint64_t start = 0, end = 0, first = 0, last = 0;
    // The cursor goes in as the range to start from and comes out as the range found, or as 0 when
    // the byte lies in a hole; each of the three starts must give the same answer.
    for (uint64_t from = 0; from < 3; ++from) {
        uint64_t cursor = from;
        EXPECT_FALSE(dun_blob_map_find_segment(map.get(), 150, &start, &end, &first, &last, &cursor)) << from;
        EXPECT_EQ(cursor, 0u);
        cursor = from;
        ASSERT_TRUE(dun_blob_map_find_segment(map.get(), 250, &start, &end, &first, &last, &cursor)) << from;
        EXPECT_EQ(cursor, 1u);
        EXPECT_EQ(start, 200u);
        EXPECT_EQ(end, 300u);
        EXPECT_EQ(first, 1u);
    }
    // Three ranges make 0 to 2 the valid cursors; 3 ends the process although byte 0 is mapped.
    uint64_t cursor = 3;
    EXPECT_DEATH(dun_blob_map_find_segment(map.get(), 0, &start, &end, &first, &last, &cursor),
                 "Map index out of range\\.");
}

TEST(BlobMap, OverlapsEndTheProcess) {
    Map map(dun_blob_map_create());
    dun_blob_map_add(map.get(), 0, 100, 100);
    EXPECT_DEATH(dun_blob_map_add(map.get(), 1, 150, 10), "Overlaps are not supported\\.");
    EXPECT_DEATH(dun_blob_map_add(map.get(), 7, 50, 60), "Overlaps are not supported\\.");
    EXPECT_DEATH(dun_blob_map_add_range(map.get(), 3, 4, 0, 101), "Overlaps are not supported\\.");
    dun_blob_map_add_range(map.get(), 3, 3, 150, 0);   // an empty range overlaps nothing
    uint64_t a, b, c, d;
    // The adds that died above did so in the child processes of EXPECT_DEATH, so this map has
    // taken two adds and index 2 is past its end.
    EXPECT_DEATH(dun_blob_map_get_range(map.get(), 2, &a, &b, &c, &d), "Range out of bounds\\.");
    EXPECT_DEATH(dun_blob_map_get_range(map.get(), 0, &a, nullptr, &c, &d), "NULL input parameters\\.");
}

// A BLOB of blocklets written in a random order with some never written, against a model:
// the blocklets by offset, numbered in the order they were written.
TEST(BlobMap, NonLinearWritesAgreeWithAModel) {
    // Each seed fixes the layout and the order of the writes, and the layout check names it, so a
    // failing case can be repeated alone.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937_64 random(seed);
        struct Blocklet {
            uint64_t offset, length, number;
            bool written;
        };
        std::vector<Blocklet> blocklets(200 + random() % 200);
        uint64_t offset = random() % 50;
        for (Blocklet &b : blocklets) {
            b.offset = offset;
            b.length = 1 + random() % 64;
            b.written = random() % 8 != 0;
            offset += b.length + (random() % 10 == 0 ? random() % 40 : 0);
        }
        // Mostly in order, with runs written out of place and backwards.
        std::vector<size_t> order;
        for (size_t i = 0; i < blocklets.size(); ++i)
            if (blocklets[i].written) order.push_back(i);
        // The strict bound keeps k + 8 inside the vector and leaves the last one to eight entries
        // out of the reversals. In a reversed group the numbers fall while the offsets rise, which
        // keeps neighbours from merging.
        for (size_t k = 0; k + 8 < order.size(); k += 8) {
            if (random() % 3 == 0) std::reverse(order.begin() + static_cast<long>(k), order.begin() + static_cast<long>(k) + 8);
            if (random() % 3 == 0) std::swap(order[k], order[random() % order.size()]);
        }
        Map map(dun_blob_map_create());
        for (size_t number = 0; number < order.size(); ++number) {
            Blocklet &b = blocklets[order[number]];
            b.number = number;
            dun_blob_map_add(map.get(), number, b.offset, b.length);
        }
        std::vector<const Blocklet *> by_offset;
        for (const Blocklet &b : blocklets)
            if (b.written) by_offset.push_back(&b);

        // Expected ranges: maximal runs touching in offset with consecutive numbers.
        std::vector<Range> expected;
        // Both conditions must hold to extend a run: touching blocklets numbered 4, 5 and 7 give
        // the ranges 4..5 and 7..7.
        for (const Blocklet *b : by_offset) {
            if (!expected.empty() && expected.back().offset + expected.back().length == b->offset &&
                expected.back().last + 1 == b->number) {
                expected.back().last = b->number;
                expected.back().length += b->length;
            } else {
                expected.push_back({b->number, b->number, b->offset, b->length});
            }
        }
        // Stops the test on a mismatch, because the checks below index expected with the cursor
        // the map returns.
        ASSERT_EQ(ranges_of(map.get()), expected) << "seed " << seed;
        dun_blob_map_complete(map.get());

        std::vector<uint64_t> queries(by_offset.size());
        for (uint64_t n = 0; n < queries.size(); ++n) queries[n] = n;
        std::shuffle(queries.begin(), queries.end(), random);
        for (uint64_t n : queries)
            ASSERT_EQ(dun_blob_map_number_to_index(map.get(), n), by_offset[n]->number) << "seed " << seed << " n " << n;

        auto covering = [&](uint64_t x) -> const Range * {
            for (const Range &r : expected)
                if (r.offset <= x && x < r.offset + r.length) return &r;
            return nullptr;
        };
        uint64_t cursor = 0;
        for (int i = 0; i < 500; ++i) {
            const uint64_t x = random() % (offset + 20);
            // Otherwise the cursor stays as the last call left it. The random value stays below
            // the range count, since a larger one ends the process.
            if (random() % 4 == 0) cursor = random() % expected.size();
            uint64_t start = 0, end = 0, first = 0, last = 0;
            const bool found = dun_blob_map_find_segment(map.get(), x, &start, &end, &first, &last, &cursor);
            const Range *r = covering(x);
            ASSERT_EQ(found, r != nullptr) << "seed " << seed << " x " << x;
            EXPECT_EQ(dun_blob_map_contains(map.get(), x), r != nullptr);
            if (r != nullptr) {
                ASSERT_EQ((Range{first, last, start, end - start}), *r) << "seed " << seed << " x " << x;
                ASSERT_EQ(expected[cursor], *r);
            }

            // The first non-empty gap ending after x, before the first range or between two.
            uint64_t hole_start = 0, hole_length = 0;
            bool hole = false;
            uint64_t model_start = 0, model_length = 0;
            for (size_t k = 0; k < expected.size() && !hole; ++k) {
                // With ranges 0 to 99 and 200 to 299 and x = 150, the first range begins before x
                // and gives nothing; for the second the gap starts at max(150, 100) = 150 and is
                // 50 bytes long.
                const uint64_t gap = k == 0 ? x : std::max(x, expected[k - 1].offset + expected[k - 1].length);
                if (expected[k].offset > gap) {
                    hole = true;
                    model_start = gap;
                    model_length = expected[k].offset - gap;
                }
            }
            ASSERT_EQ(dun_blob_map_find_hole(map.get(), x, &hole_start, &hole_length), hole) << "x " << x;
            EXPECT_EQ(hole_start, model_start);
            EXPECT_EQ(hole_length, model_length);

            const uint64_t length = random() % 30;
            bool overlaps = false;
            for (const Range &range : expected)
                overlaps = overlaps || (length > 0 && x < range.offset + range.length && range.offset < x + length);
            EXPECT_EQ(dun_blob_map_overlaps(map.get(), x, length), overlaps) << "x " << x << " length " << length;
        }
    }
}

}  // namespace dun_blob_map_test
