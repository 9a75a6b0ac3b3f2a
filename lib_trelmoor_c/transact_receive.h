// lib_trelmoor_c/transact_receive.h: the parcel receiver of a network transaction: reads frames
// (transact_parcel.h) from the connection, deciphers, checks and expands them, and sorts the
// payloads into 32 per-channel queues held by its parcel manager, from which the transaction
// layer reads.
//
// Parcels are read on the caller's thread when the transaction asks for one, or, when the
// receiver is created with one, by the receive thread "trans_receive" while the caller
// consumes. Everything a peer sends is checked before it is believed: lengths are bounded
// before a buffer is taken, and buffers come from a pool bounded by the memory limit, so a
// malformed or hostile frame fails the transaction and never the process.
//
// Compressed payloads of PARCEL_EXPAND_OFFLOAD bytes or more are expanded by a few worker
// threads (started with the first such payload), and uncompressed ones of PARCEL_CHECK_OFFLOAD
// bytes or more have their trailer checked there, while the reading thread reads, checks and
// deciphers the parcels behind them. Parcels wait in a bounded ring until every one before
// them has been filed, so each channel's payloads, its EOC and the EOT take effect in the order
// they arrived; a parcel in the ring holds its buffers in the manager's memory. A failure of an
// expansion is the stream's failure, reported where a failure of the reading thread would be,
// and nothing behind it is filed.
//
// Each concern has a file behind this header: the frame steps, pure functions over a frame's
// bytes (transact_receive_frame.cpp); the parcel manager's buffer pool and channel queues
// (transact_receive_pool.cpp); payloads landed in their reader's buffer
// (transact_receive_landing.cpp); the expansion workers and their ring
// (transact_receive_ring.cpp); the receive thread (transact_receive_thread.cpp); and the
// receiver, which takes a parcel through the steps (transact_receive.cpp). Where parcels are
// read, on the caller's thread or on the receive thread, is the receiver's reading mode,
// chosen at creation (transact_receive_internal.h).
//
// Lock order: the ring's mutex, the manager's "transact receive parcel lock", then a
// channel's "transact receive channel mutex". A channel's current buffer and read position
// belong to the one thread that reads the channel.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/transact_parcel.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_types.h"

typedef struct clientsv clientsv_t;
typedef struct encrypt encrypt_t;
typedef struct errstack errstack_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct parcel_expanders parcel_expanders_t;
typedef struct trm_queue trm_queue_t;
typedef struct trm_thread trm_thread_t;

enum : uint32_t {
    TRANSACT_RECEIVE_GUARD_HEAD = 0xD4AD15F9,
    TRANSACT_RECEIVE_GUARD_TAIL = 0xE9FE8A6E,
    PARCEL_MANAGER_GUARD_HEAD = 0xE8EE6CD2,
    PARCEL_MANAGER_GUARD_TAIL = 0xD7F10E74,
    PARCEL_MANAGER_DEAD_HEAD = 0x1711932D,
    PARCEL_MANAGER_DEAD_TAIL = 0x280EF18B,
    PARCEL_CHANNEL_GUARD_HEAD = 0xD2601E37,
    PARCEL_CHANNEL_GUARD_TAIL = 0xF515823D,
    PARCEL_CHANNEL_DEAD_HEAD = 0x2D9FE1C8,
    PARCEL_CHANNEL_DEAD_TAIL = 0x0AEA7DC2,
    TRANSACT_RX_THREAD_GUARD_HEAD = 0xEAB4AF81,
    TRANSACT_RX_THREAD_GUARD_TAIL = 0x56AF2AED,
    TRANSACT_RX_THREAD_DEAD_HEAD = 0x154B507E,
    TRANSACT_RX_THREAD_DEAD_TAIL = 0xA950D512,
};

enum : uint64_t {
    PARCEL_BUFFER_STANDARD = 0x10000,          // capacity of a pooled buffer
    PARCEL_BUFFER_OVERHEAD = 23,               // a request for n takes a standard buffer when n + 23 <= 0xFFFF
    PARCEL_BUFFER_IDLE_MAX = 50,               // pooled buffers kept idle
    // Larger buffers kept idle for the next large parcels: enough for a full expansion ring (a
    // block and its expansion for each of 16 parcels) and a few more.
    PARCEL_LARGE_IDLE_MAX = 40,
    PARCEL_LARGE_IDLE_BYTES = 0x1000000,       // and their bytes at most (16 MiB)
    PARCEL_MEMORY_DEFAULT = 0x10000000,        // 256 MiB held at most
    PARCEL_MEMORY_MINIMUM = 0x320000,
    PARCEL_EXPAND_OFFLOAD = 0x4000,            // payloads that expand to this many bytes go to the workers
    // Checked payloads kept as they came of this many bytes have their trailers checked by the
    // workers: below it the check costs less than handing it over.
    PARCEL_CHECK_OFFLOAD = 0x20000,
};

// Values of the manager's data-blocked variable.
enum : uint64_t {
    PARCEL_DATA_NONE = 0,
    PARCEL_DATA_WAITING = 1,    // parcels are held or the peer's EOT has arrived
    PARCEL_DATA_ENDED = 3,      // the receive thread has ended
};

// A parcel buffer from the pool: capacity (the whole allocation) and data length, then the data.
typedef struct parcel_buffer {
    uint64_t capacity;
    uint64_t length;
} parcel_buffer_t;

static inline uint8_t *parcel_buffer_data(parcel_buffer_t *buffer) {
    return reinterpret_cast<uint8_t *>(buffer + 1);
}

// A payload filed on a channel. Its bytes are its own, in a buffer of the pool that it holds
// (and gives back when read), or they landed straight where the channel's reader takes them
// (transact_receive_land): then it holds no buffer and counts no memory. Either way `at` is where
// its bytes are. A payload with no bytes anywhere (`at` NULL) is none.
typedef struct parcel_payload {
    parcel_buffer_t *buffer;   // its own bytes' buffer; NULL for a landed payload
    uint8_t *at;
    uint64_t length;
} parcel_payload_t;

static inline parcel_payload_t parcel_payload_own(parcel_buffer_t *buffer) {
    return parcel_payload_t{buffer, parcel_buffer_data(buffer), buffer->length};
}

static inline parcel_payload_t parcel_payload_landed(uint8_t *at, uint64_t length) {
    return parcel_payload_t{nullptr, at, length};
}

static inline bool parcel_payload_is_none(const parcel_payload_t &payload) { return payload.at == nullptr; }

static inline bool parcel_payload_is_landed(const parcel_payload_t &payload) {
    return payload.buffer == nullptr && payload.at != nullptr;
}

typedef struct parcel_channel {
    uint32_t head_guard;
    uint32_t channel;
    trm_queue_t *queue;                 // parcel_payload_t, oldest first
    trm_mutex_t mutex;                  // "transact receive channel mutex"
    condition_t condition;
    parcel_payload_t current;           // the payload being read, taken off the queue (or none)
    uint64_t position;                  // within current
    bool wake;
    std::atomic<uint64_t> waiting;      // bytes queued and not yet read
    std::atomic<bool> eoc;              // set by EOC or by EOT
    uint64_t total_bytes;               // received in this transaction
    uint64_t total_parcels;
    uint32_t tail_guard;
} parcel_channel_t;

typedef struct parcel_manager {
    uint32_t head_guard;
    uint32_t transaction;               // expected transaction number, from 1
    trm_mutex_t mutex;                  // "transact receive parcel lock"
    trm_queue_t *free_queue;            // idle standard buffers
    // Idle buffers above the standard size: a stream of large parcels reuses them instead of
    // taking fresh memory, and faulting in its pages, for every parcel.
    parcel_buffer_t *large_idle[PARCEL_LARGE_IDLE_MAX];
    uint32_t large_idle_count;
    uint64_t large_idle_bytes;
    parcel_channel_t channels[PARCEL_CHANNELS];
    uint64_t held;                      // parcels queued and not yet consumed
    mutex_variable_t *data_blocked;     // "parcel manager data blocked mutex"
    mutex_variable_t *memory;           // "parcel manager memory allocated variable"
    uint64_t limit;                     // memory limit
    dt_t created;
    std::atomic<bool> eot;              // the peer's EOT has arrived in this transaction
    std::atomic<bool> closing;          // the receiver is being destroyed: the thread stops waiting
    std::atomic<bool> expand_failed;    // a worker's expansion failed the stream: likewise
    std::atomic<uint64_t> landed;       // landed payloads not yet given back
    uint32_t tail_guard;
} parcel_manager_t;

typedef struct transact_receive transact_receive_t;

typedef struct transact_receive_thread {
    uint32_t head_guard;
    trm_thread_t *thread;
    mutex_variable_t *eot;              // "transact receive eot variable": the thread reads while below 2
    transact_receive_t *receiver;
    trm_mutex_t mutex;                  // "transact_rx"
    std::atomic<bool> ended;
    errstack_t *error;                  // the thread's failure, under mutex
    std::atomic<bool> stop;
    uint32_t tail_guard;
} transact_receive_thread_t;

// Where a reader without a receive thread lands a channel's payloads (transact_receive_land),
// kept on its thread: the payload bytes of each channel taken in (filed, or with the workers)
// and not yet taken by its reader; and, while a landing is on, the reader's buffer, its room,
// and the place in it of the next payload taken in.
typedef struct transact_receive_landing {
    uint64_t unread[PARCEL_CHANNELS];
    bool on;
    uint32_t channel;
    uint8_t *buffer;
    uint64_t room;
    uint64_t next;
} transact_receive_landing_t;

// How parcels reach the channels (transact_receive_internal.h): chosen at creation.
typedef struct transact_receive_mode transact_receive_mode_t;

struct transact_receive {
    uint32_t head_guard;
    clientsv_t *connection;             // not owned
    const transact_receive_mode_t *mode;   // read on the caller's thread, or by the receive thread
    uint32_t count;                     // sequence number of the last parcel accepted
    uint8_t decompress[PARCEL_CHANNELS];
    encrypt_t *cipher;                  // NULL until decryption is switched on
    uint32_t prefix;                    // P
    uint32_t block;                     // bs
    uint32_t header_length;             // P + 20
    uint8_t *header[2];                 // as read, and deciphered
    parcel_manager_t *manager;
    transact_receive_thread_t *thread;  // NULL without a receive thread
    // NULL until the first payload for the workers; set by the reading thread, looked at by the
    // reader of the channels.
    std::atomic<parcel_expanders_t *> expanders;
    uint32_t expand_workers;            // how many workers to start; 0: expand on the reading thread
    uint64_t filed_seen;                // without a receive thread: the workers' filed count the
                                        // caller has had the chance to look at since (its channels
                                        // show every parcel filed up to it)
    transact_receive_landing_t landing;
    uint32_t tail_guard;
};

errstack_t *transact_receive_create(clientsv_t *connection, bool start_thread, transact_receive_t **out);
// Stops and joins the receive thread (its error is dropped) and frees everything.
void transact_receive_destroy(transact_receive_t *receiver);
void transact_receive_check(const transact_receive_t *receiver);

// Reads, checks and files one parcel (`thread` is the receive thread's record when it reads,
// else NULL: the receiver's own), or hands it to the workers to be filed after those before it. *transaction is the
// manager's transaction number, *eot whether the parcel was the EOT (filed after every parcel
// before it). A failure is filed after the parcels before it, and the first failure of an
// expansion wins over a later one of the reading thread.
errstack_t *transact_receive_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread,
                                    uint32_t *transaction, bool *eot);
// Without a thread, returns at once when the workers filed parcels since the last step (the
// caller looks at its channels again), else reads one parcel, or, while parcels are with the
// workers and reading on could block or pass the ring's bounds, waits until the oldest of them
// is filed; with one, waits until parcels are held, the EOT has come or the thread has ended,
// and reports the thread's error.
errstack_t *transact_receive_one(transact_receive_t *receiver, uint32_t *transaction, bool *eot);
// Without a thread, parcels with the workers or filed since the last step count as input,
// here and in the wait below.
errstack_t *transact_receive_poll(transact_receive_t *receiver, bool *ready);
// A negative time-out waits until input comes or the process is terminating.
errstack_t *transact_receive_wait_input(transact_receive_t *receiver, int64_t timeout_us, bool *ready);
// Until the channel has bytes or has ended (without a thread: reads one parcel when it has
// neither).
errstack_t *transact_receive_wait_channel(transact_receive_t *receiver, uint32_t channel, uint32_t *transaction,
                                          bool *eot);
// Until the channel has ended (a wake also ends the wait on a thread).
errstack_t *transact_receive_wait_end(transact_receive_t *receiver, uint32_t channel, bool *ended);
void transact_receive_wake(transact_receive_t *receiver, uint32_t channel);

// Landing (without a receive thread): the next `n` bytes the channel's reader takes go to
// `buffer` in order, the bytes waiting now first. Until transact_receive_land_end, each
// compressed payload taken in that falls whole inside them is expanded (by a worker or here)
// straight to its place there, and reading it there copies nothing. False, and nothing
// changed, with a receive thread or while a landing is on. The buffer must stay until the end.
bool transact_receive_land(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n);
// Ends the landing: once it returns nothing writes to the buffer, and payloads landed there and
// not read are copied into parcel buffers (or, without the memory for them, the channel's bytes
// are dropped: they lay past what its reader read, and the failure is returned).
errstack_t *transact_receive_land_end(transact_receive_t *receiver);

uint64_t transact_receive_read(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n);
uint64_t transact_receive_skip(transact_receive_t *receiver, uint32_t channel, uint64_t n);
uint64_t transact_receive_available(transact_receive_t *receiver, uint32_t channel);
bool transact_receive_channel_ended(transact_receive_t *receiver, uint32_t channel);
bool transact_receive_eot(transact_receive_t *receiver);
uint32_t transact_receive_get_count(const transact_receive_t *receiver);
uint32_t transact_receive_get_transaction(const transact_receive_t *receiver);
bool transact_receive_has_thread(const transact_receive_t *receiver);

// The number of expansion workers (0: every payload is expanded on the reading thread); set
// before the first parcel arrives. A receiver starts with transact_receive_default_workers().
void transact_receive_set_workers(transact_receive_t *receiver, uint32_t workers);
uint32_t transact_receive_get_workers(const transact_receive_t *receiver);
// A few, leaving a processor to the reading thread; none on one processor.
uint32_t transact_receive_default_workers(void);

void transact_receive_set_decompression(transact_receive_t *receiver, uint32_t channel);
void transact_receive_decompression_off(transact_receive_t *receiver);
void transact_receive_decrypt(transact_receive_t *receiver, uint32_t cipher, const void *key, uint64_t key_length);
// The memory limit becomes the larger of `bytes` and 0x320000.
void transact_receive_set_memory(transact_receive_t *receiver, uint64_t bytes);

// After the peer's EOT: empties the channels and expects the next transaction number.
void transact_receive_reset(transact_receive_t *receiver);
void transact_receive_reset_channel(transact_receive_t *receiver, uint32_t channel);
void transact_receive_discard_all(transact_receive_t *receiver);

// A seam for the tests: called each time a caller without a receive thread has looked at the
// expansion ring (`filed` parcels have passed it, `pending` are still in it), before it decides
// whether to read the socket. NULL (the default) calls nothing.
typedef void (*transact_receive_look_hook_fn)(transact_receive_t *receiver, uint64_t filed, uint64_t pending);
void transact_receive_set_look_hook(transact_receive_look_hook_fn hook);
// A seam for the tests: called each time a reader has looked at a channel's byte count
// (transact_receive_available) or taken bytes off it (a read or a skip), after that look, on
// the reader's thread. NULL (the default) calls nothing.
typedef void (*transact_receive_count_hook_fn)(transact_receive_t *receiver, uint32_t channel);
void transact_receive_set_count_hook(transact_receive_count_hook_fn hook);
// Parcels read and still in the expansion ring (0 before the workers start); any thread.
uint64_t transact_receive_expanding(transact_receive_t *receiver);

// The parcel buffer pool, public for its tests: a buffer for n bytes (waiting for memory when
// `from_thread`), and its release (`consumed`: the reader took its bytes off a channel).
errstack_t *parcel_manager_take(parcel_manager_t *manager, uint64_t n, bool from_thread, parcel_buffer_t **out);
void parcel_manager_release(parcel_manager_t *manager, parcel_buffer_t *buffer, bool consumed);
uint64_t parcel_manager_memory_in_use(parcel_manager_t *manager);
uint64_t parcel_manager_idle_buffers(parcel_manager_t *manager);

// ---------------------------------------------------------------------------------------
// The frame steps (transact_receive_frame.cpp): pure functions over a frame's bytes, in the
// order the receiver runs them. Each gives NULL, or the text of the protocol error that fails
// the parcel.

// What a frame's header says.
typedef struct parcel_header {
    uint32_t sequence;
    uint32_t transaction;
    uint16_t channel;
    uint16_t flags;
    uint32_t length;          // payload bytes
    bool checked;             // the trailer covers payload and padding (flag 8 clear)
    uint32_t trailer_seed;    // when checked: the CRC run over the header and the header CRC,
                              // which the trailer's check carries on over payload and padding
} parcel_header_t;

// The P + 20 header bytes, deciphered: the fields read and the header CRC checked.
const char *parcel_header_read(const uint8_t *bytes, uint32_t prefix, parcel_header_t *header);
// The header against what the receiver expects next: `sequence` (its count of parcels, this one
// included), `transaction`, and a channel below 32.
const char *parcel_header_check_order(const parcel_header_t *header, uint32_t sequence, uint32_t transaction);
// The flags against each other and against the channel (whether it expands what it receives),
// and the length against the limit.
const char *parcel_header_check_flags(const parcel_header_t *header, bool channel_expands);
// The trailer: `seed` carried over the `length` bytes it covers must give `expected`.
const char *parcel_trailer_check(const uint8_t *covered, uint64_t length, uint32_t seed, uint32_t expected);
// A compressed block expanded to where `payload` is, whose length is the block's claim: exactly
// that many bytes must come out.
errstack_t *parcel_payload_expand(const uint8_t *block, uint64_t block_length, const parcel_payload_t &payload);
