// inc/common/pgn_directory_ops.h: making and removing directories on the appliance
// through the plug-in context's management session, under its retry rule (one reconnect
// and one more try after a transport failure). Results are 0 or a negative errno value:
// -EIO when the request could not be sent at all, else minus the errno of the server's
// status (-EEXIST for a directory that exists).
#pragma once

#include <sys/types.h>

#include <string>

namespace pgn {

class Context;

// Makes one directory; its owner is the context's uid and gid, its mode `mode` with the
// directory bit.
int mkdir(Context &context, const std::string &path, mode_t mode);
int rmdir(Context &context, const std::string &path);

// Makes every directory above the last component of `path` that is missing, from the
// top: "/a/b/c" makes "/a" and "/a/b"; "/a/b/c/" also "/a/b/c". An existing directory is
// no failure; the first other failure is returned.
int mkdir_recursive(Context &context, const std::string &path, mode_t mode);

}  // namespace pgn
