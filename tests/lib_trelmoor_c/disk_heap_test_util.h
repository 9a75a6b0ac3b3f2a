// tests/lib_trelmoor_c/disk_heap_test_util.h: what the disk heap's unit, threaded and crash
// tests share: a heap file opened for a test, stores and reads by string, record contents that
// name their record and version, and the repair driven from several threads.
#pragma once
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"

namespace heap_test {

using stash_test::text_of;

// A heap file and an object opened on it.
class Heap {
public:
    Heap(const std::string &file, uint32_t block_size, uint32_t growth = 0, uint32_t span_blocks = 0,
         log_t *log = nullptr, bool create = true)
        : file_(file), block_size_(block_size), growth_(growth), span_blocks_(span_blocks), log_(log) {
        path_ = rope_create(file.c_str());
        if (create) {
            uint64_t size = 0;
            EXPECT_EQ(text_of(trm_disk_heap_create_file(path_, nullptr, block_size, growth, span_blocks, log, &size)),
                      "");
        }
        heap_ = trm_disk_heap_create("test heap", nullptr, block_size, growth, span_blocks, path_);
    }
    ~Heap() {
        if (heap_ != nullptr) trm_disk_heap_destroy(heap_, log_);
        rope_destroy(path_);
    }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;

    trm_disk_heap_t *get() const { return heap_; }
    trm_disk_heap_t *operator->() const { return heap_; }
    const rope_t *path() const { return path_; }
    const std::string &file() const { return file_; }

    std::string open() { return text_of(trm_disk_heap_open(heap_, log_)); }
    std::string close() { return text_of(trm_disk_heap_close(heap_, log_)); }
    // Closes and opens a fresh object on the file.
    std::string reopen() {
        std::string closed = close();
        trm_disk_heap_destroy(heap_, log_);
        heap_ = trm_disk_heap_create("test heap", nullptr, block_size_, growth_, span_blocks_, path_);
        return closed + open();
    }

private:
    std::string file_;
    uint32_t block_size_;
    uint32_t growth_;
    uint32_t span_blocks_;
    log_t *log_;
    rope_t *path_ = nullptr;
    trm_disk_heap_t *heap_ = nullptr;
};

inline uint64_t store(trm_disk_heap_t *heap, const std::string &data, uint64_t linked = 0) {
    uint64_t address = 0;
    EXPECT_EQ(text_of(trm_disk_heap_store(heap, nullptr, data.data(), data.size(), linked, &address)), "");
    return address;
}

// The record's data, or "error <code>".
inline std::string heap_read(trm_disk_heap_t *heap, uint64_t address, uint64_t *linked = nullptr) {
    void *data = nullptr;
    uint64_t length = 0;
    errstack_t *error = trm_disk_heap_read_linked(heap, nullptr, address, &data, &length, linked, nullptr);
    if (error != nullptr) {
        std::string text = "error " + std::to_string(es_get_code(error));
        es_destroy(error);
        return text;
    }
    std::string out(static_cast<const char *>(data), length);
    trm_mem_free(data);
    return out;
}

inline int32_t code_of(errstack_t *error) {
    if (error == nullptr) {
        return 0;
    }
    const int32_t code = es_get_code(error);
    es_destroy(error);
    return code;
}

// Record contents that name the record and its version, of the given length.
inline std::string contents(uint64_t record, uint64_t version, size_t length) {
    std::string out(length, '\0');
    stash_test::fill_block(out.data(), length, record, version, 0x5EED);
    return out;
}

// Runs a started repair to its end with `threads` threads stepping `blocks` blocks at a time.
inline void run_repair(trm_disk_heap_repair_t *repair, int threads, uint32_t blocks, log_t *log = nullptr) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([repair, blocks, log] {
            bool no_segment = false;
            while (!trm_disk_heap_repair_step(repair, blocks, log, &no_segment)) {
                if (no_segment) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread &w : workers) w.join();
}

// A whole repair of the heap: the keep function decides per chain (NULL keeps all).
inline std::string repair(trm_disk_heap_t *heap, int threads = 2, trm_disk_heap_recovered_fn keep = nullptr,
                          void *user = nullptr, uint32_t blocks = 16, log_t *log = nullptr) {
    trm_disk_heap_repair_t *repair = trm_disk_heap_repair_create(heap, keep, user, nullptr, log);
    std::string result = text_of(trm_disk_heap_repair_start(repair, true, log));
    if (result.empty()) {
        run_repair(repair, threads, blocks, log);
        result = text_of(trm_disk_heap_repair_finalise(repair, log));
    }
    trm_disk_heap_repair_destroy(repair);
    return result;
}

}  // namespace heap_test
