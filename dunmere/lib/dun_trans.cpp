// Store transaction conventions: error records, the lost-connection error, session
// parameters, arrays, cluster lists and the operation statistics record.
#include "dunmere/lib/dun_trans.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_string.h"
#include "lib_trelmoor_c/trm_trans_observe.h"
#include "lib_trelmoor_c/version.h"

namespace {

// Converts between in-memory values and the bytes or text that both ends of a store transaction
// exchange, over numbered channels and with big-endian numbers. Error stacks travel either split
// over two channels or as one length-prefixed record; arrays carry a count before their elements;
// session parameters and cluster lists are comma-separated text. Readers treat counts and lengths
// as claims by the peer and compare them with what arrived or with the caller's capacity. Failures
// of the connection are given one common code and closing message, so callers can recognise them
// whatever the cause.
constexpr char kConnectionLost[] = "Network connection lost.";

// The specific cause goes in first and the general message is pushed on top, so the stack keeps
// both.
errstack_t *connection_lost(const char *text) {
    errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "%s", text);
    es_push(error, kConnectionLost);
    return error;
}

// No error becomes empty text, which lets the writers below take strlen without a separate case.
// The callers don't free the result.
const char *serial_text(errstack_t *error) { return error != nullptr ? es_text(error, ES_LAYOUT_SERIAL) : ""; }

// A peer's error stack from its layout-2 text, with its code.
errstack_t *peer_stack(const char *text, int32_t code) {
    errstack_t *error = es_parse(ES_LAYOUT_SERIAL, text);
    // The code sent separately is the one that counts, so it is set over whatever parsing the text
    // produced.
    es_set_code(error, code);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Error records

errstack_t *dun_trans_read_announced(transaction_t *transaction, uint32_t channel, uint64_t n, std::string &out,
                                     bool *complete) {
    // Reading in pieces lets `out` grow with the bytes that arrive rather than with the announced
    // `n`, so a huge claim costs no memory up front. For n = 10000 the pieces are 4096, 4096 and
    // 1808.
    char chunk[4096];
    *complete = true;
    while (n > 0) {
        const uint64_t want = std::min<uint64_t>(n, sizeof chunk);
        uint64_t got = 0;
        errstack_t *error = tr_read_exact(transaction, channel, chunk, want, complete, &got);
        // Appended before the error test, so `out` keeps the part that arrived even when the read
        // fails.
        out.append(chunk, got);
        // A NULL return with *complete false means the data ended early without a transport error;
        // callers have to test both.
        if (error != nullptr || !*complete) return error;
        n -= got;
    }
    return nullptr;
}

void dun_trans_send_error(transaction_t *transaction, errstack_t *error, uint32_t code_channel,
                          uint32_t text_channel) {
    uint8_t code[4];
    // Code 0 stands for success. Both channels are written in that case too, because the receiver
    // waits for both before it looks at the code.
    dun_put_be32(code, error != nullptr ? static_cast<uint32_t>(es_get_code(error)) : 0);
    tr_write_end(transaction, code_channel, code, sizeof code);
    const char *text = serial_text(error);
    tr_write_end(transaction, text_channel, text, strlen(text));
}

errstack_t *dun_trans_receive_error(transaction_t *transaction, uint32_t code_channel, uint32_t text_channel) {
    if (errstack_t *error = tr_wait_channel_e(transaction, code_channel)) return error;
    if (errstack_t *error = tr_wait_channel_e(transaction, text_channel)) return error;
    // The code is exactly four bytes; fewer or more means the two sides disagree about the layout.
    if (tr_available(transaction, code_channel) != 4) {
        return connection_lost("Malformed error code returned by server.");
    }
    uint8_t bytes[4];
    tr_read(transaction, code_channel, bytes, sizeof bytes);
    const auto code = static_cast<int32_t>(dun_get_be32(bytes));
    // Success ends here, and the text channel's content is not looked at.
    if (code == 0) return nullptr;
    // A failure must come with its text, as the returned stack is built from it.
    if (tr_available(transaction, text_channel) == 0) {
        return connection_lost("Malformed error stack returned by server.");
    }
    uint64_t length = 0;
    void *text = tr_read_all(transaction, text_channel, &length);
    // The peer's error and a failure to receive it come back through the same return value, so
    // NULL means that the record arrived and reported success.
    errstack_t *error = peer_stack(static_cast<const char *>(text), code);
    trm_mem_free(text);
    return error;
}

// The length leaves out its own four bytes. Without an error it covers the code alone, 4; with one
// it covers code, text length and text, so a text of 5 characters gives 13.
uint32_t dun_trans_error_record_length(errstack_t *error) {
    if (error == nullptr) return 4;
    return static_cast<uint32_t>(8 + strlen(serial_text(error)));
}

errstack_t *dun_trans_write_error(transaction_t *transaction, uint32_t channel, errstack_t *error) {
    const char *text = serial_text(error);
    const uint64_t n = strlen(text);
    // Four bytes more than the record length in both cases, for the length field itself: 8 bytes
    // for success, 17 for an error with 5 characters of text. Building the record whole allows a
    // single write.
    std::vector<uint8_t> record(error != nullptr ? 12 + n : 8);
    dun_put_be32(record.data(), dun_trans_error_record_length(error));
    dun_put_be32(record.data() + 4, error != nullptr ? static_cast<uint32_t>(es_get_code(error)) : 0);
    if (error != nullptr) {
        dun_put_be32(record.data() + 8, static_cast<uint32_t>(n));
        memcpy(record.data() + 12, text, n);
    }
    return tr_write_e(transaction, channel, record.data(), record.size());
}

errstack_t *dun_trans_read_error(transaction_t *transaction, uint32_t channel, errstack_t **peer_error) {
    uint32_t length = 0;
    // For callers that have no use for the size of the record.
    return dun_trans_read_error_sized(transaction, channel, peer_error, &length);
}

errstack_t *dun_trans_read_error_sized(transaction_t *transaction, uint32_t channel, errstack_t **peer_error,
                                       uint32_t *record_length) {
    *peer_error = nullptr;
    *record_length = 0;
    uint32_t length = 0;
    uint32_t code = 0;
    // The return value reports trouble reading the record, while *peer_error carries the error
    // inside it. *peer_error stays NULL until the whole record has been consumed, so a failed read
    // leaves the caller nothing to destroy there.
    if (errstack_t *error = tr_read_u32(transaction, channel, &length)) return error;
    *record_length = length;
    if (errstack_t *error = tr_read_u32(transaction, channel, &code)) return error;
    // The length field must cover the fields the record announces before any of its text is
    // read or kept: a record that breaks that cannot be read consistently.
    std::string text;
    uint64_t left_over = 0;
    if (code != 0) {
        // Must come before the subtraction of 8 below, which would wrap to a huge number for a
        // shorter length.
        if (length < 8) return connection_lost("Malformed error block: its length is too short for its fields.");
        uint32_t text_length = 0;
        if (errstack_t *error = tr_read_u32(transaction, channel, &text_length)) return error;
        if (text_length > length - 8) {
            return connection_lost("Malformed error block: its text runs past its length.");
        }
        bool complete = false;
        if (errstack_t *error = dun_trans_read_announced(transaction, channel, text_length, text, &complete)) return error;
        if (!complete) return connection_lost("Error block text is shorter than its length.");
        // Bytes the length covers beyond the known fields: length 20 with a text of 9 leaves 3.
        // They are skipped so that the next read on the channel starts after this record.
        left_over = length - 8 - text_length;
    } else {
        if (length < 4) return connection_lost("Malformed error block: its length is too short for its fields.");
        // A success record normally has length 4 and leaves nothing; length 10 would leave 6 bytes
        // to skip.
        left_over = length - 4;
    }
    if (left_over > 0) {
        bool complete = false;
        uint64_t skipped = 0;
        // No destination is given, since only the channel's read position matters here.
        if (errstack_t *error = tr_read_exact(transaction, channel, nullptr, left_over, &complete, &skipped)) {
            return error;
        }
        if (!complete) return connection_lost("Error block is shorter than its length.");
    }
    if (code != 0) *peer_error = peer_stack(text.c_str(), static_cast<int32_t>(code));
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The lost-connection error

errstack_t *dun_trans_exception_error(transaction_t *transaction) {
    // The kept error belongs to the transaction, so a copy is changed and returned, and the caller
    // owns it.
    errstack_t *kept = tr_get_error(transaction);
    errstack_t *error = kept != nullptr ? es_copy(kept) : es_create(DUN_ERROR_CONNECTION_LOST,
                                                                      "Network transaction exception error.");
    // Overrides the code of the copied error, so that the caller sees a lost connection whatever
    // had failed first.
    es_set_code(error, DUN_ERROR_CONNECTION_LOST);
    es_push(error, kConnectionLost);
    return error;
}

void dun_trans_network_error(errstack_t **error) {
    // Guarantees a stack to work on: the caller ends up with an error even if it had none, and an
    // existing one is changed in place.
    if (*error == nullptr) *error = es_create(DUN_ERROR_CONNECTION_LOST, "Network transaction error.");
    es_set_code(*error, DUN_ERROR_CONNECTION_LOST);
    es_push(*error, kConnectionLost);
}

errstack_t *dun_trans_observe_send(transaction_t *transaction, uint32_t channel, trm_observe_t *observer) {
    errstack_t *error = trm_trans_observe_send(observer, transaction, channel);
    // Any failure while observing is reported as a lost connection, with the original text kept
    // beneath.
    if (error != nullptr) dun_trans_network_error(&error);
    return error;
}

errstack_t *dun_trans_observe_receive(trm_observe_t *observer, transaction_t *transaction, uint32_t channel) {
    errstack_t *error = trm_trans_observe_receive(observer, transaction, channel);
    if (error != nullptr) dun_trans_network_error(&error);
    return error;
}

void dun_trans_log_error(log_t *log, errstack_t *error) {
    TRM_ASSERT(error != nullptr, "NULL error stack passed.");
    dun_error_log_stack(log, error);
}

// ---------------------------------------------------------------------------------------
// Session parameters

void dun_trans_format_parameters(char buffer[DUN_TRANS_PARAMETERS_SIZE], uint32_t channel_count,
                                 uint64_t connection_id) {
    const int n = snprintf(buffer, DUN_TRANS_PARAMETERS_SIZE, "%s=%u,%s=%" PRIu64, "CHANNELS", channel_count,
                           "CONNECTION_ID", connection_id);
    // snprintf returns the length the full text needs, so a value at or above the buffer size
    // means the text was cut. For 16 channels and connection 42 the text is
    // "CHANNELS=16,CONNECTION_ID=42".
    TRM_ASSERT(n >= 0 && n < DUN_TRANS_PARAMETERS_SIZE, "Buffer to small.");
}

namespace {

errstack_t *conversion_error(const std::string &name, const std::string &value, const char *message) {
    // Bad parameters carry the lost-connection code because the two sides can't agree on a
    // session.
    return es_create(DUN_ERROR_CONNECTION_LOST, "Invalid '%s' value '%s' conversion returned error %s", name.c_str(),
                     value.c_str(), message);
}

}  // namespace

errstack_t *dun_trans_parse_parameters(log_t *log, const char *text, version_t peer_version,
                                       transaction_t *transaction, dun_trans_side_t side) {
    // One bad item doesn't stop the parsing: the remaining items still take effect, and the
    // earliest error is returned at the end.
    errstack_t *first = nullptr;
    bool channels_accepted = false;
    // NULL text counts as empty, and empty pieces are dropped, so stray commas do no harm.
    for (const std::string &item : dun_split(text != nullptr ? text : "", ',')) {
        errstack_t *error = nullptr;
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            error = conversion_error(item, "", "No value.");
        } else {
            const std::string name = item.substr(0, equals);
            // Only the first equals sign separates, so a value may itself contain one: "A=b=c"
            // gives the value "b=c".
            const std::string value = item.substr(equals + 1);
            if (trm_string_equal(name.c_str(), "CHANNELS", TRM_CASE_INSENSITIVE)) {
                uint32_t count = 0;
                const char *message = trm_string_parse_uint32(value.c_str(), &count);
                // Zero parses without a message but is no usable channel count, so it gets its
                // own.
                if (message == nullptr && count == 0) message = "Less than or equal to zero.";
                if (message != nullptr) {
                    error = conversion_error(name, value, message);
                } else if (count < TR_DEFAULT_CHANNELS) {
                    // The transactions write their fields on fixed channels up to 14: a peer
                    // that offers fewer could only make them fail in the layer.
                    error = es_create(DUN_ERROR_CONNECTION_LOST,
                                      "The session parameter of %u transaction channels is below the %u channels "
                                      "the transactions use.",
                                      count, static_cast<unsigned>(TR_DEFAULT_CHANNELS));
                } else if (side == DUN_TRANS_SIDE_SERVER) {
                    // The server takes the offer without comparing the resulting count with the
                    // requested one. The client, in the branches below, refuses a count above its
                    // maximum and insists on getting exactly what was asked for.
                    tr_set_channel_count(transaction, count);
                    channels_accepted = true;
                } else if (count > TR_MAX_CHANNELS) {
                    error = es_create(DUN_ERROR_CONNECTION_LOST,
                                      "The session parameter of %u transaction channels exceeds the clients requested "
                                      "channel count of %u.",
                                      count, static_cast<unsigned>(TR_MAX_CHANNELS));
                } else {
                    const uint32_t set = tr_set_channel_count(transaction, count);
                    TRM_ASSERT(set == count, "Failed to set supported channels, requested %u, set %u.", count, set);
                    channels_accepted = true;
                }
            } else if (trm_string_equal(name.c_str(), "CONNECTION_ID", TRM_CASE_INSENSITIVE)) {
                // The identifier is only informative here, so an unprintable one is logged and
                // left out instead of failing the session. Names other than these two are passed
                // over without an error.
                if (trm_string_is_printable(value.c_str())) {
                    tr_set_connection_id(transaction, value.c_str());
                } else {
                    DUN_LOG(log, LOG_LEVEL_INFORMATION, "Unprintable connection identifier received.");
                }
            }
        }
        first = es_keep_first(first, error);
    }
    // Without an accepted count, a peer of at least version 3.2 gets the maximum. This also
    // applies when a CHANNELS item was present but refused; its error is still returned.
    if (!channels_accepted && version_at_least(peer_version, version_pack(VERSION_KIND_ANY, 3, 2, VERSION_SLOT_ANY))) {
        const uint32_t set = tr_set_channel_count(transaction, TR_MAX_CHANNELS);
        TRM_ASSERT(set == TR_MAX_CHANNELS, "Failed to set supported channels, requested %i, set %i.",
                   static_cast<int>(TR_MAX_CHANNELS), static_cast<int>(set));
    }
    return first;
}

// ---------------------------------------------------------------------------------------
// Arrays

void dun_trans_array_serialise(transaction_t *transaction, uint32_t channel, uint64_t count, const uint64_t *values) {
    // The count travels in 32 bits, so a larger one would be cut short and no longer match the
    // elements that follow.
    TRM_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
    // Four bytes of count and eight for each element: three values take 28 bytes.
    std::vector<uint8_t> bytes(4 + 8 * count);
    dun_put_be32(bytes.data(), static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < count; ++i) dun_put_be64(bytes.data() + 4 + 8 * i, values[i]);
    tr_write(transaction, channel, bytes.data(), bytes.size());
}

bool dun_trans_array_deserialise(const void *buffer, uint64_t length, uint64_t capacity, uint64_t *destination,
                                 uint64_t *count) {
    // Clearing first means elements that weren't sent read as 0, and a failed call leaves zeros
    // rather than old values. *count is set only on success.
    std::fill(destination, destination + capacity, 0);
    if (length < 4) return false;
    const auto *in = static_cast<const uint8_t *>(buffer);
    const uint64_t sent = dun_get_be32(in);
    const uint64_t taken = std::min(sent, capacity);
    // Dividing the bytes at hand avoids multiplying the peer's count. Only the elements that fit
    // the destination need to be present: 5 sent into a capacity of 3 requires 28 bytes, fills 3
    // and reports 5, so *count can exceed the capacity.
    if (taken > (length - 4) / 8) return false;
    for (uint64_t i = 0; i < taken; ++i) destination[i] = dun_get_be64(in + 4 + 8 * i);
    *count = sent;
    return true;
}

bool dun_trans_read_u64_array(transaction_t *transaction, uint32_t channel, uint64_t capacity,
                              uint64_t *destination, uint64_t *count) {
    std::fill(destination, destination + capacity, 0);
    uint8_t head[4];
    if (!dun_trans_wait_available(transaction, channel, 4) || tr_read(transaction, channel, head, 4) != 4) return false;
    // Elements beyond the capacity stay unread in the channel, and *count reports the number
    // stored, not the number sent.
    const uint64_t taken = std::min<uint64_t>(dun_get_be32(head), capacity);
    // The count is the peer's: only the elements that have arrived are read.
    if (!dun_trans_wait_available(transaction, channel, 8 * taken)) return false;
    for (uint64_t i = 0; i < taken; ++i) {
        uint8_t value[8];
        if (tr_read(transaction, channel, value, 8) != 8) return false;
        destination[i] = dun_get_be64(value);
    }
    *count = taken;
    return true;
}

bool dun_trans_read_u64_array_exact(transaction_t *transaction, uint32_t channel, uint64_t count,
                                    uint64_t *destination) {
    // Doesn't wait: the array must have arrived in full before the call.
    if (tr_available(transaction, channel) <= 3) return false;
    uint8_t head[4];
    tr_read(transaction, channel, head, 4);
    // Both the count and the remaining bytes must match exactly, so trailing data is refused too.
    // With count 2, 16 bytes must follow the first four. A refusal leaves the destination
    // unchanged, but the count has been consumed.
    if (dun_get_be32(head) != count || tr_available(transaction, channel) != 8 * count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t value[8];
        tr_read(transaction, channel, value, 8);
        destination[i] = dun_get_be64(value);
    }
    return true;
}

void dun_trans_write_u32_pair_array(transaction_t *transaction, uint32_t channel, uint64_t count,
                                    const uint32_t *values) {
    TRM_ASSERT(count <= 0xFFFFFFFFu, "Too many array elements.");
    // `count` is in pairs, so `values` must hold twice as many numbers: three pairs are six
    // numbers and 28 bytes.
    std::vector<uint8_t> bytes(4 + 8 * count);
    dun_put_be32(bytes.data(), static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < 2 * count; ++i) dun_put_be32(bytes.data() + 4 + 4 * i, values[i]);
    tr_write(transaction, channel, bytes.data(), bytes.size());
}

bool dun_trans_read_u32_pair_array(transaction_t *transaction, uint32_t channel, uint64_t *count,
                                   uint32_t *destination) {
    if (tr_available(transaction, channel) <= 3) return false;
    uint8_t head[4];
    tr_read(transaction, channel, head, 4);
    const uint64_t sent = dun_get_be32(head);
    // *count comes in as the room in the destination, in pairs, and goes out as the number
    // received. An array that is too long is refused, not shortened as in
    // dun_trans_read_u64_array, and *count then keeps the caller's value.
    if (sent > *count || tr_available(transaction, channel) != 8 * sent) return false;
    for (uint64_t i = 0; i < 2 * sent; ++i) {
        uint8_t value[4];
        tr_read(transaction, channel, value, 4);
        destination[i] = dun_get_be32(value);
    }
    *count = sent;
    return true;
}

// ---------------------------------------------------------------------------------------
// Cluster lists

void dun_trans_print_u32_list(const array_t *values, rope_t *rope) {
    // Writes 4, 7 and 9 as "4,7,9", the form dun_trans_parse_u32_list reads back. An empty array
    // appends nothing.
    for (uint64_t i = 0; i < array_get_length(values); ++i) {
        rope_append_printf(rope, i == 0 ? "%u" : ",%u", *static_cast<const uint32_t *>(array_get_element(values, i)));
    }
}

errstack_t *dun_trans_parse_u32_list(array_t *values, const char *text) {
    // Numbers are appended even when an error is returned, so the caller has to look at both
    // results.
    errstack_t *first = nullptr;
    for (const std::string &item : dun_split(text != nullptr ? text : "", ',')) {
        uint32_t value = 0;
        const char *message = trm_string_parse_uint32(item.c_str(), &value);
        if (message != nullptr) {
            // An unreadable number still takes a place in the array, as 0, so later ones keep
            // their positions: "3,x,5" gives 3, 0, 5 and an error naming x. Empty pieces take no
            // place, so "3,,5" gives 3 and 5.
            value = 0;
            // Only the first failure builds a stack; later ones just add their 0.
            if (first == nullptr) {
                first = es_create(DUN_ERROR_BAD_VALUE, "%s", message);
                es_push(first, "Error parsing received cluster number \"%s\".", item.c_str());
            }
        }
        array_append(values, &value);
    }
    return first;
}

// ---------------------------------------------------------------------------------------
// Operation statistics

errstack_t *dun_trans_write_operation_statistics(transaction_t *transaction, uint32_t channel,
                                                 const dun_statistics_operation_t *record) {
    dun_statistics_operation_check(record);
    uint8_t bytes[DUN_TRANS_OPERATION_STATISTICS_SIZE];
    // The layout is fixed: three counters of eight bytes at offsets 0, 8 and 16, then the valid
    // flag at 24. The reader depends on the same offsets.
    dun_put_be64(bytes, record->input_bytes);
    dun_put_be64(bytes + 8, record->unique_bytes);
    dun_put_be64(bytes + 16, record->unique_compressed_bytes);
    bytes[24] = trm_atomic_get32(&record->valid) != 0 ? 1 : 0;
    return tr_write_e(transaction, channel, bytes, sizeof bytes);
}

errstack_t *dun_trans_read_operation_statistics(transaction_t *transaction, uint32_t channel,
                                                dun_statistics_operation_t *record) {
    dun_statistics_operation_check(record);
    if (errstack_t *error = tr_wait_channel_e(transaction, channel)) return error;
    const uint64_t available = tr_available(transaction, channel);
    // The three counters are the minimum; with fewer bytes the record is left as it was.
    if (available < 24) {
        return es_create(DUN_ERROR_NETWORK_ARGUMENT,
                         "Not all of the operation statistics have been supplied by the server.");
    }
    uint8_t bytes[DUN_TRANS_OPERATION_STATISTICS_SIZE] = {};
    // Takes the flag byte if there is one; anything after the 25th byte stays in the channel.
    tr_read(transaction, channel, bytes, available == 24 ? 24 : 25);
    // The counters go in before the flag is examined, so that a cleared flag from the peer is the
    // last word on validity. When only 24 bytes came, the flag byte in the array is merely its
    // initial 0, which is why the length is tested as well.
    dun_statistics_operation_set(record, dun_get_be64(bytes), dun_get_be64(bytes + 8), dun_get_be64(bytes + 16));
    // Servers before the valid byte send the three counters alone, and theirs are valid.
    if (available > 24 && (bytes[24] & 1) == 0) trm_atomic_set32(&record->valid, 0);
    return nullptr;
}
