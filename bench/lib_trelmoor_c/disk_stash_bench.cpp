// Disk stash and its neighbours: commit latency (p50/p99) with 1, 8 and 64 blocks of 4 KiB on
// /tmp beside one 4 KiB write with fdatasync; allocate/free pairs per second; cache-library
// reference/release pairs per second at 1 M entries; array file queue MB/s of 1 MiB writes
// over 1 and 4 files (each batch ends with a sync of every file).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_array_file.h"
#include "lib_trelmoor_c/trm_array_file_queue.h"
#include "lib_trelmoor_c/trm_cache_lib.h"
#include "lib_trelmoor_c/trm_disk_stash.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

std::string g_dir;
// Created in main before the benchmarks run and destroyed after them, so the stash and queue calls
// can all share it.
log_t *g_log = nullptr;

// Consumes the error: the text is passed on first, then the error is freed. A false result means
// the benchmark is marked as failed, and the caller must leave its loop or return.
bool ok(errstack_t *error, benchmark::State &state) {
    if (error == nullptr) {
        return true;
    }
    state.SkipWithError(es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

// Sorts the caller's samples in place, so their time order is lost. With 50 samples, p50 is the
// one at index 25 and p99 the one at index 50 * 99 / 100 = 49, the slowest. Without samples no
// counters are set, which also avoids indexing an empty vector.
void report_percentiles(benchmark::State &state, std::vector<double> &micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Owns the stash and the two blocks that opening it hands out, and removes the stash's files when
// it goes out of scope.
struct Stash {
    trm_disk_stash_t *stash = nullptr;
    block_t *user = nullptr;
    block_t *journal = nullptr;
    std::string name;

    errstack_t *open(const std::string &stash_name) {
        name = stash_name;
        std::string header(84, '\0');
        block_t user_header;
        // The block is set over the string's bytes, so header has to stay alive and unchanged
        // until the create call below has returned.
        block_set(&user_header, header.data(), header.size());
        uint64_t size = 0;
        if (errstack_t *error = trm_disk_stash_create(nullptr, nullptr, name.c_str(), &user_header, 4096, 10, 10,
                                                      nullptr, &size, g_log)) {
            return error;
        }
        // Outputs the open call fills in; the benchmark has no use for them, as the stash was made
        // just above.
        bool existed = false, used = false;
        return trm_disk_stash_open(nullptr, name.c_str(), false, 100, 0, name.c_str(), nullptr, g_log, &stash, &user,
                                   &existed, &used, &journal);
    }
    ~Stash() {
        // The stash is closed before the user and journal blocks are freed. Each pointer is tested
        // because open may have failed before setting it.
        if (stash != nullptr) trm_disk_stash_close_and_delete(stash, nullptr, g_log);
        if (user != nullptr) block_destroy(user);
        if (journal != nullptr) block_destroy(journal);
    }
};

// Measures whole commits that rewrite the same n blocks each time. A commit follows a fixed order:
// prepare for n blocks, fill the user header and the n slots, then write.
void BM_StashCommit(benchmark::State &state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    Stash s;
    if (!ok(s.open(g_dir + "/commit" + std::to_string(n)), state)) {
        return;
    }
    // The blocks are allocated once, outside the loop, so allocation is not part of the latency.
    std::vector<uint64_t> blocks(n);
    for (uint64_t &b : blocks) {
        if (!ok(trm_disk_stash_allocate(s.stash, &b), state)) return;
    }
    std::vector<double> micros;
    uint64_t round = 0;
    for (auto _ : state) {
        // The clock starts before the prepare step, so a sample covers filling the buffers as well
        // as the write.
        const auto start = std::chrono::steady_clock::now();
        trm_disk_stash_prepare_write(s.stash, n);
        block_t view;
        trm_disk_stash_get_user_header(s.stash, &view);
        // The round number goes into the first 8 of the header's 84 bytes, so the header differs
        // from one commit to the next.
        memcpy(block_get_address(&view), &round, 8);
        for (uint64_t k = 0; k < n; ++k) {
            // Slot k of this commit is tied to block number blocks[k], and view is pointed at the
            // slot's memory. The slots used are 0 to n - 1, matching the count given to the
            // prepare call.
            trm_disk_stash_user_block_slot(s.stash, k, blocks[k], &view);
            // memset keeps only the low byte of the value: round 255 with k = 1 gives 256, which
            // fills with 0. Consecutive rounds therefore always write different contents to a
            // block.
            memset(block_get_address(&view), static_cast<int>(round + k), block_get_length(&view));
        }
        if (!ok(trm_disk_stash_write(s.stash, nullptr, g_log), state)) return;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        ++round;
    }
    // Counts user blocks only: with n = 8, a commit is 32,768 bytes, whatever else it writes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 4096));
    report_percentiles(state, micros);
}
BENCHMARK(BM_StashCommit)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->MinTime(2.0);

// The floor under a commit: one 4 KiB write and its fdatasync.
void BM_WriteAndSync4K(benchmark::State &state) {
    const std::string path = g_dir + "/sync";
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    std::vector<char> page(4096, 'p');
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The write goes to offset 0 each time, so after the first one the file no longer grows.
        // The sync is reached only when all 4,096 bytes were written.
        if (pwrite(fd, page.data(), page.size(), 0) != 4096 || fdatasync(fd) != 0) {
            state.SkipWithError("write or sync failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    close(fd);
    unlink(path.c_str());
    report_percentiles(state, micros);
}
BENCHMARK(BM_WriteAndSync4K)->UseRealTime()->MinTime(2.0);

// Pairs through the main list, and through a spill and a drain every few hundred pairs.
void BM_AllocateFreePairs(benchmark::State &state) {
    Stash s;
    if (!ok(s.open(g_dir + "/pairs"), state)) {
        return;
    }
    const uint64_t batch = static_cast<uint64_t>(state.range(0));
    // Sized before the loop, so the vector's own allocation is not timed.
    std::vector<uint64_t> held(batch);
    for (auto _ : state) {
        for (uint64_t &b : held) {
            trm_disk_stash_allocate(s.stash, &b);
        }
        // Frees start only once the whole batch is held, so with a batch of 1,000 that many blocks
        // are out at the same time, while a batch of 1 takes and returns a single block.
        for (uint64_t b : held) {
            trm_disk_stash_free(s.stash, b);
        }
    }
    // An item is one allocate and free pair, so an iteration with a batch of 1,000 counts 1,000
    // items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_AllocateFreePairs)->Arg(1)->Arg(1000)->UseRealTime();

void BM_CacheReferenceRelease(benchmark::State &state) {
    const uint64_t entries = 1000000;
    trm_cache_lib_t *cache = trm_cache_lib_create(true, 0, entries, entries);
    // All entries share this one address, as only the lookup matters. Being static, it outlives
    // the cache.
    static char item;
    for (uint64_t key = 1; key <= entries; ++key) {
        trm_cache_lib_add(cache, key, &item);
    }
    std::mt19937_64 random(7);
    // The keys are drawn ahead of time so that the random generator is not timed. The count must
    // stay a power of two for the mask in the loop.
    std::vector<uint64_t> keys(1 << 16);
    for (uint64_t &k : keys) {
        // Gives 1 to 1,000,000, exactly the range of keys added above, so every lookup is for a
        // key that was put in.
        k = 1 + random() % entries;
    }
    size_t i = 0;
    for (auto _ : state) {
        trm_cache_lib_reference_t *reference = nullptr;
        // The mask is 65,535, so i = 65,536 wraps round to the first key again.
        trm_cache_lib_get_reference(cache, keys[i++ & (keys.size() - 1)], &reference);
        trm_cache_lib_release(reference);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    trm_cache_lib_destroy(cache);
}
BENCHMARK(BM_CacheReferenceRelease)->UseRealTime();

// 64 MiB a batch in 1 MiB writes spread over the files, one worker a file, then a sync of each.
void BM_QueueWrites(benchmark::State &state) {
    const uint64_t files = static_cast<uint64_t>(state.range(0));
    constexpr uint64_t kWrite = 1 << 20;
    constexpr uint64_t kBatch = 64;
    trm_array_file_queue_t *queue = nullptr;
    if (!ok(trm_array_file_queue_create(g_log, static_cast<uint32_t>(files), "bench", &queue), state)) {
        return;
    }
    std::vector<trm_array_file_t *> members;
    for (uint64_t f = 0; f < files; ++f) {
        const std::string path = g_dir + "/queue" + std::to_string(f);
        trm_array_file_t *file = nullptr;
        if (!ok(trm_array_file_create_file(nullptr, path.c_str(), 4096, 0, nullptr, g_log), state) ||
            !ok(trm_array_file_create(path.c_str(), 4096, false, true, nullptr, &file), state) ||
            !ok(trm_array_file_reserve(file, nullptr, kBatch * kWrite / 4096), state)) {
            return;
        }
        members.push_back(file);
    }
    std::vector<char> data(kWrite, 'q');
    for (auto _ : state) {
        // A new id for each batch ties its writes, its syncs and the wait together.
        const uint64_t id = trm_array_file_queue_next_id(queue);
        for (uint64_t w = 0; w < kBatch; ++w) {
            // Writes go round the files in turn. With 4 files, write 5 goes to file 5 % 4 = 1 at
            // block (5 / 4) * 256 = 256. They all read the same data buffer, which must not change
            // or go away before the wait returns.
            trm_array_file_queue_write(queue, id, members[w % files], nullptr, (w / files) * (kWrite / 4096), 0,
                                       data.data(), kWrite);
        }
        for (trm_array_file_t *file : members) {
            trm_array_file_queue_sync(queue, id, file);
        }
        // The wait is inside the timed loop, so the figure covers finished and synced writes, not
        // just queued ones. Errors from the batch come out here.
        if (!ok(trm_array_file_queue_wait(queue, id), state)) break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kWrite));
    // The queue goes first, so that no worker can still be using a file when the files are
    // destroyed.
    trm_array_file_queue_destroy(queue);
    for (trm_array_file_t *file : members) {
        // The path is fetched while the file object still exists, because it is needed for the
        // unlink after the object is destroyed. The rope is freed here once it has been used.
        rope_t *path = trm_array_file_get_path(file);
        errstack_t *ignored = trm_array_file_destroy(file, nullptr, nullptr);
        if (ignored != nullptr) es_destroy(ignored);
        unlink(rope_get_data(path));
        rope_destroy(path);
    }
}
BENCHMARK(BM_QueueWrites)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    file_initialise();
    trm_thread_package_initialise();
    g_dir = trelmoor_bench::make_temp_dir("disk_stash_bench");
    if (g_dir.empty()) return 1;
    g_log = log_create(nullptr, nullptr, nullptr);
    trelmoor_bench::run_benchmarks(argc, argv);
    log_destroy(g_log);
    // Works only on an empty directory, so it depends on every benchmark having removed its own
    // files.
    rmdir(g_dir.c_str());
    return 0;
}
