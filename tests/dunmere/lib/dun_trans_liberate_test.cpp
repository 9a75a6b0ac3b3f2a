// Liberate's client half against a scripted server: the status record's announced length. The
// server's answer is written before the client asks (it waits in the connection), so each
// case runs on one thread.
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_liberate.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

// A status reply announcing `length` bytes and carrying `carried`: the seven slots 101..107 as
// far as it reaches, then filler.
std::string liberate_test_record(uint32_t length, uint32_t carried) {
    std::string record = dunmere_test::be32(length);
    std::string body;
    for (uint64_t slot = 0; slot < 7; ++slot) body += dunmere_test::be64(101 + slot);
    body.resize(carried, '\x5A');
    return record + body;
}

// A longer record is taken and its further bytes skipped; those bytes are read, not left in
// the channel, so a record that ends before the length it announced is incomplete.
TEST(LiberateClient, StatusRecordLengths) {
    struct Case {
        uint32_t length;
        uint32_t carried;
        bool accepted;
    };
    for (const Case c : {Case{56, 56, true}, Case{64, 64, true}, Case{48, 48, false}, Case{64, 56, false}}) {
        SCOPED_TRACE("announced " + std::to_string(c.length) + ", carried " + std::to_string(c.carried));
        TransactionPair pair;
        transaction_t *server = pair.server.get();
        dun_client_t *client = dun_client_create_connected(
            pair.connections.client.release(), pair.client.release(), rope_create("test"),
            dun_server_features_create(nullptr, version_t{}, ""), rope_create(""), 0, dun_settings_create());
        // As the server half answers: the record on channel 2, then no error on channel 1.
        const std::string record = liberate_test_record(c.length, c.carried);
        ASSERT_FALSE(dun_trans_failed(tr_write_e(server, 2, record.data(), record.size())));
        ASSERT_FALSE(dun_trans_failed(tr_end_channel_e(server, 2)));
        ASSERT_FALSE(ErrorStack(dun_trans_write_error(server, 1, nullptr)));
        ASSERT_FALSE(dun_trans_failed(tr_end_channel_e(server, 1)));
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(server)));

        dun_liberate_status_t status{};
        ErrorStack error = dun_trans_liberate_status(client, &status);
        if (c.accepted) {
            ASSERT_FALSE(error) << c.length << ": " << error.text();
            for (uint64_t slot = 0; slot < 7; ++slot) EXPECT_EQ(status.slots[slot], 101 + slot) << c.length;
            // What the client asked.
            ErrorStack received = tr_wait_eot_e(server);
            ASSERT_FALSE(received) << received.text();
            EXPECT_EQ(TransactionPair::raw(server, 1), dunmere_test::be32(DUN_LIBERATE_COMMAND_STATUS));
        } else {
            EXPECT_TRUE(error.has("Incomplete liberate status returned.")) << error.text();
            for (uint64_t slot : status.slots) EXPECT_EQ(slot, 0u);
        }
        if (errstack_t *dropped = dun_client_drop(client)) es_destroy(dropped);
        dun_client_destroy(client);
    }
}

}  // namespace
