// Tests of the storing side of a DNP4 session: a scripted client speaks the protocol with the
// command encoders over a loopback transaction, against the "DNP4Server" transaction run on a
// thread of its own, on a local session of a real pool. What it stores
// is read back through the pool and tagged as the client computes it: the MD5 of the
// blocklets' MD5 digests, in order.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_properties.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_stream.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/engine_wait_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"
#include "tests/support/transaction_pair.h"

namespace {

using dunmere_test::CapturedLog;
using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

constexpr uint16_t kStore = DUN_DNP4_MENU_STORE | DUN_DNP4_MENU_COMPRESSED_ENABLED;
constexpr uint16_t kOpen = DUN_DNP4_MENU_OPEN;
constexpr uint16_t kLast = DUN_DNP4_MENU_LAST;
constexpr uint16_t kTag = DUN_DNP4_MENU_TAG;

// Random bytes with runs of text between them, so that some blocklets compress and some not.
std::string mixed_data(uint64_t n, uint32_t seed) {
    const std::vector<uint8_t> noise = kestran::test::sample_random(n, seed);
    std::string data(noise.begin(), noise.end());
    const std::string text = "the quick brown fox jumps over the lazy dog ";
    for (uint64_t at = 0; at < n; at += 40000) {
        for (uint64_t i = at; i < std::min(n, at + 20000); ++i) data[i] = text[i % text.size()];
    }
    return data;
}

// One blocklet as the client offers it: its bytes, their MD5, and its compressed form when
// compression pays.
struct Blocklet {
    std::string bytes;
    uint8_t digest[SF_MD5_WIDTH];
    std::vector<uint8_t> packed;

    dun_parsed_blocklet_t record(bool compressed) const {
        dun_parsed_blocklet_t r;
        if (compressed && !packed.empty()) {
            dun_parsed_blocklet_set(&r, packed.data(), bytes.size(), packed.size(), bytes.size(), bytes.size(),
                                    DUN_PARSED_BLOCKLET_COMPRESSED, 0, 0, digest, SF_MD5_WIDTH);
        } else {
            dun_parsed_blocklet_set(&r, bytes.data(), bytes.size(), 0, bytes.size(), bytes.size(), 0, 0, 0, digest,
                                    SF_MD5_WIDTH);
        }
        return r;
    }
    std::string key() const {
        const auto n = static_cast<uint32_t>(bytes.size());
        return std::string(reinterpret_cast<const char *>(digest), SF_MD5_WIDTH) +
               std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    }
};

Blocklet blocklet_of(std::string bytes) {
    Blocklet b;
    b.bytes = std::move(bytes);
    sf_md5_state_t state;
    sf_md5_init(&state);
    sf_md5_update(&state, b.bytes.data(), b.bytes.size());
    sf_md5_final(&state, b.digest);
    std::vector<uint8_t> working(b.bytes.size() + 4), compressed(b.bytes.size() + 64);
    block_t working_block, compressed_block;
    block_set(&working_block, working.data(), working.size());
    block_set(&compressed_block, compressed.data(), compressed.size());
    dun_parsed_blocklet_t r = b.record(false);
    ErrorStack error = dun_parsed_blocklet_compress(&r, COMPRESS_LZ_JB, 3, &working_block, &compressed_block, nullptr);
    EXPECT_FALSE(error) << error.text();
    if ((r.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
        const auto *p = static_cast<const uint8_t *>(r.data);
        b.packed.assign(p, p + r.compressed_length);
    }
    return b;
}

// The data cut at fixed lengths: the storing side takes blocklets however they were cut.
std::vector<Blocklet> cut(const std::string &data, uint64_t size) {
    std::vector<Blocklet> out;
    for (uint64_t at = 0; at < data.size(); at += size) out.push_back(blocklet_of(data.substr(at, size)));
    return out;
}

std::string joined(const std::vector<const Blocklet *> &blocklets) {
    std::string out;
    for (const Blocklet *b : blocklets) out += b->bytes;
    return out;
}

std::vector<const Blocklet *> all_of(const std::vector<Blocklet> &blocklets) {
    std::vector<const Blocklet *> out;
    for (const Blocklet &b : blocklets) out.push_back(&b);
    return out;
}

// The tag the store gives the BLOB: the MD5 of the blocklets' digests.
std::string hash_of_hashes(const std::vector<const Blocklet *> &blocklets) {
    sf_md5_state_t state;
    sf_md5_init(&state);
    for (const Blocklet *b : blocklets) sf_md5_update(&state, b->digest, SF_MD5_WIDTH);
    uint8_t tag[SF_MD5_WIDTH];
    sf_md5_final(&state, tag);
    return std::string(reinterpret_cast<const char *>(tag), SF_MD5_WIDTH);
}

// What a store of the blocklets through the parsed store on one thread keeps: the pool's counts
// of blocklets, of bytes kept and of bytes taken in, from a pool of its own.
std::vector<int64_t> stored_by_one_thread(const std::vector<Blocklet> &blocklets, const std::string &tag) {
    store_peer::LocalStore reference("/one-thread/");
    EXPECT_EQ(reference.failure(), "");
    dun_store_stream_options_t options;
    dun_dnp4_server_options(0, DUN_DNP4_VERSION_OFFERED, &options);
    dun_store_parsed_handle_t *handle = nullptr;
    ErrorStack created = dun_handle_store_parsed_create(reference.session(), &options, nullptr, &handle);
    EXPECT_FALSE(created) << created.text();
    if (created) return {};
    for (const Blocklet &b : blocklets) {
        const dun_parsed_blocklet_t record = b.record(true);
        ErrorStack error = dun_handle_store_parsed_add(handle, nullptr, &record, false);
        EXPECT_FALSE(error) << error.text();
    }
    dun_blob_tag_t *blob_tag = dun_blob_tag_create(tag.data(), tag.size());
    ErrorStack finished = dun_handle_store_parsed_finish_tag(handle, nullptr, blob_tag);
    dun_blob_tag_destroy(blob_tag);
    EXPECT_FALSE(finished) << finished.text();
    EXPECT_FALSE(ErrorStack(dun_handle_store_parsed_destroy(handle)));
    return {reference.statistic(DUN_STAT_DATA_BLOCKLETS), reference.statistic(DUN_STAT_DATA_BYTES),
            reference.statistic(DUN_STAT_INPUT_BYTES)};
}

// A menu reply, owned.
struct Reply {
    dun_dnp4_menu_reply_t record;
    Reply() { dun_dnp4_menu_reply_initialise(&record); }
    ~Reply() { dun_dnp4_menu_reply_clear(&record); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    int32_t code() const { return record.error != nullptr ? es_get_code(record.error) : 0; }
    bool says(const std::string &entry) const {
        if (record.error == nullptr) return false;
        for (uint64_t i = 0; i < es_get_count(record.error); ++i) {
            if (entry == es_get_entry(record.error, i)) return true;
        }
        return false;
    }
    std::string tag() const {
        return record.tag == nullptr ? std::string()
                                     : std::string(reinterpret_cast<const char *>(dun_blob_tag_get_data(record.tag)),
                                                   dun_blob_tag_get_length(record.tag));
    }
    std::string error_text() const { return record.error != nullptr ? es_text(record.error, ES_LAYOUT_SERIAL) : ""; }
};

// The writing side, scripted: it offers menus and sends whatever blocklets the server asks for.
class Client {
public:
    explicit Client(transaction_t *t) : t_(t) {}

    // Announces `announce` (nothing when 0), names the session and takes the answer and the
    // server's configuration.
    void open(uint16_t announce, uint32_t flags = 0) {
        if (announce != 0) expect_ok(dun_dnp4_write_version(t_, DUN_DNP4_CHANNEL_CONTROL, flags, announce));
        expect_ok(tr_write_string_end_e(t_, 0, "DNP4Server"));
        expect_ok(tr_wait_channel_e(t_, 0));
        answer = TransactionPair::raw(t_, 0);
        expect_ok(tr_reset_channel(t_, 0));
        expect_ok(dun_dnp4_read_server_config(t_, DUN_DNP4_CHANNEL_CONTROL, &pending, &menu_count, &header_kind));
        const size_t at = answer.find("_V");
        version = at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(answer.substr(at + 2)));
    }

    // Offers the blocklets; `stream_length` is what the stream holds once they are in it.
    void menu(const std::vector<const Blocklet *> &offer, uint16_t flags, uint64_t stream_length,
              const std::string &tag = "") {
        std::vector<dun_parsed_blocklet_t> records;
        for (const Blocklet *b : offer) {
            records.push_back(b->record(false));
            records.back().data = nullptr;
            offered_[b->key()] = b;
        }
        send_menu(records, flags, stream_length, tag);
    }

    // A menu of records as given, for records no sound writer makes.
    void send_menu(std::vector<dun_parsed_blocklet_t> records, uint16_t flags, uint64_t stream_length,
                   const std::string &tag = "") {
        dun_blob_tag_t *blob_tag = tag.empty() ? nullptr : dun_blob_tag_create(tag.data(), tag.size());
        dun_dnp4_menu_request_t request;
        dun_dnp4_menu_request_initialise(&request);
        request.flags = flags;
        request.first = offered_count_;
        request.blocklets = records.empty() ? nullptr : records.data();
        request.count = records.size();
        request.tag = blob_tag;
        request.stream_length = stream_length;
        uint64_t bytes = 0;
        expect_ok(dun_dnp4_menu_request_write(t_, DUN_DNP4_CHANNEL_MENU, &request, version, nullptr, &bytes));
        if (blob_tag != nullptr) dun_blob_tag_destroy(blob_tag);
        offered_count_ += records.size();
    }

    // Sends what the server asks for until a menu reply arrives. `alter` may change the bytes
    // of each blocklet sent.
    bool serve(Reply *reply, const std::function<void(std::string &)> &alter = {}) {
        for (;;) {
            if (tr_available(t_, DUN_DNP4_CHANNEL_BLOCKLET) > 0) {
                if (!answer_request(alter)) return false;
            } else if (tr_available(t_, DUN_DNP4_CHANNEL_MENU) > 0) {
                ErrorStack error = dun_dnp4_menu_reply_read(t_, DUN_DNP4_CHANNEL_MENU, nullptr, &reply->record);
                EXPECT_FALSE(error) << error.text();
                return !error;
            } else {
                ErrorStack error = tr_receive_e(t_);
                if (error) return false;
            }
        }
    }

    // Offers the whole data in menus of `per_menu` blocklets, all sent before the first
    // reply is awaited, and returns the last reply's tag ("" on any failure).
    std::string store(const std::vector<const Blocklet *> &blocklets, uint64_t per_menu) {
        uint64_t length = 0;
        uint64_t menus = 0;
        for (uint64_t at = 0; at < blocklets.size() || menus == 0; at += per_menu, ++menus) {
            const uint64_t end = std::min<uint64_t>(blocklets.size(), at + per_menu);
            std::vector<const Blocklet *> offer(blocklets.begin() + at, blocklets.begin() + end);
            length += joined(offer).size();
            const uint16_t flags = kStore | (at == 0 ? kOpen : 0) | (end == blocklets.size() ? kLast : 0);
            menu(offer, flags, length);
        }
        std::string tag;
        for (uint64_t i = 0; i < menus; ++i) {
            Reply reply;
            if (!serve(&reply)) return "";
            EXPECT_EQ(reply.code(), 0) << reply.error_text();
            EXPECT_EQ(reply.record.last, i + 1 == menus);
            input_bytes = reply.record.statistics.input_bytes;   // the store's so far
            for (uint64_t e = 0; e < reply.record.count; ++e) {
                matched += reply.record.entries[e].code == DUN_DNP4_ENTRY_MATCHED ? 1 : 0;
            }
            if (i + 1 == menus) tag = reply.tag();
        }
        return tag;
    }

    // Waits until a blocklet request has arrived, and leaves it unanswered.
    bool wait_for_request() {
        while (tr_available(t_, DUN_DNP4_CHANNEL_BLOCKLET) == 0) {
            ErrorStack error = tr_receive_e(t_);
            if (error) return false;
        }
        return true;
    }

    // Waits for one blocklet request and sends what it asks for (up to the send limit).
    bool answer_one_request() {
        while (tr_available(t_, DUN_DNP4_CHANNEL_BLOCKLET) == 0) {
            ErrorStack error = tr_receive_e(t_);
            if (error) return false;
        }
        return answer_request({});
    }

    void cancel(bool expect_reply = true) {
        const uint8_t frame[] = {0, 0, 1, 45, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0};   // 301, no error
        expect_ok(tr_write_e(t_, DUN_DNP4_CHANNEL_MENU, frame, sizeof frame));
        expect_ok(tr_flush_e(t_, DUN_DNP4_CHANNEL_MENU));
        if (!expect_reply) return;
        uint32_t command = 0, length = 99;
        expect_ok(dun_dnp4_read_header(t_, DUN_DNP4_CHANNEL_MENU, &command, &length));
        EXPECT_EQ(command, DUN_DNP4_CANCEL_REPLY);
        EXPECT_EQ(length, 0u);
    }

    std::string answer;
    uint32_t pending = 0, menu_count = 0, header_kind = 0, version = 5;
    uint64_t requested = 0;   // blocklets the server asked for
    uint64_t matched = 0;     // entries the replies gave as matched
    uint64_t input_bytes = 0;
    bool compress = true;
    uint64_t send_limit = UINT64_MAX;   // blocklets it sends at most, over all requests
    bool flush_each = false;            // each reply is flushed on its own, as a slow peer sends

private:
    static void expect_ok(errstack_t *error) {
        ErrorStack owned(error);
        EXPECT_FALSE(owned) << owned.text();
    }

    bool answer_request(const std::function<void(std::string &)> &alter) {
        dun_dnp4_blocklet_request_t request{};
        ErrorStack error = dun_dnp4_blocklet_request_read(t_, DUN_DNP4_CHANNEL_BLOCKLET, nullptr, &request);
        EXPECT_FALSE(error) << error.text();
        if (error) return false;
        requested += request.count;
        for (uint64_t i = 0; i < request.count; ++i) {
            const dun_parsed_blocklet_t &asked = request.blocklets[i];
            std::string key(reinterpret_cast<const char *>(asked.hash.digest), asked.hash.width);
            const auto n = static_cast<uint32_t>(asked.length);
            key += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                               static_cast<char>(n)};
            auto found = offered_.find(key);
            EXPECT_NE(found, offered_.end()) << "asked for a blocklet never offered";
            if (found == offered_.end() || send_limit == 0) break;
            --send_limit;
            Blocklet sent = *found->second;
            if (alter) alter(sent.bytes);
            dun_parsed_blocklet_t record = sent.record(compress && request.compressed_accepted != 0 && !alter);
            dun_dnp4_blocklet_reply_t reply{0, nullptr, &record};
            expect_ok(dun_dnp4_blocklet_reply_write(t_, DUN_DNP4_CHANNEL_BLOCKLET, version, &reply, nullptr, nullptr));
            if (flush_each) expect_ok(tr_flush_e(t_, DUN_DNP4_CHANNEL_BLOCKLET));
        }
        expect_ok(tr_flush_e(t_, DUN_DNP4_CHANNEL_BLOCKLET));
        dun_dnp4_blocklet_request_clear(&request);
        return true;
    }

    transaction_t *t_;
    std::map<std::string, const Blocklet *> offered_;
    uint64_t offered_count_ = 0;
};

// A store of a real pool opened in this process, with a local session, whose BLOBs the
// tests read back whole.
struct LocalStore : store_peer::LocalStore {
    LocalStore() { EXPECT_EQ(failure(), ""); }
    std::string read(const std::string &tag) { return store_peer::read_blob(session(), tag, 1 << 20); }
};

// The "DNP4Server" transaction served on its own thread: the keyword is taken as the server
// loop takes it, then the session runs.
class Server {
public:
    Server(dun_session_handle_t *session, transaction_t *t) {
        thread_ = std::thread([this, session, t] {
            if (errstack_t *error = tr_wait_channel_e(t, 0)) {
                es_destroy(error);
                return;
            }
            keyword_ = TransactionPair::raw(t, 0);
            result_ = dun_dnp4_server_run(session, t, log_.get());
        });
    }
    ~Server() {
        if (thread_.joinable()) thread_.join();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int result() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    // Whether a logged message contains the text.
    bool logged(const std::string &text) {
        result();
        for (const CapturedLog::Line &line : log_.lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    const std::string &keyword() { return keyword_; }

private:
    CapturedLog log_;
    std::string keyword_;
    int result_ = -1;
    std::thread thread_;
};

// One connection to a store of the memory pool: the server's half of each session runs on a
// thread of its own, the client's is scripted here.
class Dnp4Session : public ::testing::Test {
protected:
    // Starts a session: the server's half, then the client's opening with `announce` and the
    // announcement's `flags`.
    Client &start(uint16_t announce = DUN_DNP4_VERSION_OFFERED, uint32_t flags = 0) {
        server_.reset();   // an earlier session has ended
        server_ = std::make_unique<Server>(store.session(), pair.server.get());
        client_ = std::make_unique<Client>(pair.client.get());
        client_->open(announce, flags);
        return *client_;
    }
    Server &server() { return *server_; }
    // A tag request of the running session, and its reply's result.
    uint32_t ask_tag(const std::string &tag, uint64_t length, uint32_t increment = 1) {
        dun_dnp4_tag_request_t request{};
        request.tag = dun_blob_tag_create(tag.data(), tag.size());
        request.blob_length = length;
        request.reference_increment = increment;
        ErrorStack sent = dun_dnp4_tag_request_write(pair.client.get(), DUN_DNP4_CHANNEL_TAG, &request);
        EXPECT_FALSE(sent) << sent.text();
        dun_dnp4_tag_request_clear(&request);
        ErrorStack flushed = tr_flush_e(pair.client.get(), DUN_DNP4_CHANNEL_TAG);
        dun_dnp4_tag_reply_t reply{};
        ErrorStack read = dun_dnp4_tag_reply_read(pair.client.get(), DUN_DNP4_CHANNEL_TAG, &reply);
        EXPECT_FALSE(read) << read.text();
        const uint32_t result = reply.result;
        EXPECT_EQ(reply.error, nullptr);
        dun_dnp4_tag_reply_clear(&reply);
        return result;
    }
    // A session that a failed expectation left waiting ends with the client's connection.
    void TearDown() override {
        pair.client.reset();
        pair.connections.client.reset();
        server_.reset();
    }

    LocalStore store;
    TransactionPair pair;

private:
    std::unique_ptr<Client> client_;
    std::unique_ptr<Server> server_;
};

// ---------------------------------------------------------------------------------------

TEST_F(Dnp4Session, StoresWhatIsOfferedAndASecondStoreSendsNothing) {
    const std::string data = mixed_data(3 << 20, 29);
    const std::vector<Blocklet> blocklets = cut(data, 16384);
    const std::string expected = hash_of_hashes(all_of(blocklets));
    {
        Client &client = start();
        EXPECT_EQ(client.answer, "DNP4Server_V5");
        EXPECT_EQ(client.pending, 6u);
        EXPECT_EQ(client.menu_count, 1024u);
        EXPECT_EQ(client.header_kind, 2u);
        // Menus longer than the replies read ahead: the window slides over each.
        const std::string tag = client.store(all_of(blocklets), 100);
        EXPECT_EQ(tag, expected);
        std::set<std::string> distinct;
        for (const Blocklet &b : blocklets) distinct.insert(b.key());
        ASSERT_LT(distinct.size(), blocklets.size()) << "the data repeats itself";
        EXPECT_EQ(client.requested, distinct.size()) << "each distinct blocklet is asked for once";
        EXPECT_EQ(client.input_bytes, data.size());
        EXPECT_EQ(server().result(), 0);
        EXPECT_EQ(server().keyword(), "DNP4Server");

        trm_observe_t *observe = tr_get_observer(pair.server.get());
        trm_observe_entry_t entry;
        trm_observe_get(observe, "DNP version", 0, &entry);
        EXPECT_STREQ(entry.value, "DNP4");
        trm_observe_get(observe, "Pre-dedup Tx (bytes)", 0, &entry);
        EXPECT_EQ(std::string(entry.value), std::to_string(data.size()));
        trm_observe_get(observe, "Compressed Blocklets Enabled", 0, &entry);
        EXPECT_STREQ(entry.value, "Yes");
        trm_observe_get(observe, "Skip Compression", 0, &entry);
        EXPECT_STREQ(entry.value, "No");
        trm_observe_get(observe, "Start Time", 0, &entry);
        EXPECT_STRNE(entry.value, "Unavailable");
    }
    EXPECT_EQ(store.read(expected), data);
    // The blocklets checked on workers are stored as one thread stores them.
    const std::vector<int64_t> kept = {store.statistic(DUN_STAT_DATA_BLOCKLETS), store.statistic(DUN_STAT_DATA_BYTES),
                                       store.statistic(DUN_STAT_INPUT_BYTES)};
    EXPECT_GT(kept[0], 0);
    EXPECT_EQ(kept, stored_by_one_thread(blocklets, expected));

    // The same data again, on the same connection: every blocklet is matched.
    Client &client = start();
    EXPECT_EQ(client.store(all_of(blocklets), 100), expected);
    EXPECT_EQ(client.requested, 0u);
    EXPECT_EQ(client.matched, blocklets.size());
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(expected), data);
}

// The element a blocklet rests in, read as it is stored (nothing expanded): the block a
// compressed one was kept as, or a plain one's bytes. Empty when the pool does not hold it.
std::vector<uint8_t> stored_element(dun_dunmere_t *pool, const Blocklet &b) {
    dun_transaction_t *transaction = nullptr;
    ErrorStack begun = dun_transaction_create(pool, nullptr, &transaction);
    EXPECT_FALSE(begun) << begun.text();
    if (transaction == nullptr) return {};
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    dun_blocklet_hash_t hash;
    dun_blocklet_hash_initialise(&hash, b.digest, SF_MD5_WIDTH);
    std::vector<uint8_t> kept;
    // The pool of a test is small: every cluster is looked at.
    for (uint32_t number = 1; number <= dun_cluster_view_get_cluster_limit(view) && kept.empty(); ++number) {
        dun_cluster_t *cluster = nullptr;
        ErrorStack got = dun_cluster_view_get_cluster(view, nullptr, number, 0, &cluster);
        if (cluster == nullptr) continue;
        const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
        if (n >= 0) {
            kept.resize(b.bytes.size() + 64);
            dun_cluster_blocklet_request_t request{};
            request.buffer = kept.data();
            request.capacity = kept.size();
            request.index = static_cast<uint32_t>(n);
            ErrorStack read = dun_cluster_read_blocklets(cluster, nullptr, 0, nullptr, &request, 1);
            EXPECT_FALSE(read) << read.text();
            kept.resize(read ? 0 : request.length);
        }
        ErrorStack released = dun_cluster_view_release_cluster(view, cluster, 0);
        EXPECT_FALSE(released) << released.text();
    }
    ErrorStack finished = dun_transaction_finish(transaction, nullptr);
    EXPECT_FALSE(finished) << finished.text();
    return kept;
}

// What the client compressed rests as it came: the element of each blocklet sent compressed
// holds the client's block byte for byte, never expanded and compressed again, and a plain one
// its bytes; the BLOB reads back.
TEST_F(Dnp4Session, BlocksTheClientCompressedRestAsTheyCame) {
    const std::string data = mixed_data(1 << 20, 43);
    const std::vector<Blocklet> blocklets = cut(data, 16384);
    const std::string expected = hash_of_hashes(all_of(blocklets));
    Client &client = start();
    EXPECT_EQ(client.store(all_of(blocklets), 100), expected);
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(expected), data);
    size_t packed = 0;
    for (const Blocklet &b : blocklets) {
        const std::vector<uint8_t> kept = stored_element(store.pool(), b);
        if (!b.packed.empty()) {
            ++packed;
            EXPECT_EQ(kept, b.packed);
        } else {
            EXPECT_EQ(std::string(kept.begin(), kept.end()), b.bytes);
        }
    }
    EXPECT_GT(packed, 0u);
    EXPECT_LT(packed, blocklets.size());
}

// Replies that come one at a time are checked in runs gathered across the waits for them; a
// menu whose last run is short ends without waiting for replies that will not come.
TEST_F(Dnp4Session, RepliesSentOneAtATimeAreGatheredAndStoredInOrder) {
    const std::string data = mixed_data(1 << 20, 41);
    const std::vector<Blocklet> blocklets = cut(data, 16384);
    ASSERT_GT(blocklets.size(), 42u);
    const std::string expected = hash_of_hashes(all_of(blocklets));
    Client &client = start();
    client.flush_each = true;
    EXPECT_EQ(client.store(all_of(blocklets), 21), expected);
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(expected), data);
}

TEST_F(Dnp4Session, ABlockletOfferedTwiceInOneMenuIsAskedForOnce) {
    const Blocklet a = blocklet_of(mixed_data(20000, 3));
    const Blocklet b = blocklet_of(mixed_data(9000, 4));
    const std::vector<const Blocklet *> offer = {&a, &b, &a};
    Client &client = start();
    client.menu(offer, kStore | kOpen | kLast, joined(offer).size());
    Reply reply;
    ASSERT_TRUE(client.serve(&reply));
    EXPECT_EQ(reply.code(), 0) << reply.error_text();
    EXPECT_EQ(client.requested, 2u);
    ASSERT_EQ(reply.record.count, 3u);
    EXPECT_NE(reply.record.entries[0].code, DUN_DNP4_ENTRY_MATCHED);
    EXPECT_EQ(reply.record.entries[2].code, DUN_DNP4_ENTRY_MATCHED);
    EXPECT_EQ(reply.record.entries[2].value, 0u);
    EXPECT_EQ(reply.tag(), hash_of_hashes(offer));
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(reply.tag()), joined(offer));
}

TEST_F(Dnp4Session, WithoutAnAnnouncementTheSessionSpeaksVersionTwo) {
    const std::string data = mixed_data(200000, 5);
    const std::vector<Blocklet> blocklets = cut(data, 30000);
    Client &client = start(0);
    EXPECT_EQ(client.answer, "DNP4Server_V2");
    EXPECT_EQ(client.version, 2u);
    EXPECT_EQ(client.pending, 6u) << "the configuration is sent all the same";
    EXPECT_EQ(client.menu_count, 1024u);
    EXPECT_EQ(client.header_kind, 2u);
    const std::string tag = client.store(all_of(blocklets), 3);
    EXPECT_EQ(tag, hash_of_hashes(all_of(blocklets)));
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(tag), data);
}

TEST_F(Dnp4Session, ASessionWithoutAnObserveObjectStores) {
    const std::vector<Blocklet> blocklets = cut(mixed_data(100000, 6), 16384);
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, nullptr, 0);
    errstack_t *result = nullptr;
    std::thread server([&] {
        result = dun_dnp4_session_run(store.session(), pair.server.get(), 2, nullptr, 5, &tag, nullptr, nullptr);
    });
    Client client(pair.client.get());
    const std::string stored = client.store(all_of(blocklets), 4);
    server.join();
    ErrorStack error(result);
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dun_blob_tag_get_data(&tag)), dun_blob_tag_get_length(&tag)),
              stored);
    EXPECT_TRUE(store.holds(stored));
}

TEST_F(Dnp4Session, AHashOfAnotherWidthIsRefusedAndNothingQueued) {
    Client &client = start();
    // A 20-byte hash: the pool's hashes are 16 bytes wide.
    dun_parsed_blocklet_t record;
    uint8_t digest[20] = {1, 2, 3};
    dun_parsed_blocklet_set(&record, nullptr, 5000, 0, 5000, 5000, 0, 0, 0, digest, 20);
    client.send_menu({record}, kStore | kOpen | kLast, 5000);
    Reply reply;
    ASSERT_TRUE(client.serve(&reply));
    EXPECT_EQ(reply.code(), DUN_DNP4_ERROR);
    EXPECT_TRUE(reply.says("Incorrect hash length.")) << reply.error_text();
    EXPECT_EQ(client.requested, 0u);
    client.cancel();
    EXPECT_EQ(server().result(), 2);
    EXPECT_EQ(store.blocklet_count(), 0u);
}

// Menus out of sequence get -1 in their reply; after a tag only an empty last menu is taken.
struct SequenceCase {
    const char *name;
    std::vector<uint16_t> menus;   // each offers the next blocklet unless it is a tag or empty last menu
    const char *error;             // in the last menu's reply; nullptr: the BLOB is stored
};

class Dnp4Sequence : public Dnp4Session, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Dnp4Sequence, RepliesAsTheStreamStateAllows) {
    const SequenceCase &c = GetParam();
    const std::vector<Blocklet> blocklets = cut(mixed_data(60000, 7), 20000);
    Client &client = start();
    uint64_t next = 0;
    uint64_t length = 0;
    std::vector<const Blocklet *> stored;
    for (size_t i = 0; i < c.menus.size(); ++i) {
        const uint16_t flags = c.menus[i];
        std::vector<const Blocklet *> offer;
        if ((flags & kTag) == 0 && !((flags & kLast) != 0 && i > 0 && (c.menus[i - 1] & kTag) != 0 && c.error == nullptr)) {
            offer.push_back(&blocklets[next++ % blocklets.size()]);
        }
        length += joined(offer).size();
        client.menu(offer, flags, length);
        Reply reply;
        ASSERT_TRUE(client.serve(&reply));
        if (i + 1 < c.menus.size()) {
            ASSERT_EQ(reply.code(), 0) << reply.error_text();
            stored.insert(stored.end(), offer.begin(), offer.end());
            continue;
        }
        if (c.error == nullptr) {
            EXPECT_EQ(reply.code(), 0) << reply.error_text();
            stored.insert(stored.end(), offer.begin(), offer.end());
            EXPECT_EQ(reply.tag(), hash_of_hashes(stored));
            EXPECT_EQ(server().result(), 0);
            EXPECT_EQ(store.read(reply.tag()), joined(stored));
        } else {
            EXPECT_EQ(reply.code(), -1);
            EXPECT_TRUE(reply.says(std::string("Invalid DNP4 server command sequence. ") + c.error))
                << reply.error_text();
            EXPECT_TRUE(reply.tag().empty());
            client.cancel();
            EXPECT_EQ(server().result(), 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dnp4Sequence,
    ::testing::Values(SequenceCase{"SecondOpen", {kStore | kOpen, kStore | kOpen}, "Server stream is already open."},
                      SequenceCase{"NoOpen", {kStore}, "Only idle server streams may be opened."},
                      SequenceCase{"BlockletsAfterTag", {kStore | kOpen, kStore | kTag, kStore | kLast},
                                   "Server stream is tagged."},
                      SequenceCase{"EmptyLastAfterTag", {kStore | kOpen, kStore | kTag, kStore | kLast}, nullptr}),
    [](const ::testing::TestParamInfo<SequenceCase> &info) { return info.param.name; });

// A last menu that fails: its reply carries the error and no tag, and nothing is kept.
struct FailedLastCase {
    const char *name;
    uint64_t extra_length;   // added to the stream length the menu gives
    bool corrupt;            // the data sent does not match its hash
    int32_t code;
    const char *text;
    bool drained;            // the session waits for the client's cancel
};

class Dnp4FailedLast : public Dnp4Session, public ::testing::WithParamInterface<FailedLastCase> {};

TEST_P(Dnp4FailedLast, RepliesWithTheErrorAndKeepsNothing) {
    const FailedLastCase &c = GetParam();
    const std::vector<Blocklet> blocklets = cut(mixed_data(50000, 8), 16384);
    Client &client = start();
    client.menu(all_of(blocklets), kStore | kOpen | kLast, 50000 + c.extra_length);
    Reply reply;
    auto damage = [](std::string &bytes) { bytes[bytes.size() / 2] ^= 0x55; };
    ASSERT_TRUE(client.serve(&reply, c.corrupt ? std::function<void(std::string &)>(damage) : nullptr));
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_TRUE(reply.says(c.text)) << reply.error_text();
    EXPECT_TRUE(reply.tag().empty());
    EXPECT_FALSE(reply.record.last);
    if (c.drained) client.cancel();
    EXPECT_EQ(server().result(), 2);
    EXPECT_FALSE(store.holds(hash_of_hashes(all_of(blocklets))));
    EXPECT_EQ(store.blocklet_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dnp4FailedLast,
    ::testing::Values(FailedLastCase{"WrongStreamLength", 1, false, DUN_DNP4_ERROR, "Unexpected BLOB length.", true},
                      // 10021 ends the session at once: no cancel is awaited.
                      FailedLastCase{"DataNotMatchingItsHash", 0, true, 10021,
                                     "Blocklet hash or CRC does not match contents.", false}),
    [](const ::testing::TestParamInfo<FailedLastCase> &info) { return info.param.name; });

// A compressed blocklet whose block decodes to other bytes passes the check on receipt (a
// block check); the worker that expands and hashes it finds it wrong, the store refuses it, and
// a menu reply tells the peer: 10021, which ends the session at once, and nothing of the BLOB
// is kept.
// Damages the block of the first blocklet from `from` on that compresses and occurs once (the
// client sends the last copy offered): it still passes the block check and decodes to other
// bytes. Its index, or the count when there is none.
size_t damage_one(std::vector<Blocklet> *blocklets, size_t from) {
    std::map<std::string, int> copies;
    for (const Blocklet &b : *blocklets) ++copies[b.key()];
    size_t victim = from;
    while (victim < blocklets->size() &&
           ((*blocklets)[victim].packed.empty() || copies[(*blocklets)[victim].key()] != 1)) {
        ++victim;
    }
    if (victim == blocklets->size()) return victim;
    dun_parsed_blocklet_t sound = (*blocklets)[victim].record(true);
    dun_parsed_blocklet_t *damaged = nullptr;
    EXPECT_FALSE(ErrorStack(dun_parsed_blocklet_damage_compressed(&sound, true, 0, &damaged)));
    if (damaged == nullptr) return blocklets->size();
    const auto *block = static_cast<const uint8_t *>(damaged->data);
    (*blocklets)[victim].packed.assign(block, block + damaged->compressed_length);
    trm_mem_free(damaged);
    return victim;
}

TEST_F(Dnp4Session, ABlockDecodingToOtherBytesNeverEntersThePool) {
    const std::string data = mixed_data(3 << 20, 31);
    std::vector<Blocklet> blocklets = cut(data, 16384);
    const size_t victim = damage_one(&blocklets, blocklets.size() / 2);
    ASSERT_LT(victim, blocklets.size());

    Client &client = start();
    const std::vector<const Blocklet *> all = all_of(blocklets);
    constexpr uint64_t kPerMenu = 16;
    uint64_t length = 0;
    uint64_t menus = 0;
    for (uint64_t at = 0; at < all.size(); at += kPerMenu, ++menus) {
        const uint64_t end = std::min<uint64_t>(all.size(), at + kPerMenu);
        const std::vector<const Blocklet *> offer(all.begin() + at, all.begin() + end);
        length += joined(offer).size();
        client.menu(offer, kStore | (at == 0 ? kOpen : 0) | (end == all.size() ? kLast : 0), length);
    }
    int32_t failed = 0;
    std::string failure;
    for (uint64_t i = 0; i < menus && failed == 0; ++i) {
        Reply reply;
        ASSERT_TRUE(client.serve(&reply));
        failed = reply.code();
        failure = reply.error_text();
        if (failed != 0) {
            EXPECT_GT((i + 1) * kPerMenu, victim) << "a menu before the damage failed";
            EXPECT_TRUE(reply.tag().empty());
        }
    }
    EXPECT_EQ(failed, DUN_ERROR_CONNECTION_LOST);
    EXPECT_NE(failure.find("Blocklet hash or CRC does not match contents."), std::string::npos) << failure;
    EXPECT_NE(failure.find("refused."), std::string::npos) << "the store's own check names it: " << failure;
    EXPECT_EQ(server().result(), 2);
    EXPECT_FALSE(store.holds(hash_of_hashes(all)));
    EXPECT_EQ(store.blocklet_count(), 0u);
}

// One menu far longer than the replies read ahead, with the damaged block well past the first
// window: the blocklets before it are checked on the workers and stored in order, the damaged
// one fails the menu with 10021, and nothing of the BLOB is kept.
TEST_F(Dnp4Session, ADamagedBlockPastTheReadAheadWindowNeverEntersThePool) {
    const std::string data = mixed_data(3 << 19, 37);
    std::vector<Blocklet> blocklets = cut(data, 4096);
    ASSERT_GT(blocklets.size(), 300u);
    const size_t victim = damage_one(&blocklets, 150);
    ASSERT_LT(victim, blocklets.size());
    const std::vector<const Blocklet *> all = all_of(blocklets);

    Client &client = start();
    client.menu(all, kStore | kOpen | kLast, data.size());
    Reply reply;
    ASSERT_TRUE(client.serve(&reply));
    EXPECT_EQ(reply.code(), DUN_ERROR_CONNECTION_LOST) << reply.error_text();
    EXPECT_TRUE(reply.tag().empty());
    EXPECT_EQ(server().result(), 2);
    EXPECT_FALSE(store.holds(hash_of_hashes(all)));
    EXPECT_EQ(store.blocklet_count(), 0u);
}

// The data buffer holds what the reply carried, so a reply whose length is not the offered
// one is refused: hashing the offered length would read past it.
TEST_F(Dnp4Session, AReplyOfAnotherLengthThanTheOfferIsAProtocolError) {
    transaction_t *t = pair.client.get();
    const Blocklet small = blocklet_of(std::string(10, 'x'));
    Client &client = start();
    // Offered compressed, a million bytes long; sent back plain, ten bytes long.
    dun_parsed_blocklet_t offered{};
    offered.length = 1000000;
    offered.compressed_length = 10;
    offered.input_length = 1000000;
    offered.unfiltered_length = 1000000;
    offered.flags = DUN_PARSED_BLOCKLET_COMPRESSED;
    dun_blocklet_hash_initialise(&offered.hash, small.digest, SF_MD5_WIDTH);
    client.send_menu({offered}, kStore | kOpen | kLast, 1000000);
    dun_dnp4_blocklet_request_t asked{};
    ErrorStack read = dun_dnp4_blocklet_request_read(t, DUN_DNP4_CHANNEL_BLOCKLET, nullptr, &asked);
    ASSERT_FALSE(read) << read.text();
    EXPECT_EQ(asked.count, 1u);
    dun_dnp4_blocklet_request_clear(&asked);
    dun_parsed_blocklet_t sent = small.record(false);
    dun_dnp4_blocklet_reply_t reply{0, nullptr, &sent};
    ASSERT_FALSE(ErrorStack(dun_dnp4_blocklet_reply_write(t, DUN_DNP4_CHANNEL_BLOCKLET, 5, &reply, nullptr, nullptr)));
    ASSERT_FALSE(ErrorStack(tr_flush_e(t, DUN_DNP4_CHANNEL_BLOCKLET)));
    Reply answer;
    ASSERT_TRUE(client.serve(&answer));
    EXPECT_EQ(answer.code(), DUN_DNP4_ERROR);
    EXPECT_TRUE(answer.says("Incompatible blocklet lengths during replication.")) << answer.error_text();
    EXPECT_TRUE(answer.says("Protocol error.")) << answer.error_text();
    client.cancel();
    EXPECT_EQ(server().result(), 2);
    EXPECT_EQ(store.blocklet_count(), 0u);
}

// A cancel after a menu's reply, and one while a menu's replies are read ahead and checked on
// workers: nothing is kept, and the next store on the connection asks for every blocklet.
TEST_F(Dnp4Session, ACancelMidStreamLeavesNothingAndTheNextStoreWorks) {
    const std::string data = mixed_data(1 << 20, 10);
    const std::vector<Blocklet> blocklets = cut(data, 16384);
    const std::vector<const Blocklet *> all = all_of(blocklets);
    std::set<std::string> distinct;
    for (const Blocklet &b : blocklets) distinct.insert(b.key());
    {
        Client &client = start();
        client.menu({&blocklets[0], &blocklets[1]}, kStore | kOpen, 32768);
        Reply reply;
        ASSERT_TRUE(client.serve(&reply));
        EXPECT_EQ(reply.code(), 0) << reply.error_text();
        client.cancel();
        EXPECT_EQ(server().result(), 0);
        EXPECT_TRUE(server().logged("DNP server cancelled."));
        EXPECT_EQ(store.blocklet_count(), 0u);
    }
    {
        Client &client = start();
        client.send_limit = distinct.size() - 3;   // the menu never completes
        client.menu(all, kStore | kOpen, data.size());
        ASSERT_TRUE(client.answer_one_request());
        client.cancel();
        EXPECT_EQ(server().result(), 0);
        EXPECT_EQ(store.blocklet_count(), 0u);
    }
    Client &client = start();
    const std::string tag = client.store(all, 16);
    EXPECT_EQ(client.requested, distinct.size()) << "nothing of the cancelled stores was kept";
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(tag), data);
}

// Commands a sound peer cannot send: each ends the session with its error, and a cancel sent
// after it is all the session still waits for.
struct MalformedCase {
    const char *name;
    uint32_t channel;
    std::vector<uint8_t> frame;
    const char *logged;
    bool answers_cancel;
};

class Dnp4Malformed : public Dnp4Session, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Dnp4Malformed, EndsTheSessionWithAnError) {
    const MalformedCase &c = GetParam();
    Client &client = start();
    ASSERT_FALSE(ErrorStack(tr_write_e(pair.client.get(), c.channel, c.frame.data(), c.frame.size())));
    ASSERT_FALSE(ErrorStack(tr_flush_e(pair.client.get(), c.channel)));
    client.cancel(c.answers_cancel);
    EXPECT_EQ(server().result(), 2);
    EXPECT_TRUE(server().logged(c.logged)) << c.logged;
    EXPECT_EQ(store.blocklet_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dnp4Malformed,
    ::testing::Values(
        MalformedCase{"UnknownCommand", DUN_DNP4_CHANNEL_MENU, {0, 0, 3, 231, 0, 0, 0, 0}, "Unexpected command received.",
                      true},
        // 104 claiming a thousand blocklets in 19 bytes.
        MalformedCase{"CountBeyondLength",
                      DUN_DNP4_CHANNEL_MENU,
                      {0, 0, 0, 104, 0, 0, 0, 19, 0, 0x11, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      "The package size 19 is too small.",
                      true},
        // 104 with one record whose hash is 40 bytes wide.
        MalformedCase{"HashWiderThan32",
                      DUN_DNP4_CHANNEL_MENU,
                      {0, 0, 0, 104, 0, 0, 0, 80, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 59, 0,
                       0, 40},
                      "Incorrect hash length.",
                      true},
        // An empty menu without the last or tag flag.
        MalformedCase{"EmptyMenuWithoutFlags",
                      DUN_DNP4_CHANNEL_MENU,
                      {0, 0, 0, 104, 0, 0, 0, 19, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      "Inconsistent DNP4 menu state. No flag set on empty menu.",
                      false},
        // A blocklet reply no request asked for.
        MalformedCase{"UnaskedBlockletReply", DUN_DNP4_CHANNEL_BLOCKLET, {0, 0, 0, 204, 0, 0, 0, 0},
                      "Unexpected command received.", true},
        // A cancel whose error block is smaller than its own size field allows.
        MalformedCase{"CancelErrorBlockTooSmall", DUN_DNP4_CHANNEL_MENU, {0, 0, 1, 45, 0, 0, 0, 4, 0, 0, 0, 2},
                      "Incorrect bytes read", true},
        // The 27 bytes of a menu announcing 268435455 blocklets in 4 GiB: refused before any
        // room is made for them.
        MalformedCase{"CountAboveTheLargestMenu",
                      DUN_DNP4_CHANNEL_MENU,
                      {0, 0, 0, 104, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x11, 0, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0,
                       0, 0, 0, 0},
                      "Received blocklet count 268435455 is above the largest menu of 32768 blocklets.",
                      true},
        // 104 with one record whose hash has no bytes: the rest of the record is left
        // unread, so the cancel after it is not found.
        MalformedCase{"HashOfNoBytes",
                      DUN_DNP4_CHANNEL_MENU,
                      {0, 0, 0, 104, 0, 0, 0, 41, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0,
                       0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      "Incorrect hash length.",
                      false},
        // A tag request whose tag is 40 bytes long.
        MalformedCase{"TagRequestTagTooLong",
                      DUN_DNP4_CHANNEL_TAG,
                      {0, 0, 0, 1, 0, 0, 0, 55, 0, 0, 40},
                      "Incorrect BLOB tag length.",
                      false}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return info.param.name; });

// Flags the pool's copy of the blocklet damaged, as a verify that found its bytes bad does; a
// match made before that refers to a copy the store then refuses to count on.
void mark_damaged(dun_dunmere_t *pool, const Blocklet &blocklet) {
    dun_transaction_t *transaction = nullptr;
    ErrorStack created = dun_transaction_create(pool, nullptr, &transaction);
    ASSERT_FALSE(created) << created.text();
    dun_local_match_t match;
    ErrorStack matched = dun_store_parsed_match_pool(transaction, nullptr, blocklet.digest, SF_MD5_WIDTH,
                                                     blocklet.bytes.size(), 0, &match);
    EXPECT_FALSE(matched) << matched.text();
    EXPECT_TRUE(match.found);
    if (!matched && match.found) {
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *cluster = nullptr;
        ErrorStack got = dun_cluster_view_get_cluster(view, nullptr, match.cluster, 0, &cluster);
        EXPECT_FALSE(got) << got.text();
        if (!got) {
            dun_blocklet_hash_t hash;
            dun_blocklet_hash_initialise(&hash, blocklet.digest, SF_MD5_WIDTH);
            const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
            dun_blocklet_hash_finalise(&hash);
            EXPECT_GE(n, 0);
            if (n >= 0) {
                dun_cluster_header_update_blocklet_flags(dun_cluster_get_header(cluster), static_cast<uint32_t>(n),
                                                         DUN_BLOCKLET_CORRUPT, true);
                dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
            }
            EXPECT_FALSE(ErrorStack(dun_cluster_view_release_cluster(view, cluster, 0)));
        }
    }
    ErrorStack finished = dun_transaction_finish(transaction, nullptr);
    EXPECT_FALSE(finished) << finished.text();
}

TEST_F(Dnp4Session, ABlockletGoneWhenReferredToIsAskedForAgain) {
    const std::vector<Blocklet> blocklets = cut(mixed_data(70000, 14), 16384);
    // The pool holds blocklet 1 from an earlier BLOB, so the first menu matches it.
    Client &earlier = start();
    const std::string kept = earlier.store({&blocklets[1]}, 1);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(server().result(), 0);
    Client &client = start();
    // Two menus in flight: the replies to both requests are on their way when the claimed
    // blocklet turns out to be missing.
    const std::vector<const Blocklet *> first = {&blocklets[0], &blocklets[1], &blocklets[2]};
    const std::vector<const Blocklet *> second = {&blocklets[3], &blocklets[4]};
    client.menu(first, kStore | kOpen, joined(first).size());
    // Once the server asks for data it has matched the first menu: the copy it matched goes bad.
    ASSERT_TRUE(client.wait_for_request());
    ASSERT_NO_FATAL_FAILURE(mark_damaged(store.pool(), blocklets[1]));
    client.menu(second, kStore | kLast, joined(first).size() + joined(second).size());
    Reply one, two;
    ASSERT_TRUE(client.serve(&one));
    EXPECT_EQ(one.code(), 0) << one.error_text();
    EXPECT_EQ(one.record.entries[1].code, DUN_DNP4_ENTRY_NEW) << "stored from the data sent again";
    ASSERT_TRUE(client.serve(&two));
    EXPECT_EQ(two.code(), 0) << two.error_text();
    // Asked for: 0 and 2, then 3 and 4. Blocklet 0 is stored before the reference to 1 fails;
    // then the replies for 2, 3 and 4 are dropped and 1, 2, 3 and 4 asked for again.
    EXPECT_EQ(client.requested, 4u + 4u);
    EXPECT_EQ(server().result(), 0);
    EXPECT_TRUE(server().logged("Replicating by hash failed. Requesting data. Retrying."));
    EXPECT_EQ(store.read(two.tag()), joined(all_of(blocklets)));
}

// Replication by tag: a BLOB the pool does not hold is reported as not present, and an empty
// one is stored at once and counts as matched.
TEST_F(Dnp4Session, TagRequestsAreAnsweredByWhatThePoolCanDo) {
    const std::string empty_tag(16, 'e');
    const std::string full_tag(16, 'f');
    start();
    auto ask = [&](const std::string &tag, uint64_t length) { return ask_tag(tag, length); };
    const int64_t stores = store.statistic(DUN_STAT_OP_STORE_BLOB_COUNT);
    EXPECT_EQ(ask(full_tag, 4096), DUN_DNP4_TAG_NOT_PRESENT);
    EXPECT_EQ(store.statistic(DUN_STAT_OP_STORE_BLOB_COUNT), stores);  // a reference to nothing is no store
    EXPECT_EQ(ask(empty_tag, 0), DUN_DNP4_TAG_MATCHED_COUNTED);
    EXPECT_EQ(store.statistic(DUN_STAT_OP_STORE_BLOB_COUNT), stores + 1);  // the empty BLOB's own store
    EXPECT_EQ(server().result(), 0);
    EXPECT_TRUE(server().logged("Replication not present BLOB 66666666666666666666666666666666."));
    EXPECT_TRUE(server().logged("Replication stored BLOB 65656565656565656565656565656565."));
    EXPECT_TRUE(store.holds(empty_tag));
    EXPECT_FALSE(store.holds(full_tag));
    trm_observe_entry_t entry;
    trm_observe_get(tr_get_observer(pair.server.get()), "Update Reference Counts on Target", 0, &entry);
    EXPECT_STREQ(entry.value, "Yes");
}

// Through the server loop: two connections store at once, sharing part of their data.
TEST(Dnp4Server, TwoOverlappingStoresOnTwoConnectionsBothReadBack) {
    const std::vector<store_peer::VirtualServer> servers = {{"default", "SHA-AES:secret", "*", "/store/", "", true}};
    store_peer::Peer peer(servers);
    const std::string shared = mixed_data(1 << 20, 11);
    const std::string first = shared + mixed_data(1 << 20, 12);
    const std::string second = mixed_data(512 << 10, 13) + shared;
    const std::vector<Blocklet> first_blocklets = cut(first, 16384);
    const std::vector<Blocklet> second_blocklets = cut(second, 16384);
    store_peer::Session one(peer, "default");
    store_peer::Session two(peer, "default");
    std::string tags[2];
    auto run = [](store_peer::Session *s, const std::vector<Blocklet> *blocklets, std::string *tag) {
        Client client(s->transaction());
        client.open(DUN_DNP4_VERSION_OFFERED);
        *tag = client.store(all_of(*blocklets), 16);
    };
    std::thread a(run, &one, &first_blocklets, &tags[0]);
    std::thread b(run, &two, &second_blocklets, &tags[1]);
    a.join();
    b.join();
    EXPECT_EQ(tags[0], hash_of_hashes(all_of(first_blocklets)));
    EXPECT_EQ(tags[1], hash_of_hashes(all_of(second_blocklets)));
    EXPECT_EQ(one.retrieve(tags[1], 1 << 20), second);
    EXPECT_EQ(two.retrieve(tags[0], 1 << 20), first);
}

// The differencing client of a remote handle against the server loop: stores on one
// connection read back equal, a repeated store sends almost nothing, and a store cancelled
// half way keeps nothing and leaves the connection usable.
TEST(Dnp4Server, TheDifferencingClientStoresThroughTheServerLoop) {
    const std::vector<store_peer::VirtualServer> servers = {{"default", "SHA-AES:secret", "*", "/store/", "", true}};
    store_peer::Peer peer(servers);
    store_peer::Session s(peer, "default", 4);
    const std::string data = mixed_data(3 << 20, 15);

    dun_store_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_store_stream_handle_create(s.session, nullptr, nullptr, nullptr, 0, 0, true, nullptr, &stream);
    ASSERT_FALSE(made) << made.text();
    ErrorStack written = dun_store_stream_handle_write(stream, nullptr, data.data(), 2 << 20, false);
    EXPECT_FALSE(written) << written.text();
    ErrorStack cancelled = dun_store_stream_handle_cancel(stream, nullptr);
    EXPECT_FALSE(cancelled) << cancelled.text();
    ErrorStack destroyed = dun_store_stream_handle_destroy(stream, nullptr);
    EXPECT_FALSE(destroyed) << destroyed.text();
    // The server gives the cancelled store's blocklets back as it handles the cancel, which may
    // finish just after the client's call returned.
    EXPECT_TRUE(dunmere_test::eventually([&] { return peer.pool().blocklet_count() == 0; }))
        << peer.pool().blocklet_count() << " blocklets kept";

    const std::string tag = s.store(data, 1 << 20);
    EXPECT_EQ(s.retrieve(tag, 1 << 20), data);
    const uint64_t kept = peer.pool().kept_bytes();
    const uint64_t sent = cs_get_bytes_sent(tr_get_connection(s.transaction()));
    EXPECT_EQ(s.store(data, 1 << 20), tag);
    EXPECT_EQ(peer.pool().kept_bytes(), kept);
    EXPECT_LT(cs_get_bytes_sent(tr_get_connection(s.transaction())) - sent, data.size() / 20)
        << "only menus of hashes go out again";
    EXPECT_EQ(s.retrieve(tag, 1 << 20), data);
}

// ---------------------------------------------------------------------------------------
// The session on the store engine: stitches, statistics, the skipped-filter flag.

// A stitch request on the client's menu channel, and its reply.
void stitch_round_trip(transaction_t *t, const std::string &tag, uint32_t flags, uint64_t offset, uint64_t length,
                       dun_dnp4_stitch_reply_t *reply) {
    dun_blob_tag_t *source = dun_blob_tag_create(tag.data(), tag.size());
    ErrorStack sent = dun_dnp4_stitch_request_write(t, DUN_DNP4_CHANNEL_MENU, flags, source, offset, length);
    dun_blob_tag_destroy(source);
    ASSERT_FALSE(sent) << sent.text();
    ASSERT_FALSE(ErrorStack(tr_flush_e(t, DUN_DNP4_CHANNEL_MENU)));
    ErrorStack read = dun_dnp4_stitch_reply_read(t, DUN_DNP4_CHANNEL_MENU, reply);
    ASSERT_FALSE(read) << read.text();
}

// A range of a stored BLOB stitched between two menus: the BLOB reads back as the new bytes
// around the source's range, and the source is unchanged.
TEST_F(Dnp4Session, AStitchedRangeReadsBackEqual) {
    const std::string source = mixed_data(200000, 41);
    const std::vector<Blocklet> source_blocklets = cut(source, 16384);
    std::string source_tag;
    {
        Client &client = start();
        source_tag = client.store(all_of(source_blocklets), 8);
        ASSERT_FALSE(source_tag.empty());
        EXPECT_EQ(server().result(), 0);
    }
    const std::string head = mixed_data(30000, 42);
    const std::string tail = mixed_data(20000, 43);
    const std::vector<Blocklet> head_blocklets = cut(head, 16384);
    const std::vector<Blocklet> tail_blocklets = cut(tail, 16384);
    constexpr uint64_t kOffset = 20001;   // inside a blocklet at both ends
    constexpr uint64_t kLength = 70000;
    Client &client = start();
    client.menu(all_of(head_blocklets), kStore | kOpen, head.size());
    Reply first;
    ASSERT_TRUE(client.serve(&first));
    ASSERT_EQ(first.code(), 0) << first.error_text();
    dun_dnp4_stitch_reply_t stitched{};
    ASSERT_NO_FATAL_FAILURE(stitch_round_trip(pair.client.get(), source_tag, 0, kOffset, kLength, &stitched));
    EXPECT_EQ(stitched.error, nullptr) << (stitched.error ? es_text(stitched.error, ES_LAYOUT_SERIAL) : "");
    EXPECT_EQ(stitched.stitched_length, kLength);
    EXPECT_FALSE(stitched.flag);
    dun_dnp4_stitch_reply_clear(&stitched);
    client.menu(all_of(tail_blocklets), kStore | kLast, head.size() + kLength + tail.size());
    Reply last;
    ASSERT_TRUE(client.serve(&last));
    ASSERT_EQ(last.code(), 0) << last.error_text();
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(last.tag()), head + source.substr(kOffset, kLength) + tail);
    EXPECT_EQ(store.read(source_tag), source);
}

// A stitch of a BLOB the store does not hold is answered with its error and fails the BLOB:
// a later menu is refused and nothing is kept.
TEST_F(Dnp4Session, AStitchOfAMissingSourceFailsTheBlob) {
    const std::vector<Blocklet> blocklets = cut(mixed_data(40000, 44), 16384);
    Client &client = start();
    client.menu({&blocklets[0]}, kStore | kOpen, blocklets[0].bytes.size());
    Reply first;
    ASSERT_TRUE(client.serve(&first));
    ASSERT_EQ(first.code(), 0) << first.error_text();
    dun_dnp4_stitch_reply_t stitched{};
    ASSERT_NO_FATAL_FAILURE(stitch_round_trip(pair.client.get(), std::string(16, 'q'), 1, 0, 4096, &stitched));
    ASSERT_NE(stitched.error, nullptr);
    EXPECT_EQ(stitched.stitched_length, 0u);
    dun_dnp4_stitch_reply_clear(&stitched);
    client.menu({&blocklets[1]}, kStore | kLast, 4096 + 2 * 16384);
    Reply last;
    ASSERT_TRUE(client.serve(&last));
    EXPECT_TRUE(last.says("An earlier stitch failed.")) << last.error_text();
    client.cancel();
    EXPECT_EQ(server().result(), 2);
}

// Numbers a peer sends that reach arithmetic: a matched tag's BLOB length, told again and
// again, tops its statistic out instead of carrying it over (or making it negative); a stitch
// whose length would take the BLOB past the largest a stream stores is refused with 8, before
// it is deferred.
TEST_F(Dnp4Session, PeerNumbersNeitherOverflowNorWrap) {
    const std::vector<Blocklet> blocklets = cut(mixed_data(50000, 46), 16384);
    std::string tag;
    {
        Client &client = start();
        tag = client.store(all_of(blocklets), 8);
        ASSERT_FALSE(tag.empty());
        EXPECT_EQ(server().result(), 0);
    }
    const int64_t before = store.statistic(DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE);
    for (uint64_t length : {uint64_t{INT64_MAX}, ~uint64_t{0}, uint64_t{1} << 63}) {
        SCOPED_TRACE(length);
        start();
        EXPECT_EQ(ask_tag(tag, length, 0xFFFFFFFFu), DUN_DNP4_TAG_MATCHED_COUNTED);
        EXPECT_EQ(server().result(), 0);
    }
    EXPECT_GE(before, 0);
    EXPECT_EQ(store.statistic(DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE), INT64_MAX);

    Client &client = start();
    client.menu({&blocklets[0]}, kStore | kOpen, blocklets[0].bytes.size());
    Reply first;
    ASSERT_TRUE(client.serve(&first));
    ASSERT_EQ(first.code(), 0) << first.error_text();
    for (uint64_t length : {uint64_t{DUN_STORE_STREAM_LENGTH_LIMIT}, ~uint64_t{0} - 10}) {
        dun_dnp4_stitch_reply_t stitched{};
        ASSERT_NO_FATAL_FAILURE(stitch_round_trip(pair.client.get(), tag, 0, 0, length, &stitched));
        ASSERT_NE(stitched.error, nullptr) << length;
        EXPECT_EQ(es_get_code(stitched.error), DUN_ERROR_BAD_VALUE) << es_text(stitched.error, ES_LAYOUT_SERIAL);
        EXPECT_EQ(stitched.stitched_length, 0u);
        dun_dnp4_stitch_reply_clear(&stitched);
    }
    // The session goes on: the BLOB is finished without them.
    const uint64_t both = blocklets[0].bytes.size() + blocklets[1].bytes.size();
    client.menu({&blocklets[1]}, kStore | kLast, both);
    Reply last;
    ASSERT_TRUE(client.serve(&last));
    ASSERT_EQ(last.code(), 0) << last.error_text();
    EXPECT_EQ(server().result(), 0);
    EXPECT_EQ(store.read(last.tag()), blocklets[0].bytes + blocklets[1].bytes);
}

// The pool counts what the session received: every entry, those matched by hash, and the
// bytes the menus describe; a second store of the same data is matched in full.
TEST_F(Dnp4Session, ThePoolCountsTheMenusEntries) {
    const std::string data = mixed_data(300000, 45);
    const std::vector<Blocklet> blocklets = cut(data, 16384);
    auto stat = [&](uint32_t n) { return store.statistic(n); };
    const int64_t entries = stat(DUN_STAT_REPLICATE_BLOCKLETS_RECEIVED);
    const int64_t by_hash = stat(DUN_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED);
    const int64_t bytes = stat(DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE);
    for (int round = 0; round < 2; ++round) {
        Client &client = start();
        ASSERT_FALSE(client.store(all_of(blocklets), 8).empty());
        EXPECT_EQ(server().result(), 0);
    }
    const auto n = static_cast<int64_t>(blocklets.size());
    EXPECT_EQ(stat(DUN_STAT_REPLICATE_BLOCKLETS_RECEIVED) - entries, 2 * n);
    EXPECT_EQ(stat(DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE) - bytes, 2 * static_cast<int64_t>(data.size()));
    // The first store matched only the repeats within the data; the second matched everything.
    const int64_t matched = stat(DUN_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED) - by_hash;
    EXPECT_GE(matched, n);
    EXPECT_LT(matched, 2 * n);
}

// Data that passed no data filter: from version 5 the announcement says so (bit 2), before it
// the first stored menu; the BLOB keeps the flag "Skipped filter". The other place's flag does
// not count.
TEST_F(Dnp4Session, ASkippedFilterMarksTheBlob) {
    const struct {
        uint16_t version;
        uint32_t announced;
        bool menu_flag;
        bool skipped;
    } cases[] = {{4, 0, false, false}, {4, 0, true, true},  {4, 0x4, false, false},
                 {5, 0, false, false}, {5, 0x4, false, true}, {5, 0, true, false}};
    uint32_t seed = 46;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " announced " << c.announced << " menu "
                                        << c.menu_flag);
        const std::vector<Blocklet> blocklets = cut(mixed_data(50000, seed++), 16384);
        Client &client = start(c.version, c.announced);
        uint64_t length = 0;
        for (const Blocklet &b : blocklets) length += b.bytes.size();
        client.menu(all_of(blocklets),
                    kStore | kOpen | kLast | (c.menu_flag ? uint16_t{DUN_DNP4_MENU_SKIPPED_FILTER} : uint16_t{0}),
                    length);
        Reply reply;
        ASSERT_TRUE(client.serve(&reply));
        ASSERT_EQ(reply.code(), 0) << reply.error_text();
        EXPECT_EQ(server().result(), 0);
        const std::string tag = reply.tag();
        dun_blob_properties_t properties{};
        ErrorStack read = dun_blob_properties_read(store.session(), nullptr, tag.data(), &properties);
        ASSERT_FALSE(read) << read.text();
        EXPECT_EQ((properties.flags & DUN_BLOB_FLAG_SKIPPED_FILTER) != 0, c.skipped);
    }
}

}  // namespace
