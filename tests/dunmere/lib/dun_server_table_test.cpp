// Tests of the store server's transaction table beyond what its compile-time checks hold.
#include <gtest/gtest.h>

#include <set>

#include "dunmere/lib/dun_server.h"

namespace {

// While the process terminates the server still lets a client open, finish its session and
// end, and an administrator ask for status or terminate; everything else is refused with
// 10017. Codes of "Hello", "SelectServer", "SelectDifference", "Status", "TransactionStart",
// "TransactionFinish", "Authenticate", "SelectCompression", "End" and "Terminate".
TEST(ServerTransactionTable, ServesOnlyOpeningSessionEndAndAdministrationWhileTerminating) {
    const std::set<uint32_t> expected{7, 14, 15, 16, 19, 20, 24, 25, 26, 49};
    std::set<uint32_t> served;
    for (uint32_t code = 0; code < DUN_SERVER_TRANSACTION_COUNT; code++) {
        if (dun_server_transaction_table[code].while_terminating) served.insert(code);
    }
    EXPECT_EQ(served, expected);
}

}  // namespace
