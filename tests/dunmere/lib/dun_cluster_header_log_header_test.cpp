// The 64-byte header of a cluster header log entry and header index record.
#include "dunmere/lib/dun_cluster_header_log_header.h"

#include <gtest/gtest.h>
#include <string.h>

#include <array>

#include "tests/dunmere/lib/dunmere_test_util.h"

namespace cluster_header_log_header_test {
namespace {

// An entry header written by the log: offset 0x0102030405060708, time stamp
// 0x1112131415161718, cluster 0x21222324, rewrite count 0x31323334, forensics done. The last 8
// bytes are the start of the MD5 of the 56 before them.
const std::array<uint8_t, 64> kGoldenHeader = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
    0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4a, 0xf1, 0x4c, 0x40, 0x59, 0x33, 0x8e, 0x95,
};

TEST(ClusterHeaderLogHeader, WritesTheGoldenBytesOverAnyOldContents) {
    const dun_cluster_header_log_header_t header{0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u, 0x31323334u,
                                                 1};
    std::array<uint8_t, 64> bytes;
    bytes.fill(0xAB);   // bytes 28-55 must come out zero whatever the buffer held
    dun_cluster_header_log_header_write(&header, bytes.data());
    EXPECT_EQ(bytes, kGoldenHeader);

    dun_cluster_header_log_header_t read{};
    ASSERT_TRUE(dun_cluster_header_log_header_read(kGoldenHeader.data(), &read));
    EXPECT_EQ(read.offset, header.offset);
    EXPECT_EQ(read.time_stamp, header.time_stamp);
    EXPECT_EQ(read.cluster, header.cluster);
    EXPECT_EQ(read.rewrite_count, header.rewrite_count);
    EXPECT_EQ(read.flags, header.flags);
}

TEST(ClusterHeaderLogHeader, AnyChangedByteOrUnknownFlagsMakeItInvalid) {
    for (size_t at = 0; at < kGoldenHeader.size(); ++at) {
        std::array<uint8_t, 64> bytes = kGoldenHeader;
        bytes[at] ^= 0x01;
        dun_cluster_header_log_header_t read{7, 7, 7, 7, 0};
        EXPECT_FALSE(dun_cluster_header_log_header_read(bytes.data(), &read)) << "byte " << at;
        EXPECT_EQ(read.offset, 7u) << "nothing is taken from an invalid header";
    }
    // Flags 2 with a matching digest: never written by the store, so a damaged file.
    std::array<uint8_t, 64> bytes = kGoldenHeader;
    bytes[24] = 2;
    dun_cluster_header_log_header_digest(bytes.data(), bytes.data() + 56);
    dun_cluster_header_log_header_t read{};
    EXPECT_FALSE(dun_cluster_header_log_header_read(bytes.data(), &read));
}

}  // namespace
}  // namespace cluster_header_log_header_test
