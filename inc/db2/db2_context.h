// inc/db2/db2_context.h: the vendor session. sqluvint creates one and hands it to Db2 as
// the handle, sqluvend destroys it; sqluvdel makes one for a single call. On top of
// pgn::Context it keeps what belongs to one Db2 operation: the naming of its objects, the
// object directory and path, query results, a reference to the process's log, the
// Vendor_info record Db2 reads, the one open file, the running offset and the state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inc/common/pgn_context.h"
#include "inc/common/pgn_file.h"
#include "inc/db2/db2_marker.h"
#include "inc/db2/db2_path.h"
#include "inc/db2/db2_vendor_api.h"

namespace pgn {
class Log;
}

namespace db2 {

class Options;

// A matcher of the tree walk: (pattern, entry name) -> whether the entry matches.
using PathMatcher = std::function<bool(std::string_view, std::string_view)>;

// fnmatch(pattern, name, 0) == 0: "*", "?" and brackets, no flags ("*" also matches a
// leading ".").
bool fnmatch_matcher(std::string_view pattern, std::string_view name);

// The 14-digit backup timestamp of a path: the text after its last "/", cut to 14
// characters, read like std::stol. Throws std::runtime_error "Error attempting to get
// timestamp from <path>[: <conversion text>]".
int64_t get_timestamp(const std::string &path);
// Newest first (a's timestamp greater) and oldest first; a timestamp that cannot be read
// throws std::runtime_error "backup_comp: ..." / "image_comp: ...".
bool backup_comp(const std::string &a, const std::string &b);
bool image_comp(const std::string &a, const std::string &b);

// (chain, sequence) of a log name or path: the 7 characters before and at most 7 after
// its last "_S". A text without "_S" or with fewer than 7 characters before it throws
// std::out_of_range ("basic_string_view::substr: ..."); numbers that do not convert throw
// std::runtime_error "logname_to_pair: Error converting log file name ...".
std::pair<int64_t, int64_t> logname_to_pair(std::string_view name);
// Highest (chain, sequence) first.
bool log_name_comp(const std::string &a, const std::string &b);

// The matcher of the log query's file level. It ignores the pattern and accepts logs of
// the requested chain (any chain while any_chain) from the requested sequence on; on the
// way it records the highest chain that holds a log with exactly the requested sequence.
// A name that is not a log name throws (logname_to_pair), which fails the whole query.
struct Log_Query_Filter {
    int64_t highest_chain = 0;
    int64_t pattern_chain = 0;
    int64_t pattern_seq = 0;
    bool any_chain = true;

    bool operator()(std::string_view pattern, std::string_view name);
};

// A fresh marker path for the object at `object_path` (inc/db2/db2_marker.h).
std::string marker_path_of(const std::string &object_path);

// A lookup found the object it was to read marked: a backup, archive or delete of it is under
// way, or its writer left it and has not come back yet.
class WriteUnderWay : public std::runtime_error {
public:
    explicit WriteUnderWay(const std::string &object);
};

// Session states, as the entry points set and test them.
enum SessionState : uint8_t {
    STATE_NEW = 0,
    STATE_BACKUP = 1,          // W: image piece open for writing
    STATE_RESTORE = 2,         // R: no piece open yet
    STATE_RESTORE_OPEN = 3,    // R: piece open for reading
    STATE_ARCHIVE = 4,         // A: log open for writing
    STATE_RETRIEVE = 6,        // T: log open for reading
    STATE_QUERY_IMAGES = 7,    // I
    STATE_QUERY_LOGS = 8,      // L
};

// Owner of the Vendor_info record returned to Db2 and of the texts it points to. The
// record comes first, so the holder's address is the record's address.
class VendorInfo {
public:
    VendorInfo();
    ~VendorInfo();
    VendorInfo(const VendorInfo &) = delete;
    VendorInfo &operator=(const VendorInfo &) = delete;

    Vendor_info *record() { return &record_; }
    void set_object_count(int32_t count) { record_.num_objects_in_backup = count; }

private:
    Vendor_info record_{};
    std::string vendor_id_;
    std::string version_;
    std::string release_;
    std::string level_;
    std::string server_id_;
};

class Context : public pgn::Context {
public:
    // Throws what its parts throw: the base (a second live session), the naming, the log.
    Context(const DB2_info *info, const Options &options);
    ~Context() override;

    int uid() override;   // 0: objects are created with owner 0
    int gid() override;   // 0
    // On a new management connection, before anything else is sent again: names each marker the
    // session holds (a stat of it), which the appliance takes as this writer coming back on it
    // (inc/db2/db2_write_protocol.h, rule 6). An answer that the appliance finished the writer's
    // writes without it sets writes_undone.
    void on_reconnected() override;
    // False once writes_undone: what was being sent again belongs to a write the appliance undid.
    bool may_resend() const override;

    // The object directory (filled on first use, shared by both) and the object path.
    const std::string &image_dir();
    const std::string &log_dir();
    const std::string &image_file();
    const std::string &log_file();
    int make_image_dir();   // mkdir_recursive's result (0 or -errno)
    int make_log_dir();
    // object_path = object_dir + "/" + piece as at least three digits.
    void select_piece(int32_t piece);
    // Makes `file` a new file object for `path` and opens it; throws std::runtime_error.
    // An open that made the file (O_CREAT | O_EXCL) and got as far as a file on the appliance
    // sets made_object, whether or not it then failed (a failed one closes it first).
    void open_file(const std::string &path, int flags);
    // As open_file, but a failed open answers its error code (an errno) instead of throwing.
    int try_open_file(const std::string &path, int flags);
    // Opens the object a write session writes (`object`, which becomes object_path), after
    // making its marker (marker_path), and empties it: an object written under a name that
    // held one before holds only the new stream. Throws as open_file; when the marker could
    // not be made the object is not touched.
    void open_for_writing(const std::string &object);
    // Whether the connection of `seen` was lost (a request failed on it, or it had ended).
    static bool connection_lost(const std::shared_ptr<pgn::MISession> &seen);
    // After a request on `seen` failed: when its connection was lost, reconnects (naming the
    // markers held) and answers whether the request, `what`, may be asked again on the new one.
    bool reconnect_to_send_again(const std::shared_ptr<pgn::MISession> &seen, const char *what);
    // How long a write's open waits for a writer whose connection ended (the appliance answers
    // MI_STS_EAGAIN while it keeps the name for it): longer than the appliance's grace.
    static constexpr int kAwayWriterWaitSeconds = 60;
    // Removes the marker (none made: nothing to do). 0 or a negative errno value; a marker
    // already gone counts as removed (a resent removal finds the first one's work done), but not
    // once the appliance has undone the session's writes (-ESTALE).
    int remove_marker();
    // Makes an empty marker at `marker` and holds it (0 or a negative errno value), or lets a
    // marker it held go once it is removed. A creation whose connection was lost under it is
    // asked once more on a new one.
    int make_marker(const std::string &marker);
    void let_go_of_marker(const std::string &marker);
    // Removes the markers of the object a write session wrote that are not its own: left by
    // a writer of the same object that died before its commit. A completed write is the
    // newest copy, and no older marker may hide it. 0 or a negative errno value.
    int remove_stale_markers();
    // Hands out the last query result; false when none remain after it (or none was left).
    bool get_next_backup(db2VendorQueryInfo *info);

private:
    // One try of open_for_writing's open and cut: an errno value, with `failure` the start of
    // its text.
    int open_and_cut(const std::string &object, std::string &failure);
    // The open, asked again while the name is kept for a writer that may come back.
    int open_past_away_writer(const std::string &object);
    int open_for_writing_once(const std::string &object);

public:
    // The tree walk: the entries of the directory at depth d below `root` (the root has
    // depth 1) are matched against patterns[d - 1]; the paths that match at the last
    // level come back in walk order (depth first, each directory in the appliance's
    // order). Throws std::runtime_error; every directory still open is closed then.
    std::vector<std::string> scan_path(const std::string &root,
                                       const std::vector<std::string> &patterns,
                                       const PathMatcher &matcher);
    std::vector<std::string> scan_path(const std::string &root,
                                       const std::vector<std::string> &patterns);
    // The same walk of a root that another session may have removed since a walk listed it
    // (an image directory whose delete went on beside): nothing when the root is gone.
    std::optional<std::vector<std::string>> scan_path_if_present(const std::string &root,
                                                                 const std::vector<std::string> &patterns,
                                                                 const PathMatcher &matcher);

    // Lookups, queries and deletes on the appliance. find_backups throws WriteUnderWay when the
    // images it matched that have pieces are all marked.
    int find_backups();
    // The state of the image directory find_backups chose, as a listing now finds it (empty
    // when it is marked): unchanged, no write of the image came since image_state was taken.
    std::string image_state_now();
    int find_log();
    int query_images();
    int query_logs();
    bool delete_backups();
    bool delete_logs();

    Path path;
    std::string object_dir;
    std::string object_path;
    std::vector<std::string> query_results;
    std::shared_ptr<pgn::Log> log;
    VendorInfo vendor_info;
    std::unique_ptr<pgn::image_handle> file;
    int64_t offset = 0;
    uint8_t state = STATE_NEW;
    // The first failed sqluvput or sqluvget of the session (its errno, and whether it was a
    // write): a later commit fails as after a failed flush, so bytes a caller was told were
    // not written never end up in a committed object.
    int failed_io = 0;
    bool failed_io_was_write = false;
    // This session made its object (a free name, created exclusively), as opposed to opening
    // one that held a copy before: only such an object goes after a failed open, and an image
    // piece it made goes with the image when its session is aborted.
    bool made_object = false;
    // This session asked the appliance to cut a copy written before to nothing (its answer may
    // have been lost with a connection): from then on only the appliance knows whether the
    // copy was cut, and only a writer's abort or the appliance's finish may put it back.
    bool cut_sent = false;
    // The marker of the object a write session writes, while it may be on the appliance.
    std::string marker_path;
    // The log find_log chose has a marker beside it.
    bool object_marked = false;
    // The state of the image directory find_backups chose, as its listing found it; and the one
    // the restore is held to, taken when its first piece was looked up (a restore of several
    // pieces may take a session a piece).
    std::string image_state;
    std::string restore_state;
    // Every marker the session made and has not removed: the write's own, the one an abort
    // leaves beside other pieces, a delete's.
    std::vector<std::string> held_markers;
    // Set on a reconnect when the appliance answers that it finished this session's writes
    // without it (its connection had ended longer ago than the appliance waits): nothing of
    // them is the session's to commit or to remove any more.
    bool writes_undone = false;
    // The failure of the write's connection, or the appliance's undoing of it, is logged once.
    bool lost_reported = false;
    bool undone_reported = false;
};

}  // namespace db2
