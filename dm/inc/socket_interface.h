// dm/inc/socket_interface.h: the stream through which every byte of a TLS connection of
// the xcomm transport passes once its handshake has succeeded, and the factory that makes
// one for a session.
//
// TLS failures are results, never exceptions: an operation that fails or cannot complete
// returns 0 or less and writes the crypto library's error code (SSL_ERROR_WANT_READ,
// SSL_ERROR_SYSCALL ...) into ssl_error and, for SSL_ERROR_SYSCALL, errno into
// sys_errno. Both are written only then; the caller initialises them. A stream has no
// lock: its connection's owner serialises the calls.
#pragma once
#include <cstddef>

#include "dm/inc/socket_utils.h"

struct ssl_st;   // a TLS session of the crypto library (SSL)

namespace dm::lib::socket {

class Interface {
public:
    virtual ~Interface() = default;

    // Fills the buffer with exactly nbuf bytes and returns nbuf, or delivers nothing and
    // returns 0 or less. A read that cannot be completed yet returns 0 with
    // SSL_ERROR_WANT_READ and keeps what has arrived for the next call.
    virtual int read(not_null<void *> buffer, std::size_t nbuf, int &ssl_error, int &sys_errno) = 0;
    // Sends nbuf bytes; the count accepted, or 0 or less.
    virtual int write(not_null<const void *> buffer, std::size_t nbuf, int &ssl_error,
                      int &sys_errno) = 0;
    // Bytes a read can deliver from what the stream already holds.
    virtual int available() = 0;
    virtual std::size_t sent() = 0;        // bytes sent
    virtual std::size_t received() = 0;    // bytes received
    virtual std::size_t max_read() = 0;    // largest nbuf asked of a read
    virtual std::size_t max_write() = 0;   // largest nbuf given to a write
    // The stream's TLS session; the process ends when it has none.
    virtual ssl_st *ssl() = 0;
    // Hands the session back and forgets it (the owner frees it); the process ends when
    // the stream has none. A stream must give its session back before it is destroyed.
    virtual ssl_st *release_ssl() = 0;
};

// Every stream the factory makes works in blocks of this many bytes; a plain stream's
// receive buffer holds twice as much, the largest read it can satisfy. A write to the
// compressing stream carries at most one block.
constexpr std::size_t kStreamBlockSize = 262144;

// A new stream for a session whose handshake has succeeded, owned by the caller (delete
// it after release_ssl): the plain stream, or with compressed the one that sends each
// write as an LZ4-compressed packet. Both ends of a connection must make the same kind.
Interface *make_ssl_stream(not_null<ssl_st *> ssl, bool compressed);

}  // namespace dm::lib::socket
