// app/db2vtool/restore_target.h: the local file a restore writes. A regular file, or a name
// where nothing is yet, is written as a partial copy in the same directory and takes the name
// only once it is whole: a restore that fails or is killed leaves the file that was there, and
// a hard link at the name keeps what its other names hold. A FIFO or a device the user names is
// written as it is; a symbolic link is refused, never followed.
//
// A partial copy is named ".db2vtool-partial.<name>.<six characters>": never a piece's number
// nor a log's name. Its writer holds an exclusive flock on it for its whole life; one a killed
// restore left has no holder, and the next restore into the directory removes it.
#pragma once

#include <string>

#include <sys/types.h>

namespace db2vtool {

// Every partial copy's name starts so.
inline constexpr const char *kPartialRestorePrefix = ".db2vtool-partial.";

class RestoreTarget {
public:
    // Opens the target at `path`, removing the partial copies other restores into its
    // directory left behind. Throws std::runtime_error "Unable to open local file '<path>' for
    // writing: ..." when it cannot be written: a symbolic link, a directory, a file the user may
    // not write, or (for a regular file) a directory where no copy can be made beside it.
    explicit RestoreTarget(const std::string &path);
    // Removes the partial copy unless commit() put it in place.
    ~RestoreTarget();
    RestoreTarget(const RestoreTarget &) = delete;
    RestoreTarget &operator=(const RestoreTarget &) = delete;

    // Where the restored bytes go, from the start.
    int fd() const { return fd_; }
    // Whether the target is written as a partial copy renamed over the name at the end (else
    // directly: a FIFO or a device).
    bool replaces() const { return !partial_.empty(); }
    // The partial copy's name in the directory; empty when written directly.
    const std::string &partial_name() const { return partial_; }

    // The written bytes become the file at the name: synced, renamed over the name, and the
    // directory synced; a target written directly is synced where it can be. Throws
    // std::runtime_error write_failure(...) when any step fails.
    void commit();
    // "Writing to file <path> failed. (<the reason of `error`>)".
    std::string write_failure(int error) const;

private:
    void open();
    bool open_direct();
    void open_partial(const struct stat *existing);
    void discard();

    std::string path_;
    std::string directory_;   // where the name is, for the partial copy
    std::string name_;        // the name in it
    std::string partial_;     // the partial copy's name; empty when written directly
    bool renamed_ = false;    // the partial copy has the name
    int directory_fd_ = -1;
    int fd_ = -1;
};

// Removes the partial copies in the directory open at `directory_fd` that no restore holds
// any more (their writer was killed or died). Copies restores are writing stay.
void clear_partial_restores(int directory_fd);

}  // namespace db2vtool
