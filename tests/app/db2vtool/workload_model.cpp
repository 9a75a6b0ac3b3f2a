// The workload runner's model and checker (workload_model.h).
#include "tests/app/db2vtool/workload_model.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <sstream>

namespace db2vtool::test::workload {

const Copy kHidden{"(hidden by a dead writer's marker)"};
const Copy kAnyPieces{"(any pieces of two writers of the image at once, or none)"};

namespace {

const Copy kAbsent;

bool has_absent(const std::set<Copy> &copies) { return copies.count(kAbsent) != 0; }
bool has_hidden(const std::set<Copy> &copies) { return copies.count(kHidden) != 0; }
bool has_any_pieces(const std::set<Copy> &copies) { return copies.count(kAnyPieces) != 0; }
// Whether a lookup of the name may find nothing.
bool may_find_nothing(const std::set<Copy> &copies) {
    return has_absent(copies) || has_hidden(copies) || has_any_pieces(copies);
}
// A copy a lookup finds.
bool found(const Copy &copy) { return !copy.empty() && copy != kHidden; }

// Signals the runner never sends a client and a client never ends by of itself: a terminal's, a
// shell's or an operator's (and SIGKILL, unless the plan killed it or it hung: the system's
// out-of-memory killer, say). A client ended by one says nothing of the product.
bool from_outside_the_run(int signal) {
    switch (signal) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGKILL:
        return true;
    default:
        return false;
    }
}

bool is_delete(OpKind kind) { return kind == OpKind::delete_image || kind == OpKind::delete_logs; }
bool is_read(OpKind kind) { return kind == OpKind::restore_image || kind == OpKind::retrieve_log; }
bool is_query(OpKind kind) { return kind == OpKind::query_images || kind == OpKind::query_logs; }

// Every copy made of one choice of label per piece, from the first `count` pieces.
std::vector<Copy> combinations(const std::vector<std::vector<std::string>> &pieces, size_t count) {
    std::vector<Copy> all{Copy{}};
    for (size_t i = 0; i < count && i < pieces.size(); ++i) {
        std::vector<Copy> longer;
        for (const Copy &start : all) {
            for (const std::string &label : pieces[i]) {
                Copy next = start;
                next.push_back(label);
                longer.push_back(std::move(next));
            }
        }
        all = std::move(longer);
    }
    return all;
}

// The pieces before the first that is not there: what a backup can store at most.
size_t storable(const Outcome &o) {
    size_t n = 0;
    while (n < o.piece_labels.size() && !o.piece_labels[n].empty()) ++n;
    return n;
}

// The pieces a backup may have begun: what db2vtool said it began (its lines come out as they
// happen), or all of them when that is not known.
size_t started(const Outcome &o) {
    if (o.pieces_started < 0) return o.piece_labels.size();
    return std::min(o.piece_labels.size(), static_cast<size_t>(o.pieces_started));
}

// An image backup that failed after it had written pieces removes the image: those pieces
// would restore as an image of fewer pieces, or beside the pieces of the copy before. A killed
// db2vtool is not known to have removed it (but see began_its_removal).
bool removes_its_image(const Outcome &o) {
    return o.op.kind == OpKind::backup_image && o.status != 0 && o.pieces_written > 0 && !o.killed;
}

// Its answer may be lost: the appliance went away before it ended, its client died, or its
// connection was cut and it failed (it may have come back too late for its own write).
bool answer_lost(const Outcome &o) { return o.overlapped || o.killed || (o.dropped && o.status != 0); }

// A db2vtool whose answer was lost, and whose image backup holds a file past the first that
// changes while read, may have died after that piece's abort marked the image (other pieces were
// committed beside it) and before its own removal of the image: the image is marked, and the
// appliance removes it whole (an image is whole or absent: db2_write_protocol.h, rule 7). Only
// once it had begun that piece: it said so first. On a pool that may fill, any piece past the
// first may fail so, its open or its upload refused for want of space (the README: a piece
// aborted beside other pieces of its image, a failed upload among them, marks the image until
// its removal, the appliance's finish of a gone writer or its next start).
bool may_mark_its_image(const Outcome &o, bool pool_may_fill) {
    if (o.op.kind != OpKind::backup_image || !answer_lost(o)) return false;
    for (size_t i = 1; i < o.op.pieces.size(); ++i)
        if ((pool_may_fill || o.op.pieces[i].form == PieceForm::changing) && started(o) > i) return true;
    return false;
}

// A killed db2vtool that had begun the removal of an image whose backup failed (it said so):
// the removal, cut at any step, leaves the image whole or gone (db2_write_protocol.h, rules 7
// and 8; the README's cut removal).
bool began_its_removal(const Outcome &o) {
    return o.op.kind == OpKind::backup_image && o.killed &&
           o.output.find("Removing the image with timestamp") != std::string::npos;
}

bool returned(const Outcome &o, const Name &name) {
    if (o.killed) return false;
    if (o.op.kind == OpKind::delete_logs) return o.deleted.count(name.number) != 0;
    if (removes_its_image(o)) return !o.overlapped && !o.dropped;
    return o.status == 0;
}

// A delete of an image that failed beside another writer of it, after it found the image: a
// failed delete is not rolled back, so what it removed stays removed, and the marker it made
// before the first piece went may still hide what is left (two deletes of one image may each
// take pieces the other listed, and both fail).
bool failed_delete_beside(const Outcome &o, size_t writers) {
    return o.op.kind == OpKind::delete_image && o.status != 0 && !answer_lost(o) && writers > 1 &&
           o.cause != Cause::nothing_found;
}

// Whether a writer may leave its marker beside its name while it works: a backup or archive that
// reaches the appliance (its first file is there), an image delete.
bool marks(const Outcome &o) {
    if (o.op.kind == OpKind::delete_image) return true;
    return (o.op.kind == OpKind::backup_image || o.op.kind == OpKind::archive_log) && storable(o) > 0;
}

// Whether a backup of an image runs beside another writer of it.
bool two_image_writers(const std::vector<const Outcome *> &writers) {
    const auto backups = std::count_if(writers.begin(), writers.end(), [](const Outcome *w) {
        return w->op.kind == OpKind::backup_image && storable(*w) > 0;
    });
    const auto deletes = std::count_if(writers.begin(), writers.end(),
                                       [](const Outcome *w) { return w->op.kind == OpKind::delete_image; });
    return backups > 1 || (backups == 1 && deletes > 0);
}

// What a write leaves once it returned.
std::set<Copy> returned_states(const Outcome &o) {
    if (is_delete(o.op.kind) || removes_its_image(o)) return {kAbsent};
    std::set<Copy> out;
    if (storable(o) == o.piece_labels.size())
        for (Copy &copy : combinations(o.piece_labels, o.piece_labels.size())) out.insert(std::move(copy));
    return out;
}

// What a write whose answer was lost may have left of the copies before it: a delete, nothing,
// or what it found (a delete cut before its first piece went leaves the image whole); a backup,
// its copy, or (an image) its first pieces in place of the first pieces of a copy before: those
// it said it wrote, and, where it was cut, one more it began. A piece cut short that had no
// copy before goes with every piece of its image (an image is never listed with a piece
// missing), so an image cut while it wrote a piece beyond the copy before holds nothing. The
// copies before themselves are the caller's. An image backup that failed after it wrote pieces
// may have removed its image, the appliance still serving (a stop ends the store first) or
// serving again; its failing piece's abort may itself have met the appliance gone, leaving that
// piece's copy before beside the pieces committed anew (the README's exception).
std::set<Copy> lost_answer_states(const Outcome &o, const std::set<Copy> &before, bool pool_may_fill) {
    if (is_delete(o.op.kind)) return {kAbsent};
    std::set<Copy> out;
    if (removes_its_image(o) || may_mark_its_image(o, pool_may_fill) || began_its_removal(o)) out.insert(kAbsent);
    const size_t last = storable(o);
    const size_t written = std::min(static_cast<size_t>(o.pieces_written), last);
    // The pieces it may have committed anew: those it said it wrote, and the one it began after
    // them (its commit may have returned before its line came out).
    const size_t reached = std::min(last, std::max(written, started(o)));
    if (o.op.kind == OpKind::backup_image && written < o.piece_labels.size() && reached > written &&
        std::any_of(before.begin(), before.end(), [&](const Copy &old) { return old.size() < reached; }))
        out.insert(kAbsent);
    for (size_t j = std::max<size_t>(1, written); j <= reached; ++j) {
        for (const Copy &head : combinations(o.piece_labels, j)) {
            // Once every piece is written, db2vtool removes those of the copy before numbered
            // above them: the event may come after that, or during it, which leaves the image
            // gone (the removal's marker; the README).
            if (j == o.piece_labels.size()) out.insert(head);
            for (const Copy &old : before) {
                if (o.op.kind == OpKind::backup_image && j == o.piece_labels.size() && old.size() > j)
                    out.insert(kAbsent);
                Copy copy = head;
                if (o.op.kind == OpKind::backup_image && old.size() > j) copy.insert(copy.end(), old.begin() + j, old.end());
                out.insert(std::move(copy));
            }
        }
    }
    return out;
}

// What a reader beside a write may find while it goes on: an image is committed a piece at a
// time, so between two commits it is the pieces committed anew beside the copy's others above
// them, whatever the writer reports in the end.
std::set<Copy> progress_states(const Outcome &o, const std::set<Copy> &before, bool pool_may_fill) {
    Outcome going = o;
    if (o.op.kind == OpKind::backup_image) {
        going.pieces_written = 0;
        going.pieces_started = -1;
    }
    std::set<Copy> states = lost_answer_states(going, before, pool_may_fill);
    // A failed one's removal of its image may come before the reader's lookup.
    if (removes_its_image(o)) states.insert(kAbsent);
    return states;
}

// The copies a name holds once a hidden copy is settled as it may be.
std::set<Copy> settled(std::set<Copy> copies, const std::set<Copy> &unhidden) {
    if (copies.erase(kHidden) != 0) copies.insert(unhidden.begin(), unhidden.end());
    return copies;
}

// What the writers of one name in one step leave of `before` (the copies it held then;
// `unhidden`, what a hidden copy among them stands for; `pool_may_fill`, the pool's filesystem
// may fill); `hides` gets what a marker of a writer whose client died may hide. Nothing when no
// write took effect (the name stays as it was).
std::set<Copy> after_writes(const std::set<Copy> &before, const std::set<Copy> &unhidden,
                            const std::vector<const Outcome *> &writers, const Name &name, bool pool_may_fill,
                            std::set<Copy> &hides, bool &changed) {
    std::vector<const Outcome *> done, lost;
    for (const Outcome *w : writers) {
        if (returned(*w, name)) done.push_back(w);
        else if (answer_lost(*w) || failed_delete_beside(*w, writers.size())) lost.push_back(w);
    }
    changed = !done.empty() || !lost.empty();
    if (!changed) return before;
    const std::set<Copy> old = settled(before, unhidden);
    std::set<Copy> states;
    // The copies before stay possible unless a write is known to have replaced them: one
    // returned, or an image backup reported a piece written (a delete whose answer was lost may
    // not have begun removing).
    const bool replaced = !done.empty() || std::any_of(lost.begin(), lost.end(), [](const Outcome *w) {
        return w->op.kind == OpKind::backup_image && w->pieces_written > 0;
    });
    if (!replaced) states = before;
    for (const Outcome *w : done)
        for (const Copy &copy : returned_states(*w)) states.insert(copy);
    for (const Outcome *w : lost)
        for (const Copy &copy : lost_answer_states(*w, old, pool_may_fill)) states.insert(copy);
    // A writer whose client died, or whose failed delete left its marker, may have left the name
    // marked until the appliance finishes it, as the write's loss allows.
    const bool marked = std::any_of(lost.begin(), lost.end(), [&](const Outcome *w) {
        return ((w->killed || w->dropped) && marks(*w)) || failed_delete_beside(*w, writers.size());
    });
    if (marked) {
        for (const Copy &copy : states)
            if (copy != kHidden) hides.insert(copy);
        if (has_hidden(states)) hides.insert(unhidden.begin(), unhidden.end());
        states.insert(kHidden);
    }
    // Two writers of one image at once, one of them a backup, that took effect: their sessions,
    // one a piece, may interleave, and leave pieces of either, or a part of them (the README's
    // exception), until a write replaces them.
    if (!name.log && two_image_writers(writers)) states.insert(kAnyPieces);
    return states;
}

std::string labels_text(const std::set<Copy> &copies) {
    std::string text = "{";
    bool first = true;
    for (const Copy &copy : copies) {
        text += (first ? "" : ", ") + copy_text(copy);
        first = false;
    }
    return text + "}";
}

std::string outcome_text(const Outcome &o) {
    std::ostringstream out;
    out << describe(o.op) << ": ";
    if (o.timed_out) out << "killed at the bound";
    else if (o.killed) out << "its client killed";
    else if (o.status < 0 && o.signal != 0) out << "ended by signal " << o.signal;
    else out << "exit " << o.status;
    if (o.overlapped) out << " (the appliance's event came before its end)";
    return out.str();
}

// The tail of an operation's output, enough to see why it failed.
std::string output_tail(const Outcome &o) {
    const size_t keep = 1500;
    return o.output.size() <= keep ? o.output : "..." + o.output.substr(o.output.size() - keep);
}

// Whether `left`, what a killed restore left under the names of pieces, is a start of one copy
// of `all` (a log's: the whole copy or nothing).
bool prefix_of_one(const Copy &left, const std::set<Copy> &all) {
    if (left.empty() || has_any_pieces(all)) return true;
    return std::any_of(all.begin(), all.end(), [&](const Copy &c) {
        return found(c) && c.size() >= left.size() && std::equal(left.begin(), left.end(), c.begin());
    });
}

}  // namespace

std::string copy_text(const Copy &copy) {
    if (copy.empty()) return "nothing";
    if (copy == kHidden) return "hidden";
    if (copy == kAnyPieces) return "any pieces";
    std::string text = "[";
    for (size_t i = 0; i < copy.size(); ++i) text += (i == 0 ? "" : " ") + copy[i];
    return text + "]";
}

std::vector<Name> written_names(const Op &op, int logs) {
    switch (op.kind) {
    case OpKind::backup_image:
    case OpKind::delete_image:
    case OpKind::restore_image: return {Name{false, op.name}};
    case OpKind::archive_log:
    case OpKind::retrieve_log: return {Name{true, op.name}};
    case OpKind::delete_logs: {
        std::vector<Name> names;
        for (int s = op.name; s <= logs; ++s) names.push_back(Name{true, s});
        return names;
    }
    default: return {};
    }
}

Model::Model(const Plan &plan, bool pool_may_fill) : logs_(plan.logs), pool_may_fill_(pool_may_fill) {
    for (int t = 0; t < plan.timestamps; ++t) allowed_[Name{false, t}] = {kAbsent};
    for (int s = 1; s <= plan.logs; ++s) allowed_[Name{true, s}] = {kAbsent};
    unread_ = allowed_;
}

std::vector<Name> Model::names() const {
    std::vector<Name> all;
    for (const auto &[name, copies] : allowed_) all.push_back(name);
    return all;
}

std::string Model::allowed_text(const Name &name) const { return labels_text(allowed_.at(name)); }

void Model::power_cut() { allowed_ = unread_; }

void Model::started() {
    for (auto &[name, copies] : allowed_) copies = settled(copies, unhidden_[name]);
    unhidden_.clear();
    unread_ = allowed_;
    written_since_start_.clear();
}

void Model::writers_gone(const std::set<Name> &names) {
    for (const Name &name : names) {
        const auto hidden = unhidden_.find(name);
        if (hidden == unhidden_.end()) continue;
        allowed_[name] = settled(allowed_[name], hidden->second);
        unread_[name] = settled(unread_[name], hidden->second);
        unhidden_.erase(hidden);
    }
}

bool Model::hides_any() const {
    return std::any_of(allowed_.begin(), allowed_.end(), [](const auto &entry) { return has_hidden(entry.second); });
}

std::vector<Failure> Model::step(int number, const std::vector<Outcome> &outcomes) {
    std::vector<Failure> failures;
    const auto fail = [&](const std::string &kind, const std::string &detail) {
        failures.push_back({kind, detail, number});
    };

    std::map<Name, std::vector<const Outcome *>> writers;
    for (const Outcome &o : outcomes)
        if (writes(o.op.kind))
            for (const Name &name : written_names(o.op, logs_)) writers[name].push_back(&o);
    const auto writers_of = [&](const Name &name) -> const std::vector<const Outcome *> & {
        static const std::vector<const Outcome *> none;
        const auto it = writers.find(name);
        return it == writers.end() ? none : it->second;
    };
    // Everything a reader may find during the step: the copies before, and whatever a writer
    // beside it may have made, whether or not that writer returned; and a marker, while a writer
    // that marks its name works.
    const auto during = [&](const Name &name) {
        std::set<Copy> all = allowed_.at(name);
        const std::set<Copy> old = settled(all, unhidden_[name]);
        for (const Outcome *w : writers_of(name)) {
            for (const Copy &copy : progress_states(*w, old, pool_may_fill_)) all.insert(copy);
            for (const Copy &copy : returned_states(*w)) all.insert(copy);
            if (marks(*w)) all.insert(kHidden);
        }
        return all;
    };
    // What a read may get of a name that may be marked: a log's committed copy, whatever a
    // marker hid; an image's once the appliance has finished its dead writer's write, which may
    // come before the model is told (an image marked is no copy: a restore says a write is under
    // way).
    const auto readable = [&](const Name &name, std::set<Copy> copies) {
        return settled(std::move(copies), unhidden_[name]);
    };
    // A delete beside, or an image backup's removal of pieces, may take away what a lookup found
    // before its open.
    const auto removes_beside = [&](const Name &name) {
        return std::any_of(writers_of(name).begin(), writers_of(name).end(), [](const Outcome *w) {
            return is_delete(w->op.kind) || w->op.kind == OpKind::backup_image;
        });
    };
    // A backup of an image and a delete of it beside each other: the delete may take the pieces
    // the backup committed so far, and the backup write the others after, which a query lists as
    // an image until the backup, finding its image short, removes it (the README says so).
    const auto backup_and_delete = [&](const Name &name) {
        return two_image_writers(writers_of(name)) || has_any_pieces(allowed_.at(name));
    };
    // Another writer's write of the name, or a marker of a writer not yet finished, may keep a
    // write out as busy.
    const auto busy_possible = [&](const Name &name) {
        return writers_of(name).size() > 1 || has_hidden(allowed_.at(name));
    };

    for (const Outcome &o : outcomes) {
        if (o.timed_out) {
            fail("an operation hung", outcome_text(o) + "\n" + output_tail(o));
            continue;
        }
        // Its answer went with its client; what a restore left behind it did not.
        if (o.killed) {
            if (!is_read(o.op.kind)) continue;
            const Name name = written_names(o.op, logs_).front();
            const std::set<Copy> all = readable(name, writers_of(name).empty() ? allowed_.at(name) : during(name));
            if (!o.stray.empty()) {
                fail("a killed restore left a file no restore writes",
                     outcome_text(o) + ": it left " + o.stray.front() + " in its directory");
            } else if (!prefix_of_one(o.left, all)) {
                fail("a killed restore left pieces no copy has",
                     outcome_text(o) + ": it left " + copy_text(o.left) + "; " + name.text() + " may hold " +
                         labels_text(all));
            }
            continue;
        }
        if (o.status < 0) {
            fail(from_outside_the_run(o.signal) ? "the harness's: db2vtool ended by a signal from outside the run"
                                                : "db2vtool ended by a signal",
                 outcome_text(o) + "\n" + output_tail(o));
            continue;
        }
        switch (o.op.kind) {
        case OpKind::restore_image:
        case OpKind::retrieve_log: {
            const Name name = written_names(o.op, logs_).front();
            const std::set<Copy> &before = allowed_.at(name);
            const bool beside = !writers_of(name).empty();
            const std::set<Copy> may_get = readable(name, beside ? during(name) : before);
            if (o.status == 0) {
                if (!found(o.got) || (may_get.count(o.got) == 0 && !has_any_pieces(may_get) &&
                                      !(!name.log && backup_and_delete(name)))) {
                    fail("a restore answered a copy the model does not allow",
                         outcome_text(o) + (beside ? " beside a write" : "") + ": it restored " + copy_text(o.got) +
                             "; " + name.text() + " may hold " + labels_text(may_get));
                }
                break;
            }
            if (o.overlapped || o.dropped) break;
            const bool nothing =
                o.cause == Cause::nothing_found && (may_get.count(kAbsent) != 0 || has_any_pieces(may_get));
            // An image marked, or written between two of its pieces, is a write under way.
            const bool writing = o.cause == Cause::writing && !name.log &&
                                 (has_hidden(beside ? during(name) : before) || beside);
            const bool gone = o.cause == Cause::gone && (removes_beside(name) || has_any_pieces(may_get));
            if (nothing || writing || gone) break;
            if (!beside && may_get.count(kAbsent) == 0 && !has_hidden(before)) {
                fail("a stored copy did not restore",
                     outcome_text(o) + "; " + name.text() + " holds " + labels_text(before) + "\n" + output_tail(o));
            } else {
                fail("a read failed for another cause than its name allows",
                     outcome_text(o) + (beside ? " beside a write" : "") + "; " + name.text() + " may hold " +
                         labels_text(beside ? during(name) : before) + "\n" + output_tail(o));
            }
            break;
        }
        case OpKind::query_images:
        case OpKind::query_logs: {
            const bool logs = o.op.kind == OpKind::query_logs;
            // A query that finds only names a write hides answers that a write of them is under
            // way (1012) and lists nothing (README: "a query ... that finds only marked objects
            // answers that a write of them is under way"): allowed where a name of its kind may
            // be hidden (a writer that marks it runs beside, or one left it marked).
            const std::vector<Name> all_names = names();
            const bool only_marked =
                o.cause == Cause::writing && std::any_of(all_names.begin(), all_names.end(), [&](const Name &name) {
                    return name.log == logs && has_hidden(during(name));
                });
            if (o.status != 0 && o.cause != Cause::nothing_found && !only_marked) {
                if (!o.overlapped && !o.dropped) fail("a query failed", outcome_text(o) + "\n" + output_tail(o));
                break;
            }
            for (const std::string &line : o.strange)
                fail("a query lists a name never written", outcome_text(o) + ": " + line);
            for (const Name &name : names()) {
                if (name.log != logs) continue;
                const std::set<Copy> all = readable(name, during(name));
                const bool possible = std::any_of(all.begin(), all.end(), found);
                // A write hides its name from queries until it ends (the plug-in's markers); one
                // that never reached the appliance hides nothing.
                const bool required = !may_find_nothing(allowed_.at(name)) &&
                                      std::none_of(writers_of(name).begin(), writers_of(name).end(),
                                                   [](const Outcome *w) { return marks(*w) || is_delete(w->op.kind); });
                const auto listed = o.listed.find(name.number);
                if (listed != o.listed.end() && !possible) {
                    fail("a query lists a name that holds nothing", outcome_text(o) + ": " + name.text());
                } else if (listed != o.listed.end() && !logs && !backup_and_delete(name) &&
                           !std::any_of(all.begin(), all.end(), [&](const Copy &c) {
                               return found(c) && static_cast<int>(c.size()) == listed->second;
                           })) {
                    fail("a query lists an image with pieces no copy has",
                         outcome_text(o) + ": " + name.text() + " with " + std::to_string(listed->second) +
                             " pieces; it may hold " + labels_text(all));
                }
                if (listed == o.listed.end() && required && !o.dropped)
                    fail("a query misses a stored name",
                         outcome_text(o) + ": " + name.text() + " holds " + labels_text(allowed_.at(name)));
            }
            break;
        }
        case OpKind::backup_image:
        case OpKind::archive_log: {
            const Name name = written_names(o.op, logs_).front();
            const bool plain = std::all_of(o.op.pieces.begin(), o.op.pieces.end(),
                                           [](const Piece &p) { return p.form == PieceForm::plain; });
            // A backup that does not fit in the pool fails, and leaves the name as it was.
            const bool full = pool_may_fill_ && o.cause == Cause::pool_full;
            const bool busy = o.cause == Cause::busy && busy_possible(name);
            if (o.status == 0 && storable(o) < o.piece_labels.size())
                fail("a backup of a missing file succeeded", outcome_text(o));
            if (o.status != 0 && plain && !full && !busy && !o.overlapped && !o.dropped && writers_of(name).size() == 1)
                fail("a backup failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
            break;
        }
        case OpKind::delete_image: {
            const Name name = written_names(o.op, logs_).front();
            if (o.status != 0 && !o.overlapped && !o.dropped && writers_of(name).size() == 1 &&
                !may_find_nothing(allowed_.at(name)))
                fail("a delete failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
            break;
        }
        case OpKind::delete_logs: {
            if (o.overlapped || o.dropped) break;
            bool alone = true, stored = false;
            std::string left;
            for (const Name &name : written_names(o.op, logs_)) {
                const bool only = writers_of(name).size() == 1;
                const bool there = !may_find_nothing(allowed_.at(name));
                alone = alone && only;
                stored = stored || there;
                if (only && there && o.deleted.count(name.number) == 0) left += " " + name.text();
            }
            if (o.status == 0 && !left.empty())
                fail("a log delete that returned left a stored log of its range",
                     outcome_text(o) + ": it did not delete" + left + "\n" + output_tail(o));
            else if (o.status != 0 && alone && stored)
                fail("a delete failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
            break;
        }
        }
    }

    // The reads: an answer that no writer of its name ran beside and no event cut tells what the
    // name holds; several such answers in one step must agree. A retrieve of a marked log tells
    // what the marker hides; an image marked tells nothing.
    std::map<Name, std::set<Copy>> told;
    // A name a marker may hide may also have been finished already (before the runner tells the
    // model so): an answer that fits a copy the marker stands for says it was. The finish may come
    // between two answers of one step, so an answer that finds nothing, which the marker allows,
    // tells nothing of such a name.
    const auto tell = [&](const Name &name, const std::function<bool(const Copy &)> &fits) {
        auto it = told.find(name);
        if (it == told.end()) {
            std::set<Copy> copies = allowed_.at(name);
            if (has_hidden(copies)) copies.insert(unhidden_[name].begin(), unhidden_[name].end());
            it = told.emplace(name, std::move(copies)).first;
        }
        // Pieces of two writers at once fit any answer: they stay possible until a write replaces them.
        std::erase_if(it->second, [&](const Copy &c) { return c != kAnyPieces && !fits(c); });
    };
    const auto nothing_found = [](const Copy &c) { return !found(c); };
    for (const Outcome &o : outcomes) {
        if (o.killed || o.overlapped || o.dropped || o.timed_out || (o.status != 0 && o.cause != Cause::nothing_found))
            continue;
        if (is_read(o.op.kind)) {
            const Name name = written_names(o.op, logs_).front();
            if (!writers_of(name).empty() || (name.log && has_hidden(allowed_.at(name)))) continue;
            if (o.status == 0) tell(name, [&](const Copy &c) { return c == o.got; });
            else if (!has_hidden(allowed_.at(name))) tell(name, nothing_found);
        } else if (is_query(o.op.kind)) {
            for (const Name &name : names()) {
                if (name.log != (o.op.kind == OpKind::query_logs) || !writers_of(name).empty()) continue;
                const auto listed = o.listed.find(name.number);
                if (listed == o.listed.end()) {
                    if (!has_hidden(allowed_.at(name))) tell(name, nothing_found);
                } else if (name.log) tell(name, found);
                else tell(name, [&](const Copy &c) { return found(c) && static_cast<int>(c.size()) == listed->second; });
            }
        }
    }
    for (auto &[name, copies] : told) {
        if (copies.empty()) {
            if (failures.empty())
                fail("answers of a name with nothing written disagree",
                     name.text() + " may hold " + labels_text(allowed_.at(name)) + ", and the step's reads and queries "
                                                                                  "agree with none of them");
            continue;
        }
        // What the appliance served of a name nothing wrote since its start is on disk: a power
        // cut keeps it.
        if (written_since_start_.count(name) == 0) unread_[name] = copies;
        allowed_[name] = std::move(copies);
    }

    // The writes: a name holds what the last write to it left, in an order nobody saw.
    for (const auto &[name, ws] : writers) {
        std::set<Copy> hides;
        bool changed = false;
        std::set<Copy> now = after_writes(allowed_.at(name), unhidden_[name], ws, name, pool_may_fill_, hides, changed);
        if (!changed) continue;
        std::set<Copy> unread = after_writes(unread_.at(name), unhidden_[name], ws, name, pool_may_fill_, hides, changed);
        allowed_[name] = std::move(now);
        unread_[name] = std::move(unread);
        written_since_start_.insert(name);
        if (!hides.empty()) unhidden_[name] = std::move(hides);
    }
    return failures;
}

}  // namespace db2vtool::test::workload
