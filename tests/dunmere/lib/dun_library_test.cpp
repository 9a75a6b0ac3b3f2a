// The store library's start and stop and the registry's low-memory hook.
#include "dunmere/lib/dun_library.h"

#include <gtest/gtest.h>

#include "dunmere/lib/dun_filter_registrar.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/test_filter.h"

namespace dunmere_test {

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

// The library's start registers the filters and its stop removes them again.
TEST(StoreLibrary, StartsAndStopsTheFilterFramework) {
    filter_test::to_register() = {filter_test::registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!")};
    dun_filter_set_test_hook(&filter_test::hook);
    Error error = dun_library_initialise();
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_filter_registration_count(), 1u);
    EXPECT_TRUE(dun_filter_registration_type_exists(DUN_FILTER_TYPE_TAR));
    dun_library_finalise();
    EXPECT_EQ(dun_filter_registration_count(), 0u);
    dun_filter_set_test_hook(nullptr);
    filter_test::to_register().clear();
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
}  // namespace dunmere_test
