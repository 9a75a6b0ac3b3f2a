// Stores of the store client API. Each call runs the call frame and answers "Feature
// unsupported" until the handle store stream is in place; each is then replaced by its own.
#include "dunmere/api/zeda2_internal.h"

extern "C" {

zeda2_error_t zeda2_store_create(_zeda2_session_t *, uint64_t, _zeda2_store_t **, char **error_text) {
    return zeda2_unsupported("zeda2_store_create", error_text);
}

zeda2_error_t zeda2_store_start(_zeda2_store_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_start", error_text);
}

zeda2_error_t zeda2_store_start_shift(_zeda2_store_t *, uint32_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_start_shift", error_text);
}

zeda2_error_t zeda2_store_buffer(_zeda2_store_t *, _zeda2_buffer_t *, uint64_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_buffer", error_text);
}

zeda2_error_t zeda2_store_seek(_zeda2_store_t *, uint64_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_seek", error_text);
}

zeda2_error_t zeda2_store_get_length(_zeda2_store_t *, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_store_get_length", error_text);
}

zeda2_error_t zeda2_store_tell(_zeda2_store_t *, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_store_tell", error_text);
}

zeda2_error_t zeda2_store_tag(_zeda2_store_t *, uint64_t, _zeda2_tag_t *, char **error_text) {
    return zeda2_unsupported("zeda2_store_tag", error_text);
}

zeda2_error_t zeda2_store_cancel(_zeda2_store_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_cancel", error_text);
}

zeda2_error_t zeda2_store_finish(_zeda2_store_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_finish", error_text);
}

zeda2_error_t zeda2_store_get_link_statistics(_zeda2_store_t *, uint64_t, _zeda2_link_stat_t *, char **error_text) {
    return zeda2_unsupported("zeda2_store_get_link_statistics", error_text);
}

zeda2_error_t zeda2_store_get_operation_statistics(_zeda2_store_t *, uint64_t, _zeda2_operation_statistics_t *,
                                                   char **error_text) {
    return zeda2_unsupported("zeda2_store_get_operation_statistics", error_text);
}

zeda2_error_t zeda2_store_increment_reference_count(_zeda2_store_t *, _zeda2_tag_t *, int32_t, uint64_t,
                                                    char **error_text) {
    return zeda2_unsupported("zeda2_store_increment_reference_count", error_text);
}

zeda2_error_t zeda2_store_file(_zeda2_store_t *, const char *, const uint64_t *, uint32_t, uint64_t,
                               char **error_text) {
    return zeda2_unsupported("zeda2_store_file", error_text);
}

zeda2_error_t zeda2_store_file_shift(_zeda2_store_t *, const char *, const uint64_t *, uint32_t, uint32_t, uint64_t,
                                     char **error_text) {
    return zeda2_unsupported("zeda2_store_file_shift", error_text);
}

zeda2_error_t zeda2_store_file_mtime(_zeda2_store_t *, const char *, uint64_t, const uint64_t *, uint32_t, uint64_t,
                                     char **error_text) {
    return zeda2_unsupported("zeda2_store_file_mtime", error_text);
}

zeda2_error_t zeda2_store_read_buffer(_zeda2_store_t *, _zeda2_buffer_t *, uint64_t, uint64_t, uint64_t *,
                                      char **error_text) {
    return zeda2_unsupported("zeda2_store_read_buffer", error_text);
}

zeda2_error_t zeda2_store_destroy(_zeda2_store_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_store_destroy", error_text);
}

}  // extern "C"
