// Asynchronous requests through a local handle retrieve stream on a real pool: buffers within
// the stream's memory, requests queued and collected in order, a cancel of an unknown token.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"

namespace {

using kestran::test::ErrorStack;

// Three ranges of one stored BLOB are queued in a single call and then collected one at a time,
// each checked against the source string. The stream hands out the buffers and takes them back,
// while the test creates and destroys the requests, so the stream can finish only after the loop
// has returned everything.
TEST(HandleLocalRequests, QueuedRequestsComeBackWithTheirBytes) {
    store_peer::LocalStore store("/requests/", [](dun_settings_t *settings) {
        dun_settings_set_integer(settings, DUN_SETTING_RetrieveStreamRequestLimit, 8);
    });
    ASSERT_EQ(store.failure(), "");
    const std::string data = kestran::test::sample_random_string(200000, 41);
    const std::string tag = store_peer::store_blob(store.session(), data, 65536);
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made =
        dun_handle_retrieve_stream_create(store.session(), nullptr, tag.data(), tag.size(), 0, 0, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();

    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    // With 200000 bytes stored, the second range ends at 190000, exactly where the third begins.
    // The third asks for 20000 bytes up to 210000, so only 10000 can come back.
    const Range ranges[] = {{0, 1000}, {150000, 40000}, {190000, 20000}};
    std::vector<dun_retrieve_stream_request_t *> requests;
    for (const Range &r : ranges) {
        dun_stream_buffer_t *buffer = nullptr;
        // The buffer is sized for the full length asked for, even where the stream ends sooner,
        // and it goes back through the same stream that allocated it.
        ErrorStack allocated = dun_handle_retrieve_stream_buffer_allocate(stream, nullptr, DUN_STREAM_BUFFER_PRIVATE,
                                                                          r.length, 0, 0, nullptr, &buffer);
        ASSERT_FALSE(allocated) << allocated.text();
        dun_retrieve_stream_request_t *request = dun_retrieve_stream_request_create();
        dun_retrieve_stream_request_set_buffer(request, buffer);
        dun_retrieve_stream_request_set_offset(request, r.offset);
        dun_retrieve_stream_request_set_length(request, r.length);
        requests.push_back(request);
    }
    ErrorStack queued = dun_handle_retrieve_stream_queue_requests(stream, requests.data(), requests.size());
    ASSERT_FALSE(queued) << queued.text();
    // The refused cancel answers 8 and must leave the queue alone: the loop below still collects
    // all three requests.
    EXPECT_EQ(ErrorStack(dun_handle_retrieve_stream_cancel(stream, 99)).code(), 8);
    for (size_t i = 0; i < requests.size(); ++i) {
        dun_retrieve_stream_request_t *done = nullptr;
        ErrorStack next = dun_handle_retrieve_stream_next_request(stream, 60000, &done);
        ASSERT_FALSE(next) << next.text();
        // Comparing pointers proves both that the order is kept and that the caller's own request
        // comes back. It has to be fatal, because the checks below use i to pick the range that
        // belongs to done.
        ASSERT_EQ(done, requests[i]);
        // The last request runs past the end and gets what is left.
        const uint64_t expected = std::min<uint64_t>(ranges[i].length, data.size() - ranges[i].offset);
        EXPECT_EQ(dun_retrieve_stream_request_get_retrieved(done), expected);
        uint8_t *bytes = nullptr;
        ErrorStack mapped = dun_stream_buffer_map(dun_retrieve_stream_request_get_buffer(done), &bytes);
        ASSERT_FALSE(mapped) << mapped.text();
        // Only the retrieved bytes are compared, since the last buffer has room for 20000 but
        // receives 10000.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), expected), data.substr(ranges[i].offset, expected));
        // The buffer is reached through the request, so it is released before the request is
        // destroyed.
        dun_handle_retrieve_stream_buffer_release(stream, dun_retrieve_stream_request_get_buffer(done));
        dun_retrieve_stream_request_destroy(done);
    }
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

}  // namespace
