// BLOB sub-trees and BLOB stores on disk: directories and their recovery, sequence tags, the
// corruption handling, lists read and written by record index, header updates and replacement.
#include "dunmere/lib/dun_blob_bplus_tree.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

// An error stack that must be NULL; its text when it is not.
#define BBT_TEST_OK_ASSERT(expr)                             \
    do {                                                     \
        Error bbt_error_(expr);                              \
        ASSERT_FALSE(bbt_error_) << bbt_error_.text();       \
    } while (0)
// Unlike the ASSERT form, this one does not return on failure, so it also works inside helpers
// with a return value, where a gtest ASSERT does not compile. Commas inside parentheses are safe
// from the preprocessor, which is why calls with `&tree_`-style argument lists are often wrapped
// in a second pair.
#define BBT_TEST_OK_EXPECT(expr)                             \
    do {                                                     \
        Error bbt_error_(expr);                              \
        EXPECT_FALSE(bbt_error_) << bbt_error_.text();       \
    } while (0)

namespace blob_bplus_tree_test {
using namespace dunmere_test;
namespace {

using Bytes = std::vector<uint8_t>;

// A global, since the handler is a plain function pointer and ignores its arguments. SetUp puts it
// back to 0, and a test that opens several trees resets it again before the part it counts.
int bbt_test_handler_calls = 0;
void bbt_test_handler(dun_blob_tree_t *, uint32_t, log_t *) { ++bbt_test_handler_calls; }

bool bbt_test_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Names starting with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives an empty list, and the order is whatever readdir returns.
std::vector<std::string> bbt_test_files(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

void bbt_test_remove_prefixed(const std::string &dir, const std::string &prefix) {
    for (const std::string &name : bbt_test_files(dir)) {
        // rfind with position 0 can only match at the very start, so this is a "starts with" test.
        // The names were gathered before the first unlink, so the directory does not change while
        // it is being read.
        if (name.rfind(prefix, 0) == 0) unlink((dir + "/" + name).c_str());
    }
}

// A list of n records starting at record `first`, cluster numbers from `seed`.
dun_blob_blocklet_list_t *bbt_test_list(uint64_t n, uint64_t first, uint32_t seed) {
    dun_blob_blocklet_list_t *list = dun_blob_blocklet_list_create(8, false);
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t hash[8];
        // The cast keeps the low eight bits, so a seed above 255 wraps: seed 1000 with i = 0 gives
        // 232 as the first byte. Neighbouring records get different hashes because i shifts the
        // whole run by one.
        for (int b = 0; b < 8; ++b) hash[b] = static_cast<uint8_t>(seed + i + b);
        // Each record covers 100 units and starts where the one before it ended. Record 40 of a
        // list that starts at 40 sits at 4000, so lists made with adjoining `first` values join
        // without a gap.
        dun_blob_blocklet_list_append(list, (first + i) * 100, hash, 8, seed + static_cast<uint32_t>(i), 0, 100, 0, 0);
    }
    return list;
}

// Fixture that owns a temporary directory, the settings, statistics and log, and at most one
// current sub-tree in `tree_`. A test calls make() to open or reopen a sub-tree, then works on it
// through the helpers, which all use `tree_`. Pool states stay absent until reopen_states() is
// called, so the same tests can run with and without a kept tag ceiling. Reopening through make()
// is how the tests tell what reached the disk from what was only in memory.
class SubTree : public ::testing::Test {
protected:
    // Runs once per test suite, not per test. The death tests use the same class under another
    // suite name, so they get their own pair of these calls.
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override {
        bbt_test_handler_calls = 0;
        dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
        // Only the path is set here; nothing is created below it. Tests that build directories by
        // hand must therefore make `root_` themselves.
        root_ = dir_.path() + "/blobs/";
    }
    void TearDown() override {
        // The sub-tree was given the `states_` pointer when it was created, so it has to go before
        // the states do. Printing the log last also shows what closing the sub-tree wrote to it.
        close();
        if (states_ != nullptr) dun_states_destroy(states_);
        states_ = nullptr;
        if (HasFailure()) for (const auto &line : log_.lines()) printf("log: %s\n", line.text.c_str());
    }

    std::string sub(uint32_t id, const char *suffix = "") const {
        char name[32];
        // The id is printed as eight upper-case hexadecimal digits: 10 becomes "0000000A/", and 7
        // with "_defrag" becomes "00000007_defrag/".
        snprintf(name, sizeof name, "%08X%s/", id, suffix);
        return root_ + name;
    }
    // Closes the current sub-tree, creates a new object for the same or another id and returns the
    // result of the open. The caller owns the returned error and must wrap or destroy it. After a
    // failed open `tree_` still holds the object, so a test can go on to ask whether it is
    // corrupt; the next close() destroys it.
    errstack_t *make(uint32_t id) {
        close();
        BBT_TEST_OK_EXPECT((dun_blob_bplus_tree_create(&tree_, log_.get(), id, sub(id).c_str(), settings_.get(), states_,
                                                     statistics_.get(), nullptr, 0, bbt_test_handler,
                                                     reinterpret_cast<dun_blob_tree_t *>(this))));
        return dun_blob_bplus_tree_open(tree_, log_.get());
    }
    // Can be called at any time, also twice in a row, because `tree_` is cleared after the
    // destroy.
    void close() {
        if (tree_ != nullptr) dun_blob_bplus_tree_destroy(tree_, log_.get());
        tree_ = nullptr;
    }
    // Pool states in a file of their own, read again as a pool's next open reads them (the
    // sub-tree closes first). The first call writes the defaults.
    void reopen_states() {
        close();
        // An empty path marks the first call. The file lives in a directory of its own so that a
        // test can move that directory away and make writes of the states fail without touching
        // the BLOB files.
        if (states_path_.empty()) {
            mkdir((dir_.path() + "/admin").c_str(), 0700);
            states_path_ = dir_.path() + "/admin/states.dat";
            dun_states_t *fresh = dun_states_create();
            BBT_TEST_OK_ASSERT(dun_states_write_file(fresh, log_.get(), nullptr, states_path_.c_str(), true));
            dun_states_destroy(fresh);
        }
        // The old object is thrown away and the file read afresh, so a value that was set only in
        // memory is gone afterwards. Only what was written durably carries over to the next
        // sub-tree.
        if (states_ != nullptr) dun_states_destroy(states_);
        states_ = dun_states_create();
        BBT_TEST_OK_ASSERT(dun_states_open(states_, log_.get(), nullptr, states_path_.c_str(), false));
    }
    // The sequence tag ceiling as the states file holds it.
    int64_t ceiling_on_disk() {
        // A second states object is used on purpose: asking `states_` would show the value in
        // memory, which says nothing about what was written.
        dun_states_t *read = dun_states_create();
        Error opened(dun_states_open(read, log_.get(), nullptr, states_path_.c_str(), true));
        EXPECT_FALSE(opened) << opened.text();
        const int64_t ceiling = dun_states_get(read, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER);
        dun_states_destroy(read);
        return ceiling;
    }
    // Takes a tag and returns its counter, the big-endian number in bytes 8 to 15. The number is
    // used up even though no BLOB is stored under it. An error is reported as a failure and comes
    // back as 0.
    uint64_t next_sequence() {
        uint8_t tag[16] = {};
        Error error(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));
        EXPECT_FALSE(error) << error.text();
        return error ? 0 : dun_get_be64(tag + 8);
    }
    // A new BLOB with a sequence tag and an optional first list; the store stays open.
    dun_blob_store_t *store_new(const dun_blob_blocklet_list_t *first, uint64_t *sequence = nullptr) {
        // The header is only needed for the create call and is destroyed here; the returned store
        // belongs to the caller, who has to close or delete it. Each call uses up one sequence
        // number.
        dun_blob_header_t *header = dun_blob_header_create(settings_.get());
        uint8_t tag[16];
        BBT_TEST_OK_EXPECT(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));
        if (sequence != nullptr) *sequence = dun_get_be64(tag + 8);
        dun_blob_header_set_tag(header, tag);
        dun_blob_store_t *store = nullptr;
        BBT_TEST_OK_EXPECT((dun_blob_store_create(tree_, header, first, log_.get(), &store)));
        dun_blob_header_destroy(header);
        return store;
    }
    // Opens the BLOB at which a forward iteration begins. In these tests that is the one with the
    // smallest sequence number. The iterator is destroyed before the store is returned, so the
    // store does not depend on it. The result stays null if the open fails.
    dun_blob_store_t *open_first() {
        dun_blob_bplus_iterator_t *it = nullptr;
        BBT_TEST_OK_EXPECT((dun_blob_bplus_iterator_create(tree_, DUN_BLOB_BPLUS_ITERATE_ALL, DUN_BLOB_BPLUS_FORWARD,
                                                         nullptr, log_.get(), &it)));
        dun_blob_store_t *store = nullptr;
        BBT_TEST_OK_EXPECT((dun_blob_bplus_iterator_open_store(it, log_.get(), &store)));
        dun_blob_bplus_iterator_destroy(it);
        return store;
    }
    // Reads the list holding `record`.
    errstack_t *read(dun_blob_store_t *store, uint64_t record, uint64_t *first, dun_blob_blocklet_list_t **out) {
        *out = dun_blob_blocklet_list_create(8, false);
        // The list was created before this call, so `*out` is set even when the read fails, and
        // the caller has to destroy it in both cases. `*first` receives the record index at which
        // the list found begins, which may be lower than the `record` asked for.
        return dun_blob_store_read_blocklets(store, record, first, log_.get(), *out);
    }

    kestran::test::TempDir dir_;
    std::string root_;
    dun_states_t *states_ = nullptr;   // none: the sub-tree keeps no ceiling
    // Empty until the first reopen_states(), which uses that to decide whether to write the
    // defaults.
    std::string states_path_;
    Settings settings_ = new_settings();
    Statistics statistics_ = new_statistics();
    CapturedLog log_;
    dun_blob_bplus_tree_t *tree_ = nullptr;
};

// Checks how tags are built and where the counter resumes without pool states, then how the
// directory name is formed. The counter then comes from the index alone, so a tag that was handed
// out but never stored is given again after a reopen.
TEST_F(SubTree, DirectoriesAndSequenceTags) {
    BBT_TEST_OK_ASSERT((make(3)));   // no directory at all: recreated
    EXPECT_TRUE(bbt_test_exists(sub(3)));
    uint8_t tag[16];
    BBT_TEST_OK_EXPECT(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));
    const Bytes first = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(Bytes(tag, tag + 16), first);
    // Tag 1 was taken above without a BLOB, so these three get 2, 3 and 4.
    dun_blob_store_close(store_new(nullptr));
    dun_blob_store_close(store_new(nullptr));
    dun_blob_store_close(store_new(nullptr));   // sequence 4
    BBT_TEST_OK_EXPECT(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));   // 5, never stored
    BBT_TEST_OK_ASSERT((make(3)));
    BBT_TEST_OK_EXPECT(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));
    EXPECT_EQ(tag[15], 5);   // the largest stored (4) + 1
    // Only the stored BLOBs count: 2, 3 and 4, not the unused tags 1 and 5.
    EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(tree_, log_.get()), 3u);

    dun_blob_bplus_tree_t *ten = nullptr;
    // This object is created but never opened; the files are made separately by path and id. The
    // id 10 is chosen so that decimal and hexadecimal names differ.
    BBT_TEST_OK_ASSERT((dun_blob_bplus_tree_create(&ten, log_.get(), 10, sub(10).c_str(), settings_.get(), nullptr,
                                                 nullptr, nullptr, 0, bbt_test_handler,
                                                 reinterpret_cast<dun_blob_tree_t *>(this))));
    BBT_TEST_OK_ASSERT((dun_blob_bplus_tree_create_files(sub(10).c_str(), 10, settings_.get(), log_.get(), nullptr)));
    EXPECT_TRUE(bbt_test_exists(root_ + "0000000A/"));
    dun_blob_bplus_tree_destroy(ten, log_.get());
}

// With the pool's states the tags of deleted BLOBs never come back, across reopens: the
// counters start above the reserved ceiling, which is raised durably a block at a time and
// never beyond what could be written. A pool from before the ceiling was kept (state 13 at 0)
// goes on from its largest stored tag.
TEST_F(SubTree, ADeletedBlobsSequenceTagIsNeverHandedOutAgain) {
    BBT_TEST_OK_ASSERT((make(3)));   // no pool states: as an older program left it
    // Leaves BLOBs 1, 2 and 3 in the index while no ceiling is recorded anywhere.
    for (int i = 0; i < 3; ++i) dun_blob_store_close(store_new(nullptr));
    reopen_states();
    BBT_TEST_OK_ASSERT((make(3)));
    uint64_t sequence = 0;
    dun_blob_store_t *newest = store_new(nullptr, &sequence);
    EXPECT_EQ(sequence, 4u);   // the largest stored + 1
    // The first tag reserved a whole block above the largest stored one: tags 4 to 1027 may now be
    // given without another write.
    EXPECT_EQ(ceiling_on_disk(), 3 + 1024);
    bool deleted = false;
    // With BLOB 4 gone the index's largest tag is 3 again. Counting from the index alone would
    // give 4 a second time; the ceiling on disk is what prevents it.
    BBT_TEST_OK_ASSERT(dun_blob_store_delete(newest, log_.get(), &deleted));   // the largest goes
    if (!deleted) dun_blob_store_close(newest);

    reopen_states();
    BBT_TEST_OK_ASSERT((make(3)));
    // The ceiling read back is 1027, so the counter starts at 1028. Tags 5 to 1027 were reserved
    // but not used, and they are skipped rather than risked.
    EXPECT_EQ(next_sequence(), 3u + 1024 + 1);
    // One write of the states per block of tags.
    for (uint64_t expected = 3 + 1024 + 2; expected <= 3 + 2048; ++expected) ASSERT_EQ(next_sequence(), expected);
    // The block reserved by tag 1028 reaches to 2051. All of it has now been handed out and the
    // ceiling has not moved.
    EXPECT_EQ(ceiling_on_disk(), 3 + 2048);
    // 2052 is the first tag past the block, so it has to raise the ceiling to 3075 before it can
    // be given.
    EXPECT_EQ(next_sequence(), 3u + 2048 + 1);
    EXPECT_EQ(ceiling_on_disk(), 3 + 3072);

    // A ceiling that cannot be raised durably hands out nothing beyond it.
    for (uint64_t expected = 3 + 2048 + 2; expected <= 3 + 3072; ++expected) ASSERT_EQ(next_sequence(), expected);
    const std::string admin = dir_.path() + "/admin";
    // Everything up to 3075 has been given. Moving the directory away makes the states file's path
    // invalid, so the raise needed for the next tag cannot be written.
    ASSERT_EQ(rename(admin.c_str(), (admin + "_gone").c_str()), 0);
    uint8_t tag[16] = {};
    Error refused(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));
    EXPECT_TRUE(refused);
    ASSERT_EQ(rename((admin + "_gone").c_str(), admin.c_str()), 0);
    // The refused call used up no number and did not count the block as reserved: the next tag is
    // 3076, straight after 3075, and the ceiling goes to 4099.
    EXPECT_EQ(next_sequence(), 3u + 3072 + 1);
    EXPECT_EQ(ceiling_on_disk(), 3 + 4096);
}

// Heap blocks that no BLOB reaches (as a cut between the heap's free list and the index leaves
// them) go back when the sub-tree opens after an unclean shutdown whose check has not completed,
// and only then.
TEST_F(SubTree, AfterAnUncleanShutdownTheBlocksNoBlobReachesGoBack) {
    reopen_states();
    BBT_TEST_OK_ASSERT((make(3)));
    for (int i = 0; i < 2; ++i) {
        // The seeds 1 and 101 keep the cluster numbers of the two lists apart: 1 to 40 and 101 to
        // 140.
        dun_blob_blocklet_list_t *first = bbt_test_list(40, 0, 1 + 100 * i);
        dun_blob_store_close(store_new(first));
        dun_blob_blocklet_list_destroy(first);
    }
    // Looks up the heap through `tree_` on each call, because every make() replaces the sub-tree
    // and with it the heap.
    auto free_blocks = [&] {
        uint64_t blocks = 0;
        BBT_TEST_OK_EXPECT(trm_disk_heap_count_free(tree_->strand_system->heap, log_.get(), &blocks));
        return blocks;
    };
    const uint64_t whole = free_blocks();
    // Valid only until the next make(), which destroys the sub-tree this heap belongs to.
    trm_disk_heap_t *heap = tree_->strand_system->heap;
    const std::string lost(5000, 'z');
    uint64_t address = 0;
    // Stores straight into the heap, past the BLOB layer. No index entry refers to the address,
    // which is exactly the state of a write cut short. The flush that follows puts the allocation
    // on disk so that the reopen sees it.
    BBT_TEST_OK_ASSERT(trm_disk_heap_store(heap, log_.get(), lost.data(), lost.size(), 0, &address));
    BBT_TEST_OK_ASSERT(trm_disk_heap_flush(heap, log_.get(), true));
    const uint64_t leaked = free_blocks();
    ASSERT_LT(leaked, whole);

    BBT_TEST_OK_ASSERT((make(3)));   // a clean shutdown: nothing is looked for
    EXPECT_EQ(free_blocks(), leaked);
    // Set only in memory, which is enough because make() hands this same object to the new
    // sub-tree. Calling reopen_states() here would read the file again and lose it.
    dun_states_set(states_, DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    BBT_TEST_OK_ASSERT((make(3)));
    EXPECT_EQ(free_blocks(), whole);
    EXPECT_TRUE(log_.has("BLOB sub-tree 0x00000003 gave back " + std::to_string(whole - leaked) +
                         " heap blocks that writes cut short left allocated."));
    // The other half of the check: giving blocks back must not take those still in use. Both BLOBs
    // are there and the first one's list reads back with its 40 records.
    EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(tree_, log_.get()), 2u);
    dun_blob_store_t *store = open_first();
    dun_blob_blocklet_list_t *back = nullptr;
    uint64_t first = 0;
    BBT_TEST_OK_EXPECT(read(store, 0, &first, &back));
    EXPECT_EQ(dun_blob_blocklet_list_get_count(back), 40u);
    dun_blob_blocklet_list_destroy(back);
    dun_blob_store_close(store);
}

// Recovery of a swap cut short, over the three directories' states built on disk. Each copy
// holds a different number of BLOBs, so the count after the open tells which copy was taken.
TEST_F(SubTree, RecoveryOfTheDirectories) {
    // What one directory holds before the open: nothing at all, an empty directory, an index
    // without its data file, or a complete set of files.
    enum State { kNone, kEmptyDir, kNoData, kWhole };
    struct Case {
        State main, defrag, temp;
        int64_t blobs;   // after the open; -1: the open fails with 10000
    } cases[] = {
        {kWhole, kNone, kNone, 1},       {kNone, kWhole, kWhole, 2},   {kNoData, kNone, kWhole, 3},
        {kNone, kNone, kWhole, 3},       {kNone, kNone, kNone, 0},     {kWhole, kWhole, kWhole, -1},
        {kWhole, kWhole, kNone, 1},      {kEmptyDir, kNone, kWhole, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.main << c.defrag << c.temp);
        close();
        // Each case starts from nothing, so a directory left by the case before cannot be mistaken
        // for one of this case's copies. mkdir makes a single level, hence `root_` is made before
        // the copies below it.
        kestran::test::remove_tree(dir_.path() + "/blobs");
        mkdir(root_.c_str(), 0755);
        const std::pair<State, const char *> parts[] = {{c.main, ""}, {c.defrag, "_defrag"}, {c.temp, "_temp"}};
        // Counts on for absent copies too, so the numbers stay fixed: main has 1 BLOB, defrag 2,
        // temp 3. With main missing and the other two whole, a count of 2 after the open shows
        // that defrag was taken.
        int blobs = 1;
        for (const auto &[state, suffix] : parts) {
            const std::string path = sub(7, suffix);
            if (state == kEmptyDir) mkdir(path.c_str(), 0755);
            if (state == kNoData || state == kWhole) {
                BBT_TEST_OK_ASSERT((dun_blob_bplus_tree_create_files(path.c_str(), 7, settings_.get(), log_.get(), nullptr)));
                dun_blob_bplus_tree_t *t = nullptr;
                BBT_TEST_OK_ASSERT((dun_blob_bplus_tree_create(&t, log_.get(), 7, path.c_str(), settings_.get(), nullptr,
                                                             nullptr, nullptr, 0, bbt_test_handler,
                                                             reinterpret_cast<dun_blob_tree_t *>(this))));
                BBT_TEST_OK_ASSERT((dun_blob_bplus_tree_open(t, log_.get())));
                // store_new() always works on `tree_`, so the copy being built is put there for
                // the loop and taken out again. Afterwards `tree_` is null as before, and the
                // make() below does not close the wrong object.
                std::swap(t, tree_);
                for (int i = 0; i < blobs; ++i) dun_blob_store_close(store_new(nullptr));
                std::swap(t, tree_);
                dun_blob_bplus_tree_destroy(t, log_.get());
            }
            // Done after the destroy, so that closing the copy cannot write to the file or bring
            // it back.
            if (state == kNoData) unlink((path + "blob_data.dat").c_str());
            ++blobs;
        }
        errstack_t *error = make(7);
        if (c.blobs == -1) {
            // With three whole copies the open refuses to choose. The checks below are skipped,
            // since they hold only for a successful open.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(es_get_code(error), DUN_ERROR_TAG_ARGUMENT);
            es_destroy(error);
            continue;
        }
        BBT_TEST_OK_ASSERT((error));
        EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(tree_, log_.get()), static_cast<uint64_t>(c.blobs));
        // Whichever copy was taken, it now has the plain name, and no second or third one is left
        // to confuse a later open.
        EXPECT_FALSE(bbt_test_exists(sub(7, "_defrag")));
        EXPECT_FALSE(bbt_test_exists(sub(7, "_temp")));
    }
}

// A missing index or data file at open, or a corrupt heap block met by a read: code 17, the
// handler once, the first error logged and later ones only marked "temporarily unavailable".
TEST_F(SubTree, CorruptionIsCode17AndTheHandlerIsCalledOnce) {
    struct Case {
        const char *prefix;
        uint32_t code;
    } cases[] = {{"blob_index", DUN_BLOB_SUB_TREE_INDEX_MISSING}, {"blob_data", DUN_BLOB_SUB_TREE_DATA_MISSING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        // Creates the files, since no directory exists yet at this point of any round; close()
        // then releases them before one kind is removed.
        BBT_TEST_OK_ASSERT((make(1)));
        close();
        bbt_test_remove_prefixed(sub(1), c.prefix);
        // Only calls made by the damaged open and what follows it are to be counted.
        bbt_test_handler_calls = 0;
        errstack_t *error = make(1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), DUN_ERROR_AGAIN);
        es_destroy(error);
        // The failed open left the object in `tree_`, marked as corrupt. The flush that follows
        // fails with the same code, but the handler's count stays at 1.
        EXPECT_TRUE(dun_blob_bplus_tree_is_corrupt(tree_));
        EXPECT_EQ(bbt_test_handler_calls, 1);
        error = dun_blob_bplus_tree_flush(tree_, log_.get(), false);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), DUN_ERROR_AGAIN);
        es_destroy(error);
        EXPECT_EQ(bbt_test_handler_calls, 1);
        close();
        kestran::test::remove_tree(dir_.path() + "/blobs");
    }

    // A damaged heap block under a stored list.
    BBT_TEST_OK_ASSERT((make(2)));
    dun_blob_blocklet_list_t *list = bbt_test_list(50, 0, 1000);
    dun_blob_store_close(store_new(list));
    dun_blob_blocklet_list_destroy(list);
    close();
    const std::string data = sub(2) + "blob_data.dat";
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Damage starts 4096 bytes in, or halfway through a smaller file, and runs to the end. XOR
    // with a value that is not zero changes every byte, so no block in that range can stay intact
    // by chance.
    const size_t at = bytes.size() > 4096 ? 4096 : bytes.size() / 2;
    for (size_t i = at; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    f.seekp(0);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    bbt_test_handler_calls = 0;
    errstack_t *opened = make(2);
    // The damage may be met by the open or only by the read, and the test accepts either. What
    // must hold in both cases is checked after the branch: marked corrupt, and the handler called
    // once.
    if (opened == nullptr) {
        dun_blob_store_t *store = open_first();
        if (store != nullptr) {
            dun_blob_blocklet_list_t *back = nullptr;
            uint64_t first = 0;
            errstack_t *error = read(store, 0, &first, &back);
            ASSERT_NE(error, nullptr);
            es_destroy(error);
            dun_blob_blocklet_list_destroy(back);
            dun_blob_store_close(store);
        }
    } else {
        es_destroy(opened);
    }
    EXPECT_TRUE(dun_blob_bplus_tree_is_corrupt(tree_));
    EXPECT_EQ(bbt_test_handler_calls, 1);
}

// Follows one BLOB with two lists through its life: created with the first list, extended by the
// second, header updated, read back after a reopen, header replaced and finally deleted. An empty
// BLOB beside it shows that the index entry of a neighbour is not affected.
TEST_F(SubTree, StoresReadAndWriteListsByRecordIndex) {
    BBT_TEST_OK_ASSERT((make(1)));
    dun_blob_store_t *fresh = store_new(nullptr);
    dun_blob_blocklet_list_t *back = nullptr;
    uint64_t first = 99;
    BBT_TEST_OK_ASSERT((read(fresh, 0, &first, &back)));
    // A BLOB without lists reads as an empty list, not as an error.
    EXPECT_EQ(dun_blob_blocklet_list_get_count(back), 0u);
    dun_blob_blocklet_list_destroy(back);
    dun_blob_store_close(fresh);

    const uint64_t n = 40;
    const uint64_t m = 25;
    dun_blob_blocklet_list_t *a = bbt_test_list(n, 0, 1);
    // Starts at record 40, just where `a` ends, so the two together cover records 0 to 64.
    dun_blob_blocklet_list_t *b = bbt_test_list(m, n, 500);
    dun_blob_store_t *store = store_new(a);
    // A list has to begin where the stored ones end. Record 40 is accepted; the next write at
    // record 20 falls inside `a` and is refused, and the reads below show that the refusal changed
    // nothing.
    BBT_TEST_OK_ASSERT((dun_blob_store_write_blocklets(store, n, b, log_.get())));
    errstack_t *error = dun_blob_store_write_blocklets(store, n / 2, b, log_.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), DUN_ERROR_STORE_FILE);
    es_destroy(error);
    dun_blob_header_t *header = dun_blob_store_get_header(store);
    // 65 records of 100 each make 6500, the value the index must show after the reopen.
    dun_blob_header_set_length(header, (n + m) * 100);
    BBT_TEST_OK_ASSERT((dun_blob_store_update_header(store, header, false, log_.get())));
    dun_blob_header_destroy(header);
    dun_blob_store_close(store);

    // Read back through a store opened from the index, out of order.
    BBT_TEST_OK_ASSERT((make(1)));
    dun_blob_bplus_iterator_t *it = nullptr;
    BBT_TEST_OK_ASSERT((dun_blob_bplus_iterator_create(tree_, DUN_BLOB_BPLUS_ITERATE_ALL, DUN_BLOB_BPLUS_FORWARD,
                                                     nullptr, log_.get(), &it)));
    BBT_TEST_OK_ASSERT(dun_blob_bplus_iterator_advance(it, log_.get()));   // past the fresh BLOB
    dun_blob_header_t *indexed = nullptr;
    BBT_TEST_OK_ASSERT((dun_blob_bplus_iterator_read_header(it, log_.get(), &indexed)));
    EXPECT_EQ(dun_blob_header_get_length(indexed), (n + m) * 100);
    dun_blob_header_destroy(indexed);
    BBT_TEST_OK_ASSERT((dun_blob_bplus_iterator_open_store(it, log_.get(), &store)));
    dun_blob_bplus_iterator_destroy(it);
    // Each read asks for `record` and must get the whole list containing it, with `first` as that
    // list's start. Record 39 is the last of `a`, so the result starts at 0; 64 is the last of
    // `b`, which starts at 40. Record 65 is one past the end and gives an empty list with `first`
    // equal to the record asked for.
    struct Case {
        uint64_t record;
        uint64_t first;
        const dun_blob_blocklet_list_t *want;
    } cases[] = {{n, n, b}, {n - 1, 0, a}, {0, 0, a}, {n + m - 1, n, b}, {n + m, n + m, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        BBT_TEST_OK_ASSERT((read(store, c.record, &first, &back)));
        EXPECT_EQ(first, c.first);
        if (c.want != nullptr) {
            EXPECT_TRUE(dun_blob_blocklet_list_equal(back, c.want));
        } else {
            EXPECT_EQ(dun_blob_blocklet_list_get_count(back), 0u);
        }
        dun_blob_blocklet_list_destroy(back);
    }

    // A header replacement keeps the lists with the one element that remains.
    header = dun_blob_store_get_header(store);
    dun_blob_header_set_cluster_statistics(header, 2, 1, 500);
    BBT_TEST_OK_ASSERT((dun_blob_store_replace_header(store, header, log_.get())));
    dun_blob_header_destroy(header);
    // The same open store goes on working after the replacement, and record 40 still leads to `b`.
    BBT_TEST_OK_ASSERT((read(store, n, &first, &back)));
    EXPECT_TRUE(dun_blob_blocklet_list_equal(back, b));
    dun_blob_blocklet_list_destroy(back);
    // The count shows that the entry was replaced, not added beside the old one. The replacement's
    // working file must not stay behind either.
    EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(tree_, log_.get()), 2u);
    EXPECT_FALSE(bbt_test_exists(sub(1) + "blob_replace.dat"));

    bool deleted = false;
    // A deleted store is not closed afterwards; elsewhere in these tests close is called only when
    // delete reports false.
    BBT_TEST_OK_ASSERT((dun_blob_store_delete(store, log_.get(), &deleted)));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(tree_, log_.get()), 1u);
    dun_blob_blocklet_list_destroy(a);
    dun_blob_blocklet_list_destroy(b);
}

// The heap's own checksum or the list's MD5 catches it, whichever reads it first.
TEST_F(SubTree, AListWhoseLastByteChangedFailsWithCodeSix) {
    BBT_TEST_OK_ASSERT((make(1)));
    dun_blob_blocklet_list_t *a = bbt_test_list(30, 0, 77);
    dun_blob_store_close(store_new(a));
    close();
    // The serialised form is used as a search pattern to find where the list lies in the data
    // file. This relies on the list being stored there as one unbroken run of the same bytes. They
    // are copied into a string because the block is destroyed next.
    block_t *serialised = dun_blob_blocklet_list_serialise(a);
    const std::string want(static_cast<const char *>(block_get_address(serialised)), block_get_length(serialised));
    block_destroy(serialised);
    const std::string data = sub(1) + "blob_data.dat";
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(want);
    ASSERT_NE(at, std::string::npos);
    // The last byte of the run is at its start plus its length minus one. Flipping one bit there
    // is the smallest change possible, and it lies at the end, where a check that stops short
    // would miss it.
    f.seekp(static_cast<std::streamoff>(at + want.size() - 1));
    f.put(static_cast<char>(want.back() ^ 0x01));
    f.close();

    // The open still succeeds, because the damaged list is only met when the store reads it.
    BBT_TEST_OK_ASSERT((make(1)));
    dun_blob_store_t *store = open_first();
    dun_blob_blocklet_list_t *back = nullptr;
    uint64_t first = 0;
    errstack_t *error = read(store, 0, &first, &back);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), DUN_ERROR_CORRUPT);
    es_destroy(error);
    dun_blob_blocklet_list_destroy(back);
    dun_blob_store_close(store);
    dun_blob_blocklet_list_destroy(a);
}

// A change of the BLOB reference count alone rewrites the heap's record only when the setting
// says reference counts are kept there.
TEST_F(SubTree, ReferenceCountChangesAndTheHeap) {
    for (int64_t in_heap : {0, 1}) {
        SCOPED_TRACE(in_heap);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_StoreBlobReferenceCountsInHeap, in_heap);
        BBT_TEST_OK_ASSERT((make(1)));
        dun_blob_store_t *store = store_new(nullptr);
        dun_blob_header_t *header = dun_blob_store_get_header(store);
        dun_blob_header_set_reference_counts(header, 5, 1);
        // The statistics object lives for the whole test and counts on across sub-trees, so only
        // the difference around the update means anything.
        const int64_t before = dun_statistics_get(statistics_.get(), DUN_STAT_BLOB_TREE_DISK_HEAP_WRITES);
        BBT_TEST_OK_ASSERT((dun_blob_store_update_header(store, header, false, log_.get())));
        const int64_t writes = dun_statistics_get(statistics_.get(), DUN_STAT_BLOB_TREE_DISK_HEAP_WRITES) - before;
        if (in_heap == 0) {
            EXPECT_EQ(writes, 0);
        } else {
            EXPECT_GT(writes, 0);
        }
        dun_blob_header_destroy(header);
        dun_blob_store_close(store);
        BBT_TEST_OK_ASSERT((make(1)));
        store = open_first();
        header = dun_blob_store_get_header(store);
        // The new count survives the reopen in both rounds. With the setting at 0 the update wrote
        // nothing to the heap, so leaving that write out loses no count.
        EXPECT_EQ(dun_blob_header_get_blob_reference_count(header), 5u);
        dun_blob_header_destroy(header);
        dun_blob_store_close(store);
        close();
        // The next round must start without this BLOB, otherwise open_first() would find the old
        // one instead of its own.
        kestran::test::remove_tree(dir_.path() + "/blobs");
    }
}

// An index written with 81-byte user data (version-2 headers in the old form) is upgraded at
// open: every header reads as before, and the new index's node size goes to setting 73.
TEST_F(SubTree, AnOldIndexIsUpgradedAtOpen) {
    const std::string path = sub(4);
    mkdir(root_.c_str(), 0755);
    mkdir(path.c_str(), 0755);
    uint64_t size = 0;
    // The key size of 16 and the user data size of 81 must match the blocks built below: a tag and
    // an old-form header.
    BBT_TEST_OK_ASSERT(trm_strand_system_create(path.c_str(), nullptr, nullptr, "blob", 16, 81, 4096, 1024, 16, 4,
                                                nullptr, nullptr, log_.get(), &size));
    trm_strand_system_t *system = nullptr;
    BBT_TEST_OK_ASSERT(trm_strand_system_open(&system, path.c_str(), nullptr, "blob", 16, "old", 16, 16, 1024, 16, 4,
                                              nullptr, nullptr, log_.get()));
    for (uint32_t i = 1; i <= 3; ++i) {
        uint8_t fixed[81] = {};
        dun_put_be64(fixed + 8, 1000 * i);   // length
        dun_put_be32(fixed + 24, i);         // references
        dun_put_be64(fixed + 41, i);         // sequence number
        uint8_t tag[16] = {};
        dun_put_be32(tag + 4, 4);
        dun_put_be64(tag + 8, i);
        // The record in the data file is the 81-byte header, the 16-byte tag and an MD5 of those
        // 97 bytes, 113 bytes in all.
        uint8_t record[81 + 16 + 16];
        memcpy(record, fixed, 81);
        memcpy(record + 81, tag, 16);
        sf_md5_buffer(record, 97, record + 97);
        block_t key, user, data;
        block_set(&key, tag, 16);
        block_set(&user, fixed, 81);
        block_set(&data, record, sizeof record);
        array_t *blocks = array_create(sizeof(block_t));
        array_append(blocks, &data);
        trm_strand_t *strand = nullptr;
        BBT_TEST_OK_ASSERT(trm_strand_create_and_flush(system, &key, &user, blocks, log_.get(), &strand));
        trm_strand_close(strand);
        array_destroy(blocks);
    }
    // The files have to be closed here before the sub-tree opens the same ones below.
    BBT_TEST_OK_ASSERT(trm_strand_system_close(system, log_.get(), &size));

    // 1 serves as a marker: the check after the open passes only if the upgrade has stored a
    // larger value over it.
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBIndexBplusNodeSize_, 1);
    BBT_TEST_OK_ASSERT(make(4));
    EXPECT_GT(dun_settings_get_integer(settings_.get(), DUN_SETTING_BLOBIndexBplusNodeSize_), 1);
    dun_blob_bplus_iterator_t *it = nullptr;
    BBT_TEST_OK_ASSERT(dun_blob_bplus_iterator_create(tree_, DUN_BLOB_BPLUS_ITERATE_ALL, DUN_BLOB_BPLUS_FORWARD,
                                                      nullptr, log_.get(), &it));
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_FALSE(dun_blob_bplus_iterator_is_end(it));
        dun_blob_header_t *header = nullptr;
        BBT_TEST_OK_ASSERT(dun_blob_bplus_iterator_read_header(it, log_.get(), &header));
        // The upgrade changes the index's form, not the version of the headers in it. They still
        // report 2 until one of them is updated.
        EXPECT_EQ(dun_blob_header_get_version(header), 2u);
        EXPECT_EQ(dun_blob_header_get_length(header), 1000u * i);
        EXPECT_EQ(dun_blob_header_get_blocklet_reference_count(header), i);
        EXPECT_EQ(dun_blob_header_get_sequence_number(header), i);
        dun_blob_header_destroy(header);
        // The data's record is still the old one, and a store reads it (no lists).
        dun_blob_store_t *store = nullptr;
        BBT_TEST_OK_ASSERT(dun_blob_bplus_iterator_open_store(it, log_.get(), &store));
        dun_blob_blocklet_list_t *back = nullptr;
        uint64_t first = 0;
        BBT_TEST_OK_EXPECT(read(store, 0, &first, &back));
        dun_blob_blocklet_list_destroy(back);
        dun_blob_store_close(store);
        BBT_TEST_OK_ASSERT(dun_blob_bplus_iterator_advance(it, log_.get()));
    }
    dun_blob_bplus_iterator_destroy(it);
    uint8_t tag[16];
    BBT_TEST_OK_EXPECT(dun_blob_bplus_tree_next_sequence_tag(tree_, log_.get(), tag));
    // The largest stored sequence number, 3, was recovered from the upgraded index, so 4 comes
    // next.
    EXPECT_EQ(dun_get_be64(tag + 8), 4u);

    // An update of an old-version header replaces its record with a current one.
    dun_blob_store_t *store = open_first();
    dun_blob_header_t *header = dun_blob_store_get_header(store);
    // Only the length changes. The reference count is left alone so that the end of the test can
    // show that the old header's other values are carried over.
    dun_blob_header_set_length(header, 777);
    BBT_TEST_OK_ASSERT(dun_blob_store_update_header(store, header, false, log_.get()));
    dun_blob_header_destroy(header);
    dun_blob_store_close(store);
    BBT_TEST_OK_ASSERT(make(4));
    // Still three after the reopen: the current record took the old one's place.
    EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(tree_, log_.get()), 3u);
    store = open_first();
    header = dun_blob_store_get_header(store);
    // The update wrote the header in version 3, with the new length and the reference count of 1
    // from the old record.
    EXPECT_EQ(dun_blob_header_get_version(header), 3u);
    EXPECT_EQ(dun_blob_header_get_length(header), 777u);
    EXPECT_EQ(dun_blob_header_get_blocklet_reference_count(header), 1u);
    dun_blob_header_destroy(header);
    dun_blob_store_close(store);
}

// Strand-system codes and the store codes they reach the caller with.
TEST(SubTreeErrors, TheErrorMap) {
    const struct {
        int32_t strand;
        int32_t store;
    } cases[] = {{201, DUN_ERROR_STORE_FILE}, {333, DUN_ERROR_STORE_FILE}, {211, DUN_ERROR_CORRUPT},
                 {312, DUN_ERROR_CORRUPT},    {371, DUN_ERROR_CORRUPT},    {212, DUN_ERROR_NEWER_PROGRAM},
                 {213, DUN_ERROR_OLDER_PROGRAM}, {223, DUN_ERROR_NO_SPACE}, {224, DUN_ERROR_RESOURCES},
                 {231, DUN_ERROR_BLOB_NOT_FOUND}, {251, DUN_ERROR_TERMINATING}, {12345, DUN_ERROR_TAG_ARGUMENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.strand);
        // The mapping takes over the error it is given; only the result is destroyed here. Several
        // strand codes share one store code, so the original code cannot be told from the result.
        errstack_t *error = dun_blob_bplus_tree_map_error(es_create(c.strand, "strand"), true);
        EXPECT_EQ(es_get_code(error), c.store);
        es_destroy(error);
    }
}

using SubTreeDeathTest = SubTree;
TEST_F(SubTreeDeathTest, AFullHashMismatchCannotBeWritten) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, so it builds its own sub-tree and store before it reaches the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BBT_TEST_OK_ASSERT((make(1)));
    dun_blob_store_t *store = store_new(nullptr);
    dun_blob_header_t *header = dun_blob_store_get_header(store);
    dun_blob_header_set_flag(header, log_.get(), DUN_BLOB_FLAG_FULL_HASH, true);
    // The statement runs only in the child. The parent's store and header are untouched, which is
    // why they are still released normally below.
    EXPECT_DEATH(dun_blob_store_update_header(store, header, false, log_.get()), "Incompatible BLOB header.");
    dun_blob_header_destroy(header);
    dun_blob_store_close(store);
}

}  // namespace
}  // namespace blob_bplus_tree_test

#undef BBT_TEST_OK_ASSERT
#undef BBT_TEST_OK_EXPECT
