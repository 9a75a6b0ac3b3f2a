// dunmere/lib/dun_credential.h: how a store handle proves who it is. A credential holds a
// security method and what that method needs: a password for the password methods (and an
// empty one for "None"), or the names of certificate files and the TLS context built from
// them. It never changes after creation.
//
// The credential text is the one-string form that travels between configuration, command
// lines and servers: the password itself, or "CA:certificate:key[:CRL]". It is a secret:
// nothing here logs it, and callers must not either.
//
// Wrong methods for a creator or accessor, NULL arguments and broken guard words are
// assertions; bad credential strings and unreadable files are error stacks that create
// nothing.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct rope rope_t;
typedef struct trm_secure_context trm_secure_context_t;
typedef struct dun_credential dun_credential_t;

// Security methods of the store protocol.
enum : uint32_t {
    DUN_SECURITY_METHOD_UNKNOWN = 0,   // a name that is not a method
    DUN_SECURITY_METHOD_NONE = 1,
    DUN_SECURITY_METHOD_SHA_AES = 4,
    DUN_SECURITY_METHOD_SHA_NONE = 5,
    DUN_SECURITY_METHOD_SHA256_AES256 = 6,
    DUN_SECURITY_METHOD_SHA256_NONE = 7,
    DUN_SECURITY_METHOD_TLS_SHA256_AES256 = 8,
};

enum : uint32_t {
    DUN_CREDENTIAL_GUARD_HEAD = 0xF74366AC,
    DUN_CREDENTIAL_GUARD_TAIL = 0xEE2F3F70,
    DUN_CREDENTIAL_DEAD_HEAD = 0x08BC9953,
    DUN_CREDENTIAL_DEAD_TAIL = 0x11D0C08F,
    DUN_CREDENTIAL_FORMAT_CERTIFICATES = 0x0A5B4F12,   // PEM files: the only certificate format
    DUN_CREDENTIAL_FORMAT_PASSWORD = 0x06E3F227,
};

// 1, 4 to 8 for their names (any case), DUN_SECURITY_METHOD_UNKNOWN for anything else.
uint32_t dun_security_method_from_string(const char *name);
// A number without a name is an assertion.
const char *dun_security_method_to_string(uint32_t method);

// Method 1 or 4 to 7; NULL password: an empty one. Always succeeds.
errstack_t *dun_credential_create_password(uint32_t method, const char *password, dun_credential_t **out);
// Method 8 and the certificate format; the CRL file may be NULL (or empty: none). The TLS
// context is built now, so unreadable or mismatched files fail here.
errstack_t *dun_credential_create_certificates(uint32_t method, uint32_t format, const char *ca_file,
                                               const char *certificate_file, const char *key_file,
                                               const char *crl_file, dun_credential_t **out);
// "CA:certificate:key[:CRL]"; empty pieces between colons are dropped.
errstack_t *dun_credential_create_from_file_list(uint32_t method, uint32_t format, const char *list,
                                                 dun_credential_t **out);
// Any credential from a method name and a credential text; two empty strings give "None".
errstack_t *dun_credential_create_from_strings(const char *method_name, const char *text, dun_credential_t **out);

uint32_t dun_credential_get_method(const dun_credential_t *credential);
const char *dun_credential_get_method_name(const dun_credential_t *credential);
uint32_t dun_credential_get_format(const dun_credential_t *credential);
const char *dun_credential_get_password(const dun_credential_t *credential);
const char *dun_credential_get_cacert_file(const dun_credential_t *credential);
const char *dun_credential_get_cert_file(const dun_credential_t *credential);
const char *dun_credential_get_key_file(const dun_credential_t *credential);
const char *dun_credential_get_crl_file(const dun_credential_t *credential);   // NULL: none
trm_secure_context_t *dun_credential_get_tls_context(const dun_credential_t *credential);
// A new rope with the credential text (a secret: never log it).
rope_t *dun_credential_to_string(const dun_credential_t *credential);

// Wipes the password, frees the TLS context, the texts and the record.
void dun_credential_destroy(dun_credential_t *credential);
void dun_credential_check(const dun_credential_t *credential);
