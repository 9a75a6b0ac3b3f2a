// tests/app/db2vtool/workload_model.h: the workload runner's model and checker. For each name
// (an image timestamp, a log) the model keeps the copies it may hold: those whose write
// returned, and those whose answer an event of the appliance may have lost; "absent" is one of
// them when the name may hold nothing. Every answer of a step is checked against it, then the
// step's writes update it:
//  - a restore or retrieve answers one allowed copy, whole, or fails; it fails only when the
//    name may be absent, a write of it ran beside, or the appliance went away during it. A
//    reader beside a writer of an image may see the pieces of either copy, each one whole;
//  - a query lists only names that may hold a copy, and every name that must, unless a write
//    of it runs beside (a write hides its name until it ends);
//  - a write that returned leaves its copy (a delete: nothing); one that failed leaves the name
//    as it was, unless the appliance went away before it ended (its answer may be lost), or it
//    was an image backup that failed after it had written pieces (db2vtool removes the image). An
//    image is written a piece at a time: a backup cut by the appliance's end may leave the
//    pieces it had written beside the pieces of the copy before, or, when the piece it cut had
//    no copy before, nothing (the next start removes an image with an unfinished piece);
//  - a plain backup or a delete with nothing else on its name fails only when the appliance
//    went away;
//  - no operation outlives the runner's bound.
// A copy is the list of its pieces' content labels (the runner names each distinct content).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_plan.h"

namespace db2vtool::test::workload {

using Copy = std::vector<std::string>;   // empty: nothing

struct Name {
    bool log = false;
    int number = 0;   // a timestamp's number or a log's sequence number
    auto operator<=>(const Name &) const = default;
    std::string text() const { return log ? log_name(number) : "image " + timestamp_text(number); }
};

// What one operation answered, as the runner saw it.
struct Outcome {
    Op op;
    // A backup: the labels each piece may be stored as (one, two for a file that changed
    // while read, none for a file that is not there).
    std::vector<std::vector<std::string>> piece_labels;
    int status = -1;              // db2vtool's exit status; -1 when it did not exit
    bool timed_out = false;       // still running at the bound, and killed
    bool overlapped = false;      // the step's event came before it ended
    std::string output;           // standard output and error, for the report
    int pieces_written = 0;       // a backup: pieces db2vtool reported written
    Copy got;                     // a restore that answered 0: the labels of what it wrote
    bool found_nothing = false;   // the plug-in found no matching object
    std::set<int> listed;         // a query: the names it listed
    std::vector<std::string> strange;   // a query: lines naming something never written
    std::set<int> deleted;        // a log delete: the logs it reported deleted
};

struct Failure {
    std::string kind;     // what went wrong, the same for every name and step (for the shrinker)
    std::string detail;
    int step = -1;        // -1: the checks after the last step
};

class Model {
public:
    explicit Model(const Plan &plan);

    // Checks the outcomes of one step against the model, then applies its writes.
    std::vector<Failure> step(int number, const std::vector<Outcome> &outcomes);

    // Every name the plan uses.
    std::vector<Name> names() const;
    const std::set<Copy> &allowed(const Name &name) const { return allowed_.at(name); }
    std::string allowed_text(const Name &name) const;

private:
    std::map<Name, std::set<Copy>> allowed_;
    int logs_ = 0;
};

std::string copy_text(const Copy &copy);
// The names an operation writes or reads.
std::vector<Name> written_names(const Op &op, int logs);

}  // namespace db2vtool::test::workload
