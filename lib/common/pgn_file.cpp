// lib/common/pgn_file.cpp: files on the appliance - open and close through the management
// interface, contents through the file's store connection and caches.
//
// Capability flags: the MI_OPEN_FILE_V2 reply's flags with 0x40 (operation statistics),
// 0x200 (accelerator statistics), 0x400 (the "ost" virtual servers) and 0x800
// (administrative alerts) always added, and 0x02 and 0x20 (certificate credentials) when
// the management session runs with a TLS directory.
#include "inc/common/pgn_file.h"

#include <cerrno>
#include <cstdlib>

#include "dm/inc/ost_mi.h"
#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/pgnconfig.h"
#include "inc/common/pgnracache.h"
#include "inc/common/pgnzeda.h"

namespace pgn {

namespace {

image_handle *handle_of(void *cell) { return *static_cast<image_handle **>(cell); }

int pgn_zeda_write_cb(const void *buffer, uint64_t offset, uint64_t length, void *cell) {
    image_handle *ih = handle_of(cell);
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: offset %lu, length %lu, ih %p\n", "pgn_zeda_write_cb",
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length), static_cast<void *>(ih));
    uint64_t written = 0;
    int code = pgnzeda_write_gp(*ih, buffer, length, offset, &written);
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
    auto *cell = static_cast<image_handle **>(std::malloc(sizeof(image_handle *)));
    if (cell != nullptr) *cell = ih;
    return cell;
}

}  // namespace

image_handle::image_handle(Context *owner, const std::string &object_name)
    : context(owner), session(owner ? owner->current_session() : nullptr), name(object_name) {
    mi_client = session ? session->client() : nullptr;
}

// A handle whose open failed half way and was never closed still owns store objects and
// caches: they are released here without a word to the appliance.
image_handle::~image_handle() {
    free_caches();
    if (zeda_info) {
        pgnzeda_info_t &z = *zeda_info;
        if (z.store) zeda2_store_finish(z.store, 0, nullptr), zeda2_store_destroy(z.store, 0, nullptr);
        if (z.retrieve) zeda2_retrieve_finish(z.retrieve, 0, nullptr), zeda2_retrieve_destroy(z.retrieve, 0, nullptr);
        if (z.session) {
            if (z.session_started) zeda2_session_finish(z.session, 0, nullptr);
            zeda2_session_destroy(z.session, 0, nullptr);
        }
        if (z.handle) zeda2_disconnect(z.handle, 0, nullptr), zeda2_handle_destroy(z.handle, 0, nullptr);
        if (z.credential) zeda2_credential_destroy(z.credential, 0, nullptr);
        z.store = nullptr;
        z.retrieve = nullptr;
        z.session = nullptr;
        z.session_started = 0;
        z.handle = nullptr;
        z.credential = nullptr;
    }
}

bool image_handle::connected() const { return session && pgn_mi_is_connected(*session); }

std::string image_handle::display_path() const {
    char text[4200];
    std::snprintf(text, sizeof text, "generic:%lu:/%s/%s", static_cast<unsigned long>(fh),
                  context ? context->share.c_str() : "", name.c_str());
    return text;
}

void image_handle::free_caches() {
    if (wb_cache) write_behind_cache_free_gp(wb_cache);
    if (ra_cache) read_ahead_cache_free_gp(ra_cache);
    wb_cache = nullptr;
    ra_cache = nullptr;
}

int image_handle::pgn_file_make_write_behind() {
    void *cell = make_cell(this);
    if (cell == nullptr) return ENOMEM;
    int rc = write_behind_cache_create_gp(static_cast<uint64_t>(pgnconfig_get().write_cache_size),
                                          pgn_zeda_write_cb, cell, &wb_cache);
    if (rc != 0) std::free(cell);
    return rc;
}

int image_handle::pgn_file_make_read_ahead() {
    void *cell = make_cell(this);
    if (cell == nullptr) return ENOMEM;
    int rc = read_ahead_cache_create_gp(static_cast<uint64_t>(pgnconfig_get().read_cache_size),
                                        pgn_zeda_read_cb, cell, &ra_cache);
    if (rc != 0) std::free(cell);
    return rc;
}

int image_handle::pgn_file_open(int open_flags, mode_t mode) {
    if (!connected()) return ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    if (fh != 0) return 0;
    std::string path = generic_path(context->share, name);
    uint32_t mi_flags = 0;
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
    request.path = path.data();
    request.mode = static_cast<uint32_t>(mode);
    request.uid = static_cast<uint32_t>(context->uid());
    request.gid = static_cast<uint32_t>(context->gid());
    mi_open_file_v2_rsp reply{};
    int sent = miSendRequest(mi_client, MI_OPEN_FILE_V2, &request, &reply);
    int code = sent != 0 ? sent : reply.status;
    if (sent != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Message(MI_OPEN_FILE_V2) send failed: %s\n", pgn_strerror(sent));
    } else if (reply.status != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Received error from server: %s\n", pgn_strerror(reply.status));
    }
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
    fh = reply.handle;
    flags = reply.flags | kFlagOperationStatistics | kFlagAcceleratorStatistics | kFlagOstMode | kFlagAdminAlerts;
    const char *tls = ost_mi_ssl_config_path(mi_client);
    if (tls != nullptr && *tls != '\0') flags |= kFlagTls | kFlagCertificates;
    mi_free_reply(MI_OPEN_FILE_V2, &reply);
    const std::string shown = display_path();

    const pgnconfig_settings settings = pgnconfig_get();
    if (settings.io_path != 4)
        PGN_LOG(LOG_LEVEL_WARNING, "Unsupported IO_PATH (%d) specified. Using Quillon instead.\n", settings.io_path);
    io_path = kIoPathQuillon;

    int failure = 0;
    pgnzeda_initialize_gp(*this, context->segment_size ? context->segment_size : Context::default_segment_size);
    failure = pgnzeda_connect_new_session_gp(*this);
    if (failure != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Failed to connect new session: %s\n", pgn_strerror(failure));
    } else {
        zeda_info->seek_back_allowed = 1;
        if (settings.write_cache_size != 0) {
            failure = pgn_file_make_write_behind();
            if (failure != 0)
                PGN_LOG(LOG_LEVEL_ERROR, "Failed to initialize Write Behind Cache: %s\n", pgn_strerror(failure));
        }
        if (failure == 0 && settings.read_cache_size != 0) {
            failure = pgn_file_make_read_ahead();
            if (failure != 0)
                PGN_LOG(LOG_LEVEL_ERROR, "Failed to initialize Read Ahead Cache: %s\n", pgn_strerror(failure));
        }
    }
    if (failure != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "Failed to initialize Quillon io path to server %s for file '%s': %s\n",
                context->host.c_str(), shown.c_str(), pgn_strerror(failure));
        return EIO;   // half open: fh and the store state stay for close to remove
    }
    return 0;
}

bool image_handle::pgn_file_holds_nothing() {
    if (fh == 0 || !connected()) return false;
    mi_zeda_get_extent_req request{};
    request.handle = fh;
    request.offset = 0;
    mi_zeda_get_extent_rsp reply{};
    const int sent = miSendRequest(mi_client, MI_ZEDA_GET_EXTENT, &request, &reply);
    const bool empty = sent == 0 && reply.status == 0 && reply.length == 0;
    mi_free_reply(MI_ZEDA_GET_EXTENT, &reply);
    return empty;
}

int image_handle::pgn_file_write(const void *buffer, size_t size, off_t offset) {
    if (!connected()) return -ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    if (!zeda_info) return -EBADF;
    if (pgnzeda_check_space(*this, size) != 0) {
        PGN_LOG(LOG_LEVEL_ERROR, "No space to add %zd bytes to path '%s', fi->fh %p.\n", static_cast<ssize_t>(size),
                name.c_str(), static_cast<void *>(this));
        return -ENOSPC;
    }
    read_ahead_cache_invalidate_gp(ra_cache, static_cast<uint64_t>(offset), size);
    uint64_t written = 0;
    int code = 0;
    if (wb_cache) {
        code = write_behind_cache_write_gp(wb_cache, buffer, static_cast<uint64_t>(offset), size);
        if (code == 0) written = size;
    } else {
        code = pgnzeda_write_gp(*this, buffer, size, static_cast<uint64_t>(offset), &written);
    }
    if (code != 0) return -map_mi_error(code);
    if (written == 0) return 0;
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(written);
    if (end > highest_offset) highest_offset = end;
    return static_cast<int>(written);
}

int image_handle::pgn_file_read(void *buffer, size_t length, off_t offset) {
    if (!connected()) return -ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    if (!zeda_info) return -EBADF;
    if (int rc = pgn_file_flush_locked()) return -rc;
    uint64_t got = 0;
    int code = ra_cache ? read_ahead_cache_read_gp(ra_cache, buffer, static_cast<uint64_t>(offset), length, &got)
                        : pgnzeda_read_gp(*this, buffer, length, static_cast<uint64_t>(offset), &got);
    if (code != 0) return -map_mi_error(code);
    return static_cast<int>(got);
}

int image_handle::pgn_file_flush() {
    if (!connected()) return ESTALE;
    std::lock_guard<std::mutex> guard(mutex);
    return pgn_file_flush_locked();
}

int image_handle::pgn_file_flush_locked() {
    highest_offset = -1;
    return pgn_zeda_close();
}

int image_handle::pgn_zeda_close() {
    if (!zeda_info) return 0;
    int flush_error = 0, finish_error = 0;
    if (wb_cache) {
        flush_error = write_behind_cache_flush_gp(wb_cache);
        if (flush_error != 0)
            PGN_LOG(LOG_LEVEL_ERROR, "Write Behind Cache flush failed: %s\n", pgn_strerror(flush_error));
    }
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
    const bool up = connected();
    int first_error = 0;
    bool store_failed = false;
    if (zeda_info) {
        if (up) first_error = pgn_zeda_close();
        free_caches();
        int code = pgnzeda_disconnect_gp(*this);
        if (code != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "ZEDA disconnect failed: %s\n", pgn_strerror(code));
            if (first_error == 0) first_error = map_mi_error(code);
        }
        pgnzeda_finalize_gp(*this);
        if (first_error != 0) {
            PGN_LOG(LOG_LEVEL_ERROR, "pgn_zeda_close() failed: %s\n", pgn_strerror(first_error));
            store_failed = true;
        }
    }
    int result = store_failed ? EIO : (up ? 0 : ESTALE);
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
            PGN_LOG(LOG_LEVEL_ERROR, "Received error from server: %s\n", pgn_strerror(reply.status));
            PGN_LOG(LOG_LEVEL_ERROR, "mi_close_file() failed: %s\n", pgn_strerror(reply.status));
            result = EIO;
        }
        mi_free_reply(MI_CLOSE_FILE, &reply);
    }
    fh = 0;
    return result;
}

int unlink(Context &context, const std::string &name) {
    return exec_path_message(context, MI_UNLINK, "MI_UNLINK", "unlink", name, __FILE__, __LINE__);
}

}  // namespace pgn
