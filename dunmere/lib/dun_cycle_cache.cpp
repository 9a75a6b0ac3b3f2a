// The cycle cache entry: one index cycle in one of five cache modes.
#include "dunmere/lib/dun_cycle_cache.h"

#include <string.h>

#include "dunmere/lib/dun_compact_cycle.h"
#include "dunmere/lib/dun_disk_cycle.h"
#include "dunmere/lib/dun_hybrid_cycle.h"
#include "dunmere/lib/dun_memory_cycle.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_metrics.h"

// Keeps one index cycle behind a single set of operations, whichever way the cycle is held in
// memory. An operation checks the entry's guards, packs its arguments into a dun_cycle_io_t where
// it may do I/O, and switches on the mode to reach the disk, hybrid, memory or compact functions.
// Entries start unloaded; inserts, removals, lookups and check-outs load them on first use, while
// a flush of an unloaded entry does nothing. Between check-out and check-in, the entry must not be
// flushed, destroyed or moved to another mode. Unloading drops the state without writing, so a
// flush has to come first.
struct dun_cycle_cache {
    uint32_t head_guard;
    uint32_t number;
    // Set only by a successful check-out and cleared by check-in, even by one that fails.
    uint8_t checked_out;
    // Lives in the record and not in the state, so it stays readable while the entry is unloaded
    // and survives a change of mode.
    uint64_t entry_count;
    // Only stored and handed back here; no function in this unit compares it with entry_count.
    uint64_t split_threshold;
    uint32_t mode;
    // Needed besides `state`, because a loaded Disk or Extended entry also has a NULL state.
    uint8_t loaded;
    void *state;   // Hybrid state, Memory cycle or compact cycle; NULL for Disk and Extended
    uint32_t tail_guard;
};
// The memory accounting charges this constant for each entry, so a new field that changes the size
// must change the constant too.
static_assert(sizeof(dun_cycle_cache_t) == DUN_CYCLE_CACHE_RECORD_SIZE, "cycle cache entry size");

namespace {

constexpr char kCycleCacheLoadMetric[] = "cycle cache load";

// Runs before an entry's fields are used. Finalising overwrites both guards, which lets these
// asserts catch an entry used after its end while its memory still holds the dead values.
void dun_cycle_cache_check(const dun_cycle_cache_t *entry) {
    TRM_ASSERT(entry != nullptr, "Cycle cache is NULL.");
    TRM_ASSERT(entry->head_guard == DUN_CYCLE_CACHE_GUARD_HEAD, "Cycle cache mag1.");
    TRM_ASSERT(entry->tail_guard == DUN_CYCLE_CACHE_GUARD_TAIL, "Cycle cache mag2.");
}

// Callers still break or return after this call, so each switch has a defined way out whatever
// TRM_FAIL does.
void dun_cycle_cache_unknown_mode() { TRM_FAIL("Unknown index cache mode."); }

// Writes a complete unloaded record over whatever is there. It doesn't release an old state, so an
// entry in use must go through dun_cycle_cache_finalise first or its state pointer is lost.
void dun_cycle_cache_fill(dun_cycle_cache_t *entry, uint32_t mode, uint32_t number, uint64_t count,
                          uint64_t threshold) {
    TRM_ASSERT(mode <= DUN_INDEX_CACHE_EXTENDED, "Unknown index cache mode.");
    // Zeroing also sets `loaded` and `checked_out` to 0 and `state` to NULL, which is why these
    // are not assigned below.
    memset(static_cast<void *>(entry), 0, sizeof *entry);
    entry->head_guard = DUN_CYCLE_CACHE_GUARD_HEAD;
    entry->number = number;
    entry->entry_count = count;
    entry->split_threshold = threshold;
    entry->mode = mode;
    entry->tail_guard = DUN_CYCLE_CACHE_GUARD_TAIL;
}

// Ends the entry's current life but leaves the record's memory alone: destroy then frees it, and
// set_mode fills it again. There is no disk array to write to here, so unflushed changes are not
// saved.
void dun_cycle_cache_finalise(dun_cycle_cache_t *entry) {
    TRM_ASSERT(entry->checked_out == 0, "Cycle is checked out.");
    // Has to come before the dead guards are written, since the unload checks the live ones.
    if (entry->loaded != 0) dun_cycle_cache_unload(entry);
    entry->head_guard = DUN_CYCLE_CACHE_DEAD_HEAD;
    entry->tail_guard = DUN_CYCLE_CACHE_DEAD_TAIL;
}

// Operations other than load, unload and flush first give the entry its memory state.
errstack_t *dun_cycle_cache_use(dun_cycle_cache_t *entry, const dun_cycle_io_t *io) {
    if (entry->loaded != 0) return nullptr;
    // The NULL cycle tells the loader that the caller has no image to offer. This goes straight to
    // the load function, so loads on demand are not timed in the load metric; only those of
    // ensure_loaded are.
    return dun_cycle_cache_load(entry, io->log, io->settings, io->statistics, io->disk_cache, io->array, nullptr);
}

// Turns a definite answer into a code. DUN_CYCLE_CACHE_UNKNOWN never comes from here; the
// in-memory lookup sets it beforehand.
int dun_cycle_cache_code(bool found) { return found ? DUN_CYCLE_CACHE_FOUND : DUN_CYCLE_CACHE_ABSENT; }

}  // namespace

// Does no I/O: the entry knows its cycle's number and count, but reads nothing until it is loaded.
// The caller owns the result and ends it with dun_cycle_cache_destroy.
dun_cycle_cache_t *dun_cycle_cache_create(uint32_t mode, uint32_t cycle, uint64_t entry_count,
                                          uint64_t split_threshold) {
    // Done for each entry created, so the metric is registered before any ensure_loaded can add a
    // time to it.
    trm_metrics_register(kCycleCacheLoadMetric);
    auto *entry = static_cast<dun_cycle_cache_t *>(trm_mem_alloc(sizeof(dun_cycle_cache_t)));
    dun_cycle_cache_fill(entry, mode, cycle, entry_count, split_threshold);
    return entry;
}

void dun_cycle_cache_destroy(dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    dun_cycle_cache_finalise(entry);
    trm_mem_free(entry);
}

// `cycle` is optional: check-in passes the cycle being returned, and the on-demand path passes
// NULL. `checked_out` is deliberately not asserted, because check-in may load while it is still
// set.
errstack_t *dun_cycle_cache_load(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                 dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                 trm_disk_array_t *array, dun_cycle_t *cycle) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->loaded == 0, "Already loaded.");
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    void *state = nullptr;
    errstack_t *error = nullptr;
    // While a loader runs, the entry still counts as unloaded and its own `state` is not yet set,
    // so the new state comes back through the local variable. The disk loader has none to return.
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: error = dun_disk_cycle_load(entry, &io, cycle); break;
    case DUN_INDEX_CACHE_HYBRID: error = dun_hybrid_cycle_load(entry, &io, cycle, &state); break;
    case DUN_INDEX_CACHE_MEMORY: error = dun_memory_cycle_load(entry, &io, cycle, &state); break;
    case DUN_INDEX_CACHE_COMPACT: error = dun_compact_cycle_load(entry, &io, cycle, &state); break;
    default: TRM_FAIL("Unknown cache mode."); break;
    }
    // Returning before the two assignments leaves the entry unloaded, so the next operation tries
    // the load again.
    if (error != nullptr) return error;
    entry->state = state;
    entry->loaded = 1;
    return nullptr;
}

// For a caller that wants the load done ahead of use. An entry already loaded returns at once,
// leaving `cycle` untouched and the metric unchanged.
errstack_t *dun_cycle_cache_ensure_loaded(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                          dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                          trm_disk_array_t *array, dun_cycle_t *cycle) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->checked_out == 0, "Cycle is checked out.");
    if (entry->loaded != 0) return nullptr;
    const uint64_t start = trm_metrics_now();
    errstack_t *error = dun_cycle_cache_load(entry, log, settings, statistics, disk_cache, array, cycle);
    // Added before the error is returned, so failed loads count in the metric as well.
    trm_metrics_add(kCycleCacheLoadMetric, start);
    return error;
}

// Frees the mode's state and keeps number, count and threshold. It doesn't look at `checked_out`;
// finalise and ensure_unloaded assert that before they call it.
void dun_cycle_cache_unload(dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->loaded != 0, "Not loaded.");
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: break;
    case DUN_INDEX_CACHE_HYBRID: dun_hybrid_cycle_free(entry->state); break;
    case DUN_INDEX_CACHE_MEMORY: dun_memory_cycle_free(entry->state); break;
    case DUN_INDEX_CACHE_COMPACT: dun_compact_cycle_free(entry->state); break;
    default: TRM_FAIL("Unknown cache mode."); break;
    }
    // Clearing both fields together keeps get_state from handing out the freed pointer and lets
    // the entry be loaded again.
    entry->state = nullptr;
    entry->loaded = 0;
}

void dun_cycle_cache_ensure_unloaded(dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->checked_out == 0, "Cycle is checked out.");
    if (entry->loaded != 0) dun_cycle_cache_unload(entry);
}

// Writes back what the entry's state holds and leaves the entry loaded, so later operations go on
// with the same state.
errstack_t *dun_cycle_cache_flush(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                  dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                  trm_disk_array_t *array) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->checked_out == 0, "Cycle is checked out.");
    if (entry->loaded == 0) return nullptr;
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    switch (entry->mode) {
    // These modes keep no state in the entry, so there is nothing to write back.
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: return nullptr;
    case DUN_INDEX_CACHE_HYBRID: return dun_hybrid_cycle_flush(entry, &io);
    case DUN_INDEX_CACHE_MEMORY: return dun_memory_cycle_flush(entry, &io);
    case DUN_INDEX_CACHE_COMPACT: return dun_compact_cycle_flush(entry, &io);
    default: dun_cycle_cache_unknown_mode(); return nullptr;
    }
}

// As dun_cycle_cache_flush, but lends Hybrid and Compact a cycle buffer of the caller's.
errstack_t *dun_cycle_cache_flush_into(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                       dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                       trm_disk_array_t *array, dun_cycle_t *buffer) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->checked_out == 0, "Cycle is checked out.");
    if (entry->loaded == 0) return nullptr;
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: return nullptr;
    case DUN_INDEX_CACHE_HYBRID: return dun_hybrid_cycle_flush_into(entry, &io, buffer);
    // Memory mode takes the plain flush and never sees `buffer`, so a caller can't count on
    // finding the cycle's image there afterwards.
    case DUN_INDEX_CACHE_MEMORY: return dun_memory_cycle_flush(entry, &io);
    case DUN_INDEX_CACHE_COMPACT: return dun_compact_cycle_flush_into(entry, &io, buffer);
    default: dun_cycle_cache_unknown_mode(); return nullptr;
    }
}

// Hands out the whole cycle through `out`. Each success must be paired with one
// dun_cycle_cache_check_in, as a second check-out before that asserts.
errstack_t *dun_cycle_cache_check_out(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                      trm_disk_array_t *array, dun_cycle_t **out) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(entry->checked_out == 0, "Cycle is already checked out.");
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    // The load must come first because the mode functions below work on the loaded state.
    if (errstack_t *error = dun_cycle_cache_use(entry, &io)) return error;
    errstack_t *error = nullptr;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: error = dun_disk_cycle_check_out(entry, &io, out); break;
    case DUN_INDEX_CACHE_HYBRID: error = dun_hybrid_cycle_check_out(entry, &io, out); break;
    case DUN_INDEX_CACHE_MEMORY: dun_memory_cycle_check_out(entry, out); break;
    case DUN_INDEX_CACHE_COMPACT: dun_compact_cycle_check_out(entry, &io, out); break;
    default: dun_cycle_cache_unknown_mode(); break;
    }
    // A failed check-out leaves the flag clear, so it may be tried again and must not be followed
    // by a check-in.
    if (error == nullptr) entry->checked_out = 1;
    return error;
}

// Takes back a cycle from dun_cycle_cache_check_out, which must still carry this entry's number.
// The check-out is over when this returns, with or without an error.
errstack_t *dun_cycle_cache_check_in(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                     dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                     trm_disk_array_t *array, dun_cycle_t *cycle) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(dun_cycle_get_number(cycle) == entry->number, "The cycle cache is caching a different cycle!");
    TRM_ASSERT(entry->checked_out != 0, "Cycle is not checked out.");
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    // dun_cycle_cache_unload doesn't test the check-out flag, so the entry can have lost its state
    // in the meantime. The returned cycle is then offered to the loader.
    if (entry->loaded == 0) {
        if (errstack_t *error = dun_cycle_cache_load(entry, log, settings, statistics, disk_cache, array, cycle)) {
            entry->checked_out = 0;
            // On this path the mode's check-in never gets to see the cycle, so it is destroyed
            // here, except in Memory mode. The caller must not touch it after the error.
            if (entry->mode != DUN_INDEX_CACHE_MEMORY) dun_cycle_destroy(cycle);
            return error;
        }
    }
    errstack_t *error = nullptr;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: error = dun_disk_cycle_check_in(entry, &io, cycle); break;
    case DUN_INDEX_CACHE_HYBRID: error = dun_hybrid_cycle_check_in(entry, &io, cycle); break;
    case DUN_INDEX_CACHE_MEMORY: error = dun_memory_cycle_check_in(entry, &io, cycle); break;
    case DUN_INDEX_CACHE_COMPACT: error = dun_compact_cycle_check_in(entry, &io, cycle); break;
    default: dun_cycle_cache_unknown_mode(); break;
    }
    // Cleared on failure too; otherwise the entry could never be flushed, unloaded or destroyed
    // again.
    entry->checked_out = 0;
    return error;
}

// `bucket` is passed on only for Disk and Extended. In Memory and Compact mode the insert itself
// reports no error, so an error can only come from the load.
errstack_t *dun_cycle_cache_insert(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                   trm_disk_array_t *array, uint32_t cluster, uint64_t key, uint8_t *bucket) {
    dun_cycle_cache_check(entry);
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    if (errstack_t *error = dun_cycle_cache_use(entry, &io)) return error;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: return dun_disk_cycle_insert(entry, &io, cluster, key, bucket);
    case DUN_INDEX_CACHE_HYBRID: return dun_hybrid_cycle_insert(entry, &io, cluster, key);
    case DUN_INDEX_CACHE_MEMORY: dun_memory_cycle_insert(entry, &io, cluster, key); return nullptr;
    case DUN_INDEX_CACHE_COMPACT: dun_compact_cycle_insert(entry, &io, cluster, key); return nullptr;
    default: dun_cycle_cache_unknown_mode(); return nullptr;
    }
}

// Inserts after a lookup, whose record lets most modes reuse what the lookup learned. For example,
// a lookup of key 500 sets record->key to 500, the insert of 500 passes the assert and resets it
// to 0, and a second insert of 500 with the same record asserts.
errstack_t *dun_cycle_cache_insert_at(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                      trm_disk_array_t *array, dun_cycle_lookup_record_t *record, uint32_t cluster,
                                      uint64_t key, uint8_t *bucket) {
    dun_cycle_cache_check(entry);
    TRM_ASSERT(record->key == key, "Context does not match blocklet.");
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    // The error is kept rather than returned at once, so that the record is used up below on this
    // path as well.
    errstack_t *error = dun_cycle_cache_use(entry, &io);
    if (error == nullptr) {
        switch (entry->mode) {
        case DUN_INDEX_CACHE_DISK:
        case DUN_INDEX_CACHE_EXTENDED: error = dun_disk_cycle_insert_at(entry, &io, record, cluster, key, bucket); break;
        // Hybrid has no insert by record and takes the ordinary one.
        case DUN_INDEX_CACHE_HYBRID: error = dun_hybrid_cycle_insert(entry, &io, cluster, key); break;
        case DUN_INDEX_CACHE_MEMORY: dun_memory_cycle_insert_at(entry, &io, record, cluster, key); break;
        case DUN_INDEX_CACHE_COMPACT: dun_compact_cycle_insert_at(entry, &io, record, cluster, key); break;
        default: dun_cycle_cache_unknown_mode(); break;
        }
    }
    record->key = 0;
    return error;
}

// `report` reaches every mode but Hybrid, whose removal has no such parameter.
errstack_t *dun_cycle_cache_remove(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                   trm_disk_array_t *array, uint32_t cluster, uint64_t key, uint8_t *bucket,
                                   bool report) {
    dun_cycle_cache_check(entry);
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    if (errstack_t *error = dun_cycle_cache_use(entry, &io)) return error;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED: return dun_disk_cycle_remove(entry, &io, cluster, key, bucket, report);
    case DUN_INDEX_CACHE_HYBRID: return dun_hybrid_cycle_remove(entry, &io, cluster, key);
    case DUN_INDEX_CACHE_MEMORY: dun_memory_cycle_remove(entry, &io, cluster, key, report); return nullptr;
    case DUN_INDEX_CACHE_COMPACT: dun_compact_cycle_remove(entry, &io, cluster, key, report); return nullptr;
    default: dun_cycle_cache_unknown_mode(); return nullptr;
    }
}

// The full lookup, giving a final answer in each mode. The results are reset before the load, so a
// failed load leaves `found` false and `cluster` 0.
errstack_t *dun_cycle_cache_lookup(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                   trm_disk_array_t *array, dun_blob_budget_t *budget, const void *hash, uint64_t key,
                                   dun_cycle_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                   dun_cycle_lookup_record_t *record, uint8_t *bucket) {
    dun_cycle_cache_check(entry);
    *found = false;
    *cluster = 0;
    // Set before anything can fail and whether or not the key is found, since
    // dun_cycle_cache_insert_at compares it with the key to insert.
    record->key = key;
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    if (errstack_t *error = dun_cycle_cache_use(entry, &io)) return error;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    case DUN_INDEX_CACHE_EXTENDED:
        return dun_disk_cycle_lookup(entry, &io, budget, hash, key, match, match_data, found, cluster, record, bucket);
    case DUN_INDEX_CACHE_HYBRID:
        return dun_hybrid_cycle_lookup(entry, &io, budget, hash, key, match, match_data, found, cluster, record,
                                       bucket);
    // Neither the budget nor the bucket buffer is passed on for Memory and Compact.
    case DUN_INDEX_CACHE_MEMORY:
        return dun_memory_cycle_lookup(entry, &io, hash, key, match, match_data, found, cluster, record);
    case DUN_INDEX_CACHE_COMPACT:
        return dun_compact_cycle_lookup(entry, &io, hash, key, match, match_data, found, cluster, record);
    default: dun_cycle_cache_unknown_mode(); return nullptr;
    }
}

// First half of a lookup in two steps, with dun_cycle_cache_lookup_on_disk as the second. UNKNOWN
// means that this step could not decide and the second one is needed; FOUND and ABSENT are final.
errstack_t *dun_cycle_cache_lookup_in_memory(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                             dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                             trm_disk_array_t *array, const void *hash, uint64_t key,
                                             dun_cycle_match_fn match, void *match_data, int *code, uint32_t *cluster,
                                             dun_cycle_lookup_record_t *record, uint8_t *bucket) {
    dun_cycle_cache_check(entry);
    *code = DUN_CYCLE_CACHE_UNKNOWN;
    *cluster = 0;
    record->key = key;
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    if (errstack_t *error = dun_cycle_cache_use(entry, &io)) return error;
    bool found = false;
    errstack_t *error = nullptr;
    switch (entry->mode) {
    // Leaves the code at UNKNOWN, as a Disk entry has nothing in memory to search.
    case DUN_INDEX_CACHE_DISK: return nullptr;
    case DUN_INDEX_CACHE_HYBRID:
        // Hybrid sets the code itself, because its memory state may leave the question open. It
        // gets no record, so only the key has been stored there.
        return dun_hybrid_cycle_lookup_in_memory(entry, &io, hash, key, match, match_data, code, cluster);
    case DUN_INDEX_CACHE_MEMORY:
        error = dun_memory_cycle_lookup(entry, &io, hash, key, match, match_data, &found, cluster, record);
        break;
    case DUN_INDEX_CACHE_COMPACT:
        error = dun_compact_cycle_lookup(entry, &io, hash, key, match, match_data, &found, cluster, record);
        break;
    // Extended is answered here by the disk cycle's lookup, without a budget, and so has no second
    // step.
    case DUN_INDEX_CACHE_EXTENDED:
        error = dun_disk_cycle_lookup(entry, &io, nullptr, hash, key, match, match_data, &found, cluster, record,
                                      bucket);
        break;
    default: dun_cycle_cache_unknown_mode(); break;
    }
    // On an error the code stays UNKNOWN, so a failure is never taken for an absent key.
    if (error == nullptr) *code = dun_cycle_cache_code(found);
    return error;
}

// Second half of the two-step lookup, meant for keys that the first half left UNKNOWN.
errstack_t *dun_cycle_cache_lookup_on_disk(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                           dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                           trm_disk_array_t *array, dun_blob_budget_t *budget, const void *hash,
                                           uint64_t key, dun_cycle_match_fn match, void *match_data, bool *found,
                                           uint32_t *cluster, dun_cycle_lookup_record_t *record, uint8_t *bucket) {
    dun_cycle_cache_check(entry);
    *found = false;
    *cluster = 0;
    record->key = key;
    const dun_cycle_io_t io{log, settings, statistics, disk_cache, array};
    if (errstack_t *error = dun_cycle_cache_use(entry, &io)) return error;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_DISK:
    // Hybrid goes directly to the disk cycle's lookup here, since its memory state was asked in
    // the first step.
    case DUN_INDEX_CACHE_HYBRID:
        return dun_disk_cycle_lookup(entry, &io, budget, hash, key, match, match_data, found, cluster, record, bucket);
    // The first step has already given these modes their final answer. `found` stays false here
    // even for a key the cycle holds, so it must not be read as absence.
    case DUN_INDEX_CACHE_MEMORY:
    case DUN_INDEX_CACHE_COMPACT:
    case DUN_INDEX_CACHE_EXTENDED: return nullptr;
    default: dun_cycle_cache_unknown_mode(); return nullptr;
    }
}

uint32_t dun_cycle_cache_get_cycle_number(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->number;
}

uint64_t dun_cycle_cache_get_entry_count(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->entry_count;
}

uint64_t dun_cycle_cache_get_split_threshold(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->split_threshold;
}

bool dun_cycle_cache_is_checked_out(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->checked_out != 0;
}

bool dun_cycle_cache_is_loaded(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->loaded != 0;
}

uint32_t dun_cycle_cache_get_mode(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->mode;
}

// Changes the mode in place, so pointers to the entry stay valid. The old state is dropped
// unwritten and the entry is left unloaded; the next operation that needs it loads it in the new
// mode.
void dun_cycle_cache_set_mode(dun_cycle_cache_t *entry, uint32_t mode) {
    dun_cycle_cache_check(entry);
    // Keeps a loaded state when nothing changes, and in that case a checked-out entry is accepted
    // too.
    if (entry->mode == mode) return;
    // Saved first because the refill zeroes the whole record.
    const uint32_t number = entry->number;
    const uint64_t count = entry->entry_count;
    const uint64_t threshold = entry->split_threshold;
    dun_cycle_cache_finalise(entry);
    dun_cycle_cache_fill(entry, mode, number, count, threshold);
}

// Adds to the totals rather than setting them, so one `usage` can be summed over many entries.
void dun_cycle_cache_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage) {
    dun_cycle_cache_check(entry);
    usage->overall += DUN_CYCLE_CACHE_RECORD_SIZE;
    if (entry->loaded == 0) return;
    switch (entry->mode) {
    case DUN_INDEX_CACHE_HYBRID: dun_hybrid_cycle_add_memory_usage(entry, usage); break;
    case DUN_INDEX_CACHE_MEMORY: dun_memory_cycle_add_memory_usage(entry, usage); break;
    case DUN_INDEX_CACHE_COMPACT: dun_compact_cycle_add_memory_usage(entry, usage); break;
    // Disk and Extended have no state to count beyond the record added above.
    default: break;
    }
}

void dun_cycle_cache_set_entry_count(dun_cycle_cache_t *entry, uint64_t count) {
    dun_cycle_cache_check(entry);
    entry->entry_count = count;
}

// Moves the count by `delta` and stops at zero: with a count of 5, a delta of -8 gives 0 instead
// of wrapping to a huge number.
void dun_cycle_cache_change_entry_count(dun_cycle_cache_t *entry, int64_t delta) {
    dun_cycle_cache_check(entry);
    if (delta < 0 && entry->entry_count < static_cast<uint64_t>(-delta)) {
        entry->entry_count = 0;
        return;
    }
    // A negative delta works through unsigned wrap-around: with a count of 5 and a delta of -3,
    // the cast gives 2^64 - 3 and the sum wraps to 2.
    entry->entry_count += static_cast<uint64_t>(delta);
}

// The entry keeps ownership. The pointer is good until the entry is unloaded, destroyed or given
// another mode, and its type depends on the mode, so check that before casting.
void *dun_cycle_cache_get_state(const dun_cycle_cache_t *entry) {
    dun_cycle_cache_check(entry);
    return entry->state;
}
