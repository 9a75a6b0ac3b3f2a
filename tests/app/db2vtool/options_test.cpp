// The command line in-process: which record and which DB2_info a command line produces,
// and the refusals with their messages and exit status.
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db2vtool/actions.h"
#include "app/db2vtool/utility_options.h"
#include "app/db2vtool/vendor_session.h"

namespace db2vtool {
namespace {

// What one in-process parse left behind. An empty status means the command line is usable and the
// run may go on; a value is the exit status to end with. Tests therefore check status first and
// read options only when it is empty. The two strings hold what the parse wrote to its output and
// error streams, so nothing has to be captured from the process itself.
struct Parsed {
    std::optional<int> status;
    UtilityOptions options;
    std::string out, err;
};

// Takes the words by value because it changes them and hands out writable pointers into them. The
// program name goes in first: inserting it after the pointers were collected could move the
// strings and leave argv dangling.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "db2vtool");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    // As in main, argv ends with a null pointer that argc does not count: {"query", "images"}
    // gives an argc of 3 and four entries in argv.
    argv.push_back(nullptr);
    Parsed p;
    std::ostringstream out, err;
    p.status = p.options.parse(static_cast<int>(words.size()), argv.data(), out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Renders the text under the same program name that parse() puts in argv[0], so a refusal's error
// output can be compared with it byte for byte.
std::string usage() {
    std::ostringstream s;
    print_usage("db2vtool", s);
    return s.str();
}

// An empty string passes too, so a caller that needs digits to be present checks the length as
// well.
bool all_digits(const std::string &s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// What the first session of the action would hand the plug-in.
struct Info {
    // Copies rather than pointers, because the records they are read from are gone once
    // first_info() returns. The cases in the table fill these members by position, so a change of
    // order here must be made in each case there.
    std::string action, filename, server, instance, type, dbname, alias, timestamp, sequence, owner, options;
    unsigned node;
};

// Follows a parsed command line up to the structures a plug-in would be given, without loading
// one. Action, file name and piece come from the first session's request, while type and timestamp
// are read straight from the options. The defaults that a backup warns about must therefore be
// stored in the options by the time the parse returns.
Info first_info(const UtilityOptions &o) {
    const SessionRequest request = first_session(o);
    // The piece number becomes the text of the sequence field: "1" for a backup or restore of
    // images, "0" for queries, deletes and log actions in the table below.
    VendorRecords records(session_names(o), plugin_options(o), request.action, o.type, request.file_name,
                          o.timestamp, std::to_string(request.piece));
    const DB2_info &i = records.info();
    const Init_input &in = records.input();
    // The plug-in's input refers to the DB2_info by pointer, so it has to be the very object these
    // records hold and not a copy.
    EXPECT_EQ(in.DB2_session, &records.info());
    // The options text is read by its stated length, not up to a terminator, so a wrong
    // size_options shows as a wrong string. The node number goes through uint16_t before it
    // widens: partition 65535 held in a signed 16-bit field would otherwise come out as -1 and
    // then as a huge unsigned value.
    return {i.action,    i.filename,
            i.server_id, i.db2instance,
            i.type,      i.dbname,
            i.alias,     i.timestamp,
            i.sequence,  i.owner,
            std::string(static_cast<const char *>(in.options), in.size_options),
            static_cast<uint16_t>(i.nodeNum)};
}

// A usable command line and the DB2_info its first session carries ("<now>" stands for a
// 14-digit timestamp of the current time).
struct InfoCase {
    const char *name;
    std::vector<std::string> words;
    Info info;
    const char *out;   // standard output of the parse
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in its
    // messages instead of a dump of the object's bytes.
    friend void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.name; }
};

class CommandLineInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(CommandLineInfo, FillsTheFirstSession) {
    const auto &c = GetParam();
    Parsed p = parse(c.words);
    // Stops the test here, since the options of a refused command line say nothing about the
    // record; the refusal's message is printed with the failure.
    ASSERT_FALSE(p.status.has_value()) << p.err;
    EXPECT_EQ(p.err, "");
    Info got = first_info(p.options);
    const Info &want = c.info;
    EXPECT_EQ(got.action, want.action);
    EXPECT_EQ(got.filename, want.filename);
    EXPECT_EQ(got.server, want.server);
    EXPECT_EQ(got.instance, want.instance);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.dbname, want.dbname);
    EXPECT_EQ(got.alias, want.alias);
    // The current time can't be known in advance, so only its form is checked. The length test is
    // needed beside all_digits(), which accepts an empty string.
    if (std::string(want.timestamp) == "<now>") {
        EXPECT_EQ(got.timestamp.size(), 14u);
        EXPECT_TRUE(all_digits(got.timestamp)) << got.timestamp;
    } else {
        EXPECT_EQ(got.timestamp, want.timestamp);
    }
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.owner, want.owner);
    EXPECT_EQ(got.options, want.options);
    EXPECT_EQ(got.node, want.node);

    std::string expected_out = c.out;
    // The warning must quote the same timestamp that the record carries, not a second reading of
    // the clock. The placeholder, five characters long, is replaced by the value just obtained
    // before the whole output is compared.
    const size_t now = expected_out.find("<now>");
    if (now != std::string::npos) expected_out.replace(now, 5, got.timestamp);
    EXPECT_EQ(p.out, expected_out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineInfo,
    ::testing::Values(
        InfoCase{"QueryImagesAlone", {"query", "images"},
                 {"I", "", "", "", "*", "*", "*", "*", "0", "", "", 0}, ""},
        InfoCase{"BackupDefaultsTypeAndTime", {"-n", "mydb", "backup", "images"},
                 {"W", "", "", "", "0x0", "MYDB", "MYDB", "<now>", "1", "", "", 0},
                 "WARNING: no type set for backup. Defaulting to 0x0 (FULL_BACKUP).\n\n"
                 "WARNING: no timestamp set for backup. Defaulting to current time (<now>).\n\n"},
        InfoCase{"AliasGivesTheName", {"-a", "testdb", "query", "images", "20200820"},
                 {"I", "", "", "", "*", "TESTDB", "TESTDB", "20200820", "0", "", "", 0}, ""},
        InfoCase{"NameWithoutAliasOnQuery", {"-n", "db", "restore", "images"},
                 {"R", "", "", "", "*", "DB", "*", "*", "1", "", "", 0}, ""},
        InfoCase{"EveryOption",
                 {"-l", "/x/lib.so", "-c", "/etc/conf", "-p", "12", "--dbname", "low", "-a", "al", "-i", "inst",
                  "-t", "tsp_incr_backup", "-f", "fname", "-o", "me", "-s", "srv", "-d", "dir", "delete", "images",
                  "2020"},
                 {"I", "fname", "srv", "inst", "0x13", "LOW", "AL", "2020", "0", "me", "@/etc/conf", 12}, ""},
        InfoCase{"TypeNamesAnyCase", {"-t", "load_copy", "-a", "a", "backup", "images", "20200101000000"},
                 {"W", "", "", "", "0x4", "A", "A", "20200101000000", "1", "", "", 0}, ""},
        InfoCase{"DeltaType", {"-t", "DB_DELTA", "-a", "a", "query", "images"},
                 {"I", "", "", "", "0x30", "A", "A", "*", "0", "", "", 0}, ""},
        InfoCase{"OptionsAfterTheWords", {"backup", "logs", "chain=1", "sequence=2", "-x", "local.log", "-a", "db"},
                 {"A", "C0000001_S0000002.LOG", "", "", "", "DB", "DB", "", "0", "", "", 0}, ""},
        InfoCase{"LogNameCaseInsensitive", {"-a", "db", "query", "logs", "Chain=5"},
                 {"L", "C0000005_S???????.LOG", "", "", "", "DB", "DB", "", "0", "", "", 0}, ""},
        InfoCase{"SequenceOnly", {"-a", "db", "restore", "logs", "sequence=60"},
                 {"T", "C???????_S0000060.LOG", "", "", "", "DB", "DB", "", "0", "", "", 0}, ""},
        InfoCase{"LogBoundsInclusive", {"-a", "db", "query", "logs", "sequence=9999999", "chain=0"},
                 {"L", "C0000000_S9999999.LOG", "", "", "", "DB", "DB", "", "0", "", "", 0}, ""},
        InfoCase{"NoLogArguments", {"delete", "logs"},
                 {"L", "C???????_S???????.LOG", "", "", "", "*", "*", "", "0", "", "", 0}, ""},
        InfoCase{"HighestPartition", {"-p", "65535", "query", "images"},
                 {"I", "", "", "", "*", "*", "*", "*", "0", "", "", 65535}, ""},
        InfoCase{"PartitionLeadingBlanks", {"--partition", "  7", "query", "images"},
                 {"I", "", "", "", "*", "*", "*", "*", "0", "", "", 7}, ""},
        InfoCase{"LaterOptionWins", {"-n", "first", "-n", "second", "-s", "a", "-s", "b", "query", "images"},
                 {"I", "", "b", "", "*", "SECOND", "*", "*", "0", "", "", 0}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Covers options that do not show in the DB2_info. A repeated -x collects every file in order,
// unlike -n or -s, where the later value replaces the earlier.
TEST(CommandLine, RecordFieldsAndDefaults) {
    // The second -x stands between the two words and must still be taken as an option, leaving
    // "list" as the action and "things" as the target. The surplus words at the end do not make
    // the parse refuse.
    Parsed p = parse({"--force", "-x", "a", "list", "-x", "b", "things", "extra1", "extra2", "extra3"});
    ASSERT_FALSE(p.status.has_value()) << p.err;
    const UtilityOptions &o = p.options;
    EXPECT_EQ(o.program_name, "db2vtool");
    EXPECT_FALSE(o.prompt);
    EXPECT_EQ(o.local_files, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.library_path, "/opt/kestran/Db2/libKESTRANdb2.so");
    // Unknown words pass the parser; the run refuses them after loading the plug-in.
    EXPECT_EQ(o.action, ACTION_UNKNOWN);
    EXPECT_EQ(o.action_word, "list");
    EXPECT_EQ(o.target, TARGET_UNKNOWN);
    EXPECT_EQ(o.target_word, "things");
    EXPECT_EQ(plugin_options(o), "");

    Parsed q = parse({"-a", "x", "Delete", "LOGS", "chain=3"});
    ASSERT_FALSE(q.status.has_value());
    EXPECT_TRUE(q.options.prompt);
    EXPECT_EQ(q.options.action, ACTION_DELETE);
    EXPECT_EQ(q.options.target, TARGET_LOGS);
    // The flag is what tells a given chain from a missing one. The number can't do so, because
    // chain=0 is a valid request.
    EXPECT_TRUE(q.options.chain_given);
    EXPECT_EQ(q.options.chain, 3);
    EXPECT_FALSE(q.options.sequence_given);
}

TEST(CommandLine, ParsesAgainInTheSameProcess) {
    // getopt keeps state between calls; a second parse must not carry any over.
    Parsed first = parse({"query", "images", "-p", "3"});
    // Here the option comes first, where a stale scan position would miss it. The first parse ends
    // with getopt's index at 3, past "-p 3"; starting there again would skip "-n x" and leave the
    // name unset. Leaving out -p shows that the earlier partition is not kept either.
    Parsed second = parse({"-n", "x", "query", "images"});
    ASSERT_FALSE(first.status.has_value());
    ASSERT_FALSE(second.status.has_value());
    EXPECT_EQ(first.options.partition, 3u);
    EXPECT_EQ(second.options.partition, 0u);
    EXPECT_EQ(second.options.dbname, "X");
}

// Refusals: exit status, the message before the usage text, and whether the usage follows.
struct RefusalCase {
    const char *name;
    std::vector<std::string> words;
    int status;
    const char *message;
    bool usage;
    friend void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
};

class CommandLineRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Compares the entire error text, so an extra line fails as surely as a missing one. Standard
// output is not checked here.
TEST_P(CommandLineRefusal, WritesItsMessage) {
    const auto &c = GetParam();
    Parsed p = parse(c.words);
    // Must stop the test when it fails, because the next line dereferences the optional.
    ASSERT_TRUE(p.status.has_value());
    EXPECT_EQ(*p.status, c.status);
    EXPECT_EQ(p.err, std::string(c.message) + (c.usage ? usage() : ""));
}

// Numeric cases sit just past the limits that the table above accepts: 65536 after 65535, 10000000
// after 9999999. The 23-digit partition must be refused as well, not wrapped or clamped into
// range. A query may give the start of a timestamp, such as 2020, but a backup needs all 14
// digits, and 15 are too many for both. Messages echo a log word without "=" as typed, but an
// unknown name in upper case: foo=1 is reported as FOO. Help is the one case with status 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRefusal,
    ::testing::Values(
        RefusalCase{"Help", {"-h"}, 0, "", true},
        RefusalCase{"HelpLong", {"query", "images", "--help"}, 0, "", true},
        RefusalCase{"NoWords", {}, 1, "", true},
        RefusalCase{"OneWord", {"query"}, 1, "", true},
        RefusalCase{"UnknownOption", {"-y", "query", "images"}, 1, "", true},
        RefusalCase{"MissingArgument", {"query", "images", "-l"}, 1, "", true},
        RefusalCase{"WeeklyType", {"-t", "weekly", "query", "images"}, 1, "'weekly' is not a valid type.\n\n", true},
        RefusalCase{"LoadCopyBackupType", {"-t", "LOAD_COPY_BACKUP", "query", "images"}, 1,
                    "'LOAD_COPY_BACKUP' is not a valid type.\n\n", true},
        RefusalCase{"PartitionNegative", {"-p", "-1", "query", "images"}, 1,
                    "'-1' is not a valid partition number.\n\n", true},
        RefusalCase{"PartitionPlusSign", {"-p", "+1", "query", "images"}, 1,
                    "'+1' is not a valid partition number.\n\n", true},
        RefusalCase{"PartitionAbove16Bits", {"-p", "65536", "query", "images"}, 1,
                    "'65536' is not a valid partition number.\n\n", true},
        RefusalCase{"PartitionOverflow", {"-p", "99999999999999999999999", "query", "images"}, 1,
                    "'99999999999999999999999' is not a valid partition number.\n\n", true},
        RefusalCase{"PartitionNoDigits", {"-p", "abc", "query", "images"}, 1,
                    "'abc' is not a valid partition number.\n\n", true},
        RefusalCase{"TimestampNotDigits", {"query", "images", "2020-08"}, 1, "2020-08 is not a valid timestamp\n\n",
                    true},
        RefusalCase{"TimestampTooShortForBackup", {"-n", "x", "backup", "images", "2020"}, 1,
                    "Error: Timestamp '2020' is too short for backup operations\n"
                    "The timestamp must be in the format 'YYYYMMDDHHMMSS'\n",
                    false},
        RefusalCase{"TimestampTooLongForQuery", {"query", "images", "202008201200001"}, 1,
                    "Error: Timestamp '202008201200001' is too long.\n"
                    "The maximum length of the timestamp is 14 characters, in the format YYYYMMDDHHMMSS\n",
                    false},
        RefusalCase{"TimestampTooLongForBackup", {"-n", "x", "backup", "images", "202008201200001"}, 1,
                    "Error: Timestamp '202008201200001' is too long.\n"
                    "The maximum length of the timestamp is 14 characters, in the format YYYYMMDDHHMMSS\n",
                    false},
        RefusalCase{"BackupWithoutName", {"backup", "images"}, 1,
                    "Need at least one of database name and alias for backup.\n", true},
        // The path travels in the plug-in's comma-separated options text, which would cut it.
        RefusalCase{"ConfigPathWithAComma", {"-c", "/etc/db2/a,b.conf", "query", "images"}, 1,
                    "The configuration path '/etc/db2/a,b.conf' holds a comma, which the plug-in's options cannot "
                    "carry. Name the file by a path without a comma.\n",
                    false},
        RefusalCase{"ChainTwice", {"query", "logs", "chain=1", "Chain=2"}, 1,
                    "The value of CHAIN has already been set.\n", true},
        RefusalCase{"LogWordWithoutValue", {"query", "logs", "chain"}, 1, "chain is not a valid log parameter.\n",
                    true},
        RefusalCase{"UnknownLogWord", {"query", "logs", "foo=1"}, 1, "FOO is not a valid log parameter.\n", true},
        RefusalCase{"LogValueNotANumber", {"query", "logs", "chain=x"}, 1, "Could not convert x to integer\n", true},
        RefusalCase{"LogValueEmpty", {"query", "logs", "sequence="}, 1, "Could not convert  to integer\n", true},
        RefusalCase{"SequenceAboveRange", {"query", "logs", "sequence=10000000"}, 1,
                    "Value of 10000000 for SEQUENCE is invalid.\n"
                    "Valid values are between 0 and 9999999 inclusive.\n",
                    true},
        RefusalCase{"SequenceNegative", {"query", "logs", "sequence=-1"}, 1,
                    "Value of -1 for SEQUENCE is invalid.\n"
                    "Valid values are between 0 and 9999999 inclusive.\n",
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLine, WarningsGoToStandardOutput) {
    Parsed p = parse({"-a", "db", "-t", "full", "backup", "images"});
    ASSERT_FALSE(p.status.has_value());
    // The word "full" ends up as the same code that an omitted type defaults to, so only the
    // absence of the warning tells the two apart.
    EXPECT_EQ(p.options.type, "0x0");
    // only the timestamp was defaulted
    EXPECT_EQ(p.out.find("no type set"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the output begins with this text. The rest holds the current time and is left unchecked.
    EXPECT_EQ(p.out.rfind("WARNING: no timestamp set for backup. Defaulting to current time (", 0), 0u);
    EXPECT_EQ(p.err, "");
}

// The one place where the usage text is spelled out. The refusal cases take it from print_usage()
// itself and would pass with any wording, so a new or changed option has to be entered here too.
TEST(CommandLine, UsageText) {
    EXPECT_EQ(usage(),
              "Usage: db2vtool [options] Action Target [arg1 arg2 ...]\n"
              "Target:\n  logs       images\n"
              "Action:\n  backup     restore\n  query      delete\n"
              "Arguments:\n  When Target=images:\n    <timestamp>\n  When Target=logs:\n"
              "    chain=<number>\n    sequence=<number>\n"
              "\nExamples:\n\n"
              "       Query images created on the 20th of August 2020\n"
              "       db2vtool -a testdb query images 20200820\n\n"
              "       Backup local.log as a log with chain number 10 and sequence number 60.\n"
              "       db2vtool -a testdb backup logs chain=10 sequence=60 -x local.log\n"
              "\n"
              "Options:\n\n"
              "  --help,-h:        Show usage message\n"
              "  --force:          Perform operation without prompting\n"
              "  --library,-l:     Set path to plugin\n"
              "  --config,-c:      Set path to plugin config file\n"
              "  --partition,-p:   Set database partition\n"
              "  --dbname,-n:      Set database name\n"
              "  --dbalias,-a:     Set database alias\n"
              "  --db2instance,-i: Set database instance\n"
              "  --type,-t:        Set backup type\n"
              "  --filename,-f:    Set target filename\n"
              "  --server,-s:      Set database server name\n"
              "  --localfile,-x:   Set local file target\n"
              "  --directory,-d:   Set local directory target\n"
              "\n");
}

// A given number is padded with zeros to seven digits, which is why 9999999 is the largest one
// accepted: chain 10 and sequence 60 give C0000010_S0000060.LOG.
TEST(CommandLine, LogFileNames) {
    UtilityOptions o;
    EXPECT_EQ(log_file_name(o), "C???????_S???????.LOG");
    o.chain_given = true;
    o.chain = 10;
    o.sequence_given = true;
    o.sequence = 60;
    EXPECT_EQ(log_file_name(o), "C0000010_S0000060.LOG");
    // The chain still holds 10, yet the name goes back to question marks: the flag decides, not
    // the number.
    o.chain_given = false;
    EXPECT_EQ(log_file_name(o), "C???????_S0000060.LOG");
}

// Builds the records directly, without a command line, to check the constant fields and those that
// must be null. A plug-in reads these structures through plain pointers, so a member left
// uninitialised would reach it as a stray address.
TEST(VendorRecordsTest, FixedFields) {
    SessionNames names;
    names.partition = 65535;
    names.dbname = "D";
    // The last argument is the sequence as text, which is how "*" can stand where a piece number
    // usually goes. The options text "@cfg" accounts for the size_options of 4 expected below.
    VendorRecords r(names, "@cfg", VENDOR_DELETE_LOGS, "", "C1.LOG", "", "*");
    const DB2_info &i = r.info();
    EXPECT_STREQ(i.DB2_id, "dezi");
    EXPECT_STREQ(i.version, "1");
    EXPECT_STREQ(i.release, "0");
    EXPECT_STREQ(i.level, "0");
    EXPECT_STREQ(i.action, "O");
    EXPECT_STREQ(i.sequence, "*");
    EXPECT_EQ(i.obj_list, nullptr);
    EXPECT_EQ(i.image_filename, nullptr);
    EXPECT_EQ(i.reserve, nullptr);
    EXPECT_EQ(i.nodename, nullptr);
    EXPECT_EQ(i.password, nullptr);
    EXPECT_EQ(i.mcNameP, nullptr);
    EXPECT_EQ(i.max_bytes_per_txn, 0);
    EXPECT_EQ(static_cast<uint16_t>(i.nodeNum), 65535);
    const Init_input &in = r.input();
    EXPECT_EQ(in.size_options, 4);
    EXPECT_EQ(in.size_HI_order, 0u);
    EXPECT_EQ(in.size_LOW_order, 0u);
    EXPECT_EQ(in.reserve, nullptr);
    EXPECT_EQ(in.prompt_lvl, nullptr);
    EXPECT_EQ(in.num_sessions, 0);
    // The output structure is for the plug-in to fill, so its pointers must start out null.
    EXPECT_EQ(r.output().vendor_session, nullptr);
    EXPECT_EQ(r.output().pVendorCB, nullptr);
    EXPECT_EQ(r.output().reserve, nullptr);

    // The position in this string is the action's code: 0 gives W, 1 gives R, and 7 gives O.
    // Reordering the action constants without the letters would send the plug-in a different
    // operation.
    const char *letters = "WRATILMO";
    for (int action = 0; action < 8; ++action)
        EXPECT_EQ(VendorRecords(names, "", action, "", "", "", "0").info().action[0], letters[action]);
    // 8 is the first code past the eight letters; it must throw instead of picking a letter from
    // beyond the end.
    EXPECT_THROW(VendorRecords(names, "", 8, "", "", "", "0"), std::logic_error);
}

}  // namespace
}  // namespace db2vtool
