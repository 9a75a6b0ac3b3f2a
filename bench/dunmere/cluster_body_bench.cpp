// Cluster bodies and the cluster header index (a program printing figures):
// - writes of 8 MiB bodies through the body tree, safe (a temporary file, data-synced, put in
//   place of the body) and in place, beside creating a file and pwrite plus fdatasync of the
//   same bytes, with the directory syncs the tree batches included;
// - reads of those bodies with direct I/O;
// - the header index open of a file of index records from the page cache, in records per
//   second.
// Usage: dun_cluster_body_bench [directory [bodies|index]]   (default: the temporary directory, both
// parts; use a real disk)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_index.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBody = 8 << 20;
constexpr uint32_t kBodies = 16;   // per round and kind
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void bench_quiet(void *, int, const char *, const char *, const char *, const char *, int, const char *) {}

// The plain form the body writes are measured against: a new file, one pwrite, a data sync.
void plain_write(const std::string &path, const uint8_t *data, bool direct) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | (direct ? O_DIRECT : 0), 0644);
    if (fd < 0 || pwrite(fd, data, kBody, 0) != static_cast<ssize_t>(kBody) || fdatasync(fd) != 0) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
}

void bodies(const std::string &directory, log_t *log) {
    dun_settings_t *settings = dun_settings_create();
    const bool direct = dun_settings_get_integer(settings, DUN_SETTING_DirectIO) == 1;
    dun_cluster_body_tree_t *tree = nullptr;
    dun_bench_check(dun_cluster_body_tree_create(&tree, nullptr, log, settings, nullptr, nullptr, directory.c_str()), "tree");
    dun_bench_check(dun_cluster_body_tree_prepare(tree, log, 3 * kBodies), "prepare");
    dun_cluster_body_t *body = nullptr;
    dun_bench_check(dun_cluster_body_create(log, "bench", kBody, &body), "body");
    for (uint64_t i = 0; i < kBody; ++i) dun_cluster_body_get_data(body)[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    const std::string plain_directory = directory + "/plain";
    mkdir(plain_directory.c_str(), 0700);

    double safe = 0, in_place = 0, plain = 0, read = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The three kinds take turns going first, so drift falls on all alike.
        for (int turn = 0; turn < 3; ++turn) {
            const int kind = (turn + round) % 3;
            const Clock::time_point start = Clock::now();
            for (uint32_t i = 1; i <= kBodies; ++i) {
                if (kind == 2) {
                    plain_write(plain_directory + "/" + std::to_string(i), dun_cluster_body_get_data(body), direct);
                    continue;
                }
                // Bodies of their own per kind; the first round creates them, later ones replace.
                int64_t delta = round == 0 ? static_cast<int64_t>(kBody) : 0;
                const uint32_t cluster = kind * kBodies + i;
                dun_bench_check(dun_cluster_body_tree_write(tree, log, cluster, body, kind == 0, &delta), "write");
                if (kind == 0) dun_bench_check(dun_cluster_body_tree_replace(tree, log, cluster), "replace");
            }
            if (kind == 2) {
                const int fd = open(plain_directory.c_str(), O_RDONLY | O_DIRECTORY);
                fsync(fd);
                close(fd);
            } else {
                dun_bench_check(dun_cluster_body_tree_sync(tree, log), "sync");
            }
            (kind == 0 ? safe : kind == 1 ? in_place : plain) += seconds_since(start);
        }
        const Clock::time_point start = Clock::now();
        for (uint32_t cluster = 1; cluster <= 2 * kBodies; ++cluster) {
            dun_cluster_body_t *copy = dun_cluster_body_create_empty();
            dun_bench_check(dun_cluster_body_tree_read(tree, log, cluster, copy), "read");
            if (dun_cluster_body_get_size(copy) != kBody ||
                memcmp(dun_cluster_body_get_data(copy), dun_cluster_body_get_data(body), kBody) != 0) {
                fprintf(stderr, "cluster %u read back wrong\n", cluster);
                exit(1);
            }
            dun_cluster_body_destroy(copy);
        }
        read += seconds_since(start);
    }
    const double megabytes = static_cast<double>(kBody) * kBodies * kRounds / 1e6;
    printf("8 MiB bodies, %u per round and kind, %d rounds, in %s (direct I/O %s)\n", kBodies, kRounds,
           directory.c_str(), direct ? "on" : "off");
    printf("  safe write (temporary file, data sync, put in place): %8.1f MB/s  (%.2f x plain)\n", megabytes / safe,
           plain / safe);
    printf("  in-place write (data sync):                            %8.1f MB/s  (%.2f x plain)\n",
           megabytes / in_place, plain / in_place);
    printf("  plain: create, pwrite, fdatasync:                      %8.1f MB/s\n", megabytes / plain);
    printf("  read with direct I/O:                                  %8.1f MB/s\n", 2 * megabytes / read);
    dun_cluster_body_destroy(body);
    dun_bench_check(dun_cluster_body_tree_destroy(tree, log, true), "destroy");
    dun_settings_destroy(settings);
}

// An index file of `records` records, as a log of that many entries leaves it: cluster
// numbers run up to two thirds of the count and then start again, so a third of the entries
// are stale.
void index_load(const std::string &directory, log_t *log) {
    constexpr uint64_t kRecords = 4 << 20;
    const std::string pool = directory + "/";
    dun_bench_check(dun_cluster_header_index_create(nullptr, log, pool.c_str()), "index create");
    {
        std::vector<uint8_t> bytes(kRecords * DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
        const uint64_t clusters = kRecords * 2 / 3;
        for (uint64_t i = 0; i < kRecords; ++i) {
            const dun_cluster_header_log_header_t header{i, i + 1, static_cast<uint32_t>(i % clusters + 1), 0, 0};
            dun_cluster_header_log_header_write(&header, bytes.data() + i * DUN_CLUSTER_HEADER_LOG_HEADER_SIZE);
        }
        FILE *file = fopen((pool + DUN_CLUSTER_HEADER_INDEX_NAME DUN_CLUSTER_HEADER_INDEX_SUFFIX).c_str(), "wb");
        if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
            perror("index file");
            exit(1);
        }
    }
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    double best = 0;
    for (int run = 0; run < 4; ++run) {   // the first run also warms the page cache
        dun_states_set(states, DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, kRecords);
        dun_states_set(states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, kRecords);
        dun_states_set(states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, kRecords);
        dun_cluster_header_index_t *index = nullptr;
        const Clock::time_point start = Clock::now();
        dun_bench_check(dun_cluster_header_index_open(settings, log, nullptr, states, pool.c_str(), kRecords, &index), "open");
        const double elapsed = seconds_since(start);
        if (dun_cluster_header_index_get_mapped_count(index) != kRecords * 2 / 3) {
            fprintf(stderr, "index loaded %lu clusters\n",
                    static_cast<unsigned long>(dun_cluster_header_index_get_mapped_count(index)));
            exit(1);
        }
        dun_bench_check(dun_cluster_header_index_close(index, log), "close");
        if (run > 0) best = std::max(best, static_cast<double>(kRecords) / elapsed);
    }
    printf("header index open of %lu records from the page cache: %.2f million records/s (best of 3)\n",
           static_cast<unsigned long>(kRecords), best / 1e6);
    dun_states_destroy(states);
    dun_settings_destroy(settings);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log, bench_quiet, nullptr);

    std::string directory = dun_bench_base_directory(argc, argv);
    directory += "/dun_cluster_body_bench." + std::to_string(getpid());
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }
    const std::string part = argc > 2 ? argv[2] : "";
    if (part != "index") bodies(directory, log);
    if (part != "bodies") index_load(directory, log);
    kestran::test::remove_tree(directory);
    log_destroy(log);
    return 0;
}
