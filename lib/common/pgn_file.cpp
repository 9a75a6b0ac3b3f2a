// lib/common/pgn_file.cpp: files on the appliance - open and close through the management
// interface, contents through the file's store connection and caches.
//
// Capability flags: the MI_OPEN_FILE_V2 reply's flags with 0x40 (operation statistics),
// 0x200 (accelerator statistics), 0x400 (the "ost" virtual servers) and 0x800
// (administrative alerts) always added, and 0x02 and 0x20 (certificate credentials) when
// the management session runs with a TLS directory.
#include "inc/common/pgn_file.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dm/inc/ost_mi.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_directory.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/pgnconfig.h"
#include "inc/common/pgnracache.h"
#include "inc/common/pgnzeda.h"

namespace pgn {

namespace {

// The caches know their user data only as a void pointer. It points to a malloc'd cell holding an
// image_handle pointer, so it takes one cast and one dereference to get the handle back.
image_handle *handle_of(void *cell) { return *static_cast<image_handle **>(cell); }

// Called by the write-behind cache when it hands buffered bytes on. pgn_file_write without a cache
// makes the same pgnzeda_write_gp call directly, so both routes end in the same store connection.
int pgn_zeda_write_cb(const void *buffer, uint64_t offset, uint64_t length, void *cell) {
    image_handle *ih = handle_of(cell);
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: offset %lu, length %lu, ih %p\n", "pgn_zeda_write_cb",
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length), static_cast<void *>(ih));
    uint64_t written = 0;
    int code = pgnzeda_write_gp(*ih, buffer, length, offset, &written);
    // The caches get errno values from the callbacks, so the code is translated here while the log
    // line below still uses the raw one. A short write counts as failure too: with length 4096 and
    // written 1024 the code is 0, but the callback returns EIO, because the cache has no other way
    // to learn that 3072 bytes were not taken.
    int rc = map_mi_error(code);
    if (code != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "pgnzeda_write_gp failed, offset %lu, length %lu: %s\n",
                static_cast<unsigned long>(offset), static_cast<unsigned long>(length), pgn_strerror(code));
    } else if (written < length) {
        rc = EIO;
    }
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "pgn_zeda_write_cb", rc);
    return rc;
}

// Called by the read-ahead cache to fill itself. The count goes back through bytes_read, which is
// zeroed first so that a failed read does not leave an old number there. Fewer bytes than asked
// for is not an error here, unlike in the write callback.
int pgn_zeda_read_cb(void *buffer, uint64_t offset, uint64_t length, void *cell, uint64_t *bytes_read) {
    image_handle *ih = handle_of(cell);
    *bytes_read = 0;
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: offset %lu, length %lu, ih %p\n", "pgn_zeda_read_cb",
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length), static_cast<void *>(ih));
    int code = pgnzeda_read_gp(*ih, buffer, length, offset, bytes_read);
    if (code != 0)
        PGN_LOG(LOG_LEVEL_ERROR, "pgnzeda_read_gp failed, offset %lu, length %lu: %s\n",
                static_cast<unsigned long>(offset), static_cast<unsigned long>(length), pgn_strerror(code));
    int rc = map_mi_error(code);
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "pgn_zeda_read_cb", rc);
    return rc;
}

// The user cell the caches hand back to the callbacks; the cache frees it with free().
void *make_cell(image_handle *ih) {
    // This must be malloc, not new, because the cache releases the cell with free(). The cell
    // holds only a pointer, so freeing it leaves the image_handle itself alone.
    auto *cell = static_cast<image_handle **>(std::malloc(sizeof(image_handle *)));
    if (cell != nullptr) *cell = ih;
    return cell;
}

}  // namespace

// The session is taken once, here, and the handle stays with it even if the context later moves to
// another one. Without an owner, session and mi_client are both null and connected() is false,
// which turns away the operations that check it first.
image_handle::image_handle(Context *owner, const std::string &object_name)
    : context(owner), session(owner ? owner->current_session() : nullptr), name(object_name) {
    mi_client = session ? session->client() : nullptr;
}

// A handle whose open failed half way and was never closed still owns store objects and
// caches: they are released here without a word to the appliance.
image_handle::~image_handle() {
    // The caches go first because their callbacks use the store connection that is taken down
    // below.
    free_caches();
    if (zeda_info) {
        pgnzeda_info_t &z = *zeda_info;
        // Objects are released from the inside out: store and retrieve before the session, the
        // session before the connection handle, and the credential last. Each is finished or
        // disconnected before it is destroyed, and the null tests let this run on a handle whose
        // setup stopped at any point.
        if (z.store) zeda2_store_finish(z.store, 0, nullptr), zeda2_store_destroy(z.store, 0, nullptr);
        if (z.retrieve) zeda2_retrieve_finish(z.retrieve, 0, nullptr), zeda2_retrieve_destroy(z.retrieve, 0, nullptr);
        if (z.session) {
            // A session can exist without having been started, when connecting failed between the
            // two steps. Only a started one is finished, but either kind is destroyed.
            if (z.session_started) zeda2_session_finish(z.session, 0, nullptr);
            zeda2_session_destroy(z.session, 0, nullptr);
        }
        if (z.handle) zeda2_disconnect(z.handle, 0, nullptr), zeda2_handle_destroy(z.handle, 0, nullptr);
        if (z.credential) zeda2_credential_destroy(z.credential, 0, nullptr);
        // The fields are cleared so that whatever still looks at this struct finds no pointer to a
        // released object.
        z.store = nullptr;
        z.retrieve = nullptr;
        z.session = nullptr;
        z.session_started = 0;
        z.handle = nullptr;
        z.credential = nullptr;
    }
}

bool image_handle::connected() const { return session && pgn_mi_is_connected(*session); }

// Builds the text used for this file in log lines. With fh 7, share "s" and name "a/b" it gives
// "generic:7:/s/a/b". snprintf cuts anything that does not fit the buffer. It reads name without
// taking name_mutex, so call it with mutex held, as pgn_file_open does.
std::string image_handle::display_path() const {
    char text[4200];
    std::snprintf(text, sizeof text, "generic:%lu:/%s/%s", static_cast<unsigned long>(fh),
                  context ? context->share.c_str() : "", name.c_str());
    return text;
}

// The pointers are cleared after the release, so a second call does nothing. That happens in
// normal use: pgn_file_close calls this, and the destructor calls it again.
void image_handle::free_caches() {
    if (wb_cache) write_behind_cache_free_gp(wb_cache);
    if (ra_cache) read_ahead_cache_free_gp(ra_cache);
    wb_cache = nullptr;
    ra_cache = nullptr;
}

// Creates the cache that collects writes and passes them to pgn_zeda_write_cb. Returns 0 or an
// error code, with wb_cache set on success.
int image_handle::pgn_file_make_write_behind() {
    void *cell = make_cell(this);
    if (cell == nullptr) return ENOMEM;
    int rc = write_behind_cache_create_gp(static_cast<uint64_t>(pgnconfig_get().write_cache_size),
                                          pgn_zeda_write_cb, cell, &wb_cache);
    // The cache takes over the cell only when it was created. After a failure the cell still
    // belongs to this method and would leak without this free.
    if (rc != 0) std::free(cell);
    return rc;
}

// Read-side twin of pgn_file_make_write_behind, with the same rule for the cell: the cache owns it
// after success, this method after failure.
int image_handle::pgn_file_make_read_ahead() {
    void *cell = make_cell(this);
    if (cell == nullptr) return ENOMEM;
    int rc = read_ahead_cache_create_gp(static_cast<uint64_t>(pgnconfig_get().read_cache_size),
                                        pgn_zeda_read_cb, cell, &ra_cache);
    if (rc != 0) std::free(cell);
    return rc;
}

// Opens in two stages. The management interface first gives out the file handle and flags, then
// the store connection and the configured caches are built on top. Returns 0 or a positive errno
// value, unlike pgn_file_read and pgn_file_write, which return negative ones.
int image_handle::pgn_file_open(int open_flags, mode_t mode) {
    if (!connected()) return ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    // A nonzero fh means the appliance has already given out a handle, so a repeated call sends no
    // second open request.
    if (fh != 0) return 0;
    std::string path = generic_path(context->share, name);
    uint32_t mi_flags = 0;
    // The low two bits hold the access mode, and 0x40 and 0x80 are O_CREAT and O_EXCL as Linux on
    // x86 defines them. For example, O_RDWR | O_CREAT | O_EXCL is 0xC2: the low bits give 2, so
    // MI_OPEN_READ_WRITE, and both further flags are added below. The value 3 names no access mode
    // and is refused.
    switch (open_flags & 3) {
    case 0: mi_flags = MI_OPEN_READ; break;
    case 1: mi_flags = MI_OPEN_WRITE; break;
    case 2: mi_flags = MI_OPEN_READ_WRITE; break;
    default:
        PGN_LOG(LOG_LEVEL_ERROR, "Open mode %#o not supported, path '%s'.\n", static_cast<unsigned>(mode),
                path.c_str());
        return EINVAL;
    }
    if (open_flags & 0x40) mi_flags |= MI_OPEN_CREATE;
    if (open_flags & 0x80) mi_flags |= MI_OPEN_EXCLUSIVE;

    mi_open_file_v2_req request{};
    request.flags = mi_flags;
    // The request only points into path, so that string has to live until miSendRequest has
    // returned.
    request.path = path.data();
    request.mode = static_cast<uint32_t>(mode);
    request.uid = static_cast<uint32_t>(context->uid());
    request.gid = static_cast<uint32_t>(context->gid());
    mi_open_file_v2_rsp reply{};
    int sent = miSendRequest(mi_client, MI_OPEN_FILE_V2, &request, &reply);
    // The reply status means something only if the message got through, so a transport error takes
    // precedence. The same rule is used for the other requests in this code.
    int code = sent != 0 ? sent : reply.status;
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_OPEN_FILE_V2) send failed: %s\n", pgn_strerror(sent));
    } else if (reply.status == MI_STS_EEXIST && (mi_flags & MI_OPEN_EXCLUSIVE) != 0) {
        // An exclusive open asks whether the name is free: a taken one is an answer, not a fault.
        PGN_LOG(LOG_LEVEL_DEBUG, "'%s' exists already.\n", path.c_str());
    } else if (reply.status == MI_STS_EAGAIN) {
        // Kept for a writer whose connection ended and that may come back: the caller asks again.
        PGN_LOG(LOG_LEVEL_DEBUG, "'%s' is kept for another writer for now.\n", path.c_str());
    } else if (reply.status != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Received error from server: %s\n%s", pgn_strerror(reply.status),
                out_of_space_line(mi_status_is_no_space(reply.status)));
    }
    // The reply is released on each way out, including after a failed send. It starts zeroed, so
    // the release has defined fields to look at.
    if (code != 0) {
        mi_free_reply(MI_OPEN_FILE_V2, &reply);
        return map_mi_error(code);
    }
    if (reply.handle == 0) {
        // Handle 0 means "not open": a success without a handle breaks the protocol, and no
        // store connection is built for a file that cannot be addressed or closed.
        PGN_LOG(LOG_LEVEL_ERROR, "Received no file handle from server for path '%s'.\n", path.c_str());
        mi_free_reply(MI_OPEN_FILE_V2, &reply);
        return map_mi_error(MI_STS_EPROTO);
    }
    // Handle and flags are copied out before the reply is released. From here on fh is set, which
    // is what makes pgn_file_close send MI_CLOSE_FILE even if the store stage below fails.
    fh = reply.handle;
    flags = reply.flags | kFlagOperationStatistics | kFlagAcceleratorStatistics | kFlagOstMode | kFlagAdminAlerts;
    const char *tls = ost_mi_ssl_config_path(mi_client);
    if (tls != nullptr && *tls != '\0') flags |= kFlagTls | kFlagCertificates;
    mi_free_reply(MI_OPEN_FILE_V2, &reply);
    // Built after fh is set, so that the text carries the real handle number.
    const std::string shown = display_path();

    const pgnconfig_settings settings = pgnconfig_get();
    if (settings.io_path != 4)
        PGN_LOG(LOG_LEVEL_WARNING, "Unsupported IO_PATH (%d) specified. Using Quillon instead.\n", settings.io_path);
    // The configured value affects only the warning above. The path in use is the same for each
    // setting.
    io_path = kIoPathQuillon;

    int failure = 0;
    // Must come before the connect, which works on the state set up here, and zeda_info is
    // dereferenced right after a successful connect. A segment size of 0 in the context means that
    // none was chosen, so the default is used.
    pgnzeda_initialize_gp(*this, context->segment_size ? context->segment_size : Context::default_segment_size);
    failure = pgnzeda_connect_new_session_gp(*this);
    if (failure != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Failed to connect new session: %s\n", pgn_strerror(failure));
    } else {
        zeda_info->seek_back_allowed = 1;
        // A cache size of 0 turns that cache off. wb_cache or ra_cache then stays null, and
        // pgn_file_write and pgn_file_read go straight to the store connection.
        if (settings.write_cache_size != 0) {
            failure = pgn_file_make_write_behind();
            if (failure != 0)
                PGN_LOG(LOG_LEVEL_ERROR, "Failed to initialize Write Behind Cache: %s\n", pgn_strerror(failure));
        }
        // Skipped when the write-behind cache failed, since the open is going to fail anyway and
        // the first error is the one to report.
        if (failure == 0 && settings.read_cache_size != 0) {
            failure = pgn_file_make_read_ahead();
            if (failure != 0)
                PGN_LOG(LOG_LEVEL_ERROR, "Failed to initialize Read Ahead Cache: %s\n", pgn_strerror(failure));
        }
    }
    // The caller sees a plain EIO for any failure of this stage. The exact cause is found only in
    // the log.
    if (failure != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Failed to initialize Quillon io path to server %s for file '%s': %s\n",
                context->host.c_str(), shown.c_str(), pgn_strerror(failure));
        return EIO;   // half open: fh and the store state stay for close to remove
    }
    return 0;
}

// Returns the number of bytes accepted, or a negative errno value. The order matters: check for
// room, drop stale read-ahead data, write, then record how far the file now reaches.
int image_handle::pgn_file_write(const void *buffer, size_t size, off_t offset) {
    if (!connected()) return -ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    // No store state means that the file was not opened, or was closed again.
    if (!zeda_info) return -EBADF;
    // Room is checked before any byte is accepted, also when the write would only go into the
    // cache. The writer can thus be told of a full appliance here and not only at a later flush.
    if (const int code = pgnzeda_check_space(*this, size); code != 0) {
        // A check that never reached the appliance says nothing of its room: the connection is
        // gone, and with it this file's handle.
        if (code == EIO || !connected()) {
            PGN_LOG(LOG_LEVEL_ERROR,
                    "The management connection to the appliance was lost while checking for room to add %zd bytes "
                    "to path '%s', fi->fh %p.\n",
                    static_cast<ssize_t>(size), name.c_str(), static_cast<void *>(this));
            return -EIO;
        }
        PGN_LOG(LOG_LEVEL_ERROR, "No space to add %zd bytes to path '%s', fi->fh %p.\n", static_cast<ssize_t>(size),
                name.c_str(), static_cast<void *>(this));
        return -ENOSPC;
    }
    // The read-ahead cache may hold the old content of this range. Without this step a later read
    // could return bytes from before the write.
    read_ahead_cache_invalidate_gp(ra_cache, static_cast<uint64_t>(offset), size);
    uint64_t written = 0;
    int code = 0;
    if (wb_cache) {
        code = write_behind_cache_write_gp(wb_cache, buffer, static_cast<uint64_t>(offset), size);
        // A cached write is accepted whole or not at all, so success counts as size bytes. They
        // may not have left the cache yet, and an error in passing them on can surface later, in a
        // flush.
        if (code == 0) written = size;
    } else {
        code = pgnzeda_write_gp(*this, buffer, size, static_cast<uint64_t>(offset), &written);
    }
    if (code != 0) return -map_mi_error(code);
    if (written == 0) return 0;
    // This is the offset just past the last byte written, so it compares directly with a file
    // size: 512 bytes at offset 4096 give 4608. highest_offset only grows here, so rewriting an
    // earlier part does not lower it, and pgn_file_flush_locked resets it.
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(written);
    if (end > highest_offset) highest_offset = end;
    return static_cast<int>(written);
}

// Returns the number of bytes read, or a negative errno value.
int image_handle::pgn_file_read(void *buffer, size_t length, off_t offset) {
    if (!connected()) return -ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    if (!zeda_info) return -EBADF;
    // Pending writes are flushed and the open store finished first, so that the read can find them
    // on the appliance. It follows that alternating small writes and reads finish a store each
    // time. The flush returns a positive errno value, hence the minus sign.
    if (int rc = pgn_file_flush_locked()) return -rc;
    uint64_t got = 0;
    int code = ra_cache ? read_ahead_cache_read_gp(ra_cache, buffer, static_cast<uint64_t>(offset), length, &got)
                        : pgnzeda_read_gp(*this, buffer, length, static_cast<uint64_t>(offset), &got);
    if (code != 0) return -map_mi_error(code);
    return static_cast<int>(got);
}

// Public form of the flush: it checks the connection and takes the mutex. Code that already holds
// the mutex must call pgn_file_flush_locked, because locking a std::mutex twice from one thread is
// undefined behaviour.
int image_handle::pgn_file_flush() {
    if (!connected()) return ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    return pgn_file_flush_locked();
}

int image_handle::pgn_file_flush_locked() {
    // -1 is below any file size, so pgn_file_stat goes back to reporting the size that the
    // appliance gives, until the next write.
    highest_offset = -1;
    return pgn_zeda_close();
}

// Brings the written data to rest on the appliance but keeps the connection and the caches, so
// despite its name it also runs in the middle of a file's life, before reads, fsync and truncate.
// The cache is flushed before the store is finished, because flushing writes into that store.
int image_handle::pgn_zeda_close() {
    if (!zeda_info) return 0;
    int flush_error = 0, finish_error = 0;
    if (wb_cache) {
        flush_error = write_behind_cache_flush_gp(wb_cache);
        if (flush_error != 0)
            PGN_LOG(LOG_LEVEL_ERROR, "Write Behind Cache flush failed: %s\n", pgn_strerror(flush_error));
    }
    // The store is finished even after a failed flush, so that it does not stay open. If both
    // steps fail, both are logged, but the flush error is returned because it came first.
    if (zeda_info->store) {
        finish_error = finish_blob_in_image_gp(*this);
        if (finish_error != 0) PGN_LOG(LOG_LEVEL_ERROR, "Finish store failed: %s\n", pgn_strerror(finish_error));
    }
    if (flush_error != 0) return map_mi_error(flush_error);
    return map_mi_error(finish_error);
}

// Close runs the flush-and-finish step only while the management session is up: finishing
// a BLOB holds and reports its tag through the session, which cannot succeed without it.
int image_handle::pgn_file_close() {
    // Asked once and kept, so that the flush, the result and the close request below all go by the
    // same answer even if the session drops meanwhile.
    const bool up = connected();
    int first_error = 0;
    bool store_failed = false;
    if (zeda_info) {
        if (up) first_error = pgn_zeda_close();
        // The caches are released after the flush, which needs them, and before the disconnect,
        // because their callbacks use the connection.
        free_caches();
        int code = pgnzeda_disconnect_gp(*this);
        if (code != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "ZEDA disconnect failed: %s\n", pgn_strerror(code));
            // An earlier flush or finish error is kept, and the disconnect error counts only if
            // nothing failed before it.
            if (first_error == 0) first_error = map_mi_error(code);
        }
        pgnzeda_finalize_gp(*this);
        if (first_error != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "pgn_zeda_close() failed: %s\n", pgn_strerror(first_error));
            store_failed = true;
        }
    }
    // Any store failure becomes EIO. With no failure the result is 0 if the session is up and
    // ESTALE if not, since the appliance could not then be told of the close.
    int result = store_failed ? EIO : (up ? 0 : ESTALE);
    // The appliance's handle is given back even when the store side failed, otherwise it would
    // stay open there. A failure of this request makes the result EIO as well.
    if (up && fh != 0) {
        mi_file_op_req request{};
        request.reserved = 0;
        request.handle = fh;
        mi_file_op_rsp reply{};
        int sent = miSendRequest(mi_client, MI_CLOSE_FILE, &request, &reply);
        if (sent != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_CLOSE_FILE) send failed: %s\n", pgn_strerror(sent));
            PGN_LOG(LOG_LEVEL_ERROR, "mi_close_file() failed: %s\n", pgn_strerror(sent));
            result = EIO;
        } else if (reply.status != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "Received error from server: %s\n%s", pgn_strerror(reply.status),
                    out_of_space_line(mi_status_is_no_space(reply.status)));
            PGN_LOG(LOG_LEVEL_ERROR, "mi_close_file() failed: %s\n", pgn_strerror(reply.status));
            result = EIO;
        }
        mi_free_reply(MI_CLOSE_FILE, &reply);
    }
    // Cleared even if the close request failed, so a second call sends no other request for the
    // same handle.
    fh = 0;
    return result;
}

// ---- Attribute operations ------------------------------------------------------------

namespace {

// is_handle tells which member of the union counts, so the two must be set together.
mi_file_target by_handle(uint64_t handle) {
    mi_file_target target{};
    target.is_handle = TRUE;
    target.u.handle = handle;
    return target;
}

// The target points into the caller's string and copies nothing, so the string must outlive the
// request. Taking a non-const reference keeps temporaries out and gives the writable pointer that
// the field needs.
mi_file_target by_path(std::string &remote) {
    mi_file_target target{};
    target.is_handle = FALSE;
    target.u.path = remote.data();
    return target;
}

// A time whose nanoseconds are UTIME_OMIT is left alone: flag false, value zero.
void fill_times(mi_set_attr_req &request, const struct timespec times[2]) {
    // The skipped values stay zero only because the caller passes a zeroed request. With times
    // {UTIME_OMIT, 100 s + 5 ns}, set_atime is false and atime stays zero, while mtime becomes
    // {100, 5}.
    request.set_atime = times[0].tv_nsec != UTIME_OMIT;
    request.set_mtime = times[1].tv_nsec != UTIME_OMIT;
    if (request.set_atime) request.atime = {times[0].tv_sec, times[0].tv_nsec};
    if (request.set_mtime) request.mtime = {times[1].tv_sec, times[1].tv_nsec};
}

// An id of -1 (all bits set) is left alone: flag false, value zero.
void fill_owner(mi_set_attr_req &request, uid_t uid, gid_t gid) {
    // For uid -1 and gid 100 only set_gid is true, and the file's user stays as it is.
    request.set_uid = uid != static_cast<uid_t>(-1);
    request.set_gid = gid != static_cast<gid_t>(-1);
    if (request.set_uid) request.uid = static_cast<uint32_t>(uid);
    if (request.set_gid) request.gid = static_cast<uint32_t>(gid);
}

// The attribute requests that run under the retry rule with work on either side of it:
// each fills its own fields, and stat converts the answer.
struct set_owner_message {
    static constexpr uint32_t code = MI_SET_ATTR;
    // Member initialisers run before the constructor body, so request is already zeroed when
    // fill_owner sets its fields. The target is still empty at this point and is filled in by
    // exec_message.
    set_owner_message(uid_t uid, gid_t gid) { fill_owner(request, uid, gid); }
    void finish() {}
    mi_set_attr_req request{};
    mi_status_rsp reply{};
};

struct set_times_message {
    static constexpr uint32_t code = MI_SET_ATTR;
    explicit set_times_message(const struct timespec times[2]) { fill_times(request, times); }
    void finish() {}
    mi_set_attr_req request{};
    mi_status_rsp reply{};
};

struct stat_message {
    static constexpr uint32_t code = MI_STAT;
    explicit stat_message(struct stat *out_) : out(out_) {}
    // Runs only after success, so the caller's struct is left untouched when the request fails.
    // The struct belongs to the caller and must outlive the message.
    void finish() { mi_stat_to_stat(reply.attr, out); }
    struct stat *out;
    mi_stat_req request{};
    mi_stat_rsp reply{};
};

struct truncate_message {
    static constexpr uint32_t code = MI_TRUNCATE;
    // Only the length is set here. Like the other messages, this one must go through exec_message
    // to get its target.
    explicit truncate_message(uint64_t length) { request.length = length; }
    void finish() {}
    mi_truncate_req request{};
    mi_status_rsp reply{};
};

// The retry rule for one of the messages above, aimed at `target`. The transport result,
// or the reply status when that is 0; the answer is converted only on success.
template <class Message>
int exec_message(Context &context, std::shared_ptr<MISession> session, const mi_file_target &target,
                 Message &message, bool no_retry) {
    message.request.target = target;
    // The pgn:: prefix selects the untyped function declared directly in that namespace. Without
    // it, overload resolution would also consider this template, which shares its name.
    const int sent = pgn::exec_message(context, std::move(session), Message::code, &message.request,
                                       &message.reply, no_retry);
    const int result = sent != 0 ? sent : message.reply.status;
    // The conversion reads the reply, so it has to come before the release below.
    if (result == 0) message.finish();
    mi_free_reply(Message::code, &message.reply);
    return result;
}

// The retry rule for a request whose reply is a status alone, sent as it is.
int exec_status(Context &context, uint32_t code, void *request) {
    mi_status_rsp reply{};
    const int sent = pgn::exec_message(context, context.current_session(), code, request, &reply);
    const int result = sent != 0 ? sent : reply.status;
    mi_free_reply(code, &reply);
    return result;
}

// A path operation's end: the ERROR line (unless `quiet`), then the errno value.
int path_result(const char *operation, int result, bool quiet, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Returns a positive errno value, and the trace line shows the same one. quiet suppresses only the
// ERROR line, not the result.
int path_result(const char *operation, int result, bool quiet, const char *format, ...) {
    if (result != 0 && !quiet) {
        va_list args;
        va_start(args, format);
        // The arguments arrive as a va_list, so the log function is called directly. File and line
        // in the message are therefore those of this call, not of the path operation.
        LogVPrintMessage(LOG_LEVEL_ERROR, __FILE__, __LINE__, LogGetCurrent(), nullptr, format, args);
        va_end(args);
    }
    const int mapped = map_mi_error(result);
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", operation, mapped);
    return mapped;
}

}  // namespace

// Turns a path within the share into the text sent to the appliance. A null share counts as empty,
// and a text longer than 4095 bytes is cut, so 5000 bytes become the first 4095.
std::string pgn_remote_path(const char *share_text, const std::string &path) {
    std::string remote = generic_path(share_text ? share_text : "", path);
    if (remote.size() > 4095) remote.resize(4095);
    return remote;
}

// Returns a copy made under name_mutex alone, so it can be called with or without mutex held.
// handle_result depends on this: fsync and truncate call it while holding mutex, stat does not.
std::string image_handle::current_name() const {
    std::lock_guard<std::mutex> guard(name_mutex);
    return name;
}

void image_handle::pgn_file_set_name(const std::string &new_name) {
    std::string replacement = new_name;   // the copy is made before any lock is taken
    std::lock_guard<std::mutex> guard(mutex);
    // The order is mutex first, then name_mutex, as when handle_result runs under mutex. Taking
    // them the other way round anywhere could deadlock. Both are needed because pgn_file_open and
    // pgn_file_write read name under mutex alone.
    std::lock_guard<std::mutex> name_guard(name_mutex);
    // Swapping allocates nothing. The old text ends up in replacement, which is declared before
    // the guards and is thus freed after both locks are released.
    name.swap(replacement);
}

// Common end of the operations on an open file: logs a failure and translates the code. For
// "truncate" with detail " to 100" on handle 7 the line begins: Failed to truncate handle 7, path
// 'a' to 100. The raw code is logged and the mapped one returned.
int image_handle::handle_result(int result, const char *what, const std::string &detail) const {
    if (result != 0)
        PGN_LOG(LOG_LEVEL_ERROR, "Failed to %s handle %lu, path '%s'%s: %s\n%s", what, static_cast<unsigned long>(fh),
                current_name().c_str(), detail.c_str(), pgn_strerror(result),
                out_of_space_line(mi_status_is_no_space(result)));
    return map_mi_error(result);
}

int image_handle::pgn_file_fsync(bool flag) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: fh %lu, flag %d\n", "pgn_file_fsync", static_cast<unsigned long>(fh),
            flag ? 1 : 0);
    if (!connected()) return ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    // The appliance can sync only what has reached it, so the cache and the unfinished store go
    // first. If that fails, no sync is requested and the flush error is returned.
    if (int rc = pgn_file_flush_locked()) return rc;
    mi_fsync_req request{};
    request.handle = fh;
    request.flag = flag ? TRUE : FALSE;
    mi_status_rsp reply{};
    const int sent = miSendRequest(mi_client, MI_FSYNC, &request, &reply);
    const int result = sent != 0 ? sent : reply.status;
    mi_free_reply(MI_FSYNC, &reply);
    return handle_result(result, "fsync");
}

int image_handle::pgn_file_set_times(const struct timespec times[2]) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: fh %lu\n", "pgn_file_set_times", static_cast<unsigned long>(fh));
    if (!connected()) return ESTALE;
    set_times_message message(times);
    // Sent over the session kept in this handle and with no_retry true, whereas the path
    // operations use the context's current session and pass false. The number in fh was given out
    // for this session's connection and would mean nothing on another.
    return handle_result(exec_message(*context, session, by_handle(fh), message, true), "set times for");
}

// Needs no flush, because the mode does not depend on data still waiting to be written.
int image_handle::pgn_file_set_mode(mode_t mode) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: fh %lu, mode %#o\n", "pgn_file_set_mode", static_cast<unsigned long>(fh),
            static_cast<unsigned>(mode));
    mi_set_attr_req request{};
    request.target = by_handle(fh);
    request.set_mode = TRUE;
    request.mode = static_cast<uint32_t>(mode);
    mi_status_rsp reply{};
    const int sent = miSendRequest(mi_client, MI_SET_ATTR, &request, &reply);
    const int result = sent != 0 ? sent : reply.status;
    mi_free_reply(MI_SET_ATTR, &reply);
    return handle_result(result, "set mode for");
}

// A failed change of owner writes no line of its own.
int image_handle::pgn_file_set_owner(uid_t uid, gid_t gid) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: fh %lu, uid %d, gid %d\n", "pgn_file_set_owner",
            static_cast<unsigned long>(fh), static_cast<int>(uid), static_cast<int>(gid));
    if (!connected()) return ESTALE;
    set_owner_message message(uid, gid);
    // Bypasses handle_result, which would write the ERROR line, and only translates the code.
    return map_mi_error(exec_message(*context, session, by_handle(fh), message, true));
}

// Asks the appliance and then corrects the size for data that it does not have yet. If it reports
// 1000 bytes and highest_offset is 4608, the caller gets 4608. If it reports 8000, that stands.
int image_handle::pgn_file_stat(struct stat *out) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: fh %lu\n", "pgn_file_stat", static_cast<unsigned long>(fh));
    if (!connected()) return ESTALE;
    stat_message message(out);
    const int result = exec_message(*context, session, by_handle(fh), message, true);
    // Bytes still in the write-behind cache or in an unfinished BLOB are not on the
    // appliance yet, but they are the file's.
    if (result == 0 && highest_offset > static_cast<int64_t>(out->st_size))
        out->st_size = static_cast<off_t>(highest_offset);
    return handle_result(result, "stat");
}

int image_handle::pgn_file_truncate(uint64_t length) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: fh %lu, length %lu\n", "pgn_file_truncate", static_cast<unsigned long>(fh),
            static_cast<unsigned long>(length));
    if (!connected()) return ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    // Bytes still waiting could lie beyond the new length. If they reached the appliance after the
    // cut, they would make the file longer again, so they go out first, and without a successful
    // flush nothing is cut.
    if (int rc = pgn_file_flush_locked()) return rc;
    // Nothing read before the cut may be served after it, whatever the appliance answers.
    read_ahead_cache_invalidate_gp(ra_cache, length, UINT64_MAX - length);
    // The store state learns of the new length before the request is sent, and is told whether or
    // not the appliance then accepts it.
    if (zeda_info) pgnzeda_notify_truncate(*this, length);
    truncate_message message(length);
    // Large enough for any 64-bit length: 4 characters for " to ", up to 20 digits and the
    // terminator make 25.
    char detail[48];
    std::snprintf(detail, sizeof detail, " to %lu", static_cast<unsigned long>(length));
    return handle_result(exec_message(*context, session, by_handle(fh), message, true), "truncate", detail);
}

int Context::pgn_path_stat(const std::string &path, struct stat *out) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s'\n", "pgn_path_stat", path.c_str());
    // Kept as a local variable because by_path only points into it, and it must last until
    // exec_message returns. The other path operations do the same.
    std::string remote = pgn_remote_path(share_text, path);
    stat_message message(out);
    const int result = exec_message(*this, current_session(), by_path(remote), message, false);
    // A plain ENOENT from the server is how a caller learns that a name is free: no line.
    return path_result("pgn_path_stat", result, result == ENOENT, "Failed to stat path '%s': %s\n", path.c_str(),
                       pgn_strerror(result));
}

int Context::pgn_path_set_times(const std::string &path, const struct timespec times[2]) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s'\n", "pgn_path_set_times", path.c_str());
    std::string remote = pgn_remote_path(share_text, path);
    set_times_message message(times);
    // Works by name and needs no open file. The session is fetched afresh, and no_retry is false,
    // so the retry rule applies.
    const int result = exec_message(*this, current_session(), by_path(remote), message, false);
    return path_result("pgn_path_set_times", result, false, "Failed to set times for path '%s': %s\n",
                       path.c_str(), pgn_strerror(result));
}

int Context::pgn_path_set_mode(const std::string &path, mode_t mode) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s', mode %#o\n", "pgn_path_set_mode", path.c_str(),
            static_cast<unsigned>(mode));
    std::string remote = pgn_remote_path(share_text, path);
    mi_set_attr_req request{};
    request.target = by_path(remote);
    request.set_mode = TRUE;
    request.mode = static_cast<uint32_t>(mode);
    // The reply is a bare status and the request is complete, so exec_status sends it without a
    // message type.
    const int result = exec_status(*this, MI_SET_ATTR, &request);
    return path_result("pgn_path_set_mode", result, false, "Failed to set mode for path '%s': %s\n", path.c_str(),
                       pgn_strerror(result));
}

int Context::pgn_path_set_owner(const std::string &path, uid_t uid, gid_t gid) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s', uid %d, gid %d\n", "pgn_path_set_owner", path.c_str(),
            static_cast<int>(uid), static_cast<int>(gid));
    std::string remote = pgn_remote_path(share_text, path);
    set_owner_message message(uid, gid);
    const int result = exec_message(*this, current_session(), by_path(remote), message, false);
    // quiet is true, so a failure writes no line here either, as in pgn_file_set_owner. The "%s"
    // and "" only satisfy the printf-style parameters and are not printed.
    return path_result("pgn_path_set_owner", result, true, "%s", "");
}

// Sends the new length by name, without the flush and cache steps that pgn_file_truncate needs for
// its own open file.
int Context::pgn_path_truncate(const std::string &path, uint64_t length) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s', length %lu\n", "pgn_path_truncate", path.c_str(),
            static_cast<unsigned long>(length));
    std::string remote = pgn_remote_path(share_text, path);
    truncate_message message(length);
    const int result = exec_message(*this, current_session(), by_path(remote), message, false);
    return path_result("pgn_path_truncate", result, false, "Failed to truncate path '%s' to %lu: %s\n",
                       path.c_str(), static_cast<unsigned long>(length), pgn_strerror(result));
}

int Context::pgn_path_symlink(const std::string &target, const std::string &path) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: target '%s', path '%s'\n", "pgn_path_symlink", target.c_str(),
            path.c_str());
    // Only the link's own path gets the share prefix. The target is stored as the caller gave it,
    // since it is the link's content and not a place to look up.
    std::string remote = pgn_remote_path(share_text, path);
    // A copy, because the request field takes a writable pointer and target is const. It must live
    // until the request has been sent.
    std::string content = target;
    mi_symlink_req request{};
    request.content = content.data();
    request.path = remote.data();
    request.uid = static_cast<uint32_t>(uid());
    request.gid = static_cast<uint32_t>(gid());
    const int result = exec_status(*this, MI_SYMLINK, &request);
    return path_result("pgn_path_symlink", result, false, "Failed to create symlink '%s' with content %s: %s\n",
                       path.c_str(), target.c_str(), pgn_strerror(result));
}

int Context::pgn_path_readlink(const std::string &path, char *buffer, size_t size) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s', size %zu\n", "pgn_path_readlink", path.c_str(), size);
    std::string remote = pgn_remote_path(share_text, path);
    mi_path_req request{remote.data()};
    mi_readlink_rsp reply{};
    const int sent = pgn::exec_message(*this, current_session(), MI_READLINK, &request, &reply);
    int result = sent != 0 ? sent : reply.status;
    int mapped = map_mi_error(result);
    if (result == 0) {
        // Copied before the reply is released. snprintf cuts to the buffer and terminates it:
        // content "abcdef" with size 4 gives "abc", and the result is still 0. A reply without
        // content gives an empty string.
        const int printed = std::snprintf(buffer, size, "%s", reply.content ? reply.content : "");
        if (printed < 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "Failed to read symlink '%s' with buffer size %zu: %s\n", path.c_str(), size,
                    std::strerror(errno));
            mapped = -printed;
        }
    }
    mi_free_reply(MI_READLINK, &reply);
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "pgn_path_readlink", mapped);
    return mapped;
}

int Context::pgn_path_statfs(const std::string &path, struct statvfs *out) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s'\n", "pgn_path_statfs", path.c_str());
    std::string remote = pgn_remote_path(share_text, path);
    mi_path_req request{remote.data()};
    mi_statfs_rsp reply{};
    const int sent = pgn::exec_message(*this, current_session(), MI_STATFS, &request, &reply);
    const int result = sent != 0 ? sent : reply.status;
    if (result == 0) {
        // Zeroed first so that fields without a counterpart in the reply are 0 and not leftovers
        // of the caller's memory. On failure the struct is not touched at all.
        std::memset(out, 0, sizeof *out);
        out->f_bsize = reply.bsize;
        out->f_frsize = reply.frsize;
        out->f_blocks = reply.blocks;
        out->f_bfree = reply.bfree;
        out->f_bavail = reply.bavail;
        out->f_files = reply.files;
        out->f_ffree = reply.ffree;
        out->f_favail = reply.favail;
        out->f_fsid = reply.fsid;
        out->f_flag = reply.flag;
        out->f_namemax = reply.namemax;
    }
    mi_free_reply(MI_STATFS, &reply);
    return path_result("pgn_path_statfs", result, false, "Failed to get filesystem info for path '%s': %s\n",
                       path.c_str(), pgn_strerror(result));
}

// Sending and logging are left to exec_path_message. It gets this file and line to use as the
// place of the call.
int unlink(Context &context, const std::string &name) {
    return exec_path_message(context, MI_UNLINK, "MI_UNLINK", "unlink", name, __FILE__, __LINE__);
}

// Creates the file by opening it exclusively and closing it at once, with no store connection, as
// no data is written. Returns 0 or a negative errno value, whereas pgn_file_open and
// pgn_file_close return positive ones.
int create_empty(Context &context, const std::string &name) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s'\n", "create_empty", name.c_str());
    std::shared_ptr<MISession> session = context.current_session();
    std::string path = generic_path(context.share, name);
    mi_open_file_v2_req open_request{};
    // With MI_OPEN_EXCLUSIVE a name that is already taken makes the open fail, so an existing file
    // is not reused as the new empty one.
    open_request.flags = MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE;
    open_request.path = path.data();
    open_request.mode = 0600;
    open_request.uid = static_cast<uint32_t>(context.uid());
    open_request.gid = static_cast<uint32_t>(context.gid());
    mi_open_file_v2_rsp opened{};
    int result = 0;
    if (!session || !pgn_mi_is_connected(*session)) {
        result = -ESTALE;
    } else if (int sent = miSendRequest(session->client(), MI_OPEN_FILE_V2, &open_request, &opened)) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_OPEN_FILE_V2) send failed: %s\n", pgn_strerror(sent));
        result = -EIO;
    } else if (opened.status != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Received error from server: %s\n%s", pgn_strerror(opened.status),
                out_of_space_line(mi_status_is_no_space(opened.status)));
        result = -map_mi_error(opened.status);
    }
    // Copied before the reply is released, because the close request below still needs it.
    const uint64_t handle = result == 0 ? opened.handle : 0;
    mi_free_reply(MI_OPEN_FILE_V2, &opened);
    // Handle 0 means that no file is open, so there is nothing to close, and the reply is treated
    // as a protocol error, as in pgn_file_open.
    if (result == 0 && handle == 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Received no file handle from server for path '%s'.\n", path.c_str());
        result = -map_mi_error(MI_STS_EPROTO);
    } else if (result == 0) {
        mi_file_op_req close_request{};
        close_request.handle = handle;
        mi_file_op_rsp closed{};
        // A failed close makes the result negative although the open has already succeeded, so an
        // error from this function does not prove that the name is still free.
        if (int sent = miSendRequest(session->client(), MI_CLOSE_FILE, &close_request, &closed)) {
            PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_CLOSE_FILE) send failed: %s\n", pgn_strerror(sent));
            result = -EIO;
        } else if (closed.status != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "Received error from server: %s\n%s", pgn_strerror(closed.status),
                    out_of_space_line(mi_status_is_no_space(closed.status)));
            result = -map_mi_error(closed.status);
        }
        mi_free_reply(MI_CLOSE_FILE, &closed);
    }
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "create_empty", result);
    return result;
}

}  // namespace pgn
