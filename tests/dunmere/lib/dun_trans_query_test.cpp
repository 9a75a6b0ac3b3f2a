// QueryBLOB's and QueryBLOBLength's client halves against a scripted server: what they send,
// the figures an older server leaves out, and the answers a client cannot use.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "dunmere/lib/dun_trans_query.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TransactionPair;
using Channels = std::map<uint32_t, std::string>;

// Writes the most significant byte first: byte i takes the value shifted right by 8 * (width - 1 -
// i), so big_endian(1234, 8) is six zero bytes, then 0x04 and 0xD2. A width below the value's size
// drops its high bytes. Width must not exceed 8, as the first shift would then reach 64 bits,
// which is undefined.
std::string big_endian(uint64_t value, int width) {
    std::string bytes(static_cast<size_t>(width), '\0');
    for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
    return bytes;
}

const std::string kTag = "0123456789abcdef";

// Runs `query` on the client end while the server end answers success and `reply`; the
// request's keyword and tag are kept.
template <typename Query>
errstack_t *answered(const Channels &reply, Query query, std::string *keyword, std::string *tag) {
    TransactionPair pair;
    // The query sends its request and then waits for the answer within one call, so the server end
    // needs a thread of its own.
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        // The request's channels are read once its end has arrived, so keyword and tag are
        // complete.
        tr_wait_eot(t);
        *keyword = TransactionPair::raw(t, 0);
        *tag = TransactionPair::raw(t, 1);
        // A zero code on channel 0 and an empty channel 1 report success; the figures follow from
        // channel 2 up. A channel absent from `reply` is never written.
        const uint8_t success[4] = {0, 0, 0, 0};
        tr_write_end(t, 0, success, 4);
        tr_end_channel(t, 1);
        for (const auto &[channel, bytes] : reply) tr_write_end(t, channel, bytes.data(), bytes.size());
        tr_send_eot(t);
    });
    errstack_t *error = query(pair.client.get());
    // The join orders the thread's writes to keyword and tag before the caller reads them, and
    // keeps `pair` alive until the thread is done with it.
    server.join();
    return error;
}

// A missing or misfitting optional figure does not fail the query: the field keeps its default,
// which is 0, or UINT64_MAX for the address.
TEST(QueryBlob, OptionalFiguresAreTakenOnlyAtTheirWidth) {
    const Channels required = {{2, big_endian(3, 4)}, {3, big_endian(1234, 8)}};
    Channels every = required;
    // Channels 4 to 7 carry 40, 50, 60 and 70, so two fields swapped by the client would show.
    for (uint32_t channel = 4; channel <= 7; ++channel) every[channel] = big_endian(channel * 10, 4);
    every[8] = big_endian(0x1122334455667788, 8);
    Channels misfit = required;
    // Too short (3 bytes for 4), too long (5 for 4) and half width (4 for 8); channels 6 and 7
    // stay absent.
    misfit[4] = big_endian(5, 3);
    misfit[5] = big_endian(6, 5);
    misfit[8] = big_endian(7, 4);
    struct Case {
        const char *name;
        Channels reply;
        uint32_t flags, unique, lowest, highest;
        uint64_t address;
    } cases[] = {
        {"an older server: channels 2 and 3 only", required, 0, 0, 0, 0, UINT64_MAX},
        {"every figure", every, 40, 50, 60, 70, 0x1122334455667788},
        {"figures of the wrong width", misfit, 0, 0, 0, 0, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dun_query_blob_result_t result;
        dun_query_blob_result_init(&result);
        std::string keyword, tag;
        ErrorStack error = answered(
            c.reply, [&](transaction_t *t) { return dun_trans_query_blob(t, kTag.data(), kTag.size(), &result); },
            &keyword, &tag);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(keyword, "QueryBLOB");
        EXPECT_EQ(tag, kTag);
        EXPECT_EQ(result.reference_count, 3u);
        EXPECT_EQ(result.length, 1234u);
        EXPECT_EQ(result.flags, c.flags);
        EXPECT_EQ(result.unique_clusters, c.unique);
        EXPECT_EQ(result.lowest_cluster, c.lowest);
        EXPECT_EQ(result.highest_cluster, c.highest);
        EXPECT_EQ(result.address, c.address);
    }
}

// Channels 2 and 3 must be present at exactly 4 and 8 bytes; a missing one and a misfitting one
// give the same error.
TEST(QueryBlob, RequiredFiguresOfTheWrongWidthAreRefused) {
    struct Case {
        Channels reply;
        const char *text;
    } cases[] = {
        {{{3, big_endian(1, 8)}}, "Error retrieving BLOB reference count."},
        {{{2, big_endian(1, 3)}, {3, big_endian(1, 8)}}, "Error retrieving BLOB reference count."},
        {{{2, big_endian(1, 4)}, {3, big_endian(1, 7)}}, "Error retrieving BLOB length."},
        {{{2, big_endian(1, 4)}}, "Error retrieving BLOB length."},
    };
    for (const Case &c : cases) {
        dun_query_blob_result_t result;
        dun_query_blob_result_init(&result);
        // In the last two cases a valid count of 1 arrives before the length fails, so a surviving
        // 9 shows that the result is not filled in part.
        result.reference_count = 9;
        std::string keyword, tag;
        ErrorStack error = answered(
            c.reply, [&](transaction_t *t) { return dun_trans_query_blob(t, kTag.data(), kTag.size(), &result); },
            &keyword, &tag);
        EXPECT_EQ(error.code(), 10021) << c.text;
        EXPECT_EQ(error.entries(), std::vector<std::string>{c.text});
        EXPECT_EQ(result.reference_count, 9u) << "nothing handed out";
    }
}

// The answer on channel 2 is matched by case, "yes" being refused, and the length is required only
// after "Yes".
TEST(QueryBlobLength, Answers) {
    struct Case {
        Channels reply;
        int32_t code;
        bool exists;
        uint64_t length;
    } cases[] = {
        {{{2, "Yes"}, {3, big_endian(99, 8)}}, 0, true, 99},
        {{{2, "No"}}, 0, false, 0},
        {{{2, "Yes"}, {3, big_endian(99, 4)}}, 10021, false, 0},
        {{{2, "Yes"}}, 10021, false, 0},
        {{{2, "yes"}, {3, big_endian(99, 8)}}, 10021, false, 0},
        {{}, 10021, false, 0},
    };
    for (const Case &c : cases) {
        // The last case has no channel 2, and at() would throw for it.
        SCOPED_TRACE(c.reply.count(2) != 0 ? c.reply.at(2) : "nothing");
        // Both outputs start at values no successful case expects, so a pass proves that the call
        // wrote them; "No" must set the length to 0.
        bool exists = !c.exists;
        uint64_t length = 12345;
        std::string keyword, tag;
        ErrorStack error = answered(
            c.reply,
            [&](transaction_t *t) { return dun_trans_query_blob_length(t, kTag.data(), kTag.size(), &exists, &length); },
            &keyword, &tag);
        EXPECT_EQ(keyword, "QueryBLOBLength");
        EXPECT_EQ(tag, kTag);
        EXPECT_EQ(error.code(), c.code) << error.text();
        if (c.code != 0) {
            EXPECT_EQ(error.entries(), std::vector<std::string>{"Error retrieving BLOB length."});
            EXPECT_EQ(length, 12345u) << "nothing handed out";
            // For a failed query `exists` is left unchecked; only the length is held to be
            // untouched.
            continue;
        }
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(length, c.length);
    }
}

}  // namespace
