// tools/appliance/file_store.cpp: open files, their extents and the lengths the share shows.
#include "tools/appliance/file_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "inc/db2/db2_marker.h"
#include "tools/appliance/share_tree.h"

namespace appliance {

namespace {

// The first range in [from, size) that no record of `extents` covers, as the reason a read
// there fails; empty when they cover it all.
std::string file_store_first_gap(const std::map<uint64_t, FileStore::Extent> &extents, uint64_t from, uint64_t size) {
    auto next = extents.upper_bound(from);
    if (next != extents.begin()) {
        const FileStore::Extent &e = std::prev(next)->second;
        if (from < e.offset + e.length) from = e.offset + e.length;
    }
    for (; from < size; ++next) {
        const uint64_t covered = next == extents.end() ? size : std::min(next->first, size);
        if (covered > from) {
            return "no extent covers bytes " + std::to_string(from) + " to " + std::to_string(covered - 1) +
                   " of " + std::to_string(size);
        }
        from = next->second.offset + next->second.length;
    }
    return {};
}

// How many finished markers a late claim is answered for.
constexpr size_t kFinishedMarkersKept = 4096;

std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

}  // namespace

FileStore::FileStore(std::string share_root, std::string state_dir)
    : share_root_(share_root), ledger_(std::move(share_root), std::move(state_dir)), clock_([] {
          return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
      }) {}

Client FileStore::writer_of(const Client &client) {
    if (!client) return client;
    const auto claimed = writer_of_.find(*client);
    const uint64_t writer = claimed == writer_of_.end() ? *client : claimed->second;
    writers_[writer].connections.insert(*client);
    return writer;
}

int32_t FileStore::open(const std::string &host_path, uint32_t flags, uint32_t mode, uint64_t &handle,
                        Client client) {
    const bool writable = (flags & (MI_OPEN_WRITE | MI_OPEN_READ_WRITE)) != 0;
    int oflags = O_CLOEXEC | O_NOFOLLOW | (writable ? O_WRONLY : O_RDONLY);
    if (flags & MI_OPEN_CREATE) oflags |= O_CREAT;
    if (flags & MI_OPEN_EXCLUSIVE) oflags |= O_EXCL;
    // Under the lock: a name made here never slips between the steps of a removal of the same
    // name (recover_removals relies on it).
    std::lock_guard<std::mutex> guard(mutex_);
    const Client writer = writable ? writer_of(client) : Client{};
    if (writable && writes_.busy(host_path, writer))
        return writes_.busy_while_present(host_path, writer) ? MI_STS_EBUSY : MI_STS_EAGAIN;
    int fd = ::open(host_path.c_str(), oflags, (mode & 0777) | 0600);
    // The exclusive open that made the file, asked again by its writer on a new connection (the
    // first answer was lost with the old one): answered as that open, so the writer knows the
    // file for its own.
    bool made = fd >= 0 && (flags & (MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE)) == (MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE);
    if (fd < 0 && errno == EEXIST && writable && (flags & MI_OPEN_EXCLUSIVE) != 0 && writes_.made_by(host_path, writer)) {
        fd = ::open(host_path.c_str(), oflags & ~(O_CREAT | O_EXCL), (mode & 0777) | 0600);
        made = fd >= 0;
    }
    if (fd < 0) return ShareTree::status_of_errno(errno);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return MI_STS_EINVAL;
    // A file this open may have made is answered for once its name is durable.
    if ((flags & MI_OPEN_CREATE) != 0)
        if (int32_t status = ShareTree::sync_parent(host_path)) return status;
    std::shared_ptr<Copy> copy;
    if (!writable) {
        // The copy is the file's last committed copy as it is now; nothing that changes the file
        // later reaches it.
        copy = std::make_shared<Copy>();
        if (int32_t status = committed_copy(host_path, static_cast<uint64_t>(st.st_size), *copy)) return status;
        for (const std::string &tag : copy_tags(*copy)) ++read_tags_[tag];
    }
    handle = next_handle_++;
    open_[handle] = OpenFile{host_path, writable, client, std::move(copy)};
    if (writable) writes_.opened(host_path, handle, writer, made);
    if ((flags & MI_OPEN_CREATE) != 0) writes_.marker_made(host_path, writer);
    return 0;
}

void FileStore::disconnected(uint64_t connection, const GiveBack &give_back) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Its handles serve no one now: a writer that comes back comes on another connection,
        // with handles of its own.
        for (auto it = open_.begin(); it != open_.end();) {
            const auto next = std::next(it);
            if (it->second.client == Client{connection}) close_locked(it, give_back);
            it = next;
        }
        const auto claimed = writer_of_.find(connection);
        const uint64_t writer = claimed == writer_of_.end() ? connection : claimed->second;
        if (claimed != writer_of_.end()) writer_of_.erase(claimed);
        const auto it = writers_.find(writer);
        if (it != writers_.end()) {
            it->second.connections.erase(connection);
            if (it->second.connections.empty()) {
                if (writes_.has_party(writer)) {
                    writes_.away(writer);
                    it->second.away_since = clock_();
                } else {
                    writers_.erase(it);
                }
            }
        }
    }
    give_back_owed(give_back);
}

int32_t FileStore::claim(const std::string &marker, uint64_t connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (finished_markers_.count(marker) != 0) return MI_STS_EABORT;
    const std::optional<FileWrites::Party> maker = writes_.maker_of(marker);
    if (!maker || !maker->client) return 0;
    if (maker->standing == FileWrites::Standing::gone) return MI_STS_EABORT;
    const uint64_t writer = *maker->client;
    const auto claimed = writer_of_.find(connection);
    const uint64_t current = claimed == writer_of_.end() ? connection : claimed->second;
    // A connection that writes of its own speaks for itself.
    if (current == writer || writes_.has_party(current)) return 0;
    if (const auto own = writers_.find(current); own != writers_.end()) {
        own->second.connections.erase(connection);
        if (own->second.connections.empty()) writers_.erase(own);
    }
    writer_of_[connection] = writer;
    Writer &back = writers_[writer];
    if (back.connections.empty()) writes_.back(writer);
    back.connections.insert(connection);
    return 0;
}

std::set<std::string> FileStore::copy_tags(const Copy &copy) {
    std::set<std::string> tags;
    for (const auto &[tag, holds] : copy.map.held) tags.insert(tag);
    for (const auto &[offset, e] : copy.map.extents)
        if (!e.tag.empty()) tags.insert(e.tag);
    return tags;
}

void FileStore::forget_handle(std::map<uint64_t, OpenFile>::iterator it) {
    if (it->second.copy) {
        for (const std::string &tag : copy_tags(*it->second.copy)) map_counts_take(read_tags_, tag, 1);
        ++readers_closed_;
    }
    open_.erase(it);
}

int32_t FileStore::close(uint64_t handle, const GiveBack &give_back) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) return MI_STS_EINVAL;
        close_locked(it, give_back);
    }
    give_back_owed(give_back);
    return 0;
}

void FileStore::close_locked(std::map<uint64_t, OpenFile>::iterator it, const GiveBack &give_back) {
    const uint64_t handle = it->first;
    const OpenFile file = it->second;
    forget_handle(it);
    if (file.writable) writes_.closed(file.host_path, handle);
    const bool last_writer = file.writable && !writes_.has_writers(file.host_path);
    FileMap map;
    std::string released;
    if (last_writer && ledger_.load(file.host_path, map) && !map.replaced.empty()) {
        // The new stream is whole: the replaced holds leave the map as doubts of their own,
        // which the store is known to count, and go back. What fails here the next start
        // settles; the close itself has worked.
        if (ledger_.release_doubts(file.host_path, map.replaced, released) == 0) {
            MapCounts known;
            known.swap(map.replaced);
            if (ledger_.save(file.host_path, map) == 0) owe(released, std::move(known), give_back);
        }
    }
}

void FileStore::owe(const std::string &released, MapCounts known, const GiveBack &give_back) {
    if (released.empty()) return;
    if (!give_back) {
        ledger_.release(released, give_back);
        return;
    }
    // What cannot begin stays in the released map for the next start.
    Release release;
    if (ledger_.begin_release(released, std::move(known), release) == 0) owed_.push_back(std::move(release));
}

bool FileStore::give_back_owed(const GiveBack &give_back) {
    // Without a store nothing is owed: owe dropped it.
    if (!give_back) return busy_waiting();
    for (;;) {
        std::vector<Release> work;
        std::set<std::string> kept;   // the tags open readers keep
        uint64_t closed = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (owed_.empty()) return false;
            work.swap(owed_);
            busy_ = false;
            for (const auto &[tag, readers] : read_tags_) kept.insert(tag);
            closed = readers_closed_;
        }
        bool busy = false, for_readers = false;
        std::vector<Release> left;
        for (Release &release : work) {
            const int32_t status =
                ledger_.give_back(release, give_back, [&](const std::string &tag) { return kept.count(tag) == 0; });
            if (status == MI_STS_EBUSY) {
                busy = true;
                left.push_back(std::move(release));
            } else if (status == 0 && !release.owed.empty()) {
                for_readers = true;
                left.push_back(std::move(release));
            } else {
                // Given back whole, or the store refused: what it still owes is a doubt the next
                // start settles.
                ledger_.end_release(release);
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        for (Release &release : left) owed_.push_back(std::move(release));
        busy_ = busy_ || busy;
        // A reader that closed meanwhile may have let go of what waited for it.
        if (!for_readers || readers_closed_ == closed) return busy_;
    }
}

bool FileStore::give_back_waiting(const GiveBack &give_back) { return give_back_owed(give_back); }

bool FileStore::busy_waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return busy_;
}

size_t FileStore::releases_waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return owed_.size();
}

int32_t FileStore::check(uint64_t handle) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_.count(handle) == 1 ? 0 : MI_STS_EINVAL;
}

FileStore::OpenFile *FileStore::find(uint64_t handle) {
    auto it = open_.find(handle);
    return it == open_.end() ? nullptr : &it->second;
}

int32_t FileStore::hold(uint64_t handle, const std::string &tag) {
    std::lock_guard<std::mutex> guard(mutex_);
    OpenFile *file = find(handle);
    if (file == nullptr || !file->writable || !map_tag_is_text(tag)) return MI_STS_EINVAL;
    FileMap map;
    if (!ledger_.load(file->host_path, map)) return MI_STS_EINTERNAL;
    const std::string text = map_tag_upper(tag);
    ++map.unsure[text];
    const int32_t saved = ledger_.save(file->host_path, map);
    if (saved == MI_STS_ENOENT) {
        // The file was removed while its writer worked on it, and the hold fails; the writer
        // commits its store stream all the same, so the store may count the reference. Only
        // the store's count can tell: the reference waits for the next start as a doubt.
        std::string released;
        if (int32_t status = ledger_.release_doubts(file->host_path, {{text, 1}}, released)) return status;
    }
    return saved;
}

int32_t FileStore::drop(uint64_t handle, const std::string &tag) {
    std::lock_guard<std::mutex> guard(mutex_);
    OpenFile *file = find(handle);
    if (file == nullptr || !map_tag_is_text(tag)) return MI_STS_EINVAL;
    FileMap map;
    if (!ledger_.load(file->host_path, map)) return MI_STS_EINTERNAL;
    const std::string text = map_tag_upper(tag);
    MapCounts &from = map.unsure.count(text) != 0 ? map.unsure : map.held;
    if (from.count(text) == 0) return MI_STS_ENOENT;
    // The doubt leaves the file first: a crash in between leaves it twice, which the settling
    // reads as one doubt more, never as one reference more.
    std::string released;
    if (int32_t status = ledger_.release_doubts(file->host_path, {{text, 1}}, released)) return status;
    map_counts_take(from, text, 1);
    return ledger_.save(file->host_path, map);
}

int32_t FileStore::report(uint64_t handle, uint64_t offset, const std::string &tag, uint64_t tag_offset,
                          uint64_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    OpenFile *file = find(handle);
    if (file == nullptr || !file->writable || !map_tag_is_text(tag) || length == 0 || offset + length < offset)
        return MI_STS_EINVAL;
    FileMap map;
    if (!ledger_.load(file->host_path, map)) return MI_STS_EINTERNAL;
    const std::string text = map_tag_upper(tag);
    if (map.held.count(text) == 0 && map.unsure.count(text) == 0) return MI_STS_EINVAL;
    // A report follows the writer's store commit of the tag: its hold is sure now.
    if (map.unsure.count(text) != 0) {
        map_counts_take(map.unsure, text, 1);
        ++map.held[text];
    }
    const uint64_t end = offset + length;
    // Cut every extent that overlaps the new range, keeping the parts outside it.
    std::vector<Extent> kept;
    for (auto it = map.extents.begin(); it != map.extents.end();) {
        const Extent e = it->second;
        const uint64_t e_end = e.offset + e.length;
        if (e_end <= offset || e.offset >= end) {
            ++it;
            continue;
        }
        it = map.extents.erase(it);
        if (e.offset < offset) kept.push_back({e.offset, offset - e.offset, e.tag, e.tag_offset});
        if (e_end > end) kept.push_back({end, e_end - end, e.tag, e.tag.empty() ? 0 : e.tag_offset + (end - e.offset)});
    }
    for (const Extent &e : kept) map.extents[e.offset] = e;
    // A writer that skipped a range left it without data: a hole, not a loss.
    if (const uint64_t records_end = map.end(); offset > records_end)
        map.extents[records_end] = Extent{records_end, offset - records_end, "", 0};
    map.extents[offset] = Extent{offset, length, text, tag_offset};
    return ledger_.save(file->host_path, map);
}

int32_t FileStore::extent(uint64_t handle, uint64_t offset, std::string &tag, uint64_t &blob_offset,
                          uint64_t &length, std::string *problem) {
    std::lock_guard<std::mutex> guard(mutex_);
    tag.clear();
    blob_offset = length = 0;
    OpenFile *file = find(handle);
    if (file == nullptr) return MI_STS_EINVAL;
    const auto fail = [&](const std::string &text) {
        if (problem != nullptr) *problem = text;
        return static_cast<int32_t>(EIO);
    };
    // A reader is served its copy; a writer reading back, the file as it is.
    std::shared_ptr<const Copy> copy = file->copy;
    if (!copy) {
        struct stat st {};
        if (::stat(file->host_path.c_str(), &st) != 0) return ShareTree::status_of_errno(errno);
        auto now = std::make_shared<Copy>();
        now->problem = map_problem(file->host_path, static_cast<uint64_t>(st.st_size), now->map, now->served);
        copy = std::move(now);
    }
    if (!copy->problem.empty()) return fail(copy->problem);
    const std::map<uint64_t, Extent> &extents = copy->map.extents;
    if (offset >= copy->served) return 0;
    auto next = extents.upper_bound(offset);
    if (next != extents.begin()) {
        const Extent &e = std::prev(next)->second;
        if (offset < e.offset + e.length) {
            tag = e.tag;
            blob_offset = e.tag.empty() ? 0 : e.tag_offset + (offset - e.offset);
            length = e.offset + e.length - offset;
            return 0;
        }
    }
    return fail(file_store_first_gap(extents, offset, copy->served));
}

int32_t FileStore::committed_copy(const std::string &host_path, uint64_t size, Copy &copy) const {
    // A writer's stream counts for readers only once it is committed: a reader that found the
    // name before the writer's marker hid it, and opens it after the cut, would be served the
    // stream written so far (nothing, just after the cut) as if it were the file. Until the
    // commit the last committed copy is the prior kept at the cut, and a start would put it back.
    if (writes_.marked(host_path)) {
        FileMap prior;
        const MapRead state = ledger_.read_prior(host_path, prior);
        if (state == MapRead::Read) {
            if (!prior_keeps_a_copy(prior)) return MI_STS_ENOENT;
            copy.map = std::move(prior);
            copy.served = copy.map.end();
            return 0;
        }
        if (state != MapRead::Missing) {
            copy.problem = "the copy it keeps while it is written again is unreadable";
            return 0;
        }
        // Not cut yet: the file is still its last committed copy, unless its writer has just made
        // it (a committed file always has a map).
        FileMap map;
        std::string problem;
        if (ledger_.read(host_path, map, problem) == MapRead::Missing) return MI_STS_ENOENT;
    }
    copy.problem = map_problem(host_path, size, copy.map, copy.served);
    return 0;
}

std::string FileStore::map_problem(const std::string &host_path, uint64_t size, FileMap &map, uint64_t &served) const {
    std::string why;
    const MapRead state = ledger_.read(host_path, map, why);
    served = state == MapRead::Read ? std::max(size, map.end()) : 0;
    if (state == MapRead::Unreadable) return "its map is unreadable: " + why;
    if (state == MapRead::Foreign) return "its map is another file's, " + why;
    if (state == MapRead::Read || size == 0) return {};
    return writes_.has_writers(host_path) ? "" : "its map is missing";
}

int32_t FileStore::path_of(uint64_t handle, std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return MI_STS_EINVAL;
    host_path = it->second.host_path;
    return 0;
}

int32_t FileStore::truncate(const std::string &host_path, uint64_t length, Client client) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    // A marked writer's stream from 0: what the file holds is kept first, so that a cut from
    // here on leaves the last committed copy for the next start.
    bool kept = false;
    const bool rewrite = length == 0 && writes_.marked(host_path);
    if (rewrite) {
        FileMap map;
        if (!ledger_.load(host_path, map)) return MI_STS_EINTERNAL;
        if (int32_t status = ledger_.keep_prior(host_path, map, kept)) return status;
    }
    // A truncation that fails leaves the file as it was: its holds are not the prior's too.
    const auto failed = [&](int32_t status) {
        if (status != 0 && kept) ledger_.forget_prior(host_path);
        return status;
    };
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(ShareTree::status_of_errno(errno));
    struct stat st {};
    const int cut = ::fstat(fd, &st) != 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::fsync(fd) != 0
                        ? errno
                        : 0;
    ::close(fd);
    if (cut != 0) return failed(ShareTree::status_of_errno(cut));
    FileMap map;
    if (!ledger_.load(host_path, map)) return failed(MI_STS_EINTERNAL);
    bool changed = false;
    for (auto it = map.extents.begin(); it != map.extents.end();) {
        Extent &e = it->second;
        if (e.offset >= length) {
            it = map.extents.erase(it);
            changed = true;
            continue;
        }
        if (e.offset + e.length > length) {
            e.length = length - e.offset;
            changed = true;
        }
        ++it;
    }
    // What the file held before stays as it was, served or not; only the range added is a
    // hole.
    const uint64_t before = std::max(static_cast<uint64_t>(st.st_size), map.end());
    if (length > before) {
        map.extents[before] = Extent{before, length - before, "", 0};
        changed = true;
    }
    // A stream written from the start replaces this one; its holds go once the new one is whole,
    // or are the prior's.
    if (length == 0 && !map.held.empty()) {
        if (!kept) map_counts_add(map.replaced, map.held);
        map.held.clear();
        changed = true;
    }
    const int32_t status = changed ? failed(ledger_.save(host_path, map)) : 0;
    if (status == 0 && rewrite) writes_.cut(host_path, writer_of(client));
    return status;
}

int32_t FileStore::sync(uint64_t handle) {
    std::string host_path;
    if (int32_t status = path_of(handle, host_path)) return status;
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ShareTree::status_of_errno(errno);
    const int failed = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return failed != 0 ? ShareTree::status_of_errno(failed) : 0;
}

int32_t FileStore::remove(const std::string &host_path, const GiveBack &give_back, Client client) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const Client writer = writer_of(client);
        // The writer's abort sent again, its first answer lost with its connection: the first one
        // put the prior back, which this one must not remove.
        if (writes_.repeats_abort(host_path, writer)) return 0;
        const FileWrites::MarkerUnlink marker = writes_.marker_unlink(host_path, writer);
        if (marker == FileWrites::MarkerUnlink::refused) return MI_STS_EBUSY;
        std::string released;
        MapCounts known;
        // The writer's own removal of a file it is writing again: its abort. Db2 aborts to
        // discard what it wrote, not the copy it committed before.
        FileMap prior;
        if (writes_.aborts(host_path, writer) && ledger_.read_prior(host_path, prior) == MapRead::Read &&
            prior_keeps_a_copy(prior)) {
            // A failure leaves what it wrote to the next start, which finishes the abort.
            if (int32_t status = ledger_.restore_prior(host_path, prior, released, known)) return status;
            writes_.name_unlinked(host_path, true, writer);
            owe(released, std::move(known), give_back);
        } else {
            if (int32_t status = ledger_.remove_name(host_path, released)) return status;
            writes_.name_unlinked(host_path);
            owe(released, {}, give_back);
            // A writer's marker goes as the last step of its commit: the copy the file kept while
            // it was written again goes now. A marker another writer made meanwhile must not keep
            // that copy: once the commit has returned, neither that writer's abort nor a start
            // may put it back over the copy committed.
            writes_.marker_unlinked(host_path, writer);
            if (marker == FileWrites::MarkerUnlink::commit) commit_rewrite(FileWrites::marked_file(host_path), give_back);
        }
    }
    give_back_owed(give_back);
    return 0;
}

void FileStore::commit_rewrite(const std::string &file, const GiveBack &give_back) {
    std::string committed;
    MapCounts known;
    ledger_.drop_prior(file, committed, known);
    owe(committed, std::move(known), give_back);
    // A committed file keeps a map, even of no bytes: its next writer's prior then says it held a
    // copy, and a start tells it from a new file its writer left unfinished.
    FileMap map;
    std::string problem;
    struct stat st {};
    if (ledger_.read(file, map, problem) == MapRead::Missing && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ledger_.save(file, map);
}

void FileStore::recover_removals() {
    std::lock_guard<std::mutex> guard(mutex_);
    ledger_.recover_removals();
}

FileStore::Unfinished FileStore::finish_unfinished() {
    std::lock_guard<std::mutex> guard(mutex_);
    writes_.started();
    return ledger_.finish_unfinished();
}

FileStore::Unfinished FileStore::finish_gone(uint64_t grace_ms, const GiveBack &give_back) {
    Unfinished done;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint64_t now = clock_();
        for (auto it = writers_.begin(); it != writers_.end();) {
            const auto next = std::next(it);
            if (it->second.connections.empty() && now - it->second.away_since >= grace_ms) {
                writes_.gone(it->first);
                writers_.erase(it);
            }
            it = next;
        }
        std::map<std::string, std::vector<std::string>> by_directory;
        for (const std::string &marker : writes_.gone_markers()) by_directory[parent_of(marker)].push_back(marker);
        for (const auto &[directory, markers] : by_directory) finish_directory(directory, markers, give_back, done);
    }
    give_back_owed(give_back);
    return done;
}

void FileStore::finish_directory(const std::string &directory, const std::vector<std::string> &markers,
                                 const GiveBack &give_back, Unfinished &done) {
    const ReferenceLedger::Released owed = [&](const std::string &released, MapCounts known, bool) {
        owe(released, std::move(known), give_back);
    };
    const bool logs = directory.substr(directory.rfind('/') + 1) == db2::kLogDirectoryName;
    std::set<std::string> finished;
    if (logs) {
        // A log is apart from the others: one whose writers are all gone is finished now.
        for (const std::string &marker : markers)
            if (!writes_.at_work_on(FileWrites::marked_file(marker))) finished.insert(marker);
        if (finished.empty()) return;
        // What the ledger could not finish keeps its records, and is tried again at the next call.
        if (!ledger_.finish_markers(directory, &finished, done, owed)) return;
        for (const std::string &marker : finished) writes_.finished(FileWrites::marked_file(marker));
    } else {
        // An image stays whole or goes whole: not while a writer at work has a part in it.
        if (writes_.at_work_in(directory)) return;
        finished.insert(markers.begin(), markers.end());
        if (!ledger_.finish_markers(directory, nullptr, done, owed)) return;
        for (const std::string &marker : markers) writes_.finished(FileWrites::marked_file(marker));
    }
    for (const std::string &marker : finished) {
        if (!finished_markers_.insert(marker).second) continue;
        finished_order_.push_back(marker);
        if (finished_order_.size() > kFinishedMarkersKept) {
            finished_markers_.erase(finished_order_.front());
            finished_order_.pop_front();
        }
    }
}

FileStore::Settled FileStore::settle(const CountOf &count, const GiveBack &give_back) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ledger_.settle(count, give_back);
}

size_t FileStore::release_removed(const GiveBack &give_back) {
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pending = ledger_.take_pending();
    }
    size_t released = 0;
    for (const std::string &map : pending)
        released += ledger_.release(map, give_back) == 0 && ::access(map.c_str(), F_OK) != 0 ? 1 : 0;
    return released;
}

std::vector<FileStore::Unservable> FileStore::unservable_files() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Unservable> out;
    ledger_.walk_share([&](const std::string &directory, const std::vector<ReferenceLedger::Entry> &entries) {
        for (const ReferenceLedger::Entry &e : entries) {
            if (!S_ISREG(e.st.st_mode)) continue;
            const std::string path = directory + "/" + e.name;
            FileMap map;
            uint64_t size = 0;
            std::string problem = map_problem(path, static_cast<uint64_t>(e.st.st_size), map, size);
            if (problem.empty()) problem = file_store_first_gap(map.extents, 0, size);
            if (!problem.empty()) out.push_back({path, problem});
        }
    });
    return out;
}

bool FileStore::has_map(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ::access(ledger_.map_path(host_path).c_str(), F_OK) == 0;
}

int32_t FileStore::adopt(const std::string &host_path, uint64_t size, const std::map<std::string, uint32_t> &held,
                         const std::vector<Extent> &extents, std::map<std::string, uint32_t> *replaced) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return MI_STS_EINVAL;
    FileMap map;
    for (const auto &[tag, holds] : held) {
        if (!map_tag_is_text(tag) || holds == 0) return MI_STS_EINVAL;
        map.held[map_tag_upper(tag)] += holds;
    }
    for (const Extent &e : extents) {
        const bool hole = e.tag.empty();
        if (e.length == 0 || e.offset + e.length < e.offset ||
            (!hole && (!map_tag_is_text(e.tag) || map.held.count(map_tag_upper(e.tag)) == 0)))
            return MI_STS_EINVAL;
        map.extents[e.offset] = Extent{e.offset, e.length, map_tag_upper(e.tag), hole ? 0 : e.tag_offset};
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (::access(ledger_.map_path(host_path).c_str(), F_OK) == 0) {
        if (replaced == nullptr) return MI_STS_EEXIST;
        // The file is sized first, then its map replaced: a crash between the two leaves the
        // old map, which a later adoption replaces again.
        FileMap old;
        if (!ledger_.load(host_path, old)) return MI_STS_EINTERNAL;
        const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return ShareTree::status_of_errno(errno);
        const int sized = ::ftruncate(fd, static_cast<off_t>(size));
        const int error = errno;
        ::close(fd);
        if (sized != 0) return ShareTree::status_of_errno(error);
        // Doubts of the old map wait for the next start; its holds go back through the caller.
        if (!old.unsure.empty()) {
            std::string released;
            if (const int32_t status = ledger_.release_doubts(host_path, old.unsure, released)) return status;
        }
        if (const int32_t status = ledger_.save(host_path, map)) return status;
        map_counts_add(old.held, old.replaced);
        *replaced = old.held;
        return 0;
    }
    // The directories of the file, then the file: a crash before the map is written leaves a
    // file without a map, which a later adoption takes over again.
    for (size_t slash = host_path.find('/', share_root_.size() + 1); slash != std::string::npos;
         slash = host_path.find('/', slash + 1)) {
        if (::mkdir(host_path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return ShareTree::status_of_errno(errno);
    }
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ShareTree::status_of_errno(errno);
    const int sized = ::ftruncate(fd, static_cast<off_t>(size));
    const int error = errno;
    ::close(fd);
    if (sized != 0) return ShareTree::status_of_errno(error);
    return ledger_.save(host_path, map);
}

size_t FileStore::open_files() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_.size();
}

std::vector<FileStore::Extent> FileStore::extents_of(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    FileMap map;
    std::vector<Extent> out;
    if (!ledger_.load(host_path, map)) return out;
    for (const auto &[offset, e] : map.extents) out.push_back(e);
    return out;
}

std::vector<std::string> FileStore::tags_of(const std::string &host_path) const {
    std::vector<std::string> tags;
    for (const auto &[tag, holds] : holds_of(host_path)) tags.push_back(tag);
    return tags;
}

std::map<std::string, uint32_t> FileStore::holds_of(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    FileMap map, prior;
    if (!ledger_.load(host_path, map)) return {};
    map_counts_add(map.held, map.unsure);
    map_counts_add(map.held, map.replaced);
    if (ledger_.read_prior(host_path, prior) == MapRead::Read)
        map_counts_add(map.held, prior.held);
    return map.held;
}

bool FileStore::has_prior(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ::access(ledger_.prior_path(host_path).c_str(), F_OK) == 0;
}

}  // namespace appliance
