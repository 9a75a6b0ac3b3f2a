// tools/appliance/bounded_log.h: the appliance's logs. A BoundedLog is a text file lines are
// appended to, with the foundation's size bound for log files (lib_trelmoor_c/log_file_bound.h):
// once it holds the bound or more it is renamed to its name with ".1" added, replacing an older
// one, and lines go on into a new file of its name, so that a log never takes more than twice
// the bound however much its peers make it write. A PacedLog is one for messages that any peer
// can cause one each of (the transport's, which knows nothing of authentication): it writes at
// most so many lines a minute and counts the rest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace appliance {

class BoundedLog {
public:
    static constexpr uint64_t kLimit = uint64_t{64} << 20;

    // Opens (creates, 0600, never through a link) the file to append to. Throws
    // std::runtime_error.
    explicit BoundedLog(std::string path, uint64_t limit = kLimit);
    ~BoundedLog();
    BoundedLog(const BoundedLog &) = delete;
    BoundedLog &operator=(const BoundedLog &) = delete;

    // Writes and flushes the text; the caller keeps appends of one log apart. When the file
    // cannot be moved aside it goes on growing, and the move is tried again after another
    // bound's worth; when a new file cannot be opened the log writes nothing more.
    void append(const std::string &text);

private:
    std::string path_;
    uint64_t limit_;
    FILE *file_ = nullptr;
    uint64_t size_ = 0;
};

class PacedLog {
public:
    static constexpr uint64_t kLinesAMinute = 20;

    explicit PacedLog(const std::string &path, uint64_t lines_a_minute = kLinesAMinute,
                      uint64_t limit = BoundedLog::kLimit);
    ~PacedLog();   // writes the count of lines left out, if any
    PacedLog(const PacedLog &) = delete;
    PacedLog &operator=(const PacedLog &) = delete;

    // Any thread. A line beyond the minute's share is counted; the count is written with the
    // first line of a later minute.
    void write(const std::string &line);

private:
    void write_left_out(uint64_t now_ms);

    std::mutex mutex_;
    BoundedLog log_;
    uint64_t lines_a_minute_;
    uint64_t minute_started_ms_ = 0;
    uint64_t written_ = 0;    // this minute
    uint64_t left_out_ = 0;   // since the last count written
    uint64_t left_out_since_ms_ = 0;
};

}  // namespace appliance
