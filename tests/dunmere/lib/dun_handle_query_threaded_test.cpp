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
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_halves.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using store_peer::Peer;
using store_peer::ScriptedHalves;

const std::string kHeld(16, 'H');
const std::string kMissing(16, 'M');
const std::string kUnreadable(16, 'U');

// The pool's BLOBs as its queries answer them (the peer's pool holds none of its own): one
// held, one the pool fails to read. The hook's context stays the peer's pool, so the answers
// are reached through this one instance.
struct HeldBlobs {
    std::atomic<int> queries{0};
    std::atomic<int> length_queries{0};

    static errstack_t *query_blob(void *, void *, void *, log_t *, const void *tag, uint64_t width,
                                  dun_query_blob_result_t *result) {
        ++instance->queries;
        const std::string name(static_cast<const char *>(tag), width);
        if (name == kUnreadable) return es_create(5, "BLOB %s cannot be read.", "U");
        if (name == kHeld) {
            result->reference_count = 3;
            result->length = 1234;
            result->flags = 0x10;
            result->address = 77;
        }
        return nullptr;
    }
    static errstack_t *query_blob_length(void *, void *, void *, log_t *, const void *tag, uint64_t width,
                                         bool *exists, uint64_t *length) {
        ++instance->length_queries;
        const std::string name(static_cast<const char *>(tag), width);
        if (name == kUnreadable) return es_create(5, "BLOB %s cannot be read.", "U");
        *exists = name == kHeld;
        *length = *exists ? 1234 : 0;
        return nullptr;
    }
    // Adds the queries to the pool the peer installed.
    void install() {
        instance = this;
        dun_local_pool_ops_t ops = *dun_local_pool_get_ops();
        ops.query_blob = query_blob;
        ops.query_blob_length = query_blob_length;
        dun_local_pool_set_ops(&ops);
    }
    static inline HeldBlobs *instance = nullptr;
};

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
    ~QueryRemoteSession() {
        ErrorStack finished = dun_session_handle_finish(session);
        EXPECT_FALSE(finished) << finished.text();
        ErrorStack destroyed = dun_session_handle_destroy(session, nullptr);
        ErrorStack ended = dun_handle_close_and_disconnect(handle, nullptr, nullptr);
        EXPECT_FALSE(ended) << ended.text();
        dun_handle_destroy(handle);
        info->credential = nullptr;
        dun_connect_info_destroy(info);
    }
};

struct LengthCase {
    const std::string *tag;
    int32_t code;
    bool exists;
    uint64_t length;
};
const LengthCase kLengthCases[] = {
    {&kHeld, 0, true, 1234},
    {&kMissing, 0, false, 0},
    {&kUnreadable, 5, false, 0},
};

void expect_lengths(dun_session_handle_t *session) {
    for (const LengthCase &c : kLengthCases) {
        SCOPED_TRACE(c.tag->substr(0, 1));
        bool exists = !c.exists;
        uint64_t length = 99;
        ErrorStack error = dun_handle_query_blob_length(session, nullptr, c.tag->data(), 16, &exists, &length);
        EXPECT_EQ(error.code(), c.code) << error.text();
        if (c.code != 0) {
            EXPECT_EQ(error.entries().front(), "BLOB U cannot be read.");
        }
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(length, c.length);
    }
}

TEST(HandleQuery, RemoteLengthsWithAndWithoutQueryBlobLength) {
    ScriptedHalves halves(store_peer::offered_names());
    Peer peer(std::vector<store_peer::VirtualServer>{{"default", "SHA-None:secret", "*", "/store/", "", true}});
    HeldBlobs held;
    held.install();
    QueryCredential credential;
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "QueryBLOBLength offered" : "QueryBLOBLength withheld");
        halves.offer(offered ? store_peer::offered_names()
                             : store_peer::offered_names_without("DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH"));
        held.queries = 0;
        held.length_queries = 0;
        QueryRemoteSession remote(peer, credential);
        ASSERT_NE(remote.session, nullptr);
        EXPECT_EQ(dun_session_handle_has_feature(remote.session, DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH), offered);
        expect_lengths(remote.session);
        // The server was asked the one transaction the features allow.
        EXPECT_EQ(held.length_queries.load(), offered ? 3 : 0);
        EXPECT_EQ(held.queries.load(), offered ? 0 : 3);

        dun_query_blob_result_t figures;
        ErrorStack error = dun_handle_query_blob(remote.session, nullptr, kHeld.data(), 16, &figures);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(figures.reference_count, 3u);
        EXPECT_EQ(figures.length, 1234u);
        EXPECT_EQ(figures.flags, 0x10u);
        EXPECT_EQ(figures.unique_clusters, 0u);
        EXPECT_EQ(figures.address, 77u);
    }
}

TEST(HandleQuery, LocalSessionsAskThePool) {
    Peer peer(std::vector<store_peer::VirtualServer>{});
    dun_connect_info_t *info = dun_connect_info_create();
    rope_set_string(info->local_store_path, "/local/");
    dun_handle_t *local = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
    ErrorStack connected = dun_handle_connect(local, info);
    ErrorStack opened = dun_handle_open(local, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr);
    ASSERT_FALSE(opened) << opened.text();
    dun_session_handle_t *session = nullptr;
    ErrorStack made = dun_session_handle_create(local, nullptr, &session);
    ASSERT_FALSE(made) << made.text();

    // A pool without the queries.
    bool exists = true;
    uint64_t length = 5;
    ErrorStack unsupported = dun_handle_query_blob_length(session, nullptr, kHeld.data(), 16, &exists, &length);
    EXPECT_EQ(unsupported.code(), 7);
    EXPECT_FALSE(exists);
    dun_query_blob_result_t figures;
    unsupported = dun_handle_query_blob(session, nullptr, kHeld.data(), 16, &figures);
    EXPECT_EQ(unsupported.code(), 7);

    HeldBlobs held;
    held.install();
    expect_lengths(session);
    ErrorStack error = dun_handle_query_blob(session, nullptr, kHeld.data(), 16, &figures);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(figures.reference_count, 3u);
    EXPECT_EQ(figures.address, 77u);
    error = dun_handle_query_blob(session, nullptr, kUnreadable.data(), 16, &figures);
    EXPECT_EQ(error.code(), 5);
    EXPECT_EQ(figures.reference_count, 0u) << "nothing handed out";
    EXPECT_EQ(figures.address, UINT64_MAX);

    ErrorStack finished = dun_session_handle_destroy(session, nullptr);
    ErrorStack closed = dun_handle_close_and_disconnect(local, nullptr, nullptr);
    dun_handle_destroy(local);
    dun_connect_info_destroy(info);
}

}  // namespace
