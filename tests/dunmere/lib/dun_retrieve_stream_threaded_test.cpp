// tests/dunmere/lib/dun_retrieve_stream_threaded_test.cpp: a retrieve stream's asynchronous
// requests, served by its thread: results in queue order, the request limit, tokens, timeouts,
// cancelling, the request buffers' memory limit, and destroy with requests still held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"

namespace retrieve_stream_test {
namespace {

class RetrieveStreamRequests : public RetrieveStreamFixture {
protected:
    void SetUp() override {
        RetrieveStreamFixture::SetUp();
        if (pool == nullptr) return;
        parse_random(&stream_, 200000, 5);
        store_stream(stream_, options(), 1);
    }
    void TearDown() override {
        if (stream_object_ != nullptr) close_stream(stream_object_);
        RetrieveStreamFixture::TearDown();
    }
    // A stream with the request limit and buffer memory limit given.
    dun_retrieve_stream_t *make(int64_t limit, int64_t memory = -1) {
        dun_settings_set_integer(settings(), DUN_SETTING_RetrieveStreamRequestLimit, limit);
        dun_settings_set_integer(settings(), DUN_SETTING_RetrieveStreamNetworkBufferSize, memory);
        Error opened(open_stream(1, DUN_RETRIEVE_STREAM_READ_AHEAD, &stream_object_));
        EXPECT_FALSE(opened) << opened.text();
        return stream_object_;
    }
    // A request for [offset, offset + length) into a private buffer of the stream.
    dun_retrieve_stream_request_t *request(uint64_t offset, uint64_t length) {
        dun_stream_buffer_t *buffer = nullptr;
        Error made(dun_retrieve_buffer_allocate(stream_object_, nullptr, DUN_STREAM_BUFFER_PRIVATE, length, 0, 0,
                                                nullptr, &buffer));
        EXPECT_FALSE(made) << made.text();
        dun_retrieve_stream_request_t *r = dun_retrieve_stream_request_create();
        dun_retrieve_stream_request_set_buffer(r, buffer);
        dun_retrieve_stream_request_set_offset(r, offset);
        dun_retrieve_stream_request_set_length(r, length);
        return r;
    }
    void drop(dun_retrieve_stream_request_t *r) {
        dun_retrieve_buffer_release(stream_object_, dun_retrieve_stream_request_get_buffer(r));
        dun_retrieve_stream_request_destroy(r);
    }
    dun_retrieve_stream_request_t *next(int64_t timeout = 10000) {
        dun_retrieve_stream_request_t *r = nullptr;
        Error error(dun_retrieve_stream_next_request(stream_object_, timeout, &r));
        EXPECT_FALSE(error) << error.text();
        return r;
    }
    bool holds(dun_retrieve_stream_request_t *r, uint64_t offset, uint64_t length) {
        uint8_t *bytes = nullptr;
        Error mapped(dun_stream_buffer_map(dun_retrieve_stream_request_get_buffer(r), &bytes));
        EXPECT_FALSE(mapped) << mapped.text();
        return dun_retrieve_stream_request_get_retrieved(r) == length &&
               std::equal(bytes, bytes + length, stream_.data.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    ParsedStream stream_;
    dun_retrieve_stream_t *stream_object_ = nullptr;
};

// Requests come back in queue order with their bytes; tokens run on across batches; a request
// past the end retrieves what is left.
TEST_F(RetrieveStreamRequests, RequestsComeBackInOrderWithTheirBytes) {
    dun_retrieve_stream_t *s = make(8);
    ASSERT_NE(s, nullptr);
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    const std::vector<Range> ranges{{0, 1000}, {1000, 1000}, {150000, 40000}, {7, 50000}};
    std::vector<dun_retrieve_stream_request_t *> batch;
    for (const Range &r : ranges) batch.push_back(request(r.offset, r.length));
    Error first(dun_retrieve_stream_queue_requests(s, batch.data(), 2));
    ASSERT_FALSE(first) << first.text();
    Error second(dun_retrieve_stream_queue_requests(s, batch.data() + 2, 2));
    ASSERT_FALSE(second) << second.text();
    for (size_t i = 0; i < ranges.size(); ++i) {
        dun_retrieve_stream_request_t *r = next();
        ASSERT_EQ(r, batch[i]);
        EXPECT_EQ(dun_retrieve_stream_request_get_token(r), i + 1);
        EXPECT_EQ(dun_retrieve_stream_request_get_error(r), nullptr);
        EXPECT_TRUE(holds(r, ranges[i].offset, ranges[i].length)) << i;
        drop(r);
    }
    dun_retrieve_stream_request_t *tail = request(190000, 20000);
    Error queued(dun_retrieve_stream_queue_requests(s, &tail, 1));
    ASSERT_FALSE(queued) << queued.text();
    ASSERT_EQ(next(), tail);
    EXPECT_EQ(dun_retrieve_stream_request_get_retrieved(tail), 10000u);
    drop(tail);
    EXPECT_EQ(dun_retrieve_stream_get_buffer_memory(s), 0u);
}

// The limit counts requests queued and not yet taken back: 0 refuses every batch (the thread is
// started all the same), 4 with 3 queued refuses 2 more and takes 1.
TEST_F(RetrieveStreamRequests, TheRequestLimitRefusesWholeBatches) {
    dun_retrieve_stream_t *s = make(0);
    ASSERT_NE(s, nullptr);
    dun_retrieve_stream_request_t *r = request(0, 100);
    Error refused(dun_retrieve_stream_queue_requests(s, &r, 1));
    EXPECT_EQ(refused.code(), DUN_ERROR_RESOURCES);
    EXPECT_EQ(refused.entries().back(), "Retrieve stream queue limit reached.");
    // The thread runs: an unknown token is code 8, not "before any request" (7).
    Error unknown(dun_retrieve_stream_cancel(s, 1));
    EXPECT_EQ(unknown.code(), DUN_ERROR_BAD_VALUE);
    drop(r);
    close_stream(s);
    stream_object_ = nullptr;

    s = make(4);
    std::vector<dun_retrieve_stream_request_t *> three{request(0, 10), request(10, 10), request(20, 10)};
    Error queued(dun_retrieve_stream_queue_requests(s, three.data(), 3));
    ASSERT_FALSE(queued) << queued.text();
    std::vector<dun_retrieve_stream_request_t *> two{request(30, 10), request(40, 10)};
    Error over(dun_retrieve_stream_queue_requests(s, two.data(), 2));
    EXPECT_EQ(over.code(), DUN_ERROR_RESOURCES);
    EXPECT_EQ(dun_retrieve_stream_request_get_token(two[0]), 0u);
    Error one(dun_retrieve_stream_queue_requests(s, two.data(), 1));
    EXPECT_FALSE(one) << one.text();
    EXPECT_EQ(dun_retrieve_stream_request_get_token(two[0]), 4u);
    for (int i = 0; i < 4; ++i) drop(next());
    drop(two[1]);
}

// Timeout 0 with nothing completed is 10032; cancelling before any request is 7; a completed
// request not yet taken back is left alone, and once taken back its token is unknown (8).
TEST_F(RetrieveStreamRequests, TimeoutsAndCancelling) {
    dun_retrieve_stream_t *s = make(4);
    ASSERT_NE(s, nullptr);
    Error early(dun_retrieve_stream_cancel(s, 1));
    EXPECT_EQ(early.code(), DUN_ERROR_NOT_SUPPORTED);
    dun_retrieve_stream_request_t *r = nullptr;
    Error timed(dun_retrieve_stream_next_request(s, 0, &r));
    EXPECT_EQ(timed.code(), DUN_ERROR_TIMED_OUT);
    EXPECT_EQ(r, nullptr);

    dun_retrieve_stream_request_t *q = request(0, 5000);
    Error queued(dun_retrieve_stream_queue_requests(s, &q, 1));
    ASSERT_FALSE(queued) << queued.text();
    // Completed: wait for it through a second request behind it, then cancel the first.
    dun_retrieve_stream_request_t *behind = request(5000, 10);
    Error more(dun_retrieve_stream_queue_requests(s, &behind, 1));
    ASSERT_FALSE(more) << more.text();
    ASSERT_EQ(next(), q);
    ASSERT_EQ(next(), behind);
    Error taken(dun_retrieve_stream_cancel(s, 1));
    EXPECT_EQ(taken.code(), DUN_ERROR_BAD_VALUE);
    EXPECT_TRUE(holds(q, 0, 5000));
    drop(q);
    drop(behind);
}

// Private request buffers count against the memory limit; shared ones do not.
TEST_F(RetrieveStreamRequests, PrivateBuffersStayWithinTheMemoryLimit) {
    dun_retrieve_stream_t *s = make(4, 100000);
    ASSERT_NE(s, nullptr);
    dun_stream_buffer_t *a = nullptr;
    Error first(dun_retrieve_buffer_allocate(s, nullptr, DUN_STREAM_BUFFER_PRIVATE, 60000, 100, 0, nullptr, &a));
    ASSERT_FALSE(first) << first.text();
    EXPECT_EQ(dun_stream_buffer_get_offset(a), 100u);
    dun_stream_buffer_t *b = nullptr;
    Error over(dun_retrieve_buffer_allocate(s, nullptr, DUN_STREAM_BUFFER_PRIVATE, 50000, 0, 0, nullptr, &b));
    EXPECT_EQ(over.code(), DUN_ERROR_RESOURCES);
    EXPECT_EQ(over.entries().back(),
              "Request would exceed the server's retrieve stream buffer memory limit. Limit 100000, used 60000, "
              "requested 50000.");
    EXPECT_EQ(b, nullptr);
    rope_t *name = rope_create("/kestran-unused-segment");
    dun_stream_buffer_t *shared = nullptr;
    Error made(dun_retrieve_buffer_allocate(s, nullptr, DUN_STREAM_BUFFER_SHARED, 1 << 20, 0, 1, name, &shared));
    EXPECT_FALSE(made) << made.text();
    rope_destroy(name);
    EXPECT_EQ(dun_retrieve_stream_get_buffer_memory(s), 60000u);
    dun_retrieve_buffer_release(s, shared);
    dun_retrieve_buffer_release(s, a);
    EXPECT_EQ(dun_retrieve_stream_get_buffer_memory(s), 0u);
}

// Destroying a stream that still holds requests, queued and completed, frees them and their
// buffers (the sanitizer build checks) and says so in the log.
TEST_F(RetrieveStreamRequests, DestroyWithRequestsPending) {
    dun_retrieve_stream_t *s = make(16);
    ASSERT_NE(s, nullptr);
    std::vector<dun_retrieve_stream_request_t *> batch;
    for (uint64_t i = 0; i < 16; ++i) batch.push_back(request(i * 12000, 12000));
    Error queued(dun_retrieve_stream_queue_requests(s, batch.data(), batch.size()));
    ASSERT_FALSE(queued) << queued.text();
    drop(next());
    close_stream(s);
    stream_object_ = nullptr;
    EXPECT_TRUE(log.has("Retrieve stream destroyed while holding at least one retrieve stream request."));
    EXPECT_FALSE(dun_session_handle_in_operation(session()));
}

}  // namespace
}  // namespace retrieve_stream_test
