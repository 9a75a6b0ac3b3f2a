// inc/db2/db2_image_cut.h: the plug-in's part of the image rule (db2_write_protocol.h, rule 7):
// a removal that leaves some of an image's pieces without the others marks the image before its
// first piece goes, and removes the mark after the last, or keeps it where what stays is no
// image. The abort of a piece (sqluvend, remove_written_object) and the delete of images
// (sqluvdel, Context::delete_backups) both decide and make their marks here.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace db2 {

class Context;

// What a removal of pieces of one image directory marks.
struct ImageCut {
    std::string marker;   // empty: no step of the removal leaves part of an image
    bool kept = false;    // the marker outlives the removal: what stays is no image
};

// A fresh marker of the image in `directory` (with or without its last '/') that names no piece:
// it hides the whole image.
std::string image_marker_path(const std::string &directory);

// The delete of `pieces` (in the order they go) of the image in `image`, and then of `markers`
// markers that name them; `every` when they are all of its pieces. A single piece goes in one
// step and needs no mark. Several that are all the image's are marked by the first piece's name
// (cut before that piece went, the image is whole and stays); some of them, or one of some with
// a marker beside it (a writer's that died, whose marker would name a piece gone before the
// marker goes), by a marker that names no piece. Either goes after the pieces.
ImageCut image_delete_cut(const std::string &image, std::span<const std::string> pieces, size_t markers, bool every);

// What an image's directory holds beside the piece a write session wrote and that session's
// own marker.
struct ImageNeighbours {
    bool known = false;    // the directory could be listed
    bool pieces = false;   // other pieces
    bool others = false;   // anything else beside them: other writers' markers, an image's marker
};
ImageNeighbours image_neighbours(Context &session);

// The abort of the piece a write session wrote, beside `neighbours`: when other pieces stay, a
// marker that names no piece, kept, so that every lookup passes over what is left. Only the
// abort of piece 1 written over (`rewrote_first`) keeps the image it had: nothing of the image
// was written anew before it.
ImageCut image_abort_cut(const std::string &image, const ImageNeighbours &neighbours, bool rewrote_first);

// Makes the cut's marker and holds it (no marker: nothing to do). 0 or a negative errno value.
int image_cut_mark(Context &session, const ImageCut &cut);
// After the last piece went: removes the cut's marker and lets it go, unless the cut keeps it.
// 0 or the removal's negative errno value.
int image_cut_unmark(Context &session, const ImageCut &cut);

}  // namespace db2
