// RLC: the byte run-length code and the zero-run bitmap form.
#include "lib_trelmoor_c/cf_rlc.h"

#include <string.h>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"

namespace {
constexpr uint8_t kRunMark = 0xFF;
constexpr uint64_t kRunMax = 255;
}  // namespace

bool cf_rlc_encode(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    if (length == 0) {
        return false;
    }
    uint64_t out = 0;
    uint64_t i = 0;
    while (i < length) {
        const uint8_t value = src[i];
        uint64_t run = 1;
        while (run < kRunMax && i + run < length && src[i + run] == value) {
            run++;
        }
        if (value != kRunMark && run <= 2) {
            if (room - out < run) {
                return false;
            }
            dst[out++] = value;
            if (run == 2) dst[out++] = value;
        } else {
            if (room - out < 3) {
                return false;
            }
            dst[out] = kRunMark;
            dst[out + 1] = value;
            dst[out + 2] = static_cast<uint8_t>(run);
            out += 3;
        }
        i += run;
    }
    *body_length = out;
    return true;
}

bool cf_rlc_decode(const void *body, uint64_t body_length, void *destination, uint64_t length) {
    const uint8_t *src = static_cast<const uint8_t *>(body);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    uint64_t in = 0;
    uint64_t out = 0;
    while (in < body_length) {
        if (src[in] != kRunMark) {
            if (out == length) {
                return false;
            }
            dst[out++] = src[in++];
            continue;
        }
        if (body_length - in < 3) {
            return false;
        }
        const uint64_t count = src[in + 2];
        if (count > length - out) {
            return false;
        }
        memset(dst + out, src[in + 1], count);
        out += count;
        in += 3;
    }
    // Our encoder always accounts for every byte; a body that leaves the tail unwritten is
    // corrupt even where no uncompressed-data checksum would notice.
    return out == length;
}

const char *cf_rlc_name(void) { return "RLC"; }
const char *cf_rlc_description(void) { return "RLC"; }

// ---------------------------------------------------------------------------------------
// Zero-run bitmap form

namespace {

constexpr uint64_t kBitmapMaxBytes = 0x1FFFFFFF;

uint64_t count_size(uint64_t value) {
    if (value < 254) return 1;
    if (value <= 0xFFFF) return 3;
    if (value <= 0xFFFFFFFF) return 5;
    TRM_FAIL("Too many zeros!");
    return 5;
}

// Writes the count into out (at least 5 bytes); returns its size.
uint64_t put_count(uint8_t *out, uint64_t value) {
    const uint64_t size = count_size(value);
    if (size == 1) {
        out[0] = static_cast<uint8_t>(value);
    } else if (size == 3) {
        out[0] = 0xFE;
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value);
    } else {
        out[0] = 0xFF;
        out[1] = static_cast<uint8_t>(value >> 24);
        out[2] = static_cast<uint8_t>(value >> 16);
        out[3] = static_cast<uint8_t>(value >> 8);
        out[4] = static_cast<uint8_t>(value);
    }
    return size;
}

// Appends a count; only while at least one byte of room remains after it.
bool write_count(uint8_t *dst, uint64_t room, uint64_t *position, uint64_t value) {
    const uint64_t size = count_size(value);
    if (*position + size >= room) {
        return false;
    }
    *position += put_count(dst + *position, value);
    return true;
}

// Reads the count at *position: false when the bytes run out or a long form holds a value the
// shorter form should have carried.
bool read_count(const uint8_t *src, uint64_t length, uint64_t *position, uint64_t *value) {
    uint64_t p = *position;
    if (p >= length) return false;
    const uint8_t first = src[p];
    if (first < 0xFE) {
        *value = first;
        *position = p + 1;
        return true;
    }
    if (first == 0xFE) {
        if (length - p < 3) return false;
        const uint64_t v = (uint64_t{src[p + 1]} << 8) | src[p + 2];
        if (v < 254) return false;
        *value = v;
        *position = p + 3;
        return true;
    }
    if (length - p < 5) return false;
    const uint64_t v = (uint64_t{src[p + 1]} << 24) | (uint64_t{src[p + 2]} << 16) | (uint64_t{src[p + 3]} << 8) |
                       src[p + 4];
    if (v < 0xFFFF) return false;
    *value = v;
    *position = p + 5;
    return true;
}

// The count that holds bit `bit` of a form this library wrote: its offset and size, its
// value, and where the bit lies in its run (== value: the set bit after the run).
struct run_at {
    uint64_t offset;
    uint64_t size;
    uint64_t count;
    uint64_t within;
};

bool find_run(const rope_t *encoded, uint64_t bit, run_at *run) {
    const uint8_t *src = reinterpret_cast<const uint8_t *>(rope_get_data(encoded));
    const uint64_t length = rope_get_length(encoded);
    uint64_t position = 0;
    while (position < length) {
        const uint64_t offset = position;
        uint64_t count;
        if (!read_count(src, length, &position, &count)) break;
        // The last count has no set bit after it: its run ends the bitmap.
        const bool last = position == length;
        if (bit < count || (bit == count && !last)) {
            *run = {offset, position - offset, count, bit};
            return true;
        }
        if (last) break;
        bit -= count + 1;
    }
    TRM_FAIL("Error accessing bit.");
    return false;
}

}  // namespace

bool cf_rlc_bitmap_encode(const void *bitmap, uint64_t length, void *destination, uint64_t room, uint64_t *encoded) {
    const uint8_t *src = static_cast<const uint8_t *>(bitmap);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    if (length > kBitmapMaxBytes) {
        TRM_FAIL("Block too large.");
        return false;
    }
    if (length == 0) {
        *encoded = 0;
        return false;
    }
    uint64_t out = 0;
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < length; i++) {
        const uint8_t byte = src[i];
        if (byte == 0) {
            zeros += 8;
            continue;
        }
        for (int b = 7; b >= 0; b--) {
            if ((byte >> b) & 1) {
                if (!write_count(dst, room, &out, zeros)) return false;
                zeros = 0;
            } else {
                zeros++;
            }
        }
    }
    if (!write_count(dst, room, &out, zeros)) return false;
    *encoded = out;
    return true;
}

bool cf_rlc_bitmap_decode(const void *encoded, uint64_t length, void *destination, uint64_t room) {
    const uint8_t *src = static_cast<const uint8_t *>(encoded);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    if (length == 0) {
        return false;
    }
    // First pass: the form must be whole and its bits whole bytes that fit the room.
    const uint64_t room_bits = room > (UINT64_MAX >> 4) ? (UINT64_MAX >> 4) : room * 8;
    uint64_t bits = 0;
    uint64_t counts = 0;
    for (uint64_t position = 0; position < length;) {
        uint64_t count = 0;
        if (!read_count(src, length, &position, &count)) return false;
        bits += count + (counts > 0 ? 1 : 0);
        counts++;
        if (bits > room_bits) return false;
    }
    if (bits % 8 != 0) {
        return false;
    }
    const uint64_t bytes = bits / 8;
    memset(dst, 0, bytes);
    uint64_t at = 0;
    for (uint64_t position = 0, i = 0; position < length; i++) {
        uint64_t count = 0;
        read_count(src, length, &position, &count);
        at += count;
        if (i + 1 < counts) {
            dst[at / 8] = static_cast<uint8_t>(dst[at / 8] | (0x80u >> (at % 8)));
            at++;
        }
    }
    TRM_ASSERT(at == bits, "Problem in size calculation.");
    return true;
}

int cf_rlc_bitmap_get_bit(const rope_t *encoded, uint64_t bit) {
    run_at run;
    if (!find_run(encoded, bit, &run)) return 0;
    return run.within == run.count;
}

int cf_rlc_bitmap_set_bit(rope_t *encoded, uint64_t bit) {
    run_at run;
    if (!find_run(encoded, bit, &run)) return 0;
    if (run.within == run.count) {
        return 1;
    }
    // The run of c clear bits becomes `within` clear bits, the new set bit, and the
    // c - within - 1 clear bits before the set bit that ended the old run.
    uint8_t counts[10];
    uint64_t size = put_count(counts, run.within);
    size += put_count(counts + size, run.count - run.within - 1);
    if (size > run.size) {
        rope_insert_gap(encoded, run.offset + run.size, size - run.size);
    } else if (size < run.size) {
        rope_delete(encoded, run.offset, run.size - size);
    }
    rope_overwrite(encoded, run.offset, counts, size);
    TRM_ASSERT(cf_rlc_bitmap_get_bit(encoded, bit) == 1, "Bit couldn't be set.");
    return 0;
}
