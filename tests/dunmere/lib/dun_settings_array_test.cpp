// Settings arrays: values, filling and applying, the two wire forms over a loopback pair of
// transactions (read raw where the bytes matter), and malformed records from a peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_settings_private.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

using namespace dunmere_test;

namespace {

// Lets a unique_ptr release the C handle, so an ASSERT that returns early from a test body still
// destroys the array.
struct ArrayDeleter {
    void operator()(dun_settings_array_t *a) const { dun_settings_array_destroy(a); }
};
using Array = std::unique_ptr<dun_settings_array_t, ArrayDeleter>;
Array new_array() { return Array(dun_settings_array_create()); }

// A client and a server transaction over loopback: the client writes and ends its part, the
// server then reads what arrived.
using Ends = kestran::test::TransactionPair;

// Takes the bytes from the top down with shifts of 24, 16, 8 and 0, so the host's byte order plays
// no part: 176 becomes 00 00 00 B0.
std::string be32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
    return out;
}
// The high half goes first: (1 << 32) + 5 becomes 00 00 00 01 00 00 00 05.
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

TEST(SettingsArray, EmptyFormIsFourZeroBytes) {
    Ends ends;
    Array empty = new_array();
    ASSERT_FALSE(Error(dun_settings_array_write(empty.get(), ends.client.get(), 1)));
    ends.deliver();
    EXPECT_EQ(ends.raw(1), std::string(4, '\0'));

    // A fresh pair carries the same write to the old-style reader, so the raw look at the first
    // pair cannot affect what it sees.
    Ends again;
    ASSERT_FALSE(Error(dun_settings_array_write(empty.get(), again.client.get(), 1)));
    again.deliver();
    Array back = new_array();
    ASSERT_FALSE(Error(dun_settings_array_read_old_style(back.get(), again.server.get(), 1)));
    EXPECT_EQ(dun_settings_array_count(back.get()), 0u);
}

TEST(SettingsArray, SingleChannelFormOfAFullArray) {
    Settings source = new_settings();
    dun_settings_set_integer(source.get(), DUN_SETTING_MaxDisk, 4096);
    ASSERT_FALSE(Error(dun_settings_set_string(source.get(), DUN_SETTING_INIFilePath, "/etc/d.ini")));
    Array filled = new_array();
    ASSERT_FALSE(Error(dun_settings_array_fill(filled.get(), source.get())));

    Ends raw;
    ASSERT_FALSE(Error(dun_settings_array_write(filled.get(), raw.client.get(), 3)));
    raw.deliver();
    const std::string bytes = raw.raw(3);
    // The count, then 176 bare values of 8 bytes for ids 0 to 175, then 20 entries, each behind a
    // 4-byte length: 15 integers of 16 bytes, 4 empty texts of 12, and the path with 12 + 10. That
    // is 4 + 1408 + 300 + 64 + 26 = 1802 bytes and 196 settings. A new setting changes this sum.
    ASSERT_EQ(bytes.size(), 4u + 176 * 8 + 15 * (4 + 16) + 4 * (4 + 12) + (4 + 12 + 10));
    EXPECT_EQ(bytes.substr(0, 4), be32(176));
    EXPECT_EQ(bytes.substr(4, 8), be64(4)) << "DeprecatedLogLevel";
    // Bare values carry no id. Their position is the id, so the value of id n starts at 4 + 8 * n.
    EXPECT_EQ(bytes.substr(4 + 8 * DUN_SETTING_MaxDisk, 8), be64(4096));
    // The first entry record: S3Endpoint, an empty text.
    EXPECT_EQ(bytes.substr(4 + 176 * 8, 16), be32(12) + be32(0x07410E5C) + be32(176) + be32(0));

    Ends ends;
    ASSERT_FALSE(Error(dun_settings_array_write(filled.get(), ends.client.get(), 3)));
    ends.deliver();
    Array back = new_array();
    ASSERT_FALSE(Error(dun_settings_array_read_old_style(back.get(), ends.server.get(), 3)));
    // The leading count on the wire is only 176. The reader also has to collect the 20 entries
    // after it to reach 196.
    EXPECT_EQ(dun_settings_array_count(back.get()), 196u);
    // The target starts from the defaults, so the two changed settings can match the source only
    // if they crossed the wire and were applied.
    Settings target = new_settings();
    ASSERT_FALSE(Error(dun_settings_array_apply(back.get(), target.get())));
    uint64_t id = 0;
    EXPECT_TRUE(dun_settings_compare(source.get(), target.get(), DUN_SETTINGS_COMPARE_ALL, &id)) << id;
}

TEST(SettingsArray, SetSettingsFormRoundTrip) {
    Array changes = new_array();
    dun_settings_array_set_integer(changes.get(), DUN_SETTING_ClusterHeaderCacheSize, 1 << 21);
    // A text given for an integer setting is translated to its number before it is stored:
    // "sha256" reads back as 11 below, both before and after the trip.
    ASSERT_FALSE(Error(dun_settings_array_set_text(changes.get(), DUN_SETTING_HashFunction, "sha256")));
    ASSERT_FALSE(Error(dun_settings_array_set_text(changes.get(), DUN_SETTING_INIFilePath, "/x.ini")));
    dun_settings_array_set_integer(changes.get(), DUN_SETTING_LiberateClusterCount, 7);
    EXPECT_EQ(dun_settings_array_get_integer(changes.get(), DUN_SETTING_HashFunction), 11);

    Ends ends;
    ASSERT_FALSE(Error(dun_settings_array_send(changes.get(), ends.client.get())));
    ends.deliver();
    Array back = new_array();
    ASSERT_FALSE(Error(dun_settings_array_read(back.get(), ends.server.get())));
    EXPECT_EQ(dun_settings_array_count(back.get()), 4u);
    EXPECT_EQ(dun_settings_array_get_integer(back.get(), DUN_SETTING_ClusterHeaderCacheSize), 1 << 21);
    EXPECT_EQ(dun_settings_array_get_integer(back.get(), DUN_SETTING_HashFunction), 11);
    EXPECT_EQ(dun_settings_array_get_integer(back.get(), DUN_SETTING_LiberateClusterCount), 7);
    EXPECT_STREQ(dun_settings_array_get_string(back.get(), DUN_SETTING_INIFilePath), "/x.ini");
    // An absent integer reads as 0, the same as a stored zero. Use dun_settings_array_find, which
    // gives null for an absent id, to tell the two apart.
    EXPECT_EQ(dun_settings_array_get_integer(back.get(), DUN_SETTING_MaxDisk), 0) << "not in the array";
}

// What a peer may send: every malformed part is an error, never an assertion, and nothing of
// the bad record is stored.
struct PeerCase {
    const char *name;
    bool set_settings;            // the four-channel form, else the single channel 1
    std::vector<std::string> channels;   // raw bytes for channels 1.. (one entry for the single form)
    int32_t code;
    // Compared with the last entry of the error stack. When empty, only the code is checked.
    std::string message;
};

// The leading 16 is the length of what follows it: 4 bytes of magic, 4 of id and 8 of value, so
// the whole record takes 20 bytes.
std::string integer_record(uint32_t id, int64_t value) {
    return be32(16) + be32(0x06201E89) + be32(id) + be64(static_cast<uint64_t>(value));
}

// In the four-channel form, channels 1 to 3 each open with a count, followed on 2 by 8-byte ids
// and on 3 by 8-byte values; channel 4 holds length-prefixed entries. Limits are probed one past
// the edge: 177 against 176 settings, and 4108 against 4107, which is a 12-byte entry header plus
// 4095 bytes of text. Those cases send the number alone, so the refusal has to come before the
// data is read. The cut entry promises 16 bytes and brings 4.
std::vector<PeerCase> peer_cases() {
    return {
        {"counts 3, 3 and 2", true, {be32(3), be32(3), be32(2), ""}, 8,
         "SetSettings transaction pre-v128 setting count (3), field count (3) and value count (2) do not all match."},
        {"count 177", true, {be32(177), be32(177), be32(177), ""}, 8,
         "SetSettings pre-v128 setting count (177)must be no more than 176."},
        {"a bare value for a text setting", true, {be32(1), be32(1) + be64(176), be32(1) + be64(5), ""}, 10026, ""},
        {"an entry of 4108 bytes", true, {be32(0), be32(0), be32(0), be32(4108)}, 10026,
         "Received setting size 4108 is greater than the maximum serialized size of 4107."},
        {"an integer entry for a text setting", true, {be32(0), be32(0), be32(0), integer_record(176, 1)}, 10026, ""},
        {"a cut entry", true, {be32(0), be32(0), be32(0), be32(16) + be32(0x06201E89)}, 10026,
         "Expected to read 16 bytes, got 4."},
        {"177 old-style values", false, {be32(177)}, 10026, "Maximum number of old-style settings is 176 ,got 177."},
        {"a bad magic", false, {be32(0) + be32(8) + be64(0)}, 8, "Error deserializing setting."},
        {"an entry of no bytes", false, {be32(0) + be32(0)}, 8, "Error deserializing setting."},
        {"an id past 32 bits", true, {be32(1), be32(1) + be64((uint64_t{1} << 32) + 5), be32(1) + be64(9), ""}, 8,
         "SetSettings setting id 4294967301 is out of range."},
    };
}

TEST(SettingsArray, MalformedPeerInput) {
    for (const PeerCase &c : peer_cases()) {
        Ends ends;
        for (size_t i = 0; i < c.channels.size(); ++i) {
            // An empty string means that nothing at all is written on that channel, which differs
            // from sending a zero count.
            if (!c.channels[i].empty()) {
                ASSERT_FALSE(Error(tr_write_e(ends.client.get(), static_cast<uint32_t>(i + 1), c.channels[i].data(),
                                              c.channels[i].size())));
            }
        }
        ends.deliver();
        Array array = new_array();
        Error error(c.set_settings ? dun_settings_array_read(array.get(), ends.server.get())
                                   : dun_settings_array_read_old_style(array.get(), ends.server.get(), 1));
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.text();
        // The stack is looked at only when there is an error, since back() on an empty list is
        // undefined. A missing error has already failed the code check above.
        if (!c.message.empty() && error) {
            EXPECT_EQ(error.entries().back(), c.message) << c.name;
        }
        EXPECT_EQ(dun_settings_array_find(array.get(), 176), nullptr) << c.name;
        // Id 4294967301 cut down to 32 bits would be 5, so a value found here would mean that the
        // id was narrowed before its range was checked.
        EXPECT_EQ(dun_settings_array_find(array.get(), 5), nullptr) << c.name;
    }
}

// The settings file can hold a 4096-byte text; an entry record cannot, so both roads onto the
// wire refuse it with an error.
TEST(SettingsArray, LongestTextIsRefusedForTheWire) {
    // One slash and 4095 letters make 4096 bytes. With a terminator the value needs 4097, one more
    // than the array's limit of 4096.
    const std::string text = "/" + std::string(4095, 'a');
    Settings s = new_settings();
    // Set on the entry itself with an explicit length, which gives the settings a text longer than
    // the array can take.
    dun_setting_set_string(dun_settings_entry(s.get(), DUN_SETTING_INIFilePath), text.data(), text.size());
    Array filled = new_array();
    Error fill(dun_settings_array_fill(filled.get(), s.get()));
    EXPECT_EQ(fill.code(), 8);
    EXPECT_EQ(fill.entries(), (std::vector<std::string>{"Value requires 4097 bytes, maximum is 4096.",
                                                        "Error setting INIFilePath"}));
    // The integer settings with lower ids are missing too: a fill that fails part way leaves no
    // partial array to be sent by mistake.
    EXPECT_EQ(dun_settings_array_count(filled.get()), 0u) << "nothing is stored";

    Array array = new_array();
    Error set(dun_settings_array_set_text(array.get(), DUN_SETTING_INIFilePath, text.c_str()));
    EXPECT_EQ(set.code(), 8);
    // Dropping the first character leaves 4095 bytes, which with the terminator fill the limit of
    // 4096 exactly.
    EXPECT_FALSE(Error(dun_settings_array_set_text(array.get(), DUN_SETTING_INIFilePath, text.substr(1).c_str())));
}

TEST(SettingsArray, ApplyLeavesDeprecatedSettingsAlone) {
    Array array = new_array();
    dun_settings_array_set_integer(array.get(), DUN_SETTING_DeprecatedLogLevel, 9);
    dun_settings_array_set_integer(array.get(), DUN_SETTING_MaxDisk, 1 << 20);
    Settings s = new_settings();
    ASSERT_FALSE(Error(dun_settings_array_apply(array.get(), s.get())));
    // The 9 in the array is passed over without an error and the default of 4 stays, while MaxDisk
    // from the same array is applied.
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_DeprecatedLogLevel), 4);
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_MaxDisk), 1 << 20);
}

TEST(SettingsArray, KnownSettingsAndCreateTimeSettings) {
    Array array = new_array();
    dun_settings_array_set_integer(array.get(), 5, 2);
    dun_settings_array_set_integer(array.get(), 181, 10);
    dun_settings_array_set_integer(array.get(), 190, 10);
    // With 180 as the server's bound, ids 181 and 190 are reported and id 5 is not. One error
    // names all the offenders, joined by commas.
    Error unknown(dun_settings_array_check_known(array.get(), 180));
    EXPECT_EQ(unknown.code(), 10033);
    EXPECT_EQ(unknown.entries(),
              (std::vector<std::string>{"The following settings are not recognized by the server: S3RequestTimeout, "
                                        "ClusterBodyQuarantineEventsLimit."}));
    EXPECT_FALSE(Error(dun_settings_array_check_known(array.get(), DUN_SETTINGS_ARRAY_ALL_KNOWN)));

    CapturedLog log;
    // Added only now, so that the exact error list above is not affected by it.
    dun_settings_array_set_integer(array.get(), DUN_SETTING_HashFunction, 1);
    dun_settings_array_drop_create_time(array.get(), log.get());
    EXPECT_EQ(dun_settings_array_find(array.get(), DUN_SETTING_HashFunction), nullptr);
    // Dropping must be selective: a create-time setting goes with a notice in the log, while the
    // others stay in the array.
    EXPECT_NE(dun_settings_array_find(array.get(), 5), nullptr);
    EXPECT_EQ(log.level_of("HashFunction has been ignored."), LOG_LEVEL_NOTICE);
}

TEST(SettingsArray, ParseText) {
    Array array = new_array();
    ASSERT_FALSE(Error(dun_settings_array_parse_text(
        array.get(), "=====(BeginDunmereSettingsV2)=====\nMaxDisk 1G\nINIFilePath \"/a.ini\"\n"
                     "=====(EndDunmereSettingsV2)=====\n")));
    EXPECT_EQ(dun_settings_array_get_integer(array.get(), DUN_SETTING_MaxDisk), 1 << 30);
    EXPECT_STREQ(dun_settings_array_get_string(array.get(), DUN_SETTING_INIFilePath), "/a.ini");
    // Only the settings named in the text are stored. The array is a list of changes and is not
    // filled up with defaults.
    EXPECT_EQ(dun_settings_array_count(array.get()), 2u);
    Error error(dun_settings_array_parse_text(array.get(), "=====(BeginDunmereSettingsV2)=====\nMaxDisk lots\n"));
    EXPECT_EQ(error.code(), 9);
}

}  // namespace
