// QueryAllBLOBs, the client's side.
#include "dunmere/lib/dun_trans_query_all.h"

#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_query_all_private.h"

namespace {

// Requests a batch of BLOB records and turns the reply's columns, one channel per field, into
// attribute objects. The request carries an optional start tag and the wanted count. Once the
// reply's error has been taken, the tag width and the record count are checked, and the field
// channels are read whole and measured against the count before the first object is built. A
// malformed reply therefore adds nothing to the queue.
errstack_t *query_all_malformed(const char *text) {
    errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "%s", text);
    es_push(error, "Network connection lost.");
    return error;
}

// One reply channel read whole.
std::string query_all_channel(transaction_t *transaction, uint32_t channel) {
    std::string bytes(tr_available(transaction, channel), '\0');
    // The string is cut to what tr_read returns, so the size checks further down measure the bytes
    // received.
    if (!bytes.empty()) bytes.resize(tr_read(transaction, channel, bytes.data(), bytes.size()));
    return bytes;
}

uint32_t query_all_u32(const std::string &field, uint64_t i) {
    // With 8 bytes in the field, i = 1 needs 8 and is read at offset 4, while i = 2 needs 12 and
    // gives 0.
    return field.size() >= (i + 1) * 4 ? dun_get_be32(field.data() + i * 4) : 0;
}

}  // namespace

errstack_t *dun_trans_query_all_blobs(transaction_t *transaction, const void *start_tag, uint64_t start_length,
                                      uint32_t count, dun_blob_attr_queue_t *queue) {
    char wanted[4];
    dun_put_be32(wanted, count);
    bool sent = dun_trans_write_text(transaction, 0, "QueryAllBLOBs");
    // Without a start tag channel 1 is not written at all, which asks for the listing from the
    // first tag.
    if (sent && start_tag != nullptr && start_length > 0) {
        sent = dun_trans_write_text(transaction, 1, std::string(static_cast<const char *>(start_tag), start_length));
    }
    if (!sent || !dun_trans_write_text(transaction, 2, std::string(wanted, sizeof wanted)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (error == nullptr) {
        const std::string width_field = query_all_channel(transaction, 2);
        const std::string count_field = query_all_channel(transaction, 3);
        if (width_field.size() != 4) {
            error = query_all_malformed("Error querying BLOB tag width.");
        } else if (count_field.size() != 4) {
            error = query_all_malformed("Error querying BLOB counts.");
        }
        // Both numbers stay 0 after an error, so a field of the wrong size is not decoded.
        const uint64_t width = error == nullptr ? dun_get_be32(width_field.data()) : 0;
        const uint64_t n = error == nullptr ? dun_get_be32(count_field.data()) : 0;
        // Indexed by channel number; slots 0 to 3 stay empty.
        std::string field[kQueryAllLastField + 1];
        if (error == nullptr) {
            // The check after this loop tests width == 0 first because width is a divisor there.
            // Extra bytes are accepted: at width 20, a tag channel of 80 bytes holds 4 tags and
            // satisfies a count of 3, which leaves room for the uncounted end record.
            for (uint32_t c = kQueryAllFirstField; c <= kQueryAllLastField; ++c) {
                field[c] = query_all_channel(transaction, c);
            }
            // The counted records must be there in full on the channels every server sends;
            // nothing past the received bytes is read.
            if (width == 0 || width > 32 || field[4].size() / width < n || field[5].size() / 4 < n ||
                field[6].size() / 8 < n) {
                error = query_all_malformed("Error querying BLOB attributes: the reply holds fewer records than it counts.");
            }
        }
        if (error == nullptr) {
            // An optional column is used for all records or for none. With n = 3 the flags need 12
            // bytes; if 8 arrive, all three records get 0.
            const bool flags = field[7].size() / 4 >= n;
            const bool clusters[3] = {field[8].size() / 4 >= n, field[9].size() / 4 >= n, field[10].size() / 4 >= n};
            const bool positions = field[11].size() / 8 >= n;
            // The loop stops at the count, not at the end of the columns, so an end record is not
            // queued.
            for (uint64_t i = 0; i < n; ++i) {
                dun_blob_attr_t *attributes = dun_blob_attr_create(width);
                dun_blob_attr_set_tag(attributes, field[4].data() + i * width, width);
                dun_blob_attr_set_reference_count(attributes, dun_get_be32(field[5].data() + i * 4));
                dun_blob_attr_set_length(attributes, dun_get_be64(field[6].data() + i * 8));
                dun_blob_attr_set_flags(attributes, flags ? query_all_u32(field[7], i) : 0);
                dun_blob_attr_set_clusters(attributes, clusters[0] ? query_all_u32(field[8], i) : 0,
                                           clusters[1] ? query_all_u32(field[9], i) : 0,
                                           clusters[2] ? query_all_u32(field[10], i) : 0);
                if (positions) dun_blob_attr_set_position(attributes, dun_get_be64(field[11].data() + i * 8));
                // The raw pointer passes to the queue and is not destroyed here; whoever holds the
                // queue has to release it.
                queue->push_back(attributes);
            }
        }
    }
    return dun_trans_client_done(transaction, error);
}

