// The Disk and Extended back end of the cycle cache.
#include "dunmere/lib/dun_disk_cycle.h"

#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Works on a cycle directly in the on-disk array, either whole (load, check out, check in) or one
// bucket at a time (lookup, insert, remove). Entries are placed from the key's home bucket onwards
// and pass a bucket only when it is full, so a search may stop at the first bucket with room.
// Lookup leaves the bucket it ended on in the caller's buffer and its number in the lookup record,
// and dun_disk_cycle_insert_at depends on both. The single-entry changes adjust the cached entry
// count only after their write succeeded.
void dun_disk_cycle_check_bucket(const uint8_t *bucket) { TRM_ASSERT(bucket != nullptr, "Bucket must not be NULL."); }

}  // namespace

// Writes the cycle's pending entries through to disk, since this back end keeps no write cache to
// hold them. With nothing pending the array is neither read nor written. A cycle passed in is
// changed in place and stays the caller's; with NULL a temporary one is read, changed, written and
// destroyed.
errstack_t *dun_disk_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle) {
    const uint32_t number = dun_cycle_cache_get_cycle_number(entry);
    dun_disk_cache_cycle_t record;
    // A failed take has already finalised the record, so this return must not do it again: the
    // dead guards would fail the check.
    if (errstack_t *error = dun_disk_cache_cycle_take(&record, io->disk_cache, io->log, number)) return error;
    errstack_t *error = nullptr;
    if (dun_disk_cache_cycle_get_count(&record) != 0) {
        if (cycle != nullptr) {
            dun_disk_cache_cycle_apply(&record, io->log, cycle);
            error = dun_cycle_write(io->array, io->log, io->statistics, cycle);
        } else {
            dun_cycle_t *read = dun_cycle_create(io->settings);
            error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, read, number);
            if (error == nullptr) {
                // Removals can pull later entries back into earlier buckets, so the state before
                // them is kept for the write to compare with. With additions alone the write gets
                // NULL instead of a snapshot.
                dun_cycle_t *before = record.removed_count != 0 ? dun_cycle_snapshot(read) : nullptr;
                dun_disk_cache_cycle_apply(&record, io->log, read);
                error = dun_cycle_write_over(io->array, io->log, io->statistics, before, read);
                if (before != nullptr) dun_cycle_destroy(before);
            }
            dun_cycle_destroy(read);
        }
    }
    dun_disk_cache_cycle_finalise(&record);
    return error;
}

// Reads the whole cycle into a new object that the caller then owns and normally hands back
// through dun_disk_cycle_check_in. On failure the object is destroyed and *out is left untouched.
errstack_t *dun_disk_cycle_check_out(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t **out) {
    dun_cycle_t *cycle = dun_cycle_create(io->settings);
    if (errstack_t *error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, cycle,
                                           dun_cycle_cache_get_cycle_number(entry))) {
        dun_cycle_destroy(cycle);
        return error;
    }
    *out = cycle;
    return nullptr;
}

// Takes ownership of the cycle and destroys it even when the write fails, so the caller must not
// use it afterwards. The count is read from the cycle before it goes.
errstack_t *dun_disk_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle) {
    errstack_t *error = dun_cycle_write(io->array, io->log, io->statistics, cycle);
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(cycle));
    dun_cycle_destroy(cycle);
    return error;
}

// Probes bucket by bucket from the key's home bucket. Equal keys may belong to different clusters,
// so each candidate is put to the match callback, and the first it accepts wins. Without a
// callback no entry is compared and the probe just finds where an insert belongs. A missing entry
// is no error: the call returns NULL with *found false and *cluster 0.
errstack_t *dun_disk_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_blob_budget_t *budget,
                                  const void *hash, uint64_t key, dun_cycle_match_fn match, void *match_data,
                                  bool *found, uint32_t *cluster, dun_cycle_lookup_record_t *record, uint8_t *bucket) {
    dun_disk_cycle_check_bucket(bucket);
    *found = false;
    *cluster = 0;
    const uint32_t number = dun_cycle_cache_get_cycle_number(entry);
    const uint32_t buckets = dun_index_cycle_bucket_count(io->settings);
    const uint32_t home = dun_index_cycle_home_bucket(io->settings, key);
    uint32_t b = home;
    // The probe wraps at the end of the cycle and reads each bucket at most once: with 4 buckets
    // and home 3 the order is 3, 0, 1, 2.
    for (uint32_t step = 0; step < buckets; ++step, b = (b + 1) % buckets) {
        errstack_t *error = dun_cycle_read_bucket(io->array, io->log, io->statistics, budget, bucket, number, b);
        record->bucket = b;
        const uint32_t used = error == nullptr ? dun_cycle_bucket_get_count(bucket) : 0;
        for (uint32_t s = 0; error == nullptr && match != nullptr && s < used; ++s) {
            const uint32_t candidate = dun_cycle_bucket_get_cluster(bucket, s);
            // Cluster 0 is what *cluster holds when nothing is found, so a slot with it cannot be
            // a match.
            if (candidate == 0 || dun_cycle_bucket_get_key(bucket, s) != key) continue;
            bool matched = false;
            error = match(match_data, io->log, hash, candidate, &matched);
            if (error == nullptr && matched) {
                *found = true;
                *cluster = candidate;
                dun_statistics_add(io->statistics, io->log, DUN_STAT_BUCKET_READ_FOUND_COUNT, 1);
                return nullptr;
            }
        }
        if (error != nullptr) {
            dun_statistics_add(io->statistics, io->log, DUN_STAT_BUCKET_READ_ERROR_COUNT, 1);
            return error;
        }
        // An insert would have used this free slot before moving on, so the key cannot lie further
        // along. The buffer and record->bucket now describe the bucket where a new entry goes.
        if (used < DUN_CYCLE_BUCKET_ENTRIES) {
            dun_statistics_add(io->statistics, io->log, DUN_STAT_BUCKET_READ_NOT_FOUND_COUNT, 1);
            return nullptr;
        }
        dun_statistics_add(io->statistics, io->log, DUN_STAT_BUCKET_READ_OVERFLOW_COUNT, 1);
    }
    // Every bucket is full: an insert of the key clobbers the home bucket's oldest entry.
    record->bucket = home;
    dun_statistics_add(io->statistics, io->log, DUN_STAT_BUCKET_READ_FULL_COUNT, 1);
    // The buffer holds the last bucket probed, not home, so home is read again to make it agree
    // with record->bucket. With 4 full buckets that makes 5 reads, 4 overflow counts and 1 full
    // count.
    return dun_cycle_read_bucket(io->array, io->log, io->statistics, budget, bucket, number, home);
}

// Adds to the buffer as it stands, without reading the bucket again. The buffer must therefore
// still hold what dun_disk_cycle_lookup left for this record, with no other change to that bucket
// in between, or the write would overwrite that change.
errstack_t *dun_disk_cycle_insert_at(dun_cycle_cache_t *entry, const dun_cycle_io_t *io,
                                     const dun_cycle_lookup_record_t *record, uint32_t cluster, uint64_t key,
                                     uint8_t *bucket) {
    dun_disk_cycle_check_bucket(bucket);
    dun_cycle_bucket_add(bucket, io->log, cluster, key);
    if (errstack_t *error = dun_cycle_write_bucket(io->array, io->log, io->statistics, bucket,
                                                   dun_cycle_cache_get_cycle_number(entry), record->bucket)) {
        return error;
    }
    dun_cycle_cache_change_entry_count(entry, 1);
    return nullptr;
}

// The lookup runs without a callback, so a pair the cycle already holds is not noticed and is
// added again; a caller that needs unique entries must check first.
errstack_t *dun_disk_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                                  uint8_t *bucket) {
    dun_cycle_lookup_record_t record{key, 0};
    bool found = false;
    uint32_t ignored = 0;
    if (errstack_t *error = dun_disk_cycle_lookup(entry, io, nullptr, nullptr, key, nullptr, nullptr, &found, &ignored,
                                                  &record, bucket)) {
        return error;
    }
    return dun_disk_cycle_insert_at(entry, io, &record, cluster, key, bucket);
}

// Removes one pair, with a single bucket write where possible. A pair that is not there leaves the
// disk and the count unchanged and is no error.
errstack_t *dun_disk_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                                  uint8_t *bucket, bool report) {
    dun_disk_cycle_check_bucket(bucket);
    const uint32_t number = dun_cycle_cache_get_cycle_number(entry);
    const uint32_t home = dun_index_cycle_home_bucket(io->settings, key);
    if (errstack_t *error = dun_cycle_read_bucket(io->array, io->log, io->statistics, nullptr, bucket, number, home)) {
        return error;
    }
    // A home bucket with room has never sent an entry onwards, so the pair is here or nowhere and
    // no other bucket needs reading.
    if (!dun_cycle_bucket_is_full(bucket)) {
        if (!dun_cycle_bucket_remove(bucket, io->log, cluster, key, report)) return nullptr;
        if (errstack_t *error = dun_cycle_write_bucket(io->array, io->log, io->statistics, bucket, number, home)) {
            return error;
        }
        dun_cycle_cache_change_entry_count(entry, -1);
        return nullptr;
    }
    // The entry may have overflowed past the full home bucket, and removing it pulls later
    // entries back: the whole cycle, written so that no moved entry is ever missing on disk.
    dun_cycle_t *cycle = dun_cycle_create(io->settings);
    errstack_t *error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, cycle, number);
    if (error == nullptr) {
        // The snapshot must be taken before the removal, because dun_cycle_write_over is given
        // both states to order its writes.
        dun_cycle_t *before = dun_cycle_snapshot(cycle);
        if (dun_cycle_remove(cycle, io->log, cluster, key, report)) {
            error = dun_cycle_write_over(io->array, io->log, io->statistics, before, cycle);
            if (error == nullptr) dun_cycle_cache_change_entry_count(entry, -1);
        }
        dun_cycle_destroy(before);
    }
    dun_cycle_destroy(cycle);
    return error;
}
