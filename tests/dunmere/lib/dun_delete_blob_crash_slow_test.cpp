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
#include "tests/dunmere/lib/retrieve_stream_fixture.h"
#include "tests/dunmere/lib/pool_cut_util.h"
#include "tests/support/tempdir.h"

namespace retrieve_stream_test {
namespace {
namespace crash = kestran::test::crash;
class DeletePowerCut : public RetrieveStreamFixture {};

TEST_F(DeletePowerCut, TheKeptBlobSurvivesACutAnywhereInTheDelete) {
    ParsedStream gone;
    ParsedStream kept;
    parse_gone_and_kept(&gone, &kept);
    store_stream(gone, options(), 1);
    const store_parsed_test::StoreResult kept_stored = store_stream(kept, options(), 2);
    const dun_blob_tag_t gone_tag = tag_for(1);
    // The cuts work on copies in memory, where syncs cost nothing.
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("delete-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    // Deletes the tag's only reference.
    const pool_cut::Work work = [&](dun_dunmere_t *opened, log_t *l) -> errstack_t * {
        dun_transaction_t *transaction = nullptr;
        if (errstack_t *error = dun_transaction_create(opened, l, &transaction)) return error;
        dun_delete_request_t request{};
        request.tag = gone_tag;
        request.amount = 1;
        request.wait = 1;
        errstack_t *deleted = dun_delete_blob(transaction, l, &request, nullptr);
        return es_keep_first(deleted, dun_transaction_finish(transaction, l));
    };
    const uint64_t calls = pool_cut::count_calls(template_dir, cuts / "counted", work);
    ASSERT_GT(calls, 3u);
    kestran::test::remove_tree(cuts / "counted");
    crash::Loop loop("delete");
    pool_cut::run_cuts(loop, template_dir, cuts.path(), calls, 6, work, [&](const std::string &cut_dir) {
        ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
        EXPECT_EQ(read_back(2), kept.data);
        ASSERT_NO_FATAL_FAILURE(expect_blocklets_held(kept, kept_stored));
        ASSERT_NO_FATAL_FAILURE(close_pool());
    });
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
}  // namespace retrieve_stream_test
