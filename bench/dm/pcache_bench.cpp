// pcache_bench: write-back and load rates of the page cache over one shadow file, with the
// file client's geometry (256 KiB pages, 128 of them, 32 I/O blocks).
//
//   write-back async  fill each page, mark it dirty, submit its write-back, release it; the
//                     cache collects the transfers as it reuses pages; a final synchronous
//                     flush and fsync end the run
//   write-back sync   the same with each write-back made synchronously
//   load async        read the file back page by page with read-ahead of 16 pages
//   load sync         read it back with one synchronous read per page
// Before each load the file's cached pages are dropped (posix_fadvise), so a file on disk
// is read from disk; on tmpfs that changes nothing. Every loaded page is checked.
//
// Usage: pcache_bench [directory [size in MiB [runs]]]; defaults: /dev/shm when it has room
// (else TMPDIR or /tmp), 1024 MiB, 3 runs. Prints the best and median of the runs, the peak
// resident memory of the process and the load average.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "bench/bench_files.h"
#include "dm/inc/file_io.h"
#include "dm/inc/pcache.h"
#include "dm/inc/pthread_locks.h"
#include "dm/inc/util.h"

namespace {

constexpr const char *kProgram = "pcache_bench";
constexpr int kPageSize = 262144;
constexpr int kPages = 128;
constexpr int kAioBlocks = kPages / 4;
constexpr int kReadAhead = 16;

using Clock = std::chrono::steady_clock;

uint64_t stamp(int64_t off) { return static_cast<uint64_t>(off) * 0x9E3779B97F4A7C15ull; }

double write_back(pcache_t *pc, file_t *f, uint64_t size, bool sync) {
    const int flags = sync ? PCACHE_SYNC : 0;
    const auto start = Clock::now();
    for (int64_t off = 0; off < static_cast<int64_t>(size); off += kPageSize) {
        // Nothing to read: the page is about to be overwritten whole.
        pcache_ent_t *p = pcache_get_page(pc, f, off, 0, 1, PCACHE_SYNC);
        if (!p) kestran::bench::fail(kProgram, "no page");
        memset(p->data, static_cast<int>(off / kPageSize), kPageSize);
        const uint64_t s = stamp(off);
        memcpy(p->data, &s, sizeof s);
        p->usz = kPageSize;
        pcache_dirty(pc, p, 0);
        ost_mutex_unlock(&p->mutex);
        if (pcache_put_page(pc, p, flags, 0) < 0) kestran::bench::fail(kProgram, "write-back");
        ost_mutex_lock(&p->mutex);
        pcache_freepg(pc, p, 0);
        ost_mutex_unlock(&p->mutex);
    }
    if (pcache_flush(pc, nullptr, PCACHE_SYNC) < 0) kestran::bench::fail(kProgram, "flush");
    if (file_io_sync(f) != 0) kestran::bench::fail(kProgram, "fsync");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (f->error) kestran::bench::fail(kProgram, "write-back failed: " + std::string(lib_err_name(f->error)));
    return seconds;
}

double load(pcache_t *pc, file_t *f, uint64_t size, bool sync) {
    posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
    const auto start = Clock::now();
    for (int64_t off = 0; off < static_cast<int64_t>(size); off += kPageSize) {
        pcache_ent_t *p = sync ? pcache_get_page(pc, f, off, kPageSize, 1, PCACHE_SYNC)
                               : pcache_get_page_ra(pc, f, off, 1, kReadAhead, 0);
        if (!p) kestran::bench::fail(kProgram, "no page");
        pcache_iodone(pc, p);
        uint64_t s;
        memcpy(&s, p->data, sizeof s);
        if (p->usz != kPageSize || s != stamp(off) || p->data[kPageSize - 1] != static_cast<uint8_t>(off / kPageSize))
            kestran::bench::fail(kProgram, "wrong bytes at " + std::to_string(off));
        pcache_freepg(pc, p, 0);
        ost_mutex_unlock(&p->mutex);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Drops every page of the file from the cache, so the next run starts cold.
void forget(pcache_t *pc, file_t *f) {
    if (pcache_flush_file(f, pcache_free, PCACHE_SYNC) < 0) kestran::bench::fail(kProgram, "forget");
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const uint64_t size = mib << 20;
    const std::string base = kestran::bench::work_directory(argc > 1 && argv[1][0] ? argv[1] : nullptr, size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    if (file_io_set_shadow_root((dir + "/dm").c_str()) != 0) kestran::bench::fail(kProgram, "shadow root");

    int err = 0;
    file_t *f = file_io_open(0, O_RDWR | O_CREAT, &err);
    if (!f) kestran::bench::fail(kProgram, std::string("open: ") + lib_err_name(err));
    unlink(f->name);   // as the file client does: the name goes, the descriptor keeps the data
    pcache_t *pc = pcache_init(nullptr, kPageSize, kPages, kAioBlocks, &err);
    if (!pc) kestran::bench::fail(kProgram, std::string("pcache_init: ") + lib_err_name(err));

    struct statfs fs {};
    statfs(dir.c_str(), &fs);
    std::printf("page cache over a %llu MiB shadow file in %s (%s), %d pages of %d KiB, %d I/O blocks, "
                "%d runs\n",
                static_cast<unsigned long long>(mib), base.c_str(), fs.f_type == 0x01021994 ? "tmpfs" : "disk",
                kPages, kPageSize / 1024, kAioBlocks, runs);

    struct Mode {
        const char *name;
        bool writing;
        bool sync;
    };
    const Mode modes[] = {{"write-back async", true, false}, {"write-back sync", true, true},
                          {"load async (read-ahead 16)", false, false}, {"load sync", false, true}};
    for (const Mode &m : modes) {
        std::vector<double> seconds;
        for (int r = 0; r < runs; ++r) {
            seconds.push_back(m.writing ? write_back(pc, f, size, m.sync) : load(pc, f, size, m.sync));
            forget(pc, f);
        }
        kestran::bench::print_rates(m.name, 28, static_cast<double>(mib), seconds);
    }

    if (pcache_cleanup(pc, 1) != 0) kestran::bench::fail(kProgram, "cleanup");
    file_io_close(f);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    double load_avg[3] = {};
    getloadavg(load_avg, 3);
    std::printf("  peak resident memory %ld KiB; load average %.2f %.2f %.2f on %ld cores\n", usage.ru_maxrss,
                load_avg[0], load_avg[1], load_avg[2], sysconf(_SC_NPROCESSORS_ONLN));
    rmdir((dir + "/dm").c_str());   // the shadow file's name went at the start
    rmdir(dir.c_str());
    return 0;
}
