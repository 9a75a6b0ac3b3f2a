// B+ tree figures, node size 4096, random 20-byte keys with 8-byte user data: for each tree
// size (10^5 and 10^6 by default; 10^7 when 4 GB of memory is free, or when asked), DEFERRED
// inserts/s while building, warm-cache random lookups/s (best and median of 5 rounds of 10^6),
// the same per CPU second of the benchmark's thread (what a shared machine leaves comparable),
// cache hits, misses and churn, bulk copy elements/s, reopen time after a clean close and with a
// replayed journal, and peak resident memory. EACH inserts/s over 10^4 inserts on the smallest
// tree. Prints the load average before and after; never fails a build.
//
//   trelmoor_bplustree_bench [--dir DIRECTORY] [--sizes 100000,1000000,10000000] [--each N] [--rounds R]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"

namespace {

using Clock = std::chrono::steady_clock;

log_t *g_log = nullptr;
// Must be at least 1, since run_size reads the last entry of the sorted rounds; main raises
// smaller values to 1.
int g_rounds = 5;

// On a shared machine the wall clock also counts the time other programs had the core.
double thread_cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Null means success. Any other error is printed and destroyed here, so the caller must not touch
// it again.
bool failed(errstack_t *error, const char *what) {
    if (error == nullptr) return false;
    fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return true;
}

// Each step can be undone modulo 2^64 (adding a constant, xor with a right shift, multiplying by
// an odd number), so different x give different results. key_of relies on this.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The i-th key: 20 bytes that look random.
void key_of(uint64_t i, uint8_t *key) {
    // The first 8 bytes are mix(i) alone, so no two i share a key. Nothing but i goes into it, so
    // lookups can rebuild stored keys without keeping a list. The buffer must have room for 20
    // bytes.
    const uint64_t a = mix(i), b = mix(i ^ 0xA5A5A5A5A5A5A5A5ull), c = mix(i + 77);
    memcpy(key, &a, 8);
    memcpy(key + 8, &b, 8);
    memcpy(key + 16, &c, 4);
}

std::string status_field(const char *path, const char *field) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Matches at the start of a line only. The rest of the line keeps its leading blanks; an
        // absent file or field gives "?".
        if (line.rfind(field, 0) == 0) return line.substr(strlen(field));
    }
    return "?";
}

uint64_t available_bytes() {
    std::istringstream value(status_field("/proc/meminfo", "MemAvailable:"));
    uint64_t kb = 0;
    // The read skips blanks and stops before the unit: "  8000000 kB" gives 8,192,000,000 bytes.
    // On "?" it fails and leaves 0, which main treats as too little memory.
    value >> kb;
    return kb * 1024;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

errstack_t *open_tree(const std::string &name, uint64_t elements, bplustree_t **tree) {
    // The key size 20 must match the one given to bplustree_create. The two figures after it grow
    // with the tree, and + 64 sets a floor for small ones: 1,000,000 elements give 20,064 and 397.
    return bplustree_open(tree, nullptr, nullptr, name.c_str(), 20, elements / 50 + 64, elements / 3000 + 64,
                          name.c_str(), g_log);
}

// Inserts keys first ... first + n - 1; inserts/s.
double insert_keys(bplustree_t *tree, uint64_t first, uint64_t n) {
    uint8_t key[20];
    block_t k, u;
    block_set(&k, key, sizeof key);
    const auto start = Clock::now();
    for (uint64_t i = first; i < first + n; ++i) {
        // k was set once on this buffer, and key_of rewrites the buffer in place for each key.
        key_of(i, key);
        uint64_t user = i;
        block_set(&u, &user, sizeof user);
        uint32_t serial = 0;
        if (failed(bplustree_insert(tree, &k, &u, i, g_log, &serial), "insert")) return 0;
    }
    return static_cast<double>(n) / seconds(start);
}

void print_cache(bplustree_t *tree, const char *when) {
    bplustree_statistics_t s;
    bplustree_get_statistics(tree, &s);
    printf("  cache %-14s leaf hits %lu misses %lu churn %lu; internal hits %lu misses %lu churn %lu; node cache "
           "%.0f MB of %.0f MB, levels %u\n",
           when, static_cast<unsigned long>(s.leaf_hits), static_cast<unsigned long>(s.leaf_misses),
           static_cast<unsigned long>(s.leaf_churn), static_cast<unsigned long>(s.internal_hits),
           static_cast<unsigned long>(s.internal_misses), static_cast<unsigned long>(s.internal_churn),
           s.current_node_cache_memory / 1e6, s.maximum_node_cache_memory / 1e6, s.levels);
}

bool copy_file(const std::string &from, const std::string &to) {
    const std::string command = "cp '" + from + "' '" + to + "'";
    return system(command.c_str()) == 0;
}

void run_size(const std::string &dir, uint64_t n, uint64_t each) {
    printf("\n%lu elements\n", static_cast<unsigned long>(n));
    const std::string name = dir + "/tree" + std::to_string(n);
    // Clears files left under this name by an earlier run, so the create starts afresh.
    bplustree_delete_files(name.c_str());
    uint64_t header = 0;
    if (failed(bplustree_create(nullptr, nullptr, name.c_str(), 4096, 20, 8, nullptr, g_log, &header), "create")) return;
    bplustree_t *tree = nullptr;
    if (failed(open_tree(name, n, &tree), "open")) return;
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DEFERRED);
    const double build = insert_keys(tree, 0, n);
    // Timed apart, so the insert rate above leaves out the final flush.
    auto flush_start = Clock::now();
    if (failed(bplustree_flush(tree, g_log, nullptr), "flush")) return;
    printf("  DEFERRED inserts      %.0f /s (final flush %.2f s)\n", build, seconds(flush_start));
    print_cache(tree, "after build");

    // Warm-cache lookups of existing keys.
    std::mt19937_64 random(n);
    std::vector<double> rounds;
    std::vector<double> cpu_rounds;
    uint8_t key[20];
    block_t k;
    block_set(&k, key, sizeof key);
    for (int round = 0; round < g_rounds; ++round) {
        const uint64_t lookups = 1000000;
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        uint64_t found_count = 0;
        for (uint64_t j = 0; j < lookups; ++j) {
            // Only indexes below n are drawn, all inserted above, so a round that finds fewer keys
            // than it looked up is reported. Making the key is part of the timed work.
            key_of(random() % n, key);
            uint64_t value = 0;
            bool found = false;
            if (failed(bplustree_lookup_value(tree, &k, g_log, &value, &found), "lookup")) return;
            found_count += found ? 1 : 0;
        }
        rounds.push_back(static_cast<double>(lookups) / seconds(start));
        // If other programs hold the core for half of a 2 s round, the wall clock gives 500,000 /s
        // and the CPU time 1,000,000 /s.
        cpu_rounds.push_back(static_cast<double>(lookups) / (thread_cpu_seconds() - cpu_start));
        if (found_count != lookups) fprintf(stderr, "lookups found %lu of %lu\n", found_count, lookups);
    }
    // Ascending, so the best is last. Five rounds put the median at index 2; an even number takes
    // the upper of the middle two.
    std::sort(rounds.begin(), rounds.end());
    std::sort(cpu_rounds.begin(), cpu_rounds.end());
    printf("  warm lookups          best %.0f /s, median %.0f /s\n", rounds.back(), rounds[rounds.size() / 2]);
    printf("  warm lookups per CPU second  best %.0f /s, median %.0f /s\n", cpu_rounds.back(),
           cpu_rounds[cpu_rounds.size() / 2]);
    print_cache(tree, "after lookups");

    if (each > 0) {
        bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_EACH);
        // Keys n ... n + each - 1 are new, so the tree holds n + each elements from here on; the
        // copy rate and the final count include them.
        printf("  EACH inserts          %.0f /s over %lu\n", insert_keys(tree, n, each), static_cast<unsigned long>(each));
        bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DEFERRED);
    }

    // Bulk copy into a fresh tree.
    const std::string copy_name = name + "_copy";
    bplustree_delete_files(copy_name.c_str());
    bplustree_t *copy = nullptr;
    if (failed(bplustree_create(nullptr, nullptr, copy_name.c_str(), 4096, 20, 8, nullptr, g_log, &header), "create") ||
        failed(open_tree(copy_name, n, &copy), "open copy")) {
        return;
    }
    bplustree_set_flush_mode(copy, BPLUSTREE_FLUSH_DEFERRED);
    auto start = Clock::now();
    if (failed(bplustree_copy_into(tree, copy, g_log, "bench copy", nullptr), "copy")) return;
    const double copied = seconds(start);
    printf("  bulk copy             %.0f elements/s\n", static_cast<double>(n + each) / copied);
    bplustree_close_and_delete(copy, g_log);

    // Reopen after a clean close.
    uint64_t size = 0;
    if (failed(bplustree_close(tree, g_log, &size), "close")) return;
    start = Clock::now();
    if (failed(open_tree(name, n, &tree), "reopen")) return;
    printf("  reopen, clean         %.3f s (files %.0f MB)\n", seconds(start), size / 1e6);

    // Reopen with a replay: a large deferred commit whose journal is ahead of an older data file.
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DEFERRED);
    const std::string saved = name + ".dat.saved";
    // Copied after the clean reopen and before the new inserts, so the saved file lacks the batch.
    if (!copy_file(name + ".dat", saved)) return;
    // Few enough keys for one commit: the journal holds only the last one.
    const uint64_t batch = std::min<uint64_t>(n / 10, 20000);
    // 100,000 elements give a batch of 10,000; 1,000,000 reach the cap of 20,000. The batch is
    // flushed before the detach, because the replay below needs it in the journal.
    insert_keys(tree, n + each, batch);
    if (failed(bplustree_flush(tree, g_log, nullptr), "flush")) return;
    bplustree_detach(tree, g_log);
    if (failed(bplustree_close(tree, g_log, &size), "close detached")) return;
    const std::string journal = name + "_journal.dat";
    const uint64_t journal_bytes = static_cast<uint64_t>(std::stoull(
        [&] {
            std::ifstream in(journal, std::ios::ate | std::ios::binary);
            return std::to_string(static_cast<long long>(in.tellg()));
        }()));
    // Puts the older data file over the current one. Only the journal now holds the batch, so the
    // open timed next has to replay it.
    if (rename(saved.c_str(), (name + ".dat").c_str()) != 0) return;
    start = Clock::now();
    if (failed(open_tree(name, n, &tree), "reopen with replay")) return;
    printf("  reopen, replay        %.3f s (journal %.0f MB)\n", seconds(start), journal_bytes / 1e6);
    uint64_t count = 0;
    if (failed(bplustree_count(tree, g_log, &count), "count")) return;
    // With 100,000 elements, 10,000 EACH inserts and a batch of 10,000 the count must be 120,000;
    // 110,000 would mean the batch was not replayed.
    if (count != n + each + batch) fprintf(stderr, "count %lu after the replay\n", static_cast<unsigned long>(count));
    bplustree_close_and_delete(tree, g_log);
    // This peak belongs to the whole process and does not fall, so a later size also reflects the
    // runs before it.
    printf("  peak resident         %s\n", status_field("/proc/self/status", "VmHWM:").c_str());
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = "/tmp";
    std::vector<uint64_t> sizes = {100000, 1000000, 10000000};
    uint64_t each = 10000;
    bool forced = false;
    // Options are read as pairs of name and value. A last name without a value is ignored, and an
    // unknown name is passed over with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--dir") {
            dir = argv[i + 1];
        } else if (option == "--sizes") {
            sizes.clear();
            // Sizes given by hand switch off the memory check below.
            forced = true;
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoull(item));
        } else if (option == "--rounds") {
            g_rounds = std::max(1, std::stoi(argv[i + 1]));
        } else if (option == "--each") {
            each = std::stoull(argv[i + 1]);
        }
    }
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    file_initialise();
    g_log = log_create(nullptr, nullptr, nullptr);
    // Line buffering shows each result at once even when the output goes to a file or pipe. It
    // must be set before the first output to stdout.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("load average before: %s\n", load().c_str());
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] >= 10000000 && !forced && available_bytes() < 4ull * 1024 * 1024 * 1024) {
            printf("\n%lu elements: skipped, %.1f GB of memory available (4 GB needed)\n",
                   static_cast<unsigned long>(sizes[i]), available_bytes() / 1e9);
            continue;
        }
        // Only the first size gets the EACH inserts; 0 makes run_size skip them for the others.
        run_size(dir, sizes[i], i == 0 ? each : 0);
    }
    printf("\nload average after: %s\n", load().c_str());
    log_destroy(g_log);
    return 0;
}
