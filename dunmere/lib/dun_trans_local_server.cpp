// RetrieveLocalBLOB, StoreLocalBLOB and StoreParsedTag, the server's side: the request read and
// the files handed to the connection's session handle.
#include "dunmere/lib/dun_trans_local.h"

#include <charconv>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_store.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_local_private.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Decimal text into an unsigned number no larger than `maximum`; false for anything else.
bool local_parse_decimal(const std::string &text, uint64_t maximum, uint64_t *value) {
    if (text.empty()) return false;
    uint64_t parsed = 0;
    // Parsing must use up the whole text. With a maximum of 65535, "512" gives 512, while "12x"
    // stops early, "-1" has a sign that an unsigned parse does not take, and "70000" is too large.
    // On failure `*value` is left untouched.
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
    if (failure != std::errc() || end != text.data() + text.size() || parsed > maximum) return false;
    *value = parsed;
    return true;
}

// The fields both file requests share: "Yes"/"No"/empty direct I/O and the block size.
bool local_read_direct(transaction_t *transaction, log_t *log, uint32_t channel, bool *direct, bool *ok) {
    // There are two separate outcomes here. A false return means the channel could not be read,
    // and the caller gives up with 2; a cleared `*ok` means the text was unusable, and the caller
    // refuses the request. `*ok` is never set to true here, so an earlier failure stands.
    std::string field;
    if (!dun_trans_read_text(transaction, channel, DUN_TRANS_SHORT_FIELD, field)) return false;
    if (field.empty() || field == "Yes") {
        *direct = true;
    } else if (field == "No") {
        *direct = false;
    } else {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving direct I/O flag.");
        *ok = false;
    }
    return true;
}

bool local_read_block_size(transaction_t *transaction, log_t *log, uint32_t channel, uint32_t *unit, bool *ok) {
    std::string field;
    if (!dun_trans_read_text(transaction, channel, DUN_TRANS_SHORT_FIELD, field)) return false;
    *unit = kLocalDefaultBlockSize;
    uint64_t value = 0;
    // An empty field is accepted and keeps the default of 512 assigned above.
    if (field.empty()) return true;
    // The UINT32_MAX limit is what makes the narrowing cast below lossless: "4294967296" is turned
    // down here instead of becoming 0.
    if (!local_parse_decimal(field, UINT32_MAX, &value)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving optimum block transfer size.");
        *ok = false;
    } else {
        *unit = static_cast<uint32_t>(value);
    }
    return true;
}

// This reader is lenient: anything but the exact text "Yes", an empty field included, turns the
// flag off without an error. Only a failed read returns false.
bool local_read_flag(transaction_t *transaction, uint32_t channel, bool *flag) {
    std::string field;
    if (!dun_trans_read_text(transaction, channel, DUN_TRANS_SHORT_FIELD, field)) return false;
    *flag = field == "Yes";
    return true;
}

// Without a file area the server reads and writes no file for a client.
errstack_t *local_no_area(const rope_t *area) {
    // A null rope and an empty one both count as no area. The error goes to the client as an
    // ordinary reply, unlike a malformed request, which gets none.
    if (area != nullptr && !rope_is_empty(area)) return nullptr;
    return es_create(DUN_ERROR_FILE, "Local file transfers need the FileWriteRoot directory, which is not defined.");
}

// A request the server cannot use: end-of-transaction without a reply, and the loop drops
// the connection.
int local_refuse(transaction_t *transaction) {
    // The outcome is 2 whether or not the end of transaction could be sent, so a failure here is
    // just freed.
    if (errstack_t *failure = tr_send_eot_e(transaction)) es_destroy(failure);
    return 2;
}

// The reply, the logged error and the end of a server half.
int local_reply(transaction_t *transaction, log_t *log, errstack_t *error, bool sent) {
    // Takes ownership of `error`. When an earlier write has failed, `sent` is false and the reply
    // is skipped, but the error is still logged and destroyed below.
    sent = sent && dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    // The result tells about the connection, not the operation: a failed retrieval whose reply
    // reached the end still gives 0, so the session goes on.
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}

}  // namespace

int dun_trans_retrieve_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                              const rope_t *area) {
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type.");
    // The whole request has to be in before any field is read. That also makes the reading order
    // free: the path on channel 2 is taken before the tag on channel 1.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string path;
    std::string field;
    std::string tag;
    if (!dun_trans_read_text(transaction, 2, UINT64_MAX, path)) return 2;
    if (!dun_trans_read_text(transaction, 1, 256, tag)) return 2;
    bool ok = true;
    // The session knows the one tag length it works with. A mismatch only clears `ok`; the checks
    // that follow are then skipped and the request is refused at a single place further down.
    if (tag.size() != dun_session_handle_get_tag_length(session)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving BLOB tag.");
        ok = false;
    }
    bool random_access = false;
    uint64_t blob_offset = 0;
    uint64_t length = 0;
    if (!dun_trans_read_text(transaction, 3, DUN_TRANS_SHORT_FIELD, field)) return 2;
    // Testing `ok` in both branches keeps a request that has already failed from being logged a
    // second time for its type.
    if (ok && field == "RandomAccess") {
        random_access = true;
        std::string offset_field;
        // The limit of 9 is one more than the 8 bytes wanted, so an overlong number cannot be
        // taken for a valid one.
        if (!dun_trans_read_text(transaction, 4, 9, offset_field) || !dun_trans_read_text(transaction, 5, 9, field)) {
            return 2;
        }
        if (offset_field.size() != 8 || field.size() != 8) {
            DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving random access details.");
            ok = false;
        } else {
            // Both numbers are big-endian, as the client's half writes them: 00 00 00 00 00 00 01
            // 00 is 256.
            blob_offset = dun_get_be64(offset_field.data());
            length = dun_get_be64(field.data());
        }
    } else if (ok && field != "File") {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving file request type.");
        ok = false;
    }
    bool integrity = false;
    if (ok) {
        if (!dun_trans_read_text(transaction, 6, DUN_TRANS_SHORT_FIELD, field)) return 2;
        // Stricter than `local_read_flag`: an empty or unknown text is refused, so a check of the
        // BLOB is not dropped silently.
        if (field != "Yes" && field != "No") {
            DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving integrity check setting.");
            ok = false;
        }
        integrity = field == "Yes";
    }
    dun_file_description_t file{};
    // A bad direct I/O text clears `ok` but still returns true, so the block size is read too and
    // both mistakes can be logged in one go.
    if (ok && (!local_read_direct(transaction, log, 7, &file.direct, &ok) ||
               !local_read_block_size(transaction, log, 8, &file.unit, &ok))) {
        return 2;
    }
    if (ok) {
        if (!dun_trans_read_text(transaction, 9, 9, field)) return 2;
        // A file offset that is not one number would write the BLOB at the wrong place.
        if (field.size() == 8) {
            // An empty field is allowed and leaves the offset at the 0 that `file{}` gave it.
            file.offset = dun_get_be64(field.data());
        } else if (!field.empty()) {
            DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving file offset details.");
            ok = false;
        }
    }
    // All malformed fields end here, before the session handle has been asked to do anything.
    if (!ok) return local_refuse(transaction);
    if (!local_read_flag(transaction, 10, &file.socket) || !local_read_flag(transaction, 11, &file.trim)) return 2;
    // `file` only borrows the text, so `path` must stay alive and unchanged until the retrieval
    // below has returned.
    file.path = path.c_str();
    file.area = area;

    dun_statistics_t *statistics = dun_session_handle_get_dunmere(session)->statistics;
    trm_observe_t *observer = tr_get_observer(transaction);
    errstack_t *error = local_no_area(area);
    if (error == nullptr) {
        // The integrity setting is passed on only for a whole file; a range request has to carry a
        // valid one but does not use it.
        error = random_access ? dun_handle_retrieve_file_range(session, log, statistics, tag.data(), tag.size(), &file,
                                                               blob_offset, length, observer)
                              : dun_handle_retrieve_file(session, log, statistics, tag.data(), tag.size(), &file,
                                                         integrity, observer);
    }
    return local_reply(transaction, log, error, true);
}

int dun_trans_store_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session, const rope_t *area) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string path;
    std::string field;
    if (!dun_trans_read_text(transaction, 1, UINT64_MAX, path)) return 2;
    dun_store_filter_options_t filter;
    dun_store_filter_options_init(&filter);
    dun_store_stream_options_t options;
    dun_store_stream_options_init(&options);
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, field)) return 2;
    uint64_t shift = 0;
    // A bad shift does not refuse the request, as the other malformed fields do. "65536" or "abc"
    // logs a warning, and the filter keeps the shift its initialiser gave it.
    if (local_parse_decimal(field, UINT16_MAX, &shift)) {
        filter.shift = static_cast<uint16_t>(shift);
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Shift argument is invalid. The data will not be shifted.");
    }
    if (!local_read_flag(transaction, 3, &options.store.check_data)) return 2;
    dun_file_description_t file{};
    std::string length_field;
    if (!dun_trans_read_text(transaction, 4, 9, field) || !dun_trans_read_text(transaction, 5, 9, length_field)) {
        return 2;
    }
    bool ok = true;
    // Both numbers are mandatory here. An empty offset, which a retrieval accepts, refuses a
    // store.
    if (field.size() != 8 || length_field.size() != 8) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving random access details.");
        ok = false;
    } else {
        file.offset = dun_get_be64(field.data());
        file.length = dun_get_be64(length_field.data());
    }
    if (ok && (!local_read_direct(transaction, log, 6, &file.direct, &ok) ||
               !local_read_block_size(transaction, log, 7, &file.unit, &ok))) {
        return 2;
    }
    if (ok) {
        if (!dun_trans_read_text(transaction, 8, 5, field)) return 2;
        if (field.size() == 4) {
            // The number is big-endian, so its lowest byte is the last one: 00 00 00 03 selects
            // type 3. An empty field keeps the initialiser's type.
            filter.filter_type = static_cast<uint8_t>(field[3]);
        } else if (!field.empty()) {
            DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving filter type argument.");
            ok = false;
        }
    }
    trm_observe_t *observer = tr_get_observer(transaction);
    // Starting from 2 lets a failed flag read fall through to the observer's clean-up at the end
    // instead of returning past it.
    int result = 2;
    if (!ok) {
        result = local_refuse(transaction);
    } else if (local_read_flag(transaction, 9, &options.store.skip_compression) &&
               local_read_flag(transaction, 10, &options.store.skip_deduplication) &&
               local_read_flag(transaction, 11, &file.socket) &&
               local_read_flag(transaction, 12, &options.store.skip_compaction)) {
        // The handle uses `path` through this pointer, so the string must outlive the store below.
        file.path = path.c_str();
        file.area = area;
        if (observer != nullptr) {
            trm_observe_set(observer, "Filename", file.path, 0);
            trm_observe_set(observer, "Use Direct IO", file.direct ? "True" : "False", 0);
        }
        const uint64_t tag_length = dun_session_handle_get_tag_length(session);
        // Sized in advance for the handle to fill. It is sent after a failure too, then still
        // holding whatever is in it, because the client waits for the tag channel in both cases.
        std::string tag(tag_length, '\0');
        uint64_t stored = 0;
        dun_statistics_operation_t operation;
        dun_statistics_operation_initialise(&operation);
        errstack_t *error = local_no_area(area);
        // Without an area the handle is not called, and the error takes the same way to the client
        // as a failed store.
        if (error == nullptr) {
            error = dun_handle_store_file(session, log, dun_session_handle_get_dunmere(session)->statistics, &file,
                                          &filter, &options, 0, 0, false, observer, tag.data(), &stored, nullptr,
                                          &operation);
        }
        bool sent = true;
        // Statistics go out only for a successful store whose record is marked valid. Ending
        // channel 3 at once tells the client, which waits for that channel, that the record is
        // complete.
        if (error == nullptr && trm_atomic_get32(&operation.valid) != 0) {
            sent = !dun_trans_failed(dun_trans_write_operation_statistics(transaction, 3, &operation)) &&
                   !dun_trans_failed(tr_end_channel_e(transaction, 3));
        }
        // `local_reply` does not fit here, since the tag must be written between the reply and the
        // end of transaction.
        sent = sent && dun_trans_send_error_e(transaction, error, 0, 1);
        if (error != nullptr) {
            dun_trans_log_error(log, error);
            es_destroy(error);
        }
        sent = sent && dun_trans_write_text(transaction, 2, tag);
        result = sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
    }
    if (observer != nullptr) {
        // This runs after a refusal as well, when the names were not set here, so a failed removal
        // is expected and its error is simply freed.
        for (const char *name : {"Filename", "Use Direct IO", "Filter"}) {
            if (errstack_t *removed = trm_observe_remove(observer, name, 0)) es_destroy(removed);
        }
    }
    return result;
}

int dun_trans_store_parsed_tag_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    DUN_LOG(log, LOG_LEVEL_DEBUG, "%s.", "StoreParsedTag");
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string field;
    std::string tag;
    // Five bytes are allowed where four are wanted, so a longer count cannot pass as a valid one.
    if (!dun_trans_read_text(transaction, 2, 5, field)) return 2;
    if (field.size() != 4) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving increment count.");
        return local_refuse(transaction);
    }
    // Big-endian, the counterpart of the client's `dun_put_be32`: 00 00 01 02 adds 258 references.
    const uint32_t count = dun_get_be32(field.data());
    if (!dun_trans_read_text(transaction, 1, 256, tag)) return 2;
    // The length must be checked before the handle sees the tag; a wrong one ends the request
    // without a reply.
    if (tag.size() != dun_session_handle_get_tag_length(session)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "The server received a malformed tag.");
        return local_refuse(transaction);
    }
    bool immunity = false;
    if (!local_read_flag(transaction, 3, &immunity)) return 2;
    // The handle call below takes no observer argument, so the transaction's observer is given to
    // the session first.
    dun_session_handle_set_observe(session, tr_get_observer(transaction));
    dun_store_stream_options_t options;
    dun_store_stream_options_init(&options);
    dun_statistics_operation_t operation;
    dun_statistics_operation_initialise(&operation);
    errstack_t *error = dun_handle_store_parsed_tag(session, log, tag.data(), tag.size(),
                                                    immunity ? uint32_t{DUN_STORE_PARSED_TAG_IMMUNITY} : 0u, &options, count,
                                                    &operation);
    bool sent = true;
    // The record uses channel 2, where the client's half looks for it, and is written ahead of the
    // reply. If writing fails, `local_reply` skips the reply but still frees the error.
    if (error == nullptr && trm_atomic_get32(&operation.valid) != 0) {
        sent = !dun_trans_failed(dun_trans_write_operation_statistics(transaction, 2, &operation)) &&
               !dun_trans_failed(tr_end_channel_e(transaction, 2));
    }
    return local_reply(transaction, log, error, sent);
}
