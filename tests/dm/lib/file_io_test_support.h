// tests/dm/lib/file_io_test_support.h: fixtures for the shadow-file and page-cache tests:
// a shadow root in a temporary directory, open shadow files closed at the end, and
// descriptors swapped under a file to make its transfers fail.
#pragma once
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dm/inc/file_io.h"
#include "tests/support/tempdir.h"

namespace file_io_test {

// Points the shadow root at "dm" inside a new temporary directory (not yet made) for the
// life of the object.
class ShadowRoot {
public:
    ShadowRoot() : dir_("dm-shadow"), root_(dir_.path() + "/dm") {
        if (file_io_set_shadow_root(root_.c_str()) != 0) throw std::runtime_error("shadow root " + root_);
    }
    ~ShadowRoot() { file_io_set_shadow_root("/tmp/dm"); }
    const std::string &root() const { return root_; }
    const std::string &parent() const { return dir_.path(); }

private:
    kestran::test::TempDir dir_;
    std::string root_;
};

struct FileCloser {
    void operator()(file_t *f) const { file_io_close(f); }
};
using FilePtr = std::unique_ptr<file_t, FileCloser>;

inline FilePtr open_shadow(int hdr_size = 0, int oflags = O_RDWR | O_CREAT) {
    int err = 1;
    file_t *f = file_io_open(hdr_size, oflags, &err);
    if (!f || err != 0) throw std::runtime_error("file_io_open: " + std::to_string(err));
    return FilePtr(f);
}

// Puts a descriptor of path, opened with flags, in place of fd (dup2), so the file's
// later transfers go there.
inline void swap_descriptor(int fd, const char *path, int flags) {
    const int other = open(path, flags);
    if (other < 0 || dup2(other, fd) < 0) throw std::runtime_error(std::string("swap: ") + strerror(errno));
    close(other);
}

inline std::string pread_string(int fd, off_t off, size_t n) {
    std::string out(n, '\0');
    const ssize_t got = pread(fd, out.data(), n, off);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

inline void pwrite_string(int fd, off_t off, const std::string &bytes) {
    if (pwrite(fd, bytes.data(), bytes.size(), off) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("pwrite");
}

}  // namespace file_io_test
