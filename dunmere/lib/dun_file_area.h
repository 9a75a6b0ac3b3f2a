// dunmere/lib/dun_file_area.h: the file area rule every server-side file name obeys: a name
// stays inside its area, the virtual server's FileWriteRoot (or, for Tunnel, ServerDir), even
// when the tree changes while it is opened.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/errstack.h"

typedef struct file_object file_object_t;
typedef struct rope rope_t;

// The path of a name inside the file area `root` (the virtual server's FileWriteRoot, NULL or
// empty when it has none). With `append` the name is appended to the root as it stands, as
// WriteFile names are; otherwise it is a path of its own that must lie in the area. A name
// holding NUL or a ".." component, whose directory (its symbolic links followed) leaves the
// root, or that is itself a symbolic link or the root, is code 8; no root is code 11. Nothing
// is created or opened.
errstack_t *dun_file_area_path(const rope_t *root, const std::string &name, bool append, std::string &path);
// Opens such a name for the file layer (`flags` as file_open's) so that nothing outside the
// area is reached even when the tree changes meanwhile: the directories from the root down to
// the name's are opened one by one without following a link, the name is opened in its
// directory without following a link, and what was opened must be what the directory names
// (device and inode). A link at the name, or swapped in on the way, is code 8. `path`, when
// given, receives the file's full name.
errstack_t *dun_file_area_open(const rope_t *root, const std::string &name, bool append, uint32_t flags,
                               file_object_t **out, std::string *path);
