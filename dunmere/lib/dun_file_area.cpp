// The file area rule: a server-side file name stays inside its area.
#include "dunmere/lib/dun_file_area.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"

namespace {

// The real path of an existing object, or empty.
std::string file_area_real(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

// Whether `path` is `directory` or lies below it (both real paths).
bool file_area_inside(const std::string &directory, const std::string &path) {
    if (path == directory) return true;
    if (directory == "/") return !path.empty() && path[0] == '/';
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

bool file_area_has_parent_step(const std::string &path) {
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (path.compare(at, end - at, "..") == 0 && end - at == 2) return true;
        at = end + 1;
    }
    return false;
}

errstack_t *file_area_outside(const std::string &name) {
    return es_create(DUN_ERROR_BAD_VALUE, "The file \"%s\" is outside the FileWriteRoot directory.", name.c_str());
}

// Where a name of the file area lies: the area's real path, the real path of the name's
// parent directory (inside the area) and the last component ("" when the name ends at a
// directory). Only the parent is resolved; the last component is taken as it stands.
struct FileAreaPlace {
    std::string area;
    std::string parent;
    std::string leaf;
};

errstack_t *file_area_place(const rope_t *root, const std::string &name, bool append, FileAreaPlace &place) {
    if (root == nullptr || rope_get_length(root) == 0) return es_create(DUN_ERROR_FILE,
                                                                        "FileWriteRoot is not defined.");
    if (name.find('\0') != std::string::npos) return es_create(DUN_ERROR_BAD_VALUE, "The file name holds a NUL byte.");
    const std::string root_text(rope_get_data(root), rope_get_length(root));
    const std::string joined = append ? root_text + name : name;
    if (name.empty() || file_area_has_parent_step(joined)) return file_area_outside(name);
    place.area = file_area_real(root_text);
    if (place.area.empty()) return es_create(DUN_ERROR_FILE,
                                             "FileWriteRoot \"%s\" cannot be reached.", root_text.c_str());
    const size_t slash = joined.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : joined.substr(0, slash + 1);
    place.leaf = slash == std::string::npos ? joined : joined.substr(slash + 1);
    if (place.leaf == ".") place.leaf.clear();
    place.parent = file_area_real(parent);
    if (place.parent.empty() || !file_area_inside(place.area, place.parent)) return file_area_outside(name);
    return nullptr;
}

std::string file_area_join(const std::string &directory, const std::string &leaf) {
    if (leaf.empty()) return directory;
    return (directory == "/" ? std::string() : directory) + "/" + leaf;
}

// A descriptor of the place's parent, reached from the area one directory at a time without
// following a link: a directory swapped for a link after the check is refused, not followed.
int file_area_open_parent(const FileAreaPlace &place) {
    int directory = ::open(place.area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = place.area == "/" ? 1 : place.area.size() + 1;
    while (directory >= 0 && at < place.parent.size() + 1 && place.parent.size() > place.area.size()) {
        size_t end = place.parent.find('/', at);
        if (end == std::string::npos) end = place.parent.size();
        const std::string component = place.parent.substr(at, end - at);
        const int next = ::openat(directory, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(directory);
        directory = next;
        errno = error;
        at = end + 1;
    }
    return directory;
}

}  // namespace

errstack_t *dun_file_area_path(const rope_t *root, const std::string &name, bool append, std::string &path) {
    path.clear();
    FileAreaPlace place;
    if (errstack_t *error = file_area_place(root, name, append, place)) return error;
    path = file_area_join(place.parent, place.leaf);
    // An existing name must not be a link, nor the area itself.
    struct stat st;
    if (!place.leaf.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return file_area_outside(name);
    if (path == place.area) return file_area_outside(name);
    return nullptr;
}

errstack_t *dun_file_area_open(const rope_t *root, const std::string &name, bool append, uint32_t flags,
                               file_object_t **out, std::string *path) {
    *out = nullptr;
    FileAreaPlace place;
    if (errstack_t *error = file_area_place(root, name, append, place)) return error;
    const std::string full = file_area_join(place.parent, place.leaf);
    if (path != nullptr) *path = full;
    if (place.leaf.empty()) return es_create(DUN_ERROR_BAD_VALUE,
                                             "The name \"%s\" is a directory, not a file.", name.c_str());
    const int parent = file_area_open_parent(place);
    if (parent < 0) {
        const int failure = errno;
        errstack_t *error = file_area_outside(name);
        es_push(error, "The directory \"%s\" cannot be opened inside the FileWriteRoot directory: %s.",
                place.parent.c_str(), strerror(failure));
        return error;
    }
    file_object_t *file = nullptr;
    errstack_t *error = file_open_at(&file, parent, place.leaf.c_str(), full.c_str(), flags);
    struct stat leaf;
    if (error != nullptr && fstatat(parent, place.leaf.c_str(), &leaf, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(leaf.st_mode)) {
        es_destroy(error);
        error = file_area_outside(name);
        es_push(error, "\"%s\" is a symbolic link.", full.c_str());
    }
    // What was opened is what the parent names now: the same device and inode (a socket
    // connected to has an inode of its own; the name must still be a socket).
    if (error == nullptr) {
        struct stat opened;
        struct stat named;
        const bool checked = fstat(file_get_descriptor(file), &opened) == 0 &&
                             fstatat(parent, place.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
        const bool same = checked && (S_ISSOCK(opened.st_mode)
                                          ? S_ISSOCK(named.st_mode)
                                          : opened.st_dev == named.st_dev && opened.st_ino == named.st_ino);
        if (!same) {
            error = file_area_outside(name);
            es_push(error, "\"%s\" changed while it was opened.", full.c_str());
        }
    }
    ::close(parent);
    if (error != nullptr) {
        if (file != nullptr) {
            if (errstack_t *closed = file_close(file)) es_destroy(closed);
        }
        return error;
    }
    *out = file;
    return nullptr;
}
