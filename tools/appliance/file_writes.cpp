// tools/appliance/file_writes.cpp: the records of the files being written, and their events.
#include "tools/appliance/file_writes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "inc/db2/db2_marker.h"

namespace appliance {

namespace {

// Whether `client` at work holds one of the record's handles open for writing.
bool holds_open(const FileWrites::Record &record, const Client &client) {
    // A writer that is gone doesn't count even while its handle is still listed, and an empty
    // `client` matches nothing, since `is` needs a number on both sides.
    return std::any_of(record.writers.begin(), record.writers.end(),
                       [&](const auto &writer) { return writer.second.at_work() && writer.second.is(client); });
}

// The state a rewrite by `rewriter` leaves the record in.
FileWrites::State rewrite_state(const FileWrites::Record &record, const FileWrites::Party &rewriter) {
    // Tested first, so that a rewriter that names no client, or one gone, ends here; past this
    // line `rewriter.client` holds a number.
    if (!rewriter.at_work()) return FileWrites::State::orphaned;
    return holds_open(record, rewriter.client) ? FileWrites::State::cut : FileWrites::State::closed;
}

// The state of a record without a rewrite.
FileWrites::State settled_state(const FileWrites::Record &record) {
    return record.markers.empty() ? FileWrites::State::written : FileWrites::State::marked;
}

}  // namespace

std::string FileWrites::marked_file(const std::string &host_path) {
    // Without a slash, `slash + 1` wraps from npos to 0: the whole path is then taken as the name
    // and the directory part is empty.
    const size_t slash = host_path.rfind('/');
    const std::string_view object = db2::object_name_of(std::string_view(host_path).substr(slash + 1));
    return object.empty() ? std::string() : host_path.substr(0, slash + 1) + std::string(object);
}

const char *FileWrites::state_name(State state) {
    switch (state) {
    case State::written: return "written";
    case State::marked: return "marked";
    case State::cut: return "cut";
    case State::closed: return "closed";
    case State::orphaned: return "orphaned";
    }
    return "?";
}

const FileWrites::Record *FileWrites::record(const std::string &file) const {
    const auto it = records_.find(file);
    // The map keeps its nodes in place, so the pointer holds while other records come and go, but
    // not once this record is erased, as `settle` may do.
    return it == records_.end() ? nullptr : &it->second;
}

FileWrites::Record *FileWrites::find(const std::string &file) {
    const auto it = records_.find(file);
    return it == records_.end() ? nullptr : &it->second;
}

bool FileWrites::busy(const std::string &file, const Client &client) const {
    return blocked(file, client, false);
}

bool FileWrites::busy_while_present(const std::string &file, const Client &client) const {
    return blocked(file, client, true);
}

bool FileWrites::blocked(const std::string &file, const Client &client, bool present_only) const {
    // An empty `client` equals no party, so a caller that names none is held up by every party at
    // work that the checks below reach. A party that names no client holds up nobody.
    const auto other_at_work = [&](const Party &party) {
        return party.at_work() && !party.is(client) && (!present_only || party.standing == Standing::present);
    };
    // A marker that names no piece of its image, made by a removal of some of its pieces (or an
    // abort beside them), says that what stays is no image: a piece written now would go with
    // the image when that writer's removal ends, or its finish if it died.
    const size_t slash = file.rfind('/');
    const std::string_view leaf = slash == std::string::npos ? std::string_view() : std::string_view(file).substr(slash + 1);
    if (!leaf.empty() && leaf != db2::kImageMarkerObject && !db2::is_marker_name(leaf)) {
        // Markers that name no piece are recorded under the image's directory plus the marker
        // object: a write of "/s/img/p" also looks up "/s/img/" followed by that name. A path
        // without a slash, a marker and the marker object itself skip this check.
        const Record *image = record(file.substr(0, slash + 1) + std::string(db2::kImageMarkerObject));
        if (image != nullptr && std::any_of(image->markers.begin(), image->markers.end(),
                                            [&](const auto &marker) { return other_at_work(marker.second); }))
            return true;
    }
    const Record *r = record(file);
    if (r == nullptr) return false;
    // A marked writer's rewrite lasts from its cut to its commit or abort, past its close: a write
    // between its close and its abort's removal of the name would be removed with it.
    if (r->rewriter && other_at_work(*r->rewriter)) return true;
    // A write begins with its marker: a marked writer at work that has not opened or cut the file
    // yet (or whose connection ended, and which may come back within its grace and go on) owns
    // it as much. Another write of the file now would be committed under that writer's marker,
    // which hides the name until that writer ends, though the other write has returned.
    if (std::any_of(r->markers.begin(), r->markers.end(), [&](const auto &marker) { return other_at_work(marker.second); }))
        return true;
    // What is left are the handles open for writing without a marker; they too keep another client
    // out until they close or their client is gone.
    return std::any_of(r->writers.begin(), r->writers.end(), [&](const auto &writer) { return other_at_work(writer.second); });
}

bool FileWrites::made_by(const std::string &file, const Client &client) const {
    const Record *r = record(file);
    // The test for a value matters because two empty optionals compare equal: without it, a caller
    // that names no client would pass for the maker of a file whose `made_by` was not set.
    return r != nullptr && client.has_value() && r->made_by == client;
}

bool FileWrites::marked(const std::string &file) const {
    const Record *r = record(file);
    return r != nullptr && !r->markers.empty();
}

FileWrites::MarkerUnlink FileWrites::marker_unlink(const std::string &marker, const Client &client) const {
    const std::string file = marked_file(marker);
    const Record *r = file.empty() ? nullptr : record(file);
    // The default iterator is a mere placeholder for a missing record; the next line tests `r`
    // first, so it is not compared with anything.
    const auto made = r == nullptr ? std::map<std::string, Party>::const_iterator() : r->markers.find(marker);
    if (r == nullptr || made == r->markers.end()) return MarkerUnlink::other;
    const Party &maker = made->second;
    const bool own_marker_on_file = std::any_of(r->markers.begin(), r->markers.end(), [&](const auto &other) {
        return other.second.at_work() && other.second.is(client);
    });
    // A maker away keeps its marker only for a rewrite of its own: without one it has nothing
    // left to commit or abort there (its handles closed with its connection).
    const bool kept = maker.at_work() && (maker.standing == Standing::present ||
                                          (r->rewriter && r->rewriter->is(maker.client)));
    if (kept && !maker.is(client) && own_marker_on_file) return MarkerUnlink::refused;
    // The last marker commits whoever made it and whether or not a rewrite exists, since no other
    // marker would be left to hide the name.
    if (r->markers.size() == 1) return MarkerUnlink::commit;
    // With several markers, the rewriter's own one commits. If clients 1 and 2 both have a marker
    // and 1 has the rewrite, 1 unlinking its own commits while 2's stays; 2 unlinking its own is
    // just forgotten, and the rewrite goes on.
    const bool own_rewrite = maker.at_work() && maker.is(client) && r->rewriter && r->rewriter->at_work() &&
                             r->rewriter->is(client);
    return own_rewrite ? MarkerUnlink::commit : MarkerUnlink::forget;
}

bool FileWrites::aborts(const std::string &file, const Client &client) const {
    const Record *r = record(file);
    return r != nullptr && !r->markers.empty() && r->rewriter && r->rewriter->at_work() && r->rewriter->is(client);
}

bool FileWrites::repeats_abort(const std::string &file, const Client &client) const {
    const Record *r = record(file);
    // A rewrite in the record means the file was cut since that abort, so an unlink now concerns
    // the new rewrite and is a matter for `aborts`.
    if (r == nullptr || !client.has_value() || r->aborted_by != client || r->rewriter) return false;
    return std::any_of(r->markers.begin(), r->markers.end(),
                       [&](const auto &marker) { return marker.second.at_work() && marker.second.is(client); });
}

bool FileWrites::has_writers(const std::string &file) const {
    const Record *r = record(file);
    return r != nullptr && !r->writers.empty();
}

namespace {

// Every party of a record, its rewriter too.
template <typename Record, typename Visit>
void each_party(Record &r, Visit visit) {
    // `Record` is deduced as const or not from the argument, so one walk serves both the questions
    // and `change_standing`, which writes to the parties. A client that has a handle, a marker and
    // the rewrite is visited once for each.
    for (auto &[handle, writer] : r.writers) visit(writer);
    for (auto &[marker, maker] : r.markers) visit(maker);
    if (r.rewriter) visit(*r.rewriter);
}

bool any_at_work(const FileWrites::Record &r) {
    bool at_work = false;
    each_party(r, [&](const FileWrites::Party &party) { at_work = at_work || party.at_work(); });
    return at_work;
}

}  // namespace

bool FileWrites::has_party(uint64_t client) const {
    // Standing is not looked at: a client that is gone still counts as a party for as long as a
    // record lists it.
    const Client named = client;
    for (const auto &[file, r] : records_) {
        bool found = false;
        each_party(r, [&](const Party &party) { found = found || party.is(named); });
        if (found) return true;
    }
    return false;
}

std::vector<std::string> FileWrites::gone_markers() const {
    std::vector<std::string> markers;
    for (const auto &[file, r] : records_)
        for (const auto &[marker, maker] : r.markers)
            if (maker.client.has_value() && maker.standing == Standing::gone) markers.push_back(marker);
    return markers;
}

bool FileWrites::at_work_on(const std::string &file) const {
    const Record *r = record(file);
    return r != nullptr && any_at_work(*r);
}

bool FileWrites::at_work_in(const std::string &directory) const {
    // The trailing slash keeps "/s/ab/f" out of "/s/a". Keys are sorted, so those with the prefix
    // stand together from `lower_bound` on; of them "/s/a/f" counts, while "/s/a/b/f" has a
    // further slash and is skipped.
    const std::string prefix = directory + "/";
    for (auto it = records_.lower_bound(prefix); it != records_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;   // deeper down
        if (any_at_work(it->second)) return true;
    }
    return false;
}

std::optional<FileWrites::Party> FileWrites::maker_of(const std::string &marker) const {
    const std::string file = marked_file(marker);
    const Record *r = file.empty() ? nullptr : record(file);
    if (r == nullptr) return std::nullopt;
    const auto made = r->markers.find(marker);
    if (made == r->markers.end()) return std::nullopt;
    // A copy, with the maker's standing as it is now; later changes of standing don't reach it.
    return made->second;
}

void FileWrites::opened(const std::string &file, uint64_t handle, const Client &client, bool made) {
    // Creates the record when there is none, in its default state `written`, which suits a file
    // with a handle and no marker.
    Record &r = records_[file];
    r.writers[handle] = Party{client};
    if (made) r.made_by = client;
    // `closed` implies a rewriter, which `disagreement` enforces, so it is read without a test.
    // The new handle is already listed, and leaving the state at `closed` would make `settle` end
    // the process.
    if (r.state == State::closed && r.rewriter->is(client)) r.state = State::cut;
    settle(file, "a write open");
}

void FileWrites::marker_made(const std::string &marker, const Client &client) {
    const std::string file = marked_file(marker);
    if (file.empty()) return;
    const bool recorded = records_.count(file) != 0;
    Record &r = records_[file];
    r.markers[marker] = Party{client};
    // A marker made during a rewrite leaves `cut`, `closed` or `orphaned` as it is: the rewrite
    // belongs to its rewriter, whoever adds a marker.
    if (!recorded || r.state == State::written) r.state = State::marked;
    settle(file, "a marker's creation");
}

void FileWrites::cut(const std::string &file, const Client &client) {
    Record *r = find(file);
    // Without a marker, a cut is a plain truncation and starts no rewrite.
    if (r == nullptr || r->markers.empty()) return;
    // Replaces any earlier rewriter, and must come before the state, which is derived from it.
    // `aborted_by` is cleared as well, or this rewrite's abort could later be taken for a repeat
    // of the last one.
    r->rewriter = Party{client};
    r->aborted_by.reset();
    r->state = rewrite_state(*r, *r->rewriter);
    settle(file, "the cut");
}

void FileWrites::closed(const std::string &file, uint64_t handle) {
    Record *r = find(file);
    // A handle that isn't listed, such as one closed before or one whose record has gone, changes
    // nothing.
    if (r == nullptr || r->writers.erase(handle) == 0) return;
    // A rewriter with two handles stays in `cut` after the first close and goes to `closed` after
    // the second.
    if (r->state == State::cut && !holds_open(*r, r->rewriter->client)) r->state = State::closed;
    settle(file, "a close");
}

void FileWrites::marker_unlinked(const std::string &marker, const Client &client) {
    // Must be asked before the marker is erased, because the answer depends on the number of
    // markers and on who made this one.
    const MarkerUnlink what = marker_unlink(marker, client);
    if (what == MarkerUnlink::other || what == MarkerUnlink::refused) return;
    const std::string file = marked_file(marker);
    // `at` can't throw here: a commit or a forgotten marker was found in this very record.
    Record &r = records_.at(file);
    r.markers.erase(marker);
    // The memory of an abort lasts while its client still has a marker on the file; after that, an
    // unlink of the name by it can't be a repeat.
    if (r.aborted_by && std::none_of(r.markers.begin(), r.markers.end(),
                                     [&](const auto &other) { return other.second.is(r.aborted_by); }))
        r.aborted_by.reset();
    // A forgotten marker leaves the rewrite and the state alone. That holds together because it is
    // the answer only when there were at least two markers, so one still names the file.
    if (what == MarkerUnlink::commit) {
        r.rewriter.reset();
        r.state = settled_state(r);
    }
    settle(file, what == MarkerUnlink::commit ? "a marker's unlink, a commit" : "a marker's unlink");
}

void FileWrites::name_unlinked(const std::string &file, bool abort, const Client &client) {
    Record *r = find(file);
    // With no rewrite, removing the name changes nothing here: handles and markers stay until
    // their own events.
    if (r == nullptr || !r->rewriter) return;
    r->rewriter.reset();
    r->aborted_by = abort ? client : Client{};
    r->state = settled_state(*r);
    settle(file, "the name's unlink");
}

void FileWrites::away(uint64_t client) { change_standing(client, Standing::away, "a writer's going away"); }

void FileWrites::back(uint64_t client) { change_standing(client, Standing::present, "a writer's coming back"); }

void FileWrites::gone(uint64_t client) { change_standing(client, Standing::gone, "a writer's going"); }

void FileWrites::change_standing(uint64_t client, Standing standing, const char *event) {
    const Client named = client;
    // A change of standing takes no handle, marker or rewriter out, so a record can't become empty
    // here, and just the agreement check of `settle` is repeated. Nothing is erased during the
    // walk.
    for (auto &[file, r] : records_) {
        bool touched = false;
        each_party(r, [&](Party &party) {
            // A writer gone stays gone: only its own records could bring it back, and it has none.
            if (!party.is(named) || party.standing == Standing::gone) return;
            party.standing = standing;
            touched = true;
        });
        if (!touched) continue;
        // Going away keeps `cut` or `closed`, as a party away is still at work; once the rewriter
        // is gone, the rewrite is orphaned.
        if (r.rewriter && !r.rewriter->at_work()) r.state = State::orphaned;
        const std::string problem = disagreement(r);
        if (!problem.empty()) {
            std::fprintf(stderr, "file writes: after %s, the record of %s %s\n", event, file.c_str(), problem.c_str());
            std::abort();
        }
    }
}

void FileWrites::finished(const std::string &file) {
    const auto it = records_.find(file);
    if (it == records_.end()) return;
    // The caller must make sure that nobody is at work on the file. Handles of parties gone or
    // unnamed go with the record, and their later close finds nothing and does nothing.
    if (any_at_work(it->second)) {
        std::fprintf(stderr, "file writes: %s was finished while a party of it is at work\n", file.c_str());
        std::abort();
    }
    records_.erase(it);
}

void FileWrites::started() const {
    if (records_.empty()) return;
    std::fprintf(stderr, "file writes: a start found %zu records of a run\n", records_.size());
    std::abort();
}

void FileWrites::settle(const std::string &file, const char *event) {
    const auto it = records_.find(file);
    if (it == records_.end()) return;
    // Tested before the agreement, which would report an empty record as a fault. `aborted_by` and
    // `made_by` don't keep a record alive. Since the record may go here, the events call this last
    // and don't touch their pointer or reference afterwards.
    if (it->second.writers.empty() && it->second.markers.empty() && !it->second.rewriter) {
        records_.erase(it);
        return;
    }
    const std::string problem = disagreement(it->second);
    if (problem.empty()) return;
    std::fprintf(stderr, "file writes: after %s, the record of %s %s\n", event, file.c_str(), problem.c_str());
    std::abort();
}

std::string FileWrites::disagreement(const Record &r) {
    const auto parties_agree = [](const Party &party) {
        // `change_standing` matches named parties alone, so one without a client must still have
        // the standing it was created with.
        return party.client.has_value() || party.standing == Standing::present;
    };
    for (const auto &[handle, writer] : r.writers)
        if (!parties_agree(writer)) return "has a writer that names no client and yet is not present";
    for (const auto &[marker, maker] : r.markers)
        if (!parties_agree(maker)) return "has a marker whose maker names no client and yet is not present";
    if (r.rewriter && !parties_agree(*r.rewriter)) return "has a rewriter that names no client and yet is not present";
    if (r.writers.empty() && r.markers.empty()) return "holds neither a writer handle nor a marker";
    const std::string in = std::string("is ") + state_name(r.state) + " but ";
    switch (r.state) {
    case State::written:
        if (!r.markers.empty()) return in + "a marker names it";
        if (r.rewriter) return in + "has a rewriter";
        return {};
    case State::marked:
        if (r.markers.empty()) return in + "no marker names it";
        if (r.rewriter) return in + "has a rewriter";
        return {};
    case State::cut:
    case State::closed:
    case State::orphaned: {
        if (r.markers.empty()) return in + "no marker names it";
        if (!r.rewriter) return in + "has no rewriter";
        // The state is worked out afresh and compared: if client 7 has the rewrite in state `cut`
        // but no handle listed, `closed` is expected and the record is reported.
        const State expected = rewrite_state(r, *r.rewriter);
        if (expected != r.state) return in + "its rewriter's standing makes it " + state_name(expected);
        return {};
    }
    }
    // Reached only by a value outside the enumeration, as each named state returns above.
    return "has no known state";
}

}  // namespace appliance
