// Stores of the store client API against the test appliance's store server, run as a child
// process: BLOBs written through the API, read back through a retrieve, their tags compared
// with the pool's; the store's state table, flag rules and buffer kinds. The differencing
// road (the plug-in's flags) runs once the library's differencing client is there and is
// skipped until then.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "tests/dunmere/api/zeda_appliance_session.h"

namespace zeda_test {

namespace {

constexpr uint64_t kPluginFlags = 0x241;   // differencing, filters' meta data, option 0x200
constexpr uint64_t kCheckData = 1ull << 63;
constexpr uint32_t kModeRead = 0x031FD954;

bool has(const Text &text, const std::string &part) { return text.str().find(part) != std::string::npos; }

class ZedaStore : public ApplianceSession {
protected:
    ZedaStore() : ApplianceSession("zeda-store") {}
    void SetUp() override {
        ApplianceSession::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session());
        Text text;
        ASSERT_EQ(zeda2_buffer_create(0, &buffer_, text.out()), 0u);
    }
    void TearDown() override {
        if (buffer_ != nullptr) zeda2_buffer_destroy(buffer_, 0, nullptr);
        Text text;
        if (session_ != nullptr) { EXPECT_EQ(zeda2_session_finish(session_, 0, text.out()), 0u) << text.str(); }
        ApplianceSession::TearDown();
    }

    // The tag the pool gives the data, stored around the API.
    std::string pool_tag(const std::string &data) { return ApplianceSession::store(data); }

    // The BLOB named by the tag, through a retrieve.
    std::string read_back(std::string tag) {
        Text text;
        _zeda2_retrieve_t *retrieve = nullptr;
        EXPECT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_retrieve_start(retrieve, as_tag(tag), 0, text.out()), 0u) << text.str();
        std::string back;
        std::vector<char> memory(MiB);
        _zeda2_buffer_t *into = nullptr;
        EXPECT_EQ(zeda2_buffer_create(0, &into, text.out()), 0u);
        EXPECT_EQ(zeda2_buffer_attach_memory(into, memory.data(), memory.size(), 0, text.out()), 0u);
        for (uint64_t remaining = 1; remaining > 0;) {
            uint64_t got = 0;
            EXPECT_EQ(zeda2_buffer_seek(into, 0, 0, text.out()), 0u);
            if (zeda2_retrieve_buffer(retrieve, into, 0, 0, &got, &remaining, text.out()) != 0u) {
                ADD_FAILURE() << text.str();
                break;
            }
            back.append(memory.data(), got);
        }
        zeda2_buffer_destroy(into, 0, nullptr);
        EXPECT_EQ(zeda2_retrieve_finish(retrieve, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_retrieve_destroy(retrieve, 0, text.out()), 0u) << text.str();
        return back;
    }

    // Stores the data through the started store from a memory buffer, in pieces.
    void store_pieces(_zeda2_store_t *store, const std::string &data, uint64_t piece) {
        Text text;
        for (uint64_t at = 0; at < data.size(); at += piece) {
            const uint64_t n = std::min(piece, data.size() - at);
            ASSERT_EQ(zeda2_buffer_attach_memory(buffer_, data.data() + at, n, 0, text.out()), 0u) << text.str();
            ASSERT_EQ(zeda2_store_buffer(store, buffer_, n, 0, text.out()), 0u) << text.str();
            ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text.out()), 0u) << text.str();
        }
    }

    std::string tag_of(_zeda2_store_t *store, zeda2_error_t expected = 0) {
        std::string tag(17, '\0');
        tag[0] = 16;
        Text text;
        EXPECT_EQ(zeda2_store_tag(store, 0, as_tag(tag), text.out()), expected) << text.str();
        return tag;
    }

    _zeda2_buffer_t *buffer_ = nullptr;
};

// The backup road without differencing: create, start, buffers, tag, link statistics,
// finish, operation statistics, destroy; then the same store started again for a further
// BLOB. Each BLOB reads back equal and carries the pool's tag.
TEST_F(ZedaStore, StoresWhatReadsBackWithThePoolsTag) {
    Text text;
    std::vector<std::pair<std::string, std::string>> stored;   // tag, data
    _zeda2_store_t *store = nullptr;
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, 64 * KiB, MiB + 3, 5 * MiB + 17}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size, static_cast<uint32_t>(size) + 1);
        ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
        store_pieces(store, data, MiB - 5);
        uint64_t length = 1;
        EXPECT_EQ(zeda2_store_get_length(store, 0, &length, text.out()), 0u) << text.str();
        EXPECT_EQ(length, size);
        std::string tag = tag_of(store);
        // The server gives the tag on request; asking again costs nothing and gives the same.
        EXPECT_EQ(tag_of(store), tag);
        _zeda2_link_stat_t link{};
        ASSERT_EQ(zeda2_store_get_link_statistics(store, 0, &link, text.out()), 0u) << text.str();
        EXPECT_EQ(link.virtual_tx, size);
        EXPECT_GE(link.actual_tx, size);
        ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
        _zeda2_link_stat_t saved{};
        EXPECT_EQ(zeda2_store_get_link_statistics(store, 0, &saved, text.out()), 0u) << text.str();
        EXPECT_EQ(saved.virtual_tx, size);
        EXPECT_GE(saved.actual_tx, link.actual_tx);
        EXPECT_GT(saved.actual_rx, 0u) << "the finish's reply";
        _zeda2_operation_statistics_t statistics{};
        ASSERT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), 0u) << text.str();
        EXPECT_EQ(statistics.input, size);
        // After the finish the tag is still there to read.
        EXPECT_EQ(tag_of(store), tag);
        stored.emplace_back(tag, data);
    }
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    // The session is free again once the store is gone.
    for (auto &[tag, data] : stored) {
        EXPECT_EQ(tag, pool_tag(data));
        EXPECT_TRUE(read_back(tag) == data) << data.size();
    }
}

// A memory buffer's length of 0 stores the rest of the buffer and leaves its position;
// any other length moves it. Seek and tell work on a plain store: a write past the end
// leaves a hole that a later write fills; bytes already written cannot be written again.
TEST_F(ZedaStore, BufferLengthsPositionsAndSeek) {
    Text text;
    const std::string data = pattern(64 * KiB, 3);
    _zeda2_store_t *store = nullptr;
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, text.out()), 0u);
    uint64_t position = 1;
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &position, text.out()), 0u);
    EXPECT_EQ(position, 0u);
    uint64_t length = 0;
    EXPECT_EQ(zeda2_store_tell(store, 0, &length, text.out()), 0u) << text.str();
    EXPECT_EQ(length, 64 * KiB);
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 64 * KiB, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &position, text.out()), 0u);
    EXPECT_EQ(position, 64 * KiB);
    EXPECT_EQ(zeda2_store_get_length(store, 0, &length, text.out()), 0u) << text.str();
    EXPECT_EQ(length, 128 * KiB);
    // Past the end, then back into the hole left behind.
    const std::string other = pattern(64 * KiB, 4), filler = pattern(64 * KiB, 5);
    auto write_at = [&](uint64_t offset, const std::string &bytes) {
        ASSERT_EQ(zeda2_store_seek(store, offset, 0, text.out()), 0u) << text.str();
        ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text.out()), 0u);
        ASSERT_EQ(zeda2_buffer_attach_memory(buffer_, bytes.data(), bytes.size(), 0, text.out()), 0u);
        ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    };
    ASSERT_NO_FATAL_FAILURE(write_at(192 * KiB, other));
    ASSERT_NO_FATAL_FAILURE(write_at(128 * KiB, filler));
    std::string tag = tag_of(store);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    EXPECT_TRUE(read_back(tag) == data + data + filler + other);

    // Back to the middle of what was written: refused by the time the tag is asked.
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_NO_FATAL_FAILURE(write_at(0, data));
    ASSERT_NO_FATAL_FAILURE(write_at(32 * KiB, other));
    tag_of(store, ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
}

// The start's flag rules. A refused start leaves no option behind: a later differencing start
// must not inherit skip-deduplication or check data, which the store stream cannot take.
TEST_F(ZedaStore, StartFlags) {
    Text text;
    _zeda2_store_t *store = nullptr;
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_start(store, ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "zeda2_store_start_internal failed: Flag ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION is only "
                          "supported in conjunction with ZEDA2_FLAG_DNP."))
        << text.str();
    EXPECT_EQ(zeda2_store_start(store, ZEDA2_FLAG_DNP | ZEDA2_FLAG_SKIP_DEDUPLICATION, text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "ZEDA2_FLAG_DNP and ZEDA2_FLAG_SKIP_DEDUPLICATION")) << text.str();
    EXPECT_EQ(zeda2_store_start(store, ZEDA2_FLAG_DNP | kCheckData, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "check-data")) << text.str();
    EXPECT_EQ(zeda2_store_start(store, 0x4, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "Invalid flag encountered '0x00000004'.")) << text.str();
    EXPECT_EQ(zeda2_store_start(store, ZEDA2_FLAG_SKIP_DEDUPLICATION | kCheckData | ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION,
                                text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    // Whatever the differencing client answers, it answers rather than stopping the process.
    const zeda2_error_t status = zeda2_store_start(store, ZEDA2_FLAG_DNP, text.out());
    EXPECT_TRUE(status == 0u || status == ZEDA2_STATUS_FEATURE_UNSUPPORTED) << text.str();
    if (status == 0u) {
        EXPECT_EQ(zeda2_store_start(store, 0, text.out()), ZEDA2_STATUS_ALREADY_STARTED);
        EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    }
    // A shared-memory buffer needs a store started colocated.
    ASSERT_EQ(zeda2_store_start_shift(store, 8, ZEDA2_FLAG_FILTER_METADATA | 0x80 | 0x200 | 0x200000, text.out()), 0u)
        << text.str();
    EXPECT_EQ(zeda2_store_start(store, 0, text.out()), ZEDA2_STATUS_ALREADY_STARTED);
    ASSERT_EQ(zeda2_buffer_attach_shared_memory(buffer_, "/zeda-store-test", 4096, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "zeda2_store_buffer() failed: Shared memory buffer type requires colocation.")) << text.str();
    ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text.out()), 0u);
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "Buffer is detached.")) << text.str();
    const std::string data = pattern(3000, 5);
    ASSERT_EQ(zeda2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, text.out()), 0u);
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, ZEDA2_FLAG_IMMUNITY, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    // Refused calls leave the store started.
    std::string tag = tag_of(store);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    // The store keeps the data shifted: 8 added to each whole 16-bit word in the machine's
    // byte order.
    std::string shifted = data;
    for (size_t i = 0; i + 1 < shifted.size(); i += 2) {
        uint16_t word;
        std::memcpy(&word, shifted.data() + i, 2);
        word = static_cast<uint16_t>(word + 8);
        std::memcpy(shifted.data() + i, &word, 2);
    }
    EXPECT_TRUE(read_back(tag) == shifted);
}

// Every state's answers: created, started, tagged, cancelled, in error, finished; destroyed
// from each state that allows it, the session free again each time.
TEST_F(ZedaStore, StatesAndRefusals) {
    Text text;
    const std::string data = pattern(MiB, 6);
    _zeda2_store_t *store = nullptr;
    EXPECT_EQ(zeda2_store_create(session_, 0, nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    _zeda2_store_t *second = nullptr;
    EXPECT_NE(zeda2_store_create(session_, 0, &second, text.out()), 0u) << "the session is in operation";

    // Created.
    EXPECT_EQ(tag_of(store, ZEDA2_STATUS_NOT_STARTED), std::string("\x10") + std::string(16, '\0'));
    EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(zeda2_store_cancel(store, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    ASSERT_EQ(zeda2_buffer_attach_memory(buffer_, data.data(), data.size(), 0, text.out()), 0u);
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    _zeda2_operation_statistics_t statistics{1, 1, 1};
    EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(statistics.input, 0u);
    _zeda2_link_stat_t link{1, 1, 1, 1};
    EXPECT_EQ(zeda2_store_get_link_statistics(store, 0, &link, text.out()), 0u) << text.str();
    EXPECT_EQ(link.virtual_tx + link.actual_tx + link.actual_rx, 0u);
    EXPECT_EQ(zeda2_store_get_link_statistics(store, 0, nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "NULL link statistics argument.")) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();

    // Started: cancelled, then only finish makes it destroyable.
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), ZEDA2_STATUS_IN_USE);
    EXPECT_TRUE(has(text, "zeda2_store_destroy() failed: Store not finished.")) << text.str();
    std::string wrong(16, '\0');
    wrong[0] = 15;
    EXPECT_EQ(zeda2_store_tag(store, 0, as_tag(wrong), text.out()), ZEDA2_STATUS_INVALID_TAG_FORMAT);
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 1000, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_cancel(store, 0, text.out()), 0u) << text.str();
    tag_of(store, ZEDA2_STATUS_CANCELLED);
    EXPECT_EQ(zeda2_store_cancel(store, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), ZEDA2_STATUS_IN_USE);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();

    // Tagged with the stream open: in use until finished.
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_seek(buffer_, 0, 0, text.out()), 0u);
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    std::string tag = tag_of(store);
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), ZEDA2_STATUS_IN_USE);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();

    // In error: more than the buffer holds. Only finish, destroy and the statistics remain;
    // the finish cancels the transfer and returns the store to finished.
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_seek(buffer_, 900 * KiB, 0, text.out()), 0u);
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 200 * KiB, 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text, "Data length exceeds buffer length.")) << text.str();
    tag_of(store, ZEDA2_STATUS_IN_ERROR);
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 1, 0, text.out()), ZEDA2_STATUS_NOT_STARTED);
    EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), ZEDA2_STATUS_IN_ERROR);
    EXPECT_EQ(zeda2_store_get_link_statistics(store, 0, &link, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_seek(buffer_, 0, 0, text.out()), 0u);
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(tag_of(store), tag);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();

    // Destroyed in error without a finish: the open transfer is cancelled first, so the
    // connection carries on.
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 100, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_seek(buffer_, 900 * KiB, 0, text.out()), 0u);
    EXPECT_NE(zeda2_store_buffer(store, buffer_, 200 * KiB, 0, text.out()), 0u);
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    EXPECT_TRUE(read_back(tag) == data);

    EXPECT_EQ(zeda2_store_read_buffer(nullptr, buffer_, 0, 0, nullptr, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
}

// A file buffer is read from its offset to the end (or for the length asked); one attached
// with a modification time that the file no longer has gives the warning, and the store stays
// started.
TEST_F(ZedaStore, FileBuffers) {
    Text text;
    const std::string data = pattern(3 * MiB + 11, 8);
    const std::string path = dir_.path() + "/source";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    _zeda2_store_t *store = nullptr;
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_attach_file(buffer_, path.c_str(), kModeRead, 0, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 1000, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), 0u) << text.str();
    std::string tag = tag_of(store);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text.out()), 0u);

    uint64_t mtime = 0;
    ASSERT_EQ(zeda2_get_file_mtime(path.c_str(), &mtime, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_attach_file_mtime(buffer_, path.c_str(), mtime + 1, kModeRead, 0, 0, text.out()), 0u)
        << text.str();
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 0, 0, text.out()), ZEDA2_STATUS_FILE_CHANGED);
    EXPECT_TRUE(has(text, "zeda2_store_buffer() failed: File \"" + path + "\" changed while reading.")) << text.str();
    uint64_t length = 0;
    EXPECT_EQ(zeda2_store_get_length(store, 0, &length, text.out()), 0u) << "still started: " << text.str();
    EXPECT_EQ(length, data.size());
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    EXPECT_TRUE(read_back(tag) == data);
}

// A tag buffer: its tag must fit the store and its flags must be known; a range of another
// BLOB stored from its tag reads back as those bytes.
TEST_F(ZedaStore, TagBuffers) {
    Text text;
    const std::string data = pattern(100 * KiB, 9);
    std::string source = pool_tag(data);
    _zeda2_store_t *store = nullptr;
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, 0, text.out()), 0u) << text.str();
    std::string wrong = source.substr(0, 16);
    wrong[0] = 15;
    ASSERT_EQ(zeda2_buffer_attach_tag(buffer_, as_tag(wrong), 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 10, 0, text.out()), ZEDA2_STATUS_INVALID_TAG_FORMAT);
    ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text.out()), 0u);
    ASSERT_EQ(zeda2_buffer_attach_tag(buffer_, as_tag(source), 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_buffer(store, buffer_, 10, 0x4, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(zeda2_store_buffer(store, buffer_, 10, ZEDA2_FLAG_IMMUNITY, text.out()), 0u) << text.str();
    std::string tag = tag_of(store);
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    EXPECT_TRUE(read_back(tag) == data.substr(0, 10));
}

// The plug-in's road: differencing with the filters' meta data, over the DNP4 client.
TEST_F(ZedaStore, DifferencingRoadOfThePlugin) {
    Text text;
    _zeda2_store_t *store = nullptr;
    ASSERT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_store_start(store, kPluginFlags, text.out()), 0u) << text.str();
    std::vector<std::pair<std::string, std::string>> stored;   // tag, data
    ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    for (uint64_t size : {uint64_t{0}, 70 * KiB, 6 * MiB + 5}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size, static_cast<uint32_t>(size) + 11);
        // Twice the same data: the second time the server has every blocklet.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(zeda2_store_start(store, kPluginFlags, text.out()), 0u) << text.str();
            store_pieces(store, data, MiB + 1);
            std::string tag = tag_of(store);
            _zeda2_link_stat_t link{};
            EXPECT_EQ(zeda2_store_get_link_statistics(store, 0, &link, text.out()), 0u) << text.str();
            EXPECT_EQ(link.virtual_tx, size);
            ASSERT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
            _zeda2_operation_statistics_t statistics{};
            EXPECT_EQ(zeda2_store_get_operation_statistics(store, 0, &statistics, text.out()), 0u) << text.str();
            EXPECT_EQ(statistics.input, size);
            stored.emplace_back(tag, data);
        }
    }
    // Seeking and the position are not offered with differencing; the store is then in error.
    ASSERT_EQ(zeda2_store_start(store, kPluginFlags | ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION, text.out()), 0u)
        << text.str();
    uint64_t position = 1;
    EXPECT_EQ(zeda2_store_tell(store, 0, &position, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(position, 0u);
    tag_of(store, ZEDA2_STATUS_IN_ERROR);
    EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
    for (auto &[tag, data] : stored) {
        EXPECT_EQ(tag, pool_tag(data));
        EXPECT_TRUE(read_back(tag) == data) << data.size();
    }
}

}  // namespace
}  // namespace zeda_test
