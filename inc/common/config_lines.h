// inc/common/config_lines.h: the lines of a configuration file as the plug-in's two readers
// and the test appliance read them. Each reader keeps its own syntax; what they share is how
// a file is opened and cut into lines: a directory is refused rather than read as an empty
// file, a UTF-8 byte-order mark at the start of the file is no part of the first key, a
// carriage return before the line feed is no part of the line, and a NUL byte is reported
// with the line's number instead of cutting the line short.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Opens a configuration file for reading (close-on-exec). Null, with errno set, when it
// cannot be opened; a directory opens as a file would and then reads as empty, so it is
// refused here with EISDIR.
FILE *config_file_open(const char *path);

class ConfigLineReader {
public:
    explicit ConfigLineReader(FILE *file) : file_(file) {}
    ConfigLineReader(const ConfigLineReader &) = delete;
    ConfigLineReader &operator=(const ConfigLineReader &) = delete;

    // The next piece of a line, without its line end: at most `limit` characters (0: the
    // rest of the line). False at the end of the file or after a read error.
    bool next(std::string &piece, size_t limit = 0);
    // Of the piece just read: whether it ends its line, whether it starts it, the line's
    // number (from 1), and whether it holds a NUL byte.
    bool ends_line() const { return ends_line_; }
    bool starts_line() const { return starts_line_; }
    size_t line_number() const { return line_; }
    bool has_nul() const { return has_nul_; }
    // The errno value of a read error, 0 when there was none.
    int error() const { return error_; }

private:
    int get();
    void unget(int c) { pending_.push_back(static_cast<char>(c)); }

    FILE *file_;
    std::string pending_;        // characters read ahead, the next one last
    bool at_start_ = true;       // nothing read yet: a byte-order mark may follow
    bool ends_line_ = true;      // the previous piece ended its line
    bool starts_line_ = false;
    bool has_nul_ = false;
    size_t line_ = 0;
    int error_ = 0;
};

// The message for a line that holds a NUL byte (an ERROR of either plug-in reader).
std::string config_nul_line_error(const std::string &path, size_t line);

// The warning for a key given on more than one line: which lines, and the line whose value
// is used (0: none of them, the value comes from elsewhere or was refused).
std::string config_repeated_key_warning(const std::string &key, const std::string &path,
                                        const std::vector<size_t> &lines, size_t used);
