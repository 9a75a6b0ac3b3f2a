// Reference release over real clusters, a view, an index and a BLOB tree: chunking, the sort
// orders, compaction when a count reaches 0, the duplicate-copy drop, the switch that turns
// releases off, cancellation (forward and reverse) and the remainder it leaves; the blocklet
// quarantine; comparison of stored blocklets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blocklet_compare.h"
#include "dunmere/lib/dun_blocklet_quarantine.h"
#include "dunmere/lib/dun_blocklet_repair.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_release.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/dun_release_test_util.h"

namespace {

using release_test::Stored;
using dunmere_test::Error;

class Release : public release_test::ReleaseFixture {};

TEST(ReleaseSort, OrdersAndChunks) {
    array_t *records = array_create(sizeof(dun_sort_record_t));
    // (cluster, prefix, header-log position, index): position 7 holds cluster 9, which sorts first.
    const struct {
        uint32_t cluster;
        uint64_t prefix;
        uint32_t position;
        uint64_t index;
        uint64_t group;
    } rows[] = {{5, 30, 9, 0, 4}, {9, 20, 7, 1, 5}, {5, 10, 9, 2, 4}, {9, 5, 7, 3, 5}, {6, 1, 8, 4, 2}};
    for (const auto &row : rows) {
        dun_sort_record_t record;
        dun_sort_record_fill(&record, row.cluster, row.prefix, row.position, row.index);
        EXPECT_EQ(record.group_position, DUN_SORT_RECORD_NO_GROUP);
        record.group_position = row.group;
        array_append(records, &record);
    }
    auto indexes = [&] {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < array_get_length(records); i++)
            out.push_back(static_cast<dun_sort_record_t *>(array_get_element(records, i))->blocklet_index);
        return out;
    };
    dun_sort_by_cluster_and_hash(records);
    EXPECT_EQ(indexes(), (std::vector<uint64_t>{3, 1, 4, 2, 0}));
    dun_sort_by_position(records);
    EXPECT_EQ(indexes(), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    dun_sort_by_cluster_and_position(records);
    EXPECT_EQ(indexes(), (std::vector<uint64_t>{1, 3, 4, 0, 2}));
    dun_sort_by_group(records);
    EXPECT_EQ(indexes(), (std::vector<uint64_t>{1, 3, 0, 2, 4}));
    array_destroy(records);

    const struct {
        uint64_t buffer, count, chunk;
    } chunks[] = {{1048576, 100000, 32768}, {1048576, 10, 10}, {31, 5, 1}, {0, 5, 1}, {64, 0, 1}};
    for (const auto &c : chunks) EXPECT_EQ(dun_release_chunk_size(c.buffer, c.count), c.chunk) << c.buffer;
}

TEST_F(Release, LowersEachClusterOnceAndCompactsWhenACountReachesZero) {
    for (const bool no_compact : {false, true}) {
        SCOPED_TRACE(no_compact);
        const Stored once = add(100 + no_compact);
        const Stored twice = add(200 + no_compact);
        set_count(twice, 2);
        dun_blob_t *blob = blob_of({once, twice});
        const int64_t before = stat(DUN_STAT_INPUT_BLOCKLETS);
        Error error(release(blob, 1, no_compact));
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(count_of(twice), 1);
        EXPECT_EQ(stat(DUN_STAT_INPUT_BLOCKLETS), before - 2);
        if (no_compact) {
            EXPECT_EQ(count_of(once), 0);   // left unreferenced, still indexed
            EXPECT_EQ(index_names(once.hash), std::vector<uint32_t>{once.cluster});
        } else {
            EXPECT_EQ(count_of(once), -1);  // compacted away and out of the index
            EXPECT_TRUE(index_names(once.hash).empty());
        }
        dun_blob_destroy(blob);
    }
}

TEST_F(Release, ReferenceCountingOffChangesNothing) {
    set_pool_setting(DUN_SETTING_ReferenceCounting_, 0);
    const Stored s = add(1);
    dun_blob_t *blob = blob_of({s, s});
    const int64_t before = stat(DUN_STAT_INPUT_BLOCKLETS);
    Error error(release(blob));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(count_of(s), 1);
    EXPECT_EQ(stat(DUN_STAT_INPUT_BLOCKLETS), before);
    dun_blob_destroy(blob);
}

// A blocklet the cluster lacks, a cluster beyond the limit and a full-hash mismatch are passed
// over; the mismatch goes to the quarantine and keeps its count.
TEST_F(Release, MissingAndMismatchedBlockletsAreSkipped) {
    const Stored s = add(1);
    const Stored kept = add(2);
    Stored gone = s;
    gone.hash.digest[0] ^= 0x77;   // another prefix: not in the cluster
    Stored far = s;
    far.cluster = dun_cluster_view_get_cluster_limit(view) + 1;
    Stored mismatch = kept;
    mismatch.hash = view_test::same_prefix_other_hash(kept.hash);
    dun_blob_t *blob = blob_of({gone, far, mismatch, s});
    Error error(release(blob));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(count_of(s), -1);
    EXPECT_EQ(count_of(kept), 1);
    bool missing = false;
    bool inconsistent = false;
    for (const auto &line : log.lines()) {
        missing |= line.text.find("some blocklets were missing. Ignored.") != std::string::npos;
        inconsistent |= line.text.rfind("Inconsistency found while deleting blocklet: partial hash ", 0) == 0;
    }
    EXPECT_TRUE(missing);
    EXPECT_TRUE(inconsistent);
    EXPECT_GT(quarantine_files(), 0u);
    dun_blob_destroy(blob);
}

TEST_F(Release, ADroppedDuplicateTakesItsCopyOutOfTheIndex) {
    // The copy is the same blocklet stored again in another cluster, flagged as a copy.
    const Stored original = add(5, 4096);
    for (uint32_t i = 0; i < 14; i++) add(1000 + i, 4096);   // fills the original's cluster
    const cluster_test::Bytes data = cluster_test::random_bytes(5, 4096);
    Stored copy = original;
    copy.cluster = store(data, DUN_RELEASE_COPY);
    ASSERT_NE(copy.cluster, original.cluster);
    index_put(copy.hash, copy.cluster);
    {
        dun_cluster_t *cluster = get(original.cluster);
        const int64_t n = dun_cluster_find_blocklet(cluster, &original.hash);
        dun_cluster_update_blocklet_flags(cluster, static_cast<uint32_t>(n), DUN_RELEASE_HAS_DUPLICATES, true);
        put(cluster);
    }
    set_count(original, 2);
    set_pool_setting(DUN_SETTING_DeduplicateThreshold, 1);
    dun_blob_t *blob = blob_of({original});
    Error error(release(blob));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(count_of(original), 1);
    EXPECT_EQ(count_of(copy), -1);   // down to 0, then compacted away
    EXPECT_EQ(index_names(original.hash), std::vector<uint32_t>{original.cluster});
    EXPECT_EQ(blocklet_flags(original.cluster, original.hash) & DUN_RELEASE_HAS_DUPLICATES, 0u);
    dun_blob_destroy(blob);
}

// Chunks as the release met them.
struct ChunkLog {
    std::set<std::pair<uint64_t, uint64_t>> chunks;
    uint64_t cancel_first = ~uint64_t{0};
    uint64_t cancel_at = 0;
    static int32_t probe(void *context, uint64_t first, uint64_t count, uint64_t handled) {
        auto *self = static_cast<ChunkLog *>(context);
        self->chunks.insert({first, count});
        return first == self->cancel_first && handled == self->cancel_at ? DUN_ERROR_TERMINATING : 0;
    }
};

TEST_F(Release, AHundredThousandBlockletsGoInChunksOfTheBuffer) {
    std::vector<Stored> stored;
    for (uint32_t i = 0; i < 4; i++) stored.push_back(add(i + 1));
    for (const Stored &s : stored) set_count(s, 25000);
    std::vector<Stored> list;
    for (uint32_t i = 0; i < 100000; i++) list.push_back(stored[i % 4]);
    dun_blob_t *blob = blob_of(list);
    ChunkLog chunks;
    dun_release_set_cancel_probe(&ChunkLog::probe, &chunks);
    Error error(release(blob));
    ASSERT_FALSE(error) << error.text();
    const std::set<std::pair<uint64_t, uint64_t>> expected = {
        {0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}};
    EXPECT_EQ(chunks.chunks, expected);
    for (const Stored &s : stored) EXPECT_EQ(count_of(s), -1);
    dun_blob_destroy(blob);
}

// A hard termination in the middle of a chunk: the references the clusters still count are
// exactly those the remainder holds, forward and reverse, whichever chunk it hits.
TEST_F(Release, ACancelledReleaseKeepsEveryUnreleasedReferenceOnce) {
    set_pool_setting(DUN_SETTING_DeleteBufferSize_, 8 * DUN_RELEASE_RECORD_BYTES);
    std::vector<Stored> stored;
    for (uint32_t i = 0; i < 30; i++) stored.push_back(add(50 + i, 4096));   // two clusters and a bit
    std::vector<Stored> list = stored;
    for (uint32_t i = 0; i < 10; i++) list.push_back(stored[i * 3]);   // some twice: count 2
    for (uint32_t i = 0; i < 10; i++) set_count(stored[i * 3], 2);
    const struct {
        bool reverse;
        uint64_t chunk_first;
        uint64_t at;
    } cases[] = {{false, 8, 3}, {true, 24, 5}, {true, 0, 0}, {false, 32, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "reverse " << c.reverse << " chunk " << c.chunk_first << " at " << c.at);
        ASSERT_EQ(remainders().size(), 0u);
        dun_blob_t *blob = blob_of(list);
        ChunkLog probe;
        probe.cancel_first = c.chunk_first;
        probe.cancel_at = c.at;
        dun_release_set_cancel_probe(&ChunkLog::probe, &probe);
        Error error(release(blob, 1, false, c.reverse));
        dun_release_set_cancel_probe(nullptr, nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error.code(), 10017);
        size_t records = 0;
        auto held = remainders(&records);
        EXPECT_EQ(records, 1u);
        for (const Stored &s : stored) {
            const int64_t count = count_of(s);
            const int expected = held[{s.cluster, dun_blocklet_hash_get_prefix(&s.hash)}];
            EXPECT_EQ(count < 0 ? 0 : count, expected) << "blocklet in cluster " << s.cluster;
        }
        // Release the remainder itself to finish, as the cancelled-BLOB clean-up does.
        dun_blob_iterator_t *iterator = dun_blob_tree_iterate_cancelled(tree, DUN_BLOB_LOCK_WRITE);
        dun_blob_t *rest = nullptr;
        ASSERT_FALSE(Error(dun_blob_iterator_next(iterator, log.get(), &rest)));
        ASSERT_NE(rest, nullptr);
        EXPECT_TRUE(dun_blob_get_flag(rest, DUN_BLOB_FLAG_CANCELLED));
        error = release(rest);
        EXPECT_FALSE(error) << error.text();
        ASSERT_FALSE(Error(dun_blob_delete(rest, log.get())));
        dun_blob_destroy(rest);
        dun_blob_iterator_destroy(iterator);
        for (const Stored &s : stored) EXPECT_EQ(count_of(s), -1);
        dun_blob_destroy(blob);
        // Put the blocklets back for the next case.
        stored.clear();
        end_transaction();
        start_transaction();
        for (uint32_t i = 0; i < 30; i++) stored.push_back(add(50 + i, 4096));
        list = stored;
        for (uint32_t i = 0; i < 10; i++) list.push_back(stored[i * 3]);
        for (uint32_t i = 0; i < 10; i++) set_count(stored[i * 3], 2);
    }
}

TEST_F(Release, LowCountsGoToTheQuarantine) {
    const Stored s = add(9);
    dun_blob_t *blob = blob_of({s});
    Error error(release(blob, 2));
    ASSERT_FALSE(error) << error.text();
    bool warned = false;
    for (const auto &line : log.lines())
        warned |= line.text.rfind("Blocklet reference counts were detected as untrusted while deleting BLOB", 0) == 0;
    EXPECT_TRUE(warned);
    EXPECT_GT(quarantine_files(), 0u);
    EXPECT_GT(stat(DUN_STAT_QUARANTINE_DISK), 0);
    dun_blob_destroy(blob);
}

TEST_F(Release, AQuarantineWithoutReportsLeavesNothing) {
    dun_blob_t *blob = blob_of({});
    dun_blocklet_quarantine_t *q = nullptr;
    ASSERT_FALSE(Error(dun_blocklet_quarantine_create(pool, blob, log.get(), &q)));
    EXPECT_FALSE(dun_blocklet_quarantine_is_used(q));
    dun_blocklet_quarantine_destroy(q, log.get());
    EXPECT_EQ(quarantine_files(), 0u);
    dun_blob_destroy(blob);
}

TEST_F(Release, ReportsOfOneClusterShareItsHeaderAndHeading) {
    const Stored a = add(1);
    const Stored b = add(2);
    ASSERT_EQ(a.cluster, b.cluster);
    dun_blob_t *blob = blob_of({a, b});
    // One report, then two of the same cluster: the same files (the header attached once).
    size_t files[2] = {};
    for (int reports = 1; reports <= 2; reports++) {
        const size_t before = quarantine_files();
        dun_blocklet_quarantine_t *q = nullptr;
        ASSERT_FALSE(Error(dun_blocklet_quarantine_create(pool, blob, log.get(), &q)));
        dun_blocklet_quarantine_report(q, view, a.cluster, 0, &a.hash, "Test category", "first");
        if (reports == 2) dun_blocklet_quarantine_report(q, view, b.cluster, 1, &b.hash, "Test category", "second");
        EXPECT_TRUE(dun_blocklet_quarantine_is_used(q));
        dun_blocklet_quarantine_destroy(q, log.get());
        files[reports - 1] = quarantine_files() - before;
    }
    EXPECT_GT(files[0], 0u);
    EXPECT_EQ(files[0], files[1]);
    // The last summary: one heading, both blocklets.
    std::string summary;
    std::vector<std::string> stack{dir / "quarantine"};
    while (!stack.empty()) {
        const std::string path = stack.back();
        stack.pop_back();
        DIR *d = opendir(path.c_str());
        if (d == nullptr) continue;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = path + "/" + name;
            if (e->d_type == DT_DIR) {
                stack.push_back(full);
                continue;
            }
            FILE *f = fopen(full.c_str(), "r");
            std::string text;
            char buffer[4096];
            size_t n;
            while (f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            if (f != nullptr) fclose(f);
            if (text.find("second.\n") != std::string::npos) summary = text;
        }
        closedir(d);
    }
    const std::string heading =
        "Cluster " + std::to_string(a.cluster) + " had the following blocklets with low reference counts:\n";
    ASSERT_NE(summary.find(heading), std::string::npos) << summary;
    EXPECT_EQ(summary.find(heading, summary.find(heading) + 1), std::string::npos);
    EXPECT_NE(summary.find("  Blocklet number 0, hash "), std::string::npos);
    EXPECT_NE(summary.find(", is low: first.\n"), std::string::npos);
    dun_blob_destroy(blob);
}

TEST_F(Release, ComparesStoredBlocklets) {
    const Stored a = add(5, 4096);
    const Stored other = add(6, 4096);
    for (uint32_t i = 0; i < 13; i++) add(1000 + i, 4096);
    Stored twin = a;
    twin.cluster = store(cluster_test::random_bytes(5, 4096));
    ASSERT_NE(twin.cluster, a.cluster);
    const uint64_t pa = dun_blocklet_hash_get_prefix(&a.hash);
    const uint64_t po = dun_blocklet_hash_get_prefix(&other.hash);
    const uint32_t md5 = SG_MD5;
    for (const bool by_data : {true, false}) {
        SCOPED_TRACE(by_data);
        bool equal = false;
        // The same cluster and prefix read nothing: even a cluster that does not exist is equal.
        ASSERT_FALSE(Error(dun_compare_blocklets(md5, view, log.get(), by_data, 999999, 42, 999999, 42, &equal)));
        EXPECT_TRUE(equal);
        ASSERT_FALSE(
            Error(dun_compare_blocklets(md5, view, log.get(), by_data, a.cluster, pa, twin.cluster, pa, &equal)));
        EXPECT_TRUE(equal);
        ASSERT_FALSE(
            Error(dun_compare_blocklets(md5, view, log.get(), by_data, a.cluster, pa, other.cluster, po, &equal)));
        EXPECT_FALSE(equal);
        Error missing(dun_compare_blocklets(md5, view, log.get(), by_data, a.cluster, pa, a.cluster, pa ^ 1, &equal));
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing.code(), 6);
        EXPECT_NE(missing.text().find(by_data ? "3EDE42C1" : "62649B2E"), std::string::npos) << missing.text();
    }
    rope_t *full = rope_create("x");
    Error not_empty(dun_compare_read_blocklet(view, log.get(), a.cluster, pa, full));
    EXPECT_TRUE(not_empty);
    rope_destroy(full);
    // The BLOB tree's reader answers the same.
    dun_compare_reader_t reader;
    dun_compare_reader_init(&reader, view, true);
    bool equal = false;
    ASSERT_FALSE(Error(
        reader.reader.compare(reader.reader.context, md5, a.cluster, pa, twin.cluster, pa, log.get(), &equal)));
    EXPECT_TRUE(equal);
}

}  // namespace

namespace {

class Repair : public release_test::ReleaseFixture {
protected:
    // Fills the fill cluster with 4 KiB blocklets, `first` among them; its number.
    uint32_t fill_with(const Stored &first, uint32_t seed) {
        for (uint32_t i = 0; i < 14; i++) add(seed + i, 4096);
        return first.cluster;
    }
    void mark_corrupt(uint32_t number, const dun_blocklet_hash_t &hash) {
        dun_cluster_t *cluster = get(number);
        const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
        ASSERT_GE(n, 0);
        dun_cluster_update_blocklet_flags(cluster, static_cast<uint32_t>(n), DUN_BLOCKLET_CORRUPT, true);
        put(cluster);
    }
    bool warned(const std::string &text) {
        for (const auto &line : log.lines())
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(Repair, RewritesAnInvalidBlockletFromACopyElsewhere) {
    const Stored damaged = add(7, 4096);
    fill_with(damaged, 300);
    const uint32_t elsewhere = store(cluster_test::random_bytes(7, 4096));
    ASSERT_NE(elsewhere, damaged.cluster);
    index_put(damaged.hash, elsewhere);
    mark_corrupt(damaged.cluster, damaged.hash);
    ASSERT_FALSE(Error(dun_cluster_view_return_clusters(view, log.get())));
    int result = -1;
    Error error(dun_repair_cluster(pool, view, damaged.cluster, &result, log.get()));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(result, DUN_REPAIR_ALL);
    EXPECT_TRUE(warned("Repaired all referenced blocklets in cluster " + std::to_string(damaged.cluster) + "."));
    EXPECT_EQ(blocklet_flags(damaged.cluster, damaged.hash) & DUN_BLOCKLET_CORRUPT, 0u);
    rope_t data;
    rope_init_length(&data, 0);
    ASSERT_FALSE(Error(dun_compare_read_blocklet(view, log.get(), damaged.cluster,
                                                 dun_blocklet_hash_get_prefix(&damaged.hash), &data)));
    EXPECT_EQ(cluster_test::Bytes(data.data, data.data + data.length), cluster_test::random_bytes(7, 4096));
    rope_fini(&data);
    // Nothing is left to repair now.
    ASSERT_FALSE(Error(dun_repair_cluster(pool, view, damaged.cluster, &result, log.get())));
    EXPECT_EQ(result, DUN_REPAIR_NONE);
}

TEST_F(Repair, ACopyThatDoesNotFitIsLoggedAndItsEntryRemoved) {
    // A full cluster whose damaged blocklet lost its data (a placeholder): the copy cannot go back.
    const Stored filler = add(40, 4096);
    const uint32_t full = fill_with(filler, 400);
    const cluster_test::Bytes bytes = cluster_test::random_bytes(8, 4096);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(bytes);
    {
        dun_cluster_t *cluster = get(full);
        ASSERT_TRUE(dun_cluster_add_placeholder_blocklet(cluster, log.get(), 4096, hash.digest, false, 1));
        dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
        put(cluster);
    }
    mark_corrupt(full, hash);
    index_put(hash, full);
    const uint32_t elsewhere = store(bytes);
    ASSERT_NE(elsewhere, full);
    index_put(hash, elsewhere);
    ASSERT_FALSE(Error(dun_cluster_view_return_clusters(view, log.get())));
    int result = -1;
    Error error(dun_repair_cluster(pool, view, full, &result, log.get()));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(result, DUN_REPAIR_NONE);
    EXPECT_TRUE(warned("Failed to repair blocklet in cluster " + std::to_string(full) +
                       ". Cluster body does not have enough space. Internal reference #16CFAF7A."));
    EXPECT_EQ(index_names(hash), std::vector<uint32_t>{elsewhere});
}

}  // namespace
