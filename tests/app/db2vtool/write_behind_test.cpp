// The write-back that runs behind a restored file as it is written: on a regular file every
// range is handed over, what lies behind the lag is waited for, and the file holds what was
// written; a pipe, which cannot be written back so, is left to the final sync without a
// failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/db2vtool/write_behind.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

TEST(WriteBehind, RunsBehindARegularFileAndLeavesAPipeToTheSync) {
    kestran::test::TempDir dir{"write-behind"};
    const std::string path = dir / "restored";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    db2vtool::WriteBehind behind(fd);
    // Past twice the lag, so that the writer waits for what lies behind it too.
    const std::vector<uint8_t> chunk = kestran::test::sample_random(1 << 20, 3);
    const uint64_t chunks = 2 * (db2vtool::kWriteBehindLag >> 20) + 3;
    for (uint64_t i = 0; i < chunks; ++i) {
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        EXPECT_TRUE(behind.wrote(chunk.size())) << "chunk " << i;
    }
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(chunks << 20));
    ::close(fd);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    std::vector<uint8_t> back(chunk.size());
    ASSERT_EQ(::pread(in, back.data(), back.size(), static_cast<off_t>((chunks - 1) << 20)),
              static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == chunk);
    ::close(in);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    db2vtool::WriteBehind piped(pipe_ends[1]);
    ASSERT_EQ(::write(pipe_ends[1], "abc", 3), 3);
    EXPECT_TRUE(piped.wrote(3));
    EXPECT_TRUE(piped.wrote(3)) << "and it is not asked again";
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace
