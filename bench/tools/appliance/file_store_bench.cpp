// appliance_file_store_bench: what the appliance's start pays to find the files of its share
// it cannot serve (FileStore::unservable_files), for range(0) files whose maps hold 16 extents
// of 64 MiB each, as the pieces of a 1 GiB image do. The maps are read from the page cache
// (they were just written); the share and its maps live in /dev/shm when it has room, else in
// TMPDIR or /tmp. The "files" counter is files checked per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/appliance/file_store.h"

namespace {

namespace fs = std::filesystem;
using appliance::FileStore;

constexpr uint64_t kExtent = 64ull << 20;
constexpr int kExtents = 16;

std::string bench_directory() {
    std::error_code ec;
    const char *tmp = std::getenv("TMPDIR");
    std::string base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string path = base + "/kestran-file-store-bench.XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return path;
}

void StartCheck(benchmark::State &state) {
    const auto files = static_cast<size_t>(state.range(0));
    const std::string dir = bench_directory();
    const std::string share = dir + "/shares/db2";
    fs::create_directories(share);
    {
        FileStore store(share, dir);
        char tag[33];
        for (size_t i = 0; i < files; ++i) {
            // 100 files a directory, as the pieces of many images sit beside each other.
            const std::string path = share + "/image" + std::to_string(i / 100) + "/" + std::to_string(i % 100);
            std::map<std::string, uint32_t> held;
            std::vector<FileStore::Extent> extents;
            for (int e = 0; e < kExtents; ++e) {
                std::snprintf(tag, sizeof tag, "%016zX%016X", i, e);
                held[tag] = 1;
                extents.push_back({e * kExtent, kExtent, tag, 0});
            }
            if (store.adopt(path, kExtents * kExtent, held, extents) != 0) {
                std::fprintf(stderr, "cannot make %s\n", path.c_str());
                std::exit(1);
            }
        }
    }
    FileStore store(share, dir);
    size_t unservable = 0;
    for (auto _ : state) unservable += store.unservable_files().size();
    if (unservable != 0) state.SkipWithError("a file of the benchmark cannot be served");
    state.counters["files"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    fs::remove_all(dir);
}
BENCHMARK(StartCheck)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
