// The disk heap under threads: repairs stepped from two threads over damaged files (zeroed
// header, damaged and looping chains, dropped chains, cancelled and failed repairs, an empty
// file), and reads served from a read buffer while a writer keeps it current.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "tests/lib_trelmoor_c/disk_heap_test_util.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using heap_test::code_of;
using heap_test::contents;
using heap_test::Heap;
using heap_test::heap_read;
using heap_test::store;
using kestran::test::read_file;
using kestran::test::write_file;
using stash_test::text_of;
using trelmoor_test::CapturingLog;

// What the callback was offered, per chain head; the chains whose head data starts with
// "drop" are dropped.
struct Offered {
    std::mutex mutex;
    std::map<uint64_t, std::pair<std::string, uint64_t>> chains;   // head -> (data, linked)
};

errstack_t *note_chain(void *user, bool *keep, const block_t *data, uint64_t address, uint64_t linked,
                       trm_disk_heap_t *, log_t *) {
    auto *offered = static_cast<Offered *>(user);
    std::string bytes(static_cast<const char *>(block_get_address(data)) ? static_cast<const char *>(block_get_address(data))
                                                                         : "",
                      block_get_length(data));
    std::lock_guard<std::mutex> lock(offered->mutex);
    offered->chains[address] = {bytes, linked};
    *keep = bytes.rfind("drop", 0) != 0;
    return nullptr;
}

errstack_t *fail_on_second(void *user, bool *, const block_t *, uint64_t, uint64_t, trm_disk_heap_t *, log_t *) {
    auto *calls = static_cast<std::atomic<int> *>(user);
    return ++*calls == 2 ? es_create(77, "The caller refuses this chain.") : nullptr;
}

void zero_header(const std::string &path) {
    std::string bytes = read_file(path);
    std::fill(bytes.begin(), bytes.begin() + 124, '\0');
    write_file(path, bytes);
}

void patch(const std::string &path, uint64_t at, const std::string &bytes) {
    std::string file = read_file(path);
    file.replace(at, bytes.size(), bytes);
    write_file(path, file);
}

std::string be8(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
    return s;
}

bool said(const CapturingLog &log, const std::string &text) {
    for (const std::string &line : log.lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class DiskHeapRepair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    kestran::test::TempDir dir_{"disk-heap-repair"};
    std::string path_ = dir_ / "heap.dat";
};

// A heap whose header was zeroed: every intact chain is found and offered, and the header, the
// counters and the free lists are rebuilt; damaged, looping and dropped chains become free.
TEST_F(DiskHeapRepair, ZeroedHeaderIsRebuiltFromTheChainsKept) {
    CapturingLog log;
    std::vector<std::pair<uint64_t, std::string>> kept;
    uint64_t corrupt_head = 0;
    uint64_t looping_head = 0;
    uint64_t dropped_head = 0;
    uint64_t corrupt_second = 0;
    {
        Heap heap(path_, 128, 8, 2);   // segments of 8 blocks
        ASSERT_EQ(heap.open(), "");
        for (int i = 0; i < 12; ++i) {
            const std::string data = contents(i, 1, i % 4 == 0 ? 700 : 30 + i);
            kept.emplace_back(store(heap.get(), data), data);
        }
        // A chain of three lists, and the three chains that must not survive.
        uint64_t last = kept[3].first;
        for (int k = 0; k < 2; ++k) {
            const std::string more = contents(100 + k, 1, 200);
            ASSERT_EQ(text_of(trm_disk_heap_store_incremental(heap.get(), nullptr, &last, more.data(), more.size())),
                      "");
        }
        corrupt_head = store(heap.get(), "head of a chain whose second list is damaged");
        corrupt_second = corrupt_head;
        ASSERT_EQ(text_of(trm_disk_heap_store_incremental(heap.get(), nullptr, &corrupt_second, "second", 6)), "");
        looping_head = store(heap.get(), "head of a looping chain");
        uint64_t loop_second = looping_head;
        ASSERT_EQ(text_of(trm_disk_heap_store_incremental(heap.get(), nullptr, &loop_second, "loops back", 10)), "");
        dropped_head = store(heap.get(), "drop this chain");
        ASSERT_EQ(heap.close(), "");
        patch(path_, corrupt_second + 76, "X");                // its data no longer matches its digest
        patch(path_, loop_second + 44, be8(looping_head));     // its link points back at the head
    }
    zero_header(path_);

    Heap heap(path_, 128, 8, 2, log.get(), false);
    EXPECT_EQ(code_of(trm_disk_heap_open(heap.get(), log.get())), 121);
    Offered offered;
    EXPECT_EQ(heap_test::repair(heap.get(), 2, note_chain, &offered, 3, log.get()), "");
    EXPECT_TRUE(trm_disk_heap_is_writable(heap.get()));
    for (const auto &[address, data] : kept) {
        ASSERT_TRUE(offered.chains.count(address)) << address;
        EXPECT_EQ(offered.chains[address].first, data);
        EXPECT_EQ(heap_read(heap.get(), address), data);
    }
    EXPECT_TRUE(offered.chains.count(dropped_head));
    EXPECT_FALSE(offered.chains.count(corrupt_head));
    EXPECT_FALSE(offered.chains.count(looping_head));
    EXPECT_NE(offered.chains[kept[3].first].second, 0u);
    EXPECT_TRUE(said(log, "Disk heap encountered a stream at address " + std::to_string(corrupt_head) +
                              " that it could not recover."));
    EXPECT_TRUE(said(log, "Linked data list address " + std::to_string(looping_head) + " is already in use."));
    EXPECT_EQ(offered.chains.size(), kept.size() + 1);

    uint64_t bytes = 0;
    for (const auto &[address, data] : kept) bytes += data.size();
    EXPECT_EQ(heap->initial_data_lists, kept.size());
    EXPECT_EQ(heap->subsequent_data_lists, 2u);
    EXPECT_EQ(heap->data_bytes, bytes + 400);
    EXPECT_EQ(heap->first_data_list, kept[0].first);
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    // The blocks of the chains not kept are free again: storing over them leaves every kept
    // record whole.
    std::vector<uint64_t> fresh;
    for (int i = 0; i < 40; ++i) fresh.push_back(store(heap.get(), contents(500 + i, 2, 100)));
    for (const auto &[address, data] : kept) EXPECT_EQ(heap_read(heap.get(), address), data);
    ASSERT_EQ(heap.reopen(), "");
    for (const auto &[address, data] : kept) EXPECT_EQ(heap_read(heap.get(), address), data);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(heap_read(heap.get(), fresh[i]), contents(500 + i, 2, 100));
    // The repair's bitmap is gone.
    EXPECT_TRUE(access((path_ + "_bitmap.dat").c_str(), F_OK) != 0);
}

TEST_F(DiskHeapRepair, AnEmptyFileEndsWithOneFreeListHoldingEveryBlock) {
    Heap heap(path_, 128, 8, 2);
    ASSERT_EQ(heap.open(), "");
    EXPECT_EQ(heap_test::repair(heap.get(), 2), "");
    EXPECT_EQ(heap->free_list_count, 1u);
    EXPECT_EQ(heap->first_data_list, 0u);
    EXPECT_EQ(heap->initial_data_lists, 0u);
    EXPECT_EQ(heap->allocated_blocks, 2u);
    EXPECT_EQ(trm_disk_heap_free_list_length(heap->free_list), 1u);
    EXPECT_EQ(trm_disk_heap_free_list_entry(heap->free_list, 0)->blocks, 6u);
    EXPECT_EQ(text_of(trm_disk_heap_verify(heap.get(), true, nullptr)), "");
    ASSERT_EQ(heap.reopen(), "");
    EXPECT_EQ(heap_read(heap.get(), store(heap.get(), "after")), "after");
}

// A repair finalised before the scan ends is cancelled (171) and leaves the heap readable with
// no header; an error from the callback ends every step and is what finalise returns. The next
// repair succeeds.
TEST_F(DiskHeapRepair, CancelledAndFailedRepairsLeaveAHeapTheNextRepairRecovers) {
    std::vector<uint64_t> addresses;
    {
        Heap heap(path_, 128, 8, 2);
        ASSERT_EQ(heap.open(), "");
        for (int i = 0; i < 30; ++i) addresses.push_back(store(heap.get(), contents(i, 3, 150)));
    }
    Heap heap(path_, 128, 8, 2, nullptr, false);
    trm_disk_heap_repair_t *repair = trm_disk_heap_repair_create(heap.get(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(text_of(trm_disk_heap_repair_start(repair, false, nullptr)), "");
    bool no_segment = true;
    EXPECT_FALSE(trm_disk_heap_repair_step(repair, 4, nullptr, &no_segment));
    EXPECT_FALSE(no_segment);
    uint64_t position = 0;
    uint64_t remaining = 0;
    trm_disk_heap_repair_get_progress(repair, &position, &remaining);
    EXPECT_EQ(position, 124u + 4 * 128);
    EXPECT_GT(remaining, 0u);
    const std::string cancelled = text_of(trm_disk_heap_repair_finalise(repair, nullptr));
    EXPECT_EQ(cancelled, "171 Repair has been cancelled.");
    trm_disk_heap_repair_destroy(repair);
    EXPECT_EQ(heap->state, TRM_DISK_HEAP_READABLE);
    EXPECT_EQ(read_file(path_).substr(0, 124), std::string(124, '\0'));

    std::atomic<int> calls{0};
    repair = trm_disk_heap_repair_create(heap.get(), fail_on_second, &calls, nullptr, nullptr);
    ASSERT_EQ(text_of(trm_disk_heap_repair_start(repair, false, nullptr)), "");
    heap_test::run_repair(repair, 2, 8);
    EXPECT_TRUE(trm_disk_heap_repair_step(repair, 8, nullptr, &no_segment));
    EXPECT_EQ(text_of(trm_disk_heap_repair_finalise(repair, nullptr)), "77 The caller refuses this chain.");
    trm_disk_heap_repair_destroy(repair);
    EXPECT_FALSE(trm_disk_heap_is_writable(heap.get()));

    EXPECT_EQ(heap_test::repair(heap.get(), 2), "");
    for (int i = 0; i < 30; ++i) EXPECT_EQ(heap_read(heap.get(), addresses[i]), contents(i, 3, 150));
}

// Reads served from a read buffer run on one thread while another overwrites records inside
// it: each read gives the old or the new data whole, or a checksum failure while a write is
// halfway; a record nobody writes always reads back.
TEST_F(DiskHeapRepair, ReadsFromABufferWhileAWriterKeepsItCurrent) {
    Heap heap(path_, 128, 64, 2);
    ASSERT_EQ(heap.open(), "");
    const uint64_t still = store(heap.get(), contents(1, 0, 300));
    const uint64_t moving = store(heap.get(), contents(2, 0, 300));
    std::vector<char> memory(8 * 128);
    ASSERT_EQ(text_of(trm_disk_heap_add_buffer(heap.get(), nullptr, still, memory.size(), memory.data())), "");
    std::atomic<bool> done{false};
    std::string reader_failure;
    std::thread reader([&] {
        while (!done.load()) {
            const std::string a = heap_read(heap.get(), still);
            if (a != contents(1, 0, 300)) reader_failure = "still record changed";
            const std::string b = heap_read(heap.get(), moving);
            if (b != "error 122" && b.size() != 300) reader_failure = "moving record torn: " + b.substr(0, 12);
        }
    });
    for (uint64_t version = 1; version <= 200; ++version) {
        const std::string data = contents(2, version, 300);
        ASSERT_EQ(text_of(trm_disk_heap_overwrite(heap.get(), nullptr, moving, data.data(), data.size(), false)), "");
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(reader_failure, "");
    EXPECT_EQ(heap_read(heap.get(), moving), contents(2, 200, 300));
    uint64_t reads = 0;
    ASSERT_EQ(text_of(trm_disk_heap_remove_buffer(heap.get(), memory.data(), &reads, nullptr)), "");
    EXPECT_GT(reads, 0u);
}

}  // namespace
