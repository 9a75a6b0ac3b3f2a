// inc/common/pgn_log.h: the process's plug-in log. pgn::Log creates the rotating logger,
// makes it current, reads the configuration's transport and log keys and pushes them down
// to the transport library. One instance lives per process at a time, held by shared
// references; destroying it destroys the current logger.
#pragma once

#include <string>

struct LogHandle;

namespace pgn {

class Log {
public:
    // base_name "Db2", the log directory, the configuration file's path. Throws
    // std::runtime_error "Unable to initialize logger: ..." when no logger can be made.
    Log(const std::string &base_name, const std::string &directory,
        const std::string &config_path);
    // Configuration "<config dir of name>/KESTRANPlugin.conf", directory
    // "<XDG_DATA_HOME or ~/.local/share>/<name>/log", base name `name`.
    explicit Log(const std::string &name);
    ~Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

private:
    // The logger this object made. Destroying exactly that one (not whichever is current)
    // keeps a log that is going away from destroying a newer process log.
    LogHandle *logger_ = nullptr;
};

}  // namespace pgn

// Where the transport library logs: to `logger`, or to the current logger when it is null.
void lib_log_callback(void *logger, int level, const char *file, int line, const char *format,
                      ...) __attribute__((format(printf, 5, 6)));

// Text of any plug-in error code: a transport code (negative) by name, an MI status code
// by name, anything else as a C library error number. The text stays valid after the call
// (a per-thread buffer holds the last C library text).
const char *pgn_strerror(int code);
