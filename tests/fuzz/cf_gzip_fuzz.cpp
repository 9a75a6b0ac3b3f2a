// Fuzzes the GZip and FastGZip decoder (one zlib stream reader for both levels): streams that
// are malformed, truncated or expand to the wrong length must fail cleanly, alone and inside
// a block of either algorithm behind the front end's header and length checks.
#include "lib_trelmoor_c/cf_gzip.h"
#include "tests/fuzz/fuzz_support.h"

KESTRAN_FUZZ_INITIALISE

namespace {
bool fast_gzip_encode(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length) {
    return cf_gzip_encode(source, length, destination, room, CF_FAST_GZIP_LEVEL, body_length);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kestran_fuzz::run_codec(cf_gzip_decode, fast_gzip_encode, data, size);
    kestran_fuzz::run_block(size % 2 ? COMPRESS_GZIP : COMPRESS_FAST_GZIP, data, size);
    return 0;
}
