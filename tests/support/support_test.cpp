#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>
#include <memory>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"

namespace kestran::test {
namespace {

TEST(LoopbackAddress, HandsOutDistinctAddressesInTheTestRange) {
    std::vector<std::unique_ptr<LoopbackAddress>> held;
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<LoopbackAddress>());
        const std::string &a = held.back()->address();
        EXPECT_EQ(a.rfind("127.0.", 0), 0u) << a;
        EXPECT_NE(a.rfind("127.0.0.", 0), 0u) << a;   // 127.0.0.x is left to manual runs
        EXPECT_TRUE(seen.insert(a).second) << "handed out twice: " << a;
    }
}

// The machine's own address is one: a second test asking for it waits until the first lets go.
TEST(SameMachineLoopback, IsHeldByOneTestAtATime) {
    auto first = std::make_unique<LoopbackAddress>(LoopbackAddress::same_machine);
    EXPECT_EQ(first->address(), "127.0.0.1");
    std::atomic<bool> released{false};
    auto second = std::async(std::launch::async, [&] {
        LoopbackAddress again(LoopbackAddress::same_machine);
        return released.load() && again.address() == "127.0.0.1";
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    released = true;
    first.reset();
    EXPECT_TRUE(second.get());
}

// Whether this thread's mount table names `path` as a mount point.
bool mounted_here(const std::string &path) {
    std::ifstream table("/proc/thread-self/mountinfo");
    std::stringstream text;
    text << table.rdbuf();
    return text.str().find(" " + path + " ") != std::string::npos;
}

// The errno of writing `bytes` bytes into a new file `path`; 0 when all were written.
int write_bytes(const std::string &path, size_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string block(1 << 16, 'x');
    int error = 0;
    for (size_t done = 0; done < bytes && error == 0;) {
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), bytes - done));
        if (n <= 0) error = n < 0 ? errno : EIO;
        else done += static_cast<size_t>(n);
    }
    ::close(fd);
    return error;
}

// A write past its size fails as on a full disk, it grows with its contents kept, it fills to its
// last block, and no other thread of the program (nor the machine) sees it: the test's main
// thread stays out of it.
TEST(SmallFilesystem, FillsLikeADiskGrowsAndIsSeenOnlyWhereItWasMade) {
    const TempDir dir("small-filesystem");
    std::thread mounter([&] {
        SmallFilesystem disk(dir.path(), 1 << 20);
        EXPECT_TRUE(mounted_here(dir.path()));
        EXPECT_LE(disk.free_bytes(), 1u << 20);
        EXPECT_EQ(write_bytes(dir / "first", 2 << 20), ENOSPC);
        disk.resize(4 << 20);
        EXPECT_GT(disk.free_bytes(), 2u << 20);
        EXPECT_EQ(write_bytes(dir / "second", 2 << 20), 0);
        EXPECT_TRUE(std::ifstream(dir / "first").good()) << "the contents stay when it grows";
        EXPECT_EQ(disk.fill("filler"), 0u);
        EXPECT_EQ(write_bytes(dir / "third", 1), ENOSPC) << "filled to its last block";
    });
    mounter.join();
    EXPECT_FALSE(mounted_here(dir.path()));
    EXPECT_FALSE(std::ifstream(dir / "second").good()) << "written there, not here";
}

TEST(TempDir, RemovesItsTreeButNotLinkTargets) {
    TempDir outside;
    write_file(outside / "keep", "kept");
    std::string inner;
    {
        TempDir dir;
        inner = dir.path();
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
        write_file(dir / "sub/file", "x");
        ASSERT_EQ(symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
    }
    struct stat st;
    EXPECT_NE(stat(inner.c_str(), &st), 0);
    EXPECT_EQ(read_file(outside / "keep"), "kept");
}

}  // namespace
}  // namespace kestran::test
