// Credentials and the names of the security methods.
#include "dunmere/lib/dun_credential.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_text.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_secure_socket.h"

// Builds credentials, hands out their parts and turns them to and from text. Text enters through
// dun_credential_create_from_strings, which looks up the method name and goes on either to the
// password creator or, by way of the file list, to the certificate creator that also builds the
// TLS context. Accessors check the guard words first, and those for a password or a file name also
// assert that the method has one. On an error the creators leave the output pointer untouched, so
// a caller must not read it then. The credential owns its ropes and its TLS context until the
// destroy.
struct dun_credential {
    uint32_t head_guard;
    uint32_t method;
    rope_t *password;          // password methods and None; NULL for certificates
    uint32_t format;
    rope_t *cacert_file;       // certificates only
    rope_t *cert_file;
    rope_t *key_file;
    rope_t *crl_file;          // optional
    trm_secure_context_t *tls_context;
    uint32_t tail_guard;
};

namespace {

struct MethodName {
    uint32_t method;
    const char *name;
};

// Both lookups walk this table, so a method added to the enum needs a row here before it can be
// named or parsed.
constexpr MethodName kMethods[] = {
    {DUN_SECURITY_METHOD_NONE, "None"},
    {DUN_SECURITY_METHOD_SHA_AES, "SHA-AES"},
    {DUN_SECURITY_METHOD_SHA_NONE, "SHA-None"},
    {DUN_SECURITY_METHOD_SHA256_AES256, "SHA256-AES256"},
    {DUN_SECURITY_METHOD_SHA256_NONE, "SHA256-None"},
    {DUN_SECURITY_METHOD_TLS_SHA256_AES256, "TLS-SHA256-AES256"},
};

bool takes_password(uint32_t method) {
    // The range test relies on the four password methods being numbered 4 to 7 without a gap.
    // Methods 0, 2, 3 and 8 give false.
    return method == DUN_SECURITY_METHOD_NONE ||
           (method >= DUN_SECURITY_METHOD_SHA_AES && method <= DUN_SECURITY_METHOD_SHA256_NONE);
}

const char *text_or_null(const rope_t *rope) { return rope != nullptr ? rope_get_data(rope) : nullptr; }

dun_credential_t *new_credential(uint32_t method, uint32_t format) {
    auto *credential = static_cast<dun_credential_t *>(trm_mem_alloc(sizeof(dun_credential_t)));
    // Zeroing leaves the ropes and the TLS context null. The destroy relies on that to tell which
    // parts exist, also for a credential whose creation stopped halfway.
    memset(credential, 0, sizeof *credential);
    credential->head_guard = DUN_CREDENTIAL_GUARD_HEAD;
    credential->method = method;
    credential->format = format;
    credential->tail_guard = DUN_CREDENTIAL_GUARD_TAIL;
    return credential;
}

}  // namespace

uint32_t dun_security_method_from_string(const char *name) {
    if (name == nullptr) return DUN_SECURITY_METHOD_UNKNOWN;
    // The comparison ignores case, so "sha-aes" gives 4. An empty name matches no row and comes
    // back as unknown, which dun_credential_create_from_strings uses for its last case.
    for (const MethodName &entry : kMethods)
        if (strcasecmp(entry.name, name) == 0) return entry.method;
    return DUN_SECURITY_METHOD_UNKNOWN;
}

const char *dun_security_method_to_string(uint32_t method) {
    for (const MethodName &entry : kMethods)
        if (entry.method == method) return entry.name;
    TRM_FAIL("Bad security method.");
    return "";
}

void dun_credential_check(const dun_credential_t *credential) {
    TRM_ASSERT(credential != nullptr, "Credential is NULL.");
    TRM_ASSERT(credential->head_guard == DUN_CREDENTIAL_GUARD_HEAD, "MAG1.");
    TRM_ASSERT(credential->tail_guard == DUN_CREDENTIAL_GUARD_TAIL, "MAG2.");
}

errstack_t *dun_credential_create_password(uint32_t method, const char *password, dun_credential_t **out) {
    TRM_ASSERT(takes_password(method), "Security method does not take a password.");
    dun_credential_t *credential = new_credential(method, DUN_CREDENTIAL_FORMAT_PASSWORD);
    credential->password = rope_create(password);
    *out = credential;
    // There is no failure path; the error stack result lets dun_credential_create_from_strings
    // return this call directly, like the certificate one.
    return nullptr;
}

errstack_t *dun_credential_create_certificates(uint32_t method, uint32_t format, const char *ca_file,
                                               const char *certificate_file, const char *key_file,
                                               const char *crl_file, dun_credential_t **out) {
    TRM_ASSERT(method == DUN_SECURITY_METHOD_TLS_SHA256_AES256, "Security method does not take certificates.");
    TRM_ASSERT(format == DUN_CREDENTIAL_FORMAT_CERTIFICATES, "Certificate format not supported.");
    TRM_ASSERT(ca_file != nullptr, "cacert file cannot be NULL.");
    TRM_ASSERT(certificate_file != nullptr, "cert file cannot be NULL.");
    TRM_ASSERT(key_file != nullptr, "key file cannot be NULL.");
    dun_credential_t *credential = new_credential(method, format);
    credential->cacert_file = rope_create(ca_file);
    credential->cert_file = rope_create(certificate_file);
    credential->key_file = rope_create(key_file);
    // An empty name counts as no CRL and leaves the field null, so the context creation below gets
    // null and not an empty path.
    if (crl_file != nullptr && crl_file[0] != '\0') credential->crl_file = rope_create(crl_file);
    errstack_t *error = trm_secure_socket_context_create(ca_file, certificate_file, key_file,
                                                         text_or_null(credential->crl_file),
                                                         &credential->tls_context);
    if (error != nullptr) {
        // The destroy handles a half-built credential, so the ropes made above are released here
        // and the caller has nothing to free.
        dun_credential_destroy(credential);
        return error;
    }
    *out = credential;
    return nullptr;
}

errstack_t *dun_credential_create_from_file_list(uint32_t method, uint32_t format, const char *list,
                                                 dun_credential_t **out) {
    // Splitting at colons means that a file name in the list cannot contain one. The pieces are
    // taken by position: "ca.pem:cert.pem:key.pem" gives three files and no CRL, and a fourth
    // piece is the CRL.
    const std::vector<std::string> files = dun_split(list != nullptr ? list : "", ':');
    if (files.size() < 3) return es_create(DUN_ERROR_BAD_VALUE, "Not enough files in the credential string.");
    if (files.size() > 4) return es_create(DUN_ERROR_BAD_VALUE, "Too many files in the credential string.");
    // The c_str pointers stay valid through the call because the vector lives until this function
    // returns.
    return dun_credential_create_certificates(method, format, files[0].c_str(), files[1].c_str(), files[2].c_str(),
                                              files.size() == 4 ? files[3].c_str() : nullptr, out);
}

errstack_t *dun_credential_create_from_strings(const char *method_name, const char *text, dun_credential_t **out) {
    TRM_ASSERT(method_name != nullptr, "Security method is NULL.");
    TRM_ASSERT(text != nullptr, "Credential is NULL.");
    const uint32_t method = dun_security_method_from_string(method_name);
    // None is handled before the password test, which would accept it too and then store whatever
    // text was given.
    if (method == DUN_SECURITY_METHOD_NONE) {
        if (text[0] != '\0') return es_create(DUN_ERROR_BAD_VALUE, "Security method does not take a password.");
        return dun_credential_create_password(DUN_SECURITY_METHOD_NONE, "", out);
    }
    if (takes_password(method)) return dun_credential_create_password(method, text, out);
    if (method == DUN_SECURITY_METHOD_TLS_SHA256_AES256) {
        return dun_credential_create_from_file_list(method, DUN_CREDENTIAL_FORMAT_CERTIFICATES, text, out);
    }
    // Reached when the name is no known method. With both strings empty the result is the same
    // credential as for "None" with an empty text; an empty name with a text is an error.
    if (method_name[0] == '\0' && text[0] == '\0') return dun_credential_create_password(DUN_SECURITY_METHOD_NONE, "", out);
    return es_create(DUN_ERROR_BAD_VALUE, "Invalid security method.");
}

uint32_t dun_credential_get_method(const dun_credential_t *credential) {
    dun_credential_check(credential);
    return credential->method;
}

const char *dun_credential_get_method_name(const dun_credential_t *credential) {
    dun_credential_check(credential);
    return dun_security_method_to_string(credential->method);
}

uint32_t dun_credential_get_format(const dun_credential_t *credential) {
    dun_credential_check(credential);
    return credential->format;
}

const char *dun_credential_get_password(const dun_credential_t *credential) {
    dun_credential_check(credential);
    // For None this passes and gives the empty password; for the TLS method the password rope is
    // null, so the assertion comes before its use.
    TRM_ASSERT(takes_password(credential->method), "Security method does not hold a password.");
    return rope_get_data(credential->password);
}

namespace {

// Returns its argument after the checks, so that an accessor can test the method and read the
// field in one expression.
const dun_credential_t *certificate_form(const dun_credential_t *credential) {
    dun_credential_check(credential);
    TRM_ASSERT(credential->method == DUN_SECURITY_METHOD_TLS_SHA256_AES256,
               "Security method does not hold certificates.");
    return credential;
}

}  // namespace

const char *dun_credential_get_cacert_file(const dun_credential_t *credential) {
    return rope_get_data(certificate_form(credential)->cacert_file);
}

const char *dun_credential_get_cert_file(const dun_credential_t *credential) {
    return rope_get_data(certificate_form(credential)->cert_file);
}

const char *dun_credential_get_key_file(const dun_credential_t *credential) {
    return rope_get_data(certificate_form(credential)->key_file);
}

const char *dun_credential_get_crl_file(const dun_credential_t *credential) {
    // A credential without a CRL has a null rope, so this accessor goes through text_or_null while
    // the three required names are read directly.
    return text_or_null(certificate_form(credential)->crl_file);
}

trm_secure_context_t *dun_credential_get_tls_context(const dun_credential_t *credential) {
    dun_credential_check(credential);
    // Null for password methods, with no assertion on the method. The credential keeps ownership,
    // so the context must not be used after the destroy.
    return credential->tls_context;
}

rope_t *dun_credential_to_string(const dun_credential_t *credential) {
    dun_credential_check(credential);
    // A clone, so the caller frees the result in both cases and the credential keeps its own rope.
    if (credential->method != DUN_SECURITY_METHOD_TLS_SHA256_AES256) return rope_clone(credential->password);
    rope_t *text = rope_create(nullptr);
    rope_append_printf(text, "%s:%s:%s", rope_get_data(credential->cacert_file),
                       rope_get_data(credential->cert_file), rope_get_data(credential->key_file));
    // The fourth piece is written just when there is one. For file names without colons, the text
    // and the method name can go back into dun_credential_create_from_strings.
    if (credential->crl_file != nullptr && rope_get_length(credential->crl_file) != 0) {
        rope_append_printf(text, ":%s", rope_get_data(credential->crl_file));
    }
    return text;
}

void dun_credential_destroy(dun_credential_t *credential) {
    dun_credential_check(credential);
    // Marked dead before the parts are released, so a check made on the credential from here on
    // fails.
    credential->head_guard = DUN_CREDENTIAL_DEAD_HEAD;
    if (credential->tls_context != nullptr) trm_secure_socket_context_destroy(credential->tls_context);
    // Null for certificates. explicit_bzero is used since a compiler may drop a plain memset on
    // memory that is about to be freed.
    if (credential->password != nullptr) {
        // The freed memory would otherwise keep the password until it is reused.
        explicit_bzero(rope_get_bytes(credential->password), rope_get_length(credential->password));
        rope_destroy(credential->password);
    }
    // Password credentials have null in all four and certificates may lack the CRL, hence the
    // test.
    for (rope_t *file : {credential->cacert_file, credential->cert_file, credential->key_file, credential->crl_file}) {
        if (file != nullptr) rope_destroy(file);
    }
    credential->tail_guard = DUN_CREDENTIAL_DEAD_TAIL;
    trm_mem_free(credential);
}
