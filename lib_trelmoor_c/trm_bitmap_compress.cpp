// The bitmap compression front end.
#include "lib_trelmoor_c/trm_bitmap_compress.h"

#include "lib_trelmoor_c/cf_null.h"
#include "lib_trelmoor_c/cf_rlc.h"
#include "lib_trelmoor_c/cf_velk.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Routes bitmap operations to the RLC, Velk or plain-byte routines by a numeric kind, which the
// caller has to remember because nothing here reads it from the data. The two whole-buffer calls
// first refuse null pointers, then overlapping buffers. The overlap test uses half-open ranges
// over the full output capacity, not just the bytes that get written: 10 bytes at 100 and 10 bytes
// at 110 only touch and pass, while an output at 109 is refused. The bit calls make no such checks
// and work directly on a rope. No state is kept between calls.
bool bitmap_compress_overlap(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + b_length && y < x + a_length;
}

}  // namespace

bool trm_bitmap_compress_bitmap_compress(uint32_t kind, const void *input, uint64_t input_length, void *output,
                                         uint64_t capacity, uint64_t *out_length) {
    if (input == nullptr || output == nullptr) {
        TRM_FAIL("compress_bitmap_compress: Pointers are NULL.");
        return false;
    }
    if (bitmap_compress_overlap(input, input_length, output, capacity)) {
        TRM_FAIL("compress_bitmap_compress: Compress and decompress buffers overlap.");
        return false;
    }
    // The encoders report into a local, so a failed attempt leaves the caller's out length as it
    // was.
    uint64_t length = 0;
    bool done = false;
    switch (kind) {
    case TRM_BITMAP_COMPRESS_RLC: done = cf_rlc_bitmap_encode(input, input_length, output, capacity, &length); break;
    case TRM_BITMAP_COMPRESS_VELK: done = cf_velk_bitmap_encode(input, input_length, output, capacity, &length); break;
    case TRM_BITMAP_COMPRESS_NULL: done = cf_null_copy(input, input_length, output, capacity, &length); break;
    default: TRM_FAIL("compress_bitmap_compress: Not a bitmap compression function"); return false;
    }
    if (done) {
        *out_length = length;
    }
    return done;
}

bool trm_bitmap_compress_bitmap_decompress(uint32_t kind, const void *input, uint64_t input_length, void *output,
                                           uint64_t capacity) {
    if (input == nullptr || output == nullptr) {
        TRM_FAIL("compress_block: Pointers are NULL.");
        return false;
    }
    if (bitmap_compress_overlap(input, input_length, output, capacity)) {
        TRM_FAIL("compress_block: Compress and decompress buffers overlap.");
        return false;
    }
    switch (kind) {
    case TRM_BITMAP_COMPRESS_RLC: return cf_rlc_bitmap_decode(input, input_length, output, capacity);
    case TRM_BITMAP_COMPRESS_VELK: return cf_velk_bitmap_decode(input, input_length, output, capacity);
    // Plain bytes give false without a fatal report, unlike an unknown kind, and the output stays
    // untouched. A caller holding kind 3 data has to use the input as it is.
    case TRM_BITMAP_COMPRESS_NULL: return false;
    default: TRM_FAIL("trm_bitmap_compress_bitmap_compress: Not a bitmap decompression function"); return false;
    }
}

bool trm_bitmap_compress_test_bit(uint32_t kind, const rope_t *rope, uint64_t bit) {
    switch (kind) {
    case TRM_BITMAP_COMPRESS_RLC: return cf_rlc_bitmap_get_bit(rope, bit) != 0;
    case TRM_BITMAP_COMPRESS_VELK: return cf_velk_bitmap_get_bit(rope, bit) != 0;
    case TRM_BITMAP_COMPRESS_NULL: return cf_null_bitmap_get_bit(rope, bit) != 0;
    default: TRM_FAIL("Unknown bitmap compression function."); return false;
    }
}

// For callers that don't need the previous value. The RLC and Velk setters return it anyway and it
// is dropped here; the plain form has a separate setter for this case.
void trm_bitmap_compress_mark_bit(uint32_t kind, rope_t *rope, uint64_t bit) {
    switch (kind) {
    case TRM_BITMAP_COMPRESS_RLC: cf_rlc_bitmap_set_bit(rope, bit); return;
    case TRM_BITMAP_COMPRESS_VELK: cf_velk_bitmap_set_bit(rope, bit); return;
    case TRM_BITMAP_COMPRESS_NULL: cf_null_bitmap_set_bit(rope, bit); return;
    default: TRM_FAIL("Unknown bitmap compression function."); return;
    }
}

// The plain form needs its test-and-set routine here, because the result must tell whether the bit
// was already set. For kind 3, bit 10 is mask 0x20 of byte 1.
bool trm_bitmap_compress_set_bit(uint32_t kind, rope_t *rope, uint64_t bit) {
    switch (kind) {
    case TRM_BITMAP_COMPRESS_RLC: return cf_rlc_bitmap_set_bit(rope, bit) != 0;
    case TRM_BITMAP_COMPRESS_VELK: return cf_velk_bitmap_set_bit(rope, bit) != 0;
    case TRM_BITMAP_COMPRESS_NULL: return cf_null_bitmap_test_and_set(rope, bit) != 0;
    default: TRM_FAIL("trm_bitmap_compress_set_bit: Unknown bitmap compression function."); return false;
    }
}

// RLC and Velk are refused along with unknown kinds, so a caller must check for kind 3 before it
// clears anything.
void trm_bitmap_compress_clear_bit(uint32_t kind, rope_t *rope, uint64_t bit) {
    if (kind != TRM_BITMAP_COMPRESS_NULL) {
        TRM_FAIL("trm_bitmap_compress_clear_bit: Unknown bitmap compression function.");
        return;
    }
    cf_null_bitmap_clear_bit(rope, bit);
}

// An unknown kind is not an error here, so this also works for printing a value that has not been
// checked; 0 gives "None".
const char *trm_bitmap_compress_name(uint32_t kind) {
    switch (kind) {
    case TRM_BITMAP_COMPRESS_RLC: return "RLC";
    case TRM_BITMAP_COMPRESS_VELK: return "Velk";
    case TRM_BITMAP_COMPRESS_NULL: return "Null";
    default: return "None";
    }
}
