// dunmere/lib/dun_meta_data.h: one meta-data record: a region of a BLOB that a data filter
// recognised as its format's own bytes, lifted out of the data and kept beside it. Records are
// serialised one after the other into meta-data blocklets:
//
//   offset 0  4 bytes  magic E9 1A 39 91
//          4  1        type (the filter type)
//          5  1        meta_format
//          6  1        repeat (any non-zero byte reads as 1)
//          7  8        offset in the BLOB, little-endian
//         15  4        length, little-endian
//         19  length   the region's bytes
#pragma once
#include <stdbool.h>
#include <stdint.h>

enum : uint32_t {
    DUN_META_DATA_MAGIC = 0x91391AE9,     // E9 1A 39 91 read as a little-endian word
    DUN_META_DATA_HEADER_BYTES = 19,
};

typedef struct dun_meta_data {
    // Set by the producer when the region was already accounted for (it does not begin beyond
    // the record before it, or begins before the stream's last repositioning): readers count
    // only the lengths of records with repeat 0.
    uint8_t repeat;
    uint8_t type;
    uint8_t meta_format;
    uint64_t offset;        // in the BLOB
    uint64_t length;        // must fit in 32 bits to be serialised
    const uint8_t *data;    // not owned
} dun_meta_data_t;

void dun_meta_data_initialise(dun_meta_data_t *record, uint8_t type, uint8_t meta_format, uint8_t repeat,
                              uint64_t offset, const void *data, uint64_t length);
// Reads one serialised record; false when the bytes do not hold a whole record. The record's
// data then points into the bytes given.
bool dun_meta_data_parse(dun_meta_data_t *record, const void *bytes, uint64_t available);
// Writes the header and the data; the buffer must hold 19 + length bytes.
void dun_meta_data_serialise(const dun_meta_data_t *record, void *buffer, uint64_t buffer_length);

const uint8_t *dun_meta_data_get_data(const dun_meta_data_t *record);
void dun_meta_data_set_data(dun_meta_data_t *record, const void *data);
uint8_t dun_meta_data_get_repeat(const dun_meta_data_t *record);
uint8_t dun_meta_data_get_type(const dun_meta_data_t *record);
uint8_t dun_meta_data_get_meta_format(const dun_meta_data_t *record);
uint64_t dun_meta_data_get_offset(const dun_meta_data_t *record);
void dun_meta_data_set_offset(dun_meta_data_t *record, uint64_t offset);
uint64_t dun_meta_data_get_length(const dun_meta_data_t *record);
void dun_meta_data_set_length(dun_meta_data_t *record, uint64_t length);
void dun_meta_data_finalise(dun_meta_data_t *record);
