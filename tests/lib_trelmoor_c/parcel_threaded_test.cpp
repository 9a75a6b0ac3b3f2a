// Parcels: the sender's frames read back from the wire and checked against zlib's crc32 (and
// OpenSSL's AES for enciphered frames); the receiver fed frames built by hand, good and broken;
// the buffer pool; the receive thread. Frames larger than a socket buffer are written from a
// thread of their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/transact_receive.h"
#include "lib_trelmoor_c/transact_send.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/parcel_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"

using net_test::Error;
using parcel_test::Bytes;
using parcel_test::compressed_block;
using parcel_test::Frame;
using parcel_test::Pair;
using parcel_test::Parsed;
using parcel_test::read_channel;
using parcel_test::WireReader;

namespace {

// Lets a unique_ptr own the C object. Each test declares its Pair before its Sender, and locals
// are destroyed in reverse order, so the sender goes while the raw connection pointer it was given
// is still valid.
struct SenderDeleter {
    void operator()(transact_send_t *s) const {
        if (s != nullptr) transact_send_destroy(s);
    }
};
// The same ownership for a receiver. Where the receiver has a thread, destroying it also has to
// end that thread, which reads from the Pair's connection, so the Pair has to outlive it here too.
struct ReceiverDeleter {
    void operator()(transact_receive_t *r) const {
        if (r != nullptr) transact_receive_destroy(r);
    }
};
using Sender = std::unique_ptr<transact_send_t, SenderDeleter>;
using Receiver = std::unique_ptr<transact_receive_t, ReceiverDeleter>;

// Wraps the raw pointer at once so that an early return from an ASSERT in the test still destroys
// it. A failed creation is recorded with EXPECT, because ASSERT can only be used in a function
// returning void.
Sender make_sender(clientsv_t *connection) {
    transact_send_t *raw = nullptr;
    Error error = transact_send_create(connection, &raw);
    EXPECT_FALSE(error);
    return Sender(raw);
}

// With `thread` false the test itself pulls each parcel with transact_receive_parcel. With true a
// thread of the receiver's own reads the connection, and the test uses the waiting calls instead.
Receiver make_receiver(clientsv_t *connection, bool thread = false) {
    transact_receive_t *raw = nullptr;
    Error error = transact_receive_create(connection, thread, &raw);
    EXPECT_FALSE(error) << error.text();
    return Receiver(raw);
}

// Bypasses the sender, so a test decides every byte the receiver sees. The ASSERT leaves only this
// helper, not the calling test, which runs on with the failure recorded. The call can block when
// the frame is larger than the socket takes and nobody is reading.
void write_raw(clientsv_t *connection, const Bytes &bytes) {
    ASSERT_TRUE(cs_write(connection, bytes.data(), static_cast<int64_t>(bytes.size())));
}

class Parcels : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the thread package is ready before any
    // receiver starts a thread.
    static void SetUpTestSuite() { trm_thread_package_initialise(); }
};

// ---------------------------------------------------------------------------------------
// What the sender puts on the wire

TEST_F(Parcels, SenderFramesMatchTheOracle) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    const Bytes one = {0x42};
    const Bytes big = parcel_test::pattern(70000);
    // All four parcels are sent before anything is read: 32 + 70032 + 32 + 32 = 70128 bytes wait
    // in the socket. A much larger payload would need a writer thread, as the send would block
    // with no reader.
    Error e1 = send_parcel(sender.get(), 3, 7, 0, one.data(), one.size());
    Error e2 = send_parcel(sender.get(), 5, 7, PARCEL_FLAG_EOC, big.data(), big.size());
    Error e3 = send_parcel(sender.get(), 0, 7, PARCEL_FLAG_EOT, nullptr, 0);
    // Set between sends, so it shows on the fourth parcel only. That parcel is sent with flags 0
    // and is expected on the wire with PARCEL_FLAG_NO_CHECK, its trailer then covering the prefix
    // and header but not the payload.
    transact_send_no_check(sender.get(), 9);
    Error e4 = send_parcel(sender.get(), 9, 8, 0, one.data(), one.size());
    ASSERT_FALSE(e1 || e2 || e3 || e4);
    EXPECT_EQ(transact_send_get_count(sender.get()), 4u);

    WireReader wire(pair.server.get());
    struct Expect { uint32_t sequence, transaction; uint16_t channel, flags; size_t payload, total; };
    // Sequence numbers run on from 3 to 4 although the transaction changes from 7 to 8: they count
    // parcels on the connection, not within a transaction. A frame of block 8 is padded so that
    // its total divides by 8, and an empty payload still takes 4 bytes of padding: 4 + 20 + 0 + 4
    // + 4 = 32.
    const Expect expected[] = {
        {1, 7, 3, 0, 1, 32},                                        // 4 + 20 + 1 + Q 3 + 4
        {2, 7, 5, PARCEL_FLAG_EOC, 70000, 24 + 70000 + 4 + 4},      // Q 4
        {3, 7, 0, PARCEL_FLAG_EOT, 0, 32},                          // the EOT parcel: 32 bytes
        {4, 8, 9, PARCEL_FLAG_NO_CHECK, 1, 32},
    };
    for (const Expect &x : expected) {
        Parsed p;
        ASSERT_TRUE(wire.read(p));
        EXPECT_EQ(p.sequence, x.sequence);
        EXPECT_EQ(p.transaction, x.transaction);
        EXPECT_EQ(p.channel, x.channel);
        EXPECT_EQ(p.flags, x.flags);
        EXPECT_EQ(p.payload.size(), x.payload);
        EXPECT_EQ(p.total, x.total);
        EXPECT_TRUE(p.header_crc_ok && p.trailer_crc_ok) << "parcel " << x.sequence;
    }
}

// Gathered parcels are framed as they come and written together: when the next would pass the
// limit (one larger than the limit goes alone, after them), at an EOT, at a drain and when
// gathering stops. The wire holds what sending them one by one gives, in the same order.
TEST_F(Parcels, GatheredParcelsGoOutTogetherInOrder) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    clientsv_t *out = pair.client.get();
    const Bytes small = parcel_test::pattern(100, 3), big = parcel_test::pattern(5000, 4);
    const Bytes plain(3000, 'z');
    transact_send_set_compression(sender.get(), 4, COMPRESS_LZ_JB);
    // Gathering starts before the first parcel, so the byte counts below start from zero. The
    // limit of 4096 is below the 5000-byte payload, which makes that parcel the one too large to
    // gather.
    Error none = transact_send_set_gather(sender.get(), 4096);
    ASSERT_FALSE(none);
    struct Step { uint16_t channel, flags; const Bytes *payload; bool drain; };
    // A framed small payload is 128 bytes; the compressed block of 3000 bytes fits beside two.
    std::vector<Step> steps = {
        {1, 0, &small, false},
        {2, PARCEL_FLAG_EOC, &small, false},
        {4, 0, &plain, false},
        {5, 0, &big, false},                     // alone: the three before it go first
        {1, 0, &small, false},
        {0, PARCEL_FLAG_EOT, nullptr, false},    // written at once with the one before
        {3, 0, &small, true},                    // a drain writes it
    };
    // Holds the connection's running total of bytes sent after each step, so after[i] belongs to
    // steps[i] and an unchanged value means the parcel was held back.
    std::vector<uint64_t> after;
    for (const Step &step : steps) {
        Error error = send_parcel(sender.get(), step.channel, 1, step.flags, step.payload ? step.payload->data() : nullptr,
                                  step.payload ? step.payload->size() : 0);
        ASSERT_FALSE(error) << error.text();
        if (step.drain) {
            Error drained = transact_send_drain(sender.get());
            ASSERT_FALSE(drained);
        }
        after.push_back(cs_get_bytes_sent(out));
    }
    // This parcel is held, as the unchanged total shows. Setting the limit to 0 must then write
    // it: a sender that merely stopped gathering would leave it behind and out of order with what
    // follows.
    Error last = send_parcel(sender.get(), 6, 1, 0, small.data(), small.size());
    ASSERT_FALSE(last);
    EXPECT_EQ(cs_get_bytes_sent(out), after.back());
    Error stopped = transact_send_set_gather(sender.get(), 0);
    ASSERT_FALSE(stopped);
    const uint64_t sent = cs_get_bytes_sent(out);

    // Nothing goes out before the large parcel; it and the three before it go together.
    EXPECT_EQ(after[0], 0u);
    EXPECT_EQ(after[1], 0u);
    EXPECT_EQ(after[2], 0u);
    // Two small frames of 128 bytes, the large one of 24 + 5000 + 4 + 4 = 5032, and the compressed
    // frame, whose size depends on the compressor. That is why this is a lower bound while the
    // later steps are exact.
    EXPECT_GT(after[3], 5032u + 2 * 128u);
    EXPECT_EQ(after[4], after[3]);
    // The held small parcel (128) and the EOT (32) leave in the same step, 160 bytes more than
    // before.
    EXPECT_EQ(after[5], after[3] + 128u + 32u);
    EXPECT_EQ(after[6], after[5] + 128u);
    EXPECT_EQ(sent, after[6] + 128u);

    WireReader wire(pair.server.get());
    // Adds the parcel sent after the loop, so that the list matches the wire, parcel for parcel.
    steps.push_back({6, 0, &small, false});
    uint32_t sequence = 1;
    for (const Step &step : steps) {
        Parsed p;
        ASSERT_TRUE(wire.read(p));
        // Numbers are given when a parcel is framed. A gathered parcel written after a later one
        // would show up here as a number out of turn.
        EXPECT_EQ(p.sequence, sequence++);
        EXPECT_EQ(p.channel, step.channel);
        EXPECT_TRUE(p.header_crc_ok && p.trailer_crc_ok) << "parcel " << p.sequence;
        // Channel 4 compresses, so its flags and payload differ from what was handed in. It is
        // expanded and compared instead; the other channels must carry the payload byte for byte.
        if (step.channel == 4) {
            EXPECT_EQ(p.flags, PARCEL_FLAG_COMPRESSED);
            Bytes back(plain.size());
            uint64_t length = 0;
            Error decode = compress_decode(p.payload.data(), p.payload.size(), back.data(), back.size(), &length);
            EXPECT_FALSE(decode);
            EXPECT_TRUE(length == plain.size() && back == plain);
        } else {
            EXPECT_EQ(p.flags, step.flags);
            EXPECT_TRUE(p.payload == (step.payload ? *step.payload : Bytes{}));
        }
    }
}

// A compressing channel sends a payload of 64 KiB or more whose first 4 KiB do not come out
// smaller as it is, stored, whatever the rest would do, and tries every other payload whole:
// the algorithm of each block on the wire, and every block expands to its payload.
TEST_F(Parcels, LargePayloadsWhoseStartDoesNotCompressGoStored) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    transact_send_set_compression(sender.get(), 3, COMPRESS_LZ_JB);
    // Returns the two joined. `first` is taken by value, so the caller's bytes stay as they were.
    const auto then = [](Bytes first, const Bytes &second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    // The four payloads separate the two conditions, size and a start that does not compress.
    // random and random_start meet both and go stored, text has a start that shrinks, and
    // small_random_start is one byte below the size at which the start is sampled, so it is
    // compressed whole.
    const Bytes random = kestran::test::sample_random(PARCEL_COMPRESSION_SAMPLED, 7);
    const Bytes text(PARCEL_COMPRESSION_SAMPLED, 't');
    const Bytes random_start = then(kestran::test::sample_random(PARCEL_COMPRESSION_SAMPLE, 8),
                                    Bytes(PARCEL_COMPRESSION_SAMPLED - PARCEL_COMPRESSION_SAMPLE, 't'));
    const Bytes small_random_start = then(kestran::test::sample_random(PARCEL_COMPRESSION_SAMPLE, 10),
                                          Bytes(PARCEL_COMPRESSION_SAMPLED - PARCEL_COMPRESSION_SAMPLE - 1, 't'));
    struct Step {
        const Bytes *payload;
        uint32_t algorithm;   // of the block on the wire
    };
    const Step steps[] = {
        {&random, COMPRESS_NONE},       {&text, COMPRESS_LZ_JB},
        {&random_start, COMPRESS_NONE},                     // would shrink whole: not tried
        {&small_random_start, COMPRESS_LZ_JB},              // a byte short of a sampled payload
    };
    // The two stored payloads make up over 128 KiB and are sent with no reader yet, so this relies
    // on the socket taking them. More or larger steps would call for a writer thread.
    for (const Step &step : steps) {
        Error error = send_parcel(sender.get(), 3, 1, 0, step.payload->data(), step.payload->size());
        ASSERT_FALSE(error) << error.text();
    }
    WireReader wire(pair.server.get());
    for (size_t i = 0; i < std::size(steps); ++i) {
        Parsed p;
        ASSERT_TRUE(wire.read(p));
        // A stored payload still travels as a block with the compressed flag. The receiver refuses
        // an unflagged parcel on a channel set to decompress, so the choice not to compress is
        // recorded inside the block, where compress_block_algorithm finds it.
        EXPECT_EQ(p.flags, PARCEL_FLAG_COMPRESSED);
        EXPECT_EQ(compress_block_algorithm(p.payload.data(), p.payload.size()), steps[i].algorithm) << "parcel " << i;
        Bytes back(steps[i].payload->size());
        uint64_t length = 0;
        Error decode = compress_decode(p.payload.data(), p.payload.size(), back.data(), back.size(), &length);
        EXPECT_FALSE(decode) << "parcel " << i;
        EXPECT_TRUE(back == *steps[i].payload) << "parcel " << i;
    }
}

// Sends 5000 equal bytes on a gzip channel and checks that the wire carries a flagged, smaller
// payload which compress_decode turns back into the same 5000 bytes.
TEST_F(Parcels, CompressedPayloadIsABlockOfLayoutTwo) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    transact_send_set_compression(sender.get(), 1, COMPRESS_GZIP);
    const Bytes text(5000, 'z');
    Error error = send_parcel(sender.get(), 1, 1, 0, text.data(), text.size());
    ASSERT_FALSE(error);
    WireReader wire(pair.server.get());
    Parsed p;
    ASSERT_TRUE(wire.read(p));
    EXPECT_EQ(p.flags, PARCEL_FLAG_COMPRESSED);
    EXPECT_LT(p.payload.size(), text.size());
    Bytes back(text.size());
    uint64_t length = 0;
    Error decode = compress_decode(p.payload.data(), p.payload.size(), back.data(), back.size(), &length);
    ASSERT_FALSE(decode) << decode.text();
    EXPECT_EQ(length, text.size());
    EXPECT_TRUE(back == text);
}

// Deciphers the sender's output with OpenSSL, using one running context for five parcels. If the
// sender started again from the zero vector for a parcel, the first 16 bytes of that frame would
// decipher wrongly. They hold the prefix and the sequence number, so its header CRC would fail.
TEST_F(Parcels, EncipheredFramesAreCbcChainedAcrossParcels) {
    struct Cipher { uint32_t number; const EVP_CIPHER *evp; size_t key_length; };
    for (const Cipher &c : {Cipher{ENCRYPT_AES128_CBC, EVP_aes_128_cbc(), 16}, Cipher{ENCRYPT_AES256_CBC, EVP_aes_256_cbc(), 32}}) {
        Pair pair;
        Sender sender = make_sender(pair.client.get());
        const Bytes key = parcel_test::pattern(c.key_length, 9);
        transact_send_encrypt(sender.get(), c.number, key.data(), key.size());
        WireReader wire(pair.server.get());
        // Has to come before the first read: it also switches the reader to a 16-byte block, and
        // with that to the longer prefix and the other padding.
        wire.decipher(c.evp, key.data());
        // The sizes cover an empty payload, one that needs no padding (12 + 20 + 12 + 4 = 48) and
        // ones of many blocks. Each parcel is read before the next is sent, so only one frame at a
        // time waits in the socket.
        for (size_t n : {size_t{1}, size_t{0}, size_t{4000}, size_t{12}, size_t{65536}}) {
            const Bytes data = parcel_test::pattern(n, static_cast<unsigned>(n));
            Error error = send_parcel(sender.get(), 2, 1, 0, data.data(), data.size());
            ASSERT_FALSE(error);
            Parsed p;
            ASSERT_TRUE(wire.read(p));
            EXPECT_TRUE(p.header_crc_ok && p.trailer_crc_ok) << n;
            EXPECT_TRUE(p.payload == data) << n;
            // CBC works on whole blocks, so a frame that was not a multiple of 16 would leave part
            // of itself undeciphered until the next one came.
            EXPECT_EQ(p.total % 16, 0u);
            if (n == 1) {
                EXPECT_EQ(p.total, 48u);   // P 12, Q 11 with a 16-byte block
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// What the receiver accepts and refuses

struct ReceiveCase {
    // Shown through SCOPED_TRACE, so a failure inside the shared loop names its case.
    const char *name;
    std::vector<Frame> frames;   // written in order
    int decompress_channel;      // -1: none
    int good;                    // parcels accepted before the failure
    // A case counts as a success when `top` is empty. Where `top` has text, a code of 0 means that
    // the failure's code is not compared, only its entries.
    int32_t code;                // 0: every frame is accepted
    const char *top;             // the failure's last entry
    const char *inner = nullptr; // an entry below it, where the cause matters
};

// Builds a frame valid in every respect for a new receiver: transaction 1 and block 8 come from
// Frame's defaults. Callers then spoil one thing, so that the refusal can have only that cause.
Frame data_frame(uint32_t sequence, uint16_t channel, Bytes payload, uint16_t flags = 0) {
    Frame f;
    f.sequence = sequence;
    f.channel = channel;
    f.flags = flags;
    f.payload = std::move(payload);
    return f;
}

// Each case gets a connection and receiver of its own, so sequence numbers start at 1 in every
// one. `f` is rebuilt before each knob is turned, or the previous case's damage would carry over.
std::vector<ReceiveCase> receive_cases() {
    const Bytes data = parcel_test::pattern(300);
    std::vector<ReceiveCase> cases;
    Frame f = data_frame(1, 1, data);
    // Flips one bit of the stored header CRC. The frame's trailer is computed over the flipped
    // field and so still agrees, which leaves the header check as the only one that can fail.
    f.bad_header_crc = true;
    cases.push_back({"header CRC", {f}, -1, 0, 50004, "Inbound parcel header CRC check failed."});
    f = data_frame(1, 1, data);
    f.bad_trailer_crc = true;
    cases.push_back({"trailer CRC", {f}, -1, 0, 50004, "Inbound parcel trailer CRC check failed."});
    f = data_frame(1, 1, data, PARCEL_FLAG_NO_CHECK);
    // The trailer is wrong here, and the parcel is still accepted because its flag says the
    // payload is not covered.
    f.bad_trailer_crc = true;
    cases.push_back({"flag 8 leaves the payload unchecked", {f}, -1, 1, 0, ""});
    cases.push_back({"duplicate sequence number", {data_frame(1, 1, data), data_frame(1, 1, data)}, -1, 1, 50004,
                     "Parcel has bad parcel num."});
    // The first parcel on a connection has to be number 1, so a gap is refused even when nothing
    // came before it.
    cases.push_back({"sequence skips one", {data_frame(2, 1, data)}, -1, 0, 50004, "Parcel has bad parcel num."});
    f = data_frame(1, 1, data);
    f.transaction = 2;
    cases.push_back({"wrong transaction", {f}, -1, 0, 50004, "Parcel has bad transact number."});
    // Channels run from 0 to 31. This case and the next stand on either side of that edge.
    cases.push_back({"channel 32", {data_frame(1, 32, data)}, -1, 0, 50004, "Parcel has bad channel number."});
    cases.push_back({"channel 31", {data_frame(1, 31, data)}, -1, 1, 0, ""});
    cases.push_back({"EOT with EOC", {data_frame(1, 0, {}, PARCEL_FLAG_EOT | PARCEL_FLAG_EOC)}, -1, 0, 50004,
                     "Parcel has EOT + EOC."});
    // The `{1}` is a payload of one byte with the value 1, not an empty one.
    cases.push_back({"EOT with payload", {data_frame(1, 0, {1}, PARCEL_FLAG_EOT)}, -1, 0, 50004,
                     "Parcel has EOT + non-zero block length."});
    cases.push_back({"EOT compressed", {data_frame(1, 0, {}, PARCEL_FLAG_EOT | PARCEL_FLAG_COMPRESSED)}, -1, 0, 50004,
                     "Parcel has EOT + Compress."});
    f = data_frame(1, 1, {});
    f.claim_length = true;
    // The frame claims 16777217 bytes but carries none, and the client stays open. The refusal has
    // to come from the header alone; a receiver that went on to read the payload would wait for
    // bytes that never arrive.
    f.claimed = PARCEL_MAX_RECEIVE + 1;
    cases.push_back({"16 MiB + 1 claimed", {f}, -1, 0, 50004, "Parcel has length that is too big (sanity check)."});
    // The block itself is valid. It is refused because channel 1 has not been set to decompress,
    // and the next case is the opposite mismatch.
    cases.push_back({"compressed on a plain channel",
                     {data_frame(1, 1, compressed_block(COMPRESS_GZIP, data), PARCEL_FLAG_COMPRESSED)}, -1, 0, 50004,
                     "Received compressed inbound parcel for an uncompressed channel."});
    cases.push_back({"plain on a compressed channel", {data_frame(1, 1, data)}, 1, 0, 50004,
                     "Received uncompressed inbound parcel for a compressed channel."});
    // The block claims 4000 + 100 = 4100 bytes with a matching header checksum, so the shortfall
    // comes to light only once the body has been expanded.
    cases.push_back({"BZip2 body decodes short",
                     {data_frame(1, 1, compressed_block(COMPRESS_BZIP2, Bytes(4000, 'q'), 100), PARCEL_FLAG_COMPRESSED)},
                     1, 0, 0, "Inbound parcel did not decompress properly."});
    // Refused for its claim, before a buffer is taken for it.
    cases.push_back({"claimed expansion above 16 MiB",
                     {data_frame(1, 1, compressed_block(COMPRESS_GZIP, Bytes(4000, 'q'), PARCEL_MAX_RECEIVE),
                                 PARCEL_FLAG_COMPRESSED)},
                     1, 0, 0, "Inbound parcel did not decompress properly.",
                     "Decompressed length 16781216 is above the limit of 16777216 bytes."});
    cases.push_back({"not a compressed block", {data_frame(1, 1, data, PARCEL_FLAG_COMPRESSED)}, 1, 0, 0,
                     "Inbound parcel did not decompress properly."});
    // The first parcel closes its channel and is accepted. The second has the right sequence
    // number and valid checksums, so only the closed channel can refuse it.
    cases.push_back({"data after EOC", {data_frame(1, 1, data, PARCEL_FLAG_EOC), data_frame(2, 1, data)}, -1, 1, -1,
                     "Channel has EOC set."});
    return cases;
}

// Feeds each case to a receiver of its own, counts the parcels accepted before the first error and
// compares the error's entries. It then checks that memory is held only where accepted bytes still
// wait to be read.
TEST_F(Parcels, ReceiverRefusesBrokenFrames) {
    for (const ReceiveCase &c : receive_cases()) {
        SCOPED_TRACE(c.name);
        Pair pair;
        Receiver receiver = make_receiver(pair.server.get());
        if (c.decompress_channel >= 0) transact_receive_set_decompression(receiver.get(), c.decompress_channel);
        // Everything is written before the first read, which works because these frames are small
        // enough to wait in the socket.
        for (const Frame &f : c.frames) write_raw(pair.client.get(), f.bytes());
        Error error;
        int accepted = 0;
        // Stops at the first failure, and never asks for more parcels than were written: with the
        // client still open, one call too many would wait for ever.
        for (size_t i = 0; i < c.frames.size() && !error; ++i) {
            uint32_t transaction = 0;
            bool eot = false;
            error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
            if (!error) ++accepted;
        }
        EXPECT_EQ(accepted, c.good);
        if (c.top[0] == '\0') {
            EXPECT_FALSE(error) << error.text();
            continue;
        }
        ASSERT_TRUE(error);
        if (c.code != 0) {
            EXPECT_EQ(error.code(), c.code);
        }
        EXPECT_EQ(error.entries().back(), c.top) << error.text();
        if (c.inner != nullptr) {
            // The cause is looked for anywhere in the list, since only the position of the last
            // entry is fixed.
            const auto entries = error.entries();
            EXPECT_NE(std::find(entries.begin(), entries.end(), c.inner), entries.end()) << error.text();
        }
        // Nothing of a refused parcel stays held; what was accepted is still there.
        uint64_t waiting = 0;
        for (uint32_t ch = 0; ch < PARCEL_CHANNELS; ++ch) waiting += transact_receive_available(receiver.get(), ch);
        // In the duplicate case 300 accepted bytes still wait on channel 1, so both sides are
        // true; in the header CRC case nothing was accepted and both are false. A buffer kept for
        // a refused parcel would make them differ.
        EXPECT_EQ(parcel_manager_memory_in_use(receiver->manager) > 0, waiting > 0);
    }
}

// Sends five parcels over three data channels plus an EOT, and checks that each channel gives back
// its own bytes in order. It then resets the receiver and checks what a new transaction expects.
TEST_F(Parcels, GoodFramesAreSortedIntoChannels) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get());
    transact_receive_set_decompression(receiver.get(), 4);
    const Bytes a = parcel_test::pattern(100, 1), b = parcel_test::pattern(70000, 2), c(9000, 'c');
    // The 70000-byte payload may not fit in the socket unread, so the writing runs beside the
    // receive loop.
    std::thread writer([&] {
        write_raw(pair.client.get(), data_frame(1, 2, a).bytes());
        write_raw(pair.client.get(), data_frame(2, 3, b, PARCEL_FLAG_EOC).bytes());
        write_raw(pair.client.get(), data_frame(3, 2, a).bytes());
        write_raw(pair.client.get(), data_frame(4, 4, compressed_block(COMPRESS_LZ_JB, c), PARCEL_FLAG_COMPRESSED).bytes());
        write_raw(pair.client.get(), data_frame(5, 0, {}, PARCEL_FLAG_EOT).bytes());
    });
    bool eot = false;
    int parcels = 0;
    while (!eot) {
        uint32_t transaction = 0;
        Error error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(transaction, 1u);
        ++parcels;
    }
    writer.join();
    EXPECT_EQ(parcels, 5);
    EXPECT_EQ(transact_receive_get_count(receiver.get()), 5u);
    // Parcels 1 and 3 both went to channel 2. A channel is a plain run of bytes, so one read
    // returns both joined, with no sign of where the first ended.
    Bytes twice = a;
    twice.insert(twice.end(), a.begin(), a.end());
    EXPECT_TRUE(read_channel(receiver.get(), 2) == twice);
    EXPECT_TRUE(read_channel(receiver.get(), 3) == b);
    EXPECT_TRUE(read_channel(receiver.get(), 4) == c);
    EXPECT_TRUE(transact_receive_eot(receiver.get()));
    // Channel 3 was closed by its own EOC, while 0 and 31 end through the EOT alone, although 31
    // never had a parcel.
    for (uint32_t ch : {0u, 3u, 31u}) EXPECT_TRUE(transact_receive_channel_ended(receiver.get(), ch));
    // Reading a channel empty is what gives its buffers back; the EOT alone would not.
    EXPECT_EQ(parcel_manager_memory_in_use(receiver->manager), 0u);

    // The next transaction: channels emptied, the next number expected.
    transact_receive_reset(receiver.get());
    EXPECT_FALSE(transact_receive_channel_ended(receiver.get(), 2));
    EXPECT_EQ(transact_receive_get_transaction(receiver.get()), 2u);
    // Number 6 is the right sequence number, as the count runs on across a reset. The parcel still
    // carries transaction 1 while the receiver now expects 2, so that is the only reason to refuse
    // it.
    Frame late = data_frame(6, 2, a);
    write_raw(pair.client.get(), late.bytes());
    uint32_t transaction = 0;
    Error stale = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
    EXPECT_EQ(stale.entries().back(), "Parcel has bad transact number.");
}

// The frame is 24 + 500 + 4 = 528 bytes. The cuts fall before any byte, inside the header, just
// after the full 24-byte header, and 276 bytes into the payload. The message depends only on
// whether the header was complete, and no buffer may stay held after any of them.
TEST_F(Parcels, PeerClosingMidFrame) {
    const Bytes frame = data_frame(1, 1, parcel_test::pattern(500)).bytes();
    for (size_t cut : {size_t{0}, size_t{10}, size_t{24}, size_t{300}}) {
        Pair pair;
        Receiver receiver = make_receiver(pair.server.get());
        if (cut > 0) write_raw(pair.client.get(), Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
        // Closes the client's end. What was already written is still delivered first, and the
        // receiver meets the end of the stream after it.
        pair.client.reset();
        uint32_t transaction = 0;
        bool eot = false;
        Error error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
        ASSERT_TRUE(error);
        EXPECT_EQ(error.code(), 50004);
        EXPECT_EQ(error.entries().back(), cut < 24 ? "Remote server closed connection while reading header."
                                                   : "Remote server closed connection while reading data block+crc.");
        EXPECT_EQ(parcel_manager_memory_in_use(receiver->manager), 0u);
    }
}

// A stream at speed: a refill that fills the connection's 64 KiB read buffer grows it, and
// later refills take many parcels at once and cut headers and payloads wherever they fall.
// The first frame ends 16 bytes before the first refill does, so the next header is split
// across two reads; a peer that closes in the middle of the last frame leaves every parcel
// before it filed.
TEST_F(Parcels, StreamReadInLargeRefills) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get());
    std::vector<Frame> frames;
    // 24 + 65492 + 4 = 65520 bytes, with no padding needed. In a refill of 65536 that leaves 16
    // bytes for the next frame, whose header with its prefix is 24, so 8 of them come with the
    // following refill.
    frames.push_back(data_frame(1, 1, parcel_test::pattern(65492, 1)));   // 65520 bytes framed
    uint32_t sequence = 2;
    for (size_t n : {size_t{5}, size_t{70000}, size_t{300000}}) {
        frames.push_back(data_frame(sequence, 2, parcel_test::pattern(n, sequence)));
        ++sequence;
    }
    // Payloads of 1 to 3001 bytes on channels 1 and 2 in turn: k = 0 gives 1 byte, k = 1 gives
    // 998, k = 4 gives 988. The uneven sizes make refills end at many different points within a
    // frame.
    for (uint32_t k = 0; k < 400; ++k) {
        frames.push_back(data_frame(sequence, static_cast<uint16_t>(1 + k % 2), parcel_test::pattern(1 + (k * 997) % 3001, sequence)));
        ++sequence;
    }
    ASSERT_EQ(frames[0].bytes().size(), 65520u);
    Bytes expected[3];
    // The index is the channel number. Only 1 and 2 are used, so a frame added on a higher channel
    // would need a larger array.
    for (const Frame &f : frames) expected[f.channel].insert(expected[f.channel].end(), f.payload.begin(), f.payload.end());
    const Bytes cut = data_frame(sequence, 1, parcel_test::pattern(5000)).bytes();

    // The first two frames wait in the socket before the receiver reads: its first refill
    // takes exactly 64 KiB.
    write_raw(pair.client.get(), frames[0].bytes());
    write_raw(pair.client.get(), frames[1].bytes());
    std::thread writer([&] {
        Bytes rest;
        for (size_t i = 2; i < frames.size(); ++i) {
            const Bytes b = frames[i].bytes();
            rest.insert(rest.end(), b.begin(), b.end());
        }
        // Keeps 2600 of the last frame's 5032 bytes: the whole header and 2576 bytes of payload,
        // so the close is met while reading the data block.
        rest.insert(rest.end(), cut.begin(), cut.begin() + 2600);
        write_raw(pair.client.get(), rest);
        pair.client.reset();
    });
    size_t parcels = 0;
    Error error;
    // There is no EOT in this stream, so the loop ends only with the error from the closed
    // connection.
    for (;;) {
        uint32_t transaction = 0;
        bool eot = false;
        error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
        if (error) break;
        ++parcels;
    }
    writer.join();
    EXPECT_EQ(parcels, frames.size());
    EXPECT_EQ(error.entries().back(), "Remote server closed connection while reading data block+crc.");
    // Shows that the buffer really grew; without this the test could pass on small refills alone.
    EXPECT_EQ(pair.server->read_capacity, uint64_t{CLIENTSV_READ_BUFFER_LARGE});
    EXPECT_TRUE(read_channel(receiver.get(), 1) == expected[1]);
    EXPECT_TRUE(read_channel(receiver.get(), 2) == expected[2]);
    EXPECT_EQ(parcel_manager_memory_in_use(receiver->manager), 0u);
}

// The accepted side of the limit whose refused side is the case claiming one byte more. The frame
// is far larger than a socket buffer, so a thread writes it while the test receives.
TEST_F(Parcels, SixteenMebibytesIsTheLargestPayload) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get());
    const Bytes payload = parcel_test::pattern(PARCEL_MAX_RECEIVE, 5);
    std::thread writer([&] { write_raw(pair.client.get(), data_frame(1, 6, payload).bytes()); });
    uint32_t transaction = 0;
    bool eot = false;
    Error error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
    writer.join();
    ASSERT_FALSE(error) << error.text();
    // A payload this large is checked on a worker: it is on the channel once filed.
    error = transact_receive_wait_channel(receiver.get(), 6, &transaction, &eot);
    ASSERT_FALSE(error) << error.text();
    EXPECT_TRUE(read_channel(receiver.get(), 6) == payload);
}

// ---------------------------------------------------------------------------------------
// The buffer pool

TEST_F(Parcels, BufferClassesAndTheMemoryLimit) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get());
    parcel_manager_t *manager = receiver->manager;
    parcel_buffer_t *standard = nullptr, *exact = nullptr;
    // 65512 is the longest request a standard buffer serves, and one byte more gets a buffer made
    // to measure. Both come to a capacity of 65536, so the memory in use is 131072: it counts
    // capacities, not payload lengths.
    ASSERT_FALSE(Error(parcel_manager_take(manager, 65512, false, &standard)));
    ASSERT_FALSE(Error(parcel_manager_take(manager, 65513, false, &exact)));
    EXPECT_EQ(standard->capacity, 0x10000u);
    EXPECT_EQ(exact->capacity, 65536u);
    EXPECT_EQ(exact->length, 65513u);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 2 * 65536u);
    parcel_manager_release(manager, standard, false);
    parcel_manager_release(manager, exact, false);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);

    // The limit never goes below 0x320000: 49 standard buffers fit under it, the 50th does not.
    transact_receive_set_memory(receiver.get(), 1);
    std::vector<parcel_buffer_t *> held;
    Error error;
    // The cap of 100 only keeps the loop finite should the limit not hold. 0x320000 is 50 * 65536,
    // so 49 buffers make 3211264 bytes, and the 50th, which would reach the limit exactly, is
    // refused.
    while (!error && held.size() < 100) {
        parcel_buffer_t *b = nullptr;
        error = parcel_manager_take(manager, 20000, false, &b);
        if (!error) held.push_back(b);
    }
    EXPECT_EQ(held.size(), 49u);
    EXPECT_EQ(error.code(), TRM_ERROR_NO_MEMORY);
    EXPECT_EQ(error.entries().back(), "Out of parcel space.");
    for (parcel_buffer_t *b : held) parcel_manager_release(manager, b, false);
    // 49 and not 50: the standard buffer released earlier was idle and was taken again among
    // these, rather than joined by 49 new ones.
    EXPECT_EQ(parcel_manager_idle_buffers(manager), 49u);
    // Steady traffic reuses the idle buffers; no more than 50 are kept.
    parcel_buffer_t *again = nullptr;
    // Even a request of 100 bytes takes a standard buffer, which is why the idle count drops by
    // one.
    ASSERT_FALSE(Error(parcel_manager_take(manager, 100, false, &again)));
    EXPECT_EQ(parcel_manager_idle_buffers(manager), 48u);
    parcel_manager_release(manager, again, false);
}

TEST_F(Parcels, LargeBuffersAreReusedWithinTheirBound) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get());
    parcel_manager_t *manager = receiver->manager;
    // A stream of 1 MiB parcels gets its buffer back instead of fresh memory each time, and
    // the smallest idle buffer that holds a request serves it.
    parcel_buffer_t *big = nullptr, *bigger = nullptr;
    ASSERT_FALSE(Error(parcel_manager_take(manager, 1 << 20, false, &big)));
    ASSERT_FALSE(Error(parcel_manager_take(manager, 2 << 20, false, &bigger)));
    // Kept to compare addresses later: getting the same pointer back is the proof of reuse.
    parcel_buffer_t *const first = big;
    parcel_manager_release(manager, bigger, false);
    parcel_manager_release(manager, big, false);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);
    parcel_buffer_t *again = nullptr;
    ASSERT_FALSE(Error(parcel_manager_take(manager, 1000000, false, &again)));
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->length, 1000000u);
    // The request was for 1000000 bytes, but the whole capacity of the reused buffer counts
    // against the limit. `length` follows the request, `capacity` stays as allocated.
    EXPECT_EQ(parcel_manager_memory_in_use(manager), again->capacity);
    // A buffer more than twice the request's size stays idle: a small parcel does not count
    // 2 MiB against the limit.
    parcel_buffer_t *small = nullptr;
    ASSERT_FALSE(Error(parcel_manager_take(manager, 300000, false, &small)));
    // The only large buffer idle now is the one of 2 MiB, more than twice 300000, so the request
    // has to be given fresh memory of just its own size plus the overhead.
    EXPECT_NE(small, bigger);
    EXPECT_EQ(small->capacity, 300000u + PARCEL_BUFFER_OVERHEAD);
    parcel_manager_release(manager, small, false);
    parcel_manager_release(manager, again, false);

    // Idle buffers fill up to the byte bound and no further: 12 buffers of 3 MiB go back and
    // only as many as fit beside those already idle are kept; all are freed with the receiver.
    std::vector<parcel_buffer_t *> held(12);
    // All twelve, 36 MiB in all, are held at once, so that the releases after this have to choose
    // what to keep.
    for (auto &b : held) ASSERT_FALSE(Error(parcel_manager_take(manager, 3 << 20, false, &b)));
    for (auto *b : held) parcel_manager_release(manager, b, false);
    EXPECT_LE(manager->large_idle_count, uint32_t{PARCEL_LARGE_IDLE_MAX});
    EXPECT_LE(manager->large_idle_bytes, uint64_t{PARCEL_LARGE_IDLE_BYTES});
    // One more buffer of this size would have passed the bound, so buffers were kept until no
    // further one fitted and not given up early.
    EXPECT_GT(manager->large_idle_bytes + (3u << 20) + PARCEL_BUFFER_OVERHEAD, uint64_t{PARCEL_LARGE_IDLE_BYTES});
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);
}

// ---------------------------------------------------------------------------------------
// Round trips between a sender and a receiver

TEST_F(Parcels, EncryptedRoundTripOverManyParcels) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    Receiver receiver = make_receiver(pair.server.get());
    const Bytes key = parcel_test::pattern(32, 3);
    // Keys and compression are set on both sides before the first parcel. Starting later on one
    // side would leave the two chains out of step.
    transact_send_encrypt(sender.get(), ENCRYPT_AES256_CBC, key.data(), key.size());
    transact_receive_decrypt(receiver.get(), ENCRYPT_AES256_CBC, key.data(), key.size());
    transact_send_set_compression(sender.get(), 7, COMPRESS_LZ_JB);
    transact_receive_set_decompression(receiver.get(), 7);
    constexpr int kParcels = 600;
    std::vector<Bytes> sent(PARCEL_CHANNELS);
    std::thread writer([&] {
        for (int i = 0; i < kParcels; ++i) {
            // 7 and 9 share no factor, so each run of nine parcels visits channels 0 to 8 once: 0,
            // 7, 5, 3 and so on. Sizes run from 0 to at most 70000; i = 9 gives 71271 - 70001 =
            // 1270.
            const uint32_t channel = static_cast<uint32_t>(i * 7) % 9;
            const size_t n = static_cast<size_t>(i * 7919) % 70001;
            const Bytes data = channel == 7 ? Bytes(n, static_cast<uint8_t>(i)) : parcel_test::pattern(n, i);
            // Filled on the writer's thread without a lock. The test reads `sent` only after the
            // join, and it has to stay that way.
            sent[channel].insert(sent[channel].end(), data.begin(), data.end());
            Error error = send_parcel(sender.get(), channel, 1, 0, data.data(), data.size());
            ASSERT_FALSE(error) << error.text();
        }
        Error error = send_parcel(sender.get(), 0, 1, PARCEL_FLAG_EOT, nullptr, 0);
        ASSERT_FALSE(error);
    });
    std::vector<Bytes> got(PARCEL_CHANNELS);
    bool eot = false;
    while (!eot) {
        uint32_t transaction = 0;
        Error error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
        ASSERT_FALSE(error) << error.text();
        // Channels are emptied after every parcel, so waiting data does not build up towards the
        // receiver's memory limit.
        for (uint32_t ch = 0; ch < PARCEL_CHANNELS; ++ch) {
            const Bytes part = read_channel(receiver.get(), ch);
            got[ch].insert(got[ch].end(), part.begin(), part.end());
        }
    }
    writer.join();
    // The 600 data parcels and the EOT, which is counted like the others.
    EXPECT_EQ(transact_receive_get_count(receiver.get()), static_cast<uint32_t>(kParcels + 1));
    for (uint32_t ch = 0; ch < PARCEL_CHANNELS; ++ch) EXPECT_TRUE(got[ch] == sent[ch]) << "channel " << ch;
}

// Both keys have the right length, so nothing is refused when they are set. The mismatch shows
// only when the first header is deciphered, and the header CRC is the check that reports it.
TEST_F(Parcels, WrongKeyFailsTheHeaderCheck) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    Receiver receiver = make_receiver(pair.server.get());
    const Bytes key = parcel_test::pattern(32, 3), other = parcel_test::pattern(32, 4);
    transact_send_encrypt(sender.get(), ENCRYPT_AES256_CBC, key.data(), key.size());
    transact_receive_decrypt(receiver.get(), ENCRYPT_AES256_CBC, other.data(), other.size());
    const Bytes data = parcel_test::pattern(100);
    ASSERT_FALSE(Error(send_parcel(sender.get(), 1, 1, 0, data.data(), data.size())));
    uint32_t transaction = 0;
    bool eot = false;
    Error error = transact_receive_parcel(receiver.get(), nullptr, &transaction, &eot);
    EXPECT_EQ(error.entries().back(), "Inbound parcel header CRC check failed.");
}

// ---------------------------------------------------------------------------------------
// The receive thread

TEST_F(Parcels, ReceiveThreadFilesParcelsWhileTheOwnerReads) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    Receiver receiver = make_receiver(pair.server.get(), true);
    ASSERT_TRUE(transact_receive_has_thread(receiver.get()));
    // A small limit makes the thread wait for the reader to give memory back.
    transact_receive_set_memory(receiver.get(), 0);
    constexpr int kParcels = 200;
    Bytes sent;
    for (int transaction = 1; transaction <= 2; ++transaction) {
        sent.clear();
        std::thread writer([&] {
            for (int i = 0; i < kParcels; ++i) {
                // Each parcel takes a standard buffer, so 200 of them would need about 12.5 MiB
                // against a limit of 0x320000 bytes. The transfer can finish only if reading
                // channel 1 gives memory back and wakes the thread.
                const Bytes data = parcel_test::pattern(20000 + i, i + transaction);
                sent.insert(sent.end(), data.begin(), data.end());
                // Only the last parcel, i = 199, carries EOC, which ends channel 1 ahead of the
                // EOT.
                ASSERT_FALSE(Error(send_parcel(sender.get(), 1, transaction, i + 1 == kParcels ? PARCEL_FLAG_EOC : 0,
                                               data.data(), data.size())));
            }
            ASSERT_FALSE(Error(send_parcel(sender.get(), 0, transaction, PARCEL_FLAG_EOT, nullptr, 0)));
        });
        Bytes got;
        for (;;) {
            uint32_t number = 0;
            bool eot = false;
            Error error = transact_receive_wait_channel(receiver.get(), 1, &number, &eot);
            ASSERT_FALSE(error) << error.text();
            const Bytes part = read_channel(receiver.get(), 1);
            got.insert(got.end(), part.begin(), part.end());
            // Both conditions are needed. An ended channel may still hold bytes, so a read that
            // returned some goes round again, and an empty read before the end only means that the
            // next parcel has not come yet.
            if (part.empty() && transact_receive_channel_ended(receiver.get(), 1)) break;
        }
        // Joined before `got` is compared, since the writer fills `sent` without a lock.
        writer.join();
        bool ended = false;
        ASSERT_FALSE(Error(transact_receive_wait_end(receiver.get(), 0, &ended)));
        EXPECT_TRUE(ended);
        uint32_t number = 0;
        bool eot = false;
        // The thread has already filed the EOT; this call hands it to the owner with its
        // transaction number.
        ASSERT_FALSE(Error(transact_receive_one(receiver.get(), &number, &eot)));
        EXPECT_TRUE(eot);
        EXPECT_EQ(number, static_cast<uint32_t>(transaction));
        EXPECT_TRUE(got == sent);
        // Moves the expected transaction from 1 to 2. The next writer starts only after this, so
        // its parcels cannot meet a receiver that still expects the old number.
        transact_receive_reset(receiver.get());
    }
}

TEST_F(Parcels, ReceiveThreadKeepsItsFailureAndWakesWaiters) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get(), true);
    Frame bad = data_frame(1, 1, parcel_test::pattern(10));
    bad.bad_header_crc = true;
    // Waits on channel 5 while the bad frame names channel 1: a failure belongs to the connection,
    // so a wait on another channel has to end with it as well. Whether the wait or the failure
    // comes first, the outcome is the same.
    std::thread waiter([&] {
        bool ended = false;
        Error error = transact_receive_wait_end(receiver.get(), 5, &ended);
        EXPECT_EQ(error.entries().back(), "Inbound parcel header CRC check failed.");
    });
    write_raw(pair.client.get(), bad.bytes());
    waiter.join();
    uint32_t number = 0;
    bool eot = false;
    // A second call after the waiter got the error. The failure is kept and reported again rather
    // than used up by whoever saw it first.
    Error error = transact_receive_one(receiver.get(), &number, &eot);
    EXPECT_EQ(error.entries().back(), "Inbound parcel header CRC check failed.");
}

// Nobody reads and the peer has filled the memory limit: the receive thread waits for memory
// that will never come back, and destroying the receiver still ends it.
TEST_F(Parcels, DestroyEndsAReceiveThreadWaitingForMemory) {
    Pair pair;
    Sender sender = make_sender(pair.client.get());
    Receiver receiver = make_receiver(pair.server.get(), true);
    transact_receive_set_memory(receiver.get(), 0);
    std::thread writer([&] {
        // Each payload of 60000 bytes takes one standard buffer. Sixty of them exceed the 49 that
        // fit under the smallest limit, so the receive thread has to run out of memory while
        // parcels are still coming.
        const Bytes data = parcel_test::pattern(60000);
        for (int i = 0; i < 60; ++i) {
            if (Error(send_parcel(sender.get(), 1, 1, 0, data.data(), data.size()))) return;
        }
    });
    // Belongs to the receiver, so it must not be used once the destruction below has begun.
    parcel_manager_t *manager = receiver->manager;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the pool is nearly full, one buffer short of the 49 that fit. The deadline turns
    // a receiver that never gets there into a failed test instead of an endless one.
    while (parcel_manager_memory_in_use(manager) < 48 * 65536u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(parcel_manager_memory_in_use(manager), 48 * 65536u);
    // Destroys on another thread, so that this one can give up after 30 seconds.
    auto destroyed = std::async(std::launch::async, [&] { receiver.reset(); });
    if (destroyed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the receiver's destruction waits for ever";
        // A plain failure would not end the test: the destructor of a future from std::async waits
        // for its task, which here would be the destruction that hangs.
        std::abort();
    }
    // Closed only after the receiver is gone, since its thread was reading from this connection.
    // The writer may be blocked in a send with nobody reading, and the close is what lets the join
    // return.
    pair.server.reset();   // the writer's remaining parcels fail
    writer.join();
}

// A wait for a channel's end can be ended from outside without any parcel arriving. It then
// returns no error and reports that the channel has not ended, which sets it apart from both an
// EOC and a failure.
TEST_F(Parcels, WakingAChannelEndsAWaitForItsEnd) {
    Pair pair;
    Receiver receiver = make_receiver(pair.server.get(), true);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        // Starts as true so that the false expected below has to be written by the call.
        bool ended = true;
        Error error = transact_receive_wait_end(receiver.get(), 3, &ended);
        EXPECT_FALSE(error);
        EXPECT_FALSE(ended);
        woke = true;
    });
    // The waiter may not be waiting yet: the wake flag is kept until it looks.
    transact_receive_wake(receiver.get(), 3);
    waiter.join();
    EXPECT_TRUE(woke);
}

}  // namespace
