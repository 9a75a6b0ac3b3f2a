// tools/appliance/map_file.cpp: reading a map in each of its forms, and writing the current one.
#include "tools/appliance/map_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_disk_reserve.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "tools/appliance/share_tree.h"
#include "tools/appliance/state_names.h"

namespace appliance {

namespace {

// What each form of a map may hold, oldest first.
struct MapForm {
    uint32_t version;   // 0: before versions
    bool closed;        // a first line, an end line, and holes
    bool doubts;        // unsure and replaced lines
    bool names_file;    // the file line
    bool copy;          // the copy line
};
constexpr MapForm kMapForms[] = {
    {0, false, false, false, false},
    {2, true, false, false, false},
    {3, true, true, false, false},
    {4, true, true, true, false},
    {kMapVersion, true, true, true, true},
};
constexpr std::string_view kMapFileLine = "file ";

bool map_parse_u64(std::string_view word, uint64_t &value) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

// A share path as one word of a map line: '%', blanks, controls and bytes above '~' as %XX.
std::string map_escape_path(std::string_view path) {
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
bool map_unescape_path(std::string_view word, std::string &path) {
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

// The whole of a regular file: 0, or the errno value that stopped the reading (EISDIR for
// anything but a regular file).
int map_read_all(const std::string &path, std::string &text) {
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

std::string map_end_line(std::string_view text) {
    char line[16];
    std::snprintf(line, sizeof line, "end %08x\n", trm_crc32_buffer(text.data(), text.size()));
    return line;
}

// The form the text's first line names; nullptr for a version this appliance does not know.
const MapForm *map_form_of(std::string_view text) {
    for (const MapForm &form : kMapForms)
        if (form.closed && text.starts_with("map " + std::to_string(form.version) + "\n")) return &form;
    return text.starts_with("map ") ? nullptr : &kMapForms[0];
}

// The records of a closed map: what comes before a correct end line, which nothing follows.
// False, with the reason, for a map cut short or changed.
bool map_closed_records(std::string_view text, std::string_view &records, std::string &problem) {
    const size_t last = text.size() < 2 ? std::string_view::npos : text.rfind('\n', text.size() - 2);
    if (last == std::string_view::npos || !text.ends_with("\n") ||
        text.substr(last + 1) != map_end_line(text.substr(0, last + 1))) {
        problem = text.find("\nend ") == std::string_view::npos ? "cut short (no end line)" : "its end line does not match";
        return false;
    }
    records = text.substr(0, last + 1);
    return true;
}

// The blank-separated words of a line, at most six.
size_t map_words_of(std::string_view line, std::string_view (&words)[6]) {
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
    return count;
}

// Adds a record, which never overlaps another nor wraps around the end of the offsets.
bool map_add_record(FileMap &map, MapExtent e) {
    auto next = map.extents.lower_bound(e.offset);
    const bool fits = e.length != 0 && e.offset + e.length > e.offset &&
                      (next == map.extents.end() || e.offset + e.length <= next->first) &&
                      (next == map.extents.begin() ||
                       std::prev(next)->second.offset + std::prev(next)->second.length <= e.offset);
    const uint64_t at = e.offset;
    if (fits) map.extents.emplace_hint(next, at, std::move(e));
    return fits;
}

// One line of holds or records, as the form allows it; false for a line that is no record.
bool map_read_line(const MapForm &form, std::string_view line, FileMap &map) {
    std::string_view words[6];
    const size_t count = map_words_of(line, words);
    const std::string_view kind = count > 0 ? words[0] : std::string_view();
    if (form.copy && kind == "copy" && count == 1 && !map.copy) {
        map.copy = true;
        return true;
    }
    if (kind == "hold" || (form.doubts && (kind == "unsure" || kind == "replaced"))) {
        if (count != 2 || !map_tag_is_text(words[1])) return false;
        ++(kind == "hold" ? map.held : kind == "unsure" ? map.unsure : map.replaced)[map_tag_upper(words[1])];
        return true;
    }
    MapExtent e{};
    if (kind == "extent") {
        if (count != 5 || !map_parse_u64(words[1], e.offset) || !map_parse_u64(words[2], e.length) ||
            !map_tag_is_text(words[3]) || !map_parse_u64(words[4], e.tag_offset))
            return false;
        e.tag = map_tag_upper(words[3]);
        return map_add_record(map, std::move(e));
    }
    if (kind == "hole")
        return form.closed && count == 3 && map_parse_u64(words[1], e.offset) && map_parse_u64(words[2], e.length) &&
               map_add_record(map, std::move(e));
    return count == 0 && !form.closed;
}

// The lines after the first line of a closed map (all of them before versions): the file line
// where the form has one, then holds and records. `names` receives the share path the file
// line names.
MapRead map_read_lines(const MapForm &form, std::string_view rest, FileMap &map, std::string &names,
                       std::string &problem) {
    // Every start reads every map, and every extent asked for reads its file's: no stream, and
    // no copy of the text but the tags kept.
    for (size_t number = 1; !rest.empty(); ++number) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (form.closed && number == 1) continue;
        // The second line of a map that names its file, and only there.
        if (form.names_file && number == 2) {
            if (!line.starts_with(kMapFileLine) || !map_unescape_path(line.substr(kMapFileLine.size()), names)) {
                problem = "line 2 names no file";
                return MapRead::Unreadable;
            }
            continue;
        }
        if (!map_read_line(form, line, map)) {
            problem = "line " + std::to_string(number) + " is no record";
            return MapRead::Unreadable;
        }
    }
    if (form.names_file && names.empty()) {
        problem = "it names no file";
        return MapRead::Unreadable;
    }
    return MapRead::Read;
}

}  // namespace

uint64_t FileMap::end() const {
    return extents.empty() ? 0 : extents.rbegin()->second.offset + extents.rbegin()->second.length;
}

bool map_tag_is_text(std::string_view tag) {
    if (tag.empty() || tag.size() % 2 != 0 || tag.size() > 510) return false;
    for (char c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string map_tag_upper(std::string_view tag) {
    std::string text(tag);
    for (char &c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void map_counts_add(MapCounts &to, const MapCounts &from) {
    for (const auto &[tag, n] : from) to[tag] += n;
}

void map_counts_take(MapCounts &from, const std::string &tag, uint32_t n) {
    auto it = from.find(tag);
    if (it == from.end()) return;
    if (it->second <= n)
        from.erase(it);
    else
        it->second -= n;
}

MapRead map_file_read(const std::string &map_file, FileMap &map, std::string &problem, const std::string &file) {
    map = FileMap{};
    std::string text;
    if (const int error = map_read_all(map_file, text)) {
        problem = std::strerror(error);
        return error == ENOENT ? MapRead::Missing : MapRead::Unreadable;
    }
    const MapForm *form = map_form_of(text);
    if (form == nullptr) {
        problem = "a version this appliance does not know";
        return MapRead::Unreadable;
    }
    std::string_view records = text;
    if (form->closed && !map_closed_records(text, records, problem)) return MapRead::Unreadable;
    map.version = form->version;
    std::string names;   // the share path the file line names
    MapRead state = map_read_lines(*form, records, map, names, problem);
    if (state == MapRead::Read && !file.empty() && !names.empty() && names != file) {
        // Whole, but another file's: its records would serve that file's bytes as this one's.
        problem = names;
        state = MapRead::Foreign;
    }
    if (state != MapRead::Read) map = FileMap{};
    else map.file = names;
    return state;
}

std::string map_file_text(const FileMap &map, const std::string &share_path) {
    std::string text = "map " + std::to_string(kMapVersion) + "\n" + std::string(kMapFileLine) +
                       map_escape_path(share_path) + "\n" + (map.copy ? "copy\n" : "");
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
    text += map_end_line(text);
    return text;
}

// A map names what the pool holds for a file: its write (a removal's too, before any reference
// goes back) draws on the appliance's disk reserve when the disk is full, as the pool's own small
// files do on the pool's, so that a full disk still lets files be removed and their space given
// back. What a removal frees refills it.
int32_t map_file_write(const std::string &map_file, const FileMap &map, const std::string &share_path) {
    const std::string text = map_file_text(map, share_path);
    const std::string temporary = temporary_path_of(map_file);
    const int error = dun_disk_reserve_write_errno(nullptr, map_file.c_str(), [&] {
        FILE *out = std::fopen(temporary.c_str(), "w");
        if (out == nullptr) return errno;
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                             std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
        if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), map_file.c_str()) != 0) {
            const int failed = errno != 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return failed;
        }
        return 0;
    });
    if (error != 0) return ShareTree::status_of_errno(error);
    dun_disk_reserve_top_up_for(map_file.c_str());
    // The rename is durable only once the directory is.
    return ShareTree::sync_parent(map_file);
}

}  // namespace appliance
