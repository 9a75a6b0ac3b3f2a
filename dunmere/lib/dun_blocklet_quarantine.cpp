// dunmere/lib/dun_blocklet_quarantine.cpp: collecting corruption forensics for one BLOB.
#include "dunmere/lib/dun_blocklet_quarantine.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dump.h"
#include "dunmere/lib/dun_dump_context.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_quarantine.h"

// One reported blocklet.
struct DunQuarantineReport {
    // Position within the cluster it is filed under; the cluster number itself is the map key, not
    // part of the report.
    uint32_t blocklet;
    std::string hash;   // hexadecimal
    std::string detail;
};

// State of one quarantine. `event` is null until the first report opens it and then stays set
// until destruction. Reporting and the used query hold `mutex` while they touch `failed`, `event`
// and `clusters`; destruction does not take it, so every reporting thread must have finished by
// then.
struct dun_blocklet_quarantine {
    uint32_t head_guard = DUN_BLOCKLET_QUARANTINE_GUARD_HEAD;
    std::mutex mutex;   // "blocklet-quarantine"
    dun_dunmere_t *pool;
    dun_blob_t *blob;
    log_t *log;
    // Set on the first collecting error and not reset, so later reports return at once. An event
    // that is already open stays open and still gets its summary.
    bool failed = false;
    trm_quarantine_event_t *event = nullptr;
    // Goes with `event`: destruction asserts that both are set or neither is.
    bool have_table = false;
    // Being ordered, the map makes the summary list clusters by rising number. A key that is
    // present also means the cluster's header was already tried.
    std::map<uint32_t, std::vector<DunQuarantineReport>> clusters;   // by cluster number
    uint32_t tail_guard = DUN_BLOCKLET_QUARANTINE_GUARD_TAIL;
};

namespace {

// The null test comes first, so the guards are read only through a non-null pointer.
void quarantine_check(const dun_blocklet_quarantine_t *q) {
    TRM_ASSERT(q != nullptr && q->head_guard == DUN_BLOCKLET_QUARANTINE_GUARD_HEAD &&
                   q->tail_guard == DUN_BLOCKLET_QUARANTINE_GUARD_TAIL,
               "Bad blocklet quarantine.");
}

// The BLOB dump, made through a local dump context: the BLOB's header, then the "Tag" dumper
// and the second BLOB dumper.
errstack_t *quarantine_attach_blob_dump(dun_blocklet_quarantine_t *q) {
    rope_t text;
    rope_init_length(&text, 0);
    os_t *stream = os_create();
    os_attach_rope(stream, &text);
    dun_dump_context_t *context = dun_dump_context_create_local(stream, nullptr, q->log);
    dun_blob_dump_header(q->blob, dun_dump_context_get_output(context), 0, dun_blob_get_lowest_cluster(q->blob),
                         dun_blob_get_highest_cluster(q->blob), dun_blob_get_unique_cluster_count(q->blob), true);
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(q->blob, tag);
    errstack_t *error = dun_dump_tag(context, nullptr, tag, dun_blob_get_tag_width(q->blob), true, true);
    if (error == nullptr) error = dun_dump_blob(context, q->blob);
    // The context was created on the stream, so it goes first; the text must then be taken out
    // before the stream is destroyed.
    dun_dump_context_destroy(context);
    rope_t dumped;
    rope_init_length(&dumped, 0);
    os_get_rope_data(stream, &text, &dumped);
    os_destroy(stream);
    // A dump that failed part way is dropped, not attached. The ropes below are released in either
    // case.
    if (error == nullptr) {
        error = trm_quarantine_event_attach_data(q->event, q->log, "BLOB dump", dumped.data, dumped.length);
    }
    rope_fini(&dumped);
    rope_fini(&text);
    return error;
}

// The event and its first attachments.
errstack_t *quarantine_open_event(dun_blocklet_quarantine_t *q, uint32_t cluster, const char *category) {
    trm_quarantine_t *manager = dun_dunmere_get_quarantine(q->pool);
    // The reporter treats this like any other failure: one warning, then the quarantine is off and
    // the operation carries on.
    if (manager == nullptr) return es_create(DUN_ERROR_UNUSABLE, "The pool has no quarantine.");
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    char hex[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_get_tag(q->blob, tag);
    dun_bytes_to_ascii(tag, dun_blob_get_tag_width(q->blob), hex);
    // The first report alone names the event. With category "Low count" and cluster 7 the name
    // starts "Low count in cluster 7 while processing BLOB"; categories of later reports are not
    // used.
    rope_t *name = rope_create_printf(
        "%s in cluster %u while processing BLOB %s with serial %u and sequence number %lu, from BLOB tree %u.",
        category, cluster, hex, dun_blob_get_serial_number(q->blob),
        static_cast<unsigned long>(dun_blob_get_sequence_number(q->blob)), dun_blob_get_sub_tree_id(q->blob));
    errstack_t *error = trm_quarantine_event_create(manager, q->log, name->data, &q->event);
    rope_destroy(name);
    if (error != nullptr) return error;
    TRM_ASSERT(q->event != nullptr, "Expected quarantine event.");
    // Set before any attachment can fail. If one does, the event still exists, and destruction has
    // to find this flag set in order to close it.
    q->have_table = true;
    // Each attachment runs only if those before it succeeded. The first error is returned, and
    // what was attached earlier stays in the event.
    error = dun_settings_write_serialised(q->pool->settings, q->event, q->log);
    if (error == nullptr) error = dun_states_write_serialised(q->pool->states, q->event, q->log);
    if (error == nullptr) error = dun_statistics_write_serialised(q->pool->statistics, q->event, q->log);
    if (error == nullptr) error = quarantine_attach_blob_dump(q);
    if (error == nullptr) error = dun_blob_attach_to_event(q->event, q->blob, q->log);
    return error;
}

// Logs the error and destroys it, so the caller must not touch it afterwards. This is where
// collecting errors end instead of reaching the operation.
void quarantine_warn(dun_blocklet_quarantine_t *q, const char *entry, errstack_t *error) {
    DUN_LOG(q->log, LOG_LEVEL_WARNING, "%s", entry);
    log_errstack(q->log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
    es_destroy(error);
}

}  // namespace

// Only stores the pointers; no event is opened here, so an operation without a report leaves
// nothing in the pool's quarantine. The guards and flags come from the member initialisers.
errstack_t *dun_blocklet_quarantine_create(dun_dunmere_t *pool, dun_blob_t *blob, log_t *log,
                                           dun_blocklet_quarantine_t **out) {
    auto *q = new dun_blocklet_quarantine_t;
    q->pool = pool;
    q->blob = blob;
    q->log = log;
    *out = q;
    return nullptr;
}

// `detail` must not be null, since it is turned into a std::string. Nothing is returned: callers
// learn about use or failure from dun_blocklet_quarantine_is_used.
void dun_blocklet_quarantine_report(dun_blocklet_quarantine_t *q, dun_cluster_view_t *view, uint32_t cluster,
                                    uint32_t blocklet, const dun_blocklet_hash_t *hash, const char *category,
                                    const char *detail) {
    quarantine_check(q);
    // Held through the forensics writing too, so two threads with a first report cannot both open
    // an event; the second waits and finds it open.
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->failed) return;
    if (q->event == nullptr) {
        if (errstack_t *error = quarantine_open_event(q, cluster, category)) {
            q->failed = true;
            quarantine_warn(q, "Error collecting initial corruption forensics.", error);
            // The report that met the failure is not recorded, so if an event was opened before
            // the error its summary stays empty.
            return;
        }
    }
    auto found = q->clusters.find(cluster);
    if (found == q->clusters.end()) {
        // The key goes in before the header is attempted, so a header is not attempted twice for
        // one cluster. A failure here turns off later reports, but the current one is still
        // recorded below.
        found = q->clusters.emplace(cluster, std::vector<DunQuarantineReport>{}).first;
        if (errstack_t *error = dun_cluster_view_quarantine_header(view, q->event, cluster, q->log)) {
            q->failed = true;
            quarantine_warn(q, "Error collecting subsequent corruption forensics.", error);
        }
    }
    // Two hexadecimal digits per byte and a terminator: a 16-byte hash takes 33 characters.
    char text[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
    dun_bytes_to_ascii(hash->digest, hash->width, text);
    found->second.push_back(DunQuarantineReport{blocklet, text, detail});
}

bool dun_blocklet_quarantine_is_used(dun_blocklet_quarantine_t *q) {
    quarantine_check(q);
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->event != nullptr || q->failed;
}

void dun_blocklet_quarantine_destroy(dun_blocklet_quarantine_t *q, log_t *log) {
    if (q == nullptr) return;
    quarantine_check(q);
    // Without an event there is nothing to write, whether no blocklet was reported or the event
    // could not be created.
    if (q->event == nullptr) {
        TRM_ASSERT(!q->have_table, "Expecting no hash table.");
    } else {
        TRM_ASSERT(q->have_table, "Expecting hash table.");
        std::string summary;
        char line[512];
        for (const auto &[cluster, reports] : q->clusters) {
            // Only this short line passes through the fixed buffer; hashes and details are
            // appended as strings, so their length is not limited by it.
            snprintf(line, sizeof line, "Cluster %u had the following blocklets with low reference counts:\n", cluster);
            summary += line;
            for (const DunQuarantineReport &report : reports) {
                summary += "  Blocklet number " + std::to_string(report.blocklet) + ", hash " + report.hash +
                           ", is low: " + report.detail + ".\n";
            }
        }
        // A failed summary is only logged; the event is closed regardless.
        if (errstack_t *error =
                trm_quarantine_event_attach_data(q->event, log, "Summary", summary.data(), summary.size())) {
            quarantine_warn(q, "Error collecting final corruption forensics.", error);
        }
        uint64_t captured = 0;
        trm_quarantine_event_close(q->event, log, &captured);
        // The captured size is added to both counters, the quarantine's own and the overall disk
        // figure: 4096 captured bytes raise each by 4096.
        dun_statistics_add2(q->pool->statistics, log, DUN_STAT_QUARANTINE_DISK, static_cast<int64_t>(captured),
                            DUN_STAT_DISK, static_cast<int64_t>(captured));
    }
    q->head_guard = 0;
    q->tail_guard = 0;
    delete q;
}
