// Stable merge sort.
//
// Top-down: the first half has n / 2 elements. The scratch buffer starts as a copy of the
// array and the two take turns as source and destination level by level, so each merge
// writes its run straight to where the level above reads it and nothing is copied back.
// Short runs are sorted by insertion, which is stable too and spares the calls for runs of
// one or two elements; the order produced is the one any stable sort gives.
#include "lib_trelmoor_c/trm_merge_sort.h"

#include <string.h>

#include "lib_trelmoor_c/mem_thin.h"

namespace {

constexpr uint64_t kInsertionRun = 8;
constexpr uint64_t kHeldBytes = 256;   // the element an insertion holds aside

// Element moves of a size known at compile time become plain loads and stores.
template <uint64_t Size>
struct Fixed {
    explicit Fixed(uint64_t) {}
    static constexpr uint64_t size() { return Size; }
    static void copy(char *to, const char *from) { memcpy(to, from, Size); }
};

struct Variable {
    explicit Variable(uint64_t size) : size_(size) {}
    uint64_t size() const { return size_; }
    void copy(char *to, const char *from) const { memcpy(to, from, size_); }
    uint64_t size_;
};

template <typename Element>
class Sorter {
public:
    Sorter(Element element, trm_merge_sort_compare_fn compare)
        : e_(element), compare_(compare), insertion_run_(element.size() <= kHeldBytes ? kInsertionRun : 1) {}

    // Sorts the n elements at `from` into `to`; both hold the same elements on entry.
    void sort(char *from, char *to, uint64_t n) {
        if (n <= insertion_run_) {
            insertion(to, n);
            return;
        }
        const uint64_t half = n / 2;
        const uint64_t offset = half * e_.size();
        sort(to, from, half);
        sort(to + offset, from + offset, n - half);
        merge(from, from + offset, from + n * e_.size(), to);
    }

private:
    void insertion(char *base, uint64_t n) {
        const uint64_t size = e_.size();
        char held[kHeldBytes];
        for (uint64_t i = 1; i < n; ++i) {
            char *current = base + i * size;
            if (compare_(current - size, current) <= 0) {
                continue;
            }
            e_.copy(held, current);
            char *slot = current;
            do {
                e_.copy(slot, slot - size);
                slot -= size;
            } while (slot > base && compare_(slot - size, held) > 0);
            e_.copy(slot, held);
        }
    }

    void merge(const char *left, const char *middle, const char *end, char *out) {
        const uint64_t size = e_.size();
        const char *right = middle;
        // Runs that are already in order need no comparisons beyond the first.
        if (compare_(middle - size, middle) <= 0) {
            memcpy(out, left, static_cast<size_t>(end - left));
            return;
        }
        // The comparison picks the element without a jump: on unordered input a jump would be
        // guessed wrong about every other element, and that would cost more than the call.
        while (left < middle && right < end) {
            uint64_t mask = 0 - static_cast<uint64_t>(compare_(left, right) > 0);
            // Hidden from the optimiser, which would otherwise turn the choice back into a jump.
            __asm__("" : "+r"(mask));
            const uint64_t step_right = size & mask;
            const uintptr_t l = reinterpret_cast<uintptr_t>(left);
            e_.copy(out, reinterpret_cast<const char *>(l ^ ((l ^ reinterpret_cast<uintptr_t>(right)) & mask)));
            right += step_right;
            left += size - step_right;
            out += size;
        }
        if (left < middle) {
            memcpy(out, left, static_cast<size_t>(middle - left));
        } else if (right < end) {
            memcpy(out, right, static_cast<size_t>(end - right));
        }
    }

    Element e_;
    trm_merge_sort_compare_fn compare_;
    uint64_t insertion_run_;   // 1 for elements too large to hold on the stack: merge all the way
};

template <typename Element>
void run(char *base, char *scratch, uint64_t count, uint64_t size, trm_merge_sort_compare_fn compare) {
    Sorter<Element> sorter(Element(size), compare);
    sorter.sort(scratch, base, count);
}

}  // namespace

void trm_merge_sort(void *base, uint64_t count, uint64_t size, trm_merge_sort_compare_fn compare) {
    if (count < 2) {
        return;
    }
    char *array = static_cast<char *>(base);
    char *scratch = static_cast<char *>(trm_mem_alloc(count * size));
    memcpy(scratch, array, count * size);
    switch (size) {
    case 4:
        run<Fixed<4>>(array, scratch, count, size, compare);
        break;
    case 8:
        run<Fixed<8>>(array, scratch, count, size, compare);
        break;
    case 16:
        run<Fixed<16>>(array, scratch, count, size, compare);
        break;
    case 24:
        run<Fixed<24>>(array, scratch, count, size, compare);
        break;
    case 32:
        run<Fixed<32>>(array, scratch, count, size, compare);
        break;
    default:
        run<Variable>(array, scratch, count, size, compare);
        break;
    }
    trm_mem_free(scratch);
}
