// tests/dunmere/lib/dun_source_blob_test.cpp: the source BLOB of a stitch on a real pool: its
// open (counted, code 5 for an unknown tag), identity and totals; reading one blocklet (and
// reading on past a damaged one); loading the meta-data run before an offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_source_blob.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"

namespace retrieve_test {
namespace {

// Runs on the RetrievePool fixture, whose open, store, session_ and pool_ the tests use to build a
// pool and fill it before a source is opened by tag.
class SourceBlob : public RetrievePool {
protected:
    // The out pointer starts as null because the create aborts when it is already set. On a
    // failure the error text is recorded and null is returned, so each test checks the pointer
    // with ASSERT_NE before using it. The caller destroys the source.
    dun_source_blob_t *open_source(const Stored &s) {
        dun_source_blob_t *source = nullptr;
        Error error(dun_source_blob_create(session_, nullptr, s.tag, &source));
        EXPECT_FALSE(error) << error.text();
        return source;
    }
    // The source's parsed blocklets, listed from the start.
    std::vector<dun_parsed_blocklet_t> list(dun_source_blob_t *source, uint64_t count) {
        dun_retrieve_parsed_t *retrieve = dun_source_blob_get_retrieve_parsed(source);
        array_t *parsed = array_create(sizeof(dun_parsed_blocklet_t));
        // Listing starts over at blocklet 0 wherever an earlier listing stopped. The fill position
        // is separate and is not touched here, which is why the tests set it themselves before a
        // read.
        dun_retrieve_parsed_set_next_list(retrieve, 0);
        Error error(dun_retrieve_parsed_get_blocklets(retrieve, count, parsed, nullptr));
        EXPECT_FALSE(error) << error.text();
        auto *p = static_cast<dun_parsed_blocklet_t *>(array_get_data(parsed));
        // The entries are copied out while the array still exists, since p points into its
        // storage, which goes with the array_destroy below.
        std::vector<dun_parsed_blocklet_t> out(p, p + array_get_length(parsed));
        array_destroy(parsed);
        return out;
    }
};

TEST_F(SourceBlob, OpensCountedAndKnowsItsTag) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &a = store(1, {data_piece(1, 3000)});
    const Stored &b = store(2, {data_piece(2, 3000)});
    // Taken after both stores, so that the difference of one below comes from the open alone.
    const int64_t opens = dun_statistics_get(pool_->statistics, DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);
    dun_source_blob_t *source = open_source(a);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(dun_statistics_get(pool_->statistics, DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + 1);
    EXPECT_TRUE(dun_source_blob_is(source, a.tag));
    EXPECT_FALSE(dun_source_blob_is(source, b.tag));
    EXPECT_TRUE(dun_blob_tag_equal(dun_source_blob_get_tag(source), a.tag));
    // The totals start at 10 and 20 rather than zero, to show that the call adds to what is there:
    // a source that has read nothing adds nothing, and an overwrite would show as 0.
    uint64_t totals[2] = {10, 20};
    dun_source_blob_add_totals(source, totals);
    EXPECT_EQ(totals[0], 10u);
    EXPECT_EQ(totals[1], 20u);
    EXPECT_NE(dun_source_blob_get_modify_buffer(source), nullptr);
    // Asking twice gives the same buffer, so a pointer from an earlier call stays the source's
    // buffer.
    EXPECT_EQ(dun_source_blob_get_modify_buffer(source), dun_source_blob_get_modify_buffer(source));
    // source still holds the open BLOB, so the out pointer is not null and the create aborts. The
    // death happens in a child process, so the source is still there to destroy below.
    EXPECT_DEATH((void)dun_source_blob_create(session_, nullptr, a.tag, &source), "NULL pointer expected in create.");
    dun_source_blob_destroy(source);

    // A tag of the pool's full width that no store above produced, so the failure is about an
    // absent BLOB and not about a malformed tag.
    std::vector<uint8_t> unknown(dun_dunmere_get_tag_width(pool_), 0x77);
    dun_blob_tag_t *tag = dun_blob_tag_create(unknown.data(), unknown.size());
    dun_source_blob_t *none = nullptr;
    Error error(dun_source_blob_create(session_, nullptr, tag, &none));
    EXPECT_EQ(error.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    dun_blob_tag_destroy(tag);
}

// One blocklet at a time into a buffer, each counted as a read; a blocklet whose data is gone is
// code 6, and the source reads on.
TEST_F(SourceBlob, ReadsSingleBlockletsAndReadsOnPastADamagedOne) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    const std::vector<Piece> pieces = {data_piece(1, 3000), pattern_piece(0x42424242, 700), data_piece(2, 5000)};
    const Stored &s = store(1, pieces);
    dun_source_blob_t *source = open_source(s);
    ASSERT_NE(source, nullptr);
    std::vector<dun_parsed_blocklet_t> parsed = list(source, 3);
    ASSERT_EQ(parsed.size(), 3u);
    dun_retrieve_parsed_t *retrieve = dun_source_blob_get_retrieve_parsed(source);
    // The order 2, 0, 1 jumps back and forth, so a read that merely carried on from the last one
    // would return the wrong bytes.
    for (uint64_t k : {2u, 0u, 1u}) {
        std::vector<uint8_t> buffer(parsed[k].length);
        // The fill position and the parsed entry passed to the read must name the same blocklet,
        // so both use k.
        dun_retrieve_parsed_set_next_fill(retrieve, k);
        Error error(dun_source_blob_read_blocklet(source, nullptr, buffer.data(), &parsed[k]));
        ASSERT_FALSE(error) << error.text();
        // A pattern piece has no stored bytes to compare with. The read hands back the pattern
        // written out over the piece's 700 bytes, the same as for data.
        const Bytes expected = pieces[k].is_pattern ? pattern_bytes(pieces[k].pattern, pieces[k].length) : pieces[k].data;
        EXPECT_TRUE(Bytes(buffer.begin(), buffer.end()) == expected) << k;
        // The read points the entry at the caller's buffer, not at memory of its own. The entry's
        // data is therefore good only as long as that buffer, which here ends with the iteration.
        EXPECT_EQ(parsed[k].data, buffer.data());
    }
    // Three reads give 3, so the pattern blocklet counts as a read like the two data blocklets.
    uint64_t totals[2] = {0, 0};
    dun_source_blob_add_totals(source, totals);
    EXPECT_EQ(totals[0], 3u);
    dun_source_blob_destroy(source);

    // A BLOB whose first blocklet its cluster does not hold, then a sound one.
    dun_blob_t *blob = nullptr;
    ASSERT_FALSE(Error(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, false, &blob)));
    // Only the digest of these bytes is used. They are never put into a cluster, so a reference to
    // them can be appended but not resolved.
    const dun_blocklet_hash_t ghost = cluster_test::hash_of(cluster_test::random_bytes(999, 3000));
    const dun_blocklet_hash_t real = cluster_test::hash_of(pieces[0].data);
    // Both references name the same existing cluster and differ only in digest and offset: 0 to
    // 2999 is the lost blocklet, 3000 to 5999 the sound one. The failure then comes from the
    // missing blocklet, not from a missing cluster.
    ASSERT_FALSE(Error(dun_blob_append_blocklet(blob, 0, s.clusters[0], 0, ghost.digest, 16, 3000, 3000, 0, nullptr)));
    ASSERT_FALSE(Error(dun_blob_append_blocklet(blob, 3000, s.clusters[0], 0, real.digest, 16, 3000, 3000, 0, nullptr)));
    ASSERT_FALSE(Error(dun_blob_save(blob, nullptr)));
    std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0x99);
    dun_blob_set_tag(blob, tag.data());
    dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
    ASSERT_FALSE(Error(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr)));
    // The BLOB in memory is dropped once the tree has it, and the source below finds it again by
    // its tag.
    dun_blob_destroy(blob);
    // Opening needs nothing from a Stored but its tag, so the rest stays at its defaults. This tag
    // is created by hand and so is destroyed by hand at the end.
    Stored damaged;
    damaged.tag = dun_blob_tag_create(tag.data(), tag.size());
    source = open_source(damaged);
    ASSERT_NE(source, nullptr);
    parsed = list(source, 2);
    std::vector<uint8_t> buffer(3000);
    retrieve = dun_source_blob_get_retrieve_parsed(source);
    dun_retrieve_parsed_set_next_fill(retrieve, 0);
    Error error(dun_source_blob_read_blocklet(source, nullptr, buffer.data(), &parsed[0]));
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    // The position is set to 1 explicitly, so the check does not depend on where the failed read
    // left it. The same source is used on purpose: one lost blocklet must not spoil the rest.
    dun_retrieve_parsed_set_next_fill(retrieve, 1);
    Error fine(dun_source_blob_read_blocklet(source, nullptr, buffer.data(), &parsed[1]));
    ASSERT_FALSE(fine) << fine.text();
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.end()) == pieces[0].data);
    // Checked after the good read, so it also shows that a later success does not clear the mark
    // left by the failed one.
    EXPECT_TRUE(blob_flag(damaged, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    dun_source_blob_destroy(source);
    dun_blob_tag_destroy(damaged.tag);
}

// A filtered BLOB: data, a meta-data blocklet of two records, data. The records before an
// offset in the second data blocklet are loaded; the source's positions stay where they were.
TEST_F(SourceBlob, LoadsTheMetaDataRunBeforeAnOffset) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Bytes first = cluster_test::random_bytes(1, 4000);
    const Bytes second = cluster_test::random_bytes(2, 4000);
    const std::string header_a = "page header", header_b = "second header";
    dun_meta_data_t a, b;
    // The records apply at offsets 4000 and 6000. Both lie in the second data blocklet, which
    // covers 4000 to 7999.
    dun_meta_data_initialise(&a, 1, 0, 0, 4000, header_a.data(), header_a.size());
    dun_meta_data_initialise(&b, 1, 0, 0, 6000, header_b.data(), header_b.size());
    // The records are serialised back to back, each a header followed by its text of 11 or 13
    // bytes. The second therefore starts one header plus 11 bytes in.
    Bytes meta(2 * DUN_META_DATA_HEADER_BYTES + header_a.size() + header_b.size());
    dun_meta_data_serialise(&a, meta.data(), DUN_META_DATA_HEADER_BYTES + header_a.size());
    dun_meta_data_serialise(&b, meta.data() + DUN_META_DATA_HEADER_BYTES + header_a.size(),
                            DUN_META_DATA_HEADER_BYTES + header_b.size());

    dun_blob_t *blob = nullptr;
    ASSERT_FALSE(Error(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, false, &blob)));
    const Bytes *order[] = {&first, &meta, &second};
    // Counts data bytes only. The first blocklet is appended at 0, the meta-data at 4000, and the
    // second data blocklet at 4000 as well.
    uint64_t offset = 0;
    for (const Bytes *bytes : order) {
        const dun_blocklet_hash_t hash = cluster_test::hash_of(*bytes);
        const uint32_t cluster = put_blocklet(*bytes, hash);
        const bool is_meta = bytes == &meta;
        const auto length = static_cast<uint32_t>(bytes->size());
        // The meta-data blocklet has a stored length but covers 0 bytes of the BLOB, and its flag
        // marks it as meta-data. For data both lengths are the same.
        ASSERT_FALSE(Error(dun_blob_append_blocklet(blob, offset, cluster, 0, hash.digest, 16, length,
                                                    is_meta ? 0 : length,
                                                    is_meta ? uint32_t{DUN_BLOB_BLOCKLET_FLAG_METADATA} : 0u,
                                                    nullptr)));
        if (!is_meta) offset += length;
    }
    ASSERT_FALSE(Error(dun_cluster_view_return_clusters(view(), nullptr)));
    ASSERT_FALSE(Error(dun_blob_save(blob, nullptr)));
    std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0x3C);
    dun_blob_set_tag(blob, tag.data());
    dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
    dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_FILTERED, true);
    ASSERT_FALSE(Error(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr)));
    dun_blob_destroy(blob);
    Stored s;
    s.tag = dun_blob_tag_create(tag.data(), tag.size());

    dun_source_blob_t *source = open_source(s);
    ASSERT_NE(source, nullptr);
    dun_retrieve_parsed_t *retrieve = dun_source_blob_get_retrieve_parsed(source);
    // The two positions differ from each other and from 0, so a load that reset, moved or swapped
    // them would be caught by the checks at the end.
    dun_retrieve_parsed_set_next_fill(retrieve, 1);
    dun_retrieve_parsed_set_next_list(retrieve, 2);
    dun_meta_data_array_t *records = dun_meta_data_array_create();
    struct Case {
        uint64_t offset;
        uint64_t records;
    };
    // Offset 100 is in the first data blocklet, which has no meta-data before it. Offset 5000 is
    // in the second and gets both records, even the one for 6000, because the run is loaded whole
    // and not cut at the offset. Offset 9000 is past the end at 8000 and gives no records and no
    // error.
    for (const Case &c : {Case{100, 0}, Case{5000, 2}, Case{9000, 0}}) {
        SCOPED_TRACE(c.offset);
        // The array is shared by the cases, so it is emptied first to make each count that of one
        // load.
        dun_meta_data_array_clear(records);
        Error error(dun_source_blob_load_meta_data(source, nullptr, records, c.offset));
        ASSERT_FALSE(error) << error.text();
        ASSERT_EQ(dun_meta_data_array_count(records), c.records);
    }
    dun_meta_data_array_clear(records);
    // Loaded again because the last case, 9000, left the array empty. Index 1 is the second
    // record, since records keep the order in which they were serialised.
    ASSERT_FALSE(Error(dun_source_blob_load_meta_data(source, nullptr, records, 5000)));
    const dun_meta_data_t *r = dun_meta_data_array_get(records, 1);
    EXPECT_EQ(dun_meta_data_get_offset(r), 6000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dun_meta_data_get_data(r)), dun_meta_data_get_length(r)),
              header_b);
    EXPECT_EQ(dun_retrieve_parsed_get_next_fill(retrieve), 1u);
    EXPECT_EQ(dun_retrieve_parsed_get_next_list(retrieve), 2u);
    uint64_t totals[2] = {0, 0};
    dun_source_blob_add_totals(source, totals);
    // Offset 5000 was loaded twice, in the loop and after it, which gives 2. The loads at 100 and
    // 9000 read no blocklet.
    EXPECT_EQ(totals[0], 2u);   // one read per load that found a run
    dun_meta_data_array_destroy(records);
    dun_source_blob_destroy(source);
    dun_blob_tag_destroy(s.tag);
}

}  // namespace
}  // namespace retrieve_test
