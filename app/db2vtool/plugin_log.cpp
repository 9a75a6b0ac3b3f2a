// The plug-in's log as the utility reads it after a failure: its path, the marks of the calls
// the utility made, and the error entries of this process in a call's window.
#include "app/db2vtool/plugin_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inc/common/log.h"
#include "inc/db2/db2_options.h"
#include "inc/db2/db2_product.h"

namespace db2vtool {

namespace {

// Read of a window at its start and at its end: enough for the entries of a failed call; a log
// may be 2 GiB.
constexpr size_t kStretchBytes = 256 * 1024;
// Lines shown of one entry: the error and what continues it.
constexpr size_t kEntryLines = 12;

// The level of a line that starts an entry ("ERROR\t - <date> <time> <pid> <source>:<line> "),
// and the process that wrote it; -1 for a line that continues an entry.
int entry_level(std::string_view line, pid_t &writer) {
    const size_t tab = line.find("\t - ");
    if (tab == std::string_view::npos) return -1;
    int level = -1;
    for (const DbLevel &known : dbLevels) {
        if (line.substr(0, tab) == known.name) level = known.level;
    }
    if (level < 0) return -1;
    // After the date and the time comes the process number.
    size_t at = tab + 4;
    for (int field = 0; field < 2; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return -1;
        ++at;
    }
    long pid = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) pid = pid * 10 + (line[at] - '0');
    writer = static_cast<pid_t>(pid);
    return level;
}

}  // namespace

std::string plugin_log_path(const std::string &plugin_options) {
    const db2::Options options(plugin_options.data(), static_cast<uint16_t>(plugin_options.size()));
    std::string directory = options.log_directory;
    if (directory.empty() || directory.back() != '/') directory += '/';
    return directory + db2::application_name() + ".log";
}

LogMark log_mark(const std::string &path) {
    LogMark mark;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        mark.known = true;
        mark.device = st.st_dev;
        mark.inode = st.st_ino;
        mark.length = st.st_size;
    }
    return mark;
}

namespace {

// The bytes [from, to) of the file, as far as they can be read.
std::string log_read(int fd, off_t from, off_t to) {
    std::string bytes(static_cast<size_t>(to - from), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// The error entries of `pid` in `text`, whole lines, in order.
std::vector<std::string> log_error_entries(std::string_view text, pid_t pid) {
    std::vector<std::string> entries;
    size_t lines = 0;   // of the entry being read
    bool inside = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        pid_t writer = 0;
        const int level = entry_level(line, writer);
        if (level >= 0) {
            inside = level <= LOG_LEVEL_ERROR && writer == pid;
            if (!inside) continue;
            entries.emplace_back(line);
            entries.back() += '\n';
            lines = 1;
        } else if (inside && lines < kEntryLines) {
            entries.back().append(line);
            entries.back() += '\n';
            ++lines;
        }
    }
    return entries;
}

}  // namespace

LoggedErrors logged_errors(const std::string &path, pid_t pid, const LogMark &from, const LogMark &to) {
    LoggedErrors errors;
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return errors;
    }
    const auto same = [&st](const LogMark &mark) {
        return mark.known && mark.device == st.st_dev && mark.inode == st.st_ino && mark.length <= st.st_size;
    };
    // A mark of another file: the log moved on since, and the file it leads to now began after it.
    const off_t begin = same(from) ? from.length : 0;
    const off_t end = same(to) ? to.length : st.st_size;
    // The window's start, and, when it is longer, its end from its first whole line on: the two
    // never overlap.
    std::vector<std::string> head, tail;
    if (end > begin) {
        const off_t head_end = std::min(end, begin + static_cast<off_t>(kStretchBytes));
        head = log_error_entries(log_read(fd, begin, head_end), pid);
        if (end > head_end) {
            std::string bytes = log_read(fd, std::max(head_end, end - static_cast<off_t>(kStretchBytes)), end);
            const size_t line = bytes.find('\n');
            bytes.erase(0, line == std::string::npos ? bytes.size() : line + 1);
            tail = log_error_entries(bytes, pid);
        }
    }
    ::close(fd);
    if (head.empty() && tail.empty()) return errors;
    errors.first = head.empty() ? tail.front() : head.front();
    if (head.size() + tail.size() > 1) errors.last = tail.empty() ? head.back() : tail.back();
    return errors;
}

namespace {

// The marks of this process's plug-in calls.
struct PluginCalls {
    std::string log;            // empty: nothing is noted
    LogMark run;                // where the log stood when the run began
    LogMark call;               // where it stood when the call begun last began
    bool failed = false;
    int32_t failed_reason = 0;
    LogMark failed_from, failed_to;   // the window of the first call that failed
};

PluginCalls &plugin_calls() {
    static PluginCalls calls;
    return calls;
}

}  // namespace

void plugin_calls_watch(const std::string &path) {
    PluginCalls &calls = plugin_calls();
    calls = PluginCalls{};
    calls.log = path;
    calls.run = calls.call = log_mark(path);
}

const std::string &plugin_calls_log() { return plugin_calls().log; }

void plugin_calls_begin() {
    PluginCalls &calls = plugin_calls();
    if (!calls.log.empty()) calls.call = log_mark(calls.log);
}

void plugin_calls_failed(int32_t reason) {
    PluginCalls &calls = plugin_calls();
    if (calls.log.empty() || calls.failed) return;
    calls.failed = true;
    calls.failed_reason = reason;
    calls.failed_from = calls.call;
    calls.failed_to = log_mark(calls.log);
}

int32_t plugin_calls_failed_reason() { return plugin_calls().failed_reason; }

LoggedErrors plugin_calls_errors(pid_t pid) {
    const PluginCalls &calls = plugin_calls();
    if (calls.log.empty()) return {};
    if (calls.failed) return logged_errors(calls.log, pid, calls.failed_from, calls.failed_to);
    return logged_errors(calls.log, pid, calls.run, LogMark{});
}

}  // namespace db2vtool
