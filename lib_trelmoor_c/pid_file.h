// lib_trelmoor_c/pid_file.h: PID files, by which a server process claims to be the one
// instance for its file. The claim is an exclusive POSIX record lock on the whole file (it
// excludes other processes, not other threads, and ends when the descriptor is closed or the
// process ends) and the process number written at offset 0 as a 50-byte block: the decimal
// digits followed by zero bytes. The file is not truncated.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct file_object file_object_t;
typedef struct log log_t;

enum { PID_FILE_BLOCK = 50 };

// States of pid_file_lock.
enum : uint32_t {
    PID_FILE_STALE = 0,     // locked by another process whose number names no running process
    PID_FILE_RUNNING = 1,   // locked by another process that is running; its number is returned
    PID_FILE_LOCKED = 2,    // this process holds the lock; the open file is returned
    PID_FILE_FAILED = 3,    // an error stack is returned
};

// *pid is 0 unless the state is PID_FILE_RUNNING; *file is set only for PID_FILE_LOCKED and
// stays open and locked until pid_file_unlock or pid_file_close.
errstack_t *pid_file_lock(const char *path, log_t *log, uint32_t *state, uint32_t *pid, file_object_t **file);
// Unlocks, closes and deletes the file.
errstack_t *pid_file_unlock(file_object_t *file, log_t *log);
// Unlocks and closes the file, leaving it in place.
errstack_t *pid_file_close(file_object_t *file, log_t *log);
