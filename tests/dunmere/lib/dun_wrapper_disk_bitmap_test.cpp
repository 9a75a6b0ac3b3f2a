// The counted disk-bitmap wrappers: the file work of each call reaches the statistics (and
// nothing does without a statistics object), a damaged run is store code 6, and the out values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_disk_bitmap.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;

namespace {

// Works on one bitmap's base name, to which the wrappers add the endings of the data and counts
// files. GoogleTest builds a new fixture for each test, so the directory, the counters and the log
// start fresh.
class DiskBitmapWrappers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    TempDir dir{"dunmere-disk-bitmap"};
    // Initialised from dir, so it has to be declared after it.
    std::string name = dir / "clusters";
    Statistics statistics = new_statistics();
    CapturedLog log;
    int64_t stat(uint32_t number) { return dun_statistics_get(statistics.get(), number); }
};

TEST_F(DiskBitmapWrappers, EveryCallCountsItsFileWork) {
    // Starts at a value that is not expected, so the zero below must have been written by the
    // check.
    uint64_t value = 99;
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_check(statistics.get(), log.get(), 0, name.c_str(), &value)));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(read_file(name + ".dat"), "");
    trm_disk_bitmap_t *bitmap = nullptr;
    // Both flags start as true, so the false values expected below must come from the open.
    bool created = true;
    bool cut = true;
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_open(statistics.get(), log.get(), 0, name.c_str(), 1024, false, false,
                                                    &bitmap, &created, &cut)));
    EXPECT_FALSE(created);
    EXPECT_FALSE(cut);
    const int64_t opens = stat(DUN_STAT_OPEN_COUNT);
    EXPECT_GE(opens, 2);   // the data and the counts file

    trm_bitmap_t *run = trm_bitmap_create(1024);
    // The arguments are start and length: bits 0 to 9, the ten that are counted after the read
    // back.
    trm_bitmap_set_range(run, 0, 10);
    // The counters add up over the whole test, so a single call is measured by the difference from
    // a value taken just before it.
    const int64_t writes = stat(DUN_STAT_WRITE_COUNT);
    // The file holds no runs yet, so writing run 2 first has to fill the gap before it, and one
    // call makes three file writes.
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_write_run(statistics.get(), log.get(), 0, bitmap, run, 2, &value)));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), writes + 3);   // runs 0 and 1 in the default content, then run 2
    EXPECT_GE(stat(DUN_STAT_WRITE_BYTES), 3 * 144);
    const int64_t reads = stat(DUN_STAT_READ_COUNT);
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_read_run(statistics.get(), log.get(), 0, bitmap, run, 2, &value)));
    EXPECT_EQ(stat(DUN_STAT_READ_COUNT), reads + 1);
    EXPECT_EQ(trm_bitmap_count(run), 10u);
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_flush(statistics.get(), log.get(), 0, bitmap)));
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_sync(statistics.get(), log.get(), 0, bitmap)));
    // Runs 0 to 2 exist at this point; cutting to one leaves run 0, which the write below then
    // replaces.
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_truncate(statistics.get(), log.get(), 0, bitmap, 1, &value)));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(trm_disk_bitmap_get_block_count(bitmap), 1u);

    // Without a statistics object nothing is counted.
    const int64_t before = stat(DUN_STAT_WRITE_COUNT);
    // The log is still passed, which shows that the missing statistics object alone turns the
    // counting off.
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_write_run(nullptr, log.get(), 0, bitmap, run, 0, &value)));
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), before);
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_close(statistics.get(), log.get(), 0, bitmap)));
    // The in-memory run belongs to the test and not to the disk bitmap, so closing the bitmap
    // doesn't release it.
    trm_bitmap_destroy(run);

    // Takes the base name and removes the data file and the counts file together, after the bitmap
    // has been closed.
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_delete(name.c_str())));
    EXPECT_NE(access((name + ".dat").c_str(), F_OK), 0);
    EXPECT_NE(access((name + "_counts.dat").c_str(), F_OK), 0);
}

// A damaged run is store code 6; other failures map as the store's own files do (10007).
TEST_F(DiskBitmapWrappers, FailuresMapToStoreCodes) {
    trm_disk_bitmap_t *bitmap = nullptr;
    bool created = false;
    bool cut = false;
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_open(statistics.get(), log.get(), 0, name.c_str(), 1024, true, false,
                                                    &bitmap, &created, &cut)));
    EXPECT_TRUE(created);
    trm_bitmap_t *run = trm_bitmap_create(1024);
    uint64_t value = 0;
    // Reading the intact run first shows that the later error comes from the changed bit and not
    // from the setup.
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_read_run(statistics.get(), log.get(), 0, bitmap, run, 0, &value)));
    std::string data = read_file(name + ".dat");
    // The exclusive or flips one bit whatever the byte held, so the content is certain to differ.
    data[3] ^= 0x40;
    // The file changes while the bitmap is open. The next read must notice, so it has to fetch the
    // run from the file again.
    write_file(name + ".dat", data);
    Error damaged(dun_wrapper_disk_bitmap_read_run(statistics.get(), log.get(), 0, bitmap, run, 0, &value));
    EXPECT_EQ(damaged.code(), 6);
    // The damage is an error of the read alone: the bitmap still closes normally and has to be
    // closed.
    ASSERT_FALSE(Error(dun_wrapper_disk_bitmap_close(statistics.get(), log.get(), 0, bitmap)));
    trm_bitmap_destroy(run);

    // Deleting a bitmap that doesn't exist is reported as an error and not taken as already done.
    Error missing(dun_wrapper_disk_bitmap_delete((dir / "absent").c_str()));
    EXPECT_EQ(missing.code(), 10007);
    // The variable still holds the closed bitmap's address, so it is cleared to make the null
    // check after the failed open mean something.
    bitmap = nullptr;
    Error refused(dun_wrapper_disk_bitmap_open(statistics.get(), log.get(), 0, (dir / "no/such/dir/map").c_str(), 1024,
                                               false, false, &bitmap, &created, &cut));
    EXPECT_EQ(refused.code(), 10007);
    EXPECT_EQ(bitmap, nullptr);
}

}  // namespace
}  // namespace dunmere_test
