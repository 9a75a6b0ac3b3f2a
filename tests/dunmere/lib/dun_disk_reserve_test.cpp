// The disk reserve on a filesystem of its own that the test fills to its last block: a rewrite
// of a pool's small file that finds no room gets the reserve, the reserve takes back what the
// write left free, and a write without a reserve fails as before and leaves no temporary file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {
namespace {

using kestran::test::SmallFilesystem;
using kestran::test::TempDir;

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A pool's directory with the folder of its reserve.
bool made_pool_directory(const std::string &root) {
    return ::mkdir(root.c_str(), 0700) == 0 && ::mkdir((root + "admin").c_str(), 0700) == 0;
}

TEST(DiskReserve, ARewriteThatFindsNoRoomGetsTheReserveWhichTakesBackWhatIsFreeAfter) {
    file_initialise();
    const TempDir dir("dunmere-disk-reserve");
    SmallFilesystem disk(dir.path(), 4 << 20);
    const std::string root = dir / "pool/";
    ASSERT_TRUE(made_pool_directory(root));
    const std::string states = root + "admin/states.dat";
    CapturedLog log;
    auto rewrite = [&](size_t bytes) {
        const std::string text(bytes, 's');
        int64_t written = 0;
        return Error(dun_wrapper_file_replace(nullptr, log.get(), 1, states.c_str(), FILE_BINARY, text.data(),
                                              text.size(), &written));
    };
    ASSERT_FALSE(rewrite(4096));

    dun_disk_reserve_take(root.c_str(), log.get());
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), DUN_DISK_RESERVE_BYTES);
    ASSERT_EQ(disk.fill("filler"), 0u);
    // The same size again: the old copy's block comes free with the rename, and the reserve
    // takes it back whole. Then a file that grows keeps what it grew by out of the reserve.
    struct Case {
        size_t bytes;
        uint64_t held;
    };
    for (const Case c :
         {Case{4096, DUN_DISK_RESERVE_BYTES}, Case{4096 + (64u << 10), DUN_DISK_RESERVE_BYTES - (64u << 10)}}) {
        Error error = rewrite(c.bytes);
        EXPECT_FALSE(error) << c.bytes << ": " << error.text();
        EXPECT_EQ(dun_disk_reserve_held(root.c_str()), c.held) << c.bytes;
        EXPECT_EQ(disk.free_bytes(), 0u) << c.bytes;
    }
    EXPECT_EQ(log.count("The disk is full: the pool gives back 1048576 bytes of its reserve to write \"" + states +
                        "\"."),
              2u);

    // Room made: a top-up takes the reserve whole again.
    ASSERT_EQ(::truncate((dir / "filler").c_str(), 0), 0);
    dun_disk_reserve_top_up(root.c_str());
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), DUN_DISK_RESERVE_BYTES);

    // Without a reserve the write fails as it always did, and leaves its file and no temporary.
    dun_disk_reserve_forget(root.c_str());
    ASSERT_EQ(disk.fill("filler"), 0u);
    Error refused = rewrite(8192);
    EXPECT_TRUE(dun_error_is_no_space(refused.get())) << refused.text();
    EXPECT_FALSE(exists(states + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(states.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096 + (64 << 10));
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), 0u);
}

// A copy that needs more than the small files' share borrows the reserve's blocks outright: the
// file it writes in place is the reserve's file renamed and cut to its length, so it needs no
// block that another writer could have taken, and the reserve, made anew, takes back what is
// free. A reserve holding less than the copy lends nothing.
TEST(DiskReserve, ACopyLargerThanTheSmallFilesShareIsWrittenIntoBlocksTheReserveLends) {
    file_initialise();
    const TempDir dir("dunmere-disk-reserve-lend");
    SmallFilesystem disk(dir.path(), 8 << 20);
    const std::string root = dir / "pool/";
    ASSERT_TRUE(made_pool_directory(root));
    CapturedLog log;
    dun_disk_reserve_take(root.c_str(), log.get());
    dun_disk_reserve_set_size(root.c_str(), 3 * DUN_DISK_RESERVE_BYTES);
    ASSERT_EQ(dun_disk_reserve_held(root.c_str()), 3 * DUN_DISK_RESERVE_BYTES);
    ASSERT_EQ(disk.fill("filler"), 0u);

    const std::string copy = root + "copy.tmp";
    const std::string bytes(2 * DUN_DISK_RESERVE_BYTES - 4096, 'c');
    ASSERT_TRUE(dun_disk_reserve_lend(log.get(), copy.c_str(), bytes.size()));
    const int fd = ::open(copy.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), bytes.size());
    // What the copy did not need, in the steps the reserve fills by.
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), DUN_DISK_RESERVE_BYTES);
    EXPECT_TRUE(dun_disk_reserve_short(root.c_str()));
    EXPECT_TRUE(exists(root + "admin/disk_reserve.dat"));
    EXPECT_EQ(log.count("The disk is full: the pool lends " + std::to_string(bytes.size()) +
                        " bytes of its reserve to write \"" + copy + "\"."),
              1u);

    EXPECT_FALSE(dun_disk_reserve_lend(log.get(), (root + "second.tmp").c_str(), bytes.size()));
    EXPECT_FALSE(exists(root + "second.tmp"));
    dun_disk_reserve_forget(root.c_str());
}

// The room a file of the pool has yet to take is held beside the reserve as far as the disk has
// it, and what the disk cannot give never makes the reserve short nor keeps new data out: the
// pool's small files stay guarded as before. Lowering it as the file grows gives it back.
TEST(DiskReserve, TheRoomAFileHasYetToTakeIsHeldAsFarAsTheDiskHasIt) {
    file_initialise();
    const TempDir dir("dunmere-disk-reserve-growth");
    SmallFilesystem disk(dir.path(), 4 << 20);
    const std::string root = dir / "pool/";
    ASSERT_TRUE(made_pool_directory(root));
    ASSERT_EQ(::mkdir((root + "clusters").c_str(), 0700), 0);
    const std::string file = root + "clusters/grows.dat";
    CapturedLog log;
    dun_disk_reserve_take(root.c_str(), log.get());
    const uint64_t room = disk.free_bytes();

    dun_disk_reserve_set_growth(file.c_str(), DUN_DISK_RESERVE_BYTES);
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), 2 * DUN_DISK_RESERVE_BYTES);
    EXPECT_EQ(disk.free_bytes(), room - DUN_DISK_RESERVE_BYTES);
    EXPECT_FALSE(dun_disk_reserve_short(root.c_str()));
    // More than the disk has: held as far as it goes, and nothing is refused for it.
    dun_disk_reserve_set_growth(file.c_str(), 16 * DUN_DISK_RESERVE_BYTES);
    EXPECT_LT(disk.free_bytes(), 64u << 10);
    EXPECT_FALSE(dun_disk_reserve_short(root.c_str()));
    EXPECT_TRUE(dun_disk_reserve_leaves_room(file.c_str(), 0));
    // The file took 64 KiB of what it had yet to take: the reserve gives those back, and no more.
    dun_disk_reserve_set_growth(file.c_str(), DUN_DISK_RESERVE_BYTES - (64u << 10));
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), 2 * DUN_DISK_RESERVE_BYTES - (64u << 10));
    EXPECT_EQ(disk.free_bytes(), room - DUN_DISK_RESERVE_BYTES + (64u << 10));
    dun_disk_reserve_set_growth(file.c_str(), 0);
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), DUN_DISK_RESERVE_BYTES);
    // A file outside every pool's directory has no reserve to hold its room.
    dun_disk_reserve_set_growth((dir / "other.dat").c_str(), DUN_DISK_RESERVE_BYTES);
    EXPECT_EQ(dun_disk_reserve_held(root.c_str()), DUN_DISK_RESERVE_BYTES);
    dun_disk_reserve_forget(root.c_str());
}

}  // namespace
}  // namespace dunmere_test
