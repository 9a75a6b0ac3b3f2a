// Free lists of block files.
#include "lib_trelmoor_c/trm_free_list.h"

#include <string.h>

#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_endian.h"

namespace {

// Byte offsets of the fields at the front of a serialised list: 4-byte capacity and count, then
// the 8-byte overflow index and the 4-byte capacity and count of that overflow block. The entries
// follow from TRM_FREE_LIST_HEADER, 8 bytes each. Both trm_free_list_deserialise and
// trm_free_list_serialise rely on these values, so changing one changes the stored format.
constexpr uint64_t kCapacityOffset = 0;
constexpr uint64_t kCountOffset = 4;
constexpr uint64_t kOverflowIndexOffset = 8;
constexpr uint64_t kOverflowCapacityOffset = 16;
constexpr uint64_t kOverflowCountOffset = 20;

void free_list_checked(const trm_free_list_t *list) { trm_free_list_check(list, TRM_CHECK_SHALLOW); }

// The capacity of a list over an area, in the 32-bit arithmetic of the format; areas too small
// for four entries are refused.
uint32_t capacity_for(uint64_t area_bytes) {
    // Checking the minimum first also keeps the unsigned subtraction below from wrapping. The
    // division rounds down, so up to seven spare bytes at the end of an area hold no entry.
    TRM_ASSERT(area_bytes >= TRM_FREE_LIST_HEADER + 8 * TRM_FREE_LIST_MIN_CAPACITY, "Buffer too small.");
    return static_cast<uint32_t>((area_bytes - TRM_FREE_LIST_HEADER) / 8);
}

}  // namespace

// Builds the record but does not fill the entries. A caller passing a non-zero count must store
// that many entries itself before the list is used, as the copy and deserialise functions do.
trm_free_list_t *trm_free_list_create(uint32_t capacity, uint64_t lowest, uint64_t highest, uint32_t count,
                                      uint64_t overflow_index, uint32_t overflow_capacity, uint32_t overflow_count) {
    TRM_ASSERT(count <= capacity, "Inconsistent lengths.");
    TRM_ASSERT(overflow_count <= overflow_capacity, "Inconsistent overflow lengths.");
    auto *list = static_cast<trm_free_list_t *>(trm_mem_alloc(sizeof(trm_free_list_t)));
    list->head_guard = TRM_FREE_LIST_GUARD_HEAD;
    list->lowest = lowest;
    list->highest = highest;
    // One slot more than the capacity is requested, so a capacity of 0 still asks for 8 bytes. The
    // multiplication is done in 64 bits so that a large capacity cannot wrap.
    list->entries = static_cast<uint64_t *>(trm_mem_alloc(uint64_t{capacity} * 8 + 8));
    list->capacity = capacity;
    list->count = count;
    list->overflow_index = overflow_index;
    list->overflow_capacity = overflow_capacity;
    list->overflow_count = overflow_count;
    list->tail_guard = TRM_FREE_LIST_GUARD_TAIL;
    return list;
}

trm_free_list_t *trm_free_list_create_for_size(uint32_t area_bytes, uint64_t lowest, uint64_t highest) {
    return trm_free_list_create(capacity_for(area_bytes), lowest, highest, 0, 0, 0, 0);
}

trm_free_list_t *trm_free_list_copy(const trm_free_list_t *list) {
    free_list_checked(list);
    trm_free_list_t *copy = trm_free_list_create(list->capacity, list->lowest, list->highest, list->count,
                                                 list->overflow_index, list->overflow_capacity, list->overflow_count);
    // Only the active entries are copied; slots from count upwards hold nothing meaningful and are
    // written by push before they are read.
    memcpy(copy->entries, list->entries, uint64_t{list->count} * 8);
    return copy;
}

void trm_free_list_destroy(trm_free_list_t *list) {
    free_list_checked(list);
    trm_mem_free(list->entries);
    // The guards are overwritten before the record is released, so that they no longer match the
    // values trm_free_list_check expects of a live list.
    list->head_guard = TRM_FREE_LIST_DEAD_HEAD;
    list->tail_guard = TRM_FREE_LIST_DEAD_TAIL;
    trm_mem_free(list);
}

// Tests the guards first, because the counts mean nothing if the pointer does not lead to a live
// list. TRM_CHECK_GUARDS stops there; any other strength also compares the counts with their
// capacities. Entry values are not examined at any strength.
void trm_free_list_check(const trm_free_list_t *list, uint32_t check_strength) {
    if (list == nullptr) {
        TRM_FAIL("Free list is NULL.");
        return;
    }
    TRM_ASSERT(list->head_guard == TRM_FREE_LIST_GUARD_HEAD, "Free list MAG1.");
    TRM_ASSERT(list->tail_guard == TRM_FREE_LIST_GUARD_TAIL, "Free list MAG2.");
    if (check_strength == TRM_CHECK_GUARDS) {
        return;
    }
    TRM_ASSERT(list->count <= list->capacity, "Active count to long.");
    TRM_ASSERT(list->overflow_count <= list->overflow_capacity, "Overflow active count to long.");
}

// Turns stored bytes into a new list that the caller must destroy. Bad data is reported as an
// error rather than asserted, and *out stays null in that case. The header is validated before
// trm_free_list_create, which asserts the same count rules.
errstack_t *trm_free_list_deserialise(trm_free_list_t **out, const void *area, uint64_t length, uint64_t lowest,
                                      uint64_t highest) {
    *out = nullptr;
    const auto *bytes = static_cast<const uint8_t *>(area);
    if (length < TRM_FREE_LIST_HEADER) {
        return es_create(TRM_FREE_LIST_CORRUPT, "Free list creation failed, length error.");
    }
    const uint64_t overflow_index = en_get_le8(bytes + kOverflowIndexOffset);
    if (overflow_index > highest) {
        return es_create(TRM_FREE_LIST_CORRUPT, "Overflow index too big.");
    }
    // An overflow index of 0 means there is no overflow block, so it is exempt from the lower
    // bound.
    if (overflow_index != 0 && overflow_index < lowest) {
        return es_create(TRM_FREE_LIST_CORRUPT, "Overflow index too small.");
    }
    const uint32_t capacity = en_get_le4(bytes + kCapacityOffset);
    const uint32_t count = en_get_le4(bytes + kCountOffset);
    const uint32_t overflow_capacity = en_get_le4(bytes + kOverflowCapacityOffset);
    const uint32_t overflow_count = en_get_le4(bytes + kOverflowCountOffset);
    // The stored capacity may be smaller than the area allows, and the surplus bytes are then
    // ignored. Widening to 64 bits matters: a capacity of 0x20000000 times 8 would wrap to 0 in 32
    // bits and pass the length test.
    if (length < TRM_FREE_LIST_HEADER + uint64_t{capacity} * 8 || count > capacity ||
        overflow_count > overflow_capacity) {
        return es_create(TRM_FREE_LIST_CORRUPT, "Free list creation failed, length error.");
    }
    trm_free_list_t *list =
        trm_free_list_create(capacity, lowest, highest, count, overflow_index, overflow_capacity, overflow_count);
    for (uint32_t i = 0; i < capacity; ++i) {
        list->entries[i] = en_get_le8(bytes + TRM_FREE_LIST_HEADER + uint64_t{i} * 8);
    }
    // Only active entries must lie within the bounds; the slots behind them were read too but may
    // hold any value.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = list->entries[i];
        if (entry < lowest || entry > highest) {
            errstack_t *error = es_create(TRM_FREE_LIST_CORRUPT, entry < lowest ? "Free list contains entry too low."
                                                                                : "Free list contains entry too high.");
            es_push(error, "Free list creation failed, values out of range.");
            trm_free_list_destroy(list);
            return error;
        }
    }
    *out = list;
    return nullptr;
}

void trm_free_list_serialise(const trm_free_list_t *list, void *area, uint64_t length) {
    free_list_checked(list);
    TRM_ASSERT(length >= TRM_FREE_LIST_HEADER + uint64_t{list->capacity} * 8, "Block too small.");
    auto *bytes = static_cast<uint8_t *>(area);
    en_put_le4(bytes + kCapacityOffset, list->capacity);
    en_put_le4(bytes + kCountOffset, list->count);
    en_put_le8(bytes + kOverflowIndexOffset, list->overflow_index);
    en_put_le4(bytes + kOverflowCapacityOffset, list->overflow_capacity);
    en_put_le4(bytes + kOverflowCountOffset, list->overflow_count);
    uint8_t *entry = bytes + TRM_FREE_LIST_HEADER;
    for (uint32_t i = 0; i < list->count; ++i, entry += 8) {
        en_put_le8(entry, list->entries[i]);
    }
    // Clears everything behind the last active entry up to length, so stale indexes do not reach
    // the block. The whole area is overwritten, not just the part the capacity covers.
    memset(entry, 0, length - static_cast<uint64_t>(entry - bytes));
}

uint32_t trm_free_list_get_capacity(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->capacity;
}

uint32_t trm_free_list_get_count(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->count;
}

uint64_t trm_free_list_get_min(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->lowest;
}

uint64_t trm_free_list_get_max(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->highest;
}

uint64_t trm_free_list_get_overflow_index(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->overflow_index;
}

void trm_free_list_grow_max(trm_free_list_t *list, uint64_t n) {
    free_list_checked(list);
    list->highest += n;
}

// Checks the overflow index and every entry before changing the bound, so a refused call leaves
// the list as it was. Entries held in overflow blocks are not seen here.
errstack_t *trm_free_list_set_max(trm_free_list_t *list, uint64_t highest) {
    free_list_checked(list);
    if (highest < list->overflow_index) {
        return es_create(TRM_FREE_LIST_BAD_MAX, "Overflow buffer index larger than new free list max index.");
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i] > highest) {
            return es_create(TRM_FREE_LIST_BAD_MAX, "Existing entry larger than new free list max index.");
        }
    }
    list->highest = highest;
    return nullptr;
}

bool trm_free_list_is_full(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->count == list->capacity;
}

bool trm_free_list_is_empty(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->count == 0;
}

// True when there is no index here and no overflow block to refill from; an empty list with an
// overflow index is not exhausted.
bool trm_free_list_is_exhausted(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->count == 0 && list->overflow_index == 0;
}

// Looks no further than the first overflow block, whose fill level is mirrored in overflow_count
// and overflow_capacity.
bool trm_free_list_is_saturated(const trm_free_list_t *list) {
    free_list_checked(list);
    return list->count == list->capacity &&
           (list->overflow_index == 0 || list->overflow_count == list->overflow_capacity);
}

// Entries form a stack: the last index pushed is the first popped. Both bounds are inclusive, and
// duplicates are not looked for.
void trm_free_list_push(trm_free_list_t *list, uint64_t index) {
    free_list_checked(list);
    TRM_ASSERT(list->count < list->capacity, "Attempt to push overflowing free list.");
    TRM_ASSERT(index <= list->highest, "Attempt to add an index higher than allowed.");
    TRM_ASSERT(index >= list->lowest, "Attempt to add an index lower than allowed.");
    list->entries[list->count++] = index;
}

void trm_free_list_pop(trm_free_list_t *list, uint64_t *index) {
    free_list_checked(list);
    TRM_ASSERT(list->count > 0, "Attempt to pop underflowing free list.");
    *index = list->entries[--list->count];
}

void trm_free_list_push_range(trm_free_list_t *list, uint64_t first, uint64_t n) {
    // Pushes from the top down so that pops come out ascending: first 10 and n 3 pushes 12, 11,
    // 10, and the next pop gives 10.
    for (uint64_t i = n; i > 0; --i) {
        trm_free_list_push(list, first + i - 1);
    }
}

// Moves entries one by one from the top of one stack to the other, which reverses them: taking 2
// from 5, 6, 7 appends 7, then 6. Both amounts are asserted before anything moves.
void trm_free_list_transfer(trm_free_list_t *source, trm_free_list_t *destination, uint64_t n) {
    TRM_ASSERT(n <= source->count, "Transfer too large for source.");
    TRM_ASSERT(n <= uint64_t{destination->capacity} - destination->count, "Transfer too large for destination.");
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t index = 0;
        trm_free_list_pop(source, &index);
        trm_free_list_push(destination, index);
    }
}

// Brings main towards half full by exchanging entries with its first overflow list, which must be
// the one main->overflow_index refers to. On return *keep tells whether that list is still in use;
// if false, its block index is now an ordinary free entry in main. Neither list is released here.
void trm_free_list_balance(trm_free_list_t *main, trm_free_list_t *overflow, bool *keep) {
    free_list_checked(main);
    free_list_checked(overflow);
    TRM_ASSERT(keep != nullptr, "NULL keep pointer.");
    *keep = true;
    const uint32_t half = main->capacity >> 1;
    // A quarter of the smaller capacity, used as a margin so that the overflow list is not left
    // nearly full or nearly empty.
    const uint32_t reserve = (main->capacity >> 2) < (overflow->capacity >> 2) ? main->capacity >> 2
                                                                                : overflow->capacity >> 2;
    if (main->count > half) {
        const uint32_t excess = main->count - half;
        const uint32_t room = overflow->capacity - overflow->count;
        // Leave the overflow list a reserve of room, or fill it completely.
        const uint32_t n = excess <= room && room - excess >= reserve ? excess : room;
        trm_free_list_transfer(main, overflow, n);
    } else {
        const uint32_t need = half - main->count;
        // With main at 10 of 100 and overflow at 60 of 200, need is 40 and the 20 left over are
        // below the reserve of 25, so the list is drained and main ends at 71. With 80 in
        // overflow, 40 would remain, so just 40 move. The strict comparison with capacity leaves a
        // slot for the block's own index.
        if (overflow->count < need ||
            (overflow->count - need < reserve && uint64_t{main->count} + overflow->count < main->capacity)) {
            // Drain: the overflow block itself becomes free and its successor is the new first.
            trm_free_list_transfer(overflow, main, overflow->count);
            // Must come before the next line, which replaces the index with that of the successor.
            trm_free_list_push(main, main->overflow_index);
            main->overflow_index = overflow->overflow_index;
            main->overflow_capacity = overflow->overflow_capacity;
            main->overflow_count = overflow->overflow_count;
            *keep = false;
            return;
        }
        trm_free_list_transfer(overflow, main, need);
    }
    // Keeps main's record of the overflow block in step; trm_free_list_balance_block rejects a
    // block whose count differs from it.
    main->overflow_count = overflow->count;
}

// Does the balancing on a block in its stored form, using a temporary list. The block is rewritten
// only if it stays in use, and *keep is set only when no error is returned. The caller still has
// to store the changed main list and the block.
errstack_t *trm_free_list_balance_block(trm_free_list_t *main, uint64_t overflow_index, void *block,
                                        uint64_t length, bool *keep) {
    free_list_checked(main);
    TRM_ASSERT(keep != nullptr, "NULL keep pointer.");
    TRM_ASSERT(overflow_index == main->overflow_index, "Wrong overflow index.");
    trm_free_list_t *overflow = nullptr;
    if (errstack_t *error = trm_free_list_deserialise(&overflow, block, length, main->lowest, main->highest)) {
        return error;
    }
    errstack_t *error = nullptr;
    // Main mirrors the capacity and count of its first overflow block, so a mismatch means the two
    // do not belong together.
    if (overflow->capacity != main->overflow_capacity || overflow->count != main->overflow_count) {
        error = es_create(TRM_FREE_LIST_CORRUPT, "Free list balancing failed, data corrupt.");
    } else {
        trm_free_list_balance(main, overflow, keep);
        if (*keep) {
            trm_free_list_serialise(overflow, block, length);
        }
    }
    trm_free_list_destroy(overflow);
    return error;
}

// Starts a new overflow block once main is more than one entry past half full; otherwise *out is
// null and main is unchanged. The block's index is taken from main itself, and the returned list,
// owned by the caller, holds what belongs in that block.
void trm_free_list_create_overflow(trm_free_list_t *main, uint64_t block_size, trm_free_list_t **out) {
    free_list_checked(main);
    *out = nullptr;
    // The extra one pays for the index popped below: at capacity 100, a count of 52 leaves 51,
    // still above half, so the balance moves entries out and cannot take the draining branch.
    if (main->count <= main->capacity / 2 + 1) {
        return;
    }
    const uint32_t capacity = capacity_for(block_size);
    uint64_t index = 0;
    trm_free_list_pop(main, &index);
    // The new list takes over main's current overflow fields, linking it in front of the existing
    // chain. It has to be created before those fields are overwritten.
    trm_free_list_t *list = trm_free_list_create(capacity, main->lowest, main->highest, 0, main->overflow_index,
                                                 main->overflow_capacity, main->overflow_count);
    main->overflow_index = index;
    main->overflow_capacity = list->capacity;
    main->overflow_count = 0;
    bool keep = true;
    trm_free_list_balance(main, list, &keep);
    TRM_ASSERT(keep && list->count > 0, "Unexpected failure to overflow.");
    *out = list;
}
