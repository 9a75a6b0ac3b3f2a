// The cluster queue's bookkeeping on one thread: an entry's path through the sub-queue (counts,
// lists, registry and bytes), failed entries that keep their bytes and clusters until retried or
// discarded, the check that an entry agrees with its state, and the waiters' walk.
#include <gtest/gtest.h>

#include <deque>

#include "dunmere/lib/dun_cluster_queue_private.h"
#include "lib_trelmoor_c/errstack.h"

namespace {

TEST(ClusterQueueCore, NamesItsTypesAndStatesAndAssertsOnOthers) {
    EXPECT_STREQ(dun_cluster_queue_type_name(DUN_CLUSTER_QUEUE_BODY_WRITE), "body write");
    EXPECT_STREQ(dun_cluster_queue_state_name(DUN_CLUSTER_QUEUE_WRITE_FAILED), "write failed");
    EXPECT_STREQ(dun_cluster_queue_state_name(DUN_CLUSTER_QUEUE_CLAIMED), "claimed");
    EXPECT_DEATH(dun_cluster_queue_type_name(8), "Bad entry type 8.");
    EXPECT_DEATH(dun_cluster_queue_state_name(DUN_CLUSTER_QUEUE_STATES), "Bad entry state 13.");
}

TEST(ClusterQueueCore, WriteHoldsItsClusterAndBytesUntilWritten) {
    dun_cluster_queue_sub_t sub;
    dun_cluster_queue_entry_t *write = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_WRITE, 7, 7, 4096);
    dun_cluster_queue_sub_add_write(&sub, write);
    EXPECT_EQ(sub.bytes, 4096u);
    ASSERT_NE(dun_cluster_queue_sub_lookup(&sub, 7), nullptr);
    EXPECT_EQ(dun_cluster_queue_sub_lookup(&sub, 7)->entry, write);
    EXPECT_EQ(dun_cluster_queue_sub_lookup(&sub, 8), nullptr);

    // A second operation on the same cluster is refused by the registry.
    dun_cluster_queue_entry_t *read = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_READ, 7, 7, 0);
    EXPECT_DEATH(dun_cluster_queue_sub_add_read(&sub, read), "Unexpected entry in registry.");

    dun_cluster_queue_sub_activate(&sub, write);
    EXPECT_EQ(sub.pending, 0u);
    EXPECT_EQ(sub.active, 1u);
    EXPECT_DEATH(dun_cluster_queue_entry_release(write), "Cannot finalise an entry in state: write active.");

    EXPECT_EQ(dun_cluster_queue_sub_deactivate(&sub, write, nullptr), 4096u);
    EXPECT_EQ(sub.bytes, 0u);
    EXPECT_EQ(sub.total, 0u);
    EXPECT_TRUE(sub.registry.empty());
    EXPECT_TRUE(dun_cluster_queue_entry_release(write));

    // The cluster is free again: a read registers, completes and leaves nothing behind.
    dun_cluster_queue_sub_add_read(&sub, read);
    EXPECT_EQ(sub.reads, 1u);
    dun_cluster_queue_sub_complete_read(&sub, read);
    EXPECT_EQ(sub.total, 0u);
    EXPECT_TRUE(sub.registry.empty());
    EXPECT_TRUE(dun_cluster_queue_entry_release(read));
}

TEST(ClusterQueueCore, FailedWriteKeepsBytesAndClustersUntilRetriedOrDiscarded) {
    dun_cluster_queue_sub_t sub;
    dun_cluster_queue_entry_t *first = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_WRITE, 3, 3, 100);
    dun_cluster_queue_entry_t *second = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_WRITE, 4, 4, 50);
    dun_cluster_queue_sub_add_write(&sub, first);
    dun_cluster_queue_sub_add_write(&sub, second);
    dun_cluster_queue_sub_activate(&sub, first);
    EXPECT_EQ(dun_cluster_queue_sub_deactivate(&sub, first, es_create(5, "Disk on fire.")), 0u);
    EXPECT_EQ(sub.failed, 1u);
    EXPECT_EQ(sub.bytes, 150u);
    EXPECT_NE(dun_cluster_queue_sub_lookup(&sub, 3), nullptr);
    EXPECT_FALSE(dun_cluster_queue_sub_all_failed(&sub));   // the second is still pending

    // A retry drops the error and queues the entry behind the second.
    dun_cluster_queue_sub_retry(&sub, first);
    EXPECT_EQ(first->error, nullptr);
    ASSERT_EQ(sub.pending_list.size(), 2u);
    EXPECT_EQ(sub.pending_list.front(), second);
    EXPECT_EQ(sub.pending_list.back(), first);
    EXPECT_DEATH(dun_cluster_queue_sub_retry(&sub, first), "Can't retry a non-failed entry.");

    // Both fail: every write is in error, and shutdown discards them with their bytes.
    for (dun_cluster_queue_entry_t *entry : {second, first}) {
        dun_cluster_queue_sub_activate(&sub, entry);
        dun_cluster_queue_sub_deactivate(&sub, entry, es_create(5, "Disk on fire."));
    }
    const dun_cluster_queue_sub_t no_headers;
    EXPECT_TRUE(dun_cluster_queue_sub_all_failed(&sub));
    EXPECT_TRUE(dun_cluster_queue_all_writes_failed(&no_headers, &sub));
    EXPECT_FALSE(dun_cluster_queue_all_writes_failed(&no_headers, &no_headers));
    EXPECT_EQ(dun_cluster_queue_sub_discard(&sub, first) + dun_cluster_queue_sub_discard(&sub, second), 150u);
    EXPECT_EQ(sub.bytes, 0u);
    EXPECT_EQ(sub.total, 0u);
    EXPECT_TRUE(sub.registry.empty());
    EXPECT_TRUE(dun_cluster_queue_entry_release(first));
    EXPECT_TRUE(dun_cluster_queue_entry_release(second));
}

TEST(ClusterQueueCore, ReadsDoNotCountAgainstAllFailed) {
    dun_cluster_queue_sub_t headers;
    dun_cluster_queue_sub_t bodies;
    dun_cluster_queue_entry_t *read = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_HEADER_READ, 2, 2, 0);
    dun_cluster_queue_entry_t *write = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_WRITE, 9, 9, 10);
    dun_cluster_queue_sub_add_read(&headers, read);
    dun_cluster_queue_sub_add_write(&bodies, write);
    dun_cluster_queue_sub_activate(&bodies, write);
    dun_cluster_queue_sub_deactivate(&bodies, write, es_create(5, "Disk on fire."));
    EXPECT_TRUE(dun_cluster_queue_all_writes_failed(&headers, &bodies));
    EXPECT_FALSE(dun_cluster_queue_sub_all_failed(&headers));
    dun_cluster_queue_sub_complete_read(&headers, read);
    dun_cluster_queue_sub_discard(&bodies, write);
    dun_cluster_queue_entry_release(read);
    dun_cluster_queue_entry_release(write);
}

// The check every step makes: an entry whose list, kind, size, error or registration does not
// fit its state, or a count that is not its list's length, says why; a step from a state it does
// not start from is refused.
TEST(ClusterQueueCore, AnEntryThatDoesNotFitItsStateSaysWhy) {
    struct Case {
        const char *why;
        void (*spoil)(dun_cluster_queue_sub_t *, dun_cluster_queue_entry_t *);
        void (*mend)(dun_cluster_queue_sub_t *, dun_cluster_queue_entry_t *);
    };
    const Case cases[] = {
        {"is not on its state's list", [](auto *, auto *e) { e->state = DUN_CLUSTER_QUEUE_WRITE_ACTIVE; },
         [](auto *, auto *e) { e->state = DUN_CLUSTER_QUEUE_HELD; }},
        {"leaves a count that is not its list's length", [](auto *s, auto *) { s->held++; },
         [](auto *s, auto *) { s->held--; }},
        {"holds bytes while it waits for its header or settles", [](auto *, auto *e) { e->size = 4096; },
         [](auto *, auto *e) { e->size = 0; }},
        {"is a kind of entry never in that state", [](auto *, auto *e) { e->safe = false; },
         [](auto *, auto *e) { e->safe = true; }},
        {"keeps an error", [](auto *, auto *e) { e->error = es_create(5, "Disk on fire."); },
         [](auto *, auto *e) {
             es_destroy(e->error);
             e->error = nullptr;
         }},
        {"is not registered for its clusters", [](auto *s, auto *) { s->registry.erase(7); },
         [](auto *s, auto *e) { dun_cluster_queue_sub_register(s, e, 7, 0); }},
    };
    dun_cluster_queue_sub_t sub;
    dun_cluster_queue_entry_t *write = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_WRITE, 7, 7, 4096);
    write->safe = true;
    dun_cluster_queue_sub_add_write(&sub, write);
    dun_cluster_queue_sub_activate(&sub, write);
    dun_cluster_queue_sub_hold(&sub, write);
    ASSERT_EQ(dun_cluster_queue_sub_disagreement(&sub, write), nullptr);
    for (const Case &c : cases) {
        c.spoil(&sub, write);
        const char *why = dun_cluster_queue_sub_disagreement(&sub, write);
        EXPECT_STREQ(why != nullptr ? why : "(agrees)", c.why);
        c.mend(&sub, write);
        ASSERT_EQ(dun_cluster_queue_sub_disagreement(&sub, write), nullptr) << c.why;
    }
    EXPECT_DEATH(dun_cluster_queue_sub_settle(&sub, write), "Only a claimed entry settles.");
    write->size = 4096;
    EXPECT_DEATH(dun_cluster_queue_sub_claim(&sub, write),
                 "A body write entry for clusters \\[7, 7\\] after a header write that may settle it began holds "
                 "bytes while it waits for its header or settles.");
    write->size = 0;
    EXPECT_EQ(dun_cluster_queue_sub_discard(&sub, write), 0u);
    EXPECT_TRUE(dun_cluster_queue_entry_release(write));
}

TEST(ClusterQueueCore, WakesWaitersInOrderWhileTheyFitTogether) {
    struct Case {
        uint64_t used;
        uint32_t woken;
    };
    // Limit 100, waiters needing 30, 30, 10: woken together only while the sum fits; the walk
    // stops at the first that does not fit even when a later one would.
    const Case cases[] = {{0, 3}, {40, 2}, {41, 1}, {65, 1}, {71, 0}, {100, 0}};
    for (const Case &c : cases) {
        dun_cluster_queue_waiter_t a{30, false}, b{30, false}, small{10, false};
        std::deque<dun_cluster_queue_waiter_t *> waiters{&a, &b, &small};
        EXPECT_EQ(dun_cluster_queue_wake_waiters(&waiters, c.used, 100), c.woken) << "used " << c.used;
        EXPECT_EQ(waiters.size(), 3u - c.woken);
        EXPECT_EQ(a.woken, c.woken >= 1);
        EXPECT_EQ(small.woken, c.woken >= 3);
    }
}

}   // namespace
