// lib_trelmoor_c/sysop.h: checked system operations, the one door through which the store's
// disk structures do their file, thread and lock work. Each wrapper calls one operation of the
// file, parallel-file, thread or lock packages, returns its error stack (NULL on success)
// unchanged or with an entry or two added, and counts the work in an I/O statistics record
// when the caller passes one.
//
// Arguments: the statistics record or NULL (no counting) first where the wrapper counts, then
// the caller's log (reserved: nothing is logged) and a reserved word (callers pass 0), then the
// operation's own arguments, out-parameters last. A wrapper never logs and never destroys an
// error stack. Counting uses the record's atomic adds, so threads working on different files
// may share one record.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct file_object file_object_t;
typedef struct file_parallel file_parallel_t;
typedef struct trm_array_file trm_array_file_t;
typedef struct trm_thread trm_thread_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct condition condition_t;
typedef struct mutex_shared mutex_shared_t;
typedef struct mutex_variable mutex_variable_t;
typedef void (*trm_thread_fn)(void *argument);

// ---------------------------------------------------------------------------------------
// Files

// One open on success; *file is NULL first.
errstack_t *sysop_file_open(iostat_t *stats, log_t *log, uint32_t reserved, const char *path, uint32_t flags,
                            file_object_t **file);
errstack_t *sysop_file_close(log_t *log, uint32_t reserved, file_object_t *file);
// One read and the bytes, always; a failure gets "Error reading from file ...".
errstack_t *sysop_file_read(iostat_t *stats, log_t *log, uint32_t reserved, file_object_t *file, void *buffer,
                            uint64_t size, uint64_t *count);
// One write and the bytes written, always.
errstack_t *sysop_file_write(iostat_t *stats, log_t *log, uint32_t reserved, file_object_t *file, const void *data,
                             uint64_t size);
// One seek, always.
errstack_t *sysop_file_seek(iostat_t *stats, log_t *log, uint32_t reserved, file_object_t *file, int64_t offset,
                            int whence);
errstack_t *sysop_file_flush(log_t *log, uint32_t reserved, file_object_t *file);
errstack_t *sysop_file_sync(log_t *log, uint32_t reserved, file_object_t *file);
errstack_t *sysop_file_length(log_t *log, uint32_t reserved, file_object_t *file, uint64_t *length);
// *state is 2 (failed) unless the lock says otherwise.
errstack_t *sysop_file_lock(log_t *log, uint32_t reserved, file_object_t *file, int *state);
errstack_t *sysop_file_unlock(log_t *log, uint32_t reserved, file_object_t *file);
errstack_t *sysop_file_set_length_close(file_object_t *file, uint64_t length);
// file_save with the data synchronised.
errstack_t *sysop_file_save(log_t *log, uint32_t reserved, const char *path, uint32_t flags, const void *data,
                            uint64_t length, int64_t *written);
// One open and, always, one read per started MiB of what was read, with the bytes.
errstack_t *sysop_file_load(iostat_t *stats, log_t *log, uint32_t reserved, const char *path, uint64_t size,
                            uint32_t extra_flags, void *buffer, uint64_t *count);
// One open, always.
errstack_t *sysop_file_exists(iostat_t *stats, log_t *log, uint32_t reserved, const char *path, bool *exists);
// One open, first.
errstack_t *sysop_file_size_by_name(iostat_t *stats, log_t *log, uint32_t reserved, const char *path,
                                    uint64_t length, bool follow, uint64_t *size);
// The charged size (the larger of the length and the allocated blocks); one open, first.
errstack_t *sysop_file_disk_usage(iostat_t *stats, log_t *log, uint32_t reserved, const char *path,
                                  uint64_t *charged);
errstack_t *sysop_file_delete(log_t *log, uint32_t reserved, const char *path, uint64_t length, int type);
errstack_t *sysop_file_rename(log_t *log, uint32_t reserved, const char *from, const char *to, int type);
errstack_t *sysop_file_create_kind(log_t *log, uint32_t reserved, const char *path, int type);
// On success one new allocation of `length` bytes and, with `expand`, one extension of as many.
errstack_t *sysop_file_create_allocated(iostat_t *stats, log_t *log, uint32_t reserved, const char *path,
                                        uint64_t length, int type, bool expand, bool zero_data, bool flag);
// Renames an array file (through its open file when it is open); the object keeps the new name.
errstack_t *sysop_array_file_rename(log_t *log, uint32_t reserved, trm_array_file_t *file, const char *new_name);

// ---------------------------------------------------------------------------------------
// Directories

errstack_t *sysop_dir_exists(iostat_t *stats, log_t *log, uint32_t reserved, const char *path, uint8_t *exists);
errstack_t *sysop_dir_create(log_t *log, uint32_t reserved, const rope_t *path);
// The total size of the files below the directory.
errstack_t *sysop_dir_size(log_t *log, uint32_t reserved, const char *path, uint64_t *bytes);

// ---------------------------------------------------------------------------------------
// Parallel files

errstack_t *sysop_pfile_open(iostat_t *stats, log_t *log, uint32_t reserved, const char *path, uint32_t flags,
                             file_parallel_t **file);
errstack_t *sysop_pfile_close(log_t *log, uint32_t reserved, file_parallel_t *file);
errstack_t *sysop_pfile_rename(log_t *log, uint32_t reserved, file_parallel_t *file, const char *new_name);
// One read with the bytes and one seek, always.
errstack_t *sysop_pfile_read(iostat_t *stats, log_t *log, uint32_t reserved, file_parallel_t *file, void *buffer,
                             uint64_t offset, uint64_t size, uint64_t *count);
// On success one write with the bytes written and one seek.
errstack_t *sysop_pfile_write(iostat_t *stats, log_t *log, uint32_t reserved, file_parallel_t *file,
                              const void *data, uint64_t offset, uint64_t size);
// On success one write with the bytes written and one seek; *length is the file's length after.
errstack_t *sysop_pfile_zero_range(iostat_t *stats, log_t *log, uint32_t reserved, file_parallel_t *file,
                                   uint64_t offset, uint64_t length, bool extend, uint64_t *new_length);
// On success one extension of `extension` bytes (when not 0) and one seek.
errstack_t *sysop_pfile_set_length(iostat_t *stats, log_t *log, uint32_t reserved, file_parallel_t *file,
                                   uint64_t length, uint64_t extension);
// One allocation of existing space with new - old bytes, always.
errstack_t *sysop_pfile_allocate(iostat_t *stats, log_t *log, uint32_t reserved, file_parallel_t *file,
                                 uint64_t new_allocation, uint64_t old_allocation);
// One unallocation with old - new bytes, always.
errstack_t *sysop_pfile_unallocate(iostat_t *stats, log_t *log, uint32_t reserved, file_parallel_t *file,
                                   uint64_t new_allocation, uint64_t old_allocation);
errstack_t *sysop_pfile_length(log_t *log, uint32_t reserved, file_parallel_t *file, uint64_t *length);
errstack_t *sysop_pfile_flush(log_t *log, uint32_t reserved, file_parallel_t *file);
errstack_t *sysop_pfile_sync(log_t *log, uint32_t reserved, file_parallel_t *file);

// ---------------------------------------------------------------------------------------
// Object creation: a creator that yields nothing becomes code 50010 with three entries; the
// out-parameter is the object or NULL.

errstack_t *sysop_thread_launch(iostat_t *stats, log_t *log, trm_thread_fn function, void *argument,
                                const char *name, trm_thread_t **thread);
errstack_t *sysop_condition_create(iostat_t *stats, log_t *log, trm_mutex_t *mutex, condition_t **condition);
errstack_t *sysop_shared_mutex_create(iostat_t *stats, log_t *log, const char *name, mutex_shared_t **mutex);
errstack_t *sysop_mutex_variable_create(iostat_t *stats, log_t *log, uint64_t initial, const char *name,
                                        mutex_variable_t **variable);

// ---------------------------------------------------------------------------------------
// Other

// True when the MD5 digest of the data is the 16 expected bytes.
bool sysop_digest_equal(iostat_t *stats, log_t *log, const void *data, uint64_t length, const uint8_t *expected);
void *sysop_alloc(uint64_t size);
void sysop_free(void *block);
// Code 50013 when the process has been asked to stop, else NULL.
errstack_t *sysop_check_terminate(void);
