// dm/inc/socket_ssl_compressed.h: the TLS stream that compresses. Each write becomes one
// packet on the session: a 16-byte header (dm/lib/socket_compression_header.h) and the
// caller's bytes as one LZ4 block. Reads take whole packets from an inner plain stream,
// decompress them into a buffer of plain bytes and hand out exactly what is asked for.
//
// A write carries at most the block size given at construction (the process ends on a
// longer one). A write the session could not finish keeps its packet: the caller offers
// the same bytes again, and the packet goes on from where it stopped; the plain bytes
// count as written only once the whole packet is out.
//
// Malformed or oversized packets from the peer throw std::runtime_error from read; every
// other failure is a result, as for the plain stream. Once a read has failed, the stream
// is only released and destroyed.
#pragma once
#include <cstddef>
#include <memory>

#include "dm/inc/socket_buffer.h"
#include "dm/inc/socket_interface.h"
#include "dm/inc/socket_ssl.h"

namespace dm::lib::socket {

class SslCompressed : public Interface {
public:
    // Blocks of up to uncompressed_size plain bytes; the plain buffer holds two of them.
    SslCompressed(not_null<ssl_st *> ssl, int uncompressed_size);
    ~SslCompressed() override;   // the session must have been released
    SslCompressed(const SslCompressed &) = delete;
    SslCompressed &operator=(const SslCompressed &) = delete;

    int read(not_null<void *> buffer, std::size_t nbuf, int &ssl_error, int &sys_errno) override;
    int write(not_null<const void *> buffer, std::size_t nbuf, int &ssl_error,
              int &sys_errno) override;
    int available() override;
    // Plain bytes; the inner stream counts the bytes on the session.
    std::size_t sent() override { return m_sent; }
    std::size_t received() override { return m_received; }
    std::size_t max_read() override { return m_max_read; }
    std::size_t max_write() override { return m_max_write; }
    ssl_st *ssl() override { return m_inner.ssl(); }
    ssl_st *release_ssl() override { return m_inner.release_ssl(); }

    // The packet buffer a block of uncompressed_size bytes needs: its LZ4 bound plus the
    // header.
    static std::size_t compressed_buffer_size(int uncompressed_size);

private:
    int compress_block(not_null<const void *> src, std::size_t nbuf);
    int fill_packet(int &ssl_error, int &sys_errno);
    int decompress_block();
    int read_block(int &ssl_error, int &sys_errno);

    std::size_t m_cbuffer_size;
    std::unique_ptr<std::byte[]> m_cbuffer;       // the packet being sent
    std::unique_ptr<Buffer<std::byte>> m_plain;   // decompressed bytes not yet read
    Ssl m_inner;
    std::size_t m_sent = 0;
    std::size_t m_received = 0;
    std::size_t m_max_read = 0;
    std::size_t m_max_write = 0;
    // The packet in m_cbuffer that the session has not taken whole yet: its size, how
    // much of it is out, and the plain bytes it stands for. Size 0: none.
    std::size_t m_packet_size = 0;
    std::size_t m_packet_sent = 0;
    std::size_t m_packet_raw = 0;
};

}  // namespace dm::lib::socket
