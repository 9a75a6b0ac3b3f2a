// Checked system operations (what they count, what they add to errors) and parallel files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_file_parallel.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using kestran::test::read_file;
using kestran::test::write_file;
using trelmoor_test::code_and_text;
using trelmoor_test::report;
using trelmoor_test::run_in_child;

// opens, reads, read bytes, seeks, writes, extends, write bytes, extend bytes, alloc bytes,
// new allocations, existing allocations, unalloc bytes, unallocations
std::vector<uint64_t> counts(const iostat_t *r) {
    // Fixes what each place means in the thirteen-number lists given to expect_counts. {1, 1, 4,
    // 1, 1, 0, 5, ...} reads as one open, one read of 4 bytes, one seek, one write, no extend and
    // 5 bytes written, so a reordering here changes the meaning of every list below.
    return {iostat_get_opens(r),       iostat_get_reads(r),       iostat_get_read_bytes(r),
            iostat_get_seeks(r),       iostat_get_writes(r),      iostat_get_extends(r),
            iostat_get_write_bytes(r), iostat_get_extend_bytes(r), iostat_get_alloc_bytes(r),
            iostat_get_alloc_new(r),   iostat_get_alloc_existing(r), iostat_get_unalloc_bytes(r),
            iostat_get_unallocs(r)};
}

class Sysop : public ::testing::Test {
protected:
    // Runs once per suite, and the fixtures derived from this one are suites of their own, so the
    // file package goes through several initialise and finalise pairs in one process.
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override { iostat_init(&stats_); }
    // Compares and then clears, so each call covers only what was counted since the one before it.
    // The comparison is an EXPECT, so the reset happens after a mismatch too and a wrong count is
    // not reported twice.
    void expect_counts(const std::vector<uint64_t> &expected) {
        EXPECT_EQ(counts(&stats_), expected);
        iostat_reset(&stats_);
    }

    TempDir dir_{"sysop"};
    iostat_t stats_;
};

// The expected reads are bytes / 1048576 + 1 in whole numbers: 1048575 gives 1, exactly 1048576
// already gives 2, and 3 * 1048576 + 1 gives 4. An empty file still costs one read.
struct LoadCase {
    uint64_t bytes;
    uint64_t reads;   // one per started MiB
};

class SysopLoad : public Sysop, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SysopLoad, CountsOneOpenAndAReadPerStartedMebibyte) {
    const LoadCase &c = GetParam();
    write_file(dir_ / "f", std::string(c.bytes, 'l'));
    // Ten bytes more than the file holds, so the count that comes back is set by the end of the
    // file and not by the size of the buffer.
    std::vector<char> buffer(c.bytes + 10);
    // Starts at a value no case expects, so a load that leaves the count alone fails for the empty
    // file as well.
    uint64_t count = 99;
    EXPECT_EQ(sysop_file_load(&stats_, nullptr, 0, (dir_ / "f").c_str(), buffer.size(), FILE_UNBUFFERED,
                              buffer.data(), &count),
              nullptr);
    EXPECT_EQ(count, c.bytes);
    expect_counts({1, c.reads, c.bytes, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(Table, SysopLoad,
                         ::testing::Values(LoadCase{0, 1}, LoadCase{3, 1}, LoadCase{1048575, 1},
                                           LoadCase{1048576, 2}, LoadCase{3 * 1048576 + 1, 4}));

TEST_F(Sysop, FailedLoadAddsItsEntryAndStillCounts) {
    char buffer[8];
    uint64_t count = 0;
    std::string missing = dir_ / "missing";
    std::string text = code_and_text(sysop_file_load(&stats_, nullptr, 0, missing.c_str(), 8, 0, buffer, &count));
    // Keeps only the first sentence with its full stop, as the text after it comes from the lower
    // layers. If there is no ". " at all, npos + 1 wraps to 0 and the empty string fails the
    // comparison.
    EXPECT_EQ(text.substr(0, text.find(". ") + 1), "50005 Error loading from file \"" + missing + "\".");
    // The failed load counts the same open and single read as a load of an empty file, whereas a
    // failed sysop_file_open counts nothing.
    expect_counts({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Sysop, FileReadWriteSeekCounts) {
    // A marker that is never dereferenced; it only shows that the failed open overwrites the
    // caller's pointer with null.
    file_object_t *file = reinterpret_cast<file_object_t *>(1);
    std::string path = dir_ / "f";
    // FILE_CREATE is left out and the file does not exist yet, which is what makes this open fail.
    // The next open adds the flag.
    EXPECT_NE(sysop_file_open(&stats_, nullptr, 0, path.c_str(), FILE_BINARY | FILE_RDWR, &file), nullptr);
    EXPECT_EQ(file, nullptr);   // a failed open counts nothing
    expect_counts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(sysop_file_open(&stats_, nullptr, 0, path.c_str(),
                              FILE_BINARY | FILE_RDWR | FILE_CREATE | FILE_UNBUFFERED, &file),
              nullptr);
    EXPECT_EQ(sysop_file_write(&stats_, nullptr, 0, file, "hello", 5), nullptr);
    // The offset is measured from the start of the file. The write left the position at 5, so a
    // seek of 1 from there would reach 6 and the read would find nothing instead of "ello".
    EXPECT_EQ(sysop_file_seek(&stats_, nullptr, 0, file, 1, 0), nullptr);
    char buffer[16];
    uint64_t count = 0;
    EXPECT_EQ(sysop_file_read(&stats_, nullptr, 0, file, buffer, sizeof buffer, &count), nullptr);
    EXPECT_EQ(std::string(buffer, count), "ello");
    uint64_t length = 0;
    // From here on no call takes the statistics, so length, lock, unlock, flush and sync cannot
    // appear in the counts at the end.
    EXPECT_EQ(sysop_file_length(nullptr, 0, file, &length), nullptr);
    EXPECT_EQ(length, 5u);
    int state = -1;
    EXPECT_EQ(sysop_file_lock(nullptr, 0, file, &state), nullptr);
    EXPECT_EQ(state, FILE_LOCKED);
    EXPECT_EQ(sysop_file_unlock(nullptr, 0, file), nullptr);
    EXPECT_EQ(sysop_file_flush(nullptr, 0, file), nullptr);
    EXPECT_EQ(sysop_file_sync(nullptr, 0, file), nullptr);
    // Cuts "hello" to 2 bytes and closes in the same call, so the handle is finished with and no
    // sysop_file_close follows.
    EXPECT_EQ(sysop_file_set_length_close(file, 2), nullptr);
    EXPECT_EQ(read_file(path), "he");
    expect_counts({1, 1, 4, 1, 1, 0, 5, 0, 0, 0, 0, 0, 0});
}

// A read that fails after reading nothing counts one read of 0 bytes and says which file.
TEST_F(Sysop, FailedReadCountsAndNamesTheFile) {
    file_object_t *file = nullptr;
    // A directory can be opened for reading but not read with read(), which gives a read failure
    // on a handle that opened normally.
    ASSERT_EQ(sysop_file_open(&stats_, nullptr, 0, dir_.path().c_str(), FILE_BINARY | FILE_RDONLY | FILE_UNBUFFERED,
                              &file),
              nullptr);
    char buffer[4];
    // Not 0 beforehand, so the check below proves that the failing read sets the count itself.
    uint64_t count = 7;
    std::string text = code_and_text(sysop_file_read(&stats_, nullptr, 0, file, buffer, sizeof buffer, &count));
    EXPECT_EQ(text.substr(0, text.find(". ") + 1), "50000 Error reading from file \"" + dir_.path() + "\".");
    EXPECT_EQ(count, 0u);
    // A failed read leaves the handle open, so the caller still has to close it.
    EXPECT_EQ(sysop_file_close(nullptr, 0, file), nullptr);
    expect_counts({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Sysop, NamedFileOperations) {
    std::string path = dir_ / "named";
    int64_t written = 0;
    EXPECT_EQ(sysop_file_save(nullptr, 0, path.c_str(), FILE_BINARY | FILE_TRUNC, "saved", 5, &written), nullptr);
    EXPECT_EQ(written, 5);
    bool exists = false;
    EXPECT_EQ(sysop_file_exists(&stats_, nullptr, 0, path.c_str(), &exists), nullptr);
    EXPECT_TRUE(exists);
    uint64_t size = 0;
    // The name goes in as a pointer and a length here, unlike the terminated strings of the calls
    // around it.
    EXPECT_EQ(sysop_file_size_by_name(&stats_, nullptr, 0, path.data(), path.size(), true, &size), nullptr);
    EXPECT_EQ(size, 5u);
    uint64_t charged = 0;
    EXPECT_EQ(sysop_file_disk_usage(&stats_, nullptr, 0, path.c_str(), &charged), nullptr);
    // Only a lower bound, because the space charged for 5 bytes depends on the file system's block
    // size.
    EXPECT_GE(charged, 5u);
    // The three opens are the existence, size and disk usage queries, one each. The save takes no
    // statistics and so adds nothing.
    expect_counts({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    std::string renamed = dir_ / "renamed";
    EXPECT_EQ(sysop_file_rename(nullptr, 0, path.c_str(), renamed.c_str(), FT_FILE), nullptr);
    EXPECT_EQ(sysop_file_delete(nullptr, 0, renamed.data(), renamed.size(), FT_FILE), nullptr);
    // The second delete finds the name already gone. The text is compared whole, so it also pins
    // the order of the entries: the outer message, its reference, then the message from below with
    // the system's reason.
    EXPECT_EQ(code_and_text(sysop_file_delete(nullptr, 0, renamed.data(), renamed.size(), FT_FILE)),
              "50005 Error deleting file \"" + renamed + "\". Internal reference #D41231BA. Error deleting file \"" +
                  renamed + "\". No such file or directory.");
    EXPECT_EQ(sysop_file_create_kind(nullptr, 0, (dir_ / "d").c_str(), FT_DIRECTORY), nullptr);
    uint8_t flag = 0;
    EXPECT_EQ(sysop_dir_exists(&stats_, nullptr, 0, (dir_ / "d").c_str(), &flag), nullptr);
    EXPECT_EQ(flag, 1);
    // Neither e nor f exists yet, so the call must make every missing level; the write to d/e/f/x
    // further down depends on it. The rope stays the caller's and is destroyed here.
    rope_t *deep = rope_create((dir_ / "d/e/f/").c_str());
    EXPECT_EQ(sysop_dir_create(nullptr, 0, deep), nullptr);
    rope_destroy(deep);
    write_file(dir_ / "d/e/f/x", std::string(300, 'x'));
    write_file(dir_ / "d/y", std::string(12, 'y'));
    uint64_t bytes = 0;
    EXPECT_EQ(sysop_dir_size(nullptr, 0, (dir_ / "d").c_str(), &bytes), nullptr);
    // 300 + 12: files at every depth are added up, and the directories themselves add nothing.
    EXPECT_EQ(bytes, 312u);
    // sysop_dir_exists is given the statistics but counts no open, which is where it differs from
    // sysop_file_exists above.
    expect_counts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST_F(Sysop, CreateAllocatedCountsOnSuccessOnly) {
    EXPECT_EQ(sysop_file_create_allocated(&stats_, nullptr, 0, (dir_ / "a").c_str(), 4096, FT_FILE, true, false, false),
              nullptr);
    EXPECT_EQ(sysop_file_create_allocated(&stats_, nullptr, 0, (dir_ / "b").c_str(), 100, FT_FILE, false, false, false),
              nullptr);
    // The parent directory "no" does not exist, so this creation fails and none of its 100 bytes
    // may show up in the totals.
    EXPECT_NE(sysop_file_create_allocated(&stats_, nullptr, 0, (dir_ / "no/c").c_str(), 100, FT_FILE, true, false,
                                          false),
              nullptr);
    struct stat status;
    ASSERT_EQ(stat((dir_ / "a").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 4096);
    // Allocated bytes are 4096 + 100 = 4196 over two new allocations. Only the first call, with
    // true after FT_FILE, also counts as an extend, of 4096 bytes.
    expect_counts({0, 0, 0, 0, 0, 1, 0, 4096, 4196, 2, 0, 0, 0});
}

TEST_F(Sysop, ParallelFileCounts) {
    file_parallel_t *file = nullptr;
    std::string path = dir_ / "p";
    ASSERT_EQ(sysop_pfile_open(&stats_, nullptr, 0, path.c_str(),
                               FILE_BINARY | FILE_RDWR | FILE_CREATE | FILE_UNBUFFERED, &file),
              nullptr);
    // Writing 10 bytes at offset 100 of an empty file also fills the 100 bytes before them, and
    // the one write is counted as 110 bytes.
    EXPECT_EQ(sysop_pfile_write(&stats_, nullptr, 0, file, "0123456789", 100, 10), nullptr);
    char buffer[200];
    uint64_t count = 0;
    // Asks for 200 bytes from offset 95 of a 110-byte file and gets bytes 95 to 109, which is 15.
    EXPECT_EQ(sysop_pfile_read(&stats_, nullptr, 0, file, buffer, 95, 200, &count), nullptr);
    EXPECT_EQ(count, 15u);
    uint64_t length = 0;
    // The range 105 to 115 passes the end and may not extend the file, so it stops at 110: 5 zeros
    // are written and the length stays.
    EXPECT_EQ(sysop_pfile_zero_range(&stats_, nullptr, 0, file, 105, 10, false, &length), nullptr);
    EXPECT_EQ(length, 110u);
    // The last argument is the growth to count, worked out by the caller: 200 - 110 = 90. The cut
    // to 150 that follows passes 0 and counts no extend.
    EXPECT_EQ(sysop_pfile_set_length(&stats_, nullptr, 0, file, 200, 90), nullptr);
    EXPECT_EQ(sysop_pfile_set_length(&stats_, nullptr, 0, file, 150, 0), nullptr);
    EXPECT_NE(sysop_pfile_allocate(&stats_, nullptr, 0, file, 8192, 4096), nullptr);   // not on this platform
    // The 4096 is the size in both this call and the allocation before it, but the argument order
    // differs: the size comes last there and first here. Swapping them would show as 8192 in the
    // byte counts.
    EXPECT_EQ(sysop_pfile_unallocate(&stats_, nullptr, 0, file, 4096, 8192), nullptr);
    EXPECT_EQ(sysop_pfile_length(nullptr, 0, file, &length), nullptr);
    EXPECT_EQ(length, 150u);
    EXPECT_EQ(sysop_pfile_flush(nullptr, 0, file), nullptr);
    EXPECT_EQ(sysop_pfile_sync(nullptr, 0, file), nullptr);
    // Renames through the open handle, which stays valid for the close. The contents are then
    // looked for under the new name.
    EXPECT_EQ(sysop_pfile_rename(nullptr, 0, file, (dir_ / "q").c_str()), nullptr);
    EXPECT_EQ(sysop_pfile_close(nullptr, 0, file), nullptr);
    // open; reads 1/15; seeks 5; writes 2 (110 then 5 zeros); extends 1 of 90; existing
    // allocation 4096; unallocation 4096
    expect_counts({1, 1, 15, 5, 2, 1, 115, 90, 4096, 0, 1, 4096, 1});
    EXPECT_EQ(read_file(dir_ / "q").size(), 150u);
}

TEST_F(Sysop, FailedParallelWriteCountsNothingButAFailedReadDoes) {
    write_file(dir_ / "ro", "abc");
    file_parallel_t *file = nullptr;
    ASSERT_EQ(sysop_pfile_open(&stats_, nullptr, 0, (dir_ / "ro").c_str(), FILE_BINARY | FILE_RDONLY | FILE_UNBUFFERED,
                               &file),
              nullptr);
    // Drops the open just counted, so the zeros expected next speak for the failed write alone.
    // The second half resets for the same reason.
    iostat_reset(&stats_);
    EXPECT_NE(sysop_pfile_write(&stats_, nullptr, 0, file, "x", 0, 1), nullptr);
    expect_counts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(sysop_pfile_close(nullptr, 0, file), nullptr);
    ASSERT_EQ(sysop_pfile_open(&stats_, nullptr, 0, dir_.path().c_str(), FILE_BINARY | FILE_RDONLY | FILE_UNBUFFERED,
                               &file),
              nullptr);
    iostat_reset(&stats_);
    char buffer[4];
    uint64_t count = 5;
    std::string text = code_and_text(sysop_pfile_read(&stats_, nullptr, 0, file, buffer, 0, 4, &count));
    EXPECT_EQ(text, "50000 Error reading from file \"" + dir_.path() + "\". Is a directory Error reading from file \"" +
                        dir_.path() + "\". Is a directory.");
    EXPECT_EQ(count, 0u);
    // The failed read counts one read and one seek with 0 bytes, while the failed write above left
    // no trace.
    expect_counts({0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(sysop_pfile_close(nullptr, 0, file), nullptr);
}

TEST_F(Sysop, NullStatisticsCountNothingAndChangeNothing) {
    std::string path = dir_ / "f";
    write_file(path, std::string(1048576, 'n'));
    std::vector<char> buffer(1048576);
    uint64_t count = 0;
    EXPECT_EQ(sysop_file_load(nullptr, nullptr, 0, path.c_str(), buffer.size(), 0, buffer.data(), &count), nullptr);
    EXPECT_EQ(count, 1048576u);
    file_parallel_t *file = nullptr;
    ASSERT_EQ(sysop_pfile_open(nullptr, nullptr, 0, path.c_str(), FILE_BINARY | FILE_RDWR | FILE_UNBUFFERED, &file),
              nullptr);
    // Offset 1048576 is the exact end of the file, so the two bytes are appended without a gap and
    // the length becomes 1048578.
    EXPECT_EQ(sysop_pfile_write(nullptr, nullptr, 0, file, "xy", 1048576, 2), nullptr);
    uint64_t length = 0;
    // Extension is allowed, but the range 0 to 4 lies inside the file, so the length reported must
    // still be 1048578.
    EXPECT_EQ(sysop_pfile_zero_range(nullptr, nullptr, 0, file, 0, 4, true, &length), nullptr);
    EXPECT_EQ(length, 1048578u);
    EXPECT_EQ(sysop_pfile_close(nullptr, 0, file), nullptr);
    expect_counts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST(SysopObjects, CreatorsHandBackObjects) {
    trm_thread_package_initialise();
    // The condition is created over this mutex, so the mutex is made first and destroyed only
    // after the condition.
    trm_mutex_t *mutex = trm_mutex_create("sysop test mutex", false, TRM_MUTEX_LEVEL_ANY);
    condition_t *condition = nullptr;
    EXPECT_EQ(sysop_condition_create(nullptr, nullptr, mutex, &condition), nullptr);
    ASSERT_NE(condition, nullptr);
    condition_destroy(condition);
    trm_mutex_destroy(mutex);
    mutex_shared_t *shared = nullptr;
    EXPECT_EQ(sysop_shared_mutex_create(nullptr, nullptr, "sysop shared", &shared), nullptr);
    ASSERT_NE(shared, nullptr);
    mutex_shared_destroy(shared);
    mutex_variable_t *variable = nullptr;
    EXPECT_EQ(sysop_mutex_variable_create(nullptr, nullptr, 7, "sysop variable", &variable), nullptr);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(mutex_variable_get(variable), 7u);
    mutex_variable_destroy(variable);
    trm_thread_t *thread = nullptr;
    // Static, because the thread body must convert to a plain function pointer and so cannot
    // capture a local variable.
    static int ran = 0;
    EXPECT_EQ(sysop_thread_launch(nullptr, nullptr, [](void *) { ran = 1; trm_thread_exit(); }, nullptr, "sysop_test",
                                  &thread),
              nullptr);
    ASSERT_NE(thread, nullptr);
    // The join comes before ran is read, since it is what orders the thread's write ahead of the
    // check. It also ends the thread before the package is finalised.
    trm_thread_join(thread);
    EXPECT_EQ(ran, 1);
    void *block = sysop_alloc(100);
    sysop_free(block);
    trm_thread_package_finalise();
}

// A thread that cannot be started: its user may not have another process or thread.
TEST(SysopObjects, ThreadThatCannotStartGives50010) {
    // Changing the user and lowering the process limit cannot be undone by an unprivileged
    // process, so both happen in a child.
    auto result = run_in_child([](int fd) {
        trm_thread_package_initialise();
        rlimit one{1, 1};
        // The superuser is not held to RLIMIT_NPROC, so root first becomes an ordinary user, and
        // only then does the limit bite. Exit code 10 tells a failed preparation apart from a
        // wrong result.
        if ((getuid() == 0 && setuid(65534) != 0) || setrlimit(RLIMIT_NPROC, &one) != 0) {
            return 10;
        }
        // Not null beforehand, so the "NULL " prefix in the report shows that the failed launch
        // cleared it.
        trm_thread_t *thread = reinterpret_cast<trm_thread_t *>(1);
        errstack_t *error = sysop_thread_launch(nullptr, nullptr, [](void *) { trm_thread_exit(); }, nullptr, "never",
                                                &thread);
        report(fd, (thread == nullptr ? "NULL " : "thread ") + code_and_text(error));
        return 0;
    });
    EXPECT_TRUE(result.exited(0)) << result.status;
    EXPECT_EQ(result.output,
              "NULL 50010 Error launching thread. Out of memory or other system resources. Internal reference "
              "#A417BACD.");
}

TEST(SysopOther, DigestAndTermination) {
    const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_TRUE(sysop_digest_equal(nullptr, nullptr, "abc", 3, abc));
    EXPECT_FALSE(sysop_digest_equal(nullptr, nullptr, "abd", 3, abc));
    EXPECT_EQ(sysop_check_terminate(), nullptr);
    // The request to terminate holds for the whole process, so it is made in a child; in this
    // process every later sysop_check_terminate would be affected.
    auto result = run_in_child([](int fd) {
        ms_request_hard_terminate(15);
        report(fd, code_and_text(sysop_check_terminate()));
        return 0;
    });
    EXPECT_EQ(result.output, "50013 Hard terminating, operation cancelled. Internal reference #E398BDE2.");
}

// ---------------------------------------------------------------------------------------
// Parallel files

class ParallelFile : public Sysop {
protected:
    // Creates the file if it is absent and keeps the contents if it is there. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value, so callers can
    // receive null after a failure.
    file_parallel_t *open(const std::string &name, uint32_t extra = FILE_UNBUFFERED) {
        file_parallel_t *file = nullptr;
        errstack_t *error =
            file_parallel_open(nullptr, &file, (dir_ / name).c_str(), FILE_BINARY | FILE_RDWR | FILE_CREATE | extra);
        EXPECT_EQ(error, nullptr);
        return file;
    }
};

TEST_F(ParallelFile, WriteBeyondTheEndFillsTheGapWithZeros) {
    for (uint32_t buffering : {FILE_UNBUFFERED, FILE_BUFFERED}) {
        std::string name = buffering == FILE_UNBUFFERED ? "u" : "b";
        file_parallel_t *file = open(name, buffering);
        ASSERT_NE(file, nullptr);
        int64_t count = 0;
        EXPECT_EQ(file_parallel_write_at(file, "0123456789", 10, 100, &count), nullptr);
        // The count includes the gap: 100 zeros and 10 digits.
        EXPECT_EQ(count, 110);
        char buffer[8];
        uint64_t got = 0;
        // With FILE_BUFFERED the bytes may still be held back, so they are flushed before being
        // read at their offset.
        EXPECT_EQ(file_parallel_flush(file), nullptr);
        EXPECT_EQ(file_parallel_read_at(file, buffer, 98, 8, &got), nullptr);
        // Bytes 98 and 99 are the last of the gap, followed by six digits. The literal is split
        // because \0 directly before 012345 would be read as a longer octal escape, and the length
        // is given because of the embedded zeros.
        EXPECT_EQ(std::string(buffer, got), std::string("\0\0" "012345", 8));
        EXPECT_EQ(file_parallel_close(file), nullptr);
        std::string data = read_file(dir_ / name);
        EXPECT_EQ(data, std::string(100, '\0') + "0123456789");
    }
}

// The file is 100 bytes long before each case. Without extend the range is cut at the end: 80 + 50
// gives 20 written and length 100. With extend it gives 50 written and length 130.
struct ZeroCase {
    uint64_t offset;
    uint64_t count;
    bool extend;
    int64_t written;
    uint64_t length;
};

class ParallelZero : public ParallelFile, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(ParallelZero, ReportsTheFileLengthAfter) {
    const ZeroCase &c = GetParam();
    write_file(dir_ / "z", std::string(100, 'x'));
    file_parallel_t *file = open("z");
    int64_t written = -1;
    uint64_t length = 0;
    EXPECT_EQ(file_parallel_zero_range(file, c.offset, c.count, c.extend, &written, &length), nullptr);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(length, c.length);
    uint64_t real = 0;
    EXPECT_EQ(file_parallel_get_length(file, &real), nullptr);
    EXPECT_EQ(real, c.length);   // what it reports is what the file is
    EXPECT_EQ(file_parallel_close(file), nullptr);
}

// In the last case, 120 + 10 with extend, the 20 bytes between the old end and the offset lengthen
// the file but are not in the written count of 10. file_parallel_write_at differs, as its count
// includes the gap.
INSTANTIATE_TEST_SUITE_P(Table, ParallelZero,
                         ::testing::Values(ZeroCase{80, 50, false, 20, 100}, ZeroCase{80, 50, true, 50, 130},
                                           ZeroCase{100, 5, false, 0, 100}, ZeroCase{150, 5, false, 0, 100},
                                           // inside the file with extend: the file stays 100 long
                                           ZeroCase{20, 10, true, 10, 100}, ZeroCase{0, 100, true, 100, 100},
                                           ZeroCase{120, 10, true, 10, 130}));

// The state goes from clean to written to flushed and back to clean. A sync completes the cycle
// only from flushed, so a caller has to flush first and sync second.
TEST_F(ParallelFile, WriteStateMovesWithFlushAndSync) {
    file_parallel_t *file = open("s");
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_CLEAN);
    int64_t count = 0;
    EXPECT_EQ(file_parallel_write_at(file, "abc", 3, 0, &count), nullptr);
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_WRITTEN);
    EXPECT_EQ(file_parallel_sync(file), nullptr);   // not flushed: stays written
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_WRITTEN);
    EXPECT_EQ(file_parallel_flush(file), nullptr);
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_FLUSHED);
    EXPECT_EQ(file_parallel_sync(file), nullptr);
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_CLEAN);
    // Shortening the file counts as a change like a write, so it starts the cycle again from
    // clean.
    EXPECT_EQ(file_parallel_truncate(file, 1), nullptr);
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_WRITTEN);
    EXPECT_EQ(file_parallel_close(file), nullptr);
}

TEST_F(ParallelFile, ReconstructMakesItClean) {
    file_parallel_t *file = open("r");
    int64_t count = 0;
    EXPECT_EQ(file_parallel_write_at(file, "kept", 4, 0, &count), nullptr);
    // Removes the name while the handle is open. The data lives on until the last descriptor is
    // closed, and that is what the reconstruction can draw on.
    ASSERT_EQ(unlink((dir_ / "r").c_str()), 0);
    bool done = false;
    EXPECT_EQ(file_parallel_reconstruct(file, &done), nullptr);
    EXPECT_TRUE(done);
    // Clean is reached straight from written here, with no flush or sync by the caller.
    EXPECT_EQ(file_parallel_get_write_state(file), FILE_PARALLEL_CLEAN);
    EXPECT_EQ(read_file(dir_ / "r"), "kept");
    EXPECT_EQ(file_parallel_close(file), nullptr);
}

TEST_F(ParallelFile, FailedOpenLeavesNothing) {
    file_parallel_t *file = reinterpret_cast<file_parallel_t *>(1);
    errstack_t *error = file_parallel_open(nullptr, &file, (dir_ / "no/such").c_str(), FILE_BINARY | FILE_RDONLY);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(es_get_code(error), TRM_ERROR_NOT_FOUND);
    // The error stack belongs to the caller, while the file pointer is null and needs no close.
    es_destroy(error);
}

}  // namespace
