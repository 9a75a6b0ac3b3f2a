// The Hybrid back end of the cycle cache.
#include "dunmere/lib/dun_hybrid_cycle.h"

#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_disk_cycle.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Bytes charged to the overall total for each Hybrid cycle beyond its write cache and filter; they
// show up in no narrower total.
constexpr uint64_t kHybridStateOverhead = 16;

// Each call that works on a live entry fetches its state through here. Freeing a state overwrites
// both guards, so a state that is still referenced after its free, or overrun at either end, is
// likely to stop at an assertion instead of being used.
dun_hybrid_cycle_t *dun_hybrid_state(const dun_cycle_cache_t *entry) {
    auto *state = static_cast<dun_hybrid_cycle_t *>(dun_cycle_cache_get_state(entry));
    TRM_ASSERT(state != nullptr, "Hybrid cycle is NULL.");
    TRM_ASSERT(state->head_guard == DUN_HYBRID_CYCLE_GUARD_HEAD, "Hybrid cycle mag1.");
    TRM_ASSERT(state->tail_guard == DUN_HYBRID_CYCLE_GUARD_TAIL, "Hybrid cycle mag2.");
    return state;
}

// How the write cache is left once applied: a flush keeps its additions visible to lookups;
// a check-out hands the whole cycle away and forgets them.
enum class HybridAfterApply { flushed, cleared };

// Removals first, then additions; the entry's count becomes the cycle's.
void dun_hybrid_apply(dun_cycle_cache_t *entry, dun_hybrid_cycle_t *state, log_t *log, dun_cycle_t *cycle,
                      HybridAfterApply after) {
    dun_index_write_cache_t *cache = &state->write_cache;
    // With nothing pending, the cycle and the entry's count both stay as they are.
    if (dun_index_write_cache_get_count(cache) == 0) return;
    dun_cycle_remove_array(cycle, log, dun_index_write_cache_get_removed(cache),
                           dun_index_write_cache_get_removed_count(cache), false);
    dun_cycle_insert_array(cycle, log, dun_index_write_cache_get_added(cache), dun_index_write_cache_get_added_count(cache));
    if (after == HybridAfterApply::flushed) {
        dun_index_write_cache_flushed(cache);
    } else {
        dun_index_write_cache_clear(cache);
    }
    // Inserts and removes shift the count by one without looking at the cycle, so it can drift.
    // With 100 entries on disk, removing one the cycle does not hold gives 99; applying the write
    // cache puts the true 100 back.
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(cycle));
}

// Applies the write cache to `cycle` (the cycle as it stands on disk) and writes it. Removals
// can move entries between buckets, so their cycle is written over its old image.
errstack_t *dun_hybrid_apply_and_write(dun_cycle_cache_t *entry, dun_hybrid_cycle_t *state, const dun_cycle_io_t *io,
                                       dun_cycle_t *cycle, bool rebuild_filter) {
    // Read before the apply, which resets the write cache that this count comes from.
    const bool removals = dun_index_write_cache_get_removed_count(&state->write_cache) != 0;
    // The snapshot has to be taken while the cycle still equals its image on disk. With additions
    // only, no old image is passed to the write.
    dun_cycle_t *before = removals ? dun_cycle_snapshot(cycle) : nullptr;
    dun_hybrid_apply(entry, state, io->log, cycle, HybridAfterApply::flushed);
    // A Bloom filter cannot drop one key, so removed keys leave it only through a rebuild.
    // Additions alone need none, because insert and load already set their bits. The rebuild comes
    // after the apply so that the cycle it scans already holds the pending additions.
    if (removals && rebuild_filter && state->has_filter != 0) dun_bitmap_rebuild(&state->filter, io->log, cycle);
    errstack_t *error = dun_cycle_write_over(io->array, io->log, io->statistics, before, cycle);
    if (before != nullptr) dun_cycle_destroy(before);
    return error;
}

// The write cache into the cycle on disk. A failed read leaves the write cache as it was; a
// failed write loses what was applied (the index then dedupes less, no data is lost).
errstack_t *dun_hybrid_flush_to_disk(dun_cycle_cache_t *entry, dun_hybrid_cycle_t *state, const dun_cycle_io_t *io) {
    // Saves reading and writing a whole cycle when nothing is pending.
    if (dun_index_write_cache_get_count(&state->write_cache) == 0) return nullptr;
    dun_cycle_t *cycle = dun_cycle_create(io->settings);
    errstack_t *error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, cycle,
                                       dun_cycle_cache_get_cycle_number(entry));
    if (error == nullptr) error = dun_hybrid_apply_and_write(entry, state, io, cycle, true);
    dun_cycle_destroy(cycle);
    return error;
}

// Also the error path of a load, which is why the load sets up the filter and the write cache
// before its first step that can fail. Pending entries are dropped here, not written.
void dun_hybrid_free_state(dun_hybrid_cycle_t *state) {
    if (state->has_filter != 0) dun_bitmap_finalise(&state->filter);
    dun_index_write_cache_destroy(&state->write_cache);
    state->head_guard = DUN_HYBRID_CYCLE_DEAD_HEAD;
    state->tail_guard = DUN_HYBRID_CYCLE_DEAD_TAIL;
    trm_mem_free(state);
}

}  // namespace

// Builds the state in three steps: get the cycle, merge in what an earlier flush left in the index
// disk cache, then derive the filter and the count from both. A cycle passed in stays the
// caller's, though pending entries may be applied to it. The state is handed out only on success;
// on failure it is freed here.
errstack_t *dun_hybrid_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle,
                                  void **state_out) {
    const uint32_t number = dun_cycle_cache_get_cycle_number(entry);
    auto *state = static_cast<dun_hybrid_cycle_t *>(trm_mem_alloc(sizeof(dun_hybrid_cycle_t)));
    state->head_guard = DUN_HYBRID_CYCLE_GUARD_HEAD;
    state->tail_guard = DUN_HYBRID_CYCLE_GUARD_TAIL;
    // Decided once per load; later code tests this flag and not the setting, so the filter is
    // touched only if it was initialised.
    state->has_filter = dun_settings_get_integer(io->settings, DUN_SETTING_BitmapSize_) > 0 ? 1 : 0;
    if (state->has_filter != 0) {
        dun_bitmap_initialise(&state->filter, io->settings, dun_cycle_cache_get_split_threshold(entry));
    }
    dun_index_write_cache_init(&state->write_cache, io->settings, number);

    dun_cycle_t *read = nullptr;
    errstack_t *error = nullptr;
    if (cycle == nullptr) {
        read = dun_cycle_create(io->settings);
        cycle = read;
        error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, read, number);
    }
    dun_disk_cache_cycle_t record;
    if (error == nullptr) error = dun_disk_cache_cycle_take(&record, io->disk_cache, io->log, number);
    if (error == nullptr) {
        const uint64_t pending = dun_disk_cache_cycle_get_count(&record);
        TRM_ASSERT(pending <= DUN_HYBRID_CYCLE_PENDING_MAX, "Count too large: %lu.", pending);
        // Pending entries that fit stay in memory and cost no write. Otherwise they go straight
        // into the cycle, which is written at once, and the write cache stays empty.
        if (dun_index_write_cache_has_room(&state->write_cache, pending)) {
            dun_disk_cache_cycle_apply_to_write_cache(&record, cycle, &state->write_cache);
        } else {
            // Only a cycle read in this call is known here to match the disk, so only then can a
            // snapshot serve as the old image.
            dun_cycle_t *before = read != nullptr && record.removed_count != 0 ? dun_cycle_snapshot(cycle) : nullptr;
            dun_disk_cache_cycle_apply(&record, io->log, cycle);
            error = dun_cycle_write_over(io->array, io->log, io->statistics, before, cycle);
            if (before != nullptr) dun_cycle_destroy(before);
        }
        // Reached on both paths, also after a failed write.
        dun_disk_cache_cycle_finalise(&record);
    }
    if (error == nullptr) {
        const dun_index_write_cache_t *cache = &state->write_cache;
        if (state->has_filter != 0) {
            dun_bitmap_rebuild(&state->filter, io->log, cycle);
            const dun_cycle_entry_t *added = dun_index_write_cache_get_added(cache);
            // These additions are not in the cycle yet, so the rebuild missed them. Without their
            // bits, a lookup would report them absent before ever asking the write cache.
            for (uint32_t i = 0; i < dun_index_write_cache_get_added_count(cache); ++i) {
                dun_bitmap_set(&state->filter, added[i].key);
            }
        }
        // Signed, because recorded removals may exceed what the cycle holds: 5 entries, 1 added
        // and 8 removed give -2, which is stored as 0.
        const int64_t count = static_cast<int64_t>(dun_cycle_get_entry_count(cycle)) +
                              dun_index_write_cache_get_added_count(cache) -
                              dun_index_write_cache_get_removed_count(cache);
        dun_cycle_cache_set_entry_count(entry, count < 0 ? 0 : static_cast<uint64_t>(count));
    }
    if (read != nullptr) dun_cycle_destroy(read);
    if (error != nullptr) {
        dun_hybrid_free_state(state);
        return error;
    }
    *state_out = state;
    return nullptr;
}

// Writes nothing, so changes still in the write cache are lost unless a flush or check-out came
// first.
void dun_hybrid_cycle_free(void *state) {
    auto *hybrid = static_cast<dun_hybrid_cycle_t *>(state);
    TRM_ASSERT(hybrid != nullptr && hybrid->head_guard == DUN_HYBRID_CYCLE_GUARD_HEAD, "Hybrid cycle mag1.");
    dun_hybrid_free_state(hybrid);
}

errstack_t *dun_hybrid_cycle_flush(dun_cycle_cache_t *entry, const dun_cycle_io_t *io) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    // The disk cache route neither reads nor writes the cycle; the next load of this cycle takes
    // the entries back. The entry's count needs no update, since each insert and remove already
    // adjusted it.
    if (io->disk_cache != nullptr &&
        dun_index_disk_cache_fits(io->disk_cache, dun_index_write_cache_get_count(&state->write_cache))) {
        return dun_index_disk_cache_write_cycle(io->disk_cache, io->log, dun_cycle_cache_get_cycle_number(entry),
                                                &state->write_cache);
    }
    return dun_hybrid_flush_to_disk(entry, state, io);
}

// The buffer is overwritten by the read, or left untouched when nothing is pending. The filter is
// not rebuilt, so it keeps the bits of removed keys; that can cost extra bucket reads but no wrong
// answer.
errstack_t *dun_hybrid_cycle_flush_into(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *buffer) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    if (dun_index_write_cache_get_count(&state->write_cache) == 0) return nullptr;
    if (errstack_t *error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, buffer,
                                           dun_cycle_cache_get_cycle_number(entry))) {
        return error;
    }
    return dun_hybrid_apply_and_write(entry, state, io, buffer, false);
}

// The caller owns the returned cycle. Entries applied from the write cache then exist only in it,
// so it must be checked in or they are lost. If the read fails, the write cache is unchanged and
// nothing is handed out.
errstack_t *dun_hybrid_cycle_check_out(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t **out) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    dun_cycle_t *cycle = dun_cycle_create(io->settings);
    if (errstack_t *error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, cycle,
                                           dun_cycle_cache_get_cycle_number(entry))) {
        dun_cycle_destroy(cycle);
        return error;
    }
    dun_hybrid_apply(entry, state, io->log, cycle, HybridAfterApply::cleared);
    *out = cycle;
    return nullptr;
}

errstack_t *dun_hybrid_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    // Built from this cycle alone, which relies on check-out having emptied the write cache: an
    // entry added in between would lose its bits and be reported absent.
    if (state->has_filter != 0) dun_bitmap_rebuild(&state->filter, io->log, cycle);
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(cycle));
    errstack_t *error = dun_cycle_write(io->array, io->log, io->statistics, cycle);
    // Takes ownership of the cycle, which is destroyed even when the write fails.
    dun_cycle_destroy(cycle);
    return error;
}

errstack_t *dun_hybrid_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster,
                                    uint64_t key) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    // Room is made before anything is recorded, so when the flush fails the new entry is in
    // neither the filter nor the write cache and the count is unchanged.
    if (dun_index_write_cache_nearly_full(&state->write_cache)) {
        if (errstack_t *error = dun_hybrid_flush_to_disk(entry, state, io)) return error;
    }
    // Must follow the flush: a rebuild there scans a cycle without this key and would wipe a bit
    // set earlier.
    if (state->has_filter != 0) dun_bitmap_set(&state->filter, key);
    dun_index_write_cache_add(&state->write_cache, cluster, key);
    dun_cycle_cache_change_entry_count(entry, 1);
    return nullptr;
}

errstack_t *dun_hybrid_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster,
                                    uint64_t key) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    if (dun_index_write_cache_nearly_full(&state->write_cache)) {
        if (errstack_t *error = dun_hybrid_flush_to_disk(entry, state, io)) return error;
    }
    // The filter keeps the key's bits, so lookups of it still get through to the write cache,
    // where the removal is recorded.
    dun_index_write_cache_remove(&state->write_cache, cluster, key);
    dun_cycle_cache_change_entry_count(entry, -1);
    return nullptr;
}

errstack_t *dun_hybrid_cycle_lookup_in_memory(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, const void *hash,
                                              uint64_t key, dun_cycle_match_fn match, void *match_data, int *code,
                                              uint32_t *cluster) {
    dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    *cluster = 0;
    if (state->has_filter != 0) {
        dun_statistics_add(io->statistics, io->log, DUN_STAT_BITMAP_TEST_COUNT, 1);
        // A clear bit proves the key is in neither the cycle nor the write cache, so the search
        // ends here. A set bit proves nothing.
        if (!dun_bitmap_test(&state->filter, key)) {
            *code = DUN_CYCLE_CACHE_ABSENT;
            return nullptr;
        }
        // Counts keys the filter let through, not entries found; tests minus hits gives the
        // lookups the filter settled alone.
        dun_statistics_add(io->statistics, io->log, DUN_STAT_BITMAP_HIT_COUNT, 1);
    }
    int found = DUN_INDEX_WRITE_CACHE_UNKNOWN;
    // Its answer is passed on unconverted as the cycle cache code, so the two sets of constants
    // must keep equal values.
    errstack_t *error = dun_index_write_cache_lookup(&state->write_cache, io->log, key, hash, match, match_data,
                                                     io->statistics, &found, cluster);
    *code = found;
    return error;
}

errstack_t *dun_hybrid_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_blob_budget_t *budget,
                                    const void *hash, uint64_t key, dun_cycle_match_fn match, void *match_data,
                                    bool *found, uint32_t *cluster, dun_cycle_lookup_record_t *record,
                                    uint8_t *bucket) {
    int code = DUN_CYCLE_CACHE_UNKNOWN;
    *found = false;
    if (errstack_t *error = dun_hybrid_cycle_lookup_in_memory(entry, io, hash, key, match, match_data, &code, cluster)) {
        return error;
    }
    // A definite answer ends the lookup without charging the budget or filling the record and
    // bucket.
    if (code != DUN_CYCLE_CACHE_UNKNOWN) {
        *found = code == DUN_CYCLE_CACHE_FOUND;
        return nullptr;
    }
    return dun_disk_cycle_lookup(entry, io, budget, hash, key, match, match_data, found, cluster, record, bucket);
}

// Removals do not count towards the second test: one addition beside many removals still gives
// true, as does an empty write cache.
bool dun_hybrid_cycle_wants_check_out(const dun_cycle_cache_t *entry) {
    const dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    return dun_index_write_cache_nearly_full(&state->write_cache) ||
           dun_index_write_cache_get_added_count(&state->write_cache) <= 1;
}

// Adds to running totals, so the caller sets them to zero first. A 4000-byte write cache and a
// 1000-byte filter raise overall by 5016.
void dun_hybrid_cycle_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage) {
    const dun_hybrid_cycle_t *state = dun_hybrid_state(entry);
    const uint64_t cache = dun_index_write_cache_memory_size(&state->write_cache);
    const uint64_t filter = state->has_filter != 0 ? dun_bitmap_get_memory_size(&state->filter) : 0;
    usage->overall += cache + filter + kHybridStateOverhead;
    usage->write_caches += cache;
    usage->bitmaps += filter;
}
