// RetrieveLocalBLOB, StoreLocalBLOB and StoreParsedTag, the client's side.
#include "dunmere/lib/dun_trans_local.h"

#include <charconv>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_local_private.h"

namespace {

// The statistics record a server sends is at least this long.
constexpr uint64_t kLocalStatisticsMinimum = 24;

// The server compares these words exactly, so their spelling and case are part of the protocol.
const char *local_yes_no(bool flag) { return flag ? "Yes" : "No"; }

// Eight bytes, most significant first, whatever the host's byte order: 258 travels as 00 00 00 00
// 00 00 01 02. The explicit size in the string's constructor keeps the zero bytes, at which a C
// string would end.
std::string local_be64(uint64_t value) {
    char bytes[8];
    dun_put_be64(bytes, value);
    return std::string(bytes, sizeof bytes);
}

// The client's common ending: the reply, then what `more` reads, then the reset.
template <typename More>
errstack_t *local_finish_client(transaction_t *transaction, More more) {
    // The request must be closed before the wait, because the server's half reads nothing until it
    // has seen this end of transaction.
    if (dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    // `more` comes first so that it runs after a refusal too and can read what the server sends in
    // either case. If it fails, or the transaction holds an error or cannot be reset, the server's
    // own error is dropped and the caller sees a lost connection instead.
    if (!more(error == nullptr) || tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error != nullptr) es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

// The three counters when the server keeps them and sent them on `channel`.
bool local_read_statistics(dun_client_t *client, transaction_t *transaction, uint32_t channel,
                           dun_statistics_operation_t *statistics) {
    // True here means nothing went wrong, not that statistics arrived; the caller finds that out
    // from the record's validity.
    if (statistics == nullptr ||
        !dun_server_features_has(dun_client_get_server_features(client),
                                 DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS)) {
        return true;
    }
    if (dun_trans_failed(tr_wait_channel_e(transaction, channel))) return false;
    // A short or empty channel is no failure: with 23 bytes the record stays as the caller
    // initialised it, with 24 it is read.
    if (tr_available(transaction, channel) <= kLocalStatisticsMinimum - 1) return true;
    if (dun_trans_failed(dun_trans_read_operation_statistics(transaction, channel, statistics))) {
        // A read that broke off may have filled part of the record, so it is initialised again
        // before the failure is reported.
        dun_statistics_operation_initialise(statistics);
        return false;
    }
    return true;
}

}  // namespace

errstack_t *dun_trans_retrieve(transaction_t *transaction, const dun_file_description_t *file, const void *tag,
                               uint64_t tag_length, bool random_access, uint64_t blob_offset, uint64_t length,
                               bool integrity) {
    // Each field has its own channel number, which the server's half must match. The chain stops
    // at the first failed write.
    bool sent = dun_trans_write_text(transaction, 0, "RetrieveLocalBLOB") &&
                dun_trans_write_text(transaction, 1, std::string(static_cast<const char *>(tag), tag_length)) &&
                dun_trans_write_text(transaction, 2, file->path) &&
                dun_trans_write_text(transaction, 3, random_access ? "RandomAccess" : "File");
    // Channels 4 and 5 stay unused for a whole file; the server looks at them only after
    // "RandomAccess".
    if (sent && random_access) {
        sent = dun_trans_write_text(transaction, 4, local_be64(blob_offset)) &&
               dun_trans_write_text(transaction, 5, local_be64(length));
    }
    // A unit of 0 means the caller chose none, so the text "512" is sent; 4096 goes as "4096".
    sent = sent && dun_trans_write_text(transaction, 6, local_yes_no(integrity)) &&
           dun_trans_write_text(transaction, 7, local_yes_no(file->direct)) &&
           dun_trans_write_text(transaction, 8, std::to_string(file->unit != 0 ? file->unit : kLocalDefaultBlockSize)) &&
           dun_trans_write_text(transaction, 9, local_be64(file->offset)) &&
           dun_trans_write_text(transaction, 10, local_yes_no(file->socket)) &&
           dun_trans_write_text(transaction, 11, local_yes_no(file->trim));
    if (!sent) return dun_trans_lost(transaction);
    return local_finish_client(transaction, [](bool) { return true; });
}

errstack_t *dun_trans_store(dun_client_t *client, const dun_file_description_t *file,
                            const dun_store_filter_options_t *filter, const dun_store_options_t *options, void *tag,
                            uint64_t tag_size, dun_statistics_operation_t *statistics) {
    // Done before anything can fail, so every early return leaves the record initialised.
    if (statistics != nullptr) dun_statistics_operation_initialise(statistics);
    transaction_t *transaction = dun_client_get_connection(client);
    // The filter type goes as a four-byte big-endian number: type 3 becomes 00 00 00 03, and the
    // server takes the last byte.
    const char type[4] = {0, 0, 0, static_cast<char>(filter->filter_type)};
    const bool sent =
        dun_trans_write_text(transaction, 0, "StoreLocalBLOB") && dun_trans_write_text(transaction, 1, file->path) &&
        dun_trans_write_text(transaction, 2, std::to_string(filter->shift)) &&
        dun_trans_write_text(transaction, 3, local_yes_no(options->check_data)) &&
        dun_trans_write_text(transaction, 4, local_be64(file->offset)) &&
        dun_trans_write_text(transaction, 5, local_be64(file->length)) &&
        dun_trans_write_text(transaction, 6, local_yes_no(file->direct)) &&
        dun_trans_write_text(transaction, 7, std::to_string(file->unit != 0 ? file->unit : kLocalDefaultBlockSize)) &&
        dun_trans_write_text(transaction, 8, std::string(type, sizeof type)) &&
        dun_trans_write_text(transaction, 9, local_yes_no(options->skip_compression)) &&
        dun_trans_write_text(transaction, 10, local_yes_no(options->skip_deduplication)) &&
        dun_trans_write_text(transaction, 11, local_yes_no(file->socket)) &&
        dun_trans_write_text(transaction, 12, local_yes_no(options->skip_compaction));
    if (!sent) return dun_trans_lost(transaction);
    return local_finish_client(transaction, [&](bool succeeded) {
        // The server sends a tag after a failed store as well, so this channel is awaited whatever
        // the reply was.
        if (dun_trans_failed(tr_wait_channel_e(transaction, 2))) return false;
        uint64_t n = tr_available(transaction, 2);
        // The caller's buffer sets the limit: of a 32-byte tag, a 20-byte buffer gets the first 20
        // bytes.
        if (n > tag_size) n = tag_size;
        if (n > 0) tr_read(transaction, 2, tag, n);
        // Statistics are sent only after a successful store, so a refusal ends the reading here.
        return !succeeded || local_read_statistics(client, transaction, 3, statistics);
    });
}

errstack_t *dun_trans_store_parsed_tag(dun_client_t *client, const void *tag, uint64_t tag_length, uint32_t count,
                                       bool immunity, dun_statistics_operation_t *statistics) {
    if (statistics != nullptr) dun_statistics_operation_initialise(statistics);
    transaction_t *transaction = dun_client_get_connection(client);
    char amount[4];
    // The count is binary, not decimal text: 258 becomes 00 00 01 02, and the server refuses any
    // other length than four bytes.
    dun_put_be32(amount, count);
    if (!dun_trans_write_text(transaction, 0, "StoreParsedTag") ||
        !dun_trans_write_text(transaction, 1, std::string(static_cast<const char *>(tag), tag_length)) ||
        !dun_trans_write_text(transaction, 2, std::string(amount, sizeof amount)) ||
        !dun_trans_write_text(transaction, 3, local_yes_no(immunity))) {
        return dun_trans_lost(transaction);
    }
    return local_finish_client(transaction, [&](bool succeeded) {
        // No tag comes back for this request, so the statistics use channel 2, where
        // StoreLocalBLOB has them on channel 3.
        return !succeeded || local_read_statistics(client, transaction, 2, statistics);
    });
}

