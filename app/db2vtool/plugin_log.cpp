// The plug-in's log as the utility reads it after a failure: its path, and the last error
// entry of this process in its tail.
#include "app/db2vtool/plugin_log.h"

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

// Enough for the last entries of a failed call; a log may be 2 GiB.
constexpr size_t kTailBytes = 256 * 1024;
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

std::string last_logged_error(const std::string &path, pid_t pid) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    struct stat st {};
    std::string tail;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const off_t size = st.st_size;
        const off_t from = size > static_cast<off_t>(kTailBytes) ? size - static_cast<off_t>(kTailBytes) : 0;
        tail.resize(static_cast<size_t>(size - from));
        ssize_t got;
        do got = ::pread(fd, tail.data(), tail.size(), from);
        while (got < 0 && errno == EINTR);
        tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
        // A tail that starts inside a line starts at the next one.
        if (from > 0) tail.erase(0, tail.find('\n') == std::string::npos ? tail.size() : tail.find('\n') + 1);
    }
    ::close(fd);

    std::vector<std::string_view> entry;   // the last error entry of `pid`, line by line
    bool inside = false;
    for (size_t at = 0; at < tail.size();) {
        size_t end = tail.find('\n', at);
        if (end == std::string::npos) end = tail.size();
        const std::string_view line(tail.data() + at, end - at);
        at = end + 1;
        pid_t writer = 0;
        const int level = entry_level(line, writer);
        if (level >= 0) {
            inside = level <= LOG_LEVEL_ERROR && writer == pid;
            if (inside) entry.assign(1, line);
        } else if (inside && entry.size() < kEntryLines) {
            entry.push_back(line);
        }
    }
    std::string text;
    for (std::string_view line : entry) {
        text.append(line);
        text += '\n';
    }
    return text;
}

}  // namespace db2vtool
