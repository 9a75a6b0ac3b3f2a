// inc/common/pgn_log_directory.h: whether a directory can hold the plug-in's log, asked without
// making anything, and the private tree the log falls back to in a directory every user shares.
// Each answer is empty when the directory will do, else the reason in words, naming the path
// that stands in the way.
#pragma once

#include <string>

// Why `directory` cannot hold a log: it is not a directory the effective user may write and
// search, or it does not exist and the nearest directory above it that does is not one (so it
// cannot be made). Empty when it can. Makes nothing.
std::string pgn_log_directory_problem(const std::string &directory);

// Makes `directory` (below `root`, which must be a prefix of it) for a log tree in a directory
// shared with other users: every missing directory is created 0700, and every directory below
// `root` that already existed must be a real directory (not a link) owned by the effective user
// and not writable by group or others. Empty when the tree is such a one, else why it is not.
std::string pgn_private_directories_problem(const std::string &root, const std::string &directory);
