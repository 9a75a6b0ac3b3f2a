// Meta-data records and their serialised form.
#include "dunmere/lib/dun_meta_data.h"

#include <string.h>

#include "dunmere/lib/dun_bytes.h"
#include "lib_trelmoor_c/low/low_log.h"

// Fills, reads and writes single meta-data records and gives access to their fields. Parse and
// serialise mirror each other: a 19-byte header with little-endian numbers, then the region's
// bytes. A record only borrows its data: initialise, set_data and parse store a pointer, so the
// bytes must stay valid while the record is used, and serialise is the one place that copies them.
void dun_meta_data_initialise(dun_meta_data_t *record, uint8_t type, uint8_t meta_format, uint8_t repeat,
                              uint64_t offset, const void *data, uint64_t length) {
    if (record == nullptr) {
        TRM_FAIL("dun_meta_data_initialise: NULL.");
        return;
    }
    record->repeat = repeat;
    record->type = type;
    record->meta_format = meta_format;
    record->offset = offset;
    record->length = length;
    record->data = static_cast<const uint8_t *>(data);
}

bool dun_meta_data_parse(dun_meta_data_t *record, const void *bytes, uint64_t available) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    // The size test comes first so that the magic is not read from a short buffer; it also keeps
    // the subtraction below from wrapping.
    if (available < DUN_META_DATA_HEADER_BYTES || dun_get_le32(p) != DUN_META_DATA_MAGIC) return false;
    const uint64_t length = dun_get_le32(p + 15);
    // With 30 bytes available, a length of 11 fits and 12 is refused. Bytes left over behind the
    // record are accepted, which lets a caller walk a run of records.
    if (available - DUN_META_DATA_HEADER_BYTES < length) return false;
    record->type = p[4];
    record->meta_format = p[5];
    record->repeat = p[6] != 0 ? 1 : 0;
    record->offset = dun_get_le64(p + 7);
    record->length = length;
    record->data = p + DUN_META_DATA_HEADER_BYTES;
    return true;
}

void dun_meta_data_serialise(const dun_meta_data_t *record, void *buffer, uint64_t buffer_length) {
    if (record->length > 0xFFFFFFFFu) TRM_FAIL("Meta data length too large.");
    if (buffer_length < DUN_META_DATA_HEADER_BYTES + record->length) {
        TRM_FAIL("dun_meta_data_serialise: Buffer too small.");
        return;
    }
    auto *p = static_cast<uint8_t *>(buffer);
    dun_put_le32(p, DUN_META_DATA_MAGIC);
    p[4] = record->type;
    p[5] = record->meta_format;
    // Written as 0 or 1, just as parse reads it, so a repeat of 7 comes back as 1.
    p[6] = record->repeat != 0 ? 1 : 0;
    dun_put_le64(p + 7, record->offset);
    dun_put_le32(p + 15, static_cast<uint32_t>(record->length));
    // The test lets an empty record carry a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (record->length != 0) memcpy(p + DUN_META_DATA_HEADER_BYTES, record->data, record->length);
}

const uint8_t *dun_meta_data_get_data(const dun_meta_data_t *record) {
    if (record->data == nullptr) TRM_FAIL("dun_meta_data_get_data: Pointer is NULL.");
    return record->data;
}

void dun_meta_data_set_data(dun_meta_data_t *record, const void *data) {
    if (data == nullptr) TRM_FAIL("dun_meta_data_set_data: Pointer is NULL.");
    record->data = static_cast<const uint8_t *>(data);
}

uint8_t dun_meta_data_get_repeat(const dun_meta_data_t *record) { return record->repeat; }
uint8_t dun_meta_data_get_type(const dun_meta_data_t *record) { return record->type; }
uint8_t dun_meta_data_get_meta_format(const dun_meta_data_t *record) { return record->meta_format; }
uint64_t dun_meta_data_get_offset(const dun_meta_data_t *record) { return record->offset; }
void dun_meta_data_set_offset(dun_meta_data_t *record, uint64_t offset) { record->offset = offset; }
uint64_t dun_meta_data_get_length(const dun_meta_data_t *record) { return record->length; }
void dun_meta_data_set_length(dun_meta_data_t *record, uint64_t length) { record->length = length; }

// Frees nothing, since the data is borrowed; type, meta_format and repeat keep their values.
void dun_meta_data_finalise(dun_meta_data_t *record) {
    if (record == nullptr) {
        TRM_FAIL("dun_meta_data_finalise: NULL.");
        return;
    }
    record->offset = 0;
    record->length = 0;
    record->data = nullptr;
}
