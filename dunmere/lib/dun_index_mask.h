// dunmere/lib/dun_index_mask.h: how the blocklet index splits its 64-bit key. The top bits
// (as many as a cycle's mask bit count, 0 to 32) name the cycle that owns the key; the bits
// from 32 upward carry the frequency sample; the low 32 bits pick the home bucket, and of
// them bits 31-28 pick the Bloom filter run and bits 27-0 seed the filter's bit positions.
#pragma once
#include <stdbool.h>
#include <stdint.h>

enum : uint32_t {
    DUN_INDEX_MASK_MAX_BITS = 32,
    DUN_INDEX_MASK_RUN_BITS = 0xF0000000,    // the low half's bits that choose a filter run
    DUN_INDEX_MASK_HASH_BITS = 0x0FFFFFFF,   // the low half's bits that seed the filter positions
};

// The value with only its top `bits` bits kept (0 for 0 bits); above 32 bits asserts.
uint64_t dun_index_mask_apply(uint64_t value, uint32_t bits);
// 32 less the set bits of the frequency mask: the bits left for cycle prefixes.
uint32_t dun_index_mask_max_bits(uint8_t frequency_mask);

// (key >> 32) AND the frequency mask.
static inline uint32_t dun_index_key_frequency_bits(uint64_t key, uint8_t frequency_mask) {
    return static_cast<uint32_t>(key >> 32) & frequency_mask;
}
// True when the frequency sample leaves the key out of the index.
static inline bool dun_index_key_is_unsampled(uint8_t frequency_mask, uint64_t key) {
    return dun_index_key_frequency_bits(key, frequency_mask) != 0;
}
static inline uint32_t dun_index_key_bucket_bits(uint64_t key) { return static_cast<uint32_t>(key); }
static inline uint32_t dun_index_key_run_bits(uint32_t low) { return (low & DUN_INDEX_MASK_RUN_BITS) >> 28; }
static inline uint32_t dun_index_key_hash_bits(uint32_t low) { return low & DUN_INDEX_MASK_HASH_BITS; }
