// Bitmaps and the in-memory ordered structures:
// - trm_bitmap_count and bitmap2_find_first over 1 GiB of bits (GB/s, one core);
// - bitmap_t counting plain, RLC and Velk (MB/s of plain bitmap);
// - Velk and RLC encode and decode MB/s with the size of the form, at four densities;
// - red-black tree and range list operations per second beside std::map;
// - trm_cache gets per second at 1 M entries.
#include <benchmark/benchmark.h>

#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/bitmap.h"
#include "lib_trelmoor_c/bitmap2.h"
#include "lib_trelmoor_c/cf_rlc.h"
#include "lib_trelmoor_c/cf_velk.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_bitmap_compress.h"
#include "lib_trelmoor_c/trm_cache.h"
#include "lib_trelmoor_c/trm_range_list.h"
#include "lib_trelmoor_c/trm_rbtree.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

void BM_TrmBitmapCount1GiB(benchmark::State &state) {
    trm_bitmap_t *bitmap = trm_bitmap_create(kGiB * 8);
    // 0x5A has four of its eight bits set, so each pass must count 4 * 2^30 = 4,294,967,296 bits.
    // Filling before the loop also keeps the first touch of the pages out of the timing.
    memset(bitmap->words, 0x5A, kGiB);
    uint64_t total = 0;
    for (auto _ : state) {
        total += trm_bitmap_count(bitmap);
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
    trm_bitmap_destroy(bitmap);
}
BENCHMARK(BM_TrmBitmapCount1GiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Value 1 in an all-clear bitmap: every chunk searched to its end.
void BM_Bitmap2FindFirst1GiB(benchmark::State &state) {
    bitmap2_t *bitmap = bitmap2_create(kGiB * 8, 1 << 20);
    uint64_t index = 0;
    for (auto _ : state) {
        // The rate below credits a full GiB to each call. That holds only while nothing is found:
        // a set bit near the start would end the search early and inflate the figure.
        bitmap2_find_first(bitmap, 1, &index);
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
    bitmap2_destroy(bitmap);
}
BENCHMARK(BM_Bitmap2FindFirst1GiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same seed gives the same bitmap. Draws may repeat a bit, so the true share is a little below
// density: at 0.1 about 9.5 % of the bits end up set, not 10 %.
std::vector<uint8_t> random_plain(uint64_t bytes, double density, uint32_t seed) {
    std::vector<uint8_t> plain(bytes, 0);
    std::mt19937_64 random(seed);
    const uint64_t bits = bytes * 8;
    const auto set = static_cast<uint64_t>(static_cast<double>(bits) * density);
    for (uint64_t i = 0; i < set; ++i) {
        const uint64_t bit = random() % bits;
        // Bit 0 is the top bit of its byte: bit 10 goes to byte 1 as 0x80 >> 2 = 0x20.
        plain[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return plain;
}

// Densities in hundredths of a per cent: 1 = 0.01 %, 10 = 0.1 %, 100 = 1 %, 1000 = 10 %.
double density_of(const benchmark::State &state) { return static_cast<double>(state.range(1)) / 10000.0; }

constexpr uint64_t kCodecBytes = 4 << 20;

void BM_BitmapEncode(benchmark::State &state) {
    const auto kind = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> plain = random_plain(kCodecBytes, density_of(state), 1);
    // Only as large as the plain bitmap, so a form that outgrows its input counts as not fitting.
    std::vector<uint8_t> form(kCodecBytes);
    uint64_t length = 0;
    bool fits = true;
    for (auto _ : state) {
        fits = trm_bitmap_compress_bitmap_compress(kind, plain.data(), plain.size(), form.data(), form.size(), &length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCodecBytes));
    // The input does not change between passes, so the last length stands for all of them. 0.05
    // means a form of a twentieth of the plain size; -1 marks one that did not fit.
    state.counters["form_per_plain"] = fits ? static_cast<double>(length) / kCodecBytes : -1;
    state.SetLabel(trm_bitmap_compress_name(kind));
}

// Encodes once before the loop, with the same seed as BM_BitmapEncode, so equal arguments mean the
// same bitmap in both. The decoder gets the length of the form, not the size of its buffer.
void BM_BitmapDecode(benchmark::State &state) {
    const auto kind = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> plain = random_plain(kCodecBytes, density_of(state), 1);
    std::vector<uint8_t> form(kCodecBytes);
    std::vector<uint8_t> back(kCodecBytes);
    uint64_t length = 0;
    if (!trm_bitmap_compress_bitmap_compress(kind, plain.data(), plain.size(), form.data(), form.size(), &length)) {
        // SkipWithError only marks the run as failed and does not leave the function, so the
        // return is needed.
        state.SkipWithError("the form does not fit");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            trm_bitmap_compress_bitmap_decompress(kind, form.data(), length, back.data(), back.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCodecBytes));
    state.SetLabel(trm_bitmap_compress_name(kind));
}

// Two kinds by four densities make eight runs of each benchmark. The order in Args matters:
// range(0) is read as the kind, range(1) as the density.
void codec_arguments(benchmark::internal::Benchmark *b) {
    for (int kind : {TRM_BITMAP_COMPRESS_RLC, TRM_BITMAP_COMPRESS_VELK}) {
        for (int density : {1, 10, 100, 1000}) {
            b->Args({kind, density});
        }
    }
}
BENCHMARK(BM_BitmapEncode)->Apply(codec_arguments)->UseRealTime();
BENCHMARK(BM_BitmapDecode)->Apply(codec_arguments)->UseRealTime();

// bitmap_count of a 4 MiB bitmap at 0.1 %: plain (word-wise), RLC and Velk (expanded once).
void BM_RopeBitmapCount(benchmark::State &state) {
    const auto kind = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> plain = random_plain(kCodecBytes, 0.001, 2);
    bitmap_t *bitmap = bitmap_create(kCodecBytes * 8);
    rope_t *rope = rope_create_bytes(plain.data(), plain.size());
    bitmap_load(bitmap, rope);
    rope_destroy(rope);
    // The null kind stays plain and skips this call. When a form does not fit, the bitmap must
    // still be destroyed before the return.
    if (kind != TRM_BITMAP_COMPRESS_NULL && !bitmap_compress(bitmap, kind)) {
        state.SkipWithError("the form does not fit");
        bitmap_destroy(bitmap);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bitmap_count(bitmap));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCodecBytes));
    state.SetLabel(trm_bitmap_compress_name(kind));
    bitmap_destroy(bitmap);
}
BENCHMARK(BM_RopeBitmapCount)
    ->Arg(TRM_BITMAP_COMPRESS_NULL)
    ->Arg(TRM_BITMAP_COMPRESS_RLC)
    ->Arg(TRM_BITMAP_COMPRESS_VELK)
    ->UseRealTime();

// Ordered structures: 1 M random u32 keys inserted, looked up and removed.
constexpr uint64_t kKeys = 1 << 20;

// The fixed seed gives the library structures and their std::map counterparts the same keys in the
// same order. Keys can repeat: 2^20 draws from 2^32 values give about 128 repeats, so a few
// inserts meet a present key and a few removes an absent one.
std::vector<uint32_t> random_keys() {
    std::vector<uint32_t> keys(kKeys);
    std::mt19937 random(3);
    for (auto &k : keys) k = static_cast<uint32_t>(random());
    return keys;
}

// The record is read as starting with its u32 key. Comparing instead of subtracting keeps the sign
// right: 0 - 4,000,000,000 does not fit in an int32_t.
int32_t compare_u32(const void *key, const void *record) {
    const uint32_t a = *static_cast<const uint32_t *>(key);
    const uint32_t b = *static_cast<const uint32_t *>(record);
    return a < b ? -1 : a > b ? 1 : 0;
}

void BM_RbTreeInsertFindRemove(benchmark::State &state) {
    const std::vector<uint32_t> keys = random_keys();
    for (auto _ : state) {
        // Each pass starts from an empty tree. Creating and destroying it are timed but not
        // counted: the items are three operations per key, 3,145,728 a pass.
        trm_rbtree_t *tree = trm_rbtree_create(8, 0, 4, compare_u32);
        for (uint32_t k : keys) trm_rbtree_find_or_insert(tree, &k, true);
        for (uint32_t k : keys) benchmark::DoNotOptimize(trm_rbtree_find_or_insert(tree, &k, false));
        for (uint32_t k : keys) trm_rbtree_remove_key(tree, &k);
        trm_rbtree_destroy(tree);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * 3));
}
BENCHMARK(BM_RbTreeInsertFindRemove)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StdMapInsertFindRemove(benchmark::State &state) {
    const std::vector<uint32_t> keys = random_keys();
    for (auto _ : state) {
        std::map<uint32_t, uint32_t> map;
        for (uint32_t k : keys) map.emplace(k, 0);
        for (uint32_t k : keys) benchmark::DoNotOptimize(map.find(k));
        for (uint32_t k : keys) map.erase(k);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * 3));
}
BENCHMARK(BM_StdMapInsertFindRemove)->UseRealTime()->Unit(benchmark::kMillisecond);

// Adds of [k, k + 3] over 2^24 numbers (merging as they fill up), then removes of [k, k + 1].
void BM_RangeListAddRemove(benchmark::State &state) {
    const std::vector<uint32_t> keys = random_keys();
    for (auto _ : state) {
        trm_range_list_t *list = trm_range_list_create(0);
        // k >> 8 keeps the top 24 bits, so starts lie in 0 ... 16,777,215 and ends reach
        // 16,777,218. A million adds of four numbers each make overlaps common.
        for (uint32_t k : keys) trm_range_list_add(list, k >> 8, (k >> 8) + 3);
        for (uint32_t k : keys) trm_range_list_remove(list, k >> 8, (k >> 8) + 1);
        benchmark::DoNotOptimize(trm_range_list_get_size(list));
        trm_range_list_destroy(list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * 2));
}
BENCHMARK(BM_RangeListAddRemove)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same operations on a std::map of first -> last.
void interval_add(std::map<uint32_t, uint32_t> &map, uint64_t first, uint64_t last) {
    // upper_bound gives the first interval starting after first, so only the one before it can
    // reach first from the left. The + 1 also merges a neighbour that just touches: adding 14-17
    // to 10-13 tests 13 + 1 >= 14 and gives 10-17. The sum is 64 bits wide, so an end of 2^32 - 1
    // does not wrap to 0.
    auto it = map.upper_bound(static_cast<uint32_t>(first));
    if (it != map.begin() && uint64_t{std::prev(it)->second} + 1 >= first) {
        // Stepping back makes the loop below erase this interval along with the later ones it
        // absorbs.
        --it;
        first = it->first;
        last = std::max<uint64_t>(last, it->second);
    }
    while (it != map.end() && it->first <= last + 1) {
        last = std::max<uint64_t>(last, it->second);
        it = map.erase(it);
    }
    map.emplace_hint(it, static_cast<uint32_t>(first), static_cast<uint32_t>(last));
}

void interval_remove(std::map<uint32_t, uint32_t> &map, uint64_t first, uint64_t last) {
    // The intervals never overlap, so at most one that starts at or before first can reach into
    // the range.
    auto it = map.upper_bound(static_cast<uint32_t>(first));
    if (it != map.begin() && std::prev(it)->second >= first) --it;
    while (it != map.end() && it->first <= last) {
        const uint64_t a = it->first;
        const uint64_t b = it->second;
        it = map.erase(it);
        // Puts back what lies outside the range: removing 12-13 from 10-17 leaves 10-11 and 14-17.
        // Here a < first means first is at least 1, so first - 1 cannot wrap.
        if (a < first) map.emplace(static_cast<uint32_t>(a), static_cast<uint32_t>(first - 1));
        // The right piece starts at last + 1, so moving the iterator onto it ends the loop.
        if (b > last) it = map.emplace(static_cast<uint32_t>(last + 1), static_cast<uint32_t>(b)).first;
    }
}

void BM_StdMapIntervalsAddRemove(benchmark::State &state) {
    const std::vector<uint32_t> keys = random_keys();
    for (auto _ : state) {
        std::map<uint32_t, uint32_t> map;
        for (uint32_t k : keys) interval_add(map, k >> 8, (k >> 8) + 3);
        for (uint32_t k : keys) interval_remove(map, k >> 8, (k >> 8) + 1);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * 2));
}
BENCHMARK(BM_StdMapIntervalsAddRemove)->UseRealTime()->Unit(benchmark::kMillisecond);

// Random gets of present keys in a full LRU cache of 1 M entries.
void BM_CacheGet(benchmark::State &state) {
    trm_cache_t *cache = trm_cache_create(kKeys, 8, 8, static_cast<uint32_t>(state.range(0)));
    for (uint64_t k = 0; k < kKeys; ++k) trm_cache_put(cache, &k, &k);
    std::mt19937_64 random(4);
    // Keys are drawn beforehand to keep the generator out of the timing. The mask wraps the index,
    // so get number 65,536 reads order[0] again and at most 65,536 of the 1,048,576 entries are
    // touched.
    std::vector<uint64_t> order(1 << 16);
    for (auto &k : order) k = random() % kKeys;
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trm_cache_get(cache, &order[i++ & 0xFFFF]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(trm_cache_aging_name(static_cast<uint32_t>(state.range(0))));
    trm_cache_destroy(cache);
}
BENCHMARK(BM_CacheGet)->Arg(TRM_CACHE_LRU)->Arg(TRM_CACHE_LFU)->Arg(TRM_CACHE_NONE)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    return 0;
}
