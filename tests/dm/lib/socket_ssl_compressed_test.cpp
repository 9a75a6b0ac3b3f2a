// Tests of the compressing TLS stream: its packet header, and the stream over a real TLS
// session on a socket pair, against itself and against a peer that writes packets by hand
// through its session (well or badly).
#include "dm/inc/socket_ssl_compressed.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/ssl.h>

#include "dm/inc/socket_ssl.h"
#include "dm/lib/socket_compression_header.h"
#include "tests/dm/lib/socket_ssl_test_support.h"
#include "tests/support/sample_data.h"

namespace {

using dm::lib::socket::CompressionHeaderV1;
using dm::lib::socket::Interface;
using dm::lib::socket::kStreamBlockSize;
using dm::lib::socket::Ssl;
using dm::lib::socket::SslCompressed;
using socket_test::make_stream;
using socket_test::pattern;
using socket_test::StreamPtr;

constexpr uint32_t kMagic = 0xE20D3C6A;
// What the factory's streams hold: packets of a block's LZ4 bound plus the header, twice
// over, on the session side; two blocks of plain bytes.
constexpr size_t kPacketBuffer = 2 * 263204;
constexpr size_t kPlainBuffer = 2 * kStreamBlockSize;

std::string as_text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// A header as a peer would put it on the session, written byte by byte.
std::string header_bytes(uint32_t magic, uint16_t version, uint16_t flags, uint32_t raw,
                         uint32_t payload) {
    std::string h;
    for (uint32_t v : {magic >> 16, magic & 0xFFFF, uint32_t{version}, uint32_t{flags}, raw >> 16,
                       raw & 0xFFFF, payload >> 16, payload & 0xFFFF}) {
        h.push_back(static_cast<char>(v >> 8));
        h.push_back(static_cast<char>(v & 0xFF));
    }
    return h;
}

std::string lz4(const std::string &plain) {
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
    const int n = LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()),
                                       static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A well-formed packet carrying plain, its raw size given as raw.
std::string lz4_packet(const std::string &plain, uint32_t raw) {
    const std::string block = lz4(plain);
    return header_bytes(kMagic, 1, 1, raw, static_cast<uint32_t>(block.size())) + block;
}
std::string lz4_packet(const std::string &plain) {
    return lz4_packet(plain, static_cast<uint32_t>(plain.size()));
}

// ---- The packet header -------------------------------------------------------------------

TEST(CompressionHeader, GoldenBytesAndRoundTrip) {
    CompressionHeaderV1 header;
    header.set_raw_size(100);
    header.set_payload_size(60);
    header.set_flags(CompressionHeaderV1::s_flag_lz4);
    EXPECT_TRUE(header.valid());
    EXPECT_EQ(header.packet_size(), 76u);

    // The header of a packet carrying 100 plain bytes as a 60-byte LZ4 block.
    const uint8_t golden[16] = {0xe2, 0x0d, 0x3c, 0x6a, 0x00, 0x01, 0x00, 0x01,
                                0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x3c};
    std::array<uint8_t, 20> out{};
    header.serialize(out.data(), out.size());
    EXPECT_EQ(std::memcmp(out.data(), golden, 16), 0);
    EXPECT_EQ(out[16], 0);   // nothing written past the header

    CompressionHeaderV1 back;
    ASSERT_TRUE(back.deserialize(out.data(), 16));
    EXPECT_EQ(back, header);
    EXPECT_EQ(back.magic(), kMagic);
    EXPECT_EQ(back.version(), 1);
    EXPECT_EQ(back.flags(), 1);
    EXPECT_EQ(back.raw_size(), 100u);
    EXPECT_EQ(back.payload_size(), 60u);

    header.clear_flags(CompressionHeaderV1::s_flag_lz4);
    EXPECT_FALSE(header.valid());   // now the payload would have to be the raw size
}

struct HeaderCase {
    const char *what;
    uint32_t magic;
    uint16_t version;
    uint16_t flags;
    uint32_t raw;
    uint32_t payload;
    bool valid;
};

std::ostream &operator<<(std::ostream &os, const HeaderCase &c) { return os << c.what; }

class CompressionHeaderValidity : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CompressionHeaderValidity, OnlyValidHeadersAreTakenIn) {
    const HeaderCase &c = GetParam();
    const std::string bytes = header_bytes(c.magic, c.version, c.flags, c.raw, c.payload);
    CompressionHeaderV1 header;
    header.set_raw_size(7);
    header.set_payload_size(7);
    const CompressionHeaderV1 before = header;
    ASSERT_EQ(header.deserialize(bytes.data(), bytes.size()), c.valid) << c.what;
    if (c.valid) {
        EXPECT_EQ(header.flags(), c.flags);
        EXPECT_EQ(header.raw_size(), c.raw);
        EXPECT_EQ(header.payload_size(), c.payload);
    } else {
        EXPECT_EQ(header, before) << "a refused header leaves the target as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompressionHeaderValidity,
    ::testing::Values(HeaderCase{"compressed", kMagic, 1, 1, 100, 60, true},
                      HeaderCase{"compressed, larger than its bytes", kMagic, 1, 1, 10, 30, true},
                      HeaderCase{"as it stands", kMagic, 1, 0, 100, 100, true},
                      HeaderCase{"as it stands, empty", kMagic, 1, 0, 0, 0, true},
                      HeaderCase{"flags 0x0003", kMagic, 1, 3, 100, 60, false},
                      HeaderCase{"flags 0x8001", kMagic, 1, 0x8001, 100, 60, false},
                      HeaderCase{"version 2", kMagic, 2, 1, 100, 60, false},
                      HeaderCase{"version 0", kMagic, 0, 1, 100, 60, false},
                      HeaderCase{"wrong magic", 0x6A3C0DE2, 1, 1, 100, 60, false},
                      HeaderCase{"compressed with no payload", kMagic, 1, 1, 100, 0, false},
                      HeaderCase{"as it stands, sizes differ", kMagic, 1, 0, 100, 60, false}));

using CompressionHeaderDeathTest = ::testing::Test;

TEST_F(CompressionHeaderDeathTest, BrokenContractsAbortWithTheCondition) {
    EXPECT_DEATH(
        {
            CompressionHeaderV1 h;
            h.set_flags(2);
            h.check();
        },
        "valid\\(\\)");
    EXPECT_DEATH(
        {
            char buf[15];
            CompressionHeaderV1 h;
            h.serialize(buf, sizeof buf);
        },
        "nbuf >= sizeof\\(CompressionHeaderV1\\)");
    EXPECT_DEATH(
        {
            char buf[16];
            CompressionHeaderV1 h;
            h.set_payload_size(5);   // as it stands, but not the raw size
            h.serialize(buf, sizeof buf);
        },
        "header_test.deserialize\\(p_buf, nbuf\\)");
}

TEST(SslCompressedSizes, PacketBufferIsTheBlocksBoundPlusTheHeader) {
    EXPECT_EQ(SslCompressed::compressed_buffer_size(262144), 263204u);
    EXPECT_EQ(SslCompressed::compressed_buffer_size(0), 32u);
}

// ---- The stream on a session -------------------------------------------------------------

class CompressedStream : public socket_test::TlsPairTest {
protected:
    // Offers each block to writer until the stream takes it whole, while the reader takes
    // reads of read_size bytes (or what is left) whenever the socket is full, then reads
    // the rest. A write the session could not finish must count nothing as sent. Returns
    // what the reader got.
    static std::string pump(Interface &writer, const std::vector<std::string> &blocks,
                            Interface &reader, size_t read_size) {
        size_t total = 0;
        for (const std::string &b : blocks) total += b.size();
        std::string got;
        std::string buf(read_size, '\0');
        auto read_once = [&] {
            const size_t n = std::min(read_size, total - got.size());
            if (n == 0) return;
            int ssl_error = 0, sys_errno = 0;
            const int rc = reader.read(buf.data(), n, ssl_error, sys_errno);
            if (rc == static_cast<int>(n)) {
                got.append(buf.data(), n);
            } else {
                EXPECT_LE(rc, 0);
                EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
            }
        };
        for (const std::string &block : blocks) {
            const size_t sent_before = writer.sent();
            for (int round = 0;; ++round) {
                int ssl_error = 0, sys_errno = 0;
                const int rc = writer.write(block.data(), block.size(), ssl_error, sys_errno);
                if (rc == static_cast<int>(block.size())) break;
                EXPECT_LE(rc, 0);
                EXPECT_EQ(ssl_error, SSL_ERROR_WANT_WRITE);
                EXPECT_EQ(writer.sent(), sent_before) << "counted before the packet was out";
                if (rc > 0 || ssl_error != SSL_ERROR_WANT_WRITE || round > 1000000) return got;
                read_once();
            }
            EXPECT_EQ(writer.sent(), sent_before + block.size());
        }
        for (int round = 0; got.size() < total && round < 1000000; ++round) read_once();
        return got;
    }
};

TEST_F(CompressedStream, IncompressibleBlockIsOnePacketLargerThanItsBytes) {
    const std::string data = as_text(kestran::test::sample_random(kStreamBlockSize, 11));
    StreamPtr writer = make_stream(pair_->client, true);
    {
        // The packet seen by a peer that reads the session plainly.
        StreamPtr peer = make_stream(pair_->server, false);
        Ssl &view = dynamic_cast<Ssl &>(*peer);
        for (int round = 0;; ++round) {
            int ssl_error = 0, sys_errno = 0;
            const int rc = writer->write(data.data(), data.size(), ssl_error, sys_errno);
            if (rc == static_cast<int>(data.size())) break;
            ASSERT_EQ(ssl_error, SSL_ERROR_WANT_WRITE);
            ASSERT_LT(round, 10000);
            view.receive_some(ssl_error, sys_errno);   // make room on the socket
        }
        EXPECT_EQ(writer->sent(), kStreamBlockSize);
        EXPECT_EQ(writer->max_write(), kStreamBlockSize);

        const std::string head = read_exact(view, CompressionHeaderV1::s_header_size);
        CompressionHeaderV1 header;
        ASSERT_TRUE(header.deserialize(head.data(), head.size()));
        EXPECT_EQ(header.flags(), CompressionHeaderV1::s_flag_lz4);
        EXPECT_EQ(header.raw_size(), kStreamBlockSize);
        EXPECT_GT(header.packet_size(), kStreamBlockSize + 16);
        const std::string block = read_exact(view, header.payload_size());
        EXPECT_EQ(view.available(), 0) << "one packet, nothing behind it";

        // The payload is a plain LZ4 block.
        std::string plain(kStreamBlockSize, '\0');
        EXPECT_EQ(LZ4_decompress_safe(block.data(), plain.data(), static_cast<int>(block.size()),
                                      static_cast<int>(plain.size())),
                  static_cast<int>(kStreamBlockSize));
        EXPECT_TRUE(plain == data);
    }
    // And the same block read back through the stream.
    StreamPtr reader = make_stream(pair_->server, true);
    EXPECT_TRUE(pump(*writer, {data}, *reader, kStreamBlockSize) == data);
    EXPECT_EQ(reader->received(), kStreamBlockSize);
}

TEST_F(CompressedStream, SmallReadsAreServedFromTheDecompressedPacket) {
    StreamPtr writer = make_stream(pair_->client, true);
    StreamPtr reader = make_stream(pair_->server, true);
    const std::string first = pattern(100, 1), second = pattern(50, 2);
    int ssl_error = -7, sys_errno = -7;
    ASSERT_EQ(writer->write(first.data(), first.size(), ssl_error, sys_errno), 100);
    ASSERT_EQ(writer->write(second.data(), second.size(), ssl_error, sys_errno), 50);

    // Each packet travels as one record; the second stays on the socket while the ten
    // reads of the first are served, so none of them read the session again.
    for (int i = 0; i < 10; ++i) {
        char buf[10];
        ASSERT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), 10) << i;
        EXPECT_EQ(std::string(buf, 10), first.substr(static_cast<size_t>(i) * 10, 10));
        EXPECT_TRUE(pair_->server_socket_holds_bytes()) << i;
        EXPECT_EQ(reader->available(), 90 - 10 * i);
    }
    EXPECT_EQ(read_exact(*reader, 50), second);
    EXPECT_EQ(reader->received(), 150u);
    EXPECT_EQ(reader->max_read(), 50u);
    EXPECT_EQ(ssl_error, -7);   // untouched on success
    EXPECT_EQ(sys_errno, -7);

    char none[1];
    EXPECT_EQ(reader->read(none, 0, ssl_error, sys_errno), 0);
    EXPECT_EQ(ssl_error, -7);
}

TEST_F(CompressedStream, APartlyArrivedPacketIsKeptUntilItIsWhole) {
    StreamPtr reader = make_stream(pair_->server, true);
    const std::string data = pattern(100, 3);
    const std::string packet = lz4_packet(data);
    ASSERT_GT(packet.size(), 20u);
    char buf[100];

    // 10 bytes: not even the header.
    pair_->client_send(packet.substr(0, 10));
    int ssl_error = 0, sys_errno = 0;
    EXPECT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), -1);
    EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
    EXPECT_EQ(reader->available(), 0);

    // The header and a little of the block.
    pair_->client_send(packet.substr(10, 10));
    ssl_error = 0;
    EXPECT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), -1);
    EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
    EXPECT_EQ(reader->available(), 0);

    pair_->client_send(packet.substr(20));
    ASSERT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), 100);
    EXPECT_EQ(std::string(buf, 100), data);
    EXPECT_EQ(sys_errno, 0);
}

TEST_F(CompressedStream, ReadsUpToThePlainBufferAreServedAndLongerOnesThrow) {
    StreamPtr writer = make_stream(pair_->client, true);
    StreamPtr reader = make_stream(pair_->server, true);
    std::vector<char> big(kPlainBuffer + 1);
    int ssl_error = 0, sys_errno = 0;
    try {
        reader->read(big.data(), big.size(), ssl_error, sys_errno);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Uncompressed data buffer is too small");
    }
    EXPECT_EQ(reader->max_read(), 0u);

    // Two blocks of incompressible bytes, taken by one read of the whole plain buffer.
    const std::string a = as_text(kestran::test::sample_random(kStreamBlockSize, 12));
    const std::string b = as_text(kestran::test::sample_random(kStreamBlockSize, 13));
    EXPECT_TRUE(pump(*writer, {a, b}, *reader, kPlainBuffer) == a + b);
    EXPECT_EQ(reader->max_read(), kPlainBuffer);
}

// The peer writes packets by hand; the stream reads 100 bytes.
struct PeerPacket {
    std::string what;
    std::string bytes;
    std::string thrown;   // the read throws this, or
    int rc;               // it returns this,
    int ssl_error;        // with these codes,
    int sys_errno;
    std::string delivers;   // and, when rc is 100, these bytes
    int available_after;    // what available() says after the read
};

std::ostream &operator<<(std::ostream &os, const PeerPacket &p) { return os << p.what; }

std::vector<PeerPacket> peer_packets() {
    const std::string data = pattern(100, 4);
    const std::string block = lz4(data);
    const uint32_t n = static_cast<uint32_t>(block.size());
    const std::string invalid_block(20, '\xFF');
    const std::string invalid = "Invalid compression header";
    return {
        {"wrong magic", header_bytes(0xE20D3C6B, 1, 1, 100, n) + block, invalid, 0, 0, 0, "", 0},
        {"version 2", header_bytes(kMagic, 2, 1, 100, n) + block, invalid, 0, 0, 0, "", 0},
        {"an unknown flag", header_bytes(kMagic, 1, 5, 100, n) + block, invalid, 0, 0, 0, "", 0},
        {"payload not an LZ4 block", header_bytes(kMagic, 1, 1, 100, 20) + invalid_block, "", -1,
         SSL_ERROR_SYSCALL, EINVAL, "", 100},
        {"raw size below what the block holds", lz4_packet(data, 90), "", -1, SSL_ERROR_SYSCALL,
         EINVAL, "", 90},
        {"raw size above what the block holds", lz4_packet(data, 110), "", -1, SSL_ERROR_SYSCALL,
         EINVAL, "", 110},
        // Only the header comes: the read must not wait for a packet that cannot fit.
        {"packet one byte larger than the inner buffer",
         header_bytes(kMagic, 1, 1, 100, static_cast<uint32_t>(kPacketBuffer - 16 + 1)), "", -1,
         SSL_ERROR_SSL, EMSGSIZE, "", 0},
        {"packet as large as the inner buffer is waited for",
         header_bytes(kMagic, 1, 1, 100, static_cast<uint32_t>(kPacketBuffer - 16)), "", -1,
         SSL_ERROR_WANT_READ, 0, "", 0},
        {"raw size beyond the plain buffer", lz4_packet(data, 0xFFFFFFFF),
         "Mismatched uncompressed bytes size", 0, 0, 0, "", 0},
        {"payload carried as it stands", header_bytes(kMagic, 1, 0, 100, 100) + data, "", 100, 0, 0,
         data, 0},
        {"a packet standing for no bytes, then one with them", lz4_packet("") + lz4_packet(data), "",
         100, 0, 0, data, 0},
    };
}

class PeerPackets : public socket_test::TlsPairTest,
                    public ::testing::WithParamInterface<PeerPacket> {};

TEST_P(PeerPackets, ReadTakesWellFormedPacketsAndRefusesTheRest) {
    const PeerPacket &c = GetParam();
    StreamPtr reader = make_stream(pair_->server, true);
    pair_->client_send(c.bytes);
    // A failing packet stays where it is: the read fails the same way each time.
    for (int attempt = 0; attempt < (c.rc == 100 ? 1 : 2); ++attempt) {
        SCOPED_TRACE(attempt);
        char buf[100];
        int ssl_error = 0, sys_errno = 0;
        if (!c.thrown.empty()) {
            try {
                reader->read(buf, sizeof buf, ssl_error, sys_errno);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(e.what(), c.thrown);
            }
        } else {
            ASSERT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), c.rc);
            EXPECT_EQ(ssl_error, c.ssl_error);
            EXPECT_EQ(sys_errno, c.sys_errno);
            if (c.rc == 100) {
                EXPECT_EQ(std::string(buf, 100), c.delivers);
            }
        }
        EXPECT_EQ(reader->available(), c.available_after);
        EXPECT_EQ(reader->received(), c.rc == 100 ? 100u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PeerPackets, ::testing::ValuesIn(peer_packets()));

TEST_F(CompressedStream, AvailableOverAnInvalidHeaderCountsThePlainBytes) {
    StreamPtr reader = make_stream(pair_->server, true);
    const std::string data = pattern(20, 5);
    // One record: a good packet, then one whose magic is wrong.
    pair_->client_send(lz4_packet(data) + header_bytes(0x12345678, 1, 1, 20, 4) + "abcd");
    char buf[10];
    int ssl_error = 0, sys_errno = 0;
    ASSERT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), 10);
    EXPECT_EQ(reader->available(), 10);
    ASSERT_EQ(reader->read(buf, sizeof buf, ssl_error, sys_errno), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(10));
    EXPECT_EQ(reader->available(), 0);
    EXPECT_THROW(reader->read(buf, 1, ssl_error, sys_errno), std::runtime_error);
}

TEST_F(CompressedStream, PartialWritesFinishTheirPacketBeforeTakingMore) {
    // Socket buffers that take a few records but never a whole packet, and both sessions
    // set up as the transport sets up its own: a write may end part-way, after some of a
    // packet's records went out whole.
    pair_ = std::make_unique<socket_test::TlsPair>(*dir_, 32768);
    for (SSL *s : {pair_->client, pair_->server})
        SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    StreamPtr writer = make_stream(pair_->client, true);
    StreamPtr reader = make_stream(pair_->server, true);

    const std::string all = as_text(kestran::test::sample_random(64 * kStreamBlockSize, 14));
    std::vector<std::string> blocks;
    for (size_t at = 0; at < all.size(); at += kStreamBlockSize)
        blocks.push_back(all.substr(at, kStreamBlockSize));
    // A slow reader: 4 KiB at a time whenever the writer is stuck.
    EXPECT_TRUE(pump(*writer, blocks, *reader, 4096) == all);
    EXPECT_EQ(writer->sent(), all.size());
    EXPECT_EQ(reader->received(), all.size());

    // Every packet went out once: nothing follows the last one.
    char byte;
    int ssl_error = 0, sys_errno = 0;
    EXPECT_EQ(reader->read(&byte, 1, ssl_error, sys_errno), -1);
    EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
    EXPECT_EQ(reader->available(), 0);
}

TEST_F(CompressedStream, VerboseDestructionReportsBothStreamsStatistics) {
    const std::string zero = std::string(13, ' ') + "0";
    {
        // Nothing sent or received: the ratios are 1.0.
        Interface *stream = dm::lib::socket::make_ssl_stream(pair_->server, true);
        socket_test::VerboseLog log;
        stream->release_ssl();
        delete stream;
        ASSERT_EQ(log.lines().size(), 2u);
        const std::string &text = log.lines()[0];
        EXPECT_EQ(text.rfind("dm/lib/socket_ssl_compressed|\nCompressed Context Stats:\n", 0), 0u);
        EXPECT_NE(text.find("real"), std::string::npos);
        EXPECT_NE(text.find("    Sent       " + zero + "    " + zero + "    1.0:1\n"),
                  std::string::npos);
        EXPECT_NE(text.find("    Received   " + zero + "    " + zero + "    1.0:1\n"),
                  std::string::npos);
        EXPECT_EQ(log.lines()[1].rfind("dm/lib/socket_ssl|\nSsl Stats:\n", 0), 0u);
    }
    // Text compresses: more plain bytes sent than went on the session.
    StreamPtr writer = make_stream(pair_->client, true);
    const std::string text = as_text(kestran::test::sample_text(100000));
    int ssl_error = 0, sys_errno = 0;
    ASSERT_EQ(writer->write(text.data(), text.size(), ssl_error, sys_errno), 100000);
    Interface *stream = writer.release();
    socket_test::VerboseLog log;
    stream->release_ssl();
    delete stream;
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("    Sent               100000"), std::string::npos);
    EXPECT_EQ(log.lines()[0].find("1.0:1"), log.lines()[0].rfind("1.0:1"))
        << "only the received ratio is 1.0";
}

using CompressedStreamDeathTest = CompressedStream;

TEST_F(CompressedStreamDeathTest, BrokenContractsEndTheProcess) {
    StreamPtr writer = make_stream(pair_->client, true);
    const std::string longer(kStreamBlockSize + 1, 'x');
    EXPECT_DEATH(
        {
            int e = 0;
            writer->write(longer.data(), longer.size(), e, e);
        },
        "m_cbuffer_size >= ");
    EXPECT_DEATH(delete dm::lib::socket::make_ssl_stream(pair_->server, true), "m_p_ssl == nullptr");
    EXPECT_DEATH(SslCompressed::compressed_buffer_size(-1), "uncompressed_size >= 0");
    EXPECT_DEATH(SslCompressed::compressed_buffer_size(0x7E000000), "uncompressed_size < 0x7E000000");
    EXPECT_EQ(writer->ssl(), pair_->client);
}

}  // namespace
