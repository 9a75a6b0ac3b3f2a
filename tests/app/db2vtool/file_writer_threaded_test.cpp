// The writer thread of a restored file: chunks handed over through a few buffers reach the
// file whole and in order while the next ones are filled, and a write the system refuses is
// reported by the writer's next take and by finish, with the system's reason.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/db2vtool/file_writer.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

// Finished, or left with chunks still queued (a restore cut short by a failed read): either
// way the file holds every byte handed over.
TEST(FileWriter, ChunksReachTheFileInOrderThroughAFewBuffers) {
    constexpr size_t kChunk = 64 << 10;
    const std::vector<uint8_t> data = kestran::test::sample_random(40 * kChunk + 12345, 7);
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished" : "cut short");
        kestran::test::TempDir dir{"file-writer"};
        const std::string path = dir / "restored";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<const char *> seen;
        {
            db2vtool::FileWriter writer(fd, kChunk, 3);
            size_t at = 0;
            for (size_t i = 0; at < data.size(); ++i) {
                char *buffer = writer.take();
                ASSERT_NE(buffer, nullptr);
                if (std::find(seen.begin(), seen.end(), buffer) == seen.end()) seen.push_back(buffer);
                // Chunks of every length up to a whole one.
                const size_t n = std::min(kChunk - (i * 4099) % kChunk, data.size() - at);
                memcpy(buffer, data.data() + at, n);
                writer.write(buffer, n);
                at += n;
            }
            if (finished) EXPECT_EQ(writer.finish(), 0);
        }
        EXPECT_LE(seen.size(), 3u);
        ::close(fd);
        std::vector<uint8_t> back(data.size() + 1);
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        EXPECT_EQ(::read(in, back.data(), back.size()), static_cast<ssize_t>(data.size()));
        ::close(in);
        back.resize(data.size());
        EXPECT_TRUE(back == data);
    }
}

TEST(FileWriter, ARefusedWriteIsReportedAndEndsTheWriting) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    db2vtool::FileWriter writer(fd, 4096, 2);
    char *buffer = writer.take();
    ASSERT_NE(buffer, nullptr);
    memset(buffer, 'x', 4096);
    writer.write(buffer, 4096);
    EXPECT_EQ(writer.finish(), ENOSPC);
    EXPECT_EQ(writer.error(), ENOSPC);
    EXPECT_EQ(writer.take(), nullptr);
    ::close(fd);
}

}  // namespace
