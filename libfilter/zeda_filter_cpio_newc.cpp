// The cpio "newc" filter: each member's 110-byte ASCII header and its name, padded to four
// bytes, are meta-data; the member's data stays in the stream, cut at its end, and its
// padding to four bytes is meta-data.
#include <string.h>

#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

constexpr uint32_t kFixed = 110;
constexpr uint32_t kLongestName = 1938;   // with its terminating zero; header and name fit 2048 bytes

// An 8-digit hexadecimal field (either case); false for any other character.
bool read_hex(const uint8_t *field, uint32_t *value) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        const uint8_t c = field[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        v = v << 4 | digit;
    }
    *value = v;
    return true;
}

uint32_t cpio_process_header(void *, log_t *, uint64_t *, dun_filter_header_result_t *result, int64_t pos,
                             const uint8_t *h, uint32_t available) {
    if (result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    if (!enough(result, available, kFixed)) return 0;
    uint32_t check = 0;
    uint32_t size = 0;
    uint32_t name_size = 0;
    if (memcmp(h, "070701", 6) != 0 || !read_hex(h + 102, &check) || check != 0 || !read_hex(h + 54, &size) ||
        !read_hex(h + 94, &name_size) || name_size == 0 || name_size > kLongestName) {
        return 0;
    }
    if (available < kFixed + name_size) {
        set_status(result, DUN_FILTER_HEADER_PARTIAL);
        return 0;
    }
    // Exactly name_size - 1 non-zero bytes, then the terminating zero.
    const uint8_t *name = h + kFixed;
    if (name[name_size - 1] != 0 || memchr(name, 0, name_size - 1) != nullptr) return 0;

    const uint32_t length = (kFixed + name_size + 3) & ~3u;
    const int64_t end = pos + length + static_cast<int64_t>(size);
    if (size % 4 != 0) {
        const uint32_t pad = 4 - size % 4;
        found(result, length, end + pad);
        boundary(result, end);
        marker(result, DUN_FILTER_MARKER_PAD, end, pad);
    } else {
        found(result, length, end);
        if (size != 0) boundary(result, end);
    }
    return 0;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_cpio_newc_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"cpio_newc", "SVR4", DUN_FILTER_TYPE_CPIO_NEWC, 1, "070701", 6, 2048};
    zeda_filter_fill(registration, &values, cpio_process_header, fixed_magic_offset<0, false>, nullptr, nullptr,
                     nullptr);
}
