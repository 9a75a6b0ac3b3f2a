// tests/support/child_process.h: running a piece of a test in a forked child, for what
// changes the whole process for good (termination flags, signal handling, daemons, chroot),
// and collecting what the child reports back through a pipe.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace trelmoor_test {

struct ChildResult {
    int status = 0;        // as waitpid reports it
    std::string output;    // everything the child wrote to its report descriptor
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool signalled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Reads the pipe until every writer has closed it, with a generous deadline.
inline std::string read_until_closed(int fd, int deadline_ms = 60000) {
    std::string text;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= deadline_ms) {
            ADD_FAILURE() << "child report did not end in time";
            return text;
        }
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(deadline_ms - waited)) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Runs `body(report_fd)` in a child that exits with body's result; no core files.
inline ChildResult run_in_child(const std::function<int(int report_fd)> &body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int code = body(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    ChildResult result;
    result.output = read_until_closed(fds[0]);
    close(fds[0]);
    EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
    return result;
}

// A child to talk to while it runs: the parent reads its report line by line and can signal
// it before collecting its end.
class Child {
public:
    explicit Child(const std::function<int(int report_fd)> &body) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        // A failed fork must not leave -1 behind: kill(-1, ...) reaches every process.
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            close(fds[0]);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            _exit(body(fds[1]));
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // The next line of the report (without its line feed); empty at the end or after the
    // deadline.
    std::string read_line(int deadline_ms = 60000) {
        for (;;) {
            size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, deadline_ms) <= 0) {
                ADD_FAILURE() << "no line from the child in time";
                return {};
            }
            char buffer[4096];
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                std::string rest = buffered_;
                buffered_.clear();
                return rest;
            }
            buffered_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Waits for the end of the report and of the child.
    ChildResult finish() {
        ChildResult result;
        result.output = buffered_ + read_until_closed(fd_);
        buffered_.clear();
        EXPECT_EQ(waitpid(pid_, &result.status, 0), pid_);
        waited_ = true;
        return result;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool waited_ = false;
    std::string buffered_;
};

// Writes a text to a report descriptor.
inline void report(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(fd, p, left);
        if (written <= 0) {
            return;
        }
        p += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace trelmoor_test
