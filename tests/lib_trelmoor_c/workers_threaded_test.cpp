// The write, read and hash workers: hand-over, end of file, errors, destroying a busy worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/hash_thread.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/read_thread.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/write_thread.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;
using net_test::Error;
using trelmoor_test::RecordingHandler;

namespace {

// Workers are library threads: the thread package keeps their records.
class WorkersThreadPackage : public ::testing::Environment {
public:
    // GoogleTest runs this once before the first test and TearDown once after the last, so every
    // worker in the tests below is created and destroyed while the package is up.
    void SetUp() override { trm_thread_package_initialise(); }
    void TearDown() override { trm_thread_package_finalise(); }
};
::testing::Environment *const workers_thread_package = ::testing::AddGlobalTestEnvironment(new WorkersThreadPackage);

// The caller owns the returned handle and ends it with file_close. A failed open is recorded with
// EXPECT because GoogleTest's fatal assertions need a function returning void, so the calling test
// carries on after it.
file_object_t *open_file(const std::string &path, uint32_t flags) {
    file_object_t *file = nullptr;
    Error error = file_open(&file, path.c_str(), flags);
    EXPECT_FALSE(error) << error.text();
    return file;
}

TEST(ReadThread, TenBytesThroughAnEightByteBuffer) {
    TempDir dir("workers");
    const std::string path = dir / "ten";
    write_file(path, "0123456789");
    file_object_t *file = open_file(path, FILE_RDONLY | FILE_BINARY);
    iostat_t stats;
    iostat_init(&stats);
    read_thread_t *reader = nullptr;
    Error error = read_thread_create(&reader, &stats, file);
    ASSERT_FALSE(error) << error.text();
    char buffer[8];
    std::string seen;
    std::vector<uint64_t> counts;
    bool end = false;
    while (!end) {
        read_thread_load(reader, buffer, sizeof buffer);
        // A value no load here can give, so a wait that left the count unset would show up in the
        // list of counts.
        uint64_t loaded = 99;
        error = read_thread_wait(reader, &loaded, &end);
        ASSERT_FALSE(error) << error.text();
        counts.push_back(loaded);
        // Only the first loaded bytes belong to this read. The second load brings 2 bytes, and the
        // other 6 places of the buffer must not reach the result.
        seen.append(buffer, loaded);
    }
    EXPECT_EQ(counts, (std::vector<uint64_t>{8, 2, 0}));
    EXPECT_EQ(seen, "0123456789");
    // The third read is the one that returns nothing and reports the end, and it counts too: reads
    // of 8, 2 and 0 bytes make 3 reads and 10 bytes.
    EXPECT_EQ(trm_atomic_get64(&stats.reads), 3u) << "the reads are counted in the owner's statistics";
    EXPECT_EQ(trm_atomic_get64(&stats.read_bytes), 10u);
    {
        RecordingHandler recorder;
        read_thread_load(reader, buffer, sizeof buffer);
        EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"Attempt to load after reaching EOF."}));
    }
    // The worker was created on this file, so it goes first and the file is closed after it.
    read_thread_destroy(reader);
    EXPECT_FALSE(Error(file_close(file)));
}

TEST(ReadThread, FailedReadStaysInError) {
    TempDir dir("workers");
    const std::string path = dir / "file";
    write_file(path, "abc");
    // A file open for writing only: the read fails.
    file_object_t *file = open_file(path, FILE_WRONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    // No statistics are passed here, so the worker must run without an owner's counters.
    ASSERT_FALSE(Error(read_thread_create(&reader, nullptr, file)));
    char buffer[4];
    read_thread_load(reader, buffer, sizeof buffer);
    uint64_t loaded = 0;
    bool end = false;
    Error error = read_thread_wait(reader, &loaded, &end);
    EXPECT_TRUE(error);
    EXPECT_TRUE(error.has("Error reading from file \"" + path + "\".")) << error.text();
    {
        RecordingHandler recorder;
        // The wait above has already handed the error over, yet the worker stays in error and
        // refuses another load.
        read_thread_load(reader, buffer, sizeof buffer);
        EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"Attempt to load when thread is in error."}));
    }
    read_thread_destroy(reader);
    EXPECT_FALSE(Error(file_close(file)));
}

TEST(WriteThread, WritesBuffersInTurn) {
    TempDir dir("workers");
    const std::string path = dir / "out";
    file_object_t *file = open_file(path, FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_FALSE(Error(write_thread_create(&writer, nullptr, file)));
    const std::string parts[] = {"first ", "second ", "third"};
    for (const std::string &part : parts) {
        write_thread_write(writer, part.data(), part.size());
        // Each part is waited for before the next is handed over, since a busy worker refuses a
        // second job.
        Error error = write_thread_wait(writer);
        ASSERT_FALSE(error) << error.text();
        // The length is that of the latest write, not a running total: 6, then 7, then 5, though
        // the file ends with 18 bytes.
        EXPECT_EQ(write_thread_length(writer), part.size());
    }
    write_thread_destroy(writer);
    EXPECT_FALSE(Error(file_close(file)));
    EXPECT_EQ(read_file(path), "first second third");
}

TEST(WriteThread, FailedWriteIsHandedOverOnce) {
    TempDir dir("workers");
    const std::string path = dir / "in";
    // The file has to exist beforehand because the open below does not ask for creation. Opened
    // for reading only, it makes the write fail.
    write_file(path, "");
    file_object_t *file = open_file(path, FILE_RDONLY | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_FALSE(Error(write_thread_create(&writer, nullptr, file)));
    write_thread_write(writer, "x", 1);
    Error error = write_thread_wait(writer);
    EXPECT_TRUE(error);
    // A clean result from this second wait does not mean the worker has recovered: the write below
    // is still refused.
    EXPECT_FALSE(Error(write_thread_wait(writer))) << "the error stack is handed over once";
    {
        RecordingHandler recorder;
        write_thread_write(writer, "x", 1);
        EXPECT_EQ(RecordingHandler::messages(),
                  (std::vector<std::string>{"write_thread_write: Attempt to write when thread is in error."}));
    }
    write_thread_destroy(writer);
    EXPECT_FALSE(Error(file_close(file)));
}

// A pipe nobody reads keeps the write busy: a second hand-over asserts, and destroy waits
// for the running write, which cannot end before every byte has been read.
TEST(WriteThread, BusyWorkerRefusesAJobAndDestroyWaits) {
    TempDir dir("workers");
    const std::string path = dir / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end is opened first and without blocking. Opening a FIFO for writing only would
    // otherwise block until a reader appeared, and this same thread is the one to provide it.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    file_object_t *file = open_file(path, FILE_WRONLY | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_FALSE(Error(write_thread_create(&writer, nullptr, file)));
    // One MiB, far more than the 64 KiB a Linux pipe usually holds, so the write cannot finish
    // until the loop below drains the pipe.
    const std::string big(1 << 20, 'b');
    write_thread_write(writer, big.data(), big.size());
    {
        RecordingHandler recorder;
        write_thread_write(writer, "y", 1);
        EXPECT_EQ(RecordingHandler::messages(),
                  (std::vector<std::string>{"write_thread_write: Attempt to write when thread is busy."}));
    }
    // Set only after destroy has returned, and atomic because the destroyer thread writes it while
    // this thread reads it.
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        write_thread_destroy(writer);
        destroyed.store(true);
    });
    // The write can end once what is left fits in the pipe; until then destroy must wait.
    const size_t capacity = static_cast<size_t>(fcntl(reader, F_GETPIPE_SZ));
    std::string received;
    char chunk[65536];
    while (received.size() < big.size()) {
        // While more than a pipeful is outstanding, some bytes are still with the worker. With a
        // capacity of 65536 the check applies until 983040 of the 1048576 bytes have arrived;
        // after that the rest may all be in the pipe and destroy may rightly return.
        if (big.size() - received.size() > capacity) {
            EXPECT_FALSE(destroyed.load()) << "destroy returned while the write was still running";
        }
        const ssize_t got = ::read(reader, chunk, sizeof chunk);
        if (got > 0) received.append(chunk, static_cast<size_t>(got));
        // EAGAIN only means the pipe is empty for now. Any other error leaves the loop with a
        // break, not a fatal assertion, because returning with the thread unjoined would terminate
        // the program.
        if (got < 0 && errno != EAGAIN) break;
        if (got <= 0) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(reader, &set);
            // The set and the timeout are built afresh on each pass, as select may change both.
            timeval wait = {1, 0};
            // With the worker gone and nothing more coming, the rest was lost.
            if (select(reader + 1, &set, nullptr, nullptr, &wait) == 0 && destroyed.load()) break;
        }
    }
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(received, big);
    close(reader);
    EXPECT_FALSE(Error(file_close(file)));
}

// A job handed over just before destroy is done, never dropped: the worker may not have
// picked it up yet when the stop is asked for.
TEST(WriteThread, JobHandedOverBeforeDestroyIsWritten) {
    TempDir dir("workers");
    const std::string path = dir / "out";
    file_object_t *file = open_file(path, FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    // Whether the worker has picked the job up when destroy is called depends on timing, so the
    // hand-over is repeated. The file stays open throughout, and each round adds one byte after
    // the last.
    for (int i = 0; i < 200; ++i) {
        write_thread_t *writer = nullptr;
        ASSERT_FALSE(Error(write_thread_create(&writer, nullptr, file)));
        write_thread_write(writer, "w", 1);
        write_thread_destroy(writer);
    }
    EXPECT_FALSE(Error(file_close(file)));
    EXPECT_EQ(read_file(path), std::string(200, 'w'));
}

TEST(WriteThread, IdleWorkerIsDestroyedAtOnce) {
    TempDir dir("workers");
    file_object_t *file = open_file(dir / "idle", FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_FALSE(Error(write_thread_create(&writer, nullptr, file)));
    write_thread_destroy(writer);
    read_thread_t *reader = nullptr;
    // The file is open for writing only, which does not matter here because no load is ever asked
    // for.
    ASSERT_FALSE(Error(read_thread_create(&reader, nullptr, file)));
    read_thread_destroy(reader);
    EXPECT_FALSE(Error(file_close(file)));
}

TEST(HashThread, ThreeBuffersGiveTheDigestOfTheirConcatenation) {
    hash_thread_t *hasher = nullptr;
    ASSERT_FALSE(Error(hash_thread_create(&hasher, nullptr, SG_MD5)));
    const std::string parts[] = {"The quick brown fox ", "jumps over ", "the lazy dog"};
    for (const std::string &part : parts) {
        hash_thread_hash(hasher, part.data(), part.size());   // waits for the previous one
    }
    // The last buffer may still be in work after the loop, so the digest is fetched only after
    // this wait.
    hash_thread_wait(hasher);
    uint8_t digest[16];
    hash_thread_get_signature(hasher, digest);
    hash_thread_destroy(hasher);
    sgf_t *md5 = sg_create(SG_MD5);
    uint8_t expected[16];
    const std::string whole = "The quick brown fox jumps over the lazy dog";
    // The same 43 bytes hashed in one call instead of as 20, 11 and 12, so the result must not
    // depend on where the buffers were cut.
    sg_digest(md5, whole.data(), whole.size(), expected);
    sg_destroy(md5);
    EXPECT_EQ(memcmp(digest, expected, 16), 0);
    // The published MD5 of this sentence.
    const uint8_t known[16] = {0x9e, 0x10, 0x7d, 0x9d, 0x37, 0x2b, 0xb6, 0x82,
                               0x6b, 0xd8, 0x1d, 0x35, 0x42, 0xa4, 0x19, 0xd6};
    // Checked against a fixed value as well, since a mistake common to the worker and the direct
    // call would pass the comparison above.
    EXPECT_EQ(memcmp(digest, known, 16), 0);
}

}  // namespace
