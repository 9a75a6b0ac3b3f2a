// QueryAllBLOBs, both halves.
#include "dunmere/lib/dun_trans_query_all.h"

#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_query_iterator.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

constexpr uint32_t kQueryAllFirstField = 4;
constexpr uint32_t kQueryAllLastField = 11;

errstack_t *query_all_malformed(const char *text) {
    errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "%s", text);
    es_push(error, "Network connection lost.");
    return error;
}

// One reply channel read whole.
std::string query_all_channel(transaction_t *transaction, uint32_t channel) {
    std::string bytes(tr_available(transaction, channel), '\0');
    if (!bytes.empty()) bytes.resize(tr_read(transaction, channel, bytes.data(), bytes.size()));
    return bytes;
}

uint32_t query_all_u32(const std::string &field, uint64_t i) {
    return field.size() >= (i + 1) * 4 ? dun_get_be32(field.data() + i * 4) : 0;
}

// The records' fields, one string a channel, as they go on the wire.
struct query_all_fields {
    std::string channel[kQueryAllLastField + 1];

    void add(const dun_query_entry_t &entry, uint64_t width) {
        std::string tag = entry.tag;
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

errstack_t *dun_trans_query_all_blobs(transaction_t *transaction, const void *start_tag, uint64_t start_length,
                                      uint32_t count, dun_blob_attr_queue_t *queue) {
    char wanted[4];
    dun_put_be32(wanted, count);
    bool sent = dun_trans_write_text(transaction, 0, "QueryAllBLOBs");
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
        const uint64_t width = error == nullptr ? dun_get_be32(width_field.data()) : 0;
        const uint64_t n = error == nullptr ? dun_get_be32(count_field.data()) : 0;
        std::string field[kQueryAllLastField + 1];
        if (error == nullptr) {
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
            const bool flags = field[7].size() / 4 >= n;
            const bool clusters[3] = {field[8].size() / 4 >= n, field[9].size() / 4 >= n, field[10].size() / 4 >= n};
            const bool positions = field[11].size() / 8 >= n;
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
                queue->push_back(attributes);
            }
        }
    }
    return dun_trans_client_done(transaction, error);
}

int dun_trans_query_all_blobs_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string start;
    if (!dun_trans_read_text(transaction, 1, UINT64_MAX, start)) return 2;
    std::string wanted;
    if (!dun_trans_read_text(transaction, 2, 5, wanted)) return 2;
    errstack_t *error = nullptr;
    const uint64_t width = dun_session_handle_get_tag_length(session);
    uint32_t count = 0;
    if (wanted.size() != 4) {
        error = es_create(DUN_ERROR_BAD_VALUE, "Error receiving the number of BLOBs to query.");
    } else {
        count = dun_get_be32(wanted.data());
    }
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
        dun_handle_query_iterator_destroy(iterator);
    }
    bool sent = true;
    for (uint32_t c = kQueryAllFirstField; c <= kQueryAllLastField && sent; ++c) {
        const std::string &bytes = fields.channel[c];
        if (!bytes.empty()) sent = !dun_trans_failed(tr_write_e(transaction, c, bytes.data(), bytes.size()));
    }
    if (sent && error == nullptr) {
        char count_field[4];
        dun_put_be32(count_field, written);
        sent = !dun_trans_failed(tr_write_e(transaction, 3, count_field, sizeof count_field));
    }
    if (!sent) {
        if (error != nullptr) es_destroy(error);
        return 2;
    }
    return dun_trans_server_answer(transaction, log, error) ? 0 : 2;
}
