// dunmere/api/zeda2_internal.h: what the files of the store client API share: the call frame
// every call runs in, the checks of state, flags, arguments and objects, the conversion of a
// store error stack into a status and a text, the handle registry, and the layouts of the
// API's objects.
//
// Locking: the global mutex "ZEDA_API" guards the API's flags, the handle registry and the
// trace file, and is held only briefly; each handle (shared by its session), retrieve and
// store has a mutex of its own, held across its network exchange. The two are never held
// together: a call takes the global mutex for its checks and trace lines and releases it
// before it takes an object's mutex.
#pragma once
#include <stdint.h>

#include <utility>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_texts.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

typedef struct file_object file_object_t;
typedef struct log log_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct rope rope_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct dun_connect_info dun_connect_info_t;
typedef struct dun_credential dun_credential_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_retrieve_stream_handle dun_retrieve_stream_handle_t;
typedef struct dun_store_stream_handle dun_store_stream_handle_t;

enum { ZEDA2_IDENTITY_SIZE = 128 };

// A buffer's file modification time while none is known.
constexpr int64_t ZEDA2_NO_MODIFICATION_TIME = INT64_MIN;

// The store's text for a feature this client does not carry.
constexpr char ZEDA2_NOT_SUPPORTED_TEXT[] = "Dunmere feature is not supported.";

// Guard words of the API's objects.
enum : uint32_t {
    ZEDA2_HANDLE_GUARD_HEAD = 0xE0C57031,
    ZEDA2_HANDLE_GUARD_TAIL = 0xD0F7C1C7,
    ZEDA2_HANDLE_DEAD_HEAD = 0x1F3A8FCE,
    ZEDA2_HANDLE_DEAD_TAIL = 0x2F083E38,
    ZEDA2_CREDENTIAL_GUARD_HEAD = 0x40D1C772,
    ZEDA2_CREDENTIAL_GUARD_TAIL = 0xF44A710A,
    ZEDA2_CREDENTIAL_DYING_HEAD = 0xBF2E388D,   // while its store credential is destroyed
    ZEDA2_CREDENTIAL_DEAD_HEAD = 0x0BB58EF5,
    ZEDA2_SESSION_GUARD_HEAD = 0xDAFC2266,
    ZEDA2_SESSION_GUARD_TAIL = 0xEE6C7B07,
    ZEDA2_SESSION_DEAD_HEAD = 0x2503DD99,
    ZEDA2_SESSION_DEAD_TAIL = 0x119384F8,
    ZEDA2_BUFFER_GUARD_HEAD = 0x9144E882,
    ZEDA2_BUFFER_GUARD_TAIL = 0xAD2EAC20,
    ZEDA2_BUFFER_DEAD_HEAD = 0x6EBB177D,
    ZEDA2_BUFFER_DEAD_TAIL = 0x52D153DF,
    ZEDA2_RETRIEVE_GUARD_HEAD = 0xBF218ADF,
    ZEDA2_RETRIEVE_GUARD_TAIL = 0xCA5A7887,
    ZEDA2_RETRIEVE_DEAD_HEAD = 0x40DE7520,
    ZEDA2_RETRIEVE_DEAD_TAIL = 0x35A58778,
    ZEDA2_STORE_GUARD_HEAD = 0xB8887A51,
    ZEDA2_STORE_GUARD_TAIL = 0xDA297CB2,
    ZEDA2_STORE_DEAD_HEAD = 0x477785AE,
    ZEDA2_STORE_DEAD_TAIL = 0x25D6834D,
};

// The buffer's type words.
enum : uint32_t {
    ZEDA2_BUFFER_DETACHED = 0x0E19D2D8,
    ZEDA2_BUFFER_MEMORY = 0x07C2AC78,
    ZEDA2_BUFFER_SHARED_MEMORY = 0x0C1FDAAA,
    ZEDA2_BUFFER_FILE = 0x0C2C0805,
    ZEDA2_BUFFER_TAG = 0x0CD5A1FE,
};

// Session states.
enum : int32_t { ZEDA2_SESSION_IDLE = 0, ZEDA2_SESSION_STARTED = 1, ZEDA2_SESSION_IN_OPERATION = 2 };

struct _zeda2_credential {
    uint32_t head_guard;
    dun_credential_t *credential;   // owned
    uint32_t tail_guard;
};

struct _zeda2_handle {
    uint32_t head_guard;
    trm_mutex_t *mutex;             // "ZEDA Handle Remote"
    log_t *log;
    dun_connect_info_t *connect_info;
    uint8_t owns_credential;        // the handle made its store credential itself
    dun_handle_t *handle;
    int32_t state;                  // 0 created, 1 connected, 2 opened, 3 connection lost, 4 error
    char remote_identifier[21];     // "Unknown" until a connect fills it
    uint8_t session_exists;
    uint64_t creation_flags;
    uint32_t tail_guard;
};

struct _zeda2_session {
    uint32_t head_guard;
    _zeda2_handle_t *handle;
    trm_mutex_t *mutex;             // the handle's
    int32_t state;                  // ZEDA2_SESSION_*
    dun_session_handle_t *session_handle;
    uint32_t tail_guard;
};

struct _zeda2_buffer {
    uint32_t head_guard;
    uint32_t type;                  // ZEDA2_BUFFER_*
    _zeda2_tag_t *tag;              // not owned
    rope_t *file_name;
    file_object_t *file;
    uint32_t block_size;            // 512 when made
    uint8_t block_mode;
    uint64_t position;
    const void *memory;             // not owned
    uint64_t length;
    rope_t *shared_memory_key;
    uint32_t shared_memory_kind;    // 1 or 3
    int32_t file_error_mode;
    dun_statistics_t *statistics;
    int64_t file_mtime;             // INT64_MIN: none
    uint32_t tail_guard;
};

struct _zeda2_retrieve {
    uint32_t head_guard;
    int32_t state;                  // 0 created, 1 started, 2 destroyed, 3 in error, 4 finishing
    trm_mutex_t *mutex;             // "ZEDA Retrieve"
    _zeda2_handle_t *handle;
    _zeda2_session_t *session;
    dun_retrieve_stream_handle_t *stream;
    uint8_t colocated;
    int32_t buffering;
    uint64_t transfer_size;         // RetrieveBufferSize of the handle's store
    void *transfer_buffer;          // from the huge-page pool
    uint64_t transfer_buffer_size;
    uint64_t blob_length;
    mutex_variable_t *hold;         // "Retrieve API hold count"
    uint32_t tail_guard;
};

// What a store passes to its stream: the option bytes of its start flags.
struct zeda2_store_options {
    uint8_t check_data;             // bit 63
    uint8_t option_0x200;
    uint8_t option_0x80;
    uint8_t skip_deduplication;     // 0x100
    uint32_t words[3];              // always 1
};

struct zeda2_parse_options {
    int32_t filter_mode;            // 1 none, 3 meta data, 4 meta data with random data
    void *reserved;                 // left NULL
    uint32_t shift;
    uint8_t option_0x200000;
};

struct _zeda2_store {
    uint32_t head_guard;
    int32_t state;                  // 0 created ... 7 in error
    trm_mutex_t *mutex;             // "ZEDA Store"
    _zeda2_handle_t *handle;
    _zeda2_session_t *session;
    dun_store_stream_handle_t *stream;
    zeda2_store_options store_options;
    zeda2_parse_options parse_options;
    uint8_t *tag;                   // length byte and the store's tag width of bytes; owned
    void *transfer_buffer;
    uint64_t transfer_buffer_size;
    uint64_t transfer_size;         // StoreBufferSize of the handle's store
    uint8_t dnp;
    dun_statistics_operation_t operation_statistics;
    _zeda2_link_stat_t link_statistics;   // saved before the stream goes away
    uint32_t tail_guard;
};

// ---------------------------------------------------------------------------------------
// Objects' locks

// Holds a handle's, retrieve's or store's mutex for a scope.
struct zeda2_object_lock {
    trm_mutex_t *mutex;
    explicit zeda2_object_lock(trm_mutex_t *m) : mutex(m) { trm_mutex_lock(mutex); }
    ~zeda2_object_lock() { trm_mutex_unlock(mutex); }
    zeda2_object_lock(const zeda2_object_lock &) = delete;
    zeda2_object_lock &operator=(const zeda2_object_lock &) = delete;
};

// Sets the session's state under its mutex, never while a retrieve's or store's mutex is
// held. A retrieve or store being made needs a session that is not in operation already.
inline void zeda2_session_set_state(_zeda2_session_t *session, int32_t state, bool creating) {
    trm_mutex_lock(session->mutex);
    if (creating) TRM_ASSERT(session->state != ZEDA2_SESSION_IN_OPERATION, "Session already in operation.");
    session->state = state;
    trm_mutex_unlock(session->mutex);
}

// ---------------------------------------------------------------------------------------
// File buffers' transfers

// A file moves through a retrieve or store in chunks of a share of the store's transfer size,
// whole blocks of the file and whole huge pages; 0 when the share is too small for that.
inline uint64_t zeda2_transfer_chunk(uint64_t transfer_size, uint64_t share, uint32_t block_size) {
    constexpr uint64_t kHugePage = 2 << 20;
    const uint64_t block = block_size != 0 ? block_size : 1;
    uint64_t chunk = transfer_size / share;
    chunk -= chunk % block;
    return chunk - chunk % kHugePage;
}

// The transfer buffer from the huge-page pool, renewed when its size is not `size`.
inline void *zeda2_transfer_buffer(void **buffer, uint64_t *buffer_size, uint64_t size) {
    if (*buffer != nullptr && *buffer_size != size) {
        mem_huge_page_free(*buffer);
        *buffer = nullptr;
    }
    if (*buffer == nullptr) {
        *buffer = mem_huge_page_alloc_or_aligned(size);
        *buffer_size = size;
    }
    return *buffer;
}

// ---------------------------------------------------------------------------------------
// Process state

// The global mutex, created in place the first time any call needs it.
void zeda2_lock(void);
void zeda2_unlock(void);
struct zeda2_global_lock {
    zeda2_global_lock() { zeda2_lock(); }
    ~zeda2_global_lock() { zeda2_unlock(); }
    zeda2_global_lock(const zeda2_global_lock &) = delete;
    zeda2_global_lock &operator=(const zeda2_global_lock &) = delete;
};

// The API identity (names the handles' logs).
const char *zeda2_identity(void);

// Trace lines of ZEDA2_API_DEBUG_FILE; the caller holds the global mutex.
void zeda2_trace_enter(const char *function);
void zeda2_trace_return(const char *function, zeda2_error_t status);
// A line of counts in the same trace, between a call's enter and return lines.
void zeda2_trace_counts(const char *function, const char *counts);

// ---------------------------------------------------------------------------------------
// Checks: each returns 0 or the failing status, with the text in `error_text`.

zeda2_error_t zeda2_check_state(const char *function, char **error_text);
zeda2_error_t zeda2_check_flags(const char *function, uint64_t flags, uint64_t accepted, char **error_text);
zeda2_error_t zeda2_check_parameter(const char *function, const void *pointer, const char *name, char **error_text);
// The caller holds the global mutex.
zeda2_error_t zeda2_check_handle(const char *function, const _zeda2_handle_t *handle, char **error_text);
zeda2_error_t zeda2_check_credential(const char *function, const _zeda2_credential_t *credential, const char *name,
                                     char **error_text);
zeda2_error_t zeda2_check_session(const char *function, const _zeda2_session_t *session, char **error_text);
// A session that is started and not in operation.
zeda2_error_t zeda2_check_session_idle(const char *function, const _zeda2_session_t *session, char **error_text);
zeda2_error_t zeda2_check_buffer(const char *function, const _zeda2_buffer_t *buffer, char **error_text);
zeda2_error_t zeda2_check_retrieve(const _zeda2_retrieve_t *retrieve, char **error_text);
zeda2_error_t zeda2_check_store(const _zeda2_store_t *store, char **error_text);
// Code 8 for NULL, 10018 for a length byte other than `tag_width`, the width of the handle's
// store; the caller converts it.
errstack_t *zeda2_check_tag(const _zeda2_tag_t *tag, uint64_t tag_width);
// The file flags the buffer attach and the one-call file transfers share: 0x8 (block mode)
// checks `block_size`; 0x4 refuses a file known to exist ("Location exists", naming the
// caller's `argument`).
zeda2_error_t zeda2_check_file_flags(const char *function, const char *file_name, const char *argument,
                                     uint64_t flags, uint32_t block_size, int error_mode, char **error_text);

// ---------------------------------------------------------------------------------------
// Store error stacks as statuses

zeda2_error_t zeda2_status_from_code(int32_t code);
// NULL: the text pointer NULL and *status unchanged. Otherwise *status from the stack's code,
// the text "<function>() failed: <the stack, one entry a line>", and the stack destroyed.
void zeda2_error_from_stack(errstack_t *stack, const char *function, zeda2_error_t *status, char **error_text);

// ---------------------------------------------------------------------------------------
// The call frame

// Whether the fatal handler ran; read under the global mutex.
bool zeda2_internal_error(void);

// Runs `work` inside the frame every call but the process-level ones runs in: the state
// check (a failure returns at once, with no trace line), the ENTER line, the calling thread's
// foundation record for the length of the call, then the RETURN line, with the status forced
// to "Internal error" when the fatal handler ran meanwhile.
template <typename Work>
zeda2_error_t zeda2_frame(const char *function, char **error_text, Work &&work) {
    if (zeda2_error_t status = zeda2_check_state(function, error_text)) return status;
    zeda2_lock();
    zeda2_trace_enter(function);
    zeda2_unlock();
    trm_thread_attach();
    zeda2_error_t status = std::forward<Work>(work)();
    trm_thread_detach();
    zeda2_global_lock lock;
    if (zeda2_internal_error()) status = ZEDA2_STATUS_INTERNAL_ERROR;
    zeda2_trace_return(function, status);
    return status;
}

// The answer of a call that this client does not offer (yet): the frame, then "Feature
// unsupported" with "Dunmere feature is not supported.".
zeda2_error_t zeda2_unsupported(const char *function, char **error_text);

// ---------------------------------------------------------------------------------------
// The handle registry: the address of every live handle, and their count.

// A new handle: counts it, then registers its address (a duplicate is an assertion).
void zeda2_registry_add(_zeda2_handle_t *handle);
// A handle being destroyed: unregisters its address first (a missing one is an assertion)
// and, once it is freed, uncounts it.
void zeda2_registry_remove(_zeda2_handle_t *handle);
void zeda2_handle_count_release(void);
uint32_t zeda2_handle_count(void);

// ---------------------------------------------------------------------------------------
// Tags: a length byte and that many bytes.

inline uint8_t *zeda2_tag_bytes(_zeda2_tag_t *tag) { return reinterpret_cast<uint8_t *>(tag); }
inline const uint8_t *zeda2_tag_bytes(const _zeda2_tag_t *tag) { return reinterpret_cast<const uint8_t *>(tag); }
// Never fail: text of the wrong length or with other characters fills the tag with zeros,
// and an output too short for the text is filled with zeros.
void zeda2_tag_from_hex(const char *text, uint64_t text_length, _zeda2_tag_t *tag);
void zeda2_tag_to_hex(const _zeda2_tag_t *tag, char *output, uint64_t output_size);
