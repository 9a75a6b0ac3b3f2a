// Fuzzes the LZJB decoder: malformed, truncated and wrong-length bodies must fail cleanly. The
// decoder that leaves out the first bytes must give the whole decoder's verdict and, past
// those bytes, its output, into a buffer with no room for them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lib_trelmoor_c/cf_lzjb.h"
#include "lib_trelmoor_c/lzjb.h"
#include "tests/fuzz/fuzz_support.h"

KESTRAN_FUZZ_INITIALISE

namespace {

void check_past(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint64_t length = kestran_fuzz::codec_length(data);
    const uint64_t skip = data[0] % (LZJB_PAST_SKIP_MAX + 1);
    const uint8_t none = 0;
    const uint8_t *body = size > 3 ? data + 3 : &none;
    const std::unique_ptr<uint8_t[]> whole(new uint8_t[length > 0 ? length : 1]);
    const bool taken = lzjb_decompress(body, size - 3, whole.get(), length);
    const uint64_t kept = length > skip ? length - skip : 0;
    const std::unique_ptr<uint8_t[]> past(new uint8_t[kept > 0 ? kept : 1]);
    const bool past_taken = lzjb_decompress_past(body, size - 3, past.get(), length, skip);
    if (past_taken != (taken && skip <= length) || (past_taken && memcmp(past.get(), whole.get() + skip, kept) != 0)) {
        fprintf(stderr, "the decoder past %lu bytes differs from the whole decoder\n", static_cast<unsigned long>(skip));
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kestran_fuzz::run_codec(cf_lzjb_decode, cf_lzjb_encode, data, size);
    check_past(data, size);
    return 0;
}
