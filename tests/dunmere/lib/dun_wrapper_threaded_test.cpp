// The worker-thread wrappers: a writer's and a reader's jobs are counted in the statistics
// once they are done.
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/read_thread.h"
#include "lib_trelmoor_c/write_thread.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

using kestran::test::TempDir;

namespace {

// Sends 5000 bytes to a temporary file through a writer thread, reads them back through a reader
// thread, and checks the statistics after each half. Both halves keep one order: open the file,
// create the worker on it, hand over a job, wait, destroy the worker, close the file. Of the
// wrapper calls only the two waits are given the statistics object, so the counts checked here
// come from them.
TEST(WrapperThreads, WorkersAreCounted) {
    TempDir dir("dunmere-workers");
    Statistics statistics = new_statistics();
    CapturedLog log;
    auto stat = [&](uint32_t number) { return dun_statistics_get(statistics.get(), number); };
    const std::string path = dir / "worker";
    file_object_t *out = nullptr;
    ASSERT_FALSE(Error(dun_wrapper_file_create(nullptr, nullptr, 1, path.c_str(), FILE_WRONLY | FILE_CREATE | FILE_BINARY,
                                               &out)));
    write_thread_t *writer = nullptr;
    ASSERT_FALSE(Error(dun_wrapper_write_thread_create(log.get(), &writer, nullptr, out)));
    const std::string data(5000, 'w');
    write_thread_write(writer, data.data(), data.size());
    ASSERT_FALSE(Error(dun_wrapper_write_thread_wait(statistics.get(), writer, log.get(), 1)));
    // The worker goes before the file it was created on.
    write_thread_destroy(writer);
    ASSERT_FALSE(Error(dun_wrapper_file_close(nullptr, 1, out)));
    EXPECT_EQ(stat(DUN_STAT_WRITE_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_WRITE_BYTES), 5000);

    file_object_t *in = nullptr;
    ASSERT_FALSE(Error(dun_wrapper_file_create(nullptr, nullptr, 1, path.c_str(), FILE_RDONLY | FILE_BINARY, &in)));
    read_thread_t *reader = nullptr;
    ASSERT_FALSE(Error(dun_wrapper_read_thread_create(log.get(), &reader, nullptr, in)));
    // Larger than the file, 8192 bytes against 5000, so `length` must report what was read and not
    // what was asked for.
    std::string buffer(8192, '\0');
    read_thread_load(reader, buffer.data(), buffer.size());
    uint64_t length = 0;
    bool end = false;
    ASSERT_FALSE(Error(dun_wrapper_read_thread_wait(statistics.get(), reader, log.get(), &length, &end)));
    read_thread_destroy(reader);
    ASSERT_FALSE(Error(dun_wrapper_file_close(nullptr, 1, in)));
    EXPECT_EQ(length, 5000u);
    EXPECT_EQ(stat(DUN_STAT_READ_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_READ_BYTES), 5000);
}

}  // namespace
}  // namespace dunmere_test
