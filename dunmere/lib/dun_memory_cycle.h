// dunmere/lib/dun_memory_cycle.h: the Memory back end of the cycle cache: the whole cycle in
// memory, its state. Between load and flush (or check-in) it does no I/O: changes, and pending
// disk-cache entries applied at load, reach the disk only with the next flush or check-in, and
// unloading without a flush drops them.
#pragma once
#include "dunmere/lib/dun_cycle_cache.h"

// *state: the cycle, a copy of `cycle` when given, else read from disk.
errstack_t *dun_memory_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle,
                                  void **state);
void dun_memory_cycle_free(void *state);
errstack_t *dun_memory_cycle_flush(dun_cycle_cache_t *entry, const dun_cycle_io_t *io);
// Hands out the state cycle itself.
void dun_memory_cycle_check_out(dun_cycle_cache_t *entry, dun_cycle_t **out);
// Only the state cycle comes back ("Attempting to put wrong index cycle."); it is written.
errstack_t *dun_memory_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle);
errstack_t *dun_memory_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, const void *hash, uint64_t key,
                                    dun_cycle_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                    dun_cycle_lookup_record_t *record);
void dun_memory_cycle_insert_at(dun_cycle_cache_t *entry, const dun_cycle_io_t *io,
                                const dun_cycle_lookup_record_t *record, uint32_t cluster, uint64_t key);
void dun_memory_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key);
void dun_memory_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                             bool report);
void dun_memory_cycle_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage);
