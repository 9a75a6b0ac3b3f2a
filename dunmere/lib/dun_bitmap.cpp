// The Bloom filter of Hybrid index cycles.
#include "dunmere/lib/dun_bitmap.h"

#include <string.h>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_index_mask.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/bitmap.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

void dun_bitmap_check(const dun_bitmap_t *filter) {
    TRM_ASSERT(filter != nullptr, "Bitmap is NULL.");
    TRM_ASSERT(filter->head_guard == DUN_BITMAP_GUARD_HEAD, "Bitmap mag1.");
    TRM_ASSERT(filter->tail_guard == DUN_BITMAP_GUARD_TAIL, "Bitmap mag2.");
}

// Meaningful only with compression on; otherwise data is a plain byte array.
bitmap_t *dun_bitmap_runs(const dun_bitmap_t *filter) { return static_cast<bitmap_t *>(filter->data); }

void dun_bitmap_create_runs(dun_bitmap_t *filter) {
    bitmap_t *runs = dun_bitmap_runs(filter);
    // Works on memory already allocated, for a new filter as well as for a rebuild.
    for (uint32_t r = 0; r < filter->run_count; ++r) bitmap_initialise(&runs[r], filter->bits_per_run);
}

// Visits the key's positions (all in one run) until the visitor returns false.
template <typename Visit>
void dun_bitmap_visit(const dun_bitmap_t *filter, uint64_t key, Visit visit) {
    // Double hashing: the first position comes from x, and each further one adds the step h, mixed
    // from x, in wrapping 32-bit arithmetic. With x 1000, h 300, 800 bits per run and four bits
    // per key, the positions are 200, 500, 0 and 300. Setting and testing both walk this path; if
    // they differed, keys that were added would be missed.
    const uint32_t x = dun_index_key_hash_bits(dun_index_key_bucket_bits(key));
    uint32_t h = (x << 15) - x - 1;
    h ^= h >> 11;
    h *= 9;
    h ^= h >> 5;
    h += h << 10;
    h ^= h >> 16;
    uint32_t value = x;
    for (uint32_t i = 0; i < filter->bits_per_key; ++i, value += h) {
        if (!visit(value % filter->bits_per_run)) return;
    }
}

bool dun_bitmap_plain_test(const uint8_t *bytes, uint32_t position) {
    // The highest bit of a byte comes first: position 10 is byte 1, mask 0x20. dun_bitmap_set
    // writes in the same order.
    return (bytes[position / 8] & (0x80u >> (position % 8))) != 0;
}

}  // namespace

void dun_bitmap_initialise(dun_bitmap_t *filter, const dun_settings_t *settings, uint64_t split_threshold) {
    double m = static_cast<double>(dun_settings_get_integer(settings, DUN_SETTING_BitmapSize_));
    const int64_t lo = dun_settings_get_integer(settings, DUN_SETTING_IndexCycleMinSplitThreshold_);
    const int64_t hi = dun_settings_get_integer(settings, DUN_SETTING_IndexCycleMaxSplitThreshold_);
    const int64_t runs = dun_settings_get_integer(settings, DUN_SETTING_BitmapRunsPerCycle_);
    const uint64_t capacity = dun_index_cycle_capacity(settings);
    if (hi - lo >= 1) {
        // A cycle splitting at the lowest threshold gets r, one at the highest r x hi/lo: the
        // two average BitmapSize_.
        const double ratio = static_cast<double>(hi) / static_cast<double>(lo);
        // With thresholds 60 and 90 and m 1000, ratio is 1.5 and r 800: a cycle splitting at 60
        // per cent gets 800, at 75 per cent 1000 and at 90 per cent 1200.
        const double r = 2.0 / (1.0 + ratio) * m;
        const uint64_t per_cent = capacity / 100;
        // The integer division drops fractions of a per cent: capacity 1000 and split threshold
        // 755 give 75.
        const double pct = per_cent == 0 ? 0.0 : static_cast<double>(split_threshold / per_cent);
        m = (ratio * r - r) * ((pct - static_cast<double>(lo)) / static_cast<double>(hi - lo)) + r;
    }
    // The count is a divisor below and is then stored in 16 bits.
    TRM_ASSERT(runs >= 1 && runs <= 0xFFFF, "Bad run count.");
    // m is in bytes and is shared among the runs, dropping the remainder: 1000 bytes in 16 runs
    // give 62 bytes, or 496 bits, each. Whole bytes keep bits_per_run a multiple of 8, on which
    // the size of the plain array relies.
    const uint64_t bytes = static_cast<uint64_t>(m) / static_cast<uint64_t>(runs);
    const uint32_t bits_per_run = static_cast<uint32_t>(bytes * 8);
    TRM_ASSERT(bits_per_run != 0, "Bits per run is zero.");
    filter->head_guard = DUN_BITMAP_GUARD_HEAD;
    filter->bits_per_run = bits_per_run;
    filter->bits_per_key = static_cast<uint16_t>(dun_settings_get_integer(settings, DUN_SETTING_BitmapSetBitCount_));
    filter->run_count = static_cast<uint16_t>(runs);
    filter->compression = static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_BitmapCompressionFunction_));
    TRM_ASSERT(filter->run_count <= (DUN_INDEX_MASK_RUN_BITS >> 28) + 1, "DUN_INDEX_MASK_RUN_BITS too small for run count.");
    if (filter->compression != 0) {
        filter->data = trm_mem_alloc(sizeof(bitmap_t) * filter->run_count);
        dun_bitmap_create_runs(filter);
    } else {
        // The plain form is a single byte array without a run lookup, so it can hold one run only.
        TRM_ASSERT(filter->run_count == 1, "Bad run count.");
        filter->data = trm_mem_alloc(bits_per_run / 8);
        memset(filter->data, 0, bits_per_run / 8);
    }
    filter->tail_guard = DUN_BITMAP_GUARD_TAIL;
}

void dun_bitmap_finalise(dun_bitmap_t *filter) {
    dun_bitmap_check(filter);
    if (filter->compression != 0) {
        for (uint32_t r = 0; r < filter->run_count; ++r) bitmap_finalise(&dun_bitmap_runs(filter)[r]);
    }
    // Only the filter's data is freed here; the record itself stays with the caller.
    trm_mem_free(filter->data);
    filter->data = nullptr;
    filter->head_guard = DUN_BITMAP_DEAD_HEAD;
    filter->tail_guard = DUN_BITMAP_DEAD_TAIL;
}

uint32_t dun_bitmap_run_of(const dun_bitmap_t *filter, uint64_t key) {
    dun_bitmap_check(filter);
    TRM_ASSERT(filter->compression != 0, "Only compressed bitmaps have runs.");
    // Run bits of 13 among 4 runs give run 1. Setting and testing both choose the run here, so
    // they agree on it.
    return dun_index_key_run_bits(dun_index_key_bucket_bits(key)) % filter->run_count;
}

bitmap_t *dun_bitmap_get_run(dun_bitmap_t *filter, uint32_t run) {
    dun_bitmap_check(filter);
    TRM_ASSERT(run < filter->run_count, "Run number too high.");
    TRM_ASSERT(filter->compression != 0, "Bitmap is not compressed.");
    // Points into the filter's own array, so the caller must not free it or use it after
    // dun_bitmap_finalise.
    return &dun_bitmap_runs(filter)[run];
}

void dun_bitmap_set(dun_bitmap_t *filter, uint64_t key) {
    dun_bitmap_check(filter);
    if (filter->compression == 0) {
        auto *bytes = static_cast<uint8_t *>(filter->data);
        dun_bitmap_visit(filter, key, [bytes](uint32_t p) {
            bytes[p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8));
            return true;
        });
        return;
    }
    bitmap_t *run = &dun_bitmap_runs(filter)[dun_bitmap_run_of(filter, key)];
    dun_bitmap_visit(filter, key, [run](uint32_t p) {
        bitmap_set_bit(run, p);
        return true;
    });
}

bool dun_bitmap_test(const dun_bitmap_t *filter, uint64_t key) {
    dun_bitmap_check(filter);
    // Stays true unless a clear bit is met, so with zero bits per key every key tests true.
    bool all = true;
    if (filter->compression == 0) {
        const auto *bytes = static_cast<const uint8_t *>(filter->data);
        // The assignment is also the visitor's result, so the first clear bit ends the walk. False
        // means that the key was not added since the filter was last emptied; true may also come
        // from bits set by other keys.
        dun_bitmap_visit(filter, key, [&](uint32_t p) { return all = dun_bitmap_plain_test(bytes, p); });
        return all;
    }
    const bitmap_t *run = &dun_bitmap_runs(filter)[dun_bitmap_run_of(filter, key)];
    dun_bitmap_visit(filter, key, [&](uint32_t p) { return all = bitmap_test_bit(run, p); });
    return all;
}

void dun_bitmap_rebuild(dun_bitmap_t *filter, log_t *log, dun_cycle_t *cycle) {
    dun_bitmap_check(filter);
    if (filter->compression == 0) {
        memset(filter->data, 0, filter->bits_per_run / 8);
    } else {
        // The old runs are finalised before their records are initialised again in the same array.
        for (uint32_t r = 0; r < filter->run_count; ++r) bitmap_finalise(&dun_bitmap_runs(filter)[r]);
        dun_bitmap_create_runs(filter);
    }
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    for (uint32_t b = 0; b < buckets; ++b) {
        uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
        const uint32_t count = dun_cycle_bucket_get_count(bucket);
        for (uint32_t s = 0; s < count; ++s) {
            // Keys share bits, so a single key cannot be taken out; refilling the emptied filter
            // is what drops old ones. Slots with cluster 0 are left out.
            if (dun_cycle_bucket_get_cluster(bucket, s) != 0) dun_bitmap_set(filter, dun_cycle_bucket_get_key(bucket, s));
        }
    }
    if (filter->compression == 0) return;
    // Compression waits until all keys are set. A run that fails is logged and the remaining runs
    // are still tried; the caller is not told.
    for (uint32_t r = 0; r < filter->run_count; ++r) {
        if (!bitmap_compress(&dun_bitmap_runs(filter)[r], filter->compression)) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Couldn't compress bitmap run. Perhaps the index is too dense?");
        }
    }
}

uint64_t dun_bitmap_get_memory_size(const dun_bitmap_t *filter) {
    dun_bitmap_check(filter);
    // The plain form has one run, so bits_per_run covers the whole array: 8000 bits count as 1000
    // bytes plus the record.
    if (filter->compression == 0) return filter->bits_per_run / 8 + DUN_BITMAP_RECORD_SIZE;
    uint64_t total = DUN_BITMAP_RECORD_SIZE;
    for (uint32_t r = 0; r < filter->run_count; ++r) total += bitmap_get_memory_size(&dun_bitmap_runs(filter)[r]);
    return total;
}
