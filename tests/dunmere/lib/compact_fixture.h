// tests/dunmere/lib/compact_fixture.h: a real pool with clusters that wait for compaction (BLOBs
// of unique data deleted with no-compact), what the cluster table and the body files say about
// them, and the threads a compaction left running.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_compact.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "tests/dunmere/lib/delete_blob_fixture.h"
#include "tests/support/tempdir.h"

namespace compact_test {

using delete_blob_test::Route;
using dunmere_test::Error;
using store_parsed_test::ParsedStream;
using store_parsed_test::StoreResult;

// Threads of this process with the name (the names the engine gives its threads).
inline size_t threads_named(const std::string &name) {
    size_t n = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        n += text == name ? 1 : 0;
    }
    closedir(tasks);
    return n;
}

// The clusters the pool's cluster table flags "Skipped compaction".
inline uint64_t flagged_clusters(dun_dunmere_t *pool, log_t *log) {
    dun_transaction_t *transaction = nullptr;
    Error begun(dun_transaction_create(pool, log, &transaction));
    EXPECT_FALSE(begun) << begun.text();
    if (transaction == nullptr) return 0;
    dun_cluster_iterator_t *iterator = nullptr;
    Error made(dun_cluster_iterator_create_table(dun_transaction_get_cluster_view(transaction),
                                                 DUN_CLUSTER_FLAG_SKIPPED_COMPACTION, &iterator));
    EXPECT_FALSE(made) << made.text();
    uint64_t count = 0;
    if (iterator != nullptr) {
        Error counted(dun_cluster_iterator_get_count(iterator, &count));
        EXPECT_FALSE(counted) << counted.text();
        dun_cluster_iterator_destroy(iterator);
    }
    Error finished(dun_transaction_finish(transaction, log));
    EXPECT_FALSE(finished) << finished.text();
    return count;
}

class CompactFixture : public delete_blob_test::DeleteBlobFixture {
protected:
    // The pools live in memory, where the many syncs of their journals cost nothing.
    static void SetUpTestSuite() {
        DeleteBlobFixture::SetUpTestSuite();
        in_memory_ = std::make_unique<kestran::test::ScopedEnv>("TMPDIR", "/dev/shm");
    }
    static void TearDownTestSuite() { in_memory_.reset(); }

    // Stores `count` BLOBs of unique data (tags seed .. seed + count - 1) and deletes them with
    // no-compact: their clusters stay flagged. The clusters they used.
    std::vector<uint32_t> flag_clusters(uint64_t seed, int count, size_t bytes = 48 * 1024) {
        std::vector<uint32_t> clusters;
        for (int i = 0; i < count; i++) {
            ParsedStream stream;
            parse_random(&stream, bytes, seed + i);
            const StoreResult stored = store_stream(stream, options(), seed + i);
            clusters.insert(clusters.end(), stored.clusters.begin(), stored.clusters.end());
        }
        for (int i = 0; i < count; i++) {
            delete_blob_test::Deleted d = remove(Route::Transaction, request_for(tag_for(seed + i), 1, true));
            EXPECT_FALSE(d.error) << d.error.text();
        }
        return clusters;
    }
    uint64_t flagged() { return flagged_clusters(pool, log.get()); }
    void set_setting(uint64_t id, int64_t value) {
        dun_settings_set_integer(const_cast<dun_settings_t *>(dun_dunmere_get_settings(pool)), id, value);
    }
    void set_state(uint32_t id, int64_t value) { dun_states_set(dun_dunmere_get_states(pool), id, value); }

    static inline std::unique_ptr<kestran::test::ScopedEnv> in_memory_;
};

}  // namespace compact_test
