// Credentials, handles and sessions of the store client API, and the two calls beside them:
// a file's modification time, and the making of a local store, which this client does not
// offer. Calls whose store handle or session handle are not built yet run the call frame and
// answer "Feature unsupported".
#include <string.h>

#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

constexpr char kNotSupported[] = "Dunmere feature is not supported.";

// The API's security-method codes and the store methods they stand for.
struct SecurityMethod {
    uint32_t code;
    uint32_t method;
};
constexpr SecurityMethod kSecurityMethods[] = {
    {0x011898F1, DUN_SECURITY_METHOD_NONE},          {0x08A361DC, DUN_SECURITY_METHOD_SHA_AES},
    {0x0D70A169, DUN_SECURITY_METHOD_SHA_NONE},      {0x0B615B7B, DUN_SECURITY_METHOD_SHA256_AES256},
    {0x08B9BD29, DUN_SECURITY_METHOD_SHA256_NONE},   {0x01A2B3C4, DUN_SECURITY_METHOD_TLS_SHA256_AES256},
};
constexpr uint32_t kCertificateFormat = 0x034A147F;

// The store method of an API code; DUN_SECURITY_METHOD_UNKNOWN for a code outside the table.
uint32_t store_method(uint32_t code) {
    for (const SecurityMethod &row : kSecurityMethods) {
        if (row.code == code) return row.method;
    }
    return DUN_SECURITY_METHOD_UNKNOWN;
}

zeda2_error_t invalid_security_method(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                         "%s() failed: The 'security_method' argument does not contain a valid security method.",
                         function);
}

_zeda2_credential_t *wrap_credential(dun_credential_t *credential) {
    auto *wrapper = static_cast<_zeda2_credential_t *>(trm_mem_alloc(sizeof(_zeda2_credential_t)));
    wrapper->head_guard = ZEDA2_CREDENTIAL_GUARD_HEAD;
    wrapper->credential = credential;
    wrapper->tail_guard = ZEDA2_CREDENTIAL_GUARD_TAIL;
    return wrapper;
}

}  // namespace

extern "C" {

zeda2_error_t zeda2_credential_create_password(uint32_t security_method, const char *password, uint64_t flags,
                                               _zeda2_credential_t **p_credential, char **error_text) {
    static const char kFunction[] = "zeda2_credential_create_password";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_credential, "p_credential", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, password, "password", error_text)) return status;
        const uint32_t method = store_method(security_method);
        if (method == DUN_SECURITY_METHOD_TLS_SHA256_AES256) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: The selected security method cannot contain a password.", kFunction);
        }
        if (method == DUN_SECURITY_METHOD_UNKNOWN) return invalid_security_method(kFunction, error_text);
        dun_credential_t *credential = nullptr;
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(dun_credential_create_password(method, password, &credential), kFunction, &status,
                               error_text);
        if (credential != nullptr && status == ZEDA2_STATUS_SUCCESS) *p_credential = wrap_credential(credential);
        return status;
    });
}

zeda2_error_t zeda2_credential_create_certificate_files(uint32_t security_method, uint32_t certificate_format,
                                                        const char *cacert_file, const char *cert_file,
                                                        const char *key_file, const char *crl_file, uint64_t flags,
                                                        _zeda2_credential_t **p_credential, char **error_text) {
    static const char kFunction[] = "zeda2_credential_create_certificate_files";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        const struct {
            const void *pointer;
            const char *name;
        } parameters[] = {{p_credential, "p_credential"},
                          {cacert_file, "cacert_file"},
                          {cert_file, "cert_file"},
                          {key_file, "key_file"}};
        for (const auto &parameter : parameters) {
            if (zeda2_error_t status = zeda2_check_parameter(kFunction, parameter.pointer, parameter.name, error_text)) {
                return status;
            }
        }
        // The format is judged before the method.
        if (certificate_format != kCertificateFormat) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: The 'certificate_format' argument does not contain a valid format.",
                                 kFunction);
        }
        const uint32_t method = store_method(security_method);
        if (method == DUN_SECURITY_METHOD_UNKNOWN) return invalid_security_method(kFunction, error_text);
        if (method != DUN_SECURITY_METHOD_TLS_SHA256_AES256) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: The selected security method cannot contain certificate files.",
                                 kFunction);
        }
        // The TLS context is built now: files that cannot be read fail here.
        dun_credential_t *credential = nullptr;
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(dun_credential_create_certificates(method, DUN_CREDENTIAL_FORMAT_CERTIFICATES, cacert_file,
                                                                  cert_file, key_file, crl_file, &credential),
                               kFunction, &status, error_text);
        if (credential != nullptr && status == ZEDA2_STATUS_SUCCESS) *p_credential = wrap_credential(credential);
        return status;
    });
}

zeda2_error_t zeda2_credential_destroy(_zeda2_credential_t *credential, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_credential_destroy";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_credential(kFunction, credential, "p_credential", error_text)) {
            return status;
        }
        credential->head_guard = ZEDA2_CREDENTIAL_DYING_HEAD;
        dun_credential_destroy(credential->credential);
        credential->credential = nullptr;
        credential->head_guard = ZEDA2_CREDENTIAL_DEAD_HEAD;
        trm_mem_free(credential);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_get_file_mtime(const char *file_name, uint64_t *p_mtime, char **error_text) {
    static const char kFunction[] = "zeda2_get_file_mtime";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (file_name == nullptr) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: filename must not be NULL.",
                                 kFunction);
        }
        if (p_mtime == nullptr) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: p_mtime must not be NULL.",
                                 kFunction);
        }
        if (!file_get_times(file_name, true, nullptr, p_mtime, nullptr)) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_FILE_IO_ERROR, "%s() failed: Cannot stat file \"%s\".",
                                 kFunction, file_name);
        }
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_create(const char *location, const char *settings_file, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_create";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, location, "location", error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, settings_file, "settings_file", error_text)) {
            return status;
        }
        dun_settings_t *settings = dun_settings_create();
        errstack_t *error = nullptr;
        // "_<name>" names a predefined settings set, which only a store engine renders; this
        // client keeps the defaults for it. Any other non-empty name is a settings file.
        const bool predefined = settings_file[0] == '_' && settings_file[1] != '\0';
        if (settings_file[0] != '\0' && !predefined) error = dun_settings_read_text_file(settings, settings_file);
        if (error == nullptr) error = dun_settings_verify_all(settings, nullptr);
        // The local store itself is not offered by this client.
        if (error == nullptr) error = es_create(DUN_ERROR_NOT_SUPPORTED, "%s", kNotSupported);
        dun_settings_destroy(settings);
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(error, kFunction, &status, error_text);
        return status;
    });
}


zeda2_error_t zeda2_handle_create_remote_with_credential(const char *, uint32_t, uint32_t, const char *,
                                                         _zeda2_credential_t *, uint64_t, _zeda2_handle_t **,
                                                         char **error_text) {
    return zeda2_unsupported("zeda2_handle_create_remote_with_credential", error_text);
}

zeda2_error_t zeda2_handle_create_remote(const char *, uint32_t, uint32_t, uint32_t, const char *, const char *,
                                         uint64_t, _zeda2_handle_t **, char **error_text) {
    return zeda2_unsupported("zeda2_handle_create_remote", error_text);
}

zeda2_error_t zeda2_handle_create_remote_string(const char *, uint32_t, uint64_t, _zeda2_handle_t **,
                                                char **error_text) {
    return zeda2_unsupported("zeda2_handle_create_remote_string", error_text);
}

zeda2_error_t zeda2_handle_create_local(const char *, uint64_t, _zeda2_handle_t **, char **error_text) {
    return zeda2_unsupported("zeda2_handle_create_local", error_text);
}

zeda2_error_t zeda2_handle_destroy(_zeda2_handle_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_handle_destroy", error_text);
}

zeda2_error_t zeda2_connect(_zeda2_handle_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_connect", error_text);
}

zeda2_error_t zeda2_open(_zeda2_handle_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_open", error_text);
}

zeda2_error_t zeda2_close(_zeda2_handle_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_close", error_text);
}

zeda2_error_t zeda2_disconnect(_zeda2_handle_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_disconnect", error_text);
}

zeda2_error_t zeda2_handle_is_valid(_zeda2_handle_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_handle_is_valid", error_text);
}

zeda2_error_t zeda2_handle_get_state(_zeda2_handle_t *, int32_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_handle_get_state", error_text);
}

zeda2_error_t zeda2_get_tag_length(_zeda2_handle_t *, uint32_t *, char **error_text) {
    return zeda2_unsupported("zeda2_get_tag_length", error_text);
}

zeda2_error_t zeda2_handle_set_socket_option(_zeda2_handle_t *, int32_t, int64_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_handle_set_socket_option", error_text);
}

zeda2_error_t zeda2_handle_get_remote_identifier(_zeda2_handle_t *, uint64_t, const char **, char **error_text) {
    return zeda2_unsupported("zeda2_handle_get_remote_identifier", error_text);
}

zeda2_error_t zeda2_handle_get_reported_address(_zeda2_handle_t *, uint64_t, const char **, char **error_text) {
    return zeda2_unsupported("zeda2_handle_get_reported_address", error_text);
}

zeda2_error_t zeda2_session_create(_zeda2_handle_t *, uint64_t, _zeda2_session_t **, char **error_text) {
    return zeda2_unsupported("zeda2_session_create", error_text);
}

zeda2_error_t zeda2_session_start(_zeda2_session_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_session_start", error_text);
}

zeda2_error_t zeda2_session_finish(_zeda2_session_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_session_finish", error_text);
}

zeda2_error_t zeda2_session_destroy(_zeda2_session_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_session_destroy", error_text);
}

zeda2_error_t zeda2_session_get_state(_zeda2_session_t *, int32_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_session_get_state", error_text);
}

zeda2_error_t zeda2_session_get_tag_length(_zeda2_session_t *, int32_t *, char **error_text) {
    return zeda2_unsupported("zeda2_session_get_tag_length", error_text);
}

}  // extern "C"
