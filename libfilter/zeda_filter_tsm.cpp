// The TSM filter: a stream of blocks, each opening with a block header; inside the blocks,
// frames behind frame headers; inside the frames, object headers. The three layers interleave:
// an object header may be split by a block header (which is followed at once by the first
// frame header of the block) or by a frame header. The context follows all three and
// expects each header at its position, across buffers.
#include <string.h>

#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_scanner.h"
#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

constexpr uint32_t kBlockHeader = 48;
constexpr uint32_t kFrameHeader = 32;
constexpr uint32_t kBlockGap = kBlockHeader + kFrameHeader;   // a block header and its first frame header
constexpr uint32_t kLargestBlockPayload = 0x40000;
constexpr uint32_t kLargestFramePayload = 0x3FFD0;
constexpr uint8_t kBlockMagic[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
constexpr uint8_t kFrameMagicLittle[8] = {'R', 'F', 'E', 'S', 0x02, 0x00, 0x20, 0x00};
constexpr uint8_t kFrameMagicBig[8] = {'S', 'E', 'F', 'R', 0x00, 0x02, 0x00, 0x20};
constexpr uint8_t kTag[2] = {0xC5, 0xA5};
constexpr uint8_t kObjectTrailer[9] = {0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};

enum : uint32_t { kExpectNothing = 0, kExpectBlock = 1, kExpectFrame = 2, kExpectObject = 3 };

struct BlockLayer {
    uint8_t valid;
    int64_t next;   // where the next block header lies
    uint32_t sequence;
    uint32_t payload;
    uint32_t header_size;
    uint32_t largest;   // the largest payload seen
};

struct FrameLayer {
    uint8_t valid;
    int64_t next;   // where the next frame header lies
    uint32_t id;
    uint32_t sequence;
    uint32_t payload;
    uint32_t header_length;
};

struct ObjectLayer {
    uint8_t valid;
    int64_t position;   // where the next object header lies
    uint32_t next_length;
    uint32_t header_length;
    uint32_t sub_state;   // 0, 1, 2, 3, 4 or 255
    uint8_t kind;         // 0 while no object is in progress
    int64_t scanned_to;
    trm_scanner_t *tag;
};

struct TsmContext {
    BlockLayer block;
    FrameLayer frame;
    ObjectLayer object;
    uint32_t expected;
    uint32_t last_header_length;
    int64_t last_header_position;
};

struct Parsed {
    uint32_t status;
    uint32_t length;   // of the header, or the bytes needed for a PARTIAL
};

constexpr Parsed kNone = {DUN_FILTER_HEADER_NONE, 0};

Parsed parse_block(TsmContext *c, const uint8_t *h, uint64_t available) {
    if (available < kBlockHeader) return {DUN_FILTER_HEADER_PARTIAL, kBlockHeader};
    if (memcmp(h, kBlockMagic, sizeof kBlockMagic) != 0) return kNone;
    const uint32_t payload = be32(h + 16);
    const uint32_t sequence = be32(h + 12);
    if (payload > kLargestBlockPayload) return kNone;
    if (c->block.valid && sequence - c->block.sequence > 2) return kNone;
    c->block.sequence = sequence;
    c->block.payload = payload;
    c->block.header_size = kBlockHeader;
    if (payload > c->block.largest) c->block.largest = payload;
    return {DUN_FILTER_HEADER_FOUND, kBlockHeader};
}

Parsed parse_frame(TsmContext *c, const uint8_t *h, uint64_t available) {
    if (available < kFrameHeader) return {DUN_FILTER_HEADER_PARTIAL, kFrameHeader};
    bool little;
    if (memcmp(h, kFrameMagicLittle, 8) == 0) little = true;
    else if (memcmp(h, kFrameMagicBig, 8) == 0) little = false;
    else return kNone;
    auto field = [&](uint32_t k) { return little ? le32(h + k) : be32(h + k); };
    const uint32_t payload = field(12);
    const uint32_t sequence = field(8);
    const uint32_t id = field(20);
    if (payload > kLargestFramePayload) return kNone;
    if (c->frame.valid && sequence > 1 && (id != c->frame.id || sequence - c->frame.sequence > 2)) return kNone;
    uint32_t length = kFrameHeader;
    if (payload == 0) {
        // An empty frame fills the room left in the block; a room that is not there would
        // wrap the length.
        const uint64_t used = uint64_t{c->frame.payload} + kFrameHeader;
        if (c->block.largest <= used) return kNone;
        length = static_cast<uint32_t>(c->block.largest - used);
    }
    c->frame.payload = payload;
    c->frame.sequence = sequence;
    c->frame.id = id;
    c->frame.header_length = length;
    return {DUN_FILTER_HEADER_FOUND, length};
}

// An object header's bytes as the header bytes hold them: logical offsets from the object's
// position, with at most one block or frame header (the gap) stepped over.
struct ObjectView {
    const TsmContext *c;
    const uint8_t *h;       // the header bytes, h[0] at buffer position `pos`
    uint64_t available;
    int64_t pos;
    int64_t object;         // the object's position, at or after pos

    struct Gap {
        int64_t at;
        uint32_t size;
    };

    // The gap that lies within [object, end): a block (with its first frame) before a frame.
    Gap gap_before(int64_t end) const {
        if (c->block.valid && c->block.next >= object && c->block.next < end) return {c->block.next, kBlockGap};
        if (c->frame.valid && c->frame.next >= object && c->frame.next < end) return {c->frame.next, kFrameHeader};
        return {0, 0};
    }
    uint64_t physical(const Gap &gap, uint64_t k) const {
        const int64_t x = object + static_cast<int64_t>(k);
        return static_cast<uint64_t>(object - pos) + k + (gap.size != 0 && x >= gap.at ? gap.size : 0);
    }
    // FOUND when the n bytes at logical offset k equal `bytes`.
    uint32_t match(uint64_t k, const uint8_t *bytes, uint64_t n) const {
        const Gap gap = gap_before(object + static_cast<int64_t>(k + n));
        if (available < static_cast<uint64_t>(object - pos) + k + n + gap.size) return DUN_FILTER_HEADER_PARTIAL;
        for (uint64_t i = 0; i < n; i++) {
            if (h[physical(gap, k + i)] != bytes[i]) return DUN_FILTER_HEADER_NONE;
        }
        return DUN_FILTER_HEADER_FOUND;
    }
    // A big-endian number of n bytes at logical offset k.
    bool read(uint64_t k, uint64_t n, uint64_t *value) const {
        const Gap gap = gap_before(object + static_cast<int64_t>(k + n));
        *value = 0;
        for (uint64_t i = 0; i < n; i++) {
            const uint64_t at = physical(gap, k + i);
            if (at >= available) return false;
            *value = *value << 8 | h[at];
        }
        return true;
    }
    uint64_t room() const { return available - static_cast<uint64_t>(object - pos); }
};

// An object header at view.object. With commit, a block or frame header inside it is parsed
// and stepped over, and the object layer learns where the next object header lies.
Parsed parse_object(TsmContext *c, const ObjectView &v, bool commit) {
    if (v.room() < 9) return {DUN_FILTER_HEADER_PARTIAL, 9};
    uint32_t sub_state = c->object.sub_state;
    if (sub_state == 255 || sub_state == 2) {
        const uint32_t tag = v.match(2, kTag, 2);
        if (tag == DUN_FILTER_HEADER_PARTIAL) return {tag, 4};
        if (tag == DUN_FILTER_HEADER_FOUND) {
            sub_state = 1;
        } else {
            const uint8_t first = v.h[v.object - v.pos];
            if (first == 0x0E) sub_state = 3;
            else if (first == 0x20 || first == 0x02) sub_state = 4;
            else return kNone;
        }
    }
    // Sub-states 0 and 1 give a header with a 2-byte length at its start; 3 and 4 one with a
    // 4-byte length at offset 5 (the header's own length for 3, the object data behind it for
    // 4).
    const bool short_form = sub_state == 0 || sub_state == 1;
    if (!short_form && sub_state != 3 && sub_state != 4) return kNone;
    uint64_t l = 0;
    if (!(short_form ? v.read(0, 2, &l) : v.read(5, 4, &l))) return {DUN_FILTER_HEADER_PARTIAL, 9};
    uint64_t length;
    uint64_t next_length;
    uint32_t next_sub_state;
    uint8_t kind;
    if (short_form) {
        length = l + 11;
        next_length = length;
        next_sub_state = 2;
        kind = 1;
    } else if (sub_state == 3) {
        length = l + 9;
        next_length = length;
        next_sub_state = 255;
        kind = 3;
    } else {
        length = 9;
        next_length = l + 9;
        next_sub_state = 1;
        kind = 4;
    }
    // Lengths travel in 32 bits, with room for a block gap: a larger one would wrap.
    if (next_length + kBlockGap > 0xFFFFFFFFu) return kNone;
    if (v.room() < length) return {DUN_FILTER_HEADER_PARTIAL, static_cast<uint32_t>(length)};
    if (short_form) {
        uint32_t status = v.match(2, kTag, 2);
        if (status == DUN_FILTER_HEADER_FOUND) status = v.match(l + 2, kObjectTrailer, sizeof kObjectTrailer);
        if (status != DUN_FILTER_HEADER_FOUND) return {status, static_cast<uint32_t>(length)};
    }
    if (!commit) return {DUN_FILTER_HEADER_FOUND, static_cast<uint32_t>(length)};

    const int64_t end = v.object + static_cast<int64_t>(length);
    uint32_t gap = 0;
    bool block = false;
    if (c->block.valid && c->block.next >= v.object && c->block.next < end) {
        gap = kBlockGap;
        block = true;
    } else if (c->frame.valid && c->frame.next >= v.object && c->frame.next < end) {
        gap = kFrameHeader;
    }
    if (v.room() < length + gap) return {DUN_FILTER_HEADER_PARTIAL, static_cast<uint32_t>(length + gap)};
    if (gap != 0) {
        const int64_t at = (block ? c->block.next : c->frame.next) - v.pos;
        const uint8_t *header = v.h + at;
        const uint64_t left = v.available - static_cast<uint64_t>(at);
        if (block) {
            Parsed p = parse_block(c, header, left);
            if (p.status != DUN_FILTER_HEADER_FOUND) return p;
            p = parse_frame(c, header + kBlockHeader, left - kBlockHeader);
            if (p.status != DUN_FILTER_HEADER_FOUND) return p;
            c->block.next += c->block.largest + kBlockHeader;
            c->frame.next += uint64_t{c->frame.payload} + c->frame.header_length + kBlockHeader;
        } else {
            const Parsed p = parse_frame(c, header, left);
            if (p.status != DUN_FILTER_HEADER_FOUND) return p;
            c->frame.next += uint64_t{c->frame.payload} + c->frame.header_length;
        }
    }
    c->object.header_length = static_cast<uint32_t>(length + gap);
    c->object.next_length = static_cast<uint32_t>(next_length + gap);
    c->object.kind = kind;
    c->object.sub_state = next_sub_state;
    return {DUN_FILTER_HEADER_FOUND, static_cast<uint32_t>(length + gap)};
}

struct Next {
    int64_t position;
    uint32_t expected;
};

Next next_position(const TsmContext *c, int64_t pos, bool after_block) {
    if (!c->block.valid) return {0, kExpectNothing};
    if (after_block) return {pos + kBlockHeader, kExpectFrame};
    Next next = {c->block.next, kExpectBlock};
    if (c->frame.valid && c->frame.next < next.position) next = {c->frame.next, kExpectFrame};
    if (c->object.sub_state != 0 && c->object.position < next.position) next = {c->object.position, kExpectObject};
    return next;
}

void reset_layers(TsmContext *c) {
    trm_scanner_t *tag = c->object.tag;
    const int64_t scanned_to = c->object.scanned_to;
    c->block = {};
    c->frame = {};
    c->object = {};
    c->object.tag = tag;
    c->object.scanned_to = scanned_to;
    c->expected = kExpectBlock;
}

// No object is followed yet: look for the first object header's tag in this frame.
void find_first_object(TsmContext *c, int64_t pos, const uint8_t *h, uint32_t available) {
    const Next next = next_position(c, pos, false);
    const int64_t distance = next.position - pos;
    const int64_t limit = distance < static_cast<int64_t>(available) ? distance : static_cast<int64_t>(available);
    trm_scanner_match_t match;
    if (limit <= 0 || !trm_scanner_find_one(c->object.tag, h, static_cast<uint64_t>(limit), 0, &match)) {
        c->object.scanned_to = pos + available;
        return;
    }
    const int64_t j = static_cast<int64_t>(match.position);
    c->object.position = pos + j - 2;
    if (j >= 2) {
        const ObjectView v = {c, h, available, pos, pos + j - 2};
        if (parse_object(c, v, false).status == DUN_FILTER_HEADER_FOUND) c->object.sub_state = 1;
    }
    c->object.scanned_to = pos + j;
}

uint32_t tsm_process_header(void *context, log_t *log, uint64_t *, dun_filter_header_result_t *result, int64_t pos,
                            const uint8_t *h, uint32_t available) {
    auto *c = static_cast<TsmContext *>(context);
    if (c == nullptr || result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    Parsed parsed = kNone;
    const uint32_t expected = c->expected;
    switch (expected) {
    case kExpectBlock: parsed = parse_block(c, h, available); break;
    case kExpectFrame: parsed = parse_frame(c, h, available); break;
    case kExpectObject: parsed = parse_object(c, ObjectView{c, h, available, pos, pos}, true); break;
    default: break;
    }
    if (parsed.status != DUN_FILTER_HEADER_FOUND && parsed.status != DUN_FILTER_HEADER_NONE) {
        result->status = parsed.status;
        result->header_length = parsed.length;
        return 0;
    }
    if (parsed.status == DUN_FILTER_HEADER_NONE) {
        DUN_LOG(log, LOG_LEVEL_DEBUG,
                "Suspected TSM header failed confirmation. No data was lost. Dedupe performance may be impacted.");
        reset_layers(c);
        set_status(result, DUN_FILTER_HEADER_NONE);
        return 0;
    }
    if (expected == kExpectObject) {
        c->object.valid = 1;
        c->object.position = pos + c->object.next_length;
    } else {
        if (c->object.kind != 0) {
            c->object.position += parsed.length;
            c->last_header_length = parsed.length;
        }
        if (expected == kExpectFrame) {
            c->frame.valid = 1;
            c->frame.next = pos + c->frame.payload + c->frame.header_length;
        } else {
            c->block.valid = 1;
            c->block.next = pos + c->block.largest + kBlockHeader;
        }
        if (!c->object.valid && c->object.scanned_to <= pos && pos >= 0 && c->block.valid && c->frame.valid) {
            find_first_object(c, pos, h, available);
        }
    }
    const Next next = next_position(c, pos, expected == kExpectBlock);
    if (next.position > pos + static_cast<int64_t>(parsed.length) + kLargestFramePayload) {
        DUN_LOG(log, LOG_LEVEL_DEBUG,
                "Filter encountered unexpected TSM header length. No data loss occurred. Dedupe performance may be "
                "impacted.");
        return DUN_FILTER_ERROR;
    }
    c->last_header_position = pos;
    c->expected = next.expected;
    found(result, parsed.length, next.position);
    return 0;
}

uint32_t tsm_advance_offsets(void *context, log_t *, uint64_t *, uint32_t length) {
    auto *c = static_cast<TsmContext *>(context);
    if (c == nullptr) return DUN_FILTER_ERROR;
    c->block.next -= length;
    c->frame.next -= length;
    c->object.position -= length;
    c->object.scanned_to = 0;
    return 0;
}

uint32_t tsm_create(log_t *, const dun_filter_context_description_t *, uint64_t *, void **context) {
    if (zeda_filter_context_alloc(sizeof(TsmContext), context) != 0) return DUN_FILTER_ERROR;
    auto *c = static_cast<TsmContext *>(*context);
    block_t needle = {const_cast<uint8_t *>(kTag), sizeof kTag};
    c->object.tag = trm_scanner_create_auto(&needle, 1);
    if (c->object.tag == nullptr) {
        trm_mem_free(c);
        *context = nullptr;
        return DUN_FILTER_ERROR;
    }
    c->expected = kExpectBlock;
    return 0;
}

uint32_t tsm_destroy(void *context, log_t *, uint64_t *) {
    auto *c = static_cast<TsmContext *>(context);
    if (c == nullptr) return 0;
    if (c->object.tag != nullptr) trm_scanner_destroy(c->object.tag);
    trm_mem_free(c);
    return 0;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_tsm_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"tsm", "v5.3", DUN_FILTER_TYPE_TSM, 2, kBlockMagic, 8, 65535};
    zeda_filter_fill(registration, &values, tsm_process_header, fixed_magic_offset<0, true>, tsm_create,
                     tsm_advance_offsets, tsm_destroy);
}
