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

// A filesystem of its own that fills like a disk, seen by this process only, and gone with it.
TEST(SmallFilesystem, FillsAtItsSizeAndIsNoOtherProcesssMount) {
    std::string mounted;
    {
        SmallFilesystem small(1024 * 1024);
        mounted = small.path();
        EXPECT_LE(small.free_bytes(), 1024u * 1024u);
        const int fd = ::open((small / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'x');
        ssize_t written = 0;
        int error = 0;
        for (int i = 0; i < 64 && error == 0; ++i) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0) error = errno;
            else written += n;
        }
        ::close(fd);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_LE(written, 1024 * 1024);
        EXPECT_EQ(small.free_bytes(), 0u);
        EXPECT_NE(read_file("/proc/self/mountinfo").find(mounted), std::string::npos);
        EXPECT_EQ(read_file("/proc/1/mountinfo").find(mounted), std::string::npos) << "another process sees it";
    }
    struct stat st;
    EXPECT_NE(stat(mounted.c_str(), &st), 0) << "unmounted and removed";
}

}  // namespace
}  // namespace kestran::test
