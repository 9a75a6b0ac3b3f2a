// The store library's start and stop and the registry's low-memory hook.
#include "dunmere/lib/dun_library.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/test_filter.h"

namespace dunmere_test {

namespace {

// Expects a process in which the library is not running, so a test that starts it has to stop it
// again.
TEST(StoreLibrary, StartStopStartAndTheHookWithNoPool) {
    ASSERT_FALSE(dun_library_is_initialised());
    EXPECT_FALSE(dun_dunmere_registry_low_memory_hook()) << "never started";
    // The second round shows that a stop leaves nothing behind that would block another start. The
    // hook has to answer false in each state, since there is no pool to ask.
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
    // The list and the hook are in place before the library starts, because the start is what
    // registers the filters.
    filter_test::to_register() = {filter_test::registration("tar", DUN_FILTER_TYPE_TAR, "TARHDR!!")};
    dun_filter_set_test_hook(&filter_test::hook);
    Error error = dun_library_initialise();
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_filter_registration_count(), 1u);
    EXPECT_TRUE(dun_filter_registration_type_exists(DUN_FILTER_TYPE_TAR));
    dun_library_finalise();
    EXPECT_EQ(dun_filter_registration_count(), 0u);
    // The hook and the list outlive this test, so both are cleared or a later start would register
    // the same filter again.
    dun_filter_set_test_hook(nullptr);
    filter_test::to_register().clear();
}

TEST(StoreLibrary, RegistryOfItsOwn) {
    // Static because the low-memory hook is still called after the finalise below and may then
    // reach this registry.
    static dun_dunmere_registry_t registry;
    dun_dunmere_registry_init(&registry);
    EXPECT_FALSE(dun_dunmere_registry_is_started(&registry));
    ASSERT_FALSE(Error(dun_dunmere_registry_start(&registry)));
    EXPECT_TRUE(dun_dunmere_registry_is_started(&registry));
    EXPECT_NE(registry.pools, nullptr);
    EXPECT_NE(registry.mutex, nullptr);
    // A started registry without pools has nobody to ask, so nothing is given back.
    EXPECT_FALSE(dun_dunmere_registry_release_memory(&registry));
    // Finalise stops a started registry.
    dun_dunmere_registry_finalise(&registry);
    // The finalise has to do the stop as well: the started state goes, and both pointers are null
    // again.
    EXPECT_FALSE(dun_dunmere_registry_is_started(&registry));
    EXPECT_EQ(registry.pools, nullptr);
    EXPECT_EQ(registry.mutex, nullptr);
    EXPECT_FALSE(dun_dunmere_registry_low_memory_hook());
}

// Stand-in pools: each has index cycles in the memory and hybrid modes, and may give memory
// back; the order in which they are asked is recorded.
struct StandInPools {
    std::map<dun_dunmere_t *, std::pair<uint64_t, uint64_t>> cycles;
    dun_dunmere_t *gives = nullptr;
    std::vector<dun_dunmere_t *> asked;

    static uint64_t count(void *context, dun_dunmere_t *pool, uint32_t mode) {
        const auto &c = static_cast<StandInPools *>(context)->cycles.at(pool);
        // Mode 2 reads the first number of the pair and mode 1 the second; other modes count 0.
        // For a pair of 9 and 3, mode 2 answers 9 and mode 1 answers 3. A pool without an entry
        // makes at() throw.
        return mode == 2 ? c.first : mode == 1 ? c.second : 0;
    }
    static bool release(void *context, dun_dunmere_t *pool) {
        auto *self = static_cast<StandInPools *>(context);
        // Recorded before the answer, so pools that give nothing back appear in the list too.
        self->asked.push_back(pool);
        return pool == self->gives;
    }
};

TEST(StoreLibrary, ThePoolWithTheMostCyclesInMemoryIsAskedFirst) {
    StandInPools stand_in;
    const dun_dunmere_memory_hooks_t hooks{&StandInPools::count, &StandInPools::release, &stand_in};
    // The hooks carry a pointer to a local of this test, so they must be taken out again before it
    // returns.
    dun_dunmere_set_memory_hooks(&hooks);
    dun_dunmere_t *a = dun_dunmere_create("/pools/a/");
    dun_dunmere_t *b = dun_dunmere_create("/pools/b/");
    dun_dunmere_t *c = dun_dunmere_create("/pools/c/");
    // b and c tie at 9 for the first number, so the second decides: 3 puts c before b. The 7 of a
    // does not help it, because its first number is only 5.
    stand_in.cycles = {{a, {5, 7}}, {b, {9, 1}}, {c, {9, 3}}};

    // Static: the low-memory hook keeps pointing at the last registry started.
    static dun_dunmere_registry_t registry;
    dun_dunmere_registry_init(&registry);
    ASSERT_FALSE(Error(dun_dunmere_registry_start(&registry)));
    for (dun_dunmere_t *pool : {a, b, c}) dun_dunmere_registry_add(&registry, pool);
    EXPECT_TRUE(dun_dunmere_registry_contains(&registry, b));

    // Nobody gives: all three are asked, (9, 3), (9, 1), (5, 7).
    EXPECT_FALSE(dun_dunmere_registry_release_memory(&registry));
    EXPECT_EQ(stand_in.asked, (std::vector<dun_dunmere_t *>{c, b, a}));
    // The walk stops at the first that gives; the hook answers what the walk found.
    stand_in.asked.clear();
    stand_in.gives = b;
    // c is asked first and gives nothing, b gives, and a is not reached. The call goes through the
    // hook, which finds this registry because it was the last one started.
    EXPECT_TRUE(dun_dunmere_registry_low_memory_hook());
    EXPECT_EQ(stand_in.asked, (std::vector<dun_dunmere_t *>{c, b}));

    // Removed, it is no longer asked; added again, it is.
    dun_dunmere_registry_remove(&registry, c);
    EXPECT_FALSE(dun_dunmere_registry_contains(&registry, c));
    stand_in.asked.clear();
    stand_in.gives = nullptr;
    EXPECT_FALSE(dun_dunmere_registry_release_memory(&registry));
    EXPECT_EQ(stand_in.asked, (std::vector<dun_dunmere_t *>{b, a}));
    dun_dunmere_registry_add(&registry, c);
    EXPECT_TRUE(dun_dunmere_registry_contains(&registry, c));
    stand_in.asked.clear();
    EXPECT_FALSE(dun_dunmere_registry_release_memory(&registry));
    EXPECT_EQ(stand_in.asked, (std::vector<dun_dunmere_t *>{c, b, a}));

    // The pools belong to the test: they are taken out while the registry is still running, and
    // destroyed at the end once the memory hooks are gone.
    for (dun_dunmere_t *pool : {a, b, c}) dun_dunmere_registry_remove(&registry, pool);
    EXPECT_EQ(array_get_length(registry.pools), 0u);
    dun_dunmere_registry_finalise(&registry);
    dun_dunmere_set_memory_hooks(nullptr);
    for (dun_dunmere_t *pool : {a, b, c}) dun_dunmere_destroy(pool);
}

// Each EXPECT_DEATH statement runs in a child process, so what it starts or changes does not reach
// this one. The library remains stopped here, although one of the statements starts it.
TEST(StoreLibraryDeathTest, StartingTwiceAndStoppingUnstartedAreProgrammingErrors) {
    EXPECT_DEATH(dun_library_finalise(), "dun_library_finalise: Dunmere library is not initialised\\.");
    EXPECT_DEATH(
        {
            (void)dun_library_initialise();
            (void)dun_library_initialise();
        },
        "dun_library_initialise: Dunmere library is already initialised\\.");
    // Static: the low-memory hook keeps pointing at the last registry started.
    static dun_dunmere_registry_t registry;
    dun_dunmere_registry_init(&registry);
    // Has to come before the registry is started below, since it checks a stop without a start.
    EXPECT_DEATH(dun_dunmere_registry_stop(&registry), "Dunmere registry is not started\\.");
    EXPECT_DEATH(dun_dunmere_registry_check(nullptr), "Dunmere registry pointer is NULL\\.");
    ASSERT_FALSE(Error(dun_dunmere_registry_start(&registry)));
    // Created but never added, so that the removal finds no such pool.
    dun_dunmere_t *pool = dun_dunmere_create("/pools/a/");
    EXPECT_DEATH(dun_dunmere_registry_remove(&registry, pool), "Dunmere not found\\.");
    EXPECT_DEATH(dun_dunmere_registry_add(&registry, nullptr), "Dunmere pointer is NULL\\.");
    // The removal and the add failed in child processes, so here the pool is still outside the
    // registry and is destroyed on its own.
    dun_dunmere_destroy(pool);
    dun_dunmere_registry_finalise(&registry);
}

}  // namespace
}  // namespace dunmere_test
