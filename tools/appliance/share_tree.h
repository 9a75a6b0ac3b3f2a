// tools/appliance/share_tree.h: the storage unit's tree as the management service sees
// it - "generic:/<share>/<path>" names resolved below <dir>/shares/<share>/, and the
// directories clients have open, each a snapshot of its entries taken at open time so
// that offsets stay stable while the client reads.
//
// A name is refused when it names another share (MI_STS_EINVALID_STORAGE) or tries to
// leave the tree ("..", or a symbolic link in a component above the last: MI_STS_EINVAL);
// empty and "." components are ignored, so the doubled slash the client sends after the
// share is harmless. Handlers never follow a link in the last component either, so links
// that clients make in the share never lead out of it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "inc/common/mi_xdr.h"

namespace appliance {

class ShareTree {
public:
    struct Entry {
        std::string name;
        mi_stat attributes;
    };

    ShareTree(std::string root, std::string share);

    // 0 and the host path, or an MI status.
    int32_t resolve(const char *name, std::string &host_path) const;
    // True for the share's own directory, which clients may not remove.
    bool is_root(const std::string &host_path) const { return host_path == root_; }

    // Snapshot of a directory: "." and "..", then its entries in name order. 0 and a new
    // non-zero handle, or a status.
    int32_t open_directory(const std::string &host_path, uint64_t &handle);
    // Up to `count` entries from `offset`: status 0 with the entries and the offset after
    // them (0 when none follow); 6 when `offset` lies beyond the end; MI_STS_EINVAL for an
    // unknown handle.
    int32_t read_directory(uint64_t handle, uint64_t offset, uint32_t count,
                           std::vector<Entry> &entries, uint64_t &next);
    int32_t close_directory(uint64_t handle);
    size_t open_directories() const;

    // The MI status of a failed file-system call's errno: EEXIST and ENOENT by their MI
    // statuses, any other errno number as itself.
    static int32_t status_of_errno(int error);
    // Makes the names made or removed in `directory` durable (fsync of the directory): a name
    // is answered for only once its directory is synced. 0 or a status.
    static int32_t sync_directory(const std::string &directory);
    // The same for the directory that holds `path`.
    static int32_t sync_parent(const std::string &path);
    static mi_stat attributes_of(const std::string &host_path, bool &ok);

private:
    std::string root_;
    std::string share_;
    mutable std::mutex mutex_;
    uint64_t next_handle_ = 0x1000;
    std::map<uint64_t, std::vector<Entry>> open_;
};

}  // namespace appliance
