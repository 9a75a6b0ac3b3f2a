// tests/dunmere/api/zeda_appliance_session.h: a fixture for the store client API's end-to-end
// tests: the test appliance's store server as a child process, and an API handle connected
// to it and opened, with a session made (not started). BLOBs can be written around the API
// through the session's own store stream (StreamBLOB, no differencing), which gives the tag
// the pool gives the data.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/loopback.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/process.h"

namespace zeda_test {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

inline std::string pattern(uint64_t n, uint32_t seed) { return kestran::test::sample_random_string(n, seed); }

inline _zeda2_tag_t *as_tag(std::string &tag) { return reinterpret_cast<_zeda2_tag_t *>(tag.data()); }

class ApplianceSession : public InitialisedApi {
protected:
    // `same_machine`: on the machine's own loopback address, where the server sees the client
    // come from its own address (the suite carries the loopback-127.0.0.1 resource lock).
    explicit ApplianceSession(const char *directory, bool same_machine = false)
        : dir_(directory), same_machine_(same_machine) {}

    void SetUp() override {
        InitialisedApi::SetUp();
        kestran::test::make_small_appliance_pool(dir_.path());
        if (same_machine_) {
            address_.emplace(kestran::test::LoopbackAddress::same_machine);
        } else {
            address_.emplace();
        }
        process_ = std::make_unique<appliance::ApplianceProcess>(
            KESTRAN_APPLIANCE_PROGRAM, address_->address(), dir_.path(),
            std::vector<std::string>{"share=db2", "user=db2inst1", "password=pw", "store=1",
                                     std::string("store_password_sha_aes=") + kPassword,
                                     "store_password_sha256_aes256=00112233445566778899aabbccddeeff"});
        Text text;
        ASSERT_EQ(zeda2_credential_create_password(ZEDA2_SECURITY_SHA_NONE, kPassword, 0, &credential_, text.out()), 0u)
            << text.str();
        ASSERT_EQ(zeda2_handle_create_remote_with_credential(address_->address().c_str(), 1062, 60,
                                                             "hybrid-dedupe-no-encrypt", credential_, 0, &handle_,
                                                             text.out()),
                  0u)
            << text.str();
        ASSERT_EQ(zeda2_connect(handle_, 0, text.out()), 0u) << text.str();
        ASSERT_EQ(zeda2_open(handle_, 0, text.out()), 0u) << text.str();
        ASSERT_EQ(zeda2_session_create(handle_, 0, &session_, text.out()), 0u) << text.str();
    }
    void TearDown() override {
        Text text;
        if (session_ != nullptr) {
            zeda2_session_finish(session_, 0, nullptr);
            EXPECT_EQ(zeda2_session_destroy(session_, 0, text.out()), 0u) << text.str();
        }
        if (handle_ != nullptr) {
            zeda2_disconnect(handle_, 0, nullptr);
            EXPECT_EQ(zeda2_handle_destroy(handle_, 0, text.out()), 0u) << text.str();
        }
        if (credential_ != nullptr) zeda2_credential_destroy(credential_, 0, nullptr);
        process_.reset();
        address_.reset();
        InitialisedApi::TearDown();
    }
    void start_session() {
        Text text;
        ASSERT_EQ(zeda2_session_start(session_, 0, text.out()), 0u) << text.str();
    }

    // Writes a BLOB through the started session's store stream, in writes of a little more
    // than a MiB: the API tag (length byte and bytes).
    std::string store(const std::string &data) {
        dun_store_stream_handle_t *stream = nullptr;
        errstack_t *error = dun_store_stream_handle_create(session_->session_handle, nullptr, nullptr, nullptr, 0, 0,
                                                           false, nullptr, &stream);
        EXPECT_EQ(error, nullptr);
        std::string tag(17, '\0');
        tag[0] = 16;
        if (stream == nullptr) return tag;
        for (uint64_t at = 0; at < data.size(); at += MiB + 3) {
            const uint64_t n = std::min<uint64_t>(MiB + 3, data.size() - at);
            EXPECT_EQ(dun_store_stream_handle_write(stream, nullptr, data.data() + at, n, false), nullptr);
        }
        EXPECT_EQ(dun_store_stream_handle_finish(stream, nullptr, tag.data() + 1), nullptr);
        EXPECT_EQ(dun_store_stream_handle_destroy(stream, nullptr), nullptr);
        return tag;
    }

    static constexpr char kPassword[] = "store-password-one";
    kestran::test::TempDir dir_;
    bool same_machine_ = false;
    std::optional<kestran::test::LoopbackAddress> address_;
    std::unique_ptr<appliance::ApplianceProcess> process_;
    _zeda2_credential_t *credential_ = nullptr;
    _zeda2_handle_t *handle_ = nullptr;
    _zeda2_session_t *session_ = nullptr;
};

}  // namespace zeda_test
