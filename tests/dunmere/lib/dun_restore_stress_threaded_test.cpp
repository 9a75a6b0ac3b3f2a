// Restores under stress: a multi-BLOB image stored once on the link-compressed store of the
// in-process server, then restored many times, each restore a connection of its own, while busy
// threads load half the processors. The client's expansion workers, the server's send workers
// and its read-ahead all run; the caller's looks at the expansion ring are delayed at random, as
// a preempted caller's would be. Each restore runs under a watchdog: one that does not end in
// time fails the test with the state of every thread of both sides and the connection's socket
// queues. KESTRAN_RESTORE_STRESS_ROUNDS sets the number of restores (the long run by hand).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/transact_receive.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/sample_data.h"

namespace {

using store_peer::Peer;
using store_peer::Session;
using store_peer::VirtualServer;

constexpr uint64_t kStressKiB = 1024;
constexpr uint64_t kStressMiB = 1024 * kStressKiB;
constexpr int kDefaultRounds = 2;

// Busy threads, for as long as they live.
class Load {
public:
    explicit Load(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] {
                pthread_setname_np(pthread_self(), "stress_load");
                uint64_t x = i + 1;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
                    sink_.fetch_add(x & 1, std::memory_order_relaxed);
                }
            });
        }
    }
    ~Load() {
        stop_.store(true);
        for (std::thread &t : threads_) t.join();
    }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// Delays some of the caller's looks at the expansion ring, as a preempted caller's would be:
// the moments where a worker's filing races the caller's decision to read the socket. Most
// looks go on at once, some after a yield or a short spin; now and then a look made while
// parcels are with the workers goes on only once the workers have filed them all (bounded).
struct JitteredLook {
    static void hook(transact_receive_t *receiver, uint64_t, uint64_t pending) {
        thread_local std::minstd_rand random(static_cast<unsigned>(pthread_self()));
        const unsigned draw = static_cast<unsigned>(random());
        if (pending > 0 && draw % 6 == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (transact_receive_expanding(receiver) > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        } else if (draw % 4 == 1) {
            std::this_thread::yield();
        } else if (draw % 4 == 2) {
            volatile unsigned spin = 0;
            for (unsigned i = 0, n = 1u << (draw / 4 % 13); i < n; ++i) spin = spin + i;
        }
    }
};

std::string pages(uint64_t n, uint64_t seed) {
    const std::vector<uint8_t> bytes = kestran::test::sample_pages(n, seed);
    return std::string(bytes.begin(), bytes.end());
}

int rounds() {
    const char *text = getenv("KESTRAN_RESTORE_STRESS_ROUNDS");
    const int n = text != nullptr ? atoi(text) : 0;
    return n > 0 ? n : kDefaultRounds;
}

TEST(RestoreStress, ManyRestoresOfAMultiBlobImageEndWithTheirBytes) {
    Peer peer({{"packed", "SHA-AES:secret", "LZJB", "/packed/", ""}});
    // Database-like pages: the link's compression shrinks them, so the client's workers expand
    // every large parcel. BLOBs longer than the server's 1 MiB chunk, and not a multiple of it.
    const std::vector<std::string> image = {pages(kStressMiB + 4 * kStressKiB + 5, 1),
                                            pages(768 * kStressKiB + 1, 2), pages(300 * kStressKiB, 3)};
    std::vector<std::string> tags;
    {
        Session s(peer, "packed");
        for (const std::string &blob : image) tags.push_back(s.store(blob, 3 * kStressMiB / 2));
    }
    // The plug-in's reads are a few MiB: above the chunk, so the read-ahead runs; one size below
    // it ends each command on its first chunk.
    const uint64_t pieces[] = {4 * kStressMiB, kStressMiB + 1, 256 * kStressKiB};
    const int n = rounds();
    kestran::test::HangWatchdog watchdog("restore stress");
    watchdog.watch_port(peer.port());
    const Load load(std::max(2u, std::thread::hardware_concurrency() / 2));
    transact_receive_set_look_hook(&JitteredLook::hook);
    int restored = 0;
    std::thread client([&] {
        // The client's threads take this name: a hang report tells the sides apart by it.
        pthread_setname_np(pthread_self(), "restore_client");
        for (int round = 0; round < n; ++round) {
            watchdog.begin("restore " + std::to_string(round + 1) + " of " + std::to_string(n),
                           std::chrono::seconds(180));
            Session s(peer, "packed");
            bool all = true;
            for (size_t i = 0; i < image.size(); ++i) {
                // Each restore starts at another BLOB and reads each in another size.
                const size_t b = (i + static_cast<size_t>(round)) % image.size();
                const uint64_t piece = pieces[(i + static_cast<size_t>(round) / 2) % std::size(pieces)];
                const std::string got = s.retrieve(tags[b], piece);
                all = all && got == image[b];
                EXPECT_TRUE(got == image[b]) << "round " << round << ", BLOB " << b << ", reads of " << piece << ": "
                                             << got.size() << " bytes of " << image[b].size();
            }
            watchdog.done();
            if (!all) break;
            ++restored;
        }
    });
    client.join();
    transact_receive_set_look_hook(nullptr);
    EXPECT_EQ(restored, n);
}

}  // namespace
