// The stable merge sort: order, stability and the allocation it makes.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_merge_sort.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

// A record sorted by its key; `order` is its position in the input.
template <size_t Size>
struct Record {
    uint32_t key;
    uint32_t order;
    char padding[Size - 8];
};

template <size_t Size>
int by_key(const void *a, const void *b) {
    const auto *x = static_cast<const Record<Size> *>(a);
    const auto *y = static_cast<const Record<Size> *>(b);
    return (x->key > y->key) - (x->key < y->key);
}

// Sorts random records with few distinct keys and compares with std::stable_sort: any
// difference is an order or stability fault.
template <size_t Size>
void check_against_stable_sort(size_t count, uint32_t keys, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Record<Size>> records(count);
    for (size_t i = 0; i < count; ++i) {
        memset(&records[i], static_cast<int>(i), sizeof records[i]);
        records[i].key = random() % keys;
        records[i].order = static_cast<uint32_t>(i);
    }
    std::vector<Record<Size>> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Record<Size> &a, const Record<Size> &b) { return a.key < b.key; });
    trm_merge_sort(records.data(), count, Size, by_key<Size>);
    ASSERT_EQ(memcmp(records.data(), expected.data(), count * Size), 0) << "size " << Size << " count " << count;
}

TEST(MergeSort, EqualKeysKeepTheirOrder) {
    struct Pair {
        int first;
        int second;
    };
    Pair pairs[] = {{3, 0}, {1, 1}, {3, 2}, {2, 3}, {1, 4}, {3, 5}, {2, 6}, {1, 7}};
    trm_merge_sort(pairs, 8, sizeof(Pair), [](const void *a, const void *b) {
        return static_cast<const Pair *>(a)->first - static_cast<const Pair *>(b)->first;
    });
    const int seconds[] = {1, 4, 7, 3, 6, 0, 2, 5};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pairs[i].second, seconds[i]) << i;
    }
}

// Every element size has its own copy path; counts cover the short runs sorted by insertion,
// odd halves and runs that are already in order.
TEST(MergeSort, MatchesAStableSortForEverySizePath) {
    for (size_t count : {2, 3, 7, 8, 9, 17, 100, 1000, 4097}) {
        for (uint32_t keys : {1u, 3u, 1000u}) {
            check_against_stable_sort<8>(count, keys, static_cast<uint32_t>(count + keys));
            check_against_stable_sort<16>(count, keys, 2);
            check_against_stable_sort<24>(count, keys, 3);
            check_against_stable_sort<32>(count, keys, 4);
            check_against_stable_sort<12>(count, keys, 5);
            check_against_stable_sort<300>(count, keys, 6);
        }
    }
}

TEST(MergeSort, SortedAndReversedInput) {
    std::vector<uint32_t> values(1000);
    for (uint32_t i = 0; i < 1000; ++i) values[i] = 999 - i;
    auto compare = [](const void *a, const void *b) {
        const uint32_t x = *static_cast<const uint32_t *>(a);
        const uint32_t y = *static_cast<const uint32_t *>(b);
        return (x > y) - (x < y);
    };
    trm_merge_sort(values.data(), values.size(), 4, compare);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    trm_merge_sort(values.data(), values.size(), 4, compare);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

// Fewer than two elements: nothing is allocated (and the array is not even read).
TEST(MergeSort, CountsZeroAndOneAllocateNothing) {
    mem_bank_t bank;
    ASSERT_TRUE(mem_thin_bank_initialise(&bank, "merge sort"));
    mem_bank_t *previous = trm_mem_current_bank();
    trm_mem_set_current_bank(&bank);
    uint64_t one = 7;
    auto compare = [](const void *, const void *) { return 0; };
    trm_merge_sort(nullptr, 0, 8, compare);
    trm_merge_sort(&one, 1, 8, compare);
    const uint64_t peak_small = trm_mem_bank_peak(&bank);
    uint64_t two[2] = {2, 1};
    trm_merge_sort(two, 2, 8, [](const void *a, const void *b) {
        return static_cast<int>(*static_cast<const uint64_t *>(a)) - static_cast<int>(*static_cast<const uint64_t *>(b));
    });
    const uint64_t peak_two = trm_mem_bank_peak(&bank);
    trm_mem_set_current_bank(previous);
    mem_thin_bank_finalise(&bank);
    EXPECT_EQ(peak_small, 0u);
    EXPECT_GT(peak_two, 0u);
    EXPECT_EQ(one, 7u);
    EXPECT_EQ(two[0], 1u);
}

}  // namespace
