// Store transaction conventions over a connected client/server transaction pair: reply and
// byte-value error records (also as a misbehaving peer sends them), session parameters,
// arrays, cluster lists and the operation statistics record.
#include "dunmere/lib/dun_trans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/version.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

using namespace dunmere_test;

namespace {

using Pair = kestran::test::TransactionPair;
using kestran::test::Transaction;

// The shift runs 24, 16, 8, 0, so the highest byte goes out first whatever the host's byte order:
// 0x01020304 becomes 01 02 03 04. The cast keeps the low eight bits of each shifted value.
std::string be32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
    return out;
}
// The upper half goes first and the second cast drops it, so both halves keep the byte order of
// be32.
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// Puts bytes on a channel without the store's own encoders, so a test can send records those
// encoders would not produce. A failed ASSERT here leaves only this helper: the test is marked as
// failed but goes on.
void write_raw(transaction_t *end, uint32_t channel, const std::string &bytes) {
    Error error = tr_write_e(end, channel, bytes.data(), bytes.size());
    ASSERT_FALSE(error) << error.text();
}

// The entry given to es_create is the innermost one and es_push adds the outer one. The texts and
// entry lists expected below therefore begin with the bad password.
errstack_t *two_entries(int32_t code) {
    errstack_t *error = es_create(code, "Bad password for store \"a\".");
    es_push(error, "Authentication failed.");
    return error;
}

// ---------------------------------------------------------------------------------------
// Reply error records

struct ReplyCase {
    const char *name;
    // The raw bytes of the code channel, not a number, because the wrong lengths are part of what
    // is tested.
    std::string code_channel;
    std::string text_channel;
    int32_t code;                        // 0: success
    std::vector<std::string> entries;
};

TEST(ReplyErrorRecord, ServerRepliesAsReceived) {
    // The code channel must hold exactly 4 bytes: 0, 3 and 5 are all refused, even when the bytes
    // are zero and would read as success. A code other than 0 also needs a text, so 5 with an
    // empty one is refused. Each refusal becomes 10021 in place of the server's code, with the
    // cause first and the lost connection last. A well-formed text is split into entries at a line
    // holding a single dash.
    const ReplyCase cases[] = {
        {"success", be32(0), "", 0, {}},
        {"code channel of 0 bytes", "", "", 10021,
         {"Malformed error code returned by server.", "Network connection lost."}},
        {"code channel of 3 bytes", std::string(3, '\0'), "", 10021,
         {"Malformed error code returned by server.", "Network connection lost."}},
        {"code channel of 5 bytes", std::string(5, '\0'), "text", 10021,
         {"Malformed error code returned by server.", "Network connection lost."}},
        {"code 5 with an empty text", be32(5), "", 10021,
         {"Malformed error stack returned by server.", "Network connection lost."}},
        {"code 10027 with two entries", be32(10027), "Bad password.\n-\nAuthentication failed.", 10027,
         {"Bad password.", "Authentication failed."}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.deliver();
        write_raw(pair.server.get(), 0, c.code_channel);
        write_raw(pair.server.get(), 1, c.text_channel);
        // Ending the transaction settles the length of both channels: a code of 3 bytes is then
        // really short and not still on its way.
        ASSERT_FALSE(Error(tr_send_eot_e(pair.server.get())));
        Error error = dun_trans_receive_error(pair.client.get(), 0, 1);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.entries(), c.entries);
    }
}

TEST(ReplyErrorRecord, SentAndReceivedOnTheTransactionsChannels) {
    Pair pair;
    pair.deliver();
    Error sent = two_entries(10027);
    // Channels 1 and 2, where the cases above use 0 and 1: the pair is chosen by the caller and
    // must agree on both sides. The error stays with the caller, which compares its entries after
    // sending.
    dun_trans_send_error(pair.server.get(), sent.get(), 1, 2);
    // Golden: the code as 4 big-endian bytes, the text innermost entry first.
    ASSERT_FALSE(Error(tr_send_eot_e(pair.server.get())));
    Error received = dun_trans_receive_error(pair.client.get(), 1, 2);
    EXPECT_EQ(received.code(), 10027);
    EXPECT_EQ(received.entries(), sent.entries());

    Pair success;
    success.deliver();
    // A null error is sent as a record too: success is four zero bytes with an empty text. An
    // empty code channel would be read as a malformed reply.
    dun_trans_send_error(success.server.get(), nullptr, 0, 1);
    success.reply();
    EXPECT_EQ(Pair::raw(success.client.get(), 0), be32(0));
    EXPECT_EQ(Pair::raw(success.client.get(), 1), "");
}

// ---------------------------------------------------------------------------------------
// Byte-value error records

TEST(ByteValueErrorRecord, GoldenFormsAndRoundTrips) {
    Pair pair;
    // An error with an empty text is legal in this form, though the reply record refuses one: here
    // the text has a length of its own, so an empty text can be told from a missing one.
    Error empty_text = es_create(6, "%s", "");
    Error two = two_entries(10021);
    ASSERT_FALSE(Error(dun_trans_write_error(pair.client.get(), 3, nullptr)));
    ASSERT_FALSE(Error(dun_trans_write_error(pair.client.get(), 3, empty_text.get())));
    ASSERT_FALSE(Error(dun_trans_write_error(pair.client.get(), 3, two.get())));
    pair.deliver();
    const std::string text = "Bad password for store \"a\".\n-\nAuthentication failed.";
    // Every record starts with a length that does not count itself. No error is length 4 and code
    // 0, 8 bytes on the wire. An error is length, code, text length and text: the empty text gives
    // length 8 and 12 bytes on the wire, the text of 52 bytes gives length 60 and 64 bytes.
    const std::string expected = be32(4) + be32(0) + be32(8) + be32(6) + be32(0) + be32(8 + text.size()) +
                                 be32(10021) + be32(text.size()) + text;
    // The function returns the value of the length field, so the record takes 4 bytes more on the
    // channel than it says.
    EXPECT_EQ(dun_trans_error_record_length(nullptr), 4u);
    EXPECT_EQ(dun_trans_error_record_length(two.get()), 8 + text.size());
    ASSERT_EQ(tr_available(pair.server.get(), 3), expected.size());

    errstack_t *peer = nullptr;
    // The three records lie back to back on one channel, and each call must consume exactly one of
    // them or the next would start in the wrong place. The returned error tells whether reading
    // worked; what the peer reported comes back through the pointer, null for no error.
    ASSERT_FALSE(Error(dun_trans_read_error(pair.server.get(), 3, &peer)));
    EXPECT_EQ(peer, nullptr);
    ASSERT_FALSE(Error(dun_trans_read_error(pair.server.get(), 3, &peer)));
    Error first(peer);
    EXPECT_EQ(first.code(), 6);
    EXPECT_EQ(first.entries(), std::vector<std::string>{""});
    ASSERT_FALSE(Error(dun_trans_read_error(pair.server.get(), 3, &peer)));
    Error second(peer);
    EXPECT_EQ(second.code(), 10021);
    EXPECT_EQ(second.entries(), two.entries());
    // An empty channel at the end shows that the three reads together took all 84 bytes and no
    // more.
    EXPECT_EQ(tr_available(pair.server.get(), 3), 0u);

    Pair golden;
    ASSERT_FALSE(Error(dun_trans_write_error(golden.client.get(), 3, two.get())));
    golden.deliver();
    // The first two records take 8 and 12 bytes, so offset 20 is where the third one starts in the
    // expected bytes.
    EXPECT_EQ(golden.raw(3), expected.substr(20));
}

TEST(ByteValueErrorRecord, BytesBeyondTheFieldsAreSkipped) {
    Pair pair;
    // A record of a newer peer: two unknown bytes behind the code and behind the text.
    write_raw(pair.client.get(), 3, be32(6) + be32(0) + "??" + be32(11) + be32(9) + be32(1) + "X" + "??");
    // A plain record behind the two long ones shows that the skipping stops at the right byte. The
    // lengths are 6 = 4 for the code + 2 unknown, and 11 = 4 + 4 + 1 of text + 2 unknown.
    ASSERT_FALSE(Error(dun_trans_write_error(pair.client.get(), 3, nullptr)));
    pair.deliver();
    errstack_t *peer = nullptr;
    ASSERT_FALSE(Error(dun_trans_read_error(pair.server.get(), 3, &peer)));
    EXPECT_EQ(peer, nullptr);
    ASSERT_FALSE(Error(dun_trans_read_error(pair.server.get(), 3, &peer)));
    Error error(peer);
    EXPECT_EQ(error.code(), 9);
    EXPECT_EQ(error.entries(), std::vector<std::string>{"X"});
    ASSERT_FALSE(Error(dun_trans_read_error(pair.server.get(), 3, &peer)));
    EXPECT_EQ(peer, nullptr);
}

struct ShortRecordCase {
    const char *name;
    std::string record;
    // The inner entry of the refusal; the outer one is the lost connection in every case.
    std::string entry;
    uint64_t left;   // bytes of the record still unread after the refusal
};

TEST(ByteValueErrorRecord, ShortRecordsAreALostConnectionAndNothingIsReadPastThem) {
    const std::string too_short = "Malformed error block: its length is too short for its fields.";
    const std::string runs_past = "Malformed error block: its text runs past its length.";
    // The code is read before the length is judged, so a length of 3 still uses up the 4 code
    // bytes and leaves 0. With length 7 the code shows an error, which needs 8, and the text
    // length and "x" stay unread: 5 bytes. The text may take the length less 8: in a length of 12
    // that is 4, so a text of 10 is refused with all 10 bytes unread. The last two cases have
    // consistent lengths but too few bytes on the channel, and these bytes are consumed.
    const ShortRecordCase cases[] = {
        {"no error in 3 bytes", be32(3) + be32(0), too_short, 0},
        {"an error in 7 bytes", be32(7) + be32(5) + be32(1) + "x", too_short, 5},
        {"text of 1 in a length of 8", be32(8) + be32(5) + be32(1) + "x", runs_past, 1},
        {"text of 10 in a length of 12", be32(12) + be32(5) + be32(10) + "0123456789", runs_past, 10},
        {"text of 4 billion", be32(16) + be32(5) + be32(0xFFFFFFF0u) + "abcd", runs_past, 4},
        {"text cut short by the end of the channel", be32(20) + be32(5) + be32(12) + "abc",
         "Error block text is shorter than its length.", 0},
        {"bytes behind cut short", be32(20) + be32(0) + "abc", "Error block is shorter than its length.", 0},
    };
    for (const ShortRecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal can leave the channel in the middle of a record, so no later record could be
        // found on it; every case gets its own pair.
        Pair pair;
        write_raw(pair.client.get(), 3, c.record);
        pair.deliver();
        errstack_t *peer = nullptr;
        Error error = dun_trans_read_error(pair.server.get(), 3, &peer);
        ASSERT_TRUE(error);
        EXPECT_EQ(error.code(), 10021);
        EXPECT_EQ(error.entries(), (std::vector<std::string>{c.entry, "Network connection lost."}));
        // A refused record sets no peer error, so a caller cannot mistake a broken record for
        // something the peer reported.
        EXPECT_EQ(peer, nullptr);
        EXPECT_EQ(tr_available(pair.server.get(), 3), c.left);
    }
}

// ---------------------------------------------------------------------------------------
// The lost-connection error

TEST(TransactionErrors, LostConnectionForms) {
    // The argument goes in and out. Starting from null, the function makes a general inner entry
    // itself, so the result has two entries here as well.
    errstack_t *none = nullptr;
    dun_trans_network_error(&none);
    Error made(none);
    EXPECT_EQ(made.code(), 10021);
    EXPECT_EQ(made.entries(), (std::vector<std::string>{"Network transaction error.", "Network connection lost."}));

    // An error passed in keeps its entry as the inner one, but its code 50004 is replaced by
    // 10021. A caller can thus recognise a lost connection by the code alone, whatever failed
    // underneath.
    errstack_t *read_failure = es_create(50004, "Error reading 4 byte value.");
    dun_trans_network_error(&read_failure);
    Error mapped(read_failure);
    EXPECT_EQ(mapped.code(), 10021);
    EXPECT_EQ(mapped.entries(), (std::vector<std::string>{"Error reading 4 byte value.", "Network connection lost."}));

    Pair pair;
    // Nothing has failed on this transaction, so there is no kept error to convert and the general
    // text is used.
    Error exception = dun_trans_exception_error(pair.client.get());
    EXPECT_EQ(exception.code(), 10021);
    EXPECT_EQ(exception.entries(),
              (std::vector<std::string>{"Network transaction exception error.", "Network connection lost."}));

    // A connection that went away: the layer's kept error becomes 10021.
    kestran::test::ConnectionPair connections;
    Transaction client(tr_create(connections.client.get()));
    connections.server.reset();
    uint32_t value = 0;
    // The read has to fail first: that is what leaves an error in the transaction for the
    // conversion below to pick up.
    Error failed = tr_read_u32(client.get(), 0, &value);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(tr_has_error(client.get()));
    Error lost = dun_trans_exception_error(client.get());
    EXPECT_EQ(lost.code(), 10021);
    EXPECT_EQ(lost.entries().back(), "Network connection lost.");
    // Only the number of entries is checked, since the inner text comes from the transaction layer
    // and depends on how the loss was noticed.
    EXPECT_GT(lost.entries().size(), 1u);
}

TEST(TransactionErrors, LoggedAtSevereFromTenThousand) {
    CapturedLog log;
    // The two codes lie on either side of the limit: 10000 itself is already severe, 9999 is an
    // ordinary error.
    Error severe = es_create(10000, "severe");
    Error plain = es_create(9999, "plain");
    dun_trans_log_error(log.get(), severe.get());
    dun_trans_log_error(log.get(), plain.get());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].level, LOG_LEVEL_SEVERE);
    EXPECT_EQ(log.lines()[1].level, LOG_LEVEL_ERROR);
    // A null error ends the process instead of being ignored, so callers must check first. The
    // death test makes this call in a child process, and the test itself lives on.
    EXPECT_DEATH(dun_trans_log_error(log.get(), nullptr), "NULL error stack passed\\.");
}

// ---------------------------------------------------------------------------------------
// Session parameters

version_t version_of(const char *text) {
    version_t version = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. A text that fails to parse marks the test as failed.
    EXPECT_EQ(version_parse(text, &version), nullptr) << text;
    return version;
}

// One parameter string, read as either side would read it from a peer of the given version, and
// the state of the transaction afterwards. State is checked for the refused strings too.
struct ParameterCase {
    const char *name;
    const char *text;
    const char *peer_version;
    dun_trans_side_t side;
    uint32_t channels;          // the count in force afterwards
    const char *connection_id;  // NULL: untouched
    const char *error;          // NULL: none
};

TEST(SessionParameters, FormatAndParse) {
    char text[DUN_TRANS_PARAMETERS_SIZE];
    dun_trans_format_parameters(text, 16, 42);
    EXPECT_STREQ(text, "CHANNELS=16,CONNECTION_ID=42");
    // The largest identifier has 20 digits, which makes this the longest value the identifier can
    // add to the buffer.
    dun_trans_format_parameters(text, 32, UINT64_MAX);
    EXPECT_STREQ(text, "CHANNELS=32,CONNECTION_ID=18446744073709551615");

    // A fresh transaction has 16 channels. A client accepts 16 to 32: 8 and 33 are both errors and
    // leave the count alone. A server refuses too few as well, but 33 gives it no error and the
    // count stays 16. If no count was accepted, a V3.2 peer implies 32 and a V3.1 peer leaves 16;
    // this holds even when a count was sent and refused. An error does not stop the parsing: the
    // identifier behind a bad count is still taken, and only the first error is returned.
    const ParameterCase cases[] = {
        {"both items", "CHANNELS=16,CONNECTION_ID=42", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, "42", nullptr},
        {"names in any case, empty items", ",channels=24,,connection_id=abc,", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 24,
         "abc", nullptr},
        {"fewer channels than the transactions use", "CHANNELS=8,CONNECTION_ID=5", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16,
         "5", "The session parameter of 8 transaction channels is below the 16 channels the transactions use."},
        {"a client offering the server too few channels", "CHANNELS=3", "V3.1.0", DUN_TRANS_SIDE_SERVER, 16, nullptr,
         "The session parameter of 3 transaction channels is below the 16 channels the transactions use."},
        {"more channels than the client asked for", "CHANNELS=33", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, nullptr,
         "The session parameter of 33 transaction channels exceeds the clients requested channel count of 32."},
        {"zero channels", "CHANNELS=0", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, nullptr,
         "Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero."},
        {"an item without a value", "CHANNELS", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, nullptr,
         "Invalid 'CHANNELS' value '' conversion returned error No value."},
        {"only the first error, every item consumed", "CHANNELS=0,CHANNELS=33,CONNECTION_ID=7", "V3.1.0",
         DUN_TRANS_SIDE_CLIENT, 16, "7",
         "Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero."},
        {"an unprintable identifier is ignored", "CONNECTION_ID=a\x01", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, nullptr,
         nullptr},
        {"unknown names are ignored", "WINDOW=9", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, nullptr, nullptr},
        {"a V3.1 peer naming no count", "", "V3.1.0", DUN_TRANS_SIDE_CLIENT, 16, nullptr, nullptr},
        {"a V3.2.0 peer naming no count", "", "V3.2.0", DUN_TRANS_SIDE_CLIENT, 32, nullptr, nullptr},
        {"a V3.2 patch release naming no count", "CONNECTION_ID=9", "V3.2.7", DUN_TRANS_SIDE_CLIENT, 32, "9", nullptr},
        {"a V3.2 peer naming a count", "CHANNELS=20", "V3.2.0", DUN_TRANS_SIDE_CLIENT, 20, nullptr, nullptr},
        {"a V3.2 peer whose count was refused", "CHANNELS=0", "V3.2.0", DUN_TRANS_SIDE_CLIENT, 32, nullptr,
         "Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero."},
        {"the server takes the client's count", "CHANNELS=24", "V3.1.0", DUN_TRANS_SIDE_SERVER, 24, nullptr, nullptr},
        {"the server's layer keeps its count above 32", "CHANNELS=33", "V3.1.0", DUN_TRANS_SIDE_SERVER, 16, nullptr,
         nullptr},
    };
    kestran::test::ConnectionPair connections;
    for (const ParameterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The connection is shared, but every case has its own transaction, so a count set by one
        // case cannot carry over to the next.
        Transaction transaction(tr_create(connections.client.get()));
        // A known identifier is set beforehand, so that one left alone can be told from one that
        // was cleared.
        tr_set_connection_id(transaction.get(), "untouched");
        CapturedLog log;
        Error error = dun_trans_parse_parameters(log.get(), c.text, version_of(c.peer_version), transaction.get(),
                                                 c.side);
        if (c.error == nullptr) {
            EXPECT_FALSE(error) << error.text();
        } else {
            EXPECT_EQ(error.code(), 10021);
            // One entry only: these errors carry the code 10021 of a lost connection without its
            // usual outer entry.
            EXPECT_EQ(error.entries(), std::vector<std::string>{c.error});
        }
        EXPECT_EQ(tr_get_channel_count(transaction.get()), c.channels);
        EXPECT_STREQ(tr_get_connection_id(transaction.get()), c.connection_id ? c.connection_id : "untouched");
    }
}

TEST(SessionParameters, UnprintableIdentifierIsLogged) {
    kestran::test::ConnectionPair connections;
    Transaction transaction(tr_create(connections.client.get()));
    CapturedLog log;
    // The byte 7F is the ASCII delete character, which is not printable. The identifier is dropped
    // without failing the session, so the log line is the one trace of it.
    EXPECT_FALSE(Error(dun_trans_parse_parameters(log.get(), "CONNECTION_ID=\x7F", version_of("V3.1.0"),
                                                  transaction.get(), DUN_TRANS_SIDE_SERVER)));
    EXPECT_EQ(log.level_of("Unprintable connection identifier received."), LOG_LEVEL_INFORMATION);
}

// ---------------------------------------------------------------------------------------
// Arrays

TEST(Arrays, U64ArraysOnTheWireAndInMemory) {
    // The middle value has eight different bytes, so a swapped order within an element would show.
    // The largest value shows that no bits are lost.
    const uint64_t values[] = {1, 0x0102030405060708ull, UINT64_MAX};
    Pair pair;
    dun_trans_array_serialise(pair.client.get(), 2, 3, values);
    pair.deliver();
    const std::string bytes = pair.raw(2);
    // The count takes 4 bytes and each element 8, so three elements make 4 + 24 = 28 bytes.
    EXPECT_EQ(bytes, be32(3) + be64(1) + be64(0x0102030405060708ull) + be64(UINT64_MAX));

    // Filled with nines so that the zero expected in the last element proves that the unused
    // capacity is cleared, and not just left as it was.
    uint64_t out[4] = {9, 9, 9, 9};
    uint64_t count = 0;
    ASSERT_TRUE(dun_trans_array_deserialise(bytes.data(), bytes.size(), 4, out, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[1], values[1]);
    EXPECT_EQ(out[3], 0u);
    // A smaller capacity takes what fits and reports the count as sent.
    ASSERT_TRUE(dun_trans_array_deserialise(bytes.data(), bytes.size(), 2, out, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[1], values[1]);
    // Too few bytes for the count, or for the elements taken.
    EXPECT_FALSE(dun_trans_array_deserialise(bytes.data(), 3, 4, out, &count));
    // Three elements fit the capacity of 4 and need 28 bytes; 27 are refused as a whole.
    EXPECT_FALSE(dun_trans_array_deserialise(bytes.data(), bytes.size() - 1, 4, out, &count));
    // The announced count is about four billion but one element follows. Only the elements taken
    // must be present: capacity 4 needs 32 bytes and finds 8, capacity 1 needs 8 and succeeds. The
    // count still comes back as sent, so a caller must compare it with its capacity before using
    // it as a loop bound.
    const std::string huge = be32(0xFFFFFFFFu) + be64(5);
    EXPECT_FALSE(dun_trans_array_deserialise(huge.data(), huge.size(), 4, out, &count));
    ASSERT_TRUE(dun_trans_array_deserialise(huge.data(), huge.size(), 1, out, &count));
    EXPECT_EQ(count, 0xFFFFFFFFu);
    EXPECT_EQ(out[0], 5u);
}

TEST(Arrays, ReadingFromAChannel) {
    Pair pair;
    const uint64_t values[] = {10, 20, 30, 40, 50};
    dun_trans_array_serialise(pair.client.get(), 1, 5, values);
    dun_trans_array_serialise(pair.client.get(), 2, 2, values);
    dun_trans_array_serialise(pair.client.get(), 3, 2, values);
    write_raw(pair.client.get(), 4, be32(1000) + be64(1) + be64(2));   // announces more than it carries
    pair.deliver();

    uint64_t out[4] = {9, 9, 9, 9};
    uint64_t count = 0;
    ASSERT_TRUE(dun_trans_read_u64_array(pair.server.get(), 1, 3, out, &count));
    // Five elements were sent and the capacity is 3. Unlike the reader of bytes in memory, this
    // one reports the number taken, 3, and not the number sent.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[2], 30u);
    ASSERT_TRUE(dun_trans_read_u64_array(pair.server.get(), 2, 4, out, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[1], 20u);
    // This element held 30 from the read before, so the zero shows that the rest of the capacity
    // is cleared on the channel as well.
    EXPECT_EQ(out[2], 0u);
    EXPECT_FALSE(dun_trans_read_u64_array(pair.server.get(), 4, 4, out, &count));

    // The exact form wants the sent count to equal the expected one: 2 against 3 is refused, where
    // the plain form would fill up with zeros.
    EXPECT_FALSE(dun_trans_read_u64_array_exact(pair.server.get(), 3, 3, out));
    Pair exact;
    dun_trans_array_serialise(exact.client.get(), 1, 2, values);
    dun_trans_array_serialise(exact.client.get(), 2, 2, values);
    // The array on channel 2 is correct in itself, but one byte follows it; the exact form also
    // demands that nothing is left behind the array.
    write_raw(exact.client.get(), 2, "x");
    exact.deliver();
    ASSERT_TRUE(dun_trans_read_u64_array_exact(exact.server.get(), 1, 2, out));
    EXPECT_EQ(out[0], 10u);
    EXPECT_EQ(out[1], 20u);
    EXPECT_FALSE(dun_trans_read_u64_array_exact(exact.server.get(), 2, 2, out));
}

TEST(Arrays, U32Pairs) {
    const uint32_t values[] = {1, 2, 0xFFFFFFFFu, 4};
    Pair pair;
    // The count is in pairs, not values: 2 stands for four numbers, so the channel carries 4 + 16
    // = 20 bytes.
    dun_trans_write_u32_pair_array(pair.client.get(), 1, 2, values);
    dun_trans_write_u32_pair_array(pair.client.get(), 2, 2, values);
    write_raw(pair.client.get(), 3, be32(2) + be32(1) + be32(2));   // one pair short
    pair.deliver();
    EXPECT_EQ(Pair::raw(pair.server.get(), 1), be32(2) + be32(1) + be32(2) + be32(0xFFFFFFFFu) + be32(4));
    uint32_t out[4] = {};
    // The count goes in as the capacity in pairs and comes out as the number received. Two pairs
    // against a capacity of 1 are refused and not cut down, unlike the u64 arrays.
    uint64_t count = 1;
    EXPECT_FALSE(dun_trans_read_u32_pair_array(pair.server.get(), 2, &count, out)) << "capacity 1";
    Pair again;
    dun_trans_write_u32_pair_array(again.client.get(), 1, 2, values);
    write_raw(again.client.get(), 3, be32(2) + be32(1) + be32(2));
    again.deliver();
    count = 2;
    ASSERT_TRUE(dun_trans_read_u32_pair_array(again.server.get(), 1, &count, out));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[2], 0xFFFFFFFFu);
    count = 4;
    // Two pairs are announced and one is there; the capacity is large enough, so the refusal comes
    // from the missing bytes.
    EXPECT_FALSE(dun_trans_read_u32_pair_array(again.server.get(), 3, &count, out));
}

// ---------------------------------------------------------------------------------------
// Cluster lists

TEST(ClusterLists, PrintAndParse) {
    array_t *values = array_create(sizeof(uint32_t));
    // The last value is the largest a u32 can hold, which must print as an unsigned number.
    for (uint32_t v : {1u, 22u, 4294967295u}) array_append(values, &v);
    Rope text(rope_create(nullptr));
    dun_trans_print_u32_list(values, text.get());
    EXPECT_STREQ(rope_get_data(text.get()), "1,22,4294967295");

    array_t *parsed = array_create(sizeof(uint32_t));
    EXPECT_FALSE(Error(dun_trans_parse_u32_list(parsed, rope_get_data(text.get()))));
    EXPECT_TRUE(array_equal(parsed, values));

    array_t *bad = array_create(sizeof(uint32_t));
    // Two items are bad: "x" is no number and 4294967296 is one more than a u32 holds. Each leaves
    // a 0 in its place and parsing goes on, so the 9 keeps its position. The error names the first
    // bad item. Since a 0 may stand for an item that could not be read, the array is meaningful
    // only when no error came back.
    Error error = dun_trans_parse_u32_list(bad, "7,x,4294967296,9");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), 8);
    EXPECT_EQ(error.entries().back(), "Error parsing received cluster number \"x\".");
    ASSERT_EQ(array_get_length(bad), 4u);
    const auto *got = static_cast<const uint32_t *>(array_get_data(bad));
    EXPECT_EQ(got[0], 7u);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], 0u);
    EXPECT_EQ(got[3], 9u);
    for (array_t *a : {values, parsed, bad}) array_destroy(a);
}

// ---------------------------------------------------------------------------------------
// Operation statistics

struct StatisticsCase {
    const char *name;
    std::string bytes;
    // Whether the read itself fails; a record can be read without error and still be marked as not
    // valid.
    bool refused;
    bool valid;
};

TEST(OperationStatistics, RecordsOf23To25Bytes) {
    const std::string counters = be64(1000) + be64(600) + be64(250);
    // The three counters need 24 bytes, so 23 are refused. The 25th byte carries the valid mark: a
    // server that leaves it out counts as valid. Only its lowest bit is looked at, so FE, with
    // every other bit set, means not valid.
    const StatisticsCase cases[] = {
        {"23 bytes", counters.substr(0, 23), true, false},
        {"24 bytes from an older server", counters, false, true},
        {"25 bytes, valid", counters + std::string(1, '\x01'), false, true},
        {"25 bytes, not valid", counters + std::string(1, '\x00'), false, false},
        {"25 bytes, only bit 0 counts", counters + std::string(1, '\xFE'), false, false},
    };
    for (const StatisticsCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        write_raw(pair.server.get(), 5, c.bytes);
        pair.reply();
        dun_statistics_operation_t record;
        dun_statistics_operation_initialise(&record);
        Error error = dun_trans_read_operation_statistics(pair.client.get(), 5, &record);
        if (c.refused) {
            // A short record has its own code, 10026, and is not turned into the 10021 of a lost
            // connection.
            EXPECT_EQ(error.code(), 10026);
            EXPECT_EQ(error.entries(),
                      std::vector<std::string>{"Not all of the operation statistics have been supplied by the server."});
            continue;
        }
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(trm_atomic_get32(&record.valid) != 0, c.valid);
        // The counters are checked for the record marked as not valid too: they are stored either
        // way, and a reader must look at the mark before relying on them.
        EXPECT_EQ(record.input_bytes, 1000u);
        EXPECT_EQ(record.unique_bytes, 600u);
        EXPECT_EQ(record.unique_compressed_bytes, 250u);
    }
}

TEST(OperationStatistics, WrittenAsTwentyFiveBytes) {
    dun_statistics_operation_t record;
    dun_statistics_operation_initialise(&record);
    // Three different values, so that two counters written in the wrong order would show in the
    // bytes below.
    dun_statistics_operation_set(&record, 7, 5, 3);
    Pair pair;
    ASSERT_FALSE(Error(dun_trans_write_operation_statistics(pair.server.get(), 2, &record)));
    pair.reply();
    // Setting the counters also marks the record as valid, which gives the last byte 01: 3 * 8 + 1
    // = 25 bytes.
    EXPECT_EQ(Pair::raw(pair.client.get(), 2), be64(7) + be64(5) + be64(3) + std::string(1, '\x01'));
}

}  // namespace
