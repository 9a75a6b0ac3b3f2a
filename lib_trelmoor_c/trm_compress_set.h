// lib_trelmoor_c/trm_compress_set.h: sets of compression algorithms, as the store protocol
// carries them: a 64-bit word in which bit n - 1 stands for algorithm n. Algorithm 0 (stored)
// has no bit: every party can always store uncompressed. The set operations know algorithms
// 1 .. COMPRESS_HIGHEST; adding, deleting or testing any other number is fatal.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct rope rope_t;
typedef uint64_t trm_compress_set_t;

trm_compress_set_t trm_compress_set_all(void);   // every usable algorithm of 1 .. COMPRESS_HIGHEST
trm_compress_set_t trm_compress_set_union(trm_compress_set_t a, trm_compress_set_t b);
trm_compress_set_t trm_compress_set_add(trm_compress_set_t set, uint32_t algorithm);
trm_compress_set_t trm_compress_set_delete(trm_compress_set_t set, uint32_t algorithm);
trm_compress_set_t trm_compress_set_remove(trm_compress_set_t a, trm_compress_set_t b);   // a and not b
bool trm_compress_set_contains(trm_compress_set_t set, uint32_t algorithm);
// "COMPRESS_NONE", then "," and the name of each set bit in ascending order ("COMPRESS_RLC",
// ..., "UNKNOWN(<bit>)" for a bit without a name). A new rope for the caller to destroy.
rope_t *trm_compress_set_to_string(trm_compress_set_t set);
