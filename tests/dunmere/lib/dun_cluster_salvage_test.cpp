// Cluster verification, salvage and header reconstruction: what a damaged or lost body or header
// turns into, and that damage never stops the process.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::Error;
using cluster_test::Pool;

// Damages a cluster's header block or body in a known place and checks what loading, verification
// or reconstruction makes of it. A test builds a cluster, takes its written form with
// salvage_test_write(), changes some bytes, and brings it back through the pool's reload() or
// salvage_test_reconstruct(). Elements lie one after another as a four-byte word and its data, and
// 0xFE pads the body to a multiple of 512, so the byte offsets in the tests are sums of element
// sizes. Blocklets known from the header keep their reference counts, while those found only in
// the body get this value.
constexpr uint32_t kTenured = 0xFFFFFFFF;   // BlockletTenureThreshold_ by default

// A written cluster: its header block and its padded body.
struct Written {
    Bytes block;
    Bytes body;
};

Written salvage_test_write(const Pool &pool, dun_cluster_t *c) {
    Written w;
    w.body = pool.written_body(c);
    w.block = pool.serialise(c);
    return w;
}

// A meta-data blocklet of two records, one of them a repeat: it stands for 100 BLOB bytes.
Bytes salvage_test_meta_data() {
    const Bytes first = cluster_test::random_bytes(40, 100);
    const Bytes again = cluster_test::random_bytes(41, 50);
    dun_meta_data_t a, b;
    dun_meta_data_initialise(&a, 3, 1, 0, 0, first.data(), first.size());
    dun_meta_data_initialise(&b, 3, 1, 1, 0, again.data(), again.size());
    // Each record takes 19 bytes ahead of its data: 19 + 100 = 119 for the first and 19 + 50 = 69
    // for the second, 188 in all.
    Bytes out(19 + 100 + 19 + 50);
    dun_meta_data_serialise(&a, out.data(), 119);
    dun_meta_data_serialise(&b, out.data() + 119, 69);
    return out;
}

// Starts from an empty cluster numbered 0 and passes the real number separately, so whatever the
// result holds was found in the body. Statistics are optional.
cluster_test::Cluster salvage_test_reconstruct(const Pool &pool, uint32_t number, const Bytes &body,
                                               dun_statistics_t *statistics = nullptr) {
    cluster_test::Cluster c = pool.cluster(0, false);
    Error error = dun_cluster_reconstruct_header(pool.log(), number, Pool::make_body(body), c.get(), statistics);
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(error) << error.text();
    return c;
}

TEST(ClusterSalvage, ABodyOfPaddingLeavesPlaceholdersForTheReferencedBlocklets) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    // The reference counts 2, 0 and 1 differ so that the test can tell which entries survive. The
    // unreferenced middle one is dropped, not turned into a placeholder.
    pool.add(c.get(), cluster_test::random_bytes(1, 1000), 0, 2);
    pool.add(c.get(), cluster_test::random_bytes(2, 1000), 0, 0);
    pool.add(c.get(), cluster_test::random_bytes(3, 1000), 0, 1);
    const Written w = salvage_test_write(pool, c.get());
    Error error;
    // Three elements of 1004 bytes make 3012, padded to 3072. The 4096 bytes given here disagree
    // with the header, and repair is allowed.
    cluster_test::Cluster back = pool.reload(w.block, Bytes(4096, 0xFE), true, &error);
    ASSERT_FALSE(error) << error.text();
    ASSERT_EQ(dun_cluster_get_blocklet_count(back.get()), 2u);
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_TRUE(dun_cluster_blocklets_is_placeholder(dun_cluster_get_blocklets(back.get()), i));
    }
    // Placeholders keep the header's order and counts: the old entries 0 and 2 are now 0 and 1.
    EXPECT_EQ(dun_cluster_get_reference_count(back.get(), 0), 2u);
    EXPECT_EQ(dun_cluster_get_reference_count(back.get(), 1), 1u);
    EXPECT_EQ(dun_cluster_get_body_length(back.get()), 0u);
    EXPECT_TRUE(dun_cluster_is_verified(back.get()));
    EXPECT_EQ(dun_cluster_get_modified(back.get()) & 22, 22);
    EXPECT_TRUE(pool.captured().has("Cluster 9 contains corrupt data, cluster body size 4096, cluster header expected "
                                    "body size 3072, cluster header blocklet count 3."));
    EXPECT_TRUE(pool.captured().has("Cluster 9 has been successfully verified, cluster body size 0, blocklet count 2. "
                                    "Cluster contains 2 corrupt blocklets."));

    // Without a header nothing names the lost blocklets, so the same padding yields an empty
    // cluster and no placeholders.
    cluster_test::Cluster rebuilt = salvage_test_reconstruct(pool, 9, Bytes(4096, 0xFE));
    EXPECT_EQ(dun_cluster_get_blocklet_count(rebuilt.get()), 0u);
    EXPECT_TRUE(pool.captured().has("Cluster header 9 was reconstructed. Cluster contains 0 blocklets."));
}

// The element whose data no longer matches its hash is found again under its new hash, as an
// added, tenured, reconstructed blocklet; the old entry becomes a placeholder.
TEST(ClusterSalvage, AFlippedByteBecomesAnAddedBlockletAndAPlaceholder) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    const Bytes a = cluster_test::random_bytes(1, 1000);
    Bytes b = cluster_test::random_bytes(2, 1000);
    const Bytes d = cluster_test::text_bytes(3, 3000);
    pool.add(c.get(), a, 0, 1);
    pool.add(c.get(), b, 0, 2);
    pool.add(c.get(), d, 0, 3);
    const Written w = salvage_test_write(pool, c.get());
    Error error;
    // Loaded intact and without repair. The damage is done in memory afterwards, so it is the
    // verification that has to find it.
    cluster_test::Cluster back = pool.reload(w.block, w.body, false, &error);
    ASSERT_FALSE(error) << error.text();
    // The first element ends at 1004, its successor's word takes 4 bytes, and so this is byte 10
    // of the second blocklet's data.
    dun_cluster_body_get_data(dun_cluster_get_body(back.get()))[1004 + 4 + 10] ^= 0x80;
    // The local copy gets the same flip, so that its hash and bytes are those the salvage should
    // find.
    b[10] ^= 0x80;

    error = dun_cluster_verify(back.get(), pool.log(), nullptr, true);
    // A repairing verification still reports the damage as an error, and yet leaves the cluster
    // marked as verified.
    EXPECT_EQ(error.code(), 6);
    EXPECT_TRUE(error.has("No data for blocklet. Internal reference #D2DC47A0.")) << error.text();
    EXPECT_TRUE(dun_cluster_is_verified(back.get()));
    // Three entries stand for elements in the body, in body order, and the placeholder for the
    // lost original follows them.
    ASSERT_EQ(dun_cluster_get_blocklet_count(back.get()), 4u);
    dun_cluster_blocklet_entry_t e[4];
    for (uint32_t i = 0; i < 4; i++) dun_cluster_get_blocklet_entry(back.get(), i, &e[i]);
    EXPECT_EQ(e[0].reference_count, 1u);
    EXPECT_EQ(e[0].flags, uint32_t{DUN_BLOCKLET_INCOMPRESSIBLE});
    const dun_blocklet_hash_t flipped = cluster_test::hash_of(b);
    EXPECT_TRUE(dun_blocklet_hash_equal(&e[1].hash, &flipped));
    // The flipped data has no known references, so it is tenured and does not inherit the count of
    // 2.
    EXPECT_EQ(e[1].reference_count, kTenured);
    EXPECT_EQ(e[1].flags, uint32_t{DUN_BLOCKLET_RECONSTRUCTED});
    EXPECT_EQ(e[2].reference_count, 3u);
    EXPECT_EQ(e[2].flags, uint32_t{DUN_BLOCKLET_COMPRESSED});
    // The placeholder has no data but keeps the two references and the old flag, with the corrupt
    // flag added.
    EXPECT_EQ(e[3].stored_length, 0u);
    EXPECT_EQ(e[3].reference_count, 2u);
    EXPECT_EQ(e[3].flags, uint32_t{DUN_BLOCKLET_INCOMPRESSIBLE | DUN_BLOCKLET_CORRUPT});
    Bytes out;
    ASSERT_FALSE(Error(pool.read(back.get(), 1, &out)));
    EXPECT_EQ(out, b);
    ASSERT_FALSE(Error(pool.read(back.get(), 2, &out)));
    EXPECT_EQ(out, d);
    EXPECT_TRUE(dun_cluster_take_new_corruption(back.get()));
}

// With the header lost, every element of an intact body is found, tenured and marked
// reconstructed; a meta-data blocklet stands for the bytes of its records that are not repeats.
TEST(ClusterSalvage, ALostHeaderIsRebuiltFromTheBody) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    // One element of each sort: plain, compressed, meta-data and very short. The loops below tell
    // them apart by index.
    const std::vector<Bytes> data = {cluster_test::random_bytes(1, 1000), cluster_test::text_bytes(2, 4000),
                                     salvage_test_meta_data(), cluster_test::random_bytes(4, 7)};
    for (const Bytes &d : data) pool.add(c.get(), d);
    const Written w = salvage_test_write(pool, c.get());
    // Only the body is used; the header block in w plays no part.
    cluster_test::Cluster rebuilt = salvage_test_reconstruct(pool, 9, w.body, pool.statistics());
    ASSERT_EQ(dun_cluster_get_blocklet_count(rebuilt.get()), 4u);
    EXPECT_TRUE(pool.captured().has("Cluster header 9 was reconstructed. Cluster contains 4 blocklets."));
    EXPECT_EQ(pool.stat(DUN_STAT_TENURE_BLOCKLETS), 4);
    for (uint32_t i = 0; i < 4; i++) {
        dun_cluster_blocklet_entry_t e;
        dun_cluster_get_blocklet_entry(rebuilt.get(), i, &e);
        EXPECT_EQ(e.reference_count, kTenured);
        EXPECT_TRUE(e.flags & DUN_BLOCKLET_RECONSTRUCTED);
        EXPECT_EQ((e.flags & DUN_BLOCKLET_COMPRESSED) != 0, i == 1) << i;
        EXPECT_EQ((e.flags & DUN_BLOCKLET_META_DATA) != 0, i == 2) << i;
        // The meta-data blocklet is 188 bytes long, but its second length is 100, from its first
        // record alone. For the others it is the data's own size.
        EXPECT_EQ(e.second_length, i == 2 ? 100u : data[i].size()) << i;
        Bytes out;
        ASSERT_FALSE(Error(pool.read(rebuilt.get(), i, &out))) << i;
        EXPECT_EQ(out, data[i]) << i;
    }
    // The rebuilt header has to agree with the body well enough to pass a verification with no
    // error.
    EXPECT_FALSE(Error(dun_cluster_verify(rebuilt.get(), pool.log(), nullptr, true)));
}

// Bytes between the last element and the pad that no element explains are dropped by a
// repairing completion; a verification that meets them reports them.
TEST(ClusterSalvage, TrailingGarbageIsDropped) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    const Bytes a = cluster_test::random_bytes(1, 300);
    const Bytes b = cluster_test::random_bytes(2, 100);
    pool.add(c.get(), a);
    pool.add(c.get(), b);
    Written w = salvage_test_write(pool, c.get());
    const Bytes garbage = cluster_test::random_bytes(3, 40);
    // The elements take 304 and 104 bytes, so the pad starts at 408. The 40 bytes of garbage reach
    // up to 448 and leave the file at 512.
    std::copy(garbage.begin(), garbage.end(), w.body.begin() + 408);
    Bytes longer = w.body;
    // The added padding makes the size differ from the header's 512, which brings on the repair.
    longer.resize(1024, 0xFE);
    Error error;
    cluster_test::Cluster back = pool.reload(w.block, longer, true, &error);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_cluster_get_blocklet_count(back.get()), 2u);
    // Both the garbage and the surplus length are gone: 408 rounds up to 512 again.
    EXPECT_EQ(dun_cluster_get_body_length(back.get()), 512u);
    const uint8_t *body = dun_cluster_body_get_data(dun_cluster_get_body(back.get()));
    EXPECT_TRUE(std::all_of(body + 408, body + 512, [](uint8_t x) { return x == 0xFE; }));

    // The same bytes inside the header's body length, met by a verification.
    Bytes block = w.block;
    // Raises the header's body length from 408 to 448, which takes in the garbage. It still rounds
    // up to 512, so the size agrees and loading does not repair anything.
    cluster_test::put_u32(&block, 64 + 24, 448);
    // The changed header needs a new seal: the MD5 of the 88 bytes from 64 on, stored right behind
    // them at 64 + 88 = 152.
    const Bytes seal = cluster_test::md5_of(block.data() + 64, 88);
    std::copy(seal.begin(), seal.end(), block.begin() + 152);
    cluster_test::Cluster loaded = pool.reload(block, w.body, true, &error);
    ASSERT_FALSE(error) << error.text();
    // Marks a sound blocklet as corrupt. The verification finds its data intact and must clear the
    // mark, hence the corrupt count of 0 below.
    dun_cluster_update_blocklet_flags(loaded.get(), 1, DUN_BLOCKLET_CORRUPT, true);
    error = dun_cluster_verify(loaded.get(), pool.log(), nullptr, true);
    EXPECT_TRUE(error.has("Data did not get allocated to a blocklet. Internal reference #F27EAD1A.")) << error.text();
    EXPECT_EQ(dun_cluster_get_blocklet_count(loaded.get()), 2u);
    EXPECT_EQ(dun_cluster_get_corrupt_count(loaded.get()), 0u);
}

// A truncation's header durable and the cut body file not: the salvage finds behind the
// header's end the blocklets the header records as taken out, and lets them go; an element the
// header never knew (a body grown in place under an older header) stays, tenured.
TEST(ClusterSalvage, BlockletsTheHeaderTookOutGoWhileUnknownOnesStay) {
    Pool pool(false);
    cluster_test::Cluster c = pool.cluster(9);
    const Bytes kept = cluster_test::random_bytes(1, 700);
    const Bytes cut = cluster_test::random_bytes(2, 800);
    pool.add(c.get(), kept);
    pool.add(c.get(), cut);
    // Taken before the cut, so it still holds both elements: 704 + 804 = 1508 bytes, padded to
    // 1536.
    const Bytes uncut = pool.written_body(c.get());
    // The cut as a compaction makes it of a cluster whose body is not in memory.
    dun_cluster_set_reference_count(c.get(), nullptr, pool.log(), 1, 0);
    // Without a body in memory the truncation can change only the header, which is the state the
    // test needs.
    dun_cluster_body_destroy(dun_cluster_take_body(c.get()));
    dun_cluster_set_clean(c.get());
    uint64_t freed = 0;
    ASSERT_FALSE(Error(dun_cluster_truncate(c.get(), nullptr, &freed, pool.log())));
    ASSERT_EQ(dun_cluster_get_blocklet_count(c.get()), 1u);
    // This header knows one blocklet of 704 bytes, padded to 1024, so either body below is longer
    // than it expects.
    const Bytes block = pool.serialise(c.get());

    Bytes grown = uncut;
    const Bytes unknown = cluster_test::random_bytes(3, 500);
    grown.resize(4096, 0xFE);
    // The new element goes where the pad began: its length word at 1508 and its 500 bytes of data
    // from 1512.
    cluster_test::put_u32(&grown, 1508, 500);
    std::copy(unknown.begin(), unknown.end(), grown.begin() + 1512);
    for (const bool with_unknown : {false, true}) {
        SCOPED_TRACE(with_unknown ? "and an element grown in place" : "the uncut body");
        Error error;
        cluster_test::Cluster back = pool.reload(block, with_unknown ? grown : uncut, true, &error);
        ASSERT_FALSE(error) << error.text();
        // The uncut body gives back only the kept blocklet. The grown one adds the unknown element
        // but not the one taken out, though both lie behind the header's end.
        ASSERT_EQ(dun_cluster_get_blocklet_count(back.get()), with_unknown ? 2u : 1u);
        const dun_blocklet_hash_t cut_hash = cluster_test::hash_of(cut);
        // Looked up by hash, so the blocklet would be noticed at whatever index it came back.
        EXPECT_EQ(dun_cluster_find_blocklet(back.get(), &cut_hash), -1) << "the blocklet taken out came back";
        Bytes got;
        ASSERT_FALSE(Error(pool.read(back.get(), 0, &got)));
        EXPECT_EQ(got, kept);
        if (with_unknown) {
            dun_cluster_blocklet_entry_t entry{};
            dun_cluster_get_blocklet_entry(back.get(), 1, &entry);
            EXPECT_EQ(entry.reference_count, kTenured);
            ASSERT_FALSE(Error(pool.read(back.get(), 1, &got)));
            EXPECT_EQ(got, unknown);
        }
    }
}

// A compressed element whose block does not expand (its body damaged under a sound block
// header, claiming more than any blocklet, or of an algorithm that cannot be read) is a damaged
// element like any other: the salvage goes on past it.
TEST(ClusterSalvage, ACompressedBlockThatDoesNotExpandIsACorruptElement) {
    enum class Damage { Body, Oversized, Algorithm };
    for (const Damage damage : {Damage::Body, Damage::Oversized, Damage::Algorithm}) {
        // A fresh pool for each kind of damage, so that a message captured in an earlier round
        // cannot satisfy the check at the end.
        Pool pool;
        cluster_test::Cluster c = pool.cluster(9);
        const Bytes a = cluster_test::random_bytes(1, 500);
        const Bytes z = cluster_test::random_bytes(3, 700);
        pool.add(c.get(), a);
        if (damage == Damage::Oversized) {
            // Compressed here by hand because the text is 500 bytes over the pool's maximum. The
            // entry is added with lengths of 3000, while the block itself claims the full size.
            const Bytes huge = cluster_test::text_bytes(2, pool.maximum() + 500);
            Bytes block(huge.size() + 64);
            uint64_t length = 0;
            ASSERT_FALSE(Error(compress_encode(COMPRESS_LZ_JB, 2, huge.data(), huge.size(), block.data(), block.size(),
                                               &length)));
            const dun_blocklet_hash_t hash = cluster_test::hash_of(huge);
            ASSERT_TRUE(dun_cluster_add_compressed_blocklet(c.get(), nullptr, block.data(), 3000, 3000,
                                                            static_cast<uint32_t>(length), &hash,
                                                            DUN_BLOCKLET_COMPRESSED, 1, pool.log()));
        } else {
            pool.add(c.get(), cluster_test::text_bytes(2, 3000));
        }
        pool.add(c.get(), z);
        Written w = salvage_test_write(pool, c.get());
        // The first element takes 504 bytes and the word of the second takes 4, so this points at
        // the compressed block.
        uint8_t *block = w.body.data() + 504 + 4;
        // The block header takes 32 bytes: 28 that are checked and a checksum of 4. Byte 40 lies
        // behind it, so the header stays sound and only the data is damaged.
        if (damage == Damage::Body) block[40] ^= 0x01;
        if (damage == Damage::Algorithm) {
            block[1] = COMPRESS_LZ;   // a sound header naming an algorithm this program cannot read
            // The checksum is computed again over the first 28 bytes and stored with its highest
            // byte first, so that the algorithm is refused and not the header.
            const uint32_t check = compress_header_checksum(2, block, 28);
            for (int i = 0; i < 4; i++) block[28 + i] = static_cast<uint8_t>(check >> (24 - 8 * i));
        }
        cluster_test::Cluster rebuilt = salvage_test_reconstruct(pool, 9, w.body);
        // The element behind the damaged one is found as well, so the search did not stop at the
        // block that would not expand.
        ASSERT_EQ(dun_cluster_get_blocklet_count(rebuilt.get()), 2u) << static_cast<int>(damage);
        Bytes out;
        ASSERT_FALSE(Error(pool.read(rebuilt.get(), 0, &out)));
        EXPECT_EQ(out, a);
        ASSERT_FALSE(Error(pool.read(rebuilt.get(), 1, &out)));
        EXPECT_EQ(out, z);
        // None counts as missing from the header because the reconstruction began with an empty
        // one.
        EXPECT_TRUE(pool.captured().has("Cluster header 9 was partially reconstructed. Cluster header contains 0 "
                                        "blocklets. Cluster body contains 2 blocklets. 2 blocklets were added to the "
                                        "header. 0 blocklets from the header were not found in the body."))
            << static_cast<int>(damage);
    }
}

// A compressed element whose 0xFFFFFFFF word is damaged is found by its block, and its word is
// put right.
TEST(ClusterSalvage, ACompressedElementWithADamagedWordIsFoundByItsBlock) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    const std::vector<Bytes> data = {cluster_test::random_bytes(1, 500), cluster_test::text_bytes(2, 3000),
                                     cluster_test::random_bytes(3, 700)};
    // Two references each. An entry that still has 2 afterwards was matched to the header, while
    // one found as new would be tenured.
    for (const Bytes &d : data) pool.add(c.get(), d, 0, 2);
    Written w = salvage_test_write(pool, c.get());
    ASSERT_EQ(cluster_test::load_u32(w.body.data() + 504), 0xFFFFFFFFu);
    // Read as a plain length, the damaged word would be 16777215, far more than the body holds, so
    // the word no longer leads to the element.
    cluster_test::put_u32(&w.body, 504, 0x00FFFFFF);
    Bytes bigger = w.body;
    // 512 more bytes of padding make the size disagree with the header, so that the load repairs.
    bigger.resize(w.body.size() + 512, 0xFE);
    Error error;
    cluster_test::Cluster back = pool.reload(w.block, bigger, true, &error);
    ASSERT_FALSE(error) << error.text();
    ASSERT_EQ(dun_cluster_get_blocklet_count(back.get()), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        dun_cluster_blocklet_entry_t e;
        dun_cluster_get_blocklet_entry(back.get(), i, &e);
        EXPECT_EQ(e.reference_count, 2u);
        EXPECT_EQ((e.flags & DUN_BLOCKLET_COMPRESSED) != 0, i == 1);
        Bytes out;
        ASSERT_FALSE(Error(pool.read(back.get(), i, &out)));
        EXPECT_EQ(out, data[i]);
    }
    // The repair also writes the right word back into the body, without which the verification
    // below would meet the damage again.
    EXPECT_EQ(cluster_test::load_u32(dun_cluster_body_get_data(dun_cluster_get_body(back.get())) + 504), 0xFFFFFFFFu);
    EXPECT_FALSE(Error(dun_cluster_verify(back.get(), pool.log(), nullptr, true)));
}

// The same behind another damaged element and a sound compressed one: the search for its
// block starts where the element before it ended.
TEST(ClusterSalvage, ADamagedWordAfterOtherDamageIsFoundToo) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    const std::vector<Bytes> data = {cluster_test::random_bytes(1, 500), cluster_test::text_bytes(2, 3000),
                                     cluster_test::text_bytes(3, 2000), cluster_test::text_bytes(4, 2500),
                                     cluster_test::random_bytes(5, 700)};
    for (const Bytes &d : data) pool.add(c.get(), d);
    std::vector<dun_cluster_blocklet_entry_t> e(5);
    // Offsets and hashes are noted while the cluster is whole: the offsets place the damage, and
    // the hashes identify what comes back.
    for (uint32_t i = 0; i < 5; i++) dun_cluster_get_blocklet_entry(c.get(), i, &e[i]);
    Written w = salvage_test_write(pool, c.get());
    // Skips the word and the 32-byte block header, so the block looks sound but does not expand.
    w.body[e[1].offset + 4 + 40] ^= 0x01;                 // the second element's compressed body
    // As a length this would be 16909060, far past the end of the body, so only the compressed
    // block behind it can give the element away.
    cluster_test::put_u32(&w.body, e[3].offset, 0x01020304);   // the fourth element's word
    cluster_test::Cluster rebuilt = salvage_test_reconstruct(pool, 9, w.body);
    ASSERT_EQ(dun_cluster_get_blocklet_count(rebuilt.get()), 4u);
    // Index 1 is left out, as its data is lost. The others are looked up by hash because their
    // positions in the rebuilt header may differ.
    for (uint32_t i : {0u, 2u, 3u, 4u}) {
        const int64_t n = dun_cluster_find_blocklet(rebuilt.get(), &e[i].hash);
        ASSERT_GE(n, 0) << i;
        Bytes out;
        ASSERT_FALSE(Error(pool.read(rebuilt.get(), static_cast<uint32_t>(n), &out))) << i;
        EXPECT_EQ(out, data[i]) << i;
    }
}

// A body file longer than any body holds: the bytes beyond cannot belong to a blocklet of the
// cluster and are cut before the salvage, even when they look like an element.
TEST(ClusterComplete, ABodyLongerThanAnyBodyIsCut) {
    auto pool = Pool::small();
    cluster_test::Cluster c = pool->cluster(9);
    const Bytes a = cluster_test::random_bytes(1, 3000);
    pool->add(c.get(), a);
    const Written w = salvage_test_write(*pool, c.get());
    Bytes body = w.body;
    body.resize(65536 + 1024, 0xFE);
    const Bytes stray = cluster_test::random_bytes(2, 500);
    // A well-formed element beyond the 65536 limit: its word at 65636 and its data from 65640.
    // Were the body not cut first, the salvage could take it for a second blocklet.
    cluster_test::put_u32(&body, 65536 + 100, 500);
    std::copy(stray.begin(), stray.end(), body.begin() + 65536 + 104);
    Error error;
    cluster_test::Cluster back = pool->reload(w.block, body, true, &error);
    ASSERT_FALSE(error) << error.text();
    ASSERT_EQ(dun_cluster_get_blocklet_count(back.get()), 1u);
    // At most and not exactly 65536, since the salvage may shorten the body further after the cut.
    EXPECT_LE(dun_cluster_body_get_size(dun_cluster_get_body(back.get())), 65536u);
    Bytes out;
    ASSERT_FALSE(Error(pool->read(back.get(), 0, &out)));
    EXPECT_EQ(out, a);
}

TEST(ClusterComplete, AWrongSizeWithoutRepairIsRefusedAndUndone) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    pool.add(c.get(), cluster_test::random_bytes(1, 1000));
    const Written w = salvage_test_write(pool, c.get());
    cluster_test::Cluster back = pool.cluster(0, false);
    // The cluster's header starts 64 bytes into the block, the same offset the resealing above
    // works from.
    ASSERT_FALSE(Error(dun_cluster_load_header(back.get(), w.block.data() + 64)));
    // One element of 1004 bytes is padded to 1024, so 2048 cannot match. The wrapper still owns
    // the body, which the refused call does not take over.
    cluster_test::Body body(Pool::make_body(Bytes(2048, 0xFE)));
    Error error = dun_cluster_complete(back.get(), pool.log(), body.get(), false);
    EXPECT_EQ(error.code(), 6);
    EXPECT_TRUE(error.has("Body size does not match header body size. Internal reference #43DFEB2A.")) << error.text();
    // A refusal must leave the cluster as it was after its header was loaded: no body, no stored
    // size, and a state that passes the full check.
    EXPECT_FALSE(dun_cluster_is_complete(back.get()));
    EXPECT_EQ(dun_cluster_get_stored_body_size(back.get()), 0u);
    dun_cluster_check(back.get(), DUN_CLUSTER_CHECK_FULL);
}

TEST(ClusterVerify, AnAnalysisPoolSkipsTheChecks) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(9);
    pool.add(c.get(), cluster_test::random_bytes(1, 1000));
    // Byte 40 lies in the data of the only blocklet, which starts at 4, so a verification that did
    // look would find a hash that does not match.
    dun_cluster_body_get_data(dun_cluster_get_body(c.get()))[40] ^= 1;
    pool.set(DUN_SETTING_PoolType_, 1);
    // Made after the setting is changed, so that the context belongs to a pool that is already of
    // the analysis type.
    cluster_test::Context analysis = pool.context();
    EXPECT_FALSE(Error(dun_cluster_verify(c.get(), pool.log(), analysis.get(), true)));
    EXPECT_TRUE(dun_cluster_is_verified(c.get()));
    // The count stays at 1: the flipped data was neither noticed nor added as a blocklet of its
    // own.
    EXPECT_EQ(dun_cluster_get_blocklet_count(c.get()), 1u);
}

}  // namespace
