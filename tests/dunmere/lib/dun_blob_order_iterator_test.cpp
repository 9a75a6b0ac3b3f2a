// The BLOB order and range iterators on a real pool: the snapshot, storage order, BLOBs gone or
// replaced since, and when the range iterator loads its buffer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "dunmere/lib/dun_blob_order_iterator.h"
#include "dunmere/lib/dun_blob_range_iterator.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using verify_blob_test::Error;

using verify_blob_test::VerifyOutcome;

class BlobOrderIteratorTest : public verify_blob_test::VerifyBlobFixture {
protected:
    dun_blob_tree_t *tree() const { return dun_dunmere_get_blob_tree(pool); }
    dun_blob_order_iterator_t *snapshot() {
        dun_blob_order_iterator_t *it = nullptr;
        Error made(dun_blob_order_iterator_create_all(tree(), log.get(), &it));
        EXPECT_FALSE(made) << made.text();
        return it;
    }
    std::string tag_of(dun_blob_t *blob) const {
        uint8_t tag[32] = {};
        dun_blob_get_tag(blob, tag);
        return std::string(reinterpret_cast<const char *>(tag), dun_dunmere_get_tag_width(pool));
    }
    std::string tag_bytes(uint64_t seed) const {
        const dun_blob_tag_t tag = tag_for(seed);
        return std::string(reinterpret_cast<const char *>(tag.bytes), tag.length);
    }
};

// The snapshot holds the BLOBs of its time in storage order; a BLOB stored later is not in it,
// and one deleted or stored anew since opens as not found.
TEST_F(BlobOrderIteratorTest, SnapshotKeepsItsTime) {
    for (uint64_t seed = 1; seed <= 4; ++seed) store_random(4 << 10, seed, seed);
    dun_blob_order_iterator_t *it = snapshot();
    ASSERT_NE(it, nullptr);
    ASSERT_EQ(dun_blob_order_iterator_get_count(it), 4u);
    EXPECT_EQ(dun_blob_order_iterator_get_record_size(), 44u);
    uint64_t last_position = 0;
    uint32_t last_sub_tree = 0;
    for (uint64_t i = 0; i < 4; ++i) {
        uint64_t position = 0;
        uint32_t sub_tree = 0;
        dun_blob_order_iterator_get_position(it, i, &position, &sub_tree);
        EXPECT_TRUE(sub_tree > last_sub_tree || (sub_tree == last_sub_tree && position >= last_position)) << i;
        last_position = position;
        last_sub_tree = sub_tree;
    }

    store_random(4 << 10, 5, 5);   // after the snapshot
    delete_blob(2);
    delete_blob(3);
    store_random(4 << 10, 6, 3);   // tag 3 again, newer than the snapshot
    std::set<std::string> opened;
    int gone = 0;
    for (uint64_t i = 0; i < dun_blob_order_iterator_get_count(it); ++i) {
        dun_blob_t *blob = nullptr;
        VerifyOutcome error(dun_blob_order_iterator_open(it, i, log.get(), &blob));
        if (error) {
            EXPECT_EQ(error.code, 5) << error.text;
            ++gone;
            continue;
        }
        opened.insert(tag_of(blob));
        dun_blob_destroy(blob);
    }
    EXPECT_EQ(gone, 2);
    EXPECT_EQ(opened, (std::set<std::string>{tag_bytes(1), tag_bytes(4)}));
    EXPECT_EQ(dun_blob_order_iterator_get_read_count(it), 4u);
    dun_blob_order_iterator_destroy(it);

    // One sub-tree's snapshot holds that sub-tree's BLOBs.
    dun_blob_order_iterator_t *all = snapshot();
    uint64_t position = 0;
    uint32_t sub_tree = 0;
    dun_blob_order_iterator_get_position(all, 0, &position, &sub_tree);
    uint64_t in_first = 0;
    for (uint64_t i = 0; i < dun_blob_order_iterator_get_count(all); ++i) {
        uint32_t s = 0;
        dun_blob_order_iterator_get_position(all, i, &position, &s);
        in_first += s == sub_tree ? 1 : 0;
    }
    dun_blob_order_iterator_t *one = nullptr;
    Error made(dun_blob_order_iterator_create_subtree(tree(), log.get(), sub_tree, &one));
    ASSERT_FALSE(made) << made.text();
    EXPECT_EQ(dun_blob_order_iterator_get_count(one), in_first);
    dun_blob_order_iterator_destroy(one);
    dun_blob_order_iterator_destroy(all);
}

// A buffer that holds the whole range loads once; a buffer below twice BlockletBufferSize has
// threshold 0 and reloads at every record outside its window. Every BLOB is handed out once.
TEST_F(BlobOrderIteratorTest, RangeLoadsItsBufferWhenWorthIt) {
    for (uint64_t seed = 1; seed <= 5; ++seed) store_random(4 << 10, seed, seed);
    dun_blob_order_iterator_t *it = snapshot();
    ASSERT_NE(it, nullptr);
    const uint64_t count = dun_blob_order_iterator_get_count(it);
    const uint64_t blocklet_buffer = dun_blob_tree_get_blocklet_buffer_size(tree());
    struct Case {
        uint64_t buffer;
        uint64_t loads;
    };
    const Case cases[] = {{4 * blocklet_buffer, 1}, {64, count}, {0, 0}};
    for (const Case &c : cases) {
        dun_blob_range_iterator_t *range = dun_blob_range_iterator_create(tree(), it, 0, count, c.buffer);
        std::set<std::string> seen;
        for (;;) {
            dun_blob_t *blob = nullptr;
            Error next(dun_blob_range_iterator_next(range, log.get(), &blob));
            ASSERT_FALSE(next) << next.text();
            if (blob == nullptr) break;
            seen.insert(tag_of(blob));
            dun_blob_destroy(blob);
        }
        EXPECT_EQ(seen.size(), count) << c.buffer;
        EXPECT_EQ(dun_blob_range_iterator_get_load_count(range), c.loads) << c.buffer;
        uint64_t loaded = 0;
        dun_blob_range_iterator_destroy(range, nullptr, nullptr, &loaded);
        EXPECT_EQ(loaded, c.loads * c.buffer);
    }
    dun_blob_order_iterator_destroy(it);
}

// A range must hold at least one index: an empty or reversed one is a programming error.
TEST_F(BlobOrderIteratorTest, ARangeWithoutIndexesIsRefused) {
    store_random(4 << 10, 1, 1);
    dun_blob_order_iterator_t *it = snapshot();
    ASSERT_NE(it, nullptr);
    for (const auto &[start, end] : {std::pair<uint64_t, uint64_t>{0, 0}, {2, 1}}) {
        EXPECT_DEATH(dun_blob_range_iterator_create(tree(), it, start, end, 0), "Incorrect range\\.")
            << start << ".." << end;
    }
    dun_blob_range_iterator_t *range = dun_blob_range_iterator_create(tree(), it, 0, 1, 0);
    dun_blob_range_iterator_destroy(range, nullptr, nullptr, nullptr);
    dun_blob_order_iterator_destroy(it);
}

}  // namespace
