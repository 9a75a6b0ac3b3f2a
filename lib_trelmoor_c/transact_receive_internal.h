// lib_trelmoor_c/transact_receive_internal.h: what the parcel receiver's files share behind
// transact_receive.h: its reading modes, the parcel manager's filing and giving back, the
// landing's bookkeeping and the expansion ring. Only those files include it.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_receive.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_work_ring.h"

// A frame that breaks the protocol, with the frame step's text.
inline errstack_t *parcel_protocol_error(const char *text) { return es_create(TRM_ERROR_COMMUNICATION, "%s", text); }

// ---------------------------------------------------------------------------------------
// Reading modes
//
// Parcels reach the channels in one of two ways, fixed when the receiver is created: the
// caller reads them on its own thread when it needs bytes (transact_receive_caller_reads), or
// the receive thread reads them while the caller consumes (transact_receive_thread_reads). Every
// difference between the two lives in these rows; the parts of the receiver ask the mode
// instead of asking whether a thread exists.
struct transact_receive_mode {
    // Reads exactly n bytes of the connection into `buffer`; `closed` is the failure's text for
    // a peer that closed the connection before.
    errstack_t *(*read)(transact_receive_t *receiver, uint8_t *buffer, uint64_t n, const char *closed);
    // A buffer the pool cannot give yet is waited for (the reader will give memory back),
    // rather than failing the parcel.
    bool waits_for_memory;
    // The reader of the channels is the thread that files: it keeps the landing's counts, and
    // payloads may land in its buffer.
    bool lands;
    // The reading thread expands a parcel waiting in the ring itself when it has nothing to read.
    bool reader_helps;
    // Under the manager's lock, once the peer's EOT has been filed.
    void (*eot_filed)(transact_receive_t *receiver);
    // After transact_receive_reset: the next transaction's parcels may be read.
    void (*reset)(transact_receive_t *receiver);
    // At destroy, before the ring's workers are stopped.
    void (*stop)(transact_receive_t *receiver);
    // The waits of transact_receive.h; the channel is checked by the caller.
    errstack_t *(*one)(transact_receive_t *receiver, uint32_t *transaction, bool *eot);
    errstack_t *(*poll)(transact_receive_t *receiver, bool *ready);
    errstack_t *(*wait_input)(transact_receive_t *receiver, int64_t timeout_us, bool *ready);
    errstack_t *(*wait_channel)(transact_receive_t *receiver, parcel_channel_t *queue, uint32_t *transaction,
                                bool *eot);
    errstack_t *(*wait_end)(transact_receive_t *receiver, parcel_channel_t *queue);
    void (*wake)(transact_receive_t *receiver, parcel_channel_t *queue);
};

extern const transact_receive_mode transact_receive_caller_reads;   // transact_receive.cpp
extern const transact_receive_mode transact_receive_thread_reads;   // transact_receive_thread.cpp

// Starts the receive thread and switches the receiver to its mode; on failure the receiver
// stays as it was.
errstack_t *transact_receive_thread_start(transact_receive_t *receiver);

// A channel's queue, the receiver and the channel number checked (transact_receive.cpp).
parcel_channel_t *transact_receive_channel_of(transact_receive_t *receiver, uint32_t channel);

// ---------------------------------------------------------------------------------------
// The parcel manager (transact_receive_pool.cpp)

errstack_t *parcel_manager_create(parcel_manager_t **out);
void parcel_manager_destroy(parcel_manager_t *manager);
void parcel_manager_check(const parcel_manager_t *manager);
// 1 while parcels are held or the EOT has come, else 0; 3 (the thread has ended) stays. Under
// the manager's lock.
void parcel_manager_refresh_locked(parcel_manager_t *manager);
void parcel_channel_signal(parcel_channel_t *queue);
// Gives a payload back (its buffer to the pool) and makes it none.
void parcel_payload_release(parcel_manager_t *manager, parcel_payload_t *payload, bool consumed);
// Files a parcel's payload (an empty one is given back) and then its EOC; a channel that has
// ended refuses it.
errstack_t *parcel_manager_file(parcel_manager_t *manager, uint32_t channel, uint16_t flags, parcel_payload_t payload);
// Ends every channel: the peer's EOT has been filed. Under the manager's lock.
void parcel_manager_end_all_locked(parcel_manager_t *manager);
// Takes up to n bytes off the channel in order, copying them when `buffer` is not NULL (bytes
// that landed where they are read are there already); a payload read to its end is given back.
// `lost`: what a count without payloads behind it asserts.
uint64_t parcel_channel_take(parcel_manager_t *manager, parcel_channel_t *queue, uint8_t *buffer, uint64_t n,
                             const char *lost);
// Gives back every byte of one channel: its current payload and its queue.
void parcel_channel_discard(parcel_manager_t *manager, parcel_channel_t *queue);
// Clears a channel's EOC and totals, and its wake flag when `wake_too`.
void parcel_channel_clear(parcel_channel_t *queue, bool wake_too);
bool parcel_manager_any_waiting(const parcel_manager_t *manager);

// ---------------------------------------------------------------------------------------
// The landing (transact_receive_landing.cpp)

// Where a payload of n bytes taken in now on the channel lands, or NULL: inside the room of the
// channel's landing, at the place of the bytes before it.
uint8_t *transact_receive_landing_place(const transact_receive_t *receiver, uint32_t channel, uint64_t n);
// A payload of n bytes taken in for the channel, in the order its reader takes them.
void transact_receive_landing_taken_in(transact_receive_t *receiver, uint32_t channel, uint64_t n);
// n bytes of the channel taken by its reader.
void transact_receive_landing_taken_out(transact_receive_t *receiver, uint32_t channel, uint64_t n);

// ---------------------------------------------------------------------------------------
// The expansion ring (transact_receive_ring.cpp)

struct parcel_expand_slot {
    parcel_buffer_t *block;     // the compressed block, until it is expanded; NULL for a payload kept as it came
    parcel_payload_t payload;   // what is filed
    uint64_t block_length;
    uint32_t channel;
    uint16_t flags;
    bool for_worker;            // checked or expanded by a worker; else filed as it came, behind the rest
    errstack_t *error;          // the expansion's or the check's failure
    // A payload kept as it came whose trailer the worker checks: the bytes the trailer covers
    // (payload and padding, 0 for none to check), the CRC of the header bytes before them, and
    // the trailer's value.
    uint64_t checked_length;
    uint32_t check_seed;
    uint32_t check_expected;
};

// The workers and the ring of parcels waiting to be filed in order. A parcel is filed as the
// ring hands it on; the first failure (a parcel's check or expansion, or its filing) is the
// stream's, and every parcel behind it is given back unfiled. The ring's wake-up rule suits the
// reading thread: each wake-up costs both threads a system call and a switch, a worker that is
// awake takes the next block without one, and the reading thread expands a waiting block itself
// when it has nothing to read (help), so that a stream slower than its expansion runs on that
// thread alone.
struct parcel_expanders {
    parcel_manager_t *manager;
    errstack_t *failure = nullptr;   // the stream's first failure, under the ring's lock
    trm::WorkRing<parcel_expand_slot> ring;

    parcel_expanders(parcel_manager_t *owner, uint32_t count);
    ~parcel_expanders();
    parcel_expanders(const parcel_expanders &) = delete;
    parcel_expanders &operator=(const parcel_expanders &) = delete;

    // The reading thread, with nothing to read yet, expands a parcel that waits for a worker
    // itself; false when none waits.
    bool help() { return ring.help(); }
    // Puts a parcel behind the others, waiting while the ring is full; the stream's failure
    // (the parcel given back) when an earlier parcel failed.
    errstack_t *submit(const parcel_expand_slot &parcel, bool reader_helps);
    // Waits until every parcel now in the ring has been filed; a copy of the stream's failure.
    errstack_t *drain();
    // Waits until more than `seen` parcels have been filed, or none is left to file; *now is
    // how many have been filed then, and the result a copy of the stream's failure.
    errstack_t *wait_filed_past(uint64_t seen, uint64_t *now);
    uint64_t pending() { return ring.look().in_ring; }
    // How many parcels have passed the ring so far, and how many are still in it, seen at one
    // moment: a worker that files between two separate looks would make the ring seem empty
    // with nothing new filed.
    struct look_result {
        uint64_t filed;
        uint64_t pending;
    };
    look_result look() {
        const auto seen = ring.look();
        return {seen.left, seen.in_ring};
    }
    errstack_t *failure_copy();
    // Ends the waits of the reading thread and the workers' loops (the receiver is closing).
    void stop_waits() { ring.stop(); }

private:
    void drop(parcel_expand_slot &slot);
    bool expand(parcel_expand_slot &slot, bool wanted);
    bool file(parcel_expand_slot &slot, bool behind_failure);
};

// Whether a payload of `expected` bytes goes to the workers: a large one, or any once others
// wait in the ring (it must be filed behind them). The workers start with the first; when they
// cannot be started the reading thread expands as before.
bool transact_receive_ring_takes(transact_receive_t *receiver, uint64_t expected);
// Hands a parcel to the ring behind those before it and reports it as received.
errstack_t *transact_receive_ring_submit(transact_receive_t *receiver, const parcel_expand_slot &parcel,
                                         uint32_t *transaction, bool *eot);
// Waits until the parcels now with the workers are filed (none: at once); the stream's failure.
errstack_t *transact_receive_ring_drain(transact_receive_t *receiver);
// Likewise, keeping the failure for the next receive (channels are about to be emptied).
void transact_receive_ring_settle(transact_receive_t *receiver);
// The failure of an expansion that failed the stream, or NULL.
errstack_t *transact_receive_ring_failure(transact_receive_t *receiver);
// The ring looked at once, by a caller without a receive thread (the tests' look hook runs).
parcel_expanders::look_result transact_receive_ring_look(transact_receive_t *receiver, parcel_expanders *expanders);
