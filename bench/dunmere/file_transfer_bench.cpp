// file_transfer_bench: files to and from BLOBs, beside StreamBLOB, against the store server
// loop with a real pool served in this process on the machine's own loopback address (so that
// the colocated forms are allowed): StreamBLOB store (1 MiB writes) and retrieve (1 MiB reads);
// the session handle's file store and retrieve over the connection; the same done by the
// server itself (StoreLocalBLOB, RetrieveLocalBLOB); and colocated shared-memory reads beside
// 1 MiB channel reads; and 8 asynchronous 1 MiB requests kept in flight beside 1 MiB reads.
//
// Usage: dun_file_transfer_bench [MiB per BLOB] [rounds] [directory]; defaults 1024, 3 and
// /dev/shm when it has room. Prints the best and the median MiB/s per case.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/dunmere/store_session_bench.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_retrieve.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_trans_local.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_shared_memory.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tools/appliance/store_service.h"

namespace {

using store_session_bench::MiB;
constexpr const char *kProgram = "dun_file_transfer_bench";

// Ends the process on the first error, so a figure is printed only when all calls of its rounds
// succeeded. The name of the step goes before the error's text, on one line.
void check(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what, es_text(error, ES_LAYOUT_ONE_LINE));
    std::exit(1);
}

// Returns the seconds of each round separately, so the caller can derive both the best and the
// median. All that run does is timed, including opening and finishing a stream; what it captures
// is prepared outside.
template <typename Run>
std::vector<double> timed(int rounds, Run run) {
    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return seconds;
}

// The description keeps only a pointer into path, so the string must stay alive and unchanged as
// long as the description is used. In main, source and target are declared before the descriptions
// and outlive them; a temporary string here would leave a dangling pointer.
dun_file_description_t describe(const std::string &path) {
    dun_file_description_t file{};
    file.path = path.c_str();
    file.unit = 4096;
    file.direct = false;
    file.trim = true;
    return file;
}

}  // namespace

int main(int argc, char **argv) {
    // A value below 1, or text that is not a number, becomes 1 MiB, so the size is a whole number
    // of MiB and never zero. The requests further down rely on this: stepping by 1 MiB ends
    // exactly at size.
    const uint64_t size = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024) * MiB;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // Twice the size is asked for because the source and the retrieved target lie in the directory
    // side by side.
    const std::string base = kestran::bench::work_directory(argc > 3 ? argv[3] : nullptr, 2 * size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    const std::string source = dir + "/source";
    const std::string target = dir + "/target";
    kestran::bench::generate(kProgram, source, size);
    appliance::start_store_libraries(kProgram);
    {
        // The run's directory is the store's file area, where it reads and writes files itself.
        store_peer::Peer peer(store_peer::Peer::SameMachine{},
                              {{"plain", "SHA-None:bench", "None", "/plain/", "", true, dir + "/"}});
        // The hook is set before the first session opens. Its value of 64 is well above the eight
        // requests that the asynchronous case queues at once.
        peer.pool().adjust = [](dun_settings_t *settings) {
            dun_settings_set_integer(settings, DUN_SETTING_RetrieveStreamRequestLimit, 64);
        };
        store_session_bench::RemoteSession remote;
        if (!remote.open(peer.host(), peer.port(), "plain")) std::exit(1);
        dun_session_handle_t *session = remote.session;
        std::printf("Files and BLOBs over loopback on this machine's address, %llu MiB, %d rounds, in %s (load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, base.c_str(),
                    kestran::bench::load_average().c_str());
        // Every case moves the whole BLOB once per round, so this one amount serves for all the
        // rates and makes the rows comparable.
        const double mib = static_cast<double>(size) / MiB;
        const int width = 34;

        // StreamBLOB from memory, the restore issue's road.
        std::vector<char> data(size);
        {
            FILE *in = std::fopen(source.c_str(), "rb");
            if (in == nullptr || std::fread(data.data(), 1, size, in) != size) kestran::bench::fail(kProgram, "read");
            std::fclose(in);
        }
        // Filled by the stream store and read by the stream retrieves and shared-memory reads
        // below, so the store must run first. After several rounds it holds what the last one
        // left.
        std::string tag(16, '\0');
        kestran::bench::print_rates("StreamBLOB store, 1 MiB writes", width, mib, timed(rounds, [&] {
            if (!store_session_bench::store_stream(session, data.data(), size, &tag)) std::exit(1);
        }));
        // Each piece lands at the start of data and overwrites the one before, as only the
        // transfer matters. This also destroys the source bytes there, so a store from data has to
        // come before any call of this.
        auto channel_reads = [&](uint64_t piece) {
            dun_retrieve_stream_handle_t *stream = nullptr;
            check(dun_handle_retrieve_stream_create(session, nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream),
                  "retrieve");
            // The stream itself tells when the BLOB is finished, so the number of bytes got is not
            // added up and a short read does no harm.
            while (!dun_handle_retrieve_stream_at_end(stream)) {
                uint64_t got = 0;
                check(dun_handle_retrieve_stream_read(stream, nullptr, data.data(), piece, &got), "read");
            }
            check(dun_handle_retrieve_stream_finish(stream, nullptr), "finish");
        };
        kestran::bench::print_rates("StreamBLOB retrieve, 1 MiB reads", width, mib,
                                    timed(rounds, [&] { channel_reads(MiB); }));
        // Eight 1 MiB requests in flight: each completed one is issued again further on.
        kestran::bench::print_rates("8 asynchronous 1 MiB requests", width, mib, timed(rounds, [&] {
            dun_retrieve_stream_handle_t *stream = nullptr;
            check(dun_handle_retrieve_stream_create(session, nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream),
                  "retrieve");
            std::vector<dun_stream_buffer_t *> buffers;
            std::vector<dun_retrieve_stream_request_t *> requests;
            uint64_t next = 0;
            for (int i = 0; i < 8; ++i) {
                buffers.push_back(dun_stream_buffer_wrap(data.data() + static_cast<size_t>(i) * MiB, MiB));
                requests.push_back(dun_retrieve_stream_request_create());
                dun_retrieve_stream_request_set_buffer(requests.back(), buffers.back());
                dun_retrieve_stream_request_set_length(requests.back(), MiB);
            }
            // Counts the requests issued and not yet returned. The first eight take offsets 0 to 7
            // MiB; a BLOB of fewer MiB stops the loop early, and only the first in_flight entries
            // of the array are queued.
            uint64_t in_flight = 0;
            for (dun_retrieve_stream_request_t *request : requests) {
                if (next >= size) break;
                dun_retrieve_stream_request_set_offset(request, next);
                next += MiB;
                ++in_flight;
            }
            check(dun_handle_retrieve_stream_queue_requests(stream, requests.data(), in_flight), "issue");
            while (in_flight > 0) {
                dun_retrieve_stream_request_t *done = nullptr;
                // Whichever request finishes is taken, so completions need not follow the order of
                // the offsets. The wait and the request each have an error of their own, and both
                // are checked.
                check(dun_handle_retrieve_stream_next_request(stream, -1, &done), "wait");
                check(dun_retrieve_stream_request_get_error(done), "request");
                --in_flight;
                // The returned request keeps its buffer and length and only gets a new offset: the
                // first one to finish goes out again at 8 MiB. Once next reaches size nothing is
                // reissued, and the loop drains what is still in flight.
                if (next < size) {
                    dun_retrieve_stream_request_set_offset(done, next);
                    next += MiB;
                    check(dun_handle_retrieve_stream_queue_requests(stream, &done, 1), "issue");
                    ++in_flight;
                }
            }
            check(dun_handle_retrieve_stream_finish(stream, nullptr), "finish");
            // Buffers and requests are destroyed only after the stream is finished, since the
            // stream works with them until then.
            for (dun_stream_buffer_t *buffer : buffers) dun_stream_buffer_destroy(buffer, nullptr);
            for (dun_retrieve_stream_request_t *request : requests) dun_retrieve_stream_request_destroy(request);
        }));

        // The session handle's file transfers, over the connection.
        dun_store_filter_options_t filter;
        dun_store_filter_options_init(&filter);
        dun_store_stream_options_t options;
        dun_store_stream_options_init(&options);
        const dun_file_description_t from = describe(source);
        const dun_file_description_t to = describe(target);
        // Kept apart from tag, so that the file cases retrieve what a file store wrote. The
        // colocated store further down writes to it again, and the colocated retrieve reads that
        // result.
        std::string file_tag(16, '\0');
        kestran::bench::print_rates("file store, over the connection", width, mib, timed(rounds, [&] {
            uint64_t stored = 0;
            dun_statistics_operation_t operation;
            check(dun_handle_store_file(session, nullptr, nullptr, &from, &filter, &options, 0, 0, false, nullptr,
                                        file_tag.data(), &stored, nullptr, &operation),
                  "file store");
        }));
        kestran::bench::print_rates("file retrieve, over the connection", width, mib, timed(rounds, [&] {
            check(dun_handle_retrieve_file(session, nullptr, nullptr, file_tag.data(), 16, &to, true, nullptr),
                  "file retrieve");
        }));
        // Compared outside the timed rounds. Each round writes the same target, so this looks at
        // the last one's file.
        if (!kestran::bench::same(kProgram, source, target)) kestran::bench::fail(kProgram, "retrieved file differs");

        // The same done by the server (colocated).
        dun_client_t *client = dun_session_handle_get_client(session);
        // These calls go through the session's client and its connection instead of the handle,
        // and take the same descriptions, filter and store options, so the two file stores differ
        // in the road and not in the settings.
        kestran::bench::print_rates("file store, colocated", width, mib, timed(rounds, [&] {
            dun_statistics_operation_t operation;
            check(dun_trans_store(client, &from, &filter, &options.store, file_tag.data(), 16, &operation),
                  "StoreLocalBLOB");
        }));
        kestran::bench::print_rates("file retrieve, colocated", width, mib, timed(rounds, [&] {
            check(dun_trans_retrieve(dun_client_get_connection(client), &to, file_tag.data(), 16, false, 0, 0, true),
                  "RetrieveLocalBLOB");
        }));
        if (!kestran::bench::same(kProgram, source, target)) kestran::bench::fail(kProgram, "retrieved file differs");

        // Shared-memory reads beside 1 MiB channel reads.
        rope_t *name = rope_create(nullptr);
        // The segment is as large as the largest piece read below, 64 MiB. The call fills in name,
        // by which the reads and the later open refer to the segment.
        check(trm_shared_memory_create("dun-file-bench", 64 * MiB, 0600, TRM_SHARED_MEMORY_POSIX, name), "segment");
        // For a BLOB of 1024 MiB the small piece needs 1024 reads and the large one 16, which
        // shows how much of the time goes into the calls themselves.
        for (uint64_t piece : {MiB, 64 * MiB}) {
            const std::string what = "shared-memory reads, " + std::to_string(piece / MiB) + " MiB";
            kestran::bench::print_rates(what.c_str(), width, mib, timed(rounds, [&] {
                dun_retrieve_stream_handle_t *stream = nullptr;
                check(dun_handle_retrieve_stream_create(session, nullptr, tag.data(), tag.size(), 1, 1, nullptr,
                                                        &stream),
                      "retrieve");
                while (!dun_handle_retrieve_stream_at_end(stream)) {
                    uint64_t got = 0;
                    check(dun_handle_retrieve_stream_read_shared(stream, name->data, 1, 0, piece, &got), "read");
                }
                check(dun_handle_retrieve_stream_finish(stream, nullptr), "finish");
            }));
        }
        trm_shared_memory_t *segment = nullptr;
        // Creating the segment gave only its name, so it is opened here to get a handle for
        // removing it. Errors of the removal and the unmapping are dropped, as the figures are
        // already printed. A removed POSIX segment stays mapped until it is unmapped, so this
        // order works.
        if (trm_shared_memory_open(name, TRM_SHARED_MEMORY_POSIX, TRM_SHARED_MEMORY_READ_WRITE, &segment) == nullptr) {
            if (errstack_t *error = trm_shared_memory_remove(segment)) es_destroy(error);
            if (errstack_t *error = trm_shared_memory_unmap(segment)) es_destroy(error);
            trm_shared_memory_destroy(segment);
        }
        rope_destroy(name);

        if (!remote.close()) std::exit(1);
    }
    // The block above has ended, so the session and the server in this process are gone before the
    // libraries they use are stopped.
    appliance::stop_store_libraries();
    // The files go first, because rmdir only removes an empty directory.
    std::remove(source.c_str());
    std::remove(target.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
