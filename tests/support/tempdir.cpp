#include "tests/support/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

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
// when it aborts.
std::vector<std::string> &dying_child_directories() {
    static std::vector<std::string> paths;
    return paths;
}

void remove_on_abort(int signal) {
    for (const std::string &path : dying_child_directories()) {
        remove_tree(path);
        remove_tree(path + ".undo");
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void remove_if_the_child_aborts(const std::string &path) {
    if (dying_child_directories().empty()) ::signal(SIGABRT, remove_on_abort);
    dying_child_directories().push_back(path);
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

}  // namespace kestran::test
