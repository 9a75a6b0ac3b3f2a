// tests/support/crash_harness.h: failures and crashes injected into the file calls of a test
// process, for the crash and fault tests of the store's disk structures (stash, heap, B+ tree,
// strands). The library under test has no hook: a test program that links this harness has
// its own write, pwrite, ftruncate, fallocate, fsync, fdatasync and rename, which pass straight
// to the C library unless the harness is armed.
//
// Armed with a plan, the harness counts the calls that touch files at or below the plan's
// directory (the directory's own fsync included); calls elsewhere pass untouched. At the
// plan's k-th counted call it either fails that call (EIO or ENOSPC, once; later calls pass)
// or kills the process. A plain SIGKILL would keep the page cache, and with it every write
// whether synced or not, so a kill first makes the files look as a power cut could leave them:
//   - the k-th call itself, when it writes, writes only a seeded multiple of 512 bytes of its
//     data (possibly none); other calls (syncs, truncations, renames) do not happen;
//   - every 512-byte sector written since the file's last fsync/fdatasync keeps its new bytes
//     or gets its synced bytes back (saved before the first unsynced write), seeded per sector;
//   - a file whose length changed since its last sync keeps the new length or the synced one;
//   - each rename not followed by an fsync of its directory is kept or undone (a file it
//     replaced comes back);
// then raises SIGKILL. Everything before arm() counts as synced. Seeds make every choice, so a
// failing seed replays exactly.
//
// Use on small files in a directory on /dev/shm (sectors are saved in memory; syncs there are
// free). Backups of files replaced by renames go to "<directory>.undo", which arm() creates:
// keep the watched directory inside a test's temporary directory. Not for threads that write
// the watched files while another thread arms or disarms.
//
// A crash loop, in outline:
//   crash::Plan plan{dir, 0, crash::Action::kill, seed};
//   uint64_t calls = <run the workload once in a child with plan.at = 0, report crash::calls()>;
//   plan.at = 1 + seed % calls;
//   Child child([&](int report) { crash::arm(plan); <workload: report each durable commit>; return 0; });
//   <read the reports>; child.finish() is signalled(SIGKILL), or exited(0) when k was not reached;
//   <reopen in the parent; require the last reported commit or the next one>.
#pragma once
#include <stdint.h>

#include <string>

namespace kestran::test::crash {

enum class Action {
    fail_eio,     // the k-th call fails with EIO
    fail_enospc,  // the k-th call fails with ENOSPC
    kill,         // the k-th call is cut short and the process dies as after a power cut
};

struct Plan {
    std::string directory;          // absolute; files at or below it are watched
    uint64_t at = 0;                // 1-based index of the counted call that fires; 0: never
    Action action = Action::kill;
    uint64_t seed = 0;
};

// Starts counting from 0. Unsynced state is tracked from here on.
void arm(const Plan &plan);
// Stops counting and forgets the unsynced state (nothing is undone).
void disarm();
// Counted calls since arm().
uint64_t calls();
// Whether the plan's call has fired (a failure was injected).
bool fired();

}  // namespace kestran::test::crash
