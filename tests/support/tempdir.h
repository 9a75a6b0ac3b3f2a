// tests/support/tempdir.h: temporary directories for tests, removed with everything in
// them (and the crash harness's "<path>.undo" beside them) when the object goes; and a scoped
// HOME so no test touches the real home.
#pragma once
#include <cstddef>
#include <string>

namespace kestran::test {

class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kestran");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Removes a directory tree without following symbolic links.
void remove_tree(const std::string &path);

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const std::string &name, const char *value);   // value NULL: unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// A temporary home directory for the life of the object: HOME names it, and
// XDG_CONFIG_HOME and XDG_DATA_HOME are unset, so nothing outside it is read or written
// through them.
class TempHome {
public:
    explicit TempHome(const std::string &prefix = "kestran-home")
        : dir_(prefix), home_("HOME", dir_.path().c_str()), config_("XDG_CONFIG_HOME", nullptr),
          data_("XDG_DATA_HOME", nullptr) {}
    const std::string &path() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_ / name; }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv config_;
    ScopedEnv data_;
};

// Writes a whole file (creating or truncating it); throws std::runtime_error on failure.
void write_file(const std::string &path, const std::string &bytes);
// Reads a whole file; throws std::runtime_error on failure.
std::string read_file(const std::string &path);
// How many times `text` occurs in a whole file (a log's lines of one kind); throws as read_file.
size_t count_in_file(const std::string &path, const std::string &text);

}  // namespace kestran::test
