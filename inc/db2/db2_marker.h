// inc/db2/db2_marker.h: the markers the plug-in leaves in the share while an object is
// unfinished. While a write session writes an object, an empty marker file sits beside it:
// "." + the object's name + "." + a token of its writer + ".partial". The marker is made
// before the object is opened and removed as the commit's last step, so an object whose
// writer is at work, or died at work, has one. A delete of several pieces of an image puts one
// beside them while they go, and an abort of a piece beside others one that names no piece.
// No lookup, query or restore takes an object that has a marker, or an image directory that
// holds any, and no marker is ever taken for an object: in a log directory a marker hides the
// log it names, in an image's directory every piece.
// Names are last components. Dependency-free, so that the test appliance, which removes
// what a writer or a delete cut short left, reads markers as the plug-in makes them. What each
// party does with them is the write protocol (db2_write_protocol.h).
#pragma once

#include <string_view>

namespace db2 {

inline constexpr std::string_view kMarkerSuffix = ".partial";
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

// The object a marker names when it stands for a whole image: no piece is named so (pieces are
// numbered), so such a marker names no piece of its directory, and the image stays unfinished
// for every lookup and for the appliance's start until the marker goes.
inline constexpr std::string_view kImageMarkerObject = "image";

}  // namespace db2
