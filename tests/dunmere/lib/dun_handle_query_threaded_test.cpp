// The BLOB queries through session handles: remote ones against the store peer, whose server
// offers QueryBLOBLength or withholds it and answers both through its local session's query
// of the pool, and local ones straight into the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"
#include "tests/dunmere/lib/store_peer_halves.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using store_peer::Peer;
using store_peer::ScriptedHalves;

// Sixteen bytes is the tag width the pool accepts, so this tag gets as far as a lookup and is not
// found. Its first 15 bytes serve as the tag of the wrong width.
const std::string kMissing(16, 'M');
const std::string kHeldData = kestran::test::sample_random_string(1234, 7);

// Owns the credential that remote sessions only borrow, so it has to be declared before them in a
// test and outlive them.
struct QueryCredential {
    dun_credential_t *credential = nullptr;
    QueryCredential() {
        ErrorStack error = dun_credential_create_from_strings("SHA-None", "secret", &credential);
        EXPECT_FALSE(error) << error.text();
    }
    ~QueryCredential() { dun_credential_destroy(credential); }
};

// A store handle opened on the peer, with a started session.
struct QueryRemoteSession {
    dun_connect_info_t *info = dun_connect_info_create();
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    dun_session_handle_t *session = nullptr;

    // The steps depend on each other: connect, open the store, create the session on the open
    // handle, start it. Failures are recorded with EXPECT because a fatal assertion cannot return
    // from a constructor, which is why the tests check session for null before using it.
    QueryRemoteSession(const Peer &peer, const QueryCredential &credential) {
        info->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info->host, peer.host());
        info->port = peer.port();
        info->credential = credential.credential;
        info->differencing_protocol = DUN_DNP_VERSION_4;
        ErrorStack connected = dun_handle_connect(handle, info);
        EXPECT_FALSE(connected) << connected.text();
        ErrorStack opened = dun_handle_open(handle, DUN_OPEN_RECOVER_BACKGROUND, 0, nullptr);
        EXPECT_FALSE(opened) << opened.text();
        ErrorStack made = dun_session_handle_create(handle, nullptr, &session);
        EXPECT_FALSE(made) << made.text();
        ErrorStack started = dun_session_handle_start(session);
        EXPECT_FALSE(started) << started.text();
    }
    // Undoes the constructor in reverse: the session is finished and destroyed while its handle is
    // still connected, and the handle is destroyed only after it has closed and disconnected.
    ~QueryRemoteSession() {
        ErrorStack finished = dun_session_handle_finish(session);
        EXPECT_FALSE(finished) << finished.text();
        ErrorStack destroyed = dun_session_handle_destroy(session, nullptr);
        ErrorStack ended = dun_handle_close_and_disconnect(handle, nullptr, nullptr);
        EXPECT_FALSE(ended) << ended.text();
        dun_handle_destroy(handle);
        // The credential belongs to QueryCredential, whose destructor destroys it. Clearing the
        // borrowed pointer first keeps the connect info from taking it along, which matters
        // because one credential serves several sessions in turn.
        info->credential = nullptr;
        dun_connect_info_destroy(info);
    }
};

// A held BLOB, one the pool does not hold, and a tag of the wrong width, which no BLOB of the
// pool can have (refused, not read past).
struct LengthCase {
    std::string tag;
    int32_t code;
    bool exists;
    uint64_t length;
};

// Runs the same table against either kind of session. A missing BLOB is an answer and not an
// error: code 0, exists false, length 0. Only a local session gets the 15-byte tag, which must be
// refused with the tag argument error.
void expect_lengths(dun_session_handle_t *session, const std::string &held, bool local) {
    std::vector<LengthCase> cases = {
        {held, 0, true, kHeldData.size()},
        {kMissing, 0, false, 0},
    };
    // A remote client checks the width itself.
    if (local) cases.push_back({kMissing.substr(0, 15), DUN_ERROR_TAG_ARGUMENT, false, 0});
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.tag.size());
        // Both outputs start out wrong on purpose, exists as the opposite of what is expected and
        // length as 99, so a call that leaves them untouched fails. This holds for the refused tag
        // too: it must still set false and 0.
        bool exists = !c.exists;
        uint64_t length = 99;
        ErrorStack error = dun_handle_query_blob_length(session, nullptr, c.tag.data(), c.tag.size(), &exists, &length);
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(length, c.length);
    }
}

// One BLOB is stored through a first session, then queried through two new sessions, one with the
// length feature offered and one without. The answers must be the same both times, so a client has
// to get the length even from a server that lacks the dedicated request.
TEST(HandleQuery, RemoteLengthsWithAndWithoutQueryBlobLength) {
    ScriptedHalves halves(store_peer::offered_names());
    Peer peer(std::vector<store_peer::VirtualServer>{{"default", "SHA-None:secret", "*", "/store/", "", true}});
    QueryCredential credential;
    std::string held;
    {
        // This session lives in a scope of its own, so it has ended before the offer changes; the
        // BLOB it stored stays in the peer for both rounds.
        QueryRemoteSession remote(peer, credential);
        ASSERT_NE(remote.session, nullptr);
        held = store_peer::store_blob(remote.session, kHeldData, 1000);
    }
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "QueryBLOBLength offered" : "QueryBLOBLength withheld");
        // The offer has to change before the next session connects, and the feature check below
        // confirms that the new session saw it.
        halves.offer(offered ? store_peer::offered_names()
                             : store_peer::offered_names_without("DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH"));
        QueryRemoteSession remote(peer, credential);
        ASSERT_NE(remote.session, nullptr);
        EXPECT_EQ(dun_session_handle_has_feature(remote.session, DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH), offered);
        expect_lengths(remote.session, held, false);

        dun_query_blob_result_t figures;
        ErrorStack error = dun_handle_query_blob(remote.session, nullptr, held.data(), 16, &figures);
        ASSERT_FALSE(error) << error.text();
        // The rounds only query, so the single reference from the one store is still the count in
        // the second round.
        EXPECT_EQ(figures.reference_count, 1u);
        EXPECT_EQ(figures.length, kHeldData.size());
        EXPECT_EQ(figures.unique_clusters, 0u);
    }
}

// The same length table runs on a local session, with the refused width included, and is followed
// by the full query for a held BLOB, a missing one and a tag that is too short.
TEST(HandleQuery, LocalSessionsAskThePool) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    dun_session_handle_t *session = store.session();
    const std::string held = store_peer::store_blob(session, kHeldData, 1000);
    expect_lengths(session, held, true);

    dun_query_blob_result_t figures;
    ErrorStack error = dun_handle_query_blob(session, nullptr, held.data(), 16, &figures);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(figures.reference_count, 1u);
    EXPECT_EQ(figures.length, kHeldData.size());
    // A BLOB the pool does not hold has no references and is no error.
    error = dun_handle_query_blob(session, nullptr, kMissing.data(), 16, &figures);
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(figures.reference_count, 0u);
    // A refused query still fills in the result: no references, and UINT64_MAX as the address, so
    // a caller that overlooks the error does not find an old address there.
    error = dun_handle_query_blob(session, nullptr, kMissing.data(), 15, &figures);
    EXPECT_EQ(error.code(), DUN_ERROR_TAG_ARGUMENT);
    EXPECT_EQ(figures.reference_count, 0u) << "nothing handed out";
    EXPECT_EQ(figures.address, UINT64_MAX);
}

}  // namespace
