// tests/dunmere/lib/dun_dnp4_client_test_util.h: a store client connected to a peer that the
// test plays by hand with the DNP4 commands: the client end of a loopback transaction pair
// made into a connected dun_client with the store settings the test chooses, and the server
// end for the test's script.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace dnp4_test {

using Error = kestran::test::ErrorStack;

// Store settings of the tests: fixed 4 KiB blocklets, so that a test knows where the cuts
// fall, with the given tag kind.
inline dun_settings_t *fixed_settings(int64_t tag_kind = DUN_SETTINGS_TAG_HASH_OF_HASHES) {
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_BlockletParser, BP_KEY_FIXED);
    dun_settings_set_integer(settings, DUN_SETTING_MeanBlockletLength, 4096);
    dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, tag_kind);
    return settings;
}

// A connected client whose transaction's other end is `server`. The client owns the settings;
// a test that hands the client on sets `client` to NULL.
struct Link {
    kestran::test::TransactionPair pair;
    transaction_t *server = pair.server.get();
    dun_client_t *client = nullptr;

    explicit Link(dun_settings_t *settings = fixed_settings()) {
        transaction_t *t = pair.client.release();
        client = dun_client_create_connected(pair.connections.client.release(), t, rope_create("test"),
                                             dun_server_features_create(nullptr, version_t{}, ""), rope_create(""), 0,
                                             settings);
    }
    ~Link() {
        drop();
        if (client != nullptr) dun_client_destroy(client);
    }
    // Ends the connection: a server still reading fails and returns.
    void drop() {
        if (client == nullptr || !dun_client_is_connected(client)) return;
        if (errstack_t *error = dun_client_drop(client)) es_destroy(error);
    }
    transaction_t *transaction() const { return dun_client_get_connection(client); }
    // Raw bytes from the server on a channel, flushed (and the channel ended when asked).
    void send(uint32_t channel, const std::string &bytes, bool end = false) {
        ASSERT_FALSE(dun_trans_failed(tr_write_e(server, channel, bytes.data(), bytes.size())));
        ASSERT_FALSE(dun_trans_failed(end ? tr_end_channel_e(server, channel) : tr_flush_e(server, channel)));
    }
};

}  // namespace dnp4_test
