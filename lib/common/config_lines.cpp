// lib/common/config_lines.cpp: opening a configuration file and cutting it into lines
// (see inc/common/config_lines.h).
#include "inc/common/config_lines.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inc/common/com_util.h"

// Opens a configuration file for reading and cuts it into lines, or into pieces of bounded length,
// while keeping count of lines. config_file_open returns nullptr with errno set on failure, and
// refuses directories, which open would accept for reading. ConfigLineReader::next draws its
// characters through get, which serves pushed-back ones before the file's. The remaining functions
// only build message text.
FILE *config_file_open(const char *path) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts zeroed, so after a failed fstat it does not look like a directory and errno is
        // used. The value is taken before close can change it.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    FILE *file = ::fdopen(fd, "r");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

int ConfigLineReader::get() {
    if (!pending_.empty()) {
        // Going through unsigned char keeps a byte of 0xFF distinct from EOF.
        const unsigned char c = static_cast<unsigned char>(pending_.back());
        pending_.pop_back();
        return c;
    }
    const int c = std::getc(file_);
    // Only the first read error is kept. The caller still sees EOF, so error_ is what tells a
    // failure from a real end.
    if (c == EOF && std::ferror(file_) && error_ == 0) error_ = errno != 0 ? errno : EIO;
    return c;
}

// A limit of 0 means no limit. With limit 4, "abcdef" comes out as "abcd" and then "ef"; only the
// first piece counts a new line.
bool ConfigLineReader::next(std::string &piece, size_t limit) {
    piece.clear();
    has_nul_ = false;
    if (at_start_) {
        at_start_ = false;
        // Some editors begin a UTF-8 file with a byte-order mark; it belongs to no key.
        static const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
        int seen[3];
        size_t n = 0;
        while (n < 3 && (seen[n] = get()) == mark[n]) ++n;
        // Not a full mark: the characters go back last one first, so that get returns them in file
        // order.
        if (n < 3) {
            if (seen[n] != EOF) unget(seen[n]);
            while (n > 0) unget(seen[--n]);
        }
    }
    int c = get();
    // A newline at the very end of the file therefore adds no empty line.
    if (c == EOF) return false;
    starts_line_ = ends_line_;
    if (starts_line_) ++line_;
    ends_line_ = false;
    for (;;) {
        if (c == '\n' || c == EOF) {
            ends_line_ = true;
            break;
        }
        if (c == '\0') has_nul_ = true;
        piece.push_back(static_cast<char>(c));
        if (limit != 0 && piece.size() == limit) {
            // A line of exactly `limit` characters ends here, not in an empty piece.
            const int after = get();
            if (after == '\n' || after == EOF) {
                ends_line_ = true;
            } else {
                unget(after);
            }
            break;
        }
        c = get();
    }
    // Strips the carriage return of a CRLF ending; one at a cut inside a line is data and stays.
    if (ends_line_ && !piece.empty() && piece.back() == '\r') piece.pop_back();
    return true;
}

std::string config_nul_line_error(const std::string &path, size_t line) {
    return string_format("Error parsing config file at %s: line %zu holds a NUL byte and is not read.\n",
                         path.c_str(), line);
}

std::string config_repeated_key_warning(const std::string &key, const std::string &path,
                                        const std::vector<size_t> &lines, size_t used) {
    std::string list;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) list += i + 1 == lines.size() ? " and " : ", ";
        list += std::to_string(lines[i]);
    }
    std::string text = string_format("%s is given more than once in config file %s, on lines %s; ", key.c_str(),
                                     path.c_str(), list.c_str());
    if (used == 0) return text + "the value of none of them is used.\n";
    return text + string_format("the value on line %zu is used.\n", used);
}
