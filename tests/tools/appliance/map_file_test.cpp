// A file's map on its own: every form the appliance has written reads as written, only the
// current form is written, and a map cut short, changed, of an unknown version or another
// file's is refused with the reason the start and a failed read give.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/tempdir.h"
#include "tools/appliance/map_file.h"

namespace {

using appliance::FileMap;
using appliance::MapRead;
using kestran::test::TempDir;

// The golden maps below end with the CRC-32 (zlib's crc32) of the lines before the end line.
struct ReadCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and hold only
    // letters, digits and underscores.
    const char *name;
    const char *text;
    // 0 stands for a text that has no "map" line at all.
    uint32_t version;
    // Each tag with the number of lines that name it. Tags are compared in upper case, so "hold
    // aaaa" and "hold AAAA" in the version 4 row add up to {"AAAA", 2}.
    std::map<std::string, uint32_t> held, unsure, replaced;
    // Extents and holes counted together: one of each in the version 2 row makes 2.
    size_t records;
    bool copy = false;
};
struct RefusalCase {
    const char *name;
    const char *text;
    // Foreign is for a sound map that names another file, Unreadable for a text that can't be
    // taken as a map.
    MapRead state;
    const char *problem;   // a part of the reason
};

// Reads the text as the map of "/piece"; `map` is filled beforehand to see what a read leaves.
MapRead read_text(const TempDir &dir, const char *text, FileMap &map, std::string &problem) {
    const std::string path = dir / "%2Fpiece.map";
    kestran::test::write_file(path, text);
    map = FileMap{};
    // No row's text holds this tag. A read that added to the map instead of replacing it would
    // fail the comparison after a good read and the emptiness check after a refused one.
    map.held["FF"] = 1;
    return appliance::map_file_read(path, map, problem, "/piece");
}

// Googletest builds a new fixture for every row, so each map is read from a directory of its own.
class MapFileRead : public ::testing::TestWithParam<ReadCase> {
protected:
    TempDir dir{"kestran-map-file"};
};
class MapFileRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    TempDir dir{"kestran-map-file"};
};

TEST_P(MapFileRead, ReadsEachFormAsWritten) {
    const ReadCase &c = GetParam();
    FileMap map;
    std::string problem;
    // Stops the row here on a refusal, as the fields below mean something only after a good read.
    ASSERT_EQ(read_text(dir, c.text, map, problem), MapRead::Read) << problem;
    EXPECT_EQ(map.version, c.version);
    EXPECT_EQ(map.held, c.held);
    EXPECT_EQ(map.unsure, c.unsure);
    EXPECT_EQ(map.replaced, c.replaced);
    EXPECT_EQ(map.extents.size(), c.records);
    EXPECT_EQ(map.copy, c.copy);
}

TEST_P(MapFileRefusal, RefusesWhatIsNoWholeMapOfItsFileAndSaysWhy) {
    const RefusalCase &c = GetParam();
    FileMap map;
    std::string problem;
    ASSERT_EQ(read_text(dir, c.text, map, problem), c.state) << problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // Holds for Foreign as well: a caller never gets the records of another file's map.
    EXPECT_TRUE(map.held.empty() && map.unsure.empty() && map.replaced.empty() && map.extents.empty())
        << "a refused map leaves nothing";
}

const std::map<std::string, uint32_t> kA{{"AAAA", 1}}, kB{{"BBBB", 1}};

// The rows show what each form allows. Without a "map" line there is no end line to check and a
// blank line is passed over; version 3 adds the doubts, version 4 the file line and version 5 the
// copy line, which stands even with no records.
INSTANTIATE_TEST_SUITE_P(
    Forms, MapFileRead,
    ::testing::Values(
        ReadCase{"before_versions", "hold aaaa\n\nextent 0 10 aaaa 0\nextent 10 5 AAAA 10\n", 0, {{"AAAA", 1}}, {}, {}, 2},
        ReadCase{"version_2", "map 2\nhold AAAA\nextent 0 10 AAAA 0\nhole 10 5\nend 1551d75b\n", 2, kA, {}, {}, 2},
        ReadCase{"version_3", "map 3\nunsure BBBB\nreplaced AAAA\nend 4d87e01e\n", 3, {}, kB, kA, 0},
        ReadCase{"version_4", "map 4\nfile /piece\nhold aaaa\nhold AAAA\nunsure BBBB\nextent 0 10 aaaa 7\nend 4d9e4056\n", 4,
                 {{"AAAA", 2}}, kB, {}, 1},
        ReadCase{"version_5_a_copy_of_no_bytes", "map 5\nfile /piece\ncopy\nend 62c6552b\n", 5, {}, {}, {}, 0, true}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// The reasons have an order. The version comes first: the version 1 row has no end line either,
// yet is refused for its version. The end line comes before the records: in "a_byte_changed" the
// extent of 101 bytes also runs into the hole at 100, but the reason is the end line.
constexpr const char *kNoRecord = "is no record", *kNoFile = "line 2 names no file",
                     *kUnknown = "a version this appliance does not know", *kChanged = "its end line does not match";

// A line is judged by the rules of its own version, so a hole without a "map" line, a doubt in
// version 2 or a copy line in version 4 is no record. Records must not overlap (0 to 10 against a
// hole from 5), be empty or pass the 64-bit range: 18446744073709551615 + 2 wraps to 1. Tags need
// whole bytes, so three hex digits are refused. The reason for another file's map gives the name
// unescaped.
INSTANTIATE_TEST_SUITE_P(
    Forms, MapFileRefusal,
    ::testing::Values(
        RefusalCase{"before_versions_no_hole", "hold AAAA\nhole 0 10\n", MapRead::Unreadable, "line 2 is no record"},
        RefusalCase{"before_versions_no_doubt", "unsure AAAA\n", MapRead::Unreadable, "line 1 is no record"},
        RefusalCase{"version_2_no_doubt", "map 2\nunsure BBBB\nreplaced AAAA\nend 4c321d03\n", MapRead::Unreadable,
                    "line 2 is no record"},
        RefusalCase{"version_2_no_blank_line", "map 2\nhold AAAA\n\nend 7b5ab720\n", MapRead::Unreadable,
                    "line 3 is no record"},
        RefusalCase{"version_4_without_its_file_line", "map 4\nhold AAAA\nend 0bcb5b06\n", MapRead::Unreadable, kNoFile},
        RefusalCase{"version_4_naming_nothing", "map 4\nend a9771f4f\n", MapRead::Unreadable, "it names no file"},
        RefusalCase{"version_4_a_relative_name", "map 4\nfile piece\nend 80165e60\n", MapRead::Unreadable, kNoFile},
        RefusalCase{"version_4_an_escape_cut_short", "map 4\nfile /a%2\nend 0d933650\n", MapRead::Unreadable, kNoFile},
        RefusalCase{"another_files", "map 4\nfile /a%20b%25c\nunsure BBBB\nreplaced AAAA\nend 0ec9d2cd\n",
                    MapRead::Foreign, "/a b%c"},
        RefusalCase{"a_later_version", "map 6\nfile /piece\nend 00000000\n", MapRead::Unreadable, kUnknown},
        RefusalCase{"version_4_no_copy_line", "map 4\nfile /piece\ncopy\nend b524d573\n", MapRead::Unreadable,
                    "line 3 is no record"},
        RefusalCase{"the_copy_line_twice", "map 5\nfile /piece\ncopy\ncopy\nend b9075c76\n", MapRead::Unreadable,
                    "line 4 is no record"},
        RefusalCase{"version_1", "map 1\nhold AAAA\n", MapRead::Unreadable, kUnknown},
        RefusalCase{"cut_short", "map 4\nfile /piece\nhold AAAA\nextent 0 100 AAAA 0\n", MapRead::Unreadable,
                    "cut short (no end line)"},
        RefusalCase{"a_byte_changed", "map 4\nfile /piece\nhold AAAA\nextent 0 101 AAAA 0\nhole 100 50\nend 1f558c1f\n",
                    MapRead::Unreadable, kChanged},
        RefusalCase{"a_line_after_the_end",
                    "map 4\nfile /piece\nhold AAAA\nextent 0 100 AAAA 0\nhole 100 50\nend 1f558c1f\nhold AAAA\n",
                    MapRead::Unreadable, kChanged},
        RefusalCase{"records_overlapping", "map 4\nfile /piece\nhold AAAA\nextent 0 10 AAAA 0\nhole 5 10\nend a3a21132\n",
                    MapRead::Unreadable, "line 5 is no record"},
        RefusalCase{"an_empty_record", "map 4\nfile /piece\nhold AAAA\nextent 0 0 AAAA 0\nend 53232fff\n",
                    MapRead::Unreadable, kNoRecord},
        RefusalCase{"a_record_wrapping_around",
                    "map 4\nfile /piece\nhold AAAA\nextent 18446744073709551615 2 AAAA 0\nend c6052280\n",
                    MapRead::Unreadable, kNoRecord},
        RefusalCase{"half_a_byte_of_tag", "map 4\nfile /piece\nhold AAA\nend d43a8062\n", MapRead::Unreadable,
                    "line 3 is no record"},
        RefusalCase{"an_extent_short_of_a_word", "map 4\nfile /piece\nhold AAAA\nextent 0 10 AAAA\nend 4de07c25\n",
                    MapRead::Unreadable, "line 4 is no record"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// The current form is what is written, whatever form was read; it reads back as written, for
// its own file only unless read for any file (a released map).
TEST(MapFile, WritesTheCurrentFormWholeAndReadsItBack) {
    TempDir dir("kestran-map-file");
    FileMap map;
    // An old version in the map must not reach the text, which starts with "map 5" all the same.
    map.version = 2;
    map.held["AAAA"] = 1;
    map.extents[0] = {0, 100, "AAAA", 0};
    // An empty tag makes the record a hole, written as "hole 100 50" without tag or last number.
    map.extents[100] = {100, 50, "", 0};
    EXPECT_EQ(appliance::map_file_text(map, "/piece"),
              "map 5\nfile /piece\nhold AAAA\nextent 0 100 AAAA 0\nhole 100 50\nend 02c09fc8\n");
    FileMap doubts;
    doubts.unsure["BBBB"] = 1;
    doubts.replaced["AAAA"] = 1;
    // The '%' has to be escaped too, or a name that holds "%20" itself would read back with a
    // blank.
    EXPECT_EQ(appliance::map_file_text(doubts, "/a b%c"),
              "map 5\nfile /a%20b%25c\nunsure BBBB\nreplaced AAAA\nend 24e1eaaf\n")
        << "blanks and '%' escaped in the file line";
    FileMap empty_copy;
    empty_copy.copy = true;
    EXPECT_EQ(appliance::map_file_text(empty_copy, "/piece"), "map 5\nfile /piece\ncopy\nend 62c6552b\n")
        << "the prior of a committed copy of no bytes";

    const std::string path = dir / "written.map";
    kestran::test::write_file(path, "an older map in its place\n");
    // The newline in the name would split the file line if it were written as it is. The literal
    // is in two pieces because "\xa9" followed by "ce" would be taken as one longer hex escape.
    ASSERT_EQ(appliance::map_file_write(path, map, "/dir/p\xc3\xa9" "ce\n"), 0);
    // The temporary name beside the map must be gone once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    FileMap back;
    std::string problem;
    ASSERT_EQ(appliance::map_file_read(path, back, problem, "/dir/p\xc3\xa9" "ce\n"), MapRead::Read) << problem;
    EXPECT_EQ(back.version, appliance::kMapVersion);
    EXPECT_EQ(back.held, map.held);
    ASSERT_EQ(back.extents.size(), 2u);
    EXPECT_EQ(back.extents.at(100).tag, "");
    // The last record starts at 100 and is 50 long; a hole counts towards the end like an extent.
    EXPECT_EQ(back.end(), 150u);
    EXPECT_EQ(appliance::map_file_read(path, back, problem, "/dir/other"), MapRead::Foreign);
    // With no file name given the file line is not compared, so the map just refused as Foreign is
    // read.
    EXPECT_EQ(appliance::map_file_read(path, back, problem), MapRead::Read) << "read for any file";

    EXPECT_EQ(appliance::map_file_read(dir / "none.map", back, problem), MapRead::Missing);
    std::filesystem::create_directory(dir / "a directory.map");
    // A path that exists but can't be read must not pass for Missing, which would look like a file
    // without a map.
    EXPECT_EQ(appliance::map_file_read(dir / "a directory.map", back, problem), MapRead::Unreadable);
    // The write doesn't create the directory; it reports the failure by a result other than 0.
    EXPECT_NE(appliance::map_file_write(dir / "no such directory/x.map", map, "/x"), 0);
}

}  // namespace
