// The report transactions: Report, ReportSet, BLOBReport and ConnectionsReport, the server's
// side: the report collected from the connection's session handle or the server and sent.
#include "dunmere/lib/dun_trans_report.h"

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_dump.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_report.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_report_private.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Answers the report requests on the server. Each handler waits for the end of the client's turn,
// reads the arguments, gathers the data, writes the reply channels and the error record, ends its
// turn and resets the transaction. The result is 0, or 2 when the exchange itself failed; an error
// in building a report goes to the client and still counts as 0. For BLOBs, trans_report_walk owns
// the iterator and its observation, trans_report_collect draws records from it into one packed
// buffer, and the walk must end before the storage operation does.
constexpr const char *kTransReportTypeObservation = "Report Type";
constexpr const char *kTransReportBlobObservation = "Report Current BLOB";

// The comparison is exact and case-sensitive. `kind` is left alone when nothing matches, and the
// caller answers that case with an error.
bool trans_report_kind_of(const std::string &name, uint32_t *kind) {
    for (const trans_report_wire_name &entry : kTransReportWireNames) {
        if (name == entry.name) {
            *kind = entry.kind;
            return true;
        }
    }
    return false;
}

// The four report times as 16 bytes.
std::string trans_report_times_bytes(const dun_report_times_t &times) {
    // Four values of four bytes fill the 16 exactly; the client reads them back by the same
    // offsets.
    uint8_t bytes[kTransReportTimesSize];
    dun_put_be32(bytes, times.created);
    dun_put_be32(bytes + 4, times.last_upgrade);
    dun_put_be32(bytes + 8, times.opened);
    dun_put_be32(bytes + 12, times.server_start);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// An array of 64-bit values (count, then the values), written without raising.
bool trans_report_write_values(transaction_t *transaction, uint32_t channel, uint64_t count, const uint64_t *values) {
    // Three values make 4 + 8 * 3 = 28 bytes, with value i at offset 4 + 8 * i. An array without
    // values still sends its count word.
    std::string bytes(4 + 8 * count, '\0');
    dun_put_be32(bytes.data(), static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < count; ++i) dun_put_be64(bytes.data() + 4 + 8 * i, values[i]);
    return dun_trans_write_text(transaction, channel, bytes);
}

// Writes the report's channels; false at the first failure of the layer.
bool trans_report_write_channels(transaction_t *transaction, const dun_report_t *report, uint32_t kind, bool set) {
    const std::string name(rope_get_data(report->pool_name), rope_get_length(report->pool_name));
    const dun_report_times_t times = {report->pool_created, report->last_upgrade, report->pool_opened,
                                      report->server_start};
    // Used for the times alone: they go on channel 8 for Report and on 9 for ReportSet, where the
    // states occupy 8. The other shared channels move by two.
    const uint32_t base = set ? 1 : 0;   // ReportSet's channels sit one or two further on
    // ReportSet puts two more words in front, the number 1 and the length of the pool name. They
    // take channels 2 and 3 and so push the name from 2 to 4.
    if (set && (!dun_trans_write_text(transaction, 2, trans_report_u32_bytes(1)) ||
                !dun_trans_write_text(transaction, 3, trans_report_u32_bytes(static_cast<uint32_t>(name.size()))))) {
        return false;
    }
    if (!dun_trans_write_text(transaction, set ? 4 : 2, name) ||
        !dun_trans_write_text(transaction, 8 + base, trans_report_times_bytes(times)) ||
        !trans_report_write_values(transaction, set ? 5 : 3, DUN_REPORT_FIELD_COUNT, report->fields) ||
        !trans_report_write_values(transaction, set ? 6 : 4, DUN_REPORT_STATISTIC_COUNT, report->statistics)) {
        return false;
    }
    // The settings are written to the channel piece by piece by their own function, so the channel
    // is ended explicitly before the states follow.
    const uint32_t settings_channel = set ? 7 : 5;
    if (dun_trans_failed(dun_settings_array_write(report->settings, transaction, settings_channel)) ||
        dun_trans_failed(tr_end_channel_e(transaction, settings_channel)) ||
        !trans_report_write_values(transaction, set ? 8 : 6, DUN_REPORT_STATE_COUNT, report->states)) {
        return false;
    }
    // Only a plain Report of the index kind has this extra channel, which holds a zero word. In a
    // ReportSet channel 7 belongs to the settings.
    if (!set && kind == DUN_REPORT_TYPE_INDEX) return dun_trans_write_text(transaction, 7, trans_report_u32_bytes(0));
    return true;
}

// The fixed fields of one record on the wire; the tag follows.
void trans_report_record_pack(const dun_report_blob_record_t &record, uint64_t tag_width, uint8_t *out) {
    // Clearing first gives bytes 28 to 43 their zeros, as no field below writes them. `out` needs
    // room for 73 + `tag_width` bytes.
    memset(out, 0, DUN_TRANS_BLOB_RECORD_FIXED);
    dun_put_be32(out, static_cast<uint32_t>(tag_width));
    dun_put_be64(out + 4, record.position);
    dun_put_be32(out + 12, record.blob_references);
    dun_put_be32(out + 16, record.blocklet_references);
    dun_put_be64(out + 20, record.length);
    dun_put_be64(out + 44, record.blocklet_count);
    dun_put_be32(out + 52, record.unique_clusters);
    dun_put_be32(out + 56, record.first_cluster);
    dun_put_be32(out + 60, record.last_cluster);
    dun_put_be64(out + 64, record.sequence);
    // One byte is all the record has for the flags, so only the low eight bits travel.
    out[72] = static_cast<uint8_t>(record.flags & 0xFF);
    memcpy(out + DUN_TRANS_BLOB_RECORD_FIXED, record.tag, tag_width);
}

// The BLOB walk of one BLOBReport request, with its observation on the connection.
struct trans_report_walk {
    // The iterator is owned and destroyed by end(); the observer belongs to the connection and is
    // only borrowed. `observed` is set once the registration has succeeded and tells end() whether
    // there is something to undo.
    dun_blob_iterator_t *iterator = nullptr;
    trm_observe_t *observe = nullptr;
    bool observed = false;

    // end() may run more than once: it clears `observed` and `iterator`, so the call made here
    // after an explicit one does nothing.
    ~trans_report_walk() { end(); }
    // Deregisters the observation and ends the walk.
    void end() {
        // The observation goes before the iterator, because its callback reads the current tag
        // through that iterator. An error from deregistering is dropped so that the cleanup
        // carries on.
        if (observed) {
            if (errstack_t *error = trm_observe_deregister(observe, iterator, kTransReportBlobObservation, true, 0)) {
                es_destroy(error);
            }
            trm_observe_remove_observer(observe, iterator);
            observed = false;
        }
        if (iterator != nullptr) dun_blob_iterator_destroy(iterator);
        iterator = nullptr;
    }
    // The next record; *more false at the end.
    errstack_t *next(log_t *log, dun_report_blob_record_t *record, bool *more) {
        dun_blob_header_t *header = nullptr;
        *more = false;
        // Three outcomes: an error, a null header for the end of the walk (null result and `more`
        // false), or a header to turn into a record.
        if (errstack_t *error = dun_blob_iterator_next_header(iterator, log, &header, nullptr)) return error;
        if (header == nullptr) return nullptr;
        // The header is checked before the record is filled from it. It is destroyed on both
        // paths, so `record` is the only thing the caller keeps, and it is valid only when `more`
        // is true.
        errstack_t *error = dun_dump_blob_check(header);
        if (error == nullptr) dun_report_blob_record_fill(record, header, dun_blob_iterator_get_returned(iterator));
        dun_blob_header_destroy(header);
        *more = error == nullptr;
        return error;
    }
};

// Takes the records of one reply into `packed`: the skip over the start tag, then up to a batch.
errstack_t *trans_report_collect(trans_report_walk &walk, log_t *log, const std::string &start_tag, uint32_t skip,
                                uint64_t tag_width, std::vector<uint8_t> &packed, uint32_t *count) {
    dun_report_blob_record_t record;
    bool more = true;
    bool held = false;
    // The skip passes over at most `skip` records that carry the start tag; the first record
    // with another tag ends it and is kept as the first of the reply.
    while (skip != 0) {
        // The end of the walk during the skip is no error; the reply then has no records.
        if (errstack_t *error = walk.next(log, &record, &more)) return error;
        if (!more) return nullptr;
        // With skip 2 and records A, B after start tag A, A lowers skip to 1, then B is held and
        // opens the reply. With skip 1 and records A, A, B, the reply opens with the second A. An
        // empty start tag matches no record that has a tag, so the skip then passes over nothing.
        if (start_tag.size() == record.tag_length && memcmp(record.tag, start_tag.data(), record.tag_length) == 0) {
            --skip;
        } else {
            held = true;
            skip = 0;
        }
    }
    // The records are packed at a fixed stride: with a tag width of 20 it is 93 bytes, and record
    // 2 starts at offset 186. The caller has sized `packed` for a full batch.
    const uint64_t size = DUN_TRANS_BLOB_RECORD_FIXED + tag_width;
    while (*count < DUN_TRANS_BLOB_REPORT_BATCH) {
        // A record held back by the skip has already been drawn from the walk; drawing again here
        // would lose it.
        if (!held) {
            if (errstack_t *error = walk.next(log, &record, &more)) return error;
            if (!more) break;
        }
        held = false;
        // A different tag length would break the fixed stride and the copy that
        // trans_report_record_pack makes with `tag_width`.
        TRM_ASSERT(record.tag_length == tag_width, "Invalid blob data write length.");
        trans_report_record_pack(record, tag_width, packed.data() + *count * size);
        ++*count;
    }
    return nullptr;
}

}  // namespace

// Serves both requests; `set` changes only the channel layout. The returns of 2 near the top come
// before anything is allocated, and from there on one path releases the report, the error and the
// observation.
int dun_trans_report_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                            dun_server_t *server, int set) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string name;
    if (!dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, name)) return 2;
    trm_observe_t *observe = tr_get_observer(transaction);
    // The name is shown as the client sent it, before it is looked up, so an unknown type is
    // visible too. It is removed again after the reply.
    if (observe != nullptr) trm_observe_set(observe, kTransReportTypeObservation, name.c_str(), 0);
    dun_report_t *report = dun_report_create();
    uint32_t kind = 0;
    errstack_t *error = nullptr;
    if (!trans_report_kind_of(name, &kind)) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "The server received an unknown report type. Try upgrading the server.");
    } else {
        error = dun_handle_report(session, log, kind, report);
        // The start time comes from the server object, as the session's report is built without
        // access to it here.
        report->server_start = dun_server_get_start_time(server);
    }
    bool sent = true;
    // The report channels go out before the error record. The client waits for the end of this
    // turn before it reads, so it can still take the error first. After a failure only the error
    // record is written.
    if (error == nullptr) sent = trans_report_write_channels(transaction, report, kind, set != 0);
    // An error with the communication code is not sent to the client; it is still logged below.
    if (sent && es_get_code_or_zero(error) != TRM_ERROR_COMMUNICATION) {
        sent = dun_trans_send_error_e(transaction, error, 0, 1);
    }
    sent = sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
    if (observe != nullptr) {
        if (errstack_t *removed = trm_observe_remove(observe, kTransReportTypeObservation, 0)) es_destroy(removed);
    }
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    dun_report_destroy(report);
    return sent ? 0 : 2;
}

// Sends at most one batch per request. A client pages on by asking again with the last tag it
// received and the number of records with that tag to pass over.
int dun_trans_blob_report_server(transaction_t *transaction, log_t *log, dun_transaction_t *local,
                                 dun_server_t *server) {
    dun_dunmere_t *pool = dun_transaction_get_dunmere(local);
    const uint64_t tag_width = dun_dunmere_get_tag_width(pool);
    // Sized for a full batch before the request is read: with a tag width of 20 that is 1000 * 93
    // = 93000 bytes. Only the part filled by `count` records is sent.
    std::vector<uint8_t> packed(uint64_t{DUN_TRANS_BLOB_REPORT_BATCH} * (DUN_TRANS_BLOB_RECORD_FIXED + tag_width));
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string start_tag;
    std::string field;
    if (!dun_trans_read_text(transaction, 1, DUN_TRANS_BLOB_REPORT_TAG_LIMIT, start_tag) ||
        !dun_trans_read_text(transaction, 2, 4, field)) {
        return 2;
    }
    // A skip field of any other size than four bytes counts as no skip.
    const uint32_t skip = field.size() == 4 ? dun_get_be32(field.data()) : 0;
    uint32_t count = 0;
    errstack_t *error = nullptr;
    trans_report_walk walk;
    bool in_operation = false;
    // An empty tag is allowed and means the first BLOB. Any other must have the pool's tag width,
    // since the iterator is given a bare pointer without a length.
    if (!start_tag.empty() && start_tag.size() != tag_width) {
        error = es_create(DUN_ERROR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                          static_cast<unsigned long>(tag_width));
    } else {
        error = dun_transaction_begin_operation(local, log, nullptr, DUN_ACCESS_SHARED_READ, DUN_ACCESS_KIND_NONE,
                                                DUN_ACCESS_BLOCK);
        // Remembers whether an operation was begun, as a later failure of the walk sets `error`
        // while the operation still has to be ended.
        in_operation = error == nullptr;
    }
    if (error == nullptr) {
        walk.iterator = dun_blob_tree_iterate_all(dun_dunmere_get_blob_tree(pool),
                                                  start_tag.empty() ? nullptr : start_tag.data(), DUN_BLOB_LOCK_UNLOCKED);
        walk.observe = tr_get_observer(transaction);
        // The connection may have no observer; the walk then runs without an observation.
        if (walk.observe != nullptr) {
            trm_observe_add_observer(walk.observe, walk.iterator);
            error = trm_observe(walk.observe, dun_trans_report_current_blob, walk.iterator, kTransReportBlobObservation, 0);
            if (error == nullptr) {
                walk.observed = true;
            } else {
                // `observed` stays false on this path, so end() will not take the observer off and
                // it has to be done here.
                trm_observe_remove_observer(walk.observe, walk.iterator);
            }
        }
    }
    if (error == nullptr) error = trans_report_collect(walk, log, start_tag, skip, tag_width, packed, &count);
    // Sent before the context line is pushed, so the client receives the error without it while
    // the log has both.
    bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        es_push(error, "Error analysing BLOBs report.");
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    const dun_report_times_t times = {static_cast<dt_t>(dun_settings_get_creation_time(settings)),
                                      dun_settings_get_header_value(settings), pool->opened_time,
                                      dun_server_get_start_time(server)};
    // The iterator is destroyed while the operation is still open, and the operation is ended
    // before the records are written, so it is not held while the batch goes out.
    walk.end();
    if (in_operation) dun_transaction_end_operation(local);
    const uint64_t size = DUN_TRANS_BLOB_RECORD_FIXED + tag_width;
    // These channels are written after a failed walk as well, and `count` then covers the records
    // packed before the failure. The client stops at the error record and does not read them.
    sent = sent &&
           dun_trans_write_text(transaction, 4,
                                std::string(rope_get_data(pool->root_directory), rope_get_length(pool->root_directory))) &&
           dun_trans_write_text(transaction, 3, trans_report_u32_bytes(count)) &&
           dun_trans_write_text(transaction, 5, trans_report_times_bytes(times)) &&
           dun_trans_write_text(transaction, 2, std::string(reinterpret_cast<const char *>(packed.data()), count * size)) &&
           !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
    return sent ? 0 : 2;
}

// Flattens the entries into three strings in one pass, so that position i means the same
// connection in each of them.
int dun_trans_connections_report_server(transaction_t *transaction, log_t *log, dun_server_t *server) {
    (void)log;
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    array_t *entries = dun_config_connection_counts(server->config);
    std::string ids;
    std::string names;
    std::string counts;
    for (uint64_t i = 0; i < array_get_length(entries); ++i) {
        auto *entry = static_cast<dun_config_count_entry_t *>(array_get_element(entries, i));
        // A null text is sent as length 0, and the client turns it into an empty string, so the
        // difference is lost on the way.
        const std::string id = entry->id != nullptr ? entry->id : "";
        const std::string name = entry->desc != nullptr ? entry->desc : "";
        ids += trans_report_u32_bytes(static_cast<uint32_t>(id.size())) + id;
        names += trans_report_u32_bytes(static_cast<uint32_t>(name.size())) + name;
        counts += trans_report_u32_bytes(entry->count);
        // Both texts and the count have been copied by now. This releases the entry's contents and
        // leaves the array's length untouched, which is read once more below.
        dun_config_count_entry_free(entry);
    }
    const uint32_t count = static_cast<uint32_t>(array_get_length(entries));
    array_destroy(entries);
    // No step here reports an error of its own, so the error record is sent empty. The first write
    // that fails stops the chain, and the result is 2.
    const bool sent = dun_trans_send_error_e(transaction, nullptr, 0, 1) &&
                      dun_trans_write_text(transaction, 2, trans_report_u32_bytes(dt_now())) &&
                      dun_trans_write_text(transaction, 3, trans_report_u32_bytes(count)) &&
                      dun_trans_write_text(transaction, 6, ids) && dun_trans_write_text(transaction, 4, names) &&
                      dun_trans_write_text(transaction, 5, counts) && !dun_trans_failed(tr_send_eot_e(transaction)) &&
                      dun_trans_reset(transaction);
    return sent ? 0 : 2;
}
