// app/db2vtool/write_behind.h: the write-back of a restored file started as the file is
// written, so that the sync at its end finds little left to do and the disk writes while the
// data still arrives. Each range written is handed to the disk at once; once more than twice
// kWriteBehindLag bytes are on their way, the writer waits for all but the last kWriteBehindLag
// of them, which bounds what the file keeps dirty in memory.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>

namespace db2vtool {

constexpr uint64_t kWriteBehindLag = 32u << 20;

class WriteBehind {
public:
    explicit WriteBehind(int fd) : fd_(fd) {}

    // After `length` more bytes were written at the file's end. False when the disk reported
    // a failure of what was written: the wait hands over that failure, which the final sync
    // then no longer sees, so the caller reports it as it would the sync's. A file that cannot
    // be written back this way (a pipe, a device, a file system without it) is left to the
    // final sync.
    bool wrote(uint64_t length) {
        if (!usable_) return true;
        if (::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE) != 0) {
            return unusable();
        }
        written_ += length;
        if (written_ - waited_ <= 2 * kWriteBehindLag) return true;
        const uint64_t until = written_ - kWriteBehindLag;
        if (::sync_file_range(fd_, static_cast<off_t>(waited_), static_cast<off_t>(until - waited_),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            return unusable();
        }
        waited_ = until;
        return true;
    }

private:
    bool unusable() {
        usable_ = false;
        return errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    }

    int fd_;
    bool usable_ = true;
    uint64_t written_ = 0;   // bytes handed to the disk
    uint64_t waited_ = 0;    // bytes known to be on the disk
};

}  // namespace db2vtool
