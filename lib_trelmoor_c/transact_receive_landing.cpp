// Payloads that land where their reader takes them: while a reader without a receive thread
// has a landing on, a compressed payload that falls whole inside its buffer is expanded
// straight there, and reading it copies nothing. The reading thread is the thread that files,
// so the counts here are its own and take no lock.
#include <string.h>

#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_receive_internal.h"
#include "lib_trelmoor_c/trm_queue.h"

namespace {

// A landed payload copied into a buffer of its own; false when the pool has no memory for it.
bool unland_payload(parcel_manager_t *manager, parcel_payload_t *payload) {
    if (!parcel_payload_is_landed(*payload)) {
        return true;
    }
    parcel_buffer_t *copy = nullptr;
    if (errstack_t *error = parcel_manager_take(manager, payload->length, false, &copy)) {
        es_destroy(error);
        return false;
    }
    memcpy(parcel_buffer_data(copy), payload->at, payload->length);
    parcel_payload_release(manager, payload, false);
    *payload = parcel_payload_own(copy);
    return true;
}

// Copies the landed payloads of a channel that were not read into buffers of their own; false
// when the memory for one is not there.
bool unland_channel(parcel_manager_t *manager, parcel_channel_t *queue) {
    bool whole = unland_payload(manager, &queue->current);
    // Taken off the queue and put back in order; the manager's lock is never taken under the
    // channel's. Nothing else files on the channel meanwhile: the workers have finished, and a
    // receiver that lands has no receive thread.
    std::vector<parcel_payload_t> queued;
    trm_mutex_lock(&queue->mutex);
    for (uint64_t n = trm_queue_count(queue->queue); n > 0; --n) {
        parcel_payload_t payload;
        trm_queue_pop(queue->queue, &payload);
        queued.push_back(payload);
    }
    trm_mutex_unlock(&queue->mutex);
    for (parcel_payload_t &payload : queued) {
        whole = unland_payload(manager, &payload) && whole;
    }
    trm_mutex_lock(&queue->mutex);
    for (const parcel_payload_t &payload : queued) {
        trm_queue_push(queue->queue, &payload);
    }
    trm_mutex_unlock(&queue->mutex);
    return whole;
}

}  // namespace

uint8_t *transact_receive_landing_place(const transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    const transact_receive_landing_t &landing = receiver->landing;
    if (!landing.on || channel != landing.channel || landing.next > landing.room || n > landing.room - landing.next) {
        return nullptr;
    }
    return landing.buffer + landing.next;
}

void transact_receive_landing_taken_in(transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    if (!receiver->mode->lands) {
        return;
    }
    transact_receive_landing_t &landing = receiver->landing;
    landing.unread[channel] += n;
    if (landing.on && channel == landing.channel) {
        landing.next += n;
    }
}

void transact_receive_landing_taken_out(transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    if (receiver->mode->lands) {
        receiver->landing.unread[channel] -= n;
    }
}

bool transact_receive_land(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n) {
    transact_receive_channel_of(receiver, channel);
    transact_receive_landing_t &landing = receiver->landing;
    if (!receiver->mode->lands || landing.on || buffer == nullptr) {
        return false;
    }
    landing.on = true;
    landing.channel = channel;
    landing.buffer = static_cast<uint8_t *>(buffer);
    landing.room = n;
    // The bytes taken in and not yet read go first.
    landing.next = landing.unread[channel];
    return true;
}

errstack_t *transact_receive_land_end(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    transact_receive_landing_t &landing = receiver->landing;
    if (!landing.on) {
        return nullptr;
    }
    landing.on = false;
    parcel_manager_t *manager = receiver->manager;
    if (manager->landed.load() == 0) {
        return nullptr;
    }
    // Past what the reader read: let the workers finish with the buffer, then keep the rest.
    transact_receive_ring_settle(receiver);
    parcel_channel_t *queue = &manager->channels[landing.channel];
    if (unland_channel(manager, queue)) {
        return nullptr;
    }
    parcel_channel_discard(manager, queue);
    landing.unread[landing.channel] = 0;
    return es_create(TRM_ERROR_NO_MEMORY, "Out of parcel space for bytes past a landing.");
}
