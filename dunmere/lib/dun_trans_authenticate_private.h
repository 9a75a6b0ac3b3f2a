// dunmere/lib/dun_trans_authenticate_private.h: Authenticate: what the client's and the server's
// password exchanges share (the two variants, their hashes and cipher runs, and the configured
// security entries). Included by the transaction's client half and its server half (_server.cpp)
// alone.
#pragma once
#include <stdint.h>
#include <string.h>

#include <openssl/rand.h>

#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"

constexpr uint64_t kAuthProofSize = 32;

using AuthBytes = std::vector<uint8_t>;

// The two password exchanges and what tells them apart; the references name the SHA-1
// variant's sites first.
struct AuthVariant {
    bool sha256;
    uint64_t hash_width;
    uint32_t cipher;
    uint64_t key_length;
    uint64_t random_length;
    const char *cipher_name;   // in the encryption notice
    const char *challenge;     // in the wrong-length notices
    const char *challenge_2;
    const char *proof;
    const char *bits;
};

constexpr AuthVariant kAuthSha1 = {false, 20, ENCRYPT_AES128_CBC, 16, 28, "AES-CBC", "AES(X;H(X))", "AES(X,H(X))", "AES(H(P))", "208"};

constexpr AuthVariant kAuthSha256 = {true, 32, ENCRYPT_AES256_CBC, 32, 32, "AES256-CBC", "AES256(X;H(X))", "AES256(X,H(X))",
                             "AES256(H(P))", "256"};

inline AuthBytes auth_hash(const AuthVariant &v, const void *data, uint64_t length) {
    AuthBytes out(v.hash_width);
    if (v.sha256) {
        cryptmisc_iterated_sha256(data, length, 1, out.data());
    } else {
        cryptmisc_iterated_sha1(data, length, 1, out.data());
    }
    return out;
}

inline AuthBytes auth_concat(const AuthBytes &a, const AuthBytes &b) {
    AuthBytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// One separate cipher run: CBC from the zero vector, no padding.
inline errstack_t *auth_cipher(const AuthVariant &v, int direction, const uint8_t *key, AuthBytes &buffer) {
    return encrypt_buffer(v.cipher, direction, key, v.key_length, buffer.data(), buffer.size());
}

// Challenge randomness comes from the operating system's generator.
inline bool auth_draw(AuthBytes &out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

inline const dun_config_security_t *auth_entry_at(const array_t *entries, uint64_t i) {
    return static_cast<const dun_config_security_t *>(array_get_element(entries, i));
}
