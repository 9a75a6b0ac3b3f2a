// lib/db2/db2_context.cpp: the vendor session.
#include "inc/db2/db2_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/mi_xdr.h"
#include "inc/common/pgn_directory_ops.h"
#include "inc/common/pgn_file.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/db2/db2_options.h"
#include "inc/db2/db2_pgn_api.h"
#include "inc/db2/db2_product.h"

namespace db2 {

namespace {

const DB2_info &checked(const DB2_info *info) {
    if (info == nullptr) throw std::invalid_argument("No DB2_info record.");
    return *info;
}

std::string describe_client() { return application_name() + " " + version_text(3); }

// The appliance's host. Without a host and a share from REMOTE the session fails here,
// before anything is contacted: an empty host would reach whatever listens on this machine,
// and the user and password would go to it.
const std::string &appliance_host(const Options &options) {
    if (options.host.empty() || options.share.empty()) {
        const std::string remote = options.share.empty() ? options.host : options.host + ":" + options.share;
        const std::string text =
            string_format("Unable to parse a host and share from \"%s\"; not connecting.", remote.c_str());
        PGN_LOG(LOG_LEVEL_ERROR, "%s\n", text.c_str());
        throw std::runtime_error(text);
    }
    return options.host;
}

// Tells this writer's markers from those of every other writer, in this process or another.
std::string writer_token() {
    uint32_t random = 0;
    try {
        random = std::random_device{}();
    } catch (const std::exception &) {
        random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return string_format("%ld-%08x", static_cast<long>(::getpid()), random);
}

}  // namespace

std::string marker_path_of(const std::string &object_path) {
    size_t slash = object_path.rfind('/');
    size_t leaf = slash == std::string::npos ? 0 : slash + 1;
    return object_path.substr(0, leaf) + "." + object_path.substr(leaf) + "." + writer_token() +
           std::string(kMarkerSuffix);
}

VendorInfo::VendorInfo()
    : vendor_id_(vendor_name()),
      version_(version_text(0)),
      release_(version_text(1)),
      level_(version_text(2)),
      server_id_(product_name()) {
    record_.vendor_id = vendor_id_.data();
    record_.version = version_.data();
    record_.release = release_.data();
    record_.level = level_.data();
    record_.server_id = server_id_.data();
    record_.max_bytes_per_txn = 0;
    record_.num_objects_in_backup = 0;
}

VendorInfo::~VendorInfo() {
    record_.vendor_id = nullptr;
    record_.version = nullptr;
    record_.release = nullptr;
    record_.level = nullptr;
    record_.server_id = nullptr;
    record_.max_bytes_per_txn = 0;
    record_.num_objects_in_backup = 0;
}

Context::Context(const DB2_info *info, const Options &options)
    : pgn::Context(appliance_host(options), options.share, options.user, options.password,
                   options.use_tls != 0, options.tls_credentials, describe_client()),
      path(checked(info), options) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: \n", "Context");
    log = get_log(options.log_directory, options);
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "Context", 0);
}

// Members go in reverse order: the file object (without closing it), the Vendor_info, the
// log reference, the caches and the naming; the base goes last.
Context::~Context() = default;

int Context::uid() { return 0; }
int Context::gid() { return 0; }

void Context::on_reconnected() {
    for (const std::string &marker : held_markers) {
        std::string remote = pgn::generic_path(share, marker);
        mi_stat_req request{};
        request.target.is_handle = FALSE;
        request.target.u.path = remote.data();
        mi_stat_rsp reply{};
        // Not under the retry rule: this runs inside its reconnect.
        const int sent = pgn::exec_message(*this, current_session(), MI_STAT, &request, &reply, true);
        const int32_t status = sent != 0 ? 0 : reply.status;
        mi_free_reply(MI_STAT, &reply);
        if (status == MI_STS_EABORT) {
            PGN_LOG(LOG_LEVEL_ERROR,
                    "Context::on_reconnected: the appliance finished the writes of this session without it (its "
                    "management connection had ended longer ago than the appliance waits for a writer to come "
                    "back; marker '%s'): they are not this session's to commit or remove.\n",
                    marker.c_str());
            writes_undone = true;
            return;
        }
        PGN_LOG(LOG_LEVEL_DEBUG, "Context::on_reconnected: named the marker '%s' on the new connection: %s\n",
                marker.c_str(), status == 0 ? "Success" : pgn_strerror(status));
    }
}

bool Context::may_resend() const { return !writes_undone; }

bool Context::connection_lost(const std::shared_ptr<pgn::MISession> &seen) {
    return seen && !pgn_mi_is_connected(*seen);
}

bool Context::reconnect_to_send_again(const std::shared_ptr<pgn::MISession> &seen, const char *what) {
    if (!connection_lost(seen)) return false;
    PGN_LOG(LOG_LEVEL_INFO, "Context: the management connection was lost at %s; reconnecting to ask again.\n", what);
    return reconnect(seen) && may_resend();
}

int Context::make_marker(const std::string &marker) {
    // Held before it is asked for: were the answer lost with the connection, the reconnect names
    // it on the new one, and a marker the appliance made meanwhile is this writer's there too.
    held_markers.push_back(marker);
    const std::shared_ptr<pgn::MISession> seen = current_session();
    int code = pgn::create_empty(*this, marker);
    if ((code == -EIO || code == -ESTALE) && reconnect_to_send_again(seen, "a marker's creation")) {
        code = pgn::create_empty(*this, marker);
        // The name is this writer's alone: taken, it is the one the lost request made.
        if (code == -EEXIST) code = 0;
    }
    if (code != 0) let_go_of_marker(marker);
    return code;
}

void Context::let_go_of_marker(const std::string &marker) { std::erase(held_markers, marker); }

const std::string &Context::image_dir() {
    if (object_dir.empty()) object_dir = path.directory(PATH_KIND_IMAGE, 0);
    return object_dir;
}

const std::string &Context::log_dir() {
    if (object_dir.empty()) object_dir = path.directory(PATH_KIND_LOG, 0);
    return object_dir;
}

const std::string &Context::image_file() {
    if (object_path.empty()) object_path = image_dir() + path.sequence;
    return object_path;
}

const std::string &Context::log_file() {
    if (object_path.empty()) object_path = log_dir() + path.filename;
    return object_path;
}

int Context::make_image_dir() { return pgn::mkdir_recursive(*this, image_dir(), 0600); }

int Context::make_log_dir() { return pgn::mkdir_recursive(*this, log_dir(), 0600); }

void Context::select_piece(int32_t piece) {
    object_path = object_dir + "/" + string_format("%03i", piece);
}

int Context::try_open_file(const std::string &file_path, int flags) {
    PGN_LOG(LOG_LEVEL_DEBUG, "Context::open_file: Opening file '%s'\n", file_path.c_str());
    file = std::make_unique<pgn::image_handle>(this, file_path);
    int code = file->pgn_file_open(flags, 0600);
    if (code != 0) {
        // A file left half open (made or opened on the appliance, its store connection failed)
        // is closed before the failure is answered, so nothing of it outlives the call. Only a
        // file this open made may be removed after the failure: a name that was there before
        // holds an image or a log, even one of no bytes.
        if (file->fh != 0) {
            if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) made_object = true;
            file->pgn_file_close();
        }
        return code;
    }
    if (file->fh == 0) {
        throw std::runtime_error("File " + file_path + " did not report an error but is not open.");
    }
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) made_object = true;
    return 0;
}

void Context::open_file(const std::string &file_path, int flags) {
    if (const int code = try_open_file(file_path, flags); code != 0)
        throw std::runtime_error("Unable to open file " + file_path + ": " + pgn_strerror(code));
}

void Context::open_for_writing(const std::string &object) {
    // The marker comes first: from the moment the object exists until its commit is done,
    // nothing takes it for a complete object, whatever happens to this writer.
    const std::string marker = marker_path_of(object);
    PGN_LOG(LOG_LEVEL_DEBUG, "Context::open_for_writing: Creating marker '%s'\n", marker.c_str());
    int code = make_marker(marker);
    // A name that was taken is another writer's marker: never this one's to remove.
    if (code != -EEXIST) marker_path = marker;
    if (code != 0)
        throw std::runtime_error("Unable to create marker " + marker + ": " + pgn_strerror(-code));
    // The open and the cut are asked once more on a new connection when the connection is lost
    // under them: the reconnect names the marker there first, so the appliance knows the writer
    // (inc/db2/db2_write_protocol.h, rule 6); it answers an exclusive open it had carried out for
    // this writer as this writer's, and a second cut keeps the copy the first one kept.
    std::string failure;
    for (bool again = false;; again = true) {
        const std::shared_ptr<pgn::MISession> seen = current_session();
        code = open_and_cut(object, failure);
        if (code == 0) return;
        if (again || !reconnect_to_send_again(seen, "a file's open")) break;
    }
    throw std::runtime_error(failure + object + ": " + pgn_strerror(code));
}

int Context::open_for_writing_once(const std::string &object) {
    // A free name is made by this open alone, so that a failed open knows the file it leaves
    // is its own; a name written before is opened as it stands.
    int code = try_open_file(object, O_WRONLY | O_CREAT | O_EXCL);
    if (code == EEXIST) code = try_open_file(object, O_WRONLY);
    return code;
}

int Context::open_and_cut(const std::string &object, std::string &failure) {
    failure = "Unable to open file ";
    int code = open_past_away_writer(object);
    if (code != 0) return code;
    // A name written before still holds its old object: it is cut to nothing now, so that once
    // the commit returns the object is exactly this stream, never this stream followed by the
    // old object's tail. Until then the marker keeps it from every lookup.
    failure = "Unable to empty file ";
    const bool sent_before = cut_sent;
    if (!made_object) cut_sent = true;
    code = file->pgn_file_truncate(0);
    // A cut the appliance refused (for want of room, or the name gone with a delete beside) left
    // the copy as it was: it answers a status only when nothing was cut, and this open's marker
    // may go, unless an earlier cut of this open's, whose answer was lost, may have cut it. An
    // input/output error or a lost session may hide a cut that was made.
    switch (code) {
    case ENOSPC: case ENOENT: case EACCES: case EPERM: case EINVAL: case EBUSY: case EEXIST: case EAGAIN:
    case ENOSYS: case EPROTO: case ENXIO: case ENOMEM:
        if (!sent_before) cut_sent = false;
        break;
    default: break;
    }
    if (code != 0) file->pgn_file_close();
    return code;
}

int Context::open_past_away_writer(const std::string &object) {
    // The appliance answers MI_STS_EAGAIN while the name is kept for a writer whose connection
    // ended and that may still come back (rule 6): asked again until it has come back (busy from
    // then on) or the appliance has finished its write, for a while longer than it waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kAwayWriterWaitSeconds);
    auto pause = std::chrono::milliseconds(20);
    for (bool told = false;;) {
        const int code = open_for_writing_once(object);
        if (code != EAGAIN) return code;
        if (std::chrono::steady_clock::now() >= until) {
            PGN_LOG(LOG_LEVEL_ERROR,
                    "Context::open_for_writing: '%s' is still kept for a writer whose connection ended, after %d s; "
                    "the write fails.\n",
                    object.c_str(), kAwayWriterWaitSeconds);
            return code;
        }
        if (!told) {
            PGN_LOG(LOG_LEVEL_INFO,
                    "Context::open_for_writing: '%s' is kept for a writer whose connection ended; waiting up to %d "
                    "s for it to come back or for the appliance to finish its write.\n",
                    object.c_str(), kAwayWriterWaitSeconds);
            told = true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
    }
}

int Context::remove_marker() {
    if (marker_path.empty()) return 0;
    PGN_LOG(LOG_LEVEL_DEBUG, "Context::remove_marker: Removing marker '%s'\n", marker_path.c_str());
    int code = pgn::unlink(*this, marker_path);
    if (code == -ENOENT) code = 0;
    // A marker the appliance took away with the writes it undid is no sign of a commit.
    if (writes_undone) code = -ESTALE;
    if (code == 0) {
        let_go_of_marker(marker_path);
        marker_path.clear();
    }
    return code;
}

int Context::remove_stale_markers() {
    const size_t slash = object_path.rfind('/');
    if (slash == std::string::npos) return 0;
    const std::string directory = object_path.substr(0, slash);
    const std::string object = object_path.substr(slash + 1);
    const std::string own = marker_path.empty() ? std::string() : marker_path.substr(marker_path.rfind('/') + 1);
    const auto stale = [&](std::string_view, std::string_view name) {
        return name != own && object_name_of(name) == object;
    };
    std::vector<std::string> markers;
    try {
        markers = scan_path(directory, {"*"}, stale);
    } catch (const std::exception &e) {
        PGN_LOG(LOG_LEVEL_ERROR, "Context::remove_stale_markers: %s\n", e.what());
        return -EIO;
    }
    for (const std::string &marker : markers) {
        PGN_LOG(LOG_LEVEL_INFO, "Context::remove_stale_markers: Removing '%s', left by an earlier writer\n",
                marker.c_str());
        const int code = pgn::unlink(*this, marker);
        // A marker whose writer is still at work is not stale: the appliance keeps it for that
        // writer, whose stream from here on must stay marked (and whose abort then puts back the
        // copy this commit leaves).
        if (code == -EBUSY) {
            PGN_LOG(LOG_LEVEL_INFO, "Context::remove_stale_markers: '%s' is a writer's still at work\n",
                    marker.c_str());
            continue;
        }
        if (code != 0 && code != -ENOENT) return code;
    }
    return 0;
}

bool Context::get_next_backup(db2VendorQueryInfo *info) {
    if (state != STATE_QUERY_IMAGES && state != STATE_QUERY_LOGS) {
        throw std::runtime_error("Handle in incorrect state for queries.");
    }
    if (query_results.empty()) return false;
    std::string name = query_results.back();
    query_results.pop_back();
    PGN_LOG(LOG_LEVEL_TRACE, "Context::get_next_backup: next object is %s\n", name.c_str());
    Path::read_backup(name, info);
    return !query_results.empty();
}

}  // namespace db2
