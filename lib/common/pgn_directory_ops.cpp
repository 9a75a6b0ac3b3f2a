// lib/common/pgn_directory_ops.cpp: making and removing directories on the appliance.
#include "inc/common/pgn_directory_ops.h"

#include <cerrno>
#include <vector>

#include "inc/common/log.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_context.h"

namespace pgn {

namespace {
constexpr mode_t kDirectoryBit = 0x4000;

// `existing_expected`: a directory that exists already is what the caller looks for, logged at
// DEBUG rather than as an error.
int make_directory(Context &context, const std::string &path, mode_t mode, bool existing_expected) {
    PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: path '%s', mode %#o\n", "mkdir", path.c_str(),
            static_cast<unsigned>(mode));
    std::string text = generic_path(context.share, path);
    mi_mkdir_req request{text.data(), static_cast<uint32_t>(mode | kDirectoryBit),
                         static_cast<uint32_t>(context.uid()), static_cast<uint32_t>(context.gid())};
    int result = exec_status_message(context, MI_MKDIR, "MI_MKDIR", &request, __FILE__, __LINE__,
                                     existing_expected ? MI_STS_EEXIST : 0);
    PGN_LOG(LOG_LEVEL_TRACE, "EXIT %s: rc %d \n", "mkdir", result);
    return result;
}

}  // namespace

int mkdir(Context &context, const std::string &path, mode_t mode) {
    return make_directory(context, path, mode, false);
}

int rmdir(Context &context, const std::string &path) {
    return exec_path_message(context, MI_RMDIR, "MI_RMDIR", "rmdir", path, __FILE__, __LINE__);
}

int mkdir_recursive(Context &context, const std::string &path, mode_t mode) {
    // Each component runs up to (not including) the next "/" after its first character;
    // what follows the last such "/" is the caller's final name.
    std::vector<std::string> components;
    std::string rest = path;
    for (size_t slash; rest.size() > 1 && (slash = rest.find('/', 1)) != std::string::npos;) {
        components.push_back(rest.substr(0, slash));
        rest = rest.substr(slash);
    }
    std::string built;
    for (const std::string &component : components) {
        built += component;
        // Most components exist already (the share's top directories, earlier images).
        int result = make_directory(context, built, mode, true);
        if (result != 0 && result != -EEXIST) return result;
    }
    return 0;
}

}  // namespace pgn
