// app/db2vtool/restore_target.h: the local file a restore writes. A regular file, or a name
// where nothing is yet, is written as a partial copy in the same directory and takes the name
// only once it is whole: a restore that fails or is killed leaves the file that was there, and
// a hard link at the name keeps what its other names hold. A FIFO or a device the user names is
// written as it is; a symbolic link is refused, never followed.
//
// A partial copy is named ".db2vtool-partial.<name>.<six characters>": never a piece's number
// nor a log's name. The last two characters check the rest, so that a restore tells its copies
// from files that only look like them. Its writer holds an exclusive flock on it for its whole
// life; one a killed restore left has no holder, and the next restore of its user into the
// directory removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace db2vtool {

// Every partial copy's name starts so.
inline constexpr const char *kPartialRestorePrefix = ".db2vtool-partial.";

class RestoreTarget {
public:
    // Opens the target at `path`, removing the partial copies other restores of this user into
    // its directory left behind. For a FIFO without a reader, says on standard error that it
    // waits for one, and waits. Throws std::runtime_error "Unable to open local file '<path>' for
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
    // "Writing to file <path> failed. (<the reason of `error`>)", and, for a filesystem without
    // room, that the copy needs room beside the file it replaces.
    std::string write_failure(int error) const;

private:
    void open();
    bool open_direct(bool fifo);
    void open_partial(const struct stat *existing);
    void discard();

    std::string path_;
    std::string directory_;   // where the name is, for the partial copy
    std::string name_;        // the name in it
    std::string partial_;     // the partial copy's name; empty when written directly
    bool renamed_ = false;    // the partial copy has the name
    std::optional<uint64_t> replaced_bytes_;   // the size of the file the copy replaces
    int directory_fd_ = -1;
    int fd_ = -1;
};

// Whether `name` is a partial copy's: the prefix, a target's name and the checked end.
bool is_partial_copy_name(std::string_view name);

// Removes the partial copies in the directory open at `directory_fd` that no restore holds any
// more (their writer was killed or died) and that are this user's: regular files of one name,
// owned by the effective user, or, for root, the copies of `target_name` owned by the owner of
// `target` (the file a restore is about to replace there, whose owner root gives its copy).
// Copies restores are writing stay, and so does every other file, whatever its name.
void clear_partial_restores(int directory_fd, std::string_view target_name, const struct stat *target);
// The same for the directory at `directory`; nothing when it cannot be opened.
void clear_partial_restores(const std::string &directory);

}  // namespace db2vtool
