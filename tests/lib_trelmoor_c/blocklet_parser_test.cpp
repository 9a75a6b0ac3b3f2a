// Parse functions: the registry, the parser object, the stage divisor, Veza5 (set-up, the
// four finders, cuts against an independent oracle, shift resistance) and Fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string.h>
#include <string>
#include <vector>

#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/pf_veza5.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "tests/lib_trelmoor_c/blocklets_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"

namespace {

// One set of lengths with the stage divisor expected for it and the three results expected from
// splitting that divisor; the rows stand in veza5_golden.inc.
struct Veza5GridRow {
    uint64_t minimum, mean, maximum, divisor, p, q, e;
};
struct Veza5StageRow {
    uint64_t divisor, p, q, e;
};
// What a whole stream must cut into at one setting: the first twelve piece lengths spelled out,
// then the number of pieces, their sum and a digest over the full list. A row needs a stream that
// gives at least twelve cuts.
struct Veza5GoldenCuts {
    uint64_t minimum, mean, maximum, count, total, digest;
    uint64_t first[12];
};

#include "tests/lib_trelmoor_c/veza5_golden.inc"

using Cuts = std::vector<uint64_t>;

using blocklets_test::Parser;

// Creates a parser and sets its three lengths one by one. Not for pf_fixed, whose minimum and
// maximum setters abort. A bad combination passes unnoticed here, because Veza5 and the MD5 parser
// check the lengths at the first parse.
Parser make_parser(blocklet_parser_function_t function, uint64_t minimum, uint64_t mean, uint64_t maximum) {
    Parser parser(blocklet_parser_create(function));
    blocklet_parser_set_minimum(parser.get(), minimum);
    blocklet_parser_set_mean(parser.get(), mean);
    blocklet_parser_set_maximum(parser.get(), maximum);
    return parser;
}

// Cuts a buffer from front to back by handing the parser whatever is left after each piece. The
// result holds piece lengths, not offsets, so callers add them up to find positions. Empty input
// gives an empty list.
Cuts cut_all(blocklet_parser_t *parser, const uint8_t *data, uint64_t length) {
    Cuts cuts;
    for (uint64_t start = 0; start < length;) {
        const uint64_t piece = blocklet_parser_parse(parser, data + start, length - start);
        EXPECT_GT(piece, 0u);
        // EXPECT_GT only records the failure, so without this break a piece of zero would leave
        // start in place and loop forever.
        if (piece == 0) {
            break;
        }
        cuts.push_back(piece);
        start += piece;
    }
    return cuts;
}

// The same seed gives the same bytes on each run, so failures can be repeated. Words are copied in
// the host's byte order.
std::vector<uint8_t> parser_random_bytes(uint64_t length, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(length);
    for (uint64_t i = 0; i < length; i += 8) {
        const uint64_t word = rng();
        // The last copy is shortened to what is left, or it would write past the vector: for
        // length 10 the second word gives only 2 bytes.
        memcpy(out.data() + i, &word, std::min<uint64_t>(8, length - i));
    }
    return out;
}

const blocklet_parser_function_t veza5_functions[] = {pf_veza5_01, pf_veza5_02, pf_veza5_03, pf_veza5_ck};

bool has_sse2() { return (cpu_features() & CPU_FEATURE_SSE2) != 0; }

// ---------------------------------------------------------------------------------------
// Registry

TEST(BlockletParserRegistry, KeysPickTheFirstAvailableRow) {
    const blocklet_parser_function_t veza5 = blocklet_parser_find_by_key(BP_KEY_VEZA5);
    // The SSE2 row stands before 02 in the registry, so the key resolves to 03 where the processor
    // has SSE2 and to 02 elsewhere.
    EXPECT_EQ(veza5, has_sse2() ? pf_veza5_03 : pf_veza5_02);
    EXPECT_EQ(blocklet_parser_find_by_key(BP_KEY_FIXED), pf_fixed);
    EXPECT_EQ(blocklet_parser_find_by_key(BP_KEY_MD5), pf_md5);
    EXPECT_EQ(blocklet_parser_find_by_key(BP_KEY_PLAYBACK_VEZA5), pf_playback);
    // No row has key 3, and BP_KEY_NONE is what an unknown name yields; both have to end in a null
    // function rather than in some default.
    EXPECT_EQ(blocklet_parser_find_by_key(3), nullptr);
    EXPECT_EQ(blocklet_parser_find_by_key(BP_KEY_NONE), nullptr);
}

TEST(BlockletParserRegistry, NamesAndImplementations) {
    EXPECT_EQ(blocklet_parser_key_from_name("veza5"), BP_KEY_VEZA5);
    EXPECT_EQ(blocklet_parser_key_from_name("MD5"), BP_KEY_MD5);
    EXPECT_EQ(blocklet_parser_key_from_name("fixed"), BP_KEY_FIXED);
    EXPECT_EQ(blocklet_parser_key_from_name("Playback_Veza5"), BP_KEY_PLAYBACK_VEZA5);
    // Only the name of a family turns into a key. An implementation name such as Veza5-02 does
    // not, although blocklet_parser_find_by_name below accepts both kinds, in either letter case.
    EXPECT_EQ(blocklet_parser_key_from_name("Veza5-02"), BP_KEY_NONE);
    EXPECT_EQ(blocklet_parser_key_from_name("Rabin"), BP_KEY_NONE);

    EXPECT_EQ(blocklet_parser_find_by_name("VEZA5"), blocklet_parser_find_by_key(BP_KEY_VEZA5));
    EXPECT_EQ(blocklet_parser_find_by_name("Veza5-02"), pf_veza5_02);
    EXPECT_EQ(blocklet_parser_find_by_name("veza5-ck"), pf_veza5_ck);
    EXPECT_EQ(blocklet_parser_find_by_name("Fixed-01"), pf_fixed);
    EXPECT_EQ(blocklet_parser_find_by_name("Playback_Veza5-01"), pf_playback);
    EXPECT_EQ(blocklet_parser_find_by_name("Veza5-04"), nullptr);
}

TEST(BlockletParserRegistry, RowsDescribeThemselves) {
    // The rows are listed in registry order, which is also the order of preference when several
    // rows share a key; moving a row changes what a lookup by key returns.
    struct Row {
        uint32_t key;
        const char *name, *implementation, *description;
    };
    const char veza5_text[] = "High-speed parser with settable blocklet lengths";
    const Row expected[] = {
        {0, "Fixed", "Fixed-01", "Fixed-length parser with settable blocklet lengths"},
        {5, "Veza5", "Veza5-03", veza5_text},
        {5, "Veza5", "Veza5-02", veza5_text},
        {5, "Veza5", "Veza5-01", veza5_text},
        {5, "Veza5", "Veza5-CK", veza5_text},
        {6, "MD5", "MD5-02", "MD5 based parser with settable blocklet lengths"},
        {7, "Playback_Veza5", "Playback_Veza5-01", "Playback parser simulating veza5 performance."},
    };
    // Has to be an ASSERT: the loop asks the registry for each expected row by index, so a shorter
    // registry must stop the test here.
    ASSERT_EQ(blocklet_parser_registry_count(), std::size(expected));
    for (uint64_t row = 0; row < std::size(expected); ++row) {
        uint32_t key;
        blocklet_parser_function_t function = blocklet_parser_registry_function(row, &key);
        // Each operation returns a uint64_t, and for the text operations that number is the
        // address of a C string. These operations need no state, hence the null context.
        const auto text = [&](uint32_t op) { return std::string(reinterpret_cast<const char *>(function(op, nullptr, nullptr, 0))); };
        EXPECT_EQ(key, expected[row].key) << row;
        EXPECT_EQ(function(BP_OP_IDENTIFY, nullptr, nullptr, 0), BP_IDENTITY);
        EXPECT_EQ(text(BP_OP_NAME), expected[row].name);
        EXPECT_EQ(text(BP_OP_IMPLEMENTATION), expected[row].implementation);
        EXPECT_EQ(text(BP_OP_DESCRIPTION), expected[row].description);
        EXPECT_EQ(blocklet_parser_is_available(function), function != pf_veza5_03 || has_sse2());
    }
}

// ---------------------------------------------------------------------------------------
// Parser objects

TEST(BlockletParserObject, DefaultLengthsAndAlignment) {
    struct Case {
        blocklet_parser_function_t function;
        uint64_t minimum, mean, maximum;
    };
    // The MD5 parser starts with a minimum of 128 where Veza5 has 512, and the fixed parser
    // reports its one length for minimum, mean and maximum alike.
    for (const Case &c : {Case{pf_veza5_03, 512, 2048, 8192}, Case{pf_veza5_ck, 512, 2048, 8192},
                          Case{pf_md5, 128, 2048, 8192}, Case{pf_fixed, 2048, 2048, 2048},
                          Case{pf_playback, 512, 2048, 8192}}) {
        Parser parser(blocklet_parser_create(c.function));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(parser.get()) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(parser->state) % 512, 0u);
        EXPECT_EQ(blocklet_parser_get_minimum(parser.get()), c.minimum) << blocklet_parser_get_implementation(parser.get());
        EXPECT_EQ(blocklet_parser_get_mean(parser.get()), c.mean);
        EXPECT_EQ(blocklet_parser_get_maximum(parser.get()), c.maximum);
    }
}

TEST(BlockletParserObject, ForStoreSetsTheLengthsEachFunctionTakes) {
    Parser veza5(blocklet_parser_create_for_store(BP_KEY_VEZA5, 8192, 16384, 32768));
    EXPECT_EQ(blocklet_parser_get_minimum(veza5.get()), 8192u);
    EXPECT_EQ(blocklet_parser_get_mean(veza5.get()), 16384u);
    EXPECT_EQ(blocklet_parser_get_maximum(veza5.get()), 32768u);
    // For the fixed parser only the mean counts: 8192 and 32768 are passed over and the maximum
    // reads back as 4096. Passing them on to its setters would abort.
    Parser fixed(blocklet_parser_create_for_store(BP_KEY_FIXED, 8192, 4096, 32768));
    EXPECT_EQ(blocklet_parser_get_maximum(fixed.get()), 4096u);
    EXPECT_DEATH(blocklet_parser_create_for_store(3, 512, 2048, 8192), "Unknown parser\\.");
}

// Has the signature of a parser function but answers BP_OP_IDENTIFY with 0 instead of BP_IDENTITY,
// and that answer is how a parser function is recognised.
uint64_t not_a_parser(uint32_t, void *, const void *, uint64_t) { return 0; }

TEST(BlockletParserObject, ChecksCatchDamage) {
    EXPECT_DEATH(blocklet_parser_check(nullptr), "Parser is NULL\\.");
    EXPECT_DEATH(blocklet_parser_create(not_a_parser), "Not a blocklet parser function\\.");
    Parser parser(blocklet_parser_create(pf_fixed));
    // Flipping one bit spoils the guard and the same XOR restores it. Each damage is undone before
    // the next, so that every death message can come from one cause only. The abort itself happens
    // in the child process of the death test.
    parser->head_guard ^= 1;
    EXPECT_DEATH(blocklet_parser_get_mean(parser.get()), "Mag1\\.");
    parser->head_guard ^= 1;
    parser->tail_guard ^= 1;
    EXPECT_DEATH(blocklet_parser_get_mean(parser.get()), "Mag2\\.");
    parser->tail_guard ^= 1;
    blocklet_parser_function_t saved = parser->function;
    parser->function = not_a_parser;
    EXPECT_DEATH(blocklet_parser_check(parser.get()), "Function\\.");
    parser->function = saved;
}

// ---------------------------------------------------------------------------------------
// Stage divisor and the two stages

TEST(StageDivisor, WorkedValues) {
    // Both divisors exceed mean minus minimum (1536 and 8192), because the maximum cuts long
    // blocklets short. If each position past the minimum passes with a chance of 1 in 1549, the
    // mean is about 512 + 1549 · (1 - e^(-7680/1549)) = 2050; the second row gives about 16386 in
    // the same way.
    EXPECT_EQ(blocklet_parser_stage_divisor(512, 2048, 8192), 1549u);
    EXPECT_EQ(blocklet_parser_stage_divisor(8192, 16384, 32768), 8713u);
}

TEST(StageDivisor, MatchesTheIndependentComputationOverAGrid) {
    for (const Veza5GridRow &row : veza5_grid) {
        EXPECT_EQ(blocklet_parser_stage_divisor(row.minimum, row.mean, row.maximum), row.divisor)
            << row.minimum << "/" << row.mean << "/" << row.maximum;
        uint64_t p, q, e;
        // Splits the divisor from the table rather than the computed one, so a wrong divisor does
        // not also show up as a wrong split.
        pf_veza5_split(row.divisor, &p, &q, &e);
        EXPECT_EQ(p, row.p);
        EXPECT_EQ(q, row.q);
        EXPECT_EQ(e, row.e);
    }
}

TEST(StageDivisor, OutOfRangeResultsFallBackToTheMeanMadePrime) {
    // mean = minimum + 1 drives the root to 1 (x infinite); a mean below the minimum makes x
    // useless too: both fall back to the mean, made prime.
    EXPECT_EQ(blocklet_parser_stage_divisor(64, 65, 100), 67u);
    // The prime may lie on either side of the mean: 256 goes up to 257, while 8000 further down
    // becomes 7993, which is nearer than 8009.
    EXPECT_EQ(blocklet_parser_stage_divisor(512, 256, 8192), 257u);
    // A mean of 0 stays 0 and is not turned into a prime. The set-up has to cope with such a
    // divisor, which TinyStageDivisorsParseWithoutDividingByZero exercises.
    EXPECT_EQ(blocklet_parser_stage_divisor(64, 0, 128), 0u);
    // A finite x above the maximum (238.5 > 128, 151049.5 > 8192) falls back too.
    EXPECT_EQ(blocklet_parser_stage_divisor(64, 120, 128), 127u);
    EXPECT_EQ(blocklet_parser_stage_divisor(512, 8000, 8192), 7993u);
}

// In these rows e is the divisor over q, rounded down, and p is a prime close to e: 8713 / 3 gives
// e = 2904 and p = 2903, and 2903 · 3 = 8709 keeps the combined chance close to 1 in 8713. For
// 4099 there is one stage and p is held at 4095, which is not prime.
TEST(VezaStages, TableOfTheSplit) {
    struct Case {
        uint64_t divisor, p, q, e;
    };
    // Hand-worked rows: no second stage up to 4099; the stage-1 divisor stays below 4096.
    for (const Case &c : {Case{1549, 1549, 1, 1549}, Case{8713, 2903, 3, 2904}, Case{4099, 4095, 1, 4099},
                          Case{4100, 2053, 2, 2050}}) {
        uint64_t p, q, e;
        pf_veza5_split(c.divisor, &p, &q, &e);
        EXPECT_EQ(p, c.p) << c.divisor;
        EXPECT_EQ(q, c.q) << c.divisor;
        EXPECT_EQ(e, c.e) << c.divisor;
    }
    for (const Veza5StageRow &row : veza5_stages) {
        uint64_t p, q, e;
        pf_veza5_split(row.divisor, &p, &q, &e);
        EXPECT_EQ(p, row.p) << row.divisor;
        EXPECT_EQ(q, row.q) << row.divisor;
        EXPECT_EQ(e, row.e) << row.divisor;
        EXPECT_GE(q, 1u) << "never a division by zero";
    }
}

// The vector finder replaces the remainder by a multiplication, an addition and a comparison in 16
// bits. This compares the two tests for each of the 65536 window values and each odd p in range,
// so a wrong constant cannot hide. Even divisors are left out, since they have no inverse modulo
// 65536, on which a remainder test by multiplication rests.
TEST(VezaStages, LaneTestEqualsTableTestForEveryOddP) {
    for (uint64_t p = 3; p <= VEZA5_LARGEST_P; p += 2) {
        uint16_t a, b, c;
        pf_veza5_lane_constants(p, &a, &b, &c);
        uint64_t wrong = 0;
        for (uint32_t h = 0; h < 65536; ++h) {
            // The casts reproduce what a 16-bit lane does: the sum keeps its low 16 bits and is
            // then read as signed, because SSE2 compares 16-bit lanes for greater-than only as
            // signed numbers.
            const bool lane = static_cast<int16_t>(c) < static_cast<int16_t>(static_cast<uint16_t>(h * a + b));
            wrong += lane != (h % p == 1);
        }
        ASSERT_EQ(wrong, 0u) << "p = " << p;
    }
}

// ---------------------------------------------------------------------------------------
// Veza5 set-up and the finders

// A Veza5 state with a chosen stage-1 divisor, to drive the finders directly.
class VezaState {
public:
    // Fills in by hand what the finders need, without going through a parse: the table for
    // look-ups, p itself, and the lane constants repeated over eight 16-bit lanes. With q = 1
    // there is no second stage to consider. The object owns both aligned blocks.
    explicit VezaState(uint64_t p) {
        state_ = static_cast<pf_veza5_state_t *>(mem_aligned_alloc(VEZA5_STATE_SIZE, 512));
        memset(state_, 0, VEZA5_STATE_SIZE);
        state_->table = static_cast<uint8_t *>(mem_aligned_alloc(VEZA5_TABLE_SIZE, VEZA5_TABLE_SIZE));
        state_->p = p;
        state_->q = 1;
        for (uint32_t h = 0; h < 65536; ++h) {
            // One byte for each possible 16-bit window value, 1 where that value passes stage 1.
            // With p = 3 the entries 1, 4, 7 and so on are set.
            state_->table[h] = h % p == 1;
        }
        uint16_t a, b, c;
        pf_veza5_lane_constants(p, &a, &b, &c);
        for (int lane = 0; lane < 8; ++lane) {
            state_->lane_a[lane] = a;
            state_->lane_b[lane] = b;
            state_->lane_c[lane] = c;
        }
    }
    ~VezaState() {
        // The table goes first, because its address is stored in the state block.
        mem_aligned_free(state_->table);
        mem_aligned_free(state_);
    }
    const pf_veza5_state_t *get() const { return state_; }

private:
    pf_veza5_state_t *state_;
};

// The definition of a stage-1 hit written out plainly, as the yardstick for the optimised finders.
// The window is the 16 bytes before i, not the byte at i, so start must be at least 16. Without a
// hit the answer is available, the end of the data.
uint64_t literal_find(uint64_t p, const uint8_t *data, uint64_t start, uint64_t available) {
    for (uint64_t i = start; i < available; ++i) {
        uint32_t w = 0;
        for (uint64_t k = 1; k <= 16; ++k) {
            // The nearest byte has weight 1 and the one 16 back has weight 32768. The sum is at
            // most 255 · 65535, which fits in 32 bits, so masking to 16 bits afterwards loses
            // nothing that counts.
            w += static_cast<uint32_t>(data[i - k]) << (k - 1);
        }
        if ((w & 0xFFFF) % p == 1) {
            return i;
        }
    }
    return available;
}

TEST(VezaFinders, WindowValueOfARepeatedByte) {
    std::vector<uint8_t> bytes(32);
    for (uint32_t b = 0; b < 256; ++b) {
        std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(b));
        // The sixteen weights add up to 65535, which is -1 modulo 65536, so a run of b gives -b: a
        // run of 3s gives 65533. The outer remainder is there for b = 0, where 65536 has to become
        // 0.
        EXPECT_EQ(pf_veza5_window(bytes.data(), 20), (65536 - b) % 65536) << b;
    }
}

TEST(VezaFinders, AllAgreeAtEveryAlignmentAndLength) {
    // Small divisors give hits every few bytes, so every lane, every step and every tail of the
    // finders gets to answer; large ones give long runs without a hit.
    const std::vector<uint8_t> source = parser_random_bytes(4096 + 64, 11);
    // The same bytes squeezed into the letters a to h, so that the finders also see input with
    // little variety, as in text.
    const std::vector<uint8_t> letters = [&] {
        std::vector<uint8_t> out(source);
        for (uint8_t &b : out) {
            b = static_cast<uint8_t>('a' + (b & 7));
        }
        return out;
    }();
    for (uint64_t p : {3u, 5u, 7u, 13u, 31u, 257u, 1549u, 2903u, 4095u}) {
        VezaState state(p);
        for (const std::vector<uint8_t> *input : {&source, &letters}) {
            // Sixteen consecutive offsets cover each position of the data relative to a 16-byte
            // boundary, wherever the vector's own storage begins.
            for (uint64_t offset = 0; offset < 16; ++offset) {
                const uint8_t *data = input->data() + offset;
                // The starts are 16, 23, 30 and 37. A start below 16 would make the window reach
                // before the data.
                for (uint64_t start = 16; start < 40; start += 7) {
                    // Length 0 is included: nothing may be searched then, and the answer is start
                    // itself. The lengths up to 80 take the finders through several vector steps
                    // with each possible remainder.
                    for (uint64_t length = 0; length <= 80; ++length) {
                        const uint64_t available = start + length;
                        const uint64_t expected = literal_find(p, data, start, available);
                        ASSERT_EQ(pf_veza5_find_01(state.get(), data, start, available), expected)
                            << "p " << p << " offset " << offset << " start " << start << " available " << available;
                        ASSERT_EQ(pf_veza5_find_02(state.get(), data, start, available), expected);
                        if (has_sse2()) {
                            ASSERT_EQ(pf_veza5_find_03(state.get(), data, start, available), expected);
                        }
                        ASSERT_EQ(pf_veza5_find_ck(state.get(), data, start, available), expected);
                    }
                }
                // One search over nearly the whole buffer, for the long stretches without a hit
                // that 80 bytes seldom show at the large divisors.
                const uint64_t available = input->size() - offset;
                const uint64_t expected = literal_find(p, data, 16, available);
                ASSERT_EQ(pf_veza5_find_02(state.get(), data, 16, available), expected) << p;
                if (has_sse2()) {
                    ASSERT_EQ(pf_veza5_find_03(state.get(), data, 16, available), expected) << p;
                }
            }
        }
    }
}

TEST(VezaFinders, RepeatedByteHitsEverywhereOrNowhere) {
    // With p = 3 the window value 65533 of a run of 3s is 1 mod 3: every position passes.
    VezaState state(3);
    std::vector<uint8_t> threes(256, 3), fours(256, 4);
    EXPECT_EQ(pf_veza5_find_03(state.get(), threes.data(), 100, 256), 100u);
    EXPECT_EQ(pf_veza5_find_02(state.get(), threes.data(), 101, 256), 101u);
    // A run of 4s gives the window value 65532, a multiple of 3, so no position passes and the
    // finder returns the end of the data, 256.
    EXPECT_EQ(pf_veza5_find_01(state.get(), fours.data(), 16, 256), 256u);
    EXPECT_EQ(pf_veza5_find_03(state.get(), fours.data(), 16, 256), 256u);
}

class Veza5Parse : public ::testing::TestWithParam<blocklet_parser_function_t> {};

TEST_P(Veza5Parse, ContractAtTheEdges) {
    Parser parser(blocklet_parser_create(GetParam()));
    const std::vector<uint8_t> zeros(40000, 0);
    // Up to and including the minimum of 512 there is no place to cut, so the whole input comes
    // back as one piece, and 0 bytes give 0.
    for (uint64_t n : {0u, 1u, 8u, 9u, 11u, 12u, 100u, 511u, 512u}) {
        EXPECT_EQ(blocklet_parser_parse(parser.get(), zeros.data(), n), n);
    }
    // Zeros never pass stage 1: maximum-length blocklets, the last one the rest.
    EXPECT_EQ(blocklet_parser_parse(parser.get(), zeros.data(), 513), 513u);
    EXPECT_EQ(blocklet_parser_parse(parser.get(), zeros.data(), 8192), 8192u);
    EXPECT_EQ(cut_all(parser.get(), zeros.data(), zeros.size()), (Cuts{8192, 8192, 8192, 8192, 7232}));

    const std::vector<uint8_t> noise = parser_random_bytes(1 << 20, 5);
    // Offering 9000 bytes, more than the maximum of 8192, means that the end of the data cannot
    // explain a piece that is too short or too long. The loop bound keeps those 9000 bytes inside
    // the buffer.
    for (uint64_t start = 0; start < noise.size() - 9000; start += 977) {
        const uint64_t piece = blocklet_parser_parse(parser.get(), noise.data() + start, 9000);
        ASSERT_GE(piece, 512u);
        ASSERT_LE(piece, 8192u);
    }
}

// The set-up is lazy: a setter only clears ready, and the next parse derives the table and
// divisors. Changing the lengths twice shows that values from the first setting do not survive
// into the second.
TEST_P(Veza5Parse, SettingALengthRedoesTheSetUp) {
    Parser parser(blocklet_parser_create(GetParam()));
    auto *state = static_cast<pf_veza5_state_t *>(parser->state);
    blocklet_parser_set_minimum(parser.get(), 8192);
    blocklet_parser_set_mean(parser.get(), 16384);
    blocklet_parser_set_maximum(parser.get(), 32768);
    EXPECT_EQ(state->ready, 0);
    EXPECT_EQ(state->p, 0u) << "nothing derived before the first parse";
    const std::vector<uint8_t> noise = parser_random_bytes(65536, 9);
    blocklet_parser_parse(parser.get(), noise.data(), noise.size());
    EXPECT_EQ(state->ready, 1);
    // The lengths 8192/16384/32768 give the divisor 8713, which splits into 2903 and 3, so this
    // setting uses the second stage. The default lengths further down give 1549 with q = 1 and do
    // not.
    EXPECT_EQ(state->p, 2903u);
    EXPECT_EQ(state->q, 3u);
    blocklet_parser_set_minimum(parser.get(), 512);
    blocklet_parser_set_mean(parser.get(), 2048);
    blocklet_parser_set_maximum(parser.get(), 8192);
    EXPECT_EQ(state->ready, 0);
    blocklet_parser_parse(parser.get(), noise.data(), noise.size());
    EXPECT_EQ(state->p, 1549u);
    EXPECT_EQ(state->q, 1u);
}

TEST_P(Veza5Parse, TinyStageDivisorsParseWithoutDividingByZero) {
    // Means below 5 lie outside the store's rules; they give one stage and p = 3, and every
    // finder still agrees.
    const std::vector<uint8_t> noise = parser_random_bytes(1 << 16, 21);
    for (uint64_t mean : {0u, 1u, 2u, 3u, 4u}) {
        Parser parser = make_parser(GetParam(), 64, mean, 128);
        Parser reference = make_parser(pf_veza5_01, 64, mean, 128);
        EXPECT_EQ(cut_all(parser.get(), noise.data(), noise.size()), cut_all(reference.get(), noise.data(), noise.size()))
            << mean;
        // Read after the parse above, because p is still 0 before it.
        EXPECT_GE(static_cast<pf_veza5_state_t *>(parser->state)->p, 3u);
    }
}

// The suffix of each test is the implementation name without its first six characters, so Veza5-CK
// becomes CK. The hyphen has to go because GoogleTest allows only letters, digits and underscores
// in these names.
INSTANTIATE_TEST_SUITE_P(Implementations, Veza5Parse, ::testing::ValuesIn(veza5_functions),
                         [](const auto &info) { return std::string(reinterpret_cast<const char *>(info.param(BP_OP_IMPLEMENTATION, nullptr, nullptr, 0))).substr(6); });

TEST(Veza5SetUp, LengthChecks) {
    const std::vector<uint8_t> bytes(1 << 16);
    struct Case {
        uint64_t minimum, mean, maximum;
        std::vector<std::string> messages;
    };
    // Each case breaks one rule, except 16, which fails both checks on the minimum: 63 is too
    // small, 20971521 is one above 20 MiB, and three equal lengths leave no room between minimum
    // and maximum.
    for (const Case &c : {Case{63, 200, 400, {"Min."}}, Case{16, 200, 400, {"Min.", "Min2."}},
                          Case{512, 2048, 20971521, {"Max."}}, Case{4096, 4096, 4096, {"MM."}}}) {
        Parser parser = make_parser(pf_veza5_02, c.minimum, c.mean, c.maximum);
        // These checks report through a handler instead of ending the process, so the recorder
        // must be in place before the parse that runs the set-up. The messages are compared in
        // order.
        trelmoor_test::RecordingHandler handler;
        blocklet_parser_parse(parser.get(), bytes.data(), 100000 < bytes.size() ? 100000 : bytes.size());
        EXPECT_EQ(trelmoor_test::RecordingHandler::messages(), c.messages) << c.minimum << "/" << c.maximum;
    }
    EXPECT_DEATH(pf_veza5_dispatch(4, BP_OP_IDENTIFY, nullptr, nullptr, 0), "Veza5: Invalid implementation type 4");
    // The text contains the number of the operation, so this also pins the value of
    // BP_OP_GET_MEAN.
    EXPECT_DEATH(pf_veza5_02(BP_OP_GET_MEAN, nullptr, nullptr, 0), "p_context can not be NULL for operation 4437");
    Parser parser(blocklet_parser_create(pf_veza5_02));
    EXPECT_DEATH(pf_veza5_02(12345, parser->state, nullptr, 0), "Veza5-02: Unknown operation argument\\.");
}

// A stage-1 hit whose CRC fails moves the search on by one position, not past the window: a
// cut eight bytes later is found.
TEST(Veza5SecondStage, FailedCrcMovesOnByOnePosition) {
    // The lengths used here give q = 3, so a cut needs both a window hit and a CRC that leaves 1
    // modulo 3. The given p and q are those of the split of 8713.
    const uint64_t minimum = 8192, maximum = 32768, p = 2903, q = 3;
    // Not every random stream can be shaped as needed, so seeds are tried until one works, and the
    // test ends with that one.
    for (uint32_t seed = 1; seed < 50; ++seed) {
        std::vector<uint8_t> data = parser_random_bytes(maximum + 64, seed);
        const auto window = [&](uint64_t i) { return pf_veza5_window(data.data(), i); };
        // The CRC covers the same 16 bytes as the window, those just before i.
        const auto crc_passes = [&](uint64_t i) { return trm_crc32_buffer(data.data() + i - 16, 16) % q == 1; };
        const auto both = [&](uint64_t i) { return window(i) % p == 1 && crc_passes(i); };
        // The first stage-1 hit must fail the CRC.
        uint64_t hit = minimum;
        // Looks for the first stage-1 hit from the minimum on, where the parser may first cut.
        // Stopping 8 short of the maximum leaves room for the second cut before the forced one.
        while (hit + 8 < maximum && window(hit) % p != 1) {
            ++hit;
        }
        if (hit + 8 >= maximum || crc_passes(hit)) {
            continue;
        }
        // Rewrite the 8 bytes at the hit so that the position 8 bytes on passes both stages
        // and none in between does: w(hit + 8) = 256·w(hit) + Σ b[hit + t]·2^(7 - t).
        bool made = false;
        // Walks through the window values that leave 1 modulo p: 1, 2904, 5807 and so on. Each
        // gives other bytes and with them another CRC, so another chance to pass the second stage.
        for (uint64_t v = 1; v < 65536 && !made; v += p) {
            // What the eight new bytes must add to reach v. The window at hit lies wholly before
            // them, so rewriting them leaves the hit and its failing CRC as they were. Adding
            // 65536 first keeps the unsigned subtraction from wrapping.
            uint64_t rest = (v + 65536 - (256 * window(hit)) % 65536) % 65536;
            // The eight weights add up to 255 and a byte holds at most 255, so 65025 is the
            // largest sum the bytes can make.
            if (rest > 255u * 255u) {
                continue;
            }
            for (uint64_t t = 0; t < 8; ++t) {
                const uint64_t weight = uint64_t{1} << (7 - t);
                // Takes as much as possible from the heaviest weight down, which brings any rest
                // within the limit to zero: 1000 becomes the bytes 7, 1, 1, 0, 1, 0, 0, 0, that is
                // 896 + 64 + 32 + 8.
                const uint64_t b = std::min<uint64_t>(255, rest / weight);
                data[hit + t] = static_cast<uint8_t>(b);
                rest -= b * weight;
            }
            // The bytes secure only stage 1 at the new position; whether the CRC passes there is
            // luck and has to be checked.
            made = rest == 0 && both(hit + 8);
            for (uint64_t i = hit + 1; i < hit + 8 && made; ++i) {
                made = !both(i);
            }
        }
        if (!made) {
            continue;
        }
        for (blocklet_parser_function_t function : veza5_functions) {
            Parser parser = make_parser(function, minimum, 16384, maximum);
            // No position before hit passes stage 1, and none from hit up to hit + 7 passes both,
            // so hit + 8 is the first valid cut. A search that skipped a whole 16-byte window
            // after the failed CRC would miss it.
            EXPECT_EQ(blocklet_parser_parse(parser.get(), data.data(), data.size()), hit + 8)
                << blocklet_parser_get_implementation(parser.get());
        }
        return;
    }
    FAIL() << "no stream with a failing first hit was found";
}

// ---------------------------------------------------------------------------------------
// The seeded stream against the oracle's cut lists.

// The oracle's stream (splitmix64 from the stream's seed): segments of random bytes, zeros,
// 16 letters or one repeated byte.
std::vector<uint8_t> oracle_stream() {
    std::vector<uint8_t> out;
    out.reserve(veza5_stream_length);
    kestran::test::SampleRandom random(veza5_stream_seed);
    // Draws one word for each 8 bytes begun and drops the unused part of the last, so 10 bytes
    // cost two draws. The number of draws matters: one more or fewer would change everything that
    // follows in the stream.
    const auto append_random = [&](uint64_t length, bool letters) {
        for (uint64_t done = 0; done < length; done += 8) {
            const uint64_t word = random.next();
            for (uint64_t k = 0; k < 8 && done + k < length; ++k) {
                const uint8_t b = static_cast<uint8_t>(word >> (8 * k));
                // The low four bits choose one of the letters a to p.
                out.push_back(letters ? static_cast<uint8_t>(0x61 + (b & 15)) : b);
            }
        }
    };
    while (out.size() < veza5_stream_length) {
        // One draw decides the whole segment: the low three bits its kind, bits 8 to 25 its
        // length, bits 40 to 47 the repeated byte. The value 0x2A0000000907 is kind 7 with length
        // 10, so ten bytes of 0x2A.
        const uint64_t r = random.next();
        const uint64_t kind = r % 8;
        // Lengths run from 1 to 262144, never 0, so the loop always moves on, and the last segment
        // is clipped so that the stream ends exactly at its set length.
        const uint64_t piece = std::min<uint64_t>(1 + (r >> 8) % 262144, veza5_stream_length - out.size());
        if (kind <= 4) {
            append_random(piece, false);
        } else if (kind == 5) {
            out.insert(out.end(), piece, 0);
        } else if (kind == 6) {
            append_random(piece, true);
        } else {
            out.insert(out.end(), piece, static_cast<uint8_t>(r >> 40));
        }
    }
    return out;
}

// FNV-1a over the cut lengths, each fed as eight bytes from the lowest up, so the digest does not
// depend on the host's byte order. It depends on the order of the cuts, which their count and sum
// do not.
uint64_t fnv1a64(const Cuts &cuts) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint64_t cut : cuts) {
        for (int k = 0; k < 8; ++k) {
            h = (h ^ ((cut >> (8 * k)) & 0xFF)) * 0x100000001B3ull;
        }
    }
    return h;
}

TEST(Veza5Golden, EveryImplementationCutsTheSeededStreamAsTheOracleDoes) {
    const std::vector<uint8_t> stream = oracle_stream();
    ASSERT_EQ(stream.size(), veza5_stream_length);
    for (const Veza5GoldenCuts &golden : veza5_golden_cuts) {
        for (blocklet_parser_function_t function : veza5_functions) {
            Parser parser = make_parser(function, golden.minimum, golden.mean, golden.maximum);
            const Cuts cuts = cut_all(parser.get(), stream.data(), stream.size());
            const std::string where = std::string(blocklet_parser_get_implementation(parser.get())) + " at " +
                                      std::to_string(golden.minimum) + "/" + std::to_string(golden.mean) + "/" +
                                      std::to_string(golden.maximum);
            // Must stop the test, because the next check copies twelve elements from the front of
            // the list.
            ASSERT_GE(cuts.size(), 12u) << where;
            // Compared first since a mismatch prints the actual lengths, while a wrong digest says
            // only that something differs.
            EXPECT_EQ(Cuts(cuts.begin(), cuts.begin() + 12), Cuts(golden.first, golden.first + 12)) << where;
            EXPECT_EQ(cuts.size(), golden.count) << where;
            uint64_t total = 0;
            for (uint64_t c : cuts) {
                total += c;
            }
            EXPECT_EQ(total, golden.total) << where;
            EXPECT_EQ(fnv1a64(cuts), golden.digest) << where;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Shift resistance: after an insertion or a deletion, the blocklets away from the edit are
// found again.

TEST(Veza5Shift, InsertionsAndDeletionsDisturbOnlyTheirNeighbourhood) {
    const std::vector<uint8_t> original = parser_random_bytes(8 << 20, 77);
    std::mt19937_64 rng(78);
    for (const Veza5GoldenCuts &setting : veza5_golden_cuts) {
        Parser parser = make_parser(blocklet_parser_find_by_key(BP_KEY_VEZA5), setting.minimum, setting.mean,
                                    setting.maximum);
        // Gathers the blocklets by content with a count for each, not by position, because an edit
        // moves everything behind it.
        const auto blocklets = [&](const std::vector<uint8_t> &data) {
            std::map<std::string, int> found;
            uint64_t start = 0;
            for (uint64_t piece : cut_all(parser.get(), data.data(), data.size())) {
                found[std::string(reinterpret_cast<const char *>(data.data() + start), piece)]++;
                start += piece;
            }
            return found;
        };
        const auto before = blocklets(original);
        for (int edit = 0; edit < 6; ++edit) {
            std::vector<uint8_t> changed(original);
            // The edit falls between 1000000 and 7291455 in 8388608 bytes, so even the longest
            // deletion ends well inside the data and there are blocklets on both sides.
            const uint64_t at = 1000000 + rng() % (6 << 20);
            const uint64_t bytes = 1 + rng() % 100;
            // Even rounds insert 1 to 100 random bytes, odd rounds delete as many.
            if (edit % 2 == 0) {
                const std::vector<uint8_t> extra = parser_random_bytes(bytes, static_cast<uint32_t>(edit));
                changed.insert(changed.begin() + at, extra.begin(), extra.end());
            } else {
                changed.erase(changed.begin() + at, changed.begin() + at + bytes);
            }
            uint64_t total = 0, again = 0;
            for (const auto &[content, count] : blocklets(changed)) {
                total += count;
                if (before.count(content)) {
                    again += count;
                }
            }
            // The edited blocklet and at most its neighbours change.
            EXPECT_GE(again + 3, total) << setting.minimum << " edit " << edit;
            // Keeps the figures in the test report, so that a slow drift shows even while the
            // check passes.
            RecordProperty("found_again_" + std::to_string(setting.minimum) + "_" + std::to_string(edit),
                           std::to_string(again) + "/" + std::to_string(total));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Fixed

TEST(FixedParser, CutsEveryBlockletToOneLength) {
    Parser parser(blocklet_parser_create(pf_fixed));
    const std::vector<uint8_t> bytes(10000, 0x5A);
    EXPECT_EQ(cut_all(parser.get(), bytes.data(), bytes.size()), (Cuts{2048, 2048, 2048, 2048, 1808}));
    blocklet_parser_set_mean(parser.get(), 100);
    // Offers only the first 1000 bytes, which 100 divides exactly, so no empty or short piece may
    // follow the tenth.
    const Cuts hundreds = cut_all(parser.get(), bytes.data(), 1000);
    // The round brackets mean ten elements of 100; braces would make a list of the two numbers 10
    // and 100.
    EXPECT_EQ(hundreds, Cuts(10, 100));
    EXPECT_DEATH(blocklet_parser_set_mean(parser.get(), 63), "pf_fixed: Blocklet size too small\\.");
    EXPECT_DEATH(blocklet_parser_set_minimum(parser.get(), 100), "pf_fixed: Cannot set minimum length\\.");
    EXPECT_DEATH(blocklet_parser_set_maximum(parser.get(), 100), "pf_fixed: Cannot set maximum length\\.");
    EXPECT_DEATH(pf_fixed(1, parser->state, nullptr, 0), "pf_fixed: Unknown operation argument\\.");
}

// ---------------------------------------------------------------------------------------
// MD5-based

TEST(Md5Parser, CutsWhereTheDigestOfTheNextSixteenBytesIsOneModuloD) {
    Parser parser(blocklet_parser_create(pf_md5));
    const uint64_t divisor = blocklet_parser_stage_divisor(128, 2048, 8192);
    // The reference test for one position: the first eight digest bytes read as a big-endian
    // number must leave 1 modulo the divisor. It reads 16 bytes from the position onwards, so the
    // caller must make sure they exist.
    const auto passes = [&](const uint8_t *at) {
        uint8_t digest[16];
        sf_md5_buffer(at, 16, digest);
        uint64_t value = 0;
        for (int k = 0; k < 8; ++k) {
            value = value << 8 | digest[k];
        }
        return value % divisor == 1;
    };
    const std::vector<uint8_t> data = parser_random_bytes(1 << 17, 31);
    uint64_t start = 0, cuts_found = 0;
    for (uint64_t piece : cut_all(parser.get(), data.data(), data.size())) {
        const uint64_t available = data.size() - start;
        ASSERT_GE(piece, std::min<uint64_t>(128, available));
        ASSERT_LE(piece, 8192u);
        // The last position with 16 bytes behind it is available - 16, so the bound is one more.
        // With fewer than 15 bytes left the subtraction wraps and end becomes 8192, but the loop
        // below still does not run, since the piece is then shorter than 128.
        const uint64_t end = std::min<uint64_t>(available - 15, 8192);
        // Checks that the parser passed over no earlier cut; the check after it covers the
        // opposite error, a cut where the digest does not pass.
        for (uint64_t i = 128; i < std::min(piece, end); ++i) {
            ASSERT_FALSE(passes(data.data() + start + i)) << "an earlier cut at " << start + i;
        }
        // A piece that reaches the maximum or the end of the data is cut without a hit, so only
        // shorter ones must show one.
        if (piece < std::min<uint64_t>(available, 8192)) {
            ASSERT_TRUE(passes(data.data() + start + piece)) << "the window starts at the cut";
            ++cuts_found;
        }
        start += piece;
    }
    // Keeps the checks above from passing on a stream with hardly any real cuts. At a mean of
    // 2048, 131072 bytes give about 64 pieces.
    EXPECT_GT(cuts_found, 20u);
    // With 143 bytes only 15 remain after the minimum, one too few for a digest window, so
    // everything comes back as one piece.
    EXPECT_EQ(blocklet_parser_parse(parser.get(), data.data(), 143), 143u) << "below the minimum + 16";
    EXPECT_EQ(blocklet_parser_parse(parser.get(), data.data(), 100), 100u);
    // Each set breaks a single limit: a minimum of 63, a maximum one above 102400, a mean only 63
    // above the minimum, and a mean only 63 below the maximum.
    for (auto [minimum, mean, maximum] : {std::tuple{63, 2048, 8192}, std::tuple{128, 2048, 102401},
                                          std::tuple{128, 191, 8192}, std::tuple{128, 8129, 8192}}) {
        Parser bad = make_parser(pf_md5, minimum, mean, maximum);
        // Setting such lengths succeeds; the refusal comes with the first parse, so only that call
        // stands inside the death test.
        EXPECT_DEATH(blocklet_parser_parse(bad.get(), data.data(), data.size()),
                     "pf_md5: illegal blocklet length parameters\\.");
    }
    EXPECT_DEATH(pf_md5(12345, parser->state, nullptr, 0), "pf_md5: Unknown operation argument\\.");
}

}  // namespace
