// Liberation under power cuts. A pool without reference counts holds a kept BLOB and a deleted
// one that shared blocklets with it. A child opens the pool, liberates every cluster (changed
// clusters compacted at once) and dies at a file call the harness picks, with unsynced writes
// partly lost. The parent opens the pool again: the kept BLOB reads back byte for byte and each
// of its blocklets is still held; a second liberation then reclaims what the first left.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_liberate.h"
#include "tests/dunmere/lib/pool_cut_util.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"
#include "tests/support/tempdir.h"

namespace retrieve_stream_test {
namespace {
namespace crash = kestran::test::crash;

class LiberatePowerCut : public RetrieveStreamFixture {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_ReferenceCounting_, 0);
    }
    static errstack_t *liberate_all(dun_dunmere_t *opened, log_t *log) {
        dun_transaction_t *transaction = nullptr;
        if (errstack_t *error = dun_transaction_create(opened, log, &transaction)) return error;
        errstack_t *error = dun_liberate_run(transaction, log, dun_dunmere_get_statistics(opened), nullptr, false);
        return es_keep_first(error, dun_transaction_finish(transaction, log));
    }
    // Whether every blocklet of the stream is in its cluster with a hold.
    void expect_held(const ParsedStream &stream, const store_parsed_test::StoreResult &stored) {
        for (size_t i = 0; i < stream.blocklets.size(); ++i) {
            dun_cluster_blocklet_entry_t entry{};
            ASSERT_TRUE(read_record(stored.clusters[i], &stream.blocklets[i].hash, &entry)) << "blocklet " << i;
            EXPECT_GE(entry.reference_count, 1u) << "blocklet " << i;
        }
    }
};

TEST_F(LiberatePowerCut, TheKeptBlobSurvivesACutAnywhereInALiberation) {
    ParsedStream gone;
    parse_random(&gone, 192 * 1024, 41);
    ParsedStream kept;
    kept.data.assign(gone.data.begin(), gone.data.begin() + (96 << 10));
    const std::vector<uint8_t> tail = kestran::test::sample_random(64 << 10, 42);
    kept.data.insert(kept.data.end(), tail.begin(), tail.end());
    parse(&kept);
    const store_parsed_test::StoreResult gone_stored = store_stream(gone, options(), 1);
    const store_parsed_test::StoreResult kept_stored = store_stream(kept, options(), 2);
    {
        dun_transaction_t *transaction = begin();
        dun_delete_request_t request{};
        request.tag = tag_for(1);
        request.amount = 1;
        request.no_compact = 1;
        ASSERT_FALSE(Error(dun_delete_blob(transaction, log.get(), &request, nullptr)));
        finish(transaction);
    }
    // The blocklets only the deleted BLOB held.
    std::vector<size_t> only_gone;
    for (size_t i = 0; i < gone.blocklets.size(); ++i) {
        const bool shared = std::any_of(kept.blocklets.begin(), kept.blocklets.end(), [&](const auto &b) {
            return dun_blocklet_hash_equal(&b.hash, &gone.blocklets[i].hash);
        });
        if (!shared) only_gone.push_back(i);
    }
    ASSERT_FALSE(only_gone.empty());
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("liberate-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    const pool_cut::Work work = liberate_all;
    const std::string counted_dir = cuts / "counted";
    const uint64_t calls = pool_cut::count_calls(template_dir, counted_dir, work);
    ASSERT_GT(calls, 3u);
    kestran::test::remove_tree(counted_dir);
    crash::Loop loop("liberate");
    pool_cut::run_cuts(loop, template_dir, cuts.path(), calls, 2, work, [&](const std::string &cut_dir) {
        ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
        EXPECT_TRUE(read_back(2) == kept.data);
        ASSERT_NO_FATAL_FAILURE(expect_held(kept, kept_stored));
        // A second run finishes the work: what only the deleted BLOB held leaves its cluster.
        ASSERT_FALSE(Error(liberate_all(pool, log.get())));
        EXPECT_TRUE(read_back(2) == kept.data);
        ASSERT_NO_FATAL_FAILURE(expect_held(kept, kept_stored));
        for (size_t i : only_gone) {
            dun_cluster_blocklet_entry_t entry{};
            EXPECT_FALSE(read_record(gone_stored.clusters[i], &gone.blocklets[i].hash, &entry) &&
                         entry.reference_count != 0)
                << "blocklet " << i;
        }
        ASSERT_NO_FATAL_FAILURE(close_pool());
    });
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
}  // namespace retrieve_stream_test
