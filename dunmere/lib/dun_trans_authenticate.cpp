// Authenticate, the client's side: the password and TLS exchanges a client offers, and the
// password hash a client keeps.
#include "dunmere/lib/dun_trans_authenticate.h"

#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_authenticate_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"

namespace {


// Both hash variants run through the same code, so the reference given to a user is picked from a
// pair; the same failure thus yields a different reference for SHA-1 and SHA-256, and the number
// alone tells which variant was running.
const char *pick(const AuthVariant &v, const char *sha1, const char *sha256) { return v.sha256 ? sha256 : sha1; }

// "Internal reference #%s." and the message.
errstack_t *referenced(int32_t code, const char *reference, const std::string &message) {
    // The reference goes in at creation and the message is pushed after it. The message passes
    // through "%s", so a percent sign in it is not taken as a format.
    errstack_t *error = es_create(code, "Internal reference #%s.", reference);
    es_push(error, "%s", message.c_str());
    return error;
}

// The client gives up: "Bye" on the channel and its end-of-transaction mark.
errstack_t *give_up(transaction_t *transaction, uint32_t channel, errstack_t *error) {
    // The end mark is sent only if "Bye" went out, and a failed send changes nothing for the
    // caller: the error passed in is returned either way, because the reason for giving up matters
    // more than a lost farewell.
    if (dun_trans_write_text(transaction, channel, "Bye")) dun_trans_failed(tr_send_eot_e(transaction));
    return error;
}

// Used for answers that are neither "OK" nor "Bye", and for a channel 3 reply of the wrong length.
std::string incorrect_response(const char *channel) {
    return std::string("The server returned an incorrect response in ") + channel + ".";
}

// Mutual proof in four channels: 1 accepts the method, 2 carries the client's challenge, 3 the
// server's, 4 the client's final proof. Both challenges are ciphered under p2, the double hash of
// the password; the session key then mixes p2 with both random numbers. The password itself is
// never written to a channel.
errstack_t *client_password(transaction_t *transaction, const dun_credential_t *credential, bool encrypt,
                            const AuthVariant &v) {
    const char *password = dun_credential_get_password(credential);
    const char *method = dun_credential_get_method_name(credential);
    // A null and an empty password are treated alike, and the check precedes the "OK" on channel
    // 1, so the exchange is declined before any challenge exists.
    if (password == nullptr || password[0] == '\0') {
        return give_up(transaction, 1,
                       referenced(DUN_ERROR_CREDENTIAL, pick(v, "77468D7D", "AFCF5D0"),
                                  std::string("The server uses the ") + method +
                                      " security method, which requires\na password. However, you did not provide a "
                                      "password, so the\ncommunication failed."));
    }
    if (!dun_trans_write_text(transaction, 1, "OK")) return dun_trans_lost(transaction);

    // p1 is the hash of the password and p2 the hash of p1. p2 keys the two challenges, while p1
    // is held back until channel 4, where knowing it shows more than knowing p2.
    const AuthBytes p1 = auth_hash(v, password, strlen(password));
    const AuthBytes p2 = auth_hash(v, p1.data(), p1.size());
    AuthBytes nc(v.random_length);
    if (!auth_draw(nc)) return es_create(DUN_ERROR_CONNECTION_LOST,
                                         "No random numbers for the authentication challenge.");
    // The layout is the random number followed by its hash, then ciphered in place under p2. A
    // receiver that deciphers with another key gets a pair whose halves do not match.
    AuthBytes challenge = auth_concat(nc, auth_hash(v, nc.data(), nc.size()));
    if (errstack_t *error = auth_cipher(v, ENCRYPT_ENCRYPT, p2.data(), challenge)) return error;
    if (!dun_trans_write_text(transaction, 2, std::string(challenge.begin(), challenge.end()))) {
        return dun_trans_lost(transaction);
    }

    std::string answer;
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, answer)) return dun_trans_lost(transaction);
    // "Bye" at this point is reported as a wrong password, a credential error; any other answer
    // but "OK" is a protocol failure and counts as a lost connection.
    if (answer == "Bye") {
        return referenced(DUN_ERROR_CREDENTIAL, pick(v, "AD286E52", "3B8C2E19"),
                          "The server identified the password you provided as incorrect.\n(Note: The password was "
                          "not disclosed to the server).");
    }
    if (answer != "OK") return referenced(DUN_ERROR_CONNECTION_LOST, pick(v, "50C8C140", "D3F70C8E"),
                                          incorrect_response("Auth.Chan2"));

    std::string reply;
    if (!dun_trans_read_text(transaction, 3, UINT64_MAX, reply)) return dun_trans_lost(transaction);
    // The server's challenge has the same layout as the client's, so its length must be equal. The
    // check has to stay ahead of the split below, which takes the first v.random_length bytes
    // without testing the size again.
    if (reply.size() != challenge.size()) {
        return referenced(DUN_ERROR_CONNECTION_LOST, pick(v, "CC9829D4", "B8C7A8AC"), incorrect_response("Auth.Chan3"));
    }
    AuthBytes server(reply.begin(), reply.end());
    if (errstack_t *error = auth_cipher(v, ENCRYPT_DECRYPT, p2.data(), server)) return error;
    const AuthBytes ns(server.begin(), server.begin() + static_cast<long>(v.random_length));
    const AuthBytes x(server.begin() + static_cast<long>(v.random_length), server.end());
    // A server that merely echoed the client's challenge would pass the hash test below, since nc
    // is followed by its own correct hash. Equal random numbers are therefore refused separately.
    if (ns == nc) {
        return give_up(transaction, 3,
                       referenced(DUN_ERROR_CONNECTION_LOST, pick(v, "7FB5A33D", "B2E77352"),
                                  "The server returned a random number identical to that provided\nby this client. "
                                  "This suggests that the server is a spoof server\nthat is attempting a replay "
                                  "attack.\n(Note: The password was not disclosed to the server during all this)."));
    }
    // A matching hash shows that the server ciphered its challenge under the same p2, so it is
    // tested before p1 is sent in any form.
    if (auth_hash(v, ns.data(), ns.size()) != x) {
        return give_up(
            transaction, 3,
            referenced(DUN_ERROR_CONNECTION_LOST, pick(v, "BA543092", "F7AD2B56"),
                       "The server could not prove that it was configured using the password\nyou provided, despite "
                       "its claim of having just authenticated your\npassword. In theory, this means that the server "
                       "to which you connected\ncould be a spoof server. Consequently, the connection was "
                       "aborted.\n(Note: The password was not disclosed to the server during all this)."));
    }
    if (!dun_trans_write_text(transaction, 3, "OK")) return dun_trans_lost(transaction);

    // The key is the hash of p2, nc and ns in that order; swapping nc and ns would give a
    // different key. The joined buffer is a temporary that lives until the end of the full
    // expression, so its pointer stays valid during the hash call.
    const AuthBytes key = auth_hash(v, auth_concat(auth_concat(p2, nc), ns).data(), p2.size() + nc.size() + ns.size());
    // The proof has one fixed size for both variants: p1 at the front and zeros behind it.
    // kAuthProofSize must be no smaller than the hash, or the copy would overrun the buffer.
    AuthBytes proof(kAuthProofSize, 0);
    memcpy(proof.data(), p1.data(), p1.size());
    if (errstack_t *error = auth_cipher(v, ENCRYPT_ENCRYPT, key.data(), proof)) return error;
    if (!dun_trans_write_text(transaction, 4, std::string(proof.begin(), proof.end())) ||
        !dun_trans_read_text(transaction, 4, DUN_TRANS_SHORT_FIELD, answer)) {
        return dun_trans_lost(transaction);
    }
    if (answer == "Bye") {
        return referenced(DUN_ERROR_CONNECTION_LOST, pick(v, "54502071", "F548076D"),
                          "The server rejected the hashed password in Auth.Chan4.\nThis implies an error in the client "
                          "or server software.\n(Note: The password was not disclosed to the server).");
    }
    if (answer != "OK") return referenced(DUN_ERROR_CONNECTION_LOST, pick(v, "44C83DE9", "B2D58CC7"),
                                          incorrect_response("Auth.Chan4"));
    // The server's end mark is awaited before the client sends its own, the reverse of the order
    // in client_tls.
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    // The cipher is switched on only after both end marks, so the exchange above runs without it.
    // With `encrypt` false the proofs have been just the same, but the derived key is dropped.
    if (encrypt) tr_encrypt(transaction, v.cipher, key.data(), v.key_length);
    if (!dun_trans_reset(transaction)) return dun_trans_lost(transaction);
    return nullptr;
}

// The credential must already hold a TLS context. End marks are exchanged in both directions
// before tr_secure_client starts, so that no field of this transaction is pending when the
// connection changes over; the reset follows only on success.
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
    // Blanks are dropped inside an item as well as around it, and the whole item must match: in
    // "a, B" the name "b" is found, while in "ab, c" it is not.
    for (const std::string &piece : dun_split(list, ',')) {
        std::string item;
        for (char c : piece)
            if (c != ' ' && c != '\t') item.push_back(c);
        if (strcasecmp(item.c_str(), name) == 0) return true;
    }
    return false;
}

}  // namespace

// A password is refused here rather than ignored, so that a caller who expects protection gets an
// error instead of an open connection.
errstack_t *auth_client_none(transaction_t *transaction, const dun_credential_t *credential) {
    const char *password = dun_credential_get_password(credential);
    if (password != nullptr && password[0] != '\0') {
        return give_up(transaction, 1,
                       referenced(DUN_ERROR_CREDENTIAL, "C802D089",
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

// With `encrypt` false the password is still proved in both directions; only the channel cipher is
// left out.
errstack_t *auth_client_sha_aes(transaction_t *transaction, const dun_credential_t *credential, bool encrypt) {
    return client_password(transaction, credential, encrypt, kAuthSha1);
}

errstack_t *auth_client_sha256_aes256(transaction_t *transaction, const dun_credential_t *credential, bool encrypt) {
    return client_password(transaction, credential, encrypt, kAuthSha256);
}

// Settles the method first, then hands over to that method's exchange. The server names its
// primary method on channel 1 and may list more on channel 5; the client never switches to another
// method than the credential's own, and fails if the server offers it in neither place.
errstack_t *dun_trans_authenticate(transaction_t *transaction, const dun_credential_t *credential) {
    dun_credential_check(credential);
    std::string primary;
    if (!dun_trans_write_text(transaction, 0, "Authenticate") ||
        !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, primary)) {
        return dun_trans_lost(transaction);
    }
    // The server ended channel 5 before it wrote channel 1; an older server writes none.
    std::string list(std::min<uint64_t>(tr_available(transaction, 5), DUN_TRANS_SHORT_FIELD), '\0');
    // Cut to the bytes actually read. With nothing on channel 5 the list is empty and only the
    // primary name can match.
    list.resize(tr_read(transaction, 5, list.data(), list.size()));
    const uint32_t method = dun_credential_get_method(credential);
    const char *name = dun_credential_get_method_name(credential);
    const bool chosen = strcasecmp(primary.c_str(), name) == 0 || listed(list, name);
    if (chosen && dun_trans_failed(tr_write_e(transaction, 5, name, strlen(name)))) return dun_trans_lost(transaction);
    // Channel 5 is ended whether or not a name was written, so an empty channel 5 tells the server
    // that nothing was chosen.
    if (dun_trans_failed(tr_end_channel_e(transaction, 5))) return dun_trans_lost(transaction);
    if (!chosen) {
        if (dun_trans_write_text(transaction, 1, "Bye")) dun_trans_failed(tr_send_eot_e(transaction));
        return es_create(DUN_ERROR_SECURITY_METHOD,
                         "You specified the \"%s\" security method for this connection.\nHowever, the server uses "
                         "security method(s) \"%s\".",
                         name, list.empty() ? primary.c_str() : list.c_str());
    }
    switch (method) {
    case DUN_SECURITY_METHOD_NONE:
        return auth_client_none(transaction, credential);
    case DUN_SECURITY_METHOD_SHA_AES:
    case DUN_SECURITY_METHOD_SHA_NONE:
        // Both SHA methods share one exchange; the comparison turns the method into the `encrypt`
        // flag, true for SHA_AES and false for SHA_NONE.
        return auth_client_sha_aes(transaction, credential, method == DUN_SECURITY_METHOD_SHA_AES);
    case DUN_SECURITY_METHOD_SHA256_AES256:
    case DUN_SECURITY_METHOD_SHA256_NONE:
        return auth_client_sha256_aes256(transaction, credential, method == DUN_SECURITY_METHOD_SHA256_AES256);
    default:
        // Every method without a case above lands here and must have a TLS context, or the
        // assertion in client_tls fails. A new method that is not TLS needs its own case.
        return client_tls(transaction, credential);
    }
}

// Two entries give "X, Y" and an empty array leaves the rope empty. The blank after the comma is
// one that listed() drops when it reads such a text.
void dun_trans_format_security_methods(const array_t *entries, rope_t *rope) {
    TRM_ASSERT(array_get_element_size(entries) == sizeof(dun_config_security_t), "Array elements incorrect size.");
    TRM_ASSERT(rope_is_empty(rope), "Not empty.");
    for (uint64_t i = 0; i < array_get_length(entries); ++i) {
        if (i > 0) rope_append_string(rope, ", ");
        rope_append_string(rope, dun_security_method_to_string(static_cast<uint32_t>(auth_entry_at(entries, i)->method)));
    }
}

// Two rounds of the hash, the same count that client_password applies to reach p2. Methods outside
// the three SHA-256 ones, None included, get SHA-1. The password must not be null, since its
// length is taken unchecked.
rope_t *dun_trans_authenticate_password_hash(uint32_t method, const char *password) {
    const bool sha256 = method == DUN_SECURITY_METHOD_SHA256_AES256 || method == DUN_SECURITY_METHOD_SHA256_NONE ||
                        method == DUN_SECURITY_METHOD_TLS_SHA256_AES256;
    const AuthVariant &v = sha256 ? kAuthSha256 : kAuthSha1;
    AuthBytes out(v.hash_width);
    if (sha256) {
        cryptmisc_iterated_sha256(password, strlen(password), 2, out.data());
    } else {
        cryptmisc_iterated_sha1(password, strlen(password), 2, out.data());
    }
    return rope_create_bytes(out.data(), out.size());
}
