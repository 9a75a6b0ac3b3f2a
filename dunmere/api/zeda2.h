// dunmere/api/zeda2.h: the store client API (the ZEDA API), the only way the plug-in's
// core services reach the deduplicating store. Every function returns a zeda2_error_t, 0
// for success. A function with an error-text argument (always its last) sets it to NULL
// on success and, on failure, to a newly allocated text that begins with the function's
// name and "() failed: "; the caller releases that text with zeda2_error_text_free.
//
// Every function except zeda2_initialize, zeda2_error_text_free and zeda2_error_to_string
// first checks, in this order: that the API is initialised (ZEDA2_STATUS_API_NOT_INITIALIZED),
// that no earlier call hit an internal error (ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR), its
// flags (ZEDA2_STATUS_INVALID_ARGUMENT), its pointer arguments (ZEDA2_STATUS_INVALID_ARGUMENT)
// and its handle (ZEDA2_STATUS_INVALID_HANDLE). Calls are serialised by one global mutex.
//
// A store session's life: initialise the API; make a credential and a remote handle;
// connect, open, create and start a session; store or retrieve BLOBs through buffers; then
// finish, destroy, disconnect and finalise in the reverse order.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zeda2_error_t;

// Statuses the plug-in tests or maps, and those the object checks give.
#define ZEDA2_STATUS_SUCCESS                  ((zeda2_error_t)0x0000000)  // "Success"
#define ZEDA2_STATUS_NETWORK_BUSY             ((zeda2_error_t)0x2d21900)  // "Network busy": server at its connection maximum
#define ZEDA2_STATUS_BUSY                     ((zeda2_error_t)0xdab673f)  // "Busy": virtual server at its maximum
#define ZEDA2_STATUS_BAD_CREDENTIAL           ((zeda2_error_t)0x96c29ab)  // "Invalid network password or certificate mismatch"
#define ZEDA2_STATUS_BLOB_NOT_FOUND           ((zeda2_error_t)0xe80b2b3)  // "BLOB not found"
#define ZEDA2_STATUS_OUT_OF_MEMORY            ((zeda2_error_t)0xfe07465)  // "Out of memory"
#define ZEDA2_STATUS_CANCELLED                ((zeda2_error_t)0x9e7552d)  // "Operation cancelled"
#define ZEDA2_STATUS_API_NOT_INITIALIZED      ((zeda2_error_t)0xa1c21e6)  // "API not initialized"
#define ZEDA2_STATUS_ZEDA_FULL                ((zeda2_error_t)0x3570080)  // "ZEDA is full"
#define ZEDA2_STATUS_OUT_OF_DISK_SPACE        ((zeda2_error_t)0x14e34cd)  // "Out of disk space accessing file"
#define ZEDA2_STATUS_PROTOCOL_ERROR           ((zeda2_error_t)0x7b500fa)  // "Network protocol error"
#define ZEDA2_STATUS_INVALID_ARGUMENT         ((zeda2_error_t)0x8853db5)  // "Invalid argument"
#define ZEDA2_STATUS_API_ALREADY_INITIALIZED  ((zeda2_error_t)0xf9a52b2)  // "API already initialized"
#define ZEDA2_STATUS_INTERNAL_ERROR           ((zeda2_error_t)0xef751e4)  // "Internal error"
#define ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR  ((zeda2_error_t)0x899674a)  // "Previous internal error"
#define ZEDA2_STATUS_INVALID_HANDLE           ((zeda2_error_t)0xf595427)  // "Invalid handle"
#define ZEDA2_STATUS_HANDLE_STILL_CONNECTED   ((zeda2_error_t)0x9b96a8a)  // "Handle is still connected"
#define ZEDA2_STATUS_HANDLE_NOT_CONNECTED     ((zeda2_error_t)0x93ca3d7)  // "Handle is not connected"
#define ZEDA2_STATUS_OPEN_ERROR               ((zeda2_error_t)0xc59abcf)  // "ZEDA open error"
#define ZEDA2_STATUS_SESSION_ERROR            ((zeda2_error_t)0xeddbf1f)  // "Session error"
#define ZEDA2_STATUS_IN_USE                   ((zeda2_error_t)0xdc3899c)  // "Operation currently in use"
#define ZEDA2_STATUS_ALREADY_STARTED          ((zeda2_error_t)0x88447ab)  // "Operation already started"
#define ZEDA2_STATUS_NOT_STARTED              ((zeda2_error_t)0xd361465)  // "Operation not started"
#define ZEDA2_STATUS_IN_ERROR                 ((zeda2_error_t)0x6ca3268)  // "Operation in error"
#define ZEDA2_STATUS_FEATURE_UNSUPPORTED      ((zeda2_error_t)0x3bdff60)  // "Feature unsupported"
#define ZEDA2_STATUS_STATISTICS_INVALID       ((zeda2_error_t)10019)      // operation statistics the server marked invalid

// Flags.
#define ZEDA2_FLAG_DNP              ((uint64_t)0x1)      // store: deduplicated transfer with the differencing protocol
#define ZEDA2_FLAG_COLOCATED        ((uint64_t)0x2)      // retrieve: client and server share the machine
#define ZEDA2_FLAG_FOREGROUND       ((uint64_t)0x10)     // open: recover in the foreground
#define ZEDA2_FLAG_FILTER_METADATA  ((uint64_t)0x40)     // store: data filtering
#define ZEDA2_FLAG_IMMUNITY         ((uint64_t)0x20000)  // store_buffer: tag buffers only

// Security methods (the plug-in's "encryption type").
#define ZEDA2_SECURITY_NONE               ((uint32_t)0x11898f1)  // "None"
#define ZEDA2_SECURITY_SHA_NONE           ((uint32_t)0xd70a169)  // "SHA-None"
#define ZEDA2_SECURITY_SHA_AES            ((uint32_t)0x8a361dc)  // "SHA-AES"
#define ZEDA2_SECURITY_SHA256_AES256      ((uint32_t)0xb615b7b)  // "SHA256-AES256"
#define ZEDA2_SECURITY_SHA256_NONE        ((uint32_t)0x8b9bd29)  // "SHA256-None"
#define ZEDA2_SECURITY_TLS_SHA256_AES256  ((uint32_t)0x1a2b3c4)  // "TLS-SHA256-AES256": certificate files
// The one certificate format zeda2_credential_create_certificate_files accepts (PEM files).
#define ZEDA2_CERTIFICATE_FORMAT_PEM      ((uint32_t)0x34a147f)

// Objects of the API, created and freed only by its functions.
typedef struct _zeda2_handle _zeda2_handle_t;
typedef struct _zeda2_credential _zeda2_credential_t;
typedef struct _zeda2_session _zeda2_session_t;
typedef struct _zeda2_store _zeda2_store_t;
typedef struct _zeda2_retrieve _zeda2_retrieve_t;
typedef struct _zeda2_buffer _zeda2_buffer_t;

// A BLOB tag: one length byte followed by that many tag bytes (the store's tag width,
// zeda2_get_tag_length). Callers hold it in 1 + width bytes and pass their address.
typedef struct _zeda2_tag _zeda2_tag_t;

// Counters of one store's transfer.
typedef struct {
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
} _zeda2_link_stat_t;

// Counters of one stored BLOB, from the server's report.
typedef struct {
    uint64_t input;
    uint64_t unique_precompressed;
    uint64_t unique_compressed;
} _zeda2_operation_statistics_t;

// Process: initialise once (identity NULL: "ZEDA_API"; a second call while initialised
// gives ZEDA2_STATUS_API_ALREADY_INITIALIZED), finalise (refused while handles exist).
zeda2_error_t zeda2_initialize(const char *identity, char **error_text);
zeda2_error_t zeda2_finalize(char **error_text);
// The store library's version text (at most 128 bytes, in a process-wide buffer), or
// "API uninitialized".
const char *zeda2_get_version_string(void);

// Credentials.
zeda2_error_t zeda2_credential_create_certificate_files(uint32_t security_method, uint32_t certificate_format,
                                                        const char *ca_file, const char *certificate_file,
                                                        const char *key_file, const char *crl_file, uint64_t flags,
                                                        _zeda2_credential_t **credential, char **error_text);
zeda2_error_t zeda2_credential_create_password(uint32_t security_method, const char *password, uint64_t flags,
                                               _zeda2_credential_t **credential, char **error_text);
zeda2_error_t zeda2_credential_destroy(_zeda2_credential_t *credential, uint64_t flags, char **error_text);

// Handles: a remote handle for the store server at server_name:port; the third number is
// ignored; the virtual server name is the store's server id.
zeda2_error_t zeda2_handle_create_remote_with_credential(const char *server_name, uint32_t port, uint32_t ignored,
                                                         const char *virtual_server, _zeda2_credential_t *credential,
                                                         uint64_t flags, _zeda2_handle_t **handle, char **error_text);
zeda2_error_t zeda2_handle_destroy(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_connect(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_open(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_disconnect(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_get_tag_length(_zeda2_handle_t *handle, uint32_t *tag_length, char **error_text);

// Sessions: one per opened handle.
zeda2_error_t zeda2_session_create(_zeda2_handle_t *handle, uint64_t flags, _zeda2_session_t **session,
                                   char **error_text);
zeda2_error_t zeda2_session_start(_zeda2_session_t *session, uint64_t flags, char **error_text);
zeda2_error_t zeda2_session_finish(_zeda2_session_t *session, uint64_t flags, char **error_text);
zeda2_error_t zeda2_session_destroy(_zeda2_session_t *session, uint64_t flags, char **error_text);

// Stores: one BLOB at a time.
zeda2_error_t zeda2_store_create(_zeda2_session_t *session, uint64_t flags, _zeda2_store_t **store,
                                 char **error_text);
zeda2_error_t zeda2_store_start(_zeda2_store_t *store, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_buffer(_zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length, uint64_t flags,
                                 char **error_text);
zeda2_error_t zeda2_store_tag(_zeda2_store_t *store, uint64_t flags, _zeda2_tag_t *tag, char **error_text);
zeda2_error_t zeda2_store_finish(_zeda2_store_t *store, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_get_link_statistics(_zeda2_store_t *store, uint64_t flags, _zeda2_link_stat_t *record,
                                              char **error_text);
zeda2_error_t zeda2_store_get_operation_statistics(_zeda2_store_t *store, uint64_t flags,
                                                   _zeda2_operation_statistics_t *record, char **error_text);
zeda2_error_t zeda2_store_destroy(_zeda2_store_t *store, uint64_t flags, char **error_text);

// Retrieves: one BLOB at a time.
zeda2_error_t zeda2_retrieve_create(_zeda2_session_t *session, uint64_t flags, _zeda2_retrieve_t **retrieve,
                                    char **error_text);
zeda2_error_t zeda2_retrieve_start(_zeda2_retrieve_t *retrieve, _zeda2_tag_t *tag, uint64_t flags,
                                   char **error_text);
zeda2_error_t zeda2_retrieve_seek(_zeda2_retrieve_t *retrieve, uint64_t offset, uint64_t flags,
                                  uint64_t *bytes_remaining, char **error_text);
zeda2_error_t zeda2_retrieve_buffer(_zeda2_retrieve_t *retrieve, _zeda2_buffer_t *buffer, uint64_t length,
                                    uint64_t flags, uint64_t *bytes_retrieved, uint64_t *bytes_remaining,
                                    char **error_text);
zeda2_error_t zeda2_retrieve_finish(_zeda2_retrieve_t *retrieve, uint64_t flags, char **error_text);
zeda2_error_t zeda2_retrieve_destroy(_zeda2_retrieve_t *retrieve, uint64_t flags, char **error_text);

// Buffers: caller memory or a BLOB tag, with a position.
zeda2_error_t zeda2_buffer_create(uint64_t flags, _zeda2_buffer_t **buffer, char **error_text);
zeda2_error_t zeda2_buffer_attach_memory(_zeda2_buffer_t *buffer, const void *address, uint64_t length,
                                         uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_attach_tag(_zeda2_buffer_t *buffer, _zeda2_tag_t *tag, uint64_t flags,
                                      char **error_text);
zeda2_error_t zeda2_buffer_seek(_zeda2_buffer_t *buffer, uint64_t offset, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_detach(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_destroy(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text);

// Tags as text: two upper-case hexadecimal digits per byte, no terminator.
zeda2_error_t zeda2_tag_to_ascii(_zeda2_tag_t *tag, char *text, uint32_t size, char **error_text);
zeda2_error_t zeda2_ascii_to_tag(const char *text, uint32_t length, _zeda2_tag_t *tag, char **error_text);

// Error texts: release one the API allocated (NULL: ZEDA2_STATUS_INVALID_ARGUMENT); the
// fixed English text of a status ("Unknown error" for an unknown one).
zeda2_error_t zeda2_error_text_free(char *text);
const char *zeda2_error_to_string(zeda2_error_t status);

#ifdef __cplusplus
}
#endif
