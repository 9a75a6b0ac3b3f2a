// tools/appliance/map_file.h: the form of one file's map on disk, read and written whole. The
// map says which BLOB tags the file holds and where in those BLOBs its bytes are; what the holds
// and doubts mean to the store, and when maps are written, is the reference ledger's
// (reference_ledger.h).
//
// A map of the current form (version 5):
//   map 5
//   file <share path>
//   copy
//   hold <TAG>
//   unsure <TAG>
//   replaced <TAG>
//   extent <file offset> <length> <TAG> <BLOB offset>
//   hole <file offset> <length>
//   end <CRC>
// Tags are upper-case hexadecimal. A file holding a tag n times repeats its hold line n times.
// Extents and holes (the records) follow in file order and never overlap; a hole is a range
// without data that reads as zeros. The last line closes the map: CRC is the CRC-32 of every
// byte before it, as eight lower-case hexadecimal digits, so a map cut short or changed is told
// from a whole one. "map <n>" names the form's version: a reader refuses a version, or within its
// version a record, that it does not know, so a later kind of record comes with a version of
// its own. The forms, oldest first:
//   - before versions: no first line, no holes, no end line; blank lines pass, and what the
//     extents do not cover is no hole;
//   - version 2: the first line, holes, the end line;
//   - version 3: the unsure and replaced lines;
//   - version 4: the file line, the share path of the file the map belongs to (bytes below '!'
//     or above '~', and '%', written as %XX), inside what the end line covers. A map whose file
//     line names another file than the one it is read for is refused as "foreign";
//   - version 5: the copy line, in a prior (reference_ledger.h): the file held a committed copy
//     when its writer began, even one of no bytes, so that the prior is no new file's.
// Every form is read; only the current one is written, so an older map takes the current form
// at its next change. A map is written under a temporary name, synced, renamed over the old one
// and its directory synced: after a crash the old or the new map is whole, never a prefix.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace appliance {

// A record of a map: an extent, or a hole when `tag` is empty (its tag_offset is 0).
struct MapExtent {
    uint64_t offset;
    uint64_t length;
    std::string tag;
    uint64_t tag_offset;
};

using MapCounts = std::map<std::string, uint32_t>;   // tag -> lines

// What a map holds.
struct FileMap {
    MapCounts held;
    MapCounts unsure;
    MapCounts replaced;
    std::map<uint64_t, MapExtent> extents;   // the records by file offset, never overlapping
    bool copy = false;                        // a prior of a committed copy (the copy line)
    std::string file;                         // the share path the file line names (empty: none)
    uint32_t version = 0;                     // as read: 0 before versions
    uint64_t end() const;                     // the end of the last record
};

// The version every map is written with.
constexpr uint32_t kMapVersion = 5;
// The first version whose writers keep a prior at the start of a stream written again.
constexpr uint32_t kMapVersionWithPriors = 4;

// Foreign: a whole map that names another file.
enum class MapRead { Missing, Read, Unreadable, Foreign };

// Reads the map at `map_file`. `file`: the share path the map must name when it names one;
// empty to take any. On anything but Read, `map` is empty and `problem` says why (for Foreign,
// the share path the map names; for Missing and a failed read, the system's error text).
MapRead map_file_read(const std::string &map_file, FileMap &map, std::string &problem, const std::string &file = {});
// The map's text in the current form, naming the file at `share_path`.
std::string map_file_text(const FileMap &map, const std::string &share_path);
// Writes the map whole at `map_file` (temporary file, sync, rename, directory synced): 0 or an
// MI status.
int32_t map_file_write(const std::string &map_file, const FileMap &map, const std::string &share_path);

// Whether `tag` is a tag a map may hold (hexadecimal, whole bytes, at most 255 of them), and
// its form in a map (upper case).
bool map_tag_is_text(std::string_view tag);
std::string map_tag_upper(std::string_view tag);

void map_counts_add(MapCounts &to, const MapCounts &from);
// Takes n lines of the tag away (at most those there are).
void map_counts_take(MapCounts &from, const std::string &tag, uint32_t n);

}  // namespace appliance
