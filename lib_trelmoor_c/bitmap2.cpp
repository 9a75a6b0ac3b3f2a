// Chunked bitmaps.
#include "lib_trelmoor_c/bitmap2.h"

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_bitmap.h"

namespace {

uint64_t chunk_bits(const bitmap2_t *bitmap) { return bitmap->bytes_per_chunk * 8; }

// Rounds up twice, from bits to bytes and from bytes to chunks. With 4 bytes per chunk, 33 bits
// need 5 bytes and so (5 + 3) / 4 = 2 chunks; 0 bits need none.
uint64_t chunks_for(const bitmap2_t *bitmap, uint64_t bits) {
    return ((bits + 7) / 8 + bitmap->bytes_per_chunk - 1) / bitmap->bytes_per_chunk;
}

// The array's elements are chunk pointers, so the element address is dereferenced once to reach
// the chunk itself. The index is not checked here and must be below the array's length.
trm_bitmap_t *chunk_at(const bitmap2_t *bitmap, uint64_t index) {
    return *static_cast<trm_bitmap_t **>(array_get_element(bitmap->chunks, index));
}

// The chunk holding the bit and the bit's place in it; NULL after the fatal report.
trm_bitmap_t *locate(const bitmap2_t *bitmap, uint64_t bit, const char *verb, uint64_t *offset) {
    bitmap2_check(bitmap, TRM_CHECK_GUARDS);
    if (bit >= bitmap->bit_count) {
        // bitmap2_test_bit passes no verb and gets the short message.
        if (verb != nullptr) {
            TRM_FAIL("Bit out of range. Attempt to %s bit %lu of %lu.\n", verb, bit, bitmap->bit_count);
        } else {
            TRM_FAIL("Bit out of range.");
        }
        return nullptr;
    }
    *offset = bit % chunk_bits(bitmap);
    // With 4 bytes per chunk, a chunk has 32 bits and bit 70 is bit 6 of chunk 2.
    return chunk_at(bitmap, bit / chunk_bits(bitmap));
}

// Chunks go on at the end, so the indices of those already held, and with them the place of
// existing bits, stay as they are. bytes_per_chunk must be set before the call.
void append_chunks(bitmap2_t *bitmap, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        trm_bitmap_t *chunk = trm_bitmap_create(chunk_bits(bitmap));
        array_append(bitmap->chunks, &chunk);
    }
}

}  // namespace

// Compares both guards at any depth and goes into the chunk array only for TRM_CHECK_DEEP, which
// keeps the check cheap for single-bit calls.
void bitmap2_check(const bitmap2_t *bitmap, uint32_t depth) {
    if (bitmap == nullptr) {
        TRM_FAIL("Bitmap2 is NULL.");
        return;
    }
    TRM_ASSERT(bitmap->head_guard == BITMAP2_GUARD_HEAD, "Bitmap2 MAG1.");
    TRM_ASSERT(bitmap->tail_guard == BITMAP2_GUARD_TAIL, "Bitmap2 MAG2.");
    if (depth == TRM_CHECK_DEEP) {
        array_check(bitmap->chunks, depth);
    }
}

bitmap2_t *bitmap2_create(uint64_t bit_count, uint64_t bytes_per_chunk) {
    TRM_ASSERT(bytes_per_chunk != 0, "Bytes per chunk must not be 0.");
    auto *bitmap = static_cast<bitmap2_t *>(trm_mem_alloc(sizeof(bitmap2_t)));
    bitmap->head_guard = BITMAP2_GUARD_HEAD;
    bitmap->bit_count = bit_count;
    bitmap->chunks = array_create(sizeof(trm_bitmap_t *));
    // Keeps the divisor in chunks_for and locate from ever being 0.
    bitmap->bytes_per_chunk = bytes_per_chunk == 0 ? 1 : bytes_per_chunk;
    bitmap->tail_guard = BITMAP2_GUARD_TAIL;
    // Has to come last: the chunk count and the chunk size are both worked out from
    // bytes_per_chunk, and the chunks go into the array made above.
    append_chunks(bitmap, chunks_for(bitmap, bit_count));
    return bitmap;
}

void bitmap2_destroy(bitmap2_t *bitmap) {
    bitmap2_check(bitmap, TRM_CHECK_DEEP);
    const uint64_t n = array_get_length(bitmap->chunks);
    for (uint64_t i = 0; i < n; ++i) {
        trm_bitmap_destroy(chunk_at(bitmap, i));
    }
    // The array holds the sole pointers to the chunks, so it goes after them.
    array_destroy(bitmap->chunks);
    // With the dead values in place of the guards, bitmap2_check fails on this memory for as long
    // as it keeps them.
    bitmap->head_guard = BITMAP2_DEAD_HEAD;
    bitmap->tail_guard = BITMAP2_DEAD_TAIL;
    trm_mem_free(bitmap);
}

void bitmap2_set_bit(bitmap2_t *bitmap, uint64_t bit) {
    uint64_t offset = 0;
    if (trm_bitmap_t *chunk = locate(bitmap, bit, "set", &offset)) {
        trm_bitmap_set_bit(chunk, offset);
    }
}

void bitmap2_clear_bit(bitmap2_t *bitmap, uint64_t bit) {
    uint64_t offset = 0;
    if (trm_bitmap_t *chunk = locate(bitmap, bit, "clear", &offset)) {
        trm_bitmap_clear_bit(chunk, offset);
    }
}

bool bitmap2_test_bit(const bitmap2_t *bitmap, uint64_t bit) {
    uint64_t offset = 0;
    const trm_bitmap_t *chunk = locate(bitmap, bit, nullptr, &offset);
    return chunk != nullptr && trm_bitmap_test_bit(chunk, offset) != 0;
}

uint64_t bitmap2_get_size(const bitmap2_t *bitmap) {
    bitmap2_check(bitmap, TRM_CHECK_GUARDS);
    return bitmap->bit_count;
}

// Changes whole chunks at the end and never moves a bit. A new size that needs the same number of
// chunks alters bit_count alone.
void bitmap2_resize(bitmap2_t *bitmap, uint64_t bit_count) {
    bitmap2_check(bitmap, TRM_CHECK_GUARDS);
    if (bit_count == bitmap->bit_count) {
        return;
    }
    const uint64_t held = array_get_length(bitmap->chunks);
    const uint64_t wanted = chunks_for(bitmap, bit_count);
    bitmap->bit_count = bit_count;
    // Going from the last chunk down leaves the lower indices valid after each delete. With 4
    // bytes per chunk, shrinking from 100 to 40 bits drops chunk 3, then chunk 2.
    for (uint64_t i = held; i > wanted; --i) {
        trm_bitmap_destroy(chunk_at(bitmap, i - 1));
        array_delete(bitmap->chunks, i - 1);
    }
    if (wanted > held) {
        append_chunks(bitmap, wanted - held);
    }
}

// Bit 0 must exist, so searching a bitmap of size 0 is a fatal error rather than a not-found
// result.
void bitmap2_find_first(const bitmap2_t *bitmap, int value, uint64_t *index) {
    bitmap2_find_from(bitmap, value, 0, index);
}

void bitmap2_find_from(const bitmap2_t *bitmap, int value, uint64_t start, uint64_t *index) {
    bitmap2_check(bitmap, TRM_CHECK_GUARDS);
    if (start >= bitmap->bit_count) {
        TRM_FAIL("Bit out of range. Start: %lu Length: %lu.\n", start, bitmap->bit_count);
        return;
    }
    const uint64_t per_chunk = chunk_bits(bitmap);
    const uint64_t chunks = array_get_length(bitmap->chunks);
    uint64_t offset = start % per_chunk;
    // The start offset applies to the first chunk searched; later ones are searched from their bit
    // 0.
    for (uint64_t c = start / per_chunk; c < chunks; ++c, offset = 0) {
        const uint64_t base = c * per_chunk;
        // Clips the last chunk to the bitmap's size, so that leftover bits past it are not found.
        // With 32-bit chunks and 40 bits, chunk 1 has base 32 and limit 8.
        const uint64_t limit = bitmap->bit_count - base < per_chunk ? bitmap->bit_count - base : per_chunk;
        if (offset >= limit) {
            TRM_FAIL("Unexpected underflow error.");
            return;
        }
        uint64_t found = 0;
        // The search takes a length, not an end, while the found index counts from the chunk's own
        // bit 0, hence the base added to it.
        if (trm_bitmap_find_in_range(chunk_at(bitmap, c), value, offset, limit - offset, &found)) {
            *index = base + found;
            return;
        }
        // A clipped chunk is the last one that holds bits of the bitmap.
        if (limit < per_chunk) {
            break;
        }
    }
    *index = BITMAP2_NOT_FOUND;
}

// Adds up the structure, the array of pointers and the chunks, so the cost grows with the number
// of chunks.
uint64_t bitmap2_get_memory_size(const bitmap2_t *bitmap) {
    bitmap2_check(bitmap, TRM_CHECK_GUARDS);
    uint64_t size = array_get_memory_size(bitmap->chunks) + sizeof(bitmap2_t);
    const uint64_t n = array_get_length(bitmap->chunks);
    for (uint64_t i = 0; i < n; ++i) {
        size += trm_bitmap_get_memory_size(chunk_at(bitmap, i));
    }
    return size;
}
