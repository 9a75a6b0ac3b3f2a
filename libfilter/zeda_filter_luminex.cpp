// The Luminex filter: blocks behind a 24-byte header that gives the block's data length and,
// as a check, the length of the block before it.
#include <string.h>

#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "libfilter/zeda_filter_common.h"

namespace zeda_filter {
namespace {

// Checks the header at h, reports its 24 bytes as header and hands found the position behind the
// block's data, where the next header is due. The context links the calls: an accepted header
// stores its data length in previous, and the next one must repeat that value in its back field,
// so headers have to arrive in stream order. luminex_create sets previous to -1, which spares the
// first header this comparison.
constexpr uint32_t kLuminexHeader = 24;
constexpr uint32_t kLuminexMagicOffset = 12;
constexpr uint32_t kLuminexLargestBlock = 0x40000;

struct LuminexContext {
    int32_t previous;   // the previous block's data length, -1 before the first
};

uint32_t luminex_process_header(void *context, log_t *log, uint64_t *, dun_filter_header_result_t *result,
                                int64_t pos, const uint8_t *h, uint32_t available) {
    auto *c = static_cast<LuminexContext *>(context);
    if (c == nullptr || result == nullptr || h == nullptr) return DUN_FILTER_ERROR;
    if (!enough(result, available, kLuminexHeader)) return 0;
    if (memcmp(h, "1XENIMUL", 8) != 0) {
        DUN_LOG(log, LOG_LEVEL_DEBUG,
                "Encountered unexpected Luminex header format. No data loss occurred. Dedupe performance may be "
                "impacted.");
        return 0;
    }
    const uint32_t length = be32(h + 20);
    const uint32_t back = be32(h + 8);
    // A length of 0x1000 at pos 0 gives an end of 0x1018, and the next header passes only with
    // 0x1000 in back. Both lengths may be 0x40000 at most, so the cast into previous can't turn
    // negative and be taken for the -1 marker.
    if ((c->previous == -1 || static_cast<uint32_t>(c->previous) == back) && length <= kLuminexLargestBlock &&
        back <= kLuminexLargestBlock) {
        found(result, kLuminexHeader, pos + kLuminexHeader + length);
        c->previous = static_cast<int32_t>(length);
        return 0;
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG,
            "Filter encountered unexpected Luminex header format. No data loss occurred. Dedupe performance may be "
            "impacted.");
    return 0;
}

uint32_t luminex_create(log_t *, const dun_filter_context_description_t *, uint64_t *, void **context) {
    const uint32_t error = zeda_filter_context_alloc(sizeof(LuminexContext), context);
    if (error == 0) static_cast<LuminexContext *>(*context)->previous = -1;
    return error;
}

}  // namespace
}  // namespace zeda_filter

void zeda_filter_luminex_descriptor(dun_filter_registration_t *registration) {
    using namespace zeda_filter;
    const zeda_filter_values_t values = {"luminex", "v1.0.1.6", DUN_FILTER_TYPE_LUMINEX, 1, "LUMINEX1", 8, kLuminexHeader};
    zeda_filter_fill(registration, &values, luminex_process_header, fixed_magic_offset<kLuminexMagicOffset, true>,
                     luminex_create, zeda_filter_advance_with_context, nullptr);
}
