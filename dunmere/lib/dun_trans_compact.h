// dunmere/lib/dun_trans_compact.h: the Compact and defrag transactions, both halves.
//
// Compact is a conversation. Request: channel 1 the options text ("" or "K"), written and
// ended first, then channel 0 "Compact". The client then sends one-byte control codes on
// channel 2: "S" start or resume, "P" pause, "T" statistics. The server answers "S" and "P" with
// the same status byte on channel 0 (a finished compaction also sends "P") and "T" with three
// big-endian u64 values on channels 3, 4 and 5 (compactions performed, clusters remaining,
// bytes reclaimed). A batch in progress is never interrupted: control codes are served between
// batches. The conversation ends with the client's end of transaction (or an error on the
// server); the server's error then comes on channels 1 (code) and 2 (serialised stack).
//
// defrag: channel 0 "defrag", channel 1 the BLOB sub-tree number (u32 big-endian); the reply
// is one byte-value error record on channel 0, none meaning success.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_compact.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_session_handle dun_session_handle_t;

typedef struct dun_trans_compact dun_trans_compact_t;

enum : uint32_t {
    DUN_TRANS_COMPACT_GUARD_HEAD = 0xDFC22BDB,
    DUN_TRANS_COMPACT_GUARD_TAIL = 0xEEC0CB9F,
    DUN_TRANS_COMPACT_DEAD_HEAD = 0x203DD424,
    DUN_TRANS_COMPACT_DEAD_TAIL = 0x113F3460,
};

// The transaction observation each status byte the server sends sets.
#define DUN_TRANS_COMPACT_STATUS_OBSERVATION "Compact Status"

// Client half. Every call that fails on the transport marks the record closed (10021).
errstack_t *dun_trans_compact_open(transaction_t *transaction, uint32_t flags, dun_trans_compact_t **out);
// Sends "S", "P" or "T" and waits until the server has answered on channel 0.
errstack_t *dun_trans_compact_command(dun_trans_compact_t *record, uint8_t code);
errstack_t *dun_trans_compact_start(dun_trans_compact_t *record);
errstack_t *dun_trans_compact_pause(dun_trans_compact_t *record);
// Takes in what has arrived; the last status byte counts. *running: no error and status "S".
// An unknown status byte ends the transaction with code -1.
errstack_t *dun_trans_compact_poll(dun_trans_compact_t *record, bool *running);
errstack_t *dun_trans_compact_get_stat(dun_trans_compact_t *record, dun_compact_stat_t *stat);
// Ends the transaction and returns the server's error.
errstack_t *dun_trans_compact_close(dun_trans_compact_t *record);
bool dun_trans_compact_is_closed(const dun_trans_compact_t *record);
// The last status byte seen ("P" until the server sent one).
uint8_t dun_trans_compact_get_status(const dun_trans_compact_t *record);
void dun_trans_compact_destroy(dun_trans_compact_t *record);
// The whole remote compaction, polling every 500 ms; a process termination sets *cancelled.
errstack_t *dun_trans_compact_run(transaction_t *transaction, bool *cancelled);

// Server half on the connection's session handle (local). 0, or 2 when the connection failed.
int dun_trans_compact_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
// The conversation itself on a local session: returns the compaction's error, a refused
// control code (-1), the termination (10017) or a transport failure.
errstack_t *dun_trans_compact_serve(transaction_t *transaction, dun_session_handle_t *session, uint32_t flags,
                                    log_t *log);

// How long a paused server waits for input at a time before it looks at the process's and the
// connection's termination again (tests shorten it).
void dun_trans_compact_set_pause_wait(int64_t microseconds);

// defrag, both halves. The client returns the transport error, else the server's.
errstack_t *dun_trans_defrag(transaction_t *transaction, uint32_t sub_tree);
// 0, or 2 when the request was malformed or the connection failed.
int dun_trans_defrag_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
