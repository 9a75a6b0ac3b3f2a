// The blocklet filter: a Bloom bitmap per cluster with its own mutex, the bits a blocklet
// hash sets, the build for a group of clusters, and the BLOBs being written meanwhile.
#include "dunmere/lib/dun_blocklet_filter.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <new>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_hooks.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_string_hash.h"

// Records in Bloom bitmaps which blocklets the BLOBs use, then brings the reference counts of
// clusters in line with that record. A build replaces the bitmaps with new ones and assigns the
// clusters to slots; adding BLOBs or single blocklets sets bits, and applying the filter to a
// cluster reads them back. Bits are not cleared between builds, so a blocklet added for a known
// cluster is found again, while one never added can look present by chance. Whatever uses a
// cluster's blocklets must therefore be added before the filter is applied to it. Lookups and
// additions share the filter mutex and lock one slot at a time, while a rebuild holds the filter
// mutex exclusively.
struct dun_blocklet_filter_slot {
    trm_bitmap_t *bitmap;   // NULL until built
    trm_mutex_t *mutex;
};

namespace {

// The cluster table's data: the slot the cluster was given.
struct blocklet_filter_entry {
    dun_blocklet_filter_slot *slot;
    // The slot's index in the filter's array, from the same k % in_use that chose the pointer.
    uint64_t number;
};
static_assert(sizeof(blocklet_filter_entry) == 16, "the cluster table keeps 16 bytes a cluster");

}  // namespace

// Lock order: partial_mutex, then the filter mutex, then one slot's mutex. A build holds
// partial_mutex while adding BLOBs, which takes the other two, so code holding either of those
// must not go on to take partial_mutex.
struct dun_blocklet_filter {
    uint32_t head_guard;
    mutex_shared_t mutex;
    // Stays NULL until the first build; until then no cluster is found, additions do nothing and a
    // test answers 1.
    hash_table_t *clusters;   // 4-byte little-endian number -> blocklet_filter_entry
    dun_blocklet_filter_slot slots[DUN_BLOCKLET_FILTER_SLOTS];
    // Starts as the creation hint and only grows. It sets the capacity of a new cluster table and
    // is the number of clusters covered by a build without a list.
    uint64_t largest_count;
    uint64_t bits_factor;
    // Borrowed pointers: a build reads these BLOBs, so each must be removed from the list before
    // it is destroyed.
    std::list<dun_blob_t *> partial;
    trm_mutex_t *partial_mutex;
    uint32_t tail_guard;
};

namespace {

// Writes the number low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02
// 01. The same bytes serve as the table key and as the input for the cluster's own bit, so
// insertion, lookup and bit choice must all go through here.
void blocklet_filter_key(uint32_t cluster, uint8_t key[4]) {
    key[0] = static_cast<uint8_t>(cluster);
    key[1] = static_cast<uint8_t>(cluster >> 8);
    key[2] = static_cast<uint8_t>(cluster >> 16);
    key[3] = static_cast<uint8_t>(cluster >> 24);
}

// Assembles eight bytes, lowest first, so the result does not depend on host byte order or on the
// alignment of the hash.
uint64_t blocklet_filter_word(const uint8_t *hash, unsigned at) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) value |= static_cast<uint64_t>(hash[at + i]) << (8 * i);
    return value;
}

// The four hash bits of a blocklet in a bitmap of `size` bits.
void blocklet_filter_hash_bits(const void *hash, uint64_t width, uint64_t size, uint64_t bits[4]) {
    TRM_ASSERT(width >= DUN_BLOCKLET_FILTER_MINIMUM_HASH_WIDTH, "Hash width is too small.");
    const auto *bytes = static_cast<const uint8_t *>(hash);
    // Each offset starts an eight-byte window, and the windows overlap. The last covers bytes 8 to
    // 15, so 16 bytes of hash must be readable. A window holding 1000 in a bitmap of 80 bits
    // selects bit 1000 % 80 = 40.
    static constexpr unsigned offsets[4] = {0, 2, 5, 8};
    for (unsigned i = 0; i < 4; ++i) bits[i] = blocklet_filter_word(bytes, offsets[i]) % size;
}

// This bit says that something was added for the cluster. It lies in the same bitmap as the hash
// bits and may coincide with one of them, so a set bit is only a hint, while a clear bit is
// certain.
uint64_t blocklet_filter_cluster_bit(uint32_t cluster, uint64_t size) {
    uint8_t key[4];
    blocklet_filter_key(cluster, key);
    return trm_string_hash64(key, sizeof key) % size;
}

// The slot of a cluster, or NULL; the caller holds the filter mutex.
dun_blocklet_filter_slot *blocklet_filter_find(const dun_blocklet_filter_t *filter, uint32_t cluster) {
    if (filter->clusters == nullptr) return nullptr;
    uint8_t key[4];
    blocklet_filter_key(cluster, key);
    const void *data = hash_table_find(filter->clusters, key);
    if (data == nullptr) return nullptr;
    blocklet_filter_entry entry;
    // Copying the entry out avoids relying on how the table aligns its data.
    memcpy(&entry, data, sizeof entry);
    return entry.slot;
}

// The caller holds the slot's mutex. Pass cluster_bit as false only when the cluster's bit has
// been set already, as the BLOB loop does once per run of blocklets.
void blocklet_filter_set(dun_blocklet_filter_slot *slot, uint32_t cluster, const void *hash, uint64_t width,
                         bool cluster_bit) {
    const uint64_t size = trm_bitmap_get_size(slot->bitmap);
    uint64_t bits[4];
    blocklet_filter_hash_bits(hash, width, size, bits);
    if (cluster_bit) trm_bitmap_set_bit(slot->bitmap, blocklet_filter_cluster_bit(cluster, size));
    for (uint64_t bit : bits) trm_bitmap_set_bit(slot->bitmap, bit);
}

// One clear bit proves that the hash was not added since the last build; four set bits may also
// come from other hashes. The caller holds the slot's mutex.
bool blocklet_filter_hash_present(const dun_blocklet_filter_slot *slot, const void *hash, uint64_t width) {
    uint64_t bits[4];
    blocklet_filter_hash_bits(hash, width, trm_bitmap_get_size(slot->bitmap), bits);
    for (uint64_t bit : bits) {
        if (trm_bitmap_test_bit(slot->bitmap, bit) == 0) return false;
    }
    return true;
}

// Holds the filter mutex in shared mode for a scope, so that every return path releases it and no
// rebuild can replace the bitmaps or the table meanwhile.
class BlockletFilterShared {
public:
    explicit BlockletFilterShared(dun_blocklet_filter_t *filter) : filter_(filter) {
        mutex_shared_lock(&filter_->mutex, MUTEX_MODE_SHARED);
    }
    ~BlockletFilterShared() { mutex_shared_unlock(&filter_->mutex, MUTEX_MODE_SHARED); }
    BlockletFilterShared(const BlockletFilterShared &) = delete;
    BlockletFilterShared &operator=(const BlockletFilterShared &) = delete;

private:
    dun_blocklet_filter_t *filter_;
};

// With a list, covers exactly the uint32_t cluster numbers in it; with NULL, covers 0 to
// largest_count - 1. The exclusive lock keeps out all slot users, so the bitmaps can be replaced
// without taking the slot mutexes.
void blocklet_filter_rebuild(dun_blocklet_filter_t *filter, const array_t *clusters) {
    mutex_shared_lock(&filter->mutex, MUTEX_MODE_EXCLUSIVE);
    uint64_t count = 0;
    if (clusters != nullptr) {
        count = array_get_length(clusters);
        // Raised before the table is created, so that a new table has room for the largest build
        // so far. With a hint of 100 and a list of 40, the table is made for 100.
        filter->largest_count = std::max(filter->largest_count, count);
        if (filter->clusters != nullptr && filter->clusters->limit >= count) {
            hash_table_clear(filter->clusters);
        } else {
            if (filter->clusters != nullptr) hash_table_destroy(filter->clusters);
            filter->clusters = hash_table_create(HASH_TABLE_LINEAR, std::max<uint64_t>(filter->largest_count, 1),
                                                 sizeof(uint32_t), sizeof(blocklet_filter_entry));
        }
    } else {
        count = filter->largest_count;
        // A build without a list reuses the existing table, so it cannot be the first build of a
        // filter.
        TRM_ASSERT(filter->clusters != nullptr && filter->clusters->limit >= count, "Filter too small.");
        hash_table_clear(filter->clusters);
    }
    const uint64_t in_use = std::min<uint64_t>(count, DUN_BLOCKLET_FILTER_SLOTS);
    for (dun_blocklet_filter_slot &slot : filter->slots) {
        if (slot.bitmap != nullptr) trm_bitmap_destroy(slot.bitmap);
        slot.bitmap = nullptr;
    }
    if (in_use != 0) {
        // Rounds up, so that the bitmaps together cover all the expected elements. With 10
        // clusters, a factor of 3 and 4 slots in use, this gives (30 + 3) / 4 = 8 elements per
        // bitmap.
        const uint64_t elements = (count * filter->bits_factor + in_use - 1) / in_use;
        // At least one bit, because bit positions are taken modulo the size.
        const uint64_t size = std::max<uint64_t>(DUN_BLOCKLET_FILTER_BITS_PER_ELEMENT * elements, 1);
        for (uint64_t i = 0; i < in_use; ++i) filter->slots[i].bitmap = trm_bitmap_create(size);
    }
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t number =
            clusters != nullptr ? *static_cast<const uint32_t *>(array_get_element(clusters, k)) : static_cast<uint32_t>(k);
        uint8_t key[4];
        blocklet_filter_key(number, key);
        // Slots are dealt out by position, not by cluster number: with 4 in use, positions 1 and 5
        // share slot 1 and thus its bitmap and mutex. Only slots below in_use are given out, so a
        // slot found through the table has a bitmap. With no clusters the loop does not run and
        // in_use is not used as a divisor.
        const blocklet_filter_entry entry{&filter->slots[k % in_use], k % in_use};
        TRM_ASSERT(hash_table_insert_new(filter->clusters, key, &entry), "Duplicate cluster number");
    }
    mutex_shared_unlock(&filter->mutex, MUTEX_MODE_EXCLUSIVE);
}

}  // namespace

// Lets the filter be applied through the hook. Creation calls this each time, which merely stores
// the same function again.
void dun_blocklet_filter_register_hooks(void) { dun_hook_blocklet_filter_apply.set(&dun_blocklet_filter_apply); }

dun_blocklet_filter_t *dun_blocklet_filter_create(uint64_t cluster_count_hint, uint64_t bits_factor) {
    dun_blocklet_filter_register_hooks();
    // The empty braces zero the table pointer and the bitmap pointers, which the first build and
    // the destructor function test for NULL.
    auto *filter = new (trm_mem_alloc(sizeof(dun_blocklet_filter_t))) dun_blocklet_filter_t{};
    filter->head_guard = DUN_BLOCKLET_FILTER_GUARD_HEAD;
    TRM_ASSERT(mutex_shared_initialise(&filter->mutex, "Blocklet Filter", TRM_MUTEX_LEVEL_ANY),
               "Unable to create the blocklet filter's mutex.");
    for (uint64_t i = 0; i < DUN_BLOCKLET_FILTER_SLOTS; ++i) {
        filter->slots[i].mutex = trm_mutex_create_formatted(TRM_MUTEX_LEVEL_ANY, "blocklet filter map entry %lu",
                                                            static_cast<unsigned long>(i));
    }
    filter->largest_count = cluster_count_hint;
    filter->bits_factor = bits_factor;
    filter->partial_mutex = trm_mutex_create("Blocklet filter partial BLOB list", false, TRM_MUTEX_LEVEL_ANY);
    filter->tail_guard = DUN_BLOCKLET_FILTER_GUARD_TAIL;
    return filter;
}

void dun_blocklet_filter_check(const dun_blocklet_filter_t *filter) {
    TRM_ASSERT(filter != nullptr, "blocklet_filter is NULL.");
    TRM_ASSERT(filter->head_guard == DUN_BLOCKLET_FILTER_GUARD_HEAD, "Blocklet filter MAG1.");
    TRM_ASSERT(filter->tail_guard == DUN_BLOCKLET_FILTER_GUARD_TAIL, "Blocklet filter MAG2.");
}

// Takes no lock, so no other thread may still be using the filter. The destructor is called by
// hand because the object was built in memory from trm_mem_alloc; it frees the list's nodes, not
// the BLOBs they point to.
void dun_blocklet_filter_destroy(dun_blocklet_filter_t *filter) {
    if (filter == nullptr) return;
    dun_blocklet_filter_check(filter);
    if (filter->clusters != nullptr) hash_table_destroy(filter->clusters);
    for (dun_blocklet_filter_slot &slot : filter->slots) {
        if (slot.bitmap != nullptr) trm_bitmap_destroy(slot.bitmap);
        trm_mutex_destroy(slot.mutex);
    }
    trm_mutex_destroy(filter->partial_mutex);
    mutex_shared_finalise(&filter->mutex);
    filter->head_guard = DUN_BLOCKLET_FILTER_DEAD_HEAD;
    filter->tail_guard = DUN_BLOCKLET_FILTER_DEAD_TAIL;
    filter->~dun_blocklet_filter();
    trm_mem_free(filter);
}

// Returns the first error from a stored BLOB. The clusters have been rebuilt by then, but that
// BLOB and the ones after it are not added, so after a failure the bitmaps do not account for
// every use.
errstack_t *dun_blocklet_filter_build(dun_blocklet_filter_t *filter, const array_t *clusters, log_t *log) {
    dun_blocklet_filter_check(filter);
    blocklet_filter_rebuild(filter, clusters);
    // The BLOBs being stored now: their blocklets so far are added back here, the rest arrive
    // one by one through add_blocklet.
    trm_mutex_lock(filter->partial_mutex);
    errstack_t *error = nullptr;
    for (dun_blob_t *blob : filter->partial) {
        error = dun_blocklet_filter_add_blob(filter, blob, log);
        if (error != nullptr) break;
    }
    trm_mutex_unlock(filter->partial_mutex);
    return error;
}

// Consecutive blocklets of one cluster form a run that needs a single lookup and a single lock.
// Blocklets of clusters outside the filter are skipped.
errstack_t *dun_blocklet_filter_add_blob(dun_blocklet_filter_t *filter, dun_blob_t *blob, log_t *log) {
    dun_blocklet_filter_check(filter);
    BlockletFilterShared shared(filter);
    dun_blob_blocklet_list_t *list = nullptr;
    if (errstack_t *error = dun_blob_get_blocklet_list(blob, log, &list)) return error;
    const uint64_t width = dun_blob_blocklet_list_get_hash_width(list);
    TRM_ASSERT(width >= DUN_BLOCKLET_FILTER_MINIMUM_HASH_WIDTH, "Hash width is too small.");
    uint8_t hash[DUN_BLOCKLET_HASH_MAX_WIDTH];
    dun_blob_blocklet_t *blocklet = dun_blob_blocklet_list_new_blocklet(list);
    dun_blocklet_filter_slot *held = nullptr;
    uint32_t previous = 0;
    // Needed because 0 is a possible cluster number, so `previous` alone cannot show that nothing
    // has been read yet.
    bool first = true;
    const uint64_t count = dun_blob_blocklet_list_get_count(list);
    for (uint64_t i = 0; i < count; ++i) {
        dun_blob_blocklet_list_get(list, i, blocklet);
        const uint32_t cluster = dun_blob_blocklet_get_cluster(blocklet);
        if (first || cluster != previous) {
            // The old slot is released before the next is locked: two clusters can share a slot,
            // and holding one while taking another could also deadlock with a second thread.
            if (held != nullptr) trm_mutex_unlock(held->mutex);
            held = blocklet_filter_find(filter, cluster);
            if (held != nullptr) trm_mutex_lock(held->mutex);
            previous = cluster;
            first = false;
            if (held != nullptr) {
                trm_bitmap_set_bit(held->bitmap, blocklet_filter_cluster_bit(cluster, trm_bitmap_get_size(held->bitmap)));
            }
        }
        if (held == nullptr) continue;
        dun_blob_blocklet_get_hash(blocklet, hash, width);
        blocklet_filter_set(held, cluster, hash, width, false);
    }
    if (held != nullptr) trm_mutex_unlock(held->mutex);
    dun_blob_blocklet_destroy(blocklet);
    dun_blob_blocklet_list_destroy(list);
    return nullptr;
}

void dun_blocklet_filter_add_blocklet(dun_blocklet_filter_t *filter, const void *hash, uint64_t hash_width,
                                      uint32_t cluster) {
    dun_blocklet_filter_check(filter);
    BlockletFilterShared shared(filter);
    dun_blocklet_filter_slot *slot = blocklet_filter_find(filter, cluster);
    if (slot == nullptr) return;
    trm_mutex_lock(slot->mutex);
    blocklet_filter_set(slot, cluster, hash, hash_width, true);
    trm_mutex_unlock(slot->mutex);
}

int dun_blocklet_filter_test(dun_blocklet_filter_t *filter, const void *hash, uint64_t hash_width, uint32_t cluster) {
    dun_blocklet_filter_check(filter);
    BlockletFilterShared shared(filter);
    dun_blocklet_filter_slot *slot = blocklet_filter_find(filter, cluster);
    // Nothing is known about a cluster outside the filter, so the answer is the cautious one: the
    // blocklet may be in use.
    if (slot == nullptr) return 1;
    trm_mutex_lock(slot->mutex);
    const bool present =
        trm_bitmap_test_bit(slot->bitmap, blocklet_filter_cluster_bit(cluster, trm_bitmap_get_size(slot->bitmap))) != 0 &&
        blocklet_filter_hash_present(slot, hash, hash_width);
    trm_mutex_unlock(slot->mutex);
    return present ? 1 : 0;
}

// Leaves a cluster outside the filter untouched. For the others, additions must be finished first,
// since a blocklet without its bits is marked unreferenced.
errstack_t *dun_blocklet_filter_apply(dun_blocklet_filter_t *filter, dun_cluster_t *cluster, log_t *log,
                                      dun_statistics_t *statistics) {
    dun_blocklet_filter_check(filter);
    BlockletFilterShared shared(filter);
    const uint32_t number = dun_cluster_get_number(cluster);
    dun_blocklet_filter_slot *slot = blocklet_filter_find(filter, number);
    if (slot == nullptr) return nullptr;
    trm_mutex_lock(slot->mutex);
    const bool cluster_bit =
        trm_bitmap_test_bit(slot->bitmap, blocklet_filter_cluster_bit(number, trm_bitmap_get_size(slot->bitmap))) != 0;
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    for (uint32_t j = 0; j < count; ++j) {
        const bool recorded = dun_cluster_get_reference_count(cluster, j) != 0;
        bool referenced = false;
        // If the cluster's bit is clear, nothing was added for it, so every blocklet counts as
        // unreferenced without reading its entry.
        if (cluster_bit) {
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_blocklet_entry(cluster, j, &entry);
            referenced = blocklet_filter_hash_present(slot, dun_blocklet_hash_get_data(&entry.hash),
                                                      dun_blocklet_hash_get_width(&entry.hash));
        }
        // Only zero against non-zero is compared: a count of 3 on a referenced blocklet stays 3, a
        // count of 0 becomes 1, and a count of 3 on an unreferenced one becomes 0.
        if (referenced != recorded) dun_cluster_set_reference_count(cluster, statistics, log, j, referenced ? 1 : 0);
    }
    trm_mutex_unlock(slot->mutex);
    return nullptr;
}

void dun_blocklet_filter_add_partial(dun_blocklet_filter_t *filter, dun_blob_t *blob) {
    dun_blocklet_filter_check(filter);
    trm_mutex_lock(filter->partial_mutex);
    filter->partial.push_back(blob);
    trm_mutex_unlock(filter->partial_mutex);
}

void dun_blocklet_filter_remove_partial(dun_blocklet_filter_t *filter, dun_blob_t *blob) {
    dun_blocklet_filter_check(filter);
    trm_mutex_lock(filter->partial_mutex);
    // Removes one occurrence, so a BLOB added twice must be removed twice; removing one that is
    // not listed trips the assertion.
    auto found = std::find(filter->partial.begin(), filter->partial.end(), blob);
    TRM_ASSERT(found != filter->partial.end(), "BLOB is not in the partial BLOB list.");
    filter->partial.erase(found);
    trm_mutex_unlock(filter->partial_mutex);
}

// Counts the structure, the table and the bitmaps, but not the slot mutexes or the nodes of the
// partial list.
uint64_t dun_blocklet_filter_get_memory_size(dun_blocklet_filter_t *filter) {
    dun_blocklet_filter_check(filter);
    BlockletFilterShared shared(filter);
    uint64_t bytes = sizeof(dun_blocklet_filter_t);
    if (filter->clusters != nullptr) bytes += hash_table_get_memory_size(filter->clusters);
    for (const dun_blocklet_filter_slot &slot : filter->slots) {
        if (slot.bitmap != nullptr) bytes += trm_bitmap_get_memory_size(slot.bitmap);
    }
    return bytes;
}
