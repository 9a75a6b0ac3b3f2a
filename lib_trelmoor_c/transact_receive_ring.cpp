// The expansion workers and the ring in which parcels wait to be filed in the order they came.
#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_receive_internal.h"

namespace {

constexpr uint32_t kRingSlotsPerWorker = 4;

std::atomic<transact_receive_look_hook_fn> g_ring_look_hook{nullptr};

}  // namespace

parcel_expanders::parcel_expanders(parcel_manager_t *owner, uint32_t count)
    : manager(owner), slots(count * kRingSlotsPerWorker) {
    threads.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
            // Fewer workers do; none leaves the expansions to the reading thread.
            if (threads.empty()) {
                throw;
            }
            break;
        }
    }
}

parcel_expanders::~parcel_expanders() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    queued.notify_all();
    filed.notify_all();
    for (std::thread &thread : threads) {
        thread.join();
    }
    // What the workers never reached, or finished behind a parcel still with another.
    for (; oldest < end; ++oldest) {
        drop(at(oldest));
    }
    if (failure != nullptr) {
        es_destroy(failure);
    }
}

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

// Files the finished parcels at the head of the ring, in order. The first failure is kept and
// every parcel behind it is given back unfiled.
void parcel_expanders::file_finished_locked() {
    bool any = false;
    while (oldest < end && at(oldest).state == parcel_slot_state::done) {
        parcel_expand_slot &slot = at(oldest);
        if (failure == nullptr && slot.error == nullptr) {
            const parcel_payload_t payload = slot.payload;
            slot.payload = parcel_payload_t{};
            failure = parcel_manager_file(manager, slot.channel, slot.flags, payload);
        } else if (failure == nullptr) {
            failure = slot.error;
            slot.error = nullptr;
        }
        if (failure != nullptr) {
            manager->expand_failed.store(true);
        }
        drop(slot);
        ++oldest;
        any = true;
    }
    if (any) {
        filed.notify_all();
    }
}

// Wakes as many workers as the blocks that wait need, beyond those awake: before any thread
// waits for filing, since a waiting thread expands none itself.
void parcel_expanders::wake_for_untaken_locked() {
    const uint64_t awake = threads.size() - sleeping;
    for (uint64_t k = awake; k < untaken && k < threads.size(); ++k) {
        queued.notify_one();
    }
}

// Whether a slot waits for a worker: parcels filed as they came may have passed the workers.
bool parcel_expanders::untaken_waits() {
    taken = std::max(taken, oldest);
    while (taken < end && at(taken).state != parcel_slot_state::queued) {
        ++taken;
    }
    return taken < end;
}

// Checks and expands the next slot that waits, with the lock held on entry and on return (not
// in between), and files what is finished.
void parcel_expanders::expand_next(std::unique_lock<std::mutex> &lock) {
    --untaken;
    parcel_expand_slot &slot = at(taken++);
    slot.state = parcel_slot_state::expanding;
    // After a failure nothing more is filed: the block is not worth expanding.
    const bool wanted = failure == nullptr;
    lock.unlock();
    errstack_t *error = nullptr;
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
    if (slot.block != nullptr) {
        parcel_manager_release(manager, slot.block, false);
    }
    lock.lock();
    slot.block = nullptr;
    slot.error = error;
    slot.state = parcel_slot_state::done;
    file_finished_locked();
}

void parcel_expanders::run() {
    pthread_setname_np(pthread_self(), "trans_expand");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        const auto ready = [this] { return stop || untaken_waits(); };
        if (!ready()) {
            ++sleeping;
            queued.wait(lock, ready);
            --sleeping;
        }
        if (stop) {
            return;
        }
        expand_next(lock);
    }
}

bool parcel_expanders::help() {
    std::unique_lock<std::mutex> lock(mutex);
    if (stop || !untaken_waits()) {
        return false;
    }
    expand_next(lock);
    return true;
}

errstack_t *parcel_expanders::submit(const parcel_expand_slot &parcel, bool reader_helps) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!(end - oldest < slots.size())) {
        wake_for_untaken_locked();
    }
    filed.wait(lock, [this] { return stop || failure != nullptr || end - oldest < slots.size(); });
    if (stop || failure != nullptr) {
        parcel_expand_slot copy = parcel;
        drop(copy);
        return failure != nullptr ? es_copy(failure)
                                  : es_create(-1, "Receiver closed while parcels were being expanded.");
    }
    parcel_expand_slot &slot = at(end++);
    slot = parcel;
    if (slot.state == parcel_slot_state::queued) {
        ++untaken;
        if (sleeping > 0 && untaken > threads.size() - sleeping + (reader_helps ? 1 : 0)) {
            queued.notify_one();
        }
    } else {
        file_finished_locked();
    }
    return nullptr;
}

errstack_t *parcel_expanders::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    wake_for_untaken_locked();
    const uint64_t until = end;
    filed.wait(lock, [this, until] { return stop || oldest >= until; });
    return failure != nullptr ? es_copy(failure) : nullptr;
}

errstack_t *parcel_expanders::wait_filed_past(uint64_t seen, uint64_t *now) {
    std::unique_lock<std::mutex> lock(mutex);
    wake_for_untaken_locked();
    filed.wait(lock, [this, seen] { return stop || failure != nullptr || oldest != seen || oldest == end; });
    *now = oldest;
    return failure != nullptr ? es_copy(failure) : nullptr;
}

uint64_t parcel_expanders::pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return end - oldest;
}

parcel_expanders::look_result parcel_expanders::look() {
    std::lock_guard<std::mutex> lock(mutex);
    return {oldest, end - oldest};
}

errstack_t *parcel_expanders::failure_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return failure != nullptr ? es_copy(failure) : nullptr;
}

void parcel_expanders::stop_waits() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    queued.notify_all();
    filed.notify_all();
}

// ---------------------------------------------------------------------------------------
// The receiver's ring

bool transact_receive_ring_takes(transact_receive_t *receiver, uint64_t expected) {
    if (parcel_expanders *expanders = receiver->expanders.load()) {
        return expected >= PARCEL_EXPAND_OFFLOAD || expanders->pending() > 0;
    }
    if (receiver->expand_workers == 0 || expected < PARCEL_EXPAND_OFFLOAD) {
        return false;
    }
    try {
        receiver->expanders.store(new parcel_expanders(receiver->manager, receiver->expand_workers));
    } catch (const std::system_error &) {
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

void transact_receive_ring_settle(transact_receive_t *receiver) {
    if (errstack_t *failure = transact_receive_ring_drain(receiver)) {
        es_destroy(failure);
    }
}

errstack_t *transact_receive_ring_failure(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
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

void transact_receive_set_look_hook(transact_receive_look_hook_fn hook) {
    g_ring_look_hook.store(hook, std::memory_order_release);
}
