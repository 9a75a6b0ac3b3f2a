// dunmere/lib/dun_cluster_queue_private.h: the bookkeeping inside the cluster queue, kept apart
// from its threads and disk calls so that it can be tested on one thread. An entry is one
// pending or active operation on a range of clusters; a sub-queue (one for headers, one for
// bodies) counts its entries by state, holds their bytes, keeps them on lists and registers
// every cluster of every entry once, so that no two operations touch one cluster at a time.
// The caller holds the queue mutex around every call here.
//
// An entry is in one of the named states below, and its state alone says which list of its
// sub-queue it is on. Every change of state goes through one step of the sub-queue, which moves
// the entry onto its new state's list, counts it, and then checks that the entry's list, kind,
// size and registration and the sub-queue's counts agree with the state; a disagreement is a
// fault of this bookkeeping and ends the process (in every build: the check costs a few
// comparisons).
//
//   state           list     meaning
//   initial         -        just created
//   read active     reads    a read in progress on the caller's thread
//   read complete   -        finished read
//   write pending   pending  waiting for a thread to write it
//   write active    active   being written by a thread
//   write failed    errors   failed; kept with its error and its bytes until retried
//   write complete  -        finished write (or settled)
//   held            held     written aside, waiting for a header: a safe body write whose
//                            temporary file is written, or a truncation not yet made. The old
//                            body stays in place, since the cluster's durable header may still
//                            describe it; no thread runs it, and it holds no bytes
//   claimed         held     the same, while a header write queued after it (a later stamp) is
//                            under way: once that header is durable, it settles
//   settle pending  pending  its header is durable: waiting for a thread to put the temporary file
//                            in place, or to make the truncation
//   settle active   active   being settled by a thread
//   settle failed   errors   settling failed; kept with its error until retried
//   discarded       -        dropped at shutdown (failed, held or claimed)
//
// The roads of an entry (a failure leaves write failed or settle failed, whence a retry goes
// back to pending; shutdown discards what failed or waits for its header):
//
//   a read:              initial -> read active -> read complete
//   a write:             initial -> write pending -> write active -> write complete
//   a safe body write:   initial -> write pending -> write active -> held -> claimed
//                                -> settle pending -> settle active -> write complete
//   a truncation:        initial -> held -> claimed -> settle pending -> settle active -> write complete
//
// The steps (the functions below):
//
//   step           from                                           to
//   add_read       initial                                        read active
//   complete_read  read active                                    read complete
//   add_write      initial                                        write pending
//   add_held       initial (a truncation)                         held
//   activate       write pending / settle pending                 write active / settle active
//   deactivate     write active or settle active, done            write complete
//                  write active / settle active, failed           write failed / settle failed
//   hold           write active (a safe body write, done)         held
//   claim          held or claimed                                claimed
//   unclaim        held or claimed                                held
//   settle         claimed                                        settle pending
//   retry          write failed / settle failed                   write pending / settle pending
//   rewrite        held, claimed, settle pending, settle failed   write pending (a newer request
//                                                                 takes the place of what waited)
//   discard        write failed, settle failed, held, claimed     discarded (at shutdown)
//
// A request for a cluster that has an entry registered meets that entry: what follows is a table
// of the request (columns) against the entry's kind and state (rows). A header request meets only
// header entries, a body request only body entries.
// A body that waits for its header keeps the old body in place: reads and later writes go round
// it rather than wait for a header their own caller may only queue after them; but once a header
// write that can settle it has begun (claimed) or made it durable, what it wrote must stay as it is.
// A header image queued while an earlier body of the cluster waited in the queue, which a newer
// body then took the place of before it reached the file, names a body that never will: it is
// not written (the header of the newer body follows, and until then the durable header still
// names what the file holds).
//
//   wait    a conflict: the request waits for the entry to end (a failed one is retried first,
//           and met failed again it ends the request with its error)
//   join    the request merges into the entry (a read is answered from its pending body or
//           header; a failed entry is retried first)
//   skip    nothing to do: the entry owns what the request would touch
//   beside  a read of the body file beside a truncation that waits: the file still holds what the
//           truncation will cut, and the truncation leaves the bytes below its length alone
//   become  the truncation becomes a safe body write of the newer body, unless a read goes on
//           beside it (then: wait). The file keeps the bytes the durable header names, so the new
//           body is written whole beside them
//
//   entry                         | header read | header write
//   ------------------------------+-------------+-------------
//   read            read active   | wait        | wait
//   header write    write pending | join        | join
//                   write active  | wait        | wait
//                   write failed  | join        | join
//
//   entry                         | body read 1 | truncate | body write | shrink | temp delete
//   ------------------------------+-------------+----------+------------+--------+------------
//   read            read active   | wait        | wait     | wait       | wait   | wait
//   body write      write pending | join        | join 7   | join       | wait   | wait
//                   write active  | wait        | wait     | wait       | wait   | wait
//                   write failed  | join        | join 7   | join       | wait   | wait
//   safe body write write pending | join        | join     | join       | wait   | skip 2
//                   write active  | wait        | wait     | wait       | wait   | skip 2
//                   write failed  | join        | join     | join       | wait   | skip 2
//                   held          | join        | join 3   | join 3     | skip 4 | skip 2
//                   claimed       | join        | wait 5   | wait 5     | skip 4 | skip 2
//                   settle pending| join        | wait     | wait       | wait   | skip 2
//                   settle active | wait        | wait     | wait       | wait   | skip 2
//                   settle failed | join        | wait     | wait       | wait   | skip 2
//   truncation      held          | beside      | join 6   | become     | skip 4 | skip 2
//                   claimed       | beside      | join 6   | become     | skip 4 | skip 2
//                   settle pending| beside      | wait     | become     | wait   | skip 2
//                   settle active | wait        | wait     | wait       | wait   | skip 2
//                   settle failed | beside      | wait     | become     | wait   | skip 2
//   shrink or       write pending | wait        | wait     | wait       | wait   | wait
//   temp delete     write active  | wait        | wait     | wait       | wait   | wait
//                   write failed  | wait        | wait     | wait       | wait   | wait
//
//   1 a body read or a random read.
//   2 a temporary file on its way belongs to its write.
//   3 the held write starts again with the newer body, or writes less: it becomes write pending.
//   4 settling puts a file of the body's length in place, or cuts the file: nothing beyond the
//     body is left to release.
//   5 the header under way describes what the held write wrote: it settles that first.
//   6 the truncation waits on for the header of the shorter body: a claimed one is held again.
//   7 a body write that a truncation leaves shorter than the body on disk before it is written
//     aside: in place, it would cut the file before the header of the shorter body is durable.
#pragma once
#include <stdint.h>

#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "lib_trelmoor_c/errstack.h"

enum : uint32_t {
    DUN_CLUSTER_QUEUE_BODY_READ = 0,
    DUN_CLUSTER_QUEUE_HEADER_READ = 1,
    DUN_CLUSTER_QUEUE_BODY_RANDOM = 2,
    DUN_CLUSTER_QUEUE_BODY_TRUNCATE = 3,
    DUN_CLUSTER_QUEUE_HEADER_WRITE = 4,
    DUN_CLUSTER_QUEUE_BODY_WRITE = 5,
    DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC = 6,
    DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE = 7,
};

// The states of the table above; the first seven are the queue's own from the start.
enum dun_cluster_queue_state : uint32_t {
    DUN_CLUSTER_QUEUE_INITIAL = 0,
    DUN_CLUSTER_QUEUE_READ_ACTIVE = 1,
    DUN_CLUSTER_QUEUE_READ_COMPLETE = 2,
    DUN_CLUSTER_QUEUE_WRITE_PENDING = 3,
    DUN_CLUSTER_QUEUE_WRITE_ACTIVE = 4,
    DUN_CLUSTER_QUEUE_WRITE_FAILED = 5,
    DUN_CLUSTER_QUEUE_WRITE_COMPLETE = 6,
    DUN_CLUSTER_QUEUE_HELD = 7,
    DUN_CLUSTER_QUEUE_CLAIMED = 8,
    DUN_CLUSTER_QUEUE_SETTLE_PENDING = 9,
    DUN_CLUSTER_QUEUE_SETTLE_ACTIVE = 10,
    DUN_CLUSTER_QUEUE_SETTLE_FAILED = 11,
    DUN_CLUSTER_QUEUE_DISCARDED = 12,
    DUN_CLUSTER_QUEUE_STATES = 13,
};

// The kinds of entry the table tells apart.
enum dun_cluster_queue_kind : uint32_t {
    DUN_CLUSTER_QUEUE_KIND_READ = 0,              // any read
    DUN_CLUSTER_QUEUE_KIND_HEADER_WRITE = 1,
    DUN_CLUSTER_QUEUE_KIND_BODY_WRITE = 2,        // written in place
    DUN_CLUSTER_QUEUE_KIND_SAFE_BODY_WRITE = 3,   // written whole through a temporary file
    DUN_CLUSTER_QUEUE_KIND_TRUNCATION = 4,
    DUN_CLUSTER_QUEUE_KIND_SHRINK_OR_DELETE = 5,  // an allocation release or a temporary delete
    DUN_CLUSTER_QUEUE_KINDS = 6,
};

// What a request does with the entry registered for its cluster (the table above).
enum class dun_cluster_queue_meet : uint8_t { never, wait, join, skip, beside, become };

enum : uint32_t {
    DUN_CLUSTER_QUEUE_ENTRY_GUARD_HEAD = 0xdfe6c924,
    DUN_CLUSTER_QUEUE_ENTRY_GUARD_TAIL = 0xef3c9212,
    DUN_CLUSTER_QUEUE_ENTRY_DEAD_HEAD = 0x201936db,
    DUN_CLUSTER_QUEUE_ENTRY_DEAD_TAIL = 0x10c36ded,
};

struct dun_cluster_queue_entry;
typedef std::list<dun_cluster_queue_entry *> dun_cluster_queue_list_t;
typedef struct dun_cluster_body dun_cluster_body_t;

// One cluster of a header write: its number and its serialised header (an entry image from the
// header log's serialiser, owned; freed with trm_mem_free).
struct dun_cluster_queue_header_item {
    uint32_t cluster;
    uint8_t *image;
    uint64_t stamp;   // when the image was queued
};

struct dun_cluster_queue_entry {
    dun_cluster_queue_list_t *on = nullptr;          // the list its state puts it on, or none
    dun_cluster_queue_list_t::iterator where{};      // its place on that list
    uint32_t head_guard = DUN_CLUSTER_QUEUE_ENTRY_GUARD_HEAD;
    uint32_t type = 0;
    dun_cluster_queue_state state = DUN_CLUSTER_QUEUE_INITIAL;
    errstack_t *error = nullptr;                     // only when failed
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t count = 0;
    uint64_t size = 0;                               // bytes it holds in the queue
    uint64_t new_length = 0;                         // truncation
    int64_t size_delta = 0;                          // change of the body's length on disk, summed over merges
    bool shrink = false;
    bool safe = false;
    uint64_t stamp = 0;                              // when its last request was queued
    // Body writes: when the oldest request was queued whose body it holds in place of one the
    // body file never got (an earlier body it took the place of): a header image queued after
    // it and before its last request may name that lost body.
    uint64_t since = 0;
    uint32_t readers = 0;                            // truncation: reads of the file going on beside it
    dun_cluster_body_t *body = nullptr;              // body writes: owned
    std::vector<dun_cluster_queue_header_item> items;   // header writes: item i is registered with index i
    uint32_t references = 1;
    uint32_t tail_guard = DUN_CLUSTER_QUEUE_ENTRY_GUARD_TAIL;
};
typedef struct dun_cluster_queue_entry dun_cluster_queue_entry_t;

struct dun_cluster_queue_registration {
    uint32_t item;                                   // header item index; 0 for other entries
    dun_cluster_queue_entry_t *entry;
};

// The counts follow the lists: reads the read list, pending the pending list (write pending and
// settle pending), active the active list, failed the error list, held the held list (held and
// claimed).
struct dun_cluster_queue_sub {
    uint32_t reads = 0;
    uint32_t pending = 0;
    uint32_t active = 0;
    uint32_t failed = 0;
    uint32_t held = 0;
    uint32_t total = 0;
    uint64_t bytes = 0;
    dun_cluster_queue_list_t pending_list;
    dun_cluster_queue_list_t active_list;
    dun_cluster_queue_list_t error_list;
    dun_cluster_queue_list_t read_list;
    dun_cluster_queue_list_t held_list;
    std::unordered_map<uint32_t, dun_cluster_queue_registration> registry;
};
typedef struct dun_cluster_queue_sub dun_cluster_queue_sub_t;

// A caller waiting for room: the bytes it needs; woken is set when the walk lets it in.
struct dun_cluster_queue_waiter {
    uint64_t need = 0;
    bool woken = false;
    void *condition = nullptr;   // the waiter's own condition_t, bound to the queue mutex
};
typedef struct dun_cluster_queue_waiter dun_cluster_queue_waiter_t;

const char *dun_cluster_queue_type_name(uint32_t type);
const char *dun_cluster_queue_state_name(uint32_t state);
const char *dun_cluster_queue_kind_name(uint32_t kind);
bool dun_cluster_queue_type_is_read(uint32_t type);
bool dun_cluster_queue_type_is_write(uint32_t type);
// Write failed or settle failed.
bool dun_cluster_queue_state_failed(dun_cluster_queue_state state);
// Held or claimed: waiting for a header.
bool dun_cluster_queue_state_awaits(dun_cluster_queue_state state);
// Settle pending, active or failed: what a thread does next is to settle it.
bool dun_cluster_queue_state_settles(dun_cluster_queue_state state);
dun_cluster_queue_kind dun_cluster_queue_kind_of(const dun_cluster_queue_entry_t *entry);
// The table's cell for a request of the type meeting the entry (a table row its kind and state
// have; the entry's readers turn `become` into `wait`).
dun_cluster_queue_meet dun_cluster_queue_meeting(uint32_t request_type, const dun_cluster_queue_entry_t *entry);
const char *dun_cluster_queue_meet_name(dun_cluster_queue_meet meet);

dun_cluster_queue_entry_t *dun_cluster_queue_entry_create(uint32_t type, uint32_t first, uint32_t last,
                                                          uint64_t size);
void dun_cluster_queue_entry_check(const dun_cluster_queue_entry_t *entry);
// Drops a reference; the last one finalises the entry (only when read complete, written or
// discarded), frees its body or header images, and frees it. True when it was freed.
bool dun_cluster_queue_entry_release(dun_cluster_queue_entry_t *entry);

// Why the entry, as a member of the sub-queue, disagrees with its state (its list, kind, size,
// registration, the sub-queue's counts); NULL when they agree.
const char *dun_cluster_queue_sub_disagreement(const dun_cluster_queue_sub_t *sub,
                                               const dun_cluster_queue_entry_t *entry);
void dun_cluster_queue_sub_check(const dun_cluster_queue_sub_t *sub);
void dun_cluster_queue_sub_register(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint32_t cluster,
                                    uint32_t item);
const dun_cluster_queue_registration *dun_cluster_queue_sub_lookup(const dun_cluster_queue_sub_t *sub,
                                                                  uint32_t cluster);
// Adds a cluster to a header write (pending or failed): a new item of `size` bytes, the range
// widened to take it in, the cluster registered with the item's index. Returns the item index.
uint32_t dun_cluster_queue_sub_add_header_item(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                               uint32_t cluster, uint8_t *image, uint64_t size, uint64_t stamp);
// Sets a registered entry's size, keeping the sub-queue's bytes in step; returns the change.
int64_t dun_cluster_queue_sub_resize(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint64_t size);

// The steps. Each asserts the state it starts from.
// initial -> read active: its one cluster registered.
void dun_cluster_queue_sub_add_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// read active -> read complete: unregistered.
void dun_cluster_queue_sub_complete_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// initial -> write pending, at the tail of the pending list: every cluster of its range
// registered (a header write's clusters are its items, which must be there), its size added to
// the bytes.
void dun_cluster_queue_sub_add_write(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// initial -> held: a truncation, registered; it holds no bytes.
void dun_cluster_queue_sub_add_held(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// write pending -> write active; settle pending -> settle active.
void dun_cluster_queue_sub_activate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// The end of an active write or settle. A failure (write failed, settle failed) keeps the entry,
// its error, its bytes and its registrations; a success (write complete) drops its clusters from
// the registry and returns its bytes, which the caller releases.
uint64_t dun_cluster_queue_sub_deactivate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                          errstack_t *error);
// write active -> held: a safe body write whose temporary file is written. Its bytes leave the
// sub-queue (the caller releases what it held): its body, kept for reads, is bounded by the
// clusters whose headers are on their way.
void dun_cluster_queue_sub_hold(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// held -> claimed (claimed stays claimed).
void dun_cluster_queue_sub_claim(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// claimed -> held (held stays held).
void dun_cluster_queue_sub_unclaim(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// claimed -> settle pending, at the tail of the pending list: its header is durable.
void dun_cluster_queue_sub_settle(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// write failed -> write pending; settle failed -> settle pending: at the tail of the pending
// list, its error dropped.
void dun_cluster_queue_sub_retry(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// held, claimed, settle pending or settle failed -> write pending, at the tail of the pending
// list, its error dropped: a newer request replaced what it held.
void dun_cluster_queue_sub_rewrite(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// write failed, settle failed, held or claimed -> discarded, at shutdown: unregistered, off its
// list, its bytes returned.
uint64_t dun_cluster_queue_sub_discard(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);

// Every registered write of the sub-queue that can still go on by itself (neither a read nor
// waiting for a header) has failed, and there is one.
bool dun_cluster_queue_sub_all_failed(const dun_cluster_queue_sub_t *sub);
// Every write of both sub-queues has failed, and there is one: a caller waiting for room would
// wait for ever.
bool dun_cluster_queue_all_writes_failed(const dun_cluster_queue_sub_t *headers, const dun_cluster_queue_sub_t *bodies);

typedef struct dun_cluster_queue dun_cluster_queue_t;
// The kind and state of the entry registered for the cluster in the header or the body
// sub-queue, under the queue's mutex; false when none is (for tests).
bool dun_cluster_queue_look(dun_cluster_queue_t *queue, bool header, uint32_t cluster, dun_cluster_queue_kind *kind,
                            dun_cluster_queue_state *state);

// Walks the waiters from the head after bytes were released: each waiter that fits beside the
// queue's bytes and the needs of those already woken in this walk is marked and removed; the
// walk stops at the first that does not fit. Returns how many were woken.
uint32_t dun_cluster_queue_wake_waiters(std::deque<dun_cluster_queue_waiter_t *> *waiters, uint64_t used,
                                        uint64_t limit);
