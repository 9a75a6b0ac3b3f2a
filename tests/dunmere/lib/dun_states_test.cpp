// A pool's persistent states: the file's bytes, what an open makes of short, long, damaged and
// missing copies, when a write happens, and the counters.
#include "dunmere/lib/dun_states.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_rcvol.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

using namespace dunmere_test;
using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;

namespace {

// Every state's default, by id, as the pool's documentation gives them.
const std::vector<int64_t> kStatesTestDefaults = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, INT64_MAX, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 1, 0, INT64_MAX, 0, 0, 0, 226505022, 0, 4294967295, 4294967295, 4294967295, 4294967295, 0,
    1453774945, 0, 0, 0, 0,
};

// A states file built here, independently of the module: u32 LE count, LE values, and the
// MD5 (from OpenSSL) of everything before it. `count` may disagree with the values.
std::string states_test_file(const std::vector<int64_t> &values, uint32_t count) {
    // The layout is a 4-byte count, 8 bytes for each value and a 16-byte digest. For the 42
    // default states that is 4 + 336 + 16 = 356 bytes, the size the tests below expect.
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(count >> (8 * i)));
    for (int64_t value : values) {
        // The value is made unsigned before the shift, so a negative one is written as its two's
        // complement bytes: -7 becomes F9 followed by seven FF.
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i)));
    }
    unsigned char digest[16];
    unsigned int length = 0;
    // The digest covers the count as well as the values. A file built with a false count therefore
    // still has a good digest, which lets a test reach the length check behind the digest check.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return bytes + std::string(reinterpret_cast<char *>(digest), 16);
}
// The usual form, whose count matches the values given.
std::string states_test_file(const std::vector<int64_t> &values) {
    return states_test_file(values, static_cast<uint32_t>(values.size()));
}

// Lets a States own its table, so that a test can swap in a fresh one and have the old one
// destroyed at the end of the scope.
struct StatesDeleter {
    void operator()(dun_states_t *s) const { dun_states_destroy(s); }
};
using States = std::unique_ptr<dun_states_t, StatesDeleter>;

bool states_test_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Gives each test a pool directory of its own with a states table at its defaults, a log and
// statistics. No states file exists at the start, so a test writes just the copies it is about.
class StatesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents come before children, as mkdir makes one level at a time. The backup path
        // mirrors the primary's path below the backup directory.
        mkdir((dir / "admin").c_str(), 0700);
        mkdir((dir / "backup").c_str(), 0700);
        mkdir((dir / "backup/admin").c_str(), 0700);
    }
    // Opens into the fixture's current table and returns the error code, 0 for success. The text
    // is kept in last_error, so that a failed assertion can print it and a test can compare it.
    int32_t open(bool primary_only = false) {
        Error error(dun_states_open(states.get(), log.get(), statistics.get(), primary.c_str(), primary_only));
        last_error = error.text();
        return error.code();
    }
    bool logged(const std::string &part) const {
        for (const auto &line : log.lines())
            if (line.text.find(part) != std::string::npos) return true;
        return false;
    }
    // Listed by id from 0, the same order as the values in the file, so the result can be compared
    // directly with the vector a file was built from. States past DUN_STATES_COUNT, as a newer
    // file may hold, are not included.
    std::vector<int64_t> values() {
        std::vector<int64_t> out;
        for (uint32_t id = 0; id < DUN_STATES_COUNT; ++id) out.push_back(dun_states_get(states.get(), id));
        return out;
    }

    // Must stay ahead of primary and backup, which are built from it, because members are
    // initialised in the order of their declaration.
    TempDir dir{"dunmere-states"};
    const std::string primary = dir / "admin/states.dat";
    const std::string backup = dir / "backup/admin/states.dat";
    States states{dun_states_create()};
    Statistics statistics = new_statistics();
    CapturedLog log;
    std::string last_error;
};

TEST_F(StatesFile, TheDefaultFileIsGolden) {
    EXPECT_EQ(dun_states_get_serialised_size(states.get()), 356u);
    // Forced, because a table fresh from its create has no change pending and an unforced write
    // would leave no file.
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), true)));
    const std::string bytes = read_file(primary);
    ASSERT_EQ(bytes.size(), 356u);
    EXPECT_EQ(bytes, states_test_file(kStatesTestDefaults));
    EXPECT_FALSE(states_test_exists(primary + ".tmp")) << "the temporary file was renamed";

    // A quarantine event carries the same bytes.
    trm_quarantine_t *manager = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_create(log.get(), (dir / "quarantine").c_str(), 1 << 20,
                                             TRM_QUARANTINE_EVENTS_UNLIMITED, &manager)));
    trm_quarantine_event_t *event = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_event_create(manager, log.get(), "damaged", &event)));
    ASSERT_FALSE(Error(dun_states_write_serialised(states.get(), event, log.get())));
    // The path is copied into a string while the event is still open, since the event is closed
    // below. The file names are appended without a separator, so the path already ends in one.
    const std::string attached = trm_file_path_get(&event->directory);
    EXPECT_EQ(read_file(attached + "00-attach.dat"), bytes);
    EXPECT_NE(read_file(attached + "00-attach.txt").find("\"serialized states\""), std::string::npos);
    trm_quarantine_event_close(event, log.get(), nullptr);
    trm_quarantine_destroy(manager);
}

TEST_F(StatesFile, AnOlderFileOpensAndIsWrittenBackWhole) {
    // Leaves out the last two states, ids 40 and 41, so the file is 4 + 320 + 16 = 340 bytes with
    // a correct count and digest.
    std::vector<int64_t> older(kStatesTestDefaults.begin(), kStatesTestDefaults.begin() + 40);
    older[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = 12345;
    write_file(primary, states_test_file(older));
    write_file(backup, states_test_file(older));
    ASSERT_EQ(read_file(primary).size(), 340u);
    ASSERT_EQ(open(), 0) << last_error;
    EXPECT_EQ(dun_states_get(states.get(), DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER), 12345);
    // The ids the file does not hold read as their defaults.
    EXPECT_EQ(dun_states_get(states.get(), 40), 0);
    EXPECT_EQ(dun_states_get(states.get(), 41), 0);
    // Two added states of 8 bytes make 356 - 340 = 16. The growth is counted by the open itself:
    // no write has been asked for yet, and the one below is given no statistics.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 16);
    // Marked modified: a write that is not forced stores the full table.
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    std::vector<int64_t> full = kStatesTestDefaults;
    full[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = 12345;
    EXPECT_EQ(read_file(primary), states_test_file(full));
}

TEST_F(StatesFile, StatesOfANewerProgramAreKept) {
    // Adds ids 42 and 43, which this program does not know. One is negative, so that its sign has
    // to survive the round trip too.
    std::vector<int64_t> newer = kStatesTestDefaults;
    newer.push_back(4242);
    newer.push_back(-7);
    write_file(primary, states_test_file(newer));
    ASSERT_EQ(open(), 0) << last_error;
    EXPECT_TRUE(logged("State field 42 is invalid."));
    // The table now holds 44 values, so it serialises to 372 bytes rather than 356. Unknown states
    // are logged as invalid, yet they are written back, and opening a newer pool here loses none
    // of them.
    EXPECT_EQ(dun_states_get_serialised_size(states.get()), 8u * 44 + 20);
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), true)));
    EXPECT_EQ(read_file(primary), states_test_file(newer));
}

// A primary of 16 bytes or less, or with a bad digest, sends the open to the backup, which
// then replaces the primary.
TEST_F(StatesFile, ADamagedPrimaryIsRepairedFromTheBackup) {
    // The epoch of 99 is found in the backup alone, so reading it back tells which copy was used.
    std::vector<int64_t> good = kStatesTestDefaults;
    good[DUN_STATES_CLUSTER_BODY_EPOCH] = 99;
    const std::string backup_bytes = states_test_file(good);
    std::string flipped = states_test_file(kStatesTestDefaults);
    // Byte 20 is 4 + 8 * 2, the lowest byte of state 2. The flip turns its 0 into 1, and the
    // digest no longer fits.
    flipped[20] ^= 1;
    // The cases are a file with room for a digest and nothing else, an empty one, and one of the
    // right length with a changed value. All three are reported as a checksum mismatch.
    for (const std::string &bad : {std::string(16, 'x'), std::string(), flipped}) {
        States fresh(dun_states_create());
        // Each case starts from a table at its defaults. Otherwise the 99 read in the case before
        // would satisfy the check.
        states.swap(fresh);
        write_file(primary, bad);
        write_file(backup, backup_bytes);
        ASSERT_EQ(open(), 0) << last_error;
        EXPECT_EQ(dun_states_get(states.get(), DUN_STATES_CLUSTER_BODY_EPOCH), 99);
        EXPECT_EQ(read_file(primary), backup_bytes) << "the backup replaced the primary";
        EXPECT_TRUE(logged("States file " + primary + " checksum mismatch. Trying to read backup file..."));
    }
}

TEST_F(StatesFile, AGoodDigestWithAWrongCountIsDamageWithoutFallback) {
    std::vector<int64_t> wrong = kStatesTestDefaults;
    // Marks the file's values, so that the comparison with the defaults below shows that none of
    // them was taken over.
    wrong[3] = 77;
    // The count says 43 while 42 values follow. The expected length is then 4 + 8 * 43 + 16 = 364
    // against the actual 356.
    write_file(primary, states_test_file(wrong, 43));
    write_file(backup, states_test_file(kStatesTestDefaults));
    // Moves the table off its defaults before the open, so that the check below proves the failed
    // open put them back.
    dun_states_set(states.get(), 5, 5);
    ASSERT_EQ(open(), 6);
    // The text joins the two levels of the error, the cause first and the file it concerns second.
    EXPECT_EQ(last_error, "States file length is 356. Expected 364. | The states file \"" + primary +
                              "\" is invalid.");
    EXPECT_EQ(values(), kStatesTestDefaults) << "defaults after the failure";
    // A sound backup was there, but a good digest settles which copy is read. The error is
    // returned and the primary stays as it was.
    EXPECT_EQ(read_file(primary), states_test_file(wrong, 43)) << "the backup was not tried";
}

TEST_F(StatesFile, BothCopiesUnusableLeaveTheDefaults) {
    dun_states_set(states.get(), 7, 70);
    // Neither copy exists yet, as the fixture makes only the directories.
    ASSERT_EQ(open(), 10007);
    EXPECT_EQ(last_error, "Unable to read the states files.");
    EXPECT_TRUE(logged("The states file " + primary + " is missing. Trying to read backup file..."));
    EXPECT_TRUE(logged("The states file " + backup + " is missing."));
    EXPECT_EQ(values(), kStatesTestDefaults);

    // Now both copies exist but are damaged: one is shorter than a digest, the other long enough
    // but with a digest that does not match. The code is the same as for missing files.
    write_file(primary, "short");
    write_file(backup, std::string(400, 'z'));
    // Set again because the open before it reset the state, and without this the second check for
    // defaults would prove nothing.
    dun_states_set(states.get(), 7, 70);
    ASSERT_EQ(open(), 10007);
    EXPECT_TRUE(logged("States file " + backup + " checksum mismatch."));
    EXPECT_EQ(values(), kStatesTestDefaults);
}

TEST_F(StatesFile, ABooleanAboveOneIsReportedAndKept) {
    // The file is well formed and its digest is good, so this concerns the value alone. It is
    // logged and kept as 2, not turned into 1, and the open still succeeds.
    std::vector<int64_t> two = kStatesTestDefaults;
    two[DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED] = 2;
    write_file(primary, states_test_file(two));
    ASSERT_EQ(open(), 0) << last_error;
    EXPECT_EQ(dun_states_get(states.get(), DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED), 2);
    EXPECT_TRUE(logged("State \"DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains invalid value (2). Should "
                       "contain a boolean (0/1) value."));
}

TEST_F(StatesFile, OnlyAChangeIsWritten) {
    // The state's default is already 0, so this is a set without a change.
    dun_states_set(states.get(), DUN_STATES_MASTER_JOURNAL_COUNT, 0);
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    EXPECT_FALSE(states_test_exists(primary)) << "setting the value held changes nothing";
    dun_states_set(states.get(), DUN_STATES_MASTER_JOURNAL_COUNT, 3);
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    ASSERT_TRUE(states_test_exists(primary));
    // With the file gone, another write would bring it back. Its absence after the unforced write
    // shows that nothing was pending.
    unlink(primary.c_str());
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    EXPECT_FALSE(states_test_exists(primary)) << "written once, unchanged since";

    // A failed write keeps the change for the next one.
    dun_states_set(states.get(), DUN_STATES_MASTER_JOURNAL_COUNT, 4);
    // The directories of this path do not exist, so the write fails for a reason that has nothing
    // to do with the states.
    const std::string elsewhere = dir / "missing/admin/states.dat";
    Error failed(dun_states_write_file(states.get(), log.get(), nullptr, elsewhere.c_str(), false));
    EXPECT_EQ(failed.code(), 10007);
    EXPECT_TRUE(failed.has("Error writing states to states file."));
    // Not forced, so a file holding 4 can appear only if the failed write left the change pending.
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    ASSERT_TRUE(states_test_exists(primary));
    std::vector<int64_t> expected = kStatesTestDefaults;
    expected[DUN_STATES_MASTER_JOURNAL_COUNT] = 4;
    EXPECT_EQ(read_file(primary), states_test_file(expected));
}

// A primary-only open reads the primary alone and never writes or marks anything.
TEST_F(StatesFile, APrimaryOnlyOpenNeverWrites) {
    // At 22 bytes this is longer than a digest, so it gets past the length check and fails on its
    // digest.
    const std::string damaged = "0123456789012345678901";
    write_file(primary, damaged);
    // A good backup is at hand, and the open still has to fail and leave the primary unrepaired.
    write_file(backup, states_test_file(kStatesTestDefaults));
    ASSERT_EQ(open(true), 10007);
    EXPECT_EQ(read_file(primary), damaged);

    std::vector<int64_t> older(kStatesTestDefaults.begin(), kStatesTestDefaults.begin() + 40);
    // The same 340-byte file from which a normal open counts 16 bytes of growth and marks the
    // table modified. Here the count stays 0, and the unforced write below creates nothing.
    write_file(primary, states_test_file(older));
    ASSERT_EQ(open(true), 0) << last_error;
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 0);
    unlink(primary.c_str());
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    EXPECT_FALSE(states_test_exists(primary)) << "not marked modified";
}

// The backup function copies the file over a backup that is missing (as in a pool from before
// writes kept it), counted on disk.
TEST_F(StatesFile, TheBackupIsACopyCountedOnDisk) {
    dun_states_set(states.get(), 9, 9);
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    // The write above has already made a backup. The assertion confirms that before the copy under
    // test has to make it anew.
    ASSERT_EQ(unlink(backup.c_str()), 0);
    ASSERT_FALSE(Error(dun_states_backup(log.get(), statistics.get(), primary.c_str())));
    EXPECT_TRUE(logged("The states backup file " + backup + " is missing."));
    EXPECT_EQ(read_file(backup), read_file(primary));
    // The first write was given no statistics, so the 356 comes from this copy alone, counted from
    // a missing file of size 0. The second copy replaces 356 bytes with 356 and adds nothing.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 356);
    ASSERT_FALSE(Error(dun_states_backup(log.get(), statistics.get(), primary.c_str())));
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 356) << "same size: no change";
    // A path that names no states file has no backup.
    ASSERT_FALSE(Error(dun_states_backup(log.get(), statistics.get(), (dir / "other.dat").c_str())));
}

// Every write leaves the backup holding what the file holds, so that one changed byte anywhere
// in the file (its count, a value, its digest) opens with the states last written, and the
// file is repaired from the backup.
TEST_F(StatesFile, EveryWriteKeepsTheBackupSoADamagedFileOpensWithTheLastStates) {
    dun_states_set(states.get(), DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER, 1024);
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), statistics.get(), primary.c_str(), false)));
    EXPECT_EQ(read_file(backup), read_file(primary));
    // The file and its backup are both new, but the count is 356 and not 712: this write counts
    // only the backup's growth.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 356) << "the backup is new";
    uint64_t ceiling = 0;
    // This table was created and never opened from a file. The reservation moves the sequence
    // number to 2048 in memory, and the next write stores it.
    ASSERT_FALSE(Error(dun_states_reserve_sequence_tags(states.get(), log.get(), 2048, &ceiling)));   // no file yet
    dun_states_set(states.get(), DUN_STATES_CLUSTER_BODY_EPOCH, 77);
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), statistics.get(), primary.c_str(), false)));
    std::vector<int64_t> last = kStatesTestDefaults;
    last[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = 2048;
    last[DUN_STATES_CLUSTER_BODY_EPOCH] = 77;
    ASSERT_EQ(read_file(primary), states_test_file(last));
    EXPECT_EQ(read_file(backup), states_test_file(last));
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_DISK), 356) << "the same size";

    // Opened from the file, the states write the file's backup as they move.
    ASSERT_EQ(open(), 0) << last_error;
    // After an open the table knows its file, so a reservation writes the backup at once, with no
    // call to write the states. The backup then holds 3072.
    ASSERT_FALSE(Error(dun_states_reserve_sequence_tags(states.get(), log.get(), 3072, &ceiling)));
    last[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = 3072;
    EXPECT_EQ(read_file(backup), states_test_file(last));

    const std::string good = states_test_file(last);
    // One byte from each part of the file. Byte 0 is the low byte of the count, where 42 becomes
    // 58. The next is the second byte of the sequence number, where 3072 becomes 7168. The last is
    // the end of the digest.
    for (const size_t at : {size_t{0}, size_t{4 + 8 * DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER + 1}, good.size() - 1}) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string damaged = good;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        write_file(primary, damaged);
        // A new table is needed because the old one already holds the expected values and would
        // hide an open that read nothing.
        States fresh(dun_states_create());
        states.swap(fresh);
        ASSERT_EQ(open(), 0) << last_error;
        EXPECT_EQ(values(), last);
        // The repair also sets up the next case, which again starts with a sound backup.
        EXPECT_EQ(read_file(primary), good) << "repaired from the backup";
        EXPECT_TRUE(logged("States file " + primary + " checksum mismatch. Trying to read backup file..."));
    }
}

// A good file makes a backup that is missing, damaged or other than the file the same as the
// file when the states open; a primary-only open leaves it as it is.
TEST_F(StatesFile, AnOpenMakesTheBackupTheSameAsTheFile) {
    // The two sequence numbers tell the copies apart: 5120 is what the file holds and 4096 is what
    // an out-of-date backup would give.
    std::vector<int64_t> current = kStatesTestDefaults;
    current[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = 5120;
    std::vector<int64_t> older = kStatesTestDefaults;
    older[DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER] = 4096;
    std::string damaged = states_test_file(current);
    damaged[30] = static_cast<char>(damaged[30] ^ 1);
    struct Case {
        const char *name;
        bool present;
        std::string bytes;
    };
    // The backups are, in turn, absent, damaged, sound but older, and present with no bytes. The
    // older one matters because its digest is good, so only a comparison with the file can show
    // that it is out of date.
    for (const Case &c : {Case{"missing", false, ""}, Case{"damaged", true, damaged},
                          Case{"older", true, states_test_file(older)}, Case{"empty", true, ""}}) {
        SCOPED_TRACE(c.name);
        write_file(primary, states_test_file(current));
        unlink(backup.c_str());
        if (c.present) write_file(backup, c.bytes);
        // The primary-only open has to come first. The full open below mends the backup, after
        // which there would be no difference left to see.
        ASSERT_EQ(open(true), 0) << last_error;
        EXPECT_EQ(states_test_exists(backup), c.present) << "a primary-only open writes nothing";
        if (c.present) {
            EXPECT_EQ(read_file(backup), c.bytes);
        }
        ASSERT_EQ(open(), 0) << last_error;
        EXPECT_EQ(dun_states_get(states.get(), DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER), 5120);
        EXPECT_EQ(read_file(backup), states_test_file(current));
    }
}

// A pool laid out without the backup's directories gets them at its next write.
TEST_F(StatesFile, AWriteMakesTheBackupDirectories) {
    // The inner directory goes first, as rmdir removes only empty ones.
    ASSERT_EQ(rmdir((dir / "backup/admin").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "backup").c_str()), 0);
    // Forced because the table is unchanged. The backup's two directory levels have to be made
    // before its file can be written.
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), statistics.get(), primary.c_str(), true)));
    EXPECT_EQ(read_file(backup), states_test_file(kStatesTestDefaults));
}

// A backup that cannot be written fails the write before the file changes, and the change
// stays pending for the next write.
TEST_F(StatesFile, ABackupThatCannotBeWrittenLeavesTheFileAndTheChangePending) {
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), true)));
    const std::string before = read_file(primary);
    // Where the new backup is written first: a directory that holds something.
    ASSERT_EQ(mkdir((backup + ".tmp").c_str(), 0700), 0);
    // The entry keeps the directory from being empty, so it cannot be replaced by or removed in
    // favour of the new file.
    write_file(backup + ".tmp/in the way", "x");
    dun_states_set(states.get(), DUN_STATES_MASTER_JOURNAL_COUNT, 6);
    Error failed(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(failed.has("Error writing states to the states backup file " + backup + "."));
    // The backup is written before the file. Its failure stops the write early, and both copies
    // still hold the same earlier states.
    EXPECT_EQ(read_file(primary), before);
    EXPECT_EQ(read_file(backup), before);
    kestran::test::remove_tree(backup + ".tmp");
    // With the obstacle gone, an unforced write stores the 6 in both copies, which shows that the
    // failed write did not clear the pending change.
    ASSERT_FALSE(Error(dun_states_write_file(states.get(), log.get(), nullptr, primary.c_str(), false)));
    std::vector<int64_t> expected = kStatesTestDefaults;
    expected[DUN_STATES_MASTER_JOURNAL_COUNT] = 6;
    EXPECT_EQ(read_file(primary), states_test_file(expected));
    EXPECT_EQ(read_file(backup), states_test_file(expected));
}

// The counters differ in what they return. The sub-tree id is the value before the step, so the
// first is 0 and the state reads 2 after two calls. The sequence number and the epoch are the
// value after the step, so both begin at 1.
TEST(States, CountersAndDecidedValues) {
    dun_states_t *states = dun_states_create();
    EXPECT_EQ(dun_states_next_subtree_id(states), 0u);
    EXPECT_EQ(dun_states_next_subtree_id(states), 1u);
    EXPECT_EQ(dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT), 2);
    EXPECT_EQ(dun_states_next_blob_sequence_number(states), 1u);
    EXPECT_EQ(dun_states_next_blob_sequence_number(states), 2u);
    EXPECT_EQ(dun_states_next_cluster_body_epoch(states), 1u);

    Settings settings = new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_CompressionFunction, 3);
    dun_settings_set_integer(settings.get(), DUN_SETTING_StoreCompactClusters, 0);
    // The first call takes the value from the settings and stores it in the states. From then on
    // the stored value is returned, so changing the setting to 0 below still gives 3, and the
    // other decision likewise stays false.
    EXPECT_EQ(dun_states_get_initial_compression_function(states, settings.get()), 3);
    EXPECT_FALSE(dun_states_get_store_compact_clusters(states, settings.get()));
    // Decided once, kept after.
    dun_settings_set_integer(settings.get(), DUN_SETTING_CompressionFunction, 0);
    dun_settings_set_integer(settings.get(), DUN_SETTING_StoreCompactClusters, 1);
    EXPECT_EQ(dun_states_get_initial_compression_function(states, settings.get()), 3);
    EXPECT_FALSE(dun_states_get_store_compact_clusters(states, settings.get()));
    dun_states_destroy(states);
}

TEST(States, NamesAndValueChecks) {
    // The name is matched without regard to case, and the result is the state's id. An unknown
    // name gives -1, which no id can be.
    EXPECT_EQ(dun_states_find("dun_states_master_journal_count"), 23);
    EXPECT_EQ(dun_states_find("DUN_STATES_RCVOL_PHASE"), 37);
    EXPECT_EQ(dun_states_find("DUN_STATES_NOTHING"), -1);
    EXPECT_STREQ(dun_states_get_name(41), "DUN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY");

    struct Case {
        uint64_t id;
        int64_t value;
        int32_t code;
    };
    // Id 42 is one past the last state and is refused with code 8 whatever the value. State 24
    // refuses 2 with the same code, while state 25 takes even a negative number.
    for (const Case &c : {Case{41, 5, 0}, Case{42, 0, 8}, Case{24, 2, 8}, Case{40, 1, 0}, Case{25, -1, 0},
                          Case{23, 9, 0}}) {
        Error error(dun_states_check_value(c.id, c.value));
        EXPECT_EQ(error.code(), c.code) << c.id << " " << c.value;
    }
}

// Each EXPECT_DEATH runs its call in a child process, so the table here outlives the aborts and is
// changed from one check to the next.
TEST(StatesDeathTest, OutOfRangeAndOverflow) {
    dun_states_t *states = dun_states_create();
    EXPECT_DEATH(dun_states_get(states, 42), "State out of range\\.");
    EXPECT_DEATH(dun_states_set(states, 42, 0), "State out of range\\.");
    EXPECT_DEATH(dun_states_get_name(42), "State value is unknown\\.");
    // Read as unsigned, -1 is the largest 64-bit value, so the next epoch would wrap to 0.
    dun_states_set(states, DUN_STATES_CLUSTER_BODY_EPOCH, -1);
    EXPECT_DEATH(dun_states_next_cluster_body_epoch(states), "possible overflow");
    // The sequence number stops at the largest signed value, since one more would not fit the
    // signed state.
    dun_states_set(states, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER, INT64_MAX);
    EXPECT_DEATH(dun_states_next_blob_sequence_number(states), "possible overflow");
    // This is 2 to the power of 32, the first value that does not fit a 32-bit id.
    dun_states_set(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT, 0x100000000);
    EXPECT_DEATH(dun_states_next_subtree_id(states), "Next sub-tree ID is out of range\\.");
    dun_states_destroy(states);
}

// The online reference verify's phases: names and which of them leave counts untrusted.
TEST(RcvolPhases, NamesAndBusyPhases) {
    struct Case {
        uint32_t word;
        const char *name;
        bool busy;
    };
    // Only preparing and rebuilding are busy. Verifying the cluster table is not, although it is
    // neither idle nor unknown, and a word that is no known phase counts as not busy.
    const Case cases[] = {
        {0x56A6D861, "Idle", false},
        {0x1D9EFADA, "Preparing pool", true},
        {0x0BF1F11A, "Rebuilding references", true},
        {0x7A3E682B, "Verifying cluster table", false},
        {0x12345678, "Unknown", false},
    };
    dun_states_t *states = dun_states_create();
    // The default of this state is 1453774945, which is 0x56A6D861, the word for Idle in the table
    // above.
    EXPECT_FALSE(dun_rcvol_in_progress(states)) << "a new pool is idle";
    for (const Case &c : cases) {
        EXPECT_STREQ(dun_rcvol_phase_name(c.word), c.name);
        EXPECT_EQ(dun_rcvol_phase_is_busy(c.word), c.busy) << c.name;
        dun_states_set(states, DUN_STATES_RCVOL_PHASE, c.word);
        EXPECT_EQ(dun_rcvol_in_progress(states), c.busy) << c.name;
    }
    // The low 32 bits are the busy rebuilding word, with one more bit set above them. The whole
    // 64-bit state is judged, so cutting it to 32 bits first would wrongly report a rebuild in
    // progress.
    dun_states_set(states, DUN_STATES_RCVOL_PHASE, 0x100000000 | DUN_RCVOL_PHASE_REBUILDING);
    EXPECT_FALSE(dun_rcvol_in_progress(states)) << "not a phase word";
    dun_states_destroy(states);
}

}  // namespace
