// db2vtool_bench [MiB] [directory]: backs up a generated file as an image through the
// stand-in plug-in with the real db2vtool program, restores it, checks the bytes, and
// prints MiB/s for both, beside a plain local copy with the same buffer size as a
// reference. The stand-in keeps its objects in files, so with the files in memory
// (/dev/shm when it has room) the figures show the utility's own overhead.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t BUFFER = 16384;
constexpr const char *kProgram = "db2vtool_bench";
using kestran::bench::same;

[[noreturn]] void fail(const std::string &what) { kestran::bench::fail(kProgram, what); }

double run(const std::vector<std::string> &args, const std::string &root) {
    return kestran::bench::run_program(kProgram, args, {"STANDIN_PLUGIN_ROOT=" + root}, "STANDIN_PLUGIN_").seconds;
}

double copy(const std::string &from, const std::string &to) {
    const auto start = Clock::now();
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) fail("open for copy");
    auto buffer = std::make_unique<char[]>(BUFFER);
    for (;;) {
        ssize_t n = ::read(in, buffer.get(), BUFFER);
        if (n < 0) fail("read " + from);
        if (n == 0) break;
        if (::write(out, buffer.get(), static_cast<size_t>(n)) != n) fail("write " + to);
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    // source, stored object, restored copy, reference copy
    const std::string base = kestran::bench::work_directory(argc > 2 ? argv[2] : nullptr, 4 * size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    const std::string source = dir + "/source", root = dir + "/appliance", restored = dir + "/restored";

    kestran::bench::generate(kProgram, source, size);
    const std::string ts = "20240101120000";
    const std::vector<std::string> backup_args{DB2VTOOL_PROGRAM, "-l", STANDIN_PLUGIN, "-a", "BENCH", "-i", "inst",
                                               "-t", "full", "backup", "images", ts, "-x", source};
    const std::vector<std::string> restore_args{DB2VTOOL_PROGRAM, "-l", STANDIN_PLUGIN, "-a", "BENCH", "-i", "inst",
                                                "restore", "images", ts, "-d", restored};
    // Several rounds: the first pays for fresh pages in the file system; best and median
    // are printed.
    constexpr int ROUNDS = 3;
    std::vector<double> backup, restore, reference;
    bool ok = true;
    for (int round = 0; round < ROUNDS; ++round) {
        backup.push_back(run(backup_args, root));
        restore.push_back(run(restore_args, root));
        ok = ok && same(kProgram, source, restored + "/1");
        reference.push_back(copy(source, dir + "/reference"));
    }
    fs::remove_all(dir);

    const double m = static_cast<double>(size) / (1 << 20);
    auto line = [m](const char *what, const std::vector<double> &t) { kestran::bench::print_rates(what, 40, m, t); };
    std::printf("db2vtool through the stand-in plug-in: %llu MiB in %s, 16 KiB per call, %d rounds\n",
                static_cast<unsigned long long>(mib), base.c_str(), ROUNDS);
    line("backup (image of one piece)", backup);
    line("restore (image of one piece)", restore);
    line("reference: local copy, 16 KiB buffers", reference);
    if (!ok) std::printf("  RESTORED BYTES DIFFER\n");
    return ok ? 0 : 1;
}
