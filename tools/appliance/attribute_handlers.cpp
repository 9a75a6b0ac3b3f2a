// tools/appliance/attribute_handlers.cpp: attributes of names in the share and of open
// files - stat, set attributes, truncate, fsync, symbolic links and file-system figures.
//
// A target is an open file's handle or a name in the share. ShareTree::resolve refuses a
// link above the last component, and every call here acts on the last component itself
// (lstat, AT_SYMLINK_NOFOLLOW, O_NOFOLLOW), so a link a client made never leads out of the
// share. Owner ids of a new link are not applied, as for directories and files.
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "inc/db2/db2_marker.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/mi_service.h"
#include "tools/appliance/share_tree.h"

namespace appliance {

namespace {

int32_t failed() { return ShareTree::status_of_errno(errno); }

int32_t target_path(MiService::Call &call, const mi_file_target &target, std::string &host_path) {
    if (target.is_handle) return call.files().path_of(target.u.handle, host_path);
    return call.tree().resolve(target.u.path, host_path);
}

// A stat of a marker by name is how a writer whose connection ended names itself on the one that
// replaced it (inc/db2/db2_write_protocol.h): the file store takes the connection for the
// marker's writer, or answers that the writer's writes were finished without it.
void stat_target(MiService::Call &call, mi_stat_req &req, mi_stat_rsp &rsp) {
    std::string path;
    if ((rsp.status = target_path(call, req.target, path)) != 0) return;
    if (!req.target.is_handle && db2::is_marker_name(path.substr(path.rfind('/') + 1)) &&
        (rsp.status = call.files().claim(path, call.connection.number)) != 0)
        return;
    bool ok = false;
    rsp.attr = ShareTree::attributes_of(path, ok);
    if (!ok) rsp.status = failed();
}

// Mode, then owner, then times, each only when its flag is set. A time's value travels
// as the client sent it: UTIME_NOW in the nanoseconds means this machine's clock.
void set_attributes(MiService::Call &call, mi_set_attr_req &req, mi_status_rsp &rsp) {
    call.service.appliance().record_set_attr(req);
    std::string path;
    if ((rsp.status = target_path(call, req.target, path)) != 0) return;
    const char *name = path.c_str();
    if (req.set_mode && ::fchmodat(AT_FDCWD, name, req.mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
        rsp.status = failed();
        return;
    }
    if ((req.set_uid || req.set_gid) &&
        ::fchownat(AT_FDCWD, name, req.set_uid ? req.uid : static_cast<uid_t>(-1),
                   req.set_gid ? req.gid : static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
        rsp.status = failed();
        return;
    }
    if (req.set_atime || req.set_mtime) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (req.set_atime) times[0] = {static_cast<time_t>(req.atime.seconds), static_cast<long>(req.atime.nanoseconds)};
        if (req.set_mtime) times[1] = {static_cast<time_t>(req.mtime.seconds), static_cast<long>(req.mtime.nanoseconds)};
        if (::utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW) != 0) rsp.status = failed();
    }
}

// The file's extents beyond the new length go with it.
void truncate_target(MiService::Call &call, mi_truncate_req &req, mi_status_rsp &rsp) {
    std::string path;
    if ((rsp.status = target_path(call, req.target, path)) != 0) return;
    rsp.status = call.files().truncate(path, req.length, call.connection.number);
}

// The file's map and name are on disk once answered; its length and attributes are once the
// share's file is synced.
void fsync_handle(MiService::Call &call, mi_fsync_req &req, mi_status_rsp &rsp) {
    rsp.status = call.files().sync(req.handle);
}

void make_symlink(MiService::Call &call, mi_symlink_req &req, mi_status_rsp &rsp) {
    std::string path;
    if ((rsp.status = call.tree().resolve(req.path, path)) != 0) return;
    if (::symlink(req.content ? req.content : "", path.c_str()) != 0) rsp.status = failed();
}

void read_symlink(MiService::Call &call, mi_path_req &req, mi_readlink_rsp &rsp) {
    std::string path;
    rsp.content = call.keep("");
    if ((rsp.status = call.tree().resolve(req.path, path)) != 0) return;
    char content[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), content, sizeof content);
    if (length < 0) {
        rsp.status = failed();
        return;
    }
    rsp.content = call.keep(std::string(content, static_cast<size_t>(length)));
}

void statfs_path(MiService::Call &call, mi_path_req &req, mi_statfs_rsp &rsp) {
    std::string path;
    if ((rsp.status = call.tree().resolve(req.path, path)) != 0) return;
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        rsp.status = failed();
        return;
    }
    struct statvfs figures {};
    const int rc = ::fstatvfs(fd, &figures);
    const int error = errno;
    ::close(fd);
    if (rc != 0) {
        rsp.status = ShareTree::status_of_errno(error);
        return;
    }
    rsp.bsize = figures.f_bsize;
    rsp.frsize = figures.f_frsize;
    rsp.blocks = figures.f_blocks;
    rsp.bfree = figures.f_bfree;
    rsp.bavail = figures.f_bavail;
    rsp.files = figures.f_files;
    rsp.ffree = figures.f_ffree;
    rsp.favail = figures.f_favail;
    rsp.fsid = figures.f_fsid;
    rsp.flag = figures.f_flag;
    rsp.namemax = figures.f_namemax;
}

}  // namespace

void register_attribute_handlers(MiService &service) {
    service.on(MI_STAT, stat_target);
    service.on(MI_SET_ATTR, set_attributes);
    service.on(MI_TRUNCATE, truncate_target);
    service.on(MI_FSYNC, fsync_handle);
    service.on(MI_SYMLINK, make_symlink);
    service.on(MI_READLINK, read_symlink);
    service.on(MI_STATFS, statfs_path);
}

}  // namespace appliance
