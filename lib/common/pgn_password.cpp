// lib/common/pgn_password.cpp: protected ("Enc:") passwords with OpenSSL's EVP interfaces.
// The module keeps no state; the keys come from the caller, never from the program.
#include "inc/common/pgn_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "inc/common/com_util.h"

namespace pgn::password {

namespace {

constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesIvBytes = 16;
constexpr size_t kKeyBlockBytes = kAesKeyBytes + kAesIvBytes;
constexpr size_t kAesBlock = 16;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct DecoderCtxFree {
    void operator()(OSSL_DECODER_CTX *ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

[[noreturn]] void fail_with_queue(const char *text) { throw std::runtime_error(text + openssl_error_text()); }

// Overwrites a buffer that held a secret when the scope ends, on every path.
template <typename Buffer>
class Wipe {
public:
    explicit Wipe(Buffer &buffer) : buffer_(buffer) {}
    ~Wipe() {
        if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
    }
    Wipe(const Wipe &) = delete;
    Wipe &operator=(const Wipe &) = delete;

private:
    Buffer &buffer_;
};

// An encrypted private key would make OpenSSL ask for its passphrase on the terminal,
// which a plug-in running inside the database must never do: such a key is refused.
int no_passphrase(char *, int, int, void *) { return -1; }

std::string read_key_file(const std::string &path) {
    auto unreadable = [&] { return std::runtime_error(string_format("Could not read key file %s.", path.c_str())); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw unreadable();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw unreadable();
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (have != text.size()) {
        OPENSSL_cleanse(text.data(), text.size());
        throw unreadable();
    }
    return text;
}

void init_openssl() {
    // The process's OpenSSL configuration file has no say over how a password is protected.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace

void KeyDeleter::operator()(evp_pkey_st *key) const { EVP_PKEY_free(key); }

std::string openssl_error_text() {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        ERR_clear_error();
        return "";
    }
    ERR_print_errors(bio.get());
    char *data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

Key load_rsa_key(size_t key_length, const char *key_text, int kind) {
    if (kind != kPublicKey && kind != kPrivateKey) fail_with_queue("Could not get RSA key. ");
    EVP_PKEY *raw = nullptr;
    // Asking for the key pair makes the decoder refuse a file that holds only a public key.
    const int selection = kind == kPrivateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
    if (!decoder) fail_with_queue("Could not get EVP_PKEY from RSA key. ");
    OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), no_passphrase, nullptr);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(key_text);
    size_t left = key_length;
    const bool decoded = key_text != nullptr && OSSL_DECODER_from_data(decoder.get(), &data, &left) == 1;
    Key key(raw);
    if (!decoded || !key || !EVP_PKEY_is_a(key.get(), "RSA")) fail_with_queue("Could not get RSA key. ");
    return key;
}

namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One RSA-OAEP operation (OAEP's defaults: SHA-1, MGF1 with SHA-1, no label). The output
// is cut to what the key produced: the size asked for first is the key's, and for
// decryption the bytes after the unwrapped ones are not part of them, so a short block is
// never padded out with zeros.
Bytes oaep_run(EVP_PKEY *key, std::span<const unsigned char> data, bool encrypt) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) fail_with_queue("No EVP context. ");
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
        fail_with_queue(encrypt ? "Unable to initialise RSA encryption. " : "Unable to initialise RSA decryption. ");
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
        fail_with_queue("Unable to set RSA padding. ");
    const auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t length = 0;
    if (run(ctx.get(), nullptr, &length, data.data(), data.size()) <= 0)
        fail_with_queue(encrypt ? "Unable to get length of encrypted string. "
                                : "Unable to get length of decrypted string. ");
    Bytes out(length, 0);
    if (run(ctx.get(), out.data(), &length, data.data(), data.size()) <= 0) {
        OPENSSL_cleanse(out.data(), out.size());
        fail_with_queue(encrypt ? "Unable to encrypt string. " : "Unable to decrypt string. ");
    }
    out.resize(length);
    return out;
}

}  // namespace

Bytes rsa_encrypt(evp_pkey_st *key, std::span<const unsigned char> data) { return oaep_run(key, data, true); }

Bytes rsa_decrypt(evp_pkey_st *key, std::span<const unsigned char> data) { return oaep_run(key, data, false); }

namespace {

struct AesTexts {
    const char *init;
    const char *update;
    const char *final;
    const char *overflow;
};

// One AES-256-CBC pass over `data` into a buffer of `capacity` bytes, cut to what it produced.
Bytes aes_run(bool encrypt, std::span<const unsigned char> data, size_t capacity, const unsigned char *key,
              const unsigned char *iv, const AesTexts &texts) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail_with_queue("No EVP context. ");
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        fail_with_queue(texts.init);
    Bytes out(capacity, 0);
    Wipe<Bytes> wipe(out);
    int produced = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &produced, data.data(), static_cast<int>(data.size())) != 1)
        fail_with_queue(texts.update);
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &last) != 1) fail_with_queue(texts.final);
    const size_t total = static_cast<size_t>(produced) + static_cast<size_t>(last);
    if (total > capacity) throw std::runtime_error(string_format("%s(%zu > %zu)", texts.overflow, total, capacity));
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(total));
}

}  // namespace

Bytes aes_encrypt(std::span<const unsigned char> data, const unsigned char *key, const unsigned char *iv) {
    const size_t capacity = (data.size() + kAesBlock - 1) / kAesBlock * kAesBlock + kAesBlock;
    return aes_run(true, data, capacity, key, iv,
                   {"Unable to initialise AES encryption. ", "Unable to encrypt text using AES. ",
                    "Unable to finalise AES encryption. ", "Encrypted text exceeded size of target buffer. "});
}

Bytes aes_decrypt(std::span<const unsigned char> data, const unsigned char *key, const unsigned char *iv) {
    const size_t whole = data.size() / kAesBlock * kAesBlock;
    const size_t capacity = data.size() % kAesBlock == 0 ? data.size() + kAesBlock : whole + 2 * kAesBlock;
    // A failed start is reported by OpenSSL's text alone.
    return aes_run(false, data.first(whole), capacity, key, iv,
                   {"", "Unable to decrypt text using AES. ", "Unable to finalise AES decryption. ",
                    "Decrypted text exceeded size of target buffer. "});
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    const size_t expected = 4 * ((bytes.size() + 2) / 3);
    std::string text(expected + 1, '\0');   // the encoder ends with a NUL
    const int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(),
                                         static_cast<int>(bytes.size()));
    if (produced < 0 || static_cast<size_t>(produced) != expected)
        throw std::runtime_error(
            string_format("Encoded %d bytes when %zu bytes were expected.", produced, expected));
    text.resize(expected);
    return text;
}

Bytes base64_decode(const std::string &text) {
    const size_t expected = text.size() / 4 * 3;
    Bytes out(expected + 1, 0);
    const int produced = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                         static_cast<int>(text.size()));
    if (produced < 0)
        throw std::runtime_error(string_format("Unable to decode string. (error %d) ", produced) +
                                 openssl_error_text());
    if (static_cast<size_t>(produced) != expected)
        throw std::runtime_error(string_format("Decoded %d bytes when %zu bytes were expected", produced, expected));
    out.resize(expected);
    return out;
}

}  // namespace pgn::password

bool password_is_encrypted(const std::string &text) {
    return text.size() >= 4 && text.compare(0, 4, "Enc:") == 0;
}

std::string password_decrypt(size_t key_length, const char *key_text, const std::string &text) {
    using namespace pgn::password;
    init_openssl();
    Key key = load_rsa_key(key_length, key_text, kPrivateKey);
    std::string wrapped_text, cipher_text;
    string_split_at(text.size() >= 4 ? text.c_str() + 4 : "", '|', wrapped_text, cipher_text);
    const Bytes wrapped = base64_decode(wrapped_text);
    // Base64 padding decodes to trailing zeros; the wrapped block is a whole number of
    // 64-byte words of the key, so rounding down drops them.
    Bytes block = rsa_decrypt(key.get(), std::span(wrapped).first(wrapped.size() / 64 * 64));
    Wipe<Bytes> wipe_block(block);
    // A key too small for the block, or a block wrapped short, cannot hold key and IV.
    if (block.size() < kKeyBlockBytes) throw std::runtime_error("Unwrapped key block too short.");
    const Bytes cipher = base64_decode(cipher_text);
    Bytes plain = aes_decrypt(cipher, block.data(), block.data() + kAesKeyBytes);
    Wipe<Bytes> wipe_plain(plain);
    return std::string(plain.begin(), plain.end());
}

std::string password_encrypt(size_t key_length, const char *key_text, size_t length, const char *text) {
    using namespace pgn::password;
    init_openssl();
    Key key = load_rsa_key(key_length, key_text, kPublicKey);
    Bytes block(kKeyBlockBytes, 0);
    Wipe<Bytes> wipe_block(block);
    if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) fail_with_queue("Unable to generate AES key. ");
    const Bytes cipher = aes_encrypt(std::span(reinterpret_cast<const unsigned char *>(text), length), block.data(),
                                     block.data() + kAesKeyBytes);
    const std::string cipher_text = base64_encode(cipher);
    const std::string wrapped_text = base64_encode(rsa_encrypt(key.get(), block));
    return "Enc:" + wrapped_text + "|" + cipher_text;
}

std::string password_decrypt_file(const std::string &key_file, const std::string &text) {
    using namespace pgn::password;
    std::string key = read_key_file(key_file);
    Wipe<std::string> wipe_key(key);
    return password_decrypt(key.size(), key.data(), text);
}

std::string password_encrypt_file(const std::string &key_file, const std::string &password) {
    using namespace pgn::password;
    const std::string key = read_key_file(key_file);
    return password_encrypt(key.size(), key.data(), password.size(), password.data());
}
