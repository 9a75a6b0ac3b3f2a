// tests/support/crash_harness.h: failures and power cuts injected into the file calls of a test
// process or of a whole program, for the crash and fault tests of everything that keeps data on
// disk (stash, heap, B+ tree, strands, the store). The code under test has no hook: a test
// program that links this harness has its own file calls, which pass straight to the C library
// unless the harness is armed; a program started with the preloaded form (crash_preload, below)
// gets them through LD_PRELOAD.
//
// Armed with a plan, the harness counts the calls that change files at or below the plan's
// directory: write, writev, pwrite, pwritev, ftruncate, fallocate, fsync and fdatasync of a
// watched file or directory, truncate of a watched file by name, open or creat that creates or
// truncates one, unlink, remove, rmdir, mkdir, rename (also the *at forms). Calls elsewhere pass untouched. At the plan's k-th counted call it
// either fails that call (EIO or ENOSPC, once; later calls pass), fails it and every later one
// (EIO), or kills the process. A plain
// SIGKILL would keep the page cache, and with it every change whether synced or not, so a kill
// first makes the files look as a power cut could leave them:
//   - the k-th call itself, when it writes, writes only a seeded multiple of 512 bytes of its
//     data (possibly none); any other k-th call does not happen;
//   - undo state belongs to the file (its inode), not to the name it had: a file that a rename
//     replaced, or that was removed, takes its pending undo with it;
//   - every 512-byte sector written since the file's last successful fsync/fdatasync keeps its
//     new bytes or gets its synced bytes back, seeded per sector;
//   - a file whose length changed since its last sync keeps the new length or the synced one;
//   - creations, removals, renames and mkdirs not yet made durable by an fsync of their
//     directory (of both directories, for a rename between two) are kept up to a seeded point
//     in the order they were made and undone after it: a removed or replaced file comes back
//     with its synced contents, a created one goes;
//   - a failed fsync makes nothing durable;
// then raises SIGKILL. Everything before arm() counts as synced. Every choice comes from the
// seed and from the order in which the program touched its files, so a failing seed replays
// exactly.
//
// The harness keeps a hard link to every file it tracks in "<directory>.undo", which arm()
// creates: keep the watched directory inside a test's temporary directory on the same file
// system. Sectors are saved in memory (or in the undo log); use small files, on /dev/shm where
// syncs are free. Calls through stdio's own buffers are not seen. Forked children run disarmed.
// Not for threads that write the watched files while another thread arms or disarms.
//
// A crash loop, in outline:
//   crash::Plan plan{dir, 0, crash::Action::kill, seed};
//   uint64_t calls = <run the workload once in a child with plan.at = 0, report crash::calls()>;
//   plan.at = 1 + seed % calls;
//   Child child([&](int report) { crash::arm(plan); <workload: report each durable commit>; return 0; });
//   <read the reports>; child.finish() is signalled(SIGKILL), or exited(0) when k was not reached;
//   <reopen in the parent; require the last reported commit or the next one>.
//
// The preloaded form: the shared library crash_preload arms a process when these variables are
// set, at its first call on a path below the watched directory. So a wrapper that starts the
// program (taskset, nice, env by exec; timeout in a child) passes the plan on untouched, and the
// program that works in the directory is the one armed; programs an armed process starts get the
// variables taken out of their environment and run disarmed:
//   KESTRAN_CRASH_DIRECTORY  the watched directory (absolute);
//   KESTRAN_CRASH_SEED       the seed;
//   KESTRAN_CRASH_AT         k: the program dies as above at its k-th counted call;
//   KESTRAN_CRASH_SIGNAL     with KESTRAN_CRASH_AT: instead of dying there, the program gets this
//                            signal (a number) just before its k-th call (Action::signal);
//   KESTRAN_CRASH_UNDO_LOG   a file outside the directory: before each counted call the program
//                            appends to it what undoes the call (old sector bytes and lengths,
//                            the creations, removals and renames with links to the files they
//                            replaced), and notes each sync. The parent kills the program with
//                            SIGKILL whenever it likes, then calls power_cut() on the log.
// With both KESTRAN_CRASH_AT and a log, a program that dies at its k-th call notes in the log
// that the cut is done, and power_cut() leaves the files as they are.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace kestran::test::crash {

enum class Action {
    fail_eio,     // the k-th call fails with EIO
    fail_enospc,  // the k-th call fails with ENOSPC
    kill,         // the k-th call is cut short and the process dies as after a power cut
    fail_eio_from,  // the k-th call and every later one fail with EIO
    signal,       // the process gets the plan's signal just before the k-th call, which then
                  // happens: a stop asked at that moment, which the program carries out itself
};

struct Plan {
    std::string directory;          // absolute; files at or below it are watched
    uint64_t at = 0;                // 1-based index of the counted call that fires; 0: never
    Action action = Action::kill;
    uint64_t seed = 0;
    int signal = 0;                 // Action::signal's
};

// Starts counting from 0. Unsynced state is tracked from here on.
void arm(const Plan &plan);
// The same, and before each counted call appends what undoes it to the file `undo_log`
// (outside the watched directory), for power_cut() in another process.
void arm(const Plan &plan, const std::string &undo_log);
// The preloaded form's arm(): the plan waits until the process first calls on a path below its
// directory, and arms then (counting from that call). The undo log is created empty now.
void arm_when_touched(const Plan &plan, const std::string &undo_log);
// Stops counting and forgets the unsynced state (nothing is undone); a waiting plan goes too.
void disarm();
// Counted calls since arm().
uint64_t calls();
// Whether the plan's call has fired (a failure was injected).
bool fired();

inline constexpr const char *kEnvDirectory = "KESTRAN_CRASH_DIRECTORY";
inline constexpr const char *kEnvSeed = "KESTRAN_CRASH_SEED";
inline constexpr const char *kEnvAt = "KESTRAN_CRASH_AT";
inline constexpr const char *kEnvUndoLog = "KESTRAN_CRASH_UNDO_LOG";
inline constexpr const char *kEnvSignal = "KESTRAN_CRASH_SIGNAL";

// The environment entries ("NAME=value") that arm a program started with the preloaded form.
// `undo_log` may be empty.
std::vector<std::string> preload_environment(const Plan &plan, const std::string &undo_log);

// In the parent, once the program that wrote the undo log is dead: leaves its files as a power
// cut at that moment could have, chosen by the seed. Returns the counted calls the log shows,
// or -1 when the log cannot be read.
int64_t power_cut(const std::string &undo_log, uint64_t seed);

}  // namespace kestran::test::crash
