// tools/appliance/file_store.cpp: open files, held tags and extent maps.
#include "tools/appliance/file_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "inc/db2/db2_marker.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "tools/appliance/share_tree.h"

namespace appliance {

namespace {

bool is_tag_text(std::string_view tag) {
    if (tag.empty() || tag.size() % 2 != 0 || tag.size() > 510) return false;
    for (char c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string upper(std::string_view tag) {
    std::string text(tag);
    for (char &c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool parse_u64(std::string_view word, uint64_t &value) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

std::string file_store_run_name() {
    std::random_device device;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", device());
    return text;
}

// Makes a directory that the state needs; its name is durable before anything goes in it.
void file_store_make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) == 0) ShareTree::sync_parent(path);
}

// The versions a map may have, and the one written: holds, doubts, records and the file the
// map belongs to (the file line).
constexpr uint32_t kMapVersionOldest = 2;
constexpr uint32_t kMapVersionWithDoubts = 3;
constexpr uint32_t kMapVersion = 4;
constexpr std::string_view kMapFileLine = "file ";
constexpr std::string_view kPriorSuffix = ".prior";

// A share path as one word of a map line: '%', blanks, controls and bytes above '~' as %XX.
std::string file_store_escape_path(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string word;
    word.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte > '~' || byte == '%') {
            word += '%';
            word += digits[byte >> 4];
            word += digits[byte & 15];
        } else {
            word += c;
        }
    }
    return word;
}

// The share path a word names; false for a word no escape wrote.
bool file_store_unescape_path(std::string_view word, std::string &path) {
    path.clear();
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            path += word[i];
            continue;
        }
        unsigned value = 0;
        if (word.size() - i < 3 ||
            std::from_chars(word.data() + i + 1, word.data() + i + 3, value, 16).ptr != word.data() + i + 3)
            return false;
        path += static_cast<char>(value);
        i += 2;
    }
    return !path.empty() && path.front() == '/';
}

void file_store_add(std::map<std::string, uint32_t> &to, const std::map<std::string, uint32_t> &from) {
    for (const auto &[tag, n] : from) to[tag] += n;
}

// Takes n lines of the tag away (at most those there are).
void file_store_take(std::map<std::string, uint32_t> &from, const std::string &tag, uint32_t n) {
    auto it = from.find(tag);
    if (it == from.end()) return;
    if (it->second <= n)
        from.erase(it);
    else
        it->second -= n;
}

// The whole of a regular file: 0, or the errno value that stopped the reading (EISDIR for
// anything but a regular file).
int file_store_read_all(const std::string &path, std::string &text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    char buffer[65536];
    text.clear();
    if (error == 0) text.reserve(static_cast<size_t>(st.st_size));
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    ::close(fd);
    return error;
}

std::string file_store_end_line(std::string_view text) {
    char line[16];
    std::snprintf(line, sizeof line, "end %08x\n", trm_crc32_buffer(text.data(), text.size()));
    return line;
}

// The host path of the file a marker at `host_path` names; empty for any other name.
std::string file_store_marked_file(const std::string &host_path) {
    const size_t slash = host_path.rfind('/');
    const std::string_view object = db2::object_name_of(std::string_view(host_path).substr(slash + 1));
    return object.empty() ? std::string() : host_path.substr(0, slash + 1) + std::string(object);
}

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

}  // namespace

uint64_t FileStore::Map::end() const {
    return extents.empty() ? 0 : extents.rbegin()->second.offset + extents.rbegin()->second.length;
}

FileStore::FileStore(std::string share_root, std::string state_dir)
    : share_root_(std::move(share_root)),
      maps_dir_(std::move(state_dir) + "/files"),
      released_dir_(maps_dir_ + "/released"),
      run_(file_store_run_name()) {
    file_store_make_directory(maps_dir_);
    file_store_make_directory(released_dir_);
}

std::string FileStore::share_path_of(const std::string &host_path) const {
    return host_path.compare(0, share_root_.size(), share_root_) == 0 ? host_path.substr(share_root_.size())
                                                                       : host_path;
}

// The share path with '%' and '/' escaped, so every map sits in one flat directory.
std::string FileStore::map_path(const std::string &host_path) const {
    std::string name;
    for (char c : share_path_of(host_path)) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return maps_dir_ + "/" + name + ".map";
}

std::string FileStore::prior_path(const std::string &host_path) const {
    std::string path = map_path(host_path);
    path.replace(path.size() - 4, 4, kPriorSuffix);
    return path;
}

std::string FileStore::host_path_of_map(const std::string &map_name) const {
    std::string relative;
    const size_t end = map_name.size() - (map_name.ends_with(".map")           ? 4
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

std::string FileStore::file_of_map(const std::string &map_file) const {
    std::string name = map_file.substr(map_file.rfind('/') + 1);
    if (map_file.compare(0, released_dir_.size() + 1, released_dir_ + "/") == 0) name.erase(0, name.find('~') + 1);
    return share_path_of(host_path_of_map(name));
}

bool FileStore::load(const std::string &host_path, Map &map) const {
    std::string problem;
    const MapRead state = read_map(map_path(host_path), map, problem, share_path_of(host_path));
    return state == MapRead::Read || state == MapRead::Missing;
}

bool FileStore::load_map(const std::string &map_file, Map &map) const {
    std::string problem;
    const MapRead state = read_map(map_file, map, problem);
    return state == MapRead::Read || state == MapRead::Missing;
}

FileStore::MapRead FileStore::read_map(const std::string &map_file, Map &map, std::string &problem,
                                       const std::string &file) const {
    map = Map{};
    std::string text;
    if (const int error = file_store_read_all(map_file, text)) {
        problem = std::strerror(error);
        return error == ENOENT ? MapRead::Missing : MapRead::Unreadable;
    }
    // A versioned map is whole only up to a correct end line, and nothing follows it.
    for (uint32_t version = kMapVersionOldest; version <= kMapVersion; ++version)
        if (text.starts_with("map " + std::to_string(version) + "\n")) map.version = version;
    const bool versioned = map.version != 0;
    const bool doubts = map.version >= kMapVersionWithDoubts;
    if (!versioned && text.starts_with("map ")) {
        problem = "a version this appliance does not know";
        return MapRead::Unreadable;
    }
    size_t records_end = text.size();
    if (versioned) {
        const size_t last = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
        if (last == std::string::npos || !text.ends_with("\n") ||
            text.compare(last + 1, std::string::npos, file_store_end_line(std::string_view(text).substr(0, last + 1))) != 0) {
            problem = text.find("\nend ") == std::string::npos ? "cut short (no end line)"
                                                                 : "its end line does not match";
            return MapRead::Unreadable;
        }
        records_end = last + 1;
    }
    // Every start reads every map, and every extent asked for reads its file's: no stream, and
    // no copy of the text but the tags kept.
    std::string_view rest(text.data(), records_end);
    std::string names;   // the share path the file line names
    for (size_t number = 1; !rest.empty(); ++number) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (versioned && number == 1) continue;
        // The second line of a map that names its file, and only there.
        if (map.version >= kMapVersion && number == 2) {
            if (!line.starts_with(kMapFileLine) || !file_store_unescape_path(line.substr(kMapFileLine.size()), names)) {
                problem = "line 2 names no file";
                map = Map{};
                return MapRead::Unreadable;
            }
            continue;
        }
        std::string_view words[6];
        size_t count = 0;
        const auto blank = [&line](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
        for (size_t at = 0; count < 6;) {
            while (at < line.size() && blank(at)) ++at;
            if (at == line.size()) break;
            size_t stop = at;
            while (stop < line.size() && !blank(stop)) ++stop;
            words[count++] = line.substr(at, stop - at);
            at = stop;
        }
        const std::string_view kind = count > 0 ? words[0] : std::string_view();
        Extent e{};
        bool good = false;
        if (kind == "hold" || (doubts && (kind == "unsure" || kind == "replaced"))) {
            good = count == 2 && is_tag_text(words[1]);
            if (good) ++(kind == "hold" ? map.held : kind == "unsure" ? map.unsure : map.replaced)[upper(words[1])];
        } else if (kind == "extent") {
            good = count == 5 && parse_u64(words[1], e.offset) && parse_u64(words[2], e.length) &&
                   is_tag_text(words[3]) && parse_u64(words[4], e.tag_offset);
            if (good) e.tag = upper(words[3]);
        } else if (kind == "hole") {
            good = versioned && count == 3 && parse_u64(words[1], e.offset) && parse_u64(words[2], e.length);
        } else {
            good = count == 0 && !versioned;
        }
        if (good && (kind == "extent" || kind == "hole")) {
            // Records never overlap, nor wrap around the end of the offsets.
            auto next = map.extents.lower_bound(e.offset);
            good = e.length != 0 && e.offset + e.length > e.offset &&
                   (next == map.extents.end() || e.offset + e.length <= next->first) &&
                   (next == map.extents.begin() ||
                    std::prev(next)->second.offset + std::prev(next)->second.length <= e.offset);
            const uint64_t at = e.offset;
            if (good) map.extents.emplace_hint(next, at, std::move(e));
        }
        if (!good) {
            problem = "line " + std::to_string(number) + " is no record";
            map = Map{};
            return MapRead::Unreadable;
        }
    }
    if (map.version >= kMapVersion && names.empty()) {
        problem = "it names no file";
        map = Map{};
        return MapRead::Unreadable;
    }
    if (!file.empty() && !names.empty() && names != file) {
        // Whole, but another file's: its records would serve that file's bytes as this one's.
        problem = names;
        map = Map{};
        return MapRead::Foreign;
    }
    return MapRead::Read;
}

int32_t FileStore::save(const std::string &host_path, const Map &map) const {
    if (int32_t status = write_map(map_path(host_path), map)) return status;
    // The share's file shows the length of what it holds.
    const uint64_t end = map.end();
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;   // removed meanwhile: its map goes with it
    struct stat st {};
    int failed = 0;
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < end)
        failed = ::ftruncate(fd, static_cast<off_t>(end)) != 0 || ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return failed != 0 ? ShareTree::status_of_errno(failed) : 0;
}

int32_t FileStore::write_map(const std::string &path, const Map &map) const {
    std::string text = "map " + std::to_string(kMapVersion) + "\n" + std::string(kMapFileLine) +
                       file_store_escape_path(file_of_map(path)) + "\n";
    for (const auto &[kind, lines] : {std::pair{"hold ", &map.held}, {"unsure ", &map.unsure}, {"replaced ", &map.replaced}})
        for (const auto &[tag, n] : *lines)
            for (uint32_t i = 0; i < n; ++i) text += kind + tag + "\n";
    for (const auto &[offset, e] : map.extents) {
        if (e.tag.empty()) {
            text += "hole " + std::to_string(e.offset) + " " + std::to_string(e.length) + "\n";
        } else {
            text += "extent " + std::to_string(e.offset) + " " + std::to_string(e.length) + " " + e.tag + " " +
                    std::to_string(e.tag_offset) + "\n";
        }
    }
    text += file_store_end_line(text);
    const std::string temporary = path + ".tmp";
    FILE *out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return ShareTree::status_of_errno(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 &&
                         ::fsync(::fileno(out)) == 0;
    if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return ShareTree::status_of_errno(error);
    }
    // The rename is durable only once the directory is.
    return ShareTree::sync_parent(path);
}

int32_t FileStore::open(const std::string &host_path, uint32_t flags, uint32_t mode, uint64_t &handle) {
    const bool writable = (flags & (MI_OPEN_WRITE | MI_OPEN_READ_WRITE)) != 0;
    int oflags = O_CLOEXEC | O_NOFOLLOW | (writable ? O_WRONLY : O_RDONLY);
    if (flags & MI_OPEN_CREATE) oflags |= O_CREAT;
    if (flags & MI_OPEN_EXCLUSIVE) oflags |= O_EXCL;
    // Under the lock: a name made here never slips between the steps of a removal of the same
    // name (recover_removals relies on it).
    std::lock_guard<std::mutex> guard(mutex_);
    int fd = ::open(host_path.c_str(), oflags, (mode & 0777) | 0600);
    if (fd < 0) return ShareTree::status_of_errno(errno);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return MI_STS_EINVAL;
    // A file this open may have made is answered for once its name is durable.
    if ((flags & MI_OPEN_CREATE) != 0)
        if (int32_t status = ShareTree::sync_parent(host_path)) return status;
    handle = next_handle_++;
    open_[handle] = OpenFile{host_path, writable};
    if ((flags & MI_OPEN_CREATE) != 0) {
        const std::string file = file_store_marked_file(host_path);
        if (!file.empty()) markers_[file].insert(host_path);
    }
    return 0;
}

bool FileStore::marked(const std::string &host_path) const {
    const auto it = markers_.find(host_path);
    return it != markers_.end() && !it->second.empty();
}

int32_t FileStore::close(uint64_t handle, const GiveBack &give_back) {
    std::string released;
    Counts known;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) return MI_STS_EINVAL;
        const OpenFile file = it->second;
        open_.erase(it);
        const bool last_writer = file.writable && std::none_of(open_.begin(), open_.end(), [&](const auto &entry) {
            return entry.second.writable && entry.second.host_path == file.host_path;
        });
        Map map;
        if (!last_writer || !load(file.host_path, map) || map.replaced.empty()) return 0;
        // The new stream is whole: the replaced holds leave the map as doubts of their own, which
        // the store is known to count, and go back. What fails here the next start settles; the
        // close itself has worked.
        if (release_doubts(file.host_path, map.replaced, released) != 0) return 0;
        known.swap(map.replaced);
        if (save(file.host_path, map) != 0) return 0;
    }
    release(released, give_back, known);
    return 0;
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
    if (file == nullptr || !file->writable || !is_tag_text(tag)) return MI_STS_EINVAL;
    Map map;
    if (!load(file->host_path, map)) return MI_STS_EINTERNAL;
    ++map.unsure[upper(tag)];
    return save(file->host_path, map);
}

int32_t FileStore::drop(uint64_t handle, const std::string &tag) {
    std::lock_guard<std::mutex> guard(mutex_);
    OpenFile *file = find(handle);
    if (file == nullptr || !is_tag_text(tag)) return MI_STS_EINVAL;
    Map map;
    if (!load(file->host_path, map)) return MI_STS_EINTERNAL;
    const std::string text = upper(tag);
    Counts &from = map.unsure.count(text) != 0 ? map.unsure : map.held;
    if (from.count(text) == 0) return MI_STS_ENOENT;
    // The doubt leaves the file first: a crash in between leaves it twice, which the settling
    // reads as one doubt more, never as one reference more.
    std::string released;
    if (int32_t status = release_doubts(file->host_path, {{text, 1}}, released)) return status;
    file_store_take(from, text, 1);
    return save(file->host_path, map);
}

int32_t FileStore::report(uint64_t handle, uint64_t offset, const std::string &tag, uint64_t tag_offset,
                          uint64_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    OpenFile *file = find(handle);
    if (file == nullptr || !file->writable || !is_tag_text(tag) || length == 0 || offset + length < offset)
        return MI_STS_EINVAL;
    Map map;
    if (!load(file->host_path, map)) return MI_STS_EINTERNAL;
    const std::string text = upper(tag);
    if (map.held.count(text) == 0 && map.unsure.count(text) == 0) return MI_STS_EINVAL;
    // A report follows the writer's store commit of the tag: its hold is sure now.
    if (map.unsure.count(text) != 0) {
        file_store_take(map.unsure, text, 1);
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
    return save(file->host_path, map);
}

int32_t FileStore::extent(uint64_t handle, uint64_t offset, std::string &tag, uint64_t &blob_offset,
                          uint64_t &length, std::string *problem) {
    std::lock_guard<std::mutex> guard(mutex_);
    tag.clear();
    blob_offset = length = 0;
    OpenFile *file = find(handle);
    if (file == nullptr) return MI_STS_EINVAL;
    struct stat st {};
    if (::stat(file->host_path.c_str(), &st) != 0) return ShareTree::status_of_errno(errno);
    const auto fail = [&](const std::string &text) {
        if (problem != nullptr) *problem = text;
        return static_cast<int32_t>(EIO);
    };
    Map map;
    uint64_t size = 0;
    if (std::string why = map_problem(file->host_path, static_cast<uint64_t>(st.st_size), map, size); !why.empty())
        return fail(why);
    if (offset >= size) return 0;
    auto next = map.extents.upper_bound(offset);
    if (next != map.extents.begin()) {
        const Extent &e = std::prev(next)->second;
        if (offset < e.offset + e.length) {
            tag = e.tag;
            blob_offset = e.tag.empty() ? 0 : e.tag_offset + (offset - e.offset);
            length = e.offset + e.length - offset;
            return 0;
        }
    }
    return fail(file_store_first_gap(map.extents, offset, size));
}

std::string FileStore::map_problem(const std::string &host_path, uint64_t size, Map &map, uint64_t &served) const {
    std::string why;
    const MapRead state = read_map(map_path(host_path), map, why, share_path_of(host_path));
    served = state == MapRead::Read ? std::max(size, map.end()) : 0;
    if (state == MapRead::Unreadable) return "its map is unreadable: " + why;
    if (state == MapRead::Foreign) return "its map is another file's, " + why;
    if (state == MapRead::Read || size == 0) return {};
    const bool being_written = std::any_of(open_.begin(), open_.end(), [&](const auto &entry) {
        return entry.second.writable && entry.second.host_path == host_path;
    });
    return being_written ? "" : "its map is missing";
}

int32_t FileStore::path_of(uint64_t handle, std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return MI_STS_EINVAL;
    host_path = it->second.host_path;
    return 0;
}

int32_t FileStore::truncate(const std::string &host_path, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    std::lock_guard<std::mutex> guard(mutex_);
    // A marked writer's stream from 0: what the file holds is kept first, so that a cut from
    // here on leaves the last committed copy for the next start.
    bool kept = false;
    if (length == 0 && marked(host_path)) {
        Map map;
        if (!load(host_path, map)) return MI_STS_EINTERNAL;
        if (int32_t status = keep_prior(host_path, map, kept)) return status;
    }
    // A truncation that fails leaves the file as it was: its holds are not the prior's too.
    const auto failed = [&](int32_t status) {
        if (status != 0 && kept && ::unlink(prior_path(host_path).c_str()) == 0) ShareTree::sync_directory(maps_dir_);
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
    Map map;
    if (!load(host_path, map)) return failed(MI_STS_EINTERNAL);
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
        if (!kept) file_store_add(map.replaced, map.held);
        map.held.clear();
        changed = true;
    }
    return changed ? failed(save(host_path, map)) : 0;
}

int32_t FileStore::keep_prior(const std::string &host_path, const Map &map, bool &kept) {
    kept = false;
    Map prior;
    std::string problem;
    const MapRead state = read_map(prior_path(host_path), prior, problem, share_path_of(host_path));
    // A prior there already is the last committed copy: the stream it has now was never committed.
    if (state == MapRead::Read) return 0;
    if (state != MapRead::Missing) return MI_STS_EINTERNAL;
    prior.held = map.held;
    prior.extents = map.extents;
    if (int32_t status = write_map(prior_path(host_path), prior)) return status;
    kept = true;
    return 0;
}

int32_t FileStore::drop_prior(const std::string &host_path, std::string &released, Counts &known) {
    const std::string path = prior_path(host_path);
    Map prior;
    std::string problem;
    const MapRead state = read_map(path, prior, problem);
    if (state == MapRead::Missing) return 0;
    if (state != MapRead::Read) return MI_STS_EINTERNAL;
    // Its holds are doubts before the prior goes: a crash in between leaves them twice, which the
    // settling reads as doubts more, never as references more.
    if (!prior.held.empty()) {
        if (int32_t status = release_doubts(host_path, prior.held, released)) {
            released.clear();
            return status;
        }
        known = prior.held;
    }
    if (::unlink(path.c_str()) != 0) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_directory(maps_dir_);
}

int32_t FileStore::restore_prior(const std::string &host_path, const Map &prior) {
    // The holds of the stream that was being written are doubts (a damaged map's are not known).
    Map written;
    std::string problem;
    Counts doubts;
    if (read_map(map_path(host_path), written, problem, share_path_of(host_path)) == MapRead::Read) {
        for (const Counts *lines : {&written.held, &written.unsure, &written.replaced}) file_store_add(doubts, *lines);
    }
    if (!doubts.empty()) {
        std::string released;
        if (int32_t status = release_doubts(host_path, doubts, released)) return status;
    }
    Map map;
    map.held = prior.held;
    map.extents = prior.extents;
    if (int32_t status = save(host_path, map)) return status;
    // The share's file shows the copy's length again.
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ShareTree::status_of_errno(errno);
    const int failed = ::ftruncate(fd, static_cast<off_t>(map.end())) != 0 || ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (failed != 0) return ShareTree::status_of_errno(failed);
    if (::unlink(prior_path(host_path).c_str()) != 0) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_directory(maps_dir_);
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

std::string FileStore::released_name(const std::string &host_path) {
    return released_dir_ + "/" + run_ + "-" + std::to_string(++released_count_) + "~" +
           map_path(host_path).substr(maps_dir_.size() + 1);
}

int32_t FileStore::release_doubts(const std::string &host_path, const Counts &doubts, std::string &released) {
    released = released_name(host_path);
    Map map;
    map.unsure = doubts;
    return write_map(released, map);
}

int32_t FileStore::remove(const std::string &host_path, const GiveBack &give_back) {
    std::string released, committed;
    Counts known;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (int32_t status = remove_name(host_path, released)) return status;
        // The last marker that names a file goes as the last step of its writer's commit: the
        // copy the file kept while it was written again goes now.
        const std::string file = file_store_marked_file(host_path);
        const auto it = file.empty() ? markers_.end() : markers_.find(file);
        if (it != markers_.end() && it->second.erase(host_path) != 0 && it->second.empty()) {
            markers_.erase(it);
            drop_prior(file, committed, known);
        }
    }
    if (!released.empty()) release(released, give_back);
    if (!committed.empty()) release(committed, give_back, known);
    return 0;
}

int32_t FileStore::remove_name(const std::string &host_path, std::string &released) {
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
    Map prior;
    std::string problem;
    if (read_map(prior_file, prior, problem) == MapRead::Read && !prior.held.empty()) {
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

// Outside the lock: the store may wait for a restore of a tag to end, and nothing else reaches
// a released map.
int32_t FileStore::release(const std::string &released, const GiveBack &give_back, Counts known) {
    Map map;
    if (!load_map(released, map)) return MI_STS_EINTERNAL;
    if (give_back) {
        // Every hold becomes a doubt before its reference goes: a crash then leaves it to the
        // next start, which gives it back only while the store still counts it.
        if (!map.held.empty() || !map.replaced.empty()) {
            for (Counts *holds : {&map.held, &map.replaced}) {
                file_store_add(known, *holds);
                file_store_add(map.unsure, *holds);
                holds->clear();
            }
            if (int32_t status = write_map(released, map)) return status;
        }
        for (const auto &[tag, n] : known)
            for (uint32_t i = 0; i < n; ++i)
                if (int32_t status = give_back(tag)) return status;
        for (const auto &[tag, n] : known) file_store_take(map.unsure, tag, n);
        // Doubts it came with wait for the next start.
        if (!map.unsure.empty()) return write_map(released, map);
    }
    if (::unlink(released.c_str()) != 0) return ShareTree::status_of_errno(errno);
    return ShareTree::sync_directory(released_dir_);
}

namespace {

// Removes the maps in `directory` whose rewrite a crash cut before it took the map's name (the
// map itself still holds what it held); whether any went.
bool remove_cut_rewrites(const std::string &directory) {
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) return false;
    bool removed = false;
    while (const struct dirent *entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.ends_with(".tmp")) removed = ::unlink((directory + "/" + name).c_str()) == 0 || removed;
    }
    return removed;
}

}  // namespace

void FileStore::recover_removals() {
    std::lock_guard<std::mutex> guard(mutex_);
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
        const size_t tilde = name.find('~');
        struct stat own {};
        if (tilde == std::string::npos || ::lstat(released.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
        const std::string map = maps_dir_ + "/" + name.substr(tilde + 1);
        struct stat first {}, file {};
        const bool same = ::lstat(map.c_str(), &first) == 0 && first.st_ino == own.st_ino && first.st_dev == own.st_dev;
        if (same && ::lstat(host_path_of_map(name.substr(tilde + 1)).c_str(), &file) == 0) {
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

size_t FileStore::release_removed(const GiveBack &give_back) {
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pending.swap(pending_);
    }
    size_t released = 0;
    for (const std::string &map : pending)
        released += release(map, give_back) == 0 && ::access(map.c_str(), F_OK) != 0 ? 1 : 0;
    return released;
}

void FileStore::walk_share(const std::function<void(const std::string &directory, const std::vector<Entry> &)> &visit) const {
    std::vector<std::string> directories{share_root_};
    while (!directories.empty()) {
        const std::string directory = directories.back();
        directories.pop_back();
        std::vector<Entry> entries;
        {
            std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
            if (!listing) continue;
            while (const struct dirent *entry = ::readdir(listing.get())) {
                Entry e{entry->d_name, {}};
                if (e.name == "." || e.name == ".." || ::lstat((directory + "/" + e.name).c_str(), &e.st) != 0) continue;
                if (S_ISDIR(e.st.st_mode)) directories.push_back(directory + "/" + e.name);
                entries.push_back(std::move(e));
            }
        }
        visit(directory, entries);
    }
}

std::vector<FileStore::Unservable> FileStore::unservable_files() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Unservable> out;
    walk_share([&](const std::string &directory, const std::vector<Entry> &entries) {
        for (const Entry &e : entries) {
            if (!S_ISREG(e.st.st_mode)) continue;
            const std::string path = directory + "/" + e.name;
            Map map;
            uint64_t size = 0;
            std::string problem = map_problem(path, static_cast<uint64_t>(e.st.st_size), map, size);
            if (problem.empty()) problem = file_store_first_gap(map.extents, 0, size);
            if (!problem.empty()) out.push_back({path, problem});
        }
    });
    return out;
}

FileStore::Unfinished FileStore::finish_unfinished() {
    std::lock_guard<std::mutex> guard(mutex_);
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
            if (name.ends_with(kPriorSuffix)) priors.insert(host_path_of_map(name));
        }
    }
    // A rewrite that committed: its prior goes, its holds as doubts that the settling gives back.
    const auto commit = [&](const std::string &path) {
        std::string released;
        Counts known;
        if (drop_prior(path, released, known) != 0) done.left.push_back(path);
    };
    enum class Fate { keep, commit, restore, remove };
    struct File {
        std::string path;
        Fate fate;
        Map prior;
    };
    walk_share([&](const std::string &directory, const std::vector<Entry> &entries) {
        std::vector<std::string> markers;
        std::set<std::string_view> named;   // the files the markers name
        for (const Entry &e : entries) {
            if (S_ISREG(e.st.st_mode) && db2::is_marker_name(e.name)) {
                markers.push_back(e.name);
                named.insert(db2::object_name_of(e.name));
            }
        }
        std::vector<File> files;
        bool readable = true;
        for (const Entry &e : entries) {
            if (!S_ISREG(e.st.st_mode) || db2::is_marker_name(e.name)) continue;
            File f{directory + "/" + e.name, Fate::keep, {}};
            const bool has_prior = priors.erase(f.path) != 0;
            std::string problem;
            if (has_prior && read_map(prior_path(f.path), f.prior, problem, share_path_of(f.path)) != MapRead::Read) {
                // Which copy it kept is not known: the file, its prior and its markers stay.
                done.left.push_back(f.path);
                readable = false;
                continue;
            }
            if (named.count(e.name) == 0) {
                f.fate = has_prior ? Fate::commit : Fate::keep;
            } else if (has_prior) {
                f.fate = f.prior.held.empty() && f.prior.extents.empty() ? Fate::remove : Fate::restore;
            } else {
                // Its writer had not begun its stream: a map of this version is its last copy.
                Map map;
                f.fate = read_map(map_path(f.path), map, problem, share_path_of(f.path)) == MapRead::Read &&
                                 map.version >= kMapVersion
                             ? Fate::keep
                             : Fate::remove;
            }
            files.push_back(std::move(f));
        }
        if (markers.empty() || !readable) {
            for (const File &f : files)
                if (f.fate == Fate::commit) commit(f.path);
            return;
        }
        const bool logs = directory.substr(directory.rfind('/') + 1) == db2::kLogDirectoryName;
        if (!logs) {
            // An image stays whole or goes whole: a piece that goes takes the others along, and
            // so does a marker whose piece is gone (a delete's, which removes that piece first).
            bool whole = std::none_of(files.begin(), files.end(), [](const File &f) { return f.fate == Fate::remove; });
            for (const std::string_view object : named)
                whole = whole && std::any_of(files.begin(), files.end(), [&](const File &f) {
                            return std::string_view(f.path).substr(directory.size() + 1) == object;
                        });
            if (!whole)
                for (File &f : files) f.fate = Fate::remove;
        }
        for (const File &f : files) {
            std::string released;
            switch (f.fate) {
            case Fate::keep: break;
            case Fate::commit: commit(f.path); break;
            case Fate::restore:
                // Its markers stay until it is restored: a cut here is met by the next start.
                if (restore_prior(f.path, f.prior) != 0) return;
                done.restored.push_back(f.path);
                break;
            case Fate::remove:
                if (remove_name(f.path, released) != 0) return;
                if (!released.empty()) pending_.push_back(released);
                done.removed.push_back(f.path);
                break;
            }
        }
        // The objects first: a marker hides its object until the object is settled.
        for (const std::string &name : markers) {
            std::string released;
            if (remove_name(directory + "/" + name, released) != 0) return;
            if (!released.empty()) pending_.push_back(released);
            done.removed.push_back(directory + "/" + name);
        }
        // An image's directory goes as the plug-in's own abort takes it; a log directory stays for
        // the lookups that walk it.
        if (!logs && directory != share_root_ && ::rmdir(directory.c_str()) == 0) ShareTree::sync_parent(directory);
    });
    for (const std::string &path : priors) commit(path);
    return done;
}

FileStore::Settled FileStore::settle(const CountOf &count, const GiveBack &give_back) {
    std::lock_guard<std::mutex> guard(mutex_);
    Settled settled;
    struct Doubtful {
        std::string path;
        bool released;   // a released map, whose replaced holds are holds to give back
        Map map;
    };
    std::vector<Doubtful> doubtful;
    Counts holds, doubts;   // over every map
    for (const auto &[directory, released] : {std::pair{maps_dir_, false}, {released_dir_, true}}) {
        std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
        while (listing && settled.problem.empty()) {
            const struct dirent *entry = ::readdir(listing.get());
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            const std::string path = directory + "/" + name;
            struct stat st {};
            if (name.ends_with(".tmp") || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            Doubtful d{path, released, {}};
            if (std::string problem; read_map(path, d.map, problem) != MapRead::Read) {
                settled.problem = "the map " + path + " is unreadable: " + problem;
                break;
            }
            file_store_add(holds, d.map.held);
            file_store_add(released ? holds : doubts, d.map.replaced);
            file_store_add(doubts, d.map.unsure);
            if (!d.map.unsure.empty() || (!released && !d.map.replaced.empty())) doubtful.push_back(std::move(d));
        }
    }
    if (doubts.empty() || !settled.problem.empty()) return settled;
    walk_share([&](const std::string &directory, const std::vector<Entry> &entries) {
        for (const Entry &e : entries) {
            const std::string path = directory + "/" + e.name;
            if (settled.problem.empty() && S_ISREG(e.st.st_mode) && e.st.st_size > 0 &&
                ::access(map_path(path).c_str(), F_OK) != 0)
                settled.problem = "the map of " + path + " is missing";
        }
    });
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
    // The settled doubts leave their maps; a crash before they all have is settled again.
    for (Doubtful &d : doubtful) {
        bool changed = false;
        for (Counts *lines : {&d.map.unsure, &d.map.replaced}) {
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
    return settled;
}

bool FileStore::has_map(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ::access(map_path(host_path).c_str(), F_OK) == 0;
}

int32_t FileStore::adopt(const std::string &host_path, uint64_t size, const std::map<std::string, uint32_t> &held,
                         const std::vector<Extent> &extents, std::map<std::string, uint32_t> *replaced) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return MI_STS_EINVAL;
    Map map;
    for (const auto &[tag, holds] : held) {
        if (!is_tag_text(tag) || holds == 0) return MI_STS_EINVAL;
        map.held[upper(tag)] += holds;
    }
    for (const Extent &e : extents) {
        const bool hole = e.tag.empty();
        if (e.length == 0 || e.offset + e.length < e.offset ||
            (!hole && (!is_tag_text(e.tag) || map.held.count(upper(e.tag)) == 0)))
            return MI_STS_EINVAL;
        map.extents[e.offset] = Extent{e.offset, e.length, upper(e.tag), hole ? 0 : e.tag_offset};
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (::access(map_path(host_path).c_str(), F_OK) == 0) {
        if (replaced == nullptr) return MI_STS_EEXIST;
        // The file is sized first, then its map replaced: a crash between the two leaves the
        // old map, which a later adoption replaces again.
        Map old;
        if (!load(host_path, old)) return MI_STS_EINTERNAL;
        const int fd = ::open(host_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return ShareTree::status_of_errno(errno);
        const int sized = ::ftruncate(fd, static_cast<off_t>(size));
        const int error = errno;
        ::close(fd);
        if (sized != 0) return ShareTree::status_of_errno(error);
        // Doubts of the old map wait for the next start; its holds go back through the caller.
        if (!old.unsure.empty()) {
            std::string released;
            if (const int32_t status = release_doubts(host_path, old.unsure, released)) return status;
        }
        if (const int32_t status = save(host_path, map)) return status;
        file_store_add(old.held, old.replaced);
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
    return save(host_path, map);
}

size_t FileStore::open_files() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_.size();
}

std::vector<FileStore::Extent> FileStore::extents_of(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    Map map;
    std::vector<Extent> out;
    if (!load(host_path, map)) return out;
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
    Map map, prior;
    if (!load(host_path, map)) return {};
    file_store_add(map.held, map.unsure);
    file_store_add(map.held, map.replaced);
    std::string problem;
    if (read_map(prior_path(host_path), prior, problem, share_path_of(host_path)) == MapRead::Read)
        file_store_add(map.held, prior.held);
    return map.held;
}

bool FileStore::has_prior(const std::string &host_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ::access(prior_path(host_path).c_str(), F_OK) == 0;
}

}  // namespace appliance
