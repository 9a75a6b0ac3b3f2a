// Credentials, handles and sessions of the store client API. Each call runs the call frame and
// answers "Feature unsupported" until the client connection, the store handle and the
// session handle it works through are in place; each is then replaced by its own.
#include "dunmere/api/zeda2_internal.h"

extern "C" {

zeda2_error_t zeda2_credential_create_certificate_files(uint32_t, uint32_t, const char *, const char *, const char *,
                                                        const char *, uint64_t, _zeda2_credential_t **,
                                                        char **error_text) {
    return zeda2_unsupported("zeda2_credential_create_certificate_files", error_text);
}

zeda2_error_t zeda2_credential_create_password(uint32_t, const char *, uint64_t, _zeda2_credential_t **,
                                               char **error_text) {
    return zeda2_unsupported("zeda2_credential_create_password", error_text);
}

zeda2_error_t zeda2_credential_destroy(_zeda2_credential_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_credential_destroy", error_text);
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

zeda2_error_t zeda2_create(const char *, const char *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_create", error_text);
}

zeda2_error_t zeda2_get_file_mtime(const char *, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_get_file_mtime", error_text);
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
