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
#include "tests/dunmere/lib/pool_cut_util.h"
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
};

TEST_F(CompactPowerCut, TheKeptBlobSurvivesACutAnywhereAndASecondRunFinishes) {
    ParsedStream gone;
    ParsedStream kept;
    parse_gone_and_kept(&gone, &kept);
    const StoreResult gone_stored = store_stream(gone, options(), 1);
    const StoreResult kept_stored = store_stream(kept, options(), 2);
    ASSERT_NO_FATAL_FAILURE(delete_without_compaction(1));
    const uint64_t waiting = flagged_clusters(pool, log.get());
    ASSERT_GE(waiting, 2u);
    // The cuts work on copies in memory, where syncs cost nothing.
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("compact-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    const pool_cut::Work work = compact;
    const uint64_t calls = pool_cut::count_calls(template_dir, cuts / "counted", work);
    ASSERT_GT(calls, 3u);
    // The gone BLOB's clusters after a compaction never cut.
    const uint64_t uncut_bytes = cluster_body_test::body_bytes(cuts / "counted/", gone_stored.clusters);
    kestran::test::remove_tree(cuts / "counted");
    crash::Loop loop("compact");
    pool_cut::run_cuts(loop, template_dir, cuts.path(), calls, 1, work, [&](const std::string &cut_dir) {
        ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
        EXPECT_EQ(read_back(2), kept.data);
        ASSERT_NO_FATAL_FAILURE(expect_blocklets_held(kept, kept_stored));
        Error second(compact(pool, log.get()));
        EXPECT_FALSE(second) << second.text();
        EXPECT_EQ(flagged_clusters(pool, log.get()), 0u);
        EXPECT_EQ(read_back(2), kept.data);
        ASSERT_NO_FATAL_FAILURE(close_pool());
        EXPECT_LE(cluster_body_test::body_bytes(cut_dir + "/", gone_stored.clusters), uncut_bytes + 4096 * waiting);
    });
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
}  // namespace compact_test
