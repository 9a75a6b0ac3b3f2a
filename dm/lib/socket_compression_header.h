// dm/lib/socket_compression_header.h: the 16-byte header in front of each packet of the
// compressed TLS stream. On the session every field is big-endian:
//
//   offset 0  u32 magic 0xE20D3C6A
//   offset 4  u16 version 1
//   offset 6  u16 flags: bit 0 set, the payload is an LZ4 block; every other bit clear
//   offset 8  u32 raw size: the plain bytes the payload stands for
//   offset 12 u32 payload size: the bytes of payload behind the header
//
// In memory the same five fields sit in the same order in host byte order. A header read
// from a peer is only ever taken in when it is valid().
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dm/inc/socket_utils.h"

namespace dm::lib::socket {

class CompressionHeaderV1 {
public:
    static constexpr std::size_t s_header_size = 16;
    static constexpr std::uint32_t s_magic = 0xE20D3C6A;
    static constexpr std::uint16_t s_version = 1;
    static constexpr std::uint16_t s_flag_lz4 = 0x0001;   // the payload is an LZ4 block

    using Bytes = std::span<std::byte, s_header_size>;
    using ConstBytes = std::span<const std::byte, s_header_size>;

    // Magic and version of this format, no flags, both sizes 0.
    CompressionHeaderV1();

    // The magic and version are ours, no unknown flag is set, a compressed payload is
    // never empty, and a payload carried as it stands is exactly the raw size.
    bool valid() const;
    void check() const;   // asserts valid()
    std::uint64_t packet_size() const { return std::uint64_t{m_payload_size} + s_header_size; }

    std::uint32_t magic() const { return m_magic; }
    std::uint16_t version() const { return m_version; }
    std::uint16_t flags() const { return m_flags; }
    std::uint32_t payload_size() const { return m_payload_size; }
    std::uint32_t raw_size() const { return m_raw_size; }
    void set_flags(std::uint16_t bits) { m_flags = static_cast<std::uint16_t>(m_flags | bits); }
    void clear_flags(std::uint16_t bits) { m_flags = static_cast<std::uint16_t>(m_flags & ~bits); }
    void set_payload_size(std::uint32_t size) { m_payload_size = size; }
    void set_raw_size(std::uint32_t size) { m_raw_size = size; }

    bool operator==(const CompressionHeaderV1 &) const = default;

    // The first 16 bytes of a buffer, where a header is read or written; asserts that the
    // buffer is that long.
    static ConstBytes overlay(not_null<const void *> bytes, std::size_t nbuf);
    static Bytes overlay(not_null<void *> bytes, std::size_t nbuf);

    // Takes the header from the first 16 bytes when it is valid (true); otherwise leaves
    // this one as it was (false).
    bool deserialize(not_null<const void *> bytes, std::size_t nbuf);
    // Writes the header into the first 16 bytes, and asserts that it reads back the same.
    void serialize(not_null<void *> bytes, std::size_t nbuf) const;

private:
    std::uint32_t m_magic = s_magic;
    std::uint16_t m_version = s_version;
    std::uint16_t m_flags = 0;
    std::uint32_t m_raw_size = 0;
    std::uint32_t m_payload_size = 0;
};

static_assert(sizeof(CompressionHeaderV1) == CompressionHeaderV1::s_header_size);

}  // namespace dm::lib::socket
