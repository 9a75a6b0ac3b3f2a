// lib_trelmoor_c/transact.h: network transactions: one client/server connection turned into a
// sequence of request/reply exchanges. Within a transaction each side writes up to 32
// numbered byte streams, the channels, and reads the peer's; written bytes are buffered by
// the channel's regime, cut into parcels of at most 256 KiB and sent, and the peer's parcels
// are sorted into per-channel queues. A side ends a channel with end-of-channel (EOC) and all
// its output with end-of-transaction (EOT); once both sides have sent and received EOT, both
// reset and the next transaction begins with the number one higher. Between transactions the
// connection can switch on parcel encryption or TLS.
//
// Failures: the first failure is kept in the transaction and every later call fails with it;
// the connection is then of no further use. Functions come in two forms. The raising form
// (no suffix) raises `tr_error` through the exception frames (except.h) when the transaction
// holds an error or a new one arises; the form whose name ends in _e returns a copy of the
// error instead and never raises. Raise only through frames of plain code: no destructors
// run on the way. Misuse (a channel out of range, the wrong order of EOC, EOT and reset) is
// an assertion.
//
// A transaction is used by one thread at a time; every exchange runs on the caller's thread.
// Integers on channels are big-endian; a rope on a channel is a u32 length and its bytes.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct clientsv clientsv_t;
typedef struct errstack errstack_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct trm_observe trm_observe_t;
typedef struct trm_secure_context trm_secure_context_t;
typedef struct transaction transaction_t;
typedef struct transact_piece transact_piece_t;
typedef struct transact_wire_piece transact_wire_piece_t;

// The exception identifier raised by the raising forms.
extern const char tr_error[];

enum : uint32_t {
    TR_GUARD_HEAD = 0x881C6A04,
    TR_GUARD_TAIL = 0xFC7559A1,
    TR_DEAD_HEAD = 0x77E395FB,
    TR_DEAD_TAIL = 0x038AA65E,
    TR_MAX_CHANNELS = 32,
    TR_DEFAULT_CHANNELS = 16,
    TR_PARCEL_SIZE = 0x40000,        // the most payload bytes one parcel carries
    TR_CHANNEL_BUFFER = 20480,       // a channel's buffer at creation and after reset
};

// Buffering regimes: when a channel's write sends what is buffered.
enum : uint32_t {
    TR_BUFFER_NONE = 65,    // after every write
    TR_BUFFER_LINE = 78,    // on a newline, or above 1,023 bytes
    TR_BUFFER_2K = 92,      // above 2,047 bytes
    TR_BUFFER_20K = 106,    // above 20,479 bytes (the default)
    TR_BUFFER_128K = 128,   // above 0x1FFFF bytes
    TR_BUFFER_256K = 256,   // above 0x3FFFF bytes
};

// Creation, settings and queries
//
// Never fails outright: a failure while it is made is kept as the transaction's error.
transaction_t *tr_create(clientsv_t *connection);
// Ends a TLS session on the connection; the connection itself stays open for its owner.
void tr_destroy(transaction_t *transaction);
void tr_check(const transaction_t *transaction);
// Where the numbering of the transaction's connection stands: the number of its current
// transaction and the sequence numbers of the last parcels received and sent. A transaction
// made later over the same connection goes on from there (tr_set_numbering, between
// transactions and before any encryption or TLS), so that the peer sees one transaction layer
// throughout.
void tr_get_numbering(const transaction_t *transaction, uint64_t *number, uint32_t *received, uint32_t *sent);
void tr_set_numbering(transaction_t *transaction, uint64_t number, uint32_t received, uint32_t sent);
// The first transaction a peer sends on a connection (before any encryption), as far as
// `bytes`, not yet read, hold it: its length in bytes up to and with its end-of-transaction mark,
// or 0 while that has not arrived or the bytes are no such parcels; the bytes of its channel 0
// (at most 255, and a terminating zero) in `keyword`.
size_t tr_first_transaction(const void *bytes, size_t length, char keyword[256]);
// 1..32; above 32 changes nothing. Returns the count in force.
uint32_t tr_set_channel_count(transaction_t *transaction, uint32_t count);
uint32_t tr_get_channel_count(const transaction_t *transaction);
clientsv_t *tr_get_connection(const transaction_t *transaction);
trm_observe_t *tr_get_observer(const transaction_t *transaction);
void tr_set_connection_id(transaction_t *transaction, const char *text);
const char *tr_get_connection_id(const transaction_t *transaction);
void tr_touch(transaction_t *transaction);
errstack_t *tr_get_error(const transaction_t *transaction);   // the kept stack itself, not a copy
bool tr_has_error(const transaction_t *transaction);
// Parcels sent so far: parcels still queued for compression (below) are not counted yet.
errstack_t *tr_get_parcel_counts(const transaction_t *transaction, uint32_t *received, uint32_t *sent);
// Sets the regime and pre-sizes the buffer to extra + the regime's capacity + 1. Bytes still
// buffered are dropped: set the regime before writing to the channel.
void tr_set_buffering(transaction_t *transaction, uint32_t channel, uint32_t regime, uint32_t extra);
// The receiver holds at most the larger of `bytes` and 0x320000.
void tr_set_receive_memory(transaction_t *transaction, uint64_t bytes);
// Compresses the outbound parcels of compressing channels on `workers` threads (0: on the
// caller's thread, the default; transact_send_default_workers() suits a bulk stream). Writes
// may then return with parcels still queued; they go out in order, the wire unchanged, before
// any other parcel, at every flush, end of channel or EOT, and before this side waits for the
// peer. The workers live until the transaction is destroyed or set to another count.
errstack_t *tr_set_send_workers(transaction_t *transaction, uint32_t workers);
uint32_t tr_get_send_workers(const transaction_t *transaction);
// Gathers the parcels this side sends (0: off, the default): up to `bytes` of them go out in
// one write, at every flush, end of channel or EOT, before this side waits for the peer, when
// the next would pass `bytes`, and when gathering is switched off. A parcel the channel's
// regime sends between those points waits until one comes, so switch it on only around writes
// that end in one of them. The wire is unchanged.
errstack_t *tr_set_send_gather(transaction_t *transaction, uint64_t bytes);

// Writing
os_t *tr_get_ostream(transaction_t *transaction, uint32_t channel);
void tr_write(transaction_t *transaction, uint32_t channel, const void *bytes, uint64_t n);
errstack_t *tr_write_e(transaction_t *transaction, uint32_t channel, const void *bytes, uint64_t n);
void tr_write_string(transaction_t *transaction, uint32_t channel, const char *text);
errstack_t *tr_write_string_e(transaction_t *transaction, uint32_t channel, const char *text);
errstack_t *tr_write_u8(transaction_t *transaction, uint32_t channel, uint8_t value);
errstack_t *tr_write_u16(transaction_t *transaction, uint32_t channel, uint16_t value);
errstack_t *tr_write_u32(transaction_t *transaction, uint32_t channel, uint32_t value);
errstack_t *tr_write_u64(transaction_t *transaction, uint32_t channel, uint64_t value);
void tr_write_rope(transaction_t *transaction, uint32_t channel, const rope_t *rope);   // NULL: length 0
errstack_t *tr_write_rope_e(transaction_t *transaction, uint32_t channel, const rope_t *rope);
// Sends the bytes at once as parcels (at least one), bypassing the buffer; with `flush_first`
// the buffered bytes go first, otherwise none may be buffered.
errstack_t *tr_write_direct(transaction_t *transaction, uint32_t channel, const void *bytes, uint64_t n,
                            bool flush_first);
void tr_flush(transaction_t *transaction, uint32_t channel);
errstack_t *tr_flush_e(transaction_t *transaction, uint32_t channel);
// Sends one parcel whose payload is a compressed block the caller made (compress.h), in pieces
// that follow one another in it, header first, on a channel whose parcels are compressed; the
// peer expands it as any other. What is buffered on the channel goes first; `data_length`,
// the block's uncompressed length (at most the parcel size), counts as written.
errstack_t *tr_write_block(transaction_t *transaction, uint32_t channel, const transact_piece_t *pieces, size_t count,
                           uint64_t data_length);
// Sends bytes [from, to) of a buffer read for the wire (transact_wire.h) whose pieces lie in it
// in the order of their offsets, apart; *next is the first piece not yet sent or passed, at or
// after `from`, and moves on. A piece goes as a block where the channel carries its form (an
// LZJB block on a channel compressed with LZJB, a stored block on any compressed channel),
// `to` does not cut it and it fits a parcel: pieces one after another go in one parcel whose
// block joins theirs (an LZJB block after one that ends whole). Any other piece is first
// expanded in place (the buffer is written; an LZJB piece is counted, transact_wire_count), and
// its bytes go as the other bytes do. A block that does not expand or join is returned as that
// error, the transaction kept usable and nothing of that parcel sent; a failure of the layer is
// kept as ever.
errstack_t *tr_write_wire(transaction_t *transaction, uint32_t channel, uint8_t *data, uint64_t from, uint64_t to,
                          const transact_wire_piece_t *pieces, size_t count, size_t *next);
// Whether tr_write_wire sends the channel's LZJB pieces as they are: only then is a read for
// the wire worth its pieces.
bool tr_wire_carries_blocks(const transaction_t *transaction, uint32_t channel);
// Sends the buffered bytes with EOC on the last parcel (an empty parcel when none).
void tr_end_channel(transaction_t *transaction, uint32_t channel);
errstack_t *tr_end_channel_e(transaction_t *transaction, uint32_t channel);
void tr_write_string_end(transaction_t *transaction, uint32_t channel, const char *text);
void tr_write_end(transaction_t *transaction, uint32_t channel, const void *bytes, uint64_t n);
errstack_t *tr_write_string_end_e(transaction_t *transaction, uint32_t channel, const char *text);
// Flushes all 32 channels, ends them, and sends the EOT.
void tr_send_eot(transaction_t *transaction);
errstack_t *tr_send_eot_e(transaction_t *transaction);
// Outbound parcels of the channel are compressed with that compression type (compress.h);
// only before the channel is written to in this transaction.
void tr_set_channel_compression(transaction_t *transaction, uint32_t channel, uint32_t type);
// Outbound parcels of the channel carry no payload check. Returns the kept error, if any.
errstack_t *tr_set_channel_no_check(transaction_t *transaction, uint32_t channel);

// Reading
uint64_t tr_available(transaction_t *transaction, uint32_t channel);   // 0 while an error is kept
uint64_t tr_read(transaction_t *transaction, uint32_t channel, void *buffer, uint64_t n);   // never waits
uint64_t tr_skip(transaction_t *transaction, uint32_t channel, uint64_t n);
// All waiting bytes and a terminating zero in a new allocation (trm_mem_free it); NULL when
// nothing waits.
void *tr_read_all(transaction_t *transaction, uint32_t channel, uint64_t *length);
// The next n bytes read from the channel go to `buffer`, in order: until tr_land_end, compressed
// parcels that fall whole inside them are expanded straight to their place there (on the
// receiver's workers), and reading them there copies nothing. False when the receiver cannot
// (a receive thread, or a landing already on); the reads are the same either way. The buffer
// must stay until tr_land_end, which the caller calls on every path; after it nothing writes
// there. Its failure (bytes past what was read that found no memory) is kept as the layer's.
bool tr_land(transaction_t *transaction, uint32_t channel, void *buffer, uint64_t n);
void tr_land_end(transaction_t *transaction);
// Exactly n bytes (NULL buffer: discarded), receiving parcels as needed. *complete is false
// when the channel ended first; then the error is NULL unless something failed.
errstack_t *tr_read_exact(transaction_t *transaction, uint32_t channel, void *buffer, uint64_t n, bool *complete,
                          uint64_t *count);
// Big-endian values; a short read is 50004 "Error reading %lu byte value.".
errstack_t *tr_read_u8(transaction_t *transaction, uint32_t channel, uint8_t *value);
errstack_t *tr_read_u16(transaction_t *transaction, uint32_t channel, uint16_t *value);
errstack_t *tr_read_u32(transaction_t *transaction, uint32_t channel, uint32_t *value);
errstack_t *tr_read_u64(transaction_t *transaction, uint32_t channel, uint64_t *value);
errstack_t *tr_read_u32_now(transaction_t *transaction, uint32_t channel, uint32_t *value);   // never waits
// Into an empty rope: a u32 length, then that many bytes. A channel that ends before the
// length leaves the rope empty (tr_read_rope raises without keeping an error, tr_read_rope_e
// returns NULL); one that ends after the length but before the bytes is 50004.
void tr_read_rope(transaction_t *transaction, uint32_t channel, rope_t *rope);
errstack_t *tr_read_rope_e(transaction_t *transaction, uint32_t channel, rope_t *rope);
// True once n bytes wait; false when the channel ended with fewer.
bool tr_wait_available(transaction_t *transaction, uint32_t channel, uint64_t n);
// 2 when bytes wait, else 1 while the channel is open, 0 when it has ended.
int tr_channel_state(transaction_t *transaction, uint32_t channel);
bool tr_channel_ended(transaction_t *transaction, uint32_t channel);
bool tr_eot_received(transaction_t *transaction);
// Inbound parcels of the channel must come compressed; only before bytes wait on it.
void tr_set_channel_decompression(transaction_t *transaction, uint32_t channel);

// Receiving and waiting
void tr_receive(transaction_t *transaction);   // one parcel
errstack_t *tr_receive_e(transaction_t *transaction);
int tr_poll(transaction_t *transaction);       // 1 input ready, 0 not, -1 read error; never waits
void tr_poll_receive(transaction_t *transaction);
// Waits for input (a negative time-out: until input comes or the process is terminating) and
// receives one parcel when it came.
errstack_t *tr_wait_input(transaction_t *transaction, int64_t timeout_us, bool *ready);
// Until the channel has ended: its EOC or the peer's EOT.
void tr_wait_channel(transaction_t *transaction, uint32_t channel);
errstack_t *tr_wait_channel_e(transaction_t *transaction, uint32_t channel);
void tr_wake_channel(transaction_t *transaction, uint32_t channel);   // only with a receive thread
void tr_wait_eot(transaction_t *transaction);
errstack_t *tr_wait_eot_e(transaction_t *transaction);
void tr_discard_all(transaction_t *transaction);

// Between transactions
//
// After both EOTs: the next transaction number, every channel cleared (regime 20K, 20,480-byte
// buffer), compression off and payload checks on in both directions. Encryption and TLS stay.
void tr_reset(transaction_t *transaction);
errstack_t *tr_reset_e(transaction_t *transaction);
// Flushes one channel and clears both directions of it; needs no EOT.
errstack_t *tr_reset_channel(transaction_t *transaction, uint32_t channel);
// Every later parcel in both directions is enciphered with the cipher (encrypt.h) and key.
void tr_encrypt(transaction_t *transaction, uint32_t cipher, const void *key, uint64_t key_length);
errstack_t *tr_secure_client(transaction_t *transaction, trm_secure_context_t *context);
errstack_t *tr_secure_server(transaction_t *transaction, trm_secure_context_t *context);
