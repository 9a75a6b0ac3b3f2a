// Parcels compressed on worker threads: the wire must carry the parcels one thread would have
// sent (sequence, channel, flags and payload, in order), queued parcels must go out before the
// sender waits for its peer, and a failed write of a queued parcel is kept like any other.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <thread>
#include <tuple>
#include <vector>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/transact_send.h"
#include "lib_trelmoor_c/transact_wire.h"
#include "tests/lib_trelmoor_c/parcel_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"
#include "tests/support/transaction_pair.h"

namespace {

using net_test::Error;
using parcel_test::Bytes;
using parcel_test::Pair;
using parcel_test::Parsed;
using parcel_test::WireReader;
using kestran::test::Transaction;

constexpr uint8_t kWorkersKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                     7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// Half pattern, half a repeated byte: some parcels shrink, some are stored as they are.
Bytes workers_data(size_t n, unsigned seed) {
    Bytes out = parcel_test::pattern(n / 2, seed);
    out.resize(n, static_cast<uint8_t>(seed));
    return out;
}

struct WorkersCase {
    const char *name;
    uint32_t compression;   // COMPRESS_NONE: channel 3 is not compressed
    bool encrypted;
};

using WireParcel = std::tuple<uint32_t, uint32_t, uint16_t, uint16_t, Bytes>;

// A client transaction whose wire a peer thread reads raw, frame by frame (deciphered with the
// test's key when `encrypted`), up to the EOT.
struct RawWire {
    Pair pair;
    Transaction client{tr_create(pair.client.get())};
    WireReader reader{pair.server.get()};
    std::vector<Parsed> seen;
    bool read_ok = true;
    std::thread peer;

    explicit RawWire(bool encrypted) {
        if (encrypted) {
            tr_encrypt(client.get(), ENCRYPT_AES256_CBC, kWorkersKey, sizeof kWorkersKey);
            reader.decipher(EVP_aes_256_cbc(), kWorkersKey);
        }
        peer = std::thread([this] {
            for (;;) {
                Parsed p;
                if (!reader.read(p) || !p.header_crc_ok || !p.trailer_crc_ok) {
                    read_ok = false;
                    return;
                }
                const bool eot = (p.flags & PARCEL_FLAG_EOT) != 0;
                seen.push_back(std::move(p));
                if (eot) return;
            }
        });
    }
    ~RawWire() {
        if (peer.joinable()) peer.join();
    }
    // The frames up to the EOT, once it was sent.
    const std::vector<Parsed> &frames() {
        peer.join();
        EXPECT_TRUE(read_ok);
        return seen;
    }
};

// Runs one transaction's worth of writes through a client transaction with `workers`
// compression threads and returns what went on the wire, parcel by parcel, up to the EOT.
std::vector<WireParcel> workers_wire(const WorkersCase &c, uint32_t workers) {
    RawWire wire(c.encrypted);
    transaction_t *tr = wire.client.get();
    EXPECT_FALSE(Error(tr_set_send_workers(tr, workers)));
    if (c.compression != COMPRESS_NONE) tr_set_channel_compression(tr, 3, c.compression);
    tr_set_buffering(tr, 2, TR_BUFFER_NONE, 0);
    // Read chunks as the store server sends them, the count on channel 2 between them, small
    // writes that stay buffered, a direct write, a flush and the end of the channel.
    const size_t sizes[] = {1 << 20, 100, 20480, (3 << 20) + 7, 1, 262144};
    unsigned seed = 1;
    for (size_t n : sizes) {
        const Bytes data = workers_data(n, seed++);
        EXPECT_FALSE(Error(tr_write_e(tr, 3, data.data(), data.size())));
        EXPECT_FALSE(Error(tr_write_u64(tr, 2, n)));
    }
    const Bytes direct = workers_data(600000, 40);
    EXPECT_FALSE(Error(tr_write_direct(tr, 3, direct.data(), direct.size(), true)));
    const Bytes tail = workers_data(70000, 41);
    EXPECT_FALSE(Error(tr_write_e(tr, 3, tail.data(), tail.size())));
    EXPECT_FALSE(Error(tr_flush_e(tr, 3)));
    const Bytes last = workers_data(300000, 42);
    EXPECT_FALSE(Error(tr_write_e(tr, 3, last.data(), last.size())));
    EXPECT_FALSE(Error(tr_end_channel_e(tr, 3)));
    EXPECT_FALSE(Error(tr_send_eot_e(tr)));
    std::vector<WireParcel> seen;
    for (const Parsed &p : wire.frames()) seen.emplace_back(p.sequence, p.transaction, p.channel, p.flags, p.payload);
    EXPECT_EQ(tr_get_send_workers(tr), workers);
    return seen;
}

class SendWorkers : public ::testing::TestWithParam<WorkersCase> {};

TEST_P(SendWorkers, GiveTheWireOfOneThread) {
    const WorkersCase &c = GetParam();
    const std::vector<WireParcel> serial = workers_wire(c, 0);
    const std::vector<WireParcel> parallel = workers_wire(c, 3);
    ASSERT_EQ(parallel.size(), serial.size());
    for (size_t i = 0; i < serial.size(); ++i) {
        EXPECT_TRUE(parallel[i] == serial[i]) << "parcel " << i;
    }
    // The wire really was compressed (or really was not), and its parcels decode to the data.
    size_t compressed = 0, channel_bytes = 0;
    for (const auto &[sequence, number, channel, flags, payload] : serial) {
        if (channel != 3) continue;
        if (flags & PARCEL_FLAG_COMPRESSED) {
            ++compressed;
            uint64_t length = 0, total = 0;
            ASSERT_FALSE(Error(compress_get_lengths(payload.data(), payload.size(), &length, &total)));
            if (length == 0) continue;   // the empty EOC parcel
            Bytes plain(length);
            ASSERT_FALSE(Error(compress_decode(payload.data(), payload.size(), plain.data(), length, &length)));
            channel_bytes += length;
        } else {
            channel_bytes += payload.size();
        }
    }
    EXPECT_EQ(compressed > 0, c.compression != COMPRESS_NONE);
    EXPECT_EQ(channel_bytes, size_t{(1 << 20) + 100 + 20480 + (3 << 20) + 7 + 1 + 262144 + 600000 + 70000 + 300000});
}

INSTANTIATE_TEST_SUITE_P(Table, SendWorkers,
                         ::testing::Values(WorkersCase{"lzjb", COMPRESS_LZ_JB, false},
                                           WorkersCase{"none", COMPRESS_NONE, false},
                                           WorkersCase{"lzjb_aes", COMPRESS_LZ_JB, true}),
                         [](const ::testing::TestParamInfo<WorkersCase> &info) { return info.param.name; });

// A write leaves its parcels queued; the reply the peer can only give once it has them must
// not wait forever: waiting for the peer puts the queue on the wire first.
TEST(SendWorkersExchange, QueuedParcelsGoOutBeforeTheSenderWaits) {
    kestran::test::TransactionPair ends;
    transaction_t *client = ends.client.get();
    transaction_t *server = ends.server.get();
    const Bytes data = workers_data(5 << 20, 7);
    bool server_ok = false;
    std::thread peer([&] {
        tr_set_channel_decompression(server, 3);
        Bytes got(data.size());
        bool complete = false;
        uint64_t count = 0;
        if (Error(tr_read_exact(server, 3, got.data(), got.size(), &complete, &count)) || !complete) return;
        tr_set_buffering(server, 2, TR_BUFFER_NONE, 0);
        if (Error(tr_write_u32(server, 2, static_cast<uint32_t>(crc32(0, got.data(), static_cast<uInt>(got.size()))))))
            return;
        server_ok = !Error(tr_send_eot_e(server)) && !Error(tr_wait_eot_e(server));
    });
    ASSERT_FALSE(Error(tr_set_send_workers(client, 4)));
    tr_set_channel_compression(client, 3, COMPRESS_LZ_JB);
    ASSERT_FALSE(Error(tr_write_e(client, 3, data.data(), data.size())));
    uint32_t crc = 0;
    Error error = tr_read_u32(client, 2, &crc);
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    EXPECT_FALSE(Error(tr_send_eot_e(client)));
    EXPECT_FALSE(Error(tr_wait_eot_e(client)));
    peer.join();
    EXPECT_TRUE(server_ok);
    uint32_t client_received = 0, client_sent = 0, server_received = 0, server_sent = 0;
    ASSERT_FALSE(Error(tr_get_parcel_counts(client, &client_received, &client_sent)));
    ASSERT_FALSE(Error(tr_get_parcel_counts(server, &server_received, &server_sent)));
    EXPECT_EQ(client_sent, server_received);
}

// Blocks the caller made go on a compressed channel as they are, one parcel each, after the
// channel's buffered bytes and the parcels still queued on the workers, and before what is
// written next; with gathering on and with encryption too. Read back raw, the channel's
// parcels decode, in order, to the bytes of all the writes.
TEST(SendWorkersExchange, BlocksOfTheCallerGoAsTheyAreInTheirPlace) {
    const Bytes queued = workers_data(700000, 1), buffered = workers_data(100, 2), after = workers_data(5000, 3);
    const Bytes packed = workers_data(30000, 4), stored = parcel_test::pattern(20000, 5);
    Bytes block(packed.size() + 32);
    uint64_t block_length = 0;
    ASSERT_FALSE(Error(compress_encode(COMPRESS_LZ_JB, 2, packed.data(), packed.size(), block.data(), block.size(),
                                       &block_length)));
    block.resize(block_length);
    ASSERT_LT(block.size(), packed.size());
    Bytes header(32);
    compress_write_stored_header(stored.size(), header.data());
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "enciphered" : "plain");
        // Nothing below returns before the EOT, which ends the peer's reading.
        RawWire wire(encrypted);
        transaction_t *tr = wire.client.get();
        EXPECT_FALSE(Error(tr_set_send_workers(tr, 3)));
        EXPECT_FALSE(Error(tr_set_send_gather(tr, 65536)));
        tr_set_channel_compression(tr, 3, COMPRESS_LZ_JB);
        EXPECT_FALSE(Error(tr_write_e(tr, 3, queued.data(), queued.size())));
        EXPECT_FALSE(Error(tr_write_e(tr, 3, buffered.data(), buffered.size())));
        const transact_piece_t in_two[] = {{block.data(), 40}, {block.data() + 40, block.size() - 40}};
        EXPECT_FALSE(Error(tr_write_block(tr, 3, in_two, 2, packed.size())));
        const transact_piece_t stored_block[] = {{header.data(), header.size()}, {stored.data(), stored.size()}};
        EXPECT_FALSE(Error(tr_write_block(tr, 3, stored_block, 2, stored.size())));
        EXPECT_FALSE(Error(tr_write_e(tr, 3, after.data(), after.size())));
        EXPECT_FALSE(Error(tr_end_channel_e(tr, 3)));
        EXPECT_FALSE(Error(tr_set_send_gather(tr, 0)));
        EXPECT_FALSE(Error(tr_send_eot_e(tr)));
        const std::vector<Parsed> &seen = wire.frames();

        Bytes channel, expected = queued;
        for (const Bytes *part : {&buffered, &packed, &stored, &after}) {
            expected.insert(expected.end(), part->begin(), part->end());
        }
        bool block_seen = false, stored_seen = false;
        for (const Parsed &p : seen) {
            if (p.channel != 3) continue;
            ASSERT_NE(p.flags & PARCEL_FLAG_COMPRESSED, 0) << "every parcel of the channel is a block";
            block_seen = block_seen || p.payload == block;
            stored_seen = stored_seen || (p.payload.size() == stored.size() + 32 &&
                                          std::equal(stored.begin(), stored.end(), p.payload.begin() + 32));
            uint64_t length = 0, total = 0;
            ASSERT_FALSE(Error(compress_get_lengths(p.payload.data(), p.payload.size(), &length, &total)));
            Bytes plain(length);
            if (length > 0) {
                ASSERT_FALSE(Error(compress_decode(p.payload.data(), p.payload.size(), plain.data(), length, &length)));
            }
            channel.insert(channel.end(), plain.begin(), plain.end());
        }
        EXPECT_TRUE(block_seen) << "the block went as it was made";
        EXPECT_TRUE(stored_seen);
        EXPECT_TRUE(channel == expected);
    }
}

// A buffer as a read for the wire leaves it: bytes, and blocklets in their stored form, each an
// LZJB block of its bytes cut past the 4 bytes the store keeps before them, or the bytes of one
// stored as it came. Unused room after a block is filled with 0xEE.
struct WireRead {
    Bytes buffer, blob;
    std::vector<transact_wire_piece_t> pieces;

    void bytes(const Bytes &data) {
        buffer.insert(buffer.end(), data.begin(), data.end());
        blob.insert(blob.end(), data.begin(), data.end());
    }
    void lzjb(const Bytes &data) {
        Bytes element(4, 0);
        element.insert(element.end(), data.begin(), data.end());
        Bytes stored(element.size() + 64), block(data.size());
        uint64_t stored_length = 0, block_length = 0;
        bool whole = false;
        ASSERT_FALSE(Error(compress_encode(COMPRESS_LZ_JB, 2, element.data(), element.size(), stored.data(),
                                           stored.size(), &stored_length)));
        ASSERT_FALSE(Error(compress_recut_past(stored.data(), stored_length, element.size(), 4, block.data(),
                                               block.size(), &block_length, &whole)));
        block.resize(block_length);
        pieces.push_back({buffer.size(), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(block_length), 1,
                          static_cast<uint8_t>(whole ? 1 : 0)});
        buffer.insert(buffer.end(), block.begin(), block.end());
        buffer.resize(buffer.size() + data.size() - block_length, 0xEE);
        blob.insert(blob.end(), data.begin(), data.end());
    }
    void stored(const Bytes &data) {
        pieces.push_back({buffer.size(), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), 0, 0});
        bytes(data);
    }
};

// The wire's counts of blocklets that did not go as their blocks, by reason, since it was made.
struct WireCounts {
    uint64_t at[TRANSACT_WIRE_REASONS];
    WireCounts() {
        for (uint32_t r = 0; r < TRANSACT_WIRE_REASONS; ++r)
            at[r] = transact_wire_counted(static_cast<transact_wire_reason_t>(r), nullptr);
    }
    uint64_t since(transact_wire_reason_t reason) const { return transact_wire_counted(reason, nullptr) - at[reason]; }
};

Bytes body_of(const Bytes &block) { return Bytes(block.begin() + 32, block.end()); }

struct WireWriteCase {
    const char *name;
    uint32_t compression;   // COMPRESS_NONE: channel 3 is not compressed
    bool joined;            // the two LZJB blocks one after another go as one parcel of their bodies
    bool stored;            // the blocklet stored as it came goes as a stored block
    uint64_t cut;           // LZJB blocklets counted as cut by the range sent
    uint64_t not_carried;   // and as not carried by the channel
};

class WireWrite : public ::testing::TestWithParam<WireWriteCase> {};

// Blocklets in their stored form go as blocks where the channel carries that form, in two
// sends as two Reads would send them: two LZJB blocks one after another as one parcel, a
// blocklet stored as it came as a stored block; one the first send cuts is expanded in place and
// goes as bytes in both. Whatever the channel, it carries the BLOB's bytes in order, and each
// LZJB blocklet that went expanded is counted by why.
TEST_P(WireWrite, BlocksGoWhereTheChannelCarriesThemAndTheBytesReadBack) {
    const WireWriteCase &c = GetParam();
    const Bytes text = kestran::test::SampleImage(64000, 1, 3).bytes(0, 64000);
    auto part = [&text](size_t at, size_t n) { return Bytes(text.begin() + at, text.begin() + at + n); };
    WireRead read;
    read.bytes(parcel_test::pattern(3000, 1));
    ASSERT_NO_FATAL_FAILURE(read.lzjb(part(0, 9000)));
    ASSERT_NO_FATAL_FAILURE(read.lzjb(part(9000, 12000)));
    read.stored(parcel_test::pattern(7000, 2));
    read.bytes(part(21000, 500));
    ASSERT_NO_FATAL_FAILURE(read.lzjb(part(30000, 16000)));
    read.bytes(parcel_test::pattern(100, 3));
    const Bytes joined_bodies = [&] {
        Bytes out;
        for (int i = 0; i < 2; ++i) {
            const transact_wire_piece_t &p = read.pieces[i];
            out.insert(out.end(), read.buffer.begin() + p.offset + 32, read.buffer.begin() + p.offset + p.block_length);
        }
        return out;
    }();
    const transact_wire_piece_t cut = read.pieces[3];
    const uint64_t first_end = cut.offset + cut.span / 2;

    ASSERT_EQ(read.pieces[0].whole, 1) << "the first block ends whole, so the next may join it";
    RawWire wire(false);
    transaction_t *tr = wire.client.get();
    if (c.compression != COMPRESS_NONE) tr_set_channel_compression(tr, 3, c.compression);
    EXPECT_EQ(tr_wire_carries_blocks(tr, 3), c.compression == COMPRESS_LZ_JB);
    const WireCounts counts;
    size_t next = 0;
    EXPECT_FALSE(Error(tr_write_wire(tr, 3, read.buffer.data(), 0, first_end, read.pieces.data(), read.pieces.size(),
                                     &next)));
    EXPECT_EQ(next, 4u) << "the cut blocklet was passed, as bytes";
    EXPECT_TRUE(std::equal(read.blob.begin() + cut.offset, read.blob.begin() + cut.offset + cut.span,
                           read.buffer.begin() + cut.offset)) << "expanded in place";
    EXPECT_FALSE(Error(tr_write_wire(tr, 3, read.buffer.data(), first_end, read.buffer.size(), read.pieces.data(),
                                     read.pieces.size(), &next)));
    EXPECT_FALSE(Error(tr_end_channel_e(tr, 3)));
    EXPECT_FALSE(Error(tr_send_eot_e(tr)));
    Bytes channel;
    bool joined_seen = false, stored_seen = false;
    for (const Parsed &p : wire.frames()) {
        if (p.channel != 3 || p.payload.empty()) continue;
        if (c.compression == COMPRESS_NONE) {
            channel.insert(channel.end(), p.payload.begin(), p.payload.end());
            continue;
        }
        joined_seen = joined_seen || body_of(p.payload) == joined_bodies;
        stored_seen = stored_seen || body_of(p.payload) == parcel_test::pattern(7000, 2);
        uint64_t length = 0, total = 0;
        ASSERT_FALSE(Error(compress_get_lengths(p.payload.data(), p.payload.size(), &length, &total)));
        Bytes plain(length);
        ASSERT_FALSE(Error(compress_decode(p.payload.data(), p.payload.size(), plain.data(), length, &length)));
        channel.insert(channel.end(), plain.begin(), plain.end());
    }
    EXPECT_EQ(joined_seen, c.joined);
    EXPECT_EQ(stored_seen, c.stored);
    EXPECT_TRUE(channel == read.blob);
    EXPECT_EQ(counts.since(TRANSACT_WIRE_RANGE_CUT), c.cut);
    EXPECT_EQ(counts.since(TRANSACT_WIRE_LINK_UNCOMPRESSED), c.not_carried);
    EXPECT_EQ(counts.since(TRANSACT_WIRE_OVER_PARCEL), 0u);
}

INSTANTIATE_TEST_SUITE_P(Channels, WireWrite,
                         ::testing::Values(WireWriteCase{"lzjb", COMPRESS_LZ_JB, true, true, 1, 0},
                                           WireWriteCase{"gzip", COMPRESS_GZIP, false, true, 0, 3},
                                           WireWriteCase{"plain", COMPRESS_NONE, false, false, 0, 3}),
                         [](const ::testing::TestParamInfo<WireWriteCase> &info) { return info.param.name; });

// A blocklet whose data passes a parcel's payload goes expanded, in parcels of bytes, counted;
// the blocks on either side of it still go as blocks.
TEST(WireWrite, ABlockletLargerThanAParcelGoesAsItsBytes) {
    const Bytes text = kestran::test::SampleImage(TR_PARCEL_SIZE + 40000, 1, 6).bytes(0, TR_PARCEL_SIZE + 40000);
    WireRead read;
    ASSERT_NO_FATAL_FAILURE(read.lzjb(Bytes(text.begin(), text.begin() + 20000)));
    ASSERT_NO_FATAL_FAILURE(read.lzjb(Bytes(text.begin(), text.begin() + TR_PARCEL_SIZE + 1)));
    ASSERT_NO_FATAL_FAILURE(read.lzjb(Bytes(text.begin() + 20000, text.begin() + 40000)));
    RawWire wire(false);
    transaction_t *tr = wire.client.get();
    tr_set_channel_compression(tr, 3, COMPRESS_LZ_JB);
    const WireCounts counts;
    size_t next = 0;
    EXPECT_FALSE(Error(tr_write_wire(tr, 3, read.buffer.data(), 0, read.buffer.size(), read.pieces.data(),
                                     read.pieces.size(), &next)));
    EXPECT_FALSE(Error(tr_end_channel_e(tr, 3)));
    EXPECT_FALSE(Error(tr_send_eot_e(tr)));
    Bytes channel;
    size_t blocks_as_they_were = 0;
    for (const Parsed &p : wire.frames()) {
        if (p.channel != 3 || p.payload.empty()) continue;
        for (const size_t k : {size_t{0}, size_t{2}}) {
            const transact_wire_piece_t &piece = read.pieces[k];
            blocks_as_they_were += body_of(p.payload) == Bytes(read.buffer.begin() + piece.offset + 32,
                                                                read.buffer.begin() + piece.offset + piece.block_length);
        }
        uint64_t length = 0, total = 0;
        ASSERT_FALSE(Error(compress_get_lengths(p.payload.data(), p.payload.size(), &length, &total)));
        if (length == 0) continue;   // the end of the channel
        Bytes plain(length);
        ASSERT_FALSE(Error(compress_decode(p.payload.data(), p.payload.size(), plain.data(), length, &length)));
        channel.insert(channel.end(), plain.begin(), plain.end());
    }
    EXPECT_TRUE(channel == read.blob);
    EXPECT_EQ(blocks_as_they_were, 2u);
    uint64_t bytes = 0;
    EXPECT_EQ(counts.since(TRANSACT_WIRE_OVER_PARCEL), 1u);
    transact_wire_counted(TRANSACT_WIRE_OVER_PARCEL, &bytes);
    EXPECT_GE(bytes, TR_PARCEL_SIZE + 1u);
}

// A block that will not expand fails that send alone: nothing of it goes, the transaction is
// still usable, and the caller answers with the error.
TEST(WireWriteFailure, ABlockThatWillNotExpandIsTheSendersErrorNotTheTransactions) {
    const Bytes text = kestran::test::SampleImage(20000, 1, 4).bytes(0, 20000);
    WireRead read;
    ASSERT_NO_FATAL_FAILURE(read.lzjb(text));
    read.buffer[read.pieces[0].offset + read.pieces[0].block_length - 3] ^= 0x40;
    RawWire wire(false);
    transaction_t *tr = wire.client.get();
    tr_set_channel_compression(tr, 3, COMPRESS_LZ_JB);
    size_t next = 0;
    Error failed(tr_write_wire(tr, 3, read.buffer.data(), 0, 1000, read.pieces.data(), 1, &next));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(tr_has_error(tr));
    EXPECT_EQ(next, 0u);
    EXPECT_FALSE(Error(tr_send_eot_e(tr)));
    for (const Parsed &p : wire.frames()) EXPECT_TRUE(p.channel != 3 || p.payload.empty());
}

TEST(SendWorkersExchange, AFailedWriteOfAQueuedParcelIsKept) {
    Pair pair;
    Transaction client{tr_create(pair.client.get())};
    transaction_t *tr = client.get();
    ASSERT_FALSE(Error(tr_set_send_workers(tr, 2)));
    tr_set_channel_compression(tr, 1, COMPRESS_LZ_JB);
    pair.server.reset();
    const Bytes block = parcel_test::pattern(1 << 20);
    Error error;
    for (int i = 0; i < 1000 && !error; ++i) error = tr_write_e(tr, 1, block.data(), block.size());
    if (!error) error = tr_flush_e(tr, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), 50004);
    EXPECT_EQ(error.entries().back(), "Error writing parcel to client server.");
    Error again = tr_end_channel_e(tr, 1);
    EXPECT_TRUE(es_equal(again.get(), error.get()));
    // The workers stop cleanly with parcels that will never go.
    EXPECT_TRUE(Error(tr_set_send_workers(tr, 0)));
}

}  // namespace
