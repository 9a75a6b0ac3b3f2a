// tests/lib_trelmoor_c/disk_stash_test_util.h: what the stash's (and the B+ tree's) unit and
// crash tests share: a directory on /dev/shm, an opened stash with its outputs, a commit of a
// user header and user blocks, block contents that name their block and version, a walk of the
// free chain, and MD5 from OpenSSL for golden bytes.
#pragma once
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_disk_stash.h"
#include "lib_trelmoor_c/trm_endian.h"
#include "lib_trelmoor_c/trm_free_list.h"
#include "tests/support/digest.h"
#include "tests/support/tempdir.h"

namespace stash_test {

// A temporary directory on /dev/shm when it is there (syncs cost nothing), else under /tmp.
// The stash files go to <dir>/files, so that a crash harness watching it has the temporary
// directory for its ".undo" sibling.
class ShmDir {
public:
    explicit ShmDir(const std::string &prefix) : env_("TMPDIR", shm_usable() ? "/dev/shm" : nullptr), dir_(prefix) {
        mkdir(files().c_str(), 0700);
    }
    std::string files() const { return dir_ / "files"; }
    std::string name(const std::string &stash) const { return files() + "/" + stash; }

private:
    static bool shm_usable() { return access("/dev/shm", W_OK) == 0; }
    kestran::test::ScopedEnv env_;
    kestran::test::TempDir dir_;
};

// The MD5 of bytes[from, from + length), from OpenSSL: an oracle apart from the library's.
inline std::string md5(const std::string &bytes, size_t from, size_t length) {
    return kestran::test::md5_string(std::string_view(bytes).substr(from, length));
}

inline std::string text_of(errstack_t *error) {
    if (error == nullptr) {
        return "";
    }
    std::string text = std::to_string(es_get_code(error)) + " " + es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

inline uint64_t user_value(const block_t *header) {
    return header != nullptr && block_get_length(header) >= 8 ? en_get_le8(block_get_address(header)) : ~uint64_t{0};
}

// What an open hands back.
struct Opened {
    trm_disk_stash_t *stash = nullptr;
    block_t *user_header = nullptr;
    block_t *journal_header = nullptr;
    bool journal_existed = false;
    bool journal_used = false;
    std::string error;

    Opened() = default;
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    ~Opened() { release(); }
    void release() {
        if (user_header != nullptr) block_destroy(user_header);
        if (journal_header != nullptr) block_destroy(journal_header);
        user_header = journal_header = nullptr;
    }
    void close(log_t *log) {
        if (stash != nullptr) trm_disk_stash_close(stash, nullptr, log);
        stash = nullptr;
    }
};

inline void open_stash(Opened &o, const std::string &name, log_t *log, bool try_journal = false, uint64_t limit = 100,
                       uint32_t growth = 0) {
    o.error = text_of(trm_disk_stash_open(nullptr, name.c_str(), try_journal, limit, growth, name.c_str(), nullptr, log,
                                          &o.stash, &o.user_header, &o.journal_existed, &o.journal_used,
                                          &o.journal_header));
}

// The contents of block `index` as written by commit `version`.
inline void fill_block(void *buffer, uint64_t length, uint64_t index, uint64_t version, uint64_t salt = 0) {
    uint64_t x = (index * 0x9E3779B97F4A7C15ull) ^ (version * 0xD1B54A32D192ED03ull) ^ salt;
    auto *bytes = static_cast<uint8_t *>(buffer);
    for (uint64_t i = 0; i < length; i += 8) {
        x ^= x >> 31;
        x *= 0x7FB5D329728EA185ull;
        x ^= x >> 27;
        uint64_t word = x + i;
        memcpy(bytes + i, &word, length - i < 8 ? length - i : 8);
    }
}

// One commit: the user header starts with `value`; each listed block gets fill_block contents
// for `version`.
inline errstack_t *commit(trm_disk_stash_t *stash, uint64_t value, const std::vector<uint64_t> &blocks,
                          uint64_t version, uint64_t salt = 0) {
    trm_disk_stash_prepare_write(stash, blocks.size());
    block_t header;
    trm_disk_stash_get_user_header(stash, &header);
    memset(block_get_address(&header), 0, block_get_length(&header));
    en_put_le8(block_get_address(&header), value);
    for (size_t k = 0; k < blocks.size(); ++k) {
        block_t slot;
        trm_disk_stash_user_block_slot(stash, k, blocks[k], &slot);
        fill_block(block_get_address(&slot), block_get_length(&slot), blocks[k], version, salt);
    }
    return trm_disk_stash_write(stash, nullptr, nullptr);
}

inline uint64_t allocate(trm_disk_stash_t *stash) {
    uint64_t index = 0;
    errstack_t *error = trm_disk_stash_allocate(stash, &index);
    EXPECT_EQ(text_of(error), "");
    return index;
}

// Every free block the stash hands out before it must grow (taken from the stash).
inline std::vector<uint64_t> drain(trm_disk_stash_t *stash) {
    std::vector<uint64_t> taken;
    const uint64_t total = stash->total_blocks;
    for (;;) {
        uint64_t index = 0;
        if (errstack_t *error = trm_disk_stash_allocate(stash, &index)) {
            ADD_FAILURE() << text_of(error);
            return taken;
        }
        if (index >= total) {
            return taken;
        }
        taken.push_back(index);
    }
}

inline uint64_t record_count(const trm_disk_stash_t *stash) {
    uint64_t n = 0;
    for (const link_t *l = stash->overflows.next; l != &stash->overflows; l = l->next) {
        ++n;
    }
    return n;
}

inline const trm_disk_stash_overflow_t *first_record(const trm_disk_stash_t *stash) {
    if (stash->overflows.next == &stash->overflows) {
        return nullptr;
    }
    return reinterpret_cast<const trm_disk_stash_overflow_t *>(reinterpret_cast<const char *>(stash->overflows.next) -
                                                              offsetof(trm_disk_stash_overflow_t, link));
}

inline std::string read_bytes(const std::string &path) {
    try {
        return kestran::test::read_file(path);
    } catch (...) {
        return "<missing>";
    }
}

}  // namespace stash_test
