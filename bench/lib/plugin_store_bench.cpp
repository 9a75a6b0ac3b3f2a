// plugin_store_bench [MiB] [directory]: backs up a generated file as an image with the
// real db2vtool through the test plug-in (the shipped plug-in's objects with the store
// client double) against a test appliance served from this process, restores it, checks
// the bytes, and prints MiB/s for both with the peak resident memory of the db2vtool
// process (db2vtool and the plug-in it loaded). The double keeps BLOBs in files, so with
// the files in memory (/dev/shm when it has room) the figures show the plug-in's own
// overhead: management requests, caches and store glue. Run by hand; not part of CTest.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "tests/support/running_appliance.h"

namespace {

namespace fs = std::filesystem;
using kestran::bench::same;

constexpr const char *kProgram = "plugin_store_bench";

using Run = kestran::bench::ProgramRun;

Run run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env) {
    return kestran::bench::run_program(kProgram, args, extra_env);
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const std::string base = kestran::bench::work_directory(argc > 2 ? argv[2] : nullptr, 3 * size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    const std::string source = dir + "/source", small = dir + "/small", store = dir + "/store";
    fs::create_directories(store);
    kestran::bench::generate(kProgram, source, size);
    kestran::bench::generate(kProgram, small, 1 << 20);

    kestran::test::RunningAppliance appliance(kestran::test::RunningAppliance::without_client_identification());
    const std::string conf = dir + "/plugin.conf";
    kestran::test::write_file(conf, appliance.plugin_config("ERROR"));
    const std::vector<std::string> env{"HOME=" + dir, "ZEDA_DOUBLE_DIR=" + store};
    auto vtool = [&](std::vector<std::string> words) {
        std::vector<std::string> args{DB2VTOOL_PROGRAM, "-l", KESTRAN_ZDOUBLE_PLUGIN_PATH, "-c", conf, "-s",
                                      "benchhost", "-i", "inst", "-a", "BENCH"};
        args.insert(args.end(), words.begin(), words.end());
        return run(args, env);
    };

    constexpr int ROUNDS = 3;
    std::vector<double> backup, restore;
    long backup_peak = 0, restore_peak = 0;
    bool ok = true;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string ts = "2024010112000" + std::to_string(round);
        Run b = vtool({"backup", "images", ts, "-x", source});
        Run r = vtool({"restore", "images", ts, "-d", dir + "/restored"});
        backup.push_back(b.seconds);
        restore.push_back(r.seconds);
        backup_peak = std::max(backup_peak, b.peak_kib);
        restore_peak = std::max(restore_peak, r.peak_kib);
        ok = ok && same(kProgram, source, dir + "/restored/1");
        fs::remove_all(store);
        fs::create_directories(store);
    }
    Run tiny = vtool({"backup", "images", "20240201120000", "-x", small});
    fs::remove_all(dir);

    const double m = static_cast<double>(size) / (1 << 20);
    auto line = [m](const char *what, const std::vector<double> &t) { kestran::bench::print_rates(what, 44, m, t); };
    std::printf("db2vtool + test plug-in + test appliance + store double: %llu MiB in %s, %d rounds\n",
                static_cast<unsigned long long>(mib), base.c_str(), ROUNDS);
    line("backup (image of one piece)", backup);
    line("restore (image of one piece)", restore);
    std::printf("  peak resident memory of db2vtool with the plug-in: backup %ld KiB, restore %ld KiB,"
                " backup of 1 MiB %ld KiB\n",
                backup_peak, restore_peak, tiny.peak_kib);
    if (!ok) std::printf("  RESTORED BYTES DIFFER\n");
    return ok ? 0 : 1;
}
