#include "tests/support/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestran::test {

TempDir::TempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    path_ = templ;
}

TempDir::~TempDir() { remove_tree(path_); }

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
