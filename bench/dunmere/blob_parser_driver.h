// bench/dunmere/blob_parser_driver.h: the BLOB parser driven as the store stream drives it -
// buffers of 1 MiB of new bytes after the unconsumed tail of the last one, cutting and MD5
// on the caller's thread - and the process start that every parser benchmark needs.
#pragma once
#include <string.h>

#include <algorithm>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"

namespace blob_parser_bench {

constexpr uint64_t kFresh = 1 << 20;

// The memory bank, the thread package, the program identity and the store's object types;
// false when the memory bank cannot start. The filter framework is left to the caller, which
// decides which filters exist.
inline bool start_process() {
    if (!trelmoor_bench::start_memory_bank()) return false;
    usebanks_initialise(0, USEBANKS_UNLIMITED);
    trm_thread_package_initialise();
    static trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    dun_register_object_types();
    return true;
}

struct Run {
    dun_settings_t *settings = dun_settings_create();
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(3 * kFresh);
    uint64_t carried = 0;
    uint64_t position = 0;
    uint64_t buffers = 0;

    explicit Run(uint8_t filter_type) {
        dun_blob_parser_create(settings, function, nullptr, 0, nullptr, filter_type, nullptr, &parser);
    }
    ~Run() {
        dun_blob_parser_destroy(parser);
        blocklet_parser_destroy(function);
        dun_settings_destroy(settings);
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // The stream once more, continuing the BLOB; adds the bytes of the data blocklets and of
    // the meta-data blocklets handed out.
    void stream(const std::vector<uint8_t> &data, uint64_t *data_bytes, uint64_t *meta_bytes) {
        for (uint64_t at = 0; at < data.size(); at += kFresh) {
            const uint64_t fresh = std::min<uint64_t>(kFresh, data.size() - at);
            memcpy(buffer.data() + carried, data.data() + at, fresh);
            dun_blob_parser_set_offset(parser, position);
            dun_blob_parser_parse(parser, buffer.data(), carried, fresh, 0);
            dun_parsed_blocklet_t blocklet;
            while (dun_blob_parser_next(parser, &blocklet)) {
                *((blocklet.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0 ? meta_bytes : data_bytes) += blocklet.length;
            }
            const uint64_t consumed = dun_blob_parser_finish(parser);
            carried = carried + fresh - consumed;
            memmove(buffer.data(), buffer.data() + consumed, carried);
            position += fresh;
            buffers++;
        }
    }
};

}  // namespace blob_parser_bench
