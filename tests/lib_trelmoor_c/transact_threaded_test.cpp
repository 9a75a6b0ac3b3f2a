// Network transactions over loopback pairs in one process: what the buffering regimes put on
// the wire (read back raw and checked with zlib's crc32), exchanges between a client and a
// server transaction (plain, compressed, encrypted, under TLS), kept errors, reset, typed and
// rope reads, and observation values carried in transactions. A peer that must act while the
// other side waits runs on a thread of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "lib_trelmoor_c/trm_trans_observe.h"
#include "tests/lib_trelmoor_c/parcel_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tls_pki.h"

using net_test::Error;
using parcel_test::Bytes;
using parcel_test::Frame;
using parcel_test::Pair;
using parcel_test::Parsed;
using parcel_test::raises;
using parcel_test::WireReader;

namespace {

using kestran::test::Transaction;

// Two connected transactions; their connections outlive both.
using Ends = kestran::test::TransactionPair;

// The client's transaction over a pair whose server end is read raw.
struct Wire {
    // The order of the members matters: the transaction and the reader use the pair's connections,
    // so the pair is built first and, as members are destroyed in reverse, goes last.
    Pair pair;
    Transaction client{tr_create(pair.client.get())};
    WireReader reader{pair.server.get()};
};

Bytes read_all(transaction_t *tr, uint32_t channel) {
    uint64_t length = 0;
    void *data = tr_read_all(tr, channel, &length);
    // Copies the bytes so that the buffer, which belongs to the caller, can be freed here. A null
    // buffer with length 0 gives an empty result.
    Bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    if (data != nullptr) trm_mem_free(data);
    return out;
}

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---------------------------------------------------------------------------------------
// Buffering regimes: what each step puts on the wire. After each step the client sends a
// marker straight away on channel 9; the parcels before it are what the step sent.

struct Step {
    enum Action { write, write_line, end, regime } action;
    // Ignored by write_line, which always writes "x" and a newline, and by end.
    uint64_t n;                                        // bytes to write, or the regime
    // An empty list states that the step sends nothing, which the marker on channel 9 makes
    // possible to check.
    std::vector<std::pair<size_t, uint16_t>> parcels;  // (payload, flags) on channel 1
};

struct RegimeCase {
    const char *name;
    std::vector<Step> steps;
};

// Most thresholds are tried from both sides: a write that stops one byte short sends nothing, and
// one more byte sends all that was held as a single parcel. For 2K that is 2047 and then 1, giving
// one parcel of 2048.
std::vector<RegimeCase> regime_cases() {
    using P = std::vector<std::pair<size_t, uint16_t>>;
    const uint16_t eoc = PARCEL_FLAG_EOC;
    // A large write is cut into parcels of at most 262144 bytes. 600000 leaves 600000 - 2 * 262144
    // = 75712 for the third. With 100 bytes already held the total is 600100, and the third parcel
    // carries 75812.
    return {
        {"none sends every write", {{Step::regime, TR_BUFFER_NONE, P{}}, {Step::write, 3, P{{3, 0}}}, {Step::write, 1, P{{1, 0}}}}},
        {"line sends on a newline", {{Step::regime, TR_BUFFER_LINE, P{}}, {Step::write_line, 2, P{{2, 0}}}}},
        {"line sends the 1,024th byte",
         {{Step::regime, TR_BUFFER_LINE, P{}}, {Step::write, 1023, P{}}, {Step::write, 1, P{{1024, 0}}}}},
        {"2K", {{Step::regime, TR_BUFFER_2K, P{}}, {Step::write, 2047, P{}}, {Step::write, 1, P{{2048, 0}}}}},
        {"20K is the default", {{Step::write, 20479, P{}}, {Step::write, 1, P{{20480, 0}}}}},
        {"128K", {{Step::regime, TR_BUFFER_128K, P{}}, {Step::write, 0x1FFFF, P{}}, {Step::write, 1, P{{0x20000, 0}}}}},
        {"256K", {{Step::regime, TR_BUFFER_256K, P{}}, {Step::write, 0x3FFFF, P{}}, {Step::write, 1, P{{0x40000, 0}}}}},
        {"600,000 bytes at once under 20K", {{Step::write, 600000, P{{262144, 0}, {262144, 0}, {75712, 0}}}}},
        {"600,000 bytes behind 100 buffered ones go out with them",
         {{Step::write, 100, P{}}, {Step::write, 600000, P{{262144, 0}, {262144, 0}, {75812, 0}}}}},
        {"ending a 256K channel that holds 200,000 bytes",
         {{Step::regime, TR_BUFFER_256K, P{}}, {Step::write, 200000, P{}}, {Step::end, 0, P{{200000, eoc}}}}},
        {"ending an empty channel sends one empty EOC parcel", {{Step::end, 0, P{{0, eoc}}}}},
        {"a new regime drops what is buffered",
         {{Step::write, 100, P{}}, {Step::regime, TR_BUFFER_NONE, P{}}, {Step::write, 1, P{{1, 0}}}}},
    };
}

TEST(Transaction, BufferingRegimes) {
    for (const RegimeCase &c : regime_cases()) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so no regime or held bytes carry over from the one
        // before.
        Wire wire;
        transaction_t *tr = wire.client.get();
        for (const Step &step : c.steps) {
            const Bytes data(step.n, 'a');   // no newline
            switch (step.action) {
            case Step::write: ASSERT_FALSE(Error(tr_write_e(tr, 1, data.data(), data.size()))); break;
            case Step::write_line: ASSERT_FALSE(Error(tr_write_e(tr, 1, "x\n", 2))); break;
            case Step::end: ASSERT_FALSE(Error(tr_end_channel_e(tr, 1))); break;
            case Step::regime: tr_set_buffering(tr, 1, static_cast<uint32_t>(step.n), 0); break;
            }
            // Goes out at once whatever the regime of channel 1. Without it, the reader would
            // block for good after a step that sends nothing.
            ASSERT_FALSE(Error(tr_write_direct(tr, 9, "m", 1, false)));
            std::vector<std::pair<size_t, uint16_t>> seen;
            for (;;) {
                Parsed p;
                ASSERT_TRUE(wire.reader.read(p));
                ASSERT_TRUE(p.header_crc_ok && p.trailer_crc_ok);
                if (p.channel == 9) break;
                // Only channels 1 and 9 are used, so a parcel on another channel is an error in
                // itself.
                EXPECT_EQ(p.channel, 1);
                seen.emplace_back(p.payload.size(), p.flags);
            }
            EXPECT_EQ(seen, step.parcels);
        }
    }
}

TEST(Transaction, DirectWritesChannelCountAndEot) {
    Wire wire;
    transaction_t *tr = wire.client.get();
    // 33 is refused and the call returns the count still in force, which starts at 16. 32 is the
    // largest tried and is taken.
    EXPECT_EQ(tr_set_channel_count(tr, 33), 16u);
    EXPECT_EQ(tr_set_channel_count(tr, 32), 32u);
    // Channel 20 holds bytes, then the count drops below it: EOT still flushes it.
    tr_write(tr, 20, "late", 4);
    EXPECT_EQ(tr_set_channel_count(tr, 16), 16u);
    // A direct write of no bytes still sends a parcel, the {3, 0, 0} at the head of the expected
    // list.
    ASSERT_FALSE(Error(tr_write_direct(tr, 3, nullptr, 0, false)));
    // Ten bytes over one parcel, so a direct write has to split it into TR_PARCEL_SIZE and 10.
    const Bytes big = parcel_test::pattern(TR_PARCEL_SIZE + 10);
    ASSERT_FALSE(Error(tr_write_direct(tr, 4, big.data(), big.size(), false)));
    // Flushes the held bytes of channel 20 before the EOT itself, which travels on channel 0. The
    // flushed parcel has no EOC flag because the channel was never ended.
    ASSERT_FALSE(Error(tr_send_eot_e(tr)));
    const std::vector<std::tuple<uint16_t, size_t, uint16_t>> expected = {
        {3, 0, 0}, {4, TR_PARCEL_SIZE, 0}, {4, 10, 0}, {20, 4, 0}, {0, 0, PARCEL_FLAG_EOT}};
    uint32_t sequence = 0;
    for (const auto &[channel, length, flags] : expected) {
        Parsed p;
        ASSERT_TRUE(wire.reader.read(p));
        // One sequence runs over all channels and starts at 1.
        EXPECT_EQ(p.sequence, ++sequence);
        EXPECT_EQ(p.transaction, 1u);
        EXPECT_EQ(p.channel, channel);
        EXPECT_EQ(p.payload.size(), length);
        EXPECT_EQ(p.flags, flags);
    }
    uint32_t received = 0, sent = 0;
    ASSERT_FALSE(Error(tr_get_parcel_counts(tr, &received, &sent)));
    // The two halves of the large write count separately: one empty parcel, two for channel 4, one
    // for channel 20 and the EOT.
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(received, 0u);
}

TEST(Transaction, NoCheckChannelsCarryFlagEight) {
    Wire wire;
    transaction_t *tr = wire.client.get();
    ASSERT_FALSE(Error(tr_set_channel_no_check(tr, 2)));
    tr_write_end(tr, 2, "abc", 3);
    Parsed p;
    ASSERT_TRUE(wire.reader.read(p));
    // Ending the channel and leaving it unchecked are separate flags, and the one parcel carries
    // both.
    EXPECT_EQ(p.flags, PARCEL_FLAG_EOC | PARCEL_FLAG_NO_CHECK);
    EXPECT_TRUE(p.trailer_crc_ok);
}

// ---------------------------------------------------------------------------------------
// Exchanges between a client and a server transaction

enum class Mode { plain, compressed, encrypted, tls };

struct Tls {
    kestran::test::TlsTestPki pki{"Transaction Test CA"};
    trm_secure_context_t *server = nullptr;
    trm_secure_context_t *client = nullptr;

    explicit Tls(const std::string &server_address) {
        trm_secure_socket_initialise();
        // The server's certificate is issued for the address the client connects to, whereas the
        // client's is issued for a plain name.
        const std::string sdir = pki.make_tls_dir("server", server_address);
        const std::string cdir = pki.make_tls_dir("client", "client");
        Error e1 = trm_secure_socket_context_create((sdir + "/cacert.pem").c_str(), (sdir + "/cert.pem").c_str(),
                                                    (sdir + "/key.pem").c_str(), nullptr, &server);
        Error e2 = trm_secure_socket_context_create((cdir + "/cacert.pem").c_str(), (cdir + "/cert.pem").c_str(),
                                                    (cdir + "/key.pem").c_str(), nullptr, &client);
        // Cannot be an ASSERT, as a constructor cannot return from one. The object therefore goes
        // on existing after a failure, with one or both contexts null.
        EXPECT_FALSE(e1 || e2) << e1.text() << e2.text();
    }
    // Contexts are destroyed before the socket layer is finalised, the reverse of the constructor.
    // The null checks cover a context that was not created.
    ~Tls() {
        if (server != nullptr) trm_secure_socket_context_destroy(server);
        if (client != nullptr) trm_secure_socket_context_destroy(client);
        trm_secure_socket_finalise();
    }
};

constexpr uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

uint32_t crc_of(const Bytes &b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

// The server's side of every exchange: the keyword on channel 0, the request's bytes on channel
// 1; the reply echoes channel 1 and adds the CRC-32 of the bytes on channel 2. After "Hello" it
// switches to the mode; "Close" ends the loop.
void serve(transaction_t *tr, Mode mode, trm_secure_context_t *tls, std::atomic<bool> &failed) {
    // Runs on a thread of its own. Every error path sets failed before returning, so the test can
    // see after the join that the server stopped early.
    for (bool first = true;; first = false) {
        // In compressed mode every exchange after the first is compressed on channel 1.
        if (mode == Mode::compressed && !first) tr_set_channel_decompression(tr, 1);
        // Takes in the whole request before anything is read. The expansion of channel 1 has to be
        // set before this, because a compressed parcel on a channel that does not expand is
        // refused on arrival.
        Error error = tr_wait_eot_e(tr);
        if (error) {
            ADD_FAILURE() << "server: " << error.text();
            failed = true;
            return;
        }
        const std::string keyword = text_of(read_all(tr, 0));
        const Bytes request = read_all(tr, 1);
        // Set before the first write to the channel, since compression on a channel that already
        // holds bytes is refused with "Channel used.". It has to be set again for each exchange
        // because the reset clears it.
        if (mode == Mode::compressed && !first) tr_set_channel_compression(tr, 1, COMPRESS_LZ_JB);
        error = tr_write_e(tr, 1, request.data(), request.size());
        if (!error) error = tr_write_u32(tr, 2, crc_of(request));
        if (!error) error = tr_send_eot_e(tr);
        if (error) {
            ADD_FAILURE() << "server: " << error.text();
            failed = true;
            return;
        }
        // Leaves without a reset, as no further transaction follows; the client does not reset
        // after "Close" either.
        if (keyword == "Close") return;
        // Encryption starts only after the reply to "Hello" has gone out in plain. The client
        // switches after reading that reply to its EOT, so both sides change between the same two
        // transactions.
        if (keyword == "Hello" && mode == Mode::encrypted) tr_encrypt(tr, ENCRYPT_AES256_CBC, kKey, sizeof kKey);
        if (keyword == "Hello" && mode == Mode::tls) {
            // The handshake needs both ends active at once, with the client in tr_secure_client on
            // the main thread.
            Error secure = tr_secure_server(tr, tls);
            if (secure) {
                ADD_FAILURE() << "server TLS: " << secure.text();
                failed = true;
                return;
            }
        }
        // Moves on to the next transaction. A reset that came before the switch to encryption or
        // TLS would put the two sides' steps in a different order from the client's.
        if ((error = tr_reset_e(tr))) {
            failed = true;
            return;
        }
    }
}

// One exchange from the client's side; returns the echoed bytes.
Bytes exchange(transaction_t *tr, const char *keyword, const Bytes &request, bool compressed) {
    // Both directions are set before the first write: the request goes out compressed and the echo
    // must be expanded when it arrives.
    if (compressed) {
        tr_set_channel_compression(tr, 1, COMPRESS_LZ_JB);
        tr_set_channel_decompression(tr, 1);
    }
    tr_write_string_end(tr, 0, keyword);
    tr_write(tr, 1, request.data(), request.size());
    tr_end_channel(tr, 1);
    tr_send_eot(tr);
    Bytes echoed(request.size());
    bool complete = true;
    uint64_t count = 0;
    // For an empty request the read is skipped, and complete keeps its starting value of true.
    if (!request.empty()) {
        Error error = tr_read_exact(tr, 1, echoed.data(), echoed.size(), &complete, &count);
        EXPECT_FALSE(error) << error.text();
    }
    EXPECT_TRUE(complete);
    uint32_t crc = 0;
    Error error = tr_read_u32(tr, 2, &crc);
    EXPECT_FALSE(error) << error.text();
    // The server computed this value from the bytes it received, so it checks the request's way
    // there separately from the echo's way back.
    EXPECT_EQ(crc, crc_of(request));
    // Reads on to the end of the reply. Only then is it certain that channel 1 has nothing more to
    // deliver, as the two checks below say.
    tr_wait_eot(tr);
    EXPECT_EQ(tr_available(tr, 1), 0u);
    // 0 is the state of a channel that has ended; a channel still open after a reset reports 1.
    EXPECT_EQ(tr_channel_state(tr, 1), 0);
    return echoed;
}

class Exchange : public ::testing::TestWithParam<Mode> {};

TEST_P(Exchange, ClientAndServerTransactionsOverLoopback) {
    const Mode mode = GetParam();
    Ends ends;
    std::unique_ptr<Tls> tls;
    // The certificate has to carry the address the pair listens on, so the connections are made
    // before the certificates.
    if (mode == Mode::tls) tls = std::make_unique<Tls>(ends.connections.listener.address.address());
    std::atomic<bool> failed{false};
    std::thread server(serve, ends.server.get(), mode, tls ? tls->server : nullptr, std::ref(failed));
    transaction_t *tr = ends.client.get();
    // The calls without an _e suffix raise instead of returning an error. An ASSERT inside the
    // lambda leaves only the lambda, so control still reaches the join below.
    const bool raised = raises([&] {
        EXPECT_TRUE(exchange(tr, "Hello", Bytes{'h', 'i'}, false) == (Bytes{'h', 'i'}));
        if (mode == Mode::encrypted) tr_encrypt(tr, ENCRYPT_AES256_CBC, kKey, sizeof kKey);
        if (mode == Mode::tls) {
            Error secure = tr_secure_client(tr, tls->client);
            ASSERT_FALSE(secure) << secure.text();
        }
        // Follows the switch to encryption or TLS, in the same order as on the server.
        tr_reset(tr);
        // Sizes around the places where the sending changes: 20479 stays buffered under the
        // default regime and 20480 goes out, 262144 fills one parcel, and 600000 and 3 MiB need
        // several.
        const size_t sizes[] = {0, 1, 20479, 20480, 262144, 600000, 3 << 20};
        unsigned seed = 1;
        for (size_t n : sizes) {
            // Compressible and incompressible halves.
            Bytes request = parcel_test::pattern(n / 2, seed++);
            // The pattern fills the first half and the low byte of n the rest. For n = 1 the
            // pattern is empty and the request is the single byte 1.
            request.resize(n, static_cast<uint8_t>(n));
            EXPECT_TRUE(exchange(tr, "Echo", request, mode == Mode::compressed) == request) << n;
            tr_reset(tr);
        }
        exchange(tr, "Close", Bytes{}, mode == Mode::compressed);
    });
    // Joined before any result is judged, because failed and the server's parcel counts are
    // settled only once its thread has ended.
    server.join();
    EXPECT_FALSE(raised) << Error(tr_get_error(tr) ? es_copy(tr_get_error(tr)) : nullptr).text();
    EXPECT_FALSE(failed);
    EXPECT_EQ(cs_is_secure(ends.connections.client.get()), mode == Mode::tls);
    uint32_t client_received = 0, client_sent = 0, server_received = 0, server_sent = 0;
    ASSERT_FALSE(Error(tr_get_parcel_counts(tr, &client_received, &client_sent)));
    ASSERT_FALSE(Error(tr_get_parcel_counts(ends.server.get(), &server_received, &server_sent)));
    // Both sides stopped after a full exchange that each read to its EOT, so no parcel is in
    // flight and what one sent the other has received.
    EXPECT_EQ(client_sent, server_received);
    EXPECT_EQ(server_sent, client_received);
}

// The names are looked up by the numeric value of the mode, so their order must follow the
// enumerators of Mode.
std::string mode_name(const ::testing::TestParamInfo<Mode> &info) {
    static const char *const names[] = {"plain", "compressed", "encrypted", "tls"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Modes, Exchange, ::testing::Values(Mode::plain, Mode::compressed, Mode::encrypted, Mode::tls),
                         mode_name);

// ---------------------------------------------------------------------------------------
// Reset, kept errors and reads

// Ends the current transaction on both sides (the server's EOT first) and resets them.
void finish(Ends &ends) {
    // Both EOTs are sent before either side waits. The two ends share one thread here, so waiting
    // first would block for an EOT that nobody could send any more; the sent parcels wait in the
    // sockets meanwhile.
    ASSERT_FALSE(Error(tr_send_eot_e(ends.server.get())));
    ASSERT_FALSE(Error(tr_send_eot_e(ends.client.get())));
    ASSERT_FALSE(Error(tr_wait_eot_e(ends.client.get())));
    ASSERT_FALSE(Error(tr_wait_eot_e(ends.server.get())));
    ASSERT_FALSE(Error(tr_reset_e(ends.client.get())));
    ASSERT_FALSE(Error(tr_reset_e(ends.server.get())));
}

TEST(Transaction, ResetClearsChannelsAndCompressionButKeepsEncryption) {
    Ends ends;
    transaction_t *client = ends.client.get();
    transaction_t *server = ends.server.get();
    // Transaction 1: compressed and unbuffered channel 1.
    tr_set_channel_compression(client, 1, COMPRESS_GZIP);
    tr_set_buffering(client, 1, TR_BUFFER_NONE, 0);
    // The receiver has to be told as well, because compression is agreed outside the transaction
    // and not switched on by the parcel's flag.
    tr_set_channel_decompression(server, 1);
    const Bytes text(3000, 't');
    tr_write(client, 1, text.data(), text.size());
    // Waits for 3000 bytes, the length after expansion, although far fewer cross the connection
    // for a run of one letter.
    EXPECT_TRUE(tr_wait_available(server, 1, text.size()));
    EXPECT_TRUE(read_all(server, 1) == text);
    finish(ends);
    // Both sides switch between two transactions, when nothing is in flight. AES-128 takes the
    // first 16 bytes of the key.
    tr_encrypt(client, ENCRYPT_AES128_CBC, kKey, 16);
    tr_encrypt(server, ENCRYPT_AES128_CBC, kKey, 16);

    // Transaction 2: enciphered, plain channel 1 in the default regime again.
    EXPECT_FALSE(tr_eot_received(server));
    // Open again after the reset, though the previous transaction had ended it.
    EXPECT_EQ(tr_channel_state(server, 1), 1);
    // Four bytes are far below the default threshold and stay in the client. Had the unbuffered
    // regime of transaction 1 survived the reset, they would go out at once and the check on
    // channel 1 below would fail.
    tr_write(client, 1, "held", 4);
    // Overtakes the held bytes. Once it has arrived, anything sent earlier on channel 1 would have
    // arrived too, so the zero below does not depend on timing.
    ASSERT_FALSE(Error(tr_write_direct(client, 2, "now", 3, false)));
    EXPECT_TRUE(tr_wait_available(server, 2, 3));
    EXPECT_EQ(tr_available(server, 1), 0u);   // still in the client's buffer
    tr_end_channel(client, 1);
    // Ending the channel flushes "held", so the server has its four bytes and the end of the
    // channel before it reads.
    tr_wait_channel(server, 1);
    EXPECT_EQ(text_of(read_all(server, 1)), "held");
    finish(ends);

    // Transaction 3: the observation values follow the transaction number.
    trm_observe_t *observe = tr_get_observer(server);
    ASSERT_FALSE(Error(trm_observe_update(observe)));
    trm_observe_entry_t entry;
    trm_observe_get(observe, "Transaction Number", 0, &entry);
    // Two transactions were finished and reset, so the third is current.
    EXPECT_STREQ(entry.value, "3");
    trm_observe_get(observe, "Transaction Remote Port", 6, &entry);
    EXPECT_EQ(std::to_string(cs_get_remote_port(ends.connections.server.get())), entry.value);
    trm_observe_get(observe, "Transaction Local Address", 3, &entry);
    EXPECT_EQ(ends.connections.listener.address.address(), entry.value);
    EXPECT_EQ(trm_observe_count(observe), 9u);
}

TEST(Transaction, AReceiveFailureIsKeptAndEveryLaterCallFailsWithIt) {
    Pair pair;
    Transaction server{tr_create(pair.server.get())};
    transaction_t *tr = server.get();
    Frame bad;
    bad.channel = 1;
    bad.payload = parcel_test::pattern(40);
    bad.bad_trailer_crc = true;
    const Bytes frame = bad.bytes();
    // Goes onto the connection as raw bytes. There is no transaction at this end, so nothing
    // corrects or rejects the frame before the server sees it.
    ASSERT_TRUE(cs_write(pair.client.get(), frame.data(), static_cast<int64_t>(frame.size())));
    Error first = tr_receive_e(tr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.code(), 50004);
    EXPECT_EQ(first.entries().back(), "Inbound parcel trailer CRC check failed.");
    ASSERT_TRUE(tr_has_error(tr));
    EXPECT_TRUE(es_equal(tr_get_error(tr), first.get()));

    // Takes over the returned error, frees it with the wrapper, and requires it to equal the first
    // failure, so each call has to give back an equal stack and not a new message of its own.
    const auto same = [&](errstack_t *e) {
        Error error(e);
        EXPECT_TRUE(error && es_equal(error.get(), first.get())) << error.text();
    };
    // Writing, flushing, ending, waiting, receiving and reading are each tried, because every
    // entry point has to look at the kept error for itself.
    same(tr_write_e(tr, 1, "x", 1));
    same(tr_flush_e(tr, 1));
    same(tr_send_eot_e(tr));
    same(tr_wait_channel_e(tr, 1));
    same(tr_receive_e(tr));
    uint32_t value = 0;
    same(tr_read_u32(tr, 1, &value));
    rope_t *rope = rope_create(nullptr);
    same(tr_read_rope_e(tr, 1, rope));
    rope_destroy(rope);
    // The observer belongs to the transaction, so its update fails with the transaction's error as
    // well.
    same(trm_observe_update(tr_get_observer(tr)));
    // The payload of the refused parcel is not handed out: 40 bytes came in and none is available.
    EXPECT_EQ(tr_available(tr, 1), 0u);
    EXPECT_TRUE(raises([&] { tr_write(tr, 1, "x", 1); }));
    EXPECT_TRUE(raises([&] { tr_wait_eot(tr); }));
    EXPECT_TRUE(raises([&] { tr_reset(tr); }));
    // None of the calls in between has replaced or extended the kept error.
    EXPECT_TRUE(es_equal(tr_get_error(tr), first.get()));
}

TEST(Transaction, AWriteFailureIsKept) {
    Pair pair;
    Transaction client{tr_create(pair.client.get())};
    transaction_t *tr = client.get();
    // Makes each write go to the socket at once; with buffering the failure could surface later,
    // in some other call.
    tr_set_buffering(tr, 1, TR_BUFFER_NONE, 0);
    // Closes the peer's end of the connection, which the client finds out only by writing to it.
    pair.server.reset();
    const Bytes block = parcel_test::pattern(65536);
    Error error;
    // The peer's reset arrives after a few writes have gone into the socket buffer.
    for (int i = 0; i < 10000 && !error; ++i) error = tr_write_e(tr, 1, block.data(), block.size());
    // The loop above is bounded, so a connection that never fails stops here after 10,000 writes
    // and does not hang the test.
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), 50004);
    EXPECT_EQ(error.entries().back(), "Error writing parcel to client server.");
    EXPECT_TRUE(raises([&] { tr_end_channel(tr, 1); }));
    // Ending the channel would have to write a parcel, but the kept error comes back in its place.
    Error again = tr_end_channel_e(tr, 1);
    EXPECT_TRUE(es_equal(again.get(), error.get()));
}

TEST(Transaction, TypedAndRopeReads) {
    Ends ends;
    transaction_t *client = ends.client.get();
    transaction_t *server = ends.server.get();
    // The four values share channel 1 as 1 + 2 + 4 + 8 = 15 bytes without separators, so the
    // reader has to ask for the same widths in the same order.
    ASSERT_FALSE(Error(tr_write_u8(client, 1, 0xAB)));
    ASSERT_FALSE(Error(tr_write_u16(client, 1, 0xBEEF)));
    ASSERT_FALSE(Error(tr_write_u32(client, 1, 0x01020304)));
    ASSERT_FALSE(Error(tr_write_u64(client, 1, 0x1122334455667788ull)));
    rope_t *hello = rope_create("hello");
    tr_write_rope(client, 2, hello);
    // A null rope is sent as one of length 0, so the reader still finds a second rope on the
    // channel, an empty one.
    tr_write_rope(client, 2, nullptr);
    rope_destroy(hello);
    tr_write_end(client, 3, "\x00\x07", 2);   // ends after 2 bytes of a u32
    tr_write_end(client, 4, "\x00\x00", 2);   // ends before a rope's length
    // A length of 10 followed by only 4 bytes, 8 bytes in all. The literal is split because a hex
    // escape takes in every hex digit after it, and "abcd" would become part of \x0A.
    tr_write_end(client, 5, "\x00\x00\x00\x0A" "abcd", 8);   // ends 4 bytes into a 10-byte rope
    // Sends everything still held, so that the reads below, on this same thread, never wait for
    // bytes the client has not let go.
    ASSERT_FALSE(Error(tr_send_eot_e(client)));

    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_FALSE(Error(tr_read_u8(server, 1, &u8)));
    ASSERT_FALSE(Error(tr_read_u16(server, 1, &u16)));
    ASSERT_FALSE(Error(tr_read_u32(server, 1, &u32)));
    ASSERT_FALSE(Error(tr_read_u64(server, 1, &u64)));
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0x1122334455667788ull);

    rope_t *rope = rope_create(nullptr);
    EXPECT_FALSE(raises([&] { tr_read_rope(server, 2, rope); }));
    EXPECT_STREQ(rope_get_data(rope), "hello");
    // Emptied between the reads, so that "hello" cannot be left over in the second result.
    rope_clear(rope);
    EXPECT_FALSE(raises([&] { tr_read_rope(server, 2, rope); }));
    EXPECT_TRUE(rope_is_empty(rope));

    Error short_value = tr_read_u32(server, 3, &u32);
    EXPECT_EQ(short_value.code(), 50004);
    EXPECT_EQ(short_value.entries().back(), "Error reading 4 byte value.");
    // The error is returned but not kept: a channel that ends early leaves the rest of the
    // transaction readable.
    EXPECT_FALSE(tr_has_error(server));

    // A channel that ends before the length: an empty rope and nothing kept.
    EXPECT_FALSE(Error(tr_read_rope_e(server, 4, rope)));
    EXPECT_TRUE(rope_is_empty(rope));
    // The raising form is stricter than the _e form above: the same ended channel is a failure
    // here, though again nothing is kept.
    EXPECT_TRUE(raises([&] { tr_read_rope(server, 4, rope); }));
    EXPECT_FALSE(tr_has_error(server));

    // One that ends inside the body: a failure, never a short rope taken for a whole one.
    Error cut = tr_read_rope_e(server, 5, rope);
    EXPECT_EQ(cut.code(), 50004);
    EXPECT_TRUE(rope_is_empty(rope));
    // This failure is kept, unlike the others, and would spoil every later call on the
    // transaction, so channel 5 is read last.
    EXPECT_TRUE(tr_has_error(server));
    rope_destroy(rope);
}

// A length from the peer takes no memory before its bytes have arrived: under a process limit
// far below the claims, a rope and an observe object that claim nearly 4 GiB and end early
// fail cleanly instead of allocating first (which would end the process with "Out of memory.").
TEST(Transaction, ClaimedLengthsTakeNoMemoryBeforeTheirBytes) {
    Ends ends;
    transaction_t *client = ends.client.get();
    transaction_t *server = ends.server.get();
    // Claims 0xFFFFFFF0, which is 4,294,967,280 bytes, and sends three.
    const Bytes rope_claim = {0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c'};
    tr_write_end(client, 1, rope_claim.data(), rope_claim.size());
    // One object announced on the first channel, its claimed length on the second and only 4 bytes
    // of it on the third, so the receiver runs out of data inside the object.
    ASSERT_FALSE(Error(tr_write_u8(client, TRM_TRANS_OBSERVE_MORE_CHANNEL, 1)));
    ASSERT_FALSE(Error(tr_write_u32(client, TRM_TRANS_OBSERVE_LENGTH_CHANNEL, 0xFFFFFF00u)));
    ASSERT_FALSE(Error(tr_write_e(client, TRM_TRANS_OBSERVE_DATA_CHANNEL, "rows", 4)));
    ASSERT_FALSE(Error(tr_send_eot_e(client)));

    const uint64_t limit = mem_thin_get_limit();
    // Leaves 64 MiB, or 67,108,864 bytes, on top of what is in use already. That is enough for
    // reading in steps as the bytes arrive but not for either claim.
    mem_thin_set_limit(trm_mem_bank_in_use(trm_mem_current_bank()) + (uint64_t{64} << 20));
    array_t *objects = array_create(sizeof(trm_observe_t *));
    EXPECT_TRUE(raises([&] { trm_trans_observe_receive_all(objects, server); }));
    EXPECT_EQ(array_get_length(objects), 0u);
    // The failed observe object is not kept as the transaction's error, so the rope read that
    // follows fails for its own reason.
    EXPECT_FALSE(tr_has_error(server));
    rope_t *rope = rope_create(nullptr);
    Error cut = tr_read_rope_e(server, 1, rope);
    // Restored before the remaining checks. There is no ASSERT while the lower limit is in force,
    // so no failure can return early and leave it set for the tests that follow.
    mem_thin_set_limit(limit);
    EXPECT_EQ(cut.code(), 50004);
    EXPECT_TRUE(rope_is_empty(rope));
    rope_destroy(rope);
    array_destroy(objects);
}

TEST(Transaction, ReadExactAcrossParcelsAndWaitingForInput) {
    Ends ends;
    transaction_t *client = ends.client.get();
    transaction_t *server = ends.server.get();
    bool ready = true;
    // A timeout of 0 only asks and returns at once. The -1 further down waits for as long as it
    // takes.
    ASSERT_FALSE(Error(tr_wait_input(server, 0, &ready)));
    EXPECT_FALSE(ready);
    // Held bytes go out once they reach 2048, which with writes of 1000 happens at every third:
    // 1000, 2000, then 3000 sent. Nine writes make three parcels, and the tenth stays in the
    // client.
    tr_set_buffering(client, 1, TR_BUFFER_2K, 0);
    const Bytes data = parcel_test::pattern(10000);
    // In writes of 1,000 bytes: parcels of 3,000 bytes, and 1,000 left buffered.
    for (size_t at = 0; at < data.size(); at += 1000) tr_write(client, 1, data.data() + at, 1000);
    ASSERT_FALSE(Error(tr_wait_input(server, -1, &ready)));
    EXPECT_TRUE(ready);
    // One parcel's worth: the wait took in the first and left the other two unread.
    EXPECT_EQ(tr_available(server, 1), 3000u);
    // The last 1000 bytes are sent only when the channel ends. That happens on another thread, so
    // the read below may already be waiting for them and has to go on across all four parcels.
    std::thread ender([&] { tr_end_channel(client, 1); });
    Bytes got(data.size());
    bool complete = false;
    uint64_t count = 0;
    ASSERT_FALSE(Error(tr_read_exact(server, 1, got.data(), got.size(), &complete, &count)));
    ender.join();
    EXPECT_TRUE(complete);
    EXPECT_TRUE(got == data);
    // Nothing more comes on the ended channel: incomplete, without an error.
    Error none = tr_read_exact(server, 1, nullptr, 5, &complete, &count);
    // A channel that has ended gives no error here; complete is what tells the caller, and it must
    // be looked at.
    EXPECT_FALSE(none);
    EXPECT_FALSE(complete);
    EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------------------------------
// Observation values in transactions

trm_observe_t *observe_with(const std::vector<std::pair<std::string, std::string>> &values) {
    // The caller owns the object and destroys it with trm_observe_destroy.
    trm_observe_t *object = nullptr;
    Error error = trm_observe_create(&object);
    EXPECT_FALSE(error);
    for (const auto &[name, value] : values) trm_observe_set(object, name.c_str(), value.c_str(), 0);
    return object;
}

TEST(TransactionObserve, ObjectsTravelInOrder) {
    Ends ends;
    array_t *out = array_create(sizeof(trm_observe_t *));
    trm_observe_t *a = observe_with({{"Percent Complete", "42"}, {"Filename", "/db/x"}});
    // An object without values sits between two others, which shows that it keeps its place and is
    // not dropped.
    trm_observe_t *empty = observe_with({});
    trm_observe_t *b = observe_with({{"Destination", "pool"}});
    // The array holds pointers, so the address of the pointer is what is appended, and destroying
    // the array leaves the objects alive.
    for (trm_observe_t *o : {a, empty, b}) array_append(out, &o);
    ASSERT_FALSE(Error(trm_trans_observe_send_all(out, ends.server.get())));
    ASSERT_FALSE(Error(tr_send_eot_e(ends.server.get())));

    array_t *in = array_create(sizeof(trm_observe_t *));
    Error received;
    // The call can both raise and return an error, so the two are checked separately.
    EXPECT_FALSE(raises([&] { received = trm_trans_observe_receive_all(in, ends.client.get()); }));
    ASSERT_FALSE(received) << received.text();
    ASSERT_EQ(array_get_length(in), 3u);
    const std::vector<std::vector<std::string>> expected = {{"Percent Complete", "42", "Filename", "/db/x"}, {},
                                                            {"Destination", "pool"}};
    for (uint64_t i = 0; i < 3; ++i) {
        trm_observe_t *o = *static_cast<trm_observe_t **>(array_get_element(in, i));
        std::vector<std::string> seen;
        for (uint32_t j = 0; j < trm_observe_count(o); ++j) {
            // Reads the stored entries by position, as a lookup by name would not notice a changed
            // order.
            const auto *e = static_cast<const trm_observe_entry_t *>(array_get_element(o->values, j));
            seen.emplace_back(e->name);
            seen.emplace_back(e->value);
        }
        EXPECT_EQ(seen, expected[i]);
        // The received objects belong to the caller, and array_destroy below frees only the array.
        trm_observe_destroy(o);
    }
    for (trm_observe_t *o : {a, empty, b}) trm_observe_destroy(o);
    array_destroy(in);
    array_destroy(out);
}

TEST(TransactionObserve, RowsOnOneChannel) {
    Ends ends;
    trm_observe_t *source = observe_with({{"Use Direct IO", "yes"}, {"Filter", "none"}});
    trm_observe_t *target = observe_with({{"Old", "value"}});
    // Nothing waiting: the values stay.
    ASSERT_FALSE(Error(trm_trans_observe_receive(target, ends.client.get(), 6)));
    EXPECT_EQ(trm_observe_count(target), 1u);
    ASSERT_FALSE(Error(trm_trans_observe_send(source, ends.server.get(), 6)));
    // Two rows of 209 bytes, room for a name of 80 characters and a value of 127, each with a
    // terminator: 81 + 128. The wait is needed because receiving takes only what is there and
    // otherwise leaves the target as it was.
    EXPECT_TRUE(tr_wait_available(ends.client.get(), 6, 2 * 209));
    ASSERT_FALSE(Error(trm_trans_observe_receive(target, ends.client.get(), 6)));
    trm_observe_entry_t entry;
    trm_observe_get(target, "Filter", 1, &entry);
    EXPECT_STREQ(entry.value, "none");
    // Two and not three: a receive that finds rows replaces the old values.
    EXPECT_EQ(trm_observe_count(target), 2u);

    // A length that is not a whole number of rows.
    trm_observe_t *made = nullptr;
    // One whole row and one byte over.
    const Bytes rows(210, 0);
    Error error = trm_trans_observe_deserialise(rows.size(), rows.data(), &made);
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.entries().back(), "Error de-serialising observation data.");
    // The object is made even though the call fails. It is empty, and the caller still has to
    // destroy it.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(trm_observe_count(made), 0u);
    trm_observe_destroy(made);

    // Rows from a peer without terminators: each name and value ends within its row.
    const Bytes unterminated(2 * 209, 'A');
    made = nullptr;
    ASSERT_FALSE(Error(trm_trans_observe_deserialise(unterminated.size(), unterminated.data(), &made)));
    // Finding the name by 80 letters shows where it was cut. The value is cut at 127, since the
    // last byte of each field is given up for the terminator.
    trm_observe_get(made, std::string(80, 'A').c_str(), 1, &entry);
    EXPECT_EQ(std::string(entry.name), std::string(80, 'A'));
    EXPECT_EQ(std::string(entry.value), std::string(127, 'A'));
    trm_observe_destroy(made);
    // The first numbers, 9 and 0, are in the opposite order to the second, 1 and 2. The result of
    // -1 therefore shows that the second number decides.
    uint64_t records[2][2] = {{9, 1}, {0, 2}};
    EXPECT_EQ(trm_trans_observe_compare(records[0], records[1]), -1);
    EXPECT_EQ(trm_trans_observe_compare(records[1], records[0]), 1);
    EXPECT_EQ(trm_trans_observe_compare(records[0], records[0]), 0);
    trm_observe_destroy(source);
    trm_observe_destroy(target);
}

// ---------------------------------------------------------------------------------------
// Misuse

// ---------------------------------------------------------------------------------------
// A peer's first transaction, weighed from its unread bytes, and a later transaction over the
// same connection going on from an earlier one's numbering

Bytes frames(const std::vector<parcel_test::Frame> &list) {
    Bytes out;
    for (const parcel_test::Frame &f : list) {
        const Bytes b = f.bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

parcel_test::Frame frame(uint32_t sequence, uint16_t channel, uint16_t flags, const std::string &payload) {
    parcel_test::Frame f;
    f.sequence = sequence;
    f.channel = channel;
    f.flags = flags;
    f.payload.assign(payload.begin(), payload.end());
    return f;
}

struct FirstCase {
    const char *name;
    std::vector<parcel_test::Frame> frames;
    bool whole;             // the whole of it is one first transaction
    std::string keyword;    // its channel 0 bytes, when whole
};

class FirstTransaction : public ::testing::TestWithParam<FirstCase> {};

// Measured only once its end has arrived, never past it, and not at all when the bytes are not
// the parcels a first transaction starts with.
TEST_P(FirstTransaction, IsWholeOnlyUpToItsEnd) {
    const FirstCase &c = GetParam();
    const Bytes bytes = frames(c.frames);
    // Room for 255 characters and the terminator, the length at which the case with 300 letters is
    // cut.
    char keyword[256];
    // Tries every shorter prefix, including no bytes at all and cuts in the middle of a header, as
    // each can be what has arrived so far.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ASSERT_EQ(tr_first_transaction(bytes.data(), cut, keyword), 0u) << c.name << ", cut at " << cut;
    }
    EXPECT_EQ(tr_first_transaction(bytes.data(), bytes.size(), keyword), c.whole ? bytes.size() : 0u) << c.name;
    // The keyword is compared only for a whole transaction; after a result of 0 the buffer is not
    // relied on.
    if (c.whole) EXPECT_EQ(keyword, c.keyword) << c.name;
    // What follows the end (the peer's next transaction) is not part of it.
    Bytes more = bytes;
    // Continues the sequence after the last frame, as a peer's next parcel would. The result must
    // still be the length of the first transaction alone.
    const Bytes next = frames({frame(static_cast<uint32_t>(c.frames.size()) + 1, 0, PARCEL_FLAG_EOC, "Next")});
    more.insert(more.end(), next.begin(), next.end());
    EXPECT_EQ(tr_first_transaction(more.data(), more.size(), keyword), c.whole ? bytes.size() : 0u) << c.name;
}

// Works on its own copy, so the shared kEot can be given another transaction number in one case
// and stay as it is for the others.
parcel_test::Frame numbered(parcel_test::Frame f, uint32_t transaction) {
    f.transaction = transaction;
    return f;
}

parcel_test::Frame claiming(parcel_test::Frame f, uint32_t claimed) {
    // The header states a length that differs from the payload actually there.
    f.claim_length = true;
    f.claimed = claimed;
    return f;
}

// Has sequence 3, so a valid case puts exactly two parcels in front of it.
const parcel_test::Frame kEot = frame(3, 0, PARCEL_FLAG_EOT, "");

// Whether a transaction is whole and what its keyword reads are separate answers. A compressed
// keyword gives a whole transaction with an empty keyword, and 300 letters are cut to 255. Wrong
// numbering, a channel of 32 or a length over the limit gives 0 for the entire input, even with a
// proper EOT behind it.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstTransaction,
    ::testing::Values(
        FirstCase{"a keyword and a field",
                  {frame(1, 0, PARCEL_FLAG_EOC, "Hello"), frame(2, 1, PARCEL_FLAG_EOC, "DNSP-V27"), kEot}, true,
                  "Hello"},
        FirstCase{"a keyword in two parcels",
                  {frame(1, 0, 0, "Hel"), frame(2, 0, PARCEL_FLAG_EOC, "lo"), kEot}, true, "Hello"},
        FirstCase{"a compressed keyword is not read",
                  {frame(1, 0, PARCEL_FLAG_COMPRESSED, "Hello"), frame(2, 1, 0, "x"), kEot}, true, ""},
        FirstCase{"a keyword longer than any is cut",
                  {frame(1, 0, 0, std::string(300, 'k')), frame(2, 1, 0, "x"), kEot}, true, std::string(255, 'k')},
        FirstCase{"numbered from 2", {frame(2, 0, PARCEL_FLAG_EOC, "Hello"), frame(3, 1, 0, "x"), kEot}, false, ""},
        FirstCase{"a sequence that skips one",
                  {frame(1, 0, PARCEL_FLAG_EOC, "Hello"), frame(3, 1, 0, "x"), kEot}, false, ""},
        FirstCase{"of a later transaction",
                  {numbered(frame(1, 0, PARCEL_FLAG_EOC, "Hello"), 2), numbered(frame(2, 1, 0, "x"), 2),
                   numbered(kEot, 2)},
                  false, ""},
        FirstCase{"a channel past the last", {frame(1, 32, 0, "Hello"), frame(2, 1, 0, "x"), kEot}, false, ""},
        FirstCase{"a length past what a receiver takes",
                  {claiming(frame(1, 0, 0, "Hello"), PARCEL_MAX_RECEIVE + 1), frame(2, 1, 0, "x"), kEot}, false,
                  ""}));

// A transaction made later over a connection goes on from the numbering an earlier one left:
// the peer sees one transaction layer throughout. Made afresh without it, the next parcel it
// reads is out of sequence.
TEST(Transaction, ALaterTransactionGoesOnFromTheNumberingOfAnEarlier) {
    for (const bool carried : {true, false}) {
        SCOPED_TRACE(carried ? "numbering carried" : "numbering not carried");
        Ends ends;
        transaction_t *client = ends.client.get();
        ASSERT_FALSE(Error(tr_write_string_end_e(client, 0, "First")));
        ends.deliver();
        EXPECT_EQ(Ends::raw(ends.server.get(), 0), "First");
        ends.reply();
        ASSERT_FALSE(Error(tr_reset_e(client)));
        ASSERT_FALSE(Error(tr_reset_e(ends.server.get())));
        uint64_t number = 0;
        uint32_t received = 0, sent = 0;
        // Read after the reset, so the transaction number is already that of the next one, while
        // the parcel counts go on from the first.
        tr_get_numbering(ends.server.get(), &number, &received, &sent);
        EXPECT_EQ(number, 2u);
        EXPECT_EQ(received, 2u);   // "First" and the EOT
        EXPECT_EQ(sent, 1u);       // the EOT
        // Only the transaction is replaced; the connection below it stays the same, and the client
        // does not notice.
        ends.server.reset(tr_create(ends.connections.server.get()));
        transaction_t *later = ends.server.get();
        // The client's next parcel is its third, after "First" and the EOT. With the numbering
        // carried over that is the one expected; a fresh transaction starts at 1 and refuses it.
        if (carried) tr_set_numbering(later, number, received, sent);
        ASSERT_FALSE(Error(tr_write_string_end_e(client, 0, "Second")));
        ASSERT_FALSE(Error(tr_send_eot_e(client)));
        Error waited = tr_wait_eot_e(later);
        if (!carried) {
            EXPECT_TRUE(waited.has("Parcel has bad parcel num.")) << waited.text();
            continue;
        }
        ASSERT_FALSE(waited) << waited.text();
        // With the counts in place the answer goes out as the server's second parcel, which is the
        // number the client expects after the earlier EOT.
        EXPECT_EQ(Ends::raw(later, 0), "Second");
        ASSERT_FALSE(Error(tr_write_string_end_e(later, 1, "answer")));
        ASSERT_FALSE(Error(tr_send_eot_e(later)));
        ASSERT_FALSE(Error(tr_wait_eot_e(client)));
        EXPECT_EQ(Ends::raw(client, 1), "answer");
        ASSERT_FALSE(Error(tr_reset_e(client)));
        ASSERT_FALSE(Error(tr_reset_e(later)));
    }
}

TEST(Transaction, MisuseIsAnAssertion) {
    // Records the messages of failed assertions, so each misuse returns and the next can be tried.
    trelmoor_test::RecordingHandler handler;
    Wire wire;
    transaction_t *tr = wire.client.get();
    // The first channel past the default count of 16.
    tr_available(tr, 16);
    tr_set_buffering(tr, 2, 77, 0);
    tr_set_channel_count(tr, 0);
    tr_set_channel_compression(tr, 3, COMPRESS_NONE);
    // Valid, and adds no message. It leaves one byte in the buffer, which is what makes both the
    // compression and the direct write after it a misuse.
    tr_write(tr, 4, "x", 1);
    tr_set_channel_compression(tr, 4, COMPRESS_LZ_JB);
    tr_write_direct(tr, 4, "y", 1, false);
    // The first end is valid; only the repeat is recorded. Together with the write above, that
    // makes seven messages from nine calls.
    tr_end_channel(tr, 5);
    tr_end_channel(tr, 5);
    const std::vector<std::string> expected = {
        "Channel 16 is out of range [0-15].", "Arg.", "Must have some channels.",
        "Compress type \"none\" not supported.", "Channel used.", "Direct write to unflushed channel.",
        "EOC already sent."};
    // Compared as a list, so the order and the number of messages count as well as their text.
    EXPECT_EQ(trelmoor_test::RecordingHandler::messages(), expected);
}

}  // namespace
