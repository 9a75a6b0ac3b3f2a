// The blocklet index with several threads: the threaded load (thread count, a failing thread,
// the loaded flag read meanwhile) and locking a hash's cycle while another thread splits
// cycles under it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_index_load.h"
#include "tests/dunmere/lib/dun_index_test_util.h"

namespace dunmere_test {
namespace {

// Runs the blocklet index under several threads, in two parts. Tests on the fixture write a thread
// count parameter if they need one, open an index whose cycles are still unread, call load()
// themselves and then check the log, the loaded flag and the state of single cycles. The last test
// does without the fixture: a writer inserts keys, which makes cycles split, while two readers
// look up keys the writer has already published through an atomic counter.
class IndexLoad : public ::testing::Test {
protected:
    // Takes the count as text so that a test can also pass something that is no number. Call it
    // before load().
    void set_threads(const char *value) {
        const std::string path = dir / "params.ini";
        kestran::test::write_file(path, std::string("[blocklet_index]\nload_threads=") + value + "\n");
        trm::kvparam::load(path.c_str());
    }
    // An index of `cycles` Memory cycles, opened without loading them.
    void open(uint32_t cycles, uint32_t mode = DUN_INDEX_CACHE_MEMORY) {
        settings = index_settings(8, cycles);
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexLoadBackground, 1);
        harness = std::make_unique<IndexHarness>(settings.get());
        harness->open_ok(mode);
        ASSERT_FALSE(dun_index_is_loaded(harness->index));
    }
    errstack_t *load() { return dun_index_load(harness->index, harness->log.get(), nullptr, settings.get()); }
    // Reads the flag while holding the cycle's lock. Locking does not itself load the cycle: the
    // failing-thread test relies on getting false here for cycle 1.
    bool cycle_loaded(uint32_t n) {
        dun_cycle_lock_t lock{};
        dun_index_lock_cycle(harness->index, n, &lock);
        const bool loaded = dun_cycle_cache_is_loaded(dun_cycle_lock_get_cycle_cache(&lock));
        dun_index_unlock(harness->index, nullptr, &lock);
        return loaded;
    }

    KvParams params;
    CrashDir dir{"dunmere-index-load"};
    Settings settings;
    // Declared last so that it is destroyed first, while the settings it was built from still
    // exist.
    std::unique_ptr<IndexHarness> harness;
};

TEST_F(IndexLoad, DefaultsToFourThreadsPerFile) {
    open(2);
    EXPECT_FALSE(Error(load()));
    EXPECT_TRUE(harness->log.has("Loading blocklet index (with 4 threads)..."));
    // A parameter that is absent takes the default silently; the warning is for a value that was
    // given but cannot be used.
    EXPECT_FALSE(harness->log.has("Failed to parse a valid index load thread count. Defaulting to 4 threads."));
    EXPECT_TRUE(dun_index_is_loaded(harness->index));
    // Loaded already: nothing happens, nothing is logged.
    const size_t lines = harness->log.lines().size();
    EXPECT_FALSE(Error(load()));
    EXPECT_EQ(harness->log.lines().size(), lines);
}

TEST_F(IndexLoad, ParameterThatIsNoCountFallsBackWithAWarning) {
    const std::string warning = "Failed to parse a valid index load thread count. Defaulting to 4 threads. Error: ";
    // "0" is a number but no usable count, "abc" is not a number at all; both must end at 4
    // threads.
    for (const char *value : {"0", "abc"}) {
        set_threads(value);
        open(2);
        EXPECT_FALSE(Error(load())) << value;
        // Stays -1 when no line starts with the warning, so a missing line fails the level check
        // as well.
        int level = -1;
        for (const CapturedLog::Line &line : harness->log.lines()) {
            if (line.text.rfind(warning, 0) == 0) level = line.level;
        }
        EXPECT_EQ(level, LOG_LEVEL_WARNING) << value;
        EXPECT_TRUE(harness->log.has("Loading blocklet index (with 4 threads)...")) << value;
        // open() replaces the settings before the harness, so the old harness has to go while its
        // settings are still alive.
        harness.reset();
    }
}

TEST_F(IndexLoad, EachCycleIsLoadedOnceWhateverTheThreads) {
    set_threads("8");
    open(3);
    // Taken after the open, so that only reads made by the load are counted.
    const int64_t reads = dun_statistics_get(harness->statistics.get(), DUN_STAT_CYCLE_READ_COUNT);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> polls{0};
    // Polls the loaded flag while load() runs. How often it sees true depends on timing and is not
    // checked; done must be set before the join, or the loop would not end.
    std::thread poller([&] {
        while (!done.load()) {
            if (dun_index_is_loaded(harness->index)) polls.fetch_add(1);
        }
    });
    EXPECT_FALSE(Error(load()));
    done.store(true);
    poller.join();
    EXPECT_TRUE(harness->log.has("Loading blocklet index (with 8 threads)..."));
    // Three cycles and eight threads must give exactly three reads; a cycle picked up by two
    // threads would make it four.
    EXPECT_EQ(dun_statistics_get(harness->statistics.get(), DUN_STAT_CYCLE_READ_COUNT) - reads, 3);
    for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(cycle_loaded(n)) << n;
}

// The thread that loads cycle 1 fails (its pending disk-cache entries cannot be written into the
// data array, whose descriptor now only reads); the other cycles, which have none, are loaded
// all the same, the failure comes back and the index stays unloaded.
TEST_F(IndexLoad, FailingThreadReturnsItsErrorAndTheIndexStaysUnloaded) {
    settings = index_settings(8, 3);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexDiskCache, 1);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexLoadBackground, 1);
    harness = std::make_unique<IndexHarness>(settings.get());
    harness->open_ok(DUN_INDEX_CACHE_HYBRID);
    const uint64_t cycle_one = uint64_t{1} << 62;   // path "01"
    // With three cycles the leaves are "1", "01" and "00". This key has bit 63 clear and bit 62
    // set, so it belongs to cycle 1; the low bits do not affect that.
    harness->insert(cycle_one | 5, 9);
    harness->close();   // cycle 1's write cache goes to the disk cache file
    harness->open_ok(DUN_INDEX_CACHE_DISK);
    const std::string data = harness->file("index_data");
    int writable = -1;
    // Finds the descriptor the index itself holds on its data file by going through this process's
    // open descriptors.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(data, 0) == 0) writable = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(writable, 0);
    // Opens the resolved link target, because the search above matched only the start of the name.
    const int read_only = ::open(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(writable)).c_str(),
                                 O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // The index keeps using the same descriptor number, but it now refers to a read-only open
    // file: reads still work and writes fail.
    ASSERT_EQ(::dup2(read_only, writable), writable);
    ::close(read_only);
    Error error(load());
    EXPECT_TRUE(error);
    EXPECT_FALSE(dun_index_is_loaded(harness->index));
    EXPECT_TRUE(cycle_loaded(0));
    EXPECT_FALSE(cycle_loaded(1));
    EXPECT_TRUE(cycle_loaded(2));
}

// A thread that keeps locking the cycles of keys already inserted always lands on the cycle
// that holds them, while another thread's inserts split cycles under it.
TEST(IndexThreads, LockHashStableFollowsConcurrentSplits) {
    KvParams params;
    Settings settings = index_settings(8);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexMutexCount_, 5);   // cycles share mutexes
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    std::mt19937_64 random(17);
    std::vector<uint64_t> keys(20000);
    for (uint64_t &key : keys) key = random();
    // The cluster follows from the key alone, so a reader can check a result without a shared
    // table. The + 1 keeps it from being 0: key 1000003 gives cluster 1.
    auto cluster_of = [](uint64_t key) { return static_cast<uint32_t>(key % 1000003) + 1; };
    // Captures nothing, so it can convert to a plain function pointer; that is why it repeats the
    // formula of cluster_of.
    static auto match = [](void *, log_t *, const void *hash, uint32_t cluster, bool *matched) -> errstack_t * {
        const uint64_t key = *static_cast<const uint64_t *>(hash);
        *matched = cluster == static_cast<uint32_t>(key % 1000003) + 1;
        return nullptr;
    };
    std::atomic<size_t> published{0};
    std::atomic<bool> written{false};
    std::atomic<uint64_t> misses{0};
    std::atomic<uint64_t> looked{0};
    std::thread writer([&] {
        for (size_t i = 0; i < keys.size(); ++i) {
            dun_cycle_lock_t lock{};
            dun_index_lock_hash_stable(harness.index, nullptr, &keys[i], &lock);
            errstack_t *error = dun_index_insert(harness.index, nullptr, &lock, cluster_of(keys[i]), &keys[i]);
            dun_index_unlock(harness.index, nullptr, &lock);
            // The error is not reported here, but a key that was not inserted leaves the entry
            // count at the end too low.
            if (error != nullptr) es_destroy(error);
            // Published only after the insert and unlock. The release pairs with the readers'
            // acquire: a reader that sees n may expect keys 0 to n - 1 in the index.
            published.store(i + 1, std::memory_order_release);
        }
        written.store(true);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937_64 pick(r);
            // Until the writer is done, and at least a few hundred lookups each.
            for (int own = 0; !written.load() || own < 500; ++own) {
                const size_t known = published.load(std::memory_order_acquire);
                // Nothing is published yet, and the modulo below would divide by zero.
                if (known == 0) continue;
                const uint64_t key = keys[pick() % known];
                dun_cycle_lock_t lock{};
                dun_index_lock_hash_stable(harness.index, nullptr, &key, &lock);
                bool found = false;
                uint32_t cluster = 0;
                // Searches the cycle that was locked. Had a split moved the key elsewhere before
                // the lock was gained, found would stay false and count as a miss.
                errstack_t *error = dun_index_lookup(harness.index, nullptr, nullptr, &lock, &key, match, nullptr,
                                                     &found, &cluster);
                dun_index_unlock(harness.index, nullptr, &lock);
                if (error != nullptr) es_destroy(error);
                looked.fetch_add(1);
                if (!found) misses.fetch_add(1);
            }
        });
    }
    writer.join();
    for (std::thread &reader : readers) reader.join();
    // Shows that splits really took place; without them, zero misses would prove nothing.
    EXPECT_GT(harness.cycles(), 10u);
    EXPECT_GT(looked.load(), 0u);
    EXPECT_EQ(misses.load(), 0u);
    EXPECT_EQ(dun_index_get_entry_count(harness.index), keys.size());
}

}  // namespace
}  // namespace dunmere_test
