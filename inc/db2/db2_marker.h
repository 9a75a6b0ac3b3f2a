// inc/db2/db2_marker.h: the markers the plug-in leaves in the share while an object is
// unfinished: empty files named "." + the object's name + "." + a token of its writer +
// ".partial". Who makes them, when they go and what they hide are rules 2, 4 and 7 of the
// write protocol; no marker is ever taken for an object: in a log directory a marker hides the
// log it names, in an image's directory every piece.
// Names are last components. Dependency-free, so that the test appliance, which removes
// what a writer or a delete cut short left, reads markers as the plug-in makes them. What each
// party does with them is the write protocol (db2_write_protocol.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace db2 {

inline constexpr std::string_view kMarkerSuffix = ".partial";
// The longest token of a writer (a process id, "-", eight hexadecimal digits): a process id has at
// most seven digits here.
inline constexpr size_t kMarkerTokenBytes = 16;
// What a marker's name adds to its object's: the two dots, the token and the suffix. A name the
// plug-in writes leaves room for them in a directory entry.
inline constexpr size_t kMarkerNameExtraBytes = 2 + kMarkerTokenBytes + kMarkerSuffix.size();
// The directory of an alias's logs; an image's pieces sit in a directory of their own.
inline constexpr std::string_view kLogDirectoryName = "LOG";

// The name of the object a marker stands for; empty for any other name.
inline std::string_view object_name_of(std::string_view name) {
    if (name.size() <= 1 + kMarkerSuffix.size() || name.front() != '.' ||
        name.substr(name.size() - kMarkerSuffix.size()) != kMarkerSuffix) {
        return {};
    }
    const std::string_view middle = name.substr(1, name.size() - 1 - kMarkerSuffix.size());
    const size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return middle.substr(0, dot);
}

inline bool is_marker_name(std::string_view name) { return !object_name_of(name).empty(); }

// The last component of a path: what the functions above take.
inline std::string_view leaf_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The object a marker names when it stands for a whole image: no piece is named so (pieces are
// numbered), so such a marker names no piece of its directory, and the image stays unfinished
// for every lookup and for the appliance's start until the marker goes.
inline constexpr std::string_view kImageMarkerObject = "image";

}  // namespace db2
