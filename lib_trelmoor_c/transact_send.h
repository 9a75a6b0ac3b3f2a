// lib_trelmoor_c/transact_send.h: the parcel sender of a network transaction: frames one piece
// of one channel's bytes (transact_parcel.h), checks it with CRC-32, compresses the payload
// when the channel asks for it, enciphers the whole frame once encryption is on, and writes it
// to the connection. Used by the transaction's one thread; misuse is an assertion.
//
// The frame and cipher buffers (and the slots' buffers) are kept and only grow, so steady traffic
// allocates nothing.
//
// Compression workers (off by default): with workers on, the parcels of a compressing channel
// can be queued. A queued parcel's payload is copied into a slot and compressed on a worker
// straight into the slot's frame;
// the caller's thread frames, numbers, checks, enciphers and writes the queued parcels in the
// order they were queued, when it needs a slot or drains the queue. Every parcel sent
// directly drains the queue first, so the wire carries exactly the bytes and order one thread
// would have sent.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact_parcel.h"
#include "lib_trelmoor_c/trm_random.h"

typedef struct clientsv clientsv_t;
typedef struct encrypt encrypt_t;
typedef struct errstack errstack_t;
typedef struct sgf sgf_t;

enum : uint32_t {
    TRANSACT_SEND_GUARD_HEAD = 0xD401D24F,
    TRANSACT_SEND_GUARD_TAIL = 0xE3E19A23,
    TRANSACT_SEND_DEAD_HEAD = 0x2BFE2DB0,
    TRANSACT_SEND_DEAD_TAIL = 0x1C1E65DC,
};

typedef struct transact_send {
    uint32_t head_guard;
    clientsv_t *connection;                  // not owned
    uint32_t count;                          // sequence number of the last parcel sent
    uint32_t compression[PARCEL_CHANNELS];   // compression type per channel, 0 = off
    uint8_t check[PARCEL_CHANNELS];          // 1: the payload is covered by the trailer CRC
    sgf_t *crc;                              // CRC-32
    encrypt_t *cipher;                       // NULL until encryption is switched on
    trm_random_t random;                     // prefix and padding bytes
    rope_t frame;                            // grow to the largest parcel seen
    rope_t enciphered;
    struct transact_send_workers *workers;   // NULL while parcels are compressed on the caller's thread
    rope_t gather;                           // parcels framed and not yet written, back to back
    uint64_t gathered;                       // bytes of them
    uint64_t gather_limit;                   // 0: every parcel is written as it is framed
    uint32_t tail_guard;
} transact_send_t;

errstack_t *transact_send_create(clientsv_t *connection, transact_send_t **out);   // always NULL
void transact_send_destroy(transact_send_t *sender);
void transact_send_check(const transact_send_t *sender);

// Frames and writes one parcel. An EOT parcel carries neither EOC nor payload. A connection
// that refuses the bytes gives code 50004, "Error writing parcel to client server." on top.
errstack_t *send_parcel(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                        const void *data, uint64_t length);

// One piece of a payload put together from several (transact_send_pieces).
typedef struct transact_piece {
    const void *bytes;
    uint64_t length;
} transact_piece_t;

// Frames and writes one parcel whose payload is the pieces one after another, with `flags` as
// they are: a compressed block the caller made goes with PARCEL_FLAG_COMPRESSED, and no
// compression is applied. Parcels queued for compression go first. With `rest_crc`, the CRC-32
// of every piece after the first, the frame's check reads only the first piece and carries
// the rest over with it.
errstack_t *transact_send_pieces(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                                 const transact_piece_t *pieces, size_t count, const uint32_t *rest_crc = nullptr);

void transact_send_set_compression(transact_send_t *sender, uint32_t channel, uint32_t type);
// The compression type of a channel's parcels; 0 when they go as they are.
uint32_t transact_send_get_compression(const transact_send_t *sender, uint32_t channel);
void transact_send_compression_off(transact_send_t *sender);
void transact_send_checks_on(transact_send_t *sender);
void transact_send_no_check(transact_send_t *sender, uint32_t channel);
// Every later parcel is enciphered with this cipher (encrypt.h numbers) and key; once on, it
// stays on for the life of the sender.
void transact_send_encrypt(transact_send_t *sender, uint32_t cipher, const void *key, uint64_t key_length);
uint32_t transact_send_get_count(const transact_send_t *sender);

// Starts `workers` compression threads (0 stops them); what is queued is drained first and a
// failure of that is returned, with the workers unchanged.
errstack_t *transact_send_set_workers(transact_send_t *sender, uint32_t workers);
uint32_t transact_send_get_workers(const transact_send_t *sender);
// The worker count a connection that streams compressed data should use: a few, leaving a
// processor for the connection's own thread; 0 on a single processor.
uint32_t transact_send_default_workers(void);
// As send_parcel, but a parcel of a compressing channel is only queued while workers are on;
// a failure to send an earlier queued parcel is returned here or by the next call.
errstack_t *transact_send_queue(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                                const void *data, uint64_t length);
// Sends every queued and gathered parcel in order. After a failure the rest are dropped.
errstack_t *transact_send_drain(transact_send_t *sender);

// Gathering (off by default): while on, plain parcels are framed into one buffer back to back
// and written together, with one write for up to `bytes` of them, when the next would pass
// that, at an EOT, at a drain, or when gathering is switched off (0), which returns the failure
// of that write. The wire carries the same bytes in the same order. Enciphered parcels and
// those larger than the limit are written as they come, after what is gathered.
errstack_t *transact_send_set_gather(transact_send_t *sender, uint64_t bytes);
// Switches gathering off and drops what is gathered, unwritten (after a failure).
void transact_send_stop_gather(transact_send_t *sender);
