// The reader thread of a file being backed up: chunks come in file order through a few
// buffers, each valid until the next is asked for, whether read ahead on the thread or on the
// caller's; the end of the file and a read the system refuses are answered, and answered again
// when asked again.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "app/db2vtool/file_reader.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

TEST(FileReader, ChunksComeInFileOrderThroughAFewBuffers) {
    constexpr size_t kChunk = 64 << 10;
    const std::vector<uint8_t> data = kestran::test::sample_random(40 * kChunk + 12345, 8);
    kestran::test::TempDir dir{"file-reader"};
    const std::string path = dir / "image";
    {
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(out);
    }
    for (bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "read ahead" : "read when asked");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> back;
        std::set<const char *> buffers;
        {
            db2vtool::FileReader reader(fd, kChunk, 3, ahead);
            for (;;) {
                const char *bytes = nullptr;
                int error = -1;
                const ssize_t got = reader.next(&bytes, &error);
                ASSERT_GE(got, 0) << error;
                if (got == 0) {
                    EXPECT_EQ(reader.next(&bytes, &error), 0) << "the end, asked again";
                    break;
                }
                buffers.insert(bytes);
                back.insert(back.end(), bytes, bytes + got);
            }
        }
        ::close(fd);
        EXPECT_TRUE(back == data);
        EXPECT_LE(buffers.size(), ahead ? 3u : 1u);
    }
}

TEST(FileReader, ARefusedReadIsAnswered) {
    kestran::test::TempDir dir{"file-reader"};
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool ahead : {true, false}) {
        db2vtool::FileReader reader(fd, 4096, 2, ahead);
        const char *bytes = nullptr;
        int error = 0;
        EXPECT_EQ(reader.next(&bytes, &error), -1);
        EXPECT_EQ(error, EISDIR);
        EXPECT_EQ(reader.next(&bytes, &error), -1) << "asked again";
    }
    ::close(fd);
}

}  // namespace
