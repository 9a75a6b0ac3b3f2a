// Tests of the MT19937 generator and its draws, and of the seed material.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_random.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using trelmoor_test::RecordingHandler;

TEST(Random, NeverSeededGivesTheReferenceSequenceOf5489) {
    trm_random_t g;
    trm_random_initialise(&g, 0);
    // Marks the generator as never seeded after it has been initialised. Initialising comes first
    // because it also sets up the guard word that the draws check; the next draw then falls back
    // to the default seed 5489.
    g.index = TRM_RANDOM_UNSEEDED;
    EXPECT_EQ(trm_random_next(&g), 3499211612u);
    EXPECT_EQ(trm_random_next(&g), 581869302u);
    EXPECT_EQ(trm_random_next(&g), 3890346734u);
    // The standard library's mt19937 uses the same default seed; its 10000th output is fixed
    // by the C++ standard.
    std::mt19937 reference;
    // Skips the three outputs already compared above, which puts both generators at the same
    // position.
    reference.discard(3);
    // Covers outputs 4 to 9999, so the draw after the loop is the 10000th.
    for (int i = 3; i < 9999; i++) {
        ASSERT_EQ(trm_random_next(&g), reference()) << i;
    }
    EXPECT_EQ(trm_random_next(&g), 4123659995u);
    trm_random_finalise(&g);
}

TEST(Random, SeedingByArrayGivesThePublishedTestSequence) {
    trm_random_t g;
    const uint32_t key[4] = {0x123, 0x234, 0x345, 0x456};
    trm_random_initialise_array(&g, key, 4);
    const uint32_t expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
    for (uint32_t e : expected) {
        EXPECT_EQ(trm_random_u32(&g), e);
    }
    trm_random_finalise(&g);
    // The object is on the stack and can still be read after finalising. Its guards then hold the
    // dead marks in place of the live ones, and the index is back at 0.
    EXPECT_EQ(g.head_guard, TRM_RANDOM_DEAD_HEAD);
    EXPECT_EQ(g.tail_guard, TRM_RANDOM_DEAD_TAIL);
    EXPECT_EQ(g.index, 0u);
}

TEST(Random, SixtyFourBitSeedIsTheKeyHighWordFirst) {
    const uint64_t seed = 0x0123456789ABCDEFull;
    trm_random_t *a = trm_random_create(seed);
    trm_random_t b;
    const uint32_t key[2] = {0x01234567u, 0x89ABCDEFu};
    trm_random_initialise_array(&b, key, 2);
    trm_random_t *c = trm_random_create(seed);
    for (int i = 0; i < 1000; i++) {
        // Drawn once and kept, because a second call for the second comparison would move the
        // generator on.
        const uint32_t x = trm_random_u32(a);
        ASSERT_EQ(x, trm_random_u32(&b));
        ASSERT_EQ(x, trm_random_u32(c));
    }
    // Reseeding restarts the sequence.
    trm_random_reseed(a, seed);
    // Starts the comparison generator again from the same key, since it too has made 1000 draws.
    trm_random_initialise_array(&b, key, 2);
    EXPECT_EQ(trm_random_u32(a), trm_random_u32(&b));
    trm_random_destroy(a);
    trm_random_destroy(c);
    trm_random_finalise(&b);
}

TEST(Random, Draws) {
    trm_random_t g, h;
    trm_random_initialise(&g, 42);
    trm_random_initialise(&h, 42);
    for (int i = 0; i < 100; i++) {
        // The range runs from 1 to its argument, both included, so an argument of 1 leaves a
        // single result. The draws below subtract 1 to get values from 0 to 255.
        EXPECT_EQ(trm_random_uniform(&g, 1), 1u);
    }
    std::map<uint64_t, int> seen;
    // On average each of the 256 values comes up about 78 times. The seed is fixed, so the outcome
    // is the same in each run.
    for (int i = 0; i < 20000; i++) {
        seen[trm_random_uniform(&g, 256) - 1]++;
    }
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(seen.begin()->first, 0u);
    EXPECT_EQ(seen.rbegin()->first, 255u);
    for (int i = 0; i < 1000; i++) {
        const double r = trm_random_real(&g);
        ASSERT_GT(r, 0.0);
        ASSERT_LT(r, 1.0);
    }

    // fill_fast over 7 bytes: one 32-bit output, least significant byte first, then three
    // uniform bytes.
    trm_random_initialise(&g, 7);
    // The second generator gets the same seed and repeats each draw by hand, so it must draw in
    // the same order as the first. One draw too many would put all later comparisons out of step.
    trm_random_initialise(&h, 7);
    uint8_t bytes[7];
    trm_random_fill_fast(&g, bytes, 7);
    const uint32_t first = trm_random_u32(&h);
    EXPECT_EQ(bytes[0], (uint8_t)first);
    EXPECT_EQ(bytes[3], (uint8_t)(first >> 24));
    for (int i = 4; i < 7; i++) {
        EXPECT_EQ(bytes[i], (uint8_t)(trm_random_uniform(&h, 256) - 1));
    }
    // u64: eight uniform bytes, the first drawn the least significant.
    const uint64_t v = trm_random_u64(&g);
    uint64_t expected = 0;
    // The draw for i = 0 fills bits 0 to 7 and the one for i = 7 fills bits 56 to 63.
    for (int i = 0; i < 8; i++) expected |= (trm_random_uniform(&h, 256) - 1) << (8 * i);
    EXPECT_EQ(v, expected);
    EXPECT_EQ(trm_random_bool(&g), trm_random_uniform(&h, 2) == 1);
    trm_random_finalise(&g);
    trm_random_finalise(&h);
}

TEST(Random, Lengths) {
    trm_random_t g;
    trm_random_initialise(&g, 3);
    // With minimum, mean and maximum all equal, only one length is possible.
    EXPECT_EQ(trm_random_length(&g, 50, 50, 50), 50u);
    // Minimum 1, mean 1, maximum 1000: the range doubles with probability one half each time.
    uint64_t small = 0;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        const uint64_t length = trm_random_length(&g, 1, 1, 1000);
        ASSERT_GE(length, 1u);
        ASSERT_LE(length, 1000u);
        // Adds 1 for a length of 1 or 2 and 0 otherwise.
        small += length <= 2;
    }
    // Half of all draws use the range 2; with the other ranges, about 3/4 of the draws are 1 or 2.
    EXPECT_GT(small, n * 6 / 10);
    EXPECT_LT(small, n * 9 / 10);
    trm_random_finalise(&g);

    RecordingHandler handler;
    trm_random_initialise(&g, 3);
    (void)trm_random_length(&g, 10, 5, 20);
    // A minimum of 10 above a mean of 5 breaks the required order. The recording handler lets the
    // call return, so the message can be read afterwards.
    EXPECT_EQ(RecordingHandler::messages().front(), "minval  > meanval!");
    trm_random_finalise(&g);
}

TEST(Random, MisuseIsAnAssertion) {
    RecordingHandler handler;
    trm_random_t g;
    trm_random_initialise(&g, 1);
    (void)trm_random_uniform(&g, 0);
    // One word more than the 624 that make up the MT19937 state.
    uint32_t key[625] = {};
    trm_random_initialise_array(&g, key, 625);
    // Spoils the guard last, because the draws check it and earlier calls would report it as well.
    // Each of the three misuses adds exactly one message, in the order of the calls.
    g.head_guard = 0;
    (void)trm_random_u32(&g);
    const auto m = RecordingHandler::messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "Argument is zero!");
    EXPECT_EQ(m[1], "Seed array length too large!");
    EXPECT_EQ(m[2], "Random object mag1 is bad.");
}

TEST(Random, SeedMaterialVaries) {
    // The two calls follow each other directly in one process, so a seed made only of the process
    // number or a coarse time would come out equal.
    EXPECT_NE(ms_random_seed(), ms_random_seed());
}

}  // namespace
