// Network transaction throughput over loopback: 1 GiB streamed on one channel from a server
// transaction (on a thread of its own) to a client transaction, plain (with and without the
// payload check), compressed (LZJB), enciphered (AES-256-CBC) and under TLS, with parcels of
// 20,480 bytes (tr_write in the default regime), 65,504 bytes (the largest payload whose frame
// fits a pooled receive buffer) and 262,144 bytes (tr_write_direct, the largest parcel).
// Reports MB/s and the allocations per parcel in steady state, counted over the last seven
// eighths of the stream: this program counts every malloc, calloc and realloc of the process.
// peak_RSS_MiB is the process's peak resident memory during one stream (both ends and the
// 1 MiB buffers of the writer and reader).
//
// BM_Restore is the store server's side of a restore: 1 MiB chunks written on channel 3 in the
// default regime, with link compression none or LZJB, its parcels compressed on the writer's
// thread (workers 0) or on 1, 2 or 4 worker threads; the reader decodes on its own thread.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_files.h"
#include "bench/lib_trelmoor_c/net_bench.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "tests/support/tls_pki.h"

namespace {

constexpr uint64_t kStream = uint64_t{1} << 30;
constexpr uint64_t kChunk = 1 << 20;   // the reader's reads; the data the writer cycles through

enum class Mode { plain, unchecked, compressed, encrypted, tls };

// Backup-like data: runs of text with numbers, about 2:1 for LZJB.
std::vector<uint8_t> stream_data() {
    std::vector<uint8_t> data(kChunk);
    uint32_t x = 12345;
    size_t i = 0;
    while (i < data.size()) {
        x = x * 1103515245u + 12345u;
        char word[64];
        const int n = snprintf(word, sizeof word, "row %u value %u flags %s; ", (x >> 8) % 100000, (x >> 4) % 997,
                               (x & 1) ? "none" : "dirty");
        for (int k = 0; k < n && i < data.size(); ++k) data[i++] = static_cast<uint8_t>(word[k]);
    }
    return data;
}

// Starts a new peak of resident memory for this process.
void reset_peak_memory() {
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// The peak resident memory since the last reset, in MiB (0 when unreadable).
double peak_memory_mib() { return static_cast<double>(kestran::bench::process_memory_kib("VmHWM:")) / 1024.0; }

// Ends the transaction on both sides (the server has sent its EOT) and starts the next one.
void transact_bench_next(transaction_t *client, transaction_t *server) {
    bench_fail(tr_send_eot_e(client), "client eot");
    bench_fail(tr_wait_eot_e(client), "client wait");
    bench_fail(tr_wait_eot_e(server), "server wait");
    bench_fail(tr_reset_e(client), "client reset");
    bench_fail(tr_reset_e(server), "server reset");
}

// Both ends' transactions over a loopback pair; the server's is destroyed on a thread of its
// own, as its TLS shutdown waits for the client's.
struct TransactBenchEnds {
    BenchConnections pair;
    transaction_t *client = pair.ok() ? tr_create(pair.client) : nullptr;
    transaction_t *server = pair.ok() ? tr_create(pair.server) : nullptr;

    ~TransactBenchEnds() { close(); }

    void close() {
        if (client == nullptr) return;
        std::thread end([this] { tr_destroy(server); });
        tr_destroy(client);
        end.join();
        client = server = nullptr;
    }
};

struct Result {
    uint64_t allocations = 0;
    uint64_t parcels = 0;
};

void BM_Stream(benchmark::State &state, Mode mode) {
    const uint64_t parcel = static_cast<uint64_t>(state.range(0));
    TransactBenchEnds ends;
    if (ends.client == nullptr) {
        state.SkipWithError("connect");
        return;
    }
    transaction_t *client = ends.client;
    transaction_t *server = ends.server;

    std::unique_ptr<kestran::test::TlsTestPki> pki;
    trm_secure_context_t *client_context = nullptr;
    trm_secure_context_t *server_context = nullptr;
    if (mode == Mode::tls) {
        pki = std::make_unique<kestran::test::TlsTestPki>("Bench CA");
        client_context = bench_tls_context(pki->make_tls_dir("client", "client"));
        server_context = bench_tls_context(pki->make_tls_dir("server", "server"));
        errstack_t *server_error = nullptr;
        std::thread handshake([&] { server_error = tr_secure_server(server, server_context); });
        bench_fail(tr_secure_client(client, client_context), "client handshake");
        handshake.join();
        bench_fail(server_error, "server handshake");
    }
    if (mode == Mode::encrypted) {
        const uint8_t key[32] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};
        tr_encrypt(client, ENCRYPT_AES256_CBC, key, sizeof key);
        tr_encrypt(server, ENCRYPT_AES256_CBC, key, sizeof key);
    }

    const std::vector<uint8_t> data = stream_data();
    std::vector<uint8_t> in(kChunk);
    Result steady;
    reset_peak_memory();
    for (auto _ : state) {
        if (mode == Mode::unchecked) {
            bench_fail(tr_set_channel_no_check(server, 1), "no check");
        }
        if (mode == Mode::compressed) {
            tr_set_channel_compression(server, 1, COMPRESS_LZ_JB);
            tr_set_channel_decompression(client, 1);
        }
        std::thread writer([&] {
            uint64_t offset = 0;
            for (uint64_t sent = 0; sent < kStream; sent += parcel) {
                if (offset + parcel > data.size()) offset = 0;
                errstack_t *error = parcel == 20480 ? tr_write_e(server, 1, data.data() + offset, parcel)
                                                    : tr_write_direct(server, 1, data.data() + offset, parcel, false);
                if (bench_fail(error, "write")) return;
                offset += parcel;
            }
            bench_fail(tr_end_channel_e(server, 1), "end");
            bench_fail(tr_send_eot_e(server), "eot");
        });
        uint32_t received_at_mark = 0, sent_at_mark = 0;
        uint64_t allocations_at_mark = 0;
        for (uint64_t got = 0; got < kStream; got += kChunk) {
            if (got == kStream / 8) {
                allocations_at_mark = kestran::bench::allocations();
                bench_fail(tr_get_parcel_counts(client, &received_at_mark, &sent_at_mark), "counts");
            }
            bool complete = false;
            uint64_t count = 0;
            if (bench_fail(tr_read_exact(client, 1, in.data(), kChunk, &complete, &count), "read") || !complete) {
                state.SkipWithError("short read");
                break;
            }
        }
        const uint64_t allocations = kestran::bench::allocations() - allocations_at_mark;
        uint32_t received = 0, sent = 0;
        bench_fail(tr_get_parcel_counts(client, &received, &sent), "counts");
        steady.allocations += allocations;
        steady.parcels += received - received_at_mark;
        writer.join();
        transact_bench_next(client, server);
    }
    state.counters["peak_RSS_MiB"] = peak_memory_mib();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
    state.counters["parcels"] = static_cast<double>(steady.parcels);
    state.counters["allocs/parcel"] =
        steady.parcels > 0 ? static_cast<double>(steady.allocations) / static_cast<double>(steady.parcels) : 0;

    ends.close();
    if (client_context != nullptr) trm_secure_socket_context_destroy(client_context);
    if (server_context != nullptr) trm_secure_socket_context_destroy(server_context);
}

void BM_Restore(benchmark::State &state, uint32_t compression) {
    const uint32_t workers = static_cast<uint32_t>(state.range(0));
    TransactBenchEnds ends;
    if (ends.client == nullptr) {
        state.SkipWithError("connect");
        return;
    }
    transaction_t *client = ends.client;
    transaction_t *server = ends.server;
    bench_fail(tr_set_send_workers(server, workers), "workers");
    const std::vector<uint8_t> data = stream_data();
    std::vector<uint8_t> in(kChunk);
    reset_peak_memory();
    for (auto _ : state) {
        if (compression != COMPRESS_NONE) {
            tr_set_channel_compression(server, 3, compression);
            tr_set_channel_decompression(client, 3);
        }
        std::thread writer([&] {
            for (uint64_t sent = 0; sent < kStream; sent += kChunk) {
                if (bench_fail(tr_write_e(server, 3, data.data(), kChunk), "write")) return;
            }
            bench_fail(tr_flush_e(server, 3), "flush");
            bench_fail(tr_send_eot_e(server), "eot");
        });
        for (uint64_t got = 0; got < kStream; got += kChunk) {
            bool complete = false;
            uint64_t count = 0;
            if (bench_fail(tr_read_exact(client, 3, in.data(), kChunk, &complete, &count), "read") || !complete) {
                state.SkipWithError("short read");
                break;
            }
        }
        writer.join();
        transact_bench_next(client, server);
    }
    state.counters["peak_RSS_MiB"] = peak_memory_mib();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void worker_counts(benchmark::internal::Benchmark *b) {
    b->Arg(0)->Arg(1)->Arg(2)->Arg(4)->ArgName("workers")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void parcel_sizes(benchmark::internal::Benchmark *b) {
    b->Arg(20480)->Arg(65504)->Arg(262144)->ArgName("parcel")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(BM_Stream, plain, Mode::plain)->Apply(parcel_sizes);
BENCHMARK_CAPTURE(BM_Stream, plain_unchecked, Mode::unchecked)->Apply(parcel_sizes);
BENCHMARK_CAPTURE(BM_Stream, lzjb, Mode::compressed)->Apply(parcel_sizes);
BENCHMARK_CAPTURE(BM_Stream, aes256, Mode::encrypted)->Apply(parcel_sizes);
BENCHMARK_CAPTURE(BM_Stream, tls, Mode::tls)->Apply(parcel_sizes);
BENCHMARK_CAPTURE(BM_Restore, none, COMPRESS_NONE)->Apply(worker_counts);
BENCHMARK_CAPTURE(BM_Restore, lzjb, COMPRESS_LZ_JB)->Apply(worker_counts);

int main(int argc, char **argv) { return net_bench_main(argc, argv); }
