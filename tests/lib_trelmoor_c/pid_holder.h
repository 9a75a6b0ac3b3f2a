// tests/lib_trelmoor_c/pid_holder.h: another process that holds a PID file's lock with
// contents of its choosing, written with plain system calls so that the file's format is
// checked from outside the library.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"

namespace trelmoor_test {

// "%pid%" in the contents becomes the holder's process number. The holder lives until the
// object goes.
class PidFileHolder {
public:
    PidFileHolder(const std::string &path, const std::string &contents)
        : child_([path, contents](int fd) {
              std::string text = contents;
              const size_t at = text.find("%pid%");
              if (at != std::string::npos) text.replace(at, 5, std::to_string(getpid()));
              const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
              struct flock lock = {};
              lock.l_type = F_WRLCK;
              lock.l_whence = SEEK_SET;
              if (file < 0 || fcntl(file, F_SETLK, &lock) != 0 ||
                  write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                  return 1;
              }
              report(fd, "ready\n");
              pause();   // until the object kills it
              return 0;
          }) {
        EXPECT_EQ(child_.read_line(), "ready");
    }
    pid_t pid() const { return child_.pid(); }

private:
    Child child_;
};

// The number of a process that has ended (and been reaped).
inline pid_t dead_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace trelmoor_test
