// QueryBLOB and QueryBLOBLength, the client's side.
#include "dunmere/lib/dun_trans_query.h"

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_io.h"

namespace {

// Asks the server about one BLOB by its tag and decodes the answer. Both queries go through ask,
// which sends the keyword and the tag and takes the reply's error, and then read the binary
// figures with read_exact. Answers are gathered in locals and copied to the caller's outputs after
// the transaction has been reset, so a failed query leaves them untouched. A transport failure
// ends in dun_trans_lost, a field of the wrong form in an error that names it.
uint64_t from_big_endian(const std::string &bytes) {
    uint64_t value = 0;
    // The bytes 01 02 give 1 << 8 | 2 = 258. The unsigned type keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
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
    // Null here means that the server reported no error and that the fields from channel 2 on can
    // be read.
    return dun_trans_receive_error(transaction, 0, 1);
}

// Reads a channel of exactly `width` bytes; false when it holds anything else.
bool read_exact(transaction_t *transaction, uint32_t channel, int width, uint64_t *value) {
    std::string bytes;
    // The limit is one above the width so that an overlong field can show: at width 4, a size of 5
    // fails the test below.
    if (!dun_trans_read_text(transaction, channel, static_cast<uint64_t>(width) + 1, bytes)) return false;
    if (bytes.size() != static_cast<size_t>(width)) return false;
    *value = from_big_endian(bytes);
    return true;
}

}  // namespace

void dun_query_blob_result_init(dun_query_blob_result_t *result) {
    *result = dun_query_blob_result_t{};
    // With a zero default, a missing address would look like address 0.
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
        // A failed read has two causes. A broken transport is reported as such; a field of the
        // wrong size resets the transaction first and then names the field.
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
        // Channel 4 + i fills words[i], so channel 4 is the flags and channel 7 the highest
        // cluster. A missing or wrongly sized field leaves its default in place.
        if (read_exact(transaction, 4 + i, 4, &value)) *words[i] = static_cast<uint32_t>(value);
    }
    if (read_exact(transaction, 8, 8, &value)) answer.address = value;
    // The optional reads above ignore their failures, so a transport that broke during them is
    // caught here.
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
    // A malformed answer is remembered rather than returned at once, so that the transport check
    // and the reset come first.
    bool understood = true;
    if (flag == "Yes") {
        found = true;
        // The length is read after "Yes" alone. After "No" it stays 0 and channel 3 is left
        // unread.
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

