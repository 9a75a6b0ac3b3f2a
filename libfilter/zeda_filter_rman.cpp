// The RMAN filter, registered once per block size: it follows backup pieces block by block.
// Each data block's header region and its 4-byte tail are meta-data, so that the block
// contents deduplicate across backups. A piece is believed only once four consecutive blocks
// agree, or one block carries a correct checksum; after that each block is checked alone.
#include <string.h>

#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

constexpr uint32_t kTail = 4;
constexpr uint32_t kDefaultRegion = 224;
constexpr uint8_t kConfirmed = 4;

enum : int32_t { kStateNone = 0, kStateData = 1, kStateTail = 2, kStateOther = 3 };

struct RmanContext {
    int32_t previous_state;
    int32_t state;
    uint8_t in_piece;
    uint16_t default_size;
    uint16_t current_size;
    uint8_t confirmations;
    uint32_t last_word;
};

void rman_reset(RmanContext *c) {
    c->previous_state = kStateNone;
    c->state = kStateNone;
    c->in_piece = 0;
    c->confirmations = 0;
    c->last_word = 0;
    c->current_size = c->default_size;
}

uint32_t rman_none(RmanContext *c, dun_filter_header_result_t *result) {
    rman_reset(c);
    set_status(result, DUN_FILTER_HEADER_NONE);
    return 0;
}

// The block size that a block word announces: bytes 2 and 3 zero and the low five bits of
// byte 1 00010. 0 when the code holds but its size is out of range; false when it does not
// hold.
bool block_size_code(const uint8_t *word, uint32_t *size) {
    if (word[2] != 0 || word[3] != 0 || (word[1] & 0x1F) != 0x02) return false;
    *size = word[1] >= 0x62 ? 2048u << ((word[1] - 0x62) / 32) : 0;
    return true;
}

// The length of a data block's header region, which depends on the block's format version,
// and the padding behind it.
struct Region {
    uint32_t length;
    uint32_t pad;
};

Region header_region(const uint8_t *h, uint32_t n) {
    struct Base {
        uint32_t version;
        uint32_t length;
    };
    static constexpr Base kBases[] = {
        {0x10100, 112}, {0x10200, 114}, {0x10300, 116}, {0x10400, 118}, {0x10500, 120}, {0x10600, 122},
        {0x10700, 124}, {0x11000, 144}, {0x11200, 148}, {0x11400, 150}, {0x11600, 154}, {0x11800, 190},
        {0x11900, 160}, {0x12000, 174}, {0x12300, 180}, {0x12C00, 198}, {0x20700, 128}, {0x20800, 130},
        {0x30200, 122},
    };
    for (uint32_t o = 96; o <= 120; o += 8) {
        if (be16(h + o) != 0xFFFF) continue;
        const uint32_t version = be32(h + o - 4);
        const uint32_t pad = be16(h + o + 5);
        for (const Base &base : kBases) {
            if (base.version != version) continue;
            const uint32_t length = base.length + o - 96;
            if (static_cast<int64_t>(n) - length - 3 > pad) return {length, pad};
            break;
        }
        break;
    }
    return {kDefaultRegion, 0};
}

// Walks the blocks from the candidate on until the piece is believed. False rejects it.
bool confirm(RmanContext *c, const uint8_t *h, uint32_t n, uint32_t available) {
    for (uint64_t i = 0;; i += n) {
        const uint8_t *b = h + i;
        if (be16(b + 8) != be16(b + n - 2) || b[0] != b[n - 3]) return false;
        if (b[0] == 6 ? be32(b) != c->last_word : memcmp(b + 1, h + 1, 3) != 0) return false;
        if (c->confirmations < kConfirmed) c->confirmations++;
        if (c->confirmations >= kConfirmed) return true;
        const uint8_t flags = b[15];
        if (flags > 15) return false;
        if ((flags & 4) != 0) {
            uint16_t sum = 0;
            for (uint32_t k = 0; k < n; k += 2) sum ^= be16(b + k);
            if (sum != 0) return false;
            c->confirmations = kConfirmed;
            return true;
        }
        // The next block must end strictly before the available bytes do.
        if (i + 2 * uint64_t{n} >= available) return false;
    }
}

uint32_t rman_process_header(void *context, log_t *, uint64_t *, dun_filter_header_result_t *result, int64_t pos,
                             const uint8_t *h, uint32_t available) {
    auto *c = static_cast<RmanContext *>(context);
    if (c == nullptr || result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    if (!enough(result, available, 4)) return 0;
    const int32_t entry_previous = c->previous_state;
    const int32_t entry_state = c->state;
    auto partial = [&] {
        c->previous_state = entry_previous;
        c->state = entry_state;
        set_status(result, DUN_FILTER_HEADER_PARTIAL);
        return 0u;
    };
    c->previous_state = c->state;
    c->last_word = be32(h);

    uint32_t n = 0;
    const bool coded = block_size_code(h, &n);
    if (h[0] == 6 && coded) {
        if (n == 0) return rman_none(c, result);
        c->state = kStateData;
    } else if (h[1] == 6) {
        c->state = kStateTail;
        n = c->current_size;
        if (c->in_piece) {
            if (entry_state != kStateData) return rman_none(c, result);
        } else {
            if (available >= n) return rman_none(c, result);
            return partial();
        }
    } else if (coded) {
        if (n == 0) return rman_none(c, result);
        c->state = kStateOther;
    } else {
        return rman_none(c, result);
    }

    if (c->state != kStateTail) {
        if (available < n) return partial();
        if (!confirm(c, h, n, available)) return rman_none(c, result);
        c->current_size = static_cast<uint16_t>(n);
    }
    switch (c->state) {
    case kStateOther:
        set_status(result, DUN_FILTER_HEADER_SKIP);
        result->context_end = pos + n;
        break;
    case kStateData: {
        const Region region = header_region(h, n);
        found(result, region.length, pos + n - kTail);
        if (region.pad > 0) marker(result, DUN_FILTER_MARKER_PAD, pos + region.length, region.pad);
        c->in_piece = 1;
        break;
    }
    case kStateTail:
        found(result, kTail, pos + kTail);
        c->in_piece = 0;
        break;
    default: return rman_none(c, result);
    }
    return 0;
}

template <uint16_t kBlockSize>
uint32_t rman_create(log_t *, const dun_filter_context_description_t *, uint64_t *, void **context) {
    const uint32_t error = zeda_filter_context_alloc(sizeof(RmanContext), context);
    if (error != 0) return error;
    auto *c = static_cast<RmanContext *>(*context);
    c->default_size = kBlockSize;
    rman_reset(c);
    return 0;
}

template <uint16_t kBlockSize>
void describe(dun_filter_registration_t *registration, const char *name, uint8_t type) {
    const uint8_t magic[4] = {0x06, static_cast<uint8_t>(0x62 + 32 * __builtin_ctz(kBlockSize / 2048)), 0x00, 0x00};
    const zeda_filter_values_t values = {name, "10.2.0.1.0", type, 1, magic, 4, 32768};
    zeda_filter_fill(registration, &values, rman_process_header, fixed_magic_offset<0, true>, rman_create<kBlockSize>,
                     zeda_filter_advance_with_context, nullptr);
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_rman2K_descriptor(dun_filter_registration_t *r) { zeda_filter::describe<2048>(r, "rman2K", DUN_FILTER_TYPE_RMAN2K); }
void zeda_filter_rman4K_descriptor(dun_filter_registration_t *r) { zeda_filter::describe<4096>(r, "rman4K", DUN_FILTER_TYPE_RMAN4K); }
void zeda_filter_rman8K_descriptor(dun_filter_registration_t *r) { zeda_filter::describe<8192>(r, "rman8K", DUN_FILTER_TYPE_RMAN8K); }
void zeda_filter_rman16K_descriptor(dun_filter_registration_t *r) {
    zeda_filter::describe<16384>(r, "rman16K", DUN_FILTER_TYPE_RMAN16K);
}
void zeda_filter_rman32K_descriptor(dun_filter_registration_t *r) {
    zeda_filter::describe<32768>(r, "rman32K", DUN_FILTER_TYPE_RMAN32K);
}
