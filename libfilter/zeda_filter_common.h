// libfilter/zeda_filter_common.h: what the filters of the library share: the descriptors that
// fill their registration records, the operations common to several of them, the readers of
// the fixed-width fields of stream headers, and the helpers that fill a header result.
//
// Every byte a filter examines comes from a backup stream: a filter reads only the bytes it
// was given (`available` of them), never trusts a length field before checking it, and never
// lets a length wrap. A wrong guess costs deduplication, never data.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_filter.h"

// Descriptors, in registration order.
void zeda_filter_tar_descriptor(dun_filter_registration_t *registration);
void zeda_filter_commvault_descriptor(dun_filter_registration_t *registration);
void zeda_filter_networker_descriptor(dun_filter_registration_t *registration);
void zeda_filter_tsm_descriptor(dun_filter_registration_t *registration);
void zeda_filter_hpdp_descriptor(dun_filter_registration_t *registration);
void zeda_filter_rman2K_descriptor(dun_filter_registration_t *registration);
void zeda_filter_rman4K_descriptor(dun_filter_registration_t *registration);
void zeda_filter_rman8K_descriptor(dun_filter_registration_t *registration);
void zeda_filter_rman16K_descriptor(dun_filter_registration_t *registration);
void zeda_filter_rman32K_descriptor(dun_filter_registration_t *registration);
void zeda_filter_cpio_newc_descriptor(dun_filter_registration_t *registration);
void zeda_filter_netappdump_descriptor(dun_filter_registration_t *registration);
void zeda_filter_mtf_descriptor(dun_filter_registration_t *registration);
void zeda_filter_luminex_descriptor(dun_filter_registration_t *registration);

// The values of one registration, as the descriptors state them.
typedef struct zeda_filter_values {
    const char *name;
    const char *version;
    uint8_t type;
    uint8_t meta_format;
    const void *magic;
    uint8_t magic_length;
    uint32_t header_length;
} zeda_filter_values_t;

// Fills a registration with the values and the operations; the shared ones are used where an
// operation is NULL (additional_information, advance_offsets, create and destroy).
void zeda_filter_fill(dun_filter_registration_t *registration, const zeda_filter_values_t *values,
                      dun_filter_process_header_fn process_header, dun_filter_get_magic_offset_fn get_magic_offset,
                      dun_filter_create_fn create, dun_filter_advance_offsets_fn advance_offsets,
                      dun_filter_destroy_fn destroy);

// Shared operations.
// No filter reports more than its header result.
uint32_t zeda_filter_no_additional_information(void *context, log_t *log, uint64_t *state, uint32_t start,
                                               uint32_t length, dun_filter_marker_t *marker);
// For filters without a context: nothing to make, and they always stay in context.
uint32_t zeda_filter_create_nothing(log_t *log, const dun_filter_context_description_t *description, uint64_t *state,
                                    void **context);
uint32_t zeda_filter_advance_always(void *context, log_t *log, uint64_t *state, uint32_t length);
// For filters with a context: stay in context while there is one.
uint32_t zeda_filter_advance_with_context(void *context, log_t *log, uint64_t *state, uint32_t length);
// Frees a context made with zeda_filter_context_alloc (or nothing).
uint32_t zeda_filter_destroy_context(void *context, log_t *log, uint64_t *state);
// A zeroed context of `size` bytes in *context: 0, or DUN_FILTER_ERROR when memory is short.
uint32_t zeda_filter_context_alloc(uint64_t size, void **context);

namespace zeda_filter {

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t be64(const uint8_t *p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t le64(const uint8_t *p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

inline void set_status(dun_filter_header_result_t *result, uint32_t status) { result->status = status; }
inline void found(dun_filter_header_result_t *result, uint32_t header_length, int64_t context_end) {
    result->status = DUN_FILTER_HEADER_FOUND;
    result->header_length = header_length;
    result->context_end = context_end;
}
inline void boundary(dun_filter_header_result_t *result, int64_t offset) {
    result->boundary_flag = 1;
    result->boundary_offset = offset;
}
inline void marker(dun_filter_header_result_t *result, uint32_t type, int64_t offset, uint32_t length) {
    result->marker_type = type;
    result->marker_offset = offset;
    result->marker_length = length;
}

// Starts a judgement: PARTIAL with fewer than `needed` bytes (false: the answer is given),
// else NONE until the filter decides otherwise.
inline bool enough(dun_filter_header_result_t *result, uint32_t available, uint32_t needed) {
    result->status = available < needed ? DUN_FILTER_HEADER_PARTIAL : DUN_FILTER_HEADER_NONE;
    return available >= needed;
}

// get_magic_offset of a filter whose magic stands at a fixed offset in its header: that
// offset, or -1 without a buffer (or without a context, for filters that keep one).
template <int64_t kOffset, bool kHasContext>
int64_t fixed_magic_offset(void *context, log_t *, uint64_t *, uint64_t, const uint8_t *buffer, uint64_t) {
    if (buffer == nullptr || (kHasContext && context == nullptr)) return -1;
    return kOffset;
}

// create of a filter whose context starts all zero.
template <typename Context>
uint32_t create_zeroed(log_t *, const dun_filter_context_description_t *, uint64_t *, void **context) {
    return zeda_filter_context_alloc(sizeof(Context), context);
}

}  // namespace zeda_filter
