// The dump context: a local dump is never cancelled; a client's dump is cancelled once its
// channel 2 has ended holding exactly "Cancel"; a terminating process cancels every dump.
#include "dunmere/lib/dun_dump_context.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/transaction_pair.h"

using namespace dunmere_test;

namespace {

// Reads the monotonic clock, so a change of the wall clock can neither stretch nor cut short the
// 30-second wait below.
double dump_test_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class DumpContext : public ::testing::Test {
protected:
    // Contexts are given pointers to these members, so each test destroys its context in its own
    // body, while the members still exist.
    CapturedStream output;
    dg_tuple_t diagnostics{};
    CapturedLog log;
};

TEST_F(DumpContext, ALocalDumpIsNeverCancelled) {
    dun_dump_context_t *context = dun_dump_context_create_local(output.get(), &diagnostics, log.get());
    // Polls three times, so an answer that changed after the first call would show as well.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Error(dun_dump_context_check_cancel(context)));
    EXPECT_EQ(dun_dump_context_get_output(context), output.get());
    EXPECT_EQ(dun_dump_context_get_log(context), log.get());
    EXPECT_EQ(dun_dump_context_get_observer(context), nullptr);
    dun_dump_context_destroy(context);
}

// The cancel arrives through the context's own polls; until channel 2 has ended it counts for
// nothing, and once cancelled the context says so without reading again.
TEST_F(DumpContext, CancelCountsOnceChannelTwoEnded) {
    kestran::test::TransactionPair pair;
    dun_dump_context_t *context = dun_dump_context_create(output.get(), &diagnostics, log.get(), pair.server.get());
    EXPECT_EQ(dun_dump_context_get_observer(context), tr_get_observer(pair.server.get()));

    // Written and flushed but not ended: the whole word can reach the server, yet more text could
    // still follow and make it "Cancelled".
    tr_write_string(pair.client.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL, "Cancel");
    tr_flush(pair.client.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL);
    // Waits for 6 bytes, the length of "Cancel"; otherwise the next check could pass just because
    // the text had not arrived.
    ASSERT_TRUE(tr_wait_available(pair.server.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL, 6));
    EXPECT_FALSE(Error(dun_dump_context_check_cancel(context))) << "the channel has not ended";

    tr_end_channel(pair.client.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL);
    Error cancelled;
    // The end of the channel may reach the server later than the call that sent it, so the context
    // is polled until it reports an error. If none comes within 30 seconds the loop ends with an
    // empty error, and the assertion below fails instead of the test hanging.
    for (const double deadline = dump_test_seconds() + 30; !cancelled && dump_test_seconds() < deadline;) {
        cancelled = dun_dump_context_check_cancel(context);
    }
    ASSERT_EQ(cancelled.code(), 10017);
    EXPECT_EQ(cancelled.text(), "Dump cancelled by remote client.");
    // The poll has consumed the word, so the check that follows finds nothing left in the channel
    // and can only answer from what the context remembers.
    EXPECT_EQ(tr_available(pair.server.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL), 0u) << "the request was taken";
    Error again(dun_dump_context_check_cancel(context));
    EXPECT_EQ(again.text(), "Dump cancelled by remote client.");
    dun_dump_context_destroy(context);
}

TEST_F(DumpContext, OtherTextsDoNotCancel) {
    // Wrong case, a trailing blank, a longer word that starts with "Cancel", and no text. Each
    // needs a new pair because the channel is ended once per text.
    for (const char *text : {"cancel", "Cancel ", "Cancelled", ""}) {
        kestran::test::TransactionPair pair;
        dun_dump_context_t *context = dun_dump_context_create(output.get(), &diagnostics, log.get(), pair.server.get());
        tr_write_string_end(pair.client.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL, text);
        tr_wait_channel(pair.server.get(), DUN_DUMP_CONTEXT_CANCEL_CHANNEL);
        EXPECT_FALSE(Error(dun_dump_context_check_cancel(context))) << "\"" << text << "\"";
        dun_dump_context_destroy(context);
    }
}

TEST_F(DumpContext, ATerminatingProcessCancelsEveryDump) {
    // The request to terminate applies to the whole process, so it is made in a child; made here,
    // it would cancel the dumps of later tests too.
    const trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int fd) {
        dun_dump_context_t *context = dun_dump_context_create_local(output.get(), &diagnostics, log.get());
        ms_request_soft_terminate(15);
        errstack_t *error = dun_dump_context_check_cancel(context);
        // The child passes its result back as text: "0" would mean that the dump was not
        // cancelled.
        trelmoor_test::report(fd, std::to_string(error == nullptr ? 0 : es_get_code(error)));
        if (error != nullptr) es_destroy(error);
        dun_dump_context_destroy(context);
        return 0;
    });
    ASSERT_TRUE(result.exited(0));
    EXPECT_EQ(result.output, "10017");
}

TEST_F(DumpContext, WarningsAreCountedLines) {
    uint64_t warnings = 0;
    dun_dump_warning_writer_t writer{output.get(), &warnings};
    dun_dump_warning(&writer, "cluster %u is short by %d bytes", 7u, 12);
    // The text variant must copy its argument as it stands. Read as a format, "% o" would be a
    // conversion with no argument to match.
    dun_dump_warning_text(&writer, "100% odd");
    EXPECT_EQ(output.text(), "W: cluster 7 is short by 12 bytes\nW: 100% odd\n");
    EXPECT_EQ(warnings, 2u);
}

using DumpContextDeathTest = DumpContext;

TEST_F(DumpContextDeathTest, MisuseIsFatal) {
    EXPECT_DEATH(dun_dump_context_check(nullptr), "Dump context is NULL\\.");
    EXPECT_DEATH((void)dun_dump_context_create_local(output.get(), &diagnostics, nullptr),
                 "Dump context does not have log object\\.");
    dun_dump_context_t *context = dun_dump_context_create_local(output.get(), &diagnostics, log.get());
    // Each death statement runs in a child, but this damage is done in the parent and has to be
    // undone by hand. A context without a transaction must be marked local, so clearing the mark
    // alone is a conflict.
    context->local = 0;
    EXPECT_DEATH(dun_dump_context_check(context), "Dump context local/p_tr conflict\\.");
    // Restored first, so that the cleared tail guard is the only fault the next check can find.
    context->local = 1;
    context->tail_guard = 0;
    EXPECT_DEATH(dun_dump_context_check(context), "Dump context MAG2\\.");
    context->tail_guard = DUN_DUMP_CONTEXT_GUARD_TAIL;
    dun_dump_context_destroy(context);
}

}  // namespace
