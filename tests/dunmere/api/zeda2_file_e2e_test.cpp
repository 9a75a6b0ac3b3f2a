// The API's one-call file transfers and the store by reference against the test appliance's
// store server (a child process on a real pool): through the session's streams from another
// address, and, on the machine's own address, by the server itself (RetrieveLocalBLOB,
// StoreLocalBLOB), including requests the server must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "dunmere/api/zeda2.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_shared_memory.h"
#include "tests/dunmere/api/zeda_appliance_session.h"

namespace zeda_test {

namespace {

using kestran::test::read_file;
using kestran::test::write_file;

bool file_has(const Text &text, const std::string &part) { return text.str().find(part) != std::string::npos; }

class FileTransfers : public ApplianceSession {
protected:
    explicit FileTransfers(bool same_machine) : ApplianceSession("zeda-file", same_machine) {}
    void SetUp() override {
        ApplianceSession::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_session());
    }
    // A store for one call (a session holds one store or retrieve at a time); destroyed after.
    template <typename Call>
    zeda2_error_t with_store(Call call) {
        Text text;
        _zeda2_store_t *store = nullptr;
        EXPECT_EQ(zeda2_store_create(session_, 0, &store, text.out()), 0u) << text.str();
        const zeda2_error_t status = call(store);
        EXPECT_EQ(zeda2_store_destroy(store, 0, text.out()), 0u) << text.str();
        return status;
    }
    // Stores the file (a range of it) in one call; the new BLOB's API tag.
    std::string store_file(const std::string &path, const uint64_t *range, uint64_t flags) {
        std::string tag(17, '\0');
        tag[0] = 16;
        with_store([&](_zeda2_store_t *store) {
            Text text;
            EXPECT_EQ(zeda2_store_file(store, path.c_str(), range, 0, flags, text.out()), 0u) << text.str();
            EXPECT_EQ(zeda2_store_tag(store, 0, as_tag(tag), text.out()), 0u) << text.str();
            return ZEDA2_STATUS_SUCCESS;
        });
        return tag;
    }
    zeda2_error_t retrieve_file(std::string tag, const std::string &path, const uint64_t *range, uint64_t flags,
                                Text &text, uint64_t *result = nullptr) {
        _zeda2_retrieve_t *retrieve = nullptr;
        EXPECT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
        const zeda2_error_t status =
            zeda2_retrieve_file(retrieve, as_tag(tag), range, path.c_str(), result, 0, flags, text.out());
        Text destroyed;
        zeda2_retrieve_destroy(retrieve, 0, destroyed.out());
        return status;
    }
    uint32_t references(const std::string &api_tag) {
        dun_query_blob_result_t figures;
        dun_query_blob_result_init(&figures);
        errstack_t *error =
            dun_handle_query_blob(session_->session_handle, nullptr, api_tag.data() + 1, 16, &figures);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        return figures.reference_count;
    }
    // The BLOB named by the API tag, read through the session's retrieve stream.
    std::string read_back(const std::string &api_tag) {
        if (api_tag.size() != 17) {
            ADD_FAILURE() << "not a tag";
            return "";
        }
        dun_retrieve_stream_handle_t *stream = nullptr;
        errstack_t *error = dun_handle_retrieve_stream_create(session_->session_handle, nullptr, api_tag.data() + 1,
                                                              16, 0, 0, nullptr, &stream);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        if (stream == nullptr) return "";
        std::string data(dun_handle_retrieve_stream_get_length(stream), '\0');
        uint64_t at = 0;
        while (at < data.size()) {
            uint64_t got = 0;
            error = dun_handle_retrieve_stream_read(stream, nullptr, data.data() + at,
                                                    std::min<uint64_t>(MiB, data.size() - at), &got);
            if (error != nullptr || got == 0) break;
            at += got;
        }
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        error = dun_handle_retrieve_stream_finish(stream, nullptr);
        if (error != nullptr) es_destroy(error);
        return data.substr(0, at);
    }
    // A shared-memory segment of the test's, mapped; removed at the end of its scope.
    struct Segment {
        Segment(uint32_t kind, uint64_t length) {
            rope_t *made = rope_create(nullptr);
            errstack_t *error = trm_shared_memory_create("kestran-file-test", length, 0600, kind, made);
            EXPECT_EQ(error, nullptr);
            if (error != nullptr) es_destroy(error);
            name.assign(made->data, made->length);
            error = trm_shared_memory_open(made, kind, TRM_SHARED_MEMORY_READ_WRITE, &segment);
            EXPECT_EQ(error, nullptr);
            if (error != nullptr) es_destroy(error);
            rope_destroy(made);
        }
        ~Segment() {
            if (segment == nullptr) return;
            if (errstack_t *error = trm_shared_memory_unmap(segment)) es_destroy(error);
            if (errstack_t *error = trm_shared_memory_remove(segment)) es_destroy(error);
            trm_shared_memory_destroy(segment);
        }
        uint8_t *bytes() const { return static_cast<uint8_t *>(trm_shared_memory_address(segment)); }
        std::string name;
        trm_shared_memory_t *segment = nullptr;
    };
    // A retrieve started with the colocated flag reading into the whole segment (buffer type
    // `type`): its status and the bytes placed.
    zeda2_error_t retrieve_shared(std::string tag, const Segment &segment, uint32_t type, uint64_t length, Text &text,
                                  uint64_t *got) {
        _zeda2_retrieve_t *retrieve = nullptr;
        _zeda2_buffer_t *buffer = nullptr;
        EXPECT_EQ(zeda2_retrieve_create(session_, 0, &retrieve, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_buffer_create(0, &buffer, text.out()), 0u);
        EXPECT_EQ(zeda2_buffer_attach_shared_memory_type(buffer, segment.name.c_str(), type, length, 0, text.out()), 0u)
            << text.str();
        zeda2_error_t status = zeda2_retrieve_start(retrieve, as_tag(tag), ZEDA2_FLAG_COLOCATED, text.out());
        uint64_t remaining = 0;
        if (status == 0u) status = zeda2_retrieve_buffer(retrieve, buffer, 0, 0, got, &remaining, text.out());
        Text ignored;
        zeda2_retrieve_finish(retrieve, 0, ignored.out());
        zeda2_retrieve_destroy(retrieve, 0, ignored.out());
        zeda2_buffer_destroy(buffer, 0, ignored.out());
        return status;
    }
    // The data put in the segment is stored from it by a colocated store in two writes and
    // reads back; then the segment is cleared and a colocated retrieve fills it again.
    void shared_round_trip(const Segment &segment, uint32_t type, const std::string &data) {
        memcpy(segment.bytes(), data.data(), data.size());
        std::string tag(17, '\0');
        tag[0] = 16;
        with_store([&](_zeda2_store_t *store) {
            Text text;
            _zeda2_buffer_t *buffer = nullptr;
            EXPECT_EQ(zeda2_buffer_create(0, &buffer, text.out()), 0u);
            EXPECT_EQ(zeda2_buffer_attach_shared_memory_type(buffer, segment.name.c_str(), type, data.size(), 0,
                                                             text.out()),
                      0u)
                << text.str();
            EXPECT_EQ(zeda2_store_start(store, ZEDA2_FLAG_COLOCATED, text.out()), 0u) << text.str();
            EXPECT_EQ(zeda2_store_buffer(store, buffer, data.size() / 2, 0, text.out()), 0u) << text.str();
            EXPECT_EQ(zeda2_store_buffer(store, buffer, data.size() - data.size() / 2, 0, text.out()), 0u)
                << text.str();
            EXPECT_EQ(zeda2_store_finish(store, 0, text.out()), 0u) << text.str();
            EXPECT_EQ(zeda2_store_tag(store, 0, as_tag(tag), text.out()), 0u) << text.str();
            zeda2_buffer_destroy(buffer, 0, nullptr);
            return ZEDA2_STATUS_SUCCESS;
        });
        EXPECT_TRUE(read_back(tag) == data);
        memset(segment.bytes(), 0, data.size());
        Text text;
        uint64_t got = 0;
        ASSERT_EQ(retrieve_shared(tag, segment, type, data.size(), text, &got), 0u) << text.str();
        EXPECT_EQ(got, data.size());
        EXPECT_EQ(memcmp(segment.bytes(), data.data(), data.size()), 0);
    }
    static constexpr uint32_t kPosixBuffer = 0x093A0AD8;
    static constexpr uint32_t kSystemVBuffer = 0x0C1642FC;

    std::string path(const char *name) const { return dir_.path() + "/" + name; }
    // A path in the store's file area, where it reads and writes files for a client on its
    // own machine.
    std::string area(const char *name) const { return dir_.path() + "/store_files/" + name; }
};

class ZedaFile : public FileTransfers {
protected:
    ZedaFile() : FileTransfers(false) {}
    void StoresAndRetrievesFilesThroughTheSession();
    void StoreFileMtimeNoticesAChangedFile();
    void IncrementReferenceCountAddsTheCount();
    void SharedMemoryIsRefusedFromAnotherAddress();
    void TheServerWritesNoFileForAClientOfAnotherAddress();
};

class SameMachineZedaFile : public FileTransfers {
protected:
    SameMachineZedaFile() : FileTransfers(true) {}
    void ColocatedFileTransfersAreDoneByTheServer();
    void ColocatedTransfersStayInTheFileArea();
    void SharedMemoryRoundTrips();
    void SegmentsOfOneNameInARow();
    void SegmentCommandsOnOneStream();
    void AMalformedFileOffsetIsRefused();
    void StoreLocalTakesLenientShiftAndBlockSizeTexts();

    // A RetrieveLocalBLOB or StoreLocalBLOB written field by field, as a client could send it:
    // the server's reply error, and the tag it sent back on channel 2.
    errstack_t *raw_request(const std::vector<std::string> &channels, std::string *tag = nullptr) {
        transaction_t *t = dun_client_get_connection(dun_session_handle_get_client(session_->session_handle));
        for (size_t channel = 0; channel < channels.size(); ++channel) {
            if (!dun_trans_write_text(t, static_cast<uint32_t>(channel), channels[channel])) return dun_trans_lost(t);
        }
        if (dun_trans_failed(tr_send_eot_e(t)) || dun_trans_failed(tr_wait_eot_e(t))) return dun_trans_lost(t);
        errstack_t *error = dun_trans_receive_reply(t, 0, 1);
        std::string back;
        if (tag != nullptr && !dun_trans_read_text(t, 2, 16, back)) return dun_trans_lost(t);
        if (tag != nullptr) *tag = std::string(1, '\x10') + back;
        if (!dun_trans_reset(t)) {
            if (error != nullptr) es_destroy(error);
            return dun_trans_lost(t);
        }
        return error;
    }
    static std::string be64(uint64_t value) {
        char bytes[8];
        dun_put_be64(bytes, value);
        return std::string(bytes, 8);
    }
    // StoreLocalBLOB's channels for the whole file, with the shift and block-size texts given.
    std::vector<std::string> store_local(const std::string &file, const std::string &shift,
                                         const std::string &block_size) {
        return {"StoreLocalBLOB", file, shift, "No", be64(0), be64(0), "No", block_size, std::string("\0\0\0\1", 4),
                "No", "No", "No", "No"};
    }
};

// A file stored whole and as a range, and retrieved whole and as ranges, through the session's
// streams; the result range says how much a range retrieve writes.
void ZedaFile::StoresAndRetrievesFilesThroughTheSession() {
    const std::string data = pattern(MiB + 333, 1);
    write_file(path("source"), data);
    const std::string whole = store_file(path("source"), nullptr, 0);
    Text text;
    ASSERT_EQ(retrieve_file(whole, path("whole"), nullptr, 0, text), 0u) << text.str();
    EXPECT_TRUE(read_file(path("whole")) == data);

    const uint64_t store_range[2] = {1000, MiB / 2};
    const std::string part = store_file(path("source"), store_range, 0);
    uint64_t result[2] = {0, 0};
    const uint64_t tail[2] = {MiB / 2 - 10, 0};
    ASSERT_EQ(retrieve_file(part, path("tail"), tail, 0, text, result), 0u) << text.str();
    EXPECT_EQ(result[1], 10u);
    EXPECT_TRUE(read_file(path("tail")) == data.substr(1000 + MiB / 2 - 10, 10));
    const uint64_t beyond[2] = {MiB / 2 + 1, 5};
    EXPECT_EQ(retrieve_file(part, path("beyond"), beyond, 0, text, result), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(file_has(text, "The offset specified is greater than the BLOB length.")) << text.str();

    // 0x4: the destination must not exist.
    EXPECT_EQ(retrieve_file(whole, path("whole"), nullptr, 0x4, text), ZEDA2_STATUS_LOCATION_EXISTS);
    EXPECT_TRUE(file_has(text, "'file_path_name'")) << text.str();
    EXPECT_TRUE(read_file(path("whole")) == data);
}

// A stored file whose modification time is not the one given warns "File changed while being
// read." though the BLOB is stored; the right time stores without a word.
void ZedaFile::StoreFileMtimeNoticesAChangedFile() {
    write_file(path("source"), pattern(100000, 2));
    uint64_t mtime = 0;
    ASSERT_TRUE(file_get_times(path("source").c_str(), true, nullptr, &mtime, nullptr));
    std::string tag(17, '\0');
    tag[0] = 16;
    with_store([&](_zeda2_store_t *store) {
        Text text;
        EXPECT_EQ(zeda2_store_file_mtime(store, path("source").c_str(), mtime, nullptr, 0, 0, text.out()), 0u)
            << text.str();
        EXPECT_EQ(zeda2_store_file_mtime(store, path("source").c_str(), mtime - 1, nullptr, 0, 0, text.out()),
                  ZEDA2_STATUS_FILE_CHANGED);
        EXPECT_TRUE(file_has(text, "changed while being stored.")) << text.str();
        EXPECT_EQ(zeda2_store_tag(store, 0, as_tag(tag), text.out()), 0u) << text.str();
        return ZEDA2_STATUS_SUCCESS;
    });
    EXPECT_EQ(references(tag), 2u);
}

// The store by reference adds the count it is given (StoreParsedTag).
void ZedaFile::IncrementReferenceCountAddsTheCount() {
    std::string tag = store(pattern(50000, 3));
    const uint32_t before = references(tag);
    with_store([&](_zeda2_store_t *store) {
        Text text;
        EXPECT_EQ(zeda2_store_increment_reference_count(store, as_tag(tag), 3, 0, text.out()), 0u) << text.str();
        std::string absent = tag;
        absent[5] ^= 1;
        EXPECT_NE(zeda2_store_increment_reference_count(store, as_tag(absent), 1, 0, text.out()), 0u);
        return ZEDA2_STATUS_SUCCESS;
    });
    EXPECT_EQ(references(tag), before + 3);
}

// From another address the server writes no file for a client: the colocated retrieve is
// refused (10024) and nothing is created.
void ZedaFile::TheServerWritesNoFileForAClientOfAnotherAddress() {
    std::string tag = store(pattern(1000, 4));
    Text text;
    EXPECT_NE(retrieve_file(tag, path("colocated"), nullptr, 0x2, text), 0u);
    EXPECT_TRUE(file_has(text, "is not allowed")) << text.str();
    EXPECT_FALSE(std::filesystem::exists(path("colocated")));
}

// From another address the server maps no segment for a client: 10024 from the stream.
void ZedaFile::SharedMemoryIsRefusedFromAnotherAddress() {
    std::string tag = store(pattern(5000, 8));
    Segment segment(TRM_SHARED_MEMORY_POSIX, MiB);
    Text text;
    uint64_t got = 0;
    EXPECT_NE(retrieve_shared(tag, segment, kPosixBuffer, MiB, text, &got), 0u);
    EXPECT_TRUE(file_has(text, "only allowed for a client on this machine")) << text.str();
    EXPECT_EQ(got, 0u);
}

// Stores from and retrieves into a POSIX and a System V segment.
void SameMachineZedaFile::SharedMemoryRoundTrips() {
    for (const auto &kinds : {std::pair<uint32_t, uint32_t>{TRM_SHARED_MEMORY_POSIX, kPosixBuffer},
                              {TRM_SHARED_MEMORY_XSI, kSystemVBuffer}}) {
        const uint32_t kind = kinds.first;
        const uint32_t type = kinds.second;
        SCOPED_TRACE(kind);
        const std::string data = pattern(MiB + 9, kind);
        Segment segment(kind, data.size());
        ASSERT_NE(segment.segment, nullptr);
        ASSERT_NO_FATAL_FAILURE(shared_round_trip(segment, type, data));
    }
}

// A client removes its segment and makes the next one, which gets the same name (names come
// from the process id); nothing asks the server to release anything. Each store takes its own
// segment's bytes and each retrieve fills its own segment.
void SameMachineZedaFile::SegmentsOfOneNameInARow() {
    std::string name;
    for (uint32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string data = pattern(200000, 20 + round);
        Segment segment(TRM_SHARED_MEMORY_POSIX, data.size());
        ASSERT_NE(segment.segment, nullptr);
        if (round == 0) name = segment.name;
        ASSERT_EQ(segment.name, name) << "the second segment must reuse the first one's name";
        ASSERT_NO_FATAL_FAILURE(shared_round_trip(segment, kPosixBuffer, data));
    }
}

// The segment commands on one stream: releasing the handler's own segment, an unknown one, a
// read at the BLOB's end (nothing attached), and a range past the segment, which ends the
// handler.
void SameMachineZedaFile::SegmentCommandsOnOneStream() {
    const std::string data = pattern(100000, 9);
    const std::string tag = store(data);
    Segment segment(TRM_SHARED_MEMORY_POSIX, MiB);
    dun_retrieve_stream_handle_t *stream = nullptr;
    errstack_t *error = dun_handle_retrieve_stream_create(session_->session_handle, nullptr, tag.data() + 1, 16, 0, 1,
                                                          nullptr, &stream);
    ASSERT_EQ(error, nullptr);
    dun_trans_stream_t *remote = stream->remote_stream;
    uint64_t got = 0;
    error = dun_handle_retrieve_stream_read_shared(stream, segment.name.c_str(), 1, 0, 1000, &got);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(memcmp(segment.bytes(), data.data(), 1000), 0);
    // The handler's own segment: its reference goes first, then the mapping.
    error = dun_trans_stream_release_segment(remote, segment.name.c_str());
    EXPECT_EQ(error, nullptr) << (error != nullptr ? es_text(error, 0) : "");
    if (error != nullptr) es_destroy(error);
    error = dun_trans_stream_release_segment(remote, "/kestran-file-test-none");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50005);
    es_destroy(error);
    EXPECT_FALSE(dun_trans_stream_is_closed(remote));
    // The rest of the BLOB, then at its end nothing is read and no segment attached.
    error = dun_handle_retrieve_stream_read_shared(stream, segment.name.c_str(), 1, 1000, MiB - 1000, &got);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(got, data.size() - 1000);
    EXPECT_EQ(memcmp(segment.bytes() + 1000, data.data() + 1000, data.size() - 1000), 0);
    error = dun_handle_retrieve_stream_read_shared(stream, "/kestran-file-test-none", 1, 0, 10, &got);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(got, 0u);
    error = dun_handle_retrieve_stream_seek(stream, nullptr, 0);
    EXPECT_EQ(error, nullptr);
    // Past the segment's end: the server ends the transaction without a reply.
    error = dun_handle_retrieve_stream_read_shared(stream, segment.name.c_str(), 1, MiB - 10, 100, &got);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10021) << es_text(error, 0);
    es_destroy(error);
    error = dun_handle_retrieve_stream_finish(stream, nullptr);
    if (error != nullptr) es_destroy(error);
}

// On the server's own machine the server reads and writes the files itself.
void SameMachineZedaFile::ColocatedFileTransfersAreDoneByTheServer() {
    const std::string data = pattern(MiB + 5, 5);
    write_file(area("source"), data);
    const std::string whole = store_file(area("source"), nullptr, ZEDA2_FLAG_COLOCATED);
    EXPECT_TRUE(read_back(whole) == data);
    Text text;
    ASSERT_EQ(retrieve_file(whole, area("back"), nullptr, ZEDA2_FLAG_COLOCATED, text), 0u) << text.str();
    EXPECT_TRUE(read_file(area("back")) == data);
    const uint64_t range[2] = {MiB / 2, 100};
    ASSERT_EQ(retrieve_file(whole, area("range"), range, ZEDA2_FLAG_COLOCATED, text), 0u) << text.str();
    EXPECT_TRUE(read_file(area("range")) == data.substr(MiB / 2, 100));
}

// The server reads and writes a client's files only inside its file area: a path outside it,
// a link planted in it, and a name leaving it through ".." are refused, and nothing outside is
// read or written.
void SameMachineZedaFile::ColocatedTransfersStayInTheFileArea() {
    const std::string secret = "the server's own file";
    write_file(path("secret"), secret);
    ASSERT_EQ(::symlink(path("secret").c_str(), area("planted").c_str()), 0);
    const std::string tag = store(pattern(3000, 10));
    for (const std::string &name : {path("secret"), area("planted"), area("../secret")}) {
        SCOPED_TRACE(name);
        Text text;
        const zeda2_error_t stored = with_store([&](_zeda2_store_t *store) {
            return zeda2_store_file(store, name.c_str(), nullptr, 0, ZEDA2_FLAG_COLOCATED, text.out());
        });
        EXPECT_NE(stored, 0u);
        EXPECT_TRUE(file_has(text, "outside the FileWriteRoot directory")) << text.str();
        EXPECT_NE(retrieve_file(tag, name, nullptr, ZEDA2_FLAG_COLOCATED, text), 0u);
        EXPECT_TRUE(file_has(text, "outside the FileWriteRoot directory")) << text.str();
        EXPECT_TRUE(read_file(path("secret")) == secret) << "the file outside the area changed";
    }
    Text text;
    EXPECT_NE(retrieve_file(tag, path("written"), nullptr, ZEDA2_FLAG_COLOCATED, text), 0u);
    EXPECT_FALSE(std::filesystem::exists(path("written")));
}

// A file offset that is not 8 bytes is refused without a reply: the connection is dropped and
// the file is left as it was (it is not written at offset 0).
void SameMachineZedaFile::AMalformedFileOffsetIsRefused() {
    std::string tag = store(pattern(5000, 6));
    write_file(area("target"), "untouched");
    errstack_t *error = raw_request({"RetrieveLocalBLOB", tag.substr(1), area("target"), "File", "", "", "No", "No",
                                     "512", std::string("\0\0\1", 3), "No", "No"});
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10021) << es_text(error, 0);
    es_destroy(error);
    EXPECT_EQ(read_file(area("target")), "untouched");
}

// A shift that is no number stores unshifted (with a warning), and an empty block size is 512.
void SameMachineZedaFile::StoreLocalTakesLenientShiftAndBlockSizeTexts() {
    const std::string data = pattern(70000, 7);
    write_file(area("source"), data);
    for (const auto &[shift, block] : {std::pair<std::string, std::string>{"not a number", "512"}, {"0", ""}}) {
        SCOPED_TRACE(shift + " / " + block);
        std::string tag;
        errstack_t *error = raw_request(store_local(area("source"), shift, block), &tag);
        EXPECT_EQ(error, nullptr) << (error != nullptr ? es_text(error, 0) : "");
        if (error != nullptr) es_destroy(error);
        EXPECT_TRUE(read_back(tag) == data);
    }
}


// Each appliance costs a second to start: one per address, the steps in turn; the refusal,
// which drops the connection, comes last.
TEST_F(ZedaFile, FileTransfersAndReferencesFromAnotherAddress) {
    ASSERT_NO_FATAL_FAILURE(StoresAndRetrievesFilesThroughTheSession());
    ASSERT_NO_FATAL_FAILURE(StoreFileMtimeNoticesAChangedFile());
    ASSERT_NO_FATAL_FAILURE(IncrementReferenceCountAddsTheCount());
    ASSERT_NO_FATAL_FAILURE(SharedMemoryIsRefusedFromAnotherAddress());
    ASSERT_NO_FATAL_FAILURE(TheServerWritesNoFileForAClientOfAnotherAddress());
}

TEST_F(SameMachineZedaFile, FileTransfersByTheServer) {
    ASSERT_NO_FATAL_FAILURE(ColocatedFileTransfersAreDoneByTheServer());
    ASSERT_NO_FATAL_FAILURE(ColocatedTransfersStayInTheFileArea());
    ASSERT_NO_FATAL_FAILURE(StoreLocalTakesLenientShiftAndBlockSizeTexts());
    ASSERT_NO_FATAL_FAILURE(AMalformedFileOffsetIsRefused());
}

// The segment commands end with one that ends the connection.
TEST_F(SameMachineZedaFile, SharedMemoryTransfers) {
    ASSERT_NO_FATAL_FAILURE(SharedMemoryRoundTrips());
    ASSERT_NO_FATAL_FAILURE(SegmentsOfOneNameInARow());
    ASSERT_NO_FATAL_FAILURE(SegmentCommandsOnOneStream());
}

}  // namespace
}  // namespace zeda_test
