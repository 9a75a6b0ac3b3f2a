// ReplicateBLOB and ReplicateBLOBV2 between two stores of one in-process server: a client in
// session on store A has A connect to store B and copy, push and pull, BLOB to BLOB, BLOB to
// file, file to file and file to BLOB, with the file names of both ends kept inside their FileWriteRoot;
// blocklets compressed as the source stores them; and a connection to B cut mid-BLOB by a relay.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_remote_connect.h"
#include "dunmere/lib/dun_trans_replicate_blob.h"
#include "lib_trelmoor_c/filemisc.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/relay.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::ErrorStack;

std::string replicate_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool replicate_file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Stores A and B on one server, each with its own pool and file area, and a client in session
// on A whose server holds a remote session on B.
struct TwoStores {
    // The pools live in memory, where the syncs of their journals cost nothing.
    kestran::test::ScopedEnv in_memory{"TMPDIR", "/dev/shm"};
    kestran::test::TempDir files{"replicate-files"};
    std::string root_a = files / "a/";
    std::string root_b = files / "b/";
    store_peer::Peer peer{make()};
    store_peer::Session a{peer, "A"};
    dun_credential_t *credential = nullptr;

    std::vector<store_peer::VirtualServer> make() {
        ::mkdir(root_a.c_str(), 0700);
        ::mkdir(root_b.c_str(), 0700);
        store_peer::VirtualServer va{"A", "SHA-AES:secret", "*", "/a/", ""};
        va.file_write_root = root_a;
        store_peer::VirtualServer vb{"B", "SHA-AES:secret", "*", "/b/", ""};
        vb.file_write_root = root_b;
        return {va, vb};
    }
    TwoStores() { EXPECT_FALSE(ErrorStack(dun_credential_create_from_strings("SHA-AES", "secret", &credential))); }
    // The server of the client's session on store A connects to store B (through `port`, the
    // server's own when 0) and starts a session there.
    void connect(uint16_t port = 0) { connect(a, port); }
    void connect(store_peer::Session &session, uint16_t port, const char *protocol = "DNP4") {
        transaction_t *t = session.transaction();
        dun_server_features_t *features = nullptr;
        int32_t negotiated = 0;
        ErrorStack connected = dun_trans_remote_connect(t, "B", peer.host(), port != 0 ? port : peer.port(), credential,
                                                        protocol, nullptr, &features, &negotiated);
        EXPECT_FALSE(connected) << connected.text();
        if (features != nullptr) dun_server_features_destroy(features);
        ErrorStack opened = dun_trans_open_remote_session(t);
        EXPECT_FALSE(opened) << opened.text();
    }
    void disconnect() { disconnect(a); }
    void disconnect(store_peer::Session &session) {
        transaction_t *t = session.transaction();
        ErrorStack closed = dun_trans_close_remote_session(t);
        EXPECT_FALSE(closed) << closed.text();
        ErrorStack disconnected = dun_trans_remote_disconnect(t);
        EXPECT_FALSE(disconnected) << disconnected.text();
    }
    ~TwoStores() { dun_credential_destroy(credential); }
    transaction_t *t() const { return a.transaction(); }
};

TEST(Replicate, BlobsAndFilesTravelBetweenTwoStores) {
    TwoStores stores;
    const std::string data = kestran::test::sample_random_string(200000, 1);
    const std::string tag = store_peer::store_blob(stores.a.session, data, 1 << 18);
    const std::string data_b = kestran::test::sample_random_string(150000, 2);
    std::string tag_b;
    {
        store_peer::Session b(stores.peer, "B");
        tag_b = store_peer::store_blob(b.session, data_b, 1 << 18);
    }
    stores.connect();

    // Push, twice: the second finds the BLOB by its tag.
    for (int round = 0; round < 2; ++round) {
        dun_blob_tag_t target;
        dun_blob_tag_initialise(&target, nullptr, 0);
        ErrorStack pushed = dun_trans_replicate_blob(stores.t(), 0, tag.data(), tag.size(), &target, nullptr);
        ASSERT_FALSE(pushed) << pushed.text();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(dun_blob_tag_get_data(&target)),
                              dun_blob_tag_get_length(&target)),
                  tag);
    }

    // Pull a BLOB only B holds.
    dun_blob_tag_t pulled;
    dun_blob_tag_initialise(&pulled, nullptr, 0);
    ErrorStack pull = dun_trans_replicate_blob(stores.t(), DUN_REPLICATE_PULL, tag_b.data(), tag_b.size(), &pulled,
                                               nullptr);
    ASSERT_FALSE(pull) << pull.text();

    // A tag of the wrong width is refused and the connection stays usable.
    ErrorStack short_tag = dun_trans_replicate_blob(stores.t(), 0, tag.data(), 5, nullptr, nullptr);
    EXPECT_EQ(short_tag.code(), 10000) << short_tag.text();

    // ReplicateBLOBV2: a BLOB to a file of B, whole from an offset when the length is 0.
    dun_replicate_v2_options_t options;
    dun_replicate_file_t source;
    dun_replicate_file_t target;
    struct Range {
        uint64_t offset;
        uint64_t length;
        bool sync;
    };
    for (const Range &range : {Range{0, 0, true}, Range{1000, 0, false}, Range{5, (1 << 17) + 3, true}}) {
        source = dun_replicate_file_t{};
        source.name = tag;
        source.offset = range.offset;
        source.length = range.length;
        target = dun_replicate_file_t{};
        target.name = "blob" + std::to_string(range.offset);
        target.sync = range.sync;
        ErrorStack to_file = dun_trans_replicate_blob_v2(stores.t(), DUN_REPLICATE_TYPE_BLOB, &source,
                                                         DUN_REPLICATE_TYPE_FILE, &target, &options, nullptr, nullptr);
        ASSERT_FALSE(to_file) << to_file.text();
        const std::string expected = data.substr(range.offset, range.length == 0 ? std::string::npos : range.length);
        EXPECT_TRUE(replicate_read_file(stores.root_b + target.name) == expected) << range.offset;
    }

    // A file of A's area to one of B's. A source whose modification time is not the one named
    // fails with 14 once its data has gone; a range past its end with 15.
    const std::string manifest = stores.root_a + "manifest";
    std::ofstream(manifest, std::ios::binary) << data_b;
    uint64_t change = 0, modification = 0, access = 0;
    ASSERT_TRUE(file_get_times(manifest.c_str(), true, &change, &modification, &access));
    struct FileCase {
        const char *target;
        uint64_t modification_time;
        uint64_t offset;
        uint64_t length;
        int32_t code;
    };
    const FileCase file_cases[] = {
        {"manifest", modification, 0, 0, 0},
        {"changed", modification + 1, 0, 0, 14},
        {"beyond", DUN_REPLICATE_FILE_TIME_UNKNOWN, 10, data_b.size(), 15},
    };
    for (const FileCase &c : file_cases) {
        SCOPED_TRACE(c.target);
        source = dun_replicate_file_t{};
        source.name = manifest;
        source.modification_time = c.modification_time;
        source.offset = c.offset;
        source.length = c.length;
        target = dun_replicate_file_t{};
        target.name = c.target;
        target.sync = true;
        ErrorStack copied = dun_trans_replicate_blob_v2(stores.t(), DUN_REPLICATE_TYPE_FILE, &source,
                                                        DUN_REPLICATE_TYPE_FILE, &target, &options, nullptr, nullptr);
        EXPECT_EQ(copied.code(), c.code) << copied.text();
        if (c.code != 15) {
            EXPECT_TRUE(replicate_read_file(stores.root_b + c.target) == data_b);
        }
    }

    // A file of A's area stored as a new BLOB of B.
    source = dun_replicate_file_t{};
    source.name = manifest;
    source.modification_time = modification;
    std::string stored_tag;
    ErrorStack to_blob = dun_trans_replicate_blob_v2(stores.t(), DUN_REPLICATE_TYPE_FILE, &source,
                                                     DUN_REPLICATE_TYPE_BLOB, nullptr, &options, &stored_tag, nullptr);
    ASSERT_FALSE(to_blob) << to_blob.text();
    EXPECT_EQ(stored_tag.size(), tag.size());

    // File sources outside A's area are refused before B is asked for anything (names outside
    // B's area are WriteFile's own test); BLOB to BLOB is not served. Nothing is written and
    // both connections stay usable.
    struct Refused {
        uint32_t source_type;
        std::string source;
        uint32_t target_type;
        std::string target;
        int32_t code;
    };
    const Refused refused[] = {
        {DUN_REPLICATE_TYPE_FILE, stores.root_b + "manifest", DUN_REPLICATE_TYPE_FILE, "stolen", 8},
        {DUN_REPLICATE_TYPE_FILE, stores.root_a + "../b/manifest", DUN_REPLICATE_TYPE_FILE, "stolen", 8},
        {DUN_REPLICATE_TYPE_FILE, "/etc/passwd", DUN_REPLICATE_TYPE_FILE, "stolen", 8},
        {DUN_REPLICATE_TYPE_FILE, "/etc/passwd", DUN_REPLICATE_TYPE_BLOB, "", 8},
        {DUN_REPLICATE_TYPE_BLOB, tag, DUN_REPLICATE_TYPE_BLOB, "", 7},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.source + " -> " + r.target);
        source = dun_replicate_file_t{};
        source.name = r.source;
        target = dun_replicate_file_t{};
        target.name = r.target;
        ErrorStack error = dun_trans_replicate_blob_v2(stores.t(), r.source_type, &source, r.target_type, &target,
                                                       &options, nullptr, nullptr);
        EXPECT_EQ(error.code(), r.code) << error.text();
    }
    EXPECT_FALSE(replicate_file_exists(stores.root_b + "stolen"));
    stores.disconnect();

    EXPECT_TRUE(store_peer::read_blob(stores.a.session, tag_b, 1 << 20) == data_b);
    {
        store_peer::Session b(stores.peer, "B");
        EXPECT_TRUE(store_peer::read_blob(b.session, tag, 1 << 20) == data);
        EXPECT_TRUE(store_peer::read_blob(b.session, stored_tag, 1 << 20) == data_b);
    }

    // The connection to B cut mid-BLOB: 10029 and the requesting connection dropped, A
    // unchanged, B without any of the BLOB; the run again over a good connection completes.
    const std::string data_c = kestran::test::sample_random_string(250000, 3);
    const std::string tag_c = store_peer::store_blob(stores.a.session, data_c, 1 << 18);
    {
        kestran::test::Relay relay(stores.peer.host(), stores.peer.port(), 96 << 10, 64 << 10, 71);
        stores.connect(relay.port());
        ErrorStack cut = dun_trans_replicate_blob(stores.t(), 0, tag_c.data(), tag_c.size(), nullptr, nullptr);
        EXPECT_EQ(cut.code(), 10029) << cut.text() << " (cut after " << relay.cut_after() << " bytes)";
        EXPECT_TRUE(relay.cut());
    }
    dun_dunmere_t *pool_b = nullptr;
    {
        std::lock_guard<std::mutex> hold(stores.peer.pool().mutex);
        pool_b = stores.peer.pool().opened["/b/"];
    }
    ASSERT_NE(pool_b, nullptr);
    EXPECT_FALSE(store_peer::pool_holds(pool_b, tag_c));
    store_peer::Session again(stores.peer, "A");
    EXPECT_TRUE(store_peer::read_blob(again.session, tag_c, 1 << 20) == data_c);
    stores.connect(again, 0);
    ErrorStack rerun = dun_trans_replicate_blob(again.transaction(), 0, tag_c.data(), tag_c.size(), nullptr, nullptr);
    EXPECT_FALSE(rerun) << rerun.text();
    stores.disconnect(again);

    // A remote connection without the differencing protocol cannot replicate a BLOB: refused.
    stores.connect(again, 0, "None");
    ErrorStack plain = dun_trans_replicate_blob(again.transaction(), 0, tag_c.data(), tag_c.size(), nullptr, nullptr);
    EXPECT_EQ(plain.code(), 7) << plain.text();
    stores.disconnect(again);
    store_peer::Session b(stores.peer, "B");
    EXPECT_TRUE(store_peer::read_blob(b.session, tag_c, 1 << 20) == data_c);
}

// A compressible BLOB travels as the blocks its source stores: the blocklet data sent is the
// source's stored bytes less each element's 4-byte word, the target adds those blocks as they
// came (storing what the source stores, blocklet for blocklet and byte count for byte count),
// and reads them back byte for byte.
TEST(Replicate, CompressedBlockletsTravelAsTheSourceStoresThem) {
    TwoStores stores;
    const std::vector<uint8_t> pages = kestran::test::sample_pages(600000, 11);
    const std::string data(reinterpret_cast<const char *>(pages.data()), pages.size());
    auto pool_of = [&stores](const char *path) {
        std::lock_guard<std::mutex> hold(stores.peer.pool().mutex);
        return stores.peer.pool().opened[path];
    };
    dun_dunmere_t *pool_a = pool_of("/a/");
    ASSERT_NE(pool_a, nullptr);
    auto stored = [](dun_dunmere_t *pool) {
        return std::array<int64_t, 4>{store_peer::pool_statistic(pool, DUN_STAT_SERIALISED_POST_DATA_BYTES),
                                      store_peer::pool_statistic(pool, DUN_STAT_DATA_BLOCKLETS),
                                      store_peer::pool_statistic(pool, DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES),
                                      store_peer::pool_statistic(pool, DUN_STAT_COMPRESS_TOTAL_BLOCKLETS)};
    };
    const std::array<int64_t, 4> a_before = stored(pool_a);
    const std::string tag = store_peer::store_blob(stores.a.session, data, 1 << 18);
    const std::array<int64_t, 4> a_after = stored(pool_a);
    const int64_t stored_bytes = a_after[0] - a_before[0];
    const int64_t blocklets = a_after[1] - a_before[1];
    ASSERT_GT(a_after[3] - a_before[3], 0) << "the source compressed nothing";
    ASSERT_LT(stored_bytes, static_cast<int64_t>(data.size()) * 3 / 4);

    { store_peer::Session b(stores.peer, "B"); }   // opens B's pool
    dun_dunmere_t *pool_b = pool_of("/b/");
    ASSERT_NE(pool_b, nullptr);
    const std::array<int64_t, 4> b_before = stored(pool_b);
    const int64_t sent_before = store_peer::pool_statistic(pool_a, DUN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE);
    stores.connect();
    ErrorStack pushed = dun_trans_replicate_blob(stores.t(), 0, tag.data(), tag.size(), nullptr, nullptr);
    ASSERT_FALSE(pushed) << pushed.text();
    stores.disconnect();

    EXPECT_EQ(store_peer::pool_statistic(pool_a, DUN_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE) - sent_before,
              stored_bytes - 4 * blocklets);
    const std::array<int64_t, 4> b_after = stored(pool_b);
    for (size_t i = 0; i < b_after.size(); ++i) EXPECT_EQ(b_after[i] - b_before[i], a_after[i] - a_before[i]) << i;
    store_peer::Session b(stores.peer, "B");
    EXPECT_TRUE(store_peer::read_blob(b.session, tag, 1 << 20) == data);
}

}  // namespace
