// Tests of StreamBLOB through the store client and the server loop in this process, over a
// memory pool: round trips through the handle store and retrieve streams, what the server
// handler does with each command, and its refusals of malformed requests.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_stream.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/dunmere/lib/store_blob_util.h"
#include "tests/support/sample_data.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::sample_random_string;
using dunmere_test::CapturedStream;
using kestran::test::ErrorStack;
using store_peer::Peer;
using store_peer::Session;
using store_peer::VirtualServer;

constexpr uint64_t MiB = 1048576;

const std::vector<VirtualServer> kStreamServers = {
    {"default", "SHA-AES:secret", "*", "/store/", ""},
    {"packed", "SHA-AES:secret", "LZJB", "/packed/", ""},
};

// A StreamBLOB request by hand: CreateBLOB, write-only, unfiltered, no options.
void request_create(transaction_t *t) {
    ASSERT_TRUE(dun_trans_write_text(t, 0, "StreamBLOB"));
    for (const auto &[channel, text] : std::vector<std::pair<uint32_t, std::string>>{
             {1, "CreateBLOB"}, {13, "Yes"}, {21, "No"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, ""},
             {10, "No"}, {11, "No"}, {16, "No"}, {4, std::string(2, '\0')}}) {
        ASSERT_TRUE(dun_trans_write_text(t, channel, text));
    }
}

TEST(StreamBlob, RoundTripsThroughTheHandleStreams) {
    Peer peer(kStreamServers);
    for (const char *vserver : {"default", "packed"}) {
        Session s(peer, vserver);
        for (uint64_t size : {uint64_t{0}, uint64_t{1}, MiB - 1, MiB, MiB + 1, 5 * MiB + 17}) {
            const std::string data = sample_random_string(size, static_cast<uint32_t>(size));
            const std::string tag = s.store(data, size > MiB ? 3 * MiB / 2 : 65536);
            EXPECT_TRUE(peer.pool().holds(tag)) << vserver << " " << size;
            for (uint64_t piece : {64 * uint64_t{1024}, MiB, 4 * MiB}) {
                // Small reads cross the 1 MiB sizes' boundaries; the largest BLOB is read in the
                // two larger pieces only (80 small reads of it prove nothing more).
                if (piece < MiB && size > MiB + 1) continue;
                EXPECT_EQ(s.retrieve(tag, piece), data) << vserver << " size " << size << " reads " << piece;
            }
        }
    }
}

TEST(StreamBlob, SeekThenReadAndAtEndAfterASeekToTheLength) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    const std::string data = sample_random_string(3 * MiB + 5, 7);
    const std::string tag = s.store(data, MiB);
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_handle_retrieve_stream_create(s.session, nullptr, tag.data(), 16, 0, 0, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    std::string buffer(100, '\0');
    uint64_t got = 0;
    ErrorStack sought = dun_handle_retrieve_stream_seek(stream, nullptr, 2 * MiB + 1);
    ErrorStack read = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), 100, &got);
    EXPECT_FALSE(sought || read) << read.text();
    EXPECT_EQ(buffer, data.substr(2 * MiB + 1, 100));
    ErrorStack to_end = dun_handle_retrieve_stream_seek(stream, nullptr, data.size());
    EXPECT_TRUE(dun_handle_retrieve_stream_at_end(stream));
    ErrorStack at_end = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), 100, &got);
    EXPECT_FALSE(at_end);
    EXPECT_EQ(got, 0u);
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

// What only a local retrieve stream carries, a remote one answers without the connection:
// request buffers within the server's retrieve memory are refused (7) and their release does
// nothing; the request queue has no bound known here.
TEST(StreamBlob, RemoteRetrieveRefusesWhatOnlyALocalStreamCarries) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    const std::string data = sample_random_string(3000, 9);
    const std::string tag = s.store(data, MiB);
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_handle_retrieve_stream_create(s.session, nullptr, tag.data(), 16, 0, 0, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    const uint64_t sent = dun_client_get_bytes_sent(s.client());
    char not_set = 0;   // the refusal clears the caller's pointer
    auto *buffer = reinterpret_cast<dun_stream_buffer_t *>(&not_set);
    store_blob_util_expect_not_supported(
        dun_handle_retrieve_stream_buffer_allocate(stream, nullptr, DUN_STREAM_BUFFER_PRIVATE, 4096, 0, 0, nullptr,
                                                   &buffer),
        "406766C1", "The budget buffer create interface is not supported in a remote retrieve. remote retrieve.");
    EXPECT_EQ(buffer, nullptr);
    dun_handle_retrieve_stream_buffer_release(stream, nullptr);
    EXPECT_EQ(dun_handle_retrieve_stream_request_room(stream), UINT64_MAX);
    EXPECT_EQ(dun_client_get_bytes_sent(s.client()), sent);
    std::string piece(1000, '\0');
    uint64_t got = 0;
    ErrorStack read = dun_handle_retrieve_stream_read(stream, nullptr, piece.data(), piece.size(), &got);
    ASSERT_FALSE(read) << read.text();
    EXPECT_EQ(piece, data.substr(0, 1000));
    EXPECT_EQ(dun_handle_retrieve_stream_tell(stream), 1000u);
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

// The server reads ahead of the client's Reads: a Seek anywhere else, back or forward, inside
// or past what it read, goes on from the new place; a Read takes what is left of a chunk.
// Database-like pages, random bytes and zeros: in the pool, blocklets that rest
// LZJB-compressed, ones stored as they came, and pattern blocklets.
std::string mixed_blob(uint64_t pages, uint64_t seed) {
    const std::vector<uint8_t> image = kestran::test::SampleImage(pages, 1, seed).bytes(0, pages);
    return std::string(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(pages / 2)) +
           sample_random_string(MiB / 2, static_cast<uint32_t>(seed)) + std::string(MiB / 4, '\0') +
           std::string(image.begin() + static_cast<std::ptrdiff_t>(pages / 2), image.end());
}

// Over a link compressed with LZJB the server sends blocklets as they rest in the pool; a
// client reads them as ever. Every BLOB reads back byte for byte in reads that cut blocklets
// anywhere, over LZJB, over GZip and uncompressed (where everything goes the usual way). Over
// LZJB the blocklets that rest compressed go without being expanded, so the server checks the
// hashes of the others only.
TEST(StreamBlob, BlockletsGoAsTheyRestAndReadBackOverEveryLink) {
    Peer peer({{"lzjb", "SHA-AES:secret", "LZJB", "/lzjb/", ""},
               {"gzip", "SHA-AES:secret", "GZip", "/gzip/", ""},
               {"none", "SHA-AES:secret", "None", "/none/", ""}});
    const std::string data = mixed_blob(3 * MiB, 5);
    std::map<std::string, uint64_t> hashed;
    for (const char *vserver : {"lzjb", "gzip", "none"}) {
        Session s(peer, vserver);
        const std::string tag = s.store(data, MiB);
        for (uint64_t piece : {uint64_t{100000}, MiB + 3, 16 * MiB}) {
            const uint64_t before = dun_cluster_header_read_hash_count();
            EXPECT_TRUE(s.retrieve(tag, piece) == data) << vserver << " reads of " << piece;
            if (piece == 16 * MiB) hashed[vserver] = dun_cluster_header_read_hash_count() - before;
        }
    }
    EXPECT_GT(hashed["gzip"], 0u);
    EXPECT_EQ(hashed["none"], hashed["gzip"]);
    EXPECT_LT(hashed["lzjb"], hashed["gzip"] / 2);
}

TEST(StreamBlob, ReadsBetweenSeeksBackAndForthGetTheBlobsBytes) {
    Peer peer(kStreamServers);
    Session s(peer, "packed");
    for (const std::string &data : {sample_random_string(2 * MiB + 3, 11), mixed_blob(MiB + MiB / 4 + 3, 12)}) {
        const std::string tag = s.store(data, 2 * MiB);
        dun_retrieve_stream_handle_t *stream = nullptr;
        ErrorStack made = dun_handle_retrieve_stream_create(s.session, nullptr, tag.data(), 16, 1, 0, nullptr, &stream);
        ASSERT_FALSE(made) << made.text();
        struct Step {
            uint64_t seek;   // ~0: none
            uint64_t read;
        };
        constexpr uint64_t kNone = ~uint64_t{0};
        const Step steps[] = {
            {kNone, 1000},            {10, MiB + 5},           // back inside what was read ahead
            {kNone, 7},               {MiB + MiB / 2, 100},    // forward, past a chunk's end
            {MiB / 2, MiB},           {MiB + 5, 4 * MiB},      // back again; then to the end
            {2 * MiB + 3, 10},        {2 * MiB, 3},            // at the end; the last bytes
        };
        std::string buffer;
        uint64_t at = 0;
        for (const Step &step : steps) {
            if (step.seek != kNone) {
                ErrorStack sought = dun_handle_retrieve_stream_seek(stream, nullptr, step.seek);
                ASSERT_FALSE(sought) << sought.text();
                at = step.seek;
            }
            buffer.assign(step.read, '\0');
            uint64_t got = 0;
            ErrorStack read = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), step.read, &got);
            ASSERT_FALSE(read) << read.text();
            const uint64_t expected = at < data.size() ? std::min(step.read, data.size() - at) : 0;
            ASSERT_EQ(got, expected) << "at " << at;
            EXPECT_TRUE(buffer.compare(0, got, data, at, got) == 0) << "at " << at << ", " << got << " bytes";
            at += got;
        }
        ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
        EXPECT_FALSE(finished) << finished.text();
    }
}

TEST(StreamBlob, WriteSeekWriteAndTheFinishedStore) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    dun_store_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_store_stream_handle_create(s.session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    EXPECT_TRUE(dun_store_stream_handle_supports_tag_and_finish(stream));
    // StreamBLOB names its segment with each shared-memory command and has none that attaches
    // one to the stream: the attach answers 7 without a byte on the connection.
    const uint64_t sent = dun_client_get_bytes_sent(s.client());
    rope_t *segment = rope_create("/kestran-seg");
    store_blob_util_expect_not_supported(dun_store_stream_handle_attach_shared(stream, segment), "5B1E0A73",
                                         "Attaching shared memory is not supported in a StreamBLOB store.");
    rope_destroy(segment);
    EXPECT_EQ(dun_client_get_bytes_sent(s.client()), sent);
    // The buffered bytes of the first write are stored before the seek applies; the hole the
    // seek leaves reads as zeros (the pool does not overwrite what it stored).
    ErrorStack first = dun_store_stream_handle_write(stream, nullptr, "AB", 2, false);
    ErrorStack sought = dun_store_stream_handle_seek(stream, nullptr, 4);
    ErrorStack second = dun_store_stream_handle_write(stream, nullptr, "BA", 2, false);
    EXPECT_FALSE(first || sought || second);
    std::string so_far(16, '\0');
    ErrorStack tagged = dun_store_stream_handle_get_tag(stream, nullptr, so_far.data());
    EXPECT_FALSE(tagged) << tagged.text();
    std::string tag(16, '\0');
    ErrorStack finished = dun_store_stream_handle_finish(stream, nullptr, tag.data());
    ASSERT_FALSE(finished) << finished.text();
    EXPECT_EQ(so_far, tag);
    EXPECT_EQ(s.retrieve(tag, 64), std::string("AB\0\0BA", 6));
    // Tagged as the store tags: the MD5 of the blocklets' MD5s, the hole's zeros one of them.
    uint8_t digests[3 * SF_MD5_WIDTH];
    sf_md5_buffer("AB", 2, digests);
    sf_md5_buffer(std::string(2, '\0').data(), 2, digests + SF_MD5_WIDTH);
    sf_md5_buffer("BA", 2, digests + 2 * SF_MD5_WIDTH);
    uint8_t expected[SF_MD5_WIDTH];
    sf_md5_buffer(digests, sizeof digests, expected);
    EXPECT_EQ(tag, std::string(reinterpret_cast<const char *>(expected), sizeof expected));
    // The statistics came after the reply, the tag before it.
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    ErrorStack counted = dun_store_stream_handle_get_operation_statistics(stream, &statistics);
    EXPECT_FALSE(counted) << counted.text();
    EXPECT_EQ(statistics.input_bytes, 6u);   // the hole's zeros count as input
    EXPECT_TRUE(dun_store_stream_handle_is_finished(stream));
    ErrorStack destroyed = dun_store_stream_handle_destroy(stream, nullptr);
    EXPECT_FALSE(destroyed);
}

TEST(StreamBlob, AWriteOfNothingStoresTheCollectedBytes) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    dun_trans_stream_t *stream = nullptr;
    ErrorStack opened = dun_trans_stream_open(s.client(), DUN_TRANS_STREAM_CREATE_BLOB, DUN_TRANS_STREAM_WRITE_ONLY,
                                              nullptr, nullptr, 0, nullptr, 0, nullptr, &stream);
    ASSERT_FALSE(opened) << opened.text();
    // Written by hand: a Write of 4 whose data arrives with the next Write's, so the server
    // still holds them collected when the Write of 0 comes; the last Write takes "BBBB".
    transaction_t *t = s.transaction();
    auto command = [&](uint64_t n, const std::string &data) {
        ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_WRITE)));
        ASSERT_FALSE(dun_trans_failed(tr_write_u64(t, 7, n)));
        if (!data.empty()) { ASSERT_FALSE(dun_trans_failed(tr_write_e(t, 8, data.data(), data.size()))); }
        for (uint32_t channel : {6u, 7u, 8u}) ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, channel)));
    };
    command(4, "AAAABBBB");
    command(0, "");
    command(4, "");
    std::string tag(16, '\0');
    ErrorStack finished = dun_trans_stream_finish(stream, tag.data());
    ASSERT_FALSE(finished) << finished.text();
    dun_trans_stream_destroy(stream, nullptr);
    EXPECT_EQ(s.retrieve(tag, 64), "AAAABBBB");
}

TEST(StreamBlob, LinkStatisticsAndCancel) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    const uint64_t sent_before = dun_client_get_bytes_sent(s.client());
    const uint64_t received_before = dun_client_get_bytes_received(s.client());
    dun_store_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_store_stream_handle_create(s.session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    const std::string data = sample_random_string(200000, 3);
    ErrorStack written = dun_store_stream_handle_write(stream, nullptr, data.data(), data.size(), false);
    ASSERT_FALSE(written) << written.text();
    dun_store_link_statistics_t link;
    dun_store_stream_handle_get_link_statistics(stream, &link);
    EXPECT_EQ(link.bytes_written, data.size());
    EXPECT_EQ(link.reserved, 0u);
    EXPECT_EQ(link.link_bytes_sent, dun_client_get_bytes_sent(s.client()) - sent_before);
    EXPECT_GT(link.link_bytes_sent, data.size());
    // Close abandons the store: the pool never holds the BLOB.
    ErrorStack cancelled = dun_store_stream_handle_cancel(stream, nullptr);
    ASSERT_FALSE(cancelled) << cancelled.text();
    dun_store_stream_handle_get_link_statistics(stream, &link);
    EXPECT_EQ(link.bytes_written, 0u);
    EXPECT_EQ(link.link_bytes_sent, dun_client_get_bytes_sent(s.client()) - sent_before);
    EXPECT_EQ(link.link_bytes_received, dun_client_get_bytes_received(s.client()) - received_before);
    EXPECT_GT(link.link_bytes_received, 0u);
    ErrorStack destroyed = dun_store_stream_handle_destroy(stream, nullptr);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(peer.pool().statistic(DUN_STAT_INPUT_BLOBS), 0);
    // The session carries on, and the same data stored again is held once.
    EXPECT_EQ(s.retrieve(s.store("x", 1), 1), "x");
    const std::string tag = s.store(data, 65536);
    dun_query_blob_result_t figures;
    ErrorStack queried = dun_handle_query_blob(s.session, nullptr, tag.data(), tag.size(), &figures);
    ASSERT_FALSE(queried) << queried.text();
    EXPECT_EQ(figures.reference_count, 1u);
}

TEST(StreamBlob, ServerRefusalsThatKeepTheConnection) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    // A tag the pool lacks: code 5 from the pool, the transaction ends cleanly.
    dun_retrieve_stream_handle_t *stream = nullptr;
    const std::string missing(16, '\x5A');
    ErrorStack lacking = dun_handle_retrieve_stream_create(s.session, nullptr, missing.data(), 16, 0, 0, nullptr, &stream);
    EXPECT_EQ(lacking.code(), 5);
    EXPECT_TRUE(lacking.has("BLOB 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A is not in the dunmere.")) << lacking.text();
    // StoreFromTag: a range of a stored BLOB taken by reference reads back equal.
    const std::string source = sample_random_string(100000, 9);
    const std::string source_tag = s.store(source, 65536);
    dun_store_stream_handle_t *store = nullptr;
    ErrorStack made = dun_store_stream_handle_create(s.session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &store);
    ASSERT_FALSE(made) << made.text();
    ErrorStack written = dun_store_stream_handle_write(store, nullptr, "head", 4, false);
    EXPECT_FALSE(written) << written.text();
    uint64_t stored = 0;
    bool corrupt = true;
    ErrorStack stitched = dun_store_stream_handle_write_from_blob(store, nullptr, source_tag.data(), 16, false, 100,
                                                                  5000, &stored, &corrupt);
    EXPECT_FALSE(stitched) << stitched.text();
    EXPECT_EQ(stored, 5000u);
    EXPECT_FALSE(corrupt);
    std::string stitched_tag(16, '\0');
    ErrorStack finished = dun_store_stream_handle_finish(store, nullptr, stitched_tag.data());
    EXPECT_FALSE(finished) << finished.text();
    ErrorStack destroyed = dun_store_stream_handle_destroy(store, nullptr);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(s.retrieve(stitched_tag, 65536), "head" + source.substr(100, 5000));

    // Malformed requests the server answers and survives, written by hand.
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> channels;
        int32_t code;
        const char *entry;
    };
    const std::string tag = s.store("abc", 3);
    const std::vector<Case> cases = {
        {"filter type of 3 bytes",
         {{1, "CreateBLOB"}, {13, "Yes"}, {21, "No"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string(3, '\1')},
          {10, "No"}, {11, "No"}, {16, "No"}, {4, std::string(2, '\0')}},
         10021, "The server received an incorrect filter data type."},
        {"tag with one byte too many",
         {{1, "OpenBLOB"}, {13, "Yes"}, {21, "No"}, {2, "ReadOnly"}, {5, tag + "!"}},
         10021, "Error retrieving BLOB tag."},
    };
    for (const Case &c : cases) {
        transaction_t *t = s.transaction();
        ASSERT_TRUE(dun_trans_write_text(t, 0, "StreamBLOB"));
        for (const auto &[channel, text] : c.channels) ASSERT_TRUE(dun_trans_write_text(t, channel, text));
        ErrorStack reply = dun_trans_receive_error(t, 0, 1);
        EXPECT_EQ(reply.code(), c.code) << c.name;
        EXPECT_TRUE(reply.has(c.entry)) << c.name << ": " << reply.text();
        EXPECT_FALSE(dun_trans_failed(tr_send_eot_e(t)));
        EXPECT_FALSE(dun_trans_failed(tr_wait_eot_e(t)));
        EXPECT_TRUE(dun_trans_reset(t));
        EXPECT_EQ(s.retrieve(tag, 2), "abc") << c.name;
    }
}

// Store-stream offsets a client sends are bounded: a seek to 2^63, to 2^64 - 50 or past the
// largest BLOB a stream stores, and a write ending past it, are refused with 8 at once; the
// transaction ends, nothing is kept, and the connection serves on.
TEST(StreamBlob, StoreOffsetsPastTheLimitAreRefusedAndTheConnectionServesOn) {
    Peer peer(kStreamServers);
    Session s(peer, "default");
    const std::string tag = s.store("abc", 3);
    constexpr uint64_t kLimit = DUN_STORE_STREAM_LENGTH_LIMIT;
    struct Case {
        const char *name;
        uint64_t seek;
        uint64_t write;   // 0: none
    };
    const Case cases[] = {
        {"seek to 2^63", uint64_t{1} << 63, 0},
        {"seek to 2^64 - 50", ~uint64_t{0} - 49, 0},
        {"seek one past the limit", kLimit + 1, 0},
        {"write ending past the limit", kLimit - 50, 100},
    };
    const int64_t kept = peer.pool().statistic(DUN_STAT_INPUT_BLOBS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transaction_t *t = s.transaction();
        ASSERT_NO_FATAL_FAILURE(request_create(t));
        ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_SEEK)));
        ASSERT_FALSE(dun_trans_failed(tr_write_u64(t, 7, c.seek)));
        if (c.write != 0) {
            // Written bytes travel under the link compression the client selected.
            const int32_t compression = dun_client_get_compression(s.client());
            if (compression != 0) tr_set_channel_compression(t, 8, static_cast<uint32_t>(compression));
            const std::string data(c.write, 'w');
            ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_WRITE)));
            ASSERT_FALSE(dun_trans_failed(tr_write_u64(t, 7, c.write)));
            ASSERT_FALSE(dun_trans_failed(tr_write_e(t, 8, data.data(), data.size())));
            ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 8)));
        }
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 7)));
        ErrorStack reply = dun_trans_receive_error(t, 0, 1);
        EXPECT_EQ(reply.code(), 8) << reply.text();
        EXPECT_FALSE(dun_trans_failed(tr_send_eot_e(t)));
        EXPECT_FALSE(dun_trans_failed(tr_wait_eot_e(t)));
        EXPECT_TRUE(dun_trans_reset(t));
        EXPECT_EQ(s.retrieve(tag, 3), "abc");
    }
    EXPECT_EQ(peer.pool().statistic(DUN_STAT_INPUT_BLOBS), kept) << "nothing more was kept";
}

TEST(StreamBlob, ServerRefusalsThatEndTheConnection) {
    Peer peer(kStreamServers);
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> channels;
        int command;   // -1: none
        int32_t code;
        const char *entry;
    };
    const std::vector<Case> cases = {
        {"OpenBLOB for writing", {{1, "OpenBLOB"}, {13, "Yes"}, {21, "No"}, {2, "WriteOnly"}}, -1, 7,
         "The server received an unsupported mode/access combination."},
        {"unknown mode", {{1, "AppendBLOB"}}, -1, 7, "The server received an unknown mode. Try upgrading the server."},
        {"unknown command",
         {{1, "CreateBLOB"}, {13, "Yes"}, {21, "No"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, ""}, {10, "No"},
          {11, "No"}, {16, "No"}, {4, std::string(2, '\0')}},
         99, 7, "The server received an unknown command. Try upgrading the server."},
    };
    for (const Case &c : cases) {
        Session s(peer, "default");
        const int before = peer.finished();
        transaction_t *t = s.transaction();
        ASSERT_TRUE(dun_trans_write_text(t, 0, "StreamBLOB"));
        for (const auto &[channel, text] : c.channels) ASSERT_TRUE(dun_trans_write_text(t, channel, text));
        if (c.command >= 0) {
            ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, static_cast<uint8_t>(c.command))));
            ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
        }
        ErrorStack reply = dun_trans_receive_error(t, 0, 1);
        EXPECT_EQ(reply.code(), c.code) << c.name;
        EXPECT_NE(reply.text().find(c.entry), std::string::npos) << c.name << ": " << reply.text();
        EXPECT_FALSE(dun_trans_failed(tr_send_eot_e(t)));
        EXPECT_FALSE(dun_trans_failed(tr_wait_eot_e(t)));
        EXPECT_TRUE(dun_trans_reset(t));
        // The server ends the connection: the next transaction fails.
        ErrorStack ping = dun_handle_ping(s.handle);
        EXPECT_TRUE(ping) << c.name;
        (void)before;
    }
}

// A client that stops sending while the server waits for its next command: the server's
// half ends the connection and abandons the BLOB it had begun, as after any failure it meets,
// rather than being thrown out of the half with the store left open.
TEST(StreamBlob, AClientGoneBetweenCommandsLeavesNothingBehind) {
    Peer peer(kStreamServers);
    const int before = peer.finished();
    {
        Session s(peer, "default");
        transaction_t *t = s.transaction();
        ASSERT_NO_FATAL_FAILURE(request_create(t));
        // No command, and no more.
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 4)));
        trm_socket_shutdown(cs_get_socket(tr_get_connection(t)), SHUT_WR);
        ASSERT_TRUE(peer.wait_finished(before + 1));
        ErrorStack dropped = dun_client_drop(s.client());
    }
    EXPECT_EQ(peer.pool().statistic(DUN_STAT_INPUT_BLOBS), 0) << "nothing was kept";
}

// Asynchronous reads of one BLOB through a remote handle stream: private buffers over memory
// the test keeps, each with a few bytes before the place the data goes.
// A peer whose pools let a retrieve stream hold up to 64 requests (none by default), with up
// to 4 MiB of private buffers (no limit by default).
struct AsyncPeer : Peer {
    AsyncPeer() : Peer(kStreamServers) {
        pool().adjust = [](dun_settings_t *settings) {
            dun_settings_set_integer(settings, DUN_SETTING_RetrieveStreamRequestLimit, 64);
            dun_settings_set_integer(settings, DUN_SETTING_RetrieveStreamNetworkBufferSize, 4 * MiB);
        };
    }
};

struct AsyncReads {
    static constexpr uint64_t kLead = 7;
    std::vector<std::string> memory;
    std::vector<dun_stream_buffer_t *> buffers;
    std::vector<dun_retrieve_stream_request_t *> requests;

    void add(uint64_t blob_offset, uint64_t length, uint64_t claimed = 0) {
        memory.emplace_back(kLead + length, '\xEE');
        std::string &place = memory.back();
        dun_stream_buffer_t *buffer = dun_stream_buffer_wrap(place.data(), claimed != 0 ? claimed : place.size());
        dun_stream_buffer_set_offset(buffer, kLead);
        dun_retrieve_stream_request_t *request = dun_retrieve_stream_request_create();
        dun_retrieve_stream_request_set_buffer(request, buffer);
        dun_retrieve_stream_request_set_offset(request, blob_offset);
        dun_retrieve_stream_request_set_length(request, length);
        buffers.push_back(buffer);
        requests.push_back(request);
    }
    ~AsyncReads() {
        for (dun_stream_buffer_t *buffer : buffers) dun_stream_buffer_destroy(buffer, nullptr);
        for (dun_retrieve_stream_request_t *request : requests) dun_retrieve_stream_request_destroy(request);
    }
    // Waits for every request issued, in the order the server completes them; each one's bytes
    // are the BLOB's at its offset.
    void wait_all(dun_retrieve_stream_handle_t *stream, const std::string &data, size_t first = 0) {
        for (size_t n = first; n < requests.size(); ++n) {
            dun_retrieve_stream_request_t *done = nullptr;
            ErrorStack waited = dun_handle_retrieve_stream_next_request(stream, -1, &done);
            ASSERT_FALSE(waited) << waited.text();
            ASSERT_NE(done, nullptr);
            const auto at = static_cast<size_t>(
                std::find(requests.begin(), requests.end(), done) - requests.begin());
            ASSERT_LT(at, requests.size());
            const uint64_t offset = dun_retrieve_stream_request_get_offset(done);
            const uint64_t expected = std::min<uint64_t>(dun_retrieve_stream_request_get_length(done),
                                                         data.size() - offset);
            ErrorStack outcome = dun_retrieve_stream_request_get_error(done);
            if (outcome) {   // only a cancel, and then the last request
                EXPECT_EQ(outcome.code(), 10017) << outcome.text();
                EXPECT_EQ(at, requests.size() - 1);
                continue;
            }
            EXPECT_EQ(dun_retrieve_stream_request_get_retrieved(done), expected) << "request " << at;
            EXPECT_EQ(memory[at].substr(0, kLead), std::string(kLead, '\xEE')) << "request " << at;
            EXPECT_TRUE(memory[at].compare(kLead, expected, data, offset, expected) == 0) << "request " << at;
        }
    }
};

// Requests come back in the order the server completes them, each with the BLOB's bytes.
TEST(StreamBlob, AsynchronousRequestsComeBackWithTheirBytes) {
    AsyncPeer peer;
    Session s(peer, "default");
    const std::string data = sample_random_string(2 * MiB, 72);
    const std::string tag = s.store(data, 65536);
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_handle_retrieve_stream_create(s.session, nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    AsyncReads reads;
    for (uint64_t i = 0; i < 8; ++i) reads.add(i * 65536 + i * 13, i < 7 ? 65536 : 2 * MiB);   // the last: past the end
    ErrorStack issued = dun_handle_retrieve_stream_queue_requests(stream, reads.requests.data(), 8);
    ASSERT_FALSE(issued) << issued.text();
    std::vector<uint64_t> tokens;
    for (dun_retrieve_stream_request_t *request : reads.requests) {
        tokens.push_back(dun_retrieve_stream_request_get_token(request));
    }
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end());
    EXPECT_NE(tokens.front(), 0u);
    // Cancelling the last: the server takes the cancel whether or not the request is still queued
    // (then it comes back cancelled).
    ErrorStack cancelled =
        dun_handle_retrieve_stream_cancel(stream, dun_retrieve_stream_request_get_token(reads.requests.back()));
    EXPECT_FALSE(cancelled) << cancelled.text();
    reads.wait_all(stream, data);
    // A sequential read still works on the same stream.
    std::string piece(100, '\0');
    uint64_t got = 0;
    ErrorStack read = dun_handle_retrieve_stream_read(stream, nullptr, piece.data(), piece.size(), &got);
    EXPECT_FALSE(read) << read.text();
    EXPECT_EQ(piece, data.substr(0, 100));

    ErrorStack unknown = dun_handle_retrieve_stream_cancel(stream, 12345);
    EXPECT_EQ(unknown.code(), 8) << unknown.text();
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

// Records the server refuses, sent as a client of our own would not: one bad record among
// good ones is answered with no tokens and leaves nothing queued; a count far above the records
// that follow allocates nothing for the count, and the connection ends when the client stops.
// On the way, a cancel sent right behind its issue (the server takes both before its request
// thread reaches the last request) comes back from the wait with its cancellation.
TEST(StreamBlob, AsynchronousRecordsTheServerRefusesAndCancel) {
    AsyncPeer peer;
    const int before = peer.finished();
    std::string tag;
    {
        Session s(peer, "default");
        const std::string data = sample_random_string(2 * MiB, 74);
        tag = s.store(data, MiB);
        transaction_t *t = s.transaction();
        // The server compresses what it sends on channel 3 when the link is compressed.
        if (dun_client_get_compression(s.client()) != 0) tr_set_channel_decompression(t, 3);
        ASSERT_TRUE(dun_trans_write_text(t, 0, "StreamBLOB"));
        for (const auto &[channel, text] : std::vector<std::pair<uint32_t, std::string>>{
                 {1, "OpenBLOB"}, {13, "Yes"}, {21, "No"}, {2, "ReadOnly"}, {5, tag}}) {
            ASSERT_TRUE(dun_trans_write_text(t, channel, text));
        }
        uint64_t length = 0;
        ASSERT_FALSE(dun_trans_failed(tr_read_u64(t, 2, &length)));
        EXPECT_EQ(length, 2 * MiB);
        const auto issue = [&](uint32_t count, const std::vector<dun_trans_request_record_t> &records) {
            ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_ISSUE_REQUESTS)));
            ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
            ASSERT_FALSE(dun_trans_failed(tr_write_u32(t, 20, count)));
            for (const dun_trans_request_record_t &record : records) {
                ASSERT_FALSE(dun_trans_failed(dun_trans_request_write(t, 20, &record, "", nullptr)));
            }
            ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 20)));
        };
        const dun_trans_request_record_t good{DUN_STREAM_BUFFER_PRIVATE, 16, 0, 0, 9, 0, 0, 0};
        dun_trans_request_record_t tokened = good;
        tokened.token = 5;
        issue(3, {good, tokened, good});
        uint32_t results = 99;
        ASSERT_FALSE(dun_trans_failed(tr_read_u32(t, 8, &results)));
        EXPECT_EQ(results, 0u);
        errstack_t *answer = nullptr;
        ASSERT_FALSE(dun_trans_failed(dun_trans_read_error(t, 8, &answer)));
        ErrorStack refused = answer;
        EXPECT_EQ(refused.code(), 8);
        EXPECT_TRUE(refused.has("Received an invalid asynchronous retrieve request.")) << refused.text();
        // Nothing waits at the server: a wait of no time runs out.
        ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_WAIT_REQUEST)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
        ASSERT_FALSE(dun_trans_failed(tr_write_u32(t, 20, 0)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 20)));
        answer = nullptr;
        ASSERT_FALSE(dun_trans_failed(dun_trans_read_error(t, 8, &answer)));
        ErrorStack waited = answer;
        EXPECT_EQ(waited.code(), 10032) << waited.text();

        // More requests than the queue takes (its limit is 64 here), each asking for 4 GiB: refused
        // as a whole before a buffer is made, the stream still usable. Each would have a buffer of
        // the BLOB's 2 MiB, so buffers made for them would pass the memory limit at the third.
        const dun_trans_request_record_t huge{DUN_STREAM_BUFFER_PRIVATE, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0, 0, 0};
        issue(65, std::vector<dun_trans_request_record_t>(65, huge));
        ASSERT_FALSE(dun_trans_failed(tr_read_u32(t, 8, &results)));
        EXPECT_EQ(results, 0u);
        answer = nullptr;
        ASSERT_FALSE(dun_trans_failed(dun_trans_read_error(t, 8, &answer)));
        ErrorStack over = answer;
        EXPECT_EQ(over.code(), 10009) << over.text();
        EXPECT_TRUE(over.has("Retrieve stream queue limit reached.")) << over.text();

        // 64 requests of 32 KiB (tokens 1 to 64 on this stream), the cancel of the last behind them.
        dun_trans_request_record_t piece{DUN_STREAM_BUFFER_PRIVATE, 32768, 0, 0, 32768, 0, 0, 0};
        std::vector<dun_trans_request_record_t> pieces;
        for (uint64_t i = 0; i < 64; ++i, piece.blob_offset += 32768) pieces.push_back(piece);
        issue(64, pieces);
        ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_CANCEL_REQUEST)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
        ASSERT_FALSE(dun_trans_failed(tr_write_u64(t, 20, 64)));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 20)));
        ASSERT_FALSE(dun_trans_failed(tr_read_u32(t, 8, &results)));
        ASSERT_EQ(results, 64u);
        for (uint64_t i = 1; i <= 64; ++i) {
            uint64_t token = 0;
            ASSERT_FALSE(dun_trans_failed(tr_read_u64(t, 8, &token)));
            EXPECT_EQ(token, i);
        }
        for (int reply = 0; reply < 2; ++reply) {   // the issue's error record, then the cancel's
            answer = nullptr;
            ASSERT_FALSE(dun_trans_failed(dun_trans_read_error(t, 8, &answer)));
            ErrorStack none = answer;
            EXPECT_FALSE(none) << none.text();
        }
        for (uint64_t i = 1; i <= 64; ++i) {
            ASSERT_FALSE(dun_trans_failed(tr_write_u8(t, 6, DUN_STREAM_WAIT_REQUEST)));
            ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 6)));
            ASSERT_FALSE(dun_trans_failed(tr_write_u32(t, 20, 0xFFFFFFFFu)));
            ASSERT_FALSE(dun_trans_failed(tr_flush_e(t, 20)));
            answer = nullptr;
            ErrorStack read_failed = dun_trans_read_error(t, 8, &answer);
            ASSERT_FALSE(read_failed) << i << ": " << read_failed.text();
            ErrorStack none = answer;
            ASSERT_FALSE(none) << none.text();
            dun_trans_request_record_t result{};
            std::string key;
            errstack_t *outcome = nullptr;
            ASSERT_FALSE(dun_trans_failed(dun_trans_request_read(t, 8, &result, key, &outcome)));
            ErrorStack owned = outcome;
            EXPECT_EQ(result.token, i);
            EXPECT_EQ(result.buffer_length, 32768u);
            std::string bytes(result.delivered, '\0');
            bool complete = false;
            uint64_t got = 0;
            ASSERT_FALSE(dun_trans_failed(tr_read_exact(t, 3, bytes.data(), bytes.size(), &complete, &got)));
            ASSERT_TRUE(complete);
            if (i < 64) {
                EXPECT_FALSE(owned) << i << ": " << owned.text();
                EXPECT_EQ(bytes, data.substr((i - 1) * 32768, 32768)) << i;
            } else {
                EXPECT_EQ(owned.code(), 10017) << owned.text();
                EXPECT_TRUE(owned.has("Retrieve stream request cancelled by client.")) << owned.text();
            }
        }

        issue(0xFFFFFFFFu, {good});
        trm_socket_shutdown(cs_get_socket(tr_get_connection(t)), SHUT_WR);
        ASSERT_TRUE(peer.wait_finished(before + 1));
        ErrorStack dropped = dun_client_drop(s.client());
    }
    Session again(peer, "default");
    EXPECT_EQ(again.retrieve(tag, MiB).size(), 2 * MiB);
}

}  // namespace
