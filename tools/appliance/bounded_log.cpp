// tools/appliance/bounded_log.cpp: the appliance's logs and their size bound.
#include "tools/appliance/bounded_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib_trelmoor_c/log_file_bound.h"

namespace appliance {

namespace {

// Sets *size from the file's present length, so what earlier runs wrote counts towards the bound
// too; a failed fstat counts as 0. On failure it returns null and leaves *size alone.
FILE *bounded_log_open(const std::string &path, uint64_t *size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (f == nullptr) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    struct stat st {};
    *size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return f;
}

// Monotonic time, so setting the wall clock neither stretches nor cuts short a minute.
uint64_t paced_log_now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

constexpr uint64_t kMinuteMs = 60000;

}  // namespace

BoundedLog::BoundedLog(std::string path, uint64_t limit) : path_(std::move(path)), limit_(limit) {
    file_ = bounded_log_open(path_, &size_);
    if (file_ == nullptr) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
}

BoundedLog::~BoundedLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void BoundedLog::append(const std::string &text) {
    if (file_ == nullptr) return;
    std::fputs(text.c_str(), file_);
    std::fflush(file_);
    if (!log_file_count_written(path_.c_str(), limit_, &size_, text.size())) return;
    // The file has been moved aside, but this stream still writes to the old one, hence the close
    // and reopen. If the open fails, file_ is null and later appends return at once.
    std::fclose(file_);
    uint64_t kept = 0;
    file_ = bounded_log_open(path_, &kept);
}

PacedLog::PacedLog(const std::string &path, uint64_t lines_a_minute, uint64_t limit)
    : log_(path, limit), lines_a_minute_(lines_a_minute) {}

PacedLog::~PacedLog() {
    std::lock_guard<std::mutex> hold(mutex_);
    write_left_out(paced_log_now_ms());
}

// The caller holds mutex_. Adding 500 rounds to the nearest second: 61600 ms is written as 62 s.
void PacedLog::write_left_out(uint64_t now_ms) {
    if (left_out_ == 0) return;
    log_.append(std::to_string(left_out_) + " lines left out in the last " +
                std::to_string((now_ms - left_out_since_ms_ + 500) / 1000) + " s\n");
    left_out_ = 0;
}

void PacedLog::write(const std::string &line) {
    std::lock_guard<std::mutex> hold(mutex_);
    const uint64_t now = paced_log_now_ms();
    if (now - minute_started_ms_ >= kMinuteMs) {
        // Written before the new minute's count starts, so this line takes none of its share.
        write_left_out(now);
        minute_started_ms_ = now;
        written_ = 0;
    }
    if (written_ < lines_a_minute_) {
        ++written_;
        log_.append(line);
    } else if (left_out_++ == 0) {
        // Only the first line left out sets the time, so the span reported runs from there.
        left_out_since_ms_ = now;
    }
}

}  // namespace appliance
