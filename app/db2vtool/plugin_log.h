// app/db2vtool/plugin_log.h: where the plug-in keeps its log, and the last error it logged
// there for this process. The vendor API carries no reason text, so after a failure the
// utility points the operator at the log and shows the error the plug-in wrote.
#pragma once

#include <string>

#include <sys/types.h>

namespace db2vtool {

// The plug-in's current log file ("Db2.log" in its log directory) for the options text the
// utility hands it: the directory comes from the same options and configuration file.
std::string plugin_log_path(const std::string &plugin_options);

// The last entry at ERROR or a graver level that process `pid` wrote to the log at `path`,
// with the lines that continue it; empty when there is none (or no readable log). Only the
// log's tail is read.
std::string last_logged_error(const std::string &path, pid_t pid);

}  // namespace db2vtool
