// The reference-count rebuild with its slices on several work-queue threads at once: they share
// the BLOB iterator, the cluster bitmap and the counts, and the result is the recount.
#include <gtest/gtest.h>

#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using verify_blob_test::Error;
using verify_blob_test::VerifyOutcome;

class RcvolSlices : public verify_blob_test::VerifyBlobFixture {
protected:
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_WorkQueueThreadCount, 4);
        dun_settings_set_integer(s, DUN_SETTING_VerifyReferencesOnlineBatchSize, 1);
        dun_settings_set_integer(s, DUN_SETTING_VerifyThreadCount, 3);
    }
    void SetUp() override {
        VerifyBlobFixture::SetUp();
        if (pool == nullptr) return;
        // The pool's own log (the work queue's) is written by several threads from here on.
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
        Error opened(dun_pool_open(root.c_str(), shared.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
    }
};

TEST_F(RcvolSlices, ConcurrentSlicesRebuildTheRecount) {
    for (uint64_t seed = 1; seed <= 8; ++seed) store_random(12 << 10, seed % 5, seed);   // duplicates too
    spoil_counts(7);
    VerifyOutcome error = run();
    ASSERT_FALSE(error) << error.text;
    EXPECT_EQ(phase(), DUN_RCVOL_PHASE_IDLE);
    expect_counts_rebuilt();
}

}  // namespace
