#include "tests/support/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kestran::test {

namespace {

// A death test in the "threadsafe" style runs its test again in a child process, fixture and
// all, and the child dies in the statement without running a destructor: what it made goes
// when it aborts. The removal runs in the signal handler, so it allocates nothing and calls
// only what a handler may (a thread sanitizer ends the process at the first allocation there):
// the paths are made when the directory is, and the tree is walked by descriptors.
std::vector<std::string> &dying_child_directories() {
    static std::vector<std::string> paths;
    return paths;
}

// Removes everything below the open directory; passes over what cannot be removed.
void remove_below_in_handler(int directory, int depth) {
    char entries[4096];
    for (bool removed = true; removed;) {
        removed = false;
        if (::lseek(directory, 0, SEEK_SET) != 0) return;
        for (;;) {
            const ssize_t n = ::getdents64(directory, entries, sizeof entries);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
                at += entry->d_reclen;
                const char *name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                if (::unlinkat(directory, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= 32) continue;
                const int below = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (below < 0) continue;
                remove_below_in_handler(below, depth + 1);
                ::close(below);
                if (::unlinkat(directory, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
    }
}

void remove_tree_in_handler(const char *path) {
    const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return;
    remove_below_in_handler(directory, 0);
    ::close(directory);
    ::rmdir(path);
}

void remove_on_abort(int signal) {
    const int saved = errno;
    for (const std::string &path : dying_child_directories()) remove_tree_in_handler(path.c_str());
    errno = saved;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void remove_if_the_child_aborts(const std::string &path) {
    if (dying_child_directories().empty()) ::signal(SIGABRT, remove_on_abort);
    dying_child_directories().push_back(path);
    // The crash harness's undo links beside it.
    dying_child_directories().push_back(path + ".undo");
}

}  // namespace

TempDir::TempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    path_ = templ;
    // (The test may choose its death test style after its fixture is set up: the child is known
    // by the flag it was started with.)
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() || ::testing::internal::InDeathTestChild()) {
        remove_if_the_child_aborts(path_);
    }
}

TempDir::~TempDir() {
    remove_tree(path_);
    // The crash harness, armed on this directory, keeps its undo links beside it.
    remove_tree(path_ + ".undo");
}

void remove_tree(const std::string &path) {
    nftw(path.c_str(),
         [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
         64, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const std::string &name, const char *value) : name_(name) {
    const char *old = std::getenv(name.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("short write to " + path);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Sized once where the file tells its length (large images would otherwise be copied as
    // the string grows), then filled a piece at a time, which also reads /proc files.
    std::string bytes;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    char piece[1 << 16];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) bytes.append(piece, static_cast<size_t>(in.gcount()));
    return bytes;
}

size_t count_in_file(const std::string &path, const std::string &text) {
    const std::string bytes = read_file(path);
    size_t n = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + text.size())) ++n;
    return n;
}

}  // namespace kestran::test
