// tests/lib_trelmoor_c/parcel_test_util.h: what the parcel and transaction tests share: a
// connected pair of client/server connections on the test's own loopback address, frames
// built and parsed by hand with zlib's crc32 (and OpenSSL's AES for enciphered ones) as the
// independent oracle, and a catcher for the transaction layer's raised error.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/except.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/transact_parcel.h"
#include "lib_trelmoor_c/transact_receive.h"
#include "tests/lib_trelmoor_c/net_test_util.h"

namespace parcel_test {

using Bytes = std::vector<uint8_t>;

// A connected pair: `client` from cs_connect, `server` from cs_accept.
using Pair = kestran::test::ConnectionPair;
using Connection = kestran::test::Connection;

inline Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

inline uint32_t crc(uint32_t running, const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32(running, p, static_cast<uInt>(n)));
}

// A plain frame (block 8) as a peer would send it, with knobs to break it.
struct Frame {
    uint32_t sequence = 1;
    uint32_t transaction = 1;
    uint16_t channel = 0;
    uint16_t flags = 0;
    Bytes payload;
    bool claim_length = false;   // write `claimed` as the length field instead of the payload's
    uint32_t claimed = 0;
    bool bad_header_crc = false;
    bool bad_trailer_crc = false;
    uint32_t block = 8;

    Bytes bytes() const {
        const uint32_t prefix = parcel_prefix_length(block);
        const uint32_t padding = parcel_padding_length(payload.size(), block);
        Bytes f(prefix + 20, 0);
        for (uint32_t i = 0; i < prefix; ++i) f[i] = static_cast<uint8_t>(0xA0 + i);
        uint8_t *h = f.data() + prefix;
        parcel_put_be32(h, sequence);
        parcel_put_be32(h + 4, transaction);
        parcel_put_be16(h + 8, channel);
        parcel_put_be16(h + 10, flags);
        parcel_put_be32(h + 12, claim_length ? claimed : static_cast<uint32_t>(payload.size()));
        uint32_t running = crc(0, f.data(), prefix + 16);
        parcel_put_be32(h + 16, running ^ (bad_header_crc ? 1u : 0u));
        running = crc(running, h + 16, 4);
        f.insert(f.end(), payload.begin(), payload.end());
        for (uint32_t i = 0; i < padding; ++i) f.push_back(static_cast<uint8_t>(0x50 + i));
        if (!(flags & PARCEL_FLAG_NO_CHECK)) running = crc(running, f.data() + prefix + 20, payload.size() + padding);
        uint8_t trailer[4];
        parcel_put_be32(trailer, running ^ (bad_trailer_crc ? 0x80000000u : 0u));
        f.insert(f.end(), trailer, trailer + 4);
        return f;
    }
};

// One frame read back from the wire and checked against the oracle.
struct Parsed {
    uint32_t sequence = 0, transaction = 0;
    uint16_t channel = 0, flags = 0;
    Bytes payload;
    size_t total = 0;
    bool header_crc_ok = false, trailer_crc_ok = false;
};

// Reads whole frames off a connection, deciphering them first once a key is set (AES-CBC from
// a zero vector, the chain running on from frame to frame).
class WireReader {
public:
    explicit WireReader(clientsv_t *connection) : connection_(connection) {}
    ~WireReader() {
        if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);
    }
    WireReader(const WireReader &) = delete;
    WireReader &operator=(const WireReader &) = delete;

    void decipher(const EVP_CIPHER *cipher, const uint8_t *key) {
        cipher_ = EVP_CIPHER_CTX_new();
        const uint8_t iv[16] = {};
        EVP_DecryptInit_ex(cipher_, cipher, nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(cipher_, 0);
        block_ = static_cast<uint32_t>(EVP_CIPHER_block_size(cipher));
    }

    bool read(Parsed &out) {
        const uint32_t prefix = parcel_prefix_length(block_);
        Bytes head(prefix + 20);
        if (!take(head)) return false;
        const uint8_t *h = head.data() + prefix;
        out.sequence = parcel_get_be32(h);
        out.transaction = parcel_get_be32(h + 4);
        out.channel = parcel_get_be16(h + 8);
        out.flags = parcel_get_be16(h + 10);
        const uint32_t length = parcel_get_be32(h + 12);
        uint32_t running = crc(0, head.data(), prefix + 16);
        out.header_crc_ok = running == parcel_get_be32(h + 16);
        running = crc(running, h + 16, 4);
        Bytes rest(length + parcel_padding_length(length, block_) + 4);
        if (!take(rest)) return false;
        if (!(out.flags & PARCEL_FLAG_NO_CHECK)) running = crc(running, rest.data(), rest.size() - 4);
        out.trailer_crc_ok = running == parcel_get_be32(rest.data() + rest.size() - 4);
        out.payload.assign(rest.begin(), rest.begin() + length);
        out.total = head.size() + rest.size();
        return true;
    }

private:
    bool take(Bytes &buffer) {
        if (cs_read(connection_, buffer.data(), static_cast<int64_t>(buffer.size())) !=
            static_cast<int64_t>(buffer.size())) {
            return false;
        }
        if (cipher_ != nullptr) {
            Bytes plain(buffer.size() + 32);
            int got = 0;
            EVP_DecryptUpdate(cipher_, plain.data(), &got, buffer.data(), static_cast<int>(buffer.size()));
            EXPECT_EQ(static_cast<size_t>(got), buffer.size());
            std::memcpy(buffer.data(), plain.data(), buffer.size());
        }
        return true;
    }

    clientsv_t *connection_;
    EVP_CIPHER_CTX *cipher_ = nullptr;
    uint32_t block_ = 8;
};

inline Bytes read_channel(transact_receive_t *receiver, uint32_t channel) {
    Bytes out(transact_receive_available(receiver, channel));
    EXPECT_EQ(transact_receive_read(receiver, channel, out.data(), out.size()), out.size());
    return out;
}

// A compressed block of `data`, optionally claiming another uncompressed length (the header
// checksum made to match, so that only the body gives the lie away).
inline Bytes compressed_block(uint32_t algorithm, const Bytes &data, int64_t claim_extra = 0) {
    Bytes block(data.size() + 32);
    uint64_t length = 0;
    net_test::Error error = compress_encode(algorithm, 2, data.data(), data.size(), block.data(), block.size(), &length);
    EXPECT_FALSE(error) << error.text();
    block.resize(length);
    if (claim_extra != 0) {
        compress_header_t header;
        compress_header_initialise(&header, COMPRESS_HEADER_VERSION_UNKNOWN);
        net_test::Error read = compress_header_read(&header, block.data(), block.size(), false);
        EXPECT_FALSE(read) << read.text();
        header.uncompressed_length = static_cast<uint32_t>(static_cast<int64_t>(header.uncompressed_length) + claim_extra);
        compress_header_write(&header, block.data());
        compress_header_finalise(&header);
    }
    return block;
}

// Runs `f` inside an exception frame: true when it raised the transaction error.
template <typename F>
__attribute__((noinline)) bool raises(F &&f) {
    ex_frame_t frame;
    EX_PUSH(frame);
    if (setjmp(frame.jump) == 0) {
        f();
        EX_POP(frame);
        return false;
    }
    EX_POP(frame);
    if (_exctx()->identifier != tr_error) _exrai(_exctx()->identifier);
    return true;
}

}  // namespace parcel_test
