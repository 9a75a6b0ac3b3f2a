// Meta-data records and the meta-data array: the record's bytes, parse refusals, blocklet
// validation and deserialisation, strip and insert, and records read back that cannot be
// trusted.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace {

using dunmere_test::Error;

// The code checks meta-data records as bytes and the array that collects them. A record carries an
// offset and its data, and a blocklet is simply serialised records one after another. The helpers
// build such records, blocklets and arrays; the tests then parse or validate them, load them into
// an array, and use the array to take meta-data out of a stream or put it back. Records are
// expected in rising offset order without overlap, and several tests break that rule on purpose.
struct MetaArrayDeleter {
    void operator()(dun_meta_data_array_t *a) const { dun_meta_data_array_destroy(a); }
};
using MetaArray = std::unique_ptr<dun_meta_data_array_t, MetaArrayDeleter>;
MetaArray new_meta_array() { return MetaArray(dun_meta_data_array_create()); }

// Gives the header followed directly by the data, in a buffer of exactly that size: three data
// bytes make 19 + 3 = 22 bytes.
std::vector<uint8_t> serialised(uint8_t type, uint8_t format, uint8_t repeat, uint64_t offset,
                                const std::vector<uint8_t> &data) {
    dun_meta_data_t r;
    dun_meta_data_initialise(&r, type, format, repeat, offset, data.data(), data.size());
    std::vector<uint8_t> out(DUN_META_DATA_HEADER_BYTES + data.size());
    dun_meta_data_serialise(&r, out.data(), out.size());
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The record is a local variable that is gone on return, so the array has to keep the record's
// fields itself. Nothing here checks the order of offsets, which lets tests build arrays that are
// out of order.
void add(dun_meta_data_array_t *array, uint64_t offset, const uint8_t *data, uint64_t length) {
    dun_meta_data_t r;
    dun_meta_data_initialise(&r, 10, 1, 0, offset, data, length);
    dun_meta_data_array_add(array, &r);
}

TEST(MetaData, RecordBytes) {
    // A tar region of three bytes at BLOB offset 0x0102030405060708, not a repeat.
    const std::vector<uint8_t> expected = {0xE9, 0x1A, 0x39, 0x91, 0x0A, 0x01, 0x00, 0x08, 0x07, 0x06, 0x05,
                                           0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 'a',  'b',  'c'};
    // The offset is written low byte first, so 0x08 leads and 0x01 ends it. The length 3 follows
    // in four bytes, again low byte first.
    const std::vector<uint8_t> bytes = serialised(10, 1, 0, 0x0102030405060708, {'a', 'b', 'c'});
    EXPECT_EQ(bytes, expected);
    dun_meta_data_t r;
    ASSERT_TRUE(dun_meta_data_parse(&r, bytes.data(), bytes.size()));
    EXPECT_EQ(r.offset, 0x0102030405060708u);
    EXPECT_EQ(r.length, 3u);
    // Parsing copies no data: the record points into the given buffer, 19 bytes in, so the buffer
    // must outlive the record.
    EXPECT_EQ(r.data, bytes.data() + 19);
    EXPECT_EQ(r.type, 10);
    EXPECT_EQ(r.meta_format, 1);
    std::vector<uint8_t> repeated = bytes;
    repeated[6] = 5;   // any non-zero repeat byte reads as 1
    ASSERT_TRUE(dun_meta_data_parse(&r, repeated.data(), repeated.size()));
    EXPECT_EQ(r.repeat, 1);
}

TEST(MetaData, ParseRefusals) {
    const std::vector<uint8_t> bytes = serialised(10, 1, 0, 7, {1, 2, 3, 4});
    dun_meta_data_t r;
    // The header takes 19 bytes, so 18 cannot hold one and nothing may be read from it.
    EXPECT_FALSE(dun_meta_data_parse(&r, bytes.data(), 18));
    // The whole record is 19 + 4 = 23 bytes. With 22 given the header is complete, but its length
    // of 4 reaches beyond the end.
    EXPECT_FALSE(dun_meta_data_parse(&r, bytes.data(), bytes.size() - 1));   // length one past the end
    std::vector<uint8_t> bad = bytes;
    bad[0] = 0xE8;
    EXPECT_FALSE(dun_meta_data_parse(&r, bad.data(), bad.size()));
    // The untouched bytes still parse, so the refusals above come from the changes alone.
    EXPECT_TRUE(dun_meta_data_parse(&r, bytes.data(), bytes.size()));
}

TEST(MetaDataArray, ValidatesAndDeserialisesBlocklets) {
    const std::vector<uint8_t> first = serialised(10, 1, 0, 100, {1, 2});
    const std::vector<uint8_t> second = serialised(10, 1, 0, 50, {3, 4, 5});
    // The same record twice is valid: an equal offset is accepted, and only a falling one is
    // refused.
    EXPECT_TRUE(dun_meta_data_array_validate(concat({first, first}).data(), 2 * first.size()));
    // One byte left after a whole record is too short for another header, so the blocklet as a
    // whole is invalid.
    std::vector<uint8_t> trailing = concat({first, {0}});
    EXPECT_FALSE(dun_meta_data_array_validate(trailing.data(), trailing.size()));
    // Offset 100 is followed by offset 50. Each record is sound alone; only their order is wrong.
    const std::vector<uint8_t> backwards = concat({first, second});
    EXPECT_FALSE(dun_meta_data_array_validate(backwards.data(), backwards.size()));

    // Deserialising accepts it: the second record replaces the first.
    MetaArray array = new_meta_array();
    Error error(dun_meta_data_array_deserialise(array.get(), backwards.data(), backwards.size()));
    ASSERT_FALSE(error);
    ASSERT_EQ(dun_meta_data_array_count(array.get()), 1u);
    EXPECT_EQ(dun_meta_data_array_get(array.get(), 0)->offset, 50u);
    // Only the second record's three data bytes are counted as used; the two bytes of the replaced
    // record were given back.
    EXPECT_EQ(array->used, 3u);

    // Deserialising adds to what the array holds. The record at 50 is still there, the one at 100
    // is added, and then the stray byte fails, which gives the count of 2 below.
    error = dun_meta_data_array_deserialise(array.get(), trailing.data(), trailing.size());
    EXPECT_EQ(error.code(), 6);
    EXPECT_EQ(error.entries().back(), "Failed to deserialise metadata blocklet.");
    EXPECT_EQ(dun_meta_data_array_count(array.get()), 2u);   // the record before the bad byte stays
}

TEST(MetaDataArray, StripAndInsertAreInverse) {
    std::vector<uint8_t> source(1000);
    // The values are bytes and wrap after 255, so position i holds i modulo 256.
    std::iota(source.begin(), source.end(), 0);
    MetaArray array = new_meta_array();
    add(array.get(), 0, source.data(), 10);
    add(array.get(), 500, source.data() + 500, 20);
    std::vector<uint8_t> stripped(1000);
    uint64_t length = 0;
    // The records cover [0, 10) and [500, 520), so 30 of the 1000 bytes are taken out and 970
    // remain, packed at the front of the output.
    dun_meta_data_array_strip(array.get(), source.data(), 0, 1000, stripped.data(), stripped.size(), &length);
    ASSERT_EQ(length, 970u);
    std::vector<uint8_t> expected(source.begin() + 10, source.begin() + 500);
    expected.insert(expected.end(), source.begin() + 520, source.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stripped.begin()));

    // The insert works in place: the 970 bytes lie at the front of a buffer with room for all 1000
    // and are moved apart to make space for the records.
    Error error(dun_meta_data_array_insert(array.get(), 0, stripped.data(), 0, 1000));
    ASSERT_FALSE(error);
    EXPECT_EQ(stripped, source);
}

TEST(MetaDataArray, InsertsOnlyTheOverlappingParts) {
    // Records [90, 110) and [150, 170) over the range [100, 160).
    std::vector<uint8_t> blob(300);
    std::iota(blob.begin(), blob.end(), 0);
    MetaArray array = new_meta_array();
    add(array.get(), 20, blob.data() + 20, 5);   // before the range
    add(array.get(), 90, blob.data() + 90, 20);
    add(array.get(), 150, blob.data() + 150, 20);
    // The outputs start at 9, a value none of the results has, so one left unwritten would show.
    uint64_t first = 9, count = 9, bytes = 9;
    // The record at 20 ends before the range, so the first overlapping one is number 1. Of the
    // other two, [100, 110) and [150, 160) lie inside, which is 10 + 10 = 20 bytes.
    dun_meta_data_array_overlap(array.get(), 0, 100, 60, &first, &count, &bytes);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(dun_meta_data_array_overlap_length(array.get(), 100, 60), 20u);
    // The user data of the range: [110, 150).
    std::vector<uint8_t> buffer(60);
    // The caller puts the 40 user bytes at the front of the buffer; with the 20 bytes of meta-data
    // they fill all 60.
    std::copy(blob.begin() + 110, blob.begin() + 150, buffer.begin());
    Error error(dun_meta_data_array_insert(array.get(), 0, buffer.data(), 100, 60));
    ASSERT_FALSE(error);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), blob.begin() + 100));
}

TEST(MetaDataArray, UntrustworthyRecordsAreRefusedNotFollowed) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, uint64_t>> records;   // offset, length
    };
    // In the first row [100, 150) runs over the start of [120, 130). In the last, the first record
    // alone is twice the range and the second begins inside it.
    const Case cases[] = {
        {"Overlapping", {{100, 50}, {120, 10}}},
        {"OutOfOrder", {{300, 10}, {100, 10}}},
        {"WiderThanTheRange", {{0, 2000}, {500, 10}}},
    };
    std::vector<uint8_t> bytes(2000, 0x5A);
    for (const Case &c : cases) {
        MetaArray array = new_meta_array();
        for (auto [offset, length] : c.records) add(array.get(), offset, bytes.data(), length);
        // The filler differs from the records' 0x5A, so a single record byte copied before the
        // refusal would show up.
        std::vector<uint8_t> buffer(1000, 0x33);
        Error error(dun_meta_data_array_insert(array.get(), 0, buffer.data(), 0, 1000));
        EXPECT_EQ(error.code(), 6) << c.name;
        EXPECT_EQ(buffer, std::vector<uint8_t>(1000, 0x33)) << c.name;   // nothing moved
    }
}

TEST(MetaDataArray, DropThroughShrinksTheBufferAndKeepsTheRest) {
    MetaArray array = new_meta_array();
    std::vector<uint8_t> big(1 << 20, 0x42);
    // Three records of 1 MiB lie end to end, the last one ending exactly at 3 MiB, where the small
    // record begins.
    for (uint64_t i = 0; i < 3; i++) add(array.get(), i << 20, big.data(), big.size());
    std::vector<uint8_t> last(1000);
    std::iota(last.begin(), last.end(), 0);
    add(array.get(), 3 << 20, last.data(), last.size());
    EXPECT_GE(array->size, uint64_t{3} << 20);
    // A record that ends exactly at the given offset is dropped too, so all three large ones go.
    dun_meta_data_array_drop_through(array.get(), 3 << 20);
    ASSERT_EQ(dun_meta_data_array_count(array.get()), 1u);
    EXPECT_EQ(array->size, uint64_t{1} << 20);
    const dun_meta_data_t *r = dun_meta_data_array_get(array.get(), 0);
    // The surviving data was moved to the start of the buffer and the record's pointer moved with
    // it. Do not keep a data pointer across a drop.
    EXPECT_EQ(r->data, array->buffer);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), r->data));
    // The remaining record ends at 3 MiB + 1000, beyond the limit, so the same call again changes
    // nothing.
    dun_meta_data_array_drop_through(array.get(), 3 << 20);   // nothing ends there now
    EXPECT_EQ(dun_meta_data_array_count(array.get()), 1u);
}

}  // namespace
