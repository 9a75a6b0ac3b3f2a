// tests/fuzz/fuzz_support.h: what the harnesses share: starting the foundation library once
// (a memory bank and the error-stack pool) and the body of a compression-function harness.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace kestran_fuzz {

inline void start_library() {
    static bool started = false;
    if (started) return;
    started = true;
    static mem_bank_t bank;
    if (!mem_thin_bank_initialise(&bank, "Base")) {
        // vm.max_map_count below what a bank asks for: start from a stand-in value.
        const char *path = "/tmp/kestran_fuzz_max_map_count";
        if (FILE *f = fopen(path, "w")) {
            fputs("65530\n", f);
            fclose(f);
        }
        mem_thin_set_max_map_count_file(path);
        if (!mem_thin_bank_initialise(&bank, "Base")) abort();
        mem_thin_set_max_map_count_file(nullptr);
    }
    es_initialise();
}

// A log for the code under test that needs one: the callback takes every message (so that
// each is formatted, as in a server that logs everything) and keeps none.
inline log_t *quiet_log() {
    static log_t *log = [] {
        log_t *made = log_create(nullptr, nullptr, nullptr);
        log_set_callback(made, [](void *, int, const char *, const char *, const char *, const char *, int,
                                  const char *) {}, nullptr);
        return made;
    }();
    return log;
}

// Outputs are kept to a few blocklets' size: the decoders' work is linear in the output they
// are asked for, and short runs should try many inputs.
constexpr uint64_t kMaxOutput = 1 << 17;

// A compression-function harness. Input: three bytes of little-endian uncompressed length
// (taken modulo kMaxOutput + 1), then the body. The decoder gets exactly that many bytes of room in a
// buffer of exactly that size. A body that decodes is encoded again, and when the new body is
// shorter than the data (the only bodies the front end keeps) it must decode to the same
// bytes.
typedef bool (*fuzz_decoder_t)(const void *body, uint64_t body_length, void *destination, uint64_t length);
typedef bool (*fuzz_encoder_t)(const void *source, uint64_t length, void *destination, uint64_t room,
                               uint64_t *body_length);

inline uint64_t codec_length(const uint8_t *data) {
    return (uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16) % (kMaxOutput + 1);
}

inline void run_codec(fuzz_decoder_t decode, fuzz_encoder_t encode, const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint64_t length = codec_length(data);
    const std::vector<uint8_t> body(data + 3, data + size);
    // Exactly `length` bytes (one for none), left unset: the decoder must write them all.
    const std::unique_ptr<uint8_t[]> out(new uint8_t[length == 0 ? 1 : length]);
    const uint8_t none = 0;
    if (!decode(body.empty() ? &none : body.data(), body.size(), out.get(), length)) return;
    if (length == 0 || encode == nullptr) return;
    std::vector<uint8_t> again(length + length / 8 + 64);
    uint64_t again_length = 0;
    if (!encode(out.get(), length, again.data(), again.size(), &again_length) || again_length >= length) return;
    again.resize(again_length);
    std::vector<uint8_t> back(length);
    if (!decode(again.empty() ? &none : again.data(), again.size(), back.data(), length) ||
        memcmp(back.data(), out.get(), length) != 0) {
        fprintf(stderr, "re-encoded body does not decode to the same bytes\n");
        abort();
    }
}

// The same input as a block of `algorithm`: the front end's 32-byte header, sealed, around the
// body, so that the header and length checks run before the library's decoder and on its
// answer. The top bits of the third byte choose the header: bit 4 version 3 (else 2), bit 5
// a body checksum, bit 6 an uncompressed checksum (the body's first four bytes, which the
// data must then match).
inline void run_block(uint32_t algorithm, const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint64_t length = codec_length(data);
    const uint8_t choice = data[2];
    const uint8_t *body = data + 3;
    const uint64_t body_length = size - 3;
    const uint32_t version = (choice & 0x10) ? 3 : 2;
    compress_header_t header;
    compress_header_initialise(&header, version);
    header.algorithm = algorithm;
    header.compressed = true;
    header.body_length = static_cast<uint32_t>(body_length);
    header.body_checksum_present = choice & 0x20;
    header.body_checksum = compress_header_checksum(version, body, body_length);
    header.uncompressed_length = static_cast<uint32_t>(length);
    header.uncompressed_checksum_present = (choice & 0x40) && body_length >= 4;
    if (header.uncompressed_checksum_present) memcpy(&header.uncompressed_checksum, body, 4);
    std::vector<uint8_t> block(COMPRESS_HEADER_BYTES + body_length);
    compress_header_write(&header, block.data());
    compress_header_finalise(&header);
    if (body_length > 0) memcpy(block.data() + COMPRESS_HEADER_BYTES, body, body_length);

    if (errstack_t *error = compress_check_block(block.data(), block.size(), length)) es_destroy(error);
    std::vector<uint8_t> out(length + 1);
    uint64_t got = 0;
    errstack_t *error = compress_decode(block.data(), block.size(), out.data(), length, &got);
    if (error == nullptr && got != length) {
        fprintf(stderr, "block decoded to %llu bytes, its header says %llu\n", static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(length));
        abort();
    }
    if (error != nullptr) es_destroy(error);
}

}  // namespace kestran_fuzz

#define KESTRAN_FUZZ_INITIALISE                                   \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {       \
        kestran_fuzz::start_library();                            \
        return 0;                                                 \
    }
