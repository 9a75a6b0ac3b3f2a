// Reading a BLOB of a local pool back as parsed blocklets.
#include "dunmere/lib/dun_retrieve_parsed.h"

#include <string.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_quarantine.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklet.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bitmap.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

// Gives a stored BLOB back in two forms, as a list of parsed blocklets and as their bytes.
// Creation finds the BLOB under a read lock; listing appends descriptions from next_list on, while
// filling queues retrieve records from next_fill on, and the two positions advance independently
// after a successful call. A fill is a start followed by a wait, with one job open at a time; the
// masked fill queues and waits within one call. Failed listings and fills share one routine, which
// may flag the BLOB and closes the object to further work unless continue_on_error is set.
struct dun_retrieve_parsed {
    uint32_t head_guard;
    dun_session_handle_t *session;
    bool started;                 // the caller started the session's operation
    // Handed unchanged to the queue with every job.
    uint64_t job_value;
    // Here it only decides whether a full-hash listing passes on the pattern of pattern blocklets.
    bool read_ahead;
    uint32_t signature;
    // The pool's compression function as it was at creation, used to interpret the flags of
    // cluster entries.
    int64_t compression;
    dun_retrieve_queue_t *queue;
    // Owned by the object and passed to every retrieve record, which lets the cluster read report
    // suspect blocklets against this BLOB.
    dun_blocklet_quarantine_t *quarantine;
    dun_blob_tag_t *tag;
    dun_blob_t *blob;
    // Set by a failure while continue_on_error is off; retrieve_parsed_live then refuses further
    // fills and listings.
    bool failed;
    // BLOB blocklet number at which the next fill starts. It moves when the data has arrived, not
    // when the job is queued.
    uint64_t next_fill;
    // BLOB blocklet number at which the next listing starts; a caller can list well ahead of what
    // it has filled.
    uint64_t next_list;
    // Working storage, reused by every fill: the BLOB record read and the job's records.
    dun_blob_blocklet_t *record;
    dun_retrieve_blocklet_t *records;
    uint64_t records_capacity;
    // True from a successful start until its wait. Another start, a masked fill or a destroy in
    // between trips an assertion.
    bool job_running;
    bool continue_on_error;
    uint32_t tail_guard;
};

namespace {

// The cast rests on the assertion in dun_retrieve_parsed_create that the session is a local
// handle.
dun_transaction_t *retrieve_parsed_transaction(const dun_retrieve_parsed_t *object) {
    return static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(object->session));
}

dun_parsed_blocklet_t *retrieve_parsed_array(array_t *parsed) {
    TRM_ASSERT(parsed != nullptr, "Parsed blocklet array is NULL.");
    TRM_ASSERT(array_get_element_size(parsed) == sizeof(dun_parsed_blocklet_t), "Array is wrong type.");
    return static_cast<dun_parsed_blocklet_t *>(array_get_data(parsed));
}

// The gate for calls that begin new work or move a position. Waits and plain getters use only the
// guard check, so they still work after a failure.
void retrieve_parsed_live(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    TRM_ASSERT(!object->failed, "Attempt to continue on error.");
}

// Bytes the blocklet takes up in a fill buffer. With length 1000 and compressed_length 300 it is
// 300 if the compressed flag is set and 1000 otherwise.
uint64_t retrieve_parsed_size(const dun_parsed_blocklet_t &p) {
    return (p.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0 ? p.compressed_length : p.length;
}

// The storage only grows: a count of 10 allocates 64 records, a later 65 allocates exactly 65.
// Growing frees the old block without copying it, so ask for the full count before filling in any
// record.
dun_retrieve_blocklet_t *retrieve_parsed_records(dun_retrieve_parsed_t *object, uint64_t count) {
    if (count > object->records_capacity) {
        if (object->records != nullptr) trm_mem_free(object->records);
        object->records_capacity = count < 64 ? 64 : count;
        object->records = static_cast<dun_retrieve_blocklet_t *>(
            trm_mem_alloc(object->records_capacity * sizeof(dun_retrieve_blocklet_t)));
    }
    return object->records;
}

// A failed call: code 6 marks the BLOB possibly corrupt (a failure to store the flag is
// dropped); the object takes no more work.
errstack_t *retrieve_parsed_fail(dun_retrieve_parsed_t *object, errstack_t *error, log_t *log) {
    if (es_get_code(error) == DUN_ERROR_CORRUPT) {
        if (errstack_t *stored =
                dun_retrieve_parsed_store_blob_flag(object, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true, log)) {
            es_destroy(stored);
        }
    }
    // With continue_on_error the object stays usable. Neither position has moved at this point, so
    // the caller has to set one if it wants to get past the bad blocklet.
    object->failed = !object->continue_on_error;
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(object->tag, text);
    es_push(error, "Error retrieving BLOB %s.", text);
    return error;
}

// The record of blocklet `number` as a retrieve record.
errstack_t *retrieve_parsed_make_record(dun_retrieve_parsed_t *object, uint64_t number, void *target,
                                        uint64_t length, dun_parsed_blocklet_t *parsed, log_t *log,
                                        dun_retrieve_blocklet_t *record) {
    // object->record is shared scratch space that each call overwrites. It still holds this
    // blocklet on return, which the masked fill needs for its prefix check.
    if (errstack_t *error = dun_blob_get_blocklet(object->blob, number, log, object->record)) return error;
    dun_retrieve_blocklet_set(record, dun_blob_blocklet_get_cluster(object->record),
                              dun_blob_blocklet_get_pattern(object->record),
                              dun_blob_blocklet_get_hash_key(object->record), target, length, parsed,
                              object->quarantine);
    return nullptr;
}

// Checked-out cluster kept across consecutive look-ups in one cluster.
struct RetrieveParsedLookup {
    dun_cluster_view_t *view;
    // NULL while nothing is checked out.
    dun_cluster_t *cluster = nullptr;

    // Changes cluster only when the number differs from the last one, so look-ups in 7, 7, 9, 7
    // cost three check-outs. A key that is not in the cluster is no error here: n comes back
    // negative, and callers must test it as well as the returned error.
    errstack_t *find(log_t *log, uint32_t number, uint64_t prefix, int64_t *n) {
        if (cluster == nullptr || dun_cluster_get_number(cluster) != number) {
            // The old cluster goes back before the next is fetched, so a look-up never holds two.
            if (errstack_t *error = release()) return error;
            if (errstack_t *error = dun_cluster_view_get_cluster(view, log, number, 0, &cluster)) return error;
        }
        *n = dun_cluster_find_hash_prefix(cluster, prefix);
        return nullptr;
    }
    // Does nothing when no cluster is held. There is no destructor, so a user of the struct must
    // call this on its failure paths too.
    errstack_t *release() {
        if (cluster == nullptr) return nullptr;
        errstack_t *error = dun_cluster_view_release_cluster(view, cluster, 0);
        // Cleared even if the release failed, so that the same cluster is not released twice.
        cluster = nullptr;
        return error;
    }
};

// What the cluster's entry says of a blocklet's flags.
uint32_t retrieve_parsed_entry_flags(const dun_retrieve_parsed_t *object, uint32_t entry_flags) {
    uint32_t flags = 0;
    if ((entry_flags & 0x1) != 0) flags |= DUN_RETRIEVE_PARSED_FLAG_CLUSTER_BIT;
    // Incompressible is inferred, not stored: compression was configured, yet the entry was
    // neither compressed nor marked as skipped. With compression 0 or 6 its absence proves
    // nothing, and the flag stays off.
    if (object->compression != 0 && object->compression != 6 &&
        (entry_flags & (DUN_BLOCKLET_COMPRESSED | DUN_BLOCKLET_SKIPPED_COMPRESSION)) == 0) {
        flags |= DUN_PARSED_BLOCKLET_INCOMPRESSIBLE;
    }
    return flags;
}

}  // namespace

// A guard at each end catches writes that run into the object from either side; destroy overwrites
// both, so a stale pointer is likely to be noticed as well.
void dun_retrieve_parsed_check(const dun_retrieve_parsed_t *object) {
    TRM_ASSERT(object != nullptr, "Retrieve parsed object is NULL.");
    TRM_ASSERT(object->head_guard == DUN_RETRIEVE_PARSED_GUARD_HEAD, "Retrieve parsed MAG1.");
    TRM_ASSERT(object->tail_guard == DUN_RETRIEVE_PARSED_GUARD_TAIL, "Retrieve parsed MAG2.");
}

// On success the object owns the BLOB, the quarantine, a clone of the tag and the scratch record;
// the session and the queue still belong to others. On failure the output stays NULL, and an
// operation started here has been finished again.
errstack_t *dun_retrieve_parsed_create(dun_session_handle_t *session, bool started, const dun_blob_tag_t *tag,
                                       uint64_t job_value, bool read_ahead, dun_retrieve_parsed_t **out, log_t *log) {
    TRM_ASSERT(out != nullptr, "NULL output parameter.");
    *out = nullptr;
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type.");
    auto *transaction = static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    // Refused before the operation is started, so there is nothing to undo.
    if (dun_settings_get_integer(settings, DUN_SETTING_PoolType_) == 1) {
        return dun_error_not_supported("ED88DCE4", "Retrieve is unsupported on an analysis Dunmere.");
    }
    dun_retrieve_queue_t *queue = dun_dunmere_get_retrieve_queue(pool);
    TRM_ASSERT(queue != nullptr, "The pool has no retrieve queue.");
    // An operation the caller has already started is used as it is. The object remembers which
    // case applied, and destroy finishes only an operation begun here.
    if (!started) {
        if (errstack_t *error = dun_session_handle_operation_start(session, log, "Retrieve", 0, 0, 0)) return error;
    }
    dun_blob_t *blob = nullptr;
    bool maybe_better = false;
    errstack_t *error = dun_blob_tree_find_blob(dun_dunmere_get_blob_tree(pool), dun_blob_tag_get_data(tag),
                                                DUN_BLOB_LOCK_READ, true, DUN_BLOB_TREE_COMPLETE, log,
                                                &maybe_better, &blob);
    // The look-up can return no error and still no BLOB; making that an error here lets the
    // clean-up below handle both cases.
    if (error == nullptr && blob == nullptr) {
        error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "BLOB not found.");
        dun_error_add_blob_not_found(error, tag);
    }
    dun_blocklet_quarantine_t *quarantine = nullptr;
    if (error == nullptr) error = dun_blocklet_quarantine_create(pool, blob, log, &quarantine);
    // Creating the quarantine is the last step that can fail, so at most the BLOB and the
    // operation need undoing.
    if (error != nullptr) {
        if (blob != nullptr) dun_blob_destroy(blob);
        if (!started) dun_session_handle_operation_finish(session);
        return error;
    }
    auto *object = static_cast<dun_retrieve_parsed_t *>(trm_mem_alloc(sizeof(dun_retrieve_parsed_t)));
    // Zeroing supplies the starting state: both positions at blocklet 0, no records allocated, no
    // job running and not failed.
    memset(static_cast<void *>(object), 0, sizeof *object);
    object->head_guard = DUN_RETRIEVE_PARSED_GUARD_HEAD;
    object->session = session;
    object->started = started;
    object->job_value = job_value;
    object->read_ahead = read_ahead;
    object->signature = dun_settings_hash_function_to_algorithm(
        dun_settings_get_integer(settings, DUN_SETTING_HashFunction));
    object->compression = dun_settings_get_integer(settings, DUN_SETTING_CompressionFunction);
    object->queue = queue;
    object->quarantine = quarantine;
    object->tag = dun_blob_tag_clone(tag);
    object->blob = blob;
    object->record = dun_blob_new_blocklet(blob);
    object->tail_guard = DUN_RETRIEVE_PARSED_GUARD_TAIL;
    *out = object;
    return nullptr;
}

// Accepts NULL. A started job must have been waited for first, even if it turned out to fail.
void dun_retrieve_parsed_destroy(dun_retrieve_parsed_t *object, log_t *log) {
    if (object == nullptr) return;
    dun_retrieve_parsed_check(object);
    TRM_ASSERT(!object->job_running, "A retrieve job is still running.");
    dun_blocklet_quarantine_destroy(object->quarantine, log);
    // The scratch record was made from the BLOB, so it goes first.
    dun_blob_blocklet_destroy(object->record);
    dun_blob_destroy(object->blob);
    dun_blob_tag_destroy(object->tag);
    if (object->records != nullptr) trm_mem_free(object->records);
    if (!object->started) dun_session_handle_operation_finish(object->session);
    object->head_guard = DUN_RETRIEVE_PARSED_DEAD_HEAD;
    object->tail_guard = DUN_RETRIEVE_PARSED_DEAD_TAIL;
    trm_mem_free(object);
}

// Offers the whole array to the job. The records receive pointers to its elements, so the array
// must not be resized or freed before the wait.
errstack_t *dun_retrieve_parsed_start_job(dun_retrieve_parsed_t *object, void *buffer, uint64_t size,
                                          array_t *parsed, dun_retrieve_parsed_job_t *job, log_t *log) {
    return dun_retrieve_parsed_start_job_blocklets(object, buffer, size, retrieve_parsed_array(parsed),
                                                   array_get_length(parsed), job, log);
}

// Pairs list[i] with BLOB blocklet next_fill + i by position alone, so the list must begin at
// next_fill and follow the BLOB's order. A first pass finds how many blocklets fit, a second
// builds their records.
errstack_t *dun_retrieve_parsed_start_job_blocklets(dun_retrieve_parsed_t *object, void *buffer, uint64_t size,
                                                   dun_parsed_blocklet_t *list, uint64_t available,
                                                   dun_retrieve_parsed_job_t *job, log_t *log) {
    retrieve_parsed_live(object);
    TRM_ASSERT(!object->job_running, "A retrieve job is already running.");
    uint64_t taken = 0;
    uint64_t position = 0;
    // Takes the longest run from the front that fits and stops at the first blocklet that does
    // not, even if a later one would. With size 100 and lengths 40, 50, 30 it takes two, since the
    // third would reach 120.
    while (taken < available && position + retrieve_parsed_size(list[taken]) <= size) {
        position += retrieve_parsed_size(list[taken]);
        ++taken;
    }
    TRM_ASSERT(object->next_fill + taken <= dun_blob_get_blocklet_count(object->blob), "Not enough blocklets in BLOB.");
    dun_retrieve_blocklet_t *records = retrieve_parsed_records(object, taken);
    auto *bytes = static_cast<uint8_t *>(buffer);
    position = 0;
    for (uint64_t i = 0; i < taken; ++i) {
        const uint64_t length = retrieve_parsed_size(list[i]);
        // The address is set now, but the bytes behind it are valid only after a successful wait.
        list[i].data = bytes + position;
        if (errstack_t *error = retrieve_parsed_make_record(object, object->next_fill + i, bytes + position, length,
                                                            &list[i], log, &records[i])) {
            return retrieve_parsed_fail(object, error, log);
        }
        position += length;
    }
    job->count = taken;
    // Job number 0 stands for a job with nothing queued, and the wait then returns at once without
    // asking the queue.
    job->number = taken == 0 ? 0 : dun_retrieve_queue_add(object->queue, object->session, object->job_value, records,
                                                         taken);
    // Set for an empty job too, so every successful start needs its wait. The failure return above
    // leaves it false, and no wait is due then.
    object->job_running = true;
    return nullptr;
}

errstack_t *dun_retrieve_parsed_wait_job(dun_retrieve_parsed_t *object, dun_retrieve_parsed_job_t *job,
                                         uint64_t *count, log_t *log) {
    dun_retrieve_parsed_check(object);
    TRM_ASSERT(object->job_running, "No retrieve job is running.");
    // Cleared before the outcome is known, so that an object whose job failed can still be
    // destroyed.
    object->job_running = false;
    if (count != nullptr) *count = 0;
    errstack_t *error = job->number == 0 ? nullptr : dun_retrieve_queue_wait(object->queue, job->number);
    if (error != nullptr) return retrieve_parsed_fail(object, error, log);
    // Only now is the data there: with next_fill at 10 and a job of 5, the next fill starts at 15,
    // while a failed job leaves it at 10.
    object->next_fill += job->count;
    if (count != nullptr) *count = job->count;
    return nullptr;
}

// Start and wait in one call. It may fill fewer blocklets than the array holds, so callers must go
// by count; 0 without an error means that not even the first one fitted, or that the array was
// empty.
errstack_t *dun_retrieve_parsed_fill(dun_retrieve_parsed_t *object, void *buffer, uint64_t size, array_t *parsed,
                                     uint64_t *count, log_t *log) {
    dun_retrieve_parsed_job_t job{};
    if (count != nullptr) *count = 0;
    if (errstack_t *error = dun_retrieve_parsed_start_job(object, buffer, size, parsed, &job, log)) return error;
    return dun_retrieve_parsed_wait_job(object, &job, count, log);
}

// Fills the blocklets whose mask bit is set, or all of them without a mask, packed with no gaps.
// With lengths 100, 50, 30, 20 and bits 0 and 2 set, data lands at offsets 0 and 100 and next_fill
// moves on by 4.
errstack_t *dun_retrieve_parsed_fill_masked(dun_retrieve_parsed_t *object, void *buffer, uint64_t size,
                                            array_t *parsed, uint64_t count, const bitmap_t *mask, log_t *log) {
    retrieve_parsed_live(object);
    TRM_ASSERT(!object->job_running, "A retrieve job is already running.");
    dun_parsed_blocklet_t *list = retrieve_parsed_array(parsed);
    TRM_ASSERT(count <= array_get_length(parsed), "Not enough parsed blocklets.");
    TRM_ASSERT(mask == nullptr || mask->bit_count == count, "Bitmap mask is wrong length.");
    TRM_ASSERT(object->next_fill + count <= dun_blob_get_blocklet_count(object->blob), "Not enough blocklets in BLOB.");
    const bool full_hash = dun_blob_get_flag(object->blob, DUN_BLOB_FLAG_FULL_HASH);
    RetrieveParsedLookup lookup{dun_transaction_get_cluster_view(retrieve_parsed_transaction(object))};
    dun_retrieve_blocklet_t *records = retrieve_parsed_records(object, count);
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t position = 0;
    uint64_t taken = 0;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        // A blocklet that is masked out keeps its old data pointer and flags and takes no room in
        // the buffer.
        if (mask != nullptr && !bitmap_test_bit(mask, i)) continue;
        dun_parsed_blocklet_t &p = list[i];
        // Indexed by taken, not i, because the queue is given a dense run of records.
        dun_retrieve_blocklet_t &record = records[taken];
        const uint64_t length = retrieve_parsed_size(p);
        // The caller must size the buffer for everything selected; unlike a started job, this call
        // does not stop early when space runs out.
        TRM_ASSERT(position + length <= size, "Buffer is too small for the blocklets.");
        error = retrieve_parsed_make_record(object, object->next_fill + i, bytes + position, length, &p, log, &record);
        if (error != nullptr) break;
        // Compares the caller's entry with the BLOB record just loaded, so a list that is out of
        // step with next_fill is caught before any data is queued.
        TRM_ASSERT(dun_parsed_blocklet_prefix_matches(&p, object->record),
                   "Passed parsed blocklet list does not match BLOB list.");
        // Listing a full-hash BLOB does not open clusters, so the flags known only to the cluster
        // entry are added here. Cluster 0 holds patterns and has no entry to ask.
        if (full_hash && record.cluster != 0) {
            int64_t n = -1;
            error = lookup.find(log, record.cluster, record.location_key, &n);
            if (error == nullptr && n < 0) {
                char hash[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
                dun_bytes_to_ascii(p.hash.digest, p.hash.width, hash);
                error = es_create(DUN_ERROR_CORRUPT, "Internal reference #F69DB7BE.");
                es_push(error, "Cluster %u does not contain blocklet: '%s'.", record.cluster, hash);
                es_push(error, "BLOB or blocklet data is missing or corrupt.");
            }
            // n is a usable index only when no error is set, so this must come before the entry is
            // read.
            if (error != nullptr) break;
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_blocklet_entry(lookup.cluster, static_cast<uint32_t>(n), &entry);
            p.flags |= retrieve_parsed_entry_flags(object, entry.flags);
        }
        p.data = bytes + position;
        position += length;
        ++taken;
    }
    // The last cluster is given back on the failure path too, and before the job is queued.
    error = es_keep_first(error, lookup.release());
    if (error != nullptr) return retrieve_parsed_fail(object, error, log);
    // If the mask selects nothing, no job is queued, but the position still moves.
    if (taken != 0) {
        const uint64_t job = dun_retrieve_queue_add(object->queue, object->session, object->job_value, records, taken);
        error = dun_retrieve_queue_wait(object->queue, job);
        if (error != nullptr) return retrieve_parsed_fail(object, error, log);
    }
    // Moves by count, not by taken: masked-out blocklets count as passed.
    object->next_fill += count;
    return nullptr;
}

// Appends up to count descriptions from next_list on. At the end of the BLOB it succeeds without
// appending, so callers notice the end by the array's unchanged length.
errstack_t *dun_retrieve_parsed_get_blocklets(dun_retrieve_parsed_t *object, uint64_t count, array_t *out,
                                              log_t *log) {
    retrieve_parsed_live(object);
    TRM_ASSERT(dun_session_handle_get_type(object->session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type.");
    TRM_ASSERT(out != nullptr && array_get_element_size(out) == sizeof(dun_parsed_blocklet_t),
               "Array is wrong type.");
    const uint64_t total = dun_blob_get_blocklet_count(object->blob);
    if (object->next_list >= total) return nullptr;
    // The test above keeps this subtraction from wrapping. With 100 blocklets, next_list at 90 and
    // a count of 20, the count becomes 10.
    if (count > total - object->next_list) count = total - object->next_list;
    const bool full_hash = dun_blob_get_flag(object->blob, DUN_BLOB_FLAG_FULL_HASH);
    const bool unfiltered = dun_blob_get_flag(object->blob, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR);
    const uint64_t width = dun_blob_get_hash_width(object->blob);
    RetrieveParsedLookup lookup{dun_transaction_get_cluster_view(retrieve_parsed_transaction(object))};
    errstack_t *error = nullptr;
    uint64_t listed = 0;
    for (; listed < count && error == nullptr; ++listed) {
        error = dun_blob_get_blocklet(object->blob, object->next_list + listed, log, object->record);
        if (error != nullptr) break;
        const dun_blob_blocklet_t *b = object->record;
        dun_parsed_blocklet_t p;
        // Fields not set below stay zero; the data pointer is filled in later by a fill.
        memset(&p, 0, sizeof p);
        p.length = dun_blob_blocklet_get_length(b);
        p.input_length = p.length;
        // A list without unfiltered lengths: a data blocklet covers its length, meta data nothing.
        const bool meta = (dun_blob_blocklet_get_flags(b) & DUN_BLOB_BLOCKLET_FLAG_METADATA) != 0;
        if (meta) p.flags |= DUN_PARSED_BLOCKLET_META_DATA;
        // Without stored unfiltered lengths, a blocklet of 4096 bytes counts as 4096 if it is data
        // and as 0 if it is meta data.
        p.unfiltered_length = unfiltered ? dun_blob_blocklet_get_unfiltered_length(b) : meta ? 0 : p.length;
        p.cluster = dun_blob_blocklet_get_cluster(b);
        const bool pattern = dun_blob_blocklet_test_flag(b, DUN_BLOB_BLOCKLET_FLAG_PATTERN);
        // Here the BLOB record already holds the whole hash, so no cluster is opened. The other
        // branch has only a partial key and must take the hash and the flags from the cluster's
        // entry.
        if (full_hash) {
            uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH];
            dun_blob_blocklet_get_hash(b, digest, width);
            dun_blocklet_hash_initialise(&p.hash, digest, width);
            if (dun_blob_blocklet_test_flag(b, 0x10)) p.flags |= DUN_RETRIEVE_PARSED_FLAG_RECORD;
            if (object->read_ahead && pattern) {
                p.flags |= DUN_PARSED_BLOCKLET_PATTERN;
                p.pattern = dun_blob_blocklet_get_pattern(b);
            }
        } else {
            // The partial-hash branch takes the hash from a cluster entry, which a pattern
            // blocklet does not have.
            TRM_ASSERT(!pattern, "Pattern blocklets require the full hash.");
            const uint64_t key = dun_blob_blocklet_get_hash_key(b);
            int64_t n = -1;
            error = lookup.find(log, p.cluster, key, &n);
            if (error == nullptr && n < 0) {
                error = es_create(DUN_ERROR_CORRUPT, "Internal reference #07D786E3.");
                es_push(error, "Cluster %u does not contain blocklet with partial hash %lx.", p.cluster, key);
                es_push(error, "BLOB or blocklet data is missing or corrupt.");
            }
            if (error != nullptr) break;
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_blocklet_entry(lookup.cluster, static_cast<uint32_t>(n), &entry);
            p.hash = entry.hash;
            p.flags |= retrieve_parsed_entry_flags(object, entry.flags);
        }
        array_append(out, &p);
    }
    error = es_keep_first(error, lookup.release());
    if (error != nullptr) return retrieve_parsed_fail(object, error, log);
    // The loop ran to its end, so listed equals the reduced count. After a failure the position
    // stays where it was.
    object->next_list += listed;
    return nullptr;
}

// Counts the whole BLOB, not what is left to list or fill.
uint64_t dun_retrieve_parsed_get_blocklet_count(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return dun_blob_get_blocklet_count(object->blob);
}

uint32_t dun_retrieve_parsed_get_blob_flags(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return dun_blob_get_flags(object->blob);
}

bool dun_retrieve_parsed_get_blob_flag(const dun_retrieve_parsed_t *object, uint32_t flag) {
    dun_retrieve_parsed_check(object);
    return dun_blob_get_flag(object->blob, flag);
}

uint64_t dun_retrieve_parsed_get_blob_length(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return dun_blob_get_length(object->blob);
}

// The tag is the object's own clone and is gone after destroy.
const dun_blob_tag_t *dun_retrieve_parsed_get_tag(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return object->tag;
}

// The BLOB remains owned by the object, so the caller must not destroy it.
dun_blob_t *dun_retrieve_parsed_get_blob(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return object->blob;
}

// The number is not checked here; the next fill asserts that its range lies within the BLOB.
// next_list does not follow, so the caller has to keep its list in step.
void dun_retrieve_parsed_set_next_fill(dun_retrieve_parsed_t *object, uint64_t blocklet) {
    retrieve_parsed_live(object);
    object->next_fill = blocklet;
}

uint64_t dun_retrieve_parsed_get_next_fill(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return object->next_fill;
}

// A number past the end is accepted and makes the next listing return nothing.
void dun_retrieve_parsed_set_next_list(dun_retrieve_parsed_t *object, uint64_t blocklet) {
    retrieve_parsed_live(object);
    object->next_list = blocklet;
}

uint64_t dun_retrieve_parsed_get_next_list(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return object->next_list;
}

// Looks at the fill position only; blocklets that are listed but not yet filled still count as
// more.
bool dun_retrieve_parsed_has_more(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return object->next_fill < dun_blob_get_blocklet_count(object->blob);
}

// Finds the blocklet that covers offset and searches for trailing meta data from there. A count of
// 0 without an error means there is no range, as for an unfiltered BLOB or an offset at or past
// its length.
errstack_t *dun_retrieve_parsed_get_meta_data_range(dun_retrieve_parsed_t *object, uint64_t offset, uint64_t *first,
                                                    uint64_t *count, log_t *log) {
    retrieve_parsed_live(object);
    *first = 0;
    *count = 0;
    if (!dun_blob_get_flag(object->blob, DUN_BLOB_FLAG_FILTERED)) return nullptr;
    if (offset >= dun_blob_get_length(object->blob)) return nullptr;
    uint64_t number = 0;
    uint32_t within = 0;
    if (errstack_t *error = dun_blob_locate_offset(object->blob, offset, log, &number, &within)) return error;
    return dun_blob_find_trailing_metadata(object->blob, number, log, first, count);
}

// Read at the moment a failure is recorded, so turning it on does not reopen an object that has
// already failed.
void dun_retrieve_parsed_set_continue_on_error(dun_retrieve_parsed_t *object, bool on) {
    dun_retrieve_parsed_check(object);
    object->continue_on_error = on;
}

// Writes the header only if the flag changes. It uses the plain guard check because
// retrieve_parsed_fail calls it, and the flag must also be storable on an object that has stopped
// taking work.
errstack_t *dun_retrieve_parsed_store_blob_flag(dun_retrieve_parsed_t *object, uint32_t flag, bool on, log_t *log) {
    dun_retrieve_parsed_check(object);
    if (dun_blob_get_flag(object->blob, flag) == on) return nullptr;
    dun_blob_set_flag(object->blob, log, flag, on);
    return dun_blob_update_header(object->blob, false, true, log);
}

// True if the caller began the session's operation and therefore has to finish it; destroy will
// not.
bool dun_retrieve_parsed_is_started(const dun_retrieve_parsed_t *object) {
    dun_retrieve_parsed_check(object);
    return object->started;
}
