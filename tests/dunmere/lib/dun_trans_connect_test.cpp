// Tests of the connection transactions against scripted peers: server features, the text
// greeting (both ends), Open's reply and its settings checks, SelectCompression and
// SelectDifference, and Authenticate's refusals, digests and parcel encryption.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_authenticate.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/version.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Rope;
using dunmere_test::text_of;
using kestran::test::ConnectionPair;
using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

// An outcome kept by value: the code (0 for success) and the entries joined by " | ".
struct Outcome {
    int32_t code_ = 0;
    std::string text_;
    Outcome() = default;
    // Takes over the stack: `owned` releases it on return, after the code and the text are copied
    // out, so an Outcome can be copied and returned freely. The constructor is implicit so that a
    // transaction's result can initialise or be assigned to an Outcome directly.
    Outcome(errstack_t *stack) {   // NOLINT: takes results in place
        ErrorStack owned(stack);
        code_ = owned.code();
        text_ = owned.text();
    }
    int32_t code() const { return code_; }
    const std::string &text() const { return text_; }
    // Text alone counts as a failure too, so an error whose code is 0 does not pass for success.
    explicit operator bool() const { return code_ != 0 || !text_.empty(); }
};

// ---------------------------------------------------------------------------------------
// Server features

struct Features {
    // Owned and destroyed with the struct. A copied Features would destroy the same set twice, so
    // dun_server_features_clone is used where a second set is wanted.
    dun_server_features_t *set;
    ~Features() { dun_server_features_destroy(set); }
    uint32_t bits() const { return set->bits; }
};

TEST(ServerFeatures, FromNamesIgnoreCaseAndBlanks) {
    Features f{dun_server_features_create(nullptr, 0, "dun_server_features_dnp4, DUN_SERVER_FEATURES_TERMINATE,BOGUS")};
    // Lower case and the blank after the comma are accepted and the unknown name is dropped
    // without failing the rest: bits 5 and 19 make 0x80020.
    EXPECT_EQ(f.bits(), (1u << 5) | (1u << 19));
    // True because the set was built from names; a set built from a version answers false, as
    // TextsAndOfferedBits checks.
    EXPECT_TRUE(dun_server_features_from_names(f.set));
}

TEST(ServerFeatures, FromVersionsThroughBothTables) {
    struct Case {
        version_t version;
        uint32_t bits;
        bool warned;
    } cases[] = {
        {version_pack(0, 3, 4, 5), 0xFF, false},
        {version_pack(13, 3, 1, 42), 0x47, false},
        {version_pack(2, 3, 1, 42), 0x07, false},
        {version_pack(0, 3, 6, 0), 0x000, true},
        {version_pack(0, 3, 7, 2), 0xAFF, true},
        {version_pack(0, 2, 12, 2), 0x001, true},   // between two runs: the fallback V2.*.*
    };
    for (const Case &c : cases) {
        CapturedLog log;
        Features f{dun_server_features_create(log.get(), c.version, nullptr)};
        EXPECT_EQ(f.bits(), c.bits) << std::hex << c.version;
        // Counts the lines exactly, so a second warning for the same version would fail as well.
        EXPECT_EQ(log.lines().size(), c.warned ? 1u : 0u) << std::hex << c.version;
    }
}

TEST(ServerFeatures, TextsAndOfferedBits) {
    Features f{dun_server_features_create(nullptr, version_pack(0, 3, 2, 1), nullptr)};
    EXPECT_EQ(text_of(dun_server_features_to_string(f.set)),
              "DUN_SERVER_FEATURES_REPLICATE_SESSION,DUN_SERVER_FEATURES_REPORT_SET,DUN_SERVER_FEATURES_DNP3_V2,"
              "DUN_SERVER_FEATURES_REPLICATE_BLOB_V2,DUN_SERVER_FEATURES_SML");
    EXPECT_FALSE(dun_server_features_from_names(f.set));
    // The bytes go lowest first, with bit 0 as the highest bit of its byte. 0xEFEEEB splits into
    // EB, EE and EF, and reversing the bits of each gives D7, 77 and F7. These are the same bits
    // that the names parse to below.
    EXPECT_EQ(text_of(dun_server_features_offered_bits()), std::string("\xD7\x77\xF7", 3));
    // A round trip: the names offered to a peer, parsed again, must give the full offered set, so
    // a name the parser does not know would show as a missing bit.
    Features offered{dun_server_features_create(nullptr, 0, text_of(dun_server_features_offered_names()).c_str())};
    EXPECT_EQ(offered.bits(), 0xEFEEEBu);
    Features copy{dun_server_features_clone(offered.set, nullptr)};
    EXPECT_EQ(copy.bits(), offered.bits());
}

// ---------------------------------------------------------------------------------------
// Greeting

Outcome greet(const std::string &script, bool close_after) {
    ConnectionPair pair;
    // The whole script is written before the client runs, on the same thread. That works because
    // the socket buffers it; a script larger than that buffer would block here.
    if (!script.empty()) { EXPECT_TRUE(cs_write(pair.server.get(), script.data(), static_cast<int64_t>(script.size()))); }
    // Closing keeps what was already sent readable and puts an end behind it, so a client that
    // wants more than the script holds sees the end of the connection and does not wait.
    if (close_after) pair.server.reset();
    return dun_trans_interactive_connect(pair.client.get());
}

// A complete greeting up to the point where the client sends its switch; what a case appends plays
// the server's reply to that switch.
const std::string kPrompt = "DNIP-V1 protocol on here:1062.\r\nType HELP for help.\r\nCommand> ";

TEST(Greeting, ClientEndTable) {
    // The length limit from both sides: after "DNIP-V1", 1989 filler characters, 2 for the line
    // end and 9 for "Command> " make 2000 and are accepted, while 2001 filler characters are
    // refused.
    const std::string long_text(2001, 'x');
    struct Case {
        std::string script;
        int32_t code;
        std::string text;
    } cases[] = {
        {kPrompt + "OK\r\n", 0, ""},
        {"DNIP-EXHAUSTED\r\n", 10023, "The server has reached its maximum number"},
        {"DNIP-V2 protocol\r\n", 10022, "running a version of the DNIP protocol unknown"},
        {"DNIP-EXHAUSTING\r\n", 10022, "running a version of the DNIP protocol unknown"},
        {"HTTP/1.1 400\r\n", 10022, "It did not greet with \"DNIP\""},
        {"DNIP", 10022, "terminated the connection during the DNIP phase"},
        {"DNIP-V1", 10022, "terminated the connection during the DNIP phase"},
        {"", 10022, "either terminated the connection unexpectedly"},
        {"DNIP-V1" + long_text + "\r\nCommand> OK\r\n", 10022, "implausibly long"},
        {"DNIP-V1" + std::string(1989, 'x') + "\r\nCommand> OK\r\n", 0, ""},
        {kPrompt + "NO\r\n", 10022, "did not reply OK"},
        // A server that closed the connection for want of room while it waited says so in place
        // of OK: the client may try again, as it may a full server.
        {kPrompt + "DNIP-EXHAUSTED\r\n", 10023, "The server has reached its maximum number"},
        {kPrompt + "DNIP-EXHAUST", 10022, "terminated the connection during the DNIP phase"},
        {kPrompt + "DNIP-V1\r\n", 10022, "did not reply OK"},
        {kPrompt + "OKAY\r\n", 10022, "did not reply OK"},
    };
    for (const Case &c : cases) {
        // The server is closed in each case, so a script that stops in the middle of a word, such
        // as "DNIP", tests the end of the connection and not a timeout.
        Outcome error = greet(c.script, true);
        // The message shows only the first 40 characters of the script, because two of the scripts
        // run to about 2000.
        EXPECT_EQ(error.code(), c.code) << c.script.substr(0, 40);
        if (c.code != 0) {
            EXPECT_NE(error.text().find(c.text), std::string::npos) << error.text();
        }
    }
}

// The server end answered by a script of commands sent at once; returns its result and what
// it wrote.
int serve_commands(const std::string &commands, std::string *output, bool close_input = true) {
    ConnectionPair pair;
    // The commands wait in the socket before the server half starts, and its output is read only
    // after it returns, so both must fit in the socket's buffers.
    EXPECT_TRUE(cs_write(pair.client.get(), commands.data(), static_cast<int64_t>(commands.size())));
    // Closes the writing direction only: the server finds the end of its input after the last
    // command, while its output can still be read here. Without it, a script that neither quits
    // nor switches would leave the server waiting for more.
    if (close_input) shutdown(trm_socket_get_descriptor(cs_get_socket(pair.client.get())), SHUT_WR);
    CapturedLog log;
    const int result = dun_trans_interactive_server(pair.server.get(), log.get());
    // Closing the server's end is what lets the read loop below finish, once the buffered output
    // is used up.
    pair.server.reset();
    char buffer[8192];
    int64_t n = 0;
    // Callers pass the same string to several runs, so the previous output has to go first.
    output->clear();
    while ((n = cs_read(pair.client.get(), buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    return result;
}

TEST(Greeting, ServerEndCommands) {
    std::string out;
    // The half returns 2 when the session is over without a switch, here through "Quit". Commands
    // match in any case and the unknown one is echoed in upper case; the empty line brings the
    // hint about HELP and QUIT.
    EXPECT_EQ(serve_commands("help\r\nTESTING123\r\nYOHOho\r\n\r\nQuit\r\n", &out), 2);
    EXPECT_EQ(out.rfind("DNIP-V1 protocol on ", 0), 0u) << out;
    EXPECT_NE(out.find("   HELP            - Writes out this help message.\r\n"), std::string::npos);
    EXPECT_NE(out.find("Loud and clear!\r\n"), std::string::npos);
    EXPECT_NE(out.find("BOTRUM\r\nUnknown command \"YOHOHO\".\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Type HELP for help and QUIT to end the session.\r\nCommand> "), std::string::npos);

    // The input stays open here: the switch itself ends the greeting with 0, so the server does
    // not wait for another line.
    EXPECT_EQ(serve_commands("dntp-v1\r\n", &out, false), 0);
    // "Command> OK\r\n" is 9 + 2 + 2 = 13 characters, and nothing may follow it, since the
    // transactions begin right there.
    EXPECT_EQ(out.substr(out.size() - 13), "Command> OK\r\n");
    EXPECT_EQ(serve_commands("HELP\r\n", &out), 2);   // end of input ends the session
}

// What a client has sent after the greeting, not yet read, holds its switch exactly when the
// prompt would read the switch as the first command, and then its bytes up to that line's end
// are the switch (a master reads those and answers them itself); a first command of another kind
// is for the prompt to answer.
TEST(Greeting, TheSwitchIsSeenInBytesNotYetRead) {
    // The answer counts everything up to and including the line end. Blank lines before the switch
    // count too: 2 + 2 + 2 for the two leading lines, 7 for the word, 2 blanks and 2 for the line
    // end make 17. Bytes behind the line, such as "Hello", are not counted. Without a finished
    // line the answer stays open, and a lone "\r" does not finish one.
    const struct {
        std::string bytes;
        size_t answer;
    } cases[] = {
        {"DNTP-V1\r\n", 9},
        {"dntp-v1\n", 8},
        {"\r\n  \r\nDNTP-V1  \r\n", 17},
        {std::string("\xff\xfb\x01") + "DNTP-V1\r\n", 12},
        {"DNTP-V1\r\nHello", 9},
        {"DNTP", SERVER_ANSWER_NONE},
        {"DNTP-V1", SERVER_ANSWER_NONE},
        {"DNTP-V1\r", SERVER_ANSWER_NONE},
        {"\r\n\r\n", SERVER_ANSWER_NONE},
        {"HELP\r\nDNTP-V1\r\n", SERVER_ANSWER_OTHER},
        {"DNTP-V2\r\n", SERVER_ANSWER_OTHER},
        {"x", SERVER_ANSWER_NONE},
        {"", SERVER_ANSWER_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dun_trans_interactive_answered(c.bytes.data(), c.bytes.size()), c.answer) << c.bytes;
    }
}

TEST(Greeting, BothEndsSwitchToTransactions) {
    ConnectionPair pair;
    int result = -1;
    // Each end waits for the other, so the server needs its own thread. `result` is read only
    // after the join.
    std::thread server([&] { result = dun_trans_interactive_server(pair.server.get(), nullptr); });
    ErrorStack error = dun_trans_interactive_connect(pair.client.get());
    server.join();
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(result, 0);
}

// ---------------------------------------------------------------------------------------
// Open

// A scripted server's reply to Open: success and the given value channels.
Outcome run_open(const std::map<uint32_t, std::string> &values, dun_settings_t *settings, int32_t *count,
                    uint64_t *set, std::string *path, std::string *mode = nullptr) {
    TransactionPair pair;
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        // Waits for the client's whole request, so the mode on channel 1 is complete when it is
        // taken below.
        tr_wait_eot(t);
        if (mode != nullptr) *mode = TransactionPair::raw(t, 1);
        // Four zero bytes on channel 0 and an empty channel 1 report success; the values proper
        // start at channel 2, so the map must not hold 0 or 1.
        const uint8_t zero[4] = {0, 0, 0, 0};
        tr_write_end(t, 0, zero, 4);
        tr_end_channel(t, 1);
        // The lengths are passed along, so values with zero bytes in them, like channel 13, go out
        // whole. The map sends them in channel order, whatever order they were listed in.
        for (const auto &[channel, text] : values) tr_write_end(t, channel, text.data(), text.size());
        tr_send_eot(t);
    });
    Rope root(rope_create(nullptr));
    Outcome error = dun_trans_open(pair.client.get(), DUN_OPEN_RECOVER_FOREGROUND, settings, count, set, root.get());
    // The join comes before the return because the server thread writes `*mode`; the caller may
    // read it only afterwards.
    server.join();
    *path = std::string(rope_get_data(root.get()), rope_get_length(root.get()));
    return error;
}

// A reply that Open accepts, as a base in which a test changes single channels. Channel 13 needs
// its explicit length: seven of its eight bytes are zero and would otherwise end the string. It is
// read highest byte first, giving 0x41.
std::map<uint32_t, std::string> good_values() {
    return {{2, "5"},      {3, "4096"},  {4, "8192"}, {5, "16384"}, {6, "1"},    {7, "1"},
            {8, "262144"}, {9, "1048576"}, {10, "/pool/"}, {11, "7"}, {12, "42"}, {14, "196"},
            {13, std::string("\0\0\0\0\0\0\0\x41", 8)}};
}

TEST(Open, RepliesFillSettingsAndTheFallbacks) {
    auto settings = dunmere_test::new_settings();
    int32_t count = 0;
    uint64_t set = 0;
    std::string path, mode;
    Outcome error = run_open(good_values(), settings.get(), &count, &set, &path, &mode);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(mode, "RecoverForeground");
    EXPECT_EQ(dun_settings_get_integer(settings.get(), DUN_SETTING_MeanBlockletLength), 8192);
    EXPECT_EQ(dun_settings_get_integer(settings.get(), DUN_SETTING_HashFunction), 1);
    EXPECT_EQ(dun_settings_get_integer(settings.get(), DUN_SETTING_StoreBufferSize), 262144);
    EXPECT_EQ(dun_settings_get_repository_id(settings.get()), 42u);
    EXPECT_EQ(count, 196);
    EXPECT_EQ(set, 0x41u);
    EXPECT_EQ(path, "/pool/");

    // Empty 11, 12 and 14; a 7-byte set falls back to the compression of channel 11.
    auto values = good_values();
    values[11] = "";
    values[12] = "";
    values[14] = "";
    error = run_open(values, settings.get(), &count, &set, &path);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_settings_get_integer(settings.get(), DUN_SETTING_CompressionFunction), 0);
    EXPECT_EQ(dun_settings_get_repository_id(settings.get()), 0u);
    EXPECT_EQ(count, -1);
    values = good_values();
    // Seven bytes are not a full 64-bit set, so the set is made from the compression on channel 11
    // instead: function 7 becomes bit 6, which is 0x40.
    values[13] = std::string(7, '\0');
    error = run_open(values, settings.get(), &count, &set, &path);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(set, 1u << 6);
}

TEST(Open, ValuesOutsideTheSettingsRulesAreRefusedBeforeUse) {
    // Each row spoils one channel of an otherwise good reply. The settings' channels answer with
    // 9, the count on channel 14 with 10021. 4294967296 is 2 to the 32nd, one more than 32 bits
    // can hold.
    struct Case {
        uint32_t channel;
        std::string value;
        int32_t code;
    } cases[] = {
        {2, "99", 9},          {2, "x", 9},           {3, "12", 9},   {5, "1099511627776", 9},
        {4, "", 9},            {6, "4", 9},           {7, "3", 9},    {9, "0", 9},
        {8, "-5", 9},          {11, "5", 9},          {12, "abc", 9}, {14, "-1", 10021},
        {14, "4294967296", 10021},
    };
    for (const Case &c : cases) {
        auto settings = dunmere_test::new_settings();
        // Remembered so that the check after the refusal can show that the good reply's other
        // values did not reach the settings either, even when the bad value is on a later channel
        // such as 14.
        const int64_t before = dun_settings_get_integer(settings.get(), DUN_SETTING_MaximumBlockletLength);
        // Neither the count in the good reply (196) nor the one for an empty channel (-1), so a 7
        // afterwards means it was not written.
        int32_t count = 7;
        uint64_t set = 0;
        std::string path;
        auto values = good_values();
        values[c.channel] = c.value;
        Outcome error = run_open(values, settings.get(), &count, &set, &path);
        EXPECT_EQ(error.code(), c.code) << c.channel << " " << c.value << " " << error.text();
        EXPECT_EQ(dun_settings_get_integer(settings.get(), DUN_SETTING_MaximumBlockletLength), before);
        EXPECT_EQ(count, 7);
    }
}

// ---------------------------------------------------------------------------------------
// SelectCompression and SelectDifference

struct Choice {
    Outcome error;
    std::string sent;   // what the client wrote on channel 1
    // Starts at -1, which no expected choice equals, so a call that leaves it unset is noticed.
    int32_t chosen = -1;
};

Choice choose_compression(const std::string &offer) {
    TransactionPair pair;
    std::thread server([&] {
        tr_write_end(pair.server.get(), 2, offer.data(), offer.size());
        // Holds the reply back until the client's choice on channel 1 is there. The caller can
        // then take that choice from the server's transaction once the thread is joined.
        tr_wait_channel(pair.server.get(), 1);
        const uint8_t zero[4] = {0, 0, 0, 0};
        tr_write_end(pair.server.get(), 0, zero, 4);
        tr_end_channel(pair.server.get(), 1);
        tr_send_eot(pair.server.get());
    });
    Choice c;
    Rope list(rope_create(nullptr));
    c.error = dun_trans_select_compression(pair.client.get(), list.get(), &c.chosen);
    server.join();
    c.sent = TransactionPair::raw(pair.server.get(), 1);
    return c;
}

TEST(SelectCompression, ClientChoosesByPreference) {
    EXPECT_EQ(choose_compression("GZip,LZJB").sent, "LZJB");
    EXPECT_EQ(choose_compression("RLC, GZip").sent, "GZip");
    // Near misses do not count: "Zip" is not "GZip" and "Lzjb" differs in case. The client then
    // writes "Bye" in place of a name and returns an error.
    Choice none = choose_compression("Zip,Lzjb");
    EXPECT_EQ(none.error.code(), 10022);
    EXPECT_EQ(none.sent, "Bye");
    EXPECT_EQ(none.chosen, 11);
}

// The choice from every list a server may send: the first of LZJB, FastGZip, GZip, BZip2, RLC,
// None and Null it lists, letter for letter, an item's spaces removed; never Toofast nor Playback.
TEST(SelectCompression, TheChoiceFromEachListOfNames) {
    struct Case {
        const char *offer;
        const char *sent;
        int32_t chosen;
    };
    // The client's order of preference decides, not the order of the list, as the first row shows.
    // Blanks inside an item go as well, so "L Z J B" matches LZJB, while "Playback LZJB" becomes
    // one longer word that matches nothing. A "*" in an offer is not expanded.
    const Case cases[] = {
        {"None,RLC,BZip2,FastGZip,GZip,LZJB", "LZJB", 7},   // a server configured with "*"
        {"None,RLC,BZip2,FastGZip,GZip", "FastGZip", 4},
        {"None,RLC,BZip2,GZip", "GZip", 2},
        {"None,RLC,BZip2", "BZip2", 3},
        {"Null,RLC,None", "RLC", 1},
        {"Null,None", "None", 0},
        {"Null", "Null", 6},
        {"Toofast,Playback LZJB,Null", "Null", 6},
        {"lzjb, L Z J B", "LZJB", 7},
        {"Toofast,Playback LZJB,Playback LZ,LZ,*", "Bye", 11},
    };
    for (const Case &c : cases) {
        const Choice choice = choose_compression(c.offer);
        EXPECT_EQ(choice.sent, c.sent) << c.offer;
        EXPECT_EQ(choice.chosen, c.chosen) << c.offer;
        // A refusal shows in two ways that must agree: the choice is 11 and the error is 10022;
        // the other rows must end without an error.
        EXPECT_EQ(choice.error.code(), c.chosen == 11 ? 10022 : 0) << c.offer;
    }
}

int serve_compression(const char *configured, const std::string &answer) {
    TransactionPair pair;
    int result = -1;
    int32_t selected = -1;
    std::thread server([&] {
        // Without a configured text the half gets a null rope and not an empty one.
        Rope text(configured != nullptr ? rope_create(configured) : nullptr);
        result = dun_trans_select_compression_server(pair.server.get(), nullptr, text.get(), &selected);
    });
    // The client's side is played by hand and does not read the offer first, so a case can answer
    // with a name that was not offered.
    tr_write_end(pair.client.get(), 1, answer.data(), answer.size());
    tr_send_eot(pair.client.get());
    server.join();
    // Folds two results into one number: the selected function when the half returned 0, otherwise
    // its result negated, so a dropped connection reads as -2.
    return result == 0 ? selected : -result;
}

TEST(SelectCompression, ServerAcceptsWhatItOffers) {
    // The numbers are the ones the client reports for the same names above: 6 for Null and 7 for
    // LZJB. Both ends must agree on them.
    EXPECT_EQ(serve_compression("*", "Null"), 6);
    EXPECT_EQ(serve_compression("LZJB", "LZJB"), 7);
    EXPECT_EQ(serve_compression("LZJB", "GZip"), -2);
    EXPECT_EQ(serve_compression("*", "Bye"), -2);
    EXPECT_EQ(serve_compression("*", "Zip"), -2);
}

Choice choose_difference(const std::string &offer, int32_t requested) {
    TransactionPair pair;
    std::thread server([&] {
        tr_write_end(pair.server.get(), 2, offer.data(), offer.size());
        tr_wait_channel(pair.server.get(), 1);
        const uint8_t zero[4] = {0, 0, 0, 0};
        tr_write_end(pair.server.get(), 0, zero, 4);
        tr_end_channel(pair.server.get(), 1);
        tr_send_eot(pair.server.get());
    });
    Choice c;
    Rope list(rope_create(nullptr));
    // Unlike compression there is no order of preference here: the client either finds the
    // protocol it was asked for in the list or refuses.
    c.error = dun_trans_select_difference(pair.client.get(), list.get(), &c.chosen, requested);
    server.join();
    c.sent = TransactionPair::raw(pair.server.get(), 1);
    return c;
}

TEST(SelectDifference, ClientTable) {
    // Requesting 0 selects None even though DNP4 is offered too.
    EXPECT_EQ(choose_difference("None,DNP4", 4).chosen, 4);
    EXPECT_EQ(choose_difference("None,DNP4", 0).chosen, 0);
    // When the requested protocol is not listed the client does not fall back to another one; it
    // sends "Bye" and fails with 7.
    Choice no_dnp = choose_difference("None", 4);
    EXPECT_EQ(no_dnp.error.code(), 7);
    EXPECT_NE(no_dnp.error.text().find("The DNP version 4 is not in this list"), std::string::npos);
    EXPECT_EQ(no_dnp.sent, "Bye");
    Choice no_none = choose_difference("DNP4", 0);
    EXPECT_EQ(no_none.error.code(), 7);
    EXPECT_NE(no_none.error.text().find("did not provide the None differencing protocol"), std::string::npos);
    EXPECT_EQ(choose_difference("dnp4", 4).error.code(), 7);   // lists compare with case
}

// The server is more lenient than the client: it takes "dnp4", which the client would not accept
// in a list. "Bye" and a protocol it does not offer both return 2, shown as -2.
TEST(SelectDifference, ServerTakesAnyCaseAndDropsUnknown) {
    for (const auto &[answer, expected] : std::vector<std::pair<std::string, int>>{
             {"dnp4", 4}, {"NONE", 0}, {"Bye", -2}, {"DNP3", -2}}) {
        TransactionPair pair;
        int result = -1;
        int32_t selected = -1;
        std::thread server(
            [&] { result = dun_trans_select_difference_server(pair.server.get(), nullptr, nullptr, &selected); });
        tr_write_end(pair.client.get(), 1, answer.data(), answer.size());
        tr_send_eot(pair.client.get());
        server.join();
        // The same folding as in serve_compression: the selection on success, otherwise the
        // negated result.
        EXPECT_EQ(result == 0 ? selected : -result, expected) << answer;
    }
}

// ---------------------------------------------------------------------------------------
// Authenticate

struct Entries {
    array_t *array = nullptr;
    explicit Entries(const std::string &security) {
        // Parses a comma-separated list of METHOD:password entries in the form of the
        // configuration. The array belongs to this object, so the server half that uses it must be
        // joined before the object goes.
        ErrorStack error = dun_config_parse_security(security.c_str(), &array);
        EXPECT_FALSE(error) << error.text();
    }
    ~Entries() { dun_config_security_entries_destroy(array); }
};

struct ConnectCredential {
    dun_credential_t *credential = nullptr;
    ConnectCredential(const char *method, const char *text) {
        // A "None" credential with a password, as a careless caller could make it.
        ErrorStack error = strcmp(method, "None") == 0 && text[0] != '\0'
                               ? dun_credential_create_password(DUN_SECURITY_METHOD_NONE, text, &credential)
                               : dun_credential_create_from_strings(method, text, &credential);
        EXPECT_FALSE(error) << error.text();
    }
    ~ConnectCredential() { dun_credential_destroy(credential); }
};

struct AuthOutcome {
    // Copied out of the error stack, so it stays valid after the pair and the credential are gone.
    Outcome client;
    int server = -1;
    std::string server_log;
    // Only looked for after both halves succeeded. After a refusal it is false merely because
    // nothing was sent, so check the success first.
    bool marker_in_clear = false;
};

// Both halves over one pair; after a success, the client's next transaction carries a marker
// whose bytes are looked for on the wire.
AuthOutcome authenticate(const std::string &security, const char *method, const char *password) {
    TransactionPair pair;
    Entries entries(security);
    ConnectCredential credential(method, password);
    AuthOutcome out;
    std::thread server([&] {
        CapturedLog log;
        out.server = dun_trans_authenticate_server(pair.server.get(), log.get(), entries.array);
        // The log lives on the server thread's stack, so its text is copied out before the thread
        // ends; the caller's thread reads the copy after the join.
        for (const auto &line : log.lines()) out.server_log += line.text + "\n";
    });
    out.client = dun_trans_authenticate(pair.client.get(), credential.credential);
    server.join();
    // Reading from the raw connection below is possible only now, when the server half has
    // returned and nobody else takes bytes from it.
    if (!out.client && out.server == 0) {
        const std::string marker = "MARKER-7f3a-in-the-clear";
        tr_write_end(pair.client.get(), 0, marker.data(), marker.size());
        tr_send_eot(pair.client.get());
        std::string wire;
        char buffer[4096];
        // The marker's parcel is at least as long as the marker; then whatever else has come.
        int64_t n = 0;
        // Reads below the transaction layer to see the bytes as they were sent. The parcel has its
        // own bytes around the marker, so the first 24 bytes, the marker's length, may cut it off;
        // the second, shorter read brings the rest. After this the server's transaction has lost
        // those bytes and the pair cannot be used further.
        cs_read_timeout(pair.connections.server.get(), buffer, static_cast<int64_t>(marker.size()), 10000000, &n);
        wire.append(buffer, static_cast<size_t>(n));
        cs_read_timeout(pair.connections.server.get(), buffer, sizeof buffer, 200000, &n);
        if (n > 0) wire.append(buffer, static_cast<size_t>(n));
        out.marker_in_clear = wire.find(marker) != std::string::npos;
    }
    return out;
}

TEST(Authenticate, EveryPasswordMethodAndItsParcels) {
    struct Case {
        const char *method;
        bool encrypted;
    } cases[] = {
        {"SHA-AES", true}, {"SHA256-AES256", true}, {"SHA-None", false}, {"SHA256-None", false},
    };
    for (const Case &c : cases) {
        // The password contains a colon, so this also shows that only the first colon in an entry
        // separates the method from the password.
        AuthOutcome out = authenticate(std::string(c.method) + ":pass:word", c.method, "pass:word");
        EXPECT_FALSE(out.client) << c.method << " " << out.client.text();
        EXPECT_EQ(out.server, 0) << c.method << " " << out.server_log;
        // The marker must be readable for the methods ending in None and hidden for the others:
        // authentication alone does not encrypt the parcels.
        EXPECT_EQ(out.marker_in_clear, !c.encrypted) << c.method;
    }
    AuthOutcome none = authenticate("None", "None", "");
    EXPECT_FALSE(none.client) << none.client.text();
    EXPECT_TRUE(none.marker_in_clear);
}

TEST(Authenticate, ClientChoosesFromTheList) {
    // The client's method is the second entry, so the server must go by the method the client
    // picks and not by its own first entry.
    AuthOutcome out = authenticate("SHA256-AES256:secret,SHA-AES:secret", "SHA-AES", "secret");
    EXPECT_FALSE(out.client) << out.client.text();
    EXPECT_EQ(out.server, 0);
    EXPECT_FALSE(out.marker_in_clear);
}

TEST(Authenticate, Refusals) {
    // The codes keep two kinds of refusal apart: 10027 concerns the password (wrong, missing, or
    // given where none is used), 10028 a method the server does not list. The server half returns
    // 2 for both.
    struct Case {
        std::string security;
        const char *method;
        const char *password;
        int32_t code;
        const char *text;
    } cases[] = {
        {"SHA-AES:right", "SHA-AES", "wrong", 10027, "identified the password you provided as incorrect"},
        {"SHA256-AES256:right", "SHA256-AES256", "wrong", 10027, "identified the password you provided as incorrect"},
        {"SHA256-AES256:secret", "SHA-AES", "secret", 10028, "However, the server uses security method(s)"},
        {"SHA-AES:secret", "None", "", 10028, "You specified the \"None\" security method"},
        {"None", "None", "secret", 10027, "You provided a password, but the server is using the None"},
        {"SHA-AES:secret", "SHA-AES", "", 10027, "which requires"},
    };
    for (const Case &c : cases) {
        AuthOutcome out = authenticate(c.security, c.method, c.password);
        EXPECT_EQ(out.client.code(), c.code) << c.security << " " << out.client.text();
        EXPECT_NE(out.client.text().find(c.text), std::string::npos) << out.client.text();
        EXPECT_EQ(out.server, 2) << c.security;
        // The password is never in what the server logged.
        if (c.password[0] != 0) {
            EXPECT_EQ(out.server_log.find(c.password), std::string::npos);
        }
    }
}

// A server that accepts any challenge and answers with bytes it cannot have made from the
// password.
TEST(Authenticate, SpoofedServerIsFoundOut) {
    for (const char *method : {"SHA-AES", "SHA256-AES256"}) {
        const bool sha256 = strcmp(method, "SHA256-AES256") == 0;
        TransactionPair pair;
        ConnectCredential credential(method, "secret");
        std::string answer_3;
        std::thread server([&] {
            transaction_t *t = pair.server.get();
            tr_write_string_end(t, 5, method);
            tr_write_string_end(t, 1, method);
            // The script waits for the client's answer to the challenge and then says "OK" without
            // having checked it, as a server that does not know the password would have to.
            tr_wait_channel(t, 2);
            tr_write_string_end(t, 2, "OK");
            // The length follows the method, 64 or 48 bytes, but the content is plain filler, so
            // the client can find the fraud only by checking the reply against its own password.
            const std::string reply(sha256 ? 64 : 48, 'z');
            tr_write_end(t, 3, reply.data(), reply.size());
            tr_wait_eot(t);
            // Read after the client has ended its transaction, so this is its final word on
            // channel 3.
            answer_3 = TransactionPair::raw(t, 3);
        });
        ErrorStack error = dun_trans_authenticate(pair.client.get(), credential.credential);
        server.join();
        // The code is 10021 and not the 10027 of a wrong password: here the server failed to prove
        // itself, not the client.
        EXPECT_EQ(error.code(), 10021) << error.text();
        EXPECT_NE(error.text().find("could be a spoof server"), std::string::npos) << error.text();
        EXPECT_EQ(answer_3, "Bye");
    }
}

TEST(Authenticate, ServerWithoutEntriesDropsTheConnectionOnly) {
    TransactionPair pair;
    CapturedLog log;
    // No client half runs at all, so the call must return on its own, without waiting for a peer.
    EXPECT_EQ(dun_trans_authenticate_server(pair.server.get(), log.get(), nullptr), 2);
    EXPECT_TRUE(log.has("No security methods specified."));
}

TEST(Authenticate, StoredHashIsTheTwiceIteratedDigest) {
    // No digest is written out in this test: it checks the lengths, 20 bytes for SHA-1 and 32 for
    // SHA-256, and then that the result equals the configuration's key. A change to one of the two
    // computations alone is therefore noticed.
    Rope sha1(dun_trans_authenticate_password_hash(DUN_SECURITY_METHOD_SHA_AES, "abc"));
    // SHA-1("abc") = a9993e36..., and SHA-1 of those 20 bytes:
    EXPECT_EQ(rope_get_length(sha1.get()), 20u);
    Rope sha256(dun_trans_authenticate_password_hash(DUN_SECURITY_METHOD_SHA256_AES256, "abc"));
    EXPECT_EQ(rope_get_length(sha256.get()), 32u);
    // H(H(P)) equals the key the configuration prepares for the same password.
    Entries entries("SHA-AES:abc,SHA256-AES256:abc");
    // The entries keep the order of the text, so index 0 is SHA-AES and index 1 is SHA256-AES256.
    auto *first = static_cast<dun_config_security_t *>(array_get_element(entries.array, 0));
    auto *second = static_cast<dun_config_security_t *>(array_get_element(entries.array, 1));
    // Clones are handed over, so the key stays with its entry and the hash with its Rope, each
    // released by its own owner.
    EXPECT_EQ(text_of(rope_clone(first->key)), text_of(rope_clone(sha1.get())));
    EXPECT_EQ(text_of(rope_clone(second->key)), text_of(rope_clone(sha256.get())));
}

}  // namespace
