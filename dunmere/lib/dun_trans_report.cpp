// The report transactions: Report, ReportSet, BLOBReport and ConnectionsReport, the client's side.
#include "dunmere/lib/dun_trans_report.h"

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_report_private.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Runs the client's side of three report requests. Each client function writes the request name on
// channel 0 and its arguments on the next channels, ends its turn and waits for the server's
// before it reads anything. The error record on channels 0 and 1 is taken first, and the remaining
// channels are parsed only when it holds no error. A failed write or wait is returned as the error
// of dun_trans_lost, and a call that succeeds has reset the transaction. One function stands
// apart: dun_trans_report_current_blob is an observation callback that the server's BLOB walk
// registers.
const char *trans_report_wire_name_of(uint32_t kind) {
    for (const trans_report_wire_name &entry : kTransReportWireNames) {
        if (entry.kind == kind) return entry.name;
    }
    return nullptr;
}

// Reads 16 bytes without checking the length, so both callers compare the size with
// kTransReportTimesSize first. The order must match trans_report_times_bytes on the server's side.
void trans_report_times_from(const std::string &bytes, dun_report_times_t *times) {
    times->created = dun_get_be32(bytes.data());
    times->last_upgrade = dun_get_be32(bytes.data() + 4);
    times->opened = dun_get_be32(bytes.data() + 8);
    times->server_start = dun_get_be32(bytes.data() + 12);
}

// The whole of a channel into an array of `capacity` values; false when it does not hold them.
bool trans_report_read_values(transaction_t *transaction, uint32_t channel, uint64_t capacity, uint64_t *values) {
    std::string bytes;
    // The limit is the count word plus 65535 values, 4 + 8 * 65535 = 524284 bytes. The real
    // capacity is passed to the deserialiser, and the count it gives back is not used here.
    if (!dun_trans_read_text(transaction, channel, 4 + 8 * uint64_t{0xFFFF}, bytes)) return false;
    uint64_t count = 0;
    return dun_trans_array_deserialise(bytes.data(), bytes.size(), capacity, values, &count);
}

// One record from the bytes at `at`; false when the record is malformed or runs past the end.
bool trans_report_record_unpack(const std::string &bytes, uint64_t *at, dun_report_blob_record_t *record) {
    // The subtraction cannot wrap: `at` moves only after both length checks have passed, so it
    // never exceeds the size of `bytes`.
    if (bytes.size() - *at < DUN_TRANS_BLOB_RECORD_FIXED) return false;
    const auto *in = reinterpret_cast<const uint8_t *>(bytes.data()) + *at;
    const uint32_t n = dun_get_be32(in);
    // The tag must fit in what follows the fixed part. With 90 bytes left and a tag length of 20,
    // 90 - 73 = 17 is less than 20 and the record is refused. The limit also keeps the copy into
    // `record->tag` at 32 bytes or fewer.
    if (n > DUN_TRANS_BLOB_REPORT_TAG_LIMIT || bytes.size() - *at - DUN_TRANS_BLOB_RECORD_FIXED < n) return false;
    *record = dun_report_blob_record_t{};
    record->tag_length = n;
    record->position = dun_get_be64(in + 4);
    record->blob_references = dun_get_be32(in + 12);
    record->blocklet_references = dun_get_be32(in + 16);
    record->length = dun_get_be64(in + 20);
    // The offset jumps from 20 to 44 because the length takes bytes 20 to 27 and the two zero
    // words take 28 to 43. These offsets must change together with trans_report_record_pack.
    record->blocklet_count = dun_get_be64(in + 44);
    record->unique_clusters = dun_get_be32(in + 52);
    record->first_cluster = dun_get_be32(in + 56);
    record->last_cluster = dun_get_be32(in + 60);
    record->sequence = dun_get_be64(in + 64);
    record->flags = in[72];
    memcpy(record->tag, in + DUN_TRANS_BLOB_RECORD_FIXED, n);
    *at += DUN_TRANS_BLOB_RECORD_FIXED + n;
    return true;
}

// The server's reply error, after which the transaction is reset; a failure of the layer is
// the lost-connection error.
errstack_t *trans_report_reply_failure(transaction_t *transaction) {
    // A null result leaves the transaction as it is, not reset, so that the caller can go on to
    // read the other channels of the reply.
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (error == nullptr) return nullptr;
    // The server's error is handed on only when the reset worked. Otherwise it is freed and
    // replaced, so the caller owns exactly one error either way.
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

// Frees a client's partial records.
void trans_report_drop(array_t **records) {
    // The pointer is cleared after the destroy, so a second call does nothing; null stands for no
    // records yet.
    if (*records != nullptr) {
        array_destroy(*records);
        *records = nullptr;
    }
}

}  // namespace

// Fills the caller's report in place. A failure part way through leaves the fields already read in
// it, so its contents count only when the result is null.
errstack_t *dun_trans_report_client(transaction_t *transaction, uint32_t kind, dun_report_t *report) {
    dun_report_check(report);
    const char *name = trans_report_wire_name_of(kind);
    // A kind without an entry in kTransReportWireNames is a mistake of the caller, not an error
    // that is returned; BLOB reports have their own request.
    TRM_ASSERT(name != nullptr, "Unknown type.");
    if (!dun_trans_write_text(transaction, 0, "Report") || !dun_trans_write_text(transaction, 1, name) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    // Even an array without values puts its four count bytes on the channel, so a server that
    // writes statistics on 4 and states on 6 passes this test. Nothing on 4, 6 and 7 together is
    // taken as a reply in another form.
    if (error == nullptr && tr_available(transaction, 4) == 0 && tr_available(transaction, 6) == 0 &&
        tr_available(transaction, 7) == 0) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "The client and server report transactions are incompatible.\nTry upgrading the server.");
    }
    if (error == nullptr) {
        std::string text;
        if (!dun_trans_read_text(transaction, 2, UINT64_MAX, text)) return dun_trans_lost(transaction);
        rope_set_bytes(report->pool_name, text.data(), text.size());
        if (!dun_trans_read_text(transaction, 8, kTransReportTimesSize, text)) return dun_trans_lost(transaction);
        // With fewer than 16 bytes the four times in the report stay as they were, and the call
        // does not fail for it.
        if (text.size() >= kTransReportTimesSize) {
            dun_report_times_t times;
            trans_report_times_from(text, &times);
            report->pool_created = times.created;
            report->last_upgrade = times.last_upgrade;
            report->pool_opened = times.opened;
            report->server_start = times.server_start;
        }
        // The three arrays are read in the order 3, 4, 6, and the first that fails stops the rest.
        // The settings on channel 5 are read only after all three succeeded.
        if (!trans_report_read_values(transaction, 3, DUN_REPORT_FIELD_COUNT, report->fields) ||
            !trans_report_read_values(transaction, 4, DUN_REPORT_STATISTIC_COUNT, report->statistics) ||
            !trans_report_read_values(transaction, 6, DUN_REPORT_STATE_COUNT, report->states)) {
            error = es_create(DUN_ERROR_CONNECTION_LOST, "Error retrieving report values.");
        } else {
            error = dun_settings_array_read_old_style(report->settings, transaction, 5);
        }
    }
    // Reached with or without an error from the steps above, so that a refused report also leaves
    // the transaction reset. When the reset fails, the earlier error is freed in favour of the
    // lost connection.
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error != nullptr) es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

// Has the callback form that trm_observe takes; `iterator` is the pointer registered with it. The
// iterator must therefore outlive the registration, which trans_report_walk::end sees to.
errstack_t *dun_trans_report_current_blob(void *iterator, char *buffer) {
    auto *walk = static_cast<dun_blob_iterator_t *>(iterator);
    const uint64_t width = dun_blob_iterator_get_tag_width(walk);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_bytes_to_ascii(dun_blob_iterator_get_tag(walk), width, text);
    strncpy(buffer, text, TRM_OBSERVE_VALUE_SIZE - 1);
    return nullptr;
}

errstack_t *dun_trans_blob_report_client(transaction_t *transaction, log_t *log, const std::string &start_tag,
                                         uint32_t skip, array_t **records, uint64_t *tag_length, uint32_t *count,
                                         dun_report_times_t *times, rope_t *pool_name) {
    (void)log;
    *count = 0;
    *times = dun_report_times_t{};
    // An empty start tag leaves channel 1 unwritten; the server then reads an empty text and
    // starts at the first BLOB. The skip count is sent even when it is 0.
    if (!dun_trans_write_text(transaction, 0, "BLOBReport") ||
        (!start_tag.empty() && !dun_trans_write_text(transaction, 1, start_tag)) ||
        !dun_trans_write_text(transaction, 2, trans_report_u32_bytes(skip)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    if (errstack_t *error = trans_report_reply_failure(transaction)) return error;
    std::string name;
    std::string field;
    std::string bytes;
    if (!dun_trans_read_text(transaction, 4, UINT64_MAX, name) || !dun_trans_read_text(transaction, 3, 4, field)) {
        return dun_trans_lost(transaction);
    }
    // A count field that is not exactly four bytes long is taken as 0, which gives an empty report
    // rather than an error.
    const uint32_t announced = field.size() == 4 ? dun_get_be32(field.data()) : 0;
    // The count is bounded before anything is sized by it, and each record must lie inside what
    // channel 2 holds.
    if (announced > DUN_TRANS_BLOB_REPORT_BATCH) {
        return es_create(DUN_ERROR_CONNECTION_LOST, "Server sent %u BLOB records, more than %u.", announced,
                         static_cast<unsigned>(DUN_TRANS_BLOB_REPORT_BATCH));
    }
    // The largest batch is 1000 * (73 + 32) = 105000 bytes.
    const uint64_t most = uint64_t{DUN_TRANS_BLOB_REPORT_BATCH} *
                          (DUN_TRANS_BLOB_RECORD_FIXED + DUN_TRANS_BLOB_REPORT_TAG_LIMIT);
    if (!dun_trans_read_text(transaction, 2, most + 1, bytes)) return dun_trans_lost(transaction);
    array_t *made = nullptr;
    uint64_t last_length = 0;
    uint64_t at = 0;
    for (uint32_t i = 0; i < announced; ++i) {
        dun_report_blob_record_t record;
        // `at` is carried from record to record, since each may have a tag of its own length.
        // Bytes left after the announced records are not looked at.
        if (!trans_report_record_unpack(bytes, &at, &record)) {
            trans_report_drop(&made);
            return es_create(DUN_ERROR_CONNECTION_LOST, "Malformed BLOB record %u in the BLOB report.", i);
        }
        // Created at the first record, so a reply without records allocates nothing and leaves
        // `made` null.
        if (made == nullptr) made = array_create(sizeof(dun_report_blob_record_t));
        array_append(made, &record);
        last_length = record.tag_length;
    }
    if (!dun_trans_read_text(transaction, 5, kTransReportTimesSize, field)) {
        trans_report_drop(&made);
        return dun_trans_lost(transaction);
    }
    // The times go straight into the caller's struct, which is why the failure branch below sets
    // them to zero again.
    if (field.size() >= kTransReportTimesSize) trans_report_times_from(field, times);
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        trans_report_drop(&made);
        *times = dun_report_times_t{};
        return dun_trans_lost(transaction);
    }
    *count = announced;
    // The outputs are set only now that nothing can fail any more. For an empty reply `records`
    // and `tag_length` keep the caller's values; otherwise the length is that of the last record.
    if (made != nullptr) {
        *records = made;
        *tag_length = last_length;
    }
    rope_set_bytes(pool_name, name.data(), name.size());
    return nullptr;
}

// The reply holds parallel lists: entry i takes the i-th text of channel 6 as its id, the i-th
// text of channel 4 as its description and the i-th number of channel 5 as its count.
errstack_t *dun_trans_connections_report_client(transaction_t *transaction, dt_t *server_time, array_t **entries) {
    *entries = nullptr;
    *server_time = 0;
    if (!dun_trans_write_text(transaction, 0, "ConnectionsReport") || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    if (errstack_t *error = trans_report_reply_failure(transaction)) return error;
    std::string time;
    std::string field;
    std::string ids;
    std::string names;
    std::string counts;
    if (!dun_trans_read_text(transaction, 2, 4, time) || !dun_trans_read_text(transaction, 3, 4, field) ||
        !dun_trans_read_text(transaction, 6, UINT64_MAX, ids) || !dun_trans_read_text(transaction, 4, UINT64_MAX, names) ||
        !dun_trans_read_text(transaction, 5, UINT64_MAX, counts)) {
        return dun_trans_lost(transaction);
    }
    // Both fields must be exactly four bytes long, because dun_get_be32 below reads four bytes
    // without checking.
    if (time.size() != 4 || field.size() != 4) return es_create(DUN_ERROR_CONNECTION_LOST,
                                                                "Malformed connections report.");
    const uint32_t count = dun_get_be32(field.data());
    // The count is believed only as far as the counts channel carries entries.
    if (count > counts.size() / 4) return es_create(DUN_ERROR_CONNECTION_LOST, "Malformed connections report.");
    array_t *made = array_create(sizeof(dun_config_count_entry_t));
    uint64_t id_at = 0;
    uint64_t name_at = 0;
    // Takes one text with a length word before it and moves `at` past both. For the length 2
    // followed by "ab" at offset 0, `out` becomes a terminated copy of 3 bytes and `at` becomes 6.
    // On failure neither `at` nor `out` changes.
    auto take_rope = [](const std::string &bytes, uint64_t *at, char **out) {
        if (bytes.size() - *at < 4) return false;
        const uint32_t n = dun_get_be32(bytes.data() + *at);
        if (bytes.size() - *at - 4 < n) return false;
        *out = static_cast<char *>(trm_mem_alloc(uint64_t{n} + 1));
        memcpy(*out, bytes.data() + *at + 4, n);
        (*out)[n] = '\0';
        *at += 4 + uint64_t{n};
        return true;
    };
    errstack_t *error = nullptr;
    for (uint32_t i = 0; i < count && error == nullptr; ++i) {
        dun_config_count_entry_t entry{};
        // The id is taken first, so when the name fails an id may already be allocated. The entry
        // is not in the array yet and the cleanup below would miss it, hence the free here.
        if (!take_rope(ids, &id_at, &entry.id) || !take_rope(names, &name_at, &entry.desc)) {
            if (entry.id != nullptr) trm_mem_free(entry.id);
            error = es_create(DUN_ERROR_CONNECTION_LOST, "Malformed connections report.");
            break;
        }
        // Within bounds because `count` was checked against counts.size() / 4: with 8 bytes on the
        // channel at most 2 entries are accepted, and the last is read from offset 4.
        entry.count = dun_get_be32(counts.data() + 4 * uint64_t{i});
        array_append(made, &entry);
    }
    if (error == nullptr && (tr_has_error(transaction) || !dun_trans_reset(transaction))) {
        error = dun_trans_lost(transaction);
    }
    if (error != nullptr) {
        // The array holds the entry structs, while their texts are separate allocations, so each
        // entry is released before the array.
        for (uint64_t i = 0; i < array_get_length(made); ++i) {
            dun_config_count_entry_free(static_cast<dun_config_count_entry_t *>(array_get_element(made, i)));
        }
        array_destroy(made);
        return error;
    }
    *server_time = dun_get_be32(time.data());
    *entries = made;
    return nullptr;
}

