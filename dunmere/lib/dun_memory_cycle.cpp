// The Memory back end of the cycle cache.
#include "dunmere/lib/dun_memory_cycle.h"

#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Keeps a cache entry's whole cycle in memory as the entry's state and serves lookups and changes
// from it. Load builds that cycle and free destroys it; the other functions reach it through
// dun_memory_cycle_of, which asserts that the state is set. Inserts and removals change the cycle
// in memory and adjust the entry count kept by the cache entry, while flush and check-in write the
// cycle out through io. An insert needs the bucket index that a lookup for the same key left in
// its record.
dun_cycle_t *dun_memory_cycle_of(const dun_cycle_cache_t *entry) {
    auto *cycle = static_cast<dun_cycle_t *>(dun_cycle_cache_get_state(entry));
    TRM_ASSERT(cycle != nullptr, "Cycle is NULL.");
    return cycle;
}

}  // namespace

errstack_t *dun_memory_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle,
                                  void **state) {
    const uint32_t number = dun_cycle_cache_get_cycle_number(entry);
    dun_cycle_t *kept = dun_cycle_create(io->settings);
    errstack_t *error = nullptr;
    if (cycle != nullptr) {
        dun_cycle_copy(kept, cycle);
    } else {
        error = dun_cycle_read(io->array, io->log, io->statistics, io->settings, kept, number);
    }
    dun_disk_cache_cycle_t record;
    // Pending entries are taken only once the cycle has been copied or read, so a failed read does
    // not touch them.
    if (error == nullptr) error = dun_disk_cache_cycle_take(&record, io->disk_cache, io->log, number);
    if (error != nullptr) {
        // *state is not set on this path, so nobody else can release the new cycle.
        dun_cycle_destroy(kept);
        return error;
    }
    // Must come after the copy or read that fills the cycle and before the count below, which has
    // to include the applied entries.
    dun_disk_cache_cycle_apply(&record, io->log, kept);
    dun_disk_cache_cycle_finalise(&record);
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(kept));
    *state = kept;
    return nullptr;
}

void dun_memory_cycle_free(void *state) { dun_cycle_destroy(static_cast<dun_cycle_t *>(state)); }

errstack_t *dun_memory_cycle_flush(dun_cycle_cache_t *entry, const dun_cycle_io_t *io) {
    return dun_cycle_write(io->array, io->log, io->statistics, dun_memory_cycle_of(entry));
}

void dun_memory_cycle_check_out(dun_cycle_cache_t *entry, dun_cycle_t **out) { *out = dun_memory_cycle_of(entry); }

errstack_t *dun_memory_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle) {
    // Compares addresses, so a copy with equal contents is refused as well.
    TRM_ASSERT(cycle == dun_memory_cycle_of(entry), "Attempting to put wrong index cycle.");
    // The holder of a checked-out cycle can change it without passing through insert or remove, so
    // the count is taken afresh from the cycle.
    dun_cycle_cache_set_entry_count(entry, dun_cycle_get_entry_count(cycle));
    return dun_cycle_write(io->array, io->log, io->statistics, cycle);
}

errstack_t *dun_memory_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, const void *hash, uint64_t key,
                                    dun_cycle_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                    dun_cycle_lookup_record_t *record) {
    dun_cycle_t *cycle = dun_memory_cycle_of(entry);
    const bool lru = dun_settings_get_integer(io->settings, DUN_SETTING_IndexSiftMethod_) == DUN_CYCLE_SIFT_LRU;
    // The bucket index lands in record->bucket, where insert_at later reads it.
    return dun_cycle_buckets_lookup(dun_cycle_get_bucket(cycle, 0), dun_cycle_get_bucket_count(cycle), io->log, hash,
                                    key, match, match_data, lru, found, cluster, &record->bucket);
}

void dun_memory_cycle_insert_at(dun_cycle_cache_t *entry, const dun_cycle_io_t *io,
                                const dun_cycle_lookup_record_t *record, uint32_t cluster, uint64_t key) {
    dun_cycle_bucket_add(dun_cycle_get_bucket(dun_memory_cycle_of(entry), record->bucket), io->log, cluster, key);
    dun_cycle_cache_change_entry_count(entry, 1);
}

void dun_memory_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key) {
    dun_cycle_lookup_record_t record{key, 0};
    bool found = false;
    uint32_t ignored = 0;
    // Run only to learn the bucket: no hash or match callback is given, and found and the cluster
    // are discarded.
    errstack_t *error = dun_memory_cycle_lookup(entry, io, nullptr, key, nullptr, nullptr, &found, &ignored, &record);
    TRM_ASSERT(error == nullptr, "An error shouldn't occur here!");
    dun_memory_cycle_insert_at(entry, io, &record, cluster, key);
}

void dun_memory_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                             bool report) {
    // The count drops only when the cycle reports a removal; otherwise it stays as it was.
    if (dun_cycle_remove(dun_memory_cycle_of(entry), io->log, cluster, key, report)) {
        dun_cycle_cache_change_entry_count(entry, -1);
    }
}

void dun_memory_cycle_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage) {
    const uint64_t bytes = dun_cycle_get_byte_size(dun_memory_cycle_of(entry));
    // Added rather than assigned, so one usage struct can sum several entries: a cycle of 4096
    // bytes raises both totals by 4096.
    usage->overall += bytes;
    usage->cycle_buffers += bytes;
}
