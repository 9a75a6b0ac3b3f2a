// The BLOB object over a real sub-tree: saving, the record window, reference counts with
// tenure, working copies that reload when another copy wrote, delete; and the reading half:
// offsets located, the k-th blocklet at an offset, holes, long runs, trailing meta data.
#include "dunmere/lib/dun_blob.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_map.h"
#include "dunmere/lib/dun_blob_private.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/hash_table.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/crash_harness.h"

// An error stack that must be NULL; its text when it is not.
#define BLOB_TEST_OK(expr)                                    \
    do {                                                      \
        Error blob_test_error_(expr);                         \
        ASSERT_FALSE(blob_test_error_) << blob_test_error_.text(); \
    } while (0)

namespace blob_object_test {
using namespace dunmere_test;
namespace {

using Tag = std::vector<uint8_t>;

// Fixture that gives each test a new directory with one sub-tree in it, and one space and one tree
// that all BLOBs of the test are made with. Two dun_blob_t of one tag therefore meet on the same
// space record and its lock, which is what the reload, twin and delete tests depend on. The
// helpers return raw pointers that the test must destroy before TearDown takes the tree and the
// space away.
class BlobObject : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override {
        tag_width_ = dun_settings_get_tag_width(settings_.get());
        // Only the root is made here; the directory of the sub-tree below it is left to
        // dun_blob_bplus_tree_create_files, which has to run before the tree is created and opened
        // on that path.
        const std::string root = dir_.path() + "/blobs/";
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        const std::string sub = root + "00000000/";
        BLOB_TEST_OK(dun_blob_bplus_tree_create_files(sub.c_str(), 0, settings_.get(), log_.get(), statistics_.get()));
        space_ = dun_blob_space_create(8, tag_width_);
        BLOB_TEST_OK(dun_blob_bplus_tree_create(&tree_, log_.get(), 0, sub.c_str(), settings_.get(), nullptr,
                                                statistics_.get(), space_, 0, handler, reinterpret_cast<dun_blob_tree_t *>(this)));
        BLOB_TEST_OK(dun_blob_bplus_tree_open(tree_, log_.get()));
    }
    void TearDown() override {
        // The tree goes first because it was created with a pointer to the space. Both may still
        // be NULL: a failed assertion returns early from SetUp, and the framework calls TearDown
        // all the same.
        if (tree_ != nullptr) dun_blob_bplus_tree_destroy(tree_, log_.get());
        if (space_ != nullptr) dun_blob_space_destroy(space_);
    }

    // The 8 is the hash width and must match the 8 hash bytes append() passes; it also sets the
    // record size on which the window capacity depends.
    dun_blob_t *make(bool non_linear = false) {
        return dun_blob_create(settings_.get(), statistics_.get(), log_.get(), space_, tree_, 8, non_linear);
    }
    // The first byte tells the tags of a test apart. The last byte is never zero, so no tag made
    // here equals the all-zero tag under which a partial BLOB is stored, not even for first = 0.
    Tag tag(uint8_t first) const {
        Tag t(tag_width_, 0);
        t[0] = first;
        t[tag_width_ - 1] = 0x5A;
        return t;
    }
    // A blocklet covering `span` bytes at `offset` (stored as it is).
    errstack_t *append(dun_blob_t *blob, uint64_t offset, uint32_t span, uint32_t flags = 0, uint32_t cluster = 7) {
        // The hash counts up from the low byte of the offset, so offset 100 gives 100 to 107 and
        // offset 300 gives 44 to 51. Blocklets at equal offsets thus get equal hashes in different
        // BLOBs, and a test can vary the cluster or the flags alone.
        uint8_t hash[8];
        for (int i = 0; i < 8; ++i) hash[i] = static_cast<uint8_t>(offset + i);
        return dun_blob_append_blocklet(blob, offset, cluster, 0, hash, 8, span, span, flags, log_.get());
    }
    // Finishes a written BLOB as the stores do: no longer partial, tagged, saved.
    errstack_t *finish(dun_blob_t *blob, const Tag &t) {
        // The flag and the tag must both be set before the save: a BLOB saved while still partial
        // and untagged is filed under the zero tag, where a search for t does not find it.
        dun_blob_set_flag(blob, log_.get(), DUN_BLOB_FLAG_PARTIAL, false);
        dun_blob_set_tag(blob, t.data());
        return dun_blob_save(blob, log_.get());
    }
    // A tagged, saved BLOB of blocklets of 100 bytes at 0, 100, ...
    dun_blob_t *stored(const Tag &t, uint64_t blocklets) {
        // EXPECT is used rather than ASSERT since ASSERT returns without a value and so compiles
        // only in void functions. The BLOB comes back unlocked even when a check failed, and the
        // caller destroys it.
        dun_blob_t *blob = make();
        for (uint64_t i = 0; i < blocklets; ++i) EXPECT_EQ(append(blob, i * 100, 100), nullptr);
        Error error(finish(blob, t));
        EXPECT_FALSE(error) << error.text();
        return blob;
    }
    // Another working copy of the stored instance of the tag with the serial number (0: the first).
    dun_blob_t *open_copy(const Tag &t, uint32_t serial = 0) {
        dun_blob_bplus_iterator_t *it = nullptr;
        Error error(dun_blob_bplus_iterator_create(tree_, DUN_BLOB_BPLUS_ITERATE_KEY, DUN_BLOB_BPLUS_FORWARD, t.data(),
                                                   log_.get(), &it));
        EXPECT_FALSE(error) << error.text();
        // The iterator starts at the first instance of the tag. With a serial number given, it
        // moves on until the number matches or the entries run out, so the number has to come from
        // an instance that is still stored.
        while (serial != 0 && !dun_blob_bplus_iterator_is_end(it) && dun_blob_bplus_iterator_get_serial_number(it) != serial) {
            error = dun_blob_bplus_iterator_advance(it, log_.get());
            EXPECT_FALSE(error) << error.text();
        }
        dun_blob_store_t *store = nullptr;
        error = dun_blob_bplus_iterator_open_store(it, log_.get(), &store);
        EXPECT_FALSE(error) << error.text();
        // The iterator is needed only to open the store, which stays in use after it is gone.
        dun_blob_bplus_iterator_destroy(it);
        // The record reference and the store are not released here; both are handed to
        // dun_blob_open, so destroying the returned BLOB is the caller's only duty. The copy
        // starts unlocked, and a test that changes it through the normal path takes the write lock
        // first.
        dun_blob_record_t *record = dun_blob_space_reference(space_, t.data());
        return dun_blob_open(settings_.get(), statistics_.get(), space_, record, DUN_BLOB_LOCK_UNLOCKED, tree_,
                             dun_blob_store_get_header(store), store);
    }
    // The stored header of the tag's first instance, from the index.
    dun_blob_header_t *stored_header(const Tag &t) {
        // The header is read through the tree and not from a working copy, so it shows what the
        // index holds now. NULL means that no instance of the tag is stored; otherwise the caller
        // destroys the header.
        dun_blob_bplus_iterator_t *it = nullptr;
        Error error(dun_blob_bplus_iterator_create(tree_, DUN_BLOB_BPLUS_ITERATE_KEY, DUN_BLOB_BPLUS_FORWARD, t.data(),
                                                   log_.get(), &it));
        EXPECT_FALSE(error) << error.text();
        dun_blob_header_t *header = nullptr;
        if (!dun_blob_bplus_iterator_is_end(it)) {
            error = dun_blob_bplus_iterator_read_header(it, log_.get(), &header);
            EXPECT_FALSE(error) << error.text();
        }
        dun_blob_bplus_iterator_destroy(it);
        return header;
    }
    // Ignores its arguments, so the fixture pointer that SetUp casts to dun_blob_tree_t is never
    // used here as such an object.
    static void handler(dun_blob_tree_t *, uint32_t, log_t *) {}
    int64_t stat(uint32_t number) const { return dun_statistics_get(statistics_.get(), number); }

    // Members are destroyed in reverse order of declaration, so the directory outlasts the
    // settings, the statistics and the log below it.
    kestran::test::TempDir dir_;
    Settings settings_ = new_settings();
    Statistics statistics_ = new_statistics();
    CapturedLog log_;
    uint64_t tag_width_ = 0;
    dun_blob_space_t *space_ = nullptr;
    dun_blob_bplus_tree_t *tree_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Writing and saving

TEST_F(BlobObject, SavedBeforeAnyAppendIsAPartialBlobUnderTheZeroTag) {
    dun_blob_t *blob = make();
    // UINT64_MAX stands for "no data address yet"; the save below has to replace it even though
    // there are no blocklets to write.
    EXPECT_EQ(dun_blob_get_data_address(blob), UINT64_MAX);
    BLOB_TEST_OK(dun_blob_save(blob, log_.get()));
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), 1);
    EXPECT_NE(dun_blob_get_data_address(blob), UINT64_MAX);
    dun_blob_header_t *header = stored_header(Tag(tag_width_, 0));
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(dun_blob_header_test_flag(header, DUN_BLOB_FLAG_PARTIAL));
    EXPECT_EQ(dun_blob_header_get_blocklet_count(header), 0u);
    dun_blob_header_destroy(header);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, AFullWindowIsWrittenBeforeTheNextAppend) {
    // 1 MiB / (8 + 24) = 32,768 records.
    dun_blob_t *blob = make();
    ASSERT_EQ(blob->window_capacity, 32768u);
    for (uint64_t i = 0; i < 32768; ++i) ASSERT_EQ(append(blob, i * 10, 10), nullptr);
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), 0) << "nothing is written while the window has room";
    // The offset 327680 is 32768 * 10, so this record joins the previous one without a gap. It is
    // the first that does not fit: the full window is written out and starts again at record 32768
    // with this one alone in it.
    ASSERT_EQ(append(blob, 327680, 10), nullptr);
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), 1);
    EXPECT_EQ(blob->window_start, 32768u);
    EXPECT_EQ(dun_blob_blocklet_list_get_count(blob->window), 1u);

    const Tag t = tag(1);
    BLOB_TEST_OK(finish(blob, t));
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), 1) << "the partial BLOB was renamed, not stored twice";
    // The zero-tag entry written when the window filled up must be gone, or the BLOB would be in
    // the index twice.
    ASSERT_EQ(stored_header(Tag(tag_width_, 0)), nullptr);

    // Another copy reads every record back, across the two stored lists.
    dun_blob_t *copy = open_copy(t);
    EXPECT_EQ(dun_blob_get_blocklet_count(copy), 32769u);
    EXPECT_EQ(dun_blob_get_length(copy), 327690u);
    dun_blob_blocklet_list_t *list = nullptr;
    BLOB_TEST_OK(dun_blob_get_blocklet_list(copy, log_.get(), &list));
    ASSERT_EQ(dun_blob_blocklet_list_get_count(list), 32769u);
    // Records 32767 and 32768 lie on either side of the boundary between the two stored lists, so
    // they must read back as 327670 and 327680. A slip of one record at the join would show here.
    for (uint64_t i : {0ull, 32767ull, 32768ull}) EXPECT_EQ(dun_blob_blocklet_list_get_position(list, i), i * 10);
    dun_blob_blocklet_list_destroy(list);
    dun_blob_destroy(copy);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, ListAndRangeCopiesAppendAfterTheWindow) {
    const Tag t = tag(2);
    dun_blob_t *source = stored(t, 5);
    dun_blob_t *copy = make();
    // Takes source blocklets 1, 2 and 3; the list built below adds blocklet 4. Record i of the
    // copy must therefore match record i + 1 of the source, across the point where the two ways of
    // appending meet.
    BLOB_TEST_OK(dun_blob_copy_range(copy, source, 1, 3, log_.get()));
    dun_blob_blocklet_list_t *part = dun_blob_new_blocklet_list(source);
    BLOB_TEST_OK(dun_blob_copy_blocklets(source, 4, 1, log_.get(), part));
    BLOB_TEST_OK(dun_blob_append_blocklet_list(copy, part, log_.get()));
    dun_blob_blocklet_list_destroy(part);
    EXPECT_EQ(dun_blob_get_blocklet_count(copy), 4u);
    dun_blob_blocklet_t *a = dun_blob_new_blocklet(source);
    dun_blob_blocklet_t *b = dun_blob_new_blocklet(copy);
    for (uint64_t i = 0; i < 4; ++i) {
        BLOB_TEST_OK(dun_blob_get_blocklet(source, i + 1, log_.get(), a));
        BLOB_TEST_OK(dun_blob_get_blocklet(copy, i, log_.get(), b));
        EXPECT_TRUE(dun_blob_blocklet_same_content(a, b)) << i;
    }
    dun_blob_blocklet_destroy(a);
    dun_blob_blocklet_destroy(b);
    dun_blob_destroy(copy);
    dun_blob_destroy(source);
}

TEST_F(BlobObject, AppendingToAStoredBlobAfterReadingItKeepsItsStoredLists) {
    const Tag t = tag(11);
    dun_blob_t *writer = stored(t, 3);
    // The writer is gone before the BLOB is opened again, so what follows works only from stored
    // records and not from a window left by the appends.
    dun_blob_destroy(writer);
    dun_blob_t *blob = open_copy(t);
    BLOB_TEST_OK(dun_blob_lock(blob, log_.get(), DUN_BLOB_LOCK_WRITE));
    dun_blob_blocklet_t *b = dun_blob_new_blocklet(blob);
    BLOB_TEST_OK(dun_blob_get_blocklet(blob, 0, log_.get(), b));   // the window holds stored records
    dun_blob_blocklet_list_t *more = dun_blob_new_blocklet_list(blob);
    uint8_t hash[8] = {};
    // The offsets go on at 300, where the three stored blocklets of 100 bytes end.
    for (uint64_t offset : {300, 400}) dun_blob_blocklet_list_append(more, offset, hash, 8, 7, 0, 100, 100, 0);
    BLOB_TEST_OK(dun_blob_append_blocklet_list(blob, more, log_.get()));
    dun_blob_blocklet_list_destroy(more);
    BLOB_TEST_OK(dun_blob_save(blob, log_.get()));
    dun_blob_unlock(blob);
    dun_blob_destroy(blob);

    dun_blob_t *copy = open_copy(t);
    EXPECT_EQ(dun_blob_get_blocklet_count(copy), 5u);
    EXPECT_EQ(dun_blob_get_length(copy), 500u);
    // All five positions are checked because the window was holding records read from the store
    // when the append came. Those must neither be lost nor be saved a second time as new ones.
    const uint64_t want[] = {0, 100, 200, 300, 400};
    for (uint64_t i = 0; i < 5; ++i) {
        BLOB_TEST_OK(dun_blob_get_blocklet(copy, i, log_.get(), b));
        EXPECT_EQ(dun_blob_blocklet_get_position(b), want[i]) << i;
    }
    dun_blob_blocklet_destroy(b);
    dun_blob_destroy(copy);
}

TEST_F(BlobObject, CompareTellsEqualContentFromADifferentBlocklet) {
    dun_blob_t *a = stored(tag(3), 3);
    // The second instance of the same tag has a serial number of its own, so equal content must
    // compare as equal whatever the serial numbers are.
    dun_blob_t *b = stored(tag(3), 3);
    bool same = false;
    BLOB_TEST_OK(dun_blob_compare(a, b, log_.get(), &same));
    EXPECT_TRUE(same);
    dun_blob_t *c = make();
    ASSERT_EQ(append(c, 0, 100), nullptr);
    ASSERT_EQ(append(c, 100, 100), nullptr);
    ASSERT_EQ(append(c, 200, 100, 0, 8), nullptr);   // another cluster
    // Clearing the flag and setting the same tag rules these out as the reason for the mismatch;
    // the last blocklet still differs, with cluster 8 against 7.
    dun_blob_set_flag(c, log_.get(), DUN_BLOB_FLAG_PARTIAL, false);
    dun_blob_set_tag(c, tag(3).data());
    BLOB_TEST_OK(dun_blob_compare(a, c, log_.get(), &same));
    EXPECT_FALSE(same);
    dun_blob_destroy(a);
    dun_blob_destroy(b);
    dun_blob_destroy(c);
}

// ---------------------------------------------------------------------------------------
// Reference counts

struct TenureCase {
    // Becomes part of the test name, so it may hold only letters and digits and must be unique in
    // the table.
    const char *name;
    uint32_t threshold;
    uint32_t blob, blocklet;               // counts before
    int op;                                // 0 add, 1 remove, 2 replace
    uint32_t a, b;                         // deltas or new counts
    uint32_t want_blob, want_blocklet;
    // Change of DUN_STAT_TENURE_BLOBS caused by the operation alone. It counts BLOBs and not
    // counts: when both counts reach the threshold in one call the figure still moves by 1.
    int64_t tenure_change;
};

class Tenure : public BlobObject, public ::testing::WithParamInterface<TenureCase> {};

TEST_P(Tenure, CountsStopAtTheThreshold) {
    const TenureCase &c = GetParam();
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTenureThreshold_, c.threshold);
    dun_blob_t *blob = make();
    // Sets the starting counts. This may already tenure the BLOB, as with 10 and 10 under
    // threshold 10, so the statistic is sampled only afterwards and header_modified is cleared
    // before the operation under test.
    dun_blob_replace_reference_counts(blob, log_.get(), c.blob, c.blocklet);
    const int64_t before = stat(DUN_STAT_TENURE_BLOBS);
    blob->header_modified = false;
    if (c.op == 0) dun_blob_add_references(blob, log_.get(), c.a, c.b);
    if (c.op == 1) dun_blob_remove_references(blob, c.a, c.b);
    if (c.op == 2) dun_blob_replace_reference_counts(blob, log_.get(), c.a, c.b);
    EXPECT_EQ(dun_blob_get_blob_reference_count(blob), c.want_blob);
    EXPECT_EQ(dun_blob_get_blocklet_reference_count(blob), c.want_blocklet);
    EXPECT_EQ(stat(DUN_STAT_TENURE_BLOBS) - before, c.tenure_change);
    // The header may be marked modified only if a count really moved. Removing from two tenured
    // counts leaves it clear, while the case that goes from 10 and 4 to 10 and 3 sets it.
    EXPECT_EQ(blob->header_modified, c.want_blob != c.blob || c.want_blocklet != c.blocklet);
    dun_blob_destroy(blob);
}

// In the first case 0xFFFFFFFE + 5 would wrap round to 3 in 32 bits, so the sum has to be capped
// before it overflows. With threshold 10, 8 + 5 stops at 10 while 8 + 1 gives 9, and the one count
// at the threshold is enough to tenure the BLOB. A count at the threshold ignores removals;
// replacing it with a lower number is what brings it down and takes the BLOB out of the figure.
INSTANTIATE_TEST_SUITE_P(
    Table, Tenure,
    ::testing::Values(TenureCase{"AddReachesMaximum", 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE, 0, 5, 5, 0xFFFFFFFF, 0xFFFFFFFF, 1},
                      TenureCase{"TenuredStaysOnRemove", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 3, 3, 0xFFFFFFFF,
                                 0xFFFFFFFF, 0},
                      TenureCase{"OnlyTheUntenuredCountFalls", 10, 10, 4, 1, 2, 1, 10, 3, 0},
                      TenureCase{"AddSaturatesAtThreshold", 10, 8, 8, 0, 5, 1, 10, 9, 1},
                      TenureCase{"ReplaceBelowThresholdUntenures", 10, 10, 10, 2, 3, 3, 3, 3, -1},
                      TenureCase{"UnchangedWritesNothing", 10, 4, 4, 2, 4, 4, 4, 4, 0}),
    [](const ::testing::TestParamInfo<TenureCase> &info) { return std::string(info.param.name); });

TEST_F(BlobObject, RemovingMoreThanACountHoldsIsFatal) {
    dun_blob_t *blob = make();
    // A new BLOB starts with both counts at 1, so removing 2 goes below zero. The number in the
    // message tells which count failed: 1 for the BLOB count, 2 for the blocklet count. A death
    // test runs its statement in a child process, so the counts here are unchanged for the second
    // check and the destroy.
    EXPECT_DEATH(dun_blob_remove_references(blob, 2, 0), "less than zero \\[1\\]");
    EXPECT_DEATH(dun_blob_remove_references(blob, 0, 2), "less than zero \\[2\\]");
    dun_blob_destroy(blob);
}

// ---------------------------------------------------------------------------------------
// Working copies and locks

TEST_F(BlobObject, ALockReloadsOnlyAfterAnotherCopyWrote) {
    const Tag t = tag(4);
    dun_blob_t *writer = stored(t, 2);
    // Opened before the writer changes anything, so the reader holds the old header with a count
    // of 1 until a lock makes it reload.
    dun_blob_t *reader = open_copy(t);

    BLOB_TEST_OK(dun_blob_lock(writer, log_.get(), DUN_BLOB_LOCK_WRITE));
    dun_blob_add_references(writer, log_.get(), 1, 1);
    BLOB_TEST_OK(dun_blob_save(writer, log_.get()));
    dun_blob_unlock(writer);
    EXPECT_EQ(dun_blob_get_blob_reference_count(reader), 1u) << "no reload before the lock";

    BLOB_TEST_OK(dun_blob_lock(reader, log_.get(), DUN_BLOB_LOCK_READ));
    EXPECT_EQ(dun_blob_get_blob_reference_count(reader), 2u);
    dun_blob_unlock(reader);

    // A change that bypasses the change counter is not seen by the next lock: it reloads only
    // when the counter moved.
    dun_blob_t *sneak = open_copy(t);
    // Going straight to the store avoids dun_blob_save, so the stored counts become 9 while the
    // other copies get no sign of a change.
    dun_blob_store_t *store = sneak->store;
    dun_blob_header_t *header = dun_blob_store_get_header(store);
    dun_blob_header_set_reference_counts(header, 9, 9);
    BLOB_TEST_OK(dun_blob_store_update_header(store, header, false, log_.get()));
    // The header taken from the store belongs to the caller, which must destroy it; open_copy
    // passes its own on to dun_blob_open instead.
    dun_blob_header_destroy(header);
    BLOB_TEST_OK(dun_blob_lock(reader, log_.get(), DUN_BLOB_LOCK_READ));
    EXPECT_EQ(dun_blob_get_blob_reference_count(reader), 2u);
    dun_blob_unlock(reader);

    // A refresh reads the header again without looking at the change counter, and so finds the 9
    // that the lock before it passed over.
    BLOB_TEST_OK(dun_blob_refresh(reader, log_.get()));
    EXPECT_EQ(dun_blob_get_blob_reference_count(reader), 9u);
    dun_blob_destroy(sneak);
    dun_blob_destroy(reader);
    dun_blob_destroy(writer);
}

TEST_F(BlobObject, AReloadFindsItsOwnInstanceAmongTwinsOfTheTag) {
    const Tag t = tag(5);
    dun_blob_t *first = stored(t, 1);
    dun_blob_t *second = stored(t, 2);   // another instance under the same tag
    EXPECT_NE(dun_blob_get_serial_number(first), dun_blob_get_serial_number(second));

    // The serial number is needed here: the tag alone would open whichever of the twins the
    // iterator meets first.
    dun_blob_t *other = open_copy(t, dun_blob_get_serial_number(second));
    BLOB_TEST_OK(dun_blob_lock(other, log_.get(), DUN_BLOB_LOCK_WRITE));
    dun_blob_set_flag(other, log_.get(), DUN_BLOB_FLAG_REFERENCES_REQUIRED, true);
    BLOB_TEST_OK(dun_blob_save(other, log_.get()));
    dun_blob_unlock(other);

    BLOB_TEST_OK(dun_blob_lock(second, log_.get(), DUN_BLOB_LOCK_READ));
    EXPECT_TRUE(dun_blob_get_flag(second, DUN_BLOB_FLAG_REFERENCES_REQUIRED));
    // The two instances hold 1 and 2 blocklets, so a count of 2 shows that the reload followed the
    // serial number and did not pick up the other twin.
    EXPECT_EQ(dun_blob_get_blocklet_count(second), 2u);
    dun_blob_unlock(second);
    dun_blob_destroy(other);
    dun_blob_destroy(second);
    dun_blob_destroy(first);
}

TEST_F(BlobObject, AReloadOfADeletedInstanceFailsAndLeavesTheLockFree) {
    const Tag t = tag(6);
    dun_blob_t *keeper = stored(t, 1);
    dun_blob_t *killer = open_copy(t);
    BLOB_TEST_OK(dun_blob_lock(killer, log_.get(), DUN_BLOB_LOCK_WRITE));
    BLOB_TEST_OK(dun_blob_delete(killer, log_.get()));
    dun_blob_destroy(killer);
    // The keeper still has the header from before the delete. Its lock notices the change and
    // tries to reload, and since the instance is gone the call must fail and give back the lock it
    // had just taken.
    Error error(dun_blob_lock(keeper, log_.get(), DUN_BLOB_LOCK_WRITE));
    EXPECT_EQ(error.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_EQ(keeper->lock_type, DUN_BLOB_LOCK_UNLOCKED);
    dun_blob_record_t *record = dun_blob_space_find(space_, t.data());
    // Trying the lock on the space itself shows that neither the killer nor the failed reload
    // still holds it. It is released at once, with the same record, tag and lock type.
    EXPECT_TRUE(dun_blob_space_try_lock(space_, record, t.data(), DUN_BLOB_LOCK_WRITE));
    dun_blob_space_unlock(space_, record, t.data(), DUN_BLOB_LOCK_WRITE);
    dun_blob_destroy(keeper);
}

TEST_F(BlobObject, UnlockingAfterADeferredUpdateWithoutSaveIsFatal) {
    const Tag t = tag(7);
    dun_blob_t *blob = stored(t, 1);
    BLOB_TEST_OK(dun_blob_lock(blob, log_.get(), DUN_BLOB_LOCK_WRITE));
    dun_blob_add_references(blob, log_.get(), 1, 1);
    // The first flag defers the update, so the change stays pending in this copy after the call
    // returns.
    BLOB_TEST_OK(dun_blob_update_header(blob, true, false, log_.get()));
    // The fatal unlock happens in the child process of the death test. Here the BLOB is still
    // locked with its change pending, so it is saved and then unlocked in the proper order.
    EXPECT_DEATH(dun_blob_unlock(blob), "Unlocking a BLOB with modification not being saved\\.");
    BLOB_TEST_OK(dun_blob_save(blob, log_.get()));
    dun_blob_unlock(blob);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, DeleteCountsOnlyWhatWasStored) {
    dun_blob_t *never = make();
    ASSERT_EQ(append(never, 0, 100), nullptr);
    const int64_t blobs = stat(DUN_STAT_DATA_BLOBS);
    // The BLOB has a blocklet but was never saved, so it was never counted; subtracting it would
    // put the figure one below the true number.
    BLOB_TEST_OK(dun_blob_delete(never, log_.get()));
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs);
    EXPECT_TRUE(never->deleted);
    dun_blob_blocklet_list_t *list = nullptr;
    // Asking a deleted BLOB for its list is allowed and gives an empty one, which the caller still
    // destroys, whereas asking for its reference count is fatal.
    BLOB_TEST_OK(dun_blob_get_blocklet_list(never, log_.get(), &list));
    EXPECT_EQ(dun_blob_blocklet_list_get_count(list), 0u) << "a deleted BLOB lists nothing";
    dun_blob_blocklet_list_destroy(list);
    EXPECT_DEATH(dun_blob_get_blob_reference_count(never), "BLOB is deleted\\.");
    dun_blob_destroy(never);

    const Tag t = tag(8);
    dun_blob_t *blob = stored(t, 2);
    // Writing the header directly goes past dun_blob_set_cluster_statistics, and the modified mark
    // has to be set by hand for the save to write it. The later call then passes figures equal to
    // those in the header, yet the sum must end at 1: neither left out because nothing seems to
    // change, nor added twice.
    dun_blob_header_set_cluster_statistics(blob->header, 1, 7, 7);
    blob->header_modified = true;
    BLOB_TEST_OK(dun_blob_save(blob, log_.get()));
    dun_blob_set_cluster_statistics(blob, log_.get(), 1, 7, 7);   // the figures the header has already
    BLOB_TEST_OK(dun_blob_save(blob, log_.get()));
    dun_blob_destroy(blob);
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs + 1);
    EXPECT_EQ(stat(DUN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 1);
    // Another copy deletes it: the stored flag tells it to take the BLOB out of the figures.
    dun_blob_t *copy = open_copy(t);
    BLOB_TEST_OK(dun_blob_delete(copy, log_.get()));
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs);
    EXPECT_EQ(stat(DUN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 0);
    EXPECT_EQ(stored_header(t), nullptr);
    dun_blob_destroy(copy);
}

// A delete that finds no room keeps the figure with the tree: a BLOB whose record stayed is
// counted still and fails the delete; one whose record left is counted off and deleted, even
// when a later write of the delete (the heap's, the flush's) failed.
TEST_F(BlobObject, ADeleteThatFindsNoRoomCountsWhatTheTreeHolds) {
    int stayed_count = 0, left_after_failure = 0;
    bool fired = true;
    // Each round makes the next file system call of the delete fail, beginning with the first. The
    // loop ends with the first round in which the failure is never reached, so by then every call
    // of the delete has failed once and the last round is an undisturbed delete.
    for (uint64_t at = 1; fired; ++at) {
        // Each round needs a tag of its own, because a BLOB whose delete failed stays in the tree
        // and would be found by a later search for the same tag.
        const Tag t = tag(static_cast<uint8_t>(20 + at));
        dun_blob_destroy(stored(t, 2));
        // Taken anew in each round, after storing, because BLOBs left behind by earlier rounds are
        // still counted.
        const int64_t blobs = stat(DUN_STAT_DATA_BLOBS);
        dun_blob_t *copy = open_copy(t);
        // Armed only once the copy is open, so that the calls counted are those of the delete. The
        // result is read before disarming, and the harness is off again before the index is read
        // for the checks.
        kestran::test::crash::arm({dir_.path(), at, kestran::test::crash::Action::fail_enospc, 0});
        Error error(dun_blob_delete(copy, log_.get()));
        fired = kestran::test::crash::fired();
        kestran::test::crash::disarm();
        dun_blob_destroy(copy);
        dun_blob_header_t *header = stored_header(t);
        const bool stayed = header != nullptr;
        if (header != nullptr) dun_blob_header_destroy(header);
        EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs - (stayed ? 0 : 1))
            << "call " << at << (stayed ? ", record stayed" : ", record left") << ": " << error.text();
        EXPECT_EQ(bool(error), stayed) << "call " << at << ": " << error.text();
        if (error) EXPECT_TRUE(dun_error_is_no_space(error.get())) << error.text();
        stayed_count += stayed ? 1 : 0;
        left_after_failure += fired && !stayed ? 1 : 0;
    }
    // Both outcomes must have come up at least once, or the checks in the loop would have passed
    // without testing one of them.
    EXPECT_GT(stayed_count, 0);
    EXPECT_GT(left_after_failure, 0);
}

// ---------------------------------------------------------------------------------------
// Positions

TEST_F(BlobObject, LocateOffsetFindsTheBlockletHoldingIt) {
    dun_blob_t *blob = make();
    ASSERT_EQ(append(blob, 0, 100), nullptr);
    ASSERT_EQ(append(blob, 100, 50), nullptr);
    // The BLOB covers offsets 0 to 149. Offset 150, its length, is still accepted and gives number
    // 2, one past the last blocklet, while 151 is fatal. Offset 149 lies in blocklet 1 at 149 -
    // 100 = 49.
    struct {
        uint64_t offset, number;
        uint32_t within;
    } cases[] = {{150, 2, 0}, {149, 1, 49}, {0, 0, 0}, {100, 1, 0}, {99, 0, 99}};
    for (const auto &c : cases) {
        // The starting value 9 is no expected result, so an output that was not written fails the
        // check.
        uint64_t number = 9;
        uint32_t within = 9;
        BLOB_TEST_OK(dun_blob_locate_offset(blob, c.offset, log_.get(), &number, &within));
        EXPECT_EQ(number, c.number) << c.offset;
        EXPECT_EQ(within, c.within) << c.offset;
    }
    EXPECT_DEATH(dun_blob_locate_offset(blob, 151, log_.get(), nullptr, nullptr), "Offset not in BLOB\\.");
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, AZeroSpanMetaDataBlockletIsFoundAtItsOffset) {
    dun_blob_t *blob = make();
    ASSERT_EQ(append(blob, 0, 100), nullptr);
    // The meta data is 20 bytes long but covers none of the BLOB, so the data blocklet after it
    // has offset 100 too. The eight characters of the literal serve as the hash.
    ASSERT_EQ(dun_blob_append_blocklet(blob, 100, 7, 0, "metadata", 8, 20, 0, DUN_BLOB_BLOCKLET_FLAG_METADATA,
                                       log_.get()),
              nullptr);
    ASSERT_EQ(append(blob, 100, 100), nullptr);
    uint64_t number = 0;
    uint32_t within = 0;
    // Blocklets 1 and 2 both start at 100, and the first of them must win. Offset 150 further down
    // can only be in blocklet 2, because a blocklet without a span holds no offset past its own.
    BLOB_TEST_OK(dun_blob_locate_offset(blob, 100, log_.get(), &number, &within));
    EXPECT_EQ(number, 1u);
    uint32_t span = 9;
    BLOB_TEST_OK(dun_blob_get_blocklet_span(blob, 1, log_.get(), &span));
    EXPECT_EQ(span, 0u);
    BLOB_TEST_OK(dun_blob_locate_offset(blob, 150, log_.get(), &number, &within));
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(within, 50u);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, NonLinearNumbersFollowOffsetOrder) {
    dun_blob_t *blob = make(true);
    for (uint64_t offset : {100, 0, 200}) ASSERT_EQ(append(blob, offset, 100), nullptr);
    EXPECT_TRUE(dun_blob_get_flag(blob, DUN_BLOB_FLAG_NON_LINEAR));
    uint64_t start = 0;
    uint64_t length = 0;
    // The three ranges join up to cover 0 to 299, so there is no hole although they were appended
    // out of order.
    EXPECT_FALSE(dun_blob_find_hole(blob, 0, &start, &length));
    // Number n counts in offset order, the index in append order. Offset 0 was appended second, so
    // number 0 is record 1; offset 100 came first, so number 1 is record 0.
    const uint64_t want[] = {1, 0, 2};
    for (uint64_t n = 0; n < 3; ++n) {
        uint64_t index = 9;
        BLOB_TEST_OK(dun_blob_get_record_index(blob, n, log_.get(), &index));
        EXPECT_EQ(index, want[n]) << n;
    }
    dun_blob_blocklet_t *b = dun_blob_new_blocklet(blob);
    BLOB_TEST_OK(dun_blob_get_blocklet(blob, 0, log_.get(), b));
    EXPECT_EQ(dun_blob_blocklet_get_position(b), 0u);
    dun_blob_blocklet_destroy(b);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, HolesEndBeforeTheNextRange) {
    dun_blob_t *blob = make(true);
    ASSERT_EQ(append(blob, 0, 100), nullptr);
    ASSERT_EQ(append(blob, 200, 100), nullptr);
    // Bytes 0 to 99 and 200 to 299 are mapped. A search from inside a range moves on to its end,
    // while one from inside the hole starts where it was asked: from 150 the hole is 200 - 150 =
    // 50 long. The open space after 300 is not a hole, and a search that finds none sets both
    // outputs to 0.
    struct {
        uint64_t from;
        bool found;
        uint64_t start, length;
    } cases[] = {{0, true, 100, 100}, {150, true, 150, 50}, {199, true, 199, 1}, {200, false, 0, 0}, {299, false, 0, 0}};
    for (const auto &c : cases) {
        uint64_t start = 9;
        uint64_t length = 9;
        EXPECT_EQ(dun_blob_find_hole(blob, c.from, &start, &length), c.found) << c.from;
        EXPECT_EQ(start, c.start) << c.from;
        EXPECT_EQ(length, c.length) << c.from;
    }
    EXPECT_TRUE(dun_blob_range_is_free(blob, 100, 100));
    // The two bytes are 99, which is mapped, and 100, which is free; one mapped byte is enough to
    // refuse the range. A length of 0 touches nothing and is free even at a mapped offset.
    EXPECT_FALSE(dun_blob_range_is_free(blob, 99, 2));
    EXPECT_TRUE(dun_blob_range_is_free(blob, 50, 0));
    EXPECT_TRUE(dun_blob_offset_is_mapped(blob, 250));
    EXPECT_FALSE(dun_blob_offset_is_mapped(blob, 150));
    // Holes are allowed while the BLOB is partial, so the flag has to be cleared before the save
    // checks for them.
    dun_blob_set_flag(blob, log_.get(), DUN_BLOB_FLAG_PARTIAL, false);
    EXPECT_DEATH(dun_blob_save(blob, log_.get()), "BLOB has holes\\.") << "a finished BLOB with a hole";
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, TheKthBlockletAtAnOffsetCountsZeroSpanOnes) {
    const Tag t = tag(9);
    dun_blob_t *writer = make(true);
    ASSERT_EQ(append(writer, 0, 100), nullptr);
    ASSERT_EQ(dun_blob_append_blocklet(writer, 100, 7, 0, "metadata", 8, 20, 0, DUN_BLOB_BLOCKLET_FLAG_METADATA,
                                       log_.get()),
              nullptr);
    ASSERT_EQ(append(writer, 100, 100), nullptr);
    BLOB_TEST_OK(finish(writer, t));
    dun_blob_destroy(writer);

    dun_blob_t *blob = open_copy(t);   // its map is built from the stored records
    dun_blob_blocklet_t *b = dun_blob_new_blocklet(blob);
    bool more = false;
    // The number after the offset is k, counted from 1. An offset in the middle of a span, such as
    // 50, finds the blocklet that covers it.
    BLOB_TEST_OK(dun_blob_get_blocklet_at_offset(blob, 50, 1, log_.get(), &more, b));
    EXPECT_EQ(dun_blob_blocklet_get_position(b), 0u);
    BLOB_TEST_OK(dun_blob_get_blocklet_at_offset(blob, 100, 1, log_.get(), &more, b));
    EXPECT_TRUE(dun_blob_blocklet_test_flag(b, DUN_BLOB_BLOCKLET_FLAG_METADATA));
    EXPECT_TRUE(more);
    // At 100 the meta data is the first and the data blocklet the second, in the order they were
    // appended. The flag "more" tells a caller whether to ask for k + 1: true after the first,
    // false after the second.
    BLOB_TEST_OK(dun_blob_get_blocklet_at_offset(blob, 100, 2, log_.get(), &more, b));
    EXPECT_FALSE(dun_blob_blocklet_test_flag(b, DUN_BLOB_BLOCKLET_FLAG_METADATA));
    EXPECT_EQ(dun_blob_blocklet_get_unfiltered_length(b), 100u);
    EXPECT_FALSE(more);
    BLOB_TEST_OK(dun_blob_get_blocklet_at_offset(blob, 150, 1, log_.get(), &more, b));
    EXPECT_EQ(dun_blob_blocklet_get_position(b), 100u);
    // Only one blocklet covers offset 20, so asking for a second one is fatal and not an error to
    // be returned.
    EXPECT_DEATH(dun_blob_get_blocklet_at_offset(blob, 20, 2, log_.get(), &more, b), "Out of order.*\\[1\\]");
    dun_blob_blocklet_destroy(b);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, ARunLongerThan4GiBIsOneRange) {
    const Tag t = tag(10);
    dun_blob_t *writer = make(true);
    // 3 GiB, which still fits the 32-bit span of one record, while two such records already come
    // to 6 GiB. Any offset or length summed in 32 bits would be cut short.
    const uint64_t span = 0xC0000000ull;   // records only: no data behind them
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(append(writer, i * span, static_cast<uint32_t>(span)), nullptr);
    BLOB_TEST_OK(finish(writer, t));
    dun_blob_destroy(writer);

    dun_blob_t *blob = open_copy(t);
    EXPECT_EQ(dun_blob_get_length(blob), 3 * span);
    dun_blob_blocklet_t *b = dun_blob_new_blocklet(blob);
    bool more = false;
    // The last byte of the 9 GiB must fall in the third record, which starts at 6 GiB.
    BLOB_TEST_OK(dun_blob_get_blocklet_at_offset(blob, 3 * span - 1, 1, log_.get(), &more, b));
    EXPECT_EQ(dun_blob_blocklet_get_position(b), 2 * span);
    dun_blob_blocklet_destroy(b);
    ASSERT_EQ(dun_blob_map_get_count(blob->map), 1u);
    uint64_t first = 0, last = 0, offset = 0, length = 0;
    dun_blob_map_get_range(blob->map, 0, &first, &last, &offset, &length);
    // The range names its records by first and last index, both included, so 2 means that all
    // three records were merged.
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(length, 3 * span);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, TheMapOfABlobWithoutBlockletsIsOneEmptyRange) {
    dun_blob_t *blob = make(true);
    dun_blob_set_flag(blob, log_.get(), DUN_BLOB_FLAG_NON_LINEAR, true);   // translate through the map
    uint64_t index = 9;
    BLOB_TEST_OK(dun_blob_get_record_index(blob, 0, log_.get(), &index));
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(dun_blob_map_get_count(blob->map), 1u);
    uint64_t first = 9, last = 9, offset = 9, length = 9;
    dun_blob_map_get_range(blob->map, 0, &first, &last, &offset, &length);
    // Every value started at 9, so a single one left unwritten or not zero would show in the sum.
    EXPECT_EQ(first + last + offset + length, 0u);
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, TrailingMetaDataIsTheLastRunBelowTheStart) {
    dun_blob_t *blob = make();
    ASSERT_EQ(append(blob, 0, 100), nullptr);
    ASSERT_EQ(dun_blob_append_blocklet(blob, 100, 7, 0, "metadata", 8, 20, 0, DUN_BLOB_BLOCKLET_FLAG_METADATA,
                                       log_.get()),
              nullptr);
    ASSERT_EQ(append(blob, 100, 100), nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dun_blob_append_blocklet(blob, 200, 7, 0, "metadata", 8, 20, 0, DUN_BLOB_BLOCKLET_FLAG_METADATA,
                                           log_.get()),
                  nullptr);
    }
    uint64_t first = 9, count = 9;
    BLOB_TEST_OK(dun_blob_find_trailing_metadata(blob, 5, log_.get(), &first, &count));
    // Blocklets 3 to 5 are meta data already; without the flag they are not looked at.
    EXPECT_EQ(count, 0u) << "only filtered BLOBs have trailing meta data";
    dun_blob_set_flag(blob, log_.get(), DUN_BLOB_FLAG_FILTERED, true);
    // The blocklets are data, meta data, data and then three of meta data, numbered 0 to 5. The
    // search goes down from the given number, which is included: from 4 the run is 3 and 4. From 2
    // it steps over the data blocklet and finds the single one at 1, and from 0 nothing is left,
    // which gives 0 and 0.
    struct {
        uint64_t from, first, count;
    } cases[] = {{5, 3, 3}, {4, 3, 2}, {2, 1, 1}, {0, 0, 0}};
    for (const auto &c : cases) {
        BLOB_TEST_OK(dun_blob_find_trailing_metadata(blob, c.from, log_.get(), &first, &count));
        EXPECT_EQ(first, c.first) << c.from;
        EXPECT_EQ(count, c.count) << c.from;
    }
    dun_blob_destroy(blob);
}

TEST_F(BlobObject, ClusterFiguresAndNewBlockletsSkipPatterns) {
    dun_blob_t *blob = make();
    ASSERT_EQ(append(blob, 0, 100, DUN_BLOB_BLOCKLET_FLAG_NEW, 30), nullptr);
    ASSERT_EQ(append(blob, 100, 100, 0, 12), nullptr);
    ASSERT_EQ(append(blob, 200, 100, DUN_BLOB_BLOCKLET_FLAG_NEW, 30), nullptr);
    uint8_t hash[8] = {};
    // A pattern blocklet is appended with cluster 0. If it were counted, the lowest cluster would
    // come out as 0 and not 12, and the table would hold three clusters.
    ASSERT_EQ(dun_blob_append_blocklet(blob, 300, 0, 0x41, hash, 8, 100, 100, DUN_BLOB_BLOCKLET_FLAG_PATTERN,
                                       log_.get()),
              nullptr);
    hash_table_t *clusters = hash_table_create(HASH_TABLE_LINEAR, 64, sizeof(uint32_t), 0);
    uint32_t lowest = 0, highest = 0;
    BLOB_TEST_OK(dun_blob_compute_cluster_statistics(blob, log_.get(), &lowest, &highest, clusters));
    EXPECT_EQ(lowest, 12u);
    EXPECT_EQ(highest, 30u);
    // Cluster 30 occurs twice but is entered once, so the table holds 12 and 30. It is made and
    // destroyed by the caller, with the 32-bit cluster number as its key.
    EXPECT_EQ(hash_table_get_count(clusters), 2u);
    hash_table_destroy(clusters);
    uint64_t fresh = 0;
    BLOB_TEST_OK(dun_blob_count_new_blocklets(blob, log_.get(), &fresh));
    EXPECT_EQ(fresh, 2u);
    dun_blob_destroy(blob);
}

}  // namespace
}  // namespace blob_object_test

#undef BLOB_TEST_OK
