// dunmere/lib/dun_hybrid_cycle.h: the Hybrid back end of the cycle cache: the cycle stays on
// disk; new and removed entries collect in the cycle's write cache behind a Bloom filter of
// its keys, which answers most absent keys without a bucket read. A full write cache is
// applied to the cycle on disk before the next change; a flush at close may instead hand it
// to the index disk cache.
#pragma once
#include "dunmere/lib/dun_bitmap.h"
#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_index_write_cache.h"

enum : uint32_t {
    DUN_HYBRID_CYCLE_GUARD_HEAD = 0xD515AC76,
    DUN_HYBRID_CYCLE_GUARD_TAIL = 0xE785231C,
    DUN_HYBRID_CYCLE_DEAD_HEAD = 0x2AEA5389,
    DUN_HYBRID_CYCLE_DEAD_TAIL = 0x187ADCE3,
    DUN_HYBRID_CYCLE_PENDING_MAX = 32767,   // pending disk-cache entries one load takes
};

typedef struct dun_hybrid_cycle {
    uint32_t head_guard;
    dun_index_write_cache_t write_cache;
    dun_bitmap_t filter;
    uint8_t has_filter;   // BitmapSize_ > 0 at load
    uint32_t tail_guard;
} dun_hybrid_cycle_t;

// *state: a new dun_hybrid_cycle_t, built over `cycle` when given, else over the cycle read.
errstack_t *dun_hybrid_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle,
                                  void **state);
void dun_hybrid_cycle_free(void *state);
// Applies the write cache to the cycle on disk, or, when io->disk_cache takes its entries,
// saves the write cache there instead (the write cache is kept).
errstack_t *dun_hybrid_cycle_flush(dun_cycle_cache_t *entry, const dun_cycle_io_t *io);
// Applies the write cache in the caller's buffer and writes it.
errstack_t *dun_hybrid_cycle_flush_into(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *buffer);
// The cycle read with the write cache applied; the write cache is then empty.
errstack_t *dun_hybrid_cycle_check_out(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t **out);
errstack_t *dun_hybrid_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle);
// With or without a lookup record (it is not used).
errstack_t *dun_hybrid_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster,
                                    uint64_t key);
// Records the removal; whether the cycle holds the entry is not checked.
errstack_t *dun_hybrid_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster,
                                    uint64_t key);
// *code from the filter and the write cache: FOUND, ABSENT, or UNKNOWN.
errstack_t *dun_hybrid_cycle_lookup_in_memory(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, const void *hash,
                                              uint64_t key, dun_cycle_match_fn match, void *match_data, int *code,
                                              uint32_t *cluster);
// In memory first, then the disk when that cannot tell.
errstack_t *dun_hybrid_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_blob_budget_t *budget,
                                    const void *hash, uint64_t key, dun_cycle_match_fn match, void *match_data,
                                    bool *found, uint32_t *cluster, dun_cycle_lookup_record_t *record,
                                    uint8_t *bucket);
// True when the write cache is full or holds at most one new entry: a good moment for the
// index to check the cycle out to split or sift it.
bool dun_hybrid_cycle_wants_check_out(const dun_cycle_cache_t *entry);
void dun_hybrid_cycle_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage);
