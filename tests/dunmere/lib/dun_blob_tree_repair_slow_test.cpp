// A BLOB sub-tree repair under power cuts. The sub-tree's index is gone, so the open queues a
// repair that rebuilds it from the heap; a child dies at a file call of that open, rebuild,
// swap or close that the harness picks, with its unsynced writes partly lost and its names
// undone unless their directory was synced. The next open recovers (repairing again when it
// must), and every BLOB stored and flushed before the kill reads back as it was stored: none is
// lost, none doubled, none read back as a state it never had.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/dunmere/lib/blob_tree_repair_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace blob_tree_test {
namespace {

namespace crash = kestran::test::crash;

constexpr uint8_t kBrcBlobs = 12;

Content brc_content(uint8_t i) { return Content{100u * i + 1, i % 4 == 0 ? 0u : 1u + i % 6}; }

class BlobTreeRepairPowerCut : public BlobTreeRepairFixture {
protected:
    // A fresh BLOB directory in `base` with one sub-tree of stored BLOBs whose index is gone.
    void prepare(const std::string &base) {
        blob_dir_ = base + "/blobs/";
        states_.reset(dun_states_create());
        make(2);
        for (uint8_t i = 0; i < kBrcBlobs; ++i) BTREE_TEST_OK(store(0, tag(0x20, i), brc_content(i)));
        close();
        break_sub_tree(0);
    }
    // The child's work: the open that repairs, then the close.
    int repair_run() {
        open_with_queue(0);
        const bool ended = dun_blob_tree_wait_repairs(tree_, kBlobRepairWaitMs);
        shut();
        return ended ? 0 : 2;
    }
};

TEST_F(BlobTreeRepairPowerCut, KilledInsideARepairTheNextOpenRecoversEveryBlob) {
    const std::string dry = dir_.path() + "/dry";
    ASSERT_EQ(mkdir(dry.c_str(), 0700), 0);
    prepare(dry);
    const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
        crash::arm({dry, 0, crash::Action::kill, 0});
        const int code = repair_run();
        trelmoor_test::report(fd, std::to_string(crash::calls()));
        return code;
    });
    kestran::test::remove_tree(dry + ".undo");
    ASSERT_TRUE(counted.exited(0)) << counted.output;
    const uint64_t calls = std::stoull(counted.output);
    ASSERT_GT(calls, 10u);

    crash::Loop loop("blob-tree-repair");
    const std::vector<crash::Cut> cuts = loop.cuts(calls, 20);
    uint64_t killed = 0;
    for (const crash::Cut &cut : cuts) {
        const std::string base = dir_.path() + "/cut" + std::to_string(cut.at) + "-" + std::to_string(cut.seed);
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        prepare(base);
        trelmoor_test::Child worker([&](int) {
            crash::arm({base, cut.at, crash::Action::kill, cut.seed});
            return repair_run();
        });
        const trelmoor_test::ChildResult ended = worker.finish();
        kestran::test::remove_tree(base + ".undo");
        killed += ended.signalled(SIGKILL) ? 1 : 0;
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
            open_with_queue(0);
            wait_repairs();
            EXPECT_TRUE(dun_blob_bplus_tree_is_available(sub(0)));
            EXPECT_FALSE(dun_blob_tree_is_degraded(tree_));
            for (uint8_t i = 0; i < kBrcBlobs; ++i) {
                EXPECT_EQ(read_back(tag(0x20, i), brc_content(i)), 1u) << "BLOB " << int{i};
            }
            EXPECT_EQ(blob_count(), uint64_t{kBrcBlobs});
            shut();
            if (HasFailure()) {
                for (const auto &line : log_.lines()) printf("log: %s\n", line.text.c_str());
            }
        });
        kestran::test::remove_tree(base);
    }
    // The cuts land inside the work, not after it.
    EXPECT_GE(killed * 2, cuts.size());
    printf("%lu file calls, %lu cuts killed the repair\n", static_cast<unsigned long>(calls),
           static_cast<unsigned long>(killed));
}

}  // namespace
}  // namespace blob_tree_test
