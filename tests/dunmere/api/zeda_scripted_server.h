// tests/dunmere/api/zeda_scripted_server.h: a fixture for the store client API against an
// in-process store server (tests/dunmere/lib/store_peer.h) whose Hello, Open and End a test
// scripts, with an API handle made for it (not connected).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_halves.h"

namespace zeda_test {

class ScriptedServer : public InitialisedApi {
protected:
    // The API is initialised first, because creating the credential and the handle needs it.
    void SetUp() override {
        InitialisedApi::SetUp();
        halves_ = std::make_unique<store_peer::ScriptedHalves>(store_peer::offered_names());
        peer_ = std::make_unique<store_peer::Peer>(
            std::vector<store_peer::VirtualServer>{{"default", "SHA-None:secret", "*", "/store/", "", true}});
        Text text;
        // The password is the one the virtual server above lists behind "SHA-None:".
        ASSERT_EQ(zeda2_credential_create_password(ZEDA2_SECURITY_SHA_NONE, "secret", 0, &credential_, text.out()), 0u)
            << text.str();
        // "default" names the virtual server set up in the peer. A test calls zeda2_connect()
        // itself, once it has scripted the answers it wants.
        ASSERT_EQ(zeda2_handle_create_remote_with_credential(peer_->host(), peer_->port(), 60, "default", credential_,
                                                             0, &handle_, text.out()),
                  0u)
            << text.str();
    }
    void TearDown() override {
        Text text;
        // An ASSERT_ that fails in SetUp() leaves the later pointers NULL, and gtest still runs
        // TearDown(). The handle goes before the credential it was made with.
        if (handle_ != nullptr) {
            EXPECT_EQ(zeda2_handle_destroy(handle_, 0, text.out()), 0u) << text.str();
        }
        if (credential_ != nullptr) {
            EXPECT_EQ(zeda2_credential_destroy(credential_, 0, text.out()), 0u);
        }
        peer_.reset();
        halves_.reset();
        // Finalise comes last, since it is refused while a handle is still allocated.
        InitialisedApi::TearDown();
    }

    std::unique_ptr<store_peer::ScriptedHalves> halves_;
    std::unique_ptr<store_peer::Peer> peer_;
    _zeda2_credential_t *credential_ = nullptr;
    _zeda2_handle_t *handle_ = nullptr;
};

}  // namespace zeda_test
