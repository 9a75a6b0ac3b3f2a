// tests/dunmere/pool/dun_pool_threaded_test.cpp: a pool closing while the registry's
// low-memory walk runs on another thread.
#include <atomic>
#include <thread>

#include "dunmere/lib/dun_library.h"
#include "tests/dunmere/pool/dun_pool_test_util.h"

namespace pool_test {
namespace {

// The walk reaches a registered pool's index and cluster cache; the close takes the pool out
// of the registry before it tears them down, so the walk never meets a half-closed pool.
TEST_F(PoolTest, CloseBesideTheLowMemoryWalk) {
    create_pool();
    Error started(dun_library_initialise());
    ASSERT_FALSE(started) << started.text();
    dun_dunmere_registry_t *registry = dun_dunmere_registry_current();
    ASSERT_NE(registry, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> walks{0};
    std::thread walker([&] {
        while (!stop.load()) {
            dun_dunmere_registry_release_memory(registry);
            walks.fetch_add(1);
        }
    });
    for (int i = 0; i < 3; ++i) {
        open_ok();
        const uint64_t before = walks.load();
        while (walks.load() < before + 2) std::this_thread::yield();
        close_pool();
    }
    stop.store(true);
    walker.join();
    dun_library_finalise();
}

}  // namespace
}  // namespace pool_test
