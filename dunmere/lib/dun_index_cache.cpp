// The index cache: the table of cycle cache entries, their mutexes and the memory rollover.
#include "dunmere/lib/dun_index_cache.h"

#include <string.h>

#include <initializer_list>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_pool.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/usebanks.h"

// Keeps the table of cycle cache entries and lowers their cache modes one cycle at a time as
// memory runs short. The cache mutex guards the table, the mode counts and the roll state, while
// what an entry holds is guarded by its mutex from the pool. Callers lock a cycle, work on the
// returned entry and unlock it. dun_index_cache_release_memory first lowers the mode for new
// cycles, then sweeps the table for an entry to flush and switch, and leaves a flag that a later
// lock or add turns into a log message.
struct dun_index_cache {
    uint32_t head_guard;
    trm_mutex_t *mutex;
    mutex_pool_t *cycle_mutexes;
    log_t *log;
    const dun_settings_t *settings;
    dun_statistics_t *statistics;
    dun_index_disk_cache_t *disk_cache;
    // Read under the cache mutex by rolls and by dun_index_cache_add_cycle, since
    // dun_index_cache_set_array can replace it.
    trm_disk_array_t *array;
    dun_cycle_t *spare;            // what a rolled entry writes back through
    uint32_t new_cycle_mode;
    // The mode being emptied. It lags behind new_cycle_mode: new cycles move down at the first
    // shortage, the source only once a roll attempt has found nothing to take.
    uint32_t roll_source;
    // Where the next sweep starts, so that successive rolls do not walk again over entries already
    // dealt with. It goes back to 0 when a sweep rolls nothing or the source changes.
    uint32_t sweep_position;
    // Set when new_cycle_mode is lowered and cleared by the thread that logs the change.
    uint8_t report_memory_to_hybrid;
    uint8_t report_hybrid_to_disk;
    array_t *cycles;               // dun_cycle_cache_t *, by cycle number
    // Changed under the cache mutex with the table itself: appending, removing and rolling a cycle
    // each adjust it, and dun_index_cache_roll_one relies on it to skip pointless sweeps.
    int32_t mode_counts[DUN_INDEX_CACHE_MODE_COUNT];
    uint8_t figures_valid;
    uint64_t figures[DUN_MEMORY_TABLE_WORDS];
    uint32_t tail_guard;
};

namespace {

// dun_index_cache_destroy overwrites both guards, so a destroyed object fails here as long as its
// memory has not been reused.
void dun_index_cache_check(const dun_index_cache_t *cache) {
    TRM_ASSERT(cache != nullptr, "dun_index_cache_check: NULL.");
    TRM_ASSERT(cache->head_guard == DUN_INDEX_CACHE_GUARD_HEAD, "dun_index_cache_check: Mag1.");
    TRM_ASSERT(cache->tail_guard == DUN_INDEX_CACHE_GUARD_TAIL, "dun_index_cache_check: Mag2.");
}

// The table stores pointers, so the returned entry stays where it is when the table grows, and
// callers may use it after releasing the cache mutex.
dun_cycle_cache_t *dun_index_cache_entry(const dun_index_cache_t *cache, uint32_t n) {
    TRM_ASSERT(n < array_get_length(cache->cycles), "Cycle number too high.");
    return *static_cast<dun_cycle_cache_t **>(array_get_element(cache->cycles, n));
}

// Whether a cycle in `mode` is one the roll source takes.
bool dun_index_cache_fits_source(uint32_t source, uint32_t mode) {
    // The Hybrid source also takes Memory and Compact cycles, because the source moves on to
    // Hybrid even when some of those were merely busy. Without this they would keep their memory
    // for good.
    switch (source) {
    case DUN_INDEX_CACHE_MEMORY: return mode == DUN_INDEX_CACHE_MEMORY;
    case DUN_INDEX_CACHE_COMPACT: return mode == DUN_INDEX_CACHE_COMPACT;
    case DUN_INDEX_CACHE_HYBRID:
        return mode == DUN_INDEX_CACHE_HYBRID || mode == DUN_INDEX_CACHE_MEMORY || mode == DUN_INDEX_CACHE_COMPACT;
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: return false;
    default: TRM_FAIL("Unknown cache mode."); return false;
    }
}

// For the sources that can roll, this must count the same modes that dun_index_cache_fits_source
// accepts. With source Hybrid and 3 Hybrid, 2 Memory and 0 Compact cycles it gives 5, and at 0 no
// sweep is started.
int32_t dun_index_cache_candidates(const dun_index_cache_t *cache) {
    switch (cache->roll_source) {
    case DUN_INDEX_CACHE_MEMORY: return cache->mode_counts[DUN_INDEX_CACHE_MEMORY];
    case DUN_INDEX_CACHE_COMPACT: return cache->mode_counts[DUN_INDEX_CACHE_COMPACT];
    default:
        TRM_ASSERT(cache->roll_source <= DUN_INDEX_CACHE_EXTENDED, "Unknown cache mode.");
        return cache->mode_counts[DUN_INDEX_CACHE_HYBRID] + cache->mode_counts[DUN_INDEX_CACHE_MEMORY] +
               cache->mode_counts[DUN_INDEX_CACHE_COMPACT];
    }
}

// Writes back what the entry holds and switches it to the new-cycle mode. The entry's mutex
// and the cache mutex are held.
void dun_index_cache_roll_entry(dun_index_cache_t *cache, dun_cycle_cache_t *entry) {
    // Kept from before the switch, since the count of the old mode is lowered after the entry has
    // changed.
    const uint32_t mode = dun_cycle_cache_get_mode(entry);
    TRM_ASSERT(mode != DUN_INDEX_CACHE_DISK && mode != DUN_INDEX_CACHE_EXTENDED, "Can't rollover cycle.");
    TRM_ASSERT(mode <= DUN_INDEX_CACHE_COMPACT, "Unknown index cache mode.");
    // The flush comes before the mode switch, while the entry is still in the mode that holds its
    // changes. The shared spare cycle is usable here because the cache mutex admits one roll at a
    // time.
    if (errstack_t *error = dun_cycle_cache_flush_into(entry, cache->log, cache->settings, cache->statistics,
                                                       cache->disk_cache, cache->array, cache->spare)) {
        // The cycle on disk keeps what it had; the roll goes on, as memory is short.
        es_destroy(error);
    }
    dun_cycle_cache_set_mode(entry, cache->new_cycle_mode);
    // One cycle moves between two counts and the total stays the same: rolling Memory to Hybrid
    // turns 8 and 4 into 7 and 5.
    cache->mode_counts[mode] -= 1;
    cache->mode_counts[cache->new_cycle_mode] += 1;
    cache->figures_valid = 0;
}

// Rolls one cycle whose mode fits the roll source, sweeping the table at most
// IndexSweepCount_ times; a busy cycle holds the sweep position back, so that the next roll
// starts with it. The cache mutex is held throughout (also while sleeping between sweeps).
bool dun_index_cache_roll_one(dun_index_cache_t *cache) {
    const int64_t sweep_count = dun_settings_get_integer(cache->settings, DUN_SETTING_IndexSweepCount_);
    const int64_t sweep_delay = dun_settings_get_integer(cache->settings, DUN_SETTING_IndexSweepDelay_);
    int64_t sweeps = 0;
    bool rolled = false;
    // A sweep count below 1 means no sweep at all; the result is then false and the caller moves
    // the roll source on.
    while (dun_index_cache_candidates(cache) > 0 && sweeps < sweep_count && !rolled) {
        bool busy = false;
        const uint32_t length = static_cast<uint32_t>(array_get_length(cache->cycles));
        uint32_t n = cache->sweep_position;
        for (; n < length; ++n) {
            // Only a try: waiting here with the cache mutex held could deadlock with a thread that
            // owns the cycle and wants the cache mutex, as one adding a cycle during a split does.
            if (!mutex_pool_try_lock(cache->cycle_mutexes, n)) {
                busy = true;
                continue;
            }
            dun_cycle_cache_t *entry = dun_index_cache_entry(cache, n);
            const bool fits = dun_index_cache_fits_source(cache->roll_source, dun_cycle_cache_get_mode(entry));
            if (fits) dun_index_cache_roll_entry(cache, entry);
            mutex_pool_unlock(cache->cycle_mutexes, n);
            // Once one cycle was busy the position stays put for the rest of the sweep. Starting
            // at 5 with cycle 5 busy and cycle 6 rolled, it remains 5; had 5 been free but unfit,
            // it would become 7.
            if (!busy) cache->sweep_position = n + 1;
            if (fits) {
                rolled = true;
                break;
            }
        }
        if (rolled) {
            ++sweeps;
            continue;
        }
        // The sweep reached the end without a roll, so the next one covers the whole table. The
        // pause gives holders of busy cycles time to let go.
        cache->sweep_position = 0;
        if (sweep_delay > 0) ms_sleep_ms(static_cast<uint64_t>(sweep_delay));
        ++sweeps;
    }
    return rolled;
}

void dun_index_cache_log_roll(log_t *log, const char *from, const char *to) {
    if (!usebanks_is_initialised()) return;
    // The status is read when the message is written, not when the mode was lowered, so the reason
    // given is the one known at that moment.
    switch (usebanks_last_status()) {
    case MEM_STATUS_SOFT: {
        char limit[MISC_TEXT_SIZE];
        misc_size_text(usebanks_get_memory_limit(), limit);
        DUN_LOG(log, LOG_LEVEL_NOTICE,
                "Running low on memory. Rolling index cache mode from %s to %s mode. Encountered self-imposed limit "
                "(%s).",
                from, to, limit);
        break;
    }
    case MEM_STATUS_HARD:
        DUN_LOG(log, LOG_LEVEL_NOTICE,
                "Running low on memory. Rolling index cache mode from %s to %s mode. Malloc() call failed. ZEDA is "
                "within its memory budget but the machine has run out of memory.",
                from, to);
        break;
    case MEM_STATUS_OK:
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Running low on memory. Rolling index cache mode from %s to %s mode. Unknown reason.",
                from, to);
        break;
    default: break;
    }
}

// Logs the pending mode changes; called with the cache mutex held, released while logging.
void dun_index_cache_report_roll(dun_index_cache_t *cache) {
    if (cache->report_memory_to_hybrid == 0 && cache->report_hybrid_to_disk == 0) return;
    const bool memory_to_hybrid = cache->report_memory_to_hybrid != 0;
    const bool hybrid_to_disk = cache->report_hybrid_to_disk != 0;
    // Cleared before the mutex is released, so that two threads cannot both log the same change.
    cache->report_memory_to_hybrid = 0;
    cache->report_hybrid_to_disk = 0;
    // Other threads can change the table during this gap. Callers must read what depends on its
    // length after this call, as dun_index_cache_add_cycle does with the new cycle's number.
    trm_mutex_unlock(cache->mutex);
    if (memory_to_hybrid) dun_index_cache_log_roll(cache->log, "memory", "hybrid");
    if (hybrid_to_disk) dun_index_cache_log_roll(cache->log, "hybrid", "disk");
    trm_mutex_lock(cache->mutex);
}

void dun_index_cache_add_figures(uint64_t *words, const dun_cycle_cache_memory_t &usage) {
    words[DUN_MEMORY_INDEX] += usage.overall;
    words[DUN_MEMORY_INDEX_BITMAPS] += usage.bitmaps;
    words[DUN_MEMORY_INDEX_WRITE_CACHES] += usage.write_caches;
    words[DUN_MEMORY_INDEX_CYCLE_BUFFERS] += usage.cycle_buffers;
}

}  // namespace

errstack_t *dun_index_cache_create(dun_index_cache_t **out, log_t *log, const dun_settings_t *settings,
                                   dun_index_disk_cache_t *disk_cache, trm_disk_array_t *array,
                                   dun_statistics_t *statistics, uint32_t mode) {
    *out = nullptr;
    TRM_ASSERT(mode <= DUN_INDEX_CACHE_EXTENDED, "Unknown mode.");
    trm_mutex_t *mutex = nullptr;
    // Created before the object is allocated, so a failure here leaves nothing to free.
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "index cache mutex")) {
        return error;
    }
    auto *cache = static_cast<dun_index_cache_t *>(trm_mem_alloc(sizeof(dun_index_cache_t)));
    // Zeroing also sets the sweep position, the mode counts and the report flags to their starting
    // values and marks the figures as stale.
    memset(static_cast<void *>(cache), 0, sizeof *cache);
    cache->head_guard = DUN_INDEX_CACHE_GUARD_HEAD;
    cache->mutex = mutex;
    // At least one mutex is made whatever the setting says: 0 or a negative value becomes 1, since
    // cycle numbers are mapped onto the pool.
    const int64_t mutexes = dun_settings_get_integer(settings, DUN_SETTING_IndexMutexCount_);
    cache->cycle_mutexes = mutex_pool_create(static_cast<uint32_t>(mutexes < 1 ? 1 : mutexes), TRM_MUTEX_LEVEL_ANY,
                                             "index cache mutex pool");
    cache->log = log;
    cache->settings = settings;
    cache->statistics = statistics;
    cache->disk_cache = disk_cache;
    cache->array = array;
    cache->spare = dun_cycle_create(settings);
    // Both start equal, and that equality is how the first dun_index_cache_release_memory
    // recognises that new cycles have yet to be moved down.
    cache->new_cycle_mode = mode;
    cache->roll_source = mode;
    cache->cycles = array_create(sizeof(dun_cycle_cache_t *));
    cache->tail_guard = DUN_INDEX_CACHE_GUARD_TAIL;
    *out = cache;
    return nullptr;
}

void dun_index_cache_destroy(dun_index_cache_t *cache) {
    dun_index_cache_check(cache);
    const uint64_t length = array_get_length(cache->cycles);
    // No mutex is taken, so no other thread may be using the cache by now. The entries go before
    // the table that points to them, and the mutexes last.
    for (uint64_t n = 0; n < length; ++n) dun_cycle_cache_destroy(dun_index_cache_entry(cache, static_cast<uint32_t>(n)));
    array_destroy(cache->cycles);
    dun_cycle_destroy(cache->spare);
    mutex_pool_destroy(cache->cycle_mutexes);
    trm_mutex_destroy(cache->mutex);
    cache->head_guard = DUN_INDEX_CACHE_DEAD_HEAD;
    cache->tail_guard = DUN_INDEX_CACHE_DEAD_TAIL;
    trm_mem_free(cache);
}

void dun_index_cache_set_array(dun_index_cache_t *cache, trm_disk_array_t *array) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    cache->array = array;
    trm_mutex_unlock(cache->mutex);
}

errstack_t *dun_index_cache_add_cycle(dun_index_cache_t *cache, uint64_t entry_count, uint64_t split_threshold,
                                      bool load, dun_cycle_t *contents) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    // Must precede reading the table length, because it may release the mutex for a while.
    dun_index_cache_report_roll(cache);
    // Only the index's one growing thread appends, so the number stays free meanwhile.
    const uint32_t number = static_cast<uint32_t>(array_get_length(cache->cycles));
    dun_cycle_cache_t *entry = dun_cycle_cache_create(cache->new_cycle_mode, number, entry_count, split_threshold);
    // Copied under the mutex for the load below, which runs without it.
    trm_disk_array_t *array = cache->array;
    trm_mutex_unlock(cache->mutex);
    // Loaded before it is published: a roll could otherwise reach the entry mid-load, and its
    // mutex may be the one the caller holds already.
    errstack_t *error = nullptr;
    if (load) {
        error = dun_cycle_cache_load(entry, cache->log, cache->settings, cache->statistics, cache->disk_cache, array,
                                     contents);
    }
    trm_mutex_lock(cache->mutex);
    array_append(cache->cycles, &entry);
    // Counted by the entry's own mode, not by new_cycle_mode: a shortage during the load may have
    // lowered the latter after the entry was created.
    cache->mode_counts[dun_cycle_cache_get_mode(entry)] += 1;
    cache->figures_valid = 0;
    trm_mutex_unlock(cache->mutex);
    return error;
}

void dun_index_cache_remove_last_cycle(dun_index_cache_t *cache) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    const uint64_t length = array_get_length(cache->cycles);
    TRM_ASSERT(length != 0, "There are no cycles in the index cache.");
    // The cycle's own mutex is not taken, so the caller must make sure that no thread still uses
    // the last cycle.
    dun_cycle_cache_t *entry = dun_index_cache_entry(cache, static_cast<uint32_t>(length - 1));
    const uint32_t mode = dun_cycle_cache_get_mode(entry);
    TRM_ASSERT(cache->mode_counts[mode] > 0, "The index cache mode count is wrong.");
    cache->mode_counts[mode] -= 1;
    dun_cycle_cache_destroy(entry);
    TRM_ASSERT(array_get_length(cache->cycles) == length, "Cycle count too large.");
    // The sweep position may now lie past the end. The next sweep then visits nothing and resets
    // it to 0.
    array_set_length(cache->cycles, length - 1);
    cache->figures_valid = 0;
    trm_mutex_unlock(cache->mutex);
}

uint32_t dun_index_cache_get_cycle_count(dun_index_cache_t *cache) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    const uint32_t count = static_cast<uint32_t>(array_get_length(cache->cycles));
    trm_mutex_unlock(cache->mutex);
    return count;
}

dun_cycle_cache_t *dun_index_cache_lock_cycle(dun_index_cache_t *cache, uint32_t n) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    dun_cycle_cache_t *entry = dun_index_cache_entry(cache, n);
    // Done before the cycle's mutex is taken, so logging does not prolong the time the cycle is
    // locked.
    dun_index_cache_report_roll(cache);
    trm_mutex_unlock(cache->mutex);
    // Waited for only after the cache mutex is released, because the current holder may need that
    // mutex before it can unlock the cycle.
    mutex_pool_lock(cache->cycle_mutexes, n);
    return entry;
}

dun_cycle_cache_t *dun_index_cache_try_lock_cycle(dun_index_cache_t *cache, uint32_t n) {
    dun_index_cache_check(cache);
    // A roll can hold the cache mutex through its pauses, so this too is only tried.
    if (!trm_mutex_try_lock(cache->mutex)) return nullptr;
    dun_cycle_cache_t *entry = dun_index_cache_entry(cache, n);
    dun_index_cache_report_roll(cache);
    trm_mutex_unlock(cache->mutex);
    return mutex_pool_try_lock(cache->cycle_mutexes, n) ? entry : nullptr;
}

void dun_index_cache_unlock_cycle(dun_index_cache_t *cache, dun_cycle_cache_t *entry) {
    dun_index_cache_check(cache);
    mutex_pool_unlock(cache->cycle_mutexes, dun_cycle_cache_get_cycle_number(entry));
}

uint32_t dun_index_cache_get_new_cycle_mode(dun_index_cache_t *cache) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    const uint32_t mode = cache->new_cycle_mode;
    trm_mutex_unlock(cache->mutex);
    return mode;
}

uint64_t dun_index_cache_get_mode_cycle_count(dun_index_cache_t *cache, uint32_t mode) {
    dun_index_cache_check(cache);
    TRM_ASSERT(mode < DUN_INDEX_CACHE_MODE_COUNT, "dun_index_cache_get_mode_cycle_count: Unknown index cache mode.");
    trm_mutex_lock(cache->mutex);
    const int32_t count = cache->mode_counts[mode];
    trm_mutex_unlock(cache->mutex);
    return count < 0 ? 0 : static_cast<uint64_t>(count);
}

// Descends in stages. Created in Memory, the first call sets new cycles to Hybrid and rolls one
// Memory cycle; later calls roll one more each. When none can be rolled, the source becomes Hybrid
// and the same call goes on to set new cycles to Disk and roll one cycle there.
bool dun_index_cache_release_memory(dun_index_cache_t *cache) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    bool rolled = false;
    if (cache->roll_source == DUN_INDEX_CACHE_MEMORY || cache->roll_source == DUN_INDEX_CACHE_COMPACT) {
        if (cache->new_cycle_mode == cache->roll_source) {
            cache->new_cycle_mode = DUN_INDEX_CACHE_HYBRID;
            cache->report_memory_to_hybrid = 1;
        }
        rolled = dun_index_cache_roll_one(cache);
        // Nothing rolled means that no candidate was left or that those left stayed busy through
        // the sweeps.
        if (!rolled) {
            cache->roll_source = DUN_INDEX_CACHE_HYBRID;
            cache->sweep_position = 0;
        }
    }
    // Tested afresh rather than as an else branch, so that a call which exhausted the memory modes
    // can still free something.
    if (!rolled && cache->roll_source == DUN_INDEX_CACHE_HYBRID) {
        if (cache->new_cycle_mode == DUN_INDEX_CACHE_HYBRID) {
            cache->new_cycle_mode = DUN_INDEX_CACHE_DISK;
            cache->report_hybrid_to_disk = 1;
        }
        rolled = dun_index_cache_roll_one(cache);
        if (!rolled) {
            cache->roll_source = DUN_INDEX_CACHE_DISK;
            cache->sweep_position = 0;
        }
    } else if (cache->roll_source == DUN_INDEX_CACHE_DISK || cache->roll_source == DUN_INDEX_CACHE_EXTENDED) {
        // Nothing fits these sources; the attempt returns at once unless cycles are left in
        // modes 1 to 3 (which a roll source of 0 or 4 never takes).
        rolled = dun_index_cache_roll_one(cache);
    }
    trm_mutex_unlock(cache->mutex);
    return rolled;
}

void dun_index_cache_get_memory_statistics(dun_index_cache_t *cache, uint64_t *table) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    // The size of Compact cycles, and of Hybrid ones with compressed bitmaps, is taken as able to
    // change without an invalidation, so these are recounted on each call.
    const bool changing = cache->mode_counts[DUN_INDEX_CACHE_COMPACT] > 0 ||
                          (cache->mode_counts[DUN_INDEX_CACHE_HYBRID] > 0 &&
                           dun_settings_get_integer(cache->settings, DUN_SETTING_BitmapCompressionFunction_) != 0);
    if (cache->figures_valid == 0 || changing) {
        // Set before the walk, not after it: a cycle added or rolled meanwhile resets it to 0, and
        // the next call counts again.
        cache->figures_valid = 1;
        const uint32_t length = static_cast<uint32_t>(array_get_length(cache->cycles));
        // The walk locks cycles, and that must not be waited for under the cache mutex.
        trm_mutex_unlock(cache->mutex);
        // Summed up locally, so a concurrent caller sees the earlier complete figures and not a
        // partial sum.
        uint64_t words[DUN_MEMORY_TABLE_WORDS] = {};
        for (uint32_t n = 0; n < length; ++n) {
            dun_cycle_cache_t *entry = dun_index_cache_lock_cycle(cache, n);
            dun_cycle_cache_memory_t usage{};
            dun_cycle_cache_add_memory_usage(entry, &usage);
            dun_index_cache_unlock_cycle(cache, entry);
            dun_index_cache_add_figures(words, usage);
        }
        trm_mutex_lock(cache->mutex);
        memcpy(cache->figures, words, sizeof words);
    }
    for (uint32_t word : {DUN_MEMORY_INDEX, DUN_MEMORY_INDEX_BITMAPS, DUN_MEMORY_INDEX_WRITE_CACHES,
                          DUN_MEMORY_INDEX_CYCLE_BUFFERS}) {
        table[word] += cache->figures[word];
    }
    trm_mutex_unlock(cache->mutex);
    table[DUN_MEMORY_OTHER] += DUN_INDEX_CACHE_RECORD_SIZE;
}

void dun_index_cache_invalidate_memory_statistics(dun_index_cache_t *cache) {
    dun_index_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    cache->figures_valid = 0;
    trm_mutex_unlock(cache->mutex);
}
