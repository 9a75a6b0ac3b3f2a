// Liberate, the client's side: the start, status, cancel and stop exchanges.
#include "dunmere/lib/dun_trans_liberate.h"

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// One exchange's reply error (channel 1); a layer failure is the lost connection.
errstack_t *liberate_exchange_reply(transaction_t *transaction) {
    // The server sends its reply only after it has seen the client's end of transaction, so this
    // end goes out first and the server's is awaited before channel 1 is read.
    if (dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *peer = nullptr;
    // Two failures are kept apart here: the returned step is the layer's, while peer receives the
    // error the server reported. A failed step may still have filled peer, so it is released
    // before the lost connection is returned.
    if (dun_trans_failed(dun_trans_read_error(transaction, 1, &peer))) {
        if (peer != nullptr) es_destroy(peer);
        return dun_trans_lost(transaction);
    }
    return peer;
}

// The status record of channel 2: at least 56 bytes after its length; bytes beyond them are
// skipped.
errstack_t *liberate_read_status(transaction_t *transaction, dun_liberate_status_t *status) {
    *status = dun_liberate_status_t{};
    uint32_t length = 0;
    if (dun_trans_failed(tr_read_u32(transaction, 2, &length))) return dun_trans_lost(transaction);
    // A longer record is accepted: a length of 64 gives the seven slots and then 8 bytes to skip,
    // while 55 is refused before a slot is read.
    if (length < DUN_LIBERATE_STATUS_LENGTH) {
        return es_create(DUN_ERROR_CONNECTION_LOST, "Incomplete liberate status returned.");
    }
    // The slots are gathered in a local record, so a failure at, say, the fourth one leaves
    // *status zeroed rather than half filled.
    dun_liberate_status_t read{};
    for (uint64_t &slot : read.slots) {
        if (dun_trans_failed(tr_read_u64(transaction, 2, &slot))) return dun_trans_lost(transaction);
    }
    bool complete = true;
    uint64_t skipped = 0;
    if (length > DUN_LIBERATE_STATUS_LENGTH &&
        dun_trans_failed(tr_read_exact(transaction, 2, nullptr, length - DUN_LIBERATE_STATUS_LENGTH, &complete,
                                       &skipped))) {
        return dun_trans_lost(transaction);
    }
    if (!complete) return es_create(DUN_ERROR_CONNECTION_LOST, "Incomplete liberate status returned.");
    *status = read;
    return nullptr;
}

// Runs one command exchange within the conversation that the start opened. The caller owns the
// returned error; status may be null for a command whose reply carries no record.
errstack_t *liberate_command(dun_client_t *client, uint32_t command, dun_liberate_status_t *status) {
    if (status != nullptr) *status = dun_liberate_status_t{};
    transaction_t *transaction = dun_client_get_connection(client);
    if (dun_trans_failed(tr_write_u32(transaction, 1, command)) ||
        dun_trans_failed(tr_end_channel_e(transaction, 1))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = liberate_exchange_reply(transaction);
    // The server writes channel 2 only when it reports no error, so after an error there is no
    // record to read.
    if (error == nullptr && status != nullptr) error = liberate_read_status(transaction, status);
    // The reset is made after a reported error too, so that the next command can use the
    // connection. A layer failure replaces whatever error was found before it.
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error != nullptr) es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

}  // namespace

// A null clusters is sent as count 0, meaning all clusters. The assertion keeps an empty array
// from being sent as that same 0.
errstack_t *dun_trans_liberate_start(dun_client_t *client, const array_t *clusters, uint32_t option) {
    TRM_ASSERT(clusters == nullptr || array_get_length(clusters) != 0, "Zero length array.");
    transaction_t *transaction = dun_client_get_connection(client);
    const uint64_t count = clusters != nullptr ? array_get_length(clusters) : 0;
    // Two clusters make 16 bytes: the count in bytes 0 to 7, the numbers at 8 and 12.
    std::vector<uint8_t> list(8 + 4 * count);
    dun_put_be64(list.data(), count);
    for (uint64_t i = 0; i < count; ++i) {
        dun_put_be32(list.data() + 8 + 4 * i, *static_cast<const uint32_t *>(array_get_element(clusters, i)));
    }
    // The big-endian u16 has a fixed zero high byte, so only the low eight bits of option travel.
    uint8_t word[2];
    word[0] = 0;
    word[1] = static_cast<uint8_t>(option);
    if (!dun_trans_write_text(transaction, 0, "Liberate") ||
        !dun_trans_write_text(transaction, 3, std::string(reinterpret_cast<const char *>(list.data()), list.size())) ||
        !dun_trans_write_text(transaction, 2, std::string(reinterpret_cast<const char *>(word), sizeof word))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = liberate_exchange_reply(transaction);
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error != nullptr) es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

errstack_t *dun_trans_liberate_status(dun_client_t *client, dun_liberate_status_t *status) {
    return liberate_command(client, DUN_LIBERATE_COMMAND_STATUS, status);
}

// Asks for no status, matching the server, which answers a cancel on channel 1 alone.
errstack_t *dun_trans_liberate_cancel(dun_client_t *client) {
    return liberate_command(client, DUN_LIBERATE_COMMAND_CANCEL, nullptr);
}

// The server gives up its liberation handle even when the stop reports an error, so no further
// command can follow.
errstack_t *dun_trans_liberate_stop(dun_client_t *client, dun_liberate_status_t *status) {
    return liberate_command(client, DUN_LIBERATE_COMMAND_STOP, status);
}

