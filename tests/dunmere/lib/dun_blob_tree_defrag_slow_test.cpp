// Defragmentation under power cuts. A child defragments a sub-tree whose BLOBs were all flushed
// before, and dies at a file call the harness picks (a write of the copy, a sync, a rename of the
// swap, the removal of the old files), with unsynced writes partly lost and names undone unless
// their directory was synced. The parent then opens the tree: the directory recovery settles
// the swap, and every BLOB reads back as it was, none of the deleted ones comes back, and no
// work directory is left.
#include <signal.h>
#include <sys/stat.h>

#include <vector>

#include "dunmere/lib/dun_blob_tree_defrag.h"
#include "tests/dunmere/lib/blob_defrag_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace blob_tree_test {
namespace {
namespace crash = kestran::test::crash;

class BlobDefragPowerCut : public DefragFixture {
protected:
    // A fresh tree below `root`: 12 BLOBs in sub-tree 0, four of them deleted, all flushed; the
    // tree is closed again.
    void prepare(const std::string &root) {
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        blob_dir_ = root + "/blobs/";
        states_.reset(dun_states_create());
        model_.clear();
        make(2);
        for (uint8_t i = 1; i <= 12; ++i) store_blob(0, tag(i, 0), {i, 1u + i % 4u});
        for (uint8_t i = 3; i <= 12; i += 3) BTREE_TEST_OK(delete_blob(tag(i, 0)));
        close();
    }
    // In the child: open the tree and defragment sub-tree 0 under the plan.
    int defrag_under(const crash::Plan &plan) {
        Error created(create_tree());
        if (created) return 2;
        Error opened(dun_blob_tree_open(tree_));
        if (opened) return 3;
        make_pool();
        crash::arm(plan);
        Error defragged(defrag(0));
        return defragged ? 4 : 0;
    }
    bool leftover(uint32_t id, const char *suffix) {
        struct stat st;
        return stat((sub_dir(id) + suffix).c_str(), &st) == 0;
    }
};

TEST_F(BlobDefragPowerCut, FlushedBlobsReadBackAfterACutAnywhere) {
    uint64_t calls = 0;
    {
        const std::string root = dir_.path() + "/dry";
        prepare(root);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            const int code = defrag_under({root, 0, crash::Action::kill, 0});
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        kestran::test::remove_tree(root + ".undo");
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, 10u);
    }
    // A sample of the calls, and more of the last ones: the flush of the copy, the renames of
    // the swap and the removal of the old files.
    crash::Loop loop("defrag");
    const uint64_t last = calls > 40 ? calls - 40 : 0;
    std::vector<crash::Cut> cuts = loop.cuts(last, 40);
    for (const crash::Cut &cut : loop.cuts(last + 1, calls, 40)) cuts.push_back(cut);
    for (const crash::Cut &cut : cuts) {
        const std::string root = dir_.path() + "/k" + std::to_string(cut.at) + "-" + std::to_string(cut.seed);
        prepare(root);
        const DefragModel expected = model_;
        trelmoor_test::Child worker([&](int) { return defrag_under({root, cut.at, crash::Action::kill, cut.seed}); });
        const trelmoor_test::ChildResult ended = worker.finish();
        kestran::test::remove_tree(root + ".undo");
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
            BTREE_TEST_OK(create_tree());
            BTREE_TEST_OK(dun_blob_tree_open(tree_));
            EXPECT_TRUE(dun_blob_bplus_tree_is_available(sub(0)));
            expect_model();
            EXPECT_EQ(blob_count(), expected.size());
            for (uint8_t i = 3; i <= 12; i += 3) EXPECT_EQ(read_blob(tag(i, 0)).references, 0u);
            EXPECT_FALSE(leftover(0, "_defrag"));
            EXPECT_FALSE(leftover(0, "_temp"));
            close();
        });
        kestran::test::remove_tree(root);
    }
}

}  // namespace
}  // namespace blob_tree_test
