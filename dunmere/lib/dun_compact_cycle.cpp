// The Compact back end of the cycle cache.
#include "dunmere/lib/dun_compact_cycle.h"

#include <math.h>
#include <string.h>

#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

dun_compact_cycle_t *dun_compact_state(const dun_cycle_cache_t *entry) {
    return static_cast<dun_compact_cycle_t *>(dun_cycle_cache_get_state(entry));
}

// The count may equal the capacity here, while dun_compact_cycle_add needs it strictly below. A
// bucket count of zero would divide by zero in dun_compact_home.
void dun_compact_cycle_check(const dun_compact_cycle_t *compact) {
    TRM_ASSERT(compact != nullptr, "Compact Cycle is NULL");
    TRM_ASSERT(compact->buckets != nullptr, "Bucket array is NULL!");
    TRM_ASSERT(compact->entry_count <= compact->capacity, "Entry count too high");
    TRM_ASSERT(compact->bucket_count != 0, "Bucket count is zero.");
}

uint8_t *dun_compact_bucket(const dun_compact_cycle_t *compact, uint32_t b) {
    return compact->buckets + uint64_t{b} * DUN_CYCLE_BUCKET_SIZE;
}

uint8_t *dun_compact_allocate(uint32_t buckets) {
    auto *array = static_cast<uint8_t *>(trm_mem_alloc(uint64_t{buckets} * DUN_CYCLE_BUCKET_SIZE));
    TRM_ASSERT(array != nullptr, "Bucket array is NULL!");
    // Cluster 0 marks an unused slot, so zeroed buckets read as empty.
    memset(array, 0, uint64_t{buckets} * DUN_CYCLE_BUCKET_SIZE);
    return array;
}

// The key is cut to its low 32 bits before the modulo: among 3 buckets key 0x100000005 has home 5
// % 3 = 2, where the whole key would give 0. Homes depend on the bucket count, so a change of size
// must place every entry anew.
uint32_t dun_compact_home(const dun_compact_cycle_t *compact, uint64_t key) {
    return static_cast<uint32_t>(key) % compact->bucket_count;
}

// The marks of an array of `buckets` buckets.
void dun_compact_marks_for(dun_compact_cycle_t *compact, uint32_t buckets) {
    // One percent of the array's slots. 50 buckets of 42 entries give 21, so with target 80 and
    // tolerance 5 the high mark is 85 x 21 = 1785 and the low mark 75 x 21 = 1575.
    const double slots = static_cast<double>(buckets) * double{DUN_CYCLE_BUCKET_ENTRIES} / 100.0;
    compact->high_mark = static_cast<uint32_t>(ceil((compact->target + compact->tolerance) * slots));
    // A target below the tolerance would make the low mark negative: no removal shrinks then.
    const double low = (static_cast<double>(compact->target) - compact->tolerance) * slots;
    compact->low_mark = low <= 0 ? 0 : static_cast<uint32_t>(ceil(low));
}

void dun_compact_cycle_place(dun_compact_cycle_t *compact, log_t *log, uint32_t cluster, uint64_t key);
void dun_compact_cycle_resize(dun_compact_cycle_t *compact, log_t *log);

// Adds to bucket b, unless the array has reached its high mark: then it grows and the entry
// is placed anew.
void dun_compact_cycle_add(dun_compact_cycle_t *compact, log_t *log, uint32_t b, uint32_t cluster, uint64_t key) {
    TRM_ASSERT(compact->entry_count < compact->capacity, "Entry count too high");
    TRM_ASSERT(b < compact->bucket_count, "Requested bucket larger than current number of buckets");
    if (compact->entry_count >= compact->high_mark) {
        // The new array gives the key another home, so b no longer applies and the entry is placed
        // from the start, which leads back here. At 1785 entries in 50 buckets, with target 80 and
        // tolerance 5, the first pass grows to 51 buckets, the second raises the high mark to 1821
        // and the third adds.
        dun_compact_cycle_resize(compact, log);
        dun_compact_cycle_place(compact, log, cluster, key);
        return;
    }
    dun_cycle_bucket_add(dun_compact_bucket(compact, b), log, cluster, key);
    ++compact->entry_count;
}

// Takes the first bucket with room, probing from the home bucket and wrapping at the end: with 5
// buckets and home 4 the order is 4, 0, 1, 2, 3.
void dun_compact_cycle_place(dun_compact_cycle_t *compact, log_t *log, uint32_t cluster, uint64_t key) {
    TRM_ASSERT(cluster != 0, "Cluster none.");
    const uint32_t home = dun_compact_home(compact, key);
    uint32_t b = home;
    for (uint32_t step = 0; step < compact->bucket_count; ++step, b = (b + 1) % compact->bucket_count) {
        if (!dun_cycle_bucket_is_full(dun_compact_bucket(compact, b))) {
            dun_compact_cycle_add(compact, log, b, cluster, key);
            return;
        }
    }
    // Reached only when every bucket is full. It relies on the count then being at the high mark
    // or above, so that the add grows the array instead of writing to the home bucket.
    dun_compact_cycle_add(compact, log, home, cluster, key);
}

// Places every entry of `count` buckets (each bucket's slots from 0 while used).
void dun_compact_place_all(dun_compact_cycle_t *compact, log_t *log, const uint8_t *buckets, uint32_t count) {
    // Each placement raises entry_count, so the callers set it to 0 first.
    for (uint32_t b = 0; b < count; ++b) {
        const uint8_t *bucket = buckets + uint64_t{b} * DUN_CYCLE_BUCKET_SIZE;
        for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) {
            const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, s);
            if (cluster == 0) break;
            dun_compact_cycle_place(compact, log, cluster, dun_cycle_bucket_get_key(bucket, s));
        }
    }
}

// The entries into a new zeroed array of `buckets` buckets.
void dun_compact_replace(dun_compact_cycle_t *compact, log_t *log, uint32_t buckets) {
    // The old array is the source of the copy and is freed only after it. The new bucket count and
    // the zero entry count must be in place before the first placement, because homes are taken
    // modulo the one and each add raises the other.
    uint8_t *old = compact->buckets;
    const uint32_t old_count = compact->bucket_count;
    compact->buckets = dun_compact_allocate(buckets);
    compact->bucket_count = buckets;
    compact->entry_count = 0;
    dun_compact_place_all(compact, log, old, old_count);
    trm_mem_free(old);
}

void dun_compact_cycle_resize(dun_compact_cycle_t *compact, log_t *log) {
    TRM_ASSERT(compact->entry_count < compact->capacity, "Entry count too high");
    const uint32_t buckets = dun_compact_cycle_size(compact->entry_count, compact->target);
    if (buckets == compact->bucket_count) {
        dun_compact_cycle_set_marks(compact);
    } else if (buckets > compact->bucket_count) {
        // The add that asked for the growth resizes once more, finds the size unchanged and
        // resets the marks then.
        dun_compact_replace(compact, log, buckets);
    } else {
        // No add follows a removal to reset the marks, so they are set here. With 50 buckets,
        // target 80 and tolerance 5, a removal that leaves 1574 entries falls below the low mark
        // of 1575; the new size is 45 buckets with marks 1418 and 1607, and the 1574 entries go in
        // without another resize.
        dun_compact_marks_for(compact, buckets);
        dun_compact_replace(compact, log, buckets);
    }
}

// The compact array from a full cycle's entries.
void dun_compact_cycle_build(dun_compact_cycle_t *compact, log_t *log, dun_cycle_t *cycle) {
    // The callers set the count to size the array; left standing, it would count the entries
    // twice.
    compact->entry_count = 0;
    compact->mask_bits = dun_cycle_get_mask_bits(cycle);
    compact->mask = dun_cycle_get_mask(cycle);
    dun_compact_place_all(compact, log, dun_cycle_get_bucket(cycle, 0), dun_cycle_get_bucket_count(cycle));
}

// A new array sized for the entry count, with its marks.
void dun_compact_fresh_array(dun_compact_cycle_t *compact) {
    // Needs entry_count, target and tolerance set. It overwrites the array pointer without freeing
    // it, so a caller that has an array frees it first.
    compact->bucket_count = dun_compact_cycle_size(compact->entry_count, compact->target);
    dun_compact_cycle_set_marks(compact);
    compact->buckets = dun_compact_allocate(compact->bucket_count);
}

}  // namespace

uint32_t dun_compact_cycle_size(uint32_t entries, uint8_t target) {
    if (entries == 0) return 1;
    const double n = entries;
    // The spare room is a share of the entries: 1750 entries at target 80 get 350 spare slots,
    // 2100 in all, hence 50 buckets.
    const uint32_t buckets = static_cast<uint32_t>(ceil((n / 100.0 * (100 - target) + n) / double{DUN_CYCLE_BUCKET_ENTRIES}));
    return buckets == 0 ? 1 : buckets;
}

void dun_compact_cycle_set_marks(dun_compact_cycle_t *compact) { dun_compact_marks_for(compact, compact->bucket_count); }

void dun_compact_cycle_expand(const dun_compact_cycle_t *compact, const dun_settings_t *settings, log_t *log,
                              dun_cycle_t *cycle) {
    dun_compact_cycle_check(compact);
    TRM_ASSERT(cycle != nullptr, "Cycle is NULL");
    dun_cycle_reset(cycle, settings, compact->number, compact->mask_bits, compact->mask);
    for (uint32_t b = 0; b < compact->bucket_count; ++b) {
        const uint8_t *bucket = dun_compact_bucket(compact, b);
        for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) {
            const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, s);
            if (cluster != 0) dun_cycle_insert(cycle, log, cluster, dun_cycle_bucket_get_key(bucket, s));
        }
    }
}

// Sets *state only on success. A cycle passed in is used without a read from disk and stays the
// caller's, though the disk cache changes are applied to it too. Without one, the cycle is read
// into a temporary that is destroyed on success and failure alike.
errstack_t *dun_compact_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle,
                                   void **state) {
    const uint32_t number = dun_cycle_cache_get_cycle_number(entry);
    dun_cycle_t *read = nullptr;
    if (cycle == nullptr) {
        read = dun_cycle_create(io->settings);
        if (errstack_t *error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, read, number)) {
            dun_cycle_destroy(read);
            return error;
        }
        cycle = read;
    }
    const int64_t target = dun_settings_get_integer(io->settings, DUN_SETTING_IndexCompactTarget_);
    const int64_t tolerance = dun_settings_get_integer(io->settings, DUN_SETTING_IndexCompactTolerance_);
    // A sum above 100 would put the high mark beyond the number of slots, and the buckets could
    // fill up before the array grew. The range also lets both values fit their uint8_t fields.
    TRM_ASSERT(target >= 0 && tolerance >= 0 && target + tolerance <= 100, "Target fullness greater than 100%%");
    auto *compact = static_cast<dun_compact_cycle_t *>(trm_mem_alloc(sizeof(dun_compact_cycle_t)));
    memset(static_cast<void *>(compact), 0, sizeof *compact);
    compact->number = dun_cycle_get_number(cycle);
    compact->mask_bits = dun_cycle_get_mask_bits(cycle);
    compact->mask = dun_cycle_get_mask(cycle);
    compact->capacity = static_cast<uint32_t>(dun_cycle_get_capacity(cycle));
    compact->entry_count = static_cast<uint32_t>(dun_cycle_get_entry_count(cycle));
    compact->target = static_cast<uint8_t>(target);
    compact->tolerance = static_cast<uint8_t>(tolerance);
    // Sized by the count before the disk cache record is applied. If the record brings more
    // entries, the adds of the build grow the array at the high mark.
    dun_compact_fresh_array(compact);
    dun_disk_cache_cycle_t record;
    if (errstack_t *error = dun_disk_cache_cycle_take(&record, io->disk_cache, io->log, number)) {
        dun_compact_cycle_free(compact);
        if (read != nullptr) dun_cycle_destroy(read);
        return error;
    }
    // The record goes into the full cycle before the count is published and the array built, so
    // that both take in its changes.
    dun_disk_cache_cycle_apply(&record, io->log, cycle);
    dun_disk_cache_cycle_finalise(&record);
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(cycle));
    dun_compact_cycle_build(compact, io->log, cycle);
    if (read != nullptr) dun_cycle_destroy(read);
    *state = compact;
    return nullptr;
}

void dun_compact_cycle_free(void *state) {
    auto *compact = static_cast<dun_compact_cycle_t *>(state);
    TRM_ASSERT(compact != nullptr, "Compact Cycle is NULL");
    if (compact->buckets != nullptr) trm_mem_free(compact->buckets);
    trm_mem_free(compact);
}

errstack_t *dun_compact_cycle_flush_into(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *buffer) {
    dun_compact_cycle_expand(dun_compact_state(entry), io->settings, io->log, buffer);
    return dun_cycle_write(io->array, io->log, io->statistics, buffer);
}

errstack_t *dun_compact_cycle_flush(dun_cycle_cache_t *entry, const dun_cycle_io_t *io) {
    dun_cycle_t *cycle = dun_cycle_create(io->settings);
    errstack_t *error = dun_compact_cycle_flush_into(entry, io, cycle);
    dun_cycle_destroy(cycle);
    return error;
}

// The caller gets a full cycle of its own, which dun_compact_cycle_check_in later destroys. The
// compact array stays behind and is not kept in step: an insert or removal made in it meanwhile is
// lost when the check-in rebuilds it from the cycle.
void dun_compact_cycle_check_out(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t **out) {
    dun_cycle_t *cycle = dun_cycle_create(io->settings);
    dun_compact_cycle_expand(dun_compact_state(entry), io->settings, io->log, cycle);
    *out = cycle;
}

errstack_t *dun_compact_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle) {
    dun_compact_cycle_t *compact = dun_compact_state(entry);
    dun_compact_cycle_check(compact);
    // The old array goes first, because dun_compact_fresh_array replaces the pointer, and the
    // count must be the cycle's before the new array is sized.
    trm_mem_free(compact->buckets);
    compact->entry_count = static_cast<uint32_t>(dun_cycle_get_entry_count(cycle));
    dun_compact_fresh_array(compact);
    dun_compact_cycle_build(compact, io->log, cycle);
    errstack_t *error = dun_cycle_write(io->array, io->log, io->statistics, cycle);
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(cycle));
    dun_cycle_destroy(cycle);
    return error;
}

errstack_t *dun_compact_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, const void *hash, uint64_t key,
                                     dun_cycle_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                     dun_cycle_lookup_record_t *record) {
    dun_compact_cycle_t *compact = dun_compact_state(entry);
    TRM_ASSERT(compact != nullptr && compact->buckets != nullptr, "Bucket is NULL");
    const bool lru = dun_settings_get_integer(io->settings, DUN_SETTING_IndexSiftMethod_) == DUN_CYCLE_SIFT_LRU;
    // The bucket left in the record is the one dun_compact_cycle_insert_at adds to.
    return dun_cycle_buckets_lookup(compact->buckets, compact->bucket_count, io->log, hash, key, match, match_data, lru,
                                    found, cluster, &record->bucket);
}

// The record must come from a lookup with no insert, removal or check-in since: each can rebuild
// the array or change how full the bucket is, and the assert catches only a number out of range.
void dun_compact_cycle_insert_at(dun_cycle_cache_t *entry, const dun_cycle_io_t *io,
                                 const dun_cycle_lookup_record_t *record, uint32_t cluster, uint64_t key) {
    dun_compact_cycle_t *compact = dun_compact_state(entry);
    dun_compact_cycle_check(compact);
    TRM_ASSERT(record->bucket < compact->bucket_count, "Requested bucket larger than current number of buckets");
    dun_compact_cycle_add(compact, io->log, record->bucket, cluster, key);
    // The cache counts one more entry, however many the add placed anew while growing.
    dun_cycle_cache_change_entry_count(entry, 1);
}

// Runs the lookup without a hash or match function, just to learn the bucket. The found flag is
// not looked at, so a key already present does not stop the add.
void dun_compact_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key) {
    dun_cycle_lookup_record_t record{key, 0};
    bool found = false;
    uint32_t ignored = 0;
    errstack_t *error = dun_compact_cycle_lookup(entry, io, nullptr, key, nullptr, nullptr, &found, &ignored, &record);
    TRM_ASSERT(error == nullptr, "An error shouldn't occur here!");
    dun_compact_cycle_insert_at(entry, io, &record, cluster, key);
}

void dun_compact_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                              bool report) {
    dun_compact_cycle_t *compact = dun_compact_state(entry);
    dun_compact_cycle_check(compact);
    // An entry pulled back by the back-shift leaves one bucket for another: the count stands.
    if (dun_cycle_buckets_remove(compact->buckets, compact->bucket_count, io->log, cluster, key) == DUN_CYCLE_NOT_FOUND) {
        if (report) DUN_LOG(io->log, LOG_LEVEL_WARNING, "Error deleting cycle entry, entry is missing.");
        return;
    }
    --compact->entry_count;
    // The count is lowered first because the resize sizes the array by it. A count equal to the
    // low mark does not shrink the array.
    if (compact->entry_count < compact->low_mark) dun_compact_cycle_resize(compact, io->log);
    dun_cycle_cache_change_entry_count(entry, -1);
}

void dun_compact_cycle_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage) {
    const dun_compact_cycle_t *compact = dun_compact_state(entry);
    dun_compact_cycle_check(compact);
    const uint64_t bytes = uint64_t{compact->bucket_count} * DUN_CYCLE_BUCKET_SIZE + DUN_COMPACT_CYCLE_RECORD_SIZE;
    usage->overall += bytes;
    usage->cycle_buffers += bytes;
}
