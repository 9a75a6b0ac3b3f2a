// Figures of storing through the local store stream (a program printing figures). A pool with
// default blocklet lengths and 8 MiB clusters takes BLOBs written through the stream with
// writes of 64 KiB, 1 MiB and 4 MiB, buffered and unbuffered:
// - MB/s for unique data (new random bytes) and for duplicate data (the same bytes again);
// - heap allocations per MiB stored;
// - bytes the stream copied into its own buffer per byte stored.
// Usage: dun_store_stream_bench [directory] [MiB]   (default $TMPDIR or /tmp, 128 MiB)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/alloc_count.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_stream.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

using Clock = std::chrono::steady_clock;

// What storing one BLOB cost, as raw totals; main divides them by the size of the data.
struct Result {
    double seconds = 0;
    uint64_t allocations = 0;
    uint64_t copied = 0;
};

// One BLOB through the stream.
Result store(dun_session_handle_t *session, std::vector<uint8_t> &data, uint64_t write_size, bool buffered) {
    Result r;
    dun_store_stream_t *stream = nullptr;
    // Taken before the stream is created and compared after it is destroyed, so the allocations of
    // its setup and teardown count too. The clock covers the same span.
    const uint64_t allocations = kestran::bench::allocations();
    const auto start = Clock::now();
    dun_bench_check(dun_store_stream_create(session, nullptr, nullptr, nullptr, nullptr, &stream), "create");
    uint64_t pending = 0;   // unbuffered: bytes the caller keeps in front of its next write
    // `at` advances at the end of the body. With empty data the loop does not run, and the stream
    // is finished without any write marked final.
    for (uint64_t at = 0; at < data.size();) {
        const uint64_t n = std::min<uint64_t>(write_size, data.size() - at);
        const bool final = at + n == data.size();
        if (buffered) {
            dun_bench_check(dun_store_stream_write_buffered(stream, nullptr, data.data() + at, n, final), "write");
        } else {
            uint64_t taken = 0;
            // The stream may take fewer bytes than offered, so each call starts at the first byte
            // not yet taken, at - pending. If the first 65536 bytes are offered and 60000 are
            // taken, 5536 stay pending; the next call starts at offset 60000 with 5536 old and
            // 65536 new bytes. If it takes 70000, 1072 remain. Keeping the BLOB in one piece of
            // memory lets old and new bytes adjoin without a copy.
            dun_bench_check(dun_store_stream_write(stream, nullptr, data.data() + at - pending, pending, n, final, &taken),
                  "write");
            pending = pending + n - taken;
        }
        at += n;
    }
    // Read while the stream still exists, since it is destroyed below; what finish might copy is
    // not included.
    r.copied = stream->bytes_copied;
    dun_blob_tag_t tag;
    dun_bench_check(dun_store_stream_finish(stream, nullptr, &tag), "finish");
    dun_bench_check(dun_store_stream_destroy(stream, nullptr), "destroy");
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.allocations = kestran::bench::allocations() - allocations;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 128;
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    if (!trellib_initialise()) return 1;
    dun_register_object_types();
    const std::string root = base + "/dun_store_stream_bench/";
    // The generator below has a fixed seed, so a pool left by an earlier run would already hold
    // this run's "unique" data.
    dun_bench_check(dun_pool_remove_tree(base + "/dun_store_stream_bench"), "remove");
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, 0);
    dun_bench_check(dun_pool_create(root.c_str(), settings, nullptr), "create pool");
    dun_settings_destroy(settings);
    // `ops` lives in main's frame and is unregistered before main returns, so a pointer to it
    // stays valid for as long as it is registered.
    dun_local_pool_ops_t ops{};
    dun_pool_local_ops(&ops);
    dun_local_pool_set_ops(&ops);
    dun_connect_info_t *info = dun_connect_info_create();
    rope_set_string(info->local_store_path, root.c_str());
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "bench", nullptr);
    dun_bench_check(dun_handle_connect(handle, info), "connect");
    dun_bench_check(dun_handle_open(handle, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr), "open");

    printf("BLOBs of %lu MiB, 32 KiB blocklets at most, no compression\n", static_cast<unsigned long>(mib));
    printf("%-8s %-10s %-9s %10s %14s %14s\n", "write", "mode", "data", "MB/s", "allocs/MiB", "copied/byte");
    std::mt19937_64 random(7);
    // The size is a multiple of 8, so the 8-byte steps that fill it end exactly at its end.
    std::vector<uint8_t> data(mib << 20);
    for (uint64_t write_size : {uint64_t{64} << 10, uint64_t{1} << 20, uint64_t{4} << 20}) {
        for (bool buffered : {true, false}) {
            // Refilled for each pair of write size and mode. The generator runs on, so the bytes
            // differ from those stored before; without this, only the first pair would store
            // unique data. At 128 MiB the six pairs write 768 MiB of it.
            for (size_t i = 0; i < data.size(); i += 8) {
                const uint64_t v = random();
                memcpy(&data[i], &v, 8);
            }
            // `kind` is only a label. The second turn is a duplicate because it stores the
            // unchanged buffer again, so "unique" has to come first.
            for (const char *kind : {"unique", "duplicate"}) {
                // Each BLOB gets its own session, created and destroyed outside the timed part.
                dun_session_handle_t *session = nullptr;
                dun_bench_check(dun_session_handle_create(handle, nullptr, &session), "session");
                const Result r = store(session, data, write_size, buffered);
                dun_bench_check(dun_session_handle_destroy(session, nullptr), "session finish");
                // Write sizes from 1 MiB up are labelled in MiB, smaller ones in KiB: 65536 gives
                // "64KiB". The temporary strings behind c_str() live until printf returns. In the
                // last column, 0 means that nothing was copied and 1 that as many bytes were
                // copied as stored.
                printf("%-8s %-10s %-9s %10.1f %14.2f %14.4f\n",
                       write_size >= (1u << 20) ? (std::to_string(write_size >> 20) + "MiB").c_str()
                                                : (std::to_string(write_size >> 10) + "KiB").c_str(),
                       buffered ? "buffered" : "unbuffered", kind,
                       static_cast<double>(data.size()) / 1e6 / r.seconds,
                       static_cast<double>(r.allocations) / static_cast<double>(mib),
                       static_cast<double>(r.copied) / static_cast<double>(data.size()));
            }
        }
    }
    dun_bench_check(dun_handle_close_and_disconnect(handle, nullptr, nullptr), "close");
    dun_handle_destroy(handle);
    dun_connect_info_destroy(info);
    // Unregistered last, after the handle that worked on the local pool is closed and destroyed.
    dun_local_pool_set_ops(nullptr);
    return 0;
}
