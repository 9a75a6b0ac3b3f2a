// The BLOB parser, driven as the store stream drives it: buffers of new bytes with the
// unconsumed tail of the last one in front. Without filtering and with the test filter: the
// cuts do not depend on the buffer sizes, the blocklets and meta-data records rebuild the
// stream exactly, and the edge cases of packing, holding back and bad filter reports.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/test_filter.h"
#include "tests/lib_trelmoor_c/blocklets_test_util.h"
#include "tests/support/digest.h"
#include "tests/support/sample_data.h"

namespace filter_test {
namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Error;
using kestran::test::md5_digest;

// Feeds byte buffers to the BLOB parser and checks the blocklets it cuts, their digests and flags,
// and whether they lead back to the input. A Parsing holds one parser with its settings and parse
// function: set the offset, parse a buffer, take the blocklets, ask finish how much was consumed,
// and carry the rest into the next buffer. stream repeats that cycle over a whole input, and
// rebuild undoes it from the pieces. Tests with filtering set up a Framework holding the null
// filter before they create a Parsing, and describe regions of meta data with Header values.
constexpr uint8_t kAutoDetect = DUN_FILTER_TYPE_UNKNOWN;
constexpr uint8_t kUnfiltered = DUN_FILTER_TYPE_NONE;

// One parsed blocklet as the caller saw it, its bytes copied.
struct Piece {
    uint32_t flags;
    // length counts the returned bytes; for meta data, input counts just the region bytes not sent
    // before, without the record's own 19. unfiltered adds up to the stream's length, so a filler
    // blocklet can have length 0 and unfiltered 5000.
    uint64_t length, input, unfiltered;
    uint32_t pattern;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> digest;
    bool meta() const { return (flags & DUN_PARSED_BLOCKLET_META_DATA) != 0; }
    bool operator==(const Piece &) const = default;
};

struct ParserDeleter {
    void operator()(dun_blob_parser_t *p) const { dun_blob_parser_destroy(p); }
};
using BlobParser = std::unique_ptr<dun_blob_parser_t, ParserDeleter>;

// A BLOB parser over the store's default parse function (or the one given).
class Parsing {
public:
    // With no parse function given, one is made from the settings and owned here; one passed in
    // stays the caller's and must outlive this object. matcher is borrowed in the same way.
    explicit Parsing(uint8_t filter_type, log_t *log = nullptr, blocklet_parser_t *parse_function = nullptr,
                     const dun_pattern_blocklet_matcher_t *matcher = nullptr)
        : settings_(dun_settings_create()),
          function_(parse_function != nullptr ? parse_function : dun_settings_create_parser(settings_)),
          owns_function_(parse_function == nullptr) {
        dun_blob_parser_t *bp = nullptr;
        Error error(dun_blob_parser_create(settings_, function_, matcher, 1, log, filter_type, nullptr, &bp));
        EXPECT_FALSE(error) << error.text();
        parser_.reset(bp);
    }
    // The parser goes first, by hand: left to the member's own destructor it would go after the
    // body, when the parse function and settings it was created with are already destroyed.
    ~Parsing() {
        parser_.reset();
        if (owns_function_) blocklet_parser_destroy(function_);
        dun_settings_destroy(settings_);
    }
    dun_blob_parser_t *get() const { return parser_.get(); }
    void reset() { parser_.reset(); }

    // Every blocklet of one parse.
    std::vector<Piece> parse(const uint8_t *buffer, uint64_t carried, uint64_t fresh, bool final) {
        // buffer holds the carried bytes first and the fresh ones right after them; final says
        // that no more follow.
        Error error(dun_blob_parser_parse(get(), buffer, carried, fresh, final));
        EXPECT_FALSE(error) << error.text();
        return take();
    }

    // Drains the parser until next reports no more, copying the bytes and digest of each blocklet
    // so the pieces stay usable after later parses.
    std::vector<Piece> take() {
        std::vector<Piece> pieces;
        dun_parsed_blocklet_t b;
        while (dun_blob_parser_next(get(), &b)) {
            const auto *data = static_cast<const uint8_t *>(b.data);
            pieces.push_back({b.flags, b.length, b.input_length, b.unfiltered_length, b.pattern,
                              std::vector<uint8_t>(data, data + b.length),
                              std::vector<uint8_t>(b.hash.digest, b.hash.digest + b.hash.width)});
        }
        return pieces;
    }

    // The whole stream in buffers of `fresh_size` new bytes, each after the unconsumed tail
    // of the one before.
    std::vector<Piece> stream(const std::vector<uint8_t> &bytes, uint64_t fresh_size) {
        std::vector<Piece> pieces;
        std::vector<uint8_t> carry;
        uint64_t position = 0;
        for (;;) {
            const uint64_t fresh = std::min<uint64_t>(fresh_size, bytes.size() - position);
            const bool final = position + fresh == bytes.size();
            std::vector<uint8_t> buffer = carry;
            buffer.insert(buffer.end(), bytes.begin() + position, bytes.begin() + position + fresh);
            // The offset is that of the first fresh byte, not of the buffer, which starts
            // carry.size() bytes earlier.
            dun_blob_parser_set_offset(get(), position);
            std::vector<Piece> got = parse(buffer.data(), carry.size(), fresh, final);
            pieces.insert(pieces.end(), got.begin(), got.end());
            // Asked for after all blocklets are taken. The count starts at the buffer's first
            // byte, carried ones included, so whatever lies behind it is the next carry.
            const uint64_t consumed = dun_blob_parser_finish(get());
            carry.assign(buffer.begin() + consumed, buffer.end());
            position += fresh;
            if (final) {
                EXPECT_TRUE(carry.empty());
                return pieces;
            }
        }
    }

private:
    // Declaration order is construction order: settings_ must exist before function_ can be made
    // from it.
    dun_settings_t *settings_;
    blocklet_parser_t *function_;
    bool owns_function_;
    BlobParser parser_;
};

// Leaves out the meta data records, which may differ with the buffer sizes because a region can be
// sent again in a later buffer.
std::vector<Piece> data_pieces(const std::vector<Piece> &pieces) {
    std::vector<Piece> out;
    for (const Piece &p : pieces)
        if (!p.meta()) out.push_back(p);
    return out;
}

// What a retrieve does with the blocklets: the data blocklets' bytes in order, the meta data
// put back in place.
std::vector<uint8_t> rebuild(const std::vector<Piece> &pieces, uint64_t length) {
    dun_meta_data_array_t *records = dun_meta_data_array_create();
    std::vector<uint8_t> out;
    for (const Piece &p : pieces) {
        if (p.meta()) {
            EXPECT_TRUE(dun_meta_data_array_validate(p.bytes.data(), p.bytes.size()));
            Error error(dun_meta_data_array_deserialise(records, p.bytes.data(), p.bytes.size()));
            EXPECT_FALSE(error);
        } else {
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        }
    }
    // Until here the data lies packed at the front. Growing to the full length gives insert the
    // room to move it apart and put the meta data in between: 100000 data bytes and a 200-byte
    // region end up as 100200.
    out.resize(length);
    Error error(dun_meta_data_array_insert(records, 0, out.data(), 0, length));
    EXPECT_FALSE(error) << error.text();
    dun_meta_data_array_destroy(records);
    return out;
}

uint64_t unfiltered_sum(const std::vector<Piece> &pieces) {
    uint64_t sum = 0;
    for (const Piece &p : pieces) sum += p.unfiltered;
    return sum;
}

// Database-like pages with headers of the test filter between them: headers that lead on to
// the next, boundaries, padding, runs of headers, and with `long_region` one region too long
// for a blocklet. (Where a held-back blocklet would carry more than 2L - 19 bytes with its
// meta data, it is accepted at the buffer's end instead: such a region makes the cut there
// depend on where the buffer ended.)
std::vector<uint8_t> filtered_stream(bool long_region) {
    const std::vector<uint8_t> pages = kestran::test::sample_pages(1 << 20);
    std::vector<uint8_t> out;
    uint64_t taken = 0;
    for (uint32_t k = 0; k < 40; k++) {
        Header header;
        header.h = 32 + (k * 37) % 300;
        header.d = 2000 + (k * 7919) % 30000;
        if (k % 3 == 0) header.flags |= kBoundary;
        if (k % 5 == 0) {
            header.flags |= kPad;
            // Counted from the header's start. For k = 10 the header has 102 bytes and 21190 of
            // data, so the marker sits at 21292 and covers 1 + 3 = 4 bytes, the same number
            // appended as 0xEE below.
            header.marker_offset = header.h + header.d;
            header.marker_length = 1 + k % 7;
            header.extra = header.marker_length;
        }
        // Longer than three blocklets of 32768 bytes, so no single record can hold it.
        if (k == 17 && long_region) header.h = 100000;
        if (k % 11 == 4) header.d = 0;
        header.fill = static_cast<uint8_t>(k);
        append(out, header);
        out.insert(out.end(), pages.begin() + taken, pages.begin() + taken + header.d);
        taken += header.d;
        out.resize(out.size() + header.extra, 0xEE);
    }
    out.insert(out.end(), pages.begin() + taken, pages.begin() + taken + 50000);
    return out;
}

TEST(BlobParser, UnfilteredBufferHoldsBackItsLastBlocklet) {
    Parsing parsing(kUnfiltered);
    const std::vector<uint8_t> data = kestran::test::sample_random(100 * 1024, 31);
    std::vector<Piece> first = parsing.parse(data.data(), 0, data.size(), false);
    // Without final the last blocklet stays back, since bytes still to come could move its end.
    // finish therefore reports the sum of the returned lengths, short of the buffer's size.
    const uint64_t consumed = dun_blob_parser_finish(parsing.get());
    ASSERT_GE(first.size(), 2u);
    uint64_t sum = 0;
    for (const Piece &p : first) {
        EXPECT_EQ(p.flags, DUN_PARSED_BLOCKLET_SKIPPED_FILTER);
        EXPECT_EQ(p.unfiltered, p.length);
        EXPECT_EQ(p.digest, md5_digest(p.bytes.data(), p.bytes.size()));
        sum += p.length;
    }
    EXPECT_EQ(consumed, sum);
    EXPECT_LT(consumed, data.size());

    Parsing whole(kUnfiltered);
    const std::vector<Piece> all = whole.parse(data.data(), 0, data.size(), true);
    EXPECT_EQ(dun_blob_parser_finish(whole.get()), data.size());
    ASSERT_EQ(all.size(), first.size() + 1);   // the held-back one is returned in a final buffer
    // The blocklets of the first parse have to be the same ones, byte for byte, that the final
    // parse starts with.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_EQ(dun_blob_parser_get_end(whole.get()), data.size());
    EXPECT_EQ(dun_blob_parser_get_filter_type(whole.get()), kUnfiltered);
}

TEST(BlobParser, CutsDoNotDependOnBufferSizes) {
    const std::vector<uint8_t> plain = kestran::test::sample_pages(3 << 20, 12);
    const std::vector<uint8_t> filtered = filtered_stream(false);
    for (const auto &[type, bytes] : {std::pair{kUnfiltered, &plain}, std::pair{kAutoDetect, &filtered}}) {
        Framework framework({null_filter()});
        Parsing reference(type);
        // One buffer for the whole stream gives the cuts that every split must reproduce; only
        // data blocklets are compared.
        const std::vector<Piece> expected = data_pieces(reference.stream(*bytes, bytes->size()));
        ASSERT_GT(expected.size(), 30u);
        // No size here is a multiple of 32768, so the buffer ends keep falling at new places among
        // the blocklets.
        for (const uint64_t fresh : {uint64_t{40000}, uint64_t{65536 + 17}, uint64_t{100000}, uint64_t{333333}}) {
            Parsing parsing(type);
            const std::vector<Piece> pieces = parsing.stream(*bytes, fresh);
            EXPECT_TRUE(data_pieces(pieces) == expected) << int(type) << " in buffers of " << fresh;
            EXPECT_EQ(rebuild(pieces, bytes->size()), *bytes) << int(type) << " in buffers of " << fresh;
            EXPECT_EQ(unfiltered_sum(pieces), bytes->size()) << int(type) << " in buffers of " << fresh;
        }
    }
}

TEST(BlobParser, FilteredBlockletsAndRecordsRebuildTheStream) {
    Framework framework({null_filter()});
    // The long region lets a cut depend on where a buffer ends, so this test compares no cuts but
    // checks digests, sums and the rebuilt stream.
    const std::vector<uint8_t> stream = filtered_stream(true);
    for (const uint64_t fresh : {uint64_t{40000}, uint64_t{150000}, uint64_t{333333}}) {
        Parsing parsing(kAutoDetect);
        const std::vector<Piece> pieces = parsing.stream(stream, fresh);
        EXPECT_EQ(dun_blob_parser_get_filter_type(parsing.get()), DUN_FILTER_TYPE_NULL);
        uint64_t meta = 0;
        uint64_t fresh_meta = 0;
        uint64_t data = 0;
        for (const Piece &p : pieces) {
            EXPECT_EQ(p.digest, md5_digest(p.bytes.data(), p.bytes.size()));
            if (p.meta()) {
                meta++;
                fresh_meta += p.input;
                EXPECT_LE(p.length, 32768u);
            } else {
                EXPECT_GE(p.unfiltered, p.length);
                data += p.length;
            }
        }
        EXPECT_GT(meta, 4u);
        // The meta data counted once, however often a region was sent again.
        EXPECT_EQ(fresh_meta + data, stream.size()) << fresh;
        EXPECT_EQ(unfiltered_sum(pieces), stream.size()) << fresh;
        EXPECT_EQ(rebuild(pieces, stream.size()), stream) << fresh;
    }
}

TEST(BlobParser, LongRegionIsSplitIntoBlockletSizedRecords) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream;
    append(stream, Header{.h = 100000, .d = 5000});
    const std::vector<uint8_t> tail = kestran::test::sample_random(5000, 2);
    stream.insert(stream.end(), tail.begin(), tail.end());
    Parsing parsing(kAutoDetect);
    const std::vector<Piece> pieces = parsing.parse(stream.data(), 0, stream.size(), true);
    std::vector<uint64_t> lengths, inputs;
    for (const Piece &p : pieces) {
        if (!p.meta()) continue;
        lengths.push_back(p.length);
        inputs.push_back(p.input);
    }
    // Each record adds 19 bytes to its part of the region, so a full one carries 32768 - 19 =
    // 32749. Three of them take 98247 of the 100000 bytes, and 1753 are left for the fourth.
    EXPECT_EQ(lengths, (std::vector<uint64_t>{32768, 32768, 32768, 1753 + 19}));
    EXPECT_EQ(inputs, (std::vector<uint64_t>{32749, 32749, 32749, 1753}));
    EXPECT_EQ(rebuild(pieces, stream.size()), stream);
}

TEST(BlobParser, AllMetaDataGivesAFillerBlocklet) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream;
    append(stream, Header{.h = 5000});
    Parsing parsing(kAutoDetect);
    const std::vector<Piece> pieces = parsing.parse(stream.data(), 0, stream.size(), true);
    // The region's record, then an empty blocklet marked as pattern 0 that accounts for the 5000
    // stream bytes, as there is no data to do so. Its digest is the MD5 of no bytes.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(pieces[0].meta());
    EXPECT_EQ(pieces[1].flags, DUN_PARSED_BLOCKLET_PATTERN);
    EXPECT_EQ(pieces[1].length, 0u);
    EXPECT_EQ(pieces[1].unfiltered, 5000u);
    EXPECT_EQ(pieces[1].pattern, 0u);
    EXPECT_EQ(pieces[1].digest, md5_digest(nullptr, 0));
    EXPECT_EQ(dun_blob_parser_finish(parsing.get()), 5000u);
}

TEST(BlobParser, PartialHeaderCutsTheBufferAndIsReadWholeNextTime) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = kestran::test::sample_random(80000, 3);
    append(stream, Header{.h = 200, .d = 1000});   // starts 100 bytes before the first buffer's end
    stream.resize(stream.size() + 20000, 0x31);
    // The header starts at 80000 and is 200 bytes long, so this buffer ends in its middle.
    const uint64_t first_end = 80100;
    Parsing parsing(kAutoDetect);
    const std::vector<Piece> first = parsing.parse(stream.data(), 0, first_end, false);
    const uint64_t consumed = dun_blob_parser_finish(parsing.get());
    // Nothing from the header's start on may be consumed yet, or the next buffer could not show
    // the header whole.
    EXPECT_LE(consumed, 80000u);
    uint64_t returned = 0;
    for (const Piece &p : first) {
        EXPECT_FALSE(p.meta());
        returned += p.unfiltered;
    }
    EXPECT_EQ(returned, consumed);

    // Starts with the unconsumed tail, 80100 - consumed bytes of it, which brings the header's
    // first half in again along with its second.
    std::vector<uint8_t> second(stream.begin() + consumed, stream.end());
    dun_blob_parser_set_offset(parsing.get(), first_end);
    std::vector<Piece> pieces = parsing.parse(second.data(), first_end - consumed, stream.size() - first_end, true);
    ASSERT_FALSE(pieces.empty());
    ASSERT_TRUE(pieces[0].meta());
    dun_meta_data_t record;
    ASSERT_TRUE(dun_meta_data_parse(&record, pieces[0].bytes.data(), pieces[0].bytes.size()));
    EXPECT_EQ(record.offset, 80000u);
    EXPECT_EQ(record.length, 200u);
    pieces.insert(pieces.begin(), first.begin(), first.end());
    EXPECT_EQ(rebuild(pieces, stream.size()), stream);
}

TEST(BlobParser, ForcedBoundariesHonourTheMinimumDistance) {
    Framework framework({null_filter()});
    // Without a boundary the step parser cuts at the maximum.
    blocklets_test::Parser step = blocklets_test::step(8192, 32768, 32768);
    struct Case {
        uint32_t data_before_boundary;
        std::vector<uint64_t> cuts;
    };
    // The first boundary comes after 1000 bytes, less than the 8192 minimum, and is passed over:
    // 32768, then 60000 - 32768 = 27232. The second comes at 20000 and is used; the 40000 bytes
    // left give 32768 and 7232.
    for (const Case &c : {Case{1000, {32768, 27232}}, Case{20000, {20000, 32768, 7232}}}) {
        std::vector<uint8_t> stream;
        append(stream, Header{.d = c.data_before_boundary, .flags = kBoundary});
        // 32 header bytes and 60000 bytes of data; the header is meta data and so is missing from
        // the cut lengths.
        stream.resize(32 + 60000, 0x44);
        Parsing parsing(kAutoDetect, nullptr, step.get());
        std::vector<uint64_t> cuts;
        for (const Piece &p : data_pieces(parsing.parse(stream.data(), 0, stream.size(), true))) cuts.push_back(p.length);
        EXPECT_EQ(cuts, c.cuts) << c.data_before_boundary;
    }
}

TEST(BlobParser, BadFilterReportsAreLoggedAndDropped) {
    Framework framework({null_filter()});
    struct Case {
        Header header;
        const char *reason;
    };
    // The first marker, bytes 10 to 14, lies inside the 64-byte header; the second points into the
    // data but covers nothing.
    const Case cases[] = {
        {Header{.h = 64, .d = 3000, .flags = kPad, .marker_offset = 10, .marker_length = 5}, "Metadata overlaps."},
        {Header{.h = 64, .d = 3000, .flags = kPad, .marker_offset = 1000, .marker_length = 0},
         "Zero length metadata block found."},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> stream = kestran::test::sample_random(5000, 6);
        append(stream, c.header);
        const std::vector<uint8_t> more = kestran::test::sample_random(40000, 7);
        stream.insert(stream.end(), more.begin(), more.end());
        CapturedLog log;
        Parsing parsing(kAutoDetect, log.get());
        const std::vector<Piece> pieces = parsing.parse(stream.data(), 0, stream.size(), true);
        EXPECT_EQ(log.count(std::string("The null filter returned bad metadata. No data loss occurred. ") + c.reason), 1u)
            << c.reason;
        EXPECT_EQ(log.level_of(std::string("The null filter returned bad metadata. No data loss occurred. ") + c.reason),
                  LOG_LEVEL_DEBUG);
        // Dropping the report must lose no bytes: whatever it named still has to come back.
        EXPECT_EQ(rebuild(pieces, stream.size()), stream) << c.reason;
    }
}

TEST(BlobParser, JumpingElsewhereResetsTheFilter) {
    Framework framework({null_filter()});
    std::vector<uint8_t> stream = kestran::test::sample_random(80000, 8);
    append(stream, Header{.h = 200});
    CapturedLog log;
    Parsing parsing(kAutoDetect, log.get());
    parsing.parse(stream.data(), 0, 80100, false);   // ends inside the header
    dun_blob_parser_finish(parsing.get());
    // Elsewhere in the BLOB: unrelated bytes, nothing carried over. Followed on, the filter
    // would read them as the rest of the header.
    const std::vector<uint8_t> elsewhere = kestran::test::sample_random(30000, 9);
    // A buffer that followed on would start at 80100; 1 << 30 tells the parser that the stream
    // jumped, and no state of the half-read header may survive.
    dun_blob_parser_set_offset(parsing.get(), 1 << 30);
    const std::vector<Piece> pieces = parsing.parse(elsewhere.data(), 0, elsewhere.size(), true);
    EXPECT_TRUE(data_pieces(pieces).size() == pieces.size());
    EXPECT_EQ(log.count("The null filter returned bad metadata. No data loss occurred. Metadata offset is negative."), 0u);
    EXPECT_EQ(dun_blob_parser_get_offset(parsing.get()), (uint64_t{1} << 30) + elsewhere.size());
}

TEST(BlobParser, PatternBlockletsAreMarked) {
    blocklets_test::Parser step = blocklets_test::step(8192, 8192, 32768);
    dun_pattern_blocklet_matcher_t *matcher = dun_pattern_blocklet_matcher_create(8192, SG_MD5);
    {
        // The inner scope ends the parser before the matcher it borrows is destroyed below.
        Parsing parsing(kUnfiltered, nullptr, step.get(), matcher);
        std::vector<uint8_t> data(3 * 8192, 0);
        std::fill(data.begin() + 8192, data.begin() + 16384, 0x7F);
        // Byte 20000 lies in the third blocklet, 16384 to 24575, and breaks its run of zeros, so
        // that one must come back unmarked.
        data[20000] = 1;
        const std::vector<Piece> pieces = parsing.parse(data.data(), 0, data.size(), true);
        ASSERT_EQ(pieces.size(), 3u);
        EXPECT_EQ(pieces[0].pattern, 0u);
        EXPECT_EQ(pieces[0].flags, DUN_PARSED_BLOCKLET_SKIPPED_FILTER | DUN_PARSED_BLOCKLET_PATTERN);
        // The pattern is the repeated byte in four places, 0x7F giving 0x7F7F7F7F.
        EXPECT_EQ(pieces[1].pattern, 0x7F7F7F7Fu);
        EXPECT_EQ(pieces[2].flags, DUN_PARSED_BLOCKLET_SKIPPED_FILTER);
    }
    dun_pattern_blocklet_matcher_destroy(matcher);
}

TEST(BlobParser, BufferLengths) {
    dun_settings_t *settings = dun_settings_create();
    uint64_t first = 0, second = 0;
    dun_blob_parser_buffer_lengths(settings, &first, &second);
    // 98304 - 38 = 98266 and 65536 - 38 = 65498 bytes with the default settings.
    EXPECT_EQ(first, 3 * 32768u - 38);
    EXPECT_EQ(second, 2 * 32768u - 38);
    dun_settings_destroy(settings);
}

// The filtered buffer is given up before a larger one is asked for; when that fails the parse
// reports it and destroy must not free the old buffer again.
TEST(BlobParser, FailedFilteredBufferThenDestroy) {
    Framework framework({null_filter()});
    Parsing parsing(kAutoDetect);
    std::vector<uint8_t> small;
    append(small, Header{.h = 100});
    small.resize(20000, 0x10);
    // This parse leaves the parser with a filtered buffer made for 20000 bytes of input, the one
    // the larger parse has to give up.
    parsing.parse(small.data(), 0, small.size(), true);
    dun_blob_parser_finish(parsing.get());

    std::vector<uint8_t> large;
    append(large, Header{.h = 100});
    large.resize(4 << 20, 0x20);
    mem_bank_t *bank = trm_mem_current_bank();
    // 256 KiB above what is in use now: room for small requests, far too little for a buffer for 4
    // MiB of input.
    mem_thin_set_limit(trm_mem_bank_in_use(bank) + (256 << 10));
    Error error(dun_blob_parser_parse(parsing.get(), large.data(), 0, large.size(), true));
    // Lifted before any check so that the reporting below and later tests can allocate again.
    mem_thin_set_limit(~uint64_t{0});
    EXPECT_EQ(error.code(), DUN_ERROR_OUT_OF_MEMORY);
    EXPECT_TRUE(error.has("Internal reference #352048DF.")) << error.text();
    EXPECT_TRUE(error.has("Out of memory."));
    parsing.reset();
}

}  // namespace
}  // namespace filter_test
