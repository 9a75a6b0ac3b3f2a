// The parcel receiver, its parcel manager with the buffer pool, and the receive thread.
#include "lib_trelmoor_c/transact_receive.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_queue.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

constexpr int64_t kThreadReadRoundUs = 1'000'000;   // the thread's reads look at the stop flag every second
constexpr int64_t kThreadInputWaitUs = 10'000;
constexpr int32_t kMemoryWaitRoundMs = 1000;
constexpr int64_t kInputWaitRoundUs = 1'000'000;
constexpr uint32_t kExpandMaxWorkers = 4;
constexpr uint32_t kExpandSlotsPerWorker = 4;
// What one more parcel may take, its block and its expansion, both at the largest: the
// reading thread without a receive thread reads ahead only while the limit leaves this much.
constexpr uint64_t kReadAheadRoom = 2 * ((uint64_t)PARCEL_MAX_RECEIVE + PARCEL_BUFFER_STANDARD);

std::atomic<transact_receive_look_hook_fn> g_look_hook{nullptr};
std::atomic<transact_receive_count_hook_fn> g_count_hook{nullptr};

void after_count_look(transact_receive_t *receiver, uint32_t channel) {
    if (transact_receive_count_hook_fn hook = g_count_hook.load(std::memory_order_acquire)) {
        hook(receiver, channel);
    }
}

// ---------------------------------------------------------------------------------------
// Checks

void check_manager(const parcel_manager_t *manager) {
    TRM_ASSERT(manager != nullptr, "Parcel manager is NULL.");
    TRM_ASSERT(manager->head_guard == PARCEL_MANAGER_GUARD_HEAD, "Parcel manager Mag1.");
    TRM_ASSERT(manager->tail_guard == PARCEL_MANAGER_GUARD_TAIL, "Parcel manager Mag2.");
}

parcel_channel_t *receive_channel_of(transact_receive_t *receiver, uint32_t channel) {
    transact_receive_check(receiver);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "Channel out of range!");
    parcel_channel_t *queue = &receiver->manager->channels[channel < PARCEL_CHANNELS ? channel : 0];
    TRM_ASSERT(queue->head_guard == PARCEL_CHANNEL_GUARD_HEAD && queue->tail_guard == PARCEL_CHANNEL_GUARD_TAIL,
               "Channel queue %u is damaged.", channel);
    return queue;
}

errstack_t *protocol_error(const char *text) { return es_create(TRM_ERROR_COMMUNICATION, "%s", text); }

// ---------------------------------------------------------------------------------------
// The manager's state. Every function here runs under the manager's lock.

// 1 while parcels are held or the EOT has come, else 0; 3 (the thread has ended) stays.
void refresh_data_blocked(parcel_manager_t *manager) {
    const uint64_t current = mutex_variable_get(manager->data_blocked);
    if (current == PARCEL_DATA_ENDED) {
        return;
    }
    const uint64_t value = (manager->held > 0 || manager->eot.load()) ? PARCEL_DATA_WAITING : PARCEL_DATA_NONE;
    if (value != current) {
        mutex_variable_set(manager->data_blocked, value);
    }
}

void signal_channel(parcel_channel_t *queue) {
    trm_mutex_lock(&queue->mutex);
    condition_broadcast(&queue->condition);
    trm_mutex_unlock(&queue->mutex);
}

void release_locked(parcel_manager_t *manager, parcel_buffer_t *buffer, bool consumed) {
    mutex_variable_subtract(manager->memory, buffer->capacity);
    if (buffer->capacity == PARCEL_BUFFER_STANDARD && trm_queue_count(manager->free_queue) < PARCEL_BUFFER_IDLE_MAX) {
        trm_queue_push(manager->free_queue, &buffer);
    } else if (buffer->capacity > PARCEL_BUFFER_STANDARD && manager->large_idle_count < PARCEL_LARGE_IDLE_MAX &&
               manager->large_idle_bytes + buffer->capacity <= PARCEL_LARGE_IDLE_BYTES) {
        manager->large_idle[manager->large_idle_count++] = buffer;
        manager->large_idle_bytes += buffer->capacity;
    } else {
        if (buffer->capacity == 0) {
            manager->landed.fetch_sub(1);
        }
        trm_mem_free(buffer);
    }
    if (consumed) {
        TRM_ASSERT(manager->held > 0, "Parcel manager held count below zero.");
        manager->held--;
    }
    refresh_data_blocked(manager);
}

// Gives back every byte of one channel: its current buffer and its queue.
void discard_channel(parcel_manager_t *manager, parcel_channel_t *queue) {
    trm_mutex_lock(&manager->mutex);
    if (queue->current != nullptr) {
        release_locked(manager, queue->current, true);
        queue->current = nullptr;
    }
    trm_mutex_lock(&queue->mutex);
    while (trm_queue_count(queue->queue) > 0) {
        parcel_buffer_t *buffer;
        trm_queue_pop(queue->queue, &buffer);
        release_locked(manager, buffer, true);
    }
    queue->position = 0;
    queue->waiting.store(0);
    trm_mutex_unlock(&queue->mutex);
    trm_mutex_unlock(&manager->mutex);
}

// ---------------------------------------------------------------------------------------
// Creation

void channel_initialise(parcel_channel_t *queue, uint32_t channel) {
    queue->head_guard = PARCEL_CHANNEL_GUARD_HEAD;
    queue->channel = channel;
    queue->queue = trm_queue_create(sizeof(parcel_buffer_t *));
    trm_mutex_initialise(&queue->mutex, "transact receive channel mutex", TRM_MUTEX_LEVEL_ANY);
    condition_initialise(&queue->condition, &queue->mutex);
    queue->current = nullptr;
    queue->position = 0;
    queue->wake = false;
    queue->waiting.store(0);
    queue->eoc.store(false);
    queue->total_bytes = 0;
    queue->total_parcels = 0;
    queue->tail_guard = PARCEL_CHANNEL_GUARD_TAIL;
}

void channel_finalise(parcel_manager_t *manager, parcel_channel_t *queue) {
    discard_channel(manager, queue);
    trm_queue_destroy(queue->queue);
    condition_finalise(&queue->condition);
    trm_mutex_finalise(&queue->mutex);
    queue->head_guard = PARCEL_CHANNEL_DEAD_HEAD;
    queue->tail_guard = PARCEL_CHANNEL_DEAD_TAIL;
}

void manager_destroy(parcel_manager_t *manager) {
    for (parcel_channel_t &queue : manager->channels) {
        if (queue.head_guard == PARCEL_CHANNEL_GUARD_HEAD) {
            channel_finalise(manager, &queue);
        }
    }
    if (manager->free_queue != nullptr) {
        while (trm_queue_count(manager->free_queue) > 0) {
            parcel_buffer_t *buffer;
            trm_queue_pop(manager->free_queue, &buffer);
            trm_mem_free(buffer);
        }
        trm_queue_destroy(manager->free_queue);
    }
    for (uint32_t i = 0; i < manager->large_idle_count; ++i) {
        trm_mem_free(manager->large_idle[i]);
    }
    if (manager->data_blocked != nullptr) {
        mutex_variable_destroy(manager->data_blocked);
    }
    if (manager->memory != nullptr) {
        mutex_variable_destroy(manager->memory);
    }
    trm_mutex_finalise(&manager->mutex);
    manager->head_guard = PARCEL_MANAGER_DEAD_HEAD;
    manager->tail_guard = PARCEL_MANAGER_DEAD_TAIL;
    trm_mem_free(manager);
}

errstack_t *manager_create(parcel_manager_t **out) {
    auto *manager = static_cast<parcel_manager_t *>(trm_mem_alloc(sizeof(parcel_manager_t)));
    memset(static_cast<void *>(manager), 0, sizeof *manager);
    manager->head_guard = PARCEL_MANAGER_GUARD_HEAD;
    manager->transaction = 1;
    trm_mutex_initialise(&manager->mutex, "transact receive parcel lock", TRM_MUTEX_LEVEL_ANY);
    manager->free_queue = trm_queue_create(sizeof(parcel_buffer_t *));
    manager->limit = PARCEL_MEMORY_DEFAULT;
    manager->created = dt_now();
    manager->eot.store(false);
    manager->closing.store(false);
    manager->expand_failed.store(false);
    manager->landed.store(0);
    manager->tail_guard = PARCEL_MANAGER_GUARD_TAIL;
    for (uint32_t i = 0; i < PARCEL_CHANNELS; ++i) {
        channel_initialise(&manager->channels[i], i);
    }
    errstack_t *error = sysop_mutex_variable_create(nullptr, nullptr, PARCEL_DATA_NONE,
                                                    "parcel manager data blocked mutex", &manager->data_blocked);
    if (error == nullptr) {
        error = sysop_mutex_variable_create(nullptr, nullptr, 0, "parcel manager memory allocated variable",
                                            &manager->memory);
    }
    if (error != nullptr) {
        manager_destroy(manager);
        return error;
    }
    *out = manager;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Reading from the connection

errstack_t *read_exact(transact_receive_t *receiver, transact_receive_thread_t *thread, uint8_t *buffer, uint64_t n,
                       const char *closed) {
    clientsv_t *connection = receiver->connection;
    if (thread == nullptr) {
        const int64_t got = cs_read(connection, buffer, (int64_t)n);
        if (got == (int64_t)n) {
            return nullptr;
        }
        if (got < 0) {
            if (errstack_t *error = cs_get_read_error(connection)) {
                return error;
            }
        }
        return protocol_error(closed);
    }
    uint64_t done = 0;
    while (done < n) {
        int64_t count = 0;
        const int result = cs_read_timeout(connection, buffer + done, (int64_t)(n - done), kThreadReadRoundUs, &count);
        if (count > 0) {
            done += (uint64_t)count;
        }
        if (result == 0) {
            break;
        }
        if (result == -2) {
            if (thread->stop.load() || receiver->manager->expand_failed.load()) {
                break;
            }
            continue;
        }
        if (errstack_t *error = cs_get_read_error(connection)) {
            return error;
        }
        return protocol_error(closed);
    }
    return done == n ? nullptr : protocol_error(closed);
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

// Where a payload of n bytes taken in now on the channel lands, or NULL: inside the room of the
// channel's landing, at the place of the bytes before it.
uint8_t *landing_place(const transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    if (!receiver->landing_on || channel != receiver->landing_channel ||
        receiver->landing_next > receiver->landing_room || n > receiver->landing_room - receiver->landing_next) {
        return nullptr;
    }
    return receiver->landing + receiver->landing_next;
}

// The record of a payload of n bytes landed at `at`; NULL without memory for it.
parcel_buffer_t *landed_record(parcel_manager_t *manager, uint8_t *at, uint64_t n) {
    auto *record = static_cast<parcel_buffer_t *>(trm_mem_try_alloc(sizeof(parcel_buffer_t) + sizeof at));
    if (record != nullptr) {
        record->capacity = 0;
        record->length = n;
        memcpy(parcel_buffer_data(record), &at, sizeof at);
        manager->landed.fetch_add(1);
    }
    return record;
}

// Checks a compressed block's claimed length and takes what it expands into: its place in the
// channel's landing, else a buffer (waiting for memory when `wait`). The claim is bounded before
// anything is taken for it.
errstack_t *expand_prepare(transact_receive_t *receiver, bool wait, uint32_t channel, const uint8_t *block,
                           uint64_t block_length, parcel_buffer_t **expanded) {
    parcel_manager_t *manager = receiver->manager;
    uint64_t expected = 0, total = 0;
    errstack_t *error = compress_get_lengths(block, block_length, &expected, &total);
    if (error == nullptr && expected > PARCEL_MAX_RECEIVE) {
        error = es_create(TRM_ERROR_COMMUNICATION, "Decompressed length %lu is above the limit of %u bytes.",
                          (unsigned long)expected, (unsigned)PARCEL_MAX_RECEIVE);
    }
    if (error == nullptr) {
        uint8_t *at = expected > 0 ? landing_place(receiver, channel, expected) : nullptr;
        *expanded = at != nullptr ? landed_record(manager, at, expected) : nullptr;
        if (*expanded == nullptr) {
            error = parcel_manager_take(manager, expected, wait, expanded);
        }
    }
    if (error != nullptr) {
        es_push(error, "Inbound parcel did not decompress properly.");
    }
    return error;
}

// Expands the block into the buffer expand_prepare took (its length is the claim); the block
// must expand to exactly that length.
errstack_t *expand_decode(const uint8_t *block, uint64_t block_length, parcel_buffer_t *expanded) {
    uint64_t produced = 0;
    errstack_t *error =
        compress_decode(block, block_length, parcel_buffer_bytes(expanded), expanded->length, &produced);
    if (error == nullptr && produced != expanded->length) {
        error = es_create(TRM_ERROR_COMMUNICATION, "Block expanded to %lu bytes instead of %lu.",
                          (unsigned long)produced, (unsigned long)expanded->length);
    }
    if (error != nullptr) {
        es_push(error, "Inbound parcel did not decompress properly.");
    }
    return error;
}

// The check of a parcel's trailer: the CRC of the header bytes before the payload (`seed`)
// carried over the payload and padding (`length` bytes from `data`) must be `expected`.
errstack_t *check_trailer(const uint8_t *data, uint64_t length, uint32_t seed, uint32_t expected) {
    return trm_crc32_update(seed, data, length) == expected ? nullptr
                                                           : protocol_error("Inbound parcel trailer CRC check failed.");
}

// Queues a payload on its channel, or refuses it when the channel has already ended.
errstack_t *file_payload(parcel_manager_t *manager, uint32_t channel, parcel_buffer_t *buffer) {
    parcel_channel_t *queue = &manager->channels[channel];
    trm_mutex_lock(&manager->mutex);
    if (queue->eoc.load()) {
        release_locked(manager, buffer, false);
        trm_mutex_unlock(&manager->mutex);
        return es_create(-1, "Channel has EOC set.");
    }
    trm_mutex_lock(&queue->mutex);
    trm_queue_push(queue->queue, &buffer);
    queue->waiting.fetch_add(buffer->length);
    queue->total_bytes += buffer->length;
    queue->total_parcels++;
    condition_broadcast(&queue->condition);
    trm_mutex_unlock(&queue->mutex);
    manager->held++;
    refresh_data_blocked(manager);
    trm_mutex_unlock(&manager->mutex);
    return nullptr;
}

// Files a parcel's payload (an empty one is given back) and then its EOC.
errstack_t *file_parcel(parcel_manager_t *manager, uint32_t channel, uint16_t flags, parcel_buffer_t *buffer) {
    if (buffer->length == 0) {
        parcel_manager_release(manager, buffer, false);
    } else if (errstack_t *error = file_payload(manager, channel, buffer)) {
        return error;
    }
    if (flags & PARCEL_FLAG_EOC) {
        trm_mutex_lock(&manager->mutex);
        manager->channels[channel].eoc.store(true);
        signal_channel(&manager->channels[channel]);
        trm_mutex_unlock(&manager->mutex);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The expansion workers and the ring of parcels waiting to be filed in order

}  // namespace

enum class parcel_slot_state : uint8_t { empty, queued, expanding, done };

struct parcel_expand_slot {
    parcel_buffer_t *block;     // the compressed block, until it is expanded; NULL for a payload kept as it came
    parcel_buffer_t *payload;   // what is filed
    uint64_t block_length;
    uint32_t channel;
    uint16_t flags;
    parcel_slot_state state;
    errstack_t *error;          // the expansion's or the check's failure
    // A payload kept as it came whose trailer the worker checks: the bytes the trailer covers
    // (payload and padding, 0 for none to check), the CRC of the header bytes before them, and
    // the trailer's value.
    uint64_t checked_length;
    uint32_t check_seed;
    uint32_t check_expected;
};

struct parcel_expanders {
    parcel_manager_t *manager;
    std::mutex mutex;
    std::condition_variable queued;   // a block waits for a worker, or stop
    std::condition_variable filed;    // the oldest parcel was filed, or stop
    std::vector<parcel_expand_slot> slots;   // a ring; slot i holds position i % size
    uint64_t oldest = 0;              // the next position to file
    uint64_t taken = 0;               // no block before it waits for a worker
    uint64_t end = 0;                 // one past the newest position
    errstack_t *failure = nullptr;    // the stream's first failure; nothing after it is filed
    bool stop = false;
    // Workers asleep waiting for a block, and blocks no worker has taken yet: a block wakes a
    // worker only when more wait than the workers awake and the reading thread will come to,
    // since each wake-up costs both threads a system call and a switch. A worker that is awake
    // takes the next block without one, and the reading thread expands a waiting block itself
    // when it has nothing to read (help), so that a stream slower than its expansion runs on
    // that thread alone.
    uint32_t sleeping = 0;
    uint64_t untaken = 0;
    std::vector<std::thread> threads;

    parcel_expanders(parcel_manager_t *owner, uint32_t count) : manager(owner), slots(count * kExpandSlotsPerWorker) {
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

    ~parcel_expanders() {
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

    parcel_expanders(const parcel_expanders &) = delete;
    parcel_expanders &operator=(const parcel_expanders &) = delete;

    parcel_expand_slot &at(uint64_t position) { return slots[position % slots.size()]; }

    void drop(parcel_expand_slot &slot) {
        if (slot.block != nullptr) {
            parcel_manager_release(manager, slot.block, false);
        }
        if (slot.payload != nullptr) {
            parcel_manager_release(manager, slot.payload, false);
        }
        if (slot.error != nullptr) {
            es_destroy(slot.error);
        }
        slot = parcel_expand_slot{};
    }

    // Files the finished parcels at the head of the ring, in order. The first failure is kept
    // and every parcel behind it is given back unfiled.
    void file_finished_locked() {
        bool any = false;
        while (oldest < end && at(oldest).state == parcel_slot_state::done) {
            parcel_expand_slot &slot = at(oldest);
            if (failure == nullptr && slot.error == nullptr) {
                parcel_buffer_t *payload = slot.payload;
                slot.payload = nullptr;
                failure = file_parcel(manager, slot.channel, slot.flags, payload);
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
    void wake_for_untaken_locked() {
        const uint64_t awake = threads.size() - sleeping;
        for (uint64_t k = awake; k < untaken && k < threads.size(); ++k) {
            queued.notify_one();
        }
    }

    // Whether a slot waits for a worker: parcels filed as they came may have passed the workers.
    bool untaken_waits() {
        taken = std::max(taken, oldest);
        while (taken < end && at(taken).state != parcel_slot_state::queued) {
            ++taken;
        }
        return taken < end;
    }

    // Checks and expands the next slot that waits, with the lock held on entry and on return
    // (not in between), and files what is finished.
    void expand_next(std::unique_lock<std::mutex> &lock) {
        --untaken;
        parcel_expand_slot &slot = at(taken++);
        slot.state = parcel_slot_state::expanding;
        // After a failure nothing more is filed: the block is not worth expanding.
        const bool wanted = failure == nullptr;
        lock.unlock();
        errstack_t *error = nullptr;
        if (wanted && slot.checked_length > 0) {
            error = check_trailer(parcel_buffer_data(slot.block != nullptr ? slot.block : slot.payload),
                                  slot.checked_length, slot.check_seed, slot.check_expected);
        }
        if (wanted && error == nullptr && slot.block != nullptr) {
            error = expand_decode(parcel_buffer_data(slot.block), slot.block_length, slot.payload);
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

    void run() {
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

    // The reading thread, with nothing to read yet, expands a parcel that waits for a worker
    // itself; false when none waits.
    bool help() {
        std::unique_lock<std::mutex> lock(mutex);
        if (stop || !untaken_waits()) {
            return false;
        }
        expand_next(lock);
        return true;
    }

    // Puts a parcel behind the others, waiting while the ring is full; the stream's failure
    // (the parcel given back) when an earlier parcel failed.
    errstack_t *submit(const parcel_expand_slot &parcel, bool reader_helps) {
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

    // Waits until every parcel now in the ring has been filed; a copy of the stream's failure.
    errstack_t *drain() {
        std::unique_lock<std::mutex> lock(mutex);
        wake_for_untaken_locked();
        const uint64_t until = end;
        filed.wait(lock, [this, until] { return stop || oldest >= until; });
        return failure != nullptr ? es_copy(failure) : nullptr;
    }

    // Waits until more than `seen` parcels have been filed, or none is left to file; *now is
    // how many have been filed then, and the result a copy of the stream's failure.
    errstack_t *wait_filed_past(uint64_t seen, uint64_t *now) {
        std::unique_lock<std::mutex> lock(mutex);
        wake_for_untaken_locked();
        filed.wait(lock, [this, seen] { return stop || failure != nullptr || oldest != seen || oldest == end; });
        *now = oldest;
        return failure != nullptr ? es_copy(failure) : nullptr;
    }

    uint64_t pending() {
        std::lock_guard<std::mutex> lock(mutex);
        return end - oldest;
    }

    // How many parcels have passed the ring so far, and how many are still in it, seen at one
    // moment: a worker that files between two separate looks would make the ring seem empty
    // with nothing new filed.
    struct look_result {
        uint64_t filed;
        uint64_t pending;
    };
    look_result look() {
        std::lock_guard<std::mutex> lock(mutex);
        return {oldest, end - oldest};
    }

    errstack_t *failure_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return failure != nullptr ? es_copy(failure) : nullptr;
    }

    // Ends the waits of the reading thread and the workers' loops (the receiver is closing).
    void stop_waits() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        queued.notify_all();
        filed.notify_all();
    }
};

namespace {

// Whether a compressed payload of `expected` bytes goes to the workers: a large one, or any
// once others wait in the ring (it must be filed behind them). The workers start with the
// first; when they cannot be started the reading thread expands as before.
bool expand_on_workers(transact_receive_t *receiver, uint64_t expected) {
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

// Waits until the parcels now with the workers are filed (none: at once); the stream's failure.
errstack_t *drain_expanders(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
    return expanders != nullptr ? expanders->drain() : nullptr;
}

errstack_t *expand_failure(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
    return expanders != nullptr && receiver->manager->expand_failed.load() ? expanders->failure_copy() : nullptr;
}

// ---------------------------------------------------------------------------------------
// The receive thread

void thread_check(const transact_receive_thread_t *thread) {
    TRM_ASSERT(thread != nullptr, "Receive thread record is NULL.");
    TRM_ASSERT(thread->head_guard == TRANSACT_RX_THREAD_GUARD_HEAD, "Receive thread record Mag1.");
    TRM_ASSERT(thread->tail_guard == TRANSACT_RX_THREAD_GUARD_TAIL, "Receive thread record Mag2.");
}

void receive_thread(void *argument) {
    auto *thread = static_cast<transact_receive_thread_t *>(argument);
    transact_receive_t *receiver = thread->receiver;
    parcel_manager_t *manager = receiver->manager;
    mutex_variable_wait_below(thread->eot, 2);
    errstack_t *error = nullptr;
    while (!thread->stop.load() && error == nullptr) {
        const int ready = cs_wait_input(receiver->connection, kThreadInputWaitUs);
        if (ready < 0) {
            error = cs_get_read_error(receiver->connection);
            TRM_ASSERT(error != nullptr, "Client server read error not set.");
            break;
        }
        if (ready == 0) {
            error = expand_failure(receiver);
            continue;
        }
        uint32_t transaction = 0;
        bool eot = false;
        error = transact_receive_parcel(receiver, thread, &transaction, &eot);
        if (error == nullptr && eot) {
            mutex_variable_wait_below(thread->eot, 2);
        }
    }
    trm_mutex_lock(&thread->mutex);
    thread->error = error;
    thread->ended.store(true);
    trm_mutex_unlock(&thread->mutex);
    for (parcel_channel_t &queue : manager->channels) {
        signal_channel(&queue);
    }
    trm_mutex_lock(&manager->mutex);
    mutex_variable_set(manager->data_blocked, PARCEL_DATA_ENDED);
    trm_mutex_unlock(&manager->mutex);
    trm_thread_exit();
}

void thread_destroy(transact_receive_thread_t *thread) {
    if (thread->eot != nullptr) {
        mutex_variable_destroy(thread->eot);
    }
    if (thread->error != nullptr) {
        es_destroy(thread->error);
    }
    trm_mutex_finalise(&thread->mutex);
    thread->head_guard = TRANSACT_RX_THREAD_DEAD_HEAD;
    thread->tail_guard = TRANSACT_RX_THREAD_DEAD_TAIL;
    trm_mem_free(thread);
}

errstack_t *thread_start(transact_receive_t *receiver) {
    auto *thread = static_cast<transact_receive_thread_t *>(trm_mem_alloc(sizeof(transact_receive_thread_t)));
    memset(static_cast<void *>(thread), 0, sizeof *thread);
    thread->head_guard = TRANSACT_RX_THREAD_GUARD_HEAD;
    thread->tail_guard = TRANSACT_RX_THREAD_GUARD_TAIL;
    thread->receiver = receiver;
    trm_mutex_initialise(&thread->mutex, "transact_rx", TRM_MUTEX_LEVEL_ANY);
    thread->ended.store(false);
    thread->stop.store(false);
    errstack_t *error = sysop_mutex_variable_create(nullptr, nullptr, receiver->manager->eot.load() ? 2 : 1,
                                                    "transact receive eot variable", &thread->eot);
    if (error != nullptr) {
        thread_destroy(thread);
        return error;
    }
    receiver->thread = thread;
    thread->thread = trm_thread_create(receive_thread, thread, "trans_receive");
    if (thread->thread == nullptr) {
        receiver->thread = nullptr;
        thread_destroy(thread);
        return es_create(-1, "Receive thread creation error.");
    }
    trm_thread_set_priority(thread->thread, TRM_THREAD_PRIORITY_MIDDLE);
    return nullptr;
}

void thread_stop(transact_receive_thread_t *thread) {
    thread_check(thread);
    thread->stop.store(true);
    // Lets a thread that waits for the next transaction see the stop flag.
    mutex_variable_set(thread->eot, 0);
    trm_thread_join(thread->thread);
    thread_destroy(thread);
}

errstack_t *thread_error(transact_receive_thread_t *thread) {
    trm_mutex_lock(&thread->mutex);
    errstack_t *error = thread->error != nullptr ? es_copy(thread->error) : nullptr;
    trm_mutex_unlock(&thread->mutex);
    return error;
}

bool any_channel_waiting(const parcel_manager_t *manager) {
    for (const parcel_channel_t &queue : manager->channels) {
        if (queue.waiting.load() > 0) {
            return true;
        }
    }
    return false;
}

// A connection that is not ready while it keeps a read error has failed.
errstack_t *not_ready_error(const transact_receive_t *receiver, bool ready) {
    if (!ready && cs_has_read_error(receiver->connection)) {
        return es_create(-1, "Client server read error detected during receive poll");
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The buffer pool

errstack_t *parcel_manager_take(parcel_manager_t *manager, uint64_t n, bool from_thread, parcel_buffer_t **out) {
    check_manager(manager);
    const bool standard = n + PARCEL_BUFFER_OVERHEAD <= PARCEL_BUFFER_STANDARD - 1;
    const uint64_t capacity = standard ? PARCEL_BUFFER_STANDARD : n + PARCEL_BUFFER_OVERHEAD;
    if (from_thread) {
        // The receive thread waits for the reader to give memory back.
        while (capacity < manager->limit &&
               !mutex_variable_timed_wait_below(manager->memory, kMemoryWaitRoundMs, manager->limit - capacity)) {
            if (ms_is_terminating()) {
                if (errstack_t *error = ms_check_terminate()) {
                    return error;
                }
            }
            // Nobody will give memory back to a receiver that is being destroyed, nor read on
            // after a failed expansion.
            if (manager->closing.load() || manager->expand_failed.load()) {
                return es_create(-1, "Receive thread stopped while waiting for parcel memory.");
            }
        }
    }
    parcel_buffer_t *buffer = nullptr;
    trm_mutex_lock(&manager->mutex);
    const uint64_t in_use = mutex_variable_get(manager->memory);
    if (standard) {
        if (trm_queue_count(manager->free_queue) == 0 && in_use + PARCEL_BUFFER_STANDARD < manager->limit) {
            if (auto *fresh = static_cast<parcel_buffer_t *>(trm_mem_try_alloc(PARCEL_BUFFER_STANDARD))) {
                fresh->capacity = PARCEL_BUFFER_STANDARD;
                trm_queue_push(manager->free_queue, &fresh);
            }
        }
        if (trm_queue_count(manager->free_queue) > 0) {
            trm_queue_pop(manager->free_queue, &buffer);
        }
    } else {
        // The smallest idle large buffer that holds the parcel without being more than twice
        // its size (a big idle buffer would otherwise count its whole size for a small parcel),
        // else fresh memory.
        uint32_t best = manager->large_idle_count;
        for (uint32_t i = 0; i < manager->large_idle_count; ++i) {
            const uint64_t have = manager->large_idle[i]->capacity;
            if (have >= capacity && have / 2 <= capacity &&
                (best == manager->large_idle_count || have < manager->large_idle[best]->capacity)) {
                best = i;
            }
        }
        if (best < manager->large_idle_count && in_use + manager->large_idle[best]->capacity < manager->limit) {
            buffer = manager->large_idle[best];
            manager->large_idle_bytes -= buffer->capacity;
            manager->large_idle[best] = manager->large_idle[--manager->large_idle_count];
        } else if (in_use + capacity < manager->limit) {
            buffer = static_cast<parcel_buffer_t *>(trm_mem_try_alloc(capacity));
            if (buffer != nullptr) {
                buffer->capacity = capacity;
            }
        }
    }
    if (buffer != nullptr) {
        buffer->length = n;
        mutex_variable_add(manager->memory, buffer->capacity);
    }
    trm_mutex_unlock(&manager->mutex);
    if (buffer == nullptr) {
        return es_create(TRM_ERROR_NO_MEMORY, "Out of parcel space.");
    }
    *out = buffer;
    return nullptr;
}

void parcel_manager_release(parcel_manager_t *manager, parcel_buffer_t *buffer, bool consumed) {
    check_manager(manager);
    trm_mutex_lock(&manager->mutex);
    release_locked(manager, buffer, consumed);
    trm_mutex_unlock(&manager->mutex);
}

uint64_t parcel_manager_memory_in_use(parcel_manager_t *manager) {
    check_manager(manager);
    return mutex_variable_get(manager->memory);
}

uint64_t parcel_manager_idle_buffers(parcel_manager_t *manager) {
    check_manager(manager);
    trm_mutex_lock(&manager->mutex);
    const uint64_t n = trm_queue_count(manager->free_queue);
    trm_mutex_unlock(&manager->mutex);
    return n;
}

// ---------------------------------------------------------------------------------------
// The receiver

void transact_receive_check(const transact_receive_t *receiver) {
    TRM_ASSERT(receiver != nullptr, "p_transact_receive: Object is NULL.");
    TRM_ASSERT(receiver->head_guard == TRANSACT_RECEIVE_GUARD_HEAD, "p_transact_receive: Mag1.");
    TRM_ASSERT(receiver->tail_guard == TRANSACT_RECEIVE_GUARD_TAIL, "p_transact_receive: Mag2.");
}

errstack_t *transact_receive_create(clientsv_t *connection, bool start_thread, transact_receive_t **out) {
    auto *receiver = static_cast<transact_receive_t *>(trm_mem_alloc(sizeof(transact_receive_t)));
    memset(static_cast<void *>(receiver), 0, sizeof *receiver);
    receiver->head_guard = TRANSACT_RECEIVE_GUARD_HEAD;
    receiver->tail_guard = TRANSACT_RECEIVE_GUARD_TAIL;
    receiver->connection = connection;
    receiver->crc = sg_create(SG_CRC32);
    receiver->block = PARCEL_PLAIN_BLOCK;
    receiver->prefix = parcel_prefix_length(receiver->block);
    receiver->header_length = receiver->prefix + PARCEL_HEADER_FIELDS;
    receiver->header[0] = static_cast<uint8_t *>(trm_mem_alloc(receiver->header_length));
    receiver->header[1] = static_cast<uint8_t *>(trm_mem_alloc(receiver->header_length));
    receiver->expand_workers = transact_receive_default_workers();
    errstack_t *error = manager_create(&receiver->manager);
    if (error == nullptr && start_thread) {
        error = thread_start(receiver);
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
    if (receiver->thread != nullptr) {
        if (receiver->manager != nullptr) {
            receiver->manager->closing.store(true);
        }
        thread_stop(receiver->thread);
        receiver->thread = nullptr;
    }
    // The workers finish what they hold; the parcels still in the ring are given back.
    delete receiver->expanders.exchange(nullptr);
    if (receiver->manager != nullptr) {
        manager_destroy(receiver->manager);
    }
    if (receiver->cipher != nullptr) {
        encrypt_destroy(receiver->cipher);
    }
    sg_destroy(receiver->crc);
    trm_mem_free(receiver->header[0]);
    trm_mem_free(receiver->header[1]);
    receiver->head_guard = 0;
    receiver->tail_guard = 0;
    trm_mem_free(receiver);
}

namespace {

// Hands a parcel to the ring behind those before it and reports it as received.
errstack_t *receive_into_ring(transact_receive_t *receiver, const parcel_expand_slot &parcel, uint32_t *transaction,
                              bool *eot) {
    if (errstack_t *error = receiver->expanders.load()->submit(parcel, receiver->thread == nullptr)) {
        return error;
    }
    parcel_manager_t *manager = receiver->manager;
    trm_mutex_lock(&manager->mutex);
    *transaction = manager->transaction;
    *eot = false;
    trm_mutex_unlock(&manager->mutex);
    return nullptr;
}

// One parcel on its way through receive_parcel: what its steps have found of it so far.
struct parcel_frame {
    uint32_t channel = 0;
    uint16_t flags = 0;
    uint64_t length = 0;                  // the payload's bytes, as the header says
    bool eot = false;
    bool compressed = false;              // the payload is a block to expand
    bool checked = false;                 // the trailer covers the payload
    parcel_buffer_t *body = nullptr;      // the payload, its padding and the trailer, deciphered
    parcel_buffer_t *expanded = nullptr;  // what a compressed payload expands into
    // The trailer's check: the bytes it covers (payload and padding), the CRC of the header bytes
    // before them, and the value it must reach.
    uint64_t checked_length = 0;
    uint32_t check_seed = 0;
    uint32_t check_expected = 0;
};

errstack_t *frame_check_trailer(const parcel_frame &frame) {
    return check_trailer(parcel_buffer_data(frame.body), frame.checked_length, frame.check_seed,
                         frame.check_expected);
}

void frame_release(parcel_manager_t *manager, parcel_frame *frame) {
    for (parcel_buffer_t **buffer : {&frame->body, &frame->expanded}) {
        if (*buffer != nullptr) {
            parcel_manager_release(manager, *buffer, false);
            *buffer = nullptr;
        }
    }
}

// The header: read and deciphered, its CRC checked, and its sequence, transaction and channel
// the ones this receiver expects next.
errstack_t *frame_read_header(transact_receive_t *receiver, transact_receive_thread_t *thread, parcel_frame *frame) {
    sgf_t *crc = receiver->crc;
    sg_reset(crc);
    uint8_t *header = receiver->header[0];
    errstack_t *error =
        read_exact(receiver, thread, header, receiver->header_length, "Remote server closed connection while reading header.");
    if (error == nullptr && receiver->cipher != nullptr) {
        error = decipher(receiver, header, receiver->header[1], receiver->header_length);
        header = receiver->header[1];
    }
    if (error != nullptr) {
        return error;
    }
    const uint8_t *fields = header + receiver->prefix;
    const uint32_t sequence = parcel_get_be32(fields + PARCEL_AT_SEQUENCE);
    const uint32_t number = parcel_get_be32(fields + PARCEL_AT_TRANSACTION);
    frame->channel = parcel_get_be16(fields + PARCEL_AT_CHANNEL);
    frame->flags = parcel_get_be16(fields + PARCEL_AT_FLAGS);
    frame->length = parcel_get_be32(fields + PARCEL_AT_LENGTH);
    sg_block(crc, header, receiver->prefix + PARCEL_FIELDS);
    if (sg_final_u32(crc) != parcel_get_be32(fields + PARCEL_AT_HEADER_CRC)) {
        return protocol_error("Inbound parcel header CRC check failed.");
    }
    frame->checked = !(frame->flags & PARCEL_FLAG_NO_CHECK);
    if (frame->checked) {
        sg_block(crc, fields + PARCEL_AT_HEADER_CRC, 4);
        frame->check_seed = sg_final_u32(crc);
    }
    receiver->count++;
    if (sequence != receiver->count) {
        return protocol_error("Parcel has bad parcel num.");
    }
    if (number != receiver->manager->transaction) {
        return protocol_error("Parcel has bad transact number.");
    }
    if (frame->channel >= PARCEL_CHANNELS) {
        return protocol_error("Parcel has bad channel number.");
    }
    return nullptr;
}

// The flags against the channel and each other, and the length against the limit.
errstack_t *frame_check_flags(const transact_receive_t *receiver, parcel_frame *frame) {
    const uint16_t flags = frame->flags;
    frame->eot = (flags & PARCEL_FLAG_EOT) != 0;
    frame->compressed = !frame->eot && receiver->decompress[frame->channel] != 0;
    if (frame->eot && frame->length > 0) {
        return protocol_error("Parcel has EOT + non-zero block length.");
    }
    if (frame->eot && (flags & PARCEL_FLAG_EOC)) {
        return protocol_error("Parcel has EOT + EOC.");
    }
    if (frame->eot && (flags & PARCEL_FLAG_COMPRESSED)) {
        return protocol_error("Parcel has EOT + Compress.");
    }
    if (frame->eot) {
        return nullptr;
    }
    if (frame->compressed && !(flags & PARCEL_FLAG_COMPRESSED)) {
        return protocol_error("Received uncompressed inbound parcel for a compressed channel.");
    }
    if (!frame->compressed && (flags & PARCEL_FLAG_COMPRESSED)) {
        return protocol_error("Received compressed inbound parcel for an uncompressed channel.");
    }
    if (frame->length > PARCEL_MAX_RECEIVE) {
        return protocol_error("Parcel has length that is too big (sanity check).");
    }
    return nullptr;
}

// The rest of the frame, payload, padding and trailer, read into a buffer and deciphered.
errstack_t *frame_read_body(transact_receive_t *receiver, transact_receive_thread_t *thread, parcel_frame *frame) {
    parcel_manager_t *manager = receiver->manager;
    const uint64_t rest = frame->length + parcel_padding_length(frame->length, receiver->block) + PARCEL_TRAILER;
    if (errstack_t *error = parcel_manager_take(manager, rest, thread != nullptr, &frame->body)) {
        return error;
    }
    errstack_t *error = read_exact(receiver, thread, parcel_buffer_data(frame->body), rest,
                                   "Remote server closed connection while reading data block+crc.");
    if (error == nullptr && receiver->cipher != nullptr) {
        parcel_buffer_t *plain = nullptr;
        error = parcel_manager_take(manager, rest, thread != nullptr, &plain);
        if (error == nullptr) {
            error = decipher(receiver, parcel_buffer_data(frame->body), parcel_buffer_data(plain), rest);
            parcel_manager_release(manager, frame->body, false);
            frame->body = plain;
        }
    }
    if (error == nullptr && frame->checked) {
        frame->checked_length = rest - PARCEL_TRAILER;
        frame->check_expected = parcel_get_be32(parcel_buffer_data(frame->body) + frame->checked_length);
    }
    frame->body->length = frame->length;
    return error;
}

// A compressed payload: its claimed length bounded and the buffer it expands into taken. A
// damaged block fails as a damaged parcel, whatever its header claims.
errstack_t *frame_take_expansion(transact_receive_t *receiver, transact_receive_thread_t *thread, parcel_frame *frame) {
    if (!frame->compressed) {
        return nullptr;
    }
    errstack_t *error = expand_prepare(receiver, thread != nullptr, frame->channel, parcel_buffer_data(frame->body),
                                       frame->length, &frame->expanded);
    if (error != nullptr && frame->checked) {
        if (errstack_t *damaged = frame_check_trailer(*frame)) {
            es_destroy(error);
            return damaged;
        }
    }
    return error;
}

// A payload taken in for its channel, in the order its reader takes them: it counts as unread,
// and the next payload's place in the landing comes after it.
void frame_taken_in(transact_receive_t *receiver, const parcel_frame &frame) {
    if (receiver->thread != nullptr || frame.eot) {
        return;
    }
    const uint64_t n = frame.compressed ? frame.expanded->length : frame.length;
    receiver->unread[frame.channel] += n;
    if (receiver->landing_on && frame.channel == receiver->landing_channel) {
        receiver->landing_next += n;
    }
}

// Whether a worker takes the parcel: a compressed one, which it checks and expands, or a large
// payload kept as it came, whose trailer it checks, while this thread reads on.
bool frame_for_a_worker(transact_receive_t *receiver, const parcel_frame &frame) {
    if (frame.compressed) {
        return expand_on_workers(receiver, frame.expanded->length);
    }
    return frame.checked && frame.length >= PARCEL_CHECK_OFFLOAD && expand_on_workers(receiver, frame.length);
}

// On this thread: the trailer checked, then a compressed payload expanded, which is then what is
// filed.
errstack_t *frame_check_and_expand(parcel_manager_t *manager, parcel_frame *frame) {
    errstack_t *error = frame->checked ? frame_check_trailer(*frame) : nullptr;
    if (error == nullptr && frame->compressed) {
        error = expand_decode(parcel_buffer_data(frame->body), frame->length, frame->expanded);
        if (error == nullptr) {
            parcel_manager_release(manager, frame->body, false);
            frame->body = frame->expanded;
            frame->expanded = nullptr;
        }
    }
    return error;
}

// The payload filed on its channel, or, once the workers have started, behind the parcels still
// with them (and never after a failure of theirs). An EOT ends every channel, once every payload
// before it is filed.
errstack_t *frame_file(transact_receive_t *receiver, parcel_frame *frame, uint32_t *transaction, bool *eot) {
    parcel_manager_t *manager = receiver->manager;
    if (!frame->eot && receiver->expanders.load() != nullptr) {
        return receive_into_ring(receiver,
                                 {nullptr, frame->body, 0, frame->channel, frame->flags, parcel_slot_state::done,
                                  nullptr, 0, 0, 0},
                                 transaction, eot);
    }
    if (frame->eot) {
        if (errstack_t *error = drain_expanders(receiver)) {
            frame_release(manager, frame);
            return error;
        }
    }
    if (errstack_t *error = file_parcel(manager, frame->channel, frame->flags, frame->body)) {
        return error;
    }
    trm_mutex_lock(&manager->mutex);
    if (frame->eot && !manager->eot.load()) {
        manager->eot.store(true);
        for (parcel_channel_t &queue : manager->channels) {
            queue.eoc.store(true);
            signal_channel(&queue);
        }
        refresh_data_blocked(manager);
        if (receiver->thread != nullptr) {
            mutex_variable_increment(receiver->thread->eot);
        }
    }
    *transaction = manager->transaction;
    *eot = frame->eot;
    trm_mutex_unlock(&manager->mutex);
    return nullptr;
}

// Read, checked, perhaps expanded, filed: a parcel a worker takes goes to the ring behind those
// before it, and the worker checks and expands it there.
errstack_t *receive_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread, uint32_t *transaction,
                           bool *eot) {
    parcel_frame frame;
    errstack_t *error = frame_read_header(receiver, thread, &frame);
    if (error == nullptr) {
        error = frame_check_flags(receiver, &frame);
    }
    if (error == nullptr) {
        error = frame_read_body(receiver, thread, &frame);
    }
    if (error == nullptr) {
        error = frame_take_expansion(receiver, thread, &frame);
    }
    if (error == nullptr) {
        frame_taken_in(receiver, frame);
    }
    if (error == nullptr && frame_for_a_worker(receiver, frame)) {
        return receive_into_ring(receiver,
                                 {frame.compressed ? frame.body : nullptr, frame.compressed ? frame.expanded : frame.body,
                                  frame.compressed ? frame.length : 0, frame.channel, frame.flags,
                                  parcel_slot_state::queued, nullptr, frame.checked_length, frame.check_seed,
                                  frame.check_expected},
                                 transaction, eot);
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

// What a caller without a receive thread can learn from the ring without the socket: how
// many parcels the workers have filed and how many are still with them, read at one moment.
parcel_expanders::look_result look_at_ring(transact_receive_t *receiver, parcel_expanders *expanders) {
    const parcel_expanders::look_result ring = expanders->look();
    if (transact_receive_look_hook_fn hook = g_look_hook.load(std::memory_order_acquire)) {
        hook(receiver, ring.filed, ring.pending);
    }
    return ring;
}

// Without a receive thread: reads the next parcel, unless parcels are with the workers and
// reading another now could block (no input yet), pass the ring's bound or need more memory
// than the limit leaves; then waits until the oldest of them is filed.
//
// The workers file parcels on their own. A caller looks at its channel, finds too little and
// takes a step; a parcel the workers filed in between is returned at once rather than read past,
// since the peer may send nothing more until the caller has taken it. The step decides on one
// look at the ring: with nothing filed since the caller looked and nothing left with the
// workers, no parcel can reach a channel but through the socket.
errstack_t *receive_step(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    parcel_expanders *expanders = receiver->expanders.load();
    if (expanders != nullptr) {
        parcel_manager_t *manager = receiver->manager;
        const parcel_expanders::look_result ring = look_at_ring(receiver, expanders);
        const bool filed_since = ring.filed != receiver->filed_seen;
        if (filed_since || (ring.pending > 0 && (ring.pending >= expanders->slots.size() ||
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
                error = expand_failure(receiver);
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

// Without a receive thread: whether a step would find something without reading the socket
// (parcels with the workers, or filed since the caller last looked).
bool ring_has_news(transact_receive_t *receiver) {
    parcel_expanders *expanders = receiver->expanders.load();
    if (expanders == nullptr) {
        return false;
    }
    const parcel_expanders::look_result ring = look_at_ring(receiver, expanders);
    return ring.pending > 0 || ring.filed != receiver->filed_seen;
}

}  // namespace

errstack_t *transact_receive_parcel(transact_receive_t *receiver, transact_receive_thread_t *thread,
                                    uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    if (errstack_t *failure = expand_failure(receiver)) {
        return failure;
    }
    errstack_t *error = receive_parcel(receiver, thread, transaction, eot);
    if (error != nullptr) {
        // A failure comes after the parcels before it, and one of theirs comes first.
        if (errstack_t *earlier = drain_expanders(receiver)) {
            es_destroy(error);
            error = earlier;
        }
    }
    return error;
}

errstack_t *transact_receive_one(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    transact_receive_check(receiver);
    if (receiver->thread == nullptr) {
        return receive_step(receiver, transaction, eot);
    }
    parcel_manager_t *manager = receiver->manager;
    mutex_variable_wait_above(manager->data_blocked, PARCEL_DATA_NONE);
    trm_mutex_lock(&manager->mutex);
    *transaction = manager->transaction;
    *eot = manager->eot.load();
    trm_mutex_unlock(&manager->mutex);
    return thread_error(receiver->thread);
}

errstack_t *transact_receive_poll(transact_receive_t *receiver, bool *ready) {
    transact_receive_check(receiver);
    if (receiver->thread != nullptr) {
        *ready = any_channel_waiting(receiver->manager);
        return thread_error(receiver->thread);
    }
    if (errstack_t *failure = expand_failure(receiver)) {
        return failure;
    }
    *ready = ring_has_news(receiver) || cs_poll(receiver->connection) == 1;
    return not_ready_error(receiver, *ready);
}

errstack_t *transact_receive_wait_input(transact_receive_t *receiver, int64_t timeout_us, bool *ready) {
    transact_receive_check(receiver);
    if (receiver->thread != nullptr) {
        const int32_t milliseconds = timeout_us < 0 ? -1 : (int32_t)(timeout_us / 1000);
        mutex_variable_timed_wait_above(receiver->manager->data_blocked, milliseconds, PARCEL_DATA_NONE);
        *ready = any_channel_waiting(receiver->manager);
        return thread_error(receiver->thread);
    }
    if (errstack_t *failure = expand_failure(receiver)) {
        return failure;
    }
    if (ring_has_news(receiver)) {
        *ready = true;
        return nullptr;
    }
    if (timeout_us < 0) {
        do {
            *ready = cs_wait_input(receiver->connection, kInputWaitRoundUs) == 1;
        } while (!*ready && !ms_is_terminating() && !cs_has_read_error(receiver->connection));
    } else {
        *ready = cs_wait_input(receiver->connection, timeout_us) == 1;
    }
    return not_ready_error(receiver, *ready);
}

errstack_t *transact_receive_wait_channel(transact_receive_t *receiver, uint32_t channel, uint32_t *transaction,
                                          bool *eot) {
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
    *eot = false;
    *transaction = receiver->manager->transaction;
    if (receiver->thread == nullptr) {
        if (queue->waiting.load() == 0 && !queue->eoc.load()) {
            return receive_step(receiver, transaction, eot);
        }
        return nullptr;
    }
    trm_mutex_lock(&queue->mutex);
    while (queue->waiting.load() == 0 && !queue->eoc.load() && !receiver->thread->ended.load()) {
        condition_wait(&queue->condition);
    }
    trm_mutex_unlock(&queue->mutex);
    return thread_error(receiver->thread);
}

errstack_t *transact_receive_wait_end(transact_receive_t *receiver, uint32_t channel, bool *ended) {
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
    errstack_t *error = nullptr;
    if (receiver->thread == nullptr) {
        while (error == nullptr && !transact_receive_channel_ended(receiver, channel)) {
            uint32_t transaction = 0;
            bool eot = false;
            error = receive_step(receiver, &transaction, &eot);
        }
    } else {
        trm_mutex_lock(&queue->mutex);
        while (!queue->eoc.load() && !receiver->manager->eot.load() && !queue->wake &&
               !receiver->thread->ended.load()) {
            condition_wait(&queue->condition);
        }
        queue->wake = false;
        trm_mutex_unlock(&queue->mutex);
        error = thread_error(receiver->thread);
    }
    *ended = transact_receive_channel_ended(receiver, channel);
    return error;
}

void transact_receive_wake(transact_receive_t *receiver, uint32_t channel) {
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
    if (receiver->thread == nullptr) {
        TRM_FAIL("Transact receive threads not enabled");
        return;
    }
    trm_mutex_lock(&queue->mutex);
    queue->wake = true;
    condition_broadcast(&queue->condition);
    trm_mutex_unlock(&queue->mutex);
}

// Takes up to n bytes off the channel in order, copying them when `buffer` is not NULL; a
// buffer read to its end goes back to the pool.
static uint64_t take_bytes(transact_receive_t *receiver, uint32_t channel, uint8_t *buffer, uint64_t n,
                           const char *lost) {
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
    parcel_manager_t *manager = receiver->manager;
    uint64_t taken = 0;
    while (taken < n && queue->waiting.load() > 0) {
        if (queue->current == nullptr) {
            trm_mutex_lock(&queue->mutex);
            if (trm_queue_count(queue->queue) == 0) {
                trm_mutex_unlock(&queue->mutex);
                TRM_FAIL("%s", lost);
                break;
            }
            trm_queue_pop(queue->queue, &queue->current);
            trm_mutex_unlock(&queue->mutex);
            queue->position = 0;
        }
        const uint64_t left = queue->current->length - queue->position;
        const uint64_t piece = n - taken < left ? n - taken : left;
        const uint8_t *from = parcel_buffer_bytes(queue->current) + queue->position;
        // A payload that landed where it is read is there already.
        if (buffer != nullptr && from != buffer + taken) {
            memcpy(buffer + taken, from, piece);
        }
        queue->position += piece;
        taken += piece;
        queue->waiting.fetch_sub(piece);
        if (queue->position == queue->current->length) {
            parcel_manager_release(manager, queue->current, true);
            queue->current = nullptr;
            queue->position = 0;
        }
    }
    if (receiver->thread == nullptr) {
        receiver->unread[channel] -= taken;
    }
    after_count_look(receiver, channel);
    return taken;
}

static void settle_expanders(transact_receive_t *receiver);

bool transact_receive_land(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n) {
    receive_channel_of(receiver, channel);
    if (receiver->thread != nullptr || receiver->landing_on || buffer == nullptr) {
        return false;
    }
    receiver->landing_on = true;
    receiver->landing_channel = channel;
    receiver->landing = static_cast<uint8_t *>(buffer);
    receiver->landing_room = n;
    // The bytes taken in and not yet read go first.
    receiver->landing_next = receiver->unread[channel];
    return true;
}

// Copies the landed payloads of a channel that were not read into parcel buffers; false when
// the memory for one is not there.
static bool unland_channel(parcel_manager_t *manager, parcel_channel_t *queue) {
    const auto unland = [manager](parcel_buffer_t **record) {
        if ((*record)->capacity != 0) {
            return true;
        }
        parcel_buffer_t *copy = nullptr;
        if (errstack_t *error = parcel_manager_take(manager, (*record)->length, false, &copy)) {
            es_destroy(error);
            return false;
        }
        memcpy(parcel_buffer_data(copy), parcel_buffer_bytes(*record), (*record)->length);
        parcel_manager_release(manager, *record, false);
        *record = copy;
        return true;
    };
    bool whole = queue->current == nullptr || unland(&queue->current);
    // Taken off the queue and put back in order; the manager's lock is never taken under the
    // channel's. Nothing else files on the channel meanwhile: the workers have finished, and a
    // receiver that lands has no receive thread.
    std::vector<parcel_buffer_t *> queued;
    trm_mutex_lock(&queue->mutex);
    for (uint64_t n = trm_queue_count(queue->queue); n > 0; --n) {
        parcel_buffer_t *buffer = nullptr;
        trm_queue_pop(queue->queue, &buffer);
        queued.push_back(buffer);
    }
    trm_mutex_unlock(&queue->mutex);
    for (parcel_buffer_t *&buffer : queued) {
        whole = unland(&buffer) && whole;
    }
    trm_mutex_lock(&queue->mutex);
    for (parcel_buffer_t *buffer : queued) {
        trm_queue_push(queue->queue, &buffer);
    }
    trm_mutex_unlock(&queue->mutex);
    return whole;
}

errstack_t *transact_receive_land_end(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    if (!receiver->landing_on) {
        return nullptr;
    }
    receiver->landing_on = false;
    parcel_manager_t *manager = receiver->manager;
    if (manager->landed.load() == 0) {
        return nullptr;
    }
    // Past what the reader read: let the workers finish with the buffer, then keep the rest.
    settle_expanders(receiver);
    parcel_channel_t *queue = &manager->channels[receiver->landing_channel];
    if (unland_channel(manager, queue)) {
        return nullptr;
    }
    discard_channel(manager, queue);
    receiver->unread[receiver->landing_channel] = 0;
    return es_create(TRM_ERROR_NO_MEMORY, "Out of parcel space for bytes past a landing.");
}

uint64_t transact_receive_read(transact_receive_t *receiver, uint32_t channel, void *buffer, uint64_t n) {
    return take_bytes(receiver, channel, static_cast<uint8_t *>(buffer), n, "Retrieve data still on channel.");
}

uint64_t transact_receive_skip(transact_receive_t *receiver, uint32_t channel, uint64_t n) {
    return take_bytes(receiver, channel, nullptr, n, "Discard data still on channel.");
}

uint64_t transact_receive_available(transact_receive_t *receiver, uint32_t channel) {
    const uint64_t waiting = receive_channel_of(receiver, channel)->waiting.load();
    after_count_look(receiver, channel);
    return waiting;
}

bool transact_receive_channel_ended(transact_receive_t *receiver, uint32_t channel) {
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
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
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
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

// Lets the workers file what they hold before channels are emptied (their failure stays kept
// for the next receive).
static void settle_expanders(transact_receive_t *receiver) {
    if (errstack_t *failure = drain_expanders(receiver)) {
        es_destroy(failure);
    }
}

void transact_receive_reset(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    settle_expanders(receiver);
    parcel_manager_t *manager = receiver->manager;
    if (manager->eot.load()) {
        memset(receiver->unread, 0, sizeof receiver->unread);
        for (parcel_channel_t &queue : manager->channels) {
            discard_channel(manager, &queue);
            trm_mutex_lock(&queue.mutex);
            queue.eoc.store(false);
            queue.wake = false;
            queue.total_bytes = 0;
            queue.total_parcels = 0;
            trm_mutex_unlock(&queue.mutex);
        }
        trm_mutex_lock(&manager->mutex);
        const uint64_t in_use = mutex_variable_get(manager->memory);
        TRM_ASSERT(in_use == 0, "Memory not accounted for: %lu bytes.", (unsigned long)in_use);
        manager->eot.store(false);
        manager->transaction++;
        refresh_data_blocked(manager);
        trm_mutex_unlock(&manager->mutex);
    }
    if (receiver->thread != nullptr) {
        mutex_variable_decrement(receiver->thread->eot);
    }
}

void transact_receive_reset_channel(transact_receive_t *receiver, uint32_t channel) {
    parcel_channel_t *queue = receive_channel_of(receiver, channel);
    settle_expanders(receiver);
    discard_channel(receiver->manager, queue);
    receiver->unread[channel] = 0;
    trm_mutex_lock(&queue->mutex);
    queue->eoc.store(false);
    queue->total_bytes = 0;
    queue->total_parcels = 0;
    trm_mutex_unlock(&queue->mutex);
}

void transact_receive_discard_all(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    settle_expanders(receiver);
    parcel_manager_t *manager = receiver->manager;
    for (parcel_channel_t &queue : manager->channels) {
        discard_channel(manager, &queue);
    }
    memset(receiver->unread, 0, sizeof receiver->unread);
    trm_mutex_lock(&manager->mutex);
    const uint64_t held = manager->held;
    trm_mutex_unlock(&manager->mutex);
    TRM_ASSERT(held == 0, "Data still in parcel manager.");
}

uint64_t transact_receive_expanding(transact_receive_t *receiver) {
    transact_receive_check(receiver);
    parcel_expanders *expanders = receiver->expanders.load();
    return expanders != nullptr ? expanders->pending() : 0;
}

void transact_receive_set_look_hook(transact_receive_look_hook_fn hook) {
    g_look_hook.store(hook, std::memory_order_release);
}

void transact_receive_set_count_hook(transact_receive_count_hook_fn hook) {
    g_count_hook.store(hook, std::memory_order_release);
}
