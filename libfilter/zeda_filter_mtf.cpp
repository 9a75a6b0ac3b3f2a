// The MTF filter: tape-format streams of descriptor blocks and stream headers. Starting at a
// standard data stream header, it walks a run of headers and reports the run as one result:
// the headers are meta-data, file data stays in the stream with a boundary at its end, and
// padding streams and the space behind an end-of-set block are padding.
#include <stdlib.h>
#include <string.h>

#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

constexpr uint32_t kDescriptorHeader = 52;
constexpr uint32_t kStreamHeader = 22;
constexpr uint64_t kLongestStream = 0x7FFFFFFFFFFFFFFEull;

enum Kind : uint8_t { kDescriptor, kStream };

struct Identifier {
    char id[5];
    Kind kind;
};

// Sorted by identifier, searched by binary search.
constexpr Identifier kIdentifiers[] = {
    {"ADAT", kStream},     {"CFIL", kDescriptor}, {"CPAD", kStream},     {"CRPT", kStream},
    {"CSUM", kStream},     {"DIRB", kDescriptor}, {"EOTM", kDescriptor}, {"ESET", kDescriptor},
    {"ESPB", kDescriptor}, {"FDD2", kStream},     {"FILE", kDescriptor}, {"FNAM", kStream},
    {"MAP2", kStream},     {"MFID", kStream},     {"NACL", kStream},     {"NTEA", kStream},
    {"NTED", kStream},     {"NTOI", kStream},     {"NTPR", kStream},     {"NTQP", kStream},
    {"NTQU", kStream},     {"NTRP", kStream},     {"OTCP", kStream},     {"PNAM", kStream},
    {"SFMB", kDescriptor}, {"SMP2", kStream},     {"SPAD", kStream},     {"SPAR", kStream},
    {"SSET", kDescriptor}, {"STAN", kStream},     {"TAPE", kDescriptor}, {"TFDD", kStream},
    {"TSMP", kStream},     {"VOLB", kDescriptor},
};

const Identifier *find_identifier(const uint8_t *bytes) {
    const void *found = bsearch(bytes, kIdentifiers, sizeof kIdentifiers / sizeof kIdentifiers[0], sizeof(Identifier),
                                [](const void *key, const void *row) {
                                    return memcmp(key, static_cast<const Identifier *>(row)->id, 4);
                                });
    return static_cast<const Identifier *>(found);
}

bool is(const Identifier *row, const char *id) { return memcmp(row->id, id, 4) == 0; }

bool is_data_stream(const Identifier *row) {
    return is(row, "MAP2") || is(row, "SMP2") || is(row, "SPAD") || is(row, "SPAR") || is(row, "STAN") ||
           is(row, "TSMP");
}

// The XOR of `words` little-endian 16-bit words equals the word behind them.
bool checksum_holds(const uint8_t *bytes, uint32_t words) {
    uint16_t sum = 0;
    for (uint32_t k = 0; k < words; k++) sum ^= le16(bytes + 2 * k);
    return sum == le16(bytes + 2 * words);
}

// The walk over one run of headers.
struct Walk {
    uint64_t b = 0;   // where the next header is expected
    bool user = false, meta = false, stop = false, boundary = false;
    uint64_t c = 0, d = 0;
    uint32_t status = DUN_FILTER_HEADER_NONE;
};

enum class Step { next, finish };

// Whether the walk goes on to judge the header ending at `end`: not when the run already holds
// user data and this header would start more (SKIP: the run ends before it), nor when its
// bytes are not all there (PARTIAL). Otherwise the header is NONE until judged.
bool opens(Walk &w, bool next_file, uint32_t available, uint64_t end) {
    w.status = next_file ? DUN_FILTER_HEADER_SKIP
               : available < end ? DUN_FILTER_HEADER_PARTIAL
                                 : DUN_FILTER_HEADER_NONE;
    return w.status == DUN_FILTER_HEADER_NONE;
}

Step descriptor(Walk &w, const Identifier *row, const uint8_t *h, uint64_t i, uint32_t available) {
    if (!opens(w, w.user && is(row, "ESPB"), available, i + kDescriptorHeader)) return Step::finish;
    if (!checksum_holds(h + i, 25) || h[i + 48] > 2) return Step::finish;
    const uint32_t first_event = le16(h + i + 8);
    if (first_event < kDescriptorHeader) return Step::finish;
    if (is(row, "ESPB")) {
        w.meta = w.boundary = true;
        if (first_event > kDescriptorHeader) {
            // The space up to the first event is padding.
            w.stop = true;
            w.d = i + kDescriptorHeader;
            w.c = first_event - kDescriptorHeader;
        }
    } else {
        if (first_event == kDescriptorHeader) return Step::finish;
        w.meta = w.boundary = true;
    }
    w.b = i + first_event;
    w.status = DUN_FILTER_HEADER_FOUND;
    return w.stop ? Step::finish : Step::next;
}

Step stream(Walk &w, const Identifier *row, int64_t pos, const uint8_t *h, uint64_t i, uint32_t available) {
    if (!opens(w, w.user && is_data_stream(row), available, i + kStreamHeader)) return Step::finish;
    if (!checksum_holds(h + i, 10)) return Step::finish;
    const uint64_t m = le64(h + i + 8);
    if (m > kLongestStream) return Step::finish;
    const uint16_t attributes = le16(h + i + 4);
    if ((attributes & 0xFFF0) != 0) return Step::finish;
    if ((attributes & 8) != 0) {
        if (!(m > 0 && is(row, "SPAR")) && !(m == 0 && is(row, "STAN"))) return Step::finish;
    } else if (m == 0 && !is(row, "SPAD")) {
        return Step::finish;
    }
    const uint16_t format = le16(h + i + 6);
    if ((format & 0xFF80) != 0 || (format & 6) == 4) return Step::finish;
    const uint64_t e = i + kStreamHeader + m;   // m < 2^63, i < 2^32
    if (e + static_cast<uint64_t>(pos > 0 ? pos : 0) <= m) return Step::finish;

    if (is(row, "MAP2") || is(row, "SMP2") || is(row, "SPAR") || is(row, "TSMP")) {
        const uint64_t s = is(row, "SPAR") || is(row, "TSMP") ? 8 : 0;
        if (m < s) return Step::finish;
        if (m <= s) {
            w.meta = true;
        } else {
            w.user = w.boundary = true;
            w.d = i + kStreamHeader + s;
            w.c = e;
        }
    } else if (is(row, "SPAD")) {
        if (m >= 1 && m <= 0xFFFFFFFFu) {
            w.stop = true;
            w.c = m;
            w.d = i + kStreamHeader;
        } else if (m == 0) {
            w.meta = true;
        } else {
            return Step::finish;
        }
    } else if (is(row, "STAN")) {
        if (m == 0) {
            w.meta = true;
        } else {
            w.c = e;
            w.d = i + kStreamHeader;
            w.user = true;
            w.boundary = (format & 6) != 2;
        }
    } else {
        // Any other stream is meta-data with its contents; the region must stay within 32 bits.
        if (e - (w.user ? w.c : 0) > 0xFFFFFFFFu) return Step::finish;
        w.meta = true;
    }
    w.b = e;
    w.status = DUN_FILTER_HEADER_FOUND;
    return w.stop ? Step::finish : Step::next;
}

uint32_t mtf_process_header(void *, log_t *, uint64_t *, dun_filter_header_result_t *result, int64_t pos,
                            const uint8_t *h, uint32_t available) {
    if (result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    Walk w;
    for (;;) {
        if (w.b + 7 > available) {
            w.status = DUN_FILTER_HEADER_PARTIAL;
            break;
        }
        uint64_t i = w.b;
        while (i < w.b + 3 && h[i] == 0) i++;
        if (h[i] == 0) {   // four zero bytes
            w.status = DUN_FILTER_HEADER_NONE;
            break;
        }
        const Identifier *row = find_identifier(h + i);
        if (row == nullptr) {
            w.status = DUN_FILTER_HEADER_NONE;
            break;
        }
        const Step step = row->kind == kDescriptor ? descriptor(w, row, h, i, available)
                                                   : stream(w, row, pos, h, i, available);
        if (step == Step::finish) break;
    }

    if (!w.user && !w.stop) {
        if (w.meta) {
            if (w.b > 0xFFFFFFFFu) {
                set_status(result, DUN_FILTER_HEADER_NONE);
                return 0;
            }
            found(result, static_cast<uint32_t>(w.b), pos + static_cast<int64_t>(w.b));
        } else {
            set_status(result, w.status);
        }
        return 0;
    }
    // Lengths are reported in 32 bits: a run that does not fit is no header rather than a
    // wrapped length.
    if (w.d > 0xFFFFFFFFu || w.c > w.b || (w.user ? w.b - w.c : w.c) > 0xFFFFFFFFu) {
        set_status(result, DUN_FILTER_HEADER_NONE);
        return 0;
    }
    found(result, static_cast<uint32_t>(w.d), pos + static_cast<int64_t>(w.b));
    if (w.user) {
        if (w.boundary) boundary(result, pos + static_cast<int64_t>(w.c));
        if (w.b > w.c) marker(result, DUN_FILTER_MARKER_META, pos + static_cast<int64_t>(w.c),
                              static_cast<uint32_t>(w.b - w.c));
    } else {
        marker(result, DUN_FILTER_MARKER_PAD, pos + static_cast<int64_t>(w.d), static_cast<uint32_t>(w.c));
    }
    return 0;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_mtf_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"mtf", "1.x", DUN_FILTER_TYPE_MTF, 1, "STAN", 4, 55};
    zeda_filter_fill(registration, &values, mtf_process_header, fixed_magic_offset<0, false>, nullptr, nullptr,
                     nullptr);
}
