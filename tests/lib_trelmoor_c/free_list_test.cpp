// Free lists: sizing, the serialised form, balancing against an overflow list, spilling.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/trm_endian.h"
#include "lib_trelmoor_c/trm_free_list.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using trelmoor_test::code_and_text;

// A list holding `count` entries first, first + 1, ... (bottom first).
trm_free_list_t *filled(uint32_t capacity, uint32_t count, uint64_t first = 1000) {
    // The list accepts indices 1 to 1000000 and starts empty with no overflow list. count must not
    // exceed capacity, as a push onto a full list is fatal. filled(100, 51) holds 1000 to 1050,
    // with 1050 on top.
    trm_free_list_t *list = trm_free_list_create(capacity, 1, 1000000, 0, 0, 0, 0);
    for (uint32_t i = 0; i < count; ++i) {
        trm_free_list_push(list, first + i);
    }
    return list;
}

// The buffer is filled with 0xEE first, so a byte that the serialiser leaves unwritten differs
// from the zeros the tests expect.
std::vector<uint8_t> serialised(const trm_free_list_t *list, uint64_t length) {
    std::vector<uint8_t> bytes(length, 0xEE);
    trm_free_list_serialise(list, bytes.data(), length);
    return bytes;
}

TEST(FreeList, SizesPopOrderAndRanges) {
    // 56 bytes hold the 24 header bytes and four entries of 8. One byte less is fatal, as the end
    // of the test shows; it does not yield a smaller list.
    trm_free_list_t *list = trm_free_list_create_for_size(56, 10, 100);
    EXPECT_EQ(trm_free_list_get_capacity(list), 4u);
    EXPECT_TRUE(trm_free_list_is_exhausted(list));
    // A range of length zero is allowed and changes nothing.
    trm_free_list_push_range(list, 10, 0);
    EXPECT_TRUE(trm_free_list_is_empty(list));
    // The range comes off as 10, 11, 12 although the last entry pushed is the first popped, so it
    // must be stored with its highest index at the bottom.
    trm_free_list_push_range(list, 10, 3);
    std::vector<uint64_t> popped;
    for (int i = 0; i < 3; ++i) {
        uint64_t index = 0;
        trm_free_list_pop(list, &index);
        popped.push_back(index);
    }
    EXPECT_EQ(popped, (std::vector<uint64_t>{10, 11, 12}));
    trm_free_list_destroy(list);
    EXPECT_DEATH(trm_free_list_create_for_size(55, 10, 100), "Buffer too small\\.");
}

TEST(FreeList, MisuseIsFatal) {
    trm_free_list_t *list = trm_free_list_create(4, 10, 20, 0, 0, 0, 0);
    uint64_t index = 0;
    // EXPECT_DEATH runs its statement in a child process. The abort and any change to the list
    // stay there, so the same list can be used for the next case.
    EXPECT_DEATH(trm_free_list_pop(list, &index), "Attempt to pop underflowing free list\\.");
    EXPECT_DEATH(trm_free_list_push(list, 21), "Attempt to add an index higher than allowed\\.");
    EXPECT_DEATH(trm_free_list_push(list, 9), "Attempt to add an index lower than allowed\\.");
    // Fills all four places with 10 to 13, which is what makes the valid index 15 overflow further
    // down.
    trm_free_list_push_range(list, 10, 4);
    EXPECT_TRUE(trm_free_list_is_full(list));
    EXPECT_TRUE(trm_free_list_is_saturated(list));
    EXPECT_DEATH(trm_free_list_push(list, 15), "Attempt to push overflowing free list\\.");
    EXPECT_DEATH(trm_free_list_create(2, 1, 5, 3, 0, 0, 0), "Inconsistent lengths\\.");
    // Damaging the guard shows that even a mere query checks it. It is restored before the list is
    // destroyed.
    list->tail_guard = 0;
    EXPECT_DEATH(trm_free_list_is_full(list), "Free list MAG2\\.");
    list->tail_guard = TRM_FREE_LIST_GUARD_TAIL;
    trm_free_list_destroy(list);
}

// Capacity 4, count 2, overflow fields set: 24 header bytes, the two entries, then zeros.
TEST(FreeList, SerialisedFormIsLittleEndianAndZeroFilled) {
    // The highest index has five bytes, so entries wider than 32 bits are allowed and the test can
    // show that none of their bytes is lost.
    trm_free_list_t *list = trm_free_list_create(4, 1, 0xFFFFFFFFFFull, 0, 0x0102030405ull, 507, 9);
    trm_free_list_push(list, 0x1122334455ull);
    trm_free_list_push(list, 7);
    // The overflow capacity 507 is 0x01FB, so it appears as FB 01. Header and two entries take 40
    // bytes; of the 24 zeros after them, 16 are the unused entries and 8 lie past the list's
    // capacity in the 64-byte block.
    const std::vector<uint8_t> expected = {
        4, 0, 0, 0,  2, 0, 0, 0,                           // capacity, count
        0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0,             // overflow index
        0xFB, 0x01, 0, 0,  9, 0, 0, 0,                     // overflow capacity 507, count 9
        0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0,             // bottom of the stack first
        7, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(serialised(list, 64), expected);
    // Four entries need 24 + 32 = 56 bytes even though only two are in use, so 55 is refused.
    EXPECT_DEATH(serialised(list, 55), "Block too small\\.");

    trm_free_list_t *back = nullptr;
    ASSERT_EQ(trm_free_list_deserialise(&back, expected.data(), expected.size(), 1, 0xFFFFFFFFFFull), nullptr);
    EXPECT_EQ(serialised(back, 64), expected);
    uint64_t top = 0;
    // The pop returns 7, the last entry pushed before serialising, so the order of the stack
    // survives the round trip.
    trm_free_list_pop(back, &top);
    EXPECT_EQ(top, 7u);
    trm_free_list_destroy(back);
    trm_free_list_destroy(list);
}

// One header and its entries as they are written to the block, with the result expected. The
// fields are independent, so a case can hold a count that does not agree with its entries.
struct DeserialiseCase {
    const char *name;
    uint32_t capacity, count;
    uint64_t overflow_index;
    uint32_t overflow_capacity, overflow_count;
    std::vector<uint64_t> entries;
    uint64_t area;          // bytes handed to the reader
    std::string expected;   // "" when accepted
};

class FreeListDeserialise : public ::testing::TestWithParam<DeserialiseCase> {};

// Lowest index 5, highest 100 throughout.
TEST_P(FreeListDeserialise, AcceptsOrRefusesWith501) {
    const DeserialiseCase &c = GetParam();
    // The buffer has room for the header and all the entries even when area is smaller, so the
    // test can write every field. Only c.area bytes are offered to the reader: for area 23 the
    // buffer has 24.
    std::vector<uint8_t> area(std::max<uint64_t>(c.area, 24 + 8 * c.entries.size()), 0);
    en_put_le4(&area[0], c.capacity);
    en_put_le4(&area[4], c.count);
    en_put_le8(&area[8], c.overflow_index);
    en_put_le4(&area[16], c.overflow_capacity);
    en_put_le4(&area[20], c.overflow_count);
    for (size_t i = 0; i < c.entries.size(); ++i) {
        en_put_le8(&area[24 + 8 * i], c.entries[i]);
    }
    // Starts as a non-null marker that is never followed. A refused block has to set the pointer
    // to null, which would not show if it were null already.
    trm_free_list_t *list = reinterpret_cast<trm_free_list_t *>(1);
    std::string outcome = code_and_text(trm_free_list_deserialise(&list, area.data(), c.area, 5, 100));
    EXPECT_EQ(outcome, c.expected) << c.name;
    if (c.expected.empty()) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(trm_free_list_get_count(list), c.count);
        trm_free_list_destroy(list);
    } else {
        EXPECT_EQ(list, nullptr);
    }
}

// Indices 5 and 100 are themselves allowed. Overflow index 0 is below the lowest and still
// accepted, as it means there is no overflow list, while 3 is refused. Capacity 5 needs 24 + 40 =
// 64 bytes, so an area of 63 fails even though the list is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, FreeListDeserialise,
    ::testing::Values(
        DeserialiseCase{"no overflow below lowest", 4, 1, 0, 0, 0, {5}, 56, ""},
        DeserialiseCase{"entry at highest", 4, 2, 99, 10, 10, {100, 5}, 56, ""},
        DeserialiseCase{"entry above highest", 4, 1, 0, 0, 0, {101}, 56,
                        "501 Free list creation failed, values out of range. Free list contains entry too high."},
        DeserialiseCase{"entry below lowest", 4, 1, 0, 0, 0, {4}, 56,
                        "501 Free list creation failed, values out of range. Free list contains entry too low."},
        DeserialiseCase{"overflow index too big", 4, 0, 101, 4, 0, {}, 56, "501 Overflow index too big."},
        DeserialiseCase{"overflow index too small", 4, 0, 3, 4, 0, {}, 56, "501 Overflow index too small."},
        DeserialiseCase{"area shorter than capacity", 5, 0, 0, 0, 0, {}, 63,
                        "501 Free list creation failed, length error."},
        DeserialiseCase{"count above capacity", 4, 5, 0, 0, 0, {}, 56,
                        "501 Free list creation failed, length error."},
        DeserialiseCase{"overflow count above capacity", 4, 0, 50, 3, 4, {}, 56,
                        "501 Free list creation failed, length error."},
        DeserialiseCase{"shorter than a header", 0, 0, 0, 0, 0, {}, 23,
                        "501 Free list creation failed, length error."}),
    [](const ::testing::TestParamInfo<DeserialiseCase> &info) {
        // Test names may hold only letters, digits and underscores, so the spaces are replaced.
        // Two cases must not end up with the same name.
        std::string name = info.param.name;
        for (char &ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

TEST(FreeList, SetMaxRefusesToExcludeHeldIndices) {
    trm_free_list_t *list = trm_free_list_create(8, 5, 100, 0, 60, 10, 0);
    trm_free_list_push(list, 80);
    EXPECT_EQ(code_and_text(trm_free_list_set_max(list, 79)),
              "502 Existing entry larger than new free list max index.");
    // Entry 80 is above 59 too, but the message is about overflow index 60, so that index is
    // checked before the entries.
    EXPECT_EQ(code_and_text(trm_free_list_set_max(list, 59)),
              "502 Overflow buffer index larger than new free list max index.");
    // Both refusals left the old maximum in place. Raising it is allowed, and so is lowering it to
    // exactly 80, the highest index held.
    EXPECT_EQ(trm_free_list_get_max(list), 100u);
    EXPECT_EQ(trm_free_list_set_max(list, 500), nullptr);
    EXPECT_EQ(trm_free_list_set_max(list, 80), nullptr);
    EXPECT_EQ(trm_free_list_get_max(list), 80u);
    trm_free_list_destroy(list);
}

// keep is the expected answer to whether the overflow list stays in use. When it is false,
// overflow_after is not checked, as the list has been drained.
struct BalanceCase {
    const char *name;
    uint32_t main_count, overflow_capacity, overflow_count;
    bool keep;
    uint32_t main_after, overflow_after;
};

class FreeListBalance : public ::testing::TestWithParam<BalanceCase> {};

// Main capacity 100 throughout; its overflow list is block 77, which links on to block 88.
TEST_P(FreeListBalance, KeepsTheMainListHalfFull) {
    const BalanceCase &c = GetParam();
    trm_free_list_t *main = filled(100, c.main_count);
    // The main list carries a copy of its first overflow list's index, capacity and count. They
    // are set to agree with the list built below, because balancing works on the pair.
    main->overflow_index = 77;
    main->overflow_capacity = c.overflow_capacity;
    main->overflow_count = c.overflow_count;
    trm_free_list_t *overflow = trm_free_list_create(c.overflow_capacity, 1, 1000000, 0, 88, 40, 33);
    for (uint32_t i = 0; i < c.overflow_count; ++i) {
        trm_free_list_push(overflow, 5000 + i);
    }
    // Starts as the opposite of the expected answer, so the check fails if balancing does not
    // write it.
    bool keep = !c.keep;
    trm_free_list_balance(main, overflow, &keep);
    EXPECT_EQ(keep, c.keep) << c.name;
    EXPECT_EQ(main->count, c.main_after) << c.name;
    if (c.keep) {
        EXPECT_EQ(overflow->count, c.overflow_after) << c.name;
        EXPECT_EQ(main->overflow_count, c.overflow_after) << c.name;
        EXPECT_EQ(main->overflow_index, 77u);
    } else {
        // The drained list's block is free now (on top) and its successor became the first.
        EXPECT_EQ(main->entries[main->count - 1], 77u) << c.name;
        EXPECT_EQ(main->overflow_index, 88u);
        EXPECT_EQ(main->overflow_capacity, 40u);
        EXPECT_EQ(main->overflow_count, 33u);
    }
    trm_free_list_destroy(overflow);
    trm_free_list_destroy(main);
}

// The target is 50, half of 100. From 80 entries, 30 move out. Draining adds the overflow entries
// and the freed block 77: 10 + 30 + 1 = 41 and 10 + 50 + 1 = 61, which may go past half. In the
// last case 40 move back, which leaves 60 in the overflow list, and it is kept.
INSTANTIATE_TEST_SUITE_P(Table, FreeListBalance,
                         ::testing::Values(BalanceCase{"excess moves out", 80, 500, 0, true, 50, 30},
                                           BalanceCase{"small overflow drains", 10, 500, 30, false, 41, 0},
                                           BalanceCase{"thin reserve drains", 10, 500, 50, false, 61, 0},
                                           BalanceCase{"need moves back", 10, 100, 100, true, 50, 60}));

TEST(FreeList, OverflowSpillsOnlyPastHalfPlusOne) {
    // 51 is half the capacity plus one, the most that does not spill.
    trm_free_list_t *main = filled(100, 51);
    trm_free_list_t *spilled = nullptr;
    trm_free_list_create_overflow(main, 4096 - 16, &spilled);
    EXPECT_EQ(spilled, nullptr);
    EXPECT_EQ(main->count, 51u);

    // With 52 entries the list spills. The top one, 2000, becomes the index of the new list, one
    // entry moves into it, and 50 stay.
    trm_free_list_push(main, 2000);
    main->overflow_index = 900;
    main->overflow_capacity = 12;
    main->overflow_count = 6;
    trm_free_list_create_overflow(main, 4096 - 16, &spilled);
    ASSERT_NE(spilled, nullptr);
    // (4096 - 16 - 24) / 8 = 507 entries fit in the size given.
    EXPECT_EQ(spilled->capacity, 507u);
    // The top entry holds the new list, which links to the old first overflow list.
    EXPECT_EQ(main->overflow_index, 2000u);
    EXPECT_EQ(spilled->overflow_index, 900u);
    EXPECT_EQ(spilled->overflow_capacity, 12u);
    EXPECT_EQ(spilled->overflow_count, 6u);
    EXPECT_EQ(main->count, 50u);
    EXPECT_EQ(spilled->count, 1u);
    EXPECT_EQ(main->overflow_count, 1u);
    trm_free_list_destroy(spilled);
    trm_free_list_destroy(main);
}

TEST(FreeList, BalanceAgainstABlockChecksItAndWritesItBack) {
    trm_free_list_t *main = filled(100, 80);
    main->overflow_index = 77;
    main->overflow_capacity = 500;
    main->overflow_count = 0;
    trm_free_list_t *overflow = trm_free_list_create(500, 1, 1000000, 0, 0, 0, 0);
    // From here on the test works on these bytes and no longer on the list object, so what
    // balancing does can only be seen in the block.
    std::vector<uint8_t> block = serialised(overflow, 24 + 8 * 500);
    bool keep = false;
    ASSERT_EQ(trm_free_list_balance_block(main, 77, block.data(), block.size(), &keep), nullptr);
    EXPECT_TRUE(keep);
    // The count sits at offset 4. Main held 80 and gave up 30, and the block must show the same
    // number as the copy kept in the main list.
    EXPECT_EQ(en_get_le4(&block[4]), 30u);
    EXPECT_EQ(main->overflow_count, 30u);

    main->overflow_count = 29;   // out of step with the block
    EXPECT_EQ(code_and_text(trm_free_list_balance_block(main, 77, block.data(), block.size(), &keep)),
              "501 Free list balancing failed, data corrupt.");
    // A wrong index is fatal, while a count that does not match is returned as an error. The count
    // is still out of step here, so the index must be checked first.
    EXPECT_DEATH(trm_free_list_balance_block(main, 78, block.data(), block.size(), &keep), "Wrong overflow index\\.");
    trm_free_list_destroy(overflow);
    trm_free_list_destroy(main);
}

}  // namespace
