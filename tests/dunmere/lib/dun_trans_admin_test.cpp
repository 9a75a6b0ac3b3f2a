// The client halves of QueryAllBLOBs, Status and Dump against a scripted server (what a peer's
// reply may and may not hold), and the ServerSet appliers without a network.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "dunmere/lib/dun_blob_attr.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_dump.h"
#include "dunmere/lib/dun_trans_query_all.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_network_log.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "lib_trelmoor_c/miscsys.h"
#include "tests/support/child_process.h"
#include "tests/support/transaction_pair.h"

namespace {

using dunmere_test::be32;
using dunmere_test::be64;
using kestran::test::ErrorStack;
using kestran::test::TransactionPair;
using Channels = std::map<uint32_t, std::string>;

// Runs `client` on the client end while the server end, once the request has arrived, answers
// success on channels 0 and 1 (unless `reply` writes them) and `reply`. A dump's request
// (error on channels 1 and 2) has arrived once its type channel has ended: its client sends
// its end of transaction only after the server's.
template <typename Client>
errstack_t *admin_answered(const Channels &reply, Client client, uint32_t error_channel = 0) {
    // The pair must outlive the server thread, whose lambda holds it and the reply by reference,
    // so the join below comes before the return.
    TransactionPair pair;
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        if (error_channel == 0) {
            tr_wait_eot(t);
        } else {
            tr_wait_channel(t, 1);
        }
        // The default success is left out when the reply has its own error channel, and such a
        // reply must then supply the text channel as well. With error_channel 1 and a reply on
        // channels 1, 2 and 3, nothing is written here. Otherwise the code goes out as four zero
        // bytes and the channel after it ends empty.
        if (reply.count(error_channel) == 0) {
            const uint8_t success[4] = {0, 0, 0, 0};
            tr_write_end(t, error_channel, success, 4);
            tr_end_channel(t, error_channel + 1);
        }
        // The map yields its channels in ascending order. An entry with an empty string still ends
        // its channel, which is not the same as leaving the channel out of the reply.
        for (const auto &[channel, bytes] : reply) tr_write_end(t, channel, bytes.data(), bytes.size());
        // The server's end goes out before the wait for the client's. In the opposite order a dump
        // would hang, both sides waiting for the other to end first.
        tr_send_eot(t);
        tr_wait_eot(t);
        tr_reset(t);
    });
    // The client runs on the calling thread, so it can fill the caller's queue, array or stream
    // without locking. Its error stack is handed back as it is, and the tests wrap it in an
    // ErrorStack.
    errstack_t *error = client(pair.client.get());
    server.join();
    return error;
}

// Two records of 4-byte tags with every field, as a current server sends them.
Channels query_all_reply() {
    // Channel 2 holds the tag width and channel 3 the number of records. The channels after them
    // hold one value for each record, packed without separators: 2 records of 4-byte tags make the
    // 8 bytes of channel 4, and 2 lengths of 8 bytes make the 16 of channel 6. The two records
    // differ in every value, so a value taken from the wrong record shows.
    return {{2, be32(4)},
            {3, be32(2)},
            {4, "AAAABBBB"},
            {5, be32(1) + be32(2)},
            {6, be64(100) + be64(200)},
            {7, be32(7) + be32(8)},
            {8, be32(1) + be32(2)},
            {9, be32(3) + be32(4)},
            {10, be32(5) + be32(6)},
            {11, be64(11) + be64(22)}};
}

TEST(AdminClientHalves, QueryAllBlobsTakesOptionalChannelsOnlyWhenTheyHoldEveryRecord) {
    Channels old_server = query_all_reply();
    // Without channels 7 to 11 the reply still holds the width, the count, the tags, the reference
    // counts and the lengths, which is enough for a success with default values.
    for (uint32_t c = 7; c <= 11; ++c) old_server.erase(c);
    Channels short_flags = query_all_reply();
    // Two records need 8 bytes of flags and this leaves 4. The channel is then passed over and the
    // flags read 0, while channels 8 to 11 still count.
    short_flags[7] = be32(7);
    struct Case {
        const char *name;
        Channels reply;
        // The values expected of the second record. An absent channel gives 0, except for the
        // position, which gives UINT64_MAX, as 0 could be a real position.
        uint32_t flags, unique, highest;
        uint64_t position;
    } cases[] = {
        {"every channel", query_all_reply(), 8, 2, 6, 22},
        {"channels 4 to 6 only", old_server, 0, 0, 0, UINT64_MAX},
        {"a flags channel short of one record", short_flags, 0, 2, 6, 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dun_blob_attr_queue_t queue;
        ErrorStack error = admin_answered(c.reply, [&](transaction_t *t) {
            return dun_trans_query_all_blobs(t, "AAAA", 4, 1024, &queue);
        });
        ASSERT_FALSE(error) << error.text();
        ASSERT_EQ(queue.size(), 2u);
        // The second record is the one examined because its values lie at an offset in each
        // channel; a wrong stride would not show in the first, which starts at 0.
        dun_blob_attr_t *second = queue[1];
        uint64_t width = 0;
        // The tag is bytes with a width, not a terminated string, so exactly 4 bytes are taken and
        // the width is checked separately.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(dun_blob_attr_get_tag(second, &width)), 4), "BBBB");
        EXPECT_EQ(width, 4u);
        EXPECT_EQ(dun_blob_attr_get_reference_count(second), 2u);
        EXPECT_EQ(dun_blob_attr_get_length(second), 200u);
        EXPECT_EQ(dun_blob_attr_get_flags(second), c.flags);
        EXPECT_EQ(dun_blob_attr_get_unique_clusters(second), c.unique);
        EXPECT_EQ(dun_blob_attr_get_highest_cluster(second), c.highest);
        EXPECT_EQ(dun_blob_attr_get_position(second), c.position);
        dun_blob_attr_queue_clear(&queue);
    }
}

TEST(AdminClientHalves, QueryAllBlobsRefusesAReplyThatCountsMoreThanItHolds) {
    // Each case replaces one channel of an otherwise good reply. A null entry means that only the
    // code is checked. The shortfalls are small on purpose: 4 tag bytes where 8 are due, 15 length
    // bytes where 16 are due. The largest count would need 0xFFFFFFFF * 4 tag bytes, a product
    // that wraps in 32 bits, against the 8 that arrived.
    struct Case {
        const char *name;
        uint32_t channel;
        std::string bytes;
        const char *entry;
    } cases[] = {
        {"a width of 3 bytes", 2, std::string(3, '\0'), "Error querying BLOB tag width."},
        {"no count", 3, "", "Error querying BLOB counts."},
        {"tags for one record", 4, "AAAA", nullptr},
        {"one reference count", 5, be32(1), nullptr},
        {"lengths short of a byte", 6, be64(1) + std::string(7, '\0'), nullptr},
        {"a count far beyond the data", 3, be32(0xFFFFFFFF), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channels reply = query_all_reply();
        reply[c.channel] = c.bytes;
        dun_blob_attr_queue_t queue;
        ErrorStack error = admin_answered(reply, [&](transaction_t *t) {
            return dun_trans_query_all_blobs(t, nullptr, 0, 1024, &queue);
        });
        EXPECT_EQ(error.code(), 10021) << error.text();
        if (c.entry != nullptr) {
            EXPECT_TRUE(error.has(c.entry)) << error.text();
        }
        EXPECT_TRUE(queue.empty()) << "no record is handed out of a malformed reply";
        dun_blob_attr_queue_clear(&queue);
    }
}

// One Status record: its length on channel 2, its rows on channel 3, the byte 1 on channel 4.
std::string status_row(const char *name, const char *value) {
    // A row is 209 bytes, with the name at 0 and the value at 81. The terminators are not copied;
    // the zero fill supplies them. A name must therefore stay within 80 bytes and a value within
    // 127, and nothing here checks that.
    std::string row(209, '\0');
    memcpy(row.data(), name, strlen(name));
    memcpy(row.data() + 81, value, strlen(value));
    return row;
}

TEST(AdminClientHalves, StatusReadsRecordsOnlyAsFarAsTheirBytesArrived) {
    const std::string row = status_row("Server State", "Running");
    // Channel 2 gives each record's length in bytes, so 209 and 418 split three rows into a record
    // of one row and a record of two. A length of 210 is refused although all 210 bytes arrived,
    // since it is not a multiple of 209. The empty reply still carries the default success on
    // channels 0 and 1, and is refused for having no record.
    struct Case {
        const char *name;
        Channels reply;
        int32_t code;
        size_t objects;
    } cases[] = {
        {"two records", {{2, be32(209) + be32(418)}, {3, row + row + row}, {4, "\x01\x01"}}, 0, 2},
        {"a length beyond the rows sent", {{2, be32(0x7FFFFFFF)}, {3, row}, {4, "\x01"}}, 10021, 0},
        {"rows that are not whole", {{2, be32(210)}, {3, row + "x"}, {4, "\x01"}}, 10021, 0},
        {"no record at all", {}, 10021, 0},
        {"an older server", {{2, be32(0)}, {4, "\x01"}, {5, "x"}}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        array_t *objects = array_create(sizeof(trm_observe_t *));
        ErrorStack error = admin_answered(c.reply, [&](transaction_t *t) { return dun_trans_status(t, objects); });
        EXPECT_EQ(error.code(), c.code) << error.text();
        ASSERT_EQ(array_get_length(objects), c.objects);
        for (uint64_t i = 0; i < array_get_length(objects); ++i) {
            // The array stores pointers, so an element is the address of a pointer and has to be
            // dereferenced once more.
            trm_observe_t *object = *static_cast<trm_observe_t **>(array_get_element(objects, i));
            trm_observe_entry_t entry;
            trm_observe_get(object, "Server State", 0, &entry);
            EXPECT_STREQ(entry.value, "Running");
            // The objects belong to the test once the call returns, so each is destroyed before
            // the array that holds the pointers.
            trm_observe_destroy(object);
        }
        array_destroy(objects);
    }
}

TEST(AdminClientHalves, DumpTakesTheTupleOfAFailedDumpAndRefusesABadOne) {
    // The code 7 sent by the server stands whatever the tuple looks like; a bad tuple must not
    // hide why the dump failed. The unparsable one begins with a readable W2, yet the warnings
    // stay 0: a tuple is taken whole or not at all.
    struct Case {
        const char *name;
        std::string tuple;
        int32_t code;
        uint64_t warnings;
    } cases[] = {
        {"a tuple", "(W2,E1)", 7, 2},
        {"no tuple", "", 7, 0},
        {"an unparsable tuple", "(W2,Q", 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Channels reply = {{0, "text of the dump\n"}, {1, be32(7)}, {2, "Dump failed."}, {3, c.tuple}};
        dg_tuple_t diagnostics;
        dg_init(&diagnostics);
        rope_t *text = rope_create(nullptr);
        os_t *stream = os_create();
        os_attach_rope(stream, text);
        ErrorStack error = admin_answered(
            reply, [&](transaction_t *t) { return dun_trans_dump_plain(stream, &diagnostics, t, "WorkQueue"); }, 1);
        // The stream may still hold text of its own, so it is flushed before the rope is read.
        os_flush(stream);
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_EQ(diagnostics.warnings, c.warnings);
        // The text sent ahead of the failure still reaches the caller's stream.
        EXPECT_EQ(std::string(rope_get_data(text), rope_get_length(text)), "text of the dump\n");
        // The rope is detached first because the test created it and destroys it after the stream.
        os_det(stream, text);
        os_destroy(stream);
        rope_destroy(text);
    }
    // A tuple that does not parse after a dump that worked is the client's own error.
    dg_tuple_t diagnostics;
    dg_init(&diagnostics);
    os_t *stream = os_create();
    ErrorStack error = admin_answered({{1, be32(0)}, {2, ""}, {3, "(W2,Q"}}, [&](transaction_t *t) {
        return dun_trans_dump_plain(stream, &diagnostics, t, "WorkQueue");
    }, 1);
    EXPECT_EQ(error.code(), 10021);
    EXPECT_TRUE(error.has("Received invalid diagnostic tuple from the server.")) << error.text();
    os_destroy(stream);
}

// A client whose process is told to terminate asks for the dump's end with "Cancel" once, and
// reads on until the server ends. Termination is for good: the client runs in a child.
TEST(AdminClientHalves, DumpOfATerminatingClientSendsCancelAndReadsOn) {
    TransactionPair pair;
    std::string type, cancel;
    // The server answers only once the client has cancelled: a client that did not would wait
    // for ever, and the child's deadline would fail the test.
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        // Channel 2 from the client carries the cancel request, so its end shows that the client
        // has asked to stop. The type on channel 1 can be read by then too.
        tr_wait_channel(t, 2);
        type = TransactionPair::raw(t, 1);
        cancel = TransactionPair::raw(t, 2);
        const std::string code = be32(10017);
        tr_write_end(t, 1, code.data(), code.size());
        tr_write_string_end(t, 2, "Dump cancelled by remote client.");
        tr_write_string_end(t, 3, "(W0)");
        tr_send_eot(t);
        tr_wait_eot(t);
    });
    const trelmoor_test::ChildResult child = trelmoor_test::run_in_child([&](int) {
        // The request to terminate comes before the dump starts, so the client finds it already
        // set and the outcome does not depend on timing.
        ms_request_soft_terminate(0);
        os_t *stream = os_create();
        errstack_t *error = dun_trans_dump_plain(stream, nullptr, pair.client.get(), "WorkQueue");
        os_destroy(stream);
        const int code = error != nullptr ? es_get_code(error) : 0;
        if (error != nullptr) es_destroy(error);
        // The child can report only through its exit status, so the expected code 10017 becomes 0
        // and anything else, success included, becomes 1.
        return code == 10017 ? 0 : 1;
    });
    // The server thread writes type and cancel, so they may be read only after the join.
    server.join();
    EXPECT_TRUE(child.exited(0)) << child.status;
    EXPECT_EQ(type, "WorkQueue");
    EXPECT_EQ(cancel, "Cancel");
}

TEST(AdminClientHalves, ServerSetItemsAreCheckedAsTheServerWouldApplyThem) {
    // The cases sit on the limits: 1500 clients pass and 1501 do not. The two appliers differ on
    // purpose: 0 is refused for the server but accepted for a vserver, which also takes
    // "unlimited". Names and values match in any case, as "maxclients=UNLIMITED" shows.
    struct Case {
        const char *text;
        bool vserver;
        int32_t code;
        std::vector<std::string> entries;   // bottom first; empty: success
    } cases[] = {
        {"", false, 0, {}},
        {"MaxClients=1500:LogFileSeverity=debug", false, 0, {}},
        {"MaxClients=0", false, 9,
         {"Value must be greater than 0.", "MaxClients setting invalid.", "The settings provided are invalid."}},
        {"MaxClients=1501", false, 9,
         {"Maximum number of clients must not be greater than 1500.", "MaxClients setting invalid.",
          "The settings provided are invalid."}},
        {"MaxClients=x", false, 9, {}},
        {"LogFileSeverity=Loud", false, 9, {"The settings provided are invalid."}},
        {"=Debug", false, 9, {"Invalid single setting \"=Debug\"."}},
        {"LogFileSeverity", false, 9, {"Invalid single setting \"LogFileSeverity\"."}},
        {"Port=1063", false, 9, {"Port is not a run time setting."}},
        {"MaxClients=0", true, 0, {}},
        {"maxclients=UNLIMITED", true, 0, {}},
        {"MaxClients=-1", true, 9, {}},
        {"MaxClients=", true, 9, {"Invalid single vsetting \"MaxClients=\"."}},
        {"LogFileSeverity=Debug", true, 9, {"LogFileSeverity is not a run time setting."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The last argument false asks for the check alone. Nothing is changed, which is why no
        // vserver and no log are needed.
        ErrorStack error = c.vserver ? dun_server_set_apply_vserver(c.text, nullptr, nullptr, false)
                                     : dun_server_set_apply(c.text, nullptr, nullptr, false);
        EXPECT_EQ(error.code(), c.code) << error.text();
        // A case that lists entries must match the whole stack, in order. One that lists none is
        // checked by its code, and the two refused values among those by their closing entry
        // below.
        if (!c.entries.empty()) {
            EXPECT_EQ(error.entries(), c.entries);
        }
        if (std::string(c.text) == "MaxClients=x" || std::string(c.text) == "MaxClients=-1") {
            EXPECT_TRUE(error.has("The settings provided are invalid.")) << error.text();
        }
    }
}

TEST(AdminClientHalves, ServerSetKeepsEarlierItemsAppliedWhenALaterOneIsRefused) {
    log_t *log = log_create(nullptr, "admin test", nullptr);
    // The level starts at Information so that Debug, checked below, can only come from the call.
    log_set_level(log, LOG_FACILITY_FILE, LOG_LEVEL_INFORMATION);
    // The network log level is not part of this log but shared by the process, so it is saved here
    // and put back after the checks, or later tests would run with Severe.
    const int network = trm_network_log_get_level();
    // Items are applied from left to right as they are read, with no rollback. The third is
    // refused, yet the first two keep their effect.
    ErrorStack error = dun_server_set_apply("LogFileSeverity=Debug:NetworkLogSeverity=Severe:Bogus=1", nullptr, log,
                                            true);
    EXPECT_EQ(error.code(), 9);
    EXPECT_EQ(error.entries(), std::vector<std::string>{"Bogus is not a run time setting."});
    EXPECT_EQ(log_get_level(log, LOG_FACILITY_FILE), LOG_LEVEL_DEBUG);
    EXPECT_EQ(trm_network_log_get_level(), LOG_LEVEL_SEVERE);
    trm_network_log_set_level(network);

    dun_config_vserver_t *vserver = dun_config_vserver_create();
    vserver->id = rope_create("store");
    // When a name is repeated the last value wins: the limit goes to unlimited and then to 7. The
    // number and its text must change together.
    ErrorStack applied = dun_server_set_apply_vserver("MaxClients=Unlimited:MaxClients=7", vserver, log, true);
    EXPECT_FALSE(applied) << applied.text();
    EXPECT_EQ(vserver->max_clients, 7u);
    EXPECT_STREQ(rope_get_data(vserver->max_clients_text), "7");
    // The mixed-case word is stored as the constant in the number and in lower case in the text,
    // not as it was typed.
    ErrorStack unlimited = dun_server_set_apply_vserver("MaxClients=UnLimited", vserver, log, true);
    EXPECT_EQ(vserver->max_clients, DUN_CONFIG_UNLIMITED);
    EXPECT_STREQ(rope_get_data(vserver->max_clients_text), "unlimited");
    dun_config_vserver_destroy(vserver);
    log_destroy(log);
}

}  // namespace
