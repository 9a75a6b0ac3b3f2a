// Retrieves of the store client API against the test appliance's store server, run as a
// child process: BLOBs written with StreamBLOB (no differencing) through the session's own
// store stream, read back through the API, and the retrieve's state table and refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "tests/dunmere/api/zeda_appliance_session.h"

namespace zeda_test {

namespace {

// Stores BLOBs through the fixture's store(), which hands back a tag, and uses that tag to start
// retrieves that deliver the bytes into an attached memory or file buffer. The session has to be
// started before a retrieve can be created on it. A retrieve then goes through create, start,
// reads, finish and destroy, while the buffer is created apart from the session and serves one
// retrieve after another. Each read reports the bytes it delivered and the bytes still to come,
// and the tests use those two counts to drive loops and check progress.
class ZedaRetrieve : public ApplianceSession {
protected:
    ZedaRetrieve() : ApplianceSession("zeda-retrieve") {}
};

// The restore road: create, start with the tag, read into a memory buffer, finish, destroy.
TEST_F(ZedaRetrieve, RestoresWhatStreamBlobStored) {
    start_session();
    std::vector<char> memory(4 * MiB);
    _zeda2_buffer_t *buffer = nullptr;
    Text text;
    ASSERT_EQ(zeda2_buffer_create(0, &buffer, text.out()), 0u) << text.str();
    // The sizes sit on both sides of 1 MiB, and the last needs several reads at each piece size: 5
    // MiB + 17 in pieces of 4 MiB takes one full read and one of 1 MiB + 17.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, MiB - 1, MiB, MiB + 1, 5 * MiB + 17}) {
        const std::string data = pattern(size, static_cast<uint32_t>(size));
        std::string tag = store(data);
        for (uint64_t piece : {64 * KiB, MiB, 4 * MiB}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in reads of " + std::to_string(piece));
            _zeda2_retrieve_t *retrieve = nullptr;
            ASSERT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
            ASSERT_EQ(zeda2_retrieve_start(retrieve, as_tag(tag), 0x40000, text.out()), 0u) << text.str();
            uint64_t length = 0;
            EXPECT_EQ(zeda2_retrieve_get_length(retrieve, 0, &length, text.out()), 0u);
            EXPECT_EQ(length, size);
            std::string back;
            // Starting from the size lets the empty BLOB skip the read loop, so its round covers
            // start, length and finish without a read.
            uint64_t remaining = size;
            // The attached length, not the 4 MiB of memory behind it, bounds a read: the calls
            // below pass length 0 and leave the amount to the buffer.
            ASSERT_EQ(zeda2_buffer_attach_memory(buffer, memory.data(), piece, 0, text.out()), 0u) << text.str();
            while (remaining > 0) {
                // The append below copies from the start of the memory, so each read has to land
                // at position 0.
                ASSERT_EQ(zeda2_buffer_seek(buffer, 0, 0, text.out()), 0u) << text.str();
                uint64_t got = 0;
                ASSERT_EQ(zeda2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, text.out()), 0u)
                    << text.str();
                // A read that succeeds but delivers nothing would leave remaining above zero and
                // the loop would never end.
                ASSERT_GT(got, 0u);
                back.append(memory.data(), got);
            }
            EXPECT_TRUE(back == data);
            ASSERT_EQ(zeda2_buffer_detach(buffer, 0, text.out()), 0u) << text.str();
            ASSERT_EQ(zeda2_retrieve_finish(retrieve, 0, text.out()), 0u) << text.str();
            ASSERT_EQ(zeda2_retrieve_destroy(retrieve, 0, text.out()), 0u) << text.str();
        }
    }
    zeda2_buffer_destroy(buffer, 0, nullptr);
}

// Into a file: from the file's offset, in chunks of the transfer buffer; the offset is then
// where it was.
TEST_F(ZedaRetrieve, IntoAFile) {
    start_session();
    const std::string data = pattern(3 * MiB + 11, 9);
    std::string tag = store(data);
    const std::string path = dir_.path() + "/restored";
    Text text;
    _zeda2_buffer_t *buffer = nullptr;
    ASSERT_EQ(zeda2_buffer_create(0, &buffer, text.out()), 0u);
    ASSERT_EQ(zeda2_buffer_attach_file(buffer, path.c_str(), 0x0BD4FAC9, 0, 0, text.out()), 0u) << text.str();
    _zeda2_retrieve_t *retrieve = nullptr;
    ASSERT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_retrieve_start(retrieve, as_tag(tag), 0, text.out()), 0u) << text.str();
    uint64_t got = 0, remaining = 1;
    // Of 3145739 bytes the first 1000 are taken, which leaves 3144739.
    ASSERT_EQ(zeda2_retrieve_buffer(retrieve, buffer, 1000, 0, &got, &remaining, text.out()), 0u) << text.str();
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(remaining, data.size() - 1000);
    // Without this seek the second read would overwrite the first 1000 bytes of the file.
    ASSERT_EQ(zeda2_buffer_seek(buffer, 1000, 0, text.out()), 0u) << text.str();
    // Length 0 on a file buffer takes the rest of the BLOB in one call.
    ASSERT_EQ(zeda2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, text.out()), 0u) << text.str();
    EXPECT_EQ(got, data.size() - 1000);
    EXPECT_EQ(remaining, 0u);
    ASSERT_EQ(zeda2_retrieve_finish(retrieve, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_retrieve_destroy(retrieve, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_buffer_destroy(buffer, 0, text.out()), 0u) << text.str();
    std::ifstream in(path, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == data) << back.size();
}

TEST_F(ZedaRetrieve, StatesAndRefusals) {
    Text text;
    _zeda2_retrieve_t *retrieve = nullptr;
    // The session has not been started yet, so the create is refused.
    EXPECT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_NE(text.str().find("Session not started."), std::string::npos) << text.str();
    start_session();
    const std::string data = pattern(MiB, 5);
    std::string tag = store(data);
    ASSERT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_retrieve_start(retrieve, nullptr, 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    // The first byte of a tag counts the bytes after it. Here 15 matches the 15 that follow, so it
    // is the tag's size that is refused, not a count that disagrees.
    std::string short_tag = tag.substr(0, 16);
    short_tag[0] = 15;
    EXPECT_EQ(zeda2_retrieve_start(retrieve, as_tag(short_tag), 0, text.out()), ZEDA2_STATUS_INVALID_TAG_FORMAT);
    // Well formed, with 16 bytes after the count, so it passes the format check and fails because
    // no such BLOB is stored.
    std::string missing(17, '\x11');
    missing[0] = 16;
    EXPECT_EQ(zeda2_retrieve_start(retrieve, as_tag(missing), 0, text.out()), ZEDA2_STATUS_BLOB_NOT_FOUND)
        << text.str();

    // 200 KiB at 900 KiB of a 1 MiB buffer: in error, then only finish and destroy.
    std::vector<char> memory(MiB);
    _zeda2_buffer_t *buffer = nullptr;
    ASSERT_EQ(zeda2_buffer_create(0, &buffer, text.out()), 0u);
    ASSERT_EQ(zeda2_buffer_attach_memory(buffer, memory.data(), MiB, 0, text.out()), 0u);
    // The three refused starts left the retrieve as created, so it can still be started.
    ASSERT_EQ(zeda2_retrieve_start(retrieve, as_tag(tag), 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_retrieve_destroy(retrieve, 0, text.out()), ZEDA2_STATUS_IN_USE);
    ASSERT_EQ(zeda2_buffer_seek(buffer, 900 * KiB, 0, text.out()), 0u) << text.str();
    // Both begin at 1, so the zero expected in got below must have been written by a failing call.
    uint64_t got = 1, remaining = 1;
    EXPECT_NE(zeda2_retrieve_buffer(retrieve, buffer, 200 * KiB, 0, &got, &remaining, text.out()), 0u);
    EXPECT_NE(text.str().find("Data length exceeds buffer length."), std::string::npos) << text.str();
    // One byte would fit at 900 KiB; the refusal comes from the error state, not from the length.
    EXPECT_EQ(zeda2_retrieve_buffer(retrieve, buffer, 1, 0, &got, &remaining, text.out()), ZEDA2_STATUS_IN_ERROR);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(zeda2_retrieve_finish(retrieve, 0, text.out()), 0u) << text.str();
    // Finish cleared the error, and the same retrieve starts again from the BLOB's first byte.
    ASSERT_EQ(zeda2_retrieve_start(retrieve, as_tag(tag), 0, text.out()), 0u) << text.str();
    // From 900 KiB only 124 KiB would fit; from 0 the whole 1 MiB does.
    ASSERT_EQ(zeda2_buffer_seek(buffer, 0, 0, text.out()), 0u);
    EXPECT_EQ(zeda2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, text.out()), 0u) << text.str();
    EXPECT_EQ(got, MiB);
    EXPECT_EQ(remaining, 0u);

    // Destroyed in error: the stream is closed first, so the connection carries on.
    ASSERT_EQ(zeda2_retrieve_seek(retrieve, 10, 0, &remaining, text.out()), 0u);
    ASSERT_EQ(zeda2_buffer_seek(buffer, 900 * KiB, 0, text.out()), 0u);
    EXPECT_NE(zeda2_retrieve_buffer(retrieve, buffer, 200 * KiB, 0, &got, &remaining, text.out()), 0u);
    EXPECT_EQ(zeda2_retrieve_request_next(retrieve, 0, nullptr, 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    // A started retrieve answered in use to the same call above; one in error may be destroyed
    // without a finish.
    EXPECT_EQ(zeda2_retrieve_destroy(retrieve, 0, text.out()), 0u) << text.str();
    // A new retrieve on the same session would fail here if the abandoned stream had left the
    // connection unusable.
    ASSERT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_retrieve_start(retrieve, as_tag(tag), 0, text.out()), 0u) << text.str();
    uint64_t length = 0;
    EXPECT_EQ(zeda2_retrieve_get_length(retrieve, 0, &length, text.out()), 0u);
    EXPECT_EQ(length, MiB);
    EXPECT_EQ(zeda2_retrieve_finish(retrieve, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_retrieve_destroy(retrieve, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_session_finish(session_, 0, text.out()), 0u) << text.str();
    // The memory is still attached at this point, and the vector outlives the buffer.
    zeda2_buffer_destroy(buffer, 0, nullptr);
}

}  // namespace
}  // namespace zeda_test
