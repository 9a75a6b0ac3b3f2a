// dunmere/lib/dun_blob_space.h: a pool's BLOB space: which BLOB tags some BLOB object or
// iterator uses at this moment, with each tag's lock and change counter. A holder takes a
// volatile (memory-only) reference on a tag before it uses the tag and drops it afterwards, and
// locks the tag for reading, writing or deleting in between. A Delete lock is exclusive and is
// granted only once every holder of a reference on the tag has asked for Delete too.
//
// The space mutex, "BLOB space mutex", guards the table of tags in use, the free records, the
// reference counts and the totals; Delete lockers wait on their record's condition under it.
// The tag lock itself is taken without the space mutex (the Delete path only tries it while
// holding the mutex). Lock counts, delete requests and change counters are atomic. Callers take
// a tag lock that may block outside their own object's mutex, and never while holding a BLOB
// sub-tree's mutex.
//
// Tags are the space's tag width of bytes.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct os os_t;
typedef struct dun_blob_space dun_blob_space_t;
typedef struct dun_blob_record dun_blob_record_t;

enum : uint32_t {
    DUN_BLOB_SPACE_GUARD_HEAD = 0xFCC0D7AE,
    DUN_BLOB_SPACE_GUARD_TAIL = 0xA922DC40,
    DUN_BLOB_SPACE_DEAD_HEAD = 0x033F2851,
    DUN_BLOB_SPACE_DEAD_TAIL = 0x56DD23BF,
    DUN_BLOB_RECORD_GUARD_HEAD = 0xCE33B766,
    DUN_BLOB_RECORD_GUARD_TAIL = 0x80F03EEA,
    DUN_BLOB_RECORD_DEAD_HEAD = 0x31CC4899,
    DUN_BLOB_RECORD_DEAD_TAIL = 0x7F0FC115,
};

// A fixed underlying type: a stray value from a caller reaches the type check instead of being
// undefined.
typedef enum dun_blob_lock_type : uint32_t {
    DUN_BLOB_LOCK_UNLOCKED = 0,
    DUN_BLOB_LOCK_READ = 1,     // shared
    DUN_BLOB_LOCK_WRITE = 2,    // exclusive
    DUN_BLOB_LOCK_DELETE = 3,   // exclusive, once every referencing holder asked for Delete
} dun_blob_lock_type_t;

// Makes `records` records up front. When more tags than that are in use at once, the space
// makes further records as needed (they stay for reuse). NULL when a tag lock cannot be made.
// A tag width above 32 is a programming error.
dun_blob_space_t *dun_blob_space_create(uint64_t records, uint64_t tag_width);
// No tag may be referenced any more.
void dun_blob_space_destroy(dun_blob_space_t *space);

// Takes a volatile reference on the tag; the record carries the tag's lock and change counter
// until the last reference is released. A tag newly in use starts with change counter 0.
dun_blob_record_t *dun_blob_space_reference(dun_blob_space_t *space, const void *tag);
// Drops a reference. The last one must not leave the tag locked or a Delete asked for.
void dun_blob_space_release(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag);
// The tag's record, or NULL when it is not in use; takes no reference.
dun_blob_record_t *dun_blob_space_find(dun_blob_space_t *space, const void *tag);

// Waits for the lock. The caller holds a reference on the tag.
void dun_blob_space_lock(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                         dun_blob_lock_type_t type);
// The lock at once, or false (a failed Delete try leaves no request behind).
bool dun_blob_space_try_lock(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                             dun_blob_lock_type_t type);
void dun_blob_space_unlock(dun_blob_space_t *space, dun_blob_record_t *record, const void *tag,
                           dun_blob_lock_type_t type);
// Unlocks the old tag, locks the new one in the same type, then lets a Delete waiter of the old
// tag go on if it may now.
void dun_blob_space_move_lock(dun_blob_space_t *space, dun_blob_record_t *old_record, const void *old_tag,
                              dun_blob_record_t *new_record, const void *new_tag, dun_blob_lock_type_t type);

// The change counter: bumped by every write of the tag's BLOB through a BLOB object, which
// keeps the value and reloads itself when it later finds another.
uint32_t dun_blob_space_bump_change_counter(dun_blob_record_t *record);
uint32_t dun_blob_space_get_change_counter(dun_blob_record_t *record);

// The totals, the tags in use and free records, and each tag in use with its reference count.
void dun_blob_space_dump(dun_blob_space_t *space, os_t *output);

const char *dun_blob_lock_type_name(dun_blob_lock_type_t type);
void dun_blob_lock_type_check(dun_blob_lock_type_t type);
bool dun_blob_lock_type_is_locked(dun_blob_lock_type_t type);

// A debug hook that checks nothing in this build.
void dun_blob_space_assert_unlocked(dun_blob_space_t *space, const void *tag);
// A work-queue merge callback that does nothing (for jobs that have nothing to merge).
void dun_blob_space_empty_callback(void *existing, void *incoming);
