// The record-structured filters: NetWorker chunks, records and units, and the three
// interleaved layers of TSM (blocks, frames, object headers), on their own and through the
// engine over split buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/low/low_log.h"
#include "tests/libfilter/zeda_filter_test_util.h"

namespace zeda_filter_test {
namespace {

// ---------------------------------------------------------------------------------------
// NetWorker

const Bytes kTag1 = {0, 0, 0, 1};
const Bytes kTag100 = {0, 0, 1, 0};

// A chunk header: ten bytes, three blanks, the name, and the chunk's sizes and record count.
Bytes chunk_header(uint32_t chunk, uint32_t data, uint32_t records) {
    Bytes h = filler(164, 2);
    put_text(h, 0, "0123456789   NETWORKER");
    put_be32(h, 120, 6);
    put_be32(h, 124, chunk);
    put_be32(h, 156, data);
    put_be32(h, 160, records);
    return h;
}

// A record header; `length` is the record's length after its header.
Bytes record_header(uint32_t type, uint32_t length) {
    Bytes h = filler(32, 3);
    put_be32(h, 0, type);
    put_be32(h, 28, length);
    return h;
}

Bytes unit(const Bytes &tag, uint32_t length, uint8_t seed = 4) {
    Bytes u = tag;
    u.resize(8);
    put_be32(u, 4, length);
    append(u, filler((length + 3) & ~3u, seed));
    return u;
}

TEST(NetWorkerFilter, MagicOffsetWalksBackOverBlanks) {
    Direct filter(zeda_filter_networker_descriptor);
    Bytes buffer = filler(300, 6);
    put_text(buffer, 100, "   NETWORKER");
    EXPECT_EQ(filter.magic_offset(buffer, 103), 13);
    Bytes near_start = filler(40, 6);
    put_text(near_start, 5, "NETWORKER");
    EXPECT_EQ(filter.magic_offset(near_start, 5), -1);
    Bytes no_blanks = filler(300, 6);
    put_text(no_blanks, 200, "NETWORKER");
    EXPECT_EQ(filter.magic_offset(no_blanks, 200), 10);
    // The walk back stops 120 bytes before the name: the header would start before that.
    Bytes many_blanks = filler(400, 6);
    put_text(many_blanks, 200, std::string(115, ' ') + "NETWORKER");
    EXPECT_EQ(filter.magic_offset(many_blanks, 315), -1);
}

// One chunk: a data record whose units are followed one by one, then a record of type 9 (a
// cut after it), then the chunk's unused room as padding; then the next chunk.
struct NetWorkerStream {
    Bytes bytes;
    std::vector<Location> expected;
};

NetWorkerStream networker_stream(const Bytes &tag, uint32_t unit_meta) {
    NetWorkerStream s;
    const uint8_t t = DUN_FILTER_TYPE_NETWORKER;
    s.bytes = filler(777, 8);
    for (int c = 0; c < 2; c++) {
        const int64_t at = static_cast<int64_t>(s.bytes.size());
        const Bytes units[] = {unit(tag, 1000, 10), unit(tag, 1000, 11), unit(tag, 500, 12)};
        const uint32_t data_length = 3 * 8 + 2500;
        const uint32_t records_length = 196 + data_length + 32 + 100;
        append(s.bytes, chunk_header(records_length + 156, records_length, 2));
        append(s.bytes, record_header(6, data_length));
        s.expected.push_back(meta(at, 196, t));
        int64_t u = at + 196;
        for (const Bytes &b : units) {
            append(s.bytes, b);
            s.expected.push_back(meta(u, unit_meta, t));
            u += static_cast<int64_t>(b.size());
        }
        append(s.bytes, record_header(9, 100));
        append(s.bytes, filler(100, 13));
        s.expected.push_back(meta(u, 132, t));
        s.expected.push_back(cut(u + 132, t));
        s.expected.push_back(meta(u + 132, 156, t));
        append(s.bytes, Bytes(156, 0xEE));
    }
    s.bytes.resize(s.bytes.size() + 300, 0x99);
    s.expected = normalised(s.expected);
    return s;
}

// The first unit of a data record is recognised only when the bytes up to the unit after it
// are in the same buffer (the search looks at the buffer the record header lies in); once
// tracked, units are followed from buffer to buffer. So the cuts below lie after the first
// unit's successor.
TEST(NetWorkerFilter, FollowsChunksRecordsAndUnitsAcrossBuffers) {
    Library library;
    for (const auto &[tag, unit_meta] : {std::pair{kTag1, 8u}, std::pair{kTag100, 12u}}) {
        const NetWorkerStream s = networker_stream(tag, unit_meta);
        EXPECT_EQ(engine_locations(s.bytes, DUN_FILTER_TYPE_UNKNOWN), s.expected) << "unit meta " << unit_meta;
        const size_t second_unit = 777 + 196 + 1008;
        for (size_t at : std::vector<size_t>{second_unit + 8, second_unit + 9, second_unit + 1008, second_unit + 1011, second_unit + 1500,
                          second_unit + 1524, second_unit + 1600, second_unit + 1700, 777u + 2876 + 10,
                          777u + 2876 + 200, 777u + 2876 + 300}) {
            EXPECT_EQ(engine_locations(s.bytes, DUN_FILTER_TYPE_UNKNOWN, {at}), s.expected)
                << "unit meta " << unit_meta << ", cut at " << at;
        }
    }
}

TEST(NetWorkerFilter, ChunkAndRecordChecks) {
    auto first = [](const Bytes &chunk, const Bytes &record, const Bytes &rest = Bytes(300, 0x90)) {
        Bytes b = chunk;
        append(b, record);
        append(b, rest);
        Direct filter(zeda_filter_networker_descriptor);
        EXPECT_EQ(filter.magic_offset(b, 13), 13);
        return filter.process(b);
    };
    // A lone record of type 9 is meta-data as a whole, with a cut at its end.
    EXPECT_EQ(first(chunk_header(396, 296, 1), record_header(9, 100)), with_pad(found(296, 396, 296), 296, 100));
    EXPECT_EQ(first(chunk_header(1000, 900, 2), record_header(0, 100)), found(296, 296));
    EXPECT_EQ(first(chunk_header(1000, 900, 2), record_header(6, 100)), found(196, 296));
    EXPECT_EQ(first(chunk_header(1000, 1001, 2), record_header(6, 100)), none());   // data above chunk size
    EXPECT_EQ(first(chunk_header(0x80001, 10, 2), record_header(6, 100)), none());
    EXPECT_EQ(first(chunk_header(1000, 900, 2), record_header(7, 100)), none());    // unknown record type
    EXPECT_EQ(first(chunk_header(1000, 900, 2), record_header(6, 0x80000)), none());
    Bytes version = chunk_header(1000, 900, 2);
    put_be32(version, 120, 5);
    EXPECT_EQ(first(version, record_header(6, 100)), none());

    // Bytes still to come: the chunk header, then the record header behind it.
    Bytes b = chunk_header(1000, 900, 2);
    append(b, record_header(6, 100));
    append(b, filler(100));
    Direct filter(zeda_filter_networker_descriptor);
    EXPECT_EQ(filter.magic_offset(b, 13), 13);
    EXPECT_EQ(filter.process(b, 0, 0, 163), partial());
    EXPECT_EQ(filter.process(b, 0, 0, 190), partial());
    EXPECT_EQ(filter.process(b), found(196, 296));
}

// ---------------------------------------------------------------------------------------
// TSM

Bytes tsm_block_header(uint32_t sequence, uint32_t payload) {
    Bytes h = filler(48, 20);
    const uint8_t magic[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
    memcpy(h.data(), magic, 8);
    put_be32(h, 12, sequence);
    put_be32(h, 16, payload);
    return h;
}

Bytes tsm_frame_header(uint32_t sequence, uint32_t payload, uint32_t id = 77, bool little = true) {
    Bytes h = filler(32, 21);
    if (little) {
        put_text(h, 0, std::string("RFES\x02\x00\x20\x00", 8));
        put_le32(h, 8, sequence);
        put_le32(h, 12, payload);
        put_le32(h, 20, id);
    } else {
        put_text(h, 0, std::string("SEFR\x00\x02\x00\x20", 8));
        put_be32(h, 8, sequence);
        put_be32(h, 12, payload);
        put_be32(h, 20, id);
    }
    return h;
}

// Object headers: one with a 2-byte length, the tag and the 9-byte trailer; one that announces
// `data` bytes of object data behind it.
Bytes tsm_named_object(uint16_t body = 10) {
    Bytes h = filler(body + 11, 22);
    put_be16(h, 0, body);
    h[2] = 0xC5;
    h[3] = 0xA5;
    const uint8_t trailer[9] = {0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
    memcpy(h.data() + body + 2, trailer, 9);
    return h;
}

Bytes tsm_data_object(uint32_t data) {
    Bytes h = filler(9, 23);
    h[0] = 0x20;
    put_be32(h, 5, data);
    return h;
}

// Lays out objects into blocks and frames: the stream's bytes and, per stream position, what
// the filter must lift.
class TsmWriter {
public:
    TsmWriter(uint32_t block_payload, std::vector<uint32_t> frame_payloads)
        : block_payload_(block_payload), frames_(std::move(frame_payloads)) {}

    // Appends object bytes, with block and frame headers wherever the layout puts them.
    void write(const Bytes &bytes, bool meta_data) {
        for (uint8_t b : bytes) {
            open_frame_if_due();
            if (meta_data) mark(static_cast<int64_t>(out_.size()), 1);
            out_.push_back(b);
            frame_left_--;
        }
    }
    // Fills the rest of the current frame with object data.
    void fill_frame() { write(filler(frame_left_, 30), false); }

    Bytes bytes() const { return out_; }
    std::vector<Location> expected() const { return normalised(marks_); }
    int64_t position() const { return static_cast<int64_t>(out_.size()); }
    uint32_t frame_left() const { return frame_left_; }

private:
    void mark(int64_t at, uint64_t length) { marks_.push_back(meta(at, length, DUN_FILTER_TYPE_TSM)); }
    void open_frame_if_due() {
        if (frame_left_ != 0) return;
        if (block_left_ == 0) {
            mark(position(), 48);
            append(out_, tsm_block_header(++block_sequence_, block_payload_));
            block_left_ = block_payload_;
        }
        const uint32_t payload = frames_[frame_index_++ % frames_.size()];
        mark(position(), 32);
        append(out_, tsm_frame_header(++frame_sequence_, payload));
        block_left_ -= 32 + payload;
        frame_left_ = payload;
    }

    uint32_t block_payload_;
    std::vector<uint32_t> frames_;
    size_t frame_index_ = 0;
    uint32_t block_sequence_ = 0;
    uint32_t frame_sequence_ = 0;
    uint32_t block_left_ = 0;
    uint32_t frame_left_ = 0;
    Bytes out_;
    std::vector<Location> marks_;
};

// Objects of both kinds, their data running across frames and blocks, one named object
// split by a frame header right after its first tag byte.
TsmWriter tsm_stream() {
    TsmWriter w(4096, {2000, 2032});
    for (int k = 0; k < 9; k++) {
        w.write(tsm_named_object(static_cast<uint16_t>(4 + k)), true);
        w.write(tsm_data_object(1000 + 777 * k), true);
        w.write(filler(1000 + 777 * k, static_cast<uint8_t>(40 + k)), false);
    }
    // Data up to three bytes before the next frame header, then a named object across it.
    w.write(tsm_named_object(12), true);
    w.write(tsm_data_object(w.frame_left() - 9 - 3), true);
    w.write(filler(w.frame_left() - 3, 60), false);
    w.write(tsm_named_object(12), true);
    w.write(tsm_data_object(5000), true);
    w.write(filler(5000, 61), false);
    return w;
}

TEST(TsmFilter, FollowsBlocksFramesAndObjectsAcrossBuffers) {
    Library library;
    const TsmWriter w = tsm_stream();
    const Bytes stream = w.bytes();
    const std::vector<Location> expected = w.expected();
    EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN), expected);
    // Cuts inside and next to block, frame and object headers.
    for (const Location &l : expected) {
        for (int64_t delta : {-1, 0, 1, 5, 40}) {
            const int64_t at = l.offset + delta;
            if (at <= 100 || at >= static_cast<int64_t>(stream.size())) continue;
            EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN, {static_cast<size_t>(at)}), expected)
                << "cut at " << at;
        }
    }
}

TEST(TsmFilter, TagSplitByAFrameHeaderCountsTheGap) {
    // The block and its first frame, a named object found by the scan, a data object that
    // ends three bytes before the second frame, and a named object across that frame header.
    TsmWriter w(4096, {2000, 2032});
    w.write(tsm_named_object(12), true);
    w.write(tsm_data_object(2000 - 23 - 9 - 3), true);
    w.write(filler(2000 - 23 - 9 - 3, 50), false);
    const int64_t split = w.position();
    w.write(tsm_named_object(12), true);
    w.write(tsm_data_object(100), true);
    w.write(filler(100, 51), false);
    const Bytes stream = w.bytes();

    Direct filter(zeda_filter_tsm_descriptor);
    EXPECT_EQ(filter.process(stream, 0, 0), found(48, 48));
    EXPECT_EQ(filter.process(stream, 48, 48), found(32, 80));   // the scan finds the first object
    EXPECT_EQ(filter.process(stream, 80, 80), found(23, 103));
    EXPECT_EQ(filter.process(stream, 103, 103), found(9, split));
    EXPECT_EQ(stream[split + 2], 0xC5);
    EXPECT_EQ(stream[split + 3], 'R');   // the frame header between the tag's two bytes
    EXPECT_EQ(filter.process(stream, split, split), found(23 + 32, split + 23 + 32));
    EXPECT_EQ(filter.process(stream, split + 55, split + 55), found(9, split + 55 + 9 + 100));
}

TEST(TsmFilter, EmptyFrameTakesTheRoomLeftInTheBlock) {
    Bytes stream = tsm_block_header(1, 4096);
    append(stream, tsm_frame_header(1, 1000, 77, false));
    append(stream, filler(1000));
    append(stream, tsm_frame_header(2, 0, 77, false));
    append(stream, filler(4096 - 1000 - 64));
    append(stream, tsm_block_header(2, 4096));
    Direct filter(zeda_filter_tsm_descriptor);
    EXPECT_EQ(filter.process(stream, 0, 0), found(48, 48));
    EXPECT_EQ(filter.process(stream, 48, 48), found(32, 48 + 32 + 1000));
    EXPECT_EQ(filter.process(stream, 1080, 1080), found(4096 - 1000 - 32, 4144));
    EXPECT_EQ(filter.process(stream, 4144, 4144), found(48, 4192));
}

TEST(TsmFilter, RejectionsResetToABlockHeader) {
    CapturedLog log;
    Direct filter(zeda_filter_tsm_descriptor, log.get());
    const Bytes first = tsm_block_header(7, 4096);
    EXPECT_EQ(filter.process(first), found(48, 48));
    EXPECT_EQ(filter.process(tsm_frame_header(1, 4064), 48), found(32, 48 + 32 + 4064));
    // The next block's sequence jumps by 3.
    EXPECT_EQ(filter.process(tsm_block_header(10, 4096), 4144), none());
    EXPECT_EQ(log.level_of("Suspected TSM header failed confirmation. No data was lost. Dedupe performance may be "
                           "impacted."),
              LOG_LEVEL_DEBUG);
    // Expecting a block again; a jump of 2 is accepted after a fresh start.
    EXPECT_EQ(filter.process(tsm_block_header(10, 4096), 0), found(48, 48));
    EXPECT_EQ(filter.process(tsm_frame_header(1, 4064), 48), found(32, 4144));
    EXPECT_EQ(filter.process(tsm_block_header(12, 4096), 4144), found(48, 4192));

    Bytes frame_then_more = tsm_frame_header(1, 100);
    append(frame_then_more, filler(100));
    const std::vector<HeaderCase> cases = {
        {"block payload above 0x40000", tsm_block_header(1, 0x40001), none()},
        {"47 bytes of a block header", first, partial(), 0, 47},
        {"a frame where a block is expected", frame_then_more, none()},
    };
    expect_cases(zeda_filter_tsm_descriptor, cases);

    // A frame header whose identifier changes, or whose payload is too large.
    Direct frames(zeda_filter_tsm_descriptor);
    EXPECT_EQ(frames.process(first), found(48, 48));
    EXPECT_EQ(frames.process(tsm_frame_header(1, 100), 48), found(32, 180));
    EXPECT_EQ(frames.process(tsm_frame_header(2, 100, 78), 180), none());
    EXPECT_EQ(frames.process(first), found(48, 48));
    EXPECT_EQ(frames.process(tsm_frame_header(1, 0x3FFD1), 48), none());
    EXPECT_EQ(frames.process(first), found(48, 48));
    EXPECT_EQ(frames.process(tsm_frame_header(1, 100), 48, 0, 31), partial());
}

}  // namespace
}  // namespace zeda_filter_test
