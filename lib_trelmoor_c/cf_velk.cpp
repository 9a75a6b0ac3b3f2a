// Velk: Golomb-Rice coded gaps between the set bits of a sparse bitmap.
#include "lib_trelmoor_c/cf_velk.h"

#include <math.h>
#include <string.h>

#include "lib_trelmoor_c/bitstream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_bit.h"
#include "lib_trelmoor_c/trm_bytes_internal.h"

namespace {

constexpr double kLogGoldenMinusOne = -0.48121182505960336;   // ln(phi - 1)
constexpr uint64_t kHeaderBits = CF_VELK_HEADER * 8;
constexpr uint64_t kMaxBitsUsed = 0xFFFFFFFF;   // the header's field

struct Header {
    uint64_t bits_used;
    uint64_t n;
    uint64_t c;
    uint32_t k;
};

Header read_header(const uint8_t *p) { return Header{trm_load_be32(p), trm_load_be32(p + 4), trm_load_be32(p + 8), trm_load_be32(p + 12)}; }

void write_header(uint8_t *p, const Header &h) {
    trm_store_be32(p, h.bits_used);
    trm_store_be32(p + 4, h.n);
    trm_store_be32(p + 8, h.c);
    trm_store_be32(p + 12, h.k);
}

// The longest code C set bits among N can have under k: every code's one bit and remainder,
// and at most (N - C) / 2^k unary zeros in all.
uint64_t max_stream_bits(uint64_t n, uint64_t c, uint32_t k) { return kHeaderBits + c * (k + 1) + ((n - c) >> k); }

// What a stream of ours can claim. A stream edited in place may outgrow the bitmap itself once
// the bitmap gets dense, so the length is bounded by what the code can take, not by N.
bool header_sane(const Header &h) {
    return h.k <= 31 && h.c <= h.n && h.bits_used >= kHeaderBits + h.c && h.bits_used <= max_stream_bits(h.n, h.c, h.k);
}

uint32_t reverse_low_bits(uint32_t v, unsigned k) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    v = __builtin_bswap32(v);
    return k == 0 ? 0 : v >> (32 - k);
}

// A k-bit number, least significant bit first, ORed into zeroed stream bits.
void or_number(uint8_t *data, uint64_t position, uint32_t value, unsigned k) {
    if (k == 0) {
        return;
    }
    const unsigned offset = static_cast<unsigned>(position & 7);
    const uint64_t field = uint64_t{reverse_low_bits(value, k)} << (64 - offset - k);
    uint8_t *p = data + (position >> 3);
    const unsigned bytes = (offset + k + 7) / 8;
    for (unsigned i = 0; i < bytes; ++i) {
        p[i] |= static_cast<uint8_t>(field >> (56 - 8 * i));
    }
}

uint32_t read_number(const uint8_t *data, uint64_t position, unsigned k) {
    if (k == 0) {
        return 0;
    }
    const unsigned offset = static_cast<unsigned>(position & 7);
    const uint8_t *p = data + (position >> 3);
    const unsigned bytes = (offset + k + 7) / 8;
    uint64_t field = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        field = (field << 8) | p[i];
    }
    field >>= bytes * 8 - offset - k;
    return reverse_low_bits(static_cast<uint32_t>(field & ((uint64_t{1} << k) - 1)), k);
}

void write_number(bitstream_t *stream, uint64_t position, uint32_t value, unsigned k) {
    bitstream_seek(stream, position);
    bitstream_write_bits(stream, k, &value);
}

// Calls visit(bit) for each set bit of a plain bitmap in ascending order; stops when it
// returns false.
template <typename Visit>
bool for_each_set_bit(const uint8_t *bitmap, uint64_t length, Visit visit) {
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, bitmap + i, 8);
        word = __builtin_bswap64(word);
        while (word != 0) {
            const unsigned lead = static_cast<unsigned>(__builtin_clzll(word));
            if (!visit(i * 8 + lead)) {
                return false;
            }
            word &= ~(uint64_t{1} << (63 - lead));
        }
    }
    for (; i < length; ++i) {
        uint32_t byte = bitmap[i];
        while (byte != 0) {
            const unsigned lead = static_cast<unsigned>(__builtin_clz(byte) - 24);
            if (!visit(i * 8 + lead)) {
                return false;
            }
            byte &= ~(0x80u >> lead);
        }
    }
    return true;
}

enum class Where { Set, Trailing, Unary, Gap };

struct Location {
    Where where;
    uint64_t position;    // Trailing: the end; Unary: the zero bit; Gap and Set: the one bit
    uint64_t offset;      // of the bit inside the zeros it lies in
    uint32_t remainder;   // Gap: that code's remainder
};

// Walks the codes to the bit; false (after the fatal report) when the stream cannot be used.
bool velk_locate(const rope_t *rope, uint64_t bit, Header *h, Location *at) {
    if (rope_get_length(rope) < CF_VELK_HEADER) {
        TRM_FAIL("Stream too short.");
        return false;
    }
    const auto *data = reinterpret_cast<const uint8_t *>(rope_get_data(rope));
    *h = read_header(data);
    if (bit >= h->n) {
        TRM_FAIL("Bit is not in stream.");
        return false;
    }
    if (!header_sane(*h) || (h->bits_used + 7) / 8 > rope_get_length(rope)) {
        TRM_FAIL("Sanity checks.");
        return false;
    }
    const uint64_t end = h->bits_used;
    const unsigned k = h->k;
    uint64_t a = bit;
    uint64_t position = kHeaderBits;
    for (;;) {
        if (position >= end) {
            *at = Location{Where::Trailing, end, a, 0};
            return true;
        }
        if (trm_bit_at(data, position) == 0) {
            // A run of unary zeros, each standing for 2^k clear bits.
            const uint64_t zeros = bitstream_find_in(data, 1, position, end) - position;
            if ((a >> k) < zeros) {
                *at = Location{Where::Unary, position + (a >> k), a & ((uint64_t{1} << k) - 1), 0};
                return true;
            }
            a -= zeros << k;
            position += zeros;
            continue;
        }
        if (end - position - 1 < k) {
            TRM_FAIL("Sanity checks.");
            return false;
        }
        const uint32_t r = read_number(data, position + 1, k);
        if (a < r) {
            *at = Location{Where::Gap, position, a, r};
            return true;
        }
        if (a == r) {
            *at = Location{Where::Set, position, 0, r};
            return true;
        }
        a -= uint64_t{r} + 1;
        position += 1 + k;
    }
}

// Setting the bit changes k: decode, set and encode the whole stream again.
void reencode(rope_t *rope, const Header &h, uint64_t bit, uint32_t k) {
    const uint64_t plain = h.n / 8;
    auto *bitmap = static_cast<uint8_t *>(trm_mem_alloc(plain == 0 ? 1 : plain));
    if (!cf_velk_bitmap_decode(rope_get_data(rope), (h.bits_used + 7) / 8, bitmap, plain)) {
        trm_mem_free(bitmap);
        TRM_FAIL("Couldn't decompress stream.");
        return;
    }
    bitmap[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    // Room for the longest form the new count can take: a dense bitmap's form is longer than
    // the bitmap, and setting a bit must not fail for that.
    const uint64_t longest = (max_stream_bits(h.n, h.c + 1, k) + 7) / 8;
    const uint64_t room = longest > plain ? longest : plain;
    rope_set_length(rope, room);
    uint64_t length = 0;
    const bool encoded = cf_velk_bitmap_encode(bitmap, plain, rope_get_data(rope), room, &length);
    trm_mem_free(bitmap);
    if (!encoded) {
        TRM_FAIL("Couldn't compress stream.");
        return;
    }
    rope_set_length(rope, length);
}

}  // namespace

uint32_t cf_velk_parameter(uint64_t set_bits, uint64_t bits) {
    if (bits == 0) {
        TRM_FAIL("Total bits to compress is 0!");
        return 0;
    }
    const double p = set_bits == 0 ? 1.0 / static_cast<double>(bits)
                                   : static_cast<double>(set_bits) / static_cast<double>(bits);
    // From a density of phi - 1 up the formula gives no k >= 0 (and at p = 1 no number at
    // all); 0 is the best a Golomb-Rice code can do there.
    if (p >= 1.0) {
        return 0;
    }
    const double k = ceil(log2(kLogGoldenMinusOne / log(1.0 - p)));
    if (!(k > 0)) {
        return 0;
    }
    if (k > 31) {
        TRM_FAIL("M is out of bounds!");
        return 31;
    }
    return static_cast<uint32_t>(k);
}

bool cf_velk_bitmap_encode(const void *bitmap, uint64_t length, void *destination, uint64_t room, uint64_t *encoded) {
    if (length > CF_VELK_MAX_BITMAP) {
        TRM_FAIL("Block too large.");
        return false;
    }
    if (length == 0) {
        *encoded = 0;
        return false;
    }
    auto *out = static_cast<uint8_t *>(destination);
    memset(out, 0, room);
    if (room < CF_VELK_HEADER) {
        return false;
    }
    const auto *in = static_cast<const uint8_t *>(bitmap);
    const uint64_t n = length * 8;
    const uint64_t c = bit_count_buffer(in, length);
    const uint32_t k = cf_velk_parameter(c, n);
    const uint64_t room_bits = room * 8 < kMaxBitsUsed ? room * 8 : kMaxBitsUsed;
    const uint64_t low_mask = (uint64_t{1} << k) - 1;
    uint64_t position = kHeaderBits;
    uint64_t next = 0;   // the bit after the previous set bit
    const bool fits = for_each_set_bit(in, length, [&](uint64_t set) {
        const uint64_t gap = set - next;
        if (k + (gap >> k) + 1 > room_bits - position) {
            return false;
        }
        position += gap >> k;   // the unary zeros are already there
        out[position >> 3] |= static_cast<uint8_t>(0x80u >> (position & 7));
        or_number(out, position + 1, static_cast<uint32_t>(gap & low_mask), k);
        position += 1 + k;
        next = set + 1;
        return true;
    });
    if (!fits) {
        return false;
    }
    write_header(out, Header{position, n, c, k});
    *encoded = (position + 7) / 8;
    return true;
}

bool cf_velk_bitmap_decode(const void *stream, uint64_t length, void *destination, uint64_t room) {
    if (length < CF_VELK_HEADER) {
        return false;
    }
    const auto *in = static_cast<const uint8_t *>(stream);
    const Header h = read_header(in);
    if (length != (h.bits_used + 7) / 8 || !header_sane(h)) {
        return false;
    }
    auto *out = static_cast<uint8_t *>(destination);
    memset(out, 0, room);
    const uint64_t out_bits = room * 8;
    const unsigned k = h.k;
    uint64_t o = 0;
    uint64_t position = kHeaderBits;
    while (position < h.bits_used) {
        const uint64_t zeros = bitstream_find_in(in, 1, position, h.bits_used) - position;
        if (zeros > ((out_bits - o) >> k)) {
            return false;
        }
        o += zeros << k;
        position += zeros;
        if (position == h.bits_used) {
            break;
        }
        position += 1;
        if (h.bits_used - position < k) {
            return false;
        }
        const uint32_t r = read_number(in, position, k);
        position += k;
        if (r >= out_bits - o) {
            return false;
        }
        o += r;
        out[o >> 3] |= static_cast<uint8_t>(0x80u >> (o & 7));
        o += 1;
    }
    return true;
}

int cf_velk_bitmap_get_bit(const rope_t *stream, uint64_t bit) {
    Header h;
    Location at;
    return velk_locate(stream, bit, &h, &at) && at.where == Where::Set ? 1 : 0;
}

int cf_velk_bitmap_set_bit(rope_t *stream, uint64_t bit) {
    Header h;
    Location at;
    if (!velk_locate(stream, bit, &h, &at)) {
        return 0;
    }
    if (at.where == Where::Set) {
        return 1;
    }
    const uint32_t k = cf_velk_parameter(h.c + 1, h.n);
    if (k != h.k) {
        reencode(stream, h, bit, k);
        return 0;
    }
    const uint64_t unit = uint64_t{1} << k;
    bitstream_t s;
    bitstream_init_rope(&s, stream, h.bits_used);
    const int one = 1;
    switch (at.where) {
    case Where::Trailing: {
        // A new last code for the gap from the old last set bit.
        const uint64_t o = at.offset;
        bitstream_seek(&s, at.position);
        bitstream_insert_bits(&s, k + (o >> k) + 1);
        bitstream_seek(&s, at.position + (o >> k));
        bitstream_write_bit(&s, one);
        write_number(&s, at.position + (o >> k) + 1, static_cast<uint32_t>(o & (unit - 1)), k);
        break;
    }
    case Where::Gap: {
        // The code ends at the new bit now; a code of the rest of its gap follows it.
        write_number(&s, at.position + 1, static_cast<uint32_t>(at.offset), k);
        bitstream_seek(&s, at.position + 1 + k);
        bitstream_insert_bits(&s, k + 1);
        bitstream_write_bit(&s, one);
        write_number(&s, at.position + 2 + k, static_cast<uint32_t>(at.remainder - at.offset - 1), k);
        break;
    }
    case Where::Unary: {
        // The zero becomes this code's one bit with the offset as remainder; the zeros of the
        // 2^k that follow the new bit join the next code.
        const uint64_t o = at.offset;
        bitstream_seek(&s, at.position);
        bitstream_write_bit(&s, one);
        bitstream_insert_bits(&s, k);
        write_number(&s, at.position + 1, static_cast<uint32_t>(o), k);
        const uint64_t extra = unit - o - 1;
        if (extra == 0) {
            break;
        }
        uint64_t position = at.position + 1 + k;
        position = bitstream_find_in(s.data, 1, position, s.bit_length);
        if (position >= s.bit_length || s.bit_length - position - 1 < k) {
            TRM_FAIL("Unexpected EOS.");
            return 0;
        }
        const uint64_t r = read_number(s.data, position + 1, k);
        if (r + extra < unit) {
            write_number(&s, position + 1, static_cast<uint32_t>(r + extra), k);
        } else {
            bitstream_seek(&s, position);
            bitstream_insert_bits(&s, 1);
            write_number(&s, position + 2, static_cast<uint32_t>(r - o - 1), k);
        }
        break;
    }
    case Where::Set: break;
    }
    TRM_ASSERT(s.bit_length <= kMaxBitsUsed, "Couldn't compress stream.");
    write_header(reinterpret_cast<uint8_t *>(rope_get_data(stream)), Header{s.bit_length, h.n, h.c + 1, k});
    return 0;
}

const char *cf_velk_name(void) { return "Velk"; }
const char *cf_velk_description(void) { return "Sparse Bitmap Velk"; }
