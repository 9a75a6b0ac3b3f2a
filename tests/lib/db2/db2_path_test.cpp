// Object naming: directories, lookup patterns, overrides by action, type codes both ways,
// and reading stored names back into query records.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inc/db2/db2_marker.h"
#include "inc/db2/db2_options.h"
#include "inc/db2/db2_path.h"
#include "tests/lib/db2/db2_info_record.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::Db2InfoRecord;
using kestran::test::ScopedEnv;
using kestran::test::TempDir;
using kestran::test::TempHome;

// Checks how a Db2 record and the option overrides become the directory, file names and lookup
// patterns of a stored object, and how a stored name is turned back into a query record. The
// fixture tests start from a default record, change a few fields, and build a path from it; bad
// input shows as an exception from that construction, so the text of the exception is what they
// compare. Lookup patterns and directories are then read from the finished path. The tests named
// ReadBackup go the other way, over raw storage filled with a known byte so that a field left
// unwritten can be told from one that was set.
class PathTest : public ::testing::Test {
protected:
    // No test here writes none.conf in this directory, so the overrides a test exercises are the
    // ones it passes in extra.
    TempHome home{"kestran-path"};

    // Builds the vendor options text, a config file reference followed by comma-separated
    // settings, such as "@<home>/none.conf,BACKUP_TYPE_OVERRIDE=DEFAULT". The text is a local that
    // dies on return, so the Options object must have taken what it needs in its constructor. The
    // length is cast to 16 bits, so extra has to stay well below 65536 bytes.
    std::unique_ptr<db2::Options> options(const std::string &extra = "") {
        std::string text = "@" + home.path() + "/none.conf";
        if (!extra.empty()) text += "," + extra;
        return std::make_unique<db2::Options>(text.data(), static_cast<uint16_t>(text.size()));
    }

    // The Options object is a temporary destroyed at the end of this statement, so a Path may use
    // it only while it is being constructed. Overrides and checks therefore take effect here,
    // which is why the tests expect path(r) itself to throw.
    db2::Path path(Db2InfoRecord &record, const std::string &extra = "") {
        return db2::Path(*record.get(), *options(extra));
    }
};

// Runs f and turns the outcome into text that one EXPECT_EQ can compare. E is caught by reference,
// so classes derived from it count as E; a different standard exception comes back with a prefix
// that no expected text has. For example, an out_of_range where invalid_argument was asked for
// gives "wrong exception type: stoi", although both carry the same text.
template <typename E>
std::string thrown_text(const std::function<void()> &f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("wrong exception type: ") + e.what();
    }
    // Returning a text here makes a missing exception fail the caller's comparison instead of
    // passing unnoticed.
    return "nothing thrown";
}

TEST_F(PathTest, ImagePieceOfTheExample) {
    Db2InfoRecord r;
    db2::Path p = path(r);
    // directory() ends in a slash and leaves out the object's own name, so the caller appends it:
    // the sequence for an image, the file name for a log.
    EXPECT_EQ(p.directory(db2::PATH_KIND_IMAGE, 0) + p.sequence,
              "/db2-0-0-3/H/I/D/SAMPLE/NODE0000/FULL_BACKUP/20240102030405/001");
    // The same Path gives the log directory as well: the kind is chosen by the argument, not by
    // the record's action, and a log's directory has no type or timestamp level.
    EXPECT_EQ(p.directory(db2::PATH_KIND_LOG, 0), "/db2-0-0-3/H/I/D/SAMPLE/NODE0000/LOG/");
    // The second argument is the path version. Version 0 is the one that puts db2-0-0-3 at the
    // front of each path; 1 is refused with an exception.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { p.directory(1, 1); }),
              "Invalid path version.");
    EXPECT_EQ(db2::path_version(0), "db2-0-0-3");
}

TEST_F(PathTest, LogFileNameIsTakenUnchanged) {
    Db2InfoRecord r;
    r.action = "A";
    r.filename = "S0000042.LOG";
    // The partition number is padded to four digits, so 3 becomes NODE0003.
    r.node = 3;
    db2::Path p = path(r);
    EXPECT_EQ(p.directory(0, 0) + p.filename, "/db2-0-0-3/H/I/D/SAMPLE/NODE0003/LOG/S0000042.LOG");
}

TEST_F(PathTest, TypeTextsNameTheTypeDirectory) {
    struct Case { const char *type, *name; };
    // The type text is read as hexadecimal with an optional 0x, so "10" and "0x10" are both code
    // 0x10. Several codes share a directory: 20 and 30 are both deltas, 4 and 5 are both load
    // copies, and 110 lands with 10, its higher digit making no difference to the name.
    const Case cases[] = {
        {"0", "FULL_BACKUP"},      {"10", "DB_INCR_BACKUP"},  {"30", "DB_DELTA_BACKUP"},
        {"20", "DB_DELTA_BACKUP"}, {"3", "TSP_BACKUP"},       {"13", "TSP_INCR_BACKUP"},
        {"33", "TSP_DELTA_BACKUP"}, {"4", "LOAD_COPY"},       {"5", "LOAD_COPY"},
        {"0x10", "DB_INCR_BACKUP"}, {"110", "DB_INCR_BACKUP"},
    };
    for (const Case &c : cases) {
        Db2InfoRecord r;
        r.type = c.type;
        db2::Path p = path(r);
        EXPECT_EQ(p.directory(1, 0),
                  std::string("/db2-0-0-3/H/I/D/SAMPLE/NODE0000/") + c.name + "/20240102030405/")
            << c.type;
    }
}

TEST_F(PathTest, TypeNamesToCodes) {
    struct Case { const char *name; bool ok; uint32_t code; };
    // Names match without regard to case, the _BACKUP ending may be left off, and FULL_INCR means
    // the same as DB_INCR. LOAD_COPY has to be given whole: LOAD alone fails, and so does
    // LOAD_COPY with _BACKUP added. Extra text after a valid name is refused too.
    const Case cases[] = {
        {"FULL_BACKUP", true, 0},       {"DB_INCR_BACKUP", true, 0x10},
        {"DB_DELTA_BACKUP", true, 0x30}, {"TSP_BACKUP", true, 3},
        {"TSP_INCR_BACKUP", true, 0x13}, {"TSP_DELTA_BACKUP", true, 0x33},
        {"LOAD_COPY", true, 4},          {"db_incr", true, 0x10},
        {"Full", true, 0},               {"FULL_INCR_BACKUP", true, 0x10},
        {"tsp_delta", true, 0x33},       {"LOAD", false, 0},
        {"LOAD_COPY_BACKUP", false, 0},  {"TSP_INCR_X", false, 0},
        {"FULL_BACKUP_X", false, 0},     {"", false, 0},
        {"INCR", false, 0},
    };
    for (const Case &c : cases) {
        // A value that is no backup type, so the second expectation can show that a failed parse
        // leaves the caller's variable alone.
        uint32_t code = 0xDEAD;
        EXPECT_EQ(db2::backup_type_from_name(c.name, code), c.ok) << c.name;
        EXPECT_EQ(code, c.ok ? c.code : 0xDEADu) << c.name;
        if (c.ok) {
            EXPECT_STREQ(db2::backup_type_name(code),
                         db2::backup_type_name(c.code)) << c.name;
        }
    }
    // The hex form has no padding, so a full backup is "0x0" rather than "0x00".
    std::string hex = "unchanged";
    EXPECT_TRUE(db2::backup_type_hex(hex, "DB_INCR_BACKUP"));
    EXPECT_EQ(hex, "0x10");
    EXPECT_TRUE(db2::backup_type_hex(hex, "full"));
    EXPECT_EQ(hex, "0x0");
    EXPECT_FALSE(db2::backup_type_hex(hex, "LOAD"));
    // Still the answer for "full" from the call before: a name that is refused does not touch the
    // string.
    EXPECT_EQ(hex, "0x0");
    // Every name of the table parses back to a code with the same name.
    for (uint32_t code : {0u, 0x10u, 0x30u, 3u, 0x13u, 0x33u, 4u}) {
        // Starts at a value that is not in the list, so an output left unset cannot pass. The list
        // leaves out 0x20 and 5 because they share a name with 0x30 and 4, and a name parses back
        // to only one code.
        uint32_t back = 99;
        ASSERT_TRUE(db2::backup_type_from_name(db2::backup_type_name(code), back));
        EXPECT_EQ(back, code);
    }
}

TEST_F(PathTest, BackupSequenceLimits) {
    Db2InfoRecord r;
    // A backup's sequence is parsed as a number and rewritten with three digits, so "1" becomes
    // "001". The accepted range is 1 to 999, and both ends are tried along with the first value
    // outside each.
    r.sequence = "1";
    EXPECT_EQ(path(r).sequence, "001");
    r.sequence = "999";
    EXPECT_EQ(path(r).sequence, "999");
    r.sequence = "0";
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }),
              "Invalid sequence number 0 for backup.");
    r.sequence = "1000";
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }),
              "Invalid sequence number 1000 for backup.");
    // Text that is no number fails inside the number parsing, before the range check, so the
    // library's own exception comes through. The text "stoi" is what libstdc++ puts in it.
    r.sequence = "x1";
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { path(r); }), "stoi");
    // Eleven digits do not fit an int, so this is out_of_range rather than the range message that
    // 1000 gets. The text is the same as for "x1", so only the exception type tells the two apart.
    r.sequence = "99999999999";
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { path(r); }), "stoi");
    r.sequence = "7";
    r.action = "R";
    EXPECT_EQ(path(r).sequence, "7") << "only a backup rewrites the sequence";
}

TEST_F(PathTest, PartitionLimits) {
    Db2InfoRecord r;
    // 999 is the highest partition taken, although the four-digit field would have room for more;
    // 1000 and -1 are refused while the Path is built, before a directory is asked for.
    r.node = 999;
    EXPECT_EQ(path(r).directory(0, 0), "/db2-0-0-3/H/I/D/SAMPLE/NODE0999/LOG/");
    r.node = 1000;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }),
              "Invalid database partition number 1000.");
    r.node = -1;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }),
              "Invalid database partition number -1.");
}

TEST_F(PathTest, WriteChecks) {
    struct Case { const char *action; std::function<void(Db2InfoRecord &)> change; const char *error; };
    // Each row breaks one field of an otherwise valid write. An empty name and an absent one get
    // the same answer. The timestamp in the fifth row has 13 digits, one short of the 14 that an
    // image needs.
    const Case cases[] = {
        {"W", [](Db2InfoRecord &r) { r.dbname = ""; }, "Invalid database parameters for backup."},
        {"W", [](Db2InfoRecord &r) { r.alias.reset(); }, "Invalid database parameters for backup."},
        {"A", [](Db2InfoRecord &r) { r.db2instance = ""; }, "Invalid database parameters for backup."},
        {"W", [](Db2InfoRecord &r) { r.type = ""; }, "Invalid image parameters for backup."},
        {"W", [](Db2InfoRecord &r) { r.timestamp = "2024010203040"; }, "Invalid image parameters for backup."},
        {"A", [](Db2InfoRecord &r) { r.filename.reset(); }, "No filename provided for log backup."},
    };
    for (const Case &c : cases) {
        Db2InfoRecord r;
        r.action = c.action;
        // Set before change runs, so the last row can take the name away again while the other log
        // rows fail for their own reason and not for want of a file name.
        r.filename = "S0000001.LOG";
        c.change(r);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }), c.error) << c.error;
    }
    Db2InfoRecord r;
    // A type that is present but not hexadecimal passes the check for empty fields and fails in
    // the parsing, hence the library's exception instead of the plug-in's message.
    r.type = "zz";
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { path(r); }), "stoul");
    // Reads do not check what a write needs.
    r.action = "I";
    r.type = "";
    r.timestamp = "";
    r.dbname = "";
    EXPECT_NO_THROW(path(r));
}

// Each of the four names is one component of an object's path, which the appliance splits at
// "/" and in which it skips "." (and refuses ".."): such a name is refused for every action, so
// nothing is ever stored where no lookup finds it; a write's own components likewise. Overrides
// are checked as what they put in place. Empty reads stay patterns ("*"); other bytes pass.
TEST_F(PathTest, ANameThatWouldSplitOrSkipAPathComponentIsRefusedForEveryAction) {
    struct Case { std::function<void(Db2InfoRecord &)> change; const char *option; const char *error; };
    // The messages quote the value as it is used, after overrides. In the last row the record's
    // own server ID is fine and the option supplies the bad one, so the text names the option as
    // its source.
    const Case cases[] = {
        {[](Db2InfoRecord &r) { r.server_id = "a/b/c"; }, "",
         "Invalid database parameters: the server ID 'a/b/c' contains '/', which separates the components of a path."},
        {[](Db2InfoRecord &r) { r.db2instance = "/"; }, "",
         "Invalid database parameters: the instance '/' contains '/', which separates the components of a path."},
        {[](Db2InfoRecord &r) { r.dbname = "D/"; }, "",
         "Invalid database parameters: the database name 'D/' contains '/', which separates the components of a path."},
        {[](Db2InfoRecord &r) { r.alias = "S/AMPLE"; }, "",
         "Invalid database parameters: the alias 'S/AMPLE' contains '/', which separates the components of a path."},
        {[](Db2InfoRecord &r) { r.server_id = "."; }, "",
         "Invalid database parameters: the server ID '.' is '.', which a path takes for a directory of its own."},
        {[](Db2InfoRecord &r) { r.dbname = ".."; }, "",
         "Invalid database parameters: the database name '..' is '..', which a path takes for a directory of its own."},
        {[](Db2InfoRecord &) {}, "SERVER_ID_GLOBAL_OVERRIDE=x/y",
         "Invalid database parameters: the server ID 'x/y' (given by SERVER_ID_GLOBAL_OVERRIDE) contains '/', which "
         "separates the components of a path."},
    };
    for (const char *action : {"W", "A", "R", "T", "I", "L", "M", "O", "B"}) {
        for (const Case &c : cases) {
            Db2InfoRecord r;
            r.action = action;
            r.filename = "S0000001.LOG";
            c.change(r);
            EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r, c.option); }), c.error) << action;
        }
    }
    // A write's own components: the image's timestamp, the log's file name.
    Db2InfoRecord image;
    // Still 14 bytes long, so it passes the length check and the slash is the only thing left to
    // refuse.
    image.timestamp = "2024010/203040";
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(image); }),
              "Invalid image parameters: the timestamp '2024010/203040' contains '/', which separates the components "
              "of a path.");
    Db2InfoRecord log;
    log.action = "A";
    log.filename = "..";
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(log); }),
              "Invalid log parameters: the log file name '..' is '..', which a path takes for a directory of its own.");
    // A read's timestamp and file name are patterns; a "/" in one just matches nothing.
    log.action = "T";
    log.filename = "C0000001_S0000001.LOG/x";
    EXPECT_NO_THROW(path(log));
    Db2InfoRecord other;
    // Only a name that is exactly "." or ".." is refused; dots inside a name, or three of them
    // alone, are ordinary characters.
    other.server_id = "host.example-1";
    other.dbname = "D.B";
    other.alias = "...";
    EXPECT_NO_THROW(path(other));
}

// A query lists only 8 bytes of an instance and an alias: a write under a longer one would store
// what no restore or delete named after the listing finds, and is refused, naming the field and
// the limit. Reads take any length (what was stored so before is still found), and the database
// name, which no lookup matches, any length a path component may have. No name may be longer
// than a path component.
TEST_F(PathTest, ANameAQueryListsCutIsRefusedOnWritesOnly) {
    const std::string long_name(300, 'n');
    struct Case {
        const char *field;
        std::string value;
        const char *refused;   // on writes; nullptr: taken
        bool refused_on_reads;
    };
    // Lengths are counted in bytes, not characters: the seven characters of the fifth row take 11
    // bytes because three of them need two... each accented letter needs two. An instance of 300
    // bytes breaks both limits and is reported against 255 on writes as well, so the component
    // limit is tested before the listing limit. Blanks, tabs and line breaks are taken.
    const Case cases[] = {
        {"instance", "abcdefgh", nullptr, false},
        {"instance", "abcdefghi", "is 9 bytes long, longer than the 8 bytes a query lists of it", false},
        {"alias", "ABCDEFGHIJ", "is 10 bytes long, longer than the 8 bytes a query lists of it", false},
        {"alias", "ÜNïCø", nullptr, false},   // 5 characters in 8 bytes
        {"alias", "ÜNïCøDé", "is 11 bytes long, longer than the 8 bytes a query lists of it",
         false},
        {"database name", "ABCDEFGHIJ", nullptr, false},
        {"database name", long_name, "is 300 bytes long, longer than the 255 bytes a component of a path may have", true},
        {"instance", long_name, "is 300 bytes long, longer than the 255 bytes a component of a path may have", true},
        {"alias", "A B", nullptr, false},
        {"alias", "A\tB", nullptr, false},
        {"instance", "A\nB", nullptr, false},
    };
    for (const Case &c : cases) {
        for (const char *action : {"W", "A", "R", "T", "I", "L", "M", "O"}) {
            // The action must not be empty here: strchr also finds the terminating zero, so an
            // empty action would count as a write.
            const bool write = std::strchr("WA", action[0]) != nullptr;
            SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(c.value.size()) + " bytes, action " + action);
            Db2InfoRecord r;
            r.action = action;
            r.filename = "C0000001_S0000001.LOG";
            (std::strcmp(c.field, "instance") == 0 ? r.db2instance : std::strcmp(c.field, "alias") == 0 ? r.alias : r.dbname) =
                c.value;
            // A name of 9 bytes is refused for W and A and taken by the other six actions, while
            // one of 300 bytes is refused by all eight.
            if (c.refused != nullptr && (write || c.refused_on_reads))
                EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }),
                          std::string("Invalid database parameters: the ") + c.field + " '" + c.value + "' " + c.refused + ".");
            else
                EXPECT_NO_THROW(path(r));
        }
    }
}

// A lookup reads the names it is given as shell patterns: an object written under a name with
// "*", "?", "[" or "\\" would be found by lookups of other names, and its own lookups would find
// theirs. A write refuses such a name in every field it stores, naming the field, the character
// and the option the name came from; reads and deletes take them as the patterns they are.
TEST_F(PathTest, APatternCharacterIsRefusedOnWritesAndTakenOnReads) {
    const char *const tail =
        ", which a lookup reads as a pattern: lookups of other names would find the object, and its own would find "
        "theirs.";
    struct Case {
        const char *actions;   // the writes that store the field
        std::function<void(Db2InfoRecord &)> change;
        const char *option;
        std::string error;     // the refusal, without the tail
    };
    // The timestamp row keeps 14 bytes, so the length check lets it through and the pattern
    // character is what gets refused.
    const Case cases[] = {
        {"WA", [](Db2InfoRecord &r) { r.server_id = "*"; }, "",
         "Invalid database parameters: the server ID '*' holds '*'"},
        {"WA", [](Db2InfoRecord &r) { r.db2instance = "inst?"; }, "",
         "Invalid database parameters: the instance 'inst?' holds '?'"},
        {"WA", [](Db2InfoRecord &r) { r.dbname = "[D]"; }, "",
         "Invalid database parameters: the database name '[D]' holds '['"},
        {"WA", [](Db2InfoRecord &r) { r.alias = "SAM\\PLE"; }, "",
         "Invalid database parameters: the alias 'SAM\\PLE' holds '\\'"},
        {"WA", [](Db2InfoRecord &) {}, "SERVER_ID_GLOBAL_OVERRIDE=h[1]",
         "Invalid database parameters: the server ID 'h[1]' (given by SERVER_ID_GLOBAL_OVERRIDE) holds '['"},
        {"W", [](Db2InfoRecord &r) { r.timestamp = "2024010203040*"; }, "",
         "Invalid image parameters: the timestamp '2024010203040*' holds '*'"},
        {"A", [](Db2InfoRecord &r) { r.filename = "C000000?_S0000001.LOG"; }, "",
         "Invalid log parameters: the log file name 'C000000?_S0000001.LOG' holds '?'"},
    };
    for (const Case &c : cases) {
        for (const char *action : {"W", "A", "R", "T", "I", "L", "M", "O"}) {
            SCOPED_TRACE(c.error + ", action " + action);
            Db2InfoRecord r;
            r.action = action;
            r.filename = "C0000001_S0000001.LOG";
            c.change(r);
            // A write is refused only for a field it stores: the log action takes the bad
            // timestamp, since a log's path has none, and the image action takes the bad file
            // name.
            if (std::strchr(c.actions, action[0]) != nullptr)
                EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r, c.option); }), c.error + tail);
            else
                EXPECT_NO_THROW(path(r, c.option));
        }
    }
    // "%" is no pattern character; the restore override is no write's.
    Db2InfoRecord percent;
    percent.server_id = "h%1";
    EXPECT_NO_THROW(path(percent, "SERVER_ID_RESTORE_OVERRIDE=*"));
    // "*" as a write's type names no type directory that a lookup's type pattern matches.
    Db2InfoRecord any_type;
    any_type.type = "*";
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(any_type); }), "Invalid image parameters for backup.");
}

// A log's marker is a directory entry named "." + the log's name + "." + the writer's token +
// ".partial": a log name a write takes leaves room for it in 255 bytes. Reads and deletes take
// names up to 255 bytes, so what was stored under a longer one before is still found.
TEST_F(PathTest, ALogNameLeavesRoomForItsMarkerOnAWrite) {
    // The marker adds 26 bytes to the log's name: two dots and ".partial" make 10, which leaves 16
    // for the writer's token. 255 - 26 = 229.
    const size_t limit = 255 - db2::kMarkerNameExtraBytes;
    EXPECT_EQ(limit, 229u);
    // The lengths sit on both sides of each limit: 229 is the last that a write takes, 230 the
    // first it refuses, and 255 the longest that the reads and deletes take.
    for (const size_t length : {size_t{1}, limit, limit + 1, size_t{255}}) {
        for (const char *action : {"A", "T", "L", "O"}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, action " + action);
            Db2InfoRecord r;
            r.action = action;
            const std::string name(length, 'L');
            r.filename = name;
            if (length > limit && action[0] == 'A')
                EXPECT_EQ(thrown_text<std::runtime_error>([&] { path(r); }),
                          "Invalid log parameters: the log file name '" + name + "' is " + std::to_string(length) +
                              " bytes long, longer than the 229 bytes a log's name may have beside the marker its "
                              "write makes.");
            else
                EXPECT_NO_THROW(path(r));
        }
    }
}

// The pattern of a name matches that name alone, whatever it holds.
TEST(PatternOfName, MatchesTheNameAlone) {
    for (const std::string name : {"h", "*", "[h]", "a?b", "x\\y", "%[!a]*", "\\*"}) {
        // The name's special characters have to be escaped for fnmatch. Without that, "[h]" would
        // match "h" but not itself, "a?b" would match "aab", and "x\y" would match "xy", since
        // fnmatch without flags reads a backslash as an escape.
        const std::string pattern = db2::pattern_of_name(name);
        EXPECT_EQ(::fnmatch(pattern.c_str(), name.c_str(), 0), 0) << name;
        for (const std::string other : {"h", "ab", "a", "xy", "x\\y", "\\q", "", "*h", "aab"})
            if (other != name) EXPECT_NE(::fnmatch(pattern.c_str(), other.c_str(), 0), 0) << name << " / " << other;
    }
}

TEST_F(PathTest, SearchPatterns) {
    struct Case { const char *action, *type, *timestamp, *option; const char *type_pattern, *ts_pattern; };
    // An image query with type 0 looks for any type, unless BACKUP_TYPE_OVERRIDE=DEFAULT makes it
    // mean full backups; a delete takes 0 as full backups without the option. The pattern "*_*"
    // fits the type directories, whose names all hold an underscore, but not LOG. A timestamp
    // shorter than 14 digits gets a "*" appended, so "2024" finds the whole year.
    const Case cases[] = {
        {"I", "0", "2024", "", "*_*", "2024*"},
        {"I", "0", "", "", "*_*", "*"},
        {"I", "0", "20240102030405", "", "*_*", "20240102030405"},
        {"I", "0", "2024", "BACKUP_TYPE_OVERRIDE=DEFAULT", "FULL_BACKUP", "2024*"},
        {"I", "10", "2024", "", "DB_INCR_BACKUP", "2024*"},
        {"I", "*", "2024", "", "*_*", "2024*"},
        {"I", "", "", "", "*_*", "*"},
        {"M", "0", "2024", "", "FULL_BACKUP", "2024*"},
    };
    for (const Case &c : cases) {
        Db2InfoRecord r;
        r.action = c.action;
        r.type = c.type;
        r.timestamp = c.timestamp;
        // An empty server ID falls back to this machine's name, while an empty alias becomes "*".
        // The database name is "*" in the result although the record holds one, so it does not
        // narrow a lookup.
        r.server_id = "";
        r.alias = "";
        r.db2instance = "inst";
        r.node = 12;
        db2::Path p = path(r, c.option);
        std::vector<std::string> patterns;
        p.set_search_patterns(patterns, 1);
        char host[256] = {};
        // One byte is held back because gethostname need not terminate a name that it cuts; the
        // zeroed array then still ends in a zero.
        gethostname(host, sizeof host - 1);
        EXPECT_EQ(patterns, (std::vector<std::string>{host, "inst", "*", "*", "NODE0012",
                                                      c.type_pattern, c.ts_pattern}))
            << c.action << " " << c.type << " " << c.timestamp << " " << c.option;
    }
    Db2InfoRecord r;
    r.action = "L";
    r.filename.reset();
    db2::Path p = path(r);
    // An entry already in the list has to survive: the patterns are appended, one for each path
    // component below the version directory.
    std::vector<std::string> patterns{"kept"};
    p.set_search_patterns(patterns, 0);
    EXPECT_EQ(patterns, (std::vector<std::string>{"kept", "H", "I", "*", "SAMPLE", "NODE0000",
                                                  "LOG", "*"}));
    r.filename = "C0000001_S???????.LOG";
    // Cleared by the caller because the call appends; last in the list is the pattern for the file
    // name, taken over as given.
    patterns.clear();
    path(r).set_search_patterns(patterns, 0);
    EXPECT_EQ(patterns.back(), "C0000001_S???????.LOG");
}

TEST_F(PathTest, ImageDirectoryWithAnyType) {
    Db2InfoRecord r;
    r.action = "R";
    db2::Path p = path(r);
    // A restore ignores the record's type "0" and keeps "*", so this directory is a pattern to
    // search with and not a place to open. The same record with action W names FULL_BACKUP.
    EXPECT_EQ(p.type, "*");
    EXPECT_EQ(p.directory(1, 0), "/db2-0-0-3/H/I/D/SAMPLE/NODE0000/*/20240102030405/");
    r.action = "W";
    EXPECT_EQ(path(r).directory(1, 0),
              "/db2-0-0-3/H/I/D/SAMPLE/NODE0000/FULL_BACKUP/20240102030405/");
}

// Which override reaches which action: reads see the instance, restore-server and type
// overrides, log reads the alias override, every action the global server override.
TEST_F(PathTest, OverridesByAction) {
    // All three overrides are given at once, so each row also shows which of them an action must
    // ignore.
    const std::string all =
        "DB_INSTANCE_OVERRIDE=inst2,LOG_SOURCE_DB_OVERRIDE=other,"
        "SERVER_ID_RESTORE_OVERRIDE=restorehost";
    struct Case { const char *action; const char *instance, *alias, *server; };
    // The alias override comes out in upper case, "other" becoming "OTHER", while the instance
    // stays as written. Deletes (M, O, B) see none of the three, so an override meant for a
    // restore cannot send a delete to another server's objects.
    const Case cases[] = {
        {"W", "I", "SAMPLE", "H"},          {"A", "I", "SAMPLE", "H"},
        {"R", "inst2", "SAMPLE", "restorehost"}, {"I", "inst2", "SAMPLE", "restorehost"},
        {"T", "inst2", "OTHER", "restorehost"},  {"L", "inst2", "OTHER", "restorehost"},
        {"M", "I", "SAMPLE", "H"},          {"O", "I", "SAMPLE", "H"},
        {"B", "I", "SAMPLE", "H"},
    };
    for (const Case &c : cases) {
        Db2InfoRecord r;
        r.action = c.action;
        r.filename = "S0000001.LOG";
        db2::Path p = path(r, all);
        EXPECT_EQ(p.db2instance, c.instance) << c.action;
        EXPECT_EQ(p.alias, c.alias) << c.action;
        EXPECT_EQ(p.server_id, c.server) << c.action;
    }
    // The global override reaches every action, but a read prefers the restore override.
    for (const char *action : {"W", "A", "M", "O", "B", "R", "I", "L", "T"}) {
        Db2InfoRecord r;
        r.action = action;
        r.filename = "S0000001.LOG";
        db2::Path global = path(r, "SERVER_ID_GLOBAL_OVERRIDE=globalhost");
        EXPECT_EQ(global.server_id, "globalhost") << action;
        db2::Path both = path(r, "SERVER_ID_GLOBAL_OVERRIDE=globalhost,"
                                 "SERVER_ID_RESTORE_OVERRIDE=restorehost");
        // The restore override wins over the global one for these four letters only; writes and
        // deletes stay with the global host.
        bool read = std::strchr("RILT", action[0]) != nullptr;
        EXPECT_EQ(both.server_id, read ? "restorehost" : "globalhost") << action;
    }
}

TEST_F(PathTest, ServerIdDefaultsToHostName) {
    Db2InfoRecord r;
    // An absent server ID, not just an empty one, falls back to the host name, here for the
    // default record's write.
    r.server_id.reset();
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(path(r).server_id, host);
}

// Hands out a record laid over the caller's storage. The pointer is good only while that vector
// lives and is not resized, and calling this again on the same vector may invalidate it.
db2VendorQueryInfo *fresh(std::vector<unsigned char> &storage) {
    // Larger than our declaration: Db2's record may be; nothing past the fields is touched.
    storage.assign(sizeof(db2VendorQueryInfo) + 64, 0xAB);
    return reinterpret_cast<db2VendorQueryInfo *>(storage.data());
}

TEST(ReadBackup, LogPath) {
    std::vector<unsigned char> storage;
    db2VendorQueryInfo *info = fresh(storage);
    // The fields are taken by position: after the version come server, instance, database, alias
    // and partition, then LOG and the file name.
    db2::Path::read_backup("/db2-0-0-3/H/I/D/A/NODE0003/LOG/C0000001_S0000042.LOG", info);
    EXPECT_EQ(info->dbPartitionNum, 3);
    EXPECT_STREQ(info->filename, "C0000001_S0000042.LOG");
    EXPECT_STREQ(info->db2Instance, "I");
    EXPECT_STREQ(info->dbname, "D");
    EXPECT_STREQ(info->dbalias, "A");
    // A log leaves type, timestamp and sequence as they were.
    EXPECT_EQ(info->type, 0xABABABABu);
    EXPECT_EQ(info->sequenceNum, 0xABAB);
    // The cast matters where char is signed: there the byte 0xAB would compare as a negative
    // number.
    EXPECT_EQ(static_cast<unsigned char>(info->timestamp[0]), 0xAB);
}

TEST(ReadBackup, ImageEntry) {
    std::vector<unsigned char> storage;
    db2VendorQueryInfo *info = fresh(storage);
    // The fill has no terminating zero, so the name is made an empty string first; the last
    // expectation then shows that an image entry leaves it alone.
    info->filename[0] = '\0';
    db2::Path::read_backup(
        "/db2-0-0-3/H/INSTANCE10/DATABASE9/ALIAS1234X/NODE0000/DB_INCR_BACKUP/20240102030405/003",
        info);
    EXPECT_EQ(info->type, 0x10u);
    EXPECT_STREQ(info->timestamp, "20240102030405");
    EXPECT_EQ(info->sequenceNum, 3);
    EXPECT_EQ(info->dbPartitionNum, 0);
    // The listing fields hold 8 bytes of a name, so INSTANCE10, DATABASE9 and ALIAS1234X come back
    // cut, without an error.
    EXPECT_STREQ(info->db2Instance, "INSTANCE");
    EXPECT_STREQ(info->dbname, "DATABASE");
    EXPECT_STREQ(info->dbalias, "ALIAS123");
    // The size cannot be read from a name, so the field keeps its fill.
    EXPECT_EQ(info->sizeEstimate, 0xABABABABABABABABull);
    EXPECT_STREQ(info->filename, "");
}

TEST(ReadBackup, UnknownTypeNameKeepsTheType) {
    std::vector<unsigned char> storage;
    db2VendorQueryInfo *info = fresh(storage);
    // An unknown directory name is no error: the entry is still read as an image and the type
    // stays at what the caller put there. The timestamp, 17 digits in this name, is cut to 14.
    info->type = 77;
    db2::Path::read_backup("/db2-0-0-3/H/I/D/A/NODE0000/ODD/20240102030405123/001", info);
    EXPECT_EQ(info->type, 77u);
    EXPECT_STREQ(info->timestamp, "20240102030405");
}

TEST(ReadBackup, BadNamesAreErrors) {
    struct Case { const char *name; const char *error_start; };
    // The names are too short, lack the object's own name, or hold a partition or sequence that is
    // no number. The row with NOD gives only the start of its message, since the rest is the
    // standard library's wording.
    const Case cases[] = {
        {"", "Path::read_backup: '' is not the name"},
        {"/db2-0-0-3/H/I/D/A/NODE0003/LOG", "Path::read_backup: '"},
        {"/db2-0-0-3/H/I/D/A/NODE0000/FULL_BACKUP/20240102030405", "Path::read_backup: '"},
        {"/db2-0-0-3/H/I/D/A/NOD/LOG/x", "Got exception when attempting to read partition number from 'NOD': "},
        {"/db2-0-0-3/H/I/D/A/NODEx/LOG/x", "Got exception when attempting to read partition number from 'NODEx': stoi"},
        {"/db2-0-0-3/H/I/D/A/NODE0000/FULL_BACKUP/20240102030405/abc",
         "Got exception when attempting to read sequence number from 'abc': stoi"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> storage;
        db2VendorQueryInfo *info = fresh(storage);
        std::string text = thrown_text<std::runtime_error>([&] { db2::Path::read_backup(c.name, info); });
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the expected text.
        EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << c.name << " -> " << text;
    }
}

}  // namespace
