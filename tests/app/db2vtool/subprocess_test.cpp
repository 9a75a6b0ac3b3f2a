// The test programs' child processes (subprocess.h): a child a test stops stays out of reach
// of what happens to the process group the test itself runs in.
#include "tests/app/db2vtool/subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace db2vtool::test {
namespace {

// How a process ended, in words.
std::string end_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The workload runner holds a client stopped while the shell that started the runner has gone
// (a run left in the background). Once that shell has exited, the exit of the runner's parent
// leaves the runner's process group orphaned, and the kernel sends SIGHUP, then SIGCONT, to
// every member of a group so orphaned while one of them is stopped. Here the starter is a
// session leader whose child, the runner, leads a group of its own: the starter's exit orphans
// the runner's group. A stopped process left in that group (the control) is hung up, which
// shows the kernel did so; the runner's client, stopped by the runner at that moment and then
// continued, ends by itself.
TEST(ChildProcess, AStoppedChildOutlivesTheOrphaningOfItsStartersGroup) {
    const trelmoor_test::ChildResult starter = trelmoor_test::run_in_child([](int report) {
        if (setsid() < 0) return 2;
        int go[2];
        if (pipe(go) != 0) return 3;
        const pid_t runner = fork();
        if (runner < 0) return 4;
        if (runner == 0) {
            close(go[0]);
            setpgid(0, 0);
            const pid_t control = fork();
            if (control == 0) {
                close(go[1]);
                for (;;) pause();
            }
            int status = 0;
            kill(control, SIGSTOP);
            waitpid(control, &status, WUNTRACED);
            std::string control_end = "control still running";
            ProcessOptions options;
            options.deadline = std::chrono::minutes(2);
            // Stopped before it has read its input, so that it cannot end before the stop.
            options.input = "go\n";
            options.stop_after = std::chrono::milliseconds(0);
            options.on_stopped = [&] {
                // The starter goes; its exit hangs up the control, if the kernel orphaned the
                // group. A generous bound, for a kernel that does not.
                const char byte = 1;
                if (write(go[1], &byte, 1) != 1) return;
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                for (;;) {
                    const pid_t ended = waitpid(control, &status, WNOHANG);
                    if (ended == control) {
                        control_end = "control " + end_text(status);
                        return;
                    }
                    if (ended < 0 && errno != EINTR) return;
                    if (std::chrono::steady_clock::now() >= bound) {
                        kill(control, SIGKILL);
                        waitpid(control, &status, 0);
                        return;
                    }
                    usleep(1000);
                }
            };
            const ProcessResult client = run_process({"/bin/sh", "-c", "read line; exit 7"}, options);
            const std::string text = control_end + "; client " + (client.stopped ? "stopped" : "not stopped") +
                                     ", " + (client.signal != 0 ? "signal " + std::to_string(client.signal)
                                                                : "exit " + std::to_string(client.status));
            if (write(report, text.data(), text.size()) < 0) _exit(1);
            _exit(0);
        }
        close(go[1]);
        char byte;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        return 0;
    });
    EXPECT_TRUE(starter.exited(0)) << starter.status;
    EXPECT_EQ(starter.output, "control signal " + std::to_string(SIGHUP) + "; client stopped, exit 7");
}

}  // namespace
}  // namespace db2vtool::test
