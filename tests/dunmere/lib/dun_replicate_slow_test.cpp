// Tests of replication between two stores: a push from a pool of this process to a store
// server, a pull back, the source side of a pull driven by a scripted puller (menus, the tag
// phase, what a puller may and may not ask for), and the remote connection a server makes to
// another server for its clients.
//
// The store server is the in-process test server (store_peer.h) with a virtual server per
// pool; the source of a push is a pool opened in this process, with its own repository ID.
// Blocklets are small (about 256 bytes) so that BLOBs of thousands of blocklets stay small.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_replicate.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_remote_connect.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"

// A named namespace: the program is built in unity batches with other tests.
namespace dun_replicate_test {

using kestran::test::ErrorStack;

constexpr int64_t kMaximumBlocklet = 512;

void small_blocklets(dun_settings_t *settings) {
    dun_settings_set_integer(settings, DUN_SETTING_MinimumBlockletLength, 128);
    dun_settings_set_integer(settings, DUN_SETTING_MeanBlockletLength, 256);
    dun_settings_set_integer(settings, DUN_SETTING_MaximumBlockletLength, kMaximumBlocklet);
    dun_settings_set_integer(settings, DUN_SETTING_MinimumFilterBlockletLength, 256);
}

// b and c store alike (c does not count the references a replication adds); d tags BLOBs by
// sequence, which no other store here does.
std::vector<store_peer::VirtualServer> replicate_servers() {
    return {{"b", "SHA-AES:secret", "*", "/b/", "", true},
            {"c", "SHA-AES:secret", "*", "/c/", "", true},
            {"d", "SHA-AES:secret", "*", "/d/", "", true}};
}

dun_blob_tag_t *tag_of(const std::string &tag) { return dun_blob_tag_create(tag.data(), tag.size()); }

std::string tag_bytes(const dun_blob_tag_t *tag) {
    return tag == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char *>(dun_blob_tag_get_data(tag)),
                                        dun_blob_tag_get_length(tag));
}

// A store client of one virtual server of the peer, its store open and a session started.
// With local settings the two stores' blocklet settings must agree.
struct Remote {
    dun_credential_t *credential = nullptr;
    dun_client_t *client = dun_client_create();
    ErrorStack connected;

    Remote(const store_peer::Peer &peer, const char *vserver, const dun_settings_t *local) {
        ErrorStack made = dun_credential_create_from_strings("SHA-AES", "secret", &credential);
        EXPECT_FALSE(made) << made.text();
        connected = dun_client_connect(client, peer.host(), peer.port(), vserver, credential, 4, 60000,
                                       local != nullptr, true, nullptr, local);
        if (!connected) connected = dun_trans_transaction_start(transaction());
    }
    ~Remote() {
        if (dun_client_is_connected(client)) {
            if (!tr_has_error(transaction())) {
                if (errstack_t *e = dun_trans_transaction_finish(transaction())) es_destroy(e);
            }
            if (errstack_t *e = dun_client_end(client)) es_destroy(e);
        }
        dun_client_destroy(client);
        dun_credential_destroy(credential);
    }
    transaction_t *transaction() const { return dun_client_get_connection(client); }
    uint64_t sent() const { return cs_get_bytes_sent(tr_get_connection(transaction())); }
};

// A replicate request, owned.
struct Request {
    dun_replicate_request_t *record;
    explicit Request(const std::string &tag, uint32_t increment = 1)
        : record(dun_replicate_request_create(tag.data(), tag.size(), DUN_REPLICATE_NO_COMPRESSION, 0, increment, 1)) {}
    ~Request() { dun_replicate_request_destroy(record); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ErrorStack error() const { return ErrorStack(dun_replicate_request_get_error(record)); }
    std::string result() const { return tag_bytes(dun_replicate_request_get_tag(record)); }
};

std::string observed(trm_observe_t *observe, const char *name) {
    trm_observe_entry_t entry{};
    trm_observe_get(observe, name, 0, &entry);
    return entry.value;
}

// One source pool in this process and one server with three pools serve every test of the
// program (making a pool is the costly part); each test stores BLOBs of its own.
struct ReplicateWorld {
    store_peer::LocalStore source{"/a/", small_blocklets};
    store_peer::Peer peer{replicate_servers()};
    std::atomic<char> making{'b'};   // the virtual server whose store is made next
    std::string failure;

    ReplicateWorld() {
        // Each store is made at its first open, in this order, with the settings of its role.
        peer.pool().adjust = [this](dun_settings_t *s) {
            small_blocklets(s);
            if (making == 'c') dun_settings_set_integer(s, DUN_SETTING_UpdateReplicatedBlobReferenceCounts, 0);
            if (making == 'd') dun_settings_set_integer(s, DUN_SETTING_BLOBTag, 2);
        };
        failure = source.failure();
        for (const char *vserver : {"b", "c", "d"}) {
            making = vserver[0];
            store_peer::Session opened(peer, vserver);
        }
        // The server is idle when the first test starts: it counts the connections it ends.
        if (!peer.wait_finished(3)) failure = "the server did not end its first connections";
    }
};

class ReplicateDnp4 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new ReplicateWorld; }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(world_->failure, ""); }

    static store_peer::Peer &peer() { return world_->peer; }
    static dun_session_handle_t *source() { return world_->source.session(); }
    static std::string store_source(const std::string &data) { return store_peer::store_blob(source(), data, 1 << 16); }
    static const dun_settings_t *source_settings() { return dun_session_handle_get_settings(source()); }
    // Stores the data on the server's store of the virtual server: its tag.
    static std::string store_on(const char *vserver, const std::string &data) {
        store_peer::Session writer(peer(), vserver);
        return writer.store(data, 1 << 16);
    }

private:
    static ReplicateWorld *world_;
};

ReplicateWorld *ReplicateDnp4::world_ = nullptr;

// A session on c, whose server connects to b for it.
struct RemoteSession {
    store_peer::Peer &peer;
    store_peer::Session session;
    dun_credential_t *credential = nullptr;

    explicit RemoteSession(store_peer::Peer &p) : peer(p), session(p, "c") {
        EXPECT_FALSE(ErrorStack(dun_credential_create_from_strings("SHA-AES", "secret", &credential)));
    }
    ~RemoteSession() { dun_credential_destroy(credential); }
    transaction_t *t() const { return session.transaction(); }
    errstack_t *connect(const char *protocol, int32_t *negotiated = nullptr, const char *vserver = "b") {
        dun_server_features_t *features = nullptr;
        errstack_t *error = dun_trans_remote_connect(t(), vserver, peer.host(), peer.port(), credential, protocol,
                                                     nullptr, &features, negotiated);
        if (error == nullptr) {
            EXPECT_NE(features, nullptr);
        }
        if (features != nullptr) dun_server_features_destroy(features);
        return error;
    }
    // RemoteConnect with the port field as given.
    errstack_t *connect_with_port(const std::string &port) {
        const char *method = dun_credential_get_method_name(credential);
        const std::string fields[] = {"RemoteConnect", "b", peer.host(), port, method, "secret", ""};
        for (uint32_t channel = 0; channel < 7; ++channel) {
            if (!dun_trans_write_text(t(), channel, fields[channel])) return dun_trans_lost(t());
        }
        if (errstack_t *e = tr_send_eot_e(t())) return e;
        if (errstack_t *e = tr_wait_eot_e(t())) return e;
        errstack_t *reply = dun_trans_receive_error(t(), 0, 1);
        EXPECT_FALSE(ErrorStack(tr_reset_e(t())));
        return reply;
    }
};

// A connection that left its remote states with TransactionFinish still holds its remote
// client; a new RemoteConnect ends that client before making the next. (First of the suite:
// no connection of an earlier test is still ending, so the count is this test's own.)
TEST_F(ReplicateDnp4, ASecondRemoteConnectEndsTheEarlierRemoteClient) {
    RemoteSession r(peer());
    ASSERT_FALSE(ErrorStack(r.connect("")));
    ASSERT_FALSE(ErrorStack(dun_trans_transaction_finish(r.t())));
    ASSERT_FALSE(ErrorStack(dun_trans_transaction_start(r.t())));
    const int finished = peer().finished();
    ASSERT_FALSE(ErrorStack(r.connect("")));
    EXPECT_TRUE(peer().wait_finished(finished + 1)) << "the first remote client still holds its connection";
}

// A push carries the BLOB whole; pushed again, only its tag travels.
TEST_F(ReplicateDnp4, APushRoundTripsAndASecondPushSendsNoBlockletData) {
    const std::string data = kestran::test::sample_random_string(300000, 71);
    const std::string tag = store_source(data);
    Remote b(peer(), "b", source_settings());
    ASSERT_FALSE(b.connected) << b.connected.text();

    Request first(tag);
    dun_dnp4_replicate_push(source(), b.client, first.record, false, nullptr, nullptr);
    EXPECT_FALSE(first.error()) << first.error().text();
    EXPECT_EQ(first.record->state, DUN_REPLICATE_SENT);
    EXPECT_EQ(first.result(), tag);

    const uint64_t before = b.sent();
    Request second(tag);
    dun_dnp4_replicate_push(source(), b.client, second.record, false, nullptr, nullptr);
    EXPECT_FALSE(second.error()) << second.error().text();
    EXPECT_EQ(second.record->state, DUN_REPLICATE_MATCHED);
    EXPECT_LT(b.sent() - before, 256u) << "the tag request only";

    store_peer::Session reader(peer(), "b");
    EXPECT_EQ(reader.retrieve(tag, 1 << 16), data);
}

// A pull brings a BLOB of the server's pool into the local one; a tag the server lacks comes
// back as the server's own error.
TEST_F(ReplicateDnp4, APullCopiesABlobAndAMissingTagIsTheSourcesError) {
    const std::string data = kestran::test::sample_random_string(120000, 72);
    const std::string tag = store_on("b", data);
    Remote b(peer(), "b", source_settings());
    ASSERT_FALSE(b.connected) << b.connected.text();
    Request pulled(tag);
    dun_dnp4_replicate_pull(source(), b.client, pulled.record, false, nullptr, nullptr);
    EXPECT_FALSE(pulled.error()) << pulled.error().text();
    EXPECT_EQ(pulled.result(), tag);
    EXPECT_EQ(store_peer::read_blob(source(), tag, 1 << 16), data);

    Request missing(std::string(16, 'Q'));
    dun_dnp4_replicate_pull(source(), b.client, missing.record, false, nullptr, nullptr);
    EXPECT_EQ(missing.error().code(), DUN_ERROR_BLOB_NOT_FOUND) << missing.error().text();
}

// Stores that cut or tag differently never exchange a byte of data.
TEST_F(ReplicateDnp4, DifferentBlockletSettingsRefuseBeforeAnythingIsSent) {
    const std::string tag = store_source(kestran::test::sample_random_string(5000, 3));
    Remote d(peer(), "d", nullptr);
    ASSERT_FALSE(d.connected) << d.connected.text();
    const uint64_t before = d.sent();
    for (bool pull : {false, true}) {
        Request request(tag);
        (pull ? dun_dnp4_replicate_pull : dun_dnp4_replicate_push)(source(), d.client, request.record, false, nullptr,
                                                                     nullptr);
        EXPECT_EQ(request.error().code(), DUN_ERROR_NOT_SUPPORTED) << request.error().text();
        EXPECT_TRUE(request.error().has("DNP4 only supports same settings replicate."));
        EXPECT_FALSE(dun_replicate_request_is_started(request.record));
    }
    EXPECT_EQ(d.sent(), before);
}

// A target that does not serve pulls, or a target with the source's own repository ID (the
// same store under another name), is refused before a byte of data travels; a server asked to
// connect to its own store refuses at once.
TEST_F(ReplicateDnp4, ATargetWithoutPullsOrWithTheSourcesRepositoryIsRefused) {
    const std::string tag = store_on("b", kestran::test::sample_random_string(5000, 6));
    const struct {
        const char *name;
        bool pull;
        bool same_repository;
        const char *message;
    } cases[] = {{"no pull feature", true, false, "Replicate pull feature is not supported by remote server."},
                 {"same repository, push", false, true, "The source and destination dunmeres must not be the same."},
                 {"same repository, pull", true, true, "The source and destination dunmeres must not be the same."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Remote b(peer(), "b", source_settings());
        ASSERT_FALSE(b.connected) << b.connected.text();
        if (c.same_repository) {
            dun_settings_set_repository_id(b.client->settings, dun_settings_get_repository_id(source_settings()));
        } else {
            b.client->server_features->bits &= ~(1u << DUN_SERVER_FEATURES_REPLICATE_PULL);   // an older server
        }
        const uint64_t before = b.sent();
        dun_blob_tag_t *result = dun_blob_tag_create(nullptr, 0);
        ErrorStack refused((c.pull ? dun_handle_replicate_pull : dun_handle_replicate)(
            source(), b.client, nullptr, tag.data(), tag.size(), result, nullptr, true, false, false));
        dun_blob_tag_destroy(result);
        EXPECT_EQ(refused.code(), DUN_ERROR_NOT_SUPPORTED) << refused.text();
        EXPECT_NE(refused.text().find(c.message), std::string::npos) << refused.text();
        EXPECT_EQ(b.sent(), before);
    }
    RemoteSession r(peer());
    ErrorStack itself(r.connect("", nullptr, "c"));
    EXPECT_TRUE(itself.has("The source and destination virtual servers must not refer to the same dunmere."))
        << itself.text();
}

// A BLOB the target has is only counted: with its counts raised the target reports the input
// bytes of every added reference, without them none.
TEST_F(ReplicateDnp4, ATagMatchPublishesTheTargetsInputBytes) {
    const std::string tag = store_source(kestran::test::sample_random_string(1000, 5));
    const struct {
        const char *vserver;
        const char *input;
    } cases[] = {{"b", "3000"}, {"c", "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vserver);
        Remote target(peer(), c.vserver, source_settings());
        ASSERT_FALSE(target.connected) << target.connected.text();
        Request first(tag);
        dun_dnp4_replicate_push(source(), target.client, first.record, false, nullptr, nullptr);
        ASSERT_FALSE(first.error()) << first.error().text();

        trm_observe_t *observe = nullptr;
        ASSERT_FALSE(ErrorStack(trm_observe_create(&observe)));
        Request again(tag, 3);
        dun_dnp4_replicate_push(source(), target.client, again.record, false, nullptr, observe);
        EXPECT_FALSE(again.error()) << again.error().text();
        EXPECT_EQ(again.record->state, DUN_REPLICATE_MATCHED);
        EXPECT_EQ(observed(observe, "Operation stats are valid"), "Yes");
        EXPECT_EQ(observed(observe, "Input bytes"), c.input);
        EXPECT_EQ(observed(observe, "Update Reference Counts on Target"), "Yes");
        trm_observe_destroy(observe);
    }
}

// ---------------------------------------------------------------------------------------
// The source side of a pull, against a scripted puller

// A menu request as read, owned.
struct Menu {
    uint16_t flags = 0;
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t stream_length = 0;
    std::vector<dun_parsed_blocklet_t> blocklets;
};

class Puller {
public:
    explicit Puller(transaction_t *t) : t_(t) {}

    // Asks for the tag (none: an empty tag field); the pull reply's error, if any.
    errstack_t *start(const std::string &tag) {
        dun_blob_tag_t *wanted = tag.empty() ? nullptr : tag_of(tag);
        errstack_t *error = dun_dnp4_write_pull_request(t_, DUN_DNP4_CHANNEL_CONTROL, 0, DUN_DNP4_VERSION_OFFERED, 6,
                                                        1024, trm_compress_set_all(), wanted);
        if (wanted != nullptr) dun_blob_tag_destroy(wanted);
        if (error == nullptr) error = tr_write_string_end_e(t_, 0, "DNP4Source");
        if (error == nullptr) error = tr_reset_channel(t_, 0);
        if (error != nullptr) return error;
        uint16_t version = 0;
        bool flag = false;
        errstack_t *reply = dun_dnp4_read_pull_reply(t_, DUN_DNP4_CHANNEL_CONTROL, &version, &flag);
        if (reply == nullptr) {
            EXPECT_EQ(version, DUN_DNP4_VERSION_OFFERED);
            EXPECT_FALSE(ErrorStack(tr_reset_channel(t_, 0)));
        }
        return reply;
    }
    // Answers the tag request: the target lacks the BLOB.
    void answer_tag(const std::string &tag) {
        dun_dnp4_tag_request_t request{};
        ErrorStack read = dun_dnp4_tag_request_read(t_, DUN_DNP4_CHANNEL_TAG, &request);
        ASSERT_FALSE(read) << read.text();
        EXPECT_EQ(tag_bytes(request.tag), tag);
        EXPECT_EQ(request.reference_increment, 1u);
        dun_dnp4_tag_request_clear(&request);
        dun_blob_tag_t *t = tag_of(tag);
        ASSERT_FALSE(ErrorStack(dun_dnp4_tag_reply_write(t_, DUN_DNP4_CHANNEL_TAG, t, DUN_DNP4_TAG_NOT_PRESENT, nullptr)));
        dun_blob_tag_destroy(t);
        ASSERT_FALSE(ErrorStack(tr_flush_e(t_, DUN_DNP4_CHANNEL_TAG)));
    }
    Menu read_menu() {
        Menu menu;
        uint32_t command = 0;
        uint32_t length = 0;
        ErrorStack header = dun_dnp4_read_header(t_, DUN_DNP4_CHANNEL_MENU, &command, &length);
        EXPECT_FALSE(header) << header.text();
        if (header) return menu;
        dun_dnp4_menu_request_t request;
        dun_dnp4_menu_request_initialise(&request);
        ErrorStack read = dun_dnp4_menu_request_read(t_, DUN_DNP4_CHANNEL_MENU, command, length, nullptr, &request);
        EXPECT_FALSE(read) << read.text();
        menu.flags = request.flags;
        menu.first = request.first;
        menu.count = request.count;
        menu.stream_length = request.stream_length;
        menu.blocklets.assign(request.blocklets, request.blocklets + request.count);
        for (dun_parsed_blocklet_t &b : menu.blocklets) b.data = nullptr;
        dun_dnp4_menu_request_clear(&request);
        return menu;
    }
    // Every blocklet matched; the last menu's reply names the tag.
    void answer_menu(const Menu &menu, const std::string &tag) {
        std::vector<dun_dnp4_menu_entry_t> entries(menu.count, dun_dnp4_menu_entry_t{DUN_DNP4_ENTRY_MATCHED, 1});
        dun_dnp4_menu_reply_t reply;
        dun_dnp4_menu_reply_initialise(&reply);
        reply.last = (menu.flags & DUN_DNP4_MENU_LAST) != 0;
        reply.first = menu.first;
        reply.count = menu.count;
        reply.entries = entries.data();
        dun_blob_tag_t *t = reply.last ? tag_of(tag) : nullptr;
        reply.tag = t;
        ASSERT_FALSE(ErrorStack(dun_dnp4_menu_reply_write(t_, DUN_DNP4_CHANNEL_MENU, &reply, nullptr)));
        if (t != nullptr) dun_blob_tag_destroy(t);
    }
    // A blocklet request for one blocklet as given.
    void request(const dun_parsed_blocklet_t &blocklet, uint64_t length) {
        dun_parsed_blocklet_t asked = blocklet;
        asked.length = length;
        asked.input_length = length;
        dun_dnp4_menu_entry_t entry{DUN_DNP4_ENTRY_NEW, 0};
        uint64_t written = 0;
        ErrorStack sent = dun_dnp4_blocklet_request_write(t_, DUN_DNP4_CHANNEL_BLOCKLET, DUN_DNP4_VERSION_OFFERED, false,
                                                         false, nullptr, &asked, &entry, 1, 0, nullptr, &written);
        EXPECT_FALSE(sent) << sent.text();
    }

private:
    transaction_t *t_;
};

// The menus of a pulled BLOB: full menus of 1024 blocklets, the first open, the rest in the
// last (2500 blocklets: 1024, 1024, 452); a puller that matches everything ends the send. A
// pull without a tag is refused with code 8.
TEST_F(ReplicateDnp4, ThePullSourceSendsFullMenusAndRefusesAPullWithoutATag) {
    // A run of one byte never cuts before the largest blocklet: exactly 2500 blocklets.
    const std::string data(2500 * kMaximumBlocklet, '\x5a');
    const std::string tag = store_on("b", data);
    Remote b(peer(), "b", nullptr);
    ASSERT_FALSE(b.connected) << b.connected.text();
    Puller puller(b.transaction());

    ASSERT_FALSE(ErrorStack(puller.start(tag)));
    puller.answer_tag(tag);
    std::vector<Menu> menus;
    for (;;) {
        menus.push_back(puller.read_menu());
        if (menus.back().count == 0 || (menus.back().flags & DUN_DNP4_MENU_LAST) != 0) break;
    }
    ASSERT_EQ(menus.size(), 3u);
    uint64_t total = 0;
    for (size_t i = 0; i < menus.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menus[i].first, total);
        EXPECT_EQ((menus[i].flags & DUN_DNP4_MENU_OPEN) != 0, i == 0);
        EXPECT_EQ((menus[i].flags & DUN_DNP4_MENU_LAST) != 0, i == 2);
        EXPECT_EQ(menus[i].stream_length, data.size());
        EXPECT_EQ(menus[i].count, i < 2 ? 1024u : 452u);
        total += menus[i].count;
    }
    for (const Menu &menu : menus) puller.answer_menu(menu, tag);

    // A pull without a tag is refused with code 8, and the server goes on serving.
    Remote other(peer(), "b", nullptr);
    ASSERT_FALSE(other.connected) << other.connected.text();
    ErrorStack refused(Puller(other.transaction()).start(""));
    EXPECT_EQ(refused.code(), DUN_ERROR_BAD_VALUE) << refused.text();
    store_peer::Session reader(peer(), "b");
    EXPECT_EQ(reader.retrieve(tag, 1 << 16), data);
}

// A puller may ask only for what the source offered, and no blocklet longer than the store's
// largest: such a request is answered with the error (never left without frames), and the
// source ends the session.
TEST_F(ReplicateDnp4, ABlockletRequestBeyondWhatWasOfferedIsAnsweredWithAnError) {
    const std::string data = kestran::test::sample_random_string(20000, 74);
    const std::string tag = store_on("b", data);
    const struct {
        const char *name;
        uint64_t extra;   // added to the first blocklet's length
    } cases[] = {{"longer than the largest blocklet", static_cast<uint64_t>(kMaximumBlocklet)},
                 {"another length than offered", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Remote b(peer(), "b", nullptr);
        ASSERT_FALSE(b.connected) << b.connected.text();
        Puller puller(b.transaction());
        ASSERT_FALSE(ErrorStack(puller.start(tag)));
        puller.answer_tag(tag);
        const Menu menu = puller.read_menu();
        ASSERT_FALSE(menu.blocklets.empty());
        puller.request(menu.blocklets[0], menu.blocklets[0].length + c.extra);

        std::vector<uint8_t> space(4096);
        dun_parsed_blocklet_t into = menu.blocklets[0];
        into.data = space.data();
        dun_dnp4_blocklet_reply_t reply{};
        reply.blocklet = &into;
        dun_statistics_t *statistics = dun_statistics_create();
        ErrorStack read = dun_dnp4_blocklet_reply_read(b.transaction(), DUN_DNP4_CHANNEL_BLOCKLET, space.size(), &reply,
                                                       statistics, nullptr);
        dun_statistics_destroy(statistics);
        ASSERT_FALSE(read) << read.text();
        ErrorStack carried(reply.error);
        EXPECT_EQ(carried.code(), DUN_DNP4_ERROR) << carried.text();
    }
    // The server goes on serving.
    store_peer::Session reader(peer(), "b");
    EXPECT_EQ(reader.retrieve(tag, 1 << 16), data);
}

// With sequence tags the target cannot know the BLOB by its tag: the data goes at once.
TEST_F(ReplicateDnp4, WithSequenceTagsNoTagRequestIsSent) {
    const std::string tag = store_on("d", kestran::test::sample_random_string(30000, 75));
    Remote d(peer(), "d", nullptr);
    ASSERT_FALSE(d.connected) << d.connected.text();
    Puller puller(d.transaction());
    ASSERT_FALSE(ErrorStack(puller.start(tag)));
    const Menu menu = puller.read_menu();
    EXPECT_EQ(menu.flags & (DUN_DNP4_MENU_OPEN | DUN_DNP4_MENU_LAST), DUN_DNP4_MENU_OPEN | DUN_DNP4_MENU_LAST);
    EXPECT_EQ(tr_available(d.transaction(), DUN_DNP4_CHANNEL_TAG), 0u);
    puller.answer_menu(menu, tag);
}

// ---------------------------------------------------------------------------------------
// Remote connections

TEST_F(ReplicateDnp4, RemoteConnectConnectsSessionsAndDisconnects) {
    RemoteSession r(peer());
    int32_t negotiated = -1;
    ErrorStack connected(r.connect("", &negotiated));
    ASSERT_FALSE(connected) << connected.text();
    EXPECT_EQ(negotiated, 4) << "an empty protocol name is DNP4";
    EXPECT_FALSE(ErrorStack(dun_trans_open_remote_session(r.t())));
    EXPECT_FALSE(ErrorStack(dun_trans_close_remote_session(r.t())));
    const int finished = peer().finished();
    EXPECT_FALSE(ErrorStack(dun_trans_remote_disconnect(r.t())));
    EXPECT_TRUE(peer().wait_finished(finished + 1)) << "the remote client ended its connection";
    // Back in session: another connect works.
    EXPECT_FALSE(ErrorStack(r.connect("DNP4")));
}

TEST_F(ReplicateDnp4, MalformedRemoteConnectsAreRefusedAndTheConnectionStaysInSession) {
    RemoteSession r(peer());
    ErrorStack short_port(r.connect_with_port(std::string("\x04\x26", 2)));
    EXPECT_EQ(short_port.code(), DUN_ERROR_CONNECTION_LOST) << short_port.text();
    EXPECT_TRUE(short_port.has("Error receiving target server port.")) << short_port.text();

    ErrorStack unknown(r.connect("DNP9"));
    EXPECT_EQ(unknown.code(), DUN_ERROR_NOT_SUPPORTED) << unknown.text();
    EXPECT_NE(unknown.text().find("\"DNP9\""), std::string::npos) << unknown.text();

    ErrorStack connected(r.connect(""));
    EXPECT_FALSE(connected) << connected.text();
}

}  // namespace dun_replicate_test
