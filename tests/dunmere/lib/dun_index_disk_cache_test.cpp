// The index disk cache file: its layout, consuming records and committing them, and what it does
// with a file that does not hold together.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_index_write_cache.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

constexpr uint32_t kCacheC = 1820;
constexpr uint32_t kCacheR = kCacheC * 12 + 44;   // 21884

std::string cache_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void cache_write(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool cache_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void put32_le(std::string &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void seal(std::string &bytes, size_t from, size_t length, size_t digest_at) {
    sf_md5_buffer(bytes.data() + from, length, reinterpret_cast<uint8_t *>(bytes.data() + digest_at));
}

// A header record with its digest.
std::string header(uint32_t format, uint32_t flag, uint32_t size, uint32_t capacity) {
    std::string bytes(kCacheR, '\0');
    put32_le(bytes, 0, format);
    put32_le(bytes, 4, flag);
    put32_le(bytes, 8, size);
    put32_le(bytes, 12, capacity);
    seal(bytes, 0, 144, 144);
    return bytes;
}

// A cycle record with its digest: `added` then `removed` entries.
std::string record(uint32_t cycle, const std::vector<std::pair<uint64_t, uint32_t>> &added,
                   const std::vector<std::pair<uint64_t, uint32_t>> &removed, uint32_t claimed_added = ~0u) {
    std::string bytes(kCacheR, '\0');
    put32_le(bytes, 0, cycle);
    put32_le(bytes, 4, claimed_added == ~0u ? static_cast<uint32_t>(added.size()) : claimed_added);
    put32_le(bytes, 8, static_cast<uint32_t>(removed.size()));
    size_t at = 44;
    for (const auto *list : {&added, &removed}) {
        for (const auto &[key, cluster] : *list) {
            put32_le(bytes, at, static_cast<uint32_t>(key));
            put32_le(bytes, at + 4, static_cast<uint32_t>(key >> 32));
            put32_le(bytes, at + 8, cluster);
            at += 12;
        }
    }
    seal(bytes, 0, 28, 28);
    return bytes;
}

class IndexDiskCache : public ::testing::Test {
protected:
    struct Pending {
        Pending() { dun_disk_cache_cycle_initialise(&record, false); }
        ~Pending() { dun_disk_cache_cycle_finalise(&record); }
        dun_disk_cache_cycle_t record;
    };
    void SetUp() override { dun_index_write_cache_init(&cache, settings.get(), 5); }
    void TearDown() override { dun_index_write_cache_destroy(&cache); }
    // The record of a cycle; `error` is the read's.
    void read(uint32_t cycle, bool keep, Pending &out, Error *error = nullptr) {
        dun_disk_cache_cycle_finalise(&out.record);
        Error result(dun_index_disk_cache_read_cycle(files.disk_cache(), files.log.get(), cycle, keep, &out.record));
        if (result) {
            dun_disk_cache_cycle_initialise(&out.record, false);
            if (error != nullptr) *error = result.release();
            else ADD_FAILURE() << result.text();
        }
    }
    void save(uint32_t cycle) {
        Error error(dun_index_disk_cache_write_cycle(files.disk_cache(), files.log.get(), cycle, &cache));
        ASSERT_FALSE(error) << error.text();
    }
    // As the index does once its data array is synced.
    void commit() {
        Error error(dun_index_disk_cache_commit(files.disk_cache(), files.log.get()));
        ASSERT_FALSE(error) << error.text();
    }

    Settings settings = new_settings();
    IndexFiles files{settings.get(), "dunmere-disk-cache"};
    dun_index_write_cache_t cache;
};

// Cycle 5's write cache into a file that does not exist yet: the header, empty records for
// cycles 0 to 4 and cycle 5's record, 7R bytes; only cycle 5 holds changes.
TEST_F(IndexDiskCache, SavingCycleFiveMakesSevenRecordsOfWhichOnlyFiveIsValid) {
    files.open_disk_cache();
    EXPECT_TRUE(dun_index_disk_cache_is_empty(files.disk_cache()));
    EXPECT_FALSE(cache_exists(files.cache_path()));
    dun_index_write_cache_add(&cache, 7, 0x1122334455667788);
    dun_index_write_cache_add(&cache, 8, 0x99);
    dun_index_write_cache_remove(&cache, 9, 0xAB);
    save(5);
    const std::string file = cache_read(files.cache_path());
    ASSERT_EQ(file.size(), 7u * kCacheR);
    EXPECT_EQ(file.substr(0, kCacheR), header(2, 1, kCacheR, kCacheC));
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(file.substr((n + 1) * kCacheR, kCacheR), record(n, {}, {})) << n;
    EXPECT_EQ(file.substr(6 * kCacheR), record(5, {{0x1122334455667788, 7}, {0x99, 8}}, {{0xAB, 9}}));
    EXPECT_EQ(files.stat(DUN_STAT_DISK), 7 * kCacheR);
    EXPECT_EQ(dun_index_disk_cache_get_size(files.disk_cache()), 7u * kCacheR);
    EXPECT_FALSE(dun_index_disk_cache_is_empty(files.disk_cache()));

    Pending pending;
    read(3, false, pending);
    EXPECT_EQ(dun_disk_cache_cycle_get_count(&pending.record), 0u) << "cycle 3's record is not valid";
    read(5, true, pending);
    ASSERT_EQ(pending.record.added_count, 2u);
    ASSERT_EQ(pending.record.removed_count, 1u);
    EXPECT_EQ(pending.record.added[0].key, 0x1122334455667788u);
    EXPECT_EQ(pending.record.removed[0].cluster, 9u);
    EXPECT_EQ(pending.record.new_first, 0u) << "format 2 applies removals first";

    // Reading the last valid record consumes it; the file keeps it until the index commits (a
    // kill before that applies it again at the next open), then goes with its bytes.
    read(5, false, pending);
    EXPECT_EQ(pending.record.added_count, 2u);
    EXPECT_TRUE(dun_index_disk_cache_is_empty(files.disk_cache()));
    read(5, false, pending);
    EXPECT_EQ(dun_disk_cache_cycle_get_count(&pending.record), 0u);
    EXPECT_EQ(cache_read(files.cache_path()).substr(6 * kCacheR),
              record(5, {{0x1122334455667788, 7}, {0x99, 8}}, {{0xAB, 9}}));
    commit();
    EXPECT_FALSE(cache_exists(files.cache_path()));
    EXPECT_EQ(files.stat(DUN_STAT_DISK), 0);
}

TEST_F(IndexDiskCache, EmptyWriteCacheRewritesAnExistingSlotOnly) {
    files.open_disk_cache();
    save(2);
    EXPECT_FALSE(cache_exists(files.cache_path())) << "nothing to save, no slot";
    dun_index_write_cache_add(&cache, 1, 1);
    save(3);
    dun_index_write_cache_clear(&cache);
    save(1);   // a slot exists now: rewritten empty and valid
    EXPECT_EQ(cache_read(files.cache_path()).substr(2 * kCacheR, kCacheR), record(1, {}, {}));
    // A commit with a valid record left empties the consumed ones and keeps the file.
    Pending pending;
    read(3, false, pending);
    commit();
    EXPECT_EQ(cache_read(files.cache_path()).substr(4 * kCacheR, kCacheR), record(3, {}, {}));
    files.close_disk_cache();
    files.open_disk_cache();
    read(3, false, pending);
    EXPECT_EQ(dun_disk_cache_cycle_get_count(&pending.record), 0u) << "cycle 3's consumed record came back";
    read(1, false, pending);
    read(0, false, pending);
    read(2, false, pending);
    commit();
    EXPECT_FALSE(cache_exists(files.cache_path()));
}

// Records survive a reopen: every record in the file counts as valid again.
TEST_F(IndexDiskCache, ReopenedFileHasEveryRecordValidAndMergesInOneRead) {
    files.open_disk_cache();
    dun_index_write_cache_add(&cache, 4, 44);
    save(1);
    dun_index_write_cache_add(&cache, 6, 66);
    save(3);
    files.close_disk_cache();
    files.open_disk_cache();
    EXPECT_FALSE(dun_index_disk_cache_is_empty(files.disk_cache()));
    EXPECT_TRUE(dun_index_disk_cache_fits(files.disk_cache(), kCacheC));
    EXPECT_FALSE(dun_index_disk_cache_fits(files.disk_cache(), kCacheC + 1));

    dun_index_disk_cache_buffer_t *buffer = dun_index_disk_cache_buffer_create(settings.get(), 5);
    Error error(dun_index_disk_cache_read_cycles(files.disk_cache(), files.log.get(), 0, 5, buffer));
    ASSERT_FALSE(error) << error.text();
    std::vector<uint64_t> counts;
    for (uint32_t slot = 0; slot < 5; ++slot) {
        dun_disk_cache_cycle_t pending;
        dun_index_disk_cache_buffer_get(buffer, files.log.get(), slot, &pending);
        counts.push_back(dun_disk_cache_cycle_get_count(&pending));
        dun_disk_cache_cycle_finalise(&pending);
    }
    // Cycles 0 and 2 have slots, but only the records read at open count: all four.
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 1, 0, 2, 0}));
    EXPECT_TRUE(dun_index_disk_cache_is_empty(files.disk_cache()));
    commit();
    EXPECT_FALSE(cache_exists(files.cache_path()));
    EXPECT_DEATH(
        {
            dun_disk_cache_cycle_t pending;
            dun_index_disk_cache_buffer_get(buffer, nullptr, 5, &pending);
        },
        "Request for index disk cache cycle at index 5, but buffer only has room for 5\\.");
    dun_index_disk_cache_buffer_destroy(buffer);
}

// A header that is short, fails its digest or does not hold together is logged and the file
// deleted; the open succeeds without a file. A flag other than 1, a record size of 43 or less
// and a capacity the record cannot hold are such headers, not programming errors.
TEST_F(IndexDiskCache, BadHeaderIsLoggedAndDeleted) {
    std::string broken_digest = header(2, 1, kCacheR, kCacheC);
    broken_digest[20] = 1;
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"short", header(2, 1, kCacheR, kCacheC).substr(0, 159)},
        {"digest", broken_digest},
        {"flag", header(2, 0, kCacheR, kCacheC)},
        {"record size", header(2, 1, 43, 0)},
        {"capacity", header(2, 1, kCacheR, kCacheC + 1)},
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cache_write(files.cache_path(), c.bytes + record(0, {{1, 1}}, {}));
        files.open_disk_cache();
        EXPECT_FALSE(cache_exists(files.cache_path()));
        EXPECT_TRUE(dun_index_disk_cache_is_empty(files.disk_cache()));
        EXPECT_EQ(files.log.count("The index disk cache is corrupt. Fixed."), ++seen);
        EXPECT_EQ(files.log.level_of("The index disk cache is corrupt. Fixed."), LOG_LEVEL_WARNING);
        files.close_disk_cache();
    }
}

TEST_F(IndexDiskCache, NewerFormatFailsTheOpenAndKeepsTheFile) {
    cache_write(files.cache_path(), header(3, 1, kCacheR, kCacheC));
    dun_index_disk_cache_t *cache = nullptr;
    Error error(dun_index_disk_cache_open(settings.get(), files.statistics.get(), nullptr, files.cache_path().c_str(),
                                          &cache));
    EXPECT_EQ(error.code(), 10004);
    EXPECT_TRUE(error.has("Unknown index disk cache file format."));
    EXPECT_TRUE(error.has("You need a newer version of this program to read this Dunmere."));
    EXPECT_EQ(cache, nullptr);
    EXPECT_TRUE(cache_exists(files.cache_path()));
}

// Records that fail their digest, name another cycle, claim more entries than a record holds
// or list cluster 0 are logged and give no entries; none of them ends the process.
TEST_F(IndexDiskCache, BadRecordsGiveNoEntries) {
    std::string broken = record(1, {{5, 5}}, {});
    broken[4] = 2;
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"digest", broken},
        {"other cycle", record(4, {{5, 5}}, {})},
        {"too many", record(1, {{5, 5}}, {{6, 6}}, kCacheC)},
        {"cluster 0", record(1, {{5, 5}, {6, 0}}, {})},
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cache_write(files.cache_path(), header(2, 1, kCacheR, kCacheC) + record(0, {}, {}) + c.bytes);
        files.open_disk_cache();
        Pending pending;
        read(1, false, pending);
        EXPECT_EQ(dun_disk_cache_cycle_get_count(&pending.record), 0u);
        EXPECT_EQ(files.log.count("Index disk cache cycle 1 is corrupt."), ++seen);
        EXPECT_EQ(files.log.level_of("Index disk cache cycle 1 is corrupt."), LOG_LEVEL_WARNING);
        files.close_disk_cache();
    }
}

// A record cut short (the file still reaches into it) reads as zeros behind the file's end.
TEST_F(IndexDiskCache, ShortRecordReadsAsZerosWithAWarning) {
    cache_write(files.cache_path(),
                header(2, 1, kCacheR, kCacheC) + record(0, {}, {}) + record(1, {{5, 5}}, {}).substr(0, 300));
    files.open_disk_cache();
    Pending pending;
    read(1, false, pending);
    EXPECT_EQ(pending.record.added_count, 1u);
    EXPECT_EQ(files.log.level_of("Index disk cache cycle 1 is shorter than expected."), LOG_LEVEL_WARNING);
}

// The record goes into a write cache: new entries the cycle lacks, removals recorded.
TEST_F(IndexDiskCache, PendingEntriesApplyToACycleOrAWriteCache) {
    Settings small = cycle_settings(7);
    Cycle cycle(dun_cycle_create(small.get()));
    dun_cycle_insert(cycle.get(), nullptr, 1, 100);
    dun_cycle_insert(cycle.get(), nullptr, 2, 200);
    dun_disk_cache_cycle_t pending;
    dun_disk_cache_cycle_initialise(&pending, false);
    pending.added = static_cast<dun_cycle_entry_t *>(trm_mem_alloc(2 * sizeof(dun_cycle_entry_t)));
    pending.added[0] = {100, 1};   // held already
    pending.added[1] = {300, 3};
    pending.added_count = 2;
    pending.removed = static_cast<dun_cycle_entry_t *>(trm_mem_alloc(sizeof(dun_cycle_entry_t)));
    pending.removed[0] = {200, 2};
    pending.removed_count = 1;
    dun_disk_cache_cycle_apply_to_write_cache(&pending, cycle.get(), &cache);
    EXPECT_EQ(dun_index_write_cache_get_added_count(&cache), 1u);
    EXPECT_TRUE(dun_index_write_cache_has_removed(&cache, 2, 200));
    dun_disk_cache_cycle_apply(&pending, nullptr, cycle.get());
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 2u);
    EXPECT_NE(dun_cycle_find(cycle.get(), 3, 300), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(dun_cycle_find(cycle.get(), 2, 200), DUN_CYCLE_NOT_FOUND);
    dun_disk_cache_cycle_finalise(&pending);

    dun_disk_cache_cycle_t inconsistent;
    dun_disk_cache_cycle_initialise(&inconsistent, true);
    inconsistent.added_count = 1;
    EXPECT_DEATH(dun_disk_cache_cycle_get_count(&inconsistent), "Index disk cache cycle new entry array is inconsistent\\.");
}

}  // namespace
}  // namespace dunmere_test
