// The pool flush over a pool record assembled from a cluster cache, states and statistics: the
// fixed order, steps that run on after a failure, the refused types, emptying, the set names;
// and the Flush transaction's halves, with a request the client would never send.
#include "dunmere/lib/dun_flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dun_cluster_cache_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/transaction_pair.h"

namespace {

using cache_test::CacheFixture;
using dunmere_test::Error;

bool flush_test_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Puts a pool record around the cache, states and statistics that the base fixture already holds.
// The record borrows these three, while the access object is created here, so teardown has to
// treat the two kinds differently.
class Flush : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open();
        // The states and statistics files are expected under admin/, so the directory has to exist
        // before a test flushes either of them.
        ASSERT_EQ(mkdir((root() + "admin").c_str(), 0700), 0);
        record_ = dun_dunmere_create(root().c_str());
        record_->cluster_cache = cache_;
        record_->states = pool_->states();
        record_->statistics = pool_->statistics();
        ASSERT_FALSE(Error(dun_access_create(&record_->access, log())));
    }
    void TearDown() override {
        // The access object is destroyed here and the borrowed pointers are cleared before the
        // record goes, so that destroying the record cannot reach objects the base fixture still
        // uses in its own TearDown.
        dun_access_destroy(record_->access);
        record_->access = nullptr;
        record_->cluster_cache = nullptr;
        record_->states = nullptr;
        record_->statistics = nullptr;
        dun_dunmere_destroy(record_);
        CacheFixture::TearDown();
    }

    // A new cluster with one blocklet, modified in the cache.
    void modify(uint32_t number) {
        dun_cluster_t *cluster = check_out(number);
        ASSERT_NE(cluster, nullptr);
        pool_->add(cluster, cluster_test::random_bytes(number, 1000));
        check_in(cluster);
        // Checking in must leave the cluster unwritten; otherwise a later written() that returns
        // true would say nothing about the flush.
        ASSERT_FALSE(written(number));
    }
    bool written(uint32_t number) { return dun_cluster_cache_is_cluster_written(cache_, number); }
    // The final true asks for the log lines that announced() reads back.
    Error flush(uint32_t types, bool empty = false) {
        return Error(dun_flush(record_, types, empty, log(), true));
    }
    // The steps the verbose flush announced, in order.
    std::vector<std::string> announced() const {
        std::vector<std::string> steps;
        for (const auto &line : pool_->captured().lines()) {
            // rfind with position 0 can match at the start of the line alone, which makes it a
            // prefix test. The opening quote in the prefix keeps out result lines such as
            // "Flushed.".
            if (line.text.rfind("Flushing \"", 0) == 0 || line.text.rfind("Emptying \"", 0) == 0) {
                steps.push_back(line.text);
            }
        }
        return steps;
    }
    std::string states_file() const { return root() + "admin/states.dat"; }
    std::string statistics_file() const { return root() + "admin/statistics.dat"; }

    dun_dunmere_t *record_ = nullptr;
};

TEST_F(Flush, TheEmptySetDoesNothing) {
    modify(1);
    EXPECT_FALSE(flush(0));
    EXPECT_FALSE(written(1));
    EXPECT_FALSE(flush_test_exists(states_file()));
    EXPECT_FALSE(flush_test_exists(statistics_file()));
    EXPECT_TRUE(announced().empty());
}

TEST_F(Flush, StatesAreWrittenOnlyWhenModified) {
    dun_states_set(pool_->states(), DUN_STATES_INTEGRITY_TAG, 0x5150);
    ASSERT_FALSE(flush(DUN_FLUSH_STATES));
    ASSERT_TRUE(flush_test_exists(states_file()));
    // With the first file removed, a states file found later can only come from a later flush.
    ASSERT_EQ(unlink(states_file().c_str()), 0);

    EXPECT_FALSE(flush(DUN_FLUSH_STATES));
    EXPECT_FALSE(flush_test_exists(states_file())) << "unmodified states are not forced out";

    // A new value, 0x5151 after 0x5150, marks the states as modified again, so the same flush call
    // now writes the file.
    dun_states_set(pool_->states(), DUN_STATES_INTEGRITY_TAG, 0x5151);
    EXPECT_FALSE(flush(DUN_FLUSH_STATES));
    EXPECT_TRUE(flush_test_exists(states_file()));
}

TEST_F(Flush, TheRefusedTypesAreBothReportedAndNothingElseRuns) {
    modify(1);
    Error error = flush(DUN_FLUSH_SECONDARY_CLUSTER_CACHE | DUN_FLUSH_REFERENCE_COUNT_JOURNAL);
    EXPECT_EQ(error.code(), 7);
    // The order of the entries does not follow the order of the flags in the call: the journal's
    // refusal comes first although its flag is given second.
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Reference count journal is unsupported.",
                                                         "Secondary cluster cache is unsupported."}));
    EXPECT_FALSE(written(1));
    EXPECT_TRUE(announced().empty()) << "the refused types log nothing";
}

// Every part in its fixed order; a failing statistics write keeps none of the later parts from
// disk.
TEST_F(Flush, EveryStepRunsInOrderAfterAFailure) {
    modify(1);
    // Points the statistics at a directory that does not exist, so that this one step fails while
    // admin/ stays usable for the states.
    rope_set_string(record_->statistics_file, (root() + "missing/statistics.dat").c_str());
    Error error = flush(DUN_FLUSH_ALL);
    ASSERT_TRUE(error);
    EXPECT_TRUE(written(1)) << error.text();
    EXPECT_TRUE(flush_test_exists(states_file()));
    // This order differs from the one used for naming sets: here the cluster cache comes before
    // the cluster table, while the name of 0x7FF lists the table first.
    EXPECT_EQ(announced(), (std::vector<std::string>{
                               "Flushing \"States\" ...",
                               "Flushing \"Statistics\" ...",
                               "Flushing \"Cluster Cache\" ...",
                               "Flushing \"Cluster Table\" ...",
                               "Flushing \"Cluster Header Index\" ...",
                               "Flushing \"Cluster Queue\" ...",
                           }))
        << "a pool record without BLOB tree or index skips their steps";
    // The six announced steps split into one failure, the statistics, and five successes, so each
    // step also reports its result.
    EXPECT_EQ(pool_->captured().count("Flush failed."), 1u);
    EXPECT_EQ(pool_->captured().count("Flushed."), 5u);
}

TEST_F(Flush, EmptyingWritesThenDropsTheCachedClusters) {
    modify(1);
    modify(2);
    // Both clusters must be in the cache beforehand, or the count of 0 after the flush would prove
    // nothing.
    ASSERT_EQ(cached(), 2u);
    EXPECT_FALSE(flush(DUN_FLUSH_CLUSTER_CACHE | DUN_FLUSH_CLUSTER_TABLE | DUN_FLUSH_CLUSTER_QUEUE, true));
    EXPECT_EQ(cached(), 0u);
    EXPECT_EQ(announced(), (std::vector<std::string>{"Emptying \"Cluster Cache\" ...", "Emptying \"Cluster Table\" ...",
                                                     "Emptying \"Cluster Queue\" ..."}));
    // What was written comes back.
    dun_cluster_t *cluster = check_out(2);
    ASSERT_NE(cluster, nullptr);
    // The cache was just emptied, so this cluster has to be loaded again; its single blocklet is
    // the one modify() added.
    EXPECT_EQ(dun_cluster_get_blocklet_count(cluster), 1u);
    check_in(cluster);
}

TEST_F(Flush, TheTransactionFlushNamesItsFailure) {
    modify(1);
    Error refused(dun_flush_transaction(record_, DUN_FLUSH_REFERENCE_COUNT_JOURNAL | DUN_FLUSH_CLUSTER_CACHE | DUN_FLUSH_CLUSTER_QUEUE, false,
                                        log()));
    EXPECT_EQ(refused.code(), 7);
    // The transaction adds its own summary as the last entry, after the refusal that caused it,
    // and keeps the refusal's code 7.
    EXPECT_EQ(refused.entries().back(), "Error flushing the Dunmere.");
    EXPECT_TRUE(written(1)) << "the cluster cache was flushed all the same";
    EXPECT_FALSE(Error(dun_flush_transaction(record_, DUN_FLUSH_STATISTICS, false, log())));
    EXPECT_TRUE(flush_test_exists(statistics_file()));
}

TEST(FlushNames, OfSetsAndTypes) {
    // A name is built from the set bits in ascending order: 0x006 is 0x002 and 0x004, giving
    // "Index, States", and 0x401 is 0x001 and 0x400. The empty set gives an empty name, and
    // DUN_FLUSH_ALL gives "All" instead of a list.
    struct Case {
        uint32_t types;
        const char *name;
    } cases[] = {
        {0, ""},
        {DUN_FLUSH_ALL, "All"},
        {0x006, "Index, States"},
        {0x401, "Blob Tree, Blob Tree All"},
        {0x7FF, "Blob Tree, Index, States, Statistics, Cluster Table, Secondary Cluster Cache, Cluster Header "
                "Index, Reference Count Journal, Cluster Cache, Cluster Queue, Blob Tree All"},
    };
    for (const Case &c : cases) {
        rope_t *name = rope_create(nullptr);
        dun_flush_types_name(c.types, name);
        EXPECT_EQ(std::string(rope_get_data(name), rope_get_length(name)), c.name) << c.types;
        rope_destroy(name);
    }
    EXPECT_STREQ(dun_flush_type_name(DUN_FLUSH_CLUSTER_HEADER_INDEX), "Cluster Header Index");
}

TEST(FlushNamesDeathTest, ProgrammingErrors) {
    // 0x003 combines two types, so it has no single type name. The limit, 2048 or 0x800, is the
    // first bit above 0x7FF. The full stops are escaped because EXPECT_DEATH matches a regular
    // expression.
    EXPECT_DEATH(dun_flush_type_name(0x003), "Invalid flush type  3\\.");
    EXPECT_DEATH(dun_flush_check_types(DUN_FLUSH_TYPE_LIMIT), "Unknown flush type: 2048\\.");
}

// ---------------------------------------------------------------------------------------
// The transaction

using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

// What the pool was asked to flush.
struct FlushRequests {
    struct Request {
        uint32_t types;
        bool empty;
    };
    std::vector<Request> requests;
    // The default answer is a null error stack, meaning success; a test assigns another function
    // to make the flush fail.
    errstack_t *(*answer)() = [] { return static_cast<errstack_t *>(nullptr); };

    // The hook takes a plain function, so this one is static and finds its object through
    // instance. It runs on the server's thread, so tests join that thread before they read
    // requests.
    static errstack_t *flush(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *) {
        EXPECT_NE(pool, nullptr);
        instance->requests.push_back({types, empty});
        return instance->answer();
    }
    void install() {
        instance = this;
        dun_trans_flush_set_pool_flush(flush);
    }
    // Removes the hook, so that a later flush does not reach this object through instance after it
    // is gone.
    ~FlushRequests() { dun_trans_flush_set_pool_flush(nullptr); }
    static inline FlushRequests *instance = nullptr;
};

class FlushTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(store_.failure(), "");
        requests_.install();
    }
    // Sends the channels as they stand, serves them, and returns the reply; the server half's
    // result goes to `served`.
    ErrorStack request(const std::string &set, const std::string &empty, int *served) {
        // Writes the three channels by hand, because dun_trans_flush checks the set itself and
        // would end the process on an invalid one. The server needs its own thread, since the
        // client waits for the reply here.
        TransactionPair pair;
        std::thread server([&] { *served = dun_trans_flush_server(pair.server.get(), nullptr, store_.session()); });
        transaction_t *t = pair.client.get();
        tr_write_end(t, 0, "Flush", 5);
        tr_write_end(t, 1, set.data(), set.size());
        tr_write_end(t, 2, empty.data(), empty.size());
        tr_send_eot(t);
        tr_wait_eot(t);
        ErrorStack reply = dun_trans_receive_reply(t, 0, 1);
        // The thread refers to pair and served, so it must finish before this function returns and
        // the caller reads served.
        server.join();
        return ErrorStack(reply.release());
    }

    store_peer::LocalStore store_;
    FlushRequests requests_;
};

TEST_F(FlushTransaction, TheServerTakesOnlyAWholeSetAndAnExactYes) {
    // The set counts when it is exactly four bytes, most significant first: 00 00 01 04 is 0x104.
    // Three, five or no bytes give the empty set without an error, and "yes" in lower case does
    // not empty. The explicit string lengths keep the zero bytes, which would otherwise end the
    // literal.
    struct Case {
        std::string set;
        std::string empty;
        uint32_t types;
        bool emptied;
    } cases[] = {
        {std::string("\0\0\x01\x04", 4), "Yes", 0x104, true},
        {std::string("\0\x01\x04", 3), "Yes", 0, true},
        {std::string("\0\0\0\x06", 4), "yes", 6, false},
        {std::string("\0\0\0\x06\0", 5), "No", 0, false},
        {"", "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set.size());
        // The recorder is shared by all the cases, so it is cleared to let the size check below
        // count this case alone.
        requests_.requests.clear();
        int served = -1;
        ErrorStack reply = request(c.set, c.empty, &served);
        EXPECT_FALSE(reply) << reply.text();
        EXPECT_EQ(served, 0);
        ASSERT_EQ(requests_.requests.size(), 1u);
        EXPECT_EQ(requests_.requests[0].types, c.types);
        EXPECT_EQ(requests_.requests[0].empty, c.emptied);
    }
}

TEST_F(FlushTransaction, AnInvalidSetIsAnsweredAndTheServerGoesOn) {
    for (uint32_t types : {0x800u, 0xFFFFFFFFu}) {
        // Splits the value into four bytes, high byte first, as the server reads them: 0x800
        // becomes 00 00 08 00.
        const std::string set{static_cast<char>(types >> 24), static_cast<char>(types >> 16),
                              static_cast<char>(types >> 8), static_cast<char>(types)};
        int served = -1;
        ErrorStack reply = request(set, "Yes", &served);
        EXPECT_EQ(reply.code(), 8);
        // The message gives the whole set in decimal, not just the unknown bits: 2048 for the
        // first value and 4294967295 for the second.
        EXPECT_EQ(reply.text(), "Unknown flush type: " + std::to_string(types) + ".");
        // A refused set is an answer to the client and not a failure of the server half, which
        // still returns 0.
        EXPECT_EQ(served, 0);
    }
    EXPECT_TRUE(requests_.requests.empty()) << "nothing flushed";
}

TEST_F(FlushTransaction, BothHalvesCarryTheSetAndTheError) {
    TransactionPair pair;
    int served = -1;
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        tr_wait_eot(t);
        served = dun_trans_flush_server(t, nullptr, store_.session());
    });
    // The server thread is already running, but it waits for the client's end of transmission. The
    // answer is therefore in place before dun_trans_flush sends the request that leads to it.
    requests_.answer = [] { return es_create(6, "Cluster 7 cannot be written."); };
    ErrorStack error = dun_trans_flush(pair.client.get(), DUN_FLUSH_INDEX | DUN_FLUSH_STATES, true);
    server.join();
    EXPECT_EQ(served, 0);
    EXPECT_EQ(error.code(), 6);
    EXPECT_EQ(error.text(), "Cluster 7 cannot be written.");
    ASSERT_EQ(requests_.requests.size(), 1u);
    // 6 is DUN_FLUSH_INDEX, 2, combined with DUN_FLUSH_STATES, 4.
    EXPECT_EQ(requests_.requests[0].types, 6u);
    EXPECT_TRUE(requests_.requests[0].empty);

    // The connection serves the next request.
    requests_.answer = [] { return static_cast<errstack_t *>(nullptr); };
    std::thread again([&] { served = dun_trans_flush_server(pair.server.get(), nullptr, store_.session()); });
    // An empty set is still sent: the second recorded request below shows that the client does not
    // skip the exchange.
    EXPECT_FALSE(ErrorStack(dun_trans_flush(pair.client.get(), 0, false)));
    again.join();
    EXPECT_EQ(requests_.requests.size(), 2u);
}

TEST(FlushTransactionDeathTest, TheClientNeverSendsAnInvalidSet) {
    TransactionPair pair;
    // No server thread is started, because the call should end the process at the client's check
    // instead of waiting for a reply.
    EXPECT_DEATH(dun_trans_flush(pair.client.get(), DUN_FLUSH_TYPE_LIMIT, false), "Unknown flush type: 2048\\.");
}

TEST(FlushTransactionOnPool, FlushesTheSessionsPool) {
    store_peer::LocalStore store;
    ASSERT_EQ(store.failure(), "");
    TransactionPair pair;
    int served = -1;
    // No FlushRequests is installed here, so the request goes through to the pool behind the
    // session instead of a recorder.
    std::thread server([&] { served = dun_trans_flush_server(pair.server.get(), nullptr, store.session()); });
    ErrorStack error = dun_trans_flush(pair.client.get(), DUN_FLUSH_STATES | DUN_FLUSH_INDEX, true);
    server.join();
    EXPECT_EQ(served, 0);
    EXPECT_FALSE(error) << error.text();
}

}  // namespace
