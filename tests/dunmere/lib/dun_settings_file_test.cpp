// The settings file (the binary settings form, this program's layout and the older one) and
// settings text version 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_private.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/digest.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

using kestran::test::TempDir;

namespace {

using kestran::test::md5_string;

using Bytes = std::string;

// Overwrites bytes in place and never grows the string, so the caller must have sized b to at
// least at + 4 bytes.
void put32_be(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put64_be(Bytes &b, size_t at, uint64_t v) {
    put32_be(b, at, static_cast<uint32_t>(v >> 32));
    put32_be(b, at + 4, static_cast<uint32_t>(v));
}
uint32_t get32(const Bytes &b, size_t at) {
    uint32_t v = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0x89 would otherwise be
    // sign-extended, and the OR would set all the higher bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The layout is magic at 0, id at 4 and value at 8. In the file no length comes before an entry,
// so the reader must learn its size from the magic.
Bytes integer_entry(uint32_t id, int64_t value) {
    Bytes e(16, '\0');
    put32_be(e, 0, 0x06201E89);
    put32_be(e, 4, id);
    put64_be(e, 8, static_cast<uint64_t>(value));
    return e;
}
// A 12-byte header of magic, id and text length, then the text without a terminator. An empty text
// is therefore still an entry of 12 bytes.
Bytes string_entry(uint32_t id, const std::string &text) {
    Bytes e(12, '\0');
    put32_be(e, 0, 0x07410E5C);
    put32_be(e, 4, id);
    put32_be(e, 8, static_cast<uint32_t>(text.size()));
    return e + text;
}

// The bytes of a new object's settings file.
Bytes default_file(const dun_settings_t *settings) {
    Rope data(dun_settings_serialise(settings));
    // The length is passed explicitly because the data is full of zero bytes, and a plain C string
    // would end at the first one.
    return Bytes(rope_get_data(data.get()), rope_get_length(data.get()));
}

// A file of this program's layout: the default header with the version given, then the entries.
Bytes file_of(const dun_settings_t *settings, uint32_t version, const Bytes &entries) {
    // The header takes the first 156 bytes. Cutting there drops the default entries and the old
    // digest, while the creation details that error messages quote are kept.
    Bytes b = default_file(settings).substr(0, 156);
    put32_be(b, 0, version);
    b += entries;
    // The digest is taken last, over the changed version and the new entries. Without a matching
    // one, each case would stop at the checksum and never reach the check it is meant for.
    return b + md5_string(b);
}

// A file of the layout of versions 110 to 127.
Bytes old_file(uint32_t version, const std::vector<int64_t> &values, uint32_t claimed, const Bytes &entries = "") {
    // The older header is 168 bytes long, and its last 4 bytes hold the number of bare 8-byte
    // values that follow. Unlike in the current layout, those values are known by position: the
    // first is id 0.
    Bytes b(168, '\0');
    put32_be(b, 0, version);
    put32_be(b, 4, 3);
    put32_be(b, 8, 0x000A0100);
    put32_be(b, 12, 0xC6B60000);
    put32_be(b, 16, 4711);
    put64_be(b, 28, 0x1122334455667788);
    put32_be(b, 48, 0xC6B60000);
    // Passed apart from values.size() so that a test can claim more values than the file holds.
    put32_be(b, 164, claimed);
    for (int64_t v : values) {
        Bytes value(8, '\0');
        put64_be(value, 0, static_cast<uint64_t>(v));
        b += value;
    }
    b += entries;
    return b + md5_string(b);
}

// The index in the result is the setting id, so a test can change one setting with values[id]
// before building an older file.
std::vector<int64_t> default_values(const dun_settings_t *settings, uint32_t n) {
    std::vector<int64_t> out;
    for (uint32_t id = 0; id < n; ++id) out.push_back(dun_settings_get_integer(settings, id));
    return out;
}

class SettingsFile : public ::testing::Test {
protected:
    TempDir dir{"dunmere-settings"};
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string path = dir / "settings.dat";
    Statistics statistics = new_statistics();
    CapturedLog log;

    // Reads whatever is at path now, so tests can also use it after dun_settings_write_file.
    Error read(dun_settings_t *settings) {
        return Error(dun_settings_read_file(statistics.get(), log.get(), settings, path.c_str()));
    }
    // Goes through a real file, so the size, checksum and version checks of the reader all apply
    // to the bytes given.
    Error read_bytes(const Bytes &bytes, dun_settings_t *settings) {
        kestran::test::write_file(path, bytes);
        return read(settings);
    }
};

TEST_F(SettingsFile, DefaultFileGolden) {
    Settings s = new_settings();
    const Bytes file = default_file(s.get());
    ASSERT_EQ(file.size(), 3288u);   // 172 + 191 integer entries of 16 + 5 empty texts of 12
    EXPECT_EQ(get32(file, 0), 130u);
    EXPECT_EQ(get32(file, 4), 18u);
    EXPECT_EQ(get32(file, 8), 0x000A0200u);
    EXPECT_EQ(get32(file, 12), 0xC6B60000u);
    EXPECT_EQ(get32(file, 16), 58088u);
    EXPECT_EQ(get32(file, 28), 0u) << "never upgraded";
    EXPECT_EQ(file.substr(48, 108), Bytes(108, '\0'));
    // The first entry: DeprecatedLogLevel, an integer 4.
    EXPECT_EQ(file.substr(156, 16), Bytes("\x06\x20\x1E\x89\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04", 16));
    // S3Endpoint, the first text: 176 entries of 16 bytes on.
    EXPECT_EQ(file.substr(156 + 176 * 16, 12), Bytes("\x07\x41\x0E\x5C\x00\x00\x00\xB0\x00\x00\x00\x00", 12));
    // 3272 is 3288 less the 16 bytes of the digest, which covers everything before it, header
    // included.
    EXPECT_EQ(file.substr(3272), md5_string(file.substr(0, 3272)));
}

TEST_F(SettingsFile, WriteAndReadBack) {
    Settings s = new_settings();
    dun_settings_set_integer(s.get(), DUN_SETTING_MaxDisk, 1 << 30);
    ASSERT_FALSE(Error(dun_settings_set_string(s.get(), DUN_SETTING_INIFilePath, "/etc/dunmere.ini")));
    ASSERT_FALSE(Error(dun_settings_write_file(statistics.get(), log.get(), s.get(), path.c_str())));
    // The path setting is 16 characters long. Its 12-byte entry header is already part of the
    // 3288, so only the text itself adds to the size.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_WRITE_BYTES), 3288 + 16);
    Settings back = new_settings();
    ASSERT_FALSE(read(back.get()));
    uint64_t id = 0;
    EXPECT_TRUE(dun_settings_compare(s.get(), back.get(), DUN_SETTINGS_COMPARE_ALL, &id)) << id;
    // The repository id, creation time and revisions are not among the numbered settings, so each
    // is checked on its own.
    EXPECT_EQ(dun_settings_get_repository_id(back.get()), dun_settings_get_repository_id(s.get()));
    EXPECT_EQ(dun_settings_get_creation_time(back.get()), dun_settings_get_creation_time(s.get()));
    EXPECT_EQ(dun_settings_get_created_revision(back.get()), 58088u);
    EXPECT_EQ(dun_settings_get_upgraded_revision(back.get()), 0u) << "a current file needs no upgrade";
    // The file is current, so reading it makes no size correction. An upgrade on reading would
    // change this figure, as the tests of older files show.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 0);
}

// A file is rewritten whole: a longer file left at the path must not keep its tail.
TEST_F(SettingsFile, WritingReplacesALongerFile) {
    kestran::test::write_file(path, Bytes(10000, 'x'));
    Settings s = new_settings();
    // Both the statistics and the log may be null when writing.
    ASSERT_FALSE(Error(dun_settings_write_file(nullptr, nullptr, s.get(), path.c_str())));
    EXPECT_EQ(kestran::test::read_file(path).size(), 3288u);
    Settings back = new_settings();
    // A leftover tail would also put the wrong 16 bytes at the end of the file, where the digest
    // is expected.
    EXPECT_FALSE(read(back.get()));
}

TEST_F(SettingsFile, DamagedFiles) {
    Settings s = new_settings();
    Bytes changed = default_file(s.get());
    // Flips one bit of the stored digest and leaves the content intact, so only the comparison of
    // checksums can catch it.
    changed.back() ^= 1;
    struct Case {
        const char *name;
        Bytes bytes;   // empty: no file
        int32_t code;
        std::string first;
    };
    // All files made by file_of have a good digest, which lets them get as far as the version or
    // entry checks. The versions lie just outside the accepted range of 110 to 130, with a
    // separate code for each side. The cut entry keeps 11 of 16 bytes: 4 of magic, 4 of id and 3
    // of the value, hence "only have 3".
    const Case cases[] = {
        {"missing", "", 6, ""},
        {"35 bytes", Bytes(35, 'a'), 6, "The settings file is far too small. Is the Dunmere corrupt?"},
        {"last byte changed", changed, 6, "Settings file checksum mismatch."},
        {"version 131", file_of(s.get(), 131, ""), 10004,
         "You need a newer version of this program to read this Dunmere. This Dunmere was created with V10.2.0 "
         "(27-Nov-2019) r58088."},
        {"version 109", file_of(s.get(), 109, ""), 10005,
         "You need an older version of this program to read this Dunmere. This Dunmere was created with V10.2.0 "
         "(27-Nov-2019) r58088."},
        {"a cut entry", file_of(s.get(), 130, integer_entry(0, 4).substr(0, 11)), 8, "Want 8 bytes, only have 3."},
        {"a bad magic", file_of(s.get(), 130, Bytes(16, '\x01')), 8, "Invalid setting magic 0x1010101."},
    };
    for (const Case &c : cases) {
        if (c.bytes.empty()) {
            // The path has to be empty for this case whatever ran before it. Writing zero bytes
            // would make an empty file, not a missing one.
            unlink(path.c_str());
        } else {
            kestran::test::write_file(path, c.bytes);
        }
        Settings target = new_settings();
        Error error = read(target.get());
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.text();
        if (!c.first.empty() && error) {
            EXPECT_EQ(error.entries()[0], c.first) << c.name;
        }
        // This message is looked for anywhere in the stack, so the case does not depend on which
        // entry comes first.
        if (c.bytes.empty()) {
            EXPECT_TRUE(error.has("The settings file is missing.")) << error.text();
        }
    }
}

// Enumerations a newer program may have extended: the newest value this program knows is
// read (whether a rule then accepts it is verification's business); one above it needs a newer
// program, and the first such setting in id order is named.
TEST_F(SettingsFile, EnumerationsBeyondWhatThisProgramKnows) {
    struct Case {
        uint32_t id;
        int64_t newest;
        const char *message;
    };
    const Case cases[] = {
        {DUN_SETTING_BlockletParser, 7, "Unknown blocklet parser."},
        {DUN_SETTING_CompressionFunction, 10, "Unknown compression function."},
        {DUN_SETTING_HashFunction, 11, "Unknown hash function."},
        {DUN_SETTING_BLOBTag, 2, "Unknown BLOB tag algorithm."},
        {DUN_SETTING_BitmapCompressionFunction_, 3, "Unknown bitmap compression function."},
        {DUN_SETTING_IndexCacheMode, 4, "Unknown index cache mode."},
        {DUN_SETTING_IndexSiftMethod_, 6, "Unknown index sift method."},
        {DUN_SETTING_PoolType_, 2, "Unknown pool type."},
        {DUN_SETTING_ClusterHeaderVersion_, 2, "Unknown cluster header version."},
    };
    // Puts the values straight on the entries of a default object, serialises it with a valid
    // digest and reads that into a fresh target. Each call stands alone, so no value carries over
    // from one case to the next.
    auto read_with = [&](std::initializer_list<std::pair<uint32_t, int64_t>> values) {
        Settings s = new_settings();
        for (const auto &[id, value] : values) dun_setting_set_integer(dun_settings_entry(s.get(), id), value);
        Settings target = new_settings();
        return read_bytes(default_file(s.get()), target.get());
    };
    const std::string newer = "You need a newer version of this program to read this Dunmere.";
    for (const Case &c : cases) {
        const std::string name = dun_settings_get_name(c.id);
        // Any code but 10004 will do, because a known value may still be refused by a rule when
        // the settings are verified.
        EXPECT_NE(read_with({{c.id, c.newest}}).code(), 10004) << name;
        // One above the newest: for HashFunction 11 is known and 12 is not.
        Error error = read_with({{c.id, c.newest + 1}});
        EXPECT_EQ(error.code(), 10004) << name;
        ASSERT_EQ(error.entries().size(), 2u) << name << ": " << error.text();
        EXPECT_EQ(error.entries()[0], c.message) << name;
        // rfind with position 0 tests for a prefix. The rest of the entry may then say which
        // version created the store without being pinned here.
        EXPECT_EQ(error.entries()[1].rfind(newer, 0), 0u) << name;
    }
    // The two are given with PoolType_ first, yet BLOBTag is the one named, so the order of the
    // list passed in does not decide the message.
    Error both = read_with({{DUN_SETTING_PoolType_, 3}, {DUN_SETTING_BLOBTag, 3}});
    ASSERT_FALSE(both.entries().empty());
    EXPECT_EQ(both.entries()[0], "Unknown BLOB tag algorithm.");
}

// Files of this version from before the last settings were added: the missing ones take their
// defaults or the values those programs behaved as, and the store is marked upgraded.
TEST_F(SettingsFile, MissingSettingsAreFilledAndTheStoreUpgraded) {
    Settings s = new_settings();
    Bytes entries;
    // Stops at id 175, leaving out ids 176 to 195. The file claims the current version, so the gap
    // shows only in the entries themselves.
    for (uint32_t id = 0; id < 176; ++id) entries += integer_entry(id, dun_settings_get_integer(s.get(), id));
    const Bytes file = file_of(s.get(), 130, entries);
    ASSERT_EQ(file.size(), 172u + 176 * 16);
    Settings target = new_settings();
    // A value already in the target must not survive for a setting the file lacks. The 7 has to
    // give way to 1024 below.
    dun_settings_set_integer(target.get(), DUN_SETTING_ClusterBodyQuarantineEventsLimit, 7);
    ASSERT_FALSE(read_bytes(file, target.get()));
    // The file is 2988 bytes and a full one 3288, so the disk figure rises by twice the
    // difference: 2 * 300 = 600.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 2 * (3288 - int64_t(file.size())));
    EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_ClusterBodyQuarantineEventsLimit), 1024);
    EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_S3RequestRetryCount), -1);
    EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_ClusterHeaderLowSpaceGrades), 5);
    EXPECT_EQ(dun_settings_get_version(target.get()), 130u);
    EXPECT_EQ(dun_settings_get_minor_version(target.get()), 18u);
    EXPECT_NE(dun_settings_get_upgraded_revision(target.get()), 0u);
    // One upgrade gives one log line, however many settings were filled in.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text.rfind("Upgraded repository from ", 0), 0u);
}

TEST_F(SettingsFile, OlderLayout) {
    Settings s = new_settings();
    std::vector<int64_t> values = default_values(s.get(), 50);
    // Changed at its id, since position is the only thing that names a value in this layout.
    values[DUN_SETTING_MinimumBlockletLength] = 4096;
    const Bytes file = old_file(127, values, 50);
    Settings target = new_settings();
    // Set to 1 beforehand so that the 2 expected below must come from the read and not from what
    // the target held.
    dun_settings_set_integer(target.get(), DUN_SETTING_ClusterHeaderVersion_, 1);
    ASSERT_FALSE(read_bytes(file, target.get()));
    // The loaded version keeps what the file said, while the version proper has already moved to
    // the current one.
    EXPECT_EQ(dun_settings_get_loaded_version(target.get()), 127u);
    EXPECT_EQ(dun_settings_get_version(target.get()), 130u);
    EXPECT_EQ(dun_settings_get_repository_id(target.get()), 0x1122334455667788u);
    EXPECT_EQ(dun_settings_get_created_revision(target.get()), 4711u);
    EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_MinimumBlockletLength), 4096);
    // The file sets only MinimumBlockletLength. The filter length has to follow that value when
    // the settings are carried over to the current layout.
    EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_MinimumFilterBlockletLength), 4096);
    EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_ClusterHeaderVersion_), 2);
    // This file takes 168 + 50 * 8 + 16 = 584 bytes, so the growth counted is 2 * (3288 - 584) =
    // 5408.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 2 * (3288 - int64_t(file.size())));
}

// Counts and ids from the file are bounded before anything is stored.
TEST_F(SettingsFile, MalformedFilesStoreNothing) {
    Settings s = new_settings();
    std::vector<int64_t> values = default_values(s.get(), 10);
    // A marker: the default for id 0 is 4, so a 99 in the target would show that values were
    // stored before the count was checked.
    values[0] = 99;
    struct Case {
        const char *name;
        Bytes bytes;
        int32_t code;
    };
    // The first file really holds its 177 values, so only the limit of 176 can refuse it; the
    // second claims 100 and holds 10. The entry cases put a good entry first, so the reader is
    // already under way when it meets an id out of range or a type that does not fit the setting.
    const Case cases[] = {
        {"177 old-style values", old_file(127, std::vector<int64_t>(177, 99), 177), 6},
        {"a count beyond the file", old_file(127, values, 100), 6},
        {"an entry id above 195", file_of(s.get(), 130, integer_entry(0, 99) + integer_entry(300, 1)), 8},
        {"an integer entry for a text setting", file_of(s.get(), 130, integer_entry(0, 99) + integer_entry(176, 1)), 8},
        {"a text entry for an integer setting", file_of(s.get(), 130, integer_entry(0, 99) + string_entry(5, "LZJB")), 8},
    };
    for (const Case &c : cases) {
        Settings target = new_settings();
        Error error = read_bytes(c.bytes, target.get());
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.text();
        // Id 300 must not make the table grow: the target still has its 196 entries.
        EXPECT_EQ(dun_settings_get_entry_count(target.get()), 196u) << c.name;
        // Only the older layout has a count to check ahead of its values, so id 0 is checked just
        // for those cases.
        if (c.code == 6) {
            EXPECT_EQ(dun_settings_get_integer(target.get(), 0), 4) << c.name;
        }
        EXPECT_EQ(dun_settings_get_integer(target.get(), DUN_SETTING_CompressionFunction), 7) << c.name;
        EXPECT_EQ(dun_settings_get_string_rope(target.get(), DUN_SETTING_S3Endpoint)->length, 0u) << c.name;
    }
}

// The longest text a reader accepts can be written back.
TEST_F(SettingsFile, LongestTextRoundTrips) {
    Settings s = new_settings();
    // 4096 bytes in all, one more than an entry on the wire can carry. The file form accepts it.
    const std::string text = "/" + std::string(4095, 'a');
    Bytes entries;
    // All 196 ids are written, each in the form that suits its type, so nothing is missing and the
    // read has no gaps to fill.
    for (uint32_t id = 0; id < 196; ++id) {
        if (id == DUN_SETTING_INIFilePath) {
            entries += string_entry(id, text);
        } else if (dun_settings_is_string(id)) {
            entries += string_entry(id, "");
        } else {
            entries += integer_entry(id, dun_settings_get_integer(s.get(), id));
        }
    }
    Settings target = new_settings();
    ASSERT_FALSE(read_bytes(file_of(s.get(), 130, entries), target.get()));
    EXPECT_EQ(dun_settings_get_string_rope(target.get(), DUN_SETTING_INIFilePath)->length, 4096u);
    // The empty path entry is already in the 3288, so the size grows by exactly the 4096 bytes of
    // text.
    EXPECT_EQ(dun_settings_get_serialised_size(target.get()), 3288u + 4096);
    ASSERT_FALSE(Error(dun_settings_write_file(nullptr, nullptr, target.get(), path.c_str())));
    Settings back = new_settings();
    ASSERT_FALSE(read(back.get()));
    EXPECT_TRUE(dun_settings_compare(target.get(), back.get(), DUN_SETTINGS_COMPARE_ALL, nullptr));
}

// A damaged store keeps its settings and statistics beside the damage.
TEST_F(SettingsFile, AttachedToAQuarantineEvent) {
    trm_quarantine_t *manager = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_create(log.get(), (dir / "quarantine").c_str(), 1 << 20,
                                             TRM_QUARANTINE_EVENTS_UNLIMITED, &manager)));
    trm_quarantine_event_t *event = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_event_create(manager, log.get(), "damaged cluster", &event)));
    Settings s = new_settings();
    // A figure other than zero, so the attached statistics differ from those of an untouched
    // object.
    dun_statistics_add(statistics.get(), nullptr, DUN_STAT_DATA_BYTES, 77);
    ASSERT_FALSE(Error(dun_settings_write_serialised(s.get(), event, log.get())));
    ASSERT_FALSE(Error(dun_statistics_write_serialised(statistics.get(), event, log.get())));
    const std::string directory = trm_file_path_get(&event->directory);
    // Attachments are numbered in the order they are written: settings first as 00, statistics
    // next as 01. For each, the .dat file holds the bare serialised bytes and the .txt file the
    // label. Swapping the two writes above would swap the names.
    EXPECT_EQ(kestran::test::read_file(directory + "00-attach.dat"), default_file(s.get()));
    EXPECT_NE(kestran::test::read_file(directory + "00-attach.txt").find("\"serialized settings\""), std::string::npos);
    // Serialised again after the attaching, so this comparison holds only while attaching an event
    // leaves the statistics unchanged.
    Rope figures(dun_statistics_serialise(statistics.get()));
    EXPECT_EQ(kestran::test::read_file(directory + "01-attach.dat"),
              std::string(rope_get_data(figures.get()), rope_get_length(figures.get())));
    EXPECT_NE(kestran::test::read_file(directory + "01-attach.txt").find("\"serialized statistics\""),
              std::string::npos);
    // The event belongs to the manager's store, so it is closed before the manager is destroyed.
    trm_quarantine_event_close(event, log.get(), nullptr);
    trm_quarantine_destroy(manager);
}

// ---------------------------------------------------------------------------------------
// Settings text version 2

struct TextCase {
    const char *name;
    const char *text;
    std::string message;   // empty: the text is read
    uint64_t id;           // the failing id, 196 when none
    // The line where the setting of the failing id stands, or 0 when no id is reported.
    uint64_t line;
};

TEST(SettingsText, ReadsAndRefuses) {
    const TextCase cases[] = {
        {"empty body", "=====(BeginDunmereSettingsV2)=====\n=====(EndDunmereSettingsV2)=====\n", "", 196, 0},
        {"comments everywhere",
         "# head\n\n  =====(BeginDunmereSettingsV2)=====\n# c\n  hashfunction   sha1  \n\n"
         "=====(EndDunmereSettingsV2)=====\n# tail\n",
         "", 196, 0},
        {"no begin marker", "HashFunction md5\n",
         "Expecting \"=====(BeginDunmereSettingsV2)=====\" (to complete \"=====(BeginDunmereSettingsV2)=====\").", 196,
         0},
        {"same setting twice",
         "=====(BeginDunmereSettingsV2)=====\nHashFunction md5\nHashFunction sha1\n=====(EndDunmereSettingsV2)=====\n",
         "Field HashFunction on line 3 has been specified twice.", 196, 0},
        {"unknown name", "=====(BeginDunmereSettingsV2)=====\nBogus 1\n=====(EndDunmereSettingsV2)=====\n",
         "Unknown setting \"Bogus\" on line 2.", 196, 0},
        {"bad value", "=====(BeginDunmereSettingsV2)=====\nHashFunction md4\n=====(EndDunmereSettingsV2)=====\n",
         "Unknown hash function.", 196, 0},
        {"text after the end",
         "=====(BeginDunmereSettingsV2)=====\n=====(EndDunmereSettingsV2)=====\n\nMaxDisk 5\n",
         "Expecting EOF at line 4.", 196, 0},
        {"a rule broken",
         "=====(BeginDunmereSettingsV2)=====\n# block\nOptimumBlockTransferSize 1000\n=====(EndDunmereSettingsV2)=====\n",
         "Error at line 3.", 53, 3},
    };
    for (const TextCase &c : cases) {
        Settings s = new_settings();
        Rope text(rope_create(c.text));
        // Starts at 0, not 196, so the expected 196 shows that the reader sets it even when no
        // setting is at fault.
        uint64_t id = 0;
        uint64_t line = 0;
        Error error(dun_settings_read_text(text.get(), s.get(), &id, &line));
        if (c.message.empty()) {
            EXPECT_FALSE(error) << c.name << ": " << error.text();
        } else {
            EXPECT_EQ(error.code(), 9) << c.name;
            // Stops here if there is no error, as back() below needs at least one entry.
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error.entries().back(), c.message) << c.name;
        }
        EXPECT_EQ(id, c.id) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST(SettingsText, ValuesInTheVocabulary) {
    Settings s = new_settings();
    dun_settings_set_integer(s.get(), DUN_SETTING_MaxDisk, 5);   // reading starts from the defaults
    Rope text(rope_create("=====(BeginDunmereSettingsV2)=====\n"
                          "hashfunction sha1\nMinimumBlockletLength 64K\nMeanBlockletLength 128K\n"
                          "MaximumBlockletLength 256K\nINIFilePath \"/etc/a \\\"b\\\".ini\"\n"
                          "=====(EndDunmereSettingsV2)=====\n"));
    // Null is allowed for both the id and the line when the caller does not need them.
    ASSERT_FALSE(Error(dun_settings_read_text(text.get(), s.get(), nullptr, nullptr)));
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_HashFunction), 1);
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_MinimumBlockletLength), 65536);
    // The text does not mention MaxDisk, so the 5 set above is replaced by the default of 0.
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_MaxDisk), 0);
    char path[DUN_SETTINGS_TEXT_BUFFER];
    dun_settings_get_string(s.get(), DUN_SETTING_INIFilePath, path);
    // The surrounding quotes are removed and each \" inside them becomes a plain quote.
    EXPECT_STREQ(path, "/etc/a \"b\".ini");
}

TEST(SettingsText, ParseTextSaysOnLine) {
    Settings s = new_settings();
    // The parser hands each value to one of two callbacks, for integers and for texts. These do
    // nothing, and the null returned for a text means no error, so the only failure left is the
    // stray line after the end marker. The wording differs from that of dun_settings_read_text,
    // which says "at line".
    Error error(dun_settings_parse_text("=====(BeginDunmereSettingsV2)=====\n=====(EndDunmereSettingsV2)=====\nx\n",
                                        s.get(), [](void *, uint64_t, int64_t) {},
                                        [](void *, uint64_t, const char *) -> errstack_t * { return nullptr; }));
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Expecting EOF on line 3."}));
}

TEST(SettingsText, FromAFile) {
    TempDir dir("dunmere-text");
    kestran::test::write_file(dir / "s.txt", "=====(BeginDunmereSettingsV2)=====\nMaxDisk 2G\n=====(EndDunmereSettingsV2)=====\n");
    Settings s = new_settings();
    ASSERT_FALSE(Error(dun_settings_read_text_file(s.get(), (dir / "s.txt").c_str())));
    // The int64_t is needed: 2 << 30 is 2147483648, one more than a 32-bit int can hold.
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_MaxDisk), int64_t{2} << 30);
    EXPECT_TRUE(Error(dun_settings_read_text_file(s.get(), (dir / "none.txt").c_str())));
}

}  // namespace
}  // namespace dunmere_test
