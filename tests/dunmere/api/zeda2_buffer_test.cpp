// Buffers of the store client API: memory, shared memory (by name), files and tags; the
// refusals of each state and what a detach or destroy leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/support/tempdir.h"

namespace zeda_test {

using kestran::test::TempDir;

namespace {

// The attach calls take a mode as one exact value, not as a small index: FileArguments passes 7
// and expects "Invalid buffer mode specified."
constexpr uint32_t kModeRead = 0x031FD954;
constexpr uint32_t kModeWrite = 0x0BD4FAC9;

// Gives each test one freshly created, detached buffer. The create comes after the base's SetUp
// and the destroy before the base's TearDown, so the buffer exists only while the base's set-up is
// in force.
class ZedaBuffer : public InitialisedApi {
protected:
    void SetUp() override {
        InitialisedApi::SetUp();
        // A fatal failure here makes gtest skip the test body, so no test dereferences a null
        // buffer_. TearDown still runs, which is one reason for its null check.
        ASSERT_EQ(zeda2_buffer_create(0, &buffer_, text_.out()), 0u) << text_.str();
    }
    void TearDown() override {
        // Null means that the create failed or that the test destroyed the buffer itself. The
        // check is an EXPECT, so a failed destroy is recorded and the base's TearDown still runs.
        if (buffer_ != nullptr) { EXPECT_EQ(zeda2_buffer_destroy(buffer_, 0, text_.out()), 0u) << text_.str(); }
        InitialisedApi::TearDown();
    }
    // Starts from 0, so a call that fails without writing a type gives 0, which differs from every
    // type value the tests compare with.
    int32_t type() {
        int32_t type = 0;
        EXPECT_EQ(zeda2_buffer_get_type(buffer_, 0, &type, text_.out()), 0u) << text_.str();
        return type;
    }

    // Owned by the fixture: a test that destroys it must set it to null. Tests also read the
    // struct's fields directly, to check state that no call of theirs reports.
    _zeda2_buffer_t *buffer_ = nullptr;
    // Shared by nearly every call of a test, type() included, so an error text has to be compared
    // before the next call that is handed text_.out().
    Text text_;
};

TEST_F(ZedaBuffer, FreshBufferIsDetached) {
    EXPECT_EQ(type(), 0x0E19D2D8);
    uint64_t value = 0;
    EXPECT_EQ(zeda2_buffer_get_length(buffer_, 0, &value, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_get_length() failed: Buffer is detached.");
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &value, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    // Even offset 0 is refused, because a detached buffer has no position to set.
    EXPECT_EQ(zeda2_buffer_seek(buffer_, 0, 0, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zeda2_buffer_detach(buffer_, 0, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_detach() failed: Buffer is detached.");
    EXPECT_EQ(zeda2_buffer_sync(buffer_, 0, text_.out()), 0u) << "nothing to sync";
    // The block size is set by the create, before any attach. The file tests expect the same 512
    // after a refused attach and after a detach.
    EXPECT_EQ(buffer_->block_size, 512u);

    EXPECT_EQ(zeda2_buffer_create(0, nullptr, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_create() failed: Parameter \"p_zeda_buffer\" is NULL.");
    // Both the buffer and the result pointer are null; the text names the buffer, so that is the
    // one checked first.
    EXPECT_EQ(zeda2_buffer_get_type(nullptr, 0, nullptr, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_get_type() failed: NULL buffer passed.");
    // The buffer is still detached, which alone would refuse the seek. The text names the flag
    // instead, so flags are checked before the state.
    EXPECT_EQ(zeda2_buffer_seek(buffer_, 0, 0x8, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_seek() failed: Invalid flag encountered '0x00000008'.");
}

TEST_F(ZedaBuffer, MemoryOfSixteenBytes) {
    // Fifteen characters and the terminating NUL fill all 16 bytes, so the length is 16 and the
    // array can still be compared as a string at the end.
    char bytes[16] = "fifteen chars..";
    ASSERT_EQ(zeda2_buffer_attach_memory(buffer_, bytes, sizeof bytes, 0, text_.out()), 0u) << text_.str();
    EXPECT_EQ(type(), 0x07C2AC78);
    // Not 0, so a tell that succeeds without writing its result cannot pass for position 0.
    uint64_t value = 99;
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &value, text_.out()), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(zeda2_buffer_get_length(buffer_, 0, &value, text_.out()), 0u);
    EXPECT_EQ(value, 16u);
    void *address = nullptr;
    EXPECT_EQ(zeda2_buffer_get_memory_buffer(buffer_, 0, &address, text_.out()), 0u);
    // The caller's own address comes back: the buffer works on this memory and not on a copy.
    EXPECT_EQ(address, bytes);

    EXPECT_EQ(zeda2_buffer_seek(buffer_, 16, 0, text_.out()), 0u) << "the end itself is a place";
    // With a length of 16 the accepted offsets are 0 to 16, so 17 is the first one refused.
    EXPECT_EQ(zeda2_buffer_seek(buffer_, 17, 0, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_seek() failed: Seek (17) exceeds buffer length (16).");
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &value, text_.out()), 0u);
    EXPECT_EQ(value, 16u) << "a refused seek leaves the position";

    char other[4];
    EXPECT_EQ(zeda2_buffer_attach_memory(buffer_, other, sizeof other, 0, text_.out()), ZEDA2_STATUS_IN_USE);
    EXPECT_EQ(text_.str(), "zeda2_buffer_attach_memory() failed: Buffer is still attached.");

    // Destroying an attached buffer leaves the caller's memory alone.
    EXPECT_EQ(zeda2_buffer_destroy(buffer_, 0, text_.out()), 0u) << text_.str();
    // Keeps TearDown from destroying the same buffer a second time.
    buffer_ = nullptr;
    EXPECT_STREQ(bytes, "fifteen chars..");
}

TEST_F(ZedaBuffer, AttachingAnAttachedBufferIsRefused) {
    // An API tag is a length byte followed by that many tag bytes: 16 in the first element, then
    // 16 bytes, 17 in all.
    uint8_t tag_bytes[17] = {16};
    auto *tag = reinterpret_cast<_zeda2_tag_t *>(tag_bytes);
    ASSERT_EQ(zeda2_buffer_attach_tag(buffer_, tag, 0, text_.out()), 0u) << text_.str();
    EXPECT_EQ(type(), 0x0CD5A1FE);
    char bytes[8];
    // The refusal depends on the buffer being attached at all, not on the kind: a tag buffer turns
    // away memory and shared memory alike.
    EXPECT_EQ(zeda2_buffer_attach_memory(buffer_, bytes, sizeof bytes, 0, text_.out()), ZEDA2_STATUS_IN_USE);
    EXPECT_EQ(zeda2_buffer_attach_shared_memory(buffer_, "/seg", 8, 0, text_.out()), ZEDA2_STATUS_IN_USE);
    uint64_t value = 0;
    EXPECT_EQ(zeda2_buffer_get_length(buffer_, 0, &value, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_get_length() failed: Buffer is attached to a BLOB tag.");
    void *address = nullptr;
    EXPECT_EQ(zeda2_buffer_get_memory_buffer(buffer_, 0, &address, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_get_memory_buffer() failed: Buffer is not attached to memory.");
    // A tag buffer's position is taken unchecked.
    EXPECT_EQ(zeda2_buffer_seek(buffer_, 1ull << 40, 0, text_.out()), 0u);
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &value, text_.out()), 0u);
    EXPECT_EQ(value, 1ull << 40);

    // Detaching must also clear the position. Left at 1 << 40, it would lie far past the end of
    // the 8 bytes attached next.
    ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text_.out()), 0u) << text_.str();
    EXPECT_EQ(type(), 0x0E19D2D8);
    EXPECT_EQ(buffer_->tag, nullptr);
    EXPECT_EQ(buffer_->position, 0u);
    EXPECT_EQ(zeda2_buffer_attach_memory(buffer_, bytes, sizeof bytes, 0, text_.out()), 0u) << "free again";
}

// No segment is created under these names, yet the valid attaches succeed: attaching records the
// name, kind and length without needing the segment to exist.
TEST_F(ZedaBuffer, SharedMemoryByName) {
    EXPECT_EQ(zeda2_buffer_attach_shared_memory_type(buffer_, "/seg", 0, 64, 0, text_.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_attach_shared_memory_type() failed: Invalid type specified.");
    EXPECT_EQ(type(), 0x0E19D2D8) << "a refusal leaves the buffer detached";
    EXPECT_EQ(zeda2_buffer_attach_shared_memory(buffer_, nullptr, 64, 0, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    // The text names the call that was made, not the variant that takes a type.
    EXPECT_EQ(text_.str(), "zeda2_buffer_attach_shared_memory() failed: Parameter \"key\" is NULL.");

    // The call without a type must give the same kind as 0x093A0AD8, which makes that the default.
    // The 0 is only this table's marker; passed as a type it is refused, as checked above.
    const struct {
        uint32_t type;   // 0: the call without a type
        uint32_t kind;
    } cases[] = {{0, 1}, {0x093A0AD8, 1}, {0x0C1642FC, 3}};
    for (const auto &c : cases) {
        const zeda2_error_t status =
            c.type == 0 ? zeda2_buffer_attach_shared_memory(buffer_, "/kestran-seg", 4096, 0, text_.out())
                        : zeda2_buffer_attach_shared_memory_type(buffer_, "/kestran-seg", c.type, 4096, 0, text_.out());
        ASSERT_EQ(status, 0u) << text_.str();
        // Both kinds report one buffer type; only shared_memory_kind tells them apart.
        EXPECT_EQ(type(), 0x0C1FDAAA);
        EXPECT_EQ(buffer_->shared_memory_kind, c.kind);
        uint64_t length = 0;
        EXPECT_EQ(zeda2_buffer_get_length(buffer_, 0, &length, text_.out()), 0u);
        EXPECT_EQ(length, 4096u);
        // The length given at the attach is the limit for seeks, as with memory: 4096 would be
        // accepted, 4097 is not.
        EXPECT_EQ(zeda2_buffer_seek(buffer_, 4097, 0, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
        // The rounds share one buffer, so without this detach the next attach would be refused as
        // in use.
        ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text_.out()), 0u);
        EXPECT_EQ(buffer_->shared_memory_key, nullptr);
    }
}

TEST_F(ZedaBuffer, FileArguments) {
    TempDir dir("zeda-buffer");
    const std::string existing = dir / "existing";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before any attach looks at it.
    std::ofstream(existing) << "data";

    struct Case {
        const char *what;
        std::string name;
        uint32_t mode;
        uint32_t block_size;
        uint64_t flags;
        zeda2_error_t status;
        const char *text;   // NULL: not compared
    };
    // Its directory does not exist, so opening it fails. A row that uses it and expects an invalid
    // argument therefore shows that the arguments are checked before the open.
    const std::string missing_dir = dir / "no/such/file";
    // 1000 is 512 + 488, hence no multiple of 512. Block size 0 is refused only together with 0x8;
    // without that flag it means the default, so the rows with 0 and no 0x8 fail for their other
    // argument.
    const Case cases[] = {
        {"block size not a multiple of 512, refused before the file is looked at", missing_dir, kModeRead, 1000, 0x8,
         ZEDA2_STATUS_INVALID_ARGUMENT,
         "zeda2_buffer_attach_file() failed: The block_size argument is not valid.\n"
         "     The value 1000 is not a multiple of 512 between 512 and 256K."},
        {"block size 0 in block mode", missing_dir, kModeRead, 0, 0x8, ZEDA2_STATUS_INVALID_ARGUMENT, nullptr},
        {"an existing file with 0x4", existing, kModeWrite, 0, 0x4, ZEDA2_STATUS_LOCATION_EXISTS, nullptr},
        {"an unknown mode", existing, 7, 0, 0, ZEDA2_STATUS_INVALID_ARGUMENT,
         "zeda2_buffer_attach_file() failed: Invalid buffer mode specified."},
        {"a flag not accepted", existing, kModeRead, 0, 0x1000, ZEDA2_STATUS_INVALID_ARGUMENT, nullptr},
        {"a file that cannot be opened", missing_dir, kModeRead, 0, 0, ZEDA2_STATUS_ZEDA_IO_ERROR, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zeda2_buffer_attach_file(buffer_, c.name.c_str(), c.mode, c.block_size, c.flags, text_.out()),
                  c.status)
            << c.what << ": " << text_.str();
        if (c.text != nullptr) { EXPECT_EQ(text_.str(), c.text) << c.what; }
        // Each refusal must leave the buffer as it was created. Otherwise the next row would get
        // "in use" instead of its own status, or a rejected block size such as 1000 would stay
        // behind.
        EXPECT_EQ(type(), 0x0E19D2D8) << c.what;
        EXPECT_EQ(buffer_->file_name, nullptr) << c.what;
        EXPECT_EQ(buffer_->block_size, 512u) << c.what;
    }
    const std::string exists_text =
        "zeda2_buffer_attach_file() failed: A file called \"" + existing +
        "\" as specified in the 'file_name' argument already exists.";
    // The table tried 0x4 with the write mode; here the read mode is refused too, so the check
    // does not depend on the mode.
    EXPECT_EQ(zeda2_buffer_attach_file(buffer_, existing.c_str(), kModeRead, 0, 0x4, text_.out()),
              ZEDA2_STATUS_LOCATION_EXISTS);
    EXPECT_EQ(text_.str(), exists_text);
    EXPECT_EQ(zeda2_buffer_attach_file(buffer_, nullptr, kModeRead, 0, 0, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_attach_file() failed: Parameter \"file_name\" is NULL.");
}

TEST_F(ZedaBuffer, FilesOpenedAndByNameOnly) {
    TempDir dir("zeda-buffer");
    const std::string written = dir / "written";

    // Block size 0 keeps the default; the file is created for writing.
    ASSERT_EQ(zeda2_buffer_attach_file(buffer_, written.c_str(), kModeWrite, 0, 0, text_.out()), 0u) << text_.str();
    EXPECT_EQ(type(), 0x0C2C0805);
    EXPECT_EQ(buffer_->block_size, 512u);
    EXPECT_NE(buffer_->file, nullptr);
    EXPECT_TRUE(std::ifstream(written).good());
    // Not 0, since the tell below is expected to give 0 and has to write it.
    uint64_t value = 7;
    EXPECT_EQ(zeda2_buffer_get_length(buffer_, 0, &value, text_.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_.str(), "zeda2_buffer_get_length() failed: Buffer is attached to a file.");
    // An open file keeps its own offset; the position field stays.
    EXPECT_EQ(zeda2_buffer_seek(buffer_, 100, 0, text_.out()), 0u) << text_.str();
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &value, text_.out()), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(zeda2_buffer_sync(buffer_, 0, text_.out()), 0u) << text_.str();
    // Naming the file that is already attached makes no difference: a detach has to come first.
    EXPECT_EQ(zeda2_buffer_attach_file(buffer_, written.c_str(), kModeRead, 0, 0, text_.out()), ZEDA2_STATUS_IN_USE);
    ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text_.out()), 0u) << text_.str();
    EXPECT_EQ(buffer_->file, nullptr);

    // By name only: nothing is opened, so a file that does not exist is accepted, and the
    // position is the buffer's own.
    const std::string absent = dir / "absent";
    // 0x2000 attaches by name only and 0x8 turns block mode on, which needs a valid block size:
    // 4096 is 8 times 512.
    ASSERT_EQ(zeda2_buffer_attach_file(buffer_, absent.c_str(), kModeRead, 4096, 0x2000 | 0x8, text_.out()), 0u)
        << text_.str();
    EXPECT_EQ(buffer_->file, nullptr);
    EXPECT_EQ(buffer_->block_size, 4096u);
    EXPECT_EQ(buffer_->block_mode, 1);
    EXPECT_EQ(zeda2_buffer_seek(buffer_, 1234, 0, text_.out()), 0u);
    EXPECT_EQ(zeda2_buffer_tell(buffer_, 0, &value, text_.out()), 0u);
    EXPECT_EQ(value, 1234u);
    ASSERT_EQ(zeda2_buffer_detach(buffer_, 0, text_.out()), 0u);
    // The defaults come back, so a later attach with block size 0 gets 512 and not the 4096 of
    // this one.
    EXPECT_EQ(buffer_->block_size, 512u);
    EXPECT_EQ(buffer_->block_mode, 0);

    // A modification time is kept, even when the attach then fails; "none" is refused.
    EXPECT_EQ(zeda2_buffer_attach_file_mtime(buffer_, absent.c_str(), 0x8000000000000000ull, kModeRead, 0, 0x2000,
                                             text_.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    // Unlike the other refusals here, this text has no "function() failed:" prefix. The mode and
    // flags are valid, so the time is the only thing to refuse.
    EXPECT_EQ(text_.str(), "Invalid file_mtime supplied.");
    // 9 is no mode, so the attach fails after 42 has been recorded: the time is stored before the
    // mode is checked.
    EXPECT_EQ(zeda2_buffer_attach_file_mtime(buffer_, absent.c_str(), 42, 9, 0, 0, text_.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(buffer_->file_mtime, 42);
    EXPECT_EQ(type(), 0x0E19D2D8);
    // The file was created by the first attach of this test, so it can be opened for reading; 43
    // replaces the 42 left by the failed call.
    ASSERT_EQ(zeda2_buffer_attach_file_mtime(buffer_, written.c_str(), 43, kModeRead, 0, 0, text_.out()), 0u)
        << text_.str();
    EXPECT_EQ(buffer_->file_mtime, 43);
    // Destroyed while attached: the file is closed with it.
}

}  // namespace
}  // namespace zeda_test
