// Strand systems: create and whole-read MB/s for bodies of 4 KiB, 64 KiB and 1 MiB (index
// deferred), create-and-flush per strand with the index flushing each change, opens by key per
// second at 10^6 strands, a full read in order-iterator order beside key order (page cache
// dropped before each pass), and repair seconds per GiB of heap with 1 and 2 threads.
// Prints figures; files live under /tmp. Arguments: [strands for the open test] [MiB per body size].
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "lib_trelmoor_c/trm_strand_order_iterator.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// This equals the sixteen hex digits that key_of prints for a 64-bit number; the two must change
// together.
constexpr uint32_t kKeyWidth = 16;
constexpr uint32_t kUserLength = 8;
constexpr uint64_t kList = 64 * 1024;   // bodies are stored as lists of at most 64 KiB

// Has no trailing slash, so its users add one. main sets it and g_log before it makes the first
// System, whose constructor needs both.
std::string g_dir;
log_t *g_log = nullptr;

// Seconds on a steady clock, which changes to the system time do not move. The value has no
// meaning by itself; callers subtract two of them.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null error means success. On failure exit runs without unwinding main, so the destructor of a
// live System is skipped and its files stay on disk.
void must(errstack_t *error, const char *what) {
    if (error != nullptr) {
        fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
        exit(1);
    }
}

// Both steps can be undone (an odd multiplier modulo 2^64, then a shift and xor), so different ids
// give different keys. The result depends on the id alone, which lets the open test rebuild a key
// without having stored it.
std::string key_of(uint64_t id) {
    // A scrambled id: key order is not creation (heap) order.
    uint64_t x = id * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    char text[kKeyWidth + 1];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(x));
    return std::string(text, kKeyWidth);
}

// Ties a strand system's files to a scope: the constructor creates and opens it, the destructor
// closes it and deletes its files. Between the two a caller may close and reopen it to go on with
// a new handle on the same files.
struct System {
    std::string name;
    // Null while the system is closed; the destructor uses this to tell whether it still has to
    // close it.
    trm_strand_system_t *system = nullptr;
    uint32_t block_size;

    System(const std::string &n, uint32_t block) : name(n), block_size(block) {
        uint64_t size = 0;
        const std::string base = g_dir + "/";
        // This call makes the system on disk and gives back no handle; open() obtains that. Key
        // width, block size and name have to agree between the two.
        must(trm_strand_system_create(base.c_str(), nullptr, nullptr, name.c_str(), kKeyWidth, kUserLength, 4096,
                                      block_size, 1024, 16, nullptr, nullptr, g_log, &size),
             "create");
        open();
    }
    void open() {
        const std::string base = g_dir + "/";
        must(trm_strand_system_open(&system, base.c_str(), nullptr, name.c_str(), kKeyWidth, "bench", 4096, 1024,
                                    block_size, 1024, 16, nullptr, nullptr, g_log),
             "open");
    }
    void close() {
        uint64_t size = 0;
        must(trm_strand_system_close(system, g_log, &size), "close");
        system = nullptr;
    }
    ~System() {
        if (system != nullptr) close();
        // unlink's result is ignored, so a name that was never made does no harm. Removing them
        // matters twice: main makes a new system called "bodies" for each body size, and its final
        // rmdir needs an empty directory.
        for (const char *suffix : {"_data.dat", "_index.dat", "_index_journal.dat", "_index_rec.dat",
                                   "_index_rec_journal.dat"}) {
            unlink((g_dir + "/" + name + suffix).c_str());
        }
    }
    std::string heap_file() const { return g_dir + "/" + name + "_data.dat"; }
    void drop_cache() const {
        // The leading :: is needed because the member functions open and close would otherwise be
        // found first. If the file cannot be opened the cache is simply left as it is.
        int fd = ::open(heap_file().c_str(), O_RDONLY);
        if (fd >= 0) {
            // The order matters: POSIX_FADV_DONTNEED does not discard dirty pages, so they are
            // written out first. Offset 0 with length 0 means the whole file. The index files are
            // not touched and may stay cached.
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
};

// Creates `count` strands of `body` bytes; returns seconds.
double create_strands(System &s, uint64_t count, uint64_t body, bool flush_each, const std::vector<char> &bytes) {
    // The list of blocks is built once, before the clock starts, and reused for each strand, so
    // the bodies are identical and only the keys differ. The blocks point into `bytes`, which must
    // hold at least `body` bytes.
    array_t *blocks = array_create(sizeof(block_t));
    for (uint64_t at = 0; at < body; at += kList) {
        block_t b;
        // The last list takes what is left. A 4096-byte body makes one list of 4096 bytes, and a 1
        // MiB body makes sixteen of 65536.
        block_set(&b, const_cast<char *>(bytes.data()) + at, std::min(kList, body - at));
        array_append(blocks, &b);
    }
    const std::string user(kUserLength, 'u');
    block_t u;
    block_set(&u, const_cast<char *>(user.data()), kUserLength);
    const double start = now();
    for (uint64_t i = 0; i < count; ++i) {
        const std::string key = key_of(i);
        block_t k;
        block_set(&k, const_cast<char *>(key.data()), kKeyWidth);
        trm_strand_t *strand = nullptr;
        // Either call hands back an open strand, which is closed in the same iteration, so the
        // time per strand includes the close.
        must(flush_each ? trm_strand_create_and_flush(s.system, &k, &u, blocks, g_log, &strand)
                        : trm_strand_create(s.system, &k, &u, blocks, g_log, &strand),
             "create strand");
        trm_strand_close(strand);
    }
    uint64_t size = 0;
    // Part of the measured time, so that work put off by a deferred index is counted in the create
    // rate.
    must(trm_strand_system_flush(s.system, true, g_log, &size), "flush");
    const double seconds = now() - start;
    array_destroy(blocks);
    return seconds;
}

// Reads a strand's lists into memory and returns their total length. The blocks that come back own
// their data, so each is freed here before the array that holds them is destroyed.
uint64_t read_whole(trm_strand_t *strand) {
    array_t *data = array_create(sizeof(block_t));
    must(trm_strand_read_all(strand, g_log, data, nullptr), "read");
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < array_get_length(data); ++i) {
        auto *b = static_cast<block_t *>(array_get_element(data, i));
        bytes += block_get_length(b);
        block_free_data(b);
    }
    array_destroy(data);
    return bytes;
}

// Reads every strand in key order; returns bytes.
uint64_t read_key_order(System &s) {
    trm_strand_iterator_t *it = nullptr;
    must(trm_strand_iterator_create(&it, s.system, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, g_log), "iterator");
    uint64_t bytes = 0;
    // The end is tested before the first open, so a system without strands gives 0 bytes. As
    // key_of scrambles the ids, neighbours in this order mostly lie far apart in the heap.
    while (!trm_strand_iterator_at_end(it)) {
        trm_strand_t *strand = nullptr;
        must(trm_strand_iterator_open_strand(it, &strand), "open at iterator");
        bytes += read_whole(strand);
        trm_strand_close(strand);
        must(trm_strand_iterator_next(it, g_log), "next");
    }
    trm_strand_iterator_destroy(it);
    return bytes;
}

// The counterpart of read_key_order, reading the same strands through the order iterator. There is
// no separate test for the end: the iterator reports it by leaving the strand null. The position
// it also returns is not used here.
uint64_t read_heap_order(System &s) {
    trm_strand_order_iterator_t *order = nullptr;
    must(trm_strand_order_iterator_create(s.system, g_log, &order), "order iterator");
    uint64_t bytes = 0;
    for (;;) {
        trm_strand_t *strand = nullptr;
        uint64_t position = 0;
        must(trm_strand_order_iterator_next_strand(order, g_log, &strand, &position), "next strand");
        if (strand == nullptr) break;
        bytes += read_whole(strand);
        trm_strand_close(strand);
    }
    trm_strand_order_iterator_destroy(order);
    return bytes;
}

// The repair calls this for the records it finds, and it accepts each one. After a repair the
// strands are filed under keys made from addresses, so looking them up with key_of of their
// creation number no longer works; main does no reads on the system after its repairs.
errstack_t *recover_any(void *, bool *keep, block_t *key, block_t *user_data, const block_t *, uint64_t address, bool,
                        log_t *) {
    // The bench's records do not carry their keys: make one from the address.
    *keep = true;
    const std::string k = key_of(address);
    // Key and user data are allocated here and not freed here: they pass to the caller through the
    // two blocks.
    block_set(key, trm_mem_alloc(kKeyWidth), kKeyWidth);
    memcpy(block_get_address(key), k.data(), kKeyWidth);
    block_set(user_data, trm_mem_alloc(kUserLength), kUserLength);
    memset(block_get_address(user_data), 'r', kUserLength);
    return nullptr;
}

// Times a repair from start to finish; creating and destroying the repair object is left out.
// Start and finish run on the calling thread, and just the steps between them are shared among the
// workers.
double repair_seconds(System &s, int threads) {
    trm_strand_repair_t *repair = trm_strand_repair_create(s.system, nullptr, nullptr, 4096, kKeyWidth, kUserLength,
                                                           4096, 1024, &recover_any, nullptr, 0, nullptr, nullptr,
                                                           g_log);
    const double start = now();
    must(trm_strand_repair_start(repair, true, g_log), "repair start");
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            bool wait = false;
            // A step that returns true ends the worker's loop. When a step sets `wait`, the worker
            // gives up its time slice before it tries again.
            while (!trm_strand_repair_step(repair, 4096, g_log, &wait)) {
                if (wait) std::this_thread::yield();
            }
        });
    }
    // The workers use `repair` by reference, so they must all have ended before it is finished and
    // destroyed.
    for (std::thread &w : workers) w.join();
    must(trm_strand_repair_finish(repair, g_log), "repair finish");
    const double seconds = now() - start;
    trm_strand_repair_destroy(repair);
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    file_initialise();
    trm_thread_package_initialise();
    g_log = log_create(nullptr, nullptr, nullptr);
    // An empty name means the directory could not be made.
    g_dir = trelmoor_bench::make_temp_dir("strand_bench");
    if (g_dir.empty()) return 1;
    const uint64_t open_strands = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;

    // 1 MiB, the largest body below, because create_strands takes its blocks straight from this
    // buffer. The size is a multiple of 8, so the last 8-byte copy ends exactly at the end.
    std::vector<char> bytes(1 << 20);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < bytes.size(); i += 8) {
        const uint64_t word = random();
        memcpy(bytes.data() + i, &word, 8);
    }
    printf("strand systems under %s; %lu MiB per body size\n", g_dir.c_str(), mib);
    for (uint64_t body : {uint64_t{4096}, uint64_t{65536}, uint64_t{1} << 20}) {
        // The volume is kept equal, not the number of strands: 256 MiB makes 65536 strands of 4
        // KiB, 4096 of 64 KiB or 256 of 1 MiB.
        const uint64_t count = (mib << 20) / body;
        System s("bodies", 4096);
        bplustree_set_flush_mode(s.system->index, BPLUSTREE_FLUSH_DEFERRED);
        const double created = create_strands(s, count, body, false, bytes);
        // Reopening makes the reads start on a new handle instead of the one that wrote the
        // strands; drop_cache then removes the heap's pages from the system's cache.
        s.close();
        s.open();
        s.drop_cache();
        double start = now();
        const uint64_t read = read_key_order(s);
        const double read_keys = now() - start;
        // Without this the second pass would find in memory the pages that the first pass had just
        // read, and its gain would be overstated.
        s.drop_cache();
        start = now();
        const uint64_t read2 = read_heap_order(s);
        const double read_heap = now() - start;
        // MB here is 10^6 bytes. The gain is the key-order time over the order-iterator time, so 2
        // s against 0.5 s prints 4.00x.
        printf("body %7lu B x %6lu: create %7.1f MB/s (index deferred); whole read key order %7.1f MB/s, "
               "order-iterator order %7.1f MB/s (gain %.2fx)\n",
               body, count, count * body / created / 1e6, read / read_keys / 1e6, read2 / read_heap / 1e6,
               read_keys / read_heap);
        if (body == 65536) {
            // The size is taken once, before the first repair, and both thread counts are divided
            // by it.
            const double heap_gib = static_cast<double>(trm_disk_heap_get_file_size(s.system->heap)) / (1 << 30);
            for (int threads : {1, 2}) {
                const double seconds = repair_seconds(s, threads);
                printf("repair of %.3f GiB heap, %d thread(s): %.2f s, %.2f s/GiB\n", heap_gib, threads, seconds,
                       seconds / heap_gib);
                // Each repair is followed by a reopen, so the two-thread run does not go on with
                // the handle the one-thread run used.
                s.close();
                s.open();
            }
        }
    }
    for (uint64_t body : {uint64_t{4096}, uint64_t{65536}, uint64_t{1} << 20}) {
        // Far fewer strands than above, since each one is flushed: 200 bodies of 4 KiB or 64 KiB,
        // and 50 of 1 MiB.
        const uint64_t count = body >= (1 << 20) ? 50 : 200;
        System s("flushed", 4096);
        const double seconds = create_strands(s, count, body, true, bytes);
        printf("create_and_flush, index flushing each change, body %7lu B: %.0f strands/s, %.1f MB/s\n", body,
               count / seconds, count * body / seconds / 1e6);
    }
    {
        // The bodies here are just 32 bytes, so this system uses blocks of 128 bytes instead of
        // 4096.
        System s("opens", 128);
        bplustree_set_flush_mode(s.system->index, BPLUSTREE_FLUSH_DEFERRED);
        const std::vector<char> small(bytes.begin(), bytes.begin() + 32);
        const double created = create_strands(s, open_strands, small.size(), false, small);
        std::mt19937_64 pick(11);
        const uint64_t tries = 200000;
        const double start = now();
        for (uint64_t i = 0; i < tries; ++i) {
            // The remainder stays within 0 to open_strands - 1, the ids create_strands used, so
            // the key exists and a failed open is a real error. Building the key is inside the
            // timed loop and counts towards the figure.
            const std::string key = key_of(pick() % open_strands);
            block_t k;
            block_set(&k, const_cast<char *>(key.data()), kKeyWidth);
            trm_strand_t *strand = nullptr;
            must(trm_strand_open(s.system, &k, g_log, &strand), "open by key");
            trm_strand_close(strand);
        }
        const double seconds = now() - start;
        printf("%lu strands (created at %.0f/s, index deferred): %.0f opens by key per second (warm)\n", open_strands,
               open_strands / created, tries / seconds);
    }
    // The Systems have gone out of scope by now, and this has to come after them: their
    // destructors still use g_log to close and remove the files that would make rmdir fail.
    log_destroy(g_log);
    rmdir(g_dir.c_str());
    return 0;
}
