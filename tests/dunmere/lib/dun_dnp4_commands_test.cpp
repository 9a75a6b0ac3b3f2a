// DNP4 commands over a connected transaction pair: golden frames of the encoders, the length
// counting of the older and newer commands, the optional and short forms readers accept, and
// malformed commands refused as 10031 without reading past their length.
#include "dunmere/lib/dun_dnp4_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/transact.h"
#include "tests/support/transaction_pair.h"

namespace {

using Pair = kestran::test::TransactionPair;
using Error = kestran::test::ErrorStack;

// The braces pick the initializer-list constructor of std::string, so zero bytes are kept and the
// result is two bytes for any value. The casts keep the low byte of each part: be16(0x0101) gives
// 01 01.
std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
// The length leaves out these eight header bytes: header(402, 6) is followed by a 32-bit and a
// 16-bit field.
std::string header(uint32_t command, uint32_t length) { return be32(command) + be32(length); }

// What the client wrote on a channel, as the server receives it.
std::string sent(Pair &pair, uint32_t channel) {
    // One delivery moves what was written on all channels, so a test that calls this for one
    // channel can read the others straight from the server with Pair::raw.
    pair.deliver();
    return Pair::raw(pair.server.get(), channel);
}
// Raw bytes from the server, ended, for the client to read.
void script(Pair &pair, uint32_t channel, const std::string &bytes) {
    // ASSERT_FALSE can only stand in a function that returns void, and a failure leaves this
    // helper, not the test that called it. The test then goes on with nothing scripted.
    Error e = tr_write_e(pair.server.get(), channel, bytes.data(), bytes.size());
    ASSERT_FALSE(e) << e.text();
    pair.reply();
}

// The hash is the seed byte repeated width times, so blocklets of different seeds have different
// hashes. Fields not set here stay zero, among them the data pointer, which a test sets itself
// when it needs data.
dun_parsed_blocklet_t blocklet(uint8_t seed, uint64_t width, uint32_t flags, uint64_t length,
                               uint64_t compressed_length = 0) {
    dun_parsed_blocklet_t b{};
    std::string hash(width, static_cast<char>(seed));
    b.length = length;
    b.input_length = length;
    // A metadata blocklet has no unfiltered bytes. The menu round trip relies on this when it
    // expects 0 for its third blocklet and 4096 for its first.
    b.unfiltered_length = (flags & DUN_PARSED_BLOCKLET_META_DATA) != 0 ? 0 : length;
    b.compressed_length = compressed_length;
    b.flags = flags;
    dun_blocklet_hash_initialise(&b.hash, hash.data(), width);
    return b;
}

TEST(Dnp4Names, VersionsAndProtocolError) {
    int32_t v = 0;
    EXPECT_TRUE(dun_dnp_version_from_string("dnp4", &v));
    EXPECT_EQ(v, 4);
    EXPECT_TRUE(dun_dnp_version_from_string("NONE", &v));
    EXPECT_EQ(v, 0);
    // A name that isn't known overwrites the output as well as returning false: v changes from 0
    // to 0x7FFFFFFF, the same value that the next call turns into "Unknown".
    EXPECT_FALSE(dun_dnp_version_from_string("DNP3", &v));
    EXPECT_EQ(v, 0x7FFFFFFF);
    EXPECT_STREQ(dun_dnp_version_to_string(0x7FFFFFFF), "Unknown");
    Error e = dun_dnp_protocol_error(nullptr);
    EXPECT_EQ(e.code(), 10021);
    EXPECT_EQ(e.entries(), (std::vector<std::string>{"Internal reference #6C1F8A98.",
                                                     "Error detected in the DNP protocol."}));
}

// Each writer is called once and the raw bytes are compared, so a changed field width, order or
// length shows up here even if reader and writer still agree with each other. Three channels are
// used, and each is checked against the commands written on it, in the order of the calls.
TEST(Dnp4Frames, SmallCommandsAreByteExact) {
    Pair pair;
    dun_blob_tag_t *tag = dun_blob_tag_create("\xAA\xBB", 2);
    transaction_t *c = pair.client.get();
    ASSERT_FALSE(Error(dun_dnp4_write_version(c, 6, 0x5, 5)));
    ASSERT_FALSE(Error(dun_dnp4_write_server_config(c, 6, 6, 1024, 2)));
    // The length 25 is 4 + 2 + 4 + 4 + 8 for the numbers and 3 for the tag, one length byte and
    // two tag bytes. The argument 0x101 goes out as 1.
    ASSERT_FALSE(Error(dun_dnp4_write_pull_request(c, 6, 0x101, 5, 6, 1024, 0x30, tag)));
    ASSERT_FALSE(Error(dun_dnp4_write_pull_reply(c, 6, 1, 5)));
    // No error is still a block: a size of 4, then a code of 0. The command length leaves out the
    // size field itself, so it says 4 while eight bytes follow. The stitch reply below counts the
    // same way, 8 + 2 + 4 = 14, and so does the tag reply.
    ASSERT_FALSE(Error(dun_dnp4_write_error_command(c, 6, nullptr)));
    // The 3 goes out as a 16-bit 1, followed by the tag and the two 64-bit numbers: 2 + 3 + 8 + 8
    // = 21.
    ASSERT_FALSE(Error(dun_dnp4_stitch_request_write(c, 4, 3, tag, 7, 9)));
    ASSERT_FALSE(Error(dun_dnp4_stitch_reply_write(c, 4, 16, 0x101, nullptr)));
    ASSERT_FALSE(Error(dun_dnp4_write_cancel_reply(c, 4)));
    dun_dnp4_tag_request_t request{1, tag, 99, 2};
    ASSERT_FALSE(Error(dun_dnp4_tag_request_write(c, 3, &request)));
    errstack_t *why = es_create(5, "Gone.");
    // A null tag is written as a single zero length byte. The error block is sized 8 plus the
    // text: four bytes for the code and four for the text length.
    ASSERT_FALSE(Error(dun_dnp4_tag_reply_write(c, 3, nullptr, 4, why)));
    // The expected frame needs the serial text after the error stack is gone, so it is copied into
    // a string before es_destroy. The stack still belongs to the test after the write.
    const std::string text = es_text(why, ES_LAYOUT_SERIAL);
    es_destroy(why);
    EXPECT_EQ(sent(pair, 6), header(402, 6) + be32(5) + be16(5) +                            //
                                 header(401, 12) + be32(6) + be32(1024) + be32(2) +        //
                                 header(601, 25) + be32(1) + be16(5) + be32(6) + be32(1024) + be64(0x30) +
                                 "\x02\xAA\xBB" +                                          //
                                 header(602, 6) + be32(1) + be16(5) +                      //
                                 header(701, 4) + be32(4) + be32(0));
    EXPECT_EQ(Pair::raw(pair.server.get(), 4), header(501, 21) + be16(1) + "\x02\xAA\xBB" + be64(7) + be64(9) +
                                                   header(502, 14) + be64(16) + be16(1) + be32(4) + be32(0) +
                                                   header(302, 0));
    EXPECT_EQ(Pair::raw(pair.server.get(), 3),
              header(1, 17) + be16(1) + "\x02\xAA\xBB" + be64(99) + be32(2) +   //
                  header(2, 1 + 2 + 8 + text.size()) + std::string(1, '\0') + be16(4) + be32(8 + text.size()) +
                  be32(5) + be32(text.size()) + text);
    dun_blob_tag_destroy(tag);
}

// A menu of three blocklets with 20-byte hashes: the older command counts two more a record.
TEST(Dnp4Frames, MenuRequestLengthsOfBothCommands) {
    // The three blocklets cover the differing records: a plain one, a compressed one, whose record
    // is four bytes longer for its compressed length, and a metadata one.
    dun_parsed_blocklet_t bs[3] = {blocklet(1, 20, 0, 4096), blocklet(2, 20, DUN_PARSED_BLOCKLET_COMPRESSED, 4096, 100),
                                   blocklet(3, 20, DUN_PARSED_BLOCKLET_META_DATA, 50)};
    // Made to differ from length, which is 50, so that reading back 40 proves the two travel as
    // separate fields.
    bs[2].input_length = 40;
    dun_blob_tag_t *tag = dun_blob_tag_create("0123456789abcdef", 16);
    dun_dnp4_menu_request_t menu;
    dun_dnp4_menu_request_initialise(&menu);
    menu.flags = DUN_DNP4_MENU_OPEN | DUN_DNP4_MENU_STORE;
    menu.first = 1024;
    menu.blocklets = bs;
    menu.count = 3;
    menu.tag = tag;
    menu.stream_length = 12345;
    // The 17 is the tag with its length byte, the 18 is flags, first, count and stream length (2 +
    // 4 + 4 + 8). A newer record is 2 + 1 + 2 + 20 + 4 + 4 + 8 = 41, or 45 when compressed. The
    // totals are 168 for command 101 and 162 for command 104.
    struct Case {
        uint32_t version;
        uint32_t command;
        uint64_t length;
    } cases[] = {{2, 101, 17 + 18 + (39 + 4) + (43 + 4) + (39 + 4)}, {5, 104, 17 + 18 + 41 + 45 + 41}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.version);
        Pair pair;
        uint64_t data = 0;
        ASSERT_FALSE(Error(dun_dnp4_menu_request_write(pair.client.get(), 4, &menu, k.version, nullptr, &data)));
        // The data total takes the compressed length where there is one, so the second blocklet
        // adds 100 and not 4096. The third adds its length of 50, not its input length of 40.
        EXPECT_EQ(data, 4096u + 100u + 50u);
        pair.deliver();
        uint32_t command = 0, length = 0;
        // The caller reads the header of a menu request and passes on the command and length,
        // because one reader serves both commands and their lengths are counted differently.
        ASSERT_FALSE(Error(dun_dnp4_read_header(pair.server.get(), 4, &command, &length)));
        EXPECT_EQ(command, k.command);
        EXPECT_EQ(length, k.length);
        dun_dnp4_menu_request_t got;
        dun_dnp4_menu_request_initialise(&got);
        Error e = dun_dnp4_menu_request_read(pair.server.get(), 4, command, length, nullptr, &got);
        ASSERT_FALSE(e) << e.text();
        // An empty channel shows that the reader took the right number of bytes under either way
        // of counting.
        EXPECT_EQ(tr_available(pair.server.get(), 4), 0u);
        EXPECT_EQ(got.flags, menu.flags);
        EXPECT_EQ(got.first, 1024u);
        EXPECT_EQ(got.stream_length, 12345u);
        ASSERT_EQ(got.count, 3u);
        ASSERT_NE(got.tag, nullptr);
        EXPECT_TRUE(dun_blob_tag_equal(got.tag, tag));
        EXPECT_TRUE(dun_blocklet_hash_equal(&got.blocklets[1].hash, &bs[1].hash));
        EXPECT_EQ(got.blocklets[1].compressed_length, 100u);
        EXPECT_EQ(got.blocklets[0].unfiltered_length, 4096u);
        EXPECT_EQ(got.blocklets[2].input_length, 40u);
        EXPECT_EQ(got.blocklets[2].unfiltered_length, 0u);
        dun_dnp4_menu_request_clear(&got);
    }
    dun_blob_tag_destroy(tag);
}

// After the tag field a menu reply carries the counters only when more than 23 bytes are left.
TEST(Dnp4Frames, MenuReplyCountersAreOptional) {
    // The first value has a bit set above the low 32 and is expected back as 7, so the high half
    // of the 64-bit field must not reach the caller.
    const std::string entries = std::string(1, '\1') + be64(0x100000007ull) + std::string(1, '\2') + be64(9);
    const std::string body = be16(1) + be32(4) + be32(0) + be32(10) + be32(2) + entries + "\x01\x5A";
    // E is the empty error block. It counts as 4 here although body holds eight bytes for it,
    // since the command length leaves out its size field. The sum is 34 and body is 38 bytes long.
    const uint64_t fixed = 2 + 4 + 4 + 4 + 18 + 2;   // flags, E, first, n, entries, tag
    // Three 64-bit counters need 24 bytes. With 23 left, the last one is cut to 7 bytes and the
    // statistics must stay invalid, yet the leftover bytes are still consumed so that the channel
    // ends empty.
    struct Case {
        uint64_t left;
        bool counters;
    } cases[] = {{23, false}, {24, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.left);
        Pair pair;
        script(pair, 4, header(103, fixed + k.left) + body + be64(100) + be64(60) + be64(30).substr(0, k.left - 16));
        dun_dnp4_menu_reply_t reply;
        dun_dnp4_menu_reply_initialise(&reply);
        Error e = dun_dnp4_menu_reply_read(pair.client.get(), 4, nullptr, &reply);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(tr_available(pair.client.get(), 4), 0u);
        EXPECT_TRUE(reply.last);
        ASSERT_EQ(reply.count, 2u);
        EXPECT_EQ(reply.entries[0].code, DUN_DNP4_ENTRY_MATCHED);
        EXPECT_EQ(reply.entries[0].value, 7u);
        EXPECT_EQ(reply.entries[1].code, DUN_DNP4_ENTRY_NEW);
        EXPECT_EQ(reply.statistics.valid != 0, k.counters);
        if (k.counters) EXPECT_EQ(reply.statistics.unique_bytes, 60u);
        dun_dnp4_menu_reply_clear(&reply);
    }
}

TEST(Dnp4Frames, MenuReplyAndBlockletExchangeRoundTrip) {
    Pair pair;
    dun_parsed_blocklet_t bs[3] = {blocklet(1, 16, 0, 5), blocklet(2, 16, 0, 6), blocklet(3, 16, 0, 7)};
    // Only entries that need data are asked for. The matched one is skipped, so three entries give
    // two written blocklets, and the second one the server reads is bs[2] with length 7.
    dun_dnp4_menu_entry_t entries[3] = {{DUN_DNP4_ENTRY_NEW, 0}, {DUN_DNP4_ENTRY_MATCHED, 4}, {DUN_DNP4_ENTRY_CORRUPT_COPY, 0}};
    uint64_t written = 0;
    ASSERT_FALSE(Error(dun_dnp4_blocklet_request_write(pair.client.get(), 5, 5, false, true, nullptr, bs, entries, 3,
                                                       0, nullptr, &written)));
    EXPECT_EQ(written, 2u);
    bs[0].data = "hello";
    dun_dnp4_blocklet_reply_t reply{dun_dnp4_blocklet_reply_flags(true, false), nullptr, &bs[0]};
    // The first argument sets bit 1 and the second sets bit 0; the check after this one swaps them
    // to prove they aren't mixed up.
    EXPECT_EQ(reply.flags, 2);
    EXPECT_EQ(dun_dnp4_blocklet_reply_flags(false, true), 1);
    ASSERT_FALSE(Error(dun_dnp4_blocklet_reply_write(pair.client.get(), 6, 5, &reply, nullptr, nullptr)));
    pair.deliver();
    dun_dnp4_blocklet_request_t request{};
    Error e = dun_dnp4_blocklet_request_read(pair.server.get(), 5, nullptr, &request);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(request.compressed_accepted, 1);
    EXPECT_EQ(request.tag, nullptr);
    ASSERT_EQ(request.count, 2u);
    EXPECT_TRUE(dun_blocklet_hash_equal(&request.blocklets[1].hash, &bs[2].hash));
    EXPECT_EQ(request.blocklets[1].length, 7u);
    dun_dnp4_blocklet_request_clear(&request);
    char data[8] = {};
    dun_parsed_blocklet_t into{};
    // The reader fills a buffer the caller supplies and is told its size. Here 5 bytes go into 8;
    // further down the same reply is read with a stated size of 4 and refused.
    into.data = data;
    dun_dnp4_blocklet_reply_t got{0, nullptr, &into};
    e = dun_dnp4_blocklet_reply_read(pair.server.get(), 6, sizeof data, &got, nullptr, nullptr);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(std::string(data, 5), "hello");
    EXPECT_EQ(got.flags, 2);
    EXPECT_EQ(into.length, 5u);
    // Too small a destination: refused, the command still consumed whole.
    Pair again;
    ASSERT_FALSE(Error(dun_dnp4_blocklet_reply_write(again.client.get(), 6, 5, &reply, nullptr, nullptr)));
    again.deliver();
    e = dun_dnp4_blocklet_reply_read(again.server.get(), 6, 4, &got, nullptr, nullptr);
    EXPECT_EQ(e.code(), 10031);
    EXPECT_TRUE(e.has("Replication settings mismatch")) << e.text();
    // Nothing may be left behind after a refusal, or the next header on this channel would be read
    // from the middle of the old data.
    EXPECT_EQ(tr_available(again.server.get(), 6), 0u);
}

TEST(Dnp4Frames, BlockletReplyWithAnErrorHasNoData) {
    Pair pair;
    dun_parsed_blocklet_t b = blocklet(1, 20, 0, 4096);
    Error why = es_create(6, "Bad.");
    dun_dnp4_blocklet_reply_t reply{1, why.get(), &b};
    ASSERT_FALSE(Error(dun_dnp4_blocklet_reply_write(pair.client.get(), 5, 5, &reply, nullptr, nullptr)));
    pair.deliver();
    dun_parsed_blocklet_t into{};
    dun_dnp4_blocklet_reply_t got{0, nullptr, &into};
    // A size of 0 and no buffer are enough here, because a reply with an error carries no data.
    // The description of the blocklet still comes across, hence the length of 4096 below.
    Error e = dun_dnp4_blocklet_reply_read(pair.server.get(), 5, 0, &got, nullptr, nullptr);
    ASSERT_FALSE(e) << e.text();
    ASSERT_NE(got.error, nullptr);
    EXPECT_EQ(es_get_code(got.error), 6);
    EXPECT_EQ(into.length, 4096u);
    EXPECT_EQ(tr_available(pair.server.get(), 5), 0u);
    // The reader hands its error stack to the caller, who must destroy it. The one that was sent
    // stays with its own wrapper.
    es_destroy(got.error);
}

// Short forms readers accept, and the lengths they refuse.
TEST(Dnp4Frames, AnnouncementAndConfigurationLengths) {
    // Four bytes hold the flags alone, and the version is then taken as 2. Five leave only half a
    // version field, so it is still 2 and the odd byte is skipped. Six give the real version, and
    // the three bytes beyond that at length 9 are consumed unread.
    struct Announcement {
        uint32_t length;
        int32_t code;
        uint16_t version;
    } announcements[] = {{3, 10031, 0}, {4, 0, 2}, {5, 0, 2}, {6, 0, 5}, {9, 0, 5}};
    for (const Announcement &k : announcements) {
        SCOPED_TRACE(k.length);
        Pair pair;
        script(pair, 6, header(402, k.length) + (be32(7) + be16(5) + std::string(3, '\0')).substr(0, k.length));
        uint32_t flags = 0;
        uint16_t version = 0;
        Error e = dun_dnp4_read_version(pair.client.get(), 6, &flags, &version);
        EXPECT_EQ(e.code(), k.code) << e.text();
        if (k.code == 0) {
            EXPECT_EQ(version, k.version);
            EXPECT_EQ(flags, 7u);
            EXPECT_EQ(tr_available(pair.client.get(), 6), 0u);
        } else {
            EXPECT_TRUE(e.has("The package size 3 is too small. Should at least be 4.")) << e.text();
        }
    }
    // Stricter than the announcement: 8 bytes mean no kind field and give kind 0, 12 bytes carry
    // it, and a partial field at 9 or 11 is refused. Extra bytes after a whole field, as at 16,
    // are skipped.
    struct Configuration {
        uint32_t length;
        int32_t code;
        uint32_t kind;
    } configurations[] = {{7, 10031, 0}, {8, 0, 0}, {9, 10031, 0}, {11, 10031, 0}, {12, 0, 2}, {16, 0, 2}};
    for (const Configuration &k : configurations) {
        SCOPED_TRACE(k.length);
        Pair pair;
        script(pair, 6,
               header(401, k.length) + (be32(6) + be32(1024) + be32(2) + be32(0)).substr(0, k.length));
        // The kind starts at 99 so that the 0 expected for the 8-byte form must have been written
        // by the reader.
        uint32_t pending = 0, menu = 0, kind = 99;
        Error e = dun_dnp4_read_server_config(pair.client.get(), 6, &pending, &menu, &kind);
        EXPECT_EQ(e.code(), k.code) << e.text();
        if (k.code == 0) {
            EXPECT_EQ(pending, 6u);
            EXPECT_EQ(menu, 1024u);
            EXPECT_EQ(kind, k.kind);
        }
    }
}

// Malformed commands from a peer: each is 10031 and nothing past the command's bytes is read.
TEST(Dnp4Malformed, RefusedWithoutOverrun) {
    const std::string hash20(20, 'h');
    // A request record here is a 16-bit size, then 34 bytes: hash width 2, hash 20, then 4 and 8.
    // Each case breaks one rule. A count of 100 can't fit in 43 bytes; a record size of 20 is
    // below the 34 its fields take. The length 0xFFFFFFFF leaves room for any count, so only the
    // menu limit can refuse 32769. The count 0x0FFFFFFF in a 19-byte body must also report that
    // limit, so it is tested before the fit.
    struct Case {
        const char *name;
        std::string bytes;   // on channel 5 (blocklet request) or 4 (menu request, header read by caller)
        bool menu;
        // Text that must appear in the error stack, so that a case can't pass by being refused for
        // a different reason.
        const char *entry;
    } cases[] = {
        {"zero blocklets", header(203, 7) + be16(0) + std::string(1, '\0') + be32(0), false,
         "Received blocklet request with zero blocklets"},
        {"count beyond the length", header(203, 7 + 36) + be16(0) + std::string(1, '\0') + be32(100) + be16(34) +
                                        be16(20) + hash20 + be32(1) + be64(0),
         false, "The package size 43 is too small."},
        {"count above the largest menu", header(203, 0xFFFFFFFF) + be16(0) + std::string(1, '\0') + be32(32769), false,
         "Received blocklet count 32769 is above the largest menu of 32768 blocklets."},
        {"hash width 0", header(203, 7 + 17) + be16(0) + std::string(1, '\0') + be32(1) + be16(15) + be16(0) + be32(1) +
                             be64(0) + "x",
         false, "Incorrect hash length."},
        {"hash width above 32", header(203, 7 + 52) + be16(0) + std::string(1, '\0') + be32(1) + be16(50) + be16(36) +
                                    std::string(36, 'h') + be32(1) + be64(0),
         false, "Incorrect hash length."},
        {"record shorter than its fields", header(203, 7 + 36) + be16(0) + std::string(1, '\0') + be32(1) + be16(20) +
                                               be16(20) + hash20 + be32(1) + be64(0),
         false, "Incorrect bytes read DNP4 message."},
        {"tag longer than 32", header(203, 7 + 40) + be16(0) + std::string(1, '\x28') + std::string(40, 't') + be32(1),
         false, "Incorrect BLOB tag length."},
        {"menu count beyond the length", be16(1) + be32(0) + be32(1000) + be64(0) + std::string(1, '\0'), true,
         "The package size 19 is too small."},
        {"menu count above the largest menu", be16(1) + be32(0) + be32(0x0FFFFFFF) + be64(0) + std::string(1, '\0'),
         true, "Received blocklet count 268435455 is above the largest menu of 32768 blocklets."},
        {"menu record of hash width 0", be16(0x11) + be32(0) + be32(1) + be64(0) + std::string(1, '\0') + be16(20) +
                                            std::string(1, '\0') + be16(0) + be32(1) + be32(1) + be64(0) + "x",
         true, "Incorrect hash length."},
        {"empty menu without last or tag", be16(1) + be32(0) + be32(0) + be64(0) + std::string(1, '\0'), true,
         "Inconsistent DNP4 menu state. No flag set on empty menu."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        // Stands for the command that follows on the channel. In the request branch these four
        // bytes must still be there after the refusal.
        const std::string trailer = "NEXT";
        if (k.menu) {
            script(pair, 4, k.bytes + trailer);
            dun_dnp4_menu_request_t got;
            dun_dnp4_menu_request_initialise(&got);
            // No header was scripted for this branch, so the length is given as the size of the
            // bytes without the trailer.
            Error e = dun_dnp4_menu_request_read(pair.client.get(), 4, 104, static_cast<uint32_t>(k.bytes.size()),
                                                 nullptr, &got);
            EXPECT_TRUE(e.has(k.entry)) << e.text();
            EXPECT_NE(e.code(), 0);
            // A refused command leaves no array behind, so there is nothing for the caller to
            // clear.
            EXPECT_EQ(got.blocklets, nullptr);
            EXPECT_LE(tr_available(pair.client.get(), 4), k.bytes.size() + trailer.size());
        } else {
            script(pair, 5, k.bytes + trailer);
            dun_dnp4_blocklet_request_t got{};
            Error e = dun_dnp4_blocklet_request_read(pair.client.get(), 5, nullptr, &got);
            EXPECT_EQ(e.code(), 10031);
            EXPECT_TRUE(e.has(k.entry)) << e.text();
            EXPECT_EQ(got.blocklets, nullptr);
            EXPECT_GE(tr_available(pair.client.get(), 5), trailer.size());
        }
    }
}

TEST(Dnp4Malformed, ErrorBlocksThatBreakTheirSize) {
    // The smallest block is size 4 with code 0. A code other than 0 also needs a text length, so
    // size 4 with code 5 is too short. Size 9 leaves one byte of text after the two fields while
    // the text length claims 30, and size 400 can't fit in a command of 8.
    struct Case {
        const char *name;
        std::string block;
    } cases[] = {
        {"size below 4", be32(2) + be32(0)},
        {"code without room for a text length", be32(4) + be32(5)},
        {"text past the size", be32(9) + be32(5) + be32(30) + "x"},
        {"size past the command", be32(400) + be32(0)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        // The filler puts more bytes on the channel than the command claims, so bytes are there to
        // be read by mistake if a size were believed.
        script(pair, 6, header(701, 8) + k.block + std::string(8, 'z'));
        uint16_t version = 9;
        bool flag = false;
        Error e = dun_dnp4_read_pull_reply(pair.client.get(), 6, &version, &flag);
        EXPECT_EQ(e.code(), 10031) << e.text();
    }
    // A sound error command comes back as the peer's error.
    Pair pair;
    Error why = es_create(7, "No.");
    ASSERT_FALSE(Error(dun_dnp4_write_error_command(pair.server.get(), 6, why.get())));
    pair.reply();
    uint16_t version = 9;
    bool flag = false;
    Error e = dun_dnp4_read_pull_reply(pair.client.get(), 6, &version, &flag);
    // The peer's own code comes back, not 10031, which is kept for commands that are malformed.
    // The version is reset to 0 from its starting 9, so no stale value survives an error.
    EXPECT_EQ(e.code(), 7);
    EXPECT_TRUE(e.has("No.")) << e.text();
    EXPECT_EQ(version, 0);
}

// A code with a text of no bytes carries no error stack; the text length, whatever the code,
// never reaches the transport as a read of nothing.
TEST(Dnp4Malformed, ErrorBlockWithACodeAndNoText) {
    Pair pair;
    script(pair, 4, be32(8) + be32(5) + be32(0) + "NEXT");
    errstack_t *reason = nullptr;
    // The length 8 covers the code and the text length but not the size field before them. Twelve
    // bytes are consumed and the four of "NEXT" remain.
    Error e = dun_dnp4_read_cancel_body(pair.client.get(), 4, 8, &reason);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(reason, nullptr);
    EXPECT_EQ(tr_available(pair.client.get(), 4), 4u);
}

// A blocklet reply without an error must bring data: none at all is refused, and the command
// is still consumed whole.
TEST(Dnp4Malformed, BlockletReplyWithoutData) {
    // The record size 35 is 1 + 2 + 16 + 4 + 4 + 8, and with its own two bytes the record takes
    // 37. Both 32-bit lengths are 0, which is what makes the reply lack data.
    const std::string record = be16(35) + std::string(1, '\0') + be16(16) + std::string(16, 'h') + be32(0) + be32(0) +
                               be64(0);
    Pair pair;
    // The length is 2 for the flags, 4 for the empty error block without its size field, and 37
    // for the record: 43, with 47 bytes sent before "NEXT".
    script(pair, 5, header(204, 2 + 4 + 37) + be16(0) + be32(4) + be32(0) + record + "NEXT");
    char data[8] = {};
    dun_parsed_blocklet_t into{};
    into.data = data;
    dun_dnp4_blocklet_reply_t got{0, nullptr, &into};
    // The buffer of 8 is large enough, so the refusal can't come from the size check that the
    // round trip test provokes.
    Error e = dun_dnp4_blocklet_reply_read(pair.client.get(), 5, sizeof data, &got, nullptr, nullptr);
    EXPECT_EQ(e.code(), 10031);
    EXPECT_TRUE(e.has("Received blocklet missing blocklet data.")) << e.text();
    EXPECT_EQ(tr_available(pair.client.get(), 5), 4u);
}

}   // namespace
