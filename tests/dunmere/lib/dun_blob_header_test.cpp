// BLOB header records and blocklet lists: golden bytes built here from the record tables (MD5
// from OpenSSL), old forms, the verified read, append accounting, flags, and the checks a record
// or list from disk must pass before anything is sized from it.
#include "dunmere/lib/dun_blob_header.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/block.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace blob_header_test {
using namespace dunmere_test;
namespace {

using Bytes = std::vector<uint8_t>;

// Expected digests come from here and not from the library under test, so an error in its hashing
// cannot hide in both sides of a comparison. A null pointer with length 0 gives the digest of no
// bytes, which the empty list needs.
Bytes bht_md5(const uint8_t *data, size_t length) {
    // EVP_Digest writes straight into this storage, so it must have the full 16 bytes of an MD5
    // before the call.
    Bytes digest(16);
    unsigned int n = 0;
    EVP_Digest(data, length, digest.data(), &n, EVP_md5(), nullptr);
    return digest;
}
// Appends the low bytes of a value, most significant first, as header records store numbers: 550
// in 8 bytes is six zeros, then 02 26.
void bht_be(Bytes &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// The opposite order, used by blocklet lists: 0x1040 in 8 bytes is 40 10, then six zeros.
void bht_le(Bytes &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct HeaderDeleter {
    void operator()(dun_blob_header_t *h) const { dun_blob_header_destroy(h); }
};
using Header = std::unique_ptr<dun_blob_header_t, HeaderDeleter>;
struct ListDeleter {
    void operator()(dun_blob_blocklet_list_t *l) const { dun_blob_blocklet_list_destroy(l); }
};
using List = std::unique_ptr<dun_blob_blocklet_list_t, ListDeleter>;
// The serialise calls hand their blocks to the caller; this deleter lets the tests own them.
struct BlockDeleter {
    void operator()(block_t *b) const { block_destroy(b); }
};
using Block = std::unique_ptr<block_t, BlockDeleter>;

// Copies the block's contents so that they can be compared by value and altered without touching
// the block.
Bytes bht_bytes(const block_t *block) {
    const auto *p = static_cast<const uint8_t *>(block_get_address(block));
    return Bytes(p, p + block_get_length(block));
}

class BlobHeader : public ::testing::Test {
protected:
    // Sequence tags: W = 16.
    void SetUp() override { dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE); }
    // Reads a record from its separate fixed part and tag. On failure the result is null and the
    // error is left to the caller, who must destroy it.
    Header read(const Bytes &fixed, const Bytes &tag, errstack_t **error) {
        block_t f;
        block_t t;
        // The blocks only point at the vectors' memory, so the vectors must outlive the read. The
        // cast is there because block_set takes a non-const pointer.
        block_set(&f, const_cast<uint8_t *>(fixed.data()), fixed.size());
        block_set(&t, const_cast<uint8_t *>(tag.data()), tag.size());
        dun_blob_header_t *out = nullptr;
        *error = dun_blob_header_read(settings_.get(), &f, &t, 7, log_.get(), &out);
        return Header(out);
    }
    Settings settings_ = new_settings();
    CapturedLog log_;
};

// An old-form record of version 2 (81 bytes) or 1 (41), with its tag and MD5.
Bytes bht_old_form(bool v2, uint32_t references) {
    // Old forms have neither magic nor version, just eight zero bytes in front. With the fields
    // below, version 1 comes to 8 + 8 + 8 + 4 + 1 + 4 + 4 + 4 = 41 bytes.
    Bytes b(8, 0);
    bht_be(b, 5000, 8);        // length
    bht_be(b, 12, 8);          // blocklet count
    bht_be(b, references, 4);  // reference count
    b.push_back(0x10);         // flags
    bht_be(b, 3, 4);           // unique
    bht_be(b, 100, 4);         // lowest
    bht_be(b, 200, 4);         // highest
    // Version 2 adds the sequence number, which ends at byte 49, and zeros up to 81.
    if (v2) {
        bht_be(b, 0x0102030405060708ULL, 8);
        b.resize(81, 0);
    }
    // Only the fixed part is returned; a test that needs the tag and digest appends them itself.
    return b;
}

TEST_F(BlobHeader, Version3RecordMatchesTheTableByteForByte) {
    Header h(dun_blob_header_create(settings_.get()));
    uint8_t tag[16];
    // Sixteen different bytes, so a shifted or reordered tag cannot compare equal.
    for (int i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(0xA0 + i);
    dun_blob_header_set_tag(h.get(), tag);
    // The two counts differ because they are stored far apart in the record, and a swap would go
    // unseen with equal values.
    dun_blob_header_set_reference_counts(h.get(), 2, 3);
    dun_blob_header_set_cluster_statistics(h.get(), 4, 5, 6);
    dun_blob_header_set_sequence_number(h.get(), 0x1122334455667788ULL);
    // The metadata length of 10 is the difference between 90 and 100. The other two blocklets have
    // equal lengths and add nothing to it.
    dun_blob_header_add_blocklet(h.get(), 0, 0, 90, 100);      // data: length 100, metadata length 10
    // The next expected offset is 100, so starting at 500 counts one non-linear segment and moves
    // the end to 500 + 50.
    dun_blob_header_add_blocklet(h.get(), 500, 0, 50, 50);     // non-linear: length 550
    dun_blob_header_add_blocklet(h.get(), 550, 0x01, 7, 7);    // meta-data blocklet
    dun_blob_header_set_flag(h.get(), log_.get(), DUN_BLOB_FLAG_FULL_HASH, true);
    block_t *record = nullptr;
    block_t *fixed = nullptr;
    dun_blob_header_serialise(h.get(), false, &record, &fixed);
    Block r(record), f(fixed);

    // The four magic bytes, then the version as a big-endian 32-bit number, so its value sits in
    // byte 7.
    Bytes want = {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 3};
    bht_be(want, 550, 8);                  // length
    bht_be(want, 3, 8);                    // blocklet count
    bht_be(want, 2, 4);                    // BLOB references
    bht_be(want, 4, 4);                    // unique
    bht_be(want, 5, 4);                    // lowest
    bht_be(want, 6, 4);                    // highest
    bht_be(want, 0x1122334455667788ULL, 8);
    bht_be(want, 3, 4);                    // blocklet references
    bht_be(want, 1, 8);                    // metadata blocklets
    bht_be(want, 10, 8);                   // metadata length
    bht_be(want, 0x110, 4);                // Full hash | Non-linear
    bht_be(want, 1, 8);                    // non-linear segments
    // The fields end at byte 80; the remaining 24 bytes of the 104 must be zero.
    want.resize(104, 0);
    EXPECT_EQ(bht_bytes(f.get()), want);
    want.insert(want.end(), tag, tag + 16);
    // The digest covers the fixed part and the tag, 104 + 16 = 120 bytes. With its own 16 the
    // record is 136 bytes long.
    const Bytes digest = bht_md5(want.data(), want.size());
    want.insert(want.end(), digest.begin(), digest.end());
    EXPECT_EQ(bht_bytes(r.get()), want);
    EXPECT_EQ(dun_blob_header_get_serialised_size(h.get()), 136u);

    // And it reads back whole, both plainly and verified.
    const uint8_t *cursor = want.data();
    dun_blob_header_t *back = nullptr;
    ASSERT_FALSE(Error(dun_blob_header_read_verified(settings_.get(), log_.get(), &cursor, want.size(), 9, &back)));
    Header b(back);
    // A successful read moves the cursor just past the record, so the caller can go on with what
    // follows it.
    EXPECT_EQ(cursor, want.data() + want.size());
    EXPECT_TRUE(dun_blob_header_matches(h.get(), b.get()));
    // The serial number is not stored in the record; it is the 9 passed to the read.
    EXPECT_EQ(dun_blob_header_get_serial_number(b.get()), 9u);
}

TEST_F(BlobHeader, OldFormsReadAsVersionsOneAndTwo) {
    const Bytes tag(16, 0x5A);
    struct Case {
        bool v2;
        uint64_t version;
        uint64_t sequence;
    } cases[] = {{false, 1, 0}, {true, 2, 0x0102030405060708ULL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        const Bytes fixed = bht_old_form(c.v2, 9);
        EXPECT_EQ(fixed.size(), c.v2 ? 81u : 41u);
        // Only the fixed part is passed, without tag or digest, so the version has to be detected
        // without a checksum.
        EXPECT_EQ(dun_blob_header_probe(fixed.data(), fixed.size(), DUN_BLOB_HEADER_DETECT_VERSION, 16), c.version);
        errstack_t *error = nullptr;
        Header h = read(fixed, tag, &error);
        ASSERT_FALSE(Error(error));
        EXPECT_EQ(dun_blob_header_get_version(h.get()), c.version);
        EXPECT_EQ(dun_blob_header_get_blob_reference_count(h.get()), 9u);
        // Old forms store a single reference count, and it must fill both counts of the header.
        EXPECT_EQ(dun_blob_header_get_blocklet_reference_count(h.get()), 9u);
        EXPECT_EQ(dun_blob_header_get_length(h.get()), 5000u);
        EXPECT_EQ(dun_blob_header_get_highest_cluster(h.get()), 200u);
        // Version 1 has no sequence number, so it reads as zero.
        EXPECT_EQ(dun_blob_header_get_sequence_number(h.get()), c.sequence);
        EXPECT_EQ(dun_blob_header_get_flags(h.get()), 0x10u);
        // Filling in what an old form lacks must not count as a modification.
        EXPECT_FALSE(dun_blob_header_is_modified(h.get()));
    }
}

TEST_F(BlobHeader, ReserialiseUpgradesTheOldFormInPlace) {
    const Bytes old = bht_old_form(true, 1);
    // The 0xCC filling makes any byte that reserialising fails to write show up in the comparison,
    // the zero padding included.
    Bytes fresh(104, 0xCC);
    block_t o;
    block_t n;
    block_set(&o, const_cast<uint8_t *>(old.data()), old.size());
    block_set(&n, fresh.data(), fresh.size());
    ASSERT_FALSE(Error(dun_blob_header_reserialise(&o, &n, log_.get())));
    Bytes want = old;   // bytes 8-80 unchanged, the magic and version 2 in front, 23 zeros after
    const uint8_t front[8] = {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 2};
    std::copy(front, front + 8, want.begin());
    // The record grows from 81 to 104 bytes but keeps version number 2: the new layout does not
    // make it version 3.
    want.resize(104, 0);
    EXPECT_EQ(fresh, want);
}

TEST_F(BlobHeader, VerifiedReadTriesVersionTwoFirstAndRefusesADamagedTag) {
    // An old-form record whose MD5 covers the 81-byte layout; a 41-byte reading is checked too.
    Bytes rec = bht_old_form(true, 1);
    const Bytes tag(16, 0x33);
    rec.insert(rec.end(), tag.begin(), tag.end());
    const Bytes digest = bht_md5(rec.data(), rec.size());
    rec.insert(rec.end(), digest.begin(), digest.end());
    // The digest covers 81 + 16 = 97 bytes, so it matches only when the record is read as version
    // 2, and the probe returns that version.
    EXPECT_EQ(dun_blob_header_probe(rec.data(), rec.size(), DUN_BLOB_HEADER_VERIFY_CHECKSUM, 16), 2u);

    // Byte 84 lies in the tag, which begins right after the 81 fixed bytes. The digest stays as it
    // was, so no layout fits any more and the probe gives 0.
    rec[81 + 3] ^= 1;   // a tag byte
    EXPECT_EQ(dun_blob_header_probe(rec.data(), rec.size(), DUN_BLOB_HEADER_VERIFY_CHECKSUM, 16), 0u);
    const uint8_t *cursor = rec.data();
    dun_blob_header_t *out = nullptr;
    errstack_t *error = dun_blob_header_read_verified(settings_.get(), log_.get(), &cursor, rec.size(), 1, &out);
    ASSERT_NE(error, nullptr);
    // A failed checksum reports -1, not the corruption code that the plain read gives for a bad
    // field.
    EXPECT_EQ(es_get_code(error), -1);
    EXPECT_NE(std::string(es_text(error, ES_LAYOUT_ONE_LINE)).find("BLOB header checksum failed."), std::string::npos);
    es_destroy(error);
    EXPECT_EQ(out, nullptr);
    // After a failure the cursor has not moved and no header is handed out, so the caller still
    // knows where the bad record begins.
    EXPECT_EQ(cursor, rec.data());
}

// Records from disk: a bad magic or version, or a version-3 record with BLOB references but no
// blocklet references, is an error (code 6), never the end of the process.
TEST_F(BlobHeader, RecordsFromDiskThatBreakTheRulesFailWithCodeSix) {
    Header h(dun_blob_header_create(settings_.get()));
    block_t *record = nullptr;
    block_t *fixed = nullptr;
    dun_blob_header_serialise(h.get(), false, &record, &fixed);
    Block r(record), f(fixed);
    const Bytes good = bht_bytes(f.get());
    const Bytes tag(16, 0);
    struct Case {
        const char *name;
        // Offset 7 is the low byte of the version and 0 the first magic byte. The blocklet
        // reference count takes bytes 48 to 51, so clearing 51 brings a small count to zero while
        // the BLOB references stay.
        size_t at;
        uint8_t value;
    } cases[] = {
        {"version 4", 7, 4},   {"version 0 with magic", 7, 0}, {"version 9", 7, 9},
        {"bad magic", 0, 0x12}, {"no blocklet references", 51, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a new copy, so the failures cannot add up.
        Bytes bad = good;
        bad[c.at] = c.value;
        errstack_t *error = nullptr;
        Header out = read(bad, tag, &error);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), DUN_ERROR_CORRUPT);
        es_destroy(error);
        EXPECT_EQ(out, nullptr);
    }
    // A magic-form record of version 7 with a matching digest is still no header.
    Bytes whole = bht_bytes(r.get());
    whole[7] = 7;
    // The digest is made anew over the 120 bytes before it, so the version alone can be the reason
    // for refusing the record.
    const Bytes digest = bht_md5(whole.data(), 120);
    std::copy(digest.begin(), digest.end(), whole.begin() + 120);
    EXPECT_EQ(dun_blob_header_probe(whole.data(), whole.size(), DUN_BLOB_HEADER_VERIFY_CHECKSUM, 16), 0u);
}

TEST_F(BlobHeader, AppendAccountingAndFlags) {
    Header h(dun_blob_header_create(settings_.get()));
    dun_blob_header_add_blocklet(h.get(), 0, 0, 100, 100);
    dun_blob_header_add_blocklet(h.get(), 100, 0, 100, 100);
    // The second blocklet ended at 200, so 300 begins a non-linear segment. The length is the end
    // of the last blocklet, 300 + 50, not the 250 bytes appended.
    dun_blob_header_add_blocklet(h.get(), 300, 0, 50, 50);
    EXPECT_EQ(dun_blob_header_get_length(h.get()), 350u);
    EXPECT_EQ(dun_blob_header_get_non_linear_segment_count(h.get()), 1u);
    EXPECT_TRUE(dun_blob_header_test_flag(h.get(), DUN_BLOB_FLAG_NON_LINEAR));
    // A meta-data blocklet at the next expected offset moves neither the length nor the offset.
    dun_blob_header_add_blocklet(h.get(), 350, DUN_BLOB_BLOCKLET_FLAG_METADATA, 20, 20);
    // 350 is still the expected offset, as the 20 metadata bytes did not count. The length becomes
    // 360 and no segment is added.
    dun_blob_header_add_blocklet(h.get(), 350, 0, 10, 10);
    EXPECT_EQ(dun_blob_header_get_metadata_blocklet_count(h.get()), 1u);
    EXPECT_EQ(dun_blob_header_get_length(h.get()), 360u);
    EXPECT_EQ(dun_blob_header_get_non_linear_segment_count(h.get()), 1u);

    uint8_t tag[16];
    memset(tag, 0x77, sizeof tag);
    dun_blob_header_set_tag(h.get(), tag);
    dun_blob_header_set_flag(h.get(), log_.get(), DUN_BLOB_FLAG_CANCELLED, true);
    // Setting the cancelled flag also wipes the tag, so the 0x77 bytes set just before must be
    // gone.
    EXPECT_EQ(Bytes(dun_blob_header_get_tag(h.get()), dun_blob_header_get_tag(h.get()) + 16), Bytes(16, 0));
    // The number of log lines is noted first because clearing a flag that is not set must change
    // nothing and log nothing.
    const size_t lines = log_.lines().size();
    dun_blob_header_set_flag(h.get(), log_.get(), DUN_BLOB_FLAG_POSSIBLY_CORRUPT, false);
    EXPECT_EQ(log_.lines().size(), lines);

    // Names are joined from the lowest bit up: 0x011 is 0x001 and 0x010, 0x500 is 0x100 and 0x400.
    // No flags at all has a name of its own.
    struct Text {
        uint32_t flags;
        const char *text;
    } texts[] = {{0x011, "Possibly Corrupt|Full hash"}, {0, "Normal"}, {0x500, "Non-linear|References required"}};
    for (const Text &t : texts) {
        rope_t *rope = rope_create(nullptr);
        dun_blob_flags_to_text(t.flags, rope);
        EXPECT_EQ(text_of(rope), t.text);
    }
}

// ---------------------------------------------------------------------------------------
// Blocklet lists

TEST(BlobBlockletList, RecordSizesAndTheEmptyList) {
    // A record is offset 8, hash, cluster or pattern 4, length 4 and flags 1, so 25 bytes with an
    // 8-byte hash. A 20-byte hash and the 4-byte unfiltered length make 41.
    EXPECT_EQ(dun_blob_blocklet_get_serialised_size(8, false), 25u);
    EXPECT_EQ(dun_blob_blocklet_get_serialised_size(20, true), 41u);
    List empty(dun_blob_blocklet_list_create(8, false));
    Block b(dun_blob_blocklet_list_serialise(empty.get()));
    // An empty list is still 20 bytes long: a zero count and the digest of no records, which
    // leaves the count out.
    Bytes want = {0, 0, 0, 0};
    const Bytes digest = bht_md5(nullptr, 0);
    want.insert(want.end(), digest.begin(), digest.end());
    EXPECT_EQ(bht_bytes(b.get()), want);
    EXPECT_EQ(dun_blob_blocklet_records_per_buffer(8, 1u << 30, 1048576), 32768u);
    // Ten bytes cannot hold a record of 25, yet the answer is 1 and not 0, so that work done
    // buffer by buffer can still advance.
    EXPECT_EQ(dun_blob_blocklet_records_per_buffer(8, 1u << 30, 10), 1u);
}

TEST(BlobBlockletList, RecordsSerialiseAsTheTableSays) {
    List list(dun_blob_blocklet_list_create(8, true));
    const uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Of the flags 0x108 only the low byte, 0x08, is kept, since a record has one byte for them.
    // That flag makes the 4-byte field after the hash hold the pattern instead of the cluster.
    dun_blob_blocklet_list_append(list.get(), 0x1000, hash, 8, 0, 0x41, 64, 64, 0x108);   // pattern
    dun_blob_blocklet_list_append(list.get(), 0x1040, hash, 8, 77, 0, 30, 40, 0x02);
    // The caller owns this blocklet; the list fills it in, and it has to be destroyed separately.
    dun_blob_blocklet_t *one = dun_blob_blocklet_list_new_blocklet(list.get());
    dun_blob_blocklet_list_get(list.get(), 0, one);
    EXPECT_EQ(dun_blob_blocklet_get_flags(one), 0x08);
    EXPECT_EQ(dun_blob_blocklet_get_cluster(one), 0u);
    EXPECT_EQ(dun_blob_blocklet_get_pattern(one), 0x41u);
    dun_blob_blocklet_destroy(one);

    Block b(dun_blob_blocklet_list_serialise(list.get()));
    Bytes want;
    bht_le(want, 2, 4);
    const struct {
        uint64_t offset;
        uint32_t field, length, flags, unfiltered;
    } recs[] = {{0x1000, 0x41, 64, 0x08, 64}, {0x1040, 77, 30, 0x02, 40}};
    for (const auto &r : recs) {
        bht_le(want, r.offset, 8);
        want.insert(want.end(), hash, hash + 8);
        bht_le(want, r.field, 4);
        bht_le(want, r.length, 4);
        want.push_back(static_cast<uint8_t>(r.flags));
        bht_le(want, r.unfiltered, 4);
    }
    // The digest begins after the 4-byte count and covers the records alone, here 2 * 29 = 58
    // bytes.
    const Bytes digest = bht_md5(want.data() + 4, want.size() - 4);
    want.insert(want.end(), digest.begin(), digest.end());
    EXPECT_EQ(bht_bytes(b.get()), want);

    // Read back with the same form; refused by the size test without the unfiltered length.
    List same(dun_blob_blocklet_list_create(8, true));
    ASSERT_FALSE(Error(dun_blob_blocklet_list_deserialise(same.get(), want.data(), want.size())));
    EXPECT_TRUE(dun_blob_blocklet_list_equal(same.get(), list.get()));
    List other(dun_blob_blocklet_list_create(8, false));
    // The bytes do not say which form they have, so both sides must agree on it. Without the
    // unfiltered length two records should make 4 + 2 * 25 + 16 = 70 bytes, but 78 are given.
    errstack_t *error = dun_blob_blocklet_list_deserialise(other.get(), want.data(), want.size());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), DUN_ERROR_CORRUPT);
    es_destroy(error);
}

// A list from disk: its count must agree with its length before anything is sized from it.
TEST(BlobBlockletList, ListsFromDiskAreCheckedBeforeUse) {
    List list(dun_blob_blocklet_list_create(8, false));
    const uint8_t hash[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    dun_blob_blocklet_list_append(list.get(), 0, hash, 8, 5, 0, 10, 10, 0);
    Block b(dun_blob_blocklet_list_serialise(list.get()));
    const Bytes good = bht_bytes(b.get());
    // The good list is 4 + 25 + 16 = 45 bytes. Nineteen bytes are one short of an empty list, and
    // setting byte 3 gives the count 0xFF000001, as the count is little-endian. The last two cases
    // keep count and length right, so only the digest can find them: one alters the digest itself,
    // the other a record's offset.
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"too small", Bytes(good.begin(), good.begin() + 19)},
        {"huge count", [&] { Bytes x = good; x[3] = 0xFF; return x; }()},
        {"count 0xFFFFFFFF", [&] { Bytes x = good; x[0] = x[1] = x[2] = x[3] = 0xFF; return x; }()},
        {"last byte", [&] { Bytes x = good; x.back() ^= 1; return x; }()},
        {"record byte", [&] { Bytes x = good; x[10] ^= 1; return x; }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reads into a new list, so the count of zero below shows that this failed read
        // left nothing behind.
        List into(dun_blob_blocklet_list_create(8, false));
        errstack_t *error = dun_blob_blocklet_list_deserialise(into.get(), c.bytes.data(), c.bytes.size());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), DUN_ERROR_CORRUPT);
        es_destroy(error);
        EXPECT_EQ(dun_blob_blocklet_list_get_count(into.get()), 0u);
    }
}

}  // namespace
}  // namespace blob_header_test
