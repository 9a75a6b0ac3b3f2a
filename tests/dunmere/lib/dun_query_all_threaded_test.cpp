// QueryAllBLOBs' server half over a local session on a real pool, with the client half at the
// other end of a transaction pair: a tag whose instances all lost their references is left out
// and does not end the listing, which ends at the store's end only. (The pool's query reports
// such a tag as absent, so the listing passes over it before the server half sees a count.)
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_attr.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_query_all.h"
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

}  // namespace
