// dunmere/lib/dun_compact_cycle.h: the Compact back end of the cycle cache: the cycle's
// entries in memory in just enough 512-byte buckets (laid out as a cycle's buckets, homes
// taken modulo their number) to keep them at IndexCompactTarget_ percent full. The array is
// rebuilt larger when an add finds it at the high mark and smaller when a removal leaves it
// below the low mark (target plus or minus IndexCompactTolerance_). It expands into a full
// cycle whenever the cycle is written or checked out.
#pragma once
#include "dunmere/lib/dun_cycle_cache.h"

enum : uint32_t { DUN_COMPACT_CYCLE_RECORD_SIZE = 46 };   // counted in memory usage

typedef struct __attribute__((packed)) dun_compact_cycle {
    uint32_t number;
    uint32_t mask_bits;
    uint32_t capacity;       // entries a full cycle holds; the count never exceeds it
    uint64_t mask;
    uint32_t bucket_count;   // cb, at least 1
    uint32_t entry_count;
    uint32_t low_mark;       // a removal that leaves fewer entries shrinks the array
    uint32_t high_mark;      // an add that finds at least this many grows it
    uint8_t target;          // percent full
    uint8_t tolerance;       // percent
    uint8_t *buckets;        // bucket_count x 512 bytes
} dun_compact_cycle_t;
static_assert(sizeof(dun_compact_cycle_t) == DUN_COMPACT_CYCLE_RECORD_SIZE, "compact cycle record size");

// Buckets for n entries at a target fullness: ceil((n / 100 x (100 - target) + n) / 42), at least 1.
uint32_t dun_compact_cycle_size(uint32_t entries, uint8_t target);
// The marks for the bucket count, the target and the tolerance. A target below the tolerance
// has a low mark of 0.
void dun_compact_cycle_set_marks(dun_compact_cycle_t *compact);

errstack_t *dun_compact_cycle_load(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle,
                                   void **state);
void dun_compact_cycle_free(void *state);
errstack_t *dun_compact_cycle_flush(dun_cycle_cache_t *entry, const dun_cycle_io_t *io);
errstack_t *dun_compact_cycle_flush_into(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *buffer);
void dun_compact_cycle_check_out(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t **out);
// Rebuilds the array from the cycle, writes and frees the cycle (the entries stay in memory
// when the write fails).
errstack_t *dun_compact_cycle_check_in(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, dun_cycle_t *cycle);
errstack_t *dun_compact_cycle_lookup(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, const void *hash, uint64_t key,
                                     dun_cycle_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                     dun_cycle_lookup_record_t *record);
void dun_compact_cycle_insert_at(dun_cycle_cache_t *entry, const dun_cycle_io_t *io,
                                 const dun_cycle_lookup_record_t *record, uint32_t cluster, uint64_t key);
void dun_compact_cycle_insert(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key);
void dun_compact_cycle_remove(dun_cycle_cache_t *entry, const dun_cycle_io_t *io, uint32_t cluster, uint64_t key,
                              bool report);
void dun_compact_cycle_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage);

// Fills a full cycle (reset with the record's header) with the compact entries.
void dun_compact_cycle_expand(const dun_compact_cycle_t *compact, const dun_settings_t *settings, log_t *log,
                              dun_cycle_t *cycle);
