// lib_trelmoor_c/sf_crc32.h: one-call CRCs for the modules that use them directly: CRC-32 (the
// zlib and IEEE 802.3 CRC) for parcels and the parser's second stage, the complemented
// CRC-32C for compressed-block headers, and the combination of two CRC-32s.
#pragma once
#include <stdint.h>

// CRC-32 through the "crc32" signature's current functions (table or carry-less multiply).
uint32_t trm_crc32_buffer(const void *data, uint64_t length);
// The CRC-32 of what `crc` is the CRC of, followed by the data.
uint32_t trm_crc32_update(uint32_t crc, const void *data, uint64_t length);
// The value the "crc32c" signature writes: the bitwise NOT of the standard CRC-32C
// (no bytes: 4294967295).
uint32_t trm_crc32c_buffer(const void *data, uint64_t length);
// The CRC-32 of A followed by B from the CRCs of both and the length of B.
uint32_t trm_crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// The two engines of each CRC, whatever the processor: tests compare them. Each takes and
// returns a finished CRC value (zlib's convention); the hardware ones need the feature bits.
uint32_t sf_crc32_table_update(uint32_t crc, const void *data, uint64_t length);
uint32_t sf_crc32_clmul_update(uint32_t crc, const void *data, uint64_t length);    // SSE and PCLMULQDQ
uint32_t sf_crc32c_table_update(uint32_t crc, const void *data, uint64_t length);
uint32_t sf_crc32c_sse42_update(uint32_t crc, const void *data, uint64_t length);   // SSE4.2
