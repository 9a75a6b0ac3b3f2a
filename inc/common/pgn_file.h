// inc/common/pgn_file.h: one file on the appliance that the plug-in holds open (an image
// piece or a log file). Its name and handle live on the appliance's management interface;
// its contents go through a store connection of its own (inc/common/pgnzeda.h), behind the
// write-behind and read-ahead caches when they are configured.
//
// Open, flush and close return 0 or a positive errno value; read and write return the
// bytes moved or a negative errno value. A handle whose management session is not
// connected answers ESTALE without sending anything. `mutex` serialises open, write, read
// and flush; close does not take it (the owner calls it when nothing else can run).
//
// The attribute operations (fsync, set times, mode and owner, stat, truncate) address the
// open file by its handle and answer 0 or a positive errno value. They go over the
// handle's own session and are never retried: after a transport failure the handle's
// session is gone, and only a new open can give it another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

struct ost_mi_client;
typedef struct ost_mi_client ost_mi_client_t;
struct stat;
struct write_behind_cache_t;
struct read_ahead_cache_t;
struct pgnzeda_info_t;

namespace pgn {

class Context;
class MISession;

class image_handle {
public:
    image_handle(Context *context, const std::string &name);
    ~image_handle();   // releases the store state left by a failed open; never sends anything
    image_handle(const image_handle &) = delete;
    image_handle &operator=(const image_handle &) = delete;

    // open_flags: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT and O_EXCL; mode: permissions.
    int pgn_file_open(int open_flags, mode_t mode);
    int pgn_file_write(const void *buffer, size_t size, off_t offset);
    int pgn_file_read(void *buffer, size_t length, off_t offset);
    int pgn_file_flush();
    int pgn_file_close();

    int pgn_file_make_write_behind();
    int pgn_file_make_read_ahead();
    // The flush step (caller holds `mutex`): empties the write-behind cache and finishes the
    // BLOB being written.
    int pgn_file_flush_locked();
    int pgn_zeda_close();

    // Asks the appliance to make the file's data durable (MI_FSYNC with `flag`), after
    // emptying the write-behind cache and finishing the BLOB being written.
    int pgn_file_fsync(bool flag);
    // Access time, then modification time; a time whose tv_nsec is UTIME_OMIT stays as it
    // is. UTIME_NOW travels unchanged and the appliance reads its own clock.
    int pgn_file_set_times(const struct timespec times[2]);
    // Sent even when the session is down (answers EIO then).
    int pgn_file_set_mode(mode_t mode);
    // An id of -1 stays as it is.
    int pgn_file_set_owner(uid_t uid, gid_t gid);
    // The appliance's attributes; the size is at least the end of what this handle has
    // written since its last flush.
    int pgn_file_stat(struct stat *out);
    // Flushes first; the read-ahead cache and the extent cache forget everything from
    // `length` on, whether the appliance then cuts the file or not.
    int pgn_file_truncate(uint64_t length);
    // Replaces the name this handle goes by (in messages and in what the store glue
    // reports). It waits for a running open, read, write, flush, fsync or truncate, and the
    // operations that do not wait for those read the name through current_name().
    void pgn_file_set_name(const std::string &new_name);
    std::string current_name() const;

    // "generic:%lu:/<share>/<name>", how messages show an open file.
    std::string display_path() const;
    bool connected() const;

    uint64_t fh = 0;   // the server's file handle; 0 while not open
    ost_mi_client_t *mi_client = nullptr;
    double write_seconds = 0, include_seconds = 0;
    uint64_t bytes_written = 0, bytes_included = 0;
    double store_seconds = 0;
    uint64_t link_statistics[4] = {};        // virtual_tx, virtual_rx, actual_tx, actual_rx
    uint64_t operation_statistics[3] = {};   // input, unique_precompressed, unique_compressed
    uint64_t ingest_data_bytes = 0, ingest_synth_bytes = 0, synth_extents = 0, data_extents = 0,
             store_call_ms = 0;
    uint64_t space_credit = 0;   // bytes the appliance has agreed to take for this file
    uint32_t admin_alert_count = 0;
    write_behind_cache_t *wb_cache = nullptr;
    read_ahead_cache_t *ra_cache = nullptr;
    std::unique_ptr<pgnzeda_info_t> zeda_info;
    uint32_t flags = 0;     // capability flags (see pgn_file.cpp)
    uint32_t io_path = 0;   // 16 once open
    Context *context;
    std::shared_ptr<MISession> session;
    std::mutex mutex;
    std::string name;   // written only by pgn_file_set_name, under `mutex` and name_mutex
    int64_t highest_offset = -1;

    // Capability flag bits the plug-in reads.
    static constexpr uint32_t kFlagTls = 0x02;
    static constexpr uint32_t kFlagShaAes = 0x04;
    static constexpr uint32_t kFlagSha256Aes256 = 0x08;
    static constexpr uint32_t kFlagCertificates = 0x20;
    static constexpr uint32_t kFlagOperationStatistics = 0x40;
    static constexpr uint32_t kFlagAcceleratorStatistics = 0x200;
    static constexpr uint32_t kFlagOstMode = 0x400;
    static constexpr uint32_t kFlagAdminAlerts = 0x800;
    static constexpr uint32_t kIoPathQuillon = 16;

private:
    void free_caches();
    // The end of the handle operations: an ERROR line "Failed to <what> handle <fh>, path
    // '<name>'<detail>: <text>" for a failure, then the errno value of `result`.
    int handle_result(int result, const char *what, const std::string &detail = "") const;

    mutable std::mutex name_mutex;
};

// "generic:/<share>/<path>" cut to 4095 characters, how the path operations of the context
// name their target. A cut path never reaches the appliance: it no longer fits into one
// request, which then fails to encode (ERANGE).
std::string pgn_remote_path(const char *share_text, const std::string &path);

// Removes the named file through the context's current session, under its retry rule.
// 0, -EIO when the request could not be sent, or minus the errno of the server's status.
int unlink(Context &context, const std::string &name);

// Creates the named file, empty, where no file of that name is (MI_OPEN_FILE_V2 with
// create and exclusive, mode 0600), and closes it at once (MI_CLOSE_FILE): no store
// connection is made for it. Sent once through the context's current session, like a file
// open. 0, -EIO when a request could not be sent, or minus the errno of the server's status
// (-EEXIST: the name was taken).
int create_empty(Context &context, const std::string &name);

}  // namespace pgn
