// Buffers of the store client API: where a retrieve's or a store's bytes come from or go to -
// caller memory, a named shared-memory segment (attached by name only; the transfer opens it),
// a local file, or a BLOB tag. A buffer is made detached, attached to one thing, detached or
// destroyed. It has no lock: a caller never shares one buffer between threads.
#include <stdio.h>
#include <string.h>

#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"

namespace {

// A buffer holds this size from creation and again after each detach, so a size chosen for one
// file does not carry over to the next.
constexpr uint32_t kDefaultBlockSize = 512;

// File modes of the API and the foundation's open flags they stand for.
constexpr uint32_t kModeRead = 0x031FD954;
constexpr uint32_t kModeWrite = 0x0BD4FAC9;
// Both modes open in binary; only the write mode carries FILE_CREATE. attach_file starts from one
// of these two sets and may add FILE_DIRECT and FILE_SOCKET_ALLOWED.
constexpr uint32_t kOpenRead = FILE_BINARY | FILE_RDONLY;                 // 130
constexpr uint32_t kOpenWrite = FILE_BINARY | FILE_WRONLY | FILE_CREATE;  // 140

// Shared-memory types and the kinds the transfer is given.
constexpr uint32_t kSharedMemoryType1 = 0x093A0AD8;
constexpr uint32_t kSharedMemoryType3 = 0x0C1642FC;

// Flags of zeda2_buffer_attach_file.
constexpr uint64_t kFlagMustNotExist = 0x4;
// Does three things in attach_file: the block size is checked, the file is opened with
// FILE_DIRECT, and the buffer's block_mode becomes 1.
constexpr uint64_t kFlagBlockMode = 0x8;
// Records the name without opening the file, so the buffer's file pointer stays null. Seek then
// only stores the position, sync has nothing to do and detach has nothing to close.
constexpr uint64_t kFlagNameOnly = 0x2000;
// Read only when attach_file opens the file itself; together with kFlagNameOnly it is accepted and
// changes nothing there.
constexpr uint64_t kFlagSocketAllowed = 0x4000;

// Writes the fields without looking at their old values, so it suits raw memory in
// zeda2_buffer_create and a buffer whose resources detach has just released. Called on a buffer
// that is still attached, it would lose the open file and the name or key rope.
void set_created_state(_zeda2_buffer_t *buffer) {
    buffer->head_guard = ZEDA2_BUFFER_GUARD_HEAD;
    buffer->type = ZEDA2_BUFFER_DETACHED;
    buffer->tag = nullptr;
    buffer->file_name = nullptr;
    buffer->file = nullptr;
    buffer->block_size = kDefaultBlockSize;
    buffer->block_mode = 0;
    buffer->position = 0;
    buffer->memory = nullptr;
    buffer->length = 0;
    buffer->shared_memory_key = nullptr;
    buffer->shared_memory_kind = 0;
    // Passed to the file calls made for this buffer. It has to be set at creation, because
    // attach_file already uses it for the existence test and the open.
    buffer->file_error_mode = 1;
    buffer->statistics = nullptr;
    // The value for "no time given". zeda2_buffer_attach_file_mtime refuses this same value from
    // its caller, so a stored time cannot be mistaken for none.
    buffer->file_mtime = ZEDA2_NO_MODIFICATION_TIME;
    buffer->tail_guard = ZEDA2_BUFFER_GUARD_TAIL;
}

// Back to the created state; the close error of a file buffer is handed back.
errstack_t *detach(_zeda2_buffer_t *buffer) {
    // Both callers look at the type first and turn a detached buffer into a status or skip the
    // call, so this states their duty and is not how a user's mistake is reported.
    TRM_ASSERT(buffer->type != ZEDA2_BUFFER_DETACHED, "Buffer already detached.");
    errstack_t *error = nullptr;
    // Only what an attach created is released: the open file, and the name or key rope. Memory and
    // tag buffers match neither branch, because their pointers belong to the caller and are merely
    // forgotten.
    if (buffer->type == ZEDA2_BUFFER_FILE) {
        // The file is null after an attach with kFlagNameOnly; the name rope exists in both cases.
        if (buffer->file != nullptr) error = dun_wrapper_file_close(nullptr, buffer->file_error_mode, buffer->file);
        rope_destroy(buffer->file_name);
    } else if (buffer->type == ZEDA2_BUFFER_SHARED_MEMORY) {
        rope_destroy(buffer->shared_memory_key);
    }
    // Must follow the releases, since it nulls the pointers they need. It runs whether or not the
    // close failed, so the buffer can be attached again either way.
    set_created_state(buffer);
    return error;
}

// The refusal shared by the attach calls. Its status is IN_USE, while the opposite mistake, using
// a detached buffer, gives INVALID_ARGUMENT.
zeda2_error_t still_attached(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_IN_USE, "%s() failed: Buffer is still attached.", function);
}

zeda2_error_t detached(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Buffer is detached.", function);
}

// The checks every call but create begins with: the flag word (none accepted) and the buffer.
zeda2_error_t check_plain(const char *function, uint64_t flags, const _zeda2_buffer_t *buffer, char **error_text) {
    // The flags are judged before the buffer, so a call with both wrong is told about its flags.
    // The accepted mask is 0: a flag word of 1 is already refused.
    if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
    return zeda2_check_buffer(function, buffer, error_text);
}

// Shared by the two shared-memory calls; `function` is the name of the one that was called, so the
// texts name it. All checks come before the first write, so a refused call leaves the buffer as it
// was.
zeda2_error_t attach_shared_memory(const char *function, _zeda2_buffer_t *buffer, const char *key, uint32_t type,
                                   uint64_t size, uint64_t flags, char **error_text) {
    if (zeda2_error_t status = check_plain(function, flags, buffer, error_text)) return status;
    if (zeda2_error_t status = zeda2_check_parameter(function, key, "key", error_text)) return status;
    if (buffer->type != ZEDA2_BUFFER_DETACHED) return still_attached(function, error_text);
    uint32_t kind;
    // The API's type codes are turned into the small kind numbers here, so a code outside the two
    // known ones is refused at attach time and not later in a transfer.
    if (type == kSharedMemoryType1) {
        kind = 1;
    } else if (type == kSharedMemoryType3) {
        kind = 3;
    } else {
        return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Invalid type specified.", function);
    }
    buffer->shared_memory_kind = kind;
    // The rope belongs to the buffer, and detach frees it when the type is
    // ZEDA2_BUFFER_SHARED_MEMORY.
    buffer->shared_memory_key = rope_create(key);
    buffer->type = ZEDA2_BUFFER_SHARED_MEMORY;
    // The caller's word is taken for the size, as the segment is not opened here. Seek uses it as
    // its limit and zeda2_buffer_get_length returns it.
    buffer->length = size;
    buffer->position = 0;
    return ZEDA2_STATUS_SUCCESS;
}

}  // namespace

// Judges two flags only, block mode and must-not-exist; the others pass unseen, so the caller
// checks the flag word against its own mask first. `function` and `argument` serve the texts: they
// name the API call and the parameter that held the file name.
zeda2_error_t zeda2_check_file_flags(const char *function, const char *file_name, const char *argument,
                                     uint64_t flags, uint32_t block_size, int error_mode, char **error_text) {
    if ((flags & kFlagBlockMode) != 0) {
        if (errstack_t *error = dun_check_block_size(block_size)) {
            // Puts the name of the argument on top of the library's own reason before the stack is
            // turned into a status and text.
            es_push(error, "The block_size argument is not valid.");
            zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
            zeda2_error_from_stack(error, function, &status, error_text);
            return status;
        }
    }
    if ((flags & kFlagMustNotExist) != 0) {
        bool exists = false;
        // Only a file known to exist refuses; a failing test does not.
        if (errstack_t *error = dun_wrapper_file_exists(nullptr, nullptr, error_mode, file_name, &exists)) {
            // This error goes to nobody, so it has to be released here; the call then carries on
            // as if the file did not exist.
            es_destroy(error);
        } else if (exists) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_LOCATION_EXISTS,
                                 "%s() failed: A file called \"%s\" as specified in the '%s' argument already "
                                 "exists.",
                                 function, file_name, argument);
        }
    }
    return ZEDA2_STATUS_SUCCESS;
}

namespace {

// The work of zeda2_buffer_attach_file, which zeda2_buffer_attach_file_mtime also runs; its
// texts name zeda2_buffer_attach_file in both.
zeda2_error_t attach_file(_zeda2_buffer_t *buffer, const char *file_name, uint32_t mode, uint32_t block_size,
                          uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_attach_file";
    const uint64_t accepted = kFlagMustNotExist | kFlagBlockMode | kFlagNameOnly | kFlagSocketAllowed;
    if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, accepted, error_text)) return status;
    if (zeda2_error_t status = zeda2_check_parameter(kFunction, file_name, "file_name", error_text)) return status;
    if (zeda2_error_t status = zeda2_check_buffer(kFunction, buffer, error_text)) return status;
    // Clears a time left by an earlier zeda2_buffer_attach_file_mtime that failed, since that call
    // stores its time even then. It has to stay behind zeda2_check_buffer, as it is the first
    // write through the pointer.
    buffer->file_mtime = ZEDA2_NO_MODIFICATION_TIME;

    // Runs before the test for an attached buffer, so a call that breaks both rules is told about
    // its block size or the existing file.
    if (zeda2_error_t status = zeda2_check_file_flags(kFunction, file_name, "file_name", flags, block_size,
                                                      buffer->file_error_mode, error_text)) {
        return status;
    }
    zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
    if (buffer->type != ZEDA2_BUFFER_DETACHED) return still_attached(kFunction, error_text);
    uint32_t open_flags;
    if (mode == kModeRead) {
        open_flags = kOpenRead;
    } else if (mode == kModeWrite) {
        open_flags = kOpenWrite;
    } else {
        zeda2_error_from_stack(es_create(DUN_ERROR_BAD_VALUE, "Invalid buffer mode specified."), kFunction, &status,
                               error_text);
        return status;
    }
    // A block_size of 0 means "keep what the buffer has": on a detached buffer that is 512, while
    // a block_size of 4096 gives 4096. The result waits in a local until the open has succeeded.
    uint32_t chosen_block_size = buffer->block_size;
    if ((flags & kFlagBlockMode) != 0) open_flags |= FILE_DIRECT;
    if (block_size != 0) chosen_block_size = block_size;
    rope_t *name = rope_create(file_name);
    file_object_t *file = nullptr;
    if ((flags & kFlagNameOnly) == 0) {
        if ((flags & kFlagSocketAllowed) != 0) open_flags |= FILE_SOCKET_ALLOWED;
        // On failure the name rope is the one thing to give back. Type, name and file have not
        // been written yet, so the buffer is still detached and can be attached again.
        if (errstack_t *error =
                dun_wrapper_file_create(nullptr, nullptr, buffer->file_error_mode, file_name, open_flags, &file)) {
            rope_destroy(name);
            zeda2_error_from_stack(error, kFunction, &status, error_text);
            return status;
        }
    }
    // Nothing can fail from here on, so the buffer takes on the file and the rope together; detach
    // releases both.
    buffer->block_mode = (flags & kFlagBlockMode) != 0 ? 1 : 0;
    buffer->block_size = chosen_block_size;
    buffer->file_name = name;
    buffer->file = file;
    buffer->position = 0;
    buffer->type = ZEDA2_BUFFER_FILE;
    return ZEDA2_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// The caller's pointer is written only on success, and the buffer it receives is given back with
// zeda2_buffer_destroy.
zeda2_error_t zeda2_buffer_create(uint64_t flags, _zeda2_buffer_t **p_zeda_buffer, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_create";
    // The body is a lambda run by zeda2_frame, so a return inside it ends the lambda and hands its
    // status to the frame. The other calls here are built the same way.
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(kFunction, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_zeda_buffer, "p_zeda_buffer", error_text)) {
            return status;
        }
        auto *buffer = static_cast<_zeda2_buffer_t *>(trm_mem_alloc(sizeof(_zeda2_buffer_t)));
        set_created_state(buffer);
        *p_zeda_buffer = buffer;
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Stores the address and copies nothing, so the memory must stay in place until the buffer is
// detached, and freeing it remains the caller's task. The length is not tested: 0 is accepted, and
// then 0 is the only offset seek allows.
zeda2_error_t zeda2_buffer_attach_memory(_zeda2_buffer_t *buffer, const void *blk_addr, uint64_t length,
                                         uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_attach_memory";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, blk_addr, "blk_addr", error_text)) return status;
        if (buffer->type != ZEDA2_BUFFER_DETACHED) return still_attached(kFunction, error_text);
        buffer->type = ZEDA2_BUFFER_MEMORY;
        buffer->memory = blk_addr;
        buffer->length = length;
        buffer->position = 0;
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_buffer_attach_shared_memory_type(_zeda2_buffer_t *buffer, const char *key, uint32_t type,
                                                     uint64_t size, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_attach_shared_memory_type";
    return zeda2_frame(kFunction, error_text, [&] {
        return attach_shared_memory(kFunction, buffer, key, type, size, flags, error_text);
    });
}

// The same attach with the type fixed to kSharedMemoryType1, which gives kind 1.
zeda2_error_t zeda2_buffer_attach_shared_memory(_zeda2_buffer_t *buffer, const char *key, uint64_t size,
                                                uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_attach_shared_memory";
    return zeda2_frame(kFunction, error_text, [&] {
        return attach_shared_memory(kFunction, buffer, key, kSharedMemoryType1, size, flags, error_text);
    });
}

// Stores the pointer, so the tag must outlive the attachment; detach does not free it. The length
// stays at the 0 of the created state, which says nothing about the BLOB: seek therefore sets no
// limit for a tag and zeda2_buffer_get_length refuses one.
zeda2_error_t zeda2_buffer_attach_tag(_zeda2_buffer_t *buffer, _zeda2_tag_t *p_tag, uint64_t flags,
                                      char **error_text) {
    static const char kFunction[] = "zeda2_buffer_attach_tag";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_tag, "p_tag", error_text)) return status;
        if (buffer->type != ZEDA2_BUFFER_DETACHED) return still_attached(kFunction, error_text);
        buffer->type = ZEDA2_BUFFER_TAG;
        buffer->tag = p_tag;
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_buffer_attach_file(_zeda2_buffer_t *buffer, const char *file_name, uint32_t mode,
                                       uint32_t block_size, uint64_t flags, char **error_text) {
    return zeda2_frame("zeda2_buffer_attach_file", error_text,
                       [&] { return attach_file(buffer, file_name, mode, block_size, flags, error_text); });
}

zeda2_error_t zeda2_buffer_attach_file_mtime(_zeda2_buffer_t *buffer, const char *file_name, uint64_t file_mtime,
                                             uint32_t mode, uint32_t block_size, uint64_t flags, char **error_text) {
    return zeda2_frame("zeda2_buffer_attach_file_mtime", error_text, [&]() -> zeda2_error_t {
        // Judged before anything else, the buffer included, so this refusal leaves the buffer
        // untouched.
        if (file_mtime == static_cast<uint64_t>(ZEDA2_NO_MODIFICATION_TIME)) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "Invalid file_mtime supplied.");
        }
        const zeda2_error_t status = attach_file(buffer, file_name, mode, block_size, flags, error_text);
        // The time is kept even when the attach failed, on any buffer the attach could look at.
        if (zeda2_check_buffer("zeda2_buffer_attach_file_mtime", buffer, nullptr) == ZEDA2_STATUS_SUCCESS) {
            buffer->file_mtime = static_cast<int64_t>(file_mtime);
        }
        return status;
    });
}

// The offset counts from the start, not from the current position. What happens depends on the
// type: an open file is moved at once, the others only remember the position.
zeda2_error_t zeda2_buffer_seek(_zeda2_buffer_t *buffer, uint64_t offset, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_seek";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        switch (buffer->type) {
        case ZEDA2_BUFFER_DETACHED: return detached(kFunction, error_text);
        case ZEDA2_BUFFER_FILE:
            if (buffer->file != nullptr) {
                // The open file keeps its own offset; the position field is not used for it.
                zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
                zeda2_error_from_stack(dun_wrapper_file_seek(nullptr, nullptr, buffer->file_error_mode, buffer->file,
                                                             static_cast<int64_t>(offset), SEEK_SET),
                                       kFunction, &status, error_text);
                return status;
            }
            // The file was attached by name only, so there is no size to compare with and any
            // offset is stored.
            buffer->position = offset;
            return ZEDA2_STATUS_SUCCESS;
        case ZEDA2_BUFFER_TAG: buffer->position = offset; return ZEDA2_STATUS_SUCCESS;
        default:
            // Memory and shared memory end up here. The end itself is a valid position: with a
            // length of 100, offset 100 is accepted and 101 is refused.
            if (offset > buffer->length) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                     "%s() failed: Seek (%llu) exceeds buffer length (%lu).", kFunction,
                                     static_cast<unsigned long long>(offset), static_cast<unsigned long>(buffer->length));
            }
            buffer->position = offset;
            return ZEDA2_STATUS_SUCCESS;
        }
    });
}

zeda2_error_t zeda2_buffer_sync(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_sync";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        // Buffers with no open file have nothing to flush. That counts as success, also for a
        // detached buffer, so a caller may sync without asking for the type.
        if (buffer->type != ZEDA2_BUFFER_FILE || buffer->file == nullptr) return ZEDA2_STATUS_SUCCESS;
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        // file_sync takes no error mode, unlike the wrapped file calls, so the buffer's mode is
        // applied to its result by dun_wrapper_map_error.
        zeda2_error_from_stack(dun_wrapper_map_error(file_sync(buffer->file), buffer->file_error_mode), kFunction,
                               &status, error_text);
        return status;
    });
}

// A close error is reported, but the buffer is detached all the same. Calling again does not retry
// the close; it is refused because the buffer is detached.
zeda2_error_t zeda2_buffer_detach(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_detach";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (buffer->type == ZEDA2_BUFFER_DETACHED) return detached(kFunction, error_text);
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(detach(buffer), kFunction, &status, error_text);
        return status;
    });
}

// Gives back the address passed to zeda2_buffer_attach_memory, not moved by the current position,
// and without the const it was passed with.
zeda2_error_t zeda2_buffer_get_memory_buffer(_zeda2_buffer_t *buffer, uint64_t flags, void **p_buffer,
                                             char **error_text) {
    static const char kFunction[] = "zeda2_buffer_get_memory_buffer";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_buffer, "p_buffer", error_text)) return status;
        if (buffer->type != ZEDA2_BUFFER_MEMORY) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Buffer is not attached to memory.", kFunction);
        }
        *p_buffer = const_cast<void *>(buffer->memory);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Works on a detached buffer too, where it gives ZEDA2_BUFFER_DETACHED, so a caller can use it to
// learn whether the buffer is free.
zeda2_error_t zeda2_buffer_get_type(_zeda2_buffer_t *buffer, uint64_t flags, int32_t *p_type, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_get_type";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_type, "p_type", error_text)) return status;
        *p_type = static_cast<int32_t>(buffer->type);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Answers from the position field: after a seek to 40 on a memory buffer it gives 40. An attach to
// memory, shared memory or a file starts it at 0.
zeda2_error_t zeda2_buffer_tell(_zeda2_buffer_t *buffer, uint64_t flags, uint64_t *p_offset, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_tell";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_offset, "p_offset", error_text)) return status;
        if (buffer->type == ZEDA2_BUFFER_DETACHED) return detached(kFunction, error_text);
        *p_offset = buffer->position;
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Answers for memory and shared memory only, with the size given at attach and not a measured one.
// On a refusal p_length is left unwritten.
zeda2_error_t zeda2_buffer_get_length(_zeda2_buffer_t *buffer, uint64_t flags, uint64_t *p_length,
                                      char **error_text) {
    static const char kFunction[] = "zeda2_buffer_get_length";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(kFunction, p_length, "p_length", error_text)) return status;
        switch (buffer->type) {
        case ZEDA2_BUFFER_TAG:
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: Buffer is attached to a BLOB tag.", kFunction);
        case ZEDA2_BUFFER_DETACHED: return detached(kFunction, error_text);
        case ZEDA2_BUFFER_FILE:
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Buffer is attached to a file.",
                                 kFunction);
        default: *p_length = buffer->length; return ZEDA2_STATUS_SUCCESS;
        }
    });
}

// Takes attached and detached buffers alike, so no detach is needed first. The caller's pointer
// must not be used afterwards, even when a close error is returned.
zeda2_error_t zeda2_buffer_destroy(_zeda2_buffer_t *buffer, uint64_t flags, char **error_text) {
    static const char kFunction[] = "zeda2_buffer_destroy";
    return zeda2_frame(kFunction, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = check_plain(kFunction, flags, buffer, error_text)) return status;
        // The buffer goes even when closing its file fails; that failure is reported after.
        errstack_t *error = buffer->type != ZEDA2_BUFFER_DETACHED ? detach(buffer) : nullptr;
        // Both guards are overwritten while the memory is still owned, so that the block no longer
        // carries the marks of a live buffer when it is freed.
        buffer->head_guard = ZEDA2_BUFFER_DEAD_HEAD;
        buffer->tail_guard = ZEDA2_BUFFER_DEAD_TAIL;
        trm_mem_free(buffer);
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(error, kFunction, &status, error_text);
        return status;
    });
}

}  // extern "C"
