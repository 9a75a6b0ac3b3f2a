// File-system operations by name.
#include "lib_trelmoor_c/filemisc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "lib_trelmoor_c/dirpath.h"
#include "lib_trelmoor_c/dirread.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_retry.h"

namespace {

// Size in bytes of the one buffer file_copy reuses for each read and write. A 1,200,000-byte file
// goes over as 524288, 524288 and 151424 bytes, and a fourth read returning 0 ends the loop.
constexpr uint64_t kCopyChunk = 524288;

// A counted path as a terminated text, for the system calls.
class PathText {
public:
    // Needed because callers pass a pointer with a length, while the system calls stop at the
    // first NUL. The text lives as long as this object, so a c_str() result must not outlive it.
    PathText(const char *path, uint64_t length) { rope_init_bytes(&text_, path, length); }
    ~PathText() { rope_fini(&text_); }
    // Copying is forbidden because two objects holding the same rope_t would both run rope_fini on
    // it.
    PathText(const PathText &) = delete;
    PathText &operator=(const PathText &) = delete;
    const char *c_str() const { return rope_get_data(&text_); }
    uint64_t length() const { return rope_get_length(&text_); }

private:
    rope_t text_;
};

// For ropes that arrive as pointers to be destroyed, such as the results of
// pathname_make_absolute. Ropes declared in place as rope_t are paired with rope_fini instead.
struct rope_deleter {
    void operator()(rope_t *rope) const { rope_destroy(rope); }
};
using RopePtr = std::unique_ptr<rope_t, rope_deleter>;

// Opens a directory stream, retried while interrupted.
DIR *open_directory(const char *path) {
    DIR *stream;
    do {
        // Cleared before each attempt so that after a failure errno belongs to this opendir.
        // file_directory_exists reads it straight after the call to tell an absent directory from
        // other failures.
        errno = 0;
        stream = opendir(path);
    } while (stream == nullptr && errno == EINTR);
    return stream;
}

// Hands every entry of a directory (a path ending in '/') to `visit` with its name, full path
// and type (links typed as links with `no_follow`), until a visit fails; the first error of
// the visits, the reading and the closing.
template <typename Visit>
errstack_t *for_each_entry(const rope_t *directory, bool no_follow, Visit visit) {
    // The reader is created and destroyed on every path, but closed only when dirread_open
    // succeeded.
    dirread_t *reader = dirread_create();
    errstack_t *error = dirread_open(reader, rope_get_data(directory), rope_get_length(directory));
    if (error == nullptr) {
        rope_t name;
        rope_t entry;
        rope_init_string(&name, nullptr);
        rope_init_string(&entry, nullptr);
        for (;;) {
            bool end = false;
            int type = 0;
            rope_clear(&name);
            error = dirread_next(reader, &name, &end, no_follow, &type);
            if (error != nullptr || end) {
                break;
            }
            // The entry path is rebuilt from the directory each time and no separator is inserted:
            // "/a/" and "b" give "/a/b". Without the trailing '/' the visits would be handed
            // "/ab". Both ropes are reused, so a visit that wants to keep a name or path must copy
            // it.
            rope_set_rope(&entry, directory);
            rope_append_rope(&entry, &name);
            error = visit(&name, &entry, type);
            if (error != nullptr) {
                break;
            }
        }
        rope_fini(&entry);
        rope_fini(&name);
        // The close runs after a failed visit too, and es_keep_first lets the earlier error win
        // over one from closing.
        error = es_keep_first(error, dirread_close(reader));
    }
    dirread_destroy(reader);
    return error;
}

// Deletes a directory with everything in it: each entry by its own type, so subdirectories
// are emptied first and symbolic links are removed, not followed.
errstack_t *delete_directory(const char *path) {
    // Works together with file_delete_typed in mutual recursion: that function sends directories
    // here, and the visit below sends each entry back to it. The directory itself goes last, since
    // rmdir refuses one that still has entries.
    RopePtr absolute(pathname_make_absolute(path));
    rope_t directory;
    rope_init_string(&directory, nullptr);
    errstack_t *error = nullptr;
    // A null reason means the absolute path can be used as it is. Otherwise dirpath_validate gets
    // a second try and writes the form to use into `directory`; only if that also gives a reason
    // is the path refused.
    const char *reason = dirpath_check_directory(rope_get_data(absolute.get()), rope_get_length(absolute.get()));
    if (reason != nullptr) {
        reason = dirpath_validate(rope_get_data(absolute.get()), rope_get_length(absolute.get()), &directory);
    } else {
        rope_set_rope(&directory, absolute.get());
    }
    if (reason != nullptr) {
        rope_fini(&directory);
        return es_create(-1, "%s", reason);
    }
    // Entries are read with no_follow set, so a link to a directory arrives typed as a link and is
    // removed as a single name. Were links followed, the recursion would empty the directory the
    // link points to.
    error = for_each_entry(&directory, true, [](const rope_t *, const rope_t *entry, int type) {
        return file_delete_typed(rope_get_data(entry), rope_get_length(entry), type);
    });
    // Skipped if any entry could not be deleted, so the caller sees that entry's error and not a
    // later complaint about a directory that is not empty.
    if (error == nullptr) {
        const int result = trm_retry_eintr([&] { return rmdir(rope_get_data(&directory)); });
        if (result != 0) {
            if (errno != 0) {
                error = es_create(-1, "%s", trm_strerror(errno));
                es_push(error, "Error removing directory \"%s\".", rope_get_data(&directory));
            } else {
                error = es_create(-1, "Error removing directory \"%s\".", rope_get_data(&directory));
            }
        }
    }
    rope_fini(&directory);
    return error;
}

// Copies the tree of one directory (both paths end in '/') into a new directory.
errstack_t *copy_tree(const rope_t *source, const rope_t *destination) {
    // Created before any entry is visited, because the files and subdirectories need their parent.
    // mkdir fails on an existing directory, so the copy does not merge into one.
    errstack_t *error = file_create_typed(rope_get_data(destination), rope_get_length(destination), FT_DIRECTORY);
    if (error != nullptr) {
        return error;
    }
    // One rope serves all entries of this level and is reset in each visit. A recursive call
    // receives it as its destination but builds its own paths in its own rope.
    rope_t to;
    rope_init_string(&to, nullptr);
    error = for_each_entry(source, true, [&to, destination](const rope_t *name, const rope_t *from, int type) {
        rope_set_rope(&to, destination);
        rope_append_rope(&to, name);
        errstack_t *failed = nullptr;
        if (type == FT_DIRECTORY) {
            rope_t from_directory;
            rope_init_rope(&from_directory, from);
            // Both paths of a subdirectory need the closing '/' before recursing, since the next
            // level appends names directly. With source "/s/" and destination "/d/", the entry "x"
            // becomes "/s/x/" and "/d/x/".
            rope_append_char(&from_directory, '/');
            rope_append_char(&to, '/');
            failed = copy_tree(&from_directory, &to);
            rope_fini(&from_directory);
        } else if (type == FT_FILE) {
            failed = file_copy(rope_get_data(from), rope_get_length(from), rope_get_data(&to), rope_get_length(&to));
            if (failed != nullptr) {
                es_push(failed, "%s.", rope_get_data(from));
            }
        } else if (type >= FT_SYMBOLIC_LINK && type <= FT_SOCKET) {
            // Links and the other kinds up to sockets cannot be copied: the first one met ends the
            // whole walk with this error. The range test depends on the numeric order of the type
            // codes.
            failed = es_create(TRM_ERROR_WRONG_KIND, "\"%s\" is a %s.", rope_get_data(name), ft_name(type));
        } else {
            TRM_FAIL("Unknown type %u in \"%s\".", static_cast<unsigned>(type), rope_get_data(from));
        }
        return failed;
    });
    rope_fini(&to);
    return error;
}

// A null log is allowed and drops the message, so the tree measurements can run without one.
void filemisc_note(log_t *log, int level, const char *text) {
    if (log != nullptr) {
        log_printf(log, level, __FILE__, nullptr, __LINE__, "%s", text);
    }
}

// The walk of the tree measurements: each entry of the directory at the position, typed
// with or without following links, handed to `visit`, which may ask to enter a directory.
// Directories already on the walk (a link leading back up) are not entered again.
struct tree_walk {
    // Current position of the walk. walk_tree pushes a name before entering a directory and pops
    // it afterwards, so the caller gets its position back even when the walk fails.
    dirpath_t *dirpath;
    log_t *log;
    // When true, entries are typed by what a link points to, so linked directories can be entered;
    // when false, links show up as links.
    bool follow;
    // Device and inode of the directories from the start down to the current one. It holds only
    // the open chain, not everything visited: a directory reached by two separate routes is
    // walked, and counted, twice.
    std::vector<std::pair<dev_t, ino_t>> on_walk;
};

// `visit` is passed by value and copied for each deeper level, so totals must be captured by
// reference, as the measuring functions do. Setting *enter asks for the entry just visited to be
// walked next, before its siblings.
template <typename Visit>
errstack_t *walk_tree(tree_walk &walk, Visit visit) {
    rope_t directory;
    rope_init_string(&directory, nullptr);
    dirpath_get_full(walk.dirpath, &directory);
    struct stat own;
    // The status is taken through links, so a directory entered by way of a link has the same
    // identity as when entered by its own name. That is what makes the loop test work.
    if (dirread_stat(rope_get_data(&directory), true, &own)) {
        for (const auto &seen : walk.on_walk) {
            if (seen.first == own.st_dev && seen.second == own.st_ino) {
                rope_fini(&directory);
                // Nothing has been pushed for this level yet, so returning here leaves on_walk
                // balanced. Coming back to a directory already open counts as success and adds
                // nothing.
                return nullptr;
            }
        }
        walk.on_walk.emplace_back(own.st_dev, own.st_ino);
    } else {
        // A placeholder for a directory whose status could not be read; it keeps the pop_back at
        // the end matched with one push per level.
        walk.on_walk.emplace_back(0, 0);
    }
    errstack_t *error = for_each_entry(&directory, !walk.follow, [&](const rope_t *name, const rope_t *entry, int type) {
        bool enter = false;
        errstack_t *failed = visit(entry, type, &enter);
        if (failed == nullptr && enter) {
            // Checked before the push, so the position never grows past DIRPATH_MAX_DEPTH through
            // this walk. A deeper tree ends with an error and not with a partial result reported
            // as success.
            if (dirpath_get_depth(walk.dirpath) >= DIRPATH_MAX_DEPTH) {
                failed = es_create(-1, "Directory tree is more than %lu levels deep at \"%s\".",
                                   static_cast<unsigned long>(DIRPATH_MAX_DEPTH), rope_get_data(entry));
            } else {
                // The push takes the bare name, not the full entry path, because dirpath_get_full
                // at the next level composes the path from the names pushed so far.
                dirpath_push(walk.dirpath, rope_get_data(name), rope_get_length(name));
                failed = walk_tree(walk, visit);
                dirpath_pop(walk.dirpath);
            }
        }
        return failed;
    });
    walk.on_walk.pop_back();
    rope_fini(&directory);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// File-system facts

bool fs_info_init(fs_info_t *record) {
    // Returns false only for a null record. Otherwise the record is zeroed, and valid == 0 is what
    // makes the fs_info_ensure functions query the system.
    if (record == nullptr) {
        return false;
    }
    *record = fs_info_t{};
    return true;
}

// Clearing a record is how to force fresh figures: the next fs_info_ensure call finds it not valid
// and asks again.
bool fs_info_clear(fs_info_t *record) { return fs_info_init(record); }

namespace {

void fill_from(fs_info_t *record, const struct statvfs &facts) {
    record->block_size = facts.f_bsize;
    // Root may use the blocks a file system holds in reserve (f_bfree); other users get only
    // f_bavail. The same disk can therefore report different free space depending on the effective
    // user.
    const uint64_t blocks = geteuid() == 0 ? facts.f_bfree : facts.f_bavail;
    // The counts are in units of f_frsize, not f_bsize, so that is the factor: 1000 blocks of 4096
    // give 4096000 bytes. The cast makes the product 64 bits wide.
    record->free_bytes = static_cast<uint64_t>(facts.f_frsize) * blocks;
    record->fs_id = facts.f_fsid;
    record->valid = 1;
}

}  // namespace

// Queries on every call, whatever the record holds, and needs a non-null record. After a failure
// the record keeps its former contents, and errno is there for the caller to report.
bool fs_info_fill(fs_info_t *record, const char *path) {
    struct statvfs facts;
    if (trm_retry_eintr([&] { return statvfs(path, &facts); }) != 0) {
        return false;
    }
    fill_from(record, facts);
    return true;
}

// Queries once and then keeps the answer: with a valid record `path` is not looked at, so the free
// space may be out of date and one record should serve one file system.
bool fs_info_ensure(fs_info_t *record, const char *path) {
    if (record == nullptr) {
        return false;
    }
    return record->valid != 0 || fs_info_fill(record, path);
}

// The same caching rule as fs_info_ensure, but asks through an open descriptor, which needs no
// path and still works after the file has been renamed.
bool fs_info_ensure_descriptor(fs_info_t *record, int descriptor) {
    if (record == nullptr) {
        return false;
    }
    if (record->valid != 0) {
        return true;
    }
    struct statvfs facts;
    if (trm_retry_eintr([&] { return fstatvfs(descriptor, &facts); }) != 0) {
        return false;
    }
    fill_from(record, facts);
    return true;
}

// A record that was never filled matches nothing, not even itself, so false can also mean "not
// known".
bool fs_info_same_file_system(const fs_info_t *a, const fs_info_t *b) {
    return a != nullptr && b != nullptr && a->valid != 0 && b->valid != 0 && a->fs_id == b->fs_id;
}

// The path is queried afresh into a local record and `record` is only read. A path that cannot be
// queried gives false, the same answer as a different file system.
bool fs_info_path_on_same_file_system(const fs_info_t *record, const char *path) {
    fs_info_t other;
    fs_info_init(&other);
    return record != nullptr && record->valid != 0 && fs_info_fill(&other, path) && other.fs_id == record->fs_id;
}

// On failure *size becomes 0 as well as an error being returned, so a caller must not divide by it
// before checking the error.
errstack_t *file_get_block_size(const char *path, uint64_t *size) {
    fs_info_t facts;
    fs_info_init(&facts);
    if (!fs_info_fill(&facts, path)) {
        *size = 0;
        errstack_t *error = es_create_reference("#27A96FB0");
        es_push(error, "Unable to determine the file system block size.");
        return error;
    }
    *size = facts.block_size;
    return nullptr;
}

errstack_t *file_get_free_space(const char *directory, uint64_t *bytes) {
    errstack_t *error = nullptr;
    // The directory is opened as a test first, because statvfs would also accept the path of an
    // ordinary file.
    if (!directory_is_openable(directory)) {
        error = es_create(-1, "No such directory %s.", directory);
    } else {
        fs_info_t facts;
        fs_info_init(&facts);
        if (fs_info_fill(&facts, directory)) {
            *bytes = facts.free_bytes;
        } else {
            error = es_create(-1, "%s", trm_strerror(errno));
        }
    }
    if (error != nullptr) {
        // Both failures get this outer message with the directory's name, and in both *bytes is
        // left unset.
        es_push(error, "Unable to determine space available on file system at %s.", directory);
    }
    return error;
}

// ---------------------------------------------------------------------------------------
// Status

bool file_stat_raw(const char *path, bool follow, struct stat *status) {
    // A null argument is a programming error and asserts; a failing stat returns false, with the
    // reason left in errno for the caller.
    TRM_ASSERT(status != nullptr, "buffer is NULL.");
    TRM_ASSERT(path != nullptr, "file name is NULL.");
    return dirread_stat(path, follow, status);
}

errstack_t *file_stat(const char *path, uint64_t length, bool follow, struct stat *status) {
    PathText text(path, length);
    // The system call would stop at an embedded NUL and report on another file: the three bytes
    // "a", NUL, "b" would stat "a". Such names are refused before any call is made.
    if (memchr(path, 0, length) != nullptr) {
        return es_create(TRM_ERROR_INVALID, "Nul found in file name \"%s\".", text.c_str());
    }
    // Cleared so that the assertion below can tell a failure that set errno from one that did not;
    // the error built from it needs a real code.
    errno = 0;
    if (file_stat_raw(text.c_str(), follow, status)) {
        return nullptr;
    }
    TRM_ASSERT(errno != 0, "file_stat() failed with no error.");
    return es_create_errno("Can't stat file \"%s\".", text.c_str());
}

errstack_t *file_get_size(const char *path, uint64_t length, bool follow, uint64_t *bytes) {
    struct stat status;
    errstack_t *error = file_stat(path, length, follow, &status);
    // *bytes is written only on success; a caller that ignores the error must have set it
    // beforehand, as directory_tree_size does.
    if (error == nullptr) {
        *bytes = static_cast<uint64_t>(status.st_size);
    }
    return error;
}

errstack_t *file_get_blocks(const char *path, uint64_t length, uint64_t *blocks) {
    struct stat status;
    // Does not follow links, so for a symbolic link this is the space of the link itself.
    // st_blocks is passed on as it is; directory_tree_usage multiplies the same field by 512 to
    // get bytes.
    errstack_t *error = file_stat(path, length, false, &status);
    if (error == nullptr) {
        *blocks = static_cast<uint64_t>(status.st_blocks);
    }
    return error;
}

// Each output may be null when that time is not wanted. If the status cannot be read, none of them
// is written.
bool file_get_times(const char *path, bool follow, uint64_t *change, uint64_t *modification, uint64_t *access) {
    struct stat status;
    if (!file_stat_raw(path, follow, &status)) {
        return false;
    }
    auto nanoseconds = [](const struct timespec &t) {
        // Seconds are widened before multiplying, then the fraction is added: 2 s and 5 ns give
        // 2000000005.
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    if (change != nullptr) {
        *change = nanoseconds(status.st_ctim);
    }
    if (modification != nullptr) {
        *modification = nanoseconds(status.st_mtim);
    }
    if (access != nullptr) {
        *access = nanoseconds(status.st_atim);
    }
    return true;
}

errstack_t *file_is_symlink(const char *path, bool *flag) {
    struct stat status;
    // The link must not be followed here: the status would then be that of its target, and S_ISLNK
    // would never hold.
    if (!file_stat_raw(path, false, &status)) {
        return es_create_errno("Error calling stat() on file \"%s\".", path);
    }
    *flag = S_ISLNK(status.st_mode);
    return nullptr;
}

// Compares identity, not names or contents. Links are followed, so a link and its target count as
// the same file, and so do two hard links to one inode.
errstack_t *file_same(const char *path1, const char *path2, bool *same) {
    TRM_ASSERT(path1 != nullptr, "First file is NULL.");
    TRM_ASSERT(path2 != nullptr, "Second file is NULL.");
    TRM_ASSERT(same != nullptr, "p_same is NULL.");
    struct stat status[2];
    const char *paths[2] = {path1, path2};
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        if (!dirread_stat(paths[i], true, &status[i])) {
            int err = errno;
            if (err == 0) {
                return nullptr;
            }
            errstack_t *error = es_create(trm_errno_to_code(err), "Internal reference #2C29BADE.");
            es_push(error, "Error processing status of \"%s\": %s", paths[i], trm_strerror(err));
            return error;
        }
    }
    *same = status[0].st_dev == status[1].st_dev && status[0].st_ino == status[1].st_ino;
    return nullptr;
}

errstack_t *file_print_status(const char *path, log_t *, os_t *stream) {
    TRM_ASSERT(path != nullptr, "File name must not be NULL.");
    struct stat s;
    // Describes a link itself and not its target. The status is read before anything is printed,
    // so a failure leaves the stream untouched.
    if (!file_stat_raw(path, false, &s)) {
        errstack_t *error = es_create_errno("Error calling stat() on file \"%s\".", path);
        es_push(error, "Error printing status for \"%s\".", path);
        return error;
    }
    os_printf(stream, "File \"%s\":\n", path);
    os_printf(stream, "  st_dev:   %lxh/%ldd\n", static_cast<unsigned long>(s.st_dev), static_cast<long>(s.st_dev));
    os_printf(stream, "  st_ino:   %ld\n", static_cast<long>(s.st_ino));
    os_printf(stream, "  st_mode:  %lo\n", static_cast<unsigned long>(s.st_mode));
    os_printf(stream, "  st_nlink: %ld\n", static_cast<long>(s.st_nlink));
    os_printf(stream, "  st_uid:   %ld\n", static_cast<long>(s.st_uid));
    os_printf(stream, "  st_gid:   %ld\n", static_cast<long>(s.st_gid));
    os_printf(stream, "  st_rdev:  %ld\n", static_cast<long>(s.st_rdev));
    os_printf(stream, "  st_size:  %ld\n", static_cast<long>(s.st_size));
    os_printf(stream, "  st_atime: %ld\n", static_cast<long>(s.st_atime));
    os_printf(stream, "  st_mtime: %ld\n", static_cast<long>(s.st_mtime));
    os_printf(stream, "  st_ctime: %ld\n", static_cast<long>(s.st_ctime));
    return nullptr;
}

// A plain yes or no: a missing path, a path that is not a directory and a refused permission all
// give false. Use file_directory_exists where absence must be told from other failures.
bool directory_is_openable(const char *path) {
    DIR *stream = open_directory(path);
    if (stream == nullptr) {
        return false;
    }
    closedir(stream);
    return true;
}

errstack_t *file_directory_exists(const char *path, uint8_t *flag) {
    DIR *stream = open_directory(path);
    if (stream != nullptr) {
        TRM_ASSERT(closedir(stream) == 0, "closedir failed.");
        *flag = 1;
        return nullptr;
    }
    // Only "not found" counts as a clear no. For other failures the presence is unknown, so an
    // error is returned and *flag keeps its old value.
    if (trm_errno_to_code(errno) == TRM_ERROR_NOT_FOUND) {
        *flag = 0;
        return nullptr;
    }
    return es_create_errno("Error identifying presence of \"%s\".", path);
}

bool file_has_compressed_extension(const rope_t *name) {
    TRM_ASSERT(!rope_is_empty(name), "filename.");
    return ms_is_file_compressed(name);
}

// ---------------------------------------------------------------------------------------
// Creation and deletion

errstack_t *file_create_typed(const char *path, uint64_t length, int type) {
    // The type is a requirement on the caller and is asserted, while a NUL in the name can come
    // from data and is returned as an error.
    TRM_ASSERT(ft_k(type), "ft_k.");
    if (memchr(path, 0, length) != nullptr) {
        return es_create(-1, "File name contains a NUL (0) byte.");
    }
    PathText text(path, length);
    switch (type) {
    case FT_DIRECTORY:
        // An existing directory makes this fail, unlike the file case below. file_make_directories
        // therefore tests for each level before creating it. The process umask narrows the mode.
        if (mkdir_retry(text.c_str(), 0777) != 0) {
            return es_create_errno("Error creating directory \"%s\".", text.c_str());
        }
        return nullptr;
    case FT_FILE: {
        // O_CREAT without O_EXCL or O_TRUNC: a file that already exists is accepted and keeps its
        // contents. The descriptor serves only to create the name and is closed at once.
        int fd = open_retry(text.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) {
            return errno != 0 ? es_create(-1, "Could not create file. Error was \"%s\".", trm_strerror(errno))
                              : es_create(-1, "Unspecified error creating file.");
        }
        if (close_fd(fd) != 0) {
            return errno != 0 ? es_create(-1, "Could not close created file. Error was \"%s\".", trm_strerror(errno))
                              : es_create(-1, "Unspecified error closing created file.");
        }
        return nullptr;
    }
    case FT_SYMBOLIC_LINK:
        return es_create(-1, "The creation of symbolic links is not yet supported.");
    case FT_VOLATILE_FILE:
        return es_create(-1, "The creation of volatile files is not supported.");
    case FT_SOCKET:
        return es_create(-1, "The creation of sockets is not supported.");
    default:
        TRM_FAIL("ft_k (case).");
        return nullptr;
    }
}

errstack_t *file_delete_typed(const char *path, uint64_t length, int type) {
    // Callers such as directory_copy pass directory paths with a closing '/'. "dir//" with length
    // 5 becomes "dir" with length 3; only the local length changes, not the caller's text.
    while (length > 0 && path[length - 1] == '/') {
        --length;
    }
    TRM_ASSERT(ft_k(type), "ft_k.");
    if (memchr(path, 0, length) != nullptr) {
        return es_create(-1, "File name contains a NUL (0) byte.");
    }
    PathText text(path, length);
    // The caller's `type` decides the route and is not checked against the disk. FT_DIRECTORY
    // removes the whole tree below the path; other types remove one name.
    if (type == FT_DIRECTORY) {
        return delete_directory(text.c_str());
    }
    const int result = trm_retry_eintr([&] { return remove(text.c_str()); });
    return result == 0 ? nullptr : es_create_errno("Error deleting file \"%s\".", text.c_str());
}

errstack_t *file_make_directories(const rope_t *path) {
    RopePtr absolute(pathname_make_absolute(rope_get_data(path)));
    const char *text = rope_get_data(absolute.get());
    const uint64_t length = rope_get_length(absolute.get());
    const char *reason = dirpath_check_directory(text, length);
    if (reason != nullptr) {
        return es_create(-1, "Invalid directory path \"%s\". %s", text, reason);
    }
    uint8_t exists = 0;
    // Shortcut for the common case in which the full path is already there, which avoids probing
    // every level.
    errstack_t *error = file_directory_exists(text, &exists);
    if (error == nullptr && exists != 0) {
        return nullptr;
    }
    if (error != nullptr) {
        es_destroy(error);   // the level-by-level tests below report it
    }
    uint64_t slashes = 0;
    for (uint64_t i = 0; i < length; ++i) {
        slashes += text[i] == '/' ? 1 : 0;
    }
    // An absolute directory path with at least one level below the root has two slashes or more,
    // as in "/a/"; a bare "/" has one and leaves nothing for the loop to create.
    if (slashes < 2) {
        return es_create(-1, "Missing root directory \"%s\".", text);
    }
    rope_t prefix;
    rope_init_string(&prefix, nullptr);
    // Starts at 1 to pass over the root's own slash. For "/a/b/" the slashes at 2 and 5 are not
    // both hit: those at 2 and 4 are, giving the prefixes "/a/" and then "/a/b/", so a parent
    // always exists before its child is made.
    for (uint64_t end = 1; end < length; ++end) {
        if (text[end] != '/') {
            continue;
        }
        rope_set_bytes(&prefix, text, end + 1);
        error = file_directory_exists(rope_get_data(&prefix), &exists);
        if (error != nullptr) {
            es_push(error, "Unable to create directory \"%s\".", rope_get_data(&prefix));
            break;
        }
        if (exists == 0) {
            error = file_create_typed(rope_get_data(&prefix), rope_get_length(&prefix), FT_DIRECTORY);
            // Stops at the first level that fails. Levels created before it stay in place.
            if (error != nullptr) {
                break;
            }
        }
    }
    rope_fini(&prefix);
    return error;
}

errstack_t *file_make_symlink(const char *target, const char *link_path) {
    // The target text is stored as given and need not exist, and a relative target is resolved
    // from the link's own directory. An existing link_path is an error, not replaced.
    if (symlink(target, link_path) != 0) {
        return es_create_errno("Error creating symbolic link from \"%s\" to \"%s\".", target, link_path);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Copying

errstack_t *file_copy(const char *source, uint64_t source_length, const char *destination,
                      uint64_t destination_length) {
    if (memchr(source, 0, source_length) != nullptr) {
        return es_create(-1, "Source filename contains a nul.");
    }
    if (memchr(destination, 0, destination_length) != nullptr) {
        return es_create(-1, "Destination filename contains a nul.");
    }
    PathText from(source, source_length);
    PathText to(destination, destination_length);
    // The source is opened first, so a source that cannot be read leaves the destination neither
    // created nor truncated.
    int in = open_retry(from.c_str(), O_RDONLY, 0);
    if (in < 0) {
        return es_create_errno("Error opening file \"%s\".", from.c_str());
    }
    // Replaces the contents of an existing file. A new one gets 0666 narrowed by the umask; the
    // source's permissions and times are not carried over.
    int out = open_retry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        errstack_t *error = es_create_errno("Error opening file \"%s\".", to.c_str());
        close_fd(in);
        return error;
    }
    std::unique_ptr<char, trm_mem_deleter> buffer(static_cast<char *>(trm_mem_alloc(kCopyChunk)));
    errstack_t *error = nullptr;
    for (;;) {
        const ssize_t got = trm_retry_eintr([&] { return read(in, buffer.get(), kCopyChunk); });
        if (got < 0) {
            // Leaves the loop and does not return, so that both descriptors are still closed
            // below. The bytes copied so far remain in the destination.
            error = es_create_errno("Error reading copy source file \"%s\".", from.c_str());
            break;
        }
        if (got == 0) {
            break;
        }
        int64_t written = write_all(out, buffer.get(), static_cast<uint64_t>(got));
        if (written != got) {
            // A short write without an errno would give es_create_errno no cause to report, so it
            // is recorded as an I/O error.
            if (written >= 0 && errno == 0) {
                errno = EIO;
            }
            error = es_create_errno("Error writing copy destination file \"%s\".", to.c_str());
            break;
        }
    }
    TRM_ASSERT(close_fd(in) == 0, "Failed to close source. (errno=%d)", errno);
    // Some file systems report a failed write only at the close: that is a failed copy.
    if (close_fd(out) != 0 && error == nullptr) {
        error = es_create_errno("Error writing copy destination file \"%s\".", to.c_str());
    }
    return error;
}

errstack_t *directory_copy(const char *source, uint64_t source_length, const char *destination,
                           uint64_t destination_length) {
    // With the closing slashes gone, "/a/b/" and "/a/b" compare equal in the test for copying onto
    // itself. They are added back just before copy_tree, which needs them.
    while (source_length > 0 && source[source_length - 1] == '/') {
        --source_length;
    }
    while (destination_length > 0 && destination[destination_length - 1] == '/') {
        --destination_length;
    }
    rope_t from;
    rope_t to;
    rope_init_bytes(&from, source, source_length);
    rope_init_bytes(&to, destination, destination_length);
    errstack_t *error = nullptr;
    uint8_t exists = 0;
    // The tests form a chain that stops at the first failure: the texts must differ, the source
    // must exist, the destination must not. A probe that itself fails also ends the chain with its
    // own error. The first test compares text only and does not resolve links.
    if (rope_equal(&from, &to, true)) {
        error = es_create(-1, "Can't copy %s to itself", rope_get_data(&from));
    } else if ((error = file_directory_exists(rope_get_data(&from), &exists)) == nullptr && exists == 0) {
        error = es_create(TRM_ERROR_NOT_FOUND, "Source path %s does not exist.", rope_get_data(&from));
    } else if (error == nullptr && (error = file_directory_exists(rope_get_data(&to), &exists)) == nullptr &&
               exists != 0) {
        error = es_create(TRM_ERROR_EXISTS, "Destination path %s already exists.", rope_get_data(&to));
    }
    if (error == nullptr) {
        rope_append_char(&from, '/');
        rope_append_char(&to, '/');
        error = copy_tree(&from, &to);
        if (error != nullptr) {
            // The destination was found absent above, so what is there now is taken to be this
            // copy's partial work and is removed as a whole.
            if (errstack_t *undo = file_delete_typed(rope_get_data(&to), rope_get_length(&to), FT_DIRECTORY)) {
                es_destroy(undo);   // the copy's error is the one to report
            }
        }
    }
    rope_fini(&to);
    rope_fini(&from);
    return error;
}

// ---------------------------------------------------------------------------------------
// Tree measurement

errstack_t *directory_tree_size(dirpath_t *dirpath, log_t *log, uint64_t *bytes) {
    // Follows links, so linked files count with the size of their target and linked directories
    // are entered. Sums lengths in bytes, not disk blocks, and adds nothing for the directories
    // themselves.
    tree_walk walk{dirpath, log, true, {}};
    uint64_t total = 0;
    errstack_t *error = walk_tree(walk, [&](const rope_t *entry, int type, bool *enter) -> errstack_t * {
        if (type == FT_DIRECTORY) {
            *enter = true;
            return nullptr;
        }
        if (type != FT_FILE) {
            filemisc_note(log, LOG_LEVEL_ERROR, "File type not dealt with.");
            return nullptr;
        }
        uint64_t size = 0;
        errstack_t *failed = file_get_size(rope_get_data(entry), rope_get_length(entry), true, &size);
        total += size;
        return failed;
    });
    *bytes = total;
    return error;
}

errstack_t *directory_tree_usage(dirpath_t *dirpath, log_t *log, uint64_t *bytes) {
    // Does not follow links: each is noted in the log and adds nothing, so data outside the tree
    // is not counted.
    tree_walk walk{dirpath, log, false, {}};
    uint64_t total = 0;
    errstack_t *error = walk_tree(walk, [&](const rope_t *entry, int type, bool *enter) -> errstack_t * {
        if (type == FT_SYMBOLIC_LINK) {
            filemisc_note(log, LOG_LEVEL_WARNING, "Ignoring symbolic link.");
            return nullptr;
        }
        if (type != FT_FILE && type != FT_DIRECTORY) {
            filemisc_note(log, LOG_LEVEL_ERROR, "File type not dealt with.");
            return nullptr;
        }
        struct stat status;
        errstack_t *failed = file_stat(rope_get_data(entry), rope_get_length(entry), false, &status);
        if (failed == nullptr) {
            if (type == FT_FILE) {
                total += static_cast<uint64_t>(status.st_size);
            } else {
                // Directories count by allocated space, in units of 512 bytes, while files above
                // count by length. A subdirectory with 8 blocks holding one 100-byte file adds
                // 4096 + 100 = 4196.
                total += static_cast<uint64_t>(status.st_blocks) * 512;
                *enter = true;
            }
        }
        return failed;
    });
    *bytes = total;
    return error;
}

errstack_t *directory_usage(dirpath_t *dirpath, log_t *log, uint64_t *bytes) {
    rope_t top;
    rope_init_string(&top, nullptr);
    dirpath_get_full(dirpath, &top);
    struct stat status;
    // directory_tree_usage counts what lies below the starting directory but not that directory's
    // own blocks, so they are read here and added. If this status fails, *bytes is not written.
    errstack_t *error = file_stat(rope_get_data(&top), rope_get_length(&top), false, &status);
    rope_fini(&top);
    uint64_t below = 0;
    if (error == nullptr) {
        error = directory_tree_usage(dirpath, log, &below);
        *bytes = static_cast<uint64_t>(status.st_blocks) * 512 + below;
    }
    return error;
}


// Shortens the rope in place: "a//" becomes "a", and a rope of slashes alone, such as "/", becomes
// empty.
void rope_strip_trailing_slashes(rope_t *rope) {
    uint64_t length = rope_get_length(rope);
    while (length > 0 && rope_get_byte(rope, length - 1) == '/') {
        --length;
    }
    rope_truncate(rope, length);
}

// `root` must already end in '/', since nothing is put between it and the first name. Root "/r/",
// levels "a" and "b" and name "f" give "/r/a/b/f". The old contents of `path` are replaced.
void tree_path_build(const rope_t *root, const dirpath_t *dirpath, const char *name, rope_t *path) {
    rope_set_rope(path, root);
    // Levels are numbered from 1 up to and including the depth; at depth 0 the result is the root
    // followed by the name.
    for (uint64_t n = 1; n <= dirpath_get_depth(dirpath); ++n) {
        const char *text;
        uint64_t length;
        dirpath_get_name(dirpath, n, &text, &length);
        rope_append_bytes(path, text, length);
        rope_append_char(path, '/');
    }
    // A null name asks for the directory itself, and the result then keeps its closing '/', as in
    // "/r/a/b/".
    if (name != nullptr) {
        rope_append_string(path, name);
    }
}
