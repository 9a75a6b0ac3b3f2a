// lib/common/pgn_log.cpp: the process's plug-in log and the error texts.
#include "inc/common/pgn_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dm/inc/dm.h"
#include "dm/inc/dm_tls.h"
#include "dm/inc/util.h"
#include "inc/common/com_util.h"
#include "inc/common/log.h"
#include "inc/common/pgn_config_dirs.h"
#include "inc/common/pgnconfig.h"

namespace {

void set_sockopt(int option, int32_t value) {
    int v = value;
    dm_set_sockopt(option, &v, sizeof v);
}

// Hands the configured transport settings to the transport library, in this order.
void push_down_settings(LogHandle *logger) {
    pgnconfig_settings s = pgnconfig_get();
    if (s.comp_data_checksums) lib_set_data_checksums(1);
    if (s.dmc_read_ahead_size_mb >= 0) lib_set_read_ahead_mb(s.dmc_read_ahead_size_mb);
    if (s.tcp_nodelay >= 0) set_sockopt(DM_SOCKOPT_NODELAY, s.tcp_nodelay);
    if (s.tcp_sndbuf >= 0) set_sockopt(DM_SOCKOPT_SNDBUF, s.tcp_sndbuf);
    if (s.tcp_rcvbuf >= 0) set_sockopt(DM_SOCKOPT_RCVBUF, s.tcp_rcvbuf);
    if (s.tcp_keepintvl >= 0) set_sockopt(DM_SOCKOPT_KEEPINTVL, s.tcp_keepintvl);
    if (s.tcp_keepcnt >= 0) set_sockopt(DM_SOCKOPT_KEEPCNT, s.tcp_keepcnt);
    if (s.tcp_keepidle >= 0) set_sockopt(DM_SOCKOPT_KEEPIDLE, s.tcp_keepidle);
    if (s.debug_level >= 0) LogSetDebugLevel(logger, s.debug_level);
    LogSetFileLimit(logger, static_cast<uint32_t>(s.log_file_limit));
    LogSetSizeLimit(logger, static_cast<uint64_t>(static_cast<uint32_t>(s.log_limit)));
    dm_set_log_level(LogGetDebugLevel(logger), lib_log_callback);
    // Our own setting: the management client's check of the server certificate's name.
    dm_set_tls_host_check(s.tls_verify_name);
}

}  // namespace

namespace pgn {

Log::Log(const std::string &base_name, const std::string &directory,
         const std::string &config_path) {
    LogHandle *logger = nullptr;
    try {
        logger = LogCreate(directory.c_str(), base_name.c_str(), nullptr);
        if (logger == nullptr) {
            throw std::runtime_error("Unable to setup logging at " + directory + ".");
        }
        LogSetCurrent(logger);
        std::vector<std::string> warnings;
        read_config_file(logger, config_path.c_str(), &warnings);
        push_down_settings(logger);
        // Written at the level the file itself asks for, which is set only now.
        for (const std::string &warning : warnings)
            LogPrintMessage(LOG_LEVEL_WARNING, __FILE__, __LINE__, logger, nullptr, "%s", warning.c_str());
        logger_ = logger;
    } catch (const std::runtime_error &e) {
        if (logger != nullptr) LogDestroy(&logger);
        throw std::runtime_error(string_format("Unable to initialize logger: %s", e.what()));
    }
}

namespace {
std::string data_dir(const std::string &name) {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    std::string base = xdg ? std::string(xdg) : pgn_home_dir() + "/.local/share";
    return base + "/" + name + "/log";
}
}  // namespace

Log::Log(const std::string &name)
    : Log(name, data_dir(name), pgn_config_dir(name) + "/KESTRANPlugin.conf") {}

Log::~Log() { LogDestroy(&logger_); }

}  // namespace pgn

void lib_log_callback(void *logger, int level, const char *file, int line, const char *format,
                      ...) {
    va_list args;
    va_start(args, format);
    // The transport logs from whichever thread runs it; without a logger of its own the
    // message goes to the current logger, which another thread may be destroying.
    if (logger != nullptr) {
        LogVPrintMessage(level, file, static_cast<unsigned long>(line), static_cast<LogHandle *>(logger),
                         nullptr, format, args);
    } else {
        LogVPrintCurrent(level, file, static_cast<unsigned long>(line), format, args);
    }
    va_end(args);
}

const char *pgn_strerror(int code) {
    if (code < 0) return lib_err_name(code);
    if (code >= MI_STS_BASE_CODE && code < MI_STS_ECMNMAX_CODE) return mi_status_name(code);
    thread_local char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}
