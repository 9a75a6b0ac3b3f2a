// tests/dunmere/lib/dun_retrieve_stream_rounds_test.cpp: a round's plan, made from a stream
// record and a BLOB layout of the test's own, without a pool: which blocklets a round fetches,
// where each goes, what a read for the wire may leave as stored, and where the engine stands
// after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_retrieve_stream_private.h"
#include "tests/support/transaction_pair.h"

namespace {

using Error = kestran::test::ErrorStack;

struct Blocklet {
    uint64_t stored;
    uint64_t span = 0;   // 0: as stored
    bool meta_data = false;
};

// A stream record as a plan sees it, over a BLOB of the given blocklets (meta-data ones cover
// no BLOB bytes), with working buffers of `working` bytes.
class Planner {
public:
    explicit Planner(std::vector<Blocklet> blocklets, bool filtered = false, uint64_t working = 1000)
        : blocklets_(std::move(blocklets)), head_(working), tail_(working) {
        stream_.records = &records_;
        stream_.pieces = &pieces_;
        stream_.head.buffer = head_.data();
        stream_.tail.buffer = tail_.data();
        stream_.working_size = working;
        stream_.filtered = filtered;
        for (Blocklet &b : blocklets_) {
            if (b.span == 0 && !b.meta_data) b.span = b.stored;
            length_ += b.meta_data ? 0 : b.span;
        }
    }

    Error plan(uint8_t *destination, uint64_t length, bool wire) {
        const dun_retrieve_stream_layout layout{length_, blocklets_.size(), &Planner::blocklet, this};
        return Error(dun_retrieve_stream_plan_round(&stream_, layout, destination, length, wire, &plan_));
    }

    dun_retrieve_stream_t stream_{};
    std::vector<dun_retrieve_blocklet_t> records_;
    std::vector<dun_retrieve_stream_piece> pieces_;
    dun_retrieve_stream_plan plan_{};

    // Where each record's bytes go: "d+N" in the destination, the working buffer that is the
    // "head" or the "tail" now (a round swaps them), or "-" (none yet).
    std::vector<std::string> targets(const uint8_t *destination) const {
        std::vector<std::string> out;
        for (const dun_retrieve_blocklet_t &r : records_) {
            const auto *t = static_cast<const uint8_t *>(r.target);
            out.push_back(t == nullptr ? "-"
                          : t == stream_.head.buffer ? "head"
                          : t == stream_.tail.buffer ? "tail"
                                              : "d+" + std::to_string(t - destination) + (r.wire ? " wire" : ""));
        }
        return out;
    }

private:
    static errstack_t *blocklet(void *context, uint64_t n, dun_retrieve_stream_blocklet *out) {
        const Blocklet &b = static_cast<Planner *>(context)->blocklets_.at(n);
        *out = {static_cast<uint32_t>(n + 1), 0, n, b.stored, b.span, b.meta_data};
        return nullptr;
    }

    std::vector<Blocklet> blocklets_;
    std::vector<uint8_t> head_, tail_;
    uint64_t length_ = 0;
};

using Targets = std::vector<std::string>;

// Rounds one after another over blocklets of 100, 200, 300 and 400 bytes, in reads that cut
// them: a blocklet taken whole goes to the destination (marked for the wire when asked), one a
// round cuts to a working buffer; the tail a round cut is the next round's head and is not
// fetched again; the engine stands where the round ended.
TEST(RetrieveStreamPlan, EachBlockletGoesWhereTheRoundTakesItAndACutOneIsFetchedOnce) {
    Planner p({{100}, {200}, {300}, {400}});
    std::vector<uint8_t> destination(1000);
    struct Round {
        uint64_t seek;   // ~0: on from the last round
        uint64_t length;
        Targets targets;
        uint64_t collected;
        dun_retrieve_stream_place after;
    };
    constexpr uint64_t kOn = ~uint64_t{0};
    const Round rounds[] = {
        {0, 1000, {"d+0 wire", "d+100 wire", "d+300 wire", "d+600 wire"}, 1000, {1000, 4, 0}},
        {150, 400, {"head", "tail"}, 400, {550, 2, 250}},           // cut at both ends
        {kOn, 300, {"tail"}, 300, {850, 3, 250}},                   // the tail is the head now
        {kOn, 1000, {}, 150, {1000, 4, 0}},                         // and again, to the end
        {500, 500, {"head", "d+100 wire"}, 500, {1000, 4, 0}},
        {1000, 1000, {}, 0, {1000, 4, 0}},
    };
    for (const Round &r : rounds) {
        SCOPED_TRACE("round of " + std::to_string(r.length) + " from " + std::to_string(p.stream_.engine.offset));
        if (r.seek != kOn) {
            // As a seek places the engine: the blocklet holding the offset, nothing carried.
            uint64_t at = 0, n = 0;
            const uint64_t spans[] = {100, 200, 300, 400};
            while (n < 4 && at + spans[n] <= r.seek) at += spans[n++];
            p.stream_.engine = {r.seek, n, static_cast<uint32_t>(r.seek - at)};
            p.stream_.head.valid = p.stream_.tail.valid = false;
        }
        Error error = p.plan(destination.data(), r.length, true);
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(p.targets(destination.data()), r.targets);
        EXPECT_EQ(p.plan_.collected, r.collected);
        EXPECT_EQ(p.stream_.engine.offset, r.after.offset);
        EXPECT_EQ(p.stream_.engine.blocklet, r.after.blocklet);
        EXPECT_EQ(p.stream_.engine.within, r.after.within);
    }
}

// Meta-data blocklets of a filtered BLOB are fetched with the round, their place found later;
// nothing of a filtered BLOB is left as stored for the wire.
TEST(RetrieveStreamPlan, AFilteredBlobFetchesItsMetaDataAndLeavesNothingForTheWire) {
    Planner p({{30, 0, true}, {100, 120}, {20, 0, true}, {200, 260}}, true);
    std::vector<uint8_t> destination(380);
    Error error = p.plan(destination.data(), 380, true);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(p.targets(destination.data()), (Targets{"-", "d+0", "-", "d+120"}));
    EXPECT_EQ(p.plan_.meta_lengths, (std::vector<uint64_t>{30, 20}));
    EXPECT_EQ(p.plan_.meta_total, 50u);
    EXPECT_EQ(p.plan_.collected, 380u);
}

// A round fetches at most its count of blocklets; the next goes on from there.
TEST(RetrieveStreamPlan, ARoundStopsAtItsCountOfBlocklets) {
    Planner p(std::vector<Blocklet>(kRetrieveStreamRoundBlocklets + 10, Blocklet{1}));
    std::vector<uint8_t> destination(kRetrieveStreamRoundBlocklets + 10);
    Error first = p.plan(destination.data(), destination.size(), false);
    ASSERT_FALSE(first) << first.text();
    EXPECT_EQ(p.records_.size(), kRetrieveStreamRoundBlocklets);
    EXPECT_EQ(p.plan_.collected, kRetrieveStreamRoundBlocklets);
    Error second = p.plan(destination.data(), 10, false);
    ASSERT_FALSE(second) << second.text();
    EXPECT_EQ(p.records_.size(), 10u);
    EXPECT_EQ(p.stream_.engine.blocklet, kRetrieveStreamRoundBlocklets + 10);
}

// Records that cannot be trusted are damage, never a write past a buffer: a stored length
// above the BLOB bytes it stands for, or above a working buffer, is code 6; an engine past the
// last blocklet short of the BLOB's end is our own fault.
TEST(RetrieveStreamPlan, RecordsThatDoNotFitAreDamage) {
    struct Case {
        const char *name;
        std::vector<Blocklet> blocklets;
        uint64_t length;
        dun_retrieve_stream_place start;
        int32_t code;
    };
    const Case cases[] = {
        {"longer than its span", {{100}, {300, 200}}, 300, {0, 0, 0}, DUN_ERROR_CORRUPT},
        {"longer than a working buffer", {{1500, 2000}}, 50, {0, 0, 0}, DUN_ERROR_CORRUPT},
        {"engine past the blocklets", {{100}}, 100, {50, 1, 0}, DUN_ERROR_INTERNAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Planner p(c.blocklets, true);
        p.stream_.engine = c.start;
        std::vector<uint8_t> destination(c.length);
        EXPECT_EQ(p.plan(destination.data(), c.length, false).code(), c.code);
    }
}

}  // namespace
