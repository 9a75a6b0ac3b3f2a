// dunmere/lib/dun_bitmap.h: the Bloom filter of a Hybrid index cycle. Each key sets a fixed
// number of bit positions derived from its low 32 bits; a key whose positions are not all set
// is certainly not in the cycle. The filter is plain bytes (BitmapCompressionFunction_ 0), or
// BitmapRunsPerCycle_ runs kept as compressed foundation bitmaps, a key's positions all falling
// into one run. Its size follows the cycle's split threshold, so that filters average
// BitmapSize_ bytes. It never fails at run time; misuse asserts.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct log log_t;
typedef struct bitmap bitmap_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_cycle dun_cycle_t;

enum : uint32_t {
    DUN_BITMAP_GUARD_HEAD = 0xE24943FA,
    DUN_BITMAP_GUARD_TAIL = 0xD23C831A,
    DUN_BITMAP_DEAD_HEAD = 0x1DB6BC05,
    DUN_BITMAP_DEAD_TAIL = 0x2DC37CE5,
    DUN_BITMAP_RECORD_SIZE = 32,   // counted in the memory size
};

// Embeddable: initialise in place, finalise.
typedef struct dun_bitmap {
    uint32_t head_guard;
    uint32_t bits_per_run;
    uint32_t compression;     // BitmapCompressionFunction_; 0 plain bytes
    void *data;               // plain: the bytes; compressed: run_count bitmap_t
    uint16_t run_count;       // BitmapRunsPerCycle_
    uint16_t bits_per_key;    // BitmapSetBitCount_
    uint32_t tail_guard;
} dun_bitmap_t;
static_assert(sizeof(dun_bitmap_t) == DUN_BITMAP_RECORD_SIZE, "filter record size");

// Sized from the cycle's split threshold (its entry count at which the index splits it).
void dun_bitmap_initialise(dun_bitmap_t *filter, const dun_settings_t *settings, uint64_t split_threshold);
void dun_bitmap_finalise(dun_bitmap_t *filter);
void dun_bitmap_set(dun_bitmap_t *filter, uint64_t key);
bool dun_bitmap_test(const dun_bitmap_t *filter, uint64_t key);
// Cleared, then every key of the cycle set; compressed runs are compressed again.
void dun_bitmap_rebuild(dun_bitmap_t *filter, log_t *log, dun_cycle_t *cycle);
uint64_t dun_bitmap_get_memory_size(const dun_bitmap_t *filter);
bitmap_t *dun_bitmap_get_run(dun_bitmap_t *filter, uint32_t run);
uint32_t dun_bitmap_run_of(const dun_bitmap_t *filter, uint64_t key);
