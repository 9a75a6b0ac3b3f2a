// lib_trelmoor_c/transact_parcel.h: the parcel frame that carries channel bytes between the
// two ends of a network transaction, shared by the sender and the receiver.
//
// One frame, every integer big-endian, bs the cipher's block length once encryption is on
// (else 8):
//
//     prefix     P bytes, random; P brings 20 up to a multiple of bs (4 for bs 8, 12 for 16)
//     sequence   u32: 1 for a sender's first parcel on the connection, never reset
//     transaction u32: the low 32 bits of the sender's transaction number
//     channel    u16, 0..31
//     flags      u16 (below)
//     length     u32: payload bytes L
//     header CRC u32: CRC-32 of the prefix and the four fields above
//     payload    L bytes (a compressed block with flag 1)
//     padding    Q bytes, random; Q brings L + 4 up to a multiple of bs
//     trailer CRC u32: the same CRC run on over the header CRC and, without flag 8, the
//                payload and padding
//
// With encryption the whole frame is enciphered as it stands, the chain running on from one
// parcel to the next, so the length does not change.
#pragma once
#include <stdint.h>
#include <string.h>

enum : uint16_t {
    PARCEL_FLAG_COMPRESSED = 1,   // the payload is a compressed block (header layout 2)
    PARCEL_FLAG_EOC = 2,          // the last parcel of its channel in this transaction
    PARCEL_FLAG_EOT = 4,          // the end of the sender's transaction: channel 0, no payload
    PARCEL_FLAG_NO_CHECK = 8,     // the trailer CRC does not cover payload and padding
};

enum : uint32_t {
    PARCEL_CHANNELS = 32,
    PARCEL_PLAIN_BLOCK = 8,              // bs without encryption
    PARCEL_FIELDS = 16,                  // sequence to length
    PARCEL_HEADER_FIELDS = 20,           // the fields and the header CRC
    PARCEL_TRAILER = 4,
    PARCEL_MAX_RECEIVE = 0x1000000,      // the largest payload a receiver takes (16 MiB)
    PARCEL_COMPRESSION_ROOM = 32,        // a compressed block is at most 32 bytes longer
    // A payload of PARCEL_COMPRESSION_SAMPLED bytes or more whose first PARCEL_COMPRESSION_SAMPLE
    // bytes do not come out smaller is sent stored, without a try of the whole.
    PARCEL_COMPRESSION_SAMPLED = 0x10000,
    PARCEL_COMPRESSION_SAMPLE = 0x1000,
};

// Offsets of the fields behind the prefix.
enum : uint32_t {
    PARCEL_AT_SEQUENCE = 0,
    PARCEL_AT_TRANSACTION = 4,
    PARCEL_AT_CHANNEL = 8,
    PARCEL_AT_FLAGS = 10,
    PARCEL_AT_LENGTH = 12,
    PARCEL_AT_HEADER_CRC = 16,
};

static inline uint32_t parcel_prefix_length(uint32_t block) {
    return (block - PARCEL_HEADER_FIELDS % block) % block;
}

static inline uint32_t parcel_padding_length(uint64_t payload, uint32_t block) {
    return (uint32_t)((block - (payload + PARCEL_TRAILER) % block) % block);
}

// What follows the header fields and their CRC: payload, padding and trailer CRC.
static inline uint64_t parcel_rest_length(uint64_t payload, uint32_t block) {
    return payload + parcel_padding_length(payload, block) + PARCEL_TRAILER;
}

static inline uint64_t parcel_frame_length(uint64_t payload, uint32_t block) {
    return parcel_prefix_length(block) + PARCEL_HEADER_FIELDS + payload + parcel_padding_length(payload, block) +
           PARCEL_TRAILER;
}

static inline void parcel_put_be16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void parcel_put_be32(uint8_t *p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

static inline uint16_t parcel_get_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

static inline uint32_t parcel_get_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
