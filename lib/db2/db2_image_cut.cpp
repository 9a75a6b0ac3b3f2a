// lib/db2/db2_image_cut.cpp: the marks of removals that leave part of an image
// (inc/db2/db2_image_cut.h).
#include "inc/db2/db2_image_cut.h"

#include <exception>
#include <string_view>

#include "inc/common/log.h"
#include "inc/common/pgn_file.h"
#include "inc/db2/db2_context.h"

namespace db2 {

std::string image_marker_path(const std::string &directory) {
    const bool ends = !directory.empty() && directory.back() == '/';
    return marker_path_of(directory + (ends ? "" : "/") + std::string(kImageMarkerObject));
}

ImageCut image_delete_cut(const std::string &image, std::span<const std::string> pieces, size_t markers, bool every) {
    if (every) return pieces.size() < 2 ? ImageCut{} : ImageCut{marker_path_of(pieces.front()), false};
    // A piece goes before the markers taken along with it: between the two, a marker of a writer
    // that died names a piece that is gone, which is how the appliance knows an image that is
    // going whole.
    if (pieces.empty() || pieces.size() + markers < 2) return {};
    return {image_marker_path(image), false};
}

ImageNeighbours image_neighbours(Context &session) {
    ImageNeighbours seen;
    std::string directory = session.object_dir;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const std::string_view own = leaf_of(session.object_path), marker = leaf_of(session.marker_path);
    try {
        for (const std::string &entry : session.scan_path(directory, {"*"})) {
            const std::string_view name = leaf_of(entry);
            if (name == own || (!session.marker_path.empty() && name == marker)) continue;
            seen.others = true;
            seen.pieces = seen.pieces || !is_marker_name(name);
        }
        seen.known = true;
    } catch (const std::exception &e) {
        PGN_LOG(LOG_LEVEL_ERROR, "Unable to list the image directory '%s': %s\n", directory.c_str(), e.what());
    }
    return seen;
}

ImageCut image_abort_cut(const std::string &image, const ImageNeighbours &neighbours, bool rewrote_first) {
    if (!neighbours.known || !neighbours.pieces || rewrote_first) return {};
    return {image_marker_path(image), true};
}

int image_cut_mark(Context &session, const ImageCut &cut) {
    return cut.marker.empty() ? 0 : session.make_marker(cut.marker);
}

int image_cut_unmark(Context &session, const ImageCut &cut) {
    if (cut.marker.empty() || cut.kept) return 0;
    if (const int code = pgn::unlink(session, cut.marker); code != 0) return code;
    session.let_go_of_marker(cut.marker);
    return 0;
}

}  // namespace db2
