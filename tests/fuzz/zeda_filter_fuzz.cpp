// Fuzzes the data filters: each filter's header judgement on exactly the bytes it is given,
// walked from header to header as the engine would, and the engine itself over the stream
// in two buffers, auto detecting or directed. Stream bytes come from a backup: nothing may
// read past them, assert or loop.
//
// Input: byte 0 picks the stream type, bytes 1 and 2 where the stream is cut into two
// buffers; the rest is the stream.
#include <string.h>

#include <vector>

#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_master_filter.h"
#include "lib_trelmoor_c/array.h"
#include "libfilter/zeda_filter.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// One filter on its own: the magic offset at each of its magic's first finds, then headers
// followed from the first find for as long as the filter reports a next header in the stream.
void walk(zeda_filter_descriptor_fn describe, const std::vector<uint8_t> &stream) {
    dun_filter_registration_t r;
    memset(&r, 0, sizeof r);
    describe(&r);
    const dun_filter_context_description_t description = {nullptr, 0};
    uint64_t state = 0;
    void *context = nullptr;
    if (r.create(nullptr, &description, &state, &context) != 0) return;
    const uint64_t n = stream.size();
    int64_t start = -1;
    for (uint64_t m = 0; m + r.magic_length <= n && start < 0; m++) {
        if (memcmp(stream.data() + m, r.magic, r.magic_length) != 0) continue;
        const int64_t o = r.get_magic_offset(context, nullptr, &state, m, stream.data(), n);
        if (o >= 0 && static_cast<uint64_t>(o) <= m) start = static_cast<int64_t>(m) - o;
    }
    int64_t pos = start < 0 ? 0 : start;
    for (int step = 0; step < 512 && static_cast<uint64_t>(pos) < n; step++) {
        dun_filter_header_result_t result;
        memset(&result, 0, sizeof result);
        result.status = DUN_FILTER_HEADER_NONE;
        result.marker_type = DUN_FILTER_MARKER_NONE;
        // The header's bytes in a buffer of exactly their size.
        const std::vector<uint8_t> header(stream.begin() + pos, stream.end());
        if (r.process_header(context, nullptr, &state, &result, pos, header.data(),
                             static_cast<uint32_t>(header.size())) != 0) {
            break;
        }
        if (result.status != DUN_FILTER_HEADER_FOUND && result.status != DUN_FILTER_HEADER_SKIP) break;
        if (result.context_end <= pos) break;
        pos = result.context_end;
    }
    r.advance_offsets(context, nullptr, &state, static_cast<uint32_t>(n));
    r.destroy(context, nullptr, &state);
}

void engine(uint8_t type, uint64_t cut, const std::vector<uint8_t> &stream) {
    dun_filter_t *filter = dun_filter_create(nullptr, type, 0x100000, 0x1400000, nullptr);
    array_t *locations = array_create(sizeof(dun_filter_location_t));
    const std::vector<uint8_t> first(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
    const std::vector<uint8_t> second(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end());
    for (const std::vector<uint8_t> *part : {&first, &second}) {
        if (part->empty()) continue;
        array_set_length(locations, 0);
        dun_filter_find_next(filter, part->data(), part->size(), locations);
    }
    array_destroy(locations);
    dun_filter_destroy(filter);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestran_fuzz::start_library();
    dun_filter_set_library(zeda_filter_register_all);
    dun_master_filter_initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const std::vector<uint8_t> stream(data + 3, data + size);
    for (const zeda_filter_descriptor_fn *d = zeda_filter_descriptor_table(); *d != nullptr; d++) walk(*d, stream);
    // Auto detect, each registered type directed, or a type no filter registers.
    const uint8_t pick = data[0] % 16;
    uint8_t type = DUN_FILTER_TYPE_UNKNOWN;
    if (pick == 15) type = DUN_FILTER_TYPE_RANDOM;
    else if (pick != 0) type = dun_filter_registration_get(pick - 1)->type;
    const uint64_t cut = stream.empty() ? 0 : (uint64_t{data[1]} | uint64_t{data[2]} << 8) % (stream.size() + 1);
    engine(type, cut, stream);
    return 0;
}
