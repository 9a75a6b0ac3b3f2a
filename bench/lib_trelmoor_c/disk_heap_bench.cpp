// Disk heap: store and read MB/s of 64 KiB records at block size 4096 beside plain pwrite/pread
// of the same bytes; small-record stores per second with the bytes and writes each store costs;
// repair scan MB/s with 1 and 2 threads. Files live under /tmp.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// The same block size goes to both the call that makes the file and the call that creates the heap
// object over it, so the two must change together.
constexpr uint32_t kBlock = 4096;
// Must stay a multiple of 8, because record_bytes fills a record in whole 8-byte words: 65,536 / 8
// = 8,192 of them.
constexpr uint64_t kRecord = 64 * 1024;
constexpr int kBatch = 64;   // records per timed batch: 4 MiB

// Set once in main before any benchmark runs. Every file made under it has to be gone by the end,
// since main removes the directory with rmdir, which fails on one that is not empty.
std::string g_dir;

// Takes over the error: its text goes to the benchmark state before es_destroy frees it, so
// callers must not touch the error afterwards. On false the caller has to leave its timing loop
// itself, because SkipWithError does not break out of a range-based loop.
bool ok(errstack_t *error, benchmark::State &state) {
    if (error == nullptr) {
        return true;
    }
    state.SkipWithError(es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

// The seed alone decides the bytes, so every run of a benchmark stores the same data.
std::vector<char> record_bytes(uint64_t seed) {
    std::vector<char> data(kRecord);
    std::mt19937_64 random(seed);
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t word = random();
        // The last word starts at 65,528 and ends exactly at the end of the buffer.
        memcpy(data.data() + i, &word, 8);
    }
    return data;
}

// A heap file made for one benchmark and removed after it.
struct Heap {
    rope_t *path = nullptr;
    trm_disk_heap_t *heap = nullptr;

    // Makes the file, then the heap object, then opens it. If the first step fails, heap stays
    // null and the destructor frees only the path; if the last one fails, heap is already set and
    // the destructor tears it down too.
    errstack_t *open(const std::string &name) {
        path = rope_create((g_dir + "/" + name).c_str());
        uint64_t size = 0;
        if (errstack_t *error = trm_disk_heap_create_file(path, nullptr, kBlock, 0, 0, nullptr, &size)) {
            return error;
        }
        heap = trm_disk_heap_create("bench heap", nullptr, kBlock, 0, 0, path);
        return trm_disk_heap_open(heap, nullptr);
    }
    // Closing and deleting comes before destroying the object it works on, and the path is freed
    // last, after the heap that was created with it. An error here has nobody left to report to,
    // so it is just freed.
    ~Heap() {
        if (heap != nullptr) {
            errstack_t *error = trm_disk_heap_close_and_delete(heap, nullptr);
            if (error != nullptr) es_destroy(error);
            trm_disk_heap_destroy(heap, nullptr);
        }
        if (path != nullptr) rope_destroy(path);
    }
};

// Each iteration stores 64 records on the clock and deletes them off it, so the heap never holds
// more than one batch of live records however long the run is.
void BM_HeapStore64K(benchmark::State &state) {
    Heap h;
    if (!ok(h.open("store"), state)) return;
    const std::vector<char> data = record_bytes(1);
    std::vector<uint64_t> addresses(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!ok(trm_disk_heap_store(h.heap, nullptr, data.data(), data.size(), 0, &addresses[i]), state)) return;
        }
        // The deletes are needed to give the space back but are not part of the figure, so the
        // timer stops around them.
        state.PauseTiming();
        for (uint64_t address : addresses) {
            if (!ok(trm_disk_heap_delete(h.heap, nullptr, address), state)) return;
        }
        state.ResumeTiming();
    }
    // One iteration counts 64 * 65,536 = 4,194,304 bytes, the records' own data without whatever
    // the heap writes around it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kRecord));
}
BENCHMARK(BM_HeapStore64K)->UseRealTime()->MinTime(2.0);

void BM_HeapRead64K(benchmark::State &state) {
    Heap h;
    if (!ok(h.open("read"), state)) return;
    const std::vector<char> data = record_bytes(2);
    std::vector<uint64_t> addresses(kBatch);
    // The batch is stored before the loop, so only reads are timed.
    for (int i = 0; i < kBatch; ++i) {
        if (!ok(trm_disk_heap_store(h.heap, nullptr, data.data(), data.size(), 0, &addresses[i]), state)) return;
    }
    for (auto _ : state) {
        for (uint64_t address : addresses) {
            // Each read hands back a buffer that the caller must release with trm_mem_free. That
            // release is timed as well, which is why the plain pread benchmark allocates and frees
            // inside its loop.
            void *out = nullptr;
            uint64_t length = 0;
            if (!ok(trm_disk_heap_read(h.heap, nullptr, address, &out, &length), state)) return;
            benchmark::DoNotOptimize(out);
            trm_mem_free(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kRecord));
}
BENCHMARK(BM_HeapRead64K)->UseRealTime()->MinTime(2.0);

// The same bytes with pwrite and pread at 64 KiB offsets of a plain file.
void BM_PlainPwrite64K(benchmark::State &state) {
    const std::string path = g_dir + "/plain";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    const std::vector<char> data = record_bytes(3);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // The offsets run from 0 to 63 * 65,536 = 4,128,768, so the first pass grows the file
            // to 4 MiB and later passes overwrite it in place. A short write counts as a failure.
            if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(i * kRecord)) != static_cast<ssize_t>(kRecord)) {
                state.SkipWithError("pwrite failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kRecord));
    ::close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PlainPwrite64K)->UseRealTime()->MinTime(2.0);

void BM_PlainPread64K(benchmark::State &state) {
    const std::string path = g_dir + "/plain_read";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    std::vector<char> data = record_bytes(4);
    // Fills the whole 4 MiB first, so that every pread below can return a full record.
    for (int i = 0; i < kBatch; ++i) {
        if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(i * kRecord)) != static_cast<ssize_t>(kRecord)) {
            state.SkipWithError("pwrite failed");
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // A fresh buffer per read, as the heap hands out.
            char *out = static_cast<char *>(malloc(kRecord));
            if (pread(fd, out, kRecord, static_cast<off_t>(i * kRecord)) != static_cast<ssize_t>(kRecord)) {
                state.SkipWithError("pread failed");
            }
            benchmark::DoNotOptimize(out);
            free(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kRecord));
    ::close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PlainPread64K)->UseRealTime()->MinTime(2.0);

// Stores of 100-byte records: each allocation writes the free list, the record's block and the
// header. Counters: bytes and writes per store.
void BM_HeapSmallStores(benchmark::State &state) {
    Heap h;
    if (!ok(h.open("small"), state)) return;
    const std::vector<char> data = record_bytes(5);
    // The baselines are read after the heap is open, which keeps the writes of creating and
    // opening it out of the per-store figures.
    const int64_t bytes_before = trm_disk_heap_stats_get(h.heap->stats, TRM_DISK_HEAP_STAT_WRITE_BYTES);
    const int64_t writes_before = trm_disk_heap_stats_get(h.heap->stats, TRM_DISK_HEAP_STAT_WRITES);
    for (auto _ : state) {
        uint64_t address = 0;
        // Only the first 100 bytes of the buffer are stored. Nothing is deleted here, so the heap
        // keeps growing through the run.
        if (!ok(trm_disk_heap_store(h.heap, nullptr, data.data(), 100, 0, &address), state)) return;
    }
    const double stores = static_cast<double>(state.iterations());
    state.counters["stores_per_s"] = benchmark::Counter(stores, benchmark::Counter::kIsRate);
    // If 1,000 stores raised the byte counter by 9,000,000, this would show 9,000 bytes a store.
    state.counters["bytes_per_store"] =
        static_cast<double>(trm_disk_heap_stats_get(h.heap->stats, TRM_DISK_HEAP_STAT_WRITE_BYTES) - bytes_before) /
        stores;
    state.counters["writes_per_store"] =
        static_cast<double>(trm_disk_heap_stats_get(h.heap->stats, TRM_DISK_HEAP_STAT_WRITES) - writes_before) / stores;
}
BENCHMARK(BM_HeapSmallStores)->UseRealTime()->MinTime(2.0);

// A repair of a 128 MiB heap full of 64 KiB records, stepped by 1 or 2
// threads 64 blocks at a time.
Heap *g_repair_heap = nullptr;

void BM_HeapRepairScan(benchmark::State &state) {
    // A reference to the global, so that the heap built on the first call is found again by later
    // ones. The library calls this function several times, for each thread count and while it
    // settles the iteration count, and filling 128 MiB each time would be slow.
    Heap *&shared = g_repair_heap;
    if (shared == nullptr) {
        shared = new Heap;
        if (!ok(shared->open("repair"), state)) return;
        const std::vector<char> data = record_bytes(6);
        // The limit is on the size of the file, not on the bytes stored, and is tested before each
        // store, so the last store may carry the file past 128 MiB.
        while (shared->heap->file_size < 128ull * 1024 * 1024) {
            uint64_t address = 0;
            if (!ok(trm_disk_heap_store(shared->heap, nullptr, data.data(), data.size(), 0, &address), state)) return;
        }
    }
    const int threads = static_cast<int>(state.range(0));
    uint64_t scanned = 0;
    for (auto _ : state) {
        // Every iteration runs a whole repair of its own: create, start, step until done, read the
        // progress, finalise, destroy. The heap itself is kept for the next one.
        trm_disk_heap_repair_t *repair = trm_disk_heap_repair_create(shared->heap, nullptr, nullptr, nullptr, nullptr);
        if (!ok(trm_disk_heap_repair_start(repair, true, nullptr), state)) return;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([repair] {
                bool no_segment = false;
                // A true result ends the worker. When there was no segment to take but the scan is
                // not over, the worker yields and asks again instead of quitting.
                while (!trm_disk_heap_repair_step(repair, 64, nullptr, &no_segment)) {
                    if (no_segment) std::this_thread::yield();
                }
            });
        }
        // All workers must be done before the progress is read and the repair is finalised and
        // destroyed, as they share the one repair object.
        for (std::thread &w : workers) w.join();
        uint64_t position = 0;
        uint64_t remaining = 0;
        trm_disk_heap_repair_get_progress(repair, &position, &remaining);
        // The position includes the file header, which is taken off so that the header does not
        // count as scanned bytes.
        scanned += position - TRM_DISK_HEAP_HEADER_SIZE;
        if (!ok(trm_disk_heap_repair_finalise(repair, nullptr), state)) return;
        trm_disk_heap_repair_destroy(repair);
    }
    state.SetBytesProcessed(static_cast<int64_t>(scanned));
}
BENCHMARK(BM_HeapRepairScan)->Arg(1)->Arg(2)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    file_initialise();
    trm_thread_package_initialise();
    g_dir = trelmoor_bench::make_temp_dir("disk_heap_bench");
    if (g_dir.empty()) return 1;
    trelmoor_bench::run_benchmarks(argc, argv);
    // Has to come before rmdir, since the Heap destructor is what deletes the repair file. If the
    // repair benchmark was filtered out the pointer is null and the delete does nothing.
    delete g_repair_heap;
    rmdir(g_dir.c_str());
    return 0;
}
