// QueryBLOB and QueryBLOBLength, the server's side: the question handed to the connection's
// session handle.
#include "dunmere/lib/dun_trans_query.h"

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"

namespace {

// Answers the two queries about a single BLOB on the server. The shared template waits for the
// request, checks the tag's size and runs the query it is given, which writes its figures from
// channel 2 upward. It then sends the error on channels 0 and 1, logs and releases it, and closes
// the reply. A failed query that was reported to the client returns 0; 2 means that the connection
// failed.
std::string big_endian(uint64_t value, int width) {
    std::string bytes(width, '\0');
    // At width 4 the value 258 becomes 00 00 01 02. Bits above the width are dropped.
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    return bytes;
}

// The server's side of both: the tag of exactly the store's width, the query, the answer.
template <typename Query>
int serve(transaction_t *transaction, log_t *log, dun_session_handle_t *session, const char *reference, Query query) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    const uint64_t width = dun_session_handle_get_tag_length(session);
    std::string tag;
    // One byte above the width, so that a tag that is too long can fail the size test.
    if (!dun_trans_read_text(transaction, 1, width + 1, tag)) return 2;
    errstack_t *error = nullptr;
    bool sent = true;
    if (tag.size() != width) {
        error = es_create(DUN_ERROR_CONNECTION_LOST, "Internal reference #%s.", reference);
        es_push(error, "Error retrieving BLOB tag.");
    } else {
        // The query reports in two ways: the returned error is meant for the client, while sent
        // turns false when a write failed.
        error = query(tag, sent);
    }
    // The call stands left of && so that the error slot is attempted even after a failed write.
    sent = dun_trans_send_error_e(transaction, error, 0, 1) && sent;
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}

}  // namespace

int dun_trans_query_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    return serve(transaction, log, session, "CDD74710", [&](const std::string &tag, bool &sent) -> errstack_t * {
        dun_query_blob_result_t result;
        errstack_t *error = dun_handle_query_blob(session, log, tag.data(), tag.size(), &result);
        if (error != nullptr) return error;
        // The position sets the channel: index 0 goes to channel 2 and index 6 to channel 8. The
        // order and the widths must match the client's reads.
        const std::pair<uint64_t, int> fields[] = {
            {result.reference_count, 4}, {result.length, 8},          {result.flags, 4},  {result.unique_clusters, 4},
            {result.lowest_cluster, 4},  {result.highest_cluster, 4}, {result.address, 8},
        };
        for (uint32_t i = 0; i < 7 && sent; ++i) {
            sent = dun_trans_write_text(transaction, 2 + i, big_endian(fields[i].first, fields[i].second));
        }
        return nullptr;
    });
}

int dun_trans_query_blob_length_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    return serve(transaction, log, session, "AE3C3442", [&](const std::string &tag, bool &sent) -> errstack_t * {
        bool exists = false;
        uint64_t length = 0;
        errstack_t *error = dun_handle_query_blob_length(session, log, tag.data(), tag.size(), &exists, &length);
        if (error != nullptr) return error;
        // Channel 3 is written after "No" as well, as eight zero bytes.
        sent = dun_trans_write_text(transaction, 2, exists ? "Yes" : "No") &&
               dun_trans_write_text(transaction, 3, big_endian(exists ? length : 0, 8));
        return nullptr;
    });
}
