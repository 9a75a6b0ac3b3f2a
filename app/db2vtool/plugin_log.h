// app/db2vtool/plugin_log.h: where the plug-in keeps its log, and the errors it logged there for
// this process. The vendor API carries no reason text, so after a failure the utility points the
// operator at the log and shows what the plug-in wrote during the call that failed: its first
// error, often the cause, and its last, often what the cause led to.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace db2vtool {

// The plug-in's current log file ("Db2.log" in its log directory) for the options text the
// utility hands it: the directory comes from the same options and configuration file.
std::string plugin_log_path(const std::string &plugin_options);

// Where a log stands: the file its name leads to, and that file's length. Not known for a log
// that does not exist (yet).
struct LogMark {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t length = 0;
};
LogMark log_mark(const std::string &path);

// Entries at ERROR or a graver level, each with the lines that continue it.
struct LoggedErrors {
    std::string first;
    std::string last;   // empty when the first is the only one
};
// The first and the last error entry that process `pid` wrote to the log at `path` between the
// marks `from` and `to` (an unknown `to`: up to now). When the log's name leads to another file
// than the marks name (the log moved on to a new file meanwhile), the entries of the file it
// leads to now. Only the window's first and last stretch of the file are read.
LoggedErrors logged_errors(const std::string &path, pid_t pid, const LogMark &from, const LogMark &to);

// What the utility notes of its plug-in calls in this process. Nothing is noted until a log is
// watched; a session's start and a delete begin a call, whose window runs to its failure.
void plugin_calls_watch(const std::string &path);
const std::string &plugin_calls_log();
void plugin_calls_begin();
// The call begun last has failed, with the plug-in's `reason` code (0: the utility's own failure).
// Only the run's first failure counts: what the utility does after it (an abort, the removal of
// what a failed backup left) is a consequence.
void plugin_calls_failed(int32_t reason = 0);
// The reason code of the run's first failure; 0 when none failed, or the utility did.
int32_t plugin_calls_failed_reason();
// The errors this process logged during the call that failed, or, when no call failed (the
// utility's own failure), during the whole run.
LoggedErrors plugin_calls_errors(pid_t pid);

}  // namespace db2vtool
