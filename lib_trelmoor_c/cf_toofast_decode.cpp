// The Toofast decoder.
//
// A byte's context is the two bytes before it, so a predicted byte cannot be read from the table
// before the byte before it is known: decoding is a chain of table reads, one per predicted
// byte, and that chain bounds its speed. The chain is kept as short as the format allows: the
// row of the next context comes from the older of the two bytes while the newer one is still
// being read, so each step waits for one table read only. Eight bytes whose flags are all clear
// or all set need no choice between literal and prediction, and a run of one repeated byte that
// the table keeps predicting is written at once.
//
// For the other groups of eight there are two ways, chosen per block. Code written for each of
// the 256 flag bytes keeps the literals off the chain, but costs a mispredicted jump whenever the
// flag bytes do not repeat; a select per byte (no branch) costs every byte a place on the chain
// but never a misprediction. Blocks that are mostly literals (text, varied data) have flag bytes
// that look random and take the select; the others (structured records, where literals and
// predictions fall in the same places row after row) take the per-pattern code.
//
// Groups of eight go the fast way while at least eight literals are left, so that no group can
// read past the body; the rest goes byte by byte and fails where a literal is missing.
#include <string.h>

#include "lib_trelmoor_c/cf_toofast.h"

namespace {

// The context as two parts: the older byte's low seven bits (the table row) and the newer byte.
// The row is found while the newer byte is still being read; the read of the next slot then
// waits for the newer byte alone (it is the slot's index within the row).
struct Context {
    uint32_t older;
    uint32_t newer;
    uint8_t *row(uint8_t *table) const {
        uint8_t *start = table + (older << 8);
        // Kept as a pointer of its own, so that the read indexes it by the newer byte instead
        // of adding the two first.
        __asm__("" : "+r"(start));
        return start;
    }
    uint8_t *slot(uint8_t *table) const { return row(table) + newer; }
    void advance(uint32_t x) {
        older = newer & 0x7F;
        newer = x;
    }
};

// `if_set` when `take` is not 0, else `if_clear`, without a branch: compilers turn a plain
// conditional into a jump here, which the flag bits make a guess that fails half the time.
inline uint32_t select_unpredictable(uint32_t take, uint32_t if_set, uint32_t if_clear) {
#if defined(__x86_64__)
    __asm__("test %[take], %[take]\n\tcmovnz %[if_set], %[result]"
            : [result] "+r"(if_clear)
            : [take] "r"(take), [if_set] "r"(if_set)
            : "cc");
    return if_clear;
#else
    return take ? if_set : if_clear;
#endif
}

// Eight bytes of which some are literals, each taken by a select.
inline void decode_selecting(uint8_t *table, Context &c, unsigned flags, const uint8_t *&literal, uint8_t *out) {
    uint64_t word = 0;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; k++) {
        uint8_t *row = c.row(table);
        const uint32_t predicted = row[c.newer];
        const uint32_t next_literal = *literal;   // read either way: the choice is a select
        const uint32_t take = (flags >> k) & 1;
        const uint32_t x = select_unpredictable(take, next_literal, predicted);
        c.row(table)[c.newer] = static_cast<uint8_t>(x);
        literal += take;
        word |= static_cast<uint64_t>(x) << (8 * k);
        c.advance(x);
    }
    memcpy(out, &word, 8);
}

// Under clang's AddressSanitizer each pattern keeps a function of its own: the checked
// accesses of all 256 patterns in one function kept that compiler busy for more than twenty
// minutes (one unity batch, stopped unfinished).
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOOFAST_PATTERN_INLINING __attribute__((noinline))
#endif
#endif
#ifndef TOOFAST_PATTERN_INLINING
#define TOOFAST_PATTERN_INLINING inline __attribute__((always_inline))
#endif

// Eight bytes whose flags are F: the code of each pattern reads its literals and predictions
// in place, so that literals wait for nothing.
template <unsigned F>
TOOFAST_PATTERN_INLINING void decode_pattern(uint8_t *table, Context &c, const uint8_t *&literal, uint8_t *out) {
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; k++) {
        uint32_t x;
        if ((F >> k) & 1) {
            x = *literal++;
            c.row(table)[c.newer] = static_cast<uint8_t>(x);
        } else {
            x = c.row(table)[c.newer];
        }
        out[k] = static_cast<uint8_t>(x);
        c.advance(x);
    }
}

#define TOOFAST_PATTERN(f) \
    case f: decode_pattern<f>(table, c, literal, out); break;
#define TOOFAST_PATTERNS_4(f) TOOFAST_PATTERN(f) TOOFAST_PATTERN(f + 1) TOOFAST_PATTERN(f + 2) TOOFAST_PATTERN(f + 3)
#define TOOFAST_PATTERNS_16(f) \
    TOOFAST_PATTERNS_4(f) TOOFAST_PATTERNS_4(f + 4) TOOFAST_PATTERNS_4(f + 8) TOOFAST_PATTERNS_4(f + 12)
#define TOOFAST_PATTERNS_64(f) \
    TOOFAST_PATTERNS_16(f) TOOFAST_PATTERNS_16(f + 16) TOOFAST_PATTERNS_16(f + 32) TOOFAST_PATTERNS_16(f + 48)

inline __attribute__((always_inline)) void decode_by_pattern(uint8_t *table, Context &c, unsigned flags,
                                                             const uint8_t *&literal, uint8_t *out) {
    switch (flags) {
        TOOFAST_PATTERNS_64(0)
        TOOFAST_PATTERNS_64(64)
        TOOFAST_PATTERNS_64(128)
        TOOFAST_PATTERNS_64(192)
    }
}

#undef TOOFAST_PATTERN_INLINING
#undef TOOFAST_PATTERN
#undef TOOFAST_PATTERNS_4
#undef TOOFAST_PATTERNS_16
#undef TOOFAST_PATTERNS_64

// Eight predicted bytes: the table stays as it is.
inline void decode_predicted(const uint8_t *table, Context &c, uint8_t *out) {
    uint64_t word = 0;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; k++) {
        const uint32_t x = c.row(const_cast<uint8_t *>(table))[c.newer];
        word |= static_cast<uint64_t>(x) << (8 * k);
        c.advance(x);
    }
    memcpy(out, &word, 8);
}

// Eight literals: nothing waits for the table.
inline void decode_literals(uint8_t *table, Context &c, const uint8_t *&literal, uint8_t *out) {
    uint64_t word;
    memcpy(&word, literal, 8);
    literal += 8;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; k++) {
        const uint32_t x = static_cast<uint8_t>(word >> (8 * k));
        *c.slot(table) = static_cast<uint8_t>(x);
        c.advance(x);
    }
    memcpy(out, &word, 8);
}

// Whether the context repeats its own byte and the table predicts that byte again: then every
// predicted byte from here is that byte, and neither table nor context changes.
inline bool repeats_itself(const uint8_t *table, const Context &c) {
    return c.older == (c.newer & 0x7F) && table[(c.older << 8) + c.newer] == c.newer;
}

// The number of flag bytes of 0 from `from` on, up to `limit`.
inline uint64_t zero_flag_bytes(const uint8_t *flags, uint64_t from, uint64_t limit) {
    uint64_t j = from;
    while (limit - j >= 8) {
        uint64_t word;
        memcpy(&word, flags + j, 8);
        if (word != 0) {
            return j - from + static_cast<uint64_t>(__builtin_ctzll(word)) / 8;   // little-endian host
        }
        j += 8;
    }
    while (j < limit && flags[j] == 0) j++;
    return j - from;
}

}  // namespace

bool cf_toofast_decode(const void *body, uint64_t body_length, void *destination, uint64_t length) {
    const uint64_t flag_bytes = (length + 7) / 8;
    if (body_length < flag_bytes) {
        return false;
    }
    toofast_state_t state;
    toofast_state_init(&state, const_cast<void *>(body), body_length, length);
    const uint8_t *flags = static_cast<const uint8_t *>(body);
    const uint8_t *literal = state.literal_position;
    const uint8_t *const end = state.end;
    uint8_t *table = state.table;
    uint8_t *out = static_cast<uint8_t *>(destination);
    Context c{0, 0};

    const uint64_t whole = length / 8;
    const bool mostly_literals = body_length - flag_bytes > length / 2;
    uint64_t j = 0;
    while (j < whole && end - literal >= 8) {
        const unsigned f = flags[j];
        if (f == 0) {
            if (repeats_itself(table, c)) {
                const uint64_t run = zero_flag_bytes(flags, j, whole);
                memset(out, static_cast<int>(c.newer), 8 * run);
                out += 8 * run;
                j += run;
                continue;
            }
            decode_predicted(table, c, out);
        } else if (f == 0xFF) {
            decode_literals(table, c, literal, out);
        } else if (mostly_literals) {
            decode_selecting(table, c, f, literal, out);
        } else {
            decode_by_pattern(table, c, f, literal, out);
        }
        out += 8;
        j++;
    }

    // Byte by byte: the last few literals and the last, partial group.
    for (; j < flag_bytes; j++) {
        const unsigned f = flags[j];
        const unsigned count = length - 8 * j < 8 ? static_cast<unsigned>(length - 8 * j) : 8;
        for (unsigned k = 0; k < count; k++) {
            uint8_t *slot = c.slot(table);
            uint32_t x = *slot;
            if ((f >> k) & 1) {
                if (literal == end) return false;
                x = *literal++;
                *slot = static_cast<uint8_t>(x);
            }
            *out++ = static_cast<uint8_t>(x);
            c.advance(x);
        }
    }
    return true;
}
