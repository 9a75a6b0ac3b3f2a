// Index cycles: layout, entries, I/O, buffers, sifting and merging.
#include "dunmere/lib/dun_cycle.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_index_mask.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_random.h"

// The buffer's first bytes are the header; the buckets follow it.
struct dun_cycle {
    // The header fields sit at fixed offsets in this array and are reached through the load and
    // store helpers. Bucket b starts b + 1 bucket sizes into the buffer, so bucket 0 lies one
    // bucket size in and bucket 2 three. A dun_cycle_t pointer must therefore point to a buffer of
    // the full byte size, not to a lone struct.
    uint8_t header[DUN_CYCLE_HEADER_SIZE];
};

// One allocation for several cycles in a row, so that a single disk call can read or write a run
// of them. The cycles inside belong to the buffer and must not go to dun_cycle_destroy, which
// would free a pointer that was not allocated on its own.
struct dun_cycle_buffer {
    uint32_t head_guard;
    uint64_t cycle_size;   // bytes per cycle
    uint64_t capacity;     // cycles
    uint8_t *data;         // capacity x cycle_size, 512-aligned
    uint32_t tail_guard;
};

namespace {

// Header offsets as they are on disk: number, mask bits and bucket count take 4 bytes, the mask
// takes 8 and so fills bytes 8 to 15. Changing one would make existing index files read wrongly.
constexpr uint32_t kCycleNumberAt = 0;
constexpr uint32_t kCycleBitsAt = 4;
constexpr uint32_t kCycleMaskAt = 8;
constexpr uint32_t kCycleBucketsAt = 16;
constexpr char kCycleReadMetric[] = "index cycle read";
constexpr char kCycleWriteMetric[] = "index cycle write";
constexpr bool kCycleHostIsLittle = std::endian::native == std::endian::little;

// Hook that dun_cycle_read_bucket calls to charge a budget; while it is null nothing is charged.
// Being atomic, it can be set while other threads read buckets.
std::atomic<dun_cycle_budget_charge_fn> dun_cycle_charge{nullptr};
// The index's generator is shared by the sifts of all its cycles.
std::mutex dun_cycle_random_mutex;

uint8_t *dun_cycle_bytes(dun_cycle_t *cycle) { return reinterpret_cast<uint8_t *>(cycle); }
const uint8_t *dun_cycle_bytes(const dun_cycle_t *cycle) { return reinterpret_cast<const uint8_t *>(cycle); }

// memcpy works at an address of any alignment, which a cast to a wider pointer would not, so
// entries can be packed without padding.
uint32_t dun_cycle_load32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}
uint64_t dun_cycle_load64(const uint8_t *at) {
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}
void dun_cycle_store32(uint8_t *at, uint32_t value) { memcpy(at, &value, sizeof value); }
void dun_cycle_store64(uint8_t *at, uint64_t value) { memcpy(at, &value, sizeof value); }

// Computes an address without a range check; the slot must be below DUN_CYCLE_BUCKET_ENTRIES. An
// entry holds its key in the first 8 bytes and its cluster in the next 4.
uint8_t *dun_cycle_slot(uint8_t *bucket, uint32_t slot) {
    return bucket + DUN_CYCLE_SLOTS_OFFSET + slot * DUN_CYCLE_ENTRY_SIZE;
}
const uint8_t *dun_cycle_slot(const uint8_t *bucket, uint32_t slot) {
    return bucket + DUN_CYCLE_SLOTS_OFFSET + slot * DUN_CYCLE_ENTRY_SIZE;
}
// Leaves the bucket's count byte alone, so a caller that fills a new slot must raise the count
// itself.
void dun_cycle_set_slot(uint8_t *bucket, uint32_t slot, uint32_t cluster, uint64_t key) {
    uint8_t *at = dun_cycle_slot(bucket, slot);
    dun_cycle_store64(at, key);
    dun_cycle_store32(at + 8, cluster);
}

void dun_cycle_check(const dun_cycle_t *cycle) { TRM_ASSERT(cycle != nullptr, "Cycle is NULL."); }

// The low 32 bits of the key decide: key 0x100000007 with 5 buckets is cut to 7 and gives bucket
// 2. Entries on disk were placed by this rule, so another formula would make them impossible to
// find without a rehash.
uint32_t dun_cycle_home(uint64_t key, uint32_t buckets) { return static_cast<uint32_t>(key) % buckets; }

// Disk order is little-endian: on a big-endian host every field is swapped around each I/O.
void dun_cycle_swap_bucket(uint8_t *bucket) {
    // The count in bucket[0] is a single byte and needs no swap. Swapping twice restores the
    // bucket, so the same function serves both directions.
    for (uint32_t slot = 0; slot < DUN_CYCLE_BUCKET_ENTRIES; ++slot) {
        uint8_t *at = dun_cycle_slot(bucket, slot);
        dun_cycle_store64(at, __builtin_bswap64(dun_cycle_load64(at)));
        dun_cycle_store32(at + 8, __builtin_bswap32(dun_cycle_load32(at + 8)));
    }
}
void dun_cycle_swap_bucket_order(uint8_t *bucket) {
    if constexpr (!kCycleHostIsLittle) dun_cycle_swap_bucket(bucket);
}
// The bucket count is a parameter because the header's own may be in either byte order at this
// point. dun_cycle_get_bucket just computes an address, so it works in both.
void dun_cycle_swap_order(dun_cycle_t *cycle, uint32_t buckets) {
    if constexpr (kCycleHostIsLittle) return;
    uint8_t *bytes = dun_cycle_bytes(cycle);
    for (uint32_t at : {kCycleNumberAt, kCycleBitsAt, kCycleBucketsAt}) {
        dun_cycle_store32(bytes + at, __builtin_bswap32(dun_cycle_load32(bytes + at)));
    }
    dun_cycle_store64(bytes + kCycleMaskAt, __builtin_bswap64(dun_cycle_load64(bytes + kCycleMaskAt)));
    for (uint32_t b = 0; b < buckets; ++b) dun_cycle_swap_bucket(dun_cycle_get_bucket(cycle, b));
}

// After a read: the number is the block's, the bit count at most 32, the bucket count the
// settings', the mask only its bits.
void dun_cycle_repair_header(dun_cycle_t *cycle, const dun_settings_t *settings, uint32_t number) {
    dun_cycle_set_number(cycle, number);
    uint32_t bits = dun_cycle_get_mask_bits(cycle);
    // Clamped before the mask is cut to these bits below, so that step gets a bit count within its
    // limit.
    if (bits > DUN_INDEX_MASK_MAX_BITS) {
        bits = DUN_INDEX_MASK_MAX_BITS;
        dun_cycle_set_mask_bits(cycle, bits);
    }
    // The count on disk is not used: byte sizes, homes and bucket walks come from this field, and
    // a wrong value would lead them outside the buffer.
    dun_cycle_store32(dun_cycle_bytes(cycle) + kCycleBucketsAt, dun_index_cycle_bucket_count(settings));
    dun_cycle_set_mask(cycle, dun_index_mask_apply(dun_cycle_get_mask(cycle), bits));
}

void dun_cycle_warn_truncated(log_t *log) { DUN_LOG(log, LOG_LEVEL_WARNING, "Index file appears to have been truncated."); }

// ---------------------------------------------------------------------------------------
// The work record of sifting and merging.

struct CycleSiftElement {
    // The position inside the bucket, not in the cycle. New entries go to the end of a bucket and
    // removals shift the rest down, so a low slot stands for an older entry, and sorting by slot
    // puts the old entries of the whole cycle first.
    uint64_t slot;
    uint64_t key;
    uint32_t cluster;
};

int dun_cycle_by_slot(const void *a, const void *b) {
    const auto *x = static_cast<const CycleSiftElement *>(a);
    const auto *y = static_cast<const CycleSiftElement *>(b);
    // Compared and not subtracted, since a 64-bit difference does not fit the int result. Entries
    // in the same slot of different buckets compare equal.
    return x->slot < y->slot ? -1 : x->slot > y->slot ? 1 : 0;
}

int dun_cycle_by_cluster(const void *a, const void *b) {
    const auto *x = static_cast<const CycleSiftElement *>(a);
    const auto *y = static_cast<const CycleSiftElement *>(b);
    // Ascending, so the lowest cluster numbers come first, which is the end the sift drops from.
    return x->cluster < y->cluster ? -1 : x->cluster > y->cluster ? 1 : 0;
}

void dun_cycle_collect_bucket(array_t *elements, const uint8_t *bucket, uint32_t slot) {
    const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, slot);
    // Cluster 0 marks an empty slot, so callers can pass each slot of a bucket without looking at
    // its count byte.
    if (cluster == 0) return;
    CycleSiftElement element{slot, dun_cycle_bucket_get_key(bucket, slot), cluster};
    array_append(elements, &element);
}

CycleSiftElement *dun_cycle_element(array_t *elements, uint64_t i) {
    return static_cast<CycleSiftElement *>(array_get_element(elements, i));
}

// ---------------------------------------------------------------------------------------
// Ordered writes: which pairs a changed bucket gained and lost.

struct CyclePairKey {
    uint64_t key;
    uint32_t cluster;
    bool operator==(const CyclePairKey &other) const { return key == other.key && cluster == other.cluster; }
};
struct CyclePairHash {
    // The sum may wrap, which is harmless for a hash: equal pairs still hash alike, and operator==
    // separates pairs that collide.
    size_t operator()(const CyclePairKey &pair) const { return std::hash<uint64_t>()(pair.key * 31 + pair.cluster); }
};

// The pairs of `from` that `to` does not hold (as many times as the surplus).
void dun_cycle_bucket_surplus(const uint8_t *from, const uint8_t *to, uint32_t bucket,
                              std::vector<std::pair<CyclePairKey, uint32_t>> &out) {
    // A slot of the other bucket can match just one entry. If a pair is twice in the first bucket
    // and once in the second, the first copy takes the match and the second is reported as
    // surplus.
    bool taken[DUN_CYCLE_BUCKET_ENTRIES] = {};
    for (uint32_t i = 0; i < DUN_CYCLE_BUCKET_ENTRIES; ++i) {
        const CyclePairKey pair{dun_cycle_bucket_get_key(from, i), dun_cycle_bucket_get_cluster(from, i)};
        // Without this, unused slots would be reported as entries that had moved.
        if (pair.cluster == 0) continue;
        bool matched = false;
        for (uint32_t j = 0; j < DUN_CYCLE_BUCKET_ENTRIES && !matched; ++j) {
            if (taken[j] || dun_cycle_bucket_get_cluster(to, j) != pair.cluster ||
                dun_cycle_bucket_get_key(to, j) != pair.key) {
                continue;
            }
            taken[j] = true;
            matched = true;
        }
        if (!matched) out.emplace_back(pair, bucket);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Geometry

uint32_t dun_index_cycle_bucket_count(const dun_settings_t *settings) {
    const int64_t size = dun_settings_get_integer(settings, DUN_SETTING_IndexCycleSize_);
    // Guarantees at least one bucket, which each modulo by the bucket count depends on.
    TRM_ASSERT(size >= 2 * DUN_CYCLE_BUCKET_SIZE, "Index cycle size too small.");
    // Rounds down, so a remainder smaller than a bucket stays unused.
    return static_cast<uint32_t>((static_cast<uint64_t>(size) - DUN_CYCLE_HEADER_SIZE) / DUN_CYCLE_BUCKET_SIZE);
}

uint64_t dun_index_cycle_byte_size(const dun_settings_t *settings) {
    // The header takes the room of one bucket: 9 buckets need 10 bucket sizes.
    return (uint64_t{dun_index_cycle_bucket_count(settings)} + 1) * DUN_CYCLE_BUCKET_SIZE;
}

uint64_t dun_index_cycle_capacity(const dun_settings_t *settings) {
    return uint64_t{dun_index_cycle_bucket_count(settings)} * DUN_CYCLE_BUCKET_ENTRIES;
}

uint32_t dun_index_cycle_home_bucket(const dun_settings_t *settings, uint64_t key) {
    return dun_cycle_home(key, dun_index_cycle_bucket_count(settings));
}

uint32_t dun_index_cycle_next_bucket(const dun_settings_t *settings, uint32_t bucket) {
    // Wraps at the end: with 5 buckets, bucket 4 is followed by bucket 0.
    return (bucket + 1) % dun_index_cycle_bucket_count(settings);
}

// ---------------------------------------------------------------------------------------
// Creation and fields

void dun_cycle_initialise(const dun_settings_t *settings, uint32_t number, uint32_t mask_bits, uint64_t mask,
                          dun_cycle_t **cycle) {
    const uint64_t size = dun_index_cycle_byte_size(settings);
    // Allocates just for a null pointer. A cycle passed in is used again and must already have the
    // byte size that these settings give, because the whole of it is cleared next.
    if (*cycle == nullptr) *cycle = static_cast<dun_cycle_t *>(mem_aligned_alloc(size, DUN_CYCLE_BUCKET_SIZE));
    // Zero is the empty state: the count bytes are 0 and cluster 0 marks each slot as unused.
    memset(*cycle, 0, size);
    uint8_t *bytes = dun_cycle_bytes(*cycle);
    dun_cycle_store32(bytes + kCycleNumberAt, number);
    dun_cycle_store32(bytes + kCycleBitsAt, mask_bits);
    dun_cycle_store64(bytes + kCycleMaskAt, mask);
    dun_cycle_store32(bytes + kCycleBucketsAt, dun_index_cycle_bucket_count(settings));
    trm_metrics_register(kCycleReadMetric);
    trm_metrics_register(kCycleWriteMetric);
}

dun_cycle_t *dun_cycle_create(const dun_settings_t *settings) {
    dun_cycle_t *cycle = nullptr;
    dun_cycle_initialise(settings, 0, 0, 0, &cycle);
    return cycle;
}

// The header values arrive by value, so a caller may pass what it reads from this same cycle; they
// are fetched before the buffer is cleared. The pointer is not null, so no new buffer is allocated
// and the caller's stays valid.
void dun_cycle_reset(dun_cycle_t *cycle, const dun_settings_t *settings, uint32_t number, uint32_t mask_bits,
                     uint64_t mask) {
    TRM_ASSERT(cycle != nullptr, "Cycle is NULL!");
    dun_cycle_initialise(settings, number, mask_bits, mask, &cycle);
}

void dun_cycle_destroy(dun_cycle_t *cycle) {
    dun_cycle_check(cycle);
    mem_aligned_free(cycle);
}

void dun_cycle_copy(dun_cycle_t *destination, const dun_cycle_t *source) {
    dun_cycle_check(destination);
    dun_cycle_check(source);
    // The size comes from the source's header, so the destination must have room for that many
    // bytes. The number and the mask are copied along with the entries.
    memcpy(destination, source, dun_cycle_get_byte_size(source));
}

// The copy has its own buffer, to be freed with dun_cycle_destroy. Taken before a change, it can
// later be the `before` of dun_cycle_write_over.
dun_cycle_t *dun_cycle_snapshot(const dun_cycle_t *cycle) {
    dun_cycle_check(cycle);
    const uint64_t size = dun_cycle_get_byte_size(cycle);
    auto *copy = static_cast<dun_cycle_t *>(mem_aligned_alloc(size, DUN_CYCLE_BUCKET_SIZE));
    memcpy(copy, cycle, size);
    return copy;
}

uint32_t dun_cycle_get_number(const dun_cycle_t *cycle) {
    dun_cycle_check(cycle);
    return dun_cycle_load32(dun_cycle_bytes(cycle) + kCycleNumberAt);
}

void dun_cycle_set_number(dun_cycle_t *cycle, uint32_t number) {
    dun_cycle_check(cycle);
    dun_cycle_store32(dun_cycle_bytes(cycle) + kCycleNumberAt, number);
}

uint32_t dun_cycle_get_mask_bits(const dun_cycle_t *cycle) {
    dun_cycle_check(cycle);
    return dun_cycle_load32(dun_cycle_bytes(cycle) + kCycleBitsAt);
}

void dun_cycle_set_mask_bits(dun_cycle_t *cycle, uint32_t bits) {
    dun_cycle_check(cycle);
    dun_cycle_store32(dun_cycle_bytes(cycle) + kCycleBitsAt, bits);
}

uint64_t dun_cycle_get_mask(const dun_cycle_t *cycle) {
    dun_cycle_check(cycle);
    return dun_cycle_load64(dun_cycle_bytes(cycle) + kCycleMaskAt);
}

void dun_cycle_set_mask(dun_cycle_t *cycle, uint64_t mask) {
    dun_cycle_check(cycle);
    dun_cycle_store64(dun_cycle_bytes(cycle) + kCycleMaskAt, mask);
}

uint32_t dun_cycle_get_bucket_count(const dun_cycle_t *cycle) {
    dun_cycle_check(cycle);
    return dun_cycle_load32(dun_cycle_bytes(cycle) + kCycleBucketsAt);
}

uint64_t dun_cycle_get_capacity(const dun_cycle_t *cycle) {
    return uint64_t{dun_cycle_get_bucket_count(cycle)} * DUN_CYCLE_BUCKET_ENTRIES;
}

uint64_t dun_cycle_get_byte_size(const dun_cycle_t *cycle) {
    // Uses the bucket count in the header and not the settings, so the header must have been
    // initialised or repaired first.
    return (uint64_t{dun_cycle_get_bucket_count(cycle)} + 1) * DUN_CYCLE_BUCKET_SIZE;
}

// The bucket number is not checked here; callers keep it below the bucket count.
uint8_t *dun_cycle_get_bucket(dun_cycle_t *cycle, uint32_t bucket) {
    dun_cycle_check(cycle);
    return dun_cycle_bytes(cycle) + (uint64_t{bucket} + 1) * DUN_CYCLE_BUCKET_SIZE;
}

// ---------------------------------------------------------------------------------------
// Buckets

uint32_t dun_cycle_bucket_get_count(uint8_t *bucket) {
    // A byte read from disk can be as high as 255. The clamped value is written back, so code that
    // walks the slots by this count stays inside the bucket; this is also why the bucket cannot be
    // const.
    if (bucket[0] > DUN_CYCLE_BUCKET_ENTRIES) bucket[0] = DUN_CYCLE_BUCKET_ENTRIES;
    return bucket[0];
}

uint64_t dun_cycle_bucket_get_key(const uint8_t *bucket, uint32_t slot) {
    return dun_cycle_load64(dun_cycle_slot(bucket, slot));
}

uint32_t dun_cycle_bucket_get_cluster(const uint8_t *bucket, uint32_t slot) {
    return dun_cycle_load32(dun_cycle_slot(bucket, slot) + 8);
}

void dun_cycle_bucket_add(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t key) {
    const uint32_t count = dun_cycle_bucket_get_count(bucket);
    if (count < DUN_CYCLE_BUCKET_ENTRIES) {
        // Appending keeps the slots in order of arrival, which the sifts by age rely on.
        dun_cycle_set_slot(bucket, count, cluster, key);
        bucket[0] = static_cast<uint8_t>(count + 1);
        return;
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Adding entry to full index bucket. Clobbering old entry.");
    // Slot 0 is overwritten and the count stays the same, so the entry that was there is lost.
    dun_cycle_set_slot(bucket, 0, cluster, key);
}

// Removes the first slot that matches both key and cluster; further copies of the pair stay. With
// `report` false the log is not used and may be null.
bool dun_cycle_bucket_remove(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t key, bool report) {
    const uint32_t count = dun_cycle_bucket_get_count(bucket);
    for (uint32_t i = 0; i < count; ++i) {
        if (dun_cycle_bucket_get_cluster(bucket, i) != cluster || dun_cycle_bucket_get_key(bucket, i) != key) {
            continue;
        }
        uint8_t *at = dun_cycle_slot(bucket, i);
        // Moves the rest of the bucket down by one entry, so the remaining ones keep their order
        // and no gap opens below the count.
        memmove(at, at + DUN_CYCLE_ENTRY_SIZE, static_cast<size_t>(bucket + DUN_CYCLE_BUCKET_SIZE - at) - DUN_CYCLE_ENTRY_SIZE);
        // The vacated last slot must read as cluster 0, since the sift, merge and rehash look at
        // all slots and not at the count.
        memset(dun_cycle_slot(bucket, DUN_CYCLE_BUCKET_ENTRIES - 1), 0, DUN_CYCLE_ENTRY_SIZE);
        bucket[0] = static_cast<uint8_t>(count - 1);
        return true;
    }
    if (report) DUN_LOG(log, LOG_LEVEL_DEBUG, "Error deleting cycle entry, entry is missing.");
    return false;
}

// Moves an entry to the last used slot while the others keep their order: with 5 entries,
// promoting slot 1 turns 0 1 2 3 4 into 0 2 3 4 1. Entries that are looked up thus drift away from
// slot 0, where entries are overwritten and sifted first.
void dun_cycle_bucket_promote(uint8_t *bucket, uint32_t slot) {
    const uint32_t count = dun_cycle_bucket_get_count(bucket);
    // The last entry is already in place, and a slot beyond the count holds nothing to move.
    if (slot + 1 >= count) return;
    uint8_t saved[DUN_CYCLE_ENTRY_SIZE];
    uint8_t *at = dun_cycle_slot(bucket, slot);
    memcpy(saved, at, sizeof saved);
    memmove(at, at + DUN_CYCLE_ENTRY_SIZE, (count - 1 - slot) * DUN_CYCLE_ENTRY_SIZE);
    memcpy(dun_cycle_slot(bucket, count - 1), saved, sizeof saved);
}

// ---------------------------------------------------------------------------------------
// Entries

void dun_cycle_insert(dun_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t key) {
    // Cluster 0 means an empty slot, so an entry stored with it could not be told from a free one.
    TRM_ASSERT(cluster != 0, "Cluster none.");
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    const uint32_t home = dun_cycle_home(key, buckets);
    uint32_t b = home;
    // Walks to the first bucket with room, wrapping at the end: with 4 buckets, home 3 and buckets
    // 3 and 0 full, the entry goes to bucket 1. Taking the first free one matters because searches
    // stop at a bucket that is not full. The step limit ends the walk in a full cycle.
    for (uint32_t steps = 0; steps + 1 < buckets && dun_cycle_bucket_is_full(dun_cycle_get_bucket(cycle, b)); ++steps) {
        b = (b + 1) % buckets;
    }
    // With no room anywhere the entry goes to its home, where dun_cycle_bucket_add overwrites slot
    // 0.
    if (dun_cycle_bucket_is_full(dun_cycle_get_bucket(cycle, b))) b = home;
    dun_cycle_bucket_add(dun_cycle_get_bucket(cycle, b), log, cluster, key);
}

void dun_cycle_insert_array(dun_cycle_t *cycle, log_t *log, const dun_cycle_entry_t *records, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) dun_cycle_insert(cycle, log, records[i].cluster, records[i].key);
}

namespace {

uint8_t *dun_cycle_buckets_at(uint8_t *buckets, uint32_t b) { return buckets + uint64_t{b} * DUN_CYCLE_BUCKET_SIZE; }

// Returns the number of the bucket that holds the pair, not the slot. It follows the same path as
// dun_cycle_insert and relies on the rule that an entry lies past a bucket only if that bucket is
// full.
uint32_t dun_cycle_buckets_find(uint8_t *buckets, uint32_t count, uint32_t cluster, uint64_t key) {
    uint32_t b = dun_cycle_home(key, count);
    for (uint32_t step = 0; step < count; ++step, b = (b + 1) % count) {
        uint8_t *bucket = dun_cycle_buckets_at(buckets, b);
        const uint32_t used = dun_cycle_bucket_get_count(bucket);
        if (used == 0) return DUN_CYCLE_NOT_FOUND;
        const uint8_t *slot = dun_cycle_slot(bucket, 0);
        for (uint32_t i = 0; i < used; ++i, slot += DUN_CYCLE_ENTRY_SIZE) {
            if (dun_cycle_load64(slot) == key && dun_cycle_load32(slot + 8) == cluster) return b;
        }
        // An insert would have used the free slot here, so the pair cannot be further on.
        if (used < DUN_CYCLE_BUCKET_ENTRIES) return DUN_CYCLE_NOT_FOUND;
    }
    return DUN_CYCLE_NOT_FOUND;
}

}  // namespace

uint32_t dun_cycle_find(dun_cycle_t *cycle, uint32_t cluster, uint64_t key) {
    return dun_cycle_buckets_find(dun_cycle_get_bucket(cycle, 0), dun_cycle_get_bucket_count(cycle), cluster, key);
}

// Removes a pair and then repairs the overflow chain behind it. Say bucket 2 was full and bucket 3
// holds an entry with home 2: that entry moves to bucket 2, and the search goes on for one to fill
// the hole in bucket 3. The result is the bucket the pair was in, though later buckets may have
// changed as well.
uint32_t dun_cycle_buckets_remove(uint8_t *buckets, uint32_t count, log_t *log, uint32_t cluster, uint64_t key) {
    const uint32_t e = dun_cycle_buckets_find(buckets, count, cluster, key);
    if (e == DUN_CYCLE_NOT_FOUND) return e;
    uint8_t *hole = dun_cycle_buckets_at(buckets, e);
    // Must be taken before the removal, after which the bucket has a free slot in either case.
    const bool was_full = dun_cycle_bucket_is_full(hole);
    const bool removed = dun_cycle_bucket_remove(hole, nullptr, cluster, key, false);
    TRM_ASSERT(removed, "Entry was there a moment ago!");
    // No search went past a bucket that was not full, so no entry depends on it and the chain
    // needs no repair.
    if (!was_full) return e;
    // Entries that overflowed past the emptied bucket come back, one per bucket, as long as
    // the buckets they pass were full: a bucket that is not full must end every search.
    uint32_t l = e;
    for (uint32_t i = (e + 1) % count; i != e; i = (i + 1) % count) {
        uint8_t *bucket = dun_cycle_buckets_at(buckets, i);
        // Also taken before an entry may leave this bucket, since the test at the end of the loop
        // is about its state before the change.
        const bool full = dun_cycle_bucket_is_full(bucket);
        const uint32_t used = dun_cycle_bucket_get_count(bucket);
        for (uint32_t s = 0; s < used; ++s) {
            const uint32_t moved_cluster = dun_cycle_bucket_get_cluster(bucket, s);
            if (moved_cluster == 0) continue;
            const uint64_t moved_key = dun_cycle_bucket_get_key(bucket, s);
            // An entry whose home lies between l + 1 and i has to stay: a search for it starts
            // behind l and would miss it there. With the hole in bucket 2, an entry in bucket 4
            // with home 3 stays, while one with home 2 moves.
            if (dun_cycle_in_range((l + 1) % count, i, dun_cycle_home(moved_key, count))) continue;
            dun_cycle_bucket_add(dun_cycle_buckets_at(buckets, l), log, moved_cluster, moved_key);
            const bool gone = dun_cycle_bucket_remove(bucket, nullptr, moved_cluster, moved_key, false);
            TRM_ASSERT(gone, "Overflow entry disappeared!");
            // The hole is now in this bucket, so the next entry to come back has to fit here. One
            // entry fills one hole, hence the break.
            l = i;
            break;
        }
        // Nothing overflowed past a bucket that already had room, so the repair ends here.
        if (!full) break;
    }
    return e;
}

bool dun_cycle_remove(dun_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t key, bool report) {
    // The removal works on the bucket array alone, so the same code serves a cycle and a bare run
    // of buckets.
    if (dun_cycle_buckets_remove(dun_cycle_get_bucket(cycle, 0), dun_cycle_get_bucket_count(cycle), log, cluster, key) !=
        DUN_CYCLE_NOT_FOUND) {
        return true;
    }
    if (report) DUN_LOG(log, LOG_LEVEL_DEBUG, "Error deleting cycle entry, entry is missing.");
    return false;
}

uint64_t dun_cycle_remove_array(dun_cycle_t *cycle, log_t *log, const dun_cycle_entry_t *records, uint64_t count,
                                bool report) {
    uint64_t removed = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Missing records are skipped, so the result can be less than the number of records given.
        if (dun_cycle_remove(cycle, log, records[i].cluster, records[i].key, report)) ++removed;
    }
    return removed;
}

uint64_t dun_cycle_get_entry_count(dun_cycle_t *cycle) {
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    uint64_t total = 0;
    // Adds up the count bytes, which dun_cycle_bucket_get_count clamps on the way, and does not
    // look at the slots.
    for (uint32_t b = 0; b < buckets; ++b) total += dun_cycle_bucket_get_count(dun_cycle_get_bucket(cycle, b));
    return total;
}

errstack_t *dun_cycle_buckets_lookup(uint8_t *buckets, uint32_t count, log_t *log, const void *hash, uint64_t key,
                                     dun_cycle_match_fn match, void *match_data, bool promote, bool *found,
                                     uint32_t *cluster, uint32_t *bucket) {
    *found = false;
    *cluster = 0;
    // Looks for an entry with this key whose cluster the callback accepts for the hash. On a miss
    // `bucket` is where dun_cycle_insert would put the entry: the first one with room, or the home
    // when the whole cycle is full.
    const uint32_t home = dun_cycle_home(key, count);
    uint32_t b = home;
    for (uint32_t step = 0; step < count; ++step, b = (b + 1) % count) {
        *bucket = b;
        uint8_t *at = buckets + uint64_t{b} * DUN_CYCLE_BUCKET_SIZE;
        const uint32_t used = dun_cycle_bucket_get_count(at);
        const uint8_t *slot = dun_cycle_slot(at, 0);
        // With a null callback no slot is examined, and the call just finds the bucket for an
        // insert.
        for (uint32_t s = 0; s < used && match != nullptr; ++s, slot += DUN_CYCLE_ENTRY_SIZE) {
            // Keys first: almost every slot differs there.
            if (dun_cycle_load64(slot) != key) continue;
            const uint32_t candidate = dun_cycle_load32(slot + 8);
            if (candidate == 0) continue;
            bool matched = false;
            // A failing callback ends the lookup with its error; `found` is then still false and
            // `bucket` is the one being searched.
            if (errstack_t *error = match(match_data, log, hash, candidate, &matched)) return error;
            // Different content can share a key, so a refused candidate does not end the search.
            if (!matched) continue;
            *found = true;
            *cluster = candidate;
            // Changes the order in the bucket in memory; writing it to disk is left to the caller.
            if (promote) dun_cycle_bucket_promote(at, s);
            return nullptr;
        }
        // Room here means that the entry was not pushed further, so the search is over.
        if (used < DUN_CYCLE_BUCKET_ENTRIES) return nullptr;
    }
    *bucket = home;
    return nullptr;
}

uint64_t dun_cycle_rehash(dun_cycle_t *cycle, log_t *log, const dun_settings_t *settings) {
    dun_cycle_t *fresh = nullptr;
    // The new cycle is sized by the settings and copied back over the old one, so the settings
    // must give the size the old buffer was allocated with.
    dun_cycle_initialise(settings, dun_cycle_get_number(cycle), dun_cycle_get_mask_bits(cycle),
                         dun_cycle_get_mask(cycle), &fresh);
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    uint64_t placed = 0;
    for (uint32_t b = 0; b < buckets; ++b) {
        const uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
        // Looks at all slots and not just the counted ones, so an entry above a count byte that is
        // too low is placed again as well.
        for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) {
            const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, s);
            if (cluster == 0) continue;
            dun_cycle_insert(fresh, log, cluster, dun_cycle_bucket_get_key(bucket, s));
            ++placed;
        }
    }
    dun_cycle_copy(cycle, fresh);
    dun_cycle_destroy(fresh);
    return placed;
}

// ---------------------------------------------------------------------------------------
// I/O

void dun_cycle_set_budget_charge(dun_cycle_budget_charge_fn charge) { dun_cycle_charge.store(charge); }

errstack_t *dun_cycle_read(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                           const dun_settings_t *settings, dun_cycle_t *cycle, uint32_t number) {
    const uint64_t start = trm_metrics_now();
    dun_statistics_add(statistics, log, DUN_STAT_CYCLE_READ_COUNT, 1);
    bool short_read = true;
    errstack_t *error = dun_wrapper_disk_array_read_blocks(statistics, log, array, &short_read, cycle, number, 1);
    if (error != nullptr) {
        es_push(error, "Error reading index cycle %u.", number);
    } else {
        // A short read is a warning and not an error; the caller gets the buffer as it is, with
        // its header repaired.
        if (short_read) dun_cycle_warn_truncated(log);
        // The fields must be in host order before the header is repaired, and the bucket count
        // comes from the settings because the header has not been checked yet.
        dun_cycle_swap_order(cycle, dun_index_cycle_bucket_count(settings));
        dun_cycle_repair_header(cycle, settings, number);
    }
    trm_metrics_add(kCycleReadMetric, start);
    return error;
}

errstack_t *dun_cycle_write(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics, dun_cycle_t *cycle) {
    const uint64_t start = trm_metrics_now();
    const uint32_t number = dun_cycle_get_number(cycle);
    // Number and count are read before the swap, while the header is still in host order.
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    uint64_t grown = 0;
    dun_cycle_swap_order(cycle, buckets);
    errstack_t *error = dun_wrapper_disk_array_write_blocks(statistics, log, array, cycle, number, 1, &grown);
    // The caller goes on using the cycle, so the order is restored whether the write worked or
    // not.
    dun_cycle_swap_order(cycle, buckets);
    dun_statistics_add(statistics, log, DUN_STAT_CYCLE_WRITE_COUNT, 1);
    dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(grown));
    if (error != nullptr) es_push(error, "Error writing index cycle %u.", number);
    trm_metrics_add(kCycleWriteMetric, start);
    return error;
}

errstack_t *dun_cycle_write_over(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                 const dun_cycle_t *before, dun_cycle_t *cycle) {
    // Without the old state no moves can be worked out, so the cycle is written in one go.
    if (before == nullptr) return dun_cycle_write(array, log, statistics, cycle);
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    TRM_ASSERT(dun_cycle_get_bucket_count(before) == buckets, "Cycle geometry differs.");
    auto *old_cycle = const_cast<dun_cycle_t *>(before);
    std::vector<uint32_t> changed;
    std::vector<std::pair<CyclePairKey, uint32_t>> gained;
    std::vector<std::pair<CyclePairKey, uint32_t>> lost;
    for (uint32_t b = 0; b < buckets; ++b) {
        const uint8_t *was = dun_cycle_get_bucket(old_cycle, b);
        const uint8_t *now = dun_cycle_get_bucket(cycle, b);
        // Compares raw bytes, so a bucket in which just the order of entries changed is listed
        // too, but it adds no gained or lost pair.
        if (memcmp(was, now, DUN_CYCLE_BUCKET_SIZE) == 0) continue;
        changed.push_back(b);
        dun_cycle_bucket_surplus(now, was, b, gained);
        dun_cycle_bucket_surplus(was, now, b, lost);
    }
    // An entry that left bucket s for bucket d must be on the disk in d before s is written
    // without it: d's wave comes before s's, and each wave is synced before the next.
    std::unordered_multimap<CyclePairKey, uint32_t, CyclePairHash> lost_at;
    // A multimap, because the same pair may have been lost by several buckets; an edge is made for
    // each of them.
    for (const auto &[pair, bucket] : lost) lost_at.emplace(pair, bucket);
    std::vector<std::pair<uint32_t, uint32_t>> before_edges;   // (d, s): d first
    for (const auto &[pair, bucket] : gained) {
        auto range = lost_at.equal_range(pair);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second != bucket) before_edges.emplace_back(bucket, it->second);
        }
    }
    // No entry changed buckets, so a write cut short cannot lose one between two buckets, and no
    // order is needed.
    if (before_edges.empty()) return dun_cycle_write(array, log, statistics, cycle);
    std::unordered_map<uint32_t, uint32_t> wave;
    for (uint32_t b : changed) wave[b] = 0;
    bool settled = false;
    // Raises waves until the edges hold. If an entry went from bucket 5 to 4 and another from 6 to
    // 5, the edges (4, 5) and (5, 6) give waves 0, 1 and 2. Without a loop among the edges this
    // settles within the rounds allowed; otherwise `settled` stays false.
    for (size_t round = 0; round <= changed.size() && !settled; ++round) {
        settled = true;
        for (const auto &[first, then] : before_edges) {
            if (wave[then] <= wave[first]) {
                wave[then] = wave[first] + 1;
                settled = false;
            }
        }
    }
    uint32_t last = 0;
    for (const auto &[bucket, w] : wave) last = std::max(last, w);
    // Moves that chase each other around the whole cycle leave no order to keep; such a
    // cycle is written at once, as any other.
    if (!settled) last = 0;
    const uint32_t number = dun_cycle_get_number(cycle);
    // The last wave is not written here, because the full write at the end covers it. In the
    // example bucket 4 is written and synced, then bucket 5, and bucket 6 goes out with the whole
    // cycle.
    for (uint32_t w = 0; w < last; ++w) {
        for (uint32_t b : changed) {
            if (wave[b] != w) continue;
            if (errstack_t *error = dun_cycle_write_bucket(array, log, statistics, dun_cycle_get_bucket(cycle, b),
                                                           number, b)) {
                return error;
            }
        }
        // Without the sync the disk could store the later wave first, and the order worked out
        // above would mean nothing.
        if (errstack_t *error = dun_wrapper_disk_array_sync(statistics, log, array)) {
            es_push(error, "Error writing index cycle %u.", number);
            return error;
        }
    }
    return dun_cycle_write(array, log, statistics, cycle);
}

errstack_t *dun_cycle_read_bucket(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                  dun_blob_budget_t *budget, uint8_t *bucket, uint32_t number,
                                  uint32_t bucket_number) {
    dun_statistics_add(statistics, log, DUN_STAT_BUCKET_READ_COUNT, 1);
    if (budget != nullptr) {
        // Charged before the read, so a read that fails has been charged too. The hook is loaded
        // once, so the pointer tested is the one called.
        if (dun_cycle_budget_charge_fn charge = dun_cycle_charge.load()) charge(budget, DUN_BLOB_BUDGET_INDEX_BUCKET_READS);
    }
    bool short_read = true;
    // The block is the cycle number, and the offset skips the header: bucket 0 starts at one
    // bucket size and bucket 3 at four.
    errstack_t *error = dun_wrapper_disk_array_read_partial(statistics, log, array, bucket,
                                                            (bucket_number + 1) * DUN_CYCLE_BUCKET_SIZE, number,
                                                            DUN_CYCLE_BUCKET_SIZE, &short_read);
    if (error != nullptr) {
        es_push(error, "Error reading bucket in index cycle %u.", number);
        return error;
    }
    // As for a whole cycle, a short read is logged and the bucket still goes to the caller.
    if (short_read) dun_cycle_warn_truncated(log);
    dun_cycle_swap_bucket_order(bucket);
    return nullptr;
}

errstack_t *dun_cycle_write_bucket(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                   uint8_t *bucket, uint32_t number, uint32_t bucket_number) {
    dun_statistics_add(statistics, log, DUN_STAT_BUCKET_WRITE_COUNT, 1);
    dun_cycle_swap_bucket_order(bucket);
    errstack_t *error = dun_wrapper_disk_array_write_partial(statistics, log, array, bucket,
                                                             (bucket_number + 1) * DUN_CYCLE_BUCKET_SIZE, number,
                                                             DUN_CYCLE_BUCKET_SIZE);
    // Turns the caller's bucket back to host order, also after a failed write.
    dun_cycle_swap_bucket_order(bucket);
    if (error != nullptr) es_push(error, "Error writing bucket in index cycle %u.", number);
    return error;
}

// ---------------------------------------------------------------------------------------
// Buffers

errstack_t *dun_cycle_buffer_create(log_t *log, const char *site, const dun_settings_t *settings, uint64_t capacity,
                                    dun_cycle_buffer_t **out) {
    *out = nullptr;
    const uint64_t cycle_size = dun_index_cycle_byte_size(settings);
    void *data = nullptr;
    // The large block comes first and through the wrapper, which can report a failure; at that
    // point there is nothing else to free and `out` is null.
    if (errstack_t *error = dun_wrapper_memory_aligned_alloc(log, site, capacity * cycle_size, DUN_CYCLE_BUCKET_SIZE,
                                                             &data)) {
        return error;
    }
    // Cycles that have not been read yet thus have bucket count 0 in their headers and must be
    // read or reset before use.
    memset(data, 0, capacity * cycle_size);
    auto *buffer = static_cast<dun_cycle_buffer_t *>(mem_aligned_alloc(sizeof(dun_cycle_buffer_t), 8));
    *buffer = dun_cycle_buffer_t{DUN_CYCLE_BUFFER_GUARD_HEAD, cycle_size, capacity, static_cast<uint8_t *>(data),
                                 DUN_CYCLE_BUFFER_GUARD_TAIL};
    *out = buffer;
    return nullptr;
}

namespace {

void dun_cycle_buffer_check(const dun_cycle_buffer_t *buffer) {
    TRM_ASSERT(buffer != nullptr, "Cycle buffer is NULL.");
    TRM_ASSERT(buffer->head_guard == DUN_CYCLE_BUFFER_GUARD_HEAD, "Cycle buffer mag1.");
    TRM_ASSERT(buffer->tail_guard == DUN_CYCLE_BUFFER_GUARD_TAIL, "Cycle buffer mag2.");
}

}  // namespace

void dun_cycle_buffer_destroy(dun_cycle_buffer_t *buffer) {
    dun_cycle_buffer_check(buffer);
    mem_aligned_free(buffer->data);
    // The words are changed before the record is freed, so they no longer pass
    // dun_cycle_buffer_check.
    buffer->head_guard = DUN_CYCLE_BUFFER_DEAD_HEAD;
    buffer->tail_guard = DUN_CYCLE_BUFFER_DEAD_TAIL;
    mem_aligned_free(buffer);
}

dun_cycle_t *dun_cycle_buffer_get(dun_cycle_buffer_t *buffer, uint64_t index) {
    dun_cycle_buffer_check(buffer);
    TRM_ASSERT(index < buffer->capacity, "Request for cycle at index %lu, but buffer only has room for %lu.", index,
               buffer->capacity);
    // The pointer leads into the buffer's own block and is valid until the buffer is destroyed.
    return reinterpret_cast<dun_cycle_t *>(buffer->data + index * buffer->cycle_size);
}

errstack_t *dun_cycle_buffer_read(trm_buffered_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                  const dun_settings_t *settings, dun_cycle_buffer_t *buffer, uint32_t first,
                                  uint32_t count) {
    dun_cycle_buffer_check(buffer);
    TRM_ASSERT(count <= buffer->capacity, "Cycle buffer is not large enough.");
    // Counts one read for the whole run, not one for each cycle.
    dun_statistics_add(statistics, log, DUN_STAT_CYCLE_READ_COUNT, 1);
    bool short_read = true;
    errstack_t *error = dun_wrapper_buffered_disk_array_read_blocks(statistics, log, array, 0, buffer->data,
                                                                    &short_read, first, count);
    if (error != nullptr) {
        es_push(error, "Error reading %u index cycles starting at cycle %u.", count, first);
        return error;
    }
    if (short_read) dun_cycle_warn_truncated(log);
    const uint32_t buckets = dun_index_cycle_bucket_count(settings);
    for (uint32_t i = 0; i < count; ++i) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(buffer, i);
        dun_cycle_swap_order(cycle, buckets);
        // Cycle i of the buffer came from block first + i, so that number goes into its header
        // whatever the disk held.
        dun_cycle_repair_header(cycle, settings, first + i);
    }
    return nullptr;
}

errstack_t *dun_cycle_buffer_write(trm_buffered_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                   dun_cycle_buffer_t *buffer, uint32_t first, uint32_t count) {
    dun_cycle_buffer_check(buffer);
    TRM_ASSERT(count <= buffer->capacity, "Cycle buffer is not large enough.");
    dun_statistics_add(statistics, log, DUN_STAT_CYCLE_WRITE_COUNT, 1);
    for (uint32_t i = 0; i < count; ++i) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(buffer, i);
        dun_cycle_swap_order(cycle, dun_cycle_get_bucket_count(cycle));
    }
    uint64_t grown = 0;
    errstack_t *error = dun_wrapper_buffered_disk_array_write_blocks(statistics, log, array, 0, first, count,
                                                                     buffer->data, &grown);
    for (uint32_t i = 0; i < count; ++i) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(buffer, i);
        dun_cycle_swap_order(cycle, dun_cycle_get_bucket_count(cycle));
    }
    dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(grown));
    if (error != nullptr) es_push(error, "Error writing %u index cycles starting at cycle %u.", count, first);
    return error;
}

errstack_t *dun_cycle_buffer_write_sorted(trm_disk_array_t *array, log_t *log, dun_statistics_t *statistics,
                                          dun_cycle_buffer_t *buffer, uint32_t count) {
    dun_cycle_buffer_check(buffer);
    TRM_ASSERT(count <= buffer->capacity, "Cycle buffer is not large enough.");
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    // Sorts positions and not the cycles themselves, which stay where they are. The sort is
    // stable, so of two cycles with the same number the one earlier in the buffer comes first, and
    // it is the one written.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return dun_cycle_get_number(dun_cycle_buffer_get(buffer, a)) < dun_cycle_get_number(dun_cycle_buffer_get(buffer, b));
    });
    bool any = false;
    uint32_t last = 0;
    for (uint32_t i : order) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(buffer, i);
        const uint32_t number = dun_cycle_get_number(cycle);
        // The flag is needed for number 0, which would otherwise fail the comparison with the
        // initial `last` of 0.
        if (any && number <= last) continue;   // each step takes the smallest number above the last
        if (errstack_t *error = dun_cycle_write(array, log, statistics, cycle)) return error;
        any = true;
        last = number;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Sifting and merging

uint64_t dun_cycle_sift(dun_cycle_t *cycle, log_t *log, const dun_settings_t *settings, trm_random_t *random,
                        bool *sifted) {
    // Thins out a cycle: it lists the entries with the oldest slots first, clears the cycle and
    // inserts those that the method keeps. The result is the number of entries lost.
    const int64_t method = dun_settings_get_integer(settings, DUN_SETTING_IndexSiftMethod_);
    const int64_t strength = dun_settings_get_integer(settings, DUN_SETTING_IndexSiftStrength_);
    TRM_ASSERT(strength >= 0, "Sift strength < 0.");
    TRM_ASSERT(strength <= 100, "Sift strength > 100.");
    TRM_ASSERT(method >= DUN_CYCLE_SIFT_EVEN && method <= DUN_CYCLE_SIFT_LRU, "Unknown sift method.");

    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    array_t *elements = array_create(sizeof(CycleSiftElement));
    for (uint32_t b = 0; b < buckets; ++b) {
        const uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
        for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) dun_cycle_collect_bucket(elements, bucket, s);
    }
    array_sort(elements, dun_cycle_by_slot);
    const uint64_t total = array_get_length(elements);
    // The number of entries to drop: 1000 entries at strength 25 give 250. The minimum of 1 makes
    // the sifts by age progress even when the percentage rounds down to 0, as with 3 entries at
    // strength 10.
    uint64_t count = std::max<uint64_t>(uint64_t{static_cast<uint32_t>(total)} * static_cast<uint64_t>(strength) / 100, 1);

    // A frequency of 32 gives mask 31, and a frequency of 1 gives 0, which turns off the pass over
    // unsampled keys below.
    const uint8_t frequency_mask =
        static_cast<uint8_t>((dun_settings_get_integer(settings, DUN_SETTING_BlockletIndexFrequency) - 1) % 256);
    // These methods drop from the front of the sorted list, so their number to drop can be reduced
    // by the unsampled entries already gone.
    const bool ages = method == DUN_CYCLE_SIFT_FIFO || method == DUN_CYCLE_SIFT_CLUSTER_AGE || method == DUN_CYCLE_SIFT_LRU;
    *sifted = true;
    if (ages && frequency_mask != 0) {
        // Entries the index would not look up anyway go first.
        array_t *kept = array_create(sizeof(CycleSiftElement));
        uint64_t dropped = 0;
        for (uint64_t i = 0; i < total; ++i) {
            CycleSiftElement *element = dun_cycle_element(elements, i);
            // The list is in slot order, so the oldest unsampled entries go first, and the pass
            // stops dropping once the target is reached.
            if (dropped < count && dun_index_key_is_unsampled(frequency_mask, element->key)) {
                ++dropped;
                continue;
            }
            array_append(kept, element);
        }
        array_destroy(elements);
        elements = kept;
        // With 500 to drop and 120 unsampled, 380 more go by age. If the unsampled entries reach
        // the target alone, no sampled entry is lost, and `sifted` reports that as false.
        if (dropped < count) {
            count -= dropped;
        } else {
            *sifted = false;
            count = 0;
        }
    }

    // The entries are safe in the array by now, so the cycle can be cleared and filled again under
    // its own number and mask.
    dun_cycle_reset(cycle, settings, dun_cycle_get_number(cycle), dun_cycle_get_mask_bits(cycle), dun_cycle_get_mask(cycle));
    const uint64_t listed = array_get_length(elements);
    auto reinsert = [&](uint64_t i) {
        const CycleSiftElement *element = dun_cycle_element(elements, i);
        dun_cycle_insert(cycle, log, element->cluster, element->key);
    };
    switch (method) {
    case DUN_CYCLE_SIFT_EVEN:
        // Keeps the entries at odd positions and drops the others, so 900 become 450. The strength
        // plays no part here.
        for (uint64_t i = 1; i < listed; i += 2) reinsert(i);
        break;
    case DUN_CYCLE_SIFT_RANDOM: {
        std::lock_guard<std::mutex> draws(dun_cycle_random_mutex);
        for (uint64_t i = 0; i < listed; ++i) {
            // Each entry stays with a chance of one half whatever the strength, so it can happen
            // that none is dropped.
            if (trm_random_uniform(random, 2) == 1) reinsert(i);
        }
        break;
    }
    case DUN_CYCLE_SIFT_CLUSTER_AGE:
        // Replaces the slot order by cluster order, so the entries with the lowest cluster numbers
        // go first; the rest is as for the sifts by slot.
        array_sort(elements, dun_cycle_by_cluster);
        [[fallthrough]];
    case DUN_CYCLE_SIFT_FIFO:
    case DUN_CYCLE_SIFT_LRU:
        // Entries before `count` are left out. The rest go in from old to new, so that in their
        // buckets the newer ones again get the higher slots.
        for (uint64_t i = count; i < listed; ++i) reinsert(i);
        break;
    default:   // Empty
        break;
    }
    array_destroy(elements);
    return total - dun_cycle_get_entry_count(cycle);
}

void dun_cycle_merge(dun_cycle_t *target, dun_cycle_t *sibling, log_t *log, const dun_settings_t *settings,
                     trm_random_t *random, uint64_t threshold, bool *sifted) {
    // A threshold below the capacity means that, once the total is down to it, the target has room
    // for the entries of both cycles without overwriting one.
    TRM_ASSERT(threshold < dun_cycle_get_capacity(target), "Invalid split threshold!");
    *sifted = false;
    uint64_t c = dun_cycle_get_entry_count(target) + dun_cycle_get_entry_count(sibling);
    // Sifts until both cycles together fit the threshold. With 900 and 800 entries, threshold 1000
    // and the even method, the target loses 450; as 700 had to go, the sibling is sifted too and
    // loses 400, which leaves 850.
    while (c > threshold) {
        bool flag = false;
        const uint64_t from_target = dun_cycle_sift(target, log, settings, random, &flag);
        if (flag) *sifted = true;
        // A sift that dropped nothing ends the loop, even above the threshold, so that it cannot
        // run forever.
        if (from_target == 0) break;
        // The sibling is sifted just when the target's loss was not enough. The subtraction cannot
        // wrap, because the loop runs while c is above the threshold.
        if (from_target < c - threshold) {
            const uint64_t from_sibling = dun_cycle_sift(sibling, log, settings, random, &flag);
            if (from_sibling == 0) break;
            if (flag) *sifted = true;
        }
        c = dun_cycle_get_entry_count(target) + dun_cycle_get_entry_count(sibling);
    }

    const uint32_t a_buckets = dun_cycle_get_bucket_count(target);
    const uint32_t b_buckets = dun_cycle_get_bucket_count(sibling);
    array_t *elements = array_create(sizeof(CycleSiftElement));
    // The bucket counts may differ: the common range is read from both cycles, and the loop after
    // it takes the remaining buckets of the larger one.
    for (uint32_t i = 0; i < std::min(a_buckets, b_buckets); ++i) {
        const uint8_t *a = dun_cycle_get_bucket(target, i);
        const uint8_t *b = dun_cycle_get_bucket(sibling, i);
        for (uint32_t j = 0; j < DUN_CYCLE_BUCKET_ENTRIES; ++j) {
            dun_cycle_collect_bucket(elements, a, j);
            dun_cycle_collect_bucket(elements, b, j);
        }
    }
    dun_cycle_t *larger = a_buckets > b_buckets ? target : sibling;
    for (uint32_t i = std::min(a_buckets, b_buckets); i < std::max(a_buckets, b_buckets); ++i) {
        const uint8_t *bucket = dun_cycle_get_bucket(larger, i);
        for (uint32_t j = 0; j < DUN_CYCLE_BUCKET_ENTRIES; ++j) dun_cycle_collect_bucket(elements, bucket, j);
    }
    // Mixes the two cycles by age, so the target is filled with old entries first and the slots
    // keep their meaning for later sifts.
    array_sort(elements, dun_cycle_by_slot);
    // Clears the target once its entries have been collected. The sibling is left with its
    // entries, and what becomes of it is up to the caller.
    dun_cycle_reset(target, settings, dun_cycle_get_number(target), dun_cycle_get_mask_bits(target),
                    dun_cycle_get_mask(target));
    for (uint64_t i = 0; i < array_get_length(elements); ++i) {
        const CycleSiftElement *element = dun_cycle_element(elements, i);
        dun_cycle_insert(target, log, element->cluster, element->key);
    }
    array_destroy(elements);
}
