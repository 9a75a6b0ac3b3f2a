// Compaction under power cuts. A deleted BLOB that shared blocklets with a kept one leaves its
// clusters waiting for compaction; a child opens the closed pool and compacts it on two workers,
// a cluster a batch, and dies at a file call the harness picks, with unsynced writes partly lost
// and names undone unless their directory was synced. The parent opens the pool again: the
// kept BLOB reads back byte for byte, each of its blocklets is still held, and a second
// compaction finishes the work and gives back what a compaction that was never cut gives back.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_delete_blob.h"
#include "tests/dunmere/lib/compact_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace compact_test {
namespace {
namespace crash = kestran::test::crash;

class CompactPowerCut : public retrieve_stream_test::RetrieveStreamFixture {
protected:
    // Compacts the open pool on two workers, one cluster a batch.
    static errstack_t *compact(dun_dunmere_t *opened, log_t *l) {
        auto *settings = const_cast<dun_settings_t *>(dun_dunmere_get_settings(opened));
        dun_settings_set_integer(settings, DUN_SETTING_CompactThreadCount, 2);
        dun_settings_set_integer(settings, DUN_SETTING_CompactClustersBatchCount_, 1);
        dun_transaction_t *transaction = nullptr;
        if (errstack_t *error = dun_transaction_create(opened, l, &transaction)) return error;
        bool cancelled = false;
        errstack_t *error = dun_compact_run(transaction, &cancelled, l);
        return es_keep_first(error, dun_transaction_finish(transaction, l));
    }
    // In the child: opens the pool at `directory`, arms the plan, compacts and closes.
    static int compact_under(const std::string &directory, const crash::Plan &plan) {
        dunmere_test::CapturedLog own;
        dun_dunmere_t *opened = nullptr;
        if (errstack_t *error = dun_pool_open((directory + "/").c_str(), own.get(), &opened, nullptr)) {
            es_destroy(error);
            return 2;
        }
        crash::arm(plan);
        errstack_t *compacted = compact(opened, own.get());
        errstack_t *closed = dun_dunmere_close(opened, true, own.get());
        dun_dunmere_destroy(opened);
        const int code = compacted != nullptr || closed != nullptr ? 4 : 0;
        for (errstack_t *e : {compacted, closed})
            if (e != nullptr) es_destroy(e);
        return code;
    }
};

TEST_F(CompactPowerCut, TheKeptBlobSurvivesACutAnywhereAndASecondRunFinishes) {
    ParsedStream gone;
    parse_random(&gone, 192 * 1024, 31);
    ParsedStream kept;
    kept.data.assign(gone.data.begin(), gone.data.begin() + (96 << 10));
    const std::vector<uint8_t> tail = kestran::test::sample_random(64 << 10, 32);
    kept.data.insert(kept.data.end(), tail.begin(), tail.end());
    parse(&kept);
    const StoreResult gone_stored = store_stream(gone, options(), 1);
    const StoreResult kept_stored = store_stream(kept, options(), 2);
    {
        dun_delete_request_t request{};
        request.tag = tag_for(1);
        request.amount = 1;
        request.no_compact = 1;
        request.wait = 1;
        dun_transaction_t *transaction = begin();
        Error deleted(dun_delete_blob(transaction, log.get(), &request, nullptr));
        ASSERT_FALSE(deleted) << deleted.text();
        finish(transaction);
    }
    const uint64_t waiting = flagged_clusters(pool, log.get());
    ASSERT_GE(waiting, 2u);
    // The cuts work on copies in memory, where syncs cost nothing.
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("compact-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    uint64_t calls = 0;
    uint64_t uncut_bytes = 0;   // the gone BLOB's clusters after a compaction never cut
    {
        const std::string counted_dir = cuts / "counted";
        std::filesystem::copy(template_dir, counted_dir, std::filesystem::copy_options::recursive);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            const int code = compact_under(counted_dir, {counted_dir, 0, crash::Action::kill, 0});
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, 3u);
        uncut_bytes = cluster_body_test::body_bytes(counted_dir + "/", gone_stored.clusters);
        kestran::test::remove_tree(counted_dir + ".undo");
        kestran::test::remove_tree(counted_dir);
    }
    // A seeded spread of calls (more with KESTRAN_CRASH_POINTS), and the last one.
    const char *wanted = getenv("KESTRAN_CRASH_POINTS");
    const uint64_t spread = wanted != nullptr ? std::max<uint64_t>(1, strtoull(wanted, nullptr, 10)) : 1;
    std::set<uint64_t> points{calls};
    const uint64_t step = calls <= spread ? 1 : calls / spread;
    for (uint64_t k = 1; k <= calls; k += step) points.insert(std::min(calls, k + (k * 7919 + 3) % step));
    for (uint64_t at : points) {
        const uint64_t seed = at * 104729 + 17;
        SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " seed " + std::to_string(seed));
        const std::string cut_dir = cuts / ("k" + std::to_string(at));
        std::filesystem::copy(template_dir, cut_dir, std::filesystem::copy_options::recursive);
        trelmoor_test::Child worker(
            [&](int) { return compact_under(cut_dir, {cut_dir, at, crash::Action::kill, seed}); });
        const trelmoor_test::ChildResult ended = worker.finish();
        kestran::test::remove_tree(cut_dir + ".undo");
        ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
        ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
        EXPECT_EQ(read_back(2), kept.data);
        for (size_t i = 0; i < kept.blocklets.size(); ++i) {
            dun_cluster_blocklet_entry_t entry{};
            ASSERT_TRUE(read_record(kept_stored.clusters[i], &kept.blocklets[i].hash, &entry)) << "blocklet " << i;
            EXPECT_GE(entry.reference_count, 1u) << "blocklet " << i;
        }
        Error second(compact(pool, log.get()));
        EXPECT_FALSE(second) << second.text();
        EXPECT_EQ(flagged_clusters(pool, log.get()), 0u);
        EXPECT_EQ(read_back(2), kept.data);
        ASSERT_NO_FATAL_FAILURE(close_pool());
        EXPECT_LE(cluster_body_test::body_bytes(cut_dir + "/", gone_stored.clusters), uncut_bytes + 4096 * waiting);
        kestran::test::remove_tree(cut_dir);
        if (HasFailure()) break;
    }
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
}  // namespace compact_test
