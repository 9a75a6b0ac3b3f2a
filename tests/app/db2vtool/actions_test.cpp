// db2vtool run as a program against the stand-in plug-in: each action's output, prompts,
// exit status and what ends up stored.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/app/db2vtool/standin_fixture.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::write_file;
namespace fs = std::filesystem;

// The sequence of mt19937 is fixed by the C++ standard, so the same n and seed give the same bytes
// in every run and a failure can be repeated. Each character keeps the low byte of one output, so
// zero bytes and newlines can occur and a transfer that treated the data as text would show.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

// Counts matches that do not overlap, since the search resumes behind the match just found: "aa"
// occurs once in "aaa". The needle must not be empty, or the search would find the same place for
// ever.
size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Ascending and one day apart, so newest first means T3, T2, T1. The first eight digits differ
// too, which lets a date such as 20240101 select exactly one of them.
const char *const T1 = "20240101120000";
const char *const T2 = "20240102120000";
const char *const T3 = "20240103120000";

// Adds nothing to the fixture; it gives these tests a suite name of their own and a base for the
// log and image deletion fixtures below.
class Actions : public StandinFixture {};

TEST_F(Actions, QueryImagesListsEachImageOnceNewestFirst) {
    // The piece counts differ, three and one, so the #files column shows whether pieces were
    // gathered under the right image.
    backup_image(T1, {"a", "b", "c"});
    backup_image(T2, {"d"});
    ProcessResult r = vtool({"query", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     timestamp         #files\n"
              "SAMPLE      SAMPLE      20240102120000    1\n"
              "SAMPLE      SAMPLE      20240101120000    3\n"
              "\n");

    // A prefix selects; one match prints the header and that one line.
    r = vtool({"query", "images", "20240101"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     timestamp         #files\n"
              "SAMPLE      SAMPLE      20240101120000    3\n"
              "\n");
}

TEST_F(Actions, QueryLogsListsTheLastLogOnce) {
    // The plug-in hands the last log out a second time with the last-object code.
    for (int s = 1; s <= 3; ++s) backup_log(1, s, "log " + std::to_string(s));
    // No sequence is given, so the query covers the whole chain; the trace below shows the missing
    // number sent as seven question marks.
    ProcessResult r = vtool({"query", "logs", "chain=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "dbName      dbAlias     filename\n"
              "SAMPLE      SAMPLE      C0000001_S0000001.LOG\n"
              "SAMPLE      SAMPLE      C0000001_S0000002.LOG\n"
              "SAMPLE      SAMPLE      C0000001_S0000003.LOG\n"
              "\n");
    // The trace still holds the sessions of the three backups, so the query's own session is the
    // last entry. The check for an empty trace has to come first, because back() on an empty
    // vector is undefined.
    auto init = trace("sqluvint");
    ASSERT_FALSE(init.empty());
    EXPECT_NE(init.back().find("action=L "), std::string::npos) << init.back();
    EXPECT_NE(init.back().find("filename=C0000001_S???????.LOG "), std::string::npos) << init.back();
}

// Nothing has been stored, so the session itself fails to open. The two blank lines that frame the
// output are printed all the same, and no table header comes between them.
TEST_F(Actions, QueryMatchingNothingReportsThePluginsCodes) {
    ProcessResult r = vtool({"query", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\n");
    EXPECT_EQ(r.err,
              "ERROR: Failed to initialise plugin session.\n"
              "API rc: 6, Vendor rc: 1007\n"
              "Vendor error string:\n"
              "The plugin did not find any matching objects on the server.\n");
}

TEST_F(Actions, BackupImagesOnePiecePerFile) {
    // Sizes around the 16 KiB transfer buffer: 40000 bytes are two full buffers and 7232 bytes
    // more, 16384 is exactly one, and the empty file has no data to send but must still become a
    // piece.
    const std::vector<std::string> contents{random_bytes(40000, 1), random_bytes(16384, 2), ""};
    // Options stand before the action here and the -x pairs follow the target, so the parser has
    // to accept both places. The type db_incr reappears below as type-10 in the path and type=0x10
    // in the session.
    std::vector<std::string> words{"-s", "srv", "-o", "me", "-t", "db_incr", "backup", "images", T1};
    for (size_t i = 0; i < contents.size(); ++i) {
        write_file(local("f" + std::to_string(i + 1)), contents[i]);
        words.push_back("-x");
        words.push_back(local("f" + std::to_string(i + 1)));
    }
    ProcessResult r = vtool(words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + local("f1") + " will be backed up as 1.\nWrote file " + local("f1") + " as 1.\n" +
                         local("f2") + " will be backed up as 2.\nWrote file " + local("f2") + " as 2.\n" +
                         local("f3") + " will be backed up as 3.\nWrote file " + local("f3") + " as 3.\n\n");
    // The path is built from what the command line gave and the defaults: server srv, partition 0
    // as NODE0000, the type in hexadecimal. Piece files carry three digits, while the messages
    // above say plain 1, 2 and 3.
    const std::string base = root() + "/images/srv/db2inst1/SAMPLE/SAMPLE/NODE0000/type-10/" + T1 + "/";
    EXPECT_EQ(read_file(base + "001"), contents[0]);
    EXPECT_EQ(read_file(base + "002"), contents[1]);
    EXPECT_EQ(read_file(base + "003"), contents[2]);

    // What the plug-in was handed for each piece, and that each was committed; then the query
    // that finds no piece of an earlier backup above the third.
    auto init = trace("sqluvint");
    // Three write sessions, one for each file, and one query session after them.
    ASSERT_EQ(init.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(init[i], "sqluvint action=W server=srv instance=db2inst1 dbname=SAMPLE alias=SAMPLE node=0 "
                           "type=0x10 timestamp=20240101120000 sequence=" +
                               std::to_string(i + 1) + " filename= owner=me");
    // rfind with position 0 can match at the start alone, so this tests for a prefix; the same
    // idiom serves the error messages further down.
    EXPECT_EQ(init[3].rfind("sqluvint action=I ", 0), 0u) << init[3];
    // The fourth entry belongs to the query, whose session is closed with commit as well.
    EXPECT_EQ(trace("sqluvend"), std::vector<std::string>(4, "sqluvend commit"));
    // The query found no piece numbered above 3, so there was nothing to delete.
    EXPECT_TRUE(trace("sqluvdel").empty());
}

// A backup under a stored timestamp writes its pieces over the stored ones; those numbered above
// its own count go, so the image restores as this backup alone.
TEST_F(Actions, BackupImagesAgainWithFewerPiecesRemovesThePiecesAbove) {
    // The new backup has two pieces. After 12 old ones, ten must go, among them the two-digit 010
    // to 012; after 3 old ones, just 003. In the loop body this variable hides the helper count().
    for (const int count : {12, 3}) {
        SCOPED_TRACE(count);
        std::vector<std::string> pieces;
        for (int i = 1; i <= count; ++i) pieces.push_back("old " + std::to_string(i));
        backup_image(T1, pieces);
        write_file(local("new"), "new");
        clear_trace();
        std::vector<std::string> words{"backup", "images", T1};
        for (int i = 0; i < 2; ++i) {
            words.push_back("-x");
            words.push_back(local("new"));
        }
        ProcessResult r = vtool(words);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> left;
        // Keeps the part behind the last slash, which is the piece number. Comparing the whole
        // list finds a piece too many as well as one missing.
        for (const std::string &path : stored()) left.push_back(path.substr(path.rfind('/') + 1));
        EXPECT_EQ(left, (std::vector<std::string>{"001", "002"}));
        // The names alone would also fit the old pieces 001 and 002; the content shows that the
        // second was written over.
        EXPECT_EQ(read_file(image_piece(T1, 2)), "new");
        // Empties the store for the next round, which would otherwise begin with the two new
        // pieces still there. --force is needed because no answers are supplied.
        ASSERT_EQ(vtool({"--force", "delete", "images", T1}).status, 0);
    }
}

// A backup that would store nothing is refused rather than reported as done.
TEST_F(Actions, BackupImagesWithoutLocalFilesIsRefusedAndSendsNothing) {
    // The trace is read without a function name, so a call of whichever kind would show: the
    // refusal comes before the plug-in is asked to do anything.
    ProcessResult r = vtool({"backup", "images", T1, "-t", "full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: No local file to back up: name one with --localfile.\n");
    EXPECT_EQ(r.out, "\n\n");
    EXPECT_TRUE(trace().empty());
}

TEST_F(Actions, BackupLogWithoutLocalFileFails) {
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_TRUE(trace("sqluvint").empty());
}

TEST_F(Actions, BackupAndRestoreLog) {
    // 50000 bytes are three full 16 KiB buffers and 848 bytes more, so the log passes through
    // several writes and ends in a partial one.
    const std::string content = random_bytes(50000, 3);
    write_file(local("archived"), content);
    // Both numbers are padded to seven digits in the object's name: chain 7 and sequence 42 become
    // C0000007_S0000042.LOG.
    ProcessResult r = vtool({"backup", "logs", "chain=7", "sequence=42", "-x", local("archived")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + local("archived") + " will be backed up as C0000007_S0000042.LOG.\nWrote file " +
                         local("archived") + "\n\n");
    EXPECT_EQ(read_file(log_object("C0000007_S0000042.LOG")), content);

    // The selectors come in the opposite order from the backup, which must make no difference.
    // Nothing in the test creates out/logs, so the restore has to make both levels of the
    // directory.
    r = vtool({"restore", "logs", "sequence=42", "chain=7", "-d", local("out/logs")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The line names the log, not the local path.
    EXPECT_EQ(r.out, "\nRestored log file C0000007_S0000042.LOG\n\n");
    EXPECT_EQ(read_file(local("out/logs/C0000007_S0000042.LOG")), content);
}

TEST_F(Actions, RestoreImageOfThreePieces) {
    // The first piece spans several of the chunks the local file is read and written in.
    const std::vector<std::string> contents{random_bytes(2 * 1048576 + 40000, 4), random_bytes(16384, 5), "x"};
    backup_image(T1, contents);
    // A newer image lies beside the wanted one, so a restore that ignored the timestamp and took
    // the latest would fail the comparison.
    backup_image(T2, {"newer"});
    ProcessResult r = vtool({"restore", "images", T1, "-d", local("out/img")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nRestoring image with timestamp: 20240101120000\n"
                     "Restored file 1, Remaining files: 2.\n"
                     "Restored file 2, Remaining files: 1.\n"
                     "Restored file 3, Remaining files: 0.\n"
                     "\n3 files successfully restored.\n"
                     "Files can be found in directory '" +
                         local("out/img") + "'\n\n");
    // Restored pieces are named by their plain number, 1 to 3, not by the three digits used in the
    // store.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(local("out/img/" + std::to_string(i + 1))), contents[i]);
    // One session per piece, each asking for its own piece.
    auto gets = trace("sqluvget");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.front(), "sqluvget obj_num=0");
    EXPECT_EQ(gets.back(), "sqluvget obj_num=2");
    // The first backup made four sessions, three pieces and its query; the second made two, one
    // piece and its query. With three for the restore that is nine.
    EXPECT_EQ(trace("sqluvint").size(), 3u + 4u + 2u);   // three restores after the four backups and their queries
}

TEST_F(Actions, RestoreWithoutDirectoryFailsBeforeAnySession) {
    backup_image(T1, {"a"});
    // Drops the calls made by the backup, so that an empty trace at the end speaks for the restore
    // alone.
    clear_trace();
    ProcessResult r = vtool({"restore", "images", T1});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\n");
    EXPECT_EQ(r.err, "Error: could not create local directory: No such file or directory\n");
    EXPECT_TRUE(trace().empty());
}

TEST_F(Actions, RestoreMatchingNothing) {
    ProcessResult r = vtool({"restore", "images", "-d", local("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: Failed to initialise plugin session.\n"
              "API rc: 6, Vendor rc: 1008\n"
              "Vendor error string:\n"
              "The plugin found no matching backups on the server.\n");
}

// Starts each test with logs 1 to 3 of chain 1 stored and an empty trace, so that what a test
// reads from the trace comes from its own runs.
class DeleteLogs : public Actions {
protected:
    void SetUp() override {
        for (int s = 1; s <= 3; ++s) backup_log(1, s, "log");
        clear_trace();
    }
    // Holds for a single digit: six zeros and the digit make the seven that a sequence number has
    // in a log's name.
    std::string name(int s) const { return "C0000001_S000000" + std::to_string(s) + ".LOG"; }
    bool kept(int s) const { return fs::exists(log_object(name(s))); }
};

TEST_F(DeleteLogs, AsksBeforeEachLog) {
    // There are two answers for three logs. The third prompt meets the end of input, which counts
    // as no, and the upper-case YES is accepted.
    ProcessResult r = vtool({"delete", "logs", "chain=1"}, "no\nYES\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The prompt ends without a newline and piped input is not echoed, so the text that follows
    // each answer stands on the prompt's own line.
    EXPECT_EQ(r.out,
              "\n"
              "DB: SAMPLE Alias: SAMPLE Log: C0000001_S0000001.LOG\n"
              "Really delete? (yes/NO/cancel): File C0000001_S0000001.LOG not deleted.\n"
              "DB: SAMPLE Alias: SAMPLE Log: C0000001_S0000002.LOG\n"
              "Really delete? (yes/NO/cancel): Deleting...\n"
              "Success, deleted log C0000001_S0000002.LOG.\n"
              "DB: SAMPLE Alias: SAMPLE Log: C0000001_S0000003.LOG\n"
              "Really delete? (yes/NO/cancel): File C0000001_S0000003.LOG not deleted.\n"
              "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(kept(1));
    EXPECT_FALSE(kept(2));
    EXPECT_TRUE(kept(3));
    // The delete is built from the listed record.
    auto del = trace("sqluvdel");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0], "sqluvdel action=O server= instance=db2inst1 dbname=SAMPLE alias=SAMPLE node=0 type= "
                      "timestamp= sequence=* filename=C0000001_S0000002.LOG owner=");
}

// One row of the prompt table: the text given as input and what must follow from it. kept[0]
// stands for log 1, and prompts includes questions repeated after an invalid answer.
struct PromptCase {
    const char *name;
    const char *input;
    bool kept[3];
    int prompts;
    int invalid;   // "Invalid response" lines
    bool stopped;
    // GoogleTest finds this function through the argument's type and prints the row's name where
    // it would otherwise dump the bytes of the struct.
    friend void PrintTo(const PromptCase &c, std::ostream *os) { *os << c.name; }
};

class DeletePrompt : public DeleteLogs, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(DeletePrompt, Answers) {
    const auto &c = GetParam();
    ProcessResult r = vtool({"delete", "logs", "chain=1"}, c.input);
    // Refusing, cancelling and running out of input all count as success; the exit status does not
    // tell whether something was deleted.
    ASSERT_EQ(r.status, 0) << r.err;
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(kept(s), c.kept[s - 1]) << "log " << s;
    EXPECT_EQ(count(r.out, "Really delete? (yes/NO/cancel): "), static_cast<size_t>(c.prompts)) << r.out;
    EXPECT_EQ(count(r.err, "Invalid response '"), static_cast<size_t>(c.invalid)) << r.err;
    EXPECT_EQ(r.out.find("Stopping...") != std::string::npos, c.stopped) << r.out;
}

// In YIsAskedAgain "y" is invalid, "yes" then deletes log 1, and logs 2 and 3 meet the end of
// input: four prompts, one invalid. In CancelStops log 1 gets "no" and log 2 "cancel", so the
// final "yes" goes unused and log 3 is not asked about. The row names become part of the test
// names, which must be letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, DeletePrompt,
    ::testing::Values(PromptCase{"AllNo", "no\nno\nNO\n", {true, true, true}, 3, 0, false},
                      PromptCase{"AllYes", "yes\nYES\nYes\n", {false, false, false}, 3, 0, false},
                      PromptCase{"EmptyAnswersAreNo", "\n\n\n", {true, true, true}, 3, 0, false},
                      PromptCase{"EndOfInputIsNo", "", {true, true, true}, 3, 0, false},
                      PromptCase{"YIsAskedAgain", "y\nyes\n", {false, true, true}, 4, 1, false},
                      PromptCase{"CancelStops", "no\ncancel\nyes\n", {true, true, true}, 2, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeleteLogs, InvalidAnswerIsQuoted) {
    // The answer is quoted as typed, capital letter included. The cancel that follows still
    // reports the current log as not deleted before the run stops.
    ProcessResult r = vtool({"delete", "logs", "chain=1"}, "Maybe\ncancel\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Invalid response 'Maybe'. Please answer 'yes', 'no' or 'cancel'\n");
    EXPECT_NE(r.out.find("File C0000001_S0000001.LOG not deleted.\nStopping...\n"), std::string::npos) << r.out;
}

TEST_F(DeleteLogs, ForceDeletesEveryLogOnce) {
    // Without dropping the repeated last record, the last log would be deleted twice and
    // the second attempt would fail the run.
    ProcessResult r = vtool({"--force", "delete", "logs", "chain=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Really delete?"), std::string::npos);
    EXPECT_EQ(count(r.out, "Success, deleted log "), 3u);
    EXPECT_EQ(trace("sqluvdel").size(), 3u);
    EXPECT_TRUE(stored().empty());
}

TEST_F(DeleteLogs, PromptOnATerminal) {
    ProcessResult r;
    try {
        // Each pair is a text to wait for and the answer to type when it appears. Two pairs serve
        // three prompts, which leaves the last one without an answer.
        r = vtool_on_terminal({"delete", "logs", "chain=1"},
                              {{"(yes/NO/cancel): ", "yes\n"}, {"(yes/NO/cancel): ", "no\n"}});
    } catch (const TerminalUnavailable &e) {
        // GTEST_SKIP returns from the test body, so the checks below do not run on the empty
        // result.
        GTEST_SKIP() << e.what();
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(kept(1));
    EXPECT_TRUE(kept(2));
    // The third prompt got the end of input.
    EXPECT_TRUE(kept(3));
    EXPECT_EQ(count(r.out, "(yes/NO/cancel): "), 3u) << r.out;
}

// Three images with two, one and three pieces, so a deletion that worked by piece would differ in
// number from one that works by image.
class DeleteImages : public Actions {
protected:
    void SetUp() override {
        backup_image(T1, {"1a", "1b"});
        backup_image(T2, {"2a"});
        backup_image(T3, {"3a", "3b", "3c"});
        clear_trace();
    }
};

TEST_F(DeleteImages, ForceDeletesEveryImage) {
    ProcessResult r = vtool({"--force", "delete", "images"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240103120000\nDeleting...\n"
              "Success, deleted image with timestamp 20240103120000.\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240102120000\nDeleting...\n"
              "Success, deleted image with timestamp 20240102120000.\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240101120000\nDeleting...\n"
              "Success, deleted image with timestamp 20240101120000.\n"
              "\n");
    EXPECT_TRUE(stored().empty());
    auto del = trace("sqluvdel");
    // Six pieces but three deletes: sequence=* and type=* cover all pieces of an image in one
    // call. Images are deleted with action=M, single logs with action=O.
    ASSERT_EQ(del.size(), 3u);
    EXPECT_EQ(del[0], "sqluvdel action=M server= instance=db2inst1 dbname=SAMPLE alias=SAMPLE node=0 type=* "
                      "timestamp=20240103120000 sequence=* filename= owner=");
}

TEST_F(DeleteImages, FailureOnTheSecondOfThree) {
    ProcessResult r = vtool({"--force", "delete", "images"}, "", "delete_fail=2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.out, "Success, deleted image with timestamp "), 1u) << r.out;
    EXPECT_NE(r.out.find("Success, deleted image with timestamp 20240103120000.\n"), std::string::npos);
    EXPECT_EQ(r.err, "Failure, Unable to delete image with timestamp 20240102120000.\n");
    EXPECT_EQ(trace("sqluvdel").size(), 2u);   // the third is not attempted
    EXPECT_FALSE(fs::exists(image_piece(T3, 1)));
    EXPECT_TRUE(fs::exists(image_piece(T2, 1)));
    EXPECT_TRUE(fs::exists(image_piece(T1, 1)));
}

TEST_F(DeleteImages, PromptNamesTheTimestamp) {
    // The full timestamp selects one image, so a single answer is enough and the images on either
    // side of it must survive.
    ProcessResult r = vtool({"delete", "images", T2}, "yes\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n"
              "DB: SAMPLE Alias: SAMPLE Timestamp: 20240102120000\n"
              "Really delete? (yes/NO/cancel): Deleting...\n"
              "Success, deleted image with timestamp 20240102120000.\n"
              "\n");
    EXPECT_FALSE(fs::exists(image_piece(T2, 1)));
    EXPECT_TRUE(fs::exists(image_piece(T1, 1)));
    EXPECT_TRUE(fs::exists(image_piece(T3, 1)));
}

TEST_F(Actions, UnknownWordsAreRefusedAfterLoading) {
    ProcessResult r = vtool({"list", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Invalid Action list\nUsage: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "\n\n");

    r = vtool({"query", "things"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Invalid target things\nUsage: ", 0), 0u) << r.err;

    // The library is loaded first, so its error wins.
    r = vtool({"-l", "/nonexistent/libplugin.so", "list", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: Unabled to link shared library at /nonexistent/libplugin.so: ", 0), 0u) << r.err;
    EXPECT_TRUE(trace().empty());
}

TEST_F(Actions, PluginWithoutEverySymbolIsNotUsed) {
    write_file(local("f"), "data");
    // The command is complete and valid apart from the library, so the missing function is the
    // sole reason for the refusal.
    ProcessResult r = vtool({"-l", STANDIN_PLUGIN_NONEXT, "backup", "logs", "chain=1", "sequence=1", "-x", local("f")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("ERROR: Unable to link required functions from shared library at ") +
                         STANDIN_PLUGIN_NONEXT + "\n");
    EXPECT_TRUE(trace().empty());
}

TEST_F(Actions, UsageAndCommandLineErrorsEndBeforeLoading) {
    ProcessResult r = vtool({"--help"});
    EXPECT_EQ(r.status, 0);
    // One newline, where the refusals after loading print two: the program ended at an earlier
    // stage.
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err.rfind("Usage: " DB2VTOOL_PROGRAM " [options] Action Target", 0), 0u) << r.err;

    // 65536 is the first number that does not fit in 16 bits and would wrap to 0, a real
    // partition. With --force delete such a slip would remove images, so the command must end
    // before the plug-in is called.
    r = vtool({"-p", "65536", "--force", "delete", "images"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("'65536' is not a valid partition number.\n\nUsage: ", 0), 0u) << r.err;
    EXPECT_TRUE(trace().empty());
}

// The faults a plug-in or the local system can produce during a transfer.
class Faults : public Actions {};

TEST_F(Faults, FailedUploadIsAbortedNeverCommitted) {
    // Three full 16 KiB buffers and 5 bytes more.
    write_file(local("big"), random_bytes(3 * 16384 + 5, 6));
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=1", "-x", local("big")}, "", "put_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: Failed to write data to the server.\n"
              "API rc: 25, Vendor rc: 2009\n"
              "Vendor error string:\n"
              "The plugin failed to write data to the server.\n");
    EXPECT_EQ(trace("sqluvend"), std::vector<std::string>{"sqluvend abort"});
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(r.out.find("Wrote file"), std::string::npos);

    // An image stops at the failing piece, and the piece committed before it goes: an image of
    // fewer pieces would restore as if whole.
    clear_trace();
    write_file(local("small"), "small");
    // The first small file gets through and is committed, then the big one fails and is aborted.
    // The third file must not be started, which is why the trace holds two session ends and not
    // three.
    r = vtool({"backup", "images", T1, "-x", local("small"), "-x", local("big"), "-x", local("small")}, "",
              "put_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: Failed to write data to the server.\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Removing the image with timestamp 20240101120000: 1 piece was written before the failure.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(trace("sqluvend"), (std::vector<std::string>{"sqluvend commit", "sqluvend abort"}));
    // One delete for the whole image removes the piece already committed.
    EXPECT_EQ(trace("sqluvdel").size(), 1u);
    EXPECT_TRUE(stored().empty());
}

TEST_F(Faults, FailedCommitIsReported) {
    write_file(local("f"), "contents");
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=1", "-x", local("f")}, "", "commit_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: Failed to commit data to the server.\n"
              "API rc: 17, Vendor rc: 3002\n"
              "Vendor error string:\n"
              "The plugin failed to flush data to the server.\n");
    // The success line may appear only after the commit has succeeded; here all the data had been
    // handed over and the commit then failed.
    EXPECT_EQ(r.out.find("Wrote file"), std::string::npos) << r.out;
    EXPECT_TRUE(stored().empty());

    // Without this the session of the log backup above would be counted with the image's.
    clear_trace();
    r = vtool({"backup", "images", T1, "-x", local("f"), "-x", local("f")}, "", "commit_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(trace("sqluvint").size(), 1u);   // the second piece is not started
}

// A backup whose image, once every piece is committed, no longer holds them all (a delete of it
// beside took some, or a backup of it beside removed its own) fails and removes the image, for
// each piece taken: whatever is left is fewer pieces than this backup wrote, reported whole.
TEST_F(Faults, ABackupWhoseImageLostAPieceFailsAndRemovesIt) {
    // Each position is tried because they look different afterwards: with piece 1 or 2 gone the
    // highest number is still 3, so the loss shows only when the pieces are counted.
    for (const char *gone : {"piece_gone=1", "piece_gone=2", "piece_gone=3"}) {
        SCOPED_TRACE(gone);
        clear_trace();
        write_file(local("f"), "contents");
        ProcessResult r = vtool({"backup", "images", T1, "-x", local("f"), "-x", local("f"), "-x", local("f")}, "", gone);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err.rfind("ERROR: The image with timestamp 20240101120000 has 2 pieces, not the 3 written", 0), 0u)
            << r.err;
        EXPECT_NE(r.err.find("Removing the image with timestamp 20240101120000: 3 pieces were written"), std::string::npos)
            << r.err;
        // The two pieces left over must go too. This also gives the next round an empty store.
        EXPECT_TRUE(stored().empty());
    }
}

TEST_F(Faults, ShortWritesAreRetried) {
    const std::string content = random_bytes(100000, 7);
    write_file(local("f"), content);
    ProcessResult r = vtool({"backup", "images", T1, "-x", local("f")}, "", "put_short");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(image_piece(T1, 1)), content);
    // 100000 bytes fill six buffers and leave 1696 bytes, which makes seven. If each call had
    // taken its whole buffer there would be seven calls, so more than seven means that remainders
    // were sent again.
    EXPECT_GT(trace("sqluvput").size(), 7u);   // more calls than 16 KiB buffers
}

TEST_F(Faults, NothingTakenIsAnError) {
    write_file(local("f"), "contents");
    // A plug-in that takes no bytes differs from one that takes a few: sending the rest again
    // would make no progress and go on for ever. The message carries no codes from the plug-in.
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=1", "-x", local("f")}, "", "put_zero");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Writing to the server failed.\n");
    EXPECT_EQ(trace("sqluvend"), std::vector<std::string>{"sqluvend abort"});
    EXPECT_TRUE(stored().empty());
}

TEST_F(Faults, LocalReadErrorIsNotEndOfFile) {
    // Reading a directory fails; it must not pass for an empty file.
    fs::create_directories(local("a-directory"));
    ProcessResult r = vtool({"backup", "logs", "chain=1", "sequence=1", "-x", local("a-directory")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: Unable to read local file '" + local("a-directory") + "': ", 0), 0u) << r.err;
    EXPECT_EQ(trace("sqluvend"), std::vector<std::string>{"sqluvend abort"});
    EXPECT_TRUE(stored().empty());
}

// Every local file is opened before anything is sent: one that is missing, first or second,
// starts no session.
TEST_F(Faults, MissingLocalFileSendsNothing) {
    write_file(local("there"), "there");
    // In the image run the first file exists and the second is missing, so opening each file just
    // before sending it would already have stored piece 1.
    const std::vector<std::vector<std::string>> runs{
        {"backup", "logs", "chain=1", "sequence=1", "-x", local("missing")},
        {"backup", "images", T1, "-x", local("there"), "-x", local("missing")}};
    for (const auto &words : runs) {
        SCOPED_TRACE(words[1]);
        ProcessResult r = vtool(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: Unable to open local file '" + local("missing") +
                             "' for reading: No such file or directory\n");
        EXPECT_TRUE(trace("sqluvint").empty());
        EXPECT_TRUE(stored().empty());
    }
}

TEST_F(Faults, RestoredFileThatCannotBeWrittenFails) {
    // A device that refuses every write, made at the restore's name as an operator would name
    // one: with buffered output the error would only show when the file is closed.
    struct stat full {};
    // st_rdev, used below, is the number of the device that the node stands for; a new node with
    // that number behaves like /dev/full itself.
    ASSERT_EQ(::stat("/dev/full", &full), 0);
    backup_log(1, 1, "a short log");
    fs::create_directories(local("out"));
    // Creating a device node needs the privilege for it on Linux, so the test stops here with the
    // system's reason when it runs without.
    ASSERT_EQ(::mknod(local("out/C0000001_S0000001.LOG").c_str(), S_IFCHR | 0600, full.st_rdev), 0)
        << std::strerror(errno);
    ProcessResult r = vtool({"restore", "logs", "chain=1", "sequence=1", "-d", local("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Writing to file " + local("out") + "/C0000001_S0000001.LOG failed. (No space left on device)\n");
    EXPECT_EQ(r.out.find("Restored log file"), std::string::npos);
}

// A link planted at the restore's name is refused, never followed: it could lead anywhere the
// restoring user may write. What it leads to stays as it was.
TEST_F(Faults, ALinkAtTheRestoresNameIsRefusedAndNotFollowed) {
    backup_log(1, 1, "a short log");
    backup_image(T1, {"a piece"});
    fs::create_directories(local("out"));
    write_file(local("victim"), "untouched");
    // One link for each name a restore would write: the log's own name, and 1 for the first piece
    // of the image.
    for (const char *name : {"C0000001_S0000001.LOG", "1"}) fs::create_symlink(local("victim"), local("out/") + name);
    const std::vector<std::vector<std::string>> restores{{"restore", "logs", "chain=1", "sequence=1", "-d", local("out")},
                                                         {"restore", "images", T1, "-d", local("out")}};
    for (const auto &words : restores) {
        SCOPED_TRACE(words[1]);
        ProcessResult r = vtool(words);
        EXPECT_EQ(r.status, 1);
        const std::string name = words[1] == "logs" ? "C0000001_S0000001.LOG" : "1";
        EXPECT_EQ(r.err, "ERROR: Unable to open local file '" + local("out/") + name +
                             "' for writing: it is a symbolic link, which a restore does not follow.\n");
    }
    // Read after both restores, so neither of them can have written through its link.
    EXPECT_EQ(read_file(local("victim")), "untouched");
}

TEST_F(Faults, RestoreTargetThatCannotBeCreated) {
    backup_log(1, 1, "log");
    // Opening a directory for writing fails with error 21, EISDIR on Linux, which the message
    // gives as number and text.
    fs::create_directories(local("out/C0000001_S0000001.LOG"));   // a directory in the way
    ProcessResult r = vtool({"restore", "logs", "chain=1", "sequence=1", "-d", local("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Unable to open local file '" + local("out") +
                         "/C0000001_S0000001.LOG' for writing: 21 (Is a directory)\n");
}

// Past the file size limit (ulimit -f) the write fails and says so; the process is not ended
// by the limit's signal. The part written never takes the name, and goes.
TEST_F(Faults, RestorePastTheFileSizeLimitSaysSo) {
    // 3 MiB against a limit of 1 MiB, so the write fails partway, with part of the log already on
    // disk.
    backup_log(1, 1, random_bytes(3 << 20, 9));
    // The options and command line are put together by hand because the size limit has to be set
    // on the process before it starts.
    ProcessOptions options = process_options("", "");
    options.file_size_limit = 1 << 20;
    std::vector<std::string> argv = base_words();
    for (const char *word : {"restore", "logs", "chain=1", "sequence=1", "-d"}) argv.emplace_back(word);
    argv.push_back(local("out"));
    ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.status, 1) << "exited, not ended by a signal\n" << r.err;
    EXPECT_EQ(r.err, "ERROR: Writing to file " + local("out") + "/C0000001_S0000001.LOG failed. (File too large)\n");
    // The directory is empty: neither the log's name nor a partial file under another name is left
    // behind.
    EXPECT_TRUE(fs::is_empty(local("out")));
}

TEST_F(Faults, ReadFailureStopsTheRestore) {
    backup_log(1, 1, random_bytes(40000, 8));
    ProcessResult r = vtool({"restore", "logs", "chain=1", "sequence=1", "-d", local("out")}, "", "get_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: Failed to read data from the server.\n"
              "API rc: 25, Vendor rc: 2008\n"
              "Vendor error string:\n"
              "The plugin failed to read data from the server.\n");
}

TEST_F(Faults, NoObjectFound) {
    backup_image(T1, {"a"});
    // An image is stored, yet the fault makes the plug-in answer that there is no object, with
    // code 1007; a restore from an empty store gives 1008 instead.
    ProcessResult r = vtool({"restore", "images", "-d", local("out")}, "", "no_object");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: Failed to initialise plugin session.\n"
              "API rc: 6, Vendor rc: 1007\n"
              "Vendor error string:\n"
              "The plugin did not find any matching objects on the server.\n");
    // The session fails before a local file is made, so no empty piece is left that could pass for
    // a restored one.
    EXPECT_FALSE(fs::exists(local("out/1")));
}

}  // namespace
}  // namespace db2vtool::test
