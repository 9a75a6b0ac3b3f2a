// dunmere/lib/dun_wrapper.h: the counted wrappers through which the store engine reaches the
// foundation's files, directories, threads, mutexes and memory. Each performs the foundation
// operation, counts it in the store's statistics when it is given a statistics object, and
// turns a failure's foundation code into a store code.
//
// The code map takes a flag that each call site sets: no space is 10014 with the flag and
// 10015 without; out of memory is 10009; a damaged disk bitmap run is 6; any other code is
// 10007 with the flag and 11 without.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

typedef struct log log_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct file_object file_object_t;
typedef struct file_allocation file_allocation_t;
typedef struct dirread dirread_t;
typedef struct trm_thread trm_thread_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct mutex_shared mutex_shared_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct condition condition_t;
typedef struct trm_bitmap trm_bitmap_t;
typedef struct trm_disk_bitmap trm_disk_bitmap_t;
typedef struct iostat iostat_t;
typedef struct read_thread read_thread_t;
typedef struct write_thread write_thread_t;
typedef struct hash_thread hash_thread_t;
typedef struct mutex_space mutex_space_t;
typedef struct trm_shared_memory trm_shared_memory_t;

// Returns the stack with its code mapped (NULL stays NULL).
errstack_t *dun_wrapper_map_error(errstack_t *stack, int flag);

// Files
errstack_t *dun_wrapper_file_create(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                    uint32_t file_flags, file_object_t **out);
// The same for a name confined to a file area (dun_file_area_open): the area's refusals keep
// their codes (8 outside it, 11 no area), a failed open is mapped as above. `path`, when
// given, receives the file's full name.
errstack_t *dun_wrapper_file_create_in(dun_statistics_t *statistics, log_t *log, int flag, const rope_t *area,
                                       const std::string &name, bool append, uint32_t file_flags, file_object_t **out,
                                       std::string *path);
// Creates a file-system object of a kind (1 directory, 2 file); an existing one is code 2.
errstack_t *dun_wrapper_file_open(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                  uint64_t length, int kind);
errstack_t *dun_wrapper_file_exists(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                    bool *exists);
errstack_t *dun_wrapper_file_get_type(dun_statistics_t *statistics, log_t *log, const char *path, int *type,
                                      bool follow_links, bool *exists);
errstack_t *dun_wrapper_directory_exists(dun_statistics_t *statistics, log_t *log, const char *path, bool *exists);
errstack_t *dun_wrapper_sync_directory(dun_statistics_t *statistics, log_t *log, int flag, const char *path);
// Syncs the directory that holds `path`, so that a rename or creation of it survives a crash.
errstack_t *dun_wrapper_sync_directory_of(dun_statistics_t *statistics, log_t *log, int flag, const char *path);
errstack_t *dun_wrapper_file_read_bytes(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                        void *buffer, uint64_t size, uint64_t *count);
errstack_t *dun_wrapper_file_read_line(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                       uint64_t line_number, rope_t *line, uint64_t maximum);
errstack_t *dun_wrapper_file_load_rope(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                       uint32_t mode, rope_t *rope);
// Up to `size` bytes of a named file from `offset`; *missing tells a file that does not exist.
errstack_t *dun_wrapper_file_read(dun_statistics_t *statistics, log_t *log, uint64_t offset, int flag,
                                  const char *path, uint64_t size, uint32_t file_flags, bool *missing, void *buffer,
                                  uint64_t *length);
// A short file is warned about and read as far as it goes; a missing one reads as 0 bytes.
errstack_t *dun_wrapper_file_read_exact(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                        uint64_t offset, uint64_t length, uint32_t file_flags, void *buffer,
                                        uint64_t *count);
errstack_t *dun_wrapper_file_seek(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                  int64_t offset, int whence);
errstack_t *dun_wrapper_file_write(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                   const void *bytes, uint64_t length);
errstack_t *dun_wrapper_file_write_line(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                        const char *text);
// Writes the buffer as the whole file (pass FILE_TRUNC to replace a longer one).
errstack_t *dun_wrapper_file_create_write(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                          uint32_t file_flags, const void *bytes, uint64_t length, int64_t *written);
// Cuts or extends the file to `length` and syncs it.
errstack_t *dun_wrapper_file_truncate(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                      uint64_t length);
// Files only (kind 2); a directory is not a kind this wrapper counts.
errstack_t *dun_wrapper_file_delete(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                    uint64_t length, int kind);
errstack_t *dun_wrapper_file_copy(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                  const char *to);
errstack_t *dun_wrapper_file_rename(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                    const char *to);
errstack_t *dun_wrapper_file_close(log_t *log, int flag, file_object_t *file);
errstack_t *dun_wrapper_file_close_named(log_t *log, int flag, file_object_t *file);
errstack_t *dun_wrapper_file_get_size(log_t *log, int flag, const char *path, uint64_t *size_on_disk, uint64_t *size,
                                      bool *exists);
errstack_t *dun_wrapper_file_create_allocated(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                              uint64_t length, bool zero_fill);
// Creates each file empty with its length of disk space reserved (the length stays 0); on a
// failure none of the files is left.
errstack_t *dun_wrapper_file_bulk_allocate(dun_statistics_t *statistics, log_t *log, int flag,
                                           const file_allocation_t *files, uint64_t count);
// Gives back the space a file holds, keeping the file; *length gets the bytes given back.
errstack_t *dun_wrapper_file_unallocate(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                        uint64_t *length, bool *exists);
// FILE_CONSOLE_STDOUT, _STDIN or _STDERR.
errstack_t *dun_wrapper_open_console(log_t *log, int kind, file_object_t **out);

// Directory reading
errstack_t *dun_wrapper_dirread_open(log_t *log, int flag, dirread_t *reader, const char *path);
errstack_t *dun_wrapper_dirread_next(log_t *log, int flag, dirread_t *reader, rope_t *name, bool *end, int *type);
errstack_t *dun_wrapper_dirread_close(log_t *log, int flag, dirread_t *reader);

// The store's lock file: taken (success), or code 10002 naming the process that holds it, or
// the file when no process holds the store open any more. Needs a statistics object.
errstack_t *dun_wrapper_pid_file_lock(dun_statistics_t *statistics, int flag, const char *path, log_t *log,
                                      file_object_t **out);
// Unlocks, closes and deletes the lock file.
errstack_t *dun_wrapper_pid_file_unlock(dun_statistics_t *statistics, int flag, file_object_t *file, log_t *log);

// Threads, conditions and mutexes (code 10009 when the system has no room for one)
typedef void (*dun_wrapper_thread_fn)(void *argument);
errstack_t *dun_wrapper_thread_create(dun_statistics_t *statistics, log_t *log, dun_wrapper_thread_fn function,
                                      void *argument, trm_thread_t **out, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
errstack_t *dun_wrapper_read_thread_create(log_t *log, read_thread_t **out, iostat_t *context, file_object_t *file);
errstack_t *dun_wrapper_write_thread_create(log_t *log, write_thread_t **out, iostat_t *context, file_object_t *file);
errstack_t *dun_wrapper_hash_thread_create(log_t *log, hash_thread_t **out, iostat_t *context,
                                           uint32_t signature_number);
// Waits for a reader's buffer (code 11 on failure); counts the read.
errstack_t *dun_wrapper_read_thread_wait(dun_statistics_t *statistics, read_thread_t *thread, log_t *log,
                                         uint64_t *length, bool *end_of_file);
// Waits until a writer is idle; counts its write.
errstack_t *dun_wrapper_write_thread_wait(dun_statistics_t *statistics, write_thread_t *thread, log_t *log, int flag);
errstack_t *dun_wrapper_condition_create(dun_statistics_t *statistics, log_t *log, trm_mutex_t *mutex,
                                         condition_t **out);
errstack_t *dun_wrapper_mutex_create(log_t *log, trm_mutex_t **out, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
errstack_t *dun_wrapper_shared_mutex_create(log_t *log, mutex_shared_t **out, uint32_t level, const char *name);
errstack_t *dun_wrapper_mutex_variable_create(log_t *log, mutex_variable_t **out, uint64_t initial, const char *name);
// MUTEX_SPACE_PLAIN or MUTEX_SPACE_SHARED.
errstack_t *dun_wrapper_mutex_space_create(log_t *log, mutex_space_t **out, const char *name, uint64_t key_size,
                                           uint64_t expected_keys, uint32_t level, uint32_t kind);

// Shared memory: a failure carries the caller's code.
errstack_t *dun_wrapper_shared_memory_open(int32_t code, const rope_t *name, uint32_t kind, int protection,
                                           trm_shared_memory_t **segment);
errstack_t *dun_wrapper_shared_memory_unmap(int32_t code, trm_shared_memory_t *segment);

// Memory, without ending the process when it is short (code 10008 with the sizes)
errstack_t *dun_wrapper_memory_try_alloc(log_t *log, const char *reference, uint64_t size, void **out);
errstack_t *dun_wrapper_memory_allocate(log_t *log, const char *reference, uint64_t size, bool aligned, bool mapped,
                                        void **out);
errstack_t *dun_wrapper_memory_aligned_alloc(log_t *log, const char *reference, uint64_t size, uint64_t alignment,
                                             void **out);
// Resizes an aligned block in place of the old one; on failure the old block stays.
errstack_t *dun_wrapper_memory_aligned_realloc(log_t *log, const char *reference, void **block, uint64_t size);
errstack_t *dun_wrapper_memory_huge_alloc(log_t *log, const char *reference, uint64_t size, void **out);
errstack_t *dun_wrapper_array_create(log_t *log, const char *reference, uint64_t element_size, uint64_t count,
                                     array_t **out);

// The caller's code when the process is hard terminating, else NULL.
errstack_t *dun_wrapper_check_hard_terminate(int32_t code, log_t *log, const char *reference);
bool dun_wrapper_digest_matches(log_t *log, const void *bytes, uint64_t length, const uint8_t digest[16]);
errstack_t *dun_wrapper_compress_decode(log_t *log, const void *block, uint64_t block_length, void *destination,
                                        uint64_t destination_size, uint64_t *data_length);
errstack_t *dun_wrapper_compress_check_block(log_t *log, const void *block, uint64_t block_length,
                                             uint64_t expected_length);

// Disk bitmaps: each operation counts its file work in a record of its own that is merged into
// the statistics (when given); a failure is mapped as with the flag set, whatever the caller's.
errstack_t *dun_wrapper_disk_bitmap_open(dun_statistics_t *statistics, log_t *log, int flag, const char *name,
                                         uint64_t run_bits, bool default_set, bool direct, trm_disk_bitmap_t **out,
                                         bool *created, bool *tail_cut);
errstack_t *dun_wrapper_disk_bitmap_close(dun_statistics_t *statistics, log_t *log, int flag,
                                          trm_disk_bitmap_t *bitmap);
// Creates the named bitmap's files (an empty bitmap). *value is 0.
errstack_t *dun_wrapper_disk_bitmap_check(dun_statistics_t *statistics, log_t *log, int flag, const char *name,
                                          uint64_t *value);
// Deletes both files of the named bitmap.
errstack_t *dun_wrapper_disk_bitmap_delete(const char *name);
// *value is 0.
errstack_t *dun_wrapper_disk_bitmap_read_run(dun_statistics_t *statistics, log_t *log, int flag,
                                             trm_disk_bitmap_t *bitmap, trm_bitmap_t *run, uint64_t n,
                                             uint64_t *value);
errstack_t *dun_wrapper_disk_bitmap_write_run(dun_statistics_t *statistics, log_t *log, int flag,
                                              trm_disk_bitmap_t *bitmap, const trm_bitmap_t *run, uint64_t n,
                                              uint64_t *value);
errstack_t *dun_wrapper_disk_bitmap_flush(dun_statistics_t *statistics, log_t *log, int flag,
                                          trm_disk_bitmap_t *bitmap);
errstack_t *dun_wrapper_disk_bitmap_sync(dun_statistics_t *statistics, log_t *log, int flag,
                                         trm_disk_bitmap_t *bitmap);
// *value is the bytes the record counts as extensions.
errstack_t *dun_wrapper_disk_bitmap_truncate(dun_statistics_t *statistics, log_t *log, int flag,
                                             trm_disk_bitmap_t *bitmap, uint64_t runs, uint64_t *value);

// ---------------------------------------------------------------------------------------
// Files replaced whole: after a crash the file holds its old bytes or its new ones, never a
// mix, a prefix or nothing. The new bytes go to the path with ".tmp" appended, are data
// synced and renamed over the path, and the directory is synced before the call returns.
// A failure leaves the old file in place (the temporary file is removed, best effort).

// The buffer becomes the whole file (`file_flags`: FILE_BINARY or FILE_TEXT).
errstack_t *dun_wrapper_file_replace(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                     uint32_t file_flags, const void *bytes, uint64_t length, int64_t *written);
// The file `from` becomes a copy of it at `to`, counted as dun_wrapper_file_copy counts.
errstack_t *dun_wrapper_file_copy_replace(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                          const char *to);

// ---------------------------------------------------------------------------------------
// Disk arrays and buffered disk arrays. The engine reaches them only through these. Each
// counting call fills an I/O statistics record of its own and merges it into the statistics
// (when given); a failure keeps its entries, gets the call site's tag ("Internal reference
// #...") on top where it has one, and has its code mapped as with the flag set (no space
// 10014, out of memory 10009, damaged data 6, anything else 10007).

typedef struct trm_disk_array trm_disk_array_t;
typedef struct trm_disk_array_buffer trm_disk_array_buffer_t;
typedef struct trm_buffered_disk_array trm_buffered_disk_array_t;
typedef struct trm_buffered_disk_array_piece trm_buffered_disk_array_piece_t;

// Always frees the array, also when closing one of its files fails (the first error wins).
errstack_t *dun_wrapper_disk_array_close(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array);
// Opens without a file size limit. *out is set only on success; *created tells that a missing
// file or directory was made.
errstack_t *dun_wrapper_disk_array_open(dun_statistics_t *statistics, log_t *log, trm_disk_array_t **out,
                                        const char *affinity_prefix, const char *name, const char *suffix,
                                        uint32_t max_file_count, uint64_t blocks_per_run, uint32_t block_size,
                                        uint32_t growth_increment, bool direct, bool *created);
errstack_t *dun_wrapper_disk_array_create(dun_statistics_t *statistics, log_t *log, const char *affinity_prefix,
                                          const char *name, const char *suffix, uint32_t file_count,
                                          uint64_t blocks_per_run, uint32_t block_size, uint64_t total_blocks,
                                          uint64_t *size);
errstack_t *dun_wrapper_disk_array_exists(dun_statistics_t *statistics, log_t *log, const char *name,
                                          const char *suffix, uint32_t file_count, bool *exists);
errstack_t *dun_wrapper_disk_array_delete(dun_statistics_t *statistics, log_t *log, const char *name,
                                          const char *suffix, uint32_t file_count);
// *short_read: in, a short read is allowed (zero-filled); out, one happened.
errstack_t *dun_wrapper_disk_array_read_blocks(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                               bool *short_read, void *buffer, uint64_t first, uint64_t count);
// Reads a prepared multi-file buffer, one call per member file.
errstack_t *dun_wrapper_disk_array_io_buffer(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                             trm_disk_array_buffer_t *buffer, bool *short_read);
errstack_t *dun_wrapper_disk_array_read_partial(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                                void *buffer, uint32_t offset, uint64_t block, uint64_t length,
                                                bool *short_read);
// *grown: the bytes by which the array grew, also when the write failed part-way.
errstack_t *dun_wrapper_disk_array_write_blocks(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                                const void *data, uint64_t first, uint64_t count, uint64_t *grown);
errstack_t *dun_wrapper_disk_array_write_partial(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                                 const void *data, uint32_t offset, uint64_t block, uint64_t length);
// Not counted.
errstack_t *dun_wrapper_disk_array_sync(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array);
// Zeros over a block range, stopping at the current end of the files (never extends them).
errstack_t *dun_wrapper_disk_array_zero_blocks(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                               uint64_t first, uint64_t count);
// Cuts the array to `block_count` blocks and releases the space above; *released: blocks.
errstack_t *dun_wrapper_disk_array_truncate(dun_statistics_t *statistics, log_t *log, trm_disk_array_t *array,
                                            uint64_t block_count, uint64_t *released);
// Not counted.
errstack_t *dun_wrapper_disk_array_rename(dun_statistics_t *statistics, log_t *log, const char *old_name,
                                          const char *new_name, const char *suffix, uint32_t file_count);
uint64_t dun_wrapper_disk_array_get_byte_size(trm_disk_array_t *array);
rope_t *dun_wrapper_disk_array_get_name(const trm_disk_array_t *array);
uint64_t dun_wrapper_disk_array_get_block_count(trm_disk_array_t *array);
uint64_t dun_wrapper_disk_array_get_capacity(trm_disk_array_t *array);
// A new rope with the path of the file holding the block, and the block's offset in it.
rope_t *dun_wrapper_disk_array_locate_block(const trm_disk_array_t *array, uint64_t block, uint64_t *byte_offset);

// Cannot fail. `fixup_alignment`: the buffer length each member file keeps of its last chunk.
trm_buffered_disk_array_t *dun_wrapper_buffered_disk_array_create(dun_statistics_t *statistics, log_t *log,
                                                                  trm_disk_array_t *array, uint32_t read_ahead,
                                                                  uint32_t fixup_alignment);
void dun_wrapper_buffered_disk_array_destroy(dun_statistics_t *statistics, log_t *log,
                                             trm_buffered_disk_array_t *buffered);
void dun_wrapper_buffered_disk_array_set_padding(dun_statistics_t *statistics, log_t *log,
                                                 trm_buffered_disk_array_t *buffered, const void *padding,
                                                 uint32_t length);
// Flags TRM_BUFFERED_DISK_ARRAY_DIRECT (0) or _CACHED (2, through the kept read-ahead buffer).
errstack_t *dun_wrapper_buffered_disk_array_read_blocks(dun_statistics_t *statistics, log_t *log,
                                                        trm_buffered_disk_array_t *buffered, uint32_t flags,
                                                        void *buffer, bool *short_read, uint64_t first,
                                                        uint64_t count);
// Flags TRM_BUFFERED_DISK_ARRAY_WRITE (0) or _PAD (1). *grown as for the disk-array write.
errstack_t *dun_wrapper_buffered_disk_array_write_blocks(dun_statistics_t *statistics, log_t *log,
                                                         trm_buffered_disk_array_t *buffered, uint32_t flags,
                                                         uint64_t first, uint64_t count, const void *data,
                                                         uint64_t *grown);
errstack_t *dun_wrapper_buffered_disk_array_write_vector(dun_statistics_t *statistics, log_t *log,
                                                         trm_buffered_disk_array_t *buffered, uint32_t flags,
                                                         uint64_t first, const trm_buffered_disk_array_piece_t *pieces,
                                                         uint64_t piece_count, uint64_t *grown);
// Not counted.
errstack_t *dun_wrapper_buffered_disk_array_sync(dun_statistics_t *statistics, log_t *log,
                                                 trm_buffered_disk_array_t *buffered);
uint64_t dun_wrapper_buffered_disk_array_get_memory_size(const trm_buffered_disk_array_t *buffered);
void dun_wrapper_buffered_disk_array_drop_cache(trm_buffered_disk_array_t *buffered);
uint64_t dun_wrapper_buffered_disk_array_get_capacity(const trm_buffered_disk_array_t *buffered);
