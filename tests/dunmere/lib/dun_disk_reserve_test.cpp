// The disk reserve on a filesystem of its own that the test fills to its last block: a rewrite
// of a pool's small file that finds no room gets the reserve, the reserve takes back what the
// write left free, and a write without a reserve fails as before and leaves no temporary file.
#include <gtest/gtest.h>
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

TEST(DiskReserve, ARewriteThatFindsNoRoomGetsTheReserveWhichTakesBackWhatIsFreeAfter) {
    file_initialise();
    const TempDir dir("dunmere-disk-reserve");
    SmallFilesystem disk(dir.path(), 4 << 20);
    const std::string root = dir / "pool/";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "admin").c_str(), 0700), 0);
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

}  // namespace
}  // namespace dunmere_test
