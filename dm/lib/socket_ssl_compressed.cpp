// dm/lib/socket_ssl_compressed.cpp: the TLS stream that compresses its blocks with LZ4.
#include "dm/inc/socket_ssl_compressed.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <lz4.h>
#include <openssl/ssl.h>

#include "dm/inc/util.h"
#include "dm/lib/socket_compression_header.h"

namespace dm::lib::socket {

using utils::checked_cast;

namespace {
constexpr const char *kCompressedSocketSource = "dm/lib/socket_ssl_compressed";
constexpr std::size_t s_header_size = CompressionHeaderV1::s_header_size;
// Speed over ratio: the stream sits on the data path.
constexpr int kAcceleration = 5;

double ratio(std::size_t plain, std::size_t wire) {
    return wire == 0 ? 1.0 : static_cast<double>(static_cast<float>(plain) / static_cast<float>(wire));
}
}  // namespace

std::size_t SslCompressed::compressed_buffer_size(int uncompressed_size) {
    DM_SOCKET_ASSERT(uncompressed_size >= 0 && uncompressed_size < 0x7E000000);
    return checked_cast<std::size_t>(LZ4_compressBound(uncompressed_size)) + s_header_size;
}

SslCompressed::SslCompressed(not_null<ssl_st *> ssl, int uncompressed_size)
    : m_cbuffer_size(compressed_buffer_size(uncompressed_size)),
      m_cbuffer(Buffer<std::byte>::allocate(m_cbuffer_size)),
      m_plain(std::make_unique<Buffer<std::byte>>(2 * checked_cast<std::size_t>(uncompressed_size))),
      m_inner(ssl, m_cbuffer_size) {
    // A packet must reach the peer whole and once. With partial writes the session would
    // report a packet's first record as written, and the caller would move on past plain
    // bytes whose packet never got out; without them a write the socket cannot take at
    // once stays with the session, and offering the same packet again finishes it.
    SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

SslCompressed::~SslCompressed() {
    if (lib_verbose)
        lib_log_verbose(kCompressedSocketSource, __LINE__,
                        "\nCompressed Context Stats:\n               %14s     %14s     %5s\n"
                        "    Sent       %14zu    %14zu    %-3.1f:1\n"
                        "    Received   %14zu    %14zu    %-3.1f:1\n"
                        "    Max Read   %14zu    %14zu\n"
                        "    Max Write  %14zu    %14zu\n\n",
                        "real", "compressed", "ratio", m_sent, m_inner.sent(),
                        ratio(m_sent, m_inner.sent()), m_received, m_inner.received(),
                        ratio(m_received, m_inner.received()), m_max_read, m_inner.max_read(),
                        m_max_write, m_inner.max_write());
    // The inner stream goes first (members in reverse): it asserts that the session has
    // been released.
}

int SslCompressed::compress_block(not_null<const void *> src, std::size_t nbuf) {
    DM_SOCKET_ASSERT(m_cbuffer_size >= (s_header_size + LZ4_compressBound(checked_cast<int>(nbuf))));
    const ConstSpan in = make_const_span(src, nbuf);
    char *payload = reinterpret_cast<char *>(m_cbuffer.get() + s_header_size);
    const int compress_rc =
        LZ4_compress_fast(reinterpret_cast<const char *>(in.data()), payload, checked_cast<int>(nbuf),
                          checked_cast<int>(m_cbuffer_size - s_header_size), kAcceleration);
    if (compress_rc <= 0) return -1;
    CompressionHeaderV1 header;
    header.set_payload_size(checked_cast<std::uint32_t>(compress_rc));
    header.set_raw_size(checked_cast<std::uint32_t>(nbuf));
    header.set_flags(CompressionHeaderV1::s_flag_lz4);
    header.check();
    DM_SOCKET_ASSERT((s_header_size + compress_rc) == header.packet_size());
    header.serialize(m_cbuffer.get(), m_cbuffer_size);
    return checked_cast<int>(header.packet_size());
}

int SslCompressed::write(not_null<const void *> buffer, std::size_t nbuf, int &ssl_error,
                         int &sys_errno) {
    if (nbuf > m_max_write) m_max_write = nbuf;
    if (m_packet_size == 0) {
        const int ssl_rc = compress_block(buffer, nbuf);
        if (ssl_rc < 0) {
            ssl_error = SSL_ERROR_SYSCALL;
            sys_errno = EINVAL;
            return -1;
        }
        DM_SOCKET_ASSERT(ssl_rc != 0);
        m_packet_size = static_cast<std::size_t>(ssl_rc);
        m_packet_sent = 0;
        m_packet_raw = nbuf;
    } else {
        // The caller offers again the bytes whose packet is on its way (and maybe more):
        // the packet is finished, nothing new is taken.
        DM_SOCKET_ASSERT(nbuf >= m_packet_raw);
    }
    while (m_packet_sent < m_packet_size) {
        const int w = m_inner.write(m_cbuffer.get() + m_packet_sent, m_packet_size - m_packet_sent,
                                    ssl_error, sys_errno);
        if (w <= 0) return w;
        m_packet_sent += static_cast<std::size_t>(w);
    }
    const std::size_t written = m_packet_raw;
    m_packet_size = m_packet_sent = m_packet_raw = 0;
    m_sent += written;
    return checked_cast<int>(written);
}

int SslCompressed::read(not_null<void *> buffer, std::size_t nbuf, int &ssl_error, int &sys_errno) {
    if (nbuf > m_plain->capacity()) throw std::runtime_error("Uncompressed data buffer is too small");
    if (nbuf > m_max_read) m_max_read = nbuf;
    const Span out = make_span(buffer, nbuf);
    if (nbuf == 0) return 0;
    while (m_plain->size() < nbuf) {
        const int r = read_block(ssl_error, sys_errno);
        if (r <= 0) return r;
    }
    const ConstSpan held = m_plain->begin_get();
    const std::size_t ssl_rc = std::min(held.size(), nbuf);
    DM_SOCKET_ASSERT(ssl_rc == nbuf);
    std::memcpy(out.data(), held.data(), ssl_rc);
    m_plain->end_get(ssl_rc);
    m_received += nbuf;
    return checked_cast<int>(nbuf);
}

int SslCompressed::read_block(int &ssl_error, int &sys_errno) {
    const int r = fill_packet(ssl_error, sys_errno);
    if (r <= 0) return r;
    // A packet may stand for no plain bytes at all; taking it is still progress.
    if (decompress_block() >= 0) return r;
    ssl_error = SSL_ERROR_SYSCALL;
    sys_errno = EINVAL;
    return -1;
}

int SslCompressed::fill_packet(int &ssl_error, int &sys_errno) {
    int r = m_inner.fill(s_header_size, ssl_error, sys_errno);
    if (r <= 0) return r;
    if (m_inner.buffered() < s_header_size) {
        ssl_error = SSL_ERROR_WANT_READ;
        return -1;
    }
    CompressionHeaderV1 header;
    const ConstSpan held = m_inner.peek();
    if (!header.deserialize(held.data(), held.size()))
        throw std::runtime_error("Invalid compression header");
    if (m_inner.buffered() < header.packet_size()) {
        // A packet larger than the inner buffer can ever hold fails here at once (the
        // inner stream refuses the size) rather than waiting for bytes that cannot fit.
        r = m_inner.fill(header.packet_size(), ssl_error, sys_errno);
        if (r <= 0) return r;
        if (m_inner.buffered() < header.packet_size()) {
            ssl_error = SSL_ERROR_WANT_READ;
            return -1;
        }
    }
    return checked_cast<int>(m_inner.buffered());
}

int SslCompressed::decompress_block() {
    const ConstSpan cspan = m_inner.begin_get();
    CompressionHeaderV1 header;
    if (!header.deserialize(cspan.data(), cspan.size())) {
        m_inner.end_get(0);
        throw std::runtime_error("Invalid compression header");
    }
    DM_SOCKET_ASSERT(cspan.size() >= header.packet_size());
    const Span out = m_plain->begin_put();
    if (header.raw_size() > out.size()) {
        m_plain->end_put(0);
        m_inner.end_get(0);
        throw std::runtime_error("Mismatched uncompressed bytes size");
    }
    const std::byte *payload = cspan.data() + s_header_size;
    int d;
    if (header.flags() & CompressionHeaderV1::s_flag_lz4) {
        d = LZ4_decompress_safe(reinterpret_cast<const char *>(payload),
                                reinterpret_cast<char *>(out.data()),
                                checked_cast<int>(std::size_t{header.payload_size()}),
                                checked_cast<int>(out.size()));
    } else {
        // Carried as it stands: a valid header makes the payload exactly the raw size.
        std::memcpy(out.data(), payload, header.payload_size());
        d = checked_cast<int>(std::size_t{header.payload_size()});
    }
    // Anything but the announced length is a broken packet: none of it is handed out,
    // and the packet stays at the front, so every later read fails the same way.
    const bool whole = d >= 0 && static_cast<std::uint32_t>(d) == header.raw_size();
    m_plain->end_put(whole ? static_cast<std::size_t>(d) : 0);
    m_inner.end_get(whole ? header.packet_size() : 0);
    return whole ? d : -1;
}

int SslCompressed::available() {
    std::size_t a = m_plain->size();
    if (m_inner.buffered() >= s_header_size) {
        // Only a whole packet that the next read can take counts. An invalid header, or
        // one announcing more than the plain buffer has room for, makes that read throw;
        // until then the plain bytes are all there is.
        CompressionHeaderV1 header;
        const ConstSpan held = m_inner.peek();
        if (header.deserialize(held.data(), held.size()) &&
            m_inner.buffered() >= header.packet_size() &&
            header.raw_size() <= m_plain->capacity() - m_plain->size())
            a += header.raw_size();
    }
    return checked_cast<int>(a);
}

}  // namespace dm::lib::socket
