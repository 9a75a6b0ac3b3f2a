// BLOB sub-trees under power cuts, in two loops over a closed pool whose copy a child works on
// until it dies at a file call the harness picks.
//
// Adding a sub-tree and the first store into it: the pool may hold four sub-trees; the child
// adds the second and stores a BLOB while the first is being scanned (so the BLOB goes into the
// new sub-tree). Once the store has returned, the child leaves a mark beside the pool (outside
// what the harness watches). The parent opens the pool again: every sub-tree opens (none is left
// to a repair); the BLOB from before reads back; a BLOB whose store returned reads back byte for
// byte, and one that is found at all reads back whole; the pool counts exactly the sub-tree
// directories it holds, and adding the next one works.
//
// A store, and the heap space a cut can leave allocated: once the parent has opened the pool
// again and the check after an unclean shutdown has run, the sub-tree's heap holds exactly the
// blocks it holds in a pool closed cleanly with the same BLOBs.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "tests/dunmere/lib/pool_cut_util.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace retrieve_stream_test {
namespace {

namespace crash = kestran::test::crash;

// Stores the stream as one BLOB under `tag` in the transaction.
errstack_t *store_in(dun_transaction_t *transaction, log_t *log, const ParsedStream &stream, const dun_blob_tag_t &tag) {
    dun_store_parsed_options_t o{};
    o.reference_count = 1;
    dun_store_parsed_t *store = nullptr;
    errstack_t *error = dun_store_parsed_create(transaction, &o, log, &store);
    for (size_t i = 0; error == nullptr && i < stream.blocklets.size(); ++i) {
        error = dun_store_parsed_data(store, log, &stream.blocklets[i]);
    }
    if (error == nullptr) error = dun_store_parsed_finish(store, log, &tag);
    if (store != nullptr) dun_store_parsed_destroy(store, log);
    return error;
}

// The same in a transaction of its own on `on`.
errstack_t *store_on(dun_dunmere_t *on, log_t *log, const ParsedStream &stream, const dun_blob_tag_t &tag) {
    dun_transaction_t *transaction = nullptr;
    if (errstack_t *error = dun_transaction_create(on, log, &transaction)) return error;
    errstack_t *error = store_in(transaction, log, stream, tag);
    return es_keep_first(error, dun_transaction_finish(transaction, log));
}

// The sub-tree directories ("%08X") in a BLOB directory.
uint32_t count_sub_tree_directories(const std::string &blobs) {
    uint32_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(blobs)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && name.size() == 8 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

class SubTreeAddPowerCut : public RetrieveStreamFixture {
protected:
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_BLOBTreeMaximumSubTrees, 4);
    }
};

TEST_F(SubTreeAddPowerCut, AStoredBlobSurvivesACutAnywhereInTheAddAndTheStore) {
    ParsedStream before;
    ParsedStream fresh;
    parse_random(&before, 48 * 1024, 41);
    parse_random(&fresh, 48 * 1024, 42);
    store_stream(before, options(), 1);
    const dun_blob_tag_t fresh_tag = tag_for(2);
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("subtree-add-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    // Set before each run: where the child marks that the store returned.
    std::string mark;
    // The transaction is under way before the sub-tree is added, as a store that goes on while
    // another session adds one: nothing of the transaction's own writes the states after the add.
    const pool_cut::Work work = [&](dun_dunmere_t *opened, log_t *l) -> errstack_t * {
        dun_transaction_t *transaction = nullptr;
        if (errstack_t *error = dun_transaction_create(opened, l, &transaction)) return error;
        dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(opened);
        dun_blob_bplus_iterator_t *scan = nullptr;
        errstack_t *error = dun_blob_tree_ensure_sub_trees(tree, l, 2);
        if (error == nullptr) error = dun_blob_tree_scan_sub_tree(tree, l, 0, &scan);
        if (error == nullptr) error = store_in(transaction, l, fresh, fresh_tag);
        if (scan != nullptr) dun_blob_bplus_iterator_destroy(scan);
        // The mark holds the count of file calls made when the store's finish returned.
        if (error == nullptr) std::ofstream(mark) << crash::calls();
        return es_keep_first(error, dun_transaction_finish(transaction, l));
    };
    mark = cuts / "counted.stored";
    const uint64_t calls = pool_cut::count_calls(template_dir, cuts / "counted", work);
    ASSERT_GT(calls, 3u);
    uint64_t returned_at = 0;
    std::ifstream(mark) >> returned_at;
    ASSERT_GT(returned_at, 0u);
    ASSERT_LT(returned_at, calls);
    std::filesystem::remove(mark);
    // The whole run put the BLOB into the new sub-tree.
    ASSERT_NO_FATAL_FAILURE(open_pool(cuts / "counted"));
    EXPECT_EQ(dun_blob_bplus_tree_get_blob_count(dun_blob_tree_get_sub_tree(dun_dunmere_get_blob_tree(pool), 1),
                                                 log.get()),
              1u);
    ASSERT_NO_FATAL_FAILURE(close_pool());
    kestran::test::remove_tree(cuts / "counted");

    // A sample (and the last call), and the first call after the store's finish returned: the
    // BLOB must be there.
    crash::Loop loop("subtree-add");
    std::vector<crash::Cut> sample = pool_cut::cuts(loop, calls, 6);
    for (const crash::Cut &cut : loop.cuts(returned_at + 1, returned_at + 1, 1, "returned")) sample.push_back(cut);
    for (const crash::Cut &cut : sample) {
        const std::string cut_dir = cuts / ("k" + std::to_string(cut.at));
        mark = cut_dir + ".stored";
        const trelmoor_test::ChildResult ended = pool_cut::cut_at(template_dir, cut_dir, cut, work);
        const bool returned = std::filesystem::exists(mark);
        loop.check(cut, [&] {
            ASSERT_TRUE(pool_cut::cut_ended(ended)) << ended.output;
            ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
            // Every sub-tree opened as it stood: none waits out a repair.
            std::string refused;
            for (const dunmere_test::CapturedLog::Line &line : log.lines()) {
                if (line.text.find("Error opening BLOB sub-tree") != std::string::npos) refused += line.text + "\n";
            }
            EXPECT_EQ(refused, "");
            dun_blob_tree_t *opened = dun_dunmere_get_blob_tree(pool);
            for (uint32_t id = 0; id < dun_blob_tree_get_sub_tree_count(opened); ++id) {
                EXPECT_TRUE(dun_blob_bplus_tree_is_available(dun_blob_tree_get_sub_tree(opened, id))) << "sub-tree " << id;
            }
            EXPECT_EQ(read_back(1), before.data);
            bool found = false;
            uint64_t length = 0;
            dun_transaction_t *query = begin();
            Error queried(dun_query_blob_exists(query, log.get(), fresh_tag.bytes, &found, &length));
            finish(query);
            ASSERT_FALSE(queried) << queried.text();
            if (returned) {
                EXPECT_TRUE(found) << "the store returned, and its BLOB is gone";
            }
            if (found) {
                EXPECT_EQ(read_back(2), fresh.data);
            }

            // The count and the directories agree, and the next sub-tree can be added.
            dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
            const uint32_t count = dun_blob_tree_get_sub_tree_count(tree);
            EXPECT_EQ(dun_states_get(dun_dunmere_get_states(pool), DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), count);
            EXPECT_EQ(count_sub_tree_directories(cut_dir + "/blobs"), count);
            Error added(dun_blob_tree_ensure_sub_trees(tree, log.get(), count + 1));
            EXPECT_FALSE(added) << added.text();
            ASSERT_NO_FATAL_FAILURE(close_pool());
        });
        kestran::test::remove_tree(cut_dir);
        std::filesystem::remove(mark);
    }
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

// Blocks of sub-tree 0's heap that are not free (its free lists' own spans included).
uint64_t heap_blocks_held(dun_dunmere_t *on, log_t *log) {
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(dun_dunmere_get_blob_tree(on), 0);
    trm_disk_heap_t *heap = sub_tree->strand_system->heap;
    uint64_t free_blocks = 0;
    Error counted(trm_disk_heap_count_free(heap, log, &free_blocks));
    EXPECT_FALSE(counted) << counted.text();
    return (trm_disk_heap_get_file_size(heap) - TRM_DISK_HEAP_HEADER_SIZE) / heap->block_size - free_blocks;
}

class BlobStorePowerCut : public RetrieveStreamFixture {};

TEST_F(BlobStorePowerCut, NoHeapBlockStaysLeftAllocatedOnceTheCheckHasRun) {
    ParsedStream before;
    ParsedStream fresh;
    parse_random(&before, 48 * 1024, 51);
    parse_random(&fresh, 48 * 1024, 52);
    store_stream(before, options(), 1);
    const dun_blob_tag_t fresh_tag = tag_for(2);
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("blob-store-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    const pool_cut::Work work = [&](dun_dunmere_t *opened, log_t *l) -> errstack_t * {
        return store_on(opened, l, fresh, fresh_tag);
    };
    const uint64_t calls = pool_cut::count_calls(template_dir, cuts / "counted", work);
    ASSERT_GT(calls, 3u);
    // What a clean close holds, without the new BLOB and with it.
    ASSERT_NO_FATAL_FAILURE(open_pool(template_dir));
    const uint64_t held_without = heap_blocks_held(pool, log.get());
    ASSERT_NO_FATAL_FAILURE(close_pool());
    ASSERT_NO_FATAL_FAILURE(open_pool(cuts / "counted"));
    const uint64_t held_with = heap_blocks_held(pool, log.get());
    ASSERT_NO_FATAL_FAILURE(close_pool());
    kestran::test::remove_tree(cuts / "counted");
    ASSERT_GT(held_with, held_without);

    crash::Loop loop("blob-store-heap");
    for (const crash::Cut &cut : pool_cut::cuts(loop, calls, 4)) {
        const std::string cut_dir = cuts / ("k" + std::to_string(cut.at));
        const trelmoor_test::ChildResult ended = pool_cut::cut_at(template_dir, cut_dir, cut, work);
        loop.check(cut, [&] {
            ASSERT_TRUE(pool_cut::cut_ended(ended)) << ended.output;
            ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
            Error checked(dun_verify_after_open(pool, true, log.get()));
            ASSERT_FALSE(checked) << checked.text();
            EXPECT_EQ(read_back(1), before.data);
            bool found = false;
            uint64_t length = 0;
            dun_transaction_t *query = begin();
            Error queried(dun_query_blob_exists(query, log.get(), fresh_tag.bytes, &found, &length));
            finish(query);
            ASSERT_FALSE(queried) << queried.text();
            if (found) {
                EXPECT_EQ(read_back(2), fresh.data);
            }
            EXPECT_EQ(heap_blocks_held(pool, log.get()), found ? held_with : held_without);
            ASSERT_NO_FATAL_FAILURE(close_pool());
        });
        kestran::test::remove_tree(cut_dir);
    }
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
}  // namespace retrieve_stream_test
