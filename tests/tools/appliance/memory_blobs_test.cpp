// The test appliance's memory pool through its hook record: parsed stores built with data and
// by reference read back byte for byte (compressed and plain blocklets, a filtered tar stream
// with its meta data put back), what a store keeps before it finishes or after a cancel,
// damaged blocklets refused with code 6, the blocklets at a position for tagging after the
// store, and the store stream's BLOBs, now kept as blocklets too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_master_filter.h"
#include "dunmere/lib/dun_meta_data.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/tools/appliance/memory_pool_test_util.h"

namespace memory_pool_test {
namespace {

// Pages with repeats inside, so that one BLOB references its own blocklets.
Bytes sample_stream() {
    Bytes data = kestran::test::sample_pages(600000, 11);
    const Bytes text = kestran::test::sample_text(200000, 12);
    data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), data.begin(), data.begin() + 300000);
    return data;
}

// Every fourth blocklet goes as it is, the others compressed when that pays.
void compress_most(std::vector<Blocklet> &blocklets) {
    for (size_t i = 0; i < blocklets.size(); i++)
        if (i % 4 != 0) blocklets[i].compress();
}

TEST(MemoryPool, StoresWithDataAndByReferenceReadBackEqual) {
    Pool pool;
    const Bytes data = sample_stream();
    std::vector<Blocklet> blocklets = parse(data);
    ASSERT_GT(blocklets.size(), 20u);
    compress_most(blocklets);
    size_t compressed = 0;
    for (Blocklet &b : blocklets) compressed += (b.record.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
    EXPECT_GT(compressed, 0u);

    std::string tag;
    {
        Pool::Store store(pool);
        for (Blocklet &b : blocklets) {
            // Nothing of an unfinished store is seen by the matcher.
            EXPECT_FALSE(pool.matches(b));
            Error error(store.add(b));
            ASSERT_FALSE(error) << error.text();
        }
        EXPECT_EQ(store.length(), data.size());
        EXPECT_EQ(store.maximum(), data.size());
        const std::vector<uint64_t> counts = store.counts();
        EXPECT_EQ(counts[0], blocklets.size());
        // The repeated tail refers to blocklets the store already holds.
        EXPECT_GT(counts[2], 0u);
        EXPECT_EQ(counts[1] + counts[2], blocklets.size());
        tag = tag_of(blocklets);
        Error error(store.finish(tag));
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(store.ended());
        EXPECT_TRUE(store.finish(tag) != nullptr);   // once only
    }
    for (const uint64_t piece : {uint64_t{1000}, uint64_t{65536}, uint64_t{1} << 24}) {
        std::string failure;
        EXPECT_TRUE(pool.read(tag, piece, &failure) == data) << piece << " " << failure;
    }
    // Reads after seeks, backwards too, across blocklets and at the end.
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {700000, 5000}, {10, 100000}, {data.size() - 7, 100}, {0, 1}, {123457, 77777}};
    Bytes expected;
    for (const auto &[offset, n] : ranges) {
        const uint64_t end = std::min<uint64_t>(offset + n, data.size());
        expected.insert(expected.end(), data.begin() + offset, data.begin() + end);
    }
    EXPECT_TRUE(pool.read_at(tag, ranges) == expected);

    // A second BLOB of the same blocklets refers to the first's: nothing new is kept.
    const uint64_t held = pool.blobs().blocklet_count();
    const uint64_t bytes = pool.blobs().kept_bytes();
    for (Blocklet &b : blocklets) EXPECT_TRUE(pool.matches(b));
    Pool::Store again(pool);
    for (Blocklet &b : blocklets) {
        bool found = false;
        Error error(again.reference(b, appliance::MemoryBlobs::kCluster, &found));
        ASSERT_FALSE(error) << error.text();
        ASSERT_TRUE(found);
    }
    EXPECT_EQ(again.counts()[1], 0u);
    const std::string other(16, 'x');
    Error error(again.finish(other));
    ASSERT_FALSE(error);
    EXPECT_EQ(pool.blobs().blocklet_count(), held);
    EXPECT_EQ(pool.blobs().kept_bytes(), bytes);
    EXPECT_TRUE(pool.read(other, 1 << 20) == data);
    uint64_t length = 0;
    EXPECT_TRUE(pool.blobs().find(other.data(), other.size(), &length));
    EXPECT_EQ(length, data.size());
}

// A tar archive of a few files, made with the tar program.
Bytes tar_stream() {
    kestran::test::TempDir dir("memory-pool-tar");
    const std::string files = dir / "files";
    std::filesystem::create_directories(files);
    kestran::test::write_file(files + "/pages.db", [] {
        const Bytes b = kestran::test::sample_pages(300000, 21);
        return std::string(b.begin(), b.end());
    }());
    kestran::test::write_file(files + "/notes.txt", [] {
        const Bytes b = kestran::test::sample_text(70000, 22);
        return std::string(b.begin(), b.end());
    }());
    kestran::test::write_file(files + "/one", "x");
    kestran::test::write_file(files + "/random.bin", [] {
        const Bytes b = kestran::test::sample_random(50000, 23);
        return std::string(b.begin(), b.end());
    }());
    const std::string out = dir / "archive.tar";
    const std::string command =
        "tar --format=ustar -b 1 -cf '" + out + "' -C '" + files + "' pages.db notes.txt one random.bin";
    EXPECT_EQ(std::system(command.c_str()), 0) << command << " (scripts/install-deps.sh installs tar)";
    const std::string text = kestran::test::read_file(out);
    return Bytes(text.begin(), text.end());
}

class FilteredStore : public ::testing::Test {
protected:
    void SetUp() override {
        dun_filter_set_test_hook(nullptr);
        Error error(dun_master_filter_initialise());
        ASSERT_FALSE(error) << error.text();
    }
    void TearDown() override { dun_master_filter_finalise(); }
};

TEST_F(FilteredStore, TarStreamReadsBackWithItsMetaDataInPlace) {
    const Bytes archive = tar_stream();
    ASSERT_GT(archive.size(), 400000u);
    // Small buffers make the parser restate regions it held back.
    for (const uint64_t step : {uint64_t{1} << 20, uint64_t{30000}}) {
        Pool pool;
        std::vector<Blocklet> blocklets = parse(archive, DUN_FILTER_TYPE_UNKNOWN, step);
        size_t meta = 0;
        for (const Blocklet &b : blocklets) meta += b.meta();
        ASSERT_GT(meta, 0u) << "the tar filter found no headers";
        compress_most(blocklets);
        const std::string tag = pool.store(blocklets);
        for (const uint64_t piece : {uint64_t{511}, uint64_t{1} << 22}) {
            std::string failure;
            EXPECT_TRUE(pool.read(tag, piece, &failure) == archive) << step << " " << piece << " " << failure;
        }
        // Random reads, each after a seek, rebuild the headers wherever they fall.
        std::mt19937_64 random(step);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        Bytes expected;
        for (int i = 0; i < 40; i++) {
            const uint64_t offset = random() % archive.size();
            const uint64_t n = 1 + random() % 3000;
            ranges.push_back({offset, n});
            const uint64_t end = std::min<uint64_t>(offset + n, archive.size());
            expected.insert(expected.end(), archive.begin() + offset, archive.begin() + end);
        }
        EXPECT_TRUE(pool.read_at(tag, ranges) == expected) << step;
    }
}

TEST_F(FilteredStore, MetaDataBlockletThatIsNotRecordsIsRefused) {
    Pool pool;
    Blocklet bad;
    bad.plain = Bytes(40, 0x55);   // no record magic
    const Bytes digest = md5(bad.plain.data(), bad.plain.size());
    dun_parsed_blocklet_set(&bad.record, bad.plain.data(), 40, 0, 40, 0, DUN_PARSED_BLOCKLET_META_DATA, 0, 0,
                            digest.data(), 16);
    Pool::Store store(pool);
    Error error(store.add_all_and_finish({bad.get()}, "tag of the bad one"));
    EXPECT_EQ(error.code(), 6);
    EXPECT_TRUE(store.ended());
    EXPECT_FALSE(pool.blobs().holds("tag of the bad one"));
    EXPECT_EQ(pool.blobs().blocklet_count(), 0u);
}

TEST(MemoryPool, CancelKeepsNothing) {
    Pool pool;
    std::vector<Blocklet> blocklets = parse(kestran::test::sample_random(300000, 31));
    {
        Pool::Store store(pool);
        for (Blocklet &b : blocklets) {
            Error error(store.add(b));
            ASSERT_FALSE(error);
        }
        // Within the store its own new blocklets can be referred to.
        bool found = false;
        Error referred(store.reference(blocklets[0], 0, &found));
        EXPECT_TRUE(found);
        Error error(store.cancel());
        EXPECT_FALSE(error);
        EXPECT_TRUE(store.ended());
        EXPECT_TRUE(store.add(blocklets[0]) != nullptr);
    }
    // A store destroyed unfinished keeps nothing either.
    {
        Pool::Store store(pool);
        for (Blocklet &b : blocklets) Error error(store.add(b));
    }
    EXPECT_EQ(pool.blobs().blocklet_count(), 0u);
    for (Blocklet &b : blocklets) EXPECT_FALSE(pool.matches(b));
    Pool::Store later(pool);
    bool found = true;
    Error error(later.reference(blocklets[0], appliance::MemoryBlobs::kCluster, &found));
    EXPECT_FALSE(error);
    EXPECT_FALSE(found);
    EXPECT_EQ(later.length(), 0u);
}

// A record that cannot be one of this pool is refused at once and the store goes on; data
// that does not match its hash is found by the checks behind the store, which then fails
// with code 6 at the latest when it finishes, and keeps nothing.
TEST(MemoryPool, DamagedBlockletsAreRefusedWithCode6) {
    std::vector<Blocklet> blocklets = parse(kestran::test::sample_text(400000, 41));
    ASSERT_GE(blocklets.size(), 20u);
    Blocklet &plain = blocklets[0];
    Blocklet &packed = blocklets[1];
    packed.compress();
    ASSERT_NE(packed.record.flags & DUN_PARSED_BLOCKLET_COMPRESSED, 0u);

    struct Case {
        const char *what;
        dun_parsed_blocklet_t *record;
        int32_t code;
    };
    dun_parsed_blocklet_t *flipped = nullptr;
    dun_parsed_blocklet_damage(plain.get(), &flipped);
    dun_parsed_blocklet_t *bad_block = nullptr;
    Error damaged(dun_parsed_blocklet_damage_compressed(packed.get(), false, 0, &bad_block));
    ASSERT_FALSE(damaged);
    dun_parsed_blocklet_t *bad_inside = nullptr;
    damaged = dun_parsed_blocklet_damage_compressed(packed.get(), true, 0, &bad_inside);
    ASSERT_FALSE(damaged);
    dun_parsed_blocklet_t no_data = *plain.get();
    no_data.data = nullptr;
    dun_parsed_blocklet_t wide = *plain.get();
    wide.hash.width = 20;
    dun_parsed_blocklet_t short_cover = *plain.get();
    short_cover.unfiltered_length = short_cover.length - 1;

    const std::vector<Case> at_once = {
        {"no data", &no_data, 6},
        {"a hash of another width", &wide, 8},
        {"covering fewer bytes than it holds", &short_cover, 8},
    };
    {
        Pool pool;
        Pool::Store store(pool);
        for (const Case &c : at_once) {
            Error error(store.add(c.record));
            EXPECT_EQ(error.code(), c.code) << c.what;
        }
        // Nothing was added, and the store goes on.
        EXPECT_EQ(store.length(), 0u);
        Error error(store.add_all_and_finish({plain.get(), packed.get()}, "two"));
        EXPECT_FALSE(error) << error.text();
        EXPECT_TRUE(pool.blobs().holds("two"));
    }

    const std::vector<Case> behind = {
        {"a byte changed", flipped, 6},
        {"a compressed block changed", bad_block, 6},
        {"a block that decodes to other bytes", bad_inside, 6},
    };
    for (const Case &c : behind) {
        // Among sound blocklets, early and late in the store.
        for (size_t at : {size_t{2}, blocklets.size() - 1}) {
            Pool pool;
            std::vector<const dun_parsed_blocklet_t *> records;
            for (size_t i = 2; i < blocklets.size(); i++) records.push_back(blocklets[i].get());
            records.insert(records.begin() + static_cast<std::ptrdiff_t>(at - 2), c.record);
            Pool::Store store(pool);
            Error error(store.add_all_and_finish(records, "damaged"));
            EXPECT_EQ(error.code(), c.code) << c.what << " at " << at;
            EXPECT_TRUE(error.text().find("Blocklet hash or CRC does not match contents.") != std::string::npos)
                << error.text();
            // The store has failed for good; the pool keeps none of it.
            Error again(store.finish("damaged"));
            EXPECT_TRUE(again) << c.what;
            EXPECT_FALSE(pool.blobs().holds("damaged"));
            EXPECT_EQ(pool.blobs().blocklet_count(), 0u);
            for (size_t i = 2; i < blocklets.size(); i++) EXPECT_FALSE(pool.matches(blocklets[i]));
        }
    }
    trm_mem_free(flipped);
    trm_mem_free(bad_block);
    trm_mem_free(bad_inside);
}

// Blocklets at a position, as tagging after the store asks for them: a meta-data blocklet
// and the data blocklet behind it share a position.
TEST(MemoryPool, BlockletsAtAPosition) {
    Pool pool;
    std::vector<Blocklet> data = parse(kestran::test::sample_random(100000, 51));
    ASSERT_GE(data.size(), 2u);
    Blocklet meta;
    dun_meta_data_t record;
    const Bytes region(30, 'h');
    dun_meta_data_initialise(&record, DUN_FILTER_TYPE_TAR, 0, 0, 0, region.data(), region.size());
    meta.plain.resize(19 + region.size());
    dun_meta_data_serialise(&record, meta.plain.data(), meta.plain.size());
    const Bytes digest = md5(meta.plain.data(), meta.plain.size());
    dun_parsed_blocklet_set(&meta.record, meta.plain.data(), meta.plain.size(), 0, region.size(), 0,
                            DUN_PARSED_BLOCKLET_META_DATA, 0, 0, digest.data(), 16);
    Pool::Store store(pool);
    for (Blocklet *b : {&meta, &data[0], &data[1]}) {
        Error error(store.add(*b));
        ASSERT_FALSE(error) << error.text();
    }
    const uint64_t second = data[0].record.unfiltered_length;
    struct Case {
        uint64_t position;
        uint32_t k;
        bool found, more;
        const Blocklet *is;
    };
    const std::vector<Case> cases = {
        {0, 1, true, true, &meta},
        {0, 2, true, false, &data[0]},
        {0, 3, false, false, nullptr},
        {second, 1, true, false, &data[1]},
        {second, 2, false, false, nullptr},
        {store.length(), 1, false, false, nullptr},
    };
    for (const Case &c : cases) {
        bool found = !c.found;
        bool more = !c.more;
        dun_parsed_blocklet_t b;
        Error error(store.at(c.position, c.k, &found, &more, &b));
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(found, c.found) << c.position << " " << c.k;
        EXPECT_EQ(more, c.more) << c.position << " " << c.k;
        if (c.is == nullptr) continue;
        EXPECT_EQ(memcmp(b.hash.digest, c.is->record.hash.digest, 16), 0);
        EXPECT_EQ(b.unfiltered_length, c.is->record.unfiltered_length);
        EXPECT_EQ(b.length, c.is->record.length);
        EXPECT_EQ(memcmp(b.data, c.is->plain.data(), b.length), 0);
    }
    // Inside a blocklet is no place to start.
    bool found = false;
    bool more = false;
    dun_parsed_blocklet_t b;
    Error inside(store.at(1, 1, &found, &more, &b));
    EXPECT_TRUE(inside);
    EXPECT_FALSE(found);
}

// A pattern blocklet is matched without data (the server adds it by reference to cluster 0)
// and reads back as its byte repeated; a pattern that does not give its hash is refused.
TEST(MemoryPool, PatternBlockletsNeedNoData) {
    Pool pool;
    const Bytes zeros(8192, 0x7E);
    const Bytes digest = md5(zeros.data(), zeros.size());
    Blocklet pattern;
    dun_parsed_blocklet_set(&pattern.record, nullptr, zeros.size(), 0, zeros.size(), zeros.size(),
                            DUN_PARSED_BLOCKLET_PATTERN, 0, 0x7E7E7E7E, digest.data(), 16);
    Blocklet wrong = pattern;
    wrong.record.pattern = 0x7F7F7F7F;
    std::vector<Blocklet> tail = parse(kestran::test::sample_text(50000, 61));
    Pool::Store store(pool);
    bool found = true;
    Error refused(store.reference(wrong, 0, &found));
    EXPECT_EQ(refused.code(), 6);
    for (int i = 0; i < 2; i++) {
        Error error(store.reference(pattern, 0, &found));
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(found);
    }
    for (Blocklet &b : tail) Error error(store.add(b));
    Error error(store.finish("pattern-and-text"));
    ASSERT_FALSE(error);
    Bytes expected = zeros;
    expected.insert(expected.end(), zeros.begin(), zeros.end());
    for (const Blocklet &b : tail) expected.insert(expected.end(), b.plain.begin(), b.plain.end());
    EXPECT_TRUE(pool.read("pattern-and-text", 3000) == expected);
}

}  // namespace
}  // namespace memory_pool_test
