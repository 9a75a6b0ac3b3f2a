// The report record's distributions, the BLOBs report and connections texts, and the report
// client halves against scripted servers: what a malformed reply gives, and what an older
// server's reply leaves at 0.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_trans_report.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/transaction_pair.h"

namespace {

using dunmere_test::be32;
using dunmere_test::be64;
using kestran::test::ErrorStack;
using kestran::test::TransactionPair;

using ReportChannels = std::map<uint32_t, std::string>;

// Owns one report for the length of a scope. The destructor destroys it, so pass the report
// pointer around rather than copying this struct, or two objects would destroy the same report.
struct ReportRecord {
    dun_report_t *report = dun_report_create();
    ~ReportRecord() { dun_report_destroy(report); }
};

struct ReportRope {
    rope_t *rope = rope_create(nullptr);
    ~ReportRope() { rope_destroy(rope); }
    // Takes the length from the rope rather than looking for a terminator, so the text may hold
    // zero bytes.
    std::string text() const { return std::string(rope_get_data(rope), rope_get_length(rope)); }
};

TEST(ReportTexts, DistributionCountsFallIntoTheirDecade) {
    // A decade includes its upper bound: a BLOB value of 10 still lands in field 39 with 1, while
    // 11 opens field 40. Zero has a field of its own among the blocklet counts (27) but is not
    // counted for BLOBs.
    struct Case {
        uint32_t base;
        uint64_t value;
        int field;   // -1: not counted
    } cases[] = {
        {DUN_REPORT_BLOCKLET_DISTRIBUTION, 0, 27},   {DUN_REPORT_BLOB_DISTRIBUTION, 0, -1},
        {DUN_REPORT_BLOB_DISTRIBUTION, 1, 39},       {DUN_REPORT_BLOB_DISTRIBUTION, 10, 39},
        {DUN_REPORT_BLOB_DISTRIBUTION, 11, 40},      {DUN_REPORT_BLOCKLET_DISTRIBUTION, 100, 29},
        {DUN_REPORT_BLOCKLET_DISTRIBUTION, 1000000000, 36}, {DUN_REPORT_BLOCKLET_DISTRIBUTION, 1000000001, 37},
        {DUN_REPORT_BLOCKLET_DISTRIBUTION, 0xFFFFFFFF, -1},
    };
    for (const Case &c : cases) {
        // A new record for each case, because the check below expects a count of exactly 1 in one
        // field and 0 in the others.
        ReportRecord r;
        dun_report_distribution_add(r.report, c.base, c.value);
        // Scans both distributions, so a count in the wrong one fails too. With a field of -1 the
        // comparison is false for each f, and the whole range must stay 0.
        for (uint32_t f = 27; f <= 48; ++f) {
            EXPECT_EQ(dun_report_get_field(r.report, f), static_cast<uint64_t>(static_cast<int>(f) == c.field))
                << "value " << c.value << " field " << f;
        }
    }
}

TEST(ReportTexts, BlobLineAlignsShortFlagsAndHeaderNamesUnknownTimes) {
    // Zero-initialised, so the columns the test does not set print as 0.
    dun_report_blob_record_t record{};
    record.sequence = 7;
    record.blob_references = 2;
    record.length = 4096;
    record.blocklet_count = 3;
    record.flags = 0x04;   // "Partial"
    record.tag_length = 2;
    record.tag[0] = 0xAB;
    record.tag[1] = 0x01;
    ReportRope out;
    uint64_t position = 1;
    // The position is printed first and then advanced: the line shows 1 and the variable is left
    // at 2.
    dun_report_blobs_line(&record, &position, out.rope, 2);
    EXPECT_EQ(position, 2u);
    // "Partial" has 7 characters, so after the separating space it gets three more to fill a
    // column of ten.
    EXPECT_EQ(out.text(), "AB01         1         7         2             4096                3         0         0"
                          "         0    Partial\n");
    // A flags text of ten characters or more is written as it is.
    record.flags = 0x01;
    ReportRope wide;
    dun_report_blobs_line(&record, &position, wide.rope, 2);
    // The last 19 characters are the final 0, one space, the 16 of "Possibly Corrupt" and the
    // newline, which shows that no padding was added.
    EXPECT_EQ(wide.text().substr(wide.text().size() - 19), "0 Possibly Corrupt\n");

    ReportRope header;
    dun_report_blobs_header("/pool/", 2, 0, 0, 0, 0, header.rope);
    const std::string text = header.text();
    // The rule is 99 characters and its newline the hundredth, hence the cut at 100.
    EXPECT_EQ(text.substr(0, 100), std::string(99, '=') + "\n");
    EXPECT_NE(text.find("Dunmere creation                 = Unknown.\n"), std::string::npos);
    EXPECT_NE(text.find("Dunmere last structure upgrade   = None.\n"), std::string::npos);
    EXPECT_NE(text.find("Dunmere server start             = Not running.\n"), std::string::npos);
    EXPECT_NE(text.find("BLOB Statistics for /pool/\n"), std::string::npos);
}

TEST(ReportTexts, ConnectionNamesAreEscaped) {
    char id[] = "a&b";
    char name[] = "<store>";
    dun_config_count_entry_t entry{id, name, 3};
    ReportRope out;
    dun_report_connection_entry(&entry, out.rope);
    dun_report_connections_end(out.rope);
    // The report element is closed but never opened here, because the test calls only the entry
    // and end writers.
    EXPECT_EQ(out.text(), "<Connection>\n\t<Id>a&amp;b</Id>\n\t<Name>&lt;store&gt;</Name>\n\t<Count>3</Count>\n"
                          "</Connection>\n</ZEDAConnectionsReport>");
}

// Runs the client half on one end while a scripted server answers success and the channels;
// *request gets what the client sent on channels 0 to 2.
template <typename Client>
errstack_t *report_answered(const ReportChannels &reply, Client client, ReportChannels *request = nullptr) {
    TransactionPair pair;
    // The lambda captures by reference, which holds only because the thread is joined before this
    // function returns.
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        // Waits for the end of the client's request, so the channels read below are complete.
        tr_wait_eot(t);
        for (uint32_t channel = 0; channel <= 2; ++channel) {
            const std::string bytes = TransactionPair::raw(t, channel);
            if (request != nullptr) (*request)[channel] = bytes;
        }
        // The length is given explicitly because the four bytes are zeros and would look like an
        // empty string.
        tr_write_end(t, 0, "\0\0\0\0", 4);
        tr_end_channel(t, 1);
        // The map iterates in channel order, so a reply listed as 2, 3, 6, 4, 5 is still sent as
        // 2, 3, 4, 5, 6.
        for (const auto &[channel, bytes] : reply) tr_write_end(t, channel, bytes.data(), bytes.size());
        tr_send_eot(t);
    });
    errstack_t *error = client(pair.client.get());
    // Joining also makes *request complete: the caller may read it only after this point.
    server.join();
    return error;
}

// One BLOBReport record with an n-byte tag of `fill`.
std::string report_wire_record(uint32_t n, char fill, uint64_t position, uint8_t flags) {
    // The fixed part is 72 bytes here plus the flags byte, 73 in all, so a record with a 16-byte
    // tag takes 89.
    std::string out = be32(n) + be64(position) + be32(1) + be32(2) + be64(300) + be64(0) + be64(0) + be64(4) +
                      be32(0) + be32(0) + be32(0) + be64(9);
    out += static_cast<char>(flags);
    return out + std::string(n, fill);
}

struct BlobReportReply {
    ErrorStack error;
    array_t *records = nullptr;
    // The starting values here and below are deliberately not 0, so a test can tell a result the
    // client wrote from one it left alone.
    uint64_t tag_length = 99;
    uint32_t count = 77;
    dun_report_times_t times{1, 1, 1, 1};
    ReportRope name;
    ~BlobReportReply() {
        // The array stays null when the reply holds no records or is refused.
        if (records != nullptr) array_destroy(records);
    }
    void run(const ReportChannels &reply, ReportChannels *request = nullptr, uint32_t skip = 0) {
        error = report_answered(
            reply,
            [&](transaction_t *t) {
                return dun_trans_blob_report_client(t, nullptr, std::string(16, 'T'), skip, &records, &tag_length,
                                                    &count, &times, name.rope);
            },
            request);
    }
};

TEST(ReportClients, BlobReportDecodesRecordsTimesAndRequest) {
    BlobReportReply r;
    ReportChannels request;
    r.run({{2, report_wire_record(16, 'a', 1, 0x01) + report_wire_record(16, 'b', 2, 0xFF)},
           {3, be32(2)},
           {4, "/pool/"},
           {5, be32(10) + be32(11) + be32(12) + be32(13)}},
          &request, 3);
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(request[0], "BLOBReport");
    EXPECT_EQ(request[1], std::string(16, 'T'));
    EXPECT_EQ(request[2], be32(3));
    ASSERT_EQ(r.count, 2u);
    ASSERT_NE(r.records, nullptr);
    EXPECT_EQ(r.tag_length, 16u);
    // The second record is checked because it is right only if the decoder stepped over the first
    // one's 73 fixed bytes and its 16-byte tag.
    const auto *second = static_cast<const dun_report_blob_record_t *>(array_get_element(r.records, 1));
    EXPECT_EQ(second->position, 2u);
    EXPECT_EQ(second->flags, 0xFFu);
    EXPECT_EQ(second->sequence, 9u);
    EXPECT_EQ(second->length, 300u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(second->tag), 16), std::string(16, 'b'));
    EXPECT_EQ(r.name.text(), "/pool/");
    EXPECT_EQ(r.times.created, 10u);
    EXPECT_EQ(r.times.server_start, 13u);
}

TEST(ReportClients, BlobReportShortTimesStayZeroAndNoRecordsMakeNoArray) {
    BlobReportReply r;
    // Four times need 16 bytes and channel 5 carries 12. The first time is complete, yet it must
    // read 0 and not 0x01010101: a short channel gives no times at all.
    r.run({{3, be32(0)}, {4, "/pool/"}, {5, std::string(12, '\x01')}});
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.records, nullptr);
    EXPECT_EQ(r.tag_length, 99u) << "left as the caller set it";
    EXPECT_EQ(r.times.created, 0u);
    EXPECT_EQ(r.times.server_start, 0u);
}

TEST(ReportClients, BlobReportMalformedRepliesAreRefusedBeforeAnythingIsSized) {
    // The last case keeps 80 of the record's 89 bytes: the 73 fixed ones and 7 of the tag's 16.
    // The case before it announces two records but sends one.
    struct Case {
        const char *name;
        ReportChannels reply;
    } cases[] = {
        {"a count above a batch", {{2, report_wire_record(16, 'a', 1, 0)}, {3, be32(1001)}}},
        {"a tag longer than any tag", {{2, report_wire_record(40, 'a', 1, 0)}, {3, be32(1)}}},
        {"records past channel 2", {{2, report_wire_record(16, 'a', 1, 0)}, {3, be32(2)}}},
        {"a record cut short", {{2, report_wire_record(16, 'a', 1, 0).substr(0, 80)}, {3, be32(1)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlobReportReply r;
        r.run(c.reply);
        EXPECT_EQ(r.error.code(), 10021);
        EXPECT_EQ(r.records, nullptr);
        // The count started at 77, so 0 shows that the client cleared it and did not pass on the
        // number the reply claimed.
        EXPECT_EQ(r.count, 0u);
    }
}

TEST(ReportClients, ReportAnOlderServerWithoutTheValueChannelsIsIncompatible) {
    ReportRecord r;
    ReportChannels request;
    // The server answers success, so the error must come from the client noticing the absent
    // channels. It has its own code, 7, unlike the 10021 of a malformed reply.
    ErrorStack error = report_answered(
        {{2, "/pool/"}, {3, be32(0)}, {5, be32(0)}},
        [&](transaction_t *t) { return dun_trans_report_client(t, DUN_REPORT_TYPE_SUMMARY, r.report); }, &request);
    EXPECT_EQ(request[0], "Report");
    EXPECT_EQ(request[1], "Sum");
    EXPECT_EQ(error.code(), 7);
    EXPECT_NE(error.text().find("The client and server report transactions are incompatible."), std::string::npos);
}

TEST(ReportClients, ConnectionsReportTheCountIsBelievedOnlyAsFarAsTheChannelsCarryEntries) {
    // Strings travel as a four-byte length and then the bytes, without a terminator.
    const std::string rope_a = be32(1) + "a";
    // The count on channel 3 is checked against the data: 100000000 entries would need 400000000
    // bytes of counts on channel 5, which carries 4. A missing time on channel 2 is refused even
    // when the count is 0.
    struct Case {
        const char *name;
        ReportChannels reply;
        int32_t code;
    } cases[] = {
        {"one entry", {{2, be32(5)}, {3, be32(1)}, {6, rope_a}, {4, rope_a}, {5, be32(4)}}, 0},
        {"a count beyond the counts sent", {{2, be32(5)}, {3, be32(100000000)}, {6, rope_a}, {4, rope_a}, {5, be32(4)}},
         10021},
        {"a name longer than its channel", {{2, be32(5)}, {3, be32(1)}, {6, rope_a}, {4, be32(9) + "a"}, {5, be32(4)}},
         10021},
        {"no server time", {{3, be32(0)}}, 10021},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dt_t time = 0;
        array_t *entries = nullptr;
        ErrorStack error = report_answered(
            c.reply, [&](transaction_t *t) { return dun_trans_connections_report_client(t, &time, &entries); });
        EXPECT_EQ(error.code(), c.code) << error.text();
        // A refused reply must leave no array behind, so there is nothing to free on this path.
        if (c.code != 0) {
            EXPECT_EQ(entries, nullptr);
            continue;
        }
        ASSERT_NE(entries, nullptr);
        ASSERT_EQ(array_get_length(entries), 1u);
        auto *entry = static_cast<dun_config_count_entry_t *>(array_get_element(entries, 0));
        // The comparison needs a terminator, which the client must have added since the wire
        // carries none.
        EXPECT_STREQ(entry->id, "a");
        EXPECT_EQ(entry->count, 4u);
        EXPECT_EQ(time, 5u);
        // The entry lies inside the array's storage, so its contents are freed before the array
        // goes.
        dun_config_count_entry_free(entry);
        array_destroy(entries);
    }
}

}  // namespace
