// dunmere/lib/dun_trans.h: the conventions every store transaction follows on top of the
// foundation's transactions (lib_trelmoor_c/transact.h), and the small encoders and decoders
// they share.
//
// A transaction names itself by a keyword on channel 0 (text, no terminator) and carries one
// request field a channel. The server ends nearly every transaction with a reply error
// record on two channels: the code channel (exactly 4 bytes, a big-endian code, 0 for
// success) and the text channel (the error stack in layout 2, empty on success). Longer
// exchanges embed byte-value error records in one channel instead: a big-endian length,
// code and, for a non-zero code, text length and text.
//
// Client halves run their exchange in an exception frame: the raising transaction calls
// raise tr_error on a failed send or receive, and the client half then returns the error it
// had already found or dun_trans_exception_error. Every failure of the layer, and every
// record from the peer that breaks these layouts, reaches the caller as error 10021 (the
// connection is lost and must be dropped); nothing a peer sends ends the process.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_types.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;

enum {
    DUN_TRANS_PARAMETERS_SIZE = 256,         // the session parameter text and its terminator
    DUN_TRANS_OPERATION_STATISTICS_SIZE = 25,   // three counters and the valid byte
};

// Which side applies the session parameters it received.
typedef enum dun_trans_side {
    DUN_TRANS_SIDE_CLIENT = 0,   // the server's answer
    DUN_TRANS_SIDE_SERVER = 1,   // the client's request
} dun_trans_side_t;

// Reply error records (server halves send, client halves receive). Sending raises on a
// failure of the layer; receiving returns it as it is.
void dun_trans_send_error(transaction_t *transaction, errstack_t *error, uint32_t code_channel,
                          uint32_t text_channel);
errstack_t *dun_trans_receive_error(transaction_t *transaction, uint32_t code_channel, uint32_t text_channel);

// Byte-value error records. A record whose length field is too small for the fields it
// announces is refused with 10021 before its text is read.
errstack_t *dun_trans_write_error(transaction_t *transaction, uint32_t channel, errstack_t *error);
errstack_t *dun_trans_read_error(transaction_t *transaction, uint32_t channel, errstack_t **peer_error);
// The same, with the record's length field (the bytes after it) in *record_length.
errstack_t *dun_trans_read_error_sized(transaction_t *transaction, uint32_t channel, errstack_t **peer_error,
                                       uint32_t *record_length);
// The length field of the record of `error` (NULL: 4).
uint32_t dun_trans_error_record_length(errstack_t *error);
// Appends `n` bytes of a peer's text to `out`, growing it only as the bytes arrive, so that a
// length the peer announces sizes nothing by itself. *complete is false when the channel
// ended first (the bytes that came are kept).
errstack_t *dun_trans_read_announced(transaction_t *transaction, uint32_t channel, uint64_t n, std::string &out,
                                     bool *complete);

// Failures of the layer as the store's lost-connection error 10021.
errstack_t *dun_trans_exception_error(transaction_t *transaction);
void dun_trans_network_error(errstack_t **error);
errstack_t *dun_trans_observe_send(transaction_t *transaction, uint32_t channel, trm_observe_t *observer);
errstack_t *dun_trans_observe_receive(trm_observe_t *observer, transaction_t *transaction, uint32_t channel);
// Level Severe for codes above 9999, else Error.
void dun_trans_log_error(log_t *log, errstack_t *error);

// Session parameters exchanged at Hello: "CHANNELS=<n>,CONNECTION_ID=<id>".
void dun_trans_format_parameters(char buffer[DUN_TRANS_PARAMETERS_SIZE], uint32_t channel_count,
                                 uint64_t connection_id);
// Applies the peer's parameters to the transaction. Only the first error is kept; every item
// is still consumed. A peer of `peer_version` V3.2 or later that names no channel count gets
// 32 channels.
errstack_t *dun_trans_parse_parameters(log_t *log, const char *text, version_t peer_version,
                                       transaction_t *transaction, dun_trans_side_t side);

// Arrays of 64-bit values: a big-endian u32 count, then the values big-endian.
void dun_trans_array_serialise(transaction_t *transaction, uint32_t channel, uint64_t count, const uint64_t *values);
// Zeroes `capacity` elements, then takes min(count, capacity) of them; *count is the count as
// sent. False when the bytes do not hold them.
bool dun_trans_array_deserialise(const void *buffer, uint64_t length, uint64_t capacity, uint64_t *destination,
                                 uint64_t *count);
// At most `capacity` elements from the channel, the rest of the destination zeroed; false
// when the channel ends before them.
bool dun_trans_read_u64_array(transaction_t *transaction, uint32_t channel, uint64_t capacity,
                              uint64_t *destination, uint64_t *count);
// Exactly `count` elements and nothing else on the channel.
bool dun_trans_read_u64_array_exact(transaction_t *transaction, uint32_t channel, uint64_t count,
                                    uint64_t *destination);
// Pairs of 32-bit values: the count, then two big-endian u32 an element (`values` holds
// 2 * count words).
void dun_trans_write_u32_pair_array(transaction_t *transaction, uint32_t channel, uint64_t count,
                                    const uint32_t *values);
// *count is the capacity on entry and the count read on success; the channel must hold
// exactly the pairs it announces.
bool dun_trans_read_u32_pair_array(transaction_t *transaction, uint32_t channel, uint64_t *count,
                                   uint32_t *destination);

// Cluster number lists as text: decimal numbers joined by ",".
void dun_trans_print_u32_list(const array_t *values, rope_t *rope);
// Appends every item of the list to `values` (an array of u32; 0 for an item that does not
// parse); the first bad item is code 8.
errstack_t *dun_trans_parse_u32_list(array_t *values, const char *text);

// The server's account of one store: three big-endian u64 counters and a valid byte. Older
// servers send the counters alone, which counts as valid.
errstack_t *dun_trans_write_operation_statistics(transaction_t *transaction, uint32_t channel,
                                                 const dun_statistics_operation_t *record);
errstack_t *dun_trans_read_operation_statistics(transaction_t *transaction, uint32_t channel,
                                                dun_statistics_operation_t *record);
