// inc/common/pgn_context.h: pgn::Context, the root object of the core services for one
// vendor session: the appliance's connection parameters, the store client API's
// initialisation (once per context; the API refuses a second one while a context lives,
// so a second context in the process fails), and the shared management session with the
// mutex that guards it. db2::Context derives from it.
//
// Users of the session copy `session` under `mutex` (current_session) and send without
// holding it, so that a long request never blocks a reconnect. A transport failure shows
// as EIO; `reconnect` then replaces the session for everyone, and requests of the
// directory, attribute and unlink operations are sent once more (exec_message).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

struct stat;
struct statvfs;

namespace pgn {

class MISession;

// Initialises the store client API on construction and finalises it on destruction.
// Construction throws std::runtime_error "Failed to initialize ZEDA API: <text>\n".
class ZedaApiGuard {
public:
    ZedaApiGuard();
    ~ZedaApiGuard();
    ZedaApiGuard(const ZedaApiGuard &) = delete;
    ZedaApiGuard &operator=(const ZedaApiGuard &) = delete;
};

class Context {
public:
    // Initialises the store API, then opens the management session (connect, protocol
    // version, authentication, client identification). Throws std::runtime_error when
    // either fails; the store API is finalised again before the exception leaves.
    Context(const std::string &host, const std::string &share, const std::string &user,
            const std::string &password, bool tls_required, const std::string &tls_directory,
            const std::string &client_description);
    virtual ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Called by reconnect before a new session is opened; logs and does nothing here.
    virtual void on_reconnect();
    // Called by reconnect once a new session is in place, outside `mutex`, before the request
    // that found the old one broken is sent again on it: a writer names itself there on the new
    // connection (db2::Context). Nothing here.
    virtual void on_reconnected();
    // Whether a request that found the session broken may be sent again on the new one: false
    // once the session has learnt, on reconnecting, that the appliance undid what it was doing.
    virtual bool may_resend() const;
    // Owner and group of directories and files created on the appliance; -1 here.
    virtual int uid();
    virtual int gid();

    // Replaces the management session after a transport failure seen through `seen`: true
    // when a new session is in place, or when another caller had already replaced `seen`;
    // false when no new session could be opened (the old one stays current). Exceptions
    // other than std::runtime_error pass through.
    bool reconnect(const std::shared_ptr<MISession> &seen);

    // A copy of the current session, taken under `mutex`; never empty.
    std::shared_ptr<MISession> current_session();

    // Attribute operations on a path below the share (they live with the file operations,
    // in pgn_file.cpp). Each runs under the retry rule and answers 0 or a positive errno
    // value. Times and owner ids as for image_handle.
    int pgn_path_stat(const std::string &path, struct stat *out);
    int pgn_path_set_times(const std::string &path, const struct timespec times[2]);
    int pgn_path_set_mode(const std::string &path, mode_t mode);
    int pgn_path_set_owner(const std::string &path, uid_t uid, gid_t gid);
    int pgn_path_truncate(const std::string &path, uint64_t length);
    // Makes `path` a symbolic link whose content is `target`, exactly as given.
    int pgn_path_symlink(const std::string &target, const std::string &path);
    // The link's content, cut to size - 1 characters and terminated; 0, not a length.
    int pgn_path_readlink(const std::string &path, char *buffer, size_t size);
    int pgn_path_statfs(const std::string &path, struct statvfs *out);

    ZedaApiGuard zeda_api;          // constructed first, destroyed last
    std::string host;
    std::string share;
    std::string user;
    std::string password;           // already decrypted; never logged
    bool tls_required;
    std::string tls_directory;
    std::string client_description;
    std::mutex mutex;               // guards `session`
    std::shared_ptr<MISession> session;
    const char *share_text = nullptr;
    uint64_t segment_size = 0;

    static constexpr uint64_t default_segment_size = 268435456;   // 256 MiB per BLOB
    static constexpr const char *zeda_identity = "ZEDA_QFS";

private:
    std::shared_ptr<MISession> open_session() const;
};

// "generic:/<share>/<path>": how files and directories travel in MI messages. A path that
// begins with "/" travels with a doubled slash after the share.
std::string generic_path(const std::string &share, const std::string &path);

// The retry rule of the directory, attribute and unlink operations. Sends the request
// over `session` (a copy of the context's current session) with miSendRequest; when the
// transport fails with EIO and `no_retry` is false, reconnects the context and sends once
// more, over the new session when the reconnect worked, else over the old one, unless the
// context no longer may (may_resend: then ESTALE, the request not sent again). The request
// is sent at most twice; the last transport result is returned (0, or a positive errno
// value). With 0 the reply record holds the server's answer, status first.
int exec_message(Context &context, std::shared_ptr<MISession> session, uint32_t code,
                 void *request, void *reply, bool no_retry = false);

}  // namespace pgn

namespace pgn {

// One request whose reply is a status alone (make or remove a directory, unlink a file),
// on the context's current session under the retry rule. 0; -EIO when it could not be sent
// (ERROR "Message(<message_name>) send failed: ..."); minus the errno of a non-zero reply
// status (ERROR "Received error from server: ..."). The lines carry file and line. A reply
// status equal to `expected_status` (when not 0) is an answer the caller is prepared for: it
// gives the same result and is logged at DEBUG ("Server answered ...").
int exec_status_message(Context &context, uint32_t code, const char *message_name, void *request,
                        const char *file, int line, uint32_t expected_status = 0);

// A status-only request that names one path below the share (remove a directory, unlink a
// file), between the TRACE lines "ENTER <operation>: path '<path>'" and
// "EXIT <operation>: rc <result>". Results as exec_status_message.
int exec_path_message(Context &context, uint32_t code, const char *message_name, const char *operation,
                      const std::string &path, const char *file, int line);

}  // namespace pgn
