// The BLOB object (a program printing figures):
// - appends per second into one new BLOB of N records (W 8), windows of 32,768 records written
//   as they fill, and the final save;
// - blocklets read per second by number from another working copy (window loads from disk);
// - offsets located per second walking the BLOB forward (the cursor carries on);
// - k-th-blocklet-at-offset look-ups per second over a BLOB that supports non-linear writes,
//   the map built from the stored records first.
// Usage: dun_blob_object_bench [directory] [records]   (default: TMPDIR, 1000000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double bob_seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The sub-tree wants a callback at creation. This one ignores its arguments, so the made-up owner
// pointer that main passes is never read here.
void bob_handler(dun_blob_tree_t *, uint32_t, log_t *) {}

// Plain pointers without a destructor, so main releases them by hand. The tree is created from the
// other four and therefore goes first.
struct BobPool {
    dun_settings_t *settings;
    dun_statistics_t *statistics;
    log_t *log;
    dun_blob_space_t *space;
    dun_blob_bplus_tree_t *tree;
};

// Serves as both the step between offsets and the length of a blocklet, so blocklets touch without
// gaps: number 3 covers bytes 98,304 to 131,071.
constexpr uint32_t kBobSpan = 32768;

// A saved BLOB of `records` blocklets of 32 KiB under a tag made from `seed`.
std::vector<uint8_t> bob_store(BobPool &pool, uint64_t records, bool non_linear, uint8_t seed, double *seconds) {
    // The clock also covers creating, saving and destroying the BLOB, so the printed rate is that
    // of the whole job and not of the append calls alone.
    const auto start = Clock::now();
    dun_blob_t *blob =
        dun_blob_create(pool.settings, pool.statistics, pool.log, pool.space, pool.tree, 8, non_linear);
    uint8_t hash[8];
    for (uint64_t i = 0; i < records; ++i) {
        // The odd multiplier keeps the products distinct in 64 bits, so no two records of a BLOB
        // share a hash; record 0 gets zero, record 1 gets 2654435761.
        dun_put_be64(hash, i * 2654435761u);
        dun_bench_check(dun_blob_append_blocklet(blob, i * kBobSpan, static_cast<uint32_t>(1 + i % 1000), 0, hash, 8,
                                           kBobSpan, kBobSpan, 0, pool.log),
                  "append");
    }
    // The width comes from the BLOB, not from a constant. The two seeds in use, 0x11 and 0x22,
    // give different keys, so both BLOBs can live in one sub-tree.
    std::vector<uint8_t> tag(dun_blob_get_tag_width(blob), seed);
    // The flag is cleared and the tag set before the save, so that the saved BLOB can be found
    // again under the returned tag.
    dun_blob_set_flag(blob, pool.log, DUN_BLOB_FLAG_PARTIAL, false);
    dun_blob_set_tag(blob, tag.data());
    dun_bench_check(dun_blob_save(blob, pool.log), "save");
    dun_blob_destroy(blob);
    *seconds = bob_seconds_since(start);
    return tag;
}

// Finds the store under the tag with a key iterator, then opens a working copy over it. The header
// and store are passed on and not released here; the caller destroys the returned BLOB.
dun_blob_t *bob_open(BobPool &pool, const std::vector<uint8_t> &tag) {
    dun_blob_bplus_iterator_t *it = nullptr;
    dun_bench_check(dun_blob_bplus_iterator_create(pool.tree, DUN_BLOB_BPLUS_ITERATE_KEY, DUN_BLOB_BPLUS_FORWARD, tag.data(),
                                             pool.log, &it),
              "iterator");
    dun_blob_store_t *store = nullptr;
    dun_bench_check(dun_blob_bplus_iterator_open_store(it, pool.log, &store), "open store");
    dun_blob_bplus_iterator_destroy(it);
    return dun_blob_open(pool.settings, pool.statistics, pool.space, dun_blob_space_reference(pool.space, tag.data()),
                         DUN_BLOB_LOCK_UNLOCKED, pool.tree, dun_blob_store_get_header(store), store);
}

void bob_run(BobPool &pool, uint64_t records) {
    double seconds = 0;
    const std::vector<uint8_t> tag = bob_store(pool, records, false, 0x11, &seconds);
    printf("appends:            %10.0f /s (%llu records, saved)\n", static_cast<double>(records) / seconds,
           static_cast<unsigned long long>(records));

    // A second working copy, opened after bob_store has destroyed the one that did the appending.
    // Opening it stays outside the clock.
    dun_blob_t *blob = bob_open(pool, tag);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    auto start = Clock::now();
    for (uint64_t i = 0; i < records; ++i) dun_bench_check(dun_blob_get_blocklet(blob, i, pool.log, blocklet), "get");
    printf("blocklets by number: %10.0f /s\n", static_cast<double>(records) / bob_seconds_since(start));

    start = Clock::now();
    uint64_t number = 0;
    uint32_t within = 0;
    // Adding 100 aims inside a blocklet instead of at its first byte: for i = 2 the offset is
    // 65,636, in the blocklet that starts at 65,536.
    for (uint64_t i = 0; i < records; ++i) {
        dun_bench_check(dun_blob_locate_offset(blob, i * kBobSpan + 100, pool.log, &number, &within), "locate");
    }
    printf("offsets located:    %10.0f /s (forward)\n", static_cast<double>(records) / bob_seconds_since(start));
    dun_blob_blocklet_destroy(blocklet);
    dun_blob_destroy(blob);

    const std::vector<uint8_t> other = bob_store(pool, records, true, 0x22, &seconds);
    blob = bob_open(pool, other);
    blocklet = dun_blob_new_blocklet(blob);
    // The clock starts before the first look-up, so building the map counts towards the rate, as
    // the printed label says.
    start = Clock::now();
    bool more = false;
    for (uint64_t i = 0; i < records; ++i) {
        dun_bench_check(dun_blob_get_blocklet_at_offset(blob, i * kBobSpan + 100, 1, pool.log, &more, blocklet), "at offset");
    }
    printf("blocklets at offset: %10.0f /s (map built from disk included)\n",
           static_cast<double>(records) / bob_seconds_since(start));
    dun_blob_blocklet_destroy(blocklet);
    dun_blob_destroy(blob);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();

    std::string directory = dun_bench_base_directory(argc, argv);
    const uint64_t records = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
    // The process id keeps simultaneous runs apart, and mkdir refuses a directory that already
    // exists, so a run does not write into old files.
    directory += "/dun_blob_object_bench." + std::to_string(getpid());
    const std::string sub = directory + "/00000000/";
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }
    BobPool pool{};
    pool.settings = dun_settings_create();
    pool.statistics = dun_statistics_create();
    pool.log = log_create(nullptr, nullptr, nullptr);
    pool.space = dun_blob_space_create(16, dun_settings_get_tag_width(pool.settings));
    dun_bench_check(dun_blob_bplus_tree_create_files(sub.c_str(), 0, pool.settings, pool.log, pool.statistics), "files");
    // Provides just an address to pass as the owner. An int is not a tree, so nothing may read
    // through this pointer.
    static int object;
    dun_bench_check(dun_blob_bplus_tree_create(&pool.tree, pool.log, 0, sub.c_str(), pool.settings, nullptr,
                                         pool.statistics, pool.space, 0, bob_handler,
                                         reinterpret_cast<dun_blob_tree_t *>(&object)),
              "sub-tree");
    dun_bench_check(dun_blob_bplus_tree_open(pool.tree, pool.log), "open");
    bob_run(pool, records);
    dun_blob_bplus_tree_destroy(pool.tree, pool.log);
    dun_blob_space_destroy(pool.space);
    log_destroy(pool.log);
    dun_statistics_destroy(pool.statistics);
    dun_settings_destroy(pool.settings);
    kestran::test::remove_tree(directory);
    return 0;
}
