// Stores of the store client API against an in-process store server playing a smaller or a
// failing server: one that offers no operation statistics, one whose pool cannot vouch for them
// while it rebuilds its reference counts, one that cannot give a tag without
// ending the transfer, and one whose pool refuses to finish a BLOB.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_states.h"
#include "tests/dunmere/api/zeda_scripted_server.h"

namespace zeda_test {

namespace {

class ZedaStoreAgainstAScriptedServer : public ScriptedServer {
protected:
    void TearDown() override {
        Text text;
        if (session_ != nullptr) {
            EXPECT_EQ(zeda2_session_finish(session_, 0, text.out()), 0u) << text.str();
            EXPECT_EQ(zeda2_session_destroy(session_, 0, text.out()), 0u) << text.str();
        }
        if (buffer_ != nullptr) zeda2_buffer_destroy(buffer_, 0, nullptr);
        if (handle_ != nullptr) zeda2_disconnect(handle_, 0, nullptr);
        ScriptedServer::TearDown();
    }

    // Connected, opened, a session started, and a store started with some data in it.
    _zeda2_store_t *started_store() {
        Text text;
        EXPECT_EQ(zeda2_connect(handle_, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_open(handle_, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_session_create(handle_, 0, &session_, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_session_start(session_, 0, text.out()), 0u) << text.str();
        _zeda2_store_t *store = nullptr;
        EXPECT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_buffer_create(0, &buffer_, text.out()), 0u);
        EXPECT_EQ(zeda2_buffer_attach_memory(buffer_, data_.data(), data_.size(), 0, text.out()), 0u);
        EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
        return store;
    }

    _zeda2_session_t *session_ = nullptr;
    _zeda2_buffer_t *buffer_ = nullptr;
    std::string data_ = std::string(100000, 'x');
};

// A server that offers operation statistics gives the store's once it has finished; one that
// offers none answers "Feature unsupported"; the store is sound either way.
TEST_F(ZedaStoreAgainstAScriptedServer, OperationStatisticsOfferedOrNot) {
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        halves_->offer(offered ? store_peer::offered_names()
                               : store_peer::offered_names_without("DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS"));
        Text text;
        _zeda2_store_t *store = started_store();
        _zeda2_operation_statistics_t statistics{1, 1, 1};
        if (!offered) {
            // While the transfer runs the server has none to give.
            EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()),
                      ZEDA2_STATUS_FEATURE_UNSUPPORTED);
        }
        ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
        if (offered) {
            EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), 0u) << text.str();
            EXPECT_EQ(statistics.input, data_.size());
        } else {
            EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()),
                      ZEDA2_STATUS_FEATURE_UNSUPPORTED);
            EXPECT_NE(text.str().find("Dunmere feature is not supported."), std::string::npos) << text.str();
            EXPECT_EQ(statistics.input + statistics.unique_precompressed + statistics.unique_compressed, 0u);
        }
        // The store goes on: started again, finished, destroyed.
        ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
        ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
        ASSERT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_session_finish(session_, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_session_destroy(session_, 0, text.out()), 0u) << text.str();
        session_ = nullptr;
        EXPECT_EQ(zeda2_disconnect(handle_, 0, text.out()), 0u) << text.str();
        zeda2_buffer_destroy(buffer_, 0, nullptr);
        buffer_ = nullptr;
    }
}

// While the pool rebuilds its reference counts, the server reports the statistics of a store it
// finished as invalid: the store answers "Busy" (not figures of nothing, not a failure), stays
// sound, and gives figures again once the rebuild is over.
TEST_F(ZedaStoreAgainstAScriptedServer, StatisticsReportedInvalidAreBusy) {
    Text text;
    _zeda2_store_t *store = started_store();
    dun_states_t *states = dun_dunmere_get_states(peer_->pool().pool());
    dun_states_set(states, DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_REBUILDING);
    const zeda2_error_t finished = zeda2_store_finish(store, 0, text.out());
    dun_states_set(states, DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_IDLE);
    ASSERT_EQ(finished, 0u) << text.str();
    _zeda2_operation_statistics_t statistics{1, 1, 1};
    EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), ZEDA2_STATUS_BUSY);
    EXPECT_NE(text.str().find("Operation statistics have been reported as invalid by the server."), std::string::npos)
        << text.str();
    EXPECT_EQ(statistics.input + statistics.unique_precompressed + statistics.unique_compressed, 0u);
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_seek(buffer_, 0, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), 0u) << text.str();
    EXPECT_EQ(statistics.input, data_.size());
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
}

// A server that cannot give the tag on request: the transfer ends to give it, asking again
// costs nothing, and the store can go without a finish.
TEST_F(ZedaStoreAgainstAScriptedServer, TagByEndingTheTransfer) {
    halves_->offer(store_peer::offered_names_without("DUN_SERVER_FEATURES_TAG_AND_FINISH"));
    Text text;
    _zeda2_store_t *store = started_store();
    std::string tag(17, '\0'), again(17, '\0');
    tag[0] = again[0] = 16;
    ASSERT_EQ(zeda2_store_tag(store, 0, reinterpret_cast<_zeda2_tag_t *>(tag.data()), text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    ASSERT_EQ(zeda2_store_tag(store, 0, reinterpret_cast<_zeda2_tag_t *>(again.data()), text.out()), 0u);
    EXPECT_EQ(again, tag);
    EXPECT_NE(tag, std::string("\x10") + std::string(16, '\0'));
    _zeda2_link_stat_t link{};
    EXPECT_EQ(zeda2_store_get_link_statistics(store, 0, &link, text.out()), 0u) << text.str();
    EXPECT_EQ(link.virtual_tx, data_.size());
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
}

// A finish that the server refuses (its pool does not write over bytes already written) is
// reported as the failure it is, and leaves the store finished so that it can be destroyed.
TEST_F(ZedaStoreAgainstAScriptedServer, RefusedFinishIsAFailure) {
    Text text;
    _zeda2_store_t *store = started_store();
    ASSERT_EQ(zeda2_store_seek(store, 10, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_seek(buffer_, 0, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 1000, 0, text.out()), 0u) << text.str();
    EXPECT_NE(zeda2_store_finish(store, 0, text.out()), 0u);
    EXPECT_NE(text.str().find("Store does not support overwriting data."), std::string::npos) << text.str();
    EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
}

}  // namespace
}  // namespace zeda_test
