// The counted wrappers over the foundation's files, directories, threads, mutexes and memory.
#include "dunmere/lib/dun_wrapper.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_file_area.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/dirread.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/hash_thread.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/mutex_space.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/pid_file.h"
#include "lib_trelmoor_c/read_thread.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_shared_memory.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/write_thread.h"

namespace {

// Turns a byte length into a number of one-mebibyte reads for the statistics: length >> 20, plus
// one. A 2.5 MiB load counts as 3 reads, an empty one as 1, and one of exactly 1 MiB as 2.
constexpr uint32_t kMebibyteShift = 20;

// Callers may pass a null statistics object; the operation then runs as usual and nothing is
// recorded.
void count(dun_statistics_t *statistics, log_t *log, uint32_t number, int64_t amount) {
    if (statistics != nullptr) dun_statistics_add(statistics, log, number, amount);
}

// Adds two counters through one call, typically an operation count and its byte amount, with the
// same tolerance for null statistics as count().
void count2(dun_statistics_t *statistics, log_t *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2) {
    if (statistics != nullptr) dun_statistics_add2(statistics, log, n1, a1, n2, a2);
}

// Builds the two-layer error used when a mutex object cannot be created: a general resources
// message below, and the text naming what failed pushed on top.
errstack_t *resources(const char *what) {
    errstack_t *error = es_create(DUN_ERROR_RESOURCES, "Out of memory or other system resources.");
    es_push(error, "%s", what);
    return error;
}

}  // namespace

// Rewrites the code of a foundation error into a DUN_ERROR code and keeps its messages; null,
// meaning success, passes through. A nonzero flag selects the store variants, so a full disk
// becomes DUN_ERROR_NO_SPACE rather than DUN_ERROR_NO_SPACE_OTHER. Map a stack once and as the
// last step: the original code is overwritten here, and a second pass can drop into the default
// case and lose the specific code.
errstack_t *dun_wrapper_map_error(errstack_t *stack, int flag) {
    if (stack == nullptr) return nullptr;
    switch (es_get_code(stack)) {
    case TRM_ERROR_NO_SPACE: es_set_code(stack, flag ? DUN_ERROR_NO_SPACE : DUN_ERROR_NO_SPACE_OTHER); break;
    case TRM_ERROR_NO_MEMORY: es_set_code(stack, DUN_ERROR_RESOURCES); break;
    case TRM_ERROR_CORRUPT: es_set_code(stack, DUN_ERROR_CORRUPT); break;
    // Not-found and already-exists codes also land here and become a general file code, so a
    // caller that needs to tell them apart has to check before mapping.
    default: es_set_code(stack, flag ? DUN_ERROR_STORE_FILE : DUN_ERROR_FILE); break;
    }
    return stack;
}

// ---------------------------------------------------------------------------------------
// Files

errstack_t *dun_wrapper_file_create(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                    uint32_t file_flags, file_object_t **out) {
    errstack_t *error = file_open(out, path, file_flags);
    if (error != nullptr) {
        // The extra message is pushed only when the flags asked for creation; a failed plain open
        // keeps just the foundation's own text.
        if (file_flags & FILE_CREATE) es_push(error, "Error creating file \"%s\".", path);
        return dun_wrapper_map_error(error, flag);
    }
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    return nullptr;
}

// Opens a file by name inside an area and, when path is not null, hands back the full path that
// was built, on failure as well as on success.
errstack_t *dun_wrapper_file_create_in(dun_statistics_t *statistics, log_t *log, int flag, const rope_t *area,
                                       const std::string &name, bool append, uint32_t file_flags, file_object_t **out,
                                       std::string *path) {
    std::string full;
    errstack_t *error = dun_file_area_open(area, name, append, file_flags, out, &full);
    if (path != nullptr) *path = full;
    if (error != nullptr) {
        // These two codes are already in the DUN_ERROR range, so they leave unmapped. Mapping
        // would turn DUN_ERROR_BAD_VALUE into a general file error, and DUN_ERROR_FILE into
        // DUN_ERROR_STORE_FILE whenever flag is set.
        if (es_get_code(error) == DUN_ERROR_BAD_VALUE || es_get_code(error) == DUN_ERROR_FILE) return error;
        if (file_flags & FILE_CREATE) es_push(error, "Error creating file \"%s\".", full.c_str());
        return dun_wrapper_map_error(error, flag);
    }
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    return nullptr;
}

// Creates an entry of the given kind through file_create_typed and hands back no file object. The
// attempt is counted as one open whether or not it succeeds.
errstack_t *dun_wrapper_file_open(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                  uint64_t length, int kind) {
    errstack_t *error = file_create_typed(path, length, kind);
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    // An existing target gets its own code so callers can treat it apart; this must come before
    // the mapping, whose default case would turn it into a general file error.
    if (error != nullptr && es_get_code(error) == TRM_ERROR_EXISTS) {
        es_set_code(error, DUN_ERROR_EXISTS);
        return error;
    }
    return dun_wrapper_map_error(error, flag);
}

// The probe is counted as one open even when it fails. A non-null return means the check itself
// went wrong, which is different from the path being absent.
errstack_t *dun_wrapper_file_exists(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                    bool *exists) {
    errstack_t *error = file_exists(path, exists);
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

// Records two opens per call and returns the foundation's error with its code unmapped, so callers
// see TRM_ERROR codes here.
errstack_t *dun_wrapper_file_get_type(dun_statistics_t *statistics, log_t *log, const char *path, int *type,
                                      bool follow_links, bool *exists) {
    errstack_t *error = file_get_type(path, strlen(path), follow_links, type);
    count(statistics, log, DUN_STAT_OPEN_COUNT, 2);
    // Any failure gives false, not just a missing path; look at the returned error to learn which
    // it was.
    if (exists != nullptr) *exists = error == nullptr;
    return error;
}

// Sets *exists to true only when the check succeeded and found a directory. There is no flag
// parameter: a failed check is always reported as DUN_ERROR_STORE_FILE.
errstack_t *dun_wrapper_directory_exists(dun_statistics_t *statistics, log_t *log, const char *path, bool *exists) {
    // When this failure point fires, the directory is reported as missing with no error, and
    // neither the disk nor the statistics are touched.
    if (trm_failure_point(nullptr, "DIR_MISSING")) {
        *exists = false;
        return nullptr;
    }
    uint8_t flag = 0;
    errstack_t *error = file_directory_exists(path, &flag);
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    *exists = error == nullptr && flag != 0;
    if (error != nullptr) es_set_code(error, DUN_ERROR_STORE_FILE);
    return error;
}

// Makes changes to a directory's entries, such as a rename, durable; it is counted as one open
// because syncing a directory needs a handle on it.
errstack_t *dun_wrapper_sync_directory(dun_statistics_t *statistics, log_t *log, int flag, const char *path) {
    errstack_t *error = file_sync_directory(path);
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

// Reads up to size bytes from the current position. A short read is not an error here, so callers
// that need the full amount compare *count_read with size, as dun_wrapper_file_read_exact does.
errstack_t *dun_wrapper_file_read_bytes(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                        void *buffer, uint64_t size, uint64_t *count_read) {
    uint64_t got = 0;
    errstack_t *error = file_read(file, buffer, size, &got);
    // The statistics get the bytes that were actually transferred, even on failure, while the
    // caller is told 0 bytes in that case so that it does not use a partial buffer.
    count2(statistics, log, DUN_STAT_READ_COUNT, 1, DUN_STAT_READ_BYTES, static_cast<int64_t>(got));
    *count_read = error == nullptr ? got : 0;
    return dun_wrapper_map_error(error, flag);
}

// Reads one line into the rope. The line number plays no part in the reading; it is only quoted in
// the error message.
errstack_t *dun_wrapper_file_read_line(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                       uint64_t line_number, rope_t *line, uint64_t maximum) {
    errstack_t *error = file_read_line(file, line, maximum);
    count2(statistics, log, DUN_STAT_READ_COUNT, 1, DUN_STAT_READ_BYTES, static_cast<int64_t>(rope_get_length(line)));
    if (error == nullptr) return nullptr;
    // A failed read that filled the rope up to the maximum points to an overlong line, so the
    // limit and the line number are added to the messages. With a maximum of 1000, a rope of 1000
    // bytes gets the message and one of 999 does not.
    if (rope_get_length(line) >= maximum) {
        es_push(error, "Maximum line length reached (%lu) on line %lu.", maximum, line_number);
    }
    es_push(error, "Error reading from file \"%s\".", file_get_name(file));
    return dun_wrapper_map_error(error, flag);
}

// Loads a whole file into the rope and derives the statistics from the rope's length afterwards,
// since the number of read calls made inside the load is not reported.
errstack_t *dun_wrapper_file_load_rope(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                       uint32_t mode, rope_t *rope) {
    errstack_t *error = file_load_rope(path, mode, rope);
    const int64_t length = static_cast<int64_t>(rope_get_length(rope));
    if (statistics != nullptr) {
        // The read count is an estimate of one read per mebibyte begun: a 3.5 MiB file adds 3 + 1
        // = 4 reads.
        dun_statistics_add3(statistics, log, DUN_STAT_OPEN_COUNT, 1, DUN_STAT_READ_BYTES, length, DUN_STAT_READ_COUNT,
                            (length >> kMebibyteShift) + 1);
    }
    return dun_wrapper_map_error(error, flag);
}

// Opens, seeks, reads and closes in one call. A missing file sets *missing and still returns an
// error, so the caller has to destroy that stack even when absence is acceptable. Reading fewer
// than size bytes is a success with the smaller *length.
errstack_t *dun_wrapper_file_read(dun_statistics_t *statistics, log_t *log, uint64_t offset, int flag,
                                  const char *path, uint64_t size, uint32_t file_flags, bool *missing, void *buffer,
                                  uint64_t *length) {
    *missing = false;
    *length = 0;
    // The counters are collected in a local record and merged once at the end, so a load that
    // fails at any step adds nothing to the statistics.
    iostat_t record;
    iostat_init(&record);
    file_object_t *file = nullptr;
    // Binary and read-only are added to whatever flags the caller passes.
    errstack_t *error = file_open(&file, path, file_flags | FILE_BINARY | FILE_RDONLY);
    iostat_add_open(&record, 1);
    if (error == nullptr) {
        // A freshly opened file already stands at offset 0, so the seek and its counter are
        // skipped for reads from the start.
        if (offset != 0) {
            error = file_seek(file, static_cast<int64_t>(offset), SEEK_SET);
            iostat_add_seek(&record, 1);
        }
        if (error == nullptr) {
            error = file_read(file, buffer, size, length);
            iostat_add_read(&record, (*length >> kMebibyteShift) + 1, *length);
        }
        // The close runs even after a failed seek or read, so the handle is not leaked, and its
        // own error is combined with any earlier one.
        error = es_keep_first(error, file_close(file));
    }
    if (error == nullptr) {
        if (statistics != nullptr) dun_statistics_merge_iostat(statistics, log, &record);
    } else {
        *length = 0;
        // This has to be tested before the mapping at the end, which replaces TRM_ERROR_NOT_FOUND
        // with a general file code.
        if (es_get_code(error) == TRM_ERROR_NOT_FOUND) *missing = true;
        es_push(error, "Error loading from file \"%s\".", path);
    }
    iostat_fini(&record);
    return dun_wrapper_map_error(error, flag);
}

// Reads length bytes at offset but tolerates a missing or short file: both return null and log a
// warning. The caller must therefore compare *count_read with length; asking for 4096 bytes of a
// file that holds 1000 succeeds with *count_read at 1000.
errstack_t *dun_wrapper_file_read_exact(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                        uint64_t offset, uint64_t length, uint32_t file_flags, void *buffer,
                                        uint64_t *count_read) {
    *count_read = 0;
    file_object_t *file = nullptr;
    errstack_t *error = file_open(&file, path, file_flags | FILE_BINARY | FILE_RDONLY);
    if (error != nullptr) {
        if (es_get_code(error) == TRM_ERROR_NOT_FOUND) {
            // The stack is destroyed because the missing file is reported as success with zero
            // bytes read, and nobody else would free it.
            es_destroy(error);
            DUN_LOG(log, LOG_LEVEL_WARNING, "File \"%s\" is missing.", path);
            return nullptr;
        }
        return dun_wrapper_map_error(error, flag);
    }
    count(statistics, log, DUN_STAT_OPEN_COUNT, 1);
    // The seek and read wrappers map their own errors, so error already carries a DUN_ERROR code
    // from here on.
    if (offset != 0) error = dun_wrapper_file_seek(statistics, log, flag, file, static_cast<int64_t>(offset), SEEK_SET);
    if (error == nullptr) error = dun_wrapper_file_read_bytes(statistics, log, flag, file, buffer, length, count_read);
    if (error == nullptr && *count_read < length) DUN_LOG(log, LOG_LEVEL_WARNING, "File \"%s\" is truncated.", path);
    // Only the result of the close is mapped. Mapping the combined error would run an earlier seek
    // or read error through the mapping a second time.
    return es_keep_first(error, dun_wrapper_map_error(file_close(file), flag));
}

// Counts the attempt, also when the seek fails.
errstack_t *dun_wrapper_file_seek(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                  int64_t offset, int whence) {
    errstack_t *error = file_seek(file, offset, whence);
    count(statistics, log, DUN_STAT_SEEK_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

errstack_t *dun_wrapper_file_write(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                   const void *bytes, uint64_t length) {
    // Starts at -1 so that a write which fails without reporting a length can be told from one
    // that wrote zero bytes; a negative value is counted as 0 so the byte total cannot go down.
    int64_t written = -1;
    errstack_t *error = file_write(file, bytes, length, &written);
    count2(statistics, log, DUN_STAT_WRITE_COUNT, 1, DUN_STAT_WRITE_BYTES, written < 0 ? 0 : written);
    return dun_wrapper_map_error(error, flag);
}

// The byte counter grows by the length of the text alone, as measured by strlen, and does so
// whether or not the write succeeds.
errstack_t *dun_wrapper_file_write_line(dun_statistics_t *statistics, log_t *log, int flag, file_object_t *file,
                                        const char *text) {
    errstack_t *error = file_write_line(file, text, true);
    count2(statistics, log, DUN_STAT_WRITE_COUNT, 1, DUN_STAT_WRITE_BYTES, static_cast<int64_t>(strlen(text)));
    return dun_wrapper_map_error(error, flag);
}

// Opens, writes, syncs and closes in one call. The path itself is written directly, so a crash
// midway can leave a partial file; dun_wrapper_file_replace uses this on a temporary name to avoid
// that.
errstack_t *dun_wrapper_file_create_write(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                          uint32_t file_flags, const void *bytes, uint64_t length, int64_t *written) {
    *written = 0;
    // Synced before it returns: callers count on the bytes being on disk once it succeeds.
    errstack_t *error = file_save(path, file_flags, true, bytes, length, written);
    if (statistics != nullptr) {
        // Recorded on failure too, with a negative *written counted as zero bytes.
        dun_statistics_add3(statistics, log, DUN_STAT_OPEN_COUNT, 1, DUN_STAT_WRITE_COUNT, 1, DUN_STAT_WRITE_BYTES,
                            *written < 0 ? 0 : *written);
    }
    return dun_wrapper_map_error(error, flag);
}

namespace {

// The name the new bytes are written under before they replace the file.
std::string dun_wrapper_temporary_name(const char *path) { return std::string(path) + ".tmp"; }

// The directory whose entry a rename of `path` changes.
std::string dun_wrapper_directory_of(const char *path) {
    const char *slash = strrchr(path, '/');
    // A bare name such as "state" lives in the current directory.
    if (slash == nullptr) return ".";
    // For "/state" the part before the slash is empty, which would not name the root, so it is
    // returned explicitly.
    if (slash == path) return "/";
    // The slash itself is left out: "/pool/a/state" gives "/pool/a".
    return std::string(path, static_cast<size_t>(slash - path));
}

// Renames the synced temporary file over the path and syncs the directory, so the rename
// itself survives a crash; on failure the temporary file goes (best effort).
errstack_t *dun_wrapper_commit_replacement(dun_statistics_t *statistics, log_t *log, int flag,
                                           const std::string &temporary, const char *path, errstack_t *error) {
    // An error handed in from writing the temporary file skips the rename, so the old file at path
    // stays as it was.
    if (error == nullptr) error = dun_wrapper_file_rename(statistics, log, flag, temporary.c_str(), path);
    if (error != nullptr) {
        // The result of the clean-up is discarded so that the caller sees the error that caused
        // it, not one from the deletion.
        if (errstack_t *removed = file_delete_typed(temporary.c_str(), temporary.size(), FT_FILE)) es_destroy(removed);
        return error;
    }
    // Reached only after the rename took effect. If this sync fails an error is returned although
    // path already names the new content.
    return dun_wrapper_sync_directory_of(statistics, log, flag, path);
}

// Copies `from` to a synced temporary file beside `to` and renames it over `to`.
errstack_t *wrapper_file_copy_replace(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                      const char *to) {
    bool target_exists = false;
    // The probe only decides whether a deletion is counted below. If it fails, its error is
    // dropped and the target is taken as absent.
    if (errstack_t *probe = file_exists(to, &target_exists)) es_destroy(probe);
    const std::string temporary = dun_wrapper_temporary_name(to);
    errstack_t *error = file_copy(from, strlen(from), temporary.c_str(), temporary.size());
    // One open for the source and one for the copy.
    count(statistics, log, DUN_STAT_OPEN_COUNT, 2);
    // Renaming over an existing target removes the old file, which is recorded as a deletion.
    if (target_exists) count(statistics, log, DUN_STAT_DELETE_COUNT, 1);
    if (error == nullptr) {
        file_object_t *copy = nullptr;
        // The finished copy is reopened just to sync it. This must precede the rename: otherwise a
        // power failure could leave the target name pointing at data that had not reached the
        // disk.
        error = file_open(&copy, temporary.c_str(), FILE_BINARY | FILE_RDWR | FILE_UNBUFFERED);
        if (error == nullptr) {
            error = file_sync(copy);
            error = es_keep_first(error, file_close(copy));
        }
    }
    // The error is mapped here because the commit step returns an error it is given unchanged, and
    // maps only those from its own rename and directory sync.
    return dun_wrapper_commit_replacement(statistics, log, flag, temporary, to, dun_wrapper_map_error(error, flag));
}

}  // namespace

// Syncs the parent directory of path: for "/pool/a/state" it syncs "/pool/a". Call it after
// creating, renaming or deleting an entry that must survive a power failure.
errstack_t *dun_wrapper_sync_directory_of(dun_statistics_t *statistics, log_t *log, int flag, const char *path) {
    return dun_wrapper_sync_directory(statistics, log, flag, dun_wrapper_directory_of(path).c_str());
}

// The files replaced whole are the pool's own small ones (states, statistics, settings, the
// BLOB tree's replacement marker): on a full disk their temporary copy gets the pool's reserve.
errstack_t *dun_wrapper_file_replace(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                     uint32_t file_flags, const void *bytes, uint64_t length, int64_t *written) {
    // The temporary file sits in the same directory as the target, so the rename stays within one
    // directory and readers see either the old file or the complete new one. The name is fixed, so
    // two replacements of the same path must not run at once.
    const std::string temporary = dun_wrapper_temporary_name(path);
    // The lambda captures by reference and uses the temporary name above, so it may run only while
    // this call is active.
    return dun_disk_reserve_write(log, path, [&] {
        // FILE_TRUNC empties a temporary file left behind by an interrupted replacement; without
        // it, the tail of a longer leftover could end up behind shorter new content.
        errstack_t *error = dun_wrapper_file_create_write(statistics, log, flag, temporary.c_str(),
                                                          file_flags | FILE_TRUNC, bytes, length, written);
        return dun_wrapper_commit_replacement(statistics, log, flag, temporary, path, error);
    });
}

// Like dun_wrapper_file_replace, but the new content comes from another file. The source is left
// in place, and the old target survives if copying or syncing fails.
errstack_t *dun_wrapper_file_copy_replace(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                          const char *to) {
    return dun_disk_reserve_write(log, to, [&] { return wrapper_file_copy_replace(statistics, log, flag, from, to); });
}

// Sets the length of a file by path. An error can also come from the sync after the cut, in which
// case the file may already have its new length.
errstack_t *dun_wrapper_file_truncate(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                      uint64_t length) {
    errstack_t *error = file_truncate_path(path, length);
    if (error == nullptr) {
        // The new length is synced before the call returns: what is written next (a header
        // naming the shorter body) must not outlast the cut after a power failure.
        file_object_t *file = nullptr;
        // The truncation works on the path and leaves no handle behind, so the file is opened
        // again just for the sync.
        error = file_open(&file, path, FILE_BINARY | FILE_WRONLY);
        if (error == nullptr) {
            error = file_sync(file);
            error = es_keep_first(error, file_close(file));
        }
    }
    count(statistics, log, DUN_STAT_TRUNCATE_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

// Here length is the length of the path string without its terminator, not a file size;
// dun_wrapper_commit_replacement passes temporary.size() to the same foundation call.
errstack_t *dun_wrapper_file_delete(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                    uint64_t length, int kind) {
    // Kind 1 is refused because directory deletions are not to be added to this file counter.
    TRM_ASSERT(kind != 1, "Wrapper does not capture dir delete stats.");
    errstack_t *error = file_delete_typed(path, length, kind);
    count(statistics, log, DUN_STAT_DELETE_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

// Copies straight onto the target without a temporary file or a sync, so a failure can leave the
// target incomplete. Use dun_wrapper_file_copy_replace where the old content must survive.
errstack_t *dun_wrapper_file_copy(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                  const char *to) {
    bool target_exists = false;
    // Asked before the copy, because afterwards the target exists either way. The answer only
    // feeds the deletion counter, so a failed probe is dropped.
    errstack_t *probe = file_exists(to, &target_exists);
    if (probe != nullptr) es_destroy(probe);
    errstack_t *error = file_copy(from, strlen(from), to, strlen(to));
    count(statistics, log, DUN_STAT_OPEN_COUNT, 2);
    if (target_exists) count(statistics, log, DUN_STAT_DELETE_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

// Renames without syncing; a caller that needs the new name to survive a power failure follows it
// with dun_wrapper_sync_directory_of, as the replacement code does.
errstack_t *dun_wrapper_file_rename(dun_statistics_t *statistics, log_t *log, int flag, const char *from,
                                    const char *to) {
    count(statistics, log, DUN_STAT_RENAME_COUNT, 1);
    if (rename_retry(from, to) == 0) return nullptr;
    // errno is saved at once, since the calls that build the error could change it.
    const int err = errno;
    errstack_t *error = es_create(trm_errno_to_code(err), "%s.", trm_strerror(err));
    es_push(error, "Internal reference #5BD2D47A.");
    es_push(error, "Error renaming file from \"%s\" to \"%s\".", from, to);
    return dun_wrapper_map_error(error, flag);
}

errstack_t *dun_wrapper_file_close(log_t *log, int flag, file_object_t *file) {
    return dun_wrapper_map_error(file_close(file), flag);
}

// Closes a file and names it in the error if the close fails.
errstack_t *dun_wrapper_file_close_named(log_t *log, int flag, file_object_t *file) {
    rope_t name;
    // The name has to be fetched before the close, because the file object must not be used
    // afterwards.
    rope_init_string(&name, file_get_name(file));
    errstack_t *error = dun_wrapper_map_error(file_close(file), flag);
    if (error != nullptr) es_push(error, "Error closing file \"%s\".", rope_get_data(&name));
    rope_fini(&name);
    return error;
}

// Reports the space a file takes on disk and its logical size, which can differ for preallocated
// or sparse files.
errstack_t *dun_wrapper_file_get_size(log_t *log, int flag, const char *path, uint64_t *size_on_disk, uint64_t *size,
                                      bool *exists) {
    *exists = true;
    errstack_t *error = file_get_size_on_disk(path, size_on_disk, size);
    // Only a not-found error clears *exists. With any other failure it stays true, so check the
    // returned error before trusting the sizes.
    if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) *exists = false;
    return dun_wrapper_map_error(error, flag);
}

// The bytes counted are the requested length, recorded whether or not the allocation succeeds.
errstack_t *dun_wrapper_file_create_allocated(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                              uint64_t length, bool zero_fill) {
    errstack_t *error = file_create_allocated(path, length, 2, true, zero_fill);
    count2(statistics, log, DUN_STAT_ALLOC_NEW_COUNT, 1, DUN_STAT_ALLOC_BYTES, static_cast<int64_t>(length));
    return dun_wrapper_map_error(error, flag);
}

errstack_t *dun_wrapper_file_bulk_allocate(dun_statistics_t *statistics, log_t *log, int flag,
                                           const file_allocation_t *files, uint64_t number) {
    // Each file is made empty and then holds its length of disk space: a preallocated body is
    // an empty file with its space reserved until the body is written into it.
    uint64_t total = 0;
    errstack_t *error = file_create_allocated_bulk(files, number, false, &total);
    if (error == nullptr) {
        // The total is rebuilt from the reservations that succeed, replacing the figure from the
        // creation step. If the third of three 10 MiB files fails, it stands at 20 MiB.
        total = 0;
        for (uint64_t i = 0; i < number && error == nullptr; ++i) {
            error = file_reserve_space(rope_get_data(files[i].path), files[i].length);
            if (error == nullptr) total += files[i].length;
        }
        if (error != nullptr) {
            // One failed reservation undoes the whole batch: the range runs from 0 to number, so
            // files already reserved and those not yet reached are removed together.
            file_delete_allocated(files, 0, number);
            es_push(error, "Bulk file allocation failed.");
        }
    }
    if (statistics != nullptr) {
        dun_statistics_add3(statistics, log, DUN_STAT_BULK_ALLOC_COUNT, 1, DUN_STAT_BULK_ALLOC_FILES_COUNT,
                            static_cast<int64_t>(number), DUN_STAT_ALLOC_BYTES, static_cast<int64_t>(total));
    }
    return dun_wrapper_map_error(error, flag);
}

// Frees disk blocks held beyond the end of a file and reports how many bytes that released. The
// content and the logical size stay the same.
errstack_t *dun_wrapper_file_unallocate(dun_statistics_t *statistics, log_t *log, int flag, const char *path,
                                        uint64_t *length, bool *exists) {
    *length = 0;
    *exists = true;
    uint64_t charged = 0;
    uint64_t size = 0;
    // The space charged is measured before and after the cut, and the difference is what was
    // freed.
    errstack_t *error = file_get_size_on_disk(path, &charged, &size);
    // Cutting a file to its own length keeps every byte and frees the blocks held beyond it.
    if (error == nullptr) error = file_truncate_path(path, size);
    uint64_t after = 0;
    if (error == nullptr) error = file_get_size_on_disk(path, &after, &size);
    // With 8 MiB charged before and 3 MiB after, *length becomes 5 MiB. If the usage did not
    // shrink, *length stays 0, which also keeps the unsigned subtraction from wrapping.
    if (error == nullptr && after < charged) *length = charged - after;
    // Checked before the mapping, which overwrites the not-found code. It also covers a file that
    // vanishes between the steps.
    if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) *exists = false;
    if (error != nullptr) es_push(error, "Error shrinking file \"%s\".", path);
    count2(statistics, log, DUN_STAT_UNALLOC_COUNT, 1, DUN_STAT_UNALLOC_BYTES, static_cast<int64_t>(*length));
    return dun_wrapper_map_error(error, flag);
}

errstack_t *dun_wrapper_open_console(log_t *log, int kind, file_object_t **out) {
    *out = file_get_console(kind);
    if (*out != nullptr) return nullptr;
    // Read before es_create, which could change errno.
    const int err = errno;
    errstack_t *error = es_create(DUN_ERROR_FILE, "%s.", trm_strerror(err));
    es_push(error, "Internal reference #E2144136.");
    es_push(error, "Error opening console.");
    return error;
}

// ---------------------------------------------------------------------------------------
// Directory reading

errstack_t *dun_wrapper_dirread_open(log_t *log, int flag, dirread_t *reader, const char *path) {
    return dun_wrapper_map_error(dirread_open(reader, path, strlen(path)), flag);
}

// Steps to the next entry. The end of the directory is signalled through *end and is not an error,
// so loops have to test both.
errstack_t *dun_wrapper_dirread_next(log_t *log, int flag, dirread_t *reader, rope_t *name, bool *end, int *type) {
    return dun_wrapper_map_error(dirread_next(reader, name, end, true, type), flag);
}

errstack_t *dun_wrapper_dirread_close(log_t *log, int flag, dirread_t *reader) {
    return dun_wrapper_map_error(dirread_close(reader), flag);
}

// ---------------------------------------------------------------------------------------
// The lock file

errstack_t *dun_wrapper_pid_file_lock(dun_statistics_t *statistics, int flag, const char *path, log_t *log,
                                      file_object_t **out) {
    // The statistics are used directly below, without the null check that count() makes.
    TRM_ASSERT(statistics != nullptr, "The lock file wrapper needs a statistics object.");
    // Starting from the failed state sends an attempt that never reports an outcome to the default
    // case.
    uint32_t state = PID_FILE_FAILED;
    uint32_t holder = 0;
    errstack_t *error = pid_file_lock(path, log, &state, &holder, out);
    // One open and one block read are counted whatever the outcome; the block write is added only
    // when the lock was obtained.
    dun_statistics_add3(statistics, log, DUN_STAT_OPEN_COUNT, 1, DUN_STAT_READ_COUNT, 1, DUN_STAT_READ_BYTES,
                        PID_FILE_BLOCK);
    switch (state) {
    case PID_FILE_LOCKED:
        TRM_ASSERT(error == nullptr, "Error stack is not NULL [2].");
        dun_statistics_add2(statistics, log, DUN_STAT_WRITE_COUNT, 1, DUN_STAT_WRITE_BYTES, PID_FILE_BLOCK);
        return nullptr;
    case PID_FILE_RUNNING:
        TRM_ASSERT(error == nullptr, "Error stack is not NULL [1].");
        return es_create(DUN_ERROR_LOCKED,
                         "It appears that the Dunmere is currently opened by a process with a\nprocess ID of %lu. "
                         "Please wait until that process has closed the\nDunmere.",
                         static_cast<unsigned long>(holder));
    case PID_FILE_STALE:
        TRM_ASSERT(error == nullptr, "Error stack is not NULL [3].");
        return es_create(DUN_ERROR_LOCKED,
                         "The Dunmere lock file is currently still locked, but it appears\nthat the Dunmere is no "
                         "longer open. Either wait for the\noperating system to free the lock or delete the lock "
                         "file\n\"%s\".",
                         path);
    // This is the one outcome that comes with an error from the foundation, which is why only this
    // branch maps a stack.
    default:
        TRM_ASSERT(error != nullptr, "Error stack is NULL [4].");
        return dun_wrapper_map_error(error, flag);
    }
}

// Releasing the lock counts as a file deletion, and only when it succeeds.
errstack_t *dun_wrapper_pid_file_unlock(dun_statistics_t *statistics, int flag, file_object_t *file, log_t *log) {
    errstack_t *error = pid_file_unlock(file, log);
    if (error == nullptr) count(statistics, log, DUN_STAT_DELETE_COUNT, 1);
    return dun_wrapper_map_error(error, flag);
}

// ---------------------------------------------------------------------------------------
// Threads, conditions and mutexes

errstack_t *dun_wrapper_thread_create(dun_statistics_t *statistics, log_t *log, dun_wrapper_thread_fn function,
                                      void *argument, trm_thread_t **out, const char *format, ...) {
    char name[64];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the name to 63 characters plus the terminator, so a long name is shortened
    // rather than overrunning the buffer.
    vsnprintf(name, sizeof name, format, args);
    va_end(args);
    *out = trm_thread_create(function, argument, "%s", name);
    if (*out != nullptr) return nullptr;
    return es_create(DUN_ERROR_RESOURCES, "Error creating thread \"%s\".", name);
}

namespace {

// Any failure to start a helper thread is reported as a lack of resources, whatever code the
// foundation gave; null passes through as success.
errstack_t *no_thread(errstack_t *error) {
    if (error != nullptr) es_set_code(error, DUN_ERROR_RESOURCES);
    return error;
}

}  // namespace

errstack_t *dun_wrapper_read_thread_create(log_t *log, read_thread_t **out, iostat_t *context, file_object_t *file) {
    return no_thread(read_thread_create(out, context, file));
}

errstack_t *dun_wrapper_write_thread_create(log_t *log, write_thread_t **out, iostat_t *context, file_object_t *file) {
    return no_thread(write_thread_create(out, context, file));
}

errstack_t *dun_wrapper_hash_thread_create(log_t *log, hash_thread_t **out, iostat_t *context,
                                           uint32_t signature_number) {
    return no_thread(hash_thread_create(out, context, signature_number));
}

// Waits for a read to finish and only then counts it, because *length is not known earlier.
// Failures always become DUN_ERROR_FILE, as there is no flag to select the store code.
errstack_t *dun_wrapper_read_thread_wait(dun_statistics_t *statistics, read_thread_t *thread, log_t *log,
                                         uint64_t *length, bool *end_of_file) {
    errstack_t *error = read_thread_wait(thread, length, end_of_file);
    if (error != nullptr) {
        es_set_code(error, DUN_ERROR_FILE);
        return error;
    }
    count2(statistics, log, DUN_STAT_READ_COUNT, 1, DUN_STAT_READ_BYTES, static_cast<int64_t>(*length));
    return nullptr;
}

// A failed write adds nothing to the statistics and is mapped with the caller's flag.
errstack_t *dun_wrapper_write_thread_wait(dun_statistics_t *statistics, write_thread_t *thread, log_t *log, int flag) {
    errstack_t *error = write_thread_wait(thread);
    if (error != nullptr) return dun_wrapper_map_error(error, flag);
    // The length is asked of the thread object after a successful wait, so the thread must not be
    // released before this.
    count2(statistics, log, DUN_STAT_WRITE_COUNT, 1, DUN_STAT_WRITE_BYTES,
           static_cast<int64_t>(write_thread_length(thread)));
    return nullptr;
}

// Allocates a condition and ties it to the given mutex. On success the caller owns the block
// through *out; on failure the block is freed and *out is null.
errstack_t *dun_wrapper_condition_create(dun_statistics_t *statistics, log_t *log, trm_mutex_t *mutex,
                                         condition_t **out) {
    auto *condition = static_cast<condition_t *>(trm_mem_alloc(sizeof(condition_t)));
    if (!condition_try_initialise(condition, mutex)) {
        trm_mem_free(condition);
        *out = nullptr;
        return es_create(DUN_ERROR_RESOURCES, "Error creating condition variable.");
    }
    *out = condition;
    return nullptr;
}

// Formats the mutex name from the variable arguments. On failure *out is null and the error has
// the resources code, as with the other mutex creators below.
errstack_t *dun_wrapper_mutex_create(log_t *log, trm_mutex_t **out, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    *out = trm_mutex_create_vformatted(level, format, args);
    va_end(args);
    return *out != nullptr ? nullptr : resources("Error creating mutex.");
}

errstack_t *dun_wrapper_shared_mutex_create(log_t *log, mutex_shared_t **out, uint32_t level, const char *name) {
    *out = mutex_shared_create(name, level);
    return *out != nullptr ? nullptr : resources("Error creating shared mutex.");
}

errstack_t *dun_wrapper_mutex_variable_create(log_t *log, mutex_variable_t **out, uint64_t initial, const char *name) {
    *out = mutex_variable_create(initial, name);
    return *out != nullptr ? nullptr : resources("Error creating mutex variable.");
}

errstack_t *dun_wrapper_mutex_space_create(log_t *log, mutex_space_t **out, const char *name, uint64_t key_size,
                                           uint64_t expected_keys, uint32_t level, uint32_t kind) {
    *out = mutex_space_create(name, key_size, expected_keys, level, kind);
    return *out != nullptr ? nullptr : resources("Error creating mutex space.");
}

// ---------------------------------------------------------------------------------------
// Shared memory

errstack_t *dun_wrapper_shared_memory_open(int32_t code, const rope_t *name, uint32_t kind, int protection,
                                           trm_shared_memory_t **segment) {
    errstack_t *error = trm_shared_memory_open(name, kind, protection, segment);
    if (error != nullptr) es_set_code(error, code);
    return error;
}

errstack_t *dun_wrapper_shared_memory_unmap(int32_t code, trm_shared_memory_t *segment) {
    errstack_t *error = trm_shared_memory_unmap(segment);
    if (error != nullptr) es_set_code(error, code);
    return error;
}

// ---------------------------------------------------------------------------------------
// Memory

errstack_t *dun_wrapper_memory_try_alloc(log_t *log, const char *reference, uint64_t size, void **out) {
    *out = trm_mem_try_alloc(size);
    return *out != nullptr ? nullptr : dun_error_out_of_memory(reference, false, size);
}

// Picks one of four allocators from the aligned and mapped switches; aligned blocks start on a
// 4096-byte boundary. Remember the switches used, since the block has to be released by the
// matching routine.
errstack_t *dun_wrapper_memory_allocate(log_t *log, const char *reference, uint64_t size, bool aligned, bool mapped,
                                        void **out) {
    if (aligned) {
        *out = mapped ? mem_aligned_try_alloc_mapped(size, 4096) : mem_aligned_try_alloc(size, 4096);
        // The error quotes the size plus the alignment padding: an 8192-byte request is reported
        // as 12288.
        return *out != nullptr ? nullptr : dun_error_out_of_memory(reference, false, size + 4096);
    }
    *out = mapped ? trm_mem_try_alloc_mapped(size) : trm_mem_try_alloc(size);
    return *out != nullptr ? nullptr : dun_error_out_of_memory(reference, false, size);
}

errstack_t *dun_wrapper_memory_aligned_alloc(log_t *log, const char *reference, uint64_t size, uint64_t alignment,
                                             void **out) {
    *out = mem_aligned_try_alloc(size, alignment);
    return *out != nullptr ? nullptr : dun_error_out_of_memory(reference, false, size + alignment);
}

// The block is passed by address because resizing can move it; pointers into the old block must
// not be used after a successful call.
errstack_t *dun_wrapper_memory_aligned_realloc(log_t *log, const char *reference, void **block, uint64_t size) {
    return mem_aligned_try_realloc(block, size) ? nullptr : dun_error_out_of_memory(reference, false, size);
}

errstack_t *dun_wrapper_memory_huge_alloc(log_t *log, const char *reference, uint64_t size, void **out) {
    *out = mem_huge_page_try_alloc_or_aligned(size);
    return *out != nullptr ? nullptr : dun_error_out_of_memory(reference, false, size);
}

errstack_t *dun_wrapper_array_create(log_t *log, const char *reference, uint64_t element_size, uint64_t number,
                                     array_t **out) {
    *out = array_create_try(element_size, number);
    return *out != nullptr ? nullptr : dun_error_out_of_memory(reference, false, element_size * number);
}

// ---------------------------------------------------------------------------------------
// Checks

errstack_t *dun_wrapper_check_hard_terminate(int32_t code, log_t *log, const char *reference) {
    if (!ms_is_hard_terminating()) return nullptr;
    errstack_t *error = es_create(code, "Internal reference #%s.", reference);
    es_push(error, "Hard terminating, operation cancelled.");
    return error;
}

bool dun_wrapper_digest_matches(log_t *log, const void *bytes, uint64_t length, const uint8_t digest[16]) {
    return sf_md5_matches(bytes, length, digest);
}

// The decoder's error is returned with its code unchanged, so callers see the foundation's code
// here and map it themselves if they need a DUN_ERROR code.
errstack_t *dun_wrapper_compress_decode(log_t *log, const void *block, uint64_t block_length, void *destination,
                                        uint64_t destination_size, uint64_t *data_length) {
    return compress_decode(block, block_length, destination, destination_size, data_length);
}

// Checks a block against the length it is expected to decode to, without a destination buffer. Its
// error code is also left unmapped.
errstack_t *dun_wrapper_compress_check_block(log_t *log, const void *block, uint64_t block_length,
                                             uint64_t expected_length) {
    return compress_check_block(block, block_length, expected_length);
}
