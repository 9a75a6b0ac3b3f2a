// dunmere/lib/dun_verify_blobs.cpp: the BLOB checks.
#include "dunmere/lib/dun_verify_blobs.h"

#include <algorithm>
#include <atomic>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_work_entry_common.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Checks that each blocklet a BLOB refers to can be found in its cluster and is not marked corrupt
// there. dun_verify_blob_lists goes from tag to tag, dun_verify_blob_tag over the instances of one
// tag, and both end in dun_verify_blob_blocklets, which batches the references, sorts them by
// cluster and hands them to a VerifyBlobWalk. The outcome is stored in the BLOB's possibly-corrupt
// flag. The second half is a work queue job that runs the fast form of the same check in batches:
// create, then execute until it stops asking to continue, then destroy. Between executions the job
// keeps its place in a resume tag, under its own mutex.
std::atomic<uint64_t> g_verify_blob_lookups{0};
// Counted with relaxed ordering, since no other data is published through these two counters; they
// run over the whole process and are not reset here.
std::atomic<uint64_t> g_verify_blob_checkouts{0};

// Check-out access flags of the BLOB checks: a fresh header, and with the body for a verify.
constexpr uint32_t VERIFY_BLOB_CHECKOUT = DUN_CLUSTER_CACHE_RELOAD;
constexpr uint32_t VERIFY_BLOB_CHECKOUT_COMPLETE = DUN_CLUSTER_CACHE_RELOAD | DUN_CLUSTER_CACHE_COMPLETE;

// Builds an error with the code that verify_blob_is_finding looks for, so the callers treat it as
// a result about the data and go on checking. The reference text tells the places of origin apart.
errstack_t *verify_blob_corrupt(const char *reference) {
    return es_create(DUN_ERROR_CORRUPT, "Internal reference #%s.", reference);
}

// The walk over one sorted batch, one cluster held at a time.
struct VerifyBlobWalk {
    dun_dunmere_t *pool;
    log_t *log;
    dun_cluster_view_t *view;
    bool fast;
    bool verify_blocklets;
    dun_cluster_context_t *context = nullptr;
    // Must be given back through release() before the walk goes away, as the destructor does not
    // do it. NULL also when the cluster passed the fast test or could not be checked out.
    dun_cluster_t *held = nullptr;
    // The number last given to take(), whether or not that led to a held cluster; read it together
    // with held and passing.
    uint32_t held_number = 0;
    bool passing = false;   // fast: the held number's cluster is not flagged corrupt

    // Frees just the context. verify_blob_batch has released the held cluster by the time it
    // returns.
    ~VerifyBlobWalk() {
        if (context != nullptr) dun_cluster_context_destroy(context);
    }

    errstack_t *release() {
        if (held == nullptr) return nullptr;
        errstack_t *error = dun_cluster_view_release_cluster(view, held, 0);
        // Cleared even when the release failed, so the same cluster is not released a second time.
        held = nullptr;
        return error;
    }

    // Makes `number` the held cluster. A code-6 verify finding is dropped: the corrupt marks it
    // leaves are what the lookup then reads.
    errstack_t *take(uint32_t number) {
        // Taking the held number again would be a needless second checkout; verify_blob_batch
        // calls take() on a change of number or when nothing is held.
        TRM_ASSERT(held == nullptr || held_number != number,
                   "Attempting to checkout and verify already checked out cluster.");
        if (errstack_t *error = release()) return error;
        held_number = number;
        passing = false;
        if (fast) {
            bool corrupt = false;
            // The fast check asks the view for the cluster's corrupt flag without checking the
            // cluster out. If the flag is clear, every record of this cluster passes unseen; if it
            // is set, the code falls through to the checkout so that the single entries can be
            // looked at.
            if (errstack_t *error = dun_cluster_view_get_cluster_state(view, number, DUN_CLUSTER_FLAG_CORRUPT, 0,
                                                                       &corrupt)) {
                return error;
            }
            if (!corrupt) {
                passing = true;
                return nullptr;
            }
        }
        g_verify_blob_checkouts.fetch_add(1, std::memory_order_relaxed);
        errstack_t *error = dun_cluster_view_get_cluster(
            view, log, number, verify_blocklets ? VERIFY_BLOB_CHECKOUT_COMPLETE : VERIFY_BLOB_CHECKOUT, &held);
        // Getting no error and no cluster is possible here; check() then reports the missing
        // cluster.
        if (error != nullptr || held == nullptr || !verify_blocklets) return error;
        // Created at the first blocklet verify and reused for later clusters, so walks that don't
        // verify blocklets do without one.
        if (context == nullptr) context = dun_cluster_context_create(dun_dunmere_get_settings(pool));
        bool corrupt = false;
        error = dun_cluster_view_read_blocklet(view, log, context, held, true, &corrupt);
        if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
            es_destroy(error);
            error = nullptr;
        }
        return error;
    }

    // One record's finding.
    errstack_t *check(const dun_sort_record_t &record) {
        // A cluster that passed the fast test is not held, so this must come before the held test
        // below, which would otherwise report it as missing.
        if (passing) return nullptr;
        g_verify_blob_lookups.fetch_add(1, std::memory_order_relaxed);
        // A cluster that could not be had and a prefix absent from its header give the same
        // reference: in both cases the blocklet cannot be found.
        if (held == nullptr) return verify_blob_corrupt("18DE769B");
        const int64_t n = dun_cluster_find_hash_prefix(held, record.prefix);
        if (n < 0) return verify_blob_corrupt("18DE769B");
        dun_cluster_blocklet_entry_t entry;
        // The entry is there, but may have been marked corrupt earlier or by the blocklet verify
        // in take().
        dun_cluster_get_blocklet_entry(held, static_cast<uint32_t>(n), &entry);
        if ((entry.flags & DUN_BLOCKLET_CORRUPT) != 0) return verify_blob_corrupt("03A740B8");
        return nullptr;
    }
};

// Divides errors in two: corruption, which is noted while the checking goes on, and all others,
// which end it. NULL is not a finding.
bool verify_blob_is_finding(const errstack_t *error) {
    return error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT;
}

// Sorts the batch, drops repeats of a (cluster, hash) pair and checks the rest.
errstack_t *verify_blob_batch(VerifyBlobWalk &walk, array_t *records) {
    // Sorting puts the records of one cluster side by side, so the cluster is taken once for the
    // run and repeated pairs become neighbours. Records for clusters 9, 7, 7 with equal log
    // positions become 7, 7, 9 and need two takes instead of a possible three.
    dun_sort_by_cluster_and_hash(records);
    const auto *first = static_cast<const dun_sort_record_t *>(array_get_data(records));
    const uint64_t count = array_get_length(records);
    const uint32_t limit = dun_cluster_view_get_cluster_limit(walk.view);
    errstack_t *result = nullptr;
    const dun_sort_record_t *previous = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const dun_sort_record_t &record = first[i];
        if (previous != nullptr) {
            TRM_ASSERT(previous->header_log_position < record.header_log_position ||
                           (previous->header_log_position == record.header_log_position &&
                            (previous->cluster < record.cluster ||
                             (previous->cluster == record.cluster && previous->prefix <= record.prefix))),
                       "Not properly sorted.");
            // A blocklet used many times in a BLOB is looked up once per batch. A repeat in a
            // later batch is checked again.
            if (previous->cluster == record.cluster && previous->prefix == record.prefix) continue;
        }
        previous = &record;
        errstack_t *finding = nullptr;
        // A record naming no cluster (0 outside a pattern) or one past the limit points nowhere:
        // the blocklet is missing.
        if (record.cluster == 0 || record.cluster > limit) {
            finding = verify_blob_corrupt("670A8097");
        } else {
            // A new number needs a take. So does the same number when nothing is held and it did
            // not pass, which happens after a failed checkout or at the start of a batch, because
            // the previous batch released its cluster. A number that passed the fast test stays
            // passed for as long as it is the current one.
            if (walk.held_number != record.cluster || (walk.held == nullptr && !walk.passing)) {
                finding = walk.take(record.cluster);
            }
            // When take() has already produced an error, the lookup is skipped, so one record
            // gives one finding at most.
            if (finding == nullptr) finding = walk.check(record);
        }
        result = dun_verify_combine_errors(result, finding);
        // Findings are gathered over the whole batch; another kind of error leaves the loop but
        // still reaches the release below.
        if (result != nullptr && !verify_blob_is_finding(result)) break;
    }
    // No cluster stays held between batches, and a failing release is reported along with the
    // findings.
    return dun_verify_combine_errors(result, walk.release());
}

}  // namespace

// The result serves dun_verify_blob_blocklets twice: as the room the record array starts with and
// as the number of records at which a batch is checked.
uint64_t dun_verify_blob_batch_size(const dun_settings_t *settings, uint64_t blocklets) {
    return dun_release_chunk_size(
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_VerifyBufferSize_)), blocklets);
}

// Counts records that reached the lookup, including those whose cluster was missing. Repeats and
// records passed by the fast test are not in it.
uint64_t dun_verify_blob_lookup_count(void) { return g_verify_blob_lookups.load(); }
// Counts attempts: the counter goes up before the view is asked, so a failed checkout is included.
uint64_t dun_verify_blob_checkout_count(void) { return g_verify_blob_checkouts.load(); }

// Input figures are multiplied by the reference count, as if each reference were a BLOB of its
// own: 1000 bytes with 3 references add 3000 input bytes and 3 input BLOBs. The tenure and
// budget-limited counts go up by 1 per stored BLOB, however many references it has.
void dun_verify_blob_statistics(dun_blob_t *blob, log_t *log, const dun_settings_t *settings,
                                dun_statistics_t *statistics) {
    const int64_t r = dun_blob_get_blob_reference_count(blob);
    const auto length = static_cast<int64_t>(dun_blob_get_length(blob));
    const auto blocklets = static_cast<int64_t>(dun_blob_get_blocklet_count(blob));
    const uint32_t flags = dun_blob_get_flags(blob);
    dun_statistics_add(statistics, log, DUN_STAT_INPUT_BYTES, r * length);
    dun_statistics_add(statistics, log, DUN_STAT_INPUT_BLOCKLETS, r * blocklets);
    dun_statistics_add(statistics, log, DUN_STAT_INPUT_BLOBS, r);
    if (r >= dun_settings_get_integer(settings, DUN_SETTING_BLOBTenureThreshold_)) {
        dun_statistics_add(statistics, log, DUN_STAT_TENURE_BLOBS, 1);
    }
    if ((flags & DUN_BLOB_FLAG_FILTERED) != 0) dun_statistics_add(statistics, log, DUN_STAT_FILTERED_BLOBS, r);
    if ((flags & DUN_BLOB_FLAG_BUDGET_LIMITED) != 0) {
        dun_statistics_add(statistics, log, DUN_STAT_BUDGET_LIMITED_BLOBS, 1);
    }
    // The fragmentation, size and segment figures are added just for BLOBs that carry this flag;
    // others leave these statistics untouched.
    if ((flags & DUN_BLOB_FLAG_NEW_STATS) != 0) {
        dun_statistics_add_fragmentation(statistics, log, static_cast<uint64_t>(length),
                                         dun_blob_get_unique_cluster_count(blob));
        dun_statistics_add_bucketed(statistics, log, DUN_STAT_BLOB_SIZE, static_cast<uint64_t>(length), r);
        dun_statistics_add(statistics, log, DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length);
        dun_statistics_add(statistics, log, DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                           r * static_cast<int64_t>(dun_blob_get_non_linear_segment_count(blob)));
    }
}

errstack_t *dun_verify_blob_blocklets(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                      dun_statistics_t *statistics, dun_blob_t *blob, bool fast,
                                      bool verify_blocklets) {
    // The two modes contradict each other: fast skips clusters not flagged corrupt, while
    // verify_blocklets has to read the clusters to find new damage.
    TRM_ASSERT(!(fast && verify_blocklets), "verify_blocklets and fast_blob_verify cannot both be set.");
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    const uint64_t batch = dun_verify_blob_batch_size(settings, count);
    if (statistics != nullptr) dun_verify_blob_statistics(blob, log, settings, statistics);

    errstack_t *result = nullptr;
    dun_cluster_header_log_t *chl = nullptr;
    // The header log serves to order the records by position. A BLOB without blocklets has nothing
    // to order, so it isn't fetched.
    if (count != 0) result = dun_cluster_cache_get_header_log(dun_cluster_view_get_cache(view), log, &chl);
    array_t *records = array_create_min_length(sizeof(dun_sort_record_t), batch);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    // One walk serves all batches of the BLOB, so the context and the last fast result carry over
    // from one batch to the next.
    VerifyBlobWalk walk{pool, log, view, fast, verify_blocklets};
    // Findings (code 6) let the check go on through the later batches; anything else ends it.
    for (uint64_t i = 0; i < count; ++i) {
        if (result != nullptr && !verify_blob_is_finding(result)) break;
        if (errstack_t *error = dun_blob_get_blocklet(blob, i, log, blocklet)) {
            // Without this blocklet the list cannot be checked to its end, so reading stops
            // whatever the error code is. Records gathered but not yet checked are dropped.
            result = dun_verify_combine_errors(result, error);
            break;
        }
        // Pattern blocklets have no cluster to look in. Leaving them out also means that cluster 0
        // in a record can be reported as a missing blocklet.
        if (!dun_blob_blocklet_test_flag(blocklet, DUN_BLOB_BLOCKLET_FLAG_PATTERN)) {
            const uint32_t cluster = dun_blob_blocklet_get_cluster(blocklet);
            dun_sort_record_t record;
            // Position 0 stands in when there is no header log or no cluster, so records without a
            // cluster sort to the front.
            dun_sort_record_fill(&record, cluster, dun_blob_blocklet_get_hash_key(blocklet),
                                 chl == nullptr || cluster == 0 ? 0 : dun_cluster_header_log_get_offset(chl, cluster),
                                 i);
            record.group_position = 0;
            array_append(records, &record);
        }
        const uint64_t held = array_get_length(records);
        // Checks at a full batch or at the last blocklet. With a batch of 4 and 10 non-pattern
        // blocklets, the checks run after 4, 8 and 10. Testing the index and not the kind of
        // blocklet makes sure the remainder is checked even when the last one is a pattern.
        if (held != 0 && (held >= batch || i + 1 == count)) {
            result = dun_verify_combine_errors(result, verify_blob_batch(walk, records));
            array_clear(records);
        }
    }
    dun_blob_blocklet_destroy(blocklet);
    array_destroy(records);

    // An error that is not a finding says nothing about the BLOB, so its flag and header stay as
    // they were.
    if (result != nullptr && !verify_blob_is_finding(result)) return result;
    // Sets the flag on a finding and clears it otherwise, so a BLOB that was flagged before and
    // now checks out loses its mark.
    dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, result != nullptr);
    errstack_t *saved = dun_blob_update_header(blob, false, false, log);
    if (result == nullptr) return saved;
    return dun_verify_combine_errors(result, saved);
}

errstack_t *dun_verify_blob_tag(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, const void *tag,
                                dun_statistics_t *statistics, bool fast, bool verify_blocklets) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    const uint64_t width = dun_dunmere_get_tag_width(pool);
    // The iterator takes write locks because dun_verify_blob_blocklets changes each BLOB's flag
    // and updates its header.
    dun_blob_iterator_t *it = dun_blob_tree_iterate_tag(tree, tag, DUN_BLOB_LOCK_WRITE, DUN_BLOB_ITERATOR_FORWARD);
    errstack_t *result = nullptr;
    uint64_t instances = 0;
    uint64_t corrupt = 0;
    bool good = false;
    // A corrupt instance does not end the loop: a later instance of the same tag may be good, and
    // each one needs its own flag brought up to date.
    while (result == nullptr || verify_blob_is_finding(result)) {
        dun_blob_t *blob = nullptr;
        if (errstack_t *error = dun_blob_iterator_next(it, log, &blob)) {
            result = dun_verify_combine_errors(result, error);
            break;
        }
        if (blob == nullptr) break;
        ++instances;
        if (statistics != nullptr) {
            dun_statistics_add(statistics, log, DUN_STAT_DATA_BLOBS, 1);
            if (dun_blob_get_flag(blob, DUN_BLOB_FLAG_FULL_HASH)) {
                dun_statistics_add(statistics, log, DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
            }
        }
        errstack_t *checked = dun_verify_blob_blocklets(pool, log, view, statistics, blob, fast, verify_blocklets);
        if (checked == nullptr) good = true;
        if (verify_blob_is_finding(checked)) ++corrupt;
        dun_blob_destroy(blob);
        result = dun_verify_combine_errors(result, checked);
    }
    dun_blob_iterator_destroy(it);

    // Two characters per tag byte and the terminator, which holds for tag widths up to 32 bytes.
    char text[2 * 32 + 1];
    dun_bytes_to_ascii(tag, width, text);
    if (result == nullptr && instances == 0) {
        result = es_create(DUN_ERROR_BLOB_NOT_FOUND, "Internal reference #%s.", "18F53A20");
        es_push(result, "BLOB %s is not in the dunmere.", text);
        return result;
    }
    if (verify_blob_is_finding(result)) {
        // One good instance is enough for the tag to count as readable, so the findings of the
        // others are dropped. With 3 instances and 1 corrupt, the result is NULL and the debug
        // line below says 1 of 3; with all 3 corrupt, the finding is returned.
        if (good) {
            es_destroy(result);
            result = nullptr;
        } else {
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB %s is corrupt. %s", text, es_text(result, ES_LAYOUT_ONE_LINE));
            return result;
        }
    }
    if (corrupt != 0 && instances > 1) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB %s has %lu corrupt instances out of %lu total.", text,
                static_cast<unsigned long>(corrupt), static_cast<unsigned long>(instances));
    }
    return result;
}

errstack_t *dun_verify_blob_lists(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                  dun_blob_iterator_t *tags, dun_statistics_t *statistics, trm_observe_t *observe,
                                  uint32_t *status, bool fast) {
    *status = 0;
    // The pool type is looked at for the full check alone. On a refusal *status is already 0, so
    // the caller must read the returned error first.
    if (!fast) {
        if (errstack_t *error = dun_verify_check_pool_type(pool)) return error;
    }
    trm_progress_t *progress =
        dun_progress_create(log, "Verifying BLOBs' blocklet lists", dun_blob_iterator_get_count(tags, log), observe);
    dun_progress_start(progress);
    uint8_t tag[32] = {};
    errstack_t *result = nullptr;
    for (uint64_t done = 0;; ++done) {
        dun_blob_t *blob = nullptr;
        if ((result = dun_blob_iterator_next(tags, log, &blob)) != nullptr || blob == nullptr) break;
        // The tag is copied out and the BLOB destroyed before the check, since dun_verify_blob_tag
        // opens its own write-locked iterator on the same tag.
        dun_blob_get_tag(blob, tag);
        dun_blob_destroy(blob);
        errstack_t *checked = dun_verify_blob_tag(pool, log, view, tag, statistics, fast, false);
        if (checked != nullptr) {
            const int32_t code = es_get_code(checked);
            // Corruption is reported through *status and not through the return value: a run that
            // found corrupt BLOBs can still return NULL, so callers have to look at both.
            if (code == DUN_ERROR_CORRUPT) *status = 1;
            // A tag with no instance left by the time it is looked up is passed over like a
            // corrupt one, but does not touch *status.
            if (code != DUN_ERROR_BLOB_NOT_FOUND && code != DUN_ERROR_CORRUPT) {
                result = checked;
                break;
            }
            es_destroy(checked);
        }
        if ((result = dun_progress_check_cancel(progress, done + 1)) != nullptr) break;
    }
    dun_progress_finish(progress, result);
    dun_progress_destroy(progress);
    return result;
}

// ---------------------------------------------------------------------------------------
// The verify BLOBs job

struct dun_verify_blobs {
    // Together with tail_guard it brackets the item; verify_blobs_of tests both before the item is
    // used.
    uint32_t head_guard;
    bool recovery;                // only the BLOBs the master journal names
    dun_dunmere_t *pool;
    uint64_t checked;
    uint64_t remaining;           // an estimate
    trm_mutex_t *mutex;           // "Verify BLOBs mutex": held for a whole execution
    // Set by the first execution, once the transaction exists. If creating that fails, the job is
    // finished without having started.
    bool started;
    dun_transaction_t *transaction;
    dun_blob_tag_t *resume;       // where the next batch starts
    // No more batches: the end was reached or an error ended the job. Tell the two apart by the
    // error field.
    bool finished;
    uint64_t active;              // executions inside
    errstack_t *error;            // the first error
    array_t *waiters;
    uint32_t tail_guard;
};

namespace {

dun_verify_blobs_t *verify_blobs_of(void *data) {
    auto *item = static_cast<dun_verify_blobs_t *>(data);
    TRM_ASSERT(item != nullptr && item->head_guard == DUN_VERIFY_BLOBS_GUARD_HEAD &&
                   item->tail_guard == DUN_VERIFY_BLOBS_GUARD_TAIL,
               "Invalid verify BLOBs item.");
    return item;
}

const char *verify_blobs_kind(const dun_verify_blobs_t *item) { return item->recovery ? "recovery" : "non-recovery"; }

// A NULL start means from the beginning. Creation uses that to count the BLOBs, while each
// execution starts from the resume tag. The write locks are needed for the header updates made by
// the check.
dun_blob_iterator_t *verify_blobs_iterator(dun_dunmere_t *pool, bool recovery, const void *start) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    return recovery ? dun_blob_tree_iterate_journal(tree, dun_dunmere_get_master_journal(pool), start,
                                                    DUN_BLOB_LOCK_WRITE)
                    : dun_blob_tree_iterate_all(tree, start, DUN_BLOB_LOCK_WRITE);
}

void verify_blobs_register() {
    // Static because the queue is given its address. Each job created registers this same table
    // again.
    static const dun_work_callbacks_t callbacks = {dun_verify_blobs_execute, dun_verify_blobs_compare,
                                                   dun_verify_blobs_merge, dun_verify_blobs_progress,
                                                   dun_verify_blobs_destroy};
    dun_work_queue_set_type_callbacks(DUN_WORK_TYPE_SBF, &callbacks);
}

// One batch from the resume tag: at least `batch` BLOBs, and every instance of the tag the batch
// reached its size in. *next is the tag the following batch starts at, NULL at the end.
errstack_t *verify_blobs_loop(dun_verify_blobs_t *item, log_t *log, dun_blob_iterator_t *it, uint64_t batch,
                              uint64_t *count, dun_blob_tag_t **next) {
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(item->transaction);
    const uint64_t width = dun_dunmere_get_tag_width(item->pool);
    dun_blob_tag_t remembered;
    dun_blob_tag_initialise(&remembered, nullptr, width);
    uint8_t tag[32] = {};
    *count = 0;
    *next = nullptr;
    for (;;) {
        dun_blob_t *blob = nullptr;
        if (errstack_t *error = dun_blob_iterator_next(it, log, &blob)) return error;
        if (blob == nullptr) return nullptr;
        dun_blob_get_tag(blob, tag);
        // Remembers the tag of the BLOB that fills the batch. With a batch of 3, the third BLOB's
        // tag is kept; a fourth with the same tag is still checked, and the first one with another
        // tag ends the batch and becomes *next.
        if (*count == batch - 1) dun_blob_tag_set(&remembered, tag, width);
        if (*count >= batch && !dun_blob_tag_bytes_equal(tag, remembered.bytes, width)) {
            *next = dun_blob_tag_create(tag, width);
            // This BLOB is neither checked nor counted here; it is left to the next batch.
            dun_blob_destroy(blob);
            return nullptr;
        }
        // Must be read before the check, which rewrites this flag; afterwards pre-existing and new
        // corruption would look the same.
        const bool flagged = dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT);
        errstack_t *error = dun_verify_blob_blocklets(item->pool, log, view, nullptr, blob, true, false);
        ++*count;
        // Corruption is what the job is looking for, so it is logged and the batch goes on. Other
        // errors end the batch with *next still NULL.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
            char text[DUN_BLOB_TAG_TEXT_SIZE];
            dun_bytes_to_ascii(tag, width, text);
            DUN_LOG(log, LOG_LEVEL_ERROR, "Verify BLOBs found %s corruption in BLOB %s.",
                    flagged ? "pre-existing" : "new", text);
            es_destroy(error);
            error = nullptr;
        }
        dun_blob_destroy(blob);
        if (error != nullptr) return error;
    }
}

// Under the mutex: the first error is recorded and delivered, a later one only logged.
void verify_blobs_fail(dun_verify_blobs_t *item, errstack_t *error, log_t *log) {
    // Makes later executions return at once instead of going on from a resume tag that may be
    // gone.
    item->finished = true;
    es_push(error, "Verify BLOBs error reported.");
    if (item->error != nullptr) {
        dun_work_entry_log_error(error, log);
    } else {
        // The item keeps this error until dun_verify_blobs_destroy, and dun_verify_blobs_merge
        // passes it on for waiters that join later.
        item->error = error;
        dun_work_entry_deliver_error(error, item->waiters, log);
    }
}

// Under the mutex, inside one execution.
uint32_t verify_blobs_run(dun_verify_blobs_t *item, log_t *log) {
    dun_dunmere_t *pool = item->pool;
    const uint64_t width = dun_dunmere_get_tag_width(pool);
    if (!item->started) {
        // One transaction lives through all executions; each batch opens and ends its own
        // operation in it.
        if (errstack_t *error = dun_transaction_create(pool, log, &item->transaction)) {
            verify_blobs_fail(item, error, log);
            return DUN_WORK_STATUS_COMPLETED;
        }
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verify BLOBs (%s) has started.", verify_blobs_kind(item));
        dun_states_set(dun_dunmere_get_states(pool), DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME,
                       static_cast<int64_t>(dt_now()));
        item->resume = dun_blob_tag_create(nullptr, width);
        item->started = true;
    }
    if (errstack_t *error = dun_transaction_begin_operation(
            item->transaction, log, nullptr, DUN_ACCESS_SHARED_READ, DUN_ACCESS_KIND_NONE,
            item->recovery ? uint32_t{DUN_ACCESS_BLOCK} : uint32_t{DUN_ACCESS_TRY})) {
        verify_blobs_fail(item, error, log);
        return DUN_WORK_STATUS_COMPLETED;
    }
    // A batch of 0 could never end; it counts as 1.
    const uint64_t batch =
        static_cast<uint64_t>(std::max<int64_t>(dun_dunmere_get_setting(pool, DUN_SETTING_VerifyBLOBsBatchSize), 1));
    dun_blob_iterator_t *it = verify_blobs_iterator(pool, item->recovery, item->resume->bytes);
    dun_blob_tag_t *resume = item->resume;
    // Cleared before the tag is destroyed, so that a batch that fails or comes to the end leaves
    // no stale pointer for dun_verify_blobs_destroy to free again.
    item->resume = nullptr;
    dun_blob_tag_destroy(resume);
    uint64_t count = 0;
    dun_blob_tag_t *next = nullptr;
    errstack_t *error = verify_blobs_loop(item, log, it, batch, &count, &next);
    // The iterator goes first, then the operation it worked under; both end on success and on
    // error alike.
    dun_blob_iterator_destroy(it);
    dun_transaction_end_operation(item->transaction);
    item->checked += count;
    // The estimate can be too low, and an unsigned subtraction would wrap: with 5 remaining and 8
    // checked it goes to 0.
    item->remaining -= std::min(item->remaining, count);
    if (error != nullptr) {
        if (next != nullptr) dun_blob_tag_destroy(next);
        verify_blobs_fail(item, error, log);
        return DUN_WORK_STATUS_COMPLETED;
    }
    if (next == nullptr) {
        item->finished = true;
        return DUN_WORK_STATUS_COMPLETED;
    }
    TRM_ASSERT(!item->finished, "Verify BLOBs status is set to complete.");
    item->resume = next;
    return DUN_WORK_STATUS_CONTINUE;
}

}  // namespace

errstack_t *dun_verify_blobs_create(dun_dunmere_t *pool, bool recovery, log_t *log, errstack_t **error_slot,
                                    dun_verify_blobs_t **out) {
    *out = nullptr;
    // Made before the item, so a failure here has nothing to undo and leaves *out at NULL.
    trm_mutex_t *mutex = trm_mutex_create("Verify BLOBs mutex", false, TRM_MUTEX_LEVEL_ANY);
    if (mutex == nullptr) return es_create(DUN_ERROR_RESOURCES, "Unable to create the verify BLOBs mutex.");
    // The braces zero all fields, which the first execution relies on: not started, not finished,
    // no transaction, no resume tag, no error.
    auto *item = new dun_verify_blobs_t{};
    item->head_guard = DUN_VERIFY_BLOBS_GUARD_HEAD;
    item->recovery = recovery;
    item->pool = pool;
    item->mutex = mutex;
    dun_blob_iterator_t *it = verify_blobs_iterator(pool, recovery, nullptr);
    item->remaining = dun_blob_iterator_get_count(it, log);
    dun_blob_iterator_destroy(it);
    item->waiters = dun_work_entry_waiters_create(error_slot);
    item->tail_guard = DUN_VERIFY_BLOBS_GUARD_TAIL;
    verify_blobs_register();
    *out = item;
    return nullptr;
}

// Runs one batch per call. Continue means the resume tag is set for another call; completed covers
// both the end of the BLOBs and a failure, whose error went to the waiters.
uint32_t dun_verify_blobs_execute(void *data, log_t *log) {
    dun_verify_blobs_t *item = verify_blobs_of(data);
    trm::MutexHold hold(item->mutex);
    if (item->finished) return DUN_WORK_STATUS_COMPLETED;
    // A thread count of 0 would keep every execution out; it counts as 1.
    const auto threads = static_cast<uint64_t>(
        std::max<int64_t>(dun_dunmere_get_setting(item->pool, DUN_SETTING_VerifyBLOBsThreadCount), 1));
    if (item->active >= threads) return DUN_WORK_STATUS_WOULD_BLOCK;
    ++item->active;
    const uint32_t status = verify_blobs_run(item, log);
    --item->active;
    return status;
}

// Two jobs are equal, giving 0, when both are recovery or both are not, since the two kinds cover
// different sets of BLOBs.
int dun_verify_blobs_compare(void *existing, void *incoming) {
    return verify_blobs_of(existing)->recovery == verify_blobs_of(incoming)->recovery ? 0 : 1;
}

// Just the waiters move over. The incoming job's own transaction, counts and error stay with it
// and are cleaned up by its destroy.
void dun_verify_blobs_merge(void *existing, void *incoming) {
    dun_verify_blobs_t *into = verify_blobs_of(existing);
    dun_verify_blobs_t *from = verify_blobs_of(incoming);
    dun_work_entry_merge_waiters(from->waiters, into->mutex, into->error, &into->waiters);
}

void dun_verify_blobs_progress(void *data, uint64_t *done, uint64_t *remaining) {
    dun_verify_blobs_t *item = verify_blobs_of(data);
    // Execution holds this mutex for a whole batch, so a progress query can wait that long; in
    // return the two numbers belong together.
    trm::MutexHold hold(item->mutex);
    *done = item->checked;
    *remaining = item->remaining;
}

uint64_t dun_verify_blobs_get_checked(dun_verify_blobs_t *item) {
    verify_blobs_of(item);
    trm::MutexHold hold(item->mutex);
    return item->checked;
}

void dun_verify_blobs_destroy(void *data, log_t *log) {
    dun_verify_blobs_t *item = verify_blobs_of(data);
    TRM_ASSERT(item->active == 0, "Threads remain at destruction.");
    if (item->started) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verify BLOBs (%s) is finished.", verify_blobs_kind(item));
    }
    // The finished time is recorded only for a run that reached the end without an error. A job
    // destroyed between batches, or one that failed, leaves the earlier value in place.
    if (item->finished && item->error == nullptr) {
        dun_states_set(dun_dunmere_get_states(item->pool), DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME,
                       static_cast<int64_t>(dt_now()));
    }
    // Still set when the job is destroyed between two batches.
    if (item->resume != nullptr) dun_blob_tag_destroy(item->resume);
    if (item->transaction != nullptr) {
        if (dun_transaction_in_operation(item->transaction)) dun_transaction_end_operation(item->transaction);
        // A failure to finish the transaction can only be logged, as destroy has no way to return
        // an error.
        if (errstack_t *error = dun_transaction_finish(item->transaction, log)) {
            DUN_LOG(log, LOG_LEVEL_ERROR, "Failed to destroy verify BLOBs transaction. %s",
                    es_text(error, ES_LAYOUT_ONE_LINE));
            es_destroy(error);
        }
    }
    dun_work_entry_waiters_destroy(item->waiters);
    trm_mutex_destroy(item->mutex);
    if (item->error != nullptr) es_destroy(item->error);
    // Overwritten so that the guard values no longer match what verify_blobs_of expects of a live
    // item.
    item->head_guard = DUN_VERIFY_BLOBS_DEAD_HEAD;
    item->tail_guard = DUN_VERIFY_BLOBS_DEAD_TAIL;
    delete item;
}
