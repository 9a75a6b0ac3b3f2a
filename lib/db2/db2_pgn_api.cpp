// lib/db2/db2_pgn_api.cpp: the seven entry points of the Db2 vendor API. Each turns
// everything into a result (IBM's numbering) and a reason code (the plug-in's own, in
// Return_code); no exception leaves them.
#include "inc/db2/db2_pgn_api.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/pgn_directory_ops.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_log_directory.h"
#include "inc/common/pgn_password.h"
#include "inc/db2/db2_context.h"
#include "inc/db2/db2_image_cut.h"
#include "inc/db2/db2_options.h"
#include "inc/db2/db2_product.h"

#define DB2_EXPORT extern "C" __attribute__((visibility("default")))

// The EXIT line of a failure, written only while a log is alive.
#define EXIT_FAILED(function, result, reason, format, ...)                                   \
    do {                                                                                     \
        if (db2::lock_log()) {                                                               \
            PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d Return_code %d " format, function,      \
                    result, reason, ##__VA_ARGS__);                                          \
        }                                                                                    \
    } while (0)

namespace db2 {

namespace {

std::mutex log_mutex;
std::weak_ptr<pgn::Log> log_instance;

// Sessions handed out by sqluvint and not yet ended. Only these are accepted as handles,
// so a stale or foreign handle is refused instead of being used.
std::mutex sessions_mutex;
std::set<const void *> live_sessions;

void register_session(const void *session) {
    std::lock_guard<std::mutex> guard(sessions_mutex);
    live_sessions.insert(session);
}

bool take_session(const void *session) {
    std::lock_guard<std::mutex> guard(sessions_mutex);
    return live_sessions.erase(session) == 1;
}

bool is_live_session(const void *session) {
    std::lock_guard<std::mutex> guard(sessions_mutex);
    return live_sessions.count(session) == 1;
}

}  // namespace

// The password as the DEBUG lines show it: never its text.
const char *masked(const std::string &password) { return password.empty() ? "" : "********"; }

std::shared_ptr<pgn::Log> get_log(const std::string &log_directory, const Options &options) {
    std::lock_guard<std::mutex> guard(log_mutex);
    if (std::shared_ptr<pgn::Log> live = log_instance.lock()) return live;
    if (log_directory == options.log_directory) {
        if (const std::string problem = log_directory_form_problem(options); !problem.empty())
            throw std::runtime_error(log_directory_error(options, problem));
    }
    // Below /tmp the tree is shared with every user: use it only if it is ours alone.
    if (options.log_directory_in_tmp && log_directory == options.log_directory) {
        if (const std::string problem = pgn_private_directories_problem("/tmp", log_directory); !problem.empty())
            throw std::runtime_error(log_directory_error(options, problem));
    }
    auto created = std::make_shared<pgn::Log>(application_name(), log_directory,
                                              options.config_path);
    log_instance = created;
    return created;
}

bool lock_log() {
    std::shared_ptr<pgn::Log> live;
    {
        std::lock_guard<std::mutex> guard(log_mutex);
        live = log_instance.lock();
    }
    return live != nullptr;   // the temporary reference goes after the mutex
}

}  // namespace db2

void set_return_code(Return_code *rc, int32_t reason, const char *text) {
    if (rc == nullptr) return;
    rc->return_code = reason;
    std::memset(rc->description, 0, sizeof rc->description);
    if (text != nullptr) {
        std::memcpy(rc->description, text, std::min(std::strlen(text), sizeof rc->description));
    }
}

void decrypt_config_password(std::string &password, const std::string &key_file) {
    if (!password_is_encrypted(password)) return;
    try {
        password = password_decrypt_file(key_file, password);
    } catch (const std::runtime_error &e) {
        PGN_LOG(LOG_LEVEL_INFO, "Password could not be decrypted, using as-is. %s\n", e.what());
    }
}

namespace {

using db2::Context;
using db2::Options;

// Steps shared by sqluvint and sqluvdel: options, the process's log, the option errors.
// Members are declared so that they go in the order the calls need: the options first,
// then the call's log reference, then a session that was not handed out.
struct CallSetup {
    std::unique_ptr<Context> session;
    std::shared_ptr<pgn::Log> log;
    std::unique_ptr<Options> options;
    // The step that failed, for the description of a -1001 answer (at most 30 characters):
    // when the log cannot be set up, the description is all that reaches the user.
    const char *failed_step = "";

    void start(const Init_input *in) {
        failed_step = "Vendor options unreadable";
        options = std::make_unique<Options>(in ? in->options : nullptr,
                                             in ? in->size_options : 0);
        failed_step = "Plug-in log cannot be set up";
        log = db2::get_log(options->log_directory, *options);
        options->log_errors(log);
        if (!options->unusable.empty()) {
            failed_step = "Vendor options: empty element";
            throw std::invalid_argument(options->unusable);
        }
    }
    // The configured password decrypted, then the session for the call's DB2_info. Answers 0,
    // or the call's result after the failure's EXIT line and reason: `refused` with reason
    // 1003 when the session threw a standard exception (the EXIT text is `refused_text`
    // followed by the exception's), `failed` with reason 1100 when it threw anything else.
    int create_session(const char *fn, DB2_info *info, Return_code *return_code, int refused,
                       const char *refused_text, int failed);

    ~CallSetup() {
        options.reset();
        log.reset();
        session.reset();
    }
};

// What a removal of a write session's object takes, and the rule it keeps.
struct Removal {
    bool object = true;        // the object (a write's abort takes it; a failed open only one it made)
    bool image = false;        // the object is a piece of an image, not a log
    bool keep_marker = false;  // the marker stays, for the appliance to finish (a cut copy's prior)
};

// Removes what a write session wrote: the object (when `what.object` is set), then its marker
// (unless `what.keep_marker`). True when both are gone. `fn` names the caller in the log.
//
// An image piece that goes while other pieces stay leaves no image behind: before the piece
// goes, the image is marked as image_abort_cut has it (inc/db2/db2_write_protocol.h, rule 7),
// and a start or a delete of the image removes what is left. The timestamp directory goes only
// when nothing else is in it (its removal is never asked while other pieces remain). A
// directory that cannot be listed keeps the session's marker: what it hides stays hidden until
// a start settles it.
//
// Writes the appliance undid without the session (a reconnect learnt it) are nothing of the
// session's to remove: what it would remove now is the copy the appliance put back, or another
// writer's. The removal then stops where it learnt it, and answers that it is done.
bool remove_written_object(Context &session, const char *fn, const Removal &what) {
    auto removed = [&](const std::string &name, int code) {
        if (code == 0 || code == -ENOENT) return true;
        PGN_LOG(LOG_LEVEL_ERROR, "%s: unable to remove '%s': %s\n", fn, name.c_str(), pgn_strerror(-code));
        return false;
    };
    auto undone = [&] {
        if (session.writes_undone)
            PGN_LOG(LOG_LEVEL_INFO, "%s: the appliance removed what this session wrote without it.\n", fn);
        return session.writes_undone;
    };
    if (undone()) return true;
    const bool piece = what.image && !session.object_path.empty() && !session.object_dir.empty();
    db2::ImageNeighbours neighbours;
    if (piece) {
        neighbours = db2::image_neighbours(session);
        if (undone()) return true;
        const bool rewrote_first = !session.made_object && session.path.sequence == "001";
        const db2::ImageCut cut = db2::image_abort_cut(session.object_dir, neighbours, rewrote_first);
        if (!cut.marker.empty()) {
            PGN_LOG(LOG_LEVEL_INFO, "%s: other pieces stay beside '%s': marking the image unfinished with '%s'.\n", fn,
                    session.object_path.c_str(), cut.marker.c_str());
            if (const int code = db2::image_cut_mark(session, cut); code != 0) {
                if (undone()) return true;
                PGN_LOG(LOG_LEVEL_ERROR, "%s: unable to create the marker '%s': %s\n", fn, cut.marker.c_str(),
                        pgn_strerror(-code));
                neighbours.known = false;
            }
        }
    }
    if (what.object && !session.object_path.empty()) {
        PGN_LOG(LOG_LEVEL_INFO, "%s: removing '%s'.\n", fn, session.object_path.c_str());
        const int code = pgn::unlink(session, session.object_path);
        if (undone()) return true;
        if (!removed(session.object_path, code)) return false;
    }
    if (piece && !neighbours.known) return false;
    if (what.keep_marker) {
        PGN_LOG(LOG_LEVEL_INFO, "%s: leaving '%s' marked for the appliance to finish.\n", fn,
                session.object_path.c_str());
        return true;
    }
    const std::string marker = session.marker_path;
    const int code = session.remove_marker();
    if (undone()) return true;
    if (!removed(marker, code)) return false;
    if (piece && !neighbours.others) pgn::rmdir(session, session.object_dir);
    return true;
}

bool remove_written_object(Context &session) {
    return remove_written_object(session, "sqluvend", Removal{.image = session.state == db2::STATE_BACKUP});
}

// The answer of a failed step: its reason, and the call's result.
int fail(Return_code *return_code, int result, int32_t reason) {
    set_return_code(return_code, reason, "");
    return result;
}

int CallSetup::create_session(const char *fn, DB2_info *info, Return_code *return_code, int refused,
                              const char *refused_text, int failed) {
    decrypt_config_password(options->password, options->enc_private_key_file);
    PGN_LOG(LOG_LEVEL_TRACE, "%s: Creating Db2 context\n", fn);
    PGN_LOG(LOG_LEVEL_DEBUG, "host '%s', share '%s', user '%s', password '%s'\n",
            options->host.c_str(), options->share.c_str(), options->user.c_str(),
            db2::masked(options->password));
    try {
        session = std::make_unique<Context>(info, *options);
    } catch (const std::exception &e) {
        EXIT_FAILED(fn, refused, 1003, "%s%s\n", refused_text, e.what());
        return fail(return_code, refused, 1003);
    } catch (...) {
        EXIT_FAILED(fn, failed, 1100, "An unhandled exception occurred\n");
        return fail(return_code, failed, 1100);
    }
    return 0;
}

constexpr char kSqluvint[] = "sqluvint";

// A write of the object is under way, or its writer has not come back yet: the reason a read
// answers instead of "not found", so that it is tried again rather than taken for gone.
constexpr int32_t kWriteUnderWay = 1012;

// The write failed because its file's management connection was lost: the file's requests
// stay on the connection it was opened on, so nothing of it can be committed any more.
void report_lost_connection(Context &session) {
    if (!session.file || session.file->connected() || session.lost_reported) return;
    session.lost_reported = true;
    PGN_LOG(LOG_LEVEL_ERROR,
            "The management connection to the appliance was lost while writing '%s': nothing of it is committed, "
            "and the write fails.\n",
            session.object_path.c_str());
}

// A reconnect learnt that the appliance finished the session's write without it.
void report_undone(Context &session) {
    if (!session.writes_undone || session.undone_reported) return;
    session.undone_reported = true;
    PGN_LOG(LOG_LEVEL_ERROR,
            "The appliance undid the write of '%s': its management connection had ended longer ago than the "
            "appliance waits for a writer to come back.\n",
            session.object_path.c_str());
}

// A restore of an image may take a session a piece (db2vtool's does), one after another in this
// process: the state of the image's directory when its first piece was looked up, which every
// later piece's session holds the image to, so that no restore gets pieces of two backups.
std::mutex restore_mutex;
std::string restore_image, restore_image_state;

// The state `session` holds its image to: the one its first piece's session found, for a later
// piece of the same image; else its own, which later pieces' sessions are then held to.
std::string held_image_state(Context &session) {
    const int piece = std::atoi(session.path.sequence.c_str());
    std::lock_guard<std::mutex> guard(restore_mutex);
    if (piece > 1 && restore_image == session.object_dir) return restore_image_state;
    restore_image = session.object_dir;
    restore_image_state = session.image_state;
    return session.image_state;
}

// W and A. The object's marker is made before the object is opened and removed when the
// commit is done: a writer that dies first leaves nothing that a lookup takes for an object.
int open_for_writing(Context &session, bool image, Return_code *return_code) {
    try {
        if (image) {
            PGN_LOG(LOG_LEVEL_DEBUG, "sqluvint: Creating new backup\n");
            session.make_image_dir();
            session.open_for_writing(session.image_file());
        } else {
            PGN_LOG(LOG_LEVEL_DEBUG, "sqluvint: Archiving logs\n");
            session.make_log_dir();
            session.open_for_writing(session.log_file());
        }
    } catch (const std::exception &e) {
        // No sqluvend follows: what the failed open left (an empty file it created, its
        // marker, an empty timestamp directory) goes now, or a later restore or retrieve
        // finds it. But a copy written before that this open may have cut stays marked: the
        // marker's removal would commit the cut copy, and an unlink of the object, were the cut
        // lost, would remove the copy itself. Once this session has ended and its grace has
        // passed, the appliance finishes what the marker shows (a cut copy gets its prior back).
        remove_written_object(session, kSqluvint,
                              Removal{.object = session.made_object, .image = image, .keep_marker = session.cut_sent});
        report_undone(session);
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, 1005, "Unable to open file: %s\n\n", e.what());
        return fail(return_code, SQLUV_INIT_FAILED, 1005);
    }
    session.offset = 0;
    return SQLUV_OK;
}

// R. No piece is opened yet: the first sqluvget opens it.
int find_image(Context &session, bool, Return_code *return_code) {
    int n = 0;
    try {
        PGN_LOG(LOG_LEVEL_DEBUG, "sqluvint: Finding files matching %s\n", session.image_dir().c_str());
        n = session.find_backups();
    } catch (const db2::WriteUnderWay &e) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, kWriteUnderWay, "%s\n", e.what());
        return fail(return_code, SQLUV_INIT_FAILED, kWriteUnderWay);
    } catch (const std::exception &e) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, 1007, "Error getting backups from the server: %s\n", e.what());
        return fail(return_code, SQLUV_INIT_FAILED, 1007);
    }
    PGN_LOG(LOG_LEVEL_TRACE, "sqluvint: Number of objects found: %i\n", n);
    if (n <= 0) {
        EXIT_FAILED(kSqluvint, SQLUV_OBJ_NOT_FOUND, 1008, "Sever reported 0 matching backups.\n");
        return fail(return_code, SQLUV_OBJ_NOT_FOUND, 1008);
    }
    session.restore_state = held_image_state(session);
    if (session.restore_state != session.image_state) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, kWriteUnderWay,
                    "The image %s was written again since the restore took its first piece: its pieces would "
                    "not be one backup's.\n",
                    session.object_dir.c_str());
        return fail(return_code, SQLUV_INIT_FAILED, kWriteUnderWay);
    }
    session.vendor_info.set_object_count(n);
    return SQLUV_OK;
}

// T: exactly one log file may match.
int open_log(Context &session, bool, Return_code *return_code) {
    int n = 0;
    try {
        PGN_LOG(LOG_LEVEL_DEBUG, "sqluvint: Opening log matching %s\n", session.log_dir().c_str());
        n = session.find_log();
    } catch (const std::exception &e) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, 1007, "%s\n", e.what());
        return fail(return_code, SQLUV_INIT_FAILED, 1007);
    }
    PGN_LOG(LOG_LEVEL_TRACE, "sqluvint: Number of matching logs found: %i\n", n);
    if (n == 0) {
        EXIT_FAILED(kSqluvint, SQLUV_OBJ_NOT_FOUND, 1008, "Sever reported 0 matching logs.\n");
        return fail(return_code, SQLUV_OBJ_NOT_FOUND, 1008);
    }
    if (n < 0) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, 1007, "Got %i unique logs from the server.\n", -n);
        return fail(return_code, SQLUV_INIT_FAILED, 1007);
    }
    session.vendor_info.set_object_count(n);
    // A log being archived opens as its last committed copy; one never committed has none.
    const int code = session.try_open_file(session.log_file(), 0);
    if (code == ENOENT && session.object_marked) {
        EXIT_FAILED(kSqluvint, SQLUV_OBJ_NOT_FOUND, 1008,
                    "The log %s is being archived and has no committed copy yet.\n", session.log_file().c_str());
        return fail(return_code, SQLUV_OBJ_NOT_FOUND, 1008);
    }
    if (code != 0) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, 1005, "Unable to open file: Unable to open file %s: %s\n\n",
                    session.log_file().c_str(), pgn_strerror(code));
        return fail(return_code, SQLUV_INIT_FAILED, 1005);
    }
    session.offset = 0;
    return SQLUV_OK;
}

// I and L: the results wait in the session for db2VendorGetNextObj.
int query(Context &session, bool images, Return_code *return_code) {
    const char *objects = images ? "images" : "logs";
    int n = 0;
    try {
        PGN_LOG(LOG_LEVEL_DEBUG, "sqluvint: Querying %s matching %s\n", objects,
                (images ? session.image_dir() : session.log_dir()).c_str());
        n = images ? session.query_images() : session.query_logs();
    } catch (const db2::WriteUnderWay &e) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, kWriteUnderWay, "%s\n", e.what());
        return fail(return_code, SQLUV_INIT_FAILED, kWriteUnderWay);
    } catch (const std::exception &e) {
        EXIT_FAILED(kSqluvint, SQLUV_INIT_FAILED, 6001, "Unable to query %s: %s\n\n", objects, e.what());
        return fail(return_code, SQLUV_INIT_FAILED, 6001);
    }
    if (n <= 0) {
        EXIT_FAILED(kSqluvint, SQLUV_OBJ_NOT_FOUND, 1007, "Got %i matching %s from the server.\n", n, objects);
        return fail(return_code, SQLUV_OBJ_NOT_FOUND, 1007);
    }
    PGN_LOG(LOG_LEVEL_TRACE, "Got %i %s from the server based on query.\n", n, objects);
    session.vendor_info.set_object_count(n);
    return SQLUV_OK;
}

// The actions of sqluvint by their letter: whether the action works on images (else on
// logs), its work, and the state the session is left in when the work succeeds. The work
// answers SQLUV_OK, or the call's result after its failure's EXIT line and reason.
struct InitAction {
    char letter;
    bool images;
    int (*work)(Context &session, bool images, Return_code *return_code);
    uint8_t state;
};

constexpr InitAction kInitActions[] = {
    {DB2_ACTION_BACKUP_IMAGE, true, open_for_writing, db2::STATE_BACKUP},
    {DB2_ACTION_ARCHIVE_LOG, false, open_for_writing, db2::STATE_ARCHIVE},
    {DB2_ACTION_RESTORE_IMAGE, true, find_image, db2::STATE_RESTORE},
    {DB2_ACTION_RETRIEVE_LOG, false, open_log, db2::STATE_RETRIEVE},
    {DB2_ACTION_QUERY_IMAGES, true, query, db2::STATE_QUERY_IMAGES},
    {DB2_ACTION_QUERY_LOGS, false, query, db2::STATE_QUERY_LOGS},
};

const InitAction *init_action(char letter) {
    for (const InitAction &action : kInitActions) {
        if (action.letter == letter) return &action;
    }
    return nullptr;
}

int sqluvint_body(Init_input *in, Init_output *out, Return_code *return_code) {
    const char *fn = kSqluvint;
    CallSetup call;
    try {
        call.start(in);
        PGN_LOG(LOG_LEVEL_DEBUG, "log_directory = %s\n", call.options->log_directory.c_str());
    } catch (const std::exception &) {
        set_return_code(return_code, -1001, call.failed_step);
        return SQLUV_INIT_FAILED;
    }
    PGN_LOG(LOG_LEVEL_TRACE,
            "ENTER %s: in = %p, out = %p, out->vendor_session = %p, return_code = %p\n", fn,
            static_cast<void *>(in), static_cast<void *>(out),
            out ? static_cast<void *>(out->vendor_session) : nullptr,
            static_cast<void *>(return_code));
    if (in == nullptr || return_code == nullptr || out == nullptr ||
        in->DB2_session == nullptr) {
        EXIT_FAILED(fn, SQLUV_INIT_FAILED, 5002, "NULL pointer received as input.\n");
        return fail(return_code, SQLUV_INIT_FAILED, 5002);
    }
    if (int rc = call.create_session(fn, in->DB2_session, return_code, SQLUV_COMM_ERROR,
                                     "An exception was thrown when creating context object: ",
                                     SQLUV_INIT_FAILED)) {
        return rc;
    }
    Context &session = *call.session;
    const char *letter = in->DB2_session->action;
    if (letter == nullptr) {
        EXIT_FAILED(fn, SQLUV_INV_ACTION, 1010, "Input action is a NULL pointer\n");
        return fail(return_code, SQLUV_INV_ACTION, 1010);
    }
    const InitAction *action = init_action(letter[0]);
    if (action == nullptr) {
        EXIT_FAILED(fn, SQLUV_INV_ACTION, 1010, "Requested action %c is invalid\n", letter[0]);
        return fail(return_code, SQLUV_INV_ACTION, 1010);
    }
    if (int rc = action->work(session, action->images, return_code)) return rc;
    session.state = action->state;
    PGN_LOG(LOG_LEVEL_DEBUG, "sqluvint: Setting output pointers\n");
    // Registered before it is handed out: a failed registration still frees the session.
    db2::register_session(&session);
    call.session.release();
    out->vendor_session = session.vendor_info.record();
    out->pVendorCB = &session;
    set_return_code(return_code, 0, "");
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d Exiting with no error, handle %p, vendor_session %p\n",
            fn, 0, static_cast<void *>(&session), static_cast<void *>(out->vendor_session));
    return SQLUV_OK;
}

int sqluvend_body(sqlint32 action, void *hdle, Init_output *in_out, Return_code *return_code) {
    static const char fn[] = "sqluvend";
    const int failed = action == SQLUV_COMMIT ? SQLUV_COMMIT_FAILED : SQLUV_ABORT_FAILED;
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: action %d, hdle %p, in_out %p, return_code %p\n", fn,
            static_cast<int>(action), hdle, static_cast<void *>(in_out),
            static_cast<void *>(return_code));
    if (hdle == nullptr || !db2::take_session(hdle)) {
        set_return_code(return_code, 3001, "");
        return failed;
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "sqluvend: Handle found, taking ownership\n");
    std::unique_ptr<Context> session(static_cast<Context *>(hdle));
    if (in_out != nullptr) in_out->vendor_session = nullptr;
    const bool file_open = session->file && session->file->fh != 0;
    const bool writing = session->state == db2::STATE_BACKUP || session->state == db2::STATE_ARCHIVE;
    // A failed commit closes the file all the same (tearing down its store connection, so
    // that the next session in this process starts clean) and removes what a write session
    // left behind, so that a partial image or log is never found later.
    auto commit_failed = [&](int32_t reason) {
        if (session->file && session->file->fh != 0) session->file->pgn_file_close();
        if (writing) remove_written_object(*session);
        // Said last, after what the removal logged on its way: the cause an operator reads.
        if (writing) report_lost_connection(*session);
        report_undone(*session);
        set_return_code(return_code, reason, "");
        return SQLUV_COMMIT_FAILED;
    };
    if (action == SQLUV_COMMIT) {
        PGN_LOG(LOG_LEVEL_INFO, "sqluvend: action == SQLUV_COMMIT; committing transaction.\n");
        if (session->failed_io != 0) {
            const char *what = session->failed_io_was_write ? "write" : "read";
            PGN_LOG(LOG_LEVEL_ERROR, "sqluvend: an earlier %s of this session failed: %s.\n", what,
                    pgn_strerror(session->failed_io));
            EXIT_FAILED(fn, SQLUV_COMMIT_FAILED, 3002, "An earlier %s failed: %s.\n", what,
                        pgn_strerror(session->failed_io));
            return commit_failed(3002);
        }
        if (file_open) {
            PGN_LOG(LOG_LEVEL_DEBUG, "sqluvend: flushing file.\n");
            int code = session->file->pgn_file_flush();
            if (code != 0) {
                EXIT_FAILED(fn, SQLUV_COMMIT_FAILED, 3002, "Failed to flush data to server: %s.\n",
                            pgn_strerror(code));
                return commit_failed(3002);
            }
        }
    } else if (action == SQLUV_ABORT) {
        PGN_LOG(LOG_LEVEL_INFO, "sqluvend: action == SQLUV_ABORT.\n");
    }
    if (file_open) {
        PGN_LOG(LOG_LEVEL_DEBUG, "sqluvend: Closing file\n");
        int code = session->file->pgn_file_close();
        if (code != 0) {
            EXIT_FAILED(fn, failed, 3003, "Failed to close file: %s.\n", pgn_strerror(code));
            if (action == SQLUV_COMMIT) return commit_failed(3003);
            // An aborted write session is answered by the removal of what it wrote.
            if (!writing) {
                set_return_code(return_code, 3003, "");
                return failed;
            }
        }
    }
    // The commit's last steps: the markers that writers of the same object left when they died
    // go, then this session's own, and with it what hid the object.
    if (action == SQLUV_COMMIT && writing) {
        const std::string marker = session->marker_path;
        const int stale = session->remove_stale_markers();
        const int code = stale == 0 ? session->remove_marker() : 0;
        // Learnt on a reconnect: nothing of this write stands, and nothing is left to remove.
        if (session->writes_undone) {
            EXIT_FAILED(fn, SQLUV_COMMIT_FAILED, 3003,
                        "The appliance undid the write of '%s': its management connection had ended longer ago than "
                        "the appliance waits for a writer to come back.\n",
                        session->object_path.c_str());
            return commit_failed(3003);
        }
        if (stale != 0) {
            EXIT_FAILED(fn, SQLUV_COMMIT_FAILED, 3003, "Failed to remove the stale markers of '%s': %s.\n",
                        session->object_path.c_str(), pgn_strerror(-stale));
            return commit_failed(3003);
        }
        if (code != 0) {
            EXIT_FAILED(fn, SQLUV_COMMIT_FAILED, 3003, "Failed to remove the marker '%s': %s.\n", marker.c_str(),
                        pgn_strerror(-code));
            return commit_failed(3003);
        }
    }
    // Any action other than commit is an abort.
    if (action != SQLUV_COMMIT && writing && !remove_written_object(*session)) {
        EXIT_FAILED(fn, SQLUV_ABORT_FAILED, 3004, "Failed to remove the aborted object '%s'.\n",
                    session->object_path.c_str());
        set_return_code(return_code, 3004, "");
        return SQLUV_ABORT_FAILED;
    }
    set_return_code(return_code, 0, "");
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d Exiting with no error\n", fn, 0);
    return SQLUV_OK;
}

int sqluvdel_body(Init_input *in, Init_output *vendorDevData, Return_code *return_code) {
    static const char fn[] = "sqluvdel";
    CallSetup call;
    try {
        call.start(in);
    } catch (const std::exception &) {
        set_return_code(return_code, -1001, call.failed_step);
        return SQLUV_DELETE_FAILED;
    }
    PGN_LOG(LOG_LEVEL_TRACE,
            "ENTER %s: in = %p, vendorDevData = %p, vendorDevData->vendor_session = %p, "
            "return_code = %p\n",
            fn, static_cast<void *>(in), static_cast<void *>(vendorDevData),
            vendorDevData ? static_cast<void *>(vendorDevData->vendor_session) : nullptr,
            static_cast<void *>(return_code));
    auto refuse = [&](int32_t reason) { return fail(return_code, SQLUV_DELETE_FAILED, reason); };
    if (in == nullptr || return_code == nullptr || in->DB2_session == nullptr) {
        EXIT_FAILED(fn, SQLUV_DELETE_FAILED, 5002, "NULL pointer received as input.\n");
        return refuse(5002);
    }
    if (int rc = call.create_session(fn, in->DB2_session, return_code, SQLUV_DELETE_FAILED,
                                     "An exception was encountered while creating context: ",
                                     SQLUV_DELETE_FAILED)) {
        return rc;
    }
    const char *action = in->DB2_session->action;
    if (action == nullptr) {
        EXIT_FAILED(fn, SQLUV_DELETE_FAILED, 5002, "NULL pointer received for action.\n");
        return refuse(5002);
    }
    PGN_LOG(LOG_LEVEL_TRACE, "sqluvdel: got action '%c'\n", action[0]);
    const char letter = action[0];
    if (letter != DB2_ACTION_DELETE_ALL && letter != DB2_ACTION_DELETE_IMAGES &&
        letter != DB2_ACTION_DELETE_LOGS) {
        EXIT_FAILED(fn, SQLUV_DELETE_FAILED, 1010, "Invalid value for action: '%c'.\n", letter);
        return refuse(1010);
    }
    Context &session = *call.session;
    // One deletion step: images (reason 4000 when nothing matched) or logs (4001).
    auto remove = [&](const char *what, bool (Context::*step)(), const char *objects,
                      int32_t none_reason) -> int {
        PGN_LOG(LOG_LEVEL_DEBUG, "Deleting matching %s\n", what);
        bool deleted = false;
        std::string error;
        try {
            deleted = (session.*step)();
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (deleted) return SQLUV_OK;
        // Learnt on a reconnect: the delete's mark was finished as a gone writer's, so what it
        // removed of an image is the appliance's to finish, not this session's.
        if (session.writes_undone)
            PGN_LOG(LOG_LEVEL_ERROR,
                    "The appliance finished the delete of the matching %s without this session: its management "
                    "connection had ended longer ago than the appliance waits for a writer to come back (an image "
                    "the delete had begun removing is gone whole, one it had not stays whole).\n",
                    what);
        if (!error.empty()) {
            EXIT_FAILED(fn, SQLUV_DELETE_FAILED, 1100, "Failed to delete %s with reason %s\n", objects, error.c_str());
            return refuse(1100);
        }
        EXIT_FAILED(fn, SQLUV_DELETE_FAILED, none_reason, "Deleting %s failed.\n", what);
        return refuse(none_reason);
    };
    if (letter != DB2_ACTION_DELETE_LOGS) {
        if (int rc = remove("images", &Context::delete_backups, "backups", 4000)) return rc;
    }
    if (letter != DB2_ACTION_DELETE_IMAGES) {
        if (int rc = remove("logs", &Context::delete_logs, "logs", 4001)) return rc;
    }
    set_return_code(return_code, 0, "");
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d sqluvdel: exiting with no error.\n", fn, 0);
    return SQLUV_OK;
}

// The first steps of the three calls inside a session: a live log, the ENTER line (written
// by `enter`), no NULL argument, a handle that sqluvint handed out. Returns 0 to go on,
// else the call's result.
template <typename Enter>
int session_call_start(const char *fn, void *hdle, const void *record, Return_code *return_code,
                       Enter enter) {
    if (!db2::lock_log()) {
        set_return_code(return_code, -5001, "");
        return SQLUV_INV_DEV_HANDLE;
    }
    enter();
    if (hdle == nullptr || record == nullptr || return_code == nullptr) {
        EXIT_FAILED(fn, SQLUV_INV_DEV_HANDLE, 5002, "NULL pointer received as input.\n");
        set_return_code(return_code, 5002, "");
        return SQLUV_INV_DEV_HANDLE;
    }
    if (!db2::is_live_session(hdle)) {
        // Not a session of this process (never handed out, or already ended).
        set_return_code(return_code, -5001, "");
        return SQLUV_INV_DEV_HANDLE;
    }
    return 0;
}

// A data record without a buffer is refused like a NULL record.
int null_buffer(const char *fn, const Data *data, Return_code *return_code) {
    if (data->dataptr != nullptr) return 0;
    EXIT_FAILED(fn, SQLUV_INV_DEV_HANDLE, 5002, "NULL pointer received as input.\n");
    set_return_code(return_code, 5002, "");
    return SQLUV_INV_DEV_HANDLE;
}

int sqluvget_body(void *hdle, Data *data, Return_code *return_code) {
    static const char fn[] = "sqluvget";
    auto enter = [&] {
        PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: hdle %p, data %p, return_code %p\n", fn, hdle,
                static_cast<void *>(data), static_cast<void *>(return_code));
    };
    if (int rc = session_call_start(fn, hdle, data, return_code, enter)) return rc;
    if (int rc = null_buffer(fn, data, return_code)) return rc;
    Context &session = *static_cast<Context *>(hdle);
    PGN_LOG(LOG_LEVEL_TRACE, "Expected sequence number is %d + 1\n", data->obj_num);
    if (session.state == db2::STATE_NEW || session.state == db2::STATE_BACKUP ||
        session.state == db2::STATE_ARCHIVE) {
        EXIT_FAILED(fn, SQLUV_INV_ACTION, 5003, "Handle in incorrect state for restoring.\n");
        set_return_code(return_code, 5003, "");
        return SQLUV_INV_ACTION;
    }
    if (session.state == db2::STATE_RESTORE) {
        if (session.file) {
            EXIT_FAILED(fn, SQLUV_INV_ACTION, 2004, "File exists unexpectedly.\n");
            set_return_code(return_code, 2004, "");
            return SQLUV_INV_ACTION;
        }
        session.select_piece(data->obj_num + 1);
        PGN_LOG(LOG_LEVEL_DEBUG, "Opening file '%s', sequence number %i\n",
                session.object_path.c_str(), data->obj_num);
        try {
            session.open_file(session.object_path, 0);
        } catch (const std::exception &e) {
            if (session.failed_io == 0) session.failed_io = EIO;
            EXIT_FAILED(fn, SQLUV_LINK_NOT_EXIST, 1005, "Unable to open file '%s': %s\n\n",
                        session.object_path.c_str(), e.what());
            set_return_code(return_code, 1005, "");
            return SQLUV_LINK_NOT_EXIST;
        }
        // The piece keeps the copy it opened; the image's directory as it is now says whether a
        // write of it came since the restore began (its first piece's lookup). An image of one
        // piece is that copy, whole, whatever is written beside it.
        std::string now = session.restore_state;
        if (session.vendor_info.record()->num_objects_in_backup > 1) {
            try {
                now = session.image_state_now();
            } catch (const std::exception &e) {
                PGN_LOG(LOG_LEVEL_ERROR, "sqluvget: unable to list the image '%s': %s\n", session.object_dir.c_str(),
                        e.what());
                now.clear();
            }
        }
        if (now != session.restore_state) {
            session.file->pgn_file_close();
            session.file.reset();
            if (session.failed_io == 0) session.failed_io = EIO;
            EXIT_FAILED(fn, SQLUV_LINK_NOT_EXIST, kWriteUnderWay,
                        "The image %s was written again, or is being written, since the restore took its first "
                        "piece: its pieces would not be one backup's.\n",
                        session.object_dir.c_str());
            set_return_code(return_code, kWriteUnderWay, "");
            return SQLUV_LINK_NOT_EXIST;
        }
        session.state = db2::STATE_RESTORE_OPEN;
        session.offset = 0;
    }
    if (!session.file || session.file->fh == 0) {
        EXIT_FAILED(fn, SQLUV_LINK_NOT_EXIST, 2007, "Context reports that File is not open.\n");
        set_return_code(return_code, 2007, "");
        return SQLUV_LINK_NOT_EXIST;
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "sqluvget: Reading from '%s' at offset %lu into buffer of size %i\n",
            session.object_path.c_str(), static_cast<unsigned long>(session.offset),
            data->buff_size);
    // A negative size asks for nothing: it must never become a huge unsigned length.
    int n = session.file->pgn_file_read(data->dataptr,
                                         static_cast<size_t>(std::max(0, data->buff_size)),
                                         session.offset);
    if (n < 0) {
        if (session.failed_io == 0) session.failed_io = -n;
        // Db2 is told only the reason code: the log names the object whose restore failed.
        PGN_LOG(LOG_LEVEL_ERROR, "sqluvget: reading '%s' at offset %lu failed: %s\n", session.object_path.c_str(),
                static_cast<unsigned long>(session.offset), pgn_strerror(-n));
        EXIT_FAILED(fn, SQLUV_IO_ERROR, 2008, "Failed to read from file: '%s'\n", pgn_strerror(-n));
        set_return_code(return_code, 2008, "");
        return SQLUV_IO_ERROR;
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "sqluvget: Read %i bytes from file\n", n);
    session.offset += n;
    data->actual_buff_size = n;
    set_return_code(return_code, 0, "");
    if (n > 0) {
        PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d Exiting with no errors.\n", fn, SQLUV_MORE_DATA);
        return SQLUV_MORE_DATA;
    }
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d End of file reached\n", fn, SQLUV_ENDOFMEDIA);
    return SQLUV_ENDOFMEDIA;
}

int sqluvput_body(void *hdle, Data *data, Return_code *return_code) {
    static const char fn[] = "sqluvput";
    auto enter = [&] { PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: \n", fn); };
    if (int rc = session_call_start(fn, hdle, data, return_code, enter)) return rc;
    if (int rc = null_buffer(fn, data, return_code)) return rc;
    Context &session = *static_cast<Context *>(hdle);
    if (session.state != db2::STATE_BACKUP && session.state != db2::STATE_ARCHIVE) {
        EXIT_FAILED(fn, SQLUV_INV_ACTION, 5003, "\n");
        set_return_code(return_code, 5003, "");
        return SQLUV_INV_ACTION;
    }
    if (!session.file || session.file->fh == 0) {
        EXIT_FAILED(fn, SQLUV_LINK_NOT_EXIST, 2007, "Context reports that File is not open.\n");
        set_return_code(return_code, 2007, "");
        return SQLUV_LINK_NOT_EXIST;
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "sqluvput: Writing %d bytes to file '%s'\n", data->buff_size,
            session.object_path.c_str());
    int n = session.file->pgn_file_write(data->dataptr,
                                          static_cast<size_t>(std::max(0, data->buff_size)),
                                          session.offset);
    if (n < 0) {
        if (session.failed_io == 0) {
            session.failed_io = -n;
            session.failed_io_was_write = true;
        }
        report_lost_connection(session);
        EXIT_FAILED(fn, SQLUV_IO_ERROR, 2009, "Failed to write to file: '%s'\n", pgn_strerror(-n));
        set_return_code(return_code, 2009, "");
        return SQLUV_IO_ERROR;
    }
    PGN_LOG(LOG_LEVEL_DEBUG, "sqluvput: Wrote %i bytes to file\n", n);
    session.offset += n;
    data->actual_buff_size = n;
    set_return_code(return_code, 0, "");
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d Exiting with no error\n", fn, 0);
    return SQLUV_OK;
}

int get_next_obj_body(void *hdle, db2VendorQueryInfo *queryInfo, Return_code *return_code) {
    static const char fn[] = "db2VendorGetNextObj";
    auto enter = [&] {
        PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: hdle %p, queryInfo %p, return_code %p\n", fn, hdle,
                static_cast<void *>(queryInfo), static_cast<void *>(return_code));
    };
    if (int rc = session_call_start(fn, hdle, queryInfo, return_code, enter)) return rc;
    Context &session = *static_cast<Context *>(hdle);
    bool more = false;
    try {
        more = session.get_next_backup(queryInfo);
    } catch (const std::exception &e) {
        EXIT_FAILED(fn, SQLUV_UNEXPECTED_ERROR, 6001, "Unable to get results of query: %s\n\n",
                    e.what());
        set_return_code(return_code, 6001, "");
        return SQLUV_UNEXPECTED_ERROR;
    }
    set_return_code(return_code, 0, "");
    const int result = more ? SQLUV_MORE_DATA : SQLUV_END_OF_DATA;
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d Exiting with no error\n", fn, result);
    return result;
}

}  // namespace

// Nothing may throw across the C boundary: a failure that escapes a call's own handling
// (an allocation failure while logging, say) answers with the call's failure result and
// the given reason.
template <typename Body>
int guarded(Return_code *return_code, int32_t reason, int result, Body body) {
    try {
        return body();
    } catch (...) {
        set_return_code(return_code, reason, "");
        return result;
    }
}

DB2_EXPORT int sqluvint(Init_input *in, Init_output *out, Return_code *return_code) {
    return guarded(return_code, 1100, SQLUV_INIT_FAILED,
                   [&] { return sqluvint_body(in, out, return_code); });
}

DB2_EXPORT int sqluvget(void *hdle, Data *data, Return_code *return_code) {
    return guarded(return_code, 2008, SQLUV_IO_ERROR,
                   [&] { return sqluvget_body(hdle, data, return_code); });
}

DB2_EXPORT int sqluvput(void *hdle, Data *data, Return_code *return_code) {
    return guarded(return_code, 2009, SQLUV_IO_ERROR,
                   [&] { return sqluvput_body(hdle, data, return_code); });
}

DB2_EXPORT int sqluvend(sqlint32 action, void *hdle, Init_output *in_out,
                        Return_code *return_code) {
    return guarded(return_code, 1100,
                   action == SQLUV_COMMIT ? SQLUV_COMMIT_FAILED : SQLUV_ABORT_FAILED,
                   [&] { return sqluvend_body(action, hdle, in_out, return_code); });
}

DB2_EXPORT int sqluvdel(Init_input *in, Init_output *vendorDevData, Return_code *return_code) {
    return guarded(return_code, 1100, SQLUV_DELETE_FAILED,
                   [&] { return sqluvdel_body(in, vendorDevData, return_code); });
}

DB2_EXPORT void db2VendorQueryApiVersion(db2Uint32 *supportedVersion) {
    if (supportedVersion != nullptr) *supportedVersion = 8020000;
}

DB2_EXPORT int db2VendorGetNextObj(void *hdle, db2VendorQueryInfo *queryInfo,
                                   Return_code *return_code) {
    return guarded(return_code, 6001, SQLUV_UNEXPECTED_ERROR,
                   [&] { return get_next_obj_body(hdle, queryInfo, return_code); });
}

#undef DB2_EXPORT
#undef EXIT_FAILED
