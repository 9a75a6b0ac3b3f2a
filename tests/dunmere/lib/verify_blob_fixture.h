// tests/dunmere/lib/verify_blob_fixture.h: the parsed store's small real pool with the helpers
// the BLOB checks and the online reference-count verify are tested with: the blocklet counts of
// every cluster beside a recount from the BLOB lists, blocklet flags and counts changed in place
// (as corruption or lost updates leave them), and hand-made BLOB lists.
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace verify_blob_test {

using dunmere_test::Error;
using store_parsed_test::ParsedStream;
using store_parsed_test::StoreResult;

// A log that work-queue and verify threads may write at once; messages are kept whole.
class SharedLog {
public:
    SharedLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, &record, this); }
    ~SharedLog() { log_destroy(log_); }
    SharedLog(const SharedLog &) = delete;
    SharedLog &operator=(const SharedLog &) = delete;
    log_t *get() const { return log_; }
    // Whether a message holds the text.
    bool contains(const std::string &text) const {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string &line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string text() const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string all;
        for (const std::string &line : lines_) all += line + "\n";
        return all;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.clear();
    }

private:
    static void record(void *user, int, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        auto *self = static_cast<SharedLog *>(user);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.push_back(message);
    }
    log_t *log_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An error kept as its code and text (nothing when the call worked).
struct VerifyOutcome {
    bool failed = false;
    int32_t code = 0;
    std::string text;
    explicit VerifyOutcome(errstack_t *error) {
        Error owned(error);
        failed = static_cast<bool>(owned);
        code = owned.code();
        if (failed) text = owned.text();
    }
    explicit operator bool() const { return failed; }
};

// A blocklet by its cluster and hash prefix.
using BlockletKey = std::pair<uint32_t, uint64_t>;

class VerifyBlobFixture : public store_parsed_test::StoreParsedFixture {
protected:
    // The pools live in memory where it can be written: these tests sync often, and what they
    // show does not depend on the medium.
    static void SetUpTestSuite() {
        StoreParsedFixture::SetUpTestSuite();
        const char *tmpdir = getenv("TMPDIR");
        saved_tmpdir() = tmpdir != nullptr ? tmpdir : "";
        had_tmpdir() = tmpdir != nullptr;
        if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    }
    static void TearDownTestSuite() {
        if (had_tmpdir()) {
            setenv("TMPDIR", saved_tmpdir().c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    static std::string &saved_tmpdir() {
        static std::string value;
        return value;
    }
    static bool &had_tmpdir() {
        static bool value = false;
        return value;
    }

    // Stores `bytes` of random data from `seed` under tag_for(tag_seed); the stream stays alive.
    StoreResult store_random(size_t bytes, uint64_t seed, uint64_t tag_seed) {
        streams_.emplace_back(std::make_unique<ParsedStream>());
        parse_random(streams_.back().get(), bytes, seed);
        return store_stream(*streams_.back(), options(), tag_seed);
    }

    // Another instance of a tag: the data of `seed` with its last byte changed by `flip`, so
    // that it has the same length and blocklet count (anything else under one tag counts as a
    // collision) but other content.
    StoreResult store_variant(size_t bytes, uint64_t seed, uint8_t flip, uint64_t tag_seed) {
        streams_.emplace_back(std::make_unique<ParsedStream>());
        streams_.back()->data = kestran::test::sample_random(bytes, seed);
        streams_.back()->data.back() ^= flip;
        parse(streams_.back().get());
        return store_stream(*streams_.back(), options(), tag_seed);
    }

    // The blocklet counts of every cluster (placeholders included).
    std::map<BlockletKey, uint32_t> cluster_counts(uint32_t *rebuilt_marks = nullptr) {
        std::map<BlockletKey, uint32_t> counts;
        if (rebuilt_marks != nullptr) *rebuilt_marks = 0;
        for_each_cluster([&](dun_cluster_t *c) {
            dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(c);
            for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(c); ++i) {
                counts[{dun_cluster_get_number(c), dun_cluster_blocklets_get_hash_prefix(table, i)}] =
                    dun_cluster_get_reference_count(c, i);
                if (rebuilt_marks != nullptr && dun_cluster_blocklets_test_flags(table, i, DUN_BLOCKLET_REBUILT)) {
                    ++*rebuilt_marks;
                }
            }
            return false;
        });
        return counts;
    }

    // What the counts must be: the sum over every BLOB of its blocklet reference count, per
    // blocklet its list names.
    std::map<BlockletKey, uint32_t> recount() {
        std::map<BlockletKey, uint32_t> counts;
        for_each_blob([&](dun_blob_t *blob) {
            dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
            for (uint64_t i = 0; i < dun_blob_get_blocklet_count(blob); ++i) {
                Error read(dun_blob_get_blocklet(blob, i, log.get(), record));
                ASSERT_FALSE(read) << read.text();
                if (dun_blob_blocklet_test_flag(record, DUN_BLOB_BLOCKLET_FLAG_PATTERN)) continue;
                if (dun_blob_blocklet_get_cluster(record) == 0) continue;
                counts[{dun_blob_blocklet_get_cluster(record), dun_blob_blocklet_get_hash_key(record)}] +=
                    dun_blob_get_blocklet_reference_count(blob);
            }
            dun_blob_blocklet_destroy(record);
        });
        return counts;
    }

    // Sets every blocklet's count to `count`, as lost updates would leave it.
    void spoil_counts(uint32_t count) {
        for_each_cluster([&](dun_cluster_t *c) {
            for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(c); ++i) {
                dun_cluster_set_reference_count(c, nullptr, log.get(), i, count);
            }
            return true;
        });
    }

    // One run on a transaction of its own, waiting for the job it queued.
    VerifyOutcome run(const std::vector<uint32_t> *clusters = nullptr, bool resume = true) {
        array_t *list = nullptr;
        if (clusters != nullptr) {
            list = array_create_min_length(sizeof(uint32_t), clusters->size() + 1);
            for (uint32_t n : *clusters) array_append(list, &n);
        }
        dun_transaction_t *transaction = begin();
        uint64_t job = 0;
        VerifyOutcome error(dun_rcvol_run(transaction, shared.get(), dun_dunmere_get_statistics(pool), list, resume, &job));
        if (job != 0) {
            // The job holds its verify operation until its finish is done with the pool.
            dun_work_queue_wait(dun_dunmere_get_work_queue(pool), job);
            Error waited(dun_transaction_wait_operations(transaction, log.get()));
            EXPECT_FALSE(waited) << waited.text();
        }
        finish(transaction);
        if (list != nullptr) array_destroy(list);
        return error;
    }
    uint32_t phase() { return static_cast<uint32_t>(state(DUN_STATES_RCVOL_PHASE)); }
    // Every blocklet's count beside the recount (0 for a blocklet no BLOB names).
    void expect_counts_rebuilt(const std::set<uint32_t> &only = {}) {
        const std::map<BlockletKey, uint32_t> expected = recount();
        uint32_t marks = 0;
        const std::map<BlockletKey, uint32_t> actual = cluster_counts(&marks);
        EXPECT_EQ(marks, 0u) << "rebuild marks left behind";
        size_t checked = 0;
        for (const auto &[key, count] : actual) {
            if (!only.empty() && only.count(key.first) == 0) continue;
            const auto it = expected.find(key);
            EXPECT_EQ(count, it == expected.end() ? 0u : it->second) << "cluster " << key.first;
            ++checked;
        }
        EXPECT_NE(checked, 0u);
    }

    // Calls `visit` with every cluster checked out, in its own transaction; a visit answering
    // true changed the cluster, which is then written.
    template <typename Visit>
    void for_each_cluster(Visit visit) {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        Error began(dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_SHARED_WRITE,
                                                    DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
        ASSERT_FALSE(began) << began.text();
        const uint32_t limit = dun_cluster_view_get_cluster_limit(view);
        for (uint32_t n = 1; n <= limit; ++n) {
            dun_cluster_t *c = nullptr;
            Error got(dun_cluster_view_get_cluster(view, log.get(), n, 0, &c));
            ASSERT_FALSE(got) << got.text();
            if (c == nullptr) continue;
            if (visit(c)) dun_cluster_set_modified(c, DUN_CLUSTER_MODIFIED_HEADER);
            Error released(dun_cluster_view_release_cluster(view, c, 0));
            ASSERT_FALSE(released) << released.text();
        }
        Error flushed(dun_transaction_flush(transaction, log.get()));
        EXPECT_FALSE(flushed) << flushed.text();
        dun_transaction_end_operation(transaction);
        finish(transaction);
    }

    // Calls `visit` with every BLOB instance (Write-locked).
    template <typename Visit>
    void for_each_blob(Visit visit) {
        visit_all(dun_blob_tree_iterate_all(dun_dunmere_get_blob_tree(pool), nullptr, DUN_BLOB_LOCK_WRITE), visit);
    }

    // The instances of a tag, Write-locked, one at a time.
    template <typename Visit>
    void for_each_instance(uint64_t tag_seed, Visit visit) {
        const dun_blob_tag_t tag = tag_for(tag_seed);
        visit_all(dun_blob_tree_iterate_tag(dun_dunmere_get_blob_tree(pool), tag.bytes, DUN_BLOB_LOCK_WRITE,
                                            DUN_BLOB_ITERATOR_FORWARD),
                  visit);
    }

    // Calls `visit` with every BLOB the iterator yields, and destroys the iterator.
    template <typename Visit>
    void visit_all(dun_blob_iterator_t *it, Visit visit) {
        for (;;) {
            dun_blob_t *blob = nullptr;
            Error next(dun_blob_iterator_next(it, log.get(), &blob));
            EXPECT_FALSE(next) << next.text();
            if (next || blob == nullptr) break;
            visit(blob);
            dun_blob_destroy(blob);
        }
        dun_blob_iterator_destroy(it);
    }

    // Flags of the instances of a tag, in the tree's order.
    std::vector<uint32_t> instance_flags(uint64_t tag_seed) {
        std::vector<uint32_t> flags;
        for_each_instance(tag_seed, [&](dun_blob_t *blob) { flags.push_back(dun_blob_get_flags(blob)); });
        return flags;
    }

    // Sets a blocklet flag on the blocklets of cluster `cluster` whose prefixes are listed (all
    // when the list is empty), and writes the cluster.
    void mark_blocklets(uint32_t cluster, uint32_t flag, const std::set<uint64_t> &prefixes = {}) {
        for_each_cluster([&](dun_cluster_t *c) {
            if (dun_cluster_get_number(c) != cluster) return false;
            dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(c);
            for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(c); ++i) {
                if (prefixes.empty() || prefixes.count(dun_cluster_blocklets_get_hash_prefix(table, i)) != 0) {
                    dun_cluster_update_blocklet_flags(c, i, flag, true);
                }
            }
            return true;
        });
    }

    // A BLOB under tag_for(tag_seed) with the records of the stored BLOB of `source_seed`,
    // record `zeroed` (when below the count) naming cluster 0 although it is no pattern.
    void copy_blob_list(uint64_t source_seed, uint64_t tag_seed, uint64_t zeroed) {
        dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
        const dun_blob_tag_t source_tag = tag_for(source_seed);
        dun_blob_t *source = nullptr;
        Error found(dun_blob_tree_find_blob(tree, source_tag.bytes, DUN_BLOB_LOCK_READ, false, DUN_BLOB_TREE_COMPLETE, log.get(), nullptr,
                                            &source));
        ASSERT_FALSE(found) << found.text();
        ASSERT_NE(source, nullptr);
        const uint64_t width = dun_blob_get_hash_width(source);
        dun_blob_t *copy = nullptr;
        Error made(dun_blob_tree_new_blob(tree, log.get(), width,
                                          dun_blob_get_flag(source, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR), &copy));
        ASSERT_FALSE(made) << made.text();
        // The list goes through its serialised form, where record `zeroed` loses its cluster and
        // the list's digest is made good again.
        dun_blob_blocklet_list_t *list = nullptr;
        Error listed(dun_blob_get_blocklet_list(source, log.get(), &list));
        ASSERT_FALSE(listed) << listed.text();
        block_t *block = dun_blob_blocklet_list_serialise(list);
        auto *bytes = static_cast<uint8_t *>(block_get_address(block));
        const uint64_t count = dun_blob_blocklet_list_get_count(list);
        const uint64_t size = (block_get_length(block) - DUN_BLOB_BLOCKLET_LIST_OVERHEAD) / count;
        if (zeroed < count) memset(bytes + 4 + zeroed * size + 8 + width, 0, 4);
        sf_md5_buffer(bytes + 4, count * size, bytes + 4 + count * size);
        dun_blob_blocklet_list_t *damaged = dun_blob_new_blocklet_list(copy);
        Error read(dun_blob_blocklet_list_deserialise(damaged, bytes, block_get_length(block)));
        ASSERT_FALSE(read) << read.text();
        Error appended(dun_blob_append_blocklet_list(copy, damaged, log.get()));
        ASSERT_FALSE(appended) << appended.text();
        dun_blob_blocklet_list_destroy(damaged);
        dun_blob_blocklet_list_destroy(list);
        block_destroy(block);
        dun_blob_destroy(source);
        Error saved(dun_blob_save(copy, log.get()));
        ASSERT_FALSE(saved) << saved.text();
        const dun_blob_tag_t tag = tag_for(tag_seed);
        dun_blob_set_tag(copy, tag.bytes);
        dun_blob_set_flag(copy, log.get(), DUN_BLOB_FLAG_PARTIAL, false);
        Error stored(dun_blob_tree_store_blob(tree, nullptr, false, copy, DUN_BLOB_LOCK_WRITE, log.get()));
        ASSERT_FALSE(stored) << stored.text();
        dun_blob_destroy(copy);
    }

    void delete_blob(uint64_t tag_seed) {
        dun_delete_request_t request{};
        request.tag = tag_for(tag_seed);
        request.amount = 1;
        request.wait = 1;
        dun_statistics_operation_t deletion;
        dun_statistics_operation_initialise(&deletion);
        dun_transaction_t *transaction = begin();
        Error deleted(dun_delete_blob(transaction, log.get(), &request, &deletion));
        EXPECT_FALSE(deleted) << deleted.text();
        finish(transaction);
    }

    // Closes the pool and opens it again: clusters and BLOBs are then read from their files.
    void reopen_pool() {
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
    }

    int64_t state(uint32_t id) { return dun_states_get(dun_dunmere_get_states(pool), id); }
    void set_state(uint32_t id, int64_t value) { dun_states_set(dun_dunmere_get_states(pool), id, value); }

    static uint64_t prefix_of(const dun_parsed_blocklet_t &blocklet) {
        uint64_t prefix = 0;
        memcpy(&prefix, blocklet.hash.digest, sizeof prefix);
        return prefix;
    }

    std::vector<std::unique_ptr<ParsedStream>> streams_;
    SharedLog shared;   // for the work that runs on other threads
};

}  // namespace verify_blob_test
