// dunmere/lib/dun_cluster_queue_private.h: the bookkeeping inside the cluster queue, kept apart
// from its threads and disk calls so that it can be tested on one thread. An entry is one
// pending or active operation on a range of clusters; a sub-queue (one for headers, one for
// bodies) counts its entries by state, holds their bytes, keeps them on lists and registers
// every cluster of every entry once, so that no two operations touch one cluster at a time.
// The caller holds the queue mutex around every call here.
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

enum : uint32_t {
    DUN_CLUSTER_QUEUE_INITIAL = 0,
    DUN_CLUSTER_QUEUE_READ_ACTIVE = 1,
    DUN_CLUSTER_QUEUE_READ_COMPLETE = 2,
    DUN_CLUSTER_QUEUE_WRITE_PENDING = 3,
    DUN_CLUSTER_QUEUE_WRITE_ACTIVE = 4,
    DUN_CLUSTER_QUEUE_WRITE_FAILED = 5,
    DUN_CLUSTER_QUEUE_WRITE_COMPLETE = 6,
};

// The stages of a write. Most writes have one: they are done once performed. A body written
// whole through a temporary file, and a truncation, have two, because each changes what the
// cluster's durable header can describe: the first (the temporary file written; nothing for a
// truncation) leaves the old body in place, and the entry then awaits a header of the cluster
// queued after it (a later stamp); once that header is durable the second stage (the temporary
// file put in place; the truncation) settles the body.
enum : uint32_t {
    DUN_CLUSTER_QUEUE_STAGE_WRITE = 0,
    DUN_CLUSTER_QUEUE_STAGE_AWAIT = 1,    // held: on the held list, performed by no thread
    DUN_CLUSTER_QUEUE_STAGE_SETTLE = 2,
};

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
    dun_cluster_queue_list_t *on = nullptr;          // the list it is on, or none
    dun_cluster_queue_list_t::iterator where{};      // its place on that list
    uint32_t head_guard = DUN_CLUSTER_QUEUE_ENTRY_GUARD_HEAD;
    uint32_t type = 0;
    uint32_t state = DUN_CLUSTER_QUEUE_INITIAL;
    errstack_t *error = nullptr;                     // only when failed
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t count = 0;
    uint64_t size = 0;                               // bytes it holds in the queue
    uint64_t new_length = 0;                         // truncation
    int64_t size_delta = 0;                          // change of the body's length on disk, summed over merges
    bool shrink = false;
    bool safe = false;
    uint32_t stage = DUN_CLUSTER_QUEUE_STAGE_WRITE;
    uint64_t stamp = 0;                              // when its last request was queued
    bool claimed = false;                            // awaiting: a header write that may settle it began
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

struct dun_cluster_queue_sub {
    uint32_t reads = 0;
    uint32_t pending = 0;
    uint32_t active = 0;
    uint32_t failed = 0;
    uint32_t held = 0;                               // writes awaiting a header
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
bool dun_cluster_queue_type_is_read(uint32_t type);
bool dun_cluster_queue_type_is_write(uint32_t type);
// Whether a request of the type may be merged into a pending entry of the entry type.
bool dun_cluster_queue_can_merge(uint32_t request_type, uint32_t entry_type);

dun_cluster_queue_entry_t *dun_cluster_queue_entry_create(uint32_t type, uint32_t first, uint32_t last,
                                                          uint64_t size);
void dun_cluster_queue_entry_check(const dun_cluster_queue_entry_t *entry);
// Drops a reference; the last one finalises the entry (only when read complete, failed or
// written), frees its body or header images, and frees it. True when it was freed.
bool dun_cluster_queue_entry_release(dun_cluster_queue_entry_t *entry);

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
// A read: state read active, on the read list, its one cluster registered.
void dun_cluster_queue_sub_add_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// A write: state write pending, at the tail of the pending list, every cluster of its range
// registered (a header write's clusters are its items, which must be there), its size added to
// the bytes.
void dun_cluster_queue_sub_add_write(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
void dun_cluster_queue_sub_complete_read(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
void dun_cluster_queue_sub_activate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// The end of an active write. A failure keeps the entry, its error, its bytes and its
// registrations; a success drops its clusters from the registry and returns its bytes, which
// the caller releases.
uint64_t dun_cluster_queue_sub_deactivate(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry,
                                          errstack_t *error);
// A failed entry goes back to the tail of the pending list, its error dropped.
void dun_cluster_queue_sub_retry(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// A write that must await a header: a new one (a truncation) registered straight onto the held
// list, or an active one whose first stage is done. Either way it holds no bytes there (the
// caller releases what an active one held): its body, kept for reads, is bounded by the
// clusters whose headers are on their way.
void dun_cluster_queue_sub_add_held(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
void dun_cluster_queue_sub_hold(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// An entry taken off the held, failed or pending list to the tail of the pending list, at the
// stage given (settle: its header is durable; write: a newer request replaced what it held).
void dun_cluster_queue_sub_requeue(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry, uint32_t stage);
// Drops a failed or held entry at shutdown: unregistered, off its list, its bytes returned.
uint64_t dun_cluster_queue_sub_discard(dun_cluster_queue_sub_t *sub, dun_cluster_queue_entry_t *entry);
// Every registered write of the sub-queue that can still go on by itself (neither a read nor
// held for a header) has failed, and there is one.
bool dun_cluster_queue_sub_all_failed(const dun_cluster_queue_sub_t *sub);
// Every write of both sub-queues has failed, and there is one: a caller waiting for room would
// wait for ever.
bool dun_cluster_queue_all_writes_failed(const dun_cluster_queue_sub_t *headers, const dun_cluster_queue_sub_t *bodies);

// Walks the waiters from the head after bytes were released: each waiter that fits beside the
// queue's bytes and the needs of those already woken in this walk is marked and removed; the
// walk stops at the first that does not fit. Returns how many were woken.
uint32_t dun_cluster_queue_wake_waiters(std::deque<dun_cluster_queue_waiter_t *> *waiters, uint64_t used,
                                        uint64_t limit);
