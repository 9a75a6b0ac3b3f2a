// bench/dunmere/parsed_store_driver.h: what the parsed-store benchmarks share: data cut and
// hashed beforehand, stored as one BLOB per local transaction of its own, and the bytes a pool
// takes on disk.
#pragma once
#include <stdint.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "tests/support/sample_data.h"

namespace parsed_store_driver {

// A new pool with the default settings at `root` (whatever was there is removed), open.
inline dun_dunmere_t *fresh_pool(const std::string &root, log_t *log) {
    std::filesystem::remove_all(root);
    dun_bench_check(dun_pool_create(root.c_str(), nullptr, log), "pool create");
    dun_dunmere_t *pool = nullptr;
    dun_bench_check(dun_pool_open(root.c_str(), log, &pool, nullptr), "pool open");
    return pool;
}

struct Stream {
    std::vector<uint8_t> data;
    std::vector<dun_parsed_blocklet_t> blocklets;
};

inline void parse(dun_dunmere_t *pool, log_t *log, Stream *stream) {
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    dun_bench_check(dun_blob_parser_create(settings, function, nullptr, 0, log, 1, nullptr, &parser), "parser");
    dun_blob_parser_set_offset(parser, 0);
    dun_bench_check(dun_blob_parser_parse(parser, stream->data.data(), 0, stream->data.size(), 1), "parse");
    dun_parsed_blocklet_t blocklet;
    while (dun_blob_parser_next(parser, &blocklet)) stream->blocklets.push_back(blocklet);
    dun_blob_parser_finish(parser);
    dun_blob_parser_destroy(parser);
    blocklet_parser_destroy(function);
}

// The tag store() gives the seed.
inline dun_blob_tag_t tag_of(dun_dunmere_t *pool, uint64_t tag_seed) {
    uint8_t bytes[32];
    for (size_t i = 0; i < sizeof(bytes); i++) bytes[i] = static_cast<uint8_t>(tag_seed >> (8 * (i % 8)));
    bytes[31] = static_cast<uint8_t>(tag_seed * 7 + 1);
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, bytes, dun_dunmere_get_tag_width(pool));
    return tag;
}

// One BLOB of the stream under tag_of(tag_seed), in a transaction of its own.
// `hashed`: the caller vouches for the blocklets' hashes, so the store does not hash them again.
inline void store(dun_dunmere_t *pool, log_t *log, const Stream &stream, uint64_t tag_seed, bool hashed = false) {
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    dun_store_parsed_options_t options{};
    options.reference_count = 1;
    dun_store_parsed_t *parsed = nullptr;
    dun_bench_check(dun_store_parsed_create(transaction, &options, log, &parsed), "create");
    auto add = hashed ? dun_store_parsed_data_hashed : dun_store_parsed_data;
    for (const dun_parsed_blocklet_t &b : stream.blocklets) dun_bench_check(add(parsed, log, &b), "add");
    const dun_blob_tag_t tag = tag_of(pool, tag_seed);
    dun_bench_check(dun_store_parsed_finish(parsed, log, &tag), "finish");
    dun_store_parsed_destroy(parsed, log);
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
}

// A new pool at `root` (as fresh_pool) holding `blobs` BLOBs of `mib` MiB of random bytes,
// sample seeds from 300 and tags from 1, each stored in a transaction of its own; open.
inline dun_dunmere_t *fresh_pool_of_random_blobs(const std::string &root, log_t *log, size_t blobs, size_t mib) {
    dun_dunmere_t *pool = fresh_pool(root, log);
    for (size_t i = 0; i < blobs; ++i) {
        Stream stream;
        stream.data = kestran::test::sample_random(mib << 20, 300 + i);
        parse(pool, log, &stream);
        store(pool, log, stream, i + 1);
    }
    return pool;
}

inline uint64_t disk_bytes(const std::string &root) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) total += uint64_t(st.st_blocks) * 512;
    }
    return total;
}

}  // namespace parsed_store_driver
