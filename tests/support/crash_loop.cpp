// The cuts of the crash loops and their checks in a child (crash_loop.h).
#include "tests/support/crash_loop.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

namespace kestran::test::crash {
namespace {

// A check that has not ended by then is taken for hung.
constexpr int kCheckDeadlineSeconds = 600;
// Failed cuts reported in full; later ones get one line each.
constexpr uint64_t kDetailedFailures = 20;
// The end of the child's stderr that a failure shows.
constexpr size_t kStderrTail = 4000;

// One step of the SplitMix64 generator used as a hash. The arithmetic wraps modulo 2^64 and every
// step can be inverted, so different inputs never give the same result.
uint64_t loop_mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Folds the bytes in one at a time, so their order matters, and an empty text returns h unchanged.
// The unsigned char keeps bytes above 127 from being sign-extended before the xor.
uint64_t loop_mix_text(uint64_t h, const std::string &text) {
    for (unsigned char c : text) h = loop_mix(h ^ c);
    return h;
}

// Monotonic, so a change of the wall clock cannot move a deadline; only differences between two
// results mean anything.
double loop_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The whole text has to be one decimal number: "12x", an overflow or an empty variable gives
// `otherwise`. errno is cleared first because strtoull sets it on overflow but never resets it.
uint64_t loop_number(const char *text, uint64_t otherwise) {
    if (text == nullptr || *text == '\0') return otherwise;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' ? value : otherwise;
}

LoopMode loop_read_mode() {
    LoopMode mode;
    mode.exhaustive = loop_number(getenv(kEnvExhaustive), 0);
    std::random_device device;
    // Without a given seed, two draws of 32 bits fill the 64. The value is printed below so that a
    // random run can be drawn again.
    mode.run_seed = loop_number(getenv(kEnvRunSeed), (static_cast<uint64_t>(device()) << 32) ^ device());
    if (const char *replay = getenv(kEnvReplay); replay != nullptr && *replay != '\0') {
        // L:K:S, the loop's name possibly holding colons of its own.
        const std::string text(replay);
        // Split from the right: "a:b:12:34" gives loop "a:b", call 12, seed 34. A last colon at
        // position 0 is refused before second - 1 could wrap round and search the whole text.
        const size_t second = text.rfind(':');
        const size_t first = second == std::string::npos || second == 0 ? std::string::npos : text.rfind(':', second - 1);
        if (first == std::string::npos) {
            std::cerr << kEnvReplay << " is not LOOP:CALL:SEED: " << text << std::endl;
            abort();
        }
        mode.replay = true;
        mode.replay_loop = text.substr(0, first);
        // A call that is not a number becomes 0, which lies in no stretch, since cuts() refuses a
        // stretch starting at 0.
        mode.replay_at = loop_number(text.substr(first + 1, second - first - 1).c_str(), 0);
        mode.replay_seed = loop_number(text.substr(second + 1).c_str(), 0);
    }
    // Shards count from 0: "0/4" to "3/4" divide the cuts among four runs. The number of shards is
    // held to at least 1 because cuts() takes a remainder by it.
    if (const char *shard = getenv(kEnvShard); shard != nullptr && *shard != '\0') {
        const std::string text(shard);
        const size_t slash = text.find('/');
        mode.shard = loop_number(text.substr(0, slash).c_str(), 0);
        mode.shards = slash == std::string::npos ? 1 : std::max<uint64_t>(1, loop_number(text.substr(slash + 1).c_str(), 1));
    }
    std::cout << "crash loops: " << (mode.exhaustive != 0 ? "exhaustive, " + std::to_string(mode.exhaustive) + " seeds a call"
                                                          : std::string("a sample"))
              << ", run seed " << mode.run_seed << " (" << kEnvRunSeed << " draws it again)";
    if (mode.shards > 1) std::cout << ", shard " << mode.shard << " of " << mode.shards;
    if (mode.replay) std::cout << ", replaying " << mode.replay_loop << " call " << mode.replay_at << " seed " << mode.replay_seed;
    std::cout << std::endl;
    return mode;
}

// ---------------------------------------------------------------------------------------
// What the check's child sends back: its test part results and its tallies, framed.

void loop_put_text(std::string *out, const std::string &text) {
    // The length goes first, so the text may hold colons, newlines or anything else: "new" becomes
    // "3:new".
    out->append(std::to_string(text.size()));
    out->push_back(':');
    out->append(text);
}

// Reads what loop_put_text wrote and moves *at past it. On a malformed or cut-off text it returns
// false and leaves *at and *text as they were.
bool loop_take_text(const std::string &in, size_t *at, std::string *text) {
    const size_t colon = in.find(':', *at);
    if (colon == std::string::npos) return false;
    // An unreadable length becomes the largest value, which the next test refuses. That test
    // subtracts from the size instead of adding to the length, so a huge length cannot wrap past
    // it.
    const uint64_t length = loop_number(in.substr(*at, colon - *at).c_str(), ~uint64_t{0});
    if (length > in.size() - colon - 1) return false;
    *text = in.substr(colon + 1, length);
    *at = colon + 1 + length;
    return true;
}

// A write may take only part of the bytes or be interrupted, so it goes on until all are out.
// Other errors end it without telling the caller.
void loop_write_all(int fd, const std::string &bytes) {
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// In the child, in place of the printer: each failure goes to the parent as it happens, so
// that an abort later in the check loses none of them.
class LoopForwardResults : public ::testing::EmptyTestEventListener {
public:
    explicit LoopForwardResults(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed()) return;
        std::string record = result.fatally_failed() ? "F" : "N";
        loop_put_text(&record, result.file_name() != nullptr ? result.file_name() : "");
        loop_put_text(&record, std::to_string(result.line_number()));
        loop_put_text(&record, result.message());
        loop_write_all(fd_, record);
    }

private:
    int fd_;
};

// The rewind is needed because the forked child shares this descriptor's file offset and leaves it
// at the end of what it wrote. A read error returns the text gathered so far.
std::string loop_read_whole(int fd) {
    std::string text;
    char buffer[65536];
    if (lseek(fd, 0, SEEK_SET) != 0) return text;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Reads the pipe until the child closes it or the deadline passes; false on the deadline.
bool loop_read_until_end(int fd, std::string *text, int deadline_seconds) {
    // Fixed once, so a child that keeps sending small pieces cannot push the deadline back.
    const double deadline = loop_now() + deadline_seconds;
    for (;;) {
        const double left = deadline - loop_now();
        if (left <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        // Waits at most about a minute at a time, then looks at the deadline again. The cast
        // rounds down, so without the + 1 a remainder below one millisecond would make poll return
        // at once and the loop spin.
        const int ready = poll(&watch, 1, static_cast<int>(std::min(left * 1000, 60000.0)) + 1);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means that no process holds the write end any more, including any that the
        // check itself forked. A read error also counts as the end; the missing E then shows that
        // the check was not complete.
        if (got <= 0) return true;
        text->append(buffer, static_cast<size_t>(got));
    }
}

std::string loop_describe_status(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return "died of signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "ended with status " + std::to_string(status);
}

}  // namespace

// The environment is read and the mode printed on the first call only, so all loops of the process
// share one run seed.
const LoopMode &loop_mode() {
    static const LoopMode mode = loop_read_mode();
    return mode;
}

// The name is mixed into the run seed, so a loop draws the same numbers whichever loops ran before
// it. random_ reads name_, so name_ must stay declared ahead of it in the class.
Loop::Loop(std::string name) : name_(std::move(name)), random_(loop_mix_text(loop_mode().run_seed, name_)) {
    // Holds the start time until the destructor turns it into the time taken.
    seconds_ = loop_now();
}

Loop::~Loop() {
    const LoopMode &mode = loop_mode();
    // In a replay, loops that checked nothing stay silent.
    if (mode.replay && checked_ == 0) return;
    seconds_ = loop_now() - seconds_;
    std::cout << "crash loop " << name_ << ": " << checked_ << " cuts over " << calls_ << " calls ("
              << (mode.replay        ? std::string("a replay")
                  : mode.exhaustive != 0 ? "every call, at least " + std::to_string(mode.exhaustive) + " seeds each"
                                         : std::string("a sample"))
              << "), " << failed_ << " failed, " << static_cast<uint64_t>(seconds_ + 0.5) << " s";
    for (const auto &[outcome, n] : tallies_) std::cout << "; " << outcome << " " << n;
    std::cout << std::endl;
    for (const std::string &failure : failures_) std::cout << "  failed: " << kEnvReplay << "=" << failure << std::endl;
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
        ::testing::Test::RecordProperty("crash_cuts", std::to_string(checked_));
        for (const auto &[outcome, n] : tallies_) ::testing::Test::RecordProperty(outcome, std::to_string(n));
    }
}

// Chooses the cuts for calls first to last, both included and counted from 1; a stretch that
// starts at 0 or is empty gives none. Each cut carries the loop's name with its label, which is
// what a replay matches.
std::vector<Cut> Loop::cuts(uint64_t first, uint64_t last, uint64_t sample, const std::string &label) {
    const LoopMode &mode = loop_mode();
    const std::string loop = label.empty() ? name_ : name_ + "/" + label;
    std::vector<Cut> cuts;
    if (first == 0 || last < first) return cuts;
    calls_ += last - first + 1;
    if (mode.replay) {
        if (loop == mode.replay_loop && mode.replay_at >= first && mode.replay_at <= last) {
            cuts.push_back({mode.replay_at, mode.replay_seed, loop});
        }
        return cuts;
    }
    std::vector<std::pair<uint64_t, uint64_t>> drawn;   // call, seed
    // Calls 5 to 9 span 5; a sample of 12 then gives 12 / 5 = 2 seeds a call, ten cuts in all.
    const uint64_t span = last - first + 1;
    // A sample larger than the stretch cuts each call with several seeds.
    const uint64_t seeds = std::max<uint64_t>(1, sample / span);
    if (mode.exhaustive != 0) {
        for (uint64_t at = first; at <= last; ++at) {
            for (uint64_t i = 0; i < std::max(mode.exhaustive, seeds); ++i) {
                // Made from the run seed, loop, call and index alone, not from random_, so a call
                // keeps its seeds when the stretch around it changes.
                drawn.emplace_back(at, loop_mix(loop_mix_text(mode.run_seed, loop) ^ loop_mix(at * 1000003 + i)));
            }
        }
    } else if (span <= sample) {
        for (uint64_t at = first; at <= last; ++at) {
            for (uint64_t i = 0; i < seeds; ++i) drawn.emplace_back(at, random_());
        }
    } else {
        // The set keeps the calls distinct and in ascending order. Filling it ends because the
        // span is larger than the sample here.
        std::set<uint64_t> calls;
        while (calls.size() < sample) calls.insert(first + random_() % span);
        for (uint64_t at : calls) drawn.emplace_back(at, random_());
    }
    for (const auto &[at, seed] : drawn) {
        // Every shard draws the full list and then takes its part, so shards agree on the cuts
        // only when they share a run seed. drawn_ runs on across calls of cuts(): with 4 shards,
        // shard 1 takes draws 1, 5, 9 and so on.
        if (drawn_++ % mode.shards == mode.shard) cuts.push_back({at, seed, loop});
    }
    return cuts;
}

// Runs the check in a forked child, so that an abort or a hang fails this cut alone and the loop
// can go on. Only failures and tallies come back: other changes the check makes in memory,
// captured variables included, are lost to the caller.
bool Loop::check(const Cut &cut, const std::function<void()> &check) {
    ++checked_;
    const std::string replay = cut.loop + ":" + std::to_string(cut.at) + ":" + std::to_string(cut.seed);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "crash loop " << cut.loop << ": no pipe for the check: " << strerror(errno);
        return false;
    }
    // The child's stderr, kept whole whatever it writes: an engine assertion says there what
    // failed.
    const int stderr_fd = memfd_create("crash-check-stderr", MFD_CLOEXEC);
    // Output still buffered at the fork would be written by both processes.
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // If the memory file could not be made, the child keeps the parent's stderr and a failure
        // shows no tail.
        if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
        ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
        // The parent prints what the child forwards; the child's copy of the printer would
        // print it twice. Left allocated: the child ends with _exit.
        listeners.Release(listeners.default_result_printer());
        listeners.Append(new LoopForwardResults(pipe_fds[1]));
        // The child starts with a copy of the parent's tallies. With 5 already counted and 1 added
        // by the check, it would send 6 and the parent would end at 11.
        tallies_.clear();
        check();
        for (const auto &[outcome, n] : tallies_) {
            std::string record = "T";
            loop_put_text(&record, outcome);
            loop_put_text(&record, std::to_string(n));
            loop_write_all(pipe_fds[1], record);
        }
        // Says that the check returned. A check that ends the process itself, even with status 0,
        // sends no E and is counted as failed.
        loop_write_all(pipe_fds[1], "E");
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // stdio's flush with them, so the flush is done by hand.
        fflush(nullptr);
        _exit(0);
    }
    // While the parent held its own copy of the write end, the read below would never see the end
    // of the pipe.
    close(pipe_fds[1]);
    std::string sent;
    bool ended = pid > 0 && loop_read_until_end(pipe_fds[0], &sent, kCheckDeadlineSeconds);
    close(pipe_fds[0]);
    int status = 0;
    if (pid > 0) {
        // A child past the deadline has to be killed first, or waitpid could block for as long as
        // it hangs.
        if (!ended) kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const std::string child_stderr = stderr_fd >= 0 ? loop_read_whole(stderr_fd) : std::string();
    if (stderr_fd >= 0) close(stderr_fd);

    const bool detailed = failed_ < kDetailedFailures;
    const std::string where = "crash loop " + cut.loop + ", cut at call " + std::to_string(cut.at) + ", seed " +
                              std::to_string(cut.seed) + " (" + kEnvReplay + "=" + replay + "): ";
    bool passed = true;
    bool complete = false;
    size_t at = 0;
    while (at < sent.size()) {
        const char kind = sent[at++];
        if (kind == 'E') {
            complete = true;
            break;
        }
        std::string a, b, c;
        if (kind == 'T' && loop_take_text(sent, &at, &a) && loop_take_text(sent, &at, &b)) {
            // Tallies are sent after the check returns, so a check that dies adds nothing here.
            tallies_[a] += loop_number(b.c_str(), 0);
            continue;
        }
        if ((kind == 'F' || kind == 'N') && loop_take_text(sent, &at, &a) && loop_take_text(sent, &at, &b) &&
            loop_take_text(sent, &at, &c)) {
            if (detailed) {
                // Reported at the file and line of the assertion in the child, with the cut's
                // replay setting ahead of the message.
                ADD_FAILURE_AT(a.empty() ? "unknown" : a.c_str(), static_cast<int>(loop_number(b.c_str(), 0)))
                    << where << c;
            }
            passed = false;
            continue;
        }
        break;   // the child died in the middle of a record
    }
    if (pid <= 0) {
        ADD_FAILURE() << where << "the check could not start: " << strerror(errno);
        passed = false;
    } else if (!ended || !complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Failed expectations do not come this way: they arrive as records, and the child still
        // exits with 0. This is for a check that hung, died or stopped before its E.
        if (detailed) {
            const std::string tail = child_stderr.size() > kStderrTail
                                         ? "..." + child_stderr.substr(child_stderr.size() - kStderrTail)
                                         : child_stderr;
            ADD_FAILURE() << where << "the check "
                          << (!ended ? "did not end within " + std::to_string(kCheckDeadlineSeconds) + " s"
                                     : loop_describe_status(status))
                          << (tail.empty() ? std::string() : "; its stderr ends:\n" + tail);
        }
        passed = false;
    }
    if (!passed) {
        if (!detailed) ADD_FAILURE() << where << "failed (the details of failures after the first "
                                     << kDetailedFailures << " are left out)";
        ++failed_;
        // The destructor lists these in the form the replay variable takes.
        failures_.push_back(replay);
    }
    return passed;
}

// Inside a check this counts in the child's copy, which check() sends back and adds to the
// parent's.
void Loop::tally(const std::string &outcome, uint64_t n) { tallies_[outcome] += n; }

// Uses find so that asking for an unseen outcome adds no zero entry to the destructor's summary.
uint64_t Loop::tallied(const std::string &outcome) const {
    const auto it = tallies_.find(outcome);
    return it == tallies_.end() ? 0 : it->second;
}

}  // namespace kestran::test::crash
