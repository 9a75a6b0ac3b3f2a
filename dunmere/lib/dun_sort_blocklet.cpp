// Blocklet sorting.
#include "dunmere/lib/dun_sort_blocklet.h"

#include <stdint.h>

#include <algorithm>
#include <tuple>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Stops with a fatal failure unless elements are exactly one sort entry wide, because the raw data
// is then walked as an array of dun_sort_blocklet_t. An empty list passes through unchanged.
template <typename Less>
void sort(array_t *list, Less less) {
    if (array_get_element_size(list) != sizeof(dun_sort_blocklet_t)) TRM_FAIL("Invalid array size.");
    auto *first = static_cast<dun_sort_blocklet_t *>(array_get_data(list));
    std::sort(first, first + array_get_length(list), less);
}

}  // namespace

// The braces fill the fields in the struct's declaration order, not the parameter order, so
// reordering the struct means reordering them too.
void dun_sort_blocklet_initialise(dun_sort_blocklet_t *entry, uint32_t cluster, uint64_t prefix, uint32_t group,
                                  uint64_t index) {
    *entry = {prefix, cluster, group, nullptr, index};
}

void dun_sort_blocklet_by_group_cluster_prefix(array_t *list) {
    sort(list, [](const dun_sort_blocklet_t &a, const dun_sort_blocklet_t &b) {
        return std::tie(a.group, a.cluster, a.prefix) < std::tie(b.group, b.cluster, b.prefix);
    });
}

void dun_sort_blocklet_by_group_index(array_t *list) {
    sort(list, [](const dun_sort_blocklet_t &a, const dun_sort_blocklet_t &b) {
        return std::tie(a.group, a.index) < std::tie(b.group, b.index);
    });
}

void dun_sort_blocklet_by_index(array_t *list) {
    sort(list, [](const dun_sort_blocklet_t &a, const dun_sort_blocklet_t &b) { return a.index < b.index; });
}

void dun_sort_blocklet_by_reference(array_t *list) {
    sort(list, [](const dun_sort_blocklet_t &a, const dun_sort_blocklet_t &b) {
        // Compared as integers, since < on unrelated pointers has no specified result. Entries
        // whose reference is still null come last.
        return reinterpret_cast<uintptr_t>(a.reference) > reinterpret_cast<uintptr_t>(b.reference);
    });
}

uint64_t dun_sort_blocklet_batch_count(uint64_t n, uint64_t buffer_size) {
    // With 32-byte entries, 100 bytes hold 3. A 16-byte buffer divides to 0 and is raised to 1,
    // and n = 0 still gives 0.
    return std::min(n, std::max<uint64_t>(1, buffer_size / sizeof(dun_sort_blocklet_t)));
}
