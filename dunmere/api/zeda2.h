// dunmere/api/zeda2.h: the store client API (the ZEDA API), the only way the plug-in's
// core services reach the deduplicating store. Every function returns a zeda2_error_t, 0
// for success. A function with an error-text argument (always its last) hands back, on
// failure, a newly allocated text that begins with the function's name and "() failed: ",
// which the caller releases with zeda2_error_text_free; NULL there asks for no text. On
// success most calls set the text pointer to NULL, the getters leave it alone: set it to
// NULL before the call and free it only when it is not NULL.
//
// Every call but the process-level ones first checks, in this order: that the API is
// initialised (ZEDA2_STATUS_API_NOT_INITIALIZED) and that no earlier call hit an internal
// error (ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR); then its flags, pointer arguments and
// objects (ZEDA2_STATUS_INVALID_ARGUMENT, ZEDA2_STATUS_INVALID_HANDLE, ...). One global
// mutex guards the API's state; each handle (with its session), retrieve and store has a
// mutex of its own, held across its network exchange. With ZEDA2_API_DEBUG_FILE naming a
// file, every call appends an ENTER and a RETURN line to it.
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

// Statuses. Their values are part of the interface; several share one text (the name's
// suffix tells them apart). zeda2_error_to_string gives each its text.
#define ZEDA2_STATUS_SUCCESS                  ((zeda2_error_t)0x0000000)  // "Success"
#define ZEDA2_STATUS_NETWORK_ERROR            ((zeda2_error_t)0x07bb498)  // "Network error": the connection was lost
#define ZEDA2_STATUS_GENERAL_ERROR            ((zeda2_error_t)0x0a8f065)  // "General error"
#define ZEDA2_STATUS_CONCURRENT_ACCESS        ((zeda2_error_t)0x0de7404)  // "Multiple concurrent access detected"
#define ZEDA2_STATUS_FEATURE_NOT_CONFIGURED   ((zeda2_error_t)0x140a3ca)  // "Feature not configured"
#define ZEDA2_STATUS_INVALID_SESSION          ((zeda2_error_t)0x14bc843)  // "Invalid session"
#define ZEDA2_STATUS_OUT_OF_DISK_SPACE        ((zeda2_error_t)0x14e34cd)  // "Out of disk space accessing file"
#define ZEDA2_STATUS_ZEDA_NO_SPACE_1          ((zeda2_error_t)0x14e7aca)  // "ZEDA out of disk space"
#define ZEDA2_STATUS_TIMED_OUT                ((zeda2_error_t)0x161e59c)  // "Operation timed out."
#define ZEDA2_STATUS_ZEDA_IO_ERROR_1          ((zeda2_error_t)0x1c164de)  // "ZEDA Input/Output error"
#define ZEDA2_STATUS_ZEDA_IO_ERROR            ((zeda2_error_t)0x23323c4)  // "ZEDA Input/Output error"
#define ZEDA2_STATUS_OUT_OF_RESOURCES         ((zeda2_error_t)0x26d62d7)  // "Out of resources"
#define ZEDA2_STATUS_NETWORK_BUSY             ((zeda2_error_t)0x2d21900)  // "Network busy": server at its connection maximum
#define ZEDA2_STATUS_ZEDA_TOO_OLD             ((zeda2_error_t)0x2e44d64)  // "ZEDA version too old"
#define ZEDA2_STATUS_TEMPORARILY_UNAVAILABLE  ((zeda2_error_t)0x33ca7fb)  // "Operation is temporarily unavailable."
#define ZEDA2_STATUS_ZEDA_FULL                ((zeda2_error_t)0x3570080)  // "ZEDA is full"
#define ZEDA2_STATUS_HANDLE_CLOSED            ((zeda2_error_t)0x3a03f04)  // "Handle is closed."
#define ZEDA2_STATUS_ZEDA_TOO_NEW             ((zeda2_error_t)0x3b89ee8)  // "ZEDA version too new"
#define ZEDA2_STATUS_FEATURE_UNSUPPORTED      ((zeda2_error_t)0x3bdff60)  // "Feature unsupported"
#define ZEDA2_STATUS_ZEDA_CORRUPT             ((zeda2_error_t)0x3fb942f)  // "ZEDA corrupt (deprecated)"
#define ZEDA2_STATUS_HARDWARE_ERROR           ((zeda2_error_t)0x4961ebc)  // "Hardware error"
#define ZEDA2_STATUS_ZEDA_NOT_FOUND           ((zeda2_error_t)0x56d2d9f)  // "ZEDA not found"
#define ZEDA2_STATUS_REPLICATE_BEYOND_END     ((zeda2_error_t)0x57d17f2)  // "Attempt to replicate beyond end of file."
#define ZEDA2_STATUS_INITIALIZATION_FAILURE   ((zeda2_error_t)0x57f5281)  // "Initialization failure"
#define ZEDA2_STATUS_FILE_IO_ERROR_1          ((zeda2_error_t)0x6806ca1)  // "File Input/Output error"
#define ZEDA2_STATUS_CONNECTION_REJECTED      ((zeda2_error_t)0x6a4ae82)  // "Network connection rejected"
#define ZEDA2_STATUS_IN_ERROR                 ((zeda2_error_t)0x6ca3268)  // "Operation in error"
#define ZEDA2_STATUS_ZEDA_NO_SPACE            ((zeda2_error_t)0x6e4bee8)  // "ZEDA out of disk space"
#define ZEDA2_STATUS_FILE_IO_ERROR            ((zeda2_error_t)0x7203e55)  // "File Input/Output error"
#define ZEDA2_STATUS_DATA_CORRUPTION          ((zeda2_error_t)0x752d529)  // "Data corruption detected"
#define ZEDA2_STATUS_INVALID_SECURITY_METHOD  ((zeda2_error_t)0x762569f)  // "Invalid security method"
#define ZEDA2_STATUS_PROTOCOL_ERROR           ((zeda2_error_t)0x7b500fa)  // "Network protocol error"
#define ZEDA2_STATUS_BAD_DIRECTORY            ((zeda2_error_t)0x822435e)  // "Bad directory specification"
#define ZEDA2_STATUS_SHARED_MEMORY_CHANGED    ((zeda2_error_t)0x8262b8d)  // "Data in shared memory buffer changed while being stored."
#define ZEDA2_STATUS_ALREADY_STARTED          ((zeda2_error_t)0x88447ab)  // "Operation already started"
#define ZEDA2_STATUS_INVALID_ARGUMENT         ((zeda2_error_t)0x8853db5)  // "Invalid argument"
#define ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR  ((zeda2_error_t)0x899674a)  // "Previous internal error"
#define ZEDA2_STATUS_HANDLE_NOT_CONNECTED     ((zeda2_error_t)0x93ca3d7)  // "Handle is not connected"
#define ZEDA2_STATUS_FILE_CHANGED             ((zeda2_error_t)0x96af4ad)  // "File changed while being read."
#define ZEDA2_STATUS_BAD_CREDENTIAL           ((zeda2_error_t)0x96c29ab)  // "Invalid network password or certificate mismatch"
#define ZEDA2_STATUS_FILE_IO_ERROR_2          ((zeda2_error_t)0x9724406)  // "File Input/Output error"
#define ZEDA2_STATUS_FILE_IO_ERROR_3          ((zeda2_error_t)0x9aedf10)  // "File Input/Output error"
#define ZEDA2_STATUS_HANDLE_STILL_CONNECTED   ((zeda2_error_t)0x9b96a8a)  // "Handle is still connected"
#define ZEDA2_STATUS_LIBRARY_LOAD_ERROR       ((zeda2_error_t)0x9d80ef8)  // "Error loading dynamically linked library"
#define ZEDA2_STATUS_CANCELLED                ((zeda2_error_t)0x9e7552d)  // "Operation cancelled"
#define ZEDA2_STATUS_API_NOT_INITIALIZED      ((zeda2_error_t)0xa1c21e6)  // "API not initialized"
#define ZEDA2_STATUS_INVALID_TAG_FORMAT       ((zeda2_error_t)0xa6ca85f)  // "Invalid tag format"
#define ZEDA2_STATUS_ZEDA_IO_ERROR_2          ((zeda2_error_t)0xaa9a7b7)  // "ZEDA Input/Output error"
#define ZEDA2_STATUS_ALREADY_CALLED           ((zeda2_error_t)0xabbfb4b)  // "Already called"
#define ZEDA2_STATUS_FILE_IO_ERROR_4          ((zeda2_error_t)0xacf4461)  // "File Input/Output error"
#define ZEDA2_STATUS_HANDLES_STILL_ALLOCATED  ((zeda2_error_t)0xb03481d)  // "Handles still allocated"
#define ZEDA2_STATUS_MATCHED_DATA_CORRUPT     ((zeda2_error_t)0xb315faf)  // "Matched or newly stored BLOB data is corrupt."
#define ZEDA2_STATUS_LOCATION_EXISTS          ((zeda2_error_t)0xb7ab478)  // "Location exists"
#define ZEDA2_STATUS_INVALID_NETWORK_ARGUMENT ((zeda2_error_t)0xb81b927)  // "Invalid network argument"
#define ZEDA2_STATUS_HASH_COLLISION           ((zeda2_error_t)0xc18a87d)  // "Hash collision detected"
#define ZEDA2_STATUS_OPEN_ERROR               ((zeda2_error_t)0xc59abcf)  // "ZEDA open error"
#define ZEDA2_STATUS_VIRTUAL_SERVER_DISABLED  ((zeda2_error_t)0xcccb381)  // "Virtual server disabled"
#define ZEDA2_STATUS_LOCATION_NOT_FOUND       ((zeda2_error_t)0xcfa5328)  // "Location not found"
#define ZEDA2_STATUS_NOT_STARTED              ((zeda2_error_t)0xd361465)  // "Operation not started"
#define ZEDA2_STATUS_UNKNOWN_ERROR            ((zeda2_error_t)0xd9db649)  // "Unknown error": a store code without a status
#define ZEDA2_STATUS_BAD_SETTINGS             ((zeda2_error_t)0xda39414)  // "Bad settings"
#define ZEDA2_STATUS_BUSY                     ((zeda2_error_t)0xdab673f)  // "Busy": virtual server at its maximum, or statistics the server marked invalid
#define ZEDA2_STATUS_IN_USE                   ((zeda2_error_t)0xdc3899c)  // "Operation currently in use"
#define ZEDA2_STATUS_BLOB_NOT_FOUND           ((zeda2_error_t)0xe80b2b3)  // "BLOB not found"
#define ZEDA2_STATUS_BAD_SCHEMA_FILE          ((zeda2_error_t)0xe89ada3)  // "Bad schema file"
#define ZEDA2_STATUS_FILE_IO_ERROR_5          ((zeda2_error_t)0xe8ebf0d)  // "File Input/Output error"
#define ZEDA2_STATUS_SESSION_ERROR            ((zeda2_error_t)0xeddbf1f)  // "Session error"
#define ZEDA2_STATUS_INTERNAL_ERROR           ((zeda2_error_t)0xef751e4)  // "Internal error"
#define ZEDA2_STATUS_PARSED_BLOCKLETS_LOST    ((zeda2_error_t)0xf561f5c)  // "Parsed blocklets lost"
#define ZEDA2_STATUS_INVALID_HANDLE           ((zeda2_error_t)0xf595427)  // "Invalid handle"
#define ZEDA2_STATUS_API_ALREADY_INITIALIZED  ((zeda2_error_t)0xf9a52b2)  // "API already initialized"
#define ZEDA2_STATUS_OUT_OF_MEMORY            ((zeda2_error_t)0xfe07465)  // "Out of memory"

// Flags: bits of the one flag word of a call. A call refuses bits it does not accept, and
// some pairs everywhere.
#define ZEDA2_FLAG_DNP                      ((uint64_t)0x1)       // store: deduplicated transfer with the differencing protocol
#define ZEDA2_FLAG_COLOCATED                ((uint64_t)0x2)       // client and server share the machine: data through shared memory
#define ZEDA2_FLAG_FOREGROUND               ((uint64_t)0x10)      // open: recover in the foreground
#define ZEDA2_FLAG_BACKGROUND               ((uint64_t)0x20)      // open: recover in the background
#define ZEDA2_FLAG_FILTER_METADATA          ((uint64_t)0x40)      // store: parse with the data filters' meta data
#define ZEDA2_FLAG_SKIP_DEDUPLICATION       ((uint64_t)0x100)     // store: without deduplication
#define ZEDA2_FLAG_IMMUNITY                 ((uint64_t)0x20000)   // tag buffers: take the BLOB even when found corrupt
#define ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION  ((uint64_t)0x100000)  // store: blocklets sent uncompressed; only with ZEDA2_FLAG_DNP
#define ZEDA2_FLAG_FILTER_RANDOM            ((uint64_t)0x2000000000000000)   // with ZEDA2_FLAG_FILTER_METADATA only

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

// Process.
//
// Initialises once per process (identity NULL: "ZEDA_API"; at most 127 characters are
// kept): starts the foundation and store libraries and makes the whole process ignore
// SIGPIPE. A second call while initialised gives ZEDA2_STATUS_API_ALREADY_INITIALIZED.
zeda2_error_t zeda2_initialize(const char *identity, char **error_text);
// 0, ZEDA2_STATUS_API_NOT_INITIALIZED or ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR; no text.
zeda2_error_t zeda2_is_initialized(void);
// Refused (ZEDA2_STATUS_HANDLES_STILL_ALLOCATED) while handles exist; the API stays usable.
zeda2_error_t zeda2_finalize(char **error_text);
// The store library's version text (in a process-wide buffer of 128 bytes), or
// "API uninitialized".
const char *zeda2_get_version_string(void);
// Called, with the user data and 0, when an assertion of the process has failed, just
// before the process aborts. Registered once (ZEDA2_STATUS_ALREADY_CALLED after that); no
// flags are accepted.
typedef void (*zeda2_assertion_handler_t)(uint64_t user_data, uint64_t reserved);
zeda2_error_t zeda2_set_assertion_handler(zeda2_assertion_handler_t handler, void *user_data, uint64_t flags);

// Credentials.
zeda2_error_t zeda2_credential_create_certificate_files(uint32_t security_method, uint32_t certificate_format,
                                                        const char *ca_file, const char *certificate_file,
                                                        const char *key_file, const char *crl_file, uint64_t flags,
                                                        _zeda2_credential_t **credential, char **error_text);
zeda2_error_t zeda2_credential_create_password(uint32_t security_method, const char *password, uint64_t flags,
                                               _zeda2_credential_t **credential, char **error_text);
zeda2_error_t zeda2_credential_destroy(_zeda2_credential_t *credential, uint64_t flags, char **error_text);

// Handles: a remote handle for the store server at server_name:port (the low 16 bits); the
// third number is ignored; the virtual server name is the store's server id. Only remote
// handles exist: zeda2_handle_create_local always answers ZEDA2_STATUS_FEATURE_UNSUPPORTED.
zeda2_error_t zeda2_handle_create_remote_with_credential(const char *server_name, uint32_t port, uint32_t ignored,
                                                         const char *virtual_server, _zeda2_credential_t *credential,
                                                         uint64_t flags, _zeda2_handle_t **handle, char **error_text);
zeda2_error_t zeda2_handle_create_remote(const char *server_name, uint32_t port, uint32_t ignored,
                                         uint32_t security_method, const char *virtual_server, const char *password,
                                         uint64_t flags, _zeda2_handle_t **handle, char **error_text);
// `node`: the value of the network argument ("host[:port]..." with method and credential).
zeda2_error_t zeda2_handle_create_remote_string(const char *node, uint32_t ignored, uint64_t flags,
                                                _zeda2_handle_t **handle, char **error_text);
zeda2_error_t zeda2_handle_create_local(const char *location, uint64_t flags, _zeda2_handle_t **handle,
                                        char **error_text);
zeda2_error_t zeda2_handle_destroy(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_connect(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_open(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_close(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
zeda2_error_t zeda2_disconnect(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
// A Ping on a connected remote handle; success without traffic otherwise.
zeda2_error_t zeda2_handle_is_valid(_zeda2_handle_t *handle, uint64_t flags, char **error_text);
// 0 created, 1 connected, 2 opened, 3 connection lost, 4 error.
zeda2_error_t zeda2_handle_get_state(_zeda2_handle_t *handle, int32_t *handle_state, uint64_t flags,
                                     char **error_text);
zeda2_error_t zeda2_get_tag_length(_zeda2_handle_t *handle, uint32_t *tag_length, char **error_text);
// Applied at the next connect; the handle must not be connected.
zeda2_error_t zeda2_handle_set_socket_option(_zeda2_handle_t *handle, int32_t option, int64_t value, uint64_t flags,
                                             char **error_text);
// Texts that live as long as the handle (the identifier) or its connection (the address).
zeda2_error_t zeda2_handle_get_remote_identifier(_zeda2_handle_t *handle, uint64_t flags, const char **identifier,
                                                 char **error_text);
zeda2_error_t zeda2_handle_get_reported_address(_zeda2_handle_t *handle, uint64_t flags,
                                                const char **reported_address, char **error_text);
// Makes a local store; in this system always ZEDA2_STATUS_FEATURE_UNSUPPORTED in the end.
zeda2_error_t zeda2_create(const char *location, const char *settings_file, uint64_t flags, char **error_text);
// A file's modification time in nanoseconds since 1970, following symbolic links.
zeda2_error_t zeda2_get_file_mtime(const char *file_name, uint64_t *mtime, char **error_text);

// Sessions: one per opened handle; state 0 idle, 1 started, 2 in operation.
zeda2_error_t zeda2_session_create(_zeda2_handle_t *handle, uint64_t flags, _zeda2_session_t **session,
                                   char **error_text);
zeda2_error_t zeda2_session_start(_zeda2_session_t *session, uint64_t flags, char **error_text);
zeda2_error_t zeda2_session_finish(_zeda2_session_t *session, uint64_t flags, char **error_text);
zeda2_error_t zeda2_session_destroy(_zeda2_session_t *session, uint64_t flags, char **error_text);
zeda2_error_t zeda2_session_get_state(_zeda2_session_t *session, int32_t *session_state, uint64_t flags,
                                      char **error_text);
zeda2_error_t zeda2_session_get_tag_length(_zeda2_session_t *session, int32_t *tag_length, char **error_text);

// Stores: one BLOB at a time.
zeda2_error_t zeda2_store_create(_zeda2_session_t *session, uint64_t flags, _zeda2_store_t **store,
                                 char **error_text);
zeda2_error_t zeda2_store_start(_zeda2_store_t *store, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_start_shift(_zeda2_store_t *store, uint32_t shift, uint64_t flags, char **error_text);
// `length` 0: the rest of a memory buffer (its position then stays where it was).
zeda2_error_t zeda2_store_buffer(_zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length, uint64_t flags,
                                 char **error_text);
// Gives back memory handed to a store with zeda2_store_hand_over.
typedef void (*zeda2_release_fn)(void *memory, void *user);
// Stores the `length` bytes at `memory` + `headroom` as zeda2_store_buffer stores those of a
// memory buffer, and takes the memory over instead of copying them: the store may write
// into the headroom, keeps the memory while it needs the bytes and gives it back through
// `release` with `user`, on the caller's thread inside this or a later call on the store
// (zeda2_store_destroy at the latest), at once when it copied the bytes. On a failure the
// memory stays the caller's and nothing of the store reads it any more. Flags: none.
zeda2_error_t zeda2_store_hand_over(_zeda2_store_t *store, void *memory, uint64_t headroom, uint64_t length,
                                    zeda2_release_fn release, void *user, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_seek(_zeda2_store_t *store, uint64_t offset, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_get_length(_zeda2_store_t *store, uint64_t flags, uint64_t *blob_length,
                                     char **error_text);
zeda2_error_t zeda2_store_tell(_zeda2_store_t *store, uint64_t flags, uint64_t *blob_offset, char **error_text);
zeda2_error_t zeda2_store_tag(_zeda2_store_t *store, uint64_t flags, _zeda2_tag_t *tag, char **error_text);
zeda2_error_t zeda2_store_cancel(_zeda2_store_t *store, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_finish(_zeda2_store_t *store, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_get_link_statistics(_zeda2_store_t *store, uint64_t flags, _zeda2_link_stat_t *record,
                                              char **error_text);
// ZEDA2_STATUS_BUSY when the server reported the statistics invalid.
zeda2_error_t zeda2_store_get_operation_statistics(_zeda2_store_t *store, uint64_t flags,
                                                   _zeda2_operation_statistics_t *record, char **error_text);
zeda2_error_t zeda2_store_increment_reference_count(_zeda2_store_t *store, _zeda2_tag_t *tag, int32_t count,
                                                    uint64_t flags, char **error_text);
// A whole local file, or `range` (NULL or offset and length), as one new BLOB in one call.
zeda2_error_t zeda2_store_file(_zeda2_store_t *store, const char *file_path_name, const uint64_t *range,
                               uint32_t block_size, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_file_shift(_zeda2_store_t *store, const char *file_path_name, const uint64_t *range,
                                     uint32_t block_size, uint32_t shift, uint64_t flags, char **error_text);
zeda2_error_t zeda2_store_file_mtime(_zeda2_store_t *store, const char *file_path_name, uint64_t file_mtime,
                                     const uint64_t *range, uint32_t block_size, uint64_t flags, char **error_text);
// Always ZEDA2_STATUS_FEATURE_UNSUPPORTED.
zeda2_error_t zeda2_store_read_buffer(_zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length,
                                      uint64_t flags, uint64_t *bytes_read, char **error_text);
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
zeda2_error_t zeda2_retrieve_get_length(_zeda2_retrieve_t *retrieve, uint64_t flags, uint64_t *blob_length,
                                        char **error_text);
zeda2_error_t zeda2_retrieve_tell(_zeda2_retrieve_t *retrieve, uint64_t flags, uint64_t *blob_offset,
                                  char **error_text);
zeda2_error_t zeda2_retrieve_finish(_zeda2_retrieve_t *retrieve, uint64_t flags, char **error_text);
zeda2_error_t zeda2_retrieve_destroy(_zeda2_retrieve_t *retrieve, uint64_t flags, char **error_text);
// A whole BLOB, or `range` (NULL or offset and length, 0: to the end), into a local file;
// `result_range` (NULL or two words) receives the length that will be retrieved.
zeda2_error_t zeda2_retrieve_file(_zeda2_retrieve_t *retrieve, _zeda2_tag_t *tag, const uint64_t *range,
                                  const char *file_path_name, uint64_t *result_range, uint32_t block_size,
                                  uint64_t flags, char **error_text);
// Asynchronous requests: always ZEDA2_STATUS_FEATURE_UNSUPPORTED.
zeda2_error_t zeda2_retrieve_request_issue_list(_zeda2_retrieve_t *retrieve, void *requests, uint32_t count,
                                                uint64_t flags, char **error_text);
zeda2_error_t zeda2_retrieve_request_next(_zeda2_retrieve_t *retrieve, int64_t timeout_ms, void **request,
                                          uint64_t flags, char **error_text);
zeda2_error_t zeda2_retrieve_request_cancel(_zeda2_retrieve_t *retrieve, uint64_t token, uint64_t flags,
                                            char **error_text);

// Buffers: caller memory, a shared-memory segment, a local file or a BLOB tag, with a
// position.
zeda2_error_t zeda2_buffer_create(uint64_t flags, _zeda2_buffer_t **buffer, char **error_text);
zeda2_error_t zeda2_buffer_attach_memory(_zeda2_buffer_t *buffer, const void *address, uint64_t length,
                                         uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_attach_shared_memory(_zeda2_buffer_t *buffer, const char *key, uint64_t size,
                                                uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_attach_shared_memory_type(_zeda2_buffer_t *buffer, const char *key, uint32_t type,
                                                     uint64_t size, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_attach_file(_zeda2_buffer_t *buffer, const char *file_name, uint32_t mode,
                                       uint32_t block_size, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_attach_file_mtime(_zeda2_buffer_t *buffer, const char *file_name, uint64_t file_mtime,
                                             uint32_t mode, uint32_t block_size, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_attach_tag(_zeda2_buffer_t *buffer, _zeda2_tag_t *tag, uint64_t flags,
                                      char **error_text);
zeda2_error_t zeda2_buffer_seek(_zeda2_buffer_t *buffer, uint64_t offset, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_sync(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_get_memory_buffer(_zeda2_buffer_t *buffer, uint64_t flags, void **address,
                                             char **error_text);
zeda2_error_t zeda2_buffer_get_type(_zeda2_buffer_t *buffer, uint64_t flags, int32_t *type, char **error_text);
zeda2_error_t zeda2_buffer_tell(_zeda2_buffer_t *buffer, uint64_t flags, uint64_t *offset, char **error_text);
zeda2_error_t zeda2_buffer_get_length(_zeda2_buffer_t *buffer, uint64_t flags, uint64_t *length, char **error_text);
zeda2_error_t zeda2_buffer_detach(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text);
zeda2_error_t zeda2_buffer_destroy(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text);

// Tags: a length byte (0 to 255) and the bytes; as text, two upper-case hexadecimal digits
// a byte, no terminator written (either case read).
zeda2_error_t zeda2_tag_create(_zeda2_tag_t **tag, uint32_t length, char **error_text);
zeda2_error_t zeda2_tag_destroy(_zeda2_tag_t *tag, char **error_text);
zeda2_error_t zeda2_tag_to_ascii(_zeda2_tag_t *tag, char *text, uint32_t size, char **error_text);
zeda2_error_t zeda2_ascii_to_tag(const char *text, uint32_t length, _zeda2_tag_t *tag, char **error_text);

// Error texts: release one the API allocated (NULL: ZEDA2_STATUS_INVALID_ARGUMENT; works
// in every state of the API); the fixed English text of a status ("Unknown error" for an
// unknown one).
zeda2_error_t zeda2_error_text_free(char *text);
const char *zeda2_error_to_string(zeda2_error_t status);

#ifdef __cplusplus
}
#endif
