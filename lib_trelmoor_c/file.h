// lib_trelmoor_c/file.h: the file object file_object_t, through which the library and the
// store reach every file, and whole-file helpers that open, act and close in one call.
//
// An object is buffered (a stdio stream) or unbuffered (a bare descriptor); text files lose
// their carriage returns on reading. Every system call is retried while it fails with EINTR,
// and every failure comes back as an error stack whose code follows errno. Misuse (bad flag
// combinations, a damaged object) is an assertion. Combined actions always close and return
// the action's error in preference to the close error.
#pragma once
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

typedef struct errstack errstack_t;
typedef struct rope rope_t;

// Open flags (the bit values are part of the interface).
enum : uint32_t {
    FILE_RDWR = 0x1,
    FILE_RDONLY = 0x2,
    FILE_WRONLY = 0x4,
    FILE_CREATE = 0x8,
    FILE_TRUNC = 0x10,
    FILE_APPEND = 0x20,
    FILE_TEXT = 0x40,
    FILE_BINARY = 0x80,
    FILE_RANDOM = 0x100,       // buffer hints: at most one of these four
    FILE_BUFFERED = 0x200,
    FILE_UNBUFFERED = 0x400,
    FILE_DIRECT = 0x800,
    FILE_NONBLOCK = 0x1000,
    FILE_SOCKET_ALLOWED = 0x2000,
    FILE_EXCL = 0x4000,
};

enum : uint32_t {
    FILE_GUARD_HEAD = 0xD809AF12,
    FILE_GUARD_TAIL = 0xE2C58A96,
    FILE_DEAD_HEAD = 0x27F650ED,
    FILE_DEAD_TAIL = 0x1D3A7569,
};

enum {
    FILE_ZERO_BUFFER_SIZE = 16384,
    FILE_CONSOLE_STDOUT = 0,
    FILE_CONSOLE_STDIN = 1,
    FILE_CONSOLE_STDERR = 2,
    FILE_LOCKED = 0,          // file_lock states
    FILE_LOCK_HELD = 1,
    FILE_LOCK_FAILED = 2,
    FILE_END_OF_FILE = -2,    // file_read_character at the end
};

typedef struct file_object {
    uint32_t head_guard;
    char *name;
    char *stdio_buffer;       // installed by file_set_buffering
    union {
        FILE *stream;         // buffered
        int fd;               // unbuffered
    } handle;
    uint8_t buffered;
    uint8_t text;
    uint8_t locked;
    uint8_t type;             // file-type code: 1 directory, 2 file, 3 link, 4 volatile, 7 socket
    uint32_t tail_guard;
} file_object_t;

// Element of the bulk-allocation lists.
typedef struct file_allocation {
    rope_t *path;
    uint64_t length;
    uint8_t type;             // 1 or 2
} file_allocation_t;

// Package (counted users): the 512-aligned zero buffer of file_write_zeros.
void file_initialise(void);
void file_finalise(void);
// Whether files opened without a buffer hint get a stdio stream. Off unless a program turns
// it on; the program identity's files-unbuffered flag keeps it off.
void file_set_default_buffering(bool on);
bool file_get_default_buffering(void);

void file_check(const file_object_t *file);

// Opening and closing
errstack_t *file_open(file_object_t **out, const char *path, uint32_t flags);
// Opens `name`, one component, relative to the directory descriptor `directory` without ever
// following a link at it; `path` names the file in the object and in messages. The object is
// unbuffered whatever the hints say. With FILE_SOCKET_ALLOWED a Unix socket is connected to
// through the directory's descriptor.
errstack_t *file_open_at(file_object_t **out, int directory, const char *name, const char *path, uint32_t flags);
errstack_t *file_open_temporary(char *name_template, file_object_t **out);
errstack_t *file_reopen(file_object_t *file, uint32_t flags);
errstack_t *file_close(file_object_t *file);
file_object_t *file_get_console(int which);
const char *file_get_name(const file_object_t *file);
bool file_is_buffered(const file_object_t *file);
int file_get_descriptor(const file_object_t *file);
rope_t *file_flags_text(uint32_t flags);

// Reading and writing
errstack_t *file_read(file_object_t *file, void *buffer, uint64_t n, uint64_t *count);
errstack_t *file_read_character(file_object_t *file, int *value);
errstack_t *file_read_line(file_object_t *file, rope_t *line, uint64_t maximum);
errstack_t *file_write(file_object_t *file, const void *data, uint64_t n, int64_t *count);
errstack_t *file_write_line(file_object_t *file, const char *text, bool add_newline);
errstack_t *file_write_zeros(file_object_t *file, uint64_t n, int64_t *count);
errstack_t *file_seek(file_object_t *file, int64_t offset, int whence);
errstack_t *file_tell(file_object_t *file, uint64_t *offset);

// Length, sync, buffering, locks, mapping
errstack_t *file_get_length(file_object_t *file, uint64_t *length);
errstack_t *file_set_length(file_object_t *file, uint64_t length);
errstack_t *file_set_length_close(file_object_t *file, uint64_t length);
errstack_t *file_sync(file_object_t *file);
errstack_t *file_flush(file_object_t *file);
errstack_t *file_set_buffering(file_object_t *file, int kind, uint64_t size);   // 0 line, 1 full
errstack_t *file_lock(file_object_t *file, int *state);
errstack_t *file_unlock(file_object_t *file);
errstack_t *file_map(file_object_t *file, bool writable, uint64_t offset, uint64_t length, void **address);
void file_unmap(void *address, uint64_t length);
errstack_t *file_set_affinity(file_object_t *file, const char *tag);
errstack_t *file_extend_allocation(const char *path);
errstack_t *file_release_allocation(const char *path);

// Whole-file helpers by name
errstack_t *file_exists(const char *path, bool *exists);
bool file_is_openable(const char *path);
errstack_t *file_get_type(const char *path, uint64_t length, bool follow_links, int *type);
errstack_t *file_load_buffer(const char *file_name, uint64_t size, uint32_t extra_flags, void *buffer,
                             uint64_t *count);
errstack_t *file_load_rope(const char *path, uint32_t kind, rope_t *data);
// Writes without truncating unless `flags` holds FILE_TRUNC: a caller that rewrites a whole
// file passes it.
errstack_t *file_save(const char *path, uint32_t flags, bool sync, const void *data, uint64_t length,
                      int64_t *written);
errstack_t *file_append(const char *path, const void *data, uint64_t length);
errstack_t *file_read_span(const char *path, uint64_t offset, uint64_t size, void *buffer);
errstack_t *file_write_span(const char *path, uint64_t offset, uint64_t length, const void *data);
errstack_t *file_truncate_path(const char *path, uint64_t length);
errstack_t *file_overwrite_zeros(const char *path, int64_t *count);
errstack_t *file_sync_directory(const char *path);
errstack_t *file_rename(file_object_t *file, const char *new_name);
errstack_t *file_rename_typed(const char *from, uint64_t from_length, const char *to, uint64_t to_length,
                              int type);
errstack_t *file_create_allocated(const char *path, uint64_t length, int type, bool expand_file, bool zero_data);
errstack_t *file_create_allocated_bulk(const file_allocation_t *records, uint64_t count, bool expand_file,
                                       uint64_t *total);
void file_delete_allocated(const file_allocation_t *records, uint64_t first, uint64_t count);
// Reserves `length` bytes of disk space from offset 0 for an existing file, keeping its length
// (an empty file stays empty but holds the space).
errstack_t *file_reserve_space(const char *path, uint64_t length);
errstack_t *file_get_size_on_disk(const char *path, uint64_t *charged, uint64_t *size);
errstack_t *file_shrink(const char *path, uint64_t *freed);
// For an open file whose name no longer exists: recreates the name (with its directories)
// from the open file's contents; *done tells whether it did.
errstack_t *file_reconstruct(file_object_t *file, bool *done);

// System-call helpers: errno cleared first, retried while interrupted (close once).
int close_fd(int fd);
int open_retry(const char *path, int flags, int mode);
int open_or_connect(const char *path, int flags, int mode, bool *connected);
int64_t write_all(int fd, const void *data, uint64_t n);
int mkdir_retry(const char *path, int mode);
int rename_retry(const char *from, const char *to);
