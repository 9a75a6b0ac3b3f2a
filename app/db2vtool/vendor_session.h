// app/db2vtool/vendor_session.h: one vendor session driven from the utility, with the
// records IBM's API asks the caller to fill, and the error that carries a plug-in's
// return and reason codes.
//
// The plug-in keeps at most one session per process, so a caller ends one session before
// it starts the next. A write session is committed only after all of its data was taken:
// once a write failed, the session ends with an abort, so a partial image piece or log is
// never finalised on the appliance.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "inc/db2/db2_vendor_api.h"

namespace db2 {

// A plug-in call that answered with a code the operation does not accept.
class api_error : public std::exception {
public:
    api_error(std::string message, int32_t api_rc, int32_t reason);
    ~api_error() override;
    const char *what() const noexcept override { return text_.c_str(); }

    const std::string &message() const { return message_; }
    int32_t api_rc() const { return api_rc_; }
    int32_t reason() const { return reason_; }

private:
    std::string message_;
    int32_t api_rc_;
    int32_t reason_;
    std::string text_;
};

// The utility's own text for a plug-in reason code.
std::string reason_text(int32_t reason);

}  // namespace db2

namespace db2vtool {

class PluginLibrary;

// Vendor action codes of the utility; each maps to one action letter of DB2_info.
enum VendorAction {
    VENDOR_BACKUP_IMAGE = 0,
    VENDOR_RESTORE_IMAGE = 1,
    VENDOR_ARCHIVE_LOG = 2,
    VENDOR_RETRIEVE_LOG = 3,
    VENDOR_QUERY_IMAGES = 4,
    VENDOR_QUERY_LOGS = 5,
    VENDOR_DELETE_IMAGES = 6,
    VENDOR_DELETE_LOGS = 7,
};

// Bytes moved per sqluvput / sqluvget.
constexpr int TRANSFER_SIZE = 16384;
// Bytes moved per read or write of the local file: the transfers of many calls at once.
constexpr int FILE_CHUNK_SIZE = 64 * TRANSFER_SIZE;
// Chunks of a file being backed up that are read ahead of the calls that hand them over.
constexpr int FILE_CHUNKS_AHEAD = 3;
// Bytes a restore asks the plug-in for in one call, and writes to the local file in one write:
// a chunk the plug-in fills from its read-ahead cache while the bytes are still near the
// processor. A call for more than the cache holds (30 MiB) would have the store's data expanded
// straight into the chunk, but into memory far from the caches: the expansion and the file's
// write then cost more than the copy through the cache that they save.
constexpr int RESTORE_CHUNK_SIZE = FILE_CHUNK_SIZE;
// Chunks of a restored file read ahead of its writes at most: enough to hold what the plug-in
// hands over from one fill of its read-ahead cache while the writer catches up.
constexpr int RESTORE_CHUNKS_AHEAD = 16;

// What every record of one session names.
struct SessionNames {
    unsigned partition = 0;   // handed on as the 16-bit node number
    std::string dbname;
    std::string alias;
    std::string instance;
    std::string owner;
    std::string server;
};

// Init_input with its DB2_info, an Init_output, and the texts their pointers point to,
// kept together so the pointers stay valid for the life of the object (never moved).
class VendorRecords {
public:
    VendorRecords(const SessionNames &names, const std::string &options, int action,
                  const std::string &type, const std::string &file_name,
                  const std::string &timestamp, const std::string &sequence);
    VendorRecords(const VendorRecords &) = delete;
    VendorRecords &operator=(const VendorRecords &) = delete;

    DB2_info &info() { return info_; }
    Init_input &input() { return input_; }
    Init_output &output() { return output_; }

private:
    std::string options_, db2_id_, version_, release_, level_, action_, filename_, server_,
        instance_, type_, dbname_, alias_, timestamp_, sequence_, owner_;
    DB2_info info_{};
    Init_input input_{};
    Init_output output_{};
};

// A local file to back up, opened before anything is sent, so that a file that cannot be read
// stops a backup before its first piece: the descriptor and what the file was at the open.
class LocalFile {
public:
    // std::runtime_error "Unable to open local file '<path>' for reading: <reason>".
    explicit LocalFile(std::string path);
    ~LocalFile();
    LocalFile(const LocalFile &) = delete;
    LocalFile &operator=(const LocalFile &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    const struct stat &opened() const { return opened_; }

private:
    std::string path_;
    int fd_ = -1;
    struct stat opened_ {};
};

class VendorSession {
public:
    enum State { IDLE = 0, READING = 2, WRITING = 3, QUERYING = 4 };

    VendorSession(const PluginLibrary &library, SessionNames names);
    // Ends a session still open: a write session with an abort (its data may be
    // incomplete: every normal path ends it explicitly), any other with a commit.
    ~VendorSession();
    VendorSession(const VendorSession &) = delete;
    VendorSession &operator=(const VendorSession &) = delete;

    // Opens a session with sqluvint for action codes 0 to 5. False, with nothing changed,
    // when a session is already open; db2::api_error when the plug-in refuses.
    bool start(const std::string &options, int action, const std::string &type,
               const std::string &file_name, const std::string &timestamp, int piece);

    int put(const void *buffer, int size);   // the bytes the plug-in took
    int get(void *buffer, int size);         // the bytes read, 0 at the end
    int next_object(db2VendorQueryInfo &record);   // 21 more follow, 14 last or none

    // Commits (sqluvend with commit). A write session whose commit fails throws
    // db2::api_error; one whose data did not all arrive is aborted instead.
    void end();
    // sqluvend with abort; the result is not reported.
    void abort();

    const Init_output &vendor_info() const;
    int state() const { return state_; }
    int piece() const { return piece_; }

    // sqluvdel in a call of its own; false when refused (or when a session is open).
    bool delete_images(const std::string &options, const std::string &type,
                       const std::string &file_name, const std::string &timestamp);
    bool delete_logs(const std::string &options, const std::string &file_name);
    // sqluvdel of the pieces of the image at `timestamp` whose names match `pieces` (a shell
    // pattern). The plug-in's answer tells nothing of them: it fails whenever pieces are left in
    // the image's directory, which it then cannot remove. The caller looks at what is left.
    void delete_pieces(const std::string &options, const std::string &type, const std::string &file_name,
                       const std::string &timestamp, const std::string &pieces);

    // A local file through put, read from where it was opened; on any failure the session is
    // aborted before the error leaves.
    void upload(LocalFile &file);
    void upload(const std::string &local_path);
    // Everything get delivers into a local file, which is synced and closed with errors
    // checked before it counts as restored.
    void download(const std::string &local_path);

private:
    void release();
    // sqluvdel's result; `reason`, when given, receives its reason code.
    int remove(int action, const std::string &options, const std::string &type, const std::string &file_name,
               const std::string &timestamp, const std::string &sequence, int32_t *reason = nullptr);
    void *handle();

    const PluginLibrary &library_;
    SessionNames names_;
    int state_ = IDLE;
    int piece_ = 0;
    bool write_failed_ = false;
    std::unique_ptr<VendorRecords> records_;
};

}  // namespace db2vtool
