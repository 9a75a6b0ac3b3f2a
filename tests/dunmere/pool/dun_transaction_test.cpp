// tests/dunmere/pool/dun_transaction_test.cpp: local transactions on an open pool.
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/miscsys.h"
#include "tests/dunmere/pool/dun_pool_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"

namespace pool_test {
namespace {

// The pool flushes a transaction asked for, in order.
std::vector<uint32_t> g_transaction_test_flushes;

errstack_t *transaction_test_record_flush(dun_dunmere_t *, log_t *, uint32_t types) {
    g_transaction_test_flushes.push_back(types);
    return nullptr;
}

class TransactionTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        create_pool();
        open_ok();
        g_transaction_test_flushes.clear();
        dun_transaction_set_pool_flush(transaction_test_record_flush);
    }
    void TearDown() override {
        dun_transaction_set_pool_flush(nullptr);
        PoolTest::TearDown();
    }
    dun_transaction_t *start() {
        dun_transaction_t *transaction = nullptr;
        Error error(dun_transaction_create(pool, log.get(), &transaction));
        EXPECT_FALSE(error) << error.text();
        return transaction;
    }
    void finish(dun_transaction_t *transaction) {
        Error error(dun_transaction_finish(transaction, log.get()));
        EXPECT_FALSE(error) << error.text();
    }
    void run(dun_transaction_t *transaction, uint32_t mode) {
        Error error(dun_transaction_begin_operation(transaction, log.get(), nullptr, mode, DUN_ACCESS_KIND_NONE,
                                                    DUN_ACCESS_TRY));
        ASSERT_FALSE(error) << error.text();
        dun_transaction_end_operation(transaction);
    }
};

// Which pool flushes a finish asks for: a reader only the states and statistics, a writer the
// cluster table first (with the BLOB tree when its flush is deferred to here).
TEST_F(TransactionTest, FinishFlushesWhatTheTransactionTouched) {
    struct Case {
        const char *name;
        std::vector<uint32_t> modes;
        int64_t defer_blob_tree;
        std::vector<uint32_t> flushes;
    };
    const std::vector<Case> cases = {
        {"nothing run", {}, 0, {0x0C}},
        {"shared reads", {DUN_ACCESS_SHARED_READ, DUN_ACCESS_SHARED_READ}, 0, {0x0C}},
        {"a shared write", {DUN_ACCESS_SHARED_READ, DUN_ACCESS_SHARED_WRITE}, 0, {0x10, 0x0C}},
        {"an exclusive write", {DUN_ACCESS_EXCLUSIVE_WRITE}, 0, {0x10, 0x0C}},
        {"a write, BLOB tree deferred", {DUN_ACCESS_SHARED_WRITE}, 1, {0x11, 0x0C}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dun_settings_set_integer(pool->settings, DUN_SETTING_ReplicateDeferBlobTreeFlush, c.defer_blob_tree);
        g_transaction_test_flushes.clear();
        dun_transaction_t *transaction = start();
        ASSERT_NE(transaction, nullptr);
        for (uint32_t mode : c.modes) run(transaction, mode);
        EXPECT_EQ(transaction->read_only, c.flushes.size() == 1);
        finish(transaction);
        EXPECT_EQ(g_transaction_test_flushes, c.flushes);
    }
}

TEST_F(TransactionTest, BeginTwiceIsRefusedAndOperationsExcludeEachOther) {
    dun_transaction_t *first = start();
    dun_transaction_t *second = start();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Error begun(dun_transaction_begin_operation(first, log.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                                DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY));
    ASSERT_FALSE(begun) << begun.text();
    Error again(dun_transaction_begin_operation(first, log.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                                DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY));
    EXPECT_EQ(again.code(), 10010);
    EXPECT_TRUE(again.has("Already in operation.")) << again.text();
    EXPECT_TRUE(dun_transaction_in_operation(first));
    // The pool's access object is shared: an exclusive operation waits for the reader.
    Error refused(dun_transaction_begin_operation(second, log.get(), nullptr, DUN_ACCESS_EXCLUSIVE_READ_WRITE,
                                                  DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY));
    EXPECT_EQ(refused.code(), 10019);
    EXPECT_FALSE(dun_transaction_in_operation(second));
    // A finish inside an operation ends it (and says so), which lets the exclusive one in.
    finish(first);
    EXPECT_TRUE(log.has("Transaction destroyed while still in operation."));
    run(second, DUN_ACCESS_EXCLUSIVE_READ_WRITE);
    finish(second);
}

TEST_F(TransactionTest, BeginWhileTerminatingIs10017) {
    // The request to stop cannot be taken back: in a child of its own.
    const auto result = trelmoor_test::run_in_child([&](int) {
        dun_transaction_t *transaction = start();
        if (transaction == nullptr) return 1;
        ms_request_soft_terminate(15);
        errstack_t *error = dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY);
        const int32_t code = error != nullptr ? es_get_code(error) : 0;
        if (error != nullptr) es_destroy(error);
        const bool in_operation = dun_transaction_in_operation(transaction);
        if (errstack_t *finished = dun_transaction_finish(transaction, log.get())) es_destroy(finished);
        return code == 10017 && !in_operation ? 0 : 2;
    });
    EXPECT_TRUE(result.exited(0));
}

// With the pool's own flush, transactions start and finish cleanly many times over (the
// journal entries are given back), and a reader's finish changes nothing under "clusters/".
TEST_F(TransactionTest, ManyTransactionsStartAndFinish) {
    dun_transaction_set_pool_flush(nullptr);
    dun_transaction_t *reader = start();
    ASSERT_NE(reader, nullptr);
    run(reader, DUN_ACCESS_SHARED_READ);
    kestran::test::crash::arm(kestran::test::crash::Plan{root + "clusters", 0, kestran::test::crash::Action::fail_eio, 1});
    finish(reader);
    const uint64_t cluster_calls = kestran::test::crash::calls();
    kestran::test::crash::disarm();
    EXPECT_EQ(cluster_calls, 0u);
    for (int i = 0; i < 50; ++i) {
        dun_transaction_t *transaction = start();
        ASSERT_NE(transaction, nullptr);
        run(transaction, i % 2 == 0 ? DUN_ACCESS_SHARED_READ : DUN_ACCESS_SHARED_WRITE);
        finish(transaction);
    }
}

}  // namespace
}  // namespace pool_test
