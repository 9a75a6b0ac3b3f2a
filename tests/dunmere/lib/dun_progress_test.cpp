// Tests of the cancellation check of long operations.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_progress.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;

// The near misses come before the exact text, so a comparison that ignored case or trailing blanks
// would already fail inside the loop.
TEST(Progress, OnlyAnExactTrueCancels) {
    trm_observe_t *observe = nullptr;
    ASSERT_FALSE(ErrorStack(trm_observe_create(&observe)));
    trm_progress_t *progress = dun_progress_create(nullptr, "Verify", 10, observe);
    // Nothing has been set yet: an absent observation must not cancel either.
    EXPECT_FALSE(ErrorStack(dun_progress_check_cancel(progress, 1)));
    for (const char *value : {"true", "True", "TRUE "}) {
        trm_observe_set(observe, DUN_PROGRESS_CANCEL_OBSERVATION, value, 0);
        EXPECT_FALSE(ErrorStack(dun_progress_check_cancel(progress, 2))) << value;
    }
    trm_observe_set(observe, DUN_PROGRESS_CANCEL_OBSERVATION, "TRUE", 0);
    ErrorStack cancelled = dun_progress_check_cancel(progress, 3);
    EXPECT_EQ(cancelled.code(), 10017);
    EXPECT_TRUE(cancelled.has("Transaction has been canceled."));
    // The progress was created with the observe pointer, so it is destroyed first; the test
    // destroys both itself.
    dun_progress_destroy(progress);
    trm_observe_destroy(observe);
}

TEST(Progress, WithoutObservationsOnlyTerminationCancels) {
    trm_progress_t *progress = dun_progress_create(nullptr, "Compact", 10, nullptr);
    // With a null observe there is no value to look up, and the check must still return without an
    // error.
    EXPECT_FALSE(ErrorStack(dun_progress_check_cancel(progress, 5)));
    dun_progress_destroy(progress);
}

}  // namespace
