// The Flush transaction through the store peer's server loop: a client's request reaches the
// pool's flush inside its session, and a request with an invalid set is answered with 8 while
// the connection goes on serving.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_trans_io.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"

namespace {

using kestran::test::ErrorStack;
using store_peer::Peer;
using store_peer::Session;

// The pool's flush as the server reaches it; the last request is kept.
struct PeerFlush {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> types{0};
    std::atomic<bool> empty{false};

    // Flushes the pool as the server would, and notes the request.
    static errstack_t *flush(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *log) {
        EXPECT_NE(pool, nullptr);
        instance->types = types;
        instance->empty = empty;
        ++instance->calls;
        return dun_flush_transaction(pool, types, empty, log);
    }
    void install() {
        instance = this;
        dun_trans_flush_set_pool_flush(flush);
    }
    ~PeerFlush() { dun_trans_flush_set_pool_flush(nullptr); }
    static inline PeerFlush *instance = nullptr;
};

TEST(FlushThroughTheServer, ReachesThePoolAndSurvivesAnInvalidSet) {
    Peer peer(std::vector<store_peer::VirtualServer>{{"default", "SHA-AES:secret", "*", "/store/", ""}});
    PeerFlush pool;
    pool.install();
    Session s(peer, "default");
    ASSERT_NE(s.session, nullptr);

    ErrorStack flushed = dun_trans_flush(s.transaction(), DUN_FLUSH_STATES | DUN_FLUSH_CLUSTER_CACHE, true);
    EXPECT_FALSE(flushed) << flushed.text();
    EXPECT_EQ(pool.calls.load(), 1);
    EXPECT_EQ(pool.types.load(), 0x104u);
    EXPECT_TRUE(pool.empty.load());

    // A request no client of ours sends.
    transaction_t *t = s.transaction();
    const char set[4] = {0, 0, 0x10, 0};
    tr_write_end(t, 0, "Flush", 5);
    tr_write_end(t, 1, set, 4);
    tr_write_end(t, 2, "No", 2);
    tr_send_eot(t);
    tr_wait_eot(t);
    ErrorStack invalid = dun_trans_receive_reply(t, 0, 1);
    ASSERT_TRUE(dun_trans_reset(t));
    EXPECT_EQ(invalid.code(), 8);
    EXPECT_EQ(invalid.text(), "Unknown flush type: 4096.");
    EXPECT_EQ(pool.calls.load(), 1) << "nothing flushed";

    ErrorStack again = dun_trans_flush(t, DUN_FLUSH_ALL, false);
    EXPECT_FALSE(again) << again.text();
    EXPECT_EQ(pool.calls.load(), 2);
    EXPECT_EQ(pool.types.load(), uint32_t{DUN_FLUSH_ALL});
    EXPECT_FALSE(pool.empty.load());
}

}  // namespace
