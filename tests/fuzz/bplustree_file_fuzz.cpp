// Fuzzes the B+ tree's files and the disk stash under them: a tree of a few hundred elements,
// left either closed cleanly or open after a flush (its journal then replays at the next
// open), damaged by the input and opened, verified, counted, iterated both ways, searched,
// and changed once with a flush. Damage must come back as errors: never a crash, an
// assertion or an endless walk.
//
// Input: a control byte (bit 0 damages the journal instead of the data file; bit 1 takes the
// tree left open; bit 2 also cuts the damaged file), then the damage (tests/fuzz/fuzz_files.h).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/bplustree.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

constexpr uint32_t kKeyWidth = 16;
constexpr uint32_t kUserData = 8;
constexpr uint64_t kElements = 400;

std::string tree_fuzz_key(uint64_t n) {
    std::string key(kKeyWidth, '\0');
    for (int i = 0; i < 8; ++i) key[kKeyWidth - 1 - i] = static_cast<char>(n >> (8 * i));
    return key;
}

block_t tree_fuzz_view(std::string &bytes) {
    block_t b;
    block_set(&b, bytes.data(), bytes.size());
    return b;
}

struct TreeFiles {
    std::string data;
    std::string journal;
};

struct Templates {
    TreeFiles closed;
    TreeFiles open;
};

std::string tree_fuzz_name() { return kestran_fuzz::work_directory() + "/tree"; }

void tree_fuzz_fill(bplustree_t *tree, uint64_t from, uint64_t to) {
    for (uint64_t n = from; n < to; ++n) {
        std::string key = tree_fuzz_key(n * 7);
        std::string user(kUserData, static_cast<char>(n));
        block_t k = tree_fuzz_view(key);
        block_t u = tree_fuzz_view(user);
        uint32_t serial = 0;
        if (errstack_t *error = bplustree_insert(tree, &k, &u, n, kestran_fuzz::quiet_log(), &serial)) kestran_fuzz::template_failed(error);
    }
}

Templates &templates() {
    static Templates *made = [] {
        auto *t = new Templates;
        const std::string name = tree_fuzz_name();
        uint64_t header = 0;
        if (errstack_t *error = bplustree_create(nullptr, nullptr, name.c_str(), 512, kKeyWidth, kUserData, nullptr,
                                                 kestran_fuzz::quiet_log(), &header)) {
            kestran_fuzz::template_failed(error);
        }
        bplustree_t *tree = nullptr;
        if (errstack_t *error = bplustree_open(&tree, nullptr, nullptr, name.c_str(), kKeyWidth, 64, 16, "fuzz", kestran_fuzz::quiet_log())) {
            kestran_fuzz::template_failed(error);
        }
        tree_fuzz_fill(tree, 0, kElements);
        // Some elements go again, so that the stash has free blocks to chain.
        for (uint64_t n = 0; n < kElements; n += 3) {
            std::string key = tree_fuzz_key(n * 7);
            block_t k = tree_fuzz_view(key);
            uint64_t value = 0;
            if (errstack_t *error = bplustree_delete(tree, &k, 0, kestran_fuzz::quiet_log(), &value)) kestran_fuzz::template_failed(error);
        }
        uint64_t size = 0;
        if (errstack_t *error = bplustree_flush(tree, kestran_fuzz::quiet_log(), &size)) kestran_fuzz::template_failed(error);
        t->open = {kestran_fuzz::read_whole(name + ".dat"), kestran_fuzz::read_whole(name + "_journal.dat")};
        if (errstack_t *error = bplustree_close(tree, kestran_fuzz::quiet_log(), &size)) kestran_fuzz::template_failed(error);
        t->closed = {kestran_fuzz::read_whole(name + ".dat"), kestran_fuzz::read_whole(name + "_journal.dat")};
        return t;
    }();
    return *made;
}

void tree_fuzz_walk(bplustree_t *tree, uint32_t style, uint32_t direction, const block_t *from) {
    bplustree_iterator_t *it = nullptr;
    errstack_t *error = bplustree_iterator_create(tree, style, direction, from, kestran_fuzz::quiet_log(), &it);
    // More steps than the tree holds elements means the walk has gone round.
    for (uint64_t steps = 0; error == nullptr && !bplustree_iterator_at_end(it); ++steps) {
        if (steps > 2 * kElements) {
            fprintf(stderr, "an iteration did not end\n");
            abort();
        }
        error = bplustree_iterator_next(it, kestran_fuzz::quiet_log());
    }
    kestran_fuzz::drop(error);
    if (it != nullptr) bplustree_iterator_destroy(it);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_files();
    templates();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = input[0];
    const TreeFiles &from = (control & 2) ? templates().open : templates().closed;
    const std::string name = tree_fuzz_name();
    const bool journal = control & 1;
    const std::string damaged = kestran_fuzz::damaged(journal ? from.journal : from.data, input + 1, size - 1, control & 4);
    kestran_fuzz::write_whole(name + ".dat", journal ? from.data : damaged);
    kestran_fuzz::write_whole(name + "_journal.dat", journal ? damaged : from.journal);

    bplustree_t *tree = nullptr;
    if (errstack_t *error = bplustree_open(&tree, nullptr, nullptr, name.c_str(), kKeyWidth, 64, 16, "fuzz", kestran_fuzz::quiet_log())) {
        es_destroy(error);
        return 0;
    }
    uint64_t count = 0;
    kestran_fuzz::drop(bplustree_verify(tree, kestran_fuzz::quiet_log(), &count));
    kestran_fuzz::drop(bplustree_count(tree, kestran_fuzz::quiet_log(), &count));
    tree_fuzz_walk(tree, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr);
    std::string middle = tree_fuzz_key(kElements / 2 * 7);
    block_t m = tree_fuzz_view(middle);
    tree_fuzz_walk(tree, BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_BACKWARD, &m);
    tree_fuzz_walk(tree, BPLUSTREE_STYLE_KEYS, BPLUSTREE_FORWARD, &m);
    for (uint64_t n = 0; n < kElements; n += 37) {
        std::string key = tree_fuzz_key(n * 7);
        block_t k = tree_fuzz_view(key);
        uint64_t value = 0;
        bool found = false;
        kestran_fuzz::drop(bplustree_lookup_value(tree, &k, kestran_fuzz::quiet_log(), &value, &found));
    }
    block_t *last = nullptr;
    kestran_fuzz::drop(bplustree_get_last_key(tree, kestran_fuzz::quiet_log(), &last));
    if (last != nullptr) block_destroy(last);
    // One change and its commit on the damaged tree.
    std::string key = tree_fuzz_key(kElements * 7 + 1);
    std::string user(kUserData, 'u');
    block_t k = tree_fuzz_view(key);
    block_t u = tree_fuzz_view(user);
    uint32_t serial = 0;
    kestran_fuzz::drop(bplustree_insert(tree, &k, &u, 1, kestran_fuzz::quiet_log(), &serial));
    uint64_t value = 0;
    kestran_fuzz::drop(bplustree_delete(tree, &m, 0, kestran_fuzz::quiet_log(), &value));
    uint64_t stash_size = 0;
    kestran_fuzz::drop(bplustree_flush(tree, kestran_fuzz::quiet_log(), &stash_size));
    kestran_fuzz::drop(bplustree_close(tree, kestran_fuzz::quiet_log(), &stash_size));
    return 0;
}
