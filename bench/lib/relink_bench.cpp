// relink_bench [MiB] [directory] [rounds] [stops]: what an unclean stop of the test appliance costs
// the next backups, end to end: db2vtool and the shipped plug-in back up to kestran-appliance
// in a child process, whose store is a real pool. Generation 1 of a database image (MiB,
// default 1024; tests/support/sample_data.h) is backed up, the appliance stops and starts
// again, a small image opens the pool, an unrelated image F (a quarter of the size) is backed
// up, then generation 2 (about 3 % of its pages rewritten). Three ways, each on a new
// appliance:
//   clean     a clean stop;
//   unclean   a kill, with the index files put back as they were before generation 1 (what a
//             power cut leaves of the index writes since its last save), then the pool opened
//             and closed in this process, so that the appliance finds no unclean stop and does
//             not relink: generation 2 as it fared before the relink;
//   relinked  the same kill and index files; the appliance relinks at its open, F is backed up
//             while the relink runs, and generation 2 once the relink is done.
// It prints the bytes generation 2 sent each way (the plug-in's "Bytes actual_tx"), F's MB/s
// each way, and the relink's time a GiB stored. Then the scrub's cost to a backup: F backed up
// to a pool holding generation 1 with a fast cluster scrub running all the while
// (ScrubInterval 1) against a pool with none, alternately, best and median over the rounds
// (default 3). First of all, the stop and start figures: how long SIGTERM and SIGINT take to end
// the appliance during the relink, and what the start and its open of the pool take after an
// unclean and after a clean stop ("stops" as a fourth argument: those alone). The load average
// is printed before and after. Run by hand; never part of CTest.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/store_service.h"

namespace {

namespace fs = std::filesystem;
using kestran::test::RunningAppliance;

constexpr const char *kProgram = "relink_bench";
constexpr double MB = 1e6;

void write_image(const std::string &path, uint64_t size, int generation, uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !kestran::test::SampleImage(size, generation, seed).write(fd) || ::close(fd) != 0)
        kestran::bench::fail(kProgram, "write " + path);
}

// Seconds from "the blocklet index is relinked (N s)" in the appliance's log; 0 before it.
double relink_seconds(const std::string &appliance_dir) {
    const std::string log = kestran::test::read_file(appliance_dir + "/appliance.log");
    const std::string key = "the blocklet index is relinked (";
    const size_t at = log.rfind(key);
    return at == std::string::npos ? 0 : std::strtod(log.c_str() + at + key.size(), nullptr);
}

// One appliance's run; see the head of the file.
struct Way {
    uint64_t sent = 0;        // by generation 2
    double f_seconds = 0;     // F's backup
    double relink = 0;        // seconds, when it relinked
    uint64_t pool_bytes = 0;  // the pool's files after generation 1
};

class Bench {
public:
    Bench(const std::string &dir, uint64_t size) : dir_(dir), size_(size) {
        first_ = dir + "/generation1";
        second_ = dir + "/generation2";
        other_ = dir + "/other";
        small_ = dir + "/small";
        write_image(first_, size, 1, 11);
        write_image(second_, size, 2, 11);
        write_image(other_, size / 4, 1, 12);
        write_image(small_, 1 << 20, 1, 13);
    }

    enum class Stop { clean, unclean, relinked };

    Way run(Stop stop) {
        Way way;
        RunningAppliance appliance(RunningAppliance::in_child, {"mi_protocol=8"});
        const std::string pool = generation1(appliance, "DEBUG");
        way.pool_bytes = bytes_under(pool);
        if (stop == Stop::clean) {
            appliance.process().stop();
        } else {
            kill_with_the_index_before(appliance);
            if (stop == Stop::unclean) recover_here(pool);
        }
        appliance.restart();
        // A small backup opens the pool (and starts the relink), so that F's time is its own.
        backup("20240102110000", small_);
        way.f_seconds = backup("20240102120000", other_).seconds;
        if (stop == Stop::relinked) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
            while ((way.relink = relink_seconds(appliance.directory())) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        const std::string home = backup_home("20240103120000");
        run_backup(home, "20240103120000", second_);
        way.sent = db2vtool::test::plugin_bytes_sent(db2vtool::test::plugin_log_text(home));
        appliance.process().stop();
        return way;
    }

    // How long a stop signal takes to end the appliance during the relink, and what the start
    // costs: generation 1 in a new appliance, killed with the index files put back; each start
    // from there relinks from the start's open of the pool (recovering in the foreground), and
    // is ended by SIGTERM, then SIGINT, two seconds after the relink began. Then a start after
    // a clean stop. The start's figures are to the ready line, and the open's from its line in
    // appliance.log.
    struct Stops {
        double signal_seconds[2] = {0, 0};   // SIGTERM, SIGINT
        bool cut_relink[2] = {false, false}; // the relink had not finished when the signal came
        double start_unclean = 0, open_unclean = 0, start_clean = 0, open_clean = 0;
    };
    Stops stops() {
        Stops out;
        RunningAppliance appliance(RunningAppliance::in_child, {"mi_protocol=8"});
        const std::string log = appliance.directory() + "/appliance.log";
        generation1(appliance, "ERROR");
        kill_with_the_index_before(appliance);
        const int signals[2] = {SIGTERM, SIGINT};
        for (int i = 0; i < 2; ++i) {
            const size_t from = kestran::test::read_file(log).size();
            const auto starting = std::chrono::steady_clock::now();
            appliance.restart();
            if (i == 0) {
                out.start_unclean = seconds_since(starting);
                out.open_unclean = open_seconds(log, from);
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
            while (kestran::test::read_file(log).find("relinking the blocklet index", from) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));   // the moment: well inside the relink
            const auto stopping = std::chrono::steady_clock::now();
            ::kill(appliance.process().pid(), signals[i]);
            const int status = appliance.process().wait();
            out.signal_seconds[i] = seconds_since(stopping);
            out.cut_relink[i] = kestran::test::read_file(log).find(kRelinkedLine, from) == std::string::npos;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                kestran::bench::fail(kProgram, "the appliance ended with status " + std::to_string(status));
        }
        appliance.restart();
        appliance.process().stop();
        const size_t from = kestran::test::read_file(log).size();
        const auto starting = std::chrono::steady_clock::now();
        appliance.restart();
        out.start_clean = seconds_since(starting);
        out.open_clean = open_seconds(log, from);
        appliance.process().stop();
        return out;
    }

    // F's backup to a new pool that holds generation 1, with or without a fast cluster scrub
    // running all the while.
    double scrubbed(bool scrub) {
        RunningAppliance appliance(RunningAppliance::in_child,
                                   {"mi_protocol=8", scrub ? "store_pool_setting=ScrubInterval 1"
                                                           : "store_pool_setting=ScrubTypes 0"});
        conf_ = dir_ + "/plugin.conf";
        kestran::test::write_file(conf_, appliance.plugin_config("ERROR"));
        backup("20240101120000", first_);
        backup("20240102110000", small_);
        const double seconds = backup("20240102120000", other_).seconds;
        appliance.process().stop();
        return seconds;
    }

    uint64_t size() const { return size_; }

private:
    // Generation 1 backed up to the new appliance, whose index files as they were before it are
    // kept; the pool's directory.
    std::string generation1(RunningAppliance &appliance, const char *debug_level) {
        const std::string pool = appliance.directory() + "/pool/";
        fs::remove_all(dir_ + "/index-before");
        fs::copy(pool + "index", dir_ + "/index-before", fs::copy_options::recursive);
        conf_ = dir_ + "/plugin.conf";
        kestran::test::write_file(conf_, appliance.plugin_config(debug_level));
        backup("20240101120000", first_);
        return pool;
    }
    // A kill, and the index files put back as they were before generation 1: what a power cut
    // leaves of the index writes since its last save.
    void kill_with_the_index_before(RunningAppliance &appliance) {
        const std::string pool = appliance.directory() + "/pool/";
        appliance.process().kill();
        fs::remove_all(pool + "index");
        fs::copy(dir_ + "/index-before", pool + "index", fs::copy_options::recursive);
    }
    static constexpr const char *kRelinkedLine = "the blocklet index is relinked";
    static double seconds_since(std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }
    // Seconds from the start's "the pool is open (N s)" after `from`.
    static double open_seconds(const std::string &log, size_t from) {
        const std::string text = kestran::test::read_file(log);
        const std::string key = "the pool is open (";
        const size_t at = text.find(key, from);
        return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
    }
    static uint64_t bytes_under(const std::string &dir) {
        uint64_t total = 0;
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file(ec)) total += e.file_size(ec);
        return total;
    }

    // The recovery an appliance's open would run, here, and a clean close after it.
    static void recover_here(const std::string &pool) {
        log_t *log = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log, [](void *, int, const char *, const char *, const char *, const char *, int, const char *) {},
                         nullptr);
        dun_dunmere_t *open = nullptr;
        errstack_t *error = dun_pool_open(pool.c_str(), log, &open, nullptr);
        if (error == nullptr) error = dun_verify_after_open(open, true, log);
        if (open != nullptr) {
            error = es_keep_first(error, dun_dunmere_close(open, true, log));
            dun_dunmere_destroy(open);
        }
        log_destroy(log);
        if (error != nullptr) {
            std::fprintf(stderr, "%s: the recovery in this process failed: %s\n", kProgram,
                         es_text(error, ES_LAYOUT_ONE_LINE));
            std::exit(1);
        }
    }

    std::string backup_home(const std::string &timestamp) {
        const std::string home = dir_ + "/home-" + timestamp + "-" + std::to_string(++homes_);
        fs::create_directories(home);
        return home;
    }
    kestran::bench::ProgramRun run_backup(const std::string &home, const std::string &timestamp,
                                          const std::string &image) {
        std::vector<std::string> args{DB2VTOOL_PROGRAM, "-l", KESTRAN_PLUGIN_PATH, "-c", conf_, "-s", "benchhost",
                                      "-i", "inst", "-a", "BENCH", "backup", "images", timestamp, "-x", image};
        return kestran::bench::run_program(kProgram, args, {"HOME=" + home});
    }
    kestran::bench::ProgramRun backup(const std::string &timestamp, const std::string &image) {
        return run_backup(backup_home(timestamp), timestamp, image);
    }

    std::string dir_;
    uint64_t size_;
    std::string first_, second_, other_, small_, conf_;
    int homes_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string base = kestran::bench::work_directory(argc > 2 ? argv[2] : nullptr, 4 * size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    // The appliances' directories, and so their pools, beside the images.
    ::setenv("TMPDIR", base.c_str(), 1);
    appliance::start_store_libraries(kProgram);
    const std::string load_before = kestran::bench::load_average();
    Bench bench(dir, size);

    // "stops" as the fourth argument: the stop and start figures alone.
    const bool stops_only = argc > 4 && std::string(argv[4]) == "stops";
    const Bench::Stops stops = bench.stops();
    const std::string load_stops = kestran::bench::load_average();
    std::printf("%s: %llu MiB generation 1; load before %s, after the stops %s\n", kProgram,
                static_cast<unsigned long long>(mib), load_before.c_str(), load_stops.c_str());
    const char *names[2] = {"SIGTERM", "SIGINT"};
    for (int i = 0; i < 2; ++i) {
        std::printf("  %-7s during the relink: the appliance ended %.2f s after it%s\n", names[i],
                    stops.signal_seconds[i], stops.cut_relink[i] ? "" : " (the relink had finished)");
    }
    std::printf("  the start after an unclean stop: %.2f s to ready, of which the pool's open %.2f s\n",
                stops.start_unclean, stops.open_unclean);
    std::printf("  the start after a clean stop:    %.2f s to ready, of which the pool's open %.2f s\n",
                stops.start_clean, stops.open_clean);
    std::fflush(stdout);
    if (stops_only) {
        fs::remove_all(dir);
        appliance::stop_store_libraries();
        return 0;
    }
    const Way clean = bench.run(Bench::Stop::clean);
    const Way unclean = bench.run(Bench::Stop::unclean);
    const Way relinked = bench.run(Bench::Stop::relinked);
    std::vector<double> plain, scrubbing;
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(bench.scrubbed(false));
        scrubbing.push_back(bench.scrubbed(true));
    }
    const std::string load_after = kestran::bench::load_average();
    fs::remove_all(dir);
    appliance::stop_store_libraries();

    const double f_mb = static_cast<double>(size / 4) / MB;
    const double stored_gib = static_cast<double>(relinked.pool_bytes) / (1u << 30);
    std::printf("%s: %llu MiB generations in %s; load before %s, after %s\n", kProgram,
                static_cast<unsigned long long>(mib), base.c_str(), load_before.c_str(), load_after.c_str());
    std::printf("  generation 2 sent, after a clean stop:            %12llu bytes\n",
                static_cast<unsigned long long>(clean.sent));
    std::printf("  after an unclean stop, as before the relink:      %12llu bytes (%+.1f %% of the generation)\n",
                static_cast<unsigned long long>(unclean.sent),
                100.0 * (static_cast<double>(unclean.sent) - static_cast<double>(clean.sent)) / static_cast<double>(size));
    std::printf("  after an unclean stop and the relink:             %12llu bytes (%+.1f %% of the generation)\n",
                static_cast<unsigned long long>(relinked.sent),
                100.0 * (static_cast<double>(relinked.sent) - static_cast<double>(clean.sent)) / static_cast<double>(size));
    std::printf("  the relink: %.1f s for %.2f GiB of pool files, %.1f s a GiB\n", relinked.relink, stored_gib,
                relinked.relink / stored_gib);
    std::printf("  F (%.0f MB) backed up after the restart: clean %.1f MB/s, unclean %.1f MB/s, beside the relink "
                "%.1f MB/s\n",
                f_mb, f_mb / clean.f_seconds, f_mb / unclean.f_seconds, f_mb / relinked.f_seconds);
    kestran::bench::print_rates("F, no scrub (MiB/s)", 44, static_cast<double>(size / 4) / (1 << 20), plain);
    kestran::bench::print_rates("F, a fast cluster scrub running (MiB/s)", 44, static_cast<double>(size / 4) / (1 << 20),
                                scrubbing);
    return 0;
}
