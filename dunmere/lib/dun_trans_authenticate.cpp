// Authenticate, both halves.
#include "dunmere/lib/dun_trans_authenticate.h"

#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

constexpr int32_t kRefused = 10027;
constexpr int32_t kNoCommonMethod = 10028;
constexpr int32_t kLost = 10021;
constexpr uint64_t kLongField = 1024;
constexpr uint64_t kProofSize = 32;

using Bytes = std::vector<uint8_t>;

// The two password exchanges and what tells them apart; the references name the SHA-1
// variant's sites first.
struct Variant {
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

constexpr Variant kSha1 = {false, 20, ENCRYPT_AES128_CBC, 16, 28, "AES-CBC", "AES(X;H(X))", "AES(X,H(X))", "AES(H(P))", "208"};
constexpr Variant kSha256 = {true, 32, ENCRYPT_AES256_CBC, 32, 32, "AES256-CBC", "AES256(X;H(X))", "AES256(X,H(X))",
                             "AES256(H(P))", "256"};

const char *pick(const Variant &v, const char *sha1, const char *sha256) { return v.sha256 ? sha256 : sha1; }

Bytes hash(const Variant &v, const void *data, uint64_t length) {
    Bytes out(v.hash_width);
    if (v.sha256) {
        cryptmisc_iterated_sha256(data, length, 1, out.data());
    } else {
        cryptmisc_iterated_sha1(data, length, 1, out.data());
    }
    return out;
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// One separate cipher run: CBC from the zero vector, no padding.
errstack_t *cipher(const Variant &v, int direction, const uint8_t *key, Bytes &buffer) {
    return encrypt_buffer(v.cipher, direction, key, v.key_length, buffer.data(), buffer.size());
}

// Challenge randomness comes from the operating system's generator.
bool draw(Bytes &out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

Bytes stored_hash(const Variant &v, const rope_t *password_hash) {
    Bytes out(v.hash_width, 0);
    const uint64_t n = std::min<uint64_t>(v.hash_width, rope_get_length(password_hash));
    memcpy(out.data(), rope_get_data(password_hash), n);
    return out;
}

// "Internal reference #%s." and the message.
errstack_t *referenced(int32_t code, const char *reference, const std::string &message) {
    errstack_t *error = es_create(code, "Internal reference #%s.", reference);
    es_push(error, "%s", message.c_str());
    return error;
}

// The client gives up: "Bye" on the channel and its end-of-transaction mark.
errstack_t *give_up(transaction_t *transaction, uint32_t channel, errstack_t *error) {
    if (dun_trans_write_text(transaction, channel, "Bye")) dun_trans_failed(tr_send_eot_e(transaction));
    return error;
}

std::string incorrect_response(const char *channel) {
    return std::string("The server returned an incorrect response in ") + channel + ".";
}

errstack_t *client_password(transaction_t *transaction, const dun_credential_t *credential, bool encrypt,
                            const Variant &v) {
    const char *password = dun_credential_get_password(credential);
    const char *method = dun_credential_get_method_name(credential);
    if (password == nullptr || password[0] == '\0') {
        return give_up(transaction, 1,
                       referenced(kRefused, pick(v, "77468D7D", "AFCF5D0"),
                                  std::string("The server uses the ") + method +
                                      " security method, which requires\na password. However, you did not provide a "
                                      "password, so the\ncommunication failed."));
    }
    if (!dun_trans_write_text(transaction, 1, "OK")) return dun_trans_lost(transaction);

    const Bytes p1 = hash(v, password, strlen(password));
    const Bytes p2 = hash(v, p1.data(), p1.size());
    Bytes nc(v.random_length);
    if (!draw(nc)) return es_create(kLost, "No random numbers for the authentication challenge.");
    Bytes challenge = concat(nc, hash(v, nc.data(), nc.size()));
    if (errstack_t *error = cipher(v, ENCRYPT_ENCRYPT, p2.data(), challenge)) return error;
    if (!dun_trans_write_text(transaction, 2, std::string(challenge.begin(), challenge.end()))) {
        return dun_trans_lost(transaction);
    }

    std::string answer;
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, answer)) return dun_trans_lost(transaction);
    if (answer == "Bye") {
        return referenced(kRefused, pick(v, "AD286E52", "3B8C2E19"),
                          "The server identified the password you provided as incorrect.\n(Note: The password was "
                          "not disclosed to the server).");
    }
    if (answer != "OK") return referenced(kLost, pick(v, "50C8C140", "D3F70C8E"), incorrect_response("Auth.Chan2"));

    std::string reply;
    if (!dun_trans_read_text(transaction, 3, UINT64_MAX, reply)) return dun_trans_lost(transaction);
    if (reply.size() != challenge.size()) {
        return referenced(kLost, pick(v, "CC9829D4", "B8C7A8AC"), incorrect_response("Auth.Chan3"));
    }
    Bytes server(reply.begin(), reply.end());
    if (errstack_t *error = cipher(v, ENCRYPT_DECRYPT, p2.data(), server)) return error;
    const Bytes ns(server.begin(), server.begin() + static_cast<long>(v.random_length));
    const Bytes x(server.begin() + static_cast<long>(v.random_length), server.end());
    if (ns == nc) {
        return give_up(transaction, 3,
                       referenced(kLost, pick(v, "7FB5A33D", "B2E77352"),
                                  "The server returned a random number identical to that provided\nby this client. "
                                  "This suggests that the server is a spoof server\nthat is attempting a replay "
                                  "attack.\n(Note: The password was not disclosed to the server during all this)."));
    }
    if (hash(v, ns.data(), ns.size()) != x) {
        return give_up(
            transaction, 3,
            referenced(kLost, pick(v, "BA543092", "F7AD2B56"),
                       "The server could not prove that it was configured using the password\nyou provided, despite "
                       "its claim of having just authenticated your\npassword. In theory, this means that the server "
                       "to which you connected\ncould be a spoof server. Consequently, the connection was "
                       "aborted.\n(Note: The password was not disclosed to the server during all this)."));
    }
    if (!dun_trans_write_text(transaction, 3, "OK")) return dun_trans_lost(transaction);

    const Bytes key = hash(v, concat(concat(p2, nc), ns).data(), p2.size() + nc.size() + ns.size());
    Bytes proof(kProofSize, 0);
    memcpy(proof.data(), p1.data(), p1.size());
    if (errstack_t *error = cipher(v, ENCRYPT_ENCRYPT, key.data(), proof)) return error;
    if (!dun_trans_write_text(transaction, 4, std::string(proof.begin(), proof.end())) ||
        !dun_trans_read_text(transaction, 4, DUN_TRANS_SHORT_FIELD, answer)) {
        return dun_trans_lost(transaction);
    }
    if (answer == "Bye") {
        return referenced(kLost, pick(v, "54502071", "F548076D"),
                          "The server rejected the hashed password in Auth.Chan4.\nThis implies an error in the client "
                          "or server software.\n(Note: The password was not disclosed to the server).");
    }
    if (answer != "OK") return referenced(kLost, pick(v, "44C83DE9", "B2D58CC7"), incorrect_response("Auth.Chan4"));
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    if (encrypt) tr_encrypt(transaction, v.cipher, key.data(), v.key_length);
    if (!dun_trans_reset(transaction)) return dun_trans_lost(transaction);
    return nullptr;
}

errstack_t *client_tls(transaction_t *transaction, const dun_credential_t *credential) {
    trm_secure_context_t *context = dun_credential_get_tls_context(credential);
    TRM_ASSERT(context != nullptr, "No security context.");
    if (!dun_trans_write_text(transaction, 1, "OK") || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    if (errstack_t *error = tr_secure_client(transaction, context)) return error;
    if (!dun_trans_reset(transaction)) return dun_trans_lost(transaction);
    return nullptr;
}

// Whether one item of the list, blanks ignored, names the method (any case).
bool listed(const std::string &list, const char *name) {
    for (const std::string &piece : dun_split(list, ',')) {
        std::string item;
        for (char c : piece)
            if (c != ' ' && c != '\t') item.push_back(c);
        if (strcasecmp(item.c_str(), name) == 0) return true;
    }
    return false;
}

}  // namespace

errstack_t *auth_client_none(transaction_t *transaction, const dun_credential_t *credential) {
    const char *password = dun_credential_get_password(credential);
    if (password != nullptr && password[0] != '\0') {
        return give_up(transaction, 1,
                       referenced(kRefused, "C802D089",
                                  "You provided a password, but the server is using the None security\nmethod and "
                                  "does not perform any authentication or channel encryption.\nAborting, in case you "
                                  "were relying on getting a secure connection.\nTo connect to this server, do not "
                                  "provide a password."));
    }
    if (!dun_trans_write_text(transaction, 1, "OK") || dun_trans_failed(tr_wait_eot_e(transaction)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || !dun_trans_reset(transaction)) {
        return dun_trans_lost(transaction);
    }
    return nullptr;
}

errstack_t *auth_client_sha_aes(transaction_t *transaction, const dun_credential_t *credential, bool encrypt) {
    return client_password(transaction, credential, encrypt, kSha1);
}

errstack_t *auth_client_sha256_aes256(transaction_t *transaction, const dun_credential_t *credential, bool encrypt) {
    return client_password(transaction, credential, encrypt, kSha256);
}

errstack_t *dun_trans_authenticate(transaction_t *transaction, const dun_credential_t *credential) {
    dun_credential_check(credential);
    std::string primary;
    if (!dun_trans_write_text(transaction, 0, "Authenticate") ||
        !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, primary)) {
        return dun_trans_lost(transaction);
    }
    // The server ended channel 5 before it wrote channel 1; an older server writes none.
    std::string list(std::min<uint64_t>(tr_available(transaction, 5), DUN_TRANS_SHORT_FIELD), '\0');
    list.resize(tr_read(transaction, 5, list.data(), list.size()));
    const uint32_t method = dun_credential_get_method(credential);
    const char *name = dun_credential_get_method_name(credential);
    const bool chosen = strcasecmp(primary.c_str(), name) == 0 || listed(list, name);
    if (chosen && dun_trans_failed(tr_write_e(transaction, 5, name, strlen(name)))) return dun_trans_lost(transaction);
    if (dun_trans_failed(tr_end_channel_e(transaction, 5))) return dun_trans_lost(transaction);
    if (!chosen) {
        if (dun_trans_write_text(transaction, 1, "Bye")) dun_trans_failed(tr_send_eot_e(transaction));
        return es_create(kNoCommonMethod,
                         "You specified the \"%s\" security method for this connection.\nHowever, the server uses "
                         "security method(s) \"%s\".",
                         name, list.empty() ? primary.c_str() : list.c_str());
    }
    switch (method) {
    case DUN_SECURITY_METHOD_NONE:
        return auth_client_none(transaction, credential);
    case DUN_SECURITY_METHOD_SHA_AES:
    case DUN_SECURITY_METHOD_SHA_NONE:
        return auth_client_sha_aes(transaction, credential, method == DUN_SECURITY_METHOD_SHA_AES);
    case DUN_SECURITY_METHOD_SHA256_AES256:
    case DUN_SECURITY_METHOD_SHA256_NONE:
        return auth_client_sha256_aes256(transaction, credential, method == DUN_SECURITY_METHOD_SHA256_AES256);
    default:
        return client_tls(transaction, credential);
    }
}

// ---------------------------------------------------------------------------------------
// Server half

namespace {

const char *role() { return trm_program_server_noun(false); }

// The server's "Bye" on a channel: the client gave a wrong answer there.
bool refuse(transaction_t *transaction, uint32_t channel) {
    if (dun_trans_write_text(transaction, channel, "Bye")) dun_trans_failed(tr_send_eot_e(transaction));
    return false;
}

bool server_password(transaction_t *transaction, log_t *log, const rope_t *password_hash, bool encrypt,
                     const Variant &v, const char *name) {
    const Bytes p2 = stored_hash(v, password_hash);
    Bytes ns(v.random_length);
    if (!draw(ns)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, no random numbers could be drawn.", name);
        return false;
    }
    std::string received;
    if (!dun_trans_read_text(transaction, 2, kLongField, received)) return false;
    const uint64_t challenge_size = v.random_length + v.hash_width;
    if (received.size() != challenge_size) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided wrong length %s.", name, v.challenge);
        return refuse(transaction, 2);
    }
    Bytes client(received.begin(), received.end());
    if (errstack_t *error = cipher(v, ENCRYPT_DECRYPT, p2.data(), client)) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        return refuse(transaction, 2);
    }
    const Bytes nc(client.begin(), client.begin() + static_cast<long>(v.random_length));
    const Bytes x(client.begin() + static_cast<long>(v.random_length), client.end());
    if (nc == ns) {
        DUN_LOG(log, LOG_LEVEL_FATAL,
                "In a coincidence that defies the imagination, two %s-bit random numbers generated by the client and "
                "the %s are identical. This suggests very bad random number generation or some form of stored-replay "
                "attack.",
                v.bits, role());
        return refuse(transaction, 2);
    }
    if (hash(v, nc.data(), nc.size()) != x) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided incorrect password (X vs H(X) error).",
                name);
        return refuse(transaction, 2);
    }
    Bytes challenge = concat(ns, hash(v, ns.data(), ns.size()));
    if (errstack_t *error = cipher(v, ENCRYPT_ENCRYPT, p2.data(), challenge)) {
        dun_trans_log_error(log, error);
        es_destroy(error);
        return refuse(transaction, 2);
    }
    std::string answer;
    if (!dun_trans_write_text(transaction, 2, "OK") ||
        !dun_trans_write_text(transaction, 3, std::string(challenge.begin(), challenge.end())) ||
        !dun_trans_read_text(transaction, 3, DUN_TRANS_SHORT_FIELD, answer)) {
        return false;
    }
    if (answer == "Bye") {
        DUN_LOG(log, LOG_LEVEL_SEVERE,
                "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the client had already "
                "provided a valid %s, this is unexpected and suggests an attack or a bug in the %s or client.",
                name, role(), v.challenge_2, role());
        return false;
    }
    if (answer != "OK") {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, the client returned an incorrect response.", name);
        return false;
    }
    const Bytes key = hash(v, concat(concat(p2, nc), ns).data(), p2.size() + nc.size() + ns.size());
    if (!dun_trans_read_text(transaction, 4, kLongField, received)) return false;
    if (received.size() != kProofSize) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided wrong length %s.", name, v.proof);
        return refuse(transaction, 4);
    }
    Bytes proof(received.begin(), received.end());
    bool proven = false;
    if (errstack_t *error = cipher(v, ENCRYPT_DECRYPT, key.data(), proof)) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    } else {
        const Bytes p1(proof.begin(), proof.begin() + static_cast<long>(v.hash_width));
        const Bytes check = hash(v, p1.data(), p1.size());
        proven = CRYPTO_memcmp(check.data(), p2.data(), p2.size()) == 0;
    }
    if (!proven) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided an incorrect H(P).", name);
        return refuse(transaction, 4);
    }
    if (!dun_trans_write_text(transaction, 4, "OK") || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return false;
    }
    if (encrypt) tr_encrypt(transaction, v.cipher, key.data(), v.key_length);
    return dun_trans_reset(transaction);
}

const dun_config_security_t *entry_at(const array_t *entries, uint64_t i) {
    return static_cast<const dun_config_security_t *>(array_get_element(entries, i));
}

}  // namespace

bool auth_server_sha_aes(transaction_t *transaction, log_t *log, const rope_t *password_hash, bool encrypt) {
    return server_password(transaction, log, password_hash, encrypt, kSha1, encrypt ? "SHA-AES" : "SHA-None");
}

bool auth_server_sha256_aes256(transaction_t *transaction, log_t *log, const rope_t *password_hash, bool encrypt) {
    return server_password(transaction, log, password_hash, encrypt, kSha256, encrypt ? "SHA256-AES256" : "SHA256-None");
}

void dun_trans_format_security_methods(const array_t *entries, rope_t *rope) {
    TRM_ASSERT(array_get_element_size(entries) == sizeof(dun_config_security_t), "Array elements incorrect size.");
    TRM_ASSERT(rope_is_empty(rope), "Not empty.");
    for (uint64_t i = 0; i < array_get_length(entries); ++i) {
        if (i > 0) rope_append_string(rope, ", ");
        rope_append_string(rope, dun_security_method_to_string(static_cast<uint32_t>(entry_at(entries, i)->method)));
    }
}

int dun_trans_authenticate_server(transaction_t *transaction, log_t *log, array_t *entries) {
    // A connection without a usable virtual server is refused, never the server stopped.
    if (entries == nullptr || array_get_length(entries) == 0) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "No security methods specified.");
        return 2;
    }
    rope_t *methods = rope_create(nullptr);
    dun_trans_format_security_methods(entries, methods);
    DUN_LOG(log, LOG_LEVEL_DEBUG, "Virtual %s's security method(s) \"%s\".", role(), rope_get_data(methods));
    const char *primary = dun_security_method_to_string(static_cast<uint32_t>(entry_at(entries, 0)->method));
    const bool written = dun_trans_write_text(transaction, 5, rope_get_data(methods)) &&
                         dun_trans_write_text(transaction, 1, primary);
    rope_destroy(methods);
    if (!written) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Unable to offer the security methods to the client.");
        return 2;
    }
    std::string answer;
    if (!dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, answer)) return 2;
    if (answer == "Bye") {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "The client rejected the security method.");
        return 2;
    }
    if (answer != "OK") {
        DUN_LOG(log, LOG_LEVEL_SEVERE,
                "An error occurred in the client/%s transaction. In Auth.chan1, %s was expecting \"OK\" or \"Bye\", "
                "received \"%s\".",
                role(), role(), answer.c_str());
        return 2;
    }
    std::string chosen(std::min<uint64_t>(tr_available(transaction, 5), DUN_TRANS_SHORT_FIELD), '\0');
    chosen.resize(tr_read(transaction, 5, chosen.data(), chosen.size()));
    if (chosen.empty()) chosen = primary;
    const dun_config_security_t *entry = nullptr;
    const uint32_t method = dun_security_method_from_string(chosen.c_str());
    for (uint64_t i = 0; i < array_get_length(entries) && method != DUN_SECURITY_METHOD_UNKNOWN; ++i) {
        if (static_cast<uint32_t>(entry_at(entries, i)->method) == method) {
            entry = entry_at(entries, i);
            break;
        }
    }
    if (entry == nullptr) {
        DUN_LOG(log, LOG_LEVEL_SEVERE,
                "An error occurred in the client/%s transaction. In Auth.chan2, %s was expecting an authentication "
                "method, received \"%s\".",
                role(), role(), chosen.c_str());
        return 2;
    }
    switch (method) {
    case DUN_SECURITY_METHOD_NONE:
        if (dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction)) ||
            !dun_trans_reset(transaction)) {
            return 2;
        }
        return 0;
    case DUN_SECURITY_METHOD_SHA_AES:
    case DUN_SECURITY_METHOD_SHA_NONE:
    case DUN_SECURITY_METHOD_SHA256_AES256:
    case DUN_SECURITY_METHOD_SHA256_NONE: {
        const bool sha256 = method == DUN_SECURITY_METHOD_SHA256_AES256 || method == DUN_SECURITY_METHOD_SHA256_NONE;
        const bool encrypt = method == DUN_SECURITY_METHOD_SHA_AES || method == DUN_SECURITY_METHOD_SHA256_AES256;
        if (entry->key == nullptr) {
            DUN_LOG(log, LOG_LEVEL_SEVERE, "The %s security method has no password.", chosen.c_str());
            return 2;
        }
        const bool ok = sha256 ? auth_server_sha256_aes256(transaction, log, entry->key, encrypt)
                               : auth_server_sha_aes(transaction, log, entry->key, encrypt);
        if (!ok) return 2;
        if (encrypt) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "The connection will be encrypted using %s from now on.",
                    sha256 ? kSha256.cipher_name : kSha1.cipher_name);
        }
        return 0;
    }
    default: {
        if (dun_trans_failed(tr_wait_eot_e(transaction)) || dun_trans_failed(tr_send_eot_e(transaction))) return 2;
        errstack_t *error = entry->tls != nullptr
                                ? tr_secure_server(transaction, entry->tls)
                                : es_create(kLost, "The TLS security method has no TLS context.");
        if (error != nullptr) {
            DUN_LOG(log, LOG_LEVEL_ERROR, "%s", es_text(error, ES_LAYOUT_SERIAL));
            es_destroy(error);
            return 2;
        }
        if (!dun_trans_reset(transaction)) return 2;
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "The connection will be encrypted using %s from now on.", "TLS-AES256");
        return 0;
    }
    }
}

rope_t *dun_trans_authenticate_password_hash(uint32_t method, const char *password) {
    const bool sha256 = method == DUN_SECURITY_METHOD_SHA256_AES256 || method == DUN_SECURITY_METHOD_SHA256_NONE ||
                        method == DUN_SECURITY_METHOD_TLS_SHA256_AES256;
    const Variant &v = sha256 ? kSha256 : kSha1;
    Bytes out(v.hash_width);
    if (sha256) {
        cryptmisc_iterated_sha256(password, strlen(password), 2, out.data());
    } else {
        cryptmisc_iterated_sha1(password, strlen(password), 2, out.data());
    }
    return rope_create_bytes(out.data(), out.size());
}
