// The BLOB tag calculator over the engine's parsed store in a real pool, reached through a
// local session handle: hash
// of hashes in order and out of order (caught up from the store at the finish), meta-data
// blocklets sharing a position with data, what a peer's inconsistent feed gets (10031, never a
// stop), the hash of the data, and sequence tags.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_tag_calculator.h"
#include "dunmere/lib/dun_trans_open.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/parsed_blocklets_util.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/digest.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/dunmere/lib/local_handle_util.h"

namespace {

using dunmere_test::Error;
using kestran::test::md5_digest;
using Bytes = std::vector<uint8_t>;

// A blocklet with its bytes: data of `length` bytes, or a meta-data blocklet of one record.
struct Blocklet {
    Bytes bytes;
    dun_parsed_blocklet_t record;
    static Blocklet data(uint64_t length, uint64_t seed) {
        Blocklet b;
        b.bytes = kestran::test::sample_random(length, seed);
        const Bytes digest = md5_digest(b.bytes.data(), length);
        dun_parsed_blocklet_set(&b.record, b.bytes.data(), length, 0, length, length, 0, 0, 0, digest.data(), 16);
        return b;
    }
    static Blocklet meta(uint64_t offset) {
        Blocklet b;
        const Bytes region(24, 'm');
        dun_meta_data_t record;
        dun_meta_data_initialise(&record, 10, 0, 0, offset, region.data(), region.size());
        b.bytes.resize(19 + region.size());
        dun_meta_data_serialise(&record, b.bytes.data(), b.bytes.size());
        const Bytes digest = md5_digest(b.bytes.data(), b.bytes.size());
        dun_parsed_blocklet_set(&b.record, b.bytes.data(), b.bytes.size(), 0, region.size(), 0,
                                DUN_PARSED_BLOCKLET_META_DATA, 0, 0, digest.data(), 16);
        return b;
    }
    const dun_parsed_blocklet_t *get() {
        record.data = bytes.data();
        return &record;
    }
};

// The hash of hashes computed here: the MD5 of the digests in BLOB order.
std::string hash_of_hashes(const std::vector<Blocklet *> &order) {
    Bytes all;
    for (const Blocklet *b : order) all.insert(all.end(), b->record.hash.digest, b->record.hash.digest + 16);
    const Bytes digest = md5_digest(all.data(), all.size());
    return std::string(digest.begin(), digest.end());
}

std::string text(const dun_blob_tag_t &tag) {
    return std::string(reinterpret_cast<const char *>(tag.bytes), tag.length);
}

// A real pool opened through the local-pool open, and a local session handle on it.
class TagCalculator : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void SetUp() override {
        trm::kvparam::initialise();
        settings_ = dun_settings_create();
        connect(DUN_SETTINGS_TAG_HASH_OF_HASHES);
    }
    void TearDown() override {
        disconnect();
        dun_settings_destroy(settings_);
        trm::kvparam::finalise();
    }

    // Creates a pool with `blob_tag`, installs the open and opens a session on it.
    void connect(int64_t blob_tag) {
        dun_pool_local_ops(&ops_);
        info_ = dun_connect_info_create();
        root_ = dir_ / ("pool" + std::to_string(pools_++) + "/");
        dunmere_test::Settings settings = dunmere_test::new_settings();
        dun_settings_set_integer(settings.get(), DUN_SETTING_BLOBTag, blob_tag);
        // Small clusters and caches: the pool is made and opened for every test.
        dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterBodySize, 65536);
        dun_settings_set_integer(settings.get(), DUN_SETTING_RetrieveMaxGapSize, 65536);
        dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterBodyCacheSize, 4 * 65536);
        dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
        Error created(dun_pool_create(root_.c_str(), settings.get(), nullptr));
        ASSERT_FALSE(created) << created.text();
        rope_set_string(info_->local_store_path, root_.c_str());
        install();
        handle_ = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
        Error connected(dun_handle_connect(handle_, info_));
        ASSERT_FALSE(connected);
        Error opened(dun_handle_open(handle_, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr));
        ASSERT_FALSE(opened) << opened.text();
        Error made(dun_session_handle_create(handle_, nullptr, &session_));
        ASSERT_FALSE(made);
    }
    void disconnect() {
        if (calculator_ != nullptr) dun_tag_calculator_destroy(calculator_);
        calculator_ = nullptr;
        if (store_ != nullptr) Error destroyed(dun_handle_store_parsed_destroy(store_));
        store_ = nullptr;
        if (session_ != nullptr) {
            Error finished(dun_session_handle_destroy(session_, nullptr));
            EXPECT_FALSE(finished) << finished.text();
        }
        session_ = nullptr;
        dunmere_test::close_local_handle(handle_, info_);
        dun_local_pool_set_ops(nullptr);
    }
    void install() { dun_local_pool_set_ops(&ops_); }

    void start(int64_t algorithm, const dun_store_stream_options_t *options = nullptr) {
        dun_settings_set_integer(settings_, DUN_SETTING_BLOBTag, algorithm);
        Error made(dun_tag_calculator_create(settings_, nullptr, &calculator_));
        ASSERT_FALSE(made) << made.text();
        if (store_ != nullptr) Error destroyed(dun_handle_store_parsed_destroy(store_));
        store_ = nullptr;
        Error opened(dun_handle_store_parsed_create(session_, options, nullptr, &store_));
        ASSERT_FALSE(opened) << opened.text();
    }
    void restart(int64_t algorithm, const dun_store_stream_options_t *options = nullptr) {
        if (calculator_ != nullptr) dun_tag_calculator_destroy(calculator_);
        calculator_ = nullptr;
        start(algorithm, options);
    }
    // Keeps the store's BLOB under the tag the calculator gave it.
    void keep(const std::string &tag_text) {
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, tag_text.data(), tag_text.size());
        Error kept(dun_handle_store_parsed_finish_tag(store_, nullptr, &tag));
        ASSERT_FALSE(kept) << kept.text();
        EXPECT_TRUE(dun_handle_store_parsed_is_ended(store_));
    }
    // The engine pool's BLOB tree on a tag: found, and the references of all its instances.
    bool query(const std::string &tag_text, uint64_t *references) {
        auto *pool = static_cast<dun_dunmere_t *>(dun_handle_get_dunmere(handle_)->pool);
        bool found = false;
        uint64_t length = 0;
        uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
        uint64_t address = 0;
        Error error(dun_blob_tree_query_blob(dun_dunmere_get_blob_tree(pool), tag_text.data(), DUN_BLOB_LOCK_READ,
                                             nullptr, &found, references, &length, &flags, &unique, &lowest,
                                             &highest, &address));
        EXPECT_FALSE(error) << error.text();
        return found;
    }

    // Adds the blocklets to the store in BLOB order; returns the position of each.
    std::vector<uint64_t> store(const std::vector<Blocklet *> &blob_order) {
        std::vector<uint64_t> positions;
        for (Blocklet *b : blob_order) {
            positions.push_back(dun_handle_store_parsed_get_length(store_));
            Error error(dun_handle_store_parsed_add(store_, nullptr, b->get(), false));
            EXPECT_FALSE(error) << error.text();
        }
        return positions;
    }
    void feed(Blocklet &b, uint64_t position) {
        dun_tag_calculator_add_blocklet(calculator_, &b.record.hash, b.record.unfiltered_length, position);
    }
    // The finish: the tag, or the error's code and last text.
    std::string finish(int32_t *code = nullptr, std::string *error_text = nullptr) {
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, nullptr, 0);
        Error error(dun_tag_calculator_finish(calculator_, store_, nullptr, &tag));
        if (code != nullptr) *code = error ? error.code() : 0;
        if (error_text != nullptr) *error_text = error ? error.entries().back() : "";
        if (error) return "";
        return text(tag);
    }

    kestran::test::TempDir dir_{"tag-calculator"};
    std::string root_;
    int pools_ = 0;
    dun_local_pool_ops_t ops_;
    dun_connect_info_t *info_ = nullptr;
    dun_handle_t *handle_ = nullptr;
    dun_session_handle_t *session_ = nullptr;
    dun_settings_t *settings_ = nullptr;
    dun_store_parsed_handle_t *store_ = nullptr;
    dun_tag_calculator_t *calculator_ = nullptr;
};

TEST_F(TagCalculator, OutOfOrderBlockletsAreCaughtUpAtTheFinish) {
    Blocklet a = Blocklet::data(100, 1);
    Blocklet b = Blocklet::data(100, 2);
    Blocklet c = Blocklet::data(50, 3);
    const std::string expected = hash_of_hashes({&a, &b, &c});
    struct Case {
        const char *name;
        std::vector<int> arrival;   // indexes into a, b, c
    };
    for (const Case &order : {Case{"in order", {0, 1, 2}}, Case{"0, 200, 100", {0, 2, 1}},
                              Case{"backwards", {2, 1, 0}}}) {
        if (calculator_ == nullptr) start(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        else restart(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        Blocklet *all[] = {&a, &b, &c};
        const std::vector<uint64_t> at = store({&a, &b, &c});
        for (int i : order.arrival) feed(*all[i], at[i]);
        int32_t code = -1;
        std::string why;
        EXPECT_EQ(finish(&code, &why), expected) << order.name << ": " << why;
    }
}

TEST_F(TagCalculator, MetaDataBlockletsShareAPositionWithData) {
    Blocklet m1 = Blocklet::meta(0);
    Blocklet d1 = Blocklet::data(100, 4);
    Blocklet m2 = Blocklet::meta(100);
    Blocklet d2 = Blocklet::data(100, 5);
    Blocklet m3 = Blocklet::meta(200);   // ends the BLOB
    const std::string expected = hash_of_hashes({&m1, &d1, &m2, &d2, &m3});
    // Each arrival order feeds every blocklet once; those behind the calculator's position
    // are taken from the store at the finish.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4},
        {3, 2, 0, 1, 4},   // the second pair arrives first
        {3, 0, 1, 2, 4},   // the meta data at 100 arrives in order, its data did not
        {4, 0, 1, 2, 3},   // the last meta data arrives first
    };
    for (const std::vector<int> &order : orders) {
        if (calculator_ == nullptr) start(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        else restart(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        Blocklet *all[] = {&m1, &d1, &m2, &d2, &m3};
        const std::vector<uint64_t> at = store({&m1, &d1, &m2, &d2, &m3});
        std::string name;
        for (int i : order) {
            feed(*all[i], at[i]);
            name += std::to_string(i);
        }
        std::string why;
        EXPECT_EQ(finish(nullptr, &why), expected) << name << ": " << why;
    }
}

TEST_F(TagCalculator, IdenticalBlobsGetTheSameTag) {
    std::vector<Blocklet> blocklets;
    for (uint64_t i = 0; i < 6; i++) blocklets.push_back(Blocklet::data(1000 + i, 10 + i));
    std::vector<std::string> tags;
    for (int copy = 0; copy < 2; copy++) {
        if (calculator_ == nullptr) start(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        else restart(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        for (Blocklet &b : blocklets) {
            const uint64_t position = dun_handle_store_parsed_get_length(store_);
            // The second copy refers to the first's blocklets, found by the matcher.
            // The pool's matcher would wait for a cluster the store holds: it hands them back first.
            Error released(dun_handle_store_parsed_flush(store_, nullptr));
            ASSERT_FALSE(released);
            dun_local_match_t match;
            Error asked(dun_store_parsed_match_pool(dun_session_handle_get_transaction(session_), nullptr,
                                                    b.record.hash.digest, 16, b.record.length, 0, &match));
            ASSERT_FALSE(asked);
            EXPECT_EQ(match.found, copy == 1);
            if (match.found) {
                bool found = false;
                Error error(dun_handle_store_parsed_add_reference(store_, nullptr, b.get(), match.cluster, &found));
                EXPECT_TRUE(found);
            } else {
                Error error(dun_handle_store_parsed_add(store_, nullptr, b.get(), false));
                ASSERT_FALSE(error);
            }
            feed(b, position);
        }
        tags.push_back(finish());
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, tags.back().data(), tags.back().size());
        Error kept(dun_handle_store_parsed_finish_tag(store_, nullptr, &tag));
        ASSERT_FALSE(kept) << kept.text();
        EXPECT_TRUE(dun_handle_store_parsed_is_ended(store_));
    }
    EXPECT_EQ(tags[0], tags[1]);
    EXPECT_EQ(tags[0].size(), 16u);
}

// The store stream names a BLOB by the same rule: its tag is the one the calculator gives
// the BLOB's blocklets.
TEST_F(TagCalculator, StoreStreamTagsAgree) {
    const Bytes data = kestran::test::sample_pages(300000, 35);
    const std::string expected(data.begin(), data.end());
    const std::string streamed = store_peer::store_blob(session_, expected, 100000);
    start(DUN_SETTINGS_TAG_HASH_OF_HASHES);
    std::vector<parsed_blocklets::Blocklet> blocklets = parsed_blocklets::parse(data);
    ASSERT_GT(blocklets.size(), 3u);
    for (parsed_blocklets::Blocklet &b : blocklets) {
        const uint64_t position = dun_handle_store_parsed_get_length(store_);
        Error error(dun_handle_store_parsed_add(store_, nullptr, b.get(), false));
        ASSERT_FALSE(error) << error.text();
        dun_tag_calculator_add_blocklet(calculator_, &b.record.hash, b.record.unfiltered_length, position);
    }
    EXPECT_EQ(finish(), streamed);
}

// What a peer's feed can get wrong is an error of the store, not a stop of the server.
TEST_F(TagCalculator, InconsistentFeedsAreErrors) {
    Blocklet m = Blocklet::meta(0);
    Blocklet d = Blocklet::data(100, 20);
    Blocklet e = Blocklet::data(100, 21);
    struct Case {
        const char *text;
        std::vector<int> feed;   // of m, d, e, at their positions
    };
    const std::vector<Case> cases = {
        {"Not all bytes have been tagged.", {0, 1}},
        {"Blocklets missed when tagging a linear store.", {1, 2}},
    };
    for (const Case &c : cases) {
        if (calculator_ == nullptr) start(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        else restart(DUN_SETTINGS_TAG_HASH_OF_HASHES);
        Blocklet *all[] = {&m, &d, &e};
        const std::vector<uint64_t> at = store({&m, &d, &e});
        for (int i : c.feed) feed(*all[i], at[i]);
        int32_t code = 0;
        std::string why;
        EXPECT_EQ(finish(&code, &why), "");
        EXPECT_EQ(code, 10031) << c.text;
        EXPECT_EQ(why, c.text);
    }
}

TEST_F(TagCalculator, HashOfTheDataInOrder) {
    start(DUN_SETTINGS_TAG_HASH);
    Blocklet a = Blocklet::data(3000, 30);
    Blocklet b = Blocklet::data(5000, 31);
    store({&a, &b});
    dun_tag_calculator_add_data(calculator_, a.bytes.data(), 1000, 0);
    dun_tag_calculator_add_data(calculator_, a.bytes.data() + 1000, 2000, 1000);
    // Blocklets mean nothing to this algorithm.
    feed(b, 3000);
    int32_t code = 0;
    EXPECT_EQ(finish(&code), "");
    EXPECT_EQ(code, 10031);
    dun_tag_calculator_add_data(calculator_, b.bytes.data(), b.bytes.size(), 3000);
    dun_tag_calculator_wait(calculator_);
    Bytes all = a.bytes;
    all.insert(all.end(), b.bytes.begin(), b.bytes.end());
    const Bytes digest = md5_digest(all.data(), all.size());
    EXPECT_EQ(finish(), std::string(digest.begin(), digest.end()));
    EXPECT_EQ(dun_tag_calculator_get_algorithm(calculator_), DUN_SETTINGS_TAG_HASH);
}

TEST_F(TagCalculator, SequenceTagsComeFromTheStore) {
    // A pool tagged by hashes has no sequence: the store answers 7.
    start(DUN_SETTINGS_TAG_SEQUENCE);
    int32_t code = 0;
    finish(&code);
    EXPECT_EQ(code, 7);
}

// The tag names the content, not where its blocklets lie: a second copy stored anew (data
// compared, nothing deduplicated) gets the same tag, and the BLOB tree, reading both copies'
// blocklets, keeps one BLOB with two references.
TEST_F(TagCalculator, IdenticalBlobsInDifferentClustersShareOneTag) {
    std::vector<Blocklet> blocklets;
    for (uint64_t i = 0; i < 6; i++) blocklets.push_back(Blocklet::data(3000 + i, 50 + i));
    dun_store_stream_options_t apart;
    dun_store_stream_options_init(&apart);
    apart.store.check_data = true;
    apart.store.skip_deduplication = true;
    std::vector<std::string> tags;
    for (int copy = 0; copy < 2; copy++) {
        restart(DUN_SETTINGS_TAG_HASH_OF_HASHES, copy == 0 ? nullptr : &apart);
        std::vector<Blocklet *> order;
        for (Blocklet &b : blocklets) order.push_back(&b);
        const std::vector<uint64_t> at = store(order);
        for (size_t i = 0; i < blocklets.size(); i++) feed(blocklets[i], at[i]);
        uint64_t counts[8];
        dun_handle_store_parsed_get_counts(store_, counts);
        EXPECT_EQ(counts[0], blocklets.size());
        EXPECT_EQ(counts[1], blocklets.size()) << "copy " << copy << " was not stored anew";
        std::string why;
        tags.push_back(finish(nullptr, &why));
        ASSERT_EQ(tags.back().size(), 16u) << why;
        keep(tags.back());
    }
    EXPECT_EQ(tags[0], tags[1]);
    EXPECT_EQ(tags[0], hash_of_hashes({&blocklets[0], &blocklets[1], &blocklets[2], &blocklets[3], &blocklets[4],
                                       &blocklets[5]}));
    uint64_t references = 0;
    EXPECT_TRUE(query(tags[0], &references));
    EXPECT_EQ(references, 2u);
}

// In a pool tagged by sequence the tag is the next number of the sub-tree the BLOB goes to:
// four zero bytes, the sub-tree, then the sequence, one higher for each BLOB, whatever the data.
TEST_F(TagCalculator, SequenceFollowsTheSubTree) {
    disconnect();
    connect(DUN_SETTINGS_TAG_SEQUENCE);
    std::vector<std::string> tags;
    for (uint64_t seed : {60, 60, 61}) {
        restart(DUN_SETTINGS_TAG_SEQUENCE);
        Blocklet b = Blocklet::data(700, seed);
        store({&b});
        feed(b, 0);
        std::string why;
        tags.push_back(finish(nullptr, &why));
        ASSERT_EQ(tags.back().size(), 16u) << why;
        keep(tags.back());
    }
    const auto be = [](const std::string &tag, size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = at; i < at + n; i++) v = v << 8 | static_cast<uint8_t>(tag[i]);
        return v;
    };
    for (size_t i = 0; i < tags.size(); i++) {
        EXPECT_EQ(be(tags[i], 0, 4), 0u);
        EXPECT_EQ(be(tags[i], 4, 4), 0u) << "the first sub-tree";
        if (i > 0) {
            EXPECT_EQ(be(tags[i], 8, 8), be(tags[i - 1], 8, 8) + 1);
        }
        uint64_t references = 0;
        EXPECT_TRUE(query(tags[i], &references)) << i;
        EXPECT_EQ(references, 1u);
    }
}

}  // namespace
