// The BLOB tree: the old-layout conversion and its resumable states, sub-trees added on demand
// and their limit, a new sub-tree's files whole on disk before its count names them, corrupt
// sub-trees taken out of service, the store commit (twins, collisions, sequence tags, undecided
// examinations), the query, and scans of a sub-tree out of service.
#include "dunmere/lib/dun_blob_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/lib/blob_tree_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace blob_tree_test {
namespace {

bool btree_test_is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> btree_test_names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class BlobTree : public BlobTreeFixture {
protected:
    // Makes an old-layout strand system in `directory` (which must not exist yet).
    void old_layout(const std::string &directory) {
        BTREE_TEST_OK(dun_blob_bplus_tree_create_files(directory.c_str(), 0, settings_.get(), log_.get(),
                                                       statistics_.get()));
    }
};

// Each directory state a conversion can start from, or be cut short in, ends with the strand
// system in blobs/00000000/, no blobs_tmp/ and state 31 at 1.
TEST_F(BlobTree, ConversionOfTheOldLayoutResumesFromEveryState) {
    struct Case {
        const char *name;
        bool old_in_blobs;   // blobs/ holds the old strand system
        bool old_in_tmp;     // blobs_tmp/ holds it (cut short after the first rename)
        bool blobs_dir;      // blobs/ exists (empty) besides
        bool continuing;     // "BLOB tree upgrade continuing." is logged
    } cases[] = {
        {"old layout", true, false, false, false},
        {"after the first rename", false, true, false, true},
        {"after the directory was made again", false, true, true, true},
        {"no BLOB directory at all", false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestran::test::remove_tree(dir_.path() + "/blobs");
        kestran::test::remove_tree(dir_.path() + "/blobs_tmp");
        states_.reset(dun_states_create());
        const size_t lines = log_.lines().size();
        if (c.old_in_blobs) old_layout(blob_dir_);
        if (c.old_in_tmp) old_layout(dir_.path() + "/blobs_tmp/");
        if (c.blobs_dir) mkdir(blob_dir_.c_str(), 0700);
        BTREE_TEST_OK(create_tree());
        EXPECT_EQ(dun_states_get(states_.get(), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
        EXPECT_FALSE(btree_test_is_dir(dir_.path() + "/blobs_tmp"));
        const bool had_data = c.old_in_blobs || c.old_in_tmp;
        EXPECT_EQ(btree_test_is_dir(sub_dir(0)), had_data);
        if (had_data) {
            EXPECT_EQ(btree_test_names(blob_dir_), std::vector<std::string>{"00000000"});
            EXPECT_FALSE(btree_test_names(sub_dir(0)).empty());
        }
        size_t continuing = 0;
        for (size_t i = lines; i < log_.lines().size(); ++i) {
            continuing += log_.lines()[i].text == "BLOB tree upgrade continuing." ? 1 : 0;
        }
        EXPECT_EQ(continuing, c.continuing ? 1u : 0u);
        // The tree opens: a sub-tree with no files at all is made empty.
        BTREE_TEST_OK(dun_blob_tree_open(tree_));
        BTREE_TEST_OK(store(0, tag(1)));
        EXPECT_EQ(blob_count(), 1u);
        close();
    }
}

TEST_F(BlobTree, ConversionFromAnInconsistentStateTouchesNothing) {
    old_layout(sub_dir(0) + "/");
    old_layout(dir_.path() + "/blobs_tmp/");
    const auto before = btree_test_names(blob_dir_);
    const auto tmp_before = btree_test_names(dir_.path() + "/blobs_tmp");
    Error error(create_tree());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    EXPECT_NE(error.text().find("upgrade started from an inconsistent state"), std::string::npos);
    EXPECT_EQ(btree_test_names(blob_dir_), before);
    EXPECT_EQ(btree_test_names(dir_.path() + "/blobs_tmp"), tmp_before);
    EXPECT_EQ(dun_states_get(states_.get(), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), 0);
}

TEST_F(BlobTree, OpenRefusalsAndTheSubTreeLimit) {
    make(2);
    {
        Error again(dun_blob_tree_open(tree_));
        EXPECT_EQ(again.code(), DUN_ERROR_LOCKED);
        EXPECT_NE(again.text().find("BLOB tree is already open."), std::string::npos);
    }
    close();
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 1);
    Error lowered(create_tree());
    EXPECT_EQ(lowered.code(), DUN_ERROR_CORRUPT);
    EXPECT_NE(lowered.text().find("BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees."),
              std::string::npos);

    // Sub-trees on demand stop at the maximum instead of spinning there.
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 4);
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    BTREE_TEST_OK(dun_blob_tree_ensure_sub_trees(tree_, log_.get(), 3));
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 3u);
    Error beyond(dun_blob_tree_ensure_sub_trees(tree_, log_.get(), 6));
    EXPECT_EQ(beyond.code(), DUN_ERROR_BAD_VALUE);
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 4u);
    EXPECT_EQ(dun_states_get(states_.get(), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), 4);
    BTREE_TEST_OK(dun_blob_tree_create_sub_tree(tree_, log_.get()));
    EXPECT_TRUE(log_.has("BLOB tree reached the maximum allowable number of sub-trees (4)."));
    EXPECT_TRUE(btree_test_is_dir(sub_dir(3)));
    BTREE_TEST_OK(store(3, tag(9)));
    EXPECT_EQ(blob_count(), 1u);
}

// Sub-tree directories beyond the count at open: the next one with both its files is adopted
// (with the BLOB a program that counted it too late had committed into it), a later one or
// one without its files is set aside; the count is what the tree holds.
TEST_F(BlobTree, DirectoriesBeyondTheCountAreAdoptedOrSetAside) {
    make(2);
    BTREE_TEST_OK(store(1, tag(5)));
    close();
    // The count as a crash could leave it after sub-tree 1 took its BLOB; then a sub-tree made
    // whole beyond it, and two directories that a creation cut short left without files.
    dun_states_set(states_.get(), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT, 1);
    BTREE_TEST_OK(dun_blob_bplus_tree_create_files((sub_dir(2) + "/").c_str(), 2, settings_.get(), lg_, nullptr));
    ASSERT_EQ(mkdir(sub_dir(3).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sub_dir(9).c_str(), 0700), 0);
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 3u);
    EXPECT_EQ(dun_states_get(states_.get(), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), 3);
    EXPECT_EQ(reference_sum(tag(5)), 1u);
    EXPECT_TRUE(log_.has("BLOB tree adopted sub-tree 0x00000001, which its sub-tree count left out."));
    EXPECT_TRUE(log_.has("BLOB tree adopted sub-tree 0x00000002, which its sub-tree count left out."));
    EXPECT_EQ(btree_test_names(blob_dir_), (std::vector<std::string>{"00000000", "00000001", "00000002",
                                                                       "00000003_orphan", "00000009_orphan"}));
    // The next sub-tree takes the number the set-aside directory had.
    BTREE_TEST_OK(dun_blob_tree_create_sub_tree(tree_, log_.get()));
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 4u);
    EXPECT_TRUE(btree_test_is_dir(sub_dir(3)));
}

// A creation that fails leaves the count as it was, and the next one goes ahead: the files
// of a failed attempt are set aside rather than blocking it with "already exists".
TEST_F(BlobTree, AFailedSubTreeCreationLeavesTheCountAndTheNextOneWorks) {
    // States in a file, as a pool's: the count is written before the sub-tree is used.
    const std::string admin = dir_.path() + "/admin";
    ASSERT_EQ(mkdir(admin.c_str(), 0700), 0);
    const std::string path = admin + "/states.dat";
    BTREE_TEST_OK(dun_states_write_file(states_.get(), lg_, statistics_.get(), path.c_str(), true));
    BTREE_TEST_OK(dun_states_open(states_.get(), lg_, statistics_.get(), path.c_str(), false));
    make(1);
    auto count_on_disk = [&] {
        dun_states_t *read = dun_states_create();
        Error opened(dun_states_open(read, lg_, nullptr, path.c_str(), true));
        EXPECT_FALSE(opened) << opened.text();
        const int64_t count = dun_states_get(read, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT);
        dun_states_destroy(read);
        return count;
    };

    // The count cannot be written: no sub-tree is added and its files go aside.
    ASSERT_EQ(rename(admin.c_str(), (admin + "_gone").c_str()), 0);
    Error unwritten(dun_blob_tree_create_sub_tree(tree_, lg_));
    EXPECT_TRUE(unwritten);
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 1u);
    EXPECT_EQ(dun_states_get(states_.get(), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
    EXPECT_FALSE(btree_test_is_dir(sub_dir(1)));
    EXPECT_TRUE(btree_test_is_dir(sub_dir(1) + "_orphan"));
    ASSERT_EQ(rename((admin + "_gone").c_str(), admin.c_str()), 0);

    // A directory left in the way (a creation cut short) does not stop the next add.
    ASSERT_EQ(mkdir(sub_dir(1).c_str(), 0700), 0);
    BTREE_TEST_OK(dun_blob_tree_create_sub_tree(tree_, lg_));
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 2u);
    EXPECT_EQ(count_on_disk(), 2);
    EXPECT_TRUE(btree_test_is_dir(sub_dir(1) + "_orphan1"));
    BTREE_TEST_OK(store(1, tag(7)));
    EXPECT_EQ(reference_sum(tag(7)), 1u);
}

// A new sub-tree's files are whole on disk when their creation returns, before the count that
// names them is raised: a power cut at the next file call leaves files that open without a
// repair, whatever part of the unsynced writes it keeps (one fixed seed per case).
TEST_F(BlobTree, ANewSubTreesFilesAreWholeOnDiskWhenTheirCreationReturns) {
    namespace crash = kestran::test::crash;
    auto create = [&](const dunmere_test::CrashDir &dir) {
        return dun_blob_bplus_tree_create_files((dir / "00000001/").c_str(), 1, settings_.get(), lg_, nullptr);
    };
    uint64_t calls = 0;
    {
        const dunmere_test::CrashDir dir("subtree-create");
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), 0, crash::Action::kill, 0});
            errstack_t *error = create(dir);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return error == nullptr ? 0 : 2;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
    }
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const dunmere_test::CrashDir dir("subtree-create");
        const trelmoor_test::ChildResult cut = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), calls + 1, crash::Action::kill, seed});
            if (errstack_t *error = create(dir)) {
                es_destroy(error);
                return 2;
            }
            trelmoor_test::report(fd, "created");
            kestran::test::write_file(dir / "next", "the call the power fails at");
            return 3;
        });
        ASSERT_TRUE(cut.signalled(SIGKILL)) << cut.output;
        ASSERT_EQ(cut.output, "created");
        bool whole = false;
        BTREE_TEST_OK(dun_blob_bplus_tree_files_whole((dir / "00000001/").c_str(), 1, settings_.get(), lg_, &whole));
        EXPECT_TRUE(whole) << "seed " << seed;
    }
}

// Sub-tree 0 is out of service: new BLOBs go to 1, deletes are refused, the walks over all
// sub-trees still work, and without a work queue the repair is only logged.
TEST_F(BlobTree, CorruptSubTreeIsOutOfService) {
    BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), 2, settings_.get(), states_.get(), log_.get(),
                                                   statistics_.get()));
    break_sub_tree(0);
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    EXPECT_TRUE(dun_blob_tree_is_degraded(tree_));
    EXPECT_EQ(dun_blob_tree_get_corruption_epoch(tree_), 1);
    EXPECT_TRUE(log_.has("Unable to repair BLOB sub-tree 0x00000000: no work queue."));

    dun_blob_t *blob = nullptr;
    BTREE_TEST_OK(dun_blob_tree_new_blob(tree_, log_.get(), 8, false, &blob));
    EXPECT_EQ(dun_blob_get_sub_tree_id(blob), 1u);
    Error refused(dun_blob_tree_delete_blob(tree_, blob, log_.get()));
    EXPECT_EQ(refused.code(), DUN_ERROR_AGAIN);
    EXPECT_NE(refused.text().find("BLOB tree out of service."), std::string::npos);
    dun_blob_destroy(blob);

    BTREE_TEST_OK(dun_blob_tree_flush(tree_, log_.get(), true));
    BTREE_TEST_OK(dun_blob_tree_empty_caches(tree_, log_.get()));
    dun_blob_tree_info_t info;
    dun_blob_tree_get_info(tree_, log_.get(), &info);
    EXPECT_EQ(info.slots, 2u);
    EXPECT_EQ(info.healthy, 1u);
    EXPECT_FALSE(info.all_healthy);
    EXPECT_EQ(info.corruption_epoch, 1);

    // A scan of the broken sub-tree waits for a repair that does not come, then gives up.
    dun_blob_tree_set_repair_wait(tree_, 20);
    dun_blob_bplus_iterator_t *scan = nullptr;
    Error waited(dun_blob_tree_scan_sub_tree(tree_, log_.get(), 0, &scan));
    EXPECT_EQ(waited.code(), DUN_ERROR_AGAIN);
    EXPECT_EQ(scan, nullptr);
    BTREE_TEST_OK(dun_blob_tree_scan_sub_tree(tree_, log_.get(), 1, &scan));
    dun_blob_bplus_iterator_destroy(scan);

    // The only healthy sub-tree is being scanned and so avoided, unless nothing else will do.
    BTREE_TEST_OK(dun_blob_tree_ensure_sub_trees(tree_, log_.get(), 3));
    BTREE_TEST_OK(dun_blob_tree_scan_sub_tree(tree_, log_.get(), 1, &scan));
    BTREE_TEST_OK(dun_blob_tree_new_blob(tree_, log_.get(), 8, false, &blob));
    EXPECT_EQ(dun_blob_get_sub_tree_id(blob), 2u);
    dun_blob_destroy(blob);
    dun_blob_bplus_iterator_destroy(scan);
}

// The store commit: an identical twin adds a reference, unless nothing may be examined; another
// length under the tag is a hash collision; with sequence tags any existing tag is refused.
TEST_F(BlobTree, StoreCommitOfTwinsAndCollisions) {
    make(2);
    const Tag t = tag(0x42);
    BTREE_TEST_OK(store(0, t));
    BTREE_TEST_OK(store(1, t));
    EXPECT_EQ(blob_count(), 1u);
    EXPECT_EQ(reference_sum(t), 2u);

    const int64_t collisions = dun_statistics_get(statistics_.get(), DUN_STAT_BLOB_HASH_COLLISION_COUNT);
    Error collision(store(1, t, Content{1, 4}));
    EXPECT_EQ(collision.code(), 12);
    EXPECT_NE(collision.text().find("BLOB hash collision."), std::string::npos);
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_BLOB_HASH_COLLISION_COUNT), collisions + 1);
    EXPECT_EQ(blob_count(), 1u);

    dun_settings_set_integer(settings_.get(), DUN_SETTING_StoreMaximumBLOBsToExamine, 0);
    BTREE_TEST_OK(store(1, t));
    EXPECT_EQ(blob_count(), 2u);
    EXPECT_EQ(reference_sum(t), 3u);
}

TEST_F(BlobTree, SequenceTagsMustBeUnique) {
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
    make(1);
    const Tag t = tag(0, 7);
    BTREE_TEST_OK(store(0, t));
    Error twin(store(0, t));
    EXPECT_EQ(twin.code(), DUN_ERROR_TAG_ARGUMENT);
    EXPECT_NE(twin.text().find("BLOB tag collision."), std::string::npos);
    EXPECT_EQ(blob_count(), 1u);
}

TEST_F(BlobTree, QuerySumsInstancesUpToTheTenureThreshold) {
    make(2);
    dun_settings_set_integer(settings_.get(), DUN_SETTING_StoreMaximumBLOBsToExamine, 0);
    const Tag t = tag(0x10);
    BTREE_TEST_OK(store(0, t, Content{5, 3}, 2));
    BTREE_TEST_OK(store(1, t, Content{5, 3}, 3));
    bool found = false;
    uint64_t sum = 0, length = 0, address = 0;
    uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
    BTREE_TEST_OK(dun_blob_tree_query_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, log_.get(), &found, &sum, &length,
                                           &flags, &unique, &lowest, &highest, &address));
    EXPECT_TRUE(found);
    EXPECT_EQ(sum, 5u);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(unique, 3u);
    EXPECT_EQ(lowest, 5u);
    EXPECT_EQ(highest, 7u);
    EXPECT_NE(address, ~uint64_t{0});
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTenureThreshold_, 4);
    EXPECT_EQ(reference_sum(t), 4u);
    EXPECT_EQ(reference_sum(tag(0x11)), 0u);
}

// Find prefers an instance without "Possibly Corrupt"; open_blob reaches one instance by its
// first address.
TEST_F(BlobTree, FindPrefersASoundInstanceAndOpenReachesOneByAddress) {
    make(2);
    dun_settings_set_integer(settings_.get(), DUN_SETTING_StoreMaximumBLOBsToExamine, 0);
    const Tag t = tag(0x61);
    dun_blob_t *suspect = write(0, t, Content{3, 2});
    dun_blob_set_flag(suspect, lg_, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    BTREE_TEST_OK(dun_blob_tree_store_blob(tree_, nullptr, false, suspect, DUN_BLOB_LOCK_WRITE, lg_));
    const uint64_t suspect_address = dun_blob_get_data_address(suspect);
    dun_blob_destroy(suspect);
    BTREE_TEST_OK(store(1, t, Content{3, 2}));

    dun_blob_t *found = nullptr;
    bool maybe_better = true;
    BTREE_TEST_OK(dun_blob_tree_find_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, false, DUN_BLOB_TREE_PARTIAL, lg_,
                                          &maybe_better, &found));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(dun_blob_get_sub_tree_id(found), 1u);
    EXPECT_FALSE(maybe_better);
    dun_blob_destroy(found);
    BTREE_TEST_OK(dun_blob_tree_find_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, true, DUN_BLOB_TREE_COMPLETE, lg_,
                                          nullptr, &found));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(dun_blob_get_sub_tree_id(found), 0u);
    dun_blob_destroy(found);
    BTREE_TEST_OK(dun_blob_tree_find_blob(tree_, tag(0x62).data(), DUN_BLOB_LOCK_READ, false, DUN_BLOB_TREE_COMPLETE,
                                          lg_, nullptr, &found));
    EXPECT_EQ(found, nullptr);

    dun_blob_t *opened = nullptr;
    BTREE_TEST_OK(dun_blob_tree_open_blob(tree_, t.data(), suspect_address, 0, DUN_BLOB_LOCK_WRITE, lg_, &opened));
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(dun_blob_get_flag(opened, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    dun_blob_destroy(opened);
    Error missing(dun_blob_tree_open_blob(tree_, t.data(), suspect_address + 1, 0, DUN_BLOB_LOCK_WRITE, lg_, &opened));
    EXPECT_EQ(missing.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_EQ(opened, nullptr);
    // The tag is free again after the failed open.
    EXPECT_TRUE(dun_blob_tree_try_lock_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE));
    dun_blob_tree_unlock_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE);
}

// A blocklet reader that answers from a script: an error code, or whether the data agree.
struct ScriptedReader {
    int32_t code = 0;
    bool equal = true;
    int calls = 0;
    static errstack_t *compare(void *context, uint32_t, uint32_t, uint64_t, uint32_t, uint64_t, log_t *, bool *equal) {
        auto *self = static_cast<ScriptedReader *>(context);
        ++self->calls;
        *equal = self->equal;
        return self->code != 0 ? es_create(self->code, "Scripted blocklet read failure.") : nullptr;
    }
    dun_blob_blocklet_reader_t reader() { return {&ScriptedReader::compare, this}; }
};

// Same tag and shape, other blocklet records: with compare data the stored data decide. A read
// that cannot tell (the sub-tree or cluster temporarily unavailable) leaves the examination
// undecided, and the new BLOB must still be saved (or refused, for sequence tags), never lost.
TEST_F(BlobTree, CompareDataDecidesAndAnUndecidedCommitIsNeverLost) {
    struct Case {
        const char *name;
        bool sequence_tags;
        int32_t code;
        bool equal;
        int32_t expected_code;
        uint64_t instances_after;
    } cases[] = {
        {"data agree: another instance", false, 0, true, 0, 2},
        {"data differ: collision", false, 0, false, 12, 1},
        {"damaged stored copy is passed over", false, DUN_ERROR_CORRUPT, false, 0, 2},
        {"undecided: saved as another instance", false, DUN_ERROR_AGAIN, false, 0, 2},
        {"undecided with sequence tags: refused", true, DUN_ERROR_AGAIN, false, DUN_ERROR_AGAIN, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close();
        kestran::test::remove_tree(dir_.path() + "/blobs");
        states_.reset(dun_states_create());
        settings_ = new_settings();
        allow_sub_trees();
        if (c.sequence_tags) dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
        make(1);
        const Tag t = tag(0x77);
        BTREE_TEST_OK(store(0, t, Content{10, 3}));
        ScriptedReader script{c.code, c.equal};
        const dun_blob_blocklet_reader_t reader = script.reader();
        Error result(store(0, t, Content{20, 3}, 1, &reader, true));
        EXPECT_GT(script.calls, 0);
        EXPECT_EQ(result.code(), c.expected_code) << result.text();
        EXPECT_EQ(blob_count(), c.instances_after);
        uint64_t sum = reference_sum(t);
        EXPECT_EQ(sum, c.instances_after);
    }
}

}  // namespace
}  // namespace blob_tree_test
