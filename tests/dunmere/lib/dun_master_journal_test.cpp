// The master journal: numbering of new journal files, state 23 and the recovery flag, foreign
// files, held journals, and the quarantine and rebuilding of a corrupt journal.
#include "dunmere/lib/dun_master_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_journal.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dun_journal_test_util.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::Error;

// The tests here run a master journal over a folder of journal files: they put files there, open
// the master, take journals with get(), hand them back with put(), then read states, flag and
// count. The recorded count sits in the states object, apart from the files, and so outlives a
// close(). A close() followed by an open() plays the end of one run and the start of the next.
// get() and put() need a master that is open.
bool master_test_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

class MasterJournal : public journal_test::PoolFolder {
protected:
    void open() { open_master(); }
    void close() { close_master(); }
    // A failure is recorded but does not end the test, because ASSERT works only in functions
    // returning void. The pointer starts as null, so after a failure the caller may be holding
    // null.
    dun_journal_t *get() {
        dun_journal_t *journal = nullptr;
        Error error = dun_master_journal_get_journal(master, log.get(), &journal);
        EXPECT_FALSE(error) << error.text();
        return journal;
    }
    // The ASSERT leaves only this function when it fails. The calling test runs on, so its later
    // state checks can fail as a consequence.
    void put(dun_journal_t *journal) {
        Error error = dun_master_journal_put_journal(master, log.get(), journal, true);
        ASSERT_FALSE(error) << error.text();
    }
    int64_t count() { return recorded_count(); }
};

TEST_F(MasterJournal, EmptyDirectoryThenTheFirstSessionCreatesJournalZero) {
    open();
    EXPECT_EQ(dun_master_journal_get_count(master), 0u);
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(dun_master_journal_get_flag(master));
    dun_journal_t *journal = get();
    EXPECT_TRUE(master_test_exists(dir / "journal/0000.dat"));
    // The count goes up when the file is made, while the journal is still handed out, and not when
    // it comes back.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_ACTIVE);
    put(journal);
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_IDLE);
    // An idle journal is handed out again rather than a new one made.
    EXPECT_EQ(get(), journal);
    put(journal);
    // Three uses of a journal have left one file: reuse of the idle journal keeps the number from
    // growing.
    EXPECT_EQ(dun_master_journal_get_count(master), 1u);
}

TEST_F(MasterJournal, NewJournalTakesTheLowestFreeNumber) {
    put_file("0000.dat", {});
    put_file("0002.dat", {});
    // The recorded count has to agree with the two files, otherwise the open would treat a
    // difference as described in CountAgainstFilesOnDisk.
    dun_states_set(states, DUN_STATES_MASTER_JOURNAL_COUNT, 2);
    open();
    // The two journals already on disk are idle and serve the first two calls. Only the third call
    // finds none free and has to make a file, which takes the gap at 1 and not the next number, 3.
    dun_journal_t *a = get();
    dun_journal_t *b = get();
    EXPECT_FALSE(master_test_exists(dir / "journal/0001.dat"));
    dun_journal_t *c = get();
    EXPECT_TRUE(master_test_exists(dir / "journal/0001.dat"));
    EXPECT_EQ(dun_master_journal_get_state(master, 1), DUN_MASTER_JOURNAL_ACTIVE);
    EXPECT_EQ(count(), 3);
    for (dun_journal_t *journal : {a, b, c}) put(journal);
}

TEST_F(MasterJournal, CountAgainstFilesOnDisk) {
    // Every row meets the same two files. The flag is raised only where more journals were
    // recorded than are found (3 against 2), and the count is rewritten only from 0, which becomes
    // 2. A recorded 1 stays 1 although two files exist.
    struct Case {
        int64_t recorded;
        bool flag;
        int64_t after;
    } cases[] = {
        {3, true, 3},    // a file went missing: the journals cannot be trusted
        {1, false, 1},   // more files than recorded is only logged
        {0, false, 2},   // never counted: the count is taken from the directory
        {2, false, 2},
    };
    put_file("0000.dat", {});
    put_file("0001.dat", {});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recorded);
        dun_states_set(states, DUN_STATES_MASTER_JOURNAL_COUNT, c.recorded);
        open();
        EXPECT_EQ(dun_master_journal_get_flag(master), c.flag);
        EXPECT_EQ(count(), c.after);
        // The master must be closed before the next row sets its count, since the comparison with
        // the folder is made during the open.
        close();
    }
}

TEST_F(MasterJournal, ForeignFilesStayAndAnEndAnchoredNameLoads) {
    // The number comes from the four digits just before the extension, so this name loads as
    // journal 1234. Its one cluster makes it a left-over journal and not an idle one.
    put_file("ab1234.dat", {9});
    kestran::test::write_file(dir / "journal/notes.txt", "x");
    // Three digits are too few for a journal name, so this file is reported as foreign just like
    // the text file.
    kestran::test::write_file(dir / "journal/123.dat", "x");
    open();
    EXPECT_EQ(dun_master_journal_get_count(master), 1u);
    EXPECT_EQ(dun_master_journal_get_state(master, 1234), DUN_MASTER_JOURNAL_LEFT_OVER);
    EXPECT_EQ(journal_test::take_numbers(dun_master_journal_get_open_clusters(master)), std::vector<uint32_t>{9});
    EXPECT_TRUE(master_test_exists(dir / "journal/notes.txt"));
    EXPECT_TRUE(log.has("Repository contains foreign file \"" + dir.path() + "/journal/notes.txt\"."));
    EXPECT_TRUE(log.has("Repository contains foreign file \"" + dir.path() + "/journal/123.dat\"."));
}

// A kill between a new journal's first write and its rename leaves a temporary array with no
// journal: the open removes it (else nothing ever would, unless that number came back). One beside
// its journal is the journal's own open's to remove.
TEST_F(MasterJournal, ATemporaryArrayWithoutItsJournalIsRemovedAtTheOpen) {
    put_file("0000.dat", {});
    kestran::test::write_file(dir / "journal/0000.dat.tmp", "x");
    kestran::test::write_file(dir / "journal/0002.dat.tmp", "x");
    open();
    EXPECT_EQ(dun_master_journal_get_count(master), 1u);
    EXPECT_FALSE(master_test_exists(dir / "journal/0000.dat.tmp"));
    EXPECT_FALSE(master_test_exists(dir / "journal/0002.dat.tmp"));
    EXPECT_TRUE(master_test_exists(dir / "journal/0000.dat"));
    EXPECT_TRUE(log.has("Removed \"" + dir.path() + "/journal/0002.dat.tmp\", left by a journal's first write."));
    // Temporary arrays are recognised by name, so neither of the two is reported as a foreign
    // file.
    EXPECT_FALSE(log.has("foreign"));
    close();
}

TEST_F(MasterJournal, NonEmptyReturnBesideAHeldJournalIsMovedIntoIt) {
    open();
    dun_journal_t *first = get();
    dun_journal_t *second = get();
    add_clusters(first, {5});
    add_clusters(second, {7, 5});
    // The first journal comes back with cluster 5 in it while the second is still out, so it is
    // held and not idle.
    put(first);
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_HELD);
    // The second journal's clusters 7 and 5 go into the held one. That leaves the second empty,
    // which is why it can turn idle at once.
    put(second);
    EXPECT_EQ(dun_master_journal_get_state(master, 1), DUN_MASTER_JOURNAL_IDLE);
    EXPECT_TRUE(dun_journal_is_empty(second));
    close();
    // The next run finds what the held journal collected.
    open();
    EXPECT_FALSE(dun_master_journal_all_empty(master));
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_LEFT_OVER);
    EXPECT_EQ(dun_master_journal_get_state(master, 1), DUN_MASTER_JOURNAL_IDLE);
    // Cluster 5 was added to both journals but is listed once, so the merged result is 5 and 7.
    EXPECT_EQ(journal_test::take_numbers(dun_master_journal_get_open_clusters(master)), (std::vector<uint32_t>{5, 7}));
    Error error = dun_master_journal_recover(master, log.get());
    ASSERT_FALSE(error) << error.text();
    EXPECT_TRUE(dun_master_journal_all_empty(master));
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_IDLE);
}

TEST_F(MasterJournal, CorruptFileIsQuarantinedAndComesBackEmptyAfterRecovery) {
    put_file("0000.dat", {4});
    kestran::test::write_file(dir / "journal/0001.dat", std::string(1024, '\x77'));
    // Two is the true number of files, so the flag seen below comes from the corrupt file and not
    // from a count that differs.
    dun_states_set(states, DUN_STATES_MASTER_JOURNAL_COUNT, 2);
    open();
    EXPECT_TRUE(dun_master_journal_get_flag(master));
    EXPECT_EQ(dun_master_journal_get_state(master, 1), DUN_MASTER_JOURNAL_CORRUPT);
    EXPECT_TRUE(log.has("Journal file \"" + dir.path() + "/journal/0001.dat\" is corrupt. Internal reference #27E3DAEE."));
    EXPECT_GE(trm_quarantine_get_usage(quarantine), 1024);
    EXPECT_EQ(dun_master_journal_get_total_size(master), 2u * 512);
    // Recovery clears the flag and brings both journals to idle: the one that held cluster 4 and
    // the corrupt one, which keeps its number. The count therefore stays at 2.
    Error error = dun_master_journal_recover(master, log.get());
    ASSERT_FALSE(error) << error.text();
    EXPECT_FALSE(dun_master_journal_get_flag(master));
    EXPECT_EQ(dun_master_journal_get_state(master, 1), DUN_MASTER_JOURNAL_IDLE);
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_IDLE);
    EXPECT_EQ(count(), 2);
    close();
    // Opening again shows that the result was written to disk: the rebuilt file now loads as a
    // sound, empty journal.
    open();
    EXPECT_FALSE(dun_master_journal_get_flag(master));
    EXPECT_TRUE(dun_master_journal_all_empty(master));
    EXPECT_EQ(dun_master_journal_get_state(master, 1), DUN_MASTER_JOURNAL_IDLE);
}

}  // namespace
