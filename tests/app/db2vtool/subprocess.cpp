#include "tests/app/db2vtool/subprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace db2vtool::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> make_env(const ProcessOptions &options) {
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &[name, value] : options.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto &[name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

struct ExecArgs {
    std::vector<std::string> env_text;
    std::vector<char *> argv, envp;
    std::optional<uint64_t> file_size_limit;
    ExecArgs(const std::vector<std::string> &args, const ProcessOptions &options)
        : env_text(make_env(options)), file_size_limit(options.file_size_limit) {
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// `started`: written to once the child is in a session of its own (see start_child).
[[noreturn]] void exec_child(const ExecArgs &args, int started) {
    // A session of its own (and so a process group of its own, with no controlling terminal):
    // nothing that happens to the session or group the test runs in reaches the child. Neither
    // the hang-up of a terminal the test was started from, nor the exit of a member of the
    // test's group once whatever started the test has gone: the kernel then finds that group
    // orphaned and sends SIGHUP to every member, a child the test holds stopped among them were
    // it still there. (A child made a session leader first, on a terminal, keeps that session:
    // this call then fails, harmlessly.)
    setsid();
    const char byte = 1;
    while (write(started, &byte, 1) < 0 && errno == EINTR) {
    }
    close(started);
    if (args.file_size_limit) {
        const rlimit limit{*args.file_size_limit, *args.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execve(args.argv[0], args.argv.data(), args.envp.data());
    _exit(127);
}

void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// Forks a child that runs `prepare` (its descriptors), then exec_child, and returns once the
// child has left this process's session and group (or ended). Until then a stop the caller
// sends could find it still in the test's group (under load a fork may wait for the processor
// longer than a plan's first stop), where a stopped member is sent SIGHUP when the group is
// orphaned. The child says so with a byte rather than by closing the pipe: a child another
// thread forks meanwhile holds a copy of its write end until that child calls exec.
pid_t start_child(const ExecArgs &args, const std::function<void()> &prepare) {
    int started[2];
    make_pipe(started);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(started[0]);
        close(started[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        close(started[0]);
        prepare();
        exec_child(args, started[1]);
    }
    close(started[1]);
    char byte;
    while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(started[0]);
    return pid;
}

// Reads what is there; false at end of file (or, for a terminal master, once the child's
// side is gone).
bool drain(int fd, std::string &into) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

// The child's exit status (-1 when it did not exit normally); `signal`, the signal that ended it.
int reap(pid_t pid, bool kill_it, int *signal = nullptr) {
    if (kill_it) kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (signal != nullptr) *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (kill_it || !WIFEXITED(wstatus)) return -1;
    return WEXITSTATUS(wstatus);
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options) {
    ExecArgs args(argv, options);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    const pid_t pid = start_child(args, [&] {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
    });
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);

    ProcessResult result;
    size_t written = 0;
    int to_child = in[1];
    if (options.input.empty()) {
        close(to_child);
        to_child = -1;
    }
    bool out_open = true, err_open = true;
    const auto started = Clock::now();
    const auto deadline = started + options.deadline;
    std::optional<Clock::time_point> kill_at, stop_at, resume_at;
    std::optional<int> ended;   // its wait status, when the stop found it ended
    if (options.kill_after) kill_at = started + *options.kill_after;
    if (options.stop_after) stop_at = started + *options.stop_after;
    bool timed_out = false;
    while (out_open || err_open) {
        if (kill_at && Clock::now() >= *kill_at) {
            kill(pid, SIGKILL);   // its pipes close with it
            result.killed = true;
            kill_at.reset();
        }
        if (stop_at && Clock::now() >= *stop_at) {
            stop_at.reset();
            int status = 0;
            // Stopped once waitpid says so; one that ended first is reaped here.
            if (kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid) {
                if (WIFSTOPPED(status)) {
                    result.stopped = true;
                    if (options.on_stopped) options.on_stopped();
                    resume_at = Clock::now() + options.stopped_for;
                } else {
                    ended = status;
                }
            }
        }
        if (resume_at && Clock::now() >= *resume_at) {
            kill(pid, SIGCONT);
            resume_at.reset();
        }
        std::optional<Clock::time_point> next_at = kill_at;
        for (const auto &at : {stop_at, resume_at})
            if (at && (!next_at || *at < *next_at)) next_at = at;
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) fds[out_i = n++] = {out[0], POLLIN, 0};
        if (err_open) fds[err_i = n++] = {err[0], POLLIN, 0};
        if (to_child >= 0) fds[in_i = n++] = {to_child, POLLOUT, 0};
        int ready = poll(fds, static_cast<nfds_t>(n), remaining_ms(next_at ? std::min(*next_at, deadline) : deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && Clock::now() < deadline) continue;   // the kill's moment (or a rounded-down wait)
        if (ready <= 0) {
            timed_out = true;
            break;
        }
        if (out_i >= 0 && fds[out_i].revents) out_open = drain(out[0], result.out);
        if (err_i >= 0 && fds[err_i].revents) err_open = drain(err[0], result.err);
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t w = write(to_child, options.input.data() + written, options.input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 || written == options.input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    if (to_child >= 0) close(to_child);
    close(out[0]);
    close(err[0]);
    if (ended) {
        result.status = !timed_out && WIFEXITED(*ended) ? WEXITSTATUS(*ended) : -1;
        result.signal = WIFSIGNALED(*ended) ? WTERMSIG(*ended) : 0;
    } else {
        result.status = reap(pid, timed_out, &result.signal);
    }
    result.timed_out = timed_out;
    return result;
}

ProcessResult run_on_terminal(const std::vector<std::string> &argv, const ProcessOptions &options,
                              const std::vector<std::pair<std::string, std::string>> &dialogue) {
    ExecArgs args(argv, options);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw TerminalUnavailable(std::string("openpty: ") + std::strerror(errno));
    int err[2];
    make_pipe(err);
    const pid_t pid = start_child(args, [&] {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(err[1], 2);
        close(master);
        if (slave > 2) close(slave);
    });
    close(slave);
    close(err[1]);

    ProcessResult result;
    size_t next = 0;           // next dialogue step
    size_t searched_from = 0;  // output already matched by earlier prompts
    bool eof_sent = false;
    bool out_open = true, err_open = true;
    const auto deadline = Clock::now() + options.deadline;
    bool timed_out = false;
    while (out_open || err_open) {
        if (next < dialogue.size()) {
            size_t at = result.out.find(dialogue[next].first, searched_from);
            if (at != std::string::npos) {
                const std::string &answer = dialogue[next].second;
                if (write(master, answer.data(), answer.size()) < 0) break;
                searched_from = at + dialogue[next].first.size();
                ++next;
                continue;
            }
        } else if (!eof_sent) {
            struct termios t;
            char eof = tcgetattr(master, &t) == 0 ? static_cast<char>(t.c_cc[VEOF]) : '\x04';
            if (write(master, &eof, 1) < 0) break;
            eof_sent = true;
        }
        pollfd fds[2];
        int n = 0;
        int out_i = -1, err_i = -1;
        if (out_open) fds[out_i = n++] = {master, POLLIN, 0};
        if (err_open) fds[err_i = n++] = {err[0], POLLIN, 0};
        int ready = poll(fds, static_cast<nfds_t>(n), remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = true;
            break;
        }
        if (out_i >= 0 && fds[out_i].revents) out_open = drain(master, result.out);
        if (err_i >= 0 && fds[err_i].revents) err_open = drain(err[0], result.err);
    }
    close(master);
    close(err[0]);
    result.status = reap(pid, timed_out, &result.signal);
    result.timed_out = timed_out;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv, const ProcessOptions &options,
                                     const std::string &output_dir)
    : out_path_(output_dir + "/background.out"), err_path_(output_dir + "/background.err") {
    ExecArgs args(argv, options);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
    pid_ = start_child(args, [&] {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
    });
    close(in);
    close(out);
    close(err);
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) reap(pid_, true);
}

void BackgroundProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool BackgroundProcess::stop() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    // A stop is reported once the whole thread group has stopped; an end is left for wait.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return info.si_code == CLD_STOPPED;
}

void BackgroundProcess::go_on() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

ProcessResult BackgroundProcess::wait() {
    ProcessResult result;
    if (pid_ > 0) result.status = reap(pid_, false, &result.signal);
    pid_ = -1;
    auto contents = [](const std::string &path) {
        std::string text;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        while (drain(fd, text)) {
        }
        close(fd);
        return text;
    };
    result.out = contents(out_path_);
    result.err = contents(err_path_);
    return result;
}

}  // namespace db2vtool::test
