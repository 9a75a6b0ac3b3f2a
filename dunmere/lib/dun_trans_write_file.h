// dunmere/lib/dun_trans_write_file.h: WriteFile, both halves, and the transfer statistics the
// file copies report. The client writes a file into the server's file area (FileWriteRoot) in
// blocks, each announced by a command byte on channel 5; the server acknowledges each block
// with the running byte total on channel 2 and can be asked to synchronise the file once the
// blocks announced before that request are written.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_write_file.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_client dun_client_t;

enum : uint32_t {
    DUN_TRANS_WRITE_FILE_GUARD_HEAD = 0xD16252B1,
    DUN_TRANS_WRITE_FILE_GUARD_TAIL = 0xE342B253,
    DUN_TRANS_WRITE_FILE_DEAD_HEAD = 0x2E9DAD4E,
    DUN_TRANS_WRITE_FILE_DEAD_TAIL = 0x1CBD4DAC,
    DUN_WRITE_FILE_STAT_GUARD_HEAD = 0x8C76CD70,
    DUN_WRITE_FILE_STAT_GUARD_TAIL = 0x8D951CB4,
    DUN_WRITE_FILE_STAT_DEAD_HEAD = 0x7389328F,
    DUN_WRITE_FILE_STAT_DEAD_TAIL = 0x726AE34B,
};

enum : uint8_t {
    DUN_WRITE_FILE_BLOCK = 1,   // one data block follows on channels 6 and 7
    DUN_WRITE_FILE_ABORT = 2,
    DUN_WRITE_FILE_SYNC = 3,    // synchronise once the blocks announced before it are written
};

// Blocks travel in pieces of this size, or the next multiple of the block size.
constexpr uint64_t DUN_WRITE_FILE_CHUNK = 1 << 20;

typedef struct dun_trans_write_file {
    uint32_t head_guard;
    transaction_t *transaction;
    bool closed;                 // the server's answer has been read
    uint64_t acknowledged;       // the last running total the server sent
    errstack_t *error;           // the server's answer, kept for close
    uint32_t tail_guard;
} dun_trans_write_file_t;

// Client half. Open writes the request (channels 0 to 4) from the target's name, offset,
// direct flag and block size.
errstack_t *dun_trans_write_file_open(dun_client_t *client, const dun_replicate_file_t *target,
                                      dun_trans_write_file_t **out);
// One block: its byte count, its bytes and the command announcing it.
errstack_t *dun_trans_write_file_send(dun_trans_write_file_t *record, const void *data, uint64_t n);
// A command byte (1, 2 or 3).
errstack_t *dun_trans_write_file_command(dun_trans_write_file_t *record, uint8_t command);
// Takes in what the server sent without waiting; *acknowledged is the last running total.
errstack_t *dun_trans_write_file_poll(dun_trans_write_file_t *record, uint64_t *acknowledged);
// Ends the transaction (unless the server has) and returns the server's answer.
errstack_t *dun_trans_write_file_close(dun_trans_write_file_t *record);
// Command 3, then close.
errstack_t *dun_trans_write_file_finish(dun_trans_write_file_t *record);
// Command 2, then close.
errstack_t *dun_trans_write_file_abort(dun_trans_write_file_t *record);
// The record must be closed.
void dun_trans_write_file_destroy(dun_trans_write_file_t *record);
void dun_trans_write_file_check(const dun_trans_write_file_t *record);

// Server half: the file written below `root` (the virtual server's FileWriteRoot, NULL when
// it has none). `compression` is the connection's selected compression (0 none). 0 after a
// written file, 2 otherwise (the connection is dropped).
int dun_trans_write_file_server(transaction_t *transaction, log_t *log, const rope_t *root, int32_t compression);

// Tests: called with the running total when the server synchronises a file.
void dun_trans_write_file_set_sync_probe(void (*probe)(uint64_t written));

// Transfer figures of one copy: the connection's byte counters since creation and the data
// bytes the copy moved.
typedef struct dun_write_file_stat {
    uint32_t head_guard;
    transaction_t *transaction;
    uint64_t received_base;
    uint64_t sent_base;
    uint64_t data_bytes;
    uint32_t tail_guard;
} dun_write_file_stat_t;

errstack_t *dun_write_file_stat_create(transaction_t *transaction, dun_write_file_stat_t **out);
void dun_write_file_stat_destroy(dun_write_file_stat_t *stat);
// "Start Time" and the live values "File actual Rx (bytes)", "File actual Tx (bytes)" and
// "File pre-dedup Tx (bytes)".
errstack_t *dun_write_file_stat_observe(dun_write_file_stat_t *stat, trm_observe_t *observer);
errstack_t *dun_write_file_stat_update(dun_write_file_stat_t *stat, trm_observe_t *observer);
errstack_t *dun_write_file_stat_unobserve(dun_write_file_stat_t *stat, trm_observe_t *observer);
