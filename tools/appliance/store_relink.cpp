// tools/appliance/store_relink.cpp: relinking the blocklet index after an unclean stop. The
// index saves its entries at a flush or a clean close; what was stored after that is matched
// again only once every cluster's links are back in the index, which the verify's index step
// (the index, then the cluster header links) does under a shared lock beside the clients.
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/server.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/share_tree.h"
#include "tools/appliance/state_names.h"
#include "tools/appliance/store_service.h"

namespace appliance {

namespace {

// The share of the time the relink works; it rests for the rest, so that backups beside it
// lose only part of their speed: they run about a sixth slower, as measured on a loaded machine.
constexpr uint32_t kRelinkPacePercent = 25;

// The marker's name and its removal are durable before the call returns: a relink must stay
// due after a power cut until it has completed.
bool relink_mark(const std::string &directory) {
    const std::string marker = directory + "/" + kRelinkMarkerName;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return ShareTree::sync_directory(directory) == 0;
}

bool relink_marked(const std::string &directory) {
    return ::access((directory + "/" + kRelinkMarkerName).c_str(), F_OK) == 0;
}

bool relink_unmark(const std::string &directory) {
    if (::unlink((directory + "/" + kRelinkMarkerName).c_str()) != 0 && errno != ENOENT) return false;
    return ShareTree::sync_directory(directory) == 0;
}

}  // namespace

log_t *StoreService::server_log() {
    std::lock_guard<std::mutex> guard(mutex_);
    return master_ != nullptr ? static_cast<dun_server_t *>(master_->user_data)->log : nullptr;
}

void StoreService::mark_relink_due() {
    if (!relink_mark(directory_)) appliance_.log("cannot mark the blocklet index relink as due in %s\n", directory_.c_str());
}

void StoreService::relink_start_if_due() {
    if (!relink_marked(directory_)) return;
    relink_.start([this](PoolTask &task) { relink_run(task); });
}

void StoreService::relink_run(PoolTask &task) {
    appliance_.log("relinking the blocklet index after an unclean stop\n");
    std::chrono::steady_clock::time_point began;   // of the verify that ran to its end
    // While another verify holds the pool (the recovery verify first), it waits its turn.
    errstack_t *error = task.until_admitted([&] {
        began = std::chrono::steady_clock::now();
        log_t *log = server_log();
        uint32_t status = DUN_VERIFY_STATUS_OK;
        // Its cancellation checks rest for the pace; the time spent waiting here is no work.
        dun_progress_pace_thread(kRelinkPacePercent);
        return with_pool_session([&](dun_session_handle_t *session) {
            return dun_handle_verify(session, log, DUN_VERIFY_INDEX_BLOCKLET_REFERENCES, false, nullptr, &status);
        });
    });
    if (error == nullptr && !task.stopped()) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!relink_unmark(directory_)) appliance_.log("cannot remove %s/%s\n", directory_.c_str(), kRelinkMarkerName);
        appliance_.log("the blocklet index is relinked (%.1f s)\n", seconds);
    } else if (error != nullptr) {
        appliance_.log("the blocklet index relink stopped, due again at the next open: %s\n",
                       es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
    }
}

}  // namespace appliance
