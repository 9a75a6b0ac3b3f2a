// The tar filter: POSIX "ustar" archives. Each 512-byte header is meta-data; the member's data
// stays in the stream, cut at its end, and the padding to the next 512-byte record is
// meta-data too. A pax extended header ("x" or "g") and its records are meta-data as a whole,
// since they hold names and times that change from one backup to the next.
#include <string.h>

#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

constexpr uint32_t kTarHeader = 512;
constexpr uint32_t kTarMagicOffset = 257;
constexpr uint32_t kChecksumOffset = 148;
constexpr uint32_t kSizeOffset = 124;
constexpr uint32_t kSizeWidth = 11;
constexpr uint32_t kTypeFlag = 156;

bool is_octal(uint8_t c) { return c >= '0' && c <= '7'; }

// An octal field of `width` bytes after optional leading blanks; false when a byte after the
// first non-blank is not an octal digit. All blanks read as `all_blanks_ok` says.
bool read_octal(const uint8_t *field, uint32_t width, bool all_blanks_ok, uint64_t *value) {
    uint32_t i = 0;
    while (i < width && field[i] == ' ') i++;
    *value = 0;
    if (i == width) return all_blanks_ok;
    for (; i < width; i++) {
        if (!is_octal(field[i])) return false;
        *value = *value << 3 | static_cast<uint64_t>(field[i] - '0');
    }
    return true;
}

uint32_t tar_process_header(void *, log_t *, uint64_t *, dun_filter_header_result_t *result, int64_t pos,
                            const uint8_t *h, uint32_t available) {
    if (result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    if (!enough(result, available, kTarHeader)) return 0;
    if (memcmp(h + kTarMagicOffset, "ustar", 5) != 0) return 0;
    // The header sum with the checksum field counted as eight blanks.
    uint32_t sum = 8 * ' ';
    for (uint32_t i = 0; i < kTarHeader; i++) {
        if (i < kChecksumOffset || i >= kChecksumOffset + 8) sum += h[i];
    }
    const uint32_t width = h[154] == 0 ? 6 : 7;
    uint64_t checksum = 0;
    if (!read_octal(h + kChecksumOffset, width, false, &checksum)) return 0;
    if (checksum == 0 || static_cast<uint32_t>(checksum) != sum) return 0;
    uint64_t size = 0;
    if (!read_octal(h + kSizeOffset, kSizeWidth, true, &size)) return 0;

    const uint64_t pad = (kTarHeader - size % kTarHeader) % kTarHeader;
    const int64_t end = pos + kTarHeader + static_cast<int64_t>(size);   // size < 8^11
    uint64_t length = kTarHeader;
    if (h[kTypeFlag] == 'x' || h[kTypeFlag] == 'g') {
        // The extended records are meta-data with their header; a length that does not fit
        // in 32 bits would wrap and lift the wrong bytes.
        length = kTarHeader + size;
        if (length > 0xFFFFFFFFu) return 0;
    }
    found(result, static_cast<uint32_t>(length), end + static_cast<int64_t>(pad));
    boundary(result, end);
    if (pad > 0) marker(result, DUN_FILTER_MARKER_PAD, end, static_cast<uint32_t>(pad));
    return 0;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_tar_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"tar", "POSIX 1003.1-1990", DUN_FILTER_TYPE_TAR, 1, "ustar", 5, kTarHeader};
    zeda_filter_fill(registration, &values, tar_process_header, fixed_magic_offset<kTarMagicOffset, false>, nullptr,
                     nullptr, nullptr);
}
