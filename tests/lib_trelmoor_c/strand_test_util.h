// tests/lib_trelmoor_c/strand_test_util.h: what the strand tests share: a strand system in a
// temporary directory, strands made from strings, whole reads as strings, a log that keeps its
// lines (from any thread), and records whose first data list carries the key and user data so
// that a repair callback can decode them.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"

namespace strand_test {

using stash_test::ShmDir;
using stash_test::text_of;

constexpr uint32_t kKeyWidth = 16;
constexpr uint32_t kUserLength = 8;
constexpr uint32_t kNodeSize = 4096;
constexpr uint32_t kBlockSize = 128;
constexpr uint32_t kGrowth = 64;
constexpr uint32_t kSpan = 1;

// A log for calls that need one; its lines go nowhere.
inline log_t *tlog() {
    static log_t *log = log_create(nullptr, nullptr, nullptr);
    return log;
}

inline int32_t code_of(errstack_t *error) {
    if (error == nullptr) {
        return 0;
    }
    const int32_t code = es_get_code(error);
    es_destroy(error);
    return code;
}

inline std::string key_of(uint64_t id) {
    char text[kKeyWidth + 1];
    snprintf(text, sizeof text, "key-%012llu", static_cast<unsigned long long>(id % 1000000000000ull));
    return std::string(text, kKeyWidth);
}

inline std::string user_of(uint64_t id, uint64_t version = 0) {
    char text[kUserLength + 1];
    snprintf(text, sizeof text, "u%03llu.%03llu", static_cast<unsigned long long>(id % 1000),
             static_cast<unsigned long long>(version % 1000));
    return std::string(text, kUserLength);
}

// A block over a string's bytes (no copy; the string must outlive it).
inline block_t view(const std::string &s) {
    block_t b;
    block_set(&b, s.empty() ? nullptr : const_cast<char *>(s.data()), s.size());
    return b;
}

// An array of blocks over the strings, for a strand's creation.
class Blocks {
public:
    explicit Blocks(const std::vector<std::string> &parts) : parts_(parts), array_(array_create(sizeof(block_t))) {
        for (const std::string &p : parts_) {
            block_t b = view(p);
            array_append(array_, &b);
        }
    }
    ~Blocks() { array_destroy(array_); }
    Blocks(const Blocks &) = delete;
    Blocks &operator=(const Blocks &) = delete;
    const array_t *get() const { return array_; }

private:
    std::vector<std::string> parts_;
    array_t *array_;
};

// The strand's body read whole, or "error <code>".
inline std::string read_all(trm_strand_t *strand, std::vector<uint64_t> *lengths = nullptr) {
    array_t *data = array_create(sizeof(block_t));
    errstack_t *error = trm_strand_read_all(strand, tlog(), data, nullptr);
    std::string out;
    if (error != nullptr) {
        out = "error " + std::to_string(code_of(error));
    }
    for (uint64_t i = 0; i < array_get_length(data); ++i) {
        auto *b = static_cast<block_t *>(array_get_element(data, i));
        out.append(static_cast<const char *>(block_get_address(b)), block_get_length(b));
        if (lengths != nullptr) lengths->push_back(block_get_length(b));
        block_free_data(b);
    }
    array_destroy(data);
    return out;
}

inline std::string text(const block_t *b) {
    return b == nullptr || block_get_length(b) == 0
               ? std::string()
               : std::string(static_cast<const char *>(block_get_address(b)), block_get_length(b));
}

// A log that keeps "<level> <message>" lines; safe to write from several threads.
class Log {
public:
    Log() : log_(log_create(nullptr, nullptr, nullptr)) {
        log_set_levels(log_, ~0, LOG_LEVEL_DEBUG_3);
        log_set_callback(log_, &record, this);
    }
    ~Log() { log_destroy(log_); }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    log_t *get() { return log_; }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that contain `part`.
    std::vector<std::string> matching(const std::string &part) {
        std::vector<std::string> out;
        for (const std::string &l : lines()) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void record(void *user, int level, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        auto *self = static_cast<Log *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(std::to_string(level) + " " + message);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    log_t *log_;
};

// The names in a directory, sorted.
inline std::vector<std::string> listing(const std::string &directory) {
    std::vector<std::string> out;
    if (DIR *d = opendir(directory.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A strand system's files in a directory, and the system opened on them.
class System {
public:
    System(const std::string &directory, const std::string &name, uint32_t user_length = kUserLength)
        : base_(directory + "/"), name_(name), user_length_(user_length) {
        static const bool started = (file_initialise(), true);
        (void)started;
    }
    ~System() {
        if (system_ != nullptr) close();
    }
    System(const System &) = delete;
    System &operator=(const System &) = delete;

    std::string create() {
        uint64_t size = 0;
        return text_of(trm_strand_system_create(base_.c_str(), nullptr, nullptr, name_.c_str(), kKeyWidth,
                                                user_length_, kNodeSize, kBlockSize, kGrowth, kSpan, nullptr,
                                                nullptr, tlog(), &size));
    }
    std::string open(log_t *log = tlog()) {
        return text_of(trm_strand_system_open(&system_, base_.c_str(), nullptr, name_.c_str(), kKeyWidth, "test",
                                              64, 64, kBlockSize, kGrowth, kSpan, nullptr, nullptr, log));
    }
    std::string create_and_open() {
        std::string created = create();
        return created.empty() ? open() : created;
    }
    std::string close() {
        uint64_t size = 0;
        std::string result = text_of(trm_strand_system_close(system_, tlog(), &size));
        system_ = nullptr;
        return result;
    }
    std::string reopen() {
        std::string closed = close();
        return closed + open();
    }

    trm_strand_system_t *get() const { return system_; }
    trm_strand_system_t *operator->() const { return system_; }
    const std::string &base() const { return base_; }
    const std::string &name() const { return name_; }

    // A new strand (the caller closes it), or NULL with a test failure.
    trm_strand_t *add(const std::string &key, const std::string &user, const std::vector<std::string> &parts,
                      bool flush = false) {
        Blocks blocks(parts);
        block_t k = view(key);
        block_t u = view(user);
        trm_strand_t *strand = nullptr;
        errstack_t *error = flush ? trm_strand_create_and_flush(system_, &k, &u, blocks.get(), tlog(), &strand)
                                  : trm_strand_create(system_, &k, &u, blocks.get(), tlog(), &strand);
        EXPECT_EQ(text_of(error), "");
        return strand;
    }
    // Creates and closes a strand; returns its first address.
    uint64_t put(const std::string &key, const std::string &user, const std::vector<std::string> &parts) {
        trm_strand_t *strand = add(key, user, parts);
        if (strand == nullptr) return 0;
        const uint64_t address = trm_strand_get_first_address(strand);
        trm_strand_close(strand);
        return address;
    }
    // The key's first strand, or NULL with *code set.
    trm_strand_t *find(const std::string &key, int32_t *code = nullptr) {
        block_t k = view(key);
        trm_strand_t *strand = nullptr;
        const int32_t c = code_of(trm_strand_open(system_, &k, tlog(), &strand));
        if (code != nullptr) *code = c;
        return strand;
    }
    // "<user data>|<body>" of the key's first strand, or "error <code>".
    std::string fetch(const std::string &key) {
        int32_t code = 0;
        trm_strand_t *strand = find(key, &code);
        if (strand == nullptr) return "error " + std::to_string(code);
        std::string out = text(trm_strand_get_user_data(strand)) + "|" + read_all(strand);
        trm_strand_close(strand);
        return out;
    }
    std::string flush() {
        uint64_t size = 0;
        return text_of(trm_strand_system_flush(system_, true, tlog(), &size));
    }

private:
    std::string base_;
    std::string name_;
    uint32_t user_length_;
    trm_strand_system_t *system_ = nullptr;
};

// Records whose first data list starts with the key and the user data: what a repair needs
// to put a chain back into the index.
inline std::string first_list(const std::string &key, const std::string &user, const std::string &rest) {
    return key + user + rest;
}

// The repair callback for such records; a first list that begins with "drop" is not kept.
inline errstack_t *decode_record(void *, bool *keep, block_t *key, block_t *user_data, const block_t *first_data,
                                 uint64_t, bool, log_t *) {
    const uint64_t length = block_get_length(first_data);
    const char *bytes = static_cast<const char *>(block_get_address(first_data));
    if (length < kKeyWidth + kUserLength || memcmp(bytes, "drop", 4) == 0) {
        *keep = false;
        return nullptr;
    }
    *keep = true;
    block_set(key, trm_mem_alloc(kKeyWidth), kKeyWidth);
    memcpy(block_get_address(key), bytes, kKeyWidth);
    block_set(user_data, trm_mem_alloc(kUserLength), kUserLength);
    memcpy(block_get_address(user_data), bytes + kKeyWidth, kUserLength);
    return nullptr;
}

// A whole repair of the system with two stepping threads, the records decoded by
// decode_record: "" when it worked, else its error.
inline std::string run_repair(System &system, log_t *log) {
    trm_strand_repair_t *repair = trm_strand_repair_create(system.get(), nullptr, nullptr, kNodeSize, kKeyWidth,
                                                           kUserLength, 64, 64, &decode_record, nullptr, 0, nullptr,
                                                           nullptr, log);
    std::string result = text_of(trm_strand_repair_start(repair, true, log));
    if (result.empty()) {
        std::vector<std::thread> workers;
        for (int t = 0; t < 2; ++t) {
            workers.emplace_back([&] {
                bool wait = false;
                while (!trm_strand_repair_step(repair, 4, log, &wait)) {
                    if (wait) std::this_thread::yield();
                }
            });
        }
        for (std::thread &w : workers) w.join();
        result = text_of(trm_strand_repair_finish(repair, log));
    }
    trm_strand_repair_destroy(repair);
    return result;
}

}  // namespace strand_test
