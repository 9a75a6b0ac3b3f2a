// Handles of the store client API against an in-process store server playing a smaller or a
// failing server: one without the differencing protocol the API asks for, and one that drops
// the connection in the middle of Open. What matters is what the handle is left in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "tests/dunmere/api/zeda_scripted_server.h"

namespace zeda_test {

namespace {

std::string without_dnp4() { return store_peer::offered_names_without("DUN_SERVER_FEATURES_DNP4"); }

class ZedaAgainstAScriptedServer : public ScriptedServer {
protected:
    int32_t state() const {
        int32_t value = -1;
        EXPECT_EQ(zeda2_handle_get_state(handle_, &value, 0, nullptr), 0u);
        return value;
    }
};

// A server without the differencing protocol is refused, and ended first: nothing stays
// connected, so the handle can connect again or go.
TEST_F(ZedaAgainstAScriptedServer, WithoutTheDifferencingProtocolNothingStaysConnected) {
    Text text;
    halves_->offer(without_dnp4());
    EXPECT_EQ(zeda2_connect(handle_, 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(text.str().find("The requested differencing protocol \"DNP4\" is not supported by the server."),
              std::string::npos)
        << text.str();
    EXPECT_EQ(state(), 0);
    ASSERT_TRUE(peer_->wait_finished(1)) << "the connection is still open";
    EXPECT_EQ(halves_->ends(), 1) << "ended before the refusal";

    halves_->offer(store_peer::offered_names());
    ASSERT_EQ(zeda2_connect(handle_, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(zeda2_disconnect(handle_, 0, text.out()), 0u) << text.str();
    ASSERT_TRUE(peer_->wait_finished(2));
    const int ends = halves_->ends();

    halves_->offer(without_dnp4());
    EXPECT_EQ(zeda2_connect(handle_, 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(zeda2_handle_destroy(handle_, 0, text.out()), 0u) << text.str();
    handle_ = nullptr;
    ASSERT_TRUE(peer_->wait_finished(3));
    EXPECT_EQ(halves_->ends(), ends + 1);
}

// The server drops the connection once it has the Open request: the handle knows the
// connection is lost, and can still be disconnected and destroyed.
TEST_F(ZedaAgainstAScriptedServer, ConnectionDroppedDuringOpen) {
    Text text;
    halves_->drop_open(true);
    ASSERT_EQ(zeda2_connect(handle_, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_open(handle_, 0, text.out()), ZEDA2_STATUS_NETWORK_ERROR) << text.str();
    EXPECT_EQ(state(), 3);
    // The disconnect reports the broken read it finds, and still lets the connection go.
    EXPECT_EQ(zeda2_disconnect(handle_, 0, text.out()), ZEDA2_STATUS_NETWORK_ERROR);
    EXPECT_NE(text.str().find("Error reading from server."), std::string::npos) << text.str();
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(zeda2_handle_destroy(handle_, 0, text.out()), 0u) << text.str();
    handle_ = nullptr;
}

}  // namespace
}  // namespace zeda_test
