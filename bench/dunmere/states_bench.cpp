// Two figures of the store engine's base (a program printing figures):
// - the latency of writing a pool's states (356 bytes, written to the backup and then to the
//   file, each a temporary file written and data synced, renamed over the old one, the
//   directory synced), median and 99th percentile, beside one such replacement alone (the file
//   without its backup) and beside rewriting the same bytes in place with a data sync;
// - a 512 KiB read of a disk array through its counted wrapper beside the direct call (page
//   cache warm), and the wrapper's overhead.
// Usage: dun_states_bench [directory]   (default: the temporary directory; use a real disk)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
    return samples[at];
}

void states_write(const std::string &directory) {
    constexpr int kWrites = 400;
    const std::string admin = directory + "/admin";
    for (const std::string &made : {admin, directory + "/backup", directory + "/backup/admin"}) {
        mkdir(made.c_str(), 0700);
    }
    const std::string path = admin + "/states.dat";
    dun_states_t *states = dun_states_create();
    std::vector<double> with_backup;
    std::vector<double> replaced;
    std::vector<double> in_place;
    std::vector<uint8_t> bytes(dun_states_get_serialised_size(states), 0x5A);
    const std::string alone = admin + "/alone.dat";
    const std::string other = admin + "/in_place.dat";
    for (int i = 0; i < kWrites; ++i) {
        // In turn, so that all three see the same disk.
        dun_states_next_blob_sequence_number(states);
        Clock::time_point start = Clock::now();
        dun_bench_check(dun_states_write_file(states, nullptr, nullptr, path.c_str(), false), "states write");
        with_backup.push_back(micros_since(start));
        int64_t written = 0;
        start = Clock::now();
        dun_bench_check(dun_wrapper_file_replace(nullptr, nullptr, 1, alone.c_str(), FILE_BINARY, bytes.data(),
                                                 bytes.size(), &written),
                        "replacement");
        replaced.push_back(micros_since(start));
        start = Clock::now();
        dun_bench_check(dun_wrapper_file_create_write(nullptr, nullptr, 1, other.c_str(), FILE_BINARY | FILE_TRUNC, bytes.data(),
                                           bytes.size(), &written),
              "in-place write");
        in_place.push_back(micros_since(start));
    }
    dun_states_destroy(states);
    printf("states write, %zu bytes, %d writes in %s\n", bytes.size(), kWrites, directory.c_str());
    printf("  backup and file, each replaced and synced:          p50 %8.1f us  p99 %8.1f us\n",
           percentile(with_backup, 0.50), percentile(with_backup, 0.99));
    printf("  one file: temporary, data sync, rename, dir sync:   p50 %8.1f us  p99 %8.1f us\n",
           percentile(replaced, 0.50), percentile(replaced, 0.99));
    printf("  in place with data sync:                            p50 %8.1f us  p99 %8.1f us\n",
           percentile(in_place, 0.50), percentile(in_place, 0.99));
}

void wrapped_read(const std::string &directory) {
    constexpr uint32_t kBlock = 512;
    constexpr uint64_t kBlocks = 1024;   // 512 KiB
    constexpr int kReads = 20000;
    const std::string name = directory + "/read_array";
    trm_disk_array_t *array = nullptr;
    bool created = false;
    dun_bench_check(dun_wrapper_disk_array_open(nullptr, nullptr, &array, nullptr, name.c_str(), ".dat", 1, 1, kBlock, 0, false,
                                      &created),
          "open");
    std::vector<char> data(kBlocks * kBlock, 'r');
    uint64_t grown = 0;
    dun_bench_check(dun_wrapper_disk_array_write_blocks(nullptr, nullptr, array, data.data(), 0, kBlocks, &grown), "write");
    dun_statistics_t *statistics = dun_statistics_create();
    iostat_t record;
    iostat_init(&record);
    std::vector<double> direct;
    std::vector<double> wrapped;
    bool short_read = false;
    auto time_direct = [&] {
        const Clock::time_point start = Clock::now();
        dun_bench_check(trm_disk_array_read_blocks(array, &record, 0, kBlocks, &short_read, data.data(), nullptr), "read");
        direct.push_back(micros_since(start));
    };
    auto time_wrapped = [&] {
        const Clock::time_point start = Clock::now();
        dun_bench_check(dun_wrapper_disk_array_read_blocks(statistics, nullptr, array, &short_read, data.data(), 0, kBlocks),
              "wrapped read");
        wrapped.push_back(micros_since(start));
    };
    // One call of each in turn, each going first half of the time, so that drift and cache
    // effects fall on both alike.
    for (int i = 0; i < kReads; ++i) {
        if (i % 2 == 0) {
            time_direct();
            time_wrapped();
        } else {
            time_wrapped();
            time_direct();
        }
    }
    const double d = percentile(direct, 0.5);
    const double w = percentile(wrapped, 0.5);
    printf("512 KiB disk-array read, page cache warm (median of %d reads each)\n", kReads);
    printf("  direct call:      %8.2f us  (%.0f MB/s)\n", d, kBlocks * kBlock / d);
    printf("  counted wrapper:  %8.2f us  (%.0f MB/s)\n", w, kBlocks * kBlock / w);
    printf("  overhead:         %+8.2f %%\n", (w - d) / d * 100.0);
    iostat_fini(&record);
    dun_statistics_destroy(statistics);
    dun_bench_check(dun_wrapper_disk_array_close(nullptr, nullptr, array), "close");
    dun_bench_check(dun_wrapper_disk_array_delete(nullptr, nullptr, name.c_str(), ".dat", 1), "delete");
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();

    std::string directory = dun_bench_base_directory(argc, argv);
    directory += "/dun_states_bench." + std::to_string(getpid());
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }
    states_write(directory);
    wrapped_read(directory);
    kestran::test::remove_tree(directory);
    return 0;
}
