// The cluster queue's bookkeeping on one thread: which requests merge into which entries, an
// entry's path through the sub-queue (counts, lists, registry and bytes), failed entries that
// keep their bytes and clusters until retried or discarded, and the waiters' walk.
#include <gtest/gtest.h>

#include <deque>

#include "dunmere/lib/dun_cluster_queue_private.h"
#include "lib_trelmoor_c/errstack.h"

namespace {

struct ClusterQueueMergeCase {
    uint32_t request;
    uint32_t entry;
    bool merges;
};

TEST(ClusterQueueCore, MergesOnlyIntoPendingWritesOfItsKind) {
    const ClusterQueueMergeCase cases[] = {
        {DUN_CLUSTER_QUEUE_HEADER_WRITE, DUN_CLUSTER_QUEUE_HEADER_WRITE, true},
        {DUN_CLUSTER_QUEUE_HEADER_READ, DUN_CLUSTER_QUEUE_HEADER_WRITE, true},
        {DUN_CLUSTER_QUEUE_HEADER_WRITE, DUN_CLUSTER_QUEUE_HEADER_READ, false},
        {DUN_CLUSTER_QUEUE_BODY_WRITE, DUN_CLUSTER_QUEUE_BODY_WRITE, true},
        {DUN_CLUSTER_QUEUE_BODY_READ, DUN_CLUSTER_QUEUE_BODY_WRITE, true},
        {DUN_CLUSTER_QUEUE_BODY_RANDOM, DUN_CLUSTER_QUEUE_BODY_WRITE, true},
        {DUN_CLUSTER_QUEUE_BODY_TRUNCATE, DUN_CLUSTER_QUEUE_BODY_WRITE, true},
        {DUN_CLUSTER_QUEUE_BODY_WRITE, DUN_CLUSTER_QUEUE_BODY_TRUNCATE, false},
        {DUN_CLUSTER_QUEUE_BODY_READ, DUN_CLUSTER_QUEUE_BODY_READ, false},
        {DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC, DUN_CLUSTER_QUEUE_BODY_WRITE, false},
        {DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE, DUN_CLUSTER_QUEUE_BODY_WRITE, false},
        {DUN_CLUSTER_QUEUE_BODY_WRITE, DUN_CLUSTER_QUEUE_HEADER_WRITE, false},
    };
    for (const ClusterQueueMergeCase &c : cases)
        EXPECT_EQ(dun_cluster_queue_can_merge(c.request, c.entry), c.merges)
            << dun_cluster_queue_type_name(c.request) << " into " << dun_cluster_queue_type_name(c.entry);
    EXPECT_STREQ(dun_cluster_queue_type_name(DUN_CLUSTER_QUEUE_BODY_WRITE), "body write");
    EXPECT_DEATH(dun_cluster_queue_type_name(8), "Bad entry type 8.");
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
