// tools/appliance/reference_ledger.cpp: the maps' directory, released maps, priors, and the
// start's recovery and settling of references.
#include "tools/appliance/reference_ledger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string_view>

#include <dirent.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include "inc/common/mi_error.h"
#include "inc/db2/db2_marker.h"
#include "tools/appliance/share_tree.h"
#include "tools/appliance/state_names.h"

namespace appliance {

namespace {

std::string ledger_run_name() {
    std::random_device device;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", device());
    return text;
}

// Makes a directory that the state needs; its name is durable before anything goes in it.
void ledger_make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) == 0) ShareTree::sync_parent(path);
}

// Removes the maps in `directory` whose rewrite a crash cut before it took the map's name (the
// map itself still holds what it held); whether any went.
bool remove_cut_rewrites(const std::string &directory) {
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) return false;
    bool removed = false;
    while (const struct dirent *entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (is_temporary_name(name)) removed = ::unlink((directory + "/" + name).c_str()) == 0 || removed;
    }
    return removed;
}


// A directory entry's name holds this many bytes at most.
constexpr size_t kEntryNameBytes = 255;
// A map's name without its suffix: what leaves room for the longest suffix and a temporary
// name's (".prior" + ".tmp").
constexpr size_t kMapNameBytes = kEntryNameBytes - kPriorSuffix.size() - kTemporarySuffix.size();
// Marks a fitted name: no escape of a path writes it ('%' is always escaped as "%25").
constexpr std::string_view kFittedMark = "%H";
// Hexadecimal digits of the SHA-256 of the whole name that a fitted name ends in.
constexpr size_t kFittedHashDigits = 32;

// `name` when it has at most `room` bytes; else its first bytes, kFittedMark and the hash of the
// whole name, `room` bytes in all: two names with a long common start still differ. A map's
// own file line then names its file. Names that fit were always written as they are, so a
// map written by an earlier run keeps its name.
std::string ledger_fitting_name(const std::string &name, size_t room) {
    if (name.size() <= room) return name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hash;
    for (unsigned int i = 0; i < length && hash.size() < kFittedHashDigits; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hash += two;
    }
    size_t keep = room - kFittedMark.size() - hash.size();
    // An escape ("%2F") is kept whole or not at all.
    if (keep >= 1 && name[keep - 1] == '%') keep -= 1;
    else if (keep >= 2 && name[keep - 2] == '%') keep -= 2;
    return name.substr(0, keep) + std::string(kFittedMark) + hash;
}

bool ledger_is_fitted_name(std::string_view name) { return name.find(kFittedMark) != std::string_view::npos; }

}  // namespace

bool prior_keeps_a_copy(const FileMap &prior) { return !prior.held.empty() || !prior.extents.empty() || prior.copy; }

ReferenceLedger::ReferenceLedger(std::string share_root, std::string state_dir)
    : share_root_(std::move(share_root)),
      maps_dir_(std::move(state_dir) + "/" + kMapsDirectoryName),
      released_dir_(maps_dir_ + "/" + kReleasedDirectoryName),
      run_(ledger_run_name()) {
    ledger_make_directory(maps_dir_);
    ledger_make_directory(released_dir_);
}

std::string ReferenceLedger::share_path_of(const std::string &host_path) const {
    return host_path.compare(0, share_root_.size(), share_root_) == 0 ? host_path.substr(share_root_.size())
                                                                       : host_path;
}

// The share path with '%' and '/' escaped, so every map sits in one flat directory; a path too
// long for that gives a name of its own that fits (ledger_fitting_name).
std::string ReferenceLedger::map_path(const std::string &host_path) const {
    std::string name;
    for (char c : share_path_of(host_path)) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return maps_dir_ + "/" + ledger_fitting_name(name, kMapNameBytes) + std::string(kMapSuffix);
}

std::string ReferenceLedger::prior_path(const std::string &host_path) const {
    std::string path = map_path(host_path);
    path.replace(path.size() - kMapSuffix.size(), kMapSuffix.size(), kPriorSuffix);
    return path;
}

std::string ReferenceLedger::host_path_of_map(const std::string &map_file, const std::string &map_name) const {
    if (ledger_is_fitted_name(map_name)) {
        // No path can be read back from such a name: the map's own file line names its file.
        FileMap map;
        std::string problem;
        if (map_file_read(map_file, map, problem) != MapRead::Read || map.file.empty()) return {};
        return share_root_ + map.file;
    }
    std::string relative;
    const size_t end = map_name.size() - (map_name.ends_with(kMapSuffix)     ? kMapSuffix.size()
                                          : map_name.ends_with(kPriorSuffix) ? kPriorSuffix.size()
                                                                               : 0);
    for (size_t i = 0; i < end; ++i) {
        if (map_name.compare(i, 3, "%25") == 0) {
            relative += '%';
            i += 2;
        } else if (map_name.compare(i, 3, "%2F") == 0) {
            relative += '/';
            i += 2;
        } else {
            relative += map_name[i];
        }
    }
    return share_root_ + relative;
}

std::string ReferenceLedger::file_of_map(const std::string &map_file) const {
    std::string name = map_file.substr(map_file.rfind('/') + 1);
    if (map_file.compare(0, released_dir_.size() + 1, released_dir_ + "/") == 0)
        name.erase(0, name.find(kReleasedNameSeparator) + 1);
    return share_path_of(host_path_of_map(map_file, name));
}

bool ReferenceLedger::load(const std::string &host_path, FileMap &map) const {
    std::string problem;
    const MapRead state = read(host_path, map, problem);
    return state == MapRead::Read || state == MapRead::Missing;
}


MapRead ReferenceLedger::read(const std::string &host_path, FileMap &map, std::string &problem) const {
    return map_file_read(map_path(host_path), map, problem, share_path_of(host_path));
}

MapRead ReferenceLedger::read_prior(const std::string &host_path, FileMap &prior) const {
    std::string problem;
    return map_file_read(prior_path(host_path), prior, problem, share_path_of(host_path));
}

int32_t ReferenceLedger::save(const std::string &host_path, const FileMap &map) const {
    // A file removed while a writer still works on it gets no map again: a map without its file
    // holds references that nothing lists and every start counts as held. The writer's call
    // fails instead (a removal and the calls that save maps never run at once: the file store
    // holds its lock over both).
    struct stat st {};
    if (::lstat(host_path.c_str(), &st) != 0) return ShareTree::status_of_errno(errno);
    FileMap named = map;
    named.file = share_path_of(host_path);
    if (int32_t status = write_map(map_path(host_path), named)) return status;
    // The share's file shows the length of what it holds.
    const uint64_t end = map.end();
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ShareTree::status_of_errno(errno);
    int failed = 0;
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < end)
        failed = ::ftruncate(fd, static_cast<off_t>(end)) != 0 || ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return failed != 0 ? ShareTree::status_of_errno(failed) : 0;
}

int32_t ReferenceLedger::write_map(const std::string &map_file, const FileMap &map) const {
    return map_file_write(map_file, map, map.file.empty() ? file_of_map(map_file) : map.file);
}

int32_t ReferenceLedger::keep_prior(const std::string &host_path, const FileMap &map, bool &kept) const {
    kept = false;
    FileMap prior;
    const MapRead state = read_prior(host_path, prior);
    // A prior there already is the last committed copy: the stream it has now was never committed.
    if (state == MapRead::Read) return 0;
    if (state != MapRead::Missing) return MI_STS_EINTERNAL;
    prior.held = map.held;
    prior.extents = map.extents;
    // A file with a map held a committed copy (a commit leaves one, even for a file of no
    // bytes); a new file has none yet.
    FileMap current;
    std::string problem;
    prior.copy = read(host_path, current, problem) != MapRead::Missing;
    prior.file = share_path_of(host_path);
    if (int32_t status = write_map(prior_path(host_path), prior)) return status;
    kept = true;
    return 0;
}

void ReferenceLedger::forget_prior(const std::string &host_path) const {
    if (::unlink(prior_path(host_path).c_str()) == 0) ShareTree::sync_directory(maps_dir_);
}

int32_t ReferenceLedger::drop_prior(const std::string &host_path, std::string &released, MapCounts &known) {
    const std::string path = prior_path(host_path);
    FileMap prior;
    std::string problem;
    const MapRead state = map_file_read(path, prior, problem);
    if (state == MapRead::Missing) return 0;
    if (state != MapRead::Read) return MI_STS_EINTERNAL;
    // Its holds are doubts before the prior goes: a crash in between leaves them twice, which the
    // settling reads as doubts more, never as references more.
    if (!prior.held.empty()) {
        if (int32_t status = release_doubts(host_path, prior.held, released)) {
            released.clear();
            // On a disk without a block left the prior itself becomes a released map, as a
            // removal's map does: a rename needs no new block. A prior left behind would be taken
            // for the last committed copy by the next rewrite, whose abort would then put an
            // older copy back.
            if (status == ENOSPC) return drop_prior_by_rename(host_path, released, known);
            return status;
        }
        known = prior.held;
    }
    if (::unlink(path.c_str()) != 0) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_directory(maps_dir_);
}

int32_t ReferenceLedger::drop_prior_by_rename(const std::string &host_path, std::string &released, MapCounts &known) {
    known.clear();
    released = released_name(host_path);
    if (::rename(prior_path(host_path).c_str(), released.c_str()) != 0) {
        const int error = errno;
        released.clear();
        return ShareTree::status_of_errno(error);
    }
    if (int32_t status = ShareTree::sync_directory(released_dir_)) return status;
    return ShareTree::sync_directory(maps_dir_);
}

int32_t ReferenceLedger::restore_prior(const std::string &host_path, const FileMap &prior, std::string &released,
                                       MapCounts &known) {
    // The holds of the stream that was being written are doubts (a damaged map's are not known);
    // its sure holds the store counts.
    FileMap written;
    std::string problem;
    MapCounts doubts;
    released.clear();
    known.clear();
    const bool readable = read(host_path, written, problem) == MapRead::Read;
    if (readable) {
        for (const MapCounts *lines : {&written.held, &written.unsure, &written.replaced}) map_counts_add(doubts, *lines);
    }
    // On a disk without a block left, its reserve gone (a store write beside the draw took what it
    // gave back), the copy goes back all the same, by renames alone. The doubts released here are
    // nobody's yet: they go again before that.
    const auto without_room = [&](int32_t status) {
        if (status != ENOSPC) return status;
        if (!released.empty()) ::unlink(released.c_str());
        released.clear();
        known.clear();
        return restore_prior_by_renames(host_path, readable && !doubts.empty(), released);
    };
    if (!doubts.empty()) {
        if (int32_t status = release_doubts(host_path, doubts, released)) {
            released.clear();
            return without_room(status);
        }
        known = written.held;
    }
    FileMap map;
    map.held = prior.held;
    map.extents = prior.extents;
    if (int32_t status = save(host_path, map)) return without_room(status);
    return show_restored_copy(host_path, map.end());
}

int32_t ReferenceLedger::restore_prior_by_renames(const std::string &host_path, bool holds, std::string &released) {
    const std::string map = map_path(host_path);
    // The stream's map becomes a released map as it stands, as a removal's does: its holds become
    // doubts before any reference goes back. A cut before the prior takes the map's name leaves a
    // released map that its file still has, which the next start takes back.
    if (holds) {
        released = released_name(host_path);
        if (::link(map.c_str(), released.c_str()) != 0) {
            const int error = errno;
            released.clear();
            return ShareTree::status_of_errno(error);
        }
        if (int32_t status = ShareTree::sync_directory(released_dir_)) {
            ::unlink(released.c_str());
            released.clear();
            return status;
        }
    }
    FileMap restored;
    int error = read_prior(host_path, restored) == MapRead::Read ? 0 : EIO;
    if (error == 0 && ::rename(prior_path(host_path).c_str(), map.c_str()) != 0) error = errno;
    if (error != 0) {
        if (!released.empty()) ::unlink(released.c_str());
        released.clear();
        return ShareTree::status_of_errno(error);
    }
    if (int32_t status = ShareTree::sync_directory(maps_dir_)) return status;
    return show_restored_copy(host_path, restored.end());
}

int32_t ReferenceLedger::show_restored_copy(const std::string &host_path, uint64_t length) const {
    // The share's file shows the copy's length again.
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ShareTree::status_of_errno(errno);
    const int failed = ::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (failed != 0) return ShareTree::status_of_errno(failed);
    if (::unlink(prior_path(host_path).c_str()) != 0 && errno != ENOENT) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_directory(maps_dir_);
}

std::string ReferenceLedger::released_name(const std::string &host_path) {
    const std::string first = run_ + "-" + std::to_string(++released_count_) + kReleasedNameSeparator;
    return released_dir_ + "/" + first +
           ledger_fitting_name(map_path(host_path).substr(maps_dir_.size() + 1),
                               kEntryNameBytes - first.size() - kTemporarySuffix.size());
}

int32_t ReferenceLedger::release_doubts(const std::string &host_path, const MapCounts &doubts, std::string &released) {
    released = released_name(host_path);
    FileMap map;
    map.unsure = doubts;
    map.file = share_path_of(host_path);
    return write_map(released, map);
}

int32_t ReferenceLedger::remove_name(const std::string &host_path, std::string &released) {
    const std::string map = map_path(host_path);
    released = released_name(host_path);
    if (::link(map.c_str(), released.c_str()) == 0) {
        if (int32_t status = ShareTree::sync_directory(released_dir_)) {
            ::unlink(released.c_str());
            return status;
        }
    } else if (errno == ENOENT) {
        released.clear();   // nothing held, nothing mapped
    } else {
        return ShareTree::status_of_errno(errno);
    }
    // A copy the file kept while it was written again: its holds are doubts for the next start
    // (the stream written may hold the same references, when a cut truncation left both).
    const std::string prior_file = prior_path(host_path);
    FileMap prior;
    std::string problem;
    if (map_file_read(prior_file, prior, problem) == MapRead::Read && !prior.held.empty()) {
        std::string doubts;
        if (int32_t status = release_doubts(host_path, prior.held, doubts)) {
            if (!released.empty()) ::unlink(released.c_str());
            released.clear();
            return status;
        }
    }
    if (::unlink(host_path.c_str()) != 0) {
        const int error = errno;
        if (!released.empty()) ::unlink(released.c_str());
        released.clear();
        return ShareTree::status_of_errno(error);
    }
    // Whatever of these a crash undoes, the next start tells from what it finds: the file
    // and its map beside the released map (nothing was removed), or the released map and
    // perhaps its first name without the file.
    if (int32_t status = ShareTree::sync_parent(host_path)) return status;
    bool gone = !released.empty() && ::unlink(map.c_str()) == 0;
    gone = ::unlink(prior_file.c_str()) == 0 || gone;
    if (gone) ShareTree::sync_directory(maps_dir_);
    return 0;
}

int32_t ReferenceLedger::begin_release(const std::string &released, MapCounts known, Release &release) const {
    FileMap map;
    std::string problem;
    if (const MapRead state = map_file_read(released, map, problem); state != MapRead::Read && state != MapRead::Missing)
        return MI_STS_EINTERNAL;
    // Every hold becomes a doubt before its reference goes: a crash then leaves it to the next
    // start, which gives it back only while the store still counts it.
    if (!map.held.empty() || !map.replaced.empty()) {
        for (MapCounts *holds : {&map.held, &map.replaced}) {
            map_counts_add(known, *holds);
            map_counts_add(map.unsure, *holds);
            holds->clear();
        }
        if (int32_t status = write_map(released, map)) return status;
    }
    release = Release{released, std::move(known), {}};
    return 0;
}

int32_t ReferenceLedger::give_back(Release &release, const GiveBack &give_back,
                                   const std::function<bool(const std::string &tag)> &may) const {
    for (auto it = release.owed.begin(); it != release.owed.end();) {
        const std::string &tag = it->first;
        if (!may(tag)) {
            ++it;
            continue;
        }
        for (; it->second > 0; --it->second) {
            if (int32_t status = give_back(tag)) return status;
            ++release.given[tag];
        }
        it = release.owed.erase(it);
    }
    return 0;
}

int32_t ReferenceLedger::end_release(const Release &release) const {
    FileMap map;
    std::string problem;
    if (const MapRead state = map_file_read(release.path, map, problem); state != MapRead::Read && state != MapRead::Missing)
        return MI_STS_EINTERNAL;
    for (const auto &[tag, n] : release.given) map_counts_take(map.unsure, tag, n);
    // Doubts it came with, and what could not be given back, wait for the next start.
    if (!map.unsure.empty() || !map.held.empty() || !map.replaced.empty()) return write_map(release.path, map);
    if (::unlink(release.path.c_str()) != 0 && errno != ENOENT) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_directory(released_dir_);
}

int32_t ReferenceLedger::release(const std::string &released, const GiveBack &give_back, MapCounts known) const {
    if (!give_back) {
        if (::unlink(released.c_str()) != 0) return ShareTree::status_of_errno(errno);
        return ShareTree::sync_directory(released_dir_);
    }
    Release release;
    if (int32_t status = begin_release(released, std::move(known), release)) return status;
    const int32_t status = this->give_back(release, give_back, [](const std::string &) { return true; });
    const int32_t ended = end_release(release);
    return status != 0 ? status : ended;
}


void ReferenceLedger::recover_removals() {
    bool maps_changed = remove_cut_rewrites(maps_dir_);
    bool released_changed = remove_cut_rewrites(released_dir_);
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(released_dir_.c_str()), ::closedir);
    if (!listing) {
        if (maps_changed) ShareTree::sync_directory(maps_dir_);
        return;
    }
    while (const struct dirent *entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        const std::string released = released_dir_ + "/" + name;
        const size_t tilde = name.find(kReleasedNameSeparator);
        struct stat own {};
        if (tilde == std::string::npos || ::lstat(released.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
        // The released map's first name, and its file: read back from its name, or, where that was
        // fitted, from the file line (a link of the map has the map's).
        const std::string file_path = host_path_of_map(released, name.substr(tilde + 1));
        const std::string map = ledger_is_fitted_name(name.substr(tilde + 1))
                                    ? (file_path.empty() ? std::string() : map_path(file_path))
                                    : maps_dir_ + "/" + name.substr(tilde + 1);
        struct stat first {}, file {};
        const bool same = !map.empty() && ::lstat(map.c_str(), &first) == 0 && first.st_ino == own.st_ino &&
                          first.st_dev == own.st_dev;
        if (same && ::lstat(file_path.c_str(), &file) == 0) {
            ::unlink(released.c_str());   // the removal never took the name away
            released_changed = true;
            continue;
        }
        if (same) {
            ::unlink(map.c_str());
            maps_changed = true;
        }
        pending_.push_back(released);
    }
    if (released_changed) ShareTree::sync_directory(released_dir_);
    if (maps_changed) ShareTree::sync_directory(maps_dir_);
}

std::vector<ReferenceLedger::Entry> ReferenceLedger::entries_of(const std::string &directory) {
    std::vector<Entry> entries;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) return entries;
    while (const struct dirent *entry = ::readdir(listing.get())) {
        Entry e{entry->d_name, {}};
        if (e.name == "." || e.name == ".." || ::lstat((directory + "/" + e.name).c_str(), &e.st) != 0) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

void ReferenceLedger::walk_share(const std::function<void(const std::string &directory, const std::vector<Entry> &)> &visit) const {
    std::vector<std::string> directories{share_root_};
    while (!directories.empty()) {
        const std::string directory = directories.back();
        directories.pop_back();
        const std::vector<Entry> entries = entries_of(directory);
        for (const Entry &e : entries)
            if (S_ISDIR(e.st.st_mode)) directories.push_back(directory + "/" + e.name);
        visit(directory, entries);
    }
}

ReferenceLedger::Unfinished ReferenceLedger::finish_unfinished() {
    Unfinished done;
    // The files whose writer kept their last copy, by host path; those left at the end have no
    // file any more (a removal cut after the name went).
    std::set<std::string> priors;
    {
        std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(maps_dir_.c_str()), ::closedir);
        while (listing) {
            const struct dirent *entry = ::readdir(listing.get());
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            if (name.ends_with(kPriorSuffix)) priors.insert(host_path_of_map(maps_dir_ + "/" + name, name));
        }
    }
    // What is given back waits: the removed files' maps for release_removed, the doubts for the
    // settling by the store's count.
    const Released pending = [this](const std::string &released, MapCounts, bool removal) {
        if (removal && !released.empty()) pending_.push_back(released);
    };
    walk_share([&](const std::string &directory, const std::vector<Entry> &entries) {
        finish_entries(directory, entries, [&](const std::string &path) { return priors.erase(path) != 0; }, nullptr,
                       done, pending);
    });
    for (const std::string &path : priors) commit_prior(path, done, pending);
    return done;
}

bool ReferenceLedger::finish_markers(const std::string &directory, const std::set<std::string> *only,
                                     Unfinished &done, const Released &released) {
    return finish_entries(
        directory, entries_of(directory),
        [this](const std::string &path) { return ::access(prior_path(path).c_str(), F_OK) == 0; }, only, done, released);
}

// A rewrite that committed: its prior goes, its holds as doubts.
void ReferenceLedger::commit_prior(const std::string &host_path, Unfinished &done, const Released &on_released) {
    std::string released;
    MapCounts known;
    if (drop_prior(host_path, released, known) != 0) done.left.push_back(host_path);
    else on_released(released, std::move(known), false);
}

bool ReferenceLedger::fate_of(bool marked, bool has_prior, FileFate &file) const {
    if (has_prior && read_prior(file.path, file.prior) != MapRead::Read) return false;
    if (!marked) {
        file.fate = has_prior ? Fate::commit : Fate::keep;
    } else if (has_prior) {
        file.fate = prior_keeps_a_copy(file.prior) ? Fate::restore : Fate::remove;
    } else {
        // Its writer had not begun its stream: a map of this version is its last copy.
        FileMap map;
        std::string problem;
        file.fate = read(file.path, map, problem) == MapRead::Read && map.version >= kMapVersionWithPriors ? Fate::keep
                                                                                                  : Fate::remove;
    }
    return true;
}

bool ReferenceLedger::finish_entries(const std::string &directory, const std::vector<Entry> &entries,
                                     const std::function<bool(const std::string &path)> &has_prior,
                                     const std::set<std::string> *only, Unfinished &done,
                                     const Released &on_released) {
    std::vector<std::string> markers;
    std::set<std::string_view> named;   // the files the markers name
    for (const Entry &e : entries) {
        if (!S_ISREG(e.st.st_mode) || !db2::is_marker_name(e.name)) continue;
        if (only != nullptr && only->count(directory + "/" + e.name) == 0) continue;
        markers.push_back(e.name);
        named.insert(db2::object_name_of(e.name));
    }
    std::vector<FileFate> files;
    bool readable = true;
    for (const Entry &e : entries) {
        if (!S_ISREG(e.st.st_mode) || db2::is_marker_name(e.name)) continue;
        // Markers chosen among others settle the files they name, and no other.
        if (only != nullptr && named.count(e.name) == 0) continue;
        FileFate f{directory + "/" + e.name, Fate::keep, {}};
        if (!fate_of(named.count(e.name) != 0, has_prior(f.path), f)) {
            // Which copy it kept is not known: the file, its prior and its markers stay.
            done.left.push_back(f.path);
            readable = false;
            continue;
        }
        files.push_back(std::move(f));
    }
    if (markers.empty() || !readable) {
        for (const FileFate &f : files)
            if (f.fate == Fate::commit) commit_prior(f.path, done, on_released);
        return true;
    }
    const bool logs = directory.substr(directory.rfind('/') + 1) == db2::kLogDirectoryName;
    if (!logs) {
        // An image stays whole or goes whole: a piece that goes takes the others along, and
        // so does a marker whose piece is gone (a delete's, which removes that piece first).
        bool whole = std::none_of(files.begin(), files.end(), [](const FileFate &f) { return f.fate == Fate::remove; });
        for (const std::string_view object : named)
            whole = whole && std::any_of(files.begin(), files.end(), [&](const FileFate &f) {
                        return std::string_view(f.path).substr(directory.size() + 1) == object;
                    });
        if (!whole)
            for (FileFate &f : files) f.fate = Fate::remove;
    }
    for (const FileFate &f : files) {
        std::string released;
        switch (f.fate) {
        case Fate::keep: break;
        case Fate::commit: commit_prior(f.path, done, on_released); break;
        case Fate::restore: {
            // Its markers stay until it is restored: a cut here is met by the next start.
            MapCounts known;
            if (restore_prior(f.path, f.prior, released, known) != 0) return false;
            on_released(released, std::move(known), false);
            done.restored.push_back(f.path);
            break;
        }
        case Fate::remove:
            if (remove_name(f.path, released) != 0) return false;
            on_released(released, {}, true);
            done.removed.push_back(f.path);
            break;
        }
    }
    // The objects first: a marker hides its object until the object is settled.
    for (const std::string &name : markers) {
        std::string released;
        if (remove_name(directory + "/" + name, released) != 0) return false;
        on_released(released, {}, true);
        done.removed.push_back(directory + "/" + name);
    }
    // An image's directory goes as the plug-in's own abort takes it; a log directory stays for
    // the lookups that walk it.
    if (!logs && directory != share_root_ && ::rmdir(directory.c_str()) == 0) ShareTree::sync_parent(directory);
    return true;
}

std::string ReferenceLedger::count_maps(MapCounts &holds, MapCounts &doubts, std::vector<Doubtful> &doubtful) const {
    for (const auto &[directory, released] : {std::pair{maps_dir_, false}, {released_dir_, true}}) {
        std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
        while (listing) {
            const struct dirent *entry = ::readdir(listing.get());
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            const std::string path = directory + "/" + name;
            struct stat st {};
            if (is_temporary_name(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Doubtful d{path, released, {}};
            if (std::string problem; map_file_read(path, d.map, problem) != MapRead::Read)
                return "the map " + path + " is unreadable: " + problem;
            map_counts_add(holds, d.map.held);
            map_counts_add(released ? holds : doubts, d.map.replaced);
            map_counts_add(doubts, d.map.unsure);
            if (!d.map.unsure.empty() || (!released && !d.map.replaced.empty())) doubtful.push_back(std::move(d));
        }
    }
    return {};
}

std::string ReferenceLedger::missing_map() const {
    std::string problem;
    walk_share([&](const std::string &directory, const std::vector<Entry> &entries) {
        for (const Entry &e : entries) {
            const std::string path = directory + "/" + e.name;
            if (problem.empty() && S_ISREG(e.st.st_mode) && e.st.st_size > 0 &&
                ::access(map_path(path).c_str(), F_OK) != 0)
                problem = "the map of " + path + " is missing";
        }
    });
    return problem;
}

ReferenceLedger::Settled ReferenceLedger::settle(const CountOf &count, const GiveBack &give_back) {
    Settled settled;
    std::vector<Doubtful> doubtful;
    MapCounts holds, doubts;   // over every map
    settled.problem = count_maps(holds, doubts, doubtful);
    if (doubts.empty() || !settled.problem.empty()) return settled;
    settled.problem = missing_map();
    if (!settled.problem.empty()) return settled;
    std::set<std::string> done;
    for (const auto &[tag, n] : doubts) {
        // The store counts every hold and the doubts that hold a reference, no others.
        const int64_t counted = count(tag);
        if (counted < 0) {
            settled.problem = "the store's count of " + tag + " is not known";
            continue;
        }
        const uint64_t held = holds[tag];
        uint64_t back = static_cast<uint64_t>(counted) > held ? std::min<uint64_t>(counted - held, n) : 0;
        for (; back > 0 && give_back(tag) == 0; --back) ++settled.given_back;
        if (back > 0) {
            settled.problem = "a reference of " + tag + " could not be given back";
            continue;
        }
        done.insert(tag);
        ++settled.tags;
    }
    drop_settled(doubtful, done);
    return settled;
}

void ReferenceLedger::drop_settled(std::vector<Doubtful> &doubtful, const std::set<std::string> &done) const {
    for (Doubtful &d : doubtful) {
        bool changed = false;
        for (MapCounts *lines : {&d.map.unsure, &d.map.replaced}) {
            if (lines == &d.map.replaced && d.released) continue;
            changed = std::erase_if(*lines, [&](const auto &line) { return done.count(line.first) != 0; }) > 0 || changed;
        }
        if (!changed) continue;
        if (d.released && d.map.held.empty() && d.map.unsure.empty() && d.map.replaced.empty()) {
            if (::unlink(d.path.c_str()) == 0) ShareTree::sync_directory(released_dir_);
        } else {
            write_map(d.path, d.map);
        }
    }
}

std::vector<std::string> ReferenceLedger::take_pending() {
    std::vector<std::string> pending;
    pending.swap(pending_);
    return pending;
}

}  // namespace appliance
