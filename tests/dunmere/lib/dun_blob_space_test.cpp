// The BLOB space on one thread: fresh records, Delete tries, the dump, more tags than records,
// and the misuse that ends the process.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "dunmere/lib/dun_blob_space.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_blob_space_test {

using dunmere_test::CapturedStream;

using Tag = std::array<uint8_t, 16>;

// Fills the whole 16-byte tag with one value, so different values give different tags. The width
// has to match the 16 passed to dun_blob_space_create in the fixture, because the space's
// functions get a bare pointer with no length.
Tag tag_of(uint8_t value) {
    Tag tag{};
    tag.fill(value);
    return tag;
}

// Each test gets its own space of 4 records and 16-byte tags, created by the member initialiser
// before the test body runs. TearDown destroys it, and destroying a space with referenced records
// ends the process, so a test must release every reference it takes, once per call to
// dun_blob_space_reference.
class BlobSpace : public ::testing::Test {
protected:
    void TearDown() override { dun_blob_space_destroy(space_); }
    dun_blob_space_t *space_ = dun_blob_space_create(4, 16);
};

TEST_F(BlobSpace, ATagComesBackWithAFreshChangeCounter) {
    const Tag tag = tag_of(1);
    dun_blob_record_t *record = dun_blob_space_reference(space_, tag.data());
    EXPECT_EQ(dun_blob_space_get_change_counter(record), 0u);
    EXPECT_EQ(dun_blob_space_bump_change_counter(record), 1u);
    EXPECT_EQ(dun_blob_space_bump_change_counter(record), 2u);
    // The check itself takes a second reference, which is why two releases follow. After the first
    // release the count is 1 and the tag is still found; after the second it is 0 and find returns
    // nullptr. The find calls add no reference, or the tag would outlive the second release.
    EXPECT_EQ(dun_blob_space_reference(space_, tag.data()), record) << "one record per tag";
    dun_blob_space_release(space_, record, tag.data());
    EXPECT_EQ(dun_blob_space_find(space_, tag.data()), record);
    dun_blob_space_release(space_, record, tag.data());
    EXPECT_EQ(dun_blob_space_find(space_, tag.data()), nullptr);
    // The counter had reached 2 before the last reference went. Starting again at 0 shows that it
    // lives only as long as the tag stays referenced, and the pointer is fetched anew because the
    // old one no longer belongs to the tag.
    record = dun_blob_space_reference(space_, tag.data());
    EXPECT_EQ(dun_blob_space_get_change_counter(record), 0u);
    dun_blob_space_release(space_, record, tag.data());
}

// A failed Delete try takes its request back: a second holder's try fails too, and the tag
// can then be given up without a Delete counted against it.
TEST_F(BlobSpace, DeleteTryFailsWhileAnotherHolderReferencesTheTag) {
    const Tag tag = tag_of(2);
    dun_blob_record_t *record = dun_blob_space_reference(space_, tag.data());
    // One thread plays two holders: the count is now 2, so neither Delete try below can be
    // granted.
    dun_blob_space_reference(space_, tag.data());
    EXPECT_FALSE(dun_blob_space_try_lock(space_, record, tag.data(), DUN_BLOB_LOCK_DELETE));
    EXPECT_FALSE(dun_blob_space_try_lock(space_, record, tag.data(), DUN_BLOB_LOCK_DELETE));
    // Read locks are shared, so both tries succeed even after the refused Delete requests, while
    // Write is refused as long as a reader is in. Only the two granted locks are unlocked
    // afterwards; a failed try leaves nothing to undo.
    ASSERT_TRUE(dun_blob_space_try_lock(space_, record, tag.data(), DUN_BLOB_LOCK_READ));
    EXPECT_TRUE(dun_blob_space_try_lock(space_, record, tag.data(), DUN_BLOB_LOCK_READ));
    EXPECT_FALSE(dun_blob_space_try_lock(space_, record, tag.data(), DUN_BLOB_LOCK_WRITE));
    dun_blob_space_unlock(space_, record, tag.data(), DUN_BLOB_LOCK_READ);
    dun_blob_space_unlock(space_, record, tag.data(), DUN_BLOB_LOCK_READ);
    // Brings the count from 2 to 1. The remaining reference is the caller's own, which is what
    // lets the Delete try succeed.
    dun_blob_space_release(space_, record, tag.data());
    ASSERT_TRUE(dun_blob_space_try_lock(space_, record, tag.data(), DUN_BLOB_LOCK_DELETE)) << "the last holder";
    dun_blob_space_unlock(space_, record, tag.data(), DUN_BLOB_LOCK_DELETE);
    dun_blob_space_release(space_, record, tag.data());
}

TEST_F(BlobSpace, MoreTagsThanRecordsAreServed) {
    // Six tags against a space created with 4 records, all referenced at the same time, so two
    // records have to come from beyond the initial pool.
    dun_blob_record_t *records[6];
    for (uint8_t i = 0; i < 6; ++i) {
        const Tag tag = tag_of(i);
        records[i] = dun_blob_space_reference(space_, tag.data());
        // All six Write locks are held together by this one thread. If two tags shared a record,
        // the second lock call would wait for a lock that its own thread holds, and the test would
        // hang.
        dun_blob_space_lock(space_, records[i], tag.data(), DUN_BLOB_LOCK_WRITE);
    }
    for (uint8_t i = 0; i < 6; ++i) {
        const Tag tag = tag_of(i);
        dun_blob_space_unlock(space_, records[i], tag.data(), DUN_BLOB_LOCK_WRITE);
        dun_blob_space_release(space_, records[i], tag.data());
    }
    CapturedStream dump;
    dun_blob_space_dump(space_, dump.get());
    // The two extra records stay in the pool once released: 4 + 2 = 6 free, not 4.
    EXPECT_NE(dump.text().find("Current Number of Free Records:          6\n"), std::string::npos) << dump.text();
}

TEST_F(BlobSpace, Dump) {
    CapturedStream empty;
    dun_blob_space_dump(space_, empty.get());
    EXPECT_EQ(empty.text(),
              "Total Volatile Reference Take Requests:  0\n"
              "Total Volatile Referenced Drop Requests: 0\n"
              "Current Number of Referenced Tags:       0\n"
              "Current Number of Free Records:          4\n"
              "\nBLOB Space Referenced Tags: \n\n");
    // The byte 0xAB is printed as two hex digits, so the 16-byte tag shows up as AB sixteen times,
    // 32 characters.
    const Tag tag = tag_of(0xAB);
    dun_blob_record_t *record = dun_blob_space_reference(space_, tag.data());
    // The same tag is taken twice, which tells the figures apart: 2 take requests and a reference
    // count of 2, but 1 referenced tag and 4 - 1 = 3 free records.
    dun_blob_space_reference(space_, tag.data());
    CapturedStream one;
    dun_blob_space_dump(space_, one.get());
    EXPECT_EQ(one.text(),
              "Total Volatile Reference Take Requests:  2\n"
              "Total Volatile Referenced Drop Requests: 0\n"
              "Current Number of Referenced Tags:       1\n"
              "Current Number of Free Records:          3\n"
              "\nBLOB Space Referenced Tags: \n"
              "Tag ABABABABABABABABABABABABABABABAB Volatile Reference Count:          2\n\n");
    dun_blob_space_release(space_, record, tag.data());
    dun_blob_space_release(space_, record, tag.data());
}

// EXPECT_DEATH runs its statement in a child process, so nothing done there changes this one: the
// record keeps its one reference and its Read lock through all the checks up to the real unlock
// and release. The expected messages are regular expressions, hence the escaped full stops.
TEST_F(BlobSpace, MisuseEndsTheProcess) {
    const Tag tag = tag_of(3);
    dun_blob_record_t *record = dun_blob_space_reference(space_, tag.data());
    dun_blob_space_lock(space_, record, tag.data(), DUN_BLOB_LOCK_READ);
    EXPECT_DEATH(dun_blob_space_release(space_, record, tag.data()),
                 "BLOB tag became unreferenced, but still has locked/locking threads\\.");
    EXPECT_DEATH(dun_blob_space_destroy(space_), "Destroying BLOB space with 1 referenced records\\.");
    EXPECT_DEATH(dun_blob_space_lock(space_, record, tag.data(), DUN_BLOB_LOCK_UNLOCKED), "Invalid lock type 0\\.");
    EXPECT_DEATH(dun_blob_space_unlock(space_, record, tag.data(), DUN_BLOB_LOCK_UNLOCKED), "Can not unlock 0\\.");
    EXPECT_DEATH(dun_blob_space_lock(space_, record, nullptr, DUN_BLOB_LOCK_READ), "NULL BLOB tag\\.");
    // Zero is the unlocked type, and the lock types in use go up to 3, so 4 is the first value
    // past them.
    EXPECT_DEATH(dun_blob_lock_type_check(static_cast<dun_blob_lock_type_t>(4)), "Unknown BLOB lock type 4\\.");
    dun_blob_space_unlock(space_, record, tag.data(), DUN_BLOB_LOCK_READ);
    dun_blob_space_release(space_, record, tag.data());
    // The release just above took the count to 0, so the tag no longer has this record and the old
    // pointer is rejected.
    EXPECT_DEATH(dun_blob_space_release(space_, record, tag.data()), "BLOB record is not the record of its tag\\.");
    EXPECT_DEATH(dun_blob_space_create(1, 33), "BLOB tag width is too long\\.");
}

TEST(BlobLockTypes, Names) {
    EXPECT_STREQ(dun_blob_lock_type_name(DUN_BLOB_LOCK_UNLOCKED), "Unlocked");
    EXPECT_STREQ(dun_blob_lock_type_name(DUN_BLOB_LOCK_DELETE), "Delete");
    EXPECT_FALSE(dun_blob_lock_type_is_locked(DUN_BLOB_LOCK_UNLOCKED));
    EXPECT_TRUE(dun_blob_lock_type_is_locked(DUN_BLOB_LOCK_READ));
}

}  // namespace dun_blob_space_test
