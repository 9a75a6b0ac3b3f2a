// The settings table and object: defaults and look-ups, derived values, versions and
// upgrades, comparison, change logging, the text vocabulary of values and verification.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_private.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/datetime.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {

namespace {

// ---------------------------------------------------------------------------------------
// The table and a new object

TEST(SettingsTable, DefaultsOfANewObject) {
    // Each call to new_settings() builds an independent object, so the tests can change entries
    // freely without affecting one another. The Settings handle owns the object, and get() lends
    // the raw pointer that the C functions take.
    Settings s = new_settings();
    struct Default {
        uint32_t id;
        int64_t value;
    };
    // Values are held as signed 64-bit integers, so 4294967295 has to read back as that number and
    // not as -1. The two -1 entries are real stored values: for DisabledFilters it means all bits
    // set, and for S3RequestRetryCount it is the value that the vocabulary shows as "Infinite".
    const Default defaults[] = {
        {DUN_SETTING_BlockletParser, 5},         {DUN_SETTING_MinimumBlockletLength, 8192},
        {DUN_SETTING_MeanBlockletLength, 16384}, {DUN_SETTING_MaximumBlockletLength, 32768},
        {DUN_SETTING_CompressionFunction, 7},    {DUN_SETTING_HashFunction, 0},
        {DUN_SETTING_BLOBTag, 1},                {DUN_SETTING_DisabledFilters, -1},
        {DUN_SETTING_BLOBIndexDataMaxAlloc_, 268435456000}, {DUN_SETTING_BlockletTenureThreshold_, 4294967295},
        {DUN_SETTING_ClusterCacheIndexMode, 1},  {DUN_SETTING_S3RequestRetryCount, -1},
    };
    // The setting's name is added to the failure message because the loop would otherwise report
    // only two unequal numbers.
    for (const Default &d : defaults) {
        EXPECT_EQ(dun_settings_get_integer(s.get(), d.id), d.value) << dun_settings_get_name(d.id);
    }
    char text[DUN_SETTINGS_TEXT_BUFFER];
    // These rows hold text instead of an integer. An unset text setting is an empty string and not
    // a missing value: the getter returns length 0 and still writes a terminated string into the
    // caller's buffer.
    for (uint32_t id : {176u, 177u, 178u, 179u, 186u}) {
        EXPECT_TRUE(dun_settings_is_string(id)) << id;
        EXPECT_EQ(dun_settings_get_string(s.get(), id, text), 0u);
        EXPECT_STREQ(text, "");
    }
    EXPECT_EQ(dun_settings_get_entry_count(s.get()), 196u);
    EXPECT_EQ(dun_settings_get_version(s.get()), 130u);
    // The loaded version is kept apart from the current version. For an object that was just
    // created and never upgraded the two are equal, and the upgraded revision and header value are
    // still zero.
    EXPECT_EQ(dun_settings_get_loaded_version(s.get()), 130u);
    EXPECT_EQ(dun_settings_get_minor_version(s.get()), 18u);
    EXPECT_EQ(dun_settings_get_upgraded_revision(s.get()), 0u);
    EXPECT_EQ(dun_settings_get_header_value(s.get()), 0u);
    EXPECT_NE(dun_settings_get_repository_id(s.get()), 0u);
    // The repository id has to differ between two new objects. The temporary Settings lives until
    // the end of the full expression, so the pointer taken from it is still valid while its id is
    // read.
    EXPECT_NE(dun_settings_get_repository_id(s.get()), dun_settings_get_repository_id(new_settings().get()));
}

// Definitions are looked up by using the id as an array index, so a row inserted or moved out of
// order would give a setting the name, default and flags of another. The loop also takes each name
// back to its id, which would fail if two rows shared a name.
TEST(SettingsTable, RowsAreInIdOrderAndNamesFindTheirIds) {
    for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) {
        EXPECT_EQ(dun_settings_definitions[id].id, static_cast<int32_t>(id));
        EXPECT_EQ(dun_settings_find_id(dun_settings_get_name(id)), id);
    }
    // Name look-up ignores case, and an unknown name gives -1. The result therefore has to be
    // checked before it is used as an unsigned id or an index.
    EXPECT_EQ(dun_settings_find_id("blockletparser"), 1);
    EXPECT_EQ(dun_settings_find_id("HASHFUNCTION"), 6);
    EXPECT_EQ(dun_settings_find_id("NoSuchSetting"), -1);
    // The create-time and deprecated flags come from the table alone, so no settings object is
    // needed to ask for them.
    EXPECT_TRUE(dun_settings_is_create_time(DUN_SETTING_HashFunction));
    EXPECT_FALSE(dun_settings_is_create_time(DUN_SETTING_CompressionFunction));
    EXPECT_TRUE(dun_settings_is_deprecated(DUN_SETTING_DeprecatedLogLevel));
}

TEST(SettingsDerived, HashFunctionMapsToSignatures) {
    // 25 is the answer for a value with no signature of its own, including out-of-range input such
    // as -1. Value 12 gets it too, although "crc" is a name the parser accepts, so a name that
    // parses does not guarantee a distinct signature.
    const std::pair<int64_t, uint32_t> cases[] = {{0, 9},   {1, 15},  {2, 25},  {3, 25}, {6, 25},  {7, 3},
                                                  {8, 12},  {9, 11},  {10, 10}, {11, 23}, {12, 25}, {-1, 25}};
    for (const auto &[value, signature] : cases) {
        EXPECT_EQ(dun_settings_hash_function_to_algorithm(value), signature) << value;
    }
    EXPECT_EQ(dun_settings_hash_function_from_name("SHA256"), 11);
    EXPECT_EQ(dun_settings_hash_function_from_name("crc"), 12);
}

TEST(SettingsDerived, TagAndHashWidths) {
    struct Case {
        int64_t hash, tag;
        uint64_t hash_width, tag_width;
    };
    // With tag 0 the tag is as wide as the hash: 20 bytes for hash function 1 and 32 for hash
    // function 11. With tag 2 it stays at 16 bytes whatever the hash, as {11, 2} and {1, 2} show,
    // so the two widths must not be used interchangeably when a buffer is sized.
    for (const Case &c : {Case{0, 1, 16, 16}, Case{1, 0, 20, 20}, Case{11, 0, 32, 32}, Case{11, 2, 32, 16},
                          Case{1, 2, 20, 16}}) {
        // A new object for each case keeps the hash and tag of the previous case from leaking into
        // this one.
        Settings s = new_settings();
        dun_settings_set_integer(s.get(), DUN_SETTING_HashFunction, c.hash);
        dun_settings_set_integer(s.get(), DUN_SETTING_BLOBTag, c.tag);
        EXPECT_EQ(dun_settings_get_hash_width(s.get()), c.hash_width) << c.hash;
        EXPECT_EQ(dun_settings_get_tag_width(s.get()), c.tag_width) << c.hash << "/" << c.tag;
    }
    Settings s = new_settings();
    // With full hashes stored, the width equals the 16 bytes of the default hash. Turning the
    // setting off halves it to 8, so the stored width depends on this switch as well as on the
    // hash function.
    EXPECT_EQ(dun_settings_get_blob_hash_width(s.get()), 16u);
    dun_settings_set_integer(s.get(), DUN_SETTING_BLOBStoresFullHash, 0);
    EXPECT_EQ(dun_settings_get_blob_hash_width(s.get()), 8u);
    // With the default settings the smallest buffer is 100K plus 512 bytes, 102912 in all.
    EXPECT_EQ(dun_settings_get_minimum_buffer_size(s.get()), 102400 + 512);
    // Clamping leaves a small value such as 2 alone and brings a large one down to 3: 9 becomes 3.
    // It returns a usable number and reports no error.
    EXPECT_EQ(dun_settings_clamp_tag_algorithm(2), 2);
    EXPECT_EQ(dun_settings_clamp_tag_algorithm(9), 3);
    EXPECT_FALSE(dun_settings_parser_is_7(s.get()));
}

TEST(SettingsDerived, ParserFromSettings) {
    Settings s = new_settings();
    // Only the minimum is changed, so the checks below can tell the three lengths apart: 4096
    // comes from this call, while 16384 and 32768 are the defaults. A mix-up in the order in which
    // the lengths are passed to the parser would show here.
    dun_settings_set_integer(s.get(), DUN_SETTING_MinimumBlockletLength, 4096);
    // The caller owns the parser that is returned and has to destroy it, as the end of the test
    // does.
    blocklet_parser_t *parser = dun_settings_create_parser(s.get());
    EXPECT_STREQ(blocklet_parser_get_name(parser), "Veza5");
    EXPECT_EQ(blocklet_parser_get_minimum(parser), 4096u);
    EXPECT_EQ(blocklet_parser_get_mean(parser), 16384u);
    EXPECT_EQ(blocklet_parser_get_maximum(parser), 32768u);
    blocklet_parser_destroy(parser);
}

// ---------------------------------------------------------------------------------------
// Values

TEST(SettingsValues, DeprecatedSettingsDoNotChange) {
    // Writing to a deprecated setting is ignored without an error, so the value reads back as 4
    // and not 9. Code that needs to put a raw value into such a row has to write to the entry
    // itself.
    Settings s = new_settings();
    dun_settings_set_integer(s.get(), DUN_SETTING_DeprecatedLogLevel, 9);
    EXPECT_EQ(dun_settings_get_integer(s.get(), DUN_SETTING_DeprecatedLogLevel), 4);
}

TEST(SettingsValues, TextLengthLimit) {
    Settings s = new_settings();
    // The limit of 4096 counts the terminating zero, so 4095 characters are the longest text that
    // fits. One character more needs 4097 bytes, which is the number in the message below.
    const std::string fits(4095, 'a');
    EXPECT_FALSE(Error(dun_settings_set_string(s.get(), DUN_SETTING_INIFilePath, fits.c_str())));
    char text[DUN_SETTINGS_TEXT_BUFFER];
    EXPECT_EQ(dun_settings_get_string(s.get(), DUN_SETTING_INIFilePath, text), 4095u);
    Error error(dun_settings_set_string(s.get(), DUN_SETTING_INIFilePath, std::string(4096, 'b').c_str()));
    EXPECT_EQ(error.code(), 8);
    // Entries run from the inner cause to the outer context: the length complaint comes first, and
    // the name of the setting being set is added after it.
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Value requires 4097 bytes, maximum is 4096.",
                                                         "Error setting INIFilePath."}));
    // The length is judged before anything is stored, so a refused text neither truncates nor
    // clears the earlier one. The 4095 characters set above are still there.
    EXPECT_EQ(dun_settings_get_string(s.get(), DUN_SETTING_INIFilePath, text), 4095u) << "the entry is unchanged";
}

// ---------------------------------------------------------------------------------------
// Versions, upgrades and history

TEST(SettingsVersion, SetVersionOnlyRaises) {
    // An upgrade happens only when the requested version is higher than the current one. Asking
    // for the same version (130) or a lower one (120) leaves the version and the minor version
    // alone and logs nothing, so callers may repeat the request.
    CapturedLog log;
    Settings s = new_settings();
    dun_settings_set_version(s.get(), log.get(), 130);
    dun_settings_set_version(s.get(), log.get(), 120);
    EXPECT_EQ(dun_settings_get_version(s.get()), 130u);
    EXPECT_EQ(dun_settings_get_minor_version(s.get()), 18u);
    EXPECT_TRUE(log.lines().empty());

    // The field is written directly because set_version refuses to go down. This puts the object
    // in the state of an older repository, from which 125 is a real upgrade.
    s->version = 120;
    dun_settings_set_version(s.get(), log.get(), 125);
    EXPECT_EQ(dun_settings_get_version(s.get()), 125u);
    // The minor version belongs to the major one, so moving to 125 starts it again at 0 and does
    // not carry over the 18 that went with 130.
    EXPECT_EQ(dun_settings_get_minor_version(s.get()), 0u);
    // The upgrade also records the build that did it and gives the header value something other
    // than its initial zero.
    EXPECT_NE(dun_settings_get_upgraded_revision(s.get()), 0u);
    EXPECT_NE(dun_settings_get_header_value(s.get()), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, LOG_LEVEL_NOTICE);
    // Both halves of the message name the same build because this program both created and
    // upgraded the object. The text describes software builds, not the numbers 120 and 125.
    EXPECT_EQ(log.lines()[0].text, "Upgraded repository from V10.2.0 (27-Nov-2019) r58088 to V10.2.0 (27-Nov-2019) r58088.");
    // The major version decides first, and the minor one counts only when the majors are equal. At
    // 125.0 the test for 125.1 fails, while 115.2 passes although its minor number is higher than
    // 0.
    EXPECT_TRUE(dun_settings_version_at_least(s.get(), 125, 0));
    EXPECT_FALSE(dun_settings_version_at_least(s.get(), 125, 1));
    EXPECT_TRUE(dun_settings_version_at_least(s.get(), 115, 2));
}

TEST(SettingsVersion, HistoryText) {
    Settings s = new_settings();
    EXPECT_EQ(text_of(dun_settings_history_text(s.get())),
              "This Dunmere was created with V10.2.0 (27-Nov-2019) r58088.");
    // A direct upgrade records its history even when the version and minor version stay at 130 and
    // 18, unlike set_version, which does nothing in that case. The log may be null. The history
    // text then gains its second clause.
    dun_settings_upgrade(s.get(), nullptr, 130, 18);
    EXPECT_EQ(text_of(dun_settings_history_text(s.get())),
              "This Dunmere was created with V10.2.0 (27-Nov-2019) r58088,\nand upgraded with V10.2.0 (27-Nov-2019) "
              "r58088.");
}

// An old record with an illegal build date must not stop an upgrade.
TEST(SettingsVersion, UpgradeOfARecordWithAnIllegalDate) {
    CapturedLog log;
    Settings s = new_settings();
    // All ones is not a date that can be printed, so the build has to be described in words. The
    // version is lowered as well, since set_version would otherwise see nothing to upgrade and
    // never reach the text that uses the date.
    s->created_date = 0xFFFFFFFF;
    s->version = 120;
    dun_settings_set_version(s.get(), log.get(), 130);
    EXPECT_EQ(dun_settings_get_version(s.get()), 130u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              "Upgraded repository from an unknown older version to V10.2.0 (27-Nov-2019) r58088.");
    // The first 54 characters are exactly the expected clause. The rest, which describes the
    // upgrade, is left out of the comparison.
    EXPECT_EQ(text_of(dun_settings_history_text(s.get())).substr(0, 54),
              "This Dunmere was created with an unknown older version");
}

// ---------------------------------------------------------------------------------------
// Comparison, copying and change logging

TEST(SettingsCompare, Modes) {
    // Each case changes one setting on the second object and compares it with an untouched one.
    // The outcome therefore depends only on whether the mode takes that setting into account.
    struct Case {
        uint32_t id;
        int64_t value;
        int mode;
        bool equal;
    };
    // The same change to CompressionFunction is a difference under the ALL and NOT_RUN_TIME modes
    // but not under BLOCKLETS or CREATE_TIME. The blocklet mode does look at the tag and the
    // blocklet lengths. NOT_RUN_TIME passes over ClusterHeaderCacheSize, so two objects that
    // differ there still count as equal.
    const Case cases[] = {
        {DUN_SETTING_CompressionFunction, 2, DUN_SETTINGS_COMPARE_BLOCKLETS, true},
        {DUN_SETTING_BLOBTag, 2, DUN_SETTINGS_COMPARE_BLOCKLETS, false},
        {DUN_SETTING_MaximumBlockletLength, 65536, DUN_SETTINGS_COMPARE_BLOCKLETS, false},
        {DUN_SETTING_CompressionFunction, 2, DUN_SETTINGS_COMPARE_ALL, false},
        {DUN_SETTING_CompressionFunction, 2, DUN_SETTINGS_COMPARE_CREATE_TIME, true},
        {DUN_SETTING_MinimumBlockletLength, 4096, DUN_SETTINGS_COMPARE_CREATE_TIME, false},
        {DUN_SETTING_ClusterHeaderCacheSize, 1048576, DUN_SETTINGS_COMPARE_NOT_RUN_TIME, true},
        {DUN_SETTING_CompressionFunction, 2, DUN_SETTINGS_COMPARE_NOT_RUN_TIME, false},
    };
    for (const Case &c : cases) {
        Settings a = new_settings();
        Settings b = new_settings();
        dun_settings_set_integer(b.get(), c.id, c.value);
        // 999 lies outside the table, so a comparison that reports a difference without filling in
        // the id is caught. The id is checked only for unequal objects, and callers should not
        // rely on it otherwise.
        uint64_t id = 999;
        EXPECT_EQ(dun_settings_compare(a.get(), b.get(), c.mode, &id), c.equal) << c.id << " mode " << c.mode;
        if (!c.equal) {
            EXPECT_EQ(id, c.id);
        }
    }
}

TEST(SettingsCompare, CopyMakesAnEqualObject) {
    Settings a = new_settings();
    Settings b = new_settings();
    // An integer, a text and an upgrade are all changed before the copy, so it has to carry both
    // kinds of entry and also the fields kept outside the table.
    dun_settings_set_integer(a.get(), DUN_SETTING_MaxDisk, 12345);
    ASSERT_FALSE(Error(dun_settings_set_string(a.get(), DUN_SETTING_INIFilePath, "/etc/x.ini")));
    dun_settings_upgrade(a.get(), nullptr, 130, 18);
    // The source comes first and the destination second. Swapping them would overwrite the changed
    // object with defaults, and the comparisons below would still find the two equal.
    dun_settings_copy(a.get(), b.get());
    uint64_t id = 0;
    EXPECT_TRUE(dun_settings_compare(a.get(), b.get(), DUN_SETTINGS_COMPARE_ALL, &id)) << id;
    // The repository id is different in two new objects, so equality here shows that the copy
    // takes over the identity too. The result is the same repository and not a new one with the
    // same settings.
    EXPECT_EQ(dun_settings_get_repository_id(a.get()), dun_settings_get_repository_id(b.get()));
    EXPECT_EQ(dun_settings_get_header_value(a.get()), dun_settings_get_header_value(b.get()));
    EXPECT_EQ(dun_settings_get_upgraded_revision(a.get()), dun_settings_get_upgraded_revision(b.get()));
}

TEST(SettingsCompare, ChangeLog) {
    CapturedLog log;
    Settings before = new_settings();
    Settings after = new_settings();
    dun_settings_set_integer(after.get(), DUN_SETTING_CompressionFunction, 2);
    dun_settings_set_integer(after.get(), DUN_SETTING_MaxDisk, 1073741824);
    ASSERT_FALSE(Error(dun_settings_set_string(after.get(), DUN_SETTING_INIFilePath, "/a\"b")));
    // The old object comes first, since the messages read "from" the first "to" the second. A
    // summary with the count precedes one line for each changed setting.
    dun_settings_log_changes(before.get(), after.get(), log.get());
    std::vector<std::string> lines;
    for (const auto &line : log.lines()) lines.push_back(line.text);
    // Values are logged in the vocabulary that users type: 7 and 2 appear as LZJB and GZip, 0 as
    // Unlimited and 1073741824 as 1G. Texts are quoted, and a quote inside one gets a backslash,
    // so /a"b cannot be mistaken for the end of the value.
    EXPECT_EQ(lines, (std::vector<std::string>{"Changed 3 repository settings.",
                                               "CompressionFunction has changed from LZJB to GZip.",
                                               "MaxDisk has changed from Unlimited to 1G.",
                                               "INIFilePath has changed from \"\" to \"/a\\\"b\"."}));
}

// ---------------------------------------------------------------------------------------
// The text vocabulary

struct VocabularyCase {
    uint32_t id;
    const char *text;
    int64_t value;
    const char *shown;   // the value's text form
};

// Each case goes from text to value and from value to text. The two texts may differ, since input
// ignores case while output uses one fixed spelling: "SHA1" is shown as "sha1" and "512k" as
// "512K".
TEST(SettingsVocabulary, RoundTrips) {
    // Size suffixes are powers of 1024, so 64K is 65536, and a size such as 1000 that is no whole
    // multiple stays a plain number. "Unlimited" is 0 for MaxDisk but -1 for settings such as
    // BLOBBudgetReadCount, so the number behind a word depends on the setting. Lists become bit
    // masks: two budget operations give 5, and they are shown in a fixed order, not in the order
    // typed. Spaces around a comma are accepted.
    const VocabularyCase cases[] = {
        {DUN_SETTING_MinimumBlockletLength, "64K", 65536, "64K"},
        {DUN_SETTING_IndexCycleWriteCacheSize_, "512k", 524288, "512K"},
        {DUN_SETTING_ClusterBodySize, "1000", 1000, "1000"},
        {DUN_SETTING_MaxDisk, "Unlimited", 0, "Unlimited"},
        {DUN_SETTING_MaxDisk, "2T", int64_t{2} << 40, "2T"},
        {DUN_SETTING_ReferenceCounting_, "Enabled", 1, "Enabled"},
        {DUN_SETTING_DirectIO, "disabled", 0, "Disabled"},
        {DUN_SETTING_BLOBBudgetReadCount, "unlimited", -1, "Unlimited"},
        {DUN_SETTING_StoreMaximumBLOBsToExamine, "Unlimited", -1, "Unlimited"},
        {DUN_SETTING_ClusterBodyQuarantineEventsLimit, "Unlimited", -1, "Unlimited"},
        {DUN_SETTING_S3RequestRetryCount, "Infinite", -1, "Infinite"},
        {DUN_SETTING_DuplicateThreshold, "Disabled", 0, "Disabled"},
        {DUN_SETTING_DuplicateThreshold, "12", 12, "12"},
        {DUN_SETTING_BitmapSize_, "Disabled", 0, "Disabled"},
        {DUN_SETTING_BlockletParser, "veza5", 5, "Veza5"},
        {DUN_SETTING_CompressionFunction, "gzip", 2, "GZip"},
        {DUN_SETTING_HashFunction, "SHA1", 1, "sha1"},
        {DUN_SETTING_HashFunction, "sha256", 11, "sha256"},
        {DUN_SETTING_BLOBTag, "hashofhashes", 1, "HashOfHashes"},
        {DUN_SETTING_BitmapCompressionFunction_, "Velk", 2, "Velk"},
        {DUN_SETTING_IndexCacheMode, "memory", 2, "Memory"},
        {DUN_SETTING_IndexSiftMethod_, "LRU", 6, "LRU"},
        {DUN_SETTING_PoolType_, "analysis", 1, "Analysis"},
        {DUN_SETTING_ClusterCacheAgingAlgorithm_, "lfu", 1, "LFU"},
        // No filter is registered in this program: nothing can be listed, so all ones shows as
        // "All" (the option text's own tests register filters).
        {DUN_SETTING_DisabledFilters, "None", -1, "All"},
        {DUN_SETTING_BLOBBudgetOperations, "IndexBucketReads,clusterheaderreads", 5,
         "ClusterHeaderReads,IndexBucketReads"},
        {DUN_SETTING_BLOBBudgetOperations, "Disabled", 0, "Disabled"},
        {DUN_SETTING_ScrubTypes, "clustersfast , BLOBsFast", 3, "ClustersFast,BLOBsFast"},
        {DUN_SETTING_ScrubTypes, "none", 0, "None"},
        {DUN_SETTING_ScrubInterval, "2h", 7200, "2h"},
        {DUN_SETTING_VerifyThreadCount, "-3", -3, "-3"},
    };
    for (const VocabularyCase &c : cases) {
        // 77 is not the expected value of any case, so a parse that reports success without
        // storing a result fails the check.
        int64_t value = 77;
        Error error(dun_settings_parse_value(c.id, c.text, &value));
        EXPECT_FALSE(error) << c.text << ": " << error.text();
        EXPECT_EQ(value, c.value) << c.text;
        // The text is made from the expected value and not from the parsed one, so a parsing
        // mistake does not also show up as a formatting failure.
        EXPECT_EQ(text_of(dun_settings_value_to_text(c.id, c.value)), c.shown) << c.text;
    }
}

// A failed parse must leave the output alone, because a caller may pass the address of the value
// currently in force. The cases also show that the grammar depends on the setting: "512K" is
// refused for DuplicateThreshold, which takes plain decimals, and "Unlimited" for an on/off
// setting.
TEST(SettingsVocabulary, BadTextsKeepTheValue) {
    struct Case {
        uint32_t id;
        const char *text;
        const char *message;
    };
    // "LZ" and "zip" fail in different ways: the first is a known compression function that is not
    // supported, the second is not known at all. A null message means only that the text has to be
    // refused, without fixing the wording.
    const Case cases[] = {
        {DUN_SETTING_DuplicateThreshold, "512K", "Bad decimal constant."},
        {DUN_SETTING_MinimumBlockletLength, "Enabled", nullptr},
        {DUN_SETTING_ReferenceCounting_, "Unlimited",
         "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReferenceCounting_\"."},
        {DUN_SETTING_HashFunction, "md4", "Unknown hash function."},
        {DUN_SETTING_BLOBTag, "Tag", "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
        {DUN_SETTING_PoolType_, "S3", "Pool type must be one of \"Normal\" or \"Analysis\"."},
        {DUN_SETTING_CompressionFunction, "LZ", "Unsupported compression function \"LZ\"."},
        {DUN_SETTING_CompressionFunction, "zip", "Unknown compression function."},
        {DUN_SETTING_BlockletParser, "Other", "Unknown blocklet parser."},
        {DUN_SETTING_ClusterCacheAgingAlgorithm_, "MRU", "Invalid cluster cache aging algorithm"},
        {DUN_SETTING_ClusterHeaderVersion_, "2", "ClusterHeaderVersion_ is not a run time setting."},
        {DUN_SETTING_BLOBBudgetOperations, "Reads",
         "\"Reads\" is not the name of an operation which can be budgeted."},
        {DUN_SETTING_ScrubTypes, "ClustersFast,", "Missing verify scrub type after ',' in \"ClustersFast,\"."},
        {DUN_SETTING_DisabledFilters, "tar", "Unknown ISV Filter option \"tar\"."},
    };
    for (const Case &c : cases) {
        int64_t value = 77;
        Error error(dun_settings_parse_value(c.id, c.text, &value));
        // This has to be an ASSERT, since back() on an empty list of entries below would be
        // undefined behaviour. Its failure ends the test, so later cases are not tried.
        ASSERT_TRUE(error) << c.text;
        if (c.message != nullptr) {
            // Only the last entry is compared, which is the outermost one. Inner causes may come
            // before it.
            EXPECT_EQ(error.entries().back(), c.message) << c.text;
        }
        EXPECT_EQ(value, 77) << c.text;
    }
}

TEST(SettingsVocabulary, DeprecatedSettingsOnlyWarn) {
    // The captured system log is shared by the whole program, so lines left by earlier tests have
    // to be dropped before the count below can be exactly one.
    trelmoor_test::clear_syslog();
    int64_t value = 77;
    EXPECT_FALSE(Error(dun_settings_parse_value(DUN_SETTING_VerifyLastSize_, "5", &value)));
    // Parsing a deprecated setting succeeds but stores nothing. A caller that goes on to use the
    // value must have initialised it, because success alone does not mean it was written.
    EXPECT_EQ(value, 77);
    const auto lines = trelmoor_test::captured_syslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_WARNING);
    EXPECT_EQ(lines[0].text, "The VerifyLastSize_ setting has been deprecated. The setting no longer has an effect.");
    // VerifyLastSize_ has no text form and gives null, not an empty string, so a caller has to
    // check the pointer before printing it.
    EXPECT_EQ(dun_settings_value_to_text(DUN_SETTING_VerifyLastSize_, 5), nullptr);
    EXPECT_EQ(text_of(dun_settings_value_to_text(DUN_SETTING_DeadlockDetection_, 1)), "Enabled");
}

// ---------------------------------------------------------------------------------------
// Verification

TEST(SettingsVerify, DefaultsPass) {
    Settings s = new_settings();
    uint64_t id = 0;
    EXPECT_FALSE(Error(dun_settings_verify_all(s.get(), &id)));
    // On success the id is left at the number of rows, one past the last valid id. It must not be
    // used as an index before the error has been checked.
    EXPECT_EQ(id, 196u);
}

// One raw write to a row, given by number. The value need not be valid, since the verification
// tests exist to find out how bad ones are judged.
struct Change {
    uint32_t id;
    int64_t value;
};

struct VerifyCase {
    const char *name;
    std::vector<Change> changes;   // written straight into the entries, as a file could
    // The row whose rule is run. It often differs from the changed rows, because a rule may read
    // other settings: changing row 93 can make row 79 fail.
    uint32_t verified;
    std::vector<std::string> entries;   // empty: passes
};

// Rules that relate a value to other settings or to a multiple. Some sit right at the limit: a
// mean of 32705 is 63 below the maximum of 32768, one short of the required 64. A target of 95
// with a tolerance of 5 makes exactly 100% and passes, while 91 with 10 makes 101 and is refused.
// A tree of depth 1 and furcation 256 has 256 places, too few for 4294967295 clusters.
std::vector<VerifyCase> verify_cases() {
    // Two cases have a zero in the row from which the limit is derived. With row 93 at 0 the
    // minimum index size would have to be a multiple of 0, and with row 76 at 0 the batch would
    // have to lie between 1 and 0. Both must give an ordinary refusal, without a division by zero
    // and without letting the value through. The maximum of 200000 shows a limit that depends on
    // another row: it passes with the default parser, but parser 6 allows no more than 100K.
    return {
        {"hash function 3", {{6, 3}}, 6, {"Unknown hash function."}},
        {"hash function 11", {{6, 11}}, 6, {}},
        {"index cycle 600000", {{93, 600000}}, 93, {"The index cycle size must be a multiple of 512K."}},
        {"maximum 200000 with Veza5", {{4, 200000}}, 4, {}},
        {"maximum 200000 with MD5", {{1, 6}, {4, 200000}}, 4,
         {"The maximum blocklet length must be less than or equal to 100K."}},
        {"lengths with the fixed parser", {{1, 0}}, 2, {"Internal reference #E76FAF86.", "Unknown blocklet parser."}},
        {"mean too close to the maximum", {{3, 32768 - 63}}, 3,
         {"The maximum blocklet length must be at least 64 bytes greater than the mean blocklet length."}},
        {"index max size 0", {{20, 0}}, 20, {}},
        {"index max size one cycle", {{20, 524288}, {93, 524288}}, 20, {}},
        {"index max size with duplication", {{20, 524288}, {45, 2}}, 20,
         {"You cannot use both a maximum index size and enable blocklet duplication."}},
        {"tree too small", {{31, 1}, {30, 256}, {60, 4294967295}}, 31,
         {"The cluster tree depth and furcation do not create a large enough tree (256) to hold the maximum number "
          "of clusters (4294967295)."}},
        {"tree depth 4", {{31, 4}}, 31, {}},
        {"index frequency 48", {{105, 48}}, 105, {"The blocklet index frequency must be a power of 2."}},
        {"index frequency 64", {{105, 64}}, 105, {}},
        {"block transfer 1000", {{53, 1000}}, 53,
         {"The value 1000 is not a multiple of 512 between 512 and 256K.", "Optimum block transfer size is not valid."}},
        {"cluster runs", {{70, 1}}, 70,
         {"Cluster blocklet runs are not supported. Cannot open a dunmere that has the ClusterRunSize setting enabled "
          "or MaxClusterRunSize greater than zero."}},
        {"deprecated value", {{17, -5}}, 17, {}},
        {"deduplicate without duplicate", {{46, 5}}, 46,
         {"Deduplicate threshold must be disabled if duplicate threshold is."}},
        {"thresholds crossed", {{132, 2147483648}}, 131,
         {"Cluster header critical space threshold must be lower than the cluster header low space threshold.",
          "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold settings is "
          "invalid."}},
        {"cycles per run with one file", {{103, 2}}, 104,
         {"The cluster header file blocks per run and index file cycles per run settings may only be larger than one "
          "if the corresponding file count is also larger than one."}},
        {"reuse threshold beyond a small block", {{94, 17}}, 97,
         {"The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
          "clusters), which is 8."}},
        {"repair batch with no block size", {{76, 0}}, 175, {"BLOBTreeRepairBatchBlocks must be a value between 1 and 0."}},
        {"minimum index size with no cycle size", {{93, 0}}, 79, {"The minimum index size must be a multiple of 0."}},
        {"quarantine quota above 100T", {{155, -1}}, 155,
         {"ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."}},
        {"sub-trees 0", {{165, 0}}, 165, {"BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."}},
        {"retry count -2", {{185, -2}}, 185, {"S3RequestRetryCount must be a non-negative value or \"Infinite\"."}},
        {"budget mask 8", {{110, 8}}, 110, {"The BLOB budget mask has invalid bits set."}},
        {"scrub types 4", {{160, 4}}, 160, {"The verify scrub type is invalid."}},
        {"compact target 95 with tolerance 5", {{77, 95}, {78, 5}}, 78, {}},
        {"compact target 95 with tolerance 10", {{77, 95}, {78, 10}}, 78,
         {"The compact index target size plus its tolerance must be no more than 100%."}},
        {"compact target 91 with tolerance 10", {{77, 91}, {78, 10}}, 78,
         {"The compact index target size plus its tolerance must be no more than 100%."}},
        {"compact clusters without reuse", {{57, 0}}, 156,
         {"StoreCompactClusters cannot be enabled with cluster reuse disabled."}},
    };
}

TEST(SettingsVerify, RulesAndMessages) {
    for (const VerifyCase &c : verify_cases()) {
        Settings s = new_settings();
        // The entry is written directly because dun_settings_set_integer ignores deprecated rows.
        // Through it, the case that puts -5 into row 17 would pass without ever having stored the
        // value.
        for (const Change &change : c.changes) dun_setting_set_integer(dun_settings_entry(s.get(), change.id), change.value);
        Error error(dun_settings_verify(s.get(), c.verified));
        // The whole list is compared, so a missing, extra or reordered entry fails too. For a case
        // that should pass, both lists are empty.
        EXPECT_EQ(error.entries(), c.entries) << c.name;
        if (error) {
            // Refusals by verification share code 9, unlike the code 8 given for a text that is
            // too long.
            EXPECT_EQ(error.code(), 9) << c.name;
        }
    }
}

// The settings whose rule is a range: each passes at both ends and is refused just outside
// them with its own message (`above` where a value above the range has a message of its own).
// `also` is a value outside the range that passes as well ("Disabled" or "Unlimited").
struct RangeCase {
    uint32_t id;
    int64_t low;
    int64_t high;
    const char *below;
    // The default initialisers let a row stop after `below`. A row that needs only `also` has to
    // give a null pointer here first, as row 45 does.
    const char *above = nullptr;
    std::optional<int64_t> also = std::nullopt;
};

std::vector<RangeCase> range_cases() {
    // Held in 64 bits so that the test can step one past it: 4294967296 must reach the rule as
    // that number and not wrap to 0.
    constexpr int64_t kU32 = 4294967295;
    // An upper end of INT64_MAX means that nothing larger can be stored, so the test makes no
    // attempt above it.
    constexpr int64_t kMax = INT64_MAX;
    // These messages are shared by several rows and do not name the setting that failed. A change
    // to one of them therefore affects more than one row of the table below.
    constexpr const char *kFileCount = "The cluster header and index file count must be at least 1 and no more than 255.";
    constexpr const char *kFileGrowth =
        "The cluster header and index file growth must be at least 0 and no more than 9223372036854775807.";
    constexpr const char *kBudgetCount = "The BLOB budget read and write counts must either be \"Unlimited\", or be at least "
                                         "0 and less than or equal to 9223372036854775807.";
    constexpr const char *kRuns = "Cluster blocklet runs are not supported. Cannot open a dunmere that has the ClusterRunSize "
                                  "setting enabled or MaxClusterRunSize greater than zero.";
    constexpr const char *kQueueThreads = "The number of cluster queue write threads must be between 1 and 128.";
    // Where -1 is the low end, as in row 140, "Unlimited" is simply part of the range. Rows 112
    // and 113 start at 0 and list -1 under `also`. Some messages quote the rejected value, such as
    // -1 and 4294967296 in row 125 and 0 in row 181, so moving a bound means changing the text
    // with it. Rows 70 and 127 accept only 0.
    return {
        {7, 0, 2, "Unknown BLOB tag algorithm."},
        {8, 0, 1, "Unknown reference counting mode."},
        {11, 1, 10, "Bitmap set bit count must be between 1 and 10."},
        {13, 0, 4, "Unknown index cache mode."},
        {15, 5, 95, "The minimum index cycle split threshold must be betweeen 5 and 95."},
        {19, 1024, 524288, "The index cycle write cache must be at least 1K.",
         "The index cycle write cache must be less than or equal to 512K."},
        {21, 1, 6, "Unknown index sift method."},
        {22, 1, 100, "The index sift strength must be between 1 and 100."},
        {24, 50, 100, "Cluster fat blocklet percent must be between 50 and 100."},
        {25, 1048576, kMax, "The cluster header cache size must be at least 1M."},
        {28, 1, 128, kQueueThreads},
        {30, 1, 65536, "Cluster tree furcation must be between 1 and 65536."},
        {34, 1, kMax, "The delete buffer size must be at least 1."},
        {37, 1, kMax, "The verify buffer size must be at least 1."},
        {41, 0, kMax, "Max disk parameter must be non-negative."},
        {42, 1, kMax, "Index mutex count must be at least 1."},
        {43, 0, kMax, "Index sweep count must be non-negative (zero disables)."},
        {44, 0, kMax, "Index sweep delay must be non-negative."},
        {45, 2, 1000000000, "Duplicate threshold must be between 2 and 1000000000.", nullptr, 0},
        {50, 1, kU32, "Blocklet tenure threshold must be between 1 and 4294967295."},
        {51, 0, 1, "Unknown pool type."},
        {52, 0, 1, "Unknown Direct I/O mode."},
        {54, 1, kMax, "The blocklet buffer size must be at least 1."},
        {57, 0, 1, "Unknown cluster reuse setting."},
        {59, 1, kU32, "BLOB tenure threshold must be between 1 and 4294967295."},
        {60, 1, kU32, "Max cluster count must be between 1 and 4294967295."},
        {63, 0, 1, "Automatic repopulate index must be either 0 (disabled) or 1 (enabled)."},
        {65, 10485760, kMax, "The replicate target buffer size must be at least 10M."},
        {69, 0, 1, "Invalid cache algorithm, must be \"LRU\" or \"LFU\"."},
        {70, 0, 0, kRuns},
        {71, 1, 32, "Verify thread count must be between 1 and 32."},
        {73, 1024, 1073741824, "The BLOB index B+ node size must be between 1024 and 1G."},
        {74, 10, kU32, "The BLOB index B+ tree internal node cache size must be at least 10 and no more than 4294967295."},
        {75, 3, kU32, "The BLOB index B+ tree leaf node cache size must be at least 3 and no more than 4294967295."},
        {77, 85, 95, "The compact index target size must be at least 85 and no more than 95."},
        {80, 0, 1, "Unknown index load background setting."},
        {81, 1, 255, kFileCount},
        {82, 0, kMax, kFileGrowth},
        {83, 1, 255, kFileCount},
        {84, 0, kMax, kFileGrowth},
        {85, 0, 1, "Unknown index disk cache setting."},
        {87, 10240, 1048576, "The journal file size must be at least 10240 and no more than 1048576."},
        {88, 1024, 536870912,
         "The index cycle bitmap size must be at least 1024 and no more than 536870912, or \"Disabled\".", nullptr, 0},
        {91, 1, 128, "The cluster allocate batch count must be at least 1 and no more than 128."},
        {94, 17, 262144, "The cluster table block size must be at least 17 bytes and less than 262145."},
        {95, 1, 100, "The cluster table flush percentage must be at least 1% and less than or equal to 100%."},
        {106, 1, 128, kQueueThreads},
        {107, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash."},
        {111, 16384, kMax, "The BLOB budget window size must be at least 16384 and less than or equal to 9223372036854775807."},
        {112, 0, kMax, kBudgetCount, nullptr, -1},
        {113, 0, kMax, kBudgetCount, nullptr, -1},
        {120, 1, 32768, "The menu count must be between 1 and 32768."},
        {121, 1, 32, "The pending menu count must be between 1 and 32."},
        {125, 0, kU32, "BLOB index data growth blocks must not be less than zero, value is -1.",
         "BLOB index data growth blocks must be no more than 4294967295, value is 4294967296."},
        {126, 0, kU32, "BLOB index data free list preferred blocks must not be less than zero, value is -1.",
         "BLOB index data free list preferred blocks must be no more than 4294967295, value is 4294967296."},
        {127, 0, 0, kRuns},
        {128, 1, 2, "Unsupported cluster header version."},
        {130, 105, 500, "Cluster header ratio must be between 105 and 500."},
        {135, 512, 2048, "Cluster header log round up size must be between 512 and 2048."},
        {136, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking."},
        {137, 0, kMax, kFileGrowth},
        {139, 0, 1, "Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\"."},
        {140, -1, kMax, "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""},
        {141, 0, 1, "Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\"."},
        {142, 1, kU32, "CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than 4294967295."},
        {144, INT64_MIN, kU32, "The must filter skip length must be most 4294967295."},
        {149, 1048576, kMax, "The reference count verify buffer size must be between 1048576 and 9223372036854775807."},
        {150, 1, 32, "Compact thread count must be between 1 and 32."},
        {153, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReplicateDeferBlobTreeFlush\"."},
        {154, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"StoreBlobReferenceCountsInHeap\"."},
        {155, 0, 109951162777600, "ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."},
        {157, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"UpdateReplicatedBlobReferenceCounts\"."},
        {158, 1, kMax, "The number of work queue threads must be between 1 and 9223372036854775807."},
        {159, 0, 100, "Work queue throttle percent must be between 0 and 100."},
        {161, 1, kU32, "Verify scrub clusters interval must be between 1 and 4294967295."},
        {162, 0, kMax, "RetrieveStreamRequestLimit must be a non-negative value."},
        {163, 0, kMax, "Verify BLOBs thread count must be between 0 and 9223372036854775807."},
        {164, 1, kMax, "Verify BLOBs batch size must be between 1 and 9223372036854775807."},
        {165, 1, kU32, "BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."},
        {166, -1, kMax, "RetrieveStreamNetworkBufferSize must be a non-negative value."},
        {167, 0, kMax, "DeferredBLOBStitchCount must be a positive value or \"Disabled\"."},
        {168, 0, kMax, "DeferredBLOBStitchSources must be a positive value or \"Disabled\"."},
        {169, 1, kMax, "Verify references online batch size must be greater than 0."},
        {170, 1, kMax, "VerifyBlockletsThreadCount must be between 1 and 9223372036854775807."},
        {171, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"CompactBlockletsWithSuspectReferences\"."},
        {172, 1, kU32, "ClusterQueueMaxHeaderAppendBatch must be between 1 and 4294967295."},
        {173, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"FileAffinities\"."},
        {174, 0, kMax, "CachedBLOBStitchSources must be a positive value or \"Disabled\"."},
        {181, 1, kMax, "S3RequestTimeout value 0, must be greater than 0."},
        {185, -1, kMax, "S3RequestRetryCount must be a non-negative value or \"Infinite\"."},
        {187, 1, 1000, "Cluster header log base rewrite ratio must be between 1 and 1000."},
        {188, 1, 10, "Cluster header log low space grades must be between 1 and 10."},
        {189, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"BLOBBudgetReplication\"."},
        {190, -1, kMax, "ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\"."},
        {191, 1, kMax, "Liberate cluster count must be a positive integer."},
        {192, 1, kMax, "BLOB tree defragmentation thread count must be a positive integer."},
        {193, 1, kMax, "Liberate flush count must be a positive integer."},
        {194, 0, kMax, "Liberate BLOB buffer size must be a positive integer or \"Disabled\"."},
        {195, 0, 1, "Expecting either \"Enabled\" or \"Disabled\" for setting \"ClusterCacheIndexMode\"."},
    };
}

TEST(SettingsVerify, EveryRangeAtItsBounds) {
    // Each probe gets its own object with defaults in the other rows, so only the value under test
    // can cause a refusal. The object is gone when the function returns, and the error that is
    // handed back outlives it.
    auto verified = [](uint32_t id, int64_t value) {
        Settings s = new_settings();
        dun_setting_set_integer(dun_settings_entry(s.get(), id), value);
        return Error(dun_settings_verify(s.get(), id));
    };
    for (const RangeCase &c : range_cases()) {
        const std::string name = dun_settings_get_name(c.id);
        EXPECT_FALSE(verified(c.id, c.low)) << name << " at " << c.low;
        EXPECT_FALSE(verified(c.id, c.high)) << name << " at " << c.high;
        if (c.also) {
            EXPECT_FALSE(verified(c.id, *c.also)) << name << " at " << *c.also;
        }
        // One below INT64_MIN would overflow, which is undefined for signed integers, so a row
        // open at the low end, such as 144, gets no lower probe.
        if (c.low != INT64_MIN) {
            // Steps over the special value when it sits directly below the range. Row 112 starts
            // at 0 and also accepts -1, so the probe is -2. Row 45 starts at 2 and also accepts 0,
            // so the usual probe of 1 is right. An empty `also` compares unequal to any number and
            // leaves the probe at one below.
            const int64_t below = c.also == c.low - 1 ? c.low - 2 : c.low - 1;
            Error error = verified(c.id, below);
            EXPECT_EQ(error.code(), 9) << name << " at " << below;
            EXPECT_EQ(error.entries(), std::vector<std::string>{c.below}) << name << " at " << below;
        }
        // The same guard at the other end, since INT64_MAX + 1 cannot be represented.
        if (c.high != INT64_MAX) {
            Error error = verified(c.id, c.high + 1);
            EXPECT_EQ(error.code(), 9) << name << " at " << c.high + 1;
            // The message for a value that is too high falls back to the one for a value that is
            // too low when the row gives no separate text.
            EXPECT_EQ(error.entries(), std::vector<std::string>{c.above != nullptr ? c.above : c.below})
                << name << " at " << c.high + 1;
        }
    }
}

// A damaged settings file can carry any value in any integer row. Every rule, reading its own
// row or another's, answers for the extremes without overflowing (the sanitizer stops the test
// where one would), and a bound that another row's extreme value makes too large to compute
// refuses rather than letting the value through.
TEST(SettingsVerify, ExtremeValuesAFileCanCarryAreJudgedWithoutOverflow) {
    for (uint32_t changed = 0; changed < DUN_SETTINGS_COUNT; ++changed) {
        // A default string marks a text row, which has no integer to damage.
        if (dun_settings_definitions[changed].string_default != nullptr) continue;
        for (const int64_t extreme : {INT64_MIN, INT64_MAX}) {
            Settings s = new_settings();
            dun_setting_set_integer(dun_settings_entry(s.get(), changed), extreme);
            // The result is dropped on purpose: either answer is acceptable here, and only the
            // arithmetic on the way to it is being tested. All rules are run for each damaged row
            // because a rule may compute its bound from another row.
            for (uint32_t id = 0; id < DUN_SETTINGS_COUNT; ++id) Error(dun_settings_verify(s.get(), id));
        }
    }
    // Here the answer itself matters, because a bound that wrapped round would become small or
    // negative and let a bad value pass. Three blocklets of INT64_MAX / 2, for example, need more
    // than INT64_MAX, so no buffer size can satisfy that rule and even INT64_MAX - 1 must be
    // refused.
    const struct {
        const char *name;
        Change change;   // the extreme value
        Change verified;   // a value that passes with the defaults
    } refused[] = {
        {"room for two cluster bodies of the largest size", {23, INT64_MAX}, {26, INT64_MAX - 1}},
        {"a queue for two cluster bodies of the largest size", {23, INT64_MAX}, {27, INT64_MAX - 1}},
        {"a store buffer for three of the longest blocklets", {4, INT64_MAX / 2}, {36, INT64_MAX - 1}},
        {"a replicate buffer above the largest retrieve buffer", {151, INT64_MAX}, {64, INT64_MAX - 1}},
        {"a mean above the largest minimum", {2, INT64_MAX}, {3, 16384}},
        {"a mean below the smallest maximum", {4, INT64_MIN}, {3, 16384}},
    };
    for (const auto &c : refused) {
        Settings s = new_settings();
        dun_setting_set_integer(dun_settings_entry(s.get(), c.verified.id), c.verified.value);
        // The value has to pass while the other row still holds its default. Without this step,
        // the refusal below could come from the value itself and would prove nothing about the
        // extreme bound.
        EXPECT_FALSE(Error(dun_settings_verify(s.get(), c.verified.id))) << c.name;
        dun_setting_set_integer(dun_settings_entry(s.get(), c.change.id), c.change.value);
        Error error(dun_settings_verify(s.get(), c.verified.id));
        EXPECT_TRUE(error) << c.name;
        // The code is read only when there is an error, since EXPECT_TRUE lets the test carry on
        // after a failure.
        if (error) {
            EXPECT_EQ(error.code(), 9) << c.name;
        }
    }
}

TEST(SettingsVerify, VerifyAllStopsAtTheFirstFailure) {
    Settings s = new_settings();
    // The setters do not judge a value, so 4 is stored and only verification refuses it. Two rows
    // are made bad to show where the walk stops.
    dun_settings_set_integer(s.get(), DUN_SETTING_HashFunction, 4);
    dun_settings_set_integer(s.get(), DUN_SETTING_BLOBTag, 5);
    uint64_t id = 0;
    Error error(dun_settings_verify_all(s.get(), &id));
    // Rows are checked in id order, so the hash function in row 6 is reported and the tag in row 7
    // is never reached. The id names the failing row, and the error holds that row's entry alone.
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Unknown hash function."}));
}

TEST(SettingsVerify, TextSettings) {
    Settings s = new_settings();
    // Storing the text succeeds, and it is verification that objects to it, because the pool type
    // is still at its default.
    ASSERT_FALSE(Error(dun_settings_set_string(s.get(), DUN_SETTING_S3Bucket, "bucket")));
    Error error(dun_settings_verify(s.get(), DUN_SETTING_S3Bucket));
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"S3 settings must not be set unless PoolType is set to \"S3\"."}));
    ASSERT_FALSE(Error(dun_settings_set_string(s.get(), DUN_SETTING_INIFilePath, "/etc/dunmere.ini")));
    // The S3 bucket set above is still refused, but this call judges only the one row it is given.
    // A clear answer for one setting says nothing about the object as a whole.
    EXPECT_FALSE(Error(dun_settings_verify(s.get(), DUN_SETTING_INIFilePath)));
}

TEST(SettingsVerify, SubTreesMayOnlyRise) {
    // The rule needs two objects, since verifying a single one cannot tell whether a value has
    // been lowered. The current settings go first and the proposed ones second.
    Settings current = new_settings();
    Settings proposed = new_settings();
    dun_settings_set_integer(current.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 4);
    dun_settings_set_integer(proposed.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 2);
    Error lowered(dun_settings_verify_change(current.get(), proposed.get()));
    EXPECT_EQ(lowered.code(), 9);
    EXPECT_EQ(lowered.entries(),
              (std::vector<std::string>{"BLOBTreeMaximumSubTrees is currently set to 4. It cannot be set lower than this."}));
    // This is one more than fits in 32 bits. The lower end in the message below is the current
    // value, 4, and not the 1 that applies when the row is verified alone, so the allowed range
    // shrinks as the setting rises.
    dun_settings_set_integer(proposed.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 4294967296);
    Error too_high(dun_settings_verify_change(current.get(), proposed.get()));
    EXPECT_EQ(too_high.entries(),
              (std::vector<std::string>{"BLOBTreeMaximumSubTrees must be a value between 4 and 4294967295."}));
    // Going from 4 to 8 stays inside the range, so a raise is accepted.
    dun_settings_set_integer(proposed.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 8);
    EXPECT_FALSE(Error(dun_settings_verify_change(current.get(), proposed.get())));
}

TEST(SettingsVerify, CheckRange) {
    Settings s = new_settings();
    // The setting still holds its default of 7, which lies within 0 to 10 but above 5. The bounds
    // come from the caller and not from the table, and the message quotes them together with the
    // setting's name but leaves out the offending value.
    EXPECT_FALSE(Error(dun_settings_check_range(s.get(), DUN_SETTING_CompressionFunction, 0, 10)));
    Error error(dun_settings_check_range(s.get(), DUN_SETTING_CompressionFunction, 0, 5));
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"CompressionFunction setting must be between 0 and 5."}));
}

}  // namespace
}  // namespace dunmere_test
