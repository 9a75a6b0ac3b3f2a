// dm/lib/md5.cpp: MD5 of the transport library, computed by the crypto library's digest
// interface. The digest is fetched once and released when the library is unloaded (Db2
// loads and unloads the plug-in many times in one process); each context owns its digest
// state from md5_init to md5_final.
#include "dm/inc/util.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace {

struct MdFree {
    void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};

const EVP_MD *md5_method() {
    // A static's destructor runs at dlclose as well as at exit.
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    return md.get();
}

// Running out of memory or missing the digest in the crypto library leaves no way to
// produce a digest, and these functions cannot report a failure.
[[noreturn]] void md5_fatal(const char *what) {
    fprintf(stderr, "md5: %s failed\n", what);
    abort();
}

EVP_MD_CTX *state(md5_ctx_t *ctx) {
    assert(ctx != nullptr);
    assert(ctx->evp != nullptr);
    return static_cast<EVP_MD_CTX *>(ctx->evp);
}

}  // namespace

void md5_init(md5_ctx_t *ctx) {
    assert(ctx != nullptr);
    const EVP_MD *md = md5_method();
    if (!md) md5_fatal("fetching MD5");
    EVP_MD_CTX *evp = EVP_MD_CTX_new();
    if (!evp) md5_fatal("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex2(evp, md, nullptr) != 1) md5_fatal("EVP_DigestInit_ex2");
    ctx->evp = evp;
}

void md5_update(md5_ctx_t *ctx, const char *data, int length) {
    if (length <= 0) return;
    if (EVP_DigestUpdate(state(ctx), data, static_cast<size_t>(length)) != 1)
        md5_fatal("EVP_DigestUpdate");
}

void md5_final(md5_ctx_t *ctx, unsigned char digest[16]) {
    EVP_MD_CTX *evp = state(ctx);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(evp, digest, &n) != 1 || n != 16) md5_fatal("EVP_DigestFinal_ex");
    EVP_MD_CTX_free(evp);
    ctx->evp = nullptr;
}

int md5_hex(const unsigned char digest[16], char text[33]) {
    if (!digest || !text) return -1;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    text[32] = '\0';
    return 0;
}

void md5_buffer(const char *data, int length, unsigned char digest[16]) {
    md5_ctx_t ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, length);
    md5_final(&ctx, digest);
}
