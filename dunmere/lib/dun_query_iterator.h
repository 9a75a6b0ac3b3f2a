// dunmere/lib/dun_query_iterator.h: lists the BLOBs of a store with their main attributes, one
// tag at a time in tag order. The local iterator walks a local pool's BLOB tree; the handle
// iterator does the same through a session handle, and on a remote one fetches the attributes
// in batches of DUN_QUERY_ITERATOR_BATCH with QueryAllBLOBs (dun_trans_query_all.h).
//
// Every next call fills the same outputs: the tag (a rope, emptied at the end of the listing),
// the summed reference count, the length, the flags, the unique, lowest and highest cluster
// numbers and the first instance's data position (all ones at the end or when unknown).
//
// The local iterator keeps its tag iterator from creation to destruction and takes the pool's
// access lock only inside each next call. A tag deleted since the walk passed it is skipped.
#pragma once
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_blob_attr.h"
#include "dunmere/lib/dun_trans_query.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_query_iterator dun_query_iterator_t;
typedef struct dun_handle_query_iterator dun_handle_query_iterator_t;

enum : uint32_t {
    DUN_QUERY_ITERATOR_GUARD_HEAD = 0xACD0C294,
    DUN_QUERY_ITERATOR_GUARD_TAIL = 0xE841FFA1,
    DUN_QUERY_ITERATOR_DEAD_HEAD = 0x17BE005E,
    DUN_QUERY_ITERATOR_DEAD_TAIL = 0x532F3D6B,
    DUN_HANDLE_QUERY_ITERATOR_GUARD_HEAD = 0xDADF45CC,
    DUN_HANDLE_QUERY_ITERATOR_GUARD_TAIL = 0xC129ED26,
    DUN_HANDLE_QUERY_ITERATOR_DEAD_HEAD = 0x3ED612D9,
    DUN_HANDLE_QUERY_ITERATOR_DEAD_TAIL = 0x2520BA33,
    DUN_QUERY_ITERATOR_BATCH = 1024,   // records a remote iterator asks for at once
};

// One listed BLOB: its tag (empty at the end of the listing) and QueryBLOB's figures, whose
// address is the first instance's data position.
typedef struct dun_query_entry {
    std::string tag;
    dun_query_blob_result_t figures;
} dun_query_entry_t;

// The end of a listing: empty tag, zeros, address all ones.
void dun_query_entry_clear(dun_query_entry_t *entry);

// Over a local transaction. create_all counts one "query all" operation; create_from starts at
// `start_tag` (the pool's tag width) without counting.
dun_query_iterator_t *dun_query_iterator_create_all(dun_transaction_t *transaction, log_t *log);
dun_query_iterator_t *dun_query_iterator_create_from(dun_transaction_t *transaction, log_t *log,
                                                     const void *start_tag);
errstack_t *dun_query_iterator_next(dun_query_iterator_t *iterator, log_t *log, dun_query_entry_t *entry);
void dun_query_iterator_destroy(dun_query_iterator_t *iterator);

// Over a session handle (local or remote). `start_tag` has `start_length` bytes.
dun_handle_query_iterator_t *dun_handle_query_iterator_create_all(dun_session_handle_t *session, log_t *log);
dun_handle_query_iterator_t *dun_handle_query_iterator_create_from(dun_session_handle_t *session, log_t *log,
                                                                   const void *start_tag, uint64_t start_length);
// The records a remote iterator asks for at once, from its next fetch on (at least 2: a batch
// starts with the tag the previous one ended with). A caller that lists little asks for less.
void dun_handle_query_iterator_set_batch(dun_handle_query_iterator_t *iterator, uint32_t batch);
// Code 10017 when the process is terminating.
errstack_t *dun_handle_query_iterator_next(dun_handle_query_iterator_t *iterator, log_t *log,
                                           dun_query_entry_t *entry);
void dun_handle_query_iterator_destroy(dun_handle_query_iterator_t *iterator);
void dun_handle_query_iterator_check(const dun_handle_query_iterator_t *iterator);
