// inc/common/log.h: the plug-in's rotating log. A logger writes lines into numbered files
// "<base><N>.log" of one directory; "<base>.log" links to the current one. Processes that
// share the directory agree on N through the file "INDEX", which they only read or write
// while holding an exclusive flock on it. One logger per process is current; every log
// call of the plug-in goes to it (db2vtool never creates one, so its calls write nothing).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

enum LogLevel : int {
    LOG_LEVEL_EMERGENCY = 0,
    LOG_LEVEL_ALERT = 1,
    LOG_LEVEL_CRITICAL = 2,
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7,
    LOG_LEVEL_TRACE = 8,
    LOG_LEVEL_TRACE1 = 9,
};

struct DbLevel {
    int level;
    const char *name;
};
inline constexpr DbLevel dbLevels[10] = {
    {0, "EMERGENCY"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"}, {4, "WARNING"},
    {5, "NOTICE"},    {6, "INFO"},  {7, "DEBUG"},    {8, "TRACE"}, {9, "TRACE1"},
};

struct LogHandle;

// Called for every message, whatever its level, with the last component of the source
// path and the logger's own copy of the arguments.
typedef void (*LogCallback)(int level, const char *file, unsigned long line, LogHandle *log,
                            void *context, const char *format, va_list args);

struct LogHandle {
    FILE *file = nullptr;            // current log file
    FILE *previous_file = nullptr;   // the file current before the last switch, still open
    LogCallback callback = nullptr;
    int32_t level = -1;              // -1: ERROR
    char directory[4096] = {};       // always ends in '/'
    char base_name[4096] = {};
    uint64_t size_limit = INT64_MAX;
    uint32_t file_limit = 0xFFFFFFFFu;
    int32_t no_rotation = 0;
    int32_t line_counter = 0;
    // Serialises writing and switching within the process, so that a thread never writes
    // to a file another thread is closing.
    std::mutex lock;
};

LogHandle *LogNew();
LogHandle *LogCreate(const char *directory, const char *base_name, LogCallback callback);
LogHandle *LogOpenFile(const char *path, LogCallback callback);
void LogDestroy(LogHandle **log);
void LogDestroyCurrent();

LogHandle *LogGetCurrent();
LogHandle *LogSetCurrent(LogHandle *log);   // returns the previous current logger

void LogSetFileLimit(LogHandle *log, uint32_t count);
void LogSetSizeLimit(LogHandle *log, uint64_t bytes);
int LogSetDebugLevel(LogHandle *log, int level);
int LogGetDebugLevel(const LogHandle *log);
const char *LogGetDebugLevelString(int level);
int LogGetDebugLevelFromString(const char *text);

void LogPrintMessage(int level, const char *file, unsigned long line, LogHandle *log,
                     void *context, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void LogVPrintMessage(int level, const char *file, unsigned long line, LogHandle *log,
                      void *context, const char *format, va_list args);
// The same to the current logger, for messages that may come from another thread than the
// logger's owner (the transport's log hook): the current logger is taken and used under a
// lock that LogDestroy takes before it lets the logger go, so a logger is never used after
// it was destroyed. A callback of the logger must not destroy a logger.
void LogVPrintCurrent(int level, const char *file, unsigned long line, const char *format,
                      va_list args);

// The index file, for the logger's own use and for tests: open and lock it and read the
// current number; rewrite the number; unlock and close. Open returns 0 or an errno value.
int LogOpenIndex(const LogHandle *log, FILE **index, uint32_t *number);
int LogWriteIndex(FILE *index, uint32_t number);
int LogCloseIndex(FILE **index);

// Runs the size check after a written line (switching files when the current one is full).
void LogCheckRotate(LogHandle *log);

// Logs one message to the current logger from the calling source line.
#define PGN_LOG(level, ...) \
    LogPrintMessage((level), __FILE__, __LINE__, LogGetCurrent(), nullptr, __VA_ARGS__)
