// The StreamBLOB client against scripted servers: the server's answers are written before the
// client asks (they wait in the connection), so each case runs on one thread and shows what
// the client does with a malformed or short answer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_stream_buffer.h"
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
    // Declared before the members that follow, because server's initializer reads pair; members
    // are built in this order and destroyed in reverse, so the server end outlives the client that
    // the destructor body takes down.
    TransactionPair pair;
    // Borrowed: pair keeps ownership of the server end, so nothing here frees it.
    transaction_t *server = pair.server.get();
    dun_client_t *client;

    // Both ends get the same channel count before the client exists. The default of 16 suits the
    // plain stream tests; a test whose client sends asynchronous requests passes 32, since those
    // travel on channel 20.
    explicit Scripted(const char *features, uint32_t channels = 16) {
        tr_set_channel_count(pair.client.get(), channels);
        tr_set_channel_count(server, channels);
        // The pair gives up the client's transaction here and its connection on the next line, so
        // from then on they are reached through client, as with
        // dun_client_get_connection(s.client).
        transaction_t *t = pair.client.release();
        client = dun_client_create_connected(pair.connections.client.release(), t, rope_create("test"),
                                             dun_server_features_create(nullptr, version_t{}, features),
                                             rope_create(""), 0, dun_settings_create());
    }
    ~Scripted() {
        // Dropping the connection may report an error after a script that broke the protocol; it
        // is freed, not judged, since each test has already checked what it cares about.
        if (errstack_t *error = dun_client_drop(client)) es_destroy(error);
        dun_client_destroy(client);
    }
    // Queues raw bytes with no length in front. The ASSERT macros return from this helper alone,
    // so a failed write marks the test as failed while the caller carries on.
    void send(uint32_t channel, const std::string &bytes) {
        ASSERT_FALSE(dun_trans_failed(tr_write_e(server, channel, bytes.data(), bytes.size())));
        // Without the flush the bytes could stay buffered at the server end, and the client,
        // running on this same thread, would wait for an answer nobody is left to send.
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(server, channel)));
    }
    // As send, for a 64-bit number: the BLOB's length at open and the count that answers a read
    // both travel this way on channel 2.
    void send_u64(uint32_t channel, uint64_t value) {
        ASSERT_FALSE(dun_trans_failed(tr_write_u64(server, channel, value)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(server, channel)));
    }
    // The reply error (none) and the end of the server's transaction.
    void reply() {
        // A null error stack stands for success. This must be queued before
        // dun_trans_stream_close, which waits for the reply and the end of the transaction on the
        // only thread there is.
        ASSERT_TRUE(dun_trans_send_error_e(server, nullptr, 0, 1));
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(server)));
    }
    // Opens a BLOB for reading. The length goes out first because the open reads it from channel 2
    // before returning; a count for a later read has to be queued after it, on the same channel.
    dun_trans_stream_t *open_read(uint64_t length) {
        send_u64(2, length);
        dun_trans_stream_t *stream = nullptr;
        // Any 16 bytes will do as the tag, because the scripted server looks nothing up.
        const std::string tag(16, 'T');
        ErrorStack error = dun_trans_stream_open(client, DUN_TRANS_STREAM_OPEN_BLOB, DUN_TRANS_STREAM_READ_ONLY, nullptr,
                                                 nullptr, 1, tag.data(), tag.size(), nullptr, &stream);
        // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that
        // returns a value. Callers therefore check the stream for null themselves.
        EXPECT_FALSE(error) << error.text();
        return stream;
    }
    // Opens a new BLOB for writing. Unlike open_read it queues nothing beforehand: this open
    // returns without an answer from the server.
    dun_trans_stream_t *open_write() {
        dun_trans_stream_t *stream = nullptr;
        ErrorStack error = dun_trans_stream_open(client, DUN_TRANS_STREAM_CREATE_BLOB, DUN_TRANS_STREAM_WRITE_ONLY,
                                                 nullptr, nullptr, 1, nullptr, 0, nullptr, &stream);
        EXPECT_FALSE(error) << error.text();
        return stream;
    }
};

// One comma-separated string, the form in which dun_server_features_create takes several features.
constexpr char kTagAndStatistics[] =
    "DUN_SERVER_FEATURES_TAG_AND_FINISH,DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS";

TEST(StreamBlobClient, CountAboveWhatWasAskedIsAnErrorAndTheStreamStaysOpen) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    // The server claims 10 bytes for a read that asks for 5. No data is queued, so the error has
    // to come from the count alone.
    s.send_u64(2, 10);
    char buffer[5];
    // Starts at a value the call would not produce, so the 0 checked below proves that the failed
    // read wrote it.
    uint64_t count = 99;
    ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Server sent too much data.")) << error.text();
    EXPECT_EQ(count, 0u);
    // The refused count does not close the stream, which is why a normal reply and a clean close
    // can still follow.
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
    // One more than the 10 bytes asked for below, the smallest count that must be refused.
    s.send_u64(2, 11);
    uint64_t count = 99;
    ErrorStack error = dun_trans_stream_read_shared(stream, "/segment", 1, 0, 10, &count);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Server sent too much data.")) << error.text();
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dun_trans_stream_tell(stream), 0u);
    // The same request again with a count of exactly 10: the limit itself is accepted, and the
    // position moves from 0 to 10, showing that the refused read left it where it was.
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
    // All four answers are eight characters long, so the last one is refused for what it says and
    // not for being short.
    for (const Case &c : {Case{"Complete", 0, ""},
                          Case{"BusyBusy", 10019, "The shared memory segment \"/segment\" is currently in use."},
                          Case{"NotFound", 50005, "The shared memory segment \"/segment\" can not be found."},
                          Case{"Whatever", 10021, "Network connection lost."}}) {
        SCOPED_TRACE(c.answer);
        // A fresh client and server for each answer, so that nothing left on channel 3 by one case
        // can be read by the next.
        Scripted s("");
        dun_trans_stream_t *stream = s.open_read(100);
        ASSERT_NE(stream, nullptr);
        // The answer comes on channel 3, the channel that carries a read's data in the other
        // tests.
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

// A Read whose data does not match its count leaves the stream out of step with the server:
// the caller may only close it.
void expect_out_of_step_then_close(Scripted &s, dun_trans_stream_t *stream, const ErrorStack &error) {
    // Shared ending for reads that break the protocol. It closes and destroys the stream, so the
    // caller must not touch it afterwards.
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Internal reference #B2F51D03.")) << error.text();
    EXPECT_TRUE(error.has("Error detected in the DNP protocol.")) << error.text();
    // The close still succeeds after the mismatch, provided the server's reply and end of
    // transaction are there to be read.
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    dun_trans_stream_destroy(stream, nullptr);
}

TEST(StreamBlobClient, ShortDataIsAProtocolError) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    s.send_u64(2, 10);
    s.send(3, "four");
    // Ending the channel turns 4 bytes of a promised 10 into a definite shortage; with the channel
    // left open the read would wait for the other 6.
    ASSERT_FALSE(dun_trans_failed(tr_end_channel_e(s.server, 3)));
    char buffer[10];
    uint64_t count = 0;
    ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
    expect_out_of_step_then_close(s, stream, error);
}

// The server sends a Read's data before its count (the stream takes it as it comes); data
// past the count would leave the next Read reading this one's tail.
TEST(StreamBlobClient, DataBeyondItsCountIsAProtocolError) {
    // The first string is exactly the 10 bytes the count announces and must succeed; the second
    // has 12, two more than announced.
    for (const char *data : {"0123456789", "0123456789ab"}) {
        SCOPED_TRACE(data);
        Scripted s("");
        dun_trans_stream_t *stream = s.open_read(100);
        ASSERT_NE(stream, nullptr);
        s.send(3, data);
        s.send_u64(2, 10);
        // Larger than both strings, so the 12-byte case fails because of the count of 10 and not
        // for want of room. It also shows that a count of 10 is a fine answer to a request for 16.
        char buffer[16];
        uint64_t count = 0;
        ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
        if (strlen(data) > 10) {
            expect_out_of_step_then_close(s, stream, error);
            // The helper has already destroyed the stream, so the checks and the close below must
            // be skipped.
            continue;
        }
        EXPECT_FALSE(error) << error.text();
        EXPECT_EQ(count, 10u);
        EXPECT_EQ(std::string(buffer, 10), data);
        EXPECT_EQ(dun_trans_stream_tell(stream), 10u);
        s.reply();
        ErrorStack closed = dun_trans_stream_close(stream);
        EXPECT_FALSE(closed) << closed.text();
        dun_trans_stream_destroy(stream, nullptr);
    }
}

// A server that stops sending while a read waits for its answer: the read reports the
// lost connection; it never raises out of the stream (there is no frame around a read).
TEST(StreamBlobClient, ConnectionLostDuringAReadIsAnError) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    // Shuts the sending direction alone: the client can still send its read request, and the loss
    // shows when it waits for the count.
    trm_socket_shutdown(cs_get_socket(s.pair.connections.server.get()), SHUT_WR);
    char buffer[10];
    uint64_t count = 0;
    ErrorStack error = dun_trans_stream_read(stream, buffer, sizeof buffer, &count);
    EXPECT_EQ(error.code(), 10021) << error.text();
    // Unlike the protocol errors above, a lost connection closes the stream itself, so no reply is
    // queued and no close is called before destroying it.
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
    // Makes the client take in the server's end of transaction before it writes, so the write
    // below certainly starts with its input already ended.
    ASSERT_FALSE(dun_trans_failed(tr_wait_eot_e(dun_client_get_connection(s.client))));
    const std::string data(100, 'd');
    ErrorStack error = dun_trans_stream_write(stream, data.data(), data.size());
    // Either outcome is accepted, a closed stream or an error from the write; what counts is that
    // the call returns.
    EXPECT_TRUE(dun_trans_stream_is_closed(stream) || error) << error.text();
    dun_trans_stream_destroy(stream, nullptr);
}

// A write (plain, shared or by reference) whose end would not fit in 64 bits is refused with 8
// before anything is sent; the position stays and the stream goes on.
TEST(StreamBlobClient, AWriteEndingPast64BitsIsRefusedAndNothingIsSent) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_write();
    ASSERT_NE(stream, nullptr);
    // This is 2^64 - 50. Adding the 100 bytes below gives 2^64 + 50, which wraps to 50 in 64 bits,
    // so a plain comparison of the sum would take the end for a small offset.
    const uint64_t near_end = ~uint64_t{0} - 49;
    ErrorStack sought = dun_trans_stream_seek(stream, near_end);
    ASSERT_FALSE(sought) << sought.text();
    const std::string data(100, 'd');
    ErrorStack plain = dun_trans_stream_write(stream, data.data(), data.size());
    ErrorStack shared = dun_trans_stream_write_shared(stream, "/segment", 1, 0, data.size());
    const std::string tag(16, 'T');
    // Preset to a wrong value, so that the 0 expected below must come from the refused call.
    uint64_t stored = 99;
    bool corrupt = true;
    ErrorStack stitched =
        dun_trans_stream_store_from_tag(stream, tag.data(), tag.size(), false, 0, data.size(), &stored, &corrupt);
    for (const ErrorStack *refused : {&plain, &shared, &stitched}) {
        EXPECT_EQ(refused->code(), 8) << refused->text();
    }
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(dun_trans_stream_tell(stream), near_end);
    EXPECT_FALSE(dun_trans_stream_is_closed(stream));
    // Only the seek reached the server: its command and offset.
    transaction_t *server = s.server;
    // Waits for the seek's 8-byte offset on channel 7 before counting. A write command would add a
    // byte on channel 6 and 8 more on channel 7, so the exact counts of 1 and 8 show that none
    // followed.
    ASSERT_TRUE(dun_trans_wait_available(server, 7, 8));
    EXPECT_EQ(tr_available(server, 6), 1u);
    EXPECT_EQ(tr_available(server, 7), 8u);
    EXPECT_EQ(tr_available(server, 8), 0u);
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    EXPECT_FALSE(closed) << closed.text();
    dun_trans_stream_destroy(stream, nullptr);
}

// Channel 21 goes only to a transaction that has it: a server with the non-blocking stitch
// feature that offered 16 channels gets the request without it.
TEST(StreamBlobClient, NonBlockingStitchNeedsChannel21) {
    Scripted s("DUN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH");
    // Checks the count actually in force: with 16 channels, numbered from 0, the highest is 15 and
    // channel 21 does not exist.
    ASSERT_EQ(tr_set_channel_count(dun_client_get_connection(s.client), 16), 16u);
    dun_trans_stream_t *stream = s.open_write();
    // A successful open is the main check: the feature alone must not make the client write to
    // channel 21.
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
    // A complete statistics record for this test is 25 bytes, and the first case accepts it; the
    // last case sends 10 bytes and gets 10026.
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
        // For an empty tag nothing is written on channel 4 at all, which is how a server that
        // supplies no tag looks to the client.
        if (!c.tag.empty()) s.send(4, c.tag);
        // Sent by hand instead of through reply(), because the statistics have to go between the
        // reply error and the end of the transaction.
        ASSERT_TRUE(dun_trans_send_error_e(s.server, nullptr, 0, 1));
        s.send(7, c.statistics);   // after the reply, as a server sends them
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(s.server)));
        std::string tag(16, '\0');
        ErrorStack error = dun_trans_stream_finish(stream, tag.data());
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.text();
        if (c.code != 0) {
            EXPECT_TRUE(error.has(c.entry)) << c.name << ": " << error.text();
        }
        // Finish closes the stream whether it succeeded or failed, so no close follows in any of
        // the cases.
        EXPECT_TRUE(dun_trans_stream_is_closed(stream));
        dun_trans_stream_destroy(stream, nullptr);
    }
}

TEST(StreamBlobClient, GetTagAndStatisticsNeedTheirFeatures) {
    Scripted s("");
    dun_trans_stream_t *stream = s.open_write();
    ASSERT_NE(stream, nullptr);
    std::string tag(16, '\0');
    // No answer has been queued at this point, so the refusal has to be made from the client's own
    // feature list; a call that asked the server would wait for good.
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

// Asynchronous request records: the bytes each side writes, and what a reader makes of a
// record that breaks its own sizes (code 8, nothing kept).
std::string async_hex_bytes(const char *hex) {
    // Turns pairs of hex digits into bytes, skipping spaces between pairs: "0000003C 73" gives 00
    // 00 00 3C 73. The digits of a pair must stand together, since each step takes two characters.
    std::string out;
    for (const char *p = hex; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

TEST(StreamBlobRequestRecord, GoldenBytesAndTheirReading) {
    struct Case {
        const char *name;
        dun_trans_request_record_t record;
        std::string key;
        const char *hex;
    };
    // The leading size does not count its own 4 bytes. Private: kind 4, six numbers 48, empty
    // error 8, so 60 or 3C. Shared adds the segment type 4, the key's length 4 and the key: "/seg"
    // gives 72 or 48, an empty key 68 or 44. Private records carry neither type nor key. Numbers
    // are big-endian.
    const std::vector<Case> cases = {
        {"private", {DUN_STREAM_BUFFER_PRIVATE, 0x1000, 0x10, 0x123456789, 0x800, 0, 0, 0}, "",
         "0000003C 7356DDCD 0000000000001000 0000000000000010 0000000123456789 0000000000000800 "
         "0000000000000000 0000000000000000 00000004 00000000"},
        {"shared key", {DUN_STREAM_BUFFER_SHARED, 0x200000, 0, 7, 0x100000, 9, 0x100000, 1}, "/seg",
         "00000048 43E5D61C 0000000000200000 0000000000000000 0000000000000007 0000000000100000 "
         "0000000000000009 0000000000100000 00000001 00000004 2F736567 00000004 00000000"},
        {"shared, empty key", {DUN_STREAM_BUFFER_SHARED, 8, 0, 0, 8, 0, 0, 3}, "",
         "00000044 43E5D61C 0000000000000008 0000000000000000 0000000000000000 0000000000000008 "
         "0000000000000000 0000000000000000 00000003 00000000 00000004 00000000"},
    };
    for (const Case &c : cases) {
        TransactionPair pair;
        // Records go on channel 20, so both ends need more than 16 channels.
        tr_set_channel_count(pair.client.get(), 32);
        tr_set_channel_count(pair.server.get(), 32);
        ASSERT_FALSE(dun_trans_failed(dun_trans_request_write(pair.client.get(), 20, &c.record, c.key, nullptr)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(pair.client.get(), 20)));
        const std::string expected = async_hex_bytes(c.hex);
        ASSERT_TRUE(dun_trans_wait_available(pair.server.get(), 20, expected.size())) << c.name;
        // Takes everything that has arrived rather than the expected size, so that surplus bytes
        // from the writer show up in the comparison.
        std::string got(tr_available(pair.server.get(), 20), '\0');
        tr_read(pair.server.get(), 20, got.data(), got.size());
        EXPECT_EQ(got, expected) << c.name;
        // Read back from the golden bytes.
        ASSERT_FALSE(dun_trans_failed(tr_write_e(pair.client.get(), 20, expected.data(), expected.size())));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(pair.client.get(), 20)));
        dun_trans_request_record_t read{};
        std::string key;
        errstack_t *request_error = nullptr;
        // Two separate outcomes: the returned error says the record could not be read, while
        // request_error receives the error carried inside the record, here none.
        ErrorStack failed = dun_trans_request_read(pair.server.get(), 20, &read, key, &request_error);
        ASSERT_FALSE(failed) << c.name << ": " << failed.text();
        const auto fields = [](const dun_trans_request_record_t &r) {
            return std::vector<uint64_t>{r.buffer_kind, r.buffer_length, r.buffer_offset, r.blob_offset,
                                         r.length,      r.token,         r.delivered,     r.segment_type};
        };
        EXPECT_EQ(fields(read), fields(c.record)) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(request_error, nullptr) << c.name;
    }
}

TEST(StreamBlobRequestRecord, MalformedRecordsAreRefused) {
    // Stands for the six 64-bit numbers that follow the kind, all zero, so they give no reason for
    // a refusal.
    const std::string fields(48, '\0');
    const std::string none = async_hex_bytes("00000004 00000000");
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
    };
    // Apart from the cut key, each record breaks one rule of its own sizes or values and gets 8.
    // With size 60, kind and numbers take 52 and the error's length 4, leaving 4 for an error that
    // claims 8. The cut key claims 8 bytes, which its size of 80 allows, but 2 arrive, so the
    // failure is 10021, as for a lost connection.
    const std::vector<Case> cases = {
        {"size below 60", async_hex_bytes("0000003B 7356DDCD") + fields + none, 8},
        {"unknown kind", async_hex_bytes("0000003C 12345678") + fields + none, 8},
        {"shared without room for its type", async_hex_bytes("0000003C 43E5D61C") + fields + none, 8},
        {"unknown segment type",
         async_hex_bytes("00000044 43E5D61C") + fields + async_hex_bytes("00000004 00000000") + none, 8},
        {"key past the size",
         async_hex_bytes("00000048 43E5D61C") + fields + async_hex_bytes("00000001 7FFFFFF0 41414141") + none, 8},
        {"error past the size", async_hex_bytes("0000003C 7356DDCD") + fields + async_hex_bytes("00000008 00000005 00000000"),
         8},
        {"key cut short",
         async_hex_bytes("00000050 43E5D61C") + fields + async_hex_bytes("00000001 00000008 4141"), 10021},
    };
    for (const Case &c : cases) {
        TransactionPair pair;
        tr_set_channel_count(pair.client.get(), 32);
        tr_set_channel_count(pair.server.get(), 32);
        ASSERT_FALSE(dun_trans_failed(tr_write_e(pair.client.get(), 20, c.bytes.data(), c.bytes.size())));
        // Ends the channel so that a reader needing more than was sent meets the end instead of
        // waiting.
        ASSERT_FALSE(dun_trans_failed(tr_end_channel_e(pair.client.get(), 20)));
        dun_trans_request_record_t read{};
        std::string key;
        errstack_t *request_error = nullptr;
        ErrorStack failed = dun_trans_request_read(pair.server.get(), 20, &read, key, &request_error);
        EXPECT_EQ(failed.code(), c.code) << c.name << ": " << failed.text();
        // A failed read must leave the caller's key and error untouched, so there is nothing to
        // free afterwards.
        EXPECT_TRUE(key.empty()) << c.name;
        EXPECT_EQ(request_error, nullptr) << c.name;
    }
}

// A result with nothing delivered reads nothing from the data channel; a result for a token
// the client never had is refused and its data passed over.
TEST(StreamBlobClient, AsynchronousResultsAgainstAScriptedServer) {
    // 32 channels, because the client sends its asynchronous requests on channel 20.
    Scripted s("DUN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE", 32);
    dun_trans_stream_t *stream = s.open_read(100);
    ASSERT_NE(stream, nullptr);
    // Filled with a known letter, so that the check at the end can tell whether any data was put
    // into the buffer.
    std::string memory(16, 'x');
    dun_stream_buffer_t *buffer = dun_stream_buffer_wrap(memory.data(), memory.size());
    dun_retrieve_stream_request_t *request = dun_retrieve_stream_request_create();
    dun_retrieve_stream_request_set_buffer(request, buffer);
    dun_retrieve_stream_request_set_length(request, 16);
    // IssueRequests: one token.
    ASSERT_FALSE(dun_trans_failed(tr_write_u32(s.server, 8, 1)));
    ASSERT_FALSE(dun_trans_failed(tr_write_u64(s.server, 8, 5)));
    ASSERT_FALSE(dun_trans_failed(dun_trans_write_error(s.server, 8, nullptr)));
    // WaitRequest: an unknown token with 3 bytes, then the request with nothing delivered.
    dun_trans_request_record_t record{DUN_STREAM_BUFFER_PRIVATE, 16, 0, 0, 16, 6, 3, 0};
    // Each wait is answered by an error record for the wait itself, then the result record; the
    // null error here means the wait succeeded.
    ASSERT_FALSE(dun_trans_failed(dun_trans_write_error(s.server, 8, nullptr)));
    ASSERT_FALSE(dun_trans_failed(dun_trans_request_write(s.server, 8, &record, "", nullptr)));
    record.token = 5;
    record.delivered = 0;
    ASSERT_FALSE(dun_trans_failed(dun_trans_write_error(s.server, 8, nullptr)));
    ASSERT_FALSE(dun_trans_failed(dun_trans_request_write(s.server, 8, &record, "", nullptr)));
    ASSERT_FALSE(dun_trans_failed(tr_flush_e(s.server, 8)));
    // Six bytes for results that deliver 3 and 0: the first three belong to the refused token, and
    // the other three must remain unread.
    s.send(3, "abcdef");

    dun_retrieve_stream_request_t *const requests[] = {request};
    ErrorStack issued = dun_trans_stream_issue_requests(stream, requests, 1);
    ASSERT_FALSE(issued) << issued.text();
    EXPECT_EQ(dun_retrieve_stream_request_get_token(request), 5u);
    dun_retrieve_stream_request_t *done = nullptr;
    // The answer is already waiting on channel 8, so a timeout of 0 is enough.
    ErrorStack unknown = dun_trans_stream_wait_request(stream, 0, nullptr, &done);
    EXPECT_EQ(unknown.code(), 8);
    EXPECT_TRUE(unknown.has("Request token 0x6 is invalid.")) << unknown.text();
    EXPECT_EQ(done, nullptr);
    // Refusing token 6 does not use up the real request, which the next wait still returns.
    EXPECT_EQ(dun_trans_stream_outstanding(stream), 1u);
    ErrorStack waited = dun_trans_stream_wait_request(stream, 0, nullptr, &done);
    ASSERT_FALSE(waited) << waited.text();
    EXPECT_EQ(done, request);
    EXPECT_EQ(dun_retrieve_stream_request_get_retrieved(request), 0u);
    EXPECT_EQ(memory, std::string(16, 'x'));
    // The refused result's 3 bytes were passed over; the rest is still waiting.
    EXPECT_EQ(tr_available(dun_client_get_connection(s.client), 3), 3u);
    EXPECT_EQ(dun_trans_stream_outstanding(stream), 0u);
    s.reply();
    ErrorStack closed = dun_trans_stream_close(stream);
    // The stream goes before the buffer and the request it was given, and memory, which the buffer
    // wraps, lasts until the test ends.
    dun_trans_stream_destroy(stream, nullptr);
    dun_stream_buffer_destroy(buffer, nullptr);
    dun_retrieve_stream_request_destroy(request);
}

}  // namespace
