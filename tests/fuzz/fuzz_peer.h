// tests/fuzz/fuzz_peer.h: what the harnesses of the store protocol share: a connected pair of
// foundation connections over loopback, and a hostile peer's side of the store's
// transactions written from a script in the fuzz input.
//
// The script is a list of parcels, each one:
//   control byte   bits 0-4 the channel; 0x20 the parcel ends its channel; 0x40 an EOT parcel
//                  follows it, which ends the peer's transaction (the next parcels belong to
//                  the next one); 0x80 the length is two bytes, else one
//   length         1 or 2 bytes, big-endian
//   data           that many bytes (fewer when the input ends)
// Parcels are framed by the real sender, so that the fuzzer works on what the channels carry
// rather than on frame checksums. Everything is written before the other side reads, and
// then the writing half of the peer's socket is shut: the side under test reads the whole
// script and then the end of the stream, as from a peer that sent it and went silent.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>   // SHUT_WR

#include <string>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_send.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"

namespace kestran_fuzz {

// A listening socket on 127.0.0.1 (a name the resolver knows without asking anyone, for the
// store's greeting looks its own address up) and a port of its own, made once.
class PeerListener {
public:
    static PeerListener &get() {
        static PeerListener *listener = new PeerListener;
        return *listener;
    }
    // A connected pair: `near` from the accept (the side under test when it serves), `far`
    // from the connect.
    void connect(clientsv_t **far, clientsv_t **near) {
        if (errstack_t *error = cs_connect(kHost, port_, 10000, nullptr, nullptr, far)) fail(error);
        if (errstack_t *error = cs_accept(socket_, 10000, nullptr, near)) fail(error);
    }
    std::string host() const { return kHost; }
    uint16_t port() const { return port_; }
    trm_socket_t *socket() const { return socket_; }

private:
    PeerListener() {
        if (errstack_t *error = trm_socket_listen(kHost, 0, 64, 0, TRM_SOCKET_REUSEADDR | TRM_SOCKET_NODELAY, &socket_)) {
            fail(error);
        }
        if (errstack_t *error = trm_socket_addr_port(trm_socket_get_local_address(socket_), &port_)) fail(error);
    }
    [[noreturn]] static void fail(errstack_t *error) {
        es_print(error);
        abort();
    }
    static constexpr const char *kHost = "127.0.0.1";
    trm_socket_t *socket_ = nullptr;
    uint16_t port_ = 0;
};

// Writes the script's parcels on the connection, as the peer's transactions numbered from
// `number`. Returns where the script ended. Parcels stop at the first refused write.
inline size_t send_script(clientsv_t *connection, const uint8_t *data, size_t size, uint32_t number = 1) {
    transact_send_t *sender = nullptr;
    errstack_t *error = transact_send_create(connection, &sender);
    size_t at = 0;
    while (error == nullptr && at < size) {
        const uint8_t control = data[at++];
        size_t length = 0;
        if (control & 0x80) {
            if (size - at < 2) break;
            length = size_t{data[at]} << 8 | data[at + 1];
            at += 2;
        } else {
            if (at == size) break;
            length = data[at++];
        }
        if (length > size - at) length = size - at;
        const uint16_t flags = (control & 0x20) ? PARCEL_FLAG_EOC : 0;
        error = send_parcel(sender, control & 0x1F, number, flags, data + at, length);
        at += length;
        if (error == nullptr && (control & 0x40)) {
            error = send_parcel(sender, 0, number, PARCEL_FLAG_EOT, nullptr, 0);
            ++number;
        }
    }
    if (error != nullptr) es_destroy(error);
    transact_send_destroy(sender);
    return at;
}

// The peer has said all it will: the side under test reads the end of the stream next.
inline void end_writing(clientsv_t *connection) { trm_socket_shutdown(cs_get_socket(connection), SHUT_WR); }

}  // namespace kestran_fuzz
