// tests/tools/appliance/file_store_fixture.h: what the file store's tests share: a share in a
// temporary directory, the store's reference counts as it gives them back, the appliance's start,
// and the writes the tests begin with.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"

namespace kestran::test::file_store {

using ::appliance::FileStore;
using kestran::test::TempDir;

constexpr const char *A = "AAAA";
constexpr const char *B = "BBBB";
constexpr const char *C = "CCCC";
constexpr const char *D = "DDDD";

// The store's reference counts, as the file store gives references back and settles its
// doubts with them. A reference given back that the store no longer counts is the fault of
// giving one back twice: it would have taken another file's.
struct CountingStore {
    std::map<std::string, int64_t> refs;
    std::vector<std::string> given;
    std::vector<std::string> beyond;   // given back while the count was 0
    FileStore::GiveBack give_back() {
        return [this](const std::string &tag) {
            given.push_back(tag);
            if (refs[tag] == 0) beyond.push_back(tag);
            else --refs[tag];
            return 0;
        };
    }
    FileStore::CountOf count() {
        return [this](const std::string &tag) { return refs[tag]; };
    }
};

// What the appliance does with its files at start, with `store` serving.
inline void start_with(FileStore &files, CountingStore &store) {
    files.recover_removals();
    files.finish_unfinished();
    const FileStore::Settled settled = files.settle(store.count(), store.give_back());
    EXPECT_EQ(settled.problem, "");
    files.release_removed(store.give_back());
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(share);
        path = share + "/piece";
    }
    uint64_t open(FileStore &store, uint32_t flags = MI_OPEN_WRITE | MI_OPEN_CREATE) {
        uint64_t handle = 0;
        EXPECT_EQ(store.open(path, flags, 0600, handle), 0);
        return handle;
    }
    struct Answer {
        std::string tag;
        uint64_t blob_offset, length;
    };
    Answer extent(FileStore &store, uint64_t handle, uint64_t offset) {
        Answer a{};
        EXPECT_EQ(store.extent(handle, offset, a.tag, a.blob_offset, a.length), 0);
        return a;
    }

    // The lines of one kind ("hold ", "unsure ") of the released maps, together.
    uint32_t released_lines(const char *kind) const {
        uint32_t lines = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir / "files/released")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) lines += line.rfind(kind, 0) == 0 ? 1 : 0;
        }
        return lines;
    }
    // No maps and an empty share, for the next case of a table.
    void start_afresh() const {
        std::filesystem::remove_all(dir / "files");
        std::filesystem::remove_all(share);
        std::filesystem::create_directories(share);
    }
    // The file at `path` written whole: its 100 bytes in one extent of A, which the store counts
    // once.
    void write_first_copy(FileStore &store, CountingStore &counts) {
        const uint64_t h = open(store);
        ASSERT_EQ(store.hold(h, A), 0);
        ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
        ASSERT_EQ(store.close(h, counts.give_back()), 0);
        counts.refs[A] = 1;
    }
    // The file at `path` committed with no bytes, as the plug-in's writer commits: its marker
    // goes last.
    void write_empty_first_copy(FileStore &store, CountingStore &counts) {
        uint64_t m = 0;
        ASSERT_EQ(store.open(marker_of_path(), MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m), 0);
        ASSERT_EQ(store.close(m), 0);
        const uint64_t first = open(store);
        ASSERT_EQ(store.truncate(path, 0), 0);
        ASSERT_EQ(store.close(first, counts.give_back()), 0);
        ASSERT_EQ(store.remove(marker_of_path(), counts.give_back()), 0);
    }
    // The first copy of `path`: of 100 bytes (write_first_copy) or of none (write_empty_first_copy).
    void write_first(FileStore &store, CountingStore &counts, bool of_bytes) {
        if (of_bytes) {
            write_first_copy(store, counts);
        } else {
            write_empty_first_copy(store, counts);
        }
    }
    // The file at `path` written again by client 9 from the start: with `marked`, under the
    // writer's marker (made first, and left for the commit to remove), `length` bytes of D,
    // which the store counts once more; then the writer closes.
    void write_again(FileStore &store, CountingStore &counts, bool marked, uint64_t length) {
        uint64_t m = 0, w = 0;
        if (marked) {
            ASSERT_EQ(store.open(marker_of_path(), MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m, 9), 0);
            ASSERT_EQ(store.close(m), 0);
        }
        ASSERT_EQ(store.open(path, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, w, 9), 0);
        ASSERT_EQ(store.truncate(path, 0, 9), 0);
        ASSERT_EQ(store.hold(w, D), 0);
        ++counts.refs[D];
        ASSERT_EQ(store.report(w, 0, D, 0, length), 0);
        ASSERT_EQ(store.close(w, counts.give_back()), 0);
    }
    std::string marker_of_path() const { return share + "/.piece.77-0badc0de.partial"; }
    // The one file's map.
    std::string only_map() const {
        std::string found;
        for (const auto &entry : std::filesystem::directory_iterator(dir / "files"))
            if (entry.path().extension() == ".map") found = entry.path().string();
        return found;
    }

    TempDir dir{"kestran-file-store"};
    std::string share = dir / "shares/db2";
    std::string path;
};

// The same on a disk of 1 MiB, which a test fills to leave no block to write in.
class FileStoreFullDiskTest : public FileStoreTest {
protected:
    kestran::test::SmallFilesystem disk{dir.path(), 1u << 20};
};

}  // namespace kestran::test::file_store
