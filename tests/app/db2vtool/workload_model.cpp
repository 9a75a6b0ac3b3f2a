// The workload runner's model and checker (workload_model.h). Each rule that lets an answer
// through quotes the words of the README it rests on, or names the write protocol's rule
// (inc/db2/db2_write_protocol.h) or the db2vtool behaviour it follows.
#include "tests/app/db2vtool/workload_model.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

namespace db2vtool::test::workload {

const Copy kHidden{"(hidden by a dead writer's marker)"};

namespace {

const Copy kAbsent;

// --- A copy that stands for many: what two writers of one image at once may leave. -----------
// The README: two writers of one image at once "may leave it as pieces of either, or a part of
// them, which a query lists and a restore returns until a later write of the image replaces
// them". Such a copy is a copy of its own, so that a name's copies stay a set of values: a tag,
// the fewest pieces it may have, then each piece's labels joined by '|'.
const std::string kMixTag = "(pieces of two writers at once)";

struct Mix {
    size_t fewest = 0;
    std::vector<std::set<std::string>> at;   // the labels piece i + 1 may have; at.size() pieces at most
};

bool is_mix(const Copy &c) { return c.size() >= 2 && c.front() == kMixTag; }

// A mix of one count and one label a piece is that plain copy.
Copy copy_of(const Mix &m) {
    if (m.fewest == m.at.size() &&
        std::all_of(m.at.begin(), m.at.end(), [](const std::set<std::string> &labels) { return labels.size() == 1; })) {
        Copy plain;
        for (const auto &labels : m.at) plain.push_back(*labels.begin());
        return plain;
    }
    Copy c{kMixTag, std::to_string(m.fewest)};
    for (const auto &labels : m.at) {
        std::string joined;
        for (const std::string &label : labels) joined += (joined.empty() ? "" : "|") + label;
        c.push_back(joined);
    }
    return c;
}

// A plain copy reads as a mix of its one count and its labels.
Mix mix_of(const Copy &c) {
    Mix m;
    if (!is_mix(c)) {
        m.fewest = c.size();
        for (const std::string &label : c) m.at.push_back({label});
        return m;
    }
    m.fewest = std::stoul(c[1]);
    for (size_t i = 2; i < c.size(); ++i) {
        std::set<std::string> labels;
        std::istringstream parts(c[i]);
        for (std::string label; std::getline(parts, label, '|');) labels.insert(label);
        m.at.push_back(std::move(labels));
    }
    return m;
}

// A copy a lookup finds.
bool found(const Copy &copy) { return !copy.empty() && copy != kHidden; }
size_t fewest_pieces(const Copy &c) { return is_mix(c) ? mix_of(c).fewest : c.size(); }
size_t most_pieces(const Copy &c) { return is_mix(c) ? c.size() - 2 : c.size(); }

// Whether `got`, what a read returned, is one of the copies `copy` stands for.
bool stands_for(const Copy &copy, const Copy &got) {
    if (!is_mix(copy)) return copy == got;
    const Mix m = mix_of(copy);
    if (got.size() < m.fewest || got.size() > m.at.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (m.at[i].count(got[i]) == 0) return false;
    return true;
}

// Whether one of the copies `copy` stands for has `pieces` pieces.
bool may_count(const Copy &copy, size_t pieces) {
    return found(copy) && fewest_pieces(copy) <= pieces && pieces <= most_pieces(copy);
}

// The copies of `copy` that have `pieces` pieces (may_count holds).
Copy with_count(const Copy &copy, size_t pieces) {
    if (!is_mix(copy)) return copy;
    Mix m = mix_of(copy);
    m.fewest = pieces;
    m.at.resize(pieces);
    return copy_of(m);
}

// Whether `left`, the whole pieces a restore that did not finish left, begin one of the copies
// `copy` stands for.
bool begins(const Copy &copy, const Copy &left) {
    if (!found(copy) || left.size() > most_pieces(copy)) return false;
    const Mix m = mix_of(copy);
    for (size_t i = 0; i < left.size(); ++i)
        if (m.at[i].count(left[i]) == 0) return false;
    return true;
}

// `head`, pieces committed anew over the first pieces of `old`: what the image then holds (the
// pieces of `old` above them stay until db2vtool removes them).
Copy over(const Copy &head, const Copy &old) {
    if (most_pieces(old) <= head.size()) return head;
    Mix m = mix_of(old);
    for (size_t i = 0; i < head.size(); ++i) m.at[i] = {head[i]};
    m.fewest = std::max(m.fewest, head.size());
    return copy_of(m);
}

// --- Sets of copies. ---------------------------------------------------------------------------
bool has_absent(const std::set<Copy> &copies) { return copies.count(kAbsent) != 0; }
bool has_hidden(const std::set<Copy> &copies) { return copies.count(kHidden) != 0; }
// Whether a lookup of the name may find nothing.
bool may_find_nothing(const std::set<Copy> &copies) { return has_absent(copies) || has_hidden(copies); }

// The copies a name holds once a hidden copy is settled as it may be.
std::set<Copy> settled(std::set<Copy> copies, const std::set<Copy> &unhidden) {
    if (copies.erase(kHidden) != 0) copies.insert(unhidden.begin(), unhidden.end());
    return copies;
}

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

// --- What one writer did. ------------------------------------------------------------------------
// The pieces a backup can store: db2vtool opens every local file before it sends the first piece,
// and one that cannot be read sends nothing (so no piece when a file is missing).
size_t storable(const Outcome &o) {
    const bool all_there = std::none_of(o.piece_labels.begin(), o.piece_labels.end(),
                                        [](const std::vector<std::string> &labels) { return labels.empty(); });
    return all_there ? o.piece_labels.size() : 0;
}

// The pieces a backup may have begun: what db2vtool said it began (its lines come out as they
// happen), or all of them when that is not known.
size_t started(const Outcome &o) {
    if (o.pieces_started < 0) return o.piece_labels.size();
    return std::min(o.piece_labels.size(), static_cast<size_t>(o.pieces_started));
}

bool found_nothing(const Outcome &o) { return o.status > 0 && o.cause == Cause::nothing_found; }

// A delete whose query found only marked objects: "a query that finds only marked objects answers
// that a write of them is under way, reason 1012, and so does a delete by it, which deletes
// nothing".
bool found_only_marked(const Outcome &o) { return is_delete(o.op.kind) && o.status > 0 && o.cause == Cause::writing; }

bool told_undone(const Outcome &o) { return o.output.find("The appliance undid the write of") != std::string::npos; }

// A cut-off writer's failure. The README: "a blink of the management connection within the grace
// costs nothing at a lookup, a directory's or a marker's request, an unlink, between two files,
// or at a file's open and cut ... A blink while a file is open fails the write ...; nothing of it
// is committed (the first copy stays, whole; `db2vtool` removes an image of which a piece had
// committed)", and "A writer that comes back after that fails saying "The appliance undid the
// write of ...", ... nothing of it committed, and its abort removes nothing". So it may fail (the
// runner cuts its connections at a moment it does not know), and its failure is known: what any
// failed write leaves, its marker gone with its own abort.
// A delete sends no file: a blink meets only its lookups, unlinks and directory requests, unless
// it meets the session's opening: "A blink while the plug-in opens its session (before the
// session's first request) fails the call, whatever it was for: the opening is not asked again."
// A delete's own call opens its session: the plug-in's log, which db2vtool quotes, then names
// the step of the opening that failed (the management connection, its version, its login or the
// client's description).
bool session_not_opened(const Outcome &o) {
    static const char *const kOpenings[] = {"Failed to initialise plugin session.", "Failed to create MI session:",
                                            "Failed to get the server's protocol version:", "Authentication to server ",
                                            "Error identifying client to server "};
    return std::any_of(std::begin(kOpenings), std::end(kOpenings),
                       [&](const char *opening) { return o.output.find(opening) != std::string::npos; });
}

// A cut-off delete back after the grace: "A writer not back within the grace is gone, and the
// appliance finishes what it left at once ...: an image whose delete had begun removing goes
// whole", and a writer "that comes back after that fails"; the plug-in says the appliance
// finished the delete without it. Its answer says nothing of the image then: whole, or gone.
bool delete_taken_over(const Outcome &o) {
    return o.dropped && is_delete(o.op.kind) && o.status != 0 &&
           o.output.find("The appliance finished the delete of") != std::string::npos;
}
bool cut_off_writer_may_fail(const Outcome &o) {
    return o.dropped && (!is_delete(o.op.kind) || session_not_opened(o) || delete_taken_over(o));
}

// An image backup that failed and then failed to remove its image: its removal (a delete)
// stopped somewhere, its marker of the image left standing. The README: such a mark "stays until
// the image is removed: by a delete through the plug-in, by the appliance once the writer's
// connection has ended and the grace has passed, or by the appliance's next start".
bool removal_failed(const Outcome &o) {
    return o.op.kind == OpKind::backup_image && o.output.find("Failure, Unable to delete image") != std::string::npos;
}

// Its answer may be lost: the appliance went away before it ended, its client died, its removal
// of its image stopped half way, or the appliance finished its delete without it.
bool answer_lost(const Outcome &o) { return o.overlapped || o.killed || removal_failed(o) || delete_taken_over(o); }

// An image backup that failed after it had written pieces removes the image (the README: "A
// `db2vtool` backup of images that fails after it committed a piece removes the image"). A
// killed db2vtool is not known to have removed it (but see began_its_removal).
bool removes_its_image(const Outcome &o) {
    return o.op.kind == OpKind::backup_image && o.status != 0 && o.pieces_written > 0 && !o.killed;
}

// A db2vtool whose answer was lost, and whose image backup holds a file past the first that
// changes while read, may have died after that piece's abort marked the image (other pieces were
// committed beside it) and before its own removal of the image: the image is marked, and the
// appliance removes it whole (the README: "A piece aborted beside other pieces of its image ...
// marks the image unfinished before the piece goes, and the mark stays until the image is
// removed"). Only once it had begun that piece: it said so first. On a pool that may fill, any
// piece past the first may fail so, its open or its upload refused for want of space.
bool may_mark_its_image(const Outcome &o, bool pool_may_fill) {
    if (o.op.kind != OpKind::backup_image || !answer_lost(o)) return false;
    for (size_t i = 1; i < o.op.pieces.size(); ++i)
        if ((pool_may_fill || o.op.pieces[i].form == PieceForm::changing) && started(o) > i) return true;
    return false;
}

// A killed db2vtool that had begun the removal of an image whose backup failed (it said so): the
// README, "a cut anywhere in that removal (a kill or a stop of the appliance ...) leaves the
// image gone, whole".
bool began_its_removal(const Outcome &o) {
    return o.op.kind == OpKind::backup_image && o.killed &&
           o.output.find("Removing the image with timestamp") != std::string::npos;
}

bool returned(const Outcome &o, const Name &name) {
    if (o.killed) return false;
    if (o.op.kind == OpKind::delete_logs) return o.deleted.count(name.number) != 0;
    if (removes_its_image(o)) return !answer_lost(o);
    return o.status == 0;
}

// Whether a writer reaches its name: a backup or archive that sends (a write begins with its
// marker), a delete that found something to delete.
bool reaches(const Outcome &o) {
    if (!writes(o.op.kind)) return false;
    if (is_delete(o.op.kind)) return !(found_nothing(o) || found_only_marked(o)) || answer_lost(o);
    return storable(o) > 0;
}

// Whether a writer may mark its name while it works: a backup or archive that sends, an image
// delete that found its image.
bool marks(const Outcome &o) { return reaches(o) && o.op.kind != OpKind::delete_logs; }

// A delete of an image beside another writer of it (`ws`, the step's writers of the image). The
// README: "A delete of an image beside another writer of it may fail; what it removed stays
// removed, and a mark it leaves is finished as a gone writer's (the image goes whole)" (a delete
// of several pieces marks the image before the first goes: the write protocol's rule 7). But it
// never says "not found" of an image a write hides ("a query that finds only marked objects
// answers that a write of them is under way ... and so does a delete by it"): only where a writer
// beside may have removed the image (another delete, a failed backup's removal of it).
bool delete_beside_a_write_may_fail(const Outcome &o, const std::vector<const Outcome *> &ws) {
    if (o.op.kind != OpKind::delete_image) return false;
    const auto others = [&](const auto &pred) {
        return std::any_of(ws.begin(), ws.end(), [&](const Outcome *w) { return w != &o && pred(*w); });
    };
    if (o.cause != Cause::nothing_found) return others([](const Outcome &) { return true; });
    return others([](const Outcome &w) { return is_delete(w.op.kind) || removes_its_image(w) || answer_lost(w); });
}
// One that found the image may have begun removing, but not one told a write was under way. On a
// pool that fills, a lone delete told to make room ("a restore, a query or a delete that meets a
// full pool is told to make room") may have begun so too.
bool delete_beside_a_write_may_have_begun(const Outcome &o, const std::vector<const Outcome *> &ws, bool pool_may_fill) {
    return o.op.kind == OpKind::delete_image && o.status != 0 && !answer_lost(o) && o.cause != Cause::nothing_found &&
           o.cause != Cause::writing && (delete_beside_a_write_may_fail(o, ws) || (pool_may_fill && o.cause == Cause::pool_full));
}

// Whether a backup of an image ran beside another writer of it that took part.
bool two_image_writers(const std::vector<const Outcome *> &writers) {
    const auto backups = std::count_if(writers.begin(), writers.end(), [](const Outcome *w) {
        return w->op.kind == OpKind::backup_image && takes_part(*w);
    });
    const auto deletes = std::count_if(writers.begin(), writers.end(), [](const Outcome *w) {
        return w->op.kind == OpKind::delete_image && takes_part(*w);
    });
    return backups > 1 || (backups == 1 && deletes > 0);
}

// What a write leaves once it returned.
std::set<Copy> returned_states(const Outcome &o) {
    if (is_delete(o.op.kind) || removes_its_image(o)) return {kAbsent};
    std::set<Copy> out;
    if (storable(o) > 0)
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
// piece's copy before beside the pieces committed anew (the README: "So does a backup again cut
// during a later piece before that piece's abort marked the image").
std::set<Copy> lost_answer_states(const Outcome &o, const std::set<Copy> &before, bool pool_may_fill) {
    if (is_delete(o.op.kind)) return {kAbsent};
    std::set<Copy> out;
    if (removes_its_image(o) || may_mark_its_image(o, pool_may_fill) || began_its_removal(o)) out.insert(kAbsent);
    const bool image = o.op.kind == OpKind::backup_image;
    const size_t last = storable(o);
    const size_t written = std::min(static_cast<size_t>(o.pieces_written), last);
    // The pieces it may have committed anew: those it said it wrote, and the one it began after
    // them (its commit may have returned before its line came out).
    const size_t reached = std::min(last, std::max(written, started(o)));
    if (image && written < o.piece_labels.size() && reached > written &&
        std::any_of(before.begin(), before.end(), [&](const Copy &old) { return fewest_pieces(old) < reached; }))
        out.insert(kAbsent);
    for (size_t j = std::max<size_t>(1, written); j <= reached; ++j) {
        for (const Copy &head : combinations(o.piece_labels, j)) {
            // Once every piece is written, db2vtool removes those of the copy before numbered
            // above them: the event may come after that, or during it, which leaves the image
            // gone (the README: "a cut from that removal's first step on leaves the new backup
            // whole, or the image gone").
            if (j == o.piece_labels.size()) out.insert(head);
            for (const Copy &old : before) {
                if (image && j == o.piece_labels.size() && most_pieces(old) > j) out.insert(kAbsent);
                out.insert(image ? over(head, old) : head);
            }
        }
    }
    return out;
}

// What a reader beside a write may find while it goes on: "an image of several pieces is
// committed piece by piece", so between two commits it is the pieces committed anew beside the
// copy's others above them, whatever the writer reports in the end.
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

// What two writers of one image at once may leave beside what each may leave alone. The README:
// they "may leave it as pieces of either, or a part of them ...: their sessions, one a piece,
// interleave, and nothing marks an image between two of them (a backup that then finds its image
// short of its pieces fails and removes it)" — each piece one that one of them, or the copy
// before, holds at its number. A backup of them that returned found exactly its own count of
// pieces at its end ("One that succeeds removes the pieces of an earlier backup numbered above
// its own count"), each committed anew by one of them, and what came after it of the others was
// their removal of the image: while every answer of them is known, the image then holds that
// count of their pieces, and the others' failures that nothing (their own states). `wide`: an
// answer of them may be lost, or they are still at work (what a reader beside may find): any
// part of their pieces and the copy before's.
std::set<Copy> left_by_writers(const std::vector<const Outcome *> &writers, const std::set<Copy> &old, bool wide) {
    Mix theirs;
    const auto add = [&](size_t i, const std::set<std::string> &labels) {
        if (theirs.at.size() <= i) theirs.at.resize(i + 1);
        theirs.at[i].insert(labels.begin(), labels.end());
    };
    std::set<size_t> counted;
    for (const Outcome *w : writers) {
        if (w->op.kind != OpKind::backup_image || !takes_part(*w)) continue;
        for (size_t i = 0; i < storable(*w); ++i) add(i, {w->piece_labels[i].begin(), w->piece_labels[i].end()});
        if (w->status == 0 && !w->killed) counted.insert(storable(*w));
    }
    std::set<Copy> out;
    if (!wide) {
        for (const size_t n : counted) {
            Mix m = theirs;
            m.at.resize(n);
            m.fewest = n;
            out.insert(copy_of(m));
        }
        return out;
    }
    for (const Copy &c : old) {
        if (!found(c)) continue;
        const Mix m = mix_of(c);
        for (size_t i = 0; i < m.at.size(); ++i) add(i, m.at[i]);
    }
    if (theirs.at.empty()) return out;
    theirs.fewest = 1;
    out.insert(copy_of(theirs));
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
    else if (o.killed) out << "its client killed";
    else if (o.status < 0 && o.signal != 0) out << "ended by signal " << o.signal;
    else out << "exit " << o.status;
    if (o.overlapped) out << " (the appliance's event came before its end)";
    if (o.dropped) out << " (its connections cut, its client stopped for " << o.op.stopped_ms << " ms)";
    return out.str();
}

// The tail of an operation's output, enough to see why it failed.
std::string output_tail(const Outcome &o) {
    const size_t keep = 1500;
    return o.output.size() <= keep ? o.output : "..." + o.output.substr(o.output.size() - keep);
}

}  // namespace

bool takes_part(const Outcome &o) {
    if (!reaches(o)) return false;
    if (is_delete(o.op.kind)) return true;
    return o.status == 0 || o.pieces_written > 0 || answer_lost(o);
}

std::string copy_text(const Copy &copy) {
    if (copy.empty()) return "nothing";
    if (copy == kHidden) return "hidden";
    if (is_mix(copy)) {
        const Mix m = mix_of(copy);
        std::string text = "(" + std::to_string(m.fewest) + " to " + std::to_string(m.at.size()) + " pieces of";
        for (const auto &labels : m.at) {
            text += " ";
            bool first = true;
            for (const std::string &label : labels) {
                text += (first ? "" : "|") + label;
                first = false;
            }
        }
        return text + ")";
    }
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
    for (auto &[name, copies] : allowed_) copies = settled(copies, unhidden(name));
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

// --- One step. ---------------------------------------------------------------------------------

std::vector<Failure> Model::step(int number, const std::vector<Outcome> &outcomes) {
    step_ = number;
    failures_.clear();
    writers_.clear();
    marked_.clear();
    for (const Outcome &o : outcomes)
        if (reaches(o))
            for (const Name &name : written_names(o.op, logs_)) writers_[name].push_back(&o);
    for (const Outcome &o : outcomes) check(o);
    narrow(outcomes);
    apply_writes();
    writers_.clear();
    return std::move(failures_);
}

void Model::fail(const std::string &kind, const std::string &detail) { failures_.push_back({kind, detail, step_}); }

const std::vector<const Outcome *> &Model::writers_of(const Name &name) const {
    static const std::vector<const Outcome *> none;
    const auto it = writers_.find(name);
    return it == writers_.end() ? none : it->second;
}

size_t Model::others_beside(const Outcome &o, const Name &name) const {
    const auto &ws = writers_of(name);
    return static_cast<size_t>(std::count_if(ws.begin(), ws.end(), [&](const Outcome *w) { return w != &o; }));
}

const std::set<Copy> &Model::unhidden(const Name &name) const {
    static const std::set<Copy> none;
    const auto it = unhidden_.find(name);
    return it == unhidden_.end() ? none : it->second;
}

// Everything a reader may find during the step: the copies before, and whatever a writer beside
// it may have made, whether or not that writer returned; and a marker, while a writer that marks
// its name works.
std::set<Copy> Model::during(const Name &name) const {
    std::set<Copy> all = allowed_.at(name);
    const std::set<Copy> old = settled(all, unhidden(name));
    for (const Outcome *w : writers_of(name)) {
        for (const Copy &copy : progress_states(*w, old, pool_may_fill_)) all.insert(copy);
        for (const Copy &copy : returned_states(*w)) all.insert(copy);
        if (marks(*w)) all.insert(kHidden);
    }
    if (!name.log && two_image_writers(writers_of(name)))
        for (const Copy &copy : left_by_writers(writers_of(name), old, true)) all.insert(copy);
    return all;
}

// What a read may get of a name that may be marked: a log's committed copy, whatever a marker
// hid; an image's once the appliance has finished its dead writer's write, which may come before
// the model is told (an image marked is no copy: a restore says a write is under way).
std::set<Copy> Model::readable(const Name &name, const std::set<Copy> &copies) const {
    return settled(copies, unhidden(name));
}

// A delete beside, or an image backup's removal of pieces, may take away what a lookup found
// before its open (the README: a restore that found its image "and opens it while that write is
// under way" gets the copy committed before; one whose pieces a delete took meanwhile finds them
// gone).
bool Model::removes_beside(const Name &name) const {
    const auto &ws = writers_of(name);
    return std::any_of(ws.begin(), ws.end(),
                       [](const Outcome *w) { return is_delete(w->op.kind) || w->op.kind == OpKind::backup_image; });
}

// Only another writer of the name at work keeps a write out as busy ("A name whose writer is at
// work (its connection open, or back) is refused as busy (MI_STS_EBUSY) at once"; "the open is
// refused as busy while another client's marker of the file stands"). Beside a gone writer's mark
// it waits: "a backup or archive of the same name waits: the appliance answers its open
// MI_STS_EAGAIN while the name is kept for a writer away, and the plug-in asks again for up to
// 60 seconds, so that it goes on once the grace has passed".
bool Model::may_be_kept_out(const Name &name) const { return writers_of(name).size() > 1; }

void Model::check(const Outcome &o) {
    if (o.timed_out) {
        fail("an operation hung", outcome_text(o) + "\n" + output_tail(o));
        return;
    }
    // Its answer went with its client; what a restore left behind it did not.
    if (o.killed) {
        if (is_read(o.op.kind)) check_left(o, "a killed restore");
        return;
    }
    if (o.status < 0) {
        fail(from_outside_the_run(o.signal) ? "the harness's: db2vtool ended by a signal from outside the run"
                                            : "db2vtool ended by a signal",
             outcome_text(o) + "\n" + output_tail(o));
        return;
    }
    switch (o.op.kind) {
    case OpKind::restore_image:
    case OpKind::retrieve_log: check_read(o); break;
    case OpKind::query_images:
    case OpKind::query_logs: check_query(o); break;
    case OpKind::backup_image:
    case OpKind::archive_log: check_write(o); break;
    case OpKind::delete_image: check_image_delete(o); break;
    case OpKind::delete_logs: check_log_delete(o); break;
    }
}

void Model::check_read(const Outcome &o) {
    const Name name = written_names(o.op, logs_).front();
    const std::set<Copy> &before = allowed_.at(name);
    const bool beside = !writers_of(name).empty();
    const std::set<Copy> may_get = readable(name, beside ? during(name) : before);
    if (o.status == 0) {
        if (!found(o.got) ||
            std::none_of(may_get.begin(), may_get.end(), [&](const Copy &c) { return stands_for(c, o.got); })) {
            fail("a restore answered a copy the model does not allow", outcome_text(o) + (beside ? " beside a write" : "") +
                                                                           ": it restored " + copy_text(o.got) + "; " +
                                                                           name.text() + " may hold " + labels_text(may_get));
        }
        return;
    }
    // Failures that tell nothing of the name: "A restore or log retrieve being streamed ends the
    // same way [at a stop of the appliance], and its client fails" (and at its kill or power
    // cut); a client whose connections were cut fails where its cut came, unless the plug-in's
    // one reconnection covers it (but "nothing found" is an answer, held as any other's); and
    // "a restore, a query or a delete that meets a full pool is told to make room and run itself
    // again".
    const bool excused = o.overlapped || (o.dropped && o.cause != Cause::nothing_found) ||
                         (pool_may_fill_ && o.cause == Cause::pool_full);
    // "nothing found" of a name that may hold nothing.
    const bool nothing = o.cause == Cause::nothing_found && has_absent(may_get);
    // "An image restore never answers "no matching backups" for an image that a write of it
    // hides ...: when it finds the image being written or deleted (or left by a writer not yet
    // gone) ... it fails saying "A backup or delete of the object is under way"".
    const bool writing = o.cause == Cause::writing && !name.log && (has_hidden(beside ? during(name) : before) || beside);
    const bool gone = o.cause == Cause::gone && removes_beside(name);
    if (!excused && !nothing && !writing && !gone) {
        if (!beside && !has_absent(may_get) && !has_hidden(before)) {
            fail("a stored copy did not restore",
                 outcome_text(o) + "; " + name.text() + " holds " + labels_text(before) + "\n" + output_tail(o));
        } else {
            fail("a read failed for another cause than its name allows",
                 outcome_text(o) + (beside ? " beside a write" : "") + "; " + name.text() + " may hold " +
                     labels_text(beside ? during(name) : before) + "\n" + output_tail(o));
        }
    }
    // "a restore that fails or is killed leaves the file that was there as it was (or no file,
    // where there was none)": each piece it renamed into place is whole.
    check_left(o, "a failed restore");
}

// What a restore that did not finish left in its directory (its own, empty before): the whole
// pieces it had renamed into place, a prefix of one copy the name may hold, and nothing else but
// (when killed) its copy under way.
void Model::check_left(const Outcome &o, const std::string &who) {
    const Name name = written_names(o.op, logs_).front();
    const std::set<Copy> all = readable(name, writers_of(name).empty() ? allowed_.at(name) : during(name));
    if (!o.stray.empty()) {
        fail(who + " left a file no restore writes", outcome_text(o) + ": it left " + o.stray.front() + " in its directory");
    } else if (!o.left.empty() && std::none_of(all.begin(), all.end(), [&](const Copy &c) { return begins(c, o.left); })) {
        fail(who + " left pieces no copy has", outcome_text(o) + ": it left " + copy_text(o.left) + "; " + name.text() +
                                                     " may hold " + labels_text(all));
    }
}

// Whether a query must list the name: "nothing unfinished is listed", so a write hides its name
// until it ends (the plug-in's markers), and one that sends nothing hides nothing.
bool Model::must_list(const Name &name) const {
    const auto &ws = writers_of(name);
    return !may_find_nothing(allowed_.at(name)) &&
           std::none_of(ws.begin(), ws.end(), [](const Outcome *w) { return marks(*w) || is_delete(w->op.kind); });
}

// "a query that finds only marked objects answers that a write of them is under way, reason
// 1012": some name of its kind may be marked, and none must be listed.
bool Model::may_find_only_marked(bool logs) const {
    const std::vector<Name> all = names();
    return std::any_of(all.begin(), all.end(), [&](const Name &n) { return n.log == logs && has_hidden(during(n)); }) &&
           std::none_of(all.begin(), all.end(), [&](const Name &n) { return n.log == logs && must_list(n); });
}

void Model::check_query(const Outcome &o) {
    const bool logs = o.op.kind == OpKind::query_logs;
    if (o.status != 0 && o.cause != Cause::nothing_found) {
        // As a read's failure: the appliance went away, the client's connections were cut, or
        // the pool is full.
        const bool only_marked = o.cause == Cause::writing && may_find_only_marked(logs);
        if (!only_marked && !o.overlapped && !o.dropped && !(pool_may_fill_ && o.cause == Cause::pool_full))
            fail("a query failed", outcome_text(o) + "\n" + output_tail(o));
        return;
    }
    for (const std::string &line : o.strange) fail("a query lists a name never written", outcome_text(o) + ": " + line);
    for (const Name &name : names()) {
        if (name.log != logs) continue;
        const std::set<Copy> all = readable(name, during(name));
        const bool possible = std::any_of(all.begin(), all.end(), found);
        const bool required = must_list(name);
        const auto listed = o.listed.find(name.number);
        if (listed != o.listed.end() && !possible) {
            fail("a query lists a name that holds nothing", outcome_text(o) + ": " + name.text());
        } else if (listed != o.listed.end() && !logs && std::none_of(all.begin(), all.end(), [&](const Copy &c) {
                       return may_count(c, static_cast<size_t>(listed->second));
                   })) {
            fail("a query lists an image with pieces no copy has", outcome_text(o) + ": " + name.text() + " with " +
                                                                       std::to_string(listed->second) +
                                                                       " pieces; it may hold " + labels_text(all));
        }
        if (listed == o.listed.end() && required)
            fail("a query misses a stored name", outcome_text(o) + ": " + name.text() + " holds " +
                                                     labels_text(allowed_.at(name)));
    }
}

void Model::check_write(const Outcome &o) {
    const Name name = written_names(o.op, logs_).front();
    const bool plain = std::all_of(o.op.pieces.begin(), o.op.pieces.end(),
                                   [](const Piece &p) { return p.form == PieceForm::plain; });
    if (o.status == 0 && storable(o) < o.piece_labels.size()) fail("a backup of a missing file succeeded", outcome_text(o));
    if (o.status == 0 && told_undone(o))
        fail("a write the appliance undid returned success", outcome_text(o) + "\n" + output_tail(o));
    if (o.status == 0 || !plain) return;
    // "A pool that runs out of space fails the backup that does not fit, and says so".
    const bool full = pool_may_fill_ && o.cause == Cause::pool_full;
    const bool busy = o.cause == Cause::busy && may_be_kept_out(name);
    // "A backup or archive being stored is not waited for [at a stop]: its transfer ends at once
    // and its client fails"; a client whose connections were cut may fail (cut_off_writer_may_fail).
    if (full || busy || o.overlapped || cut_off_writer_may_fail(o)) return;
    const auto &ws = writers_of(name);
    if (others_beside(o, name) == 0) {
        fail("a backup failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
    } else if (name.log && std::all_of(ws.begin(), ws.end(), [](const Outcome *w) { return w->op.kind == OpKind::archive_log; })) {
        // Two archives of one log at once: each "writes its marker before it opens the file, and
        // the open is refused as busy while another client's marker of the file stands, so one
        // keeps the other out, or each the other and both fail".
        fail("a backup failed with the appliance up", outcome_text(o) + " beside another archive of its log\n" +
                                                          output_tail(o));
    }
    // An image backup beside another writer of its image may fail for its count: "a backup that
    // then finds its image short of its pieces fails and removes it".
}

void Model::check_image_delete(const Outcome &o) {
    const Name name = written_names(o.op, logs_).front();
    // A delete fails as a read does when the appliance went away, its connections were cut or the
    // pool is full; beside another writer of its image; and it finds nothing where the name may
    // hold nothing.
    if (o.status != 0 && !o.overlapped && !cut_off_writer_may_fail(o) && !delete_beside_a_write_may_fail(o, writers_of(name)) &&
        !may_find_nothing(allowed_.at(name)) && !(pool_may_fill_ && o.cause == Cause::pool_full))
        fail("a delete failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
}

void Model::check_log_delete(const Outcome &o) {
    if (o.overlapped) return;
    bool alone = true, stored = false;
    std::string left;
    for (const Name &name : written_names(o.op, logs_)) {
        const bool only = others_beside(o, name) == 0;
        const bool there = !may_find_nothing(allowed_.at(name));
        alone = alone && only;
        stored = stored || there;
        if (only && there && o.deleted.count(name.number) == 0) left += " " + name.text();
    }
    if (o.status == 0 && !left.empty())
        fail("a log delete that returned left a stored log of its range",
             outcome_text(o) + ": it did not delete" + left + "\n" + output_tail(o));
    else if (o.status != 0 && alone && stored && !cut_off_writer_may_fail(o) && !(pool_may_fill_ && o.cause == Cause::pool_full))
        fail("a delete failed with the appliance up", outcome_text(o) + "\n" + output_tail(o));
}

// The reads: an answer that no writer of its name ran beside and no event cut tells what the
// name holds; several such answers in one step must agree (the README's "until a later write of
// the image replaces them"). A retrieve of a marked log tells what the marker hides; an image
// marked tells nothing.
void Model::narrow(const std::vector<Outcome> &outcomes) {
    std::map<Name, std::set<Copy>> told;
    // A name a marker may hide may also have been finished already (before the runner tells the
    // model so): an answer that fits a copy the marker stands for says it was. The finish may come
    // between two answers of one step, so an answer that finds nothing, which the marker allows,
    // tells nothing of such a name. `keep` gives what a copy leaves of it: itself, the copies of
    // it that fit the answer (a copy of two writers becomes the one a restore returned), or none.
    using Keep = std::function<std::optional<Copy>(const Copy &)>;
    const auto tell = [&](const Name &name, const Keep &keep) {
        auto it = told.find(name);
        if (it == told.end()) {
            std::set<Copy> copies = allowed_.at(name);
            if (has_hidden(copies)) copies.insert(unhidden(name).begin(), unhidden(name).end());
            it = told.emplace(name, std::move(copies)).first;
        }
        std::set<Copy> kept;
        for (const Copy &c : it->second)
            if (const std::optional<Copy> k = keep(c)) kept.insert(*k);
        it->second = std::move(kept);
    };
    const Keep nothing_found = [](const Copy &c) { return found(c) ? std::nullopt : std::optional<Copy>(c); };
    const Keep listed_log = [](const Copy &c) { return found(c) ? std::optional<Copy>(c) : std::nullopt; };
    for (const Outcome &o : outcomes) {
        if (o.killed || o.overlapped || o.timed_out || (o.status != 0 && o.cause != Cause::nothing_found)) continue;
        if (is_read(o.op.kind)) {
            const Name name = written_names(o.op, logs_).front();
            if (!writers_of(name).empty() || (name.log && has_hidden(allowed_.at(name)))) continue;
            if (o.status == 0)
                tell(name, [&](const Copy &c) { return stands_for(c, o.got) ? std::optional<Copy>(o.got) : std::nullopt; });
            else if (!has_hidden(allowed_.at(name)))
                tell(name, nothing_found);
        } else if (is_query(o.op.kind)) {
            for (const Name &name : names()) {
                if (name.log != (o.op.kind == OpKind::query_logs) || !writers_of(name).empty()) continue;
                const auto listed = o.listed.find(name.number);
                if (listed == o.listed.end()) {
                    if (!has_hidden(allowed_.at(name))) tell(name, nothing_found);
                } else if (name.log) {
                    tell(name, listed_log);
                } else {
                    const size_t pieces = static_cast<size_t>(listed->second);
                    tell(name, [pieces](const Copy &c) {
                        return may_count(c, pieces) ? std::optional<Copy>(with_count(c, pieces)) : std::nullopt;
                    });
                }
            }
        }
    }
    for (auto &[name, copies] : told) {
        if (copies.empty()) {
            if (failures_.empty())
                fail("answers of a name with nothing written disagree",
                     name.text() + " may hold " + labels_text(allowed_.at(name)) +
                         ", and the step's reads and queries agree with none of them");
            continue;
        }
        // "What the appliance serves after a start is on disk (the start syncs the share and its
        // maps), so a power cut later keeps what readers found of a name nothing wrote since; but
        // a write whose answer was lost ... may be served the moment before it is durable".
        if (written_since_start_.count(name) == 0) unread_[name] = copies;
        allowed_[name] = std::move(copies);
    }
}

// The writes: a name holds what the last write to it left, in an order nobody saw.
void Model::apply_writes() {
    for (const auto &[name, ws] : writers_) {
        std::set<Copy> hides;
        bool changed = false, marks_it = false;
        std::set<Copy> now = after_writes(allowed_.at(name), name, ws, hides, changed, marks_it);
        if (!changed) continue;
        std::set<Copy> unread = after_writes(unread_.at(name), name, ws, hides, changed, marks_it);
        allowed_[name] = std::move(now);
        unread_[name] = std::move(unread);
        written_since_start_.insert(name);
        if (!hides.empty()) unhidden_[name] = std::move(hides);
        if (marks_it) marked_.insert(name);
    }
}

std::set<Copy> Model::after_writes(const std::set<Copy> &before, const Name &name, const std::vector<const Outcome *> &ws,
                                   std::set<Copy> &hides, bool &changed, bool &marks_it) const {
    std::vector<const Outcome *> done, lost;
    for (const Outcome *w : ws) {
        if (returned(*w, name)) done.push_back(w);
        else if (answer_lost(*w) || delete_beside_a_write_may_have_begun(*w, ws, pool_may_fill_))
            lost.push_back(w);
    }
    changed = !done.empty() || !lost.empty();
    if (!changed) return before;
    const std::set<Copy> old = settled(before, unhidden(name));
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
        for (const Copy &copy : lost_answer_states(*w, old, pool_may_fill_)) states.insert(copy);
    if (!name.log && two_image_writers(ws))
        for (const Copy &copy : left_by_writers(ws, old, !lost.empty())) states.insert(copy);
    // A writer that may have ended with its marker standing: its client died, its failed delete
    // beside another writer, or its failed removal of its image, left the name marked until the
    // appliance finishes it (a cut-off writer's own abort took its marker).
    marks_it = std::any_of(lost.begin(), lost.end(), [&](const Outcome *w) {
        return (w->killed && marks(*w)) || delete_beside_a_write_may_have_begun(*w, ws, pool_may_fill_) ||
               removal_failed(*w);
    });
    if (marks_it) {
        for (const Copy &copy : states)
            if (copy != kHidden) hides.insert(copy);
        if (has_hidden(states)) hides.insert(unhidden(name).begin(), unhidden(name).end());
        states.insert(kHidden);
    }
    return states;
}

}  // namespace db2vtool::test::workload
