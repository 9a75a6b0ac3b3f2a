// bench/bench_files.h: large files for the end-to-end benchmarks - where to put them
// (memory-backed when there is room), generated contents, a byte-for-byte compare, what a
// directory holds - the timed run of a program over them, and the process's own memory.
// A failure ends the benchmark with the program's name and the system's reason.
#pragma once

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace kestran::bench {

[[noreturn]] inline void fail(const char *program, const std::string &what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), std::strerror(errno));
    std::exit(1);
}

// The given directory, else /dev/shm when it has room for `need` bytes and a quarter
// more, else TMPDIR or /tmp.
inline std::string work_directory(const char *given, uint64_t need) {
    if (given) return given;
    struct statvfs s;
    if (statvfs("/dev/shm", &s) == 0 && uint64_t(s.f_bavail) * s.f_frsize > need + (need >> 2)) return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// The bytes of the regular files under `dir` (their lengths).
inline uint64_t bytes_under(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
}

// A new directory of this run's own in `base`, named after the program.
inline std::string make_run_directory(const char *program, const std::string &base) {
    std::string name = base + "/" + program + ".XXXXXX";
    if (!mkdtemp(name.data())) fail(program, "mkdtemp in " + base);
    return name;
}

// `size` bytes of xorshift words, written a MiB at a time.
inline void generate(const char *program, const std::string &path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fail(program, "create " + path);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size;) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) fail(program, "write " + path);
        done += n;
    }
    if (::close(fd) != 0) fail(program, "close " + path);
}

inline bool same(const char *program, const std::string &a, const std::string &b) {
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    if (fa < 0 || fb < 0) fail(program, "open for compare");
    std::vector<char> x(1 << 20), y(1 << 20);
    bool equal = true;
    for (;;) {
        ssize_t n = ::read(fa, x.data(), x.size());
        ssize_t m = n > 0 ? ::read(fb, y.data(), static_cast<size_t>(n)) : ::read(fb, y.data(), 1);
        if (n < 0 || m < 0) fail(program, "read for compare");
        if (n != m || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) {
            equal = false;
            break;
        }
        if (n == 0) break;
    }
    ::close(fa);
    ::close(fb);
    return equal;
}

struct ProgramRun {
    double seconds;
    long peak_kib;        // the child's peak resident memory
    double cpu_seconds;   // the child's user and system time
};

// Runs args[0] with this process's environment, less the variables whose names begin with
// `drop_prefix` (when given) and those `extra_env` sets, plus `extra_env`; its standard
// output goes to /dev/null. A failure to start or a non-zero exit ends the benchmark.
inline ProgramRun run_program(const char *program, const std::vector<std::string> &args,
                              const std::vector<std::string> &extra_env, const char *drop_prefix = nullptr) {
    auto set_again = [&](const char *entry) {
        for (const std::string &e : extra_env) {
            const size_t name = e.find('=') + 1;
            if (std::strncmp(entry, e.c_str(), name) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        if ((drop_prefix == nullptr || std::strncmp(*e, drop_prefix, std::strlen(drop_prefix)) != 0) && !set_again(*e))
            env_text.push_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> argv, envp;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) fail(program, "spawn " + args[0]);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) fail(program, "wait");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: %s failed (status %d)\n", program, args[0].c_str(), status);
        std::exit(1);
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {seconds, usage.ru_maxrss, cpu};
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them ("0.52 0.58 0.59"):
// the machine is shared, so figures are printed with the load they were taken under.
inline std::string load_average() {
    char text[64] = {};
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    float one = 0, five = 0, fifteen = 0;
    const int got = std::fscanf(f, "%f %f %f", &one, &five, &fifteen);
    std::fclose(f);
    if (got != 3) return "unknown";
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// A memory figure of this process in KiB, as /proc/self/status gives it under `field`
// ("VmRSS:" resident now, "VmHWM:" the peak since the last reset); 0 when unreadable.
inline uint64_t process_memory_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long kib = 0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && std::sscanf(line + length, "%lu", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
}

// One line of figures for `mib` MiB moved once in each of the runs timed in `seconds`: the
// best rate and the median one, after `what` left-aligned in `width` columns.
inline void print_rates(const char *what, int width, double mib, std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    std::printf("  %-*s best %8.1f MiB/s   median %8.1f MiB/s\n", width, what, mib / seconds.front(),
                mib / seconds[seconds.size() / 2]);
}

}  // namespace kestran::bench
