// The local store stream over a real pool: bytes written through the stream, buffered or not,
// linear or not, are read back through the parsed retrieve byte for byte; hole fills, the
// data shift, the refusals, the tag and the summary line; cancel after a failed write.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_store_stream.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/sample_data.h"

namespace store_stream_test {

using dunmere_test::Error;
using retrieve_test::Stored;
using Bytes = std::vector<uint8_t>;

// A pool whose parsed store is the engine's, with default blocklet lengths (32768 at most).
class StoreStream : public retrieve_test::RetrievePool {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open(2)); }
    void adjust_settings(dun_settings_t *settings) override {
        // The tag algorithm comes from the fixture's field, so blob_tag_ has to hold its value
        // before the pool is opened; reopen_with_tag() therefore sets it ahead of open(2).
        dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, blob_tag_);
        dun_settings_set_integer(settings, DUN_SETTING_BLOBStoresFullHash, 1);
    }
    // The pool again, empty, with another BLOB tag algorithm.
    void reopen_with_tag(int64_t tag) {
        // The old session and its process-wide state go before the new pool starts, so streams of
        // the old pool must be destroyed by then. pools_ is raised before it is used: the first
        // call opens pool1/, a second one pool2/, and no reopening meets the files of an earlier
        // one.
        disconnect();
        dun_local_pool_set_ops(nullptr);
        trm::kvparam::finalise();
        kv_started_ = false;
        blob_tag_ = tag;
        root_ = dir_ / ("pool" + std::to_string(++pools_) + "/");
        ASSERT_NO_FATAL_FAILURE(open(2));
    }

    dun_store_stream_t *create(const dun_store_filter_options_t *parsing = nullptr,
                               const dun_store_options_t *storing = nullptr, log_t *log = nullptr) {
        // A failed create is recorded with EXPECT, since a function that returns a value cannot
        // use ASSERT. The stream then goes back as null unless the call set it. The caller owns
        // the result and ends it with destroy() or finish_and_read().
        dun_store_stream_t *stream = nullptr;
        Error error(dun_store_stream_create(session_, log, parsing, storing, nullptr, &stream));
        EXPECT_FALSE(error) << error.text();
        return stream;
    }
    void destroy(dun_store_stream_t *stream) {
        Error error(dun_store_stream_destroy(stream, nullptr));
        EXPECT_FALSE(error) << error.text();
    }
    void seek(dun_store_stream_t *stream, uint64_t offset) {
        // For seeks that must succeed. The limit test calls dun_store_stream_seek itself where it
        // expects a refusal.
        Error error(dun_store_stream_seek(stream, offset));
        EXPECT_FALSE(error) << offset << ": " << error.text();
    }
    // Finishes the stream and reads the BLOB back.
    Bytes finish_and_read(dun_store_stream_t *stream, dun_blob_tag_t *tag_out = nullptr, log_t *log = nullptr) {
        dun_blob_tag_t tag;
        // The stream is destroyed whether or not the finish succeeded, so the caller must not
        // touch it afterwards. Whatever needs a live stream, such as tell, the length or
        // records(), has to be read before this call.
        Error finished(dun_store_stream_finish(stream, log, &tag));
        EXPECT_FALSE(finished) << finished.text();
        destroy(stream);
        if (tag_out != nullptr) *tag_out = tag;
        Bytes back;
        // After a failed finish there is no BLOB to read. The empty result alone would pass for a
        // BLOB of length 0, but the EXPECT above has already failed the test.
        if (finished) return back;
        Stored stored;
        // The bytes are read through the tag alone, after the stream is gone, so they come from
        // the pool and not from the stream's buffers. This copy of the tag is made for the read
        // and destroyed after it.
        stored.tag = dun_blob_tag_create(tag.bytes, tag.length);
        Error read(read_all(session_, stored, 1 << 20, &back));
        EXPECT_FALSE(read) << read.text();
        dun_blob_tag_destroy(stored.tag);
        return back;
    }
    // Buffered writes of seeded sizes (1 to 100000 bytes), the last one final.
    void write_in_pieces(dun_store_stream_t *stream, const Bytes &data, uint64_t seed) {
        // The seed fixes the piece sizes, so equal data and an equal seed repeat the same calls.
        // The loop tests its condition last, so empty data still makes one write of 0 bytes with
        // the final flag set.
        std::mt19937_64 random(seed);
        size_t at = 0;
        do {
            // The draw is at least 1, so the loop advances while bytes remain, and the minimum
            // cuts the last piece to what is left. With 70000 bytes and draws of 45000 and 60000
            // the pieces are 45000 and 25000, the second one final because 45000 + 25000 reaches
            // the size.
            const size_t n = std::min<size_t>(data.size() - at, 1 + random() % 100000);
            Error error(dun_store_stream_write_buffered(stream, nullptr, data.data() + at, n, at + n == data.size()));
            ASSERT_FALSE(error) << error.text();
            at += n;
        } while (at < data.size());
    }
    // Unbuffered writes of seeded sizes: the caller keeps what was not taken and passes it
    // again in front of its next new bytes.
    void write_unbuffered(dun_store_stream_t *stream, const Bytes &data, uint64_t seed) {
        // At the top of the loop pending holds the bytes just before data[at] that the stream has
        // not taken. They go in again ahead of the new ones, so the stream sees the data without a
        // gap or a repeat.
        std::mt19937_64 random(seed);
        Bytes pending;
        size_t at = 0;
        do {
            const size_t n = std::min<size_t>(data.size() - at, 1 + random() % 100000);
            // Read before the insert, because the write wants the old bytes and the new ones
            // counted apart. With 3000 kept, 50000 new and 32768 taken, the front 32768 of 53000
            // bytes are dropped and 20232 are kept for the next round.
            const uint64_t kept = pending.size();
            pending.insert(pending.end(), data.begin() + static_cast<ptrdiff_t>(at),
                           data.begin() + static_cast<ptrdiff_t>(at + n));
            at += n;
            uint64_t taken = 0;
            Error error(dun_store_stream_write(stream, nullptr, pending.data(), kept, n, at == data.size(), &taken));
            ASSERT_FALSE(error) << error.text();
            ASSERT_LE(taken, pending.size());
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(taken));
        } while (at < data.size());
        // The last write is marked final, and after it the stream may leave nothing with the
        // caller.
        ASSERT_TRUE(pending.empty());
    }
    // The BLOB's blocklet records: (length, BLOB blocklet flags).
    std::vector<std::pair<uint64_t, uint32_t>> records(dun_store_stream_t *stream) {
        // Looks into the parsed store's BLOB, so the stream must still be alive. Fills of holes
        // appear here only once the tag has been asked for.
        std::vector<std::pair<uint64_t, uint32_t>> out;
        dun_blob_t *blob = dun_store_parsed_get_blob(stream->parsed);
        // One record object serves the whole loop and is overwritten by each get, so the length
        // and flags are copied out before the next round.
        dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
        for (uint64_t i = 0; i < dun_blob_get_blocklet_count(blob); i++) {
            Error error(dun_blob_get_blocklet(blob, i, nullptr, record));
            EXPECT_FALSE(error) << error.text();
            out.emplace_back(dun_blob_blocklet_get_unfiltered_length(record), dun_blob_blocklet_get_flags(record));
        }
        dun_blob_blocklet_destroy(record);
        return out;
    }

    int64_t blob_tag_ = DUN_SETTINGS_TAG_HASH_OF_HASHES;
    int pools_ = 0;
};

TEST_F(StoreStream, RoundTripsBufferedAndUnbufferedWithSeededWriteSizes) {
    // The sizes stand around the longest blocklet: none, one byte, one below 32768, exactly that,
    // one above. The last, 5242897 bytes, takes at least 53 writes of at most 100000 bytes and
    // ends off any round boundary.
    const size_t sizes[] = {0, 1, 32767, 32768, 32769, 5 * 1048576 + 17};
    for (size_t size : sizes) {
        const Bytes data = kestran::test::sample_random(size, size + 3);
        // Cut points do not depend on how the bytes were split: every way gives one tag.
        std::vector<std::string> tags;
        // Two ways of writing and two seeds give four BLOBs of the same data for a size, hence
        // four tags to compare with the first one.
        for (bool buffered : {true, false}) {
            for (uint64_t seed : {size, size + 1}) {
                SCOPED_TRACE(std::to_string(size) + (buffered ? " buffered " : " unbuffered ") + std::to_string(seed));
                dun_store_stream_t *stream = create();
                ASSERT_NE(stream, nullptr);
                if (buffered) {
                    ASSERT_NO_FATAL_FAILURE(write_in_pieces(stream, data, seed));
                } else {
                    ASSERT_NO_FATAL_FAILURE(write_unbuffered(stream, data, seed));
                }
                // With linear writes the offset and the length both end at the size. In the
                // unbuffered case this also shows that bytes handed in twice are counted once.
                EXPECT_EQ(dun_store_stream_tell(stream), size);
                EXPECT_EQ(dun_store_stream_get_length(stream), size);
                dun_blob_tag_t tag;
                EXPECT_TRUE(finish_and_read(stream, &tag) == data);
                tags.emplace_back(reinterpret_cast<const char *>(tag.bytes), tag.length);
            }
        }
        for (const std::string &tag : tags) EXPECT_EQ(tag, tags.front()) << size;
    }
}

// Writing the halves of a BLOB in the other order gives the same BLOB and the same tag.
TEST_F(StoreStream, NonLinearWritesGiveTheBytesAndTheTagOfALinearOne) {
    const Bytes data = kestran::test::sample_random(300000, 11);
    dun_blob_tag_t linear_tag;
    dun_store_stream_t *linear = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(linear, data, 4));
    ASSERT_TRUE(finish_and_read(linear, &linear_tag) == data);

    // The cut lies on a blocklet boundary of the linear parse, so both cut the same blocklets.
    std::vector<std::pair<uint64_t, uint32_t>> cuts;
    // finish_and_read() has destroyed the linear stream, so its cuts are taken from a second
    // stream fed with the same data and seed. It is cancelled once its records are copied, as only
    // the lengths are wanted.
    dun_store_stream_t *probe = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(probe, data, 4));
    cuts = records(probe);
    Error cancelled(dun_store_stream_cancel(probe, nullptr));
    EXPECT_FALSE(cancelled) << cancelled.text();
    destroy(probe);
    uint64_t cut = 0;
    // The lengths of the first half of the records add up to the offset where the next blocklet
    // starts. With ten records the cut lies after the fifth.
    for (size_t i = 0; i < cuts.size() / 2; ++i) cut += cuts[i].first;

    dun_store_stream_t *stream = create();
    // The later half goes in first and leaves [0, cut) open. The write at 0 then closes that gap
    // exactly, so no zero fill gets between the halves and the blocklets are those of the linear
    // stream.
    seek(stream, cut);
    Error second(dun_store_stream_write_buffered(stream, nullptr, data.data() + cut, data.size() - cut, false));
    ASSERT_FALSE(second) << second.text();
    seek(stream, 0);
    Error first(dun_store_stream_write_buffered(stream, nullptr, data.data(), cut, false));
    ASSERT_FALSE(first) << first.text();
    // The offset follows the last write and not the furthest one: it is cut here, although bytes
    // up to 300000 have been written. Neither write was final, so the finish has to close the BLOB
    // itself.
    EXPECT_EQ(dun_store_stream_tell(stream), cut);
    dun_blob_tag_t tag;
    EXPECT_TRUE(finish_and_read(stream, &tag) == data);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tag.bytes), tag.length),
              std::string(reinterpret_cast<const char *>(linear_tag.bytes), linear_tag.length));
}

TEST_F(StoreStream, HolesAreFilledWithZeroPatternBlocklets) {
    const Bytes head = kestran::test::sample_random(100, 1);
    const Bytes tail = kestran::test::sample_random(100, 2);
    dun_store_stream_t *stream = create();
    Error first(dun_store_stream_write_buffered(stream, nullptr, head.data(), head.size(), false));
    ASSERT_FALSE(first) << first.text();
    // The head ends at 100, so this leaves a hole of 1048576 - 100 = 1048476 bytes.
    seek(stream, 1048576);
    Error second(dun_store_stream_write_buffered(stream, nullptr, tail.data(), tail.size(), false));
    ASSERT_FALSE(second) << second.text();
    dun_blob_tag_t tag;
    // Asking for the tag closes the BLOB and fills the hole, so it has to come before records()
    // and the summary are read. The stream can still be finished afterwards.
    Error tagged(dun_store_stream_get_tag(stream, nullptr, &tag));
    ASSERT_FALSE(tagged) << tagged.text();

    size_t fills = 0, full = 0;
    uint64_t short_length = 0;
    // A fill is cut at the longest blocklet: 31 * 32768 = 1015808, and 1048476 - 1015808 = 32668
    // is left for one short fill. As 31 of the 32 fills must be full, short_length can come from a
    // single record.
    for (const auto &[length, flags] : records(stream)) {
        if ((flags & DUN_STORE_BLOCKLET_HOLE_FILL) == 0) continue;
        fills++;
        EXPECT_NE(flags & DUN_STORE_BLOCKLET_PATTERN, 0u);
        if (length == 32768) {
            full++;
        } else {
            short_length = length;
        }
    }
    EXPECT_EQ(fills, 32u);
    EXPECT_EQ(full, 31u);
    EXPECT_EQ(short_length, 32668u);
    dun_store_parsed_summary_t summary;
    dun_store_parsed_get_summary(stream->parsed, &summary);
    EXPECT_EQ(summary.hole_fill_count, 32u);

    // The vector starts as zeros, so the hole needs no copying: 1048576 + 100 = 1048676 bytes with
    // the head and the tail laid over both ends.
    Bytes expected(1048676, 0);
    std::copy(head.begin(), head.end(), expected.begin());
    std::copy(tail.begin(), tail.end(), expected.begin() + 1048576);
    EXPECT_TRUE(finish_and_read(stream) == expected);
}

TEST_F(StoreStream, WriteAfterTheTagIsRefusedAndTheTagStays) {
    const Bytes data = kestran::test::sample_random(70000, 6);
    dun_store_stream_t *stream = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(stream, data, 1));
    dun_blob_tag_t tag, again;
    Error tagged(dun_store_stream_get_tag(stream, nullptr, &tag));
    ASSERT_FALSE(tagged) << tagged.text();
    // The arguments are good in themselves; the write is refused because the tag has already been
    // given out. More bytes would make a BLOB that this tag no longer names.
    Error refused(dun_store_stream_write_buffered(stream, nullptr, data.data(), 10, true));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.code(), 7);
    Error retagged(dun_store_stream_get_tag(stream, nullptr, &again));
    ASSERT_FALSE(retagged) << retagged.text();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(again.bytes), again.length),
              std::string(reinterpret_cast<const char *>(tag.bytes), tag.length));
    // The refused bytes leave no trace: the finish still works after the tag was read twice, and
    // the BLOB is the first 70000 bytes.
    EXPECT_TRUE(finish_and_read(stream) == data);
}

// Tag type Hash is the hash of the bytes in order: a seek is refused and the offsets move on.
TEST_F(StoreStream, HashTagRefusesNonLinearWritesAndIsTheHashOfTheBytes) {
    ASSERT_NO_FATAL_FAILURE(reopen_with_tag(DUN_SETTINGS_TAG_HASH));
    const Bytes data = kestran::test::sample_random(200000, 8);
    dun_store_stream_t *stream = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(stream, data, 2));
    dun_blob_tag_t tag;
    ASSERT_TRUE(finish_and_read(stream, &tag) == data);
    // The expected value is computed apart from the stream, over the whole data in one call, with
    // the signature function the pool itself names.
    sgf_t *signature = sg_create(static_cast<uint32_t>(dun_dunmere_get_signature_function(pool_)));
    uint8_t digest[SG_MAX_WIDTH] = {};
    sg_digest(signature, data.data(), data.size(), digest);
    sg_destroy(signature);
    // The comparison below covers the first tag.length bytes of the digest. A length of 0 would
    // compare two empty vectors and pass, so it is ruled out first.
    ASSERT_GT(tag.length, 0u);
    EXPECT_EQ(Bytes(tag.bytes, tag.bytes + tag.length), Bytes(digest, digest + tag.length));

    stream = create();
    Error first(dun_store_stream_write_buffered(stream, nullptr, data.data(), 100, false));
    ASSERT_FALSE(first) << first.text();
    // The helper expects this seek to succeed. The refusal comes with the write after it, which
    // would leave a gap behind byte 100.
    seek(stream, 1048576);
    Error second(dun_store_stream_write_buffered(stream, nullptr, data.data(), 100, false));
    ASSERT_TRUE(second);
    EXPECT_EQ(second.code(), 7);
    // The offset moves as if the refused write had been done: 1048576 + 100. The limit refusals
    // further down differ, as there the offset stays.
    EXPECT_EQ(dun_store_stream_tell(stream), 1048676u);
    EXPECT_FALSE(dun_store_stream_in_error(stream));
    Error cancelled(dun_store_stream_cancel(stream, nullptr));
    EXPECT_FALSE(cancelled) << cancelled.text();
    destroy(stream);
}

// A shift of 1 adds 1 to every whole 16-bit word in native order; an odd last byte stays.
TEST_F(StoreStream, DataShiftAddsToWholeWords) {
    dun_store_filter_options_t parsing;
    dun_store_filter_options_init(&parsing);
    parsing.shift = 1;
    // The expected bytes are those of a little-endian host. 00 01 is the word 0x0100 and becomes
    // 0x0101, stored as 01 01; FF FF wraps to 00 00 without a carry into the next word; 05 has no
    // partner and stays.
    const Bytes written = {0x00, 0x01, 0xFF, 0xFF, 0x05};
    const Bytes stored = {0x01, 0x01, 0x00, 0x00, 0x05};
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        dun_store_stream_t *stream = create(&parsing);
        // Copied afresh for each pass, because the unbuffered write changes the bytes it is given.
        Bytes caller = written;
        uint64_t taken = 0;
        Error error(buffered ? dun_store_stream_write_buffered(stream, nullptr, caller.data(), caller.size(), true)
                             : dun_store_stream_write(stream, nullptr, caller.data(), 0, caller.size(), true, &taken));
        ASSERT_FALSE(error) << error.text();
        // A buffered write leaves the caller's bytes alone; an unbuffered one shifts them where
        // they lie.
        EXPECT_TRUE(caller == (buffered ? written : stored));
        // Both ways store the shifted bytes, and the read does not undo the shift.
        EXPECT_TRUE(finish_and_read(stream) == stored);
    }
}

TEST_F(StoreStream, VerifyByDataRefusesNonLinearWrites) {
    dun_store_options_t storing;
    dun_store_options_init(&storing);
    storing.check_data = true;
    const Bytes data = kestran::test::sample_random(1000, 9);
    dun_store_stream_t *stream = create(nullptr, &storing);
    Error first(dun_store_stream_write_buffered(stream, nullptr, data.data(), data.size(), false));
    ASSERT_FALSE(first) << first.text();
    // The first write ended at 1000, so 65536 leaves a gap and makes the next write non-linear.
    // The seek itself is accepted.
    seek(stream, 65536);
    Error second(dun_store_stream_write_buffered(stream, nullptr, data.data(), data.size(), false));
    ASSERT_TRUE(second);
    EXPECT_EQ(second.code(), 7);
    // As with tag type Hash, the refused write moves the offset, here to 66536, and is not counted
    // as a failure of the stream, which can still be cancelled in the normal way.
    EXPECT_EQ(dun_store_stream_tell(stream), 65536u + data.size());
    EXPECT_FALSE(dun_store_stream_in_error(stream));
    Error cancelled(dun_store_stream_cancel(stream, nullptr));
    EXPECT_FALSE(cancelled) << cancelled.text();
    destroy(stream);
}

TEST_F(StoreStream, SummaryLineCountsTheBlob) {
    pool_->verbose = 1;
    dunmere_test::CapturedLog log;
    const Bytes data = kestran::test::sample_random(100000, 12);
    dun_store_stream_t *stream = create(nullptr, nullptr, log.get());
    Error first(dun_store_stream_write_buffered(stream, log.get(), data.data(), data.size(), false));
    ASSERT_FALSE(first) << first.text();
    // The first write ends at 100000, which leaves 100000 bytes to fill: 3 * 32768 = 98304 and a
    // last fill of 1696.
    seek(stream, 200000);
    Error second(dun_store_stream_write_buffered(stream, log.get(), data.data(), 10, true));
    ASSERT_FALSE(second) << second.text();
    dun_blob_tag_t tag;
    // Called for the tag and for what it logs; the bytes read back are not looked at here.
    finish_and_read(stream, &tag, log.get());
    std::string line;
    // rfind with position 0 tests for a prefix. The last matching line wins, and without a match
    // line stays empty, which the ASSERT on it below turns into a failure.
    for (const auto &l : log.lines()) {
        if (l.text.rfind("Stored BLOB ", 0) == 0) line = l.text;
    }
    char hex[2 * DUN_BLOB_TAG_MAX_WIDTH + 1];
    dun_bytes_to_ascii(tag.bytes, tag.length, hex);
    // The hole [100000, 200000) takes four zero fills, three of 32768 bytes.
    ASSERT_EQ(line.rfind("Stored BLOB " + std::string(hex) + " ", 0), 0u) << line;
    EXPECT_NE(line.find(" H4 P4"), std::string::npos) << line;
    // back() needs a string that is not empty. The ASSERT above has made sure of that by requiring
    // the prefix.
    EXPECT_EQ(line.back(), '.');
}

// A stream's BLOB ends at the limit. A seek past it, and a write or stitch whose end passes it
// or does not fit in 64 bits, is refused with 8 before it changes anything: the offset stays,
// the stream is not in error, and it goes on to store the BLOB.
TEST_F(StoreStream, OffsetsPastTheLimitAreRefusedAndTheStreamGoesOn) {
    constexpr uint64_t kLimit = DUN_STORE_STREAM_LENGTH_LIMIT;
    const Bytes head = kestran::test::sample_random(1000, 31);
    const Bytes tail = kestran::test::sample_random(2000, 32);
    // The stitch case needs a source that exists. It takes 100 of these 2000 bytes, so the range
    // lies inside the source and the refusal can come only from where it would end in the target.
    dun_store_stream_t *source_stream = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(source_stream, tail, 1));
    dun_blob_tag_t source_tag;
    ASSERT_TRUE(finish_and_read(source_stream, &source_tag) == tail);

    dun_store_stream_t *stream = create();
    Error first(dun_store_stream_write_buffered(stream, nullptr, head.data(), head.size(), false));
    ASSERT_FALSE(first) << first.text();
    enum class Step { seek, write, write_unbuffered, stitch };
    struct Case {
        const char *name;
        uint64_t at;       // sought first (Step::seek: the refused seek)
        Step step;
        uint64_t length;   // of the write or stitch
    };
    const Case cases[] = {
        {"seek to 2^63", uint64_t{1} << 63, Step::seek, 0},
        {"seek to 2^64 - 50", ~uint64_t{0} - 49, Step::seek, 0},
        {"seek one past the limit", kLimit + 1, Step::seek, 0},
        {"write at the limit", kLimit, Step::write, 1},
        {"write ending one past the limit", kLimit - 99, Step::write, 100},
        {"write wrapping 64 bits", 1000, Step::write, ~uint64_t{0} - 500},
        {"unbuffered write ending past the limit", kLimit - 10, Step::write_unbuffered, 100},
        {"stitch ending past the limit", kLimit - 10, Step::stitch, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The refused seeks leave the offset behind the head, at 1000. This check relies on the
        // seek cases standing first in the table, since the other cases move the offset to their
        // own position and leave it there.
        if (c.step == Step::seek) {
            Error refused(dun_store_stream_seek(stream, c.at));
            EXPECT_EQ(refused ? refused.code() : 0, DUN_ERROR_BAD_VALUE);
            EXPECT_EQ(dun_store_stream_tell(stream), head.size());
            continue;
        }
        // Seeking to the limit itself is allowed; it is the first byte written there that would
        // pass it. From kLimit - 99, 100 bytes end at kLimit + 1.
        seek(stream, c.at);
        Error refused;
        // Started at 99 so that the checks for 0 below show the refused call setting them, not a
        // value left from before.
        uint64_t taken = 99, written = 99;
        bool corrupt = false;
        // There are 100 bytes here, while the wrapping case claims 2^64 - 501 of them. From offset
        // 1000 its end would wrap round to 499 and look small, so the refusal has to come before
        // the data is read.
        Bytes bytes(100, 0x11);
        switch (c.step) {
            case Step::write:
                refused = dun_store_stream_write_buffered(stream, nullptr, bytes.data(), c.length, false);
                break;
            case Step::write_unbuffered:
                refused = dun_store_stream_write(stream, nullptr, bytes.data(), 0, c.length, false, &taken);
                EXPECT_EQ(taken, 0u);
                break;
            default:
                refused = dun_store_stream_write_blob_range(stream, nullptr, &source_tag, false, 0, c.length,
                                                            &written, &corrupt);
                EXPECT_EQ(written, 0u);
                break;
        }
        EXPECT_EQ(refused ? refused.code() : 0, DUN_ERROR_BAD_VALUE) << refused.text();
        EXPECT_EQ(dun_store_stream_tell(stream), c.at);
        EXPECT_FALSE(dun_store_stream_in_error(stream));
    }
    // Goes back from the last case's position to the end of the head. As none of the refused calls
    // stored anything further out, the tail follows directly and the BLOB is 3000 bytes without a
    // hole.
    seek(stream, head.size());
    Error last(dun_store_stream_write_buffered(stream, nullptr, tail.data(), tail.size(), true));
    ASSERT_FALSE(last) << last.text();
    Bytes expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(finish_and_read(stream) == expected);
}

// Filling a hole of nearly the limit takes half a billion fills: once the session the stream
// serves has ended (here: told to terminate) it stops with 10017 and the stream fails.
TEST_F(StoreStream, HoleFillStopsWhenTheSessionEnds) {
    const Bytes tail = kestran::test::sample_random(100, 33);
    dun_store_stream_t *stream = create();
    // Placed so that the tail ends exactly at the limit, which is still accepted. The write
    // succeeds at once because the hole before it is left until the tag is asked for.
    seek(stream, DUN_STORE_STREAM_LENGTH_LIMIT - tail.size());
    Error written(dun_store_stream_write_buffered(stream, nullptr, tail.data(), tail.size(), true));
    ASSERT_FALSE(written) << written.text();
    // The flag is already set when the thread adopts it, so the fill loop sees the end of the
    // session while it runs instead of working through the whole hole.
    std::atomic<uint8_t> ended{1};
    dun_connection_thread_adopt_cancel_flag(&ended);
    dun_blob_tag_t tag;
    Error tagged(dun_store_stream_get_tag(stream, nullptr, &tag));
    // Taken back before the checks: the flag is a local variable and the thread must not keep a
    // pointer to it. Until this is done, other calls on this thread would also see a session told
    // to end.
    dun_connection_thread_adopt_cancel_flag(nullptr);
    EXPECT_EQ(tagged ? tagged.code() : 0, DUN_ERROR_TERMINATING) << tagged.text();
    // Unlike a refusal, a fill stopped half way puts the stream in error. It is then destroyed
    // without a finish or a cancel.
    EXPECT_TRUE(dun_store_stream_in_error(stream));
    destroy(stream);
}

// ---------------------------------------------------------------------------------------
// Ranges of other BLOBs

TEST_F(StoreStream, StitchedSourceReadsBackAmongWrittenBytes) {
    const Bytes source = kestran::test::sample_random(200000, 21);
    dun_store_stream_t *stream = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(stream, source, 3));
    dun_blob_tag_t source_tag;
    ASSERT_TRUE(finish_and_read(stream, &source_tag) == source);

    const Bytes head = kestran::test::sample_random(1000, 22);
    const Bytes tail = kestran::test::sample_random(500, 23);
    stream = create();
    Error first(dun_store_stream_write_buffered(stream, nullptr, head.data(), head.size(), false));
    ASSERT_FALSE(first) << first.text();
    uint64_t written = 0;
    // Starts as true, so the check below shows that the stitch cleared it.
    bool corrupt = true;
    // The whole source (length 0): its blocklets pass by reference, none is cut.
    Error stitched(dun_store_stream_write_blob_range(stream, nullptr, &source_tag, false, 0, 0, &written, &corrupt));
    ASSERT_FALSE(stitched) << stitched.text();
    EXPECT_EQ(written, 200000u);
    EXPECT_FALSE(corrupt);
    // The stitch moves the offset as a write does: 1000 + 200000. The tail then follows it without
    // a seek.
    EXPECT_EQ(dun_store_stream_tell(stream), 201000u);
    EXPECT_EQ(dun_store_stream_get_length(stream), 201000u);
    Error last(dun_store_stream_write_buffered(stream, nullptr, tail.data(), tail.size(), true));
    ASSERT_FALSE(last) << last.text();
    Bytes expected = head;
    expected.insert(expected.end(), source.begin(), source.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(finish_and_read(stream) == expected);
}

// A range that cuts the source's blocklets at both ends: the edges are read and stored anew,
// the blocklets between go by reference.
TEST_F(StoreStream, StitchedRangeCuttingBlockletsReadsBack) {
    const Bytes source = kestran::test::sample_random(200000, 24);
    dun_store_stream_t *stream = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(stream, source, 3));
    dun_blob_tag_t source_tag;
    ASSERT_TRUE(finish_and_read(stream, &source_tag) == source);

    const Bytes head = kestran::test::sample_random(777, 25);
    stream = create();
    Error first(dun_store_stream_write_buffered(stream, nullptr, head.data(), head.size(), false));
    ASSERT_FALSE(first) << first.text();
    // The range of 100000 bytes touches at least four blocklets of at most 32768 bytes, so at
    // least two lie whole between the edges, and both ways of storing are used.
    uint64_t written = 0;
    bool corrupt = true;
    Error stitched(
        dun_store_stream_write_blob_range(stream, nullptr, &source_tag, false, 50000, 100000, &written, &corrupt));
    ASSERT_FALSE(stitched) << stitched.text();
    EXPECT_EQ(written, 100000u);
    EXPECT_FALSE(corrupt);
    Bytes expected = head;
    expected.insert(expected.end(), source.begin() + 50000, source.begin() + 150000);
    EXPECT_TRUE(finish_and_read(stream) == expected);
}

// A stream dropped with stitches still deferred gives their sources' protections back.
TEST_F(StoreStream, DestroyWithDeferredStitchesCancelsThem) {
    const Bytes source = kestran::test::sample_random(100000, 24);
    dun_store_stream_t *stream = create();
    ASSERT_NO_FATAL_FAILURE(write_in_pieces(stream, source, 5));
    dun_blob_tag_t source_tag;
    ASSERT_TRUE(finish_and_read(stream, &source_tag) == source);

    stream = create();
    // The stream is still empty, so a stitch at 300000 has a gap in front of it and is deferred.
    seek(stream, 300000);
    uint64_t written = 0;
    bool corrupt = false;
    Error stitched(dun_store_stream_write_blob_range(stream, nullptr, &source_tag, false, 0, 0, &written, &corrupt));
    ASSERT_FALSE(stitched) << stitched.text();
    // The stitch reports its full length although it is still deferred.
    EXPECT_EQ(written, 100000u);
    // Nothing written or parsed reaches that far: the deferred stitch's end is the length.
    EXPECT_EQ(dun_store_stream_get_length(stream), 400000u);
    destroy(stream);
}

TEST_F(StoreStream, StitchRefusals) {
    // The tag is filler of the pool's tag width, and no BLOB was stored under it. The refusals
    // with 7 are about how the stream is set up: first a data shift, then tag type Hash.
    dun_blob_tag_t tag;
    const Bytes bytes(dun_dunmere_get_tag_width(pool_), 0x5A);
    dun_blob_tag_initialise(&tag, bytes.data(), bytes.size());
    dun_store_filter_options_t shifted;
    dun_store_filter_options_init(&shifted);
    shifted.shift = 3;
    uint64_t written = 0;
    bool corrupt = false;
    dun_store_stream_t *stream = create(&shifted);
    Error refused(dun_store_stream_write_blob_range(stream, nullptr, &tag, false, 0, 10, &written, &corrupt));
    EXPECT_EQ(refused ? refused.code() : 0, 7);
    EXPECT_FALSE(dun_store_stream_in_error(stream));
    Error cancelled(dun_store_stream_cancel(stream, nullptr));
    EXPECT_FALSE(cancelled) << cancelled.text();
    destroy(stream);

    // The first stream has been destroyed by now, as it belongs to the pool that goes away here.
    // The tag is a local value and is used again with the new pool.
    ASSERT_NO_FATAL_FAILURE(reopen_with_tag(DUN_SETTINGS_TAG_HASH));
    stream = create();
    Error hashed(dun_store_stream_write_blob_range(stream, nullptr, &tag, false, 0, 10, &written, &corrupt));
    EXPECT_EQ(hashed ? hashed.code() : 0, 7);
    Error cancelled_again(dun_store_stream_cancel(stream, nullptr));
    EXPECT_FALSE(cancelled_again) << cancelled_again.text();
    destroy(stream);
}

using StoreStreamDeathTest = StoreStream;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// is for.
TEST_F(StoreStreamDeathTest, UnbufferedTailThenSeekIsAProgrammingError) {
    // The threadsafe style starts the test program again for the child, so SetUp opens a pool
    // there too and the child does not inherit threads in an unknown state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first write is not final and has to leave a tail with the caller. If it fails or takes
    // all 70000 bytes, the child exits with 0, which EXPECT_DEATH counts as a failure, so a setup
    // that misses its point cannot pass.
    EXPECT_DEATH(
        {
            Bytes data = kestran::test::sample_random(70000, 13);
            dun_store_stream_t *stream = create();
            uint64_t taken = 0;
            Error written(dun_store_stream_write(stream, nullptr, data.data(), 0, data.size(), false, &taken));
            if (written || taken == data.size()) _exit(0);
            seek(stream, 1048576);
            Error again(dun_store_stream_write(stream, nullptr, data.data(), 0, 10, false, &taken));
        },
        "unbuffered data");
}

// A write that fails inside the parsed store leaves the parsed store ended; cancelling and
// destroying the stream then must not touch it again. Hard termination changes the process
// for good, so it runs in a child that opens the pool itself.
TEST_F(StoreStream, CancelAfterAFailedWriteEndsCleanly) {
    // The parent gives up its connection first, so that the child is the one to open the pool.
    disconnect();
    const Bytes data = kestran::test::sample_random(200000, 14);
    // The child's outcome travels as an exit status and one line of text: 1 means no session, 2 no
    // stream, and 0 that the line was written. The parent checks both.
    trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int fd) {
        connect();
        if (session_ == nullptr) return 1;
        dun_store_stream_t *stream = create();
        if (stream == nullptr) return 2;
        Error first(dun_store_stream_write_buffered(stream, nullptr, data.data(), 100000, false));
        // Requested between two writes of 100000 bytes, so the first succeeds and the second meets
        // the termination inside the parsed store.
        ms_request_hard_terminate(15);
        Error second(dun_store_stream_write_buffered(stream, nullptr, data.data() + 100000, 100000, false));
        std::string report = std::to_string(first ? first.code() : 0);
        report += " " + std::to_string(second ? second.code() : 0);
        report += dun_store_stream_in_error(stream) ? " error" : " open";
        Error cancelled(dun_store_stream_cancel(stream, nullptr));
        report += cancelled ? " cancel-failed" : " cancelled";
        Error destroyed(dun_store_stream_destroy(stream, nullptr));
        report += destroyed ? " destroy-failed" : " destroyed";
        trelmoor_test::report(fd, report);
        return 0;
    });
    EXPECT_TRUE(result.exited(0)) << result.status;
    // In order: the first write's code, the second's, the stream's state after it, then how the
    // cancel and the destroy went. The cancel must report success even though the parsed store has
    // already ended.
    EXPECT_EQ(result.output, "0 10017 error cancelled destroyed");
}

}  // namespace store_stream_test
