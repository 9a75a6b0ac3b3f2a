// tests/app/db2vtool/subprocess.h: runs a program as a child process with a given
// environment and standard input, and collects its exit status and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace db2vtool::test {

struct ProcessResult {
    int status = -1;   // exit status; -1 when the child did not exit normally
    int signal = 0;    // the signal that ended the child, when one did
    bool timed_out = false;   // still running at the deadline, and killed
    bool killed = false;      // killed at the options' kill_after, as it still ran
    bool stopped = false;     // stopped at the options' stop_after, as it still ran
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables set on top of this process's environment; an empty optional unsets one.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;   // written to standard input, which is then closed
    // The child's file size limit in bytes (RLIMIT_FSIZE, as `ulimit -f` sets it); none: this
    // process's.
    std::optional<uint64_t> file_size_limit;
    // How long run_process and run_on_terminal wait before they kill the child.
    std::chrono::milliseconds deadline{std::chrono::seconds(120)};
    // run_process: when set, the child is killed (SIGKILL) this long after it started, as a
    // machine that loses it would, unless it has ended by then; its output is what it wrote
    // before.
    std::optional<std::chrono::milliseconds> kill_after;
    // run_process: when set, the child is stopped (SIGSTOP) this long after it started unless it
    // has ended by then, `on_stopped` is called once it has stopped (its connections cut, say),
    // and it goes on (SIGCONT) `stopped_for` later.
    std::optional<std::chrono::milliseconds> stop_after;
    std::chrono::milliseconds stopped_for{0};
    std::function<void()> on_stopped;
};

// Thrown by run_on_terminal when this machine offers no pseudo-terminal.
struct TerminalUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Pipes for all three streams. Waits for the child until the options' deadline and kills it
// when the deadline passes (the result then has status -1 and says it timed out).
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options);

// The child's standard input and output on a pseudo-terminal, as an operator's shell would
// give them; standard error still goes to a pipe. Each (prompt, answer) pair waits until
// the prompt text has appeared in the output since the previous answer, then types the
// answer; with nothing left to answer, the terminal sends end-of-file.
ProcessResult run_on_terminal(const std::vector<std::string> &argv, const ProcessOptions &options,
                              const std::vector<std::pair<std::string, std::string>> &dialogue);

// A child left running while the test goes on: standard input from /dev/null, standard
// output and error into files of `output_dir`. Destroying it kills and reaps a child that
// still runs.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string> &argv, const ProcessOptions &options,
                      const std::string &output_dir);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    // SIGKILL, as a machine that loses the process would.
    void kill();
    // SIGSTOP, and returns once every thread of the child has stopped: from then on it sends and
    // answers nothing until go_on. False when it ended instead.
    bool stop();
    // SIGCONT: a stopped child goes on where it stopped.
    void go_on();
    // Waits for the child to end; status -1 unless it exited.
    ProcessResult wait();

private:
    int pid_ = -1;
    std::string out_path_, err_path_;
};

}  // namespace db2vtool::test
