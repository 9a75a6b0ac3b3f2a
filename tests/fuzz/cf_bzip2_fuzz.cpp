// Fuzzes the BZip2 decoder: malformed, truncated and wrong-length bodies must fail cleanly
// (a stream that expands to fewer bytes than promised is an error, never an assertion), alone
// and inside a block behind the front end's header and length checks.
#include "lib_trelmoor_c/cf_bzip2.h"
#include "tests/fuzz/fuzz_support.h"

KESTRAN_FUZZ_INITIALISE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kestran_fuzz::run_codec(cf_bzip2_decode, cf_bzip2_encode, data, size);
    kestran_fuzz::run_block(COMPRESS_BZIP2, data, size);
    return 0;
}
