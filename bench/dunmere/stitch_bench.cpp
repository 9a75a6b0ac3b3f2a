// Figures of stitching (a program printing figures): a pool with 8 MiB clusters gets a source
// BLOB of random 32 KiB blocklets; then, twice, a new BLOB is made of the whole source by one
// stitch (its blocklets referenced) and, for comparison, the same bytes are stored again as
// parsed blocklets with their data (generated and hashed here, matched by the index). Printed:
// time, MB/s and the bytes each adds to clusters. The new BLOBs are cancelled afterwards.
// Usage: dun_stitch_bench [directory] [MiB]   (default $TMPDIR or /tmp, 1024 MiB)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/dunmere/parsed_pool_bench.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_parsed.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_stitch_master.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

using parsed_pool_bench::Clock;
using parsed_pool_bench::Connection;
using parsed_pool_bench::kBlocklet;
using parsed_pool_bench::RandomBlocklets;
using parsed_pool_bench::create_pool;
using parsed_pool_bench::store_blob;
using parsed_pool_bench::transaction_of;

// Stores the same bytes again as parsed blocklets with their data (the store deduplicates
// them against the source's); returns the store's operation figures.
dun_statistics_operation_t store_again(Connection &c, uint64_t bytes) {
    // The store's own reference count for the BLOB starts at 1, the same as in stitch_whole, so
    // both ways are measured with equal options.
    dun_store_parsed_options_t options{};
    options.reference_count = 1;
    dun_store_parsed_t *store = nullptr;
    dun_bench_check(dun_store_parsed_create(transaction_of(c.session), &options, nullptr, &store), "store create");
    // The index can match these blocklets only if this generator yields the same sequence as the
    // one behind the source BLOB, so it is made anew for each call and not shared between passes.
    RandomBlocklets source;
    // Steps in whole blocklets: 1024 MiB makes 32768 rounds. A size that is no multiple of
    // kBlocklet would end with a full blocklet past it; whole MiB from main always divide evenly.
    for (uint64_t offset = 0; offset < bytes; offset += kBlocklet) {
        // Generating and hashing happen inside the span that main times, so they are part of the
        // printed rate.
        source.next();
        const std::vector<uint8_t> &data = source.data;
        const uint8_t *digest = source.digest;
        dun_parsed_blocklet_t blocklet;
        // The blocklet is described by the generator's current data and its 16-byte digest, so it
        // is handed to the store before the next round replaces them.
        dun_parsed_blocklet_set(&blocklet, data.data(), kBlocklet, 0, kBlocklet, kBlocklet, 0, 0, 0, digest, 16);
        dun_bench_check(dun_store_parsed_data(store, nullptr, &blocklet), "add");
    }
    // The figures are copied out while the store still exists, since it is cancelled and destroyed
    // next.
    dun_statistics_operation_t figures;
    dun_store_parsed_get_statistics(store, &figures);
    // Ending with a cancel, not a finish, gives the bytes no tag, and the next pass again starts
    // from the source BLOB alone.
    dun_bench_check(dun_store_parsed_cancel(store, nullptr), "cancel");
    dun_store_parsed_destroy(store, nullptr);
    return figures;
}

// Stitches the whole source into a new BLOB; returns the store's operation figures.
dun_statistics_operation_t stitch_whole(Connection &c, const dun_blob_tag_t *source, uint64_t *new_blocklets) {
    dun_store_parsed_options_t options{};
    options.reference_count = 1;
    dun_store_parsed_t *store = nullptr;
    dun_bench_check(dun_store_parsed_create(transaction_of(c.session), &options, nullptr, &store), "store create");
    dun_stitch_master_t *master = dun_stitch_master_create(c.session, 256, 16);
    uint64_t written = 0;
    bool corrupt = false;
    dun_bench_check(dun_stitch_master_stitch(master, store, nullptr, nullptr, source, false, 0, 0, &written, &corrupt),
          "stitch");
    // Flushing comes before the master is destroyed and before the summary and figures are read,
    // so that what the master still holds reaches the store and is counted.
    dun_bench_check(dun_stitch_master_flush(master, store, nullptr, nullptr), "flush");
    dun_stitch_master_destroy(master, nullptr);
    dun_store_parsed_summary_t summary;
    // A new count of 0 means that the stitch only referenced blocklets the pool already had.
    dun_store_parsed_get_summary(store, &summary);
    *new_blocklets = summary.new_count;
    dun_statistics_operation_t figures;
    dun_store_parsed_get_statistics(store, &figures);
    dun_bench_check(dun_store_parsed_cancel(store, nullptr), "cancel");
    dun_store_parsed_destroy(store, nullptr);
    return figures;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    parsed_pool_bench::start_library();
    // Text that is not a number gives 0; store_again then adds no blocklets and the rates print as
    // 0.
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    const std::string root = base + "/dun_stitch_bench/";
    dun_settings_t *settings = dun_settings_create();
    // With compression off, neither way spends time on it and the cluster figures stay comparable
    // with the raw size.
    dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, 0);
    dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_HASH_OF_HASHES);
    create_pool(base + "/dun_stitch_bench", settings);
    dun_local_pool_ops_t ops{};
    dun_pool_local_ops(&ops);
    // The table is set before the connection opens and unset after it closes; ops lives in main's
    // frame, which outlasts both.
    dun_local_pool_set_ops(&ops);

    // The source is stored under these fixed 16 bytes, 0x30 to 0x3F, and the tag built from them
    // below is how the stitch finds it.
    std::vector<uint8_t> tag_bytes(16);
    for (size_t i = 0; i < tag_bytes.size(); ++i) tag_bytes[i] = static_cast<uint8_t>(0x30 + i);
    Connection c;
    c.open(root);
    store_blob(c, mib << 20, tag_bytes);
    // The queue is created from the pool's own settings with just the worker count changed, which
    // is why they are copied first.
    dun_settings_copy(c.pool->settings, settings);
    dun_settings_set_integer(settings, DUN_SETTING_RetrieveQueueThreadCount, 4);
    dun_bench_check(dun_retrieve_queue_create(settings, nullptr, &c.pool->retrieve_queue), "queue");
    dun_blob_tag_t *tag = dun_blob_tag_create(tag_bytes.data(), tag_bytes.size());

    printf("source BLOB of %lu MiB in 32 KiB blocklets, 8 MiB clusters, no compression\n",
           static_cast<unsigned long>(mib));
    for (int pass = 0; pass < 2; ++pass) {
        // The span runs from creating the store to destroying it, cancel included, for both ways.
        // Rates use millions of bytes: 1024 MiB in 2 s prints as 537 MB/s.
        auto start = Clock::now();
        uint64_t new_blocklets = 0;
        const dun_statistics_operation_t stitched = stitch_whole(c, tag, &new_blocklets);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        printf("whole-source stitch: %.3f s (%.0f MB/s), bytes added to clusters %lu, new blocklets %lu\n", seconds,
               static_cast<double>(mib << 20) / seconds / 1e6, static_cast<unsigned long>(stitched.unique_bytes),
               static_cast<unsigned long>(new_blocklets));
        start = Clock::now();
        const dun_statistics_operation_t again = store_again(c, mib << 20);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        printf("storing the bytes again (hashed here, deduplicated): %.3f s (%.0f MB/s), bytes added to clusters "
               "%lu\n",
               seconds, static_cast<double>(mib << 20) / seconds / 1e6, static_cast<unsigned long>(again.unique_bytes));
    }
    // The queue was attached to the pool by hand, so it is taken off by hand; clearing the pointer
    // before the close keeps the pool from holding a destroyed queue.
    dun_retrieve_queue_destroy(c.pool->retrieve_queue);
    c.pool->retrieve_queue = nullptr;
    c.close();
    dun_blob_tag_destroy(tag);
    dun_settings_destroy(settings);
    dun_local_pool_set_ops(nullptr);
    // The tree goes only after the connection is closed, and the library is finalised last because
    // the calls above still use it.
    dun_bench_check(dun_pool_remove_tree(base + "/dun_stitch_bench"), "remove");
    trellib_finalise();
    return 0;
}
