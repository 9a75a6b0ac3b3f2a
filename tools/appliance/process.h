// tools/appliance/process.h: runs kestran-appliance as a child process, for tests that
// want the appliance outside their own process (crash tests, the plug-in's end-to-end
// tests). The constructor returns once the appliance serves; destruction stops it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace appliance {

class ApplianceProcess {
public:
    // Thrown when the program ended before it reported ready: how it ended, and what it wrote.
    struct EndedBeforeReady : std::runtime_error {
        EndedBeforeReady(const std::string &what, int status, std::string output)
            : std::runtime_error(what), status(status), output(std::move(output)) {}
        int status;           // as waitpid reports it
        std::string output;   // its standard output
    };

    // program: the kestran-appliance executable. settings: "key=value" lines passed as
    // --set. Throws std::runtime_error when the program does not report ready within
    // the deadline (the child is then killed), with what it wrote to standard error, and
    // EndedBeforeReady when it ended before. `spawned`, when given, is called with the child's
    // process id as soon as it runs, before it is ready (for a test that acts on the child
    // during its start). `open_files`, when not 0, is the child's limit of open files, soft and
    // hard, as `ulimit -n` in its shell would set it. `environment` ("NAME=value") is the child's
    // on top of this process's, which is left as it is: other threads may be starting programs
    // of their own meanwhile.
    ApplianceProcess(const std::string &program, const std::string &address,
                     const std::string &directory, const std::vector<std::string> &settings = {},
                     int deadline_ms = 30000, const std::function<void(pid_t)> &spawned = {},
                     unsigned open_files = 0, const std::vector<std::string> &environment = {});
    ~ApplianceProcess();
    ApplianceProcess(const ApplianceProcess &) = delete;
    ApplianceProcess &operator=(const ApplianceProcess &) = delete;

    // The child's process id while it runs; -1 once it has been waited for. Never hand it to
    // kill(2) as it stands: -1 there means every process this user may signal. Use signal().
    pid_t pid() const { return pid_; }
    // Sends `signal` to the program while it has not been waited for; false when it has been
    // (or the signal could not be sent). A signal of 0 asks only whether it is still there.
    bool signal(int signal);
    // What the program wrote on standard output up to its ready line, that line included.
    const std::string &output() const { return output_; }
    // SIGTERM and wait; the exit status as waitpid reports it (-1 when already stopped).
    int stop();
    // SIGKILL and wait.
    void kill();
    // Waits until the program ends by itself; the exit status as for stop().
    int wait();
    // Whether the program ends by itself within `deadline_ms`; wait() then collects it at once.
    bool ends_within(int deadline_ms);

private:
    int wait_for_exit();

    pid_t pid_ = -1;
    std::string output_;
};

}  // namespace appliance
