// tools/appliance/main.cpp: kestran-appliance, the test appliance as a program.
//
//   kestran-appliance --address <IPv4 loopback address> --dir <state directory>
//                     [--config <file>] [--set key=value]... [--replicate-to <address>]
//
// The configuration is <dir>/appliance.conf when present, or the file given; --set lines
// apply over it in order (same keys and syntax as the file). The program prints
// "kestran-appliance ready <address>" on standard output once it serves, after a line
// "store unavailable: <reason>" when the store it serves cannot open its pool, or "store
// limited: <reason>" when its pool serves only reads and deletes until room is made, or "store
// short of room: <numbers>" when no backup fits beside its pool on its disk (a start that would
// make the pool on such a disk ends instead, saying so, and serves nothing). Transport messages go
// to <dir>/transport.log.
//
// With --replicate-to the program serves nothing: it copies the appliance of <dir>, which must
// serve its store at <address>, to the appliance serving its store at the address given
// (tools/appliance/replicate.h), and has the target adopt the copy. The share and the store
// password come from the configuration as when serving; the target must accept the same
// password. It prints "kestran-appliance replicated <files> files, <BLOBs> BLOBs, <pushes>
// pushes of <pushed> BLOBs, <bytes> bytes sent", then the target's answer, "kestran-appliance
// target: current <c> of <n> files, <a> adopted now" (or "not adopted: <problem>"), and ends:
// 0 when the target holds every file as copied, 1 when a step failed or the target did not
// adopt everything (a run again completes it). A replica is a copy, not a mirror: files
// removed from the source stay on the target.
//
// A stop signal before it serves (before the start's last step, which starts the management and
// data-mover services) ends the start: the program prints "kestran-appliance stopped while
// starting" instead of its ready line, and exits 0. A stop that comes later ends the appliance
// once it has said it is ready.
//
// The program starts the foundation and store libraries itself, whether it serves the store
// or not. SIGTERM stops every service at once. SIGINT is a soft termination: the store
// refuses new work (10017) but lets its connected clients end within the hard-termination
// timeout, then the program stops as on SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dm/inc/util.h"
#include "lib_trelmoor_c/miscsys.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/pool_room.h"
#include "tools/appliance/replicate.h"
#include "tools/appliance/state_names.h"

namespace {

// Any peer can make the transport write a line (a connection accepted, closed, refused): a
// few a minute are written, the rest counted.
std::unique_ptr<appliance::PacedLog> transport_log;

void transport_hook(int level, const char *file, int line, const char *format, va_list args) {
    if (transport_log == nullptr || level > LIB_LOG_INFO) return;
    char text[1024];
    const int used = std::snprintf(text, sizeof text, "%d %s:%d ", level, file ? file : "?", line);
    std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, args);
    transport_log->write(text);
}

int usage(const char *message) {
    std::fprintf(stderr,
                 "kestran-appliance: %s\n"
                 "usage: kestran-appliance --address <addr> --dir <dir> [--config <file>] "
                 "[--set key=value]... [--replicate-to <target addr>]\n"
                 "  --replicate-to  copy this appliance's store and files to the appliance whose\n"
                 "                  store serves at the target address (both must serve), then end\n",
                 message);
    return 2;
}

// Runs one replication as a store client of the appliance at `address`.
int replicate(const std::string &directory, const appliance::Config &config, const std::string &address,
              const std::string &target) {
    int result = 0;
    appliance::start_store_libraries("kestran-appliance");
    try {
        const appliance::ReplicationSummary done = appliance::replicate_appliance(directory, config, address, target);
        std::printf("kestran-appliance replicated %zu files, %zu BLOBs, %llu pushes of %llu BLOBs, %llu bytes sent\n",
                    done.files, done.blobs, static_cast<unsigned long long>(done.pushes),
                    static_cast<unsigned long long>(done.blobs_pushed),
                    static_cast<unsigned long long>(done.bytes_sent));
        std::printf("kestran-appliance target: %s\n", done.adoption.text().c_str());
        std::fflush(stdout);
        if (!done.adoption.complete()) {
            std::fprintf(stderr, "kestran-appliance: replication to %s: the target did not adopt everything: %s\n",
                         target.c_str(), done.adoption.text().c_str());
            result = 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestran-appliance: replication to %s: %s\n", target.c_str(), e.what());
        result = 1;
    }
    appliance::stop_store_libraries();
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    // A stop signal is held from here until the signal thread takes it (below): one sent while
    // the program reads its settings and starts its libraries then ends the start as a stop
    // (exit 0), not the program by the signal's default action.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::string address, directory, config_path, replicate_to;
    std::vector<std::string> settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
        std::string value = argv[++i];
        if (arg == "--address") address = value;
        else if (arg == "--dir") directory = value;
        else if (arg == "--config") config_path = value;
        else if (arg == "--set") settings.push_back(value);
        else if (arg == "--replicate-to") replicate_to = value;
        else return usage(("unknown argument " + arg).c_str());
    }
    if (address.empty() || directory.empty()) return usage("--address and --dir are required");

    int result = 0;
    try {
        ::mkdir(directory.c_str(), 0700);
        appliance::Config config;
        if (config_path.empty()) {
            std::string in_dir = directory + "/" + appliance::kConfigFileName;
            if (::access(in_dir.c_str(), F_OK) == 0) config_path = in_dir;
        }
        std::vector<std::string> warnings;
        if (!config_path.empty()) config = appliance::read_config(config_path, &warnings);
        for (const std::string &setting : settings) {
            if (setting.find('=') == std::string::npos) return usage(("bad --set " + setting).c_str());
            appliance::apply_setting_text(config, setting);
        }
        // Settings no client could use end the start here, named, rather than at the first
        // backup that fails.
        if (replicate_to.empty()) {
            for (const std::string &warning : appliance::check_settings(config)) warnings.push_back(warning);
        }
        for (const std::string &warning : warnings)
            std::fprintf(stderr, "kestran-appliance: warning: %s\n", warning.c_str());
        if (!replicate_to.empty()) {
            // A replication has no signal thread: a stop ends it at once, as it always did.
            pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            return replicate(directory, config, address, replicate_to);
        }
        transport_log = std::make_unique<appliance::PacedLog>(
            directory + "/" + appliance::kTransportLogName, appliance::PacedLog::kLinesAMinute,
            appliance::log_bound_for_disk(appliance::disk_size_of(directory)));
        stdmsg_init(nullptr, nullptr, transport_hook);

        appliance::start_store_libraries("kestran-appliance");
        // A stop held since the program's first line counts now, before the start's first step.
        ms_check_pending_signals(true);
        // Before any other thread starts: the foundation's signal thread takes every signal
        // and turns SIGINT and SIGTERM into the process's soft and hard termination.
        ms_start_signal_handling();
        try {
            appliance::Appliance app(directory, config);
            // The start looks for a stop before its last step, starting the management and
            // data-mover services: one seen then serves no client and prints no ready line; one
            // that comes later finds the appliance ready, and ends it as any stop does.
            const bool serving = app.start(address);
            if (!app.store_problem().empty()) std::printf("store unavailable: %s\n", app.store_problem().c_str());
            if (!app.store_limited().empty()) std::printf("store limited: %s\n", app.store_limited().c_str());
            if (!app.store_short_of_room().empty())
                std::printf("store short of room: %s\n", app.store_short_of_room().c_str());
            if (!serving) {
                // Told to stop before it served: no ready line, and nothing left to wait for.
                app.log("stopped on signal %d while starting\n", ms_termination_signal());
                std::printf("kestran-appliance stopped while starting\n");
                std::fflush(stdout);
                app.stop();
            } else {
                std::printf("kestran-appliance ready %s\n", address.c_str());
                std::fflush(stdout);
                pollfd termination{ms_termination_fd(), POLLIN, 0};
                while (!ms_is_terminating()) {
                    if (::poll(&termination, 1, -1) < 0 && errno != EINTR) break;
                }
                app.log("stopping on signal %d\n", ms_termination_signal());
                if (ms_is_soft_terminating() && !ms_is_hard_terminating()) app.store().wait();
                app.stop();
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kestran-appliance: %s\n", e.what());
            result = 1;
        }
        ms_stop_signal_handling();
        appliance::stop_store_libraries();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestran-appliance: %s\n", e.what());
        return 1;
    }
    return result;
}
