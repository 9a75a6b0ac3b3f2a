// The verify of a BLOB sub-tree and its marks; repairs through the work queue of sub-trees
// damaged on disk (directory moved away and back, data file or index deleted, a flipped heap
// byte, reference counts not trusted); and the ends of a job that could not repair: a duplicate
// that never ran, a cancelled repair and a corruption code no repair mends.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_blob_tree_repair.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "tests/dunmere/lib/blob_tree_repair_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"

namespace blob_tree_test {
namespace {

using BlobTreeRepair = BlobTreeRepairFixture;

// Flips one byte of the first occurrence of `needle` in the file: inside a header record in the
// heap, a record whose checksum no longer matches.
void flip_in_record(const std::string &path, const Tag &needle) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(std::string(needle.begin(), needle.end()));
    ASSERT_NE(at, std::string::npos) << "needle not in " << path;
    FILE *file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, static_cast<long>(at), SEEK_SET);
    fputc(static_cast<unsigned char>(bytes[at]) ^ 0x5A, file);
    fclose(file);
}

// Flips the first byte of the heap block that holds the first occurrence of `needle`: the
// block's leading marker (a heap file header of 124 bytes, then blocks of the default 1024).
void flip_block_marker(const std::string &path, const Tag &needle) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(std::string(needle.begin(), needle.end()));
    ASSERT_NE(at, std::string::npos) << "needle not in " << path;
    const size_t block = 124 + (at - 124) / 1024 * 1024;
    FILE *file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, static_cast<long>(block), SEEK_SET);
    fputc(static_cast<unsigned char>(bytes[block]) ^ 0x5A, file);
    fclose(file);
}

TEST_F(BlobTreeRepair, VerifyOfAnUnchangedSubTreeReadsNothing) {
    make(1);
    BTREE_TEST_OK(store(0, tag(1), Content{1, 3}));
    const std::string full_skip = "BLOB sub-tree 0x00000000 data verify not needed, unchanged since created or rebuilt.";
    const std::string heap_skip =
        "BLOB sub-tree 0x00000000 data index verify not needed, unchanged since created or rebuilt.";

    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), true, lg_));
    EXPECT_FALSE(log_.has(heap_skip));
    const uint64_t reads = heap_reads();
    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), true, lg_));
    EXPECT_EQ(log_.count(heap_skip), 1u);
    // Only the heap was verified: a full verify still reads.
    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), false, lg_));
    EXPECT_FALSE(log_.has(full_skip));
    const uint64_t after_full = heap_reads();
    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), false, lg_));
    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), true, lg_));
    EXPECT_EQ(log_.count(full_skip), 2u);
    EXPECT_EQ(heap_reads(), after_full);
    EXPECT_GE(after_full, reads);

    // A store changes the sub-tree: both verifies read again.
    BTREE_TEST_OK(store(0, tag(2), Content{4, 2}));
    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), true, lg_));
    BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), false, lg_));
    EXPECT_EQ(log_.count(heap_skip), 1u);
    EXPECT_EQ(log_.count(full_skip), 2u);
}

// Each case stores the same BLOBs into the only sub-tree, damages it between two opens (or while
// open, for the flipped byte), and lets the queue repair it. A new sub-tree takes stores
// meanwhile, the epoch rises by two, and the sub-tree is back in service with what survived.
TEST_F(BlobTreeRepair, RepairsThroughTheWorkQueue) {
    enum Damage { kIndexDeleted, kDataDeleted, kHeapByteFlipped, kHeaderRecordFlipped, kCountsNotTrusted };
    struct Case {
        const char *name;
        Damage damage;
        bool blobs_survive;   // the BLOBs with lists come back
    };
    const Case cases[] = {
        {"index deleted", kIndexDeleted, true},
        {"data file deleted", kDataDeleted, false},
        {"heap byte flipped", kHeapByteFlipped, true},
        // A header record whose bytes changed loses its BLOB, not the rebuild of the others.
        {"header record flipped, index deleted", kHeaderRecordFlipped, true},
        {"counts not trusted", kCountsNotTrusted, true},
    };
    const Tag lost_lists = tag(0x30);
    const Tag empty = tag(0x40);
    const Tag flipped = tag(0x50, 0xC3);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string case_dir = dir_.path() + "/case" + std::to_string(round++);
        ASSERT_EQ(mkdir(case_dir.c_str(), 0700), 0);
        blob_dir_ = case_dir + "/blobs/";
        states_.reset(dun_states_create());
        dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTenureThreshold_, 4294967295);
        make(1);
        for (uint8_t i = 0; i < 5; ++i) BTREE_TEST_OK(store(0, tag(0x10, i), Content{10u * i + 1, 3u + i}));
        BTREE_TEST_OK(store(0, empty, Content{1, 0}));
        BTREE_TEST_OK(store(0, flipped, Content{90, 2}));
        store_without_lists(0, lost_lists, 3);
        close();

        if (c.damage == kDataDeleted) {
            ASSERT_EQ(unlink(data_file(0).c_str()), 0);
        }
        if (c.damage == kIndexDeleted) break_sub_tree(0);
        if (c.damage == kCountsNotTrusted) {
            break_sub_tree(0);
            dun_states_set(states_.get(), DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
            dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTenureThreshold_, 7);
        }
        if (c.damage == kHeapByteFlipped) flip_block_marker(data_file(0), flipped);
        if (c.damage == kHeaderRecordFlipped) {
            flip_in_record(data_file(0), flipped);
            break_sub_tree(0);
        }
        open_with_queue(0, true);
        if (c.damage == kHeapByteFlipped) {
            EXPECT_FALSE(dun_blob_tree_is_degraded(tree_));
            Error found(dun_blob_bplus_tree_verify(sub(0), false, lg_));
            EXPECT_EQ(found.code(), DUN_ERROR_AGAIN) << found.text();
        }
        EXPECT_TRUE(dun_blob_tree_is_degraded(tree_));
        EXPECT_EQ(dun_blob_tree_get_corruption_epoch(tree_), 1);
        release();
        wait_repairs();
        EXPECT_EQ(dun_blob_tree_get_corruption_epoch(tree_), 2);
        EXPECT_TRUE(dun_blob_bplus_tree_is_available(sub(0)));
        EXPECT_TRUE(log_.has("BLOB sub-tree 0x00000000 repair succeeded."));
        // The only sub-tree went out of service: the repair added one for stores.
        EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 2u);
        BTREE_TEST_OK(store(1, tag(0x70), Content{70, 1}));

        const uint32_t expected_references =
            c.damage == kCountsNotTrusted ? 7u : 1u;
        for (uint8_t i = 0; i < 5; ++i) {
            const Tag t = tag(0x10, i);
            EXPECT_EQ(read_back(t, Content{10u * i + 1, 3u + i}), c.blobs_survive ? expected_references : 0u);
        }
        EXPECT_EQ(read_back(empty, Content{1, 0}), c.blobs_survive ? expected_references : 0u);
        EXPECT_EQ(read_back(lost_lists, Content{1, 0}), 0u);
        const bool flipped_survives =
            c.blobs_survive && c.damage != kHeapByteFlipped && c.damage != kHeaderRecordFlipped;
        EXPECT_EQ(read_back(flipped, Content{90, 2}), flipped_survives ? expected_references : 0u);
        EXPECT_EQ(dun_states_get(states_.get(), DUN_STATES_BLOB_REFERENCE_COUNTS_INVALID),
                  c.damage == kCountsNotTrusted ? 1 : 0);
        // The repaired sub-tree verifies without reading: a repair sets both marks.
        BTREE_TEST_OK(dun_blob_bplus_tree_verify(sub(0), false, lg_));
        EXPECT_TRUE(log_.has("BLOB sub-tree 0x00000000 data verify not needed, unchanged since created or rebuilt."));

        // What was rebuilt is on disk: another open finds it without a repair.
        reopen_plain();
        EXPECT_FALSE(dun_blob_tree_is_degraded(tree_));
        EXPECT_EQ(read_back(tag(0x10, 4), Content{41, 7}), c.blobs_survive ? expected_references : 0u);
        EXPECT_EQ(read_back(tag(0x70), Content{70, 1}), 1u);
        shut();
        if (HasFailure()) return;
    }
}

// The rules for each chain the heap scan offers: what is no header record is skipped (not an
// error that would fail every rebuild), as are a BLOB being deleted and one whose lists are
// gone; a BLOB without blocklets needs none; untrusted counts give tenure.
TEST_F(BlobTreeRepair, RecordCallbackKeepsOnlyWholeBlobs) {
    struct Case {
        const char *name;
        bool garbage;
        uint32_t blob_references;
        uint32_t blocklets;
        bool more;
        bool trusted;
        bool kept;
        uint32_t references_kept;
    };
    const Case cases[] = {
        {"no header record", true, 1, 0, false, true, false, 0},
        {"being deleted", false, 0, 2, true, true, false, 0},
        {"lists lost", false, 1, 3, false, true, false, 0},
        {"no blocklets", false, 2, 0, false, true, true, 2},
        {"with lists", false, 3, 3, true, true, true, 3},
        {"counts not trusted", false, 3, 3, true, false, true, 9},
    };
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTenureThreshold_, 9);
    make(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dun_states_set(states_.get(), DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, c.trusted ? 1 : 0);
        dun_blob_bplus_repair_t *repair = dun_blob_bplus_repair_create(sub(0));
        dun_blob_header_t *header = dun_blob_header_create(settings_.get());
        const Tag t = tag(0x61, static_cast<uint8_t>(c.blocklets));
        dun_blob_header_set_tag(header, t.data());
        for (uint32_t i = 0; i < c.blocklets; ++i) dun_blob_header_add_blocklet(header, uint64_t{i} * 100, 0, 100, 100);
        dun_blob_header_set_reference_counts(header, c.blob_references, c.blob_references);
        block_t *record = nullptr;
        block_t *fixed = nullptr;
        dun_blob_header_serialise(header, false, &record, &fixed);
        if (c.garbage) memset(block_get_address(record), 0x33, block_get_length(record));
        block_t key;
        block_t user_data;
        block_set(&key, nullptr, 0);
        block_set(&user_data, nullptr, 0);
        bool keep = !c.kept;
        BTREE_TEST_OK(dun_blob_bplus_repair_record(repair, &keep, &key, &user_data, record, 4096, c.more, lg_));
        EXPECT_EQ(keep, c.kept);
        if (keep) {
            ASSERT_EQ(block_get_length(&key), width());
            EXPECT_EQ(Tag(static_cast<uint8_t *>(block_get_address(&key)),
                          static_cast<uint8_t *>(block_get_address(&key)) + width()),
                      t);
            dun_blob_header_t *back = nullptr;
            block_t tag_block;
            block_set(&tag_block, block_get_address(&key), width());
            BTREE_TEST_OK(dun_blob_header_read(settings_.get(), &user_data, &tag_block, 1, lg_, &back));
            EXPECT_EQ(dun_blob_header_get_blob_reference_count(back), c.references_kept);
            EXPECT_EQ(dun_blob_header_get_blocklet_reference_count(back), c.blob_references);
            EXPECT_EQ(dun_blob_header_get_blocklet_count(back), c.blocklets);
            dun_blob_header_destroy(back);
        }
        block_free_data(&key);
        block_free_data(&user_data);
        block_destroy(record);
        block_destroy(fixed);
        dun_blob_header_destroy(header);
        dun_blob_bplus_repair_destroy(repair);
    }
    EXPECT_TRUE(log_.has("BLOB sub-tree 0x00000000 repair not recovering partially deleted BLOB " +
                         std::string("61") + std::string(2 * (width() - 2), '0') + "02 at address 4096."));
}

// A directory that goes away while the sub-tree is open and comes back whole is reattached: the
// sub-tree returns to service without a rebuild.
TEST_F(BlobTreeRepair, DirectoryMovedAwayAndBackIsReattached) {
    open_with_queue(1, true);
    BTREE_TEST_OK(store(0, tag(1), Content{5, 4}));
    const std::string away = dir_.path() + "/away";
    ASSERT_EQ(rename(sub_dir(0).c_str(), away.c_str()), 0);
    Error missing(dun_blob_bplus_tree_verify(sub(0), true, lg_));
    EXPECT_EQ(missing.code(), DUN_ERROR_AGAIN) << missing.text();
    EXPECT_TRUE(dun_blob_tree_is_degraded(tree_));
    ASSERT_EQ(rename(away.c_str(), sub_dir(0).c_str()), 0);
    release();
    wait_repairs();
    EXPECT_TRUE(log_.has("Repairing BLOB sub-tree 0x00000000 with error code 333. This may take a while."));
    EXPECT_TRUE(log_.has("BLOB sub-tree 0x00000000 repair succeeded."));
    EXPECT_FALSE(logged_at(LOG_LEVEL_WARNING, "BLOB sub-tree 0x00000000 index reported missing"));
    EXPECT_FALSE(logged_at(LOG_LEVEL_DEBUG, "Rebuilding disk heap with"));
    EXPECT_TRUE(dun_blob_bplus_tree_is_available(sub(0)));
    EXPECT_EQ(dun_blob_tree_get_corruption_epoch(tree_), 2);
    EXPECT_EQ(read_back(tag(1), Content{5, 4}), 1u);
}

// A start that fails for a reason that may pass (here one failed file call) leaves the job to be
// started again, and the next attempt repairs the sub-tree.
TEST_F(BlobTreeRepair, StartThatFailsIsTriedAgain) {
    BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), 2, settings_.get(), states_.get(), lg_,
                                                   statistics_.get()));
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    BTREE_TEST_OK(store(0, tag(1), Content{5, 3}));
    close();
    break_sub_tree(0);
    open_with_queue(0, true);
    kestran::test::crash::arm({dir_.path(), 1, kestran::test::crash::Action::fail_eio, 1});
    release();
    wait_repairs();
    const bool fired = kestran::test::crash::fired();
    kestran::test::crash::disarm();
    kestran::test::remove_tree(dir_.path() + ".undo");
    EXPECT_TRUE(fired);
    EXPECT_TRUE(logged_at(LOG_LEVEL_ERROR, "BLOB sub-tree 0x00000000 repair failed."));
    EXPECT_TRUE(log_.has("Repairing BLOB sub-tree 0x00000000. Attempt 2 with 2 work queue threads."));
    EXPECT_TRUE(dun_blob_bplus_tree_is_available(sub(0)));
    EXPECT_EQ(read_back(tag(1), Content{5, 3}), 1u);
}

// A second job of a sub-tree whose job is still queued is a duplicate the queue drops before it
// ran: it goes without an assertion, and the first job repairs the sub-tree.
TEST_F(BlobTreeRepair, DuplicateJobIsDroppedBeforeItRan) {
    BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), 2, settings_.get(), states_.get(), lg_,
                                                   statistics_.get()));
    break_sub_tree(0);
    open_with_queue(0, true);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 1u);
    dun_blob_tree_queue_repair(tree_, 0, lg_);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 1u);
    EXPECT_EQ(mutex_variable_get(tree_->total_repairs), 2u);
    EXPECT_EQ(mutex_variable_get(tree_->outstanding_repairs), 1u);
    release();
    wait_repairs();
    EXPECT_TRUE(dun_blob_bplus_tree_is_available(sub(0)));
    EXPECT_EQ(log_.count("Finalised BLOB sub-tree 0x00000000 repair on attempt 1."), 1u);
}

// A corruption code that no repair mends ends its job (logged at Error) instead of being tried
// for ever: the sub-tree stays out of service, and the queue's termination returns.
TEST_F(BlobTreeRepair, UnrepairableCodeEndsTheJob) {
    open_with_queue(2, true);
    BTREE_TEST_OK(store(0, tag(1), Content{5, 2}));
    dun_blob_bplus_tree_t *broken = sub(0);
    mutex_shared_lock(broken->mutex, MUTEX_MODE_EXCLUSIVE);
    broken->corruption_code = 999;
    broken->corruption_reported = true;
    mutex_shared_unlock(broken->mutex, MUTEX_MODE_EXCLUSIVE);
    dun_blob_tree_corruption_handler(tree_, 0, lg_);
    release();
    wait_repairs();
    EXPECT_TRUE(logged_at(LOG_LEVEL_ERROR, "BLOB sub-tree 0x00000000 repair failed."));
    EXPECT_TRUE(log_.has("Repairing BLOB sub-tree 0x00000000. Attempt 1 with 2 work queue threads."));
    EXPECT_FALSE(log_.has("Repairing BLOB sub-tree 0x00000000. Attempt 2 with 2 work queue threads."));
    EXPECT_TRUE(dun_blob_tree_is_degraded(tree_));
    EXPECT_FALSE(dun_blob_bplus_tree_is_available(sub(0)));
    EXPECT_EQ(dun_blob_tree_get_corruption_epoch(tree_), 1);
    shut();
}

// A repair cancelled because the process is ending ends its job; the sub-tree stays out of
// service. The termination flag never clears, so this runs in a child.
TEST_F(BlobTreeRepair, CancelledRepairLeavesTheSubTreeOutOfService) {
    BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), 2, settings_.get(), states_.get(), lg_,
                                                   statistics_.get()));
    break_sub_tree(0);
    trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int) {
        open_with_queue(0, true);
        ms_request_soft_terminate(SIGINT);
        release();
        const bool ended = dun_blob_tree_wait_repairs(tree_, kBlobRepairWaitMs);
        const bool out = dun_blob_tree_is_degraded(tree_) && !dun_blob_bplus_tree_is_available(sub(0));
        const bool logged = log_.has("BLOB sub-tree 0x00000000 repair cancelled. ") ||
                            logged_at(LOG_LEVEL_NOTICE, "BLOB sub-tree 0x00000000 repair cancelled.");
        shut();
        return ended && out && logged && !HasFailure() ? 0 : 1;
    });
    EXPECT_TRUE(result.exited(0)) << result.output;
}

}  // namespace
}  // namespace blob_tree_test
