// tests/dunmere/lib/dun_store_parsed_hash_check_test.cpp: a blocklet received with its data is
// expanded and hashed before the parsed store takes it; one that contradicts its hash never
// enters the pool, and a blocklet its caller hashed already is not hashed again.
#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_local_pool.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace store_parsed_test {
namespace {

// One blocklet's bytes, its digest under the pool's hash, and its compressed block.
struct HashCheckBlocklet {
    std::vector<uint8_t> bytes;
    uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH] = {};
    uint64_t width = 0;
    std::vector<uint8_t> packed;

    dun_parsed_blocklet_t plain() const {
        dun_parsed_blocklet_t r;
        dun_parsed_blocklet_set(&r, bytes.data(), bytes.size(), 0, bytes.size(), bytes.size(), 0, 0, 0, digest, width);
        return r;
    }
    dun_parsed_blocklet_t compressed() const {
        dun_parsed_blocklet_t r = plain();
        r.data = packed.data();
        r.compressed_length = packed.size();
        r.flags |= DUN_PARSED_BLOCKLET_COMPRESSED;
        return r;
    }
};

// What is done to the blocklet offered as the second of its store.
enum class HashCheckDamage { kNone, kPlainByte, kCompressedSound, kDecodesToOtherBytes, kBrokenBlock };

struct HashCheckCase {
    const char *name;
    HashCheckDamage damage;
    int32_t code;   // of the add
};

class StoreParsedHashCheckTest : public StoreParsedFixture, public ::testing::WithParamInterface<HashCheckCase> {
protected:
    // Compressible bytes (words from a small vocabulary), distinct per seed.
    HashCheckBlocklet make(uint64_t seed) {
        static const char *const kWords[] = {"cluster ", "blocklet ", "stitch ", "pool ", "menu ", "hash "};
        HashCheckBlocklet b;
        uint64_t x = seed * 2654435761u + 1;
        while (b.bytes.size() < 4000) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            const std::string word = kWords[(x >> 33) % 6];
            b.bytes.insert(b.bytes.end(), word.begin(), word.end());
        }
        sgf_t *signature = sg_create(dun_settings_get_hash_function(dun_dunmere_get_settings(pool)));
        b.width = sg_width(signature);
        sg_digest(signature, b.bytes.data(), b.bytes.size(), b.digest);
        sg_destroy(signature);
        std::vector<uint8_t> working(b.bytes.size() + 4), packed(b.bytes.size() + 64);
        block_t working_block, packed_block;
        block_set(&working_block, working.data(), working.size());
        block_set(&packed_block, packed.data(), packed.size());
        dun_parsed_blocklet_t r = b.plain();
        Error error(dun_parsed_blocklet_compress(&r, COMPRESS_LZ_JB, 3, &working_block, &packed_block, nullptr));
        EXPECT_FALSE(error) << error.text();
        EXPECT_NE(r.flags & DUN_PARSED_BLOCKLET_COMPRESSED, 0u);
        const auto *p = static_cast<const uint8_t *>(r.data);
        b.packed.assign(p, p + r.compressed_length);
        return b;
    }

    // The blocklet as the case offers it; `damaged` holds a damaged copy's allocation.
    static dun_parsed_blocklet_t offered(const HashCheckBlocklet &b, HashCheckDamage damage,
                                         std::vector<uint8_t> *flipped, dun_parsed_blocklet_t **damaged) {
        switch (damage) {
            case HashCheckDamage::kNone:
                return b.plain();
            case HashCheckDamage::kPlainByte: {
                *flipped = b.bytes;
                (*flipped)[flipped->size() / 2] ^= 0x20;
                dun_parsed_blocklet_t r = b.plain();
                r.data = flipped->data();
                return r;
            }
            case HashCheckDamage::kCompressedSound:
                return b.compressed();
            case HashCheckDamage::kDecodesToOtherBytes:
            case HashCheckDamage::kBrokenBlock: {
                const dun_parsed_blocklet_t sound = b.compressed();
                Error error(dun_parsed_blocklet_damage_compressed(
                    &sound, damage == HashCheckDamage::kDecodesToOtherBytes, 0, damaged));
                EXPECT_FALSE(error) << error.text();
                return **damaged;
            }
        }
        return b.plain();
    }

    const dun_store_parsed_options_t kHashCheckOptions = options();

    // Whether the pool's matcher finds the blocklet.
    bool pool_holds(const HashCheckBlocklet &b) {
        dun_transaction_t *transaction = begin();
        dun_local_match_t result{};
        Error error(dun_store_parsed_match_pool(transaction, log.get(), b.digest, b.width, b.bytes.size(), 0, &result));
        EXPECT_FALSE(error) << error.text();
        finish(transaction);
        return result.found;
    }
};

// The second blocklet of a store as received: sound ones are taken, plain or compressed; data
// that contradict the hash (a changed byte, a block that decodes to other bytes, a block that
// does not decode) fail the add with 10021, the store ends, and neither the blocklet nor the
// BLOB's earlier one is kept.
TEST_P(StoreParsedHashCheckTest, ReceivedDataIsHashedBeforeItEnters) {
    const HashCheckCase &c = GetParam();
    const HashCheckBlocklet first = make(1);
    const HashCheckBlocklet second = make(2);
    std::vector<uint8_t> flipped;
    dun_parsed_blocklet_t *damaged = nullptr;
    const dun_parsed_blocklet_t offer = offered(second, c.damage, &flipped, &damaged);

    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = nullptr;
    ASSERT_FALSE(Error(dun_store_parsed_create(transaction, &kHashCheckOptions, log.get(), &store)));
    const dun_parsed_blocklet_t head = first.plain();
    ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &head)));
    Error added(dun_store_parsed_data(store, log.get(), &offer));
    EXPECT_EQ(added.code(), c.code) << added.text();
    if (c.code == 0) {
        const dun_blob_tag_t tag = tag_for(5);
        ASSERT_FALSE(Error(dun_store_parsed_finish(store, log.get(), &tag)));
    } else {
        EXPECT_NE(added.text().find("Blocklet hash or CRC does not match contents."), std::string::npos);
        EXPECT_TRUE(dun_store_parsed_is_done(store));
    }
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    if (damaged != nullptr) trm_mem_free(damaged);

    EXPECT_EQ(pool_holds(second), c.code == 0);
    EXPECT_EQ(pool_holds(first), c.code == 0);
}

const HashCheckCase kKestranHashCheckCases[] = {
    {"SoundPlain", HashCheckDamage::kNone, 0},
    {"SoundCompressed", HashCheckDamage::kCompressedSound, 0},
    {"PlainByteChanged", HashCheckDamage::kPlainByte, DUN_ERROR_CONNECTION_LOST},
    {"BlockDecodesToOtherBytes", HashCheckDamage::kDecodesToOtherBytes, DUN_ERROR_CONNECTION_LOST},
    {"BlockDoesNotDecode", HashCheckDamage::kBrokenBlock, DUN_ERROR_CONNECTION_LOST},
};

INSTANTIATE_TEST_SUITE_P(Cases, StoreParsedHashCheckTest, ::testing::ValuesIn(kKestranHashCheckCases),
                         [](const ::testing::TestParamInfo<HashCheckCase> &info) { return info.param.name; });

// A caller that hashed the bytes itself takes the other entry: the store makes no hash object
// and takes what it is given, which is why only a caller that compared the digest may use it.
TEST_F(StoreParsedHashCheckTest, HashedEntryDoesNotHashAgain) {
    const HashCheckBlocklet b = make(3);
    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = nullptr;
    ASSERT_FALSE(Error(dun_store_parsed_create(transaction, &kHashCheckOptions, log.get(), &store)));
    const dun_parsed_blocklet_t sound = b.compressed();
    ASSERT_FALSE(Error(dun_store_parsed_data_hashed(store, log.get(), &sound)));
    EXPECT_EQ(store->signature, nullptr);
    const HashCheckBlocklet other = make(4);
    const dun_parsed_blocklet_t received = other.compressed();
    ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &received)));
    EXPECT_NE(store->signature, nullptr);
    const dun_blob_tag_t tag = tag_for(6);
    ASSERT_FALSE(Error(dun_store_parsed_finish(store, log.get(), &tag)));
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    EXPECT_TRUE(pool_holds(b));
    EXPECT_TRUE(pool_holds(other));
}

}  // namespace
}  // namespace store_parsed_test
