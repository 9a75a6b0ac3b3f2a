// recount_bench [MiB] [directory] [rounds]: what the recount after an unclean stop costs the
// open of a pool. db2vtool and the shipped plug-in back up two generations of a database image
// (MiB each, default 1024; tests/support/sample_data.h) to kestran-appliance in a child
// process, then an image of random data that the appliance's kill cuts short once an eighth of
// the generation's size (at most 128 MiB, less than the plug-in's first BLOB) is on disk. This
// process then opens a copy of the pool as the appliance's start does (its recovery in the
// foreground), once per round (default 3), and times the open and the maintenance after it: the recovery checks, the removal of what no BLOB holds, the reference
// recount and the statistics recount. Last it times the recount alone on the pool that is
// clean by then, and a compaction, which gives back what the cut backup had stored. Best and
// median over the rounds, the load average before and after. Run by hand; never part of CTest.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_cluster_body_tree_path.h"
#include "dunmere/lib/dun_compact.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/store_service.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using kestran::test::RunningAppliance;
using Clock = std::chrono::steady_clock;

constexpr const char *kProgram = "recount_bench";

double since(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

void write_image(const std::string &path, uint64_t size, int generation, uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !kestran::test::SampleImage(size, generation, seed).write(fd) || ::close(fd) != 0)
        kestran::bench::fail(kProgram, "write " + path);
}

// What the recovery said of what it found (its other lines are dropped).
std::vector<std::string> g_found;

void keep_findings(void *, int, const char *, const char *, const char *, const char *, int, const char *message) {
    const std::string text(message);
    if (text.find("Reference counts after") != std::string::npos || text.find("uncommitted") != std::string::npos)
        g_found.push_back(text);
}

void check(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    kestran::bench::fail(kProgram, std::string(what) + ": " + es_text(error, ES_LAYOUT_ONE_LINE));
}

// An open pool in this process, closed cleanly at the end.
class OpenPool {
public:
    explicit OpenPool(const std::string &root) : log_(log_create(nullptr, nullptr, nullptr)) {
        log_set_callback(log_, &keep_findings, nullptr);
        check(dun_pool_open(root.c_str(), log_, &pool_, &unclean_), "open");
    }
    ~OpenPool() {
        check(dun_dunmere_close(pool_, true, log_), "close");
        dun_dunmere_destroy(pool_);
        log_destroy(log_);
    }
    dun_dunmere_t *pool() const { return pool_; }
    log_t *log() const { return log_; }
    bool unclean() const { return unclean_; }

    // Runs `work` on a transaction of the pool, inside an operation of that mode.
    template <typename Work>
    void in_operation(uint32_t mode, Work work) {
        dun_transaction_t *transaction = nullptr;
        check(dun_transaction_create(pool_, log_, &transaction), "transaction");
        if (mode != UINT32_MAX) {
            check(dun_transaction_begin_operation(transaction, log_, nullptr, mode, DUN_ACCESS_KIND_NONE,
                                                  DUN_ACCESS_BLOCK),
                  "operation");
        }
        work(transaction);
        if (mode != UINT32_MAX) dun_transaction_end_operation(transaction);
        check(dun_transaction_finish(transaction, log_), "finish");
    }

private:
    log_t *log_;
    dun_dunmere_t *pool_ = nullptr;
    bool unclean_ = false;
};

std::string backup_home(const std::string &dir, const std::string &timestamp) {
    const std::string home = dir + "/home-" + timestamp;
    fs::create_directories(home);
    return home;
}

std::vector<std::string> backup_args(const std::string &conf, const std::string &timestamp, const std::string &image) {
    return {DB2VTOOL_PROGRAM, "-l", KESTRAN_PLUGIN_PATH, "-c", conf,      "-s",  "benchhost", "-i",
            "inst",           "-a", "BENCH",             "backup", "images", timestamp, "-x",        image};
}

// Backs up `image` in the background and kills the appliance once `grown` more bytes of cluster
// bodies are on disk; the backup then fails.
void cut_backup(RunningAppliance &appliance, const std::string &dir, const std::string &conf,
                const std::string &image, uint64_t grown) {
    const std::string bodies =
        appliance.directory() + "/pool/" + DUN_DUNMERE_CLUSTERS + "/" + DUN_CLUSTER_BODY_TREE_DIRECTORY;
    const uint64_t before = kestran::bench::bytes_under(bodies);
    const std::vector<std::string> args = backup_args(conf, "20240104120000", image);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string home = "HOME=" + backup_home(dir, "20240104120000");
    std::vector<char *> env{const_cast<char *>(home.c_str())};
    for (char **e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) kestran::bench::fail(kProgram, "spawn");
    const auto deadline = Clock::now() + std::chrono::hours(1);
    while (kestran::bench::bytes_under(bodies) < before + grown && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    appliance.process().kill();
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct Round {
    double open = 0;        // the pool's open alone
    double recovery = 0;    // the maintenance after it: recovery checks and recount
};

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string base = kestran::bench::work_directory(argc > 2 ? argv[2] : nullptr, 5 * size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    ::setenv("TMPDIR", base.c_str(), 1);
    appliance::start_store_libraries(kProgram);
    const std::string load_before = kestran::bench::load_average();

    const std::string first = dir + "/generation1", second = dir + "/generation2", cut = dir + "/cut";
    write_image(first, size, 1, 11);
    write_image(second, size, 2, 11);
    kestran::bench::generate(kProgram, cut, size / 2);
    const std::string snapshot = dir + "/pool-after-the-kill";
    uint64_t pool_bytes = 0;
    {
        RunningAppliance appliance(RunningAppliance::in_child, {"mi_protocol=8", "store_pool_setting=ScrubTypes 0"});
        const std::string conf = dir + "/plugin.conf";
        kestran::test::write_file(conf, appliance.plugin_config("ERROR"));
        kestran::bench::run_program(kProgram, backup_args(conf, "20240101120000", first),
                                    {"HOME=" + backup_home(dir, "20240101120000")});
        kestran::bench::run_program(kProgram, backup_args(conf, "20240102120000", second),
                                    {"HOME=" + backup_home(dir, "20240102120000")});
        // Within the store's first BLOB of the image (the plug-in commits one every 256 MiB).
        cut_backup(appliance, dir, conf, cut, std::min<uint64_t>(size / 8, 128u << 20));
        fs::copy(appliance.directory() + "/pool", snapshot, fs::copy_options::recursive);
        pool_bytes = kestran::bench::bytes_under(snapshot);
    }

    std::vector<Round> timed;
    const std::string root = dir + "/pool/";
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(root);
        fs::copy(snapshot, root, fs::copy_options::recursive);
        Round r;
        const auto opening = Clock::now();
        OpenPool pool(root);
        r.open = since(opening);
        if (!pool.unclean()) kestran::bench::fail(kProgram, "the pool opened clean after the kill");
        const auto recovering = Clock::now();
        check(dun_verify_after_open(pool.pool(), true, pool.log()), "the recovery");
        r.recovery = since(recovering);
        timed.push_back(r);
    }

    // On the pool the last round left: the recount alone, then a compaction.
    double recount = 0, compaction = 0;
    const std::string bodies = root + DUN_DUNMERE_CLUSTERS + "/" + DUN_CLUSTER_BODY_TREE_DIRECTORY;
    const uint64_t bodies_before = kestran::bench::bytes_under(bodies);
    uint64_t bodies_after = 0, blocklets = 0;
    {
        OpenPool pool(root);
        pool.in_operation(DUN_ACCESS_EXCLUSIVE_WRITE, [&](dun_transaction_t *transaction) {
            const auto began = Clock::now();
            check(dun_verify_recount(pool.pool(), pool.log(), dun_transaction_get_cluster_view(transaction), nullptr),
                  "the recount");
            recount = since(began);
        });
        const dun_statistics_t *statistics = dun_dunmere_get_statistics(pool.pool());
        blocklets = static_cast<uint64_t>(dun_statistics_get(statistics, DUN_STAT_DATA_BLOCKLETS));
        pool.in_operation(UINT32_MAX, [&](dun_transaction_t *transaction) {
            bool cancelled = false;
            const auto began = Clock::now();
            check(dun_compact_run(transaction, &cancelled, pool.log()), "the compaction");
            compaction = since(began);
        });
    }
    bodies_after = kestran::bench::bytes_under(bodies);
    const std::string load_after = kestran::bench::load_average();
    fs::remove_all(dir);
    appliance::stop_store_libraries();

    const auto best_median = [&](double Round::*field) {
        std::vector<double> v;
        for (const Round &r : timed) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return std::make_pair(v.front(), v[v.size() / 2]);
    };
    const double gib = static_cast<double>(pool_bytes) / (1u << 30);
    const auto [open_best, open_median] = best_median(&Round::open);
    const auto [recovery_best, recovery_median] = best_median(&Round::recovery);
    std::printf("%s: two %llu MiB generations and a cut backup in %s; load before %s, after %s\n", kProgram,
                static_cast<unsigned long long>(mib), base.c_str(), load_before.c_str(), load_after.c_str());
    // Each round finds the same.
    for (const std::string &line : std::set<std::string>(g_found.begin(), g_found.end()))
        std::printf("  the recovery found: %s\n", line.c_str());
    std::printf("  pool files after the kill: %.2f GiB; %llu blocklets stored once it was recounted\n", gib,
                static_cast<unsigned long long>(blocklets));
    std::printf("  open after the kill:                     best %.2f s, median %.2f s\n", open_best, open_median);
    std::printf("  recovery with the recount, in the open:  best %.2f s, median %.2f s (%.1f s a GiB)\n", recovery_best,
                recovery_median, recovery_median / gib);
    std::printf("  the recount alone, on the clean pool:    %.2f s (%.1f s a GiB)\n", recount, recount / gib);
    std::printf("  compaction after it: %.2f s; cluster bodies %llu -> %llu bytes\n", compaction,
                static_cast<unsigned long long>(bodies_before), static_cast<unsigned long long>(bodies_after));
    return 0;
}
