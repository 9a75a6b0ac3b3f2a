// Retrieves of the store client API. Each call runs the call frame and answers "Feature
// unsupported" until the handle retrieve stream is in place; each is then replaced by its
// own.
#include "dunmere/api/zeda2_internal.h"

namespace {

// Asynchronous retrieve requests are not offered by this client at all.
zeda2_error_t asynchronous_unsupported(const char *function, char **error_text) {
    return zeda2_frame(function, error_text, [&] {
        return zeda_api_fail(error_text, ZEDA2_STATUS_FEATURE_UNSUPPORTED, "%s() failed: Asynchronous retrieve not supported.",
                             function);
    });
}

}  // namespace

extern "C" {

zeda2_error_t zeda2_retrieve_create(_zeda2_session_t *, uint64_t, _zeda2_retrieve_t **, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_create", error_text);
}

zeda2_error_t zeda2_retrieve_start(_zeda2_retrieve_t *, _zeda2_tag_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_start", error_text);
}

zeda2_error_t zeda2_retrieve_seek(_zeda2_retrieve_t *, uint64_t, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_seek", error_text);
}

zeda2_error_t zeda2_retrieve_buffer(_zeda2_retrieve_t *, _zeda2_buffer_t *, uint64_t, uint64_t, uint64_t *,
                                    uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_buffer", error_text);
}

zeda2_error_t zeda2_retrieve_get_length(_zeda2_retrieve_t *, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_get_length", error_text);
}

zeda2_error_t zeda2_retrieve_tell(_zeda2_retrieve_t *, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_tell", error_text);
}

zeda2_error_t zeda2_retrieve_finish(_zeda2_retrieve_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_finish", error_text);
}

zeda2_error_t zeda2_retrieve_destroy(_zeda2_retrieve_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_destroy", error_text);
}

zeda2_error_t zeda2_retrieve_file(_zeda2_retrieve_t *, _zeda2_tag_t *, const uint64_t *, const char *, uint64_t *,
                                  uint32_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_retrieve_file", error_text);
}

zeda2_error_t zeda2_retrieve_request_issue_list(_zeda2_retrieve_t *, void *, uint32_t, uint64_t, char **error_text) {
    return asynchronous_unsupported("zeda2_retrieve_request_issue_list", error_text);
}

zeda2_error_t zeda2_retrieve_request_next(_zeda2_retrieve_t *, int64_t, void **, uint64_t, char **error_text) {
    return asynchronous_unsupported("zeda2_retrieve_request_next", error_text);
}

zeda2_error_t zeda2_retrieve_request_cancel(_zeda2_retrieve_t *, uint64_t, uint64_t, char **error_text) {
    return asynchronous_unsupported("zeda2_retrieve_request_cancel", error_text);
}

}  // extern "C"
