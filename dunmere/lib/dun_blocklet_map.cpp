// The blocklet map: a concurrent open-addressing multimap from hash prefixes to clusters.
#include "dunmere/lib/dun_blocklet_map.h"

#include <math.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_range_lock.h"

// The entry count, one cache line per processor so that puts and removes on different
// processors never share a line. The map object holds it, so it is not file-local.
class BlockletMapCounter {
public:
    BlockletMapCounter()
        : head_guard_(DUN_BLOCKLET_MAP_COUNTER_GUARD_HEAD),
          count_(std::thread::hardware_concurrency() > 0 ? std::thread::hardware_concurrency() : 1),
          cells_(new Cell[count_]), tail_guard_(DUN_BLOCKLET_MAP_COUNTER_GUARD_TAIL) {}
    ~BlockletMapCounter() {
        check();
        head_guard_ = DUN_BLOCKLET_MAP_COUNTER_DEAD_HEAD;
        tail_guard_ = DUN_BLOCKLET_MAP_COUNTER_DEAD_TAIL;
    }
    BlockletMapCounter(const BlockletMapCounter &) = delete;
    BlockletMapCounter &operator=(const BlockletMapCounter &) = delete;

    void add(uint64_t amount) { cells_[ms_current_cpu() % count_].value.fetch_add(amount, std::memory_order_relaxed); }
    // Cells wrap on their own; the sum of all of them is still exact.
    uint64_t value() const {
        uint64_t sum = 0;
        for (uint64_t i = 0; i < count_; ++i) sum += cells_[i].value.load(std::memory_order_relaxed);
        return sum;
    }
    void check() const {
        TRM_ASSERT(head_guard_ == DUN_BLOCKLET_MAP_COUNTER_GUARD_HEAD, "Blocklet map counter mag1.");
        TRM_ASSERT(tail_guard_ == DUN_BLOCKLET_MAP_COUNTER_GUARD_TAIL, "Blocklet map counter mag2.");
    }

private:
    struct alignas(64) Cell {
        std::atomic<uint64_t> value{0};
    };
    uint32_t head_guard_;
    uint64_t count_;
    std::unique_ptr<Cell[]> cells_;
    uint32_t tail_guard_;
};


struct dun_blocklet_map {
    uint32_t head_guard = DUN_BLOCKLET_MAP_GUARD_HEAD;
    uint64_t slots;
    trm::MutexArray mutexes{DUN_BLOCKLET_MAP_MUTEX_COUNT};
    BlockletMapCounter counter;
    // Occupied slots, exact: a put reserves its slot here before it stores, so that the last
    // empty slot is never taken however many puts run at once.
    std::atomic<uint64_t> occupied{0};
    array_t *storage = nullptr;
    uint8_t *bytes = nullptr;   // the storage's elements
    uint8_t owns_storage = 1;
    uint32_t tail_guard = DUN_BLOCKLET_MAP_DEAD_TAIL;

    explicit dun_blocklet_map(uint64_t slot_count) : slots(slot_count) {}
};

namespace {

// Slot i lives in element i / 2: the even slot's key at 0 and value at 8, the odd slot's value
// at 12 and key at 16, so both keys stay 8-byte aligned.
uint8_t *blocklet_map_element(const dun_blocklet_map_t *map, uint64_t slot) {
    return map->bytes + (slot / 2) * DUN_BLOCKLET_MAP_ELEMENT_SIZE;
}

uint64_t blocklet_map_key(const dun_blocklet_map_t *map, uint64_t slot) {
    uint64_t key;
    memcpy(&key, blocklet_map_element(map, slot) + ((slot & 1) ? 16 : 0), sizeof key);
    return key;
}

uint32_t blocklet_map_value(const dun_blocklet_map_t *map, uint64_t slot) {
    uint32_t value;
    memcpy(&value, blocklet_map_element(map, slot) + ((slot & 1) ? 12 : 8), sizeof value);
    return value;
}

void blocklet_map_store(dun_blocklet_map_t *map, uint64_t slot, uint64_t key, uint32_t value) {
    uint8_t *element = blocklet_map_element(map, slot);
    memcpy(element + ((slot & 1) ? 16 : 0), &key, sizeof key);
    memcpy(element + ((slot & 1) ? 12 : 8), &value, sizeof value);
}

void blocklet_map_clear(dun_blocklet_map_t *map, uint64_t slot) {
    const uint32_t empty = 0;
    memcpy(blocklet_map_element(map, slot) + ((slot & 1) ? 12 : 8), &empty, sizeof empty);
}

bool blocklet_map_is_empty(const dun_blocklet_map_t *map, uint64_t slot) { return blocklet_map_value(map, slot) == 0; }

uint64_t blocklet_map_next(const dun_blocklet_map_t *map, uint64_t slot) { return slot + 1 == map->slots ? 0 : slot + 1; }

// Whether x lies in the cyclic range from a to b, both included.
bool blocklet_map_in_cyclic_range(uint64_t a, uint64_t b, uint64_t x) { return a <= b ? a <= x && x <= b : x >= a || x <= b; }

// Takes the zones of the probe run that starts at the key's home slot, up to and including the
// empty slot that ends it. A run that goes past the last slot is taken again from zone 0 up, and
// its part in front of slot 0 last, so that zones are always taken in ascending order.
void blocklet_map_guard_run(dun_blocklet_map_t *map, trm::RangeLock &guard, uint64_t start) {
    guard.lock_point(start);
    for (uint64_t slot = start;; ++slot) {
        if (blocklet_map_is_empty(map, slot)) return;
        if (slot == map->slots - 1) break;
        guard.extend(slot + 1, slot + 1);
    }
    guard.release();
    guard.lock_point(0);
    uint64_t slot = 0;
    while (!blocklet_map_is_empty(map, slot)) {
        TRM_ASSERT(slot != map->slots - 1, "Blocklet map hash table must always have an empty slot.");
        guard.extend(slot + 1, slot + 1);
        ++slot;
    }
    // When the walk from slot 0 passed the home slot itself (the run changed while nothing was
    // held), the guard already covers the whole run.
    if (slot < start) guard.extend(start, map->slots - 1);
}

}  // namespace

uint64_t dun_blocklet_map_slots_for(uint64_t expected) {
    const uint64_t slots = static_cast<uint64_t>(ceil(static_cast<double>(expected) / 0.75));
    return slots == expected ? expected + 1 : slots;
}

errstack_t *dun_blocklet_map_create(uint64_t expected, log_t *log, dun_blocklet_map_t **out) {
    *out = nullptr;
    auto *map = new dun_blocklet_map(dun_blocklet_map_slots_for(expected));
    if (errstack_t *error = dun_wrapper_array_create(log, "DB64CA84", DUN_BLOCKLET_MAP_ELEMENT_SIZE,
                                                     (map->slots + 1) / 2, &map->storage)) {
        delete map;
        return error;
    }
    map->bytes = static_cast<uint8_t *>(array_get_data(map->storage));
    // Lookups land anywhere in the table, so it is soon touched all over: in huge pages that
    // is a few faults, not one for every 4 KiB page the first lookups and puts meet.
    trm_mem_advise_huge(map->bytes, (map->slots + 1) / 2 * DUN_BLOCKLET_MAP_ELEMENT_SIZE);
    map->tail_guard = DUN_BLOCKLET_MAP_GUARD_TAIL;
    *out = map;
    return nullptr;
}

void dun_blocklet_map_check(const dun_blocklet_map_t *map) {
    TRM_ASSERT(map != nullptr, "Blocklet map is NULL.");
    TRM_ASSERT(map->head_guard == DUN_BLOCKLET_MAP_GUARD_HEAD, "Blocklet map MAG1.");
    TRM_ASSERT(map->tail_guard == DUN_BLOCKLET_MAP_GUARD_TAIL, "Blocklet map MAG2.");
}

void dun_blocklet_map_destroy(dun_blocklet_map_t *map) {
    dun_blocklet_map_check(map);
    if (map->owns_storage) array_destroy(map->storage);
    map->storage = nullptr;
    map->head_guard = DUN_BLOCKLET_MAP_DEAD_HEAD;
    map->tail_guard = DUN_BLOCKLET_MAP_DEAD_TAIL;
    delete map;
}

uint64_t dun_blocklet_map_put(dun_blocklet_map_t *map, uint64_t key, uint32_t value) {
    dun_blocklet_map_check(map);
    TRM_ASSERT(value != 0, "Invalid cluster number.");
    trm::RangeLock guard(map->mutexes, map->slots);
    const uint64_t home = key % map->slots;
    blocklet_map_guard_run(map, guard, home);
    uint64_t passed = 0;
    uint64_t slot = home;
    for (uint64_t step = 0; step < map->slots; ++step, slot = blocklet_map_next(map, slot)) {
        if (blocklet_map_is_empty(map, slot)) {
            // The last empty slot stays empty: it is what ends every probe run.
            if (map->occupied.fetch_add(1, std::memory_order_relaxed) + 1 >= map->slots) {
                map->occupied.fetch_sub(1, std::memory_order_relaxed);
                return DUN_BLOCKLET_MAP_FULL;
            }
            map->counter.add(1);
            blocklet_map_store(map, slot, key, value);
            return passed;
        }
        if (blocklet_map_key(map, slot) == key) {
            ++passed;
            if (blocklet_map_value(map, slot) == value) return passed;
        }
    }
    TRM_FAIL("Blocklet map hash table is full.");
    return 0;
}

uint32_t dun_blocklet_map_get(dun_blocklet_map_t *map, uint64_t key, array_t *values) {
    dun_blocklet_map_check(map);
    TRM_ASSERT(array_get_element_size(values) == sizeof(uint32_t), "Element size mismatch.");
    trm::RangeLock guard(map->mutexes, map->slots);
    const uint64_t home = key % map->slots;
    blocklet_map_guard_run(map, guard, home);
    uint32_t found = 0;
    uint64_t slot = home;
    for (uint64_t step = 0; step < map->slots; ++step, slot = blocklet_map_next(map, slot)) {
        if (blocklet_map_is_empty(map, slot)) return found;
        if (blocklet_map_key(map, slot) == key) {
            const uint32_t value = blocklet_map_value(map, slot);
            array_append(values, &value);
            ++found;
        }
    }
    TRM_FAIL("Blocklet map hash table is full.");
    return found;
}

bool dun_blocklet_map_remove(dun_blocklet_map_t *map, uint64_t key, uint32_t value) {
    dun_blocklet_map_check(map);
    TRM_ASSERT(value != 0, "Invalid cluster number.");
    trm::RangeLock guard(map->mutexes, map->slots);
    const uint64_t home = key % map->slots;
    blocklet_map_guard_run(map, guard, home);
    uint64_t hole = home;
    uint64_t step = 0;
    for (;; ++step, hole = blocklet_map_next(map, hole)) {
        if (step == map->slots || blocklet_map_is_empty(map, hole)) return false;
        if (blocklet_map_key(map, hole) == key && blocklet_map_value(map, hole) == value) break;
    }
    blocklet_map_clear(map, hole);
    // Back-shift: an entry later in the run whose home does not lie between the hole and itself
    // would no longer be reachable across the hole, so it moves into it.
    uint64_t later = blocklet_map_next(map, hole);
    for (step = 0; step < map->slots && !blocklet_map_is_empty(map, later); ++step) {
        const uint64_t later_key = blocklet_map_key(map, later);
        if (!blocklet_map_in_cyclic_range(blocklet_map_next(map, hole), later, later_key % map->slots)) {
            blocklet_map_store(map, hole, later_key, blocklet_map_value(map, later));
            blocklet_map_clear(map, later);
            hole = later;
        }
        later = blocklet_map_next(map, later);
    }
    map->counter.add(UINT64_MAX);
    map->occupied.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void dun_blocklet_map_for_each(dun_blocklet_map_t *map, void *data, dun_blocklet_map_count_fn count,
                               dun_blocklet_map_entry_fn entry) {
    dun_blocklet_map_check(map);
    trm::RangeLock guard(map->mutexes, map->slots);
    guard.lock_all();
    if (count != nullptr) count(data, map->counter.value());
    for (uint64_t slot = 0; slot < map->slots; ++slot) {
        if (blocklet_map_is_empty(map, slot)) continue;
        if (!entry(data, blocklet_map_key(map, slot), blocklet_map_value(map, slot))) break;
    }
}

uint64_t dun_blocklet_map_get_count(const dun_blocklet_map_t *map) {
    dun_blocklet_map_check(map);
    return map->counter.value();
}

uint64_t dun_blocklet_map_get_slot_count(const dun_blocklet_map_t *map) {
    dun_blocklet_map_check(map);
    return map->slots;
}

uint64_t dun_blocklet_map_get_memory_size(const dun_blocklet_map_t *map) {
    dun_blocklet_map_check(map);
    return array_get_memory_size(map->storage) + DUN_BLOCKLET_MAP_RECORD_SIZE;
}

uint64_t dun_blocklet_map_predict_memory(uint64_t expected) {
    array_t *storage = array_create_count(DUN_BLOCKLET_MAP_ELEMENT_SIZE, (dun_blocklet_map_slots_for(expected) + 1) / 2);
    const uint64_t size = array_get_memory_size(storage);
    array_destroy(storage);
    return size + DUN_BLOCKLET_MAP_RECORD_SIZE;
}
