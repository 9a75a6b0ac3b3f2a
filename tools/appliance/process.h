// tools/appliance/process.h: runs kestran-appliance as a child process, for tests that
// want the appliance outside their own process (crash tests, the plug-in's end-to-end
// tests). The constructor returns once the appliance serves; destruction stops it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace appliance {

class ApplianceProcess {
public:
    // program: the kestran-appliance executable. settings: "key=value" lines passed as
    // --set. Throws std::runtime_error when the program does not report ready within
    // the deadline (the child is then killed), with what it wrote to standard error.
    // `spawned`, when given, is called with the child's process id as soon as it runs, before
    // it is ready (for a test that acts on the child during its start).
    ApplianceProcess(const std::string &program, const std::string &address,
                     const std::string &directory, const std::vector<std::string> &settings = {},
                     int deadline_ms = 30000, const std::function<void(pid_t)> &spawned = {});
    ~ApplianceProcess();
    ApplianceProcess(const ApplianceProcess &) = delete;
    ApplianceProcess &operator=(const ApplianceProcess &) = delete;

    pid_t pid() const { return pid_; }
    // What the program wrote on standard output up to its ready line, that line included.
    const std::string &output() const { return output_; }
    // SIGTERM and wait; the exit status as waitpid reports it (-1 when already stopped).
    int stop();
    // Sends `signal` and waits at most `limit` for the program to end: its exit status as for
    // stop(), or nothing when it still runs then (it is left running).
    std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds limit);
    // SIGKILL and wait.
    void kill();
    // Waits until the program ends by itself; the exit status as for stop().
    int wait();

private:
    int wait_for_exit();

    pid_t pid_ = -1;
    std::string output_;
};

}  // namespace appliance
