// inc/common/pgn_password.h: passwords stored in protected form in the configuration file.
//
// A protected text is "Enc:", W, "|", C. W is the Base64 of a 48-byte key block (an AES-256
// key and a CBC IV, fresh for every encryption) wrapped with RSA-OAEP (SHA-1) under the
// operator's public key; C is the Base64 of the password under AES-256-CBC with PKCS#7
// padding. No key is built in: the pair lives in PEM files that the operator creates and
// the plug-in's configuration names. Every failure throws std::runtime_error; no text
// thrown carries the password, the decrypted text or key material.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

// True when the text has at least four characters and begins with "Enc:" (case counts).
bool password_is_encrypted(const std::string &text);

// The password behind a protected text (prefix included), using a PEM RSA private key of
// `key_length` bytes.
std::string password_decrypt(size_t key_length, const char *key_text, const std::string &text);
// The protected text of `length` bytes of password, using a PEM RSA public key (PKCS#1
// "RSA PUBLIC KEY"; the generic "PUBLIC KEY" form is read too).
std::string password_encrypt(size_t key_length, const char *key_text, size_t length, const char *text);

// The same with the key read from a file; a file that cannot be read throws
// "Could not read key file <path>.".
std::string password_decrypt_file(const std::string &key_file, const std::string &text);
std::string password_encrypt_file(const std::string &key_file, const std::string &password);

struct evp_pkey_st;

// The steps the two directions are made of, for the encrypting side and for tests that
// build protected texts by hand.
namespace pgn::password {

using Bytes = std::vector<unsigned char>;

struct KeyDeleter {
    void operator()(evp_pkey_st *key) const;
};
using Key = std::unique_ptr<evp_pkey_st, KeyDeleter>;

enum KeyKind : int { kPublicKey = 0, kPrivateKey = 1 };

// Reads a PEM RSA key of the given kind from memory; any other kind, text or key type
// throws "Could not get RSA key. ".
Key load_rsa_key(size_t key_length, const char *key_text, int kind);
// RSA-OAEP with SHA-1 and no label. Decryption answers only the bytes the key produced.
Bytes rsa_encrypt(evp_pkey_st *key, std::span<const unsigned char> data);
Bytes rsa_decrypt(evp_pkey_st *key, std::span<const unsigned char> data);
// AES-256-CBC with PKCS#7 padding; key 32 bytes, IV 16 bytes. Decryption takes only the
// whole 16-byte blocks of `data`.
Bytes aes_encrypt(std::span<const unsigned char> data, const unsigned char *key, const unsigned char *iv);
Bytes aes_decrypt(std::span<const unsigned char> data, const unsigned char *key, const unsigned char *iv);
// Standard Base64 with "=" padding and no line breaks; decoding gives three bytes for every
// four characters (the padding decodes to trailing zero bytes).
std::string base64_encode(std::span<const unsigned char> bytes);
Bytes base64_decode(const std::string &text);
// OpenSSL's error queue as text (emptying it); may be empty.
std::string openssl_error_text();

}  // namespace pgn::password
