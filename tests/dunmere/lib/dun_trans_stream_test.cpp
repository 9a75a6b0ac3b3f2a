// The StreamBLOB client against scripted servers: the server's answers are written before the
// client asks (they wait in the connection), so each case runs on one thread and shows what
// the client does with a malformed or short answer.
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

// A connected client over the pair's client end, with the server features named.
struct Scripted {
    TransactionPair pair;
    transaction_t *server = pair.server.get();
    dun_client_t *client;

    explicit Scripted(const char *features) {
        transaction_t *t = pair.client.release();
        client = dun_client_create_connected(pair.connections.client.release(), t, rope_create("test"),
                                             dun_server_features_create(nullptr, version_t{}, features),
                                             rope_create(""), 0, dun_settings_create());
    }
    ~Scripted() {
        if (errstack_t *error = dun_client_drop(client)) es_destroy(error);
        dun_client_destroy(client);
    }
    void send(uint32_t channel, const std::string &bytes) {
        ASSERT_FALSE(dun_trans_failed(tr_write_e(server, channel, bytes.data(), bytes.size())));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(server, channel)));
    }
    void send_u64(uint32_t channel, uint64_t value) {
        ASSERT_FALSE(dun_trans_failed(tr_write_u64(server, channel, value)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(server, channel)));
    }
    // The reply error (none) and the end of the server's transaction.
    void reply() {
        ASSERT_TRUE(dun_trans_send_error_e(server, nullptr, 0, 1));
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(server)));
    }
    dun_trans_stream_t *open_read(uint64_t length) {
        send_u64(2, length);
        dun_trans_stream_t *stream = nullptr;
        const std::string tag(16, 'T');
        ErrorStack error = dun_trans_stream_open(client, DUN_TRANS_STREAM_OPEN_BLOB, DUN_TRANS_STREAM_READ_ONLY, nullptr,
                                                 nullptr, 1, tag.data(), tag.size(), nullptr, &stream);
        EXPECT_FALSE(error) << error.text();
        return stream;
    }
    dun_trans_stream_t *open_write() {
        dun_trans_stream_t *stream = nullptr;
        ErrorStack error = dun_trans_stream_open(client, DUN_TRANS_STREAM_CREATE_BLOB, DUN_TRANS_STREAM_WRITE_ONLY,
                                                 nullptr, nullptr, 1, nullptr, 0, nullptr, &stream);
        EXPECT_FALSE(error) << error.text();
        return stream;
    }
};

constexpr char kTagAndStatistics[] =
    "DUN_SERVER_FEATURES_TAG_AND_FINISH,DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS";

TEST(StreamBlobClient, CountAboveWhatWasAskedIsAnErrorAndTheStreamStaysOpen) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    s.send_u64(2, 10);
    char buffer[5];
    uint64_t count = 99;
    ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Server sent too much data.")) << error.text();
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(dun_trans_stream_is_closed(stream));
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    EXPECT_TRUE(dun_trans_stream_is_closed(stream));
    dun_trans_stream_destroy(stream, nullptr);
}

// ReadShared's count comes from the server: above what was asked is 10021, not an assertion.
TEST(StreamBlobClient, ASharedReadCountAboveWhatWasAskedIsAnError) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    s.send_u64(2, 11);
    uint64_t count = 99;
    ErrorStack error = dun_trans_stream_read_shared(stream, "/segment", 1, 0, 10, &count);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Server sent too much data.")) << error.text();
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dun_trans_stream_tell(stream), 0u);
    s.send_u64(2, 10);
    ErrorStack fine = dun_trans_stream_read_shared(stream, "/segment", 1, 0, 10, &count);
    EXPECT_FALSE(fine) << fine.text();
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(dun_trans_stream_tell(stream), 10u);
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    dun_trans_stream_destroy(stream, nullptr);
}

// The answers of ReleaseSegment, and an answer that is none of them.
TEST(StreamBlobClient, ReleaseSegmentAnswers) {
    struct Case {
        const char *answer;
        int32_t code;
        const char *text;
    };
    for (const Case &c : {Case{"Complete", 0, ""},
                          Case{"BusyBusy", 10019, "The shared memory segment \"/segment\" is currently in use."},
                          Case{"NotFound", 50005, "The shared memory segment \"/segment\" can not be found."},
                          Case{"Whatever", 10021, "Network connection lost."}}) {
        SCOPED_TRACE(c.answer);
        Scripted s("");
        dun_trans_stream_t *stream = s.open_read(100);
        ASSERT_NE(stream, nullptr);
        s.send(3, c.answer);
        ErrorStack error = dun_trans_stream_release_segment(stream, "/segment");
        EXPECT_EQ(error.code(), c.code) << error.text();
        if (c.code != 0) {
            EXPECT_TRUE(error.has(c.text)) << error.text();
        }
        EXPECT_FALSE(dun_trans_stream_is_closed(stream));
        s.reply();
        ErrorStack closed = dun_trans_stream_close(stream);
        dun_trans_stream_destroy(stream, nullptr);
    }
}

TEST(StreamBlobClient, ShortDataIsAProtocolError) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    s.send_u64(2, 10);
    s.send(3, "four");
    ASSERT_FALSE(dun_trans_failed(tr_end_channel_e(s.server, 3)));
    char buffer[10];
    uint64_t count = 0;
    ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Internal reference #B2F51D03.")) << error.text();
    EXPECT_TRUE(error.has("Error detected in the DNP protocol.")) << error.text();
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    dun_trans_stream_destroy(stream, nullptr);
}

// A server that stops sending while a read waits for its answer: the read reports the
// lost connection; it never raises out of the stream (there is no frame around a read).
TEST(StreamBlobClient, ConnectionLostDuringAReadIsAnError) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    trm_socket_shutdown(cs_get_socket(s.pair.connections.server.get()), SHUT_WR);
    char buffer[10];
    uint64_t count = 0;
    ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
    EXPECT_EQ(error.code(), 10021) << error.text();
    EXPECT_TRUE(dun_trans_stream_is_closed(stream));
    dun_trans_stream_destroy(stream, nullptr);
}

// A server that has ended its half while the client still writes: the write reports it and
// nothing polls a transaction whose input has ended.
TEST(StreamBlobClient, WriteAfterTheServerEndedItsHalf) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_write();
    ASSERT_NE(stream, nullptr);
    s.reply();
    ASSERT_FALSE(dun_trans_failed(tr_wait_eot_e(dun_client_get_connection(s.client))));
    const std::string data(100, 'd');
    ErrorStack error = dun_trans_stream_write(stream, data.data(), data.size());
    EXPECT_TRUE(dun_trans_stream_is_closed(stream) || error) << error.text();
    dun_trans_stream_destroy(stream, nullptr);
}

// Channel 21 goes only to a transaction that has it: a server with the non-blocking stitch
// feature that offered 16 channels gets the request without it.
TEST(StreamBlobClient, NonBlockingStitchNeedsChannel21) {
    Scripted s("DUN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH");
    ASSERT_EQ(tr_set_channel_count(dun_client_get_connection(s.client), 16), 16u);
    dun_trans_stream_t *stream = s.open_write();
    ASSERT_NE(stream, nullptr);
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    dun_trans_stream_destroy(stream, nullptr);
}

TEST(StreamBlobClient, FinishAnswers) {
    struct Case {
        const char *name;
        const char *features;
        std::string tag;          // sent on channel 4
        std::string statistics;   // sent on channel 7
        int32_t code;
        const char *entry;
    };
    std::string record(25, '\0');
    record[7] = 3;
    record[24] = 1;
    const Case cases[] = {
        {"tag and statistics", kTagAndStatistics, std::string(16, 'G'), record, 0, ""},
        {"no tag", kTagAndStatistics, "", record, 10021, "Error retrieving BLOB tag."},
        {"tag one byte short", kTagAndStatistics, std::string(15, 'G'), record, 10021, "Internal reference #A3EB5747."},
        {"short statistics", kTagAndStatistics, std::string(16, 'G'), std::string(10, '\0'), 10026,
         "Not all of the operation statistics have been supplied by the server."},
    };
    for (const Case &c : cases) {
        Scripted s(c.features);
        dun_trans_stream_t *stream = s.open_write();
        ASSERT_NE(stream, nullptr) << c.name;
        if (!c.tag.empty()) s.send(4, c.tag);
        ASSERT_TRUE(dun_trans_send_error_e(s.server, nullptr, 0, 1));
        s.send(7, c.statistics);   // after the reply, as a server sends them
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(s.server)));
        std::string tag(16, '\0');
        ErrorStack error = dun_trans_stream_finish(stream, tag.data());
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.text();
        if (c.code != 0) {
            EXPECT_TRUE(error.has(c.entry)) << c.name << ": " << error.text();
        }
        EXPECT_TRUE(dun_trans_stream_is_closed(stream));
        dun_trans_stream_destroy(stream, nullptr);
    }
}

TEST(StreamBlobClient, GetTagAndStatisticsNeedTheirFeatures) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_write();
    ASSERT_NE(stream, nullptr);
    std::string tag(16, '\0');
    ErrorStack error = dun_trans_stream_get_tag(stream, tag.data());
    EXPECT_EQ(error.code(), 7);
    EXPECT_TRUE(error.has("The server does not support access to the tag without closing the stream."));
    dun_statistics_operation_t record;
    dun_statistics_operation_initialise(&record);
    ErrorStack statistics = dun_trans_stream_get_operation_statistics(stream, &record);
    EXPECT_EQ(statistics.code(), 7);
    EXPECT_TRUE(statistics.has("The server does not support access to the operation statistics."));
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    dun_trans_stream_destroy(stream, nullptr);
}

}  // namespace
