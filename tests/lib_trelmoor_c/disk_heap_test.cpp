// The disk heap: file bytes pinned from the format tables, header and size checks at open, free
// lists (merging, selection, the chain), data lists (frames, spans, incremental and array
// stores, overwrite, delete), inspection and the read buffers.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_file_parallel.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/lib_trelmoor_c/disk_heap_test_util.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/digest.h"
#include "tests/support/tempdir.h"

namespace {

using heap_test::code_of;
using heap_test::contents;
using heap_test::Heap;
using heap_test::heap_read;
using heap_test::store;
using kestran::test::md5_string;
using kestran::test::read_file;
using kestran::test::write_file;
using stash_test::ShmDir;
using stash_test::text_of;
using trelmoor_test::CapturingLog;
namespace crash = kestran::test::crash;

void put_be4(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_be8(std::string &s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (56 - 8 * i));
}
void put_bytes(std::string &s, size_t at, const char *hex4) { s.replace(at, 4, hex4, 4); }

const char kSpanLead[] = "\x6C\x50\x09\xA2";
const char kSpanTrail[] = "\x70\x1C\xAE\x0F";
const char kFrameLead[] = "\x3F\x91\x8E\x56";
const char kFrameTrail[] = "\x70\x1C\xAE\x0F";
const char kInitial[] = "\x09\xAB\x81\xFE";
const char kInitialTrail[] = "\x1F\x23\x4A\xB9";

uint64_t file_length(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Rewrites bytes of a closed heap file in place.
void patch(const std::string &path, uint64_t at, const std::string &bytes) {
    std::string file = read_file(path);
    file.replace(at, bytes.size(), bytes);
    write_file(path, file);
}

// A header with its digest made right again after a change.
void reseal_header(const std::string &path) {
    std::string file = read_file(path);
    const std::string digest = md5_string(file.substr(0, 108));
    file.replace(108, 16, digest);
    write_file(path, file);
}

// The spans of the data list at the address, as a read finds them.
std::vector<trm_disk_heap_span_record_t> spans_of(trm_disk_heap_t *heap, uint64_t address) {
    array_t *spans = array_create(sizeof(trm_disk_heap_span_record_t));
    void *data = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(text_of(trm_disk_heap_read_data_list(heap, nullptr, address, true, &data, &length, nullptr, spans,
                                                   nullptr)),
              "");
    if (data != nullptr) trm_mem_free(data);
    std::vector<trm_disk_heap_span_record_t> out;
    for (uint64_t i = 0; i < array_get_length(spans); ++i) {
        out.push_back(*static_cast<trm_disk_heap_span_record_t *>(array_get_element(spans, i)));
    }
    array_destroy(spans);
    return out;
}

class DiskHeap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    kestran::test::TempDir dir_{"disk-heap"};
    std::string file(const std::string &name = "heap.dat") const { return dir_ / name; }
};

// ---------------------------------------------------------------------------------------
// File bytes

// A heap of 128-byte blocks (8 growth blocks, 2-block free lists) holding one 40-byte record,
// built from the header, span, data list, frame and free list tables with OpenSSL's MD5.
TEST_F(DiskHeap, FileBytesOfOneRecordAndItsFreeListFollowTheFormat) {
    const std::string data = "forty bytes of record data, no more, ok!";
    ASSERT_EQ(data.size(), 40u);
    {
        Heap heap(file(), 128, 8, 2);
        ASSERT_EQ(heap.open(), "");
        EXPECT_EQ(store(heap.get(), data), 124u + 2 * 128);
        ASSERT_EQ(heap.close(), "");
    }
    std::string expected(124 + 8 * 128, '\0');
    // Free list span at block 0 (2 blocks): span header, one frame per block.
    const size_t list = 124;
    put_bytes(expected, list, kSpanLead);
    put_be8(expected, list + 4, 0);
    put_be4(expected, list + 12, 0xFFFFFFFF);
    put_be4(expected, list + 16, 2 * 120 - 28);   // 212 data bytes: the span's capacity
    put_be4(expected, list + 20, 2);
    put_bytes(expected, list + 24, kSpanTrail);
    std::string listdata(212, '\0');
    put_be4(listdata, 0, 1);        // entries
    put_be4(listdata, 4, 2);        // the list's own blocks
    put_be8(listdata, 8, 0);        // no next list
    put_be8(listdata, 16, 124 + 3 * 128);   // blocks 3..7 are free
    put_be4(listdata, 24, 5);
    listdata.replace(28, 16, md5_string(listdata.substr(0, 28)));
    put_bytes(expected, list + 28, kFrameLead);
    expected.replace(list + 32, 92, listdata.substr(0, 92));
    put_bytes(expected, list + 124, kFrameTrail);
    put_bytes(expected, list + 128, kFrameLead);
    expected.replace(list + 132, 120, listdata.substr(92, 120));
    put_bytes(expected, list + 252, kFrameTrail);
    // The record at block 2: span header, data list header, one frame.
    const size_t record = 124 + 2 * 128;
    put_bytes(expected, record, kSpanLead);
    put_be8(expected, record + 4, 0);
    put_be4(expected, record + 12, 1);
    put_be4(expected, record + 16, 40);
    put_be4(expected, record + 20, 1);
    put_bytes(expected, record + 24, kSpanTrail);
    put_bytes(expected, record + 28, kInitial);
    put_be4(expected, record + 32, 128);
    put_be4(expected, record + 36, 1);
    put_be4(expected, record + 40, 40);
    put_be8(expected, record + 44, 0);
    expected.replace(record + 52, 16, md5_string(data));
    put_bytes(expected, record + 68, kInitialTrail);
    put_bytes(expected, record + 72, kFrameLead);
    expected.replace(record + 76, 40, data);
    put_bytes(expected, record + 116, kFrameTrail);
    // Header.
    put_be4(expected, 0, 0xA6C7526F);
    put_be4(expected, 4, 2);
    put_be4(expected, 8, 128);
    put_be4(expected, 12, 8);
    put_be8(expected, 16, 124 + 8 * 128);
    put_be8(expected, 24, record);
    put_be8(expected, 32, list);
    put_be8(expected, 40, 3);    // the list's 2 blocks and the record's
    put_be8(expected, 48, 1);
    put_be8(expected, 56, 0);
    put_be8(expected, 64, 40);
    put_be8(expected, 72, 0);
    put_be8(expected, 80, 1);
    put_be4(expected, 88, 0x30EFF921);
    expected.replace(108, 16, md5_string(expected.substr(0, 108)));

    const std::string actual = read_file(file());
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(actual[i]), static_cast<uint8_t>(expected[i])) << "byte " << i;
    }
}

TEST_F(DiskHeap, NewFileGrowsByTenMebibytesOfBlocksAtBlockSize4096) {
    rope_t *path = rope_create(file().c_str());
    uint64_t size = 0;
    ASSERT_EQ(text_of(trm_disk_heap_create_file(path, nullptr, 4096, 0, 0, nullptr, &size)), "");
    EXPECT_EQ(0xFFFFFu / 4096 * 10 + 10, 2560u);
    EXPECT_EQ(size, 124u + 2560u * 4096);
    EXPECT_EQ(file_length(file()), size);
    // Over an existing file: 141, the file untouched.
    EXPECT_EQ(code_of(trm_disk_heap_create_file(path, nullptr, 4096, 0, 0, nullptr, &size)), 141);
    EXPECT_EQ(file_length(file()), 124u + 2560u * 4096);
    rope_destroy(path);

    Heap heap(file(), 4096, 0, 0, nullptr, false);
    ASSERT_EQ(heap.open(), "");
    EXPECT_EQ(heap->growth_step, 2560u);
    EXPECT_EQ(heap->allocated_blocks, 100u);   // the first free list's own span
    EXPECT_EQ(heap->free_list_count, 1u);
}

TEST_F(DiskHeap, BlockSizesBelow84OrNotAMultipleOf4AreRefusedAtCreation) {
    for (uint32_t ok : {84u, 88u}) {
        Heap heap(file("ok" + std::to_string(ok)), ok, 4);
        EXPECT_EQ(heap.open(), "") << ok;
        EXPECT_EQ(heap_read(heap.get(), store(heap.get(), "x")), "x") << ok;
    }
    rope_t *path = rope_create(file("refused").c_str());
    uint64_t size = 0;
    EXPECT_DEATH(trm_disk_heap_create_file(path, nullptr, 80, 4, 0, nullptr, &size), "Block data size too small\\.");
    EXPECT_DEATH(trm_disk_heap_create_file(path, nullptr, 86, 4, 0, nullptr, &size),
                 "Block data size must be a multiple of 4\\.");
    rope_destroy(path);
}

// ---------------------------------------------------------------------------------------
// Opening

struct OpenCase {
    const char *name;
    void (*damage)(const std::string &path);
    int32_t code;          // 0: opens
    uint32_t state;
    uint32_t block_size;   // the block size the object expects
};

void flip_magic(const std::string &path) {
    patch(path, 0, std::string("\xA6\xC7\x52\x70", 4));
    reseal_header(path);
}
void flip_trailer(const std::string &path) {
    patch(path, 88, std::string("\x30\xEF\xF9\x22", 4));
    reseal_header(path);
}
void flip_digest_only(const std::string &path) { patch(path, 40, std::string(1, '\x7F')); }
void version_3(const std::string &path) {
    patch(path, 4, std::string("\0\0\0\3", 4));
    reseal_header(path);
}
void append_bytes(const std::string &path) {
    std::string file = read_file(path);
    write_file(path, file + std::string(128, '\0'));
}
void short_header(const std::string &path) { write_file(path, read_file(path).substr(0, 100)); }
void nothing(const std::string &) {}

class OpenTable : public ::testing::TestWithParam<OpenCase> {
protected:
    static void SetUpTestSuite() { file_initialise(); }
};

TEST_P(OpenTable, HeaderAndSizeChecksSetTheState) {
    const OpenCase &c = GetParam();
    kestran::test::TempDir dir("disk-heap-open");
    const std::string path = dir / "heap.dat";
    {
        Heap heap(path, 128, 8);
        ASSERT_EQ(heap.open(), "");
        store(heap.get(), "kept");
        ASSERT_EQ(heap.close(), "");
    }
    c.damage(path);
    Heap heap(path, c.block_size, 8, 0, nullptr, false);
    EXPECT_EQ(code_of(trm_disk_heap_open(heap.get(), nullptr)), c.code) << c.name;
    EXPECT_EQ(heap->state, c.state) << c.name;
    if (c.state == TRM_DISK_HEAP_WRITABLE) {
        // Opening a writable heap again does nothing.
        EXPECT_EQ(code_of(trm_disk_heap_open(heap.get(), nullptr)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, OpenTable,
    ::testing::Values(OpenCase{"good", nothing, 0, TRM_DISK_HEAP_WRITABLE, 128},
                      OpenCase{"version 3", version_3, 0, TRM_DISK_HEAP_WRITABLE, 128},
                      OpenCase{"digest right, magic wrong", flip_magic, 121, TRM_DISK_HEAP_READABLE, 128},
                      OpenCase{"digest right, trailer wrong", flip_trailer, 121, TRM_DISK_HEAP_READABLE, 128},
                      OpenCase{"magic right, digest wrong", flip_digest_only, 121, TRM_DISK_HEAP_READABLE, 128},
                      OpenCase{"short header", short_header, 121, TRM_DISK_HEAP_READABLE, 128},
                      OpenCase{"file longer than recorded", append_bytes, 121, TRM_DISK_HEAP_READABLE, 128},
                      OpenCase{"other block size", nothing, 133, TRM_DISK_HEAP_UNAVAILABLE, 256}),
    [](const ::testing::TestParamInfo<OpenCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name) {
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST_F(DiskHeap, MissingFileIs121AndDamagedFreeListLeavesTheHeapReadable) {
    Heap missing(file("absent.dat"), 128, 8, 0, nullptr, false);
    EXPECT_EQ(code_of(trm_disk_heap_open(missing.get(), nullptr)), 121);
    EXPECT_EQ(missing->state, TRM_DISK_HEAP_UNAVAILABLE);
    EXPECT_TRUE(trm_disk_heap_is_absent(missing.path()));

    {
        Heap heap(file(), 128, 8);
        ASSERT_EQ(heap.open(), "");
    }
    patch(file(), 124 + 40, std::string(1, '\x55'));   // inside the free list's entries
    Heap heap(file(), 128, 8, 0, nullptr, false);
    EXPECT_EQ(code_of(trm_disk_heap_open(heap.get(), nullptr)), 121);
    EXPECT_TRUE(trm_disk_heap_is_readable(heap.get()));
    EXPECT_FALSE(trm_disk_heap_is_writable(heap.get()));
    EXPECT_EQ(heap->free_list_count, 0u);
}

// ---------------------------------------------------------------------------------------
// Free lists

struct Entries {
    std::vector<std::pair<uint64_t, uint32_t>> list;
};

Entries entries_of(const trm_disk_heap_free_list_t *list) {
    Entries out;
    for (uint64_t i = 0; i < trm_disk_heap_free_list_length(list); ++i) {
        const trm_disk_heap_free_entry_t *e = trm_disk_heap_free_list_entry(list, i);
        out.list.emplace_back(e->address, e->blocks);
    }
    return out;
}

// Block n of a 100-byte block size, for readable cases.
uint64_t at(uint64_t n) { return 124 + n * 100; }

TEST(DiskHeapFreeList, InsertMergesWithNeighboursAndRefusesOverlaps) {
    trm_disk_heap_free_list_t *list = trm_disk_heap_free_list_make(at(0), 100, 4);   // capacity 21
    bool inserted = false;
    for (auto [start, blocks] : std::vector<std::pair<uint64_t, uint32_t>>{{2, 3}, {10, 2}, {20, 1}}) {
        ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(start), blocks, &inserted)), "");
        ASSERT_TRUE(inserted);
    }
    // Between 2..4 and 10..11, touching both: one entry covers all three.
    ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(5), 5, &inserted)), "");
    EXPECT_EQ(entries_of(list).list, (std::vector<std::pair<uint64_t, uint32_t>>{{at(2), 10}, {at(20), 1}}));
    // In front of an entry, and after the last.
    ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(18), 2, &inserted)), "");
    ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(30), 1, &inserted)), "");
    EXPECT_EQ(entries_of(list).list,
              (std::vector<std::pair<uint64_t, uint32_t>>{{at(2), 10}, {at(18), 3}, {at(30), 1}}));
    // Overlaps fail with 121 and change nothing.
    const Entries before = entries_of(list);
    for (auto [start, blocks] : std::vector<std::pair<uint64_t, uint32_t>>{{11, 2}, {0, 3}, {17, 2}, {12, 7}}) {
        EXPECT_EQ(code_of(trm_disk_heap_insert_span(list, 100, at(start), blocks, &inserted)), 121) << start;
        EXPECT_EQ(entries_of(list).list, before.list) << start;
    }
    trm_disk_heap_free_list_destroy(list);
}

TEST(DiskHeapFreeList, ACapacityOfCHoldsCMinusOneSeparateEntries) {
    trm_disk_heap_free_list_t *list = trm_disk_heap_free_list_make(at(0), 100, 1);   // (92 - 60) / 12 = 2
    EXPECT_EQ(list->capacity, 2u);
    bool inserted = false;
    ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(4), 1, &inserted)), "");
    EXPECT_TRUE(inserted);
    ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(8), 1, &inserted)), "");
    EXPECT_FALSE(inserted);
    // A merge needs no new entry.
    ASSERT_EQ(text_of(trm_disk_heap_insert_span(list, 100, at(5), 1, &inserted)), "");
    EXPECT_TRUE(inserted);
    EXPECT_EQ(trm_disk_heap_min_free_list_blocks(100), 1u);
    EXPECT_EQ(trm_disk_heap_min_free_list_blocks(84), 2u);
    trm_disk_heap_free_list_destroy(list);
}

class DiskHeapAllocation : public DiskHeap {
protected:
    void SetUp() override {
        heap_ = std::make_unique<Heap>(file(), 128, 64, 2);
        ASSERT_EQ(heap_->open(), "");
    }
    // Replaces the current list's entries.
    void set_entries(const std::vector<std::pair<uint64_t, uint32_t>> &entries) {
        array_clear((*heap_)->free_list->entries);
        for (auto [start, blocks] : entries) {
            trm_disk_heap_free_entry_t e{124 + start * 128, blocks};
            array_append((*heap_)->free_list->entries, &e);
        }
    }
    std::pair<uint64_t, uint32_t> allocate(uint32_t wanted, bool largest) {
        uint64_t address = 0;
        uint32_t count = 0;
        EXPECT_EQ(text_of(trm_disk_heap_allocate(heap_->get(), false, nullptr, wanted, largest, &address, &count)), "");
        return {(address - 124) / 128, count};
    }
    std::unique_ptr<Heap> heap_;
};

TEST_F(DiskHeapAllocation, ExactFitWinsThenLargestOrFirst) {
    struct Case {
        uint32_t wanted;
        bool largest;
        std::pair<uint64_t, uint32_t> got;
    };
    for (const Case &c : {Case{3, false, {20, 3}}, Case{3, true, {20, 3}}, Case{2, false, {2, 2}},
                          Case{2, true, {10, 2}}, Case{10, false, {2, 4}}, Case{10, true, {10, 8}}}) {
        set_entries({{2, 4}, {10, 8}, {20, 3}, {30, 8}});
        EXPECT_EQ(allocate(c.wanted, c.largest), c.got) << c.wanted << " " << c.largest;
    }
    // Asking for 10 from an entry of 4 hands out 4 and deletes it.
    set_entries({{2, 4}, {10, 8}});
    allocate(10, false);
    EXPECT_EQ(entries_of((*heap_)->free_list).list, (std::vector<std::pair<uint64_t, uint32_t>>{{124 + 10 * 128, 8}}));
}

// A list span that fills up starts a new list at the head of the chain; when the current
// list runs empty over a full next list, one entry moves across and the next list is
// rewritten without it.
TEST_F(DiskHeap, FullListsChainAndAnEmptyListBorrowsFromAFullNextList) {
    Heap heap(file(), 128, 40, 1);   // one-block lists: 5 entries of capacity, 4 used
    ASSERT_EQ(heap.open(), "");
    std::vector<uint64_t> records;
    for (int i = 0; i < 20; ++i) {
        records.push_back(store(heap.get(), "r" + std::to_string(i)));
    }
    const uint64_t first_list = heap->free_list_address;
    // Freeing every other record makes separate entries: the tail and three holes fill the
    // list; the fourth hole starts a new list, whose span is the exact fit of the first hole.
    for (int i : {1, 3, 5}) {
        ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, records[i])), "");
    }
    EXPECT_EQ(trm_disk_heap_free_list_length(heap->free_list), 4u);
    EXPECT_EQ(heap->free_list_count, 1u);
    ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, records[7])), "");
    EXPECT_EQ(heap->free_list_count, 2u);
    EXPECT_EQ(heap->free_list_address, records[1]);
    EXPECT_EQ(heap->free_list->next, first_list);
    EXPECT_EQ(entries_of(heap->free_list).list, (std::vector<std::pair<uint64_t, uint32_t>>{{records[7], 1}}));
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    ASSERT_EQ(heap.reopen(), "");
    EXPECT_EQ(heap->free_list_count, 2u);

    // Fill the next list up (its tail entry split in two) and let the current list run empty:
    // the current list's span has no neighbour there, so an entry moves over instead.
    trm_disk_heap_free_list_t *next = nullptr;
    ASSERT_EQ(text_of(trm_disk_heap_read_free_list(heap.get(), nullptr, first_list, &next)), "");
    const uint64_t tail = records[19] + 128;
    ASSERT_EQ(entries_of(next).list,
              (std::vector<std::pair<uint64_t, uint32_t>>{{records[3], 1}, {records[5], 1}, {tail, 19}}));
    trm_disk_heap_free_list_entry(next, 2)->blocks = 5;
    trm_disk_heap_free_entry_t split{tail + 6 * 128, 13};
    array_append(next->entries, &split);
    ASSERT_EQ(text_of(trm_disk_heap_write_free_list(next, heap.get(), nullptr)), "");
    trm_disk_heap_free_list_destroy(next);
    array_clear(heap->free_list->entries);
    uint64_t address = 0;
    uint32_t count = 0;
    ASSERT_EQ(text_of(trm_disk_heap_allocate(heap.get(), true, nullptr, 1, false, &address, &count)), "");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(address, records[3]);   // the exact fit taken from the next list
    EXPECT_EQ(heap->free_list_count, 2u);
    EXPECT_EQ(heap->free_list_address, records[1]);
    EXPECT_EQ(heap->free_list->next, first_list);
    ASSERT_EQ(text_of(trm_disk_heap_read_free_list(heap.get(), nullptr, first_list, &next)), "");
    EXPECT_EQ(entries_of(next).list, (std::vector<std::pair<uint64_t, uint32_t>>{
                                         {records[5], 1}, {tail, 5}, {tail + 6 * 128, 13}}));
    trm_disk_heap_free_list_destroy(next);
    for (int i : {0, 2, 4, 6, 8, 19}) {
        EXPECT_EQ(heap_read(heap.get(), records[i]), "r" + std::to_string(i));
    }
}

// The free lists hold no block twice and none of a record: a reclaim told the records finds
// nothing overlapping. Then stores take all the free space there is and more, and the records
// still read back.
void expect_each_block_once(trm_disk_heap_t *heap, const std::map<uint64_t, std::string> &records,
                            const std::string &where) {
    array_t *live = array_create(sizeof(trm_disk_heap_run_t));
    for (const auto &[address, data] : records) {
        EXPECT_EQ(text_of(trm_disk_heap_chain_runs(heap, nullptr, address, live)), "") << where;
    }
    uint64_t reclaimed = 0;
    EXPECT_EQ(text_of(trm_disk_heap_reclaim(heap, nullptr, live, &reclaimed)), "") << where;
    array_destroy(live);
    for (int i = 0; i < 60; ++i) {
        uint64_t address = 0;
        const std::string data = "after " + std::to_string(i);
        ASSERT_EQ(text_of(trm_disk_heap_store(heap, nullptr, data.data(), data.size(), 0, &address)), "")
            << where << ", store " << i;
    }
    for (const auto &[address, data] : records) {
        EXPECT_EQ(heap_read(heap, address), data) << where;
    }
}

// A heap of one-block lists whose stores and deletes hand the lists over again and again (a
// list runs empty and the next becomes current; a full list gets a new one in front), cut at
// each of its file calls in turn with everything before the call kept: each cut opens as it
// is, the records flushed before it are whole, and no block is free twice or free and in use.
TEST_F(DiskHeap, ACutAnywhereInTheListHandOversLeavesEachBlockOnce) {
    ShmDir shm("disk-heap-hand-over");
    for (uint64_t at_call = 1;; ++at_call) {
        const std::string where = "cut at call " + std::to_string(at_call);
        const std::string path = shm.name("heap" + std::to_string(at_call) + ".dat");
        std::map<uint64_t, std::string> records;
        bool fired = false;
        {
            Heap heap(path, 128, 40, 1);
            ASSERT_EQ(heap.open(), "");
            std::vector<uint64_t> order;
            for (int i = 0; i < 20; ++i) {
                const std::string data = "r" + std::to_string(i);
                order.push_back(store(heap.get(), data));
                records[order.back()] = data;
            }
            for (int i : {1, 3, 5, 7}) {
                ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, order[i])), "");
                records.erase(order[i]);
            }
            ASSERT_EQ(text_of(trm_disk_heap_flush(heap.get(), nullptr, true)), "");
            // The work after the flush; what it stores or deletes is not committed.
            crash::arm({shm.files(), at_call, crash::Action::fail_eio_from, 0});
            bool failed = false;
            for (int i = 0; i < 12 && !failed; ++i) {
                uint64_t address = 0;
                const std::string data = "n" + std::to_string(i);
                failed = code_of(trm_disk_heap_store(heap.get(), nullptr, data.data(), data.size(), 0, &address)) != 0;
                if (!failed && i % 3 == 2) {
                    const uint64_t doomed = order[8 + i];
                    failed = code_of(trm_disk_heap_delete(heap.get(), nullptr, doomed)) != 0;
                    records.erase(doomed);
                }
            }
            if (!failed) failed = code_of(trm_disk_heap_flush(heap.get(), nullptr, true)) != 0;
            fired = crash::fired();
            EXPECT_EQ(failed, fired) << where;
            // The object goes while every write still fails: the file stays as the cut left it.
            heap.close();
            crash::disarm();
        }
        if (!fired) {
            ASSERT_GT(at_call, 20u);
            break;
        }
        Heap heap(path, 128, 40, 1, nullptr, false);
        ASSERT_EQ(heap.open(), "") << where;
        EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "") << where;
        for (const auto &[address, data] : records) {
            EXPECT_EQ(heap_read(heap.get(), address), data) << where;
        }
        expect_each_block_once(heap.get(), records, where);
    }
}

// A heap whose header still names the list that ran empty, while the next list, as last
// written, already holds that list's span (a cut kept the one write and not the other, as a
// heap of an earlier version could be left): it opens, the next allocation takes the next list
// over, and no block is handed out twice.
TEST_F(DiskHeap, AHeaderNamingAnEmptiedListWhoseSpanTheNextHoldsOpens) {
    std::map<uint64_t, std::string> records;
    uint64_t emptied = 0;
    uint64_t chained = 0;
    {
        Heap heap(file(), 128, 40, 1);
        ASSERT_EQ(heap.open(), "");
        std::vector<uint64_t> order;
        for (int i = 0; i < 20; ++i) {
            order.push_back(store(heap.get(), "r" + std::to_string(i)));
            records[order.back()] = "r" + std::to_string(i);
        }
        for (int i : {1, 3, 5, 7}) {
            ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, order[i])), "");
            records.erase(order[i]);
        }
        ASSERT_EQ(heap->free_list_count, 2u);
        emptied = heap->free_list_address;
        chained = heap->free_list->next;
        // The current list gives its one entry away, then the next takes over; the largest
        // entry serves, so the emptied list's span stays free there.
        uint64_t address = 0;
        uint32_t count = 0;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(text_of(trm_disk_heap_allocate(heap.get(), true, nullptr, 2, true, &address, &count)), "");
        }
        ASSERT_EQ(heap->free_list_address, chained);
        ASSERT_EQ(heap.close(), "");
    }
    std::string header(16, '\0');
    put_be8(header, 0, emptied);
    patch(file(), 32, header.substr(0, 8));
    put_be8(header, 8, 2);
    patch(file(), 80, header.substr(8, 8));
    reseal_header(file());

    Heap heap(file(), 128, 40, 1, nullptr, false);
    ASSERT_EQ(heap.open(), "");
    EXPECT_EQ(heap->free_list_address, emptied);
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    expect_each_block_once(heap.get(), records, "after the open");
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
}

// ---------------------------------------------------------------------------------------
// Data lists

TEST_F(DiskHeap, FrameBoundariesDecideTheBlocksARecordTakes) {
    Heap heap(file(), 128, 64, 2);
    ASSERT_EQ(heap.open(), "");
    struct Case {
        size_t length;
        uint64_t blocks;
    };
    // First frame 48 bytes, later frames 120.
    for (const Case &c : {Case{0, 1}, Case{48, 1}, Case{49, 2}, Case{168, 2}, Case{169, 3}}) {
        const uint64_t before = heap->allocated_blocks;
        const std::string data = contents(c.length, 1, c.length);
        const uint64_t address = store(heap.get(), data);
        EXPECT_EQ(heap->allocated_blocks - before, c.blocks) << c.length;
        EXPECT_EQ(heap_read(heap.get(), address), data) << c.length;
    }
}

// Stores and reads, the free space cut into one- and two-block holes: a large record spreads
// over spans 1, 2, 3 ... and reads back whole; a damaged frame of any span is 122.
TEST_F(DiskHeap, RecordsSpreadOverFragmentedSpaceAndReadBackWhole) {
    Heap heap(file(), 128, 64, 4);
    ASSERT_EQ(heap.open(), "");
    std::vector<uint64_t> small;
    for (int i = 0; i < 60; ++i) {
        small.push_back(store(heap.get(), contents(i, 0, i % 3 == 0 ? 100 : 40)));
    }
    for (int i = 0; i < 60; i += 3) {
        ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, small[i])), "");
    }
    for (int i = 1; i < 60; i += 3) {
        ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, small[i])), "");
    }
    const std::string big = contents(1000, 1, 2500);
    const uint64_t address = store(heap.get(), big);
    EXPECT_EQ(heap_read(heap.get(), address), big);
    const std::vector<trm_disk_heap_span_record_t> spans = spans_of(heap.get(), address);
    ASSERT_GE(spans.size(), 3u);
    std::set<uint64_t> seen;
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(spans[i].has_list != 0, i == 0);
        seen.insert(spans[i].address);
    }
    EXPECT_EQ(seen.size(), spans.size());
    // A frame marker of the third span flipped: the record fails, its neighbours do not.
    const uint64_t third_address = spans[2].address;
    for (int i = 2; i < 60; i += 3) {
        EXPECT_EQ(heap_read(heap.get(), small[i]), contents(i, 0, 40));
    }
    ASSERT_EQ(heap.close(), "");
    patch(file(), third_address, std::string(1, '\0'));
    Heap again(file(), 128, 64, 4, nullptr, false);
    ASSERT_EQ(again.open(), "");
    EXPECT_EQ(heap_read(again.get(), address), "error 122");
    EXPECT_EQ(heap_read(again.get(), small[2]), contents(2, 0, 40));
}

TEST_F(DiskHeap, AddressesThatAreNotDataListsAreRefusedBeforeAnyRead) {
    Heap heap(file(), 128, 16, 2);
    ASSERT_EQ(heap.open(), "");
    const uint64_t address = store(heap.get(), contents(1, 1, 300));   // 3 spans' worth
    for (uint64_t bad : {uint64_t{0}, uint64_t{123}, address + 1, heap->file_size, heap->file_size + 128}) {
        EXPECT_EQ(heap_read(heap.get(), bad), "error 161") << bad;
        EXPECT_EQ(code_of(trm_disk_heap_delete(heap.get(), nullptr, bad)), 161) << bad;
    }
    // The free list's own span and the second block of a record are no data lists.
    const uint64_t reads_before = trm_disk_heap_stats_get(heap->stats, TRM_DISK_HEAP_STAT_READS);
    EXPECT_EQ(heap_read(heap.get(), 124), "error 161");
    EXPECT_EQ(code_of(trm_disk_heap_delete(heap.get(), nullptr, 124)), 161);
    EXPECT_GT(trm_disk_heap_stats_get(heap->stats, TRM_DISK_HEAP_STAT_READS), reads_before);
    EXPECT_EQ(heap_read(heap.get(), address), contents(1, 1, 300));
    EXPECT_EQ(text_of(trm_disk_heap_verify_address(heap.get(), nullptr, address)), "");
    EXPECT_EQ(code_of(trm_disk_heap_verify_address(heap.get(), nullptr, 124)), 161);
    EXPECT_EQ(code_of(trm_disk_heap_verify_address(heap.get(), nullptr, 125)), 161);
}

// Damage a span's headers or frames: the record is user data corruption (122), never an
// assertion, and the records around it read on.
TEST_F(DiskHeap, DamagedSpansAreUserDataCorruption) {
    struct Case {
        const char *what;
        uint64_t offset;       // in the record's first span
        bool own_address;      // write the span's own address there (8 bytes)
        const char *bytes;     // else these 4 bytes
    };
    const Case cases[] = {
        {"next span is the span itself", 4, true, nullptr},
        {"linked list is the span itself", 44, true, nullptr},
        {"span trailer", 24, false, "\0\0\0\0"},
        {"kind trailer of the other kind", 68, false, "\x60\xB2\x81\xF5"},
        {"first frame trailer", 72 + 4 + 48, false, "\x70\x1C\xAE\x00"},
        {"second block's frame lead", 128, false, "\x3F\x91\x8E\x00"},
        {"more blocks than the data needs", 20, false, "\0\0\0\x09"},
        {"data length beyond the blocks", 16, false, "\0\0\x10\x00"},
    };
    for (const Case &c : cases) {
        const std::string path = file(std::string("damaged-") + std::to_string(&c - cases));
        uint64_t before = 0, record = 0, after = 0;
        const std::string data = contents(7, 7, 40 + 120);   // first frame and a second block
        {
            Heap heap(path, 128, 16, 2);
            ASSERT_EQ(heap.open(), "");
            before = store(heap.get(), "before");
            record = store(heap.get(), data);
            after = store(heap.get(), "after");
        }
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(record >> (56 - 8 * i));
        patch(path, record + c.offset, c.own_address ? bytes : std::string(c.bytes, 4));
        Heap heap(path, 128, 16, 2, nullptr, false);
        ASSERT_EQ(heap.open(), "");
        EXPECT_EQ(heap_read(heap.get(), record), "error 122") << c.what;
        EXPECT_EQ(heap_read(heap.get(), before), "before") << c.what;
        EXPECT_EQ(heap_read(heap.get(), after), "after") << c.what;
    }
}

TEST_F(DiskHeap, IncrementalChainsGrowAndAreDeletedFromTheirInitialList) {
    Heap heap(file(), 128, 64, 2);
    ASSERT_EQ(heap.open(), "");
    const uint64_t head = store(heap.get(), "head");
    uint64_t last = head;
    std::vector<uint64_t> chain{head};
    for (const char *piece : {"second", "third"}) {
        ASSERT_EQ(text_of(trm_disk_heap_store_incremental(heap.get(), nullptr, &last, piece, strlen(piece))), "");
        chain.push_back(last);
    }
    EXPECT_EQ(heap->initial_data_lists, 1u);
    EXPECT_EQ(heap->subsequent_data_lists, 2u);
    uint64_t linked = 0;
    EXPECT_EQ(heap_read(heap.get(), chain[0], &linked), "head");
    EXPECT_EQ(linked, chain[1]);
    EXPECT_EQ(heap_read(heap.get(), chain[1], &linked), "second");
    EXPECT_EQ(linked, chain[2]);
    // A list that already has a link takes no second one.
    uint64_t middle = chain[1];
    EXPECT_EQ(code_of(trm_disk_heap_store_incremental(heap.get(), nullptr, &middle, "x", 1)), 161);
    EXPECT_EQ(middle, chain[1]);
    // Deleting from a subsequent list deletes nothing.
    bool deleted = true;
    EXPECT_EQ(code_of(trm_disk_heap_delete_incremental(heap.get(), nullptr, chain[1], &deleted)), 161);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(heap_read(heap.get(), chain[2]), "third");
    ASSERT_EQ(text_of(trm_disk_heap_delete_incremental(heap.get(), nullptr, head, &deleted)), "");
    EXPECT_TRUE(deleted);
    for (uint64_t a : chain) {
        EXPECT_NE(heap_read(heap.get(), a).substr(0, 5), "head") << a;
        EXPECT_EQ(heap_read(heap.get(), a).substr(0, 6), "error ") << a;
    }
    EXPECT_EQ(heap->initial_data_lists, 0u);
    EXPECT_EQ(heap->subsequent_data_lists, 0u);
    EXPECT_EQ(heap->data_bytes, 0u);
}

TEST_F(DiskHeap, ArrayStoresChainTheirBlocksFromTheFirst) {
    Heap heap(file(), 128, 64, 2);
    ASSERT_EQ(heap.open(), "");
    // Fragment the space so the plan has to cut blocks across runs.
    std::vector<uint64_t> holes;
    for (int i = 0; i < 20; ++i) holes.push_back(store(heap.get(), contents(i, 0, i % 2 ? 40 : 200)));
    for (int i = 0; i < 20; i += 2) ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, holes[i])), "");
    const std::vector<std::string> parts{contents(1, 2, 500), contents(2, 2, 0), contents(3, 2, 48),
                                         contents(4, 2, 900)};
    array_t *blocks = array_create(sizeof(block_t));
    array_t *addresses = array_create_count(sizeof(uint64_t), parts.size());
    for (const std::string &p : parts) {
        block_t b;
        block_set(&b, p.empty() ? nullptr : const_cast<char *>(p.data()), p.size());
        array_append(blocks, &b);
    }
    const uint64_t allocated_before = heap->allocated_blocks;
    ASSERT_EQ(text_of(trm_disk_heap_store_array(heap.get(), nullptr, blocks, addresses)), "");
    auto address = [&](size_t k) { return *static_cast<uint64_t *>(array_get_element(addresses, k)); };
    for (size_t k = 0; k < parts.size(); ++k) {
        uint64_t linked = 99;
        EXPECT_EQ(heap_read(heap.get(), address(k), &linked), parts[k]) << k;
        EXPECT_EQ(linked, k + 1 < parts.size() ? address(k + 1) : 0u) << k;
    }
    EXPECT_EQ(trm_disk_heap_stats_get(heap->stats, TRM_DISK_HEAP_STAT_ARRAY_STORES), 1);
    EXPECT_EQ(trm_disk_heap_stats_get(heap->stats, TRM_DISK_HEAP_STAT_ARRAY_DISTANCE),
              static_cast<int64_t>(address(1) - address(0)));
    EXPECT_EQ(heap->initial_data_lists, 11u);
    EXPECT_EQ(heap->subsequent_data_lists, 3u);
    // Every block the plan took was used: nothing was handed back.
    uint64_t needed = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        for (const trm_disk_heap_span_record_t &span : spans_of(heap.get(), address(k))) needed += span.blocks;
    }
    EXPECT_EQ(heap->allocated_blocks - allocated_before, needed);
    bool deleted = false;
    ASSERT_EQ(text_of(trm_disk_heap_delete_incremental(heap.get(), nullptr, address(0), &deleted)), "");
    EXPECT_TRUE(deleted);
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    array_destroy(blocks);
    array_destroy(addresses);
}

std::vector<uint64_t> initial_lists(trm_disk_heap_t *heap) {
    array_t *found = nullptr;
    std::vector<uint64_t> out;
    EXPECT_EQ(text_of(trm_disk_heap_scan(heap->file, nullptr, heap->file_size, 124, heap->file_size / 128, 128,
                                         false, nullptr, &found)),
              "");
    for (uint64_t i = 0; found != nullptr && i < array_get_length(found); ++i) {
        out.push_back(*static_cast<uint64_t *>(array_get_element(found, i)));
    }
    if (found != nullptr) array_destroy(found);
    return out;
}

// An array store whose writes fail one after another, at every point: each failure comes back
// as an error, no list of the array reads as a chain head, and the heap stays sound.
TEST_F(DiskHeap, ArrayStoreFailingAtAnyWriteRollsBackAndLeavesASoundHeap) {
    ShmDir shm("disk-heap-array");
    const std::vector<std::string> parts{contents(1, 3, 300), contents(2, 3, 20), contents(3, 3, 700)};
    for (uint64_t at_call = 1;; ++at_call) {
        const std::string path = shm.name("heap" + std::to_string(at_call) + ".dat");
        Heap heap(path, 128, 64, 2);
        ASSERT_EQ(heap.open(), "");
        const uint64_t keep = store(heap.get(), "neighbour");
        array_t *blocks = array_create(sizeof(block_t));
        array_t *addresses = array_create_count(sizeof(uint64_t), parts.size());
        for (const std::string &p : parts) {
            block_t b;
            block_set(&b, const_cast<char *>(p.data()), p.size());
            array_append(blocks, &b);
        }
        crash::arm({shm.files(), at_call, crash::Action::fail_eio, 0});
        errstack_t *error = trm_disk_heap_store_array(heap.get(), nullptr, blocks, addresses);
        const bool fired = crash::fired();
        crash::disarm();
        array_destroy(blocks);
        if (!fired) {
            EXPECT_EQ(text_of(error), "");
            array_destroy(addresses);
            ASSERT_GT(at_call, 3u);
            break;
        }
        EXPECT_NE(code_of(error), 0) << at_call;
        array_destroy(addresses);
        // The chain's head never remains: the only initial list in the file is the neighbour.
        EXPECT_EQ(initial_lists(heap.get()), std::vector<uint64_t>{keep}) << at_call;
        EXPECT_EQ(heap_read(heap.get(), keep), "neighbour") << at_call;
        if (heap->state == TRM_DISK_HEAP_WRITABLE) {
            EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "") << at_call;
            EXPECT_EQ(heap_read(heap.get(), store(heap.get(), "after")), "after") << at_call;
        }
    }
}

// An overwrite that cannot fill the spans the record holds is refused before anything is
// written: the record still reads back as it was. Longer data reuses the old spans in order
// and adds new ones.
TEST_F(DiskHeap, RefusedOverwritesLeaveTheRecordIntact) {
    Heap heap(file(), 128, 64, 2);
    ASSERT_EQ(heap.open(), "");
    // Holes of 2 blocks force a record of 4 spans.
    std::vector<uint64_t> holes;
    for (int i = 0; i < 12; ++i) holes.push_back(store(heap.get(), contents(i, 0, i % 2 ? 40 : 100)));
    for (int i = 0; i < 12; i += 2) ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, holes[i])), "");
    // Spans over 2-block holes: the first holds 48 + 120 bytes, later ones 92 + 120.
    const std::string old_data = contents(50, 1, 168 + 212 + 212 + 156);
    const uint64_t address = store(heap.get(), old_data);
    ASSERT_GE(spans_of(heap.get(), address).size(), 4u);

    struct Case {
        size_t length;
        const char *why;
    };
    // A span is short when its last block would get no frame; with four spans the fourth is
    // checked only after the second and third were rebuilt.
    for (const Case &c : {Case{40, "first span short"}, Case{168 + 50, "second span short"},
                          Case{168 + 212 + 212 + 50, "fourth span short"}}) {
        const uint64_t bytes = heap->data_bytes;
        errstack_t *error = trm_disk_heap_overwrite(heap.get(), nullptr, address, contents(7, 7, c.length).data(),
                                                    c.length, true);
        ASSERT_NE(error, nullptr) << c.why;
        EXPECT_EQ(es_get_code(error), 161) << c.why;
        EXPECT_NE(std::string(es_text(error, ES_LAYOUT_ONE_LINE)).find("Too little data during overwrite"),
                  std::string::npos);
        es_destroy(error);
        EXPECT_EQ(heap_read(heap.get(), address), old_data) << c.why;
        EXPECT_EQ(heap->data_bytes, bytes);
    }
    // Longer: the old spans are reused and new ones added; shorter but filling: the rest freed.
    const std::string longer = contents(8, 8, old_data.size() + 700);
    ASSERT_EQ(text_of(trm_disk_heap_overwrite(heap.get(), nullptr, address, longer.data(), longer.size(), true)), "");
    EXPECT_EQ(heap_read(heap.get(), address), longer);
    const std::string shorter = contents(9, 9, 168 + 100);
    ASSERT_EQ(text_of(trm_disk_heap_overwrite(heap.get(), nullptr, address, shorter.data(), shorter.size(), true)), "");
    EXPECT_EQ(heap_read(heap.get(), address), shorter);
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    ASSERT_EQ(heap.reopen(), "");
    EXPECT_EQ(heap_read(heap.get(), address), shorter);
}

// An overwrite that needs new spans takes them all before it writes: when the file cannot
// grow (181) the record is untouched.
TEST_F(DiskHeap, OverwriteThatCannotGetSpaceLeavesTheRecordIntact) {
    ShmDir shm("disk-heap-overwrite");
    bool growth_failed = false;
    for (uint64_t at_call = 1; !growth_failed && at_call < 40; ++at_call) {
        const std::string path = shm.name("heap" + std::to_string(at_call) + ".dat");
        Heap heap(path, 128, 8, 2);
        ASSERT_EQ(heap.open(), "");
        std::vector<uint64_t> holes;
        for (int i = 0; i < 6; ++i) holes.push_back(store(heap.get(), contents(i, 0, i % 2 ? 40 : 100)));
        for (int i = 0; i < 6; i += 2) ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, holes[i])), "");
        const std::string old_data = contents(60, 1, 48 + 120 + 240);   // 3 spans over the holes
        const uint64_t address = store(heap.get(), old_data);
        // Use up the rest of the file.
        while (trm_disk_heap_free_list_length(heap->free_list) != 0) store(heap.get(), "filler");
        const std::string longer = contents(61, 2, 48 + 120 + 240 + 500);
        crash::arm({shm.files(), at_call, crash::Action::fail_enospc, 0});
        errstack_t *error = trm_disk_heap_overwrite(heap.get(), nullptr, address, longer.data(), longer.size(), true);
        crash::disarm();
        if (error == nullptr) {
            break;
        }
        const std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
        const int32_t code = code_of(error);
        if (text.find("Internal reference #60DF7E4A.") != std::string::npos) {
            growth_failed = true;
            EXPECT_EQ(code, 181);
            EXPECT_EQ(heap_read(heap.get(), address), old_data) << at_call;
        }
    }
    EXPECT_TRUE(growth_failed);
}

TEST_F(DiskHeap, DeleteZeroesTheHeaderBlockAndMergesFreeSpans) {
    Heap heap(file(), 128, 16, 2);
    ASSERT_EQ(heap.open(), "");
    const uint64_t a = store(heap.get(), contents(1, 1, 100));   // 2 blocks
    const uint64_t b = store(heap.get(), contents(2, 1, 100));
    const uint64_t c = store(heap.get(), contents(3, 1, 100));
    const uint64_t d = store(heap.get(), contents(4, 1, 10));
    ASSERT_EQ(b, a + 256);
    ASSERT_EQ(c, b + 256);
    for (uint64_t x : {a, c}) ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, x)), "");
    EXPECT_EQ(heap->first_data_list, 0u);   // a was the first data list
    ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, b)), "");
    bool found = false;
    for (const auto &[start, blocks] : entries_of(heap->free_list).list) {
        if (start == a) {
            EXPECT_EQ(blocks, 6u);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(heap_read(heap.get(), d), contents(4, 1, 10));
    ASSERT_EQ(heap.close(), "");
    const std::string bytes = read_file(file());
    EXPECT_EQ(bytes.substr(b, 128), std::string(128, '\0'));
    // The later block of a deleted record keeps its bytes: only the headers go.
    EXPECT_NE(bytes.substr(b + 128, 128), std::string(128, '\0'));
}

TEST_F(DiskHeap, FirstDataListIsReadOverwrittenAndClearedByItsDelete) {
    Heap heap(file(), 128, 16, 2);
    ASSERT_EQ(heap.open(), "");
    void *data = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(code_of(trm_disk_heap_read_first(heap.get(), nullptr, &data, &length)), 161);
    const uint64_t linked_to = store(heap.get(), "other");
    const uint64_t first = store(heap.get(), "first!", linked_to);
    EXPECT_EQ(heap->first_data_list, linked_to);
    ASSERT_EQ(text_of(trm_disk_heap_delete(heap.get(), nullptr, linked_to)), "");
    EXPECT_EQ(heap->first_data_list, 0u);
    EXPECT_EQ(code_of(trm_disk_heap_read_first(heap.get(), nullptr, &data, &length)), 161);
    const uint64_t again = store(heap.get(), "new first");
    EXPECT_EQ(heap->first_data_list, again);
    ASSERT_EQ(text_of(trm_disk_heap_overwrite_first(heap.get(), nullptr, "rewritten", 9)), "");
    ASSERT_EQ(text_of(trm_disk_heap_read_first(heap.get(), nullptr, &data, &length)), "");
    EXPECT_EQ(std::string(static_cast<char *>(data), length), "rewritten");
    trm_mem_free(data);
    uint64_t linked = 1;
    EXPECT_EQ(heap_read(heap.get(), first, &linked), "first!");
    EXPECT_EQ(linked, linked_to);
}

// ---------------------------------------------------------------------------------------
// Inspection

// A line of a dump: the label, padding blanks, then the value text.
bool has_line(const std::string &dump, const std::string &label, const std::string &value) {
    size_t at = dump.find(label);
    if (at == std::string::npos) return false;
    size_t end = dump.find('\n', at);
    std::string rest = dump.substr(at + label.size(), end - at - label.size());
    size_t first = rest.find_first_not_of(' ');
    return first != std::string::npos && first > 0 && rest.substr(first) == value;
}

TEST(DiskHeapStatistics, StoresOfTenBlocksOrMoreCountByTheirSpans) {
    trm_disk_heap_stats_t *stats = trm_disk_heap_stats_create();
    trm_disk_heap_stats_record_data_list(stats, 9, 3);
    EXPECT_EQ(trm_disk_heap_stats_get(stats, TRM_DISK_HEAP_STAT_LISTS_CONSIDERED), 0);
    for (int b = 0; b < TRM_DISK_HEAP_STATS_BUCKETS; ++b) EXPECT_EQ(trm_disk_heap_stats_get_bucket(stats, b), 0u);
    trm_disk_heap_stats_record_data_list(stats, 10, 3);
    EXPECT_EQ(trm_disk_heap_stats_get_bucket(stats, 1), 1u);
    trm_disk_heap_stats_record_data_list(stats, 40, 1);
    trm_disk_heap_stats_record_data_list(stats, 400, 200);
    EXPECT_EQ(trm_disk_heap_stats_get_bucket(stats, 0), 1u);
    EXPECT_EQ(trm_disk_heap_stats_get_bucket(stats, 7), 1u);
    EXPECT_EQ(trm_disk_heap_stats_get(stats, TRM_DISK_HEAP_STAT_MIN_SPANS), 1);
    EXPECT_EQ(trm_disk_heap_stats_get(stats, TRM_DISK_HEAP_STAT_MAX_SPANS), 200);
    EXPECT_EQ(trm_disk_heap_stats_get(stats, TRM_DISK_HEAP_STAT_LIST_BLOCKS), 450);

    rope_t text;
    rope_init_string(&text, nullptr);
    os_t *stream = os_create();
    os_attach_rope(stream, &text);
    trm_disk_heap_stats_dump(stats, stream);
    os_flush(stream);
    os_destroy(stream);
    const std::string dump = rope_get_data(&text);
    rope_fini(&text);
    EXPECT_TRUE(has_line(dump, "Average number of disk blocks needed per data list", "= 150")) << dump;
    EXPECT_TRUE(has_line(dump, "Average number of block spans used per data list", "= 68")) << dump;
    EXPECT_NE(dump.find("\n    2 to   3" + std::string(18, ' ') + "1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\n  128 to   -" + std::string(18, ' ') + "1\n"), std::string::npos) << dump;
    trm_disk_heap_stats_destroy(stats);

    // With nothing stored both averages print 0.
    stats = trm_disk_heap_stats_create();
    rope_init_string(&text, nullptr);
    stream = os_create();
    os_attach_rope(stream, &text);
    trm_disk_heap_stats_dump(stats, stream);
    os_flush(stream);
    os_destroy(stream);
    const std::string empty = rope_get_data(&text);
    rope_fini(&text);
    EXPECT_TRUE(has_line(empty, "Average number of disk blocks needed per data list", "= 0")) << empty;
    EXPECT_TRUE(has_line(empty, "Average number of block spans used per data list", "= 0")) << empty;
    trm_disk_heap_stats_destroy(stats);
}

TEST_F(DiskHeap, VerifyCorrectsTheLengthAndScanFindsOnlyInitialLists) {
    CapturingLog log;
    Heap heap(file(), 128, 16, 2, log.get());
    ASSERT_EQ(heap.open(), "");
    const uint64_t head = store(heap.get(), "head");   // block 2: 124 + 2 * 128
    uint64_t tail = head;
    ASSERT_EQ(text_of(trm_disk_heap_store_incremental(heap.get(), nullptr, &tail, "tail", 4)), "");
    const uint64_t other = store(heap.get(), contents(5, 5, 300));
    array_t *found = nullptr;
    ASSERT_EQ(text_of(trm_disk_heap_scan(heap->file, nullptr, heap->file_size, 124 + 128, 100, 128, false, nullptr,
                                         &found)),
              "");
    std::vector<uint64_t> addresses;
    for (uint64_t i = 0; i < array_get_length(found); ++i) {
        addresses.push_back(*static_cast<uint64_t *>(array_get_element(found, i)));
    }
    array_destroy(found);
    EXPECT_EQ(addresses, (std::vector<uint64_t>{head, other}));
    EXPECT_EQ(code_of(trm_disk_heap_scan(heap->file, nullptr, heap->file_size, heap->file_size, 1, 128, false,
                                         nullptr, &found)),
              161);

    // Another tool appends to the file: verify records the new size and says so.
    {
        FILE *f = fopen(file().c_str(), "ab");
        ASSERT_NE(f, nullptr);
        fwrite(std::string(128, '\0').data(), 1, 128, f);
        fclose(f);
    }
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, log.get())), "");
    EXPECT_EQ(heap->file_size, file_length(file()));
    bool said = false;
    for (const std::string &line : log.lines) {
        said = said || line == "6 Corrected test heap length error.";
    }
    EXPECT_TRUE(said);
    // A free list counter that disagrees with the chain.
    heap->free_list_count = 2;
    EXPECT_EQ(code_of(trm_disk_heap_verify(heap.get(), true, nullptr)), 121);
}

TEST_F(DiskHeap, DumpShowsTheHeaderAndEveryFreeList) {
    Heap heap(file(), 128, 8, 2);
    ASSERT_EQ(heap.open(), "");
    store(heap.get(), "dumped");
    rope_t text;
    rope_init_string(&text, nullptr);
    os_t *stream = os_create();
    os_attach_rope(stream, &text);
    ASSERT_EQ(text_of(trm_disk_heap_dump(heap.get(), nullptr, stream)), "");
    os_flush(stream);
    os_destroy(stream);
    const std::string dump = rope_get_data(&text);
    rope_fini(&text);
    EXPECT_EQ(dump.rfind("Version:                        2\nPath:                           ", 0), 0u) << dump;
    EXPECT_NE(dump.find("Block Size:                     128\nGrowth Blocks:                  8\n"), std::string::npos);
    EXPECT_NE(dump.find("FREE_LIST at address 124: {\n[da 508 ln 5]\n}\n\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("DISK HEAP STATISTICS\n--------------------\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Read buffers

TEST_F(DiskHeap, ReadsStartingInABufferTakeItsBytesAndTheRestFromTheFile) {
    Heap heap(file(), 128, 16, 2);
    ASSERT_EQ(heap.open(), "");
    const uint64_t address = store(heap.get(), contents(1, 1, 300));
    std::string mirror(200, '\0');
    ASSERT_EQ(text_of(trm_disk_heap_add_buffer(heap.get(), nullptr, address, mirror.size(), mirror.data())), "");
    std::string file_bytes(500, '\0');
    uint64_t got = 0;
    ASSERT_EQ(text_of(trm_disk_heap_raw_read(heap.get(), nullptr, address, 500, false, DH_KIND_DATA,
                                             file_bytes.data(), &got, nullptr)),
              "");
    EXPECT_EQ(mirror, file_bytes.substr(0, 200));
    // What is served comes from the buffer: mark the buffer and see the mark in a read of the
    // record's second block that runs past the buffer's end.
    mirror[150] = 'M';
    std::string both(300, '\0');
    ASSERT_EQ(text_of(trm_disk_heap_raw_read(heap.get(), nullptr, address + 128, 300, false, DH_KIND_DATA,
                                             both.data(), nullptr, nullptr)),
              "");
    EXPECT_EQ(both[22], 'M');
    EXPECT_EQ(both.substr(72), file_bytes.substr(200, 228));
    // Writes keep the buffer current.
    const std::string replacement = contents(2, 2, 300);
    ASSERT_EQ(text_of(trm_disk_heap_overwrite(heap.get(), nullptr, address, replacement.data(), replacement.size(),
                                              false)),
              "");
    EXPECT_EQ(heap_read(heap.get(), address), replacement);
    uint64_t reads = 0;
    uint64_t bytes = 0;
    ASSERT_EQ(text_of(trm_disk_heap_remove_buffer(heap.get(), mirror.data(), &reads, &bytes)), "");
    EXPECT_GE(reads, 2u);
    EXPECT_GE(bytes, 100u + 200u);
    EXPECT_EQ(code_of(trm_disk_heap_remove_buffer(heap.get(), mirror.data(), nullptr, nullptr)), 50003);
}

// A read given a quarantine event attaches every piece of the file it reads, described.
TEST_F(DiskHeap, ReadsWithAnEventCaptureWhatTheyRead) {
    Heap heap(file(), 128, 16, 2);
    ASSERT_EQ(heap.open(), "");
    const std::string data = contents(3, 3, 200);   // one span of 3 blocks
    const uint64_t address = store(heap.get(), data);
    CapturingLog log;
    trm_quarantine_t *manager = nullptr;
    ASSERT_EQ(text_of(trm_quarantine_create(log.get(), (dir_ / "q").c_str(), 1 << 20, TRM_QUARANTINE_EVENTS_UNLIMITED,
                                            &manager)),
              "");
    trm_quarantine_event_t *event = nullptr;
    ASSERT_EQ(text_of(trm_quarantine_event_create(manager, log.get(), "bad read", &event)), "");
    const std::string events = trm_file_path_get(&event->directory);
    void *out = nullptr;
    uint64_t length = 0;
    uint64_t linked = 7;
    ASSERT_EQ(text_of(trm_disk_heap_read_linked(heap.get(), log.get(), address, &out, &length, &linked, event)), "");
    EXPECT_EQ(std::string(static_cast<char *>(out), length), data);
    EXPECT_EQ(linked, 0u);
    trm_mem_free(out);
    const std::string bytes = read_file(file());
    EXPECT_EQ(read_file(events + "00-attach.dat"), bytes.substr(address, 128));
    EXPECT_EQ(read_file(events + "01-attach.dat"), bytes.substr(address + 128, 256));
    char address_line[64];
    snprintf(address_line, sizeof address_line, "Address:               0x%016lX\n", address);
    const std::string text = read_file(events + "00-attach.txt");
    EXPECT_NE(text.find("Disk heap:            'test heap'.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(address_line), std::string::npos) << text;
    EXPECT_NE(text.find("Requested Read Length: 0x0000000000000080\nActual Read Length:    0x0000000000000080\n"),
              std::string::npos)
        << text;
    trm_quarantine_event_close(event, log.get(), nullptr);
    trm_quarantine_destroy(manager);
}

}  // namespace
