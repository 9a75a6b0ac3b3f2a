// tools/appliance/file_handlers.cpp: open files and what the store glue tells the appliance
// about them - open and close, space, held tags, BLOB reports, extents and slow-call alerts.
#include <string>

#include "dunmere/lib/dun_disk_reserve.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/mi_service.h"
#include "tools/appliance/pool_room.h"
#include "tools/appliance/share_tree.h"
#include "tools/appliance/state_names.h"
#include "tools/appliance/store_service.h"
#include "tools/appliance/store_references.h"

namespace appliance {

namespace {

void open_file(MiService::Call &call, mi_open_file_v2_req &req, mi_open_file_v2_rsp &rsp) {
    std::string host_path;
    rsp.status = call.tree().resolve(req.path, host_path);
    if (rsp.status == 0)
        rsp.status = call.files().open(host_path, req.flags, req.mode, rsp.handle, call.connection.number);
    if (rsp.status == 0) rsp.flags = call.service.config().file_flags;
}

// The close of a rewritten file's last writer gives back the holds of the stream it replaced;
// a reader's gives back what waited for the copy it kept.
void close_file(MiService::Call &call, mi_file_op_req &req, mi_file_op_rsp &rsp) {
    rsp.status = call.files().close(req.handle, reference_giver(call.service.appliance()));
}

// Space is short when the disk cannot give back what the pool's reserve or the appliance's own
// lacks: a writer is refused then, before its store stream takes anything, and what a delete
// frees goes to the reserves first. A pool that holds nothing has nothing a delete or a
// compaction could give back: when no backup fits beside it, the writer is told that the disk is
// too small for the pool (the storage cannot hold a backup) rather than that it is full. A pool
// whose only holding is room a compaction gives back has its compaction run now. A fault on
// MI_CHECK_SPACE plays a full appliance too.
void check_space(MiService::Call &call, mi_file_op_req &req, mi_file_op_rsp &rsp) {
    rsp.status = call.files().check(req.handle);
    if (rsp.status != 0) return;
    ApplianceServices &appliance = call.service.appliance();
    const std::string &directory = appliance.directory();
    const std::string pool_admin = directory + "/" + kPoolDirectoryName + "/admin";
    const bool whole = dun_disk_reserve_leaves_room((directory + "/" + kApplianceDiskReserve).c_str(), 0) &&
                       dun_disk_reserve_leaves_room(pool_admin.c_str(), 0);
    if (whole && disk_room(directory, false).fits()) return;
    const StoreService::Holding holding =
        appliance.config().store ? appliance.store().holding() : StoreService::Holding::backups;
    if (holding == StoreService::Holding::nothing) {
        appliance.log("refused a space check: the disk is too small for the pool, which holds nothing: %s\n",
                      describe_disk_room(directory, disk_room(directory)).c_str());
        rsp.status = MI_STS_EINVALID_STORAGE;
        return;
    }
    if (holding == StoreService::Holding::compactable) appliance.store().compact_soon();
    if (!whole) rsp.status = MI_STS_ENOSPC;
}

void reserve_space(MiService::Call &call, mi_reserve_lsuspace_req &req, mi_status_rsp &rsp) {
    rsp.status = call.files().check(req.handle);
}

void hold_tag(MiService::Call &call, mi_zeda_tag_req &req, mi_status_rsp &rsp) {
    rsp.status = call.files().hold(req.handle, req.tag ? req.tag : "");
}

void drop_tag(MiService::Call &call, mi_zeda_tag_req &req, mi_status_rsp &rsp) {
    rsp.status = call.files().drop(req.handle, req.tag ? req.tag : "");
}

void blob_report(MiService::Call &call, mi_zeda_blob_report_req &req, mi_status_rsp &rsp) {
    rsp.status = call.files().report(req.handle, req.img_offset, req.tag ? req.tag : "", req.tag_offset, req.length);
}

void get_extent(MiService::Call &call, mi_zeda_get_extent_req &req, mi_zeda_get_extent_rsp &rsp) {
    std::string tag, problem, host_path;
    rsp.status = call.files().extent(req.handle, req.offset, tag, rsp.blob_offset, rsp.length, &problem);
    rsp.tag = call.keep(tag);
    if (!problem.empty() && call.files().path_of(req.handle, host_path) == 0) {
        ApplianceServices &appliance = call.service.appliance();
        appliance.log("cannot serve %s at offset %llu: %s\n", appliance.share_path(host_path).c_str(),
                      static_cast<unsigned long long>(req.offset), problem.c_str());
    }
}

void admin_alert(MiService::Call &call, mi_admin_alert_req &req, mi_status_rsp &rsp) {
    call.service.appliance().log("admin alert from pid %llu, file %llu: %s (%llu s, flags %llu)\n",
                                 static_cast<unsigned long long>(req.pid),
                                 static_cast<unsigned long long>(req.handle), req.text ? req.text : "",
                                 static_cast<unsigned long long>(req.elapsed_seconds),
                                 static_cast<unsigned long long>(req.flags));
    rsp.status = 0;
}

}  // namespace

void register_file_handlers(MiService &service) {
    service.on(MI_OPEN_FILE_V2, open_file);
    service.on(MI_CLOSE_FILE, close_file);
    service.on(MI_CHECK_SPACE, check_space);
    service.on(MI_RESERVE_LSUSPACE, reserve_space);
    service.on(MI_ZEDA_HOLD_TAG, hold_tag);
    service.on(MI_ZEDA_DROP_TAG, drop_tag);
    service.on(MI_ZEDA_BLOB_REPORT_V1, blob_report);
    service.on(MI_ZEDA_BLOB_REPORT_V2, blob_report);
    service.on(MI_ZEDA_BLOB_REPORT, blob_report);
    service.on(MI_ZEDA_GET_EXTENT, get_extent);
    service.on(MI_ADMIN_ALERT, admin_alert);
}

}  // namespace appliance
