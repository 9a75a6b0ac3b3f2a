// tests/app/db2vtool/workload_model.h: the workload runner's model and checker. For each name
// (an image timestamp, a log) the model keeps the copies it may hold: those whose write
// returned, and those whose answer an event of the appliance, or the death of its client, may
// have lost; "absent" is one of them when the name may hold nothing, and "hidden" when the
// marker of a writer whose client died (or lost its connection) may mark it until the appliance
// finishes that writer's write: once the writer's grace has passed, or at the appliance's next
// start. Every answer of a step is checked against it, then the step's reads narrow it, then its
// writes update it:
//  - a restore or retrieve answers one allowed copy, whole, or fails. A log retrieve gets the
//    log's committed copy while a marker hides it; an image restore answers that a write of the
//    image is under way (the plug-in's 1012) while one hides it, or while a writer of it runs
//    beside (a write that came and went between two of its pieces included). Otherwise it fails
//    only as "nothing found" (the plug-in's own answer), and only when the name may hold
//    nothing, or the appliance went away during it; beside a delete (or an image backup, whose
//    removal of pieces may come between), it may also find what its lookup found gone when it
//    opens it. A restore returns one copy whole, all its pieces from it: never a piece of one
//    copy beside a piece of another;
//  - a restore whose client the plan killed leaves in its directory only pieces of one allowed
//    copy, each whole (a prefix of its pieces), and the copies under way beside them;
//  - a query lists only names that may hold a copy, each image with the pieces of one, and
//    every name that must hold one, unless a write of it runs beside (a write hides its name
//    until it ends); it fails only as "nothing found", or when the appliance went away;
//  - a read or query that no writer of its name ran beside and no event cut tells what the
//    name holds: later answers must agree until a write or an event changes it. A stop or a
//    kill keeps that (the appliance served it after its recovery); so does a power cut for a
//    name nothing wrote since the appliance's last start (what the start settled is on disk). A
//    name written since may go back to what it may have held at that start, plus what was
//    written since: a write whose answer was lost may have been served before it was durable;
//  - a write that returned leaves its copy (a delete: nothing); one that failed leaves the name
//    as it was, unless the appliance went away before it ended or its client was killed (its
//    answer may be lost), or it was an image backup that failed after it had written pieces
//    (db2vtool removes the image), or a delete beside another writer (a failed delete is not
//    rolled back). An image is written a piece at a time: a backup cut by the appliance's end
//    may leave the pieces it had written beside the pieces of the copy before, or, when the
//    piece it cut had no copy before, nothing (the next start removes an image with an
//    unfinished piece);
//  - a log delete that returned removed every log of its range that had to be there;
//  - a plain backup or a delete with nothing else on its name fails only when the appliance
//    went away (or, on a pool that may fill, a backup because the pool is full), or as busy
//    while a marker of a writer not yet finished may hold its name (that writer's rewrite keeps
//    others out for its grace);
//  - a client whose connection was cut (and that ran on) answers for itself when it succeeded;
//    when it failed, its answer is as lost as a killed one's;
//  - db2vtool ends by itself (exit 0 or 1) unless the plan killed it, and no operation outlives
//    the runner's bound.
// A copy is the list of its pieces' content labels (the runner names each content by its
// bytes' digest and size).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_plan.h"

namespace db2vtool::test::workload {

using Copy = std::vector<std::string>;   // empty: nothing

// A name a dead writer's marker keeps from every lookup: it reads as nothing found and is not
// listed until the appliance's next start settles the marker.
extern const Copy kHidden;
// An image that two writers at once (a backup beside another backup or a delete of it) may have
// left as any pieces of either, or a part of them, or nothing (the README's exception).
extern const Copy kAnyPieces;

struct Name {
    bool log = false;
    int number = 0;   // a timestamp's number or a log's sequence number
    auto operator<=>(const Name &) const = default;
    std::string text() const { return log ? log_name(number) : "image " + timestamp_text(number); }
};

// Why a db2vtool run failed, as its output tells.
enum class Cause {
    other,
    nothing_found,   // the plug-in found no matching object (its answer 6, reason 1007 or 1008)
    gone,            // what a lookup found was gone when its session opened it
    pool_full,       // the appliance's pool is out of space
    writing,         // a write of the name is under way (the plug-in's answer 1012)
    busy,            // the appliance kept the write out: another writer's write of the name is its own
};

// What one operation answered, as the runner saw it.
struct Outcome {
    Op op;
    // A backup: the labels each piece may be stored as (one, two for a file that changed
    // while read, none for a file that is not there).
    std::vector<std::vector<std::string>> piece_labels;
    int status = -1;              // db2vtool's exit status; -1 when it did not exit
    int signal = 0;               // the signal that ended it, when one did
    bool timed_out = false;       // still running at the bound, and killed
    bool killed = false;          // the plan killed its client (SIGKILL) before it ended
    bool overlapped = false;      // the step's event came before it ended
    bool dropped = false;         // its connections were cut while its client was stopped; it ran on
    std::string output;           // standard output and error, for the report
    Cause cause = Cause::other;   // a failure's
    int pieces_written = 0;       // a backup: pieces db2vtool reported written (before its end, too)
    int pieces_started = -1;      // a backup: the last piece db2vtool said it began; -1: not known
    Copy got;                     // a restore that answered 0: the labels of what it wrote
    std::map<int, int> listed;    // a query: the names it listed, each image with its "#files"
    std::vector<std::string> strange;   // a query: lines naming something never written
    std::set<int> deleted;        // a log delete: the logs it reported deleted
    // A restore the plan killed: the files it left under the names of pieces (an image's "1",
    // "2", ... in order, a log's name), by their labels; `stray`, other names it left (its copies
    // under way are no such name).
    Copy left;
    std::vector<std::string> stray;
};

struct Failure {
    std::string kind;     // what went wrong, the same for every name and step (for the shrinker)
    std::string detail;
    int step = -1;        // -1: the checks after the last step
};

class Model {
public:
    // `pool_may_fill`: the appliance's pool is on a filesystem small enough to fill.
    explicit Model(const Plan &plan, bool pool_may_fill = false);

    // Checks the outcomes of one step against the model, then applies its reads and writes.
    std::vector<Failure> step(int number, const std::vector<Outcome> &outcomes);
    // The appliance's power was cut: what it served since its last start may be gone.
    void power_cut();
    // The appliance started again: its start settled what dead writers' markers hid, and
    // what it then holds is on disk.
    void started();
    // The grace of the dead writers of `names` has passed, and no writer of them has worked
    // since: the appliance has finished what their markers hid.
    void writers_gone(const std::set<Name> &names);
    // Whether some name may be hidden by a dead writer's marker.
    bool hides_any() const;

    // Every name the plan uses.
    std::vector<Name> names() const;
    const std::set<Copy> &allowed(const Name &name) const { return allowed_.at(name); }
    std::string allowed_text(const Name &name) const;

private:
    std::map<Name, std::set<Copy>> allowed_;
    // The same without what reads told: what a power cut may take a name back to.
    std::map<Name, std::set<Copy>> unread_;
    // What a hidden name may turn out to hold once the next start settles its marker.
    std::map<Name, std::set<Copy>> unhidden_;
    // Names written since the appliance's last start.
    std::set<Name> written_since_start_;
    int logs_ = 0;
    bool pool_may_fill_ = false;
};

std::string copy_text(const Copy &copy);
// The names an operation writes or reads.
std::vector<Name> written_names(const Op &op, int logs);

}  // namespace db2vtool::test::workload
