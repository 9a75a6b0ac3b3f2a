// BLOB sub-trees and stores (a program printing figures):
// - stores created per second, each with one list of 32,768 records (W 8), flushed;
// - header updates per second, deferred and flushed;
// - list reads in MB/s (a 32,768-record list read again and again through a store);
// - the open time of a sub-tree holding 10^5 and 10^6 BLOBs (sequence tags).
// Usage: dun_blob_store_bench [directory] [largest BLOB count]   (default: TMPDIR, 1000000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void bsb_handler(dun_blob_tree_t *, uint32_t, log_t *) {}

// Joins the create and open steps, so the time that bsb_open_time takes around this call covers
// both. The caller destroys the returned sub-tree.
dun_blob_bplus_tree_t *bsb_open(dun_settings_t *settings, log_t *log, const std::string &directory, uint32_t id) {
    dun_blob_bplus_tree_t *tree = nullptr;
    static int object;
    dun_bench_check(dun_blob_bplus_tree_create(&tree, log, id, directory.c_str(), settings, nullptr, nullptr, nullptr, 0,
                                     bsb_handler, reinterpret_cast<dun_blob_tree_t *>(&object)),
          "create");
    dun_bench_check(dun_blob_bplus_tree_open(tree, log), "open");
    return tree;
}

// Builds the records once, ahead of the clock, so that the timed store creations share one list
// and do not pay for making it. The caller destroys it.
dun_blob_blocklet_list_t *bsb_list(uint64_t records) {
    dun_blob_blocklet_list_t *list = dun_blob_blocklet_list_create(8, false);
    dun_blob_blocklet_list_reserve(list, records);
    for (uint64_t i = 0; i < records; ++i) {
        uint8_t hash[8];
        dun_put_be64(hash, i * 2654435761u);
        dun_blob_blocklet_list_append(list, i * 32768, hash, 8, static_cast<uint32_t>(1 + i % 1000), 0, 32768, 0, 0);
    }
    return list;
}

// The header is needed just for the creation: it gets a fresh sequence tag, goes into the store
// and is destroyed here, while the returned store lives on until the caller closes it.
dun_blob_store_t *bsb_create(dun_blob_bplus_tree_t *tree, dun_settings_t *settings, log_t *log,
                             const dun_blob_blocklet_list_t *list) {
    dun_blob_header_t *header = dun_blob_header_create(settings);
    uint8_t tag[16];
    dun_bench_check(dun_blob_bplus_tree_next_sequence_tag(tree, log, tag), "next sequence tag");
    dun_blob_header_set_tag(header, tag);
    dun_blob_store_t *store = nullptr;
    dun_bench_check(dun_blob_store_create(tree, header, list, log, &store), "store create");
    dun_blob_header_destroy(header);
    return store;
}

void bsb_stores_and_reads(dun_settings_t *settings, log_t *log, const std::string &root) {
    constexpr uint64_t kRecords = 32768;
    constexpr int kStores = 40;
    dun_blob_bplus_tree_t *tree = bsb_open(settings, log, root + "00000001/", 1);
    dun_blob_blocklet_list_t *list = bsb_list(kRecords);
    Clock::time_point start = Clock::now();
    // A round pays for the tag, the header, the store and its close. If the 40 stores took 2 s,
    // the line would read 20.0 per second and 50.00 ms each.
    for (int i = 0; i < kStores; ++i) dun_blob_store_close(bsb_create(tree, settings, log, list));
    double elapsed = seconds_since(start);
    printf("stores created with one %llu-record list: %.1f per second (%.2f ms each, %.1f MB of lists/s)\n",
           static_cast<unsigned long long>(kRecords), kStores / elapsed, elapsed * 1000 / kStores,
           kStores * static_cast<double>(dun_blob_blocklet_list_get_serialised_size(list)) / elapsed / 1e6);

    // One more store, created off the clock, serves both the header updates and the list reads
    // below.
    dun_blob_store_t *store = bsb_create(tree, settings, log, list);
    // The two passes differ in length, but the printed figure is a rate, so they can still be
    // compared.
    for (bool deferred : {true, false}) {
        const int updates = deferred ? 5000 : 300;
        start = Clock::now();
        for (int i = 0; i < updates; ++i) {
            // The store hands out a header that this loop has to destroy, or each update would
            // leak one.
            dun_blob_header_t *header = dun_blob_store_get_header(store);
            // The length changes with i, 4096 and then 8192, so successive updates do not write
            // the same header again.
            dun_blob_header_set_length(header, static_cast<uint64_t>(i + 1) * 4096);
            dun_bench_check(dun_blob_store_update_header(store, header, deferred, log), "update");
            dun_blob_header_destroy(header);
        }
        elapsed = seconds_since(start);
        printf("header updates, %s: %.0f per second\n", deferred ? "deferred flush" : "flushed", updates / elapsed);
    }

    constexpr int kReads = 200;
    uint64_t bytes = 0;
    start = Clock::now();
    // A new list per read keeps records from piling up; creating and destroying it is part of the
    // measured time.
    for (int i = 0; i < kReads; ++i) {
        dun_blob_blocklet_list_t *back = dun_blob_blocklet_list_create(8, false);
        uint64_t first = 0;
        dun_bench_check(dun_blob_store_read_blocklets(store, 0, &first, log, back), "read");
        bytes += dun_blob_blocklet_list_get_serialised_size(back) + 20;
        dun_blob_blocklet_list_destroy(back);
    }
    elapsed = seconds_since(start);
    printf("list reads (%llu records, page cache warm): %.0f MB/s\n", static_cast<unsigned long long>(kRecords),
           static_cast<double>(bytes) / elapsed / 1e6);
    dun_blob_store_close(store);
    dun_blob_blocklet_list_destroy(list);
    dun_blob_bplus_tree_destroy(tree, log);
}

// A sub-tree of `count` BLOBs without lists, written straight into its strand system, then the
// time of opening it as a sub-tree.
void bsb_open_time(dun_settings_t *settings, log_t *log, const std::string &root, uint32_t id, uint64_t count) {
    // Eight hex digits, a slash and the terminator take 10 of the 16 bytes for any 32-bit id; id 2
    // gives 00000002/.
    char name[16];
    snprintf(name, sizeof name, "%08X/", id);
    const std::string directory = root + name;
    dun_bench_check(dun_blob_bplus_tree_create_files(directory.c_str(), id, settings, log, nullptr), "create files");
    trm_strand_system_t *system = nullptr;
    // Fills the strand system beneath the sub-tree directly, without going through
    // dun_blob_store_create. It has to be closed before bsb_open opens the same directory.
    dun_bench_check(trm_strand_system_open(&system, directory.c_str(), nullptr, "blob", 16, "bench", 1024, 256, 1024, 10240, 100,
                                 nullptr, nullptr, log),
          "strand open");
    dun_blob_header_t *header = dun_blob_header_create(settings);
    array_t *blocks = array_create(sizeof(block_t));
    const Clock::time_point filled = Clock::now();
    for (uint64_t i = 1; i <= count; ++i) {
        uint8_t tag[16] = {};
        // The tag is four zero bytes, the id and the counter, both big-endian, so keys rise in
        // byte order as i grows. For id 2 and i = 258 the last two bytes are 01 02.
        dun_put_be32(tag + 4, id);
        dun_put_be64(tag + 8, i);
        dun_blob_header_set_tag(header, tag);
        dun_blob_header_set_sequence_number(header, i);
        block_t *record = nullptr;
        block_t *fixed = nullptr;
        // Both blocks are made anew in each round and destroyed only after the strand has been
        // created from them.
        dun_blob_header_serialise(header, false, &record, &fixed);
        block_t key;
        block_set(&key, tag, 16);
        // The array is reused, so it is emptied first; otherwise strand i would be given i records
        // instead of one.
        array_clear(blocks);
        array_append(blocks, record);
        trm_strand_t *strand = nullptr;
        dun_bench_check(trm_strand_create(system, &key, fixed, blocks, log, &strand), "strand create");
        trm_strand_close(strand);
        block_destroy(record);
        block_destroy(fixed);
    }
    uint64_t size = 0;
    // The close falls inside the fill time and also yields the size printed for the files.
    dun_bench_check(trm_strand_system_close(system, log, &size), "strand close");
    const double fill = seconds_since(filled);
    array_destroy(blocks);
    dun_blob_header_destroy(header);

    const Clock::time_point start = Clock::now();
    dun_blob_bplus_tree_t *tree = bsb_open(settings, log, directory, id);
    const double open = seconds_since(start);
    // Asked of the opened sub-tree instead of taken from count, so the printed number shows what
    // the open found.
    const uint64_t blobs = dun_blob_bplus_tree_get_blob_count(tree, log);
    dun_blob_bplus_tree_destroy(tree, log);
    printf("sub-tree open with %llu BLOBs: %.1f ms (files %.1f MB; filled in %.1f s)\n",
           static_cast<unsigned long long>(blobs), open * 1000, static_cast<double>(size) / 1e6, fill);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();

    std::string directory = dun_bench_base_directory(argc, argv);
    const uint64_t largest = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
    directory += "/dun_blob_store_bench." + std::to_string(getpid());
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }
    const std::string root = directory + "/blobs/";
    dun_settings_t *settings = dun_settings_create();
    // bsb_create asks for sequence tags and bsb_open_time writes such tags by hand, so the setting
    // must be in place before either runs.
    dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
    log_t *log = log_create(nullptr, nullptr, nullptr);
    bsb_stores_and_reads(settings, log, root);
    // Id 1 belongs to bsb_stores_and_reads, so the sweep starts at 2 and gives each count a
    // directory of its own.
    uint32_t id = 2;
    // The default gives two rounds, 100,000 and 1,000,000. A largest count of 500,000 gives one
    // round, and anything below 100,000 gives none.
    for (uint64_t count = 100000; count <= largest; count *= 10) bsb_open_time(settings, log, root, id++, count);
    log_destroy(log);
    dun_settings_destroy(settings);
    kestran::test::remove_tree(directory);
    return 0;
}
