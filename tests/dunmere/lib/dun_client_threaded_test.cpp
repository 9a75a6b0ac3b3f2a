// Tests of the client connection, the store handles and the server halves together: the
// client's opening sequence against the server loop with the protocol's own halves (each
// connection served on its own thread), for every security method, SelectServer's choices and
// refusals, Open through the server access into the local pool, and what a failure leaves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/tls_pki.h"
#include "tests/support/transaction_pair.h"

namespace {

using dunmere_test::CapturedStream;
using kestran::test::ErrorStack;
using store_peer::Peer;
using store_peer::VirtualServer;

// Runs the client and the store handles against a Peer that serves a list of virtual servers from
// threads of this process. Small owners release the credential and the client however a test ends,
// so an assertion can return early. The usual path is to connect with a credential and a virtual
// server name, open the store, use the connection, then close, end or drop it. The peer's pool is
// the state shared with the server side: it counts the opens and can be told to refuse them. The
// handle tests take the same route through a remote handle, and then reach a pool directly through
// a local one.
struct Credential {
    dun_credential_t *credential = nullptr;
    Credential(const char *method, const char *text) {
        ErrorStack error = dun_credential_create_from_strings(method, text, &credential);
        EXPECT_FALSE(error) << error.text();
    }
    // Takes over a credential made elsewhere, such as the certificate credential in NoneAndTls,
    // and destroys it with this object.
    explicit Credential(dun_credential_t *made) : credential(made) {}
    ~Credential() {
        if (credential != nullptr) dun_credential_destroy(credential);
    }
};

struct TestedClient {
    dun_client_t *client = dun_client_create();
    ~TestedClient() {
        // A test that ended its connection is no longer connected and skips the drop; one that
        // returned early at an assertion still holds it. The drop's error is destroyed unreported,
        // as the test has its result by then.
        if (dun_client_is_connected(client)) {
            if (errstack_t *error = dun_client_drop(client)) es_destroy(error);
        }
        dun_client_destroy(client);
    }
    // With open left false, the sequence stops after the virtual server is selected, and
    // dun_client_open can follow separately. The caller owns the returned error; the tests hand it
    // to an ErrorStack.
    errstack_t *connect(const Peer &peer, const dun_credential_t *credential, const char *vserver = "",
                        bool open = false) {
        return dun_client_connect(client, peer.host(), peer.port(), vserver, credential, DUN_DNP_VERSION_4, 60000,
                                  false, open, nullptr, nullptr);
    }
};

// Sockets this process holds open.
int open_sockets() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    // Each descriptor is a symbolic link here, and a socket's link reads "socket:[inode]". The
    // entries "." and ".." are not links, so readlink returns -1 for them and they are not
    // counted. The descriptor opened for this listing is a directory and does not count either.
    while (dirent *entry = readdir(dir)) {
        char link[256];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminating zero, so the string is built from the returned length. A
        // truncated link does no harm, since only its prefix is compared.
        const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
        if (length > 0 && std::string(link, static_cast<size_t>(length)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

// An empty server name in connect ends at "default", as the path "/store/" shows. The entries
// "off" and "fenced" accept the same password as "default", so their refusals come from the
// server's state or the client's address and not from the credential. Only "clear" takes the
// method None.
const std::vector<VirtualServer> kServers = {
    {"default", "SHA256-AES256:secret,SHA-AES:secret,SHA-None:secret,SHA256-None:secret", "*", "/store/", ""},
    {"clear", "None", "LZJB", "/clear/", ""},
    {"off", "SHA-AES:secret", "*", "/off/", "", false},
    {"fenced", "SHA-AES:secret", "*", "/fenced/", "10.1.2.3"},
};

TEST(TestedClient, ConnectOpenEndForEveryPasswordMethod) {
    Peer peer(kServers);
    ASSERT_EQ(peer.security_error(), "");
    for (const char *method : {"SHA-AES", "SHA256-AES256", "SHA-None", "SHA256-None"}) {
        Credential credential(method, "secret");
        TestedClient c;
        ErrorStack error = c.connect(peer, credential.credential, "", true);
        ASSERT_FALSE(error) << method << ": " << error.text();
        EXPECT_EQ(dun_client_get_difference_protocol(c.client), DUN_DNP_VERSION_4);
        EXPECT_EQ(dun_client_get_compression(c.client), 7);   // LZJB from "*"
        // The client keeps its own path rope; text_of works on a clone.
        EXPECT_EQ(dunmere_test::text_of(rope_clone(dun_client_get_store_path(c.client))), "/store/");
        // The count is known only once the store is open. ServerInformation connects without Open
        // and finds "Unknown" printed in its place.
        EXPECT_EQ(dun_client_get_settings_count(c.client), 196);
        EXPECT_NE(dun_client_get_compression_set(c.client), 0u);
        ErrorStack ping = dun_trans_ping(dun_client_get_connection(c.client));
        EXPECT_FALSE(ping) << ping.text();
        // End disconnects but sends no Close first, which is why the store stays open for the next
        // method in the loop.
        ErrorStack ended = dun_client_end(c.client);
        EXPECT_FALSE(ended) << ended.text();
        EXPECT_FALSE(dun_client_is_connected(c.client));
    }
    EXPECT_EQ(peer.pool().opens.load(), 1);   // one store, found open again by every later Open
}

TEST(TestedClient, NoneAndTls) {
    kestran::test::TlsTestPki pki;
    std::string tls_dir;
    // The peer passes its host before the servers are configured, because the server's certificate
    // is made for that host. tls_dir is captured by reference, as the client needs the same
    // directory further down.
    Peer peer([&](const std::string &host) {
        tls_dir = pki.make_tls_dir("server", host);
        // A copy takes the extra server, since the shared list is constant and the other tests
        // count on its four entries.
        std::vector<VirtualServer> servers = kServers;
        servers.push_back({"tls", "TLS-SHA256-AES256:" + tls_dir + "/cacert.pem:" + tls_dir + "/cert.pem:" + tls_dir +
                                      "/key.pem",
                           "*", "/tls/", ""});
        return servers;
    });
    ASSERT_EQ(peer.security_error(), "");
    {
        // Method None is accepted by the server "clear"; FailedAuthenticateLeavesNoSocket shows
        // "default" refusing it with 10028.
        Credential none("None", "");
        TestedClient c;
        ErrorStack error = c.connect(peer, none.credential, "clear", true);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(dunmere_test::text_of(rope_clone(dun_client_get_store_path(c.client))), "/clear/");
        ErrorStack ended = dun_client_end(c.client);
        EXPECT_FALSE(ended) << ended.text();
    }
    dun_credential_t *made = nullptr;
    // The client presents the same certificate and key as the server and checks against the same
    // authority file, so one generated directory serves both ends.
    ErrorStack made_error = dun_credential_create_certificates(
        DUN_SECURITY_METHOD_TLS_SHA256_AES256, DUN_CREDENTIAL_FORMAT_CERTIFICATES, (tls_dir + "/cacert.pem").c_str(),
        (tls_dir + "/cert.pem").c_str(), (tls_dir + "/key.pem").c_str(), nullptr, &made);
    ASSERT_FALSE(made_error) << made_error.text();
    // Ownership passes only after the assertion, when made is known to be filled.
    Credential tls(made);
    TestedClient c;
    ErrorStack error = c.connect(peer, tls.credential, "tls", true);
    ASSERT_FALSE(error) << error.text();
    ErrorStack ping = dun_trans_ping(dun_client_get_connection(c.client));
    EXPECT_FALSE(ping) << ping.text();
    ErrorStack ended = dun_client_end(c.client);
    EXPECT_FALSE(ended) << ended.text();
}

TEST(TestedClient, SelectServerChoicesAndRefusals) {
    Peer peer(kServers);
    Credential credential("SHA-AES", "secret");
    // A code of 0 stands for a connection that succeeds, and its text is not looked at. For the
    // others, text is a part of the message: "a/b" and "nobody" share the code 10026, so only the
    // text tells a malformed name from an unknown one.
    struct Case {
        const char *vserver;
        int32_t code;
        const char *text;
    } cases[] = {
        {"", 0, ""},
        {"default", 0, ""},
        {"a/b", 10026, "Server rejected ID argument because it contains a syntax error."},
        {"nobody", 10026, "Server does not have a virtual server with an ID of \"nobody\"."},
        {"off", 10025, "The virtual server is currently disabled."},
        {"fenced", 10024, "is not a permissible client IP address."},
    };
    for (const Case &c : cases) {
        // A new client for each case, so that a refusal cannot influence the next attempt.
        TestedClient client;
        ErrorStack error = client.connect(peer, credential.credential, c.vserver);
        EXPECT_EQ(error.code(), c.code) << c.vserver << ": " << error.text();
        if (c.code != 0) {
            EXPECT_NE(error.text().find(c.text), std::string::npos) << error.text();
            EXPECT_FALSE(dun_client_is_connected(client.client));
        }
    }
}

TEST(TestedClient, FailedAuthenticateLeavesNoSocket) {
    Peer peer(kServers);
    // Counted once the peer exists, so its listening socket is in both sides of the comparison.
    const int before = open_sockets();
    int served = 0;
    // A wrong password gives 10027. None is a method that "default" does not offer, which gives
    // 10028 before any password matters.
    for (const auto &[method, password, code] : std::vector<std::tuple<const char *, const char *, int32_t>>{
             {"SHA-AES", "wrong", 10027}, {"SHA256-AES256", "wrong", 10027}, {"None", "", 10028}}) {
        Credential credential(method, password);
        TestedClient c;
        ErrorStack error = c.connect(peer, credential.credential);
        EXPECT_EQ(error.code(), code) << method << " " << error.text();
        EXPECT_FALSE(dun_client_is_connected(c.client));
        // Beyond the connected state, the pointers themselves must be cleared, because the client
        // is still destroyed after this.
        EXPECT_EQ(c.client->connection, nullptr);
        EXPECT_EQ(c.client->transaction, nullptr);
        // served is the running total of connections made to this peer, one for each pass, so the
        // wait covers the connection that has just failed.
        ASSERT_TRUE(peer.wait_finished(++served));   // the server's end of it is gone too
        // Client and server share this process, so a count taken before the wait could still
        // include the server's socket and exceed the starting value.
        EXPECT_EQ(open_sockets(), before) << method;
    }
}

TEST(TestedClient, ConnectWhereNothingListens) {
    kestran::test::Listener listener;
    const uint16_t port = listener.port;
    const std::string host = listener.host();
    // The listener served only to obtain a port that can be bound. Host and port are copied out
    // first, then the socket is closed and a connection to that port finds nobody.
    listener.socket.reset();
    Credential credential("SHA-AES", "secret");
    TestedClient c;
    ErrorStack error = dun_client_connect(c.client, host.c_str(), port, "", credential.credential, 4, 5000, false,
                                          false, nullptr, nullptr);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Error connecting to " + host + ":" + std::to_string(port) + "."));
    EXPECT_FALSE(dun_client_is_connected(c.client));
}

// The keyword's refusal tells the connection's state: SetSettings is out of order in Ready
// (10010), and answered by the loop in StoreOpen.
int32_t set_settings_answer(dun_client_t *client) {
    transaction_t *t = dun_client_get_connection(client);
    EXPECT_TRUE(dun_trans_write_text(t, 0, "SetSettings"));
    // Only the keyword is sent, without settings after it, so the reply is an error or a plain
    // answer that depends on the connection's state.
    tr_send_eot(t);
    ErrorStack error = dun_trans_receive_error(t, 0, 1);
    // The server's end of transmission is awaited and the transaction reset, so the same
    // connection can carry the next request; the test calls dun_client_open on it straight away.
    tr_wait_eot(t);
    tr_reset(t);
    return error.code();
}

TEST(TestedClient, FailedOpenKeepsTheConnectionOutOfStoreOpen) {
    Peer peer(kServers);
    Credential credential("SHA-AES", "secret");
    TestedClient c;
    ErrorStack error = c.connect(peer, credential.credential);
    ASSERT_FALSE(error) << error.text();
    // The flag is read on the server's side when Open arrives, so the refusal travels back over
    // the connection as an error, here code 6.
    peer.pool().refuse_open = true;
    ErrorStack open = dun_client_open(c.client, DUN_OPEN_RECOVER_FOREGROUND);
    EXPECT_EQ(open.code(), 6) << open.text();
    // The code 10010 shows that the refused Open left the connection in Ready, and also that the
    // connection still answers.
    EXPECT_EQ(set_settings_answer(c.client), 10010);
    peer.pool().refuse_open = false;
    // The same connection is used again without reconnecting: a refused Open must not use it up.
    open = dun_client_open(c.client, DUN_OPEN_RECOVER_BACKGROUND);
    ASSERT_FALSE(open) << open.text();
    // Any answer other than 10010 will do, because it comes from the loop that serves an open
    // store.
    EXPECT_NE(set_settings_answer(c.client), 10010);
    ErrorStack closed = dun_client_close(c.client);
    EXPECT_FALSE(closed) << closed.text();
    // The store was closed: the next Open opens it again.
    const int opens = peer.pool().opens.load();
    // Taking the count just before this Open makes the check independent of how the earlier
    // refusal was counted. In ConnectOpenEndForEveryPasswordMethod no Close is sent and the count
    // stays at 1; here Close came first, so it rises by one.
    open = dun_client_open(c.client, DUN_OPEN_RECOVER_BACKGROUND);
    ASSERT_FALSE(open) << open.text();
    EXPECT_EQ(peer.pool().opens.load(), opens + 1);
    closed = dun_client_close(c.client);
    EXPECT_FALSE(closed) << closed.text();
    ErrorStack ended = dun_client_end(c.client);
    EXPECT_FALSE(ended) << ended.text();
}

TEST(TestedClient, ServerInformation) {
    Peer peer(kServers);
    Credential credential("SHA-AES", "secret");
    TestedClient c;
    // Connected without Open, so the report shows only what the opening sequence has settled.
    ErrorStack error = c.connect(peer, credential.credential);
    ASSERT_FALSE(error) << error.text();
    CapturedStream out;
    dun_client_print_server_information(c.client, out.get());
    const std::string text = out.text();
    EXPECT_NE(text.find("Settings count           : Unknown\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Features                 : DUN_SERVER_FEATURES_REPLICATE_SESSION\n"
                        "                           DUN_SERVER_FEATURES_REPORT_SET\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Negotiated channels      : 32\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Differencing protocols   : None\n                           DNP4\n"), std::string::npos);
    CapturedStream list;
    // Values start at column 27: a label of 26 characters and one space. The first item follows
    // the label, and each later item gets a line of its own indented by 27 spaces, as in the
    // features list above.
    dun_client_print_list(list.get(), std::string(26, 'L').c_str(), "a,b,c");
    EXPECT_EQ(list.text(), std::string(26, 'L') + " a\n" + std::string(27, ' ') + "b\n" + std::string(27, ' ') + "c\n");
    // Dropped by hand so that its error is checked, which the destructor would discard.
    ErrorStack dropped = dun_client_drop(c.client);
    EXPECT_FALSE(dropped) << dropped.text();
}

TEST(Handle, RemoteAndLocal) {
    Peer peer(kServers);
    Credential credential("SHA256-AES256", "secret");
    dun_connect_info_t *info = dun_connect_info_create();
    info->type = DUN_HANDLE_TYPE_REMOTE;
    rope_set_string(info->host, peer.host());
    info->port = peer.port();
    // The connect info only refers to the credential. The Credential object still owns it and
    // destroys it after the info is gone.
    info->credential = credential.credential;
    info->differencing_protocol = DUN_DNP_VERSION_4;
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    CapturedStream out;
    // Connects, selects and opens in one call, writing its progress to the given stream.
    ErrorStack error = dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, out.get());
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_handle_get_difference_protocol(handle), DUN_DNP_VERSION_4);
    EXPECT_EQ(dun_handle_get_tag_width(handle), 16u);
    EXPECT_NE(out.text().find("Successfully connected.\n"), std::string::npos) << out.text();
    ErrorStack ping = dun_handle_ping(handle);
    EXPECT_FALSE(ping) << ping.text();
    dun_session_handle_t *session = nullptr;
    ErrorStack made = dun_session_handle_create(handle, nullptr, &session);
    ASSERT_FALSE(made) << made.text();
    EXPECT_TRUE(dun_session_handle_has_feature(session, 13));
    // The session rests on the handle, so it goes first, while the handle is still connected.
    ErrorStack gone = dun_session_handle_destroy(session, nullptr);
    EXPECT_FALSE(gone);
    ErrorStack unclosed = dun_handle_close(handle, false, 0, nullptr);   // nothing sent
    EXPECT_FALSE(unclosed);
    // This is the call that takes the connection down; the handle and the connect info are
    // destroyed only after it.
    ErrorStack closed = dun_handle_close_and_disconnect(handle, nullptr, nullptr);
    EXPECT_FALSE(closed) << closed.text();
    dun_handle_destroy(handle);
    dun_connect_info_destroy(info);

    // A local handle opens through the installed pool; sessions are the pool's transactions.
    dun_connect_info_t *local_info = dun_connect_info_create();
    // A local handle needs only the path of the store; host, port and credential stay unset.
    rope_set_string(local_info->local_store_path, "/local/");
    dun_handle_t *local = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
    ErrorStack connected = dun_handle_connect(local, local_info);
    ASSERT_FALSE(connected);
    // The pool found here is the one that came with the peer, which is still alive at this point.
    // Without a peer the same call fails, as the next test shows.
    ErrorStack opened = dun_handle_open(local, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr);
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_EQ(dunmere_test::text_of(rope_clone(dun_handle_get_root_dir(local))), "/local/");
    ErrorStack local_session = dun_session_handle_create(local, nullptr, &session);
    ASSERT_FALSE(local_session);
    EXPECT_EQ(dun_transaction_get_dunmere(dun_session_handle_get_transaction(session)), dun_handle_get_dunmere(local)->pool);
    ErrorStack started = dun_session_handle_operation_start(session, nullptr, "op", 0, 0, 0);
    // The session counts as in an operation between start and finish, and the operation is
    // finished before the session is destroyed.
    EXPECT_TRUE(dun_session_handle_in_operation(session));
    dun_session_handle_operation_finish(session);
    ErrorStack finished = dun_session_handle_destroy(session, nullptr);
    EXPECT_FALSE(finished) << finished.text();
    ErrorStack local_closed = dun_handle_close_and_disconnect(local, nullptr, nullptr);
    EXPECT_FALSE(local_closed);
    dun_handle_destroy(local);
    dun_connect_info_destroy(local_info);
}

TEST(Handle, LocalOpenWithoutAPoolIsNotSupported) {
    dun_connect_info_t *info = dun_connect_info_create();
    rope_set_string(info->local_store_path, "/nowhere/");
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
    // Connecting a local handle succeeds even with no pool; the lack of one shows only at open.
    ErrorStack connected = dun_handle_connect(handle, info);
    ASSERT_FALSE(connected);
    // No Peer is created in this test, so no pool is installed. It also relies on the peers of
    // earlier tests in the same process having removed theirs.
    ErrorStack opened = dun_handle_open(handle, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr);
    EXPECT_EQ(opened.code(), 7);
    // The whole list is compared, so a second message added on the way up would fail the test.
    EXPECT_EQ(opened.entries(), std::vector<std::string>{"Dunmere feature is not supported."});
    dun_handle_destroy(handle);
    dun_connect_info_destroy(info);
}

}  // namespace
