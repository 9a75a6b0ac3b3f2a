// tests/support/hang_watchdog.h: a watchdog for stress tests whose failure mode is a hang. Each
// guarded step runs under a generous deadline; a step still running when it passes cannot be
// finished or joined, so the watchdog prints what shows where everything waits and ends the
// process (the test fails):
// - for every thread of this process (both sides of an in-process connection) and of any
//   watched child: its name, state and kernel wait channel, and the kernel stack of each that
//   waits on anything but a lock or condition;
// - the user stacks of those processes, from gdb in batch mode where the machine has it;
// - the send and receive queues of the TCP sockets on the watched ports.
#pragma once
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kestran::test {

class HangWatchdog {
public:
    // `what` names the guarded work in the report.
    explicit HangWatchdog(std::string what) : what_(std::move(what)), thread_([this] { run(); }) {}
    ~HangWatchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HangWatchdog(const HangWatchdog &) = delete;
    HangWatchdog &operator=(const HangWatchdog &) = delete;

    // Processes besides this one whose threads the report shows.
    void watch_process(pid_t pid) {
        std::lock_guard<std::mutex> hold(mutex_);
        pids_.push_back(pid);
    }
    // TCP ports whose sockets' queues the report shows.
    void watch_port(uint16_t port) {
        std::lock_guard<std::mutex> hold(mutex_);
        ports_.push_back(port);
    }

    // Guards one step: until done() is called, the step must end within `limit`.
    void begin(const std::string &step, std::chrono::seconds limit) {
        std::lock_guard<std::mutex> hold(mutex_);
        step_ = step;
        deadline_ = std::chrono::steady_clock::now() + limit;
        guarding_ = true;
        changed_.notify_all();
    }
    void done() {
        std::lock_guard<std::mutex> hold(mutex_);
        guarding_ = false;
        changed_.notify_all();
    }

    // The report alone (the tests of the watchdog look at it).
    std::string report(const std::string &step) {
        std::vector<pid_t> pids{getpid()};
        std::vector<uint16_t> ports;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            pids.insert(pids.end(), pids_.begin(), pids_.end());
            ports = ports_;
        }
        std::ostringstream out;
        out << "== HANG: " << what_ << ": \"" << step << "\" did not end in time\n";
        for (pid_t pid : pids) out << threads_of(pid);
        for (uint16_t port : ports) out << sockets_on(port);
        for (pid_t pid : pids) out << user_stacks(pid);
        return out.str();
    }

private:
    void run() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            if (stopping_) return;
            if (!guarding_) {
                changed_.wait(hold);
                continue;
            }
            if (changed_.wait_until(hold, deadline_) != std::cv_status::timeout || !guarding_ || stopping_) continue;
            const std::string step = step_;
            hold.unlock();
            const std::string text = report(step);
            fprintf(stderr, "%s== END OF HANG REPORT\n", text.c_str());
            fflush(stderr);
            // The hung threads can be neither finished nor joined.
            std::_Exit(86);
        }
    }

    static std::string slurp(const std::string &path) {
        std::ifstream in(path);
        if (!in) return "";
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    // Every thread's name, state and kernel wait, then its kernel stack.
    static std::string threads_of(pid_t pid) {
        std::ostringstream out;
        const std::string base = "/proc/" + std::to_string(pid) + "/task";
        out << "-- threads of process " << pid << " (" << trimmed(slurp("/proc/" + std::to_string(pid) + "/comm"))
            << ")\n";
        std::error_code failed;
        for (const auto &entry : std::filesystem::directory_iterator(base, failed)) {
            const std::string task = entry.path().string();
            const std::string stat = slurp(task + "/stat");
            // The state follows the name's closing parenthesis.
            const size_t close = stat.rfind(')');
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            const std::string wchan = slurp(task + "/wchan");
            out << "  " << entry.path().filename().string() << " " << trimmed(slurp(task + "/comm")) << " state "
                << state << " wchan " << wchan << "\n";
            // A wait on a lock or condition says nothing more in the kernel; others (a socket,
            // the disk) show where.
            if (wchan.find("futex") != std::string::npos) continue;
            std::istringstream stack(slurp(task + "/stack"));
            for (std::string line; std::getline(stack, line);) out << "      " << line << "\n";
        }
        return out.str();
    }

    // The TCP sockets on the port, from both address families' tables: queues in bytes.
    static std::string sockets_on(uint16_t port) {
        std::ostringstream out;
        char hex[8];
        snprintf(hex, sizeof hex, ":%04X", port);
        out << "-- TCP sockets on port " << port << " (local remote state tx_queue:rx_queue)\n";
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::istringstream rows(slurp(table));
            for (std::string line; std::getline(rows, line);) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues;
                fields >> slot >> local >> remote >> state >> queues;
                if (local.size() >= 5 && (local.ends_with(hex) || remote.ends_with(hex))) {
                    out << "  " << local << " " << remote << " " << state << " " << queues << "\n";
                }
            }
        }
        return out.str();
    }

    // Every thread's user stack, from gdb in batch mode (nothing where gdb is missing).
    static std::string user_stacks(pid_t pid) {
        if (access("/usr/bin/gdb", X_OK) != 0) return "-- no gdb: user stacks left out\n";
        // A child may look at its parent only where the parent allows it.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        char path[] = "/tmp/hang-watchdog-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return "";
        const std::string pid_text = std::to_string(pid);
        const char *argv[] = {"/usr/bin/timeout", "120", "/usr/bin/gdb", "-batch", "-nx", "-p", pid_text.c_str(),
                              "-ex", "thread apply all bt 40", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        pid_t child = -1;
        const int spawned =
            posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned == 0) {
            int status = 0;
            waitpid(child, &status, 0);
        }
        close(fd);
        std::string text = "-- user stacks of process " + pid_text + "\n" + slurp(path);
        unlink(path);
        return text;
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_;
    std::chrono::steady_clock::time_point deadline_{};
    bool guarding_ = false;
    bool stopping_ = false;
    std::vector<pid_t> pids_;
    std::vector<uint16_t> ports_;
    std::thread thread_;   // last: it starts once everything above is set
};

}  // namespace kestran::test
