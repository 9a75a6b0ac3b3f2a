// Stream buffers, retrieve stream requests and the staging buffer sizes.
#include "dunmere/lib/dun_stream_buffer.h"

#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_hooks.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_shared_memory.h"

// Gives streaming code one handle for a destination, whether process memory or a named
// shared-memory segment, and a request record that pairs such a handle with a range, a token and a
// result. Private buffers have their address from creation, while shared ones only record name and
// kind until the first map call attaches the segment and stores its address. Destroying a buffer
// undoes just what it took itself. Guard words framing both structures are verified on entry to
// the functions that receive one. The sizing functions at the end work on plain numbers and share
// no state with the rest.
struct dun_stream_buffer {
    uint32_t head_guard;
    uint32_t type;
    uint8_t *data;                    // a shared buffer's is NULL until mapped
    // For a shared buffer this is the size requested at creation; the segment may be longer, but
    // mapping refuses one that is shorter.
    uint64_t size;
    rope_t *segment_name;             // shared only; the buffer's own copy
    int32_t segment_kind;             // shared only
    trm_shared_memory_t *segment;     // shared only; set exactly while mapped
    dun_server_access_t *access;      // shared only, or NULL: segments are attached through it
    uint64_t offset;                  // always below size
    bool owns_data;                   // private only
    uint32_t tail_guard;
};

struct dun_retrieve_stream_request {
    uint32_t head_guard;
    dun_stream_buffer_t *buffer;   // not owned
    uint64_t offset;
    uint64_t length;
    uint64_t token;
    errstack_t *error;             // owned
    uint64_t retrieved;
    void *user_data;
    uint32_t tail_guard;
};

namespace {

constexpr int kStreamBufferReadWrite = 3;   // the attach mode of a segment a buffer maps itself

dun_stream_buffer_t *dun_stream_buffer_new(uint32_t type, uint64_t size) {
    auto *buffer = static_cast<dun_stream_buffer_t *>(trm_mem_alloc(sizeof(dun_stream_buffer_t)));
    // Zeroing sets the state the rest relies on: no data, no segment, no server access, offset 0
    // and memory not owned. Constructors then fill in only what differs.
    memset(buffer, 0, sizeof *buffer);
    buffer->head_guard = DUN_STREAM_BUFFER_GUARD_HEAD;
    buffer->type = type;
    buffer->size = size;
    buffer->tail_guard = DUN_STREAM_BUFFER_GUARD_TAIL;
    return buffer;
}

// Gives back a segment this buffer took: the reference through the server access, or its own
// mapping (an unmap failure is logged and dropped). The segment itself is never removed.
void dun_stream_buffer_drop_segment(dun_stream_buffer_t *buffer, trm_shared_memory_t *segment, log_t *log) {
    // The access that handed out the segment has to take it back, since other buffers may be using
    // the same mapping. Unmapping it here would pull the memory from under them.
    if (buffer->access != nullptr) {
        (*dun_hook_segment_release)(buffer->access, rope_get_data(buffer->segment_name), segment);
        return;
    }
    // Neither caller can act on a failed unmap, so the error stack ends here: it is logged if
    // there is a log, then destroyed.
    if (errstack_t *error = trm_shared_memory_unmap(segment)) {
        if (log != nullptr) {
            log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
        }
        es_destroy(error);
    }
    // The segment object is destroyed even when the unmap failed, so the caller must drop its
    // pointer in either case.
    trm_shared_memory_destroy(segment);
}

}  // namespace

void dun_stream_buffer_check(const dun_stream_buffer_t *buffer) {
    TRM_ASSERT(buffer != nullptr, "p_stream_buffer is NULL.");
    // Both guards must hold their live values. An overwrite from either end of the structure, or a
    // pointer to something else, stops the process here before other fields are used.
    TRM_ASSERT(buffer->head_guard == DUN_STREAM_BUFFER_GUARD_HEAD, "Magic 1.");
    TRM_ASSERT(buffer->tail_guard == DUN_STREAM_BUFFER_GUARD_TAIL, "Magic 2.");
}

// The memory must outlive the buffer, because only its address is stored. owns_data stays false,
// which is what makes destroy leave the memory alone.
dun_stream_buffer_t *dun_stream_buffer_wrap(void *data, uint64_t size) {
    TRM_ASSERT(data != nullptr, "NULL buffer data.");
    dun_stream_buffer_t *buffer = dun_stream_buffer_new(DUN_STREAM_BUFFER_PRIVATE, size);
    buffer->data = static_cast<uint8_t *>(data);
    return buffer;
}

dun_stream_buffer_t *dun_stream_buffer_create_private(uint64_t size) {
    TRM_ASSERT(size != 0, "Zero buffer length.");
    dun_stream_buffer_t *buffer = dun_stream_buffer_new(DUN_STREAM_BUFFER_PRIVATE, size);
    buffer->data = static_cast<uint8_t *>(trm_mem_alloc(size));
    // This flag alone separates allocated memory from wrapped memory, as both have the private
    // type.
    buffer->owns_data = true;
    return buffer;
}

dun_stream_buffer_t *dun_stream_buffer_create_shared(dun_server_access_t *access, const rope_t *name, int32_t kind,
                                                     uint64_t size) {
    // Nothing is opened here, so a wrong name or kind shows up only when the buffer is mapped. The
    // access pointer is stored as given and used again by map and destroy, so it must stay valid
    // until a mapped buffer is destroyed.
    dun_stream_buffer_t *buffer = dun_stream_buffer_new(DUN_STREAM_BUFFER_SHARED, size);
    buffer->segment_name = rope_clone(name);
    buffer->segment_kind = kind;
    buffer->access = access;
    return buffer;
}

// The first call on a shared buffer does the mapping; later calls find `data` set and only add the
// current offset. With data at address 1000 and offset 24 the caller gets 1024, and must map again
// after set_offset to get the new address.
errstack_t *dun_stream_buffer_map(dun_stream_buffer_t *buffer, uint8_t **out) {
    dun_stream_buffer_check(buffer);
    TRM_ASSERT(out != nullptr, "Null output buffer.");
    TRM_ASSERT(*out == nullptr, "Buffer container is in use.");
    // Private buffers receive `data` at creation, so only a shared buffer that is not yet mapped
    // should get past this test.
    if (buffer->data == nullptr) {
        TRM_ASSERT(buffer->type == DUN_STREAM_BUFFER_SHARED, "Buffer type must be shared.");
        // `segment` and `data` are set together, so one without the other means the buffer's state
        // is broken.
        TRM_ASSERT(buffer->segment == nullptr, "Shared memory object exists without mapping.");
        trm_shared_memory_t *segment = nullptr;
        errstack_t *error = nullptr;
        if (buffer->access != nullptr) {
            error = (*dun_hook_segment_attach)(buffer->access, rope_get_data(buffer->segment_name),
                                               static_cast<uint32_t>(buffer->segment_kind), &segment);
        } else {
            error = trm_shared_memory_open(buffer->segment_name, static_cast<uint32_t>(buffer->segment_kind),
                                           kStreamBufferReadWrite, &segment);
        }
        // Returning before any field is written leaves the buffer unmapped, which is what allows
        // another attempt.
        if (error != nullptr) return error;
        // The name and the size can come from a peer: a shorter segment would let writes into
        // the buffer run past its mapping.
        if (trm_shared_memory_length(segment) < buffer->size) {
            // The segment is already held at this point but not yet stored in the buffer, so
            // destroy would not release it. No log is at hand, so an unmap failure is dropped
            // silently.
            dun_stream_buffer_drop_segment(buffer, segment, nullptr);
            return es_create(DUN_ERROR_BAD_VALUE, "Buffer length exceeds shared memory segment size.");
        }
        // Stored only after the length check: from here on the buffer holds the reference and
        // destroy gives it back once.
        buffer->segment = segment;
        buffer->data = static_cast<uint8_t *>(trm_shared_memory_address(segment));
    }
    *out = buffer->data + buffer->offset;
    return nullptr;
}

uint32_t dun_stream_buffer_get_type(const dun_stream_buffer_t *buffer) {
    dun_stream_buffer_check(buffer);
    return buffer->type;
}

uint64_t dun_stream_buffer_get_offset(const dun_stream_buffer_t *buffer) {
    dun_stream_buffer_check(buffer);
    return buffer->offset;
}

void dun_stream_buffer_set_offset(dun_stream_buffer_t *buffer, uint64_t offset) {
    dun_stream_buffer_check(buffer);
    // The comparison is strict, so a buffer of 4096 bytes accepts 4095 and stops on 4096. An
    // exactly full buffer therefore can't be expressed by moving the offset to its end.
    TRM_ASSERT(offset < buffer->size, "Offset exceeds length.");
    buffer->offset = offset;
}

uint64_t dun_stream_buffer_get_remaining(const dun_stream_buffer_t *buffer) {
    dun_stream_buffer_check(buffer);
    // The subtraction can't wrap because set_offset keeps the offset below the size: size 4096 at
    // offset 1024 leaves 3072.
    return buffer->size - buffer->offset;
}

const rope_t *dun_stream_buffer_get_segment_name(const dun_stream_buffer_t *buffer) {
    dun_stream_buffer_check(buffer);
    TRM_ASSERT(buffer->type == DUN_STREAM_BUFFER_SHARED, "Buffer type must be shared.");
    // The caller borrows the buffer's own copy, which destroy frees.
    return buffer->segment_name;
}

uint32_t dun_stream_buffer_get_segment_kind(const dun_stream_buffer_t *buffer) {
    dun_stream_buffer_check(buffer);
    TRM_ASSERT(buffer->type == DUN_STREAM_BUFFER_SHARED, "Buffer type must be shared.");
    TRM_ASSERT(buffer->segment != nullptr, "Shared memory segment is not mapped.");
    // Asks the segment itself instead of returning the stored `segment_kind`, hence the need for a
    // mapping.
    return trm_shared_memory_kind(buffer->segment);
}

uint32_t dun_stream_buffer_get_requested_kind(const dun_stream_buffer_t *buffer) {
    dun_stream_buffer_check(buffer);
    TRM_ASSERT(buffer->type == DUN_STREAM_BUFFER_SHARED, "Buffer type must be shared.");
    return static_cast<uint32_t>(buffer->segment_kind);
}

void dun_stream_buffer_destroy(dun_stream_buffer_t *buffer, log_t *log) {
    dun_stream_buffer_check(buffer);
    buffer->head_guard = DUN_STREAM_BUFFER_DEAD_HEAD;
    if (buffer->type == DUN_STREAM_BUFFER_SHARED) {
        // The segment must go before the name, because releasing it through the server access
        // passes the name along.
        if (buffer->segment != nullptr) dun_stream_buffer_drop_segment(buffer, buffer->segment, log);
        rope_destroy(buffer->segment_name);
    } else if (buffer->owns_data) {
        // Reached only for memory from create_private; wrapped memory remains with its owner.
        trm_mem_free(buffer->data);
    }
    buffer->tail_guard = DUN_STREAM_BUFFER_DEAD_TAIL;
    trm_mem_free(buffer);
}

// ---------------------------------------------------------------------------------------
// Retrieve stream requests

void dun_retrieve_stream_request_check(const dun_retrieve_stream_request_t *request) {
    TRM_ASSERT(request != nullptr, "Retrieve stream request is NULL.");
    TRM_ASSERT(request->head_guard == DUN_RETRIEVE_STREAM_REQUEST_GUARD_HEAD, "Retrieve stream request magic 1.");
    TRM_ASSERT(request->tail_guard == DUN_RETRIEVE_STREAM_REQUEST_GUARD_TAIL, "Retrieve stream request magic 2.");
}

dun_retrieve_stream_request_t *dun_retrieve_stream_request_create(void) {
    auto *request =
        static_cast<dun_retrieve_stream_request_t *>(trm_mem_alloc(sizeof(dun_retrieve_stream_request_t)));
    // Zeroing means no buffer, no error and token 0, so a new request can be destroyed straight
    // away.
    memset(request, 0, sizeof *request);
    request->head_guard = DUN_RETRIEVE_STREAM_REQUEST_GUARD_HEAD;
    request->tail_guard = DUN_RETRIEVE_STREAM_REQUEST_GUARD_TAIL;
    return request;
}

void dun_retrieve_stream_request_destroy(dun_retrieve_stream_request_t *request) {
    dun_retrieve_stream_request_check(request);
    // Only the error belongs to the request. The buffer and user_data pointers are left untouched
    // for their owners.
    if (request->error != nullptr) es_destroy(request->error);
    request->head_guard = DUN_RETRIEVE_STREAM_REQUEST_DEAD_HEAD;
    request->tail_guard = DUN_RETRIEVE_STREAM_REQUEST_DEAD_TAIL;
    trm_mem_free(request);
}

// Generates a setter and a getter that check the guards and copy the plain value. `error` can't
// use it, because replacing that field must free the old stack and reading it must not give away
// the held one.
#define DUN_RETRIEVE_STREAM_REQUEST_FIELD(type, name)                                                  \
    void dun_retrieve_stream_request_set_##name(dun_retrieve_stream_request_t *request, type value) { \
        dun_retrieve_stream_request_check(request);                                                    \
        request->name = value;                                                                         \
    }                                                                                                  \
    type dun_retrieve_stream_request_get_##name(const dun_retrieve_stream_request_t *request) {       \
        dun_retrieve_stream_request_check(request);                                                    \
        return request->name;                                                                          \
    }

DUN_RETRIEVE_STREAM_REQUEST_FIELD(dun_stream_buffer_t *, buffer)
DUN_RETRIEVE_STREAM_REQUEST_FIELD(uint64_t, offset)
DUN_RETRIEVE_STREAM_REQUEST_FIELD(uint64_t, length)
DUN_RETRIEVE_STREAM_REQUEST_FIELD(uint64_t, token)
DUN_RETRIEVE_STREAM_REQUEST_FIELD(uint64_t, retrieved)
DUN_RETRIEVE_STREAM_REQUEST_FIELD(void *, user_data)

#undef DUN_RETRIEVE_STREAM_REQUEST_FIELD

void dun_retrieve_stream_request_set_error(dun_retrieve_stream_request_t *request, errstack_t *error) {
    dun_retrieve_stream_request_check(request);
    // Ownership of the new stack passes to the request, so the caller must not destroy it
    // afterwards.
    if (request->error != nullptr) es_destroy(request->error);
    request->error = error;
}

errstack_t *dun_retrieve_stream_request_get_error(const dun_retrieve_stream_request_t *request) {
    dun_retrieve_stream_request_check(request);
    // A copy stays valid when a later set_error or the request's destruction frees the held stack.
    return request->error != nullptr ? es_copy(request->error) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Staging buffer sizes

uint64_t dun_retrieve_stream_half_buffer_size(uint64_t size, uint64_t unit) {
    // Mode 1 selects the half. Rounding up can make two halves larger than the whole: 3 MiB in
    // units of 4096 gives 2 MiB each, 4 MiB together.
    return dun_store_stream_buffer_size(size, unit, 1);
}

uint64_t dun_store_stream_buffer_size(uint64_t size, uint64_t unit, uint8_t mode) {
    TRM_ASSERT(unit != 0, "Buffer unit is 0.");
    const uint64_t share = size / (mode == 1 ? 2 : 3);
    // Whole units come first, huge pages second. With 5 MiB, unit 4096 and mode 0, the third is
    // 1747626 bytes, 426 whole units make 1744896, and the result is 2 MiB. A share smaller than
    // one unit becomes 0. The result need not be a multiple of the unit: 6 MiB in units of 3 MiB
    // with mode 1 gives 4 MiB.
    return mem_huge_page_round_up(share / unit * unit);
}
