// format_cost_bench [--first=PATH --second=PATH] [MiB]: what the store's formats alone cost a
// backup of an image, so that the whole CPU of a backup (db2vtool and the appliance, as
// plugin_dedup_bench and bench/side_by_side.sh measure it) can be set against it. Every step
// runs on one thread of this process and is timed by that thread's CPU clock:
//   cut        the store's parser (Veza5 at the store's lengths) over the image, in one pass
//   MD5        the blocklets' hashes on the vector lanes, as the client takes them
//   encode     each blocklet compressed as the client sends it (LZJB behind its length word,
//              kept when it pays; the compressed-block header and body checksum included)
//   decode     each compressed blocklet expanded and checked as the appliance checks it
//   MD5 again  the expanded blocklets hashed again, as the appliance does before it stores them
//   loopback   the bytes that go on the wire (compressed or not) sent through a TCP connection
//              over loopback and read at the other end: both threads' CPU, the kernel's copies
// For a first backup every blocklet is new; for a second, only the blocklets the first did
// not hold are encoded, decoded, hashed again and sent (their hashes are offered in either
// case, which costs the menus' few bytes, left out). The images are plugin_dedup_bench's two
// generations of MiB (default 512), made here, or two files (--write-images of that program
// writes the same ones). Prints each step's MB/s of its input and CPU seconds, and the sums.
// Run by hand; never part of CTest.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/bench_files.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/support/sample_data.h"

namespace {

constexpr const char *kProgram = "format_cost_bench";
constexpr uint64_t kMinimum = 8192, kMean = 16384, kMaximum = 32768;   // the store's lengths
constexpr uint64_t kLanes = 64;                                        // blocklets hashed together
constexpr uint64_t kWireChunk = 256 << 10;

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Piece {
    uint64_t offset;
    uint64_t length;
    std::string digest;
};

struct Step {
    const char *name;
    uint64_t bytes;    // its input
    double seconds;
};

std::vector<uint8_t> load(const std::string &path, uint64_t size, int generation) {
    if (path.empty()) {
        std::vector<uint8_t> data(size);
        kestran::test::SampleImage(size, generation).fill(0, data.data(), size);
        return data;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) kestran::bench::fail(kProgram, "read " + path);
    return data;
}

// The cut points of one pass.
std::vector<Piece> cut(const std::vector<uint8_t> &data, Step *step) {
    blocklet_parser_t *parser = blocklet_parser_create_for_store(BP_KEY_VEZA5, kMinimum, kMean, kMaximum);
    std::vector<Piece> pieces;
    pieces.reserve(data.size() / kMinimum + 1);
    const double start = thread_cpu();
    for (uint64_t p = 0; p < data.size();) {
        const uint64_t n = blocklet_parser_parse(parser, data.data() + p, data.size() - p);
        pieces.push_back({p, n, {}});
        p += n;
    }
    *step = {"cut", data.size(), thread_cpu() - start};
    blocklet_parser_destroy(parser);
    return pieces;
}

// The MD5 of each blocklet at `bytes(i)`, on the lanes in runs.
template <typename Bytes>
double hash(std::vector<Piece> &pieces, const std::vector<size_t> &which, Bytes bytes) {
    std::vector<sg_many_record_t> records(kLanes);
    for (size_t i : which) pieces[i].digest.assign(16, '\0');
    const double start = thread_cpu();
    for (size_t at = 0; at < which.size(); at += kLanes) {
        const size_t n = std::min<size_t>(kLanes, which.size() - at);
        for (size_t k = 0; k < n; ++k) {
            Piece &piece = pieces[which[at + k]];
            records[k] = {bytes(which[at + k]), piece.length, reinterpret_cast<uint8_t *>(piece.digest.data())};
        }
        sg_many(SG_MD5, records.data(), n);
    }
    return thread_cpu() - start;
}

// Both ends of a loopback TCP connection: the sender writes `wire` in chunks, the receiver
// reads it all; the CPU seconds of both threads.
double loopback(const std::vector<uint8_t> &wire) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        kestran::bench::fail(kProgram, "listen on loopback");
    }
    // Buffers as large as the system lets a connection have, so that each side's calls move
    // much at a time, as the store's connections do.
    const auto widen = [](int fd) {
        const int room = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    };
    widen(listener);
    double receiver_cpu = 0;
    std::thread receiver([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buffer(kWireChunk);
        const double start = thread_cpu();
        for (uint64_t got = 0; got < wire.size();) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
        receiver_cpu = thread_cpu() - start;
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) widen(fd);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        kestran::bench::fail(kProgram, "connect over loopback");
    }
    const double start = thread_cpu();
    for (uint64_t at = 0; at < wire.size();) {
        const ssize_t n = ::write(fd, wire.data() + at, std::min<uint64_t>(kWireChunk, wire.size() - at));
        if (n <= 0) kestran::bench::fail(kProgram, "write over loopback");
        at += static_cast<uint64_t>(n);
    }
    const double sender_cpu = thread_cpu() - start;
    ::shutdown(fd, SHUT_WR);
    receiver.join();
    ::close(fd);
    ::close(listener);
    return sender_cpu + receiver_cpu;
}

// The steps of a backup of `data` whose blocklets not in `known` are new; the new ones' hashes
// go into `known`.
std::vector<Step> backup(const std::vector<uint8_t> &data, std::unordered_set<std::string> *known) {
    std::vector<Step> steps(1);
    std::vector<Piece> pieces = cut(data, &steps[0]);
    std::vector<size_t> all(pieces.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    steps.push_back({"MD5", data.size(), hash(pieces, all, [&](size_t i) { return data.data() + pieces[i].offset; })});

    std::vector<size_t> fresh;
    uint64_t fresh_bytes = 0;
    for (size_t i : all) {
        if (known->insert(pieces[i].digest).second) {
            fresh.push_back(i);
            fresh_bytes += pieces[i].length;
        }
    }
    // Encode: each new blocklet as the client sends it; the wire takes the block or the bytes.
    block_t *working = block_create_alloc(kMaximum + 64);
    block_t *compressed = block_create_alloc(kMaximum + 128);
    std::vector<uint8_t> wire;
    wire.reserve(fresh_bytes + fresh.size() * 64);
    std::vector<std::pair<uint64_t, uint64_t>> blocks(pieces.size());   // where each compressed block lies in `wire`
    double encode = 0;
    for (size_t i : fresh) {
        dun_parsed_blocklet_t record{};
        dun_parsed_blocklet_set(&record, data.data() + pieces[i].offset, pieces[i].length, 0, pieces[i].length,
                                pieces[i].length, 0, 0, 0, pieces[i].digest.data(), 16);
        const double start = thread_cpu();
        errstack_t *error = dun_parsed_blocklet_compress(&record, COMPRESS_LZ_JB, 2, working, compressed, nullptr);
        encode += thread_cpu() - start;
        if (error != nullptr) kestran::bench::fail(kProgram, "compress a blocklet");
        const auto *sent = static_cast<const uint8_t *>(record.data);
        const uint64_t length = (record.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0 ? record.compressed_length
                                                                                      : record.length;
        if ((record.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) blocks[i] = {wire.size(), length};
        wire.insert(wire.end(), sent, sent + length);
    }
    steps.push_back({"encode", fresh_bytes, encode});

    // Decode and check each compressed block, into one buffer per blocklet as the appliance's
    // checks do; the plain ones are hashed where they arrived.
    std::vector<uint8_t> plain(fresh_bytes + fresh.size() * DUN_PARSED_BLOCKLET_PREFIX_BYTES);
    std::vector<const uint8_t *> at(pieces.size(), nullptr);
    double decode = 0;
    uint64_t decoded_bytes = 0;
    uint64_t used = 0;
    for (size_t i : fresh) {
        if (blocks[i].second == 0) {
            at[i] = data.data() + pieces[i].offset;
            continue;
        }
        dun_parsed_blocklet_t record{};
        dun_parsed_blocklet_set(&record, wire.data() + blocks[i].first, pieces[i].length, blocks[i].second,
                                pieces[i].length, pieces[i].length, DUN_PARSED_BLOCKLET_COMPRESSED, 0, 0,
                                pieces[i].digest.data(), 16);
        const uint64_t room = pieces[i].length + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
        uint64_t decoded = 0;
        const double start = thread_cpu();
        errstack_t *error = dun_parsed_blocklet_expand_checked(&record, plain.data() + used, room, &decoded);
        decode += thread_cpu() - start;
        if (error != nullptr || decoded != room) kestran::bench::fail(kProgram, "expand a blocklet");
        at[i] = plain.data() + used + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
        used += room;
        decoded_bytes += pieces[i].length;
    }
    steps.push_back({"decode", decoded_bytes, decode});
    const std::vector<Piece> offered = pieces;
    steps.push_back({"MD5 again", fresh_bytes, hash(pieces, fresh, [&](size_t i) { return at[i]; })});
    for (size_t i : fresh) {
        if (pieces[i].digest != offered[i].digest) kestran::bench::fail(kProgram, "a blocklet's hash after the trip");
    }
    steps.push_back({"loopback", wire.size(), loopback(wire)});
    block_destroy(working);
    block_destroy(compressed);
    return steps;
}

void print(const char *what, const std::vector<Step> &steps, uint64_t image) {
    std::printf("  %s (%.1f MiB):\n", what, static_cast<double>(image) / (1 << 20));
    double total = 0;
    for (const Step &s : steps) {
        const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / 1e6 / s.seconds : 0;
        std::printf("    %-10s %9.1f MB/s  %7.3f CPU-s  over %8.1f MB\n", s.name, rate, s.seconds,
                    static_cast<double>(s.bytes) / 1e6);
        total += s.seconds;
    }
    std::printf("    %-10s %26.3f CPU-s  (%.3f without the cut)\n", "formats", total, total - steps[0].seconds);
}

}  // namespace

int main(int argc, char **argv) {
    std::string first, second;
    uint64_t mib = 512;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--first=", 0) == 0) {
            first = a.substr(8);
        } else if (a.rfind("--second=", 0) == 0) {
            second = a.substr(9);
        } else if (!a.empty() && a[0] != '-') {
            mib = std::max<uint64_t>(1, std::strtoull(a.c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--first=PATH --second=PATH] [MiB]\n", kProgram);
            return 2;
        }
    }
    static mem_bank_t bank;
    low_syslog_set_sink([](const char *, int, const char *) {});
    if (!mem_thin_bank_initialise(&bank, "Base")) kestran::bench::fail(kProgram, "start the memory bank");
    const std::vector<uint8_t> one = load(first, mib << 20, 1);
    const std::vector<uint8_t> two = load(second, mib << 20, 2);
    std::printf("%s: the formats' own cost, one thread a step; load %s\n", kProgram,
                kestran::bench::load_average().c_str());
    std::unordered_set<std::string> known;
    print("first backup", backup(one, &known), one.size());
    print("second backup", backup(two, &known), two.size());
    return 0;
}
