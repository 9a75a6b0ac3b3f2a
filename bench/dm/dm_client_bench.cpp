// dm_client_bench: write and read rates of one large file through the remote file client
// and the test appliance's data-mover service over loopback, plain, under TLS and under
// the compressed TLS stream, for text-like and random data; and the client's heap
// allocations per data request.
//
//   write   the file written from offset 0 in 1 MiB writes (pieces of a 256 KiB page each
//           go out as one request), then closed: every piece acknowledged
//   read    the file opened again and read in 1 MiB reads with the default read-ahead;
//           every byte is compared with what was written
//
// The service runs in a child process, so the allocations counted are the client's alone;
// the transport's warnings go to standard error (the client's) and to
// <run directory>/appliance.transport.log (the service's). The files live in memory
// (/dev/shm) when there is room, else under TMPDIR or /tmp.
//
// Usage: dm_client_bench [directory [size in MiB [runs]]]; defaults: /dev/shm or TMPDIR,
// 1024 MiB, 3 runs. Prints the best and median of the runs, the allocations per request,
// the client's peak resident memory and the load average.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_files.h"
#include "dm/inc/dm.h"
#include "dm/inc/dm_client.h"
#include "dm/inc/file_io.h"
#include "tests/support/loopback.h"
#include "tests/support/sample_data.h"
#include "tests/support/tls_pki.h"
#include "tools/appliance/appliance.h"

namespace {

constexpr const char *kProgram = "dm_client_bench";
constexpr size_t kIo = 1 << 20;
constexpr size_t kPattern = 64u << 20;   // repeated through the file

using Clock = std::chrono::steady_clock;

FILE *service_log = nullptr;   // the service's transport messages; the client's go to standard error

// The transport's warnings and errors.
void print_log(void *, int level, const char *file, int line, const char *format, ...) {
    if (level > 4) return;
    FILE *out = service_log ? service_log : stderr;
    va_list args;
    va_start(args, format);
    std::fprintf(out, "%s: %s:%d ", kProgram, file, line);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

// The appliance in a child process; it serves until the parent closes the pipe.
pid_t start_service(const std::string &dir, const std::string &address, const std::string &tls_dir) {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) kestran::bench::fail(kProgram, "pipe");
    const pid_t pid = fork();
    if (pid < 0) kestran::bench::fail(kProgram, "fork");
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        signal(SIGPIPE, SIG_IGN);
        // The service takes a message for every request and reply: keep those on the heap
        // instead of mapping and faulting in each anew, so the stand-in costs little.
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        appliance::Config config;
        config.dm_port = DMC_DEFAULT_PORT;
        config.dm_compress = true;
        config.tls_dir = tls_dir;
        const int on = 1;
        dm_set_sockopt(DM_SOCKOPT_NODELAY, &on, sizeof on);
        service_log = std::fopen((dir + ".transport.log").c_str(), "a");
        dm_set_log_level(4, print_log);
        try {
            appliance::Appliance app(dir, config);
            app.start(address);
            if (write(ready[1], "r", 1) != 1) _exit(1);
            char c;
            while (read(stop[0], &c, 1) > 0) {
            }
            app.stop();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: service: %s\n", kProgram, e.what());
            _exit(1);
        }
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char c;
    if (read(ready[0], &c, 1) != 1) kestran::bench::fail(kProgram, "service did not start");
    close(ready[0]);
    // The write end stays open in this process until it exits.
    return pid;
}

struct Mode {
    const char *name;
    bool tls;
    bool compress;
};

struct Figures {
    std::vector<double> write_s, read_s;
    double write_allocs = 0, read_allocs = 0;
};

dm_client_t *connect(const std::string &address, const Mode &mode, const std::string &client_tls) {
    int err = 0;
    dm_client_t *dmc = dm_client_create(address.c_str(), DMC_DEFAULT_PORT, nullptr, 0,
                                        mode.tls ? client_tls.c_str() : nullptr, mode.tls, mode.compress, &err);
    if (!dmc) {
        std::fprintf(stderr, "%s: dm_client_create: %d\n", kProgram, err);
        std::exit(1);
    }
    return dmc;
}

void one_run(const std::string &address, const Mode &mode, const std::string &client_tls,
             const std::vector<uint8_t> &pattern, uint64_t size, Figures &fig) {
    dm_client_t *dmc = connect(address, mode, client_tls);
    int err = 0;
    const uint64_t requests = (size + DMC_PAGE_SIZE - 1) / DMC_PAGE_SIZE;

    dmc_file_t *df = dm_client_file_open(dmc, "/bench", O_RDWR | O_CREAT | O_TRUNC, &err);
    if (!df) kestran::bench::fail(kProgram, "open for writing: " + std::to_string(err));
    uint64_t allocs = kestran::bench::allocations();
    auto start = Clock::now();
    for (uint64_t at = 0; at < size; at += kIo) {
        const int n = static_cast<int>(std::min<uint64_t>(kIo, size - at));
        const int rc = dm_client_file_write(df, pattern.data() + at % kPattern, static_cast<int64_t>(at), n);
        if (rc != n) kestran::bench::fail(kProgram, "write: " + std::to_string(rc));
    }
    int rc = dm_client_file_close(df);
    if (rc != 0) kestran::bench::fail(kProgram, "close: " + std::to_string(rc));
    fig.write_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fig.write_allocs = static_cast<double>(kestran::bench::allocations() - allocs) / static_cast<double>(requests);

    std::vector<uint8_t> buf(kIo);
    df = dm_client_file_open(dmc, "/bench", O_RDONLY, &err);
    if (!df) kestran::bench::fail(kProgram, "open for reading: " + std::to_string(err));
    allocs = kestran::bench::allocations();
    start = Clock::now();
    for (uint64_t at = 0; at < size; at += kIo) {
        const int n = static_cast<int>(std::min<uint64_t>(kIo, size - at));
        rc = dm_client_file_read(df, buf.data(), static_cast<int64_t>(at), n, nullptr);
        if (rc != n) kestran::bench::fail(kProgram, "read: " + std::to_string(rc));
        if (std::memcmp(buf.data(), pattern.data() + at % kPattern, static_cast<size_t>(n)) != 0)
            kestran::bench::fail(kProgram, "read back differs at " + std::to_string(at));
    }
    fig.read_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fig.read_allocs = static_cast<double>(kestran::bench::allocations() - allocs) / static_cast<double>(requests);
    dm_client_file_close(df);
    dm_client_shutdown(dmc);
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const uint64_t size = mib << 20;
    const std::string base = kestran::bench::work_directory(argc > 1 && argv[1][0] ? argv[1] : nullptr, size);
    const std::string dir = kestran::bench::make_run_directory(kProgram, base);
    signal(SIGPIPE, SIG_IGN);

    kestran::test::LoopbackAddress address;
    kestran::test::TlsTestPki pki;
    const std::string server_tls = pki.make_tls_dir("server", address.address());
    const std::string client_tls = pki.make_tls_dir("client", "dm-bench-client");
    if (file_io_set_shadow_root((dir + "/shadow").c_str()) != 0) kestran::bench::fail(kProgram, "shadow root");
    const pid_t service = start_service(dir + "/appliance", address.address(), server_tls);
    const int on = 1;
    dm_set_sockopt(DM_SOCKOPT_NODELAY, &on, sizeof on);
    dm_set_log_level(4, print_log);

    const std::vector<uint8_t> text = kestran::test::sample_text(kPattern);
    const std::vector<uint8_t> random = kestran::test::sample_random(kPattern);
    const Mode modes[] = {{"plain", false, false}, {"TLS", true, false}, {"compressed TLS", true, true}};
    std::printf("%s: %llu MiB through the file client and the data-mover service on %s, %d runs, in %s\n", kProgram,
                static_cast<unsigned long long>(mib), address.address().c_str(), runs, base.c_str());
    for (const Mode &mode : modes) {
        for (const auto &[data_name, data] : {std::pair{"text-like", &text}, std::pair{"random", &random}}) {
            Figures fig;
            for (int r = 0; r < runs; ++r) one_run(address.address(), mode, client_tls, *data, size, fig);
            const std::string what = std::string(mode.name) + ", " + data_name;
            std::printf("%s\n", what.c_str());
            kestran::bench::print_rates("write", 6, static_cast<double>(mib), fig.write_s);
            kestran::bench::print_rates("read", 6, static_cast<double>(mib), fig.read_s);
            std::printf("  allocations per request: write %.3f, read %.3f\n", fig.write_allocs, fig.read_allocs);
        }
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("client peak resident memory %.1f MiB; load average %.1f %.1f %.1f\n",
                static_cast<double>(usage.ru_maxrss) / 1024, load[0], load[1], load[2]);

    kill(service, SIGTERM);
    int status = 0;
    waitpid(service, &status, 0);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "%s: could not remove %s\n", kProgram, dir.c_str());
    return 0;
}
