// tests/dunmere/lib/store_blob_util.h: a new BLOB of a few bytes through a session handle's
// store stream (protocol 0), for tests that need tags in a store; its tag (16 bytes). And the
// check of a call that a store stream's form does not carry.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_handle_store_stream.h"
#include "lib_trelmoor_c/rope.h"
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

// Error 7 as the store library makes it for a call the stream's form does not carry: the
// reference, the form's text, and the closing entry.
inline void store_blob_util_expect_not_supported(errstack_t *error, const char *reference, const char *text) {
    kestran::test::ErrorStack refused(error);
    EXPECT_EQ(refused.code(), 7) << refused.text();
    EXPECT_EQ(refused.entries(), (std::vector<std::string>{std::string("Internal reference #") + reference + ".", text,
                                                          "This operation is not supported."}));
}

// Both shared-memory calls of a stream whose form refuses them, each with its reference.
inline void store_blob_util_expect_shared_memory_refused(dun_store_stream_handle_t *stream, const char *write_reference,
                                                         const char *attach_reference, const char *text) {
    store_blob_util_expect_not_supported(dun_store_stream_handle_write_shared(stream, nullptr, "/kestran-seg", 1, 0, 64),
                                         write_reference, text);
    rope_t *segment = rope_create("/kestran-seg");
    store_blob_util_expect_not_supported(dun_store_stream_handle_attach_shared(stream, segment), attach_reference, text);
    rope_destroy(segment);
}
