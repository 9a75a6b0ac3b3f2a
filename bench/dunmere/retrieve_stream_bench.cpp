// Figures of reading a stored BLOB back through a local retrieve stream (a program printing
// figures). A pool with the default blocklet sizes and compression off gets a BLOB of random
// bytes through the parsed store; the pool is closed and opened again, so that the first pass
// reads the clusters from their files (in the page cache). Then, for 1 and 4 retrieve queue
// workers, reads of 1 MiB and of 16 MiB through the whole BLOB, without and with the
// read-ahead buffer:
// - MB/s;
// - heap allocations per MiB read;
// - blocklets fetched per blocklet of the BLOB (1.00: none fetched twice).
// Usage: dun_retrieve_stream_bench [directory] [MiB]   (default $TMPDIR or /tmp, 256 MiB)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/alloc_count.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_retrieve_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"
#include "tests/support/sample_data.h"

namespace {

using Clock = std::chrono::steady_clock;

// The log every call writes to (the pool's file layer needs one).
log_t *g_rsb_log = nullptr;

// Cuts the data with the pool's parser and stores it as one BLOB under `tag`; the blocklets.
uint64_t rsb_store(dun_dunmere_t *pool, const std::vector<uint8_t> &data, const dun_blob_tag_t *tag) {
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    dun_bench_check(dun_blob_parser_create(settings, function, nullptr, 0, g_rsb_log, 1, nullptr, &parser), "parser");
    dun_blob_parser_set_offset(parser, 0);
    dun_bench_check(dun_blob_parser_parse(parser, data.data(), 0, data.size(), 1), "parse");
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, g_rsb_log, &transaction), "transaction");
    dun_store_parsed_options_t options{};
    options.reference_count = 1;
    dun_store_parsed_t *store = nullptr;
    dun_bench_check(dun_store_parsed_create(transaction, &options, g_rsb_log, &store), "store");
    dun_parsed_blocklet_t blocklet;
    uint64_t blocklets = 0;
    while (dun_blob_parser_next(parser, &blocklet)) {
        dun_bench_check(dun_store_parsed_data(store, g_rsb_log, &blocklet), "add");
        ++blocklets;
    }
    dun_bench_check(dun_store_parsed_finish(store, g_rsb_log, tag), "finish");
    dun_store_parsed_destroy(store, g_rsb_log);
    dun_bench_check(dun_transaction_finish(transaction, g_rsb_log), "transaction finish");
    dun_blob_parser_finish(parser);
    dun_blob_parser_destroy(parser);
    blocklet_parser_destroy(function);
    return blocklets;
}

struct RsbFigures {
    double mb_per_second;
    double allocations_per_mib;
    uint64_t fetched;
};

// Reads the whole BLOB in reads of `size` bytes through a new stream.
RsbFigures rsb_read(dun_session_handle_t *session, const dun_blob_tag_t *tag, uint32_t mode, uint64_t size,
                    std::vector<uint8_t> *buffer) {
    uint64_t allocations = kestran::bench::allocations();
    const auto start = Clock::now();
    dun_retrieve_stream_t *stream = nullptr;
    dun_bench_check(dun_retrieve_stream_create(session, g_rsb_log, tag->bytes, tag->length, mode, nullptr, &stream), "open");
    uint64_t total = 0;
    uint64_t count = 0;
    do {
        dun_bench_check(dun_retrieve_stream_read(stream, g_rsb_log, buffer->data(), size, &count), "read");
        total += count;
    } while (count != 0);
    const uint64_t fetched = dun_retrieve_stream_get_fetched_count(stream);
    dun_bench_check(dun_retrieve_stream_destroy(stream), "close");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    allocations = kestran::bench::allocations() - allocations;
    const double mib = static_cast<double>(total) / double(1 << 20);
    return {static_cast<double>(total) / seconds / 1e6, static_cast<double>(allocations) / mib, fetched};
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    if (!trellib_initialise()) return 1;
    dun_register_object_types();
    file_initialise();
    g_rsb_log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_retrieve_stream_bench/";
    std::filesystem::remove_all(root);
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, 0);
    dun_bench_check(dun_pool_create(root.c_str(), settings, g_rsb_log), "pool create");

    dun_dunmere_t *pool = nullptr;
    dun_bench_check(dun_pool_open(root.c_str(), g_rsb_log, &pool, nullptr), "pool open");
    uint8_t bytes[DUN_BLOB_TAG_MAX_WIDTH];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, bytes, dun_dunmere_get_tag_width(pool));
    const uint64_t blocklets = rsb_store(pool, kestran::test::sample_random(mib << 20, 64), &tag);
    dun_bench_check(dun_dunmere_close(pool, true, g_rsb_log), "pool close");
    dun_dunmere_destroy(pool);

    printf("BLOB of %lu MiB in %lu blocklets (default sizes), compression off\n", static_cast<unsigned long>(mib),
           static_cast<unsigned long>(blocklets));
    std::vector<uint8_t> buffer(16 << 20);
    for (int64_t threads : {1, 4}) {
        dun_bench_check(dun_pool_open(root.c_str(), g_rsb_log, &pool, nullptr), "pool open");
        dun_settings_copy(pool->settings, settings);
        dun_settings_set_integer(settings, DUN_SETTING_RetrieveQueueThreadCount, threads);
        dun_bench_check(dun_retrieve_queue_create(settings, g_rsb_log, &pool->retrieve_queue), "queue");
        dun_session_handle_t session{};
        session.head_guard = DUN_SESSION_HANDLE_GUARD_HEAD;
        session.tail_guard = DUN_SESSION_HANDLE_GUARD_TAIL;
        session.type = DUN_SESSION_HANDLE_LOCAL;
        dun_transaction_t *transaction = nullptr;
        dun_bench_check(dun_transaction_create(pool, g_rsb_log, &transaction), "transaction");
        session.local_transaction = transaction;
        bool first = true;
        for (uint64_t size : {uint64_t{1} << 20, uint64_t{16} << 20}) {
            for (uint32_t mode : {DUN_RETRIEVE_STREAM_DIRECT, DUN_RETRIEVE_STREAM_READ_AHEAD}) {
                const RsbFigures f = rsb_read(&session, &tag, mode, size, &buffer);
                printf("workers %ld, %2lu MiB reads, %-10s: %5.0f MB/s%s, allocations per MiB %.2f, fetched per "
                       "blocklet %.2f\n",
                       static_cast<long>(threads), static_cast<unsigned long>(size >> 20),
                       mode == DUN_RETRIEVE_STREAM_DIRECT ? "direct" : "read-ahead", f.mb_per_second,
                       first ? " (first pass)" : "", f.allocations_per_mib,
                       static_cast<double>(f.fetched) / static_cast<double>(blocklets));
                first = false;
            }
        }
        dun_bench_check(dun_transaction_finish(transaction, g_rsb_log), "transaction finish");
        dun_retrieve_queue_destroy(pool->retrieve_queue);
        pool->retrieve_queue = nullptr;
        dun_bench_check(dun_dunmere_close(pool, true, g_rsb_log), "pool close");
        dun_dunmere_destroy(pool);
    }
    dun_settings_destroy(settings);
    std::filesystem::remove_all(root);
    log_destroy(g_rsb_log);
    trellib_finalise();
    return 0;
}
