// Files to and from BLOBs through a local session handle on a real pool: ranges of the file
// stored, ranges of the BLOB retrieved, trimming, the final hash check, standard input and
// output, and direct I/O.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_retrieve.h"
#include "dunmere/lib/dun_handle_store.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::read_file;
using kestran::test::sample_random_string;
using kestran::test::write_file;

// Small staging buffers (2 MiB chunks), so that a few MiB take several turns of the buffers.
void handle_file_small_buffers(dun_settings_t *settings) {
    dun_settings_set_integer(settings, DUN_SETTING_RetrieveBufferSize, 4 << 20);
    dun_settings_set_integer(settings, DUN_SETTING_StoreBufferSize, 4 << 20);
}

// One pool for the suite: making a pool costs far more than these tests' transfers.
class HandleFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = new store_peer::LocalStore("/local/", handle_file_small_buffers); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // Stores the file (a range of it) and returns the tag; `stored` gets the bytes read.
    std::string store_file(const dun_file_description_t &file, uint64_t *stored = nullptr,
                           errstack_t **failure = nullptr) {
        dun_store_filter_options_t filter;
        dun_store_filter_options_init(&filter);
        dun_store_stream_options_t options;
        dun_store_stream_options_init(&options);
        std::string tag(16, '\0');
        uint64_t count = 0;
        dun_statistics_operation_t operation;
        errstack_t *error = dun_handle_store_file(store_.session(), nullptr, nullptr, &file, &filter, &options, 0, 0,
                                                  false, nullptr, tag.data(), &count, nullptr, &operation);
        if (stored != nullptr) *stored = count;
        if (failure != nullptr) {
            *failure = error;
        } else {
            ErrorStack held(error);
            EXPECT_FALSE(held) << held.text();
        }
        return tag;
    }
    static dun_file_description_t describe(const std::string &path, uint64_t offset = 0, uint64_t length = 0) {
        dun_file_description_t file{};
        file.path = path.c_str();
        file.offset = offset;
        file.length = length;
        file.unit = 512;
        return file;
    }
    ErrorStack retrieve(const std::string &tag, const dun_file_description_t &file, bool check = true) {
        return ErrorStack(dun_handle_retrieve_file(store_.session(), nullptr, nullptr, tag.data(), tag.size(), &file,
                                                   check, nullptr));
    }
    std::string blob(const std::string &tag) { return store_peer::read_blob(store_.session(), tag, 1 << 20); }

    static store_peer::LocalStore *shared_;
    store_peer::LocalStore &store_ = *shared_;
    kestran::test::TempDir dir_{"handle-file"};
};

store_peer::LocalStore *HandleFile::shared_ = nullptr;

// Which bytes of a file a store takes: the offset, and the length (0 to the end; longer than
// the file stops at its end).
TEST_F(HandleFile, StoresTheRangeOfTheFileAsked) {
    ASSERT_EQ(store_.failure(), "");
    const std::string data = sample_random_string(2 * 1024 * 1024 + 77, 3);
    write_file(dir_ / "data", data);
    write_file(dir_ / "empty", "");
    struct Case {
        const char *name;
        uint64_t offset, length;
        std::string expected;
    };
    const Case cases[] = {
        {"data", 0, 0, data},
        {"data", 0, 1000, data.substr(0, 1000)},
        {"data", 4096, 100000, data.substr(4096, 100000)},
        {"data", data.size() - 5000, data.size() * 2, data.substr(data.size() - 5000)},
        {"empty", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.offset) + " for " + std::to_string(c.length));
        uint64_t stored = 0;
        const std::string path = dir_ / c.name;
        const std::string tag = store_file(describe(path, c.offset, c.length), &stored);
        EXPECT_EQ(stored, c.expected.size());
        EXPECT_TRUE(blob(tag) == c.expected);
    }
}

// A whole BLOB lands at the file's offset; with trim a longer file is cut after it, without
// the rest of the file stays.
TEST_F(HandleFile, RetrievesAtTheOffsetAndTrimsOnlyWhenAsked) {
    ASSERT_EQ(store_.failure(), "");
    const std::string data = sample_random_string(2 * 1024 * 1024 + 11, 4);
    const std::string tag = store_peer::store_blob(store_.session(), data, 1 << 20);
    const std::string old = sample_random_string(data.size() + 5000, 5);
    const std::string path = dir_ / "out";
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "trim" : "keep");
        write_file(path, old);
        dun_file_description_t file = describe(path, 1000);
        file.trim = trim;
        ErrorStack error = retrieve(tag, file);
        ASSERT_FALSE(error) << error.text();
        const std::string expected = old.substr(0, 1000) + data + (trim ? "" : old.substr(1000 + data.size()));
        EXPECT_TRUE(read_file(path) == expected);
    }
    ErrorStack fresh = retrieve(tag, describe(dir_ / "new"));
    ASSERT_FALSE(fresh) << fresh.text();
    EXPECT_TRUE(read_file(dir_ / "new") == data);
}

// A range reaching past the BLOB's end writes up to the end; one starting past it writes nothing.
TEST_F(HandleFile, RangeRetrievesStopAtTheBlobsEnd) {
    ASSERT_EQ(store_.failure(), "");
    const std::string data = sample_random_string(1024 * 1024 + 300, 6);
    const std::string tag = store_peer::store_blob(store_.session(), data, 1 << 20);
    struct Case {
        uint64_t offset, count;
        std::string expected;
    };
    const Case cases[] = {{0, 100, data.substr(0, 100)},
                          {1000, UINT64_MAX, data.substr(1000)},
                          {data.size() - 10, 1000, data.substr(data.size() - 10)},
                          {data.size() + 5, 10, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " for " + std::to_string(c.count));
        const std::string path = dir_ / ("range" + std::to_string(c.offset));
        const dun_file_description_t file = describe(path);
        ErrorStack error(dun_handle_retrieve_file_range(store_.session(), nullptr, nullptr, tag.data(), tag.size(),
                                                        &file, c.offset, c.count, nullptr));
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(read_file(path) == c.expected);
    }
}

// A BLOB whose tag is not the hash of what is read fails the checked retrieve with code 6 and
// the file's entry; unchecked it is written.
TEST_F(HandleFile, ACheckedRetrieveOfDataNotMatchingItsTagIsCode6) {
    ASSERT_EQ(store_.failure(), "");
    const std::string data = sample_random_string(100000, 7);
    const std::string tag = store_peer::store_blob(store_.session(), data, 1 << 20);
    // From here tags count as the content's hash, which this BLOB's tag is not.
    const int64_t tag_kind = dun_settings_get_integer(store_.pool()->settings, DUN_SETTING_BLOBTag);
    ASSERT_NE(tag_kind, DUN_SETTINGS_TAG_HASH);
    dun_settings_set_integer(dun_session_handle_get_settings(store_.session()), DUN_SETTING_BLOBTag,
                             DUN_SETTINGS_TAG_HASH);
    dun_settings_set_integer(store_.pool()->settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_HASH);
    const std::string path = dir_ / "checked";
    ErrorStack error = retrieve(tag, describe(path), true);
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    const std::vector<std::string> entries = error.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Final hash check failed."), entries.end()) << error.text();
    EXPECT_EQ(entries.back(), "Error retrieving BLOB to file \"" + path + "\".");
    ErrorStack unchecked = retrieve(tag, describe(dir_ / "unchecked"), false);
    EXPECT_FALSE(unchecked) << unchecked.text();
    EXPECT_TRUE(read_file(dir_ / "unchecked") == data);
    dun_settings_set_integer(dun_session_handle_get_settings(store_.session()), DUN_SETTING_BLOBTag, tag_kind);
    dun_settings_set_integer(store_.pool()->settings, DUN_SETTING_BLOBTag, tag_kind);
}

// "-" stores standard input and retrieves to standard output (here pipes).
TEST_F(HandleFile, DashIsStandardInputAndOutput) {
    ASSERT_EQ(store_.failure(), "");
    const std::string data = sample_random_string(2 * 1024 * 1024 + 1, 8);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const int saved_in = dup(0);
    ASSERT_EQ(dup2(in[0], 0), 0);
    close(in[0]);
    std::thread feeder([&] {
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = write(in[1], data.data() + at, data.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(in[1]);
    });
    uint64_t stored = 0;
    const std::string tag = store_file(describe("-"), &stored);
    feeder.join();
    dup2(saved_in, 0);
    close(saved_in);
    clearerr(stdin);
    EXPECT_EQ(stored, data.size());
    EXPECT_TRUE(blob(tag) == data);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    const int saved_out = dup(1);
    ASSERT_EQ(dup2(out[1], 1), 1);
    close(out[1]);
    std::string drained;
    std::thread drainer([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            drained.append(buffer, static_cast<size_t>(n));
        }
    });
    ErrorStack error = retrieve(tag, describe("-"));
    fflush(stdout);
    dup2(saved_out, 1);
    close(saved_out);
    drainer.join();
    close(out[0]);
    EXPECT_FALSE(error) << error.text();
    EXPECT_TRUE(drained == data);
}

// Direct I/O on ranges aligned to 512 bytes, and ranges that are not, which go buffered: the
// bytes are the same either way.
TEST_F(HandleFile, DirectIoOnAlignedRangesAndBufferedOtherwise) {
    ASSERT_EQ(store_.failure(), "");
    const std::string data = sample_random_string(1024 * 1024 + 8192, 9);
    const std::string path = dir_ / "direct";
    write_file(path, data);
    for (uint64_t offset : {uint64_t{4096}, uint64_t{1001}}) {
        SCOPED_TRACE(offset);
        dun_file_description_t file = describe(path, offset, 1024 * 1024);
        file.direct = true;
        file.unit = 4096;
        const std::string tag = store_file(file);
        const std::string expected = data.substr(offset, 1024 * 1024);
        EXPECT_TRUE(blob(tag) == expected);
        const std::string back = dir_ / ("back" + std::to_string(offset));
        dun_file_description_t target = describe(back, offset);
        target.direct = true;
        target.unit = 4096;
        ErrorStack error = retrieve(tag, target);
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(read_file(back).substr(offset) == expected);
    }
}

// A source that cannot be opened fails with the file's entry and leaves no stream behind.
TEST_F(HandleFile, AMissingSourceFailsWithTheFileEntry) {
    ASSERT_EQ(store_.failure(), "");
    errstack_t *failure = nullptr;
    const std::string path = dir_ / "absent";
    store_file(describe(path), nullptr, &failure);
    ErrorStack error(failure);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.entries().back(), "Error storing file \"" + path + "\".");
    // The session goes on.
    const std::string tag = store_peer::store_blob(store_.session(), "after", 10);
    EXPECT_EQ(blob(tag), "after");
}

}  // namespace
