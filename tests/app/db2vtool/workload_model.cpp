// The workload runner's model and checker (workload_model.h).
#include "tests/app/db2vtool/workload_model.h"

#include <algorithm>
#include <sstream>

namespace db2vtool::test::workload {

namespace {

const Copy kAbsent;

bool has_absent(const std::set<Copy> &copies) { return copies.count(kAbsent) != 0; }

bool is_delete(OpKind kind) { return kind == OpKind::delete_image || kind == OpKind::delete_logs; }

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

// An image backup that failed after it had written pieces removes the image: those pieces
// would restore as an image of fewer pieces, or beside the pieces of the copy before.
bool removes_its_image(const Outcome &o) {
    return o.op.kind == OpKind::backup_image && o.status != 0 && o.pieces_written > 0;
}

bool returned(const Outcome &o, const Name &name) {
    if (o.op.kind == OpKind::delete_logs) return o.deleted.count(name.number) != 0;
    if (removes_its_image(o)) return !o.overlapped;
    return o.status == 0;
}

// What a write leaves once it returned.
std::set<Copy> returned_states(const Outcome &o) {
    if (is_delete(o.op.kind) || removes_its_image(o)) return {kAbsent};
    std::set<Copy> out;
    if (storable(o) == o.piece_labels.size())
        for (Copy &copy : combinations(o.piece_labels, o.piece_labels.size())) out.insert(std::move(copy));
    return out;
}

// What a write whose answer was lost may have left of the copies before it: a delete, nothing;
// a backup, its copy, or (an image) its first pieces in place of the first pieces of a copy
// before. A piece cut short that had no copy before is removed at the next start with every
// piece of its image (an image is never listed with a piece missing), so an image cut while
// it wrote a piece beyond the copy before holds nothing. The copies before themselves are the
// caller's. An image backup that failed after it wrote pieces may have removed its image, the
// appliance still serving (a stop ends the store first) or serving again.
std::set<Copy> lost_answer_states(const Outcome &o, const std::set<Copy> &before) {
    if (is_delete(o.op.kind)) return {kAbsent};
    std::set<Copy> out;
    if (removes_its_image(o)) out.insert(kAbsent);
    const size_t last = storable(o);
    const size_t written = static_cast<size_t>(o.pieces_written);
    if (o.op.kind == OpKind::backup_image && written < o.piece_labels.size() &&
        std::any_of(before.begin(), before.end(), [&](const Copy &old) { return old.size() <= written; }))
        out.insert(kAbsent);
    for (size_t j = std::max<size_t>(1, static_cast<size_t>(o.pieces_written)); j <= last; ++j) {
        for (const Copy &head : combinations(o.piece_labels, j)) {
            // Once every piece is written, db2vtool removes those of the copy before numbered
            // above them: the event may come after that.
            if (j == o.piece_labels.size()) out.insert(head);
            for (const Copy &old : before) {
                Copy copy = head;
                if (o.op.kind == OpKind::backup_image && old.size() > j) copy.insert(copy.end(), old.begin() + j, old.end());
                out.insert(std::move(copy));
            }
        }
    }
    return out;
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
    else out << "exit " << o.status;
    if (o.overlapped) out << " (the appliance's event came before its end)";
    return out.str();
}

// The tail of an operation's output, enough to see why it failed.
std::string output_tail(const Outcome &o) {
    const size_t keep = 1500;
    return o.output.size() <= keep ? o.output : "..." + o.output.substr(o.output.size() - keep);
}

}  // namespace

std::string copy_text(const Copy &copy) {
    if (copy.empty()) return "nothing";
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

Model::Model(const Plan &plan) : logs_(plan.logs) {
    for (int t = 0; t < plan.timestamps; ++t) allowed_[Name{false, t}] = {kAbsent};
    for (int s = 1; s <= plan.logs; ++s) allowed_[Name{true, s}] = {kAbsent};
}

std::vector<Name> Model::names() const {
    std::vector<Name> all;
    for (const auto &[name, copies] : allowed_) all.push_back(name);
    return all;
}

std::string Model::allowed_text(const Name &name) const { return labels_text(allowed_.at(name)); }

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
    // beside it may have made, whether or not that writer returned.
    const auto during = [&](const Name &name) {
        std::set<Copy> all = allowed_.at(name);
        for (const Outcome *w : writers_of(name)) {
            for (const Copy &copy : lost_answer_states(*w, allowed_.at(name))) all.insert(copy);
            for (const Copy &copy : returned_states(*w)) all.insert(copy);
        }
        return all;
    };

    for (const Outcome &o : outcomes) {
        if (o.timed_out) {
            fail("an operation hung", outcome_text(o) + "\n" + output_tail(o));
            continue;
        }
        switch (o.op.kind) {
        case OpKind::restore_image:
        case OpKind::retrieve_log: {
            const Name name = written_names(o.op, logs_).front();
            const std::set<Copy> &before = allowed_.at(name);
            const bool beside = !writers_of(name).empty();
            if (o.status == 0) {
                if (!beside && before.count(o.got) == 0) {
                    fail("a restore answered a copy the model does not allow",
                         outcome_text(o) + ": it restored " + copy_text(o.got) + "; " + name.text() + " may hold " +
                             labels_text(before));
                } else if (beside) {
                    // Beside a writer each piece is one that some copy holds at its place.
                    const std::set<Copy> all = during(name);
                    bool whole = !o.got.empty();
                    for (size_t i = 0; i < o.got.size() && whole; ++i) {
                        whole = std::any_of(all.begin(), all.end(),
                                            [&](const Copy &copy) { return copy.size() > i && copy[i] == o.got[i]; });
                    }
                    if (!whole) {
                        fail("a restore answered a copy the model does not allow",
                             outcome_text(o) + " beside a write: it restored " + copy_text(o.got) + "; " +
                                 name.text() + " may hold " + labels_text(all));
                    }
                }
            } else if (!beside && !o.overlapped && !has_absent(before)) {
                fail("a stored copy did not restore", outcome_text(o) + "; " + name.text() + " holds " +
                                                          labels_text(before) + "\n" + output_tail(o));
            }
            break;
        }
        case OpKind::query_images:
        case OpKind::query_logs: {
            const bool logs = o.op.kind == OpKind::query_logs;
            bool written_beside = false;
            for (const auto &[name, ws] : writers) written_beside = written_beside || name.log == logs;
            if (o.status == 0 || o.found_nothing) {
                for (const std::string &line : o.strange)
                    fail("a query lists a name never written", outcome_text(o) + ": " + line);
                for (const Name &name : names()) {
                    if (name.log != logs) continue;
                    const std::set<Copy> all = during(name);
                    const bool possible = std::any_of(all.begin(), all.end(), [](const Copy &c) { return !c.empty(); });
                    // A write hides its name from lookups until it ends (the plug-in's markers).
                    const bool required = !has_absent(allowed_.at(name)) && writers_of(name).empty();
                    const bool listed = o.listed.count(name.number) != 0;
                    if (listed && !possible)
                        fail("a query lists a name that holds nothing", outcome_text(o) + ": " + name.text());
                    if (!listed && required)
                        fail("a query misses a stored name", outcome_text(o) + ": " + name.text() + " holds " +
                                                                 labels_text(allowed_.at(name)));
                }
            } else if (!o.overlapped && !written_beside) {
                fail("a query failed", outcome_text(o) + "\n" + output_tail(o));
            }
            break;
        }
        case OpKind::backup_image:
        case OpKind::archive_log: {
            const Name name = written_names(o.op, logs_).front();
            const bool plain = std::all_of(o.op.pieces.begin(), o.op.pieces.end(),
                                           [](const Piece &p) { return p.form == PieceForm::plain; });
            if (o.status == 0 && storable(o) < o.piece_labels.size())
                fail("a backup of a missing file succeeded", outcome_text(o));
            if (o.status != 0 && plain && !o.overlapped && writers_of(name).size() == 1)
                fail("a backup failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
            break;
        }
        case OpKind::delete_image: {
            const Name name = written_names(o.op, logs_).front();
            if (o.status != 0 && !o.overlapped && writers_of(name).size() == 1 && !has_absent(allowed_.at(name)))
                fail("a delete failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
            break;
        }
        case OpKind::delete_logs: {
            if (o.status == 0 || o.overlapped) break;
            bool alone = true, stored = false;
            for (const Name &name : written_names(o.op, logs_)) {
                alone = alone && writers_of(name).size() == 1;
                stored = stored || !has_absent(allowed_.at(name));
            }
            if (alone && stored) fail("a delete failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
            break;
        }
        }
    }

    // The writes: a name holds what the last write to it left, in an order nobody saw.
    std::map<Name, std::set<Copy>> after;
    for (const auto &[name, ws] : writers) {
        const std::set<Copy> &before = allowed_.at(name);
        std::vector<const Outcome *> done, lost;
        for (const Outcome *w : ws) {
            if (returned(*w, name)) done.push_back(w);
            else if (w->overlapped) lost.push_back(w);
        }
        if (done.empty() && lost.empty()) continue;
        std::set<Copy> states;
        // The copies before stay possible unless a write is known to have replaced them: one
        // returned, or an image backup reported a piece written.
        const bool replaced =
            !done.empty() || std::any_of(lost.begin(), lost.end(), [](const Outcome *w) {
                return w->op.kind == OpKind::backup_image && w->pieces_written > 0;
            });
        if (!replaced) states = before;
        for (const Outcome *w : done)
            for (const Copy &copy : returned_states(*w)) states.insert(copy);
        for (const Outcome *w : lost)
            for (const Copy &copy : lost_answer_states(*w, before)) states.insert(copy);
        after[name] = std::move(states);
    }
    for (auto &[name, states] : after) allowed_[name] = std::move(states);
    return failures;
}

}  // namespace db2vtool::test::workload
