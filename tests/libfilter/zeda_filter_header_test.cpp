// The header-by-header filters on their own: tar, CommVault, cpio "newc", HP Data Protector,
// Luminex and NetApp dump, each judged on headers written from the formats' layouts.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/low/low_log.h"
#include "tests/libfilter/zeda_filter_test_util.h"

namespace zeda_filter_test {
namespace {

// ---------------------------------------------------------------------------------------
// tar

enum class Checksum { six, seven, blanks, wrong };

// digits is a minimum width: a larger value comes out longer and would run into the next field.
// Eleven digits, as used for sizes, hold at most 2^33 - 1.
std::string octal(uint64_t value, int digits) {
    char text[32];
    snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    return text;
}

// A ustar header as GNU tar writes one (six checksum digits, a zero byte and a blank), or
// with the seven-digit form.
Bytes tar_header(uint64_t size, char type = '0', Checksum checksum = Checksum::six, const std::string &size_field = "") {
    Bytes h(512, 0);
    put_text(h, 0, "member.txt");
    put_text(h, 100, "0000644");
    put_text(h, 108, "0001750");
    put_text(h, 116, "0001750");
    // A size_field given by the caller replaces the number, which is how the table writes blanks
    // and non-octal text. It goes in before the sum is taken, so such headers still carry a
    // matching checksum.
    put_text(h, 124, size_field.empty() ? octal(size, 11) : size_field);
    put_text(h, 136, "14567342105");
    h[156] = static_cast<uint8_t>(type);
    put_text(h, 257, "ustar");
    put_text(h, 263, "00");
    put_text(h, 265, "someone");
    put_text(h, 297, "staff");
    // The sum counts the checksum field as eight blanks, so these must be in place before adding
    // up and the digits may only be written afterwards.
    put_text(h, 148, "        ");
    uint32_t sum = 0;
    for (uint8_t b : h) sum += b;
    // Both digit forms fill the eight bytes exactly: six digits, a zero and a blank, or seven
    // digits and a zero. The case blanks keeps what the summing left there, and wrong differs from
    // the true sum by 1.
    switch (checksum) {
    case Checksum::six: put_text(h, 148, octal(sum, 6) + std::string(1, '\0') + " "); break;
    case Checksum::seven: put_text(h, 148, octal(sum, 7) + std::string(1, '\0')); break;
    case Checksum::blanks: break;
    case Checksum::wrong: put_text(h, 148, octal(sum + 1, 6) + std::string(1, '\0') + " "); break;
    }
    return h;
}

TEST(TarFilter, HeaderTable) {
    Bytes no_magic = tar_header(10);
    no_magic[257] = 'U';
    // Results are header length, next header and boundary. For 1000 bytes the data ends at 512 +
    // 1000 = 1512 and the next header is at 1536, leaving 24 bytes of padding. The start position
    // shifts everything but the header length, and may be negative for a header begun in an
    // earlier buffer. A pax header is lifted with its records, so 100 bytes give 612. Sizes are
    // octal: "12" after blanks means 10 bytes, ending at 522.
    expect_cases(zeda_filter_tar_descriptor, {
        {"member of 1000 bytes", tar_header(1000), with_pad(found(512, 1536, 1512), 1512, 24)},
        {"member of 1 byte", tar_header(1), with_pad(found(512, 1024, 513), 513, 511)},
        {"member of 512 bytes, no padding", tar_header(512), found(512, 1024, 1024)},
        {"empty member", tar_header(0), found(512, 512, 512)},
        {"at a later position", tar_header(1), with_pad(found(512, 1024 + 700, 513 + 700), 513 + 700, 511), 700},
        {"begun in an earlier buffer", tar_header(1), with_pad(found(512, 1024 - 300, 513 - 300), 513 - 300, 511),
         -300},
        {"seven-digit checksum", tar_header(1000, '0', Checksum::seven), with_pad(found(512, 1536, 1512), 1512, 24)},
        {"pax header of 100 bytes", tar_header(100, 'x'), with_pad(found(612, 1024, 612), 612, 412)},
        {"global pax header", tar_header(1024, 'g'), found(1536, 1536, 1536)},
        {"size field all blanks", tar_header(0, '0', Checksum::six, "           "), found(512, 512, 512)},
        {"size after blanks", tar_header(0, '0', Checksum::six, "         12"), with_pad(found(512, 1024, 522), 522, 502)},
        {"largest regular member", tar_header(077777777777ull),
         with_pad(found(512, 512 + 0x200000000ll, 512 + 077777777777ll), 512 + 077777777777ll, 1)},
        {"checksum all blanks", tar_header(10, '0', Checksum::blanks), none()},
        {"wrong checksum", tar_header(10, '0', Checksum::wrong), none()},
        {"non-octal size", tar_header(0, '0', Checksum::six, "0000000008a"), none()},
        {"blank inside the size", tar_header(0, '0', Checksum::six, "000 0000010"), none()},
        {"no ustar magic", no_magic, none()},
        {"511 bytes", tar_header(10), partial(), 0, 511},
    });
}

// The extended records of a pax header are meta-data with it, so their length is reported in
// 32 bits: a size that would wrap it is no header.
TEST(TarFilter, PaxSizeThatWouldWrapTheLengthIsRejected) {
    // 512 + (0xFFFFFFFF - 512) is 0xFFFFFFFF, the last length that fits 32 bits. One byte more
    // makes 2^32, which would wrap to 0, and a global header of 2^32 bytes would wrap to 512.
    expect_cases(zeda_filter_tar_descriptor, {
        {"largest pax size", tar_header(0xFFFFFFFFull - 512, 'x'),
         with_pad(found(0xFFFFFFFFu, 0x100000000ll, 0xFFFFFFFFll), 0xFFFFFFFFll, 1)},
        {"pax size one above", tar_header(0xFFFFFFFFull - 511, 'x'), none()},
        {"pax size near 2^32", tar_header(0xFFFFFFFFull, 'x'), none()},
        {"global header likewise", tar_header(0x100000000ull, 'g'), none()},
    });
}

// ---------------------------------------------------------------------------------------
// CommVault

Bytes commvault_header(uint32_t flags, uint32_t size, uint32_t data_flag = 0, uint32_t alternative = 0) {
    Bytes h = filler(96);
    // The explicit length of 8 takes in the literal's terminating zero, so byte 7 is part of the
    // tag. The wrong tag case changes just that byte.
    put_text(h, 0, std::string("TAGHD01", 8));
    put_be32(h, 32, flags);
    // Counts only when the word at 40 is 0: the table's case with size 0 and 300 here yields 96 +
    // 300 = 396.
    put_be32(h, 36, alternative);
    put_be32(h, 40, size);
    put_be32(h, 56, data_flag);
    h[64] = 0x11;
    // These three bytes must be zero in a valid header. Filler would otherwise remain in them, and
    // a 1 in byte 65 or 66 is enough for a refusal.
    h[65] = h[66] = h[67] = 0;
    return h;
}

TEST(CommVaultFilter, HeaderTable) {
    Bytes stray = commvault_header(2, 100);
    stray[66] = 1;
    Bytes wrong_tag = commvault_header(2, 100);
    wrong_tag[7] = '1';
    // With flags 2 just the 96 header bytes are lifted and the data stays, with a boundary at its
    // end if the data flag is set. With 0x80 or 1 the block is lifted whole, 96 + 200 = 296 bytes,
    // and only 0x80 adds a boundary. 65536 is the largest size accepted.
    expect_cases(zeda_filter_commvault_descriptor, {
        {"data block ending a file", commvault_header(2, 1000, 1), found(96, 1096, 1096)},
        {"data block", commvault_header(2, 1000), found(96, 1096)},
        {"file end block", commvault_header(0x80, 200), found(296, 296, 296)},
        {"other block", commvault_header(1, 200), found(296, 296)},
        {"size from the second word", commvault_header(1, 0, 0, 300), found(396, 396)},
        {"largest block", commvault_header(2, 65536), found(96, 96 + 65536)},
        {"at a later position", commvault_header(2, 10, 1), found(96, 5106, 5106), 5000},
        {"block of 65537", commvault_header(2, 65537), none()},
        {"stray byte 66", stray, none()},
        {"wrong tag", wrong_tag, none()},
        {"95 bytes", commvault_header(2, 10), partial(), 0, 95},
    });
}

// The two refusals log different texts: a stray byte gives the one starting "Encountered", an
// oversized block the one starting "Filter encountered". The exact wording is compared, so a
// change to a message needs a change here.
TEST(CommVaultFilter, RejectionsAreLoggedAtDebugLevel) {
    Bytes stray = commvault_header(2, 100);
    stray[65] = 1;
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {stray, "Encountered unexpected CommVault header format. No data loss occurred. Dedupe performance may be "
                "impacted."},
        {commvault_header(2, 65537), "Filter encountered unexpected CommVault header format. No data loss occurred. "
                                     "Dedupe performance may be impacted."},
    };
    // Each case has its own log, so the line count of 1 belongs to that refusal alone. The log is
    // declared before the filter that is given it and is therefore destroyed after it.
    for (const auto &[bytes, message] : cases) {
        CapturedLog log;
        Direct filter(zeda_filter_commvault_descriptor, log.get());
        EXPECT_EQ(filter.process(bytes), none());
        EXPECT_EQ(log.level_of(message), LOG_LEVEL_DEBUG) << message;
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------
// cpio "newc"

std::string hex8(uint32_t value, bool lower = false) {
    char text[16];
    snprintf(text, sizeof text, lower ? "%08x" : "%08X", value);
    return text;
}

// A newc header with its name (name_size counts the terminating zero), padded to 4 bytes.
Bytes cpio_header(uint32_t size, const std::string &name, uint32_t name_size = 0, uint32_t check = 0) {
    // A name_size of 0 stands for "work it out", so it cannot produce a header whose field is 0.
    // The test below writes that field by hand.
    if (name_size == 0) name_size = static_cast<uint32_t>(name.size() + 1);
    std::string text = "070701";
    const uint32_t fields[13] = {42, 0100644, 1000, 1000, 1, 1700000000, size, 8, 1, 0, 0, name_size, check};
    // Field 5 is written in lower case and the others in upper case. 1700000000 is 6553f100, so a
    // filter that accepted only upper-case digits would fail on it.
    for (int i = 0; i < 13; i++) text += hex8(fields[i], i == 5);
    Bytes h(text.begin(), text.end());
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(0);
    while (h.size() % 4 != 0) h.push_back(0);
    return h;
}

TEST(CpioFilter, HeaderTable) {
    Bytes early_zero = cpio_header(8, "abcdef");
    // The name starts at 110, after 6 magic characters and 13 fields of 8, so this puts a zero in
    // place of its third letter.
    early_zero[112] = 0;
    Bytes bad_digit = cpio_header(8, "abc");
    // Field 6, the size, covers bytes 54 to 61, so this spoils its seventh digit.
    bad_digit[60] = 'G';
    Bytes bad_magic = cpio_header(8, "abc");
    bad_magic[5] = '2';
    // With its terminating zero the name takes 1938 bytes, and 110 + 1938 = 2048 is the longest
    // header accepted. One more letter is refused.
    const std::string longest(1937, 'n');
    // "abc" and its zero end at 114 and are padded to 116. Five bytes of data then end at 121,
    // with 3 bytes of padding up to 124. An empty member gets no boundary. With 115 bytes the
    // fixed part is complete, but the longer name still reaches to 119, so the filter waits.
    expect_cases(zeda_filter_cpio_newc_descriptor, {
        {"member of 5 bytes", cpio_header(5, "abc"), with_pad(found(116, 124, 121), 121, 3)},
        {"member of 8 bytes", cpio_header(8, "abcd"), found(116, 124, 124)},
        {"empty member", cpio_header(0, "abcdefg"), found(120, 120)},
        {"at a later position", cpio_header(1, "ab"), with_pad(found(116, 1120, 1117), 1117, 3), 1000},
        {"longest name", cpio_header(4, longest), found(2048, 2052, 2052)},
        {"name size 1939", cpio_header(4, longest + "n"), none()},
        {"name size 0", cpio_header(4, "abc", 0xFFFFFFFF), none()},
        {"zero byte inside the name", early_zero, none()},
        {"check field set", cpio_header(4, "abc", 0, 1), none()},
        {"non-hexadecimal size", bad_digit, none()},
        {"other magic", bad_magic, none()},
        {"109 bytes", cpio_header(4, "abc"), partial(), 0, 109},
        {"name still to come", cpio_header(4, "abcdefgh"), partial(), 0, 115},
    });
    // A name size of 0 is refused before the name is looked at.
    Bytes zero_name = cpio_header(4, "abc");
    // The name size is field 11, at 6 + 11 * 8 = 94.
    put_text(zero_name, 94, "00000000");
    expect_cases(zeda_filter_cpio_newc_descriptor, {{"name size 0", zero_name, none()}});
}

// ---------------------------------------------------------------------------------------
// HP Data Protector

Bytes hpdp_block(uint32_t block, bool end_tag = false, uint32_t offset = 0, uint32_t used = 0,
                 uint32_t version = 1000) {
    Bytes h = filler(160);
    put_text(h, 0, "nNBSABCD");
    put_be32(h, 32, version);
    put_be32(h, 40, block);
    // The second tag follows the 80-byte block header, and it decides between two outcomes:
    // without it a block of 8192 is lifted to its end, with it only 144 bytes are and records are
    // expected next.
    if (end_tag) {
        put_be32(h, 80, 0xBBBBBBBB);
        put_text(h, 84, "ABCD");
        put_be32(h, 108, offset);
        put_be32(h, 112, used);
    }
    return h;
}

// The defaults make a record that is valid in itself, but it is accepted only after a block header
// with the end tag, given to the same filter.
Bytes hpdp_record(uint32_t index, uint32_t length, uint32_t version = 1002) {
    Bytes h = filler(120);
    put_be32(h, 0, 0xAAAAAAAA);
    put_be32(h, 4, index);
    put_be32(h, 12, version);
    put_be32(h, 20, length);
    return h;
}

TEST(HpdpFilter, BlockHeaderTable) {
    Bytes next_block_at_80 = filler(160);
    put_text(next_block_at_80, 80, "nNBSABCD");
    Bytes end = filler(120);
    put_be32(end, 0, 0xBBBBBBBB);
    put_text(end, 4, "ABCD");
    // Without records the result is the block size less 80, so 8192 gives 8112. Sizes from 8192 to
    // 0x100000 are accepted, and the table tries one value beyond each limit. The offset must not
    // be below the used length, as 100 and 200 show. Filler with a block tag at 80 is passed over
    // up to that tag, while an end tag or a record without its block is refused.
    expect_cases(zeda_filter_hpdp_descriptor, {
        {"smallest block", hpdp_block(8192), found(8112, 8112)},
        {"largest block", hpdp_block(0x100000), found(0x100000 - 80, 0x100000 - 80)},
        {"block with its records", hpdp_block(8192, true, 1000, 400), found(144, 144)},
        {"block of 8191", hpdp_block(8191), none()},
        {"block of 0x100001", hpdp_block(0x100001), none()},
        {"other version", hpdp_block(8192, false, 0, 0, 999), none()},
        {"records offset beyond the block", hpdp_block(8192, true, 8192 - 79, 0), none()},
        {"records offset below the used length", hpdp_block(8192, true, 100, 200), none()},
        {"lead-in before a block", next_block_at_80, found(80, 80)},
        {"end tag", end, none()},
        {"record without a block", hpdp_record(0, 100), none()},
        {"119 bytes", hpdp_block(8192), partial(), 0, 119},
    });
}

// A block header announces its records; the records use up the block and a class-8 record
// takes the rest.
TEST(HpdpFilter, RecordsFollowTheirBlock) {
    Direct filter(zeda_filter_hpdp_descriptor);
    // Room for records: 8192 - 224 = 7968 bytes; a pending region of 600 bytes announced.
    EXPECT_EQ(filter.process(hpdp_block(8192, true, 1000, 400)), found(144, 144));
    // 100 bytes are rounded up to 104, so the next record is at 144 + 104 = 248 and 4 bytes from
    // 244 are padding. The room left drops by 104, not by 100.
    EXPECT_EQ(filter.process(hpdp_record(0, 100), 144), with_pad(found(100, 248), 244, 4));   // class 3
    // Only the first 88 bytes are lifted, but the whole 200 are taken from the room and the next
    // record is at 248 + 200 = 448.
    EXPECT_EQ(filter.process(hpdp_record(2, 200), 248), found(88, 448));                      // class 5
    // The boundary lies at the record's start, 448, and not at its end as with the other formats'
    // file data.
    EXPECT_EQ(filter.process(hpdp_record(5, 64), 448), found(64, 512, 448));                   // class 7: a cut
    // The length comes to 6600, chosen so that exactly 1000 bytes of the 7968 remain for the last
    // record.
    EXPECT_EQ(filter.process(hpdp_record(1, 7968 - 104 - 200 - 64 - 1000), 512),
              found(7968 - 104 - 200 - 64 - 1000, 512 + 7968 - 104 - 200 - 64 - 1000));       // class 4
    // 1000 bytes are left: a record of 1001 does not fit, and a rejection resets the block.
    {
        Direct other(zeda_filter_hpdp_descriptor);
        EXPECT_EQ(other.process(hpdp_block(8192, true, 1000, 400)), found(144, 144));
        // 7969 is one more than the room of 7968. The record of 8 bytes below would fit easily and
        // is refused only because the block has been forgotten.
        EXPECT_EQ(other.process(hpdp_record(0, 7969), 144), none());
        EXPECT_EQ(other.process(hpdp_record(0, 8), 144), none());
    }
    // The record states a length of 0, so the 1000 bytes come from the room that is left. Its
    // position does not follow on from the previous record, and the filter accepts that.
    EXPECT_EQ(filter.process(hpdp_record(6, 0), 1000), found(1000, 2000));   // class 8 takes the rest
    EXPECT_EQ(filter.process(hpdp_record(0, 8), 2000), none());                // and resets
}

TEST(HpdpFilter, PendingRegionAndRecordChecks) {
    Direct filter(zeda_filter_hpdp_descriptor);
    // The pending region is offset less used length, here 7968 - 0, which equals the room of 8192
    // - 224.
    EXPECT_EQ(filter.process(hpdp_block(8192, true, 7968, 0)), found(144, 144));
    // The pending region (7968 bytes) equals what is left: a header of class 0 takes it.
    EXPECT_EQ(filter.process(filler(120), 144), found(7968, 144 + 7968));
    // A class-5 record shorter than 88 bytes, and a record of another version, reset.
    Direct short_record(zeda_filter_hpdp_descriptor);
    EXPECT_EQ(short_record.process(hpdp_block(8192, true, 1000, 400)), found(144, 144));
    // The length of 80 fits the room, so it is the minimum of 88 for this class that refuses it.
    EXPECT_EQ(short_record.process(hpdp_record(3, 80), 144), none());
    Direct versioned(zeda_filter_hpdp_descriptor);
    EXPECT_EQ(versioned.process(hpdp_block(8192, true, 1000, 400)), found(144, 144));
    EXPECT_EQ(versioned.process(hpdp_record(0, 16, 1001), 144), none());
}

// ---------------------------------------------------------------------------------------
// Luminex

Bytes luminex_header(uint32_t back, uint32_t length) {
    // The fields fill the 24 bytes exactly: two tags of 8 and two lengths of 4. back must repeat
    // the length of the header before it.
    Bytes h(24);
    put_text(h, 0, "1XENIMUL");
    put_be32(h, 8, back);
    put_text(h, 12, "LUMINEX1");
    put_be32(h, 20, length);
    return h;
}

TEST(LuminexFilter, BackLengthLinksTheBlocks) {
    CapturedLog log;
    Direct filter(zeda_filter_luminex_descriptor, log.get());
    // The first header is taken whatever its back length.
    EXPECT_EQ(filter.process(luminex_header(777, 1000)), found(24, 1024));
    // The back length 1000 matches the first header's data length. 0x40000 is the largest data
    // length accepted and becomes the value the next header has to repeat.
    EXPECT_EQ(filter.process(luminex_header(1000, 0x40000), 1024), found(24, 1024 + 24 + 0x40000));
    // The position jumps back to 0 and the header is still accepted: the link depends on the
    // lengths, not on where the blocks lie.
    EXPECT_EQ(filter.process(luminex_header(0x40000, 10), 0), found(24, 34));
    EXPECT_TRUE(log.lines().empty());
    // The previous data length was 10, so 11 breaks the link. Both values are well within range,
    // which leaves the link as the only reason for the refusal.
    EXPECT_EQ(filter.process(luminex_header(11, 10), 34), none());
    EXPECT_EQ(log.level_of("Filter encountered unexpected Luminex header format. No data loss occurred. Dedupe "
                           "performance may be impacted."),
              LOG_LEVEL_DEBUG);
    Bytes reversed = luminex_header(10, 10);
    // Damages the first tag. This refusal is logged with a different text from the broken link
    // above.
    reversed[0] = 'L';
    EXPECT_EQ(filter.process(reversed), none());
    EXPECT_EQ(log.level_of("Encountered unexpected Luminex header format. No data loss occurred. Dedupe performance "
                           "may be impacted."),
              LOG_LEVEL_DEBUG);
    EXPECT_EQ(filter.process(luminex_header(10, 20), 0, 0, 23), partial());

    // A first header is free in its back length only up to 0x40000; each case here exceeds one of
    // the two limits by 1.
    expect_cases(zeda_filter_luminex_descriptor, {
        {"data length above 0x40000", luminex_header(1, 0x40001), none()},
        {"back length above 0x40000", luminex_header(0x40001, 1), none()},
    });
}

// ---------------------------------------------------------------------------------------
// NetApp dump

// A 1024-byte header whose big-endian words add up to `sum`.
Bytes dump_header(uint32_t type, uint32_t records, uint64_t size = 0, uint32_t sum = 84446) {
    Bytes h(1024, 0);
    put_be32(h, 0, type);
    put_be32(h, 4, 1700000000);
    put_be32(h, 24, 0xEA6C);
    put_be64(h, 40, size);
    put_be32(h, 160, records);
    put_text(h, 676, "volume");
    // The word at 28 is still 0 while the others are added up, and then receives the difference.
    // The arithmetic is modulo 2^32, so this works even when total exceeds sum. Any field written
    // later would spoil the sum.
    uint32_t total = 0;
    for (size_t i = 0; i < 1024; i += 4) total += zeda_filter::be32(h.data() + i);
    put_be32(h, 28, sum - total);
    return h;
}

TEST(NetAppDumpFilter, HeaderTable) {
    Bytes no_magic = dump_header(1, 0);
    put_be32(no_magic, 24, 0xEA6D);
    // Takes back the 1 added to the magic, so the words still add up to 84446 and only the magic
    // itself can cause the refusal.
    put_be32(no_magic, 28, zeda_filter::be32(no_magic.data() + 28) - 1);
    // Records are 1024 bytes each. A file of 1500 bytes with 2 records ends at 1024 + 1500 = 2524,
    // and the 548 bytes up to 3072 are padding. The end header's record count of 7 is ignored: the
    // next header follows at 1024. A bit map's boundary lies behind its last record.
    expect_cases(zeda_filter_netappdump_descriptor, {
        {"tape header", dump_header(1, 0), found(1024, 1024)},
        {"end header", dump_header(5, 7), found(1024, 1024)},
        {"bit map with records", dump_header(3, 2), found(1024, 3072, 3072)},
        {"directory header without records", dump_header(6, 0), found(1024, 1024)},
        {"file of 1500 bytes", dump_header(2, 2, 1500), with_pad(found(1024, 3072, 2524), 2524, 548)},
        {"file of 2048 bytes", dump_header(2, 2, 2048), found(1024, 3072, 3072)},
        {"at a later position", dump_header(3, 1), found(1024, 2048 + 500, 2048 + 500), 500},
        {"word sum 84445", dump_header(1, 0, 0, 84445), none()},
        {"unknown type", dump_header(8, 0), none()},
        {"type 0", dump_header(0, 0), none()},
        {"record count 0x80000000", dump_header(3, 0x80000000u), none()},
        {"magic moved", no_magic, none()},
        {"1023 bytes", dump_header(1, 0), partial(), 0, 1023},
    });
}

// A file spread over several headers gets one boundary, at its exact end, and the slack of
// its last record is padding.
TEST(NetAppDumpFilter, FileOverSeveralHeadersGetsOneBoundary) {
    Direct filter(zeda_filter_netappdump_descriptor);
    // 5000 bytes: two records, two more, then one.
    EXPECT_EQ(filter.process(dump_header(2, 2, 5000)), found(1024, 3072));
    // Four records now hold 4096 of the 5000 bytes, so there is still no boundary.
    EXPECT_EQ(filter.process(dump_header(4, 2, 5000), 3072), found(1024, 3072 + 3072));
    // The remaining 904 bytes end inside the record that starts at 7168, and the other 120 of its
    // 1024 bytes are padding.
    EXPECT_EQ(filter.process(dump_header(4, 1, 5000), 6144),
              with_pad(found(1024, 6144 + 2048, 6144 + 1024 + 904), 6144 + 1024 + 904, 120));
    // The next file starts from nothing.
    EXPECT_EQ(filter.process(dump_header(2, 1, 1024), 8192), found(1024, 10240, 10240));
    // A continuation that claims more than its file holds is refused, and resets the count.
    EXPECT_EQ(filter.process(dump_header(2, 1, 4096), 0), found(1024, 2048));
    // The size of 1000 is smaller than the 1024 bytes already counted for the file.
    EXPECT_EQ(filter.process(dump_header(4, 1, 1000), 2048), none());
    // Starting again from nothing, the same kind of header with one record for 1024 bytes
    // completes a file at 4096.
    EXPECT_EQ(filter.process(dump_header(4, 1, 1024), 2048), found(1024, 4096, 4096));
}

// The file's 3000 bytes are split into 2048 behind the first header and 952 behind the
// continuation at 4096, whose data starts at 5120. The one boundary is thus at 6072, and the 72
// bytes up to the end header at 6144 are reported as meta-data.
TEST(NetAppDumpFilter, EngineReportsOneBoundaryPerFile) {
    Library library;
    Bytes stream;
    append(stream, dump_header(1, 0));
    append(stream, dump_header(2, 2, 3000));
    append(stream, filler(2048, 3));
    append(stream, dump_header(4, 1, 3000));
    append(stream, filler(1024, 4));
    append(stream, dump_header(5, 0));
    const std::vector<Location> got = engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN);
    const uint8_t t = DUN_FILTER_TYPE_NETAPPDUMP;
    const std::vector<Location> expected = normalised({meta(0, 1024, t), meta(1024, 1024, t), meta(4096, 1024, t),
                                                       cut(5120 + 952, t), meta(5120 + 952, 72, t),
                                                       meta(6144, 1024, t)});
    EXPECT_EQ(got, expected);
    // Cut into two buffers anywhere near the headers, the same locations come out.
    for (size_t at : {1023u, 1024u, 1025u, 2000u, 4097u, 6000u, 6143u, 6145u}) {
        // The cuts include one byte before, exactly at and one byte after the file header at 1024,
        // and one byte on either side of the end header at 6144. 2000 and 4097 split the file's
        // two headers, and 6000 falls in its data.
        EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN, {at}), expected) << "cut at " << at;
    }
}

}  // namespace
}  // namespace zeda_filter_test
