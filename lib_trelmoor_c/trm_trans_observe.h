// lib_trelmoor_c/trm_trans_observe.h: observation values (trm_observe.h) carried from one
// process to another inside a network transaction. One observe object travels as its value
// entries, 209 bytes each (the 81-byte name and the 128-byte value as stored), in table order
// and without a header; a length that is not a multiple of 209 is invalid.
//
// A list of objects goes out per object as: the data length on channel 2 (u32 big-endian), the
// data on channel 3, and the byte 1 on channel 4 (one more object follows). The receiver reads
// objects while channel 4 yields a byte.
#pragma once
#include <stdint.h>

typedef struct array array_t;
typedef struct errstack errstack_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;

enum : uint32_t {
    TRM_TRANS_OBSERVE_ROW = 209,
    TRM_TRANS_OBSERVE_LENGTH_CHANNEL = 2,
    TRM_TRANS_OBSERVE_DATA_CHANNEL = 3,
    TRM_TRANS_OBSERVE_MORE_CHANNEL = 4,
};

// Channels 2, 3 and 4 to TR_BUFFER_NONE with 1024 extra bytes.
void trm_trans_observe_buffering(transaction_t *transaction);
// A new rope (*rope NULL on entry) of the object's rows; *length its length. Never fails.
errstack_t *trm_trans_observe_serialise(trm_observe_t *object, uint64_t *length, rope_t **rope);
// A new observe object (*object NULL on entry) from rows. A length that is not a multiple of
// 209 is code -1, with the new empty object left in *object for the caller to destroy.
errstack_t *trm_trans_observe_deserialise(uint64_t length, const void *data, trm_observe_t **object);
// The object's rows on one channel, sent at once (the channel flushed first).
errstack_t *trm_trans_observe_send(trm_observe_t *object, transaction_t *transaction, uint32_t channel);
// Replaces the object's values with the rows waiting on one channel; nothing waiting leaves
// them unchanged.
errstack_t *trm_trans_observe_receive(trm_observe_t *object, transaction_t *transaction, uint32_t channel);
// `objects` is an array of trm_observe_t *; the first failure ends the list.
errstack_t *trm_trans_observe_send_all(array_t *objects, transaction_t *transaction);
// Appends each object received to `objects` (the caller owns them). Transport failures raise
// tr_error (run it inside an exception frame); malformed data is returned as code -1.
errstack_t *trm_trans_observe_receive_all(array_t *objects, transaction_t *transaction);
// Three-way comparison of the second unsigned 64-bit word of two records.
int trm_trans_observe_compare(const void *a, const void *b);
