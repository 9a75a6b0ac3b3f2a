// Deleting BLOB references on a real pool, each case by every route (a local transaction, the
// local session handle, DeleteBLOB): counted deletes within one record and across two, amounts
// above the count, missing and tenured tags, delete-all, compaction switched off; the space a
// deleted BLOB gives back and a kept BLOB that shares its blocklets; the statistics a delete cut
// by a hard termination leaves; DeleteBLOB requests the server must refuse.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_cluster_flags.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_verify.h"
#include "tests/dunmere/lib/delete_blob_fixture.h"

namespace delete_blob_test {
namespace {

// Every case of the table runs once per route against the same pool. The routes don't meet each
// other's tags, because each case draws a new one from the running seed.
constexpr Route kRoutes[] = {Route::Transaction, Route::Handle, Route::Wire};

// The helpers work on the open pool directly, through its BLOB tree, states, settings and cluster
// view. A test can so set up a condition, or look at a result, without relying on the delete it
// checks.
class DeleteBlob : public DeleteBlobFixture {
protected:
    // Sum of the tag's references (0 when it is gone).
    uint64_t references(const dun_blob_tag_t &tag) {
        bool found = false;
        uint64_t sum = 0;
        uint64_t length = 0;
        uint32_t flags = 0;
        uint32_t unique = 0;
        uint32_t lowest = 0;
        uint32_t highest = 0;
        uint64_t address = 0;
        // A missing tag has to come back as found being false and not as an error, since any error
        // fails the test here. Only found and sum are used; the other outputs are there because
        // the call takes them.
        Error error(dun_blob_tree_query_blob(dun_dunmere_get_blob_tree(pool), tag.bytes, DUN_BLOB_LOCK_READ, log.get(),
                                             &found, &sum, &length, &flags, &unique, &lowest, &highest, &address));
        EXPECT_FALSE(error) << error.text();
        return found ? sum : 0;
    }
    // Sets a flag on the tag's (only) record.
    void flag_record(const dun_blob_tag_t &tag, uint32_t flag) {
        dun_blob_t *blob = nullptr;
        Error found(dun_blob_tree_find_blob(dun_dunmere_get_blob_tree(pool), tag.bytes, DUN_BLOB_LOCK_UNLOCKED, false,
                                           DUN_BLOB_TREE_COMPLETE, log.get(), nullptr, &blob));
        ASSERT_FALSE(found) << found.text();
        ASSERT_NE(blob, nullptr);
        Error saved(dun_blob_store_flag(blob, log.get(), flag, true));
        // EXPECT and not ASSERT, so that a failed save still reaches the destroy below; the BLOB
        // object found above is this helper's to free.
        EXPECT_FALSE(saved) << saved.text();
        dun_blob_destroy(blob);
    }
    void set_state(uint32_t id, int64_t value) { dun_states_set(dun_dunmere_get_states(pool), id, value); }
    void set_setting(uint64_t id, int64_t value) {
        // The pool hands out its settings as const, so the cast is what lets a test change them
        // while the pool is open. A value stays in force for the cases that follow until it is set
        // again.
        dun_settings_set_integer(const_cast<dun_settings_t *>(dun_dunmere_get_settings(pool)), id, value);
    }
    // Cluster flags of the clusters a stored BLOB used, as the cluster table keeps them.
    bool every_cluster_flagged(const StoreResult &stored, uint8_t flag) {
        // Starts true and can only turn false, so one cluster without the flag decides the answer.
        // An empty list, or one holding nothing but zeros, gives true.
        bool all = true;
        // The view comes from the transaction, so the transaction stays open for the whole walk,
        // and each cluster fetched from the view is released before finish.
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        for (uint32_t number : stored.clusters) {
            if (number == 0) continue;
            dun_cluster_t *cluster = nullptr;
            Error got(dun_cluster_view_get_cluster(view, log.get(), number, 0, &cluster));
            EXPECT_FALSE(got) << got.text();
            if (cluster == nullptr) continue;
            all = all && (dun_cluster_get_flags(cluster) & flag) != 0;
            Error released(dun_cluster_view_release_cluster(view, cluster, 0));
            EXPECT_FALSE(released) << released.text();
        }
        finish(transaction);
        return all;
    }
};

// Builds the expected counts for a deleted BLOB. The tests expect -1 for each blocklet after a
// delete that compacted, and 0 after one that did not, where the blocklets are still listed but
// nothing refers to them.
std::vector<int64_t> filled(size_t n, int64_t value) { return std::vector<int64_t>(n, value); }

TEST_F(DeleteBlob, TableByEveryRoute) {
    ParsedStream stream;
    // This one stream is stored again under many tags, so its blocklet counts keep growing from
    // case to case. That is why the cases using it compare with counts taken just before the
    // delete and not with fixed numbers.
    parse_random(&stream, 48 * 1024, 3);
    // Seven cases take one seed each: the first route uses 101 to 107, the second 108 to 114, the
    // third 115 to 121. A new case must advance the seed too, or it would add references to the
    // tag of the case before it.
    uint64_t seed = 100;
    for (Route route : kRoutes) {
        SCOPED_TRACE(route_name(route));
        {
            SCOPED_TRACE("stored 5 times in one record, delete 2: count 3, no cluster count moves");
            const StoreResult stored = store_stream(stream, options(5), ++seed);
            const dun_blob_tag_t tag = tag_for(seed);
            const std::vector<int64_t> before = blocklet_counts(stream, stored);
            Deleted d = remove(route, request_for(tag, 2));
            ASSERT_FALSE(d.error) << d.error.text();
            // 5 - 2 leaves 3 in the same record. The clusters count what a record holds, and let
            // go of it only when the whole record goes, so the blocklet counts must equal those
            // taken before.
            EXPECT_EQ(record_counts(tag), std::vector<uint32_t>{3});
            EXPECT_EQ(blocklet_counts(stream, stored), before);
            // The statistics count the data once per deleted reference: 2 times 49152 bytes is
            // 98304, although no blocklet was released.
            EXPECT_EQ(d.statistics.input_bytes, 2 * stream.data.size());
        }
        {
            SCOPED_TRACE("two records of 2 (the first flagged References required), delete 3");
            const StoreResult first = store_stream(stream, options(2), ++seed);
            const dun_blob_tag_t tag = tag_for(seed);
            // The flag has to be set between the stores. It keeps the next two from joining the
            // first record, so they form a second one; without it the tag would have a single
            // record of 4.
            flag_record(tag, DUN_BLOB_FLAG_REFERENCES_REQUIRED);
            store_stream(stream, options(), seed);
            store_stream(stream, options(), seed);
            ASSERT_EQ(record_counts(tag), (std::vector<uint32_t>{2, 2}));
            // Taken once both records exist, so the counts include the references of both.
            const std::vector<int64_t> shared = blocklet_counts(stream, first);
            // The delete has to cross records: 3 uses up one record of 2 and takes 1 from the
            // other, which leaves a single record of 1.
            Deleted d = remove(route, request_for(tag, 3));
            ASSERT_FALSE(d.error) << d.error.text();
            EXPECT_EQ(record_counts(tag), std::vector<uint32_t>{1});
            // The removed record's two references left every blocklet; the kept one's stay.
            std::vector<int64_t> expected = shared;
            for (int64_t &c : expected) c -= 2;
            EXPECT_EQ(blocklet_counts(stream, first), expected);
            EXPECT_EQ(d.statistics.input_bytes, 3 * stream.data.size());
        }
        {
            SCOPED_TRACE("amount above the count: 8, nothing changed");
            const StoreResult stored = store_stream(stream, options(2), ++seed);
            const dun_blob_tag_t tag = tag_for(seed);
            const std::vector<int64_t> before = blocklet_counts(stream, stored);
            // 3 is one more than the tag has. The request is refused as a whole: the two
            // references that do exist are not taken off first, as the record and blocklet checks
            // below show.
            Deleted d = remove(route, request_for(tag, 3));
            EXPECT_EQ(d.error.code(), DUN_ERROR_BAD_VALUE) << d.error.text();
            EXPECT_NE(d.error.text().find("The delete reference count argument is higher than the BLOB reference "
                                          "count."),
                      std::string::npos);
            EXPECT_EQ(record_counts(tag), std::vector<uint32_t>{2});
            EXPECT_EQ(blocklet_counts(stream, stored), before);
        }
        {
            SCOPED_TRACE("missing tag: 5 with the not-found entry, both forms");
            const dun_blob_tag_t tag = tag_for(++seed);
            char text[DUN_BLOB_TAG_TEXT_SIZE];
            dun_blob_tag_to_ascii(&tag, text);
            // Amount 1 is the counted form and 0 the delete-all form. Deleting everything of a tag
            // that does not exist is an error as well, not an empty success.
            for (uint32_t amount : {1u, 0u}) {
                Deleted d = remove(route, request_for(tag, amount));
                EXPECT_EQ(d.error.code(), DUN_ERROR_BLOB_NOT_FOUND) << d.error.text();
                EXPECT_NE(d.error.text().find(std::string("BLOB ") + text + " is not in the dunmere."),
                          std::string::npos)
                    << d.error.text();
            }
        }
        {
            SCOPED_TRACE("tenure threshold 3 and three stores: success, the BLOB untouched");
            set_setting(DUN_SETTING_BLOBTenureThreshold_, 3);
            const StoreResult stored = store_stream(stream, options(), ++seed);
            store_stream(stream, options(), seed);
            store_stream(stream, options(), seed);
            const dun_blob_tag_t tag = tag_for(seed);
            const std::vector<int64_t> before = blocklet_counts(stream, stored);
            Deleted d = remove(route, request_for(tag, 1));
            // Put back before the checks, and needed by the cases after this one: the delete-all
            // below works on a BLOB of 3 references, which would reach a threshold of 3 and be
            // left alone.
            set_setting(DUN_SETTING_BLOBTenureThreshold_, 0xFFFFFFFF);
            ASSERT_FALSE(d.error) << d.error.text();
            EXPECT_EQ(record_counts(tag), std::vector<uint32_t>{3});
            EXPECT_EQ(blocklet_counts(stream, stored), before);
        }
        {
            SCOPED_TRACE("delete-all (amount 0 on the wire)");
            ParsedStream unique;
            // Data of its own, unlike the shared stream: no other BLOB holds these blocklets, so
            // deleting the tag must leave none of them behind. The same seed makes the data and
            // the tag.
            parse_random(&unique, 32 * 1024, ++seed);
            const StoreResult stored = store_stream(unique, options(3), seed);
            const dun_blob_tag_t tag = tag_for(seed);
            const int64_t blobs = stat(DUN_STAT_INPUT_BLOBS);
            Deleted d = remove(route, request_for(tag, 0));
            ASSERT_FALSE(d.error) << d.error.text();
            EXPECT_TRUE(record_counts(tag).empty());
            // The figure counts references and not records: one record of 3 lowers it by 3.
            EXPECT_EQ(stat(DUN_STAT_INPUT_BLOBS), blobs - 3);
            // The expected length comes from the same query, so this compares only the values:
            // each blocklet of the BLOB has to be reported as -1.
            EXPECT_EQ(blocklet_counts(unique, stored), filled(blocklet_counts(unique, stored).size(), -1));
            EXPECT_EQ(d.statistics.input_bytes, 3 * unique.data.size());
        }
        {
            SCOPED_TRACE("compaction disabled: 17, but accepted with no-compact, which leaves the clusters flagged");
            ParsedStream unique;
            parse_random(&unique, 32 * 1024, ++seed);
            const StoreResult stored = store_stream(unique, options(), seed);
            const dun_blob_tag_t tag = tag_for(seed);
            set_state(DUN_STATES_COMPACT_DISABLED, 1);
            // The refusal must come before anything is changed, because the second delete below
            // needs the record still there with its one reference.
            Deleted refused = remove(route, request_for(tag, 1));
            EXPECT_EQ(refused.error.code(), DUN_ERROR_AGAIN) << refused.error.text();
            EXPECT_EQ(record_counts(tag), std::vector<uint32_t>{1});
            Deleted d = remove(route, request_for(tag, 1, true));
            // Switched back on at once, since the next route runs the same table on this pool and
            // its deletes are expected to compact.
            set_state(DUN_STATES_COMPACT_DISABLED, 0);
            ASSERT_FALSE(d.error) << d.error.text();
            EXPECT_TRUE(record_counts(tag).empty());
            // 0 and not -1 as in the delete-all case: the references are gone, but without
            // compaction the blocklets stay listed in their clusters. The flag checked next marks
            // those clusters as passed over.
            EXPECT_EQ(blocklet_counts(unique, stored), filled(blocklet_counts(unique, stored).size(), 0));
            EXPECT_TRUE(every_cluster_flagged(stored, DUN_CLUSTER_FLAG_SKIPPED_COMPACTION));
        }
    }
}

// Deleting the only reference of unique data takes exactly its share off the input statistics
// and compacts its clusters at once; a BLOB that shares blocklets with it still reads back.
TEST_F(DeleteBlob, TheOnlyReferenceOfUniqueDataGivesItsSpaceBack) {
    ParsedStream gone;
    parse_random(&gone, 1 << 20, 41);
    ParsedStream kept;
    // The kept BLOB is the first 256 KiB of the other plus 128 KiB of new random data. It is
    // stored second, so the shared part lies in clusters the deleted BLOB filled, the ones
    // measured below.
    kept.data.assign(gone.data.begin(), gone.data.begin() + (256 << 10));
    const std::vector<uint8_t> tail = kestran::test::sample_random(128 << 10, 42);
    kept.data.insert(kept.data.end(), tail.begin(), tail.end());
    parse(&kept);
    const StoreResult stored = store_stream(gone, options(), 1);
    store_stream(kept, options(), 2);
    ASSERT_NO_FATAL_FAILURE(reopen_all());   // the bodies are on disk
    const uint64_t disk_before = cluster_body_test::body_bytes(root, stored.clusters);
    const int64_t bytes = stat(DUN_STAT_INPUT_BYTES);
    const int64_t blocklets = stat(DUN_STAT_INPUT_BLOCKLETS);
    const int64_t blobs = stat(DUN_STAT_INPUT_BLOBS);
    Deleted d = remove(Route::Transaction, request_for(tag_for(1), 1));
    ASSERT_FALSE(d.error) << d.error.text();
    // The input figures fall by the full 1 MiB and by every blocklet of the deleted BLOB, the
    // shared ones included, because they count what was stored under a tag and not what the disk
    // holds.
    EXPECT_EQ(stat(DUN_STAT_INPUT_BYTES), bytes - static_cast<int64_t>(gone.data.size()));
    EXPECT_EQ(stat(DUN_STAT_INPUT_BLOCKLETS), blocklets - static_cast<int64_t>(gone.blocklets.size()));
    EXPECT_EQ(stat(DUN_STAT_INPUT_BLOBS), blobs - 1);
    ASSERT_NO_FATAL_FAILURE(reopen_all());
    // Measured after a second reopen, so both sizes are of bodies written out. 768 of the 1024 KiB
    // belonged to the deleted BLOB alone; the check asks for 512 KiB back, which leaves room for
    // the blocklet that straddles the end of the shared part.
    const uint64_t disk_after = cluster_body_test::body_bytes(root, stored.clusters);
    // Three quarters of its data was its own; random data does not compress.
    EXPECT_LE(disk_after, disk_before - (gone.data.size() / 2))
        << "before " << disk_before << " after " << disk_after;
    EXPECT_EQ(read_back(2), kept.data);
}

// Cancels the release at a chunk's first blocklet and a count of its records handled, as a hard
// termination does there.
struct CancelAt {
    uint64_t chunk_first = 0;
    uint64_t handled = 0;
    int32_t code = DUN_ERROR_TERMINATING;
    // Returns 0 to let the release go on, or the code it should stop with. Both numbers must
    // match, so {4, 2} lets the chunk starting at blocklet 0 pass and stops in the one starting at
    // 4, once two of its records are handled.
    static int32_t probe(void *context, uint64_t first, uint64_t, uint64_t handled) {
        const auto *at = static_cast<const CancelAt *>(context);
        return first == at->chunk_first && handled == at->handled ? at->code : 0;
    }
};

// A delete cut in its release by a hard termination, or by a disk that filled, removes the
// record and keeps the unreleased blocklets in a remainder record, which the next open gives
// back. Once it has, the statistics of what the pool stores are what they were before the BLOB
// was stored: none of its references stays counted or is taken off twice (the pool closed
// cleanly, so the open recounts nothing).
TEST_F(DeleteBlob, ADeleteCutInItsReleaseLeavesNoReferenceCounted) {
    constexpr size_t kBytes = 128 * 1024;
    const std::vector<uint32_t> figures = {
        DUN_STAT_INPUT_BYTES,    DUN_STAT_INPUT_BLOCKLETS, DUN_STAT_INPUT_BLOBS,
        DUN_STAT_FILTERED_BLOBS, DUN_STAT_DATA_BYTES,      DUN_STAT_DATA_BLOCKLETS,
        DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
        dun_statistics_size_to_id(kBytes)};
    std::vector<int64_t> before;
    // Read before the first store of this test, since the end of the test compares with the pool
    // as it was without these BLOBs.
    for (uint32_t id : figures) before.push_back(stat(id));
    // Rows that give only two numbers for the cut keep the default code, a hard termination. The
    // last two rows repeat the first two cuts with a full disk.
    const struct {
        const char *name;
        uint32_t references;
        uint32_t amount;   // 0: delete-all
        CancelAt at;
    } cases[] = {
        {"a counted delete of a record of 2, cut in its second chunk", 2, 2, {4, 2}},
        {"a delete-all of a record of 3, cut at its first blocklet", 3, 0, {0, 0}},
        {"a counted delete of a record of 2 that finds the disk full in its second chunk", 2, 2,
         {4, 2, DUN_ERROR_NO_SPACE}},
        {"a delete-all of a record of 3 that finds the disk full at its first blocklet", 3, 0,
         {0, 0, DUN_ERROR_NO_SPACE}},
    };
    std::list<ParsedStream> streams;   // not copied: their blocklets point into their data
    std::vector<StoreResult> stored;
    uint64_t seed = 60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ParsedStream &unique = streams.emplace_back();
        parse_random(&unique, kBytes, ++seed);
        // With chunks of 4, more than 8 blocklets means the second chunk is a full one and a third
        // follows. The cut at {4, 2} then has released, half-handled and untouched blocklets to
        // deal with.
        ASSERT_GT(unique.blocklets.size(), 8u);
        stored.push_back(store_stream(unique, options(c.references), seed));
        const dun_blob_tag_t tag = tag_for(seed);
        // This is what makes the second chunk start at blocklet 4; another buffer size would need
        // other cut positions in the table, or the probe would not match and the delete would run
        // through.
        set_setting(DUN_SETTING_DeleteBufferSize_, 4 * DUN_RELEASE_RECORD_BYTES);   // chunks of 4 blocklets
        // A copy that can be passed as a non-const context. The probe reads it through the
        // pointer, so it has to live until the probe is taken out again.
        CancelAt at = c.at;
        dun_release_set_cancel_probe(&CancelAt::probe, &at);
        Deleted d = remove(Route::Transaction, request_for(tag, c.amount));
        // Taken out before anything else releases blocklets: the reopen below gives the remainders
        // back, and a probe still in place could cut that release too.
        dun_release_set_cancel_probe(nullptr, nullptr);
        // The caller gets the cut's code although the tag is already gone, as the next check
        // shows. An error from the delete here does not mean that nothing was deleted.
        EXPECT_EQ(d.error.code(), c.at.code) << d.error.text();
        EXPECT_TRUE(record_counts(tag).empty());
    }
    // Proves that the cuts left something to do. Without this check the test would also pass if
    // the deletes had released everything themselves.
    EXPECT_TRUE(dun_verify_has_uncommitted(pool, log.get())) << "no remainder record";
    ASSERT_NO_FATAL_FAILURE(reopen_all());
    EXPECT_FALSE(dun_verify_has_uncommitted(pool, log.get())) << "the open did not give the remainders back";
    // The streams and the store results were added in the same order, one of each per case, so
    // walking both side by side pairs each stream with its own result.
    auto result = stored.begin();
    for (const ParsedStream &unique : streams) {
        const std::vector<int64_t> counts = blocklet_counts(unique, *result++);
        EXPECT_EQ(counts, filled(counts.size(), -1));
    }
    for (size_t i = 0; i < figures.size(); ++i) {
        char name[DUN_STATISTICS_NAME_SIZE] = "?";
        dun_statistics_format_name(figures[i], name);
        EXPECT_EQ(stat(figures[i]), before[i]) << name;
    }
}

// The files under the pool's quarantine directory, by path.
std::vector<std::string> quarantine_files(const std::string &root) {
    std::vector<std::string> files;
    std::error_code ignored;
    // With an error code the iterator does not throw when the directory is missing; it comes out
    // as the end and the list is empty, which the test relies on before its delete. The root has
    // to end in a slash, as the name is simply appended.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root + "quarantine", ignored)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

// A blocklet whose count was lowered while the pool was closed goes to the quarantine as one
// event with its summary, and the delete still completes.
TEST_F(DeleteBlob, ACountLoweredOfflineIsQuarantined) {
    ParsedStream stream;
    parse_random(&stream, 64 * 1024, 21);
    const StoreResult stored = store_stream(stream, options(), 3);
    ASSERT_FALSE(stored.clusters.empty());
    {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *cluster = nullptr;
        Error got(dun_cluster_view_get_cluster(view, log.get(), stored.clusters[0], 0, &cluster));
        ASSERT_FALSE(got) << got.text();
        // The index is signed, and negative when the hash is not in the cluster, so it is checked
        // before it is cast to unsigned below.
        const int64_t n = dun_cluster_find_blocklet(cluster, &stream.blocklets[0].hash);
        ASSERT_GE(n, 0);
        // The BLOB still holds a reference to this blocklet while its count now says 0, so the
        // delete will try to take off a reference the cluster no longer has.
        dun_cluster_set_reference_count(cluster, dun_dunmere_get_statistics(pool), log.get(),
                                        static_cast<uint32_t>(n), 0);
        Error released(dun_cluster_view_release_cluster(view, cluster, 1));
        ASSERT_FALSE(released) << released.text();
        finish(transaction);
    }
    // The delete has to meet the lowered count as read from disk. The check after it shows that
    // opening the pool quarantines nothing, so whatever is found later comes from the delete.
    ASSERT_NO_FATAL_FAILURE(reopen_all());
    ASSERT_TRUE(quarantine_files(root).empty());
    Deleted d = remove(Route::Transaction, request_for(tag_for(3), 1));
    ASSERT_FALSE(d.error) << d.error.text();
    EXPECT_TRUE(record_counts(tag_for(3)).empty());
    // One event: one directory of attachments, one of them named "Summary".
    std::vector<std::string> events;
    bool summary = false;
    // Files are grouped by the directory they lie in, so several attachments of one event count
    // once. The summary is recognised by the word in a file's contents, not by its path.
    for (const std::string &file : quarantine_files(root)) {
        const std::string event = std::filesystem::path(file).parent_path().string();
        if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
        summary = summary || kestran::test::read_file(file).find("Summary") != std::string::npos;
    }
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(summary);
}

// ---------------------------------------------------------------------------------------
// DeleteBLOB requests the server refuses: logged, the connection dropped, nothing changed.

std::string be32(uint32_t value) {
    std::string bytes(4, '\0');
    // Most significant byte first, with shifts of 24, 16, 8 and 0: 1 becomes 00 00 00 01. Dropping
    // the first byte, as a case below does, leaves 00 00 01, which is wrong only in its length.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (3 - i)));
    return bytes;
}

TEST_F(DeleteBlob, MalformedRequestsDropTheConnection) {
    ParsedStream stream;
    parse_random(&stream, 16 * 1024, 5);
    store_stream(stream, options(2), 7);
    const dun_blob_tag_t tag = tag_for(7);
    // Built with an explicit length, because a tag is raw bytes and may contain zeros that would
    // end a C string early.
    const std::string tag_bytes(reinterpret_cast<const char *>(tag.bytes), tag.length);
    struct Case {
        const char *name;
        std::string tag;
        std::string amount;
        const char *logged;
    } cases[] = {
        {"tag one byte short", tag_bytes.substr(1), be32(1), "The server received a malformed tag."},
        {"amount of 3 bytes", tag_bytes, be32(1).substr(1), "Error retrieving reference count."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, since the server drops the connection of a request it refuses.
        kestran::test::TransactionPair pair;
        transaction_t *client = pair.client.get();
        dunmere_test::CapturedLog server_log;
        int served = -1;
        // The server's side runs in a thread of its own while this one plays the client, and
        // writes to its own log, so the message looked for below can only come from this request.
        std::thread server([&] { served = dun_trans_delete_blob_server(pair.server.get(), server_log.get(), local_); });
        // The fields go out under the numbers 0 to 4, closed by the end marker. Between the cases
        // only fields 1 and 2 differ, and in each case just one of them is malformed.
        ASSERT_TRUE(dun_trans_write_text(client, 0, "DeleteBLOB"));
        ASSERT_TRUE(dun_trans_write_text(client, 1, c.tag));
        ASSERT_TRUE(dun_trans_write_text(client, 2, c.amount));
        ASSERT_TRUE(dun_trans_write_text(client, 3, "No"));
        ASSERT_TRUE(dun_trans_write_text(client, 4, "Yes"));
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(client)));
        // Joined before the result and the log are read: served is a plain int written by the
        // server's thread, and the join is what makes reading it here well defined.
        server.join();
        EXPECT_EQ(served, 2);
        EXPECT_EQ(server_log.level_of(c.logged), LOG_LEVEL_SEVERE);
        EXPECT_EQ(references(tag), 2u);
    }
}

}  // namespace
}  // namespace delete_blob_test
