// The report transactions end to end: BLOBReport paging and the handle's BLOBs report against
// the in-process store peer on a real pool (whose Hello withholds the BLOBs report dump, so the
// handle pages, and then offers it, so the server makes the report), Report and ReportSet
// channels and figures, and the connections report from the machine's own address against a
// child appliance.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_handle_report.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_trans_dump.h"
#include "dunmere/lib/dun_trans_report.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/metrics_environment.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_halves.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/transaction_pair.h"

namespace {

using dunmere_test::be32;
using kestran::test::ErrorStack;
using kestran::test::RunningAppliance;
using kestran::test::TransactionPair;
using store_peer::Peer;
using store_peer::ScriptedHalves;
using store_peer::Session;

// Holds one rope for the life of the object. Pass it by reference: a copy would hold the same
// pointer and destroy the rope a second time.
struct ReportText {
    rope_t *rope = rope_create(nullptr);
    ~ReportText() { rope_destroy(rope); }
    // Copies by length, so the text is kept whole even if it holds a zero byte.
    std::string text() const { return std::string(rope_get_data(rope), rope_get_length(rope)); }
};

// One BLOBReport page through the client half.
struct ReportPage {
    // To be checked before the other fields: the constructor reports a failed request only here.
    ErrorStack error;
    std::vector<std::string> tags;
    std::vector<uint64_t> positions;
    dun_report_times_t times{};

    // Runs the whole request and copies the results out, so a page needs nothing from the
    // transaction afterwards. An empty start asks from the first tag, and skip passes over records
    // of the start tag.
    ReportPage(transaction_t *transaction, const std::string &start, uint32_t skip) {
        array_t *records = nullptr;
        uint64_t tag_length = 0;
        uint32_t count = 0;
        ReportText name;
        error = dun_trans_blob_report_client(transaction, nullptr, start, skip, &records, &tag_length, &count, &times,
                                             name.rope);
        for (uint32_t i = 0; i < count; ++i) {
            const auto *r = static_cast<const dun_report_blob_record_t *>(array_get_element(records, i));
            // Built from pointer and length, because the tags made here begin with zero bytes: tag
            // 0 is fifteen zeros and an R, and would read as an empty C string.
            tags.emplace_back(reinterpret_cast<const char *>(r->tag), r->tag_length);
            positions.push_back(r->position);
        }
        // Comes after the loop, since the records read there live in the array. The pointer is
        // still null if the call made no array.
        if (records != nullptr) array_destroy(records);
    }
};

// A peer on a real pool whose Hello withholds the BLOBs report dump, so that a handle pages
// through BLOBReport. BLOBs are put straight into the pool the server opened: one small
// stream under as many tags as asked, through the engine.
class ReportPeer {
public:
    // Cuts the sample data into blocklets once, and fill stores that same list for each BLOB. The
    // session opens first because the settings are read from the pool it opens.
    ReportPeer() : opener_(peer, "default") {
        pool_ = peer.pool().pool();
        const dun_settings_t *settings = dun_dunmere_get_settings(pool_);
        blocklet_parser_t *function = dun_settings_create_parser(settings);
        dun_blob_parser_t *parser = nullptr;
        ErrorStack made = dun_blob_parser_create(settings, function, nullptr, 0, nullptr, 1, nullptr, &parser);
        // EXPECT and not ASSERT, here and below: a fatal assertion returns from its function,
        // which a constructor does not allow.
        EXPECT_FALSE(made) << made.text();
        dun_blob_parser_set_offset(parser, 0);
        ErrorStack parsed = dun_blob_parser_parse(parser, data_.data(), 0, data_.size(), 1);
        EXPECT_FALSE(parsed) << parsed.text();
        dun_parsed_blocklet_t blocklet;
        while (dun_blob_parser_next(parser, &blocklet)) blocklets_.push_back(blocklet);
        // The parser is finished only after the loop has drained it, and the blocklet function it
        // was created with is destroyed after it.
        dun_blob_parser_finish(parser);
        dun_blob_parser_destroy(parser);
        blocklet_parser_destroy(function);
    }
    // Stores BLOBs under tags first .. first + count - 1 (16 bytes each), a hundred to a
    // transaction: each BLOB rewrites its transaction's journal.
    void fill(uint32_t first, uint32_t count) {
        // Each pass is one transaction. fill(0, 1000) makes ten of them; fill(1000, 5) makes one,
        // where the second condition of the inner loop stops at tag 1004.
        for (uint32_t at = first; at < first + count; at += 100) {
            dun_transaction_t *transaction = nullptr;
            ErrorStack begun = dun_transaction_create(pool_, nullptr, &transaction);
            ASSERT_FALSE(begun) << begun.text();
            for (uint32_t n = at; n < at + 100 && n < first + count; ++n) {
                dun_store_parsed_options_t options{};
                // One reference for each BLOB: the full report's test expects all its BLOBs in the
                // slot for a single reference.
                options.reference_count = 1;
                dun_store_parsed_t *store = nullptr;
                ErrorStack created = dun_store_parsed_create(transaction, &options, nullptr, &store);
                ASSERT_FALSE(created) << created.text();
                for (const dun_parsed_blocklet_t &b : blocklets_) {
                    ErrorStack added = dun_store_parsed_data(store, nullptr, &b);
                    ASSERT_FALSE(added) << added.text();
                }
                const std::string tag = tag_of(n);
                dun_blob_tag_t wire;
                dun_blob_tag_initialise(&wire, tag.data(), tag.size());
                // The tag is given only here, after the blocklets. The store is then destroyed
                // before the transaction it belongs to is finished.
                ErrorStack finished = dun_store_parsed_finish(store, nullptr, &wire);
                ASSERT_FALSE(finished) << finished.text();
                dun_store_parsed_destroy(store, nullptr);
                // Noted as soon as the BLOB is finished, so the set can serve as the expected
                // content of a report.
                tags.insert(tag);
            }
            ErrorStack ended = dun_transaction_finish(transaction, nullptr);
            ASSERT_FALSE(ended) << ended.text();
        }
    }
    // Puts the number first, high byte first, so that byte order of the tags is number order. 999
    // gives 00 00 03 E7 and 1000 gives 00 00 03 E8, each followed by eleven zero bytes and the R.
    static std::string tag_of(uint32_t n) {
        std::string tag(16, '\0');
        // Shifts by 24, 16, 8 and 0; the cast keeps the low byte of each result.
        for (int i = 0; i < 4; ++i) tag[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
        tag[15] = 'R';
        return tag;
    }
    std::string root() { return peer.pool().root_of("/store/"); }

    // The pool lives in memory where the machine offers it: a BLOB's finish syncs its journal,
    // and thousands of BLOBs on a disk take seconds.
    struct MemoryTemp {
        std::string saved;
        // Tells an unset TMPDIR from one set to an empty string, so that the destructor can put
        // back either state.
        bool had = false;
        // The variable belongs to the whole process and stays changed for as long as the
        // ReportPeer lives. This member is declared before the peer so that the change is in place
        // when the pool is made, and is undone after the peer is gone.
        MemoryTemp() {
            const char *now = getenv("TMPDIR");
            had = now != nullptr;
            if (had) saved = now;
            // Where the directory is missing or not writable, TMPDIR stays as it was and the pool
            // goes to the usual place.
            if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
        }
        ~MemoryTemp() {
            if (had) setenv("TMPDIR", saved.c_str(), 1);
            else unsetenv("TMPDIR");
        }
    } memory_temp;
    // Declared before the peer and the opening session, so the feature is already withheld when
    // the first Hello is exchanged.
    ScriptedHalves halves{store_peer::offered_names_without("DUN_SERVER_FEATURES_DUMP_BLOBS_REPORT")};
    Peer peer{std::vector<store_peer::VirtualServer>{{"default", "SHA-AES:secret", "*", "/store/", "", true}}};
    // std::string compares bytes as unsigned values, so with fill starting at 0 the element at
    // index i is tag_of(i). The tests count on this when they use all[999] or all[1000].
    std::set<std::string> tags;   // in the order the BLOB tree walks them

private:
    // Declared after the peer, so it is constructed after it and destroyed before it.
    Session opener_;   // keeps the store open
    // Borrowed from the peer's pool; nothing in this class releases it.
    dun_dunmere_t *pool_ = nullptr;
    // A member, so the parsed bytes stay in place for as long as the blocklets kept below.
    std::vector<uint8_t> data_ = kestran::test::sample_random(8192, 70);
    std::vector<dun_parsed_blocklet_t> blocklets_;
};

// The tag lines of a BLOBs report: the first word of every line after the third rule.
std::vector<std::string> report_tag_lines(const std::string &text) {
    std::vector<std::string> lines;
    int rules = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline ends at the end of the text; the next start is then past
        // the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // A rule is a line of nothing but equals signs. The test for an empty line is needed
        // because find_first_not_of gives npos for that too, and a blank line would count as a
        // rule.
        if (!line.empty() && line.find_first_not_of('=') == std::string::npos) {
            ++rules;
            continue;
        }
        // Collects only between the third rule and a possible fourth. A line without a space is
        // taken whole, and a blank line adds an empty entry, which the size and list comparisons
        // would show.
        if (rules == 3) lines.push_back(line.substr(0, line.find(' ')));
    }
    return lines;
}

// Two upper-case digits a byte, to match the report's own spelling exactly: R is 0x52 and gives
// "52".
std::string report_hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since a byte of 0x80 or more in a signed char would give a negative index into the
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One store passes through three states, and the expected counts depend on the order of the steps:
// 1000 BLOBs, then 1005, then 1004 after a delete. The first session is used throughout, so its
// handle keeps paging even after the server begins to offer the dump.
TEST(ReportTransactions, BlobReportPagesOfAThousandWithTheLastTagAndItsCountAsSkip) {
    ReportPeer store;
    Session session(store.peer, "default");
    // Without this the handle could take the server's dump, and the paging under test would not
    // run.
    ASSERT_FALSE(dun_session_handle_has_feature(session.session, DUN_SERVER_FEATURES_DUMP_BLOBS_REPORT));

    // Exactly one page: the next request, at its last tag with skip count 1, gives nothing,
    // and the handle's report ends there.
    store.fill(0, 1000);
    std::vector<std::string> all(store.tags.begin(), store.tags.end());
    ReportPage first(session.transaction(), "", 0);
    ASSERT_FALSE(first.error) << first.error.text();
    ASSERT_EQ(first.tags.size(), 1000u);
    EXPECT_EQ(first.tags.front(), all[0]);
    // Positions count from 1.
    EXPECT_EQ(first.positions.front(), 1u);
    EXPECT_NE(first.times.created, 0u);
    EXPECT_NE(first.times.opened, 0u);
    EXPECT_NE(first.times.server_start, 0u);
    EXPECT_EQ(first.times.last_upgrade, 0u);
    // The page holds a single record, that of the start tag itself, and the skip count passes over
    // it.
    ReportPage none(session.transaction(), all[999], 1);
    ASSERT_FALSE(none.error) << none.error.text();
    EXPECT_TRUE(none.tags.empty());
    ReportText exact;
    ErrorStack reported = dun_handle_report_blobs(session.session, exact.rope, nullptr, nullptr);
    ASSERT_FALSE(reported) << reported.text();
    EXPECT_EQ(report_tag_lines(exact.text()).size(), 1000u);
    EXPECT_NE(exact.text().find("BLOB Statistics for " + store.root() + "\n"), std::string::npos);

    // Five more: the next page starts at the first tag after the last one received. The skip
    // passes only records of the start tag: the first other record is kept.
    store.fill(1000, 5);
    // The list is a copy and has to be taken again after each fill.
    all.assign(store.tags.begin(), store.tags.end());
    ReportPage second(session.transaction(), all[999], 1);
    ASSERT_FALSE(second.error) << second.error.text();
    ASSERT_EQ(second.tags.size(), 5u);
    EXPECT_EQ(second.tags.front(), all[1000]);
    EXPECT_EQ(second.positions.front(), 2u) << "the start tag's record counts in the positions";
    // From all[500] there are 505 records up to all[1004]. Only the one of the start tag is
    // passed, which leaves 504, although the skip count is larger than the whole remainder.
    ReportPage wide(session.transaction(), all[500], 1000);
    ASSERT_FALSE(wide.error) << wide.error.text();
    ASSERT_EQ(wide.tags.size(), 504u);
    EXPECT_EQ(wide.tags.front(), all[501]);

    // The last tag of a page deleted before the next request: the page still starts at the
    // first tag after it.
    dun_delete_request_t request{};
    dun_blob_tag_initialise(&request.tag, all[999].data(), all[999].size());
    request.amount = 1;
    request.wait = 1;
    ErrorStack deleted = dun_handle_delete_blob_all(session.session, nullptr, &request, nullptr);
    ASSERT_FALSE(deleted) << deleted.text();
    // No record has the start tag any more, so the skip of 1 has nothing to pass. Were it applied
    // to whatever record came first, all[1000] would be lost and four tags would be left.
    ReportPage after(session.transaction(), all[999], 1);
    ASSERT_FALSE(after.error) << after.error.text();
    ASSERT_EQ(after.tags.size(), 5u);
    EXPECT_EQ(after.tags.front(), all[1000]);

    // The handle's report: every BLOB once, in tag order.
    ReportText text;
    reported = dun_handle_report_blobs(session.session, text.rope, nullptr, nullptr);
    ASSERT_FALSE(reported) << reported.text();
    std::vector<std::string> expected;
    for (size_t i = 0; i < all.size(); ++i) {
        // The list still has the deleted tag, so it is left out here. The 1004 that remain are
        // more than one page, so the handle has to carry on from one page to the next without
        // repeating or losing a tag.
        if (i != 999) expected.push_back(report_hex(all[i]));
    }
    EXPECT_EQ(report_tag_lines(text.text()), expected);

    // A server that offers the BLOBs report dump makes the report itself: the same lines.
    store.halves.offer(store_peer::offered_names());
    dun_handle_report_set_blobs_dump(dun_trans_dump_blobs_report_handle);
    {
        // A new session, because the features a handle sees come from its own Hello; the earlier
        // session was greeted while the dump was withheld.
        Session dumped(store.peer, "default");
        ASSERT_TRUE(dun_session_handle_has_feature(dumped.session, DUN_SERVER_FEATURES_DUMP_BLOBS_REPORT));
        ReportText through;
        ErrorStack made = dun_handle_report_blobs(dumped.session, through.rope, nullptr, nullptr);
        EXPECT_FALSE(made) << made.text();
        EXPECT_EQ(report_tag_lines(through.text()), expected);
    }
    // The setter takes no handle, so what it sets is not bound to this session; it is cleared for
    // whatever runs next.
    dun_handle_report_set_blobs_dump(nullptr);

    // One tag's report, and tags that do not fit.
    ReportText one;
    // The handle's report takes a tag as hexadecimal text, while the client half above takes the
    // raw bytes.
    ErrorStack tagged = dun_handle_report_blobs(session.session, one.rope, report_hex(all[5]).c_str(), nullptr);
    ASSERT_FALSE(tagged) << tagged.text();
    EXPECT_EQ(report_tag_lines(one.text()), std::vector<std::string>{report_hex(all[5])});
    // Ten bytes against a pool whose tags have sixteen: the request fails with an error and gives
    // no records.
    ReportPage short_tag(session.transaction(), std::string(10, 'x'), 0);
    EXPECT_EQ(short_tag.error.code(), 10018);
    EXPECT_EQ(short_tag.error.text(), "The specified tag was an incorrect length. Expected 16 characters.");
    EXPECT_TRUE(short_tag.tags.empty());
    // Not hexadecimal digits, so this fails with a different code from a tag of the wrong length.
    EXPECT_EQ(ErrorStack(dun_handle_report_blobs(session.session, one.rope, "zz", nullptr)).code(), -1);
}

// The raw reply of "Report" (or "ReportSet") of a kind on the session's connection.
std::map<uint32_t, std::string> report_raw(transaction_t *t, const char *keyword, const char *kind) {
    // Sends the keyword on channel 0 and the kind on channel 1, both without a terminating zero,
    // then waits for the whole reply. Going below the client half lets a test see which channel
    // carries what, and send a kind the client would not.
    tr_write_end(t, 0, keyword, strlen(keyword));
    tr_write_end(t, 1, kind, strlen(kind));
    tr_send_eot(t);
    tr_wait_eot(t);
    std::map<uint32_t, std::string> reply;
    // Channels the reply did not use are present as empty strings, so a test can also check that
    // nothing was sent on one.
    for (uint32_t channel = 0; channel <= 9; ++channel) reply[channel] = TransactionPair::raw(t, channel);
    // Only after all channels have been copied out; the reset readies the connection for the next
    // request.
    tr_reset(t);
    return reply;
}

// Looks at the replies twice: first as raw channels, to fix the layout for each kind, and then
// through dun_handle_report, to check the figures that a known content of twelve equal BLOBs must
// give.
TEST(ReportTransactions, ChannelsByKindAndTheFiguresOfAFullReport) {
    ReportPeer store;
    store.fill(0, 12);
    Session session(store.peer, "default");
    auto index = report_raw(session.transaction(), "Report", "IndexTree");
    EXPECT_EQ(index[0], be32(0));
    EXPECT_EQ(index[7], be32(0));
    EXPECT_EQ(index[2], store.root());
    EXPECT_EQ(index[8].size(), 16u);
    auto stats = report_raw(session.transaction(), "Report", "Stats");
    EXPECT_EQ(stats[7], "");
    // Exact sizes, 980 bytes here and 4756 on the next channel: a change in the number of
    // eight-byte figures sent shows up at once.
    EXPECT_EQ(stats[3].size(), 4u + 8 * 122);
    EXPECT_EQ(stats[4].size(), 4u + 8 * 594);
    auto set = report_raw(session.transaction(), "ReportSet", "Settings");
    // The set form puts a count in front, then the length of the name, then the name itself, which
    // the single form carried on channel 2.
    EXPECT_EQ(set[2], be32(1));
    EXPECT_EQ(set[3], be32(static_cast<uint32_t>(store.root().size())));
    EXPECT_EQ(set[4], store.root());
    EXPECT_EQ(set[9].size(), 16u);
    // A kind the server does not know still gets a reply, with a non-zero result on channel 0.
    auto unknown = report_raw(session.transaction(), "Report", "Blobs");
    EXPECT_EQ(unknown[0], be32(7));

    dun_report_t *report = dun_report_create();
    ErrorStack error = dun_handle_report(session.session, nullptr, DUN_REPORT_TYPE_FULL, report);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_report_get_field(report, DUN_REPORT_FIELD_TAG_WIDTH), 16u);
    EXPECT_NE(dun_report_get_field(report, DUN_REPORT_FIELD_POOL_ID), 0u);
    EXPECT_EQ(dun_report_get_field(report, DUN_REPORT_BLOB_DISTRIBUTION + 1), 12u) << "twelve BLOBs of one reference";
    // The twelve BLOBs were stored from the same blocklets, so these are shared by twelve
    // references and fall in a later slot than a single reference does.
    EXPECT_GE(dun_report_get_field(report, DUN_REPORT_BLOCKLET_DISTRIBUTION + 2), 1u) << "blocklets of twelve";
    EXPECT_GT(dun_report_get_field(report, DUN_REPORT_FIELD_INDEX_CYCLES), 0u);
    EXPECT_GE(dun_report_get_field(report, DUN_REPORT_FIELD_USED_ENTRIES), 1u);
    EXPECT_EQ(dun_report_get_field(report, DUN_REPORT_FIELD_BLOB_TREE_OPEN), 1u);
    EXPECT_GE(dun_report_get_field(report, 116), 1u) << "sub-trees present";
    EXPECT_EQ(dun_report_get_field(report, 119), 1u) << "every sub-tree available";
    EXPECT_EQ(std::string(rope_get_data(report->pool_name)), store.root());
    EXPECT_NE(report->server_start, 0u);
    EXPECT_EQ(report->generated, 0u) << "not carried";
    dun_report_destroy(report);

    // A summary takes the cluster part and the memory part one after the other: the cache
    // index's memory shared out over the headers the cache holds is field 74 over field 14.
    dun_report_t *summary = dun_report_create();
    ErrorStack summary_error = dun_handle_report(session.session, nullptr, DUN_REPORT_TYPE_SUMMARY, summary);
    ASSERT_FALSE(summary_error) << summary_error.text();
    EXPECT_GT(dun_report_get_field(summary, 85), 128u) << "an empty cluster's header and 128";
    // Fatal, because this figure is the divisor below.
    ASSERT_NE(dun_report_get_field(summary, 14), 0u);
    EXPECT_NE(dun_report_get_field(summary, 74), 0u) << "the cluster cache index's memory";
    EXPECT_EQ(dun_report_get_field(summary, 95),
              dun_report_get_field(summary, 74) / dun_report_get_field(summary, 14));
    // The comparison above is a whole-number division and would also hold at 0, if the memory were
    // smaller than the number of headers; this rules that out.
    EXPECT_NE(dun_report_get_field(summary, 95), 0u);
    dun_report_destroy(summary);

    dun_report_t *only = dun_report_create();
    ErrorStack stats_error = dun_handle_report(session.session, nullptr, DUN_REPORT_TYPE_STATS, only);
    ASSERT_FALSE(stats_error) << stats_error.text();
    // The report starts out empty and this kind fills in only the statistics, so figures that the
    // full report set stay at 0 here.
    EXPECT_EQ(dun_report_get_field(only, DUN_REPORT_FIELD_TAG_WIDTH), 0u);
    EXPECT_EQ(dun_report_get_state(only, 13), 0u);
    EXPECT_NE(dun_report_get_statistic(only, 22), 0u) << "reports counted";
    dun_report_destroy(only);
}

// Both handles get an error here, but not the same one: 10024 for the session on the peer and
// 50008 for the local store. The report that succeeds is checked against the child appliance in
// the last test.
TEST(ReportTransactions, ConnectionsReportOnlyFromTheServersOwnMachine) {
    ReportPeer store;
    Session remote(store.peer, "default");
    ReportText refused;
    EXPECT_EQ(ErrorStack(dun_handle_report_connections(remote.session, refused.rope)).code(), 10024);

    store_peer::LocalStore local;
    // Checked before the session is used, so that a failed set-up is shown with its own message.
    ASSERT_EQ(local.failure(), "");
    ReportText text;
    ErrorStack error = dun_handle_report_connections(local.session(), text.rope);
    EXPECT_EQ(error.code(), 50008);
}

// A remote handle on the child appliance's store.
struct ApplianceSession {
    dun_credential_t *credential = nullptr;
    dun_connect_info_t *info = dun_connect_info_create();
    dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    // Stays null when the session could not be created; the destructor and the test both check for
    // that.
    dun_session_handle_t *session = nullptr;

    // The order matters: the credential goes into the connect info, the info opens the handle, and
    // the session is created on the open handle. Failures are only recorded, so the caller has to
    // check the session before using it.
    explicit ApplianceSession(const RunningAppliance &appliance) {
        ErrorStack made = dun_credential_create_from_strings("SHA-None", appliance.store_password_sha_aes().c_str(),
                                                             &credential);
        EXPECT_FALSE(made) << made.text();
        info->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info->host, appliance.address().c_str());
        rope_set_string(info->virtual_server, "hybrid-dedupe-no-encrypt");
        info->port = 1062;
        // The info gets only the pointer; the credential stays owned by this struct.
        info->credential = credential;
        dunmere_test::CapturedStream out;
        ErrorStack error = dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, out.get());
        EXPECT_FALSE(error) << error.text();
        ErrorStack created = dun_session_handle_create(handle, nullptr, &session);
        EXPECT_FALSE(created) << created.text();
        ErrorStack started = dun_session_handle_start(session);
        EXPECT_FALSE(started) << started.text();
    }
    // Undoes the constructor in reverse: the session ends before the handle disconnects, and the
    // info and credential go last. Errors on the way are freed and not reported, so that each
    // later step still runs.
    ~ApplianceSession() {
        if (session != nullptr) {
            if (errstack_t *error = dun_session_handle_finish(session)) es_destroy(error);
            if (errstack_t *error = dun_session_handle_destroy(session, nullptr)) es_destroy(error);
        }
        if (errstack_t *error = dun_handle_close_and_disconnect(handle, nullptr, nullptr)) es_destroy(error);
        dun_handle_destroy(handle);
        // Cleared so that destroying the info cannot touch the credential, which is released once,
        // by the last line.
        info->credential = nullptr;
        dun_connect_info_destroy(info);
        dun_credential_destroy(credential);
    }
};

// The appliance runs in a child process on this machine, and the connections report is given to
// such a client. The BLOBs stored first serve the second half of the test.
TEST(ApplianceReports, ConnectionsAndBlobsFromTheSameMachine) {
    RunningAppliance appliance(RunningAppliance::in_child_same_machine);
    ApplianceSession client(appliance);
    ASSERT_NE(client.session, nullptr);
    std::set<std::string> tags;
    for (int i = 0; i < 3; ++i) {
        // A set, because the BLOBs report lists tags in byte order and not in the order they were
        // stored.
        tags.insert(store_peer::store_blob(client.session, "appliance report " + std::to_string(i), 100));
    }

    ReportText xml;
    ErrorStack error = dun_handle_report_connections(client.session, xml.rope);
    ASSERT_FALSE(error) << error.text();
    const std::string text = xml.text();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The prefix
    // ends just before the time, which differs from run to run.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZEDAConnectionsReport version=\"2\" time=\"", 0),
              0u);
    EXPECT_NE(text.find("\t<Id>hybrid-dedupe-no-encrypt</Id>\n"), std::string::npos);
    // The client above is the one connection counted.
    EXPECT_NE(text.find("\t<Count>1</Count>\n"), std::string::npos) << text;
    // The closing tag is 24 characters long and nothing follows it, not even a newline.
    EXPECT_EQ(text.substr(text.size() - 24), "</ZEDAConnectionsReport>");

    ReportText blobs;
    ErrorStack reported = dun_handle_report_blobs(client.session, blobs.rope, nullptr, nullptr);
    ASSERT_FALSE(reported) << reported.text();
    std::vector<std::string> expected;
    for (const std::string &tag : tags) expected.push_back(report_hex(tag));
    EXPECT_EQ(report_tag_lines(blobs.text()), expected);
}

}  // namespace
