// The repair of a BLOB sub-tree: the repair object over the strand system's repair, the record
// callback that turns each header record found in the heap back into an index element, and the
// work-queue job "BTR" that the BLOB tree's corruption handler queues.
#include "dunmere/lib/dun_blob_tree_repair.h"

#include <stdio.h>
#include <string.h>

#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_space.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_strand.h"

// Rebuilds the index of a damaged BLOB sub-tree from the header records in its heap, as a job that
// several work-queue threads may step at once. Queueing creates the job with its repair object;
// each step then acts on the job's state: start restores files and begins the scan, batches feed
// records to the callback, and finish reopens the sub-tree. A failed start or finish is tried
// again, unless it was cancelled or, for a start, the corruption code is beyond repair. The job
// mutex guards state and runner count but is released during those calls.
struct dun_blob_bplus_repair {
    uint32_t head_guard;
    dun_blob_bplus_tree_t *sub_tree;
    // Owned. It calls dun_blob_bplus_repair_record with this object as its user pointer, so the
    // two have to live and die together.
    trm_strand_repair_t *strand_repair;
    bool running;                  // a strand-system repair was started and is not finished
    uint32_t tenure_threshold;     // BLOBTenureThreshold_
    bool counts_trusted;           // pool state 24 was 1 when the object was made
    uint64_t tag_width;
    uint32_t tail_guard;
};

// One queued repair of one sub-tree. Tree, repair object and sub-tree id stay fixed once the job
// is queued, so comparison and progress read them without the mutex; the steps change state,
// attempts and runners under it.
struct dun_blob_tree_repair {
    uint32_t head_guard;
    trm_mutex_t *mutex;            // "BLOB sub-tree 0x%08X repair mutex"
    dun_blob_tree_t *tree;
    dun_blob_bplus_repair_t *repair;
    uint32_t sub_tree_id;
    uint32_t state;
    uint32_t attempts;
    // Threads inside a step at this moment. Start and finish go ahead only when it is 1, the
    // caller itself.
    uint32_t runners;
    uint32_t tail_guard;
};

namespace {

// Largest value that survives the cast to 32 bits in the batch call; one more would arrive as 0.
constexpr uint64_t kBrepMaximumBatchBlocks = 0xFFFFFFFFull;

void brep_check(const dun_blob_bplus_repair_t *repair) {
    TRM_ASSERT(repair != nullptr, "BLOB B+ tree repair is NULL.");
    TRM_ASSERT(repair->head_guard == DUN_BLOB_BPLUS_REPAIR_GUARD_HEAD, "BLOB B+ tree repair MAG1.");
    TRM_ASSERT(repair->tail_guard == DUN_BLOB_BPLUS_REPAIR_GUARD_TAIL, "BLOB B+ tree repair MAG2.");
}

void brep_job_check(const dun_blob_tree_repair_t *job) {
    TRM_ASSERT(job != nullptr, "BLOB tree repair is NULL.");
    TRM_ASSERT(job->head_guard == DUN_BLOB_TREE_REPAIR_GUARD_HEAD, "BLOB tree repair tree MAG1.");
    TRM_ASSERT(job->tail_guard == DUN_BLOB_TREE_REPAIR_GUARD_TAIL, "BLOB tree repair tree MAG2.");
}

// With the job mutex held.
void brep_job_check_state(const dun_blob_tree_repair_t *job) {
    TRM_ASSERT(job->state <= DUN_BLOB_TREE_REPAIR_DONE, "Invalid repair state.");
}

void brep_lock(dun_blob_bplus_tree_t *sub_tree) { mutex_shared_lock(sub_tree->mutex, MUTEX_MODE_EXCLUSIVE); }
void brep_unlock(dun_blob_bplus_tree_t *sub_tree) { mutex_shared_unlock(sub_tree->mutex, MUTEX_MODE_EXCLUSIVE); }

bool brep_is_missing_files_code(uint32_t code) {
    return code == DUN_BLOB_SUB_TREE_INDEX_NOT_OPEN || code == DUN_BLOB_SUB_TREE_INDEX_MISSING ||
           code == DUN_BLOB_SUB_TREE_DATA_MISSING || code == DUN_BLOB_SUB_TREE_DIRECTORY_MISSING ||
           code == DUN_BLOB_SUB_TREE_DATA_NOT_OPEN;
}

bool brep_is_repairable_code(uint32_t code) {
    return brep_is_missing_files_code(code) || code == DUN_BLOB_SUB_TREE_INDEX_CORRUPT ||
           code == DUN_BLOB_SUB_TREE_DATA_CORRUPT;
}

// Whether the sub-tree's corruption code is one no start can mend (as opposed to a start that
// failed for a reason that may pass).
bool brep_is_unrepairable(dun_blob_bplus_repair_t *repair) {
    // Reads the code under the sub-tree's shared lock while the caller holds the job mutex. The
    // order is therefore job mutex first, sub-tree mutex second; taking them the other way round
    // could deadlock.
    dun_blob_bplus_tree_t *sub_tree = repair->sub_tree;
    mutex_shared_lock(sub_tree->mutex, MUTEX_MODE_SHARED);
    const bool unrepairable = !brep_is_repairable_code(sub_tree->corruption_code);
    mutex_shared_unlock(sub_tree->mutex, MUTEX_MODE_SHARED);
    return unrepairable;
}

// Held. A failed start or finish step: the corruption code follows the error, which gets a
// store code (unknown ones 10000).
errstack_t *brep_fail(dun_blob_bplus_tree_t *sub_tree, errstack_t *error, log_t *log) {
    // The corruption code has to be updated from the raw error: mapping may replace 301 or 311,
    // which the update looks for.
    dun_blob_bplus_tree_update_corruption(sub_tree, error, log);
    return dun_blob_bplus_tree_map_error(error, true);
}

// Held, for the missing-files codes. Brings the directory and the heap back; *reattached when a
// directory that had gone came back whole and its files were opened again (nothing to rebuild).
errstack_t *brep_restore_files(dun_blob_bplus_repair_t *repair, uint32_t code, log_t *log, bool *reattached) {
    // The directories come first, because the heap and the index live inside them. With a missing
    // index the caller then rebuilds; with a missing directory the files are also checked and
    // reopened, which can spare the scan.
    dun_blob_bplus_tree_t *sub_tree = repair->sub_tree;
    *reattached = false;
    if (code == DUN_BLOB_SUB_TREE_DATA_MISSING || code == DUN_BLOB_SUB_TREE_DIRECTORY_MISSING) {
        // Files whose data or directory has gone may still be held open, and those handles must
        // not be mixed with the restored files. A failing close is only logged, as there may be
        // nothing left to close properly.
        if (errstack_t *closed = trm_strand_system_close_files(sub_tree->strand_system, log)) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X files did not close cleanly. %s", sub_tree->id,
                    dun_blob_bplus_error_text(closed));
            es_destroy(closed);
        }
    }
    if (errstack_t *error = dun_blob_bplus_tree_recover_directories(sub_tree, log)) {
        return error;
    }
    bool created = false;
    if (errstack_t *error = dun_blob_bplus_tree_ensure_data(sub_tree, log, &created)) {
        return error;
    }
    if (created) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "BLOB sub-tree 0x%08X data reported missing and recreated. Create new index.", sub_tree->id);
    } else {
        bool exists = true;
        if (errstack_t *error = trm_strand_system_index_exists(rope_get_data(sub_tree->directory), "blob",
                                                               sub_tree->index_io, log, &exists)) {
            return error;
        }
        if (!exists) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index reported missing, rebuilding.", sub_tree->id);
        }
    }
    if (code != DUN_BLOB_SUB_TREE_DIRECTORY_MISSING) {
        return nullptr;
    }
    errstack_t *error = dun_blob_bplus_tree_check_directory_files(sub_tree, log);
    if (error == nullptr) {
        error = dun_blob_bplus_tree_reattach(sub_tree, log);
    }
    if (error == nullptr) {
        *reattached = true;
        return nullptr;
    }
    // The files did not all come back: rebuild what is there.
    dun_blob_bplus_tree_update_corruption(sub_tree, error, log);
    // Returning success with *reattached false is what makes start go on to the rebuild. The code
    // just updated serves a later attempt, since this one works from the value passed in.
    es_destroy(error);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The repair object

void dun_blob_bplus_tree_update_corruption(dun_blob_bplus_tree_t *sub_tree, errstack_t *error, log_t *log) {
    TRM_ASSERT(error != nullptr, "Error stack is NULL.");
    const uint32_t before = sub_tree->corruption_code;
    // 301 and 311 become the data-corrupt code, 331 to 333 are stored as they are, and other
    // errors leave the code alone. A sub-tree that fails with 333 is therefore at 333 for the next
    // start. The error stays the caller's to destroy.
    switch (es_get_code(error)) {
    case 301:
    case 311: sub_tree->corruption_code = DUN_BLOB_SUB_TREE_DATA_CORRUPT; break;
    case 331:
    case 332:
    case 333: sub_tree->corruption_code = static_cast<uint32_t>(es_get_code(error)); break;
    default: break;
    }
    if (sub_tree->corruption_code != before) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X corruption code changed from %u to %u.", sub_tree->id,
                before, sub_tree->corruption_code);
    }
}

dun_blob_bplus_repair_t *dun_blob_bplus_repair_create(dun_blob_bplus_tree_t *sub_tree) {
    dun_blob_bplus_tree_assert_files_open(sub_tree, "Internal reference #240694AB");
    const int64_t threshold = dun_settings_get_integer(sub_tree->settings, DUN_SETTING_BLOBTenureThreshold_);
    // The threshold has to fit the 32-bit count written into headers. At 0, BLOBs given it as
    // their reference count would look deleted to the next repair.
    TRM_ASSERT(threshold > 0 && threshold <= 0xFFFFFFFF, "Invalid BLOB tenure threshold.");
    auto *repair = static_cast<dun_blob_bplus_repair_t *>(trm_mem_alloc(sizeof(dun_blob_bplus_repair_t)));
    memset(repair, 0, sizeof *repair);
    repair->head_guard = DUN_BLOB_BPLUS_REPAIR_GUARD_HEAD;
    repair->sub_tree = sub_tree;
    repair->tenure_threshold = static_cast<uint32_t>(threshold);
    // Read once here, so all records of this repair are treated alike even if the pool state
    // changes during the scan.
    repair->counts_trusted = dun_states_get(sub_tree->states, DUN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
    repair->tag_width = sub_tree->tag_width;
    repair->running = false;
    repair->tail_guard = DUN_BLOB_BPLUS_REPAIR_GUARD_TAIL;
    mutex_shared_lock(sub_tree->mutex, MUTEX_MODE_SHARED);
    repair->strand_repair = dun_blob_bplus_tree_make_strand_repair(sub_tree, dun_blob_bplus_repair_record, repair);
    mutex_shared_unlock(sub_tree->mutex, MUTEX_MODE_SHARED);
    return repair;
}

// Chooses from the corruption code how the sub-tree can come back: files restored first, a heap
// scan at once, or refusal. The exclusive lock is held throughout. Success does not imply a
// running scan; batch and finish look at `running` for that.
errstack_t *dun_blob_bplus_repair_start(dun_blob_bplus_repair_t *repair, log_t *log) {
    brep_check(repair);
    dun_blob_bplus_tree_t *sub_tree = repair->sub_tree;
    dun_blob_bplus_tree_assert_files_open(sub_tree, "Repair start.");
    brep_lock(sub_tree);
    const uint32_t code = sub_tree->corruption_code;
    if (code == DUN_BLOB_SUB_TREE_DATA_NOT_OPEN || code == DUN_BLOB_SUB_TREE_INDEX_NOT_OPEN) {
        TRM_ASSERT(!trm_strand_system_is_open(sub_tree->strand_system), "Index and data should not both be open %u.",
                   code);
    }
    DUN_LOG(log, LOG_LEVEL_WARNING, "Repairing BLOB sub-tree 0x%08X with error code %u. This may take a while.",
            sub_tree->id, code);
    repair->running = false;
    errstack_t *error = nullptr;
    bool rebuild = true;
    if (brep_is_missing_files_code(code)) {
        bool reattached = false;
        error = brep_restore_files(repair, code, log, &reattached);
        // An error ends the start, reattached files need no scan, and otherwise the index is
        // rebuilt. After a reattachment, start returns success with `running` false, the next
        // batch reports completion at once, and finish skips the strand repair and goes straight
        // to opening the sub-tree.
        rebuild = error == nullptr && !reattached;
    } else if (!brep_is_repairable_code(code)) {
        error = es_create(DUN_ERROR_TAG_ARGUMENT,
                          "BLOB sub-tree 0x%08X repair failed. Error code %u is not repairable.",
                          sub_tree->id, code);
        rebuild = false;
    }
    if (rebuild) {
        error = trm_strand_repair_start(repair->strand_repair, sub_tree->verify_option != 0, log);
        if (error == nullptr) {
            repair->running = true;
            // Done once the scan has begun, so a start that fails does not touch the pool state.
            // The callback now writes the threshold over each BLOB reference count it recovers:
            // with a threshold of, say, 200, a stored 3 becomes 200, while the blocklet count is
            // kept.
            if (!repair->counts_trusted) {
                dun_states_set(sub_tree->states, DUN_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
                DUN_LOG(log, LOG_LEVEL_WARNING,
                        "BLOB reference counts not trusted during BLOB tree rebuild. Giving all BLOBs tenure.");
            }
        }
    }
    if (error != nullptr) {
        error = brep_fail(sub_tree, error, log);
        DUN_LOG(log, LOG_LEVEL_ERROR, "BLOB sub-tree 0x%08X repair failed. %s", sub_tree->id,
                dun_blob_bplus_error_text(error));
    }
    brep_unlock(sub_tree);
    return error;
}

// Runs one slice of the scan; true means the scan is complete. No sub-tree lock is taken here, so
// several runners can be in the call together, and the job's runner count keeps finish out
// meanwhile.
bool dun_blob_bplus_repair_batch(dun_blob_bplus_repair_t *repair, log_t *log, bool *busy) {
    brep_check(repair);
    TRM_ASSERT(busy != nullptr, "NULL busy flag.");
    dun_blob_bplus_tree_assert_files_open(repair->sub_tree, "Repair batch.");
    *busy = false;
    if (!repair->running) {
        return true;
    }
    const int64_t blocks = dun_settings_get_integer(repair->sub_tree->settings, DUN_SETTING_BLOBTreeRepairBatchBlocks);
    TRM_ASSERT(blocks >= 0 && static_cast<uint64_t>(blocks) <= kBrepMaximumBatchBlocks,
               "Too many batch blocks for repair.");
    return trm_strand_repair_step(repair->strand_repair, static_cast<uint32_t>(blocks), log, busy);
}

void dun_blob_bplus_repair_get_progress(dun_blob_bplus_repair_t *repair, uint64_t *done, uint64_t *remaining) {
    brep_check(repair);
    TRM_ASSERT(done != nullptr, "p_work_units_done is NULL.");
    TRM_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
    trm_strand_repair_get_progress(repair->strand_repair, done, remaining);
}

// Works in a fixed order: end the strand repair, open, flush, and only then clear the corruption
// code. A failure at any step returns with the sub-tree still out of service, ready for another
// start.
errstack_t *dun_blob_bplus_repair_finish(dun_blob_bplus_repair_t *repair, log_t *log) {
    brep_check(repair);
    dun_blob_bplus_tree_t *sub_tree = repair->sub_tree;
    dun_blob_bplus_tree_assert_files_open(sub_tree, "Repair finish.");
    brep_lock(sub_tree);
    dun_blob_bplus_tree_clear_verified(sub_tree);
    errstack_t *error = nullptr;
    if (repair->running) {
        error = trm_strand_repair_finish(repair->strand_repair, log);
        // Cleared on failure too: the next start sets up a fresh scan, and destroy insists on it
        // being false.
        repair->running = false;
    }
    if (error != nullptr) {
        error = brep_fail(sub_tree, error, log);
        if (es_get_code(error) == DUN_ERROR_TERMINATING) {
            DUN_LOG(log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X repair cancelled.", sub_tree->id);
            es_push(error, "BLOB sub-tree 0x%08X repair cancelled.", sub_tree->id);
        } else {
            DUN_LOG(log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X repair failed.", sub_tree->id);
        }
        // The rebuild's error is kept ahead of one from ending the operation. That call also
        // releases the exclusive lock, which is why no unlock follows here and why the success
        // path below locks again.
        return es_keep_first(error, dun_blob_bplus_tree_end_operation(sub_tree, false, false, nullptr, log));
    }
    error = dun_blob_bplus_tree_after_open(sub_tree, log);
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to open repaired BLOB sub-tree 0x%08X.", sub_tree->id);
        error = brep_fail(sub_tree, error, log);
        return es_keep_first(error, dun_blob_bplus_tree_end_operation(sub_tree, false, false, nullptr, log));
    }
    // The sub-tree is still out of service here, so a failing flush keeps it so: the corruption
    // code stays and nothing new is reported.
    if ((error = dun_blob_bplus_tree_end_operation(sub_tree, true, true, nullptr, log)) != nullptr) {
        return error;
    }
    brep_lock(sub_tree);
    sub_tree->heap_verified = true;
    sub_tree->fully_verified = true;
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X repair succeeded.", sub_tree->id);
    sub_tree->corruption_code = 0;
    sub_tree->corruption_reported = false;
    brep_unlock(sub_tree);
    return nullptr;
}

// Takes a repair that was never started, failed to start, or was finished, successfully or not. A
// scan still running would go on using the freed object through the callback's user pointer.
void dun_blob_bplus_repair_destroy(dun_blob_bplus_repair_t *repair) {
    brep_check(repair);
    TRM_ASSERT(!repair->running, "Destroying a running BLOB sub-tree repair.");
    trm_strand_repair_destroy(repair->strand_repair);
    repair->head_guard = DUN_BLOB_BPLUS_REPAIR_DEAD_HEAD;
    repair->tail_guard = DUN_BLOB_BPLUS_REPAIR_DEAD_TAIL;
    trm_mem_free(repair);
}

// Turns one header record into an index element: the tag becomes the key and the header the user
// data, both handed back through the empty blocks. With *keep false and no error the record is
// left out of the new index without failing the repair.
errstack_t *dun_blob_bplus_repair_record(void *user, bool *keep, block_t *key, block_t *user_data,
                                         const block_t *first_data, uint64_t address, bool more, log_t *log) {
    auto *repair = static_cast<dun_blob_bplus_repair_t *>(user);
    brep_check(repair);
    TRM_ASSERT(block_get_length(key) == 0, "Non-empty key block.");
    TRM_ASSERT(block_get_length(user_data) == 0, "Non-empty user data block.");
    *keep = false;
    dun_blob_bplus_tree_t *sub_tree = repair->sub_tree;
    const auto *cursor = static_cast<const uint8_t *>(block_get_address(first_data));
    dun_blob_header_t *header = nullptr;
    errstack_t *error = cursor == nullptr ? es_create(DUN_ERROR_UNCODED, "Empty header record.")
                                          : dun_blob_header_read_verified(sub_tree->settings, log, &cursor,
                                                                          block_get_length(first_data), 0, &header);
    if (error != nullptr) {
        // An unreadable header loses its BLOB, not the rebuild of every other one.
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X repair not recovering an unreadable header at address "
                "%lu. %s", sub_tree->id, static_cast<unsigned long>(address), dun_blob_bplus_error_text(error));
        es_destroy(error);
        return nullptr;
    }
    // Either count at 0 marks a BLOB whose deletion had begun; indexing it would bring it back.
    // The test comes before the counts are replaced below, or the threshold would hide a BLOB
    // reference count of 0.
    if (dun_blob_header_get_blob_reference_count(header) == 0 ||
        dun_blob_header_get_blocklet_reference_count(header) == 0) {
        // Two digits per byte for up to 64 bytes, plus the terminator: 129 characters. The last
        // byte, i = 63, puts its digits at 126 and 127 and the terminator at 128. Longer tags are
        // cut in the log only.
        char hex[2 * 64 + 1] = {};
        const uint8_t *tag = dun_blob_header_get_tag(header);
        const uint64_t width = repair->tag_width < 64 ? repair->tag_width : 64;
        for (uint64_t i = 0; i < width; ++i) snprintf(hex + 2 * i, 3, "%02X", tag[i]);
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "BLOB sub-tree 0x%08X repair not recovering partially deleted BLOB %s at address %lu.", sub_tree->id,
                hex, static_cast<unsigned long>(address));
    } else if (dun_blob_header_get_blocklet_count(header) != 0 && !more) {
        // A non-zero blocklet count promises lists after the header; without them the BLOB's
        // content could not be found. A count of 0 needs no lists, so such a BLOB is kept.
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "BLOB sub-tree 0x%08X repair not recovering a BLOB at address %lu whose blocklet lists are lost.",
                sub_tree->id, static_cast<unsigned long>(address));
    } else {
        if (!repair->counts_trusted) {
            dun_blob_header_set_reference_counts(header, repair->tenure_threshold,
                                                 dun_blob_header_get_blocklet_reference_count(header));
        }
        block_set(key, trm_mem_alloc(repair->tag_width), repair->tag_width);
        memcpy(block_get_address(key), dun_blob_header_get_tag(header), repair->tag_width);
        block_set(user_data, trm_mem_alloc(DUN_BLOB_HEADER_V3_SIZE), DUN_BLOB_HEADER_V3_SIZE);
        memset(block_get_address(user_data), 0, DUN_BLOB_HEADER_V3_SIZE);
        const uint64_t version = dun_blob_header_get_version(header);
        if (version == dun_blob_header_current_version()) {
            dun_blob_header_write(header, user_data);
            *keep = true;
        } else {
            // An older record: its fixed part is upgraded the way an old index's user data is.
            block_t *fixed = block_create_alloc(dun_blob_header_get_version_size(version));
            // Written in its own old layout first, with the counts already replaced, because the
            // upgrade works on serialised bytes. A failing upgrade leaves *keep false and returns
            // its error, unlike an unreadable header, which is passed over.
            dun_blob_header_write(header, fixed);
            error = dun_blob_header_reserialise(fixed, user_data, log);
            block_destroy(fixed);
            *keep = error == nullptr;
        }
    }
    dun_blob_header_destroy(header);
    return error;
}

// ---------------------------------------------------------------------------------------
// The repair job

namespace {

// The repair goes before the count falls, so whoever sees no outstanding repairs can rely on this
// one's strand repair being gone. After the decrement just the job's own memory is touched.
void brep_job_free(dun_blob_tree_repair_t *job) {
    dun_blob_bplus_repair_destroy(job->repair);
    mutex_variable_decrement(job->tree->outstanding_repairs);
    trm_mutex_destroy(job->mutex);
    job->head_guard = DUN_BLOB_TREE_REPAIR_DEAD_HEAD;
    job->tail_guard = DUN_BLOB_TREE_REPAIR_DEAD_TAIL;
    trm_mem_free(job);
}

// With the job mutex held: the state and the answer to the queue.
uint32_t brep_job_end(dun_blob_tree_repair_t *job, uint32_t state, uint32_t status) {
    // Each return of a step goes through here, so the runner count falls together with the state
    // change. The job must not be read afterwards; callers pass job->state as an argument while
    // they still hold the mutex.
    job->state = state;
    job->runners -= 1;
    trm_mutex_unlock(job->mutex);
    return status;
}

// The sub-tree's place in the tree's counts after a finish: back in service on success, and the
// epoch rises either way.
void brep_finished(dun_blob_tree_repair_t *job, bool repaired) {
    dun_blob_tree_repair_ended(job->tree, job->sub_tree_id, repaired);
}

}  // namespace

void dun_blob_tree_queue_repair(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log) {
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, sub_tree_id);
    TRM_ASSERT(sub_tree != nullptr, "Missing BLOB sub-tree 0x%08X.", sub_tree_id);
    auto *job = static_cast<dun_blob_tree_repair_t *>(trm_mem_alloc(sizeof(dun_blob_tree_repair_t)));
    memset(job, 0, sizeof *job);
    job->head_guard = DUN_BLOB_TREE_REPAIR_GUARD_HEAD;
    job->mutex = trm_mutex_create_formatted(TRM_MUTEX_LEVEL_ANY, "BLOB sub-tree 0x%08X repair mutex", sub_tree_id);
    TRM_ASSERT(job->mutex != nullptr, "BLOB tree repair mutex creation.");
    job->tree = tree;
    job->repair = dun_blob_bplus_repair_create(sub_tree);
    job->sub_tree_id = sub_tree_id;
    job->state = DUN_BLOB_TREE_REPAIR_NOT_STARTED;
    job->tail_guard = DUN_BLOB_TREE_REPAIR_GUARD_TAIL;
    // Both counts rise before the job is offered to the queue, which may drop and free it within
    // the call. Freeing lowers the outstanding count again; the total is not lowered.
    mutex_variable_increment(tree->total_repairs);
    mutex_variable_increment(tree->outstanding_repairs);
    char description[64];
    snprintf(description, sizeof description, "BLOB sub-tree 0x%08X Repair", sub_tree_id);
    // A duplicate is finished inside the call: `job` may be gone when it returns.
    const uint64_t number = dun_work_queue_add_custom(
        tree->work_queue, "BTR", description, DUN_WORK_PRIORITY_HIGH, job, dun_blob_tree_repair_step,
        dun_blob_tree_repair_compare, dun_blob_space_empty_callback, dun_blob_tree_repair_progress,
        dun_blob_tree_repair_destroy, 1, log);
    if (number == 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to register repair job for BLOB sub-tree 0x%08X", sub_tree_id);
        job->state = DUN_BLOB_TREE_REPAIR_DONE;
        dun_blob_tree_repair_destroy(job, log);
        return;
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB tree registered repair job %lu for sub-tree 0x%08X.",
            static_cast<unsigned long>(number), sub_tree_id);
}

// The status tells the queue what comes next: continue for another turn, would-block when other
// runners must get on first, completed when the job has ended. Each case is entered with the job
// mutex held.
uint32_t dun_blob_tree_repair_step(void *user, log_t *log) {
    auto *job = static_cast<dun_blob_tree_repair_t *>(user);
    brep_job_check(job);
    dun_blob_tree_t *tree = job->tree;
    // Under the job mutex, so that the job's runners add one sub-tree between them, not one each.
    trm_mutex_lock(job->mutex);
    // Lock order: job mutex, then tree mutex. The reverse order elsewhere could deadlock with this
    // step.
    trm_mutex_lock(tree->mutex);
    // True only when no sub-tree is in service. Once one runner has added one, the next finds it
    // available and adds none; a failed creation does not stop the repair.
    const bool add = tree->may_add && tree->available == 0;
    trm_mutex_unlock(tree->mutex);
    if (add) {
        // Stores go on in a new sub-tree while this one is rebuilt.
        dun_blob_bplus_drop(dun_blob_tree_create_sub_tree(tree, log));
    }
    brep_job_check_state(job);
    job->runners += 1;
    switch (job->state) {
    case DUN_BLOB_TREE_REPAIR_NOT_STARTED:
    case DUN_BLOB_TREE_REPAIR_FINISH_FAILED: {
        // Another thread is already starting, or has not left yet. Two starts at once would both
        // set up the same strand repair.
        if (job->runners > 1) {
            return brep_job_end(job, job->state, DUN_WORK_STATUS_WOULD_BLOCK);
        }
        job->attempts += 1;
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Repairing BLOB sub-tree 0x%08X. Attempt %u with %li work queue threads.",
                job->sub_tree_id, job->attempts,
                static_cast<long>(dun_settings_get_integer(tree->settings, DUN_SETTING_WorkQueueThreadCount)));
        // Checked before each attempt, retries included, so a repair that keeps failing cannot
        // hold up a shutdown by starting over. Ending here leaves the sub-tree out of service.
        if (errstack_t *terminating = sysop_check_terminate()) {
            DUN_LOG(log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X repair cancelled. %s", job->sub_tree_id,
                    dun_blob_bplus_error_text(terminating));
            es_destroy(terminating);
            return brep_job_end(job, DUN_BLOB_TREE_REPAIR_DONE, DUN_WORK_STATUS_COMPLETED);
        }
        trm_mutex_unlock(job->mutex);
        errstack_t *error = dun_blob_bplus_repair_start(job->repair, log);
        trm_mutex_lock(job->mutex);
        if (error == nullptr) {
            return brep_job_end(job, DUN_BLOB_TREE_REPAIR_SCANNING, DUN_WORK_STATUS_CONTINUE);
        }
        const int32_t code = es_get_code(error);
        es_destroy(error);
        // Cancelled, or a corruption code no start can mend: retrying would never end, and the
        // queue's termination waits for this job.
        if (code == DUN_ERROR_TERMINATING || (code == DUN_ERROR_TAG_ARGUMENT && brep_is_unrepairable(job->repair))) {
            return brep_job_end(job, DUN_BLOB_TREE_REPAIR_DONE, DUN_WORK_STATUS_COMPLETED);
        }
        return brep_job_end(job, job->state, DUN_WORK_STATUS_CONTINUE);
    }
    case DUN_BLOB_TREE_REPAIR_SCANNING: {
        trm_mutex_unlock(job->mutex);
        bool busy = false;
        const bool complete = dun_blob_bplus_repair_batch(job->repair, log, &busy);
        trm_mutex_lock(job->mutex);
        // Another runner may have completed the scan during this batch. This thread then leaves
        // the state alone and just lowers the runner count, which finish is waiting for.
        if (busy || job->state != DUN_BLOB_TREE_REPAIR_SCANNING) {
            return brep_job_end(job, job->state, DUN_WORK_STATUS_WOULD_BLOCK);
        }
        return brep_job_end(job, complete ? DUN_BLOB_TREE_REPAIR_SCAN_COMPLETE : job->state, DUN_WORK_STATUS_CONTINUE);
    }
    case DUN_BLOB_TREE_REPAIR_SCAN_COMPLETE: {
        // Finish waits for the last batch to return. If A completes the scan while B is still
        // inside one, A's next turn counts 2 runners and turns back; after B leaves, the next turn
        // counts 1 and goes on.
        if (job->runners > 1) {
            return brep_job_end(job, job->state, DUN_WORK_STATUS_WOULD_BLOCK);
        }
        trm_mutex_unlock(job->mutex);
        errstack_t *error = dun_blob_bplus_repair_finish(job->repair, log);
        brep_finished(job, error == nullptr);
        trm_mutex_lock(job->mutex);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Finalised BLOB sub-tree 0x%08X repair on attempt %u.", job->sub_tree_id,
                job->attempts);
        if (error == nullptr) {
            return brep_job_end(job, DUN_BLOB_TREE_REPAIR_DONE, DUN_WORK_STATUS_COMPLETED);
        }
        const int32_t code = es_get_code(error);
        es_destroy(error);
        if (code == DUN_ERROR_TERMINATING) {
            return brep_job_end(job, DUN_BLOB_TREE_REPAIR_DONE, DUN_WORK_STATUS_COMPLETED);
        }
        // Finish has already cleared `running`, so the next turn can start from the beginning as a
        // new attempt.
        return brep_job_end(job, DUN_BLOB_TREE_REPAIR_FINISH_FAILED, DUN_WORK_STATUS_CONTINUE);
    }
    default: return brep_job_end(job, job->state, DUN_WORK_STATUS_COMPLETED);
    }
}

// Orders jobs by sub-tree, so two repairs of the same one compare equal and count as duplicates.
// Comparing instead of subtracting keeps unsigned ids right: 0 minus 0xFFFFFFFF would give 1, the
// wrong sign.
int dun_blob_tree_repair_compare(void *existing, void *incoming) {
    const auto *a = static_cast<const dun_blob_tree_repair_t *>(existing);
    const auto *b = static_cast<const dun_blob_tree_repair_t *>(incoming);
    brep_job_check(a);
    brep_job_check(b);
    return a->sub_tree_id < b->sub_tree_id ? -1 : a->sub_tree_id > b->sub_tree_id ? 1 : 0;
}

void dun_blob_tree_repair_progress(void *user, uint64_t *done, uint64_t *remaining) {
    auto *job = static_cast<dun_blob_tree_repair_t *>(user);
    brep_job_check(job);
    dun_blob_bplus_repair_get_progress(job->repair, done, remaining);
}

void dun_blob_tree_repair_destroy(void *user, log_t *log) {
    auto *job = static_cast<dun_blob_tree_repair_t *>(user);
    brep_job_check(job);
    brep_job_check_state(job);
    // A duplicate the queue dropped never ran: nothing of it was started, so it goes like a
    // finished one. Any other unfinished job is a program error.
    const bool never_ran = job->state == DUN_BLOB_TREE_REPAIR_NOT_STARTED && job->attempts == 0 && job->runners == 0;
    TRM_ASSERT(job->state == DUN_BLOB_TREE_REPAIR_DONE || never_ran, "Destroying an incomplete repair job.");
    if (never_ran) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X repair job dropped before it ran.", job->sub_tree_id);
    }
    brep_job_free(job);
}

// The state can change as soon as the mutex is released, so the answer is a snapshot; only done is
// final.
uint32_t dun_blob_tree_repair_get_state(dun_blob_tree_repair_t *job) {
    brep_job_check(job);
    trm_mutex_lock(job->mutex);
    const uint32_t state = job->state;
    trm_mutex_unlock(job->mutex);
    return state;
}
