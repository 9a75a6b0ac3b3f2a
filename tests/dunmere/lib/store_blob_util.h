// tests/dunmere/lib/store_blob_util.h: a new BLOB of a few bytes through a session handle's
// store stream (protocol 0), for tests that need tags in a store; its tag (16 bytes).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_handle_store_stream.h"
#include "tests/support/transaction_pair.h"

inline std::string store_blob_util_store(dun_session_handle_t *session, const std::string &data) {
    dun_store_stream_handle_t *stream = nullptr;
    std::string tag(16, '\0');
    kestran::test::ErrorStack created =
        dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream);
    EXPECT_FALSE(created) << created.text();
    if (stream == nullptr) return tag;
    EXPECT_EQ(dun_store_stream_handle_write(stream, nullptr, data.data(), data.size(), true), nullptr);
    EXPECT_EQ(dun_store_stream_handle_finish(stream, nullptr, tag.data()), nullptr);
    EXPECT_EQ(dun_store_stream_handle_destroy(stream, nullptr), nullptr);
    return tag;
}
