// Compressed payloads expanded on the receiver's workers, and large plain ones checked there:
// each channel gets the bytes it was sent, in order, its end only after them, with the workers
// and without, on the caller's thread and on a receive thread; a block that fails to expand,
// or a large plain payload whose trailer does not match, fails the stream mid-way as it does
// without workers, after the payloads before it; a receiver closed while expansions
// are in flight ends at once and gives everything back; a caller that answers each payload
// before its peer sends the next never reads past one the workers filed behind its back, even
// when they file it just as the caller looks at the ring; and a reader never takes a channel
// as ended short when a worker files its last bytes and its end just as the reader looks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/transact_receive.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/parcel_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

using net_test::Error;
using parcel_test::Bytes;
using parcel_test::Frame;
using parcel_test::Pair;

// Named: the test programs are built as unity sources beside the other parcel tests.
namespace parcel_expand_test {

struct ExpandReceiverDeleter {
    void operator()(transact_receive_t *r) const {
        if (r != nullptr) transact_receive_destroy(r);
    }
};
using Receiver = std::unique_ptr<transact_receive_t, ExpandReceiverDeleter>;

constexpr uint32_t kChannels = 5;             // 1-3 compressed, 4 plain, 0 unused
constexpr uint32_t kWorkersOn = 3;

// Shrinks under LZJB: runs of a few bytes with a pattern between them.
Bytes squeezable(size_t n, unsigned seed) {
    Bytes out = parcel_test::pattern(n, seed);
    for (size_t i = 0; i < n; ++i) {
        if ((i / 64) % 3 != 0) out[i] = static_cast<uint8_t>(seed + i / 512);
    }
    return out;
}

Bytes lzjb_block(const Bytes &data, int64_t claim_extra = 0) {
    return parcel_test::compressed_block(COMPRESS_LZ_JB, data, claim_extra);
}

// The frames a peer sends and what each channel should receive from them.
struct Stream {
    Bytes wire;
    std::vector<Bytes> sent = std::vector<Bytes>(kChannels);
    std::vector<uint64_t> parcels = std::vector<uint64_t>(kChannels);   // payloads filed
    uint32_t frames = 0;
};

// How a broken parcel is broken.
enum class Damage { none, claim, trailer };

// A compressed payload's block damaged by its claim says it holds 100 bytes more than it does;
// a plain payload's damage is always its trailer, which then does not match.
void add(Stream &s, uint16_t channel, const Bytes &data, uint16_t flags = 0, Damage damage = Damage::none) {
    Frame f;
    f.sequence = ++s.frames;
    f.channel = channel;
    const bool compressed = channel >= 1 && channel <= 3;
    f.flags = static_cast<uint16_t>(flags | (compressed ? PARCEL_FLAG_COMPRESSED : 0));
    f.payload = compressed ? lzjb_block(data, damage == Damage::claim ? 100 : 0) : data;
    f.bad_trailer_crc = damage == Damage::trailer || (!compressed && damage != Damage::none);
    const Bytes bytes = f.bytes();
    s.wire.insert(s.wire.end(), bytes.begin(), bytes.end());
    if (damage == Damage::none) {
        s.sent[channel].insert(s.sent[channel].end(), data.begin(), data.end());
        if (!data.empty()) s.parcels[channel]++;
    }
}

// Large and small payloads on three compressed channels and a plain one, two of the plain ones
// large enough to be checked by the workers; channel 2 ends early with an EOC on a small payload
// behind large ones, channel 3 with its last payload, the rest with the EOT. With `corrupt_at`,
// that parcel is damaged so.
Stream mixed_stream(int corrupt_at = -1, Damage damage = Damage::claim) {
    Stream s;
    constexpr int kLast = 22;   // channel 3's end
    for (int i = 0; i <= kLast; ++i) {
        uint16_t channel = static_cast<uint16_t>(1 + i % 4);
        if (channel == 2 && i > 9) channel = 1;
        size_t n = i % 5 == 4 ? 700 + i : 16500 + static_cast<size_t>(i) * 977 % 4000;
        if (i == 7 || i == 15) n = PARCEL_CHECK_OFFLOAD + 5000 + i;   // plain, channel 4
        const uint16_t flags = i == 9 || i == kLast ? PARCEL_FLAG_EOC : 0;
        add(s, channel, squeezable(n, static_cast<unsigned>(i)), flags, i == corrupt_at ? damage : Damage::none);
    }
    add(s, 0, {}, PARCEL_FLAG_EOT);
    return s;
}


struct Received {
    std::vector<Bytes> got = std::vector<Bytes>(kChannels);
    std::vector<uint64_t> parcels = std::vector<uint64_t>(kChannels);
    Error error;
    uint32_t count = 0;
    bool eot = false;
    std::string early_end;   // a channel seen ended before all its bytes had come
};

// Receives the whole stream as the transaction layer does: waits, then takes what each
// channel holds, noting any channel that had ended without all its bytes.
void receive(const Stream &s, bool thread, uint32_t workers, Received &r,
             uint64_t memory_limit = PARCEL_MEMORY_DEFAULT) {
    Pair pair;
    transact_receive_t *raw = nullptr;
    Error created = transact_receive_create(pair.server.get(), thread, &raw);
    EXPECT_FALSE(created) << created.text();
    Receiver receiver(raw);
    transact_receive_set_workers(receiver.get(), workers);
    transact_receive_set_memory(receiver.get(), memory_limit);
    for (uint32_t ch = 1; ch <= 3; ++ch) transact_receive_set_decompression(receiver.get(), ch);
    std::thread writer([&] { cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size())); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t number = 0;
        bool eot = false;
        r.error = transact_receive_one(receiver.get(), &number, &eot);
        // Looked at before the channels are read: a receive thread may file more meanwhile.
        r.eot = transact_receive_eot(receiver.get());
        for (uint32_t ch = 0; ch < kChannels; ++ch) {
            const bool ended = transact_receive_channel_ended(receiver.get(), ch);
            const Bytes part = parcel_test::read_channel(receiver.get(), ch);
            r.got[ch].insert(r.got[ch].end(), part.begin(), part.end());
            if (ended && !r.error && r.got[ch].size() != s.sent[ch].size() && r.early_end.empty()) {
                r.early_end = "channel " + std::to_string(ch) + " ended at " + std::to_string(r.got[ch].size());
            }
        }
        if (r.error || r.eot) break;
    }
    r.count = transact_receive_get_count(receiver.get());
    for (uint32_t ch = 0; ch < kChannels; ++ch) r.parcels[ch] = receiver->manager->channels[ch].total_parcels;
    if (r.eot) {
        EXPECT_EQ(parcel_manager_memory_in_use(receiver->manager), 0u);
    }
    receiver.reset();
    pair.server.reset();   // a writer stopped by a failed stream gives up
    writer.join();
}

// A receiver on the pair's server end with `workers` expansion workers, channel 1 compressed.
Receiver channel_one_receiver(Pair &pair, bool thread, uint32_t workers) {
    transact_receive_t *raw = nullptr;
    Error created(transact_receive_create(pair.server.get(), thread, &raw));
    EXPECT_FALSE(created) << created.text();
    Receiver receiver(raw);
    if (raw != nullptr) {
        transact_receive_set_workers(raw, workers);
        transact_receive_set_decompression(raw, 1);
    }
    return receiver;
}

class ParcelExpansion : public ::testing::Test {
protected:
    static void SetUpTestSuite() { trm_thread_package_initialise(); }
};

TEST_F(ParcelExpansion, ChannelsGetTheirBytesInOrderWithAndWithoutWorkers) {
    const Stream s = mixed_stream();
    struct Case {
        const char *name;
        bool thread;
        uint32_t workers;
        uint64_t limit;
    };
    const Case cases[] = {
        {"caller's thread, no workers", false, 0, PARCEL_MEMORY_DEFAULT},
        {"caller's thread, workers", false, kWorkersOn, PARCEL_MEMORY_DEFAULT},
        {"receive thread, no workers", true, 0, PARCEL_MEMORY_DEFAULT},
        // The smallest limit: the receive thread waits for the reader to give memory back
        // while parcels are with the workers.
        {"receive thread, workers, smallest memory", true, kWorkersOn, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Received r;
        receive(s, c.thread, c.workers, r, c.limit);
        ASSERT_FALSE(r.error) << r.error.text();
        EXPECT_TRUE(r.eot);
        EXPECT_EQ(r.early_end, "");
        EXPECT_EQ(r.count, s.frames);
        for (uint32_t ch = 0; ch < kChannels; ++ch) {
            EXPECT_TRUE(r.got[ch] == s.sent[ch]) << "channel " << ch << ": " << r.got[ch].size() << " bytes of "
                                                 << s.sent[ch].size();
            EXPECT_EQ(r.parcels[ch], s.parcels[ch]) << "channel " << ch;
        }
    }
}

// The broken parcel sits behind large payloads still with the workers and before others: a
// block on channel 3 that does not expand or whose trailer does not match (the worker checks it
// before it expands it), or a large plain payload on channel 4 whose trailer does not match.
TEST_F(ParcelExpansion, ABrokenParcelMidStreamFailsItAsWithoutWorkers) {
    struct Case {
        int corrupt;
        Damage damage;
        const char *last_entry;
    };
    for (const Case c : {Case{18, Damage::claim, "Inbound parcel did not decompress properly."},
                         Case{18, Damage::trailer, "Inbound parcel trailer CRC check failed."},
                         Case{15, Damage::trailer, "Inbound parcel trailer CRC check failed."}}) {
        SCOPED_TRACE(std::string(c.last_entry) + " at parcel " + std::to_string(c.corrupt));
        const Stream s = mixed_stream(c.corrupt, c.damage);
        Received alone;
        receive(s, false, 0, alone);
        ASSERT_TRUE(alone.error);
        EXPECT_EQ(alone.error.entries().back(), c.last_entry);
        for (bool thread : {false, true}) {
            SCOPED_TRACE(thread ? "receive thread" : "caller's thread");
            Received r;
            receive(s, thread, kWorkersOn, r);
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error.code(), alone.error.code());
            EXPECT_EQ(r.error.entries(), alone.error.entries());
            EXPECT_FALSE(r.eot);
            // Everything before the broken parcel, nothing after it.
            for (uint32_t ch = 0; ch < kChannels; ++ch) EXPECT_TRUE(r.got[ch] == alone.got[ch]) << "channel " << ch;
        }
        // What came before it is all there.
        uint64_t before = 0;
        for (uint32_t ch = 0; ch < kChannels; ++ch) before += alone.parcels[ch];
        EXPECT_EQ(before, static_cast<uint64_t>(c.corrupt));
    }
}

// The peer keeps sending large compressed payloads nobody reads; the receiver is destroyed
// with parcels in the ring and on the workers.
TEST_F(ParcelExpansion, ClosingWithExpansionsInFlightEndsAndGivesAllBack) {
    Stream s;
    for (int i = 0; i < 16; ++i) add(s, 1, squeezable(30000, static_cast<unsigned>(i)));
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "receive thread" : "caller's thread");
        Pair pair;
        Receiver receiver = channel_one_receiver(pair, thread, kWorkersOn);
        ASSERT_TRUE(receiver);
        std::thread writer([&] { cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size())); });
        if (!thread) {
            // Each call reads ahead one more parcel while input waits.
            for (int i = 0; i < 6; ++i) {
                uint32_t number = 0;
                bool eot = false;
                ASSERT_FALSE(Error(transact_receive_one(receiver.get(), &number, &eot)));
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (parcel_manager_memory_in_use(receiver->manager) < 4 * 65536u &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(parcel_manager_memory_in_use(receiver->manager), 4 * 65536u);
        auto destroyed = std::async(std::launch::async, [&] { receiver.reset(); });
        if (destroyed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the receiver's destruction waits for ever";
            std::abort();
        }
        pair.server.reset();
        writer.join();
    }
}

// The peer sends a payload, then waits for the caller's answer before the next, as a retrieve
// stream's server does. The caller looks at its channel and takes another step when it finds
// too little; a payload a worker filed in between must end that step, not leave it reading a
// socket the peer will not write to. A caller stuck there is freed by the peer closing after a
// long silence, and fails.
TEST_F(ParcelExpansion, ACallerAnsweringEachPayloadNeverWaitsPastAFiledOne) {
    constexpr int kRounds = 24;
    Pair pair;
    Receiver receiver = channel_one_receiver(pair, false, kWorkersOn);
    ASSERT_TRUE(receiver);
    const Bytes data = squeezable(PARCEL_EXPAND_OFFLOAD + 64, 7);
    std::atomic<bool> silent{false};
    std::thread peer([&] {
        Stream s;
        for (int i = 0; i < kRounds; ++i) {
            s.wire.clear();
            add(s, 1, data);
            if (!cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size()))) return;
            uint8_t answer = 0;
            int64_t count = 0;
            if (cs_read_timeout(pair.client.get(), &answer, 1, 10 * 1000 * 1000, &count) != 0 || count != 1) {
                silent.store(true);
                pair.client.reset();
                return;
            }
        }
    });
    int answered = 0;
    Error error;
    for (; answered < kRounds && !error; ++answered) {
        while (transact_receive_available(receiver.get(), 1) < data.size() && !error) {
            // A caller slow between looking and stepping: the worker files meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            uint32_t number = 0;
            bool eot = false;
            error = transact_receive_one(receiver.get(), &number, &eot);
        }
        if (error) break;
        ASSERT_TRUE(parcel_test::read_channel(receiver.get(), 1) == data) << "round " << answered;
        const uint8_t answer = 1;
        ASSERT_TRUE(cs_write(pair.server.get(), &answer, 1));
    }
    peer.join();
    EXPECT_FALSE(silent.load()) << "the caller waited on the socket past a filed payload, round " << answered;
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(answered, kRounds);
}

// The same exchange with the filing forced into the step: each time the caller has looked at
// the ring while the payloads are still with the workers, the look hook holds it until the
// workers have filed them. The step must then take the filed payloads as news; a step that
// read the ring twice saw nothing filed since the caller looked, then nothing left with the
// workers, and read the socket while the peer waited for the answer. Both ways a caller
// waits: a step, and a wait for input before the step (as the differencing client waits).
// Two payloads a round: a lone one is left for the caller to expand when it has nothing to
// read, and the hook, which holds the caller, would wait for it in vain.
struct HeldLook {
    static inline std::atomic<uint64_t> want{0};   // the payload's bytes on channel 1
    static inline std::atomic<int> held{0};        // looks that waited for a worker to file

    static void hook(transact_receive_t *receiver, uint64_t, uint64_t pending) {
        if (pending < 2) return;   // the first alone is the caller's to expand
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (transact_receive_available(receiver, 1) < want.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        held.fetch_add(1);
    }
};

TEST_F(ParcelExpansion, AWorkerFilingWhileTheCallerLooksAtTheRingIsNeverReadPast) {
    constexpr int kRounds = 6;
    const Bytes payload = squeezable(PARCEL_EXPAND_OFFLOAD + 64, 11);
    Bytes data = payload;
    data.insert(data.end(), payload.begin(), payload.end());
    HeldLook::want.store(data.size());
    for (bool wait_input_first : {false, true}) {
        SCOPED_TRACE(wait_input_first ? "waiting for input, then a step" : "a step");
        HeldLook::held.store(0);
        Pair pair;
        Receiver receiver = channel_one_receiver(pair, false, kWorkersOn);
        ASSERT_TRUE(receiver);
        std::atomic<bool> silent{false};
        std::thread peer([&] {
            Stream s;
            for (int i = 0; i < kRounds; ++i) {
                s.wire.clear();
                add(s, 1, payload);
                add(s, 1, payload);
                if (!cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size()))) return;
                uint8_t answer = 0;
                int64_t count = 0;
                if (cs_read_timeout(pair.client.get(), &answer, 1, 10 * 1000 * 1000, &count) != 0 || count != 1) {
                    silent.store(true);
                    pair.client.reset();
                    return;
                }
            }
        });
        transact_receive_set_look_hook(&HeldLook::hook);
        struct Unhook {
            ~Unhook() { transact_receive_set_look_hook(nullptr); }
        } unhook;
        int answered = 0;
        Error error;
        for (; answered < kRounds && !error; ++answered) {
            while (transact_receive_available(receiver.get(), 1) < data.size() && !error) {
                uint32_t number = 0;
                bool eot = false;
                if (wait_input_first) {
                    bool ready = false;
                    error = transact_receive_wait_input(receiver.get(), -1, &ready);
                    if (error || !ready) break;
                }
                error = transact_receive_one(receiver.get(), &number, &eot);
            }
            if (error) break;
            ASSERT_TRUE(parcel_test::read_channel(receiver.get(), 1) == data) << "round " << answered;
            const uint8_t answer = 1;
            ASSERT_TRUE(cs_write(pair.server.get(), &answer, 1));
        }
        peer.join();
        EXPECT_FALSE(silent.load()) << "the caller read the socket past a payload filed as it looked, round "
                                    << answered;
        EXPECT_FALSE(error) << error.text();
        EXPECT_EQ(answered, kRounds);
        // The interleaving was forced, not left to chance.
        EXPECT_GE(HeldLook::held.load(), 1);
    }
}

// A reader of a transaction looks at its channel's count and at whether the channel has ended.
// The peer sends two large compressed payloads, the second with the channel's end; the workers
// file them and the end. The count hook holds the reader after each look at the count while
// both payloads are still with the workers (a lone first one is the reader's to expand once it
// has nothing to read), until they have filed them and the end: a reader that took the count
// first and the end second then saw an ended channel with too few bytes, and failed a complete
// read.
struct HeldCount {
    static inline std::atomic<uint32_t> channel{0};
    static inline std::atomic<int> held{0};   // looks that waited for the worker to file the end

    static void hook(transact_receive_t *receiver, uint32_t looked_at) {
        if (looked_at != channel.load() || transact_receive_channel_ended(receiver, looked_at) ||
            transact_receive_expanding(receiver) < 2) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!transact_receive_channel_ended(receiver, looked_at) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        held.fetch_add(1);
    }
};

TEST_F(ParcelExpansion, AChannelEndingAsTheReaderLooksAtItsCountIsNotTakenAsEndedShort) {
    // Rounds until a look was held: the reader usually looks before the worker has finished,
    // and the first held look decides.
    constexpr int kMaxRounds = 16;
    const Bytes payload = squeezable(PARCEL_EXPAND_OFFLOAD + 64, 13);
    Bytes data = payload;
    data.insert(data.end(), payload.begin(), payload.end());
    struct Case {
        const char *name;
        bool (*read)(transaction_t *tr, Bytes &into);   // the whole payload, or false
    };
    const Case cases[] = {
        {"read exactly",
         [](transaction_t *tr, Bytes &into) {
             bool complete = false;
             uint64_t count = 0;
             Error error = tr_read_exact(tr, 1, into.data(), into.size(), &complete, &count);
             EXPECT_FALSE(error) << error.text();
             return complete && count == into.size();
         }},
        {"skip exactly",
         [](transaction_t *tr, Bytes &into) {
             const uint64_t n = into.size();
             into.clear();
             bool complete = false;
             uint64_t count = 0;
             Error error = tr_read_exact(tr, 1, nullptr, n, &complete, &count);
             EXPECT_FALSE(error) << error.text();
             return complete && count == n;
         }},
        {"wait until available",
         [](transaction_t *tr, Bytes &into) {
             return tr_wait_available(tr, 1, into.size()) && tr_read(tr, 1, into.data(), into.size()) == into.size();
         }},
    };
    HeldCount::channel.store(1);
    transact_receive_set_count_hook(&HeldCount::hook);
    struct Unhook {
        ~Unhook() { transact_receive_set_count_hook(nullptr); }
    } unhook;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeldCount::held.store(0);
        for (int round = 0; round < kMaxRounds && HeldCount::held.load() == 0; ++round) {
            Pair pair;
            kestran::test::Transaction server{tr_create(pair.server.get())};
            tr_set_channel_decompression(server.get(), 1);
            Stream s;
            add(s, 1, payload);
            add(s, 1, payload, PARCEL_FLAG_EOC);
            ASSERT_TRUE(cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size())));
            Bytes got(data.size());
            const bool whole = c.read(server.get(), got);
            EXPECT_TRUE(whole) << "taken as ended short in round " << round << ", looks held " << HeldCount::held.load();
            if (!whole) break;
            if (!got.empty()) {
                EXPECT_TRUE(got == data) << "round " << round;
            }
            EXPECT_FALSE(tr_has_error(server.get()));
        }
        // The interleaving was forced, not left to chance.
        EXPECT_GE(HeldCount::held.load(), 1);
    }
}

// Takes parcels in until the channel holds `n` bytes, it ended, or the stream failed.
errstack_t *receive_until(transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    errstack_t *error = nullptr;
    while (error == nullptr && transact_receive_available(receiver, channel) < n &&
           !transact_receive_channel_ended(receiver, channel) && std::chrono::steady_clock::now() < deadline) {
        uint32_t number = 0;
        bool eot = false;
        error = transact_receive_one(receiver, &number, &eot);
    }
    return error;
}

// A reader that lands a channel's bytes in its buffer: a payload filed before the landing is
// copied to the buffer's start when read; compressed payloads taken in afterwards, large ones on
// the workers and small ones here, are expanded straight to their places in the buffer (there
// before anything is read); a payload that would pass the buffer's end, and anything after it,
// is filed as ever. Read in one go or in pieces, the buffer ends up holding the channel's bytes
// in order. On a receive thread the reader cannot land, and reads the same.
TEST_F(ParcelExpansion, PayloadsLandWhereTheReaderTakesThem) {
    const Bytes before = squeezable(3000, 1);
    std::vector<Bytes> landing = {squeezable(PARCEL_EXPAND_OFFLOAD + 900, 2), squeezable(700, 3),
                                  squeezable(PARCEL_EXPAND_OFFLOAD * 2 + 5, 4), squeezable(1500, 5)};
    const Bytes past = squeezable(PARCEL_EXPAND_OFFLOAD + 100, 6);
    Bytes expected = before;
    for (const Bytes &b : landing) expected.insert(expected.end(), b.begin(), b.end());
    // Room for all but the last 50 bytes of `past`.
    const uint64_t room = expected.size() + past.size() - 50;
    expected.insert(expected.end(), past.begin(), past.end());
    for (const bool thread : {false, true}) {
        for (const uint32_t workers : {0u, kWorkersOn}) {
            for (const uint64_t piece : {uint64_t{0}, uint64_t{4096}}) {
                SCOPED_TRACE(std::string(thread ? "receive thread" : "caller's thread") + ", workers " +
                             std::to_string(workers) + ", read in pieces of " + std::to_string(piece));
                Pair pair;
                Receiver receiver = channel_one_receiver(pair, thread, workers);
                ASSERT_TRUE(receiver);
                Stream first, rest;
                add(first, 1, before);
                ASSERT_TRUE(cs_write(pair.client.get(), first.wire.data(), static_cast<int64_t>(first.wire.size())));
                ASSERT_FALSE(Error(receive_until(receiver.get(), 1, before.size())));
                Bytes buffer(room + past.size(), 0xEE);
                ASSERT_EQ(transact_receive_land(receiver.get(), 1, buffer.data(), room), !thread);
                rest.frames = first.frames;
                for (const Bytes &b : landing) add(rest, 1, b);
                add(rest, 1, past, PARCEL_FLAG_EOC);
                ASSERT_TRUE(cs_write(pair.client.get(), rest.wire.data(), static_cast<int64_t>(rest.wire.size())));
                ASSERT_FALSE(Error(receive_until(receiver.get(), 1, expected.size())));
                if (!thread) {
                    // Landed before a byte was read: each payload at its place after the ones
                    // before it.
                    uint64_t at = before.size();
                    for (const Bytes &b : landing) {
                        EXPECT_TRUE(std::equal(b.begin(), b.end(), buffer.begin() + static_cast<long>(at))) << at;
                        at += b.size();
                    }
                    EXPECT_EQ(buffer[at + 10], 0xEE) << "the payload past the room did not land";
                }
                uint64_t taken = 0;
                while (taken < expected.size()) {
                    const uint64_t want = piece == 0 ? expected.size() - taken : std::min(piece, expected.size() - taken);
                    const uint64_t got = transact_receive_read(receiver.get(), 1, buffer.data() + taken, want);
                    ASSERT_GT(got, 0u);
                    taken += got;
                }
                ASSERT_FALSE(Error(transact_receive_land_end(receiver.get())));
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
                EXPECT_EQ(parcel_manager_memory_in_use(receiver->manager), 0u);
                EXPECT_EQ(receiver->manager->landed.load(), 0u);
            }
        }
    }
}

// Landed payloads the reader did not read when the landing ends are kept, copied out of its
// buffer, and nothing lands there after the end: the reader may reuse the buffer at once, and
// reads the bytes later wherever it likes. A landed payload whose parcel fails its check fails
// the stream as any other.
TEST_F(ParcelExpansion, LandedBytesOutliveTheLandingAndDamageFailsAsEver) {
    const Bytes a = squeezable(PARCEL_EXPAND_OFFLOAD + 300, 7), b = squeezable(900, 8);
    for (const uint32_t workers : {0u, kWorkersOn}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        {
            Pair pair;
            Receiver receiver = channel_one_receiver(pair, false, workers);
            ASSERT_TRUE(receiver);
            Bytes buffer(a.size() + b.size(), 0xEE);
            ASSERT_TRUE(transact_receive_land(receiver.get(), 1, buffer.data(), buffer.size()));
            Stream s;
            add(s, 1, a);
            add(s, 1, b);
            ASSERT_TRUE(cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size())));
            ASSERT_FALSE(Error(receive_until(receiver.get(), 1, a.size() + b.size())));
            ASSERT_FALSE(Error(transact_receive_land_end(receiver.get())));
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            Stream later;
            later.frames = s.frames;
            add(later, 1, b);
            ASSERT_TRUE(cs_write(pair.client.get(), later.wire.data(), static_cast<int64_t>(later.wire.size())));
            ASSERT_FALSE(Error(receive_until(receiver.get(), 1, a.size() + 2 * b.size())));
            EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << "nothing written after the end";
            Bytes expected = a;
            expected.insert(expected.end(), b.begin(), b.end());
            expected.insert(expected.end(), b.begin(), b.end());
            EXPECT_TRUE(parcel_test::read_channel(receiver.get(), 1) == expected);
            EXPECT_EQ(receiver->manager->landed.load(), 0u);
        }
        for (const Damage damage : {Damage::claim, Damage::trailer}) {
            Pair pair;
            Receiver receiver = channel_one_receiver(pair, false, workers);
            ASSERT_TRUE(receiver);
            Bytes buffer(a.size() + b.size());
            ASSERT_TRUE(transact_receive_land(receiver.get(), 1, buffer.data(), buffer.size()));
            Stream s;
            add(s, 1, a, 0, damage);
            add(s, 1, b);
            ASSERT_TRUE(cs_write(pair.client.get(), s.wire.data(), static_cast<int64_t>(s.wire.size())));
            EXPECT_TRUE(Error(receive_until(receiver.get(), 1, a.size() + b.size()))) << "the damage went unseen";
            EXPECT_LT(transact_receive_available(receiver.get(), 1), a.size());
            Error ended(transact_receive_land_end(receiver.get()));
        }
    }
}

}  // namespace parcel_expand_test
