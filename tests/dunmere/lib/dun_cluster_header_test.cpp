// The cluster header: its block byte for byte, the digests that name a damaged part, reference
// counts with their statistics, and the read path's checks.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::Error;
using cluster_test::Pool;

// Writes expected header blocks by hand and compares them with what the library serialises, then
// exercises reference counts, flags and reads. Single little-endian fields are put down first,
// grouped into records where needed, and a finished region is closed with its digest, so a region
// has to be complete before it is sealed. Each test makes its own pool, where statistics, states
// and captured log lines gather, which is why expected figures count from zero. The hash counter
// of the read path is the exception and is compared as a difference.
void header_test_put(Bytes *b, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; i++) (*b)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One packed record with the default widths: stored length, length, second length (2 bytes
// each), flags (4), hash (16).
void header_test_record(Bytes *b, size_t at, uint32_t stored, uint32_t length, uint32_t second, uint32_t flags,
                        const Bytes &hash) {
    // The fields take 2 + 2 + 2 + 4 + 16 = 26 bytes, so the hash starts 10 bytes in and callers
    // step from record to record by 26.
    header_test_put(b, at, stored, 2);
    header_test_put(b, at + 2, length, 2);
    header_test_put(b, at + 4, second, 2);
    header_test_put(b, at + 6, flags, 4);
    std::copy(hash.begin(), hash.end(), b->begin() + at + 10);
}

// Hashes the bytes from `from` up to but not including `to` and stores the 16-byte digest at `to`,
// directly behind what it covers. A field changed after the call leaves the digest stale.
void header_test_seal(Bytes *b, size_t from, size_t to) {
    const Bytes digest = cluster_test::md5_of(b->data() + from, to - from);
    std::copy(digest.begin(), digest.end(), b->begin() + to);
}

// A capacity-1070 cluster with a plain, a compressed and a placeholder blocklet and two
// compacted entries; the expected block is built from the layout, with OpenSSL's MD5.
TEST(ClusterHeaderBlock, GoldenBytes) {
    Pool pool;
    ASSERT_EQ(pool.block_size(), 32768u);
    cluster_test::Cluster c = pool.cluster(7);
    const Bytes plain = cluster_test::random_bytes(1, 3000);
    const Bytes text = cluster_test::text_bytes(2, 5000);
    const Bytes meta = cluster_test::random_bytes(3, 16);
    const Bytes old_a = cluster_test::random_bytes(4, 16);
    const Bytes old_b = cluster_test::random_bytes(5, 16);
    // The last arguments 1 and 2, and the 3 of the placeholder, are the reference counts expected
    // further down at offsets 168, 172 and 176.
    pool.add(c.get(), plain, 0, 1);
    pool.add(c.get(), text, 0, 2);
    ASSERT_TRUE(dun_cluster_add_placeholder_blocklet(c.get(), pool.log(), 1234, meta.data(), true, 3));
    dun_blocklet_hash_t a, b;
    dun_blocklet_hash_initialise(&a, old_a.data(), 16);
    dun_blocklet_hash_initialise(&b, old_b.data(), 16);
    dun_cluster_header_add_tail_entry(dun_cluster_get_header(c.get()), 700, 650, &a, DUN_BLOCKLET_COMPRESSED);
    dun_cluster_header_add_tail_entry(dun_cluster_get_header(c.get()), 800, 801, &b, DUN_BLOCKLET_META_DATA);
    dun_cluster_next_sequence_number(c.get());
    dun_cluster_next_sequence_number(c.get());

    // The compressed element is the LZJB block of the plain element (length word and data).
    Bytes element(4 + text.size());
    cluster_test::store_u32(element.data(), static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), element.begin() + 4);
    Bytes compressed(text.size());
    uint64_t block_length = 0;
    Error error = compress_encode(COMPRESS_LZ_JB, 2, element.data(), element.size(), compressed.data(),
                                  compressed.size(), &block_length);
    ASSERT_FALSE(error) << error.text();
    // A stored element has its own 4-byte length word in front of the compressed block, just as
    // the 3000 plain bytes are stored as 3004.
    const uint32_t compressed_stored = static_cast<uint32_t>(block_length) + 4;

    // Starting from zeros makes the comparison cover unused bytes too: the first 64, and the space
    // behind the last record, which ends at 196 + 5 * 26 = 326.
    Bytes expected(32768, 0);
    header_test_put(&expected, 64, 7, 4);
    header_test_put(&expected, 68, 3, 4);
    header_test_put(&expected, 72, 0x1234ABCD, 4);
    header_test_put(&expected, 76, 2, 4);
    header_test_put(&expected, 80, 2, 8);
    header_test_put(&expected, 88, 3004 + compressed_stored, 4);
    header_test_seal(&expected, 64, 152);
    // There is one 4-byte count per blocklet and none for compacted entries, so the start of the
    // records moves with the blocklet count: three counts end at 180, and the 16-byte digest puts
    // the records at 196.
    header_test_put(&expected, 168, 1, 4);
    header_test_put(&expected, 172, 2, 4);
    header_test_put(&expected, 176, 3, 4);
    header_test_seal(&expected, 168, 180);
    const size_t records = 196;
    header_test_record(&expected, records, 3004, 3000, 3000, DUN_BLOCKLET_INCOMPRESSIBLE, cluster_test::md5_of(plain));
    header_test_record(&expected, records + 26, compressed_stored, 5000, 5000, DUN_BLOCKLET_COMPRESSED,
                       cluster_test::md5_of(text));
    header_test_record(&expected, records + 52, 0, 1234, 0, DUN_BLOCKLET_META_DATA | DUN_BLOCKLET_CORRUPT, meta);
    // Compacted entries newest first; the compressed bit is dropped, compacted and corrupt set.
    header_test_record(&expected, records + 78, 0, 800, 801,
                       DUN_BLOCKLET_META_DATA | DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT, old_b);
    header_test_record(&expected, records + 104, 0, 700, 650, DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT, old_a);
    // The last digest covers the records and all the unused space behind them, from 196 to 32752.
    header_test_seal(&expected, records, 32768 - 16);

    const Bytes block = pool.serialise(c.get());
    ASSERT_EQ(block.size(), expected.size());
    for (size_t i = 0; i < block.size(); i++) ASSERT_EQ(block[i], expected[i]) << "byte " << i;

    // Read back: the same entries, body offsets as running sums of stored lengths (the
    // placeholder at the end shares the data end), compacted entries in their slots.
    const char *failed = nullptr;
    // The verifier and the loader take a pointer past the first 64 bytes. Success returns the
    // cluster number, here 7, and failure returns 0.
    EXPECT_EQ(dun_cluster_verify_serialised_header(pool.settings(), pool.states(), nullptr, block.data() + 64, &failed), 7u);
    cluster_test::Cluster back = pool.cluster(0, false);
    error = dun_cluster_load_header(back.get(), block.data() + 64);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_cluster_get_number(back.get()), 7u);
    EXPECT_EQ(dun_cluster_get_sequence_number(back.get()), 2u);
    EXPECT_EQ(dun_cluster_get_integrity_tag(back.get()), 0x1234ABCDu);
    EXPECT_FALSE(dun_cluster_is_modified(back.get()));
    const uint32_t offsets[] = {0, 3004, 3004 + compressed_stored};
    for (uint32_t i = 0; i < 3; i++) {
        dun_cluster_blocklet_entry_t e, f;
        dun_cluster_get_blocklet_entry(back.get(), i, &e);
        dun_cluster_get_blocklet_entry(c.get(), i, &f);
        EXPECT_EQ(e.offset, offsets[i]);
        EXPECT_EQ(e.stored_length, f.stored_length);
        EXPECT_EQ(e.flags, f.flags);
        EXPECT_EQ(e.reference_count, f.reference_count);
        EXPECT_TRUE(dun_blocklet_hash_equal(&e.hash, &f.hash));
    }
    dun_cluster_blocklet_entry_t oldest;
    // Index 0 is the oldest compacted entry although its record comes last in the block: a was
    // added first and sits at record offset 104, b at 78.
    dun_cluster_get_compacted_entry(back.get(), 0, &oldest);
    EXPECT_TRUE(dun_blocklet_hash_equal(&oldest.hash, &a));
    EXPECT_EQ(pool.serialise(back.get()), block);
}

// The three digests each name the part they cover; a summary whose counts no table holds is
// refused by name too.
TEST(ClusterHeaderBlock, VerificationNamesTheDamagedPart) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    pool.add(c.get(), cluster_test::random_bytes(1, 500));
    pool.add(c.get(), cluster_test::random_bytes(2, 600));
    const Bytes block = pool.serialise(c.get());
    // Two blocklets put the counts at 168 to 176, their digest at 176 to 192 and the records from
    // 192. The cases hit digests as well as data: 64 + 100 = 164 is in the summary digest, 168 + 9
    // = 177 in the reference digest, 184 + 8 + 30 = 222 in the second record and 32767 in the last
    // digest. Offset 20000 is unused space that the main digest still covers.
    const struct {
        size_t offset;
        const char *part;
    } cases[] = {{64 + 5, "header summary"}, {64 + 100, "header summary"}, {168 + 3, "blocklet reference"},
                 {168 + 9, "blocklet reference"}, {184 + 8 + 30, "blocklet main"}, {20000, "blocklet main"},
                 {32768 - 1, "blocklet main"}};
    for (const auto &c2 : cases) {
        Bytes damaged = block;
        damaged[c2.offset] ^= 0x40;
        const char *failed = nullptr;
        EXPECT_EQ(dun_cluster_verify_serialised_header(pool.settings(), pool.states(), nullptr, damaged.data() + 64,
                                                       &failed),
                  0u)
            << c2.offset;
        EXPECT_STREQ(failed, c2.part) << c2.offset;
    }
    Bytes crowded = block;
    // The count of 2 becomes 2000 and the summary is sealed again, so its digest matches and only
    // a check of the count itself can make the verifier name the summary.
    header_test_put(&crowded, 68, 2000, 4);
    header_test_seal(&crowded, 64, 152);
    const char *failed = nullptr;
    EXPECT_EQ(dun_cluster_verify_serialised_header(pool.settings(), pool.states(), nullptr, crowded.data() + 64, &failed),
              0u);
    EXPECT_STREQ(failed, "header summary");
}

// Takes one blocklet of 1000 bytes from count 0 to 1 and back. The data statistics count the 1000
// content bytes, the deleted and serialised ones the 1004 stored bytes. Deleted goes to -1 and
// -1004 because these fresh statistics hold no deletion for a blocklet added at count 0. The way
// down brings it back to 0, while the resurrection stays counted.
TEST(ClusterHeaderCounts, StatisticsFollowACountToAndFromZero) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(3);
    const Bytes data = cluster_test::random_bytes(8, 1000);
    pool.add(c.get(), data, 0, 0);
    dun_cluster_set_reference_count(c.get(), pool.statistics(), pool.log(), 0, 1);
    EXPECT_EQ(pool.stat(DUN_STAT_DATA_BLOCKLETS), 1);
    EXPECT_EQ(pool.stat(DUN_STAT_DATA_BYTES), 1000);
    EXPECT_EQ(pool.stat(DUN_STAT_RESURRECTED_BLOCKLETS), 1);
    EXPECT_EQ(pool.stat(DUN_STAT_DELETED_BLOCKLETS), -1);
    EXPECT_EQ(pool.stat(DUN_STAT_DELETED_BYTES), -1004);
    EXPECT_EQ(pool.stat(DUN_STAT_SERIALISED_PRE_DATA_BYTES), 1004);
    dun_statistics_operation_t operation;
    dun_statistics_operation_initialise(&operation);
    // Starting from true shows that the call itself writes false; a variable left untouched would
    // fail the check below.
    bool suspect = true;
    EXPECT_EQ(dun_cluster_decrement_references(pool.log(), c.get(), pool.statistics(), 0, 1, &operation, &suspect), 0u);
    EXPECT_FALSE(suspect);
    EXPECT_EQ(pool.stat(DUN_STAT_DATA_BLOCKLETS), 0);
    EXPECT_EQ(pool.stat(DUN_STAT_DATA_BYTES), 0);
    EXPECT_EQ(pool.stat(DUN_STAT_RESURRECTED_BLOCKLETS), 1);
    EXPECT_EQ(pool.stat(DUN_STAT_DELETED_BLOCKLETS), 0);
    EXPECT_EQ(pool.stat(DUN_STAT_DELETED_BYTES), 0);
    EXPECT_EQ(operation.unique_bytes, 1004u);
    EXPECT_EQ(operation.unique_compressed_bytes, 1004u);
    EXPECT_EQ(dun_cluster_get_modified(c.get()) & DUN_CLUSTER_MODIFIED_HEADER, DUN_CLUSTER_MODIFIED_HEADER);
}

// The highest count, 0xFFFFFFFF, is a ceiling that a blocklet does not leave. Adding 5 to
// 0xFFFFFFFE would wrap to 3 in 32 bits, but the result sticks at 0xFFFFFFFF, and after that
// neither one more reference nor taking 3 away changes it. The blocklet enters the tenure
// statistics once, with its 100 content bytes.
TEST(ClusterHeaderCounts, TenuredCountsStay) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(3);
    pool.add(c.get(), cluster_test::random_bytes(8, 100), 0, 0xFFFFFFFE);
    EXPECT_EQ(dun_cluster_increment_references(c.get(), pool.statistics(), pool.log(), 0, 5), 0xFFFFFFFFu);
    EXPECT_EQ(pool.stat(DUN_STAT_TENURE_BLOCKLETS), 1);
    EXPECT_EQ(pool.stat(DUN_STAT_TENURE_BYTES), 100);
    EXPECT_EQ(dun_cluster_increment_references(c.get(), pool.statistics(), pool.log(), 0, 1), 0xFFFFFFFFu);
    bool suspect = true;
    EXPECT_EQ(dun_cluster_decrement_references(pool.log(), c.get(), pool.statistics(), 0, 3, nullptr, &suspect),
              0xFFFFFFFFu);
    EXPECT_FALSE(suspect);
    EXPECT_EQ(pool.stat(DUN_STAT_TENURE_BLOCKLETS), 1);
}

TEST(ClusterHeaderCounts, LoweringBelowZeroDistrustsTheClusterOnce) {
    Pool pool;
    const std::string untrusted =
        "Cluster blocklet reference counts are now untrusted. It is possible data loss has already occurred and "
        "there is a risk of future data loss until a \"blocklet_references\" or \"blocklet_references_online\" "
        "verify is completed.";
    // Both clusters share one pool, so the second meets a suspect state that is already set. Its
    // blocklets are flagged all the same, but the warning is not logged again.
    for (uint32_t number : {3u, 4u}) {
        cluster_test::Cluster c = pool.cluster(number);
        pool.add(c.get(), cluster_test::random_bytes(number, 100), 0, 2);
        pool.add(c.get(), cluster_test::random_bytes(number + 10, 100), 0, 5);
        bool suspect = false;
        // Taking 3 from a count of 2 stops at 0 instead of wrapping. Both blocklets of the cluster
        // are then flagged, even the one whose count of 5 was not touched.
        EXPECT_EQ(dun_cluster_decrement_references(pool.log(), c.get(), pool.statistics(), 0, 3, nullptr, &suspect), 0u);
        EXPECT_TRUE(suspect);
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_TRUE(dun_cluster_blocklets_test_flags(dun_cluster_get_blocklets(c.get()), i, DUN_BLOCKLET_SUSPECT));
        }
        EXPECT_EQ(dun_cluster_get_reference_count(c.get(), 1), 5u);
    }
    EXPECT_EQ(dun_states_get(pool.states(), DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1);
    EXPECT_EQ(pool.captured().count(untrusted), 1u);
    EXPECT_EQ(pool.captured().level_of(untrusted), LOG_LEVEL_WARNING);
}

TEST(ClusterHeaderFlags, SettingASetBitLeavesTheHeaderClean) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(3);
    pool.add(c.get(), cluster_test::random_bytes(8, 100), DUN_BLOCKLET_SKIPPED_DEDUPE);
    // This drops whatever adding the blocklet marked, so the checks below see only the flag
    // updates: setting the bit again leaves no mark, and clearing it marks the header and nothing
    // else.
    dun_cluster_set_clean(c.get());
    dun_cluster_update_blocklet_flags(c.get(), 0, DUN_BLOCKLET_SKIPPED_DEDUPE, true);
    EXPECT_FALSE(dun_cluster_is_modified(c.get()));
    dun_cluster_update_blocklet_flags(c.get(), 0, DUN_BLOCKLET_SKIPPED_DEDUPE, false);
    EXPECT_EQ(dun_cluster_get_modified(c.get()), DUN_CLUSTER_MODIFIED_HEADER);
}

// ---------------------------------------------------------------------------------------
// Reads

TEST(ClusterHeaderReads, ACorruptStoredByteFailsAndTheNextReadFailsFast) {
    for (const bool compressible : {false, true}) {
        Pool pool;
        cluster_test::Cluster c = pool.cluster(5);
        const Bytes data = compressible ? cluster_test::text_bytes(1, 4000) : cluster_test::random_bytes(1, 4000);
        pool.add(c.get(), data);
        ASSERT_EQ(dun_cluster_blocklets_test_flags(dun_cluster_get_blocklets(c.get()), 0, DUN_BLOCKLET_COMPRESSED),
                  compressible);
        Bytes out;
        ASSERT_FALSE(Error(pool.read(c.get(), 0, &out)));
        EXPECT_EQ(out, data);
        // The body holds just this element, so byte 200 lies past its 4-byte length word. The good
        // read before does not spare the next one its hash check, because a repeat is recognised
        // only within one call.
        dun_cluster_body_get_data(dun_cluster_get_body(c.get()))[200] ^= 0x01;
        Error error = pool.read(c.get(), 0, &out);
        EXPECT_EQ(error.code(), 6) << compressible;
        EXPECT_TRUE(error.has("BLOB or blocklet data is missing or corrupt.")) << error.text();
        EXPECT_TRUE(dun_cluster_blocklets_test_flags(dun_cluster_get_blocklets(c.get()), 0, DUN_BLOCKLET_CORRUPT));
        // The blocklet is already flagged corrupt here. The code is 6 again, but the text carries
        // an internal reference by which the test tells this early refusal apart.
        error = pool.read(c.get(), 0, &out);
        EXPECT_EQ(error.code(), 6);
        EXPECT_TRUE(error.has("Internal reference #0x45AC5412.")) << error.text();
    }
}

// A repeat of the request just before is served without a second hash check; any other
// request is checked again.
TEST(ClusterHeaderReads, TheSameBlockletTwiceIsHashedOnce) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(5);
    const Bytes a = cluster_test::random_bytes(1, 2000);
    const Bytes b = cluster_test::random_bytes(2, 3000);
    pool.add(c.get(), a);
    pool.add(c.get(), b);
    std::vector<Bytes> buffers(3, Bytes(4000));
    // Only the request directly before counts as a repeat: in 0, 1, 0 the last 0 is hashed again,
    // giving 3. The second case also starts with the blocklet the first one ended on and still
    // expects a hash for it, so nothing is remembered from one call to the next.
    const struct {
        std::vector<uint32_t> order;
        uint64_t hashed;
    } cases[] = {{{0, 0}, 1}, {{0, 1, 0}, 3}, {{1, 1, 1}, 1}};
    for (const auto &c2 : cases) {
        std::vector<dun_cluster_blocklet_request_t> requests;
        for (size_t i = 0; i < c2.order.size(); i++) requests.push_back({buffers[i].data(), 4000, c2.order[i], 0, 0, 0});
        const uint64_t before = dun_cluster_header_read_hash_count();
        Error error = dun_cluster_read_blocklets(c.get(), pool.log(), trm_compress_set_all(), nullptr, requests.data(),
                                                 requests.size());
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(dun_cluster_header_read_hash_count() - before, c2.hashed);
        for (size_t i = 0; i < requests.size(); i++) {
            const Bytes &want = c2.order[i] == 0 ? a : b;
            EXPECT_EQ(requests[i].length, want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buffers[i].begin()));
        }
    }
}

TEST(ClusterHeaderReads, CompressedBlockletsOutsideTheSetArePassedThrough) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(5);
    const Bytes data = cluster_test::text_bytes(3, 6000);
    pool.add(c.get(), data);
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(c.get(), 0, &entry);
    ASSERT_TRUE(entry.flags & DUN_BLOCKLET_COMPRESSED);
    Bytes out(6000);
    dun_cluster_blocklet_request_t request = {out.data(), out.size(), 0, 0, 0, 0};
    // With LZJB taken out of the set, the read hands out the stored block as it is, without its
    // 4-byte length word, and sets request.compressed. Decompressing is then up to the caller, and
    // the result starts with the element's inner length word, hence the + 4 on the buffer size and
    // in the last comparison.
    const trm_compress_set_t without_lzjb = trm_compress_set_delete(trm_compress_set_all(), COMPRESS_LZ_JB);
    Error error = dun_cluster_read_blocklets(c.get(), pool.log(), without_lzjb, nullptr, &request, 1);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(request.compressed, 1);
    EXPECT_EQ(request.length, entry.stored_length - 4);
    EXPECT_EQ(request.flags, entry.flags);
    const uint8_t *block = dun_cluster_body_get_data(dun_cluster_get_body(c.get())) + 4;
    EXPECT_TRUE(std::equal(block, block + request.length, out.begin()));
    Bytes back(data.size() + 4);
    uint64_t length = 0;
    error = compress_decode(out.data(), request.length, back.data(), back.size(), &length);
    ASSERT_FALSE(error);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 4));
}

// A stored block that claims more bytes than any blocklet element is damaged data: the read
// fails with code 6 and flags the blocklet.
TEST(ClusterHeaderReads, ABlockClaimingMoreThanTheWorkBufferIsCorrupt) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(5);
    // The data is 1000 bytes over the pool's maximum but compresses to under 2000, so the blocklet
    // can be entered with a plausible length of 2000. Its hash is that of the full data, so the
    // size claimed inside the block is what makes the read fail, not a wrong hash.
    const Bytes huge = cluster_test::text_bytes(4, pool.maximum() + 1000);
    Bytes block(huge.size() + 64);
    uint64_t block_length = 0;
    ASSERT_FALSE(Error(compress_encode(COMPRESS_LZ_JB, 2, huge.data(), huge.size(), block.data(), block.size(),
                                       &block_length)));
    ASSERT_LT(block_length, 2000u);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(huge);
    ASSERT_TRUE(dun_cluster_add_compressed_blocklet(c.get(), nullptr, block.data(), 2000, 2000,
                                                    static_cast<uint32_t>(block_length), &hash,
                                                    DUN_BLOCKLET_COMPRESSED, 1, pool.log()));
    Bytes out;
    Error error = pool.read(c.get(), 0, &out);
    EXPECT_EQ(error.code(), 6);
    EXPECT_TRUE(error.has("Compressed blocklet in cluster 5 is corrupt.")) << error.text();
    EXPECT_TRUE(dun_cluster_blocklets_test_flags(dun_cluster_get_blocklets(c.get()), 0, DUN_BLOCKLET_CORRUPT));
}

}  // namespace
