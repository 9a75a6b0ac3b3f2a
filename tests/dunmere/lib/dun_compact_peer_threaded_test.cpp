// Compact and defrag through the store peer's server loop on a real pool: BLOBs deleted over
// DeleteBLOB with no-compact leave their clusters waiting, a remote compaction gives their
// space back on disk and the kept BLOB still reads back; a remote defrag works, and one past
// the sub-tree count is refused with 8 while the connection goes on serving.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_trans_compact.h"
#include "tests/dunmere/lib/compact_fixture.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::ErrorStack;
using store_peer::Peer;
using store_peer::Session;

// Bytes the files under the directory take on disk.
uint64_t compact_peer_disk_bytes(const std::string &directory) {
    uint64_t bytes = 0;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory, ignored)) {
        struct stat st {};
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) {
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    return bytes;
}

TEST(CompactThroughTheServer, GivesBackTheSpaceOfDeletedBlobsAndDefragKeepsServing) {
    // The pool lives in memory, where the many syncs of its journals cost nothing.
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    Peer peer(std::vector<store_peer::VirtualServer>{{"default", "SHA-AES:secret", "*", "/store/", ""}});
    peer.pool().adjust = [](dun_settings_t *settings) {
        dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 1 << 18);
        dun_settings_set_integer(settings, DUN_SETTING_RetrieveMaxGapSize, 1 << 18);
        dun_settings_set_integer(settings, DUN_SETTING_CompactThreadCount, 2);
    };
    Session s(peer, "default");
    ASSERT_NE(s.session, nullptr);
    const std::string kept_data = kestran::test::sample_random_string(200 << 10, 1);
    const std::string kept = s.store(kept_data, 64 << 10);
    std::vector<std::string> gone;
    for (uint64_t seed = 2; seed < 5; seed++) {
        gone.push_back(s.store(kestran::test::sample_random_string(300 << 10, seed), 64 << 10));
    }
    dun_dunmere_t *pool = peer.pool().pool();
    ASSERT_NE(pool, nullptr);
    const std::string bodies = peer.pool().root_of("/store/") + "clusters/cluster_bodies";
    for (const std::string &tag : gone) {
        dun_delete_request_t request{};
        dun_blob_tag_initialise(&request.tag, tag.data(), tag.size());
        request.amount = 1;
        request.no_compact = 1;
        request.wait = 1;
        ErrorStack deleted = dun_handle_delete_blob(s.session, nullptr, &request, nullptr);
        ASSERT_FALSE(deleted) << deleted.text();
    }
    dunmere_test::CapturedLog log;
    ASSERT_GE(compact_test::flagged_clusters(pool, log.get()), 3u);
    const uint64_t before = compact_peer_disk_bytes(bodies);

    bool cancelled = true;
    ErrorStack compacted = dun_trans_compact_run(s.transaction(), &cancelled);
    EXPECT_FALSE(compacted) << compacted.text();
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(compact_test::flagged_clusters(pool, log.get()), 0u);
    const uint64_t after = compact_peer_disk_bytes(bodies);
    EXPECT_LT(after + 3 * (300 << 10) / 2, before) << "before " << before << " after " << after;
    EXPECT_EQ(s.retrieve(kept, 100 << 10), kept_data);

    ErrorStack past = dun_handle_defrag(s.session, nullptr, 1000);
    EXPECT_EQ(past.code(), 8) << past.text();
    ErrorStack defragmented = dun_handle_defrag(s.session, nullptr, 0);
    EXPECT_FALSE(defragmented) << defragmented.text();
    EXPECT_EQ(s.retrieve(kept, 100 << 10), kept_data);
}

}  // namespace
