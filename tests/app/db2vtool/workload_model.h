// tests/app/db2vtool/workload_model.h: the workload runner's model and checker. For each name
// (an image timestamp, a log) the model keeps the copies it may hold: those whose write
// returned, and those whose answer an event of the appliance, or the death of its client, may
// have lost; "absent" is one of them when the name may hold nothing, "hidden" when the marker
// of a writer that has ended may mark it until the appliance finishes that writer's write (once
// its grace has passed, or at the appliance's next start), and a copy may stand for the many
// that two writers of one image at once may leave. Every answer of a step is checked against it,
// then the step's reads narrow it, then its writes update it. The rules that let an answer
// through each quote the README's words they rest on (workload_model.cpp); in short:
//  - a restore or retrieve answers one allowed copy, whole, or fails. A log retrieve gets the
//    log's committed copy while a marker hides it; an image restore answers that a write of the
//    image is under way (the plug-in's 1012) while one hides it, or while a writer of it runs
//    beside. Otherwise it fails only as "nothing found", and only when the name may hold
//    nothing, or the appliance went away during it, or its connections were cut, or (on a pool
//    that fills) it was told to make room; beside a delete or an image backup it may also find
//    what its lookup found gone when it opens it. A restore that does not finish (killed, or
//    failed) leaves in its directory only whole pieces of one allowed copy, a prefix of it;
//  - a query lists only names that may hold a copy, each image with as many pieces as one of
//    them, and every name that must hold one, unless a write of it runs beside;
//  - a read or query that no writer of its name ran beside and no event cut tells what the
//    name holds: later answers must agree until a write or an event changes it. A stop or a
//    kill keeps that; so does a power cut for a name nothing wrote since the appliance's last
//    start. A name written since may go back to what it may have held at that start, plus what
//    was written since: a write whose answer was lost may have been served before it was durable;
//  - a write that returned leaves its copy (a delete: nothing); one that failed leaves the name
//    as it was, unless its answer may be lost (the appliance went away before it ended, its
//    client was killed, its connections were cut and it may have come back within its grace,
//    or its removal of its own image failed), or it was an image backup that failed after it
//    had written pieces (db2vtool removes the image), or a delete beside another writer. A
//    writer that sent nothing (a local file is missing: db2vtool sends nothing then), a failed
//    write that committed nothing, and a delete that found nothing, are no writers;
//  - two writers of one image at once may leave pieces of either (or of the copy before), or a
//    part of them; once a backup of them returned, as many pieces as it wrote, each one of
//    theirs, unless an answer of them was lost;
//  - a plain backup or a delete with nothing else on its name fails only when the appliance
//    went away (or, on a pool that fills, for want of room), or as busy beside a writer of its
//    name not yet finished; two archives of one log at once fail only as busy;
//  - a client whose connections were cut answers for itself when it returned, and so does one
//    that found nothing; one back after the grace that failed left nothing of its write;
//  - db2vtool ends by itself (exit 0 or 1) unless the plan killed it, and no operation outlives
//    the runner's bound.
// A copy is the list of its pieces' content labels (the runner names each content by its
// bytes' digest and size).
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_plan.h"

namespace db2vtool::test::workload {

using Copy = std::vector<std::string>;   // empty: nothing

// The appliance's grace for a writer whose connection ended (its writer_grace_ms): shorter than
// the default, so that more steps meet a dead writer's write finished.
inline constexpr std::chrono::milliseconds kWriterGrace{1000};
// How long after a gone writer's grace the appliance may take to finish its write on a loaded
// machine (the README: "within 0.01 to 1 second after the grace").
inline constexpr std::chrono::milliseconds kFinishBound{1000};

// A name the marker of a writer that has ended keeps from every lookup: it is not listed, and a
// restore of it is told a write is under way, until the appliance finishes that writer.
extern const Copy kHidden;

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

// Whether a writer may have changed what its name holds: it sent something, and it committed a
// piece, returned, or its answer may be lost; a delete, unless it found nothing.
bool takes_part(const Outcome &o);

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
    // The names the last step's writers may have left marked once they ended: the appliance
    // finishes each a grace after its writer's end.
    const std::set<Name> &marked() const { return marked_; }
    // The appliance's power was cut: what it served since its last start may be gone.
    void power_cut();
    // The appliance started again: its start settled what dead writers' markers hid, and
    // what it then holds is on disk.
    void started();
    // The grace of the writers that left `names` marked has passed, and no writer that took part
    // in them has worked since: the appliance has finished what their markers hid.
    void writers_gone(const std::set<Name> &names);
    // Whether some name may be hidden by a dead writer's marker.
    bool hides_any() const;

    // Every name the plan uses.
    std::vector<Name> names() const;
    const std::set<Copy> &allowed(const Name &name) const { return allowed_.at(name); }
    std::string allowed_text(const Name &name) const;

private:
    // One step's checks, by the kind of operation.
    void check(const Outcome &o);
    void check_read(const Outcome &o);
    void check_left(const Outcome &o, const std::string &who);
    void check_query(const Outcome &o);
    void check_write(const Outcome &o);
    void check_image_delete(const Outcome &o);
    void check_log_delete(const Outcome &o);
    // Then what its reads told, and what its writes left.
    void narrow(const std::vector<Outcome> &outcomes);
    void apply_writes();
    void fail(const std::string &kind, const std::string &detail);

    // The step's writers of `name` that reach it (a writer that sent nothing, or a delete that
    // found nothing, does not), and how many of them are not `o`.
    const std::vector<const Outcome *> &writers_of(const Name &name) const;
    size_t others_beside(const Outcome &o, const Name &name) const;
    // What a reader may find of `name` while the step's writers work.
    std::set<Copy> during(const Name &name) const;
    // `copies`, with a hidden copy standing for what it hides (it may be finished already).
    std::set<Copy> readable(const Name &name, const std::set<Copy> &copies) const;
    const std::set<Copy> &unhidden(const Name &name) const;
    bool removes_beside(const Name &name) const;
    bool may_be_kept_out(const Name &name) const;
    bool must_list(const Name &name) const;
    bool may_find_only_marked(bool logs) const;
    // What the step's writers `ws` of `name` leave of `before`; `hides`, what a marker they leave
    // may hide; `changed`, whether a write took effect; `marks`, whether one may leave a marker.
    std::set<Copy> after_writes(const std::set<Copy> &before, const Name &name, const std::vector<const Outcome *> &ws,
                                std::set<Copy> &hides, bool &changed, bool &marks) const;

    std::map<Name, std::set<Copy>> allowed_;
    // The same without what reads told: what a power cut may take a name back to.
    std::map<Name, std::set<Copy>> unread_;
    // What a hidden name may turn out to hold once the next start settles its marker.
    std::map<Name, std::set<Copy>> unhidden_;
    // Names written since the appliance's last start.
    std::set<Name> written_since_start_;
    std::set<Name> marked_;
    int logs_ = 0;
    bool pool_may_fill_ = false;
    // During step(): its number, its writers by name, its failures.
    int step_ = -1;
    std::map<Name, std::vector<const Outcome *>> writers_;
    std::vector<Failure> failures_;
};

std::string copy_text(const Copy &copy);
// The names an operation writes or reads.
std::vector<Name> written_names(const Op &op, int logs);

}  // namespace db2vtool::test::workload
