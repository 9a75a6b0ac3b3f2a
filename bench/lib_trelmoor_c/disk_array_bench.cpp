// Disk arrays on /tmp:
// - striped MB/s of 1 MiB writes and reads over 1, 4 and 8 files, through buffers (one call a
//   file, all files at once on the array file queue) and through block I/O (batches of 32
//   blocks on the calling thread); 4 KiB blocks, runs of 16 blocks; a 256 MiB region is
//   cycled, so after the first pass this is the page cache's speed;
// - buffered 1-block appends per second with direct I/O, each append writing its aligned chunk
//   with the head from the saved fix-up (512-byte blocks, 4 KiB chunks; and 4 KiB blocks).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array_buffer.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

std::string g_dir;
int g_serial = 0;

bool ok(errstack_t *error, benchmark::State &state) {
    if (error == nullptr) {
        return true;
    }
    state.SkipWithError(es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

struct Array {
    trm_disk_array_t *array = nullptr;
    std::string name;
    uint32_t files = 1;
    errstack_t *open(uint32_t file_count, uint64_t run, uint32_t block_size, bool direct) {
        files = file_count;
        name = g_dir + "/array" + std::to_string(++g_serial);
        bool changed = false;
        return trm_disk_array_open(&array, nullptr, name.c_str(), ".dat", file_count, 0, run, block_size, 0, direct,
                                   nullptr, &changed, nullptr);
    }
    ~Array() {
        if (array != nullptr) {
            if (errstack_t *ignored = trm_disk_array_close(array, nullptr, nullptr)) es_destroy(ignored);
            if (errstack_t *ignored = trm_disk_array_delete(name.c_str(), ".dat", files, nullptr, nullptr)) {
                es_destroy(ignored);
            }
        }
    }
};

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kWrite = 1 << 20;
constexpr uint64_t kBlocksPerWrite = kWrite / kBlock;
constexpr uint64_t kRegionWrites = 256;

// range(0): files; range(1): 1 through buffers, 0 through block I/O; range(2): 1 read, 0 write.
void BM_Striped(benchmark::State &state) {
    const auto files = static_cast<uint32_t>(state.range(0));
    const bool buffers = state.range(1) != 0;
    const bool reading = state.range(2) != 0;
    Array a;
    if (!ok(a.open(files, files == 1 ? 1 : 16, kBlock, false), state)) return;
    std::vector<char> data(kWrite, 'd');
    // The region written once, so reads and rewrites find it in place.
    for (uint64_t w = 0; w < kRegionWrites; ++w) {
        if (!ok(trm_disk_array_write_blocks(a.array, nullptr, w * kBlocksPerWrite, kBlocksPerWrite, data.data()), state))
            return;
    }
    uint64_t w = 0;
    for (auto _ : state) {
        const uint64_t first = (w++ % kRegionWrites) * kBlocksPerWrite;
        errstack_t *error = nullptr;
        if (buffers) {
            trm_disk_array_buffer_t *buffer =
                reading ? trm_disk_array_buffer_create_for_read(a.array, first, kBlocksPerWrite, 4096, 0)
                        : trm_disk_array_buffer_create(a.array, first, kBlocksPerWrite, 4096, 0);
            bool short_read = false;
            error = reading ? trm_disk_array_read_buffer(a.array, nullptr, buffer, &short_read)
                            : trm_disk_array_write_buffer(a.array, nullptr, buffer);
            trm_disk_array_buffer_destroy(buffer);
        } else if (reading) {
            bool short_read = false;
            error = trm_disk_array_read_blocks(a.array, nullptr, first, kBlocksPerWrite, &short_read, data.data(),
                                               nullptr);
        } else {
            error = trm_disk_array_write_blocks(a.array, nullptr, first, kBlocksPerWrite, data.data());
        }
        if (!ok(error, state)) break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
    state.SetLabel(std::string(buffers ? "buffers" : "blocks") + (reading ? " read" : " write"));
}
BENCHMARK(BM_Striped)
    ->ArgsProduct({{1, 4, 8}, {1, 0}, {0, 1}})
    ->UseRealTime()
    ->MinTime(1.0);

// range(0): block size.
void BM_BufferedAppendDirect(benchmark::State &state) {
    const auto block_size = static_cast<uint32_t>(state.range(0));
    Array a;
    if (!ok(a.open(1, 1, block_size, true), state)) return;
    trm_buffered_disk_array_t *object = trm_buffered_disk_array_create(a.array, 0, 4096);
    void *block = mem_aligned_alloc(block_size, 4096);
    memset(block, 'b', block_size);
    uint64_t next = 0;
    for (auto _ : state) {
        if (!ok(trm_buffered_disk_array_write_blocks(object, nullptr, 0, next++, 1, block), state)) break;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    mem_aligned_free(block);
    trm_buffered_disk_array_destroy(object);
}
BENCHMARK(BM_BufferedAppendDirect)->Arg(512)->Arg(4096)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    file_initialise();
    trm_thread_package_initialise();
    g_dir = trelmoor_bench::make_temp_dir("disk_array_bench");
    if (g_dir.empty()) return 1;
    trelmoor_bench::run_benchmarks(argc, argv);
    rmdir(g_dir.c_str());
    return 0;
}
