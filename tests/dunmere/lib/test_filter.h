// tests/dunmere/lib/test_filter.h: data filters for the framework's tests, registered through
// the test hook the shipped library never sets.
//
// The test filter "null" (type 2) and its twin "random" (type 4) read headers of this layout,
// every number big-endian:
//    0  8  magic "NULLHDR!" (or "RANDHDR!")
//    8  4  h: bytes of meta-data from the header's start (at least 32)
//   12  4  d: user data after those h bytes
//   16  4  flags: 1 a boundary after the data; 2 SKIP instead of FOUND; 4 a PAD marker
//   20  4  the marker's offset from the header's start
//   24  4  the marker's length
//   28  4  added to the next header's position (h + d + this, signed)
// The filter decides once it has min(h, 4096) bytes; h may reach beyond the buffer. A header
// with h below 32 is rejected. Stub filters with the names of real ones serve the option text.
#pragma once
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_master_filter.h"

namespace filter_test {

constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kDecideBytes = 4096;

enum : uint32_t { kBoundary = 1, kSkip = 2, kPad = 4 };

inline std::atomic<int> creates{0};
inline std::atomic<int> destroys{0};

inline uint32_t create(log_t *, const dun_filter_context_description_t *, uint64_t *, void **context) {
    creates++;
    *context = nullptr;
    return 0;
}

inline uint32_t destroy(void *, log_t *, uint64_t *) {
    destroys++;
    return 0;
}

inline uint32_t process(void *, log_t *, uint64_t *, dun_filter_header_result_t *result, int64_t position,
                        const uint8_t *header, uint32_t available) {
    if (result == nullptr || header == nullptr) return DUN_FILTER_ERROR;
    if (available < kHeaderBytes) {
        result->status = DUN_FILTER_HEADER_PARTIAL;
        return 0;
    }
    if (memcmp(header, "NULLHDR!", 8) != 0 && memcmp(header, "RANDHDR!", 8) != 0) return 0;
    const uint32_t h = dun_get_be32(header + 8);
    if (h < kHeaderBytes) return 0;
    if (available < std::min(h, kDecideBytes)) {
        result->status = DUN_FILTER_HEADER_PARTIAL;
        return 0;
    }
    const uint32_t d = dun_get_be32(header + 12);
    const uint32_t flags = dun_get_be32(header + 16);
    result->status = (flags & kSkip) != 0 ? DUN_FILTER_HEADER_SKIP : DUN_FILTER_HEADER_FOUND;
    result->header_length = h;
    result->context_end = position + h + d + static_cast<int32_t>(dun_get_be32(header + 28));
    if ((flags & kBoundary) != 0) {
        result->boundary_flag = 1;
        result->boundary_offset = position + h + d;
    }
    if ((flags & kPad) != 0) {
        result->marker_type = DUN_FILTER_MARKER_PAD;
        result->marker_offset = position + dun_get_be32(header + 20);
        result->marker_length = dun_get_be32(header + 24);
    }
    return 0;
}

inline uint32_t no_more(void *, log_t *, uint64_t *, uint32_t, uint32_t, dun_filter_marker_t *) {
    return DUN_FILTER_ERROR;
}
inline uint32_t stay(void *, log_t *, uint64_t *, uint32_t) { return 0; }
inline int64_t at_start(void *, log_t *, uint64_t *, uint64_t, const uint8_t *, uint64_t) { return 0; }

inline dun_filter_registration_t registration(const char *name, uint8_t type, const char *magic) {
    dun_filter_registration_t r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, name);
    strcpy(r.version, "1");
    r.type = type;
    r.meta_format = 1;
    r.magic_length = static_cast<uint8_t>(strlen(magic));
    memcpy(r.magic, magic, r.magic_length);
    r.header_length = kDecideBytes;
    r.create = create;
    r.process_header = process;
    r.additional_information = no_more;
    r.advance_offsets = stay;
    r.get_magic_offset = at_start;
    r.destroy = destroy;
    return r;
}

// What the next start-up registers.
inline std::vector<dun_filter_registration_t> &to_register() {
    static std::vector<dun_filter_registration_t> list;
    return list;
}

inline void hook(dun_filter_register_fn register_filter) {
    for (const dun_filter_registration_t &r : to_register()) register_filter(&r);
}

// The framework started with the given filters for the life of the object.
class Framework {
public:
    explicit Framework(std::vector<dun_filter_registration_t> filters) {
        to_register() = std::move(filters);
        dun_filter_set_test_hook(&hook);
        dun_master_filter_initialise();
    }
    ~Framework() {
        dun_master_filter_finalise();
        dun_filter_set_test_hook(nullptr);
        to_register().clear();
    }
    Framework(const Framework &) = delete;
    Framework &operator=(const Framework &) = delete;
};

inline dun_filter_registration_t null_filter() { return registration("null", DUN_FILTER_TYPE_NULL, "NULLHDR!"); }
inline dun_filter_registration_t random_filter() { return registration("random", DUN_FILTER_TYPE_RANDOM, "RANDHDR!"); }

// A header of the layout above.
struct Header {
    uint32_t h = kHeaderBytes;
    uint32_t d = 0;
    uint32_t flags = 0;
    uint32_t marker_offset = 0;
    uint32_t marker_length = 0;
    uint32_t extra = 0;
    const char *magic = "NULLHDR!";
    uint8_t fill = 0xA5;   // header bytes after the fields
};

// Appends the header's h bytes (the fields, then `fill`; 32 bytes when h is smaller) to `out`.
inline void append(std::vector<uint8_t> &out, const Header &header) {
    const size_t at = out.size();
    out.resize(at + std::max(header.h, kHeaderBytes), header.fill);
    uint8_t *p = out.data() + at;
    memcpy(p, header.magic, 8);
    dun_put_be32(p + 8, header.h);
    dun_put_be32(p + 12, header.d);
    dun_put_be32(p + 16, header.flags);
    dun_put_be32(p + 20, header.marker_offset);
    dun_put_be32(p + 24, header.marker_length);
    dun_put_be32(p + 28, header.extra);
}

}  // namespace filter_test
