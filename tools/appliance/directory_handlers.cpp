// tools/appliance/directory_handlers.cpp: directories and names in the share - make,
// remove, list (open, read in batches, close) and unlink.
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tools/appliance/mi_service.h"
#include "tools/appliance/share_tree.h"
#include "tools/appliance/store_references.h"

namespace appliance {

namespace {

// At most this many entries per reply: ten entries with the longest names still encode
// into one 4096-byte body.
constexpr uint32_t kMaxEntries = 10;

// Runs a file-system call that makes or removes the resolved name; the reply status. The
// answer waits until the name's directory is synced, so a crash after it keeps the change.
template <typename Operation>
int32_t on_name(MiService::Call &call, const char *name, Operation operation) {
    std::string host_path;
    if (int32_t status = call.tree().resolve(name, host_path)) return status;
    if (operation(host_path.c_str()) != 0) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_parent(host_path);
}

// Directories are made private to the appliance whatever mode the client asks for: the
// client's 0600 would leave them without search permission.
void make_directory(MiService::Call &call, mi_mkdir_req &req, mi_status_rsp &rsp) {
    rsp.status = on_name(call, req.path, [](const char *path) { return ::mkdir(path, 0700); });
}

void remove_directory(MiService::Call &call, mi_path_req &req, mi_status_rsp &rsp) {
    const ShareTree &share = call.tree();
    rsp.status = on_name(call, req.path, [&share](const char *path) {
        if (share.is_root(path)) {
            errno = EPERM;
            return -1;
        }
        return ::rmdir(path);
    });
}

// The name goes first, then the references its file's holds stand for (FileStore::remove): a
// crash in between leaves no file whose data is gone, and the next start gives back what is
// left. The file's extents go with it. From the writer of a file written again, before its
// commit, it is the writer's abort, which puts the first copy back.
void unlink_name(MiService::Call &call, mi_path_req &req, mi_status_rsp &rsp) {
    std::string host_path;
    rsp.status = call.tree().resolve(req.path, host_path);
    if (rsp.status != 0) return;
    rsp.status = call.files().remove(host_path, reference_giver(call.service.appliance()), call.connection.number);
}

void open_directory(MiService::Call &call, mi_path_req &req, mi_opendir_rsp &rsp) {
    std::string host_path;
    rsp.status = call.tree().resolve(req.path, host_path);
    if (rsp.status == 0) rsp.status = call.tree().open_directory(host_path, rsp.handle);
}

void read_directory(MiService::Call &call, mi_readdir_req &req, mi_readdir_rsp &rsp) {
    std::vector<ShareTree::Entry> entries;
    uint32_t count = req.count < kMaxEntries ? req.count : kMaxEntries;
    rsp.status = call.tree().read_directory(req.handle, req.offset, count, entries, rsp.next);
    if (rsp.status != 0 || entries.empty()) return;
    mi_dirent *out = call.keep_array<mi_dirent>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        out[i].name = call.keep(entries[i].name);
        out[i].attr = entries[i].attributes;
    }
    rsp.entries.len = static_cast<u_int>(entries.size());
    rsp.entries.val = out;
}

void close_directory(MiService::Call &call, mi_handle_req &req, mi_status_rsp &rsp) {
    rsp.status = call.tree().close_directory(req.handle);
}

}  // namespace

void register_directory_handlers(MiService &service) {
    service.on(MI_MKDIR, make_directory);
    service.on(MI_RMDIR, remove_directory);
    service.on(MI_UNLINK, unlink_name);
    service.on(MI_OPENDIR, open_directory);
    service.on(MI_READDIR, read_directory);
    service.on(MI_CLOSEDIR, close_directory);
}

}  // namespace appliance
