// The hooks through which a lower layer of the store library calls a higher one: the library's
// start registers every one, and a call through one that nothing registered stops the process.
#include "dunmere/lib/dun_hooks.h"

#include <gtest/gtest.h>

#include "dunmere/lib/dun_library.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {
namespace {

// A suite of its own, so a process of its own under CTest: no pool another test made has
// registered a hook before the start.
TEST(StoreLibraryHooks, EveryHookIsInPlaceOnceTheLibraryHasStarted) {
    Error error = dun_library_initialise();
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_hooks_missing(), std::vector<std::string>{});
    dun_library_finalise();
}

TEST(StoreLibraryHooks, ACallThroughAHookNothingRegisteredStopsTheProcess) {
    static dun_hook<void (*)(int)> unset{"planted_hook"};
    EXPECT_DEATH((*unset)(1), "hook \"planted_hook\" is not registered");
}

}  // namespace
}  // namespace dunmere_test
