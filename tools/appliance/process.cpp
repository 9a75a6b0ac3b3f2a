// tools/appliance/process.cpp: the appliance as a child process.
#include "tools/appliance/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// Starts the appliance as a child whose standard output and error come back through two pipes, and
// holds the constructor until the child prints its ready line, ends, or runs past the deadline. A
// child that does not get ready is reaped before the constructor throws, since no destructor runs
// then. Afterwards the methods signal, await or end the child through pid_, which becomes -1 once
// it is reaped, so later calls do not signal a process that was given the same number.
extern char **environ;

namespace appliance {

namespace {

class Pipe {
public:
    Pipe() {
        // O_CLOEXEC keeps these descriptors from staying open in the program; the copies dup2
        // makes on its standard output and error do not carry the flag.
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_write() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

enum class Read { some, ended, late };

// Reads what is available within the time left.
Read read_some(int fd, std::string &into, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // This also keeps a negative time from poll, which would wait for good. An interrupted call
    // below returns `some` with nothing added, and the caller tries again.
    if (left <= 0) return Read::late;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) return Read::some;
    if (n == 0) return Read::late;
    if (n < 0) return Read::ended;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return Read::some;
    if (got <= 0) return Read::ended;
    into.append(buf, static_cast<size_t>(got));
    return Read::some;
}

}  // namespace

ApplianceProcess::ApplianceProcess(const std::string &program, const std::string &address,
                                   const std::string &directory,
                                   const std::vector<std::string> &settings, int deadline_ms,
                                   const std::function<void(pid_t)> &spawned, unsigned open_files,
                                   const std::vector<std::string> &environment) {
    std::vector<std::string> args = {program, "--address", address, "--dir", directory};
    // The last "sh" becomes $0, so "$@" is the program and its arguments, unsplit. If ulimit
    // fails, exec is not reached and the child ends before it is ready.
    if (open_files != 0) {
        // The shell sets the limit, then becomes the program: the same process, as under a
        // service manager's limit.
        args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_files) + " && exec \"$@\"",
                                   "sh"});
    }
    for (const std::string &s : settings) {
        args.push_back("--set");
        args.push_back(s);
    }
    std::vector<char *> argv;
    // These pointers lead into the strings of `args`, which must not change from here until the
    // spawn.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
    // The program holds its stop signals from its first line until its signal thread takes
    // them; it starts with them held too, so that a stop sent the moment it runs waits for that
    // thread (the start then ends as a stop) rather than ending it before it began.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t held;
    // With no new set given this reads the present mask, so the child gets it plus the two signals
    // and this thread's own stays as it is.
    pthread_sigmask(SIG_BLOCK, nullptr, &held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &held);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // This process's environment with the child's entries over it.
    std::vector<std::string> entries;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Comparing through the "=" keeps a child's PATHS=x from displacing an inherited PATH=y.
        if (std::none_of(environment.begin(), environment.end(),
                         [&](const std::string &own) { return own.compare(0, name.size() + 1, name + "=") == 0; }))
            entries.push_back(entry);
    }
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char *> envp;
    for (std::string &entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    // While this process held a write end, reading would never see the end of the child's output.
    out.close_write();
    err.close_write();
    if (spawned) spawned(pid_);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    const std::string ready = "kestran-appliance ready " + address + "\n";
    while (output_.find(ready) == std::string::npos) {
        const Read read = read_some(out.read_end(), output_, deadline);
        if (read == Read::some) continue;
        std::string errors;
        // Ended by itself it is waited for (it has closed its output); late, it is killed.
        const int status = read == Read::ended ? wait_for_exit() : -1;
        kill();
        // Each read gets a second of its own, so this stops at the end of the stream or after a
        // second of silence.
        while (read_some(err.read_end(), errors, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000)) ==
               Read::some) {
        }
        if (read == Read::ended)
            throw EndedBeforeReady("kestran-appliance ended before it was ready: " + errors, status, output_);
        throw std::runtime_error("kestran-appliance did not start: " + errors);
    }
}

ApplianceProcess::~ApplianceProcess() { stop(); }

int ApplianceProcess::wait_for_exit() {
    int status = -1;
    // Callers make sure pid_ is above 0, as waitpid(-1) would take any child. The result is the
    // raw wait status, to be read with WIFEXITED and its kin.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

int ApplianceProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return wait_for_exit();
}

int ApplianceProcess::wait() { return pid_ <= 0 ? -1 : wait_for_exit(); }

bool ApplianceProcess::ends_within(int deadline_ms) {
    if (pid_ <= 0) return true;
    // The descriptor turns readable when the process ends, without reaping it, so wait() or stop()
    // still has to collect the child after a true.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return true;   // no way to wait with a deadline here: wait() waits for good
    pollfd p{fd, POLLIN, 0};
    int n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The time left is worked out anew after an interruption and is never passed as negative,
        // which would wait for good.
        n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0;
}

// A pid of 0 or -1 would have kill reach a whole process group or every process it may signal,
// hence the check.
bool ApplianceProcess::signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

void ApplianceProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for_exit();
}

}  // namespace appliance
