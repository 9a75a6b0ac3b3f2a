// The receiver's frame steps: what a frame's bytes say and whether they hold together, with no
// state of the receiver's. The receiver reads the bytes and acts on the answers.
#include <string.h>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/transact_receive.h"

// The fields are stored before the CRC is compared, so `header` is already filled when the check
// fails, and its values mean nothing unless NULL comes back. `bytes` must hold the prefix and the
// 20 bytes after it.
const char *parcel_header_read(const uint8_t *bytes, uint32_t prefix, parcel_header_t *header) {
    const uint8_t *fields = bytes + prefix;
    header->sequence = parcel_get_be32(fields + PARCEL_AT_SEQUENCE);
    header->transaction = parcel_get_be32(fields + PARCEL_AT_TRANSACTION);
    header->channel = parcel_get_be16(fields + PARCEL_AT_CHANNEL);
    header->flags = parcel_get_be16(fields + PARCEL_AT_FLAGS);
    header->length = parcel_get_be32(fields + PARCEL_AT_LENGTH);
    // One CRC runs over the whole frame: the header CRC is its value after the prefix and the
    // fields, and the trailer's goes on from there over the header CRC itself.
    const uint32_t running = trm_crc32_update(0, bytes, prefix + PARCEL_FIELDS);
    if (running != parcel_get_be32(fields + PARCEL_AT_HEADER_CRC)) {
        return "Inbound parcel header CRC check failed.";
    }
    header->checked = !(header->flags & PARCEL_FLAG_NO_CHECK);
    // The seed takes in the four header CRC bytes as well, so parcel_trailer_check can start
    // directly at the payload. The 0 for an unchecked parcel is only a filler, not a seed to check
    // with.
    header->trailer_seed = header->checked ? trm_crc32_update(running, fields + PARCEL_AT_HEADER_CRC, 4) : 0;
    return nullptr;
}

// Sequence and transaction must match exactly, so a repeated or skipped parcel fails. Channel 31
// passes and 32 fails, which keeps the number within arrays of PARCEL_CHANNELS entries.
const char *parcel_header_check_order(const parcel_header_t *header, uint32_t sequence, uint32_t transaction) {
    if (header->sequence != sequence) {
        return "Parcel has bad parcel num.";
    }
    if (header->transaction != transaction) {
        return "Parcel has bad transact number.";
    }
    if (header->channel >= PARCEL_CHANNELS) {
        return "Parcel has bad channel number.";
    }
    return nullptr;
}

const char *parcel_header_check_flags(const parcel_header_t *header, bool channel_expands) {
    const uint16_t flags = header->flags;
    // EOT is settled first and returns early: it may not carry the compressed flag, so the channel
    // rule below would refuse it on a channel that expands.
    if (flags & PARCEL_FLAG_EOT) {
        if (header->length > 0) {
            return "Parcel has EOT + non-zero block length.";
        }
        if (flags & PARCEL_FLAG_EOC) {
            return "Parcel has EOT + EOC.";
        }
        if (flags & PARCEL_FLAG_COMPRESSED) {
            return "Parcel has EOT + Compress.";
        }
        return nullptr;
    }
    // There is no exception for length 0: even an empty parcel, such as a bare EOC, needs the
    // compressed flag here.
    if (channel_expands && !(flags & PARCEL_FLAG_COMPRESSED)) {
        return "Received uncompressed inbound parcel for a compressed channel.";
    }
    if (!channel_expands && (flags & PARCEL_FLAG_COMPRESSED)) {
        return "Received compressed inbound parcel for an uncompressed channel.";
    }
    if (header->length > PARCEL_MAX_RECEIVE) {
        return "Parcel has length that is too big (sanity check).";
    }
    return nullptr;
}

const char *parcel_trailer_check(const uint8_t *covered, uint64_t length, uint32_t seed, uint32_t expected) {
    return trm_crc32_update(seed, covered, length) == expected ? nullptr : "Inbound parcel trailer CRC check failed.";
}

errstack_t *parcel_payload_expand(const uint8_t *block, uint64_t block_length, const parcel_payload_t &payload) {
    uint64_t produced = 0;
    errstack_t *error = compress_decode(block, block_length, payload.at, payload.length, &produced);
    // The claimed length is also the room given to the decoder. A block claiming 100 bytes that
    // yields 90 fails here, since the last 10 would be filed without having been written.
    if (error == nullptr && produced != payload.length) {
        error = es_create(TRM_ERROR_COMMUNICATION, "Block expanded to %lu bytes instead of %lu.",
                          (unsigned long)produced, (unsigned long)payload.length);
    }
    if (error != nullptr) {
        es_push(error, "Inbound parcel did not decompress properly.");
    }
    return error;
}
