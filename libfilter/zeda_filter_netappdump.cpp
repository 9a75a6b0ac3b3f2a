// The NetApp dump filter: 1024-byte headers, each followed by a number of 1024-byte data
// records. The context counts the bytes of the current file seen so far, so that a file
// spread over several headers gets one boundary at its exact end and the slack of its last
// record is padding.
#include <string.h>

#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

constexpr uint32_t kRecord = 1024;
constexpr uint32_t kNetappdumpMagicOffset = 24;
constexpr uint32_t kWordSum = 84446;
constexpr uint8_t kNetappdumpMagic[4] = {0x00, 0x00, 0xEA, 0x6C};

struct NetappdumpContext {
    uint32_t type;   // of the last header
    uint64_t seen;   // bytes of the current file so far
};

uint32_t netappdump_none(NetappdumpContext *c, dun_filter_header_result_t *result) {
    memset(c, 0, sizeof *c);
    set_status(result, DUN_FILTER_HEADER_NONE);
    return 0;
}

uint32_t netappdump_process_header(void *context, log_t *, uint64_t *, dun_filter_header_result_t *result,
                                   int64_t pos, const uint8_t *h, uint32_t available) {
    auto *c = static_cast<NetappdumpContext *>(context);
    if (c == nullptr || result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    if (!enough(result, available, kRecord)) return 0;
    const uint32_t type = be32(h);
    c->type = type;
    uint64_t records = 0;
    switch (type) {
    case 1:
    case 5: break;
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
        records = be32(h + 160);
        if (records >= 0x80000000u) return netappdump_none(c, result);
        if (type == 2) c->seen = 0;   // a new file starts
        break;
    default: return netappdump_none(c, result);
    }
    if (memcmp(h + kNetappdumpMagicOffset, kNetappdumpMagic, sizeof kNetappdumpMagic) != 0) return netappdump_none(c, result);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kRecord; i += 4) sum += be32(h + i);
    if (sum != kWordSum) return netappdump_none(c, result);

    const uint64_t data = records * kRecord;   // below 2^41
    const int64_t end = pos + kRecord + static_cast<int64_t>(data);
    if (type == 2 || type == 4) {
        const uint64_t size = be64(h + 40);
        const uint64_t seen = c->seen;
        if (seen + data < seen || size < seen) return netappdump_none(c, result);
        c->seen = seen + data;
        if (c->seen >= size) {
            // The file ends in this header's records; the rest of the last record is slack.
            const uint64_t excess = c->seen - size;
            if (excess > 0xFFFFFFFFu) return netappdump_none(c, result);
            c->seen = 0;
            const int64_t file_end = pos + kRecord + static_cast<int64_t>(size - seen);
            boundary(result, file_end);
            if (excess > 0) marker(result, DUN_FILTER_MARKER_PAD, file_end, static_cast<uint32_t>(excess));
        }
    } else if (records > 0) {
        boundary(result, end);
    }
    found(result, kRecord, end);
    return 0;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_netappdump_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"netappdump", "7.2.4", DUN_FILTER_TYPE_NETAPPDUMP, 1, kNetappdumpMagic, 4, kRecord};
    zeda_filter_fill(registration, &values, netappdump_process_header, fixed_magic_offset<kNetappdumpMagicOffset, true>,
                     create_zeroed<NetappdumpContext>, zeda_filter_advance_with_context, nullptr);
}
