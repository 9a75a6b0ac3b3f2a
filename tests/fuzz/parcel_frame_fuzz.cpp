// Fuzzes the parcel receiver: the bytes of a peer's stream go into a loopback connection and
// the receiver reads parcels from it until it fails, draining every channel after each parcel
// and starting the next transaction after each EOT. Input: one control byte, then the stream.
// Control bits: 1 deciphers with AES-256 under a fixed key (the key the seeds were made with),
// 2 expects compressed parcels on channel 1, 4 sets the smallest memory limit, 8 (without 1)
// first rewrites the CRCs of the plain frames in the stream to match, so that inputs get past
// them to the checks behind. The stream is also weighed as a server weighs a queued peer's
// first transaction before reading it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <zlib.h>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_receive.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/loopback.h"

namespace {

// The stream is written before it is read, so it must fit the socket's buffers.
constexpr size_t kMaxStream = 128 * 1024;

const uint8_t kKey[32] = {0x4B, 0x65, 0x73, 0x74, 0x72, 0x61, 0x6E, 0x20, 0x70, 0x61, 0x72,
                          0x63, 0x65, 0x6C, 0x20, 0x66, 0x75, 0x7A, 0x7A, 0x20, 0x6B, 0x65,
                          0x79, 0x20, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};

struct Listener {
    kestran::test::LoopbackAddress address;
    trm_socket_t *socket = nullptr;
    uint32_t port = 0;
};

Listener &listener() {
    static Listener *l = [] {
        auto *made = new Listener;
        if (errstack_t *error = trm_socket_listen(made->address.address().c_str(), 0, 16, 0, TRM_SOCKET_REUSEADDR,
                                                  &made->socket)) {
            es_print(error);
            abort();
        }
        uint16_t port = 0;
        if (errstack_t *error = trm_socket_addr_port(trm_socket_get_local_address(made->socket), &port)) {
            es_print(error);
            abort();
        }
        made->port = port;
        return made;
    }();
    return *l;
}

// Walks the stream as plain frames and makes both CRCs of each match its bytes.
void reseal(std::vector<uint8_t> &stream) {
    const uint32_t prefix = parcel_prefix_length(PARCEL_PLAIN_BLOCK);
    size_t at = 0;
    while (stream.size() - at >= prefix + PARCEL_HEADER_FIELDS) {
        uint8_t *frame = stream.data() + at;
        const uint8_t *fields = frame + prefix;
        const uint64_t length = parcel_get_be32(fields + PARCEL_AT_LENGTH);
        const uint64_t total = parcel_frame_length(length, PARCEL_PLAIN_BLOCK);
        if (total > stream.size() - at) break;
        uLong crc = crc32(0, frame, prefix + PARCEL_FIELDS);
        parcel_put_be32(frame + prefix + PARCEL_AT_HEADER_CRC, static_cast<uint32_t>(crc));
        crc = crc32(crc, frame + prefix + PARCEL_AT_HEADER_CRC, 4);
        if (!(parcel_get_be16(fields + PARCEL_AT_FLAGS) & PARCEL_FLAG_NO_CHECK)) {
            crc = crc32(crc, frame + prefix + PARCEL_HEADER_FIELDS, static_cast<uInt>(total - prefix - PARCEL_HEADER_FIELDS - PARCEL_TRAILER));
        }
        parcel_put_be32(frame + total - PARCEL_TRAILER, static_cast<uint32_t>(crc));
        at += total;
    }
}

void drop(errstack_t *error) {
    if (error != nullptr) es_destroy(error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_library();
    listener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > kMaxStream) return 0;
    const uint8_t control = data[0];
    Listener &l = listener();
    clientsv_t *writer = nullptr;
    clientsv_t *reader = nullptr;
    if (errstack_t *error = cs_connect(l.address.address().c_str(), l.port, 10000, nullptr, nullptr, &writer)) {
        es_print(error);
        abort();
    }
    if (errstack_t *error = cs_accept(l.socket, 10000, nullptr, &reader)) {
        es_print(error);
        abort();
    }
    std::vector<uint8_t> stream(data + 1, data + size);
    if ((control & 8) && !(control & 1)) reseal(stream);
    // The length of a first transaction as a server weighs it before reading: never past the
    // bytes, its keyword never past its buffer.
    char keyword[256];
    if (tr_first_transaction(stream.data(), stream.size(), keyword) > stream.size() || strlen(keyword) > 255) abort();
    if (!stream.empty() && !cs_write(writer, stream.data(), static_cast<int64_t>(stream.size()))) abort();
    cs_destroy(writer);   // the stream ends here

    transact_receive_t *receiver = nullptr;
    if (errstack_t *error = transact_receive_create(reader, false, &receiver)) {
        es_print(error);
        abort();
    }
    if (control & 1) transact_receive_decrypt(receiver, ENCRYPT_AES256_CBC, kKey, sizeof kKey);
    if (control & 4) transact_receive_set_memory(receiver, 0);
    std::vector<uint8_t> sink(1 << 16);
    for (int transaction = 0; transaction < 64; ++transaction) {
        if (control & 2) transact_receive_set_decompression(receiver, 1);
        errstack_t *error = nullptr;
        bool eot = false;
        while (error == nullptr && !eot) {
            uint32_t number = 0;
            error = transact_receive_parcel(receiver, nullptr, &number, &eot);
            for (uint32_t channel = 0; channel < PARCEL_CHANNELS; ++channel) {
                while (transact_receive_available(receiver, channel) > 0) {
                    transact_receive_read(receiver, channel, sink.data(), sink.size());
                }
            }
        }
        if (error != nullptr) {
            drop(error);
            break;
        }
        transact_receive_reset(receiver);
        transact_receive_decompression_off(receiver);
    }
    if (parcel_manager_memory_in_use(receiver->manager) != 0) abort();   // every buffer given back
    transact_receive_destroy(receiver);
    cs_destroy(reader);
    return 0;
}
