// tests/dunmere/lib/dun_retrieve_queue_threaded_test.cpp: several sessions reading BLOBs that
// share clusters at once through one retrieve queue, one of them failing, with the clusters in
// the cache and read back from their files.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"

namespace retrieve_test {
namespace {

// Stores two BLOBs with common clusters and a third that cannot be read, then has five threads,
// each with its own session, read them through the pool's one retrieve queue. The four good
// readers must get exact bytes while the fifth fails, and the queue must end empty. The whole run
// happens twice, the second time after the pool is reopened.
class RetrieveQueueThreads : public RetrievePool {};

TEST_F(RetrieveQueueThreads, JobsOverSharedClustersRunTogether) {
    ASSERT_NO_FATAL_FAILURE(open(4));
    std::vector<Piece> first;
    for (uint32_t i = 0; i < 24; ++i) {
        // Places 4, 9, 14 and 19 are pattern pieces; the others vary from 2000 to 6999 bytes, e.g.
        // i = 6 gives 2000 + 5982 % 5000 = 2982.
        first.push_back(i % 5 == 4 ? pattern_piece(0x61616161, 2048) : data_piece(i, 2000 + (i * 997) % 5000));
    }
    const Stored &a = store(1, first);
    // The second BLOB names the first one's blocklets (same clusters) in its even places.
    std::vector<Piece> second = first;
    Stored shared;
    shared.clusters = a.clusters;
    for (size_t i = 1; i < second.size(); i += 2) {
        if (!second[i].is_pattern) second[i] = data_piece(static_cast<uint32_t>(500 + i), 3000);
        shared.clusters[i] = 0;
    }
    const Stored &b = store(2, second, 16, &shared);
    // A BLOB whose record names a blocklet its cluster does not hold.
    dun_blob_t *blob = nullptr;
    ASSERT_FALSE(Error(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, false, &blob)));
    // These 1000 bytes are hashed but never stored, while the record below names a real cluster of
    // the first BLOB, so the read fails on the blocklet and not on a missing cluster.
    const dun_blocklet_hash_t ghost = cluster_test::hash_of(cluster_test::random_bytes(4242, 1000));
    ASSERT_FALSE(Error(dun_blob_append_blocklet(blob, 0, a.clusters[0], 0, ghost.digest, 16, 1000, 1000, 0, nullptr)));
    ASSERT_FALSE(Error(dun_blob_save(blob, nullptr)));
    std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0xC3);
    dun_blob_set_tag(blob, tag.data());
    dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
    ASSERT_FALSE(
        Error(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr)));
    dun_blob_destroy(blob);
    Stored bad;
    bad.tag = dun_blob_tag_create(tag.data(), tag.size());

    for (bool from_files : {false, true}) {
        SCOPED_TRACE(from_files ? "from files" : "cached");
        if (from_files) {
            ASSERT_NO_FATAL_FAILURE(reopen());
        }
        std::vector<dun_session_handle_t *> sessions;
        for (int i = 0; i < 5; ++i) sessions.push_back(extra_session());
        // Sized before any thread starts, so each thread writes its own element without a lock;
        // the main thread reads them only after the joins.
        std::vector<int> ok(sessions.size(), 0);
        std::vector<int32_t> codes(sessions.size(), 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < sessions.size(); ++t) {
            // t is captured by value because the loop goes on changing it.
            threads.emplace_back([&, t] {
                // Sessions 0 and 2 read the first BLOB, 1 and 3 the second, 4 the damaged one.
                const Stored &s = t == 4 ? bad : (t % 2 == 0 ? a : b);
                for (int round = 0; round < 2; ++round) {
                    Bytes out;
                    errstack_t *error = read_all(sessions[t], s, 8192 * (t + 1), &out, 9);
                    if (error != nullptr) {
                        codes[t] = es_get_code(error);
                        es_destroy(error);
                    } else if (out == s.bytes) {
                        ok[t]++;
                    }
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        for (size_t t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 2) << t;
        EXPECT_EQ(codes[4], DUN_ERROR_CORRUPT);
        // The failed reads must also have left no entry behind.
        EXPECT_EQ(dun_retrieve_queue_get_entry_count(pool_->retrieve_queue), 0u);
    }
    dun_blob_tag_destroy(bad.tag);
}

}  // namespace
}  // namespace retrieve_test
