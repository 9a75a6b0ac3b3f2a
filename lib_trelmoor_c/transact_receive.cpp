// The parcel receiver: a parcel taken through the frame steps, read, checked, expanded and
// filed; the reading mode of a caller without a receive thread; the channels' reads.
#include "lib_trelmoor_c/transact_receive.h"

#include <string.h>

#include <algorithm>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/transact_receive_internal.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

constexpr int64_t kCallerInputWaitRoundUs = 1'000'000;
constexpr uint32_t kExpandMaxWorkers = 4;
// What one more parcel may take, its block and its expansion, both at the largest: the
// reading thread without a receive thread reads ahead only while the limit leaves this much.
constexpr uint64_t kReadAheadRoom = 2 * ((uint64_t)PARCEL_MAX_RECEIVE + PARCEL_BUFFER_STANDARD);

std::atomic<transact_receive_count_hook_fn> g_count_hook{nullptr};

void after_count_look(transact_receive_t *receiver, uint32_t channel) {
    if (transact_receive_count_hook_fn hook = g_count_hook.load(std::memory_order_acquire)) {
        hook(receiver, channel);
    }
}

errstack_t *decipher(transact_receive_t *receiver, const uint8_t *in, uint8_t *out, uint64_t n) {
    uint64_t produced = 0;
    errstack_t *error = encrypt_process(receiver->cipher, in, n, out, n, &produced);
    if (error != nullptr) {
        es_push(error, "Error decrypting inbound parcel.");
        return error;
    }
    TRM_ASSERT(produced == n, "Decrypted wrong number of bytes.");
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// One parcel, step by step

// One parcel on its way through receive_parcel: what its steps have found of it so far.
struct parcel_frame {
    parcel_header_t header{};
    bool eot = false;
    bool compressed = false;              // the payload is a block to expand
    parcel_buffer_t *body = nullptr;      // the payload, its padding and the trailer, deciphered
    parcel_payload_t expanded{};          // where a compressed payload expands to
    // The trailer's check: the bytes it covers (payload and padding) and the value it must
    // reach from the header's seed.
    uint64_t checked_length = 0;
    uint32_t check_expected = 0;
};

errstack_t *frame_check_trailer(const parcel_frame &frame) {
    const char *problem = parcel_trailer_check(parcel_buffer_data(frame.body), frame.checked_length,
                                               frame.header.trailer_seed, frame.check_expected);
    return problem != nullptr ? parcel_protocol_error(problem) : nullptr;
}

void frame_release(parcel_manager_t *manager, parcel_frame *frame) {
    if (frame->body != nullptr) {
        parcel_manager_release(manager, frame->body, false);
        frame->body = nullptr;
    }
    if (!parcel_payload_is_none(frame->expanded)) {
        parcel_payload_release(manager, &frame->expanded, false);
    }
}

// The header: read and deciphered, its CRC checked, and its sequence, transaction and channel
// the ones this receiver expects next; then its flags.
errstack_t *frame_read_header(transact_receive_t *receiver, parcel_frame *frame) {
    uint8_t *header = receiver->header[0];
    errstack_t *error = receiver->mode->read(receiver, header, receiver->header_length,
                                             "Remote server closed connection while reading header.");
    if (error == nullptr && receiver->cipher != nullptr) {
        error = decipher(receiver, header, receiver->header[1], receiver->header_length);
        header = receiver->header[1];
    }
    if (error != nullptr) {
        return error;
    }
    const char *problem = parcel_header_read(header, receiver->prefix, &frame->header);
    if (problem == nullptr) {
        receiver->count++;
        problem = parcel_header_check_order(&frame->header, receiver->count, receiver->manager->transaction);
    }
    if (problem == nullptr) {
        problem = parcel_header_check_flags(&frame->header, receiver->decompress[frame->header.channel] != 0);
    }
    if (problem != nullptr) {
        return parcel_protocol_error(problem);
    }
    frame->eot = (frame->header.flags & PARCEL_FLAG_EOT) != 0;
    frame->compressed = !frame->eot && receiver->decompress[frame->header.channel] != 0;
    return nullptr;
}

// The rest of the frame, payload, padding and trailer, read into a buffer and deciphered.
errstack_t *frame_read_body(transact_receive_t *receiver, parcel_frame *frame) {
    parcel_manager_t *manager = receiver->manager;
    const bool wait = receiver->mode->waits_for_memory;
    const uint64_t rest = parcel_rest_length(frame->header.length, receiver->block);
    if (errstack_t *error = parcel_manager_take(manager, rest, wait, &frame->body)) {
        return error;
    }
    errstack_t *error = receiver->mode->read(receiver, parcel_buffer_data(frame->body), rest,
                                             "Remote server closed connection while reading data block+crc.");
    if (error == nullptr && receiver->cipher != nullptr) {
        parcel_buffer_t *plain = nullptr;
        error = parcel_manager_take(manager, rest, wait, &plain);
        if (error == nullptr) {
            error = decipher(receiver, parcel_buffer_data(frame->body), parcel_buffer_data(plain), rest);
            parcel_manager_release(manager, frame->body, false);
            frame->body = plain;
        }
    }
    if (error == nullptr && frame->header.checked) {
        frame->checked_length = rest - PARCEL_TRAILER;
        frame->check_expected = parcel_get_be32(parcel_buffer_data(frame->body) + frame->checked_length);
    }
    frame->body->length = frame->header.length;
    return error;
}

// A compressed payload: its claimed length bounded, then what it expands into taken: its place
// in the channel's landing, else a buffer. A damaged block fails as a damaged parcel, whatever
// its header claims.
errstack_t *frame_take_expansion(transact_receive_t *receiver, parcel_frame *frame) {
    if (!frame->compressed) {
        return nullptr;
    }
    uint64_t expected = 0, total = 0;
    errstack_t *error = compress_get_lengths(parcel_buffer_data(frame->body), frame->header.length, &expected, &total);
    if (error == nullptr && expected > PARCEL_MAX_RECEIVE) {
        error = es_create(TRM_ERROR_COMMUNICATION, "Decompressed length %lu is above the limit of %u bytes.",
                          (unsigned long)expected, (unsigned)PARCEL_MAX_RECEIVE);
    }
    if (error == nullptr) {
        uint8_t *at = expected > 0 ? transact_receive_landing_place(receiver, frame->header.channel, expected) : nullptr;
        if (at != nullptr) {
            frame->expanded = parcel_payload_landed(at, expected);
            receiver->manager->landed.fetch_add(1);
        } else {
            parcel_buffer_t *buffer = nullptr;
            error = parcel_manager_take(receiver->manager, expected, receiver->mode->waits_for_memory, &buffer);
            if (error == nullptr) {
                frame->expanded = parcel_payload_own(buffer);
            }
        }
    }
    if (error != nullptr) {
        es_push(error, "Inbound parcel did not decompress properly.");
        if (frame->header.checked) {
            if (errstack_t *damaged = frame_check_trailer(*frame)) {
                es_destroy(error);
                return damaged;
            }
        }
    }
    return error;
}

// Whether a worker takes the parcel: a compressed one, which it checks and expands, or a large
// payload kept as it came, whose trailer it checks, while this thread reads on.
bool frame_for_a_worker(transact_receive_t *receiver, const parcel_frame &frame) {
    if (frame.compressed) {
        return transact_receive_ring_takes(receiver, frame.expanded.length);
    }
    return frame.header.checked && frame.header.length >= PARCEL_CHECK_OFFLOAD &&
           transact_receive_ring_takes(receiver, frame.header.length);
}

// The parcel as the ring's slot: a worker checks and expands it there.
parcel_expand_slot frame_slot(const parcel_frame &frame) {
    parcel_expand_slot slot{};
    slot.block = frame.compressed ? frame.body : nullptr;
    slot.payload = frame.compressed ? frame.expanded : parcel_payload_own(frame.body);
    slot.block_length = frame.compressed ? frame.header.length : 0;
    slot.channel = frame.header.channel;
    slot.flags = frame.header.flags;
    slot.for_worker = true;
    slot.checked_length = frame.checked_length;
    slot.check_seed = frame.header.trailer_seed;
    slot.check_expected = frame.check_expected;
    return slot;
}

// On this thread: the trailer checked, then a compressed payload expanded, which is then what is
// filed.
errstack_t *frame_check_and_expand(parcel_manager_t *manager, parcel_frame *frame) {
    errstack_t *error = frame->header.checked ? frame_check_trailer(*frame) : nullptr;
    if (error == nullptr && frame->compressed) {
        error = parcel_payload_expand(parcel_buffer_data(frame->body), frame->header.length, frame->expanded);
        if (error == nullptr) {
            parcel_manager_release(manager, frame->body, false);
            frame->body = nullptr;
        }
    }
    return error;
}

// The payload filed on its channel, or, once the workers have started, behind the parcels still
// with them (and never after a failure of theirs). An EOT ends every channel, once every payload
// before it is filed.
errstack_t *frame_file(transact_receive_t *receiver, parcel_frame *frame, uint32_t *transaction, bool *eot) {
    parcel_manager_t *manager = receiver->manager;
    const parcel_payload_t payload = frame->compressed ? frame->expanded : parcel_payload_own(frame->body);
    if (!frame->eot && receiver->expanders.load() != nullptr) {
        parcel_expand_slot slot{};
        slot.payload = payload;
        slot.channel = frame->header.channel;
        slot.flags = frame->header.flags;
        slot.for_worker = false;
        return transact_receive_ring_submit(receiver, slot, transaction, eot);
    }
    if (frame->eot) {
        if (errstack_t *error = transact_receive_ring_drain(receiver)) {
            frame_release(manager, frame);
            return error;
        }
    }
    if (errstack_t *error = parcel_manager_file(manager, frame->header.channel, frame->header.flags, payload)) {
        return error;
    }
    trm_mutex_lock(&manager->mutex);
    if (frame->eot && !manager->eot.load()) {
        parcel_manager_end_all_locked(manager);
        receiver->mode->eot_filed(receiver);
    }
    *transaction = manager->transaction;
    *eot = frame->eot;
    trm_mutex_unlock(&manager->mutex);
    return nullptr;
}

// Read, checked, perhaps expanded, filed: a parcel a worker takes goes to the ring behind those
// before it, and the worker checks and expands it there.
errstack_t *receive_parcel(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    parcel_frame frame;
    errstack_t *error = frame_read_header(receiver, &frame);
    if (error == nullptr) {
        error = frame_read_body(receiver, &frame);
    }
    if (error == nullptr) {
        error = frame_take_expansion(receiver, &frame);
    }
    if (error == nullptr && !frame.eot) {
        transact_receive_landing_taken_in(receiver, frame.header.channel,
                                          frame.compressed ? frame.expanded.length : frame.header.length);
    }
    if (error == nullptr && frame_for_a_worker(receiver, frame)) {
        return transact_receive_ring_submit(receiver, frame_slot(frame), transaction, eot);
    }
    if (error == nullptr) {
        error = frame_check_and_expand(receiver->manager, &frame);
    }
    if (error != nullptr) {
        frame_release(receiver->manager, &frame);
        return error;
    }
    return frame_file(receiver, &frame, transaction, eot);
}

// ---------------------------------------------------------------------------------------
// Reading on the caller's thread

errstack_t *caller_read(transact_receive_t *receiver, uint8_t *buffer, uint64_t n, const char *closed) {
    clientsv_t *connection = receiver->connection;
    const int64_t got = cs_read(connection, buffer, (int64_t)n);
    if (got == (int64_t)n) {
        return nullptr;
    }
    if (got < 0) {
        if (errstack_t *error = cs_get_read_error(connection)) {
            return error;
        }
    }
    return parcel_protocol_error(closed);
}

// Reads the next parcel, unless parcels are with the workers and reading another now could
// block (no input yet), pass the ring's bound or need more memory than the limit leaves; then
// waits until the oldest of them is filed.
//
// The workers file parcels on their own. A caller looks at its channel, finds too little and
// takes a step; a parcel the workers filed in between is returned at once rather than read past,
// since the peer may send nothing more until the caller has taken it. The step decides on one
// look at the ring: with nothing filed since the caller looked and nothing left with the
// workers, no parcel can reach a channel but through the socket.
errstack_t *caller_step(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    parcel_expanders *expanders = receiver->expanders.load();
    if (expanders != nullptr) {
        parcel_manager_t *manager = receiver->manager;
        const parcel_expanders::look_result ring = transact_receive_ring_look(receiver, expanders);
        const bool filed_since = ring.filed != receiver->filed_seen;
        if (filed_since || (ring.pending > 0 && (ring.pending >= expanders->ring.capacity() ||
                                                 parcel_manager_memory_in_use(manager) + kReadAheadRoom >= manager->limit ||
                                                 cs_poll(receiver->connection) != 1))) {
            *eot = false;
            *transaction = manager->transaction;
            uint64_t filed = ring.filed;
            errstack_t *error = nullptr;
            if (!filed_since && !expanders->help()) {
                error = expanders->wait_filed_past(ring.filed, &filed);
            } else if (!filed_since) {
                filed = expanders->look().filed;
                error = transact_receive_ring_failure(receiver);
            }
            receiver->filed_seen = filed;
            return error;
        }
    }
    errstack_t *error = transact_receive_parcel(receiver, nullptr, transaction, eot);
    if ((expanders = receiver->expanders.load()) != nullptr) {
        receiver->filed_seen = expanders->look().filed;
    }
    return error;
}

// Whether a step would find something without reading the socket (parcels with the workers,
// or filed since the caller last looked).
bool caller_ring_has_news(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
    if (expanders == nullptr) {
        return false;
    }
    const parcel_expanders::look_result ring = transact_receive_ring_look(receiver, expanders);
    return ring.pending > 0 || ring.filed != receiver->filed_seen;
}

// A connection that is not ready while it keeps a read error has failed.
errstack_t *caller_not_ready_error(const transact_receive_t *receiver, bool ready) {
    if (!ready && cs_has_read_error(receiver->connection)) {
        return es_create(-1, "Client server read error detected during receive poll");
    }
    return nullptr;
}

void caller_nothing(transact_receive_t *) {}

errstack_t *caller_poll(transact_receive_t *receiver, bool *ready) {
    if (errstack_t *failure = transact_receive_ring_failure(receiver)) {
        return failure;
    }
    *ready = caller_ring_has_news(receiver) || cs_poll(receiver->connection) == 1;
    return caller_not_ready_error(receiver, *ready);
}

errstack_t *caller_wait_input(transact_receive_t *receiver, int64_t timeout_us, bool *ready) {
    if (errstack_t *failure = transact_receive_ring_failure(receiver)) {
        return failure;
    }
    if (caller_ring_has_news(receiver)) {
        *ready = true;
        return nullptr;
    }
    if (timeout_us < 0) {
        do {
            *ready = cs_wait_input(receiver->connection, kCallerInputWaitRoundUs) == 1;
        } while (!*ready && !ms_is_terminating() && !cs_has_read_error(receiver->connection));
    } else {
        *ready = cs_wait_input(receiver->connection, timeout_us) == 1;
    }
    return caller_not_ready_error(receiver, *ready);
}

errstack_t *caller_wait_channel(transact_receive_t *receiver, parcel_channel_t *queue, uint32_t *transaction,
                                bool *eot) {
    if (queue->waiting.load() == 0 && !queue->eoc.load()) {
        return caller_step(receiver, transaction, eot);
    }
    return nullptr;
}

errstack_t *caller_wait_end(transact_receive_t *receiver, parcel_channel_t *queue) {
    errstack_t *error = nullptr;
    while (error == nullptr && !transact_receive_channel_ended(receiver, queue->channel)) {
        uint32_t transaction = 0;
        bool eot = false;
        error = caller_step(receiver, &transaction, &eot);
    }
    return error;
}

void caller_wake(transact_receive_t *, parcel_channel_t *) { TRM_FAIL("Transact receive threads not enabled"); }

}  // namespace

const transact_receive_mode transact_receive_caller_reads = {
    caller_read,
    /*waits_for_memory=*/false,
    /*lands=*/true,
    /*reader_helps=*/true,
    caller_nothing,
    caller_nothing,
    caller_nothing,
    caller_step,
    caller_poll,
    caller_wait_input,
    caller_wait_channel,
    caller_wait_end,
    caller_wake,
};

// ---------------------------------------------------------------------------------------
// The receiver

void transact_receive_check(const transact_receive_t *receiver) {
    TRM_ASSERT(receiver != nullptr, "p_transact_receive: Object is NULL.");
    TRM_ASSERT(receiver->head_guard == TRANSACT_RECEIVE_GUARD_HEAD, "p_transact_receive: Mag1.");
    TRM_ASSERT(receiver->tail_guard == TRANSACT_RECEIVE_GUARD_TAIL, "p_transact_receive: Mag2.");
}

parcel_channel_t *transact_receive_channel_of(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "Channel out of range!");
    parcel_channel_t *queue = &receiver->manager->channels[channel < PARCEL_CHANNELS ? channel : 0];
    TRM_ASSERT(queue->head_guard == PARCEL_CHANNEL_GUARD_HEAD && queue->tail_guard == PARCEL_CHANNEL_GUARD_TAIL,
               "Channel queue %u is damaged.", channel);
    return queue;
}

errstack_t *transact_receive_create(clientsv_t *connection, bool start_thread, transact_receive_t **out) {
    auto *receiver = static_cast<transact_receive_t *>(trm_mem_alloc(sizeof(transact_receive_t)));
    memset(static_cast<void *>(receiver), 0, sizeof *receiver);
    receiver->head_guard = TRANSACT_RECEIVE_GUARD_HEAD;
    receiver->tail_guard = TRANSACT_RECEIVE_GUARD_TAIL;
    receiver->connection = connection;
    receiver->mode = &transact_receive_caller_reads;
    receiver->block = PARCEL_PLAIN_BLOCK;
    receiver->prefix = parcel_prefix_length(receiver->block);
    receiver->header_length = receiver->prefix + PARCEL_HEADER_FIELDS;
    receiver->header[0] = static_cast<uint8_t *>(trm_mem_alloc(receiver->header_length));
    receiver->header[1] = static_cast<uint8_t *>(trm_mem_alloc(receiver->header_length));
    receiver->expand_workers = transact_receive_default_workers();
    errstack_t *error = parcel_manager_create(&receiver->manager);
    if (error == nullptr && start_thread) {
        error = transact_receive_thread_start(receiver);
    }
    if (error != nullptr) {
        transact_receive_destroy(receiver);
        return error;
    }
    *out = receiver;
    return nullptr;
}

void transact_receive_destroy(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    if (parcel_expanders *expanders = receiver->expanders.load()) {
        expanders->stop_waits();
    }
    receiver->mode->stop(receiver);
    // The workers finish what they hold; the parcels still in the ring are given back.
    delete receiver->expanders.exchange(nullptr);
    if (receiver->manager != nullptr) {
        parcel_manager_destroy(receiver->manager);
    }
    if (receiver->cipher != nullptr) {
        encrypt_destroy(receiver->cipher);
    }
    trm_mem_free(receiver->header[0]);
    trm_mem_free(receiver->header[1]);
    receiver->head_guard = 0;
    receiver->tail_guard = 0;
    trm_mem_free(receiver);
}

errstack_t *transact_receive_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread,
                                    uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    TRM_ASSERT(thread == receiver->thread, "A parcel is read by the receiver's own thread, or by the caller without one.");
    if (errstack_t *failure = transact_receive_ring_failure(receiver)) {
        return failure;
    }
    errstack_t *error = receive_parcel(receiver, transaction, eot);
    if (error != nullptr) {
        // A failure comes after the parcels before it, and one of theirs comes first.
        if (errstack_t *earlier = transact_receive_ring_drain(receiver)) {
            es_destroy(error);
            error = earlier;
        }
    }
    return error;
}

errstack_t *transact_receive_one(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    return receiver->mode->one(receiver, transaction, eot);
}

errstack_t *transact_receive_poll(transact_receive_t *receiver, bool *ready) {
    transact_receive_check(receiver);
    return receiver->mode->poll(receiver, ready);
}

errstack_t *transact_receive_wait_input(transact_receive_t *receiver, int64_t timeout_us, bool *ready) {
    transact_receive_check(receiver);
    return receiver->mode->wait_input(receiver, timeout_us, ready);
}

errstack_t *transact_receive_wait_channel(transact_receive_t *receiver, uint32_t channel, uint32_t *transaction,
                                          bool *eot) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    *eot = false;
    *transaction = receiver->manager->transaction;
    return receiver->mode->wait_channel(receiver, queue, transaction, eot);
}

errstack_t *transact_receive_wait_end(transact_receive_t *receiver, uint32_t channel, bool *ended) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    errstack_t *error = receiver->mode->wait_end(receiver, queue);
    *ended = transact_receive_channel_ended(receiver, channel);
    return error;
}

void transact_receive_wake(transact_receive_t *receiver, uint32_t channel) {
    receiver->mode->wake(receiver, transact_receive_channel_of(receiver, channel));
}

// ---------------------------------------------------------------------------------------
// The channels' reads

uint64_t transact_receive_read(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    const uint64_t taken = parcel_channel_take(receiver->manager, queue, static_cast<uint8_t *>(buffer), n,
                                               "Retrieve data still on channel.");
    transact_receive_landing_taken_out(receiver, channel, taken);
    after_count_look(receiver, channel);
    return taken;
}

uint64_t transact_receive_skip(transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    const uint64_t taken = parcel_channel_take(receiver->manager, queue, nullptr, n, "Discard data still on channel.");
    transact_receive_landing_taken_out(receiver, channel, taken);
    after_count_look(receiver, channel);
    return taken;
}

uint64_t transact_receive_available(transact_receive_t *receiver, uint32_t channel) {
    const uint64_t waiting = transact_receive_channel_of(receiver, channel)->waiting.load();
    after_count_look(receiver, channel);
    return waiting;
}

bool transact_receive_channel_ended(transact_receive_t *receiver, uint32_t channel) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    return receiver->manager->eot.load() || queue->eoc.load();
}

bool transact_receive_eot(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    return receiver->manager->eot.load();
}

uint32_t transact_receive_get_count(const transact_receive_t *receiver) {
    transact_receive_check(receiver);
    return receiver->count;
}

uint32_t transact_receive_get_transaction(const transact_receive_t *receiver) {
    transact_receive_check(receiver);
    return receiver->manager->transaction;
}

bool transact_receive_has_thread(const transact_receive_t *receiver) {
    transact_receive_check(receiver);
    return receiver->thread != nullptr;
}

// ---------------------------------------------------------------------------------------
// Settings

void transact_receive_set_workers(transact_receive_t *receiver, uint32_t workers) {
    transact_receive_check(receiver);
    TRM_ASSERT(receiver->expanders.load() == nullptr, "Expansion workers set after they started.");
    receiver->expand_workers = std::min(workers, kExpandMaxWorkers);
}

uint32_t transact_receive_get_workers(const transact_receive_t *receiver) {
    transact_receive_check(receiver);
    return receiver->expand_workers;
}

uint32_t transact_receive_default_workers(void) { return trm_thread_workers_beside_caller(kExpandMaxWorkers); }

void transact_receive_set_decompression(transact_receive_t *receiver, uint32_t channel) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    if (receiver->decompress[channel] != 0) {
        TRM_FAIL("Twice.");
        return;
    }
    if (queue->waiting.load() > 0) {
        TRM_FAIL("Decompression cannot be turned on with data waiting.");
        return;
    }
    receiver->decompress[channel] = 1;
}

void transact_receive_decompression_off(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    memset(receiver->decompress, 0, sizeof receiver->decompress);
}

void transact_receive_decrypt(transact_receive_t *receiver, uint32_t cipher, const void *key, uint64_t key_length) {
    transact_receive_check(receiver);
    if (receiver->cipher != nullptr) {
        TRM_FAIL("Decryption already on.");
        return;
    }
    receiver->cipher = encrypt_create(cipher, ENCRYPT_DECRYPT, key, key_length);
    TRM_ASSERT(receiver->cipher != nullptr, "transact_receive_decrypt: Unknown cipher 0x%08X.", cipher);
    if (receiver->cipher == nullptr) {
        return;
    }
    receiver->block = (uint32_t)encrypt_get_block_length(receiver->cipher);
    receiver->prefix = parcel_prefix_length(receiver->block);
    receiver->header_length = receiver->prefix + PARCEL_HEADER_FIELDS;
    for (uint8_t *&header : receiver->header) {
        trm_mem_free(header);
        header = static_cast<uint8_t *>(trm_mem_alloc(receiver->header_length));
    }
}

void transact_receive_set_memory(transact_receive_t *receiver, uint64_t bytes) {
    transact_receive_check(receiver);
    parcel_manager_t *manager = receiver->manager;
    trm_mutex_lock(&manager->mutex);
    manager->limit = bytes > PARCEL_MEMORY_MINIMUM ? bytes : PARCEL_MEMORY_MINIMUM;
    trm_mutex_unlock(&manager->mutex);
}

// ---------------------------------------------------------------------------------------
// Resets: the workers file what they hold first (their failure stays kept for the next receive)

void transact_receive_reset(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    transact_receive_ring_settle(receiver);
    parcel_manager_t *manager = receiver->manager;
    if (manager->eot.load()) {
        memset(receiver->landing.unread, 0, sizeof receiver->landing.unread);
        for (parcel_channel_t &queue : manager->channels) {
            parcel_channel_discard(manager, &queue);
            parcel_channel_clear(&queue, true);
        }
        trm_mutex_lock(&manager->mutex);
        const uint64_t in_use = mutex_variable_get(manager->memory);
        TRM_ASSERT(in_use == 0, "Memory not accounted for: %lu bytes.", (unsigned long)in_use);
        manager->eot.store(false);
        manager->transaction++;
        parcel_manager_refresh_locked(manager);
        trm_mutex_unlock(&manager->mutex);
    }
    receiver->mode->reset(receiver);
}

void transact_receive_reset_channel(transact_receive_t *receiver, uint32_t channel) {
    parcel_channel_t *queue = transact_receive_channel_of(receiver, channel);
    transact_receive_ring_settle(receiver);
    parcel_channel_discard(receiver->manager, queue);
    receiver->landing.unread[channel] = 0;
    parcel_channel_clear(queue, false);
}

void transact_receive_discard_all(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    transact_receive_ring_settle(receiver);
    parcel_manager_t *manager = receiver->manager;
    for (parcel_channel_t &queue : manager->channels) {
        parcel_channel_discard(manager, &queue);
    }
    memset(receiver->landing.unread, 0, sizeof receiver->landing.unread);
    trm_mutex_lock(&manager->mutex);
    const uint64_t held = manager->held;
    trm_mutex_unlock(&manager->mutex);
    TRM_ASSERT(held == 0, "Data still in parcel manager.");
}

void transact_receive_set_count_hook(transact_receive_count_hook_fn hook) {
    g_count_hook.store(hook, std::memory_order_release);
}
