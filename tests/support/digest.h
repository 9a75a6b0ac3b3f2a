// tests/support/digest.h: MD5 digests of test data, computed by the crypto library, for the
// tests that check digests the code under test wrote or reported.
#pragma once
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestran::test {

// The 16 digest bytes of `length` bytes at `data`.
inline std::vector<uint8_t> md5_digest(const void *data, size_t length) {
    std::vector<uint8_t> digest(16);
    unsigned int size = 0;
    EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// The same as a string of 16 bytes.
inline std::string md5_string(std::string_view bytes) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), 16);
}

}  // namespace kestran::test
