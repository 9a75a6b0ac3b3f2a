// The counted wrappers: the code map, what each family member counts (and that nothing is
// counted without a statistics object), and the read of a file that may be short or missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/trm_error.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/lib_trelmoor_c/pid_holder.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

using kestran::test::TempDir;

namespace {

// Runs foundation codes through the map with the flag on and off. The flag decides for 50007
// (10014 or 10015) and for 50005 (10007 or 11), while 50010 and 50014 give the same store code
// either way. Later tests get 11 where they pass flag 0 and 10007 or 10014 where they pass 1.
TEST(WrapperCodes, Map) {
    struct Case {
        int32_t foundation;
        int flag;
        int32_t store;
    };
    const Case cases[] = {
        {50007, 1, 10014}, {50007, 0, 10015}, {50010, 1, 10009}, {50010, 0, 10009},
        {50014, 1, 6},     {50014, 0, 6},     {50005, 1, 10007}, {50005, 0, 11},
        {50003, 0, 11},
    };
    for (const Case &c : cases) {
        // The mapped result goes into Error, which owns it from there on, so the created stack
        // needs no separate release here.
        Error error(dun_wrapper_map_error(es_create(c.foundation, "x"), c.flag));
        EXPECT_EQ(error.code(), c.store) << c.foundation << " flag " << c.flag;
    }
    // Null means success and stays null, so the result of a call can be mapped without testing it
    // first.
    EXPECT_EQ(dun_wrapper_map_error(nullptr, 1), nullptr);
}

// Gives each test its own directory, counters and log, so expected totals can be written as
// absolute numbers counted from zero.
class Wrappers : public ::testing::Test {
protected:
    TempDir dir{"dunmere-wrappers"};
    Statistics statistics = new_statistics();
    CapturedLog log;

    int64_t stat(uint32_t number) { return dun_statistics_get(statistics.get(), number); }
};

// A write that finds no space is 10014 or 10015 by the flag, and is counted either way.
TEST_F(Wrappers, WriteWithoutSpace) {
    for (int flag : {1, 0}) {
        file_object_t *file = nullptr;
        // On Linux /dev/full can be opened normally but fails writes with ENOSPC, which gives a
        // real lack of space without filling a disk.
        ASSERT_FALSE(Error(dun_wrapper_file_create(statistics.get(), log.get(), flag, "/dev/full", FILE_WRONLY | FILE_BINARY,
                                                   &file)));
        Error error(dun_wrapper_file_write(statistics.get(), log.get(), flag, file, "abc", 3));
        EXPECT_EQ(error.code(), flag ? 10014 : 10015);
        // The failed write leaves the file open, so it still has to be closed, and that succeeds.
        EXPECT_FALSE(Error(dun_wrapper_file_close(log.get(), flag, file)));
    }
    EXPECT_EQ(stat(DUN_STAT_OPEN_COUNT), 2);
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), 2);
    // The two attempts are counted as writes, but no byte reached the file.
    EXPECT_EQ(stat(DUN_STAT_WRITE_BYTES), 0);
}

// Takes one small file through create, read, truncate, copy and delete, then checks the totals
// together. Adding a call before the totals changes them.
TEST_F(Wrappers, FilesAreCounted) {
    const std::string path = dir / "data";
    int64_t written = 0;
    ASSERT_FALSE(Error(dun_wrapper_file_create_write(statistics.get(), log.get(), 1, path.c_str(),
                                                     FILE_BINARY | FILE_TRUNC, "0123456789", 10, &written)));
    EXPECT_EQ(written, 10);
    char buffer[32];
    uint64_t length = 0;
    bool missing = true;
    // Reading starts at byte 4 and asks for up to 32 bytes. The file has ten, so six come back and
    // length says so without an error.
    ASSERT_FALSE(Error(dun_wrapper_file_read(statistics.get(), log.get(), 4, 1, path.c_str(), sizeof buffer, 0, &missing,
                                             buffer, &length)));
    EXPECT_FALSE(missing);
    EXPECT_EQ(std::string(buffer, length), "456789");
    bool exists = false;
    ASSERT_FALSE(Error(dun_wrapper_file_exists(statistics.get(), log.get(), 1, path.c_str(), &exists)));
    EXPECT_TRUE(exists);
    ASSERT_FALSE(Error(dun_wrapper_file_truncate(statistics.get(), log.get(), 1, path.c_str(), 5)));
    ASSERT_FALSE(Error(dun_wrapper_file_copy(statistics.get(), log.get(), 1, path.c_str(), (dir / "copy").c_str())));
    ASSERT_FALSE(Error(dun_wrapper_file_delete(statistics.get(), log.get(), 1, (dir / "copy").c_str(),
                                               (dir / "copy").size(), 2)));
    // One open each for the write, the read and the truncation, and two for the copy, which opens
    // its source and its target: 5 in all.
    EXPECT_EQ(stat(DUN_STAT_OPEN_COUNT), 1 + 1 + 1 + 2);
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), 1);
    // These are the ten bytes of the first write; the five bytes moved by the copy are not in this
    // counter.
    EXPECT_EQ(stat(DUN_STAT_WRITE_BYTES), 10);
    // Comes from the read that starts at offset 4.
    EXPECT_EQ(stat(DUN_STAT_SEEK_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_READ_BYTES), 6);
    EXPECT_EQ(stat(DUN_STAT_TRUNCATE_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_DELETE_COUNT), 1);

    // For this call a missing file is an error and also sets missing, whereas the exact read
    // tested further down only warns about it.
    Error none(dun_wrapper_file_read(statistics.get(), log.get(), 0, 0, (dir / "none").c_str(), sizeof buffer, 0, &missing,
                                     buffer, &length));
    EXPECT_EQ(none.code(), 11);
    EXPECT_TRUE(missing);
}

TEST_F(Wrappers, NothingIsCountedWithoutStatistics) {
    const std::string path = dir / "data";
    int64_t written = 0;
    ASSERT_FALSE(Error(dun_wrapper_file_create_write(nullptr, nullptr, 1, path.c_str(), FILE_BINARY, "ab", 2, &written)));
    ASSERT_FALSE(Error(dun_wrapper_file_rename(nullptr, nullptr, 1, path.c_str(), (dir / "other").c_str())));
    char buffer[4];
    uint64_t count = 0;
    ASSERT_FALSE(Error(dun_wrapper_file_read_exact(nullptr, nullptr, 1, (dir / "other").c_str(), 0, 2, 0, buffer, &count)));
    EXPECT_EQ(count, 2u);
    // A fresh object serves as the reference for untouched counters. The temporary lives until the
    // end of the full expression, so it still exists while it is being serialised.
    Rope empty(dun_statistics_serialise(new_statistics().get()));
    Rope now(dun_statistics_serialise(statistics.get()));
    EXPECT_EQ(rope_get_length(now.get()), rope_get_length(empty.get()));
    EXPECT_EQ(memcmp(rope_get_data(now.get()), rope_get_data(empty.get()), rope_get_length(empty.get())), 0);
}

// Asking for more than a file holds, or for a file that isn't there, is no error for this call: it
// returns the bytes it got through count and logs a warning. A caller that needs the full length
// has to compare count itself.
TEST_F(Wrappers, ReadExactOfShortAndMissingFiles) {
    char buffer[32];
    // Starts at 99 so that the zero for the missing file must have been written by the call.
    uint64_t count = 99;
    const std::string missing = dir / "missing";
    ASSERT_FALSE(Error(dun_wrapper_file_read_exact(statistics.get(), log.get(), 1, missing.c_str(), 0, 8, 0, buffer, &count)));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.level_of("File \"" + missing + "\" is missing."), LOG_LEVEL_WARNING);

    const std::string short_file = dir / "short";
    kestran::test::write_file(short_file, "0123456789");
    // Twenty bytes are asked for from offset 4 of a ten-byte file, so six are returned.
    ASSERT_FALSE(Error(dun_wrapper_file_read_exact(statistics.get(), log.get(), 1, short_file.c_str(), 4, 20, 0, buffer,
                                                   &count)));
    EXPECT_EQ(std::string(buffer, count), "456789");
    EXPECT_EQ(log.level_of("File \"" + short_file + "\" is truncated."), LOG_LEVEL_WARNING);
    // Two files were asked for but one open is counted: the attempt on the missing file is not
    // included.
    EXPECT_EQ(stat(DUN_STAT_OPEN_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_SEEK_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_READ_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_READ_BYTES), 6);
}

TEST_F(Wrappers, ExistingObjectsAndFailedRenames) {
    const std::string sub = dir / "sub";
    // Despite its name, the call makes a directory here, as the directory check below confirms.
    // Making it a second time is refused with code 2.
    ASSERT_FALSE(Error(dun_wrapper_file_open(statistics.get(), log.get(), 1, sub.c_str(), sub.size(), 1)));
    Error exists(dun_wrapper_file_open(statistics.get(), log.get(), 1, sub.c_str(), sub.size(), 1));
    EXPECT_EQ(exists.code(), 2);
    bool is_directory = false;
    ASSERT_FALSE(Error(dun_wrapper_directory_exists(statistics.get(), log.get(), sub.c_str(), &is_directory)));
    EXPECT_TRUE(is_directory);

    const int64_t renames = stat(DUN_STAT_RENAME_COUNT);
    // The source doesn't exist, and flag 0 turns that failure into 11.
    Error failed(dun_wrapper_file_rename(statistics.get(), log.get(), 0, (dir / "absent").c_str(), (dir / "b").c_str()));
    EXPECT_EQ(failed.code(), 11);
    EXPECT_TRUE(failed.has("Internal reference #5BD2D47A."));
    EXPECT_TRUE(failed.has("Error renaming file from \"" + (dir / "absent") + "\" to \"" + (dir / "b") + "\"."));
    EXPECT_EQ(stat(DUN_STAT_RENAME_COUNT), renames + 1) << "counted even when it fails";

    uint64_t on_disk = 0;
    uint64_t size = 0;
    bool found = true;
    // The result is handed to Error, and the test looks only at found, which has to change from
    // true to false.
    Error absent(dun_wrapper_file_get_size(log.get(), 0, (dir / "absent").c_str(), &on_disk, &size, &found));
    EXPECT_FALSE(found);
}

// Writes two lines, then reads them back, the second one with a limit shorter than the line.
TEST_F(Wrappers, LinesAndCloseNamed) {
    const std::string path = dir / "lines";
    file_object_t *file = nullptr;
    ASSERT_FALSE(Error(dun_wrapper_file_create(statistics.get(), log.get(), 1, path.c_str(),
                                               FILE_WRONLY | FILE_CREATE | FILE_TEXT, &file)));
    ASSERT_FALSE(Error(dun_wrapper_file_write_line(statistics.get(), log.get(), 1, file, "first")));
    ASSERT_FALSE(Error(dun_wrapper_file_write_line(statistics.get(), log.get(), 1, file, "a much longer second line")));
    ASSERT_FALSE(Error(dun_wrapper_file_close_named(log.get(), 1, file)));
    // The text is 5 and 25 characters long, so the line ends are not part of the count, although
    // the read below shows that they are in the file.
    EXPECT_EQ(stat(DUN_STAT_WRITE_BYTES), 5 + 25);
    ASSERT_FALSE(Error(dun_wrapper_file_create(statistics.get(), log.get(), 0, path.c_str(), FILE_RDONLY | FILE_TEXT, &file)));
    Rope line(rope_create(nullptr));
    ASSERT_FALSE(Error(dun_wrapper_file_read_line(statistics.get(), log.get(), 0, file, 1, line.get(), 80)));
    // The line end is kept in the result, so a caller that wants the bare text has to remove it.
    EXPECT_EQ(std::string(rope_get_data(line.get())), "first\n");
    // The rope is used for both reads, so the first line is removed before the second is read.
    rope_clear(line.get());
    // The second line has 25 characters against a limit of 10. The line number is passed in by the
    // caller and comes back in the error text.
    Error too_long(dun_wrapper_file_read_line(statistics.get(), log.get(), 0, file, 2, line.get(), 10));
    EXPECT_EQ(too_long.code(), 11);
    EXPECT_TRUE(too_long.has("Maximum line length reached (10) on line 2.")) << too_long.text();
    EXPECT_TRUE(too_long.has("Error reading from file \"" + path + "\"."));
    EXPECT_FALSE(Error(dun_wrapper_file_close(log.get(), 0, file)));
}

// The store's lock file in each state it can be found in.
TEST_F(Wrappers, LockFileStates) {
    // The states share this path and run in order: held by a live process, held with a dead
    // process's ID inside, then free. The counters at the end cover the three attempts together,
    // so the order and number of attempts matter.
    const std::string path = dir / "file_lock.txt";
    {
        // The holder keeps the file locked until the end of this block, and the message is
        // expected to name the holder's own process ID.
        trelmoor_test::PidFileHolder holder(path, "%pid%");
        file_object_t *file = nullptr;
        Error held(dun_wrapper_pid_file_lock(statistics.get(), 1, path.c_str(), log.get(), &file));
        EXPECT_EQ(held.code(), 10002);
        EXPECT_EQ(held.entries(), (std::vector<std::string>{
                                      "It appears that the Dunmere is currently opened by a process with a process ID of " +
                                      std::to_string(holder.pid()) + ". Please wait until that process has closed the Dunmere."}));
        EXPECT_EQ(file, nullptr);
    }
    {
        // The lock is really held, but the ID in the file belongs to a process that has ended. The
        // code stays 10002 and only the advice in the message changes.
        trelmoor_test::PidFileHolder holder(path, std::to_string(trelmoor_test::dead_pid()));
        file_object_t *file = nullptr;
        Error stale(dun_wrapper_pid_file_lock(statistics.get(), 1, path.c_str(), log.get(), &file));
        EXPECT_EQ(stale.code(), 10002);
        EXPECT_EQ(stale.entries(), (std::vector<std::string>{
                                       "The Dunmere lock file is currently still locked, but it appears that the Dunmere is "
                                       "no longer open. Either wait for the operating system to free the lock or delete the "
                                       "lock file \"" + path + "\"."}));
    }
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), 0) << "a lock not taken writes nothing";
    file_object_t *file = nullptr;
    ASSERT_FALSE(Error(dun_wrapper_pid_file_lock(statistics.get(), 1, path.c_str(), log.get(), &file)));
    ASSERT_NE(file, nullptr);
    // The two refused attempts opened the file as well, so with the successful one there are three
    // opens.
    EXPECT_EQ(stat(DUN_STAT_OPEN_COUNT), 3);
    // Each of the three attempts read 50 bytes, while only the successful one wrote its 50.
    EXPECT_EQ(stat(DUN_STAT_READ_BYTES), 150);
    EXPECT_EQ(stat(DUN_STAT_WRITE_BYTES), 50);
    // Only the start is compared, because the 50 bytes written are longer than the decimal process
    // ID they begin with.
    EXPECT_EQ(kestran::test::read_file(path).substr(0, std::to_string(getpid()).size()), std::to_string(getpid()));
    ASSERT_FALSE(Error(dun_wrapper_pid_file_unlock(statistics.get(), 1, file, log.get())));
    EXPECT_EQ(stat(DUN_STAT_DELETE_COUNT), 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "unlocking deletes the file";

    Error failed(dun_wrapper_pid_file_lock(statistics.get(), 0, (dir / "no/such/dir/lock").c_str(), log.get(), &file));
    EXPECT_EQ(failed.code(), 11);
}

TEST_F(Wrappers, MemoryShortageIsAnError) {
    // Not null at first, so the null expected below must have been set by the failed allocation.
    void *block = reinterpret_cast<void *>(1);
    // 2^62 bytes is more than a 64-bit process can address, so the failure doesn't depend on how
    // much memory the machine has.
    Error error(dun_wrapper_memory_try_alloc(log.get(), "1234ABCD", uint64_t{1} << 62, &block));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(error.code(), 10008);
    // The reference comes first here and the reason last; the disk-array failures carry their
    // reference as the last entry.
    EXPECT_EQ(error.entries().front(), "Internal reference #1234ABCD.");
    EXPECT_EQ(error.entries().back(), "Out of memory.");
    array_t *array = nullptr;
    // 16 times 2^60 is 2^64, which wraps to 0 in 64 bits. The call must report a shortage and not
    // make an array of the wrapped size.
    EXPECT_EQ(Error(dun_wrapper_array_create(log.get(), "1234ABCD", 16, uint64_t{1} << 60, &array)).code(), 10008);
    ASSERT_FALSE(Error(dun_wrapper_memory_aligned_alloc(log.get(), "1234ABCD", 100, 4096, &block)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    // Takes the address of the pointer because the larger block may lie elsewhere; the old value
    // must not be used afterwards.
    ASSERT_FALSE(Error(dun_wrapper_memory_aligned_realloc(log.get(), "1234ABCD", &block, 10000)));
    // Memory from the aligned calls goes back through the matching aligned free.
    mem_aligned_free(block);
    EXPECT_FALSE(Error(dun_wrapper_check_hard_terminate(17, log.get(), "1234ABCD")));
    const uint8_t digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3C, 0xD2, 0x4F, 0xB0,
                                0xD6, 0x96, 0x3F, 0x7D, 0x28, 0xE1, 0x7F, 0x72};   // MD5 of "abc"
    EXPECT_TRUE(dun_wrapper_digest_matches(log.get(), "abc", 3, digest));
    // The same length with only the last byte changed must not match.
    EXPECT_FALSE(dun_wrapper_digest_matches(log.get(), "abd", 3, digest));
}

// ---------------------------------------------------------------------------------------
// Power cuts around whole-file writes (the crash harness drops what was not synced)

namespace crash = kestran::test::crash;

// Appends to another file in the watched directory until the harness's plan kills the child.
int dun_test_write_until_killed(const std::string &directory) {
    const std::string other = directory + "/other";
    for (int i = 0; i < 10000; ++i) {
        // A failed append doesn't matter here, so its error is only released.
        if (errstack_t *error = file_append(other.c_str(), "x", 1)) es_destroy(error);
    }
    return 3;
}

// Once create-and-write returns, the bytes it wrote over a file survive a power cut. (The name
// of a file it creates is as durable as its directory's last sync: that is the caller's.)
TEST(WrapperPowerCut, CreateAndWriteIsOnDiskWhenItReturns) {
    // 1500 new bytes over 3 old ones, so a result that is old, empty or cut short can't equal
    // data.
    const std::string data(1500, 'd');
    // Call 20 falls after the return, in the writes that follow it.
    crash::Loop loop("create-write");
    for (const crash::Cut &cut : loop.cuts(20, 20, 8)) {
        CrashDir dir("dunmere-create-write");
        const std::string path = dir / "data";
        // The file exists before the cut, because the promise covers the bytes and not the name of
        // a newly created file.
        kestran::test::write_file(path, "old");
        // The write runs in a child because the harness ends the process with SIGKILL, and the
        // test itself has to survive to inspect the directory.
        const trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), cut.at, crash::Action::kill, cut.seed});
            int64_t written = 0;
            errstack_t *error = dun_wrapper_file_create_write(nullptr, nullptr, 1, path.c_str(),
                                                              FILE_BINARY | FILE_TRUNC, data.data(), data.size(),
                                                              &written);
            if (error != nullptr) return 2;
            // Sent before the extra writes begin, so finding it in the output shows that the call
            // had returned before the kill.
            trelmoor_test::report(fd, "written");
            return dun_test_write_until_killed(dir.path());
        });
        loop.check(cut, [&] {
            ASSERT_TRUE(result.signalled(SIGKILL)) << result.output;
            ASSERT_EQ(result.output, "written");
            EXPECT_EQ(kestran::test::read_file(path), data);
        });
    }
}

// A file replaced whole holds its old bytes or its new ones after a power cut at any of the
// replacement's file calls, and the new ones once the replacement has returned.
TEST(WrapperPowerCut, AReplacedFileIsOldOrNewNeverTorn) {
    // The two contents differ in length and in letter, so a shortened file or a mixture of both
    // equals neither.
    const std::string before(700, 'o');
    const std::string after(1300, 'n');
    using Replace = std::function<errstack_t *(const std::string &directory)>;
    // The first way takes the new bytes from memory and the second from the source file. Both must
    // leave the same bytes in target, so one set of checks serves both.
    const std::pair<const char *, Replace> ways[] = {
        {"replace",
         [&](const std::string &directory) {
             int64_t written = 0;
             return dun_wrapper_file_replace(nullptr, nullptr, 1, (directory + "/target").c_str(), FILE_BINARY,
                                             after.data(), after.size(), &written);
         }},
        {"copy",
         [&](const std::string &directory) {
             return dun_wrapper_file_copy_replace(nullptr, nullptr, 1, (directory + "/source").c_str(),
                                                  (directory + "/target").c_str());
         }},
    };
    for (const auto &entry : ways) {
        const auto &way = entry.first;
        const auto &replace = entry.second;
        // Writes both files for both ways, before the harness is armed in the child, so these
        // writes are not among the calls it counts.
        auto prepare = [&](const CrashDir &dir) {
            kestran::test::write_file(dir / "target", before);
            kestran::test::write_file(dir / "source", after);
        };
        // A first run without a cut measures how many file calls the replacement makes, and the
        // runs after it cut at each of those. The coverage follows the implementation if its
        // number of calls changes.
        uint64_t calls = 0;
        {
            CrashDir dir("dunmere-replace");
            prepare(dir);
            const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
                // Position 0 kills nothing: the child has to exit normally, and the harness only
                // counts.
                crash::arm({dir.path(), 0, crash::Action::kill, 0});
                errstack_t *error = replace(dir.path());
                // The counter belongs to the child process, so its value is sent back as text.
                trelmoor_test::report(fd, std::to_string(crash::calls()));
                return error == nullptr ? 0 : 2;
            });
            ASSERT_TRUE(counted.exited(0)) << way;
            calls = std::stoull(counted.output);
            ASSERT_GE(calls, 4u) << way << ": write, sync, rename and the directory's sync";
        }
        // Every call, two seeds each; the call past the last kills the child at its next write
        // elsewhere, after the return.
        crash::Loop loop(std::string("replace-") + way);
        // With 4 calls this gives 5 positions and 10 runs. The extra position is the one that
        // tests durability after the return.
        for (const crash::Cut &cut : loop.cuts(calls + 1, 2 * (calls + 1))) {
            CrashDir dir("dunmere-replace");
            prepare(dir);
            const trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int fd) {
                crash::arm({dir.path(), cut.at, crash::Action::kill, cut.seed});
                // An error without a kill ends the child with status 2, which the SIGKILL check
                // below rejects.
                if (errstack_t *error = replace(dir.path())) {
                    es_destroy(error);
                    return 2;
                }
                trelmoor_test::report(fd, "done");
                return dun_test_write_until_killed(dir.path());
            });
            loop.check(cut, [&] {
                ASSERT_TRUE(result.signalled(SIGKILL));
                const std::string now = kestran::test::read_file(dir / "target");
                // "done" is sent only after the replacement returned, so from then on the old
                // bytes are no longer acceptable. Without it the cut fell inside the call, and
                // either whole content will do.
                if (result.output == "done") {
                    EXPECT_EQ(now, after) << "returned, then lost";
                } else {
                    EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
                }
            });
        }
    }
}

TEST_F(Wrappers, AReplacementIsCountedAndLeavesNoTemporaryFile) {
    const std::string path = dir / "target";
    int64_t written = 0;
    ASSERT_FALSE(Error(dun_wrapper_file_replace(statistics.get(), log.get(), 1, path.c_str(), FILE_BINARY, "abc", 3,
                                                &written)));
    EXPECT_EQ(written, 3);
    EXPECT_EQ(kestran::test::read_file(path), "abc");
    // The new content is first written under the target's name plus ".tmp" and then renamed, so
    // nothing may be left there after a success.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_RENAME_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_OPEN_COUNT), 2) << "the file and its directory";

    // A replacement that cannot be made leaves the old file and no temporary one.
    kestran::test::write_file(dir / "source", "new");
    // A directory at the temporary name keeps the temporary file from being made, so the copy
    // fails before the rename and the target keeps "abc".
    mkdir((path + ".tmp").c_str(), 0700);
    EXPECT_EQ(Error(dun_wrapper_file_copy_replace(statistics.get(), log.get(), 1, (dir / "source").c_str(),
                                                  path.c_str()))
                  .code(),
              10007);
    EXPECT_EQ(kestran::test::read_file(path), "abc");
    // The directory doesn't exist, so this replacement fails as well; flag 0 makes it 11, where
    // the copy above passed 1 and got 10007.
    EXPECT_EQ(Error(dun_wrapper_file_replace(statistics.get(), log.get(), 0, (dir / "no/such/file").c_str(),
                                             FILE_BINARY, "abc", 3, &written))
                  .code(),
              11);
}

}  // namespace
}  // namespace dunmere_test
