// The expansion workers and the ring in which parcels wait to be filed in the order they came.
#include <system_error>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_receive_internal.h"

namespace {

// Expands compressed parcels on worker threads and still files them in their order of arrival. The
// reading thread hands a parcel over through transact_receive_ring_submit; expand checks and
// expands it without the ring's lock, and file passes it to parcel_manager_file when its turn
// comes. The first failure is kept for good, sets expand_failed and stops all later filing, while
// callers receive copies of it. The workers start with the first parcel big enough to need them.
constexpr uint32_t kRingSlotsPerWorker = 4;

std::atomic<transact_receive_look_hook_fn> g_ring_look_hook{nullptr};

}  // namespace

// The ring calls back into expand and file through these lambdas. It has kRingSlotsPerWorker slots
// for each worker asked for, so a count of 3 gives 12.
parcel_expanders::parcel_expanders(parcel_manager_t *owner, uint32_t count)
    : manager(owner),
      ring(count * kRingSlotsPerWorker, [this](parcel_expand_slot &slot, bool wanted, unsigned) { return expand(slot, wanted); },
           [this](parcel_expand_slot &slot, bool behind_failure) { return file(slot, behind_failure); }) {
    // Fewer workers do; none leaves the expansions to the reading thread.
    if (ring.start(count, "trans_expand") == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

parcel_expanders::~parcel_expanders() {
    // Joined first, so that no worker still touches a slot while the rest are dropped.
    ring.stop_and_join();
    // What the workers never reached, or finished behind a parcel still with another.
    ring.each_left([this](parcel_expand_slot &slot) { drop(slot); });
    if (failure != nullptr) {
        es_destroy(failure);
    }
}

// Gives back whatever the slot still owns. Nothing in it was filed, so consumed is false. The slot
// is reset at the end, so dropping it again does nothing.
void parcel_expanders::drop(parcel_expand_slot &slot) {
    if (slot.block != nullptr) {
        parcel_manager_release(manager, slot.block, false);
    }
    if (!parcel_payload_is_none(slot.payload)) {
        parcel_payload_release(manager, &slot.payload, false);
    }
    if (slot.error != nullptr) {
        es_destroy(slot.error);
    }
    slot = parcel_expand_slot{};
}

// Files a finished parcel, in order, under the ring's lock. The first failure is kept and
// every parcel behind it is given back unfiled.
bool parcel_expanders::file(parcel_expand_slot &slot, bool behind_failure) {
    bool failed = false;
    if (!behind_failure) {
        if (slot.error == nullptr) {
            const parcel_payload_t payload = slot.payload;
            // Emptied before filing, because parcel_manager_file takes the payload over even when
            // it refuses it; otherwise drop would release it a second time.
            slot.payload = parcel_payload_t{};
            failure = parcel_manager_file(manager, slot.channel, slot.flags, payload);
        } else {
            // The error moves to failure and leaves the slot, else drop would destroy it.
            failure = slot.error;
            slot.error = nullptr;
        }
        failed = failure != nullptr;
        if (failed) {
            manager->expand_failed.store(true);
        }
    }
    drop(slot);
    return failed;
}

// Checks and expands a slot, without the ring's lock. After a failure nothing more is filed:
// the block is not worth expanding.
bool parcel_expanders::expand(parcel_expand_slot &slot, bool wanted) {
    errstack_t *error = nullptr;
    // A checked_length of zero means there is nothing to verify. The check covers the bytes as
    // they were received: the compressed block if there is one, else the payload itself.
    if (wanted && slot.checked_length > 0) {
        const uint8_t *covered = slot.block != nullptr ? parcel_buffer_data(slot.block) : slot.payload.at;
        if (const char *problem =
                parcel_trailer_check(covered, slot.checked_length, slot.check_seed, slot.check_expected)) {
            error = parcel_protocol_error(problem);
        }
    }
    if (wanted && error == nullptr && slot.block != nullptr) {
        error = parcel_payload_expand(parcel_buffer_data(slot.block), slot.block_length, slot.payload);
    }
    // Given back here and not at filing, so the compressed bytes do not hold pool memory while the
    // parcel waits behind earlier ones.
    if (slot.block != nullptr) {
        parcel_manager_release(manager, slot.block, false);
        slot.block = nullptr;
    }
    slot.error = error;
    return error != nullptr;
}

errstack_t *parcel_expanders::submit(const parcel_expand_slot &parcel, bool reader_helps) {
    parcel_expand_slot *slot = ring.reserve();
    // No slot means the ring takes nothing more. The parcel is given back even so, so the caller
    // must not release it after an error.
    if (slot == nullptr) {
        parcel_expand_slot copy = parcel;
        drop(copy);
        errstack_t *error = failure_copy();
        return error != nullptr ? error : es_create(-1, "Receiver closed while parcels were being expanded.");
    }
    *slot = parcel;
    // A parcel without work for a worker still passes through the ring, to keep its place behind
    // those being expanded.
    if (!parcel.for_worker) {
        ring.submit_finished();
    } else if (reader_helps) {
        ring.submit_helped();
    } else {
        ring.submit();
    }
    return nullptr;
}

errstack_t *parcel_expanders::drain() {
    ring.wait_finished();
    return failure_copy();
}

errstack_t *parcel_expanders::wait_filed_past(uint64_t seen, uint64_t *now) {
    *now = ring.wait_past(seen);
    return failure_copy();
}

// Copied under the ring's lock, which file holds while setting failure. The caller owns the copy,
// and the original stays for the next one who asks.
errstack_t *parcel_expanders::failure_copy() {
    return ring.locked([this] { return failure != nullptr ? es_copy(failure) : nullptr; });
}

// ---------------------------------------------------------------------------------------
// The receiver's ring

bool transact_receive_ring_takes(transact_receive_t *receiver, uint64_t expected) {
    if (parcel_expanders *expanders = receiver->expanders.load()) {
        // Small parcels use the ring as well while anything is pending: filed directly, they would
        // overtake a larger parcel still being expanded.
        return expected >= PARCEL_EXPAND_OFFLOAD || expanders->pending() > 0;
    }
    if (receiver->expand_workers == 0 || expected < PARCEL_EXPAND_OFFLOAD) {
        return false;
    }
    try {
        receiver->expanders.store(new parcel_expanders(receiver->manager, receiver->expand_workers));
    } catch (const std::system_error &) {
        // With the count at zero, later parcels do not try to start workers again.
        receiver->expand_workers = 0;
        return false;
    }
    return true;
}

errstack_t *transact_receive_ring_submit(transact_receive_t *receiver, const parcel_expand_slot &parcel,
                                         uint32_t *transaction, bool *eot) {
    if (errstack_t *error = receiver->expanders.load()->submit(parcel, receiver->mode->reader_helps)) {
        return error;
    }
    parcel_manager_t *manager = receiver->manager;
    trm_mutex_lock(&manager->mutex);
    *transaction = manager->transaction;
    *eot = false;
    trm_mutex_unlock(&manager->mutex);
    return nullptr;
}

errstack_t *transact_receive_ring_drain(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
    return expanders != nullptr ? expanders->drain() : nullptr;
}

// Waits like a drain, but only the copy of the failure is destroyed; the kept one is still
// reported by later calls.
void transact_receive_ring_settle(transact_receive_t *receiver) {
    if (errstack_t *failure = transact_receive_ring_drain(receiver)) {
        es_destroy(failure);
    }
}

errstack_t *transact_receive_ring_failure(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
    // The flag is looked at first, so the usual case without a failure takes no ring lock. file
    // stores failure before raising the flag.
    return expanders != nullptr && receiver->manager->expand_failed.load() ? expanders->failure_copy() : nullptr;
}

parcel_expanders::look_result transact_receive_ring_look(transact_receive_t *receiver, parcel_expanders *expanders) {
    const parcel_expanders::look_result ring = expanders->look();
    if (transact_receive_look_hook_fn hook = g_ring_look_hook.load(std::memory_order_acquire)) {
        hook(receiver, ring.filed, ring.pending);
    }
    return ring;
}

uint64_t transact_receive_expanding(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    parcel_expanders *expanders = receiver->expanders.load();
    return expanders != nullptr ? expanders->pending() : 0;
}

// The release store pairs with the acquire load in transact_receive_ring_look, so what was written
// before the hook was set is visible to the hook. The hook is shared by all receivers, and null
// turns it off.
void transact_receive_set_look_hook(transact_receive_look_hook_fn hook) {
    g_ring_look_hook.store(hook, std::memory_order_release);
}
