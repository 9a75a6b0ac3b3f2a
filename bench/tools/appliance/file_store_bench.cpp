// appliance_file_store_bench: what the appliance's start pays to find the files of its share
// it cannot serve (FileStore::unservable_files), for range(0) files whose maps hold 16 extents
// of 64 MiB each, as the pieces of a 1 GiB image do; what one write of a piece costs the
// appliance's maps, a first write or a second one under the same name; and what one read of a
// piece costs them. The maps of the start's
// check are read from the page cache (they were just written). The share and its maps live in
// TMPDIR when it is set (a disk, where each sync costs what it costs there), else in /dev/shm,
// else in /tmp. The "files" counter is files checked per second.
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
    std::string base = tmp && *tmp ? tmp : fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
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

// What the appliance does for one write of a piece by the plug-in, as its requests arrive: the
// writer's marker made, the piece opened and cut to length 0, range(0) BLOBs held and reported,
// the piece closed, the marker removed (the commit's last step). With range(1) 1 the piece is
// written again each time (it keeps its last copy until the marker goes); with 0 each write is
// of a new piece, removed after it. The directory is synced at each durable step, as on a real
// disk; the maps live where bench_directory puts them.
void PieceWrite(benchmark::State &state) {
    const auto blobs = static_cast<int>(state.range(0));
    const bool again = state.range(1) != 0;
    const std::string dir = bench_directory();
    const std::string share = dir + "/shares/db2";
    fs::create_directories(share + "/image");
    const std::string piece = share + "/image/001";
    FileStore store(share, dir);
    const auto give_back = [](const std::string &) { return 0; };
    char tag[33];
    uint64_t round = 0;
    const auto write = [&] {
        uint64_t marker = 0, handle = 0;
        const std::string marker_path = share + "/image/.001.1-" + std::to_string(round) + ".partial";
        bool done = store.open(marker_path, 0x02 | 0x08 | 0x04, 0600, marker) == 0 && store.close(marker) == 0 &&
                    store.open(piece, 0x02 | 0x08, 0600, handle) == 0 && store.truncate(piece, 0) == 0;
        for (int b = 0; done && b < blobs; ++b) {
            std::snprintf(tag, sizeof tag, "%016llX%016X", static_cast<unsigned long long>(round), b);
            done = store.hold(handle, tag) == 0 && store.report(handle, b * kExtent, tag, 0, kExtent) == 0;
        }
        done = done && store.close(handle, give_back) == 0 && store.remove(marker_path, give_back) == 0;
        ++round;
        return done;
    };
    if (again && !write()) state.SkipWithError("the first copy could not be written");
    for (auto _ : state) {
        if (!write() || (!again && store.remove(piece, give_back) != 0)) {
            state.SkipWithError("a write failed");
            break;
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(PieceWrite)->Args({1, 1})->Args({1, 0})->Args({16, 1})->Args({16, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// What a restore of one piece costs the appliance's maps, as its requests arrive: the piece
// opened for reading, the extent of each of its range(0) BLOBs asked for once (the plug-in keeps
// the last answer), the piece closed. A reader keeps the copy it opened, its map and the tags
// it holds, until it closes.
void PieceRead(benchmark::State &state) {
    const auto blobs = static_cast<int>(state.range(0));
    const std::string dir = bench_directory();
    const std::string share = dir + "/shares/db2";
    fs::create_directories(share + "/image");
    const std::string piece = share + "/image/001";
    FileStore store(share, dir);
    std::map<std::string, uint32_t> held;
    std::vector<FileStore::Extent> extents;
    char tag[33];
    for (int b = 0; b < blobs; ++b) {
        std::snprintf(tag, sizeof tag, "%016X%016X", 7, b);
        held[tag] = 1;
        extents.push_back({b * kExtent, kExtent, tag, 0});
    }
    if (store.adopt(piece, blobs * kExtent, held, extents) != 0) {
        state.SkipWithError("the piece could not be made");
        return;
    }
    std::string found;
    uint64_t blob_offset = 0, length = 0;
    for (auto _ : state) {
        uint64_t handle = 0;
        bool done = store.open(piece, 0x01, 0600, handle) == 0;
        for (int b = 0; done && b < blobs; ++b)
            done = store.extent(handle, b * kExtent, found, blob_offset, length) == 0 && length == kExtent;
        if (!done || store.close(handle) != 0) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(PieceRead)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
