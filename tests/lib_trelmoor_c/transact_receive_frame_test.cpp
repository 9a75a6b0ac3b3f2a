// The receiver's frame steps on frames built by hand (zlib's crc32 as the oracle): what a header
// says, which fault a broken one is refused for, and the trailer's check carried on from the
// header's CRC.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/lib_trelmoor_c/parcel_test_util.h"

namespace {

using parcel_test::Bytes;
using parcel_test::Frame;

// Maps null, meaning no problem, to the empty string, so passes and refusals go through the same
// comparison. It also makes EXPECT_EQ compare the text and not the pointers.
std::string text_of(const char *problem) { return problem != nullptr ? problem : ""; }

TEST(ParcelFrameSteps, AHeaderReadsBackItsFieldsAndSeedsTheTrailerCheck) {
    // The prefix length depends on the cipher block, so each set of flags is tried with both block
    // sizes, six frames in all.
    for (uint32_t block : {8u, 16u}) {
        for (uint16_t flags : {uint16_t{0}, uint16_t{PARCEL_FLAG_EOC}, uint16_t{PARCEL_FLAG_NO_CHECK}}) {
            Frame frame;
            frame.block = block;
            frame.sequence = 0x01020304;
            frame.transaction = 0xA0B0C0D0;
            frame.channel = 31;
            frame.flags = flags;
            frame.payload = parcel_test::pattern(37, block + flags);
            const Bytes bytes = frame.bytes();
            const uint32_t prefix = parcel_prefix_length(block);
            parcel_header_t header{};
            ASSERT_EQ(text_of(parcel_header_read(bytes.data(), prefix, &header)), "") << block << " " << flags;
            EXPECT_EQ(header.sequence, frame.sequence);
            EXPECT_EQ(header.transaction, frame.transaction);
            EXPECT_EQ(header.channel, 31);
            EXPECT_EQ(header.flags, flags);
            EXPECT_EQ(header.length, 37u);
            EXPECT_EQ(header.checked, !(flags & PARCEL_FLAG_NO_CHECK));
            // The rest length includes the trailer, so taking it off leaves the bytes between the
            // header fields and the trailer, which are the ones the trailer's CRC runs over.
            const uint64_t covered = parcel_rest_length(37, block) - PARCEL_TRAILER;
            ASSERT_EQ(bytes.size(), prefix + PARCEL_HEADER_FIELDS + covered + PARCEL_TRAILER);
            const uint8_t *body = bytes.data() + prefix + PARCEL_HEADER_FIELDS;
            const uint32_t trailer = parcel_get_be32(body + covered);
            // An unchecked frame is compared by its fields and sizes only, since its seed and
            // trailer are not meant to be verified.
            if (header.checked) {
                // The CRC of the prefix and header is the starting value for the body. A trailer
                // therefore only fits the header it was sent with, and the same body behind
                // another header would fail.
                EXPECT_EQ(header.trailer_seed, parcel_test::crc(0, bytes.data(), prefix + PARCEL_HEADER_FIELDS));
                EXPECT_EQ(text_of(parcel_trailer_check(body, covered, header.trailer_seed, trailer)), "");
                Bytes damaged(body, body + covered);
                // Flips one bit in the middle of the body; CRC-32 detects every single-bit change.
                damaged[covered / 2] ^= 0x10;
                EXPECT_EQ(text_of(parcel_trailer_check(damaged.data(), covered, header.trailer_seed, trailer)),
                          "Inbound parcel trailer CRC check failed.");
            }
        }
    }
}

TEST(ParcelFrameSteps, ADamagedHeaderFailsItsCrcWhicheverByteChanged) {
    Frame frame;
    frame.payload = parcel_test::pattern(5);
    const Bytes good = frame.bytes();
    const uint32_t prefix = parcel_prefix_length(8);
    // Runs over the prefix as well as the fields, so a change in the bytes before the fields has
    // to be caught too.
    for (uint32_t at = 0; at < prefix + PARCEL_HEADER_FIELDS; ++at) {
        Bytes bytes = good;
        bytes[at] ^= 0x01;
        parcel_header_t header{};
        EXPECT_EQ(text_of(parcel_header_read(bytes.data(), prefix, &header)), "Inbound parcel header CRC check failed.")
            << "byte " << at;
    }
}

// The header against what the receiver expects: the first fault in the order of the checks.
struct OrderCase {
    const char *what;
    uint32_t sequence, transaction;
    uint16_t channel;
    const char *problem;
};
// Without this, gtest would print a failing case as the raw bytes of the struct.
void PrintTo(const OrderCase &c, std::ostream *out) { *out << c.what; }

class ParcelFrameOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ParcelFrameOrder, IsRefusedForItsFirstFault) {
    const OrderCase &c = GetParam();
    // Filled in directly, with no CRC, because the order check looks at the numbers of a header
    // that has already been read.
    parcel_header_t header{};
    header.sequence = c.sequence;
    header.transaction = c.transaction;
    header.channel = c.channel;
    // The receiver expects sequence 7 and transaction 3; each row of the table departs from those
    // two or from the channel range.
    EXPECT_EQ(text_of(parcel_header_check_order(&header, 7, 3)), c.problem) << c.what;
}

// The rows with several wrong values fix the order as sequence, transaction, channel. {1, 1,
// 0xFFFF} is reported for its sequence, and {7, 9, 40} for its transaction although channel 40 is
// out of range too. Channels 0 to 31 pass.
INSTANTIATE_TEST_SUITE_P(
    Table, ParcelFrameOrder,
    ::testing::Values(OrderCase{"expected", 7, 3, 0, ""}, OrderCase{"last channel", 7, 3, 31, ""},
                      OrderCase{"repeated sequence", 6, 3, 0, "Parcel has bad parcel num."},
                      OrderCase{"skipped sequence", 8, 3, 0, "Parcel has bad parcel num."},
                      OrderCase{"old transaction", 7, 2, 0, "Parcel has bad transact number."},
                      OrderCase{"channel 32", 7, 3, 32, "Parcel has bad channel number."},
                      OrderCase{"everything wrong", 1, 1, 0xFFFF, "Parcel has bad parcel num."},
                      OrderCase{"transaction and channel wrong", 7, 9, 40, "Parcel has bad transact number."}));

// Flags and length against each other and against a channel that expands what it receives.
struct FlagsCase {
    const char *what;
    uint16_t flags;
    uint32_t length;
    bool expands;
    const char *problem;
};
void PrintTo(const FlagsCase &c, std::ostream *out) { *out << c.what; }

class ParcelFrameFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ParcelFrameFlags, AreCheckedInOrder) {
    const FlagsCase &c = GetParam();
    parcel_header_t header{};
    header.flags = c.flags;
    header.length = c.length;
    EXPECT_EQ(text_of(parcel_header_check_flags(&header, c.expands)), c.problem) << c.what;
}

constexpr uint16_t kEot = PARCEL_FLAG_EOT, kEoc = PARCEL_FLAG_EOC, kCompressed = PARCEL_FLAG_COMPRESSED;

// An EOT is judged first and on its own, by length, then EOC, then compression, so an uncompressed
// EOT passes on an expanding channel. Other parcels must match the channel's compression before
// their size is looked at, which is why the oversized parcel on the wrong channel is reported for
// its compression. PARCEL_MAX_RECEIVE itself is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ParcelFrameFlags,
    ::testing::Values(
        FlagsCase{"EOT", kEot, 0, false, ""},
        FlagsCase{"EOT on an expanding channel", kEot, 0, true, ""},
        FlagsCase{"EOT with a payload", kEot, 1, false, "Parcel has EOT + non-zero block length."},
        FlagsCase{"EOT with EOC", kEot | kEoc, 0, false, "Parcel has EOT + EOC."},
        FlagsCase{"EOT compressed", kEot | kCompressed, 0, true, "Parcel has EOT + Compress."},
        FlagsCase{"EOT with everything", kEot | kEoc | kCompressed, 9, true,
                  "Parcel has EOT + non-zero block length."},
        FlagsCase{"plain", 0, 100, false, ""},
        FlagsCase{"compressed", kCompressed | kEoc, 100, true, ""},
        FlagsCase{"plain on an expanding channel", kEoc, 100, true,
                  "Received uncompressed inbound parcel for a compressed channel."},
        FlagsCase{"compressed on a plain channel", kCompressed, 100, false,
                  "Received compressed inbound parcel for an uncompressed channel."},
        FlagsCase{"the largest", 0, PARCEL_MAX_RECEIVE, false, ""},
        FlagsCase{"one byte more", 0, PARCEL_MAX_RECEIVE + 1, false,
                  "Parcel has length that is too big (sanity check)."},
        FlagsCase{"too big and on the wrong channel", 0, PARCEL_MAX_RECEIVE + 1, true,
                  "Received uncompressed inbound parcel for a compressed channel."}));

}  // namespace
