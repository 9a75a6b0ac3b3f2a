// Fuzzes the LZJB decoder: malformed, truncated and wrong-length bodies must fail cleanly. The
// decoder that leaves out the first bytes must give the whole decoder's verdict and, past
// those bytes, its output, into a buffer with no room for them. And the encoder: the input
// itself, compressed into a room of exactly the size the input chooses, must stay inside it
// and expand back through both decoders.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

// The whole input as data: a room from 128 bytes below its length to 127 above (the first
// byte's choice), the skip from the second. A stream no longer than the room, or the input's
// length when the encoder gave up; a stream not shorter than the input would be taken for the
// input itself, so only a shorter one is expanded.
void check_encoder(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const uint64_t n = size;
    const int64_t change = static_cast<int64_t>(data[0]) - 128;
    const uint64_t room = change < 0 && static_cast<uint64_t>(-change) > n ? 0 : n + change;
    const uint64_t skip = data[1] % (std::min<uint64_t>(n, LZJB_PAST_SKIP_MAX) + 1);
    const std::unique_ptr<uint8_t[]> source(new uint8_t[n]);
    memcpy(source.get(), data, n);
    const std::unique_ptr<uint8_t[]> stream(new uint8_t[room > 0 ? room : 1]);
    const uint64_t written = lzjb_compress(source.get(), n, stream.get(), room);
    if (written > room && written != n) {
        fprintf(stderr, "the encoder wrote %lu bytes into a room of %lu\n", static_cast<unsigned long>(written),
                static_cast<unsigned long>(room));
        abort();
    }
    if (written >= n) return;
    const std::unique_ptr<uint8_t[]> whole(new uint8_t[n]);
    const std::unique_ptr<uint8_t[]> past(new uint8_t[n - skip > 0 ? n - skip : 1]);
    if (!lzjb_decompress(stream.get(), written, whole.get(), n) || memcmp(whole.get(), data, n) != 0 ||
        !lzjb_decompress_past(stream.get(), written, past.get(), n, skip) ||
        memcmp(past.get(), data + skip, n - skip) != 0) {
        fprintf(stderr, "the encoder's stream of %lu bytes does not expand back to its input\n",
                static_cast<unsigned long>(n));
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kestran_fuzz::run_codec(cf_lzjb_decode, cf_lzjb_encode, data, size);
    check_past(data, size);
    check_encoder(data, size);
    return 0;
}
