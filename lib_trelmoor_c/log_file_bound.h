// lib_trelmoor_c/log_file_bound.h: the size bound of a log file, one rule for the log's own
// file (log_set_file_limit, lib_trelmoor_c/log.h) and for log files a program writes itself:
// once a file holds the bound or more it is renamed to its name with ".1" added, replacing an
// older one, and the log goes on in a new file of its name, so that a log never takes more than
// twice the bound. Defined beside the log (log.cpp); a header of its own so that the programs'
// logs need not include the log's.
#pragma once
#include <stdbool.h>
#include <stdint.h>

// Counts `written` bytes more into *held, what the file `name` holds, and once it holds `limit`
// or more (0: no bound) moves it aside, sets *held to 0 and returns true: the writer then
// closes its file and opens one of the name again. When the move fails that is the same file,
// and the move is tried again once another bound's worth is written.
bool log_file_count_written(const char *name, uint64_t limit, uint64_t *held, uint64_t written);
