// The NetWorker filter: save streams of chunks, each behind a chunk header, holding records;
// the data records carry units, each behind a small tagged header. The state machine in the
// context follows chunk, record and unit from one header to the next, across buffers.
#include <string.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/trm_scanner.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

// Splits a save stream into headers and contents, with networker_process_header choosing the
// parser by state. With no records left it checks a chunk header, then parses the record header
// behind it; a type 6 record is searched for a first unit, and while units are tracked unit_header
// takes over until the record's end. follow then sets the next state and context_end.
// networker_get_magic_offset supplies the magic_position by which chunk headers are checked, and
// networker_advance_offsets keeps the stored positions in step by subtracting the length it is
// given.
constexpr uint32_t kChunkHeader = 164;
constexpr uint32_t kRecordHeader = 32;
constexpr uint32_t kLargest = 0x80000;
constexpr uint32_t kChunkVersion = 6;
constexpr uint32_t kMagicSearch = 120;   // how far before the name a chunk header may start
constexpr uint32_t kUnitHeader = 8;
constexpr uint32_t kTagLength = 4;
// A row's index serves as unit_tag and as the scanner's needle number, so the needles in
// networker_create must keep this order.
constexpr uint8_t kTags[3][kTagLength] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0x1C, 0}};
constexpr uint8_t kLongRoom[4] = {0x00, 0x07, 0x04, 0x60};
constexpr char kNetworkerMagic[] = "NETWORKER";
constexpr uint32_t kMagicLength = 9;

enum : uint32_t { kStart = 0, kUnits = 1, kBetween = 2 };

struct NetworkerContext {
    uint32_t records_left;
    uint32_t chunk_room;
    uint32_t data_room;
    uint32_t magic_position;
    uint32_t record_offset;
    trm_scanner_t *tags;
    uint32_t unit_length;
    int32_t unit_tag;   // -1 when no unit is tracked
    uint32_t unit_header;
    uint32_t unit_extra;
    int64_t unit_position;
    int64_t record_end;
    uint32_t tail;
    uint32_t state;
};

void stop_units(NetworkerContext *c) {
    c->unit_header = 0;
    c->unit_position = 0;
    c->unit_length = 0;
    c->unit_tag = -1;
}

// Keeps the scanner, which the context owns and would otherwise lose. Zero is a valid tag index,
// so unit_tag needs its own -1 after the memset.
void full_reset(NetworkerContext *c) {
    trm_scanner_t *tags = c->tags;
    memset(c, 0, sizeof *c);
    c->tags = tags;
    c->unit_tag = -1;
}

uint32_t networker_none(NetworkerContext *c, dun_filter_header_result_t *result) {
    full_reset(c);
    set_status(result, DUN_FILTER_HEADER_NONE);
    return 0;
}

uint32_t partial(dun_filter_header_result_t *result) {
    set_status(result, DUN_FILTER_HEADER_PARTIAL);
    return 0;
}

// Lengths of units are kept in multiples of four.
uint64_t round4(uint32_t length) { return (uint64_t{length} + 3) & ~uint64_t{3}; }

// Counters of the chunk drop as records are used up; a stream that claims more than is left
// stops them at zero rather than letting them wrap into huge lengths.
uint32_t drop(uint32_t value, uint64_t by) { return by >= value ? 0 : value - static_cast<uint32_t>(by); }

void track(NetworkerContext *c, int32_t tag, uint32_t length, int64_t position) {
    c->unit_tag = tag;
    c->unit_length = length;
    c->unit_header = kUnitHeader;
    // Units with tag index 1 have four more bytes reported with their header. These count as part
    // of the unit's length, so a length of 12 moves unit_position by 20 while 12 bytes are
    // reported.
    c->unit_extra = tag == 1 ? 4 : 0;
    c->unit_position = position;
}

// The first unit of a data record: a tag whose length leads exactly to the record's end, or
// to the same tag again.
void find_first_unit(NetworkerContext *c, int64_t pos, const uint8_t *h, uint64_t start, uint64_t limit) {
    uint64_t from = start;
    while (from < limit) {
        trm_scanner_match_t match;
        if (!trm_scanner_find_one(c->tags, h, limit, from, &match)) return;
        const uint64_t q = match.position;
        if (q + kTagLength + 4 > limit) return;
        const uint64_t u = round4(be32(h + q + kTagLength));
        const uint64_t next = q + u + 8;
        const int32_t tag = static_cast<int32_t>(match.needle);
        // A length field of 10 at q = 196 rounds to 12, so next is 216; if the record ends there,
        // the tag is taken without looking at the bytes behind it. record_end must already be set
        // for this record.
        if (pos + static_cast<int64_t>(next) == c->record_end) {
            track(c, tag, static_cast<uint32_t>(u), pos + static_cast<int64_t>(q));
            return;
        }
        if (u >= 1 && u <= kLargest) {
            if (q + u + 16 > limit) return;
            if (memcmp(h + next, kTags[tag], kTagLength) == 0) {
                track(c, tag, static_cast<uint32_t>(u), pos + static_cast<int64_t>(q));
                return;
            }
        }
        from = q + 1;
    }
}

// After a header: follow the tracked unit inside the record, or go to the record's end.
uint32_t follow(NetworkerContext *c, dun_filter_header_result_t *result) {
    if (c->unit_tag >= 0 && c->unit_position < c->record_end) {
        c->state = kUnits;
        result->context_end = c->unit_position;
        return 0;
    }
    // With chunk 0x8000 and data 0x7000, records that use up the data leave chunk_room and tail at
    // 0x1000: that slack is marked as padding and skipped. A tracked unit that continues in the
    // next chunk moves along by the same amount, since slack isn't unit data.
    if (c->tail != 0 && c->chunk_room != 0 && c->records_left == 0) {
        // The chunk's unused room behind its last record.
        marker(result, DUN_FILTER_MARKER_PAD, c->record_end, c->chunk_room);
        if (c->unit_tag >= 0) c->unit_position += c->tail;
        c->record_end += c->tail;
        c->tail = 0;
    }
    c->state = kBetween;
    result->context_end = c->record_end;
    return 0;
}

uint32_t unit_header(NetworkerContext *c, dun_filter_header_result_t *result, const uint8_t *h, uint32_t available) {
    if (available < c->unit_header) return partial(result);
    if (c->unit_tag >= 0 && c->unit_header >= 8 && memcmp(h, kTags[c->unit_tag], kTagLength) == 0) {
        const uint64_t u = round4(be32(h + kTagLength));
        c->unit_position += static_cast<int64_t>(c->unit_header + u);
        // A unit longer than the first one tracked is accepted only if it ends exactly at the
        // record's end; unit_length isn't updated by later units.
        if (c->unit_position == c->record_end || u <= c->unit_length) {
            found(result, c->unit_header + c->unit_extra, 0);
            return follow(c, result);
        }
    }
    // Tracking stops here, so follow heads for the record's end and the next type 6 record is
    // searched afresh.
    set_status(result, DUN_FILTER_HEADER_SKIP);
    stop_units(c);
    return follow(c, result);
}

uint32_t record_header(NetworkerContext *c, dun_filter_header_result_t *result, int64_t pos, const uint8_t *h,
                       uint32_t available) {
    const uint32_t o = c->record_offset;
    if (available < o + kRecordHeader) return partial(result);
    const uint32_t type = be32(h + o);
    // The sum is formed in 64 bits, so a huge length field can't wrap past the limit below. For
    // the first record of a chunk o is 164, so 1000 bytes of contents give r = 1196.
    const uint64_t r = uint64_t{be32(h + o + 28)} + o + kRecordHeader;
    if (r > kLargest) return networker_none(c, result);
    if (available < o + kRecordHeader + 4) return partial(result);
    // Has to run before the rooms shrink by r: with data_room at 0x6000, chunk_room becomes 0x8000
    // and tail 0x2000.
    if (memcmp(h + o + kRecordHeader, kLongRoom, 4) == 0) {
        if (c->data_room < 0x8000) c->chunk_room = 0x8000;
        c->tail = drop(c->chunk_room, c->data_room);
    }
    uint64_t length;
    // Type 6 reports just the headers and leaves its contents as data; the other accepted types
    // are reported whole.
    switch (type) {
    case 6: length = o + kRecordHeader; break;
    case 0:
    case 0xFFFFFFFF:
    case 9: length = r; break;
    default: return networker_none(c, result);
    }
    c->records_left = drop(c->records_left, 1);
    c->record_offset = 0;
    c->chunk_room = drop(c->chunk_room, r);
    c->data_room = drop(c->data_room, r);
    c->record_end = pos + static_cast<int64_t>(r);
    if (c->unit_tag < 0) {
        find_first_unit(c, pos, h, length, r < available ? r : available);
    } else {
        // Header bytes between two parts of a unit aren't unit data: if the next unit header is
        // due 300 bytes into this record's contents, a 32-byte record header puts it at pos + 332.
        // A record reported whole pushes it along by its full size.
        c->unit_position += static_cast<int64_t>(length);
    }
    found(result, static_cast<uint32_t>(length), 0);
    if (type == 9) boundary(result, pos + static_cast<int64_t>(length));
    return follow(c, result);
}

uint32_t networker_process_header(void *context, log_t *, uint64_t *, dun_filter_header_result_t *result,
                                  int64_t pos, const uint8_t *h, uint32_t available) {
    auto *c = static_cast<NetworkerContext *>(context);
    if (c == nullptr || result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    set_status(result, DUN_FILTER_HEADER_NONE);
    switch (c->state) {
    case kUnits: return unit_header(c, result, h, available);
    case kStart:
    case kBetween:
        if (c->records_left == 0) {
            c->record_offset = 0;
            if (available < kChunkHeader) return partial(result);
            const uint32_t chunk = be32(h + 124);
            const uint32_t data = be32(h + 156);
            // magic_position is bounded first so that memcmp stays within the 164 bytes known to
            // be there; data > chunk is refused so that chunk - data can't wrap.
            if (c->magic_position + kMagicLength > kChunkHeader ||
                memcmp(h + c->magic_position, kNetworkerMagic, kMagicLength) != 0 || be32(h + 120) != kChunkVersion ||
                chunk > kLargest || data > kLargest || data > chunk) {
                return networker_none(c, result);
            }
            c->records_left = be32(h + 160);
            c->chunk_room = chunk;
            c->data_room = data;
            c->tail = chunk - data;
            // Kept in the context: if record_header answers PARTIAL, the next call finds a nonzero
            // records_left, skips the chunk check and still knows to look 164 bytes in.
            c->record_offset = kChunkHeader;
        }
        return record_header(c, result, pos, h, available);
    default: return networker_none(c, result);
    }
}

// The chunk header starts ten bytes and a run of blanks before the name.
int64_t networker_get_magic_offset(void *context, log_t *, uint64_t *, uint64_t position, const uint8_t *buffer,
                                   uint64_t) {
    auto *c = static_cast<NetworkerContext *>(context);
    if (c == nullptr || buffer == nullptr) return -1;
    const uint64_t lowest = position > kMagicSearch ? position - kMagicSearch : 0;
    uint64_t blanks = 0;
    while (position - blanks > lowest && buffer[position - blanks - 1] == ' ') blanks++;
    // With position 200 and 5 blanks the header starts at 185 and 15 is returned. The first test
    // keeps the unsigned subtraction in the second from wrapping.
    if (position < blanks + 10 || position - blanks - 10 < lowest) return -1;
    c->magic_position = static_cast<uint32_t>(blanks + 10);
    return static_cast<int64_t>(c->magic_position);
}

uint32_t networker_advance_offsets(void *context, log_t *, uint64_t *, uint32_t length) {
    auto *c = static_cast<NetworkerContext *>(context);
    if (c == nullptr) return DUN_FILTER_ERROR;
    c->record_end -= length;
    if (c->unit_tag >= 0) c->unit_position -= length;
    return 0;
}

uint32_t networker_create(log_t *, const dun_filter_context_description_t *, uint64_t *, void **context) {
    if (zeda_filter_context_alloc(sizeof(NetworkerContext), context) != 0) return DUN_FILTER_ERROR;
    auto *c = static_cast<NetworkerContext *>(*context);
    block_t needles[3];
    for (int i = 0; i < 3; i++) needles[i] = {const_cast<uint8_t *>(kTags[i]), kTagLength};
    c->tags = trm_scanner_create_auto(needles, 3);
    if (c->tags == nullptr) {
        trm_mem_free(c);
        *context = nullptr;
        return DUN_FILTER_ERROR;
    }
    // Runs after tags is assigned, because the reset carries that pointer over.
    full_reset(c);
    return 0;
}

uint32_t networker_destroy(void *context, log_t *, uint64_t *) {
    auto *c = static_cast<NetworkerContext *>(context);
    if (c == nullptr) return 0;
    if (c->tags != nullptr) trm_scanner_destroy(c->tags);
    trm_mem_free(c);
    return 0;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_networker_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"networker", "V7.3",        DUN_FILTER_TYPE_NETWORKER, 1,
                                         kNetworkerMagic,      kMagicLength, 512};
    // Registers its own advance function because the context holds positions that must shift.
    zeda_filter_fill(registration, &values, networker_process_header, networker_get_magic_offset, networker_create,
                     networker_advance_offsets, networker_destroy);
}
