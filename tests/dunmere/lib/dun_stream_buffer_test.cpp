// Stream buffers over process memory and named segments, retrieve stream requests, and the
// staging buffer sizes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_shared_memory.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_stream_buffer_test {

using dunmere_test::Error;
using dunmere_test::Rope;

constexpr uint64_t kMiB = 1048576;

// A POSIX segment of its own for one test, removed at the end.
class Segment {
public:
    // The name starts as an empty rope and is filled in by the create from the prefix given, so
    // tests must take it from name() or text() and not assume it.
    explicit Segment(uint64_t length) : name_(rope_create(nullptr)) {
        Error error = trm_shared_memory_create("dunsb", length, 0600, TRM_SHARED_MEMORY_POSIX, name_.get());
        EXPECT_FALSE(error) << error.text();
    }
    ~Segment() {
        // The object keeps only the name, so the segment is opened again to be removed. If that
        // yields nothing there is nothing to remove. The handle is destroyed last because the
        // unmap and the remove still need it.
        trm_shared_memory_t *segment = nullptr;
        Error error = trm_shared_memory_open(name_.get(), TRM_SHARED_MEMORY_POSIX, TRM_SHARED_MEMORY_READ_WRITE,
                                             &segment);
        if (segment == nullptr) return;
        Error ignored = trm_shared_memory_unmap(segment);
        ignored = trm_shared_memory_remove(segment);
        trm_shared_memory_destroy(segment);
    }
    const rope_t *name() const { return name_.get(); }
    const char *text() const { return rope_get_data(name_.get()); }

private:
    Rope name_;
};

class ServerAccess {
public:
    ServerAccess() : access_(dun_server_access_create(nullptr)) {}
    ~ServerAccess() { dun_server_access_destroy(access_); }
    dun_server_access_t *get() const { return access_; }
    // The server access forgets an unreferenced segment; 10019 while one is referenced.
    int32_t forget(const char *name) {
        // Used as a probe for references: 10019 while a mapping is in use, 50005 once the server
        // access no longer knows the name or if it never attached it.
        Error error = dun_server_access_delete_segment(access_, name);
        return error.code();
    }

private:
    dun_server_access_t *access_;
};

TEST(StreamBuffer, PrivateBuffersMapAtTheirOffset) {
    std::vector<uint8_t> memory(1000);
    dun_stream_buffer_t *buffer = dun_stream_buffer_wrap(memory.data(), memory.size());
    EXPECT_EQ(dun_stream_buffer_get_type(buffer), DUN_STREAM_BUFFER_PRIVATE);
    EXPECT_EQ(dun_stream_buffer_get_remaining(buffer), 1000u);
    // The offset moves the mapped address and shrinks what remains: at 100 the data starts at
    // memory + 100, and at 999 one of the 1000 bytes is left.
    dun_stream_buffer_set_offset(buffer, 100);
    uint8_t *data = nullptr;
    ASSERT_FALSE(Error(dun_stream_buffer_map(buffer, &data)));
    EXPECT_EQ(data, memory.data() + 100);
    dun_stream_buffer_set_offset(buffer, 999);
    EXPECT_EQ(dun_stream_buffer_get_remaining(buffer), 1u);
    // The offset must stay below the length, so 1000 is already refused. Each EXPECT_DEATH runs
    // its statement in a child process, so the buffer here is unchanged and can still be
    // destroyed.
    EXPECT_DEATH(dun_stream_buffer_set_offset(buffer, 1000), "Offset exceeds length\\.");
    // A private buffer that has been mapped counts as in use, and a second map ends the process. A
    // shared buffer, tested next, may be mapped again.
    EXPECT_DEATH(dun_stream_buffer_map(buffer, &data), "Buffer container is in use\\.");
    EXPECT_DEATH(dun_stream_buffer_get_segment_name(buffer), "Buffer type must be shared\\.");
    dun_stream_buffer_destroy(buffer, nullptr);   // the memory stays the caller's

    // This buffer brings its own memory. Filling all 4096 bytes shows that the whole length can be
    // written.
    buffer = dun_stream_buffer_create_private(4096);
    data = nullptr;
    ASSERT_FALSE(Error(dun_stream_buffer_map(buffer, &data)));
    memset(data, 0x5A, 4096);
    dun_stream_buffer_destroy(buffer, nullptr);
    EXPECT_DEATH(dun_stream_buffer_create_private(0), "Zero buffer length\\.");
}

// Mapped once: the second map only adds the offset, and one reference is held.
TEST(StreamBuffer, SharedBufferMapsItsSegmentOnce) {
    Segment segment(8192);
    for (bool through_access : {false, true}) {
        // A fresh server access for each pass, so the codes from forget() speak of this pass's
        // buffer alone. In the first pass the buffer gets none and maps the segment without it.
        ServerAccess access;
        dun_stream_buffer_t *buffer =
            dun_stream_buffer_create_shared(through_access ? access.get() : nullptr, segment.name(), 1, 8192);
        EXPECT_EQ(dun_stream_buffer_get_type(buffer), DUN_STREAM_BUFFER_SHARED);
        EXPECT_STREQ(rope_get_data(dun_stream_buffer_get_segment_name(buffer)), segment.text());
        uint8_t *first = nullptr;
        ASSERT_FALSE(Error(dun_stream_buffer_map(buffer, &first)));
        EXPECT_EQ(dun_stream_buffer_get_segment_kind(buffer), 1u);
        dun_stream_buffer_set_offset(buffer, 10);
        uint8_t *second = nullptr;
        // The second map returns the first address plus the offset of 10, so the segment has not
        // been mapped at another place.
        ASSERT_FALSE(Error(dun_stream_buffer_map(buffer, &second)));
        EXPECT_EQ(second, first + 10);
        memcpy(first, "shared", 6);
        if (through_access) {
            EXPECT_EQ(access.forget(segment.text()), 10019) << "referenced while mapped";
        }
        dun_stream_buffer_destroy(buffer, nullptr);
        if (through_access) {
            // Two maps were made but one destroy is enough to bring the count to nothing, which
            // shows that the second map took no reference.
            EXPECT_EQ(access.forget(segment.text()), 50005) << "the last reference given back unmaps it";
        }
    }
    // The segment itself stays, with what the buffers wrote.
    dun_stream_buffer_t *buffer = dun_stream_buffer_create_shared(nullptr, segment.name(), 1, 6);
    uint8_t *data = nullptr;
    ASSERT_FALSE(Error(dun_stream_buffer_map(buffer, &data)));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 6), "shared");
    dun_stream_buffer_destroy(buffer, nullptr);
}

// The name and size come from a peer: a segment shorter than the buffer is refused, and the
// buffer keeps no mapping or reference.
TEST(StreamBuffer, ShortSegmentIsRefused) {
    Segment segment(4096);
    for (bool through_access : {false, true}) {
        ServerAccess access;
        dun_stream_buffer_t *buffer =
            dun_stream_buffer_create_shared(through_access ? access.get() : nullptr, segment.name(), 1, 8192);
        // Tried twice on the same buffer: 8192 bytes asked of a segment of 4096 must fail the same
        // way again. A mapping kept from the first attempt would show here or in the reference
        // check below.
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint8_t *data = nullptr;
            Error error = dun_stream_buffer_map(buffer, &data);
            EXPECT_EQ(error.code(), 8);
            EXPECT_EQ(error.entries(), std::vector<std::string>{"Buffer length exceeds shared memory segment size."});
            EXPECT_EQ(data, nullptr);
        }
        if (through_access) {
            EXPECT_EQ(access.forget(segment.text()), 50005) << "no reference left, nothing mapped";
        }
        // The segment kind can be read only while the segment is mapped, so this also shows that
        // the refused map left none behind.
        EXPECT_DEATH(dun_stream_buffer_get_segment_kind(buffer), "Shared memory segment is not mapped\\.");
        dun_stream_buffer_destroy(buffer, nullptr);
    }
}

TEST(StreamBuffer, MissingSegmentsErrorIsReturned) {
    Rope name(rope_create("/dunsb-missing-segment"));
    dun_stream_buffer_t *buffer = dun_stream_buffer_create_shared(nullptr, name.get(), 1, 4096);
    // Starts as null and has to stay so: a failed map leaves the caller's pointer alone. The
    // buffer can still be destroyed afterwards.
    uint8_t *data = nullptr;
    Error error = dun_stream_buffer_map(buffer, &data);
    EXPECT_TRUE(error);
    EXPECT_EQ(data, nullptr);
    dun_stream_buffer_destroy(buffer, nullptr);
}

// A buffer that never mapped gives back nothing but its name: the server access would assert
// on a release of a segment it never attached.
TEST(StreamBuffer, UnmappedSharedBufferDestroyFreesOnlyTheName) {
    ServerAccess access;
    Rope name(rope_create("/dunsb-never-attached"));
    dun_stream_buffer_t *buffer = dun_stream_buffer_create_shared(access.get(), name.get(), 1, 4096);
    dun_stream_buffer_destroy(buffer, nullptr);
    // Creating the buffer did not attach anything, so the name is unknown to the server access.
    EXPECT_EQ(access.forget("/dunsb-never-attached"), 50005);
}

// A client may remove its segment and make another under the same name. The server access
// shares a mapping only while the name denotes the segment mapped: a user of the old one keeps
// it, the next attach maps the new one, and each release gives back its own.
TEST(ServerAccessSegments, ANameThatDenotesAnotherSegmentIsMappedAfresh) {
    ServerAccess access;
    // Makes a segment, marks its first four bytes and lets go of its own mapping, leaving the
    // segment to be found by name. ASSERT leaves only the lambda, so the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE.
    auto make = [](Rope &name, const char *fill) {
        Error error = trm_shared_memory_create("dunsa", 4096, 0600, TRM_SHARED_MEMORY_POSIX, name.get());
        ASSERT_FALSE(error) << error.text();
        trm_shared_memory_t *own = nullptr;
        ASSERT_FALSE(Error(trm_shared_memory_open(name.get(), TRM_SHARED_MEMORY_POSIX, TRM_SHARED_MEMORY_READ_WRITE,
                                                  &own)));
        memcpy(trm_shared_memory_address(own), fill, 4);
        Error ignored = trm_shared_memory_unmap(own);
        trm_shared_memory_destroy(own);
    };
    // Frees the name for the next make(). A mapping somebody else holds stays valid, as a removed
    // POSIX segment lives on until its last mapping goes.
    auto remove = [](const Rope &name) {
        trm_shared_memory_t *own = nullptr;
        ASSERT_FALSE(Error(trm_shared_memory_open(name.get(), TRM_SHARED_MEMORY_POSIX, TRM_SHARED_MEMORY_READ_WRITE,
                                                  &own)));
        Error ignored = trm_shared_memory_unmap(own);
        ignored = trm_shared_memory_remove(own);
        trm_shared_memory_destroy(own);
    };
    Rope first(rope_create(nullptr));
    ASSERT_NO_FATAL_FAILURE(make(first, "old!"));
    trm_shared_memory_t *held = nullptr;
    // Attached before the segment is removed, so the server access knows the name when a different
    // segment takes it over.
    ASSERT_FALSE(Error(dun_server_access_attach_segment(access.get(), first->data, 1, &held)));
    ASSERT_NO_FATAL_FAILURE(remove(first));
    Rope second(rope_create(nullptr));
    ASSERT_NO_FATAL_FAILURE(make(second, "new!"));
    // The test rests on both segments having one name. Were they to differ, the next attach would
    // map afresh for that reason and prove nothing.
    ASSERT_STREQ(first->data, second->data) << "the name is made from the process id";

    trm_shared_memory_t *fresh = nullptr;
    ASSERT_FALSE(Error(dun_server_access_attach_segment(access.get(), second->data, 1, &fresh)));
    ASSERT_NE(fresh, held);
    EXPECT_EQ(std::string(static_cast<char *>(trm_shared_memory_address(fresh)), 4), "new!");
    EXPECT_EQ(std::string(static_cast<char *>(trm_shared_memory_address(held)), 4), "old!");
    trm_shared_memory_t *shared = nullptr;
    ASSERT_FALSE(Error(dun_server_access_attach_segment(access.get(), second->data, 1, &shared)));
    EXPECT_EQ(shared, fresh) << "an unchanged name shares its mapping";
    // The names passed are equal, so the handle decides which mapping is given back. Releasing the
    // old one leaves two references on the new one, from fresh and shared: after one release it is
    // still in use, after the second it is gone.
    dun_server_access_release_segment(access.get(), first->data, held);
    dun_server_access_release_segment(access.get(), second->data, shared);
    EXPECT_EQ(access.forget(second->data), 10019) << "still used once";
    dun_server_access_release_segment(access.get(), second->data, fresh);
    EXPECT_EQ(access.forget(second->data), 50005);

    // Unused, a mapping is not kept: the name is mapped again at the next attach.
    ASSERT_NO_FATAL_FAILURE(remove(second));
    // Takes the same name a third time. Reading 3rd! instead of new! shows that the mapping given
    // back above was not kept for reuse.
    Rope third(rope_create(nullptr));
    ASSERT_NO_FATAL_FAILURE(make(third, "3rd!"));
    ASSERT_FALSE(Error(dun_server_access_attach_segment(access.get(), third->data, 1, &fresh)));
    EXPECT_EQ(std::string(static_cast<char *>(trm_shared_memory_address(fresh)), 4), "3rd!");
    dun_server_access_release_segment(access.get(), third->data, fresh);
    ASSERT_NO_FATAL_FAILURE(remove(third));
}

TEST(RetrieveStreamRequest, FieldsAndItsErrorCopy) {
    dun_retrieve_stream_request_t *request = dun_retrieve_stream_request_create();
    EXPECT_EQ(dun_retrieve_stream_request_get_buffer(request), nullptr);
    EXPECT_EQ(dun_retrieve_stream_request_get_token(request), 0u);
    EXPECT_EQ(dun_retrieve_stream_request_get_error(request), nullptr);
    std::vector<uint8_t> memory(64);
    dun_stream_buffer_t *buffer = dun_stream_buffer_wrap(memory.data(), memory.size());
    // Its address is what counts: the request has to hand back the same pointer.
    int mine = 0;
    dun_retrieve_stream_request_set_buffer(request, buffer);
    dun_retrieve_stream_request_set_offset(request, 1u << 20);
    dun_retrieve_stream_request_set_length(request, 64);
    dun_retrieve_stream_request_set_token(request, 3);
    dun_retrieve_stream_request_set_retrieved(request, 60);
    dun_retrieve_stream_request_set_user_data(request, &mine);
    EXPECT_EQ(dun_retrieve_stream_request_get_buffer(request), buffer);
    EXPECT_EQ(dun_retrieve_stream_request_get_offset(request), 1u << 20);
    EXPECT_EQ(dun_retrieve_stream_request_get_length(request), 64u);
    EXPECT_EQ(dun_retrieve_stream_request_get_token(request), 3u);
    EXPECT_EQ(dun_retrieve_stream_request_get_retrieved(request), 60u);
    EXPECT_EQ(dun_retrieve_stream_request_get_user_data(request), &mine);

    dun_retrieve_stream_request_set_error(request, es_create(10017, "Retrieve stream request cancelled by client."));
    {
        // Each get returns a copy that the caller frees. This one is gone at the end of the block,
        // and the next get must still find the code and the text.
        Error copy = dun_retrieve_stream_request_get_error(request);
        EXPECT_EQ(copy.code(), 10017);
    }
    Error again = dun_retrieve_stream_request_get_error(request);
    EXPECT_EQ(again.entries(), std::vector<std::string>{"Retrieve stream request cancelled by client."});
    dun_retrieve_stream_request_set_error(request, es_create(6, "replaced"));   // the old one is freed
    EXPECT_EQ(Error(dun_retrieve_stream_request_get_error(request)).code(), 6);
    // The request does not own its buffer: the buffer is destroyed here, before the request, which
    // must not touch it any more.
    dun_stream_buffer_destroy(buffer, nullptr);
    dun_retrieve_stream_request_destroy(request);   // frees its error
    EXPECT_DEATH(dun_retrieve_stream_request_check(nullptr), "Retrieve stream request is NULL\\.");
}

// One row of the table. A mode of 0 or more goes to the store rule as a uint8_t; a negative one
// selects the retrieve rule, which takes no mode.
struct SizeCase {
    uint64_t size;
    uint64_t unit;
    int mode;   // -1: the retrieve rule
    uint64_t expected;
};

class StagingSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StagingSize, ShareRoundedDownToTheUnitThenUpTo2MiB) {
    const SizeCase &c = GetParam();
    // The retrieve rule takes half. 40 MiB gives 20 MiB; 3 MiB gives 1.5 MiB, raised to 2 MiB.
    // Half of 8191 is 4095, less than one unit of 4096, and becomes 0, which stays 0; 8192 gives
    // one whole unit and is raised to 2 MiB.
    const uint64_t size = c.mode < 0 ? dun_retrieve_stream_half_buffer_size(c.size, c.unit)
                                     : dun_store_stream_buffer_size(c.size, c.unit, static_cast<uint8_t>(c.mode));
    EXPECT_EQ(size, c.expected);
}

// In the store rows mode 1 takes half and modes 0 and 2 a third: of 30 MiB that is 15, raised to
// 16 MiB, or exactly 10 MiB. The last row falls one byte short of three units, so its third is
// 4095 and the result 0.
INSTANTIATE_TEST_SUITE_P(Table, StagingSize,
                         ::testing::Values(SizeCase{40 * kMiB, 4096, -1, 20 * kMiB},
                                           SizeCase{3 * kMiB, 4096, -1, 2 * kMiB}, SizeCase{8191, 4096, -1, 0},
                                           SizeCase{8192, 4096, -1, 2 * kMiB},
                                           SizeCase{30 * kMiB, 4096, 1, 16 * kMiB},
                                           SizeCase{30 * kMiB, 4096, 0, 10 * kMiB},
                                           SizeCase{30 * kMiB, 4096, 2, 10 * kMiB},
                                           SizeCase{3 * 4096 - 1, 4096, 0, 0}));

}  // namespace dun_stream_buffer_test
