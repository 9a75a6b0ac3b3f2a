// The BLOB tree (a program printing figures):
// - finds and queries per second over N BLOBs spread across 1, 4 and 16 sub-trees;
// - iterate_all headers per second over the same BLOBs;
// - store commit latency of a BLOB with a new tag and of an identical twin.
// Usage: dun_blob_tree_bench [directory] [BLOB count]   (default: TMPDIR, 1000000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a run cannot distort a figure or
// make it negative.
double btb_seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tag of BLOB i: a spread of i's bits, so that lookups land all over the index.
void btb_tag(uint64_t i, uint8_t tag[16]) {
    // Multiplying by an odd constant modulo 2^64 maps different values of i + 1 to different
    // products, and the + 1 keeps BLOB 0 from multiplying by zero.
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    dun_put_be64(tag, x);
    // The plain index fills the second half, so two BLOBs can't share a tag whatever the first
    // half holds.
    dun_put_be64(tag + 8, i);
}

// Writes `count` BLOBs without lists straight into the strand systems of the sub-trees, BLOB i
// into sub-tree i % sub_trees.
void btb_fill(dun_settings_t *settings, log_t *log, const std::string &root, uint32_t sub_trees, uint64_t count) {
    // One header and one array serve every BLOB; only the tag and the sequence number change from
    // round to round.
    dun_blob_header_t *header = dun_blob_header_create(settings);
    array_t *blocks = array_create(sizeof(block_t));
    for (uint32_t s = 0; s < sub_trees; ++s) {
        // Eight hex digits, the slash and the terminating null take 10 bytes: sub-tree 10 gives
        // "0000000A/". The root must already end in a slash, as btb_run builds it.
        char name[16];
        snprintf(name, sizeof name, "%08X/", s);
        const std::string directory = root + name;
        trm_strand_system_t *system = nullptr;
        dun_bench_check(trm_strand_system_open(&system, directory.c_str(), nullptr, "blob", 16, "bench", 1024, 256, 1024,
                                         10240, 100, nullptr, nullptr, log),
                  "strand open");
        // Stepping by the number of sub-trees yields just this sub-tree's share: with 4 sub-trees,
        // s = 1 writes BLOBs 1, 5, 9 and so on. If count is not above s, the strand system is
        // opened and closed empty.
        for (uint64_t i = s; i < count; i += sub_trees) {
            uint8_t tag[16];
            btb_tag(i, tag);
            dun_blob_header_set_tag(header, tag);
            // Numbers start at 1 and follow the BLOB index, so they are unique across all the
            // sub-trees, not just within one.
            dun_blob_header_set_sequence_number(header, i + 1);
            block_t *record = nullptr;
            block_t *fixed = nullptr;
            dun_blob_header_serialise(header, false, &record, &fixed);
            block_t key;
            block_set(&key, tag, 16);
            // Without the clear, each strand would also be given the records of the BLOBs before
            // it.
            array_clear(blocks);
            array_append(blocks, record);
            trm_strand_t *strand = nullptr;
            dun_bench_check(trm_strand_create(system, &key, fixed, blocks, log, &strand), "strand create");
            trm_strand_close(strand);
            block_destroy(record);
            block_destroy(fixed);
        }
        uint64_t size = 0;
        // Each strand system is closed before the next one opens, and all of them before btb_run
        // creates the tree over the same directories.
        dun_bench_check(trm_strand_system_close(system, log, &size), "strand close");
    }
    array_destroy(blocks);
    dun_blob_header_destroy(header);
}

// A committed BLOB of three blocklets under `tag`, written into the tree's first sub-tree; the
// time of the commit alone.
double btb_commit(dun_blob_tree_t *tree, log_t *log, const uint8_t tag[16]) {
    dun_blob_t *blob = nullptr;
    dun_bench_check(dun_blob_tree_new_blob(tree, log, 8, false, &blob), "new BLOB");
    for (uint32_t k = 0; k < 3; ++k) {
        // The hashes differ in their first byte alone and are the same on every call, so two
        // commits under one tag describe identical contents.
        uint8_t hash[8] = {static_cast<uint8_t>(k + 1), 2, 3, 4, 5, 6, 7, 8};
        dun_bench_check(dun_blob_append_blocklet(blob, uint64_t{k} * 100, k + 1, 0, hash, 8, 100, 100, 0, log), "append");
    }
    dun_bench_check(dun_blob_save(blob, log), "save");
    dun_blob_set_tag(blob, tag);
    // The BLOB gets its tag, loses its partial flag and receives its cluster statistics before the
    // clock starts, so none of this preparation counts as commit time.
    dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_PARTIAL, false);
    dun_blob_set_cluster_statistics(blob, log, 3, 1, 3);
    const Clock::time_point start = Clock::now();
    dun_bench_check(dun_blob_tree_store_blob(tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, log), "store");
    const double taken = btb_seconds_since(start);
    dun_blob_destroy(blob);
    return taken;
}

// Takes the vector by value, so the sort leaves the caller's samples in their order. At least one
// value is required; for an even count it returns the upper of the two middle values, so 200
// samples give the 101st smallest.
double btb_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Measures one layout from start to end. The order matters: directories first, then the direct
// fill, then the tree on top of it; the commits come last so that their extra BLOBs don't enter
// the lookup and iteration figures.
void btb_run(const std::string &directory, uint32_t sub_trees, uint64_t count, log_t *log) {
    const std::string root = directory + "/blobs" + std::to_string(sub_trees) + "/";
    dun_settings_t *settings = dun_settings_create();
    // The limit has to cover the largest layout main asks for, which is 16.
    dun_settings_set_integer(settings, DUN_SETTING_BLOBTreeMaximumSubTrees, 64);
    // btb_tag writes 16 bytes and btb_fill uses 16-byte strand keys, so another configured width
    // would not fit the stored BLOBs.
    if (dun_settings_get_tag_width(settings) != 16) {
        fprintf(stderr, "tag width %llu, expected 16\n",
                static_cast<unsigned long long>(dun_settings_get_tag_width(settings)));
        exit(1);
    }
    dun_statistics_t *statistics = dun_statistics_create();
    dun_states_t *states = dun_states_create();
    dun_bench_check(dun_blob_tree_create_directories(root.c_str(), sub_trees, settings, states, log, statistics), "dirs");
    const Clock::time_point filled = Clock::now();
    btb_fill(settings, log, root, sub_trees, count);
    const double fill = btb_seconds_since(filled);
    dun_blob_tree_t *tree = nullptr;
    dun_bench_check(dun_blob_tree_create(&tree, nullptr, 0, log, 0, root.c_str(), settings, statistics, states, 64),
              "tree create");
    dun_bench_check(dun_blob_tree_open(tree), "tree open");

    const uint64_t lookups = 20000;
    // The fixed seed is set anew on each call, so for a given count every layout is asked for the
    // same sequence of BLOBs.
    uint64_t state = 12345;
    auto next_index = [&] {
        // A linear congruential step that wraps modulo 2^64. Its low bits repeat after short
        // periods, hence the shift before the remainder is taken.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 17) % count;
    };
    Clock::time_point start = Clock::now();
    for (uint64_t n = 0; n < lookups; ++n) {
        uint8_t tag[16];
        // The index is below count, so each lookup asks for a BLOB that btb_fill stored. The
        // queries further down continue the same sequence instead of repeating the tags of the
        // finds.
        btb_tag(next_index(), tag);
        dun_blob_t *blob = nullptr;
        dun_bench_check(dun_blob_tree_find_blob(tree, tag, DUN_BLOB_LOCK_READ, false, DUN_BLOB_TREE_COMPLETE, log, nullptr,
                                          &blob),
                  "find");
        // A find can succeed without yielding a BLOB, so a null result is turned into an error
        // here; otherwise misses would be counted as finds.
        if (blob == nullptr) dun_bench_check(es_create(5, "BLOB not found."), "find");
        dun_blob_destroy(blob);
    }
    const double finds = static_cast<double>(lookups) / btb_seconds_since(start);
    start = Clock::now();
    for (uint64_t n = 0; n < lookups; ++n) {
        uint8_t tag[16];
        btb_tag(next_index(), tag);
        bool found = false;
        uint64_t sum = 0, length = 0, address = 0;
        uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
        dun_bench_check(dun_blob_tree_query_blob(tree, tag, DUN_BLOB_LOCK_READ, log, &found, &sum, &length, &flags, &unique,
                                           &lowest, &highest, &address),
                  "query");
    }
    const double queries = static_cast<double>(lookups) / btb_seconds_since(start);

    start = Clock::now();
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree, nullptr, DUN_BLOB_LOCK_UNLOCKED);
    uint64_t headers = 0;
    for (;;) {
        dun_blob_header_t *header = nullptr;
        dun_bench_check(dun_blob_iterator_next_header(it, log, &header, nullptr), "iterate");
        // A null header without an error marks the end of the iteration.
        if (header == nullptr) break;
        dun_blob_header_destroy(header);
        ++headers;
    }
    dun_blob_iterator_destroy(it);
    // Divides the headers actually received, not count, by a time that includes destroying each
    // header and the iterator.
    const double walked = static_cast<double>(headers) / btb_seconds_since(start);
    printf("%2u sub-trees, %llu BLOBs (filled in %.1f s): find %.0f/s, query %.0f/s, iterate_all %.0f headers/s\n",
           sub_trees, static_cast<unsigned long long>(count), fill, finds, queries, walked);

    if (sub_trees == 4) {
        std::vector<double> fresh;
        std::vector<double> twins;
        for (uint64_t n = 0; n < 200; ++n) {
            uint8_t tag[16];
            // Indexes from count upwards were not filled, so these tags are new to the tree: with
            // 1000000 BLOBs they run from 1000000 to 1000199.
            btb_tag(count + n, tag);
            fresh.push_back(btb_commit(tree, log, tag));
            // The second commit repeats the tag just stored with the same blocklets, which makes
            // it the identical twin.
            twins.push_back(btb_commit(tree, log, tag));
        }
        printf("store commit latency (median of 200, %u sub-trees): new tag %.1f us, identical twin %.1f us\n",
               sub_trees, btb_median(fresh) * 1e6, btb_median(twins) * 1e6);
    }
    // The tree goes first because it was given the settings, statistics and states destroyed after
    // it; its files are removed only once nothing has them open.
    dun_blob_tree_destroy(tree);
    dun_states_destroy(states);
    dun_statistics_destroy(statistics);
    dun_settings_destroy(settings);
    kestran::test::remove_tree(root);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();

    std::string directory = dun_bench_base_directory(argc, argv);
    const uint64_t count = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
    // The process number keeps runs that share a base directory apart. If the directory exists
    // already, mkdir fails and the program stops before writing anything.
    directory += "/dun_blob_tree_bench." + std::to_string(getpid());
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }
    log_t *log = log_create(nullptr, nullptr, nullptr);
    for (uint32_t sub_trees : {1u, 4u, 16u}) btb_run(directory, sub_trees, count, log);
    log_destroy(log);
    kestran::test::remove_tree(directory);
    trm_metrics_finalise();
    file_finalise();
    return 0;
}
