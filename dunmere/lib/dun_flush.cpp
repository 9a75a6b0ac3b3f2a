// The pool flush, its type names and the statistics checkpoint.
#include "dunmere/lib/dun_flush.h"

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"

namespace {

// Writes the in-memory parts of a pool to disk, gathering every failure into one error stack.
// dun_flush checks the set, then hands a flush_run one closure for each chosen part that the pool
// has; flush_run logs around the closure and merges its error into the one that is returned at the
// end. The table of names serves only the two naming functions, since dun_flush passes its own
// step names. dun_flush_transaction puts the same flush under the pool's access lock, while the
// statistics checkpoint goes straight to the statistics writer.
struct flush_type_row {
    uint32_t bit;
    const char *name;
};

// The rows stand in rising bit order because dun_flush_types_name lists names in row order. The
// order in which dun_flush runs its steps is a different one and does not come from here.
constexpr flush_type_row flush_type_rows[] = {
    {DUN_FLUSH_BLOB_TREE, "Blob Tree"},
    {DUN_FLUSH_INDEX, "Index"},
    {DUN_FLUSH_STATES, "States"},
    {DUN_FLUSH_STATISTICS, "Statistics"},
    {DUN_FLUSH_CLUSTER_TABLE, "Cluster Table"},
    {DUN_FLUSH_SECONDARY_CLUSTER_CACHE, "Secondary Cluster Cache"},
    {DUN_FLUSH_CLUSTER_HEADER_INDEX, "Cluster Header Index"},
    {DUN_FLUSH_REFERENCE_COUNT_JOURNAL, "Reference Count Journal"},
    {DUN_FLUSH_CLUSTER_CACHE, "Cluster Cache"},
    {DUN_FLUSH_CLUSTER_QUEUE, "Cluster Queue"},
    {DUN_FLUSH_BLOB_TREE_ALL, "Blob Tree All"},
};

// Both outcomes in one: the first keeps its code, the second's entries follow its own.
errstack_t *flush_merge(errstack_t *into, errstack_t *more) {
    // NULL means success on either side. Both stacks are taken over, so the caller must go on with
    // the returned pointer only.
    if (more == nullptr) return into;
    if (into == nullptr) return more;
    // Entries pass through "%s" so that a percent sign in one is not read as a format. The code of
    // `more` is lost with it.
    for (uint64_t i = 0; i < es_get_count(more); ++i) es_push(into, "%s", es_get_entry(more, i));
    es_destroy(more);
    return into;
}

// One step of the flush: logged around when verbose.
struct flush_run {
    dun_dunmere_t *pool;
    bool empty;
    log_t *log;
    bool verbose;
    errstack_t *error = nullptr;

    // Calls `body` once, before returning, so the closures may capture the caller's locals by
    // reference.
    template <typename Step>
    void step(const char *name, Step body) {
        if (verbose) DUN_LOG(log, LOG_LEVEL_INFORMATION, "%s \"%s\" ...", empty ? "Emptying" : "Flushing", name);
        errstack_t *failed = body();
        if (verbose) DUN_LOG(log, LOG_LEVEL_INFORMATION, "%s", failed == nullptr ? "Flushed." : "Flush failed.");
        error = flush_merge(error, failed);
    }

    // Bypasses step, so a refusal logs nothing even when verbose. Its code becomes the result's
    // code only when no earlier step failed; otherwise just its text is added.
    void refuse(const char *text) { error = flush_merge(error, es_create(DUN_ERROR_NOT_SUPPORTED, "%s", text)); }
};

}  // namespace

void dun_flush_check_types(uint32_t types) {
    // The eleven bits together make 0x7FF, the largest set that passes; 0x800 fails.
    TRM_ASSERT(types < DUN_FLUSH_TYPE_LIMIT, "Unknown flush type: %u.", types);
}

const char *dun_flush_type_name(uint32_t type) {
    for (const flush_type_row &row : flush_type_rows) {
        // Compared for equality, so a combination such as 0x003 matches no row and reaches the
        // assertion.
        if (row.bit == type) return row.name;
    }
    TRM_ASSERT(false, "Invalid flush type  %u.", type);
    return "";
}

void dun_flush_types_name(uint32_t types, rope_t *name) {
    TRM_ASSERT(name != nullptr && rope_is_empty(name), "Arg name.");
    // Only exactly 0x75E is "All". The larger set 0x7FF is spelled out as eleven names.
    if (types == DUN_FLUSH_ALL) {
        rope_set_string(name, "All");
        return;
    }
    for (const flush_type_row &row : flush_type_rows) {
        if ((types & row.bit) == 0) continue;
        // The rope's own content tells whether a separator is due, which is why it must arrive
        // empty: 0x006 gives "Index, States".
        if (!rope_is_empty(name)) rope_append_string(name, ", ");
        rope_append_string(name, row.name);
    }
}

errstack_t *dun_flush(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *log, bool verbose) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    dun_flush_check_types(types);
    flush_run run{pool, empty, log, verbose};
    dun_cluster_cache_t *cache = pool->cluster_cache;

    // Both BLOB tree bits share one step, so 0x401 flushes the tree once, in its "all" form.
    if ((types & (DUN_FLUSH_BLOB_TREE | DUN_FLUSH_BLOB_TREE_ALL)) != 0 && pool->blob_tree != nullptr) {
        const bool all = (types & DUN_FLUSH_BLOB_TREE_ALL) != 0;
        run.step(all ? "Blob Tree All" : "Blob Tree", [&] {
            errstack_t *error = dun_blob_tree_flush(pool->blob_tree, log, all);
            // The caches are emptied even when the flush before it failed, unlike the cluster
            // cache and cluster table below.
            if (empty) error = es_keep_first(error, dun_blob_tree_empty_caches(pool->blob_tree, log));
            return error;
        });
    }
    // For the index, the states and the statistics, `empty` changes only the wording of the log
    // line.
    if ((types & DUN_FLUSH_INDEX) != 0 && pool->index != nullptr) {
        run.step("Index", [&] { return dun_index_save(pool->index, log); });
    }
    if ((types & DUN_FLUSH_STATES) != 0 && pool->states != nullptr) {
        run.step("States", [&] {
            return dun_states_write_file(pool->states, log, pool->statistics, rope_get_data(pool->states_file), false);
        });
    }
    if ((types & DUN_FLUSH_STATISTICS) != 0 && pool->statistics != nullptr) {
        run.step("Statistics", [&] {
            return dun_statistics_write_file(pool->statistics, log, rope_get_data(pool->statistics_file));
        });
    }
    if ((types & DUN_FLUSH_REFERENCE_COUNT_JOURNAL) != 0) run.refuse("Reference count journal is unsupported.");
    if ((types & DUN_FLUSH_CLUSTER_CACHE) != 0 && cache != nullptr) {
        run.step("Cluster Cache", [&] {
            errstack_t *error = dun_cluster_cache_flush_modified(cache, log);
            // Eviction is skipped after a failed flush.
            if (empty && error == nullptr) error = dun_cluster_cache_evict_clean(cache, log);
            return error;
        });
    }
    if ((types & DUN_FLUSH_SECONDARY_CLUSTER_CACHE) != 0) run.refuse("Secondary cluster cache is unsupported.");
    if ((types & DUN_FLUSH_CLUSTER_TABLE) != 0 && cache != nullptr) {
        // Without a table the step is passed over silently, with neither a log line nor an error.
        if (dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(cache, log)) {
            run.step("Cluster Table", [&] {
                errstack_t *error = dun_cluster_table_flush(table);
                if (empty && error == nullptr) dun_cluster_table_release_clean(table);
                return error;
            });
        }
    }
    if ((types & DUN_FLUSH_CLUSTER_HEADER_INDEX) != 0 && cache != nullptr) {
        run.step("Cluster Header Index", [&] {
            dun_cluster_header_log_t *header_log = nullptr;
            // Fetched inside the step so that a failure to get the log is reported as a failure of
            // this step.
            errstack_t *error = dun_cluster_cache_get_header_log(cache, log, &header_log);
            return error != nullptr ? error : dun_cluster_header_log_sync(header_log, log, true);
        });
    }
    if ((types & DUN_FLUSH_CLUSTER_QUEUE) != 0 && cache != nullptr) {
        run.step("Cluster Queue", [&] { return dun_cluster_cache_flush_queue(cache, log); });
    }
    return run.error;
}

errstack_t *dun_flush_transaction(dun_dunmere_t *pool, uint32_t types, bool empty, log_t *log) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    dun_access_lock_t *lock = nullptr;
    errstack_t *error =
        dun_access_acquire(pool->access, DUN_ACCESS_SHARED_READ, DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK, &lock);
    // The lock is released only when it was acquired; a failed acquire skips the flush but still
    // gets the entry pushed below.
    if (error == nullptr) {
        error = dun_flush(pool, types, empty, log, true);
        dun_access_release(pool->access, lock);
    }
    if (error != nullptr) es_push(error, "Error flushing the Dunmere.");
    return error;
}

errstack_t *dun_dunmere_save_statistics_if_changed(dun_dunmere_t *pool, log_t *log) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    return dun_statistics_write_file_if_moved(pool->statistics, log, rope_get_data(pool->statistics_file));
}
