// The low-memory hook runs on whichever thread ran short of memory, without the registry's
// lock, while the library may be starting: what it reads must be published safely.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dunmere/lib/dun_library.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {

namespace {

TEST(StoreLibraryThreads, HookDuringTheLibrarysStart) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> running{false};
        std::atomic<bool> done{false};
        std::thread allocator([&] {
            running.store(true);
            while (!done.load()) EXPECT_FALSE(dun_dunmere_registry_low_memory_hook());
        });
        while (!running.load()) {
        }
        Error error = dun_library_initialise();
        ASSERT_FALSE(error) << error.text();
        done.store(true);
        allocator.join();
        dun_library_finalise();
    }
}

}  // namespace
}  // namespace dunmere_test
