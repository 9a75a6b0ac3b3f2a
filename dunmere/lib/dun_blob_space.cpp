// The BLOB space: volatile references, tag locks and change counters of the BLOB tags in use.
#include "dunmere/lib/dun_blob_space.h"

#include <string.h>

#include <atomic>

#include "dunmere/lib/dun_blob_tag.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/mem_slab.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Keeps one shared record per BLOB tag in use, so that holders in different threads meet on the
// same lock, reference count and change counter. A holder gets the record from
// dun_blob_space_reference, locks and unlocks it while it keeps that reference, and gives it back
// with dun_blob_space_release; the last release puts the record into a pool for another tag. Read
// and Write locks go straight to the record's tag lock, while a Delete lock first waits until the
// requests for Delete have caught up with the references. Releases and unlocks therefore wake
// Delete waiters through the record's condition, under the space mutex.
struct dun_blob_record {
    uint32_t head_guard;
    uint32_t references;                     // under the space mutex
    condition_t condition;                   // bound to the space mutex; Delete lockers wait on it
    std::atomic<uint32_t> delete_requests;   // Delete locks asked for and not yet released
    std::atomic<uint32_t> lock_count;        // locks held plus lock attempts in progress
    // Starts again at 0 when the record is taken up for a tag newly in use, so a remembered value
    // means something only while its holder keeps the reference.
    std::atomic<uint32_t> change_counter;
    mutex_shared_t tag_lock;                 // "BLOB tag shared mutex"
    uint32_t tail_guard;
};

// A record is either in `tags` with at least one reference or in `free_records` with none, and it
// moves between the two under the mutex. Both totals only grow; reference_total minus
// release_total is the number of references held now.
struct dun_blob_space {
    uint32_t head_guard;
    trm_mutex_t mutex;        // "BLOB space mutex"
    uint64_t tag_width;
    hash_table_t *tags;       // tag bytes -> dun_blob_record_t *, exactly the tags referenced now
    object_pool_t *free_records;
    uint64_t reference_total;
    uint64_t release_total;
    uint32_t tail_guard;
};

namespace {

// Half the uint32_t range: a count that reaches it is taken as a leak of locks or requests, long
// before it could wrap to 0.
constexpr uint32_t kBlobSpaceCountLimit = 0x7FFFFFFF;
// One below the largest uint32_t, so the count can reach this value but the increment can never
// wrap it to 0 and make a used tag look free.
constexpr uint32_t kBlobSpaceReferenceLimit = 0xFFFFFFFE;
// A Delete locker whose try of the tag lock failed waits this long at most before it tries
// again; the unlock or release that lets it go on wakes it sooner.
constexpr uint64_t kBlobSpaceDeleteRetryMs = 100;

void dun_blob_space_check(const dun_blob_space_t *space) {
    TRM_ASSERT(space != nullptr, "NULL BLOB space object.");
    TRM_ASSERT(space->head_guard == DUN_BLOB_SPACE_GUARD_HEAD, "BLOB space magic 1.");
    TRM_ASSERT(space->tail_guard == DUN_BLOB_SPACE_GUARD_TAIL, "BLOB space magic 2.");
}

void dun_blob_record_check(const dun_blob_record_t *record) {
    TRM_ASSERT(record != nullptr, "NULL BLOB record object.");
    TRM_ASSERT(record->head_guard == DUN_BLOB_RECORD_GUARD_HEAD, "BLOB record magic 1.");
    TRM_ASSERT(record->tail_guard == DUN_BLOB_RECORD_GUARD_TAIL, "BLOB record magic 2.");
}

// NULL when its condition or tag lock cannot be made.
dun_blob_record_t *dun_blob_record_make(dun_blob_space_t *space) {
    // Made with new, unlike the space itself, so that the atomic members are constructed; it has
    // to go by delete for the same reason.
    auto *record = new dun_blob_record;
    record->head_guard = DUN_BLOB_RECORD_GUARD_HEAD;
    record->references = 0;
    record->delete_requests = 0;
    record->lock_count = 0;
    record->change_counter = 0;
    record->tail_guard = DUN_BLOB_RECORD_GUARD_TAIL;
    // The condition is bound to the space mutex, which must be initialised before the first record
    // is made.
    if (!condition_try_initialise(&record->condition, &space->mutex)) {
        delete record;
        return nullptr;
    }
    if (!mutex_shared_initialise(&record->tag_lock, "BLOB tag shared mutex", TRM_MUTEX_LEVEL_ANY)) {
        condition_finalise(&record->condition);
        delete record;
        return nullptr;
    }
    return record;
}

void dun_blob_record_finalise(dun_blob_record_t *record) {
    dun_blob_record_check(record);
    mutex_shared_finalise(&record->tag_lock);
    condition_finalise(&record->condition);
    // The guards turn dead before the memory goes, so the live pattern is not left behind in a
    // freed record.
    record->tail_guard = DUN_BLOB_RECORD_DEAD_TAIL;
    record->head_guard = DUN_BLOB_RECORD_DEAD_HEAD;
    delete record;
}

// Frees the pooled records, the table and the space (no tag is referenced).
void dun_blob_space_free(dun_blob_space_t *space) {
    hash_table_destroy(space->tags);
    // Pooled records go before the mutex because their conditions are bound to it. A record still
    // in the table would not be reached by this loop, hence the demand for an empty table in
    // dun_blob_space_destroy.
    while (object_pool_count(space->free_records) > 0) {
        void *record = nullptr;
        object_pool_get_object(space->free_records, &record);
        dun_blob_record_finalise(static_cast<dun_blob_record_t *>(record));
    }
    object_pool_destroy(space->free_records);
    trm_mutex_finalise(&space->mutex);
    space->tail_guard = DUN_BLOB_SPACE_DEAD_TAIL;
    trm_mem_free(space);
}

// The record pointer a table entry holds; it follows the tag's bytes, so it may be unaligned.
dun_blob_record_t *dun_blob_space_record_at(const void *data) {
    dun_blob_record_t *record = nullptr;
    memcpy(&record, data, sizeof record);
    return record;
}

// Under the space mutex.
dun_blob_record_t *dun_blob_space_lookup(const dun_blob_space_t *space, const void *tag) {
    const void *slot = hash_table_find(space->tags, tag);
    return slot != nullptr ? dun_blob_space_record_at(slot) : nullptr;
}

// Under the space mutex: a Delete waiter of the tag may go on once every referencing holder
// has asked for Delete.
void dun_blob_space_wake_deleters(dun_blob_record_t *record) {
    const uint32_t deletes = record->delete_requests.load();
    // With 3 references and 2 Delete requests nobody is woken, since one holder may still read or
    // write; once that holder releases, it is 2 against 2 and the waiters go on. A broadcast is
    // needed because several Delete lockers can wait on the one condition, and each tests again
    // for itself.
    if (deletes > 0 && deletes >= record->references) condition_broadcast(&record->condition);
}

// The checks of a lock or try-lock, and the attempt counted.
void dun_blob_space_begin_lock(const dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                               dun_blob_lock_type_t type) {
    dun_blob_space_check(space);
    dun_blob_record_check(record);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    dun_blob_lock_type_check(type);
    // fetch_add gives the old value, so the 1 added makes it the count including this attempt. The
    // count rises before the tag lock is tried, so that dun_blob_space_release can catch a last
    // reference dropped while a thread is still waiting for the lock. The increment is part of the
    // assertion's condition, which must therefore be evaluated in every build.
    TRM_ASSERT(record->lock_count.fetch_add(1) + 1 < kBlobSpaceCountLimit, "Too many locks on blob tag.");
}

// Until the request is withdrawn or the lock released, it counts as one holder that no longer
// stands in the way of a Delete.
void dun_blob_space_count_delete(dun_blob_record_t *record) {
    TRM_ASSERT(record->delete_requests.fetch_add(1) + 1 < kBlobSpaceCountLimit, "Too many delete requests.");
}

// Releases the tag lock and the lock's counts, without waking Delete waiters.
void dun_blob_space_unlock_tag(dun_blob_record_t *record, dun_blob_lock_type_t type) {
    switch (type) {
    case DUN_BLOB_LOCK_READ: mutex_shared_unlock(&record->tag_lock, MUTEX_MODE_SHARED); break;
    case DUN_BLOB_LOCK_WRITE: mutex_shared_unlock(&record->tag_lock, MUTEX_MODE_EXCLUSIVE); break;
    case DUN_BLOB_LOCK_DELETE:
        mutex_shared_unlock(&record->tag_lock, MUTEX_MODE_EXCLUSIVE);
        // fetch_sub gives the value before the subtraction, so anything above 0 means that this
        // lock's own request was still counted.
        TRM_ASSERT(record->delete_requests.fetch_sub(1) > 0, "Delete reference becomes negative.");
        break;
    // DUN_BLOB_LOCK_UNLOCKED passes the type check but ends here, as there is nothing to unlock.
    default: TRM_FAIL("Can not unlock %d.", static_cast<int>(type)); return;
    }
    // Drops the count that dun_blob_space_begin_lock added, after the tag lock is free, so the
    // count never falls short of the locks held.
    TRM_ASSERT(record->lock_count.fetch_sub(1) > 0, "BLOB tag lock count under run.");
}

}  // namespace

// The table and the pool are both sized for `records`, and each record is made and pooled at once,
// so that taking a reference normally allocates no record.
dun_blob_space_t *dun_blob_space_create(uint64_t records, uint64_t tag_width) {
    TRM_ASSERT(tag_width <= DUN_BLOB_TAG_MAX_WIDTH, "BLOB tag width is too long.");
    auto *space = static_cast<dun_blob_space_t *>(trm_mem_alloc(sizeof(dun_blob_space_t)));
    space->head_guard = DUN_BLOB_SPACE_GUARD_HEAD;
    trm_mutex_initialise(&space->mutex, "BLOB space mutex", TRM_MUTEX_LEVEL_ANY);
    space->tag_width = tag_width;
    space->tags = hash_table_create(HASH_TABLE_LINEAR, records, tag_width, sizeof(dun_blob_record_t *));
    space->free_records = object_pool_create(records);
    space->reference_total = 0;
    space->release_total = 0;
    space->tail_guard = DUN_BLOB_SPACE_GUARD_TAIL;
    for (uint64_t i = 0; i < records; ++i) {
        dun_blob_record_t *record = dun_blob_record_make(space);
        if (record == nullptr) {
            // The records made so far are all in the pool and none is in the table, so the common
            // teardown releases exactly what exists.
            dun_blob_space_free(space);
            return nullptr;
        }
        object_pool_put_object(space->free_records, record);
    }
    return space;
}

// The caller must have stopped all use of the space: the table is counted without the mutex, and
// the mutex itself goes with the space.
void dun_blob_space_destroy(dun_blob_space_t *space) {
    dun_blob_space_check(space);
    const uint64_t referenced = hash_table_get_count(space->tags);
    TRM_ASSERT(referenced == 0, "Destroying BLOB space with %lu referenced records.", referenced);
    space->head_guard = DUN_BLOB_SPACE_DEAD_HEAD;
    dun_blob_space_free(space);
}

// Lookup and insertion happen in one hold of the mutex, so two threads that reference the same
// unused tag cannot each give it a record.
dun_blob_record_t *dun_blob_space_reference(dun_blob_space_t *space, const void *tag) {
    dun_blob_space_check(space);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    trm_mutex_lock(&space->mutex);
    dun_blob_record_t *record = dun_blob_space_lookup(space, tag);
    if (record != nullptr) {
        dun_blob_record_check(record);
        if (record->references >= kBlobSpaceReferenceLimit) {
            char text[DUN_BLOB_TAG_TEXT_SIZE];
            dun_bytes_to_ascii(tag, space->tag_width, text);
            TRM_FAIL("Too many references on BLOB tag %s.", text);
        }
        record->references++;
    } else {
        void *pooled = nullptr;
        if (object_pool_count(space->free_records) > 0) {
            object_pool_get_object(space->free_records, &pooled);
            record = static_cast<dun_blob_record_t *>(pooled);
        } else {
            // More tags are in use than records were made: make another (it joins the pool
            // when its tag is released).
            record = dun_blob_record_make(space);
            TRM_ASSERT(record != nullptr, "Unable to make a BLOB record.");
        }
        dun_blob_record_check(record);
        // A pooled record still carries the counters of its last tag. They are reset before the
        // table entry makes the record visible to others.
        record->references = 1;
        record->delete_requests = 0;
        record->change_counter = 0;
        record->lock_count = 0;
        // The entry's value is the pointer itself, hence the address of the local variable;
        // dun_blob_space_record_at copies the same bytes back out.
        hash_table_insert(space->tags, tag, &record);
    }
    space->reference_total++;
    trm_mutex_unlock(&space->mutex);
    return record;
}

// Must be paired with one dun_blob_space_reference, with the tag unlocked if this is the last
// reference. The record may serve another tag right after the return, so the caller must not touch
// it again without a new reference.
void dun_blob_space_release(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag) {
    dun_blob_space_check(space);
    dun_blob_record_check(record);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    trm_mutex_lock(&space->mutex);
    // Catches a record passed with the wrong tag, and a release after the tag has already left the
    // table.
    TRM_ASSERT(dun_blob_space_lookup(space, tag) == record, "BLOB record is not the record of its tag.");
    const uint32_t deletes = record->delete_requests.load();
    TRM_ASSERT(record->references > 0, "Referenced tag has 0 volatile reference count.");
    record->references--;
    if (record->references == 0) {
        TRM_ASSERT(record->lock_count.load() == 0, "BLOB tag became unreferenced, but still has locked/locking threads.");
        TRM_ASSERT(deletes == 0, "BLOB tag became unreferenced, with thread performing delete operation.");
        hash_table_remove(space->tags, tag);
        object_pool_put_object(space->free_records, record);
    }
    // One reference fewer may be what a Delete waiter lacks: 3 references with 2 requests become 2
    // and 2. After the last release `deletes` has been asserted to be 0, so a record just put in
    // the pool is not signalled.
    if (deletes > 0 && deletes >= record->references) condition_broadcast(&record->condition);
    space->release_total++;
    trm_mutex_unlock(&space->mutex);
}

// The result is used after the mutex is released, so it stays the tag's record only as long as
// somebody is known to hold a reference.
dun_blob_record_t *dun_blob_space_find(dun_blob_space_t *space, const void *tag) {
    dun_blob_space_check(space);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    trm_mutex_lock(&space->mutex);
    dun_blob_record_t *record = dun_blob_space_lookup(space, tag);
    trm_mutex_unlock(&space->mutex);
    return record;
}

void dun_blob_space_lock(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                         dun_blob_lock_type_t type) {
    dun_blob_space_begin_lock(space, record, tag, type);
    switch (type) {
    case DUN_BLOB_LOCK_READ: mutex_shared_lock(&record->tag_lock, MUTEX_MODE_SHARED); break;
    case DUN_BLOB_LOCK_WRITE: mutex_shared_lock(&record->tag_lock, MUTEX_MODE_EXCLUSIVE); break;
    case DUN_BLOB_LOCK_DELETE:
        // Asked for before the wait, so that holders who all want Delete count for each other.
        // With 2 references the first locker waits at 2 against 1; the second makes it 2 against 2
        // and gets the lock. After its unlock it is 2 against 1, and the first goes on when the
        // second releases its reference, at 1 against 1.
        dun_blob_space_count_delete(record);
        trm_mutex_lock(&space->mutex);
        for (;;) {
            while (record->references > record->delete_requests.load()) condition_wait(&record->condition);
            // Only tried, because a blocking lock here would keep the space mutex and stop
            // references and releases of every tag in the space. Both waits give the mutex up
            // while they sleep, and the reference test is repeated after a failed try since a new
            // holder may have come in between.
            if (mutex_shared_try_lock(&record->tag_lock, MUTEX_MODE_EXCLUSIVE)) break;
            // Only another Delete locker of the tag can hold it now: its unlock or release wakes
            // us, instead of this thread spinning on the try.
            condition_timed_wait(&record->condition, kBlobSpaceDeleteRetryMs);
        }
        trm_mutex_unlock(&space->mutex);
        break;
    default: TRM_FAIL("Invalid lock type %d.", static_cast<int>(type)); break;
    }
}

bool dun_blob_space_try_lock(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                             dun_blob_lock_type_t type) {
    dun_blob_space_begin_lock(space, record, tag, type);
    bool locked = false;
    switch (type) {
    case DUN_BLOB_LOCK_READ: locked = mutex_shared_try_lock(&record->tag_lock, MUTEX_MODE_SHARED); break;
    case DUN_BLOB_LOCK_WRITE: locked = mutex_shared_try_lock(&record->tag_lock, MUTEX_MODE_EXCLUSIVE); break;
    case DUN_BLOB_LOCK_DELETE:
        // The request is raised and, on failure, withdrawn in one hold of the mutex. Delete
        // waiters compare the counts under the same mutex, so they never act on a request that
        // came to nothing.
        trm_mutex_lock(&space->mutex);
        dun_blob_space_count_delete(record);
        // The request just counted is the caller's own: a sole holder has 1 against 1 and may try
        // the tag lock, while 2 references with no other request fail without touching it.
        locked = record->delete_requests.load() >= record->references &&
                 mutex_shared_try_lock(&record->tag_lock, MUTEX_MODE_EXCLUSIVE);
        if (!locked) record->delete_requests.fetch_sub(1);
        trm_mutex_unlock(&space->mutex);
        break;
    default: TRM_FAIL("Invalid lock type %d.", static_cast<int>(type)); break;
    }
    // A failed attempt takes back its count here; a successful one keeps it until the unlock.
    if (!locked) record->lock_count.fetch_sub(1);
    return locked;
}

void dun_blob_space_unlock(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                           dun_blob_lock_type_t type) {
    dun_blob_space_check(space);
    dun_blob_record_check(record);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    dun_blob_space_unlock_tag(record, type);
    // The tag lock is already free, but the wake needs the mutex. A Delete locker holds it from
    // its failed try until it sleeps, so the broadcast cannot fall in between and be missed. Read
    // and Write unlocks come this way too, as `references` may be read only under the mutex.
    trm_mutex_lock(&space->mutex);
    dun_blob_space_wake_deleters(record);
    trm_mutex_unlock(&space->mutex);
}

// The caller needs a reference on both tags for the whole call, since the old record is read once
// more after the new lock is taken.
void dun_blob_space_move_lock(dun_blob_space_t *space, dun_blob_record_t *old_record, const void *old_tag,
                              dun_blob_record_t *new_record, const void *new_tag, dun_blob_lock_type_t type) {
    dun_blob_space_check(space);
    dun_blob_record_check(old_record);
    dun_blob_record_check(new_record);
    TRM_ASSERT(old_tag != nullptr, "NULL old BLOB tag.");
    TRM_ASSERT(new_tag != nullptr, "NULL new BLOB tag.");
    // The old lock goes before the new one is waited for, so two threads moving between the same
    // tags in opposite directions cannot block each other. Between the two steps the caller holds
    // neither.
    dun_blob_space_unlock_tag(old_record, type);
    dun_blob_space_lock(space, new_record, new_tag, type);
    trm_mutex_lock(&space->mutex);
    dun_blob_space_wake_deleters(old_record);
    trm_mutex_unlock(&space->mutex);
}

// Gives the value after the bump, so that a writer can remember its own change. The counter wraps
// from 0xFFFFFFFF to 0, so values may be tested for being equal but not for which is later.
uint32_t dun_blob_space_bump_change_counter(dun_blob_record_t *record) {
    dun_blob_record_check(record);
    return record->change_counter.fetch_add(1) + 1;
}

uint32_t dun_blob_space_get_change_counter(dun_blob_record_t *record) {
    dun_blob_record_check(record);
    return record->change_counter.load();
}

// The mutex is held over all the output, so the totals and the list belong to one moment;
// references and releases wait meanwhile.
void dun_blob_space_dump(dun_blob_space_t *space, os_t *output) {
    dun_blob_space_check(space);
    trm_mutex_lock(&space->mutex);
    os_printf(output,
              "Total Volatile Reference Take Requests:  %lu\nTotal Volatile Referenced Drop Requests: %lu\n"
              "Current Number of Referenced Tags:       %lu\nCurrent Number of Free Records:          %lu\n",
              space->reference_total, space->release_total, hash_table_get_count(space->tags),
              object_pool_count(space->free_records));
    os_printf(output, "\nBLOB Space Referenced Tags: \n");
    uint64_t position = 0;
    hash_table_iterator_first(space->tags, &position);
    void *data = nullptr;
    while (const void *tag = hash_table_iterator_next(space->tags, &position, &data)) {
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        dun_bytes_to_ascii(tag, space->tag_width, text);
        os_printf(output, "Tag %s Volatile Reference Count: %10u\n", text,
                  dun_blob_space_record_at(data)->references);
    }
    os_printf(output, "\n");
    trm_mutex_unlock(&space->mutex);
}

const char *dun_blob_lock_type_name(dun_blob_lock_type_t type) {
    dun_blob_lock_type_check(type);
    // Indexed by the type's number, so the order must follow the enum from 0 to 3; the check above
    // keeps a stray value from reading past the end.
    static constexpr const char *kNames[] = {"Unlocked", "Read", "Write", "Delete"};
    return kNames[type];
}

// The unsigned comparison leaves 0 to 3. DUN_BLOB_LOCK_UNLOCKED passes, and the lock functions
// refuse it in their own switches.
void dun_blob_lock_type_check(dun_blob_lock_type_t type) {
    TRM_ASSERT(static_cast<uint32_t>(type) <= DUN_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.",
               static_cast<int>(type));
}

bool dun_blob_lock_type_is_locked(dun_blob_lock_type_t type) { return type != DUN_BLOB_LOCK_UNLOCKED; }

void dun_blob_space_assert_unlocked(dun_blob_space_t *, const void *) {}

void dun_blob_space_empty_callback(void *, void *) {}
