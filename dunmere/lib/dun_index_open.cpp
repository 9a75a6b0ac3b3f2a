// The blocklet index: creating the object and its files, opening them and reading the tree
// (rebuilding it from the cycle headers when it is missing or does not match).
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_index_load.h"
#include "dunmere/lib/dun_index_mask.h"
#include "dunmere/lib/dun_index_private.h"
#include "dunmere/lib/dun_index_tree.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_slab.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

constexpr uint64_t kIndexCreateBatchBytes = 16777216;   // cycles written per call at creation

const char *dun_index_directory_of(const dun_index_t *index) { return rope_get_data(index->directory); }

uint32_t dun_index_file_count(const dun_settings_t *settings) {
    return static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileCount));
}

uint64_t dun_index_cycles_per_run(const dun_settings_t *settings) {
    return static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileCyclesPerRun));
}

// The data array and its "_reorder" twin left by a reorder that a crash interrupted: with both,
// the twin goes (the old array is complete); with the twin alone, it takes the array's name
// (the twin was complete before the old array was deleted). *exists: there is a data array.
errstack_t *dun_index_check_data_files(dun_index_t *index, log_t *log, bool *exists) {
    const std::string data = dun_index_data_name(dun_index_directory_of(index));
    const std::string twin = dun_index_reorder_name(dun_index_directory_of(index));
    const uint32_t files = dun_index_file_count(index->settings);
    bool twin_exists = false;
    // Two independent tests give four cases: both arrays, the twin alone, the data array alone, or
    // neither. In the last one *exists stays false and dun_index_open creates new files.
    errstack_t *error = dun_wrapper_disk_array_exists(index->statistics, log, data.c_str(), ".dat", files, exists);
    if (error == nullptr) {
        error = dun_wrapper_disk_array_exists(index->statistics, log, twin.c_str(), ".dat", files, &twin_exists);
    }
    if (error != nullptr) return error;
    if (*exists && twin_exists) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Removing temporary disk array left by a previous index reorder operation.");
        return dun_wrapper_disk_array_delete(index->statistics, log, twin.c_str(), ".dat", files);
    }
    if (twin_exists) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Moving reordered index disk array into place.");
        error = dun_wrapper_disk_array_rename(index->statistics, log, twin.c_str(), data.c_str(), ".dat", files);
        // The directory is synced so that the rename outlasts a power cut before the array is
        // opened under its new name. *exists becomes true only when rename and sync both
        // succeeded.
        if (error == nullptr) error = dun_index_sync_directory(index, log);
        *exists = error == nullptr;
        return error;
    }
    if (!*exists) DUN_LOG(log, LOG_LEVEL_WARNING, "Index data file(s) are missing.");
    return nullptr;
}

// Reads cycle n and compares its header with its leaf; false (with a Warning) when they differ.
errstack_t *dun_index_spot_check(dun_index_t *index, log_t *log, dun_cycle_t *cycle, uint32_t n, bool *agrees) {
    *agrees = false;
    // *agrees is already false here, so a failed read does not count as agreement; the caller must
    // look at the error first to tell a read failure from a mismatch.
    if (errstack_t *error = dun_cycle_read(index->array, log, index->statistics, index->settings, cycle, n)) {
        return error;
    }
    const uint64_t tree_mask = dun_index_tree_get_mask(index->tree, n);
    const uint32_t tree_bits = dun_index_tree_get_mask_bits(index->tree, n);
    // A mismatch is a result and not an error: null is returned with *agrees false, and
    // dun_index_open_cycles answers with a rebuild.
    if (tree_mask != dun_cycle_get_mask(cycle)) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, index has 0x%lx.",
                n, static_cast<unsigned long>(tree_mask), static_cast<unsigned long>(dun_cycle_get_mask(cycle)));
        return nullptr;
    }
    if (tree_bits != dun_cycle_get_mask_bits(cycle)) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit %lu, index has %lu.",
                n, static_cast<unsigned long>(tree_bits), static_cast<unsigned long>(dun_cycle_get_mask_bits(cycle)));
        return nullptr;
    }
    *agrees = true;
    return nullptr;
}

// Matches the entry that names exactly the given cluster.
errstack_t *dun_index_rehome_match(void *data, log_t *, const void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<const uint32_t *>(data);
    return nullptr;
}

// Gives each entry to the cycle that now owns it, unless it is there already.
errstack_t *dun_index_rehome_entries(dun_index_t *index, log_t *log,
                                     const std::vector<std::pair<uint64_t, uint32_t>> &entries) {
    errstack_t *error = nullptr;
    for (const auto &[key, cluster] : entries) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        // The key's own bytes stand in for the hash. On a little-endian machine dun_index_key_of
        // reads them back to the same key, so the lock goes to the cycle that owns it now.
        dun_index_lock_hash_stable(index, log, &key, &lock);
        bool found = false;
        uint32_t named = 0;
        uint32_t wanted = cluster;
        // The matcher compares cluster numbers, so found means that this exact pair of key and
        // cluster is present, and an entry that is already in place is not inserted twice. The
        // insert below then uses the lookup record left under the same lock.
        error = dun_index_lookup(index, log, nullptr, &lock, &key, dun_index_rehome_match, &wanted, &found, &named);
        if (error == nullptr && !found) error = dun_index_insert_after_lookup(index, log, &lock, cluster, &key);
        dun_index_unlock(index, log, &lock);
        if (error != nullptr) break;
    }
    return error;
}

// Gives the cycles that the tree rebuild placed again or moved the headers of their leaves,
// and repairs them against the tree. Their entries that another cycle now owns (a split or a
// merge that a crash cut short left them where they were) move to that cycle rather than
// being dropped.
errstack_t *dun_index_fix_headers(dun_index_t *index, log_t *log, const array_t *noted) {
    const uint64_t count = array_get_length(noted);
    if (count == 0) return nullptr;
    trm_progress_t *progress = dun_progress_create(log, "Fixing cycle headers", count, index->progress_parent);
    dun_progress_start(progress);
    errstack_t *error = nullptr;
    const bool report = dun_index_is_complete(index);
    // Filled during the loop and placed after it: while the loop runs it holds a cycle, and the
    // cycle that should receive an entry may itself still have a wrong header.
    std::vector<std::pair<uint64_t, uint32_t>> foreign;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        const uint32_t n = *static_cast<const uint32_t *>(array_get_element(noted, i));
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_cycle(index, n, &lock);
        dun_cycle_t *cycle = nullptr;
        error = dun_index_take_cycle(index, log, &lock, &cycle);
        if (error == nullptr) {
            trm_mutex_lock(index->mutex);
            const uint32_t bits = dun_index_tree_get_mask_bits(index->tree, n);
            const uint64_t mask = dun_index_tree_get_mask(index->tree, n);
            // The tree is the authority from here on: number, mask bits and mask of the leaf
            // overwrite what the header said.
            dun_cycle_set_number(cycle, n);
            dun_cycle_set_mask_bits(cycle, bits);
            dun_cycle_set_mask(cycle, mask);
            // The scan must come before dun_index_tree_verify_cycle, which repairs the cycle
            // against its leaf and could drop the entries looked for here.
            for (uint32_t b = 0; b < dun_cycle_get_bucket_count(cycle); ++b) {
                const uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
                for (uint32_t e = 0; e < DUN_CYCLE_BUCKET_ENTRIES; ++e) {
                    const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, e);
                    const uint64_t key = dun_cycle_bucket_get_key(bucket, e);
                    // Cluster 0 marks an empty slot. An entry is foreign when its top bits differ
                    // from the cycle's mask: with 2 bits and mask 0x4000000000000000, a key whose
                    // first hex digit is 5 masks to that value and stays, while one that starts
                    // with 9 masks to 0x8000000000000000 and is collected.
                    if (cluster != 0 && dun_index_mask_apply(key, bits) != mask) foreign.emplace_back(key, cluster);
                }
            }
            // With the largest 32-bit number as the limit, no cluster lies above it, so none is
            // judged too high.
            dun_index_tree_verify_cycle(index->tree, log, cycle, report, UINT32_MAX);
            trm_mutex_unlock(index->mutex);
            error = dun_index_check_in_cycle(index, log, &lock, cycle);
        }
        dun_index_unlock(index, log, &lock);
        // A cancelled operation comes back as an error here and ends the loop between two cycles,
        // with nothing locked or checked out.
        if (error == nullptr) error = dun_progress_check_cancel(progress, i + 1);
    }
    // Foreign entries are placed only when the headers of the noted cycles have been fixed, so a
    // lock by hash meets cycles that agree with the tree.
    if (error == nullptr) error = dun_index_rehome_entries(index, log, foreign);
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    return error;
}

// Rebuilds the tree from the headers of every cycle, registering each cycle loaded.
errstack_t *dun_index_rebuild_tree(dun_index_t *index, log_t *log, uint32_t cycles) {
    DUN_LOG(log, LOG_LEVEL_WARNING, "Rebuilding index tree...");
    trm_mutex_lock(index->mutex);
    // Starts over from a tree of a single cycle; the loop then adds leaves from the headers in
    // ascending cycle number.
    dun_index_tree_build(index->tree, 1);
    trm_mutex_unlock(index->mutex);
    trm_progress_t *progress = dun_progress_create(log, "Loading index", cycles, index->progress_parent);
    dun_progress_start(progress);
    dun_cycle_t *cycle = dun_cycle_create(index->settings);
    // Kept because the repair may give a cycle another place than its header claims; the two are
    // compared once the tree is final.
    std::vector<std::pair<uint32_t, uint64_t>> headers;   // mask bits and mask of each cycle read
    headers.reserve(cycles);
    errstack_t *error = nullptr;
    for (uint32_t n = 0; n < cycles && error == nullptr; ++n) {
        error = dun_cycle_read(index->array, log, index->statistics, index->settings, cycle, n);
        if (error != nullptr) break;
        headers.emplace_back(dun_cycle_get_mask_bits(cycle), dun_cycle_get_mask(cycle));
        trm_mutex_lock(index->mutex);
        dun_index_tree_add_leaf(index->tree, n, dun_cycle_get_mask_bits(cycle), dun_cycle_get_mask(cycle),
                                dun_cycle_get_entry_count(cycle));
        trm_mutex_unlock(index->mutex);
        error = dun_index_cache_add_cycle(index->cache, dun_cycle_get_entry_count(cycle),
                                          dun_index_tree_split_threshold(index->settings, n), true, cycle);
        if (error == nullptr) error = dun_progress_check_cancel(progress, uint64_t{n} + 1);
    }
    dun_cycle_destroy(cycle);
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    // A cancelled or failed read leaves before the tree file is written, so a half-built tree does
    // not reach the disk.
    if (error != nullptr) return error;
    trm_mutex_lock(index->mutex);
    array_t *noted = dun_index_tree_repair(index->tree, log);
    // Cycles the rebuild moved (a split or merge cut short) keep their entries; their headers
    // are fixed with those of the cycles that were placed again.
    std::vector<bool> fixed(cycles, false);
    for (uint64_t i = 0; i < array_get_length(noted); ++i) {
        fixed[*static_cast<const uint32_t *>(array_get_element(noted, i))] = true;
    }
    for (uint32_t n = 0; n < cycles; ++n) {
        if (fixed[n]) continue;
        // Both fields are compared, since the mask alone is ambiguous: mask 0 with 1 bit covers
        // half of the keys, mask 0 with 2 bits a quarter.
        if (headers[n].first != dun_index_tree_get_mask_bits(index->tree, n) ||
            headers[n].second != dun_index_tree_get_mask(index->tree, n)) {
            array_append(noted, &n);
        }
    }
    // The mutex must be free from here on: dun_index_fix_headers waits for cycle locks and takes
    // the mutex again itself.
    trm_mutex_unlock(index->mutex);
    error = dun_index_write_tree(index, log, false);
    if (error == nullptr) error = dun_index_fix_headers(index, log, noted);
    array_destroy(noted);
    // The loop above has read every cycle and handed it to the cache, so a later dun_index_load
    // returns at once.
    if (error == nullptr) dun_index_set_loaded(index);
    return error;
}

// Opens the data array, the disk cache, the index cache and the tree; the tree is rebuilt from
// the cycle headers when it is missing, out of step with the array, or fails a spot check.
errstack_t *dun_index_open_cycles(dun_index_t *index, log_t *log) {
    bool created = false;
    errstack_t *error =
        dun_index_open_array(index, log, dun_index_data_name(dun_index_directory_of(index)).c_str(), &created);
    if (error != nullptr) return error;
    if (created) DUN_LOG(log, LOG_LEVEL_WARNING, "The index data array is missing or damaged. Recreating...");
    uint64_t blocks = dun_wrapper_disk_array_get_block_count(index->array);
    // One block is one cycle, and cycle numbers are 32 bits wide, so a larger count is cut to the
    // highest value that fits.
    if (blocks > UINT32_MAX) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Too many cycles found in the index.");
        blocks = UINT32_MAX;
    }
    dun_cycle_t *cycle = dun_cycle_create(index->settings);
    // An empty array gets one fresh cycle, because the code below relies on at least one: cycles -
    // 1 would wrap around at 0. If the write fails, the error keeps the later steps from running.
    if (blocks == 0) {
        error = dun_cycle_write(index->array, log, index->statistics, cycle);
        blocks = 1;
    }
    const uint32_t cycles = static_cast<uint32_t>(blocks);
    const std::string cache_path = std::string(dun_index_directory_of(index)) + "index_cache.dat";
    // From here an opening step runs only when those before it succeeded, and the first error
    // falls through to the shared clean-up at the end. The disk cache comes before the index
    // cache, which is given a pointer to it.
    if (error == nullptr) {
        error = dun_index_disk_cache_open(index->settings, index->statistics, log, cache_path.c_str(),
                                          &index->disk_cache);
    }
    if (error == nullptr) {
        error = dun_index_cache_create(&index->cache, log, index->settings, index->disk_cache, index->array,
                                       index->statistics, index->cache_mode);
    }
    bool read = false;
    if (error == nullptr) error = dun_index_tree_read(index->tree, log, &read);
    bool rebuild = !read;
    if (error == nullptr && read) {
        const uint32_t tree_cycles = dun_index_tree_get_count(index->tree);
        if (tree_cycles != cycles) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Index data array (%u cycles) and index tree (%u cycles) are out of sync.",
                    cycles, tree_cycles);
            rebuild = true;
        }
    }
    if (error == nullptr && !rebuild) {
        bool agrees = true;
        // Two samples are read instead of the whole index: with 100 cycles they are 50 and 99,
        // with 1 or 2 cycles just the last. The second is skipped when the first already
        // disagrees.
        if (cycles > 2) error = dun_index_spot_check(index, log, cycle, cycles / 2, &agrees);
        if (error == nullptr && agrees) error = dun_index_spot_check(index, log, cycle, cycles - 1, &agrees);
        rebuild = !agrees;
    }
    dun_cycle_destroy(cycle);
    if (error == nullptr && rebuild) {
        error = dun_index_rebuild_tree(index, log, cycles);
    } else if (error == nullptr) {
        // The tree is believed here, so entries are registered with its counts and thresholds but
        // without cycle content (false and null); dun_index_load reads the cycles later.
        for (uint32_t n = 0; n < cycles && error == nullptr; ++n) {
            error = dun_index_cache_add_cycle(index->cache, dun_index_tree_get_entries(index->tree, n),
                                              dun_index_tree_get_threshold(index->tree, n), false, nullptr);
        }
    }
    if (error == nullptr) return nullptr;
    // Torn down in reverse order of opening, as the index cache was given the disk cache and the
    // array. The pointers are set to null so that a later close does not repeat the work, and
    // es_keep_first lets the caller see the cause rather than a failure that followed from it.
    if (index->cache != nullptr) dun_index_cache_destroy(index->cache);
    index->cache = nullptr;
    error = es_keep_first(error, dun_index_disk_cache_destroy(index->disk_cache, log));
    index->disk_cache = nullptr;
    dun_index_close_array(index, log, &error);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Helpers shared by the index's files

void dun_index_check(const dun_index_t *index) {
    // Null is ruled out before the guards are read. A guard at each end of the object catches a
    // pointer to something else as well as memory overwritten from either side.
    TRM_ASSERT(index != nullptr, "Index is null.");
    TRM_ASSERT(index->head_guard == DUN_INDEX_GUARD_HEAD, "Index mag1.");
    TRM_ASSERT(index->tail_guard == DUN_INDEX_GUARD_TAIL, "Index mag2.");
}

uint64_t dun_index_cycle_size(const dun_index_t *index) { return dun_index_cycle_byte_size(index->settings); }

// Joined without a separator, so the directory must end in one: "index/" gives "index/index_data".
std::string dun_index_data_name(const char *directory) { return std::string(directory) + "index_data"; }

std::string dun_index_reorder_name(const char *directory) { return dun_index_data_name(directory) + "_reorder"; }

const char *dun_index_affinity(const dun_settings_t *settings) {
    return dun_settings_get_integer(settings, DUN_SETTING_FileAffinities) != 0 ? "DUIX" : nullptr;
}

errstack_t *dun_index_open_array(dun_index_t *index, log_t *log, const char *name, bool *created) {
    const dun_settings_t *settings = index->settings;
    errstack_t *error = dun_wrapper_disk_array_open(
        index->statistics, log, &index->array, dun_index_affinity(settings), name, ".dat", dun_index_file_count(settings),
        dun_index_cycles_per_run(settings), static_cast<uint32_t>(dun_index_cycle_size(index)),
        static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileGrowth)),
        dun_settings_get_integer(settings, DUN_SETTING_DirectIO) != 0, created);
    if (error != nullptr) {
        // Left null so that dun_index_close_array skips the array.
        index->array = nullptr;
        return error;
    }
    index->view = dun_wrapper_buffered_disk_array_create(index->statistics, log, index->array, 0, 0);
    // On a reopen the cache still refers to the previous array and must be switched over; during
    // the first open there is no cache yet, and it gets the array when it is created.
    if (index->cache != nullptr) dun_index_cache_set_array(index->cache, index->array);
    return nullptr;
}

void dun_index_close_array(dun_index_t *index, log_t *log, errstack_t **first) {
    // The view is built on the array and so goes first. Both pointers end up null, which makes a
    // second call do nothing, and an error already in *first is kept over one from the close.
    if (index->view != nullptr) dun_wrapper_buffered_disk_array_destroy(index->statistics, log, index->view);
    index->view = nullptr;
    if (index->array != nullptr) {
        *first = es_keep_first(*first, dun_wrapper_disk_array_close(index->statistics, log, index->array));
    }
    index->array = nullptr;
}

errstack_t *dun_index_sync_directory(dun_index_t *index, log_t *log) {
    return dun_wrapper_sync_directory(index->statistics, log, 1, dun_index_directory_of(index));
}

// ---------------------------------------------------------------------------------------
// Life cycle

errstack_t *dun_index_create(dun_index_t **out, dun_statistics_t *statistics, dun_states_t *states,
                             const char *index_directory, const dun_settings_t *settings, uint32_t cache_mode) {
    *out = nullptr;
    TRM_ASSERT(index_directory != nullptr && index_directory[0] != '\0', "Directory is empty.");
    TRM_ASSERT(cache_mode <= DUN_INDEX_CACHE_EXTENDED, "Unknown mode.");
    const int64_t frequency = dun_settings_get_integer(settings, DUN_SETTING_BlockletIndexFrequency);
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. The
    // limit of 256 makes the mask, frequency - 1, at most 255, which fits its 8 bits.
    TRM_ASSERT(frequency >= 1 && frequency <= 256 && (frequency & (frequency - 1)) == 0,
               "Index frequency must be a power of 2.");
    const int64_t highest = dun_states_get(states, DUN_STATES_MAX_INDEX_FREQUENCY);
    // The states keep the widest range of frequencies used so far, with 0 for not set. If both
    // were 4 and the index is now created with 16, the highest becomes 16 and the lowest stays 4.
    if (highest == 0 || highest < frequency) dun_states_set(states, DUN_STATES_MAX_INDEX_FREQUENCY, frequency);
    const int64_t lowest = dun_states_get(states, DUN_STATES_MIN_INDEX_FREQUENCY);
    if (lowest == 0 || lowest > frequency) dun_states_set(states, DUN_STATES_MIN_INDEX_FREQUENCY, frequency);

    trm_mutex_t *mutex = nullptr;
    trm_mutex_t *bucket_mutex = nullptr;
    // The mutexes are made first because they can fail; at this point there is no index object to
    // take apart.
    errstack_t *error = dun_wrapper_mutex_create(nullptr, &mutex, TRM_MUTEX_LEVEL_ANY, "index object mutex");
    if (error == nullptr) {
        error = dun_wrapper_mutex_create(nullptr, &bucket_mutex, TRM_MUTEX_LEVEL_ANY, "index object bucket mutex");
    }
    if (error != nullptr) {
        if (mutex != nullptr) trm_mutex_destroy(mutex);
        return error;
    }
    auto *index = static_cast<dun_index_t *>(trm_mem_alloc(sizeof(dun_index_t)));
    // Zeroing makes the array, view and cache pointers null, which the open and close code tests.
    // It must precede the placement news below, or it would overwrite the atomics they construct.
    memset(static_cast<void *>(index), 0, sizeof *index);
    new (&index->loaded) std::atomic<bool>(false);
    new (&index->heap_buckets) std::atomic<uint64_t>(0);
    index->head_guard = DUN_INDEX_GUARD_HEAD;
    index->mutex = mutex;
    index->statistics = statistics;
    index->states = states;
    index->settings = settings;
    index->directory = rope_create(index_directory);
    index->cache_mode = cache_mode;
    index->tree = dun_index_tree_create(statistics, settings, index_directory);
    trm_random_initialise(&index->random, 42);
    // Frequency 8 gives mask 7: a key is sampled when its bits 32 to 34 are 0, one in eight on
    // average. Frequency 1 gives mask 0, and then no key is left out.
    index->frequency_mask = static_cast<uint8_t>(frequency - 1);
    const uint64_t region = uint64_t{DUN_INDEX_BUCKET_FRAMES} * DUN_CYCLE_BUCKET_SIZE;
    index->bucket_region = mem_aligned_alloc(region, DUN_CYCLE_BUCKET_SIZE);
    index->bucket_slab = mem_slab_create(index->bucket_region, region, DUN_CYCLE_BUCKET_SIZE);
    index->bucket_mutex = bucket_mutex;
    index->tail_guard = DUN_INDEX_GUARD_TAIL;
    *out = index;
    return nullptr;
}

errstack_t *dun_index_create_files(dun_statistics_t *statistics, log_t *log, const dun_settings_t *settings,
                                   const char *index_directory, uint64_t size, bool count) {
    const uint64_t cycle_size = dun_index_cycle_byte_size(settings);
    TRM_ASSERT(size % cycle_size == 0, "Index size is not a multiple of cycle size.");
    const uint64_t n = size / cycle_size;
    TRM_ASSERT(n >= 1 && n <= UINT32_MAX, "Index size is out of range.");
    // The cycles must fill whole rounds over the files. With 4 files and 8 cycles per run a round
    // is 32 cycles: 64 is accepted, 40 is an error. The check comes before the tree is created, so
    // this return has nothing to free.
    const uint64_t stripe = uint64_t{dun_index_file_count(settings)} * dun_index_cycles_per_run(settings);
    if (n % stripe != 0) return es_create(DUN_ERROR_STORE_FILE, "Can not create an unbalanced index.");
    dun_index_tree_t *tree = dun_index_tree_create(statistics, settings, index_directory);
    dun_index_tree_build(tree, static_cast<uint32_t>(n));
    trm_progress_t *progress = nullptr;
    if (n >= 2) {
        char text[MISC_TEXT_SIZE];
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Creating an index of size %s...", misc_size_text(n * cycle_size, text));
        progress = dun_progress_create(log, "Building index", n, nullptr);
        dun_progress_start(progress);
    }
    const std::string name = dun_index_data_name(index_directory);
    uint64_t created = 0;
    errstack_t *error = dun_wrapper_disk_array_create(statistics, log, dun_index_affinity(settings), name.c_str(), ".dat",
                                                      dun_index_file_count(settings), dun_index_cycles_per_run(settings),
                                                      static_cast<uint32_t>(cycle_size), n, &created);
    dun_statistics_add(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(created));
    trm_disk_array_t *array = nullptr;
    bool opened = false;
    if (error == nullptr) {
        error = dun_wrapper_disk_array_open(statistics, log, &array, dun_index_affinity(settings), name.c_str(), ".dat",
                                            dun_index_file_count(settings), dun_index_cycles_per_run(settings),
                                            static_cast<uint32_t>(cycle_size),
                                            static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexFileGrowth)),
                                            dun_settings_get_integer(settings, DUN_SETTING_DirectIO) != 0, &opened);
    }
    if (error == nullptr) {
        trm_buffered_disk_array_t *view = dun_wrapper_buffered_disk_array_create(
            statistics, log, array, 0,
            static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize)));
        // Whole cycles per write, at least one and at most n. A cycle larger than
        // kIndexCreateBatchBytes divides to 0, which the max raises to 1.
        const uint64_t batch = std::min<uint64_t>(n, std::max<uint64_t>(1, kIndexCreateBatchBytes / cycle_size));
        dun_cycle_buffer_t *buffer = nullptr;
        error = dun_cycle_buffer_create(log, "5B3E0D71", settings, batch, &buffer);
        uint64_t filled = 0;
        uint32_t first = 0;
        for (uint64_t i = 0; i < n && error == nullptr; ++i) {
            // The tree built above gives cycle i its header, so array and tree file agree from the
            // start.
            dun_index_tree_init_cycle(tree, dun_cycle_buffer_get(buffer, filled), static_cast<uint32_t>(i));
            if (++filled < batch) continue;
            // Writes whenever the batch is full, then reuses the buffer. With n = 40 and a batch
            // of 16, cycles 0-15 and 16-31 go out here and the remaining 8 after the loop, from
            // first = 32.
            error = dun_cycle_buffer_write(view, log, statistics, buffer, first, static_cast<uint32_t>(filled));
            first += static_cast<uint32_t>(filled);
            filled = 0;
            if (error == nullptr && progress != nullptr) error = dun_progress_check_cancel(progress, first);
        }
        if (error == nullptr && filled != 0) {
            error = dun_cycle_buffer_write(view, log, statistics, buffer, first, static_cast<uint32_t>(filled));
        }
        // The array is complete on disk before the tree file that describes it exists.
        if (error == nullptr) error = dun_wrapper_disk_array_sync(statistics, log, array);
        if (buffer != nullptr) dun_cycle_buffer_destroy(buffer);
        dun_wrapper_buffered_disk_array_destroy(statistics, log, view);
        error = es_keep_first(error, dun_wrapper_disk_array_close(statistics, log, array));
    }
    if (progress != nullptr) {
        dun_progress_finish(progress, error);
        dun_progress_destroy(progress);
    }
    if (error == nullptr) error = dun_index_tree_write(tree, log, count);
    dun_index_tree_destroy(tree);
    // The new files' names must last: a saved index whose array a power cut unnamed is lost.
    if (error == nullptr && dun_index_file_count(settings) > 1) {
        // With several files the array's name is a directory that holds them, so it is synced as
        // well as its parent.
        error = dun_wrapper_sync_directory(statistics, log, 1, name.c_str());
    }
    if (error == nullptr) error = dun_wrapper_sync_directory(statistics, log, 1, index_directory);
    return error;
}

errstack_t *dun_index_open(dun_index_t *index, log_t *log, uint64_t size, bool *recreated,
                           trm_observe_t *progress_parent) {
    dun_index_check(index);
    *recreated = false;
    index->progress_parent = progress_parent;
    index->log = log;
    const char *directory = dun_index_directory_of(index);
    bool exists = false;
    errstack_t *error = dun_wrapper_directory_exists(index->statistics, log, directory, &exists);
    if (error != nullptr) return error;
    if (!exists) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index directory is missing. Recreating...");
        error = dun_wrapper_file_open(index->statistics, log, 1, directory, strlen(directory), FT_DIRECTORY);
        if (error != nullptr) {
            es_push(error, "Error creating directory \"%s\".", directory);
            return error;
        }
    }
    // From here exists refers to the data array and no longer to the directory. It may be true
    // through a twin that was just renamed.
    if ((error = dun_index_check_data_files(index, log, &exists)) != nullptr) return error;
    if (!exists) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Recreating index data array...");
        // The state described the array that is gone; the new cycles have not been sifted.
        dun_states_set(index->states, DUN_STATES_HAS_SIFTED_INDEX, 0);
        error = dun_index_create_files(index->statistics, log, index->settings, directory, size, false);
        if (error != nullptr) return error;
        *recreated = true;
    }
    if ((error = dun_index_open_cycles(index, log)) != nullptr) return error;

    const int64_t minimum = dun_settings_get_integer(index->settings, DUN_SETTING_IndexMinSize);
    const int64_t maximum = dun_settings_get_integer(index->settings, DUN_SETTING_IndexMaxSize);
    // The settings are signed and are cast to unsigned below, where a negative value would turn
    // into a huge size.
    TRM_ASSERT(minimum >= 0 && maximum >= 0, "Index setting sizes negative.");
    TRM_ASSERT(maximum == 0 || maximum >= minimum, "Maximum index size is less than minimum size.");
    const uint64_t current = dun_index_get_size(index);
    // The limits are applied once the index is open, as the resize works on it. A maximum of 0
    // means no upper limit, and a size between the two is left as it is.
    if (current < static_cast<uint64_t>(minimum)) {
        error = dun_index_resize(index, log, static_cast<uint64_t>(minimum));
    } else if (maximum != 0 && current > static_cast<uint64_t>(maximum)) {
        error = dun_index_resize(index, log, static_cast<uint64_t>(maximum));
    }
    if (error != nullptr) return error;
    // Loading in the background is the pool's choice; the open otherwise ends loaded.
    if (dun_settings_get_integer(index->settings, DUN_SETTING_IndexLoadBackground) != 0) return nullptr;
    // Loading comes after a resize, so it works on the final set of cycles.
    return dun_index_load(index, log, progress_parent, index->settings);
}
