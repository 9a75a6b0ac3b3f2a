// tests/dunmere/lib/store_peer_session.h: a remote handle on one virtual server of the store
// peer (store_peer.h), with a started session, and the round trips the store tests make
// through it: a BLOB stored through the handle store stream, and read back whole.
#pragma once
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/transaction_pair.h"

namespace store_peer {

using kestran::test::ErrorStack;

// Reads the whole BLOB through a session, local or remote, in reads of `piece` bytes.
inline std::string read_blob(dun_session_handle_t *session, const std::string &tag, uint64_t piece) {
    dun_retrieve_stream_handle_t *stream = nullptr;
    ErrorStack made = dun_handle_retrieve_stream_create(session, nullptr, tag.data(), tag.size(), 1, 0, nullptr, &stream);
    EXPECT_FALSE(made) << made.text();
    if (stream == nullptr) return "";
    std::string data(dun_handle_retrieve_stream_get_length(stream), '\0');
    std::vector<char> buffer(piece);
    uint64_t at = 0;
    while (!dun_handle_retrieve_stream_at_end(stream)) {
        uint64_t got = 0;
        ErrorStack read = dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), piece, &got);
        EXPECT_FALSE(read) << read.text();
        if (read || got == 0 || at + got > data.size()) break;
        memcpy(data.data() + at, buffer.data(), got);
        at += got;
    }
    EXPECT_EQ(at, data.size());
    ErrorStack finished = dun_handle_retrieve_stream_finish(stream, nullptr);
    EXPECT_FALSE(finished) << finished.text();
    return data;
}

// Writes the data through a session, local or remote, in pieces of `piece` bytes and finishes:
// the tag (16 bytes).
inline std::string store_blob(dun_session_handle_t *session, const std::string &data, uint64_t piece,
                              bool differencing = false) {
    dun_store_stream_handle_t *stream = nullptr;
    ErrorStack made =
        dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, differencing, nullptr, &stream);
    EXPECT_FALSE(made) << made.text();
    if (stream == nullptr) return "";
    for (uint64_t at = 0; at < data.size(); at += piece) {
        const uint64_t n = std::min<uint64_t>(piece, data.size() - at);
        ErrorStack written = dun_store_stream_handle_write(stream, nullptr, data.data() + at, n, false);
        EXPECT_FALSE(written) << written.text();
    }
    std::string tag(16, '\0');
    ErrorStack finished = dun_store_stream_handle_finish(stream, nullptr, tag.data());
    EXPECT_FALSE(finished) << finished.text();
    ErrorStack destroyed = dun_store_stream_handle_destroy(stream, nullptr);
    EXPECT_FALSE(destroyed) << destroyed.text();
    return tag;
}

// A remote handle opened on one virtual server, with a started session; with differencing
// protocol 4 its stores go through the differencing client.
struct Session {
    dun_credential_t *credential = nullptr;
    dun_connect_info_t *info = dun_connect_info_create();
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    dun_session_handle_t *session = nullptr;

    int32_t protocol = 0;

    Session(const Peer &peer, const char *vserver, int32_t differencing = 0) : protocol(differencing) {
        ErrorStack made = dun_credential_create_from_strings("SHA-AES", "secret", &credential);
        EXPECT_FALSE(made) << made.text();
        info->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info->host, peer.host());
        rope_set_string(info->virtual_server, vserver);
        info->port = peer.port();
        info->credential = credential;
        info->differencing_protocol = protocol;
        dunmere_test::CapturedStream out;
        ErrorStack error = dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, out.get());
        EXPECT_FALSE(error) << error.text();
        start();
    }
    void start() {
        ErrorStack made = dun_session_handle_create(handle, nullptr, &session);
        ASSERT_FALSE(made) << made.text();
        ErrorStack started = dun_session_handle_start(session);
        EXPECT_FALSE(started) << started.text();
    }
    ~Session() {
        if (session != nullptr && dun_client_is_connected(client())) {
            if (errstack_t *error = dun_session_handle_finish(session)) es_destroy(error);
        }
        if (session != nullptr) {
            if (errstack_t *error = dun_session_handle_destroy(session, nullptr)) es_destroy(error);
        }
        if (errstack_t *error = dun_handle_close_and_disconnect(handle, nullptr, nullptr)) es_destroy(error);
        dun_handle_destroy(handle);
        info->credential = nullptr;
        dun_connect_info_destroy(info);
        dun_credential_destroy(credential);
    }
    dun_client_t *client() const { return dun_handle_get_client(handle); }
    transaction_t *transaction() const { return dun_client_get_connection(client()); }

    // Writes the data in pieces of `piece` bytes and finishes: the tag.
    std::string store(const std::string &data, uint64_t piece) { return store_blob(session, data, piece, protocol == 4); }

    // Reads the whole BLOB in reads of `piece` bytes.
    std::string retrieve(const std::string &tag, uint64_t piece) { return read_blob(session, tag, piece); }
};

}  // namespace store_peer
