// The cluster object: where data goes and in which form, when a cluster may take more, loading
// headers, and the property that every change keeps the cluster sound and its data readable.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::Error;
using cluster_test::Pool;

// Two hashes that differ only in their last byte share the first 8 bytes, and that alone makes the
// cluster refuse the second. Blocklets can be looked up by prefix alone, so two entries with one
// prefix could not be told apart.
TEST(ClusterAdd, AHashPrefixAlreadyHeldIsRefusedWithRoomLeft) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    const Bytes data = cluster_test::random_bytes(1, 100);
    Bytes digest = cluster_test::md5_of(data);
    dun_blocklet_hash_t first, twin;
    dun_blocklet_hash_initialise(&first, digest.data(), 16);
    digest[15] ^= 0xFF;   // same first 8 bytes, another hash
    dun_blocklet_hash_initialise(&twin, digest.data(), 16);
    ASSERT_TRUE(dun_cluster_add_blocklet(c.get(), nullptr, DUN_CLUSTER_OWN_COMPRESSION, data.data(), 100, 100, &first,
                                         0, 1, nullptr));
    // The question and the add itself must give the same answer, so a caller who asks first is not
    // surprised by a later refusal.
    EXPECT_FALSE(dun_cluster_can_take_blocklet(c.get(), &twin, 100));
    EXPECT_FALSE(dun_cluster_add_blocklet(c.get(), nullptr, DUN_CLUSTER_OWN_COMPRESSION, data.data(), 100, 100, &twin,
                                          0, 1, nullptr));
    // A refusal does not mean the cluster is full: one blocklet of 100 bytes is held, and a
    // blocklet with another prefix could still go in.
    EXPECT_FALSE(dun_cluster_is_full(c.get()));
    EXPECT_EQ(dun_cluster_get_blocklet_count(c.get()), 1u);
    // The lookup by hash compares more than the prefix. The twin shares its prefix with entry 0
    // and must still come back as -1, not as a false match.
    EXPECT_EQ(dun_cluster_find_blocklet(c.get(), &twin), -1);
    EXPECT_EQ(dun_cluster_find_blocklet(c.get(), &first), 0);
}

// One row of the table: what the pool and the caller ask for, and the entry flags and stored form
// that must result. The data is 5000 bytes in each case, so the expected lengths below are fixed
// numbers.
struct FormCase {
    const char *name;
    int64_t own_compression;   // the pool's CompressionFunction
    bool compressible;
    uint32_t flags;
    uint32_t expected_flags;
    bool stored_plain;
};
class ClusterAddForm : public ::testing::TestWithParam<FormCase> {};

// Checks the entry, the raw body bytes, the statistics and the read path for the same blocklet. A
// wrong choice between plain and compressed then shows up even if reading happens to return the
// right data.
TEST_P(ClusterAddForm, DecidesPlainOrCompressed) {
    const FormCase &c = GetParam();
    Pool pool;
    pool.set(DUN_SETTING_CompressionFunction, c.own_compression);
    cluster_test::Cluster cluster = pool.cluster();
    const Bytes data = c.compressible ? cluster_test::text_bytes(1, 5000) : cluster_test::random_bytes(1, 5000);
    pool.add(cluster.get(), data, c.flags, 1, COMPRESS_LZ_JB, true);
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster.get(), 0, &entry);
    EXPECT_EQ(entry.flags, c.expected_flags);
    const uint8_t *body = dun_cluster_body_get_data(dun_cluster_get_body(cluster.get()));
    if (c.stored_plain) {
        // A plain blocklet is stored as a 4-byte length followed by the data as it came: 4 + 5000
        // = 5004. The compression counter stays at 0 even when compression was tried and did not
        // pay.
        EXPECT_EQ(entry.stored_length, 5004u);
        EXPECT_EQ(cluster_test::load_u32(body), 5000u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), body + 4));
        EXPECT_EQ(pool.stat(DUN_STAT_COMPRESS_BLOCKLETS), 0);
    } else {
        // A compressed blocklet must be smaller than its plain form, or storing it that way gains
        // nothing. Its first word is 0xFFFFFFFF where a plain one has its length, which is how the
        // two forms differ in the body.
        EXPECT_LT(entry.stored_length, 5004u);
        EXPECT_EQ(cluster_test::load_u32(body), 0xFFFFFFFFu);
        EXPECT_EQ(pool.stat(DUN_STAT_COMPRESS_BLOCKLETS), 1);
        EXPECT_EQ(pool.stat(DUN_STAT_COMPRESS_OUTPUT_BYTES), entry.stored_length);
    }
    // The cluster holds a single blocklet, so the body length and the byte statistic must both
    // equal that entry's stored length, prefix word included.
    EXPECT_EQ(dun_cluster_get_body_length(cluster.get()), entry.stored_length);
    EXPECT_EQ(pool.stat(DUN_STAT_SERIALISED_POST_DATA_BYTES), entry.stored_length);
    EXPECT_EQ(dun_cluster_get_modified(cluster.get()), DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
    Bytes out;
    ASSERT_FALSE(Error(pool.read(cluster.get(), 0, &out)));
    EXPECT_EQ(out, data);
}

// The third and fourth rows use text that would compress well, so only the flags passed in can
// keep it plain, and those flags must survive in the entry. The last row has compression off in
// the pool: the data is plain with no flag, because nothing was tried and nothing was skipped on
// request.
INSTANTIATE_TEST_SUITE_P(
    Table, ClusterAddForm,
    ::testing::Values(FormCase{"compressible", 7, true, 0, DUN_BLOCKLET_COMPRESSED, false},
                      FormCase{"incompressible", 7, false, 0, DUN_BLOCKLET_INCOMPRESSIBLE, true},
                      FormCase{"known_incompressible", 7, true, DUN_BLOCKLET_INCOMPRESSIBLE,
                               DUN_BLOCKLET_INCOMPRESSIBLE, true},
                      FormCase{"skipped_compression", 7, true, DUN_BLOCKLET_SKIPPED_COMPRESSION,
                               DUN_BLOCKLET_SKIPPED_COMPRESSION, true},
                      FormCase{"pool_without_compression", 0, true, 0, 0, true}),
    [](const ::testing::TestParamInfo<FormCase> &info) { return std::string(info.param.name); });

// A placeholder records a hash and the corrupt flag but has no bytes in the body. The first
// blocklet ends at 4 + 100 = 104, so the placeholder and the blocklet after it both have offset
// 104, and the data ends at 104 + 104 = 208. Code that walks the entries must therefore accept
// equal offsets.
TEST(ClusterAdd, APlaceholderTakesNoSpace) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    pool.add(c.get(), cluster_test::random_bytes(1, 100));
    const Bytes hash = cluster_test::random_bytes(2, 16);
    ASSERT_TRUE(dun_cluster_add_placeholder_blocklet(c.get(), pool.log(), 4000, hash.data(), false, 1));
    pool.add(c.get(), cluster_test::random_bytes(3, 100));
    dun_cluster_blocklet_entry_t placeholder, next;
    dun_cluster_get_blocklet_entry(c.get(), 1, &placeholder);
    dun_cluster_get_blocklet_entry(c.get(), 2, &next);
    EXPECT_EQ(placeholder.offset, 104u);
    EXPECT_EQ(placeholder.stored_length, 0u);
    EXPECT_EQ(placeholder.flags, uint32_t{DUN_BLOCKLET_CORRUPT});
    EXPECT_EQ(next.offset, 104u);
    EXPECT_EQ(dun_cluster_get_data_end(c.get()), 208u);
    EXPECT_EQ(dun_cluster_get_corrupt_count(c.get()), 1u);
    // Three blocklets are far below the count that stops reuse, as the next test shows, so here it
    // is the corrupt entry that rules the cluster out.
    EXPECT_FALSE(dun_cluster_is_reusable(c.get()));
}

// With the defaults a pool made with compression holds 1070 blocklets; 717 leave fewer than
// 354 slots free, so the cluster is not reused, unless compaction would free enough of them.
TEST(ClusterReuse, SevenHundredSeventeenBlockletsSkipReuse) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    // 716 blocklets leave 1070 - 716 = 354 slots, exactly the number needed, so this is the last
    // count at which the cluster is still reused. The 16-byte blocklets keep the body nearly
    // empty, so the slots decide and not the space.
    for (uint32_t i = 0; i < 716; i++) pool.add(c.get(), cluster_test::random_bytes(i, 16), DUN_BLOCKLET_SKIPPED_COMPRESSION);
    EXPECT_TRUE(dun_cluster_is_reusable(c.get()));
    EXPECT_FALSE(dun_cluster_flags_test(dun_cluster_get_flags(c.get()), DUN_CLUSTER_FLAG_SKIP_REUSE, true));
    pool.add(c.get(), cluster_test::random_bytes(716, 16), DUN_BLOCKLET_SKIPPED_COMPRESSION);
    EXPECT_FALSE(dun_cluster_is_reusable(c.get()));
    const uint8_t flags = dun_cluster_get_flags(c.get());
    EXPECT_EQ(flags, DUN_CLUSTER_FLAG_SKIP_REUSE | DUN_CLUSTER_FLAG_SKIPPED_COMPRESSION);
    // Dropping blocklet 5 to no references means compaction could free its slot: 353 free slots
    // plus 1 gives 354 again, and the cluster becomes reusable without having been compacted yet.
    dun_cluster_set_reference_count(c.get(), nullptr, nullptr, 5, 0);
    EXPECT_TRUE(dun_cluster_is_reusable(c.get()));
    // Not while compaction is disabled.
    dun_states_set(pool.states(), DUN_STATES_COMPACT_DISABLED, 1);
    EXPECT_FALSE(dun_cluster_is_reusable(c.get()));
}

// While the reference-count rebuild runs, blocklets it marked do not count as free room.
TEST(ClusterReuse, MarkedBlockletsAreSuspectWhileTheRebuildRuns) {
    // Starts from the boundary of the previous test: 717 blocklets with one unreferenced, reusable
    // only thanks to that one slot. Any doubt about the counts therefore flips the result.
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    for (uint32_t i = 0; i < 717; i++) pool.add(c.get(), cluster_test::random_bytes(i, 16), DUN_BLOCKLET_SKIPPED_COMPRESSION);
    dun_cluster_set_reference_count(c.get(), nullptr, nullptr, 5, 0);
    // The mark is put on blocklet 0, while the slot to be gained belongs to blocklet 5. One marked
    // entry is enough to make the counts of the whole cluster suspect, but only in the rebuilding
    // phase, so nothing changes until the phase is set below.
    dun_cluster_update_blocklet_flags(c.get(), 0, DUN_BLOCKLET_REBUILT, true);
    EXPECT_FALSE(dun_cluster_references_suspect(c.get()));
    EXPECT_TRUE(dun_cluster_is_reusable(c.get()));
    dun_states_set(pool.states(), DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_REBUILDING);
    EXPECT_TRUE(dun_cluster_references_suspect(c.get()));
    EXPECT_FALSE(dun_cluster_is_reusable(c.get()));
    EXPECT_TRUE(dun_cluster_flags_test(dun_cluster_get_flags(c.get()), DUN_CLUSTER_FLAG_RCVOL | DUN_CLUSTER_FLAG_SKIP_REUSE,
                                       true));
}

// All but the third blocklet have a count of 0, yet only the first is listed: an entry marked not
// listed or suspect stays out even without references. The array belongs to the caller, who has to
// destroy it.
TEST(ClusterLists, UnreferencedHashesLeaveOutTheUnlisted) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    const Bytes kept = cluster_test::random_bytes(1, 50);
    pool.add(c.get(), kept, 0, 0);
    pool.add(c.get(), cluster_test::random_bytes(2, 50), DUN_BLOCKLET_NOT_LISTED, 0);
    pool.add(c.get(), cluster_test::random_bytes(3, 50), 0, 1);
    pool.add(c.get(), cluster_test::random_bytes(4, 50), DUN_BLOCKLET_SUSPECT, 0);
    array_t *hashes = dun_cluster_list_unreferenced_hashes(c.get());
    ASSERT_EQ(array_get_length(hashes), 1u);
    const dun_blocklet_hash_t expected = cluster_test::hash_of(kept);
    EXPECT_TRUE(dun_blocklet_hash_equal(static_cast<const dun_blocklet_hash_t *>(array_get_element(hashes, 0)), &expected));
    array_destroy(hashes);
}

// With nothing to report the result is an empty array, which the caller still has to destroy.
TEST(ClusterLists, AClusterWithEveryBlockletReferencedListsNothing) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    pool.add(c.get(), cluster_test::random_bytes(1, 50), 0, 1);
    pool.add(c.get(), cluster_test::random_bytes(2, 50), 0, 3);
    array_t *hashes = dun_cluster_list_unreferenced_hashes(c.get());
    EXPECT_EQ(array_get_length(hashes), 0u);
    array_destroy(hashes);
}

// Quarantining a cluster adds two attachments to the event: 00 is the whole header block with its
// description in a text file, and 01 is the body. The header must be stored in a form that still
// verifies, so the damaged cluster can be examined later.
TEST(ClusterQuarantine, AttachesTheHeaderBlockAndThePaddedBody) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(13);
    pool.add(c.get(), cluster_test::random_bytes(1, 700));
    kestran::test::TempDir dir("cluster-quarantine");
    trm_quarantine_t *manager = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_create(pool.log(), (dir / "quarantine").c_str(), 1 << 20,
                                             TRM_QUARANTINE_EVENTS_UNLIMITED, &manager)));
    trm_quarantine_event_t *event = nullptr;
    ASSERT_FALSE(Error(trm_quarantine_event_create(manager, pool.log(), "damaged cluster", &event)));
    ASSERT_FALSE(Error(dun_cluster_quarantine(c.get(), event, pool.log(), "original")));
    const std::string attached = trm_file_path_get(&event->directory);
    // A file that cannot be opened reads as empty, so a missing attachment fails the size checks.
    // That is why the block size is asserted before its bytes are indexed.
    const auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const Bytes block = read(attached + "00-attach.dat");
    ASSERT_EQ(block.size(), pool.block_size());
    // The serialised header starts 64 bytes into the block, after a stretch that is zero here. The
    // same offset is used wherever a header is verified or loaded in these tests.
    EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 64, [](uint8_t b) { return b == 0; }));
    const char *failed = nullptr;
    // A successful check returns the number of the cluster the header belongs to, here the 13 it
    // was made with.
    EXPECT_EQ(dun_cluster_verify_serialised_header(pool.settings(), pool.states(), nullptr, block.data() + 64, &failed),
              13u);
    const Bytes txt = read(attached + "00-attach.txt");
    EXPECT_NE(std::string(txt.begin(), txt.end()).find("original cluster header 13"), std::string::npos);
    // The blocklet takes 4 + 700 = 704 bytes, and padding to a multiple of 512 makes the attached
    // body 1024 bytes.
    EXPECT_EQ(read(attached + "01-attach.dat").size(), 1024u);
    // The event was created from the manager, so it is closed first and the manager destroyed
    // after it.
    trm_quarantine_event_close(event, pool.log(), nullptr);
    trm_quarantine_destroy(manager);
}

// Recomputes the digest over the 88 header bytes from 64 to 151 and puts it in the 16 bytes right
// behind them, at 152. A test that edits a field in that range needs this, or the load could fail
// on the digest and never reach the rule under test.
void cluster_test_reseal(Bytes *block) {
    const Bytes digest = cluster_test::md5_of(block->data() + 64, 88);
    std::copy(digest.begin(), digest.end(), block->begin() + 152);
}

// The body length a header gives: 0 is the data end rounded up; too small for the blocklets or
// more than a body holds is damaged data.
TEST(ClusterLoad, TheBodyLengthOfTheSummary) {
    const struct {
        uint32_t length;
        uint64_t loaded;   // 0: refused with code 6
        const char *text;
    } cases[] = {
        {0, 1024, nullptr},
        {1000, 0,
         "Body for cluster 11 is not large enough for the blocklets in the header. Expected 1004 bytes, but it has "
         "1000 bytes."},
        {0xFFFFFFFF, 0, nullptr},
    };
    // The single blocklet needs 4 + 1000 = 1004 bytes. A length of 0 is accepted and becomes 1024,
    // the next multiple of 512; 1000 is 4 bytes short and refused; 0xFFFFFFFF is far beyond the
    // body capacity.
    Pool pool;
    cluster_test::Cluster c = pool.cluster(11);
    pool.add(c.get(), cluster_test::random_bytes(1, 1000));
    const Bytes written = pool.serialise(c.get());
    for (const auto &k : cases) {
        // Each case edits a fresh copy of the good block, so damage from one case does not carry
        // over to the next.
        Bytes block = written;
        cluster_test::put_u32(&block, 64 + 24, k.length);
        cluster_test_reseal(&block);
        // The cluster to load into starts empty and without a body. Its number comes from the
        // header, which is why the expected error text names cluster 11.
        cluster_test::Cluster back = pool.cluster(0, false);
        Error error = dun_cluster_load_header(back.get(), block.data() + 64);
        if (k.loaded != 0) {
            ASSERT_FALSE(error) << error.text();
            EXPECT_EQ(dun_cluster_get_body_length(back.get()), k.loaded);
            EXPECT_EQ(dun_cluster_get_stored_body_size(back.get()), k.loaded);
            continue;
        }
        EXPECT_EQ(error.code(), 6) << k.length;
        if (k.text != nullptr) {
            EXPECT_TRUE(error.has(k.text)) << error.text();
        }
        // A refused header must leave nothing half loaded: the cluster still has no blocklets.
        EXPECT_EQ(dun_cluster_get_blocklet_count(back.get()), 0u);
    }
}

// A header whose digests are good but whose records break the rules every written header
// keeps is damaged data, never a reason to stop the process.
TEST(ClusterLoad, RecordsNoWriterMakesAreCorrupt) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(11);
    pool.add(c.get(), cluster_test::random_bytes(1, 1000));
    pool.add(c.get(), cluster_test::random_bytes(2, 1000));
    const Bytes block = pool.serialise(c.get());
    // Records are 26 bytes each and start at 192 in the block. In each record the hash begins at
    // byte 10, so 26 + 10 is the hash of the second record.
    const size_t records = 184 + 8;
    struct Damage {
        const char *name;
        size_t offset;   // from the first record
        std::vector<uint8_t> bytes;
    };
    // The first case copies the 8-byte hash prefix of record one over that of record two, which
    // gives the duplicate prefix that adding a blocklet refuses. The other three change bytes at
    // the start of the first record, ahead of its hash.
    const Damage cases[] = {
        {"same_prefix", 26 + 10, Bytes(block.begin() + records + 10, block.begin() + records + 18)},
        {"too_long", 2, {0x00, 0x90}},
        {"stored_not_length", 0, {0x00, 0x01}},
        {"compacted_in_main", 6, {0x00, 0x04, 0x00, 0x00}},
    };
    for (const Damage &d : cases) {
        Bytes damaged = block;
        std::copy(d.bytes.begin(), d.bytes.end(), damaged.begin() + records + d.offset);
        // The last 16 bytes of the block are a digest over everything from the first record up to
        // them. It is recomputed so that the damage is no longer visible to a digest check.
        const Bytes seal = cluster_test::md5_of(damaged.data() + records, damaged.size() - 16 - records);
        std::copy(seal.begin(), seal.end(), damaged.end() - 16);
        const char *failed = nullptr;
        // The header has to pass verification first. Otherwise the refusal below would only prove
        // that a bad digest is noticed, not that the load checks the records themselves.
        ASSERT_EQ(dun_cluster_verify_serialised_header(pool.settings(), pool.states(), nullptr, damaged.data() + 64,
                                                       &failed),
                  11u)
            << d.name << " " << failed;
        cluster_test::Cluster back = pool.cluster(0, false);
        Error error = dun_cluster_load_header(back.get(), damaged.data() + 64);
        EXPECT_EQ(error.code(), 6) << d.name;
        EXPECT_EQ(dun_cluster_get_blocklet_count(back.get()), 0u) << d.name;
    }
}

// Once the body is taken, the cluster can no longer write it, so the body and rewrite marks must
// go while the header mark stays. The caller owns the body from then on, and the cluster must
// still pass the full check without one.
TEST(ClusterBody, TakingTheBodyLeavesAHeaderChange) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    pool.add(c.get(), cluster_test::random_bytes(1, 100));
    dun_cluster_set_modified(c.get(), DUN_CLUSTER_MODIFIED_REWRITE);
    cluster_test::Body body(dun_cluster_take_body(c.get()));
    EXPECT_FALSE(dun_cluster_is_complete(c.get()));
    EXPECT_EQ(dun_cluster_get_modified(c.get()), DUN_CLUSTER_MODIFIED_HEADER);
    dun_cluster_check(c.get(), DUN_CLUSTER_CHECK_FULL);
}

// One blocklet of 100 bytes ends at 104, so the written body grows to 512 with 408 bytes of 0xFE
// behind the data. The cluster's own body length has to follow, so that it agrees with what was
// written.
TEST(ClusterBody, PaddingFillsToTheTransferUnit) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    pool.add(c.get(), cluster_test::random_bytes(1, 100));
    const Bytes body = pool.written_body(c.get());
    ASSERT_EQ(body.size(), 512u);
    EXPECT_EQ(dun_cluster_get_body_length(c.get()), 512u);
    EXPECT_TRUE(std::all_of(body.begin() + 104, body.end(), [](uint8_t b) { return b == 0xFE; }));
}

TEST(ClusterBody, CapacityAndIndexSettings) {
    Pool pool;
    EXPECT_EQ(dun_cluster_body_size(pool.settings()), 8388608u);
    // Sizes are rounded down to a multiple of 512 but never below one unit: 300 would round to 0
    // and becomes 512, while 5000 becomes 9 * 512 = 4608.
    pool.set(DUN_SETTING_ClusterBodySize, 300);
    EXPECT_EQ(dun_cluster_body_size(pool.settings()), 512u);
    pool.set(DUN_SETTING_ClusterBodySize, 5000);
    EXPECT_EQ(dun_cluster_body_size(pool.settings()), 4608u);
    // Index mode 0 turns the index off whatever the rest says. With mode 1 it is off only for
    // cache mode 2 at frequency 1; the same cache mode at frequency 2 turns it on again.
    const struct {
        int64_t index_mode;
        int64_t cache_mode;
        int64_t frequency;
        bool enabled;
    } cases[] = {{0, 1, 1, false}, {0, 2, 4, false}, {1, 0, 1, true}, {1, 1, 1, true}, {1, 2, 1, false},
                 {1, 2, 2, true}};
    for (const auto &c : cases) {
        pool.set(DUN_SETTING_ClusterCacheIndexMode, c.index_mode);
        pool.set(DUN_SETTING_IndexCacheMode, c.cache_mode);
        pool.set(DUN_SETTING_BlockletIndexFrequency, c.frequency);
        EXPECT_EQ(dun_cluster_cache_index_enabled(pool.settings()), c.enabled)
            << c.index_mode << " " << c.cache_mode << " " << c.frequency;
    }
}

// The data buffer must start at a multiple of 512, both after creation and after growing. Asking
// for the size it already has must not move it, so pointers into the buffer stay usable in that
// case.
TEST(ClusterBody, ResizingToTheSameSizeKeepsTheBuffer) {
    dun_cluster_body_t *raw = nullptr;
    Error error = dun_cluster_body_create(nullptr, "4DFCFB7A", 4096, &raw);
    ASSERT_FALSE(error);
    cluster_test::Body body(raw);
    uint8_t *data = dun_cluster_body_get_data(raw);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 512, 0u);
    error = dun_cluster_body_resize(raw, nullptr, "4DFCFB7A", 4096);
    EXPECT_FALSE(error);
    EXPECT_EQ(dun_cluster_body_get_data(raw), data);
    data[4000] = 0x5A;
    error = dun_cluster_body_resize(raw, nullptr, "4DFCFB7A", 8192);
    ASSERT_FALSE(error);
    // The pointer is fetched again because growing may move the buffer, which would leave the old
    // one dangling. The byte written before the resize must still be there.
    EXPECT_EQ(dun_cluster_body_get_data(raw)[4000], 0x5A);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dun_cluster_body_get_data(raw)) % 512, 0u);
}

// ---------------------------------------------------------------------------------------
// Property: seeded adds, count changes, compactions, truncations, repairs and round trips
// through header block and body keep the full check passing and every referenced blocklet
// readable byte for byte.

struct ModelBlocklet {
    Bytes data;
    uint32_t count;
};

// Runs random operations on one cluster and mirrors each in a plain map, then compares the two
// after every step. The map is keyed by hash prefix, which works because a cluster never holds the
// same prefix twice. The generator is seeded, so a failing seed can be run again with the same
// choices.
class ClusterProperty {
public:
    explicit ClusterProperty(uint32_t seed) : pool_(Pool::small()), random_(seed), cluster_(pool_->cluster(21)) {}

    void run(int steps) {
        for (int step = 0; step < steps; step++) {
            // Adds get three of the eight choices, so the cluster tends to have blocklets for the
            // other operations to work on.
            switch (random_() % 8) {
            case 0:
            case 1:
            case 2: add(); break;
            case 3: change_count(); break;
            case 4: compact(); break;
            case 5: truncate(); break;
            case 6: repair(); break;
            case 7: round_trip(); break;
            }
            check(step);
            // A failed ASSERT in a helper only leaves that helper, so the loop looks for failures
            // itself and stops at the first bad step. Going on would only report later damage that
            // follows from it.
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    void add() {
        // Lengths run from 1 to the pool's maximum, never 0. Kind 0 is random data, kind 1 is text
        // that may be compressed, and kind 2 is text that the caller asks to keep uncompressed.
        const uint32_t length = 1 + random_() % pool_->maximum();
        const uint32_t kind = random_() % 3;
        Bytes data = kind == 0 ? cluster_test::random_bytes(random_(), length) : cluster_test::text_bytes(random_(), length);
        const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
        const uint32_t count = 1 + random_() % 3;
        const uint32_t flags = kind == 2 ? uint32_t{DUN_BLOCKLET_SKIPPED_COMPRESSION} : 0u;
        // A refusal is normal here, either for lack of room or because the same short data was
        // drawn twice. The model must then stay as it is, or the new count would overwrite that of
        // the blocklet already held.
        if (!dun_cluster_add_blocklet(cluster_.get(), pool_->statistics(), DUN_CLUSTER_OWN_COMPRESSION, data.data(),
                                      length, length, &hash, flags, count, pool_->log())) {
            return;
        }
        model_[dun_blocklet_hash_get_prefix(&hash)] = {std::move(data), count};
    }

    // An entry of the cluster picked at random, or -1.
    int64_t pick() {
        const uint32_t count = dun_cluster_get_blocklet_count(cluster_.get());
        // The empty cluster is handled first because a remainder by 0 is undefined.
        return count == 0 ? -1 : static_cast<int64_t>(random_() % count);
    }

    ModelBlocklet &model_of(uint32_t n) {
        // A blocklet in the cluster that the model does not know makes at() throw, so a mismatch
        // cannot pass unnoticed as a new empty entry.
        return model_.at(dun_cluster_blocklets_get_hash_prefix(dun_cluster_get_blocklets(cluster_.get()), n));
    }

    void change_count() {
        const int64_t n = pick();
        if (n < 0) return;
        ModelBlocklet &m = model_of(static_cast<uint32_t>(n));
        // Adds one or two references, or takes one away. The model takes over the returned count,
        // and the check after the step compares it with the count the cluster stores. A blocklet
        // at 0 can gain references again as long as no compaction has removed it, but it is never
        // decremented below 0.
        if (random_() % 2 == 0) {
            m.count = dun_cluster_increment_references(cluster_.get(), pool_->statistics(), pool_->log(),
                                                       static_cast<uint32_t>(n), 1 + random_() % 2);
        } else if (m.count > 0) {
            bool suspect = false;
            m.count = dun_cluster_decrement_references(pool_->log(), cluster_.get(), pool_->statistics(),
                                                       static_cast<uint32_t>(n), 1, nullptr, &suspect);
            EXPECT_FALSE(suspect);
        }
    }

    // Compaction and truncation both drop the blocklets without references, so the model has to
    // drop them too, or the final count comparison would fail. Erasing returns the next iterator,
    // which keeps the loop valid.
    void forget_unreferenced() {
        for (auto it = model_.begin(); it != model_.end();) it = it->second.count == 0 ? model_.erase(it) : std::next(it);
    }

    void compact() {
        uint64_t freed = 0;
        Error error = dun_cluster_compact(cluster_.get(), pool_->statistics(), &freed, pool_->log());
        ASSERT_FALSE(error) << error.text();
        forget_unreferenced();
    }

    // Truncation runs on the header alone; the body file is then cut to the new length.
    void truncate() {
        Bytes block = pool_->serialise(cluster_.get());
        Bytes body = pool_->written_body(cluster_.get());
        Error error;
        // The header is loaded into a second cluster without a body. If truncation is not
        // possible, the function returns with the blocklets of the real cluster and the model
        // untouched.
        cluster_test::Cluster incomplete = pool_->cluster(0, false);
        error = dun_cluster_load_header(incomplete.get(), block.data() + 64);
        ASSERT_FALSE(error) << error.text();
        if (!dun_cluster_can_truncate(incomplete.get())) return;
        error = dun_cluster_truncate(incomplete.get(), pool_->statistics(), nullptr, pool_->log());
        ASSERT_FALSE(error);
        const uint64_t length = dun_cluster_get_truncated_length(incomplete.get());
        // After truncation the last blocklet left must end exactly at the new length, with no
        // unused bytes behind it.
        EXPECT_EQ(length, dun_cluster_get_data_end(incomplete.get()));
        // The body is cut to whole 512-byte units, so a length of 1004 keeps 1024 bytes. The
        // header is then serialised again, because the earlier block still describes the blocklets
        // that were removed.
        body.resize((length + 511) / 512 * 512);
        block = pool_->serialise(incomplete.get());
        cluster_ = pool_->reload(block, body, false, &error);
        ASSERT_FALSE(error) << error.text();
        forget_unreferenced();
    }

    void repair() {
        const int64_t n = pick();
        if (n < 0) return;
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(cluster_.get(), static_cast<uint32_t>(n), &entry);
        // An unreferenced blocklet may be picked as well. Its data is still in the model, because
        // entries are forgotten only when the cluster drops them.
        const ModelBlocklet &m = model_of(static_cast<uint32_t>(n));
        // Flips one bit in the last stored byte, directly in the body. This needs a stored length
        // above 0, which holds because this class never adds placeholders. The read must then fail
        // with code 6, which shows that the damage is noticed before the repair is tried.
        dun_cluster_body_get_data(dun_cluster_get_body(cluster_.get()))[entry.offset + entry.stored_length - 1] ^= 0x10;
        Bytes out;
        EXPECT_EQ(Error(pool_->read(cluster_.get(), static_cast<uint32_t>(n), &out)).code(), 6);
        int64_t repaired_at = -1;
        bool repaired = false;
        // The repair finds the entry by its hash and gets the original bytes from the model. The
        // check after the step reads the blocklet back, so a repair that only claims success is
        // caught.
        dun_cluster_repair_blocklet_by_hash(cluster_.get(), pool_->log(), &repaired_at, &entry.hash, m.data.data(),
                                            static_cast<uint32_t>(m.data.size()), &repaired);
        EXPECT_TRUE(repaired);
        EXPECT_GE(repaired_at, 0);
    }

    void round_trip() {
        const Bytes block = pool_->serialise(cluster_.get());
        const Bytes body = pool_->written_body(cluster_.get());
        Error error;
        // The cluster in use is replaced by the reloaded one, so the steps that follow work on
        // what was written. Nothing is forgotten in the model: entries with count 0 must survive
        // the trip as well.
        cluster_ = pool_->reload(block, body, false, &error);
        ASSERT_FALSE(error) << error.text();
        error = dun_cluster_verify(cluster_.get(), pool_->log(), nullptr, true);
        EXPECT_FALSE(error) << error.text();
    }

    void check(int step) {
        // Runs the cluster's own consistency check first, then compares from the model's side:
        // each known blocklet must be found with the right count, and those with references must
        // read back byte for byte.
        dun_cluster_check(cluster_.get(), DUN_CLUSTER_CHECK_FULL);
        size_t referenced = 0;
        for (const auto &[prefix, m] : model_) {
            const int64_t n = dun_cluster_find_hash_prefix(cluster_.get(), prefix);
            ASSERT_GE(n, 0) << "step " << step;
            EXPECT_EQ(dun_cluster_get_reference_count(cluster_.get(), static_cast<uint32_t>(n)), m.count) << "step " << step;
            if (m.count == 0) continue;
            referenced++;
            Bytes out;
            Error error = pool_->read(cluster_.get(), static_cast<uint32_t>(n), &out);
            ASSERT_FALSE(error) << "step " << step << ": " << error.text();
            ASSERT_EQ(out, m.data) << "step " << step;
        }
        // The loop above only proves that nothing is missing. Equal totals also prove that the
        // cluster holds no entry the model has forgotten.
        EXPECT_EQ(dun_cluster_get_blocklet_count(cluster_.get()), model_.size()) << "step " << step;
        (void)referenced;
    }

    // The order of these members matters: the cluster is made from the pool, so the pool must come
    // first, and members are destroyed in reverse, so the cluster goes before the pool.
    std::unique_ptr<Pool> pool_;
    std::mt19937 random_;
    cluster_test::Cluster cluster_;
    std::map<uint64_t, ModelBlocklet> model_;
};

// Six seeds with 150 steps each give 900 checked steps, each seed on its own pool and cluster. The
// run stops at the first failing seed and names it.
TEST(ClusterProperty, EveryChangeKeepsTheClusterSoundAndReadable) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
        ClusterProperty property(seed);
        property.run(150);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;
    }
}

}  // namespace
