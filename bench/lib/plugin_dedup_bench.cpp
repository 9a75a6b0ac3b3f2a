// plugin_dedup_bench [options] [MiB] [directory] [rounds]: two generations of a database
// image backed up as one stream each by the real db2vtool through a plug-in, against a test
// appliance with its store, then both restored and compared byte for byte. Generation 1 is a generated image of 4 KiB pages (MiB, default 1024); generation
// 2 is the same database a backup later: about 3 % of its pages rewritten and a few runs
// shifted by insertions of odd lengths (tests/support/sample_data.h). Each round starts on
// an empty store: a new appliance, in a child process (kestran-appliance), whose store is a
// real pool in its directory (made at its start with the default settings, or those
// --pool-setting gives), under the work directory.
//
// It prints, best and median over the rounds: MB/s of each backup and of each restore; the
// peak resident memory of the db2vtool process (db2vtool and the plug-in it loaded); what the
// store keeps after both generations (the growth of the disk space the pool's files take, or
// the store double's files) and the dedupe ratio, and where the pool's bytes go by kind of
// file (cluster bodies, cluster headers, cluster table, journals, blocklet index, BLOB trees,
// states and settings), allocated and apparent, with what the cluster bodies hold (compressed
// elements by algorithm and their framing, plain elements, the pad); the heap allocations of the
// db2vtool process per GiB backed up or restored (bench/alloc_count preloaded into it, less
// what a backup or restore of 1 MiB makes); the CPU time of db2vtool and of the appliance
// (its management and store servers) per GiB, and the appliance's by thread name with the
// threads that worked. Then, from one more pair of backups with the plug-in logging at DEBUG
// (not timed): the bytes each generation's store connections sent and the bytes new to the
// store, as the plug-in logs them for each BLOB, and, with strace attached to the appliance
// when it is installed, the writes and syncs of the pool's journal files per BLOB stored.
// Last, the stopped appliance's pool opened in this process: its memory estimate (the
// index's and cluster cache's figures with the configured caches and buffers) as it stands
// and scaled to a TB stored.
//
// Before the runs, in this process: the two generations cut into blocklets and hashed by the
// store's own parser with its default settings (the client's parsing and MD5), and each
// blocklet of generation 1 compressed on one core as the client would (LZJB; with
// --compressors also Toofast, FastGZip, GZip and BZip2): MB/s, CPU a GiB and ratio of each,
// how many blocklets of generation 2 generation 1 already holds, and the menus and round
// trips a GiB makes (computed: a BLOB for each 256 MiB of a file, a menu for each 1024 of its
// blocklets, the client waiting for each menu's reply before it offers the next, and three
// more exchanges a BLOB: version, configuration, tag); with the DEBUG pair below, the menus
// and blocklet requests the store client counted, as the API's trace file
// (ZEDA2_API_DEBUG_FILE) gives them for each finished store stream.
//
// Options:
//   --plugin=shipped   the shipped plug-in with the store client (the default)
//   --plugin=zdouble   the test plug-in with the file-backed store double, its BLOBs in the
//                      work directory (the appliance's store is not used)
//   --plugin=PATH      another build of the plug-in
//   --perf             one more round, unmeasured, under perf: db2vtool recorded as it runs
//                      and the appliance attached for the same time; prints where each side's
//                      CPU time went (block parsing, MD5, compression, copies, kernel, and
//                      on the appliance the pool's matching, storing, journal and reads); the
//                      recordings, with call graphs, are left in the directory as
//                      client-<phase>.perf and server-<phase>.perf (KESTRAN_PERF_CALL_GRAPH=dwarf
//                      records call graphs through code built without frame pointers;
//                      KESTRAN_PERF_FREQUENCY=N samples N times a second instead of 499)
//   --offcpu           one more backup and restore of generation 1, each with every
//                      scheduler switch of the machine recorded (perf sched record -a -g);
//                      prints, for each thread of both sides, the time it ran, waited for a
//                      processor and slept, a GiB, and what it slept in (offcpu_report.sh);
//                      the recordings are left in the directory as sched-backup.data and
//                      sched.data (the restore)
//   --instructions     one more backup of generation 1, db2vtool under callgrind: its
//                      instructions a MiB and the functions that ran most of them (a robust
//                      figure on a busy machine; best with a small MiB, callgrind is slow)
//   --syscalls         one more round, unmeasured, under perf trace -s: db2vtool traced as it
//                      runs and the appliance attached for the same time; prints each side's
//                      system calls a GiB by kind and by thread name (a futex call counts
//                      once, wait or wake), and the traced run's MB/s
//   --timed-only       the timed rounds alone: no parsing figures before them, no accounting
//                      pair at DEBUG and no memory estimate after them
//   --compressors      the parsing figures compare every compressor a cluster can hold
//   --pool-setting=NAME=VALUE
//                      the appliance creates its pools with this setting (repeatable), e.g.
//                      CompressionFunction=4: the client compresses blocklets with the
//                      store's function
//   --link-compression=NAME
//                      the appliance's store server offers this link compression (its
//                      store_link_compression: None, LZJB, ... or *, the default, where the
//                      client picks LZJB)
//   --write-images=DIR writes the two generations of MiB as DIR/generation1 and
//                      DIR/generation2 (the same bytes the runs back up) and stops; for
//                      running other programs over the same images (bench/side_by_side.sh)
// Run by hand; never part of CTest.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <dirent.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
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
    bool offcpu = false;
    bool syscalls = false;
    bool instructions = false;
    bool timed_only = false;
    bool compressors = false;
    std::string write_images;
    // The appliance's store lines: "store_pool_setting=NAME VALUE", "store_link_compression=NAME".
    std::vector<std::string> store_lines;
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
        } else if (a == "--offcpu") {
            o.offcpu = true;
        } else if (a == "--syscalls") {
            o.syscalls = true;
        } else if (a == "--instructions") {
            o.instructions = true;
        } else if (a == "--timed-only") {
            o.timed_only = true;
        } else if (a == "--compressors") {
            o.compressors = true;
        } else if (a.rfind("--pool-setting=", 0) == 0 && a.find('=', 15) != std::string::npos) {
            const size_t equals = a.find('=', 15);
            o.store_lines.push_back("store_pool_setting=" + a.substr(15, equals - 15) + " " + a.substr(equals + 1));
        } else if (a.rfind("--link-compression=", 0) == 0 && a.size() > 19) {
            o.store_lines.push_back("store_link_compression=" + a.substr(19));
        } else if (a.rfind("--write-images=", 0) == 0 && a.size() > 15) {
            o.write_images = a.substr(15);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--plugin=shipped|zdouble|PATH] [--perf] [--offcpu] [--syscalls] [--instructions]"
                         " [--timed-only] [--compressors] [--pool-setting=NAME=VALUE]... [--link-compression=NAME]"
                         " [--write-images=DIR] [MiB] [directory]"
                         " [rounds]\n",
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

// The user and system time of a process (or of one thread: "<pid>/task/<tid>") so far.
double cpu_of_stat(const std::string &proc_path, std::string *name = nullptr) {
    std::ifstream in("/proc/" + proc_path + "/stat");
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
        return 0;   // a thread that ended between the listing and the read
    }
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    if (name != nullptr) {
        const size_t name_start = text.find('(');
        *name = name_start < name_end ? text.substr(name_start + 1, name_end - name_start - 1) : std::string();
    }
    // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
    std::istringstream fields(text.substr(name_end + 2));
    std::string skip;
    for (int k = 3; k <= 13; ++k) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_of(pid_t pid) { return cpu_of_stat(std::to_string(pid)); }

// The CPU time of each thread of a process so far, by thread id, with the thread's name.
struct ThreadTime {
    std::string name;
    double seconds;
};
std::map<std::string, ThreadTime> thread_times(pid_t pid) {
    std::map<std::string, ThreadTime> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return out;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        ThreadTime t;
        t.seconds = cpu_of_stat(std::to_string(pid) + "/task/" + e->d_name, &t.name);
        out[e->d_name] = t;
    }
    ::closedir(dir);
    return out;
}

// What each kind of thread (its name without trailing digits) used between two readings: CPU
// seconds, and how many of its threads used at least 10 ms.
struct ThreadUse {
    double seconds = 0;
    int busy = 0;
};
std::map<std::string, ThreadUse> thread_use(const std::map<std::string, ThreadTime> &before,
                                            const std::map<std::string, ThreadTime> &after) {
    std::map<std::string, ThreadUse> out;
    for (const auto &[tid, t] : after) {
        const auto earlier = before.find(tid);
        const double used = t.seconds - (earlier != before.end() ? earlier->second.seconds : 0.0);
        std::string kind = t.name;
        while (!kind.empty() && (std::isdigit(static_cast<unsigned char>(kind.back())) || kind.back() == '-' ||
                                 kind.back() == '_'))
            kind.pop_back();
        if (kind.empty()) kind = t.name;
        ThreadUse &use = out[kind];
        use.seconds += used;
        if (used >= 0.01) use.busy++;
    }
    return out;
}

void write_image(const std::string &path, uint64_t size, int generation) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !kestran::test::SampleImage(size, generation).write(fd) || ::close(fd) != 0)
        kestran::bench::fail(kProgram, "write " + path);
}

// The disk space the regular files under `dir` take (their allocated blocks: files the pool
// makes sparse count what they hold).
uint64_t disk_bytes_under(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec)) {
        struct stat st {};
        if (e.is_regular_file(ec) && ::lstat(e.path().c_str(), &st) == 0)
            total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

// The pool's files by kind: allocated (st_blocks, what du counts) and apparent (st_size)
// bytes, so that preallocated and sparse files show. A file belongs to the first kind whose
// path prefix (relative to the pool's root) or fragment its path holds; each kind also keeps
// its files by path with every run of digits written as "#", for a closer look.
struct DiskUse {
    uint64_t allocated = 0, apparent = 0, files = 0;
    void add(uint64_t allocated_bytes, uint64_t apparent_bytes) {
        allocated += allocated_bytes;
        apparent += apparent_bytes;
        files++;
    }
};
struct PoolKind {
    const char *name;
    DiskUse use;
    std::map<std::string, DiskUse> patterns;
};
// What the cluster bodies hold, element by element: compressed elements (the 4-byte word,
// the 32-byte block header and the compressed bytes, with the plain elements they expand to,
// by algorithm), plain elements (word and data) and what lies behind the last element (the
// pad to the transfer unit). A body cut by truncation still holds its old tail, which counts
// as elements here.
struct BodyContents {
    uint64_t compressed = 0, compressed_framing = 0, compressed_bytes = 0, expanded = 0;
    uint64_t plain = 0, plain_bytes = 0, tail = 0;
    std::map<unsigned, uint64_t> by_algorithm;
};
struct PoolBreakdown {
    std::vector<PoolKind> kinds;
    BodyContents bodies;
};

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void add_body_contents(const std::string &path, BodyContents &out) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr uint32_t kLargestPlain = 1u << 20;
    size_t at = 0;
    while (at + 4 <= body.size()) {
        const uint32_t word = uint32_t{body[at]} | uint32_t{body[at + 1]} << 8 | uint32_t{body[at + 2]} << 16 |
                              uint32_t{body[at + 3]} << 24;
        if (word == 0xFFFFFFFFu && at + 4 + COMPRESS_HEADER_BYTES <= body.size() && body[at + 4] == 0xFE) {
            const uint8_t *header = body.data() + at + 4;
            const uint32_t length = read_be32(header + 5);
            if (at + 4 + COMPRESS_HEADER_BYTES + length > body.size()) break;
            out.compressed++;
            out.compressed_framing += 4 + COMPRESS_HEADER_BYTES;
            out.compressed_bytes += length;
            out.expanded += read_be32(header + 13);
            out.by_algorithm[header[1]] += 4 + COMPRESS_HEADER_BYTES + length;
            at += 4 + COMPRESS_HEADER_BYTES + length;
        } else if (word != 0 && word <= kLargestPlain && at + 4 + word <= body.size()) {
            out.plain++;
            out.plain_bytes += 4 + word;
            at += 4 + word;
        } else {
            break;
        }
    }
    out.tail += body.size() - at;
}

PoolBreakdown pool_breakdown(const std::string &root) {
    PoolBreakdown b;
    // In order: the first that matches takes the file (the cluster bodies first, the catch-all
    // last).
    struct Rule {
        const char *text;
        bool anywhere;   // the text anywhere in the path, else at its start
        const char *kind;
    };
    const Rule rules[] = {
        {"clusters/cluster_bodies/", false, "cluster bodies"},
        {"clusters/cluster_header", false, "cluster headers (header log and its index)"},
        {"clusters/cluster_table/", false, "cluster table (flag lists)"},
        {"journal", true, "journals (master journal, BLOB index journals)"},
        {"index/", false, "blocklet index"},
        {"blobs/", false, "BLOB trees (data and index)"},
        {"admin/", false, "states, settings, statistics, lock"},
        {"", false, "other"},
    };
    for (const Rule &rule : rules) b.kinds.push_back(PoolKind{rule.kind, {}, {}});
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(root, ec)) {
        struct stat st {};
        if (!e.is_regular_file(ec) || ::lstat(e.path().c_str(), &st) != 0) continue;
        const std::string path = e.path().lexically_relative(root).string();
        size_t k = 0;
        while (!(rules[k].anywhere ? path.find(rules[k].text) != std::string::npos : path.rfind(rules[k].text, 0) == 0))
            k++;
        std::string pattern;
        for (const char c : path) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                pattern.push_back(c);
            } else if (pattern.empty() || pattern.back() != '#') {
                pattern.push_back('#');
            }
        }
        const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512, apparent = static_cast<uint64_t>(st.st_size);
        b.kinds[k].use.add(allocated, apparent);
        b.kinds[k].patterns[pattern].add(allocated, apparent);
        if (k == 0) add_body_contents(e.path().string(), b.bodies);
    }
    return b;
}

void print_pool_breakdown(const PoolBreakdown &b) {
    DiskUse total;
    for (const PoolKind &k : b.kinds) {
        total.allocated += k.use.allocated;
        total.apparent += k.use.apparent;
        total.files += k.use.files;
    }
    std::printf("  where the pool's bytes go after both generations (last round), MB allocated (du) / apparent"
                " (file lengths):\n");
    for (const PoolKind &k : b.kinds) {
        if (k.use.files == 0) continue;
        std::printf("    %-46s %8.2f / %8.2f  %5.1f %%  %llu files\n", k.name, k.use.allocated / MB,
                    k.use.apparent / MB, 100.0 * k.use.allocated / std::max<uint64_t>(1, total.allocated),
                    static_cast<unsigned long long>(k.use.files));
        // The file patterns that hold at least 64 KiB.
        for (const auto &[pattern, use] : k.patterns)
            if (k.patterns.size() > 1 && std::max(use.allocated, use.apparent) >= (64u << 10))
                std::printf("      %-44s %8.2f / %8.2f  %llu files\n", pattern.c_str(), use.allocated / MB,
                            use.apparent / MB, static_cast<unsigned long long>(use.files));
    }
    std::printf("    %-46s %8.2f / %8.2f  %llu files\n", "in all", total.allocated / MB, total.apparent / MB,
                static_cast<unsigned long long>(total.files));
    const BodyContents &c = b.bodies;
    std::printf("  the cluster bodies hold: %llu compressed blocklets, %.2f MB (compressed bytes %.2f MB, element words"
                " and block headers %.2f MB) for %.2f MB of data (%.1f %%); %llu plain blocklets %.2f MB; behind the"
                " last element (pad) %.2f MB\n",
                static_cast<unsigned long long>(c.compressed), (c.compressed_bytes + c.compressed_framing) / MB,
                c.compressed_bytes / MB, c.compressed_framing / MB, c.expanded / MB,
                100.0 * (c.compressed_bytes + c.compressed_framing) / std::max<uint64_t>(1, c.expanded),
                static_cast<unsigned long long>(c.plain), c.plain_bytes / MB, c.tail / MB);
    std::printf("    compressed elements by algorithm:");
    for (const auto &[algorithm, bytes] : c.by_algorithm) {
        const char *name = compress_type_name(algorithm);
        std::printf(" %s %.2f MB", name != nullptr ? name : "?", bytes / MB);
    }
    std::printf("\n");
}

uint64_t file_size_or_zero(const std::string &path) {
    std::error_code ec;
    const uint64_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

uint64_t number_in(const std::string &path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    in >> v;
    return v;
}

// The two generations as the store's parser cuts them, and the cost of parsing, hashing and
// compressing them on one core.
struct CompressFigures {
    uint32_t algorithm = COMPRESS_LZ_JB;
    double compress_seconds = 0, decompress_seconds = 0;
    double compress_cpu = 0;   // this thread's CPU time, which other work on the machine does not swell
    uint64_t compressed = 0, compress_input = 0;
};
struct ParseFigures {
    uint64_t blocklets[2] = {}, known = 0, known_bytes = 0;
    double parse_seconds[2] = {};
    std::vector<CompressFigures> compression;
};

bool ok(errstack_t *error, const char *what) {
    if (error == nullptr) return true;
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

ParseFigures parse_figures(uint64_t size, const std::vector<uint32_t> &algorithms) {
    ParseFigures f;
    for (const uint32_t a : algorithms) f.compression.push_back(CompressFigures{a});
    dun_settings_t *settings = dun_settings_create();
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    std::unordered_set<std::string> first;
    std::vector<uint8_t> data(12 << 20);
    std::vector<uint8_t> block(1 << 20), back(1 << 20);
    for (int generation = 1; generation <= 2; ++generation) {
        const kestran::test::SampleImage image(size, generation);
        dun_blob_parser_t *parser = nullptr;
        if (!ok(dun_blob_parser_create(settings, function, nullptr, 0, nullptr, DUN_FILTER_TYPE_NONE, nullptr, &parser),
                "parser"))
            break;
        // The image a window at a time: what a parse leaves unconsumed is presented again
        // at the front of the next window.
        constexpr uint64_t kStep = 4 << 20;
        uint64_t offset = 0, carried = 0, base = 0;
        std::chrono::duration<double> parsing{0};
        while (offset < size) {
            const uint64_t fresh = std::min<uint64_t>(kStep, size - offset);
            image.fill(offset, data.data() + carried, static_cast<size_t>(fresh));
            const bool final = offset + fresh == size;
            const auto start = std::chrono::steady_clock::now();
            dun_blob_parser_set_offset(parser, base);
            if (!ok(dun_blob_parser_parse(parser, data.data(), carried, fresh, final ? 1 : 0), "parse")) break;
            dun_parsed_blocklet_t b;
            std::vector<dun_parsed_blocklet_t> got;
            while (dun_blob_parser_next(parser, &b)) got.push_back(b);
            const uint64_t consumed = dun_blob_parser_finish(parser);
            parsing += std::chrono::steady_clock::now() - start;
            for (const dun_parsed_blocklet_t &x : got) {
                if (x.flags & DUN_PARSED_BLOCKLET_META_DATA) continue;
                f.blocklets[generation - 1]++;
                const std::string key(reinterpret_cast<const char *>(x.hash.digest), x.hash.width);
                if (generation == 1) {
                    first.insert(key);
                    if (block.size() < x.length + 256) block.resize(x.length + 256);
                    // As a cluster keeps it: the block when it is smaller, else the plain data
                    // (with its 4-byte length word either way).
                    for (CompressFigures &c : f.compression) {
                        const double cpu0 = thread_cpu_seconds();
                        const auto c0 = std::chrono::steady_clock::now();
                        uint64_t n = 0;
                        const bool packed = compress_encode(c.algorithm, 2, x.data, x.length, block.data(),
                                                            block.size(), &n) == nullptr;
                        const auto c1 = std::chrono::steady_clock::now();
                        c.compress_cpu += thread_cpu_seconds() - cpu0;
                        c.compress_seconds += std::chrono::duration<double>(c1 - c0).count();
                        if (packed) {
                            c.compressed += std::min(n, x.length) + 4;
                            c.compress_input += x.length;
                            if (back.size() < x.length) back.resize(x.length);
                            uint64_t length = 0;
                            ok(compress_decode(block.data(), n, back.data(), back.size(), &length), "decode");
                            c.decompress_seconds +=
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - c1).count();
                        }
                    }
                } else if (first.count(key) != 0) {
                    f.known++;
                    f.known_bytes += x.length;
                }
            }
            const uint64_t total = carried + fresh;
            std::memmove(data.data(), data.data() + consumed, static_cast<size_t>(total - consumed));
            carried = total - consumed;
            base += consumed;
            offset += fresh;
        }
        f.parse_seconds[generation - 1] = parsing.count();
        dun_blob_parser_destroy(parser);
    }
    blocklet_parser_destroy(function);
    dun_settings_destroy(settings);
    return f;
}

// One db2vtool run with what it cost: the appliance's CPU time over it
// and the allocations the preloaded counter reported.
struct Step {
    ProgramRun run{};
    double server_cpu = 0;
    uint64_t allocations = 0;
    std::map<std::string, ThreadUse> server_threads;
};

// Starts perf with these arguments and gives it time to attach before the run starts (a late
// attach loses samples only).
pid_t start_recorder(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t recorder = -1;
    if (posix_spawn(&recorder, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        kestran::bench::fail(kProgram, "spawn perf");
    ::usleep(300000);
    return recorder;
}

// Ends a recording: perf writes its file on the interrupt.
void stop_recorder(pid_t recorder) {
    ::kill(recorder, SIGINT);
    int ignored = 0;
    ::waitpid(recorder, &ignored, 0);
}

// perf's report of a recording, as shares of the samples by kind of work, with its first
// lines (the busiest symbols) in `top`.
std::map<std::string, double> cpu_split(const std::string &data, std::vector<std::string> &top) {
    // The first pattern a line matches names its kind: kernel samples count as the kernel's
    // whatever they do.
    static const std::pair<const char *, std::regex> kinds[] = {
        {"kernel (I/O, network, page faults)", std::regex("\\[k\\]")},
        {"MD5", std::regex("md5|lanes_", std::regex::icase)},
        {"checksums (CRC)", std::regex("crc|clmul", std::regex::icase)},
        {"block parsing", std::regex("veza|blocklet_parser|blob_parser|pf_", std::regex::icase)},
        {"LZJB decode (expand / read back)", std::regex("lzjb_decompress|lzjb_decode|decompress", std::regex::icase)},
        {"compression (LZJB encode, link / client)",
         std::regex("lzjb|compress|deflate|inflate|gzip|lz_|libz\\.", std::regex::icase)},
        {"pool: journal", std::regex("journal", std::regex::icase)},
        {"pool: match (index, matcher)",
         std::regex("match|dun_index|index_cache|bitmap|hybrid_bloom|cycle", std::regex::icase)},
        {"pool: reads (retrieve, extractor)", std::regex("retrieve|extract|read_ahead", std::regex::icase)},
        {"pool: store (clusters, BLOB tree)", std::regex("dun_|cluster|blob_tree|store_parsed", std::regex::icase)},
        {"encryption/TLS", std::regex("aes_|aesni|sha1|sha256|sha512|libcrypto|libssl|EVP_", std::regex::icase)},
        {"copies (memcpy/memmove)", std::regex("memcpy|memmove|memset", std::regex::icase)},
        {"allocator", std::regex("malloc|free|_int_|operator new|operator delete", std::regex::icase)},
    };
    std::map<std::string, double> shares;
    const std::string command = "perf report -i '" + data + "' --stdio --no-children -g none --sort dso,sym 2>/dev/null";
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
    // The busiest threads, as shares of the samples (thread id and name).
    std::printf("\n      by thread:");
    const std::string command = "perf report -i '" + data + "' --stdio --no-children -g none --sort pid,comm 2>/dev/null";
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char line[512];
        int shown = 0;
        while (std::fgets(line, sizeof line, p)) {
            double share = 0;
            if (line[0] == '#' || std::sscanf(line, " %lf%%", &share) != 1 || share < 1.0 || shown++ >= 8) continue;
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            std::printf("\n        %s", text.substr(text.find_first_not_of(' ')).c_str());
        }
        ::pclose(p);
    }
    std::printf("\n");
}

// A summary written by `perf trace -s`: each thread's system calls by kind, gathered by thread
// name ("server_thread", "dnp4_compress"...; several threads of one name add up).
struct SyscallCounts {
    std::map<std::string, std::map<std::string, double>> by_thread;   // name -> call -> count
    double total = 0;
};

SyscallCounts read_syscall_summary(const std::string &path) {
    SyscallCounts counts;
    std::ifstream in(path);
    std::string line, thread;
    // A thread's header: " name (tid), N events, P%"; its calls: " call  calls errors total ...".
    static const std::regex header(R"(^\s*(.+) \((\d+)\), \d+ events)");
    static const std::regex call(R"(^\s+([a-z_0-9]+)\s+(\d+)\s+\d+\s+[0-9.]+)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            thread = m[1].str();
        } else if (!thread.empty() && std::regex_search(line, m, call)) {
            const double n = std::strtod(m[2].str().c_str(), nullptr);
            counts.by_thread[thread][m[1].str()] += n;
            counts.total += n;
        }
    }
    return counts;
}

void print_syscalls(const char *who, const SyscallCounts &c, double gib) {
    std::map<std::string, double> by_call;
    for (const auto &[thread, calls] : c.by_thread)
        for (const auto &[name, n] : calls) by_call[name] += n;
    std::vector<std::pair<double, std::string>> order;
    for (const auto &[name, n] : by_call) order.emplace_back(n, name);
    std::sort(order.rbegin(), order.rend());
    std::printf("    %s: %.0f system calls a GiB:", who, c.total / gib);
    for (size_t k = 0; k < order.size() && k < 8; ++k)
        std::printf(" %s %.0f", order[k].second.c_str(), order[k].first / gib);
    std::printf("\n");
    std::vector<std::pair<double, std::string>> threads;
    for (const auto &[thread, calls] : c.by_thread) {
        double n = 0;
        for (const auto &[name, k] : calls) n += k;
        threads.emplace_back(n, thread);
    }
    std::sort(threads.rbegin(), threads.rend());
    for (size_t k = 0; k < threads.size() && k < 6; ++k) {
        if (threads[k].first / gib < 100) break;
        std::vector<std::pair<double, std::string>> calls;
        for (const auto &[name, n] : c.by_thread.at(threads[k].second)) calls.emplace_back(n, name);
        std::sort(calls.rbegin(), calls.rend());
        std::printf("      %-16s %.0f:", threads[k].second.c_str(), threads[k].first / gib);
        for (size_t j = 0; j < calls.size() && j < 5; ++j)
            std::printf(" %s %.0f", calls[j].second.c_str(), calls[j].first / gib);
        std::printf("\n");
    }
}

// strace attached to every thread of `pid`, writing the write and sync calls it sees (with
// the paths of their descriptors) to `out`; its process id, or -1.
pid_t trace_writes(pid_t pid, const std::string &out) {
    const std::vector<std::string> args{
        "/usr/bin/strace", "-f", "-qq", "-y", "-o", out, "-e",
        "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sync_file_range", "-p", std::to_string(pid)};
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t tracer = -1;
    if (posix_spawn(&tracer, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    // strace attaches before the run starts; a late attach loses calls only.
    ::usleep(500000);
    return tracer;
}

struct JournalCalls {
    uint64_t writes = 0, syncs = 0;
};

// Stops the tracer and counts the calls on the pool's journal files.
JournalCalls stop_tracing(pid_t tracer, const std::string &trace) {
    ::kill(tracer, SIGINT);
    int ignored = 0;
    ::waitpid(tracer, &ignored, 0);
    JournalCalls calls;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("/pool/journal/") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
        if (line.find("sync") != std::string::npos) {
            calls.syncs++;
        } else {
            calls.writes++;
        }
    }
    fs::remove(trace);
    return calls;
}

// How often `key` stands in the file after its first `from` bytes.
double count_after(const std::string &path, uint64_t from, const std::string &key) {
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) n++;
    return n;
}

// The memory estimate of the pool at `root` (closed), opened in this process: the table as it
// stands, and scaled to a TB kept on disk (the index's figures grow with what is stored; the
// caches and buffers are set by the settings).
void print_memory_estimate(const std::string &root, double kept) {
    log_t *log = log_create(nullptr, kProgram, nullptr);
    dun_dunmere_t *pool = nullptr;
    if (!ok(dun_pool_open(root.c_str(), log, &pool, nullptr), "open the pool for its memory estimate")) {
        log_destroy(log);
        return;
    }
    uint64_t table[DUN_MEMORY_TABLE_WORDS];
    dun_dunmere_get_memory_usage(pool, table);
    const double growing = static_cast<double>(table[DUN_MEMORY_OTHER]);
    const double fixed = static_cast<double>(table[0]) - growing;
    std::printf("  memory estimate of the pool (%.1f MB on disk): %.1f MB; of it the index's counted figure %.1f MB,"
                " the baseline, configured caches, queue and buffers %.1f MB\n    the table's words 1-13 (bytes):",
                kept / MB, static_cast<double>(table[0]) / MB, growing / MB, fixed / MB);
    for (unsigned k = 1; k < DUN_MEMORY_TABLE_WORDS; ++k)
        std::printf(" %llu", static_cast<unsigned long long>(table[k]));
    std::printf("\n");
    if (kept > 0) {
        const double scale = 1e12 / kept;
        std::printf("  per TB stored (what grows with the data scaled by 1 TB / %.1f MB, the rest as set): estimate"
                    " %.2f GB; the index's own memory (word 1, not in the estimate) %.2f GB\n",
                    kept / MB, (fixed + growing * scale) / 1e9,
                    static_cast<double>(table[DUN_MEMORY_INDEX]) * scale / 1e9);
    }
    ok(dun_dunmere_close(pool, true, log), "close the pool");
    dun_dunmere_destroy(pool);
    log_destroy(log);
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

// The parsing figures of the two generations (none when they were not computed).
void print_parse_figures(const ParseFigures &pf, uint64_t size) {
    if (pf.blocklets[0] == 0) return;
    std::printf("%s, in this process, over the same images:\n", kProgram);
    std::printf("  parsing and MD5: generation 1 %.1f MB/s, generation 2 %.1f MB/s; %llu and %llu blocklets"
                " (%.1f KB each)\n",
                size / MB / pf.parse_seconds[0], size / MB / pf.parse_seconds[1],
                static_cast<unsigned long long>(pf.blocklets[0]), static_cast<unsigned long long>(pf.blocklets[1]),
                size / 1e3 / static_cast<double>(pf.blocklets[0]));
    std::printf("  generation 2's blocklets already in generation 1: %llu (%.1f %%), %.1f %% of its bytes\n",
                static_cast<unsigned long long>(pf.known), 100.0 * pf.known / pf.blocklets[1],
                100.0 * pf.known_bytes / size);
    for (const CompressFigures &c : pf.compression)
        std::printf("  %s over generation 1's blocklets: %.1f MB/s (%.2f CPU-s a GiB), to %.1f %% of their"
                    " bytes (%.1f MB); decoding them back %.1f MB/s\n",
                    compress_type_name(c.algorithm), c.compress_input / MB / c.compress_seconds,
                    c.compress_cpu / (c.compress_input / double(1u << 30)), 100.0 * c.compressed / c.compress_input,
                    c.compressed / MB, c.compress_input / MB / c.decompress_seconds);
    constexpr uint64_t kBlob = 256 << 20, kMenu = 1024;
    const uint64_t blobs = (size + kBlob - 1) / kBlob;
    const uint64_t per_blob = (pf.blocklets[0] + blobs - 1) / blobs;
    const double menus = static_cast<double>(blobs * ((per_blob + kMenu - 1) / kMenu));
    const double gib = static_cast<double>(size) / (1u << 30);
    std::printf("  menus per GiB %.0f, round trips per GiB %.0f (computed)\n", menus / gib,
                (menus + 3.0 * static_cast<double>(blobs)) / gib);
}

// One run of the benchmark: its images and work directory, the plug-in with db2vtool's
// configuration and environment, and the appliance of the current round. `status` turns 1
// once a restore differs from its source.
struct Run {
    explicit Run(const Options &o)
        : options(o),
          size(o.mib << 20),
          zdouble(o.plugin == "zdouble"),
          plugin(o.plugin == "shipped" ? KESTRAN_PLUGIN_PATH : zdouble ? KESTRAN_ZDOUBLE_PLUGIN_PATH : o.plugin),
          // Two sources and one restored image at a time.
          base(kestran::bench::work_directory(o.base.empty() ? nullptr : o.base.c_str(), 3 * size)),
          dir(kestran::bench::make_run_directory(kProgram, base)),
          first(dir + "/generation1"),
          second(dir + "/generation2"),
          small(dir + "/small"),
          counts(dir + "/allocations"),
          blobs(dir + "/blobs"),
          conf(dir + "/plugin.conf"),
          env{"HOME=" + dir, "LD_PRELOAD=" KESTRAN_ALLOC_PRELOAD, "KESTRAN_ALLOC_COUNT_FILE=" + counts} {
        write_image(first, size, 1);
        write_image(second, size, 2);
        write_image(small, 1 << 20, 1);
        if (zdouble) env.push_back("ZEDA_DOUBLE_DIR=" + blobs);
    }

    // A new appliance in its own process, so that its pool starts empty and its CPU time is
    // its own.
    void fresh_store() {
        appliance.reset();
        fs::remove_all(blobs);
        fs::create_directories(blobs);
        std::vector<std::string> settings{"mi_protocol=8"};
        settings.insert(settings.end(), options.store_lines.begin(), options.store_lines.end());
        appliance =
            std::make_unique<kestran::test::RunningAppliance>(kestran::test::RunningAppliance::in_child, settings);
        kestran::test::write_file(conf, appliance->plugin_config("ERROR"));
    }

    // Stops the appliance and gives its log's count of the stored blocklets its restores sent
    // expanded ("none" when it logged none); the next fresh_store starts another.
    std::string stopped_appliance_wire_counts() {
        appliance->process().stop();
        std::ifstream in(appliance->directory() + "/appliance.log");
        std::string line, counts = "none";
        const std::string said = "restores sent stored blocklets expanded: ";
        while (std::getline(in, line)) {
            const size_t at = line.find(said);
            if (at != std::string::npos) counts = line.substr(at + said.size());
        }
        return counts;
    }

    // db2vtool with these words (started under `wrapper` when given), and what it cost.
    Step vtool(std::vector<std::string> words, const std::vector<std::string> &wrapper = {}) {
        std::vector<std::string> args = wrapper;
        for (const char *w : {DB2VTOOL_PROGRAM, "-l"}) args.emplace_back(w);
        args.push_back(plugin);
        for (const char *w : {"-c"}) args.emplace_back(w);
        args.push_back(conf);
        for (const char *w : {"-s", "benchhost", "-i", "inst", "-a", "BENCH"}) args.emplace_back(w);
        args.insert(args.end(), words.begin(), words.end());
        fs::remove(counts);
        const pid_t server = appliance->process().pid();
        const double before = cpu_of(server);
        // The appliance's threads read every 20 ms while the program runs, so that a
        // connection's thread that ends counts what it used until shortly before.
        const auto threads_before = thread_times(server);
        std::map<std::string, ThreadTime> threads_seen = threads_before;
        std::atomic<bool> running{true};
        std::thread sampler([&] {
            while (running.load()) {
                for (const auto &[tid, t] : thread_times(server)) threads_seen[tid] = t;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (const auto &[tid, t] : thread_times(server)) threads_seen[tid] = t;
        });
        ProgramRun run = kestran::bench::run_program(kProgram, args, env);
        running = false;
        sampler.join();
        return Step{run, cpu_of(server) - before, number_in(counts), thread_use(threads_before, threads_seen)};
    }

    Step restore_and_compare(const std::string &ts, const std::string &source) {
        const std::string out = dir + "/restored";
        fs::remove_all(out);
        Step s = vtool({"restore", "images", ts, "-d", out});
        if (!kestran::bench::same(kProgram, source, out + "/1")) {
            std::printf("  RESTORED BYTES DIFFER: %s\n", ts.c_str());
            status = 1;
        }
        fs::remove_all(out);
        return s;
    }

    // Backup 1, backup 2 or restore 1 (k = 0, 1, 2) of a traced or recorded round, db2vtool
    // started under `wrapper`.
    Step traced_step(int k, const std::vector<std::string> &wrapper) {
        if (k < 2) {
            return vtool(
                {"backup", "images", k == 0 ? "20240101120000" : "20240102120000", "-x", k == 0 ? first : second},
                wrapper);
        }
        const std::string out = dir + "/restored";
        Step s = vtool({"restore", "images", "20240101120000", "-d", out}, wrapper);
        fs::remove_all(out);
        return s;
    }

    uint64_t pool_bytes() const { return disk_bytes_under(appliance->directory() + "/pool"); }

    const Options &options;
    const uint64_t size;
    const bool zdouble;
    const std::string plugin;
    const std::string base, dir, first, second, small, counts, blobs, conf;
    std::vector<std::string> env;
    std::unique_ptr<kestran::test::RunningAppliance> appliance;
    int status = 0;
};

// What the timed rounds measured, and a backup and restore of 1 MiB after them (what every
// run costs whatever its size).
struct Rounds {
    std::vector<Step> g1, g2, r1, r2;
    std::vector<double> stored, pool_total;
    PoolBreakdown breakdown;
    Step tiny, tiny_restore;
    std::string wire_counts;   // the appliance's log line of blocklets its restores sent expanded
};

Rounds timed_rounds(Run &run) {
    Rounds r;
    for (int round = 0; round < run.options.rounds && run.status == 0; ++round) {
        run.fresh_store();
        const uint64_t empty = run.pool_bytes();
        r.g1.push_back(run.vtool({"backup", "images", "20240101120000", "-x", run.first}));
        r.g2.push_back(run.vtool({"backup", "images", "20240102120000", "-x", run.second}));
        r.pool_total.push_back(static_cast<double>(run.pool_bytes()));
        if (!run.zdouble && round + 1 == run.options.rounds)
            r.breakdown = pool_breakdown(run.appliance->directory() + "/pool");
        r.stored.push_back(
            static_cast<double>(run.zdouble ? kestran::bench::bytes_under(run.blobs) : run.pool_bytes() - empty));
        r.r1.push_back(run.restore_and_compare("20240101120000", run.first));
        r.r2.push_back(run.restore_and_compare("20240102120000", run.second));
        if (!run.zdouble && round + 1 == run.options.rounds) r.wire_counts = run.stopped_appliance_wire_counts();
    }
    run.fresh_store();
    r.tiny = run.vtool({"backup", "images", "20240103120000", "-x", run.small});
    r.tiny_restore = run.restore_and_compare("20240103120000", run.small);
    return r;
}

std::vector<double> seconds_of(const std::vector<Step> &v) {
    std::vector<double> s;
    for (const Step &x : v) s.push_back(x.run.seconds);
    return s;
}

template <typename Field>
double median_of(const std::vector<Step> &v, Field field) {
    std::vector<double> s;
    for (const Step &x : v) s.push_back(static_cast<double>(field(x)));
    return median(s);
}

// The rates, the peak memory and what the store keeps.
void print_rates_and_space(const Run &run, const Rounds &r, const std::string &load_before) {
    const double bytes = static_cast<double>(run.size);
    std::printf("%s: db2vtool -> %s -> test appliance on loopback (store: %s)\n", kProgram, run.plugin.c_str(),
                run.zdouble ? "the store double's files" : "the appliance's store server, a real pool");
    std::printf("  %llu MiB per generation in %s, %d rounds; load before %s, after %s\n",
                static_cast<unsigned long long>(run.options.mib), run.base.c_str(), run.options.rounds,
                load_before.c_str(), kestran::bench::load_average().c_str());
    print_rates("backup, generation 1", bytes, seconds_of(r.g1));
    print_rates("backup, generation 2", bytes, seconds_of(r.g2));
    print_rates("restore, generation 1", bytes, seconds_of(r.r1));
    print_rates("restore, generation 2", bytes, seconds_of(r.r2));
    long peak = 0, restore_peak = 0;
    for (const auto *v : {&r.g1, &r.g2})
        for (const Step &s : *v) peak = std::max(peak, s.run.peak_kib);
    for (const auto *v : {&r.r1, &r.r2})
        for (const Step &s : *v) restore_peak = std::max(restore_peak, s.run.peak_kib);
    std::printf("  peak resident memory of db2vtool with the plug-in: backup %.1f MB, restore %.1f MB,"
                " backup of 1 MiB %.1f MB\n",
                peak * 1024.0 / MB, restore_peak * 1024.0 / MB, r.tiny.run.peak_kib * 1024.0 / MB);
    if (!r.wire_counts.empty()) {
        std::printf("  stored blocklets the restores sent expanded (last round, the appliance's count): %s\n",
                    r.wire_counts.c_str());
    }
    std::printf("  kept by the store after both generations: %.1f MB (%.1f %% of the two images, dedupe ratio %.2f;"
                " %s)\n",
                median(r.stored) / MB, 100 * median(r.stored) / (2 * bytes), 2 * bytes / median(r.stored),
                run.zdouble ? "the double's files" : "growth of the disk space of the pool's files");
    if (!run.zdouble) {
        std::printf("  the pool's files take %.1f MB in all after both generations (the empty pool's included)\n",
                    median(r.pool_total) / MB);
        print_pool_breakdown(r.breakdown);
    }
}

// The allocations and CPU time of both sides, and the appliance's by thread name.
void print_costs(const Rounds &r, double bytes) {
    const double gib = bytes / (1u << 30);
    const auto allocations = [](const Step &s) { return s.allocations; };
    if (r.tiny.allocations == 0) {
        std::printf("  allocations: no count (the preloaded counter wrote nothing)\n");
    } else {
        std::printf("  heap allocations of db2vtool with the plug-in per GiB backed up (less a 1 MiB backup's"
                    " %llu): generation 1 %.0f, generation 2 %.0f; per GiB restored (less a 1 MiB restore's"
                    " %llu) %.0f\n",
                    static_cast<unsigned long long>(r.tiny.allocations),
                    (median_of(r.g1, allocations) - static_cast<double>(r.tiny.allocations)) / gib,
                    (median_of(r.g2, allocations) - static_cast<double>(r.tiny.allocations)) / gib,
                    static_cast<unsigned long long>(r.tiny_restore.allocations),
                    (median_of(r.r1, allocations) - static_cast<double>(r.tiny_restore.allocations)) / gib);
    }
    const auto client = [](const Step &s) { return s.run.cpu_seconds; };
    const auto server = [](const Step &s) { return s.server_cpu; };
    std::printf("  CPU seconds (median), db2vtool / the appliance (management and store servers):\n");
    std::printf("    backup 1 %.2f / %.2f, backup 2 %.2f / %.2f, restore 1 %.2f / %.2f, restore 2 %.2f / %.2f\n",
                median_of(r.g1, client), median_of(r.g1, server), median_of(r.g2, client), median_of(r.g2, server),
                median_of(r.r1, client), median_of(r.r1, server), median_of(r.r2, client), median_of(r.r2, server));
    std::printf("    a GiB: backup 1 %.2f / %.2f, backup 2 %.2f / %.2f, restore 1 %.2f / %.2f,"
                " restore 2 %.2f / %.2f\n",
                median_of(r.g1, client) / gib, median_of(r.g1, server) / gib, median_of(r.g2, client) / gib,
                median_of(r.g2, server) / gib, median_of(r.r1, client) / gib, median_of(r.r1, server) / gib,
                median_of(r.r2, client) / gib, median_of(r.r2, server) / gib);
    std::printf("  the appliance's CPU seconds by thread name, last round (threads that used 10 ms or more):\n");
    const char *phase_names[] = {"backup 1", "backup 2", "restore 1", "restore 2"};
    int phase = 0;
    for (const auto *v : {&r.g1, &r.g2, &r.r1, &r.r2}) {
        std::printf("    %-9s", phase_names[phase++]);
        if (v->empty()) continue;
        std::vector<std::pair<double, std::string>> order;
        for (const auto &[kind, use] : v->back().server_threads)
            if (use.busy > 0) order.emplace_back(use.seconds, kind);
        std::sort(order.rbegin(), order.rend());
        int busy = 0;
        for (const auto &[seconds, kind] : order) {
            const int n = v->back().server_threads.at(kind).busy;
            busy += n;
            std::printf(" %s %.2f (%d)", kind.c_str(), seconds, n);
        }
        std::printf("; %d threads\n", busy);
    }
}

// The total of the numbers that follow `key` in the file after its first `from` bytes.
double sum_after(const std::string &file, uint64_t from, const std::string &key) {
    std::ifstream in(file);
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t total = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        total += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return static_cast<double>(total);
}

// The accounting pair, at DEBUG on a fresh store: each BLOB's "Bytes actual_tx=" (what its
// store connection sent) and "Bytes unique_compressed=" (what was new to the store), the store
// client's own counts of each store stream from the API's trace file, and the journal calls.
void accounting_pair(Run &run) {
    const double bytes = static_cast<double>(run.size);
    const std::string log = run.dir + "/.local/share/KESTRAN-db2-backup/logs/Db20.log";
    run.fresh_store();
    kestran::test::write_file(run.conf, run.appliance->plugin_config("DEBUG"));
    const std::string api_trace = run.dir + "/zeda_api.trace";
    run.env.push_back("ZEDA2_API_DEBUG_FILE=" + api_trace);
    const bool tracing = !run.zdouble && ::access("/usr/bin/strace", X_OK) == 0;
    for (int k = 1; k <= 2; ++k) {
        const uint64_t from = file_size_or_zero(log);
        const uint64_t traced_from = file_size_or_zero(api_trace);
        const std::string trace = run.dir + "/journal.trace";
        pid_t tracer = -1;
        if (tracing) tracer = trace_writes(run.appliance->process().pid(), trace);
        run.vtool({"backup", "images", k == 1 ? "20240101120000" : "20240102120000", "-x",
                   k == 1 ? run.first : run.second});
        const JournalCalls journal = tracer > 0 ? stop_tracing(tracer, trace) : JournalCalls{};
        const double sent = sum_after(log, from, "Bytes actual_tx="),
                     fresh = sum_after(log, from, "Bytes unique_compressed=");
        std::printf("  generation %d: store connections sent %.1f MB (%.2f %% of the image), new to the store"
                    " %.1f MB (plug-in log)\n",
                    k, sent / MB, 100 * sent / bytes, fresh / MB);
        // Each finished store stream's own counts: the menus it offered and the blocklet
        // requests it served, each a wait for the server (a round trip).
        const double menus = sum_after(api_trace, traced_from, " menus="),
                     requests = sum_after(api_trace, traced_from, " blocklet_requests=");
        const double gib = bytes / static_cast<double>(1u << 30);
        if (menus > 0)
            std::printf("    menus per GiB %.0f, round trips per GiB %.0f (menus and blocklet requests,"
                        " counted by the store client)\n",
                        menus / gib, (menus + requests) / gib);
        const double stores = count_after(log, from, "Bytes actual_tx=");
        if (tracer > 0 && stores > 0)
            std::printf("    journal files (strace): %llu writes and %llu syncs for %.0f BLOBs stored: %.1f writes"
                        " and %.1f syncs a BLOB\n",
                        static_cast<unsigned long long>(journal.writes), static_cast<unsigned long long>(journal.syncs),
                        stores, journal.writes / stores, journal.syncs / stores);
    }
    kestran::test::write_file(run.conf, run.appliance->plugin_config("ERROR"));
    run.env.pop_back();
}

// One more round, under perf: db2vtool recorded from its start, the appliance from just
// before to just after each run.
void perf_round(Run &run) {
    run.fresh_store();
    std::printf("  perf, where the CPU time went:\n");
    const char *names[] = {"backup 1", "backup 2", "restore 1"};
    const char *files[] = {"backup1", "backup2", "restore1"};
    for (int k = 0; k < 3; ++k) {
        // Kept beside sched.data, with their call graphs, for a closer look (perf report -i
        // ... -g): the run directory goes.
        const std::string client_data = run.base + "/client-" + files[k] + ".perf",
                          server_data = run.base + "/server-" + files[k] + ".perf";
        // Frame pointers by default; KESTRAN_PERF_CALL_GRAPH=dwarf unwinds code built without them.
        const char *graph = std::getenv("KESTRAN_PERF_CALL_GRAPH");
        const std::string call_graph = "--call-graph=" + std::string(graph != nullptr ? graph : "fp");
        // KESTRAN_PERF_FREQUENCY samples more often than 499 a second, for finer profiles.
        const char *frequency_set = std::getenv("KESTRAN_PERF_FREQUENCY");
        const std::string frequency = frequency_set != nullptr ? frequency_set : "499";
        const std::vector<std::string> wrapper{"/usr/bin/perf", "record", "-q", call_graph, "-F", frequency, "-o",
                                               client_data, "--"};
        const std::vector<std::string> attach{"/usr/bin/perf", "record", "-q", call_graph, "-F", frequency, "-o",
                                              server_data, "-p", std::to_string(run.appliance->process().pid())};
        const pid_t recorder = start_recorder(attach);
        const Step s = run.traced_step(k, wrapper);
        stop_recorder(recorder);
        std::printf("   %s:\n", names[k]);
        print_split("db2vtool (with perf's own time)", s.run.cpu_seconds, client_data);
        print_split("appliance", s.server_cpu, server_data);
    }
}

// One more round, under perf trace: db2vtool traced from its start, the appliance from just
// before to just after each run.
void syscalls_round(Run &run) {
    run.fresh_store();
    std::printf("  system calls (perf trace -s; load %s):\n", kestran::bench::load_average().c_str());
    const char *names[] = {"backup 1", "backup 2", "restore 1"};
    const double gib = static_cast<double>(run.size) / (1u << 30);
    for (int k = 0; k < 3; ++k) {
        const std::string client_out = run.dir + "/client.syscalls", server_out = run.dir + "/server.syscalls";
        const std::vector<std::string> wrapper{"/usr/bin/perf", "trace", "-s", "-o", client_out, "--"};
        // Recorded and summed after: an attached summary misses the threads made later.
        const std::string server_data = run.dir + "/server.trace";
        const pid_t recorder = start_recorder({"/usr/bin/perf", "trace", "record", "-q", "-o", server_data, "-p",
                                               std::to_string(run.appliance->process().pid())});
        const Step s = run.traced_step(k, wrapper);
        stop_recorder(recorder);
        const std::string sum =
            "/usr/bin/perf trace -s -i '" + server_data + "' -o '" + server_out + "' >/dev/null 2>&1";
        if (std::system(sum.c_str()) != 0) std::printf("  (no summary of the appliance's calls)\n");
        fs::remove(server_data);
        std::printf("   %s (%.1f MB/s traced):\n", names[k], static_cast<double>(run.size) / MB / s.run.seconds);
        print_syscalls("db2vtool", read_syscall_summary(client_out), gib);
        print_syscalls("appliance", read_syscall_summary(server_out), gib);
        fs::remove(client_out);
        fs::remove(server_out);
    }
}

// One more backup of generation 1 (into a fresh store), db2vtool run under callgrind: the
// instructions of all its threads a MiB, which a busy machine does not change as it changes
// CPU time, and the functions that ran most of them (the callgrind file is left beside the
// perf recordings as client-backup1.callgrind).
void instructions_round(Run &run) {
    run.fresh_store();
    const std::string data = run.base + "/client-backup1.callgrind";
    const std::vector<std::string> wrapper{"/usr/bin/valgrind", "--tool=callgrind", "--quiet",
                                           "--callgrind-out-file=" + data, "--"};
    const Step s = run.traced_step(0, wrapper);
    std::printf("  instructions, backup 1 (db2vtool under callgrind, %.1f s):\n", s.run.seconds);
    const std::string command = "callgrind_annotate --inclusive=no '" + data + "' 2>/dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return;
    char line[4096];
    int shown = -1;   // the totals first, then the busiest functions
    const double mib = static_cast<double>(run.size) / (1u << 20);
    while (std::fgets(line, sizeof line, p) && shown < 14) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const size_t start = text.find_first_not_of(' ');
        if (start == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[start]))) continue;
        if (shown < 0 && text.find("PROGRAM TOTALS") != std::string::npos) {
            std::string digits;
            for (char c : text.substr(start, text.find(' ', start) - start))
                if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
            std::printf("    %.1f million instructions a MiB backed up\n", std::strtod(digits.c_str(), nullptr) / 1e6 / mib);
            shown = 0;
            continue;
        }
        if (shown >= 0) {
            std::printf("      %s\n", text.substr(start, 140).c_str());
            shown++;
        }
    }
    ::pclose(p);
}

// One more backup and restore of generation 1, the restore with every scheduler switch of the
// machine recorded, and the off-processor report of it.
// One step of the off-processor round, recorded as every scheduler switch of the machine, and
// its report; the recording is kept in the base directory as `name`.
void offcpu_step(Run &run, const char *what, const std::string &name, const std::vector<std::string> &step) {
    const std::string data = run.dir + "/" + name;
    const std::vector<std::string> record{"/usr/bin/perf", "sched", "record", "-a", "-g", "-q", "-o", data};
    const pid_t recorder = start_recorder(record);
    const Step s = run.vtool(step);
    stop_recorder(recorder);
    std::printf("  off the processor, %s of generation 1 (%.2f s, %.0f MB/s; load %s):\n", what, s.run.seconds,
                static_cast<double>(run.size) / MB / s.run.seconds, kestran::bench::load_average().c_str());
    std::fflush(stdout);
    // Kept for a closer look (perf sched timehist -i ...): the run directory goes.
    const std::string kept = run.base + "/" + name;
    std::error_code moved;
    fs::rename(data, kept, moved);
    const std::string report = std::string("bash '") + KESTRAN_OFFCPU_REPORT + "' '" + kept + "' " +
                               std::to_string(static_cast<double>(run.size) / (1024.0 * 1024 * 1024)) + " " +
                               std::to_string(run.appliance->process().pid()) + " db2vtool";
    if (std::system(report.c_str()) != 0) std::printf("  (no off-processor report)\n");
    std::printf("  (the report again: %s)\n", report.c_str());
}

void offcpu_round(Run &run) {
    run.fresh_store();
    offcpu_step(run, "backup", "sched-backup.data", {"backup", "images", "20240101120000", "-x", run.first});
    const std::string out = run.dir + "/restored";
    offcpu_step(run, "restore", "sched.data", {"restore", "images", "20240101120000", "-d", out});
    fs::remove_all(out);
}

// The last store (both generations, from the accounting pair) opened here once the appliance
// has stopped.
void memory_estimate_of_last_store(Run &run) {
    const std::string root = run.appliance->directory() + "/pool/";
    const double kept = static_cast<double>(disk_bytes_under(root));
    run.appliance->process().stop();
    print_memory_estimate(root, kept);
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    if (!options.write_images.empty()) {
        const uint64_t size = options.mib << 20;
        write_image(options.write_images + "/generation1", size, 1);
        write_image(options.write_images + "/generation2", size, 2);
        return 0;
    }
    Run run(options);
    const std::string load_before = kestran::bench::load_average();
    // The appliances' directories, and so their pools, beside the images.
    ::setenv("TMPDIR", run.base.c_str(), 1);

    appliance::start_store_libraries(kProgram);
    if (!options.timed_only) {
        print_parse_figures(parse_figures(run.size, options.compressors
                                                        ? std::vector<uint32_t>{COMPRESS_LZ_JB, COMPRESS_TOOFAST,
                                                                                COMPRESS_FAST_GZIP, COMPRESS_GZIP,
                                                                                COMPRESS_BZIP2}
                                                        : std::vector<uint32_t>{COMPRESS_LZ_JB}),
                            run.size);
    }
    const Rounds rounds = timed_rounds(run);
    print_rates_and_space(run, rounds, load_before);
    print_costs(rounds, static_cast<double>(run.size));
    if (run.status == 0 && !options.timed_only) accounting_pair(run);
    if (options.perf && run.status == 0) perf_round(run);
    if (options.syscalls && run.status == 0) syscalls_round(run);
    if (options.instructions && run.status == 0) instructions_round(run);
    if (options.offcpu && run.status == 0) offcpu_round(run);
    if (!run.zdouble && run.status == 0 && !options.timed_only) memory_estimate_of_last_store(run);
    run.appliance.reset();
    appliance::stop_store_libraries();
    fs::remove_all(run.dir);
    return run.status;
}
