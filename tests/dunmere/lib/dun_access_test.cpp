// The access object: which operations are admitted beside which, the waiter's counting of the
// operations admitted before it, and the misuse that ends the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_access_test {

using dunmere_test::Error;

// Checks the access object on a single thread, mostly from a table of lock requests. Each table
// row takes its held locks on a fresh object, makes one more request, and compares the result with
// the refusal text or with the new lock's mode, kind and sequence. Then everything is released and
// one strict request shows that nothing stayed booked. Those requests use the try form, as a
// blocked one would have no other thread to free it.
struct Held {
    // Modes 0 to 3 exclude one another as the table below sets out; 4 is admitted even beside a
    // held 3 and does not hinder a later 3.
    uint32_t mode;
    // 1 is a compaction and 2 a verify: a second of the same kind is refused, though one of each
    // can run together, and 0 has no such limit.
    uint32_t kind;
};

struct AdmissionCase {
    const char *what;
    // Taken in this order before the tested request, so each must be admissible beside those
    // before it, as {0, 0} then {2, 0} is.
    std::vector<Held> held;
    uint32_t mode;
    uint32_t kind;
    const char *refusal;   // nullptr: admitted
};

class AccessAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AccessAdmission, TryAdmitsOrRefusesWithTheReason) {
    const AdmissionCase &c = GetParam();
    dun_access_t *access = nullptr;
    ASSERT_FALSE(Error(dun_access_create(&access, nullptr)));
    std::vector<dun_access_lock_t *> locks;
    for (const Held &held : c.held) {
        dun_access_lock_t *lock = nullptr;
        Error error = dun_access_acquire(access, held.mode, held.kind, DUN_ACCESS_TRY, &lock);
        ASSERT_FALSE(error) << c.what << ": " << error.text();
        locks.push_back(lock);
    }
    // A non-null start value: without it, a refusal that left the pointer untouched would pass the
    // null check below.
    dun_access_lock_t *sentinel = dun_access_lock_create(9, 9, 9);
    dun_access_lock_t *lock = sentinel;   // a refusal clears it
    Error error = dun_access_acquire(access, c.mode, c.kind, DUN_ACCESS_TRY, &lock);
    if (c.refusal == nullptr) {
        ASSERT_FALSE(error) << c.what << ": " << error.text();
        EXPECT_EQ(dun_access_lock_get_mode(lock), static_cast<int32_t>(c.mode));
        EXPECT_EQ(dun_access_lock_get_kind(lock), static_cast<int32_t>(c.kind));
        // Numbers start at 1 on a new object and each admission takes the next, mode 4 included:
        // with two locks held, the tested one is number 3.
        EXPECT_EQ(dun_access_lock_get_sequence(lock), c.held.size() + 1) << c.what;
        locks.push_back(lock);
    } else {
        EXPECT_EQ(error.code(), 10019) << c.what;
        EXPECT_EQ(error.entries(), std::vector<std::string>{c.refusal}) << c.what;
        EXPECT_EQ(lock, nullptr) << c.what;
    }
    dun_access_lock_destroy(sentinel);
    for (dun_access_lock_t *held : locks) dun_access_release(access, held);
    // Every count and flag went back: the strictest request is admitted and destroy passes.
    ASSERT_FALSE(Error(dun_access_acquire(access, 3, DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_TRY, &lock))) << c.what;
    dun_access_release(access, lock);
    dun_access_destroy(access);
}

constexpr const char *kExclusiveRead = "Existing operation has exclusive read access.";
constexpr const char *kExclusiveWrite = "Existing operation has exclusive write access.";
constexpr const char *kRequiresExclusive = "Operation requires exclusive write access.";

// The first rows cover nothing held and all sixteen pairs of modes 0 to 3; the rest cover modes
// above 3 and kinds. The row holding {3, 2} fixes the order of checks: by mode, the request would
// be refused for exclusive read, yet the verify reason comes back, so kind is tested before mode.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessAdmission,
    ::testing::Values(
        AdmissionCase{"nothing held, 0", {}, 0, 0, nullptr}, AdmissionCase{"nothing held, 3", {}, 3, 0, nullptr},
        AdmissionCase{"0 beside 0", {{0, 0}}, 0, 0, nullptr}, AdmissionCase{"1 beside 0", {{0, 0}}, 1, 0, nullptr},
        AdmissionCase{"2 beside 0", {{0, 0}, {0, 0}}, 2, 0, nullptr},
        AdmissionCase{"3 beside 0", {{0, 0}}, 3, 0, kRequiresExclusive},
        AdmissionCase{"0 beside 1", {{1, 0}}, 0, 0, nullptr}, AdmissionCase{"1 beside 1", {{1, 0}}, 1, 0, nullptr},
        AdmissionCase{"2 beside 1", {{1, 0}}, 2, 0, kRequiresExclusive},
        AdmissionCase{"3 beside 1", {{1, 0}}, 3, 0, kRequiresExclusive},
        AdmissionCase{"0 beside 2", {{2, 0}}, 0, 0, nullptr},
        AdmissionCase{"1 beside 2", {{2, 0}}, 1, 0, kExclusiveWrite},
        AdmissionCase{"2 beside 2", {{0, 0}, {2, 0}}, 2, 0, kExclusiveWrite},
        AdmissionCase{"3 beside 2", {{2, 0}}, 3, 0, kExclusiveWrite},
        AdmissionCase{"0 beside 3", {{3, 0}}, 0, 0, kExclusiveRead},
        AdmissionCase{"1 beside 3", {{3, 0}}, 1, 0, kExclusiveRead},
        AdmissionCase{"2 beside 3", {{3, 0}}, 2, 0, kExclusiveWrite},
        AdmissionCase{"3 beside 3", {{3, 0}}, 3, 0, kExclusiveRead},
        AdmissionCase{"a mode above 3 keeps no books", {{3, 0}}, 4, 0, nullptr},
        AdmissionCase{"after a mode above 3", {{4, 0}}, 3, 0, nullptr},
        AdmissionCase{"second verify, mode 0", {{0, 2}}, 0, 2, "Repository verify operation is already running."},
        AdmissionCase{"second verify, before the mode", {{3, 2}}, 0, 2,
                      "Repository verify operation is already running."},
        AdmissionCase{"second compaction", {{0, 1}}, 1, 1, "Compact operation is already running."},
        AdmissionCase{"verify beside a compaction", {{0, 1}}, 0, 2, nullptr},
        AdmissionCase{"compaction beside a verify", {{1, 2}}, 1, 1, nullptr}));

TEST(AccessModes, SharedReadTest) {
    EXPECT_TRUE(dun_access_mode_is_shared_read(0));
    for (uint32_t mode : {1u, 2u, 3u}) EXPECT_FALSE(dun_access_mode_is_shared_read(mode));
    // Stricter than acquire, which admits mode 4.
    EXPECT_DEATH(dun_access_mode_is_shared_read(4), "Unknown access mode\\.");
}

// Three operations ran when the wait began (5, 6, 7): one admitted afterwards (8) does not
// count, and the wait ends with the last of the three.
TEST(AccessWaiter, CountsOnlyOperationsAdmittedBeforeItsSnapshot) {
    dun_access_waiter_t *waiter = nullptr;
    ASSERT_FALSE(Error(dun_access_waiter_create(7, 3, nullptr, &waiter)));
    dun_access_waiter_notify(waiter, 8);
    EXPECT_EQ(dun_access_waiter_get_remaining(waiter), 3u);
    for (uint64_t sequence : {6u, 5u}) dun_access_waiter_notify(waiter, sequence);
    EXPECT_EQ(dun_access_waiter_get_remaining(waiter), 1u);
    dun_access_waiter_notify(waiter, 7);
    EXPECT_EQ(dun_access_waiter_get_remaining(waiter), 0u);
    dun_access_waiter_wait(waiter);   // returns at once
    // 1 is within the snapshot and would count, but the count has already reached 0 and must not
    // wrap.
    dun_access_waiter_notify(waiter, 1);
    EXPECT_EQ(dun_access_waiter_get_remaining(waiter), 0u) << "never below 0";
    dun_access_waiter_destroy(waiter);
}

TEST(AccessWaiter, ReturnsAtOnceWithNothingActive) {
    dun_access_t *access = nullptr;
    ASSERT_FALSE(Error(dun_access_create(&access, nullptr)));
    EXPECT_FALSE(Error(dun_access_wait_earlier(access, nullptr)));
    dun_access_lock_t *lock = nullptr;
    ASSERT_FALSE(Error(dun_access_acquire(access, 2, 0, DUN_ACCESS_BLOCK, &lock)));
    dun_access_release(access, lock);
    // A sequence number has been given out by now, but its lock is back: the wait must go by what
    // is still active.
    EXPECT_FALSE(Error(dun_access_wait_earlier(access, nullptr)));
    dun_access_destroy(access);
}

TEST(AccessMisuse, EndsTheProcess) {
    dun_access_t *access = nullptr;
    ASSERT_FALSE(Error(dun_access_create(&access, nullptr)));
    dun_access_lock_t *lock = nullptr;
    // A wait value that is neither block nor try would otherwise return success with no lock.
    EXPECT_DEATH(dun_access_acquire(access, 0, 0, 2, &lock), "Invalid access wait value 2\\.");
    ASSERT_FALSE(Error(dun_access_acquire(access, 0, 0, DUN_ACCESS_TRY, &lock)));
    EXPECT_DEATH(dun_access_destroy(access), "Access still locked\\.");
    dun_access_release(access, lock);
    dun_access_waiter_t *waiter = nullptr;
    ASSERT_FALSE(Error(dun_access_waiter_create(1, 1, nullptr, &waiter)));
    // waiter still holds the one just made, and create demands a null pointer to fill.
    EXPECT_DEATH(dun_access_waiter_create(1, 1, nullptr, &waiter), "Null access waiter check\\.");
    dun_access_waiter_destroy(waiter);
    dun_access_destroy(access);
}

}  // namespace dun_access_test
