// The DNP4 client stream's opening against servers scripted in advance: the answers to the
// version exchange, the server configurations and the blocklet compression they lead to.
#include "dunmere/lib/dun_dnp4_client.h"

#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_dnp4_commands.h"
#include "lib_trelmoor_c/compress.h"
#include "tests/dunmere/lib/dun_dnp4_client_test_util.h"

namespace {

using dnp4_test::Error;
using dnp4_test::Link;
using dunmere_test::be32;

// The second word is the length of the body that follows: 12 bytes for three 32-bit words. The "8
// bytes" row further down builds its own frame because it leaves out the last word, the kind.
std::string config(uint32_t menu_count, uint32_t kind) {
    return be32(DUN_DNP4_SERVER_CONFIG) + be32(12) + be32(6) + be32(menu_count) + be32(kind);
}
// A header with a body length of zero, so these eight bytes are the whole reply.
const std::string kCancelReply = be32(DUN_DNP4_CANCEL_REPLY) + be32(0);

// What the client sent on a channel, once it has ended it or `n` bytes are there.
std::string received(Link &link, uint32_t channel, uint64_t n) {
    // A failed wait is recorded without leaving the function, so whatever did arrive is still
    // returned and shows up in the caller's comparison.
    EXPECT_TRUE(tr_wait_available(link.server, channel, n));
    return kestran::test::TransactionPair::raw(link.server, channel);
}

// Each answer must make the create call itself fail. The words for a cancel match in either case.
// Length is judged before content: the last row starts like a valid version 5 answer, yet its 212
// characters get the oversized error, not a version error.
TEST(Dnp4ClientOpen, RefusedAnswersEndTheStreamBeforeItStarts) {
    struct Case {
        std::string answer;
        int32_t code;
        // Null where only the error code is checked, as for the answers that start with a known
        // version and go on with more characters.
        const char *entry;
    } cases[] = {
        {"Cancelled", 10017, "DNP4 cancelled by target server"},
        {"CANCELLED", 10017, "DNP4 cancelled by target server"},
        {"DNP4Server_V2", 10031, "DNP4 store unsupported by remote server."},
        {"DNP4Server_V1", 10031, "DNP4 store unsupported by remote server."},
        {"DNP4Server_V0", 10031, "Incompatible DNP4 version."},
        {"DNP4Server_V6", 10031, "Incompatible DNP4 version."},
        {"Hello", 10031, "Incompatible DNP4 version \"Hello\"."},
        {"", 10031, "Incompatible DNP4 version \"\"."},
        {"DNP4Server_V5x", -1, nullptr},
        {"DNP4Server_V70000", -1, nullptr},
        {std::string(129, 'A'), 10031, "Oversized command received."},
        {"DNP4Server_V" + std::string(200, '5'), 10031, "Oversized command received."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        Link link;
        // Ending the channel marks where the answer stops, since the text carries no length. The
        // empty answer is therefore just an ended channel.
        link.send(0, c.answer, true);
        // The peer's end of transaction: the abort that follows finds no cancel reply at once.
        ASSERT_FALSE(dnp4_test::Error(tr_send_eot_e(link.server)));
        // A non-null start value, so that finding null afterwards proves the failed create wrote
        // its output parameter.
        dun_dnp4_client_t *stream = reinterpret_cast<dun_dnp4_client_t *>(1);
        Error error = dun_dnp4_client_create(link.client, 1, false, false, false, 0, nullptr, 1024, &stream);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(error.code(), c.code) << error.text();
        if (c.entry != nullptr) { EXPECT_TRUE(error.has(c.entry)) << error.text(); }
        EXPECT_EQ(received(link, 0, 10), "DNP4Server");
        // A server that runs a session is told it is abandoned; one that refused it would never
        // answer a cancel, so it gets none.
        ASSERT_FALSE(dnp4_test::Error(tr_send_eot_e(link.transaction())));
        // Once the client's end of transaction has arrived, so has everything sent before it. An
        // empty menu channel below then means that no cancel was sent, not that one is still on
        // its way.
        ASSERT_FALSE(dnp4_test::Error(tr_wait_eot_e(link.server)));
        EXPECT_EQ(kestran::test::TransactionPair::raw(link.server, DUN_DNP4_CHANNEL_MENU),
                  c.code == 10017 ? "" : be32(DUN_DNP4_CANCEL) + be32(4) + be32(4) + be32(0));
    }
}

// The configuration decides the menu size and whether blocklets go compressed: only the
// header forms 2 and 3 exist, so a server naming another (or none) gets them uncompressed.
TEST(Dnp4ClientOpen, ServerConfigurationSetsMenuCountAndCompression) {
    struct Case {
        const char *name;
        std::string frame;   // on channel 6
        uint32_t menu_count;
        // Kinds 0 and 1 are kept as sent and switch compression off, and a frame without the kind
        // counts as 0. Kinds above 3 come out as 2 with compression on, the same as when no
        // configuration is sent.
        uint32_t header_kind;
        uint32_t compression;
    } cases[] = {
        {"kind 2", config(8, 2), 8, 2, COMPRESS_LZ_JB},
        {"kind 3", config(9, 3), 9, 3, COMPRESS_LZ_JB},
        {"kind 0", config(8, 0), 8, 0, 0},
        {"kind 1", config(8, 1), 8, 1, 0},
        {"kind 4", config(8, 4), 8, 2, COMPRESS_LZ_JB},
        {"kind 4000000", config(8, 4000000), 8, 2, COMPRESS_LZ_JB},
        {"8 bytes", be32(DUN_DNP4_SERVER_CONFIG) + be32(8) + be32(6) + be32(16), 16, 0, 0},
        {"none", "", 1024, 2, COMPRESS_LZ_JB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        // Lower case on purpose: the version must be recognised whatever the case, and is checked
        // as 5 below.
        link.send(0, "dnp4server_v5", true);
        if (!c.frame.empty()) link.send(DUN_DNP4_CHANNEL_CONTROL, c.frame);
        // Queued ahead of time because the test plays both sides on one thread: nothing could send
        // the reply while the abort below waits for it.
        link.send(DUN_DNP4_CHANNEL_MENU, kCancelReply);
        dun_dnp4_client_t *stream = nullptr;
        Error error = dun_dnp4_client_create(link.client, 1, false, false, true, 0, nullptr, 1024, &stream);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(stream->version, 5u);
        EXPECT_EQ(stream->menu_count, c.menu_count);
        EXPECT_EQ(stream->header_kind, c.header_kind);
        EXPECT_EQ(stream->compression, c.compression);
        // The work block is allocated exactly when blocklets will be compressed.
        EXPECT_EQ(stream->work_block != nullptr, c.compression != 0);
        EXPECT_TRUE(dun_dnp4_client_is_active(stream));
        // Announced: option byte 1 (bit 0), no skip compression, version 5.
        EXPECT_EQ(received(link, DUN_DNP4_CHANNEL_CONTROL, 14),
                  be32(DUN_DNP4_VERSION) + be32(6) + be32(1) + std::string("\0\5", 2));
        Error aborted = dun_dnp4_client_abort(stream);
        EXPECT_FALSE(aborted) << aborted.text();
        EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_CANCELLED);
        EXPECT_TRUE(dun_dnp4_client_is_done(stream));
        dun_dnp4_client_destroy(stream);
    }
}

// A usable function from the settings is taken without asking the server: the first row gets gzip
// although the server's set is empty. An unusable one is replaced by LZJB if the server's set has
// that bit, otherwise by no compression, even when the server offers gzip.
TEST(Dnp4ClientOpen, CompressionChoice) {
    struct Case {
        const char *name;
        bool skip_compression;
        // Acts on the client alone: its row expects option value 0 in the announcement, where skip
        // compression expects 2.
        bool skip_source_compression;
        int64_t function;
        int64_t cluster_run_size;
        // A bit mask indexed by compression function, so `1u << COMPRESS_GZIP` is a server that
        // takes only gzip.
        uint64_t server_set;
        uint32_t expected;
    } cases[] = {
        {"setting", false, false, COMPRESS_GZIP, 0, 0, COMPRESS_GZIP},
        {"skip compression", true, false, COMPRESS_LZ_JB, 0, ~0ull, 0},
        {"skip source compression", false, true, COMPRESS_LZ_JB, 0, ~0ull, 0},
        {"function 0", false, false, 0, 0, ~0ull, 0},
        {"unusable, server takes LZJB", false, false, COMPRESS_LZ, 0, 1u << COMPRESS_LZ_JB, COMPRESS_LZ_JB},
        {"unusable, server does not", false, false, COMPRESS_LZ, 0, 1u << COMPRESS_GZIP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The link's client takes ownership of the settings, so the test does not free them.
        dun_settings_t *settings = dnp4_test::fixed_settings();
        dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, c.function);
        dun_settings_set_integer(settings, DUN_SETTING_ClusterRunSize, c.cluster_run_size);
        Link link(settings);
        // Must be set before the create call, which is where the compression is chosen.
        link.client->compression_set = c.server_set;
        link.send(0, "DNP4Server_V5", true);
        // Kind 2 allows compression; with kind 0 or 1 each row would end up uncompressed whatever
        // its settings.
        link.send(DUN_DNP4_CHANNEL_CONTROL, config(1024, 2));
        link.send(DUN_DNP4_CHANNEL_MENU, kCancelReply);
        dun_dnp4_client_t *stream = nullptr;
        Error error = dun_dnp4_client_create(link.client, 1, c.skip_compression, c.skip_source_compression, false, 0,
                                             nullptr, 1024, &stream);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(stream->compression, c.expected);
        // Skip compression travels in the announcement (bit 1).
        EXPECT_EQ(received(link, DUN_DNP4_CHANNEL_CONTROL, 14),
                  be32(DUN_DNP4_VERSION) + be32(6) + be32(c.skip_compression ? 2 : 0) + std::string("\0\5", 2));
        EXPECT_FALSE(Error(dun_dnp4_client_abort(stream)));
        dun_dnp4_client_destroy(stream);
    }
}

// The abort's cancel must be answered on channel 4; anything else fails the stream.
TEST(Dnp4ClientOpen, AbortAnsweredElsewhereFails) {
    Link link;
    link.send(0, "DNP4Server_V5", true);
    link.send(DUN_DNP4_CHANNEL_CONTROL, config(1024, 2));
    dun_dnp4_client_t *stream = nullptr;
    Error error = dun_dnp4_client_create(link.client, 1, false, false, false, 0, nullptr, 1024, &stream);
    ASSERT_FALSE(error) << error.text();
    // The bytes are those of a valid cancel reply, so the channel is the only thing wrong with it.
    // Nothing is queued on the menu channel, so the abort has to fail on this reply and not wait
    // for another.
    link.send(DUN_DNP4_CHANNEL_BLOCKLET, kCancelReply);
    Error aborted = dun_dnp4_client_abort(stream);
    EXPECT_EQ(aborted.code(), 10031);
    EXPECT_TRUE(aborted.has("Unexpected command received.")) << aborted.text();
    EXPECT_EQ(stream->state, DUN_DNP4_CLIENT_FAILED);
    // A failed abort does not free the stream; the caller still has to destroy it.
    dun_dnp4_client_destroy(stream);
}

}  // namespace
