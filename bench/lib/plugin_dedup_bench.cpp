// plugin_dedup_bench [options] [MiB] [directory] [rounds]: two generations of a database
// image backed up as one stream each by the real db2vtool through a plug-in, against a test
// appliance served from this process with its store, then both restored and compared byte
// for byte. Generation 1 is a generated image of 4 KiB pages (MiB, default 1024); generation
// 2 is the same database a backup later: about 3 % of its pages rewritten and a few runs
// shifted by insertions of odd lengths (tests/support/sample_data.h). Each round starts on
// an empty store (a new appliance).
//
// It prints, best and median over the rounds: MB/s of each backup and of each restore; the
// peak resident memory of the db2vtool process (db2vtool and the plug-in it loaded); the
// bytes db2vtool wrote during each backup (its write calls, sockets and files alike: with
// the plug-in log at ERROR, that is what it sent to the appliance); what the store keeps
// after both generations (the store double's files, or the growth of this process's
// resident memory, where the appliance's memory pool lives); the blocklets of each
// generation and how many were new, from the store server's log, and the menus they make
// (a menu offers up to 1024 blocklets of one BLOB and waits for its reply: one round trip
// each); the heap allocations of the db2vtool process per GiB backed up (bench/alloc_count
// preloaded into it, less what a backup of 1 MiB makes); the CPU time of db2vtool and of
// this process (the appliance: its management and store servers).
//
// Options:
//   --plugin=shipped   the shipped plug-in with the store client (the default)
//   --plugin=zdouble   the test plug-in with the file-backed store double, its BLOBs in the
//                      work directory (the appliance's store is not used)
//   --plugin=PATH      another build of the plug-in
//   --perf             one more round, unmeasured, under perf: db2vtool recorded as it runs
//                      and this process attached for the same time; prints where each side's
//                      CPU time went (block parsing, MD5, compression, copies, kernel, ...)
// Run by hand; never part of CTest.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tools/appliance/store_service.h"

namespace {

namespace fs = std::filesystem;
using kestran::bench::ProgramRun;

constexpr const char *kProgram = "plugin_dedup_bench";
constexpr double MB = 1e6;

struct Options {
    uint64_t mib = 1024;
    std::string base;
    int rounds = 3;
    std::string plugin = "shipped";
    bool perf = false;
};

Options parse(int argc, char **argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--plugin=", 0) == 0) {
            o.plugin = a.substr(9);
        } else if (a == "--perf") {
            o.perf = true;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--plugin=shipped|zdouble|PATH] [--perf] [MiB] [directory] [rounds]\n",
                         kProgram);
            std::exit(2);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() > 0) o.mib = std::max<uint64_t>(1, std::strtoull(positional[0].c_str(), nullptr, 10));
    if (positional.size() > 1) o.base = positional[1];
    if (positional.size() > 2) o.rounds = std::max(1, std::atoi(positional[2].c_str()));
    return o;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double cpu_of_this_process() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_image(const std::string &path, uint64_t size, int generation) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !kestran::test::SampleImage(size, generation).write(fd) || ::close(fd) != 0)
        kestran::bench::fail(kProgram, "write " + path);
}

uint64_t bytes_under(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
}

// This process's resident memory, in bytes.
uint64_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

uint64_t file_size_or_zero(const std::string &path) {
    std::error_code ec;
    const uint64_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// What the store server logged for the stores of one backup: "Stored BLOB <tag>: <n>
// blocklets, <m> new." a BLOB.
struct Stored {
    uint64_t blobs = 0, blocklets = 0, fresh = 0, menus = 0;
};

Stored stored_since(const std::string &log, uint64_t from) {
    constexpr uint64_t kMenu = 1024;   // blocklets a menu offers (the server's configuration)
    Stored s;
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(from));
    std::string line;
    static const std::regex stored("Stored BLOB [0-9A-Fa-f]+: ([0-9]+) blocklets, ([0-9]+) new\\.");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, stored)) continue;
        const uint64_t n = std::strtoull(m[1].str().c_str(), nullptr, 10);
        s.blobs++;
        s.blocklets += n;
        s.fresh += std::strtoull(m[2].str().c_str(), nullptr, 10);
        s.menus += (n + kMenu - 1) / kMenu;
    }
    return s;
}

uint64_t number_in(const std::string &path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    in >> v;
    return v;
}

// One db2vtool run with what it cost: this process's CPU time over it (the appliance's side)
// and the allocations the preloaded counter reported.
struct Step {
    ProgramRun run;
    double server_cpu;
    uint64_t allocations;
    Stored stored;
};

// perf's report of a recording, as shares of the samples by kind of work, with its first
// lines (the busiest symbols) in `top`.
std::map<std::string, double> cpu_split(const std::string &data, std::vector<std::string> &top) {
    // The first pattern a line matches names its kind: kernel samples count as the kernel's
    // whatever they do.
    static const std::pair<const char *, std::regex> kinds[] = {
        {"kernel (I/O, network, page faults)", std::regex("\\[k\\]")},
        {"MD5", std::regex("md5", std::regex::icase)},
        {"block parsing", std::regex("veza|blocklet_parser|blob_parser|parsed_blocklet|pf_", std::regex::icase)},
        {"compression", std::regex("lzjb|compress|deflate|inflate|gzip|lz_|libz\\.", std::regex::icase)},
        {"encryption/TLS", std::regex("aes_|aesni|sha1|sha256|sha512|libcrypto|libssl|EVP_", std::regex::icase)},
        {"copies (memcpy/memmove)", std::regex("memcpy|memmove|memset", std::regex::icase)},
        {"allocator", std::regex("malloc|free|_int_|operator new|operator delete", std::regex::icase)},
    };
    std::map<std::string, double> shares;
    const std::string command = "perf report -i '" + data + "' --stdio --no-children --sort dso,sym 2>/dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return shares;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        double share = 0;
        if (line[0] == '#' || std::sscanf(line, " %lf%%", &share) != 1) continue;
        if (top.size() < 6) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            const size_t start = text.find_first_not_of(' ');
            top.push_back(text.substr(start, 110));
        }
        std::string kind = "other";
        for (const auto &[name, pattern] : kinds)
            if (std::regex_search(line, pattern)) {
                kind = name;
                break;
            }
        shares[kind] += share;
    }
    ::pclose(p);
    return shares;
}

void print_split(const char *who, double cpu_seconds, const std::string &data) {
    std::vector<std::string> top;
    const std::map<std::string, double> shares = cpu_split(data, top);
    std::printf("    %s, %.2f s of CPU:", who, cpu_seconds);
    if (shares.empty()) std::printf(" (no perf report)");
    std::vector<std::pair<double, std::string>> order;
    for (const auto &[kind, share] : shares) order.emplace_back(share, kind);
    std::sort(order.rbegin(), order.rend());
    for (const auto &[share, kind] : order) std::printf("\n      %5.1f %%  %s", share, kind.c_str());
    std::printf("\n      busiest:");
    for (const std::string &line : top) std::printf("\n        %s", line.c_str());
    std::printf("\n");
}

void print_rates(const char *what, double bytes, std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    std::printf("  %-34s best %8.1f MB/s   median %8.1f MB/s\n", what, bytes / MB / seconds.front(),
                bytes / MB / seconds[seconds.size() / 2]);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const uint64_t size = options.mib << 20;
    const bool zdouble = options.plugin == "zdouble";
    const std::string plugin = options.plugin == "shipped" ? KESTRAN_PLUGIN_PATH
                               : zdouble                   ? KESTRAN_ZDOUBLE_PLUGIN_PATH
                                                           : options.plugin;
    // Two sources and one restored image at a time.
    const std::string base =
        kestran::bench::work_directory(options.base.empty() ? nullptr : options.base.c_str(), 3 * size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    const std::string first = dir + "/generation1", second = dir + "/generation2", small = dir + "/small";
    write_image(first, size, 1);
    write_image(second, size, 2);
    write_image(small, 1 << 20, 1);
    const std::string load_before = load_average();

    appliance::start_store_libraries(kProgram);
    int status = 0;
    {
        const std::string counts = dir + "/allocations";
        std::vector<std::string> env{"HOME=" + dir, "LD_PRELOAD=" KESTRAN_ALLOC_PRELOAD, "KESTRAN_ALLOC_COUNT_FILE=" + counts};
        const std::string blobs = dir + "/blobs";
        if (zdouble) env.push_back("ZEDA_DOUBLE_DIR=" + blobs);

        std::unique_ptr<kestran::test::RunningAppliance> appliance;
        std::string conf = dir + "/plugin.conf";
        auto fresh_store = [&] {
            appliance.reset();
            fs::remove_all(blobs);
            fs::create_directories(blobs);
            appliance::Config config = kestran::test::RunningAppliance::without_client_identification();
            config.store = !zdouble;
            appliance = std::make_unique<kestran::test::RunningAppliance>(config);
            kestran::test::write_file(conf, appliance->plugin_config("ERROR"));
        };
        auto vtool = [&](std::vector<std::string> words, const std::vector<std::string> &wrapper = {}) {
            std::vector<std::string> args = wrapper;
            for (const char *w : {DB2VTOOL_PROGRAM, "-l"}) args.emplace_back(w);
            args.push_back(plugin);
            for (const char *w : {"-c"}) args.emplace_back(w);
            args.push_back(conf);
            for (const char *w : {"-s", "benchhost", "-i", "inst", "-a", "BENCH"}) args.emplace_back(w);
            args.insert(args.end(), words.begin(), words.end());
            fs::remove(counts);
            const std::string log = appliance->directory() + "/store.log";
            const uint64_t logged = file_size_or_zero(log);
            const double before = cpu_of_this_process();
            ProgramRun run = kestran::bench::run_program(kProgram, args, env);
            return Step{run, cpu_of_this_process() - before, number_in(counts), stored_since(log, logged)};
        };
        auto restore_and_compare = [&](const std::string &ts, const std::string &source) {
            const std::string out = dir + "/restored";
            fs::remove_all(out);
            Step s = vtool({"restore", "images", ts, "-d", out});
            if (!kestran::bench::same(kProgram, source, out + "/1")) {
                std::printf("  RESTORED BYTES DIFFER: %s\n", ts.c_str());
                status = 1;
            }
            fs::remove_all(out);
            return s;
        };

        std::vector<Step> g1, g2, r1, r2;
        std::vector<double> stored;
        for (int round = 0; round < options.rounds && status == 0; ++round) {
            fresh_store();
            const uint64_t resident = resident_bytes();
            g1.push_back(vtool({"backup", "images", "20240101120000", "-x", first}));
            g2.push_back(vtool({"backup", "images", "20240102120000", "-x", second}));
            stored.push_back(static_cast<double>(zdouble ? bytes_under(blobs) : resident_bytes() - resident));
            r1.push_back(restore_and_compare("20240101120000", first));
            r2.push_back(restore_and_compare("20240102120000", second));
        }
        fresh_store();
        const Step tiny = vtool({"backup", "images", "20240103120000", "-x", small});

        auto seconds = [](const std::vector<Step> &v) {
            std::vector<double> s;
            for (const Step &x : v) s.push_back(x.run.seconds);
            return s;
        };
        auto med = [](const std::vector<Step> &v, auto field) {
            std::vector<double> s;
            for (const Step &x : v) s.push_back(static_cast<double>(field(x)));
            return median(s);
        };
        const double bytes = static_cast<double>(size);
        std::printf("%s: db2vtool -> %s -> test appliance on loopback (store: %s)\n", kProgram, plugin.c_str(),
                    zdouble ? "the store double's files" : "the appliance's store server, memory pool");
        std::printf("  %llu MiB per generation in %s, %d rounds; load before %s, after %s\n",
                    static_cast<unsigned long long>(options.mib), base.c_str(), options.rounds, load_before.c_str(),
                    load_average().c_str());
        print_rates("backup, generation 1", bytes, seconds(g1));
        print_rates("backup, generation 2", bytes, seconds(g2));
        print_rates("restore, generation 1", bytes, seconds(r1));
        print_rates("restore, generation 2", bytes, seconds(r2));
        long peak = 0, restore_peak = 0;
        for (const auto *v : {&g1, &g2})
            for (const Step &s : *v) peak = std::max(peak, s.run.peak_kib);
        for (const auto *v : {&r1, &r2})
            for (const Step &s : *v) restore_peak = std::max(restore_peak, s.run.peak_kib);
        std::printf("  peak resident memory of db2vtool with the plug-in: backup %.1f MB, restore %.1f MB,"
                    " backup of 1 MiB %.1f MB\n",
                    peak * 1024.0 / MB, restore_peak * 1024.0 / MB, tiny.run.peak_kib * 1024.0 / MB);
        const auto written = [](const Step &s) { return s.run.written; };
        const double w1 = med(g1, written), w2 = med(g2, written);
        std::printf("  bytes db2vtool wrote (wire): generation 1 %.1f MB (%.1f %% of the image), generation 2 %.1f MB"
                    " (%.2f %%)\n",
                    w1 / MB, 100 * w1 / bytes, w2 / MB, 100 * w2 / bytes);
        std::printf("  kept by the store after both generations: %.1f MB (%.1f %% of the two images; %s)\n",
                    median(stored) / MB, 100 * median(stored) / (2 * bytes),
                    zdouble ? "the double's files" : "growth of this process's resident memory, the memory pool");
        const double gib = bytes / (1u << 30);
        for (const auto *v : {&g1, &g2}) {
            const Stored &s = v->front().stored;
            if (s.blobs == 0) continue;
            std::printf("  generation %d: %llu BLOBs, %llu blocklets (%.1f KB each), %llu new; %.0f menus and round"
                        " trips per GiB (store server log, first round)\n",
                        v == &g1 ? 1 : 2, static_cast<unsigned long long>(s.blobs),
                        static_cast<unsigned long long>(s.blocklets), bytes / static_cast<double>(s.blocklets) / 1e3,
                        static_cast<unsigned long long>(s.fresh), static_cast<double>(s.menus) / gib);
        }
        const auto allocations = [](const Step &s) { return s.allocations; };
        if (tiny.allocations == 0) {
            std::printf("  allocations: no count (the preloaded counter wrote nothing)\n");
        } else {
            std::printf("  heap allocations of db2vtool with the plug-in per GiB backed up (less a 1 MiB backup's"
                        " %llu): generation 1 %.0f, generation 2 %.0f; per GiB restored %.0f\n",
                        static_cast<unsigned long long>(tiny.allocations),
                        (med(g1, allocations) - static_cast<double>(tiny.allocations)) / gib,
                        (med(g2, allocations) - static_cast<double>(tiny.allocations)) / gib,
                        (med(r1, allocations) - static_cast<double>(tiny.allocations)) / gib);
        }
        const auto client = [](const Step &s) { return s.run.cpu_seconds; };
        const auto server = [](const Step &s) { return s.server_cpu; };
        std::printf("  CPU seconds (median), db2vtool / this process (appliance and store server):\n");
        std::printf("    backup 1 %.2f / %.2f, backup 2 %.2f / %.2f, restore 1 %.2f / %.2f, restore 2 %.2f / %.2f\n",
                    med(g1, client), med(g1, server), med(g2, client), med(g2, server), med(r1, client),
                    med(r1, server), med(r2, client), med(r2, server));

        if (options.perf && status == 0) {
            // One more round, under perf: db2vtool recorded from its start, this process from
            // just before to just after each run.
            fresh_store();
            std::printf("  perf, where the CPU time went:\n");
            const char *names[] = {"backup 1", "backup 2", "restore 1"};
            for (int k = 0; k < 3; ++k) {
                const std::string client_data = dir + "/client.perf", server_data = dir + "/server.perf";
                const std::vector<std::string> wrapper{"/usr/bin/perf", "record", "-q", "-F", "499", "-o", client_data,
                                                       "--"};
                const std::vector<std::string> attach{"/usr/bin/perf", "record", "-q", "-F", "499", "-o", server_data,
                                                      "-p", std::to_string(::getpid())};
                std::vector<char *> argv;
                for (const auto &a : attach) argv.push_back(const_cast<char *>(a.c_str()));
                argv.push_back(nullptr);
                pid_t recorder = -1;
                if (posix_spawn(&recorder, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
                    kestran::bench::fail(kProgram, "spawn perf");
                ::usleep(300000);   // perf attaches before the run starts; a late attach loses samples only
                Step s = k == 0   ? vtool({"backup", "images", "20240101120000", "-x", first}, wrapper)
                         : k == 1 ? vtool({"backup", "images", "20240102120000", "-x", second}, wrapper)
                                  : Step{};
                if (k == 2) {
                    const std::string out = dir + "/restored";
                    s = vtool({"restore", "images", "20240101120000", "-d", out}, wrapper);
                    fs::remove_all(out);
                }
                ::kill(recorder, SIGINT);
                int ignored = 0;
                ::waitpid(recorder, &ignored, 0);
                std::printf("   %s:\n", names[k]);
                print_split("db2vtool (with perf's own time)", s.run.cpu_seconds, client_data);
                print_split("appliance", s.server_cpu, server_data);
            }
        }
        appliance.reset();
    }
    appliance::stop_store_libraries();
    fs::remove_all(dir);
    return status;
}
