// The blocklet index: resizing. Growing splits leaves breadth first; shrinking first renumbers
// the cycles into tree order through a twin array ("reorder"), then merges the last cycles
// into their siblings in rounds.
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_index_load.h"
#include "dunmere/lib/dun_index_private.h"
#include "dunmere/lib/dun_index_tree.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_queue.h"

namespace {

const char *dun_index_resize_directory(const dun_index_t *index) { return rope_get_data(index->directory); }

// Above 1 the array's name is itself a directory that needs its own sync, and the shrink batch is
// rounded down to a multiple of this count.
uint32_t dun_index_resize_file_count(const dun_index_t *index) {
    return static_cast<uint32_t>(dun_settings_get_integer(index->settings, DUN_SETTING_IndexFileCount));
}

// A progress under the index's progress parent, started; finished and destroyed by the owner.
class IndexProgress {
public:
    IndexProgress(dun_index_t *index, log_t *log, const char *description, uint64_t total)
        : progress_(dun_progress_create(log, description, total, index->progress_parent)) {
        dun_progress_start(progress_);
    }
    ~IndexProgress() { dun_progress_destroy(progress_); }
    IndexProgress(const IndexProgress &) = delete;
    IndexProgress &operator=(const IndexProgress &) = delete;
    // Takes the total done so far, not the step since the last call. An error returned here ends
    // the caller's loop like a failed read or write would.
    errstack_t *check(uint64_t done) { return dun_progress_check_cancel(progress_, done); }
    // Hands back the error it was given, so that a caller can end with one return statement. It
    // doesn't destroy the progress; the destructor does that.
    errstack_t *finish(errstack_t *error) {
        dun_progress_finish(progress_, error);
        return error;
    }

private:
    trm_progress_t *progress_;
};

// A cycle buffer owned for the length of a step.
class IndexCycleBuffer {
public:
    IndexCycleBuffer() = default;
    ~IndexCycleBuffer() {
        if (buffer_ != nullptr) dun_cycle_buffer_destroy(buffer_);
    }
    IndexCycleBuffer(const IndexCycleBuffer &) = delete;
    IndexCycleBuffer &operator=(const IndexCycleBuffer &) = delete;
    // The capacity is counted in cycles, and at() takes a slot in the buffer, not a cycle number.
    errstack_t *create(log_t *log, const char *site, const dun_settings_t *settings, uint64_t capacity) {
        return dun_cycle_buffer_create(log, site, settings, capacity, &buffer_);
    }
    dun_cycle_buffer_t *get() const { return buffer_; }
    dun_cycle_t *at(uint64_t i) const { return dun_cycle_buffer_get(buffer_, i); }

private:
    // Null until create() has run, which is what lets the destructor run after an early return.
    dun_cycle_buffer_t *buffer_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Merging the disk cache into the cycles on disk.

errstack_t *dun_index_merge_disk_cache(dun_index_t *index, log_t *log) {
    // Walks the array in runs: a run of cycles and the disk cache's records for the same numbers
    // are read side by side, each record is applied to its cycle, and the run is written back in
    // place. With no disk cache, or an empty one, the array is left untouched.
    if (index->disk_cache == nullptr || dun_index_disk_cache_is_empty(index->disk_cache)) return nullptr;
    const uint32_t count = dun_index_get_tree_count(index);
    // With 10 cycles and a batch of 4 the runs are 0 to 3, 4 to 7 and 8 to 9; the last one has n =
    // 2, so slots past n must not be used.
    const uint32_t batch = std::min<uint32_t>(count, DUN_INDEX_BATCH_CYCLES);
    IndexCycleBuffer cycles;
    if (errstack_t *error = cycles.create(log, "3C19E6A2", index->settings, batch)) return error;
    // A plain pointer with no owning class, so the loop leaves by break rather than return and
    // each path reaches the destroy below.
    dun_index_disk_cache_buffer_t *records = dun_index_disk_cache_buffer_create(index->settings, batch);
    IndexProgress progress(index, log, "Merging disk cache into index", count);
    errstack_t *error = nullptr;
    for (uint32_t first = 0; first < count && error == nullptr; first += batch) {
        const uint32_t n = std::min(batch, count - first);
        // Both reads cover first to first + n - 1, so a slot means the same cycle in the cycle
        // buffer and in the record buffer.
        error = dun_cycle_buffer_read(index->view, log, index->statistics, index->settings, cycles.get(), first, n);
        if (error == nullptr) error = dun_index_disk_cache_read_cycles(index->disk_cache, log, first, n, records);
        if (error != nullptr) break;
        for (uint32_t slot = 0; slot < n; ++slot) {
            dun_disk_cache_cycle_t record;
            dun_index_disk_cache_buffer_get(records, log, slot, &record);
            dun_disk_cache_cycle_apply(&record, log, cycles.at(slot));
            dun_disk_cache_cycle_finalise(&record);
        }
        error = dun_cycle_buffer_write(index->view, log, index->statistics, cycles.get(), first, n);
        if (error == nullptr) error = progress.check(uint64_t{first} + n);
    }
    dun_index_disk_cache_buffer_destroy(records);
    // The order matters: the merged cycles are synced before the disk cache commits, as a commit
    // ahead of the sync could outrun entries that are not yet durable in the array. A failure or a
    // cancellation in the loop skips both steps.
    if (error == nullptr) error = dun_wrapper_disk_array_sync(index->statistics, log, index->array);
    if (error == nullptr) error = dun_index_disk_cache_commit(index->disk_cache, log);
    return progress.finish(error);
}

// ---------------------------------------------------------------------------------------
// Growing

errstack_t *dun_index_grow(dun_index_t *index, log_t *log, uint64_t old_size, uint64_t size) {
    const uint64_t cycle_size = dun_index_cycle_size(index);
    // Rounded up, one split for each missing cycle. With cycles of 100 bytes, going from 1000 to
    // 1250 gives (250 + 99) / 100 = 3 splits and a size of 1300, so the index ends at or above the
    // size asked for.
    const uint64_t k = (size - old_size + cycle_size - 1) / cycle_size;
    char from[MISC_TEXT_SIZE];
    char to[MISC_TEXT_SIZE];
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Growing index from %s to %s.", misc_usize_exact_text(old_size, from),
            misc_usize_exact_text(size, to));
    IndexProgress progress(index, log, "Growing index", k);
    trm_queue_t *queue = trm_queue_create(sizeof(uint32_t));
    errstack_t *error = nullptr;
    uint64_t grown = 0;
    for (; grown < k && error == nullptr; ++grown) {
        // Refilled only once it is empty, so leaves made by a split wait until the whole present
        // level has been split. From 4 leaves with k = 6, the first fill splits 4 and gives 8
        // leaves, and the second fill supplies the last 2 splits, for 10 cycles.
        if (trm_queue_count(queue) == 0) {
            trm_mutex_lock(index->mutex);
            dun_index_tree_queue_leaves(index->tree, queue);
            trm_mutex_unlock(index->mutex);
        }
        uint32_t n = 0;
        trm_queue_pop(queue, &n);
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        // The cycle lock is taken before the index object mutex, here and in
        // dun_index_refresh_counts. Taking them the other way round in one place could deadlock
        // against the rest.
        dun_index_lock_cycle(index, n, &lock);
        dun_cycle_t *cycle = nullptr;
        error = dun_index_take_cycle(index, log, &lock, &cycle);
        if (error == nullptr) {
            trm_mutex_lock(index->mutex);
            // This also checks the cycle in, so it must not be checked in again here. The split
            // needs the mutex because it changes the tree.
            error = dun_index_split_cycle(index, log, &lock, cycle);
            trm_mutex_unlock(index->mutex);
        }
        // Reached after a failed check-out or split as well, so an error doesn't leave the cycle
        // locked.
        dun_index_unlock(index, log, &lock);
        if (error == nullptr) error = progress.check(grown + 1);
    }
    trm_queue_destroy(queue);
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Grew %lu cycles.", static_cast<unsigned long>(grown));
    return progress.finish(error);
}

// ---------------------------------------------------------------------------------------
// Reordering

// Copies every cycle into the twin at its new number and makes the twin durable.
errstack_t *dun_index_write_twin(dun_index_t *index, log_t *log, trm_disk_array_t *twin,
                                 const std::vector<dun_index_tree_map_record_t> &by_old) {
    // by_old must be sorted by old number and have no gaps from 0, so that row first + i describes
    // the cycle read into slot i. The old array is only read, so a failure in here leaves it
    // whole.
    const uint32_t count = static_cast<uint32_t>(by_old.size());
    const uint32_t batch = std::min<uint32_t>(count, DUN_INDEX_BATCH_CYCLES);
    IndexCycleBuffer cycles;
    if (errstack_t *error = cycles.create(log, "6E2A94D0", index->settings, batch)) return error;
    IndexProgress progress(index, log, "Writing ordered index", count);
    errstack_t *error = nullptr;
    for (uint32_t first = 0; first < count && error == nullptr; first += batch) {
        const uint32_t n = std::min(batch, count - first);
        error = dun_cycle_buffer_read(index->view, log, index->statistics, index->settings, cycles.get(), first, n);
        if (error != nullptr) break;
        for (uint32_t i = 0; i < n; ++i) {
            const dun_index_tree_map_record_t &row = by_old[first + i];
            TRM_ASSERT(row.old_number == first + i, "Don't have correct cycle map record.");
            // Only the buffered copy changes its number. A cycle read from place 5 whose row says
            // new_number 2 stays at 5 in the old array and is written to place 2 of the twin.
            dun_cycle_set_number(cycles.at(i), row.new_number);
        }
        error = dun_cycle_buffer_write_sorted(twin, log, index->statistics, cycles.get(), n);
        if (error == nullptr) error = progress.check(uint64_t{first} + n);
    }
    // The return value can be dropped, since finish() gives back the same error. The syncs that
    // follow are outside the progress.
    progress.finish(error);
    // The twin must be complete on disk, names included, before the old array may go: an
    // open that finds the twin alone takes it as the index.
    if (error == nullptr) error = dun_wrapper_disk_array_sync(index->statistics, log, twin);
    // With several files the twin's name is a directory, and the names of the files inside it need
    // a sync of their own. The sync of the index directory after it covers the twin's own name.
    if (error == nullptr && dun_index_resize_file_count(index) > 1) {
        const std::string directory = dun_index_reorder_name(dun_index_resize_directory(index));
        error = dun_wrapper_sync_directory(index->statistics, log, 1, directory.c_str());
    }
    if (error == nullptr) error = dun_index_sync_directory(index, log);
    return error;
}

// Replaces the data array by the twin; the index's array is open again afterwards whatever
// happens (the twin's, under its own name, when the rename failed).
errstack_t *dun_index_swap_in_twin(dun_index_t *index, log_t *log) {
    const std::string data = dun_index_data_name(dun_index_resize_directory(index));
    const std::string twin = dun_index_reorder_name(dun_index_resize_directory(index));
    const uint32_t files = dun_index_resize_file_count(index);
    // From here on a crash may leave the twin as the index, renumbered: the tree file that
    // describes the old numbering goes first, so that the next open rebuilds the tree.
    errstack_t *error = dun_index_tree_delete_file(index->tree, log, dun_index_resize_directory(index));
    // Nothing has been closed yet at this point, so the index goes on with its old array.
    if (error != nullptr) return error;
    dun_index_close_array(index, log, &error);
    if (error == nullptr) error = dun_wrapper_disk_array_delete(index->statistics, log, data.c_str(), ".dat", files);
    // Kept apart from the error because the directory sync after a good rename can still fail, and
    // the array then already stands under its own name.
    bool renamed = false;
    if (error == nullptr) {
        error = dun_wrapper_disk_array_rename(index->statistics, log, twin.c_str(), data.c_str(), ".dat", files);
        renamed = error == nullptr;
    }
    if (renamed) error = dun_index_sync_directory(index, log);
    bool created = false;
    bool data_exists = true;
    // An error is already held whenever the rename didn't happen, so a failing probe is dropped.
    // If the close or the delete failed and the data array is still there, it is opened again; if
    // it was deleted and the rename failed, the twin is opened instead.
    if (!renamed) {
        if (errstack_t *probe =
                dun_wrapper_disk_array_exists(index->statistics, log, data.c_str(), ".dat", files, &data_exists)) {
            es_destroy(probe);
        }
    }
    // The open is an argument, so it runs even when an error is held, and that earlier error is
    // the one returned.
    error = es_keep_first(error, dun_index_open_array(index, log, data_exists ? data.c_str() : twin.c_str(), &created));
    return error;
}

// The steps are: check the space, create and open the twin, copy the cycles into it, close it,
// swap it in, and only then renumber the tree. Until the swap starts, the old array and the tree
// still describe each other, so each earlier return leaves a usable index.
errstack_t *dun_index_reorder(dun_index_t *index, log_t *log, const array_t *map) {
    const uint64_t array_bytes = dun_wrapper_disk_array_get_byte_size(index->array);
    uint64_t free_bytes = 0;
    // Both arrays exist side by side until the swap, so the free space has to hold a second one of
    // the present size. When the free space can't be read, the reorder goes ahead without the
    // check.
    if (errstack_t *error = file_get_free_space(dun_index_resize_directory(index), &free_bytes)) {
        es_destroy(error);
    } else if (free_bytes < array_bytes) {
        return es_create(DUN_ERROR_STORE_FILE,
                         "Only %lu bytes are available at %s, but reordering the index requires at least %lu bytes.",
                         static_cast<unsigned long>(free_bytes), dun_index_resize_directory(index),
                         static_cast<unsigned long>(array_bytes));
    }
    const uint32_t count = static_cast<uint32_t>(array_get_length(map));
    const std::string twin_name = dun_index_reorder_name(dun_index_resize_directory(index));
    const dun_settings_t *settings = index->settings;
    uint64_t created = 0;
    errstack_t *error = dun_wrapper_disk_array_create(
        index->statistics, log, dun_index_affinity(settings), twin_name.c_str(), ".dat", dun_index_resize_file_count(index),
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileCyclesPerRun)),
        static_cast<uint32_t>(dun_index_cycle_size(index)), count, &created);
    if (error != nullptr) return error;
    // The twin counts as disk use while it stands beside the old array. It is subtracted again
    // after the close, because once swapped in it takes the place of an array that is already
    // counted.
    dun_statistics_add(index->statistics, log, DUN_STAT_DISK, static_cast<int64_t>(created));
    trm_disk_array_t *twin = nullptr;
    bool opened = false;
    error = dun_wrapper_disk_array_open(
        index->statistics, log, &twin, dun_index_affinity(settings), twin_name.c_str(), ".dat",
        dun_index_resize_file_count(index),
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileCyclesPerRun)),
        static_cast<uint32_t>(dun_index_cycle_size(index)),
        static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileGrowth)),
        dun_settings_get_integer(settings, DUN_SETTING_DirectIO) != 0, &opened);
    if (error != nullptr) return error;
    std::vector<dun_index_tree_map_record_t> by_old(count);
    // A copy is sorted so that the caller's map keeps its own order; dun_index_tree_renumber is
    // given that map afterwards.
    memcpy(by_old.data(), array_get_data(map), count * sizeof(dun_index_tree_map_record_t));
    std::sort(by_old.begin(), by_old.end(),
              [](const dun_index_tree_map_record_t &a, const dun_index_tree_map_record_t &b) {
                  return a.old_number < b.old_number;
              });
    error = dun_index_write_twin(index, log, twin, by_old);
    // Read before the close, after which the handle is no longer used.
    const uint64_t twin_bytes = dun_wrapper_disk_array_get_byte_size(twin);
    error = es_keep_first(error, dun_wrapper_disk_array_close(index->statistics, log, twin));
    dun_statistics_subtract(index->statistics, log, DUN_STAT_DISK, static_cast<int64_t>(twin_bytes));
    if (error != nullptr) return error;
    if ((error = dun_index_swap_in_twin(index, log)) != nullptr) return error;
    trm_mutex_lock(index->mutex);
    // The tree takes the new numbers only when the array that carries them is open as the index.
    // It must then be written out, as the swap deleted the tree file.
    dun_index_tree_renumber(index->tree, map);
    trm_mutex_unlock(index->mutex);
    return dun_index_write_tree(index, log, false);
}

// ---------------------------------------------------------------------------------------
// Shrinking

struct IndexShrinkSibling {
    uint32_t slot;         // in the sibling buffer
    uint32_t mask_bits;    // its header as read, before any merge
    uint64_t mask;
};

// The cycles of one round: the last m cycles, and the siblings outside them, read as needed.
struct IndexShrinkRound {
    uint32_t n = 0;        // cycles before the round
    uint32_t m = 0;        // cycles the round removes
    // Both buffers belong to dun_index_shrink and are reused from round to round; the round only
    // borrows them.
    dun_cycle_buffer_t *removed = nullptr;
    dun_cycle_buffer_t *siblings = nullptr;
    // Slots are handed out in order of reading, the next one being the size of this map. Each
    // removed cycle brings in at most one sibling, so m slots are enough.
    std::unordered_map<uint32_t, IndexShrinkSibling> read;   // by sibling number

    // With n = 100 and m = 8 this is 92: cycles 92 to 99 go and 0 to 91 stay.
    uint32_t first() const { return n - m; }
    // A number below first() must have been read by dun_index_shrink_check before, as at() throws
    // for one that is not in the map.
    dun_cycle_t *cycle(uint32_t number) const {
        if (number >= first()) return dun_cycle_buffer_get(removed, number - first());
        return dun_cycle_buffer_get(siblings, read.at(number).slot);
    }
};

// dun_index_shrink knows a refused round by this code and ends without an error, so real failures
// in a round need another code.
errstack_t *dun_index_shrink_stop(const char *message) { return es_create(DUN_ERROR_NOT_SUPPORTED, "%s", message); }

// Checks every cycle of the round on a copy of the tree, merging there as it goes, before
// anything is merged for real: a round that cannot complete changes nothing. Reads the
// siblings the round needs. Code 7 names the check that failed.
errstack_t *dun_index_shrink_check(dun_index_t *index, log_t *log, IndexShrinkRound *round) {
    // The mutex is held only for the copy. The trial tree belongs to this function and needs no
    // lock.
    trm_mutex_lock(index->mutex);
    dun_index_tree_t *trial = dun_index_tree_copy(index->tree);
    trm_mutex_unlock(index->mutex);
    // The header each cycle should have at this point of the trial, by cycle number. It starts as
    // what was read from disk and follows the trial merges, while the buffered cycles keep their
    // headers unchanged.
    std::unordered_map<uint32_t, std::pair<uint32_t, uint64_t>> headers;
    for (uint32_t number = round->first(); number < round->n; ++number) {
        dun_cycle_t *cycle = round->cycle(number);
        headers[number] = {dun_cycle_get_mask_bits(cycle), dun_cycle_get_mask(cycle)};
    }
    auto agrees = [&](uint32_t number) {
        const auto &header = headers.at(number);
        return dun_index_tree_get_mask_bits(trial, number) == header.first &&
               dun_index_tree_get_mask(trial, number) == header.second;
    };
    errstack_t *error = nullptr;
    // Counts down from n - 1 to first(), as the decrement comes after the comparison: with n = 100
    // and first() = 92 it visits 99 to 92. The highest number has to go first because the array
    // can only be cut at its end.
    for (uint32_t j = round->n; j-- > round->first() && error == nullptr;) {
        if (!agrees(j)) {
            error = dun_index_shrink_stop("Index tree cycle is out-of-sync with index cycle.");
            break;
        }
        if (!dun_index_tree_is_deepest(trial, j)) {
            error = dun_index_shrink_stop("The last cycle in the index is not the deepest.");
            break;
        }
        // Signed, since a negative result means there is no sibling. One numbered j or above would
        // lie in the part already merged away, so only lower numbers are accepted.
        const int64_t sibling = dun_index_tree_get_sibling(trial, j);
        if (sibling < 0 || sibling >= j) {
            error = dun_index_shrink_stop("Invalid sibling cycle number.");
            break;
        }
        const uint32_t s = static_cast<uint32_t>(sibling);
        // A sibling inside the round is already in the removed buffer, and one read earlier keeps
        // its slot. If 99 merges into 40 and 40 later turns out to be the sibling of 97, it is not
        // read twice; a second read would also lose the header recorded for it.
        if (s < round->first() && round->read.count(s) == 0) {
            const uint32_t slot = static_cast<uint32_t>(round->read.size());
            dun_cycle_t *cycle = dun_cycle_buffer_get(round->siblings, slot);
            error = dun_cycle_read(index->array, log, index->statistics, index->settings, cycle, s);
            if (error != nullptr) break;
            // Recorded only after a good read, so the map never names a slot without a cycle in
            // it.
            round->read[s] = {slot, dun_cycle_get_mask_bits(cycle), dun_cycle_get_mask(cycle)};
            headers[s] = {dun_cycle_get_mask_bits(cycle), dun_cycle_get_mask(cycle)};
        }
        if (!agrees(s)) {
            error = dun_index_shrink_stop("Index tree cycle is out-of-sync with index cycle.");
            break;
        }
        dun_index_tree_merge_leaves(trial, s, j, 0);
        // The buffer still holds the header from before the merge, so the expected header comes
        // from the trial tree. Without this, the next check of s would report it as out of sync.
        headers[s] = {dun_index_tree_get_mask_bits(trial, s), dun_index_tree_get_mask(trial, s)};
    }
    dun_index_tree_destroy(trial);
    return error;
}

// Writes every sibling of the round, with its header as read (`original`) or as merged.
errstack_t *dun_index_write_siblings(dun_index_t *index, log_t *log, IndexShrinkRound *round, bool original) {
    // Handles only siblings outside the round; the removed cycles are not written back. A failed
    // write doesn't stop the others, but the sync runs only if all of them succeeded.
    errstack_t *error = nullptr;
    for (const auto &[number, sibling] : round->read) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(round->siblings, sibling.slot);
        // The merged header is set aside and put back after the write, so that the pass with
        // original headers leaves the buffers ready for the second pass.
        const uint32_t merged_bits = dun_cycle_get_mask_bits(cycle);
        const uint64_t merged_mask = dun_cycle_get_mask(cycle);
        if (original) {
            dun_cycle_set_mask_bits(cycle, sibling.mask_bits);
            dun_cycle_set_mask(cycle, sibling.mask);
        }
        error = es_keep_first(error, dun_cycle_write(index->array, log, index->statistics, cycle));
        dun_cycle_set_mask_bits(cycle, merged_bits);
        dun_cycle_set_mask(cycle, merged_mask);
    }
    if (error == nullptr) error = dun_wrapper_disk_array_sync(index->statistics, log, index->array);
    return error;
}

// Merges the round's cycles into their siblings and puts the result on disk. The order keeps
// every entry findable after a power cut at any point: the siblings, holding the merged
// entries but still the headers the tree file knows, are made durable before the array is
// cut (a cut array no longer matches the tree file, and the open rebuilds the tree from the
// headers, which then says the same); only then do the siblings get their merged headers.
errstack_t *dun_index_shrink_round(dun_index_t *index, log_t *log, IndexShrinkRound *round) {
    bool dropped = false;
    // The same descending order as in dun_index_shrink_check, so the siblings found here are the
    // ones it read. Entries may travel in steps: if 99 merges into 95, they move on when 95 is
    // merged in its turn, which works because a sibling always has the lower number.
    for (uint32_t j = round->n; j-- > round->first();) {
        trm_mutex_lock(index->mutex);
        // The cast relies on the check having ruled out a negative sibling.
        const uint32_t s = static_cast<uint32_t>(dun_index_tree_get_sibling(index->tree, j));
        const uint64_t threshold = dun_index_tree_get_threshold(index->tree, s);
        TRM_ASSERT(threshold <= UINT32_MAX, "Split threshold is too large.");
        bool sifted = false;
        // The entries are merged while the tree still has both leaves, because the sibling and its
        // threshold are looked up there. The mutex also covers the draws from the index's random
        // state.
        dun_cycle_merge(round->cycle(s), round->cycle(j), log, index->settings, &index->random, threshold, &sifted);
        dropped = dropped || sifted;
        const uint32_t merged = dun_index_tree_merge(index->tree, round->cycle(s), round->cycle(j));
        trm_mutex_unlock(index->mutex);
        TRM_ASSERT(merged == s, "Cycle numbers do not match!");
    }
    // Set before the siblings are written, so the state already tells of the dropped entries when
    // the shortened cycles reach the disk.
    if (dropped && dun_states_get(index->states, DUN_STATES_HAS_SIFTED_INDEX) == 0) {
        dun_states_set(index->states, DUN_STATES_HAS_SIFTED_INDEX, 1);
    }
    errstack_t *error = dun_index_write_siblings(index, log, round, true);
    uint64_t released = 0;
    if (error == nullptr) {
        // Keeps cycles 0 to first() - 1. The released amount comes back in cycles, hence the
        // multiplication by the cycle size for the statistic.
        error = dun_wrapper_disk_array_truncate(index->statistics, log, index->array, round->first(), &released);
        dun_statistics_subtract(index->statistics, log, DUN_STAT_DISK,
                                static_cast<int64_t>(released * dun_index_cycle_size(index)));
    }
    if (error == nullptr) error = dun_wrapper_disk_array_sync(index->statistics, log, index->array);
    // Done even after an error: the tree in memory has already lost these m cycles, and the cycle
    // cache has to have the same count.
    for (uint32_t i = 0; i < round->m; ++i) dun_index_cache_remove_last_cycle(index->cache);
    if (error == nullptr) error = dun_index_write_siblings(index, log, round, false);
    return error;
}

errstack_t *dun_index_shrink(dun_index_t *index, log_t *log, uint64_t old_size, uint64_t size) {
    TRM_ASSERT(size < old_size, "Can't shrink to a bigger size.");
    const uint64_t cycle_size = dun_index_cycle_size(index);
    // Rounded up, so the result is at or below the size asked for. With cycles of 100 bytes, going
    // from 1000 to 750 removes (250 + 99) / 100 = 3 cycles and leaves 700.
    const uint64_t k = (old_size - size + cycle_size - 1) / cycle_size;
    char from[MISC_TEXT_SIZE];
    char to[MISC_TEXT_SIZE];
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Shrinking index from %s to %s.", misc_usize_exact_text(old_size, from),
            misc_usize_exact_text(size, to));
    IndexProgress progress(index, log, "Shrinking index", k);
    const uint32_t files = dun_index_resize_file_count(index);
    // The full batch is the constant rounded down to a multiple of the file count: a constant of
    // 100 with 8 files would give 100 - 4 = 96. When k is smaller, one round of k cycles does it
    // all.
    const uint32_t batch =
        static_cast<uint32_t>(std::min<uint64_t>(k, DUN_INDEX_SHRINK_BATCH - DUN_INDEX_SHRINK_BATCH % files));
    IndexCycleBuffer removed;
    IndexCycleBuffer siblings;
    errstack_t *error = removed.create(log, "1D7C4B58", index->settings, batch);
    if (error == nullptr) error = siblings.create(log, "A4F05E23", index->settings, batch);
    uint64_t done = 0;
    while (error == nullptr && done < k) {
        IndexShrinkRound round;
        // Asked from the tree anew in each round, since the round before has shortened it.
        round.n = dun_index_get_tree_count(index);
        round.m = static_cast<uint32_t>(std::min<uint64_t>(batch, k - done));
        // At least one cycle must be left over, as the removed ones need a sibling to merge into.
        TRM_ASSERT(round.m < round.n, "Invalid run size.");
        round.removed = removed.get();
        round.siblings = siblings.get();
        error = dun_cycle_buffer_read(index->view, log, index->statistics, index->settings, round.removed,
                                      round.first(), round.m);
        if (error == nullptr) error = dun_index_shrink_check(index, log, &round);
        if (error == nullptr) error = dun_index_shrink_round(index, log, &round);
        if (error == nullptr) {
            // Counted only after the whole round is on disk, so the logged number leaves out a
            // round that failed.
            done += round.m;
            error = progress.check(done);
        }
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Shrunk %lu cycles.", static_cast<unsigned long>(done));
    // A refused round is not a failure of the resize: the rounds before it stand, the index keeps
    // the size reached so far, and the caller goes on to write the tree.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_NOT_SUPPORTED) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index is not yet ordered properly. Shrinking aborted.");
        es_destroy(error);
        error = nullptr;
    }
    return progress.finish(error);
}

// The cycle cache entries know their cycles' counts from the tree again after a resize moved
// entries between cycles on disk.
void dun_index_refresh_counts(dun_index_t *index, log_t *log) {
    const uint32_t count = dun_index_get_tree_count(index);
    for (uint32_t n = 0; n < count; ++n) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_cycle(index, n, &lock);
        trm_mutex_lock(index->mutex);
        const uint64_t entries = dun_index_tree_get_entries(index->tree, n);
        trm_mutex_unlock(index->mutex);
        dun_cycle_cache_t *entry = dun_cycle_lock_get_cycle_cache(&lock);
        // Only entries whose cycle is not in memory take the tree's count; a loaded one is left as
        // it is.
        if (!dun_cycle_cache_is_loaded(entry)) dun_cycle_cache_set_entry_count(entry, entries);
        dun_index_unlock(index, log, &lock);
    }
}

}  // namespace

// Works on the cycles in the array rather than those in memory, so it first empties the memory and
// the disk cache into the array, then grows or shrinks it, writes the tree to match, and loads the
// index again if it was loaded. An equal size skips the middle step but still does the rest.
errstack_t *dun_index_resize(dun_index_t *index, log_t *log, uint64_t size) {
    dun_index_check(index);
    // Zero stands for an unlimited size, which has no cycle count to aim for; callers must not
    // pass it.
    TRM_ASSERT(size != 0, "Can't resize the index to an unlimited size.");
    const uint64_t old_size = dun_index_get_size(index);
    // Read before the write-back, which unloads the cycles and is followed by clearing the flag.
    const bool was_loaded = dun_index_is_loaded(index);
    // No disk cache is passed, so the cycles go to the array itself, and each is dropped from
    // memory afterwards. A copy left in memory would go stale once splits, merges or renumbering
    // change the array.
    errstack_t *error = dun_index_write_back(index, log, nullptr, nullptr, false, true);
    index->loaded.store(false, std::memory_order_release);
    // Must come before the resize: the records are looked up by cycle number, and a split, merge
    // or renumbering would make those numbers point at other contents.
    if (error == nullptr) error = dun_index_merge_disk_cache(index, log);
    if (error == nullptr && old_size < size) {
        error = dun_index_grow(index, log, old_size, size);
    } else if (error == nullptr && old_size > size) {
        bool ordered = false;
        trm_mutex_lock(index->mutex);
        array_t *map = dun_index_tree_get_cycle_map(index->tree, &ordered);
        trm_mutex_unlock(index->mutex);
        // An ordered tree already has its deepest cycles last, so the costly copy through the twin
        // is left out. The map is destroyed below in both cases.
        if (ordered) {
            DUN_LOG(log, LOG_LEVEL_NOTICE, "The index is already ordered.");
        } else if ((error = dun_index_reorder(index, log, map)) != nullptr) {
            es_push(error, "Error reordering index cycles.");
        }
        array_destroy(map);
        if (error == nullptr) error = dun_index_shrink(index, log, old_size, size);
    }
    // A termination goes on to the tree write, so that the splits or merges done so far are
    // recorded, and is then returned from the check after it. Other errors return at once without
    // writing the tree.
    if (error != nullptr && es_get_code(error) != DUN_ERROR_TERMINATING) {
        es_push(error, "Error resizing index.");
        return error;
    }
    error = es_keep_first(error, dun_index_write_tree(index, log, true));
    if (error != nullptr) {
        es_push(error, "Error resizing index.");
        return error;
    }
    dun_index_refresh_counts(index, log);
    // An index that was not loaded stays that way. Otherwise an error from loading is returned
    // although the resize itself is complete.
    if (!was_loaded) return nullptr;
    return dun_index_load(index, log, index->progress_parent, index->settings);
}
