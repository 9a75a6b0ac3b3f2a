// The store library's start and stop and the registry's low-memory hook.
#include "dunmere/lib/dun_library.h"

#include <gtest/gtest.h>

#include "tests/dunmere/lib/dunmere_test_util.h"

using namespace dunmere_test;

namespace {

TEST(StoreLibrary, StartStopStartAndTheHookWithNoPool) {
    ASSERT_FALSE(dun_library_is_initialised());
    EXPECT_FALSE(dun_dunmere_registry_low_memory_hook()) << "never started";
    for (int round = 0; round < 2; ++round) {
        Error error = dun_library_initialise();
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(dun_library_is_initialised());
        EXPECT_FALSE(dun_dunmere_registry_low_memory_hook()) << "started, no pool";
        dun_library_finalise();
        EXPECT_FALSE(dun_library_is_initialised());
        EXPECT_FALSE(dun_dunmere_registry_low_memory_hook()) << "stopped";
    }
}

TEST(StoreLibrary, RegistryOfItsOwn) {
    dun_dunmere_registry_t registry;
    dun_dunmere_registry_init(&registry);
    EXPECT_FALSE(dun_dunmere_registry_is_started(&registry));
    ASSERT_FALSE(Error(dun_dunmere_registry_start(&registry)));
    EXPECT_TRUE(dun_dunmere_registry_is_started(&registry));
    EXPECT_NE(registry.pools, nullptr);
    EXPECT_NE(registry.mutex, nullptr);
    EXPECT_FALSE(dun_dunmere_registry_release_memory(&registry));
    // Finalise stops a started registry.
    dun_dunmere_registry_finalise(&registry);
    EXPECT_FALSE(dun_dunmere_registry_is_started(&registry));
    EXPECT_EQ(registry.pools, nullptr);
    EXPECT_EQ(registry.mutex, nullptr);
    EXPECT_FALSE(dun_dunmere_registry_low_memory_hook());
}

TEST(StoreLibraryDeathTest, StartingTwiceAndStoppingUnstartedAreProgrammingErrors) {
    EXPECT_DEATH(dun_library_finalise(), "dun_library_finalise: Dunmere library is not initialised\\.");
    EXPECT_DEATH(
        {
            (void)dun_library_initialise();
            (void)dun_library_initialise();
        },
        "dun_library_initialise: Dunmere library is already initialised\\.");
    dun_dunmere_registry_t registry;
    dun_dunmere_registry_init(&registry);
    EXPECT_DEATH(dun_dunmere_registry_stop(&registry), "Dunmere registry is not started\\.");
    EXPECT_DEATH(dun_dunmere_registry_check(nullptr), "Dunmere registry pointer is NULL\\.");
}

}  // namespace
