// dunmere/lib/dun_disk_cycle.h: the Disk and Extended back end of the cycle cache: the cycle
// lives on disk only. A lookup reads single buckets from the home bucket on; an insert writes
// the one bucket the lookup ended at; a removal writes one bucket, or, when the entry may have
// overflowed past a full home bucket, the whole cycle. Loading keeps no state: it only moves
// the cycle's pending disk-cache entries into the cycle on disk.
#pragma once
#include "dunmere/lib/dun_cycle_cache.h"

errstack_t *dun_disk_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle);
errstack_t *dun_disk_cycle_check_out(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t **out);
// Writes, recounts and frees the cycle (also when the write fails).
errstack_t *dun_disk_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle);
// Leaves in the bucket buffer and the record the last bucket read: after a miss, the first
// bucket that is not full, or the home bucket again when all are full.
errstack_t *dun_disk_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_blob_budget_t *budget,
                                  const void *hash, uint64_t key, dun_cycle_match_fn match, void *match_data,
                                  bool *found, uint32_t *cluster, dun_cycle_lookup_record_t *record, uint8_t *bucket);
errstack_t *dun_disk_cycle_insert_at(dun_cycle_cache_t *entry, const dun_cycle_io_t *io,
                                     const dun_cycle_lookup_record_t *record, uint32_t cluster, uint64_t key,
                                     uint8_t *bucket);
errstack_t *dun_disk_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                                  uint8_t *bucket);
errstack_t *dun_disk_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                                  uint8_t *bucket, bool report);
