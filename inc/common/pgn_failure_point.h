// inc/common/pgn_failure_point.h: the hook for an external fault-injection library. A test
// can load such a library with load_failure_points; the library then hands back an object
// whose check operation the store glue calls at each named failure point it passes. The
// plug-in itself never loads one, so in production no object is installed and no check
// runs.
#pragma once

#include <atomic>

extern "C" {

// How the library logs through the plug-in's log. Its levels: 4 info, 5 notice, 6 warning,
// 7 and 8 error, 9 critical; anything else is debug.
typedef void (*failure_point_log_fn)(void *context, int level, const char *source_path, int line,
                                     const char *text);

// The object the library creates: a record of operations, one machine word each. The
// plug-in uses word 1 (registration of a NULL-ended list of point names) and word 5 (the
// check of one point, with a label for the place); the other words are the library's.
struct failure_point_object_t {
    void *word0;
    int (*register_points)(const char *const *names);
    void *word2;
    void *word3;
    void *word4;
    int (*check)(const char *point, const char *label);
};

// The library's entry point, looked up by the name "libfailurepoint_initialize": called with
// the log function and its context (NULL), it returns the object or NULL.
typedef failure_point_object_t *(*libfailurepoint_initialize_fn)(failure_point_log_fn log, void *log_context);
}

// The plug-in's failure points.
inline constexpr const char *failure_point_names[] = {"pgnzeda_hold_tag_post"};

// The installed object (NULL when none) and the library's handle. Once loaded, a library
// stays for the life of the process; a second load replaces both.
extern std::atomic<failure_point_object_t *> failure_point_object;
extern std::atomic<void *> failure_point_library;

// Loads the library at `path`, installs its object and registers failure_point_names with
// it. Answers 22 (EINVAL) when the library does not load, 5 (EIO) without the entry point,
// 38 (ENOSYS) when the entry point gives no object (or one without a registration
// operation), else the registration's result.
int load_failure_points(const char *path);

// The log function handed to the library: writes "<text>\n" to the current plug-in logger at
// the plug-in level of failure_point_level(level).
void failure_point_log(void *context, int level, const char *source_path, int line, const char *text);
int failure_point_level(int library_level);

// Calls the installed object's check operation for one point; nothing without an object.
void failure_point_check(const char *point, const char *label);
