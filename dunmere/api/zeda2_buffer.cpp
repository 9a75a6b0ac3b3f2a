// Buffers of the store client API. Each call runs the call frame and answers "Feature
// unsupported" until buffers are built; each is then replaced by its own.
#include "dunmere/api/zeda2_internal.h"

extern "C" {

zeda2_error_t zeda2_buffer_create(uint64_t, _zeda2_buffer_t **, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_create", error_text);
}

zeda2_error_t zeda2_buffer_attach_memory(_zeda2_buffer_t *, const void *, uint64_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_attach_memory", error_text);
}

zeda2_error_t zeda2_buffer_attach_shared_memory(_zeda2_buffer_t *, const char *, uint64_t, uint64_t,
                                                char **error_text) {
    return zeda2_unsupported("zeda2_buffer_attach_shared_memory", error_text);
}

zeda2_error_t zeda2_buffer_attach_shared_memory_type(_zeda2_buffer_t *, const char *, uint32_t, uint64_t, uint64_t,
                                                     char **error_text) {
    return zeda2_unsupported("zeda2_buffer_attach_shared_memory_type", error_text);
}

zeda2_error_t zeda2_buffer_attach_file(_zeda2_buffer_t *, const char *, uint32_t, uint32_t, uint64_t,
                                       char **error_text) {
    return zeda2_unsupported("zeda2_buffer_attach_file", error_text);
}

zeda2_error_t zeda2_buffer_attach_file_mtime(_zeda2_buffer_t *, const char *, uint64_t, uint32_t, uint32_t, uint64_t,
                                             char **error_text) {
    return zeda2_unsupported("zeda2_buffer_attach_file_mtime", error_text);
}

zeda2_error_t zeda2_buffer_attach_tag(_zeda2_buffer_t *, _zeda2_tag_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_attach_tag", error_text);
}

zeda2_error_t zeda2_buffer_seek(_zeda2_buffer_t *, uint64_t, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_seek", error_text);
}

zeda2_error_t zeda2_buffer_sync(_zeda2_buffer_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_sync", error_text);
}

zeda2_error_t zeda2_buffer_get_memory_buffer(_zeda2_buffer_t *, uint64_t, void **, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_get_memory_buffer", error_text);
}

zeda2_error_t zeda2_buffer_get_type(_zeda2_buffer_t *, uint64_t, int32_t *, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_get_type", error_text);
}

zeda2_error_t zeda2_buffer_tell(_zeda2_buffer_t *, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_tell", error_text);
}

zeda2_error_t zeda2_buffer_get_length(_zeda2_buffer_t *, uint64_t, uint64_t *, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_get_length", error_text);
}

zeda2_error_t zeda2_buffer_detach(_zeda2_buffer_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_detach", error_text);
}

zeda2_error_t zeda2_buffer_destroy(_zeda2_buffer_t *, uint64_t, char **error_text) {
    return zeda2_unsupported("zeda2_buffer_destroy", error_text);
}

}  // extern "C"
