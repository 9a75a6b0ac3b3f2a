// A delete under power cuts. A child opens a closed pool, deletes a BLOB that shares blocklets
// with a kept one, and dies at a file call of the delete the harness picks, with unsynced
// writes partly lost and names undone unless their directory was synced. The parent opens the
// pool again: the kept BLOB reads back byte for byte and none of its blocklets has fewer
// references than the kept BLOB holds.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_delete_blob.h"
#include "tests/dunmere/lib/power_cut_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace retrieve_stream_test {
namespace {
namespace crash = kestran::test::crash;

class DeletePowerCut : public PowerCutFixture {
protected:
    // In the child: opens the pool at `directory`, arms the plan and deletes the tag's only
    // reference.
    static int delete_under(const std::string &directory, const crash::Plan &plan, const dun_blob_tag_t &tag) {
        dunmere_test::CapturedLog own;
        dun_dunmere_t *opened = nullptr;
        if (errstack_t *error = dun_pool_open((directory + "/").c_str(), own.get(), &opened, nullptr)) {
            es_destroy(error);
            return 2;
        }
        crash::arm(plan);
        dun_transaction_t *transaction = nullptr;
        if (errstack_t *error = dun_transaction_create(opened, own.get(), &transaction)) {
            es_destroy(error);
            return 3;
        }
        dun_delete_request_t request{};
        request.tag = tag;
        request.amount = 1;
        request.wait = 1;
        errstack_t *deleted = dun_delete_blob(transaction, own.get(), &request, nullptr);
        errstack_t *finished = dun_transaction_finish(transaction, own.get());
        errstack_t *closed = dun_dunmere_close(opened, true, own.get());
        dun_dunmere_destroy(opened);
        const int code = deleted != nullptr || finished != nullptr || closed != nullptr ? 4 : 0;
        for (errstack_t *e : {deleted, finished, closed})
            if (e != nullptr) es_destroy(e);
        return code;
    }
};

TEST_F(DeletePowerCut, TheKeptBlobSurvivesACutAnywhereInTheDelete) {
    ParsedStream gone;
    parse_random(&gone, 192 * 1024, 31);
    ParsedStream kept;
    kept.data.assign(gone.data.begin(), gone.data.begin() + (96 << 10));
    const std::vector<uint8_t> tail = kestran::test::sample_random(64 << 10, 32);
    kept.data.insert(kept.data.end(), tail.begin(), tail.end());
    parse(&kept);
    store_stream(gone, options(), 1);
    const store_parsed_test::StoreResult kept_stored = store_stream(kept, options(), 2);
    const dun_blob_tag_t gone_tag = tag_for(1);
    // The cuts work on copies in memory, where syncs cost nothing.
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("delete-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    uint64_t calls = 0;
    {
        const std::string counted_dir = cuts / "counted";
        std::filesystem::copy(template_dir, counted_dir, std::filesystem::copy_options::recursive);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            const int code = delete_under(counted_dir, {counted_dir, 0, crash::Action::kill, 0}, gone_tag);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, 3u);
        kestran::test::remove_tree(counted_dir + ".undo");
        kestran::test::remove_tree(counted_dir);
    }
    // A seeded spread of six calls, and the last one.
    std::set<uint64_t> points{calls};
    const uint64_t step = calls <= 6 ? 1 : calls / 6;
    for (uint64_t k = 1; k <= calls; k += step) points.insert(std::min(calls, k + (k * 7919 + 3) % step));
    for (uint64_t at : points) {
        const uint64_t seed = at * 104729 + 17;
        SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " seed " + std::to_string(seed));
        const std::string cut_dir = cuts / ("k" + std::to_string(at));
        std::filesystem::copy(template_dir, cut_dir, std::filesystem::copy_options::recursive);
        trelmoor_test::Child worker(
            [&](int) { return delete_under(cut_dir, {cut_dir, at, crash::Action::kill, seed}, gone_tag); });
        const trelmoor_test::ChildResult ended = worker.finish();
        kestran::test::remove_tree(cut_dir + ".undo");
        ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
        ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
        EXPECT_TRUE(read_back_equals(2, kept.data));
        for (size_t i = 0; i < kept.blocklets.size(); ++i) {
            dun_cluster_blocklet_entry_t entry{};
            ASSERT_TRUE(read_record(kept_stored.clusters[i], &kept.blocklets[i].hash, &entry)) << "blocklet " << i;
            EXPECT_GE(entry.reference_count, 1u) << "blocklet " << i;
        }
        ASSERT_NO_FATAL_FAILURE(close_pool());
        kestran::test::remove_tree(cut_dir);
        if (HasFailure()) break;
    }
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
}  // namespace retrieve_stream_test
