// QueryAllBLOBs, the server's side: the BLOBs of the connection's session listed.
#include "dunmere/lib/dun_trans_query_all.h"

#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_query_iterator.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_query_all_private.h"

namespace {

// The records' fields, one string a channel, as they go on the wire.
struct query_all_fields {
    // Indexed by channel number, so slots 0 to 3 stay empty. Each add appends to all eight columns
    // from 4 to 11, which keeps record i at the same index in every column.
    std::string channel[kQueryAllLastField + 1];

    void add(const dun_query_entry_t &entry, uint64_t width) {
        std::string tag = entry.tag;
        // The client finds tag i at byte i * width, so each tag must fill exactly width bytes. The
        // empty tag of the end record becomes width zero bytes.
        tag.resize(width, '\0');
        channel[4] += tag;
        const dun_query_blob_result_t &figures = entry.figures;
        put32(5, figures.reference_count);
        put64(6, figures.length);
        put32(7, figures.flags);
        put32(8, figures.unique_clusters);
        put32(9, figures.lowest_cluster);
        put32(10, figures.highest_cluster);
        put64(11, figures.address);
    }
    void put32(uint32_t c, uint32_t value) {
        char bytes[4];
        dun_put_be32(bytes, value);
        channel[c].append(bytes, 4);
    }
    void put64(uint32_t c, uint64_t value) {
        char bytes[8];
        dun_put_be64(bytes, value);
        channel[c].append(bytes, 8);
    }
};

}  // namespace

int dun_trans_query_all_blobs_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string start;
    // An empty start means a listing from the first tag. Its length is not limited here but
    // compared with the tag width below.
    if (!dun_trans_read_text(transaction, 1, UINT64_MAX, start)) return 2;
    std::string wanted;
    // The limit of 5 is one above the expected size, so an overlong field can fail the test for 4.
    if (!dun_trans_read_text(transaction, 2, 5, wanted)) return 2;
    errstack_t *error = nullptr;
    const uint64_t width = dun_session_handle_get_tag_length(session);
    uint32_t count = 0;
    if (wanted.size() != 4) {
        error = es_create(DUN_ERROR_BAD_VALUE, "Error receiving the number of BLOBs to query.");
    } else {
        count = dun_get_be32(wanted.data());
    }
    // A bad request does not return early: the error is kept and sent in the normal reply. A bad
    // count is reported ahead of a bad start tag.
    if (error == nullptr && !start.empty() && start.size() != width) {
        error = es_create(DUN_ERROR_BAD_VALUE, "The start tag has %lu bytes but the tag width is %lu.",
                          (unsigned long)start.size(), (unsigned long)width);
    }
    char width_field[4];
    dun_put_be32(width_field, static_cast<uint32_t>(width));
    if (dun_trans_failed(tr_write_e(transaction, 2, width_field, sizeof width_field))) return 2;

    query_all_fields fields;
    uint32_t written = 0;
    if (error == nullptr) {
        dun_handle_query_iterator_t *iterator =
            start.empty() ? dun_handle_query_iterator_create_all(session, log)
                          : dun_handle_query_iterator_create_from(session, log, start.data(), start.size());
        dun_query_entry_t entry;
        // A batch that fills up stops before it looks for the end. For a store of two listed
        // BLOBs, a count of 2 sends no end record and a count of 3 sends one. A count of 0 sends
        // no records.
        while (written < count) {
            error = dun_handle_query_iterator_next(iterator, log, &entry);
            if (error != nullptr) break;
            if (entry.tag.empty()) {
                // The real end: one uncounted end record.
                fields.add(entry, width);
                break;
            }
            // A tag whose instances all lost their references is still stored but not listed;
            // it must not end the listing either.
            if (entry.figures.reference_count == 0) continue;
            fields.add(entry, width);
            ++written;
        }
        // Reached from both breaks as well, so the iterator is released after an error too.
        dun_handle_query_iterator_destroy(iterator);
    }
    bool sent = true;
    // Records gathered before an iterator error are still sent. Columns without bytes are left
    // out.
    for (uint32_t c = kQueryAllFirstField; c <= kQueryAllLastField && sent; ++c) {
        const std::string &bytes = fields.channel[c];
        if (!bytes.empty()) sent = !dun_trans_failed(tr_write_e(transaction, c, bytes.data(), bytes.size()));
    }
    // The count goes out last and only without an error. It leaves out the end record, so the
    // client takes no notice of that one.
    if (sent && error == nullptr) {
        char count_field[4];
        dun_put_be32(count_field, written);
        sent = !dun_trans_failed(tr_write_e(transaction, 3, count_field, sizeof count_field));
    }
    // The answer call below is not reached on this path, so the error is released here.
    if (!sent) {
        if (error != nullptr) es_destroy(error);
        return 2;
    }
    // A query that failed still returns 0 if its error could be sent; 2 is kept for the
    // connection.
    return dun_trans_server_answer(transaction, log, error) ? 0 : 2;
}
