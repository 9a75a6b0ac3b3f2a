// The bit stream.
#include "lib_trelmoor_c/bitstream.h"

#include <stdio.h>
#include <string.h>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_bit.h"
#include "lib_trelmoor_c/trm_bytes_internal.h"

namespace {

// Position 0 is the top bit of byte 0. Position 10 falls in byte 1 under mask 0x20. The other bits
// of the byte are kept.
inline void put_bit(uint8_t *data, uint64_t position, int value) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (position & 7));
    if (value) {
        data[position >> 3] |= mask;
    } else {
        data[position >> 3] &= static_cast<uint8_t>(~mask);
    }
}

// A field of w (1 .. 8) bits starting at a bit position, most significant first.
inline uint32_t get_field(const uint8_t *data, uint64_t position, unsigned w) {
    const uint64_t byte = position >> 3;
    const unsigned offset = static_cast<unsigned>(position & 7);
    uint32_t two = static_cast<uint32_t>(data[byte]) << 8;
    // The second byte is read only when the field crosses into it, so a field ending in the last
    // byte of the data reads nothing beyond. Position 6 with w = 4 crosses, and the window is then
    // shifted down by 16 - 6 - 4 = 6.
    if (offset + w > 8) {
        two |= data[byte + 1];
    }
    return (two >> (16 - offset - w)) & ((1u << w) - 1);
}

// Writes through a 16-bit window over two bytes and keeps the neighbouring bits. Position 6 with w
// = 4 gives shift 6 and mask 0x3C0: the low two bits of the first byte and the top two of the
// second. Bits of the value above w are dropped.
inline void put_field(uint8_t *data, uint64_t position, unsigned w, uint32_t value) {
    const uint64_t byte = position >> 3;
    const unsigned shift = 16 - static_cast<unsigned>(position & 7) - w;
    const uint32_t mask = ((1u << w) - 1) << shift;
    const uint32_t bits = (value << shift) & mask;
    data[byte] = static_cast<uint8_t>((data[byte] & ~(mask >> 8)) | (bits >> 8));
    // A field that ends within the first byte leaves the second untouched, as it may lie past the
    // data.
    if ((mask & 0xFF) != 0) {
        data[byte + 1] = static_cast<uint8_t>((data[byte + 1] & ~mask) | bits);
    }
}

// The copy allows an unaligned address. On a little-endian machine the swap puts the first bit of
// the data at the top of the word, so a count of leading zeros is a bit offset.
inline uint64_t load_be64(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, 8);
    return __builtin_bswap64(word);
}

// The three fields change together, and the cursor is derived from data, so this must run again
// whenever data is replaced.
void set_position(bitstream_t *stream, uint64_t position) {
    stream->byte_index = position >> 3;
    stream->bit_offset = static_cast<uint32_t>(position & 7);
    stream->cursor = stream->data + stream->byte_index;
}

inline uint64_t position_of(const bitstream_t *stream) { return stream->byte_index * 8 + stream->bit_offset; }

// Comparing with the bits left, rather than adding n to the position, cannot overflow. It relies
// on the position never being past bit_length.
void need_bits(const bitstream_t *stream, uint64_t n) {
    TRM_ASSERT(n <= stream->bit_length - position_of(stream), "Bit stream overrun.");
}

}  // namespace

// Searches from `from` up to but not including `end`, and returns `end` when nothing matches. A
// search for 0 flips the data so that both cases look for a one.
uint64_t bitstream_find_in(const uint8_t *data, int value, uint64_t from, uint64_t end) {
    const uint64_t invert = value ? 0 : ~uint64_t{0};
    uint64_t position = from;
    while (position < end) {
        // Whole words are loaded only from a byte boundary with 64 bits left, so the load stays
        // inside the range; the rest goes byte by byte.
        if ((position & 7) == 0 && end - position >= 64) {
            const uint64_t word = load_be64(data + (position >> 3)) ^ invert;
            if (word != 0) {
                return position + static_cast<uint64_t>(__builtin_clzll(word));
            }
            position += 64;
            continue;
        }
        const unsigned offset = static_cast<unsigned>(position & 7);
        const uint64_t valid = end - position < 8 - offset ? end - position : 8 - offset;
        uint32_t byte = ((static_cast<uint32_t>(data[position >> 3]) ^ static_cast<uint32_t>(invert)) << offset) & 0xFF;
        // The shift above dropped the bits before the position; this drops those at or after
        // `end`. From 3 to 6, offset and valid are both 3 and the mask is 0xE0.
        byte &= (0xFFu << (8 - valid)) & 0xFF;
        if (byte != 0) {
            // The byte sits in a 32-bit word, so 24 of the leading zeros are not part of it.
            return position + static_cast<uint64_t>(__builtin_clz(byte) - 24);
        }
        position += valid;
    }
    return end;
}

// Moves the bits from `from` up to `end` by n places; the buffer must have room for end + n bits.
// The n places left behind keep old contents, which bitstream_insert_bits then clears.
void bitstream_move_bits_up(uint8_t *data, uint64_t from, uint64_t end, uint64_t n) {
    if (n == 0 || end <= from) {
        return;
    }
    // `end` need not be on a byte boundary for the fast path, as the tail is moved separately.
    if (((from | n) & 7) == 0) {
        // The bits past the last whole byte go first: the byte move may cover them.
        const uint64_t whole = (end - from) / 8;
        for (uint64_t p = end; p-- > from + whole * 8;) {
            put_bit(data, p + n, trm_bit_at(data, p));
        }
        memmove(data + (from + n) / 8, data + from / 8, whole);
        return;
    }
    // From the top down in bytes' worth of bits: every unit is read before a lower unit's
    // write can reach it, since the destination lies above the source.
    uint64_t position = end;
    while (position > from) {
        // The short unit comes last, at the bottom. From 3 to 20 the units are 12 to 20, 4 to 12
        // and then the single bit 3.
        const unsigned w = position - from < 8 ? static_cast<unsigned>(position - from) : 8;
        position -= w;
        put_field(data, position + n, w, get_field(data, position, w));
    }
}

// Single bits up to a byte boundary, whole bytes at once, then single bits again. From 5 with n =
// 14, bits 5 to 7 are set singly, 8 to 15 by memset and 16 to 18 singly.
void bitstream_fill_bits(uint8_t *data, uint64_t from, uint64_t n, int value) {
    uint64_t position = from;
    const uint64_t end = from + n;
    while (position < end && (position & 7) != 0) {
        put_bit(data, position++, value);
    }
    const uint64_t whole = (end - position) / 8;
    memset(data + position / 8, value ? 0xFF : 0, whole);
    position += whole * 8;
    while (position < end) {
        put_bit(data, position++, value);
    }
}

// The stream works directly on the caller's bytes, which must outlive it. A null rope marks a
// stream that cannot grow.
void bitstream_init(bitstream_t *stream, void *data, uint64_t byte_length, uint64_t bit_length) {
    TRM_ASSERT(bit_length <= byte_length * 8, "Bit length beyond the data.");
    stream->rope = nullptr;
    stream->data = static_cast<uint8_t *>(data);
    stream->byte_length = byte_length;
    stream->bit_length = bit_length;
    set_position(stream, 0);
}

void bitstream_init_rope(bitstream_t *stream, rope_t *rope, uint64_t bit_length) {
    bitstream_init(stream, rope_get_data(rope), rope_get_length(rope), bit_length);
    // Set after bitstream_init, which clears it. The data pointer and length taken from the rope
    // are kept in the stream and refreshed only when bitstream_insert_bits grows the rope.
    stream->rope = rope;
}

bool bitstream_at_end(const bitstream_t *stream) { return position_of(stream) >= stream->bit_length; }

uint64_t bitstream_remaining(const bitstream_t *stream) {
    const uint64_t position = position_of(stream);
    return position < stream->bit_length ? stream->bit_length - position : 0;
}

uint64_t bitstream_get_position(const bitstream_t *stream) { return position_of(stream); }

// Seeking to bit_length itself is allowed and leaves the stream at its end.
void bitstream_seek(bitstream_t *stream, uint64_t position) {
    TRM_ASSERT(position <= stream->bit_length, "Bit stream overrun.");
    set_position(stream, position);
}

void bitstream_skip(bitstream_t *stream, uint64_t n) {
    need_bits(stream, n);
    set_position(stream, position_of(stream) + n);
}

void bitstream_back(bitstream_t *stream, uint64_t n) {
    TRM_ASSERT(n <= position_of(stream), "Bit stream underrun.");
    set_position(stream, position_of(stream) - n);
}

uint64_t bitstream_get_length(const bitstream_t *stream) { return stream->bit_length; }

int bitstream_read_bit(bitstream_t *stream) {
    need_bits(stream, 1);
    const uint64_t position = position_of(stream);
    set_position(stream, position + 1);
    return trm_bit_at(stream->data, position);
}

// The first bit read becomes the lowest bit of the first buffer byte: reading 1, 0, 1, 1 gives
// 0x0D. The buffer needs (n + 7) / 8 bytes, and unused high bits of the last come out as 0.
void bitstream_read_bits(bitstream_t *stream, uint64_t n, void *buffer) {
    need_bits(stream, n);
    auto *out = static_cast<uint8_t *>(buffer);
    memset(out, 0, (n + 7) / 8);
    const uint64_t position = position_of(stream);
    for (uint64_t j = 0; j < n; ++j) {
        out[j / 8] |= static_cast<uint8_t>(trm_bit_at(stream->data, position + j) << (j % 8));
    }
    set_position(stream, position + n);
}

// Overwrites in place and does not extend the stream; writing at the end is an overrun.
void bitstream_write_bit(bitstream_t *stream, int bit) {
    need_bits(stream, 1);
    const uint64_t position = position_of(stream);
    put_bit(stream->data, position, bit);
    set_position(stream, position + 1);
}

// Takes the buffer's bits lowest first, matching bitstream_read_bits, so what one reads the other
// writes back unchanged.
void bitstream_write_bits(bitstream_t *stream, uint64_t n, const void *buffer) {
    need_bits(stream, n);
    const auto *in = static_cast<const uint8_t *>(buffer);
    const uint64_t position = position_of(stream);
    for (uint64_t j = 0; j < n; ++j) {
        put_bit(stream->data, position + j, (in[j / 8] >> (j % 8)) & 1);
    }
    set_position(stream, position + n);
}

// Counts the zeros before the next one and steps past that one: 000101 gives 3, then 1. Without a
// further one it returns the zeros left and stops at the end. At the end it returns 0, as it also
// does for a one right at the position, so callers tell them apart with bitstream_at_end.
uint64_t bitstream_next_gap(bitstream_t *stream) {
    const uint64_t position = position_of(stream);
    if (position >= stream->bit_length) {
        return 0;
    }
    const uint64_t after = bitstream_find_in(stream->data, 1, position, stream->bit_length);
    const uint64_t zeros = after - position;
    set_position(stream, after < stream->bit_length ? after + 1 : after);
    return zeros;
}

// Counts from the current position, not from bit 0, and leaves the stream at its end.
uint64_t bitstream_count_ones(bitstream_t *stream) {
    uint64_t position = position_of(stream);
    const uint64_t end = stream->bit_length;
    uint64_t ones = 0;
    while (position < end && (position & 7) != 0) {
        ones += static_cast<uint64_t>(trm_bit_at(stream->data, position++));
    }
    // The test keeps the unsigned subtraction from wrapping when the position is not below the
    // end.
    const uint64_t whole = position < end ? (end - position) / 8 : 0;
    ones += bit_count_buffer(stream->data + position / 8, whole);
    position += whole * 8;
    while (position < end) {
        ones += static_cast<uint64_t>(trm_bit_at(stream->data, position++));
    }
    set_position(stream, end > position_of(stream) ? end : position_of(stream));
    return ones;
}

// Opens a gap of n zero bits at the position and stays at its start, so that the next write fills
// it.
void bitstream_insert_bits(bitstream_t *stream, uint64_t n) {
    if (stream->rope == nullptr) {
        TRM_FAIL("bitstream_insert_bits: Insert only works for ropes.");
        return;
    }
    const uint64_t position = position_of(stream);
    const uint64_t old_length = stream->bit_length;
    const uint64_t new_length = old_length + n;
    const uint64_t bytes = (new_length + 7) / 8;
    if (bytes > stream->byte_length) {
        rope_set_length(stream->rope, bytes);
        // Growing may move the rope's storage, so the pointer is fetched again.
        stream->data = reinterpret_cast<uint8_t *>(rope_get_data(stream->rope));
        // This byte is wholly new, and clearing it gives the bits past the new length a known
        // value. Inserting 6 bits into 12 held in 2 bytes makes 18, and bits 18 to 23 of the third
        // byte are 0.
        stream->data[bytes - 1] = 0;
        stream->byte_length = bytes;
        if (rope_get_length(stream->rope) != bytes) {
            TRM_FAIL("bitstream_insert_bits: Rope unexpected length.");
            return;
        }
    }
    // The move must precede the fill, which would otherwise wipe bits not yet moved.
    bitstream_move_bits_up(stream->data, position, old_length, n);
    bitstream_fill_bits(stream->data, position, n, 0);
    stream->bit_length = new_length;
    set_position(stream, position);
}

// Compares contents from bit 0 whatever the positions, which it leaves alone.
bool bitstream_equal(bitstream_t *a, bitstream_t *b) {
    if (a->bit_length != b->bit_length) {
        return false;
    }
    const uint64_t whole = a->bit_length / 8;
    if (memcmp(a->data, b->data, whole) != 0) {
        return false;
    }
    // The last partial byte is compared bit by bit, so bits past the length cannot make equal
    // streams differ.
    for (uint64_t p = whole * 8; p < a->bit_length; ++p) {
        if (trm_bit_at(a->data, p) != trm_bit_at(b->data, p)) {
            return false;
        }
    }
    return true;
}

// Prints from bit 0 without moving the position, with a space ahead of each group of 8, the first
// included.
void bitstream_print(bitstream_t *stream) {
    for (uint64_t p = 0; p < stream->bit_length; ++p) {
        if (p % 8 == 0) {
            fputc(' ', stdout);
        }
        fputc('0' + trm_bit_at(stream->data, p), stdout);
    }
    fputc('\n', stdout);
}
