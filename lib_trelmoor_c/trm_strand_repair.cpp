// Strand system repair: the disk heap's repair scans the heap for chains of data lists, the
// owner's callback turns each chain's first list back into a key and user data, and the chain
// goes into a new index ("<name>_index_rec") that is the system's index while the repair runs.
// A report then compares the new index with the previous one key by key, and finish renames
// the new index into place (or puts the previous one back after a failure).
//
// The repair mutex guards the state, the counters and the recorded error; it is released only
// while a heap segment is scanned. Lock order: the repair mutex, then the system mutex.
#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_progress.h"
#include "lib_trelmoor_c/trm_strand_internal.h"

namespace trm_strand_internal {
namespace {

// Drives a repair through the numbered states below, one step call at a time, while several
// threads may share the scan. Start builds an empty index, makes it the system's index and keeps
// the old one as previous_index; step then scans the heap, settles the heap and the index, and
// merges walks over both indexes into a report. Step records a failure in the repair instead of
// returning it. Finish hands that error back and either renames the new index into place or
// restores the old one, so it must follow each successful start before destroy.
enum : uint32_t {
    kCreated = 0,
    kScanning = 1,
    kScanComplete = 2,
    kRebuilt = 3,
    kReporting = 4,
    kReportComplete = 5,
    kFinished = 6,
};

}  // namespace
}  // namespace trm_strand_internal

// The settings are kept so that start can be called again after a finished repair. system, user
// and the two iostat objects are borrowed: destroy leaves them alone, so they must live as long as
// the repair does. State, counters and walks change under the repair mutex while it runs.
struct trm_strand_repair {
    uint32_t head_guard;
    trm_strand_system_t *system;
    uint32_t state;
    array_t *addresses;                     // uint64_t: the recovered addresses of one key
    trm_progress_t *progress;
    bplustree_iterator_t *recovered_walk;
    bplustree_iterator_t *previous_walk;
    uint64_t max_key_messages;
    uint64_t heap_initial_count;
    uint64_t previous_keys;
    uint64_t recovered_keys;
    uint64_t not_recovered;
    uint64_t added;
    trm_mutex_t *mutex;                     // "<description> strand repair mutex"
    // Threads inside step at the moment, the one asking included. A value above 1 means that
    // others are still out in the heap scan, the one place where step lets go of the mutex.
    uint64_t callers;
    rope_t *data_affinity;                  // NULL: none
    rope_t *journal_affinity;
    rope_t *index_path;                     // "<name>_index_rec"
    uint32_t node_size;
    uint32_t key_width;
    uint32_t user_data_length;
    uint32_t leaf_cache_size;
    uint32_t internal_cache_size;
    trm_disk_heap_repair_t *heap_repair;
    iostat_t *index_stats;
    iostat_t *heap_stats;
    trm_strand_recover_fn recover;
    void *user;
    errstack_t *error;                      // the repair's first failure
    uint8_t installed;                      // start put the repair index in the system
    uint8_t previous_walked;                // the report reached the previous index's end
    uint32_t tail_guard;
};

namespace trm_strand_internal {
namespace {

using repair_t = trm_strand_repair_t;

const char *description_of(const repair_t *repair) { return rope_get_data(repair->system->description); }
const char *affinity(const rope_t *value) { return value != nullptr ? rope_get_data(value) : nullptr; }

// The repair takes the error over and holds it until finish returns it, or until the next start or
// destroy drops it.
void record(repair_t *repair, errstack_t *error) { repair->error = es_keep_first(repair->error, error); }

// Offered each chain the heap scan recovers; runs on the stepping threads.
errstack_t *recovered(void *user, bool *keep, const block_t *data, uint64_t address, uint64_t linked,
                      trm_disk_heap_t *, log_t *log) {
    auto *repair = static_cast<repair_t *>(user);
    block_t key;
    block_t user_data;
    // Both blocks start empty because the callback may leave them unset when it fails or rejects
    // the chain, and they are freed below in either case.
    block_set(&key, nullptr, 0);
    block_set(&user_data, nullptr, 0);
    errstack_t *error = repair->recover(repair->user, keep, &key, &user_data, data, address, linked != 0, log);
    if (error == nullptr && *keep) {
        TRM_ASSERT(block_get_length(&key) == repair->key_width, "Callback returned incorrect key size.");
        TRM_ASSERT(block_get_length(&user_data) == repair->user_data_length,
                   "Callback returned incorrect user data size.");
        trm_strand_system_t *system = repair->system;
        // Stepping threads share one tree, so inserts go one at a time. The lock is taken after
        // the owner's callback has returned, which keeps the work of decoding out of it.
        SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
        uint32_t serial = 0;
        // system->index is the repair index here, since start swapped it in before the first scan
        // step. An index without user data gets NULL, not an empty block.
        error = bplustree_insert(system->index, &key, repair->user_data_length > 0 ? &user_data : nullptr, address, log,
                                 &serial);
    }
    block_free_data(&key);
    block_free_data(&user_data);
    // The heap's repair takes these two codes for its own miscalculations.
    if (error != nullptr &&
        (es_get_code(error) == TRM_DISK_HEAP_BAD_ADDRESS || es_get_code(error) == TRM_DISK_HEAP_DATA_CORRUPT)) {
        es_set_code(error, TRM_STRAND_READ_FAILED);
    }
    return error;
}

void key_message(repair_t *repair, log_t *log, bool was_added, const void *key, uint64_t address) {
    // The number of differences so far decides what is logged. With a limit of 2 the first two
    // keys are named, the third yields the notice that logging stops and later ones are silent;
    // the totals below go on counting. A limit of 0 gives the notice at the first difference.
    const uint64_t earlier = repair->not_recovered + repair->added;
    if (earlier < repair->max_key_messages) {
        rope_t *hex = rope_create(nullptr);
        misc_bintohex(key, repair->key_width, hex);
        if (was_added) {
            log_note(log, LOG_LEVEL_WARNING, "%s repair added key %s at address %lu which was not previously indexed.",
                     description_of(repair), rope_get_data(hex), address);
        } else {
            log_note(log, LOG_LEVEL_WARNING,
                     "%s repair failed to recover key %s which was previously indexed at address %lu.",
                     description_of(repair), rope_get_data(hex), address);
        }
        rope_destroy(hex);
    } else if (earlier == repair->max_key_messages) {
        log_note(log, LOG_LEVEL_INFORMATION,
                 "Number of indexes reported exceeds allowed maximum. Stop logging individual indexes.");
    }
    if (was_added) {
        repair->added += 1;
    } else {
        repair->not_recovered += 1;
    }
}

// Points at the walk's current key, so the bytes must be used or copied before that walk advances.
const uint8_t *key_at(const bplustree_iterator_t *walk) {
    return static_cast<const uint8_t *>(block_get_address(bplustree_iterator_get_key(walk)));
}

// One step of a report walk, under the system lock as every change of the index is.
errstack_t *advance(repair_t *repair, bplustree_iterator_t *walk, log_t *log) {
    SystemLock lock(repair->system, MUTEX_MODE_EXCLUSIVE);
    return bplustree_iterator_next(walk, log);
}

void drop_previous_walk(repair_t *repair) {
    if (repair->previous_walk != nullptr) {
        bplustree_iterator_destroy(repair->previous_walk);
        repair->previous_walk = nullptr;
    }
}

// A failure of the previous index's walk only makes the report incomplete.
void advance_previous(repair_t *repair, log_t *log) {
    if (errstack_t *error = advance(repair, repair->previous_walk, log)) {
        trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, error, "%s repair report stops reading the previous index.",
                  description_of(repair));
        es_destroy(error);
        // A missing walk counts as ended in report_batch, so later recovered keys are neither
        // compared nor counted as added, and previous_walked stays 0, which makes the totals say
        // incomplete.
        drop_previous_walk(repair);
    }
}

void release_report(repair_t *repair) {
    if (repair->recovered_walk != nullptr) {
        bplustree_iterator_destroy(repair->recovered_walk);
        repair->recovered_walk = nullptr;
    }
    drop_previous_walk(repair);
    if (repair->addresses != nullptr) {
        array_destroy(repair->addresses);
        repair->addresses = nullptr;
    }
    if (repair->progress != nullptr) {
        trm_progress_destroy(repair->progress);
        repair->progress = nullptr;
    }
}

// State 2: the heap scan is complete; its repair writes the new header and free lists.
bool finalise_scan(repair_t *repair, log_t *log, bool *wait) {
    TRM_ASSERT(repair->state == kScanComplete, "Calling scan finalise in the wrong state %d.",
               static_cast<int>(repair->state));
    // Finalising needs the scan to be at rest. Other callers counted here are still inside
    // trm_disk_heap_repair_step, because a thread waiting for the mutex has not been counted yet.
    // This caller is told to wait and the state stays, so a later step tries again.
    if (repair->callers > 1) {
        *wait = true;
        return repair->state == kFinished;
    }
    trm_strand_system_t *system = repair->system;
    errstack_t *error = nullptr;
    {
        SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
        error = trm_disk_heap_repair_finalise(repair->heap_repair, log);
    }
    if (error != nullptr) {
        switch (es_get_code(error)) {
        case 201: case 202: case 203: case 211: case 212: case 213: case 214: case 221: case 222: case 223:
        case 224: case 231: case 232: case 241: case 251: break;
        default: trm_strand_recode_heap(error, TRM_STRAND_READ_FAILED); break;
        }
        record(repair, error);
        repair->state = kFinished;
        return true;
    }
    {
        SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
        // Ends the deferred mode set by start; the flush that follows writes out what the scan
        // inserted. It comes after the heap's own finalising, so it is not reached when the heap
        // failed.
        bplustree_set_flush_mode(system->index, BPLUSTREE_FLUSH_EACH);
        error = bplustree_flush(system->index, log, nullptr);
    }
    if (error != nullptr) {
        record(repair, error);
        repair->state = kFinished;
        return true;
    }
    repair->state = kRebuilt;
    return false;
}

// State 3: walks over the recovered and the previous index.
void start_report(repair_t *repair, log_t *log) {
    // The count is 1 because finalise_scan waited for the scanning callers to leave, and later
    // states hold the mutex for the whole step. The report can therefore use its walks and
    // counters freely and needs the system lock just for the trees.
    TRM_ASSERT(repair->callers == 1, "Too many callers.");
    TRM_ASSERT(repair->state == kRebuilt, "Starting repair report in wrong state %d", static_cast<int>(repair->state));
    trm_strand_system_t *system = repair->system;
    errstack_t *error = nullptr;
    {
        SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
        TRM_ASSERT(system->index != nullptr, "Recovered index object is NULL.");
        TRM_ASSERT(trm_disk_heap_is_writable(system->heap), "Disk heap is not repaired.");
        repair->heap_initial_count = trm_disk_heap_get_initial_count(system->heap);
        error = bplustree_iterator_create(system->index, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, log,
                                          &repair->recovered_walk);
        // The previous index is optional. When there is none, or its walk cannot be created, the
        // repair carries on without it and the report ends as incomplete.
        if (error == nullptr && system->previous_index != nullptr) {
            drop(bplustree_iterator_create(system->previous_index, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, log,
                                           &repair->previous_walk));
        }
    }
    if (error != nullptr) {
        record(repair, error);
        release_report(repair);
        repair->state = kFinished;
        return;
    }
    repair->addresses = array_create_min_length(sizeof(uint64_t), 128);
    repair->progress = trm_progress_createf(log, repair->heap_initial_count, nullptr, "Reporting %s repair",
                                            description_of(repair));
    trm_progress_start(repair->progress);
    repair->state = kReporting;
}

// The elements of one key in both indexes: recovered addresses are matched against the
// previous ones; what is left on either side is reported.
errstack_t *compare_key(repair_t *repair, log_t *log, uint64_t *counted) {
    TRM_ASSERT(array_get_length(repair->addresses) == 0, "Expect 0 address array length, got %lu.",
               array_get_length(repair->addresses));
    const uint32_t width = repair->key_width;
    // A private copy, because the walk's key changes as soon as it advances, while this key is
    // needed for both loops and the messages.
    uint8_t *key = static_cast<uint8_t *>(trm_mem_alloc(width));
    memcpy(key, key_at(repair->recovered_walk), width);
    errstack_t *error = nullptr;
    while (error == nullptr && !bplustree_iterator_at_end(repair->recovered_walk) &&
           memcmp(key_at(repair->recovered_walk), key, width) == 0) {
        const uint64_t address = bplustree_iterator_get_value(repair->recovered_walk);
        array_append(repair->addresses, &address);
        repair->recovered_keys += 1;
        *counted += 1;
        error = advance(repair, repair->recovered_walk, log);
    }
    while (repair->previous_walk != nullptr && !bplustree_iterator_at_end(repair->previous_walk) &&
           memcmp(key_at(repair->previous_walk), key, width) == 0) {
        repair->previous_keys += 1;
        const uint64_t address = bplustree_iterator_get_value(repair->previous_walk);
        uint64_t at = 0;
        bool found = false;
        // The increment still runs after the match, so at ends one past it: a hit on index 1
        // leaves at = 2, hence the at - 1 below.
        for (; at < array_get_length(repair->addresses) && !found; ++at) {
            found = *static_cast<uint64_t *>(array_get_element(repair->addresses, at)) == address;
        }
        if (found) {
            // Struck out, so a second previous entry with the same address needs a second
            // recovered one.
            array_delete(repair->addresses, at - 1);
        } else {
            key_message(repair, log, false, key, address);
            *counted += 1;
        }
        advance_previous(repair, log);
    }
    for (uint64_t i = 0; i < array_get_length(repair->addresses); ++i) {
        key_message(repair, log, true, key, *static_cast<uint64_t *>(array_get_element(repair->addresses, i)));
    }
    array_clear(repair->addresses);
    trm_mem_free(key);
    return error;
}

// State 4: compares up to `batch` elements.
void report_batch(repair_t *repair, uint32_t batch, log_t *log) {
    TRM_ASSERT(repair->callers == 1, "Too many callers.");
    TRM_ASSERT(repair->state == kReporting, "Calling batch report in the wrong state %d.",
               static_cast<int>(repair->state));
    // The progress object can ask for a stop. That counts as the repair's failure: comparing ends
    // here, and finish will put the previous index back.
    if (errstack_t *stop = trm_progress_set_check(repair->progress, repair->recovered_keys)) {
        es_set_code(stop, TRM_STRAND_STOPPED);
        record(repair, stop);
        // Not kFinished, because the next step must still run finish_report, which ends the
        // progress and frees the walks.
        repair->state = kReportComplete;
        return;
    }
    const uint32_t width = repair->key_width;
    uint64_t counted = 0;
    // Merges two walks, which needs both to give their keys in memcmp order. With recovered keys
    // A, C and previous keys A, B the loop compares A on both sides, reports B as not recovered
    // and then, with the previous walk at its end, counts C as added. The batch is a soft limit,
    // since compare_key finishes a key with all its addresses before counted is tested again.
    while (counted < batch) {
        bplustree_iterator_t *recovered_walk = repair->recovered_walk;
        const bool recovered_end = bplustree_iterator_at_end(recovered_walk);
        const bool previous_end = repair->previous_walk == nullptr || bplustree_iterator_at_end(repair->previous_walk);
        if (recovered_end && previous_end) {
            repair->previous_walked = repair->previous_walk != nullptr;
            repair->state = kReportComplete;
            return;
        }
        errstack_t *error = nullptr;
        if (!previous_end) {
            // A recovered walk at its end has no key to read, so order is forced to 1 and the
            // remaining previous keys are reported as not recovered.
            const int order = recovered_end ? 1 : memcmp(key_at(recovered_walk), key_at(repair->previous_walk), width);
            if (order > 0) {
                repair->previous_keys += 1;
                key_message(repair, log, false, key_at(repair->previous_walk),
                            bplustree_iterator_get_value(repair->previous_walk));
                counted += 1;
                advance_previous(repair, log);
                continue;
            }
            if (order < 0) {
                repair->recovered_keys += 1;
                key_message(repair, log, true, key_at(recovered_walk), bplustree_iterator_get_value(recovered_walk));
                counted += 1;
                error = advance(repair, recovered_walk, log);
            } else {
                error = compare_key(repair, log, &counted);
            }
        } else {
            repair->recovered_keys += 1;
            // With no previous walk there is nothing to compare with, so the key counts as
            // recovered but not as added.
            if (repair->previous_walk != nullptr) {
                repair->added += 1;
            }
            counted += 1;
            error = advance(repair, recovered_walk, log);
        }
        // Unlike a failure of the previous walk this one is recorded, so an index that cannot be
        // read through does not replace the previous one.
        if (error != nullptr) {
            record(repair, error);
            repair->state = kReportComplete;
            return;
        }
    }
}

// State 5: the totals.
void finish_report(repair_t *repair, log_t *log) {
    TRM_ASSERT(repair->callers == 1, "Too many callers.");
    TRM_ASSERT(repair->state == kReportComplete, "Finalising repair report in the wrong state %d.",
               static_cast<int>(repair->state));
    trm_progress_finish(repair->progress, repair->error);
    if (repair->error == nullptr) {
        if (repair->previous_walked) {
            log_note(log, LOG_LEVEL_INFORMATION, "%s repair report complete. Original keys %lu, Recovered keys %lu.",
                     description_of(repair), repair->previous_keys, repair->recovered_keys);
        } else {
            log_note(log, LOG_LEVEL_INFORMATION,
                     "%s repair report incomplete. Original keys (partial) %lu, Recovered keys %lu.",
                     description_of(repair), repair->previous_keys, repair->recovered_keys);
        }
        log_note(log, LOG_LEVEL_INFORMATION, "%s repair report: %lu key(s) were not recovered, %lu key(s) were added.",
                 description_of(repair), repair->not_recovered, repair->added);
    }
    release_report(repair);
    repair->state = kFinished;
}

// Passes the repair itself as the callback's user pointer, which recovered casts back. system and
// heap_stats must be set before the call, and the repair must stay at its address while the heap
// repair exists.
trm_disk_heap_repair_t *make_heap_repair(repair_t *repair, log_t *log) {
    return trm_disk_heap_repair_create(repair->system->heap, recovered, repair, repair->heap_stats, log);
}

}  // namespace
}  // namespace trm_strand_internal

void trm_strand_repair_check(trm_strand_repair_t *repair) {
    TRM_ASSERT(repair != nullptr, "NULL repair object.");
    if (repair == nullptr) {
        return;
    }
    TRM_ASSERT(repair->head_guard == TRM_STRAND_REPAIR_GUARD_HEAD && repair->tail_guard == TRM_STRAND_REPAIR_GUARD_TAIL,
               "Strand system repair magic numbers invalid.");
    TRM_ASSERT(repair->heap_repair != nullptr, "No disk heap repair object.");
    trm_strand_system_check(repair->system);
}

trm_strand_repair_t *trm_strand_repair_create(trm_strand_system_t *system, const char *data_affinity,
                                              const char *journal_affinity, uint32_t node_size, uint32_t key_width,
                                              uint32_t user_data_length, uint32_t leaf_cache_size,
                                              uint32_t internal_cache_size, trm_strand_recover_fn recover,
                                              void *user, uint64_t max_key_messages, iostat_t *index_stats,
                                              iostat_t *heap_stats, log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_system_check(system);
    TRM_ASSERT(recover != nullptr, "NULL callback.");
    auto *repair = static_cast<repair_t *>(trm_mem_alloc(sizeof(repair_t)));
    // Zero stands for no walks, no error, no callers and nothing installed, which start, finish
    // and release_report rely on.
    memset(repair, 0, sizeof *repair);
    repair->head_guard = TRM_STRAND_REPAIR_GUARD_HEAD;
    repair->system = system;
    repair->state = kCreated;
    repair->max_key_messages = max_key_messages;
    repair->mutex = trm_mutex_create_formatted(TRM_MUTEX_LEVEL_ANY, "%s strand repair mutex",
                                               rope_get_data(system->description));
    TRM_ASSERT(repair->mutex != nullptr, "Strand repair mutex creation.");
    repair->data_affinity = data_affinity != nullptr ? rope_create(data_affinity) : nullptr;
    repair->journal_affinity = journal_affinity != nullptr ? rope_create(journal_affinity) : nullptr;
    repair->index_path = rope_create(nullptr);
    repair_index_path(rope_get_data(system->base_path), rope_get_data(system->name), repair->index_path);
    repair->node_size = node_size;
    repair->key_width = key_width;
    repair->user_data_length = user_data_length;
    repair->leaf_cache_size = leaf_cache_size;
    repair->internal_cache_size = internal_cache_size;
    repair->index_stats = index_stats;
    repair->heap_stats = heap_stats;
    repair->recover = recover;
    repair->user = user;
    repair->heap_repair = make_heap_repair(repair, log);
    repair->tail_guard = TRM_STRAND_REPAIR_GUARD_TAIL;
    return repair;
}

errstack_t *trm_strand_repair_start(trm_strand_repair_t *repair, bool tolerate_read_errors, log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_repair_check(repair);
    trm_strand_system_t *system = repair->system;
    trm::MutexHold hold(repair->mutex);
    TRM_ASSERT(repair->state == kCreated || repair->state == kFinished,
               "Repair is not create or previous repair not finished.");
    repair->previous_keys = repair->recovered_keys = repair->not_recovered = repair->added = 0;
    repair->heap_initial_count = 0;
    repair->previous_walked = 0;
    drop(repair->error);
    repair->error = nullptr;
    if (repair->state == kFinished) {
        // A heap repair runs once; another start needs a fresh one.
        trm_disk_heap_repair_destroy(repair->heap_repair);
        repair->heap_repair = make_heap_repair(repair, log);
    }
    const char *path = rope_get_data(repair->index_path);
    // Leftovers of an earlier repair go first, so the rebuilt index starts empty.
    bplustree_delete_files(path);
    uint64_t size = 0;
    // Created and opened before the system lock is taken, so the system keeps its present index
    // until the swap below. A failure up to there leaves the system untouched.
    errstack_t *error = bplustree_create(affinity(repair->data_affinity), affinity(repair->journal_affinity), path,
                                         repair->node_size, repair->key_width, repair->user_data_length,
                                         repair->index_stats, log, &size);
    bplustree_t *rebuilt = nullptr;
    if (error == nullptr) {
        rope_t *display = rope_create_printf("%s index", description_of(repair));
        error = bplustree_open(&rebuilt, repair->index_stats, affinity(repair->journal_affinity), path, 0,
                               repair->leaf_cache_size, repair->internal_cache_size, rope_get_data(display), log);
        rope_destroy(display);
    }
    if (error != nullptr) {
        trm_disk_heap_log_error(log, LOG_LEVEL_ERROR, error,
                  "Strand system failed to create or open the temporary repair index at \"%s\".", path);
        bplustree_delete_files(path);
        return error;
    }
    // Inserts wait for the flush at the end of the scan.
    bplustree_set_flush_mode(rebuilt, BPLUSTREE_FLUSH_DEFERRED);
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    // Two repair objects have separate mutexes, so this flag, read under the system lock, is what
    // reveals a second repair of the same system.
    TRM_ASSERT(!system->repairing, "Another repair is already in progress.");
    // Started before the swap, so that on failure the system still has its own index and just the
    // new tree has to be removed.
    error = trm_disk_heap_repair_start(repair->heap_repair, tolerate_read_errors, log);
    if (error != nullptr) {
        lock.unlock();
        trm_strand_recode_heap(error, TRM_STRAND_HEAP_FILE);
        trm_disk_heap_log_error(log, LOG_LEVEL_ERROR, error, "Strand system \"%s\" failed to start repairing its data heap.",
                  description_of(repair));
        bplustree_close_and_delete(rebuilt, log);
        // The attempt has used the heap repair object; kFinished makes the next start create a
        // fresh one.
        repair->state = kFinished;
        return error;
    }
    system->repairing = 1;
    // The swap happens under one exclusive hold: from here the scan's inserts reach the new tree,
    // while the old one stays open for the report and for finish to restore. Raising the counter
    // makes strands and iterators opened on the old index stale.
    system->previous_index = system->index;
    system->index = rebuilt;
    raise_change_counter(system);
    repair->installed = 1;
    repair->state = kScanning;
    return nullptr;
}

// True means that no step is left and finish is due; it does not mean success, as failures stay in
// repair->error. With *wait set the caller should pause before calling again, because other
// threads still hold the remaining work.
bool trm_strand_repair_step(trm_strand_repair_t *repair, uint32_t batch, log_t *log, bool *wait) {
    using namespace trm_strand_internal;
    trm_strand_repair_check(repair);
    TRM_ASSERT(wait != nullptr, "NULL wait flag.");
    *wait = false;
    trm::MutexHold hold(repair->mutex);
    repair->callers += 1;
    bool finished = false;
    switch (repair->state) {
    case kScanning: {
        // Released so that several threads can be in the scan together. repair->callers keeps this
        // thread visible meanwhile, which holds off finalise_scan.
        trm_mutex_unlock(repair->mutex);
        bool no_segment = false;
        const bool complete = trm_disk_heap_repair_step(repair->heap_repair, batch, log, &no_segment);
        trm_mutex_lock(repair->mutex);
        // Another thread may have ended the scan while this one was out, so the state is read
        // afresh. With no_segment set there was nothing to scan for this caller; on completion the
        // state moves on and a later step finalises.
        if (repair->state == kScanning) {
            if (no_segment) {
                *wait = true;
            } else if (complete) {
                repair->state = kScanComplete;
            }
        } else {
            *wait = true;
            finished = repair->state == kFinished;
        }
        break;
    }
    case kScanComplete: finished = finalise_scan(repair, log, wait); break;
    case kRebuilt: start_report(repair, log); break;
    case kReporting: report_batch(repair, batch, log); break;
    case kReportComplete:
        finish_report(repair, log);
        finished = true;
        break;
    // Covers kCreated too: a repair not yet started has nothing to step and reports finished.
    default: finished = true; break;
    }
    repair->callers -= 1;
    return finished;
}

void trm_strand_repair_get_progress(trm_strand_repair_t *repair, uint64_t *scanned, uint64_t *remaining) {
    trm_strand_repair_check(repair);
    // These figures cover the heap scan; the report has its own progress object.
    trm_disk_heap_repair_get_progress(repair->heap_repair, scanned, remaining);
}

errstack_t *trm_strand_repair_finish(trm_strand_repair_t *repair, log_t *log) {
    using namespace trm_strand_internal;
    trm_strand_repair_check(repair);
    trm_strand_system_t *system = repair->system;
    errstack_t *error = nullptr;
    {
        trm::MutexHold hold(repair->mutex);
        TRM_ASSERT(repair->callers == 0, "Finalise strand system repair with %lu outstanding callers.",
                   repair->callers);
        // Ending later than this is different: from kRebuilt on the index is whole, so a report
        // cut short adds no error and the new index is still put in place.
        if (repair->state == kScanning || repair->state == kScanComplete) {
            // Stepping stopped before the scan was settled: the new index is not whole.
            errstack_t *scan = nullptr;
            {
                SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
                scan = trm_disk_heap_repair_finalise(repair->heap_repair, log);
            }
            record(repair, scan != nullptr ? trm_strand_recode_heap(scan, TRM_STRAND_READ_FAILED)
                                           : es_create(TRM_STRAND_STOPPED, "Strand system repair ended before its "
                                                                           "index was rebuilt."));
        }
        release_report(repair);
        // The error leaves the repair here, so a later start or destroy does not drop it; it
        // belongs to the caller on return.
        error = repair->error;
        repair->error = nullptr;
        repair->state = kFinished;
        // Nothing was swapped in, because start failed or was not called since the last finish.
        // The system is left as it is.
        if (!repair->installed) {
            return error;
        }
        repair->installed = 0;
    }
    SystemLock lock(system, MUTEX_MODE_EXCLUSIVE);
    errstack_t *renamed = nullptr;
    if (error == nullptr) {
        rope_t *path = rope_create(nullptr);
        index_path(rope_get_data(system->base_path), rope_get_data(system->name), path);
        // The new tree stays open and remains system->index; its files just take over the regular
        // name. The previous tree is closed after a successful rename and not before, because it
        // is needed again if the rename fails.
        renamed = bplustree_rename(system->index, rope_get_data(path), log);
        rope_destroy(path);
        if (renamed == nullptr) {
            // Until the directory is synced a crash could still undo the renames.
            if (errstack_t *synced = sync_index_directory(system)) {
                trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, synced, "%s repaired index not yet durable.", description_of(repair));
                es_destroy(synced);
            }
            if (system->previous_index != nullptr) {
                uint64_t size = 0;
                if (errstack_t *closed = bplustree_close(system->previous_index, log, &size)) {
                    trm_disk_heap_log_error(log, LOG_LEVEL_WARNING, closed, "%s previous index did not close cleanly.",
                              description_of(repair));
                    es_destroy(closed);
                }
            }
        }
    }
    if (error != nullptr || renamed != nullptr) {
        // The repair index stays on disk: the next open asks for another repair.
        uint64_t size = 0;
        drop(bplustree_close(system->index, log, &size));
        // The system gets back what it had before start, which is NULL if it had no index.
        system->index = system->previous_index;
    }
    system->previous_index = nullptr;
    system->repairing = 0;
    raise_change_counter(system);
    // At most one of the two is set, since the rename is tried just when error is NULL.
    return merge(error, renamed);
}

void trm_strand_repair_destroy(trm_strand_repair_t *repair) {
    using namespace trm_strand_internal;
    trm_strand_repair_check(repair);
    TRM_ASSERT(repair->state == kCreated || repair->state == kFinished, "Strand system repair still running.");
    // Without finish the system would keep the repair index and stay marked as repairing.
    TRM_ASSERT(!repair->installed, "Strand system repair not finished.");
    repair->head_guard = TRM_STRAND_REPAIR_DEAD_HEAD;
    repair->tail_guard = TRM_STRAND_REPAIR_DEAD_TAIL;
    release_report(repair);
    drop(repair->error);
    // The heap repair holds the repair's address as its callback argument, so it goes before the
    // repair's own memory.
    trm_disk_heap_repair_destroy(repair->heap_repair);
    rope_destroy(repair->index_path);
    if (repair->data_affinity != nullptr) {
        rope_destroy(repair->data_affinity);
    }
    if (repair->journal_affinity != nullptr) {
        rope_destroy(repair->journal_affinity);
    }
    trm_mutex_destroy(repair->mutex);
    trm_mem_free(repair);
}
