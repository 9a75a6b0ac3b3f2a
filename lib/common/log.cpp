// lib/common/log.cpp: the plug-in's rotating log (see inc/common/log.h).
#include "inc/common/log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <shared_mutex>

// Writes log messages to numbered files in a directory and moves to another number when a file
// grows too large. A message passes through LogVPrintMessage to the logger's callback, then, if
// its level allows, to the file under log->lock, after which the rotation check runs. The INDEX
// file holds the number in use, and its flock, held from LogOpenIndex to LogCloseIndex, orders the
// processes sharing the directory. One logger may be the process's current one; LogDestroy waits
// for LogVPrintCurrent to finish with it before freeing it.
constexpr bool levels_are_indexed() {
    for (int i = 0; i < 10; ++i) {
        if (dbLevels[i].level != i) return false;
    }
    return true;
}
// LogGetDebugLevelString indexes the table directly by level, so an entry out of place would give
// wrong names.
static_assert(levels_are_indexed(), "dbLevels[debugLevel].level == debugLevel");

namespace {

std::atomic<LogHandle *> current_logger{nullptr};
// Held shared while the current logger is used from LogVPrintCurrent, exclusively while
// LogDestroy takes a logger away from being current.
std::shared_mutex current_logger_use;

constexpr size_t path_size = 4096;

// Opens a file for appending without following a link in its last component; new files
// get the usual permissions under the umask.
FILE *open_append(const char *path) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *f = ::fdopen(fd, "a");
    if (f == nullptr) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

// Composes "%s%s%u%s": directory, base name, number, ".log".
bool numbered_path(const LogHandle *log, uint32_t number, char (&out)[path_size]) {
    // Puts nothing between the parts, so directory has to end in a slash, which LogCreate sees to:
    // "/var/x/", "p" and 3 give "/var/x/p3.log". A path that would be cut short is refused.
    int n = std::snprintf(out, sizeof out, "%s%s%u%s", log->directory, log->base_name, number,
                          ".log");
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

bool link_path(const LogHandle *log, char (&out)[path_size]) {
    int n = std::snprintf(out, sizeof out, "%s%s%s", log->directory, log->base_name, ".log");
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// Creates the directory and its missing parents; new directories are private (0700).
bool make_directories(const char *directory) {
    char path[path_size];
    size_t length = std::strlen(directory);
    if (length == 0 || length >= sizeof path) {
        errno = length == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    std::memcpy(path, directory, length + 1);
    // Starts at 1 so that a leading slash does not yield an empty path. For "/a/b" the loop ends
    // the string at index 2 and then at the terminator, making "/a" and then "/a/b".
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        char saved = path[i];
        path[i] = '\0';
        if (::mkdir(path, 0700) != 0 && errno != EEXIST) return false;
        path[i] = saved;
    }
    // mkdir reports EEXIST for a plain file too, so the loop alone does not prove that a directory
    // is there. stat follows links, so a link to a directory is accepted.
    struct stat st;
    if (::stat(directory, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// The name a new link is made under before it takes the link's place.
bool fresh_link_path(const LogHandle *log, char (&out)[path_size]) {
    int n = std::snprintf(out, sizeof out, "%s%s%s", log->directory, log->base_name, ".log.new");
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// Points the link at numbered file N by the full path the logger composed; `only_if_there`:
// a link someone removed stays away. The new link is made under another name and renamed over
// the old one, so that the link is never missing: other processes of the directory (db2vtool
// quoting a failed call's errors) open it while loggers are created and switch. The caller
// holds the index's lock, which makes the fresh name this logger's alone.
bool relink(const LogHandle *log, uint32_t number, bool only_if_there) {
    char link[path_size];
    char target[path_size];
    char fresh[path_size];
    if (!link_path(log, link) || !numbered_path(log, number, target) || !fresh_link_path(log, fresh)) return false;
    struct stat st;
    if (only_if_there && ::lstat(link, &st) != 0) return false;
    ::unlink(fresh);   // left by a logger that ended between the two steps below
    if (::symlink(target, fresh) != 0) return false;
    if (::rename(fresh, link) == 0) return true;
    const int saved = errno;
    ::unlink(fresh);
    errno = saved;
    return false;
}

// The result of unlink is ignored, since the number may have no file yet.
void remove_numbered(const LogHandle *log, uint32_t number) {
    char path[path_size];
    if (numbered_path(log, number, path)) ::unlink(path);
}

uint64_t file_size(FILE *f, bool *ok) {
    struct stat st;
    *ok = ::fstat(::fileno(f), &st) == 0;
    return *ok ? static_cast<uint64_t>(st.st_size) : 0;
}

// The next number after n among 0..L. Computed in 64 bits so that the initial limit
// 0xFFFFFFFF (L + 1 == 2^32) wraps instead of dividing by zero.
uint32_t next_number(uint32_t n, uint32_t limit) {
    return static_cast<uint32_t>((static_cast<uint64_t>(n) + 1) %
                                 (static_cast<uint64_t>(limit) + 1));
}

// The caller holds log->lock, because log->file may be replaced here. The size is looked at on one
// call in ten: the counter is set to 1, nine calls raise it to 10, and the next one checks. A file
// can therefore pass size_limit by several messages before it is left.
void check_rotate_locked(LogHandle *log) {
    if (log->no_rotation) return;
    if (log->line_counter % 10 != 0) {
        ++log->line_counter;
        return;
    }
    log->line_counter = 1;
    if (log->file == nullptr || log->file == stderr) return;
    bool ok = false;
    uint64_t size = file_size(log->file, &ok);
    if (!ok || size < log->size_limit) return;

    FILE *index = nullptr;
    uint32_t n = 0;
    // On failure the logger keeps writing to its present file and tries again at a later check.
    if (LogOpenIndex(log, &index, &n) != 0) return;
    const uint32_t limit = log->file_limit;
    uint64_t advances = 0;
    bool switched = false;
    // Starts from the number in INDEX, which another process may have moved on already. In that
    // case the first candidate has room and this logger just joins it, with switched still false,
    // so neither the link nor any file is touched.
    for (;;) {
        char path[path_size];
        if (!numbered_path(log, n, path)) break;
        FILE *candidate = open_append(path);
        if (candidate == nullptr) break;
        uint64_t candidate_size = file_size(candidate, &ok);
        if (!ok) {
            std::fclose(candidate);
            break;
        }
        // An empty file is always taken, so that a size limit of 0 cannot loop for ever.
        if (candidate_size < log->size_limit || candidate_size == 0) {
            // The file being left stays open as previous_file until the next switch, so at most
            // two are held open.
            if (log->previous_file != nullptr) std::fclose(log->previous_file);
            log->previous_file = log->file;
            log->file = candidate;
            if (switched) {
                // Clears the number after the new one, so that the next switch finds an empty file
                // there. With a limit of 4, moving to 3 removes 4, and moving to 4 removes 0. With
                // a limit of 0 the next number is the file just taken, which must stay.
                uint32_t doomed = next_number(n, limit);
                if (doomed != n) remove_numbered(log, doomed);
                relink(log, n, true);
            }
            break;
        }
        std::fclose(candidate);
        n = next_number(n, limit);
        if (LogWriteIndex(index, n) != 0) break;
        // Once every number from 0 to the limit has been tried, old files have to give way. With a
        // limit of 2, three steps lead back to the start; on the fourth, advances is 3 and the
        // file is removed, so the next open creates an empty one and the loop ends.
        if (advances > limit) remove_numbered(log, n);
        ++advances;
        switched = true;
    }
    LogCloseIndex(&index);
}

void destroy_files(LogHandle *log) {
    // stderr belongs to the process and is not closed.
    if (log->file != nullptr && log->file != stderr) std::fclose(log->file);
    if (log->previous_file != nullptr && log->previous_file != stderr) {
        std::fclose(log->previous_file);
    }
    log->file = nullptr;
    log->previous_file = nullptr;
}

}  // namespace

LogHandle *LogNew() { return new (std::nothrow) LogHandle(); }

// Returns 0 or an errno value. On success the caller owns the stream and the exclusive lock with
// it, and must end both with LogCloseIndex; on failure the output parameters are left alone.
int LogOpenIndex(const LogHandle *log, FILE **index, uint32_t *number) {
    char path[path_size];
    int n = std::snprintf(path, sizeof path, "%sINDEX", log->directory);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
    // Opened without O_TRUNC, as the number written by earlier loggers has to survive.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    FILE *f = ::fdopen(fd, "r+");
    if (f == nullptr) {
        int saved = errno;
        ::close(fd);
        return saved;
    }
    int rc;
    // Blocks until other holders let go; a signal only restarts the wait.
    while ((rc = ::flock(::fileno(f), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int saved = errno;
        std::fclose(f);
        return saved;
    }
    unsigned value = 0;
    std::rewind(f);
    // A newly created INDEX is empty, so numbering starts at 0 and that is stored at once.
    if (std::fscanf(f, "%u", &value) != 1) {
        value = 0;
        if (LogWriteIndex(f, 0) != 0) {
            int saved = errno ? errno : EIO;
            LogCloseIndex(&f);
            return saved;
        }
    }
    *index = f;
    *number = value;
    return 0;
}

int LogWriteIndex(FILE *index, uint32_t number) {
    if (std::fseek(index, 0, SEEK_SET) != 0) return -1;
    // The file is not shortened, so the space ends the number when a shorter one overwrites a
    // longer one. Writing 0 over "12 " leaves "0  ", which reads as 0; without the space it would
    // be "02 " and read as 2.
    if (std::fprintf(index, "%u ", number) < 0) return -1;
    return std::fflush(index) == 0 ? 0 : -1;
}

int LogCloseIndex(FILE **index) {
    if (index == nullptr || *index == nullptr) return 0;
    // Flushed before the lock is released, so the next holder reads the finished number.
    int rc = std::fflush(*index);
    ::flock(::fileno(*index), LOCK_UN);
    if (std::fclose(*index) != 0) rc = -1;
    *index = nullptr;
    return rc == 0 ? 0 : -1;
}

// Returns a logger the caller owns and ends with LogDestroy; it is not made current. The index
// stays locked while the numbered file is opened and the link set, so no other logger can move the
// number in between. Failure paths save errno first, because the cleanup calls may change it.
LogHandle *LogCreate(const char *directory, const char *base_name, LogCallback callback) {
    if (directory == nullptr || directory[0] == '\0' || base_name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    LogHandle *log = LogNew();
    if (log == nullptr) return nullptr;
    log->callback = callback;
    size_t dlen = std::strlen(directory);
    bool slash = directory[dlen - 1] == '/';
    // Counts the slash that may have to be added; the >= keeps a byte for the terminator.
    if (dlen + (slash ? 0 : 1) >= sizeof log->directory ||
        std::strlen(base_name) >= sizeof log->base_name) {
        LogDestroy(&log);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(log->directory, directory, dlen);
    if (!slash) log->directory[dlen++] = '/';
    log->directory[dlen] = '\0';
    std::strcpy(log->base_name, base_name);

    if (!make_directories(log->directory)) {
        int saved = errno;
        LogDestroy(&log);
        errno = saved;
        return nullptr;
    }
    FILE *index = nullptr;
    uint32_t n = 0;
    int rc = LogOpenIndex(log, &index, &n);
    if (rc != 0) {
        LogDestroy(&log);
        errno = rc;
        return nullptr;
    }
    char path[path_size];
    if (!numbered_path(log, n, path) || (log->file = open_append(path)) == nullptr) {
        int saved = errno;
        LogCloseIndex(&index);
        LogDestroy(&log);
        errno = saved;
        return nullptr;
    }
    // Creates the link even if there is none, unlike a rotation, which respects its removal.
    // Failure here fails the whole creation.
    if (!relink(log, n, false)) {
        int saved = errno;
        LogCloseIndex(&index);
        LogDestroy(&log);
        errno = saved;
        return nullptr;
    }
    if (LogCloseIndex(&index) != 0) {
        int saved = errno;
        LogDestroy(&log);
        errno = saved;
        return nullptr;
    }
    return log;
}

LogHandle *LogOpenFile(const char *path, LogCallback callback) {
    if (path == nullptr) return nullptr;
    LogHandle *log = LogNew();
    if (log == nullptr) return nullptr;
    log->callback = callback;
    // A single fixed file has no directory or INDEX to work with, so check_rotate_locked must
    // return at once.
    log->no_rotation = 1;
    log->file = open_append(path);
    if (log->file == nullptr) {
        int saved = errno;
        LogDestroy(&log);
        errno = saved;
        return nullptr;
    }
    return log;
}

// Waits only for calls made through LogVPrintCurrent. Threads using the pointer directly must have
// stopped before this, since the logger is freed. The caller's pointer is set to null, so a second
// call through it does nothing.
void LogDestroy(LogHandle **log) {
    if (log == nullptr || *log == nullptr) return;
    LogHandle *victim = *log;
    {
        std::unique_lock<std::shared_mutex> guard(current_logger_use);
        // The exchange clears the current logger only if it is this one. It overwrites expected
        // when they differ, hence the separate copy.
        LogHandle *expected = victim;
        current_logger.compare_exchange_strong(expected, nullptr);
    }
    destroy_files(victim);
    delete victim;
    *log = nullptr;
}

void LogDestroyCurrent() {
    LogHandle *log = current_logger.load();
    LogDestroy(&log);
}

// The pointer is returned without a lock, so nothing keeps the logger alive if another thread
// destroys it.
LogHandle *LogGetCurrent() { return current_logger.load(); }

// The former logger is handed back, not destroyed; it remains the caller's to deal with.
LogHandle *LogSetCurrent(LogHandle *log) { return current_logger.exchange(log); }

void LogSetFileLimit(LogHandle *log, uint32_t count) {
    if (log == nullptr) return;
    std::lock_guard<std::mutex> guard(log->lock);
    // This is the highest number, not a count of files: 4 allows the numbers 0 to 4.
    log->file_limit = count;
}

void LogSetSizeLimit(LogHandle *log, uint64_t bytes) {
    if (log == nullptr) return;
    std::lock_guard<std::mutex> guard(log->lock);
    log->size_limit = bytes;
}

int LogSetDebugLevel(LogHandle *log, int level) {
    if (log == nullptr) return -1;
    // Atomic because LogVPrintMessage reads the level before it takes log->lock. Returns the
    // former level.
    return __atomic_exchange_n(&log->level, level, __ATOMIC_RELAXED);
}

int LogGetDebugLevel(const LogHandle *log) {
    if (log == nullptr) return LOG_LEVEL_ERROR;
    int level = __atomic_load_n(&log->level, __ATOMIC_RELAXED);
    // A negative level, like a null logger, counts as LOG_LEVEL_ERROR.
    return level < 0 ? LOG_LEVEL_ERROR : level;
}

const char *LogGetDebugLevelString(int level) {
    if (level < 0 || level > 9) return "UNKNOWN";
    return dbLevels[level].name;
}

// Ignores case; -1 stands for a null or unknown name.
int LogGetDebugLevelFromString(const char *text) {
    if (text == nullptr) return -1;
    for (const DbLevel &entry : dbLevels) {
        if (::strcasecmp(entry.name, text) == 0) return entry.level;
    }
    return -1;
}

void LogCheckRotate(LogHandle *log) {
    if (log == nullptr) return;
    std::lock_guard<std::mutex> guard(log->lock);
    check_rotate_locked(log);
}

void LogVPrintMessage(int level, const char *file, unsigned long line, LogHandle *log,
                      void *context, const char *format, va_list args) {
    if (log == nullptr) return;
    const char *source = "???";
    if (file != nullptr) {
        const char *slash = std::strrchr(file, '/');
        source = slash ? slash + 1 : file;
    }
    // The callback gets messages of every level, since the level test comes after it. It runs
    // without log->lock, so several threads can be in it at once, and it gets a copy of args
    // because the file output below needs them again.
    if (log->callback != nullptr) {
        va_list copy;
        va_copy(copy, args);
        log->callback(level, source, line, log, context, format, copy);
        va_end(copy);
    }
    if (level > LogGetDebugLevel(log)) return;

    // Held for the whole line, so that lines of different threads do not mix and the file is not
    // switched halfway through one.
    std::lock_guard<std::mutex> guard(log->lock);
    if (log->file == nullptr) return;
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    struct tm local;
    ::localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t used = std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S.", &local);
    // Appends milliseconds padded to three digits after the point: 7500 microseconds become "007".
    std::snprintf(stamp + used, sizeof stamp - used, "%03d",
                  static_cast<int>(now.tv_usec / 1000));
    std::fprintf(log->file, "%s\t - %s %lu %s:%lu ", LogGetDebugLevelString(level), stamp,
                 static_cast<unsigned long>(::getpid()), source, line);
    va_list copy;
    va_copy(copy, args);
    // No newline is added; the format has to bring its own.
    std::vfprintf(log->file, format, copy);
    va_end(copy);
    // Besides making the line visible to readers, this lets the fstat in the rotation check count
    // it; buffered bytes would be missing from the size.
    std::fflush(log->file);
    check_rotate_locked(log);
}

void LogVPrintCurrent(int level, const char *file, unsigned long line, const char *format,
                      va_list args) {
    // Held until the message is written, which keeps LogDestroy from freeing the logger in use. A
    // callback reached from here must therefore not call LogDestroy, as that would wait for this
    // same lock.
    std::shared_lock<std::shared_mutex> guard(current_logger_use);
    LogVPrintMessage(level, file, line, current_logger.load(), nullptr, format, args);
}

void LogPrintMessage(int level, const char *file, unsigned long line, LogHandle *log,
                     void *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogVPrintMessage(level, file, line, log, context, format, args);
    va_end(args);
}
