// tools/appliance/share_tree.cpp: names and open directories of the share.
#include "tools/appliance/share_tree.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "inc/common/mi_error.h"

namespace appliance {

namespace {
constexpr int32_t kBeyondEnd = 6;
constexpr char kPrefix[] = "generic:/";
}  // namespace

ShareTree::ShareTree(std::string root, std::string share) : root_(std::move(root)), share_(std::move(share)) {}

// With share "vol" and root "/r", "generic:/vol//a/./b" leaves "vol//a/./b" after the prefix; the
// empty and "." components are skipped and the result is "/r/a/b". After a refusal `host_path` may
// hold a partial path, so callers must look at the status first.
int32_t ShareTree::resolve(const char *name, std::string &host_path) const {
    if (name == nullptr || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return MI_STS_EINVAL;
    std::string rest = name + sizeof kPrefix - 1;
    size_t slash = rest.find('/');
    // Without a slash `slash` is npos and substr takes the whole rest, so a bare share name
    // resolves to the root.
    std::string share = rest.substr(0, slash);
    if (share != share_) return MI_STS_EINVALID_STORAGE;
    host_path = root_;
    if (slash == std::string::npos) return 0;
    size_t at = slash + 1;
    // `at` may equal the size after a trailing slash: that yields one empty component, which is
    // skipped, and `at` then passes the end.
    while (at <= rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string component = rest.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") return MI_STS_EINVAL;
        // Every component so far stands above the one added now.
        struct stat st {};
        // The test looks at the path before the new component is added, so the last component is
        // never tested and may itself name a link. The root is exempt, and a parent that lstat
        // cannot find is not refused here.
        if (host_path != root_ && ::lstat(host_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return MI_STS_EINVAL;
        host_path += "/" + component;
    }
    return 0;
}

int32_t ShareTree::status_of_errno(int error) {
    if (error == EEXIST) return MI_STS_EEXIST;
    if (error == ENOENT) return MI_STS_ENOENT;
    if (error == EPERM) return MI_STS_EPERM;
    return error;
}

int32_t ShareTree::sync_directory(const std::string &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return status_of_errno(errno);
    const int synced = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return synced == 0 ? 0 : status_of_errno(error);
}

int32_t ShareTree::sync_parent(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the working directory.
    return sync_directory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

// Uses lstat, so a symbolic link is described itself, not its target. On failure `ok` is false and
// the attributes are all zero.
mi_stat ShareTree::attributes_of(const std::string &host_path, bool &ok) {
    struct stat st {};
    mi_stat out{};
    ok = ::lstat(host_path.c_str(), &st) == 0;
    if (!ok) return out;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.mode = st.st_mode;
    out.nlink = static_cast<uint32_t>(st.st_nlink);
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.rdev = st.st_rdev;
    out.size = static_cast<uint64_t>(st.st_size);
    out.atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
    out.mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out.ctime = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    out.blksize = static_cast<uint32_t>(st.st_blksize);
    out.blocks = static_cast<uint64_t>(st.st_blocks);
    return out;
}

int32_t ShareTree::open_directory(const std::string &host_path, uint64_t &handle) {
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return status_of_errno(errno);
    // Once fdopendir succeeds the stream owns `fd` and closedir closes it; only the failure branch
    // below closes it by hand.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return status_of_errno(error);
    }
    std::vector<Entry> entries;
    // These two take offsets 0 and 1 ahead of the sorted names, and stay in the list with zero
    // attributes even if lstat fails.
    for (const char *special : {".", ".."}) {
        bool ok = false;
        mi_stat attributes = attributes_of(host_path + "/" + special, ok);
        entries.push_back(Entry{special, attributes});
    }
    std::vector<Entry> named;
    for (;;) {
        // An entry that vanished before lstat leaves errno set: only readdir's own failure counts.
        errno = 0;
        struct dirent *d = ::readdir(dir.get());
        if (d == nullptr) break;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        bool ok = false;
        mi_stat attributes = attributes_of(host_path + "/" + d->d_name, ok);
        if (ok) named.push_back(Entry{d->d_name, attributes});
    }
    if (errno != 0) return status_of_errno(errno);
    // readdir promises no order; sorting by name makes the listing the same for the same set of
    // entries.
    std::sort(named.begin(), named.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    entries.insert(entries.end(), named.begin(), named.end());
    // Taken only now, so the slow file-system calls above do not hold up clients reading or
    // closing other directories.
    std::lock_guard<std::mutex> guard(mutex_);
    handle = next_handle_++;
    open_[handle] = std::move(entries);
    return 0;
}

int32_t ShareTree::read_directory(uint64_t handle, uint64_t offset, uint32_t count,
                                  std::vector<Entry> &entries, uint64_t &next) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return MI_STS_EINVAL;
    const std::vector<Entry> &all = it->second;
    // An offset equal to the size is accepted and yields no entries with `next` 0.
    if (offset > all.size()) return kBeyondEnd;
    // With 5 entries, offset 2 and count 2 give end 4 and `next` 4; the read from 4 then ends at 5
    // and `next` is 0.
    uint64_t end = std::min<uint64_t>(all.size(), offset + count);
    entries.assign(all.begin() + static_cast<ptrdiff_t>(offset), all.begin() + static_cast<ptrdiff_t>(end));
    next = end < all.size() ? end : 0;
    return 0;
}

int32_t ShareTree::close_directory(uint64_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Closing a handle twice gets MI_STS_EINVAL the second time, since the counter in
    // open_directory does not hand out an old number again.
    return open_.erase(handle) == 1 ? 0 : MI_STS_EINVAL;
}

size_t ShareTree::open_directories() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_.size();
}

}  // namespace appliance
