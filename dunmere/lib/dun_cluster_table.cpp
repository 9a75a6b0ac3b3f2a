// The cluster table: six flags per cluster in disk bitmaps, with a cache of run entries.
#include "dunmere/lib/dun_cluster_table.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_cache.h"
#include "lib_trelmoor_c/trm_disk_bitmap.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_range_list.h"

namespace {

// Stores six flags per cluster number, counted from 1, in six disk bitmaps divided into runs of
// equal length. A lookup turns the cluster into a run and a bit, then takes that run's entry from
// the cache or loads it, evicting another entry if the cache is full. Changes are made in the
// cached bitmap and written once a run has gathered enough of them, or on eviction, flush, sync or
// destroy. Set-bit counts kept per run let searches and counts pass over runs unread. The helpers
// take no lock; public functions hold the table's mutex around cache and bitmap work, except while
// open builds the table and destroy frees it.
constexpr int kTableFlagCount = 6;

// One row per flag: value is the bit callers put in their masks, file is the name appended to the
// table directory, and name appears in log and error messages. The row's position is also the
// index of the flag's bitmap in the table, so rows cannot be reordered apart from that array.
struct TableFlag {
    uint8_t value;
    const char *file;
    const char *name;
    bool fill;   // new runs hold ones
};

// In the order of the bitmaps, of every loop over flags and of the files.
constexpr TableFlag kTableFlags[kTableFlagCount] = {
    {1, "reuse", "Skip Reuse", false},        {2, "compact", "Skipped compaction", false},
    {4, "compress", "Skipped compression", false}, {8, "dedupe", "Skipped dedupe", false},
    {16, "corrupt", "Corrupt", true},         {32, "verified", "Verified", false},
};

// Must stay equal to the value of the "corrupt" row above. table_update compares against it to
// pick the flag that is flushed at once when set.
constexpr uint8_t kTableCorruptFlag = 16;
// One byte for the flag and four for the run's first cluster, as table_make_key lays them out.
constexpr uint32_t kTableKeySize = 5;

// Matches a whole value, not a bit within a mask, so a combination such as 3 (1 and 2 together)
// gives -1, as does 0.
int table_flag_index(uint8_t flag) {
    for (int i = 0; i < kTableFlagCount; ++i)
        if (kTableFlags[i].value == flag) return i;
    return -1;
}

// Accepts any non-empty combination of known flags. Functions for which an empty mask is legal,
// such as dun_cluster_table_set_flags, have to test the mask themselves.
void table_check_flags(uint8_t flags) {
    TRM_ASSERT((flags & ~DUN_CLUSTER_TABLE_FLAGS_VALID) == 0, "Invalid flags.");
    TRM_ASSERT(flags != 0, "Flags should not be empty.");
}

// Returns the index of the flag's bitmap. A mask like 3 passes table_check_flags but has no row of
// its own, so the second assertion is what rejects it.
int table_check_single_flag(uint8_t flag) {
    table_check_flags(flag);
    const int index = table_flag_index(flag);
    TRM_ASSERT(index >= 0, "Single flag expected.");
    return index;
}

}  // namespace

// One flag's bits for one run of clusters, held in the cache through a pointer. The count must
// change together with the bitmap, since queries and searches trust a count of zero, or of the
// full run length, without looking at the bits. A pointer to an entry is good until the next call
// that may load a run, because that load can evict it.
struct dun_cluster_table_entry {
    uint8_t flag;
    // The run's lowest cluster number; bit n of the bitmap belongs to cluster first + n. With runs
    // of 8, the second run has first 9, and bit 2 stands for cluster 11.
    uint32_t first;
    trm_bitmap_t *bitmap;
    uint32_t count;   // set bits in the bitmap
    // Counts changes, not distinct bits: setting a bit and clearing it again adds two. Zero means
    // the entry can be dropped without a write.
    uint32_t dirty;   // changes since the entry was last written
    // Keeps the entry out of eviction and out of dun_cluster_table_release_clean. It does not hold
    // back writes, so a pinned entry is still flushed.
    uint8_t pinned;
};
typedef struct dun_cluster_table_entry dun_cluster_table_entry_t;

// State shared by every operation on one table. The run length is fixed at open and the bitmaps,
// the cache keys and all bit arithmetic depend on it. Entries reached through the cache belong to
// the table and are freed by eviction, by dun_cluster_table_release_clean or by table_free.
struct dun_cluster_table {
    uint32_t head_guard;
    // Decided at open from the stored states, turned on again when a damaged run is mended, and
    // turned off by dun_cluster_table_clear_verify_needed.
    bool verify_needed;
    // Suppresses the stale-flag warning in table_update and the too-small warning in
    // table_check_sizes. Open lends it a different value for the size check.
    bool quiet;
    trm_mutex_t *mutex;   // "cluster table mutex"
    dun_statistics_t *statistics;
    log_t *log;
    trm_disk_bitmap_t *bitmaps[kTableFlagCount];
    trm_cache_t *cache;   // (flag, first cluster LE) -> dun_cluster_table_entry_t *
    uint32_t run_length;
    // The number of changes at which table_update writes an entry out by itself.
    uint32_t dirty_threshold;
    // The highest cluster number known so far. After open it can grow but not shrink; it bounds
    // the iterators and an open-ended dun_cluster_table_set_range.
    uint32_t cluster_limit;
    dun_states_t *states;   // where a corrupt run makes a table verify due
    uint32_t tail_guard;
};

// A walk over clusters that have at least one of the flags. It keeps a plain pointer to the table,
// which must outlive it, and holds no lock between calls, so the table may change while the walk
// is under way.
struct dun_cluster_table_iterator {
    uint32_t head_guard;
    dun_cluster_table_t *table;
    uint8_t flags;
    // The last cluster returned, 0 before the first; the next search begins one above it.
    uint32_t position;
    // How many clusters have been handed out, so that dun_cluster_table_iterator_get_count can add
    // what lies ahead without recounting what lies behind.
    uint32_t returned;
    uint32_t tail_guard;
};

namespace {

// The two strings are joined as they stand, with no separator added, so the caller's path must
// already end in one. dun_cluster_table_exists appends a slash for that reason.
std::string table_directory(const char *pool_directory) {
    return std::string(pool_directory) + DUN_CLUSTER_TABLE_DIRECTORY;
}

std::string table_bitmap_name(const char *pool_directory, int index) {
    return table_directory(pool_directory) + kTableFlags[index].file;
}

// The cluster goes in lowest byte first, whatever the machine's byte order. Flag 4 with first
// cluster 8193 (0x2001) gives the bytes 04 01 20 00 00.
void table_make_key(uint8_t flag, uint32_t first, uint8_t key[kTableKeySize]) {
    key[0] = flag;
    for (int i = 0; i < 4; ++i) key[1 + i] = static_cast<uint8_t>(first >> (8 * i));
}

// Clusters count from 1 and runs from 0. With runs of 8, cluster 8 is in run 0 and cluster 9 in
// run 1. Cluster 0 would wrap to a huge number, so callers must rule it out first.
uint32_t table_run_of(const dun_cluster_table_t *table, uint32_t cluster) { return (cluster - 1) / table->run_length; }

// The inverse of table_run_of for the start of a run: with runs of 8, run 2 begins at cluster 17.
// The product is formed in 64 bits and then narrowed, so the run must lie within the 32-bit
// cluster numbers.
uint32_t table_run_first(const dun_cluster_table_t *table, uint64_t run) {
    return static_cast<uint32_t>(run * table->run_length + 1);
}

// Takes the bitmap's size from before an operation and adds the difference to the disk statistic.
// The difference is signed because a truncation makes it negative. The caller has to read the size
// before the operation, as it cannot be recovered afterwards.
void table_add_disk(dun_cluster_table_t *table, uint64_t before, int index) {
    const int64_t change = static_cast<int64_t>(trm_disk_bitmap_get_disk_size(table->bitmaps[index])) -
                           static_cast<int64_t>(before);
    if (change != 0 && table->statistics != nullptr) {
        dun_statistics_add(table->statistics, table->log, DUN_STAT_DISK, change);
    }
}

void table_stat(dun_cluster_table_t *table, uint32_t number) {
    if (table->statistics != nullptr) dun_statistics_add(table->statistics, table->log, number, 1);
}

// The set bits the disk bitmap keeps for a run; a run the file does not hold yet is read in
// the flag's fill value, so it counts as that.
uint32_t table_stored_count(const dun_cluster_table_t *table, int index, uint64_t run) {
    const trm_disk_bitmap_t *bitmap = table->bitmaps[index];
    // With runs of 8, a run past the end of the file counts as 8 for the flag filled with ones and
    // as 0 for the others. This matches what a later read would put in the bitmap.
    if (run >= trm_disk_bitmap_get_block_count(bitmap)) return kTableFlags[index].fill ? table->run_length : 0;
    return static_cast<uint32_t>(trm_disk_bitmap_get_run_count(bitmap, run));
}

// Returns the entry if its run is cached, otherwise null, and never reads the disk. The mark
// argument chooses between the cache's get and its peek; lookups that want just a count, and the
// cheap query, pass false.
dun_cluster_table_entry_t *table_cached(dun_cluster_table_t *table, int index, uint32_t first, bool mark) {
    uint8_t key[kTableKeySize];
    table_make_key(kTableFlags[index].value, first, key);
    void *data = mark ? trm_cache_get(table->cache, key) : trm_cache_peek(table->cache, key);
    if (data == nullptr) return nullptr;
    dun_cluster_table_entry_t *entry = nullptr;
    // The cache stores the bytes of a pointer, not the entry itself, so the pointer is copied out
    // of the slot first.
    memcpy(&entry, data, sizeof(entry));
    return entry;
}

// Frees the bitmap along with the entry but does not touch the cache; the caller removes the key
// or discards the whole cache. Passing true for destroying accepts the loss of unwritten changes,
// which is needed on error paths and in table_free.
void table_free_entry(dun_cluster_table_entry_t *entry, bool destroying) {
    TRM_ASSERT(destroying || entry->dirty == 0, "Dirty entry being destroyed.");
    trm_bitmap_destroy(entry->bitmap);
    delete entry;
}

// Writes one run back to its flag's bitmap, and does nothing for a clean entry, so flush and
// eviction can call it on any entry. The entry stays cached either way.
errstack_t *table_write_entry(dun_cluster_table_t *table, dun_cluster_table_entry_t *entry) {
    if (entry->dirty == 0) return nullptr;
    const int index = table_flag_index(entry->flag);
    const uint64_t before = trm_disk_bitmap_get_disk_size(table->bitmaps[index]);
    uint64_t value = 0;
    errstack_t *error = dun_wrapper_disk_bitmap_write_run(table->statistics, table->log, 1, table->bitmaps[index],
                                                          entry->bitmap, table_run_of(table, entry->first), &value);
    if (error != nullptr) {
        es_push(error, "Cluster table run write failed for \"%s\".", kTableFlags[index].name);
        return error;
    }
    // Cleared after the write has succeeded. After a failure the entry keeps its dirty count, so
    // the next flush or eviction tries the write again.
    entry->dirty = 0;
    table_add_disk(table, before, index);
    table_stat(table, DUN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT);
    return nullptr;
}

// Makes room in a full cache: the walk goes from the most recently used entry towards the
// least, skipping pinned entries, and evicts the first one whose write succeeds.
errstack_t *table_evict_one(dun_cluster_table_t *table) {
    trm_cache_iterator_t walk;
    trm_cache_iterator_initialise(table->cache, TRM_CACHE_FROM_FRONT, &walk);
    errstack_t *last_error = nullptr;
    uint64_t pinned = 0;
    dun_cluster_table_entry_t *victim = nullptr;
    while (void *data = trm_cache_iterator_next(&walk)) {
        dun_cluster_table_entry_t *entry = nullptr;
        memcpy(&entry, data, sizeof(entry));
        if (entry->pinned) {
            // Counted for the assertion at the end, which tells a cache made up wholly of pinned
            // entries from one where the writes failed.
            ++pinned;
            continue;
        }
        errstack_t *error = table_write_entry(table, entry);
        if (error == nullptr) {
            victim = entry;
            break;
        }
        // One failure is held at a time: the previous one is destroyed before being replaced, and
        // the last is returned if no entry could be written.
        if (last_error != nullptr) es_destroy(last_error);
        last_error = error;
    }
    trm_cache_iterator_finalise(&walk);
    if (victim != nullptr) {
        if (last_error != nullptr) es_destroy(last_error);
        uint8_t key[kTableKeySize];
        // The key has to be built before the entry is freed, since it comes from the entry's own
        // fields.
        table_make_key(victim->flag, victim->first, key);
        trm_cache_remove(table->cache, key);
        table_free_entry(victim, false);
        return nullptr;
    }
    TRM_ASSERT(last_error != nullptr || pinned < trm_cache_get_count(table->cache), "Cache full of pinned entries.");
    return last_error;
}

// A run that read back damaged holds the flag's fill value from now on. Its count is taken
// from the filled bitmap and it is written again, so the stored count matches the bits; a
// table verify is made due (and stays due across a restart through state 30) to correct the
// run's other clusters from their headers.
void table_mend_corrupt_run(dun_cluster_table_t *table, dun_cluster_table_entry_t *entry, int index, uint64_t run,
                            errstack_t *error) {
    const bool fill = kTableFlags[index].fill;
    if (table->log != nullptr) {
        es_push(error, "Cluster table run %lu read for %s encountered corruption. Ignored. Cached bitmap are all "
                       "default to %s.",
                static_cast<unsigned long>(run), kTableFlags[index].name, fill ? "set" : "cleared");
        log_errstack(table->log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
    }
    es_destroy(error);
    if (fill) {
        trm_bitmap_set_all(entry->bitmap);
    } else {
        trm_bitmap_clear_all(entry->bitmap);
    }
    entry->count = static_cast<uint32_t>(trm_bitmap_count(entry->bitmap));
    // Marks the entry as changed although no caller altered a bit. A dirty count of zero would
    // make table_write_entry skip it and leave the damaged run on disk.
    entry->dirty = 1;
    table->verify_needed = true;
    // The stored state is reset just when it says the verify is done. Any other value already
    // makes dun_cluster_table_open treat a verify as due, so it is left as it is.
    if (table->states != nullptr &&
        dun_states_get(table->states, DUN_STATES_CLUSTER_TABLE_VERIFY) == DUN_CLUSTER_TABLE_VERIFY_DONE) {
        dun_states_set(table->states, DUN_STATES_CLUSTER_TABLE_VERIFY, 0);
    }
}

// Reads a run into a fresh entry and puts it in the cache, evicting if there is no room. A damaged
// run is mended and counts as loaded, while any other read error frees the entry and goes back to
// the caller. On failure the output pointer is not written.
errstack_t *table_load_entry(dun_cluster_table_t *table, int index, uint32_t first, dun_cluster_table_entry_t **out) {
    const uint64_t run = table_run_of(table, first);
    auto *entry = new dun_cluster_table_entry_t();
    entry->flag = kTableFlags[index].value;
    entry->first = first;
    entry->bitmap = trm_bitmap_create(table->run_length);
    const uint64_t before = trm_disk_bitmap_get_disk_size(table->bitmaps[index]);
    uint64_t value = 0;
    errstack_t *error = dun_wrapper_disk_bitmap_read_run(table->statistics, table->log, 1, table->bitmaps[index],
                                                         entry->bitmap, run, &value);
    // Measured for a read too, because reading a run that the file does not hold yet can make the
    // file grow.
    table_add_disk(table, before, index);
    table_stat(table, DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT);
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
        table_mend_corrupt_run(table, entry, index, run, error);
    } else if (error != nullptr) {
        table_free_entry(entry, true);
        es_push(error, "Cluster table run read failed for \"%s\".", kTableFlags[index].name);
        return error;
    } else {
        // The stored count is taken instead of counting the bits again. The mending branch cannot
        // do this, since its bitmap no longer matches what was stored.
        entry->count = static_cast<uint32_t>(trm_disk_bitmap_get_run_count(table->bitmaps[index], run));
    }

    uint8_t key[kTableKeySize];
    table_make_key(entry->flag, first, key);
    void *data = &entry;
    // A result of 0 means the cache is full. One eviction frees one slot, so the second attempt
    // must succeed and is asserted to.
    if (trm_cache_put(table->cache, key, data) == 0) {
        if (errstack_t *evicted = table_evict_one(table)) {
            // Freed as if destroying, because a run that was just mended is dirty and would trip
            // the assertion in table_free_entry.
            table_free_entry(entry, true);
            es_push(evicted, "Cluster table run read failed for \"%s\".", kTableFlags[index].name);
            return evicted;
        }
        TRM_ASSERT(trm_cache_put(table->cache, key, data) == 1, "Failed to cache entry twice.");
    }
    *out = entry;
    return nullptr;
}

// The usual way to an entry: any cluster of the run will do, as it is first reduced to the run's
// first cluster. It may evict another entry, so a pointer from an earlier call must not be used
// after this one.
errstack_t *table_get_entry(dun_cluster_table_t *table, int index, uint32_t cluster,
                            dun_cluster_table_entry_t **out) {
    const uint32_t first = table_run_first(table, table_run_of(table, cluster));
    table_stat(table, DUN_STAT_CLUSTER_TABLE_READ_COUNT);
    if (dun_cluster_table_entry_t *entry = table_cached(table, index, first, true)) {
        table_stat(table, DUN_STAT_CLUSTER_TABLE_HIT_COUNT);
        *out = entry;
        return nullptr;
    }
    errstack_t *error = table_load_entry(table, index, first, out);
    if (error == nullptr) {
        TRM_ASSERT((*out)->flag == kTableFlags[index].value && (*out)->first == first, "Invalid entry loaded.");
    }
    return error;
}

// Works in two passes: first the dirty entries of the chosen flags are written to their bitmaps,
// then those bitmaps are flushed. A failed write does not stop the remaining writes, but the
// second pass is then skipped and the error returned. Entries stay in the cache, now clean if
// their write succeeded.
errstack_t *table_flush_flags(dun_cluster_table_t *table, uint8_t flags) {
    errstack_t *error = nullptr;
    trm_cache_iterator_t walk;
    trm_cache_iterator_initialise(table->cache, TRM_CACHE_FROM_FRONT, &walk);
    while (void *data = trm_cache_iterator_next(&walk)) {
        dun_cluster_table_entry_t *entry = nullptr;
        memcpy(&entry, data, sizeof(entry));
        if ((entry->flag & flags) != 0) error = es_keep_first(error, table_write_entry(table, entry));
    }
    trm_cache_iterator_finalise(&walk);
    if (error != nullptr) return error;
    for (int i = 0; i < kTableFlagCount; ++i) {
        if ((kTableFlags[i].value & flags) == 0) continue;
        errstack_t *flushed = dun_wrapper_disk_bitmap_flush(table->statistics, table->log, 1, table->bitmaps[i]);
        if (flushed == nullptr) table_stat(table, DUN_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT);
        error = es_keep_first(error, flushed);
    }
    return error;
}

void table_raise_limit(dun_cluster_table_t *table, uint32_t cluster) {
    table->cluster_limit = std::max(table->cluster_limit, cluster);
}

// Sets or clears the given flags for one cluster, flag by flag in table order. It stops at the
// first error, and flags handled before that keep their new value. A bit that already has the
// value is passed over without a warning and without adding to the dirty count.
errstack_t *table_update(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int value, uint32_t mode) {
    TRM_ASSERT(value == 0 || value == 1, "Invalid value.");
    TRM_ASSERT(mode == DUN_CLUSTER_TABLE_UPDATE_SILENT || mode == DUN_CLUSTER_TABLE_UPDATE_CORRECT ||
                   mode == DUN_CLUSTER_TABLE_UPDATE_CORRECT_EMPTY,
               "Invalid update mode.");
    for (int i = 0; i < kTableFlagCount; ++i) {
        const uint8_t flag = kTableFlags[i].value;
        if ((flags & flag) == 0) continue;
        dun_cluster_table_entry_t *entry = nullptr;
        if (errstack_t *error = table_get_entry(table, i, cluster, &entry)) return error;
        // Position within the run: with runs of 8, cluster 11 is bit (11 - 1) % 8 = 2.
        const uint64_t bit = (cluster - 1) % table->run_length;
        if (trm_bitmap_test_bit(entry->bitmap, bit) == value) continue;
        // In the CORRECT_EMPTY mode, clearing the corrupt flag is not reported. Other corrections
        // in that mode are logged as in CORRECT.
        const bool silent_clear = mode == DUN_CLUSTER_TABLE_UPDATE_CORRECT_EMPTY && flag == kTableCorruptFlag &&
                                  value == 0;
        if (!table->quiet && mode != DUN_CLUSTER_TABLE_UPDATE_SILENT && !silent_clear) {
            // The message names the old state, the opposite of the value being written: setting a
            // bit reports it as having been clear.
            DUN_LOG(table->log, LOG_LEVEL_WARNING,
                    "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. "
                    "Internal reference #%s.",
                    cluster, kTableFlags[i].name, value == 1 ? "clear" : "set", "CC8A629C");
        }
        if (value == 1) {
            // The bit was found clear, so a count already at the run length would mean that count
            // and bitmap have drifted apart. The check on clearing is the mirror image.
            TRM_ASSERT(entry->count < table->run_length, "Too many set bits.");
            trm_bitmap_set_bit(entry->bitmap, bit);
            ++entry->count;
        } else {
            TRM_ASSERT(entry->count > 0, "Too many unset bits.");
            trm_bitmap_clear_bit(entry->bitmap, bit);
            --entry->count;
        }
        // Limits how many changes to one run stay in memory alone. If this write fails the bit
        // keeps its new value in the cache and the entry stays dirty.
        if (++entry->dirty >= table->dirty_threshold) {
            if (errstack_t *error = table_write_entry(table, entry)) return error;
        }
    }
    // A cluster marked corrupt is on disk before the update returns.
    if (value == 1 && (flags & kTableCorruptFlag) != 0) return table_flush_flags(table, kTableCorruptFlag);
    return nullptr;
}

// 0, 1, or 2 (cheap only: a run that is not cached).
errstack_t *table_query(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int all, bool cheap,
                        int *answer) {
    table_check_flags(flags);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    int result = 0;
    const uint32_t run = table_run_of(table, cluster);
    const uint32_t first = table_run_first(table, run);
    const uint64_t bit = (cluster - 1) % table->run_length;
    for (int i = 0; i < kTableFlagCount; ++i) {
        if ((flags & kTableFlags[i].value) == 0) continue;
        // A cheap query passes false here, so it peeks at the cache instead of using the ordinary
        // lookup.
        dun_cluster_table_entry_t *entry = table_cached(table, i, first, !cheap);
        bool set = false;
        if (entry != nullptr) {
            // A count of zero settles the answer without testing the bit.
            set = entry->count != 0 && trm_bitmap_test_bit(entry->bitmap, bit) != 0;
        } else if (cheap) {
            // An uncached run leaves the answer open, but the loop goes on: a later cached flag
            // can still settle it, as a set one does for "any" (all is 0) and a clear one for
            // "all" (all is 1).
            result = 2;
            // When the stored count is zero none of these branches loads anything, and the flag
            // counts as clear without a read.
            continue;
        } else if (table_stored_count(table, i, run) != 0) {
            if (errstack_t *error = table_get_entry(table, i, cluster, &entry)) return error;
            set = entry->count != 0 && trm_bitmap_test_bit(entry->bitmap, bit) != 0;
        }
        if (set && all == 0) {
            *answer = 1;
            return nullptr;
        }
        if (set) {
            // An earlier 2 must survive. If one flag is unknown and the next is set, "all" is
            // still undecided, so the result may not become 1.
            if (result != 2) result = 1;
        } else if (all == 1) {
            *answer = 0;
            return nullptr;
        }
    }
    TRM_ASSERT(cheap || result != 2, "Maybe generated when not operating cheaply.");
    *answer = result;
    return nullptr;
}

// Whether the run may hold a bit of the value, from the cached or the stored count.
bool table_run_may_hold(dun_cluster_table_t *table, int index, uint32_t run, int value) {
    const dun_cluster_table_entry_t *entry = table_cached(table, index, table_run_first(table, run), false);
    const uint32_t count = entry != nullptr ? entry->count : table_stored_count(table, index, run);
    return value == 1 ? count != 0 : count != table->run_length;
}

// Finds the lowest cluster in the range where at least one of the flags has the value, or gives 0
// if there is none. With runs of 8 and the range 6-20, it searches bits 5-7 of run 0, 0-7 of run 1
// and 0-3 of run 2. A hit at bit 2 of run 1 is cluster 8 + 2 + 1 = 11.
errstack_t *table_find(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags, int value,
                       uint32_t *cluster) {
    TRM_ASSERT(first >= 1 && first <= last, "Invalid cluster range %u-%u.", first, last);
    *cluster = 0;
    const uint32_t first_run = table_run_of(table, first);
    const uint32_t last_run = table_run_of(table, last);
    for (uint32_t run = first_run; run <= last_run; ++run) {
        const uint64_t from = run == first_run ? (first - 1) % table->run_length : 0;
        const uint64_t to = run == last_run ? (last - 1) % table->run_length : table->run_length - 1;
        // Each flag has its own bitmap, so the run is searched once per flag and the lowest hit
        // kept. Stopping at the first flag with a hit could miss a lower cluster found through
        // another flag.
        uint64_t best = UINT64_MAX;
        for (int i = 0; i < kTableFlagCount; ++i) {
            if ((flags & kTableFlags[i].value) == 0 || !table_run_may_hold(table, i, run, value)) continue;
            dun_cluster_table_entry_t *entry = nullptr;
            if (errstack_t *error = table_get_entry(table, i, table_run_first(table, run), &entry)) return error;
            uint64_t bit = 0;
            if (trm_bitmap_find_in_range(entry->bitmap, value, from, to - from + 1, &bit)) best = std::min(best, bit);
        }
        if (best != UINT64_MAX) {
            *cluster = static_cast<uint32_t>(static_cast<uint64_t>(run) * table->run_length + best + 1);
            TRM_ASSERT(*cluster >= first && *cluster <= last, "Cluster out of range.");
            return nullptr;
        }
    }
    return nullptr;
}

// Clusters of one run whose bit has the value, not counting the excluded ones. A run that
// meets no excluded cluster is counted from its counts, without a read.
errstack_t *table_count_run(dun_cluster_table_t *table, int index, uint32_t run, int value,
                            const trm_range_list_t *excluded, uint64_t *count) {
    const uint32_t first = table_run_first(table, run);
    const uint64_t last = static_cast<uint64_t>(first) + table->run_length - 1;
    bool meets = false;
    if (excluded != nullptr) {
        trm_range_list_iterator_t at;
        trm_range_list_iterator_find(excluded, first, &at);
        uint32_t range_first = 0;
        uint32_t range_last = 0;
        // Looks at the first range the iterator gives from this run's start onward. If it begins
        // after the run's last cluster, nothing in the run is excluded.
        meets = trm_range_list_iterator_next(excluded, &at, &range_first, &range_last) == 1 && range_first <= last;
    }
    if (!meets) {
        const dun_cluster_table_entry_t *entry = table_cached(table, index, first, false);
        const uint32_t set = entry != nullptr ? entry->count : table_stored_count(table, index, run);
        *count = value == 1 ? set : table->run_length - set;
        return nullptr;
    }
    dun_cluster_table_entry_t *entry = nullptr;
    if (errstack_t *error = table_get_entry(table, index, first, &entry)) return error;
    uint64_t total = 0;
    uint64_t from = first;   // the first cluster not yet counted or excluded
    trm_range_list_iterator_t at;
    // A fresh iterator, because the test above already took the first range from its own.
    trm_range_list_iterator_find(excluded, first, &at);
    uint32_t range_first = 0;
    uint32_t range_last = 0;
    // Counts the gaps between excluded ranges. For the run 9-16 with 11-12 excluded, it counts
    // 9-10 (offset 0, length 2), moves on to 13, and the line after the loop counts 13-16 (offset
    // 4, length 4).
    while (from <= last && trm_range_list_iterator_next(excluded, &at, &range_first, &range_last) == 1 &&
           range_first <= last) {
        if (range_first > from) total += trm_bitmap_count_value(entry->bitmap, value, from - first, range_first - from);
        // The 64-bit sum keeps an excluded range that ends at the highest 32-bit number from
        // wrapping to 0, and the maximum keeps the position from moving backwards.
        from = std::max<uint64_t>(from, static_cast<uint64_t>(range_last) + 1);
    }
    if (from <= last) total += trm_bitmap_count_value(entry->bitmap, value, from - first, last - from + 1);
    *count = total;
    return nullptr;
}

// Clusters in [first, last] (within one run) having any flag of the mask.
errstack_t *table_count_in_run(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                               uint64_t *count) {
    const uint32_t run = table_run_of(table, first);
    TRM_ASSERT(first <= last && table_run_of(table, last) == run, "Cluster range not within one run.");
    const uint64_t from = (first - 1) % table->run_length;
    const uint64_t length = static_cast<uint64_t>(last) - first + 1;
    const uint32_t run_first = table_run_first(table, run);
    int single = -1;
    int flag_count = 0;
    for (int i = 0; i < kTableFlagCount; ++i) {
        if ((flags & kTableFlags[i].value) != 0) {
            single = i;
            ++flag_count;
        }
    }
    // With one flag the run's count often suffices: none set gives 0, all set gives the length
    // asked for, and a request for the whole run gives the count itself. The bitmap is needed just
    // for part of a mixed run.
    if (flag_count == 1) {
        const dun_cluster_table_entry_t *cached = table_cached(table, single, run_first, false);
        const uint32_t stored = cached != nullptr ? cached->count : table_stored_count(table, single, run);
        if (stored == 0) {
            *count = 0;
            return nullptr;
        }
        if (stored == table->run_length || length == table->run_length) {
            *count = stored == table->run_length ? length : stored;
            return nullptr;
        }
        dun_cluster_table_entry_t *entry = nullptr;
        if (errstack_t *error = table_get_entry(table, single, run_first, &entry)) return error;
        *count = trm_bitmap_count_range(entry->bitmap, from, length);
        return nullptr;
    }
    // With several flags their counts cannot be added, as a cluster carrying two of them would
    // count twice. The bitmaps are merged with OR and the merged bits counted.
    trm_bitmap_t *matches = trm_bitmap_create(table->run_length);
    for (int i = 0; i < kTableFlagCount; ++i) {
        if ((flags & kTableFlags[i].value) == 0) continue;
        // A run stored without set bits adds nothing and is not read.
        if (table_cached(table, i, run_first, false) == nullptr && table_stored_count(table, i, run) == 0) continue;
        dun_cluster_table_entry_t *entry = nullptr;
        if (errstack_t *error = table_get_entry(table, i, run_first, &entry)) {
            trm_bitmap_destroy(matches);
            return error;
        }
        TRM_ASSERT(trm_bitmap_get_size(matches) == trm_bitmap_get_size(entry->bitmap),
                   "p_matches and p_entry->p_bitmap have different size.");
        // Merged before the next flag's entry is fetched, since that fetch may evict this one.
        trm_bitmap_or(matches, entry->bitmap);
    }
    *count = trm_bitmap_count_range(matches, from, length);
    trm_bitmap_destroy(matches);
    return nullptr;
}

// Closes whichever bitmaps are open and empties their slots, so a table that opened only some of
// them can be handled and no bitmap is closed twice. Without an error pointer, close errors are
// dropped, which suits a caller that already has one to return.
void table_close_bitmaps(dun_cluster_table_t *table, errstack_t **error) {
    for (int i = 0; i < kTableFlagCount; ++i) {
        if (table->bitmaps[i] == nullptr) continue;
        errstack_t *closed = dun_wrapper_disk_bitmap_close(table->statistics, table->log, 1, table->bitmaps[i]);
        table->bitmaps[i] = nullptr;
        if (error != nullptr) {
            *error = es_keep_first(*error, closed);
        } else if (closed != nullptr) {
            es_destroy(closed);
        }
    }
}

// Releases memory without writing anything: dirty entries are lost and bitmaps are not closed, so
// callers do both beforehand where it matters. It also accepts a half-built table whose cache or
// mutex is still null.
void table_free(dun_cluster_table_t *table) {
    if (table->cache != nullptr) {
        trm_cache_iterator_t walk;
        trm_cache_iterator_initialise(table->cache, TRM_CACHE_FROM_FRONT, &walk);
        while (void *data = trm_cache_iterator_next(&walk)) {
            dun_cluster_table_entry_t *entry = nullptr;
            memcpy(&entry, data, sizeof(entry));
            // The cache holds plain pointers and will not free what they point to, so the entries
            // go first, while they can still be reached.
            table_free_entry(entry, true);
        }
        trm_cache_iterator_finalise(&walk);
        trm_cache_destroy(table->cache);
    }
    if (table->mutex != nullptr) trm_mutex_destroy(table->mutex);
    table->head_guard = DUN_CLUSTER_TABLE_DEAD_HEAD;
    table->tail_guard = DUN_CLUSTER_TABLE_DEAD_TAIL;
    delete table;
}

errstack_t *table_create_directory(dun_statistics_t *statistics, log_t *log, const char *pool_directory) {
    const std::string directory = table_directory(pool_directory);
    rope_t text;
    rope_init_string(&text, directory.c_str());
    errstack_t *error = sysop_dir_create(log, 0, &text);
    rope_fini(&text);
    if (statistics != nullptr) dun_statistics_add(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    if (error == nullptr) return nullptr;
    es_set_code(error, DUN_ERROR_INTERNAL);
    es_push(error, "Internal reference #69790B0B.");
    es_push(error, "Error creating cluster table directory \"%s\".", directory.c_str());
    return error;
}

// Cuts or grows each file to the runs that the cluster limit needs.
errstack_t *table_check_sizes(dun_cluster_table_t *table, dun_settings_t *settings) {
    // Rounds up to whole runs: with runs of 8, limit 16 needs (16 + 7) / 8 = 2 and limit 17 needs
    // 24 / 8 = 3. Limit 0 needs none, and then the growing branch below cannot be taken, so needed
    // - 1 does not wrap.
    const uint64_t needed = (static_cast<uint64_t>(table->cluster_limit) + table->run_length - 1) / table->run_length;
    const bool reuse = dun_settings_get_integer(settings, DUN_SETTING_ClusterTableReuseClusters_) != 0;
    for (int i = 0; i < kTableFlagCount; ++i) {
        trm_disk_bitmap_t *bitmap = table->bitmaps[i];
        const uint64_t have = trm_disk_bitmap_get_block_count(bitmap);
        const uint64_t before = trm_disk_bitmap_get_disk_size(bitmap);
        if (have > needed) {
            DUN_LOG(table->log, LOG_LEVEL_WARNING, "Cluster table data file too large for flag \"%s\", correcting...",
                    kTableFlags[i].name);
            uint64_t value = 0;
            errstack_t *error =
                dun_wrapper_disk_bitmap_truncate(table->statistics, table->log, 1, bitmap, needed, &value);
            table_add_disk(table, before, i);
            // The file of flag 1 is made to grow here just when the setting is non-zero, whereas a
            // file that is too long is cut for any flag.
            if (error != nullptr) return error;
        } else if (have < needed && (kTableFlags[i].value != 1 || reuse)) {
            if (!table->quiet) {
                DUN_LOG(table->log, LOG_LEVEL_WARNING,
                        "Cluster table data file too small for flag \"%s\", correcting...", kTableFlags[i].name);
            }
            // The file grows by reading its last needed run, so the bits themselves are of no
            // interest and go into a scratch bitmap.
            trm_bitmap_t *scratch = trm_bitmap_create(table->run_length);
            uint64_t value = 0;
            errstack_t *error = dun_wrapper_disk_bitmap_read_run(table->statistics, table->log, 1, bitmap, scratch,
                                                                 needed - 1, &value);
            trm_bitmap_destroy(scratch);
            table_stat(table, DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT);
            table_add_disk(table, before, i);
            // Damage in that run does not stop the open. The error is logged if there is a log,
            // and then destroyed, since it is not passed on.
            if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
                es_push(error, "Cluster table run %lu read for %s encountered corruption. Ignored.",
                        static_cast<unsigned long>(needed - 1), kTableFlags[i].name);
                if (table->log != nullptr) {
                    log_errstack(table->log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
                }
                es_destroy(error);
            } else if (error != nullptr) {
                return error;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Both guards are set during open and overwritten by table_free, so this catches a null pointer, a
// table not fully built, or memory that is not a table.
void dun_cluster_table_check(const dun_cluster_table_t *table) {
    TRM_ASSERT(table != nullptr, "NULL.");
    TRM_ASSERT(table->head_guard == DUN_CLUSTER_TABLE_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(table->tail_guard == DUN_CLUSTER_TABLE_GUARD_TAIL, "Mag2.");
}

// Builds the table step by step: states, mutex, directory, bitmaps, cache, thresholds and, if
// asked, file sizes. Each failure undoes what came before and leaves the output null. Settings
// that give an unusable run length, cache or threshold end in an assertion, not in a returned
// error.
errstack_t *dun_cluster_table_open(dun_cluster_table_t **out, dun_statistics_t *statistics, log_t *log,
                                   const char *pool_directory, dun_settings_t *settings, dun_states_t *states,
                                   bool check_sizes, uint32_t cluster_limit) {
    TRM_ASSERT(out != nullptr, "pp_table should not be NULL!");
    TRM_ASSERT(pool_directory != nullptr, "p_directory should not be NULL!");
    *out = nullptr;
    const int64_t upgrade = dun_states_get(states, DUN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY);
    const int64_t verify = dun_states_get(states, DUN_STATES_CLUSTER_TABLE_VERIFY);
    bool verify_needed = false;
    bool quiet_open = false;
    // A pending upgrade makes a verify due even if the verify state says it is done.
    if (upgrade != 0 || dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1 ||
        dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1 ||
        dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "An automatic background cluster table verify will be run. Internal reference #%s.", "C4BE8879");
        verify_needed = true;
        quiet_open = upgrade == 2048 || upgrade == 3096;
    } else {
        verify_needed = verify != DUN_CLUSTER_TABLE_VERIFY_DONE;
        quiet_open = upgrade == 3096;
    }
    const uint64_t run_bits = trm_disk_bitmap_bits_per_block(
        static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterTableBlockSize)));
    TRM_ASSERT(run_bits != 0, "DUN_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE too small.");
    TRM_ASSERT(run_bits <= UINT32_MAX, "Bitmap run length too short, or too long.");

    // Value-initialised, so the mutex, cache and bitmap slots begin as null. The early error
    // returns rely on that when they call table_free.
    auto *table = new dun_cluster_table_t();
    table->head_guard = DUN_CLUSTER_TABLE_GUARD_HEAD;
    table->statistics = statistics;
    table->log = log;
    table->states = states;
    table->run_length = static_cast<uint32_t>(run_bits);
    if (errstack_t *error = dun_wrapper_mutex_create(log, &table->mutex, TRM_MUTEX_LEVEL_ANY, "cluster table mutex")) {
        table_free(table);
        return error;
    }
    if (errstack_t *error = table_create_directory(statistics, log, pool_directory)) {
        table_free(table);
        return error;
    }
    for (int i = 0; i < kTableFlagCount; ++i) {
        const std::string name = table_bitmap_name(pool_directory, i);
        bool created = false;
        bool cut = false;
        errstack_t *error = dun_wrapper_disk_bitmap_open(statistics, log, 1, name.c_str(), run_bits,
                                                         kTableFlags[i].fill, false, &table->bitmaps[i], &created,
                                                         &cut);
        if (error != nullptr) {
            es_push(error, "Cluster table open failed for \"%s\".", kTableFlags[i].name);
            // table_free does not close bitmaps, so those opened in earlier rounds are closed
            // here, and their close errors dropped in favour of the open error.
            table_close_bitmaps(table, nullptr);
            table_free(table);
            return error;
        }
        if (created) {
            // A created file was not in the disk statistic before, so its whole size is added by
            // measuring from 0.
            table_add_disk(table, 0, i);
            if (!quiet_open) {
                DUN_LOG(log, LOG_LEVEL_WARNING, "Cluster table file(s) for \"%s\" missing, recreated.",
                        kTableFlags[i].name);
            }
        }
    }

    const uint64_t cache_bytes = static_cast<uint64_t>(
        std::max<int64_t>(0, dun_settings_get_integer(settings, DUN_SETTING_ClusterTableCacheSize_)));
    // Capacity is in runs, from the bytes that one bitmap takes: runs of 8192 bits take 1024
    // bytes, so 1 MiB holds 1024 entries. The divisor is kept at 1 for runs shorter than a byte.
    const uint64_t capacity = cache_bytes / (run_bits / 8 == 0 ? 1 : run_bits / 8);
    TRM_ASSERT(capacity >= 2, "Cluster table cache too small.");
    table->cache = trm_cache_create(capacity, kTableKeySize, sizeof(void *), TRM_CACHE_LRU);
    table->quiet = verify == DUN_STATES_CLUSTER_TABLE_VERIFY_REQUESTED || upgrade == 3096;
    table->verify_needed = verify_needed;
    const uint64_t percent = static_cast<uint64_t>(
        std::max<int64_t>(0, dun_settings_get_integer(settings, DUN_SETTING_ClusterTableFlushPercent_)));
    // The percentage of a run, rounded up: 1000 bits at 5 percent give 5099 / 100 = 50, and 10
    // bits at 1 percent give 109 / 100 = 1 instead of 0. A percentage of 0, or a negative one
    // raised to 0, gives 0 and meets the assertion below.
    table->dirty_threshold = static_cast<uint32_t>((run_bits * percent + 99) / 100);
    TRM_ASSERT(table->dirty_threshold != 0, "Dirty flush threshold too low.");
    table->cluster_limit = cluster_limit;
    // Has to be in place before the size check, whose error path calls dun_cluster_table_destroy,
    // and that checks both guards.
    table->tail_guard = DUN_CLUSTER_TABLE_GUARD_TAIL;

    if (check_sizes) {
        const bool quiet = table->quiet;
        // The size check uses the open's own choice of quiet; the value meant for later
        // corrections is put back straight afterwards.
        table->quiet = quiet_open;
        errstack_t *error = table_check_sizes(table, settings);
        table->quiet = quiet;
        if (error != nullptr) {
            // The table is complete by now, so the full destroy is used: it writes, closes and
            // frees. Its own error is dropped so that the size error reaches the caller.
            if (errstack_t *destroyed = dun_cluster_table_destroy(table)) es_destroy(destroyed);
            es_push(error, "Error creating cluster table.");
            return error;
        }
    }
    *out = table;
    return nullptr;
}

// Writes what is dirty, closes the bitmaps and frees the table. The table is gone even when an
// error is returned, so the caller cannot retry, and changes that failed to be written are lost.
// Iterators on the table must not be used afterwards.
errstack_t *dun_cluster_table_destroy(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    errstack_t *error = nullptr;
    {
        // The inner block ends the lock before table_free destroys the mutex it refers to.
        dun::MutexLock lock(table->mutex);
        error = table_flush_flags(table, DUN_CLUSTER_TABLE_FLAGS_VALID);
        table_close_bitmaps(table, &error);
    }
    if (error != nullptr) es_push(error, "Error destroying cluster table.");
    table_free(table);
    return error;
}

// Writes dirty entries and flushes the bitmaps without asking for a sync; dun_cluster_table_sync
// adds that step.
errstack_t *dun_cluster_table_flush(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    errstack_t *error = table_flush_flags(table, DUN_CLUSTER_TABLE_FLAGS_VALID);
    if (error != nullptr) es_push(error, "Error flushing cluster table.");
    return error;
}

// Every bitmap is synced even if the flush before it failed, so whatever did get written is still
// covered. A flush error takes precedence over a sync error in the result.
errstack_t *dun_cluster_table_sync(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    errstack_t *error = table_flush_flags(table, DUN_CLUSTER_TABLE_FLAGS_VALID);
    if (error != nullptr) es_push(error, "Error flushing cluster table.");
    errstack_t *synced = nullptr;
    for (int i = 0; i < kTableFlagCount; ++i) {
        synced = es_keep_first(synced,
                               dun_wrapper_disk_bitmap_sync(table->statistics, table->log, 1, table->bitmaps[i]));
    }
    if (synced != nullptr) es_push(synced, "Error syncing cluster table.");
    return es_keep_first(error, synced);
}

// Raises the cluster limit even if the update then fails or finds nothing to change, so iterators
// will cover the cluster from now on.
errstack_t *dun_cluster_table_set_state(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int value,
                                        uint32_t mode) {
    dun_cluster_table_check(table);
    table_check_flags(flags);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    dun::MutexLock lock(table->mutex);
    table_raise_limit(table, cluster);
    return table_update(table, cluster, flags, value, mode);
}

errstack_t *dun_cluster_table_set_range(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                                        int value, uint32_t mode) {
    dun_cluster_table_check(table);
    table_check_flags(flags);
    TRM_ASSERT(first >= 1 && first <= last, "Invalid cluster range %u-%u.", first, last);
    dun::MutexLock lock(table->mutex);
    // The highest 32-bit number stands for "to the end". The limit is first raised to at least the
    // first cluster, so the range cannot come out empty.
    if (last == UINT32_MAX) {
        table_raise_limit(table, first);
        last = table->cluster_limit;
    } else {
        table_raise_limit(table, last);
    }
    // A 64-bit counter, since a 32-bit one could never pass a last cluster of UINT32_MAX. The loop
    // stops at the first error, and the clusters before it keep their new value.
    for (uint64_t c = first; c <= last; ++c) {
        if (errstack_t *error = table_update(table, static_cast<uint32_t>(c), flags, value, mode)) return error;
    }
    return nullptr;
}

// Gives the flags in the mask the values in the pattern and leaves the others alone. Pattern 5
// with mask 7 sets flags 1 and 4 and clears flag 2. An empty mask is allowed and just raises the
// cluster limit. Setting comes first, so an error there leaves the clearing undone.
errstack_t *dun_cluster_table_set_flags(dun_cluster_table_t *table, uint32_t cluster, uint8_t pattern, uint8_t mask,
                                        uint32_t mode) {
    dun_cluster_table_check(table);
    TRM_ASSERT((mask & ~DUN_CLUSTER_TABLE_FLAGS_VALID) == 0, "Invalid flags.");
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    dun::MutexLock lock(table->mutex);
    table_raise_limit(table, cluster);
    const uint8_t to_set = mask & pattern;
    const uint8_t to_clear = mask & static_cast<uint8_t>(~pattern);
    if (to_set != 0) {
        if (errstack_t *error = table_update(table, cluster, to_set, 1, mode)) return error;
    }
    if (to_clear != 0) return table_update(table, cluster, to_clear, 0, mode);
    return nullptr;
}

// Collects all six flags, loading a run for each one that is not cached. Unlike
// dun_cluster_table_get_state it does not use stored counts to avoid a read. The output is written
// once all six have succeeded.
errstack_t *dun_cluster_table_get_flags(dun_cluster_table_t *table, uint32_t cluster, uint8_t *flags) {
    dun_cluster_table_check(table);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    dun::MutexLock lock(table->mutex);
    uint8_t result = 0;
    for (int i = 0; i < kTableFlagCount; ++i) {
        dun_cluster_table_entry_t *entry = nullptr;
        if (errstack_t *error = table_get_entry(table, i, cluster, &entry)) return error;
        if (trm_bitmap_test_bit(entry->bitmap, (cluster - 1) % table->run_length)) result |= kTableFlags[i].value;
    }
    *flags = result;
    return nullptr;
}

// Exact form of the query: it loads runs as needed, so it can fail, and the answer is 0 or 1. With
// all at 0 one set flag is enough; with all at 1 each flag in the mask must be set.
errstack_t *dun_cluster_table_get_state(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int all,
                                        int *state) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    int answer = 0;
    if (errstack_t *error = table_query(table, cluster, flags, all, false, &answer)) return error;
    TRM_ASSERT(answer == 0 || answer == 1, "Unexpected non-Boolean result returned.");
    *state = answer;
    return nullptr;
}

// Answers from the cache alone: 0, 1, or 2 if a run that matters is not cached. It does no disk
// work, hence the assertion that no error can come back, but it still waits for the mutex.
int dun_cluster_table_get_state_cheap(dun_cluster_table_t *table, uint32_t cluster, uint8_t flags, int all) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    int answer = 2;
    errstack_t *error = table_query(table, cluster, flags, all, true, &answer);
    TRM_ASSERT(error == nullptr, "Unexpected error stack.");
    return answer;
}

// Changes one flag without a warning and tells whether it had to. The bit is tested here first
// because table_update does not report that it found nothing to do. The limit is raised just for a
// real change, and *changed stays 0 on error.
errstack_t *dun_cluster_table_correct_state(dun_cluster_table_t *table, uint32_t cluster, uint8_t flag, int value,
                                            int *changed) {
    dun_cluster_table_check(table);
    const int index = table_check_single_flag(flag);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    dun::MutexLock lock(table->mutex);
    *changed = 0;
    dun_cluster_table_entry_t *entry = nullptr;
    if (errstack_t *error = table_get_entry(table, index, cluster, &entry)) return error;
    if (trm_bitmap_test_bit(entry->bitmap, (cluster - 1) % table->run_length) == value) return nullptr;
    table_raise_limit(table, cluster);
    if (errstack_t *error = table_update(table, cluster, flag, value, DUN_CLUSTER_TABLE_UPDATE_SILENT)) return error;
    *changed = 1;
    return nullptr;
}

errstack_t *dun_cluster_table_find(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                                   int value, uint32_t *cluster) {
    dun_cluster_table_check(table);
    table_check_flags(flags);
    dun::MutexLock lock(table->mutex);
    return table_find(table, first, last, flags, value, cluster);
}

// Finds the run with the most clusters whose flag has the value, leaving out the excluded ones.
// Most runs can be settled from their counts; table_count_run loads a run only if an excluded
// range meets it.
errstack_t *dun_cluster_table_find_best_run(dun_cluster_table_t *table, const trm_range_list_t *excluded,
                                            uint8_t flag, int value, uint32_t *first_cluster, uint32_t *count) {
    dun_cluster_table_check(table);
    const int index = table_check_single_flag(flag);
    dun::MutexLock lock(table->mutex);
    const uint64_t runs = trm_disk_bitmap_get_block_count(table->bitmaps[index]);
    if (runs == 0) {
        *first_cluster = 1;
        *count = value == 1 ? 0 : table->run_length;
        return nullptr;
    }
    uint64_t best_run = 0;
    uint64_t best = 0;
    for (uint64_t run = 0; run < runs; ++run) {
        uint64_t n = 0;
        if (errstack_t *error = table_count_run(table, index, static_cast<uint32_t>(run), value, excluded, &n)) {
            return error;
        }
        TRM_ASSERT(n <= 0xFFFFFFFEu, "Too many bits for 1 flag.");
        // Run 0 is taken whatever its count, so a valid run is returned even when all counts are
        // zero. The strict comparison leaves ties with the lowest run.
        if (run == 0 || n > best) {
            best = n;
            best_run = run;
        }
    }
    *first_cluster = table_run_first(table, best_run);
    *count = static_cast<uint32_t>(best);
    return nullptr;
}

// Needs no lock, as the run length it depends on does not change after open. With runs of 8,
// cluster 11 gives first cluster 9 and offset 2.
void dun_cluster_table_get_run(const dun_cluster_table_t *table, uint32_t cluster, uint32_t *first_cluster,
                               uint32_t *offset) {
    dun_cluster_table_check(table);
    TRM_ASSERT(cluster != 0, "Invalid cluster number.");
    *first_cluster = table_run_first(table, table_run_of(table, cluster));
    *offset = (cluster - 1) % table->run_length;
}

// Loads each run that the range touches and sets its pin, so whole runs are pinned even if the
// range covers part of them. Unpinning goes the same way and may also load. The pinned runs must
// leave room in the cache, or the next load meets the assertion in table_evict_one. After an error
// the runs already handled keep their new pin state.
errstack_t *dun_cluster_table_pin_range(dun_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flag,
                                        int pinned) {
    dun_cluster_table_check(table);
    const int index = table_check_single_flag(flag);
    TRM_ASSERT(first >= 1 && first <= last, "Invalid cluster range %u-%u.", first, last);
    dun::MutexLock lock(table->mutex);
    for (uint32_t run = table_run_of(table, first); run <= table_run_of(table, last); ++run) {
        dun_cluster_table_entry_t *entry = nullptr;
        if (errstack_t *error = table_get_entry(table, index, table_run_first(table, run), &entry)) return error;
        entry->pinned = pinned != 0;
    }
    return nullptr;
}

// Clears one flag bit by bit, starting above the given cluster, through silent updates that keep
// counts and dirty numbers right. *changed becomes 1 with the first cleared bit and keeps that
// value if a later step fails.
errstack_t *dun_cluster_table_clear_after(dun_cluster_table_t *table, uint32_t cluster, uint8_t flag, int *changed) {
    dun_cluster_table_check(table);
    const int index = table_check_single_flag(flag);
    dun::MutexLock lock(table->mutex);
    *changed = 0;
    const uint64_t end = trm_disk_bitmap_get_block_count(table->bitmaps[index]) * table->run_length;
    // Nothing can follow the highest cluster number, and a bitmap without runs has no bits to
    // clear.
    if (cluster == UINT32_MAX || end == 0) return nullptr;
    TRM_ASSERT(end <= UINT32_MAX, "Disk bitmap too big.");
    for (uint64_t c = static_cast<uint64_t>(cluster) + 1; c < end; ++c) {
        // Runs with no set bit are skipped whole.
        const uint32_t run = table_run_of(table, static_cast<uint32_t>(c));
        if (!table_run_may_hold(table, index, run, 1)) {
            c = static_cast<uint64_t>(run + 1) * table->run_length;   // the loop's ++ gives the next run's first
            continue;
        }
        dun_cluster_table_entry_t *entry = nullptr;
        if (errstack_t *error = table_get_entry(table, index, static_cast<uint32_t>(c), &entry)) return error;
        if (trm_bitmap_test_bit(entry->bitmap, (c - 1) % table->run_length) == 0) continue;
        if (errstack_t *error =
                table_update(table, static_cast<uint32_t>(c), flag, 0, DUN_CLUSTER_TABLE_UPDATE_SILENT)) {
            return error;
        }
        *changed = 1;
    }
    return nullptr;
}

// Shrinks the cache without disk writes: dirty and pinned entries stay. The next lookup of a
// released run reads it again.
void dun_cluster_table_release_clean(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    // Collect first: the iterator does not survive the removal of the entry it stands on.
    std::vector<dun_cluster_table_entry_t *> clean;
    trm_cache_iterator_t walk;
    trm_cache_iterator_initialise(table->cache, TRM_CACHE_FROM_FRONT, &walk);
    while (void *data = trm_cache_iterator_next(&walk)) {
        dun_cluster_table_entry_t *entry = nullptr;
        memcpy(&entry, data, sizeof(entry));
        // A clean entry matches what was written, so dropping it loses nothing, and
        // table_free_entry can be called in its strict form below.
        if (!entry->pinned && entry->dirty == 0) clean.push_back(entry);
    }
    trm_cache_iterator_finalise(&walk);
    for (dun_cluster_table_entry_t *entry : clean) {
        uint8_t key[kTableKeySize];
        table_make_key(entry->flag, entry->first, key);
        trm_cache_remove(table->cache, key);
        table_free_entry(entry, false);
    }
}

uint32_t dun_cluster_table_get_cluster_limit(const dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    return table->cluster_limit;
}

uint32_t dun_cluster_table_get_run_length(const dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    return table->run_length;
}

bool dun_cluster_table_get_verify_needed(const dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    return table->verify_needed;
}

// Also ends quiet mode, so from here on table_update reports stale flags again for the correcting
// modes.
void dun_cluster_table_clear_verify_needed(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    table->verify_needed = false;
    table->quiet = false;
}

uint64_t dun_cluster_table_get_disk_size(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    uint64_t size = 0;
    for (trm_disk_bitmap_t *bitmap : table->bitmaps) size += trm_disk_bitmap_get_disk_size(bitmap);
    return size;
}

// Counts the bitmaps alone, rounded up to whole bytes: 10 cached runs of 8192 bits give 10 * 1024
// = 10240. The entry structures and the cache's own memory are not included.
uint64_t dun_cluster_table_get_memory_usage(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    return trm_cache_get_count(table->cache) * ((table->run_length + 7) / 8);
}

uint64_t dun_cluster_table_get_cached_count(dun_cluster_table_t *table) {
    dun_cluster_table_check(table);
    dun::MutexLock lock(table->mutex);
    return trm_cache_get_count(table->cache);
}

// Works on the files without building a table, so it needs neither settings nor states. It stops
// at the first flag that fails, leaving the directory and earlier files in place.
errstack_t *dun_cluster_table_create(dun_statistics_t *statistics, log_t *log, const char *pool_directory) {
    if (errstack_t *error = table_create_directory(statistics, log, pool_directory)) return error;
    for (int i = 0; i < kTableFlagCount; ++i) {
        const std::string name = table_bitmap_name(pool_directory, i);
        uint64_t value = 0;
        if (errstack_t *error = dun_wrapper_disk_bitmap_check(statistics, log, 1, name.c_str(), &value)) {
            es_push(error, "Error creating cluster table file \"%s\".", name.c_str());
            return error;
        }
        uint64_t size = 0;
        // Each flag has two files on disk, one for the bits and one for the counts per run. A file
        // that cannot be examined adds nothing to the size.
        for (const char *suffix : {".dat", "_counts.dat"}) {
            struct stat status;
            if (stat((name + suffix).c_str(), &status) == 0) size += static_cast<uint64_t>(status.st_size);
        }
        if (statistics != nullptr && size != 0) {
            dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(size));
        }
    }
    return nullptr;
}

// Goes through all six flags even after a failure, so one file that cannot be deleted does not
// keep the rest. The directory itself is not removed. It takes no table and no lock, so no table
// should be open on these files.
errstack_t *dun_cluster_table_delete(const char *pool_directory) {
    errstack_t *error = nullptr;
    for (int i = 0; i < kTableFlagCount; ++i) {
        const std::string name = table_bitmap_name(pool_directory, i);
        errstack_t *deleted = dun_wrapper_disk_bitmap_delete(name.c_str());
        if (deleted != nullptr) es_push(deleted, "Error deleting cluster table file \"%s\".", name.c_str());
        error = es_keep_first(error, deleted);
    }
    return error;
}

// Reports true as soon as one flag's ".dat" file is found, so an incomplete table also counts as
// existing. A missing pool or table directory is an ordinary "no", not an error.
errstack_t *dun_cluster_table_exists(const char *path, bool *exists) {
    *exists = false;
    bool found = false;
    errstack_t *error = dun_wrapper_directory_exists(nullptr, nullptr, path, &found);
    if (error == nullptr && found) {
        std::string directory = path;
        // table_directory adds no separator, so "/data/pool" must become "/data/pool/" before the
        // table's directory name is appended.
        if (!directory.empty() && directory.back() != '/') directory += '/';
        error = dun_wrapper_directory_exists(nullptr, nullptr, table_directory(directory.c_str()).c_str(), &found);
        for (int i = 0; error == nullptr && found && i < kTableFlagCount && !*exists; ++i) {
            bool file = false;
            const std::string name = table_bitmap_name(directory.c_str(), i) + ".dat";
            error = dun_wrapper_file_exists(nullptr, nullptr, 1, name.c_str(), &file);
            *exists = file;
        }
    }
    if (error != nullptr) {
        *exists = false;
        es_push(error, "Error determining the existence of a cluster table at \"%s\".", path);
    }
    return error;
}

// Builds the heading of a dump. Null means all clusters; the list {7} gives "... for cluster 7."
// and {3, 9} gives "... for clusters 3, 9.".
rope_t *dun_cluster_table_dump_title(const array_t *clusters) {
    if (clusters == nullptr) return rope_create("Dumping cluster table flags for each cluster.");
    std::string text = "Dumping cluster table flags for cluster";
    const uint64_t n = array_get_length(clusters);
    if (n > 1) text += 's';
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t cluster = 0;
        // Elements are copied out as 32-bit numbers, so the array must hold uint32_t values.
        memcpy(&cluster, array_get_element(clusters, i), sizeof(cluster));
        text += ' ' + std::to_string(cluster) + (i + 1 < n ? "," : ".");
    }
    return rope_create(text.c_str());
}

// ---------------------------------------------------------------------------------------
// Iterator

namespace {

void table_iterator_check(const dun_cluster_table_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "NULL.");
    TRM_ASSERT(iterator->head_guard == DUN_CLUSTER_TABLE_ITERATOR_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(iterator->tail_guard == DUN_CLUSTER_TABLE_ITERATOR_GUARD_TAIL, "Mag2.");
}

}  // namespace

// Takes no lock, as it does not read the changing parts of the table. The new iterator starts at
// position 0, so its first search begins at cluster 1.
errstack_t *dun_cluster_table_iterator_create(dun_cluster_table_t *table, uint8_t flags,
                                              dun_cluster_table_iterator_t **out) {
    dun_cluster_table_check(table);
    table_check_flags(flags);
    auto *iterator = new dun_cluster_table_iterator_t();
    iterator->head_guard = DUN_CLUSTER_TABLE_ITERATOR_GUARD_HEAD;
    iterator->table = table;
    iterator->flags = flags;
    iterator->tail_guard = DUN_CLUSTER_TABLE_ITERATOR_GUARD_TAIL;
    *out = iterator;
    return nullptr;
}

// Returns clusters in rising order, and 0 when there are no more. The position does not move on a
// 0, so a later call can still find a cluster that was flagged further up in the meantime. Flags
// set at or below the position are not seen.
errstack_t *dun_cluster_table_iterator_next(dun_cluster_table_iterator_t *iterator, uint32_t *cluster) {
    table_iterator_check(iterator);
    dun_cluster_table_t *table = iterator->table;
    dun::MutexLock lock(table->mutex);
    *cluster = 0;
    // Also guards the search below, which asserts that its first cluster is not above its last.
    if (iterator->position >= table->cluster_limit) return nullptr;
    uint32_t found = 0;
    if (errstack_t *error =
            table_find(table, iterator->position + 1, table->cluster_limit, iterator->flags, 1, &found)) {
        return error;
    }
    if (found != 0) {
        iterator->position = found;
        ++iterator->returned;
    }
    *cluster = found;
    return nullptr;
}

// Gives the total for the whole walk: clusters already returned plus those still ahead, without
// moving the iterator. Returned clusters stay counted even if their flags have been cleared since.
errstack_t *dun_cluster_table_iterator_get_count(dun_cluster_table_iterator_t *iterator, uint32_t *count) {
    table_iterator_check(iterator);
    TRM_ASSERT(count != nullptr, "Count pointer is NULL");
    dun_cluster_table_t *table = iterator->table;
    dun::MutexLock lock(table->mutex);
    uint64_t total = iterator->returned;
    uint64_t c = static_cast<uint64_t>(iterator->position) + 1;
    while (c <= table->cluster_limit) {
        const uint32_t run = table_run_of(table, static_cast<uint32_t>(c));
        // Splits the remainder at run borders, since table_count_in_run takes a piece of one run.
        // With runs of 8, position 5 and limit 20, the pieces are 6-8, 9-16 and 17-20.
        const uint64_t run_last = static_cast<uint64_t>(run + 1) * table->run_length;
        const uint64_t last = std::min<uint64_t>(run_last, table->cluster_limit);
        uint64_t n = 0;
        if (errstack_t *error = table_count_in_run(table, static_cast<uint32_t>(c), static_cast<uint32_t>(last),
                                                   iterator->flags, &n)) {
            return error;
        }
        total += n;
        TRM_ASSERT(total <= table->cluster_limit, "Error counting clusters.");
        c = last + 1;
    }
    *count = static_cast<uint32_t>(total);
    return nullptr;
}

// Frees the iterator alone; the table it points to is not touched and stays open.
void dun_cluster_table_iterator_destroy(dun_cluster_table_iterator_t *iterator) {
    table_iterator_check(iterator);
    iterator->head_guard = DUN_CLUSTER_TABLE_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = DUN_CLUSTER_TABLE_ITERATOR_DEAD_TAIL;
    delete iterator;
}
