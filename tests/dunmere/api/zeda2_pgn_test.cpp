// The plug-in's own start and stop of the store client API, over the real client.
#include <gtest/gtest.h>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_library.h"
#include "inc/common/pgnzeda.h"
#include "tests/dunmere/api/zeda_test_util.h"

namespace {

TEST(ZedaFromThePlugin, InitialiseAndFinaliseTwiceInARow) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(pgnzeda_api_initialize_gp("ZEDA_QFS"), 0) << "round " << round;
        EXPECT_STREQ(zeda2_identity(), "ZEDA_QFS");
        EXPECT_EQ(zeda2_is_initialized(), 0u);
        EXPECT_TRUE(dun_library_is_initialised());
        EXPECT_EQ(pgnzeda_api_finalize_gp(), 0) << "round " << round;
        EXPECT_EQ(zeda2_is_initialized(), ZEDA2_STATUS_API_NOT_INITIALIZED);
        EXPECT_FALSE(dun_library_is_initialised());
    }
}

}  // namespace
