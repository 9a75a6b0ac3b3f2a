// The parcel sender.
#include "lib_trelmoor_c/transact_send.h"

#include <string.h>

#include <algorithm>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/trm_work_ring.h"

namespace {

// Makes the rope at least `length` bytes long; it never shrinks, so a steady parcel size
// allocates nothing.
uint8_t *room(rope_t *rope, uint64_t length) {
    if (rope_get_length(rope) < length) {
        rope_set_length(rope, length);
    }
    return reinterpret_cast<uint8_t *>(rope_get_data(rope));
}

errstack_t *write_failure(clientsv_t *connection) {
    errstack_t *kept = cs_get_write_error(connection);
    errstack_t *error;
    if (kept != nullptr) {
        error = es_create(TRM_ERROR_COMMUNICATION, "%s", es_text(kept, ES_LAYOUT_LINES));
        es_destroy(kept);
        es_push(error, "Error writing parcel to client server.");
    } else {
        error = es_create(TRM_ERROR_COMMUNICATION, "Error writing parcel to client server.");
    }
    return error;
}


// Compresses one payload to `out`, which has room for length + PARCEL_COMPRESSION_ROOM bytes.
// The stored form always fits, so a failure is a broken invariant. A large payload whose first
// PARCEL_COMPRESSION_SAMPLE bytes do not come out smaller goes as it is (stored) without a try
// of the whole: data that does not compress costs the link almost nothing.
void send_compress_or_fail(uint32_t type, const void *data, uint64_t length, uint8_t *out, uint64_t *block_length) {
    static const uint8_t nothing = 0;
    if (length == 0) {
        data = &nothing;   // an empty block still has a source
    }
    // The first n bytes as a block of `with` at `out`; its length.
    const auto encode = [&](uint32_t with, uint64_t n) {
        uint64_t produced = 0;
        errstack_t *failure = compress_encode(with, 2, data, n, out, n + PARCEL_COMPRESSION_ROOM, &produced);
        if (failure != nullptr) {
            es_destroy(failure);
            TRM_FAIL("transact_send -> compress_compress_this(): Should never fail.");
        }
        return produced;
    };
    if (length >= PARCEL_COMPRESSION_SAMPLED &&
        compress_block_algorithm(out, encode(type, PARCEL_COMPRESSION_SAMPLE)) == COMPRESS_NONE) {
        type = COMPRESS_NONE;
    }
    *block_length = encode(type, length);
}

// The frame's block length: the cipher's, or the plain one.
uint32_t frame_block(const transact_send_t *sender) {
    return sender->cipher != nullptr ? (uint32_t)encrypt_get_block_length(sender->cipher) : (uint32_t)PARCEL_PLAIN_BLOCK;
}

// Where the payload starts in a frame of that block length.
uint64_t payload_offset(uint32_t block) { return (uint64_t)parcel_prefix_length(block) + PARCEL_HEADER_FIELDS; }

// Room a frame needs for a payload compressed from `length` bytes.
uint64_t compressed_frame_room(uint64_t length, uint32_t block) {
    return payload_offset(block) + length + PARCEL_COMPRESSION_ROOM + block + PARCEL_TRAILER;
}

// Writes bytes to the connection; a refusal is the parcel's failure.
errstack_t *write_out(transact_send_t *sender, const uint8_t *bytes, uint64_t n) {
    if (!cs_write(sender->connection, bytes, (int64_t)n)) {
        return write_failure(sender->connection);
    }
    return nullptr;
}

// Writes what is gathered (dropped when that fails).
errstack_t *write_gathered(transact_send_t *sender) {
    if (sender->gathered == 0) {
        return nullptr;
    }
    const uint64_t n = sender->gathered;
    sender->gathered = 0;
    return write_out(sender, reinterpret_cast<const uint8_t *>(rope_get_data(&sender->gather)), n);
}

// What the sender knows of a payload's check: the CRC-32 of its bytes from `from` on (`from` at
// the payload's length: nothing known).
struct payload_known {
    uint64_t from;
    uint32_t crc;
};
constexpr payload_known kNothingKnown{UINT64_MAX, 0};

// Frames a payload that already lies at its place in `frame` (room for the whole frame; already
// compressed when flag 1 is set): numbers it, checks it and enciphers it. *out is the frame to
// write, *total its length. The check runs over the payload up to what is `known` of it and is
// carried over the rest with its CRC.
errstack_t *frame_parcel(transact_send_t *sender, uint8_t *frame, uint32_t channel, uint32_t transaction,
                         uint16_t flags, uint64_t length, const uint8_t **out, uint64_t *total_out,
                         payload_known known = kNothingKnown) {
    sg_reset(sender->crc);
    const bool checked = sender->check[channel] != 0;
    if (!checked) {
        flags |= PARCEL_FLAG_NO_CHECK;
    }
    TRM_ASSERT(length <= 0xFFFFFFFFu - 64, "transact_send.send_parcel: Parcel of %lu bytes.", (unsigned long)length);

    const uint32_t block = frame_block(sender);
    const uint32_t prefix = parcel_prefix_length(block);
    const uint32_t padding = parcel_padding_length(length, block);
    const uint64_t total = parcel_frame_length(length, block);
    TRM_ASSERT(total % block == 0, "transact_send.send_parcel: Length.");

    sender->count++;
    trm_random_fill(&sender->random, frame, prefix);
    uint8_t *header = frame + prefix;
    parcel_put_be32(header + PARCEL_AT_SEQUENCE, sender->count);
    parcel_put_be32(header + PARCEL_AT_TRANSACTION, transaction);
    parcel_put_be16(header + PARCEL_AT_CHANNEL, (uint16_t)channel);
    parcel_put_be16(header + PARCEL_AT_FLAGS, flags);
    parcel_put_be32(header + PARCEL_AT_LENGTH, (uint32_t)length);
    sg_block(sender->crc, frame, prefix + PARCEL_FIELDS);
    parcel_put_be32(header + PARCEL_AT_HEADER_CRC, sg_final_u32(sender->crc));
    sg_block(sender->crc, header + PARCEL_AT_HEADER_CRC, 4);
    uint8_t *payload = header + PARCEL_HEADER_FIELDS;
    TRM_ASSERT(padding < block, "transact_send.send_parcel: Padding.");
    trm_random_fill(&sender->random, payload + length, padding);
    uint32_t trailer = 0;
    if (checked && known.from < length) {
        sg_block(sender->crc, payload, known.from);
        trailer = trm_crc32_combine(sg_final_u32(sender->crc), known.crc, length - known.from);
        trailer = trm_crc32_update(trailer, payload + length, padding);
    } else {
        if (checked) {
            sg_block(sender->crc, payload, length + padding);
        }
        trailer = sg_final_u32(sender->crc);
    }
    parcel_put_be32(payload + length + padding, trailer);

    *out = frame;
    *total_out = total;
    if (sender->cipher != nullptr) {
        uint8_t *enciphered = room(&sender->enciphered, total);
        uint64_t produced = 0;
        errstack_t *failure = encrypt_process(sender->cipher, frame, total, enciphered, total, &produced);
        if (failure != nullptr) {
            // Never plaintext on the wire: the frame is not sent.
            es_push(failure, "Error encrypting parcel.");
            return failure;
        }
        TRM_ASSERT(produced == total, "transact_send.send_parcel: Encrypted data wrong size.");
        *out = enciphered;
    }
    return nullptr;
}

// Frames a payload that already lies at its place in `frame` and writes it, after what is
// gathered.
errstack_t *send_frame(transact_send_t *sender, uint8_t *frame, uint32_t channel, uint32_t transaction,
                       uint16_t flags, uint64_t length, payload_known known = kNothingKnown) {
    if (errstack_t *failure = write_gathered(sender)) {
        return failure;
    }
    const uint8_t *out = nullptr;
    uint64_t total = 0;
    if (errstack_t *failure = frame_parcel(sender, frame, channel, transaction, flags, length, &out, &total, known)) {
        return failure;
    }
    return write_out(sender, out, total);
}

// Where a frame of up to `room_needed` bytes is built: among the gathered parcels when it is
// to be gathered (*gathering; what is gathered is written first when the frame would pass the
// limit), else in the sender's own frame. NULL when writing what was gathered failed.
uint8_t *frame_place(transact_send_t *sender, uint64_t room_needed, bool *gathering, errstack_t **failure) {
    *failure = nullptr;
    *gathering = sender->gather_limit > 0 && sender->cipher == nullptr && room_needed <= sender->gather_limit;
    if (!*gathering) {
        return room(&sender->frame, room_needed);
    }
    if (sender->gathered + room_needed > sender->gather_limit && (*failure = write_gathered(sender)) != nullptr) {
        return nullptr;
    }
    return room(&sender->gather, sender->gathered + room_needed) + sender->gathered;
}

// Frames a payload built where frame_place put it and writes it, or keeps it gathered (an EOT
// is written at once with what is gathered before it).
errstack_t *place_frame(transact_send_t *sender, bool gathering, uint8_t *frame, uint32_t channel, uint32_t transaction,
                        uint16_t flags, uint64_t length, payload_known known = kNothingKnown) {
    if (!gathering) {
        return send_frame(sender, frame, channel, transaction, flags, length, known);
    }
    const uint8_t *out = nullptr;
    uint64_t total = 0;
    if (errstack_t *failure = frame_parcel(sender, frame, channel, transaction, flags, length, &out, &total, known)) {
        return failure;
    }
    sender->gathered += total;
    return (flags & PARCEL_FLAG_EOT) ? write_gathered(sender) : nullptr;
}

// The same for a payload of the caller's, in pieces copied one after another into its frame.
errstack_t *send_framed(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                        const transact_piece_t *pieces, size_t count, const uint32_t *rest_crc = nullptr) {
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        length += pieces[i].length;
    }
    const uint32_t block = frame_block(sender);
    bool gathering = false;
    errstack_t *failure = nullptr;
    uint8_t *frame = frame_place(sender, parcel_frame_length(length, block), &gathering, &failure);
    if (frame == nullptr) {
        return failure;
    }
    uint8_t *at = frame + payload_offset(block);
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].length > 0) {
            memcpy(at, pieces[i].bytes, pieces[i].length);
            at += pieces[i].length;
        }
    }
    const payload_known known =
        rest_crc != nullptr && count > 0 ? payload_known{pieces[0].length, *rest_crc} : kNothingKnown;
    return place_frame(sender, gathering, frame, channel, transaction, flags, length, known);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Compression workers

namespace {

constexpr uint32_t kSendMaxWorkers = 4;
constexpr uint32_t kSendSlotsPerWorker = 2;

}  // namespace

// One queued parcel. The caller's thread fills it and sizes its frame; a worker compresses
// `data` straight into the frame at `at`, and once the ring has it finished the caller's thread
// frames and sends it there. The worker touches only `data`, the frame's bytes and
// `block_length`.
struct transact_send_slot {
    rope_t data;
    rope_t frame;
    uint64_t at = 0;   // where the compressed payload goes in the frame
    uint64_t length = 0;
    uint64_t block_length = 0;
    uint32_t type = 0;
    uint32_t channel = 0;
    uint32_t transaction = 0;
    uint16_t flags = 0;

    transact_send_slot() {
        rope_init_bytes(&data, nullptr, 0);
        rope_init_bytes(&frame, nullptr, 0);
    }
    ~transact_send_slot() {
        rope_fini(&data);
        rope_fini(&frame);
    }
    transact_send_slot(const transact_send_slot &) = delete;
    transact_send_slot &operator=(const transact_send_slot &) = delete;
};

// The caller's thread both queues parcels and sends them, oldest first: it sends the oldest
// before it queues into a full ring.
struct transact_send_workers {
    trm::WorkRing<transact_send_slot> ring;

    explicit transact_send_workers(uint32_t count)
        : ring(count * kSendSlotsPerWorker, [](transact_send_slot &slot, bool, unsigned) {
              send_compress_or_fail(slot.type, rope_get_data(&slot.data), slot.length,
                                    reinterpret_cast<uint8_t *>(rope_get_data(&slot.frame)) + slot.at,
                                    &slot.block_length);
              return false;
          }) {}
};

namespace {

// Sends the oldest queued parcel; a failure drops it and every later one.
errstack_t *send_oldest(transact_send_t *sender) {
    trm::WorkRing<transact_send_slot> &ring = sender->workers->ring;
    transact_send_slot &slot = *ring.wait_oldest();
    // Encryption switched on since the parcel was queued moves the payload's place.
    const uint32_t block = frame_block(sender);
    const uint64_t at = payload_offset(block);
    uint8_t *frame = room(&slot.frame, at + slot.block_length + block + PARCEL_TRAILER);
    if (at != slot.at) {
        memmove(frame + at, frame + slot.at, slot.block_length);
    }
    errstack_t *failure = send_frame(sender, frame, slot.channel, slot.transaction, slot.flags, slot.block_length);
    ring.release();
    if (failure != nullptr) {
        // Their workers must be done with the slots before the ring may be reused.
        while (ring.wait_oldest() != nullptr) {
            ring.release();
        }
    }
    return failure;
}

// Sends the parcels queued for compression, in order; what is gathered may stay gathered.
errstack_t *send_queued(transact_send_t *sender) {
    if (sender->workers != nullptr) {
        while (sender->workers->ring.look().in_ring > 0) {
            if (errstack_t *failure = send_oldest(sender)) {
                return failure;
            }
        }
    }
    return nullptr;
}

}  // namespace


void transact_send_check(const transact_send_t *sender) {
    TRM_ASSERT(sender != nullptr, "p_transact_send: Object is NULL.");
    TRM_ASSERT(sender->head_guard == TRANSACT_SEND_GUARD_HEAD, "p_transact_send: Mag1.");
    TRM_ASSERT(sender->tail_guard == TRANSACT_SEND_GUARD_TAIL, "p_transact_send: Mag2.");
}

errstack_t *transact_send_create(clientsv_t *connection, transact_send_t **out) {
    auto *sender = static_cast<transact_send_t *>(trm_mem_alloc(sizeof(transact_send_t)));
    memset(sender, 0, sizeof *sender);
    sender->head_guard = TRANSACT_SEND_GUARD_HEAD;
    sender->connection = connection;
    memset(sender->check, 1, sizeof sender->check);
    sender->crc = sg_create(SG_CRC32);
    trm_random_initialise(&sender->random, ms_random_seed());
    rope_init_bytes(&sender->frame, nullptr, 0);
    rope_init_bytes(&sender->enciphered, nullptr, 0);
    rope_init_bytes(&sender->gather, nullptr, 0);
    sender->tail_guard = TRANSACT_SEND_GUARD_TAIL;
    *out = sender;
    return nullptr;
}

void transact_send_destroy(transact_send_t *sender) {
    transact_send_check(sender);
    delete sender->workers;   // what is still queued is dropped, as a failed connection drops it
    sg_destroy(sender->crc);
    if (sender->cipher != nullptr) {
        encrypt_destroy(sender->cipher);
    }
    trm_random_finalise(&sender->random);
    rope_fini(&sender->frame);
    rope_fini(&sender->enciphered);
    rope_fini(&sender->gather);   // what is still gathered is dropped, as queued parcels are
    sender->head_guard = TRANSACT_SEND_DEAD_HEAD;
    sender->tail_guard = TRANSACT_SEND_DEAD_TAIL;
    trm_mem_free(sender);
}

errstack_t *send_parcel(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                        const void *data, uint64_t length) {
    transact_send_check(sender);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "transact_send.send_parcel: Channel %u out of range.", channel);
    if (sender->workers != nullptr) {
        if (errstack_t *failure = transact_send_drain(sender)) {
            return failure;
        }
    }
    if (flags & PARCEL_FLAG_EOT) {
        TRM_ASSERT(!(flags & PARCEL_FLAG_EOC), "transact_send.send_parcel: EOT+EOC.");
        TRM_ASSERT(length == 0, "transact.send_parcel: EOT and (blk_len>0).");
    } else if (sender->compression[channel] != 0) {
        // Compressed straight into the frame.
        const uint32_t block = frame_block(sender);
        bool gathering = false;
        errstack_t *failure = nullptr;
        uint8_t *frame = frame_place(sender, compressed_frame_room(length, block), &gathering, &failure);
        if (frame == nullptr) {
            return failure;
        }
        uint64_t block_length = 0;
        send_compress_or_fail(sender->compression[channel], data, length, frame + payload_offset(block),
                              &block_length);
        return place_frame(sender, gathering, frame, channel, transaction, flags | PARCEL_FLAG_COMPRESSED,
                           block_length);
    }
    const transact_piece_t whole{data, length};
    return send_framed(sender, channel, transaction, flags, &whole, 1);
}

errstack_t *transact_send_pieces(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                                 const transact_piece_t *pieces, size_t count, const uint32_t *rest_crc) {
    transact_send_check(sender);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "transact_send.send_parcel: Channel %u out of range.", channel);
    TRM_ASSERT(!(flags & PARCEL_FLAG_EOT), "transact_send_pieces: EOT.");
    if (errstack_t *failure = send_queued(sender)) {
        return failure;
    }
    return send_framed(sender, channel, transaction, flags, pieces, count, rest_crc);
}

uint32_t transact_send_get_compression(const transact_send_t *sender, uint32_t channel) {
    transact_send_check(sender);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "Channel out of range!");
    return sender->compression[channel];
}

void transact_send_set_compression(transact_send_t *sender, uint32_t channel, uint32_t type) {
    transact_send_check(sender);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "Channel out of range!");
    if (type == COMPRESS_NONE) {
        TRM_FAIL("Compress type \"none\" not supported.");
        return;
    }
    if (sender->compression[channel] != 0) {
        TRM_FAIL("Enabling compression when already enabled.");
        return;
    }
    sender->compression[channel] = type;
}

void transact_send_compression_off(transact_send_t *sender) {
    transact_send_check(sender);
    memset(sender->compression, 0, sizeof sender->compression);
}

void transact_send_checks_on(transact_send_t *sender) {
    transact_send_check(sender);
    memset(sender->check, 1, sizeof sender->check);
}

void transact_send_no_check(transact_send_t *sender, uint32_t channel) {
    transact_send_check(sender);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "Channel out of range!");
    sender->check[channel] = 0;
}

void transact_send_encrypt(transact_send_t *sender, uint32_t cipher, const void *key, uint64_t key_length) {
    transact_send_check(sender);
    if (sender->cipher != nullptr) {
        TRM_FAIL("transact_send_encrypt: Encryption already on.");
        return;
    }
    sender->cipher = encrypt_create(cipher, ENCRYPT_ENCRYPT, key, key_length);
    TRM_ASSERT(sender->cipher != nullptr, "transact_send_encrypt: Unknown cipher 0x%08X.", cipher);
}

uint32_t transact_send_get_count(const transact_send_t *sender) {
    transact_send_check(sender);
    return sender->count;
}

uint32_t transact_send_default_workers(void) { return trm_thread_workers_beside_caller(kSendMaxWorkers); }

errstack_t *transact_send_set_workers(transact_send_t *sender, uint32_t workers) {
    transact_send_check(sender);
    if (errstack_t *failure = transact_send_drain(sender)) {
        return failure;
    }
    if (sender->workers != nullptr) {
        delete sender->workers;
        sender->workers = nullptr;
    }
    if (workers > 0) {
        sender->workers = new transact_send_workers(workers);
        // None started: the caller's thread compresses, as with none asked for.
        if (sender->workers->ring.start(workers, nullptr) == 0) {
            delete sender->workers;
            sender->workers = nullptr;
        }
    }
    return nullptr;
}

uint32_t transact_send_get_workers(const transact_send_t *sender) {
    transact_send_check(sender);
    return sender->workers != nullptr ? sender->workers->ring.workers() : 0;
}

errstack_t *transact_send_queue(transact_send_t *sender, uint32_t channel, uint32_t transaction, uint16_t flags,
                                const void *data, uint64_t length) {
    transact_send_check(sender);
    TRM_ASSERT(channel < PARCEL_CHANNELS, "transact_send.send_parcel: Channel %u out of range.", channel);
    transact_send_workers *workers = sender->workers;
    if (workers == nullptr || sender->compression[channel] == 0 || (flags & PARCEL_FLAG_EOT)) {
        return send_parcel(sender, channel, transaction, flags, data, length);
    }
    if (workers->ring.full()) {
        if (errstack_t *failure = send_oldest(sender)) {
            return failure;
        }
    }
    transact_send_slot &slot = *workers->ring.reserve();
    if (length > 0) {
        memcpy(room(&slot.data, length), data, length);
    }
    slot.length = length;
    const uint32_t block = frame_block(sender);
    slot.at = payload_offset(block);
    room(&slot.frame, compressed_frame_room(length, block));
    slot.type = sender->compression[channel];
    slot.channel = channel;
    slot.transaction = transaction;
    slot.flags = (uint16_t)(flags | PARCEL_FLAG_COMPRESSED);
    workers->ring.submit();
    return nullptr;
}

errstack_t *transact_send_drain(transact_send_t *sender) {
    transact_send_check(sender);
    if (errstack_t *failure = send_queued(sender)) {
        return failure;
    }
    return write_gathered(sender);
}

void transact_send_stop_gather(transact_send_t *sender) {
    transact_send_check(sender);
    sender->gather_limit = 0;
    sender->gathered = 0;
}

errstack_t *transact_send_set_gather(transact_send_t *sender, uint64_t bytes) {
    transact_send_check(sender);
    sender->gather_limit = bytes;
    return bytes == 0 ? transact_send_drain(sender) : nullptr;
}
