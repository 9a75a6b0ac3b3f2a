// The index key's hash mask.
#include "dunmere/lib/dun_index_mask.h"

#include "lib_trelmoor_c/low/low_log.h"

uint64_t dun_index_mask_apply(uint64_t value, uint32_t bits) {
    TRM_ASSERT(bits <= DUN_INDEX_MASK_MAX_BITS, "Hash mask bit count too high.");
    // Shifting a 64-bit value by 64 is undefined, so 0 bits returns early; 8 bits shift by 56 and
    // keep the top byte.
    if (bits == 0) return 0;
    return value & (~uint64_t{0} << (64 - bits));
}

uint32_t dun_index_mask_max_bits(uint8_t frequency_mask) {
    return DUN_INDEX_MASK_MAX_BITS - static_cast<uint32_t>(__builtin_popcount(frequency_mask));
}
