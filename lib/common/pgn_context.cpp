// lib/common/pgn_context.cpp: the plug-in context.
#include "inc/common/pgn_context.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/pgnzeda.h"

namespace pgn {

namespace {

// Set when our own finalise failed: the API keeps objects it could not destroy and stays
// initialised for the rest of the process, which must not fail every later session.
std::atomic<bool> g_finalize_failed{false};
// Contexts holding the API now, under the guard mutex.
std::mutex g_guard_mutex;
int g_live_guards = 0;

}  // namespace

ZedaApiGuard::ZedaApiGuard() {
    // One context holds the API at a time: a second one is refused by the API's own
    // initialise, also while an earlier failed finalisation leaves it initialised.
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    if (g_finalize_failed.load() && g_live_guards == 0) {
        // The finalise is tried again first; when objects are still held the API is still
        // ours and initialised, and this session uses it as it is.
        const int finalized = pgnzeda_api_finalize_gp();
        if (finalized != 0 && finalized != MI_STS_EINIT) {
            PGN_LOG(LOG_LEVEL_WARNING, "ZEDA API still initialized after an earlier failed finalization; using it.\n");
            ++g_live_guards;
            return;
        }
        g_finalize_failed.store(false);
    }
    int result = pgnzeda_api_initialize_gp(Context::zeda_identity);
    if (result != 0) {
        char text[1024];
        std::snprintf(text, sizeof text, "Failed to initialize ZEDA API: %s\n", pgn_strerror(result));
        PGN_LOG(LOG_LEVEL_ERROR, "%s", text);
        throw std::runtime_error(text);
    }
    ++g_live_guards;
    PGN_LOG(LOG_LEVEL_INFO, "ZEDA API Initialized: %s.\n", zeda2_get_version_string());
}

ZedaApiGuard::~ZedaApiGuard() {
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    --g_live_guards;
    const int result = pgnzeda_api_finalize_gp();
    if (result != 0 && result != MI_STS_EINIT) g_finalize_failed.store(true);
    PGN_LOG(LOG_LEVEL_INFO, "ZEDA API Finalized.\n");
}

Context::Context(const std::string &host_, const std::string &share_, const std::string &user_,
                 const std::string &password_, bool tls_required_,
                 const std::string &tls_directory_, const std::string &client_description_)
    : host(host_),
      share(share_),
      user(user_),
      password(password_),
      tls_required(tls_required_),
      tls_directory(tls_directory_),
      client_description(client_description_) {
    // An exception here unwinds the members in reverse order; the guard goes last, so the
    // store API is finalised before the caller sees the failure.
    session = open_session();
    share_text = share.c_str();
    segment_size = default_segment_size;
}

// The session goes first (it shuts down when its last holder lets go), the store API last.
Context::~Context() {
    std::lock_guard<std::mutex> guard(mutex);
    session.reset();
}

std::shared_ptr<MISession> Context::open_session() const {
    return std::make_shared<MISession>(host, share, user, password, tls_required, tls_directory,
                                       client_description);
}

void Context::on_reconnect() { PGN_LOG(LOG_LEVEL_DEBUG, "Reconnecting without doing anything."); }

void Context::on_reconnected() {}

bool Context::may_resend() const { return true; }

int Context::uid() {
    PGN_LOG(LOG_LEVEL_DEBUG, "Returning uid as -1");
    return -1;
}

int Context::gid() {
    PGN_LOG(LOG_LEVEL_DEBUG, "Returning gid as -1");
    return -1;
}

bool Context::reconnect(const std::shared_ptr<MISession> &seen) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (session != seen) return true;   // replaced already by another user
        on_reconnect();
        std::shared_ptr<MISession> fresh;
        try {
            fresh = open_session();
        } catch (const std::runtime_error &) {
            return false;   // MISession logged why; the old session stays current
        }
        // Holders of the old session keep it open until they let go.
        session = std::move(fresh);
    }
    on_reconnected();
    return true;
}

std::shared_ptr<MISession> Context::current_session() {
    std::lock_guard<std::mutex> guard(mutex);
    return session;
}

std::string generic_path(const std::string &share, const std::string &path) {
    return "generic:/" + share + "/" + path;
}

int exec_message(Context &context, std::shared_ptr<MISession> session, uint32_t code,
                 void *request, void *reply, bool no_retry) {
    int result = miSendRequest(session->client(), code, request, reply);
    if (result != EIO || no_retry) return result;
    PGN_LOG(LOG_LEVEL_DEBUG, "Received EIO from message exec. Reconnecting.\n");
    if (context.reconnect(session)) session = context.current_session();
    if (!context.may_resend()) return ESTALE;
    // The second answer goes into a clean record.
    if (reply != nullptr) {
        mi_free_reply(code, reply);
        if (const mi_message_entry *row = mi_find_message(code))
            std::memset(reply, 0, row->reply_size);
    }
    return miSendRequest(session->client(), code, request, reply);
}

int exec_status_message(Context &context, uint32_t code, const char *message_name, void *request,
                        const char *file, int line, uint32_t expected_status) {
    mi_status_rsp reply{};
    int sent = exec_message(context, context.current_session(), code, request, &reply);
    int result = 0;
    if (sent != 0) {
        LogPrintMessage(LOG_LEVEL_ERROR, file, line, LogGetCurrent(), nullptr,
                        "Message(%s) send failed: %s\n", message_name, pgn_strerror(sent));
        result = -EIO;
    } else if (reply.status != 0 && static_cast<uint32_t>(reply.status) == expected_status) {
        LogPrintMessage(LOG_LEVEL_DEBUG, file, line, LogGetCurrent(), nullptr, "Server answered %s to %s\n",
                        pgn_strerror(reply.status), message_name);
        result = -map_mi_error(reply.status);
    } else if (reply.status != 0) {
        LogPrintMessage(LOG_LEVEL_ERROR, file, line, LogGetCurrent(), nullptr,
                        "Received error from server: %s\n%s", pgn_strerror(reply.status),
                        out_of_space_line(mi_status_is_no_space(reply.status)));
        result = -map_mi_error(reply.status);
    }
    mi_free_reply(code, &reply);
    return result;
}

int exec_path_message(Context &context, uint32_t code, const char *message_name, const char *operation,
                      const std::string &path, const char *file, int line) {
    LogPrintMessage(LOG_LEVEL_TRACE, file, line, LogGetCurrent(), nullptr, "ENTER %s: path '%s'\n", operation,
                    path.c_str());
    std::string text = generic_path(context.share, path);
    mi_path_req request{text.data()};
    int result = exec_status_message(context, code, message_name, &request, file, line);
    LogPrintMessage(LOG_LEVEL_TRACE, file, line, LogGetCurrent(), nullptr, "EXIT %s: rc %d \n", operation, result);
    return result;
}

}  // namespace pgn
