// QueryBLOB and QueryBLOBLength.
#include "dunmere/lib/dun_trans_query.h"

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"

namespace {

std::string big_endian(uint64_t value, int width) {
    std::string bytes(width, '\0');
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    return bytes;
}

uint64_t from_big_endian(const std::string &bytes) {
    uint64_t value = 0;
    for (unsigned char byte : bytes) value = value << 8 | byte;
    return value;
}

errstack_t *lost_field(const char *message) {
    errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "%s", message);
    return error;
}

// Sends the keyword and the tag, then takes the server's answer up to its reply error.
errstack_t *ask(transaction_t *transaction, const char *keyword, const void *tag, uint64_t tag_length) {
    if (!dun_trans_write_text(transaction, 0, keyword) ||
        !dun_trans_write_text(transaction, 1, std::string(static_cast<const char *>(tag), tag_length)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    return dun_trans_receive_error(transaction, 0, 1);
}

// Reads a channel of exactly `width` bytes; false when it holds anything else.
bool read_exact(transaction_t *transaction, uint32_t channel, int width, uint64_t *value) {
    std::string bytes;
    if (!dun_trans_read_text(transaction, channel, static_cast<uint64_t>(width) + 1, bytes)) return false;
    if (bytes.size() != static_cast<size_t>(width)) return false;
    *value = from_big_endian(bytes);
    return true;
}

// The server's side of both: the tag of exactly the store's width, the query, the answer.
template <typename Query>
int serve(transaction_t *transaction, log_t *log, dun_session_handle_t *session, const char *reference, Query query) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    const uint64_t width = dun_session_handle_get_tag_length(session);
    std::string tag;
    if (!dun_trans_read_text(transaction, 1, width + 1, tag)) return 2;
    errstack_t *error = nullptr;
    bool sent = true;
    if (tag.size() != width) {
        error = es_create(DUN_ERROR_CONNECTION_LOST, "Internal reference #%s.", reference);
        es_push(error, "Error retrieving BLOB tag.");
    } else {
        error = query(tag, sent);
    }
    sent = dun_trans_send_error_e(transaction, error, 0, 1) && sent;
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}

}  // namespace

void dun_query_blob_result_init(dun_query_blob_result_t *result) {
    *result = dun_query_blob_result_t{};
    result->address = UINT64_MAX;
}

errstack_t *dun_trans_query_blob(transaction_t *transaction, const void *tag, uint64_t tag_length,
                                 dun_query_blob_result_t *result) {
    if (errstack_t *error = ask(transaction, "QueryBLOB", tag, tag_length)) {
        dun_trans_reset(transaction);
        return error;
    }
    dun_query_blob_result_t answer;
    dun_query_blob_result_init(&answer);
    uint64_t value = 0;
    if (!read_exact(transaction, 2, 4, &value)) {
        if (tr_has_error(transaction)) return dun_trans_lost(transaction);
        dun_trans_reset(transaction);
        return lost_field("Error retrieving BLOB reference count.");
    }
    answer.reference_count = static_cast<uint32_t>(value);
    if (!read_exact(transaction, 3, 8, &answer.length)) {
        if (tr_has_error(transaction)) return dun_trans_lost(transaction);
        dun_trans_reset(transaction);
        return lost_field("Error retrieving BLOB length.");
    }
    // The figures an older server may leave out.
    uint32_t *words[] = {&answer.flags, &answer.unique_clusters, &answer.lowest_cluster, &answer.highest_cluster};
    for (uint32_t i = 0; i < 4; ++i) {
        if (read_exact(transaction, 4 + i, 4, &value)) *words[i] = static_cast<uint32_t>(value);
    }
    if (read_exact(transaction, 8, 8, &value)) answer.address = value;
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) return dun_trans_lost(transaction);
    *result = answer;
    return nullptr;
}

errstack_t *dun_trans_query_blob_length(transaction_t *transaction, const void *tag, uint64_t tag_length,
                                        bool *exists, uint64_t *length) {
    if (errstack_t *error = ask(transaction, "QueryBLOBLength", tag, tag_length)) {
        dun_trans_reset(transaction);
        return error;
    }
    std::string flag;
    if (!dun_trans_read_text(transaction, 2, 255, flag)) return dun_trans_lost(transaction);
    bool found = false;
    uint64_t found_length = 0;
    bool understood = true;
    if (flag == "Yes") {
        found = true;
        understood = read_exact(transaction, 3, 8, &found_length);
    } else if (flag != "No") {
        understood = false;
    }
    if (tr_has_error(transaction)) return dun_trans_lost(transaction);
    if (!dun_trans_reset(transaction)) return dun_trans_lost(transaction);
    if (!understood) return lost_field("Error retrieving BLOB length.");
    *exists = found;
    *length = found_length;
    return nullptr;
}

int dun_trans_query_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    return serve(transaction, log, session, "CDD74710", [&](const std::string &tag, bool &sent) -> errstack_t * {
        dun_query_blob_result_t result;
        errstack_t *error = dun_handle_query_blob(session, log, tag.data(), tag.size(), &result);
        if (error != nullptr) return error;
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
        sent = dun_trans_write_text(transaction, 2, exists ? "Yes" : "No") &&
               dun_trans_write_text(transaction, 3, big_endian(exists ? length : 0, 8));
        return nullptr;
    });
}
