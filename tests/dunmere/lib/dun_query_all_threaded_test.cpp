// QueryAllBLOBs' server half, with the client half at the other end of a transaction pair: a
// tag whose instances all lost their references is left out and does not end the listing,
// which ends at the store's end only. Over a local session on a real pool (whose query reports
// such a tag as absent, so the listing passes over it before the server half sees a count), and
// over a remote session whose store behind lists such a tag with its count of 0.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_attr.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_query_all.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_blob_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

// One batch asked of the server half over the session; the tags received.
std::vector<std::string> query_all_batch(dun_session_handle_t *session, const std::string &start, uint32_t count) {
    TransactionPair pair;
    int result = -1;
    std::thread server([&] { result = dun_trans_query_all_blobs_server(pair.server.get(), nullptr, session); });
    dun_blob_attr_queue_t queue;
    ErrorStack error = dun_trans_query_all_blobs(pair.client.get(), start.data(), start.size(), count, &queue);
    server.join();
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(result, 0);
    std::vector<std::string> tags;
    for (dun_blob_attr_t *attributes : queue) {
        tags.emplace_back(reinterpret_cast<const char *>(dun_blob_attr_get_tag(attributes, nullptr)), 16);
    }
    dun_blob_attr_queue_clear(&queue);
    return tags;
}

TEST(QueryAllBlobsServer, ATagWithoutReferencesIsSkippedAndTheListingGoesOn) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    dun_session_handle_t *session = store.session();
    ASSERT_FALSE(ErrorStack(dun_session_handle_start(session)));
    std::set<std::string> sorted;
    for (int i = 0; i < 4; ++i) sorted.insert(store_blob_util_store(session, "listed BLOB " + std::to_string(i)));
    const std::vector<std::string> tags(sorted.begin(), sorted.end());

    // The second tag's only instance loses its references, as a crash between a delete's steps
    // can leave it.
    dun_blob_t *blob = nullptr;
    ASSERT_FALSE(ErrorStack(dun_session_handle_get_blob(session, tags[1].data(), DUN_BLOB_LOCK_WRITE, nullptr, &blob,
                                                        nullptr)));
    dun_blob_replace_reference_counts(blob, nullptr, 0, dun_blob_get_blocklet_reference_count(blob));
    ASSERT_FALSE(ErrorStack(dun_blob_save(blob, nullptr)));
    dun_blob_unlock(blob);
    dun_blob_destroy(blob);
    bool found = false;
    uint64_t references = 9;
    uint64_t length = 0;
    uint32_t flags = 0;
    ASSERT_FALSE(ErrorStack(dun_query_blob(dun_session_handle_get_transaction(session), nullptr, tags[1].data(), &found,
                                           &references, &length, &flags)));
    ASSERT_FALSE(found) << "a query counts a tag without references as absent";

    const std::vector<std::string> live = {tags[0], tags[2], tags[3]};
    EXPECT_EQ(query_all_batch(session, "", 1024), live) << "listed to the store's end";
    EXPECT_EQ(query_all_batch(session, "", 2), (std::vector<std::string>{tags[0], tags[2]}));
    EXPECT_EQ(query_all_batch(session, tags[1], 1024), (std::vector<std::string>{tags[2], tags[3]}));
    ASSERT_FALSE(ErrorStack(dun_session_handle_finish(session)));
}

// The store behind a remote session, scripted: its answer to one QueryAllBLOBs lists the
// records given, all counted, then the uncounted end record (tags, reference counts, lengths;
// the optional channels left out, as an older server does).
struct QueryAllRecord {
    std::string tag;
    uint32_t references;
    uint64_t length;
};

void query_all_answer(transaction_t *t, const std::vector<QueryAllRecord> &records) {
    EXPECT_FALSE(dun_trans_failed(tr_wait_eot_e(t)));
    std::string keyword;
    EXPECT_TRUE(dun_trans_read_text(t, 0, 64, keyword));
    EXPECT_EQ(keyword, "QueryAllBLOBs");
    std::string channel[7];
    channel[2] = dunmere_test::be32(16);
    channel[3] = dunmere_test::be32(static_cast<uint32_t>(records.size()));
    for (const QueryAllRecord &record : records) {
        channel[4] += record.tag;
        channel[5] += dunmere_test::be32(record.references);
        channel[6] += dunmere_test::be64(record.length);
    }
    channel[4] += std::string(16, '\0');
    channel[5] += dunmere_test::be32(0);
    channel[6] += dunmere_test::be64(0);
    for (uint32_t c = 2; c <= 6; ++c) {
        EXPECT_FALSE(dun_trans_failed(tr_write_e(t, c, channel[c].data(), channel[c].size())));
    }
    EXPECT_TRUE(dun_trans_server_answer(t, nullptr, nullptr));
}

TEST(QueryAllBlobsServer, ATagWithoutReferencesFromARemoteStoreIsSkipped) {
    const std::string first(16, 'A');
    const std::string unreferenced(16, 'M');
    const std::string last(16, 'Z');
    TransactionPair behind;
    std::thread store([&] {
        query_all_answer(behind.server.get(), {{first, 1, 100}, {unreferenced, 0, 200}, {last, 2, 300}});
    });
    // A remote session over the connection to the scripted store.
    dun_client_t *client = dun_client_create_connected(
        behind.connections.client.release(), behind.client.release(), rope_create("test"),
        dun_server_features_create(nullptr, version_t{}, ""), rope_create(""), 0, dun_settings_create());
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    dun_session_handle_t session{DUN_SESSION_HANDLE_GUARD_HEAD, handle, DUN_SESSION_HANDLE_REMOTE, nullptr,
                                 client, 0, 0, DUN_SESSION_HANDLE_GUARD_TAIL};
    EXPECT_EQ(query_all_batch(&session, "", 1024), (std::vector<std::string>{first, last}));
    store.join();
    if (errstack_t *dropped = dun_client_drop(client)) es_destroy(dropped);
    dun_client_destroy(client);
    dun_handle_destroy(handle);
}

}  // namespace
