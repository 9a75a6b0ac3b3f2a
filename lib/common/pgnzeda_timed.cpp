// lib/common/pgnzeda_timed.cpp: the error line of a failed store call, the mapping of
// store statuses to MI statuses, and the timing of store calls with the administrative
// alert a slow one raises.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/pgnzeda.h"

#include <ctime>

#include <unistd.h>

#include "inc/common/mi_request.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgnconfig.h"

// Turns the outcome of a store call into what the rest of the program uses: a log line or an MI
// status for a failure, a running total and perhaps an alert for a duration. log_zeda_error
// consults zeda_status_to_mi to recognise a lack of space, so changing that mapping can change the
// log text too. pgnzeda_after_timed_call receives a duration already measured; the alert flag and
// count it uses live in the image handle and so carry over between slow calls.
void log_zeda_error(const source_location &where, zeda2_error_t status, const char *error_text,
                    const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // A message longer than 1023 characters is cut, still terminated.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The store's out-of-space statuses, whether the MI status they map to says so or not.
    const bool no_space = status == ZEDA2_STATUS_ZEDA_NO_SPACE || status == ZEDA2_STATUS_ZEDA_NO_SPACE_1 ||
                          zeda_status_to_mi(status) == MI_STS_ENOSPC;
    // The store server, or its virtual server, at its most connections: no room for this one.
    const bool no_room = status == ZEDA2_STATUS_NETWORK_BUSY || status == ZEDA2_STATUS_BUSY;
    LogPrintMessage(LOG_LEVEL_ERROR, where.file, where.line, LogGetCurrent(), nullptr,
                    "%s: 0x%X [%s]: %s\n%s%s", message, status, zeda2_error_to_string(status),
                    error_text ? error_text : "(null)", out_of_space_line(no_space), no_room_line(no_room));
}

// Several statuses share one result, so the mapping can't be reversed. The two NO_SPACE statuses
// have no case here and fall to the default, which is why log_zeda_error tests them by name.
int zeda_status_to_mi(zeda2_error_t status) {
    switch (status) {
    case ZEDA2_STATUS_SUCCESS: return MI_STS_EOK;
    case ZEDA2_STATUS_BAD_CREDENTIAL: return MI_STS_EAUTH;
    case ZEDA2_STATUS_NETWORK_BUSY:
    case ZEDA2_STATUS_BUSY: return MI_STS_ECONNECT;
    case ZEDA2_STATUS_BLOB_NOT_FOUND: return MI_STS_EFNOTFOUND;
    case ZEDA2_STATUS_OUT_OF_MEMORY: return MI_STS_EMALLOC;
    case ZEDA2_STATUS_CANCELLED: return MI_STS_EABORT;
    case ZEDA2_STATUS_API_NOT_INITIALIZED: return MI_STS_EINIT;
    case ZEDA2_STATUS_ZEDA_FULL:
    case ZEDA2_STATUS_OUT_OF_DISK_SPACE: return MI_STS_ENOSPC;
    case ZEDA2_STATUS_PROTOCOL_ERROR: return MI_STS_EPROTO;
    default: return MI_STS_EINTERNAL;
    }
}

// ---- Timed calls and administrative alerts -----------------------------------------------

const char *const zeda_call_names[ZC_COUNT] = {
    "zeda2_session_create",  "zeda2_session_start",   "zeda2_session_finish",   "zeda2_session_destroy",
    "zeda2_store_create",    "zeda2_store_start",     "zeda2_store_tag",        "zeda2_store_finish",
    "zeda2_store_destroy",   "zeda2_retrieve_create", "zeda2_retrieve_start",   "zeda2_retrieve_seek",
    "zeda2_retrieve_finish", "zeda2_retrieve_destroy", "zeda2_buffer_create",   "zeda2_buffer_attach_memory",
    "zeda2_retrieve_buffer", "zeda2_store_buffer",    "zeda2_buffer_destroy",   "zeda2_buffer_attach_tag",
    "zeda2_buffer_seek",     "zeda2_buffer_detach",   "zeda2_ascii_to_tag",     "zeda2_tag_to_ascii",
    "zeda2_store_get_link_statistics", "zeda2_store_get_operation_statistics",
};

// Only the difference between two readings means anything; setting the wall clock doesn't disturb
// it. 12 s and 500000000 ns give 12.5.
double pgnzeda_monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pgnzeda_after_timed_call(pgn::image_handle &ih, const char *name, const source_location &where,
                              zeda_api_profile_metric &metric, double seconds) {
    // Fast calls count too, so the totals are updated before the early return.
    metric.seconds += seconds;
    metric.calls += 1;
    const pgnconfig_settings settings = pgnconfig_get();
    const double limit = static_cast<double>(static_cast<uint32_t>(settings.admin_alert_time));
    // A call that takes exactly the limit is slow: with 30, 29.9 returns here and 30.0 goes on. A
    // limit of 0 makes every call slow.
    if (seconds < limit) return;
    const char *file = std::strrchr(where.file, '/');
    file = file ? file + 1 : where.file;
    char alert[1024] = {};
    std::snprintf(alert, sizeof alert, "%s:%d, %s(): %s", file, static_cast<int>(where.line), where.function, name);
    // The fraction is dropped: 30.9 is reported as 30.
    const uint32_t whole = static_cast<uint32_t>(seconds);
    if (ih.flags & pgn::image_handle::kFlagAdminAlerts) {
        mi_admin_alert_req request{};
        request.handle = ih.fh;
        request.pid = static_cast<uint64_t>(::getpid());
        request.elapsed_seconds = whole;
        request.text = alert;
        request.flags = MI_ADMIN_ALERT_FLAG;
        // Reaching the limit marks the request but doesn't stop it: with a limit of 3, counts 0 to
        // 2 go unmarked and the fourth request carries the flag.
        if (ih.admin_alert_count >= static_cast<uint32_t>(settings.admin_alert_limit))
            request.flags |= MI_ADMIN_ALERT_LIMIT_REACHED;
        mi_status_rsp reply{};
        int sent = miSendRequest(ih.mi_client, MI_ADMIN_ALERT, &request, &reply);
        if (sent != 0) {
            // The flag and count stay as they were, so the next slow call on this handle tries
            // again.
            PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_ADMIN_ALERT) send failed: %d\n", sent);
        } else if (reply.status == MI_STS_EADMINALERTDISABLED) {
            PGN_LOG(LOG_LEVEL_INFO, "OST admin alerts for ZEDA transport disabled on server\n");
            // Later slow calls on this handle then skip the request and only log.
            ih.flags &= ~pgn::image_handle::kFlagAdminAlerts;
        } else {
            // Any other reply counts towards the limit, whatever its status.
            ++ih.admin_alert_count;
        }
        mi_free_reply(MI_ADMIN_ALERT, &reply);
    }
    // Logged whether or not an alert was sent or accepted.
    PGN_LOG(LOG_LEVEL_WARNING, "%s is slow, took %u seconds\n", alert, whole);
}
