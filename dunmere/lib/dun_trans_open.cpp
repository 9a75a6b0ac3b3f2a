// Open and Ping, the client's side, and the open mode's texts.
#include "dunmere/lib/dun_trans_open.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_open_private.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_string.h"

namespace {

errstack_t *setting_error(const char *text) { return es_create(DUN_ERROR_SETTING, "%s", text); }

bool parse_i64(const std::string &text, int64_t *value) {
    // The parser returns a null message on success. Empty text is turned down first, so a missing
    // value is not read as a number.
    return !text.empty() && trm_string_parse_int64(text.c_str(), value) == nullptr;
}

bool known(uint32_t setting, int64_t value) {
    switch (setting) {
    case DUN_SETTING_BlockletParser:
        // The range is tested before the cast, which would otherwise turn 4294967296 into key 0
        // and look up the wrong parser.
        return value >= 0 && value <= UINT32_MAX && blocklet_parser_find_by_key(static_cast<uint32_t>(value)) != nullptr;
    case DUN_SETTING_HashFunction:
        // A number within the range is still refused when it maps to no signature algorithm.
        return value >= 0 && value <= 11 && dun_settings_hash_function_to_algorithm(value) != DUN_SETTINGS_NO_SIGNATURE;
    case DUN_SETTING_BLOBTag:
        return value >= DUN_SETTINGS_TAG_HASH && value <= DUN_SETTINGS_TAG_SEQUENCE;
    default:
        return true;
    }
}

// The rules a store's own settings obey, for the values that came from the server.
constexpr uint32_t kChecked[] = {
    DUN_SETTING_BlockletParser, DUN_SETTING_MinimumBlockletLength, DUN_SETTING_MeanBlockletLength,
    DUN_SETTING_MaximumBlockletLength, DUN_SETTING_CompressionFunction, DUN_SETTING_HashFunction,
    DUN_SETTING_BLOBTag, DUN_SETTING_RetrieveBufferSize, DUN_SETTING_StoreBufferSize,
};

}  // namespace

const char *dun_trans_open_mode_text(uint32_t mode) {
    return mode == DUN_OPEN_RECOVER_FOREGROUND ? "RecoverForeground" : "RecoverBackground";
}

uint32_t dun_trans_open_mode_from_text(const char *text) {
    // Any other text, an unknown or empty one included, selects background recovery, so this never
    // reports a failure.
    return strcmp(text, "RecoverForeground") == 0 ? DUN_OPEN_RECOVER_FOREGROUND : DUN_OPEN_RECOVER_BACKGROUND;
}

errstack_t *dun_trans_open(transaction_t *transaction, uint32_t mode, dun_settings_t *settings, int32_t *settings_count,
                           uint64_t *compression_set, rope_t *store_path) {
    if (!dun_trans_write_text(transaction, 0, "Open") ||
        !dun_trans_write_text(transaction, 1, dun_trans_open_mode_text(mode)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (error != nullptr) {
        // The server's error is returned only if the connection could be reset; otherwise a lost
        // connection matters more to the caller and replaces it.
        if (!dun_trans_reset(transaction)) {
            es_destroy(error);
            return dun_trans_lost(transaction);
        }
        return error;
    }

    // The values land in a scratch copy; the caller's settings change only once they all pass.
    dun_settings_t *received = dun_settings_create();
    // Starting from the caller's settings keeps the values that the server does not send.
    dun_settings_copy(settings, received);
    std::string text;
    for (const OpenValue &value : kOpenValues) {
        if (!dun_trans_read_text(transaction, value.channel, DUN_TRANS_SHORT_FIELD, text)) break;
        int64_t number = 0;
        // The number must parse and be one this client knows, for example a blocklet parser it
        // really has. The first bad value ends the loop with its own message.
        if (!parse_i64(text, &number) || !known(value.setting, number)) {
            error = setting_error(value.message);
            break;
        }
        dun_settings_set_integer(received, value.setting, number);
    }
    int64_t compression = 0;
    if (error == nullptr && dun_trans_read_text(transaction, 11, DUN_TRANS_SHORT_FIELD, text) && !text.empty()) {
        // Again the range comes before the cast, and the type must have a name in this library. An
        // empty field skips the test and leaves 0.
        if (!parse_i64(text, &compression) || compression < 0 || compression > UINT32_MAX ||
            compress_type_name(static_cast<uint32_t>(compression)) == nullptr) {
            error = setting_error("Could not parse compression algorithm sent from server.");
        }
    }
    if (error == nullptr) dun_settings_set_integer(received, DUN_SETTING_CompressionFunction, compression);
    int64_t repository = 0;
    if (error == nullptr && dun_trans_read_text(transaction, 12, DUN_TRANS_SHORT_FIELD, text) && !text.empty() &&
        !parse_i64(text, &repository)) {
        error = setting_error("Could not parse repository ID sent from server.");
    }
    // The ID is parsed as signed and stored as unsigned, so "-1" becomes the largest 64-bit value.
    // An empty field gives 0.
    if (error == nullptr) dun_settings_set_repository_id(received, static_cast<uint64_t>(repository));
    // The caller receives -1 when the server sent no count, which keeps that apart from a count of
    // 0.
    int32_t count = -1;
    if (error == nullptr && dun_trans_read_text(transaction, 14, DUN_TRANS_SHORT_FIELD, text) && !text.empty()) {
        uint32_t parsed = 0;
        if (const char *message = trm_string_parse_uint32(text.c_str(), &parsed)) {
            error = es_create(DUN_ERROR_CONNECTION_LOST, "Could not parse settings count sent from server: %s", message);
        } else {
            count = static_cast<int32_t>(parsed);
        }
    }
    std::string path;
    // The path is read even after an error, as it stands first in the condition. The verification
    // waits until here because all received values must be in place.
    if (dun_trans_read_text(transaction, 10, UINT64_MAX, path) && error == nullptr) {
        for (const uint32_t id : kChecked) {
            if ((error = dun_settings_verify(received, id)) != nullptr) break;
        }
    }
    uint64_t set = 0;
    uint8_t bytes[8];
    if (tr_available(transaction, 13) == 8 && tr_read(transaction, 13, bytes, 8) == 8) {
        // The set is a big-endian number built byte by byte: six zero bytes, then 01 and 02, give
        // 1 * 256 + 2 = 258.
        for (const uint8_t byte : bytes) set = (set << 8) | byte;
    } else if (compression != 0) {
        // Without a usable set on channel 13, the set is made of the one algorithm named on
        // channel 11; with that also 0, it stays empty.
        set = trm_compress_set_add(0, static_cast<uint32_t>(compression));
    }
    // The reset is tried after a bad value too, so that the connection can be used again. An error
    // found earlier is kept in preference to the lost connection.
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error == nullptr) error = dun_trans_lost(transaction);
    }
    if (error == nullptr) {
        // The only place where the caller's variables change, so any failure above leaves all four
        // as they were.
        dun_settings_copy(received, settings);
        *settings_count = count;
        *compression_set = set;
        rope_set_bytes(store_path, path.data(), path.size());
    }
    dun_settings_destroy(received);
    return error;
}

errstack_t *dun_trans_ping(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "Ping") || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    // Here the reply is read before the wait for the end of transaction, the other way round from
    // `dun_trans_open`.
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_reset(transaction)) {
        // If the ending fails as well, the server's error is still the one returned; a lost
        // connection is reported only when there was none.
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    return error;
}

