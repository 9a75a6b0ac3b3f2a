// tools/appliance/directory_handlers.cpp: directories and names in the share - make,
// remove, list (open, read in batches, close) and unlink.
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_handle_query.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "lib_trelmoor_c/errstack.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/store_service.h"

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

std::vector<uint8_t> tag_bytes(const std::string &tag) {
    std::vector<uint8_t> bytes(tag.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoul(tag.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

int32_t give_back_reference(Appliance &appliance, const std::string &tag) {
    if (tag.size() / 2 > DUN_BLOB_TAG_MAX_WIDTH) {
        appliance.log("hold of %s is no store tag; nothing is given back\n", tag.c_str());
        return 0;
    }
    const std::vector<uint8_t> bytes = tag_bytes(tag);
    dun_delete_request_t request{};
    dun_blob_tag_initialise(&request.tag, bytes.data(), bytes.size());
    request.amount = 1;
    request.wait = 1;
    errstack_t *error = appliance.store().with_pool_session([&request](dun_session_handle_t *session) {
        return dun_handle_delete_blob(session, nullptr, &request, nullptr);
    });
    if (error == nullptr) return 0;
    const int32_t code = es_get_code(error);
    appliance.log("giving back a reference of %s: %s\n", tag.c_str(), es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    // A tag already gone, or one of another width than the store's, has nothing to give back;
    // any other failure may pass, and the hold stays for the next start to give back.
    return code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_TAG_ARGUMENT ? 0 : MI_STS_ESERVER;
}

FileStore::GiveBack reference_giver(Appliance &appliance) {
    if (!appliance.config().store) return {};
    return [&appliance](const std::string &tag) { return give_back_reference(appliance, tag); };
}

int64_t count_references(Appliance &appliance, const std::string &tag) {
    if (tag.size() / 2 > DUN_BLOB_TAG_MAX_WIDTH) return 0;
    const std::vector<uint8_t> bytes = tag_bytes(tag);
    dun_query_blob_result_t result;
    dun_query_blob_result_init(&result);
    errstack_t *error = appliance.store().with_pool_session([&](dun_session_handle_t *session) {
        return dun_handle_query_blob(session, nullptr, bytes.data(), bytes.size(), &result);
    });
    if (error == nullptr) return static_cast<int64_t>(result.reference_count);
    const int32_t code = es_get_code(error);
    appliance.log("counting the references of %s: %s\n", tag.c_str(), es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    // A tag of another width than the store's names no BLOB of it.
    return code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_TAG_ARGUMENT ? 0 : -1;
}

namespace {

// The name goes first, then the references its file's holds stand for (FileStore::remove): a
// crash in between leaves no file whose data is gone, and the next start gives back what is
// left. The file's extents go with it.
void unlink_name(MiService::Call &call, mi_path_req &req, mi_status_rsp &rsp) {
    std::string host_path;
    rsp.status = call.tree().resolve(req.path, host_path);
    if (rsp.status != 0) return;
    rsp.status = call.files().remove(host_path, reference_giver(call.service.appliance()));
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
